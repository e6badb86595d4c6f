// The session engine's secure connections against the scripted server: TLS
// from the first byte, STLS after the greeting, and every way a secure start
// can go wrong. None of them may ever send the user name in clear.

#include "certinfo.h"
#include "popsession.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "sessionrecorder.h"
#include "socket.h"
#include "testcerts.h"

#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

using Kind = TestCertificates::Kind;

// The exact USER line; tests that stop before the login check that no client line equals it, so
// the user name never went out.
const QString User = QStringLiteral("USER ann");

QByteArray topReply(int i)
{
    const QByteArray n = QByteArray::number(i);
    // The day of the month is i itself, so the dates stay plausible only for small i; the tests
    // use 1 and 2.
    return "+OK top follows\r\nFrom: Sender " + n + " <s" + n + "@example.org>\r\nSubject: Subject " + n
        + "\r\nDate: Mon, " + n + " Jan 2024 10:00:00 +0000\r\n\r\nFirst line " + n + "\r\n.\r\n";
}

// Sent as one raw write under "R:". It carries its own CRLFs and the closing dot, so STLS is
// advertised among TOP, USER and UIDL.
const QByteArray Capabilities = "R: +OK Capability list follows\r\nTOP\r\nUSER\r\nSTLS\r\nUIDL\r\n.\r\n";

/// From the greeting to the server's side of the STLS handshake.
QList<QByteArray> stlsStart(const QByteArray &capabilities = Capabilities)
{
    // Ends at "starttls", the point where the server switches the connection to TLS. A row can
    // pass a different capability list to vary what the session must recognise.
    return { "S: +OK POP3 ready", "C: CAPA", capabilities, "C: STLS", "S: +OK Begin TLS negotiation",
        "starttls" };
}

/// A whole "Get Headers" job with two messages, from the CAPA inside TLS to
/// the hang-up.
QList<QByteArray> loginAndHeaders()
{
    // Capabilities are asked inside TLS before the login and again once
    // logged in: what came in clear is not trusted.
    return { "C: CAPA", "R: +OK\r\nUSER\r\nUIDL\r\n.\r\n", "C: USER ann", "S: +OK", "C: PASS secret",
        "S: +OK logged in", "C: CAPA", "R: +OK\r\nTOP\r\nUIDL\r\nLOGIN-DELAY 120\r\n.\r\n", "C: STAT",
        "S: +OK 2 320", "C: UIDL", "R: +OK\r\n1 id-one\r\n2 id-two\r\n.\r\n", "C: TOP 1 2",
        "R: " + topReply(1), "C: TOP 2 2", "R: " + topReply(2), "C: QUIT", "S: +OK bye", "hangup" };
}

// The only client lines expected in clear before a STARTTLS upgrade, in this order.
const QStringList StlsLines { QStringLiteral("CAPA"), QStringLiteral("STLS") };
// The client side of loginAndHeaders(), in the same order; every one of these must arrive
// encrypted.
const QStringList HeadersLines { QStringLiteral("CAPA"), User, QStringLiteral("PASS secret"),
    QStringLiteral("CAPA"), QStringLiteral("STAT"), QStringLiteral("UIDL"), QStringLiteral("TOP 1 2"),
    QStringLiteral("TOP 2 2"), QStringLiteral("QUIT") };

/// A strip, a TLS-ready scripted server and a session wired to each other.
struct Harness
{
    // Builds the server, then the session, then the recorder, in member order. The constructor
    // body only wires them together and fills the config.
    Harness(const TestCertificates &certs, Kind kind, Security security)
    {
        // listening is true only if the server listens and also loads the chosen certificate and
        // key. The && skips loading the certificate when listening failed.
        listening = server.listen() && server.setTlsCertificate(certs.certPath(kind), certs.keyPath(kind));
        // With STARTTLS or no security the server starts in plain text; only SSL/TLS expects a
        // handshake from the first byte.
        server.setImplicitTls(security == Security::Tls);
        strip.listen(&session);
        server.watchClient(session.socket());
        // getHeaders may replace this with "localhost:<port>" so the name is checked against the
        // certificate.
        strip.config.ServerName = server.serverName();
        strip.config.UserName = QStringLiteral("ann");
        strip.config.Password = QStringLiteral("secret");
        // Matches the "TOP n 2" lines the scripts expect.
        strip.config.Lines2Preview = 2;
        // stopsBeforeUser lowers this to 1 for its stalling rows, so the wait ends well inside the
        // 20-second bound in go().
        strip.config.ServerTimeout = 10;
        strip.config.security = security;
        // Whether each client line came through TLS.
        QObject::connect(&server, &FakePopServer::lineReceived, &server,
            [this](const QString &) { encryptedLines << server.encrypted(); });
    }

