// The check cycle without any window: six sessions on plain strip models,
// the in-process mailbox server, a scripted server that stalls, and a
// periodic timer fired by hand.

#include "certinfo.h"
#include "checkcycle.h"
#include "dovecot.h"
#include "imapscript.h"
#include "imapsession.h"
#include "keyring.h"
#include "link.h"
#include "mailboxserver.h"
#include "oauthserver.h"
#include "oauthtokens.h"
#include "offlinerun.h"
#include "popsession.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "serveraddress.h"
#include "sessionrecorder.h"
#include "settingsstore.h"
#include "testcerts.h"
#include "timers.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

MAILVANE_PRIVATE_HOME()

namespace {

/// Notes, in one list shared by all strips, when each session starts.
class OrderStrip : public SessionRecorder
{
public:
    // `order` belongs to the test (m_order), must outlive the strip, and is shared by all six
    // strips, so its entries show the order in which sessions started across accounts.
    OrderStrip(int index, QList<int> *order)
        : m_index(index)
        , m_order(order)
    { }
    // A session's start is recognised only by the exact status text "Connecting...". Every text is
    // still passed to SessionRecorder so that the recorder's own fields, which the tests read,
    // keep updating.
    void showStatus(const QString &text) override
    {
        if (text == QLatin1String("Connecting..."))
            m_order->append(m_index);
        SessionRecorder::showStatus(text);
    }

private:
    int m_index;
    QList<int> *m_order;
};

} // namespace

// Drives CheckCycle without any window: each test writes account settings, builds six strip models
// with their POP3 and IMAP sessions through makeCycle(), points accounts at in-process or scripted
// servers, and then checks signals, strip text, account health and what each server received.
// init() and cleanup() rebuild every shared piece, so no test sees another's settings, keyring,
// state folder or servers.
class TestCheckCycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void failurePauses_data();
    void failurePauses();
    void loginDelayGate_data();
    void loginDelayGate();
    void securityValues_data();
    void securityValues();
    void sequences_data();
    void sequences();
    void securityOnTheWire_data();
    void securityOnTheWire();
    void signInOnTheWire_data();
    void signInOnTheWire();
    void passingRefusalPausesNothing_data();
    void passingRefusalPausesNothing();
    void loginDelayKeepsPeriodicChecksAway();

    void startsInStaggeredOrder();
    void stalledAccountHoldsBackNoOther();
    void endsWithCheckingFalseAndEveryStripFree();
    void periodicSkipsWhileQuestionOpen();
    void refusedStartStillEndsTheCycle();
    void notConnectedFromTheTimer();

    void defaultProbeIsAnyWayOut_data();
    void defaultProbeIsAnyWayOut();
    void offlineInNetworkNamespace();
    void keyringPasswordAtGo_data();
    void keyringPasswordAtGo();
    void healthOfEachAccount();
    void refusedLoginPausesPeriodicChecks_data();
    void refusedLoginPausesPeriodicChecks();
    void backOnline_data();
    void backOnline();
    void refusedHangUp_data();
    void refusedHangUp();

    void newMailByIdsAcrossRestarts();
    void newMailByCountWithoutIds();
    void idsAccountListingNoneAnnouncesNothing();
    void damagedSeenStateRelearnsSilently_data();
    void damagedSeenStateRelearnsSilently();

    void imapCheckFillsBadgeAndList();
    void unknownProtocolChecksNothing();
    void pushAnnouncesOnceAndPeriodicLeavesItOut();
    void uidValidityChangeRelearnsSilently_data();
    void uidValidityChangeRelearnsSilently();
    void mixedCycleEndsOnce();
    void backOnlineReconnectsPushAtOnce();
    void pushWithDovecot();
    void periodicTickLooksAtPushAccounts();
    void refusedPushFallsBackToChecks_data();
    void refusedPushFallsBackToChecks();
    void browserSignInTokens();
    void browserSignInExpired();
    void pushReconnectsWithAFreshToken();
    void browserTokenOnlyToItsServers_data();
    void browserTokenOnlyToItsServers();
    void browserTokenServerChangedMeanwhile();
    void pushRefusedTokenAskedAgainOnce_data();
    void pushRefusedTokenAskedAgainOnce();

    void announcesWithoutWaitingForOtherAccounts();
    void quitBeforeAnnouncingTellsAtNextStart_data();
    void quitBeforeAnnouncingTellsAtNextStart();
    void pushBurstAnnouncedOnce_data();
    void pushBurstAnnouncedOnce();

private:
    /// Account `s` on the scripted IMAP server.
    void writeImapAccount(int s, const FakeImapServer &server, bool push);
    void writeAccount(int s, const QString &server, const QString &user);
    void makeCycle();
    /// Unticks every strip but `s`.
    void onlyStrip(int s);
    /// GO, and what the cycle's end reported, as "account:number:subject";
    /// once it has been announced (and so remembered).
    QStringList runForNewMail();
    /// Everything announced, in order, as "account:number:subject".
    static QStringList announcedSubjects(const QSignalSpy &announced);

    // Strip indexes in the order their sessions began to connect; init() clears it before every
    // test.
    QList<int> m_order;
    // The three vectors run in parallel: entry i of each is account i's strip, POP3 session and
    // IMAP session, and the cycle holds only raw pointers to them.
    std::vector<std::unique_ptr<OrderStrip>> m_strips;
    std::vector<std::unique_ptr<PopSession>> m_sessions;
    std::vector<std::unique_ptr<ImapSession>> m_imapSessions;
    // A periodic timer the test fires with trigger(), so periodic checks happen only when a test
    // asks for one.
    std::unique_ptr<ManualPeriodicTimer> m_periodic;
    std::unique_ptr<CheckCycle> m_cycle;
    // The in-process POP3 server that most accounts point at; it listens on a fresh port for every
    // test.
    std::unique_ptr<MailboxServer> m_server;
    // What the default isConnected service returns; tests set it to false to make GO refuse as if
    // offline.
    bool m_online = true;
    /// Changes what makeCycle() hands the cycle.
    std::function<void(CycleServices &)> m_adjust;
    // Installed through Keyring::install for the length of one test, so password reads go to this
    // fake and its held or failing answers.
    std::unique_ptr<FakeKeyring> m_keyring;
    /// Where the ids already announced are kept: fresh for every test.
    std::unique_ptr<QTemporaryDir> m_state;
    // XDG_STATE_HOME as it was before init() replaced it, put back by cleanup().
    QByteArray m_savedState;
};

// Stops the whole run at once if PrivateHome reports any problem with the settings file path,
// before any test writes settings there.
void TestCheckCycle::initTestCase()
{
    QCOMPARE(PrivateHome::problem({ SettingsFilePath() }), QString());
}

void TestCheckCycle::init()
{
    // Each test starts from an empty settings file; only the server timeout is written, 30 s, long
    // enough for the scripted servers to answer.
    QFile::remove(SettingsFilePath());
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("30"));
    m_order.clear();
    m_online = true;
    m_adjust = {};
    // Never the desktop's keyring.
    m_keyring = std::make_unique<FakeKeyring>();
    // Installed before any cycle exists, so no keyring read made during a test can reach another
    // keyring.
    Keyring::install(m_keyring.get());
    m_server = std::make_unique<MailboxServer>();
    QVERIFY(m_server->listen());
    // The state folder, where announced ids are kept, is a fresh temporary folder per test; the
    // old value is saved first so cleanup() can restore it.
    m_savedState = qgetenv("XDG_STATE_HOME");
    m_state = std::make_unique<QTemporaryDir>();
    QVERIFY(m_state->isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_state->path()));
}

// The cycle goes first because it holds raw pointers to the sessions and lambdas that call into
// the strips; the sessions and strips are freed only after nothing refers to them.
void TestCheckCycle::cleanup()
{
    m_cycle.reset();
    m_imapSessions.clear();
    m_sessions.clear();
    m_strips.clear();
    m_periodic.reset();
    m_server.reset();
    // The keyring is uninstalled before the fake is freed, so nothing is left pointing at a
    // destroyed keyring.
    Keyring::install(nullptr);
    m_keyring.reset();
    // defaultProbeIsAnyWayOut installs a DialUpLink that lives on its stack; clearing it here
    // means no later test sees a pointer to that object.
    DialUpLink::install(nullptr);
    QFile::remove(SettingsFilePath());
    qputenv("XDG_STATE_HOME", m_savedState);
    m_state.reset();
}

// Writes account `s` into settings section "s": server, user, password "pw" stored through
// ScrambleText, and one preview line; any setting not written falls back to the reader's defaults.
void TestCheckCycle::writeAccount(int s, const QString &server, const QString &user)
{
    const QString sec = QString::number(s);
    WriteSetting(sec, QStringLiteral("ServerName"), server);
    WriteSetting(sec, QStringLiteral("UserName"), user);
    WriteSetting(sec, QStringLiteral("Password"), ScrambleText(QStringLiteral("pw")));
    WriteSetting(sec, QStringLiteral("Lines2Preview"), QStringLiteral("1"));
}

// Builds a new cycle over six new strips and sessions, reading the settings as they are now; tests
// call it again to act as a program restart. The old cycle is reset before the sessions it points
// at are cleared.
void TestCheckCycle::makeCycle()
{
    m_cycle.reset();
    m_imapSessions.clear();
    m_sessions.clear();
    m_strips.clear();
    std::array<AccountSessions, 6> sessions {};
    for (int i = 0; i < 6; ++i) {
        // Every strip shares m_order, so starts are recorded by account index across all six.
        m_strips.push_back(std::make_unique<OrderStrip>(i, &m_order));
        OrderStrip *strip = m_strips.back().get();
        m_sessions.push_back(std::make_unique<PopSession>());
        m_imapSessions.push_back(std::make_unique<ImapSession>());
        strip->listen(m_sessions.back().get());
        strip->listen(m_imapSessions.back().get());
        // Each account gets its POP3 session, its IMAP session, a getter for the tick and a setter
        // for status text. The lambdas read the strip each time, so a test that changes `checked`
        // after GO is seen by the cycle.
        sessions[i] = { m_sessions.back().get(), m_imapSessions.back().get(),
            [strip] { return strip->checked; }, [strip](const QString &text) { strip->showStatus(text); } };
    }
    m_periodic = std::make_unique<ManualPeriodicTimer>();
    CycleServices services;
    services.periodicTimer = m_periodic.get();
    // Read on each call, so a test may flip m_online between GO calls on the same cycle.
    services.isConnected = [this] { return m_online; };
    // Hanging up always reports 0 unless a test's m_adjust replaces it.
    services.hangUp = [] { return 0; };
    // Applied after the defaults, so a test's adjustment wins, for example clearing isConnected to
    // use the default probe.
    if (m_adjust)
        m_adjust(services);
    m_cycle = std::make_unique<CheckCycle>(sessions, std::move(services));
}

// The same account as writeAccount(), but signing in as "ann" with "secret", as the imap:: scripts
// expect, over IMAP with push on or off.
void TestCheckCycle::writeImapAccount(int s, const FakeImapServer &server, bool push)
{
    writeAccount(s, server.serverName(), QStringLiteral("ann"));
    const QString sec = QString::number(s);
    WriteSetting(sec, QStringLiteral("Password"), ScrambleText(QStringLiteral("secret")));
    WriteSetting(sec, QStringLiteral("Protocol"), QStringLiteral("IMAP"));
    WriteSetting(sec, QStringLiteral("Push"), push ? QStringLiteral("1") : QStringLiteral("0"));
}

// The script finds UIDs 4 and 9 unseen, and fetch({4, 9}) expects the client to ask for them as
// "4,9"; the badge then reads "2".
void TestCheckCycle::imapCheckFillsBadgeAndList()
{
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(
        imap::login() + imap::examine(7) + imap::search("4 9") + imap::fetch({ 4, 9 }) + imap::Logout);
    writeImapAccount(0, server, false);
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    QCOMPARE(server.mismatches(), QStringList());
    // With Protocol "IMAP" the cycle picks the IMAP session for the account, and the POP3 session
    // is never logged in.
    QCOMPARE(m_cycle->session(0), m_imapSessions[0].get());
    QCOMPARE(m_strips[0]->mailNo, QStringLiteral("2"));
    // Three entries for two fetched messages: the test expects the fetched ones at indexes 1 and
    // 2, so "Subject 9" sits at index 2.
    QCOMPARE(m_imapSessions[0]->Messages.size(), 3);
    QCOMPARE(m_imapSessions[0]->Messages.at(2).subjectText(), QStringLiteral("Subject 9"));
    // The first check of an account announces what it finds, as on POP3.
    QCOMPARE(imap::subjects(ended.at(0).at(0).value<QList<NewMail>>()),
        (QStringList { "0:1:Subject 4", "0:2:Subject 9" }));
    QVERIFY(!m_sessions[0]->loggedIn());
    QVERIFY(!m_imapSessions[0]->isWatching());
}

// A protocol the cycle does not know ends the account inside GO itself: the cycle has ended before
// GO returns, with no wait, no connection and neither session running.
void TestCheckCycle::unknownProtocolChecksNothing()
{
    FakeImapServer server;
    QVERIFY(server.listen());
    writeImapAccount(0, server, false);
    WriteSetting(QStringLiteral("0"), QStringLiteral("Protocol"), QStringLiteral("smtp"));
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    // No wait is needed: the only ticked account ended during GO, so the single cycleEnded came
    // synchronously.
    QCOMPARE(ended.count(), 1);
    QCOMPARE(m_cycle->state(0), CheckCycle::AccountState::Ended);
    QCOMPARE(m_strips[0]->info, QStringLiteral("Unknown protocol"));
    QCOMPARE(server.connectionCount(), 0);
    QVERIFY(!m_sessions[0]->isRunning());
    QVERIFY(!m_imapSessions[0]->isRunning());
}

