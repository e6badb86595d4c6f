// The whole program, as a user runs it: the built `mailvane` binary, offscreen,
// in a private home whose settings file holds the accounts and "check on
// start", against a private Dovecot over loopback. Every session is timed
// from outside by a proxy in front of the server (TimingProxy), from the
// accepted TCP connection to the client's QUIT, and Python's poplib is timed
// through the same proxy. The program is ended once the sessions wanted
// have sent QUIT. Everything is measured side by side in one run:
//   [5] Get Headers of 2,000 messages: program against poplib, wall time and
//       CPU per TOP (also with QT_NO_GLIB=1, Qt's own event dispatcher, and
//       poplib sending UIDL too, as the program does; poplib waits for each
//       reply, the program sends TOPs back to back when Dovecot offers
//       PIPELINING)
//   [6] per-message time at 8,000 messages against that at 500
//   [7] system calls per TOP (strace -f -c, when strace is installed)
//   [8] slow link (100 ms before every piece from the server), six accounts:
//       the cycle against one session alone
//   [9] one stalled account (accepts, never answers; ServerTimeout 30)
//       beside five working ones on the slow link: the five against the
//       same five alone
// and on IMAP, against a private Dovecot serving IMAP (`--only
// imapfetch,push,imapidle,imapscale`), its sessions timed up to LOGOUT:
//   [12] Get Headers of 2,000 unseen messages: program ("Push" 0) against
//        imaplib_fetch.py (Python's imaplib with the same commands)
//   [13] push: a message delivered into the maildir to the program's Notify
//        call on a private bus, and the server's EXISTS to that call; with
//        one message waiting and with 2,000
//   [14] six accounts watching with IDLE, idle for `--idle-seconds` (300):
//        the program's CPU time per minute
//   [15] per-message cost at 8,000 unseen against 500
#include "benchutil.h"
#include "delayproxy.h"
#include "dovecot.h"
#include "programrig.h"
#include "timingproxy.h"
#include "wireclock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::Account;
using bench::Child;
using bench::DesktopStub;
using bench::endProgram;
using bench::Lines;
using bench::loadAverage;
using bench::Password;
using bench::peakRssOf;
using bench::readToEnd;
using bench::reap;
using bench::spawn;
using bench::statCpuSeconds;
using bench::writeSettings;

// Messages in each acct0 to acct5 mailbox. span() requires every session it counts to have sent
// exactly this many TOPs.
constexpr int SlowMessages = 50;
// The delay in milliseconds that the DelayProxy adds before each piece from the server on the slow
// link.
constexpr int DelayMs = 100;
// Mail found is announced once nothing more has come for this long.
constexpr double AnnounceQuietSeconds = 1.0;

/// One timed session as the proxy saw it.
struct Session
{
    // -1 marks a figure the run did not yield. fromConnection and fromWire fill in only what was
    // observed.
    double wall = -1;
    double cpu = -1;
    /// The client's own time (see bench::Connection::clientSeconds).
    double client = -1;
    /// Wall and CPU time of the TOPs alone, first TOP to QUIT.
    double loopWall = -1;
    double loopCpu = -1;
    // The number of TOPs the proxy or capture saw. For the IMAP runs it is checked against the
    // number of UID FETCHes instead.
    int tops = 0;
    bool ok = false;
};

// Set once in main before any run. g_home is the private home, which also holds the program's logs
// and the strace summaries.
QString g_home;
QString g_binary;
QString g_python;
QString g_script;

// ---- settings ------------------------------------------------------------

QHash<QString, QString> programEnv(bool noGlib)
{
    // The program runs with the offscreen platform and a session bus address under the private
    // home.
    QHash<QString, QString> env {
        { QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen") },
        // No session bus: nothing may reach the desktop of whoever runs this.
        { QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
            QStringLiteral("unix:path=") + g_home + QStringLiteral("/no-bus") },
    };
    // noGlib adds QT_NO_GLIB=1, so the program uses Qt's own event dispatcher.
    if (noGlib)
        env.insert(QStringLiteral("QT_NO_GLIB"), QStringLiteral("1"));
    return env;
}

// ---- runs ------------------------------------------------------------------

Session fromConnection(const bench::Connection &c, int expectedTops)
{
    // Turns the proxy's timestamps into durations. With accept at 5.00 s, first TOP at 5.02 s and
    // QUIT at 5.40 s, wall is 0.40 s and loopWall 0.38 s. Without an accept or a QUIT, everything
    // stays -1 and ok stays false.
    Session s;
    if (c.accepted < 0 || c.quit < 0)
        return s;
    s.wall = c.quit - c.accepted;
    if (c.cpuAtAccept >= 0 && c.cpuAtQuit >= 0)
        s.cpu = c.cpuAtQuit - c.cpuAtAccept;
    s.tops = c.tops;
    s.client = c.clientSeconds;
    if (c.firstTop >= 0) {
        s.loopWall = c.quit - c.firstTop;
        if (c.cpuAtFirstTop >= 0 && c.cpuAtQuit >= 0)
            s.loopCpu = c.cpuAtQuit - c.cpuAtFirstTop;
    }
    // A negative expectedTops skips the TOP check. Otherwise the count must match exactly.
    s.ok = expectedTops < 0 || c.tops == expectedTops;
    return s;
}

/// Starts the program on the settings written, waits until `quits` sessions
/// have sent QUIT (bounded), ends it; the proxy's connections.
std::optional<std::vector<bench::Connection>> runProgram(
    bench::TimingProxy &proxy, int quits, int timeoutMs, bool noGlib)
{
    // Resets the proxy first, so its connection list holds only this run's sessions.
    proxy.reset();
    const QString log = g_home + QStringLiteral("/mailvane.log");
    // MAILVANE_BENCH_WRAP="valgrind --tool=callgrind" runs the program under
    // a tool; its times then mean nothing, its counts do.
    QStringList command = qEnvironmentVariable("MAILVANE_BENCH_WRAP").split(u' ', Qt::SkipEmptyParts);
    command << g_binary;
    // spawn() reports failure as pid 0. The program's output goes to the log file, which is shown
    // if the run times out.
    const Child child = spawn(command, programEnv(noGlib), false, log);
    if (child.pid == 0) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(g_binary));
        return std::nullopt;
    }
    // The proxy watches the child's pid for the length of the run and is set back to 0 before the
    // program is ended.
    proxy.watch(child.pid);
    // Counts the connections that have sent QUIT. For example, the six-account cycle passes 6 and
    // waits until all six have quit.
    const bool all = bench::waitFor(
        [&] {
            int n = 0;
            for (const auto &c : proxy.connections())
                n += c.quit >= 0;
            return n >= quits;
        },
        timeoutMs);
    proxy.watch(0);
    endProgram(child.pid);
    if (!all) {
        QFile f(log);
        f.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "the program did not finish %d sessions in %d ms; its output:\n%s\n", quits,
            timeoutMs, f.readAll().constData());
        return std::nullopt;
    }
    return proxy.connections();
}

// Writes one account pointed at the proxy for `user`, runs the program until one QUIT, and checks
// that the first connection sent `messages` TOPs.
Session programFetch(bench::TimingProxy &proxy, const QString &user, int messages, bool noGlib)
{
    writeSettings({ { QStringLiteral("127.0.0.1:%1").arg(proxy.port()), user } }, 60);
    const auto seen = runProgram(proxy, 1, 120000, noGlib);
    if (!seen || seen->empty())
        return {};
    return fromConnection(seen->front(), messages);
}

/// poplib_top.py fetching every header of `user` from 127.0.0.1:`port`.
QStringList poplibCommand(quint16 port, const QString &user, bool uidl, bool capa = false)
{
    QStringList command { g_python, g_script, QStringLiteral("127.0.0.1"), QString::number(port), user,
        Password, QString::number(Lines) };
    if (uidl)
        command << QStringLiteral("uidl");
    if (capa)
        command << QStringLiteral("capa");
    return command;
}

Session poplibFetch(
    bench::TimingProxy &proxy, const QString &user, int messages, bool uidl = false, bool capa = false)
{
    // Output is read to EOF before reaping, so the child cannot block on a full pipe. Reaping is
    // bounded at 120 s.
    proxy.reset();
    Child child = spawn(poplibCommand(proxy.port(), user, uidl, capa), {}, true);
    if (child.pid == 0)
        return {};
    proxy.watch(child.pid);
    const QByteArray output = readToEnd(child);
    proxy.watch(0);
    const int status = reap(child.pid, 120000);
    const auto seen = proxy.connections();
    // The run fails on an abnormal or nonzero exit, or if the proxy saw no connection. The
    // script's output then goes to stderr.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || seen.empty()) {
        std::fprintf(stderr, "poplib run failed: %s\n", output.constData());
        return {};
    }
    return fromConnection(seen.front(), messages);
}

