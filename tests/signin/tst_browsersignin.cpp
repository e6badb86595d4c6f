// The browser sign-in against a small OAuth2 authorization server in the
// test: the test follows the sign-in page's redirect as a browser would,
// the server checks the PKCE verifier, hands out codes, access and refresh
// tokens, and refuses a refresh token it has replaced.

#include "browsersignin.h"
#include "keyring.h"
#include "oauthserver.h"
#include "oauthtokens.h"
#include "privatehome.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// Runs one asynchronous operation to its end. The callback given to start records the last result
// and counts calls, and the wait gives up after 20 s. The zero-length wait afterwards lets already
// queued events run, so a second, late callback is still counted. *called ends true only for
// exactly one call. signIn is accepted but not used.
OAuthResult waitFor(BrowserSignIn &signIn, std::function<void(BrowserSignIn::Callback)> start, bool *called)
{
    OAuthResult result;
    int calls = 0;
    start([&](const OAuthResult &r) {
        result = r;
        ++calls;
    });
    *called = QTest::qWaitFor([&] { return calls > 0; }, 20000);
    // Once only.
    QTest::qWait(0);
    *called = *called && calls == 1;
    Q_UNUSED(signIn);
    return result;
}

} // namespace

// Each private slot is a QtTest case; a slot with a _data partner runs once per row added there.
class TestBrowserSignIn : public QObject
{
    Q_OBJECT
private slots:
    void signInThenRefresh();
    void failures_data();
    void failures();
    void foreignAnswers_data();
    void foreignAnswers();
    void presets();
    void tokensKeptAndRefreshed_data();
    void tokensKeptAndRefreshed();
    void tokensOnlyForTheirServers_data();
    void tokensOnlyForTheirServers();
    void signInWithoutRefreshTokenDropsTheOldOne();
};

// Takes a full sign-in through the test server: the test Browser follows the authorization page's
// redirect to the sign-in's loopback listener, and the code is exchanged for at-1/rt-1. It then
// refreshes with rt-1 to get at-2/rt-2, and finally shows that reusing the replaced rt-1 ends in
// Expired rather than Failed.
void TestBrowserSignIn::signInThenRefresh()
{
    AuthServer server;
    QVERIFY(server.listen());
    Browser browser;
    BrowserSignIn signIn;
    // The sign-in opens no real browser: the test Browser visits the URL, and its return value
    // goes back to the sign-in as the outcome of opening it.
    signIn.setOpenBrowser([&](const QUrl &url) { return browser.open(url); });
    const OAuthSettings settings = OAuthSettings::make(QStringLiteral("other"), QStringLiteral("client-1"),
        server.url(QStringLiteral("/auth")), server.url(QStringLiteral("/token")),
        QStringLiteral("mail offline"));
    // An empty problem() marks the settings as usable. Had they not been, the sign-in below could
    // fail before the browser is opened.
    QCOMPARE(settings.problem(), QString());

    bool called = false;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    OAuthResult r = waitFor(
        signIn, [&](auto done) { signIn.signIn(settings, done); }, &called);
    QVERIFY(called);
    QCOMPARE(server.problems, QStringList());
    QCOMPARE(r.error, QString());
    QCOMPARE(r.status, OAuthResult::Status::Ok);
    QCOMPARE(r.accessToken, QStringLiteral("at-1"));
    QCOMPARE(r.refreshToken, QStringLiteral("rt-1"));
    // expiresAt must lie after before+3000 s and no later than before+3600 s. So it is taken from
    // the lifetime in the token answer, counted from a moment after the test took before, and
    // never stretched past an hour.
    QVERIFY(r.expiresAt > before.addSecs(3000) && r.expiresAt <= before.addSecs(3600));
    // The two-word scope arrives at the authorization endpoint intact after URL decoding, space
    // included.
    QCOMPARE(server.authQuery.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded),
        QStringLiteral("mail offline"));
    // The browser's page is the listener's own answer to the redirect, so this shows the browser
    // was answered and not only the token exchange.
    QTRY_VERIFY(browser.page.contains("signed in"));
    // The listener took its one answer and is gone.
    QTcpSocket late;
    // The listener's port is read back from the redirect_uri the sign-in sent to the authorization
    // endpoint.
    late.connectToHost(QHostAddress::LocalHost,
        quint16(QUrl(server.authQuery.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded))
                    .port()));
    // Either the connection is refused or, if something still accepts it, nothing is sent back
    // within 500 ms; both mean no listener is answering on that port.
    QVERIFY(!late.waitForConnected(2000) || !late.waitForReadyRead(500));

    // The same BrowserSignIn object serves the refresh with no browser involved. The server hands
    // out rt-2 and drops rt-1.
    r = waitFor(
        signIn, [&](auto done) { signIn.refresh(settings, QStringLiteral("rt-1"), done); }, &called);
    QVERIFY(called);
    QCOMPARE(r.status, OAuthResult::Status::Ok);
    QCOMPARE(r.accessToken, QStringLiteral("at-2"));
    QCOMPARE(r.refreshToken, QStringLiteral("rt-2"));
    // A refreshed token's expiry is at most ten minutes ahead here, unlike the hour allowed after
    // signing in.
    QVERIFY(r.expiresAt <= QDateTime::currentDateTimeUtc().addSecs(600));

    // The replaced refresh token is refused: the user must sign in again.
    r = waitFor(
        signIn, [&](auto done) { signIn.refresh(settings, QStringLiteral("rt-1"), done); }, &called);
    QVERIFY(called);
    QCOMPARE(r.status, OAuthResult::Status::Expired);
    QCOMPARE(r.error, QStringLiteral("Sign-in expired: sign in again in Account Setup"));
    QVERIFY(r.accessToken.isEmpty());
}

