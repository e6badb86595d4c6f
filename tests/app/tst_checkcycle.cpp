// The check cycle without any window: six sessions on plain strip models,
// the in-process mailbox server, a scripted server that stalls, and a
// periodic timer fired by hand.

#include "checkcycle.h"
#include "fakepopserver.h"
#include "mailboxserver.h"
#include "popsession.h"
#include "settingsstore.h"
#include "stripui.h"
#include "timers.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

/// Notes, in one list shared by all strips, when each session starts.
class OrderStrip : public StripModel
{
public:
    OrderStrip(int index, QList<int> *order)
        : m_index(index)
        , m_order(order)
    {
    }
    void setLblInfo(const QString &text) override
    {
        if (text == QLatin1String("Connecting..."))
            m_order->append(m_index);
        StripModel::setLblInfo(text);
    }

private:
    int m_index;
    QList<int> *m_order;
};

} // namespace

class TestCheckCycle : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsInStaggeredOrder();
    void stalledAccountHoldsBackNoOther();
    void endsWithCheckingFalseAndEveryStripFree();
    void periodicSkipsWhileQuestionOpen();
    void refusedStartStillEndsTheCycle();
    void notConnectedFromTheTimer();

private:
    void writeAccount(int s, const QString &server, const QString &user);
    void makeCycle();

    QList<int> m_order;
    std::vector<std::unique_ptr<OrderStrip>> m_strips;
    std::vector<std::unique_ptr<PopSession>> m_sessions;
    std::unique_ptr<ManualPeriodicTimer> m_periodic;
    std::unique_ptr<CheckCycle> m_cycle;
    std::unique_ptr<MailboxServer> m_server;
    bool m_online = true;
};

void TestCheckCycle::init()
{
    QFile::remove(SettingsFilePath());
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("30"));
    m_order.clear();
    m_online = true;
    m_server = std::make_unique<MailboxServer>();
    QVERIFY(m_server->listen());
}

void TestCheckCycle::cleanup()
{
    m_cycle.reset();
    m_sessions.clear();
    m_strips.clear();
    m_periodic.reset();
    m_server.reset();
    QFile::remove(SettingsFilePath());
}

void TestCheckCycle::writeAccount(int s, const QString &server, const QString &user)
{
    const QString sec = QString::number(s);
    WriteSetting(sec, QStringLiteral("ServerName"), server);
    WriteSetting(sec, QStringLiteral("UserName"), user);
    WriteSetting(sec, QStringLiteral("Password"), ScrambleText(QStringLiteral("pw")));
    WriteSetting(sec, QStringLiteral("Lines2Preview"), QStringLiteral("1"));
}

void TestCheckCycle::makeCycle()
{
    std::array<PopSession *, 6> sessions {};
    for (int i = 0; i < 6; ++i) {
        m_strips.push_back(std::make_unique<OrderStrip>(i, &m_order));
        m_sessions.push_back(std::make_unique<PopSession>(m_strips.back().get()));
        sessions[i] = m_sessions.back().get();
    }
    m_periodic = std::make_unique<ManualPeriodicTimer>();
    CycleServices services;
    services.periodicTimer = m_periodic.get();
    services.isConnected = [this] { return m_online; };
    services.hangUp = [] { return 0; };
    m_cycle = std::make_unique<CheckCycle>(sessions, std::move(services));
}

void TestCheckCycle::startsInStaggeredOrder()
{
    for (int s = 0; s < 6; ++s) {
        const QString user = QStringLiteral("u%1").arg(s);
        m_server->setMailbox(user, { MailboxServer::message("f", "s", "d", { "1" }) });
        writeAccount(s, m_server->address(), user);
    }
    makeCycle();
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(m_cycle->checking);
    QCOMPARE(m_cycle->StartedCount, quint8(6));
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_order, (QList<int> { 0, 5, 4, 3, 2, 1 }));
    QCOMPARE(m_cycle->DoneCount, quint8(6));
    for (int s = 0; s < 6; ++s)
        QCOMPARE(m_strips[s]->mailNo, QStringLiteral("1"));
}

