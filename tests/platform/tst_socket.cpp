/*
 * Tests drive the TcpSocket wrapper against local servers to check connecting, TLS, certificate
 * refusal and how a connection ends, as a mail session would see them. A scripted FakePopServer,
 * created afresh in init and dropped in cleanup, plays POP3 lines, stalls or hangs up on cue, and
 * can present one of the throw-away certificates from TestCertificates, whose CA initTestCase
 * makes the process trust and cleanupTestCase un-trusts. Every test wraps its TcpSocket in the
 * local Client helper, whose signal spies record errors, encryption and disconnects and whose
 * buffer collects incoming data for takeLine. Other tests use a raw QTcpServer, an openssl
 * s_server child, a listener with a full queue or DovecotServer, and main reruns the binary
 * without a TLS backend when an environment variable is set.
 */
#include "certinfo.h"
#include "dovecot.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "socket.h"
#include "testcerts.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

using Kind = TestCertificates::Kind;

namespace {

// Bound for anything that should happen, such as a line, a handshake or an error arriving; a wait
// of this length ends only in failure.
constexpr int WaitMs = 10000;
// How long something that must not happen is given to happen anyway.
constexpr int QuietMs = 300;

// When set in the environment, main runs TestWithoutTlsBackend instead of TestSocket;
// missingTlsBackendNeverFallsBackToPlaintext sets it for the copy of this binary it starts.
const char NoTlsBackendVariable[] = "MAILVANE_TST_SOCKET_NO_TLS_BACKEND";

// A TcpSocket and everything it reports, as a session sees it.
class Client : public QObject
{
public:
    // Each DataArrival drains the socket into received, so takeLine works from a buffer and no
    // data is left waiting in the socket.
    Client()
    {
        connect(&socket, &Socket::DataArrival, this, [this] { received += socket.GetData(); });
    }

    // Waits for the next whole line and takes it (without CR LF).
    QByteArray takeLine()
    {
        // qWaitFor keeps the event loop running, which is what lets DataArrival fill received
        // meanwhile; on timeout a marker holding the first error text is returned, so the failing
        // QCOMPARE shows why.
        if (!QTest::qWaitFor([this] { return received.contains("\r\n"); }, WaitMs))
            return "<no line; errors: " + errorText().toUtf8() + ">";
        const qsizetype end = received.indexOf("\r\n");
        const QByteArray line = received.left(end);
        // The line and its CR LF go together and later lines stay: with "+OK a\r\n+OK b\r\n"
        // buffered, end is 5, seven bytes are removed and "+OK b\r\n" remains.
        received.remove(0, end + 2);
        return line;
    }

    // Each Error emission carries the error code first and the message second; only the first
    // error's message is shown, empty when none came.
    QString errorText() const { return errors.isEmpty() ? QString() : errors.constFirst().at(1).toString(); }

    // Declared before the spies, so it exists when they connect to its signals.
    TcpSocket socket;
    QByteArray received;
    QSignalSpy errors { &socket, &Socket::Error };
    QSignalSpy encrypted { &socket, &Socket::Encrypted };
    QSignalSpy disconnected { &socket, &Socket::Disconnected };
};

// Builds the expected message for a refused certificate from Qt's own wording of the QSslError, so
// the tests follow that wording.
QString notTrusted(QSslError::SslError error)
{
    return QStringLiteral("Certificate not trusted: ") + QSslError(error).errorString();
}

} // namespace

class TestSocket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void parseFingerprintReadsWhatPeopleCopy_data();
    void parseFingerprintReadsWhatPeopleCopy();
    void certificateInfoShowsTheFacts();

    void implicitTlsCarriesDataBothWays_data();
    void implicitTlsCarriesDataBothWays();
    void badCertificateIsRefused_data();
    void badCertificateIsRefused();
    void trustedFingerprintAcceptsThatCertificate_data();
    void trustedFingerprintAcceptsThatCertificate();
    void handshakeWithoutTlsPeerFails();
    void hangupInHandshakeIsADisconnect();
    void stalledHandshakeStaysQuietAndCloses_data();
    void stalledHandshakeStaysQuietAndCloses();
    void closeDuringHandshakeSilencesTheConnection();
    void startTlsUpgradesThePlaintextConnection();
    void startTlsChecksTheCertificate();
    void plainConnectStaysPlaintext();
    void plainConnectionEndsAfterItsData_data();
    void plainConnectionEndsAfterItsData();
    void namesAreSentAsSniAddressesAreNot_data();
    void namesAreSentAsSniAddressesAreNot();
    void missingTlsBackendNeverFallsBackToPlaintext();
    void keepAliveOnEveryConnection_data();
    void keepAliveOnEveryConnection();
    void connectGivesUpWhereNothingAnswers_data();
    void connectGivesUpWhereNothingAnswers();
    void dovecotServesTls_data();
    void dovecotServesTls();

private:
    // Loads a certificate pair into m_server and chooses between TLS from the first byte and TLS
    // only after STLS; it must run before the client connects.
    void serve(Kind kind, bool implicitTls = true);

    // Holds the CA and the certificates of each Kind for the whole run; paths, certificates and
    // fingerprints all come from here.
    TestCertificates m_certs;
    // The trust setting in force before initTestCase, put back by cleanupTestCase.
    QSslConfiguration m_previousTrust;
    std::unique_ptr<FakePopServer> m_server;
};

void TestSocket::initTestCase()
{
    // A skip here skips every TestSocket slot.
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend on this machine");
    // Writes the CA and a certificate and key of each Kind to disk for the servers to load.
    QVERIFY2(m_certs.create(), qPrintable(m_certs.errorString()));
    // The process trusts the throw-away CA; nothing outside it changes.
    m_previousTrust = m_certs.trustCa();
}

void TestSocket::cleanupTestCase()
{
    TestCertificates::restoreTrust(m_previousTrust);
}

void TestSocket::init()
{
    // init and cleanup run around every data row, so each row gets its own server with an empty
    // scenario and record.
    m_server = std::make_unique<FakePopServer>();
    QVERIFY(m_server->listen());
}

