// The main window's side of the accounts' health: the strips' and the tray
// icon's tooltips, the pause after a refused login and its end through
// Account Setup, the note of a refused hang-up, and the names a screen
// reader reads, through QAccessible.

#include "checkcycle.h"
#include "frmaccountsetup.h"
#include "frmmail.h"
#include "imapsession.h"
#include "keyring.h"
#include "link.h"
#include "mailboxserver.h"
#include "messagebox.h"
#include "popctrl.h"
#include "privatehome.h"
#include "relay.h"
#include "scriptedboxes.h"
#include "scriptedserver.h"
#include "seenstore.h"
#include "settingsstore.h"
#include "statusservice.h"
#include "timers.h"
#include "tray.h"
#include "windowfixture.h"
#include "xpcmdbutton.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

// Each test writes account sections with WriteSetting, builds a frmMail through WindowFixture and
// calls Form_Load. It then drives checks by GO (runCycle), by the fixture's manual periodic timer
// or by a StatusService, and reads back strip labels, tooltips, the tray tooltip, server
// connection counts and accessibility interfaces. Two local servers back the accounts: a
// FakePopServer scripted to refuse logins and a MailboxServer holding the mailbox of user "good".
// init pins the fixture clock at 10:42 today, so every time shown in a text is known, and tests
// move m_fx.now forward to let time pass. cleanup drops both servers before the fixture's own
// cleanup.
MAILVANE_PRIVATE_HOME()

namespace {

// Login that fails at PASS: the server greets, answers CAPA with -ERR, takes USER, then rejects
// the password with an [AUTH] reply. Tests add it once for each login they expect to reach this
// server.
const QByteArrayList RefusedLogin { "S: +OK ready", "C: CAPA", "S: -ERR unknown", "C: USER bad", "S: +OK",
    "C: PASS pw", "S: -ERR [AUTH] wrong password" };

// Settings section name of account slot s; for example, slot 2 is the section "2".
QString sec(int s)
{
    return QString::number(s);
}

} // namespace

// QtTest runs each private slot as a test, calling init before it and cleanup after it.
class TestHealth : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void tooltipsAndPause();
    void checkNowIsAPeriodicCheck();
    void checkNowAtMostOncePerSpacing();
    void refusedPushIsANoteNotAFailure();
    void watchingOnlyWhileTheLinkIsProven();
    void refusedHangUpShowsItsReason();
    void damagedSeenStateSaidOnce();
    void accessibleNames();
    void everyControlIsNamed();

private:
    std::unique_ptr<frmMail> makeWindow();
    // Slot s gets display name, server, user, password "pw" and a tick, so GO includes it.
    void writeAccount(int s, const QString &name, const QString &server, const QString &user);
    /// An IMAP account with push whose server takes the checks' steps of
    /// `server`'s script.
    void writeImapAccount(int s, const QString &server);
    // Presses GO and blocks until that check ends, failing the test if GO did not start one or it
    // took over 20 s.
    void runCycle(frmMail &w);

    WindowFixture m_fx;
    /// Refuses logins, as scripted.
    std::unique_ptr<FakePopServer> m_server;
    /// Serves the good accounts.
    std::unique_ptr<MailboxServer> m_mailbox;
};

// Stops the whole run with the fixture's reason if its one-time setup fails.
void TestHealth::initTestCase()
{
    QVERIFY2(m_fx.initTestCase(), qPrintable(m_fx.problem()));
}

void TestHealth::init()
{
    QVERIFY2(m_fx.init(), qPrintable(m_fx.problem()));
    // With the clock fixed here, "Last checked 10:42" and "Login failed at 10:42" are exact;
    // adding 600 s later gives 10:52.
    m_fx.now = QDateTime(QDate::currentDate(), QTime(10, 42));
    m_server = std::make_unique<FakePopServer>();
    QVERIFY(m_server->listen());
    m_mailbox = std::make_unique<MailboxServer>();
    QVERIFY(m_mailbox->listen());
    // An empty mailbox, so the good account reports "0 messages".
    m_mailbox->setMailbox(QStringLiteral("good"), {});
}

