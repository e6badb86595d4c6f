// The check cycle with accounts taken from GNOME Online Accounts: a
// stand-in for the service (python-dbusmock) on a private session bus, the
// scripted IMAP server, and a session that refuses a token.

#include "checkcycle.h"
#include "dbusmockservice.h"
#include "dovecot.h"
#include "fakesession.h"
#include "goamock.h"
#include "imapscript.h"
#include "imapsession.h"
#include "oauthserver.h"
#include "onlineaccounts.h"
#include "popsession.h"
#include "privatebus.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "sessionrecorder.h"
#include "settingsstore.h"
#include "timers.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

// Runs the check cycle for one account whose settings name a GNOME Online Accounts account, so
// host, user and password or token come from a python-dbusmock service on a private bus exported
// as the session bus. initTestCase starts that bus once for the whole run. init resets the
// settings file, installs a fresh OnlineAccounts adapter and gives each test its own state
// directory. Each test starts the mock with its accounts through START_MOCK, builds the cycle with
// makeCycle and drives it with GO. cleanup frees the cycle before everything it points into, then
// waits for the mock's name to leave the bus so the next test can register it again.
MAILVANE_PRIVATE_HOME()

namespace {

// Upper bound, in milliseconds, for every wait on the cycle, on push and on the mock's name; a
// test that outlasts it fails instead of hanging.
constexpr int WaitMs = 15000;

// Which GOA service an unusable-account row runs against: the python-dbusmock one with accounts,
// nothing owning the name, or a name whose object never replies.
enum class Service { StandIn, None, Silent };

/// Answers nothing, ever, to whatever is asked of it.
class SilentObject : public QDBusVirtualObject
{
public:
    // Empty introspection data, so a caller that asks is offered no interfaces.
    QString introspect(const QString &) const override { return QString(); }
    // Returning true claims every message as handled without sending a reply, so each method call
    // to it waits until the caller's own timeout runs out.
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }
};

// A password-kind account at the scripted server's host; ssl is not set here, and
// passwordAccountChecks expects Security::None in the session config built from it.
GoaMockAccount passwordAccount(const QString &host)
{
    GoaMockAccount a;
    a.name = QStringLiteral("imap");
    a.id = QStringLiteral("account_2_imap");
    a.provider = QStringLiteral("IMAP and SMTP");
    a.email = QStringLiteral("ann@example.org");
    a.host = host;
    a.user = QStringLiteral("ann");
    a.kind = QStringLiteral("password");
    a.password = QStringLiteral("secret");
    return a;
}

// An OAuth2 account with ssl on and a token; refusedTokenAskedAgainOnce expects its host to gain
// port 993 with TLS, the email as user name and no password.
GoaMockAccount oauth2Account()
{
    GoaMockAccount a;
    a.name = QStringLiteral("google");
    a.id = QStringLiteral("account_1_google");
    a.provider = QStringLiteral("Google");
    a.email = QStringLiteral("ann@gmail.example");
    a.host = QStringLiteral("imap.gmail.example");
    a.user = QStringLiteral("ann@gmail.example");
    a.ssl = true;
    a.kind = QStringLiteral("oauth2");
    a.token = QStringLiteral("tok");
    return a;
}

} // namespace

// Needed so Service values can sit in a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(Service)

#define START_MOCK(accounts)                                                                                 \
    do {                                                                                                     \
        if (!m_mock.start(                                                                                   \
                m_bus, GoaMock::templatePath(), GoaMock::Service, GoaMock::parameters(accounts))) {          \
            if (m_mock.isUnavailable())                                                                      \
                QSKIP(qPrintable(m_mock.errorString()));                                                     \
            QFAIL(qPrintable(m_mock.errorString()));                                                         \
        }                                                                                                    \
    } while (false)

class TestOnlineCycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void passwordAccountChecks();
    void noSignInWhenUnusable_data();
    void noSignInWhenUnusable();
    void refusedTokenAskedAgainOnce_data();
    void refusedTokenAskedAgainOnce();
    void pushRefusedTokenAskedAgainOnce_data();
    void pushRefusedTokenAskedAgainOnce();