    /// Starts a session and waits (bounded) for its Done and for the client
    /// to close the connection.
    void go()
    {
        // The count before this run lets go() be called twice on one harness, as trustAfterReview
        // does; it waits for a new finished only.
        const qsizetype before = done.count();
        started = strip.go(session);
        // ended stays false if no finished arrives within 20 seconds.
        ended = QTest::qWaitFor([&] { return done.count() > before; }, 20000);
        // Waiting for a close only makes sense once a connection was made; without one, closed
        // keeps its false default.
        if (server.connectionCount() > 0)
            closed = QTest::qWaitFor([this] { return server.clientClosed(); }, 5000);
    }

    SessionRecorder strip;
    FakePopServer server;
    PopSession session;
    // Counts finished across every run of this harness, not per call to go().
    QSignalSpy done { &session, &PopSession::finished };
    // One entry per client line, in arrival order, taken when the server saw the line.
    QList<bool> encryptedLines;
    bool listening = false;
    // What the recorder's go() returned; every test expects 1.
    int started = 0;
    bool ended = false;
    bool closed = false;
};

/// Records what a session asks of its socket; never connects anywhere.
class InertSocket : public Socket
{
public:
    // The socket's remaining methods answer with empty or zero values. No connection is made and
    // no signal is emitted, so the session stays where its first steps leave it.
    void Close() override { }
    void setLocalPort(quint16) override { }
    // Each plain connect attempt is kept as host and port, so a test can tell plain from encrypted
    // attempts.
    void Connect(const QString &host, quint16 port) override { plain << qMakePair(host, port); }
    bool SendData(const QByteArray &data) override
    {
        // Every write is recorded, including the QUIT that whereItConnects expects after stop().
        sent << data;
        return false;
    }
    QByteArray GetData() override { return {}; }
    int State() const override { return 0; }
    QString errorText() const override { return {}; }
    // Keeps the address and also the name and fingerprint handed over for the certificate check,
    // so whereItConnects can compare them.
    void ConnectEncrypted(
        const QString &host, quint16 port, const QString &peer, const QByteArray &trusted) override
    {
        encrypted << qMakePair(host, port);
        peerName = peer;
        trustedSha256 = trusted;
    }
    // Counts STARTTLS upgrades; whereItConnects expects none before any greeting.
    void StartTls(const QString &, const QByteArray &) override { ++startTls; }
    bool isEncrypted() const override { return false; }
    QByteArray peerCertificate() const override { return {}; }
    // noTlsBackend clears this to stand for a system without TLS support.
    bool tlsAvailable() const override { return hasTls; }

    // Defaults to true so whereItConnects takes the normal secure path.
    bool hasTls = true;
    QList<QPair<QString, quint16>> plain;
    QList<QPair<QString, quint16>> encrypted;
    QString peerName;
    QByteArray trustedSha256;
    int startTls = 0;
    QByteArrayList sent;
};

} // namespace

class TestPopSessionTls : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void getHeaders_data();
    void getHeaders();
    void stopsBeforeUser_data();
    void stopsBeforeUser();
    void certificates_data();
    void certificates();
    void trustAfterReview();
    void tlsAgainstPlaintextServer();
    void whereItConnects_data();
    void whereItConnects();
    void noTlsBackend_data();
    void noTlsBackend();

private:
    // The throw-away CA and the server certificates of each Kind, created once for every test.
    TestCertificates m_certs;
    // The trust setting in force before initTestCase, put back by cleanupTestCase.
    QSslConfiguration m_previousTrust;
};

void TestPopSessionTls::initTestCase()
{
    // When the certificates can't be made, the tests are skipped if the certificate helper reports
    // them as unavailable; any other failure fails the run.
    if (!m_certs.create()) {
        if (m_certs.isUnavailable())
            QSKIP(qPrintable(m_certs.errorString()));
        QFAIL(qPrintable(m_certs.errorString()));
    }
    // The throw-away CA stands in for the system's roots, in this process only.
    m_previousTrust = m_certs.trustCa();
}