// ---- on the wire, without the proxy ------------------------------------------

/// One session as the capture saw it: wall time from SYN to QUIT.
Session fromWire(const bench::WireClock &wire, int expectedTops)
{
    // Uses only the first session the capture saw. Wall time runs from the client's SYN, which
    // comes before the proxy's accept would, so wire and proxy figures are not interchangeable. No
    // CPU is recorded here.
    const auto seen = wire.sessions();
    Session s;
    if (seen.empty() || seen.front().syn < 0 || seen.front().quit < 0)
        return s;
    s.wall = seen.front().quit - seen.front().syn;
    if (seen.front().firstTop >= 0)
        s.loopWall = seen.front().quit - seen.front().firstTop;
    s.tops = seen.front().tops;
    s.ok = s.tops == expectedTops;
    return s;
}

/// The program straight to the server, timed on the wire.
Session programOnWire(bench::WireClock &wire, quint16 port, const QString &user, int messages)
{
    // Connects the program to Dovecot's own port, not the proxy's, so nothing sits between client
    // and server.
    writeSettings({ { QStringLiteral("127.0.0.1:%1").arg(port), user } }, 60);
    wire.reset();
    const Child child
        = spawn({ g_binary }, programEnv(false), false, g_home + QStringLiteral("/mailvane.log"));
    if (child.pid == 0)
        return {};
    const bool quit = wire.waitForQuits(1, 120000);
    // The program is ended whether or not a QUIT was seen. Only a seen QUIT yields figures.
    endProgram(child.pid);
    return quit ? fromWire(wire, messages) : Session {};
}

/// poplib straight to the server, timed on the wire.
Session poplibOnWire(bench::WireClock &wire, quint16 port, const QString &user, int messages, bool uidl)
{
    wire.reset();
    Child child = spawn(poplibCommand(port, user, uidl), {}, true);
    if (child.pid == 0)
        return {};
    readToEnd(child);
    const int status = reap(child.pid, 120000);
    // After poplib exits, the capture gets up to 10 s more to report its QUIT.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !wire.waitForQuits(1, 10000))
        return {};
    return fromWire(wire, messages);
}

// ---- system calls ----------------------------------------------------------

/// Calls per system call name in an `strace -c` summary.
std::map<QString, double> readStraceSummary(const QString &path)
{
    std::map<QString, double> calls;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    const QRegularExpression row(
        QStringLiteral("^\\s*[0-9.]+\\s+[0-9.]+\\s+\\d+\\s+(\\d+)\\s+(?:\\d+\\s+)?(\\w+)\\s*$"));
    for (const QByteArray &line : file.readAll().split('\n')) {
        const auto m = row.match(QString::fromLatin1(line));
        if (m.hasMatch() && m.captured(2) != QLatin1String("total"))
            calls[m.captured(2)] += m.captured(1).toDouble();
    }
    return calls;
}

/// One strace'd session; the summary's calls per name.
std::map<QString, double> straceRun(
    const QString &strace, bench::TimingProxy &proxy, const QString &user, const QString &who)
{
    // One file per client kind and user. It is removed first so that a summary left by an earlier
    // run is never read.
    const QString out = g_home + QStringLiteral("/strace-%1-%2.txt").arg(who, user);
    QFile::remove(out);
    const QStringList prefix { strace, QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("-o"),
        out };
    proxy.reset();
    if (who == QLatin1String("poplib")) {
        Child child = spawn(prefix + poplibCommand(proxy.port(), user, false), {}, true);
        readToEnd(child);
        reap(child.pid, 300000);
    } else {
        writeSettings({ { QStringLiteral("127.0.0.1:%1").arg(proxy.port()), user } }, 60);
        const Child child
            = spawn(prefix + QStringList { g_binary }, programEnv(who == QLatin1String("noglib")), false,
                g_home + QStringLiteral("/mailvane-strace.log"));
        // The program does not exit on its own. This waits up to 300 s for the proxy to see one
        // QUIT, calling waitForQuits with a zero wait on each poll.
        bench::waitFor([&] { return proxy.waitForQuits(1, 0); }, 300000);
        // The traced program is strace's child; strace ends with it and
        // writes the summary.
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(child.pid));
        pid_t traced = 0;
        if (children.open(QIODevice::ReadOnly))
            traced = children.readAll().trimmed().split(' ').value(0).toInt();
        if (traced > 0)
            kill(traced, SIGTERM);
        reap(child.pid, 20000);
    }
    return readStraceSummary(out);
}

// ---- a server that sends more than asked ------------------------------------

/// A POP3 server on a thread of its own that answers every TOP with the whole
/// message and `extraBytes` of further lines besides, whatever number of
/// lines was asked for, as a broken or hostile server may. It lists no
/// PIPELINING, so every TOP waits for the reply before it.
class OverSendServer
{
public:
    // Builds the extra bytes from whole 100-byte lines (98 'x' plus CRLF). extraBytes of 1 << 20
    // gives 10,485 lines, which is 1,048,500 bytes, and anything under 100 gives none.
    OverSendServer(int messages, int extraBytes)
        : m_messages(messages)
    {
        const QByteArray line = QByteArray(98, 'x') + "\r\n";
        for (int i = 0; i < extraBytes / line.size(); ++i)
            m_extra += line;
    }
    // Sets the stop flag and joins the thread, which sees the flag within one 100 ms poll. The
    // listening socket is closed last.
    ~OverSendServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            close(m_listen);
    }
    OverSendServer(const OverSendServer &) = delete;
    OverSendServer &operator=(const OverSendServer &) = delete;

    /// Listens on 127.0.0.1; the port, 0 on failure.
    unsigned short begin()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || listen(m_listen, 8) != 0
            || getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return 0;
        m_thread = std::thread([this] { run(); });
        return ntohs(address.sin_port);
    }
    int quits() const { return m_quits.load(); }
    int tops() const { return m_tops.load(); }
    qint64 bytesSent() const { return m_sent.load(); }