// After its check, a push account stays connected in IDLE; new mail seen there goes out through
// pushNewMail rather than cycleEnded, and a periodic GO leaves that account alone.
void TestCheckCycle::pushAnnouncesOnceAndPeriodicLeavesItOut()
{
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(imap::login() + imap::examine(7) + imap::search("4") + imap::fetch({ 4 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "S: * 6 EXISTS", "C: DONE",
            "S: $tag OK Idle done" }
        + imap::search("4 9") + imap::fetch({ 9 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "C: DONE", "C: $tag LOGOUT", "S: * BYE bye",
            "S: $tag OK", "hangup" });
    writeImapAccount(0, server, true);
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy pushed(m_cycle.get(), &CheckCycle::pushNewMail);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    // The check ends although its connection stays to watch.
    QVERIFY(ended.wait(10000));
    QCOMPARE(imap::subjects(ended.at(0).at(0).value<QList<NewMail>>()), (QStringList { "0:1:Subject 4" }));
    QVERIFY(!m_cycle->checking);
    QVERIFY(m_imapSessions[0]->isWatching());
    QTRY_COMPARE_WITH_TIMEOUT(pushed.count(), 1, 10000);
    QCOMPARE(imap::subjects(pushed.at(0).at(0).value<QList<NewMail>>()), (QStringList { "0:2:Subject 9" }));
    // Back in IDLE after the second look: nothing more was announced.
    QTRY_VERIFY_WITH_TIMEOUT(m_imapSessions[0]->pushLive() && server.clientLines().size() == 9, 10000);
    QCOMPARE(pushed.count(), 1);
    QCOMPARE(m_strips[0]->mailNo, QStringLiteral("2"));
    QCOMPARE(m_strips[0]->info, QStringLiteral("Watching for new mail"));

    // The periodic check leaves the live account out.
    QCOMPARE(m_cycle->GO(false), CheckCycle::GoResult::NothingToCheck);
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(m_strips[0]->info, QStringLiteral("Watching for new mail"));

    // Stop ends push with a goodbye.
    m_cycle->StopAll();
    QVERIFY(!m_imapSessions[0]->isWatching());
    QTRY_VERIFY(server.clientClosed());
    QCOMPARE(server.mismatches(), QStringList());
    const QStringList sent = server.clientLines();
    // The nine lines from before plus DONE and LOGOUT make eleven, with DONE at index 9 and LOGOUT
    // at index 10.
    QCOMPARE(sent.size(), 11);
    QCOMPARE(sent.at(9), QStringLiteral("DONE"));
    QVERIFY(sent.at(10).endsWith(QLatin1String(" LOGOUT")));
    QCOMPARE(ended.count(), 1);
}

// Each row runs three checks; in "after a restart" a new cycle and new sessions are built before
// the second and third, so only the saved state carries over.
void TestCheckCycle::uidValidityChangeRelearnsSilently_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("same run") << false;
    QTest::newRow("after a restart") << true;
}

void TestCheckCycle::uidValidityChangeRelearnsSilently()
{
    QFETCH(bool, restart);
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(
        imap::login() + imap::examine(7) + imap::search("4") + imap::fetch({ 4 }) + imap::Logout);
    server.addScenario(
        imap::login() + imap::examine(8) + imap::search("1 2") + imap::fetch({ 1, 2 }) + imap::Logout);
    // A new run knows no records; the same run fetches only the new one.
    server.addScenario(imap::login() + imap::examine(8) + imap::search("1 2 3")
        + imap::fetch(restart ? QList<int> { 1, 2, 3 } : QList<int> { 3 }) + imap::Logout);
    writeImapAccount(0, server, false);
    makeCycle();
    onlyStrip(0);
    QStringList found;
    // Round one sees UIDVALIDITY 7 with UID 4; round two sees 8 with UIDs 1 and 2, which are
    // learnt without being announced; round three adds UID 3, the only new mail.
    for (int round = 0; round < 3; ++round) {
        // Rebuilding the cycle drops what the sessions learnt in memory, which is why the third
        // scenario expects the fetch of 1, 2 and 3 after a restart, but only 3 within one run.
        if (restart && round > 0) {
            makeCycle();
            onlyStrip(0);
        }
        QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
        QSignalSpy announced(m_cycle.get(), &CheckCycle::announceNewMail);
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
        QVERIFY(ended.wait(10000));
        // Each round adds one entry, joined by commas; an empty entry means the round announced
        // nothing.
        found << imap::subjects(ended.at(0).at(0).value<QList<NewMail>>()).join(u',');
        // Told before the program ends, or its next start would tell it again.
        if (!found.last().isEmpty())
            QTRY_COMPARE(announced.count(), 1);
    }
    QCOMPARE(server.mismatches(), QStringList());
    // The new UIDVALIDITY is learnt without a word; mail after it is new.
    QCOMPARE(found, (QStringList { "0:1:Subject 4", "", "0:3:Subject 3" }));
}

// One POP3 account and one IMAP push account in the same check: cycleEnded comes once with both
// accounts' mail, and the push connection that outlives the check emits no second end.
void TestCheckCycle::mixedCycleEndsOnce()
{
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(imap::login() + imap::examine(7) + imap::search("4") + imap::fetch({ 4 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" });
    m_server->setMailbox(QStringLiteral("pop"), { MailboxServer::message("f", "p", "d", { "1" }) });
    writeAccount(0, m_server->address(), QStringLiteral("pop"));
    writeImapAccount(1, server, true);
    makeCycle();
    for (int s = 2; s < 6; ++s)
        m_strips[s]->checked = 0;
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    // Both accounts count as ended, although the IMAP one stays connected to watch.
    QCOMPARE(m_cycle->endedCount(), 2);
    QCOMPARE(m_strips[0]->mailNo, QStringLiteral("1"));
    QCOMPARE(m_strips[1]->mailNo, QStringLiteral("1"));
    QCOMPARE(ended.at(0).at(0).value<QList<NewMail>>().size(), 2);
    // Watching goes on and ends nothing more.
    QTRY_VERIFY_WITH_TIMEOUT(m_imapSessions[1]->pushLive(), 10000);
    QCOMPARE(ended.count(), 1);
    m_cycle->StopAll();
    QVERIFY(!m_imapSessions[1]->isWatching());
    QCOMPARE(ended.count(), 1);
}

void TestCheckCycle::backOnlineReconnectsPushAtOnce()
{
    // A watcher on a bus name that connects to nothing, so the network is "back" only when the
    // test emits backOnline.
    NetworkWatcher watcher(QDBusConnection(QStringLiteral("no bus")));
    FakeImapServer server;
    QVERIFY(server.listen());
    // The server drops the watching connection; the next one finds the same mail.
    server.addScenario(imap::login() + imap::examine(7) + imap::search("4") + imap::fetch({ 4 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "hangup" });
    // The second connection searches again and finds UID 4, already known, so it goes straight to
    // IDLE without a fetch.
    server.addScenario(imap::login() + imap::examine(7) + imap::search("4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" });
    writeImapAccount(0, server, true);
    m_adjust = [&watcher](CycleServices &services) { services.networkWatcher = &watcher; };
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy pushed(m_cycle.get(), &CheckCycle::pushNewMail);
    QSignalSpy lost(m_imapSessions[0].get(), &MailSession::pushLost);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    QVERIFY(lost.wait(10000));
    QVERIFY(m_imapSessions[0]->isWatching());
    QVERIFY(!m_imapSessions[0]->pushLive());
    // The account's health tells of the lost connection.
    QCOMPARE(m_cycle->health(0).failure(), QStringLiteral("Push connection lost"));
    QCOMPARE(m_cycle->health(0).failureCount(), 1);
    // Well before the 5 s the lost connection would wait otherwise.
    emit watcher.backOnline();
    // Nine lines across both connections: five from the first (LOGIN, EXAMINE, SEARCH, FETCH,
    // IDLE) and four from the second, which has no FETCH. The 2 s limit is shorter than the
    // reconnect wait the lost connection would otherwise use.
    QTRY_VERIFY_WITH_TIMEOUT(m_imapSessions[0]->pushLive() && server.clientLines().size() == 9, 2000);
    // Back and looked: healthy again.
    QTRY_COMPARE(m_cycle->health(0).failureCount(), 0);
    QVERIFY(m_cycle->health(0).lastGood().isValid());
    QCOMPARE(server.connectionCount(), 2);
    QCOMPARE(server.mismatches(), QStringList());
    // Nothing was announced again, and no check ended twice.
    QCOMPARE(pushed.count(), 0);
    QCOMPARE(ended.count(), 1);
    m_cycle->StopAll();
}

// The same push flow against a real IMAP server run by DovecotServer: the first check reports
// message 1, and a message delivered while watching comes through pushNewMail once, without a
// second check.
void TestCheckCycle::pushWithDovecot()
{
    DovecotServer dovecot;
    dovecot.setProtocol(DovecotServer::Protocol::Imap);
    // A machine that cannot run the server skips this test; a server that could run but did not
    // start fails it.
    if (!dovecot.start()) {
        if (dovecot.isUnavailable())
            QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + dovecot.errorString()));
        QFAIL(qPrintable(QLatin1String("Dovecot did not start: ") + dovecot.errorString()));
    }
    const QString password = QStringLiteral("s3cret pass");
    QVERIFY(dovecot.addUser(QStringLiteral("ann"), password));
    // Messages are built with bare LF line ends, as files stored in a maildir.
    auto mail = [](int n) {
        const QByteArray i = QByteArray::number(n);
        return "From: Sender " + i + " <s" + i + "@example.org>\nSubject: Message " + i
            + "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\nBody of " + i + "\n";
    };
    QVERIFY(dovecot.addMessage(QStringLiteral("ann"), mail(1)));
    const QString sec = QStringLiteral("0");
    writeAccount(
        0, QStringLiteral("%1:%2").arg(dovecot.host()).arg(dovecot.proxyPort()), QStringLiteral("ann"));
    WriteSetting(sec, QStringLiteral("Password"), ScrambleText(password));
    WriteSetting(sec, QStringLiteral("Protocol"), QStringLiteral("imap"));
    // Security "none" keeps the connection in clear, so no certificates are needed here.
    WriteSetting(sec, QStringLiteral("Security"), QStringLiteral("none"));
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy pushed(m_cycle.get(), &CheckCycle::pushNewMail);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(30000));
    QCOMPARE(imap::subjects(ended.at(0).at(0).value<QList<NewMail>>()), (QStringList { "0:1:Message 1" }));
    QTRY_VERIFY_WITH_TIMEOUT(m_imapSessions[0]->pushLive(), 10000);
    QCOMPARE(m_strips[0]->info, QStringLiteral("Watching for new mail"));

    // Delivered into the maildir: announced without a check, once.
    QVERIFY(dovecot.addMessage(QStringLiteral("ann"), mail(2)));
    QVERIFY(pushed.wait(15000));
    QCOMPARE(imap::subjects(pushed.at(0).at(0).value<QList<NewMail>>()), (QStringList { "0:2:Message 2" }));
    QCOMPARE(m_strips[0]->mailNo, QStringLiteral("2"));
    QTRY_VERIFY(m_imapSessions[0]->pushLive());
    QCOMPARE(pushed.count(), 1);
    QCOMPARE(ended.count(), 1);

    m_cycle->StopAll();
    // StopAll must close the watching connection, and the last command the server saw must be
    // LOGOUT.
    QTRY_COMPARE(dovecot.openConnections(), 0);
    QVERIFY(dovecot.clientLines().last().endsWith(QLatin1String("LOGOUT")));
}

// A server whose IDLE tells late or nothing costs at most one interval: the
// periodic tick looks over the push connection, and starts no check of it.
void TestCheckCycle::periodicTickLooksAtPushAccounts()
{
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(imap::login() + imap::examine(7) + imap::search("4") + imap::fetch({ 4 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "C: DONE", "S: $tag OK Idle done" }
        + imap::search("4 9") + imap::fetch({ 9 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "C: DONE", "C: $tag LOGOUT" });
    writeImapAccount(0, server, true);
    makeCycle();
    onlyStrip(0);
    m_periodic->start(5 * 60000);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy pushed(m_cycle.get(), &CheckCycle::pushNewMail);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    QTRY_VERIFY_WITH_TIMEOUT(m_imapSessions[0]->pushLive(), 10000);

    // The periodic tick makes the watching connection leave IDLE and look, over the same
    // connection: connectionCount stays 1 and no new check starts or ends.
    m_periodic->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(pushed.count(), 1, 10000);
    QCOMPARE(imap::subjects(pushed.at(0).at(0).value<QList<NewMail>>()), (QStringList { "0:2:Subject 9" }));
    // Nine lines over one connection: LOGIN, EXAMINE, SEARCH, FETCH, IDLE, DONE, SEARCH, FETCH,
    // IDLE.
    QTRY_VERIFY_WITH_TIMEOUT(m_imapSessions[0]->pushLive() && server.clientLines().size() == 9, 10000);
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(ended.count(), 1);
    QVERIFY(!m_cycle->checking);
    m_cycle->StopAll();
    QTRY_VERIFY(server.clientClosed());
    QCOMPARE(server.mismatches(), QStringList());
}

// Columns: the first connection's script up to where IDLE is refused or never offered, the
// capabilities of the later login, the periodic interval in minutes (0: none), and the note the
// account shows. The note names the interval the looks use: 5 minutes when none is set.
void TestCheckCycle::refusedPushFallsBackToChecks_data()
{
    QTest::addColumn<QList<QByteArray>>("firstCheck");
    QTest::addColumn<QByteArray>("caps");
    QTest::addColumn<int>("intervalMinutes");
    QTest::addColumn<QString>("note");
    const QList<QByteArray> check = imap::login() + imap::examine(7) + imap::search("4") + imap::fetch({ 4 });
    const QByteArray idle = "IMAP4rev1 IDLE UIDPLUS";
    QTest::newRow("BAD to IDLE, no interval")
        << (check + QList<QByteArray> { "C: $tag IDLE", "S: $tag BAD Unknown command", "C: $tag LOGOUT" })
        << idle << 0 << QStringLiteral("Server refused push; looking every 5 minutes");
    QTest::newRow("NO to IDLE, every 10 minutes")
        << (check + QList<QByteArray> { "C: $tag IDLE", "S: $tag NO Not now", "C: $tag LOGOUT" }) << idle
        << 10 << QStringLiteral("Server refused push; looking every 10 minutes");
    const QByteArray noIdle = "IMAP4rev1 UIDPLUS";
    const QList<QByteArray> login { "S: * OK [CAPABILITY " + noIdle + "] ready",
        "C: $tag LOGIN \"ann\" \"secret\"", "S: $tag OK [CAPABILITY " + noIdle + "] Logged in" };
    QTest::newRow("IDLE not offered, no interval")
        << (login + imap::examine(7) + imap::search("4") + imap::fetch({ 4 }) + imap::Logout) << noIdle << 0
        << QStringLiteral("Server refused push; looking every 5 minutes");
    QTest::newRow("IDLE not offered, every minute")
        << (login + imap::examine(7) + imap::search("4") + imap::fetch({ 4 }) + imap::Logout) << noIdle << 1
        << QStringLiteral("Server refused push; looking every minute");
}

// A server that will not IDLE is no failure and no loop of logins: the
// account is looked at by a check each interval (every 5 minutes while none
// is set, and then no other account is checked), none of which asks for
// IDLE again, until the account is changed.
void TestCheckCycle::refusedPushFallsBackToChecks()
{
    QFETCH(QList<QByteArray>, firstCheck);
    QFETCH(QByteArray, caps);
    QFETCH(int, intervalMinutes);
    QFETCH(QString, note);
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(firstCheck);
    const QList<QByteArray> login { "S: * OK [CAPABILITY " + caps + "] ready",
        "C: $tag LOGIN \"ann\" \"secret\"", "S: $tag OK [CAPABILITY " + caps + "] Logged in" };
    server.addScenario(login + imap::examine(7) + imap::search("4 9") + imap::fetch({ 9 }) + imap::Logout);
    writeImapAccount(0, server, true);
    // Another account, without push: only a check of every account takes it.
    FakeImapServer other;
    QVERIFY(other.listen());
    const QList<QByteArray> otherCheck = imap::login() + imap::examine(3) + imap::search("") + imap::Logout;
    other.addScenario(otherCheck);
    // With a periodic interval set, the tick that makes the second look checks account 1 as well,
    // so its server needs a second scenario; without one, only the fallback look of account 0
    // runs.
    if (intervalMinutes > 0)
        other.addScenario(otherCheck);
    writeImapAccount(1, other, false);
    makeCycle();
    for (int s = 2; s < 6; ++s)
        m_strips[s]->checked = 0;
    if (intervalMinutes > 0)
        m_periodic->start(intervalMinutes * 60000);
    // Shortened to 300 ms so that, with no periodic interval, the fallback look of account 0 comes
    // by itself within the test.
    m_cycle->setPushFallbackInterval(std::chrono::milliseconds(300));
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    // The account changes at the end of the second check, before any other
    // look could begin: changed settings may name a server that pushes.
    QString noteThen;
    // The spy was connected before this lambda, so it has already counted the end when the lambda
    // runs; a count of 2 is the second check. The note is read before resumeAccount clears it.
    connect(m_cycle.get(), &CheckCycle::cycleEnded, this, [&] {
        if (ended.count() != 2)
            return;
        noteThen = m_cycle->pushNote(0);
        m_cycle->resumeAccount(0);
    });
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    // The refusal is settled after the first check has ended, so the test waits for it.
    QTRY_VERIFY(m_cycle->pushRefused(0));
    QVERIFY(!m_imapSessions[0]->isWatching());
    QCOMPARE(m_cycle->pushNote(0), note);
    QCOMPARE(m_cycle->pushNote(1), QString());
    QCOMPARE(m_cycle->health(0).failureCount(), 0);
    QVERIFY(m_cycle->health(0).lastGood().isValid());
    QVERIFY(!m_cycle->isPaused(0));

    // The next look: a check of the account, with no IDLE.
    if (intervalMinutes > 0)
        m_periodic->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 2, 10000);
    QCOMPARE(imap::subjects(ended.at(1).at(0).value<QList<NewMail>>()), (QStringList { "0:2:Subject 9" }));
    QCOMPARE(noteThen, note);
    // One login for the refusal, one for the look: no loop.
    QCOMPARE(server.connectionCount(), 2);
    QVERIFY(server.clientLines(0).constLast().endsWith(QLatin1String(" LOGOUT")));
    QCOMPARE(server.clientLines(1).filter(QStringLiteral("IDLE")), QStringList());
    QCOMPARE(other.connectionCount(), intervalMinutes > 0 ? 2 : 1);
    QCOMPARE(m_cycle->health(0).failureCount(), 0);
    QTRY_VERIFY(server.clientClosed());
    QCOMPARE(server.mismatches(), QStringList());
    QCOMPARE(other.mismatches(), QStringList());
    // resumeAccount cleared the refusal and its note, so changed settings are tried for push
    // again.
    QVERIFY(!m_cycle->pushRefused(0));
    QCOMPARE(m_cycle->pushNote(0), QString());
    QCOMPARE(ended.count(), 2);
}

// Six accounts on the in-process server, all ticked. GO counts six starts at once, while the
// sessions begin to connect in the order 0, 5, 4, 3, 2, 1.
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
    QCOMPARE(m_cycle->startedCount(), 6);
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_order, (QList<int> { 0, 5, 4, 3, 2, 1 }));
    QCOMPARE(m_cycle->endedCount(), 6);
    for (int s = 0; s < 6; ++s)
        QCOMPARE(m_strips[s]->mailNo, QStringLiteral("1"));
}

// Account 1's server takes the login and never answers STAT. The other five finish and end on
// their own, and the cycle keeps `checking` set until StopAll ends account 1.
void TestCheckCycle::stalledAccountHoldsBackNoOther()
{
    // Account 1 starts last and its server never answers; the other five
    // must not wait for it.
    FakePopServer stalled;
    QVERIFY(stalled.listen());
    stalled.addScenario({ "S: +OK ready", "C: CAPA", "S: -ERR unknown", "C: USER u1", "S: +OK", "C: PASS pw",
        "S: +OK", "C: CAPA", "S: -ERR unknown", "C: STAT", "stall" });
    for (int s = 0; s < 6; ++s) {
        const QString user = QStringLiteral("u%1").arg(s);
        QList<QByteArray> box;
        // Twenty two-line messages per mailbox; each session finishing with 21 entries in Messages
        // is what the test expects for 20 messages.
        for (int m = 0; m < 20; ++m)
            box.append(MailboxServer::message("f", QStringLiteral("s%1").arg(m), "d", { "1", "2" }));
        m_server->setMailbox(user, box);
        writeAccount(s, s == 1 ? stalled.serverName() : m_server->address(), user);
    }
    makeCycle();
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QTRY_COMPARE_WITH_TIMEOUT(m_cycle->endedCount(), 5, 20000);
    QVERIFY(m_cycle->checking);
    QVERIFY(m_sessions[1]->isRunning());
    // Its CAPA reply may come after the others are done.
    QTRY_COMPARE_WITH_TIMEOUT(m_sessions[1]->step(), PopSession::Step::Stat, 5000);
    QVERIFY(m_cycle->checking);
    for (int s : { 0, 2, 3, 4, 5 }) {
        QCOMPARE(m_strips[s]->mailNo, QStringLiteral("20"));
        QCOMPARE(m_sessions[s]->Messages.size(), 21);
    }
    // Stop ends the stalled one at once, with the one Done the cycle lacks.
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    m_cycle->StopAll();
    // StopAll brings the single missing end at once, without an event loop turn, so the spy holds
    // it right away.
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
    // Runs while cycleEnded is being emitted, so it sees whether `checking` was already false at
    // that moment, not later.
    connect(m_cycle.get(), &CheckCycle::cycleEnded, this, [&](const QList<NewMail> &found) {
        checkingAtEnd = m_cycle->checking;
        newMail = !found.isEmpty();
    });
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QVERIFY(!checkingAtEnd);
    QVERIFY(newMail);
    // The next GO waits for the first session to close, so it does not find the account still
    // busy.
    QTRY_VERIFY(m_sessions[0]->SessionClosed);

    // The same mail again is nothing new.
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QVERIFY(!newMail);
}

// While questionOpen is set, a periodic tick starts nothing; once cleared, the next tick starts a
// check. A tick during a running check starts no second one, so `started` counts only GO's.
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

// Accounts 0 and 3 are ticked and both count as started by GO, but account 3 is unticked before
// its start timer fires: it must still count as ended, and only one connection is made.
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
    QCOMPARE(m_cycle->startedCount(), 2);
    // Unticked before its start timer fires: it starts no session, and the
    // cycle must not wait for a Done that never comes.
    m_strips[3]->checked = 0;
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_cycle->endedCount(), 2);
    QVERIFY(!m_cycle->checking);
    QCOMPARE(m_server->connectionCount(), 1);
}