void TestPopSessionTls::cleanupTestCase()
{
    // Puts back the trust saved in initTestCase so the throw-away CA outlives no test.
    TestCertificates::restoreTrust(m_previousTrust);
}

void TestPopSessionTls::getHeaders_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<QList<QByteArray>>("script");
    // Empty keeps the server's own name; otherwise the session is pointed at this host name.
    QTest::addColumn<QString>("host");

    const QList<QByteArray> greeting { "S: +OK POP3 ready" };
    // Implicit TLS: the greeting is the first thing read after the handshake, with no preamble in
    // clear.
    QTest::newRow("SSL/TLS") << Security::Tls << greeting + loginAndHeaders() << QString();
    // The greeting arrives in three raw pieces with one CRLF at the very end, so the session must
    // join them into one line.
    QTest::newRow("SSL/TLS, greeting in pieces")
        << Security::Tls << QList<QByteArray> { "R: +O", "R: K POP3", "R:  ready\r\n" } + loginAndHeaders()
        << QString();
    // The name is checked against the certificate's DNS entry.
    QTest::newRow("SSL/TLS, host by name") << Security::Tls << greeting + loginAndHeaders() << "localhost";
    // The preamble in clear, then the same job inside TLS.
    QTest::newRow("STARTTLS") << Security::StartTls << stlsStart() + loginAndHeaders() << QString();
    // The rest of the greeting's line comes after CAPA has gone out.
    QTest::newRow("STARTTLS, greeting in pieces") << Security::StartTls
                                                  << QList<QByteArray> { "R: +OK", "R:  POP3 ready\r\n",
                                                         "C: CAPA", Capabilities, "C: STLS", "S: +OK",
                                                         "starttls" }
            + loginAndHeaders() << QString();
    // CR and LF come in separate writes; the go-ahead is complete only after the last piece.
    QTest::newRow("STARTTLS, go-ahead in pieces") << Security::StartTls
                                                  << QList<QByteArray> { "S: +OK POP3 ready", "C: CAPA",
                                                         Capabilities, "C: STLS", "R: +OK Be", "R: gin TLS\r",
                                                         "R: \n", "starttls" }
            + loginAndHeaders() << QString();
    // Capability names are matched without regard to case.
    QTest::newRow("STARTTLS, capability in lower case")
        << Security::StartTls << stlsStart("R: +OK\r\nuser\r\nstls\r\n.\r\n") + loginAndHeaders()
        << QString();
    // STLS is split across two writes, and the closing ".\r\n" across two more.
    QTest::newRow("STARTTLS, capability list in pieces")
        << Security::StartTls
        << QList<QByteArray> { "S: +OK POP3 ready", "C: CAPA", "R: +OK\r\nUSER\r\nST", "R: LS\r\n.",
               "R: \r\n", "C: STLS", "S: +OK", "starttls" }
            + loginAndHeaders()
        << QString();
}

void TestPopSessionTls::getHeaders()
{
    QFETCH(Security, security);
    QFETCH(QList<QByteArray>, script);
    QFETCH(QString, host);
    Harness h(m_certs, Kind::Localhost, security);
    QVERIFY(h.listening);
    if (!host.isEmpty())
        h.strip.config.ServerName = host + u':' + QString::number(h.server.port());
    h.server.addScenario(script);

    h.go();

    QCOMPARE(h.started, 1);
    QVERIFY(h.ended);
    QVERIFY(h.closed);
    QCOMPARE(h.server.mismatches(), QStringList());
    // The preamble exists only for STARTTLS; with SSL/TLS every line is inside TLS.
    const QStringList before = security == Security::StartTls ? StlsLines : QStringList();
    QCOMPARE(h.server.clientLines(), before + HeadersLines);
    // Only the STARTTLS preamble goes in clear; the login never does.
    QList<bool> wantEncrypted(before.size(), false);
    // For STARTTLS this gives 2 false then 9 true, 11 entries; for SSL/TLS it gives 9 true.
    wantEncrypted.resize(before.size() + HeadersLines.size(), true);
    QCOMPARE(h.encryptedLines, wantEncrypted);
    QVERIFY(h.server.scenarioFinished());
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.lblInfo(), QString());
    QCOMPARE(h.strip.lblMailNo(), QStringLiteral("2"));
    QVERIFY(h.session.loggedIn());
    QVERIFY(h.session.SessionClosed);
    QVERIFY(h.session.refusedCertificate().isEmpty());
    // Three entries for two messages: entries 1 and 2 hold the TOP replies, so messages are
    // indexed from 1.
    QCOMPARE(h.session.Messages.size(), 3);
    for (int i = 1; i <= 2; ++i)
        QCOMPARE(h.session.Messages[i].Body, topReply(i));
    // The login delay as the server tells it inside TLS.
    QCOMPARE(h.session.loginDelay(), 120);
}

