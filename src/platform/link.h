#pragma once

#include <QString>
#include <QStringList>

#include <functional>

/// The machine's dial-up links. On Linux a dial-up connection is a PPP
/// interface (type 512 in /sys/class/net/<name>/type) that is up; links are
/// taken in the order of their interface indexes. Everything is read below
/// a root folder, "/" for the real system, so tests can lay out a fake tree.
/// Keeps no state between calls and only reads a few small files.
class DialUpLink
{
public:
    /// What HangUpDialUp() reports.
    static constexpr int HungUp = 0;
    static constexpr int NoLink = 1;
    static constexpr int NoPidFile = 2;
    static constexpr int NotPppd = 3;
    static constexpr int SignalFailed = 4;

    /// Sends `signal` to `pid`; 0 on success, as kill(2).
    using SignalSender = std::function<int(qint64 pid, int signal)>;

    explicit DialUpLink(QString root = QStringLiteral("/"));

    /// True when at least one dial-up link is up.
    bool IsDialUpConnected() const;
    /// Hangs up the first dial-up link by sending SIGTERM to the pppd that
    /// owns it (its pid file in /run, else /var/run; the process must be
    /// pppd). Returns at once: HungUp when the signal went out, otherwise one
    /// of the other codes, having sent nothing.
    int HangUpDialUp() const;

    /// Names of the dial-up links that are up, first one first.
    QStringList activeLinks() const;
    QString root() const { return m_root; }
    /// Replaces kill(2); tests record instead of signalling.
    void setSignalSender(SignalSender sender);

    /// The link the free functions ask; the real system's unless a test
    /// installed another.
    static const DialUpLink &current();
    /// Installs `link` (not owned); nullptr restores the real one.
    static void install(const DialUpLink *link);

private:
    QString path(const QString &relative) const;
    qint64 pppdPid(const QString &name) const;

    QString m_root;
    SignalSender m_sendSignal;
};

/// Whether any dial-up connection is up (through DialUpLink::current()).
bool IsDialUpConnected();
/// Hangs up the first dial-up connection (through DialUpLink::current());
/// 0 when it did, non-zero when nothing was hung up.
int HangUpDialUp();
