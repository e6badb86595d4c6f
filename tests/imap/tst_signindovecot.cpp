// Sign-in against a real Dovecot that keeps SCRAM-SHA-256 hashes (made by
// "doveadm pw") and offers SCRAM-SHA-256, PLAIN and LOGIN: both engines,
// each way of signing in, and a wrong password.

#include "dovecot.h"
#include "imapsession.h"
#include "oauthserver.h"
#include "popsession.h"
#include "privatehome.h"
#include "sessionrecorder.h"
#include "testcerts.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// The one password every test user is added with; Check copies it into its config, and signIn
// swaps it only for the wrong-password rows.
const QString Password = QStringLiteral("s3cret pass");

QByteArray mail(int n)
{
    const QByteArray i = QByteArray::number(n);
    return "From: Sender " + i + " <s" + i + "@example.org>\nSubject: Message " + i + "\nDate: Mon, " + i
        + " Jan 2024 10:00:00 +0000\n\nBody of " + i + "\n";
}

/// A count of `user`'s mailbox on `server`, for the protocol it speaks,
/// through its recording proxy; a test changes `config` before run().
struct Check
{
    // Picks ImapSession or PopSession from the server's protocol and fills a config that already
    // signs in; ServerName names proxyPort(), not the server's own port, so the session goes
    // through the proxy whose lines tests later read with clientLines().
    Check(const DovecotServer &server, const QString &user)
    {
        strip.get = false;
        const bool imap = server.protocol() == DovecotServer::Protocol::Imap;
        if (imap)
            session = std::make_unique<ImapSession>();
        else
            session = std::make_unique<PopSession>();
        // The recorder is attached here, before any run(), so it sees the session from its first
        // report on.
        strip.listen(session.get());
        config.protocol = imap ? Protocol::Imap : Protocol::Pop3;
        config.ServerName = QStringLiteral("%1:%2").arg(server.host()).arg(server.proxyPort());
        config.UserName = user;
        config.Password = Password;
        config.ServerTimeout = 20;
        // Tests change only the fields their row needs (Password, SignIn, AccessToken, ServerName,
        // security, TrustedCertificate) between construction and run().
        config.Push = false;
    }
    /// Runs the check; true when it started and ended with one Done.
    bool run()
    {
        // The spy exists before go(), so a finished signal sent while go() is still running is
        // already counted.
        QSignalSpy done(session.get(), &MailSession::finished);
        // go() answers with a count; anything but 1 means the check did not start as this test
        // expects, and run() fails at once.
        if (strip.go(*session, config) != 1)
            return false;
        // wait() only sees a finished sent after it starts, so a session that already finished
        // makes it time out with count 1; the last test then rejects a second finished. For
        // example, finished sent inside go() gives false || true, then count 1, so run() returns
        // true.
        return (done.wait(30000) || done.count() == 1) && done.count() == 1;
    }

    // Holds what the session reported, such as the status text read back through lblInfo().
    SessionRecorder strip;
    // Owned here; its concrete type is chosen in the constructor from the server's protocol.
    std::unique_ptr<MailSession> session;
    SessionConfig config;
};

} // namespace

// Fixture over several Dovecot servers. m_pop and m_imap start once in initTestCase with SCRAM and
// serve every signIn row; the TLS pair starts on the first scramNotKept row that needs it; oauth2
// starts its own server per row. m_users makes each row's user name new, so no row meets another
// row's mailbox.
class TestSignInDovecot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void signIn_data();
    void signIn();
    void oauth2_data();
    void oauth2();
    void scramNotKept_data();
    void scramNotKept();

private:
    DovecotServer m_pop;
    DovecotServer m_imap;
    // With TLS, started by the first test that needs them.
    DovecotServer m_tlsPop;
    DovecotServer m_tlsImap;
    // Created only when the first TLS row runs; its localhost certificate and key serve both TLS
    // servers.
    TestCertificates m_certs;
    // Shared by signIn and scramNotKept and raised before each use, so names run user1, user2, …
    // and crypt3, crypt4, … and never repeat across rows.
    int m_users = 0;
};

