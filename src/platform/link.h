#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;

/// The machine's dial-up links and whether it has any way out at all. On Linux a dial-up connection is a PPP
/// interface (type 512 in /sys/class/net/<name>/type) that is up; links are
/// taken in the order of their interface indexes. Everything is read below
/// a root folder, "/" for the real system, so tests can lay out a fake tree.
/// Keeps no state between calls and only reads a few small files.
///
/// isOnline() also counts any other way out: the system's network
/// information (NetworkManager through QNetworkInformation) saying online,
/// or a default route (/proc/net/route, /proc/net/ipv6_route) over an
/// interface that is up. Only loopback and no route out is offline.
class DialUpLink
{
public:
    /// What the system's network information says.
    enum class Reachability { Unknown, Offline, Online };
    using ReachabilitySource = std::function<Reachability()>;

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

    /// True when the machine has a way out: a dial-up link that is up, the
    /// system's network information saying online (a default route with or
    /// without a confirmed connection to the internet), or a default route
    /// over an interface that is up. Any one is enough: NetworkManager does
    /// not see links it does not manage, and the route tables are read too.
    bool isOnline() const;
    /// Interfaces that are up, not loopback, and carry an IPv4 or IPv6
    /// default route that is up and not a reject route; sorted, no repeats.
    QStringList defaultRouteInterfaces() const;
    /// What the reachability source says; Unknown without one.
    Reachability reachability() const;
    /// Replaces where reachability() comes from. The real system's link asks
    /// systemReachability(); a link over another root asks nothing until
    /// given a source, so a fake tree is not mixed with the real machine.
    void setReachabilitySource(ReachabilitySource source);
    /// QNetworkInformation's reachability: Online and Site are online,
    /// Disconnected and Local offline. Loads a backend on first use
    /// (NetworkManager's if it answers on the system bus, else any backend
    /// that knows reachability); Unknown when none loads, before a
    /// QCoreApplication exists, or outside its thread.
    static Reachability systemReachability();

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
    bool interfaceIsUp(const QString &name) const;

    QString m_root;
    SignalSender m_sendSignal;
    ReachabilitySource m_reachability;
};

/// Tells when the network comes back, so a check that was refused or failed
/// for want of one can run again. backOnline() is raised when the system's
/// network information goes from offline (Disconnected, Local) to online
/// (Online, Site), and after a resume from suspend (logind's
/// PrepareForSleep(false) on the system bus) as soon as the probe says
/// online: at once, else at each retry interval until the retry limit.
class NetworkWatcher : public QObject
{
    Q_OBJECT
public:
    /// Says whether the machine is online; by default
    /// DialUpLink::current().isOnline().
    using OnlineProbe = std::function<bool()>;

    /// Watches the system bus and the system's network information.
    explicit NetworkWatcher(QObject *parent = nullptr);
    /// Watches logind on `bus` instead of the system bus (tests pass a private one).
    explicit NetworkWatcher(const QDBusConnection &bus, QObject *parent = nullptr);
    ~NetworkWatcher() override;

    /// Whether logind's sleep signal is subscribed (false without a bus).
    bool watchesSleep() const { return m_watchesSleep; }
    /// Whether a network information backend reports reachability changes.
    bool watchesReachability() const { return m_watchesReachability; }

    void setOnlineProbe(OnlineProbe probe);
    /// After a resume the probe is asked at once, then every `interval` ms
    /// until `limit` ms have passed (defaults 2 s and 120 s).
    void setResumeRetry(int interval, int limit);

signals:
    void backOnline();

private slots:
    void onPrepareForSleep(bool sleeping);

private:
    void onReachability(DialUpLink::Reachability now);
    void retryAfterResume();

    QDBusConnection m_bus;
    OnlineProbe m_probe;
    DialUpLink::Reachability m_last = DialUpLink::Reachability::Unknown;
    bool m_watchesSleep = false;
    bool m_watchesReachability = false;
    QTimer *m_resumeTimer;
    int m_retryLimit = 120000;
    int m_retriesLeft = 0;
};

/// Whether any dial-up connection is up (through DialUpLink::current()).
bool IsDialUpConnected();
/// Whether the machine has any way out (through DialUpLink::current()).
bool IsOnline();
/// Hangs up the first dial-up connection (through DialUpLink::current());
/// 0 when it did, non-zero when nothing was hung up.
int HangUpDialUp();
