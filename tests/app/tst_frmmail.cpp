/*
 * Tests the main mail window (frmMail) inside the test process, with the WindowFixture standing in
 * for its outside services: message boxes, link probes, hang-ups, the periodic timer, the program
 * launcher, notifications and the clock. Each test writes accounts into the settings store with
 * WriteSetting, builds the window with makeWindow and calls Form_Load so the store is read. It
 * then presses GO or fires the periodic tick, and once the cycle has ended it compares the strips,
 * the mail list, the fixture's counters and the log of the MailboxServer that init starts before
 * every test. Some tests use scripted POP3 or IMAP servers instead, or a real Dovecot, or a
 * private D-Bus bus with a mock notification daemon, and they skip when those cannot run.
 */
#include "certinfo.h"
#include "checkcycle.h"
#include "dbusmockservice.h"
#include "dovecot.h"
#include "frmaccountsetup.h"
#include "frmmail.h"
#include "imapscript.h"
#include "link.h"
#include "mailboxserver.h"
#include "mailformat.h"
#include "messagebox.h"
#include "notifier.h"
#include "popctrl.h"
#include "privatebus.h"
#include "privatehome.h"
#include "process.h"
#include "quiettimes.h"
#include "scriptedboxes.h"
#include "scriptedserver.h"
#include "settingsstore.h"
#include "testcerts.h"
#include "timers.h"
#include "twips.h"
#include "windowfixture.h"
#include "xpcmdbutton.h"

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QLabel>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

MAILVANE_PRIVATE_HOME()

namespace {

// These texts must match the window's message boxes character for character, because tests compare
// them with what the fixture recorded as shown.
const QString NotConnected = QStringLiteral("You're not connected!");
const QString NewMailQuestion = QStringLiteral("You've got new mail(s). Do you want to view them now?");
const QString ReallyQuit = QStringLiteral("Really want to quit?");

// An account slot number turns into the settings section name that holds that account, so sec(3)
// gives "3".
QString sec(int s)
{
    return QString::number(s);
}

/// Waits until everything posted to the event loop so far has run. The
/// window announces new mail through the event loop right after a check's
/// end, so once this returns an announcement that did not come will not.
bool drainPosted()
{
    // The marker is the timer's context object. It is destroyed when the function returns, so a
    // timer that has not fired by the timeout can never write into the dead local flag.
    QObject marker;
    bool ran = false;
    // A zero-interval timer runs only after the events already queued, so once it has set the
    // flag, everything posted before it has run.
    QTimer::singleShot(0, &marker, [&ran] { ran = true; });
    return QTest::qWaitFor([&ran] { return ran; }, 5000);
}

} // namespace

class TestFrmMail : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void designAndTitle();
    void startupFromEmptyStore();
    void startupFromPopulatedStore();
    void startupInterval_data();
    void startupInterval();
    void goStartsTickedStripsInOrder();
    void goHandsOverServerTimeout_data();
    void goHandsOverServerTimeout();
    void goWithoutLink_data();
    void goWithoutLink();
    void goAsksTheSystemLinkProbe();
    void disconnectWhenDone_data();
    void disconnectWhenDone();
    void newMailQuestion_data();
    void newMailQuestion();
    void stopPartWay();
    void disconnectWhileChecking_data();
    void disconnectWhileChecking();
    void periodicTickDuringCycleDoesNothing();
    void serverTextIsNeverMarkup();
    void listDecodesAndAligns();
    void oneBoxAtATime();
    void periodicQuestionHoldsNothingBack();
    void nothingTickedStaysChecking_data();
    void nothingTickedStaysChecking();
    void gatewayProgram_data();
    void gatewayProgram();
    void gatewayProgramOnceAtATime_data();
    void gatewayProgramOnceAtATime();
    void ticksAndAll();
    void doubleClickOpensAccountDialog();
    void refusedCertificateReachesAccountSetup();

    void listRows();
    void addListLineCuts_data();
    void addListLineCuts();
    void yearRemoval_data();
    void yearRemoval();
    void doubleClickOnNonMessageLines_data();
    void doubleClickOnNonMessageLines();
    void showSourceAsTheServerHoldsIt_data();
    void showSourceAsTheServerHoldsIt();
    void escapeThreeTimes();
    void exitMenu();

    void exitWritesTicks_data();
    void exitWritesTicks();
    void exitCancelled();
    void exitWithoutQuestion();
    void exitInsideNestedSession();
    void sessionEnd();

    void newMailNotifiedOnce();
    void rulesQuietAndSound();
    void junkKeywordCountedNotAnnounced();
    void pushNewMailNotified();
    void notificationNamesWhatWasNotSeen();
    void pushFloodIsOneNotification();
    void serverTypeChange();
    void notificationTexts_data();
    void notificationTexts();
    void questionWithoutNotifications_data();
    void questionWithoutNotifications();
    void notificationThroughDesktopService();

private:
    std::unique_ptr<frmMail> makeWindow(bool withLink = true, Notifier *notifier = nullptr);
    void writeAccount(
        int s, const QString &name, const QString &user, const QString &isChecked = QStringLiteral("1"));
    /// Account `s` on the scripted IMAP server, watching for new mail.
    void writeImapAccount(int s, const FakeImapServer &server);
    /// GO and wait until the cycle has ended.
    void runCycle(frmMail &w);

    WindowFixture m_fx;
    // The scripted POP3 server. init replaces it before every test, so each test starts with empty
    // mailboxes, an empty log and no held replies.
    std::unique_ptr<MailboxServer> m_server;
};

void TestFrmMail::initTestCase()
{
    // A fixture that cannot be set up fails the whole run at once, with the fixture's own
    // explanation.
    QVERIFY2(m_fx.initTestCase(), qPrintable(m_fx.problem()));
}

void TestFrmMail::init()
{
    QVERIFY2(m_fx.init(), qPrintable(m_fx.problem()));
    // A fresh server per test. Accounts written by writeAccount take its address, so the server
    // must be listening before any of them is written.
    m_server = std::make_unique<MailboxServer>();
    QVERIFY(m_server->listen());
}

void TestFrmMail::cleanup()
{
    // The server is destroyed before the fixture is cleaned up.
    m_server.reset();
    m_fx.cleanup();
}

std::unique_ptr<frmMail> TestFrmMail::makeWindow(bool withLink, Notifier *notifier)
{
    // Passing false for the link makes the window use the system's dial-up link probe;
    // goAsksTheSystemLinkProbe relies on that.
    MailWindowServices services = m_fx.services(withLink);
    // The system's notification area, as the program has it.
    services.trayIcon = nullptr;
    // Only the D-Bus test passes a notifier. It supplies a real DBusNotifier instead of the
    // fixture's recording one.
    if (notifier)
        services.notifier = notifier;
    return std::make_unique<frmMail>(services);
}

// Each account points at this test's server. The password is "pw-" plus the user, so user u2 logs
// in with "PASS pw-u2". Two preview lines make every header fetch "TOP n 2". The tick defaults to
// "1", so the account is checked.
void TestFrmMail::writeAccount(int s, const QString &name, const QString &user, const QString &isChecked)
{
    WriteSetting(sec(s), QStringLiteral("Default"), name);
    WriteSetting(sec(s), QStringLiteral("ServerName"), m_server->address());
    WriteSetting(sec(s), QStringLiteral("UserName"), user);
    WriteSetting(sec(s), QStringLiteral("Password"), ScrambleText(QStringLiteral("pw-") + user));
    WriteSetting(sec(s), QStringLiteral("Lines2Preview"), QStringLiteral("2"));
    WriteSetting(sec(s), QStringLiteral("isChecked"), isChecked);
}

void TestFrmMail::writeImapAccount(int s, const FakeImapServer &server)
{
    // It starts from a plain account (name "One", user "ann") and overrides the server, the
    // password, one preview line and the protocol. The order matters: the later writes replace
    // what writeAccount stored.
    writeAccount(s, QStringLiteral("One"), QStringLiteral("ann"));
    WriteSetting(sec(s), QStringLiteral("ServerName"), server.serverName());
    WriteSetting(sec(s), QStringLiteral("Password"), ScrambleText(QStringLiteral("secret")));
    WriteSetting(sec(s), QStringLiteral("Lines2Preview"), QStringLiteral("1"));
    WriteSetting(sec(s), QStringLiteral("Protocol"), QStringLiteral("imap"));
}

void TestFrmMail::runCycle(frmMail &w)
{
    // GO must start the cycle synchronously, before any event runs; otherwise the next check
    // fails.
    w.cmdGo_Click();
    QVERIFY(w.cycle().checking);
    QTRY_VERIFY_WITH_TIMEOUT(!w.cycle().checking, 20000);
    // Beyond the cycle's flag, the helper also waits for every strip's session to report closed,
    // so later checks of the server log, the counts and the settings see finished sessions.
    for (int s = 0; s < 6; ++s)
        QTRY_VERIFY(w.mail(s)->SessionClosed());
}

void TestFrmMail::designAndTitle()
{
    auto w = makeWindow();
    // The menu must hold exactly these three entries, in this order; the exit tests reach Exit as
    // the first action.
    QCOMPARE(w->windowTitle(), QStringLiteral("Mailvane"));
    QVERIFY(!w->windowIcon().isNull());
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QStringList menu;
    for (QAction *a : w->menuBar()->actions())
        menu.append(a->text());
    QCOMPARE(menu, (QStringList { "E&xit", "&Options", "&About" }));

    // Strip tops in twips, with each strip 539 twips high. The per-strip start timers repeat at
    // the intervals in the next array, in milliseconds: strip 0 every 120 ms, strip 5 every 130
    // ms. None runs before GO.
    const int tops[] = { 528, 1133, 1738, 2354, 2959, 3564 };
    const int intervals[] = { 120, 170, 160, 150, 140, 130 };
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(w->mail(i)->geometry(), twipsRect(88, tops[i], 7634, 539));
        QCOMPARE(w->cycle().Timer(i)->interval(), intervals[i]);
        QVERIFY(!w->cycle().Timer(i)->isSingleShot());
        QVERIFY(!w->cycle().Timer(i)->isActive());
    }
    QCOMPARE(w->cmdGo->Caption(), QStringLiteral("GO"));
    QCOMPARE(w->cmdStop->Caption(), QStringLiteral("Stop"));
    QCOMPARE(w->cmdViewMails->Caption(), QStringLiteral("View Mails"));
    QCOMPARE(w->cmdRestart->Caption(), QStringLiteral("Close List"));
    QCOMPARE(w->chkAll->text(), QStringLiteral("All"));
    QCOMPARE(w->chkDisconnectOnDone->text(), QStringLiteral("Disconnect when done"));
    QCOMPARE(w->cmdGo->geometry(), twipsRect(1672, 4686, 1925, 484));
    QVERIFY(w->cmdStop->isHidden());
    QVERIFY(w->cmdRestart->isHidden());
    QVERIFY(w->lstMails->isHidden());
    QVERIFY(w->txtBody->isHidden());
    QVERIFY(w->txtBody->isReadOnly());
    // The list uses a fixed-pitch font. The column layout tested in listRows counts character
    // cells, and that only lines up in such a font.
    QVERIFY(QFontInfo(w->lstMails->font()).fixedPitch());
}

void TestFrmMail::startupFromEmptyStore()
{
    auto w = makeWindow();
    // An empty store loads six unnamed, unticked strips, starts no periodic timer, runs no probe
    // and shows no box. GO stays enabled (state 1).
    w->Form_Load();
    for (int s = 0; s < 6; ++s) {
        QCOMPARE(w->mail(s)->AccountName(), QString());
        QCOMPARE(w->mail(s)->Enabled(), qint16(0));
    }
    QVERIFY(!m_fx.periodic->isActive());
    QVERIFY(!w->cycle().checking);
    QCOMPARE(m_fx.probes, 0);
    QVERIFY(m_fx.boxes.shown.isEmpty());
    QCOMPARE(w->cmdGo->State(), 1);
    QCOMPARE(w->chkDisconnectOnDone->checkState(), Qt::Unchecked);
    // Each slot has a fixed colour that does not depend on whether an account is stored there, as
    // startupFromPopulatedStore shows for an unticked slot.
    const quint32 colours[] = { 0x0000FF, 0x00FF00, 0xFF0000, 0x007F00, 0x7F0000, 0x00FFFF };
    for (int s = 0; s < 6; ++s)
        QCOMPARE(w->mail(s)->Color(), colours[s]);

    // Placed by its outer measures: centred, 200 twips down, 6000 twips high.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = w->frameGeometry();
    QCOMPARE(frame.top(), area.top() + twipsToPixels(200));
    QCOMPARE(frame.height(), twipsToPixels(6000));
    // Centred horizontally on the available area. For example, on a 1920-pixel-wide area with an
    // 800-pixel frame, the left edge sits at 560.
    QCOMPARE(frame.left(), area.left() + (area.width() - frame.width()) / 2);
}