private:
    /// Account 0 alone, taken from online account `id`; its IMAP session
    /// a real one, or with `refusing` a FakeSession.
    void makeCycle(const QString &id, bool refusing = false);

    // Private D-Bus daemon, started once in initTestCase and exported so that
    // QDBusConnection::sessionBus() reaches it.
    PrivateBus m_bus;
    // The python-dbusmock GOA service, started per test by START_MOCK, which skips the test when
    // dbusmock can't run here and fails it on any other error.
    DBusMockService m_mock;
    // Adapter the cycle gets accounts from; installed in init and uninstalled in cleanup before it
    // is freed.
    std::unique_ptr<OnlineAccounts> m_accounts;
    // One recorder per account slot, holding the tick the cycle reads and the status text the
    // sessions show.
    std::vector<std::unique_ptr<SessionRecorder>> m_strips;
    // Six POP sessions, one per slot, because CheckCycle is built from an array of six
    // AccountSessions.
    std::vector<std::unique_ptr<PopSession>> m_pop;
    // Real IMAP session of account 0; null when makeCycle was asked for a refusing session.
    std::unique_ptr<ImapSession> m_imap;
    std::unique_ptr<FakeSession> m_refusing;
    // Handed to the cycle as its periodic timer in place of a real one.
    std::unique_ptr<ManualPeriodicTimer> m_periodic;
    std::unique_ptr<CheckCycle> m_cycle;
    // Per-test directory given as XDG_STATE_HOME, so state written by one test does not carry into
    // the next.
    std::unique_ptr<QTemporaryDir> m_state;
};

void TestOnlineCycle::initTestCase()
{
    // Any text from PrivateHome::problem for the settings path fails the whole run before a bus is
    // started.
    QCOMPARE(PrivateHome::problem({ SettingsFilePath() }), QString());
    // A bus that cannot be started on this machine skips the run instead of failing it.
    if (!m_bus.start()) {
        if (m_bus.isUnavailable())
            QSKIP(qPrintable(m_bus.errorString()));
        QFAIL(qPrintable(m_bus.errorString()));
    }
    m_bus.exportAsSessionBus();
    // The bus every call of the adapter goes to is the private one.
    QCOMPARE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    QVERIFY(QDBusConnection::sessionBus().isConnected());
}

void TestOnlineCycle::init()
{
    // Each test starts from a settings file holding only a 10-second server timeout; makeCycle
    // adds account 0's section.
    QFile::remove(SettingsFilePath());
    WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("10"));
    // A fresh service adapter: no token kept from another test.
    m_accounts = std::make_unique<OnlineAccounts>(QDBusConnection::sessionBus());
    OnlineAccounts::install(m_accounts.get());
    m_state = std::make_unique<QTemporaryDir>();
    QVERIFY(m_state->isValid());
    // Set in init, before any cycle is built in the test.
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_state->path()));
}

void TestOnlineCycle::cleanup()
{
    // The cycle goes first: it holds raw pointers into the sessions, recorders and timer freed
    // below.
    m_cycle.reset();
    m_imap.reset();
    m_refusing.reset();
    m_pop.clear();
    m_strips.clear();
    m_periodic.reset();
    // Uninstalled before the adapter is freed, so no freed pointer stays installed.
    OnlineAccounts::install(nullptr);
    m_accounts.reset();
    m_mock.stop();
    // Stopping the mock does not drop its name at once; waiting until the name is gone lets the
    // next START_MOCK register the same name.
    QVERIFY(QTest::qWaitFor(
        [] {
            return !QDBusConnection::sessionBus().interface()->isServiceRegistered(GoaMock::Service).value();
        },
        WaitMs));
    QFile::remove(SettingsFilePath());
}

void TestOnlineCycle::cleanupTestCase()
{
    // Stops the mock if a test left it running, then the bus it was on.
    m_mock.stop();
    m_bus.stop();
}

