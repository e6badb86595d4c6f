/*
 * Reads mail accounts and their sign-in secrets from GNOME Online Accounts over D-Bus.
 * listMailAccounts() and credentials() both begin with GetManagedObjects, which parseAccounts()
 * turns into MailAccount records. credentials() then picks the account by id, derives host, port
 * and security, and passes to fetchSecret(). That asks the account object for an access token
 * after EnsureCredentials, or for the IMAP password. Every bus call goes through send(), which
 * gives it the time left of one deadline shared by the whole chain and drops replies once the
 * context object is destroyed. Access tokens are cached per account id in m_tokens, timed by
 * now().
 */
#include "onlineaccounts.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QMap>
#include <QPointer>
#include <QVariantMap>

#include <algorithm>
#include <limits>

namespace {

const QString Service = QStringLiteral("org.gnome.OnlineAccounts");
const QString ManagerPath = QStringLiteral("/org/gnome/OnlineAccounts");
const QString ObjectManagerInterface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString AccountInterface = QStringLiteral("org.gnome.OnlineAccounts.Account");
const QString MailInterface = QStringLiteral("org.gnome.OnlineAccounts.Mail");
const QString OAuth2Interface = QStringLiteral("org.gnome.OnlineAccounts.OAuth2Based");
const QString PasswordInterface = QStringLiteral("org.gnome.OnlineAccounts.PasswordBased");

/// A token is not used in its last minute: it must outlive the session
/// that signs in with it.
constexpr qint64 TokenMarginMs = 60 * 1000;

using InterfaceMap = QMap<QString, QVariantMap>;
using ObjectMap = QMap<QDBusObjectPath, InterfaceMap>;

// Set by install(), not owned; while non-null, current() returns it.
OnlineAccounts *installedAccounts = nullptr;

// `listing` is true for errors of GetManagedObjects and false for errors on one account's
// credentials; only errors outside the two groups below depend on it.
QString problemFor(const QDBusError &error, bool listing)
{
    switch (error.type()) {
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return OnlineAccounts::noAnswerText();
    case QDBusError::ServiceUnknown:
    case QDBusError::NoServer:
    case QDBusError::Disconnected:
    case QDBusError::NoNetwork:
        return OnlineAccounts::notRunningText();
    default:
        // The list itself failing means the service is not what it should
        // be; a refused credential means the account wants the user.
        return listing ? OnlineAccounts::notRunningText() : OnlineAccounts::attentionText();
    }
}

// Objects lacking either the Account or the Mail interface, or with an empty Id, are skipped. A
// missing property reads as an empty string or false, and an empty reply gives an empty list. The
// order is QMap's order of object paths.
QList<OnlineAccounts::MailAccount> parseAccounts(const QDBusMessage &reply)
{
    QList<OnlineAccounts::MailAccount> accounts;
    if (reply.arguments().isEmpty())
        return accounts;
    const ObjectMap objects = qdbus_cast<ObjectMap>(reply.arguments().constFirst());
    for (auto it = objects.constBegin(); it != objects.constEnd(); ++it) {
        const InterfaceMap &interfaces = it.value();
        if (!interfaces.contains(AccountInterface) || !interfaces.contains(MailInterface))
            continue;
        const QVariantMap account = interfaces.value(AccountInterface);
        const QVariantMap mail = interfaces.value(MailInterface);
        OnlineAccounts::MailAccount one;
        one.objectPath = it.key().path();
        one.id = account.value(QStringLiteral("Id")).toString();
        one.providerName = account.value(QStringLiteral("ProviderName")).toString();
        one.attentionNeeded = account.value(QStringLiteral("AttentionNeeded")).toBool();
        one.emailAddress = mail.value(QStringLiteral("EmailAddress")).toString();
        one.imapHost = mail.value(QStringLiteral("ImapHost")).toString();
        one.imapUserName = mail.value(QStringLiteral("ImapUserName")).toString();
        one.imapUseSsl = mail.value(QStringLiteral("ImapUseSsl")).toBool();
        one.imapUseTls = mail.value(QStringLiteral("ImapUseTls")).toBool();
        one.oauth2Based = interfaces.contains(OAuth2Interface);
        one.passwordBased = interfaces.contains(PasswordInterface);
        if (!one.id.isEmpty())
            accounts.append(one);
    }
    return accounts;
}

} // namespace

