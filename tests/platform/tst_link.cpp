#include "link.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

struct Signal
{
    qint64 pid;
    int signal;
    bool operator==(const Signal &) const = default;
};

// Lays out a fake root. Each spec is "kind:..." with fields joined by ":":
//   "if:name:ifindex:type:flags:operstate"   a network interface
//   "pid:folder:name:contents"               a pid file in run or var/run
//   "proc:pid:comm"                          a process
void layOut(const QString &root, const QStringList &specs)
{
    auto write = [&](const QString &relative, const QString &text) {
        const QString path = root + u'/' + relative;
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toLatin1());
    };
    for (const QString &spec : specs) {
        const QStringList f = spec.split(u':');
        if (f[0] == u"if") {
            const QString base = QStringLiteral("sys/class/net/") + f[1] + u'/';
            write(base + QStringLiteral("ifindex"), f[2] + u'\n');
            write(base + QStringLiteral("type"), f[3] + u'\n');
            write(base + QStringLiteral("flags"), f[4] + u'\n');
            write(base + QStringLiteral("operstate"), f[5] + u'\n');
        } else if (f[0] == u"pid") {
            write(f[1] + u'/' + f[2] + QStringLiteral(".pid"), f[3]);
        } else if (f[0] == u"proc") {
            write(QStringLiteral("proc/") + f[1] + QStringLiteral("/comm"), f[2] + u'\n');
        }
    }
}

} // namespace

class TestLink : public QObject
{
    Q_OBJECT

private slots:
    void probe_data();
    void probe();
    void failedSignalIsReported();
    void freeFunctionsUseTheInstalledLink();
    void realSystemHasNoDialUpLink();
};

