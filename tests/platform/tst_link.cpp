/*
 * Tests dial-up link detection, hang-up, default-route and online checks, and the resume and
 * reachability watcher, using fake root trees and a private D-Bus. layOut builds each fake tree in
 * a temporary directory from compact spec strings, and a DialUpLink rooted there reads interfaces,
 * pid files, processes and route tables from it. Injected signal senders and reachability sources
 * stand in for real signal delivery and the real network. initTestCase starts the private bus,
 * points DBUS_SYSTEM_BUS_ADDRESS at it and starts mock logind and NetworkManager services; the
 * bus-dependent tests skip when any of these failed, and otherwise drive NetworkWatcher through
 * the mocks.
 */
#include "dbusmockservice.h"
#include "link.h"
#include "offlinerun.h"
#include "privatebus.h"
#include "privatehome.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// One recorded call of the injected signal sender, so tests can check exactly which pid got which
// signal without touching real processes.
struct Signal
{
    qint64 pid;
    int signal;
    // Defaulted equality lets QCOMPARE compare whole QList<Signal> values, as in the expected
    // single { pid, SIGTERM } entry.
    bool operator==(const Signal &) const = default;
};

// Lays out a fake root. Each spec is "kind:..." with fields joined by ":":
//   "if:name:ifindex:type:flags:operstate"   a network interface
//   "pid:folder:name:contents"               a pid file in run or var/run
//   "proc:pid:comm"                          a process
//   "route:iface:destination:flags:mask"     a line of /proc/net/route (hex)
//   "route6:iface:destination:length:flags"  a line of /proc/net/ipv6_route (hex)
void layOut(const QString &root, const QStringList &specs)
{
    // Creates the parent directories, then writes the text as Latin-1. The default mode truncates,
    // and Append adds to what earlier specs already wrote. A failing QVERIFY here returns from the
    // lambda only, so the remaining specs are still laid out.
    auto write = [&](const QString &relative, const QString &text, QIODevice::OpenMode mode = {}) {
        const QString path = root + u'/' + relative;
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | mode));
        file.write(text.toLatin1());
    };
    // Set after the first IPv4 route, so the header is written once, truncating any earlier file,
    // and every later route line is appended below it.
    bool routeHeader = false;
    for (const QString &spec : specs) {
        // f[0] is the kind and the rest are positional fields, so no field may contain ':'. IPv6
        // destinations are therefore given as 32 hex digits without colons.
        const QStringList f = spec.split(u':');
        if (f[0] == u"if") {
            // Example: "if:ppp0:7:512:0x1091:unknown" gives sys/class/net/ppp0/ with ifindex
            // "7\n", type "512\n", flags "0x1091\n" and operstate "unknown\n".
            const QString base = QStringLiteral("sys/class/net/") + f[1] + u'/';
            write(base + QStringLiteral("ifindex"), f[2] + u'\n');
            write(base + QStringLiteral("type"), f[3] + u'\n');
            write(base + QStringLiteral("flags"), f[4] + u'\n');
            write(base + QStringLiteral("operstate"), f[5] + u'\n');
        } else if (f[0] == u"pid") {
            // Contents go in verbatim, so a spec can carry a trailing newline, a second line or
            // junk. "pid:run:ppp0:4242\n" makes run/ppp0.pid holding "4242\n".
            write(f[1] + u'/' + f[2] + QStringLiteral(".pid"), f[3]);
        } else if (f[0] == u"proc") {
            // The pid field is just a directory name, so specs may create entries such as proc/0
            // or proc/-1 to show they are still refused.
            write(QStringLiteral("proc/") + f[1] + QStringLiteral("/comm"), f[2] + u'\n');
        } else if (f[0] == u"route") {
            // As the kernel writes it: a header, tabs, padding at the end.
            if (!routeHeader)
                write(QStringLiteral("proc/net/route"),
                    QStringLiteral(
                        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
                        "\tWindow\tIRTT                                                       \n"));
            routeHeader = true;
            // Example: "route:eth0:00000000:0003:00000000" appends eth0, destination 00000000, the
            // fixed gateway, flags 0003, refcount and use 0, metric 100, mask 00000000, then zeros
            // and trailing spaces, all tab-separated.
            write(QStringLiteral("proc/net/route"),
                QStringLiteral("%1\t%2\t0100A8C0\t%3\t0\t0\t100\t%4\t0\t0\t0               \n")
                    .arg(f[1], f[2], f[3], f[4]),
                QIODevice::Append);
        } else if (f[0] == u"route6") {
            // The arguments are reordered against the spec: "route6:wlan0:<Zero6>:00:00000003"
            // yields destination, length 00, a zero source, next hop, metric, refcount, use, flags
            // 00000003, and then "   wlan0", right-justified to eight characters. No header is
            // written, and every line is appended.
            write(QStringLiteral("proc/net/ipv6_route"),
                QStringLiteral("%1 %2 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
                               "00000400 00000001 00000000 %3 %4\n")
                    .arg(f[2], f[3], f[4], f[1].rightJustified(8)),
                QIODevice::Append);
        }
    }
}

