#include "benchutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <ctime>

#include <sys/resource.h>

namespace bench {

double cpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wallSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long peakRssKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long currentRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

double processCpuSeconds(pid_t pid)
{
    // Every thread's own counter: the process total in /proc/PID/schedstat
    // covers only its main thread.
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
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

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    bound.start(timeoutMs);
    loop.exec();
    return done();
}

SilentServer::SilentServer(QObject *parent)
    : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, [this] {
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
    raw += "Return-Path: <sender" + QByteArray::number(number % 17) + "@example.org>\r\n";
    raw += "From: Sender " + QByteArray::number(number % 17) + " <sender" + QByteArray::number(number % 17)
        + "@example.org>\r\n";
    raw += "To: Reader <reader@example.net>\r\n";
    raw += "Subject: Benchmark message number " + QByteArray::number(number) + "\r\n";
    raw += "Date: Mon, 3 Mar 2025 10:" + QByteArray::number(10 + number % 50) + ":00 +0100\r\n";
    raw += "Message-ID: <" + QByteArray::number(number) + "@bench.example.org>\r\n";
    raw += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    for (int line = 1; line <= bodyLines; ++line)
        raw += "Line " + QByteArray::number(line) + " of the body of message " + QByteArray::number(number)
            + ", with some words to give it a usual length.\r\n";
    return raw;
}

} // namespace bench