void TestLink::probe_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("active");
    QTest::addColumn<int>("hangUp");
    QTest::addColumn<qint64>("signalled"); // 0: no signal may go out

    const QString lo = QStringLiteral("if:lo:1:772:0x9:unknown");
    const QString eth = QStringLiteral("if:eth0:2:1:0x1003:up");
    const QString wlan = QStringLiteral("if:wlan0:3:1:0x1003:up");
    const QString tun = QStringLiteral("if:tun0:4:65534:0x1091:unknown");
    const QString ppp0 = QStringLiteral("if:ppp0:7:512:0x1091:unknown");
    const QString pppd = QStringLiteral("proc:4242:pppd");

    QTest::newRow("empty root") << QStringList() << QStringList() << DialUpLink::NoLink << qint64(0);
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
    QTest::newRow("/run wins over /var/run") << QStringList { ppp0, QStringLiteral("pid:run:ppp0:4242\n"),
        QStringLiteral("pid:var/run:ppp0:5555\n"), pppd, QStringLiteral("proc:5555:pppd") }
                                             << QStringList { "ppp0" } << DialUpLink::HungUp << qint64(4242);
    QTest::newRow("two links: first by interface index, not by name")
        << QStringList { QStringLiteral("if:ppp0:9:512:0x1091:unknown"),
               QStringLiteral("if:ppp1:5:512:0x1091:unknown"), QStringLiteral("pid:run:ppp0:4242\n"),
               QStringLiteral("pid:run:ppp1:4343\n"), pppd, QStringLiteral("proc:4343:pppd") }
        << QStringList { "ppp1", "ppp0" } << DialUpLink::HungUp << qint64(4343);
    QTest::newRow("link down") << QStringList { QStringLiteral("if:ppp0:7:512:0x1090:down"),
        QStringLiteral("pid:run:ppp0:4242\n"), pppd }
                               << QStringList() << DialUpLink::NoLink << qint64(0);
    QTest::newRow("flag up, carrier down") << QStringList { QStringLiteral("if:ppp0:7:512:0x1091:down"),
        QStringLiteral("pid:run:ppp0:4242\n"), pppd }
                                           << QStringList() << DialUpLink::NoLink << qint64(0);
    QTest::newRow("down link first, up link second")
        << QStringList { QStringLiteral("if:ppp0:5:512:0x1090:down"),
               QStringLiteral("if:ppp1:6:512:0x1091:unknown"), QStringLiteral("pid:run:ppp0:4242\n"),
               QStringLiteral("pid:run:ppp1:4343\n"), pppd, QStringLiteral("proc:4343:pppd") }
        << QStringList { "ppp1" } << DialUpLink::HungUp << qint64(4343);
    QTest::newRow("no pid file") << QStringList { ppp0, pppd } << QStringList { "ppp0" }
                                 << DialUpLink::NoPidFile << qint64(0);
    QTest::newRow("pid file of another interface")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp1:4242\n"), pppd } << QStringList { "ppp0" }
        << DialUpLink::NoPidFile << qint64(0);
    QTest::newRow("pid of a process that is not pppd")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:4242\n"), QStringLiteral("proc:4242:bash") }
        << QStringList { "ppp0" } << DialUpLink::NotPppd << qint64(0);
    QTest::newRow("name that only begins with pppd")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:4242\n"), QStringLiteral("proc:4242:pppdump") }
        << QStringList { "ppp0" } << DialUpLink::NotPppd << qint64(0);
    QTest::newRow("pid of a process that is gone")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:4242\n") } << QStringList { "ppp0" }
        << DialUpLink::NotPppd << qint64(0);
    QTest::newRow("pid file with junk") << QStringList { ppp0, QStringLiteral("pid:run:ppp0:abc\n"), pppd }
                                        << QStringList { "ppp0" } << DialUpLink::NoPidFile << qint64(0);
    QTest::newRow("pid 0 would hit the process group")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:0\n"), QStringLiteral("proc:0:pppd") }
        << QStringList { "ppp0" } << DialUpLink::NoPidFile << qint64(0);
    QTest::newRow("negative pid would hit every process")
        << QStringList { ppp0, QStringLiteral("pid:run:ppp0:-1\n"), QStringLiteral("proc:-1:pppd") }
        << QStringList { "ppp0" } << DialUpLink::NoPidFile << qint64(0);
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
    link.setSignalSender([&](qint64 pid, int signal) {
        sent.append({ pid, signal });
        return 0;
    });

    QCOMPARE(link.activeLinks(), active);
    QCOMPARE(link.IsDialUpConnected(), !active.isEmpty());
    QCOMPARE(sent.size(), 0);

    QCOMPARE(link.HangUpDialUp(), hangUp);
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
    link.setSignalSender([&](qint64, int) {
        ++calls;
        return -1;
    });
    QCOMPARE(link.HangUpDialUp(), DialUpLink::SignalFailed);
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

    DialUpLink::install(&fake);
    QCOMPARE(&DialUpLink::current(), &fake);
    const bool connected = IsDialUpConnected();
    const int result = HangUpDialUp();
    DialUpLink::install(nullptr);

    QVERIFY(connected);
    QCOMPARE(result, DialUpLink::HungUp);
    QCOMPARE(sent, (QList<Signal> { { 4242, SIGTERM } }));
    QCOMPARE(DialUpLink::current().root(), QStringLiteral("/"));
}

// These machines have no PPP: the real probe sees no link and sends nothing.
void TestLink::realSystemHasNoDialUpLink()
{
    DialUpLink real;
    QList<Signal> sent;
    real.setSignalSender([&](qint64 pid, int signal) {
        sent.append({ pid, signal });
        return 0;
    });
    QCOMPARE(real.activeLinks(), QStringList());
    QVERIFY(!real.IsDialUpConnected());
    QCOMPARE(real.HangUpDialUp(), DialUpLink::NoLink);
    QVERIFY(sent.isEmpty());

    QVERIFY(!IsDialUpConnected());
}

QTEST_GUILESS_MAIN(TestLink)
#include "tst_link.moc"