// The all-zero IPv6 destination as 32 hex digits; with prefix length 00 it forms the default-route
// rows in the online data.
const QString Zero6 = QStringLiteral("00000000000000000000000000000000");

} // namespace

// Test fixture: one private bus and two mock services, started once for the whole run. Each
// failure is kept as a problem string, so the tests that need that piece skip instead of failing.
class TestLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void probe_data();
    void probe();
    void failedSignalIsReported();
    void freeFunctionsUseTheInstalledLink();
    void realSystemHasNoDialUpLink();

    void online_data();
    void online();
    void reachabilityCounts_data();
    void reachabilityCounts();
    void offlineInNetworkNamespace();

    void resumeRaisesBackOnline();
    void resumeWaitsForTheNetwork();
    void resumeGivesUpAfterTheLimit();
    void sleepSignalFromAnotherSenderIsIgnored();
    void noBusNoSleepWatch();
    void networkManagerReachability();

private:
    void emitFromLogind(bool sleeping);
    void setNetworkManagerState(uint state);
    void skipWithoutLogind();

    // One private bus stands in for the system bus of this process: the
    // network information backend connects to "the system bus" and nothing else.
    PrivateBus m_systemBus;
    // Mock logind, driven through emitFromLogind to send PrepareForSleep.
    DBusMockService m_logind;
    // Mock NetworkManager, started in the disconnected state and moved through
    // setNetworkManagerState.
    DBusMockService m_networkManager;
    // Empty when the private bus started. When it is not empty, the two mock problems stay empty,
    // because initTestCase returns before starting them, so every bus test must check this first.
    QString m_busProblem;
    QString m_logindProblem;
    QString m_networkManagerProblem;
};

namespace {

// NetworkManager's global states.
constexpr uint NmDisconnected = 20;
constexpr uint NmConnectedLocal = 50;
constexpr uint NmConnectedSite = 60;
constexpr uint NmConnectedGlobal = 70;

} // namespace

void TestLink::initTestCase()
{
    // Without a bus the mocks cannot start, so only the bus problem is recorded.
    if (!m_systemBus.start()) {
        m_busProblem = m_systemBus.errorString();
        return;
    }
    // Before anything in this process connects to the system bus, which
    // happens once: from here on it is the private one.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_systemBus.address().toUtf8());
    // The mock is registered under logind's well-known name, which NetworkWatcher expects as the
    // sender of PrepareForSleep.
    if (!m_logind.start(m_systemBus, QStringLiteral("logind"), QStringLiteral("org.freedesktop.login1")))
        m_logindProblem = m_logind.errorString();
    // The JSON template seeds State with NmDisconnected (20), so systemReachability starts
    // Offline.
    if (!m_networkManager.start(m_systemBus, QStringLiteral("networkmanager"),
            QStringLiteral("org.freedesktop.NetworkManager"),
            QStringLiteral("{\"State\": %1}").arg(NmDisconnected)))
        m_networkManagerProblem = m_networkManager.errorString();
}

void TestLink::cleanupTestCase()
{
    // The mocks stop before the bus they are attached to.
    m_networkManager.stop();
    m_logind.stop();
    m_systemBus.stop();
}