void TestPopSessionTls::stopsBeforeUser_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QString>("wantStatus");
    QTest::addColumn<QStringList>("wantLines");

    // Stops at the client's STLS so each row supplies the server's answer to it.
    const QList<QByteArray> toStls { "S: +OK POP3 ready", "C: CAPA", Capabilities, "C: STLS" };
    const QList<QByteArray> quit { "C: QUIT", "S: +OK bye", "hangup" };
    const QString noStls = QStringLiteral("Server offers no STARTTLS");
    const QString smuggled = QStringLiteral("Unexpected data before encryption");
    const QString noAnswer = QStringLiteral("No answer from server");
    const QStringList capaQuit { QStringLiteral("CAPA"), QStringLiteral("QUIT") };

    // A refusal is the server's to explain; the session logs out politely.
    QTest::newRow("STLS refused") << Security::StartTls
                                  << toStls + QList<QByteArray> { "S: -ERR not now" } + quit << 10
                                  << "-ERR not now" << StlsLines + QStringList { "QUIT" };
    // "STLSX" only begins with STLS and must not count as the capability, so the session quits
    // after CAPA.
    QTest::newRow("STLS not in CAPA")
        << Security::StartTls
        << QList<QByteArray> { "S: +OK POP3 ready", "C: CAPA", "R: +OK\r\nTOP\r\nUSER\r\nSTLSX\r\n.\r\n" }
            + quit
        << 10 << noStls << capaQuit;
    // With no capability list there is no STLS to rely on; the status is the same as for a missing
    // STLS.
    QTest::newRow("CAPA refused") << Security::StartTls
                                  << QList<QByteArray> { "S: +OK POP3 ready", "C: CAPA", "S: -ERR unknown" }
            + quit << 10 << noStls << capaQuit;
    // The status quotes the garbage without its last two bytes. No QUIT is expected, so the
    // session says nothing more once the answer makes no sense.
    QTest::newRow("STLS answered with garbage")
        << Security::StartTls << toStls + QList<QByteArray> { "garbage", "stall" } << 10
        << QLatin1String("Unexpected reply: ") + QString::fromLatin1(FakePopServer::garbageBytes()).chopped(2)
        << StlsLines;
    // Bytes behind the go-ahead would be read as if they had come through
    // TLS: the session ends without a further word.
    QTest::newRow("reply smuggled after the go-ahead")
        << Security::StartTls << toStls + QList<QByteArray> { "R: +OK\r\n+OK fake\r\n", "stall" } << 10
        << smuggled << StlsLines;
    // The second piece ends the go-ahead line and then carries extra bytes, which must be caught
    // across the split.
    QTest::newRow("smuggled with a go-ahead in pieces")
        << Security::StartTls << toStls + QList<QByteArray> { "R: +OK go", "R:  ahead\r\n+OK", "stall" } << 10
        << smuggled << StlsLines;
    // A one-second timeout makes the stall end the session quickly with "No answer from server".
    QTest::newRow("no answer to STLS")
        << Security::StartTls << toStls + QList<QByteArray> { "stall" } << 1 << noAnswer << StlsLines;
    QTest::newRow("stall in the STLS handshake")
        << Security::StartTls << toStls + QList<QByteArray> { "S: +OK", "tls-stall" } << 1 << noAnswer
        << StlsLines;
    QTest::newRow("hang-up instead of the STLS handshake")
        << Security::StartTls << toStls + QList<QByteArray> { "S: +OK", "hangup" } << 10
        << QStringLiteral("Connection closed by server") << StlsLines;
    // With implicit TLS nothing has been said yet, so the expected client lines are empty.
    QTest::newRow("stall in the TLS handshake")
        << Security::Tls << QList<QByteArray> { "tls-stall" } << 1 << noAnswer << QStringList();
    QTest::newRow("no greeting after the TLS handshake")
        << Security::Tls << QList<QByteArray> { "stall" } << 1 << noAnswer << QStringList();
}

