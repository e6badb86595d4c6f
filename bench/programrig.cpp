/*
 * Provides helpers for benchmark runs of a program kept apart from the user's session. spawn()
 * starts children with a chosen environment and output, reap() and endProgram() stop them, and CPU
 * time, memory and load are read from /proc. A private home sets the XDG directories of this
 * process, and writeSettings() fills the settings file the program reads. PrivateDesktop::start
 * brings up a separate D-Bus bus, then an Xvfb display, then a DesktopStub that answers
 * notification and status-notifier calls on that bus. environment() then gives a child the
 * variables that point it there instead of at the user's desktop.
 */
#include "programrig.h"

#include "benchutil.h"
#include "privatebus.h"
#include "settingsstore.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {

// ---- processes ----

Child spawn(const QStringList &command, const QHash<QString, QString> &extraEnv, bool captureOut,
    const QString &logPath)
{
    // The child's environment is every inherited variable not named in extraEnv, followed by the
    // extraEnv entries, so an override replaces a variable rather than duplicating it. With HOME
    // in extraEnv, the inherited HOME is dropped. envStore and argStore own the bytes; env and
    // argv only point into them and must outlive posix_spawnp.
    Child child;
    std::vector<QByteArray> envStore;
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        const QString name = QString::fromLocal8Bit(entry.left(entry.indexOf('=')));
        if (!extraEnv.contains(name))
            envStore.push_back(entry);
    }
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
        envStore.push_back((it.key() + u'=' + it.value()).toLocal8Bit());
    std::vector<char *> env;
    for (QByteArray &entry : envStore)
        env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<QByteArray> argStore;
    for (const QString &arg : command)
        argStore.push_back(QFile::encodeName(arg));
    std::vector<char *> argv;
    for (QByteArray &arg : argStore)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = { -1, -1 };
    // If pipe() fails, stdout is not captured and child.out stays -1.
    if (captureOut && pipe(pipeFds) == 0) {
        // The child gets the write end as its stdout and closes its copy of the read end, so only
        // the parent reads.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    }
    // Without capture, stdout is truncated into the log and stderr appended to the same file. With
    // capture, only stderr goes to the log.
    if (!logPath.isEmpty()) {
        const QByteArray log = QFile::encodeName(logPath);
        if (!captureOut)
            posix_spawn_file_actions_addopen(
                &actions, STDOUT_FILENO, log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    // A pid of 0 reports the failure to callers, as PrivateDisplay::start checks.
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0)
        child.pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that reads see EOF once the child closes its stdout.
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

// Reads until EOF or an error, then closes the pipe and marks it closed. child.out must be an open
// descriptor.
QByteArray readToEnd(Child &child)
{
    QByteArray output;
    char buffer[512];
    for (ssize_t got; (got = read(child.out, buffer, sizeof buffer)) > 0;)
        output.append(buffer, got);
    close(child.out);
    child.out = -1;
    return output;
}

// Waits on a pidfd for up to timeoutMs. If poll() times out, the child is killed, and waitpid then
// collects it. If pidfd_open fails, waitpid waits without a limit. Returns the raw wait status.
int reap(pid_t pid, int timeoutMs)
{
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, timeoutMs) == 0)
            kill(pid, SIGKILL);
        close(fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The child gets 10 s to end on SIGTERM before reap() kills it.
void endProgram(pid_t pid)
{
    kill(pid, SIGTERM);
    reap(pid, 10000);
}

// Skipping past the last ')' and its space makes a command name with spaces harmless. utime plus
// stime are in clock ticks: 150 + 50 ticks at 100 ticks per second give 2.0 s. Returns -1 if the
// file is unreadable or too short.
double statCpuSeconds(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold spaces: state is
    // the first, utime the 12th, stime the 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

long peakRssOf(pid_t pid)
{
    return procStatusKiB(pid, "VmHWM");
}

long rssOf(pid_t pid)
{
    return procStatusKiB(pid, "VmRSS");
}

bool resetPeakRss(pid_t pid)
{
    // "5" resets the peak to the present size (proc(5), clear_refs).
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    // True only if the file opened and the one byte was written.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// The first three fields of /proc/loadavg, or "?" if it cannot be read.
QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    return file.readAll().split(' ').mid(0, 3).join(' ');
}

// ---- a private home ----

QHash<QString, QString> privateHome(const QString &path)
{
    // Creates the five directories and limits the runtime one to its owner. The returned variables
    // suit spawn()'s extraEnv.
    for (const char *sub : { "config", "run", "state", "data", "cache" })
        QDir(path).mkpath(QLatin1String(sub));
    QFile::setPermissions(
        path + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return { { QStringLiteral("HOME"), path },
        { QStringLiteral("XDG_CONFIG_HOME"), path + QStringLiteral("/config") },
        { QStringLiteral("XDG_RUNTIME_DIR"), path + QStringLiteral("/run") },
        { QStringLiteral("XDG_STATE_HOME"), path + QStringLiteral("/state") },
        { QStringLiteral("XDG_DATA_HOME"), path + QStringLiteral("/data") },
        { QStringLiteral("XDG_CACHE_HOME"), path + QStringLiteral("/cache") } };
}

// Sets the variables in this process too, so settings written here land in the private home. The
// QTemporaryDir removes the directory when it is destroyed. Returns nullptr, with the environment
// untouched, if the directory cannot be made.
std::unique_ptr<QTemporaryDir> usePrivateHome()
{
    auto home = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/mailvane-bench-XXXXXX"));
    if (!home->isValid())
        return nullptr;
    const QHash<QString, QString> env = privateHome(home->path());
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        qputenv(it.key().toLatin1().constData(), QFile::encodeName(it.value()));
    return home;
}

// ---- settings ----

void writeSettings(const std::vector<Account> &accounts, int serverTimeout)
{
    // Removing the file first leaves nothing from an earlier run. A negative serverTimeout leaves
    // that option unwritten.
    QFile::remove(SettingsFilePath());
    WriteSetting(QStringLiteral("Options"), QStringLiteral("isCheckOnStart"), QStringLiteral("1"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("isAlwaysOnline"), QStringLiteral("1"));
    if (serverTimeout >= 0)
        WriteSetting(
            QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QString::number(serverTimeout));
    // Account sections are named by their index, "0", "1" and so on. Every account gets the same
    // scrambled Password, and Protocol and Push are written only for IMAP accounts.
    for (size_t i = 0; i < accounts.size(); ++i) {
        const QString section = QString::number(i);
        const Account &a = accounts[i];
        WriteSetting(section, QStringLiteral("Default"), QStringLiteral("Account %1").arg(i));
        WriteSetting(section, QStringLiteral("ServerName"), a.server);
        WriteSetting(section, QStringLiteral("UserName"), a.user);
        WriteSetting(section, QStringLiteral("Password"), ScrambleText(Password));
        WriteSetting(section, QStringLiteral("Lines2Preview"), QString::number(Lines));
        WriteSetting(
            section, QStringLiteral("isChecked"), a.ticked ? QStringLiteral("1") : QStringLiteral("0"));
        if (a.imap) {
            WriteSetting(section, QStringLiteral("Protocol"), QStringLiteral("imap"));
            WriteSetting(section, QStringLiteral("Push"), a.push ? QStringLiteral("1") : QStringLiteral("0"));
        }
    }
}

void writeSettingsIn(const QString &configHome, const std::vector<Account> &accounts, int serverTimeout)
{
    // The settings store writes where XDG_CONFIG_HOME points.
    const QByteArray own = qgetenv("XDG_CONFIG_HOME");
    // The previous value is put back afterwards, so the rest of this process keeps its own config
    // home.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    writeSettings(accounts, serverTimeout);
    qputenv("XDG_CONFIG_HOME", own);
}

// ---- a private desktop ----

bool DesktopStub::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    // Answers every message sent to the two virtual paths and always returns true. Notify records
    // the time, its summary (argument 3) and its body (argument 4), and replies with the new count
    // as the id, so ids run 1, 2, 3 and so on. CloseNotification and the two Register calls get
    // empty replies; any other member gets an UnknownMethod error.
    const double now = wallSeconds();
    const QString member = message.member();
    const QString interface = message.interface();
    const bool watcher = message.path() == QLatin1String("/StatusNotifierWatcher");
    QDBusMessage reply = message.createReply();
    if (interface == QLatin1String("org.freedesktop.DBus.Introspectable")) {
        reply << QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection"
                                " 1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                                "introspect.dtd\">\n<node>")
                + introspect(message.path()) + QStringLiteral("</node>\n");
    } else if (interface == QLatin1String("org.freedesktop.DBus.Properties") && watcher) {
        const QVariantMap all { { QStringLiteral("IsStatusNotifierHostRegistered"), true },
            { QStringLiteral("ProtocolVersion"), 0 },
            { QStringLiteral("RegisteredStatusNotifierItems"), QStringList() } };
        if (member == QLatin1String("GetAll"))
            reply << all;
        else
            reply << QVariant::fromValue(QDBusVariant(all.value(message.arguments().value(1).toString())));
    } else if (member == QLatin1String("Notify")) {
        // The stub lives on its own thread while shown() and shownCount() are called from others,
        // so m_shown is guarded.
        std::lock_guard lock(m_mutex);
        m_shown.push_back(
            { now, message.arguments().value(3).toString(), message.arguments().value(4).toString() });
        reply << uint(m_shown.size());
    } else if (member == QLatin1String("GetCapabilities")) {
        reply << QStringList { QStringLiteral("body"), QStringLiteral("actions") };
    } else if (member == QLatin1String("GetServerInformation")) {
        reply << QStringLiteral("bench") << QStringLiteral("mailvane") << QStringLiteral("1")
              << QStringLiteral("1.2");
    } else if (member != QLatin1String("CloseNotification")
        && member != QLatin1String("RegisterStatusNotifierItem")
        && member != QLatin1String("RegisterStatusNotifierHost")) {
        reply = message.createErrorReply(QDBusError::UnknownMethod, member);
    }
    connection.send(reply);
    return true;
}

// The watcher path describes its status-notifier methods and properties. Any other path describes
// the notification interface.
QString DesktopStub::introspect(const QString &path) const
{
    if (path == QLatin1String("/StatusNotifierWatcher"))
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/></method>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "</interface>");
    return QStringLiteral("<interface name=\"org.freedesktop.Notifications\">"
                          "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
                          "<method name=\"Notify\"><arg type=\"s\"/><arg type=\"u\"/><arg type=\"s\"/>"
                          "<arg type=\"s\"/><arg type=\"s\"/><arg type=\"as\"/><arg type=\"a{sv}\"/>"
                          "<arg type=\"i\"/><arg type=\"u\" direction=\"out\"/></method>"
                          "<method name=\"CloseNotification\"><arg type=\"u\"/></method>"
                          "</interface>");
}

std::vector<DesktopStub::Shown> DesktopStub::shown() const
{
    std::lock_guard lock(m_mutex);
    return m_shown;
}

size_t DesktopStub::shownCount() const
{
    std::lock_guard lock(m_mutex);
    return m_shown.size();
}

// "-displayfd 1" makes Xvfb write its display number to stdout, which is captured through the
// pipe. Waits up to 15 s, in 500 ms polls, for a complete line and turns "N" into ":N". pid is set
// before the wait, so the destructor stops Xvfb even when start fails.
bool PrivateDisplay::start(const QString &logPath)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return false;
    Child child = spawn({ xvfb, QStringLiteral("-displayfd"), QStringLiteral("1"),
                            QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("800x600x24") },
        {}, true, logPath);
    if (child.pid == 0)
        return false;
    pid = child.pid;
    // It writes its display number once it accepts clients.
    QByteArray number;
    const double deadline = wallSeconds() + 15;
    while (!number.contains('\n') && wallSeconds() < deadline) {
        pollfd p { child.out, POLLIN, 0 };
        if (poll(&p, 1, 500) <= 0)
            continue;
        char buffer[32];
        const ssize_t got = read(child.out, buffer, sizeof buffer);
        // EOF or an error means Xvfb closed its stdout before writing a full line.
        if (got <= 0)
            break;
        number.append(buffer, got);
    }
    close(child.out);
    if (!number.contains('\n'))
        return false;
    display = u':' + QString::fromLatin1(number.trimmed());
    return true;
}
PrivateDisplay::~PrivateDisplay()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        reap(pid, 10000);
    }
}