void TestLink::probe_data()
{
    QTest::addColumn<QStringList>("tree");
    // Expected activeLinks(), in the order the link lists them.
    QTest::addColumn<QStringList>("active");
    // Expected HangUpDialUp() result code.
    QTest::addColumn<int>("hangUp");
    QTest::addColumn<qint64>("signalled"); // 0: no signal may go out

    // Loopback, ethernet, wireless and tun specs serve as controls. Only ppp0, with type 512, is
    // expected to count as a link. tun0 shares its flags and operstate, so the type is what tells
    // them apart.
    const QString lo = QStringLiteral("if:lo:1:772:0x9:unknown");
    const QString eth = QStringLiteral("if:eth0:2:1:0x1003:up");
    const QString wlan = QStringLiteral("if:wlan0:3:1:0x1003:up");
    const QString tun = QStringLiteral("if:tun0:4:65534:0x1091:unknown");
    const QString ppp0 = QStringLiteral("if:ppp0:7:512:0x1091:unknown");
    // The process whose pid the pid files name; its comm must read exactly pppd.
    const QString pppd = QStringLiteral("proc:4242:pppd");

    QTest::newRow("empty root") << QStringList() << QStringList() << DialUpLink::NoLink << qint64(0);
    // Even with a pid file and a live pppd behind tun0, nothing is a link and nothing is
    // signalled.
    QTest::newRow("no link: loopback, ethernet, wireless, tun")
        << QStringList { lo, eth, wlan, tun, QStringLiteral("pid:run:tun0:4242\n"), pppd } << QStringList()
        << DialUpLink::NoLink << qint64(0);
    QTest::newRow("one link") << QStringList { lo, eth, ppp0, QStringLiteral("pid:run:ppp0:4242\n"), pppd }
                              << QStringList { "ppp0" } << DialUpLink::HungUp << qint64(4242);
    QTest::newRow("one link, operstate up") << QStringList { QStringLiteral("if:ppp0:7:512:0x1091:up"),
        QStringLiteral("pid:run:ppp0:4242\n"), pppd }
                                            << QStringList { "ppp0" } << DialUpLink::HungUp << qint64(4242);
    QTest::newRow("pid file in /var/run only")
        << QStringList { ppp0, QStringLiteral("pid:var/run:ppp0:4242\n"), pppd } << QStringList { "ppp0" }
        << DialUpLink::HungUp << qint64(4242);
    // Both pid files name live pppd processes, yet run/ppp0.pid is read first, so 4242 gets the
    // signal.
    QTest::newRow("/run wins over /var/run") << QStringList { ppp0, QStringLiteral("pid:run:ppp0:4242\n"),
        QStringLiteral("pid:var/run:ppp0:5555\n"), pppd, QStringLiteral("proc:5555:pppd") }
                                             << QStringList { "ppp0" } << DialUpLink::HungUp << qint64(4242);
    // ppp1 has ifindex 5 and ppp0 has 9, so ppp1 is listed first. Only that first link is hung up,
    // which is why only its pid, 4343, is signalled.
    QTest::newRow("two links: first by interface index, not by name")
        << QStringList { QStringLiteral("if:ppp0:9:512:0x1091:unknown"),
               QStringLiteral("if:ppp1:5:512:0x1091:unknown"), QStringLiteral("pid:run:ppp0:4242\n"),
               QStringLiteral("pid:run:ppp1:4343\n"), pppd, QStringLiteral("proc:4343:pppd") }
        << QStringList { "ppp1", "ppp0" } << DialUpLink::HungUp << qint64(4343);
    // Flags 0x1090 differ from 0x1091 only in the lowest bit, and operstate is down; the interface
    // is no link at all.
    QTest::newRow("link down") << QStringList { QStringLiteral("if:ppp0:7:512:0x1090:down"),
        QStringLiteral("pid:run:ppp0:4242\n"), pppd }
                               << QStringList() << DialUpLink::NoLink << qint64(0);
    // The flag bit is set but operstate reads down, which is still no link.
    QTest::newRow("flag up, carrier down") << QStringList { QStringLiteral("if:ppp0:7:512:0x1091:down"),
        QStringLiteral("pid:run:ppp0:4242\n"), pppd }
                                           << QStringList() << DialUpLink::NoLink << qint64(0);
    QTest::newRow("down link first, up link second")
        << QStringList { QStringLiteral("if:ppp0:5:512:0x1090:down"),
               QStringLiteral("if:ppp1:6:512:0x1091:unknown"), QStringLiteral("pid:run:ppp0:4242\n"),
               QStringLiteral("pid:run:ppp1:4343\n"), pppd, QStringLiteral("proc:4343:pppd") }
        << QStringList { "ppp1" } << DialUpLink::HungUp << qint64(4343);
    // The link is seen, but without run/ppp0.pid or var/run/ppp0.pid there is nothing to signal.
    QTest::newRow("no pid file") << QStringList { ppp0, pppd } << QStringList { "ppp0" }
                                 << DialUpLink::NoPidFile << qint64(0);
    QTest::newRow("pid file of another interface")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp1:4242\n"), pppd } << QStringList { "ppp0" }
        << DialUpLink::NoPidFile << qint64(0);
    // The pid must belong to pppd: a process named bash, or one named pppdump (which only starts
    // with pppd), gives NotPppd.
    QTest::newRow("pid of a process that is not pppd")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:4242\n"), QStringLiteral("proc:4242:bash") }
        << QStringList { "ppp0" } << DialUpLink::NotPppd << qint64(0);
    QTest::newRow("name that only begins with pppd")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:4242\n"), QStringLiteral("proc:4242:pppdump") }
        << QStringList { "ppp0" } << DialUpLink::NotPppd << qint64(0);
    // No proc entry for the pid counts as NotPppd, not as NoPidFile.
    QTest::newRow("pid of a process that is gone")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:4242\n") } << QStringList { "ppp0" }
        << DialUpLink::NotPppd << qint64(0);
    // An unparsable pid is treated as if the file were missing.
    QTest::newRow("pid file with junk") << QStringList { ppp0, QStringLiteral("pid:run:ppp0:abc\n"), pppd }
                                        << QStringList { "ppp0" } << DialUpLink::NoPidFile << qint64(0);
    // Pids 0 and -1 are refused as NoPidFile even though matching proc entries exist, so no signal
    // can reach a process group or every process.
    QTest::newRow("pid 0 would hit the process group")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:0\n"), QStringLiteral("proc:0:pppd") }
        << QStringList { "ppp0" } << DialUpLink::NoPidFile << qint64(0);
    QTest::newRow("negative pid would hit every process")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:-1\n"), QStringLiteral("proc:-1:pppd") }
        << QStringList { "ppp0" } << DialUpLink::NoPidFile << qint64(0);
    // Only the first line is the pid; the interface name after it does not spoil the parse.
    QTest::newRow("pid file with interface name on second line")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:4242\nppp0\n"), pppd } << QStringList { "ppp0" }
        << DialUpLink::HungUp << qint64(4242);
}

