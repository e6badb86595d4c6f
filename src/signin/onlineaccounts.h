#pragma once

#include "serveraddress.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QDBusMessage;

/// Mail accounts the desktop keeps in GNOME Online Accounts, read over the
/// session bus.
///
/// Every operation is asynchronous and bounded: `done` is called exactly
/// once, later, from the event loop (never from within the call), at the
/// latest when `timeoutSeconds` have passed (0: the bus's own limit), and
/// not at all once `context` (when given) is destroyed. Nothing here is
/// ever logged: a token or password only goes to `done`.
class OnlineAccounts : public QObject
{
    Q_OBJECT
public:
    /// One account with mail, as the service describes it.
    struct MailAccount
    {
        QString id;
        QString providerName;
        bool attentionNeeded = false;
        QString emailAddress;
        /// As the service gives it: may carry ":port".
        QString imapHost;
        QString imapUserName;
        bool imapUseSsl = false;
        bool imapUseTls = false;
        bool oauth2Based = false;
        bool passwordBased = false;
        /// Where the service keeps it.
        QString objectPath;
    };

    struct AccountList
    {
        QList<MailAccount> accounts;
        /// Why there is no list, in words for the user; empty when there is one.
        QString problem;
    };

    /// What one check signs in with, read afresh from the service.
    struct Credentials
    {
        /// Why the account must not sign in now; empty when it may.
        QString problem;
        QString host;
        quint16 port = 0;
        Security security = Security::None;
        QString user;
        /// For a password-based account.
        QString password;
        /// For an OAuth2-based account.
        QString accessToken;

        /// "host:port" as account settings write a server.
        QString serverName() const;
    };

    using ListCallback = std::function<void(const AccountList &)>;
    using CredentialsCallback = std::function<void(const Credentials &)>;

    /// The text of an account that was removed or needs the user.
    static QString attentionText();
    /// No service on the bus (or none that lists accounts).
    static QString notRunningText();
    /// The service did not answer within the timeout.
    static QString noAnswerText();

    /// Talks to the service on `bus`.
    explicit OnlineAccounts(const QDBusConnection &bus, QObject *parent = nullptr);

    /// The mail accounts, in the service's order of object paths.
    void listMailAccounts(int timeoutSeconds, const QObject *context, ListCallback done);
    /// Server, user, security and secret of the account whose Account.Id is
    /// `id`. A token is reused until shortly before it expires.
    void credentials(const QString &id, int timeoutSeconds, const QObject *context, CredentialsCallback done);
    /// Drops the token kept for `id`: the server refused it.
    void forgetToken(const QString &id);

    /// The clock tokens expire by, in milliseconds; tests replace it.
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

    /// The instance on the session bus, unless a test installed another.
    static OnlineAccounts &current();
    /// Installs `accounts` (not owned); nullptr restores the session bus's.
    static void install(OnlineAccounts *accounts);

private:
    struct Token
    {
        QString value;
        /// By m_clock; the token is not used from then on.
        qint64 until = 0;
    };
    using ReplyHandler = std::function<void(const QDBusMessage &reply)>;

    qint64 now() const;
    /// Sends `call` with what is left until `deadline` and hands the reply,
    /// or the error standing for it, to `handler` unless `context` is gone.
    void send(const QDBusMessage &call, const QDeadlineTimer &deadline, const QObject *context,
        ReplyHandler handler);
    /// The token or password of `account`, found just now, added to `found`.
    void fetchSecret(const MailAccount &account, const Credentials &found, const QDeadlineTimer &deadline,
        const QObject *context, const CredentialsCallback &done);

    QDBusConnection m_bus;
    QHash<QString, Token> m_tokens;
    std::function<qint64()> m_clock;
};
