// The GNOME Online Accounts adapter against a stand-in for the service
// (python-dbusmock) on a private session bus, a service that never answers,
// and none at all.

#include "dbusmockservice.h"
#include "goamock.h"
#include "onlineaccounts.h"
#include "privatebus.h"
#include "privatehome.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QTest>

#include <memory>
#include <optional>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// The upper limit for waiting on an adapter callback and for the mock's name to leave the bus.
constexpr int WaitMs = 15000;
// The object path where the mock service keeps its manager. serviceThatNeverAnswers registers its
// silent object under the same path.
const QString ManagerPath = QStringLiteral("/org/gnome/OnlineAccounts");

using Credentials = OnlineAccounts::Credentials;

// Four accounts: oauth2 over SSL, a password with STARTTLS on its own port, a password in clear on
// an IPv6 literal, and an oauth2 account that needs attention. listsMailAccounts_data refers to
// them by index; other tests use their id and name.
const QList<GoaMockAccount> StandardAccounts = {
    { QStringLiteral("google"), QStringLiteral("account_1_google"), QStringLiteral("Google"),
        QStringLiteral("ann@gmail.example"), QStringLiteral("imap.gmail.example"),
        QStringLiteral("ann@gmail.example"), true, false, false, QStringLiteral("oauth2"),
        QStringLiteral("tok"), 3600, QString() },
    { QStringLiteral("imap"), QStringLiteral("account_2_imap"), QStringLiteral("IMAP and SMTP"),
        QStringLiteral("bob@example.org"), QStringLiteral("mail.example.org:1143"), QStringLiteral("bob"),
        false, true, false, QStringLiteral("password"), QString(), 3600, QStringLiteral("bob's secret") },
    { QStringLiteral("plain"), QStringLiteral("account_3_plain"), QStringLiteral("IMAP and SMTP"),
        QStringLiteral("cy@example.net"), QStringLiteral("[::1]"), QStringLiteral("cy"), false, false, false,
        QStringLiteral("password"), QString(), 3600, QStringLiteral("cy-pw") },
    { QStringLiteral("ms"), QStringLiteral("account_4_ms"), QStringLiteral("Microsoft"),
        QStringLiteral("dee@outlook.example"), QStringLiteral("outlook.example"), QStringLiteral("dee"), true,
        false, true, QStringLiteral("oauth2"), QStringLiteral("ms"), 3600, QString() },
};

/// Answers nothing, ever, to whatever is asked of it.
class SilentObject : public QDBusVirtualObject
{
public:
    // The introspection data is empty, so the object describes no interfaces.
    QString introspect(const QString &) const override { return QString(); }
    // Returning true claims the message as handled, but no reply is ever sent, so every caller
    // waits until its own timeout.
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }
};

} // namespace

// Without python3-dbusmock the stand-in cannot run here.
#define START_MOCK(...)                                                                                      \
    do {                                                                                                     \
        if (!startMock(__VA_ARGS__)) {                                                                       \
            if (m_mock.isUnavailable())                                                                      \
                QSKIP(qPrintable(m_mock.errorString()));                                                     \
            QFAIL(qPrintable(m_mock.errorString()));                                                         \
        }                                                                                                    \
    } while (false)

// Each test gets a fresh adapter whose clock the test controls. It talks to a python-dbusmock
// service started on a private session bus, so what was called can be counted afterwards.
class TestOnlineAccounts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void listsMailAccounts_data();
    void listsMailAccounts();
    void credentials_data();
    void credentials();
    void tokenKeptUntilExpiryOrForgotten();
    void shortLivedTokenNotKept();
    void accountChangedSinceLastCheck_data();
    void accountChangedSinceLastCheck();
    void serviceThatNeverAnswers();
    void noService();
    void noAnswerAfterContextIsGone();

private:
    bool startMock(const QList<GoaMockAccount> &accounts = StandardAccounts);
    std::optional<OnlineAccounts::AccountList> list(int timeoutSeconds = 10);
    std::optional<Credentials> fetch(const QString &id, int timeoutSeconds = 10);
    int callCount(const QString &name, const QString &method);

    PrivateBus m_bus;
    DBusMockService m_mock;
    std::unique_ptr<OnlineAccounts> m_accounts;
    qint64 m_nowMs = 0;
};

// The private bus is started once for all tests. If dbus cannot run here, the suite is skipped
// rather than failed.
void TestOnlineAccounts::initTestCase()
{
    QCOMPARE(PrivateHome::problem(), QString());
    if (!m_bus.start()) {
        if (m_bus.isUnavailable())
            QSKIP(qPrintable(m_bus.errorString()));
        QFAIL(qPrintable(m_bus.errorString()));
    }
    // This must happen before the first sessionBus() call, so that the default session connection
    // and the mock both use the private bus.
    m_bus.exportAsSessionBus();
    // The bus every call of the adapter goes to is the private one.
    QCOMPARE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    QVERIFY(QDBusConnection::sessionBus().isConnected());
}

