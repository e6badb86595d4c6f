#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <netinet/in.h>
#include <string>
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
/// A size field ("VmRSS", "VmHWM") of /proc/PID/status in KiB, of this
/// process when `pid` is 0; -1 when unread.
long procStatusKiB(pid_t pid, const char *field);
double median(std::vector<double> values);
/// CPU time in seconds that process `pid` (all its threads) has run, read
/// from the scheduler's nanosecond counters; -1 when it cannot be read.
double processCpuSeconds(pid_t pid);

/// Runs the event loop until `done` holds or `timeoutMs` has passed; the
/// result of `done` at the end. Nothing here sleeps: timers and sockets wake
/// the loop, and a poll timer re-tests the condition every `pollMs`.
bool waitFor(const std::function<bool()> &done, int timeoutMs, int pollMs = 5);

// ---- the proxies' sockets: plain file descriptors, on a thread of their own ----

/// Non-blocking, and small writes go out at once (no Nagle).
void setNonBlocking(int fd);
sockaddr_in loopbackAddress(unsigned short port);
/// Writes what it can of `pending`; false when the peer is gone.
bool flushPending(int fd, std::string &pending);
/// A non-blocking socket listening on 127.0.0.1 at a free port, in
/// `*listenFd`, and a non-blocking pipe in `wake` for waking the thread that
/// polls it; the port, 0 on failure.
unsigned short listenOnLoopback(int *listenFd, int wake[2]);
/// A socket connected (blocking) to 127.0.0.1:`port`; -1 when refused.
int connectToLoopback(unsigned short port);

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