// Each row sets the server's behaviour, an optional token address (empty uses the test server's),
// whether the browser ever follows the redirect, the expected error text and how many token
// requests the server should see.
void TestBrowserSignIn::failures_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("tokenUrl"); // empty: the server's
    QTest::addColumn<bool>("browserAnswers");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("tokenRequests");
    using M = AuthServer::Mode;
    // A refusal arrives at the listener as error=access_denied, so no code is exchanged and the
    // token endpoint is never asked.
    QTest::newRow("denied") << int(M::Deny) << QString() << true
                            << QStringLiteral("Sign-in refused: access_denied") << 0;
    // Turned away, and the sign-in waits on for its own answer.
    QTest::newRow("answer of another sign-in")
        << int(M::OtherState) << QString() << true
        << QStringLiteral("Sign-in did not come back from the browser") << 0;
    // The server answers the exchange with invalid_grant, and the sign-in passes that error name
    // into its message.
    QTest::newRow("code refused") << int(M::WrongCode) << QString() << true
                                  << QStringLiteral("Sign-in failed: invalid_grant") << 1;
    QTest::newRow("token server silent")
        << int(M::SilentToken) << QString() << true << QStringLiteral("Sign-in server did not answer") << 1;
    QTest::newRow("token answer too large")
        << int(M::HugeToken) << QString() << true << QStringLiteral("Sign-in server's answer too large") << 1;
    // The opener reports success but never visits the page, so only the sign-in's own limit ends
    // the wait.
    QTest::newRow("browser never comes back")
        << int(M::Good) << QString() << false << QStringLiteral("Sign-in did not come back from the browser")
        << 0;
    // A code must never travel in clear to another machine.
    QTest::newRow("plain http elsewhere")
        << int(M::Good) << QStringLiteral("http://example.org/token") << true
        << QStringLiteral("Token address must begin with https://") << 0;
}

// Every row must end in a single Failed callback that carries no tokens, and the server's count of
// token requests must match the row.
void TestBrowserSignIn::failures()
{
    QFETCH(int, mode);
    QFETCH(QString, tokenUrl);
    QFETCH(bool, browserAnswers);
    QFETCH(QString, error);
    QFETCH(int, tokenRequests);
    AuthServer server;
    QVERIFY(server.listen());
    server.mode = AuthServer::Mode(mode);
    Browser browser;
    bool opened = false;
    BrowserSignIn signIn;
    // The rows that wait out a limit (silent token server, browser never back) depend on these
    // values, so they finish well inside waitFor's 20 s.
    signIn.setBounds(1500, 1500);
    signIn.setOpenBrowser([&](const QUrl &url) {
        opened = true;
        // With browserAnswers false the opener claims success without visiting the URL.
        return browserAnswers ? browser.open(url) : true;
    });
    const OAuthSettings settings = OAuthSettings::make(QStringLiteral("other"), QStringLiteral("client-1"),
        server.url(QStringLiteral("/auth")),
        tokenUrl.isEmpty() ? server.url(QStringLiteral("/token")) : tokenUrl);
    bool called = false;
    const OAuthResult r = waitFor(
        signIn, [&](auto done) { signIn.signIn(settings, done); }, &called);
    QVERIFY(called);
    QCOMPARE(r.status, OAuthResult::Status::Failed);
    QCOMPARE(r.error, error);
    QVERIFY(r.accessToken.isEmpty() && r.refreshToken.isEmpty());
    // Only the plain-http row sets a token address. That row is refused before any browser is
    // opened, so opened is true exactly when the token address is the server's own.
    QCOMPARE(opened, tokenUrl.isEmpty());
    QCOMPARE(server.tokenRequests, tokenRequests);
}

