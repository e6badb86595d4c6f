#pragma once

#include <QString>
#include <QStringList>

class AccountSettings;

/// Which of an account's new messages are announced (notification, sound,
/// the command on new mail). Every message is counted either way; this only
/// decides what is told. Built from the account's keys "Notify",
/// "NotifyOnlyFrom", "NeverNotifyFrom" and "Sound".
class AnnouncePolicy
{
public:
    /// "Notify": "all" (also when blank or unknown) or "none".
    enum class Notify { All, None };

    /// Announces everything, with sound.
    AnnouncePolicy() = default;
    /// `onlyFrom` and `neverFrom` hold addresses ("a@example.org") or
    /// domains ("example.org", "@example.org"; a domain covers its
    /// subdomains). `ownAddress`: mail from it is never announced.
    AnnouncePolicy(
        Notify notify, QStringList onlyFrom, QStringList neverFrom, QString ownAddress, bool sound = true);
    /// The rules of the account `settings` holds; its own address is its
    /// user name when that is an address.
    static AnnouncePolicy fromSettings(const AccountSettings &settings);

    /// Whether a message from `from` ("Name <address>", a bare address, or
    /// empty when no header was fetched) is announced. `spam`: the server
    /// marked it as spam.
    bool announces(const QString &from, bool spam) const;
    /// "Sound" is not "0".
    bool sound() const { return m_sound; }

    /// The address in `from`, in lower case; empty when there is none.
    static QString addressOf(const QString &from);
    /// A stored list: entries parted by commas, semicolons or blanks.
    static QStringList parseList(const QString &text);

private:
    static bool matches(const QString &address, const QStringList &patterns);

    Notify m_notify = Notify::All;
    QStringList m_onlyFrom;
    QStringList m_neverFrom;
    QString m_ownAddress;
    bool m_sound = true;
};