void TestLink::probe()
{
    QFETCH(QStringList, tree);
    QFETCH(QStringList, active);
    QFETCH(int, hangUp);
    QFETCH(qint64, signalled);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    layOut(root.path(), tree);

    DialUpLink link(root.path());
    QList<Signal> sent;
    // The sender replaces real signal delivery. It records each call and returns 0 for success.
    link.setSignalSender([&](qint64 pid, int signal) {
        sent.append({ pid, signal });
        return 0;
    });

    // Probing with activeLinks and IsDialUpConnected must never signal anything; only HangUpDialUp
    // may.
    QCOMPARE(link.activeLinks(), active);
    QCOMPARE(link.IsDialUpConnected(), !active.isEmpty());
    QCOMPARE(sent.size(), 0);

    QCOMPARE(link.HangUpDialUp(), hangUp);
    // At most one SIGTERM goes out, to the expected pid; for signalled == 0 the list must stay
    // empty.
    const QList<Signal> expected = signalled ? QList<Signal> { { signalled, SIGTERM } } : QList<Signal>();
    QCOMPARE(sent, expected);
}

void TestLink::failedSignalIsReported()
{
    QTemporaryDir root;
    layOut(root.path(),
        { QStringLiteral("if:ppp0:7:512:0x1091:unknown"), QStringLiteral("pid:run:ppp0:4242\n"),
            QStringLiteral("proc:4242:pppd") });
    DialUpLink link(root.path());
    int calls = 0;
    // Returning -1 makes the send fail.
    link.setSignalSender([&](qint64, int) {
        ++calls;
        return -1;
    });
    QCOMPARE(link.HangUpDialUp(), DialUpLink::SignalFailed);
    // The failure is reported after a single attempt, with no retry.
    QCOMPARE(calls, 1);
}

void TestLink::freeFunctionsUseTheInstalledLink()
{
    QTemporaryDir root;
    layOut(root.path(),
        { QStringLiteral("if:ppp0:7:512:0x1091:unknown"), QStringLiteral("pid:run:ppp0:4242\n"),
            QStringLiteral("proc:4242:pppd") });
    DialUpLink fake(root.path());
    QList<Signal> sent;
    fake.setSignalSender([&](qint64 pid, int signal) {
        sent.append({ pid, signal });
        return 0;
    });

    // While fake is installed, the free functions IsDialUpConnected and HangUpDialUp go through
    // it, so its tree and sender are used.
    DialUpLink::install(&fake);
    QCOMPARE(&DialUpLink::current(), &fake);
    // Results are kept in locals and checked only after install(nullptr) has run.
    const bool connected = IsDialUpConnected();
    const int result = HangUpDialUp();
    DialUpLink::install(nullptr);

    QVERIFY(connected);
    QCOMPARE(result, DialUpLink::HungUp);
    QCOMPARE(sent, (QList<Signal> { { 4242, SIGTERM } }));
    // With nothing installed, current() falls back to a link rooted at "/".
    QCOMPARE(DialUpLink::current().root(), QStringLiteral("/"));
}

// These machines have no PPP: the real probe sees no link and sends nothing.
void TestLink::realSystemHasNoDialUpLink()
{
    DialUpLink real;
    QList<Signal> sent;
    // Even on the real root, the sender is injected, so nothing real is signalled if a link did
    // exist.
    real.setSignalSender([&](qint64 pid, int signal) {
        sent.append({ pid, signal });
        return 0;
    });
    QCOMPARE(real.activeLinks(), QStringList());
    QVERIFY(!real.IsDialUpConnected());
    QCOMPARE(real.HangUpDialUp(), DialUpLink::NoLink);
    QVERIFY(sent.isEmpty());

    // The free function with nothing installed uses the real root as well.
    QVERIFY(!IsDialUpConnected());
}