void TestSocket::cleanup()
{
    m_server.reset();
}

void TestSocket::serve(Kind kind, bool implicitTls)
{
    QVERIFY(m_server->setTlsCertificate(m_certs.certPath(kind), m_certs.keyPath(kind)));
    m_server->setImplicitTls(implicitTls);
}

void TestSocket::parseFingerprintReadsWhatPeopleCopy_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    // 64 hex digits make 32 bytes, a SHA-256 fingerprint; pairs in upper and lower case check that
    // both are read.
    const QString hex = QStringLiteral("0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF");
    QString colons;
    // Puts a colon before every pair but the first, giving 64 digits and 31 colons.
    for (int i = 0; i < hex.size(); i += 2)
        colons += (i ? QStringLiteral(":") : QString()) + hex.mid(i, 2);
    QString spaced = colons;
    spaced.replace(u':', u' ');

    QTest::newRow("plain digits, mixed case") << hex << true;
    QTest::newRow("colon pairs") << colons << true;
    QTest::newRow("space pairs") << spaced << true;
    QTest::newRow("spaces around") << QStringLiteral("  ") + colons + QStringLiteral(" ") << true;
    QTest::newRow("empty") << QString() << false;
    // Each invalid row breaks one rule: the wrong length (63, 65, or a SHA-1's 40 digits), a
    // non-hex digit, a dash or tab as separator, or a "SHA256:" prefix; each must give an empty
    // array.
    QTest::newRow("one digit short") << hex.left(63) << false;
    QTest::newRow("one digit more") << hex + QStringLiteral("0") << false;
    QTest::newRow("SHA-1 length") << hex.left(40) << false;
    QTest::newRow("not hex") << QString(hex).replace(0, 1, QStringLiteral("g")) << false;
    QTest::newRow("dash separated") << QString(colons).replace(u':', u'-') << false;
    QTest::newRow("tab inside") << hex.left(32) + QStringLiteral("\t") + hex.mid(32) << false;
    QTest::newRow("prefix") << QStringLiteral("SHA256:") + hex << false;
}

void TestSocket::parseFingerprintReadsWhatPeopleCopy()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);

    const QByteArray expected
        = QByteArray::fromHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const QByteArray parsed = parseFingerprint(text);
    // Valid text gives exactly the 32 bytes, and formatFingerprint's output must parse back to the
    // same bytes.
    QCOMPARE(parsed, valid ? expected : QByteArray());
    if (valid)
        QCOMPARE(parseFingerprint(formatFingerprint(parsed)), parsed);
}

void TestSocket::certificateInfoShowsTheFacts()
{
    const QSslCertificate cert = m_certs.certificate(Kind::Localhost);
    // certificateInfo takes DER bytes, the form peerCertificate gives.
    const CertificateInfo info = certificateInfo(cert.toDer());
    QCOMPARE(info.subject, QStringLiteral("CN=localhost, O=Mailvane Tests"));
    QCOMPARE(info.issuer, QStringLiteral("CN=Mailvane Test CA, O=Mailvane Tests"));
    // Both the host name and the address entry of the Localhost certificate must appear among the
    // names, which are joined into the failure message.
    QVERIFY2(
        info.names.contains(QStringLiteral("localhost")) && info.names.contains(QStringLiteral("127.0.0.1")),
        qPrintable(info.names.join(u' ')));
    // Compared in UTC, so the machine's time zone plays no part.
    QCOMPARE(info.validFrom, cert.effectiveDate().toUTC());
    QCOMPARE(info.validTo, cert.expiryDate().toUTC());
    QVERIFY(
        info.validFrom < QDateTime::currentDateTimeUtc() && QDateTime::currentDateTimeUtc() < info.validTo);
    // 32 bytes as colon-separated pairs take 32*3-1 = 95 characters, and the text must be upper
    // case.
    QCOMPARE(info.sha256.size(), 32 * 3 - 1);
    QCOMPARE(parseFingerprint(info.sha256), m_certs.sha256(Kind::Localhost));
    QCOMPARE(info.sha256, info.sha256.toUpper());

    const CertificateInfo expired = certificateInfo(m_certs.certificate(Kind::Expired).toDer());
    // The expired certificate has a fixed end, so this check does not depend on the day of the
    // run.
    QCOMPARE(expired.validTo, QDateTime(QDate(2020, 2, 1), QTime(0, 0), Qt::UTC));

    // Empty or non-certificate bytes give a null info rather than an error.
    QVERIFY(certificateInfo(QByteArray()).isNull());
    QVERIFY(certificateInfo("no certificate").isNull());
}

void TestSocket::implicitTlsCarriesDataBothWays_data()
{
    QTest::addColumn<QString>("peerName");
    QTest::newRow("host name") << QStringLiteral("localhost");
    // Accepted through the certificate's address entry.
    QTest::newRow("address") << QStringLiteral("127.0.0.1");
}

