#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QProcess;
class QSocketNotifier;

/// Starts the gateway program and ends it again. Only the process that this
/// launcher started last is ever signalled, and only while it is still that
/// process: a process id that the system has given to another program in
/// the meantime is never touched.
class ProcessLauncher
{
public:
    virtual ~ProcessLauncher() = default;
    /// Starts the program at `path` on its own, without arguments and never
    /// through a shell, so blanks and shell characters are part of the path.
    /// Only an absolute path is started: a relative one would be looked up
    /// in PATH, not where it was checked. Gives its process id, or 0 when it
    /// could not be started.
    virtual qint64 startDetached(const QString &path) = 0;
    /// Sends SIGTERM to the process that the latest successful start made,
    /// if it still runs. True when the signal was delivered.
    virtual bool terminateStarted() = 0;
    /// Whether the process that the latest successful start made still runs;
    /// false when there is none or it cannot be told.
    virtual bool startedRunning() const = 0;

    /// The launcher in use; the real one unless a test installed another.
    static ProcessLauncher &current();
    /// Installs `launcher` (not owned); nullptr restores the real one.
    static void install(ProcessLauncher *launcher);
};

/// The real launcher: QProcess::startDetached, and a pidfd taken right after
/// the start so that the later SIGTERM reaches that process or nothing.
class QtProcessLauncher final : public ProcessLauncher
{
public:
    QtProcessLauncher() = default;
    ~QtProcessLauncher() override;
    QtProcessLauncher(const QtProcessLauncher &) = delete;
    QtProcessLauncher &operator=(const QtProcessLauncher &) = delete;

    qint64 startDetached(const QString &path) override;
    bool terminateStarted() override;
    bool startedRunning() const override;

private:
    int m_pidfd = -1;
};

/// A launcher that starts nothing and records what it was asked; for tests.
class FakeProcessLauncher final : public ProcessLauncher
{
public:
    qint64 startDetached(const QString &path) override
    {
        started.append(path);
        if (failStarts)
            return 0;
        lastPid = nextPid++;
        running = true;
        return lastPid;
    }
    bool terminateStarted() override
    {
        terminated.append(lastPid);
        running = false;
        return lastPid > 0;
    }
    bool startedRunning() const override { return running; }

    QStringList started;
    QList<qint64> terminated;
    qint64 nextPid = 4242;
    qint64 lastPid = 0;
    /// The last started program still runs; a test ends it by clearing this.
    bool running = false;
    bool failStarts = false;
};

/// Starts a program the user named (a mail client, say) with its arguments,
/// on its own and never through a shell, and leaves it to run.
class ProgramStarter
{
public:
    virtual ~ProgramStarter() = default;
    /// Where `program` would be started from: itself when it is an absolute
    /// path to an executable file, else the executable of that name in PATH;
    /// empty when there is none.
    virtual QString findProgram(const QString &program) const = 0;
    /// Starts `program` with `arguments` as they are, each one argument.
    /// False when it could not be started.
    virtual bool startDetached(const QString &program, const QStringList &arguments) = 0;

    /// The starter in use; the real one unless a test installed another.
    static ProgramStarter &current();
    /// Installs `starter` (not owned); nullptr restores the real one.
    static void install(ProgramStarter *starter);
};

/// The real starter: QStandardPaths and QProcess::startDetached.
class QtProgramStarter final : public ProgramStarter
{
public:
    QString findProgram(const QString &program) const override;
    bool startDetached(const QString &program, const QStringList &arguments) override;
};

/// A starter that starts nothing and records what it was asked; for tests.
class FakeProgramStarter final : public ProgramStarter
{
public:
    QString findProgram(const QString &program) const override
    {
        return installed.contains(program) ? program : QString();
    }
    bool startDetached(const QString &program, const QStringList &arguments) override
    {
        started.append(QStringList { program } + arguments);
        return !failStarts;
    }

    /// The programs that findProgram() finds.
    QStringList installed;
    /// Each start: the program, then its arguments.
    QList<QStringList> started;
    bool failStarts = false;
};

/// One program run attached to this one, never through a shell, with
/// nothing to read and its output discarded; ended() comes once per start.
class ChildProgram : public QObject
{
    Q_OBJECT
public:
    enum class Outcome { Exited, NotStarted, Crashed };

    explicit ChildProgram(QObject *parent = nullptr);
    ~ChildProgram() override;

    /// Starts `program` with `arguments`; its environment is this
    /// program's with `environment` added. A name without a slash is looked
    /// up in PATH. Refused (false) while one runs.
    bool start(
        const QString &program, const QStringList &arguments, const QHash<QString, QString> &environment);
    bool isRunning() const;
    /// Ends the running program at once; ended() follows with Crashed.
    void kill();

signals:
    /// `exitCode` counts only for Outcome::Exited.
    void ended(ChildProgram::Outcome outcome, int exitCode);

private:
    QProcess *m_process = nullptr;
};

/// Turns SIGTERM and SIGINT into a call on the event loop (self-pipe), so the
/// program can run its exit steps instead of dying in the middle of a write.
/// The call also comes while a session waits in a nested event pump.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    /// Installs the handlers; only one instance may exist at a time.
    explicit TerminationSignals(std::function<void(int)> onSignal, QObject *parent = nullptr);
    ~TerminationSignals() override;

private:
    void readPipe();

    std::function<void(int)> m_onSignal;
    QSocketNotifier *m_notifier = nullptr;
};