void TestLink::online_data()
{
    QTest::addColumn<QStringList>("tree");
    // Expected defaultRouteInterfaces(), each interface listed once.
    QTest::addColumn<QStringList>("routes"); // interfaces with a usable default route
    // Expected IsDialUpConnected(); a PPP link makes the tree online even without a route.
    QTest::addColumn<bool>("dialUp");

    const QString lo = QStringLiteral("if:lo:1:772:0x9:unknown");
    const QString eth = QStringLiteral("if:eth0:2:1:0x1003:up");
    const QString ethDown = QStringLiteral("if:eth0:2:1:0x1002:down");
    const QString wlan = QStringLiteral("if:wlan0:3:1:0x1003:up");
    // Destination 0, mask 0 and flags 0003 make this a usable default route. The flag variants
    // below show that flags 0002 are not up and flags 0201 are rejected as unreachable.
    const QString ethRoute = QStringLiteral("route:eth0:00000000:0003:00000000");
    // The kernel's own unreachable default route, present in every IPv6 table.
    const QString loReject6 = QStringLiteral("route6:lo:") + Zero6 + QStringLiteral(":00:00200200");
    // A network route with a non-zero mask, never a default.
    const QString lanRoute = QStringLiteral("route:eth0:0000A8C0:0001:00FFFFFF");

    QTest::newRow("empty root") << QStringList() << QStringList() << false;
    QTest::newRow("only loopback") << QStringList { lo, loReject6,
        QStringLiteral("route:lo:0000007F:0001:000000FF") }
                                   << QStringList() << false;
    QTest::newRow("default route on eth0 up")
        << QStringList { lo, eth, ethRoute, lanRoute, loReject6 } << QStringList { "eth0" } << false;
    QTest::newRow("default route on an interface that is down")
        << QStringList { lo, ethDown, ethRoute, loReject6 } << QStringList() << false;
    // A default route counts only when operstate is up, or unknown with the flag bit set as on
    // tun0; down, lowerlayerdown and dormant all exclude it.
    QTest::newRow("flag up, no carrier")
        << QStringList { lo, QStringLiteral("if:eth0:2:1:0x1003:lowerlayerdown"), ethRoute } << QStringList()
        << false;
    QTest::newRow("wireless still authenticating") << QStringList {
        QStringLiteral("if:wlan0:3:1:0x1003:dormant"), QStringLiteral("route:wlan0:00000000:0003:00000000")
    } << QStringList() << false;
    QTest::newRow("network route only, no default")
        << QStringList { lo, eth, lanRoute } << QStringList() << false;
    QTest::newRow("destination 0 with a mask is no default route")
        << QStringList { eth, QStringLiteral("route:eth0:00000000:0001:000000FF") } << QStringList() << false;
    QTest::newRow("default route not up")
        << QStringList { eth, QStringLiteral("route:eth0:00000000:0002:00000000") } << QStringList() << false;
    QTest::newRow("unreachable default route")
        << QStringList { eth, QStringLiteral("route:eth0:00000000:0201:00000000") } << QStringList() << false;
    QTest::newRow("default route on loopback")
        << QStringList { lo, QStringLiteral("route:lo:00000000:0001:00000000") } << QStringList() << false;
    QTest::newRow("ipv6 default on wlan0") << QStringList { lo, wlan, loReject6,
        QStringLiteral("route6:wlan0:") + Zero6 + QStringLiteral(":00:00000003") }
                                           << QStringList { "wlan0" } << false;
    QTest::newRow("ipv6 default on loopback, even if up")
        << QStringList { lo, QStringLiteral("route6:lo:") + Zero6 + QStringLiteral(":00:00000001") }
        << QStringList() << false;
    // IPv6 needs destination zero and length 00: a length of 60 (hex), i.e. ::/96, or a link-local
    // destination does not count.
    QTest::newRow("ipv6 ::/96 is no default route")
        << QStringList { wlan, QStringLiteral("route6:wlan0:") + Zero6 + QStringLiteral(":60:00000001") }
        << QStringList() << false;
    QTest::newRow("ipv6 link-local only")
        << QStringList { wlan, QStringLiteral("route6:wlan0:fe800000000000000000000000000000:40:00000001") }
        << QStringList() << false;
    // eth0 carries two IPv4 default routes but appears once in the result.
    QTest::newRow("ipv4 and ipv6 on two interfaces, listed once each")
        << QStringList { eth, wlan, ethRoute, QStringLiteral("route:eth0:00000000:0003:00000000"),
               QStringLiteral("route6:wlan0:") + Zero6 + QStringLiteral(":00:00000003") }
        << QStringList { "eth0", "wlan0" } << false;
    QTest::newRow("one default route down, the other up")
        << QStringList { ethDown, wlan, ethRoute, QStringLiteral("route:wlan0:00000000:0003:00000000") }
        << QStringList { "wlan0" } << false;
    QTest::newRow("VPN tunnel: operstate unknown, flag up") << QStringList {
        QStringLiteral("if:tun0:4:65534:0x1091:unknown"), QStringLiteral("route:tun0:00000000:0001:00000000")
    } << QStringList { "tun0" } << false;
    QTest::newRow("tunnel with its flag down") << QStringList {
        QStringLiteral("if:tun0:4:65534:0x1090:unknown"), QStringLiteral("route:tun0:00000000:0001:00000000")
    } << QStringList() << false;
    // With no sysfs entry for veth0, the route table alone decides, and the route is accepted.
    QTest::newRow("no sysfs entry: the route table's word")
        << QStringList { QStringLiteral("route:veth0:00000000:0003:00000000") } << QStringList { "veth0" }
        << false;
    // dialUp true with no routes: isOnline is still true through the dial-up link alone.
    QTest::newRow("PPP link, no route table")
        << QStringList { lo, QStringLiteral("if:ppp0:7:512:0x1091:unknown") } << QStringList() << true;
    QTest::newRow("PPP link with its default route") << QStringList { lo,
        QStringLiteral("if:ppp0:7:512:0x1091:unknown"), QStringLiteral("route:ppp0:00000000:0001:00000000") }
                                                     << QStringList { "ppp0" } << true;
}

