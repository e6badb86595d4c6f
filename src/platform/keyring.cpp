/*
 * Stores, reads and removes passwords by key through a keyring backend and reports each outcome as
 * a Status. Every public call goes through run, which rejects an empty key or an empty password to
 * write, then wraps the caller's callback in finish, a one-shot filter that applies the result
 * rules and posts delivery through a zero-delay timer. The backend's start does the actual work.
 * SecretKeyring queues operations in m_waiting until the bus says whether a keyring service is
 * present, answers NoService when none is, and otherwise runs a QtKeychain job. When a read finds
 * nothing or a job fails, checkLocked asks the Secret Service whether matching items exist only in
 * locked collections. FakeKeyring keeps entries in a hash, logs each request and can hold results
 * back until release.
 */
#include "keyring.h"

#include "buspresence.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <dlfcn.h>

namespace {

Keyring *installedKeyring = nullptr;

const QString SecretsService = QStringLiteral("org.freedesktop.secrets");

// The names a keyring service answers under on the session bus.
const QStringList KeyringServices = { SecretsService, QStringLiteral("org.kde.kwalletd6"),
    QStringLiteral("org.kde.kwalletd5"), QStringLiteral("org.kde.kwalletd") };

// QtKeychain reaches the Secret Service through libsecret, which keeps one
// connection and session for the whole process. When the service's owner
// changes (the daemon restarted), that session is gone with it, and every
// later operation would fail; dropping the connection makes libsecret open
// a new one. Only done when QtKeychain has loaded libsecret already.
void dropSecretServiceConnection()
{
    void *library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return;
    using Disconnect = void (*)();
    if (auto disconnect = reinterpret_cast<Disconnect>(dlsym(library, "secret_service_disconnect")))
        disconnect();
    // The RTLD_NOLOAD open still took a reference, and this gives it back.
    dlclose(library);
}

// The password always starts empty; when the error is empty, finish in run later fills in
// describe's text for any status but Ok.
Keyring::Result result(Keyring::Status status, const QString &error = QString())
{
    return { status, QString(), error };
}

// CouldNotDeleteEntry, NotImplemented, OtherError and any value outside the switch all become
// Failed.
Keyring::Status statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return Keyring::Status::Ok;
    case QKeychain::EntryNotFound:
        return Keyring::Status::NotFound;
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        return Keyring::Status::Locked;
    case QKeychain::NoBackendAvailable:
        return Keyring::Status::NoService;
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError:
        break;
    }
    return Keyring::Status::Failed;
}

// Only Failed uses `detail`; for example, Failed with "timeout" gives "The keyring failed:
// timeout", while NotFound ignores the backend's text and gives its fixed sentence.
QString describe(Keyring::Status status, const QString &detail)
{
    switch (status) {
    case Keyring::Status::Ok:
        return QString();
    case Keyring::Status::NotFound:
        return QCoreApplication::translate("Keyring", "No password in the keyring");
    case Keyring::Status::NoService:
        return QCoreApplication::translate("Keyring", "No keyring service is running");
    case Keyring::Status::Locked:
        return QCoreApplication::translate("Keyring", "The keyring is locked");
    case Keyring::Status::Failed:
        break;
    }
    return detail.isEmpty() ? QCoreApplication::translate("Keyring", "The keyring failed")
                            : QCoreApplication::translate("Keyring", "The keyring failed: %1").arg(detail);
}

} // namespace

Keyring::Keyring(QObject *parent)
    : QObject(parent)
{ }

QString Keyring::serviceName()
{
    return QStringLiteral("Mailvane");
}

void Keyring::readPassword(const QString &key, const QObject *context, Callback done)
{
    run(Operation::Read, key, QString(), context, std::move(done));
}

void Keyring::writePassword(
    const QString &key, const QString &password, const QObject *context, Callback done)
{
    run(Operation::Write, key, password, context, std::move(done));
}

void Keyring::removePassword(const QString &key, const QObject *context, Callback done)
{
    run(Operation::Remove, key, QString(), context, std::move(done));
}

