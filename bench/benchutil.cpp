/*
 * Collects the helpers the benchmarks share: clock readings, memory and CPU figures taken from the
 * kernel, plain-descriptor socket helpers for the proxy threads, an event-loop wait with a time
 * bound, a server that accepts and stays silent, and generated sample messages. The socket helpers
 * build on one another: listenOnLoopback and connectToLoopback use loopbackAddress, and
 * setNonBlocking also turns off Nagle so small writes leave at once. waitFor is the only helper
 * that runs the Qt event loop, so sockets and timers made on the calling thread keep working while
 * it waits.
 */
#include "benchutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

double cpuSeconds()
{
    timespec ts {};
    // CLOCK_PROCESS_CPUTIME_ID counts the time of every thread of this process, not just the
    // calling one.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wallSeconds()
{
    timespec ts {};
    // A monotonic clock is used so that differences between two readings are not changed by
    // adjustments to the system time.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long peakRssKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is already given in KiB, so it is returned without any conversion.
    return usage.ru_maxrss;
}

long currentRssKiB()
{
    return procStatusKiB(0, "VmRSS");
}

long procStatusKiB(pid_t pid, const char *field)
{
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopbackAddress(unsigned short port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool flushPending(int fd, std::string &pending)
{
    while (!pending.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error from send instead of raising
        // SIGPIPE.
        const ssize_t sent = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // A partial send removes only the bytes that went out, so `pending` always holds exactly
        // what is still unsent.
        pending.erase(0, size_t(sent));
    }
    return true;
}

int connectToLoopback(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

unsigned short listenOnLoopback(int *listenFd, int wake[2])
{
    *listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(*listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel pick a free port; getsockname below then reads back the port it
    // chose.
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (*listenFd < 0 || bind(*listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || listen(*listenFd, 64) != 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0
        || getsockname(*listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    setNonBlocking(*listenFd);
    return ntohs(address.sin_port);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    // For {3, 1, 2}: sorted to 1, 2, 3, mid is 1, so the result is 2. For {4, 1, 3, 2}: mid is 2,
    // so the result is (2 + 3) / 2 = 2.5.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

double processCpuSeconds(pid_t pid)
{
    // Every thread's own counter: the process total in /proc/PID/schedstat
    // covers only its main thread.
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    // The task directory holds one entry per thread, so summing their counters covers every
    // thread.
    const QStringList tasks = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (tasks.isEmpty())
        return -1;
    qint64 ns = 0;
    for (const QString &task : tasks) {
        QFile stat(base + u'/' + task + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly))
            ns += stat.readAll().split(' ').value(0).toLongLong();
    }
    return double(ns) / 1e9;
}

bool waitFor(const std::function<bool()> &done, int timeoutMs, int pollMs)
{
    // A condition that already holds returns at once without starting a nested loop.
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(pollMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    // The bound ends the loop even if the condition never holds; done() is tested once more so the
    // caller gets its final state.
    bound.start(timeoutMs);
    loop.exec();
    return done();
}

SilentServer::SilentServer(QObject *parent)
    : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, [this] {
        // Every pending connection is taken on each signal, because one signal can stand for
        // several connections.
        while (QTcpSocket *client = nextPendingConnection()) {
            // Keep the connection open and read nothing back: a server that
            // hangs after the TCP handshake.
            m_clients.append(client);
            ++m_accepted;
        }
    });
    listen(QHostAddress::LocalHost, 0);
}

QString SilentServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(serverPort());
}

QByteArray sampleMessage(int number, int bodyLines)
{
    QByteArray raw;
    // number % 17 gives 17 different senders in turn; message 20 comes from sender3.
    raw += "Return-Path: <sender" + QByteArray::number(number % 17) + "@example.org>\r\n";
    raw += "From: Sender " + QByteArray::number(number % 17) + " <sender" + QByteArray::number(number % 17)
        + "@example.org>\r\n";
    raw += "To: Reader <reader@example.net>\r\n";
    raw += "Subject: Benchmark message number " + QByteArray::number(number) + "\r\n";
    // 10 + number % 50 always lies between 10 and 59, so the minute always has two digits; message
    // 55 gets 10:15.
    raw += "Date: Mon, 3 Mar 2025 10:" + QByteArray::number(10 + number % 50) + ":00 +0100\r\n";
    raw += "Message-ID: <" + QByteArray::number(number) + "@bench.example.org>\r\n";
    raw += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    for (int line = 1; line <= bodyLines; ++line)
        raw += "Line " + QByteArray::number(line) + " of the body of message " + QByteArray::number(number)
            + ", with some words to give it a usual length.\r\n";
    return raw;
}

} // namespace bench
