#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <sys/types.h>
#include <vector>

class QTcpSocket;

namespace bench {

/// CPU seconds (user + system) this process has used so far.
double cpuSeconds();
/// Seconds on a monotonic clock.
double wallSeconds();
/// Peak resident set size of this process in KiB.
long peakRssKiB();
/// Resident set size now, in KiB.
long currentRssKiB();
double median(std::vector<double> values);
/// CPU time in seconds that process `pid` (all its threads) has run, read
/// from the scheduler's nanosecond counters; -1 when it cannot be read.
double processCpuSeconds(pid_t pid);

/// Runs the event loop until `done` holds or `timeoutMs` has passed; the
/// result of `done` at the end. Nothing here sleeps: timers and sockets wake
/// the loop, and a short poll timer re-tests the condition.
bool waitFor(const std::function<bool()> &done, int timeoutMs);

/// A POP3 server that accepts every connection and never says a word.
class SilentServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit SilentServer(QObject *parent = nullptr);
    /// "127.0.0.1:port", ready for a session's ServerName.
    QString address() const;
    int accepted() const { return m_accepted; }

private:
    QList<QTcpSocket *> m_clients;
    int m_accepted = 0;
};

/// "Subject: ...", "From: ...", "Date: ..." and a few body lines: a small
/// message of the size real mail notifications have.
QByteArray sampleMessage(int number, int bodyLines = 20);

} // namespace bench
