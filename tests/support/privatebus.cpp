/*
 * Runs its own dbus-daemon as a child process. start() writes a bus configuration into a fresh
 * temporary folder, launches the daemon on it and reads the bus address the daemon prints.
 * environment() and exportAsSessionBus() hand that address to child processes or to this process.
 * stop() ends the daemon and deletes the folder, so start() always begins from nothing.
 */
#include "privatebus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>


namespace {

constexpr int StartTimeoutMs = 10000;
constexpr int StopTimeoutMs = 5000;

QString xmlEscaped(const QString &text)
{
    // Escapes &, <, > and quotes so that paths can go into the XML configuration.
    return text.toHtmlEscaped();
}

} // namespace

PrivateBus::PrivateBus() = default;

PrivateBus::~PrivateBus()
{
    stop();
}

bool PrivateBus::start(const QStringList &serviceDirs)
{
    // Stopping first frees an earlier daemon and its folder before a new one is made.
    stop();
    m_error.clear();
    m_unavailable = false;
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        m_unavailable = true;
        m_error = QStringLiteral("dbus-daemon not found (Debian package dbus)");
        return false;
    }
    // A socket path is short; a long temporary folder would not fit.
    QString base = QDir::tempPath();
    if (base.size() > 60)
        base = QStringLiteral("/tmp");
    m_dir = std::make_unique<QTemporaryDir>(base + QLatin1String("/mailvane-bus-XXXXXX"));
    if (!m_dir->isValid())
        return fail(QLatin1String("cannot create a temporary folder: ") + m_dir->errorString());

    QString config = QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <keep_umask/>\n"
        "  <listen>unix:path=%1</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n")
                         .arg(xmlEscaped(m_dir->filePath(QStringLiteral("bus"))));
    for (const QString &dir : serviceDirs)
        config += QStringLiteral("  <servicedir>%1</servicedir>\n").arg(xmlEscaped(dir));
    config += QLatin1String("</busconfig>\n");
    const QString configPath = m_dir->filePath(QStringLiteral("bus.conf"));
    QFile file(configPath);
    const QByteArray configBytes = config.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(configBytes) != configBytes.size() || !file.flush())
        return fail(QLatin1String("cannot write ") + configPath);
    file.close();

    // --nofork keeps the daemon as this QProcess's child so stop() can end it, and
    // --print-address=1 writes the address to standard output.
    m_process.start(daemon,
        { QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
            QStringLiteral("--print-address=1") });
    if (!m_process.waitForStarted(StartTimeoutMs))
        return fail(QLatin1String("dbus-daemon did not start: ") + m_process.errorString());

    // The daemon prints its address once it listens.
    QByteArray printed;
    QElapsedTimer clock;
    clock.start();
    while (!printed.contains('\n')) {
        // The 10 second limit covers the whole wait, not each read, because the remaining time
        // shrinks on every pass. The wait fails early if the daemon exits.
        const qint64 left = StartTimeoutMs - clock.elapsed();
        if (m_process.state() != QProcess::Running || left <= 0
            || (!m_process.waitForReadyRead(int(left)) && m_process.bytesAvailable() == 0))
            return fail(QStringLiteral("dbus-daemon printed no address"));
        printed += m_process.readAllStandardOutput();
    }
    // Only the first line is the address.
    m_address = QString::fromUtf8(printed.left(printed.indexOf('\n'))).trimmed();
    if (m_address.isEmpty())
        return fail(QStringLiteral("dbus-daemon printed an empty address"));
    return true;
}

void PrivateBus::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        // The daemon gets 5 seconds to exit after terminate(), and is then killed and awaited for
        // 5 more.
        if (!m_process.waitForFinished(StopTimeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(StopTimeoutMs);
        }
    }
    m_address.clear();
    // Removing the folder deletes the socket and the configuration with it.
    m_dir.reset();
}

bool PrivateBus::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QProcessEnvironment PrivateBus::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    return env;
}

void PrivateBus::exportAsSessionBus() const
{
    // This affects only this process's environment, and later changes to the address do not follow
    // it.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
}
