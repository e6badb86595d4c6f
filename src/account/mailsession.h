#pragma once

#include "mailheader.h"
#include "saslclient.h"
#include "serveraddress.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>

#include <QString>
#include <QVector>
#include <functional>
#include <optional>

class Socket;
class StripUi;

/// What one session of an account needs, read from its settings when that
/// session starts and handed over whole, so that nothing changes under a
/// session while it runs.
struct SessionConfig
{
    Protocol protocol = Protocol::Pop3;
    QString ServerName;
    QString UserName;
    QString Password;
    qint16 Lines2Preview = 0;
    /// Seconds a reply may go without data; 0 waits for ever.
    int ServerTimeout = 60;
    Security security = Security::None;
    /// SHA-256 of the one certificate the account accepts whatever its
    /// issuer, dates or name; empty: none.
    QByteArray TrustedCertificate;
    /// The folder an IMAP account watches.
    QString Mailbox = QStringLiteral("INBOX");
    /// An IMAP account keeps a connection in IDLE after a good check.
    bool Push = true;
    /// How to sign in: "auto", "scram-sha-256", "plain", "password" or
    /// "oauth2" (lower case; empty means "auto").
    QString SignIn;
    /// The OAuth2 access token for "oauth2"; never stored, never shown.
    QString AccessToken;
};

/// Whether `signIn` (any case, surrounding blanks ignored) names a way of
/// signing in that SessionConfig::SignIn takes; empty is "auto".
bool isKnownSignIn(const QString &signIn);

/// One account's session with its server, whatever the protocol: what the
/// check cycle, the strip and the window see. Go() starts a session and
/// returns at once; every session ends with exactly one Done, and so does
/// every StopIt(). A protocol that can watch the mailbox between checks
/// (push) reports what it finds with changed(), never with Done.
class MailSession : public QObject
{
    Q_OBJECT
public:
    /// How the last session ended, when not well.
    enum class Failure {
        /// A good session, or none yet.
        None,
        /// StopIt().
        Stopped,
        /// Nothing came from the server: no way to it.
        NoConnection,
        /// The server refused the credentials.
        LoginRefused,
        /// A passing refusal (the server busy or asking for time): its
        /// reason is in the status line; nothing is wrong with the account.
        Transient,
        Other,
    };

    static constexpr int DefaultTimeoutSeconds = 60;

    using QObject::QObject;
    ~MailSession() override;

    virtual Protocol protocol() const = 0;

    /// Starts a session when the strip is ticked and none runs. 1 when one
    /// started (its Done follows, possibly from inside this call), 0 when
    /// refused (no Done).
    virtual int Go() = 0;
    /// As Go(), with `config` taken over only when the session starts: a
    /// running session (refused, 0) keeps what it started with.
    int Go(const SessionConfig &config);
    /// Ends the session at once, and push with it; raises Done also when
    /// none is open.
    virtual void StopIt() = 0;

    /// True while a session runs (from Go until its Done).
    virtual bool isRunning() const = 0;
    /// Whether the last session got past the login.
    virtual bool loggedIn() const = 0;
    Failure lastFailure() const { return m_failure; }
    /// The ids of messages 1..TotalMails (index 0 unused) when the last
    /// session fetched every record with ids the server vouches for; empty
    /// otherwise; { "" } for a mailbox known to be empty.
    virtual QList<QByteArray> fetchedIds() const = 0;
    /// Whether the records are those of the mailbox as it is now.
    virtual bool headersFetched() const = 0;
    /// The certificate (DER) the server offered when the last session
    /// stopped in the TLS handshake; empty otherwise.
    virtual QByteArray refusedCertificate() const = 0;
    /// Seconds the server wants between logins; 0 when it asks none.
    virtual int loginDelay() const { return 0; }
    /// Why the ids the server gave cannot be trusted; empty when they can.
    virtual QString uidProblem() const { return QString(); }
    /// True when every id the last session saw is new although no message
    /// is (IMAP's UIDVALIDITY changed): learn them without announcing.
    virtual bool uidValidityChanged() const { return false; }
    /// What every id of the mailbox as the last session saw it starts
    /// with ("<uidvalidity>." on IMAP); empty when ids share nothing.
    virtual QByteArray idPrefix() const { return QByteArray(); }