void TestLink::online()
{
    QFETCH(QStringList, tree);
    QFETCH(QStringList, routes);
    QFETCH(bool, dialUp);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    layOut(root.path(), tree);
    DialUpLink link(root.path());

    QCOMPARE(link.defaultRouteInterfaces(), routes);
    QCOMPARE(link.IsDialUpConnected(), dialUp);
    // A fake tree is not mixed with what the real machine's network says.
    QCOMPARE(link.reachability(), DialUpLink::Reachability::Unknown);
    // Expected rule for a fake tree: online when dial-up is connected or any default-route
    // interface exists.
    QCOMPARE(link.isOnline(), dialUp || !routes.isEmpty());

    // The free IsOnline must give the same answer through the installed link.
    DialUpLink::install(&link);
    const bool online = IsOnline();
    DialUpLink::install(nullptr);
    QCOMPARE(online, dialUp || !routes.isEmpty());
}

void TestLink::reachabilityCounts_data()
{
    QTest::addColumn<bool>("route");
    QTest::addColumn<DialUpLink::Reachability>("reachability");
    // Expected isOnline: a default route, or a source that says Online. For example, no route with
    // Unknown gives false.
    QTest::addColumn<bool>("online");

    using R = DialUpLink::Reachability;
    QTest::newRow("no route, network says online") << false << R::Online << true;
    QTest::newRow("no route, network says offline") << false << R::Offline << false;
    QTest::newRow("no route, network does not know") << false << R::Unknown << false;
    // A link the network manager does not manage still counts.
    QTest::newRow("route, network says offline") << true << R::Offline << true;
    QTest::newRow("route, network says online") << true << R::Online << true;
}

void TestLink::reachabilityCounts()
{
    QFETCH(bool, route);
    QFETCH(DialUpLink::Reachability, reachability);
    QFETCH(bool, online);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QStringList tree { QStringLiteral("if:lo:1:772:0x9:unknown"), QStringLiteral("if:eth0:2:1:0x1003:up") };
    if (route)
        tree << QStringLiteral("route:eth0:00000000:0003:00000000");
    layOut(root.path(), tree);

    DialUpLink link(root.path());
    int asked = 0;
    // The source replaces the system query. The asked counter shows it is consulted on more than
    // one call rather than read once and stored.
    link.setReachabilitySource([&] {
        ++asked;
        return reachability;
    });
    QCOMPARE(link.reachability(), reachability);
    QCOMPARE(link.isOnline(), online);
    QVERIFY(asked >= 2);
}