// Fails at once unless the private home was set up without a problem. Only m_imap gets a protocol
// set; m_pop keeps DovecotServer's default. A host where Dovecot cannot run skips the whole test
// case, while any other start failure fails it.
void TestSignInDovecot::initTestCase()
{
    QCOMPARE(PrivateHome::problem(), QString());
    m_imap.setProtocol(DovecotServer::Protocol::Imap);
    for (DovecotServer *server : { &m_pop, &m_imap }) {
        server->setScram(true);
        if (!server->start()) {
            if (server->isUnavailable())
                QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + server->errorString()));
            QFAIL(qPrintable(QLatin1String("Dovecot did not start: ") + server->errorString()));
        }
    }
}

// Six rows per protocol, twelve in all. An empty signIn string means automatic choice.
// wantMechanism is the word the client's sign-in line must carry, and the password mode shows as
// LOGIN on IMAP and as USER on POP3.
void TestSignInDovecot::signIn_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<QString>("signIn");
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<QString>("wantMechanism"); // what the sign-in line names

    for (const bool imap : { false, true }) {
        const QByteArray p = imap ? "IMAP: " : "POP3: ";
        const QString password = imap ? QStringLiteral("LOGIN") : QStringLiteral("USER");
        QTest::addRow("%sauto takes SCRAM-SHA-256", p.constData())
            << imap << QString() << true << "SCRAM-SHA-256";
        QTest::addRow("%sSCRAM-SHA-256 forced", p.constData())
            << imap << "scram-sha-256" << true << "SCRAM-SHA-256";
        QTest::addRow("%sPLAIN forced", p.constData()) << imap << "plain" << true << "PLAIN";
        QTest::addRow("%spassword forced", p.constData()) << imap << "password" << true << password;
        QTest::addRow("%sSCRAM-SHA-256, wrong password", p.constData())
            << imap << QString() << false << "SCRAM-SHA-256";
        QTest::addRow("%sPLAIN, wrong password", p.constData()) << imap << "plain" << false << "PLAIN";
    }
}

// Adds a fresh user with a SCRAM hash and two messages, signs in with this row's mode and
// password, then checks the outcome, the status text and the sign-in line the server received.
void TestSignInDovecot::signIn()
{
    QFETCH(bool, imap);
    QFETCH(QString, signIn);
    QFETCH(bool, rightPassword);
    QFETCH(QString, wantMechanism);
    DovecotServer &server = imap ? m_imap : m_pop;
    server.resetProxy();
    const QString user = QStringLiteral("user%1").arg(++m_users);
    QVERIFY2(server.addUser(user, Password), qPrintable(server.errorString()));
    // A positive iteration count shows the server keeps SCRAM data for this user, so the
    // wrong-password rows are refused over the password and not over a missing SCRAM hash.
    QVERIFY(server.scramIterations(user) > 0);
    QVERIFY(server.addMessage(user, mail(1)));
    QVERIFY(server.addMessage(user, mail(2)));

    Check check(server, user);
    // A wrong password keeps the user and mailbox as they are, so only the password differs from
    // the matching right-password row.
    check.config.Password = rightPassword ? Password : QStringLiteral("not it");
    check.config.SignIn = signIn;
    QVERIFY(check.run());
    const std::unique_ptr<MailSession> &session = check.session;
    const SessionRecorder &strip = check.strip;
    const SessionConfig &config = check.config;
    QCOMPARE(session->loggedIn(), rightPassword);
    if (rightPassword) {
        QCOMPARE(strip.lblInfo(), QString());
        QCOMPARE(session->lastFailure(), MailSession::Failure::None);
        QCOMPARE(session->TotalMails, qint16(2));
    } else {
        // The exact text the recorder reports on a refused login; on success that text must stay
        // empty.
        QCOMPARE(strip.lblInfo(), QStringLiteral("Login failured!"));
        QCOMPARE(session->lastFailure(), MailSession::Failure::LoginRefused);
    }
    // Waits until the server has no open connections, so the client lines read next belong to
    // finished sessions.
    QTRY_COMPARE(server.openConnections(), 0);
    const QStringList lines = server.clientLines();
    // IMAP lines carry a tag first, so the IMAP forms start with a blank. For example, IMAP with
    // PLAIN looks for " AUTHENTICATE PLAIN", and POP3 with USER looks for "USER ".
    const QString command = imap
        ? (wantMechanism == u"LOGIN" ? QStringLiteral(" LOGIN ")
                                     : QLatin1String(" AUTHENTICATE ") + wantMechanism)
        : (wantMechanism == u"USER" ? QStringLiteral("USER ") : QLatin1String("AUTH ") + wantMechanism);
    // Any single line naming the command is enough; on failure every line is printed.
    bool named = false;
    for (const QString &line : lines)
        named = named || line.contains(command);
    QVERIFY2(named, qPrintable(lines.join(u'\n')));
    // For SCRAM rows, no client line may hold the password or the base64 of a PLAIN blob
    // ("\0user\0password"). On wrong-password rows the password checked is "not it".
    if (wantMechanism == u"SCRAM-SHA-256") {
        // The password never leaves the machine, in no form.
        const QString plainBlob
            = QString::fromLatin1(('\0' + user.toUtf8() + '\0' + config.Password.toUtf8()).toBase64());
        for (const QString &line : lines) {
            QVERIFY(!line.contains(config.Password));
            QVERIFY(!line.contains(plainBlob));
        }
    }
}