void TestFrmMail::startupFromPopulatedStore()
{
    m_server->setMailbox(QStringLiteral("u0"),
        { MailboxServer::message("a", "s", "d", { "x" }), MailboxServer::message("b", "t", "e", { "y" }) });
    writeAccount(0, QStringLiteral("Work"), QStringLiteral("u0"), QStringLiteral("1"));
    writeAccount(2, QStringLiteral("Home"), QStringLiteral("u2"), QStringLiteral("0"));
    // A stored tick of "2" (greyed) still counts as ticked for starting: account 4 starts
    // alongside account 0, while account 2's "0" does not start.
    writeAccount(4, QStringLiteral("Old"), QStringLiteral("u4"), QStringLiteral("2"));
    // No name: neither name nor tick is loaded.
    writeAccount(3, QString(), QStringLiteral("u3"), QStringLiteral("1"));
    // The interval is read in minutes: "10" gives the 600000 ms period checked below.
    WriteSetting("Options", "Interval", "10");
    WriteSetting("Options", "DisconnectOnDone", "1");
    WriteSetting("Options", "isCheckOnStart", "1");

    auto w = makeWindow();
    // isCheckOnStart makes Form_Load itself start the cycle and probe the link once.
    w->Form_Load();
    // The check started at once, before any event ran.
    QVERIFY(w->cycle().checking);
    QCOMPARE(w->cycle().startedCount(), 2);
    QVERIFY(w->cycle().Timer(0)->isActive());
    QVERIFY(w->cycle().Timer(4)->isActive());
    QVERIFY(!w->cycle().Timer(2)->isActive());
    QCOMPARE(m_fx.probes, 1);

    QCOMPARE(w->mail(0)->AccountName(), QStringLiteral("Work"));
    QCOMPARE(w->mail(2)->AccountName(), QStringLiteral("Home"));
    QCOMPARE(w->mail(4)->AccountName(), QStringLiteral("Old"));
    QCOMPARE(w->mail(3)->AccountName(), QString());
    QCOMPARE(w->mail(0)->Enabled(), qint16(1));
    QCOMPARE(w->mail(2)->Enabled(), qint16(0));
    QCOMPARE(w->mail(4)->Enabled(), qint16(2));
    QCOMPARE(w->mail(3)->Enabled(), qint16(0));
    QCOMPARE(w->chkDisconnectOnDone->checkState(), Qt::Checked);
    QVERIFY(m_fx.periodic->isActive());
    QCOMPARE(m_fx.periodic->period(), qint64(600000));
    QCOMPARE(w->mail(2)->Color(), quint32(0xFF0000));

    QTRY_VERIFY_WITH_TIMEOUT(!w->cycle().checking, 20000);
    QCOMPARE(w->mail(0)->lblMailNo(), QStringLiteral("2"));
    QCOMPARE(w->mail(0)->TotalMails(), qint16(2));
    // DisconnectOnDone is "1", so the end of the cycle hangs up once, even though two accounts
    // were checked.
    QCOMPARE(m_fx.hangUps, 1);
    QVERIFY(m_server->log().contains(QStringLiteral("u0: TOP 2 2")));
    // u4 has no mailbox set on the server, yet its session still gets as far as STAT.
    QVERIFY(m_server->log().contains(QStringLiteral("u4: STAT")));
}

void TestFrmMail::startupInterval_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<qint64>("period");
    // The stored interval counts whole minutes. Text with no leading number, zero, negative values
    // and values above 255 leave the timer off. Halves round to even: "2.5" becomes 2 minutes
    // (120000 ms) and "3.5" becomes 4 minutes (240000 ms). A number followed by a word, such as "5
    // min", uses the number.
    QTest::newRow("empty") << QString() << qint64(0);
    QTest::newRow("zero") << "0" << qint64(0);
    QTest::newRow("word") << "often" << qint64(0);
    QTest::newRow("one") << "1" << qint64(60000);
    QTest::newRow("half rounds to even, down") << "2.5" << qint64(120000);
    QTest::newRow("half rounds to even, up") << "3.5" << qint64(240000);
    QTest::newRow("trailing word") << "5 min" << qint64(300000);
    QTest::newRow("largest") << "255" << qint64(255 * 60000);
    QTest::newRow("beyond a minute count") << "300" << qint64(0);
    QTest::newRow("negative") << "-5" << qint64(0);
}

void TestFrmMail::startupInterval()
{
    QFETCH(QString, stored);
    QFETCH(qint64, period);
    WriteSetting("Options", "Interval", stored);
    auto w = makeWindow();
    w->Form_Load();
    // A period of 0 stands for "no timer", and the timer is active exactly when the expected
    // period is positive.
    QCOMPARE(m_fx.periodic->isActive(), period > 0);
    QCOMPARE(m_fx.periodic->period(), period);
}

void TestFrmMail::goStartsTickedStripsInOrder()
{
    for (int s = 0; s < 6; ++s) {
        const QString user = QStringLiteral("u%1").arg(s);
        // Four body lines per message, so the number of preview lines decides how many lines TOP
        // asks for.
        m_server->setMailbox(user, { MailboxServer::message("f", "s", "d", { "1", "2", "3", "4" }) });
        writeAccount(s, QStringLiteral("Account %1").arg(s), user);
    }
    // Only slot 3 previews three lines. Its "TOP 1 3" in the log shows the setting is read per
    // account.
    WriteSetting(sec(3), "Lines2Preview", "3");
    auto w = makeWindow();
    w->Form_Load();
    w->cmdGo_Click();

    QVERIFY(w->cycle().checking);
    QCOMPARE(w->cycle().startedCount(), 6);
    QCOMPARE(w->cycle().endedCount(), 0);
    // While checking, GO becomes the Disconnect button and its state drops to 0, Stop appears and
    // is enabled, and View Mails is hidden.
    QCOMPARE(w->cmdGo->Caption(), QStringLiteral("&Disconnect"));
    QCOMPARE(w->cmdGo->State(), 0);
    QVERIFY(!w->cmdStop->isHidden());
    QCOMPARE(w->cmdStop->State(), 1);
    QVERIFY(w->cmdViewMails->isHidden());
    for (int s = 0; s < 6; ++s)
        QVERIFY(w->cycle().Timer(s)->isActive());

    QTRY_VERIFY_WITH_TIMEOUT(!w->cycle().checking, 20000);
    QCOMPARE(w->cycle().endedCount(), 6);
    // Sessions run side by side, so the server may accept them in any order
    // under load; the order of the starts is checked in the cycle's own test.
    QStringList users = m_server->usersInConnectionOrder();
    users.sort();
    QCOMPARE(users, (QStringList { "u0", "u1", "u2", "u3", "u4", "u5" }));
    for (int s = 0; s < 6; ++s) {
        QVERIFY(!w->cycle().Timer(s)->isActive());
        QCOMPARE(w->mail(s)->lblMailNo(), QStringLiteral("1"));
    }
    // The values came from the store, the password unscrambled.
    QVERIFY(m_server->log().contains(QStringLiteral("u2: PASS pw-u2")));
    QVERIFY(m_server->log().contains(QStringLiteral("u3: TOP 1 3")));
    QVERIFY(m_server->log().contains(QStringLiteral("u1: TOP 1 2")));
    QCOMPARE(m_fx.hangUps, 0);
    // The end of the cycle is the reset; GO keeps its plain look until Stop.
    QCOMPARE(w->cmdGo->Caption(), QStringLiteral("&GO"));
    QCOMPARE(w->cmdGo->State(), 0);
    QVERIFY(w->cmdStop->isHidden());
    QVERIFY(!w->cmdViewMails->isHidden());
    // Hidden window, total rose from 0 to 6: the one question of the cycle.
    QCOMPARE(m_fx.boxes.texts(), QStringList { NewMailQuestion });
}

void TestFrmMail::goHandsOverServerTimeout_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("seconds");
    // Missing, non-numeric or negative values fall back to 60 seconds. "0" is passed through as no
    // limit. Surrounding blanks are ignored, so " 20 " gives 20.
    QTest::newRow("absent") << QString() << 60;
    QTest::newRow("word") << "soon" << 60;
    QTest::newRow("negative") << "-3" << 60;
    QTest::newRow("no limit") << "0" << 0;
    QTest::newRow("fifteen") << "15" << 15;
    QTest::newRow("blanks") << " 20 " << 20;
}

void TestFrmMail::goHandsOverServerTimeout()
{
    QFETCH(QString, stored);
    QFETCH(int, seconds);
    // The "absent" row writes nothing, so the key is missing from the store rather than stored
    // empty.
    if (!stored.isNull())
        WriteSetting("Options", "ServerTimeout", stored);
    m_server->setMailbox(QStringLiteral("u1"), {});
    writeAccount(1, QStringLiteral("One"), QStringLiteral("u1"));
    auto w = makeWindow();
    w->Form_Load();
    runCycle(*w);
    // The timeout reaches the session's config only when that account is started by GO.
    QCOMPARE(w->mail(1)->session()->config().ServerTimeout, seconds);
    // Accounts that were not started keep the config they never had.
    QCOMPARE(w->mail(2)->session()->config().ServerTimeout, SessionConfig().ServerTimeout);
}

void TestFrmMail::goWithoutLink_data()
{
    QTest::addColumn<bool>("linkUp");
    QTest::addColumn<QString>("alwaysOnline");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<int>("probes");
    // Without a link, GO shows "not connected" after one probe. Only an always-online value of
    // exactly "1" skips the probe (0 probes) and starts anyway; "0", a missing value and "yes" all
    // refuse.
    QTest::newRow("no link") << false << QString() << false << 1;
    QTest::newRow("no link, always online 0") << false << "0" << false << 1;
    QTest::newRow("no link, always online") << false << "1" << true << 0;
    QTest::newRow("link up") << true << QString() << true << 1;
    QTest::newRow("always online as a word") << false << "yes" << false << 1;
}

void TestFrmMail::goWithoutLink()
{
    QFETCH(bool, linkUp);
    QFETCH(QString, alwaysOnline);
    QFETCH(bool, starts);
    QFETCH(int, probes);
    m_fx.linkUp = linkUp;
    WriteSetting("Options", "isAlwaysOnline", alwaysOnline);
    // A gateway program that would be launched is configured, to show that a refused GO launches
    // nothing and leaves HelperPath empty.
    WriteSetting("Options", "FerrymanPath", "/usr/bin/ferryman");
    WriteSetting("Options", "isLoadFerryman", "1");
    m_server->setMailbox(QStringLiteral("u0"), {});
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();

    w->cmdGo_Click();
    QCOMPARE(m_fx.probes, probes);
    if (!starts) {
        QCOMPARE(m_fx.boxes.texts(), QStringList { NotConnected });
        QCOMPARE(m_fx.boxes.shown.first().icon, MessageBoxes::Icon::Warning);
        QCOMPARE(m_fx.boxes.shown.first().buttons, MessageBoxes::Buttons::Ok);
        QVERIFY(!w->cycle().checking);
        // A refused GO starts no account.
        for (int s = 0; s < 6; ++s)
            QCOMPARE(w->cycle().state(s), CheckCycle::AccountState::Idle);
        // After a refused GO, the caption stays the plain "GO" with state 1, unlike the "&GO" that
        // follows a finished check.
        QCOMPARE(w->cmdGo->Caption(), QStringLiteral("GO"));
        QCOMPARE(w->cmdGo->State(), 1);
        QVERIFY(w->cmdStop->isHidden());
        QVERIFY(!w->cmdViewMails->isHidden());
        QVERIFY(!w->cycle().Timer(0)->isActive());
        QVERIFY(m_fx.launcher->started.isEmpty());
        QCOMPARE(w->cycle().HelperPath, QString());
        return;
    }
    QVERIFY(m_fx.boxes.shown.isEmpty());
    QVERIFY(w->cycle().checking);
    QCOMPARE(w->cycle().startedCount(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!w->cycle().checking, 20000);
    QCOMPARE(m_server->usersInConnectionOrder(), QStringList { "u0" });
}

void TestFrmMail::goAsksTheSystemLinkProbe()
{
    // Without an injected probe the window asks the system's; on an empty
    // tree there is no dial-up link.
    QTemporaryDir root;
    // The probe looks under the given root folder. An empty temporary folder has no dial-up link
    // in it.
    DialUpLink empty(root.path());
    DialUpLink::install(&empty);
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    auto w = makeWindow(false);
    w->Form_Load();
    w->cmdGo_Click();
    // The stack-held probe is uninstalled before any assertion. A failing QCOMPARE below then
    // cannot leave an installed pointer to an object that is about to be destroyed.
    DialUpLink::install(nullptr);
    QCOMPARE(m_fx.boxes.texts(), QStringList { NotConnected });
    QVERIFY(!w->cycle().checking);
}

void TestFrmMail::disconnectWhenDone_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("hangUps");
    // Only "1" hangs up. The greyed value "2" behaves like unticked here.
    QTest::newRow("unticked") << "0" << 0;
    QTest::newRow("ticked") << "1" << 1;
    QTest::newRow("greyed") << "2" << 0;
}

void TestFrmMail::disconnectWhenDone()
{
    QFETCH(QString, stored);
    QFETCH(int, hangUps);
    WriteSetting("Options", "DisconnectOnDone", stored);
    m_server->setMailbox(QStringLiteral("u0"), {});
    m_server->setMailbox(QStringLiteral("u3"), {});
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    writeAccount(3, QStringLiteral("Three"), QStringLiteral("u3"));
    auto w = makeWindow();
    w->Form_Load();
    runCycle(*w);
    QCOMPARE(w->cycle().endedCount(), 2);
    // Two accounts end in one cycle, yet there is at most one hang-up. It comes with the end of
    // the cycle, not with each account.
    QCOMPARE(m_fx.hangUps, hangUps);
}

void TestFrmMail::newMailQuestion_data()
{
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("asked");
    // The question is asked only when the window is hidden and the total rose above its previous
    // value. An equal or smaller total, or a window already shown, asks nothing.
    QTest::newRow("hidden, rose, yes") << false << 1 << 2 << true << true;
    QTest::newRow("hidden, rose, no") << false << 0 << 3 << false << true;
    QTest::newRow("hidden, same") << false << 2 << 2 << true << false;
    QTest::newRow("hidden, fell") << false << 3 << 1 << true << false;
    QTest::newRow("shown, rose") << true << 0 << 2 << true << false;
}