// A user's GO while offline returns NotConnected and emits nothing; only a periodic tick while
// offline emits notConnected, whose first argument the test expects to be true.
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

namespace {

// Lays out sysfs and route tables under `root`: "if:name:index:type:flags:operstate"
// and "route:iface:destination:flags:mask", as the kernel writes them.
bool layOutTree(const QString &root, const QStringList &specs)
{
    // Writes `text` as Latin-1 to `relative` under `root`, creating parent folders first; false if
    // the folder, the open or a full write fails.
    auto write = [&](const QString &relative, const QString &text, bool append = false) {
        const QString path = root + u'/' + relative;
        QFile file(path);
        return QDir().mkpath(QFileInfo(path).absolutePath())
            && file.open(QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate))
            && file.write(text.toLatin1()) == text.size();
    };
    // An "if:" spec such as "if:eth0:2:1:0x1003:up" writes ifindex "2", type "1", flags "0x1003"
    // and operstate "up" as one-line files under sys/class/net/eth0. Specs of any other kind are
    // ignored.
    for (const QString &spec : specs) {
        const QStringList f = spec.split(u':');
        bool ok = true;
        if (f[0] == u"if") {
            const QString base = QStringLiteral("sys/class/net/") + f[1] + u'/';
            ok = write(base + QStringLiteral("ifindex"), f[2] + u'\n')
                && write(base + QStringLiteral("type"), f[3] + u'\n')
                && write(base + QStringLiteral("flags"), f[4] + u'\n')
                && write(base + QStringLiteral("operstate"), f[5] + u'\n');
        } else if (f[0] == u"route") {
            // A "route:" spec writes the whole proc/net/route file, header and one row, filling in
            // interface, destination, flags and mask; the file is truncated, so only the last
            // route spec stays.
            ok = write(QStringLiteral("proc/net/route"),
                QStringLiteral(
                    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                    "%1\t%2\t0100A8C0\t%3\t0\t0\t100\t%4\t0\t0\t0\n")
                    .arg(f[1], f[2], f[3], f[4]));
        }
        if (!ok)
            return false;
    }
    return true;
}

/// A port on loopback where nothing listens.
quint16 closedPort()
{
    // The listener closes when `server` goes out of scope, so the returned port had a listener a
    // moment ago and has none now; 0 if no loopback port could be taken.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    return server.serverPort();
}

} // namespace

// Each row lays out a tree, sets what the link's reachability source reports, and says whether GO
// should start. Only a route out or an Online report counts; an interface that is up without a
// route does not.
void TestCheckCycle::defaultProbeIsAnyWayOut_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<int>("reachability");
    QTest::addColumn<bool>("starts");

    const QString lo = QStringLiteral("if:lo:1:772:0x9:unknown");
    const QString eth = QStringLiteral("if:eth0:2:1:0x1003:up");
    const QString route = QStringLiteral("route:eth0:00000000:0003:00000000");
    const int unknown = int(DialUpLink::Reachability::Unknown);
    QTest::newRow("ethernet, no dial-up") << QStringList { lo, eth, route } << unknown << true;
    QTest::newRow("loopback only") << QStringList { lo } << unknown << false;
    QTest::newRow("interface up, no route out") << QStringList { lo, eth } << unknown << false;
    QTest::newRow("network information says online")
        << QStringList { lo } << int(DialUpLink::Reachability::Online) << true;
}

// Without an injected probe the cycle asks IsOnline(): any way out counts.
void TestCheckCycle::defaultProbeIsAnyWayOut()
{
    QFETCH(QStringList, tree);
    QFETCH(int, reachability);
    QFETCH(bool, starts);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(layOutTree(root.path(), tree));
    // The link reads the fake tree under `root` instead of the machine's own files.
    DialUpLink link(root.path());
    link.setReachabilitySource([reachability] { return DialUpLink::Reachability(reachability); });
    DialUpLink::install(&link);

    m_server->setMailbox(QStringLiteral("u0"), {});
    writeAccount(0, m_server->address(), QStringLiteral("u0"));
    // Clearing isConnected leaves the cycle with no injected probe, so it uses the installed
    // DialUpLink.
    m_adjust = [](CycleServices &services) { services.isConnected = {}; };
    makeCycle();
    for (int s = 1; s < 6; ++s)
        m_strips[s]->checked = 0;
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), starts ? CheckCycle::GoResult::Started : CheckCycle::GoResult::NotConnected);
    if (starts)
        QVERIFY(ended.wait(20000));
    QCOMPARE(m_server->connectionCount(), starts ? 1 : 0);
}

// The real probe where the machine has loopback and nothing else: GO is
// refused and no session starts; told to check anyway, one does.
void TestCheckCycle::offlineInNetworkNamespace()
{
    // Skips where no network namespace can be made; the reason given is what the skip shows.
    if (const QString why = OfflineRun::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));

    // Runs the probe program named by CYCLE_PROBE in a loopback-only namespace with a 60 s limit,
    // and returns its printed lines, or "probe failed" and the problem.
    auto run = [&](const QStringList &arguments) {
        const OfflineRun::Result probe = OfflineRun::run(QStringLiteral(CYCLE_PROBE), arguments, 60000);
        if (!probe.ok)
            return QStringList { QStringLiteral("probe failed"), probe.problem };
        return QString::fromUtf8(probe.out).trimmed().split(u'\n');
    };
    // Offline without "always": GO refuses, no session begins, and no start timer is left armed.
    QCOMPARE(run({}),
        (QStringList {
            QStringLiteral("refused"), QStringLiteral("connecting:0"), QStringLiteral("armed:0") }));
    // With "always", one session begins to connect to the closed loopback port, and no start timer
    // is left armed once the cycle has ended.
    QCOMPARE(run({ QStringLiteral("always") }),
        (QStringList {
            QStringLiteral("started"), QStringLiteral("connecting:1"), QStringLiteral("armed:0") }));
}

// Rows name a keyring condition and the status account 0 should show; an empty status means the
// password arrives and the check succeeds.
void TestCheckCycle::keyringPasswordAtGo_data()
{
    QTest::addColumn<QString>("keyring");
    QTest::addColumn<QString>("status");

    QTest::newRow("password there") << "ok" << QString();
    QTest::newRow("locked") << "locked"
                            << "Keyring locked: password not available";
    QTest::newRow("no entry") << "missing"
                              << "Password not found in the keyring";
    QTest::newRow("no keyring service") << "absent"
                                        << "No keyring running: password not available";
    QTest::newRow("failing") << "failing"
                             << "Keyring failed: password not available";
}

// Account 0 keeps its password in the keyring, account 3 in the file. GO
// returns before the keyring answers; account 0 starts only after it has,
// and never with an empty password.
void TestCheckCycle::keyringPasswordAtGo()
{
    QFETCH(QString, keyring);
    QFETCH(QString, status);
    for (int s : { 0, 3 }) {
        const QString user = QStringLiteral("u%1").arg(s);
        m_server->setMailbox(user, { MailboxServer::message("f", "s", "d", { "1" }) });
        writeAccount(s, m_server->address(), user);
    }
    // The file holds no password for account 0, only the mark that it lives in the keyring;
    // account 3 keeps its scrambled "pw" in the file.
    WriteSetting(QStringLiteral("0"), QStringLiteral("Password"), QString());
    WriteSetting(QStringLiteral("0"), QStringLiteral("PasswordInKeyring"), QStringLiteral("1"));
    if (keyring != QLatin1String("missing"))
        m_keyring->setEntry(QStringLiteral("0"), QStringLiteral("from-keyring"));
    m_keyring->setLocked(keyring == QLatin1String("locked"));
    m_keyring->setAvailable(keyring != QLatin1String("absent"));
    if (keyring == QLatin1String("failing"))
        m_keyring->setFailure(QStringLiteral("broken"));
    // Holding makes the fake keep every answer until release(), so the test can look at the cycle
    // while a read is pending.
    m_keyring->setHeld(true);
    // A fixed clock at 09:10 today, so the health lines can be compared as text.
    const QDateTime at(QDate::currentDate(), QTime(9, 10));
    m_adjust = [at](CycleServices &services) { services.now = [at] { return at; }; };
    makeCycle();
    for (int s : { 1, 2, 4, 5 })
        m_strips[s]->checked = 0;
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);

    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QCOMPARE(m_cycle->startedCount(), 2);
    // GO asks the keyring once, for account 0 only.
    QCOMPARE(m_keyring->log(), QStringList { QStringLiteral("read 0") });
    QTRY_COMPARE(m_keyring->heldCount(), 1);
    // Account 0's start timer is not armed while its password is pending; account 3's is.
    QVERIFY(!m_cycle->Timer(0)->isActive());
    QVERIFY(m_cycle->Timer(3)->isActive());
    // Account 3 is checked while the keyring has not answered.
    QTRY_COMPARE_WITH_TIMEOUT(m_cycle->endedCount(), 1, 20000);
    QVERIFY(m_cycle->checking);
    // Nothing is shown on account 0 while the keyring has not answered.
    QVERIFY(m_strips[0]->info.isEmpty());

    m_keyring->release();
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_cycle->endedCount(), 2);
    QVERIFY(m_server->log().contains(QStringLiteral("u3: PASS pw")));
    if (status.isEmpty()) {
        QVERIFY(m_server->log().contains(QStringLiteral("u0: PASS from-keyring")));
        QCOMPARE(m_strips[0]->mailNo, QStringLiteral("1"));
        QCOMPARE(m_cycle->health(0).lines(at), QStringList { QStringLiteral("Last checked 09:10") });
        return;
    }
    // On any failure the strip shows the status, no USER for "u0" reaches the server, only account
    // 3 connected, and the health line is the status followed by " at 09:10".
    QCOMPARE(m_strips[0]->info, status);
    // Not even a USER: the account's session never ran.
    QVERIFY2(
        !m_server->log().join(u'\n').contains(QLatin1String("u0")), qPrintable(m_server->log().join(u'\n')));
    QCOMPARE(m_server->connectionCount(), 1);
    QVERIFY(!m_sessions[0]->isRunning());
    QCOMPARE(m_cycle->health(0).lines(at), QStringList { status + QStringLiteral(" at 09:10") });
}

