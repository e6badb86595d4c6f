#pragma once

#include "browsersignin.h"
#include "mailsession.h"
#include "serveraddress.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

/// One account's stored keys (section "0" to "5" of the settings file), read
/// in one go and written back only where a setter changed them, so that a
/// hand-edited file keeps its own spellings and keys this program does not
/// know. Every reader of an account's keys goes through here.
class AccountSettings
{
public:
    /// Every key stored per account.
    enum class Key {
        Name,
        Tick,
        ServerName,
        UserName,
        Password,
        PasswordInKeyring,
        Protocol,
        Security,
        SignIn,
        Mailbox,
        Push,
        Lines2Preview,
        TrustedCertificate,
        OnlineAccount,
        OAuthProvider,
        OAuthClientId,
        OAuthAuthUrl,
        OAuthTokenUrl,
        OAuthScope,
        OAuthHosts,
        MailClient,
        Notify,
        NotifyOnlyFrom,
        NeverNotifyFrom,
        Sound,
    };
    static constexpr int KeyCount = int(Key::Sound) + 1;

    /// The account in `slot` (0 to 5) as the settings file holds it now.
    static AccountSettings load(int slot);
    /// The name `key` is stored under.
    static QString keyName(Key key);

    int slot() const { return m_slot; }
    /// The stored text of `key`, as it is in the file; empty when absent.
    QString text(Key key) const { return m_values[int(key)]; }
    bool contains(Key key) const { return m_present[int(key)]; }
    /// The stored text, or the key's default when that text is blank.
    QString textOrDefault(Key key) const;

    /// Marks `key` for writing with `text` at the next save().
    void set(Key key, const QString &text);
    /// Marks `key` for removal at the next save(); a later set() stores it again.
    void remove(Key key);
    /// Writes what set() and remove() changed, in one write; nothing when
    /// nothing changed. True when the file holds the changes.
    bool save();

    // Typed readings.
    /// The account's name; empty: the slot is unused.
    QString name() const { return text(Key::Name); }
    /// The stored tick (0 to 2), when it is one.
    std::optional<qint16> tick() const;
    void setTick(qint16 tick);
    /// The Account.Id of the online account the server, user and secret
    /// come from; empty for an account of its own.
    QString onlineAccount() const { return text(Key::OnlineAccount).trimmed(); }
    bool isOnline() const { return !onlineAccount().isEmpty(); }
    bool passwordInKeyring() const;
    /// The password kept scrambled in the file, unscrambled.
    QString filePassword() const;
    /// Signed in with the browser: "SignIn=oauth2" with a provider to renew at.
    bool signsInWithBrowser() const;
    /// "Lines2Preview" when it is a whole number in range.
    std::optional<qint16> lines2Preview() const;
    /// The folder an IMAP account watches; "INBOX" when blank.
    QString mailbox() const { return textOrDefault(Key::Mailbox); }
    /// Only "0" turns push off.
    bool push() const;
    /// The account's own mail address: its user name when that is one,
    /// else empty.
    QString address() const;
    /// The command line that opens the account's mail client; empty: the
    /// desktop's own mail program.
    QString mailClient() const { return text(Key::MailClient).trimmed(); }
    /// "Notify" is not "none": the account's new mail may be announced.
    bool notifies() const;
    /// "Sound" is not "0".
    bool sound() const;

    // The choices a mistyped value must never fall back from. Each gives
    // nothing for a value it does not know, and `problem` (when given) says
    // so in the words the account's strip shows. An online account speaks
    // IMAP and takes its security from the desktop.
    std::optional<Protocol> protocol(QString *problem = nullptr) const;
    std::optional<Security> security(QString *problem = nullptr) const;
    /// Lower case; empty is "auto".
    std::optional<QString> signIn(QString *problem = nullptr) const;

    /// The browser sign-in's settings; without stored hosts (signed in
    /// before tokens were tied to servers), the provider's own servers or
    /// the account's.
    OAuthSettings oauth() const;
    /// Stores `settings` (never a token).
    void setOAuth(const OAuthSettings &settings);
    /// Removes every key of the browser sign-in.
    void removeOAuth();

    /// What a session of this account needs to start, except the secret and
    /// what the cycle knows of the server (push refused). `linesWhenUnset`
    /// stands in for an unreadable "Lines2Preview"; an IMAP account needs
    /// `imapAvailable`. Nothing, with `problem` set, for unusable settings.
    std::optional<SessionConfig> sessionConfig(
        bool imapAvailable, qint16 linesWhenUnset, int serverTimeout, QString *problem) const;

private:
    explicit AccountSettings(int slot);

    int m_slot = 0;
    std::array<QString, KeyCount> m_values;
    std::array<bool, KeyCount> m_present {};
    /// In the order set, as the file gets new keys in that order.
    QList<QPair<QString, QString>> m_changed;
    QStringList m_removed;
};

/// The mail servers a sign-in with `provider` is for: a known provider's
/// own servers; for "other", the host of `serverName`, the account's server.
QStringList oauthServerHosts(const QString &provider, const QString &serverName);
