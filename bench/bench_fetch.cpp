// Header fetch: "Get Headers" with two preview lines on a 2,000-message
// mailbox on Dovecot over loopback, a whole session from connect to QUIT,
// against Python's poplib asking for the same headers of the same mailbox
// (one TOP at a time; the engine sends them back to back, since Dovecot
// offers PIPELINING).
// The two clients take turns, so both see the same machine load.
#include "benchutil.h"
#include "dovecot.h"
#include "popsession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The process environment, passed to posix_spawnp so the Python child inherits it.
extern char **environ;

namespace {

const QString User = QStringLiteral("bench");
const QString Pass = QStringLiteral("bench-pass");
// Preview lines per message ("TOP i 2"). Both clients are given this value: the engine as
// Lines2Preview, the script as its last argument.
constexpr int Lines = 2;

// The figures from one client's run. wall and cpu are in seconds, count is the number of messages
// the client reports, and ok is set only when the run checks out.
struct Sample
{
    double wall = 0;
    double cpu = 0;
    double processCpu = 0; // the whole child, interpreter start included
    int count = 0;
    bool ok = false;
    // The fetched records: the bytes they hold and the memory their
    // buffers have room for.
    qint64 recordBytes = 0;
    qint64 recordCapacity = 0;
};

// Runs one PopSession inside a local event loop until finished is emitted or a 120 s bound runs
// out. Wall and CPU are measured in this process, from just before start() to the finished
// handler.
Sample runEngine(const DovecotServer &server)
{
    PopSession session;
    SessionConfig config;
    config.ServerName = QStringLiteral("%1:%2").arg(server.host()).arg(server.port());
    config.UserName = User;
    config.Password = Pass;
    config.Lines2Preview = Lines;
    int dones = 0;
    QEventLoop loop;
    Sample sample;
    double cpu1 = 0, wall1 = 0;
    QObject::connect(&session, &PopSession::finished, [&] {
        // The session's end, taken in its own Done.
        wall1 = bench::wallSeconds();
        cpu1 = bench::cpuSeconds();
        ++dones;
        loop.quit();
    });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    const double cpu0 = bench::cpuSeconds();
    const double wall0 = bench::wallSeconds();
    // finished may already have fired inside start(). In that case dones is 1 and the loop is
    // skipped, since it would otherwise wait out the 120 s bound.
    if (session.start(config) && dones == 0) {
        bound.start(120000);
        loop.exec();
    }
    // If finished never came, wall1 and cpu1 stay 0 and both figures come out negative. ok is then
    // false, because dones is not 1.
    sample.wall = wall1 - wall0;
    sample.cpu = cpu1 - cpu0;
    // The engine runs inside this process, so there is no interpreter start-up to add, and its
    // process CPU equals its session CPU.
    sample.processCpu = sample.cpu;
    sample.count = session.TotalMails;
    // Sums the bytes that each record's Body and Uid hold and the bytes their buffers have room
    // for. Capacity is never below size.
    for (const MailHeader &record : std::as_const(session.Messages)) {
        sample.recordBytes += record.Body.size() + record.Uid.size();
        sample.recordCapacity += record.Body.capacity() + record.Uid.capacity();
    }
    // A run passes only when finished came exactly once, the status text is empty, Messages holds
    // TotalMails + 1 records, and the last record's Subject is not empty.
    sample.ok = dones == 1 && session.statusText().isEmpty()
        && session.Messages.size() == session.TotalMails + 1
        && !session.Messages.constLast().Subject().isEmpty();
    if (!sample.ok)
        std::fprintf(stderr, "engine run failed: status \"%s\", %d records\n",
            qPrintable(session.statusText()), int(session.Messages.size()));
    return sample;
}

// Spawns the Python script with its stdout on a pipe and reads that pipe to the end. It then reaps
// the child with wait4 to get the child's CPU, and parses the figures the script prints on a
// "wall=… cpu=… count=… fetched=…" line.
Sample runPoplib(const QString &python, const QString &script, const DovecotServer &server)
{
    Sample sample;
    int out[2];
    if (pipe(out) != 0)
        return sample;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes stdout and the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // argv points into these QByteArrays, so they must outlive the posix_spawnp call. The order is
    // interpreter, script, host, port, user, password, preview lines.
    const QByteArray args[] = { QFile::encodeName(python), QFile::encodeName(script),
        server.host().toLatin1(), QByteArray::number(server.port()), User.toLatin1(), Pass.toLatin1(),
        QByteArray::number(Lines) };
    std::vector<char *> argv;
    for (const QByteArray &arg : args)
        argv.push_back(const_cast<char *>(arg.constData()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its own write end before reading. Otherwise read() would never return 0,
    // because a writer would still be open.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return sample;
    }
    QByteArray output;
    char buffer[512];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, got);
    close(out[0]);
    int status = 0;
    rusage usage {};
    // wait4 both reaps the child and fills rusage with its user and system time, so processCpu
    // includes the interpreter's start.
    wait4(pid, &status, 0, &usage);
    // For example, 0 s + 0.25 s of user time and 0 s + 0.05 s of system time add up to 0.30 s.
    sample.processCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const QRegularExpression re(QStringLiteral("wall=([0-9.]+) cpu=([0-9.]+) count=(\\d+) fetched=(\\d+)"));
    const auto match = re.match(QString::fromLatin1(output));
    // The run fails if the child did not exit normally, exited with a nonzero status, or printed
    // no figures line. The output is shown on stderr in each of these cases.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !match.hasMatch()) {
        std::fprintf(stderr, "poplib run failed: %s\n", output.constData());
        return sample;
    }
    sample.wall = match.captured(1).toDouble();
    sample.cpu = match.captured(2).toDouble();
    sample.count = match.captured(3).toInt();
    // The run counts only if the script fetched as many headers as it counted messages.
    sample.ok = match.captured(4).toInt() == sample.count;
    return sample;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int runs = 7;
    int messages = 2000;
    // Reads the value after --runs or --messages. Both are held to at least 1, and other arguments
    // are ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--messages"))
            messages = std::max(1, args[i + 1].toInt());
    }
    // MAILVANE_PYTHON wins if it is set. Otherwise /usr/bin/python3 is used when it exists, and
    // failing that plain "python3", which posix_spawnp looks up on PATH.
    QString python = qEnvironmentVariable("MAILVANE_PYTHON");
    if (python.isEmpty())
        python = QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                       : QStringLiteral("python3");
    const QString script = QStringLiteral(MAILVANE_BENCH_DIR "/poplib_top.py");

    DovecotServer server;
    if (!server.start() || !server.addUser(User, Pass)) {
        std::fprintf(stderr, "bench_fetch: Dovecot did not start: %s\n", qPrintable(server.errorString()));
        return 2;
    }
    // Fills the mailbox with sample messages 1 to `messages` before any timing starts. Any failed
    // delivery exits with status 2.
    for (int n = 1; n <= messages; ++n) {
        if (!server.addMessage(User, bench::sampleMessage(n))) {
            std::fprintf(stderr, "bench_fetch: cannot add message %d\n", n);
            return 2;
        }
    }

    // One untimed round each: Dovecot builds its index on the first login.
    if (!runEngine(server).ok || !runPoplib(python, script, server).ok)
        return 1;

    std::vector<double> engineWall, engineCpu, pyWall, pyCpu, pyProcessCpu;
    Sample last;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        // Alternate who goes first, so neither always follows the other.
        Sample engine, poplib;
        // Even runs start with the engine and odd runs with poplib, so neither client always
        // follows the other.
        if (run % 2 == 0) {
            engine = runEngine(server);
            poplib = runPoplib(python, script, server);
        } else {
            poplib = runPoplib(python, script, server);
            engine = runEngine(server);
        }
        // Once any run fails, or a count differs from the number of messages delivered, ok stays
        // false and the exit status becomes 1.
        ok = ok && engine.ok && poplib.ok && engine.count == messages && poplib.count == messages;
        // Only the last engine sample feeds the record-memory line below.
        last = engine;
        engineWall.push_back(engine.wall);
        engineCpu.push_back(engine.cpu);
        pyWall.push_back(poplib.wall);
        pyCpu.push_back(poplib.cpu);
        pyProcessCpu.push_back(poplib.processCpu);
        std::printf(
            "    run %d: engine wall %.3f s cpu %.3f s | poplib wall %.3f s cpu %.3f s (process %.3f s)\n",
            run + 1, engine.wall, engine.cpu, poplib.wall, poplib.cpu, poplib.processCpu);
    }
    const double ew = bench::median(engineWall), ec = bench::median(engineCpu);
    const double pw = bench::median(pyWall), pc = bench::median(pyCpu);
    std::printf("[2] Get Headers of %d messages (TOP i %d), median of %d runs:\n", messages, Lines, runs);
    std::printf("    engine: wall %.3f s, CPU %.3f s\n", ew, ec);
    std::printf("    poplib: wall %.3f s, CPU %.3f s (whole python process %.3f s)\n", pw, pc,
        bench::median(pyProcessCpu));
    // Bytes are divided by 1048576 to give MiB. The per-record figure is capacity divided by
    // count, or by 1 when nothing was fetched: 1,048,576 bytes of capacity over 2,000 records
    // gives 524 bytes.
    std::printf("    the engine's %d records: %.2f MiB of reply bytes in buffers with room for %.2f MiB"
                " (%.0f bytes held per record)\n",
        last.count, double(last.recordBytes) / 1048576.0, double(last.recordCapacity) / 1048576.0,
        double(last.recordCapacity) / std::max(1, last.count));
    // Ratios are engine over poplib, so values at or below 1 mean the engine was as fast or
    // faster.
    std::printf("    ratio engine/poplib: wall %.2f (target <= 1: %s), CPU %.2f (target <= 1: %s)\n", ew / pw,
        ew <= pw ? "met" : "MISSED", ec / pc, ec <= pc ? "met" : "MISSED");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