// Three ticked accounts with different outcomes; health lines are compared at a clock the test
// moves: 09:10 for the first GO, 10:10 for the later ones.
void TestCheckCycle::healthOfEachAccount()
{
    // Account 0 is fine, account 2's server is gone, account 4 stalls.
    m_server->setMailbox(QStringLiteral("u0"), {});
    writeAccount(0, m_server->address(), QStringLiteral("u0"));
    // A loopback port with nothing listening, so account 2's connection is refused.
    writeAccount(2, QStringLiteral("127.0.0.1:%1").arg(closedPort()), QStringLiteral("u2"));
    FakePopServer stalled;
    QVERIFY(stalled.listen());
    stalled.addScenario({ "S: +OK ready", "C: CAPA", "S: -ERR unknown", "C: USER u4", "S: +OK", "C: PASS pw",
        "S: +OK", "C: CAPA", "S: -ERR unknown", "C: STAT", "stall" });
    writeAccount(4, stalled.serverName(), QStringLiteral("u4"));
    // Captured by reference: moving `now` later moves the clock the cycle reads.
    QDateTime now(QDate::currentDate(), QTime(9, 10));
    m_adjust = [&now](CycleServices &services) { services.now = [&now] { return now; }; };
    makeCycle();
    for (int s : { 1, 3, 5 })
        m_strips[s]->checked = 0;
    QSignalSpy changed(m_cycle.get(), &CheckCycle::healthChanged);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);

    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QTRY_COMPARE_WITH_TIMEOUT(m_cycle->endedCount(), 2, 20000);
    // The refusal text comes from the system, so it is taken from the strip and reused in the
    // expected health lines.
    const QString refused = m_strips[2]->info;
    QVERIFY(!refused.isEmpty());
    QCOMPARE(m_cycle->health(0).lines(now), QStringList { QStringLiteral("Last checked 09:10") });
    QCOMPARE(m_cycle->health(2).lines(now), QStringList { refused + QStringLiteral(" at 09:10") });
    QVERIFY(m_cycle->health(4).lines(now).isEmpty());
    m_cycle->StopAll();
    // A stop is no failure.
    QVERIFY(m_cycle->health(4).lines(now).isEmpty());
    // Two health changes in the first GO; StopAll of the stalled account adds none.
    QCOMPARE(changed.size(), 2);

    now = now.addSecs(60 * 60);
    stalled.addScenario({ "S: +OK ready", "C: CAPA", "S: -ERR unknown", "C: USER u4", "S: +OK", "C: PASS pw",
        "S: +OK", "C: CAPA", "S: -ERR unknown", "C: STAT", "stall" });
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QTRY_COMPARE_WITH_TIMEOUT(m_cycle->endedCount(), 2, 20000);
    m_cycle->StopAll();
    QCOMPARE(m_cycle->health(0).lines(now), QStringList { QStringLiteral("Last checked 10:10") });
    // A second failure turns the line into a count since the first failure's time: "2 times since
    // 09:10".
    QCOMPARE(m_cycle->health(2).lines(now), QStringList { refused + QStringLiteral(" 2 times since 09:10") });
    QCOMPARE(m_cycle->health(2).failureCount(), 2);
    // Seen the next day, the times carry their date.
    QCOMPARE(m_cycle->health(0).lines(now.addDays(1)),
        QStringList { QStringLiteral("Last checked ") + now.toString(QStringLiteral("yyyy-MM-dd HH:mm")) });

    // A good check ends the count.
    writeAccount(2, m_server->address(), QStringLiteral("u2"));
    m_strips[4]->checked = 0;
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_cycle->health(2).lines(now), QStringList { QStringLiteral("Last checked 10:10") });
    // The good check changes the line back to "Last checked", while failure() still keeps the last
    // failure's text.
    QCOMPARE(m_cycle->health(2).failure(), refused);
}

// Either refusal, of USER or of PASS, ends as a refused login.
void TestCheckCycle::refusedLoginPausesPeriodicChecks_data()
{
    QTest::addColumn<QByteArrayList>("refusal");
    QTest::newRow("USER refused") << QByteArrayList { "S: +OK ready", "C: CAPA", "S: -ERR unknown",
        "C: USER bad", "S: -ERR no such user" };
    QTest::newRow("PASS refused") << QByteArrayList { "S: +OK ready", "C: CAPA", "S: -ERR unknown",
        "C: USER bad", "S: +OK", "C: PASS pw", "S: -ERR [AUTH] wrong password" };
}

void TestCheckCycle::refusedLoginPausesPeriodicChecks()
{
    QFETCH(QByteArrayList, refusal);
    FakePopServer refusing;
    QVERIFY(refusing.listen());
    refusing.addScenario(refusal);
    writeAccount(0, refusing.serverName(), QStringLiteral("bad"));
    m_server->setMailbox(QStringLiteral("u2"), {});
    writeAccount(2, m_server->address(), QStringLiteral("u2"));
    QDateTime now(QDate::currentDate(), QTime(9, 10));
    m_adjust = [&now](CycleServices &services) { services.now = [&now] { return now; }; };
    makeCycle();
    for (int s : { 1, 3, 4, 5 })
        m_strips[s]->checked = 0;
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy started(m_cycle.get(), &CheckCycle::started);
    // A running periodic timer, so the pause's effect on ticks can be seen.
    m_periodic->start(60000);

    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_sessions[0]->lastFailure(), PopSession::Failure::LoginRefused);
    QCOMPARE(m_strips[0]->info, QStringLiteral("Login refused; checks paused until you press GO"));
    QVERIFY(m_cycle->isPaused(0));
    QVERIFY(!m_cycle->isPaused(2));
    QCOMPARE(m_cycle->health(0).lines(now), QStringList { QStringLiteral("Login failed at 09:10") });

    // The periodic check leaves the account out, and the count of the
    // check is still right.
    m_periodic->trigger();
    // The tick started a check, but it counts one account: the paused account 0 is left out.
    QCOMPARE(started.size(), 2);
    QCOMPARE(m_cycle->startedCount(), 1);
    QVERIFY(ended.wait(20000));
    QCOMPARE(refusing.connectionCount(), 1);
    QCOMPARE(m_strips[0]->info, QStringLiteral("Login refused; checks paused until you press GO"));

    // With nothing else ticked, a periodic check starts nothing and ends nothing.
    m_strips[2]->checked = 0;
    m_periodic->trigger();
    QCOMPARE(started.size(), 2);
    QVERIFY(!m_cycle->checking);
    // With every ticked account paused, a periodic GO reports AllPaused rather than
    // NothingToCheck.
    QCOMPARE(m_cycle->GO(false), CheckCycle::GoResult::AllPaused);

    // The user's GO tries again.
    refusing.addScenario(refusal);
    // Ten minutes later: the second failure is shown as counted since the first, "2 times since
    // 09:10".
    now = now.addSecs(600);
    QSignalSpy changed(m_cycle.get(), &CheckCycle::healthChanged);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(!m_cycle->isPaused(0));
    // The user's GO lifts the pause at once and reports it as one health change.
    QCOMPARE(changed.size(), 1);
    QVERIFY(ended.wait(20000));
    QCOMPARE(refusing.connectionCount(), 2);
    QVERIFY(m_cycle->isPaused(0));
    QCOMPARE(
        m_cycle->health(0).lines(now), QStringList { QStringLiteral("Login failed 2 times since 09:10") });

    // New settings for the account end the pause too.
    changed.clear();
    // resumeAccount lifts the pause as well and reports the account's index in healthChanged.
    m_cycle->resumeAccount(0);
    QVERIFY(!m_cycle->isPaused(0));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().first().toInt(), 0);
    refusing.addScenario(refusal);
    m_periodic->trigger();
    // The tick makes the fourth start, and account 0 is tried again.
    QCOMPARE(started.size(), 4);
    QVERIFY(ended.wait(20000));
    QCOMPARE(refusing.connectionCount(), 3);
}

// Rows: what happened before the network came back, whether the periodic timer runs, and whether
// backOnline should start a check.
void TestCheckCycle::backOnline_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("periodicOn");
    QTest::addColumn<bool>("checksAgain");

    QTest::newRow("GO refused, periodic on") << "refused" << true << true;
    QTest::newRow("GO refused, periodic off") << "refused" << false << false;
    QTest::newRow("no session reached its server") << "unreached" << true << true;
    QTest::newRow("last check good") << "good" << true << false;
}

void TestCheckCycle::backOnline()
{
    QFETCH(QString, before);
    QFETCH(bool, periodicOn);
    QFETCH(bool, checksAgain);
    // Not connected to any bus: only the test says the network is back.
    NetworkWatcher watcher(QDBusConnection(QStringLiteral("no bus")));
    m_server->setMailbox(QStringLiteral("u0"), {});
    m_server->setMailbox(QStringLiteral("u1"), {});
    writeAccount(0, m_server->address(), QStringLiteral("u0"));
    writeAccount(1, m_server->address(), QStringLiteral("u1"));
    if (before == QLatin1String("unreached")) {
        const QString gone = QStringLiteral("127.0.0.1:%1").arg(closedPort());
        writeAccount(0, gone, QStringLiteral("u0"));
        writeAccount(1, gone, QStringLiteral("u1"));
    }
    m_adjust = [&watcher](CycleServices &services) { services.networkWatcher = &watcher; };
    makeCycle();
    for (int s = 2; s < 6; ++s)
        m_strips[s]->checked = 0;
    if (periodicOn)
        m_periodic->start(60000);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);

    // "refused": GO while offline returns NotConnected. Otherwise a check runs: against a closed
    // port for "unreached", against the working server for "good".
    if (before == QLatin1String("refused")) {
        m_online = false;
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::NotConnected);
        m_online = true;
    } else {
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
        QVERIFY(ended.wait(20000));
        // Both accounts point at the working server again, so any check after backOnline can
        // succeed.
        writeAccount(0, m_server->address(), QStringLiteral("u0"));
        writeAccount(1, m_server->address(), QStringLiteral("u1"));
    }
    // Connections so far, so that a check started by backOnline must add exactly two, one per
    // ticked account.
    const int connections = m_server->connectionCount();

    QSignalSpy started(m_cycle.get(), &CheckCycle::started);
    emit watcher.backOnline();
    QCOMPARE(started.size(), checksAgain ? 1 : 0);
    if (checksAgain) {
        QVERIFY(ended.wait(20000));
        QCOMPARE(m_server->connectionCount(), connections + 2);
    }
    // Once: the check that ran was good.
    emit watcher.backOnline();
    QCOMPARE(started.size(), checksAgain ? 1 : 0);
}

// Rows pair a hangUp return code with the text hangUpFailed should carry; an empty text means no
// signal. A code the cycle does not know, 99 here, gets a general message.
void TestCheckCycle::refusedHangUp_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("hung up") << DialUpLink::HungUp << QString();
    QTest::newRow("no dial-up link") << DialUpLink::NoLink << QString();
    QTest::newRow("no pid file") << DialUpLink::NoPidFile
                                 << "Could not hang up: no pid file for the dial-up link";
    QTest::newRow("not pppd") << DialUpLink::NotPppd
                              << "Could not hang up: the dial-up link is not run by pppd";
    QTest::newRow("not permitted") << DialUpLink::SignalFailed
                                   << "Could not hang up: not allowed to stop the dial-up link";
    QTest::newRow("another code") << 99 << "Could not hang up the dial-up link";
}

void TestCheckCycle::refusedHangUp()
{
    QFETCH(int, code);
    QFETCH(QString, reason);
    m_server->setMailbox(QStringLiteral("u0"), {});
    writeAccount(0, m_server->address(), QStringLiteral("u0"));
    int hangUps = 0;
    // Both hang-up calls are counted, and each returns the row's code.
    m_adjust = [&](CycleServices &services) {
        services.hangUp = [&hangUps, code] {
            ++hangUps;
            return code;
        };
        // "Disconnect when done" is on, so the end of each check hangs up once.
        services.disconnectOnDone = [] { return true; };
    };
    makeCycle();
    for (int s = 1; s < 6; ++s)
        m_strips[s]->checked = 0;
    QSignalSpy failed(m_cycle.get(), &CheckCycle::hangUpFailed);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);

    // At the end of a check ("Disconnect when done").
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QCOMPARE(hangUps, 1);
    QCOMPARE(failed.size(), reason.isEmpty() ? 0 : 1);
    if (!reason.isEmpty())
        QCOMPARE(failed.first().first().toString(), reason);

    // Disconnect while a check runs.
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Disconnected);
    QCOMPARE(hangUps, 2);
    QCOMPARE(failed.size(), reason.isEmpty() ? 0 : 2);
    // The session the disconnect did not stop ends by itself.
    QTRY_VERIFY_WITH_TIMEOUT(!m_cycle->Timer(0)->isActive() && !m_sessions[0]->isRunning(), 20000);
}

// Sets `checked` to 1 for strip `s` and to 0 for the other five.
void TestCheckCycle::onlyStrip(int s)
{
    for (int i = 0; i < 6; ++i)
        m_strips[i]->checked = i == s ? 1 : 0;
}