void TestFrmMail::newMailQuestion()
{
    QFETCH(bool, shown);
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(bool, yes);
    QFETCH(bool, asked);
    QList<QByteArray> box;
    for (int i = 0; i < after; ++i)
        box.append(MailboxServer::message("f", QStringLiteral("s%1").arg(i), "d", { "b" }));
    m_server->setMailbox(QStringLiteral("u1"), box);
    writeAccount(1, QStringLiteral("One"), QStringLiteral("u1"));
    auto w = makeWindow();
    w->Form_Load();
    if (shown)
        w->show();
    // This plants the count from an imagined earlier check, so the comparison after the check has
    // a "before" value.
    w->mail(1)->setTotalMails(qint16(before));
    m_fx.boxes.answers = { yes ? MessageBoxes::Answer::Yes : MessageBoxes::Answer::No };
    // Asked only after the cycle: nothing checking, every strip free.
    bool busyWhenAsked = false;
    // The hook runs when a box is shown. It records whether the cycle or any session was still
    // busy at that moment.
    m_fx.boxes.onShow = [&] {
        busyWhenAsked = w->cycle().checking;
        for (int s = 0; s < 6; ++s)
            busyWhenAsked = busyWhenAsked || !w->mail(s)->SessionClosed();
    };

    runCycle(*w);
    // QTRY is needed because the question is posted through the event loop after the cycle ends.
    QTRY_COMPARE(m_fx.boxes.shown.size(), asked ? 1 : 0);
    QVERIFY(!busyWhenAsked);
    if (!asked) {
        QVERIFY(m_fx.boxes.shown.isEmpty());
        QCOMPARE(w->isVisible(), shown);
        QVERIFY(w->lstMails->isHidden());
        return;
    }
    QCOMPARE(m_fx.boxes.texts(), QStringList { NewMailQuestion });
    QCOMPARE(m_fx.boxes.shown.first().icon, MessageBoxes::Icon::Question);
    QCOMPARE(m_fx.boxes.shown.first().buttons, MessageBoxes::Buttons::YesNo);
    QCOMPARE(w->isVisible(), yes);
    QCOMPARE(w->lstMails->isHidden(), !yes);
    if (yes)
        QCOMPARE(w->lstMailID->count(), 2 + 6 + after);
}

void TestFrmMail::stopPartWay()
{
    m_server->setMailbox(QStringLiteral("u0"), { MailboxServer::message("f", "s", "d", { "b" }) });
    m_server->setMailbox(QStringLiteral("u1"), {});
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    writeAccount(1, QStringLiteral("One"), QStringLiteral("u1"));
    WriteSetting("Options", "DisconnectOnDone", "1");
    auto w = makeWindow();
    w->Form_Load();

    int doneBeforeStop = -1;
    // When u1's STAT arrives, the callback notes how many strips have ended and presses Stop. The
    // reply is never released, so only Stop can end that session.
    m_server->holdReply(QStringLiteral("u1"), QStringLiteral("STAT"), [&] {
        doneBeforeStop = w->cycle().endedCount();
        w->cmdStop_Click();
    });
    w->cmdGo_Click();
    // Strip 1 starts only once strip 0 is through, so Stop comes part-way.
    w->cycle().Timer(1)->stop();
    QTRY_COMPARE_WITH_TIMEOUT(w->cycle().endedCount(), 1, 20000);
    QVERIFY(w->cycle().checking);
    w->cycle().Timer(1)->start();
    QTRY_VERIFY_WITH_TIMEOUT(w->mail(1)->SessionClosed() && doneBeforeStop >= 0, 20000);

    QCOMPARE(doneBeforeStop, 1);
    // Both ticked strips ended, each once; the check ended with the second
    // (with its hang-up), and nothing counted twice.
    QCOMPARE(w->cycle().endedCount(), 2);
    QCOMPARE(m_fx.hangUps, 1);
    QVERIFY(!w->cycle().checking);
    // After Stop, Stop is disabled and hidden, GO is enabled again (state 1) and shows "&GO".
    QCOMPARE(w->cmdStop->State(), 0);
    QCOMPARE(w->cmdGo->State(), 1);
    QVERIFY(w->cmdStop->isHidden());
    QCOMPARE(w->cmdGo->Caption(), QStringLiteral("&GO"));
    // No connection stays open: Stop closed the session that was waiting for its STAT reply.
    QTRY_COMPARE(m_server->openConnections(), 0);
}

void TestFrmMail::disconnectWhileChecking_data()
{
    QTest::addColumn<bool>("checkNow");
    QTest::newRow("GO again") << false;
    QTest::newRow("Check now") << true;
}

void TestFrmMail::disconnectWhileChecking()
{
    QFETCH(bool, checkNow);
    m_server->setMailbox(QStringLiteral("u0"), { MailboxServer::message("f", "s", "d", { "b" }) });
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();

    bool checkingAfter = true;
    bool sessionOpenAfter = false;
    int hangUpsAfter = -1;
    QString captionAfter;
    // While u0's STAT reply is held, the callback presses Disconnect (GO during a check) or "Check
    // now". It records the state right after, then lets the reply go.
    m_server->holdReply(QStringLiteral("u0"), QStringLiteral("STAT"), [&] {
        if (checkNow)
            w->mnuCheck_Click();
        else
            w->cmdGo_Click();
        checkingAfter = w->cycle().checking;
        sessionOpenAfter = !w->mail(0)->SessionClosed();
        hangUpsAfter = m_fx.hangUps;
        captionAfter = w->cmdGo->Caption();
        m_server->release(QStringLiteral("u0"));
    });
    w->cmdGo_Click();
    QTRY_VERIFY_WITH_TIMEOUT(hangUpsAfter >= 0 && w->mail(0)->SessionClosed(), 20000);

    // Both ways end the check at once and hang up, while the session is still open. The caption is
    // already back to "&GO".
    QVERIFY(!checkingAfter);
    QVERIFY(sessionOpenAfter);
    QCOMPARE(hangUpsAfter, 1);
    QCOMPARE(captionAfter, QStringLiteral("&GO"));
    // The session was not stopped: it ran to its end, which ended no check.
    QVERIFY(m_server->log().contains(QStringLiteral("u0: TOP 1 2")));
    // The session that ran on after the check ended is counted once and triggers no second
    // hang-up. Its message count is still stored on the strip.
    QCOMPARE(w->cycle().endedCount(), 1);
    QCOMPARE(m_fx.hangUps, 1);
    QCOMPARE(w->mail(0)->TotalMails(), qint16(1));
}

void TestFrmMail::oneBoxAtATime()
{
    m_server->setMailbox(QStringLiteral("u0"), {});
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    // With hold set, a shown box stays open until answerHeld is called, just as a modal box would
    // while nobody answers.
    m_fx.boxes.hold = true;
    m_fx.linkUp = false;

    w->cmdGo_Click();
    QCOMPARE(m_fx.boxes.texts(), QStringList { NotConnected });
    // Neither another GO nor a periodic tick adds a box while one is open;
    // the tick does not even run.
    w->cmdGo_Click();
    const int probes = m_fx.probes;
    // A periodic tick while a box is open does nothing at all: the probe count does not move.
    m_fx.periodic->trigger();
    QCOMPARE(m_fx.probes, probes);
    QCOMPARE(m_fx.boxes.shown.size(), 1);
    QVERIFY(!w->cycle().checking);

    m_fx.boxes.answerHeld(MessageBoxes::Answer::Ok);
    m_fx.linkUp = true;
    // Once the box is answered and the link is up, a tick starts a check. The mailbox is empty, so
    // no new-mail question follows.
    m_fx.periodic->trigger();
    QVERIFY(w->cycle().checking);
    QTRY_VERIFY_WITH_TIMEOUT(!w->cycle().checking, 20000);
    QCOMPARE(m_fx.boxes.shown.size(), 1);
}

// A box a periodic check raised while nobody is at the machine must not
// stop every later periodic check until someone answers it.
void TestFrmMail::periodicQuestionHoldsNothingBack()
{
    m_server->setMailbox(QStringLiteral("u0"), { MailboxServer::message("f", "s", "d", { "b" }) });
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    m_fx.boxes.hold = true;
    m_fx.linkUp = false;

    m_fx.periodic->trigger();
    QCOMPARE(m_fx.boxes.texts(), QStringList { NotConnected });
    // A box raised by a periodic tick does not count as the open question that blocks later ticks.
    QVERIFY(!w->cycle().questionOpen);

    // The network is back; the box is still open. The next tick checks, and
    // the new mail it finds adds no second box.
    m_fx.linkUp = true;
    m_fx.periodic->trigger();
    QVERIFY(w->cycle().checking);
    QTRY_VERIFY_WITH_TIMEOUT(!w->cycle().checking, 20000);
    // The tick checked even though the first box is still held open. The one message it found
    // raised no second box.
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(m_fx.boxes.shown.size(), 1);

    // Answered, the new-mail question a periodic check asks holds back nothing either.
    m_fx.boxes.answerHeld(MessageBoxes::Answer::Ok);
    m_server->setMailbox(QStringLiteral("u0"),
        { MailboxServer::message("f", "s", "d", { "b" }), MailboxServer::message("g", "t", "d", { "c" }) });
    m_fx.periodic->trigger();
    // The total rose from 1 to 2 with the window hidden, so the new-mail question comes. It is
    // also held, since hold is still on.
    QTRY_COMPARE_WITH_TIMEOUT(m_fx.boxes.texts(), (QStringList { NotConnected, NewMailQuestion }), 20000);
    QVERIFY(!w->cycle().questionOpen);
    m_fx.periodic->trigger();
    QVERIFY(w->cycle().checking);
    QTRY_VERIFY_WITH_TIMEOUT(!w->cycle().checking, 20000);
    // The third tick still checked even with the held question open, so three connections in all.
    QCOMPARE(m_server->connectionCount(), 3);
}

void TestFrmMail::serverTextIsNeverMarkup()
{
    // A refused greeting with markup and an image naming a named pipe: shown
    // as text, the pipe never opened (opening it would hang the program).
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("pipe")));
    // mkfifo creates a named pipe. An attempt to open it for reading with no writer would block,
    // which is why it must never be opened.
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    FakePopServer server;
    QVERIFY(server.listen());
    // The trailing \x01 is a control character, used to see how unprintable bytes are shown.
    const QByteArray greeting = "-ERR <b>bold</b><img src=\"" + fifo + "\"> \x01";
    server.addScenario({ "S: " + greeting });
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    WriteSetting(sec(0), "ServerName", server.serverName());
    auto w = makeWindow();
    w->Form_Load();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    runCycle(*w);

    // The strip keeps the server's text exactly as received, including the CRLF line end, even
    // though it is displayed differently.
    QCOMPARE(w->mail(0)->lblInfo(), QString::fromLatin1(greeting + "\r\n"));
    auto *info = w->mail(0)->findChild<QLabel *>(QStringLiteral("lblInfo"));
    QVERIFY(info);
    QCOMPARE(info->textFormat(), Qt::PlainText);
    // Too long for the strip: the start and the end are shown, as text.
    // How much of the start fits depends on the width of the end, which
    // holds the random name of the temporary folder: only the first
    // characters are certain.
    QTRY_VERIFY(info->text().startsWith(QStringLiteral("-ERR <b>")));
    // The control character is shown as a visible sign, the line end as a blank.
    QVERIFY(!info->text().contains(QChar(1)));
    // U+2401 is the Unicode control picture for the character 0x01.
    QVERIFY(info->text().contains(QChar(0x2401)));
    // Grabbing forces both the label and the window to paint, so any rich-text rendering would
    // have happened by now.
    info->grab();
    w->grab();
    // Nobody has the pipe open for reading.
    const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
    const int openError = errno;
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(fd, -1);
    QCOMPARE(openError, ENXIO);
    // Still responsive: a click on GO starts the next check.
    w->cmdGo_Click();
    QVERIFY(w->cycle().checking);
    w->cmdStop_Click();
}