void TestCheckCycle::stalledAccountHoldsBackNoOther()
{
    // Account 1 starts last and its server never answers; the other five
    // must not wait for it.
    FakePopServer stalled;
    QVERIFY(stalled.listen());
    stalled.addScenario({ "S: +OK ready", "C: USER u1", "S: +OK", "C: PASS pw", "S: +OK", "C: STAT", "stall" });
    for (int s = 0; s < 6; ++s) {
        const QString user = QStringLiteral("u%1").arg(s);
        QList<QByteArray> box;
        for (int m = 0; m < 20; ++m)
            box.append(MailboxServer::message("f", QStringLiteral("s%1").arg(m), "d", { "1", "2" }));
        m_server->setMailbox(user, box);
        writeAccount(s, s == 1 ? stalled.serverName() : m_server->address(), user);
    }
    makeCycle();
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QTRY_COMPARE_WITH_TIMEOUT(m_cycle->DoneCount, quint8(5), 20000);
    QVERIFY(m_cycle->checking);
    QVERIFY(m_sessions[1]->isRunning());
    QCOMPARE(m_sessions[1]->step(), PopSession::Step::Stat);
    for (int s : { 0, 2, 3, 4, 5 }) {
        QCOMPARE(m_strips[s]->mailNo, QStringLiteral("20"));
        QCOMPARE(m_sessions[s]->Messages.size(), 21);
    }
    // Stop ends the stalled one at once, with the one Done the cycle lacks.
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    m_cycle->StopAll();
    QCOMPARE(ended.size(), 1);
    QVERIFY(!m_sessions[1]->isRunning());
    QVERIFY(!m_cycle->checking);
}

void TestCheckCycle::endsWithCheckingFalseAndEveryStripFree()
{
    m_server->setMailbox(QStringLiteral("u0"), { MailboxServer::message("f", "s", "d", { "1" }) });
    writeAccount(0, m_server->address(), QStringLiteral("u0"));
    makeCycle();
    m_strips[1]->checked = 0;
    m_strips[2]->checked = 0;
    m_strips[3]->checked = 0;
    m_strips[4]->checked = 0;
    m_strips[5]->checked = 0;
    bool checkingAtEnd = true;
    bool newMail = false;
    connect(m_cycle.get(), &CheckCycle::cycleEnded, this, [&](bool rose) {
        checkingAtEnd = m_cycle->checking;
        newMail = rose;
    });
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QVERIFY(!checkingAtEnd);
    QVERIFY(newMail);
    QTRY_VERIFY(m_sessions[0]->SessionClosed);

    // The same mail again is nothing new.
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QVERIFY(!newMail);
}

void TestCheckCycle::periodicSkipsWhileQuestionOpen()
{
    m_server->setMailbox(QStringLiteral("u0"), {});
    writeAccount(0, m_server->address(), QStringLiteral("u0"));
    makeCycle();
    for (int s = 1; s < 6; ++s)
        m_strips[s]->checked = 0;
    QSignalSpy started(m_cycle.get(), &CheckCycle::started);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);

    m_cycle->questionOpen = true;
    m_periodic->trigger();
    QCOMPARE(started.size(), 0);
    QVERIFY(!m_cycle->checking);

    m_cycle->questionOpen = false;
    m_periodic->trigger();
    QCOMPARE(started.size(), 1);
    QVERIFY(ended.wait(20000));

    // A tick during a cycle does nothing either.
    m_cycle->GO();
    m_periodic->trigger();
    QCOMPARE(started.size(), 2);
    QVERIFY(ended.wait(20000));
}

void TestCheckCycle::refusedStartStillEndsTheCycle()
{
    for (int s : { 0, 3 }) {
        const QString user = QStringLiteral("u%1").arg(s);
        m_server->setMailbox(user, {});
        writeAccount(s, m_server->address(), user);
    }
    makeCycle();
    for (int s : { 1, 2, 4, 5 })
        m_strips[s]->checked = 0;
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QCOMPARE(m_cycle->StartedCount, quint8(2));
    // Unticked before its start timer fires: it starts no session, and the
    // cycle must not wait for a Done that never comes.
    m_strips[3]->checked = 0;
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_cycle->DoneCount, quint8(2));
    QVERIFY(!m_cycle->checking);
    QCOMPARE(m_server->connectionCount(), 1);
}

void TestCheckCycle::notConnectedFromTheTimer()
{
    makeCycle();
    m_online = false;
    QSignalSpy warned(m_cycle.get(), &CheckCycle::notConnected);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::NotConnected);
    QCOMPARE(warned.size(), 0);
    m_periodic->trigger();
    QCOMPARE(warned.size(), 1);
    QCOMPARE(warned.first().first().toBool(), true);
    QVERIFY(!m_cycle->checking);
}

QTEST_GUILESS_MAIN(TestCheckCycle)
#include "tst_checkcycle.moc"
