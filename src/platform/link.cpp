#include "link.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkInformation>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>

#include <signal.h>

namespace {

constexpr int PppType = 512; // ARPHRD_PPP
constexpr int LoopbackType = 772; // ARPHRD_LOOPBACK
constexpr unsigned InterfaceUp = 0x1; // IFF_UP
constexpr unsigned InterfaceLoopback = 0x8; // IFF_LOOPBACK
constexpr unsigned RouteUp = 0x1; // RTF_UP
constexpr unsigned RouteReject = 0x200; // RTF_REJECT
// A route table with more lines than this is not read further: a full
// internet table holds hundreds of thousands, the default route among them
// is found long before on any desktop.
constexpr int MaxRouteLines = 100000;

const DialUpLink *installedLink = nullptr;

// Every file the probe reads is a line or two; never read more.
QString readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.read(256)).trimmed();
}

// Calls `take` with the fields of each line of a route table.
template <typename Take> void forEachRoute(const QString &path, Take take)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Files in /proc report a size of 0, so atEnd() would stop at once.
    for (int lines = 0; lines < MaxRouteLines; ++lines) {
        const QByteArray line = file.readLine(4096);
        if (line.isEmpty())
            break;
        take(line.simplified().split(' '));
    }
}

bool isAllZeroHex(const QByteArray &field)
{
    return !field.isEmpty() && std::all_of(field.begin(), field.end(), [](char c) { return c == '0'; });
}

unsigned hexField(const QByteArray &field, bool *ok)
{
    return field.toUInt(ok, 16);
}

DialUpLink::Reachability fromQt(QNetworkInformation::Reachability reachability)
{
    switch (reachability) {
    case QNetworkInformation::Reachability::Online:
    case QNetworkInformation::Reachability::Site:
        return DialUpLink::Reachability::Online;
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
        return DialUpLink::Reachability::Offline;
    case QNetworkInformation::Reachability::Unknown:
        break;
    }
    return DialUpLink::Reachability::Unknown;
}

// The process's network information, loaded once; nullptr when no backend
// that knows reachability loads.
QNetworkInformation *networkInformation()
{
    static bool tried = false;
    const QCoreApplication *app = QCoreApplication::instance();
    // Backends are plugins that talk through the event loop of the
    // application's thread.
    if (!tried && app && QThread::currentThread() == app->thread()) {
        tried = true;
        // NetworkManager's backend needs it on the system bus and declines to
        // load without it; the others (GLib's) watch the kernel's routes.
        if (!QNetworkInformation::loadBackendByName(u"networkmanager"))
            QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    }
    QNetworkInformation *info = QNetworkInformation::instance();
    return info && info->supports(QNetworkInformation::Feature::Reachability) ? info : nullptr;
}

} // namespace

DialUpLink::DialUpLink(QString root)
    : m_root(std::move(root))
    , m_sendSignal([](qint64 pid, int signal) { return ::kill(pid_t(pid), signal); })
{
    if (QDir(m_root).canonicalPath() == QStringLiteral("/"))
        m_reachability = &DialUpLink::systemReachability;
}

QString DialUpLink::path(const QString &relative) const
{
    return QDir(m_root).filePath(relative);
}

QStringList DialUpLink::activeLinks() const
{
    struct Link
    {
        int index;
        QString name;
    };
    QList<Link> links;
    const QDir net(path(QStringLiteral("sys/class/net")));
    const QStringList names
        = net.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString &name : names) {
        const QString base = net.filePath(name) + u'/';
        bool ok = false;
        if (readSmallFile(base + QStringLiteral("type")).toInt(&ok) != PppType || !ok)
            continue;
        // pppd raises the interface once the link is negotiated; a PPP
        // interface reports its operstate as "unknown" while it is up.
        const uint flags = readSmallFile(base + QStringLiteral("flags")).toUInt(&ok, 0);
        if (!ok || !(flags & InterfaceUp))
            continue;
        if (readSmallFile(base + QStringLiteral("operstate")) == u"down")
            continue;
        const int index = readSmallFile(base + QStringLiteral("ifindex")).toInt(&ok);
        links.append({ ok ? index : std::numeric_limits<int>::max(), name });
    }
    std::stable_sort(
        links.begin(), links.end(), [](const Link &a, const Link &b) { return a.index < b.index; });
    QStringList result;
    for (const Link &link : links)
        result.append(link.name);
    return result;
}