// A cycle that does not start, or does not end within 20 s, yields just "no cycle". Each message
// found gives "account:number:subject", plus a note if its sender is missing. It also notes when
// found mail was never announced or was announced more than once.
QStringList TestCheckCycle::runForNewMail()
{
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy announced(m_cycle.get(), &CheckCycle::announceNewMail);
    if (m_cycle->GO() != CheckCycle::GoResult::Started || !ended.wait(20000))
        return { QStringLiteral("no cycle") };
    QStringList found;
    for (const NewMail &mail : ended.first().first().value<QList<NewMail>>()) {
        // Subjects are trimmed before comparing.
        found << QStringLiteral("%1:%2:%3").arg(mail.account).arg(mail.number).arg(mail.subject.trimmed());
        // Who sent it comes along for the announcement.
        if (!mail.from.contains(QLatin1String("sender")))
            found << QStringLiteral("sender missing: ") + mail.from;
    }
    // The check's end tells at once what it found.
    if (!found.isEmpty() && announced.isEmpty() && !announced.wait(5000))
        found << QStringLiteral("not announced");
    // More than one announcement for a single check is also reported as an error entry.
    if (announced.size() > 1)
        found << QStringLiteral("announced %1 times").arg(announced.size());
    return found;
}

// Flattens every announceNewMail emission the spy holds, in order of emission.
QStringList TestCheckCycle::announcedSubjects(const QSignalSpy &announced)
{
    QStringList all;
    for (const QList<QVariant> &signal : announced)
        all << imap::subjects(signal.at(0).value<QList<NewMail>>());
    return all;
}

// A POP3 account with message ids: what has been announced is kept in the state folder, so a
// restarted cycle announces nothing again, and new mail is known by id, not by count.
void TestCheckCycle::newMailByIdsAcrossRestarts()
{
    const auto mail = [](const char *subject) {
        return MailboxServer::message("A sender <a@x>", QString::fromLatin1(subject), "d", { "1" });
    };
    // The third argument gives each message its id, in mailbox order.
    m_server->setMailbox(QStringLiteral("u2"), { mail("one"), mail("two") }, { "id-1", "id-2" });
    writeAccount(2, m_server->address(), QStringLiteral("u2"));
    makeCycle();
    onlyStrip(2);

    // The first check announces what it finds, once.
    QCOMPARE(runForNewMail(), (QStringList { "2:1:one", "2:2:two" }));
    QCOMPARE(runForNewMail(), QStringList());

    // A restart: new sessions and a new cycle, the same state folder.
    m_cycle.reset();
    m_imapSessions.clear();
    m_sessions.clear();
    m_strips.clear();
    makeCycle();
    onlyStrip(2);
    QCOMPARE(runForNewMail(), QStringList());

    // One read and removed elsewhere while one arrived: the count stays,
    // the ids tell.
    m_server->setMailbox(QStringLiteral("u2"), { mail("two"), mail("three") }, { "id-2", "id-3" });
    // Two messages before and two now, but "three" has an id never seen: it is announced with its
    // mailbox number, 2.
    QCOMPARE(runForNewMail(), QStringList { "2:2:three" });
    QCOMPARE(runForNewMail(), QStringList());

    // A check cut short records nothing, so nothing is lost: the next one
    // tells.
    m_server->setMailbox(
        QStringLiteral("u2"), { mail("two"), mail("three"), mail("four") }, { "id-2", "id-3", "id-4" });
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    // When the client asks for TOP, the server holds its answer and the test stops the cycle, so
    // the check ends before any header arrives.
    m_server->holdReply(QStringLiteral("u2"), QStringLiteral("TOP"), [this] { m_cycle->StopAll(); });
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QCOMPARE(ended.first().first().value<QList<NewMail>>().size(), 0);
    m_server->release(QStringLiteral("u2"));
    // Waits for the held session to close before the next GO.
    QTRY_VERIFY(m_sessions[2]->SessionClosed);
    QCOMPARE(runForNewMail(), QStringList { "2:3:four" });
}

// Without ids the mailbox count decides: 1 to 3 messages announces numbers 2 and 3; a drop to 1
// announces nothing; a count-only check reports number 2 with no subject or sender.
void TestCheckCycle::newMailByCountWithoutIds()
{
    // This server refuses UIDL: more messages than before count as new,
    // the newest last.
    const auto mail = [](const char *subject) {
        return MailboxServer::message("The sender", QString::fromLatin1(subject), "d", { "1" });
    };
    m_server->setMailbox(QStringLiteral("u4"), { mail("one") });
    writeAccount(4, m_server->address(), QStringLiteral("u4"));
    makeCycle();
    onlyStrip(4);
    QCOMPARE(runForNewMail(), QStringList { "4:1:one" });
    QCOMPARE(runForNewMail(), QStringList());
    m_server->setMailbox(QStringLiteral("u4"), { mail("one"), mail("two"), mail("three") });
    QCOMPARE(runForNewMail(), (QStringList { "4:2:two", "4:3:three" }));
    m_server->setMailbox(QStringLiteral("u4"), { mail("three") });
    // Fewer messages than before announces nothing.
    QCOMPARE(runForNewMail(), QStringList());
    // A check that only counts has no headers to tell: the records it has
    // are from before and may name other messages by now.
    m_server->setMailbox(QStringLiteral("u4"), { mail("three"), mail("four") });
    // With `get` false the check only counts, so there are no headers to report.
    m_strips[4]->get = false;
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    const QList<NewMail> counted = ended.first().first().value<QList<NewMail>>();
    QCOMPARE(counted.size(), 1);
    QCOMPARE(counted[0].number, 2);
    QCOMPARE(counted[0].subject, QString());
    QCOMPARE(counted[0].from, QString());
    // Nothing was written for it.
    const QDir seen(m_state->filePath(QStringLiteral("Mailvane")));
    // The count-only check wrote nothing to the state folder.
    QVERIFY(!seen.exists() || seen.isEmpty());
}

// A count-only check on an account with ids announces nothing, even though the count rose; the
// next full check lists id-2 and announces it once.
void TestCheckCycle::idsAccountListingNoneAnnouncesNothing()
{
    const auto mail = [](const char *subject) {
        return MailboxServer::message("A sender", QString::fromLatin1(subject), "d", { "1" });
    };
    m_server->setMailbox(QStringLiteral("u0"), { mail("one") }, { "id-1" });
    writeAccount(0, m_server->address(), QStringLiteral("u0"));
    makeCycle();
    onlyStrip(0);
    QCOMPARE(runForNewMail(), QStringList { "0:1:one" });

    // A check without a job counts only; the count rose, but the account's
    // next list of ids is what tells, and it tells once.
    m_server->setMailbox(QStringLiteral("u0"), { mail("one"), mail("two") }, { "id-1", "id-2" });
    m_strips[0]->get = false;
    QCOMPARE(runForNewMail(), QStringList());
    // The count is still taken: two messages.
    QCOMPARE(m_sessions[0]->TotalMails, qint16(2));
    m_strips[0]->get = true;
    QCOMPARE(runForNewMail(), QStringList { "0:2:two" });
    QCOMPARE(runForNewMail(), QStringList());
}

// The seen-state file is damaged in one of two ways: cut to half its size, or replaced by 512
// random bytes.
void TestCheckCycle::damagedSeenStateRelearnsSilently_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("cut in half") << QStringLiteral("half");
    QTest::newRow("random bytes") << QStringLiteral("random");
}

void TestCheckCycle::damagedSeenStateRelearnsSilently()
{
    QFETCH(QString, damage);
    const auto mail = [](const char *subject) {
        return MailboxServer::message("A sender", QString::fromLatin1(subject), "d", { "1" });
    };
    m_server->setMailbox(QStringLiteral("u3"), { mail("one"), mail("two") }, { "id-1", "id-2" });
    writeAccount(3, m_server->address(), QStringLiteral("u3"));
    makeCycle();
    onlyStrip(3);
    QCOMPARE(runForNewMail(), (QStringList { "3:1:one", "3:2:two" }));

    // Between two runs the account's file is damaged, and one more arrives.
    const QDir dir(m_state->filePath(QStringLiteral("Mailvane")));
    // Exactly one ".seen" file, the one for account 3.
    const QStringList files = dir.entryList({ QStringLiteral("*.seen") }, QDir::Files);
    QCOMPARE(files.size(), 1);
    const QString path = dir.filePath(files.first());
    QFile file(path);
    if (damage == u"half") {
        QVERIFY(file.resize(file.size() / 2));
    } else {
        QByteArray bytes(512, Qt::Uninitialized);
        // A fixed seed, 31, so every run writes the same bytes.
        QRandomGenerator generator(31);
        for (char &c : bytes)
            c = char(generator.bounded(256));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();
    }
    m_server->setMailbox(
        QStringLiteral("u3"), { mail("one"), mail("two"), mail("three") }, { "id-1", "id-2", "id-3" });
    // A new cycle, as after a restart, reads the damaged file.
    makeCycle();
    onlyStrip(3);

    // Nothing already there is announced; the account says why.
    const QString said = QStringLiteral(
        "Could not read the list of announced mail; only mail arriving from now on is announced");
    QCOMPARE(runForNewMail(), QStringList());
    // The health lines tell of the unreadable list once, and the file is kept aside with
    // ".damaged" added to its name.
    QCOMPARE(m_cycle->health(3).lines(m_cycle->now()).count(said), 1);
    QVERIFY(QFileInfo::exists(path + QLatin1String(".damaged")));

    // Learnt again: mail arriving now is told, and the word stays one line.
    m_server->setMailbox(QStringLiteral("u3"), { mail("one"), mail("two"), mail("three"), mail("four") },
        { "id-1", "id-2", "id-3", "id-4" });
    QCOMPARE(runForNewMail(), QStringList { "3:4:four" });
    QCOMPARE(runForNewMail(), QStringList());
    // After the second check the notice is still counted once.
    QCOMPARE(m_cycle->health(3).lines(m_cycle->now()).count(said), 1);
}

// Only LoginRefused pauses checks; Stopped, NoConnection, Transient, Other and None do not.
void TestCheckCycle::failurePauses_data()
{
    QTest::addColumn<PopSession::Failure>("failure");
    QTest::addColumn<bool>("pauses");
    QTest::newRow("good") << PopSession::Failure::None << false;
    QTest::newRow("stopped") << PopSession::Failure::Stopped << false;
    QTest::newRow("no connection") << PopSession::Failure::NoConnection << false;
    QTest::newRow("login refused") << PopSession::Failure::LoginRefused << true;
    QTest::newRow("passing refusal") << PopSession::Failure::Transient << false;
    QTest::newRow("other") << PopSession::Failure::Other << false;
}

// Only a wrong password pauses an account; a server that is busy for a
// while says so and is asked again at the next check.
void TestCheckCycle::failurePauses()
{
    QFETCH(PopSession::Failure, failure);
    QFETCH(bool, pauses);
    QCOMPARE(Account::pausesChecks(failure), pauses);
}

// Rows for Account::loginAllowed and Account::nextPeriodicCheck. For "inside the delay" the last
// login was 100 s ago with a 300 s delay, so the delay ends in 200 s; ticks every 60 s from now
// fall at 60, 120, 180 and 240, so the first one at or after the end is 240. With period 0, the
// next check is the delay's end, 200 s.
void TestCheckCycle::loginDelayGate_data()
{
    QTest::addColumn<int>("lastLoginAgo"); // seconds; -1: never
    QTest::addColumn<int>("delay");
    QTest::addColumn<qint64>("periodMs");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<int>("nextIn"); // seconds from now of the next periodic check that may log in

    QTest::newRow("server asks no delay") << 10 << 0 << qint64(60000) << true << 0;
    QTest::newRow("never logged in") << -1 << 300 << qint64(60000) << true << 0;
    QTest::newRow("inside the delay") << 100 << 300 << qint64(60000) << false << 240;
    QTest::newRow("a tick just at the end") << 180 << 300 << qint64(60000) << false << 120;
    QTest::newRow("the delay just over") << 300 << 300 << qint64(60000) << true << 0;
    QTest::newRow("long past") << 4000 << 300 << qint64(60000) << true << 0;
    QTest::newRow("ticks further apart than the delay") << 10 << 300 << qint64(600000) << false << 600;
    QTest::newRow("no periodic check") << 100 << 300 << qint64(0) << false << 200;
}

void TestCheckCycle::loginDelayGate()
{
    QFETCH(int, lastLoginAgo);
    QFETCH(int, delay);
    QFETCH(qint64, periodMs);
    QFETCH(bool, allowed);
    QFETCH(int, nextIn);
    const QDateTime now(QDate(2026, 3, 4), QTime(10, 42));
    // -1 stands for a null QDateTime, which the "never logged in" row expects to be allowed.
    const QDateTime last = lastLoginAgo < 0 ? QDateTime() : now.addSecs(-lastLoginAgo);
    QCOMPARE(Account::loginAllowed(last, delay, now), allowed);
    if (!allowed)
        QCOMPARE(Account::nextPeriodicCheck(now, periodMs, last.addSecs(delay)), now.addSecs(nextIn));
}

// Rows: the stored "Security" value, the server name and port, and the security expected. An
// absent or blank value reads as TLS on port 995 and none otherwise; a value the reader does not
// know reads as "unknown".
void TestCheckCycle::securityValues_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("security"); // "unknown": the account does not connect

    QTest::newRow("tls") << "tls"
                         << "pop.example.org"
                         << "tls";
    QTest::newRow("capitals and blanks") << " TLS "
                                         << "pop.example.org"
                                         << "tls";
    QTest::newRow("starttls") << "StartTLS"
                              << "pop.example.org:995"
                              << "starttls";
    QTest::newRow("none on port 995") << "none"
                                      << "pop.example.org:995"
                                      << "none";
    QTest::newRow("absent, port 995") << QString() << "pop.example.org:995"
                                      << "tls";
    QTest::newRow("blank, port 995") << "  "
                                     << "pop.example.org:995"
                                     << "tls";
    QTest::newRow("absent, no port") << QString() << "pop.example.org"
                                     << "none";
    QTest::newRow("ssl") << "ssl"
                         << "pop.example.org:995"
                         << "unknown";
    QTest::newRow("a protocol version") << "TLS1.3"
                                        << "pop.example.org"
                                        << "unknown";
    QTest::newRow("a number") << "1"
                              << "pop.example.org"
                              << "unknown";
}

void TestCheckCycle::securityValues()
{
    QFETCH(QString, stored);
    QFETCH(QString, server);
    QFETCH(QString, security);
    // readKnownSecurity returns no value for anything it does not know; readSecurity, which
    // Account Setup uses, must agree with it on every known value.
    const std::optional<Security> read = readKnownSecurity(stored, server);
    QCOMPARE(read ? securityText(*read) : QStringLiteral("unknown"), security);
    // What Account Setup shows is unchanged: anything unknown reads as before.
    if (read)
        QCOMPARE(*read, readSecurity(stored, server));
}

// Each row names one sequence run in the test below.
void TestCheckCycle::sequences_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::newRow("unusable server beside a slow one") << "unusable";
    QTest::newRow("GO, Disconnect, GO while a login is held") << "disconnect";
    QTest::newRow("Stop during the stagger of DEL ALL") << "stagger";
    QTest::newRow("Stop while a greyed strip's login is held") << "greyed";
    QTest::newRow("periodic tick with nothing ticked") << "nothing";
    QTest::newRow("network back with nothing ticked") << "network";
    QTest::newRow("keyring that never answers") << "keyring";
}