private:
    // Polls in 100 ms steps so the stop flag is checked. Clients are accepted and served one at a
    // time on this thread.
    void run()
    {
        while (!m_stop) {
            pollfd p { m_listen, POLLIN, 0 };
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serve(client);
                close(client);
            }
        }
    }
    // Loops until the whole text is sent. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of SIGPIPE. Each sent byte counts toward bytesSent().
    bool say(int fd, const QByteArray &text)
    {
        for (qsizetype done = 0; done < text.size();) {
            const ssize_t sent = send(fd, text.constData() + done, size_t(text.size() - done), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += sent;
            m_sent += sent;
        }
        return true;
    }
    // Takes one CRLF-terminated command at a time from `pending` and reads more only when no full
    // line is buffered. The command is uppercased before matching, so "top 3 2" is handled as TOP.
    // A recv of 0 or an error ends the session.
    void serve(int fd)
    {
        QByteArray pending;
        if (!say(fd, "+OK ready\r\n"))
            return;
        char buffer[4096];
        while (!m_stop) {
            const qsizetype end = pending.indexOf("\r\n");
            if (end < 0) {
                pollfd p { fd, POLLIN, 0 };
                if (poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    return;
                pending.append(buffer, got);
                continue;
            }
            const QByteArray command = pending.left(end).toUpper();
            pending.remove(0, end + 2);
            QByteArray reply;
            // Any user name and password are accepted.
            if (command.startsWith("USER ") || command.startsWith("PASS ")) {
                reply = "+OK\r\n";
            } else if (command == "CAPA") {
                // Lists TOP, UIDL and USER but not PIPELINING, so the client has to wait for each
                // reply before its next TOP.
                reply = "+OK\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n";
            } else if (command == "STAT") {
                // Reports m_messages messages with a fixed total size of 1000 octets.
                reply = "+OK " + QByteArray::number(m_messages) + " 1000\r\n";
            } else if (command == "UIDL") {
                reply = "+OK\r\n";
                for (int n = 1; n <= m_messages; ++n)
                    reply += QByteArray::number(n) + " id-" + QByteArray::number(n) + "\r\n";
                reply += ".\r\n";
            } else if (command.startsWith("TOP ")) {
                ++m_tops;
                // "TOP 12 2" yields message 12. The requested line count is never read.
                const int number = command.mid(4).split(' ').value(0).toInt();
                // The reply is "+OK", the whole sample message, a CRLF, then m_extra, and only
                // then the final "." sent through `reply`.
                if (!say(fd, "+OK\r\n" + bench::sampleMessage(number) + "\r\n") || !say(fd, m_extra))
                    return;
                reply = ".\r\n";
            } else if (command == "QUIT") {
                ++m_quits;
                say(fd, "+OK\r\n");
                return;
            } else {
                reply = "-ERR\r\n";
            }
            if (!say(fd, reply))
                return;
        }
    }

    // The counters are atomic because the main thread reads them while the server thread writes
    // them.
    int m_messages;
    QByteArray m_extra;
    int m_listen = -1;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_quits { 0 };
    std::atomic<int> m_tops { 0 };
    std::atomic<qint64> m_sent { 0 };
    std::thread m_thread;
};

struct MemoryRun
{
    // -1 means peak RSS was not read, either because no QUIT came or because the start failed.
    long peakKiB = -1;
    int tops = 0;
    qint64 bytes = 0;
};

/// The program's Get Headers against an OverSendServer; its peak RSS once the
/// session has sent QUIT.
MemoryRun overSendRun(int messages, int extraBytes)
{
    OverSendServer server(messages, extraBytes);
    const unsigned short port = server.begin();
    MemoryRun run;
    if (port == 0)
        return run;
    writeSettings({ { QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("big") } }, 60);
    const Child child
        = spawn({ g_binary }, programEnv(false), false, g_home + QStringLiteral("/mailvane.log"));
    if (child.pid == 0)
        return run;
    const bool quit = bench::waitFor([&] { return server.quits() > 0; }, 300000);
    if (quit)
        run.peakKiB = peakRssOf(child.pid);
    endProgram(child.pid);
    run.tops = server.tops();
    run.bytes = server.bytesSent();
    return run;
}

// ---- output ----------------------------------------------------------------

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// The member pointer picks the field. For example, medianOf(prog, &Session::cpu) is the median CPU
// of those sessions.
double medianOf(const std::vector<Session> &sessions, double Session::*field)
{
    std::vector<double> values;
    for (const Session &s : sessions)
        values.push_back(s.*field);
    return bench::median(values);
}

// 2000 gives "m2000", the POP3 mailbox holding that many messages.
QString userFor(int messages)
{
    return QStringLiteral("m%1").arg(messages);
}

/// First accept to last QUIT among the connections of the given users.
double span(const std::vector<bench::Connection> &seen, const QStringList &users, bool *ok)
{
    double first = 1e300, last = -1;
    int found = 0;
    for (const auto &c : seen) {
        if (!users.contains(QString::fromStdString(c.user)))
            continue;
        ++found;
        first = std::min(first, c.accepted);
        last = std::max(last, c.quit);
        if (c.quit < 0 || c.tops != SlowMessages)
            *ok = false;
    }
    if (found != users.size())
        *ok = false;
    return last - first;
}

// ---- IMAP --------------------------------------------------------------------

/// The program's Get Headers sends one UID FETCH per chunk of 250 UIDs
/// (header, structure and the start of the text); the bench's messages are
/// all of one text part, so no second one follows.
int imapFetches(int messages)
{
    // Rounds up to whole chunks of 250: 500 gives 2, 2000 gives 8, 8000 gives 32 and 251 gives 2.
    return (messages + 249) / 250;
}

QString imapUserFor(int messages)
{
    // 2000 gives "i2000", the IMAP mailbox holding that many messages.
    return QStringLiteral("i%1").arg(messages);
}

/// The program's Get Headers of `user` over IMAP, "Push" 0, so that it logs
/// out after the check; timed by the proxy up to its LOGOUT.
Session programImapFetch(bench::TimingProxy &proxy, const QString &user, int messages)
{
    Account account { QStringLiteral("127.0.0.1:%1").arg(proxy.port()), user };
    account.imap = true;
    writeSettings({ account }, 60);
    const auto seen = runProgram(proxy, 1, 120000, false);
    if (!seen || seen->empty())
        return {};
    // The proxy's TOP count for this connection is checked against the number of UID FETCHes
    // expected for `messages`.
    return fromConnection(seen->front(), imapFetches(messages));
}

/// imaplib_fetch.py doing the same through the proxy.
Session imaplibFetch(bench::TimingProxy &proxy, const QString &user, int messages)
{
    proxy.reset();
    Child child = spawn(
        { g_python, QStringLiteral(MAILVANE_BENCH_DIR "/imaplib_fetch.py"), QStringLiteral("127.0.0.1"),
            QString::number(proxy.port()), user, Password, QString::number(Lines) },
        {}, true);
    if (child.pid == 0)
        return {};
    proxy.watch(child.pid);
    const QByteArray output = readToEnd(child);
    proxy.watch(0);
    const int status = reap(child.pid, 120000);
    const auto seen = proxy.connections();
    // Besides a clean exit, the script's output must contain " fetched=N" with N equal to
    // `messages`.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || seen.empty()
        || !output.contains(" fetched=" + QByteArray::number(messages))) {
        std::fprintf(stderr, "imaplib run failed: %s\n", output.constData());
        return {};
    }
    return fromConnection(seen.front(), imapFetches(messages));
}

/// One push run's figures: per delivery, delivery to notification and the
/// server's EXISTS (as it left the proxy) to notification.
struct PushRun
{
    // One entry per delivery, in seconds. existsToNotify holds -1 where no EXISTS was seen after
    // the delivery.
    std::vector<double> deliveryToNotify;
    std::vector<double> existsToNotify;
    bool ok = false;
};