void TestOnlineAccounts::init()
{
    // The adapter reads time only through setClock. Tests move m_nowMs forward to pass expiry
    // times without waiting, starting at 1000 ms each time.
    m_nowMs = 1000;
    // A new adapter per test means no token cached by an earlier test carries over.
    m_accounts = std::make_unique<OnlineAccounts>(QDBusConnection::sessionBus());
    m_accounts->setClock([this] { return m_nowMs; });
}

void TestOnlineAccounts::cleanup()
{
    m_accounts.reset();
    m_mock.stop();
    // The next test's mock can register the same service name only once this one has left the bus.
    QVERIFY(QTest::qWaitFor(
        [] {
            return !QDBusConnection::sessionBus().interface()->isServiceRegistered(GoaMock::Service).value();
        },
        WaitMs));
}

void TestOnlineAccounts::cleanupTestCase()
{
    m_mock.stop();
    m_bus.stop();
}

bool TestOnlineAccounts::startMock(const QList<GoaMockAccount> &accounts)
{
    return m_mock.start(m_bus, GoaMock::templatePath(), GoaMock::Service, GoaMock::parameters(accounts));
}

// Returns the list only if the callback came exactly once and never from inside listMailAccounts()
// itself. The zero-length wait gives a second, late callback the chance to be counted.
std::optional<OnlineAccounts::AccountList> TestOnlineAccounts::list(int timeoutSeconds)
{
    int calls = 0;
    OnlineAccounts::AccountList got;
    m_accounts->listMailAccounts(timeoutSeconds, nullptr, [&](const OnlineAccounts::AccountList &l) {
        ++calls;
        got = l;
    });
    // Never from within the call.
    if (calls != 0 || !QTest::qWaitFor([&] { return calls > 0; }, WaitMs))
        return std::nullopt;
    QTest::qWait(0);
    return calls == 1 ? std::optional(got) : std::nullopt;
}

// Applies the same rules as list(): only a single, later callback yields a value.
std::optional<Credentials> TestOnlineAccounts::fetch(const QString &id, int timeoutSeconds)
{
    int calls = 0;
    Credentials got;
    m_accounts->credentials(id, timeoutSeconds, nullptr, [&](const Credentials &c) {
        ++calls;
        got = c;
    });
    if (calls != 0 || !QTest::qWaitFor([&] { return calls > 0; }, WaitMs))
        return std::nullopt;
    QTest::qWait(0);
    return calls == 1 ? std::optional(got) : std::nullopt;
}

// Asks the mock how often a method was called on the object of the account with this name.
int TestOnlineAccounts::callCount(const QString &name, const QString &method)
{
    return int(DBusMockService::methodCalls(
        QDBusConnection::sessionBus(), GoaMock::Service, GoaMock::objectPath(name), method)
                   .size());
}

// Each row picks an account from StandardAccounts by index and gives the kind of sign-in the
// adapter should report for it.
void TestOnlineAccounts::listsMailAccounts_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("oauth2");
    QTest::addColumn<bool>("password");
    QTest::newRow("oauth2, ssl") << 0 << true << false;
    QTest::newRow("password, starttls, port") << 1 << false << true;
    QTest::newRow("password, none") << 2 << false << true;
    QTest::newRow("attention") << 3 << true << false;
}

void TestOnlineAccounts::listsMailAccounts()
{
    QFETCH(int, index);
    QFETCH(bool, oauth2);
    QFETCH(bool, password);
    START_MOCK();
    const auto got = list();
    QVERIFY(got);
    QCOMPARE(got->problem, QString());
    QCOMPARE(got->accounts.size(), StandardAccounts.size());
    const GoaMockAccount &want = StandardAccounts.at(index);
    // The accounts are looked up by id, so their order in the answer is not assumed.
    const auto it = std::find_if(got->accounts.begin(), got->accounts.end(),
        [&](const OnlineAccounts::MailAccount &a) { return a.id == want.id; });
    QVERIFY(it != got->accounts.end());
    QCOMPARE(it->providerName, want.provider);
    QCOMPARE(it->emailAddress, want.email);
    QCOMPARE(it->imapHost, want.host);
    QCOMPARE(it->imapUserName, want.user);
    QCOMPARE(it->imapUseSsl, want.ssl);
    QCOMPARE(it->imapUseTls, want.tls);
    QCOMPARE(it->attentionNeeded, want.attention);
    QCOMPARE(it->oauth2Based, oauth2);
    QCOMPARE(it->passwordBased, password);
    QCOMPARE(it->objectPath, GoaMock::objectPath(want.name));
}