void TestSocket::implicitTlsCarriesDataBothWays()
{
    QFETCH(QString, peerName);
    serve(Kind::Localhost);
    // The server sends the greeting, expects USER, answers, then stalls, keeping the connection
    // open for the close at the end.
    m_server->addScenario(
        { "S: +OK secure greeting", "C: USER someone", "S: +OK said through TLS", "stall" });

    Client client;
    // The connection goes to the loopback address while peerName is what the certificate is
    // checked against; the empty fingerprint adds no trust beyond the CA.
    client.socket.ConnectEncrypted(QStringLiteral("127.0.0.1"), m_server->port(), peerName, {});
    QVERIFY2(client.encrypted.wait(WaitMs), qPrintable(client.errorText()));
    QVERIFY(client.socket.isEncrypted());
    // The server's side ends when the client's last handshake message is in.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->encrypted(), WaitMs);
    QCOMPARE(client.takeLine(), QByteArray("+OK secure greeting"));
    QVERIFY(client.socket.SendData("USER someone\r\n"));
    QCOMPARE(client.takeLine(), QByteArray("+OK said through TLS"));
    // The server's record shows the command was decrypted on its side.
    QCOMPARE(m_server->clientLines(), QStringList { QStringLiteral("USER someone") });
    QVERIFY2(m_server->mismatches().isEmpty(), qPrintable(m_server->mismatches().join(u'\n')));
    // peerCertificate gives the DER bytes of the certificate the server presented.
    QCOMPARE(client.socket.peerCertificate(), m_certs.certificate(Kind::Localhost).toDer());
    QCOMPARE(client.errors.size(), 0);
    QCOMPARE(client.encrypted.size(), 1);

    // Close takes effect at once: State is 0, encryption is no longer reported, and a close the
    // client asked for raises no Disconnected.
    client.socket.Close();
    QCOMPARE(client.socket.State(), 0);
    QVERIFY(!client.socket.isEncrypted());
    QTRY_VERIFY_WITH_TIMEOUT(m_server->clientClosed(), WaitMs);
    QCOMPARE(client.disconnected.size(), 0);
}

void TestSocket::badCertificateIsRefused_data()
{
    QTest::addColumn<Kind>("served");
    QTest::addColumn<QString>("peerName");
    // trusted is a SHA-256 fingerprint the user has accepted, empty when none.
    QTest::addColumn<QByteArray>("trusted");
    QTest::addColumn<QString>("error");

    const QString mismatch = notTrusted(QSslError::HostNameMismatch);
    QTest::newRow("wrong host name") << Kind::WrongHost << QStringLiteral("localhost") << QByteArray()
                                     << mismatch;
    QTest::newRow("wrong host, address")
        << Kind::WrongHost << QStringLiteral("127.0.0.1") << QByteArray() << mismatch;
    // The Localhost certificate holds localhost and the loopback address, so any other name
    // mismatches.
    QTest::newRow("name not in the certificate")
        << Kind::Localhost << QStringLiteral("pop.example.net") << QByteArray() << mismatch;
    // Only an address entry vouches for an address.
    QTest::newRow("address only as a name")
        << Kind::AddressAsName << QStringLiteral("127.0.0.1") << QByteArray() << mismatch;
    QTest::newRow("expired") << Kind::Expired << QStringLiteral("localhost") << QByteArray()
                             << notTrusted(QSslError::CertificateExpired);
    QTest::newRow("self-signed")
        << Kind::SelfSigned << QStringLiteral("localhost") << QByteArray()
        << QStringLiteral("Certificate not trusted: The certificate is self-signed, and untrusted");
    // A trusted fingerprint excuses only its own certificate: Localhost's does not help the
    // self-signed one, nor does the self-signed one's help WrongHost.
    QTest::newRow("self-signed, fingerprint of another")
        << Kind::SelfSigned << QStringLiteral("localhost") << m_certs.sha256(Kind::Localhost)
        << notTrusted(QSslError::SelfSignedCertificate);
    QTest::newRow("wrong host, fingerprint of another")
        << Kind::WrongHost << QStringLiteral("localhost") << m_certs.sha256(Kind::SelfSigned) << mismatch;
}

void TestSocket::badCertificateIsRefused()
{
    QFETCH(Kind, served);
    QFETCH(QString, peerName);
    QFETCH(QByteArray, trusted);
    QFETCH(QString, error);
    serve(served);
    m_server->addScenario({ "S: +OK greeting", "C: USER someone", "S: +OK" });

    Client client;
    client.socket.ConnectEncrypted(QStringLiteral("127.0.0.1"), m_server->port(), peerName, trusted);
    // A refusal arrives as an Error; the spy's wait returns on the first one.
    QVERIFY(client.errors.wait(WaitMs));
    QCOMPARE(client.errorText(), error);
    // The same message is kept on the socket as errorText, with the code SslHandshakeFailedError.
    QCOMPARE(client.socket.errorText(), error);
    QCOMPARE(client.errors.constFirst().at(0).toInt(), int(QAbstractSocket::SslHandshakeFailedError));
    // Offered for review although refused.
    QCOMPARE(client.socket.peerCertificate(), m_certs.certificate(served).toDer());
    QVERIFY(!client.socket.isEncrypted());
    // A refused connection takes no data to send.
    QVERIFY(!client.socket.SendData("USER someone\r\n"));

    // Nothing more comes from a refused connection, and nothing of it is
    // read as data.
    QVERIFY(!QTest::qWaitFor(
        [&] { return client.errors.size() > 1 || !client.disconnected.isEmpty(); }, QuietMs));
    QCOMPARE(client.encrypted.size(), 0);
    // received and the server's lines both stay empty: nothing passed either way.
    QVERIFY(client.received.isEmpty());
    QVERIFY(m_server->clientLines().isEmpty());

    client.socket.Close();
    QCOMPARE(client.socket.State(), 0);
    // Still there after the close, for the dialog that shows it.
    QCOMPARE(client.socket.peerCertificate(), m_certs.certificate(served).toDer());
}

void TestSocket::trustedFingerprintAcceptsThatCertificate_data()
{
    QTest::addColumn<Kind>("served");
    QTest::addColumn<QString>("peerName");

    // Each certificate fails ordinary checks for a different reason; its own fingerprint overrides
    // every one of them, even for an expired one reached by address.
    QTest::newRow("self-signed") << Kind::SelfSigned << QStringLiteral("localhost");
    QTest::newRow("wrong host name") << Kind::WrongHost << QStringLiteral("localhost");
    QTest::newRow("expired") << Kind::Expired << QStringLiteral("127.0.0.1");
    QTest::newRow("address only as a name") << Kind::AddressAsName << QStringLiteral("127.0.0.1");
}