// The real probe, run where the machine has loopback and nothing else.
void TestLink::offlineInNetworkNamespace()
{
    // Skips with the reason when a run in an isolated network namespace cannot be set up here.
    if (const QString why = OfflineRun::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));

    // No network manager to ask: the system bus of this test holds a mock,
    // and the real one, if any, sits outside the namespace.
    const OfflineRun::Result probe = OfflineRun::run(QStringLiteral(LINK_PROBE), {}, 30000);
    // Runs the LINK_PROBE helper with a 30000 ms limit; ok false carries the problem text.
    QVERIFY2(probe.ok, qPrintable(probe.problem));
    const QStringList lines = QString::fromUtf8(probe.out).split(u'\n');
    // The expected output "offline\nno dial-up\n" splits into three parts, and the last is empty
    // because of the trailing newline.
    QVERIFY2(lines.size() >= 3, qPrintable(lines.join(u'|')));
    QCOMPARE(lines.at(0), QStringLiteral("offline"));
    QCOMPARE(lines.at(1), QStringLiteral("no dial-up"));
    QCOMPARE(lines.at(2), QString());
}

void TestLink::skipWithoutLogind()
{
    // The bus is checked first: when it failed, m_logindProblem was never set.
    if (!m_busProblem.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private bus: ") + m_busProblem));
    if (!m_logindProblem.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no mock logind: ") + m_logindProblem));
}

void TestLink::emitFromLogind(bool sleeping)
{
    // Asks the mock's EmitSignal method to send PrepareForSleep from logind's own bus name. That
    // sender is the one the watcher accepts.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.DBus.Mock"),
        QStringLiteral("EmitSignal"));
    // Arguments are the interface, the member, the signature "b", and one bool wrapped in
    // QDBusVariant; true means going to sleep, false means resuming.
    call << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForSleep")
         << QStringLiteral("b")
         << QVariant::fromValue(QVariantList { QVariant::fromValue(QDBusVariant(sleeping)) });
    // A blocking call, so the signal has been sent before the test goes on to wait for its effect.
    const QDBusMessage reply = QDBusConnection::systemBus().call(call);
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
}

void TestLink::resumeRaisesBackOnline()
{
    skipWithoutLogind();
    // Without an explicit connection the watcher uses the system bus, which here is the private
    // one.
    NetworkWatcher watcher;
    QVERIFY(watcher.watchesSleep());
    int asked = 0;
    watcher.setOnlineProbe([&] {
        ++asked;
        return true;
    });
    QSignalSpy back(&watcher, &NetworkWatcher::backOnline);

    // Going to sleep is not coming back.
    emitFromLogind(true);
    // Only the resume (false) probes and raises backOnline, and it probes exactly once when the
    // first answer is yes.
    emitFromLogind(false);
    QVERIFY(back.wait(10000));
    QCOMPARE(back.size(), 1);
    QCOMPARE(asked, 1);

    // Each further resume probes again and emits again.
    emitFromLogind(false);
    QTRY_COMPARE(back.size(), 2);
}

void TestLink::resumeWaitsForTheNetwork()
{
    skipWithoutLogind();
    NetworkWatcher watcher(QDBusConnection::systemBus());
    // Retry every 20 ms, for at most 10000 ms.
    watcher.setResumeRetry(20, 10000);
    int asked = 0;
    // The wireless link is back at the fourth look.
    watcher.setOnlineProbe([&] { return ++asked >= 4; });
    QSignalSpy back(&watcher, &NetworkWatcher::backOnline);

    emitFromLogind(false);
    QTRY_COMPARE(back.size(), 1);
    // One probe at the resume, then three retries, the last of which succeeds.
    QCOMPARE(asked, 4);
    // Once it is back nobody asks again.
    QVERIFY(!back.wait(200));
    QCOMPARE(asked, 4);
}

void TestLink::resumeGivesUpAfterTheLimit()
{
    skipWithoutLogind();
    NetworkWatcher watcher(QDBusConnection::systemBus());
    // With 20 ms steps and a 100 ms limit: 1 + 100 / 20 = 6 probes, and then it stops.
    watcher.setResumeRetry(20, 100);
    int asked = 0;
    watcher.setOnlineProbe([&] {
        ++asked;
        return false;
    });
    QSignalSpy back(&watcher, &NetworkWatcher::backOnline);

    emitFromLogind(false);
    // Once at the resume, then every 20 ms for 100 ms.
    QTRY_COMPARE(asked, 6);
    QVERIFY(!back.wait(300));
    QCOMPARE(asked, 6);

    // Going to sleep while it still waits ends the waiting.
    asked = 0;
    // A long limit, so only the sleep signal can end this wait.
    watcher.setResumeRetry(20, 100000);
    emitFromLogind(false);
    QTRY_VERIFY(asked >= 2);
    emitFromLogind(true);
    const int before = asked;
    QVERIFY(!back.wait(200));
    // One more probe may still land after the sleep signal; anything beyond that would mean
    // polling went on.
    QVERIFY(asked <= before + 1);
}

void TestLink::sleepSignalFromAnotherSenderIsIgnored()
{
    skipWithoutLogind();
    NetworkWatcher watcher(QDBusConnection::systemBus());
    watcher.setOnlineProbe([] { return true; });
    QSignalSpy back(&watcher, &NetworkWatcher::backOnline);

    // Anyone on the bus can send a signal with logind's path and interface.
    const QString name = QStringLiteral("impostor");
    {
        // A second connection has its own unique name, so its signal cannot come from the name
        // that owns org.freedesktop.login1.
        QDBusConnection impostor = QDBusConnection::connectToBus(m_systemBus.address(), name);
        QVERIFY(impostor.isConnected());
        QDBusMessage fake = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        fake << false;
        QVERIFY(impostor.send(fake));
    }
    // The block has already destroyed the connection object before the named connection is
    // removed.
    QDBusConnection::disconnectFromBus(name);
    // logind's own signal, sent after the impostor's, is the only one taken.
    emitFromLogind(false);
    QVERIFY(back.wait(10000));
    // A second backOnline within 200 ms would mean the impostor's signal was taken as well.
    QVERIFY(!back.wait(200));
    QCOMPARE(back.size(), 1);
}

void TestLink::noBusNoSleepWatch()
{
    const QString name = QStringLiteral("nowhere");
    {
        // Connecting to a nonexistent socket fails, and the watcher must then report that it
        // watches no sleep.
        NetworkWatcher watcher(
            QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), name));
        QVERIFY(!watcher.watchesSleep());
    }
    // The watcher is destroyed in the block above before the connection it used is dropped.
    QDBusConnection::disconnectFromBus(name);
}