// How often a check ends, and what each server received, for the sequences
// that once ended a check early, twice, or never.
void TestCheckCycle::sequences()
{
    QFETCH(QString, sequence);
    const auto mail = [] { return MailboxServer::message("A sender", "hello", "d", { "1" }); };
    m_server->setMailbox(QStringLiteral("u0"), { mail() }, { "id-1" });
    m_server->setMailbox(QStringLiteral("u3"), {});
    writeAccount(0, m_server->address(), QStringLiteral("u0"));
    // Not connected to any bus: only the test says the network is back.
    NetworkWatcher watcher(QDBusConnection(QStringLiteral("no bus")));
    m_adjust = [&watcher](CycleServices &services) { services.networkWatcher = &watcher; };
    makeCycle();
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy started(m_cycle.get(), &CheckCycle::started);
    // Ticks exactly the listed strips and unticks the others.
    const auto only = [this](const QList<int> &ticked) {
        for (int s = 0; s < 6; ++s)
            m_strips[s]->checked = ticked.contains(s) ? 1 : 0;
    };

    if (sequence == u"unusable") {
        // Port 0 makes account 1 fail at its start, "Bad port: 0", while account 0's STAT reply is
        // held, so the check cannot end until it is released.
        writeAccount(1, QStringLiteral("pop.example.org:0"), QStringLiteral("u1"));
        only({ 0, 1 });
        bool held = false;
        m_server->holdReply(QStringLiteral("u0"), QStringLiteral("STAT"), [&] { held = true; });
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
        QTRY_VERIFY_WITH_TIMEOUT(held && m_cycle->state(1) == CheckCycle::AccountState::Ended, 20000);
        // Account 1 failed at its start, inside which the check would have ended.
        QCOMPARE(m_strips[1]->info, QStringLiteral("Bad port: 0"));
        QCOMPARE(ended.size(), 0);
        QVERIFY(m_cycle->checking);
        m_server->release(QStringLiteral("u0"));
        QVERIFY(ended.wait(20000));
        // Account 0's new mail is told at the end of the check.
        const QList<NewMail> found = ended.first().first().value<QList<NewMail>>();
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().account, 0);
        QCOMPARE(found.first().subject, QStringLiteral("hello"));
        QVERIFY(!m_sessions[0]->isRunning());
        QVERIFY(m_server->log().contains(QStringLiteral("u0: TOP 1 1")));
        QCOMPARE(m_server->connectionCount(), 1);
    } else if (sequence == u"disconnect") {
        only({ 0 });
        bool held = false;
        m_server->holdReply(QStringLiteral("u0"), QStringLiteral("USER"), [&] { held = true; });
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
        QTRY_VERIFY_WITH_TIMEOUT(held, 20000);
        // Disconnect while account 0's USER reply is held: GO returns Disconnected, and the
        // session keeps running.
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Disconnected);
        // A new password before the next GO: the running session keeps its own.
        WriteSetting(
            QStringLiteral("0"), QStringLiteral("Password"), ScrambleText(QStringLiteral("changed")));
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
        // The only account is still busy: this check is over at once.
        QCOMPARE(m_strips[0]->info, QStringLiteral("Still busy with the last check"));
        QCOMPARE(ended.size(), 1);
        QVERIFY(!m_cycle->checking);
        m_server->release(QStringLiteral("u0"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_sessions[0]->isRunning(), 20000);
        // Its end, from the disconnected check, ends nothing more.
        QCOMPARE(ended.size(), 1);
        QCOMPARE(started.size(), 2);
        // The session that was already running logged in with "pw"; the changed password never
        // reached the server.
        QVERIFY(m_server->log().contains(QStringLiteral("u0: PASS pw")));
        QVERIFY(!m_server->log().join(u'\n').contains(QLatin1String("changed")));
        QCOMPARE(m_server->connectionCount(), 1);
        QCOMPARE(m_strips[0]->mailNo, QStringLiteral("1"));
    } else if (sequence == u"stagger") {
        only({ 0 });
        m_strips[0]->get = false;
        // With `get` off and `delAll` on, the check is one that would remove every message;
        // StopAll comes before its start timer fires.
        m_strips[0]->delAll = true;
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
        QVERIFY(m_cycle->Timer(0)->isActive());
        m_cycle->StopAll();
        QCOMPARE(ended.size(), 1);
        QVERIFY(!m_cycle->Timer(0)->isActive());
        QCOMPARE(m_cycle->state(0), CheckCycle::AccountState::Ended);
        // Past the moment its start timer would have fired: a timer of the
        // same interval, started after it, goes off after it would have.
        QTimer past;
        past.setTimerType(Qt::PreciseTimer);
        past.setSingleShot(true);
        QSignalSpy passed(&past, &QTimer::timeout);
        past.start(m_cycle->Timer(0)->interval());
        QVERIFY(passed.wait(5000));
        QVERIFY(m_order.isEmpty());
        QCOMPARE(m_server->connectionCount(), 0);
        // A later check (only a count) shows the mailbox untouched.
        m_strips[0]->delAll = false;
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.size(), 2);
        QCOMPARE(m_server->connectionCount(), 1);
        QVERIFY2(!m_server->log().join(u'\n').contains(QLatin1String("DELE")),
            qPrintable(m_server->log().join(u'\n')));
        QCOMPARE(m_strips[0]->mailNo, QStringLiteral("1"));
    } else if (sequence == u"greyed") {
        only({});
        // A value of 2 is a greyed strip; GO still starts it, and StopAll must stop it before TOP
        // is sent.
        m_strips[0]->checked = 2;
        bool held = false;
        m_server->holdReply(QStringLiteral("u0"), QStringLiteral("STAT"), [&] { held = true; });
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
        QTRY_VERIFY_WITH_TIMEOUT(held, 20000);
        // GO started it, so Stop stops it.
        m_cycle->StopAll();
        QCOMPARE(ended.size(), 1);
        QVERIFY(!m_sessions[0]->isRunning());
        QVERIFY(!m_cycle->checking);
        QTRY_COMPARE(m_server->openConnections(), 0);
        QVERIFY(!m_server->log().contains(QStringLiteral("u0: TOP 1 1")));
    } else if (sequence == u"nothing") {
        only({});
        m_periodic->start(60000);
        m_periodic->trigger();
        QCOMPARE(started.size(), 0);
        QVERIFY(!m_cycle->checking);
        QCOMPARE(m_cycle->GO(false), CheckCycle::GoResult::NothingToCheck);
        // The next tick, with an account ticked again, is not held back.
        only({ 0 });
        m_periodic->trigger();
        QCOMPARE(started.size(), 1);
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.size(), 1);
        QCOMPARE(m_server->connectionCount(), 1);
    } else if (sequence == u"network") {
        // A tick while offline starts nothing; backOnline with nothing ticked starts nothing
        // either, and the next tick with account 0 ticked checks normally.
        m_periodic->start(60000);
        m_online = false;
        m_periodic->trigger();
        QCOMPARE(started.size(), 0);
        m_online = true;
        only({});
        emit watcher.backOnline();
        QCOMPARE(started.size(), 0);
        QVERIFY(!m_cycle->checking);
        // Nothing is left hanging: the next tick checks as usual.
        only({ 0 });
        m_periodic->trigger();
        QCOMPARE(started.size(), 1);
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.size(), 1);
        QCOMPARE(m_server->connectionCount(), 1);
    } else if (sequence == u"keyring") {
        writeAccount(3, m_server->address(), QStringLiteral("u3"));
        // A 1 s server timeout bounds how long account 0 waits for the held keyring answer before
        // it fails with "Keyring did not answer".
        WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("1"));
        WriteSetting(QStringLiteral("0"), QStringLiteral("Password"), QString());
        WriteSetting(QStringLiteral("0"), QStringLiteral("PasswordInKeyring"), QStringLiteral("1"));
        m_keyring->setEntry(QStringLiteral("0"), QStringLiteral("late"));
        m_keyring->setHeld(true);
        only({ 0, 3 });
        QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.size(), 1);
        QCOMPARE(m_strips[0]->info, QStringLiteral("Keyring did not answer"));
        QCOMPARE(m_cycle->health(0).failure(), QStringLiteral("Keyring did not answer"));
        // The answer that comes after all is for nobody.
        QCOMPARE(m_keyring->heldCount(), 1);
        m_keyring->release();
        QCOMPARE(m_cycle->state(0), CheckCycle::AccountState::Ended);
        QVERIFY(!m_cycle->Timer(0)->isActive());
        QVERIFY(!m_sessions[0]->isRunning());
        QCOMPARE(ended.size(), 1);
        // Only account 3 connected; account 0's late password was used by no session.
        QCOMPARE(m_server->usersInConnectionOrder(), QStringList { "u3" });
    }
}

// The columns name what the server offers and, for a row that connects, the first lines it should
// receive; a non-empty status means the account never connects.
void TestCheckCycle::securityOnTheWire_data()
{
    QTest::addColumn<QString>("stored"); // null: no "Security" key
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("server"); // "tls", "starttls", "plain"
    QTest::addColumn<QStringList>("lines"); // the first lines the server receives
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("status"); // non-empty: the account never connects

    const QStringList login { "CAPA", "USER u0", "PASS pw" };
    QTest::newRow("tls, certificate trusted") << "tls" << true << "tls" << login << true << QString();
    QTest::newRow("TLS in capitals with blanks") << " TLS " << true << "tls" << login << true << QString();
    QTest::newRow("tls, certificate not trusted")
        << "tls" << false << "tls" << QStringList() << true << QString();
    QTest::newRow("starttls, certificate trusted")
        << "starttls" << true << "starttls" << (QStringList { "CAPA", "STLS" } + login) << true << QString();
    QTest::newRow("none") << "none" << false << "plain" << login << false << QString();
    QTest::newRow("absent, no port 995") << QString() << false << "plain" << login << false << QString();
    // Values the security reader does not know stop the account before any connection, with the
    // stored value trimmed in the status.
    QTest::newRow("ssl") << "ssl" << true << "tls" << QStringList() << false
                         << "Unknown connection security: ssl";
    QTest::newRow("a protocol version")
        << " TLS1.3 " << true << "tls" << QStringList() << false << "Unknown connection security: TLS1.3";
}

// What reaches the wire through the cycle for each "Security" value and
// pinned certificate: a TLS account's server sees TLS, never a USER in clear;
// an unknown value sends nothing at all.
void TestCheckCycle::securityOnTheWire()
{
    QFETCH(QString, stored);
    QFETCH(bool, trusted);
    QFETCH(QString, server);
    QFETCH(QStringList, lines);
    QFETCH(bool, encrypted);
    QFETCH(QString, status);
    TestCertificates certs;
    // Certificates come from an openssl command; without it the test is skipped, and any other
    // failure fails it.
    if (!certs.create()) {
        if (certs.isUnavailable())
            QSKIP("no openssl command to make test certificates");
        QFAIL(qPrintable(certs.errorString()));
    }
    FakePopServer pop;
    QVERIFY(pop.listen());
    QVERIFY(pop.setTlsCertificate(certs.certPath(TestCertificates::Kind::SelfSigned),
        certs.keyPath(TestCertificates::Kind::SelfSigned)));
    // Implicit TLS from the first byte only for the "tls" server; a "starttls" server switches
    // after STLS.
    pop.setImplicitTls(server == u"tls");
    QList<QByteArray> script;
    // The STARTTLS server offers STLS in its CAPA reply, accepts it, and switches to TLS before
    // the shared login steps.
    if (server == u"starttls")
        script = { "S: +OK ready", "C: CAPA", "R: +OK\r\nUSER\r\nSTLS\r\n.\r\n", "C: STLS", "S: +OK go ahead",
            "starttls" };
    else
        script = { "S: +OK ready" };
    script += { "C: CAPA", "S: -ERR unknown", "C: USER u0", "S: +OK", "C: PASS pw", "S: +OK", "C: CAPA",
        "S: -ERR unknown", "C: STAT", "S: +OK 0 0", "C: QUIT", "S: +OK", "hangup" };
    pop.addScenario(script);
    writeAccount(0, pop.serverName(), QStringLiteral("u0"));
    if (!stored.isNull())
        WriteSetting(QStringLiteral("0"), QStringLiteral("Security"), stored);
    if (trusted)
        WriteSetting(QStringLiteral("0"), QStringLiteral("TrustedCertificate"),
            QString::fromLatin1(certs.sha256(TestCertificates::Kind::SelfSigned).toHex()));
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    // An account that fails before connecting may end the cycle inside GO, so the spy may already
    // hold the signal.
    if (ended.isEmpty())
        QVERIFY(ended.wait(20000));
    QCOMPARE(ended.size(), 1);
    QVERIFY(!m_sessions[0]->isRunning());

    if (!status.isEmpty()) {
        QCOMPARE(m_strips[0]->info, status);
        QCOMPARE(pop.connectionCount(), 0);
        return;
    }
    QCOMPARE(pop.connectionCount(), 1);
    QTRY_VERIFY(pop.clientClosed());
    // The first lines the server received must match; an empty list means TLS was refused before
    // any command.
    QCOMPARE(pop.clientLines().mid(0, lines.size()), lines);
    // Whether the lines came through TLS (a refused certificate sends none).
    if (!lines.isEmpty())
        QCOMPARE(pop.encrypted(), encrypted);
    // A certificate nobody pinned is kept for Account Setup to show.
    QCOMPARE(m_sessions[0]->refusedCertificate().isEmpty(), trusted || server == u"plain");
}

// Rows: the stored "SignIn" value, the client's line after CAPA, and the status shown.
void TestCheckCycle::signInOnTheWire_data()
{
    QTest::addColumn<QString>("stored"); // null: no "SignIn" key
    QTest::addColumn<QString>("signIn"); // the client's line after CAPA; empty: it never connects
    QTest::addColumn<QString>("status");

    // The expected AUTH PLAIN line carries a NUL byte, "u0", a NUL byte and "pw", base64-encoded,
    // built from the test's own bytes.
    const QString plain
        = QLatin1String("AUTH PLAIN ") + QString::fromLatin1(QByteArray("\0u0\0pw", 6).toBase64());
    // A refused sign-in pauses periodic checks, whichever way it went.
    const QString paused = QStringLiteral("Login refused; checks paused until you press GO");
    QTest::newRow("absent: the strongest offered") << QString() << plain << paused;
    QTest::newRow("auto") << "auto" << plain << paused;
    QTest::newRow("PLAIN in capitals with blanks") << " PLAIN " << plain << paused;
    QTest::newRow("password") << "password"
                              << "USER u0" << paused;
    QTest::newRow("SCRAM, not offered") << "scram-sha-256"
                                        << "QUIT" << QStringLiteral("Server does not offer SCRAM-SHA-256");
    // A mistyped choice never falls back to another way of signing in.
    QTest::newRow("unknown") << " Kerberos " << QString()
                             << QStringLiteral("Unknown sign-in method: Kerberos");
}