void TestPopSessionTls::stopsBeforeUser()
{
    QFETCH(Security, security);
    QFETCH(QList<QByteArray>, script);
    QFETCH(int, timeout);
    QFETCH(QString, wantStatus);
    QFETCH(QStringList, wantLines);
    Harness h(m_certs, Kind::Localhost, security);
    QVERIFY(h.listening);
    // Overrides the harness default of 10 seconds for the stalling rows.
    h.strip.config.ServerTimeout = timeout;
    h.server.addScenario(script);

    h.go();

    QCOMPARE(h.started, 1);
    QVERIFY(h.ended);
    QVERIFY(h.closed);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(), wantLines);
    QVERIFY(!h.server.clientLines().contains(User));
    // One connection only: after a failed secure start no second attempt is made.
    QCOMPARE(h.server.connectionCount(), 1);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.lblInfo(), wantStatus);
    QVERIFY(!h.session.loggedIn());
    QVERIFY(h.session.SessionClosed);
    QVERIFY(!h.session.isRunning());
    // No certificate was at fault.
    QVERIFY(h.session.refusedCertificate().isEmpty());
}

void TestPopSessionTls::certificates_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<Kind>("offered");
    // -1 leaves TrustedCertificate unset.
    QTest::addColumn<int>("trusted"); // a Kind, or -1 for none
    QTest::addColumn<QString>("wantStatus"); // empty: accepted

    const QString notTrusted = QStringLiteral("Certificate not trusted: ");
    const QString wrongName = notTrusted
        + QStringLiteral("The host name did not match any of the valid hosts for this certificate");
    const QString expired = notTrusted + QStringLiteral("The certificate has expired");
    const QString selfSigned = notTrusted + QStringLiteral("The certificate is self-signed, and untrusted");
    // Each case runs twice, once per security mode.
    const struct
    {
        const char *name;
        Kind offered;
        int trusted;
        QString status;
    } cases[] = {
        { "wrong host name", Kind::WrongHost, -1, wrongName },
        { "expired", Kind::Expired, -1, expired },
        { "self-signed, untrusted", Kind::SelfSigned, -1, selfSigned },
        // An address is vouched for by an address entry only.
        { "address only as a name", Kind::AddressAsName, -1, wrongName },
        // The one trusted certificate passes whatever its issuer, dates or name.
        { "self-signed, trusted by fingerprint", Kind::SelfSigned, int(Kind::SelfSigned), QString() },
        { "expired, trusted by fingerprint", Kind::Expired, int(Kind::Expired), QString() },
        { "wrong host name, trusted by fingerprint", Kind::WrongHost, int(Kind::WrongHost), QString() },
        // Trust is for that certificate alone; every other is checked as usual.
        { "self-signed, another certificate trusted", Kind::SelfSigned, int(Kind::Localhost), selfSigned },
        { "expired, another certificate trusted", Kind::Expired, int(Kind::SelfSigned), expired },
        { "good certificate, another trusted", Kind::Localhost, int(Kind::SelfSigned), QString() },
    };
    // 10 cases times 2 modes gives 20 rows, named e.g. "STARTTLS: expired".
    for (const auto &[mode, security] :
        { std::pair { "SSL/TLS", Security::Tls }, std::pair { "STARTTLS", Security::StartTls } }) {
        for (const auto &c : cases)
            QTest::addRow("%s: %s", mode, c.name) << security << c.offered << c.trusted << c.status;
    }
}