void TestSocket::trustedFingerprintAcceptsThatCertificate()
{
    QFETCH(Kind, served);
    QFETCH(QString, peerName);
    serve(served);
    m_server->addScenario({ "S: +OK greeting", "C: QUIT", "S: +OK bye" });

    Client client;
    // The fingerprint passed is the served certificate's own.
    client.socket.ConnectEncrypted(
        QStringLiteral("127.0.0.1"), m_server->port(), peerName, m_certs.sha256(served));
    QVERIFY2(client.encrypted.wait(WaitMs), qPrintable(client.errorText()));
    QCOMPARE(client.takeLine(), QByteArray("+OK greeting"));
    QVERIFY(client.socket.SendData("QUIT\r\n"));
    QCOMPARE(client.takeLine(), QByteArray("+OK bye"));
    QCOMPARE(client.errors.size(), 0);
    QCOMPARE(client.socket.peerCertificate(), m_certs.certificate(served).toDer());
    QVERIFY2(m_server->mismatches().isEmpty(), qPrintable(m_server->mismatches().join(u'\n')));
}

void TestSocket::handshakeWithoutTlsPeerFails()
{
    // A plaintext POP3 port where TLS was expected.
    m_server->addScenario({ "S: +OK POP3 server ready", "stall" });

    Client client;
    client.socket.ConnectEncrypted(QStringLiteral("127.0.0.1"), m_server->port(), QStringLiteral("localhost"),
        m_certs.sha256(Kind::Localhost));
    // The plaintext greeting arrives where a TLS record is expected, so the handshake fails with
    // an Error.
    QVERIFY(client.errors.wait(WaitMs));
    QVERIFY2(client.errorText().startsWith(QLatin1String("TLS handshake failed: ")),
        qPrintable(client.errorText()));
    // size > 24 asks for at least three characters after the 22-character prefix, so a reason
    // follows it.
    QVERIFY2(client.errorText().size() > 24, qPrintable(client.errorText()));
    QCOMPARE(client.errors.constFirst().at(0).toInt(), int(QAbstractSocket::SslHandshakeFailedError));
    // No certificate came from a plaintext server, so none is kept.
    QVERIFY(client.socket.peerCertificate().isEmpty());
    // The plaintext greeting is never handed over as data.
    QVERIFY(!QTest::qWaitFor(
        [&] { return client.errors.size() > 1 || !client.disconnected.isEmpty(); }, QuietMs));
    QVERIFY(client.received.isEmpty());
    QCOMPARE(client.encrypted.size(), 0);
}

void TestSocket::hangupInHandshakeIsADisconnect()
{
    // As on a plaintext connection: the server's close is no Error.
    m_server->addScenario({ "hangup" });
    Client client;
    client.socket.ConnectEncrypted(
        QStringLiteral("127.0.0.1"), m_server->port(), QStringLiteral("localhost"), {});
    // The server's close mid-handshake ends as a Disconnected alone: no Error, no Encrypted, and
    // the socket back in state 0.
    QVERIFY(client.disconnected.wait(WaitMs));
    QCOMPARE(client.errors.size(), 0);
    QCOMPARE(client.encrypted.size(), 0);
    QVERIFY(!client.socket.isEncrypted());
    QCOMPARE(client.socket.State(), 0);
}

void TestSocket::stalledHandshakeStaysQuietAndCloses_data()
{
    QTest::addColumn<bool>("implicitTls");
    QTest::newRow("TLS from the first byte") << true;
    QTest::newRow("after STLS") << false;
}

