/*
 * Starts and ends outside programs, and turns termination signals into event-loop calls.
 * QtProcessLauncher keeps a pidfd for the latest detached start only, so terminateStarted() and
 * startedRunning() act on that exact process or on nothing. QtProgramStarter resolves a name to an
 * executable and starts it detached. ChildProgram runs one attached QProcess at a time and reports
 * its end once through ended(). TerminationSignals shares a global pipe with an async handler: the
 * handler writes the signal number and the read end wakes a QSocketNotifier on the event loop.
 */
#include "process.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
ProcessLauncher *g_installed = nullptr;
ProgramStarter *g_installedStarter = nullptr;

// Without the syscall number this returns -1 with ENOSYS, which callers treat as having no pidfd.
int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSendSignal(int pidfd, int sig)
{
#ifdef SYS_pidfd_send_signal
    return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    Q_UNUSED(pidfd);
    Q_UNUSED(sig);
    errno = ENOSYS;
    return -1;
#endif
}

// Shared by the signal handler and TerminationSignals; -1 while no handler is installed.
int g_signalPipe[2] = { -1, -1 };
struct sigaction g_oldTerm;
struct sigaction g_oldInt;

// Only calls write and saves errno, so it can interrupt any code safely; the signal number travels
// as a single byte.
void onTerminationSignal(int sig)
{
    const int saved = errno;
    const char byte = char(sig);
    // Nothing to do when the pipe is full: one pending byte already wakes us.
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}
} // namespace

ProcessLauncher &ProcessLauncher::current()
{
    static QtProcessLauncher real;
    return g_installed ? *g_installed : real;
}

void ProcessLauncher::install(ProcessLauncher *launcher)
{
    g_installed = launcher;
}

QtProcessLauncher::~QtProcessLauncher()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

qint64 QtProcessLauncher::startDetached(const QString &path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return 0;
    qint64 pid = 0;
    if (!QProcess::startDetached(path, {}, QString(), &pid) || pid <= 0)
        return 0;
    // Pin the process at once (pidfds are close-on-exec): from here on a
    // signal can only reach this process, never a later owner of its id.
    const int fd = pidfdOpen(pid_t(pid));
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = fd;
    return pid;
}

bool QtProcessLauncher::terminateStarted()
{
    // Without a pidfd there is no safe way to name the process: send nothing.
    if (m_pidfd < 0)
        return false;
    return pidfdSendSignal(m_pidfd, SIGTERM) == 0;
}

bool QtProcessLauncher::startedRunning() const
{
    if (m_pidfd < 0)
        return false;
    // A pidfd turns readable once its process has ended.
    pollfd entry = { m_pidfd, POLLIN, 0 };
    // With a zero timeout, poll gives 0 while the process lives, 1 once it has ended and -1 on
    // error, so only 0 counts as running.
    return ::poll(&entry, 1, 0) == 0;
}

ProgramStarter &ProgramStarter::current()
{
    static QtProgramStarter real;
    return g_installedStarter ? *g_installedStarter : real;
}

void ProgramStarter::install(ProgramStarter *starter)
{
    g_installedStarter = starter;
}

QString QtProgramStarter::findProgram(const QString &program) const
{
    if (program.isEmpty())
        return QString();
    // A name with a slash is a path, as a shell would take it, never looked up in PATH.
    if (program.contains(u'/')) {
        const QFileInfo file(program);
        // A relative path with a slash, such as "bin/client", resolves against the current
        // directory.
        return file.isFile() && file.isExecutable() ? file.absoluteFilePath() : QString();
    }
    return QStandardPaths::findExecutable(program);
}

bool QtProgramStarter::startDetached(const QString &program, const QStringList &arguments)
{
    const QString path = findProgram(program);
    return !path.isEmpty() && QProcess::startDetached(path, arguments);
}

ChildProgram::ChildProgram(QObject *parent)
    : QObject(parent)
{ }

ChildProgram::~ChildProgram()
{
    if (m_process) {
        // Nobody waits for its end any more.
        m_process->disconnect(this);
        m_process->kill();
        // The destructor blocks for up to one second for the killed process.
        m_process->waitForFinished(1000);
    }
}

bool ChildProgram::start(
    const QString &program, const QStringList &arguments, const QHash<QString, QString> &environment)
{
    if (m_process)
        return false;
    m_process = new QProcess(this);
    m_process->setProgram(program);
    m_process->setArguments(arguments);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    m_process->setProcessEnvironment(env);
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardErrorFile(QProcess::nullDevice());
    // Both errorOccurred and finished can reach here; the null check lets only the first one emit
    // ended(). deleteLater is used because this runs inside a signal from that process.
    const auto done = [this](Outcome outcome, int exitCode) {
        if (!m_process)
            return;
        m_process->deleteLater();
        m_process = nullptr;
        emit ended(outcome, exitCode);
    };
    connect(m_process, &QProcess::finished, this, [done](int exitCode, QProcess::ExitStatus status) {
        done(status == QProcess::NormalExit ? Outcome::Exited : Outcome::Crashed, exitCode);
    });
    connect(m_process, &QProcess::errorOccurred, this, [done](QProcess::ProcessError error) {
        // Other errors are followed by finished().
        if (error == QProcess::FailedToStart)
            done(Outcome::NotStarted, -1);
    });
    m_process->start();
    return true;
}

bool ChildProgram::isRunning() const
{
    return m_process != nullptr;
}

void ChildProgram::kill()
{
    if (m_process)
        m_process->kill();
}

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal, QObject *parent)
    : QObject(parent)
    , m_onSignal(std::move(onSignal))
{
    // Non-blocking, so the handler's write never stalls and readPipe never waits.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls that a signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &g_oldTerm);
    ::sigaction(SIGINT, &action, &g_oldInt);
}

TerminationSignals::~TerminationSignals()
{
    // When pipe2 failed, no handlers were installed, so there is nothing to restore.
    if (g_signalPipe[0] < 0)
        return;
    ::sigaction(SIGTERM, &g_oldTerm, nullptr);
    ::sigaction(SIGINT, &g_oldInt, nullptr);
    delete m_notifier;
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

void TerminationSignals::readPipe()
{
    char bytes[16];
    // A single read takes up to 16 pending bytes, so signals that arrive close together produce
    // one call with the first signal.
    const ssize_t n = ::read(g_signalPipe[0], bytes, sizeof bytes);
    if (n <= 0 || !m_onSignal)
        return;
    m_onSignal(int(bytes[0]));
}