// serverName() is host:port, with the port defaulting by security: 993 for TLS, 143 in clear, or
// the account's own port. A removed account or one needing attention gets ":0", an empty host with
// port 0, and attentionText().
void TestOnlineAccounts::credentials_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("server");
    QTest::addColumn<Security>("security");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("problem");
    QTest::newRow("oauth2 over TLS") << "account_1_google"
                                     << "imap.gmail.example:993" << Security::Tls << "ann@gmail.example"
                                     << ""
                                     << "tok-1"
                                     << "";
    QTest::newRow("password, STARTTLS, own port") << "account_2_imap"
                                                  << "mail.example.org:1143" << Security::StartTls << "bob"
                                                  << "bob's secret"
                                                  << ""
                                                  << "";
    QTest::newRow("password, in clear, IPv6") << "account_3_plain"
                                              << "[::1]:143" << Security::None << "cy"
                                              << "cy-pw"
                                              << ""
                                              << "";
    QTest::newRow("attention needed") << "account_4_ms"
                                      << ":0" << Security::None << ""
                                      << ""
                                      << "" << OnlineAccounts::attentionText();
    QTest::newRow("removed") << "account_9_gone"
                             << ":0" << Security::None << ""
                             << ""
                             << "" << OnlineAccounts::attentionText();
}

void TestOnlineAccounts::credentials()
{
    QFETCH(QString, id);
    QFETCH(QString, server);
    QFETCH(Security, security);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, token);
    QFETCH(QString, problem);
    START_MOCK();
    const auto got = fetch(id);
    QVERIFY(got);
    QCOMPARE(got->problem, problem);
    QCOMPARE(got->serverName(), server);
    QCOMPARE(got->security, security);
    QCOMPARE(got->user, user);
    QCOMPARE(got->password, password);
    QCOMPARE(got->accessToken, token);
    // An account that needs the user is not asked for a secret.
    if (!problem.isEmpty()) {
        QCOMPARE(callCount(QStringLiteral("ms"), QStringLiteral("EnsureCredentials")), 0);
        QCOMPARE(callCount(QStringLiteral("ms"), QStringLiteral("GetAccessToken")), 0);
    }
}

// The mock's token lives 3600 s and each new one counts up (tok-1, tok-2, …). At 1800 s the cached
// token is reused. At 3550 s, 50 s before expiry, a new one is fetched, so the adapter renews
// somewhat ahead of expiry.
void TestOnlineAccounts::tokenKeptUntilExpiryOrForgotten()
{
    START_MOCK();
    const QString id = QStringLiteral("account_1_google");
    const QString name = QStringLiteral("google");
    auto got = fetch(id);
    QVERIFY(got);
    QCOMPARE(got->accessToken, QStringLiteral("tok-1"));
    // The service refreshed its credentials before handing out the token.
    QCOMPARE(callCount(name, QStringLiteral("EnsureCredentials")), 1);
    QCOMPARE(callCount(name, QStringLiteral("GetAccessToken")), 1);

    // Half an hour later: the same token, without asking.
    m_nowMs += 1800 * 1000;
    got = fetch(id);
    QVERIFY(got);
    QCOMPARE(got->accessToken, QStringLiteral("tok-1"));
    QCOMPARE(callCount(name, QStringLiteral("GetAccessToken")), 1);

    // Close to its expiry: asked again.
    m_nowMs += 1750 * 1000;
    got = fetch(id);
    QVERIFY(got);
    QCOMPARE(got->accessToken, QStringLiteral("tok-2"));
    QCOMPARE(callCount(name, QStringLiteral("EnsureCredentials")), 2);
    QCOMPARE(callCount(name, QStringLiteral("GetAccessToken")), 2);

    // Refused by the server: forgotten, and the next one is fresh.
    m_accounts->forgetToken(id);
    got = fetch(id);
    QVERIFY(got);
    QCOMPARE(got->accessToken, QStringLiteral("tok-3"));
    QCOMPARE(callCount(name, QStringLiteral("EnsureCredentials")), 3);
    QCOMPARE(callCount(name, QStringLiteral("GetAccessToken")), 3);
}

// With an expiry of 0 nothing is cached, so two fetches in a row give tok-1 and then tok-2 with
// the clock unchanged.
void TestOnlineAccounts::shortLivedTokenNotKept()
{
    QList<GoaMockAccount> accounts { StandardAccounts.at(0) };
    // 0: the service does not know how long the token lives.
    accounts[0].expires = 0;
    START_MOCK(accounts);
    for (const QString &want : { QStringLiteral("tok-1"), QStringLiteral("tok-2") }) {
        const auto got = fetch(accounts[0].id);
        QVERIFY(got);
        QCOMPARE(got->accessToken, want);
    }
}