void TestSocket::stalledHandshakeStaysQuietAndCloses()
{
    QFETCH(bool, implicitTls);
    // Only the implicitTls row has the server present its certificate from the first byte.
    serve(Kind::Localhost, implicitTls);
    Client client;
    if (implicitTls) {
        m_server->addScenario({ "tls-stall" });
        client.socket.ConnectEncrypted(
            QStringLiteral("127.0.0.1"), m_server->port(), QStringLiteral("localhost"), {});
    } else {
        m_server->addScenario({ "S: +OK ready", "C: STLS", "S: +OK begin TLS", "tls-stall" });
        // The STLS row first goes through the plaintext exchange, then asks for the upgrade.
        client.socket.Connect(QStringLiteral("127.0.0.1"), m_server->port());
        QCOMPARE(client.takeLine(), QByteArray("+OK ready"));
        QVERIFY(client.socket.SendData("STLS\r\n"));
        QCOMPARE(client.takeLine(), QByteArray("+OK begin TLS"));
        client.socket.StartTls(QStringLiteral("localhost"), {});
    }
    // Waiting until the server holds the connection makes the quiet period below start with the
    // handshake under way.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 1, WaitMs);

    // The session's own timer ends this; the socket just waits.
    QVERIFY(!QTest::qWaitFor(
        [&] {
            return !client.encrypted.isEmpty() || !client.errors.isEmpty() || !client.disconnected.isEmpty();
        },
        QuietMs));
    // The socket is still open and not encrypted: the handshake is pending, not failed.
    QVERIFY(client.socket.State() != 0);
    QVERIFY(!client.socket.isEncrypted());

    // A Close during the pending handshake must reach the server and leave nothing to report
    // afterwards.
    client.socket.Close();
    QCOMPARE(client.socket.State(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->clientClosed(), WaitMs);
    QVERIFY(!QTest::qWaitFor(
        [&] {
            return !client.encrypted.isEmpty() || !client.errors.isEmpty() || !client.disconnected.isEmpty();
        },
        QuietMs));
    // The stalled handshake delivered no certificate, so none is kept.
    QVERIFY(client.socket.peerCertificate().isEmpty());
    QVERIFY2(m_server->mismatches().isEmpty(), qPrintable(m_server->mismatches().join(u'\n')));
}

void TestSocket::closeDuringHandshakeSilencesTheConnection()
{
    // Refused a moment later: the close comes first and wins.
    serve(Kind::SelfSigned);
    // The self-signed certificate would be refused without a fingerprint, giving an Error if the
    // handshake got that far.
    m_server->addScenario({ "S: +OK greeting" });
    Client client;
    client.socket.ConnectEncrypted(
        QStringLiteral("127.0.0.1"), m_server->port(), QStringLiteral("localhost"), {});
    // Closes once the server has accepted, before the refusal is reported.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 1, WaitMs);
    client.socket.Close();
    QCOMPARE(client.socket.State(), 0);
    QVERIFY(!QTest::qWaitFor(
        [&] {
            return !client.encrypted.isEmpty() || !client.errors.isEmpty() || !client.disconnected.isEmpty();
        },
        QuietMs));
}

void TestSocket::startTlsUpgradesThePlaintextConnection()
{
    serve(Kind::Localhost, false);
    // "starttls" marks where the server switches to TLS after its +OK; CAPA gets a multi-line
    // answer ending in ".".
    m_server->addScenario({ "S: +OK plaintext greeting", "C: STLS", "S: +OK begin TLS", "starttls", "C: CAPA",
        "S: +OK", "S: USER", "S: .", "C: USER someone", "S: +OK", "stall" });

    Client client;
    client.socket.Connect(QStringLiteral("127.0.0.1"), m_server->port());
    QCOMPARE(client.takeLine(), QByteArray("+OK plaintext greeting"));
    QVERIFY(!client.socket.isEncrypted());
    QVERIFY(client.socket.SendData("STLS\r\n"));
    QCOMPARE(client.takeLine(), QByteArray("+OK begin TLS"));
    // Nothing may sit in the buffer past the +OK before the switch, or plaintext bytes would be
    // mixed with what arrives over TLS.
    QVERIFY(client.received.isEmpty());
    client.socket.StartTls(QStringLiteral("localhost"), {});
    QVERIFY2(client.encrypted.wait(WaitMs), qPrintable(client.errorText()));
    QVERIFY(client.socket.isEncrypted());
    // The server's side ends when the client's last handshake message is in.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->encrypted(), WaitMs);
    QCOMPARE(client.socket.peerCertificate(), m_certs.certificate(Kind::Localhost).toDer());

    QVERIFY(client.socket.SendData("CAPA\r\n"));
    QCOMPARE(client.takeLine(), QByteArray("+OK"));
    QCOMPARE(client.takeLine(), QByteArray("USER"));
    QCOMPARE(client.takeLine(), QByteArray("."));
    QVERIFY(client.socket.SendData("USER someone\r\n"));
    QCOMPARE(client.takeLine(), QByteArray("+OK"));
    // The server saw STLS in plaintext, then CAPA and USER over TLS, in that order.
    QCOMPARE(m_server->clientLines(),
        QStringList({ QStringLiteral("STLS"), QStringLiteral("CAPA"), QStringLiteral("USER someone") }));
    QVERIFY2(m_server->mismatches().isEmpty(), qPrintable(m_server->mismatches().join(u'\n')));
    QCOMPARE(client.errors.size(), 0);
}

void TestSocket::startTlsChecksTheCertificate()
{
    serve(Kind::WrongHost, false);
    m_server->addScenario({ "S: +OK plaintext greeting", "C: STLS", "S: +OK begin TLS", "starttls",
        "C: USER someone", "S: +OK" });

    Client client;
    client.socket.Connect(QStringLiteral("127.0.0.1"), m_server->port());
    QCOMPARE(client.takeLine(), QByteArray("+OK plaintext greeting"));
    QVERIFY(client.socket.SendData("STLS\r\n"));
    QCOMPARE(client.takeLine(), QByteArray("+OK begin TLS"));
    // The fingerprint given is Localhost's, not that of the served WrongHost certificate, so it
    // does not excuse the mismatch.
    client.socket.StartTls(QStringLiteral("localhost"), m_certs.sha256(Kind::Localhost));
    QVERIFY(client.errors.wait(WaitMs));
    QCOMPARE(client.errorText(), notTrusted(QSslError::HostNameMismatch));
    QCOMPARE(client.socket.peerCertificate(), m_certs.certificate(Kind::WrongHost).toDer());
    QVERIFY(!client.socket.isEncrypted());
    QCOMPARE(client.encrypted.size(), 0);
    // USER was not sent after the refusal: only STLS reached the server.
    QCOMPARE(m_server->clientLines(), QStringList { QStringLiteral("STLS") });
}

void TestSocket::plainConnectStaysPlaintext()
{
    // With a certificate on offer, a plain connection still talks plaintext.
    serve(Kind::Localhost, false);
    m_server->addScenario({ "S: +OK plaintext greeting", "C: QUIT", "S: +OK bye", "hangup" });

    Client client;
    client.socket.Connect(QStringLiteral("127.0.0.1"), m_server->port());
    QCOMPARE(client.takeLine(), QByteArray("+OK plaintext greeting"));
    QVERIFY(client.socket.SendData("QUIT\r\n"));
    QCOMPARE(client.takeLine(), QByteArray("+OK bye"));
    // The server's hang-up arrives as Disconnected, not as an Error.
    QVERIFY(client.disconnected.wait(WaitMs));
    QVERIFY(!client.socket.isEncrypted());
    QVERIFY(!m_server->encrypted());
    QVERIFY(client.socket.peerCertificate().isEmpty());
    QCOMPARE(client.errors.size(), 0);
    QCOMPARE(client.encrypted.size(), 0);
}

void TestSocket::plainConnectionEndsAfterItsData_data()
{
    // size bytes come from a raw peer, which then closes gracefully or with a reset; sendAfter
    // writes a command once the reset is out.
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("sendAfter");
    // Far more than one read takes, so the end comes after several rounds.
    QTest::newRow("closed after a large reply") << 300 * 1024 << false << false;
    QTest::newRow("closed with nothing said") << 0 << false << false;
    QTest::newRow("reset after a reply") << 4096 << true << false;
    QTest::newRow("command sent into a reset") << 16 << true << true;
}

void TestSocket::plainConnectionEndsAfterItsData()
{
    QFETCH(int, size);
    QFETCH(bool, reset);
    QFETCH(bool, sendAfter);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    Client client;
    // Set by the Disconnected handler to the bytes received by then; -1 means the handler did not
    // run.
    qsizetype receivedAtEnd = -1;
    connect(&client.socket, &Socket::Disconnected, this, [&] { receivedAtEnd = client.received.size(); });
    client.socket.Connect(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(server.waitForNewConnection(WaitMs));
    // Held in a unique_ptr, so the peer socket is deleted when the row ends.
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    // A repeating a-to-z pattern makes any lost, repeated or reordered byte show in the final
    // comparison.
    QByteArray payload(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        payload[i] = char('a' + i % 26);
    if (size > 0) {
        peer->write(payload);
        // The data is pushed out before the peer closes.
        QVERIFY(peer->waitForBytesWritten(WaitMs));
    }
    if (reset) {
        // Every byte is in before the reset, which may drop what is unread.
        QTRY_COMPARE_WITH_TIMEOUT(client.received.size(), qsizetype(size), WaitMs);
        // SO_LINGER on with a zero timeout turns the close into a TCP reset instead of a normal
        // FIN.
        const linger hard { 1, 0 };
        QCOMPARE(::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        peer->abort();
    } else {
        // A graceful close: a FIN after the queued data.
        peer->disconnectFromHost();
    }
    if (sendAfter) {
        // The reset has reached the kernel (loopback); the failure of the
        // send is reported from the event loop, never from inside the call.
        client.socket.SendData("QUIT\r\n");
        QCOMPARE(client.errors.size() + client.disconnected.size(), 0);
    }

    // One end, after all the data, and no error: a hang-up is how a
    // server says goodbye.
    QTRY_COMPARE_WITH_TIMEOUT(client.disconnected.size() + client.errors.size(), 1, WaitMs);
    // An empty errorText shows the one end was a Disconnected, even after a reset.
    QCOMPARE(client.errorText(), QString());
    QCOMPARE(client.received, payload);
    // Disconnected came only after every byte was handed over: receivedAtEnd equals size, 307200
    // for the large row.
    QCOMPARE(receivedAtEnd, qsizetype(size));
    QVERIFY(!QTest::qWaitFor(
        [&] { return client.disconnected.size() > 1 || !client.errors.isEmpty(); }, QuietMs));
    QCOMPARE(client.socket.State(), 0);
    // Nothing is left unread in the socket after the end.
    QVERIFY(client.socket.GetData().isEmpty());
}

void TestSocket::namesAreSentAsSniAddressesAreNot_data()
{
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<Kind>("offered");
    QTest::newRow("name: the certificate for it") << QStringLiteral("localhost") << Kind::Localhost;
    // With an address as peerName no server name is sent, so the openssl server falls back to its
    // default WrongHost certificate, which then fails the host check.
    QTest::newRow("address: the default certificate") << QStringLiteral("127.0.0.1") << Kind::WrongHost;
}

void TestSocket::namesAreSentAsSniAddressesAreNot()
{
    QFETCH(QString, peerName);
    QFETCH(Kind, offered);

    // openssl's own server picks its certificate by the name the client
    // sends: the one for localhost only when asked for it.
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // Port 0 lets the system choose; -naccept 1 ends the server after one client, and -servername
    // with -cert2 and -key2 serves the Localhost certificate only to a client asking for
    // localhost.
    server.start(QStringLiteral("openssl"),
        { QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
            QStringLiteral("-naccept"), QStringLiteral("1"), QStringLiteral("-cert"),
            m_certs.certPath(Kind::WrongHost), QStringLiteral("-key"), m_certs.keyPath(Kind::WrongHost),
            QStringLiteral("-servername"), QStringLiteral("localhost"), QStringLiteral("-cert2"),
            m_certs.certPath(Kind::Localhost), QStringLiteral("-key2"), m_certs.keyPath(Kind::Localhost) });
    QVERIFY2(server.waitForStarted(WaitMs), qPrintable(server.errorString()));
    QByteArray output;
    // s_server prints an ACCEPT line with its address and chosen port once it listens; the port is
    // captured from it.
    const QRegularExpression accept(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch found;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     output += server.readAll();
                     found = accept.match(QString::fromLatin1(output));
                     // Stops waiting if the server has exited, so its output is shown instead of a
                     // bare timeout.
                     return found.hasMatch() || server.state() == QProcess::NotRunning;
                 },
                 WaitMs),
        output.constData());
    QVERIFY2(found.hasMatch(), output.constData());
    const auto port = quint16(found.captured(1).toUInt());

    Client client;
    client.socket.ConnectEncrypted(QStringLiteral("127.0.0.1"), port, peerName, {});
    // Either outcome ends the wait; which one happened is checked from the certificate offered.
    QVERIFY(QTest::qWaitFor([&] { return !client.encrypted.isEmpty() || !client.errors.isEmpty(); }, WaitMs));
    QCOMPARE(client.socket.peerCertificate(), m_certs.certificate(offered).toDer());
    if (offered == Kind::Localhost)
        QCOMPARE(client.errors.size(), 0);
    else
        QCOMPARE(client.errorText(), notTrusted(QSslError::HostNameMismatch));
    client.socket.Close();
    // The child is killed and reaped before the QProcess is destroyed.
    server.kill();
    server.waitForFinished(WaitMs);
}

// Run in a child process, where Qt finds no TLS backend.
class TestWithoutTlsBackend : public QObject
{
    Q_OBJECT

private slots:
    void encryptionFailsAndNothingGoesOutInPlaintext()
    {
        // Confirms the emptied library path really left Qt without TLS.
        QVERIFY(!QSslSocket::supportsSsl());
        FakePopServer server;
        QVERIFY(server.listen());
        server.addScenario({ "S: +OK plaintext greeting", "C: STLS", "S: +OK begin TLS", "stall" });

        Client client;
        // tlsAvailable reports the missing backend before any connect.
        QVERIFY(!client.socket.tlsAvailable());
        client.socket.ConnectEncrypted(
            QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("localhost"), {});
        // Reported from the event loop, never from inside the call.
        QCOMPARE(client.errors.size(), 0);
        QVERIFY(client.errors.wait(WaitMs));
        QCOMPARE(client.errorText(), QStringLiteral("TLS is not available on this system"));
        QCOMPARE(client.socket.State(), 0);
        // The server saw no connection, so nothing could have gone out in plaintext.
        QCOMPARE(server.connectionCount(), 0);
        client.socket.Close();

        // Plaintext still works, but STLS cannot go on.
        client.errors.clear();
        // The same socket reconnects in plaintext; errors were cleared, so the wait below catches
        // a new one.
        client.socket.Connect(QStringLiteral("127.0.0.1"), server.port());
        QCOMPARE(client.takeLine(), QByteArray("+OK plaintext greeting"));
        QVERIFY(client.socket.SendData("STLS\r\n"));
        QCOMPARE(client.takeLine(), QByteArray("+OK begin TLS"));
        // StartTls fails the same way, after the event loop runs, and the connection does not
        // become encrypted.
        client.socket.StartTls(QStringLiteral("localhost"), {});
        QCOMPARE(client.errors.size(), 0);
        QVERIFY(client.errors.wait(WaitMs));
        QCOMPARE(client.errorText(), QStringLiteral("TLS is not available on this system"));
        QVERIFY(!client.socket.isEncrypted());
        QCOMPARE(client.encrypted.size(), 0);
    }
};

void TestSocket::missingTlsBackendNeverFallsBackToPlaintext()
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The variable sends the child into the TestWithoutTlsBackend branch of main.
    env.insert(QLatin1String(NoTlsBackendVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // Starts this same test binary with no arguments; output is merged so a failure shows the
    // child's log.
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    // A skipped slot also exits with 0, so its PASS line is required as well.
    QVERIFY2(output.contains("PASS   : TestWithoutTlsBackend::encryptionFailsAndNothingGoesOutInPlaintext"),
        output.constData());
}

void TestSocket::keepAliveOnEveryConnection_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("plaintext") << QStringLiteral("plain");
    QTest::newRow("TLS from the first byte") << QStringLiteral("tls");
    QTest::newRow("after STARTTLS") << QStringLiteral("starttls");
}

// A quiet connection whose peer has gone is found by the kernel's probes.
void TestSocket::keepAliveOnEveryConnection()
{
    QFETCH(QString, how);
    // Only the "tls" row has the server present its certificate from the first byte; the others
    // start in plaintext.
    serve(Kind::Localhost, how == QLatin1String("tls"));
    if (how == QLatin1String("starttls"))
        m_server->addScenario(
            { "S: +OK greeting", "C: STLS", "S: +OK begin TLS", "starttls", "C: NOOP", "S: +OK", "stall" });
    else
        m_server->addScenario({ "S: +OK greeting", "C: NOOP", "S: +OK", "stall" });

    Client client;
    if (how == QLatin1String("tls"))
        client.socket.ConnectEncrypted(
            QStringLiteral("127.0.0.1"), m_server->port(), QStringLiteral("localhost"), {});
    else
        client.socket.Connect(QStringLiteral("127.0.0.1"), m_server->port());
    QCOMPARE(client.takeLine(), QByteArray("+OK greeting"));
    if (how == QLatin1String("starttls")) {
        QVERIFY(client.socket.SendData("STLS\r\n"));
        QCOMPARE(client.takeLine(), QByteArray("+OK begin TLS"));
        client.socket.StartTls(QStringLiteral("localhost"), {});
        QVERIFY2(client.encrypted.wait(WaitMs), qPrintable(client.errorText()));
    }
    QVERIFY(client.socket.SendData("NOOP\r\n"));
    QCOMPARE(client.takeLine(), QByteArray("+OK"));

    // The descriptor is read once the connection has carried data, after STARTTLS in that row, so
    // the options are those of the live socket.
    const int fd = int(client.socket.socketDescriptor());
    QVERIFY(fd >= 0);
    // Reads one integer option, giving -1 when getsockopt fails so the comparison fails too.
    const auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
    };
    // SO_KEEPALIVE turns probing on; TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT give the idle
    // time before the first probe, the gap between probes and how many may go unanswered before
    // the kernel drops the connection.
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), TcpSocket::KeepAliveIdleSeconds);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), TcpSocket::KeepAliveIntervalSeconds);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), TcpSocket::KeepAliveProbes);
    // Also pins the idle time itself to a minute.
    QCOMPARE(TcpSocket::KeepAliveIdleSeconds, 60);
    QCOMPARE(client.errors.size(), 0);
}

