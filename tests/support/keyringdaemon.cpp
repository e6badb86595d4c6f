/*
 * Runs gnome-keyring-daemon with only its secrets component on a test's private D-Bus, inside a
 * temporary home. start() stops any earlier run, creates the home on the first call only, launches
 * the daemon unlocked with the given password, and waits until it owns org.freedesktop.secrets.
 * lockAll() then locks every collection, using the bus address that start() saved. stop(), also
 * run by the destructor, ends the process and falls back to killing it.
 */
#include "keyringdaemon.h"

#include "privatebus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>


namespace {

// Used twice in start(): once for the process to start and once for the bus name to appear.
constexpr int StartTimeoutMs = 20000;
// stop() waits this long after terminate() and again after kill(), so it can block for up to twice
// this.
constexpr int StopTimeoutMs = 5000;
const QString SecretsService = QStringLiteral("org.freedesktop.secrets");

// A connection of the fixture's own to the private bus, closed when it goes.
class BusLink
{
public:
    // A fresh name for each link means two links never share one Qt connection. A failed connect
    // still yields an object whose isConnected() is false.
    explicit BusLink(const QString &address)
        : m_name(QStringLiteral("keyring-fixture-") + QUuid::createUuid().toString(QUuid::Id128))
        , m_bus(QDBusConnection::connectToBus(address, m_name))
    { }
    // Qt keeps named connections until they are disconnected, so without this every link would
    // leave one open.
    ~BusLink() { QDBusConnection::disconnectFromBus(m_name); }
    QDBusConnection &bus() { return m_bus; }

private:
    QString m_name;
    QDBusConnection m_bus;
};

} // namespace

KeyringDaemon::KeyringDaemon() = default;

KeyringDaemon::~KeyringDaemon()
{
    stop();
}

bool KeyringDaemon::start(const PrivateBus &bus, const QString &password)
{
    stop();
    m_error.clear();
    m_unavailable = false;
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (daemon.isEmpty()) {
        // Kept apart from ordinary failure in m_unavailable, so callers can tell a machine without
        // the daemon from a run that broke.
        m_unavailable = true;
        m_error = QStringLiteral("gnome-keyring-daemon not found (Debian package gnome-keyring)");
        return false;
    }
    if (!bus.isRunning())
        return fail(QStringLiteral("the private bus is not running"));
    // The home is created only once and then reused, so later starts get the same folders and
    // whatever the daemon left in them.
    if (!m_home) {
        m_home = std::make_unique<QTemporaryDir>();
        if (!m_home->isValid())
            return fail(QLatin1String("cannot create a temporary folder: ") + m_home->errorString());
        for (const char *folder : { "data", "config", "cache", "run" }) {
            if (!QDir(m_home->path()).mkdir(QLatin1String(folder)))
                return fail(
                    QStringLiteral("cannot create %1 in the temporary home").arg(QLatin1String(folder)));
        }
        // The daemon wants its runtime folder for its owner alone.
        QFile::setPermissions(
            m_home->filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The bus's environment is what points the daemon at the private bus. Every XDG folder is then
    // redirected into the temporary home.
    QProcessEnvironment env = bus.environment();
    env.insert(QStringLiteral("HOME"), m_home->path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home->filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home->filePath(QStringLiteral("run")));
    // Dropped so an inherited value cannot point the new daemon at another keyring's control
    // folder.
    env.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
    m_process.setProcessEnvironment(env);
    // With --foreground the daemon stays the child QProcess tracks, so state() and terminate() act
    // on the daemon itself.
    m_process.start(daemon,
        { QStringLiteral("--foreground"), QStringLiteral("--unlock"),
            QStringLiteral("--components=secrets") });
    if (!m_process.waitForStarted(StartTimeoutMs))
        return fail(QLatin1String("gnome-keyring-daemon did not start: ") + m_process.errorString());
    // --unlock reads the password up to the end of its input.
    m_process.write(password.toUtf8());
    // This has to follow the write. Until it does, the daemon keeps waiting for more of the
    // password.
    m_process.closeWriteChannel();

    // Polls the private bus until the name shows up or the process exits. An exit ends the wait
    // early, and the second check below turns that case into failure.
    bool owned = false;
    {
        BusLink link(bus.address());
        if (link.bus().isConnected()) {
            owned = QTest::qWaitFor(
                [&] {
                    return m_process.state() != QProcess::Running
                        || link.bus().interface()->isServiceRegistered(SecretsService).value();
                },
                StartTimeoutMs);
            owned = owned && m_process.state() == QProcess::Running;
        }
    }
    if (!owned)
        return fail(QStringLiteral("gnome-keyring-daemon never took the name ") + SecretsService);
    // Saved only on success. lockAll() connects to this address, and stop() clears it.
    m_busAddress = bus.address();
    return true;
}

void KeyringDaemon::stop()
{
    // terminate() comes first; kill() only if the process has not exited in time. The result of
    // the last wait is not checked.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(StopTimeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(StopTimeoutMs);
        }
    }
    m_busAddress.clear();
}

bool KeyringDaemon::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

bool KeyringDaemon::lockAll()
{
    if (!isRunning()) {
        m_error = QStringLiteral("the keyring daemon is not running");
        return false;
    }
    BusLink link(m_busAddress);
    const QString path = QStringLiteral("/org/freedesktop/secrets");
    // Reads the Collections property through the standard Properties interface. The reply's first
    // argument is a variant that wraps an array of object paths, unwrapped below.
    QDBusMessage get = QDBusMessage::createMethodCall(
        SecretsService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Service") << QStringLiteral("Collections");
    const QDBusMessage collections = link.bus().call(get);
    if (collections.type() != QDBusMessage::ReplyMessage || collections.arguments().isEmpty()) {
        m_error = QLatin1String("cannot list the collections: ") + collections.errorMessage();
        return false;
    }
    const QVariant value = collections.arguments().at(0).value<QDBusVariant>().variant();
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(value);
    // An empty list counts as failure, so a true result means at least one collection was passed
    // to Lock.
    if (paths.isEmpty()) {
        m_error = QStringLiteral("the keyring has no collections");
        return false;
    }
    QDBusMessage lock = QDBusMessage::createMethodCall(
        SecretsService, path, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    // All collections go in a single Lock call. Success here means only that the service replied
    // without an error.
    lock << QVariant::fromValue(paths);
    const QDBusMessage locked = link.bus().call(lock);
    if (locked.type() != QDBusMessage::ReplyMessage) {
        m_error = QLatin1String("Lock failed: ") + locked.errorMessage();
        return false;
    }
    return true;
}