void TestHealth::cleanup()
{
    // The servers go first, while the fixture they were set up alongside still exists.
    m_server.reset();
    m_mailbox.reset();
    m_fx.cleanup();
}

std::unique_ptr<frmMail> TestHealth::makeWindow()
{
    return m_fx.makeWindow();
}

void TestHealth::writeAccount(int s, const QString &name, const QString &server, const QString &user)
{
    WriteSetting(sec(s), QStringLiteral("Default"), name);
    WriteSetting(sec(s), QStringLiteral("ServerName"), server);
    WriteSetting(sec(s), QStringLiteral("UserName"), user);
    WriteSetting(sec(s), QStringLiteral("Password"), ScrambleText(QStringLiteral("pw")));
    // A ticked strip is one that GO and the periodic check include.
    WriteSetting(sec(s), QStringLiteral("isChecked"), QStringLiteral("1"));
}

void TestHealth::writeImapAccount(int s, const QString &server)
{
    // Reuses the POP account's keys and then overrides the password, so it matches the "secret" in
    // ImapCheck's LOGIN line.
    writeAccount(s, QStringLiteral("Imap"), server, QStringLiteral("ann"));
    WriteSetting(sec(s), QStringLiteral("Password"), ScrambleText(QStringLiteral("secret")));
    WriteSetting(sec(s), QStringLiteral("Protocol"), QStringLiteral("imap"));
    WriteSetting(sec(s), QStringLiteral("Lines2Preview"), QStringLiteral("1"));
}

// Script of one IMAP check that finds no unseen mail: login, CAPABILITY, EXAMINE of INBOX with
// UIDVALIDITY 7, and an empty UID SEARCH UNSEEN. Tests append their own ending, such as an IDLE
// exchange.
const QByteArrayList ImapCheck { "S: * OK [CAPABILITY IMAP4rev1 IDLE] ready",
    "C: $tag LOGIN \"ann\" \"secret\"", "S: $tag OK Logged in", "C: $tag CAPABILITY",
    "S: * CAPABILITY IMAP4rev1 IDLE", "S: $tag OK", "C: $tag EXAMINE \"INBOX\"", "S: * OK [UIDVALIDITY 7] ok",
    "S: $tag OK done", "C: $tag UID SEARCH UNSEEN", "S: * SEARCH", "S: $tag OK" };

void TestHealth::runCycle(frmMail &w)
{
    // The spy exists before the click, so a cycleEnded emitted during cmdGo_Click is still
    // counted.
    QSignalSpy ended(&w.cycle(), &CheckCycle::cycleEnded);
    w.cmdGo_Click();
    QVERIFY(w.cycle().checking);
    QVERIFY(ended.wait(20000));
}