// Each row gives the request target another local client sends to the listener and whether it is
// sent while the real token request is held by the server.
void TestBrowserSignIn::foreignAnswers_data()
{
    QTest::addColumn<QByteArray>("target"); // "$state" stands for the sign-in's own
    QTest::addColumn<bool>("duringTokenRequest");
    QTest::newRow("forged state") << QByteArray("/?state=forged&code=x") << false;
    QTest::newRow("forged refusal") << QByteArray("/?state=forged&error=access_denied") << false;
    QTest::newRow("no state") << QByteArray("/?code=x") << false;
    QTest::newRow("forged state during the token request") << QByteArray("/?state=forged&code=x") << true;
    // Even the right state with a code is turned away once the browser's answer has been taken, so
    // the server still sees only one token request.
    QTest::newRow("the right answer again during the token request")
        << QByteArray("/?state=$state&code=code-2") << true;
}

// Any process on this machine can reach the listener: what it sends, on a
// connection of its own made before the browser's, is turned away with 400
// and neither ends the wait nor the token request under way.
void TestBrowserSignIn::foreignAnswers()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, duringTokenRequest);
    AuthServer server;
    QVERIFY(server.listen());
    // With holdToken set, the server keeps its token answer back until releaseToken(). This keeps
    // the token request under way while the foreign request arrives.
    server.holdToken = duringTokenRequest;
    Browser browser;
    QUrl authUrl;
    BrowserSignIn signIn;
    // The opener only records the URL, so the test decides when the browser visits it.
    signIn.setOpenBrowser([&](const QUrl &url) {
        authUrl = url;
        return true;
    });
    const OAuthSettings settings = OAuthSettings::make(QStringLiteral("other"), QStringLiteral("client-1"),
        server.url(QStringLiteral("/auth")), server.url(QStringLiteral("/token")));
    OAuthResult result;
    int calls = 0;
    signIn.signIn(settings, [&](const OAuthResult &r) {
        result = r;
        ++calls;
    });
    // The URL is already set here, so signIn() calls the opener before it returns.
    QVERIFY(authUrl.isValid());
    QTcpSocket other;
    // The foreign connection is opened before the browser's, so it reaches the listener first.
    other.connectToHost(QHostAddress::LocalHost, quint16(signIn.redirectUrl().port()));
    QVERIFY(other.waitForConnected(5000));

    if (duringTokenRequest) {
        QVERIFY(browser.open(authUrl));
        // In the held case the browser's answer has been taken and the exchange has reached the
        // server before the foreign request is sent.
        QTRY_COMPARE(server.tokenRequests, 1);
    }
    // "$state" is swapped for the state the sign-in put into the authorization URL.
    target.replace("$state", QUrlQuery(authUrl).queryItemValue(QStringLiteral("state")).toLatin1());
    other.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The listener answers and then closes the foreign connection, so the 400 reply is complete
    // once the socket is unconnected.
    QTRY_COMPARE_WITH_TIMEOUT(other.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(other.readAll().startsWith("HTTP/1.1 400 "));
    // No callback yet: the foreign answer ended neither the wait nor the held request.
    QCOMPARE(calls, 0);

    if (duringTokenRequest)
        server.releaseToken();
    else
        QVERIFY(browser.open(authUrl));
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    QCOMPARE(result.error, QString());
    QCOMPARE(result.status, OAuthResult::Status::Ok);
    QCOMPARE(result.accessToken, QStringLiteral("at-1"));
    // Still one token request: the code carried by the foreign request was never exchanged.
    QCOMPARE(server.tokenRequests, 1);
    QTRY_VERIFY(browser.page.contains("signed in"));
}