void TestOnlineCycle::makeCycle(const QString &id, bool refusing)
{
    // Settings section "0" is account 0: it names the online account, previews one line and keeps
    // push off until a test turns it on.
    const QString sect = QStringLiteral("0");
    WriteSetting(sect, QStringLiteral("OnlineAccount"), id);
    WriteSetting(sect, QStringLiteral("Lines2Preview"), QStringLiteral("1"));
    WriteSetting(sect, QStringLiteral("Push"), QStringLiteral("0"));
    // Every one of the six slots gets a POP session and a recorder, but only slot 0's checked
    // callback returns 1.
    std::array<AccountSessions, 6> sessions {};
    for (int i = 0; i < 6; ++i) {
        m_strips.push_back(std::make_unique<SessionRecorder>());
        SessionRecorder *strip = m_strips.back().get();
        strip->checked = i == 0 ? 1 : 0;
        m_pop.push_back(std::make_unique<PopSession>());
        strip->listen(m_pop.back().get());
        // Each slot holds the session pointers, a callback reading the recorder's tick and one
        // that shows status text on the recorder.
        sessions[i] = { m_pop.back().get(), nullptr, [strip] { return strip->checked; },
            [strip](const QString &text) { strip->showStatus(text); } };
    }
    // With refusing, account 0's IMAP slot is a FakeSession whose refusal count the test sets
    // after makeCycle returns; m_imap stays null then.
    if (refusing) {
        m_refusing = std::make_unique<FakeSession>();
        sessions[0].imap = m_refusing.get();
    } else {
        m_imap = std::make_unique<ImapSession>();
        sessions[0].imap = m_imap.get();
    }
    // Slot 0's recorder listens to the IMAP session too, so its info shows that session's status.
    m_strips[0]->listen(sessions[0].imap);
    m_periodic = std::make_unique<ManualPeriodicTimer>();
    CycleServices services;
    services.periodicTimer = m_periodic.get();
    // The cycle always sees the network as up, and hanging up does nothing and returns 0.
    services.isConnected = [] { return true; };
    services.hangUp = [] { return 0; };
    m_cycle = std::make_unique<CheckCycle>(sessions, std::move(services));
}

void TestOnlineCycle::passwordAccountChecks()
{
    FakeImapServer server;
    QVERIFY(server.listen());
    // One password account whose host is the scripted server's own.
    START_MOCK(QList { passwordAccount(server.serverName()) });
    // The password the stand-in gives, "secret", is what the script expects.
    server.addScenario(
        imap::login() + imap::examine(7) + imap::search("4") + imap::fetch({ 4 }) + imap::Logout);
    makeCycle(QStringLiteral("account_2_imap"));
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(WaitMs));
    QCOMPARE(server.mismatches(), QStringList());
    QCOMPARE(server.connectionCount(), 1);
    // Account 0's session is the real IMAP one, configured from the online account: the mock's
    // host and no TLS.
    QCOMPARE(m_cycle->session(0), m_imap.get());
    QCOMPARE(m_imap->config().ServerName, server.serverName());
    QCOMPARE(m_imap->config().security, Security::None);
    // The first cycleEnded argument is the new-mail list; only message 4, the one the search
    // returned, is reported.
    QCOMPARE(imap::subjects(ended.at(0).at(0).value<QList<NewMail>>()), QStringList { "0:1:Subject 4" });
    QCOMPARE(m_cycle->health(0).failure(), QString());
    // GetPassword ran exactly once on the mock account's object, so the password came from the
    // service, asked for once in the cycle.
    QCOMPARE(DBusMockService::methodCalls(QDBusConnection::sessionBus(), GoaMock::Service,
                 GoaMock::objectPath(QStringLiteral("imap")), QStringLiteral("GetPassword"))
                 .size(),
        1);
    // The settings file names the online account and holds nothing else of it.
    QFile file(SettingsFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY(stored.contains("OnlineAccount=account_2_imap"));
    QVERIFY(!stored.contains("secret"));
    QVERIFY(!stored.contains("ServerName"));
}

// Rows where no sign-in may happen: an account flagged as needing attention, an id the service
// does not have, no service on the bus, and a service that never replies; each expects its own
// OnlineAccounts text.
void TestOnlineCycle::noSignInWhenUnusable_data()
{
    QTest::addColumn<Service>("service");
    QTest::addColumn<bool>("attention");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("text");
    QTest::newRow("needs attention") << Service::StandIn << true << "account_2_imap"
                                     << OnlineAccounts::attentionText();
    // A removed account gets the same attention text as one needing attention.
    QTest::newRow("removed") << Service::StandIn << false << "account_7_gone"
                             << OnlineAccounts::attentionText();
    QTest::newRow("no service") << Service::None << false << "account_2_imap"
                                << OnlineAccounts::notRunningText();
    QTest::newRow("service never answers")
        << Service::Silent << false << "account_2_imap" << OnlineAccounts::noAnswerText();
}