bool DialUpLink::IsDialUpConnected() const
{
    return !activeLinks().isEmpty();
}

bool DialUpLink::isOnline() const
{
    return IsDialUpConnected() || reachability() == Reachability::Online
        || !defaultRouteInterfaces().isEmpty();
}

DialUpLink::Reachability DialUpLink::reachability() const
{
    return m_reachability ? m_reachability() : Reachability::Unknown;
}

void DialUpLink::setReachabilitySource(ReachabilitySource source)
{
    m_reachability = std::move(source);
}

DialUpLink::Reachability DialUpLink::systemReachability()
{
    const QNetworkInformation *info = networkInformation();
    return info ? fromQt(info->reachability()) : Reachability::Unknown;
}

bool DialUpLink::interfaceIsUp(const QString &name) const
{
    if (name.isEmpty() || name == u"*" || name == u"." || name == u".." || name.contains(u'/'))
        return false;
    const QDir device(path(QStringLiteral("sys/class/net/") + name));
    // Without sysfs (some containers) the kernel's own word in the route
    // table is all there is: it keeps the flag up only on a live route.
    if (!device.exists())
        return name != u"lo";
    bool ok = false;
    const int type = readSmallFile(device.filePath(QStringLiteral("type"))).toInt(&ok);
    if (ok && type == LoopbackType)
        return false;
    const uint flags = readSmallFile(device.filePath(QStringLiteral("flags"))).toUInt(&ok, 0);
    if (ok && (flags & InterfaceLoopback))
        return false;
    const QString operstate = readSmallFile(device.filePath(QStringLiteral("operstate")));
    if (operstate == u"up")
        return true;
    // PPP, tun and some drivers report "unknown" while they carry traffic;
    // then the administrative flag decides. Any other state is down.
    if (operstate.isEmpty() || operstate == u"unknown")
        return ok && (flags & InterfaceUp);
    return false;
}

QStringList DialUpLink::defaultRouteInterfaces() const
{
    QStringList found;
    auto consider = [&](const QByteArray &device, unsigned flags) {
        const QString name = QString::fromLatin1(device);
        if ((flags & RouteUp) && !(flags & RouteReject) && !found.contains(name) && interfaceIsUp(name))
            found.append(name);
    };
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    forEachRoute(path(QStringLiteral("proc/net/route")), [&](const QList<QByteArray> &f) {
        if (f.size() < 8 || f[0] == "Iface")
            return;
        bool flagsOk = false;
        const unsigned flags = hexField(f[3], &flagsOk);
        if (flagsOk && isAllZeroHex(f[1]) && isAllZeroHex(f[7]))
            consider(f[0], flags);
    });
    // Destination, its prefix length, source, its prefix length, next hop,
    // metric, reference count, use, flags, device.
    forEachRoute(path(QStringLiteral("proc/net/ipv6_route")), [&](const QList<QByteArray> &f) {
        if (f.size() < 10)
            return;
        bool flagsOk = false;
        const unsigned flags = hexField(f[8], &flagsOk);
        if (flagsOk && f[0].size() == 32 && isAllZeroHex(f[0]) && isAllZeroHex(f[1]))
            consider(f[9], flags);
    });
    found.sort();
    return found;
}