QString OnlineAccounts::Credentials::serverName() const
{
    // A host containing a colon is bracketed: "::1" with port 993 gives "[::1]:993", while
    // "imap.example.org" gives "imap.example.org:993".
    const QString name = host.contains(u':') ? u'[' + host + u']' : host;
    return name + u':' + QString::number(port);
}

QString OnlineAccounts::attentionText()
{
    return QCoreApplication::translate(
        "OnlineAccounts", "Online account needs attention (Settings ▸ Online Accounts)");
}

QString OnlineAccounts::notRunningText()
{
    return QCoreApplication::translate("OnlineAccounts", "GNOME Online Accounts is not running");
}

QString OnlineAccounts::noAnswerText()
{
    return QCoreApplication::translate("OnlineAccounts", "GNOME Online Accounts did not answer");
}

OnlineAccounts::OnlineAccounts(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{ }

OnlineAccounts &OnlineAccounts::current()
{
    if (installedAccounts)
        return *installedAccounts;
    static OnlineAccounts desktop(QDBusConnection::sessionBus());
    return desktop;
}

void OnlineAccounts::install(OnlineAccounts *accounts)
{
    installedAccounts = accounts;
}

qint64 OnlineAccounts::now() const
{
    // A clock set with setClock() wins. Otherwise a monotonic timer, shared by all instances,
    // counts milliseconds from the first call; these are not wall-clock times.
    if (m_clock)
        return m_clock();
    static QElapsedTimer monotonic;
    if (!monotonic.isValid())
        monotonic.start();
    return monotonic.elapsed();
}

void OnlineAccounts::send(
    const QDBusMessage &call, const QDeadlineTimer &deadline, const QObject *context, ReplyHandler handler)
{
    const QPointer<const QObject> guard(context);
    const bool guarded = context != nullptr;
    int timeoutMs = -1;
    // A forever deadline keeps -1, the bus's default timeout. The remaining time is clamped to at
    // least 1 ms, so a spent deadline never falls to -1 and silently gets that default.
    if (!deadline.isForever())
        timeoutMs = int(std::clamp<qint64>(deadline.remainingTime(), 1, std::numeric_limits<int>::max()));
    // Parented to this object so it is freed even if no reply ever comes; otherwise deleteLater()
    // runs on finish.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [watcher, guard, guarded, handler = std::move(handler)] {
            watcher->deleteLater();
            // `handler` is not called when a given context has been destroyed, so callbacks may
            // use it without checks.
            if (guarded && !guard)
                return;
            handler(watcher->reply());
        });
}

void OnlineAccounts::listMailAccounts(int timeoutSeconds, const QObject *context, ListCallback done)
{
    const QDeadlineTimer deadline
        = timeoutSeconds > 0 ? QDeadlineTimer(qint64(timeoutSeconds) * 1000) : QDeadlineTimer::Forever;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        Service, ManagerPath, ObjectManagerInterface, QStringLiteral("GetManagedObjects"));
    send(call, deadline, context, [done = std::move(done)](const QDBusMessage &reply) {
        AccountList list;
        if (reply.type() == QDBusMessage::ErrorMessage)
            list.problem = problemFor(QDBusError(reply), true);
        else
            list.accounts = parseAccounts(reply);
        done(list);
    });
}

void OnlineAccounts::credentials(
    const QString &id, int timeoutSeconds, const QObject *context, CredentialsCallback done)
{
    const QDeadlineTimer deadline
        = timeoutSeconds > 0 ? QDeadlineTimer(qint64(timeoutSeconds) * 1000) : QDeadlineTimer::Forever;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        Service, ManagerPath, ObjectManagerInterface, QStringLiteral("GetManagedObjects"));
    // Found afresh every time: the user may have removed or changed the
    // account since the last check.
    send(call, deadline, context, [this, id, deadline, context, done](const QDBusMessage &reply) {
        Credentials found;
        if (reply.type() == QDBusMessage::ErrorMessage) {
            found.problem = problemFor(QDBusError(reply), true);
            done(found);
            return;
        }
        const QList<MailAccount> accounts = parseAccounts(reply);
        const auto it = std::find_if(
            accounts.begin(), accounts.end(), [&id](const MailAccount &a) { return a.id == id; });
        // An account removed from the service, or one needing attention, also loses its cached
        // token.
        if (it == accounts.end() || it->attentionNeeded) {
            m_tokens.remove(id);
            found.problem = attentionText();
            done(found);
            return;
        }
        const ServerAddress address = parseServerName(it->imapHost);
        // A blank ImapHost, one that parseServerName() reports a problem for, or one without a
        // host part is refused.
        if (it->imapHost.trimmed().isEmpty() || !address.problem.isEmpty() || address.host.isEmpty()) {
            found.problem
                = QCoreApplication::translate("OnlineAccounts", "Online account has no usable IMAP server");
            done(found);
            return;
        }
        // ImapUseSsl takes precedence: with both flags set the security is Tls.
        found.security = it->imapUseSsl ? Security::Tls
            : it->imapUseTls            ? Security::StartTls
                                        : Security::None;
        found.host = address.host;
        // When ImapHost carries no port, the default port of IMAP for the chosen security is used.
        found.port = address.port.value_or(defaultPort(Protocol::Imap, found.security));
        found.user = it->imapUserName;
        // Passes the same deadline on, so the secret fetch only gets the time the list call left.
        fetchSecret(*it, found, deadline, context, done);
    });
}