void TestFrmMail::listDecodesAndAligns()
{
    m_server->setMailbox(QStringLiteral("u0"),
        { MailboxServer::message("=?ISO-8859-1?Q?J=FCrgen?= <j@example.org>",
              "=?UTF-8?B?R3LDvMOfZSBhdXMgTcO8bmNoZW4=?=", "Tue, 15 Oct 2024 10:20:30 +0000", { "x" }),
            MailboxServer::message("=?UTF-8?B?5bGx55Sw?= <y@example.jp>",
                "=?UTF-8?B?5pel5pys6Kqe44Gu5Lu25ZCN?=", "Wed, 16 Oct 2024 11:00:00 +0000", { "y" }) });
    writeAccount(0, QStringLiteral("Work"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    runCycle(*w);
    w->cmdViewMails_Click();
    // Rows 3 and 4 hold the first and second message, under the two heading rows and slot 0's
    // name.
    const QString first = w->lstMails->item(3)->text();
    const QString second = w->lstMails->item(4)->text();
    QVERIFY2(first.startsWith(QStringLiteral("  1. Gr\u00fc\u00dfe aus M\u00fcnchen")), qPrintable(first));
    QVERIFY(first.endsWith(QStringLiteral("J\u00fcrgen <j@example.org>")));
    QVERIFY2(second.contains(QStringLiteral("\u65e5\u672c\u8a9e\u306e\u4ef6\u540d")), qPrintable(second));
    QVERIFY(second.endsWith(QStringLiteral("\u5c71\u7530 <y@example.jp>")));
    // The sender column starts at the same cell in both rows.
    QCOMPARE(MailFormat::displayWidth(first)
            - MailFormat::displayWidth(QStringLiteral("J\u00fcrgen <j@example.org>")),
        62);
    QCOMPARE(MailFormat::displayWidth(second)
            - MailFormat::displayWidth(QStringLiteral("\u5c71\u7530 <y@example.jp>")),
        62);
    // No raw encoded-word marker may remain anywhere in either row.
    for (const QString &row : { first, second })
        QVERIFY(!row.contains(QStringLiteral("=?")));
}

void TestFrmMail::periodicTickDuringCycleDoesNothing()
{
    m_server->setMailbox(QStringLiteral("u0"), {});
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    // An interval of one minute makes the periodic timer active. The test then fires it by hand.
    WriteSetting("Options", "Interval", "1");
    auto w = makeWindow();
    w->Form_Load();
    QVERIFY(m_fx.periodic->isActive());

    int probesBefore = -1, probesAfter = -1;
    bool checkingAfter = false;
    int startedAfter = 0;
    // The tick arrives while u0's STAT reply is held, so the cycle is certainly still running.
    m_server->holdReply(QStringLiteral("u0"), QStringLiteral("STAT"), [&] {
        probesBefore = m_fx.probes;
        m_fx.periodic->trigger();
        probesAfter = m_fx.probes;
        checkingAfter = w->cycle().checking;
        startedAfter = w->cycle().startedCount();
        m_server->release(QStringLiteral("u0"));
    });
    w->cmdGo_Click();
    QTRY_VERIFY_WITH_TIMEOUT(probesAfter >= 0 && !w->cycle().checking, 20000);
    // During a cycle, the tick probes nothing, starts no second check and opens no second
    // connection.
    QCOMPARE(probesAfter, probesBefore);
    QVERIFY(checkingAfter);
    QCOMPARE(startedAfter, 1);
    QCOMPARE(m_server->connectionCount(), 1);
    QVERIFY(m_fx.boxes.shown.isEmpty());

    // Once idle, the tick runs GO.
    m_fx.periodic->trigger();
    QVERIFY(w->cycle().checking);
    QTRY_VERIFY_WITH_TIMEOUT(!w->cycle().checking, 20000);
    QCOMPARE(m_server->connectionCount(), 2);
}

void TestFrmMail::nothingTickedStaysChecking_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Stop") << "stop";
    QTest::newRow("Disconnect") << "disconnect";
    QTest::newRow("Check now") << "checkNow";
}

void TestFrmMail::nothingTickedStaysChecking()
{
    QFETCH(QString, how);
    // The only account is unticked, so GO starts a cycle that starts no strip.
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"), QStringLiteral("0"));
    auto w = makeWindow();
    w->Form_Load();
    w->cmdGo_Click();
    QVERIFY(w->cycle().checking);
    QCOMPARE(w->cycle().startedCount(), 0);
    // Nothing can end it: no start is pending and no session runs.
    for (int s = 0; s < 6; ++s)
        QVERIFY(!w->cycle().Timer(s)->isActive() && !w->cycle().isRunning(s));
    // Even after every posted event has run, nothing ends that cycle on its own, and a periodic
    // tick does not probe again.
    QVERIFY(drainPosted());
    QVERIFY(w->cycle().checking);
    m_fx.periodic->trigger();
    QVERIFY(w->cycle().checking);
    QCOMPARE(m_fx.probes, 1);

    // Stop ends it without a hang-up and enables GO (state 1). Disconnect and "Check now" end it
    // with one hang-up and leave GO at state 0.
    if (how == QLatin1String("stop")) {
        w->cmdStop_Click();
        QCOMPARE(w->cmdGo->State(), 1);
        QCOMPARE(m_fx.hangUps, 0);
    } else {
        if (how == QLatin1String("disconnect"))
            w->cmdGo_Click();
        else
            w->mnuCheck_Click();
        QCOMPARE(w->cmdGo->State(), 0);
        QCOMPARE(m_fx.hangUps, 1);
    }
    QVERIFY(!w->cycle().checking);
    QVERIFY(w->cmdStop->isHidden());
    QCOMPARE(m_server->connectionCount(), 0);
}

void TestFrmMail::gatewayProgram_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("load");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("started");
    QTest::addColumn<qint32>("pid");
    QTest::addColumn<QString>("note");
    // The path has blanks, a semicolon and quotes. The launcher must receive this whole string as
    // a single path.
    const QString odd = QStringLiteral("/opt/my gate/Ferry man; rm -rf \"$HOME\" &");
    // The fixture's launcher hands out 4242 as the first process id. The HelperPid is preset to 77
    // below, so a row that starts nothing, or fails to start, shows 77 unchanged.
    QTest::newRow("load") << odd << "1" << false << true << 4242 << QString();
    QTest::newRow("not loaded") << odd << "0" << false << false << 77 << QString();
    QTest::newRow("load as a word") << odd << "yes" << false << false << 77 << QString();
    QTest::newRow("no path") << QString() << "1" << false << false << 77 << QString();
    // The start is attempted and recorded even though it fails, so no new id is stored.
    QTest::newRow("cannot start") << odd << "1" << true << true << 77 << QString();
    // Would be looked up in PATH, whatever folder it was meant for.
    QTest::newRow("relative") << "ferryman"
                              << "1" << false << false << 77
                              << QStringLiteral("Ferryman not started: \"ferryman\" is not a full path");
    QTest::newRow("relative to a folder")
        << "bin/ferryman"
        << "1" << false << false << 77
        << QStringLiteral("Ferryman not started: \"bin/ferryman\" is not a full path");
}

void TestFrmMail::gatewayProgram()
{
    QFETCH(QString, path);
    QFETCH(QString, load);
    QFETCH(bool, fails);
    QFETCH(bool, started);
    QFETCH(qint32, pid);
    QFETCH(QString, note);
    WriteSetting("Options", "FerrymanPath", path);
    WriteSetting("Options", "isLoadFerryman", load);
    // failStarts makes the fixture's launcher fail every start it records.
    m_fx.launcher->failStarts = fails;
    auto w = makeWindow();
    w->Form_Load();
    w->cycle().HelperPid = 77;
    w->cmdGo_Click();
    QCOMPARE(w->cycle().HelperPath, path);
    QCOMPARE(m_fx.launcher->started, started ? QStringList { path } : QStringList());
    QCOMPARE(w->cycle().HelperPid, pid);
    QVERIFY(w->cycle().checking);
    // The hang-up label shows the note for refused relative paths and is hidden when there is no
    // note.
    QCOMPARE(w->lblHangUp->isHidden(), note.isEmpty());
    QCOMPARE(w->lblHangUp->text(), note);
    w->cmdStop_Click();

    // Exit ends the program this run started last.
    QVERIFY(w->Form_QueryUnload());
    QCOMPARE(m_fx.launcher->terminated.size(), 1);
    QCOMPARE(m_fx.ends, 1);
}

void TestFrmMail::gatewayProgramOnceAtATime_data()
{
    QTest::addColumn<bool>("kill");
    QTest::newRow("kept") << false;
    QTest::newRow("killed when done") << true;
}

void TestFrmMail::gatewayProgramOnceAtATime()
{
    QFETCH(bool, kill);
    const QString path = QStringLiteral("/opt/ferryman");
    WriteSetting("Options", "FerrymanPath", path);
    WriteSetting("Options", "isLoadFerryman", "1");
    WriteSetting("Options", "isKillFerryman", kill ? "1" : "0");
    m_server->setMailbox(QStringLiteral("u0"), {});
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();

    runCycle(*w);
    QCOMPARE(m_fx.launcher->started, QStringList { path });
    // The fixture's launcher gives out ids in order: 4242, then 4243, then 4244.
    QCOMPARE(w->cycle().HelperPid, 4242);
    // "Kill Ferryman when done" ends it with the check.
    QCOMPARE(m_fx.launcher->terminated, kill ? QList<qint64> { 4242 } : QList<qint64>());

    // While the one started before runs, no second one starts beside it.
    runCycle(*w);
    QCOMPARE(m_fx.launcher->started.size(), kill ? 2 : 1);
    QCOMPARE(w->cycle().HelperPid, kill ? 4243 : 4242);
    const QList<qint64> bothEnded { 4242, 4243 };
    QCOMPARE(m_fx.launcher->terminated, kill ? bothEnded : QList<qint64>());

    // Once it has ended by itself, the next check starts it again.
    m_fx.launcher->running = false;
    runCycle(*w);
    QCOMPARE(m_fx.launcher->started.size(), kill ? 3 : 2);
    QCOMPARE(w->cycle().HelperPid, kill ? 4244 : 4243);
}

void TestFrmMail::ticksAndAll()
{
    auto w = makeWindow();
    w->Form_Load();
    // A click cycles through the tick values: greyed (2) goes to ticked (1), then unticked (0),
    // then ticked again.
    w->mail(2)->setEnabled(2);
    w->mail_Click(2);
    QCOMPARE(w->mail(2)->Enabled(), qint16(1));
    w->mail_Click(2);
    QCOMPARE(w->mail(2)->Enabled(), qint16(0));
    w->mail_Click(2);
    QCOMPARE(w->mail(2)->Enabled(), qint16(1));

    // "All" sets every strip, named or not, to ticked, and a second click to unticked.
    w->chkAll->click();
    QCOMPARE(w->chkAll->checkState(), Qt::Checked);
    for (int s = 0; s < 6; ++s)
        QCOMPARE(w->mail(s)->Enabled(), qint16(1));
    w->chkAll->click();
    for (int s = 0; s < 6; ++s)
        QCOMPARE(w->mail(s)->Enabled(), qint16(0));
}

void TestFrmMail::doubleClickOpensAccountDialog()
{
    WriteSetting(sec(4), "Default", "Four");
    auto w = makeWindow();
    w->Form_Load();
    w->mail(4)->setEnabled(0);
    int dialogSlot = -1;
    QString typedIntoName;
    bool sawDialog = false;
    // The dialog runs its own modal loop inside mail_DblClick. A zero-delay timer queued
    // beforehand runs inside that loop, so it can reach the dialog as the active modal widget and
    // close it.
    QTimer::singleShot(0, this, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        sawDialog = true;
        if (auto *setup = qobject_cast<frmAccountSetUp *>(dialog))
            dialogSlot = setup->slot();
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("txtAccountName"))) {
            // The strip's name is read right after typing, before the dialog is rejected, so it
            // shows that the strip follows the name box as it changes.
            name->setText(QStringLiteral("Renamed"));
            typedIntoName = w->mail(4)->AccountName();
        }
        dialog->reject();
    });
    w->mail_DblClick(4);
    QVERIFY(sawDialog);
    QCOMPARE(dialogSlot, 4);
    // Opening the dialog by double-click ticks the strip, which was unticked before.
    QCOMPARE(w->mail(4)->Enabled(), qint16(1));
    // A name box that cannot be found is a fault, not a reason to skip.
    QVERIFY2(!typedIntoName.isNull(), "the account dialog has no name box named txtAccountName");
    QCOMPARE(typedIntoName, QStringLiteral("Renamed"));
}

// A check stopped by a certificate nobody trusts hands that certificate to
// Account Setup, where the user can look at it and trust it.
void TestFrmMail::refusedCertificateReachesAccountSetup()
{
    TestCertificates certs;
    if (!certs.create()) {
        if (certs.isUnavailable())
            QSKIP("no openssl command to make test certificates");
        QFAIL(qPrintable(certs.errorString()));
    }
    using Kind = TestCertificates::Kind;
    FakePopServer server;
    QVERIFY(server.listen());
    // A self-signed certificate with TLS from the first byte: the program has no reason to trust
    // it, so the handshake is refused before any POP3 line is sent.
    QVERIFY(server.setTlsCertificate(certs.certPath(Kind::SelfSigned), certs.keyPath(Kind::SelfSigned)));
    server.setImplicitTls(true);
    server.addScenario(
        { "S: +OK ready", "C: CAPA", "S: -ERR unknown", "C: USER u0", "S: +OK", "C: PASS pw-u0", "S: +OK" });
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    WriteSetting(sec(0), "ServerName", server.serverName());
    WriteSetting(sec(0), "Security", "tls");
    auto w = makeWindow();
    w->Form_Load();
    runCycle(*w);
    QCOMPARE(server.connectionCount(), 1);
    // One connection was made, yet the client sent no line at all.
    QVERIFY(server.clientLines().isEmpty());
    // The session keeps the refused certificate in DER form for the account dialog.
    QCOMPARE(w->mail(0)->session()->refusedCertificate(), certs.certificate(Kind::SelfSigned).toDer());

    QString details;
    bool trustOffered = false;
    QTimer::singleShot(0, this, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (auto *label = dialog->findChild<QLabel *>(QStringLiteral("lblCertificate"));
            label && !label->isHidden())
            details = label->text();
        if (auto *check = dialog->findChild<QCheckBox *>(QStringLiteral("chkTrustCertificate")))
            trustOffered = !check->isHidden() && !check->isChecked();
        dialog->reject();
    });
    w->mail_DblClick(0);
    // The dialog shows the certificate's SHA-256 fingerprint, and offers a visible trust box that
    // is not ticked.
    QVERIFY2(
        details.contains(QStringLiteral("SHA-256: ") + formatFingerprint(certs.sha256(Kind::SelfSigned))),
        qPrintable(details));
    QVERIFY(trustOffered);
}