void Keyring::run(
    Operation operation, const QString &key, const QString &password, const QObject *context, Callback done)
{
    // A null context means always deliver, but a destroyed context also reads as null through the
    // guard, so this flag keeps the two cases apart.
    const bool hasContext = context != nullptr;
    QPointer<const QObject> guard(context);
    // If the keyring is gone by the time finish runs, delivery is posted on the application object
    // instead; if it goes after posting, the timer is dropped with it.
    QPointer<Keyring> self(this);
    // Whatever the backend does, the caller hears once, from the event loop,
    // and only in the terms promised above.
    auto finish = [=, fired = std::make_shared<bool>(false)](const Result &outcome) {
        if (*fired)
            return;
        *fired = true;
        Result r = outcome;
        // A password survives only a successful read, whatever the backend put in it.
        if (operation != Operation::Read || r.status != Status::Ok)
            r.password.clear();
        // For example, a read answered Ok with "" turns into NotFound with "No password in the
        // keyring".
        if (operation == Operation::Read && r.status == Status::Ok && r.password.isEmpty())
            r = result(Status::NotFound);
        // Any backend text given with Ok is dropped, and a non-Ok result with no text gets
        // describe's sentence.
        if (r.status == Status::Ok)
            r.error.clear();
        else if (r.error.isEmpty())
            r.error = describe(r.status, QString());
        // Posting even when finish runs inside start (the empty-key checks, FakeKeyring) keeps
        // delivery from happening within the caller's own call.
        QTimer::singleShot(0, self ? static_cast<QObject *>(self.data()) : QCoreApplication::instance(), [=] {
            if (!hasContext || guard)
                done(r);
        });
    };
    // These checks answer before start is called, so the backend never sees the request and
    // FakeKeyring does not log it.
    if (key.isEmpty()) {
        finish(result(
            Status::Failed, QCoreApplication::translate("Keyring", "The keyring failed: no account given")));
        return;
    }
    if (operation == Operation::Write && password.isEmpty()) {
        finish(result(Status::Failed,
            QCoreApplication::translate("Keyring", "The keyring failed: an empty password is not stored")));
        return;
    }
    // The backend gets finish rather than `done`, so every path it takes passes through the rules
    // above.
    start(operation, key, password, finish);
}

Keyring &Keyring::current()
{
    if (installedKeyring)
        return *installedKeyring;
    // Made on first use only: it goes to the session bus at once.
    static SecretKeyring desktop;
    return desktop;
}

void Keyring::install(Keyring *keyring)
{
    // Not owned: the installed keyring must be replaced with nullptr before it is destroyed, or
    // current() returns a dangling reference.
    installedKeyring = keyring;
}

SecretKeyring::SecretKeyring(QObject *parent)
    : Keyring(parent)
{
    // checkLocked sends a string map to SearchItems and reads back two lists of object paths; both
    // types must be known to the D-Bus marshaller.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    qDBusRegisterMetaType<QList<QDBusObjectPath>>();
    m_presence = new BusPresence(QDBusConnection::sessionBus(), KeyringServices, this);
    // Every presence change runs presenceChanged, which also releases the queued operations.
    connect(m_presence, &BusPresence::changed, this, &SecretKeyring::presenceChanged);
}

bool SecretKeyring::available() const
{
    // Unknown counts as available, so this stays true until the bus reports every service absent.
    return m_presence->state() != BusPresence::State::Absent;
}

bool SecretKeyring::availabilityKnown() const
{
    return m_presence->state() != BusPresence::State::Unknown;
}

void SecretKeyring::presenceChanged()
{
    const QString owner = m_presence->owner(SecretsService);
    // An owner that appears for the first time has no stale session behind it; a changed or
    // vanished owner does, so only then is the connection dropped.
    if (owner != m_secretsOwner) {
        if (!m_secretsOwner.isEmpty())
            dropSecretServiceConnection();
        m_secretsOwner = owner;
    }
    // Emitted on every change, even while the state is still Unknown.
    emit availabilityChanged();
    if (m_presence->state() == BusPresence::State::Unknown)
        return;
    // The list is emptied before running it, so anything queued during the runs lands in the fresh
    // list instead of being run twice.
    const QList<std::function<void()>> waiting = std::exchange(m_waiting, {});
    for (const auto &run : waiting)
        run();
}

void SecretKeyring::start(Operation operation, const QString &key, const QString &password, Callback done)
{
    switch (m_presence->state()) {
    case BusPresence::State::Unknown:
        // The queued call re-enters start, so the state is checked again when it runs.
        m_waiting.append([=, this] { start(operation, key, password, done); });
        return;
    case BusPresence::State::Absent:
        // QtKeychain would report a missing service as some other error
        // after a D-Bus timeout; what the bus told gives the plain answer.
        done(result(Status::NoService));
        return;
    case BusPresence::State::Present:
        break;
    }
    startJob(operation, key, password, std::move(done));
}

