#include "link.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <limits>

#include <signal.h>

namespace {

constexpr int PppType = 512; // ARPHRD_PPP
constexpr unsigned InterfaceUp = 0x1; // IFF_UP

const DialUpLink *installedLink = nullptr;

// Every file the probe reads is a line or two; never read more.
QString readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.read(256)).trimmed();
}

} // namespace

DialUpLink::DialUpLink(QString root)
    : m_root(std::move(root))
    , m_sendSignal([](qint64 pid, int signal) { return ::kill(pid_t(pid), signal); })
{ }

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