// Account 0 is good, account 2 is refused; the slots in between stay unset.
void TestHealth::tooltipsAndPause()
{
    m_server->addScenario(RefusedLogin);
    writeAccount(0, QStringLiteral("Zero"), m_mailbox->address(), QStringLiteral("good"));
    writeAccount(2, QStringLiteral("Two"), m_server->serverName(), QStringLiteral("bad"));
    auto w = makeWindow();
    w->Form_Load();
    // Before any check the tray shows only the program's name and the strips carry no tooltip.
    QCOMPARE(m_fx.tray->toolTip, QStringLiteral("Mailvane"));
    QVERIFY(w->mail(0)->toolTip().isEmpty());

    runCycle(*w);
    QVERIFY2(w->mail(0)->toolTip().contains(QStringLiteral("Last checked 10:42")),
        qPrintable(w->mail(0)->toolTip() + w->mail(0)->lblInfo()));
    QCOMPARE(w->mail(2)->lblInfo(), QStringLiteral("Login refused; checks paused until you press GO"));
    QVERIFY(w->mail(2)->toolTip().contains(QStringLiteral("Login failed at 10:42")));
    QVERIFY(w->mail(2)->toolTip().contains(
        QStringLiteral("Checks paused until you press GO or change the account")));
    // The tray tooltip puts the program's name first, then one line per ticked account with its
    // latest result.
    QCOMPARE(m_fx.tray->toolTip,
        QStringLiteral("Mailvane\nZero: 0 messages; Last checked 10:42\nTwo: Login failed at 10:42"));

    // The periodic check leaves account 2 alone.
    m_fx.periodic->start(60000);
    // The clock is moved 600 s forward, so this check is stamped 10:52.
    m_fx.now = m_fx.now.addSecs(600);
    QSignalSpy ended(&w->cycle(), &CheckCycle::cycleEnded);
    m_fx.periodic->trigger();
    QVERIFY(ended.wait(20000));
    // Two mailbox logins (GO and the periodic check) but still one refused login: the paused
    // account was skipped.
    QCOMPARE(m_mailbox->connectionCount(), 2);
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(m_fx.tray->toolTip,
        QStringLiteral("Mailvane\nZero: 0 messages; Last checked 10:52\nTwo: Login failed at 10:42"));

    // The user's GO tries it again.
    m_server->addScenario(RefusedLogin);
    runCycle(*w);
    QCOMPARE(m_mailbox->connectionCount(), 3);
    QCOMPARE(m_server->connectionCount(), 2);
    // A second failure is counted from the first one's time, and the pause stays.
    QVERIFY(w->mail(2)->toolTip().contains(QStringLiteral("Login failed 2 times since 10:42")));
    QVERIFY(w->cycle().isPaused(2));

    // OK in Account Setup ends the pause; Cancel does not.
    for (const char *button : { "CancelButton", "OKButton" }) {
        bool pressed = false;
        QTimer::singleShot(0, this, [&] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            if (auto *push = dialog->findChild<QPushButton *>(QLatin1String(button))) {
                push->click();
                pressed = true;
            }
        });
        // Returns only after the Account Setup dialog closes, so pressed is already set on the
        // next line.
        w->mail_DblClick(2);
        QVERIFY(pressed);
        // Expected pause: true after Cancel, false after OK.
        QCOMPARE(w->cycle().isPaused(2), qstrcmp(button, "CancelButton") == 0);
    }
    QVERIFY(!w->mail(2)->toolTip().contains(QStringLiteral("paused")));
}

// A script's request (D-Bus CheckNow, --check) checks as the periodic
// timer does: a refused login stays paused and a server's least time
// between logins is kept; only GO in the window lifts either.
void TestHealth::checkNowIsAPeriodicCheck()
{
    m_server->addScenario(RefusedLogin);
    // With LOGIN-DELAY 300 the good server asks for 300 s between logins, which the check must
    // keep.
    m_mailbox->setCapabilities({ "TOP", "UIDL", "LOGIN-DELAY 300" });
    writeAccount(0, QStringLiteral("Zero"), m_mailbox->address(), QStringLiteral("good"));
    writeAccount(2, QStringLiteral("Two"), m_server->serverName(), QStringLiteral("bad"));
    auto w = makeWindow();
    w->Form_Load();
    StatusService status(*w);
    // Spacing 0 removes StatusService's own rate limit, so only the pause and the login delay can
    // hold a request back.
    status.setCheckSpacing(std::chrono::milliseconds(0));
    runCycle(*w);
    QVERIFY(w->cycle().isPaused(2));
    QCOMPARE(m_mailbox->connectionCount(), 1);
    QCOMPARE(m_server->connectionCount(), 1);

    // 100 s later neither account may log in: nothing starts.
    m_fx.now = m_fx.now.addSecs(100);
    QSignalSpy started(&w->cycle(), &CheckCycle::started);
    QSignalSpy ended(&w->cycle(), &CheckCycle::cycleEnded);
    status.checkNow();
    QCOMPARE(started.size(), 0);
    QVERIFY(!w->cycle().checking);
    QVERIFY(w->cycle().isPaused(2));
    QCOMPARE(w->mail(2)->lblInfo(), QStringLiteral("Login refused; checks paused until you press GO"));
    QVERIFY2(w->mail(0)->lblInfo().startsWith(QStringLiteral("Server asks for 300 s between logins")),
        qPrintable(w->mail(0)->lblInfo()));

    // Once the server's time is over, the account it asked it for is checked;
    // the paused one still is not.
    m_fx.now = m_fx.now.addSecs(300);
    status.checkNow();
    QCOMPARE(started.size(), 1);
    // The check starts at once, but it ends later, so this waits for the end.
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
    QCOMPARE(m_mailbox->connectionCount(), 2);
    QCOMPARE(m_server->connectionCount(), 1);
    QVERIFY(w->cycle().isPaused(2));
}

