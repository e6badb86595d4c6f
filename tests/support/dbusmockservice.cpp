/*
 * Runs a python-dbusmock template as a child process on a private bus, and reads the mock's call
 * log back. start() first checks that the system Python can import dbusmock. It then launches the
 * template with both bus addresses aimed at the private bus, and polls from a throwaway connection
 * until the wanted name is owned or the process exits. stop() sends SIGTERM and kills the process
 * only if that is not enough. methodCalls() is static and asks any running mock over a connection
 * the caller supplies.
 */
#include "dbusmockservice.h"

#include "privatebus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>


namespace {

// Both bounds are in milliseconds. start() applies the start bound twice, once to the process
// starting and once to the name appearing, so it may wait about forty seconds in all.
constexpr int StartTimeoutMs = 20000;
constexpr int StopTimeoutMs = 5000;

// dbusmock is a Debian package for the system's Python; a python3 earlier in
// PATH (a virtual environment) may not have it.
QString systemPython()
{
    if (QFileInfo(QStringLiteral("/usr/bin/python3")).isExecutable())
        return QStringLiteral("/usr/bin/python3");
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

} // namespace

DBusMockService::DBusMockService() = default;

DBusMockService::~DBusMockService()
{
    stop();
}

bool DBusMockService::start(
    const PrivateBus &bus, const QString &templateName, const QString &busName, const QString &parametersJson)
{
    // A second start() first ends any mock left from the first, then clears the error state.
    stop();
    m_error.clear();
    m_unavailable = false;
    const QString python = systemPython();
    // Having no python at all, or an import check that exits nonzero, sets isUnavailable() rather
    // than only an error, so callers can tell a missing package from a broken start.
    if (python.isEmpty()
        || QProcess::execute(python, { QStringLiteral("-c"), QStringLiteral("import dbusmock") }) != 0) {
        m_unavailable = true;
        m_error = QStringLiteral("python3 with dbusmock not found (Debian package python3-dbusmock)");
        return false;
    }
    if (!bus.isRunning())
        return fail(QStringLiteral("the private bus is not running"));

    QProcessEnvironment env = bus.environment();
    // With the environment the bus supplies, this aims the system bus address at the private bus
    // as well, so a template that registers on the system bus lands there too.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
    m_process.setProcessEnvironment(env);
    QStringList args { QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
        templateName };
    if (!parametersJson.isEmpty())
        args << QStringLiteral("--parameters") << parametersJson;
    m_process.start(python, args);
    if (!m_process.waitForStarted(StartTimeoutMs))
        return fail(QLatin1String("dbusmock did not start: ") + m_process.errorString());

    // Watch the bus from a connection of our own: the process's system and
    // session buses may be somewhere else.
    const QString connectionName
        = QStringLiteral("dbusmock-watch-") + QUuid::createUuid().toString(QUuid::Id128);
    bool owned = false;
    {
        // The connection exists only inside this block. disconnectFromBus afterwards drops the
        // named connection, and the random name keeps each start() from reusing an earlier one.
        QDBusConnection watch = QDBusConnection::connectToBus(bus.address(), connectionName);
        if (watch.isConnected()) {
            owned = QTest::qWaitFor(
                [&] {
                    // The wait also ends early when the mock exits. The check after the wait
                    // separates that case from a real registration.
                    return m_process.state() != QProcess::Running
                        || watch.interface()->isServiceRegistered(busName).value();
                },
                StartTimeoutMs);
            owned = owned && m_process.state() == QProcess::Running;
        }
    }
    QDBusConnection::disconnectFromBus(connectionName);
    if (!owned)
        return fail(
            QStringLiteral("dbusmock's %1 template never took the name %2").arg(templateName, busName));
    return true;
}

void DBusMockService::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        // Each of the two waits is bounded, so stop() takes at most about ten seconds even when
        // the mock ignores SIGTERM.
        if (!m_process.waitForFinished(StopTimeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(StopTimeoutMs);
        }
    }
}

QList<QVariantList> DBusMockService::methodCalls(
    const QDBusConnection &connection, const QString &service, const QString &path, const QString &method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
    call << method;
    const QDBusMessage reply = connection.call(call);
    QList<QVariantList> calls;
    // An error reply, for example when nothing owns `service`, gives an empty list rather than a
    // failure.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return calls;
    // a(tav): a time stamp and the arguments of each call.
    const QDBusArgument log = reply.arguments().first().value<QDBusArgument>();
    log.beginArray();
    // Each element is a structure holding a 64-bit time stamp and a variant array. The time stamp
    // is read to advance the stream and then dropped.
    while (!log.atEnd()) {
        qulonglong time = 0;
        QVariantList args;
        log.beginStructure();
        log >> time >> args;
        log.endStructure();
        calls << args;
    }
    log.endArray();
    return calls;
}