// Four rows: each protocol with a token the authorization server reports active and one it reports
// revoked.
void TestSignInDovecot::oauth2_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<bool>("active");
    for (const bool imap : { false, true }) {
        const char *p = imap ? "IMAP: " : "POP3: ";
        QTest::addRow("%sactive token", p) << imap << true;
        QTest::addRow("%srevoked token", p) << imap << false;
    }
}

// A token signs in to a Dovecot that asks the authorization server about
// it (token introspection); a revoked one is refused as a login is, and the
// token shows nowhere.
void TestSignInDovecot::oauth2()
{
    QFETCH(bool, imap);
    QFETCH(bool, active);
    // A local authorization server for this row only; it must be listening before its URL is
    // handed to Dovecot.
    AuthServer auth;
    QVERIFY(auth.listen());
    // A separate server per row, because introspection must be configured before start() and the
    // shared servers are already running.
    DovecotServer server;
    if (imap)
        server.setProtocol(DovecotServer::Protocol::Imap);
    server.setOAuth2Introspection(auth.url(QStringLiteral("/introspect")));
    if (!server.start()) {
        if (server.isUnavailable())
            QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + server.errorString()));
        QFAIL(qPrintable(QLatin1String("Dovecot did not start: ") + server.errorString()));
    }
    const QString user = QStringLiteral("tokenuser");
    QVERIFY2(server.addUser(user, Password), qPrintable(server.errorString()));
    QVERIFY(server.addMessage(user, mail(1)));
    QVERIFY(server.addMessage(user, mail(2)));
    // Introspection answers for this user. For revoked rows the active-token list is emptied, so
    // the token "at-1" is not active; active rows use the list as AuthServer leaves it.
    auth.tokenUser = user;
    const QString token = QStringLiteral("at-1");
    if (!active)
        auth.activeTokens.clear();

    Check check(server, user);
    // With the password cleared, only the token can sign the session in.
    check.config.Password.clear();
    check.config.SignIn = QStringLiteral("oauth2");
    check.config.AccessToken = token;
    QVERIFY(check.run());
    const std::unique_ptr<MailSession> &session = check.session;
    const SessionRecorder &strip = check.strip;
    // At least one introspection call must have happened in both the accepted and the refused
    // rows; Dovecot's diagnostics are printed otherwise.
    QVERIFY2(auth.introspections > 0, qPrintable(server.diagnostics()));
    QCOMPARE(session->loggedIn(), active);
    if (active) {
        QCOMPARE(strip.lblInfo(), QString());
        QCOMPARE(session->TotalMails, qint16(2));
    } else {
        QCOMPARE(session->lastFailure(), MailSession::Failure::LoginRefused);
        // A refusal reports text starting with "Sign-in refused", and that text must not echo the
        // token.
        QVERIFY2(strip.lblInfo().startsWith(QLatin1String("Sign-in refused")), qPrintable(strip.lblInfo()));
        QVERIFY(!strip.lblInfo().contains(token));
    }
    QTRY_COMPARE(server.openConnections(), 0);
    const QStringList lines = server.clientLines();
    // In every row the client's lines must name OAUTHBEARER, as IMAP AUTHENTICATE or as POP3 AUTH.
    QVERIFY2(lines.join(u'\n').contains(
                 imap ? QLatin1String(" AUTHENTICATE OAUTHBEARER") : QLatin1String("AUTH OAUTHBEARER")),
        qPrintable(lines.join(u'\n')));
}