// However often a script asks, checks start at most once per spacing: a
// request within it is folded into one check at its end; the check that
// runs, or one that starts meanwhile, answers it.
void TestHealth::checkNowAtMostOncePerSpacing()
{
    writeAccount(0, QStringLiteral("Zero"), m_mailbox->address(), QStringLiteral("good"));
    auto w = makeWindow();
    w->Form_Load();
    StatusService status(*w);
    // The default spacing between script-started checks is 10 s.
    QCOMPARE(status.checkSpacing(), std::chrono::milliseconds(10000));
    // Far longer than any check here takes, however slow the machine.
    status.setCheckSpacing(std::chrono::hours(1));
    QSignalSpy started(&w->cycle(), &CheckCycle::started);
    QSignalSpy ended(&w->cycle(), &CheckCycle::cycleEnded);

    // The first request starts a check at once.
    status.checkNow();
    QCOMPARE(started.size(), 1);
    QVERIFY(w->cycle().checking);
    // A request while a check runs is answered by that check, so nothing is left pending.
    status.checkNow();
    QVERIFY(!status.checkRequested());
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
    QCOMPARE(started.size(), 1);

    // Three requests after the check ended but within the spacing fold into one pending request,
    // and none starts.
    for (int i = 0; i < 3; ++i)
        status.checkNow();
    QCOMPARE(started.size(), 1);
    QVERIFY(status.checkRequested());
    // The spacing over: the one check follows.
    status.setCheckSpacing(std::chrono::milliseconds(0));
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 2, 10000);
    QVERIFY(!status.checkRequested());
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, 20000);
    QCOMPARE(started.size(), 2);
    QCOMPARE(m_mailbox->connectionCount(), 2);

    // A pending request is also answered by a check that starts by other means: the periodic
    // trigger starts one at once and clears it.
    status.setCheckSpacing(std::chrono::hours(1));
    status.checkNow();
    QVERIFY(status.checkRequested());
    m_fx.periodic->start(60000);
    m_fx.periodic->trigger();
    QCOMPARE(started.size(), 3);
    QVERIFY(!status.checkRequested());
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 3, 20000);
    QCOMPARE(m_mailbox->connectionCount(), 3);
}