void TestFrmMail::listRows()
{
    const QString longSubject = QStringLiteral("A subject that is far longer than forty characters");
    m_server->setMailbox(QStringLiteral("u0"),
        { MailboxServer::message(
              "Alice <a@example.org>", "Hello", "Tue, 15 Oct 2002 10:20:30 +0700", { "one", "two", "three" }),
            MailboxServer::message(
                "Bob <b@example.org>", longSubject, "Sat, 01 Feb 2003 08:00:00 -0500", { "x" }),
            MailboxServer::message(
                "Carol <c@example.org>", "Third", "Mon, 30 Dec 2004 01:00:00 +0000", { "y" }) });
    m_server->setMailbox(QStringLiteral("u2"),
        { MailboxServer::message("Dave <d@example.org>", "Fourth", "Mon, 30 Dec 2003", { "z" }),
            MailboxServer::message(
                "Eve <e@example.org>", "Fifth", "Wed, 1 Jan 2003 9:00:00 +0100", { "w" }) });
    writeAccount(0, QStringLiteral("Work"), QStringLiteral("u0"));
    writeAccount(2, QStringLiteral("Home"), QStringLiteral("u2"));
    // The year the list leaves out is the window clock's.
    m_fx.now = QDateTime(QDate(2003, 6, 1), QTime(12, 0));
    auto w = makeWindow();
    w->Form_Load();
    w->show();
    runCycle(*w);

    w->cmdViewMails_Click();
    QVERIFY(!w->lstMails->isHidden());
    QVERIFY(!w->cmdRestart->isHidden());
    QCOMPARE(w->cmdRestart->State(), 1);
    QVERIFY(w->cmdGo->isHidden());
    QVERIFY(w->cmdViewMails->isHidden());
    QVERIFY(w->chkDisconnectOnDone->isHidden());

    // The last cell of a column is always the blank before the next.
    auto pad = [](const QString &text, int width) {
        // A column cell keeps at most width-1 characters and is padded to the full width, so a
        // blank always follows. For example, pad("  1. Hello", 40) gives the 10 characters plus 30
        // blanks.
        return text.left(width - 1).leftJustified(width, QLatin1Char(' '));
    };
    // The heading is 22 + 18 + 10 + 12 + 18 = 80 characters. Times are converted to local time,
    // for example 10:20 at +0700 becomes 03:20, and 08:00 at -0500 becomes 13:00. The weekday is
    // computed from the date, not copied from the header. A date without a time shows as 00:00.
    const QStringList expected = {
        QStringLiteral("------ Subject -------") + QString(18, ' ') + QStringLiteral("-- Date --")
            + QString(12, ' ') + QStringLiteral("------ From ------"),
        QString(62, ' '),
        QStringLiteral("Work"),
        // Dates parsed and shown in local time (UTC in the tests), the
        // current year left out.
        pad("  1. Hello", 40) + pad("Tue 15 Oct 2002 03:20", 22) + "Alice <a@example.org>",
        pad("  2. " + longSubject, 40) + pad("Sat 1 Feb 13:00", 22) + "Bob <b@example.org>",
        pad("  3. Third", 40) + pad("Thu 30 Dec 2004 01:00", 22) + "Carol <c@example.org>",
        QString(),
        QStringLiteral("Home"),
        pad("  1. Fourth", 40) + pad("Tue 30 Dec 00:00", 22) + "Dave <d@example.org>",
        pad("  2. Fifth", 40) + pad("Wed 1 Jan 08:00", 22) + "Eve <e@example.org>",
        QString(),
        QString(),
        QString(),
    };
    QStringList rows, keys;
    for (int i = 0; i < w->lstMails->count(); ++i)
        rows.append(w->lstMails->item(i)->text());
    for (int i = 0; i < w->lstMailID->count(); ++i)
        keys.append(w->lstMailID->item(i)->text());
    QCOMPARE(rows, expected);
    // A message row is the 62 cells of the first two columns plus the sender, which is 19
    // characters here and is never cut.
    QCOMPARE(rows.at(4).size(), 62 + 19);
    // lstMailID holds, for each list row, the index into Bodies as text. Non-message rows hold an
    // empty string, and index 0 of Bodies stays an empty placeholder.
    QCOMPARE(keys, (QStringList { "", "", "", "1", "2", "3", "", "", "4", "5", "", "", "" }));
    QCOMPARE(w->Bodies.size(), 6);
    QCOMPARE(w->Bodies.at(0), QByteArray());
    // A body is stored as the TOP reply was received: the status line, the headers, only the two
    // preview lines ("three" is left out), and the final ".".
    QCOMPARE(w->Bodies.at(1),
        QByteArray("+OK\r\nFrom: Alice <a@example.org>\r\nSubject: Hello\r\n"
                   "Date: Tue, 15 Oct 2002 10:20:30 +0700\r\n\r\none\r\ntwo\r\n.\r\n"));
    QVERIFY(w->Bodies.at(4).contains("Subject: Fourth\r\n"));
    QVERIFY(w->Bodies.at(5).contains("Subject: Fifth\r\n"));

    // The window grew to nearly the screen's size.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Showing the list widens the window to the available width minus 150 twips, places it 50
    // twips from the left edge, and makes it 1200 twips shorter than the available height.
    QCOMPARE(w->frameGeometry().width(), area.width() - twipsToPixels(150));
    QCOMPARE(w->frameGeometry().left(), area.left() + twipsToPixels(50));
    QCOMPARE(w->frameGeometry().height(), area.height() - twipsToPixels(1200));
    QCOMPARE(w->lstMails->pos(), twipsRect(77, 242, 1, 1).topLeft());

    // Close List: back to the compact layout, contents kept.
    w->cmdRestart_Click();
    QVERIFY(w->lstMails->isHidden());
    QVERIFY(w->cmdRestart->isHidden());
    // Close List goes back to the compact 7700 by 6000 twips window but keeps the list rows for
    // the next View Mails.
    QCOMPARE(w->frameGeometry().width(), twipsToPixels(7700));
    QCOMPARE(w->frameGeometry().height(), twipsToPixels(6000));
    QCOMPARE(w->lstMails->count(), expected.size());
}

void TestFrmMail::addListLineCuts_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("line");
    const QString s40 = QString(40, 'S');
    const QString d22 = QString(22, 'D');
    // A short row pads the subject to 40 cells and the date to 22: "ab" plus 38 blanks, then "d"
    // plus 21 blanks, then the sender.
    QTest::newRow("short") << "ab"
                           << "me"
                           << "d"
                           << "ab" + QString(38, ' ') + "d" + QString(21, ' ') + "me";
    // A blank always stands between the columns.
    QTest::newRow("exact") << s40 << "me" << d22 << s40.left(39) + ' ' + d22.left(21) + ' ' + "me";
    // Anything longer than a column is cut to 39 characters for the subject and 21 for the date,
    // so the trailing blank survives.
    QTest::newRow("cut") << s40 + "xyz"
                         << "me" << d22 + "zz" << s40.left(39) + ' ' + d22.left(21) + ' ' + "me";
    QTest::newRow("sender never cut")
        << "" << QString(100, 'F') << "" << QString(62, ' ') + QString(100, 'F');
    QTest::newRow("empty") << ""
                           << ""
                           << "" << QString(62, ' ');
}

void TestFrmMail::addListLineCuts()
{
    QFETCH(QString, subject);
    QFETCH(QString, from);
    QFETCH(QString, date);
    QFETCH(QString, line);
    auto w = makeWindow();
    w->AddListLine(subject, from, date);
    QCOMPARE(w->lstMails->count(), 1);
    QCOMPARE(w->lstMails->item(0)->text(), line);
}

void TestFrmMail::yearRemoval_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<int>("currentYear");
    QTest::addColumn<QString>("listed");
    // The first current-year token that has a blank before it and at least one character after it
    // is removed, along with that next character. So a time following "2002 " closes up, "2002x"
    // at the end goes entirely, a year at the very end stays, and other years are never touched.
    QTest::newRow("2002") << "Tue, 15 Oct 2002 10:20:30 +0700" << 2002 << "Tue, 15 Oct 10:20:30 +0700";
    QTest::newRow("2003") << "Sat, 01 Feb 2003 08:00:00 -0500" << 2003 << "Sat, 01 Feb 08:00:00 -0500";
    QTest::newRow("2004") << "Mon, 30 Dec 2004 01:00:00 +0000" << 2003 << "Mon, 30 Dec 2004 01:00:00 +0000";
    QTest::newRow("this year") << "Tue 15 Oct 2025 10:20" << 2025 << "Tue 15 Oct 10:20";
    // Without its year an old date would read as this year's.
    QTest::newRow("an earlier year") << "Tue 15 Oct 2002 10:20" << 2025 << "Tue 15 Oct 2002 10:20";
    QTest::newRow("the year before") << "Wed 31 Dec 2003 23:59" << 2004 << "Wed 31 Dec 2003 23:59";
    QTest::newRow("a later year") << "Sat 1 Feb 2027 08:00" << 2025 << "Sat 1 Feb 2027 08:00";
    QTest::newRow("2003 last") << "Mon, 30 Dec 2003" << 2003 << "Mon, 30 Dec 2003";
    QTest::newRow("2002 last") << "Mon, 30 Dec 2002" << 2002 << "Mon, 30 Dec 2002";
    QTest::newRow("one character after") << "30 Dec 2002x" << 2002 << "30 Dec ";
    // Only one occurrence is removed. The leading "2002" has no blank before it, so the second one
    // is the one that goes.
    QTest::newRow("first one only") << "2002 2002 2002 x" << 2002 << "2002 2002 x";
    QTest::newRow("two years, the first this year") << "a 2002 b 2003 c" << 2002 << "a b 2003 c";
    QTest::newRow("two years, the second this year") << "a 2002 b 2003 c" << 2003 << "a 2002 b c";
    QTest::newRow("no blank before") << "x2002 y" << 2002 << "x2002 y";
    QTest::newRow("empty") << "" << 2002 << "";
}

void TestFrmMail::yearRemoval()
{
    QFETCH(QString, date);
    QFETCH(int, currentYear);
    QFETCH(QString, listed);
    QCOMPARE(frmMail::RemoveListedYears(date, currentYear), listed);
}

void TestFrmMail::showSourceAsTheServerHoldsIt_data()
{
    QTest::addColumn<int>("bodyBytes");
    QTest::newRow("small") << 100;
    // More than the text box is given: cut at a line end, with a note.
    QTest::newRow("over 1 MiB") << 3 * 1024 * 1024;
}

void TestFrmMail::showSourceAsTheServerHoldsIt()
{
    QFETCH(int, bodyBytes);
    m_server->setMailbox(QStringLiteral("u0"), { MailboxServer::message("a", "one", "d", { "body" }) });
    writeAccount(0, QStringLiteral("Work"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    w->show();
    runCycle(*w);
    w->cmdViewMails_Click();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->Bodies.size(), 2);

    // A record as received: status line, dot-stuffed lines, the "." line.
    QByteArray record = "+OK 4711 octets\r\nSubject: big\r\n\r\n..hidden\r\n";
    // Each filler line is 79 bytes with its CRLF, and becomes 78 characters once CRLF turns into
    // one line end.
    const QByteArray line = QByteArray(77, 'x') + "\r\n";
    while (record.size() < bodyBytes)
        record += line;
    record += "last line\r\n.\r\n";
    // This replaces the fetched body of the first message, so the view shows a record of known
    // size and content.
    w->Bodies[1] = record;
    QListWidgetItem *item = w->lstMails->item(3);
    w->lstMails->setCurrentItem(item);
    w->lstMails_DblClick();
    QVERIFY(!w->txtBody->isHidden());
    w->chkShowSource->click();
    QVERIFY(w->chkShowSource->isChecked());

    const QString text = w->txtBody->toPlainText();
    QVERIFY(text.startsWith(QStringLiteral("Subject: big\n\n.hidden\nxxx")));
    const QString note = QStringLiteral("[Cut here: only the first 1 MiB is shown]");
    if (bodyBytes < 1024 * 1024) {
        QVERIFY(text.endsWith(QStringLiteral("xx\nlast line\n")));
    } else {
        QVERIFY(text.endsWith(QStringLiteral("xx\n") + note));
        // The shown text is cut at a line end within the first MiB, and the note follows the cut.
        QVERIFY(text.size() <= 1024 * 1024 + note.size());
        // CR LF shows as one line end.
        QVERIFY(text.size() > 1024 * 1024 * 78 / 80);
    }
    QVERIFY(!text.contains(QStringLiteral("+OK")));
}

void TestFrmMail::doubleClickOnNonMessageLines_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("opens");
    // Row 5 is slot 1's row; that slot has no account. Only rows 3 and 4 are messages.
    QTest::newRow("header line") << 0 << false;
    QTest::newRow("blank line") << 1 << false;
    QTest::newRow("account name") << 2 << false;
    QTest::newRow("unnamed account") << 5 << false;
    QTest::newRow("no selection") << -1 << false;
    QTest::newRow("message 1") << 3 << true;
    QTest::newRow("message 2") << 4 << true;
}