/// The program watching `user` (Push=1, started hidden), `deliveries`
/// messages delivered into the maildir one after another, each once the
/// program idles again.
PushRun pushRun(DovecotServer &server, bench::TimingProxy &proxy, DesktopStub &desktop,
    const QHash<QString, QString> &env, const QString &user, int waiting, int deliveries, int *serial)
{
    PushRun run;
    Account account { QStringLiteral("127.0.0.1:%1").arg(proxy.port()), user };
    account.imap = true;
    account.push = true;
    writeSettings({ account }, 60);
    proxy.reset();
    // MAILVANE_BENCH_WRAP as for runProgram().
    QStringList command = qEnvironmentVariable("MAILVANE_BENCH_WRAP").split(u' ', Qt::SkipEmptyParts);
    command << g_binary << QStringLiteral("--hidden");
    const Child child
        = spawn(command, env, false, g_home + QStringLiteral("/mailvane-push-%1.log").arg(user));
    if (child.pid == 0)
        return run;
    // The first proxy connection that has sent IDLE at least once and is still open.
    auto connection = [&proxy]() -> std::optional<bench::Connection> {
        const auto seen = proxy.connections();
        for (const auto &c : seen) {
            if (c.idles > 0 && c.closed < 0)
                return c;
        }
        return std::nullopt;
    };
    // The first check announces the mail waiting, and the program idles.
    const size_t before = desktop.shownCount();
    const bool ready
        = bench::waitFor([&] { return connection().has_value() && desktop.shownCount() > before; }, 120000);
    if (!ready) {
        std::fprintf(stderr,
            "push: the program did not announce the %d waiting message(s) and idle (connection %s,"
            " notifications %zu); see %s\n",
            waiting, connection() ? "idling" : "not idling", desktop.shownCount() - before,
            qPrintable(g_home + QStringLiteral("/mailvane-push-%1.log").arg(user)));
        endProgram(child.pid);
        return run;
    }
    run.ok = true;
    // Deliveries stop at the first failure, since run.ok ends the loop.
    for (int i = 0; i < deliveries && run.ok; ++i) {
        // Delivered once the program has idled again for a moment, so that
        // the server is in IDLE too.
        const int idles = connection() ? connection()->idles : 0;
        // Waits for the last IDLE to be more than 0.3 s old. The result is not checked: after 10 s
        // the delivery goes ahead anyway.
        bench::waitFor(
            [&] {
                const auto c = connection();
                return c && c->lastIdle >= 0 && bench::wallSeconds() - c->lastIdle > 0.3;
            },
            10000);
        const size_t shown = desktop.shownCount();
        // serial is shared by both runs, so every delivery gets a new number: 100001, 100002 and
        // so on.
        if (!server.addMessage(user, bench::sampleMessage(100000 + ++*serial))) {
            run.ok = false;
            break;
        }
        const double delivered = bench::wallSeconds();
        const bool told = bench::waitFor(
            [&] {
                const auto c = connection();
                return desktop.shownCount() > shown && c && c->idles > idles;
            },
            20000);
        const auto c = connection();
        const auto all = desktop.shown();
        if (!told || !c || all.size() <= shown) {
            std::fprintf(stderr, "push: delivery %d was not announced within 20 s\n", i + 1);
            run.ok = false;
            break;
        }
        // The first notification shown after this delivery.
        const DesktopStub::Shown &note = all[shown];
        // Nothing dismissed the notifications: each names all since the first.
        if (note.summary != QStringLiteral("%1 new messages").arg(waiting + i + 1)) {
            std::fprintf(
                stderr, "push: delivery %d was announced as \"%s\"\n", i + 1, qPrintable(note.summary));
            run.ok = false;
        }
        double exists = -1;
        // Takes the first EXISTS timestamp at or after the delivery time, so EXISTS replies from
        // earlier deliveries are passed over.
        for (const double at : c->exists) {
            if (at >= delivered) {
                exists = at;
                break;
            }
        }
        if (exists < 0) {
            std::fprintf(stderr, "push: the server's EXISTS for delivery %d was not seen\n", i + 1);
            run.ok = false;
        }
        run.deliveryToNotify.push_back(note.at - delivered);
        run.existsToNotify.push_back(exists >= 0 ? note.at - exists : -1);
    }
    endProgram(child.pid);
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    // A private home before anything else: the settings written below and
    // everything the program does stay inside it, whoever runs this.
    const auto home = bench::usePrivateHome();
    if (!home)
        return 2;
    g_home = home->path();

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int runs = 5;
    int slowRuns = 3;
    int idleSeconds = 300;
    bool quick = false;
    // By default only the POP3 parts run. The IMAP parts run only when --only names them.
    QStringList parts { QStringLiteral("fetch"), QStringLiteral("single"), QStringLiteral("scale"),
        QStringLiteral("syscalls"), QStringLiteral("oversend"), QStringLiteral("slowlink"),
        QStringLiteral("stalled") };
    // --idle-seconds is held to at least 10, and --runs and --slow-runs to at least 1. Unknown
    // arguments are ignored.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--runs") && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--slow-runs") && i + 1 < args.size())
            slowRuns = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--idle-seconds") && i + 1 < args.size())
            idleSeconds = std::max(10, args[++i].toInt());
        else if (args[i] == QLatin1String("--only") && i + 1 < args.size())
            parts = args[++i].split(u',');
        else if (args[i] == QLatin1String("--quick"))
            quick = true;
    }
    // --quick overrides any --runs or --slow-runs given, leaving one run each.
    if (quick) {
        runs = 1;
        slowRuns = 1;
    }

    g_binary = QStringLiteral(MAILVANE_BINARY);
    g_python = qEnvironmentVariable("MAILVANE_PYTHON");
    if (g_python.isEmpty())
        g_python = QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                         : QStringLiteral("python3");
    g_script = QStringLiteral(MAILVANE_BENCH_DIR "/poplib_top.py");

    // The POP3 parts share one Dovecot and proxy, set up only when one of
    // them runs; the IMAP parts have their own.
    const QStringList popParts { QStringLiteral("fetch"), QStringLiteral("single"), QStringLiteral("scale"),
        QStringLiteral("syscalls"), QStringLiteral("oversend"), QStringLiteral("slowlink"),
        QStringLiteral("stalled") };
    const bool pop
        = std::any_of(popParts.begin(), popParts.end(), [&](const QString &p) { return parts.contains(p); });
    DovecotServer server;
    std::unique_ptr<bench::TimingProxy> popProxy;
    if (pop) {
        if (!server.start()) {
            std::fprintf(
                stderr, "bench_program: Dovecot did not start: %s\n", qPrintable(server.errorString()));
            return 2;
        }
        // Creates mailboxes m500, m2000 and m8000, plus acct0 to acct5 with SlowMessages each for
        // the slow-link parts. Any failure exits with status 2.
        const int sizes[] = { 500, 2000, 8000 };
        for (int size : sizes) {
            if (!server.addUser(userFor(size), Password))
                return 2;
            for (int n = 1; n <= size; ++n) {
                if (!server.addMessage(userFor(size), bench::sampleMessage(n)))
                    return 2;
            }
        }
        for (int i = 0; i < 6; ++i) {
            if (!server.addUser(QStringLiteral("acct%1").arg(i), Password))
                return 2;
            for (int n = 1; n <= SlowMessages; ++n) {
                if (!server.addMessage(QStringLiteral("acct%1").arg(i), bench::sampleMessage(n)))
                    return 2;
            }
        }

        // The timing proxy sits in front of Dovecot's port. begin() returns 0 when it cannot
        // listen.
        popProxy = std::make_unique<bench::TimingProxy>(server.port());
        if (popProxy->begin() == 0)
            return 2;
        bench::TimingProxy &proxy = *popProxy;
        // Dovecot builds each mailbox's index on its first login; off the clock.
        for (int size : sizes) {
            // Warm-up runs through the same proxy. Their figures are dropped, and only a failure
            // stops the bench, with status 1.
            if (!poplibFetch(proxy, userFor(size), size).ok)
                return 1;
        }
        for (int i = 0; i < 6; ++i) {
            if (!poplibFetch(proxy, QStringLiteral("acct%1").arg(i), SlowMessages).ok)
                return 1;
        }
        // The program's own first start (fonts, caches) off the clock too.
        if (!programFetch(proxy, userFor(500), 500, false).ok)
            return 1;
    }
    // A proxy that goes nowhere stands in when no POP3 part runs.
    bench::TimingProxy noProxy(0);
    bench::TimingProxy &proxy = popProxy ? *popProxy : noProxy;

    bool ok = true;
    // Clears the overall result and reports on a failed session, then returns the session
    // unchanged so it can still be stored.
    auto check = [&ok](const Session &s, const char *what) {
        if (!s.ok) {
            ok = false;
            std::fprintf(stderr, "bench_program: a %s session failed (TOPs seen: %d)\n", what, s.tops);
        }
        return s;
    };

    if (parts.contains(QStringLiteral("fetch"))) {
        constexpr int N = 2000;
        std::vector<Session> prog, noGlib, py, pyUidl;
        for (int run = 0; run < runs; ++run) {
            // Each run starts with another of the four.
            for (int k = 0; k < 4; ++k) {
                // Rotates the order: run 0 goes program, QT_NO_GLIB, poplib, poplib with UIDL, and
                // run 1 starts one later with QT_NO_GLIB. Each vector gains exactly one entry per
                // run, so back() below is that run's figure.
                switch ((run + k) % 4) {
                case 0:
                    prog.push_back(check(programFetch(proxy, userFor(N), N, false), "program"));
                    break;
                case 1:
                    noGlib.push_back(check(programFetch(proxy, userFor(N), N, true), "program (QT_NO_GLIB)"));
                    break;
                case 2:
                    py.push_back(check(poplibFetch(proxy, userFor(N), N), "poplib"));
                    break;
                default:
                    pyUidl.push_back(check(poplibFetch(proxy, userFor(N), N, true), "poplib with UIDL"));
                }
            }
            std::printf("    run %d: program %.3f s (CPU %.3f s) | QT_NO_GLIB=1 %.3f s (CPU %.3f s) |"
                        " poplib %.3f s (CPU %.3f s) | poplib with UIDL %.3f s (CPU %.3f s)\n",
                run + 1, prog.back().wall, prog.back().cpu, noGlib.back().wall, noGlib.back().cpu,
                py.back().wall, py.back().cpu, pyUidl.back().wall, pyUidl.back().cpu);
        }
        const double pw = medianOf(prog, &Session::wall), pc = medianOf(prog, &Session::cpu);
        const double gw = medianOf(noGlib, &Session::wall), gc = medianOf(noGlib, &Session::cpu);
        const double yw = medianOf(py, &Session::wall), yc = medianOf(py, &Session::cpu);
        const double uw = medianOf(pyUidl, &Session::wall), uc = medianOf(pyUidl, &Session::cpu);
        std::printf(
            "[5] whole program, Get Headers of %d messages (TOP i %d), connect to QUIT, median of %d:\n", N,
            Lines, runs);
        // Per-TOP figures divide by N. For example, 0.200 s of CPU over 2000 TOPs is 100.0 us.
        std::printf(
            "    program:              wall %.3f s, CPU %.3f s = %.1f us per TOP\n", pw, pc, pc / N * 1e6);
        std::printf(
            "    program, QT_NO_GLIB=1: wall %.3f s, CPU %.3f s = %.1f us per TOP\n", gw, gc, gc / N * 1e6);
        std::printf(
            "    poplib:               wall %.3f s, CPU %.3f s = %.1f us per TOP\n", yw, yc, yc / N * 1e6);
        std::printf("    poplib with UIDL:     wall %.3f s, CPU %.3f s = %.1f us per TOP (UIDL as the program"
                    " sends it)\n",
            uw, uc, uc / N * 1e6);
        std::printf("    the client's own time per TOP (each reply out of the proxy to the next command in):"
                    " program %.1f us, QT_NO_GLIB=1 %.1f us, poplib %.1f us, poplib with UIDL %.1f us\n",
            medianOf(prog, &Session::client) / N * 1e6, medianOf(noGlib, &Session::client) / N * 1e6,
            medianOf(py, &Session::client) / N * 1e6, medianOf(pyUidl, &Session::client) / N * 1e6);
        const double lpw = medianOf(prog, &Session::loopWall), lpc = medianOf(prog, &Session::loopCpu);
        const double lyw = medianOf(py, &Session::loopWall), lyc = medianOf(py, &Session::loopCpu);
        std::printf("    the TOPs alone (first TOP to QUIT, without login, STAT and UIDL): program %.3f s,"
                    " %.1f us CPU per TOP; poplib %.3f s, %.1f us; wall %.2f, CPU %.2f\n",
            lpw, lpc / N * 1e6, lyw, lyc / N * 1e6, lpw / lyw, lpc / lyc);
        std::printf("    wall program/poplib %.2f (target <= 1.0: %s); QT_NO_GLIB=1 %.2f\n", pw / yw,
            verdict(pw <= yw), gw / yw);
        std::printf(
            "    wall program/poplib with UIDL %.2f (%s); CPU %.2f\n", pw / uw, verdict(pw <= uw), pc / uc);
        // The CPU aim allows the program up to 1.2 times poplib's CPU per TOP.
        std::printf("    CPU per TOP program/poplib %.2f (aim <= 1.2: %s); QT_NO_GLIB=1 %.2f (%s)\n", pc / yc,
            verdict(pc <= 1.2 * yc), gc / yc, verdict(gc <= 1.2 * yc));
        std::fflush(stdout);

        // The same sessions with nothing in their path: straight to Dovecot,
        // timed by a capture on the loopback interface.
        const QString tcpdump = QStandardPaths::findExecutable(QStringLiteral("tcpdump"));
        // The capture watches Dovecot's port. This part is skipped when tcpdump is missing or the
        // capture cannot start.
        bench::WireClock wire(server.port());
        if (tcpdump.isEmpty()) {
            std::printf("[5] on the wire: tcpdump is not installed, skipped\n");
        } else if (!wire.begin(tcpdump.toStdString())) {
            std::printf("[5] on the wire: no capture (%s), skipped\n", wire.error().c_str());
        } else {
            std::vector<Session> wProg, wPy, wPyUidl;
            for (int run = 0; run < runs; ++run) {
                for (int k = 0; k < 3; ++k) {
                    // Three clients rotate, so each run starts with a different one.
                    switch ((run + k) % 3) {
                    case 0:
                        wProg.push_back(
                            check(programOnWire(wire, server.port(), userFor(N), N), "program (wire)"));
                        break;
                    case 1:
                        wPy.push_back(
                            check(poplibOnWire(wire, server.port(), userFor(N), N, false), "poplib (wire)"));
                        break;
                    default:
                        wPyUidl.push_back(check(poplibOnWire(wire, server.port(), userFor(N), N, true),
                            "poplib with UIDL (wire)"));
                    }
                }
            }
            const double ww = medianOf(wProg, &Session::wall), wy = medianOf(wPy, &Session::wall),
                         wu = medianOf(wPyUidl, &Session::wall);
            std::printf("[5] the same straight to the server, no proxy, timed on the wire (tcpdump on lo, the"
                        " client's SYN to its QUIT), median of %d:\n",
                runs);
            std::printf("    program %.3f s; poplib %.3f s; poplib with UIDL %.3f s\n", ww, wy, wu);
            const double lw = medianOf(wProg, &Session::loopWall), ly = medianOf(wPy, &Session::loopWall);
            std::printf("    the TOPs alone (first TOP to QUIT): program %.3f s, poplib %.3f s: %.2f\n", lw,
                ly, lw / ly);
            std::printf("    wall program/poplib %.2f (target <= 1.0: %s); program/poplib with UIDL %.2f\n",
                ww / wy, verdict(ww <= wy), ww / wu);
            std::fflush(stdout);
        }
    }

    if (parts.contains(QStringLiteral("single"))) {
        // As from Gmail or Outlook: no PIPELINING in the capabilities, so
        // each TOP is a round trip for both clients.
        constexpr int N = 2000;
        // The proxy hides PIPELINING for this part only and shows it again after the runs.
        proxy.hidePipelining(true);
        std::vector<Session> prog, py, pySame;
        for (int run = 0; run < runs; ++run) {
            for (int k = 0; k < 3; ++k) {
                switch ((run + k) % 3) {
                case 0:
                    prog.push_back(
                        check(programFetch(proxy, userFor(N), N, false), "program (one at a time)"));
                    break;
                case 1:
                    py.push_back(check(poplibFetch(proxy, userFor(N), N), "poplib"));
                    break;
                default:
                    pySame.push_back(
                        check(poplibFetch(proxy, userFor(N), N, true, true), "poplib with CAPA and UIDL"));
                }
            }
            std::printf("    run %d: program %.3f s (CPU %.3f s) | poplib %.3f s (CPU %.3f s) |"
                        " poplib with CAPA and UIDL %.3f s (CPU %.3f s)\n",
                run + 1, prog.back().wall, prog.back().cpu, py.back().wall, py.back().cpu, pySame.back().wall,
                pySame.back().cpu);
        }
        proxy.hidePipelining(false);
        const double pw = medianOf(prog, &Session::wall), pc = medianOf(prog, &Session::cpu);
        const double yw = medianOf(py, &Session::wall), yc = medianOf(py, &Session::cpu);
        const double sw = medianOf(pySame, &Session::wall), sc = medianOf(pySame, &Session::cpu);
        std::printf("[10] whole program, Get Headers of %d messages, server without PIPELINING (one TOP at a"
                    " time), through the proxy, median of %d:\n",
            N, runs);
        std::printf("    program:                   wall %.3f s, CPU %.3f s = %.1f us per TOP\n", pw, pc,
            pc / N * 1e6);
        std::printf("    poplib:                    wall %.3f s, CPU %.3f s = %.1f us per TOP\n", yw, yc,
            yc / N * 1e6);
        std::printf("    poplib with CAPA and UIDL: wall %.3f s, CPU %.3f s = %.1f us per TOP (the program's"
                    " commands)\n",
            sw, sc, sc / N * 1e6);
        std::printf("    the client's own time per TOP: program %.1f us, poplib %.1f us, poplib with CAPA and"
                    " UIDL %.1f us\n",
            medianOf(prog, &Session::client) / N * 1e6, medianOf(py, &Session::client) / N * 1e6,
            medianOf(pySame, &Session::client) / N * 1e6);
        const double lpw = medianOf(prog, &Session::loopWall), lsw = medianOf(pySame, &Session::loopWall);
        std::printf(
            "    the TOPs alone (first TOP to QUIT): program %.3f s, poplib with CAPA and UIDL %.3f s:"
            " %.2f\n",
            lpw, lsw, lpw / lsw);
        // The target compares the program with poplib sending CAPA and UIDL, the same commands the
        // program sends, and allows 5 % more wall time.
        std::printf("    wall program/poplib with CAPA and UIDL %.2f (target <= 1.05: %s); program/poplib"
                    " %.2f; CPU per TOP %.2f\n",
            pw / sw, verdict(pw <= 1.05 * sw), pw / yw, pc / sc);
        std::fflush(stdout);
    }

    if (parts.contains(QStringLiteral("oversend"))) {
        // Every TOP reply carries 1 MB more than asked: what the program
        // keeps must not grow with what the server sends.
        constexpr int Messages = 300, Extra = 1 << 20;
        const MemoryRun small = overSendRun(Messages, 0);
        const MemoryRun big = overSendRun(Messages, Extra);
        // A run counts as failed if it did not see every TOP or could not read the peak RSS.
        if (small.tops != Messages || big.tops != Messages || small.peakKiB < 0 || big.peakKiB < 0) {
            ok = false;
            std::fprintf(
                stderr, "bench_program: an over-sending run failed (TOPs %d and %d)\n", small.tops, big.tops);
        }
        std::printf(
            "[11] whole program, Get Headers of %d messages from a server whose every TOP reply carries"
            " %d bytes more than asked (%.0f MiB sent in all): peak RSS %.1f MiB; the same replies"
            " without the excess: %.1f MiB (target: no growth with what is sent, %s)\n",
            Messages, Extra, double(big.bytes) / (1 << 20), big.peakKiB / 1024.0, small.peakKiB / 1024.0,
            verdict(big.peakKiB <= small.peakKiB + 16 * 1024));
        std::fflush(stdout);
    }

    if (parts.contains(QStringLiteral("scale"))) {
        constexpr int Small = 500, Large = 8000;
        std::vector<Session> progSmall, progLarge, pySmall, pyLarge;
        for (int run = 0; run < runs; ++run) {
            // Even runs go small before large with the program first. Odd runs reverse the whole
            // order.
            if (run % 2 == 0) {
                progSmall.push_back(check(programFetch(proxy, userFor(Small), Small, false), "program"));
                progLarge.push_back(check(programFetch(proxy, userFor(Large), Large, false), "program"));
                pySmall.push_back(check(poplibFetch(proxy, userFor(Small), Small), "poplib"));
                pyLarge.push_back(check(poplibFetch(proxy, userFor(Large), Large), "poplib"));
            } else {
                pyLarge.push_back(check(poplibFetch(proxy, userFor(Large), Large), "poplib"));
                pySmall.push_back(check(poplibFetch(proxy, userFor(Small), Small), "poplib"));
                progLarge.push_back(check(programFetch(proxy, userFor(Large), Large, false), "program"));
                progSmall.push_back(check(programFetch(proxy, userFor(Small), Small, false), "program"));
            }
            std::printf("    run %d: program %d: %.3f s, %d: %.3f s | poplib %d: %.3f s, %d: %.3f s\n",
                run + 1, Small, progSmall.back().wall, Large, progLarge.back().wall, Small,
                pySmall.back().wall, Large, pyLarge.back().wall);
        }
        // Milliseconds per message. For example, 0.5 s for 500 messages is 1.0 ms.
        const double ps = medianOf(progSmall, &Session::wall) / Small * 1e3;
        const double pl = medianOf(progLarge, &Session::wall) / Large * 1e3;
        const double ys = medianOf(pySmall, &Session::wall) / Small * 1e3;
        const double yl = medianOf(pyLarge, &Session::wall) / Large * 1e3;
        const double pcs = medianOf(progSmall, &Session::cpu) / Small * 1e3;
        const double pcl = medianOf(progLarge, &Session::cpu) / Large * 1e3;
        std::printf("[6] whole program, per-message time of Get Headers, median of %d:\n", runs);
        // The target: a message at 8000 may cost at most 1.2 times one at 500.
        std::printf("    program: %.4f ms at %d, %.4f ms at %d: ratio %.2f (target <= 1.2: %s);"
                    " CPU %.4f / %.4f ms: ratio %.2f\n",
            ps, Small, pl, Large, pl / ps, verdict(pl <= 1.2 * ps), pcs, pcl, pcl / pcs);
        std::printf("    poplib:  %.4f ms at %d, %.4f ms at %d: ratio %.2f (the server's own share)\n", ys,
            Small, yl, Large, yl / ys);
        std::printf("    program/poplib: %.2f at %d, %.2f at %d\n", ps / ys, Small, pl / yl, Large);
        std::fflush(stdout);
    }

    if (parts.contains(QStringLiteral("syscalls"))) {
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty()) {
            std::printf("[7] system calls: strace is not installed, skipped\n");
        } else {
            // Per-TOP calls are (calls at 2000 − calls at 500) / 1500, so start-up and login calls
            // common to both runs cancel out. For example, read at 3200 and 200 gives 2.00.
            constexpr int A = 500, B = 2000;
            std::printf(
                "[7] system calls per TOP (strace -f -c; calls at %d messages minus calls at %d, over %d):\n",
                B, A, B - A);
            for (const QString &who : { QStringLiteral("program"), QStringLiteral("noglib"),
                     QStringLiteral("single"), QStringLiteral("poplib") }) {
                // "single": the program with PIPELINING hidden, one TOP at a time.
                proxy.hidePipelining(who == QLatin1String("single"));
                const auto small = straceRun(strace, proxy, userFor(A), who);
                const auto large = straceRun(strace, proxy, userFor(B), who);
                proxy.hidePipelining(false);
                QStringList names;
                double total = 0;
                std::vector<std::pair<double, QString>> perTop;
                for (const auto &[name, calls] : large) {
                    const auto it = small.find(name);
                    // A name missing from the smaller run counts as 0 there. Names below 0.05 per
                    // TOP are left out of the list but still add to the total.
                    const double diff = (calls - (it == small.end() ? 0 : it->second)) / (B - A);
                    if (diff >= 0.05)
                        perTop.push_back({ diff, name });
                    total += diff;
                }
                // Reverse iterators sort in descending order, so the costliest calls come first.
                std::sort(perTop.rbegin(), perTop.rend());
                for (const auto &[diff, name] : perTop)
                    names << QStringLiteral("%1 %2").arg(name).arg(diff, 0, 'f', 2);
                const char *label = who == QLatin1String("program") ? "program"
                    : who == QLatin1String("noglib")                ? "program, QT_NO_GLIB=1"
                    : who == QLatin1String("single")                ? "program, one at a time"
                                                                    : "poplib";
                std::printf("    %-22s %.2f per TOP: %s\n", label, total,
                    qPrintable(names.join(QStringLiteral(", "))));
            }
            std::fflush(stdout);
        }
    }

    std::unique_ptr<bench::DelayProxy> delay;
    std::unique_ptr<bench::TimingProxy> slow;
    if (parts.contains(QStringLiteral("slowlink")) || parts.contains(QStringLiteral("stalled"))) {
        // The chain is program → timing proxy → delay proxy → Dovecot. Times are taken at the
        // timing proxy, so they include the added delay.
        delay = std::make_unique<bench::DelayProxy>(server.port(), DelayMs);
        const quint16 delayPort = delay->begin();
        slow = std::make_unique<bench::TimingProxy>(delayPort);
        if (delayPort == 0 || slow->begin() == 0)
            return 2;
    }
    const QString slowServer = slow ? QStringLiteral("127.0.0.1:%1").arg(slow->port()) : QString();
    // Builds the six acctN accounts on the slow link, with only those listed in `ticked` switched
    // on. When stalledServer is given, account 1 points there instead and is switched on
    // regardless.
    auto slowAccounts = [&](const std::vector<int> &ticked, const QString &stalledServer) {
        std::vector<Account> accounts;
        for (int i = 0; i < 6; ++i) {
            const bool on = std::find(ticked.begin(), ticked.end(), i) != ticked.end();
            accounts.push_back({ i == 1 && !stalledServer.isEmpty() ? stalledServer : slowServer,
                QStringLiteral("acct%1").arg(i), on || (i == 1 && !stalledServer.isEmpty()) });
        }
        return accounts;
    };
    const QStringList allSix { QStringLiteral("acct0"), QStringLiteral("acct1"), QStringLiteral("acct2"),
        QStringLiteral("acct3"), QStringLiteral("acct4"), QStringLiteral("acct5") };
    const QStringList five { QStringLiteral("acct0"), QStringLiteral("acct2"), QStringLiteral("acct3"),
        QStringLiteral("acct4"), QStringLiteral("acct5") };

    if (parts.contains(QStringLiteral("slowlink"))) {
        std::vector<double> alone, cycle;
        for (int run = 0; run < slowRuns; ++run) {
            for (int k = 0; k < 2; ++k) {
                // Alternates which of the two measurements comes first in each run.
                const bool six = (run + k) % 2 == 1;
                writeSettings(
                    slowAccounts(six ? std::vector<int> { 0, 1, 2, 3, 4, 5 } : std::vector<int> { 0 }, {}),
                    60);
                // Waits for 6 QUITs for the cycle and 1 when one account is alone. A failed run is
                // stored as -1 and clears ok.
                const auto seen = runProgram(*slow, six ? 6 : 1, 120000, false);
                bool good = seen.has_value();
                const double t
                    = good ? span(*seen, six ? allSix : QStringList { QStringLiteral("acct0") }, &good) : -1;
                ok = ok && good;
                (six ? cycle : alone).push_back(t);
            }
            std::printf("    run %d: one session alone %.3f s | cycle of six %.3f s\n", run + 1, alone.back(),
                cycle.back());
        }
        const double a = bench::median(alone), c = bench::median(cycle);
        std::printf(
            "[8] whole program, slow link (%d ms before every piece from the server), %d messages an account,"
            " median of %d:\n",
            DelayMs, SlowMessages, slowRuns);
        std::printf("    one session alone %.3f s; six accounts, first connect to last QUIT %.3f s;"
                    " cycle/alone %.2f (target <= 1.3: %s)\n",
            a, c, c / a, verdict(c <= 1.3 * a));
        std::fflush(stdout);
    }

    if (parts.contains(QStringLiteral("stalled"))) {
        bench::SilentServer silent;
        std::vector<double> alone, beside;
        for (int run = 0; run < slowRuns; ++run) {
            for (int k = 0; k < 2; ++k) {
                // With the stalled account, acct1 points at a SilentServer, which never answers.
                // Only the five working sessions are awaited and timed.
                const bool withStalled = (run + k) % 2 == 1;
                // The last argument is 30 here, matching the ServerTimeout of 30 that the report
                // states, and 60 for the other runs.
                writeSettings(
                    slowAccounts({ 0, 2, 3, 4, 5 }, withStalled ? silent.address() : QString()), 30);
                const auto seen = runProgram(*slow, 5, 120000, false);
                bool good = seen.has_value();
                const double t = good ? span(*seen, five, &good) : -1;
                ok = ok && good;
                (withStalled ? beside : alone).push_back(t);
            }
            std::printf("    run %d: five alone %.3f s | five beside a stalled one %.3f s\n", run + 1,
                alone.back(), beside.back());
        }
        const double a = bench::median(alone), b = bench::median(beside);
        std::printf(
            "[9] whole program, one stalled account (accepts, never answers; ServerTimeout 30) beside five"
            " on the slow link, median of %d:\n",
            slowRuns);
        std::printf(
            "    five alone: first connect to last QUIT %.3f s; the same five beside the stalled one %.3f s;"
            " ratio %.2f (stalled connections accepted: %d)\n",
            a, b, b / a, silent.accepted());
        std::fflush(stdout);
    }

    const QStringList imapParts { QStringLiteral("imapfetch"), QStringLiteral("push"),
        QStringLiteral("imapidle"), QStringLiteral("imapscale") };
    const bool imap = std::any_of(
        imapParts.begin(), imapParts.end(), [&](const QString &p) { return parts.contains(p); });
    DovecotServer imapServer;
    std::unique_ptr<bench::TimingProxy> imapProxy;
    // PushWaiting is the number of messages already waiting in the larger push mailbox.
    // PushDeliveries is the number delivered one by one in each push run, and IdleAccounts the
    // number of accounts watched in the idle part.
    constexpr int PushWaiting = 2000, PushDeliveries = 20, IdleAccounts = 6;
    if (imap) {
        imapServer.setProtocol(DovecotServer::Protocol::Imap);
        if (!imapServer.start()) {
            std::fprintf(stderr, "bench_program: Dovecot (IMAP) did not start: %s\n",
                qPrintable(imapServer.errorString()));
            return 2;
        }
        auto fill = [&](const QString &user, int messages) {
            if (!imapServer.addUser(user, Password))
                return false;
            for (int n = 1; n <= messages; ++n) {
                if (!imapServer.addMessage(user, bench::sampleMessage(n)))
                    return false;
            }
            return true;
        };
        // Creates i500, i2000 and i8000 for fetching, push1 and push2000 for push, and idle0 to
        // idle5 with 10 messages each.
        for (const int size : { 500, 2000, 8000 }) {
            if (!fill(imapUserFor(size), size))
                return 2;
        }
        if (!fill(QStringLiteral("push1"), 1)
            || !fill(QStringLiteral("push%1").arg(PushWaiting), PushWaiting))
            return 2;
        for (int i = 0; i < IdleAccounts; ++i) {
            if (!fill(QStringLiteral("idle%1").arg(i), 10))
                return 2;
        }
        imapProxy = std::make_unique<bench::TimingProxy>(imapServer.port());
        if (imapProxy->begin() == 0)
            return 2;
        // Dovecot builds each mailbox's index and cache on its first look; off
        // the clock, as the program's own first start.
        for (const int size : { 500, 2000, 8000 }) {
            if (!imaplibFetch(*imapProxy, imapUserFor(size), size).ok)
                return 1;
        }
        if (!programImapFetch(*imapProxy, imapUserFor(500), 500).ok)
            return 1;
    }

    if (parts.contains(QStringLiteral("imapfetch"))) {
        std::printf("--- imapfetch, load %s\n", loadAverage().constData());
        constexpr int N = 2000;
        std::vector<Session> prog, py;
        for (int run = 0; run < runs; ++run) {
            for (int k = 0; k < 2; ++k) {
                // The program and imaplib alternate which goes first in each run.
                if ((run + k) % 2 == 0)
                    prog.push_back(check(programImapFetch(*imapProxy, imapUserFor(N), N), "program (IMAP)"));
                else
                    py.push_back(check(imaplibFetch(*imapProxy, imapUserFor(N), N), "imaplib"));
            }
            std::printf("    run %d: program %.3f s (CPU %.3f s) | imaplib %.3f s (CPU %.3f s)\n", run + 1,
                prog.back().wall, prog.back().cpu, py.back().wall, py.back().cpu);
        }
        const double pw = medianOf(prog, &Session::wall), pc = medianOf(prog, &Session::cpu);
        const double yw = medianOf(py, &Session::wall), yc = medianOf(py, &Session::cpu);
        std::printf(
            "[12] whole program, Get Headers of %d unseen messages over IMAP (EXAMINE, UID SEARCH UNSEEN,"
            " %d UID FETCHes), connect to LOGOUT, through the proxy, median of %d:\n",
            N, imapFetches(N), runs);
        std::printf("    program: wall %.3f s, CPU %.3f s = %.1f us per message\n", pw, pc, pc / N * 1e6);
        std::printf("    imaplib: wall %.3f s, CPU %.3f s = %.1f us per message\n", yw, yc, yc / N * 1e6);
        const double pown = medianOf(prog, &Session::client), yown = medianOf(py, &Session::client);
        std::printf(
            "    the client's own time (each reply out of the proxy to the client's next bytes), summed:"
            " program %.3f s, imaplib %.3f s; the rest is the server's and the link's\n",
            pown, yown);
        const double lpw = medianOf(prog, &Session::loopWall), lyw = medianOf(py, &Session::loopWall);
        std::printf(
            "    the FETCHes alone (first UID FETCH to LOGOUT): program %.3f s, imaplib %.3f s: %.2f\n", lpw,
            lyw, lpw / lyw);
        std::printf("    wall program/imaplib %.2f (target <= 1.0: %s; aim 0.7: %s); CPU per message %.2f\n",
            pw / yw, verdict(pw <= yw), verdict(pw <= 0.7 * yw), pc / yc);
        std::fflush(stdout);
    }

    if (parts.contains(QStringLiteral("imapscale"))) {
        std::printf("--- imapscale, load %s\n", loadAverage().constData());
        constexpr int Small = 500, Large = 8000;
        std::vector<Session> progSmall, progLarge, pySmall, pyLarge;
        for (int run = 0; run < runs; ++run) {
            auto prog = [&](int n) {
                return check(programImapFetch(*imapProxy, imapUserFor(n), n), "program (IMAP)");
            };
            auto py = [&](int n) { return check(imaplibFetch(*imapProxy, imapUserFor(n), n), "imaplib"); };
            if (run % 2 == 0) {
                progSmall.push_back(prog(Small));
                progLarge.push_back(prog(Large));
                pySmall.push_back(py(Small));
                pyLarge.push_back(py(Large));
            } else {
                pyLarge.push_back(py(Large));
                pySmall.push_back(py(Small));
                progLarge.push_back(prog(Large));
                progSmall.push_back(prog(Small));
            }
            std::printf("    run %d: program %d: %.3f s, %d: %.3f s | imaplib %d: %.3f s, %d: %.3f s\n",
                run + 1, Small, progSmall.back().wall, Large, progLarge.back().wall, Small,
                pySmall.back().wall, Large, pyLarge.back().wall);
        }
        const double ps = medianOf(progSmall, &Session::wall) / Small * 1e3;
        const double pl = medianOf(progLarge, &Session::wall) / Large * 1e3;
        const double ys = medianOf(pySmall, &Session::wall) / Small * 1e3;
        const double yl = medianOf(pyLarge, &Session::wall) / Large * 1e3;
        // CPU per message is in microseconds here, while wall time above is in milliseconds.
        const double pcs = medianOf(progSmall, &Session::cpu) / Small * 1e6;
        const double pcl = medianOf(progLarge, &Session::cpu) / Large * 1e6;
        const double ycs = medianOf(pySmall, &Session::cpu) / Small * 1e6;
        const double ycl = medianOf(pyLarge, &Session::cpu) / Large * 1e6;
        std::printf("[15] whole program, per-message cost of Get Headers over IMAP, median of %d:\n", runs);
        std::printf("    program: wall %.4f ms at %d, %.4f ms at %d: ratio %.2f (target <= 1.2: %s);"
                    " CPU %.1f / %.1f us: ratio %.2f\n",
            ps, Small, pl, Large, pl / ps, verdict(pl <= 1.2 * ps), pcs, pcl, pcl / pcs);
        std::printf(
            "    imaplib: wall %.4f ms at %d, %.4f ms at %d: ratio %.2f; CPU %.1f / %.1f us: ratio %.2f\n",
            ys, Small, yl, Large, yl / ys, ycs, ycl, ycl / ycs);
        std::printf("    program/imaplib: wall %.2f at %d, %.2f at %d\n", ps / ys, Small, pl / yl, Large);
        std::fflush(stdout);
    }

    if (parts.contains(QStringLiteral("push"))) {
        std::printf("--- push, load %s\n", loadAverage().constData());
        // The push part needs the private desktop rig. If it cannot start, the reason is printed
        // and the part is skipped.
        bench::PrivateDesktop desktopRig;
        QString why;
        if (!desktopRig.start(g_home, &why)) {
            std::printf("[13] push: %s, skipped\n", qPrintable(why));
        } else {
            const QHash<QString, QString> env = desktopRig.environment();
            int serial = 0;
            const PushRun one = pushRun(imapServer, *imapProxy, desktopRig.stub(), env,
                QStringLiteral("push1"), 1, PushDeliveries, &serial);
            const PushRun many = pushRun(imapServer, *imapProxy, desktopRig.stub(), env,
                QStringLiteral("push%1").arg(PushWaiting), PushWaiting, PushDeliveries, &serial);
            ok = ok && one.ok && many.ok;
            auto list = [](const std::vector<double> &values) {
                QStringList out;
                for (const double v : values)
                    out << QString::number(v * 1e3, 'f', 0);
                return out.join(u' ');
            };
            const double d1 = bench::median(one.deliveryToNotify), e1 = bench::median(one.existsToNotify);
            const double dn = bench::median(many.deliveryToNotify), en = bench::median(many.existsToNotify);
            std::printf("[13] push: a message delivered into the maildir (tmp/, then renamed into new/) to"
                        " the program's Notify call, median of %d deliveries:\n",
                PushDeliveries);
            std::printf("    1 message waiting:     delivery -> notification %.0f ms; EXISTS -> notification"
                        " %.1f ms (target <= 35 after the quiet moment: %s)\n",
                d1 * 1e3, e1 * 1e3, verdict(one.ok && e1 - AnnounceQuietSeconds <= 0.035));
            std::printf("      each (ms): %s | EXISTS -> notification: %s\n",
                qPrintable(list(one.deliveryToNotify)), qPrintable(list(one.existsToNotify)));
            std::printf("    %d messages waiting: delivery -> notification %.0f ms; EXISTS -> notification"
                        " %.1f ms (target <= 35 after the quiet moment: %s)\n",
                PushWaiting, dn * 1e3, en * 1e3, verdict(many.ok && en - AnnounceQuietSeconds <= 0.035));
            std::printf("      each (ms): %s | EXISTS -> notification: %s\n",
                qPrintable(list(many.deliveryToNotify)), qPrintable(list(many.existsToNotify)));
            // The median delivery-to-notification time with 2000 waiting may exceed the
            // one-message case by at most 50 ms.
            std::printf("    with %d waiting against 1: %+.0f ms (target within 50 ms: %s)\n", PushWaiting,
                (dn - d1) * 1e3, verdict(one.ok && many.ok && dn - d1 <= 0.050));
            std::fflush(stdout);
        }
    }

    if (parts.contains(QStringLiteral("imapidle"))) {
        std::printf("--- imapidle, load %s\n", loadAverage().constData());
        std::vector<Account> accounts;
        // Six IMAP accounts, idle0 to idle5, all with push on and all reached through the IMAP
        // proxy.
        for (int i = 0; i < IdleAccounts; ++i) {
            Account a { QStringLiteral("127.0.0.1:%1").arg(imapProxy->port()),
                QStringLiteral("idle%1").arg(i) };
            a.imap = true;
            a.push = true;
            accounts.push_back(a);
        }
        writeSettings(accounts, 60);
        imapProxy->reset();
        const Child child
            = spawn({ g_binary }, programEnv(false), false, g_home + QStringLiteral("/mailvane-idle.log"));
        // Counts the connections that have entered IDLE and are still open.
        auto idling = [&] {
            int n = 0;
            for (const auto &c : imapProxy->connections())
                n += c.idles > 0 && c.closed < 0;
            return n;
        };
        if (child.pid == 0 || !bench::waitFor([&] { return idling() == IdleAccounts; }, 120000)) {
            std::fprintf(
                stderr, "bench_program: the six accounts did not all reach IDLE (%d did)\n", idling());
            ok = false;
        } else {
            // A moment for the check's last steps (the seen state written)
            // before the clock starts.
            const double settle = bench::wallSeconds() + 2;
            bench::waitFor([&] { return bench::wallSeconds() >= settle; }, 5000);
            const double start = bench::wallSeconds();
            const double statStart = statCpuSeconds(child.pid);
            const double schedStart = bench::processCpuSeconds(child.pid);
            std::vector<double> perMinute;
            double statLast = statStart;
            // One sample per whole minute that fits: 300 s gives 5 minutes, 90 s gives 1, and
            // under 60 s gives none.
            for (int minute = 1; minute * 60 <= idleSeconds; ++minute) {
                const double until = start + minute * 60;
                bench::waitFor([&] { return bench::wallSeconds() >= until; }, 70000);
                const double now = statCpuSeconds(child.pid);
                perMinute.push_back(now - statLast);
                statLast = now;
            }
            const double until = start + idleSeconds;
            bench::waitFor([&] { return bench::wallSeconds() >= until; }, (idleSeconds + 10) * 1000);
            const double elapsed = bench::wallSeconds() - start;
            const double statCpu = statCpuSeconds(child.pid) - statStart;
            const double schedCpu = bench::processCpuSeconds(child.pid) - schedStart;
            const int still = idling();
            QStringList minutes;
            double worst = 0;
            for (const double m : perMinute) {
                minutes << QString::number(m, 'f', 2);
                worst = std::max(worst, m);
            }
            // CPU per minute over the whole stretch. For example, 0.030 s over 300 s is 0.006 s
            // per minute.
            const double rate = statCpu / elapsed * 60;
            std::printf("[14] whole program, %d IMAP accounts watching (IDLE), idle for %.0f s: CPU %.3f s"
                        " (/proc/PID/stat utime+stime), %.4f s (scheduler counters); %.4f s per minute"
                        " (target < 0.05: %s)\n",
                IdleAccounts, elapsed, statCpu, schedCpu, rate, verdict(rate < 0.05 && worst < 0.05));
            std::printf("    each minute (s): %s; connections still idling at the end: %d of %d\n",
                minutes.isEmpty() ? "(run shorter than a minute)" : qPrintable(minutes.join(u' ')), still,
                IdleAccounts);
            // Every account must still be idling at the end, or the bench fails.
            if (still != IdleAccounts)
                ok = false;
            std::fflush(stdout);
        }
        if (child.pid != 0)
            endProgram(child.pid);
    }

    if (!ok)
        std::fprintf(stderr, "bench_program: some sessions did not fetch what they should\n");
    return ok ? 0 : 1;
}