// What reaches the wire through the cycle for each "SignIn" value.
void TestCheckCycle::signInOnTheWire()
{
    QFETCH(QString, stored);
    QFETCH(QString, signIn);
    QFETCH(QString, status);
    FakePopServer pop;
    QVERIFY(pop.listen());
    // The server offers USER and SASL PLAIN, accepts any next line, and refuses it with [AUTH], so
    // every row that signs in ends paused.
    pop.addScenario({ "S: +OK ready", "C: CAPA", "R: +OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n", "C~ ",
        "S: -ERR [AUTH] no", "hangup" });
    writeAccount(0, pop.serverName(), QStringLiteral("u0"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Security"), QStringLiteral("none"));
    if (!stored.isNull())
        WriteSetting(QStringLiteral("0"), QStringLiteral("SignIn"), stored);
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    if (ended.isEmpty())
        QVERIFY(ended.wait(20000));
    QCOMPARE(ended.size(), 1);
    QVERIFY(!m_sessions[0]->isRunning());

    QCOMPARE(m_strips[0]->info, status);
    if (signIn.isEmpty()) {
        QCOMPARE(pop.connectionCount(), 0);
        return;
    }
    QTRY_VERIFY(pop.clientClosed());
    // CAPA must be followed by the row's expected sign-in line: AUTH PLAIN, USER, or QUIT when
    // SCRAM-SHA-256 is not offered.
    QCOMPARE(pop.clientLines().mid(0, 2), (QStringList { QStringLiteral("CAPA"), signIn }));
    QCOMPARE(pop.mismatches(), QStringList());
}

// Rows: the refusal text, whether it pauses the account, and the reason the strip and health must
// contain. Only [AUTH] pauses; [IN-USE], [LOGIN-DELAY] and [SYS/TEMP] show the text after the
// code.
void TestCheckCycle::passingRefusalPausesNothing_data()
{
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<QString>("reason");

    QTest::newRow("[AUTH]") << QByteArray("-ERR [AUTH] wrong password") << true << QString();
    QTest::newRow("[IN-USE]") << QByteArray("-ERR [IN-USE] Mailbox in use") << false
                              << QStringLiteral("Mailbox in use");
    QTest::newRow("[LOGIN-DELAY]") << QByteArray("-ERR [LOGIN-DELAY] Wait a while") << false
                                   << QStringLiteral("Wait a while");
    QTest::newRow("[SYS/TEMP]") << QByteArray("-ERR [SYS/TEMP] Try later") << false
                                << QStringLiteral("Try later");
}

// A refusal the server calls passing shows the server's reason and pauses
// nothing: the next periodic check logs in again.
void TestCheckCycle::passingRefusalPausesNothing()
{
    QFETCH(QByteArray, refusal);
    QFETCH(bool, paused);
    QFETCH(QString, reason);
    FakePopServer refusing;
    QVERIFY(refusing.listen());
    const QList<QByteArray> script { "S: +OK ready", "C: CAPA", "S: -ERR unknown", "C: USER u0", "S: +OK",
        "C: PASS pw", "S: " + refusal };
    refusing.addScenario(script);
    writeAccount(0, refusing.serverName(), QStringLiteral("u0"));
    makeCycle();
    onlyStrip(0);
    m_periodic->start(60000);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_cycle->isPaused(0), paused);
    if (paused)
        return;
    // For a passing refusal the server's own reason shows on the strip and in health, and the next
    // periodic tick logs in again.
    QVERIFY2(m_strips[0]->info.contains(reason), qPrintable(m_strips[0]->info));
    QVERIFY(m_cycle->health(0).failure().contains(reason));
    refusing.addScenario(script);
    m_periodic->trigger();
    QVERIFY(ended.wait(20000));
    QCOMPARE(refusing.connectionCount(), 2);
}

// A server that asks for 300 s between logins gets no periodic login
// sooner; the user's GO still goes, and the strip says when the next
// periodic check runs.
void TestCheckCycle::loginDelayKeepsPeriodicChecksAway()
{
    // The server announces LOGIN-DELAY 300, which the session takes as 300 s between logins.
    m_server->setCapabilities({ "TOP", "UIDL", "LOGIN-DELAY 300" });
    m_server->setMailbox(QStringLiteral("u0"), { MailboxServer::message("f", "s", "d", { "1" }) });
    writeAccount(0, m_server->address(), QStringLiteral("u0"));
    QDateTime now(QDate(2026, 3, 4), QTime(10, 42));
    const QDateTime firstLogin = now;
    m_adjust = [&now](CycleServices &services) { services.now = [&now] { return now; }; };
    makeCycle();
    onlyStrip(0);
    m_periodic->start(60000);
    QSignalSpy started(m_cycle.get(), &CheckCycle::started);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);

    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_sessions[0]->loginDelay(), 300);

    // 100 s later: the tick leaves the account out; the first tick at or
    // after 300 s from the login is 340 s after it.
    now = firstLogin.addSecs(100);
    m_periodic->trigger();
    QCOMPARE(started.size(), 1);
    QVERIFY(!m_cycle->checking);
    // At +100 s with ticks every 60 s, later ticks fall at 160, 220, 280 and 340 s after the
    // login; 340 is the first at or after 300, so the strip shows that time.
    QCOMPARE(m_strips[0]->info,
        QStringLiteral("Server asks for 300 s between logins; next check at ")
            + firstLogin.addSecs(340).toString(QStringLiteral("HH:mm")));
    QCOMPARE(m_server->connectionCount(), 1);

    // The user's GO goes all the same.
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_server->connectionCount(), 2);

    // Counted from that login now; once it has passed, the tick checks.
    const QDateTime secondLogin = now;
    // At 299 s the tick still leaves the account out; at 300 s exactly it checks.
    now = secondLogin.addSecs(299);
    m_periodic->trigger();
    QCOMPARE(started.size(), 2);
    now = secondLogin.addSecs(300);
    m_periodic->trigger();
    QCOMPARE(started.size(), 3);
    QVERIFY(ended.wait(20000));
    QCOMPARE(m_server->connectionCount(), 3);
}

namespace {

/// The scripted IMAP steps of a sign-in with `token` (OAUTHBEARER with
/// SASL-IR), accepted or refused.
QList<QByteArray> tokenSignIn(const QByteArray &token, bool accepted)
{
    // The SASL message is "n,a=ann," followed by a 0x01 byte, "auth=Bearer " and the token, and
    // two 0x01 bytes; the client must send it base64-encoded on the AUTHENTICATE line.
    const QByteArray message = QByteArray("n,a=ann,\x01") + "auth=Bearer " + token + "\x01\x01";
    QList<QByteArray> steps { "S: * OK [CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER SASL-IR] ready",
        "C: $tag AUTHENTICATE OAUTHBEARER " + message.toBase64() };
    if (accepted) {
        steps << "S: $tag OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] in";
    } else {
        // The refused path sends an error challenge, expects the client's reply, answers NO with
        // AUTHENTICATIONFAILED and hangs up.
        steps << "S: + " + QByteArray(R"({"status":"invalid_token"})").toBase64() << "C: AQ=="
              << "S: $tag NO [AUTHENTICATIONFAILED] refused"
              << "hangup";
    }
    return steps;
}

// Writes account `s` as a ticked IMAP account, without push, that signs in through the browser
// with provider "other", client "client-1", and auth and token URLs on the fake AuthServer.
void writeBrowserAccount(int s, const FakeImapServer &imapServer, const AuthServer &auth)
{
    const QString sec = QString::number(s);
    WriteSetting(sec, QStringLiteral("isChecked"), QStringLiteral("1"));
    WriteSetting(sec, QStringLiteral("ServerName"), imapServer.serverName());
    WriteSetting(sec, QStringLiteral("UserName"), QStringLiteral("ann"));
    WriteSetting(sec, QStringLiteral("Protocol"), QStringLiteral("imap"));
    WriteSetting(sec, QStringLiteral("Push"), QStringLiteral("0"));
    WriteSetting(sec, QStringLiteral("Lines2Preview"), QStringLiteral("1"));
    WriteSetting(sec, QStringLiteral("SignIn"), QStringLiteral("oauth2"));
    WriteSetting(sec, QStringLiteral("OAuthProvider"), QStringLiteral("other"));
    WriteSetting(sec, QStringLiteral("OAuthClientId"), QStringLiteral("client-1"));
    WriteSetting(sec, QStringLiteral("OAuthAuthUrl"), auth.url(QStringLiteral("/auth")));
    WriteSetting(sec, QStringLiteral("OAuthTokenUrl"), auth.url(QStringLiteral("/token")));
}

/// Account 0 signed in with the browser ("other", refresh token "rt-1" in
/// `keyring`) on a scripted IMAP server, with tokens of the test's own.
struct BrowserAccount
{
    AuthServer auth;
    InstalledTokens tokens;
    FakeImapServer server;

    // False if either listener cannot listen; otherwise the refresh token "rt-1" is put into the
    // keyring under the account's key before the settings are written.
    bool start(FakeKeyring &keyring)
    {
        if (!auth.listen() || !server.listen())
            return false;
        keyring.setEntry(OAuthTokens::keyringKey(QStringLiteral("0")), QStringLiteral("rt-1"));
        writeBrowserAccount(0, server, auth);
        return true;
    }
};

} // namespace

// An account signed in with the browser: its first check renews the access
// token with the refresh token from the keyring (which turns over), and a
// held token the server refuses is renewed once within the same check.
void TestCheckCycle::browserSignInTokens()
{
    AuthServer auth;
    QVERIFY(auth.listen());
    OAuthTokens tokens;
    OAuthTokens::install(&tokens);
    // The OAuthTokens installed here are uninstalled when the test returns, even on a failed
    // check.
    const auto restore = qScopeGuard([] { OAuthTokens::install(nullptr); });
    m_keyring->setEntry(OAuthTokens::keyringKey(QStringLiteral("0")), QStringLiteral("rt-1"));
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(
        tokenSignIn("at-2", true) + imap::examine(7) + imap::search("4") + imap::fetch({ 4 }) + imap::Logout);
    // The second check's held token "at-2" is refused once; after a renewal the third scenario
    // takes it and finds UID 4 again, without a fetch.
    server.addScenario(tokenSignIn("at-2", false));
    server.addScenario(tokenSignIn("at-2", true) + imap::examine(7) + imap::search("4") + imap::Logout);
    writeBrowserAccount(0, server, auth);
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);

    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    QVERIFY2(server.mismatches().isEmpty(), qPrintable(server.mismatches().join(u'\n')));
    QCOMPARE(m_strips[0]->info, QString());
    QCOMPARE(m_strips[0]->mailNo, QStringLiteral("1"));
    QCOMPARE(auth.tokenRequests, 1);
    // The token request gave a new refresh token, and the keyring now holds "rt-2" under
    // "oauth2-0".
    QCOMPARE(m_keyring->entries().value(QStringLiteral("oauth2-0")), QStringLiteral("rt-2"));

    // The held token is refused: renewed once, and the check goes on.
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    QCOMPARE(server.mismatches(), QStringList());
    // Three connections: the first check, the refused sign-in and the one after renewal; two token
    // requests in all.
    QCOMPARE(server.connectionCount(), 3);
    QCOMPARE(auth.tokenRequests, 2);
    QCOMPARE(m_strips[0]->info, QString());
    QVERIFY(!m_cycle->isPaused(0));
    // No token reached the settings file.
    QFile file(SettingsFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(!text.contains("at-2") && !text.contains("rt-"));
}

// A refresh token the provider no longer takes: no connection, the user is
// told to sign in again, and periodic checks leave the account out.
void TestCheckCycle::browserSignInExpired()
{
    AuthServer auth;
    QVERIFY(auth.listen());
    // The provider takes only "rt-current", so the stored "rt-old" is refused: one token request
    // and no IMAP connection.
    auth.refreshToken = QStringLiteral("rt-current");
    OAuthTokens tokens;
    OAuthTokens::install(&tokens);
    const auto restore = qScopeGuard([] { OAuthTokens::install(nullptr); });
    m_keyring->setEntry(OAuthTokens::keyringKey(QStringLiteral("0")), QStringLiteral("rt-old"));
    FakeImapServer server;
    QVERIFY(server.listen());
    writeBrowserAccount(0, server, auth);
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    QCOMPARE(m_strips[0]->info, QStringLiteral("Sign-in expired: sign in again in Account Setup"));
    QCOMPARE(m_cycle->health(0).failure(), QStringLiteral("Sign-in expired: sign in again in Account Setup"));
    QVERIFY(m_cycle->isPaused(0));
    QCOMPARE(server.connectionCount(), 0);
    QCOMPARE(auth.tokenRequests, 1);
}

// A push connection made again long after the check signs in with a token
// asked for then, not with the check's, which may have expired.
void TestCheckCycle::pushReconnectsWithAFreshToken()
{
    AuthServer auth;
    QVERIFY(auth.listen());
    OAuthTokens tokens;
    OAuthTokens::install(&tokens);
    const auto restore = qScopeGuard([] { OAuthTokens::install(nullptr); });
    m_keyring->setEntry(OAuthTokens::keyringKey(QStringLiteral("0")), QStringLiteral("rt-1"));
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(tokenSignIn("at-2", true) + imap::examine(7) + imap::search("4") + imap::fetch({ 4 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "hangup" });
    server.addScenario(tokenSignIn("at-2", true) + imap::examine(7) + imap::search("4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" });
    writeBrowserAccount(0, server, auth);
    WriteSetting(QStringLiteral("0"), QStringLiteral("Push"), QStringLiteral("1"));
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy lost(m_imapSessions[0].get(), &MailSession::pushLost);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    QTRY_VERIFY2_WITH_TIMEOUT(
        lost.count() > 0, qPrintable(server.mismatches().join(u'\n') + m_strips[0]->info), 10000);
    QCOMPARE(auth.tokenRequests, 1);
    // The held token has run out by now.
    tokens.forgetAccessToken(QStringLiteral("0"));
    m_imapSessions[0]->reconnectNow();
    QTRY_VERIFY_WITH_TIMEOUT(m_imapSessions[0]->pushLive(), 10000);
    QVERIFY2(server.mismatches().isEmpty(), qPrintable(server.mismatches().join(u'\n')));
    QCOMPARE(auth.tokenRequests, 2);
    QCOMPARE(server.connectionCount(), 2);

    // A token server that goes silent holds the reconnect no longer than
    // the server timeout, well before the request's own 30 s limit.
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("1"));
    // The token server now never answers; with the server timeout set to 1 s the reconnect gives
    // up with "Sign-in server did not answer", and no IMAP connection is made.
    auth.mode = AuthServer::Mode::SilentToken;
    tokens.forgetAccessToken(QStringLiteral("0"));
    const int lostBefore = int(lost.count());
    m_imapSessions[0]->reconnectNow();
    QTRY_COMPARE_WITH_TIMEOUT(m_strips[0]->info, QStringLiteral("Sign-in server did not answer"), 10000);
    QCOMPARE(lost.count(), lostBefore + 1);
    QCOMPARE(auth.tokenRequests, 3);
    QCOMPARE(server.connectionCount(), 2);

    // Signed in since for another server: no token goes to this one.
    auth.mode = AuthServer::Mode::Good;
    WriteSetting(QStringLiteral("0"), QStringLiteral("OAuthHosts"), QStringLiteral("imap.example.org"));
    m_imapSessions[0]->reconnectNow();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_strips[0]->info, QStringLiteral("Sign-in is not for 127.0.0.1; token not sent"), 10000);
    QCOMPARE(lost.count(), lostBefore + 2);
    QCOMPARE(auth.tokenRequests, 3);
    QCOMPARE(server.connectionCount(), 2);
    m_cycle->StopAll();
}