void TestSocket::connectGivesUpWhereNothingAnswers_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plaintext") << false;
    QTest::newRow("TLS from the first byte") << true;
}

// A listener whose queue is full drops each new attempt without a word, as a
// network that passes no traffic yet does: the attempt has a bound of its
// own, long before the kernel would give up.
void TestSocket::connectGivesUpWhereNothingAnswers()
{
    QFETCH(bool, tls);
    // A raw listening socket with backlog 0 that never accepts; SOCK_CLOEXEC keeps it out of child
    // processes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    // Closes the listener on every return, including a failed QVERIFY.
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Loopback with port 0: the kernel picks the port, read back with getsockname.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(listener, 0), 0);
    socklen_t size = sizeof address;
    QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    const quint16 port = ntohs(address.sin_port);
    // The one place in the queue, taken and never accepted.
    QTcpSocket filler;
    filler.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(filler.waitForConnected(WaitMs));

    Client client;
    // The default is ConnectTimeoutSeconds; 200 ms keeps the row short.
    QCOMPARE(client.socket.connectTimeout(), std::chrono::seconds(TcpSocket::ConnectTimeoutSeconds));
    client.socket.setConnectTimeout(std::chrono::milliseconds(200));
    if (tls)
        client.socket.ConnectEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"), {});
    else
        client.socket.Connect(QStringLiteral("127.0.0.1"), port);
    QVERIFY(client.errors.wait(WaitMs));
    // A timed-out attempt is an Error with SocketTimeoutError and "Connection timed out", and the
    // socket is back in state 0.
    QCOMPARE(client.errorText(), QStringLiteral("Connection timed out"));
    QCOMPARE(client.errors.constFirst().at(0).toInt(), int(QAbstractSocket::SocketTimeoutError));
    QCOMPARE(client.socket.State(), 0);
    // Once, and nothing from the dropped attempt afterwards.
    QVERIFY(!QTest::qWaitFor(
        [&] { return client.errors.size() > 1 || !client.disconnected.isEmpty() || !client.encrypted.isEmpty(); },
        QuietMs));
    QCOMPARE(client.errors.size(), 1);
    QCOMPARE(client.disconnected.size(), 0);
    QCOMPARE(client.encrypted.size(), 0);
    // The socket is ready for the next attempt.
    m_server->addScenario({ "S: +OK greeting", "stall" });
    // init's server is still listening, so the same socket can connect to it after the timeout.
    client.socket.Connect(QStringLiteral("127.0.0.1"), m_server->port());
    QCOMPARE(client.takeLine(), QByteArray("+OK greeting"));
    // Still one error: the successful connect added none.
    QCOMPARE(client.errors.size(), 1);
}