// Four rows: each protocol over Dovecot's own TLS and in clear.
void TestSignInDovecot::scramNotKept_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<bool>("tls");
    for (const bool imap : { false, true }) {
        const char *p = imap ? "IMAP: " : "POP3: ";
        QTest::addRow("%sTLS", p) << imap << true;
        QTest::addRow("%sin clear", p) << imap << false;
    }
}

// A server that offers SCRAM-SHA-256 but keeps the user's password as a
// hash SCRAM cannot use (as GNU Mailutils' imap4d does for its system
// users): it refuses SCRAM, yet PLAIN with the same password works.
// Automatic takes PLAIN next inside TLS, and says so; in clear the refusal
// stands.
void TestSignInDovecot::scramNotKept()
{
    QFETCH(bool, imap);
    QFETCH(bool, tls);
    // TLS rows use their own servers; clear rows reuse the servers started in initTestCase.
    DovecotServer &server = tls ? (imap ? m_tlsImap : m_tlsPop) : (imap ? m_imap : m_pop);
    // The TLS server and the certificates are set up only on the first row that meets this server
    // stopped, and later rows reuse them.
    if (tls && !server.isRunning()) {
        if (!m_certs.create()) {
            if (m_certs.isUnavailable())
                QSKIP(qPrintable(m_certs.errorString()));
            QFAIL(qPrintable(m_certs.errorString()));
        }
        if (imap)
            server.setProtocol(DovecotServer::Protocol::Imap);
        server.setScram(true);
        // Both TLS servers use the localhost certificate, whose SHA-256 the client pins below.
        server.setTls(m_certs.certPath(TestCertificates::Kind::Localhost),
            m_certs.keyPath(TestCertificates::Kind::Localhost));
        if (!server.start()) {
            if (server.isUnavailable())
                QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + server.errorString()));
            QFAIL(qPrintable(QLatin1String("Dovecot with TLS did not start: ") + server.errorString()));
        }
    }
    server.resetProxy();
    const QString user = QStringLiteral("crypt%1").arg(++m_users);
    QVERIFY2(
        server.addUser(user, Password, QStringLiteral("SHA512-CRYPT")), qPrintable(server.errorString()));
    QCOMPARE(server.scramIterations(user), 0);
    QVERIFY(server.addMessage(user, mail(1)));
    QVERIFY(server.addMessage(user, mail(2)));

    Check check(server, user);
    if (tls) {
        // Dovecot's own TLS, its certificate pinned.
        check.config.ServerName = QStringLiteral("%1:%2").arg(server.serverHost()).arg(server.tlsPort());
        check.config.security = Security::Tls;
        check.config.TrustedCertificate = m_certs.sha256(TestCertificates::Kind::Localhost);
    }
    QVERIFY(check.run());
    const std::unique_ptr<MailSession> &session = check.session;
    const SessionRecorder &strip = check.strip;
    if (tls) {
        // Automatic mode fell back to PLAIN after the SCRAM refusal and reports both mechanisms;
        // the sign-in still counts as a success, with no failure recorded.
        QCOMPARE(strip.lblInfo(), QStringLiteral("Signed in with PLAIN; server refused SCRAM-SHA-256"));
        QCOMPARE(session->lastFailure(), MailSession::Failure::None);
        QVERIFY(session->loggedIn());
        QCOMPARE(session->TotalMails, qint16(2));
        // Only clear-text rows go on to the client-line checks below.
        return;
    }
    // In clear, the SCRAM refusal ends the attempt as a refused login.
    QCOMPARE(strip.lblInfo(), QStringLiteral("Login failured!"));
    QCOMPARE(session->lastFailure(), MailSession::Failure::LoginRefused);
    QTRY_COMPARE(server.openConnections(), 0);
    // Nothing but SCRAM went to the server in clear.
    const QString plain = imap ? QStringLiteral(" AUTHENTICATE PLAIN") : QStringLiteral("AUTH PLAIN");
    for (const QString &line : server.clientLines()) {
        QVERIFY(!line.contains(plain));
        QVERIFY(!line.contains(Password));
    }
}

QTEST_GUILESS_MAIN(TestSignInDovecot)
#include "tst_signindovecot.moc"