// The pid in the interface's pid file, or 0 when there is no usable one.
qint64 DialUpLink::pppdPid(const QString &name) const
{
    for (const QString &folder : { QStringLiteral("run"), QStringLiteral("var/run") }) {
        const QString pidFile = path(folder + u'/' + name + QStringLiteral(".pid"));
        if (!QFile::exists(pidFile))
            continue;
        // pppd writes the pid alone on the first line.
        const QString first = readSmallFile(pidFile).section(u'\n', 0, 0).trimmed();
        bool ok = false;
        const qint64 pid = first.toLongLong(&ok);
        // 0 and negative pids would signal whole process groups.
        return ok && pid > 1 ? pid : 0;
    }
    return 0;
}

int DialUpLink::HangUpDialUp() const
{
    const QStringList links = activeLinks();
    if (links.isEmpty())
        return NoLink;
    const qint64 pid = pppdPid(links.first());
    if (pid == 0)
        return NoPidFile;
    if (readSmallFile(path(QStringLiteral("proc/%1/comm").arg(pid))) != u"pppd")
        return NotPppd;
    // SIGTERM makes pppd hang up and exit; nothing waits for the line to drop.
    return m_sendSignal(pid, SIGTERM) == 0 ? HungUp : SignalFailed;
}

void DialUpLink::setSignalSender(SignalSender sender)
{
    m_sendSignal = std::move(sender);
}

const DialUpLink &DialUpLink::current()
{
    static const DialUpLink realLink;
    return installedLink ? *installedLink : realLink;
}

void DialUpLink::install(const DialUpLink *link)
{
    installedLink = link;
}

bool IsDialUpConnected()
{
    return DialUpLink::current().IsDialUpConnected();
}

int HangUpDialUp()
{
    return DialUpLink::current().HangUpDialUp();
}

bool IsOnline()
{
    return DialUpLink::current().isOnline();
}

NetworkWatcher::NetworkWatcher(QObject *parent)
    : NetworkWatcher(QDBusConnection::systemBus(), parent)
{ }

NetworkWatcher::NetworkWatcher(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_probe([] { return DialUpLink::current().isOnline(); })
    , m_resumeTimer(new QTimer(this))
{
    m_resumeTimer->setInterval(2000);
    connect(m_resumeTimer, &QTimer::timeout, this, &NetworkWatcher::retryAfterResume);

    if (QNetworkInformation *info = networkInformation()) {
        m_watchesReachability = true;
        m_last = fromQt(info->reachability());
        connect(info, &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability now) { onReachability(fromQt(now)); });
    }
    // logind tells before the machine sleeps (true) and after it wakes (false).
    m_watchesSleep = m_bus.isConnected()
        && m_bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
            SLOT(onPrepareForSleep(bool)));
}

NetworkWatcher::~NetworkWatcher()
{
    if (m_watchesSleep) {
        m_bus.disconnect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
            SLOT(onPrepareForSleep(bool)));
    }
}

void NetworkWatcher::setOnlineProbe(OnlineProbe probe)
{
    m_probe = std::move(probe);
}

void NetworkWatcher::setResumeRetry(int interval, int limit)
{
    m_resumeTimer->setInterval(std::max(1, interval));
    m_retryLimit = std::max(0, limit);
}

void NetworkWatcher::onReachability(DialUpLink::Reachability now)
{
    const DialUpLink::Reachability before = m_last;
    m_last = now;
    // Unknown to online is a backend starting up, not the network returning.
    if (before == DialUpLink::Reachability::Offline && now == DialUpLink::Reachability::Online)
        emit backOnline();
}

void NetworkWatcher::onPrepareForSleep(bool sleeping)
{
    m_resumeTimer->stop();
    if (sleeping)
        return;
    // A wireless link takes a few seconds to come back after a resume; a
    // check started before it would only fail.
    m_retriesLeft = m_retryLimit / m_resumeTimer->interval();
    retryAfterResume();
}

void NetworkWatcher::retryAfterResume()
{
    if (m_probe && m_probe()) {
        m_resumeTimer->stop();
        emit backOnline();
        return;
    }
    if (m_retriesLeft-- > 0)
        m_resumeTimer->start();
    else
        m_resumeTimer->stop();
}