void TestPopSessionTls::certificates()
{
    QFETCH(Security, security);
    QFETCH(Kind, offered);
    QFETCH(int, trusted);
    QFETCH(QString, wantStatus);
    const bool accepted = wantStatus.isEmpty();
    Harness h(m_certs, offered, security);
    QVERIFY(h.listening);
    // The fingerprint of the given Kind's certificate, which may differ from the one the server
    // offers.
    if (trusted >= 0)
        h.strip.config.TrustedCertificate = m_certs.sha256(Kind(trusted));
    // A refused certificate ends the script at the greeting or the TLS switch; only an accepted
    // one goes on to the login.
    QList<QByteArray> script = security == Security::StartTls ? stlsStart() : QList<QByteArray>();
    if (security == Security::Tls)
        script << "S: +OK POP3 ready";
    if (accepted)
        script += loginAndHeaders();
    h.server.addScenario(script);

    h.go();

    QCOMPARE(h.started, 1);
    QVERIFY(h.ended);
    QVERIFY(h.closed);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.lblInfo(), wantStatus);
    QCOMPARE(h.server.mismatches(), QStringList());
    QStringList wantLines = security == Security::StartTls ? StlsLines : QStringList();
    if (accepted)
        wantLines += HeadersLines;
    QCOMPARE(h.server.clientLines(), wantLines);
    QCOMPARE(h.session.loggedIn(), accepted);
    QVERIFY(h.session.SessionClosed);
    // What the user is shown to decide on, and only after a refusal.
    QCOMPARE(h.session.refusedCertificate(), accepted ? QByteArray() : m_certs.certificate(offered).toDer());
    if (accepted)
        QCOMPARE(h.session.Messages.value(2).Body, topReply(2));
}

// Two scenarios, one per connection: the first run is refused, the second is accepted after the
// stored fingerprint changes.
void TestPopSessionTls::trustAfterReview()
{
    Harness h(m_certs, Kind::SelfSigned, Security::Tls);
    QVERIFY(h.listening);
    h.server.addScenario({ "S: +OK POP3 ready" });
    h.server.addScenario(QList<QByteArray> { "S: +OK POP3 ready" } + loginAndHeaders());

    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.strip.lblInfo(),
        QStringLiteral("Certificate not trusted: The certificate is self-signed, and untrusted"));
    const QByteArray offered = h.session.refusedCertificate();
    QCOMPARE(offered, m_certs.certificate(Kind::SelfSigned).toDer());
    // The info shown to the user carries the same SHA-256 the test computed, in display format.
    QCOMPARE(certificateInfo(offered).sha256, formatFingerprint(m_certs.sha256(Kind::SelfSigned)));

    // The user reviews it and trusts it, as the fingerprint is stored.
    h.strip.config.TrustedCertificate = parseFingerprint(certificateInfo(offered).sha256.toLower());
    h.go();

    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.strip.lblInfo(), QString());
    QCOMPARE(h.server.connectionCount(), 2);
    // The refused first connection sent no line at all, not even QUIT.
    QCOMPARE(h.server.clientLines(0), QStringList());
    QCOMPARE(h.server.clientLines(1), HeadersLines);
    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.session.loggedIn());
    // Nothing left to review once a check got through.
    QVERIFY(h.session.refusedCertificate().isEmpty());
}

// The client starts a handshake and the server answers with a plain greeting, so the handshake
// must fail before any line goes out.
void TestPopSessionTls::tlsAgainstPlaintextServer()
{
    // SSL/TLS chosen for a server that speaks plaintext on that port.
    Harness h(m_certs, Kind::Localhost, Security::Tls);
    QVERIFY(h.listening);
    // Overrides the implicit TLS the harness set up for Security::Tls.
    h.server.setImplicitTls(false);
    h.server.addScenario({ "S: +OK POP3 ready", "stall" });

    h.go();

    QVERIFY(h.ended);
    QVERIFY(h.closed);
    QCOMPARE(h.done.count(), 1);
    // The message is the actual status, shown if the prefix is missing.
    QVERIFY2(
        h.strip.lblInfo().startsWith(QLatin1String("TLS handshake failed: ")), qPrintable(h.strip.lblInfo()));
    QCOMPARE(h.server.clientLines(), QStringList());
    QVERIFY(!h.session.loggedIn());
    QVERIFY(h.session.refusedCertificate().isEmpty());
}