// A server that will not push: the tooltip says how the account is looked
// at instead, and nothing counts it failed.
void TestHealth::refusedPushIsANoteNotAFailure()
{
    FakeImapServer imap;
    QVERIFY(imap.listen());
    // After the check the client tries IDLE, the server rejects it as unknown, and the client logs
    // out.
    imap.addScenario(
        ImapCheck + QByteArrayList { "C: $tag IDLE", "S: $tag BAD Unknown command", "C: $tag LOGOUT" });
    writeImapAccount(0, imap.serverName());
    auto w = makeWindow();
    w->Form_Load();
    const StatusService status(*w);
    runCycle(*w);
    // The IDLE exchange happens after cycleEnded, so this waits for it.
    QTRY_VERIFY(w->cycle().pushRefused(0));
    QVERIFY2(w->mail(0)->toolTip().contains(QStringLiteral("Server refused push; looking every 5 minutes")),
        qPrintable(w->mail(0)->toolTip()));
    QVERIFY(w->mail(0)->toolTip().contains(QStringLiteral("Last checked 10:42")));
    // A refused push is a note only: the state stays "ok" and the failure count stays 0.
    QCOMPARE(status.state(0), QStringLiteral("ok"));
    QCOMPARE(w->cycle().health(0).failureCount(), 0);
    QVERIFY(!m_fx.tray->toolTip.contains(QStringLiteral("failed")));
    QTRY_VERIFY(imap.clientClosed());
    // An empty list means every client line matched the script.
    QCOMPARE(imap.mismatches(), QStringList());
}

// "watching" only while the server has lately shown the connection lives:
// a link that carries nothing is being checked until it answers.
void TestHealth::watchingOnlyWhileTheLinkIsProven()
{
    FakeImapServer imap;
    QVERIFY(imap.listen());
    // The relay sits between the session and the server so the test can stop and restart its
    // traffic.
    Relay relay;
    QVERIFY(relay.listen(QStringLiteral("127.0.0.1"), imap.port()));
    // One round of proof: the client ends IDLE with DONE, the server confirms, and IDLE starts
    // again. The script runs two rounds and then stalls.
    const QByteArrayList proven { "C: DONE", "S: $tag OK", "C: $tag IDLE", "S: + idling" };
    imap.addScenario(ImapCheck + QByteArrayList { "C: $tag IDLE", "S: + idling" } + proven + proven
        + QByteArrayList { "stall" });
    writeImapAccount(0, relay.serverName());
    auto w = makeWindow();
    w->Form_Load();
    auto *session = qobject_cast<ImapSession *>(w->mail(0)->session());
    QVERIFY(session);
    // A 2 s bound makes the effect of a frozen link show well within the 10 s wait below.
    session->setSilenceBound(std::chrono::seconds(2));
    const StatusService status(*w);
    runCycle(*w);
    QTRY_COMPARE(status.state(0), QStringLiteral("watching"));
    relay.freeze();
    // With the relay frozen, no traffic proves the link, so the state leaves "watching" while the
    // session keeps its IDLE open.
    QTRY_COMPARE_WITH_TIMEOUT(status.state(0), QStringLiteral("checking"), 10000);
    QVERIFY(session->isWatching());
    relay.release();
    QTRY_COMPARE(status.state(0), QStringLiteral("watching"));
    // The link recovered on the same connection; no second login happened.
    QCOMPARE(imap.connectionCount(), 1);
    QCOMPARE(imap.mismatches(), QStringList());
}

void TestHealth::refusedHangUpShowsItsReason()
{
    writeAccount(0, QStringLiteral("Zero"), m_mailbox->address(), QStringLiteral("good"));
    // DisconnectOnDone makes the cycle hang up after each check, and the fixture answers that
    // hang-up with SignalFailed.
    WriteSetting(QStringLiteral("Options"), QStringLiteral("DisconnectOnDone"), QStringLiteral("1"));
    m_fx.hangUpCode = DialUpLink::SignalFailed;
    auto w = makeWindow();
    w->Form_Load();
    QVERIFY(w->lblHangUp->isHidden());
    runCycle(*w);
    QVERIFY(!w->lblHangUp->isHidden());
    QCOMPARE(w->lblHangUp->text(), QStringLiteral("Could not hang up: not allowed to stop the dial-up link"));
    // Plain text, so the reason is shown exactly as written.
    QCOMPARE(w->lblHangUp->textFormat(), Qt::PlainText);

    // Gone with the next check; a hang-up that works says nothing.
    m_fx.hangUpCode = DialUpLink::HungUp;
    runCycle(*w);
    QVERIFY(w->lblHangUp->isHidden());
}