PrivateDesktop::PrivateDesktop()
    : m_bus(std::make_unique<PrivateBus>())
{ }

// Objects are unregistered only if start registered them. The stub is deleted only after its
// thread has stopped, since it lives there.
PrivateDesktop::~PrivateDesktop()
{
    if (m_served) {
        QDBusConnection desktopBus(QStringLiteral("mailvane-bench-desktop"));
        desktopBus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        desktopBus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("mailvane-bench-desktop"));
    m_stubThread.quit();
    m_stubThread.wait(10000);
    delete m_stub;
}

// why must not be null. The bus comes first because the stub is served on it, and the display
// second; a failure at any step ends start with the reason set.
bool PrivateDesktop::start(const QString &logDir, QString *why)
{
    if (!m_bus->start()) {
        *why = QStringLiteral("no private bus (%1)").arg(m_bus->errorString());
        return false;
    }
    if (!m_display.start(logDir + QStringLiteral("/xvfb.log"))) {
        *why = QStringLiteral("no private X server (Xvfb)");
        return false;
    }
    // The program's desktop: the notification service and area on a bus of
    // its own, never the session bus of whoever runs this.
    QDBusConnection desktopBus
        = QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("mailvane-bench-desktop"));
    m_stub = new DesktopStub;
    m_stub->moveToThread(&m_stubThread);
    m_stubThread.start();
    // && stops at the first failure. m_served decides whether the destructor unregisters the
    // objects.
    m_served = desktopBus.isConnected()
        && desktopBus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), m_stub)
        && desktopBus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), m_stub)
        && desktopBus.registerService(QStringLiteral("org.freedesktop.Notifications"))
        && desktopBus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    if (!m_served)
        *why = QStringLiteral("cannot serve the desktop on the private bus");
    return m_served;
}

QHash<QString, QString> PrivateDesktop::environment() const
{
    // Points a child at the private X display and the private session bus; XDG_CURRENT_DESKTOP is
    // set to an empty string rather than removed.
    return {
        { QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb") },
        { QStringLiteral("DISPLAY"), m_display.display },
        { QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus->address() },
        { QStringLiteral("XDG_CURRENT_DESKTOP"), QString() },
    };
}

QString PrivateDesktop::busAddress() const
{
    return m_bus->address();
}

} // namespace bench