// Without a port, SSL/TLS uses 995 and the other modes use 110. A given port wins, and port 995
// alone never turns on TLS. Brackets around an IPv6 address are removed.
void TestPopSessionTls::whereItConnects_data()
{
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<Security>("security");
    QTest::addColumn<bool>("wantEncrypted");
    QTest::addColumn<QString>("wantHost");
    QTest::addColumn<int>("wantPort");

    const QString name = QStringLiteral("pop.example.net");
    QTest::newRow("SSL/TLS, no port") << name << Security::Tls << true << name << 995;
    QTest::newRow("STARTTLS, no port") << name << Security::StartTls << false << name << 110;
    QTest::newRow("none, no port") << name << Security::None << false << name << 110;
    QTest::newRow("SSL/TLS, port given") << name + ":1995" << Security::Tls << true << name << 1995;
    QTest::newRow("STARTTLS, port given") << name + ":995" << Security::StartTls << false << name << 995;
    QTest::newRow("none, port 995 given") << name + ":995" << Security::None << false << name << 995;
    QTest::newRow("SSL/TLS, IPv6 address") << "[::1]" << Security::Tls << true << "::1" << 995;
}

void TestPopSessionTls::whereItConnects()
{
    QFETCH(QString, serverName);
    QFETCH(Security, security);
    QFETCH(bool, wantEncrypted);
    QFETCH(QString, wantHost);
    QFETCH(int, wantPort);
    SessionRecorder strip;
    auto *socket = new InertSocket;
    PopSession session(socket);
    strip.listen(&session);
    QSignalSpy done(&session, &PopSession::finished);
    strip.config.ServerName = serverName;
    strip.config.security = security;
    // Set so the test can see the fingerprint passed on to ConnectEncrypted unchanged.
    strip.config.TrustedCertificate = m_certs.sha256(Kind::SelfSigned);

    QCOMPARE(strip.go(session), 1);

    const QList<QPair<QString, quint16>> want { qMakePair(wantHost, quint16(wantPort)) };
    // Exactly one connect is made, into the list for its mode; the other list stays empty.
    QCOMPARE(socket->encrypted, wantEncrypted ? want : decltype(want)());
    QCOMPARE(socket->plain, wantEncrypted ? decltype(want)() : want);
    if (wantEncrypted) {
        // The certificate is checked against the host as written.
        QCOMPARE(socket->peerName, wantHost);
        QCOMPARE(socket->trustedSha256, m_certs.sha256(Kind::SelfSigned));
    }
    QCOMPARE(socket->startTls, 0);
    // The inert socket never completes anything, so the session stays at its first wait: the
    // handshake for SSL/TLS, the greeting otherwise.
    QCOMPARE(session.step(), wantEncrypted ? PopSession::Step::Handshake : PopSession::Step::Greeting);
    QCOMPARE(done.count(), 0);
    // Snapshot of the writes made so far, so only what stop() adds is compared.
    const QByteArrayList before = socket->sent;
    session.stop();
    // finished is emitted before stop() returns.
    QCOMPARE(done.count(), 1);
    // Stopped in the handshake, nothing is said: it would not be encrypted.
    QCOMPARE(socket->sent, wantEncrypted ? before : before + QByteArrayList { "QUIT\r\n" });
}

void TestPopSessionTls::noTlsBackend_data()
{
    QTest::addColumn<Security>("security");
    QTest::newRow("SSL/TLS") << Security::Tls;
    QTest::newRow("STARTTLS") << Security::StartTls;
}

void TestPopSessionTls::noTlsBackend()
{
    QFETCH(Security, security);
    SessionRecorder strip;
    auto *socket = new InertSocket;
    // Stands for a system without TLS support.
    socket->hasTls = false;
    PopSession session(socket);
    strip.listen(&session);
    QSignalSpy done(&session, &PopSession::finished);
    strip.config.ServerName = QStringLiteral("pop.example.net");
    strip.config.security = security;

    // The start is still reported as 1 even though the session ends at once.
    QCOMPARE(strip.go(session), 1);

    // Never a plaintext attempt in place of the secure one.
    QCOMPARE(done.count(), 1);
    // The session ends before any connect, with this status.
    QCOMPARE(strip.lblInfo(), QStringLiteral("TLS is not available on this system"));
    QVERIFY(socket->plain.isEmpty());
    QVERIFY(socket->encrypted.isEmpty());
    QVERIFY(!session.isRunning());
    QVERIFY(session.SessionClosed);
}

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(TestPopSessionTls)
#include "tst_popsession_tls.moc"