// Rows: the provider, the hosts stored in OAuthHosts, and whether the token may go to the loopback
// test server. For provider "google" with no hosts stored, the test expects no token to be sent
// here; for "other" with none stored, the account's own server receives it.
void TestCheckCycle::browserTokenOnlyToItsServers_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("hosts"); // as stored in OAuthHosts
    QTest::addColumn<bool>("sent");
    QTest::newRow("Google's, servers not stored yet: Google's own") << "google"
                                                                    << "" << false;
    QTest::newRow("Google's, for Google's servers") << "google"
                                                    << "imap.gmail.com pop.gmail.com" << false;
    QTest::newRow("other, for another server") << "other"
                                               << "imap.example.org" << false;
    QTest::newRow("other, for this server") << "other"
                                            << "imap.example.org 127.0.0.1" << true;
    QTest::newRow("other, servers not stored yet: the account's") << "other"
                                                                  << "" << true;
}

// A browser sign-in's token goes only to the servers it is for; to any
// other the check sends nothing and says why.
void TestCheckCycle::browserTokenOnlyToItsServers()
{
    QFETCH(QString, provider);
    QFETCH(QString, hosts);
    QFETCH(bool, sent);
    BrowserAccount account;
    QVERIFY(account.start(*m_keyring));
    FakeImapServer &server = account.server;
    if (sent)
        server.addScenario(tokenSignIn("at-2", true) + imap::examine(7) + imap::search("4")
            + imap::fetch({ 4 }) + imap::Logout);
    WriteSetting(QStringLiteral("0"), QStringLiteral("OAuthProvider"), provider);
    WriteSetting(QStringLiteral("0"), QStringLiteral("OAuthHosts"), hosts);
    // An access token held: nothing to renew, nothing to ask the provider.
    bool stored = false;
    // An access token "at-2" is stored before the cycle exists, so the check needs no token
    // request in any row.
    account.tokens.store(
        QStringLiteral("0"), signedInTokens(QStringLiteral("at-2")), this, [&](bool) { stored = true; });
    QTRY_VERIFY(stored);
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);

    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    QVERIFY2(server.mismatches().isEmpty(), qPrintable(server.mismatches().join(u'\n')));
    const QString refused = QStringLiteral("Sign-in is not for 127.0.0.1; token not sent");
    QCOMPARE(m_strips[0]->info, sent ? QString() : refused);
    QCOMPARE(m_cycle->health(0).failure(), sent ? QString() : refused);
    QCOMPARE(server.connectionCount(), sent ? 1 : 0);
    QCOMPARE(account.auth.tokenRequests, 0);
}

// The server saved while the token was on its way is not one the token is
// for: the token is not sent there.
void TestCheckCycle::browserTokenServerChangedMeanwhile()
{
    BrowserAccount account;
    QVERIFY(account.start(*m_keyring));
    const FakeImapServer &server = account.server;
    WriteSetting(QStringLiteral("0"), QStringLiteral("OAuthHosts"), QStringLiteral("127.0.0.1"));
    m_keyring->setHeld(true);
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);

    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QTRY_COMPARE(m_keyring->heldCount(), 1);
    // The same listener by another name.
    WriteSetting(
        QStringLiteral("0"), QStringLiteral("ServerName"), QStringLiteral("localhost:%1").arg(server.port()));
    m_keyring->release();
    QVERIFY(ended.wait(10000));
    // The token was asked for once, yet never sent: the saved server name no longer matches the
    // hosts.
    QCOMPARE(account.auth.tokenRequests, 1);
    QCOMPARE(m_strips[0]->info, QStringLiteral("Sign-in is not for localhost; token not sent"));
    QCOMPARE(server.connectionCount(), 0);
}

void TestCheckCycle::pushRefusedTokenAskedAgainOnce_data()
{
    QTest::addColumn<bool>("freshTaken");
    QTest::newRow("fresh token taken") << true;
    QTest::newRow("fresh token refused too") << false;
}

// A push connection made again with a held token the server no longer
// takes (revoked before it expired) asks for a fresh one once, as a check
// does: push goes on with it, and only a second refusal is a failed login,
// which ends push without another try.
void TestCheckCycle::pushRefusedTokenAskedAgainOnce()
{
    QFETCH(bool, freshTaken);
    BrowserAccount account;
    QVERIFY(account.start(*m_keyring));
    FakeImapServer &server = account.server;
    const AuthServer &auth = account.auth;
    // Connection 1 checks and then hangs up in IDLE; connection 2 refuses the held token.
    // Connection 3 is taken with a fresh token, or refused again; connection 4 refuses and
    // connection 5 is watched again.
    server.addScenario(tokenSignIn("at-2", true) + imap::examine(7) + imap::search("4") + imap::fetch({ 4 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "hangup" });
    const QList<QByteArray> watchAgain = tokenSignIn("at-2", true) + imap::examine(7) + imap::search("4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" };
    server.addScenario(tokenSignIn("at-2", false));
    server.addScenario(freshTaken ? watchAgain : tokenSignIn("at-2", false));
    // Revoked again later: the login in between earned another fresh token.
    server.addScenario(tokenSignIn("at-2", false));
    server.addScenario(watchAgain);
    WriteSetting(QStringLiteral("0"), QStringLiteral("Push"), QStringLiteral("1"));
    makeCycle();
    onlyStrip(0);
    QStringList failures;
    // Records account 0's failure text at every health change, so a passing "Login failed" is seen
    // even if later cleared.
    connect(m_cycle.get(), &CheckCycle::healthChanged, this,
        [&failures, this] { failures << m_cycle->health(0).failure(); });
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy lost(m_imapSessions[0].get(), &MailSession::pushLost);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 10000);
    QCOMPARE(auth.tokenRequests, 1);

    m_imapSessions[0]->reconnectNow();
    if (freshTaken) {
        QTRY_VERIFY_WITH_TIMEOUT(m_imapSessions[0]->pushLive(), 10000);
        QTRY_COMPARE(m_cycle->health(0).failureCount(), 0);
        QCOMPARE(auth.tokenRequests, 2);
        m_imapSessions[0]->reconnectNow();
        // A second reconnect: refused on connection 4, renewed with a third token request, and
        // watched on connection 5, with no further pushLost.
        QTRY_VERIFY_WITH_TIMEOUT(server.connectionCount() == 5 && m_imapSessions[0]->pushLive(), 10000);
        QCOMPARE(auth.tokenRequests, 3);
        QCOMPARE(lost.count(), 1);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!m_imapSessions[0]->isWatching(), 10000);
        QCOMPARE(m_cycle->health(0).failure(), QStringLiteral("Login failed"));
        QCOMPARE(lost.count(), 2);
    }
    QCOMPARE(failures.contains(QStringLiteral("Login failed")), !freshTaken);
    // One fresh token per refusal, and one connection with it.
    QCOMPARE(auth.tokenRequests, freshTaken ? 3 : 2);
    QCOMPARE(server.connectionCount(), freshTaken ? 5 : 3);
    QCOMPARE(server.mismatches(), QStringList());
    m_cycle->StopAll();
}

namespace {

/// A POP3 server that takes the login and then never answers.
void addSilentScenario(FakePopServer &server, const QByteArray &user)
{
    // After STAT the server stalls, so the session stays open until stopped.
    server.addScenario({ "S: +OK ready", "C: CAPA", "S: -ERR unknown", "C: USER " + user, "S: +OK",
        "C: PASS pw", "S: +OK", "C: CAPA", "S: -ERR unknown", "C: STAT", "stall" });
}

} // namespace

void TestCheckCycle::announcesWithoutWaitingForOtherAccounts()
{
    FakePopServer silent;
    QVERIFY(silent.listen());
    addSilentScenario(silent, "u0");
    const auto mail = [](const char *subject) {
        return MailboxServer::message("A sender <a@x>", QString::fromLatin1(subject), "d", { "1" });
    };
    m_server->setMailbox(QStringLiteral("u1"), { mail("one"), mail("two") }, { "id-1", "id-2" });
    // The silent account starts first.
    writeAccount(0, silent.serverName(), QStringLiteral("u0"));
    writeAccount(1, m_server->address(), QStringLiteral("u1"));
    makeCycle();
    for (int s = 2; s < 6; ++s)
        m_strips[s]->checked = 0;
    // No delay before announcing, so account 1's mail is announced as soon as its own session
    // ends.
    m_cycle->setAnnounceDelays(0, 0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy announced(m_cycle.get(), &CheckCycle::announceNewMail);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);

    // Account 1 tells its mail while account 0's session still hangs.
    QTRY_COMPARE_WITH_TIMEOUT(announced.count(), 1, 20000);
    QCOMPARE(announcedSubjects(announced), (QStringList { "1:1:one", "1:2:two" }));
    QVERIFY(m_cycle->checking);
    QVERIFY(m_sessions[0]->isRunning());
    QCOMPARE(ended.count(), 0);
    // Told, and so remembered.
    QCOMPARE(QDir(m_state->filePath(QStringLiteral("Mailvane"))).entryList(QDir::Files).size(), 1);

    // The check's end tells nothing twice.
    m_cycle->StopAll();
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).value<QList<NewMail>>().size(), 2);
    // Lets any queued announcement be delivered before the count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(announced.count(), 1);
}

void TestCheckCycle::quitBeforeAnnouncingTellsAtNextStart_data()
{
    QTest::addColumn<bool>("push");
    QTest::newRow("found by a check beside a silent account") << false;
    QTest::newRow("found by push") << true;
}

void TestCheckCycle::quitBeforeAnnouncingTellsAtNextStart()
{
    QFETCH(bool, push);
    FakePopServer silent;
    QVERIFY(silent.listen());
    FakeImapServer imapServer;
    QVERIFY(imapServer.listen());
    const auto mail = [](const char *subject) {
        return MailboxServer::message("A sender <a@x>", QString::fromLatin1(subject), "d", { "1" });
    };
    if (push) {
        // The push row finds nothing unseen at the check and then UID 9 while watching; after the
        // restart, a check finds UID 9 as the only unseen message, numbered 1.
        imapServer.addScenario(imap::login() + imap::examine(7) + imap::NothingUnseen
            + imap::pushRound(6, "9", 9) + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" });
        imapServer.addScenario(imap::login() + imap::examine(7) + imap::search("9") + imap::fetch({ 9 })
            + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" });
        writeImapAccount(0, imapServer, true);
    } else {
        addSilentScenario(silent, "u1");
        m_server->setMailbox(QStringLiteral("u0"), { mail("one"), mail("two") }, { "id-1", "id-2" });
        writeAccount(0, m_server->address(), QStringLiteral("u0"));
        writeAccount(1, silent.serverName(), QStringLiteral("u1"));
    }
    makeCycle();
    // In the push row only account 0 is ticked; otherwise accounts 0 and 1 are.
    for (int s = push ? 1 : 2; s < 6; ++s)
        m_strips[s]->checked = 0;
    // Longer than this test: the program ends first.
    m_cycle->setAnnounceDelays(600000, 600000);
    QSignalSpy announced(m_cycle.get(), &CheckCycle::announceNewMail);
    QSignalSpy pushed(m_cycle.get(), &CheckCycle::pushNewMail);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    if (push) {
        QTRY_COMPARE_WITH_TIMEOUT(pushed.count(), 1, 20000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(m_cycle->state(0), CheckCycle::AccountState::Ended, 20000);
        QVERIFY(m_cycle->checking);
    }
    QCOMPARE(announced.count(), 0);

    // The program ends; at its next start the same mail is new.
    m_cycle.reset();
    m_imapSessions.clear();
    m_sessions.clear();
    m_strips.clear();
    makeCycle();
    onlyStrip(0);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy told(m_cycle.get(), &CheckCycle::announceNewMail);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(20000));
    QTRY_COMPARE(told.count(), 1);
    const QStringList expected
        = push ? QStringList { "0:1:Subject 9" } : QStringList { "0:1:one", "0:2:two" };
    QCOMPARE(announcedSubjects(told), expected);
    m_cycle->StopAll();
}

void TestCheckCycle::pushBurstAnnouncedOnce_data()
{
    QTest::addColumn<int>("quietMs");
    QTest::addColumn<int>("longestMs");
    // The quiet moment after the last message is shortened by hand once all
    // of the burst has come.
    QTest::newRow("after the burst") << 600000 << 600000;
    // Told while more keeps coming: the longest wait bounds it.
    QTest::newRow("within the longest wait") << 600000 << 50;
}

void TestCheckCycle::pushBurstAnnouncedOnce()
{
    QFETCH(int, quietMs);
    QFETCH(int, longestMs);
    // Twelve push rounds; round n reports 5 + n messages existing, lists UIDs 1 to n unseen and
    // fetches only n.
    constexpr int Burst = 12;
    FakeImapServer server;
    QVERIFY(server.listen());
    QList<QByteArray> script = imap::login() + imap::examine(7) + imap::NothingUnseen;
    QByteArray uids;
    QStringList expected;
    for (int uid = 1; uid <= Burst; ++uid) {
        uids += (uid > 1 ? " " : "") + QByteArray::number(uid);
        script += imap::pushRound(5 + uid, uids, uid);
        expected << QStringLiteral("0:%1:Subject %1").arg(uid);
    }
    script += QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" };
    server.addScenario(script);
    writeImapAccount(0, server, true);
    makeCycle();
    onlyStrip(0);
    m_cycle->setAnnounceDelays(quietMs, longestMs);
    QSignalSpy pushed(m_cycle.get(), &CheckCycle::pushNewMail);
    QSignalSpy announced(m_cycle.get(), &CheckCycle::announceNewMail);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);

    // Each look reports what it found at once (the status bus counts it).
    QTRY_COMPARE_WITH_TIMEOUT(pushed.count(), Burst, 20000);
    // In the first row both delays are ten minutes, so nothing is announced until the quiet delay
    // is set to 0, which brings one announcement of the whole burst.
    if (longestMs >= quietMs) {
        QCOMPARE(announced.count(), 0);
        m_cycle->setAnnounceDelays(0, longestMs);
        QTRY_COMPARE(announced.count(), 1);
    }
    // Every message told, each once, oldest first.
    QTRY_COMPARE(announcedSubjects(announced).size(), Burst);
    QCOMPARE(announcedSubjects(announced), expected);
    QCOMPARE(server.mismatches(), QStringList());
    m_cycle->StopAll();
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCheckCycle)
#include "tst_checkcycle.moc"