    /// Push: watching between checks (also while a lost connection waits
    /// to be made again), and whether that connection is live now: proven
    /// by the server lately, not merely open.
    virtual bool isWatching() const { return false; }
    virtual bool pushLive() const { return false; }
    /// Whether the server refused push (refused IDLE or offers none) in the
    /// last session or since: checks have to look at the mailbox instead.
    virtual bool pushRefused() const { return false; }
    /// Ends push with a goodbye to the server; no Done.
    virtual void stopPush() { }
    /// Makes a lost push connection again at once.
    virtual void reconnectNow() { }
    /// Looks at the mailbox over the live push connection now, for servers
    /// that report new mail late or not at all while watching; nothing
    /// otherwise.
    virtual void lookNow() { }
    /// Where a push connection made again gets a fresh access token, since
    /// the one of the check may have expired since: `done(token, problem)`
    /// with an empty token when there is none. `refused`: the server refused
    /// the last one given, so the source drops what it holds and asks anew.
    using TokenSource = std::function<void(
        bool refused, std::function<void(const QString &token, const QString &problem)> done)>;
    virtual void setTokenSource(TokenSource) { }

    virtual StripUi *strip() const = 0;
    /// The session's socket (tests watch what arrives on it).
    virtual Socket *socket() const = 0;

    bool SessionClosed = true;

    QString ServerName;
    QString UserName;
    QString Password;
    qint16 Lines2Preview = 0;
    qint16 TotalMails = 0;
    /// Seconds a reply may go without data; 0 waits for ever.
    int ServerTimeout = DefaultTimeoutSeconds;
    /// TLS from the first byte, after the server's go-ahead, or none; never
    /// a fallback.
    Security security = Security::None;
    /// SHA-256 (32 bytes) of the one certificate this account accepts
    /// whatever its issuer, dates or name; empty: none.
    QByteArray TrustedCertificate;
    /// The folder watched (IMAP).
    QString Mailbox = QStringLiteral("INBOX");
    /// Keep a connection watching after a good check (IMAP).
    bool Push = true;
    /// How to sign in (as SessionConfig::SignIn).
    QString SignIn;
    /// The OAuth2 access token; never stored, never shown.
    QString AccessToken;

    /// Fetched headers by message number; slot 0 is never filled.
    QVector<MailHeader> Messages;

signals:
    void Done();
    /// A session is about to start with new settings (Go(config)).
    void starting();
    /// Push updated the records and the count, or looked at the mailbox
    /// again after its connection was lost.
    void changed();
    /// The push connection was lost; it is made again later unless
    /// isWatching() has turned false.
    void pushLost();
    /// pushLive() changed.
    void pushLiveChanged();

protected:
    /// Whether Go() would start a session now.
    virtual bool mayStart() const = 0;
    /// Answers a server's SASL challenge, alike in every protocol, and hands
    /// the outcome to saslAnswered(): at once, or later from the event loop
    /// while SCRAM works out its key on a worker thread (sasl.busy()).
    void answerChallenge(SaslClient &sasl, QByteArrayView challenge);
    /// What answerChallenge() came to: Respond sends `response`; Refused
    /// and Failed end the exchange (the failure kind is set by then, the
    /// reason is the client's errorText()). A session that never signs in
    /// with SASL has nothing to do here.
    virtual void saslAnswered(SaslClient::Result, const QByteArray &) { }

    /// After the server refused a SCRAM-SHA-256 sign-in: the next password
    /// method it offers, where one may follow: only under "auto", once per
    /// connection, and only inside TLS whose certificate held (`encrypted`).
    /// Nothing when the refusal stands.
    std::optional<SignInPlan> planAfterScram(const SaslClient &sasl, bool encrypted,
        const std::function<bool(QByteArrayView)> &offers, bool passwordTaken) const;
    /// Takes that plan for this connection; `passwordCommand` names the
    /// protocol's own in the note the strip shows once it has got in.
    void takeRetry(const SignInPlan &plan, const QString &passwordCommand);

    Failure m_failure = Failure::None;
    /// This connection has tried another method after SCRAM was refused.
    bool m_scramRetried = false;
    /// A SCRAM exchange the server refused inside was cancelled; its final
    /// answer is awaited before the next method.
    bool m_scramCancelled = false;
    /// What the strip shows at the end of a good session that got in only
    /// with that other method.
    QString m_signInNote;
};