void TestFrmMail::doubleClickOnNonMessageLines()
{
    QFETCH(int, row);
    QFETCH(bool, opens);
    m_server->setMailbox(QStringLiteral("u0"),
        { MailboxServer::message("a", "one", "d", { "first body" }),
            MailboxServer::message("b", "two", "d", { "second body" }) });
    writeAccount(0, QStringLiteral("Work"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    w->show();
    runCycle(*w);
    w->cmdViewMails_Click();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));

    if (row >= 0) {
        QListWidgetItem *item = w->lstMails->item(row);
        w->lstMails->scrollToItem(item);
        const QPoint at = w->lstMails->visualItemRect(item).center();
        // A single click first, so the row becomes current, then a real double-click on the same
        // point.
        QTest::mouseClick(w->lstMails->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(w->lstMails->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(w->lstMails->currentRow(), row);
    } else {
        w->lstMails->clearSelection();
        w->lstMails_DblClick();
    }
    QCOMPARE(!w->txtBody->isHidden(), opens);
    // While a message is open, Close List is hidden. It stays visible on rows that open nothing.
    QCOMPARE(w->cmdRestart->isHidden(), opens);
    if (opens) {
        // Row 3 maps to Bodies[1] because the messages start under two heading rows and slot 0's
        // name row.
        const QByteArray body = w->Bodies.at(row - 2);
        QVERIFY(body.contains(row == 3 ? "first body" : "second body"));
        // Decoded: the header fields a person reads, then the text; no "+OK"
        // and no final ".".
        QCOMPARE(w->txtBody->toPlainText(),
            row == 3 ? QStringLiteral("From: a\nDate: d\nSubject: one\n\nfirst body\n")
                     : QStringLiteral("From: b\nDate: d\nSubject: two\n\nsecond body\n"));
        QVERIFY(!w->chkShowSource->isHidden());
        // The source as the server holds it, on request (Ctrl+U toggles it
        // too): no status line, no final ".".
        QTest::keyClick(w->txtBody, Qt::Key_U, Qt::ControlModifier);
        QVERIFY(w->chkShowSource->isChecked());
        const QString source = w->txtBody->toPlainText();
        // The source view must match MailFormat::messageBytes of the stored body exactly, with
        // only CRLF turned into LF.
        QCOMPARE(source,
            QString::fromLatin1(MailFormat::messageBytes(body))
                .replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        QVERIFY(!source.startsWith(QStringLiteral("+OK")));
        QVERIFY(source.endsWith(row == 3 ? QStringLiteral("first body\n") : QStringLiteral("second body\n")));
        w->chkShowSource->click();
        QVERIFY(w->txtBody->toPlainText().startsWith(QStringLiteral("From: ")));
        // The text box sits at 50 by 10 twips. It is 220 twips narrower and 1000 twips shorter
        // than the window frame.
        QCOMPARE(w->txtBody->geometry(),
            QRect(twipsToPixels(50), twipsToPixels(10), w->frameGeometry().width() - twipsToPixels(220),
                w->frameGeometry().height() - twipsToPixels(1000)));
    }
}

void TestFrmMail::escapeThreeTimes()
{
    WriteSetting("Options", "ExitConfirm", "1");
    m_server->setMailbox(QStringLiteral("u0"), { MailboxServer::message("a", "one", "d", { "body" }) });
    writeAccount(0, QStringLiteral("Work"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    w->show();
    runCycle(*w);
    w->cmdViewMails_Click();
    w->lstMails->setCurrentRow(3);
    w->lstMails_DblClick();
    QVERIFY(!w->txtBody->isHidden());

    // The window sees the key before the control that has the focus.
    QTest::keyClick(w->txtBody, Qt::Key_Escape);
    QVERIFY(w->txtBody->isHidden());
    QCOMPARE(w->txtBody->toPlainText(), QString());
    QVERIFY(!w->cmdRestart->isHidden());
    QVERIFY(!w->lstMails->isHidden());

    // The second press closes the list and brings back the compact layout with GO.
    QTest::keyClick(w->lstMails, Qt::Key_Escape);
    QVERIFY(w->lstMails->isHidden());
    QVERIFY(w->cmdRestart->isHidden());
    QVERIFY(!w->cmdGo->isHidden());
    QVERIFY(m_fx.boxes.shown.isEmpty());

    m_fx.boxes.answers = { MessageBoxes::Answer::No };
    // The third press asks whether to quit. No cancels the exit, so nothing is written: slot 1 has
    // no stored tick, and slot 0 still holds only what writeAccount stored.
    QTest::keyClick(w.get(), Qt::Key_Escape);
    QCOMPARE(m_fx.boxes.texts(), QStringList { ReallyQuit });
    QCOMPARE(m_fx.ends, 0);
    QCOMPARE(ReadSetting(sec(0), "isChecked"), QStringLiteral("1"));
    QCOMPARE(ReadSetting(sec(1), "isChecked"), QString());
}

void TestFrmMail::exitMenu()
{
    m_server->setMailbox(QStringLiteral("u0"), { MailboxServer::message("a", "one", "d", { "body" }) });
    writeAccount(0, QStringLiteral("Work"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    w->show();
    runCycle(*w);
    w->cmdViewMails_Click();
    w->lstMails->setCurrentRow(3);
    w->lstMails_DblClick();

    QAction *exit = w->menuBar()->actions().first();
    // With a message open, Exit only closes the message, just as Escape does, and the list stays.
    exit->trigger();
    QVERIFY(w->txtBody->isHidden());
    QVERIFY(!w->cmdRestart->isHidden());
    QCOMPARE(m_fx.ends, 0);

    // With the list shown, "E&xit" closes the program.
    exit->trigger();
    QCOMPARE(m_fx.ends, 1);
    QVERIFY(m_fx.boxes.shown.isEmpty());
}

void TestFrmMail::exitWritesTicks_data()
{
    QTest::addColumn<QList<int>>("ticks");
    QTest::addColumn<int>("disconnect");
    QTest::addColumn<QString>("confirm");
    // Exit confirmation asks only when the option is exactly "1". Every tick value, including
    // greyed 2, is written back as its number.
    QTest::newRow("none, no question") << QList<int> { 0, 0, 0, 0, 0, 0 } << 0 << QString();
    QTest::newRow("mixed, question yes") << QList<int> { 1, 0, 2, 1, 0, 1 } << 1 << "1";
    QTest::newRow("all") << QList<int> { 1, 1, 1, 1, 1, 1 } << 2 << "0";
}

void TestFrmMail::exitWritesTicks()
{
    QFETCH(QList<int>, ticks);
    QFETCH(int, disconnect);
    QFETCH(QString, confirm);
    WriteSetting("Options", "ExitConfirm", confirm);
    WriteSetting("Options", "DisconnectOnDone", QString::number(disconnect));
    auto w = makeWindow();
    w->Form_Load();
    for (int s = 0; s < 6; ++s)
        w->mail(s)->setEnabled(qint16(ticks.at(s)));
    // The store is changed after loading, so the value written on exit must come from the window's
    // checkbox, not be copied from the store.
    WriteSetting("Options", "DisconnectOnDone", "9");
    m_fx.boxes.answers = { MessageBoxes::Answer::Yes };

    QVERIFY(w->Form_QueryUnload());
    QCOMPARE(m_fx.boxes.texts(), confirm == QLatin1String("1") ? QStringList { ReallyQuit } : QStringList());
    for (int s = 0; s < 6; ++s)
        QCOMPARE(ReadSetting(sec(s), "isChecked"), QString::number(ticks.at(s)));
    QCOMPARE(ReadSetting("Options", "DisconnectOnDone"), QString::number(disconnect));
    QCOMPARE(m_fx.ends, 1);
    // No gateway program was started in this run: nothing is ended.
    QVERIFY(m_fx.launcher->terminated.isEmpty());
}

void TestFrmMail::exitCancelled()
{
    WriteSetting("Options", "ExitConfirm", "1");
    WriteSetting("Options", "FerrymanPath", "/opt/ferryman");
    WriteSetting("Options", "isLoadFerryman", "1");
    auto w = makeWindow();
    w->Form_Load();
    // GO then Stop launches the gateway program (id 4242) without finishing a check.
    w->cmdGo_Click();
    w->cmdStop_Click();
    QCOMPARE(w->cycle().HelperPid, 4242);
    w->mail(3)->setEnabled(1);
    m_fx.boxes.answers = { MessageBoxes::Answer::No };

    // Closing the window goes through the same exit question. No leaves the tick settings
    // unwritten, the helper running and the end hook uncalled.
    w->close();
    QCOMPARE(m_fx.boxes.texts(), QStringList { ReallyQuit });
    QCOMPARE(m_fx.boxes.shown.first().icon, MessageBoxes::Icon::Question);
    QCOMPARE(m_fx.boxes.shown.first().buttons, MessageBoxes::Buttons::YesNo);
    for (int s = 0; s < 6; ++s)
        QCOMPARE(ReadSetting(sec(s), "isChecked"), QString());
    QCOMPARE(ReadSetting("Options", "DisconnectOnDone"), QString());
    QVERIFY(m_fx.launcher->terminated.isEmpty());
    QCOMPARE(m_fx.ends, 0);

    // Asked again and confirmed: the steps run.
    m_fx.boxes.answers = { MessageBoxes::Answer::Yes };
    // Confirmed: account 3's new tick is stored, the helper started in this run is ended, and the
    // end hook runs once.
    w->close();
    QCOMPARE(ReadSetting(sec(3), "isChecked"), QStringLiteral("1"));
    QCOMPARE(m_fx.launcher->terminated, QList<qint64> { 4242 });
    QCOMPARE(m_fx.ends, 1);
}

void TestFrmMail::exitWithoutQuestion()
{
    WriteSetting("Options", "ExitConfirm", "1");
    auto w = makeWindow();
    w->Form_Load();
    w->mail(5)->setEnabled(1);
    w->exitWithoutQuestion();
    QVERIFY(m_fx.boxes.shown.isEmpty());
    QCOMPARE(ReadSetting(sec(5), "isChecked"), QStringLiteral("1"));
    // All six slots are written on exit, so slot 0, never ticked, is stored as "0".
    QCOMPARE(ReadSetting(sec(0), "isChecked"), QStringLiteral("0"));
    QCOMPARE(ReadSetting("Options", "DisconnectOnDone"), QStringLiteral("0"));
    QCOMPARE(m_fx.ends, 1);
    // A second request while the program ends runs nothing twice.
    w->exitWithoutQuestion();
    QCOMPARE(m_fx.ends, 1);
}

void TestFrmMail::exitInsideNestedSession()
{
    m_server->setMailbox(QStringLiteral("u0"), {});
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    bool sessionOpen = false;
    QString stored;
    // The exit runs from inside the server's STAT hook, while the session is still waiting for its
    // reply.
    m_server->holdReply(QStringLiteral("u0"), QStringLiteral("STAT"), [&] {
        sessionOpen = !w->mail(0)->SessionClosed();
        w->exitWithoutQuestion();
        stored = ReadSetting(sec(0), "isChecked");
        // The reply is released only after exit, so the session can finish and the wait below can
        // end.
        m_server->release(QStringLiteral("u0"));
    });
    w->cmdGo_Click();
    QTRY_VERIFY_WITH_TIMEOUT(!stored.isNull() && w->mail(0)->SessionClosed(), 20000);
    // The exit steps ran to their end (settings on disk, end hook called)
    // while the session waited beneath them.
    QVERIFY(sessionOpen);
    QCOMPARE(stored, QStringLiteral("1"));
    QCOMPARE(m_fx.ends, 1);
}

void TestFrmMail::sessionEnd()
{
    WriteSetting("Options", "ExitConfirm", "1");
    auto w = makeWindow();
    w->Form_Load();
    w->show();
    w->mail(2)->setEnabled(1);

    // Saving the session stores the ticks and leaves the program running.
    w->commitData();
    QCOMPARE(ReadSetting(sec(2), "isChecked"), QStringLiteral("1"));
    QCOMPARE(ReadSetting("Options", "DisconnectOnDone"), QStringLiteral("0"));
    QCOMPARE(m_fx.ends, 0);

    // Ending it quits the application: the exit steps run without the question.
    w->mail(2)->setEnabled(0);
    QEvent quit(QEvent::Quit);
    // Sending a Quit event to the application runs the exit steps without the question, although
    // confirmation is on. The slot 2 tick, cleared after the save, is written as "0".
    QCoreApplication::sendEvent(qApp, &quit);
    QVERIFY(m_fx.boxes.shown.isEmpty());
    QCOMPARE(ReadSetting(sec(2), "isChecked"), QStringLiteral("0"));
    QCOMPARE(m_fx.ends, 1);
    QVERIFY(w->isVisible());
}

namespace {

QByteArray mailFrom(const QString &from, const QString &subject)
{
    // Every message has the same date and a one-line body, so only sender and subject tell
    // messages apart.
    return MailboxServer::message(from, subject, QStringLiteral("Tue, 15 Oct 2024 10:20:30 +0000"), { "b" });
}

/// `count` messages from Ann with subjects "Note 1", ..., with ids.
void annsMail(MailboxServer &server, const QString &user, int count)
{
    QList<QByteArray> box, ids;
    for (int i = 1; i <= count; ++i) {
        box << mailFrom(QStringLiteral("Ann <ann@example.org>"), QStringLiteral("Note %1").arg(i));
        // Ids are given in sequence. Calling this again with a larger count rebuilds the same
        // first messages with the same ids, so only the extra ones are new.
        ids << "id-" + QByteArray::number(i);
    }
    server.setMailbox(user, box, ids);
}

QString annLine(int i)
{
    // This is the line a notification body holds for message i: sender and subject joined by an em
    // dash.
    return QStringLiteral("Ann <ann@example.org> \u2014 Note %1").arg(i);
}

} // namespace

// Counted all, told only what the account's rules let through; nothing
// while quiet, then one summary; the sound as the options and the account
// say; a failing command on new mail shows on the strip.
void TestFrmMail::rulesQuietAndSound()
{
    m_fx.notifier->isAvailable = true;
    // A fixed clock lets the quiet hour below be ended by moving the clock forward one hour.
    m_fx.now = QDateTime(QDate(2026, 3, 2), QTime(10, 0));
    const QString user = QStringLiteral("u1");
    // The X-Spam-Flag header marks the third message as junk: it is counted but never announced.
    const QByteArray spam = "From: Ann <ann@example.org>\r\nSubject: Cheap\r\nX-Spam-Flag: YES\r\n"
                            "Date: Tue, 15 Oct 2024 10:20:30 +0000\r\n\r\nb\r\n";
    QList<QByteArray> box { mailFrom(QStringLiteral("Ann <ann@example.org>"), QStringLiteral("Note 1")),
        mailFrom(QStringLiteral("Bob <bob@x.net>"), QStringLiteral("Hi")), spam };
    QList<QByteArray> ids { "id-1", "id-2", "id-3" };
    m_server->setMailbox(user, box, ids);
    writeAccount(1, QStringLiteral("One"), user);
    // NeverNotifyFrom x.net keeps the second sender out of notifications. Of three messages, only
    // the first is announced.
    WriteSetting(sec(1), QStringLiteral("NeverNotifyFrom"), QStringLiteral("x.net"));
    WriteSetting(QStringLiteral("Options"), QStringLiteral("SoundFile"), QStringLiteral("/s/ping.oga"));
    WriteSetting(
        QStringLiteral("Options"), QStringLiteral("RunOnNewMail"), QStringLiteral("/nonexistent/hook"));
    auto w = makeWindow();
    w->Form_Load();
    runCycle(*w);
    QTRY_COMPARE(m_fx.notifier->shown.size(), 1);
    QCOMPARE(m_fx.notifier->shown[0].summary, QStringLiteral("1 new message"));
    QCOMPARE(m_fx.notifier->shown[0].body, annLine(1));
    // The sound comes from the options' sound file, played because the account does not turn sound
    // off.
    QCOMPARE(m_fx.notifier->shown[0].sound,
        (NotificationSound { NotificationSound::Mode::Play, QStringLiteral("/s/ping.oga") }));
    QCOMPARE(w->mail(1)->TotalMails(), 3);
    // A command for new mail that cannot be found does not stop the check. The strip's tooltip
    // names the missing path.
    QTRY_VERIFY(w->mail(1)->toolTip().contains(
        QLatin1String("The program to run on new mail was not found: /nonexistent/hook")));

    // Quiet: counted, not told; told once when quiet ends, without sound
    // for an account that wants none.
    WriteSetting(sec(1), QStringLiteral("Sound"), QStringLiteral("0"));
    // The quiet-hour action makes the quiet times report quiet at once.
    w->mnuQuietHour->trigger();
    QVERIFY(w->quietTimes().isQuiet());
    box << mailFrom(QStringLiteral("Ann <ann@example.org>"), QStringLiteral("Note 2"));
    box << mailFrom(QStringLiteral("Ann <ann@example.org>"), QStringLiteral("Note 3"));
    ids << "id-4"
        << "id-5";
    m_server->setMailbox(user, box, ids);
    runCycle(*w);
    QVERIFY(drainPosted());
    QCOMPARE(m_fx.notifier->shown.size(), 1);
    QCOMPARE(w->mail(1)->TotalMails(), 5);
    m_fx.now = m_fx.now.addSecs(3600);
    // An hour later, reconsider ends the quiet time and sends one summary. It names both new
    // messages and the one still on screen, newest first (3, 2, 1), and is silent because the
    // account now asks for no sound.
    w->quietTimes().reconsider();
    QCOMPARE(m_fx.notifier->shown.size(), 2);
    QCOMPARE(m_fx.notifier->shown[1].summary, QStringLiteral("3 new messages"));
    QCOMPARE(m_fx.notifier->shown[1].body, annLine(3) + u'\n' + annLine(2) + u'\n' + annLine(1));
    QCOMPARE(m_fx.notifier->shown[1].sound.mode, NotificationSound::Mode::Silent);

    // Muted: counted, never told.
    m_fx.notifier->close();
    // The first notification is dismissed first, then the account is set to "none": the sixth
    // message is counted but announced by no notification and no box.
    WriteSetting(sec(1), QStringLiteral("Notify"), QStringLiteral("none"));
    box << mailFrom(QStringLiteral("Ann <ann@example.org>"), QStringLiteral("Note 4"));
    ids << "id-6";
    m_server->setMailbox(user, box, ids);
    runCycle(*w);
    QVERIFY(drainPosted());
    QCOMPARE(m_fx.notifier->shown.size(), 2);
    QCOMPARE(w->mail(1)->TotalMails(), 6);
    QVERIFY(m_fx.boxes.shown.isEmpty());
}

// Mail the IMAP server keeps as junk is counted like any other and never
// announced, as mail its filter flagged in the header.
void TestFrmMail::junkKeywordCountedNotAnnounced()
{
    DovecotServer dovecot;
    dovecot.setProtocol(DovecotServer::Protocol::Imap);
    if (!dovecot.start()) {
        if (dovecot.isUnavailable())
            QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + dovecot.errorString()));
        QFAIL(qPrintable(QLatin1String("Dovecot did not start: ") + dovecot.errorString()));
    }
    const QString user = QStringLiteral("ann");
    QVERIFY(dovecot.addUser(user, QStringLiteral("pw-ann")));
    // Mailbox keywords are set before messages are added, so the message added with "a" below
    // receives the first keyword, $Junk.
    QVERIFY(dovecot.setKeywords(user, { QStringLiteral("$Junk") }));
    QVERIFY(dovecot.addMessage(
        user, mailFrom(QStringLiteral("Ann <ann@example.org>"), QStringLiteral("Note 1"))));
    // Unseen, with the first keyword.
    QVERIFY(dovecot.addMessage(
        user, mailFrom(QStringLiteral("Ann <ann@example.org>"), QStringLiteral("Offer")), "a"));
    m_fx.notifier->isAvailable = true;
    writeAccount(1, QStringLiteral("One"), user);
    WriteSetting(sec(1), QStringLiteral("ServerName"),
        QStringLiteral("%1:%2").arg(dovecot.host()).arg(dovecot.proxyPort()));
    WriteSetting(sec(1), QStringLiteral("Protocol"), QStringLiteral("imap"));
    WriteSetting(sec(1), QStringLiteral("Security"), QStringLiteral("none"));
    // Push is off, so the IMAP session ends with the check instead of watching.
    WriteSetting(sec(1), QStringLiteral("Push"), QStringLiteral("0"));
    auto w = makeWindow();
    w->Form_Load();
    runCycle(*w);
    QTRY_COMPARE(m_fx.notifier->shown.size(), 1);
    QCOMPARE(m_fx.notifier->shown[0].summary, QStringLiteral("1 new message"));
    QCOMPARE(m_fx.notifier->shown[0].body, annLine(1));
    // Both messages count toward the total, but only the one without the junk keyword is
    // announced.
    QCOMPARE(w->mail(1)->TotalMails(), 2);
    // The keyword came with the headers, in the same command.
    QCOMPARE(dovecot.clientLines().filter(QStringLiteral(" UID FETCH ")).size(), 1);
}

void TestFrmMail::newMailNotifiedOnce()
{
    m_fx.notifier->isAvailable = true;
    annsMail(*m_server, QStringLiteral("u1"), 2);
    writeAccount(1, QStringLiteral("One"), QStringLiteral("u1"));
    auto w = makeWindow();
    w->Form_Load();

    // Hidden: one notification for the check, no question.
    runCycle(*w);
    QTRY_COMPARE(m_fx.notifier->shown.size(), 1);
    // Notification bodies list the newest message first.
    QCOMPARE(m_fx.notifier->shown[0].summary, QStringLiteral("2 new messages"));
    QCOMPARE(m_fx.notifier->shown[0].body, annLine(2) + u'\n' + annLine(1));
    QCOMPARE(m_fx.notifier->shown[0].iconName, QStringLiteral("mailvane"));
    QVERIFY(!w->isVisible());

    // The same mail again: nothing.
    runCycle(*w);
    QVERIFY(drainPosted());
    QCOMPARE(m_fx.notifier->shown.size(), 1);

    // A restart with the same mail: nothing either.
    w.reset();
    // A new window on the same store announces nothing for mail already announced, so what was
    // announced outlives the window.
    w = makeWindow();
    w->Form_Load();
    runCycle(*w);
    QVERIFY(drainPosted());
    QCOMPARE(m_fx.notifier->shown.size(), 1);

    // One more arrives: announced once, alone.
    annsMail(*m_server, QStringLiteral("u1"), 3);
    runCycle(*w);
    QTRY_COMPARE(m_fx.notifier->shown.size(), 2);
    QCOMPARE(m_fx.notifier->shown[1].summary, QStringLiteral("1 new message"));
    QCOMPARE(m_fx.notifier->shown[1].body, annLine(3));
    QVERIFY(m_fx.boxes.shown.isEmpty());
    // One POP3 message with its UIDL: opened or deleted from there.
    QStringList labels;
    for (const NotificationAction &action : m_fx.notifier->shown[1].actions)
        labels << action.label;
    // A notification about a single POP3 message with a UIDL offers Open and Delete.
    QCOMPARE(labels, (QStringList { "Open", "Delete" }));

    // A click on it shows the window and the list, as Yes does, with that
    // message's row current: below the heading, account 0 and account 1.
    m_fx.notifier->activate();
    QVERIFY(w->isVisible());
    QVERIFY(!w->lstMails->isHidden());
    QCOMPARE(w->lstMailID->count(), 2 + 6 + 3);
    // Row 6: two heading rows, slot 0's single empty row, slot 1's name row, then the third
    // message at offset 2.
    QCOMPARE(w->lstMails->currentRow(), 2 + 1 + 1 + 2);

    // Shown, a check says nothing.
    annsMail(*m_server, QStringLiteral("u1"), 4);
    runCycle(*w);
    QVERIFY(drainPosted());
    QCOMPARE(m_fx.notifier->shown.size(), 2);
    QVERIFY(m_fx.boxes.shown.isEmpty());
}

void TestFrmMail::pushNewMailNotified()
{
    m_fx.notifier->isAvailable = true;
    FakeImapServer server;
    QVERIFY(server.listen());
    // The script expects login, examine and a search finding message 4 and fetching it, then an
    // IDLE in which the server reports EXISTS. It then expects a new search finding 4 and 9, a
    // fetch of 9, and an IDLE ended by DONE and LOGOUT. "$tag" stands for the client's tag in each
    // command.
    server.addScenario(imap::login() + imap::examine(7) + imap::search("4") + imap::fetch({ 4 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "S: * 6 EXISTS", "C: DONE", "S: $tag OK" }
        + imap::search("4 9") + imap::fetch({ 9 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "C: DONE", "C: $tag LOGOUT", "S: $tag OK" });
    writeImapAccount(1, server);
    auto w = makeWindow();
    w->Form_Load();

    // The check's mail, then the mail push found: each told once, as a check
    // tells it; the first notification was not dismissed, so the one taking
    // its place names both, the newest first.
    w->cmdGo_Click();
    const auto lastSummary
        = [this] { return m_fx.notifier->shown.isEmpty() ? QString() : m_fx.notifier->shown.last().summary; };
    QTRY_COMPARE_WITH_TIMEOUT(lastSummary(), QStringLiteral("2 new messages"), 10000);
    const QString line = QStringLiteral("Sender %1 <s%1@example.org> \u2014 Subject %1");
    QCOMPARE(m_fx.notifier->shown.last().body, line.arg(9) + u'\n' + line.arg(4));
    // Told as the check ended, then as push found it; at worst together.
    const qsizetype notifications = m_fx.notifier->shown.size();
    // The check's notification and the one push brings may merge into one or stay two. When there
    // are two, the first names only message 4.
    QVERIFY(notifications <= 2);
    if (notifications == 2) {
        QCOMPARE(m_fx.notifier->shown[0].summary, QStringLiteral("1 new message"));
        QCOMPARE(m_fx.notifier->shown[0].body, line.arg(4));
    }
    QVERIFY(!w->cycle().checking);
    // Badge and list follow.
    QCOMPARE(w->mail(1)->lblMailNo(), QStringLiteral("2"));
    QCOMPARE(w->mail(1)->TotalMails(), qint16(2));
    // The strip's second record is the message push found.
    QVERIFY(w->mail(1)->record(2));
    QCOMPARE(w->mail(1)->record(2)->subjectText(), QStringLiteral("Subject 9"));
    QTRY_COMPARE(w->mail(1)->lblInfo(), QStringLiteral("Watching for new mail"));
    QVERIFY(m_fx.boxes.shown.isEmpty());

    // Leaving says goodbye on the push connection.
    w->exitWithoutQuestion();
    // Exiting ends the IDLE with DONE, then sends LOGOUT, which makes eleven client lines. Exit
    // adds no notification.
    QTRY_VERIFY(server.clientClosed());
    QCOMPARE(server.mismatches(), QStringList());
    const QStringList sent = server.clientLines();
    QCOMPARE(sent.size(), 11);
    QCOMPARE(sent.at(9), QStringLiteral("DONE"));
    QVERIFY(sent.at(10).endsWith(QLatin1String(" LOGOUT")));
    QCOMPARE(m_fx.notifier->shown.size(), notifications);
}

void TestFrmMail::notificationNamesWhatWasNotSeen()
{
    m_fx.notifier->isAvailable = true;
    writeAccount(1, QStringLiteral("One"), QStringLiteral("u1"));
    auto w = makeWindow();
    w->Form_Load();
    // A check of a mailbox of `total` messages: the one notification it
    // brings, as "summary|body".
    const auto notifiedAfterCheck = [&](int total) {
        // The count is taken before the check, so exactly one new notification can be told apart
        // from none or several.
        const qsizetype before = m_fx.notifier->shown.size();
        annsMail(*m_server, QStringLiteral("u1"), total);
        runCycle(*w);
        if (!QTest::qWaitFor([&] { return m_fx.notifier->shown.size() > before; }))
            return QStringLiteral("no notification");
        const QList<FakeNotifier::Shown> &shown = m_fx.notifier->shown;
        return shown.size() == before + 1 ? shown.last().summary + u'|' + shown.last().body
                                          : QStringLiteral("%1 notifications").arg(shown.size() - before);
    };
    const auto lines = [](int newest, int oldest) {
        QStringList list;
        for (int i = newest; i >= oldest; --i)
            list << annLine(i);
        return list.join(u'\n');
    };

    QCOMPARE(notifiedAfterCheck(2), QStringLiteral("2 new messages|") + lines(2, 1));
    // Still on screen: the next one takes its place and names all three.
    QCOMPARE(notifiedAfterCheck(3), QStringLiteral("3 new messages|") + lines(3, 1));
    // Dismissed: the next one counts afresh.
    m_fx.notifier->close();
    QCOMPARE(notifiedAfterCheck(4), QStringLiteral("1 new message|") + lines(4, 4));
    // Clicked, the window shows the mail; hidden again, the next counts afresh.
    m_fx.notifier->activate();
    QVERIFY(w->isVisible());
    w->hide();
    // Activating the notification shows the window and counts as seen. After hiding it, only
    // messages 5 and 6 are new.
    QCOMPARE(notifiedAfterCheck(6), QStringLiteral("2 new messages|") + lines(6, 5));
    QVERIFY(m_fx.boxes.shown.isEmpty());
}

void TestFrmMail::pushFloodIsOneNotification()
{
    m_fx.notifier->isAvailable = true;
    constexpr int Flood = 12;
    FakeImapServer server;
    QVERIFY(server.listen());
    // Nothing unseen at first; then each look finds one more.
    QList<QByteArray> script = imap::login() + imap::examine(7) + imap::NothingUnseen;
    QByteArray uids;
    // Each round adds one more unseen UID, so the flood arrives one message at a time over push.
    // "stall" leaves the last IDLE waiting with no end.
    for (int uid = 1; uid <= Flood; ++uid) {
        uids += (uid > 1 ? " " : "") + QByteArray::number(uid);
        script += imap::pushRound(5 + uid, uids, uid);
    }
    script += QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" };
    server.addScenario(script);
    writeImapAccount(1, server);
    auto w = makeWindow();
    w->Form_Load();
    // The quiet moment outlasts the flood, however slowly it comes; it is
    // cut short once all has arrived.
    w->cycle().setAnnounceDelays(600000, 600000);

    w->cmdGo_Click();
    QTRY_COMPARE_WITH_TIMEOUT(w->mail(1)->TotalMails(), qint16(Flood), 20000);
    QTRY_VERIFY(w->cycle().session(1)->pushLive());
    QVERIFY(m_fx.notifier->shown.isEmpty());
    // Once every message is counted and push is live, setting the delays to zero lets the single
    // notification out.
    w->cycle().setAnnounceDelays(0, 0);
    QTRY_COMPARE(m_fx.notifier->shown.size(), 1);
    QCOMPARE(m_fx.notifier->shown[0].summary, QStringLiteral("%1 new messages").arg(Flood));
    const QString line = QStringLiteral("Sender %1 <s%1@example.org> \u2014 Subject %1");
    QStringList newest;
    // The body names only the five newest messages, from 12 down to 8.
    for (int uid = Flood; uid > Flood - 5; --uid)
        newest << line.arg(uid);
    QCOMPARE(m_fx.notifier->shown[0].body, newest.join(u'\n'));
    QCOMPARE(server.mismatches(), QStringList());
    w->cmdStop_Click();
}

// A strip keeps what the last check of the old server type found until
// a check of the new type has started; a push connection of the old
// settings ends once the account is changed.
void TestFrmMail::serverTypeChange()
{
    annsMail(*m_server, QStringLiteral("ann"), 2);
    writeAccount(1, QStringLiteral("One"), QStringLiteral("ann"));
    WriteSetting(sec(1), QStringLiteral("Password"), ScrambleText(QStringLiteral("secret")));
    WriteSetting(sec(1), QStringLiteral("Lines2Preview"), QStringLiteral("1"));
    auto w = makeWindow();
    w->Form_Load();
    runCycle(*w);
    // After the POP3 check, the strip shows two messages, and record 2 is the second note.
    QCOMPARE(w->mail(1)->lblMailNo(), QStringLiteral("2"));
    QCOMPARE(w->mail(1)->record(2)->subjectText(), QStringLiteral("Note 2"));

    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario(imap::login() + imap::examine(7) + imap::search("4") + imap::fetch({ 4 })
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "C: DONE", "C: $tag LOGOUT", "S: $tag OK" });
    WriteSetting(sec(1), QStringLiteral("Protocol"), QStringLiteral("imap"));
    WriteSetting(sec(1), QStringLiteral("ServerName"), server.serverName());
    // Changed, not yet checked: the POP3 records stay in view.
    QCOMPARE(w->mail(1)->lblMailNo(), QStringLiteral("2"));
    QCOMPARE(w->mail(1)->TotalMails(), qint16(2));
    QCOMPARE(w->mail(1)->record(2)->subjectText(), QStringLiteral("Note 2"));

    w->cmdGo_Click();
    QTRY_VERIFY_WITH_TIMEOUT(!w->cycle().checking, 20000);
    QTRY_COMPARE(w->mail(1)->lblInfo(), QStringLiteral("Watching for new mail"));
    // The IMAP check replaces the POP3 records: one message, and record 2 is gone.
    QCOMPARE(w->mail(1)->lblMailNo(), QStringLiteral("1"));
    QCOMPARE(w->mail(1)->TotalMails(), qint16(1));
    QCOMPARE(w->mail(1)->record(1)->subjectText(), QStringLiteral("Subject 4"));
    QVERIFY(!w->mail(1)->record(2));

    // Back to POP3: the account's change ends the watching connection at once.
    WriteSetting(sec(1), QStringLiteral("Protocol"), QStringLiteral("pop3"));
    WriteSetting(sec(1), QStringLiteral("ServerName"), m_server->address());
    // resumeAccount makes the cycle act on the changed settings. The push connection of the old
    // IMAP settings logs out, while the strip keeps the IMAP record until the next check.
    w->cycle().resumeAccount(1);
    QTRY_VERIFY(server.clientClosed());
    QCOMPARE(server.mismatches(), QStringList());
    QVERIFY(server.clientLines().last().endsWith(QLatin1String(" LOGOUT")));
    QCOMPARE(w->mail(1)->record(1)->subjectText(), QStringLiteral("Subject 4"));
    runCycle(*w);
    QCOMPARE(w->mail(1)->lblMailNo(), QStringLiteral("2"));
    QCOMPARE(w->mail(1)->record(1)->subjectText(), QStringLiteral("Note 1"));
    // After the POP3 check, the push status text is cleared from the strip.
    QCOMPARE(w->mail(1)->lblInfo(), QString());
}

void TestFrmMail::notificationTexts_data()
{
    QTest::addColumn<QList<QByteArray>>("box");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");

    QList<QByteArray> seven;
    QStringList five;
    for (int i = 1; i <= 7; ++i)
        seven << mailFrom(QStringLiteral("Ann <ann@example.org>"), QStringLiteral("Note %1").arg(i));
    // Seven messages give a count of seven, but the body lists only the newest five, 7 down to 3.
    for (int i = 7; i > 2; --i)
        five << annLine(i);
    // The newest five, the newest first.
    QTest::newRow("at most five lines") << seven << QStringLiteral("7 new messages") << five.join(u'\n');
    // The notifier escapes where the service renders markup; the window
    // hands on the text as the list shows it (the quotes of a display name
    // are not part of it).
    QTest::newRow("markup characters as text")
        << QList<QByteArray> { mailFrom(
               QStringLiteral("\"A & B\" <ab@example.org>"), QStringLiteral("<b>Sale</b> & more")) }
        << QStringLiteral("1 new message")
        << QStringLiteral("A & B <ab@example.org> \u2014 <b>Sale</b> & more");
    // Decoded as the list decodes it, never the header's raw text.
    QTest::newRow("encoded words decoded")
        << QList<QByteArray> { mailFrom(QStringLiteral("=?ISO-8859-1?Q?J=FCrgen?= <j@example.org>"),
               QStringLiteral("=?utf-8?B?8J+OiSBQYXJ0eSBvbiBTYXR1cmRheQ==?=")) }
        << QStringLiteral("1 new message")
        << QStringLiteral("J\u00fcrgen <j@example.org> \u2014 \U0001F389 Party on Saturday");
}

void TestFrmMail::notificationTexts()
{
    QFETCH(QList<QByteArray>, box);
    QFETCH(QString, summary);
    QFETCH(QString, body);
    m_fx.notifier->isAvailable = true;
    QList<QByteArray> ids;
    for (int i = 1; i <= box.size(); ++i)
        ids << "id-" + QByteArray::number(i);
    m_server->setMailbox(QStringLiteral("u0"), box, ids);
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    runCycle(*w);
    QTRY_COMPARE(m_fx.notifier->shown.size(), 1);
    QCOMPARE(m_fx.notifier->shown[0].summary, summary);
    QCOMPARE(m_fx.notifier->shown[0].body, body);
}

void TestFrmMail::questionWithoutNotifications_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<QString>("isNotify"); // empty: absent
    QTest::addColumn<bool>("serviceFails");
    // When there is no notification service, notifications are turned off, or the service refuses
    // one, the window falls back to asking the new-mail question.
    QTest::newRow("no notification service") << false << QString() << false;
    QTest::newRow("notifications turned off") << true << QStringLiteral("0") << false;
    QTest::newRow("the service refuses the notification") << true << QStringLiteral("1") << true;
}

void TestFrmMail::questionWithoutNotifications()
{
    QFETCH(bool, service);
    QFETCH(QString, isNotify);
    QFETCH(bool, serviceFails);
    m_fx.notifier->isAvailable = service;
    // An empty value means the option is not written at all.
    if (!isNotify.isEmpty())
        WriteSetting("Options", "isNotify", isNotify);
    annsMail(*m_server, QStringLiteral("u0"), 1);
    writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
    auto w = makeWindow();
    w->Form_Load();
    m_fx.boxes.answers = { MessageBoxes::Answer::Yes };
    runCycle(*w);
    if (serviceFails) {
        QTRY_COMPARE(m_fx.notifier->shown.size(), 1);
        // The failure is emitted only after the notification was sent. It makes the window ask the
        // question afterwards.
        emit m_fx.notifier->failed(QStringLiteral("refused"));
    }
    QTRY_COMPARE(m_fx.boxes.texts(), QStringList { NewMailQuestion });
    // When the service refuses, the notification counts as sent once, but the question still
    // follows.
    QCOMPARE(m_fx.notifier->shown.size(), serviceFails ? 1 : 0);
    // Yes shows the window and the list.
    QVERIFY(w->isVisible());
    QVERIFY(!w->lstMails->isHidden());
}

void TestFrmMail::notificationThroughDesktopService()
{
    // A notification daemon (dbusmock's) on a bus of the test's own; the
    // window speaks to it through the real notifier.
    PrivateBus bus;
    if (!bus.start()) {
        if (bus.isUnavailable())
            QSKIP(qPrintable(bus.errorString()));
        QFAIL(qPrintable(bus.errorString()));
    }
    DBusMockService daemon;
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    // dbusmock's notification_daemon template claims the standard notification service name on the
    // private bus.
    if (!daemon.start(bus, QStringLiteral("notification_daemon"), service)) {
        if (daemon.isUnavailable())
            QSKIP(qPrintable(daemon.errorString()));
        QFAIL(qPrintable(daemon.errorString()));
    }
    const QString name = QStringLiteral("frmmail-notifications");
    // The named connection is disconnected on every way out of the function. The guard is declared
    // before the inner block, so the notifier and window are destroyed before the connection goes.
    const auto disconnect = qScopeGuard([&] { QDBusConnection::disconnectFromBus(name); });
    QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), name);
    QVERIFY(connection.isConnected());
    const QString path = QStringLiteral("/org/freedesktop/Notifications");
    const auto notifyCalls
        = [&] { return DBusMockService::methodCalls(connection, service, path, QStringLiteral("Notify")); };

    {
        DBusNotifier notifier(connection);
        annsMail(*m_server, QStringLiteral("u0"), 1);
        writeAccount(0, QStringLiteral("Zero"), QStringLiteral("u0"));
        auto w = makeWindow(true, &notifier);
        w->Form_Load();
        runCycle(*w);
        QTRY_COMPARE_WITH_TIMEOUT(notifyCalls().size(), 1, 15000);
        const QVariantList call = notifyCalls().first();
        // The desktop notification specification's Notify call takes eight arguments. Index 0 is
        // the application name, 2 the icon, 3 the summary and 4 the body.
        QCOMPARE(call.size(), 8);
        QCOMPARE(call[0].toString(), QStringLiteral("Mailvane"));
        QCOMPARE(call[2].toString(), QStringLiteral("mailvane"));
        QCOMPARE(call[3].toString(), QStringLiteral("1 new message"));
        // The daemon renders markup, so the address's brackets come escaped.
        QCOMPARE(call[4].toString(), Notifier::escapeBody(annLine(1)));
        QVERIFY(m_fx.boxes.shown.isEmpty());

        // The user clicks it.
        QTRY_VERIFY_WITH_TIMEOUT(notifier.currentId() != 0, 15000);
        // The mock's EmitSignal makes the daemon emit ActionInvoked with signature "us": the
        // notification id and the action key. "default" is the key the specification uses for a
        // click on the notification itself.
        QDBusMessage click = QDBusMessage::createMethodCall(
            service, path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
        click << service << QStringLiteral("ActionInvoked") << QStringLiteral("us")
              << QVariant::fromValue(
                     QVariantList { QVariant::fromValue(notifier.currentId()), QStringLiteral("default") });
        QCOMPARE(connection.call(click).type(), QDBusMessage::ReplyMessage);
        // The click reaches the window over the bus and shows it with the list, just as answering
        // Yes to the question does.
        QTRY_VERIFY_WITH_TIMEOUT(w->isVisible(), 15000);
        QVERIFY(!w->lstMails->isHidden());
    }
}

QTEST_MAIN(TestFrmMail)
#include "tst_frmmail.moc"