void SecretKeyring::startJob(Operation operation, const QString &key, const QString &password, Callback done)
{
    QKeychain::Job *job = nullptr;
    switch (operation) {
    case Operation::Read:
        job = new QKeychain::ReadPasswordJob(serviceName());
        break;
    case Operation::Write: {
        auto *write = new QKeychain::WritePasswordJob(serviceName());
        write->setTextData(password);
        job = write;
        break;
    }
    case Operation::Remove:
        job = new QKeychain::DeletePasswordJob(serviceName());
        break;
    }
    // Jobs have no parent: QtKeychain's callbacks still point at a job when
    // it is deleted early, so each job lives until it finishes.
    job->setAutoDelete(true);
    // Without this, QtKeychain could keep the password outside the keyring when no backend
    // answers.
    job->setInsecureFallback(false);
    job->setKey(key);
    // The connection's context is this keyring, so the answer is lost if it is destroyed before
    // the job finishes.
    connect(job, &QKeychain::Job::finished, this, [this, operation, key, done](QKeychain::Job *finished) {
        const Status status = statusOf(finished->error());
        Result r = result(status, describe(status, finished->errorString()));
        // Only Operation::Read created a ReadPasswordJob, so the cast matches the job.
        if (status == Status::Ok && operation == Operation::Read)
            r.password = static_cast<QKeychain::ReadPasswordJob *>(finished)->textData();
        // A locked keyring answers a read with nothing, as if the entry
        // were missing, and may fail a write without saying why.
        if ((status == Status::NotFound && operation == Operation::Read) || status == Status::Failed)
            checkLocked(key, r, done);
        else
            done(r);
    });
    // Started only after connecting, so the finished signal cannot be missed.
    job->start();
}

void SecretKeyring::checkLocked(const QString &key, Result found, Callback done)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // With no Secret Service owner (for example KWallet alone), there is no one to ask, and the
    // original result stands.
    if (m_presence->owner(SecretsService).isEmpty()) {
        done(found);
        return;
    }
    // The Secret Service lists matching entries in locked collections too,
    // apart from the unlocked ones.
    QDBusMessage search
        = QDBusMessage::createMethodCall(SecretsService, QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // The search matches items whose "server" attribute is the service name and whose "user"
    // attribute is the key.
    QMap<QString, QString> attributes { { QStringLiteral("server"), serviceName() },
        { QStringLiteral("user"), key } };
    search << QVariant::fromValue(attributes);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(search), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [found, done](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        // SearchItems replies with the unlocked item paths first and the locked ones second.
        const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = *w;
        // For example, a reply ([], [one path]) becomes Locked; ([a path], []), two empty lists,
        // or an error keep the job's own result.
        if (!reply.isError() && reply.argumentAt<0>().isEmpty() && !reply.argumentAt<1>().isEmpty())
            done(result(Status::Locked));
        else
            done(found);
    });
}

FakeKeyring::FakeKeyring(QObject *parent)
    : Keyring(parent)
{ }

void FakeKeyring::start(Operation operation, const QString &key, const QString &password, Callback done)
{
    // Indexed by the Operation value: Read 0, Write 1, Remove 2.
    static const char *const names[] = { "read", "write", "remove" };
    // Logged before any condition is checked, so refused requests appear in the log too.
    m_log.append(QLatin1String(names[int(operation)]) + u' ' + key);

    Result r = result(Status::Ok);
    // Absent wins over locked, and locked over a set failure; none of these change the entries.
    if (!m_available) {
        r = result(Status::NoService);
    } else if (m_locked) {
        r = result(Status::Locked);
    } else if (!m_failure.isEmpty()) {
        r = result(Status::Failed, m_failure);
    } else {
        switch (operation) {
        case Operation::Read:
            // An entry stored as "" comes back Ok with "", which run then turns into NotFound.
            if (m_entries.contains(key))
                r.password = m_entries.value(key);
            else
                r = result(Status::NotFound);
            break;
        case Operation::Write:
            m_entries.insert(key, password);
            break;
        case Operation::Remove:
            // Removing a missing key still gives Ok.
            m_entries.remove(key);
            break;
        }
    }
    // Held results keep the base class's finish, so delivery after release() is still posted and
    // one-shot.
    if (m_held)
        m_pending.append([done, r] { done(r); });
    else
        done(r);
}

void FakeKeyring::release()
{
    // Results held while this loop runs go to the new list and wait for the next release().
    const QList<std::function<void()>> pending = std::exchange(m_pending, {});
    for (const auto &deliver : pending)
        deliver();
}