void TestLink::setNetworkManagerState(uint state)
{
    // The mock method SetGlobalConnectionState takes the new state as a uint; the watcher and
    // systemReachability learn of the change asynchronously.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.NetworkManager"),
        QStringLiteral("/org/freedesktop/NetworkManager"), QStringLiteral("org.freedesktop.DBus.Mock"),
        QStringLiteral("SetGlobalConnectionState"));
    call << state;
    const QDBusMessage reply = QDBusConnection::systemBus().call(call);
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
}

void TestLink::networkManagerReachability()
{
    if (!m_busProblem.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private bus: ") + m_busProblem));
    if (!m_networkManagerProblem.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no mock NetworkManager: ") + m_networkManagerProblem));

    // The real machine's probe asks NetworkManager, here the mock, which
    // starts disconnected.
    QCOMPARE(DialUpLink::systemReachability(), DialUpLink::Reachability::Offline);
    QCOMPARE(DialUpLink().reachability(), DialUpLink::Reachability::Offline);

    NetworkWatcher watcher(QDBusConnection::systemBus());
    QVERIFY(watcher.watchesReachability());
    QSignalSpy back(&watcher, &NetworkWatcher::backOnline);

    // Offline to Online is a return, so exactly one backOnline.
    setNetworkManagerState(NmConnectedGlobal);
    QVERIFY(back.wait(10000));
    QCOMPARE(back.size(), 1);
    QCOMPARE(DialUpLink::systemReachability(), DialUpLink::Reachability::Online);

    // A fake tree with no route out is online when the network says so.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    DialUpLink fake(root.path());
    // An empty tree has no route, so it is offline until a source says Online.
    QVERIFY(!fake.isOnline());
    fake.setReachabilitySource(&DialUpLink::systemReachability);
    QVERIFY(fake.isOnline());

    // Online to online (a default route but no internet) is not a return.
    setNetworkManagerState(NmConnectedSite);
    // NmConnectedSite (60) still maps to Online, so this step raises no backOnline.
    QTRY_COMPARE(DialUpLink::systemReachability(), DialUpLink::Reachability::Online);
    // Local only is offline; so is disconnected.
    setNetworkManagerState(NmConnectedLocal);
    // NmConnectedLocal (50) maps to Offline, and with no route the fake goes offline too.
    QTRY_COMPARE(DialUpLink::systemReachability(), DialUpLink::Reachability::Offline);
    QVERIFY(!fake.isOnline());
    setNetworkManagerState(NmDisconnected);
    QTRY_COMPARE(DialUpLink::systemReachability(), DialUpLink::Reachability::Offline);
    // Neither the Online to Online step nor the two Offline steps raised a return.
    QCOMPARE(back.size(), 1);

    // Offline to Site is Offline to Online again, so the second backOnline arrives.
    setNetworkManagerState(NmConnectedSite);
    QVERIFY(back.wait(10000));
    QCOMPARE(back.size(), 2);
    QVERIFY(fake.isOnline());
}

QTEST_GUILESS_MAIN(TestLink)
#include "tst_link.moc"