void TestOnlineAccounts::accountChangedSinceLastCheck_data()
{
    QTest::addColumn<bool>("remove");
    QTest::newRow("needs attention") << false;
    QTest::newRow("removed") << true;
}

// After one fetch has cached tok-1, the account is changed through the mock. Either
// python-dbusmock's RemoveObject removes it, or AttentionNeeded is set through the standard
// Properties interface.
void TestOnlineAccounts::accountChangedSinceLastCheck()
{
    QFETCH(bool, remove);
    START_MOCK();
    const QString id = QStringLiteral("account_1_google");
    auto got = fetch(id);
    QVERIFY(got);
    QCOMPARE(got->accessToken, QStringLiteral("tok-1"));

    QDBusMessage change;
    if (remove) {
        change = QDBusMessage::createMethodCall(GoaMock::Service, ManagerPath,
            QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("RemoveObject"));
        change << GoaMock::objectPath(QStringLiteral("google"));
    } else {
        change
            = QDBusMessage::createMethodCall(GoaMock::Service, GoaMock::objectPath(QStringLiteral("google")),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        change << QStringLiteral("org.gnome.OnlineAccounts.Account") << QStringLiteral("AttentionNeeded")
               << QVariant::fromValue(QDBusVariant(true));
    }
    const QDBusMessage reply = QDBusConnection::sessionBus().call(change);
    // The change is made synchronously and confirmed before the next fetch, so the adapter cannot
    // see the old state.
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);

    // The token kept from before counts for nothing now.
    got = fetch(id);
    QVERIFY(got);
    QCOMPARE(got->problem, OnlineAccounts::attentionText());
    QCOMPARE(got->accessToken, QString());
    QCOMPARE(got->host, QString());
}

// A second named connection takes the service name and answers nothing under the manager path.
// SubPath covers every account object below it as well.
void TestOnlineAccounts::serviceThatNeverAnswers()
{
    const QString name = QStringLiteral("silent-goa");
    SilentObject silent;
    {
        // The connection stays registered after this scope ends, until it is disconnected by name
        // below.
        QDBusConnection connection = QDBusConnection::connectToBus(m_bus.address(), name);
        QVERIFY(connection.isConnected());
        QVERIFY(connection.registerService(GoaMock::Service));
        QVERIFY(connection.registerVirtualObject(ManagerPath, &silent, QDBusConnection::SubPath));
    }
    QElapsedTimer clock;
    clock.start();
    const auto listed = list(1);
    const auto fetched = fetch(QStringLiteral("account_1_google"), 1);
    const qint64 elapsed = clock.elapsed();
    // Disconnecting releases the service name, so cleanup's wait for it to disappear can finish.
    QDBusConnection::disconnectFromBus(name);
    QVERIFY(listed);
    QCOMPARE(listed->problem, OnlineAccounts::noAnswerText());
    QVERIFY(listed->accounts.isEmpty());
    QVERIFY(fetched);
    QCOMPARE(fetched->problem, OnlineAccounts::noAnswerText());
    // Each gave up after its one second, not the bus's 25.
    QVERIFY2(elapsed >= 1900 && elapsed < 8000, qPrintable(QString::number(elapsed)));
}

// No mock is started, so the service name is missing and both calls report notRunningText() rather
// than timing out.
void TestOnlineAccounts::noService()
{
    const auto listed = list();
    QVERIFY(listed);
    QCOMPARE(listed->problem, OnlineAccounts::notRunningText());
    const auto fetched = fetch(QStringLiteral("account_1_google"));
    QVERIFY(fetched);
    QCOMPARE(fetched->problem, OnlineAccounts::notRunningText());
    QCOMPARE(fetched->accessToken, QString());
}

// The context object is destroyed before the reply arrives, so its callback must never run.
void TestOnlineAccounts::noAnswerAfterContextIsGone()
{
    START_MOCK();
    int calls = 0;
    auto context = std::make_unique<QObject>();
    m_accounts->credentials(
        QStringLiteral("account_2_imap"), 10, context.get(), [&](const Credentials &) { ++calls; });
    context.reset();
    // A later request on the same bus is answered after the first one would be.
    const auto later = fetch(QStringLiteral("account_2_imap"));
    QVERIFY(later);
    QCOMPARE(later->password, QStringLiteral("bob's secret"));
    QCOMPARE(calls, 0);
}

QTEST_GUILESS_MAIN(TestOnlineAccounts)
#include "tst_onlineaccounts.moc"