// OAuthSettings::make fills in a provider's scope and addresses from its name, matched here as
// "Google", "microsoft" and "google". An empty client id is reported through problem().
void TestBrowserSignIn::presets()
{
    const OAuthSettings google = OAuthSettings::make(QStringLiteral("Google"), QStringLiteral("id"));
    QCOMPARE(google.scope, QStringLiteral("https://mail.google.com/"));
    QCOMPARE(google.problem(), QString());
    const OAuthSettings microsoft = OAuthSettings::make(QStringLiteral("microsoft"), QStringLiteral("id"));
    QCOMPARE(microsoft.scope.split(u' '),
        (QStringList { "https://outlook.office.com/IMAP.AccessAsUser.All",
            "https://outlook.office.com/POP.AccessAsUser.All", "offline_access" }));
    QCOMPARE(microsoft.tokenUrl.scheme(), QStringLiteral("https"));
    QCOMPARE(OAuthSettings::make(QStringLiteral("google"), QString()).problem(),
        QStringLiteral("Sign-in needs a client id (see the README)"));
}

// The keyring is either reachable, so the refresh token is written there, or not, so it is held
// only by this OAuthTokens object.
void TestBrowserSignIn::tokensKeptAndRefreshed_data()
{
    QTest::addColumn<bool>("keyring");
    QTest::newRow("refresh token in the keyring") << true;
    QTest::newRow("no keyring: this run only") << false;
}

// The access token is used while it lasts, a refused one is replaced once,
// the refresh token turns over where it is kept, and a stale one means
// signing in again.
void TestBrowserSignIn::tokensKeptAndRefreshed()
{
    QFETCH(bool, keyring);
    AuthServer server;
    QVERIFY(server.listen());
    FakeKeyring fake;
    fake.setAvailable(keyring);
    Keyring::install(&fake);
    // The guard removes the fake keyring on every way out of the test, including a failed QVERIFY
    // that returns early.
    const auto restore = qScopeGuard([] { Keyring::install(nullptr); });
    OAuthTokens tokens;
    OAuthSettings settings = OAuthSettings::make(QStringLiteral("other"), QStringLiteral("client-1"),
        server.url(QStringLiteral("/auth")), server.url(QStringLiteral("/token")));
    const QString host = QStringLiteral("imap.example.org");
    // The token is handed out only for server names listed in hosts.
    settings.hosts = QStringList { host };

    OAuthResult signedIn;
    signedIn.status = OAuthResult::Status::Ok;
    signedIn.accessToken = QStringLiteral("at-1");
    signedIn.refreshToken = QStringLiteral("rt-1");
    signedIn.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3000);
    int stored = -1;
    // stored stays -1 until the asynchronous store reports back. It then holds 1 if the refresh
    // token went into the keyring and 0 if not.
    tokens.store(QStringLiteral("2"), signedIn, this, [&](bool inKeyring) { stored = inKeyring; });
    QTRY_VERIFY(stored >= 0);
    QCOMPARE(bool(stored), keyring);
    // The keyring entry for account "2" is named "oauth2-2". Without a keyring, value() gives an
    // empty string.
    QCOMPARE(fake.entries().value(QStringLiteral("oauth2-2")), keyring ? QStringLiteral("rt-1") : QString());

    bool called = false;
    OAuthResult r = waitFor(
        tokens.signIn(),
        [&](auto done) { tokens.accessToken(QStringLiteral("2"), settings, host, this, done); }, &called);
    QVERIFY(called);
    QCOMPARE(r.accessToken, QStringLiteral("at-1"));
    // at-1 still has about 3000 s left, so it is handed out from memory without asking the token
    // server.
    QCOMPARE(server.tokenRequests, 0);

    // Refused by the mail server: asked again, and the refresh token turns over.
    tokens.forgetAccessToken(QStringLiteral("2"));
    r = waitFor(
        tokens.signIn(),
        [&](auto done) { tokens.accessToken(QStringLiteral("2"), settings, host, this, done); }, &called);
    QVERIFY(called);
    QCOMPARE(r.status, OAuthResult::Status::Ok);
    QCOMPARE(r.accessToken, QStringLiteral("at-2"));
    // The result given to the caller carries no refresh token, yet rt-2 is written to the keyring
    // if one is available.
    QVERIFY(r.refreshToken.isEmpty());
    QCOMPARE(server.tokenRequests, 1);
    // The keyring write happens asynchronously, so the check is retried until it lands.
    QTRY_COMPARE(
        fake.entries().value(QStringLiteral("oauth2-2")), keyring ? QStringLiteral("rt-2") : QString());

    // The provider drops the refresh token: sign in again.
    server.refreshToken = QStringLiteral("rt-other");
    tokens.forgetAccessToken(QStringLiteral("2"));
    r = waitFor(
        tokens.signIn(),
        [&](auto done) { tokens.accessToken(QStringLiteral("2"), settings, host, this, done); }, &called);
    QVERIFY(called);
    QCOMPARE(r.status, OAuthResult::Status::Expired);
    QCOMPARE(r.error, QStringLiteral("Sign-in expired: sign in again in Account Setup"));
    QCOMPARE(server.tokenRequests, 2);
}