void OnlineAccounts::fetchSecret(const MailAccount &account, const Credentials &found,
    const QDeadlineTimer &deadline, const QObject *context, const CredentialsCallback &done)
{
    // If the list call used up the deadline, no further call is made.
    if (deadline.hasExpired()) {
        Credentials failed;
        failed.problem = noAnswerText();
        done(failed);
        return;
    }
    const QString id = account.id;
    if (account.oauth2Based) {
        // A cached token is only used while now() is still before `until`. An expired one is
        // removed below, so it cannot linger.
        if (const auto kept = m_tokens.constFind(id); kept != m_tokens.constEnd() && now() < kept->until) {
            Credentials with = found;
            with.accessToken = kept->value;
            done(with);
            return;
        }
        m_tokens.remove(id);
        const QString path = account.objectPath;
        // EnsureCredentials has the service refresh what it holds, so that
        // the token asked for next is a live one.
        const QDBusMessage ensure = QDBusMessage::createMethodCall(
            Service, path, AccountInterface, QStringLiteral("EnsureCredentials"));
        // `[=, this]` copies path, id, found, deadline, context and done into this lambda and the
        // nested one, since the caller's references are gone by the time replies arrive.
        send(ensure, deadline, context, [=, this](const QDBusMessage &reply) {
            if (reply.type() == QDBusMessage::ErrorMessage) {
                Credentials failed;
                // Here errors outside the timeout and no-service groups become attentionText(),
                // since the account itself refused.
                failed.problem = problemFor(QDBusError(reply), false);
                done(failed);
                return;
            }
            const QDBusMessage get = QDBusMessage::createMethodCall(
                Service, path, OAuth2Interface, QStringLiteral("GetAccessToken"));
            send(get, deadline, context, [=, this](const QDBusMessage &reply) {
                Credentials with = found;
                const QVariantList args = reply.arguments();
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    with = Credentials();
                    with.problem = problemFor(QDBusError(reply), false);
                } else if (args.size() < 2 || args.at(0).toString().isEmpty()) {
                    with = Credentials();
                    with.problem = attentionText();
                } else {
                    with.accessToken = args.at(0).toString();
                    // Unknown (0) or nearly spent: not kept at all.
                    const qint64 lifeMs = qint64(args.at(1).toInt()) * 1000;
                    if (lifeMs > TokenMarginMs)
                        m_tokens.insert(id, { with.accessToken, now() + lifeMs - TokenMarginMs });
                }
                done(with);
            });
        });
        return;
    }
    if (account.passwordBased) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            Service, account.objectPath, PasswordInterface, QStringLiteral("GetPassword"));
        // The password is asked for by its "imap-password" id.
        get << QStringLiteral("imap-password");
        send(get, deadline, context, [found, done](const QDBusMessage &reply) {
            Credentials with = found;
            const QVariantList args = reply.arguments();
            if (reply.type() == QDBusMessage::ErrorMessage) {
                with = Credentials();
                with.problem = problemFor(QDBusError(reply), false);
            } else if (args.isEmpty() || args.at(0).toString().isEmpty()) {
                with = Credentials();
                with.problem = attentionText();
            } else {
                with.password = args.at(0).toString();
            }
            done(with);
        });
        return;
    }
    // Reached only when the account offers neither the OAuth2 nor the password interface.
    Credentials failed;
    failed.problem = QCoreApplication::translate(
        "OnlineAccounts", "Online account offers no sign-in this program knows");
    done(failed);
}

void OnlineAccounts::forgetToken(const QString &id)
{
    m_tokens.remove(id);
}