void TestOnlineCycle::noSignInWhenUnusable()
{
    QFETCH(Service, service);
    QFETCH(bool, attention);
    QFETCH(QString, id);
    QFETCH(QString, text);
    FakeImapServer server;
    QVERIFY(server.listen());
    // Only the mock rows start the service; for the other rows nothing else registers the name
    // except the silent connection below.
    if (service == Service::StandIn) {
        GoaMockAccount account = passwordAccount(server.serverName());
        account.attention = attention;
        START_MOCK(QList { account });
    }
    const QString silentName = QStringLiteral("silent-goa");
    SilentObject silent;
    if (service == Service::Silent) {
        // A second connection under its own name owns the GOA service name and hands every path
        // under the object root to the silent object.
        QDBusConnection connection = QDBusConnection::connectToBus(m_bus.address(), silentName);
        QVERIFY(connection.registerService(GoaMock::Service));
        QVERIFY(connection.registerVirtualObject(
            QStringLiteral("/org/gnome/OnlineAccounts"), &silent, QDBusConnection::SubPath));
        // The check gives up on the service when a server would be given up on.
        WriteSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout"), QStringLiteral("1"));
    }
    // The guard drops that connection at every exit, failed checks included, so the name is free
    // for the next row; for the other rows it has nothing to drop.
    const auto unregister = qScopeGuard([&] { QDBusConnection::disconnectFromBus(silentName); });
    // A login script is ready, so a connection would be accepted and counted instead of refused.
    server.addScenario(imap::login() + imap::Logout);
    makeCycle(id);
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(WaitMs));
    // With ServerTimeout 1, the cycle must wait about a second for the silent service and still
    // end well within 8 seconds.
    if (service == Service::Silent)
        QVERIFY2(
            clock.elapsed() >= 900 && clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    // The account's part is over without a session: nothing can connect later.
    QCOMPARE(m_cycle->state(0), CheckCycle::AccountState::Ended);
    QCOMPARE(server.connectionCount(), 0);
    // m_imap is the real session in every row here; it was never started.
    QVERIFY(!m_imap->isRunning());
    QCOMPARE(m_strips[0]->info, text);
    QCOMPARE(m_cycle->health(0).failure(), text);
    // An unusable account is reported but not paused, unlike an account whose tokens were both
    // refused.
    QVERIFY(!m_cycle->isPaused(0));
    // GetPassword is counted only where the mock runs, and must not have been called for an
    // unusable account.
    if (service == Service::StandIn) {
        QCOMPARE(DBusMockService::methodCalls(QDBusConnection::sessionBus(), GoaMock::Service,
                     GoaMock::objectPath(QStringLiteral("imap")), QStringLiteral("GetPassword"))
                     .size(),
            0);
    }
}

void TestOnlineCycle::refusedTokenAskedAgainOnce_data()
{
    // refusals is how many tokens the FakeSession turns down: after one the fresh token is taken;
    // after two the account is paused with one failure counted.
    QTest::addColumn<int>("refusals");
    QTest::addColumn<bool>("paused");
    QTest::newRow("second token taken") << 1 << false;
    QTest::newRow("second token refused too") << 2 << true;
}

void TestOnlineCycle::refusedTokenAskedAgainOnce()
{
    QFETCH(int, refusals);
    QFETCH(bool, paused);
    START_MOCK(QList { oauth2Account() });
    makeCycle(QStringLiteral("account_1_google"), true);
    // Set after makeCycle and before GO starts the session.
    m_refusing->refusals = refusals;
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(WaitMs));
    QCOMPARE(ended.size(), 1);
    // One retry, with a token asked for afresh, whatever the second answer.
    QCOMPARE(m_refusing->starts, 2);
    // GetAccessToken ran twice, once for each start, so the retry asked the service instead of
    // reusing the first token.
    QCOMPARE(DBusMockService::methodCalls(QDBusConnection::sessionBus(), GoaMock::Service,
                 GoaMock::objectPath(QStringLiteral("google")), QStringLiteral("GetAccessToken"))
                 .size(),
        2);
    // With ssl set and no port in the host, the config gains port 993 and TLS: imap.gmail.example
    // becomes imap.gmail.example:993.
    QCOMPARE(m_refusing->config().ServerName, QStringLiteral("imap.gmail.example:993"));
    QCOMPARE(m_refusing->config().security, Security::Tls);
    QCOMPARE(m_refusing->config().UserName, QStringLiteral("ann@gmail.example"));
    // An OAuth2 account gets no password in its config.
    QCOMPARE(m_refusing->config().Password, QString());
    QCOMPARE(m_cycle->isPaused(0), paused);
    // A failure is counted only when both tokens were refused; one refusal followed by a taken
    // token leaves the count at 0.
    QCOMPARE(m_cycle->health(0).failureCount(), paused ? 1 : 0);
}

void TestOnlineCycle::pushRefusedTokenAskedAgainOnce_data()
{
    QTest::addColumn<bool>("freshTaken");
    QTest::newRow("token rotated while watching") << true;
    QTest::newRow("every token refused") << false;
}