void TestSocket::dovecotServesTls_data()
{
    QTest::addColumn<bool>("implicitTls");
    QTest::addColumn<bool>("throughProxy");
    // Rows pair implicit TLS or STLS with either a direct connection or one through the proxy
    // DovecotServer provides, which records client lines.
    QTest::newRow("pop3s, Dovecot's own TLS") << true << false;
    QTest::newRow("STLS, Dovecot's own TLS") << false << false;
    QTest::newRow("pop3s, recording proxy") << true << true;
    QTest::newRow("STLS, recording proxy") << false << true;
}

void TestSocket::dovecotServesTls()
{
    QFETCH(bool, implicitTls);
    QFETCH(bool, throughProxy);

    DovecotServer dovecot;
    dovecot.setTls(m_certs.certPath(Kind::Localhost), m_certs.keyPath(Kind::Localhost));
    // If the server cannot be run here the row is skipped; any other start failure fails it.
    if (!dovecot.start()) {
        if (dovecot.isUnavailable())
            QSKIP(qPrintable(QStringLiteral("Dovecot is not available: ") + dovecot.errorString()));
        QFAIL(qPrintable(dovecot.errorString()));
    }
    QVERIFY2(dovecot.addUser(QStringLiteral("reader"), QStringLiteral("secret")),
        qPrintable(dovecot.errorString()));
    QVERIFY(dovecot.addMessage(QStringLiteral("reader"), "Subject: over TLS\r\n\r\nbody\r\n"));

    // Through the proxy the client uses host() and the proxy's ports; otherwise serverHost() and
    // the server's own ports.
    const QString host = throughProxy ? dovecot.host() : dovecot.serverHost();
    const quint16 port = throughProxy ? (implicitTls ? dovecot.proxyTlsPort() : dovecot.proxyPort())
                                      : (implicitTls ? dovecot.tlsPort() : dovecot.port());
    QVERIFY(port != 0);

    Client client;
    QStringList sent;
    // Records each line before sending it, so the proxy's record can be compared with sent at the
    // end.
    const auto say = [&](const QByteArray &line) {
        sent << QString::fromLatin1(line);
        return client.socket.SendData(line + "\r\n");
    };
    if (implicitTls) {
        client.socket.ConnectEncrypted(host, port, host, {});
        QVERIFY2(client.encrypted.wait(WaitMs), qPrintable(client.errorText() + dovecot.diagnostics()));
        QVERIFY(client.takeLine().startsWith("+OK"));
    } else {
        client.socket.Connect(host, port);
        QVERIFY(client.takeLine().startsWith("+OK"));
        // Before TLS the server takes no password.
        QVERIFY(say("USER reader"));
        const QByteArray refused = client.takeLine();
        // USER is refused before TLS and is still in sent, because the proxy sees it too.
        QVERIFY2(refused.startsWith("-ERR"), refused.constData());
        QVERIFY(say("STLS"));
        QVERIFY(client.takeLine().startsWith("+OK"));
        QVERIFY(client.received.isEmpty());
        client.socket.StartTls(host, {});
        QVERIFY2(client.encrypted.wait(WaitMs), qPrintable(client.errorText() + dovecot.diagnostics()));
    }
    QCOMPARE(client.socket.peerCertificate(), m_certs.certificate(Kind::Localhost).toDer());
    QVERIFY(say("USER reader"));
    QVERIFY(client.takeLine().startsWith("+OK"));
    QVERIFY(say("PASS secret"));
    const QByteArray loggedIn = client.takeLine();
    QVERIFY2(loggedIn.startsWith("+OK"), loggedIn.constData());
    QVERIFY(say("STAT"));
    // STAT must report one message, the one added above.
    QCOMPARE(client.takeLine().left(5), QByteArray("+OK 1"));
    QVERIFY(say("QUIT"));
    QVERIFY(client.takeLine().startsWith("+OK"));
    QCOMPARE(client.errors.size(), 0);

    // The proxy must have recorded exactly the lines sent, those inside TLS too; the direct rows
    // have no proxy, so its record stays empty.
    if (throughProxy)
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.clientLines(), sent, WaitMs);
    else
        QVERIFY(dovecot.clientLines().isEmpty());
}

int main(int argc, char *argv[])
{
    // The child started by missingTlsBackendNeverFallsBackToPlaintext takes this branch.
    if (qEnvironmentVariableIsSet(NoTlsBackendVariable)) {
        QCoreApplication app(argc, argv);
        // No plugin folder, so no TLS backend.
        QTemporaryDir empty;
        QCoreApplication::setLibraryPaths({ empty.path() });
        // The QTemporaryDir and the application outlive qExec, so the empty path holds for the
        // whole run.
        TestWithoutTlsBackend test;
        return QTest::qExec(&test, argc, argv);
    }
    QCoreApplication app(argc, argv);
    TestSocket test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_socket.moc"