// Each row lists the account's servers, the server name a token is requested for, and whether a
// token should be handed out.
void TestBrowserSignIn::tokensOnlyForTheirServers_data()
{
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("given");
    const QStringList mine { QStringLiteral("imap.example.org"), QStringLiteral("pop.example.org") };
    QTest::newRow("one of its servers") << mine << "pop.example.org" << true;
    // Names compare without regard to case, and a trailing root dot is ignored.
    QTest::newRow("any case, final dot") << mine << "IMAP.Example.ORG." << true;
    QTest::newRow("another server") << mine << "imap.evil.example" << false;
    // A shared suffix or prefix is not enough: only a whole listed name matches.
    QTest::newRow("a name that only ends like one") << mine << "evil-imap.example.org" << false;
    QTest::newRow("one of its names inside another") << mine << "imap.example.org.evil.example" << false;
    QTest::newRow("no servers") << QStringList() << "imap.example.org" << false;
    QTest::newRow("no server") << mine << "" << false;
}

// A token goes only to the servers it is for: any other is refused before
// the keyring or the provider is asked, also while a token is held.
void TestBrowserSignIn::tokensOnlyForTheirServers()
{
    QFETCH(QStringList, hosts);
    QFETCH(QString, server);
    QFETCH(bool, given);
    FakeKeyring fake;
    Keyring::install(&fake);
    const auto restore = qScopeGuard([] { Keyring::install(nullptr); });
    OAuthTokens tokens;
    OAuthSettings settings = OAuthSettings::make(QStringLiteral("other"), QStringLiteral("client-1"),
        QStringLiteral("https://auth.example.org/a"), QStringLiteral("https://auth.example.org/t"));
    settings.hosts = hosts;

    // The first round runs with no token stored and the second with one stored, so the host check
    // must come first in both cases.
    for (const bool held : { false, true }) {
        if (held) {
            bool stored = false;
            tokens.store(QStringLiteral("2"), signedInTokens(QStringLiteral("at-1")), this,
                [&](bool) { stored = true; });
            QTRY_VERIFY(stored);
        }
        // The keyring log is taken before the request, so a refusal can be shown to have asked the
        // keyring nothing.
        const QStringList asked = fake.log();
        bool called = false;
        const OAuthResult r = waitFor(
            tokens.signIn(),
            [&](auto done) { tokens.accessToken(QStringLiteral("2"), settings, server, this, done); },
            &called);
        QVERIFY(called);
        if (given) {
            // Without a token held, the keyring has none to renew it with.
            QCOMPARE(r.status, held ? OAuthResult::Status::Ok : OAuthResult::Status::Expired);
            QCOMPARE(r.accessToken, held ? QStringLiteral("at-1") : QString());
        } else {
            QCOMPARE(r.status, OAuthResult::Status::Failed);
            QVERIFY(r.accessToken.isEmpty());
            QCOMPARE(r.error, QStringLiteral("Sign-in is not for %1; token not sent").arg(server));
            // For a refused name the keyring log is unchanged, so the check came before any
            // keyring access.
            QCOMPARE(fake.log(), asked);
        }
    }
}

// A sign-in that brings no refresh token leaves none of an earlier one to
// be taken for its own.
void TestBrowserSignIn::signInWithoutRefreshTokenDropsTheOldOne()
{
    // The keyring starts with rt-old for account "2". Storing a result without a refresh token
    // reports 0 (not kept in the keyring) and removes that entry.
    FakeKeyring fake;
    Keyring::install(&fake);
    const auto restore = qScopeGuard([] { Keyring::install(nullptr); });
    fake.setEntry(OAuthTokens::keyringKey(QStringLiteral("2")), QStringLiteral("rt-old"));
    OAuthTokens tokens;
    int stored = -1;
    tokens.store(QStringLiteral("2"), signedInTokens(QStringLiteral("at-1")), this,
        [&](bool inKeyring) { stored = inKeyring; });
    QTRY_COMPARE(stored, 0);
    // The key checked here is the same "oauth2-2" name that keyringKey("2") produced above, as
    // tokensKeptAndRefreshed shows.
    QVERIFY(!fake.entries().contains(QStringLiteral("oauth2-2")));
}

// This creates a QCoreApplication, with no GUI, and runs every slot of the class.
QTEST_GUILESS_MAIN(TestBrowserSignIn)
#include "tst_browsersignin.moc"