// The online account's token is rotated while push watches: the connection
// made again is refused the token kept from the check, asks the service for
// a fresh one once and watches again. Only when that one is refused too is
// it a failed login, and push ends without another try.
void TestOnlineCycle::pushRefusedTokenAskedAgainOnce()
{
    QFETCH(bool, freshTaken);
    // Dovecot asks this server at /introspect about each token; the test sets acceptance through
    // tokenUser and activeTokens.
    AuthServer auth;
    QVERIFY(auth.listen());
    DovecotServer server;
    server.setProtocol(DovecotServer::Protocol::Imap);
    server.setOAuth2Introspection(auth.url(QStringLiteral("/introspect")));
    // Skips where Dovecot cannot run, fails when it should run but did not start.
    if (!server.start()) {
        if (server.isUnavailable())
            QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + server.errorString()));
        QFAIL(qPrintable(QLatin1String("Dovecot did not start: ") + server.errorString()));
    }
    const QString user = QStringLiteral("tokenuser");
    // The password is never used: every sign-in here is by token.
    QVERIFY2(server.addUser(user, QStringLiteral("unused")), qPrintable(server.errorString()));
    auth.tokenUser = user;
    // The stand-in gives "tok-1", then "tok-2".
    auth.activeTokens = { QStringLiteral("tok-1") };
    GoaMockAccount account = oauth2Account();
    // The host carries the proxy port and ssl is off, so the session connects to the server's
    // proxy in plain text.
    account.host = QStringLiteral("%1:%2").arg(server.host()).arg(server.proxyPort());
    account.ssl = false;
    account.user = user;
    START_MOCK(QList { account });
    makeCycle(account.id);
    // Push is turned on after makeCycle wrote it off, and before GO reads the settings.
    WriteSetting(QStringLiteral("0"), QStringLiteral("Push"), QStringLiteral("1"));
    QStringList failures;
    // Records the failure text at every health change, so a "Login failed" that is later cleared
    // is still seen.
    connect(m_cycle.get(), &CheckCycle::healthChanged, this,
        [&failures, this] { failures << m_cycle->health(0).failure(); });
    QSignalSpy ended(m_cycle.get(), &CheckCycle::cycleEnded);
    QSignalSpy pushed(m_cycle.get(), &CheckCycle::pushNewMail);
    QCOMPARE(m_cycle->GO(), CheckCycle::GoResult::Started);
    QVERIFY(ended.wait(WaitMs));
    // The check ends first; push then comes up on the same IMAP session.
    QTRY_VERIFY2_WITH_TIMEOUT(m_imap->pushLive(), qPrintable(m_strips[0]->info), WaitMs);

    // From here tok-1 is refused in both rows; only the taken row accepts tok-2.
    auth.activeTokens = freshTaken ? QStringList { QStringLiteral("tok-2") } : QStringList();
    // The network came back: the kept token goes out first.
    m_imap->reconnectNow();
    if (freshTaken) {
        QTRY_VERIFY2_WITH_TIMEOUT(m_imap->pushLive(), qPrintable(m_strips[0]->info), WaitMs);
        QCOMPARE(m_strips[0]->info, QStringLiteral("Watching for new mail"));
        QCOMPARE(m_cycle->health(0).failure(), QString());
        // And it watches: new mail is told without a check.
        QVERIFY(server.addMessage(user, "From: a@example.org\nSubject: After\n\nText\n"));
        QVERIFY(pushed.wait(WaitMs));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!m_imap->isWatching(), WaitMs);
        QCOMPARE(m_cycle->health(0).failure(), QStringLiteral("Login failed"));
    }
    // A login failure is reported only in the row where the fresh token was refused too.
    QCOMPARE(failures.contains(QStringLiteral("Login failed")), !freshTaken);
    // The check's token, the kept one once more, and one fresh token.
    QCOMPARE(DBusMockService::methodCalls(QDBusConnection::sessionBus(), GoaMock::Service,
                 GoaMock::objectPath(QStringLiteral("google")), QStringLiteral("GetAccessToken"))
                 .size(),
        2);
    const QStringList signIns
        = server.clientLines().filter(QLatin1String(" AUTHENTICATE "), Qt::CaseInsensitive);
    QCOMPARE(signIns.size(), 3);
    // StopAll ends push, and the test waits until the server holds no open connection.
    m_cycle->StopAll();
    QTRY_COMPARE(server.openConnections(), 0);
}

QTEST_GUILESS_MAIN(TestOnlineCycle)
#include "tst_onlinecycle.moc"