void TestHealth::damagedSeenStateSaidOnce()
{
    // One message with id "id-1", so this account has something to announce.
    m_mailbox->setMailbox(
        QStringLiteral("good"), { MailboxServer::message("f", "s", "d", { "1" }) }, { "id-1" });
    writeAccount(0, QStringLiteral("Zero"), m_mailbox->address(), QStringLiteral("good"));
    // Left so by an earlier run.
    const QString path = SeenStore().filePath(m_mailbox->address(), QStringLiteral("good"));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write("\x7f\x01 not a list\n") > 0);
    file.close();
    auto w = makeWindow();
    w->Form_Load();

    const QString said = QStringLiteral(
        "Could not read the list of announced mail; only mail arriving from now on is announced");
    const QString tray = QStringLiteral("Mailvane\nZero: 1 message; Last checked 10:42; ") + said;
    // Over two checks the note appears exactly once in the strip's tooltip each time, and the tray
    // text does not change.
    for (int check = 0; check < 2; ++check) {
        runCycle(*w);
        QCOMPARE(m_fx.tray->toolTip, tray);
        QCOMPARE(w->mail(0)->toolTip().count(said), 1);
    }
    // The unreadable file is kept beside the new list with the ".damaged" suffix.
    QVERIFY(QFileInfo::exists(path + QLatin1String(".damaged")));
}

void TestHealth::accessibleNames()
{
    m_mailbox->setMailbox(QStringLiteral("good"),
        { MailboxServer::message("f", "a", "d", { "1" }), MailboxServer::message("f", "b", "d", { "2" }) });
    writeAccount(0, QStringLiteral("Zero"), m_mailbox->address(), QStringLiteral("good"));
    auto w = makeWindow();
    w->Form_Load();
    w->show();

    // qFatal ends the process, so the returned interface is never null.
    const auto iface = [](QObject *object) {
        QAccessibleInterface *i = QAccessible::queryAccessibleInterface(object);
        if (!i)
            qFatal("no accessible interface for %s", qPrintable(object->objectName()));
        return i;
    };
    const auto named = [&](QWidget *parent, const char *name) {
        QWidget *found = parent->findChild<QWidget *>(QLatin1String(name));
        if (!found)
            qFatal("no control %s", name);
        return iface(found);
    };

    // Tick boxes: the account's name, or its number (1 to 6) while it has none.
    QAccessibleInterface *tick0 = named(w->mail(0), "Checked");
    QCOMPARE(tick0->role(), QAccessible::CheckBox);
    QCOMPARE(tick0->text(QAccessible::Name), QStringLiteral("Check Zero"));
    // Strip 3 has no name, so it is named by its 1-based number: 4.
    QCOMPARE(named(w->mail(3), "Checked")->text(QAccessible::Name), QStringLiteral("Check account 4"));
    w->mail(3)->setAccountName(QStringLiteral("Four"));
    QCOMPARE(named(w->mail(3), "Checked")->text(QAccessible::Name), QStringLiteral("Check Four"));
    // Clearing the name falls back to the number again.
    w->mail(3)->setAccountName(QString());
    QCOMPARE(named(w->mail(3), "Checked")->text(QAccessible::Name), QStringLiteral("Check account 4"));

    // The badge says the count in words.
    QCOMPARE(named(w->mail(0), "lblMailNo")->text(QAccessible::Name), QStringLiteral("Not counted yet"));
    runCycle(*w);
    QCOMPARE(named(w->mail(0), "lblMailNo")->text(QAccessible::Name), QStringLiteral("2 messages"));
    // With a count of 1 the singular "message" is read.
    w->mail(0)->setLblMailNo(QStringLiteral("1"));
    QCOMPARE(named(w->mail(0), "lblMailNo")->text(QAccessible::Name), QStringLiteral("1 message"));

    // The status line: a fixed name, its text as description.
    QAccessibleInterface *status = named(w->mail(0), "lblInfo");
    QCOMPARE(status->role(), QAccessible::StaticText);
    QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Status"));
    w->mail(0)->setLblInfo(QStringLiteral("Getting messages......."));
    // Extra dots are cut to three in the description; QTRY because the description may follow the
    // label later.
    QTRY_COMPARE(status->text(QAccessible::Description), QStringLiteral("Getting messages..."));

    QCOMPARE(named(w->mail(0), "txtDelNo")->text(QAccessible::Name),
        QStringLiteral("Number of the message to delete"));
    QCOMPARE(named(w->mail(0), "optGet")->text(QAccessible::Name), QStringLiteral("Get Headers"));

    // The window's buttons are push buttons with a press action.
    const QList<std::pair<xpcmdbutton *, QString>> buttons { { w->cmdGo, QStringLiteral("GO") },
        { w->cmdStop, QStringLiteral("Stop") }, { w->cmdViewMails, QStringLiteral("View Mails") },
        { w->cmdRestart, QStringLiteral("Close List") } };
    // Each window button must be a Button, carry its caption as name, and offer the press action.
    for (const auto &[button, name] : buttons) {
        QAccessibleInterface *i = iface(button);
        QCOMPARE(i->role(), QAccessible::Button);
        QCOMPARE(i->text(QAccessible::Name), name);
        QVERIFY(i->actionInterface());
        QVERIFY(i->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    }
    QAccessibleInterface *list = iface(w->lstMails);
    QCOMPARE(list->role(), QAccessible::List);
    QCOMPARE(list->text(QAccessible::Name), QStringLiteral("Messages"));
    QCOMPARE(iface(w->chkAll)->text(QAccessible::Name), QStringLiteral("Check all accounts"));
    QCOMPARE(iface(w->chkDisconnectOnDone)->text(QAccessible::Name), QStringLiteral("Disconnect when done"));

    // Pressing GO through the screen reader checks as a click does.
    QSignalSpy started(&w->cycle(), &CheckCycle::started);
    // Pressing through the accessibility action starts the check at once, as a click does.
    iface(w->cmdGo)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(started.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!w->cycle().checking, 20000);
}

// Walks the window's accessibility tree: every control that can be used
// has a name.
void TestHealth::everyControlIsNamed()
{
    // Slot 1 only; the other five strips are present but have no account.
    writeAccount(1, QStringLiteral("One"), m_mailbox->address(), QStringLiteral("good"));
    auto w = makeWindow();
    w->Form_Load();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));

    const QList<QAccessible::Role> controls { QAccessible::Button, QAccessible::CheckBox,
        QAccessible::RadioButton, QAccessible::EditableText, QAccessible::List, QAccessible::ComboBox };
    QStringList unnamed;
    int seen = 0;
    // std::function lets the lambda call itself. Hidden subtrees are skipped; each node whose role
    // is a control is counted, and its objectName is recorded when its name is blank after
    // trimming.
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *i) {
        if (!i || i->state().invisible)
            return;
        if (controls.contains(i->role())) {
            ++seen;
            if (i->text(QAccessible::Name).trimmed().isEmpty())
                unnamed << (i->object() ? i->object()->objectName() : QStringLiteral("?"));
        }
        for (int c = 0; c < i->childCount(); ++c)
            walk(i->child(c));
    };
    walk(QAccessible::queryAccessibleInterface(w.get()));
    // Six strips of a tick box, three options and a number box; GO, View
    // Mails, All and "Disconnect when done".
    QVERIFY2(seen >= 6 * 5 + 4, qPrintable(QString::number(seen)));
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u' ')));
}

// QTEST_MAIN builds a QApplication and runs the slots; the .moc include is needed because the
// Q_OBJECT class sits in this .cpp.
QTEST_MAIN(TestHealth)
#include "tst_health.moc"
