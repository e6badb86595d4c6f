#include "httpsfileserver.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "settingslookup.h"
#include "testcerts.h"

#include <QElapsedTimer>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#include <memory>

MAILVANE_PRIVATE_HOME()

namespace {

/// A DNS server on a loopback address, port 53, answering SRV questions
/// from a table and every other name with "no such name".
class DnsResponder : public QObject
{
public:
    // Returns false when the bind fails. The lookup is given only an address through
    // setNameserver, so the responder has to sit on the standard port 53.
    bool listen(const QHostAddress &address)
    {
        connect(&m_socket, &QUdpSocket::readyRead, this, &DnsResponder::onReadyRead);
        return m_socket.bind(address, 53);
    }
    // Keys are matched against the lowercased question name, so they should be given in lowercase.
    // A later call for the same name replaces the earlier records.
    void answer(const QByteArray &name, const QList<SrvRecord> &records) { m_table.insert(name, records); }
    // Every question name received, in arrival order, including names with no table entry.
    QList<QByteArray> questions() const { return m_questions; }

private:
    // Writes big-endian, as DNS requires; 0x0c01 becomes the bytes 0x0c then 0x01.
    static void put16(QByteArray &out, quint16 value)
    {
        out.append(char(value >> 8));
        out.append(char(value & 0xff));
    }
    // Builds DNS wire form, one length byte before each label. For example, "first.example.test"
    // gives 5 first 7 example 4 test 0, which is 20 bytes. Because empty parts are skipped, "."
    // yields only the zero byte, the root name.
    static QByteArray encodeName(const QString &name)
    {
        QByteArray out;
        for (const QString &label : name.split(u'.', Qt::SkipEmptyParts)) {
            out.append(char(label.size()));
            out.append(label.toLatin1());
        }
        out.append('\0');
        return out;
    }

    void onReadyRead()
    {
        while (m_socket.hasPendingDatagrams()) {
            // The buffer is sized to the waiting datagram, so each read takes one whole query.
            QByteArray query(int(m_socket.pendingDatagramSize()), '\0');
            QHostAddress from;
            quint16 port = 0;
            m_socket.readDatagram(query.data(), query.size(), &from, &port);
            // Anything shorter than the 12-byte DNS header gets no reply at all.
            if (query.size() < 12)
                continue;
            // The question's name, label by label.
            int at = 12;
            QByteArray name;
            // Joins the labels with dots, so "\x06_imaps\x04_tcp..." becomes
            // "_imaps._tcp.example.test." before the trailing dot is chopped.
            while (at < query.size() && query[at] != 0) {
                const int length = quint8(query[at]);
                name += query.mid(at + 1, length) + '.';
                at += length + 1;
            }
            name.chop(1);
            at += 1 + 4; // the zero, the type and the class
            m_questions << name;
            const auto found = m_table.find(name.toLower());
            // Copies the two-byte query ID so the client can match the reply to its question.
            QByteArray reply = query.left(2);
            // An answer, authoritative, recursion as asked; no such name
            // when the table does not know it.
            put16(reply, quint16(0x8400 | (quint8(query[2]) & 0x01) << 8 | (found == m_table.end() ? 3 : 0)));
            // The header counts: one question, as many answers as the table holds for the name,
            // and no authority or additional records.
            put16(reply, 1);
            put16(reply, found == m_table.end() ? 0 : quint16(found->size()));
            put16(reply, 0);
            put16(reply, 0);
            // Echoes the question section byte for byte. The answers below refer back to it by
            // offset.
            reply += query.mid(12, at - 12);
            if (found != m_table.end()) {
                for (const SrvRecord &r : *found) {
                    // 0xc00c is a compression pointer to offset 12, where the echoed question name
                    // starts. Each answer therefore names the same owner without repeating it.
                    put16(reply, 0xc00c);
                    // Type 33 (SRV) and class 1 (IN), then a 32-bit TTL of 60 seconds written as
                    // the words 0 and 60.
                    put16(reply, 33);
                    put16(reply, 1);
                    put16(reply, 0);
                    put16(reply, 60);
                    QByteArray data;
                    put16(data, r.priority);
                    put16(data, r.weight);
                    put16(data, r.port);
                    data += encodeName(r.target);
                    // RDLENGTH covers the three numbers and the encoded target. For
                    // first.example.test that is 6 + 20 = 26.
                    put16(reply, quint16(data.size()));
                    reply += data;
                }
            }
            m_socket.writeDatagram(reply, from, port);
        }
    }

    QUdpSocket m_socket;
    // SRV records per lowercase question name. Names not in the table get rcode 3.
    QMap<QByteArray, QList<SrvRecord>> m_table;
    QList<QByteArray> m_questions;
};

// What a mail client never sends while only looking.
bool signsIn(const QStringList &lines)
{
    // Checks only the lines the client sent. A server advertising LOGINDISABLED or AUTH=PLAIN
    // therefore cannot trip it, and "LOGOUT" does not contain "LOGIN".
    return std::any_of(lines.begin(), lines.end(), [](const QString &l) {
        const QString upper = l.toUpper();
        return upper.contains(QLatin1String("LOGIN")) || upper.startsWith(QLatin1String("USER"))
            || upper.startsWith(QLatin1String("PASS")) || upper.contains(QLatin1String("AUTH"));
    });
}

} // namespace

class tst_SettingsLookup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fetch_data();
    void fetch();
    void fetchChecksTheCertificate();
    void probe_data();
    void probe();
    void probeOfAnUnknownHost();
    void cancelCallsNothingBack();
    void srvFromADnsServer();

private:
    // Created in initTestCase and shared by every test that needs a server certificate or the CA.
    std::unique_ptr<TestCertificates> m_certs;
};

void tst_SettingsLookup::initTestCase()
{
    // Stops the run at once if PrivateHome reports a problem, printing that problem as the
    // message.
    QVERIFY2(PrivateHome::problem().isEmpty(), qPrintable(PrivateHome::problem()));
    m_certs = std::make_unique<TestCertificates>();
    if (!m_certs->create()) {
        // A missing openssl command skips all the tests. Any other failure to create the
        // certificates fails the run.
        if (m_certs->isUnavailable())
            QSKIP("no openssl command");
        QFAIL(qPrintable(m_certs->errorString()));
    }
}

void tst_SettingsLookup::fetch_data()
{
    QTest::addColumn<HttpsFileServer::Answer>("answer");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");

    const QByteArray xml = "<clientConfig/>";
    QTest::newRow("a file") << HttpsFileServer::Answer { 200, xml, {}, true } << xml << QString();
    // Boundary pair: a body of exactly MaxFileBytes must arrive whole, while one byte more must
    // fail with "File too large".
    const QByteArray full(SettingsLookup::MaxFileBytes, 'x');
    QTest::newRow("exactly the largest")
        << HttpsFileServer::Answer { 200, full, {}, true } << full << QString();
    const QByteArray over(SettingsLookup::MaxFileBytes + 1, 'x');
    // These two rows differ only in the Answer's fourth field, and both must fail the same way.
    QTest::newRow("too large, said so") << HttpsFileServer::Answer { 200, over, {}, true } << QByteArray()
                                        << QStringLiteral("File too large");
    QTest::newRow("too large, unsaid") << HttpsFileServer::Answer { 200, over, {}, false } << QByteArray()
                                       << QStringLiteral("File too large");
    QTest::newRow("not found") << HttpsFileServer::Answer { 404, "gone", {}, true } << QByteArray()
                               << QStringLiteral("HTTP status 404");
    QTest::newRow("redirect to http")
        << HttpsFileServer::Answer { 302, {}, { "Location: http://autoconfig.example.test/good" }, true }
        << QByteArray() << QStringLiteral("Redirected away from https");
    QTest::newRow("redirect to https")
        << HttpsFileServer::Answer { 301, {}, { "Location: https://autoconfig.example.test/good" }, true }
        << xml << QString();
    // The Location points back at /file itself, so each response sends the client round again
    // until its redirect limit reports an error.
    QTest::newRow("redirect loop") << HttpsFileServer::Answer { 307, {}, { "Location: /file" }, true }
                                   << QByteArray() << QStringLiteral("Too many redirects");
    // A redirect status without a Location header is reported as a plain HTTP status error.
    QTest::newRow("redirect to nowhere")
        << HttpsFileServer::Answer { 302, {}, {}, true } << QByteArray() << QStringLiteral("HTTP status 302");
}

void tst_SettingsLookup::fetch()
{
    QFETCH(HttpsFileServer::Answer, answer);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);

    HttpsFileServer server;
    QVERIFY(server.listen(m_certs->certificate(TestCertificates::Kind::ExampleTest),
        m_certs->key(TestCertificates::Kind::ExampleTest)));
    server.serve("/file", answer);
    // The https redirect row lands here, so it expects this body with no error.
    server.serve("/good", { 200, "<clientConfig/>", {}, true });
    SettingsLookup lookup;
    lookup.setCaCertificates({ m_certs->caCertificate() });
    QList<QPair<QString, quint16>> asked;
    // Records every host and port the lookup connects for, including after a redirect. All of them
    // are sent to the local server.
    lookup.setHostMap([&](const QString &host, quint16 port) -> std::optional<SettingsLookup::Route> {
        asked.append({ host, port });
        return SettingsLookup::Route { QStringLiteral("127.0.0.1"), server.port() };
    });

    std::optional<QPair<QByteArray, QString>> result;
    int calls = 0;
    lookup.fetch(QUrl(QStringLiteral("https://autoconfig.example.test/file?emailaddress=a%40example.test")),
        this, [&](const QByteArray &b, const QString &e) {
            ++calls;
            result = { b, e };
        });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 15000);
    QCOMPARE(result->second, error);
    // Comparing sizes first gives a readable failure when a large body differs.
    QCOMPARE(result->first.size(), body.size());
    QCOMPARE(result->first, body);
    // The callback must fire once, even for errors reached after redirects.
    QCOMPARE(calls, 1);
    // Every connection was for the name asked for, on the https port.
    QVERIFY(!asked.isEmpty());
    for (const auto &a : asked)
        QCOMPARE(a, qMakePair(QStringLiteral("autoconfig.example.test"), quint16(443)));
    // The query keeps its percent-encoding, and the Host header names the URL's host rather than
    // 127.0.0.1.
    QVERIFY(server.requests().value(0).startsWith("GET /file?emailaddress=a%40example.test HTTP/1.1"));
    QVERIFY(server.requests().value(0).contains("\r\nHost: autoconfig.example.test"));
}

// The certificate must come from a trusted CA and be made for the name.
void tst_SettingsLookup::fetchChecksTheCertificate()
{
    // The first pass gives no CA, so the chain is unknown. The second gives the CA but asks for a
    // host the certificate was not made for.
    for (const bool handCa : { false, true }) {
        HttpsFileServer server;
        QVERIFY(server.listen(m_certs->certificate(TestCertificates::Kind::ExampleTest),
            m_certs->key(TestCertificates::Kind::ExampleTest)));
        server.serve("/file", { 200, "data", {}, true });
        SettingsLookup lookup;
        if (handCa)
            lookup.setCaCertificates({ m_certs->caCertificate() });
        lookup.setHostMap([&](const QString &, quint16) {
            return std::optional(SettingsLookup::Route { QStringLiteral("127.0.0.1"), server.port() });
        });
        // Unknown CA, then a known CA but a certificate for other names.
        const QUrl url(handCa ? QStringLiteral("https://autoconfig.other.test/file")
                              : QStringLiteral("https://autoconfig.example.test/file"));
        std::optional<QString> error;
        lookup.fetch(url, this, [&](const QByteArray &, const QString &e) { error = e; });
        QTRY_VERIFY_WITH_TIMEOUT(error.has_value(), 15000);
        QVERIFY2(!error->isEmpty(), qPrintable(url.toString()));
        // Both failures must happen during the TLS handshake, before any HTTP request reaches the
        // server.
        QVERIFY(server.requests().isEmpty());
    }
}

void tst_SettingsLookup::probe_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<bool>("implicitTls");
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<bool>("reached");
    QTest::addColumn<bool>("startTls");

    // Script lines prefixed "S:" are sent by the server and lines prefixed "C:" are expected from
    // the client. With implicit TLS, the probe is expected to send only the logout, already tagged
    // p2.
    QTest::newRow("imap, tls") << true << true << QList<QByteArray> { "S: * OK ready", "C: p2 LOGOUT" }
                               << true << false;
    QTest::newRow("pop3, tls") << false << true << QList<QByteArray> { "S: +OK ready", "C: QUIT" } << true
                               << false;
    // STARTTLS in the capability list sets startTls, and the probe still only logs out rather than
    // upgrading.
    QTest::newRow("imap with starttls")
        << true << false
        << QList<QByteArray> { "S: * OK ready", "C: p1 CAPABILITY",
               "S: * CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED", "S: p1 OK done", "C: p2 LOGOUT" }
        << true << true;
    QTest::newRow("imap without starttls")
        << true << false
        << QList<QByteArray> { "S: * OK ready", "C: p1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN",
               "S: p1 OK done", "C: p2 LOGOUT" }
        << true << false;
    QTest::newRow("pop3 with stls") << false << false
                                    << QList<QByteArray> { "S: +OK ready", "C: CAPA", "S: +OK list", "S: TOP",
                                           "S: STLS", "S: UIDL", "S: .", "C: QUIT" }
                                    << true << true;
    QTest::newRow("pop3 without stls")
        << false << false
        << QList<QByteArray> { "S: +OK ready", "C: CAPA", "S: +OK list", "S: USER", "S: .", "C: QUIT" }
        << true << false;
    // A "-ERR" reply to CAPA still counts as reached, with startTls false.
    QTest::newRow("pop3 without capa")
        << false << false << QList<QByteArray> { "S: +OK ready", "C: CAPA", "S: -ERR what", "C: QUIT" }
        << true << false;
    // Rows where the server stalls, sends garbage or hangs up must report not reached, with a
    // non-empty error.
    QTest::newRow("never answers") << true << false << QList<QByteArray> { "stall" } << false << false;
    QTest::newRow("tls never answers") << true << true << QList<QByteArray> { "tls-stall" } << false << false;
    QTest::newRow("not a mail server")
        << false << false << QList<QByteArray> { "garbage", "stall" } << false << false;
    QTest::newRow("hangs up") << true << false << QList<QByteArray> { "hangup" } << false << false;
}

void tst_SettingsLookup::probe()
{
    QFETCH(bool, imap);
    QFETCH(bool, implicitTls);
    QFETCH(QList<QByteArray>, script);
    QFETCH(bool, reached);
    QFETCH(bool, startTls);

    std::unique_ptr<ScriptedServer> server;
    if (imap)
        server = std::make_unique<FakeImapServer>();
    else
        server = std::make_unique<FakePopServer>();
    QVERIFY(server->setTlsCertificate(m_certs->certPath(TestCertificates::Kind::ExampleTest),
        m_certs->keyPath(TestCertificates::Kind::ExampleTest)));
    server->setImplicitTls(implicitTls);
    QVERIFY(server->listen());
    server->addScenario(script);

    SettingsLookup lookup;
    lookup.setCaCertificates({ m_certs->caCertificate() });
    // These bounds must let even the stalling rows finish well inside the 5-second check below.
    lookup.setBounds(10000, 1000);
    // Any name other than the one probed gets no route, so the probe cannot succeed through some
    // other host.
    lookup.setHostMap([&](const QString &host, quint16) -> std::optional<SettingsLookup::Route> {
        if (host != QLatin1String("mail.example.test"))
            return std::nullopt;
        return SettingsLookup::Route { QStringLiteral("127.0.0.1"), server->port() };
    });
    std::optional<ProbeResult> result;
    int calls = 0;
    QElapsedTimer clock;
    clock.start();
    lookup.probe(QStringLiteral("mail.example.test"), implicitTls ? 993 : 143,
        imap ? Protocol::Imap : Protocol::Pop3, implicitTls ? Security::Tls : Security::StartTls, this,
        [&](const ProbeResult &r) {
            ++calls;
            result = r;
        });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QCOMPARE(result->reached, reached);
    QCOMPARE(result->startTls, startTls);
    // An error is expected exactly when the server was not reached.
    QCOMPARE(result->error.isEmpty(), reached);
    // Bounded by the probe's own limit.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // Only reached servers must have run their whole script. On failure, the client lines and
    // mismatches are printed, separated by '#'.
    if (reached)
        QTRY_VERIFY2(server->scenarioFinished(),
            qPrintable(server->clientLines().join(u'|') + u'#' + server->mismatches().join(u'|')));
    QVERIFY2(server->mismatches().isEmpty(), qPrintable(server->mismatches().join(u'\n')));
    // A probe only looks and must never send credentials.
    QVERIFY2(!signsIn(server->clientLines()), qPrintable(server->clientLines().join(u'\n')));
    QCOMPARE(calls, 1);
}

void tst_SettingsLookup::probeOfAnUnknownHost()
{
    SettingsLookup lookup;
    // No route for any host, so the probe fails before connecting.
    lookup.setHostMap([](const QString &, quint16) { return std::optional<SettingsLookup::Route>(); });
    std::optional<ProbeResult> result;
    lookup.probe(QStringLiteral("imap.example.test"), 993, Protocol::Imap, Security::Tls, this,
        [&](const ProbeResult &r) { result = r; });
    // Never from inside the call.
    QVERIFY(!result);
    // QTRY_VERIFY waits in the event loop, with its default timeout, for the deferred callback.
    QTRY_VERIFY(result.has_value());
    QVERIFY(!result->reached);
    QVERIFY(!result->error.isEmpty());
}

void tst_SettingsLookup::cancelCallsNothingBack()
{
    FakeImapServer server;
    QVERIFY(server.listen());
    server.addScenario({ "stall" });
    // The fetch meets a server that never answers either.
    FakeImapServer web;
    QVERIFY(web.listen());
    web.addScenario({ "stall" });
    SettingsLookup lookup;
    // Names starting with "imap." reach the IMAP server. The https fetch reaches the second
    // stalled server, so its TLS handshake never completes.
    lookup.setHostMap([&](const QString &host, quint16) {
        return std::optional(SettingsLookup::Route { QStringLiteral("127.0.0.1"),
            host.startsWith(QLatin1String("imap.")) ? server.port() : web.port() });
    });
    bool resolverCalled = false;
    SettingsLookup::SrvDone pending;
    // Holds the SRV completion instead of answering, so it can be fired after the cancel.
    lookup.setSrvResolver([&](const QString &, SettingsLookup::SrvDone done) {
        resolverCalled = true;
        pending = std::move(done);
    });
    int calls = 0;
    lookup.probe(QStringLiteral("imap.example.test"), 143, Protocol::Imap, Security::StartTls, this,
        [&](const ProbeResult &) { ++calls; });
    lookup.fetch(QUrl(QStringLiteral("https://autoconfig.example.test/x")), this,
        [&](const QByteArray &, const QString &) { ++calls; });
    lookup.lookupSrv(
        QStringLiteral("_imaps._tcp.example.test"), this, [&](const QList<SrvRecord> &) { ++calls; });
    QVERIFY(resolverCalled);
    // Both the probe and the fetch are under way.
    QTRY_COMPARE(server.connectionCount(), 1);
    QTRY_COMPARE(web.connectionCount(), 1);
    lookup.cancel();
    // A late resolver answer after the cancel must not reach the lookup's callback.
    pending({ SrvRecord { QStringLiteral("imap.example.test"), 993, 0, 0 } });
    // A probe of its own, started after the cancel, proves the loop ran on.
    std::optional<ProbeResult> later;
    lookup.setHostMap([](const QString &, quint16) { return std::optional<SettingsLookup::Route>(); });
    lookup.probe(QStringLiteral("x.example.test"), 993, Protocol::Imap, Security::Tls, this,
        [&](const ProbeResult &r) { later = r; });
    QTRY_VERIFY(later.has_value());
    // The cancel must also close the probe's open connection.
    QTRY_VERIFY(server.clientClosed());
    QCOMPARE(calls, 0);
}

// The real DNS look-up against a responder on loopback: it can listen on
// port 53 only with the right to, which an ordinary user lacks.
void tst_SettingsLookup::srvFromADnsServer()
{
    const QHostAddress address(QStringLiteral("127.0.0.153"));
    DnsResponder dns;
    if (!dns.listen(address))
        QSKIP("cannot listen on port 53 here (needs root)");
    // The SrvRecord fields are target, port, priority, weight. The expected order is first
    // (priority 5), then heavy (priority 10, weight 50), then second (priority 10, weight 5).
    dns.answer("_imaps._tcp.example.test",
        { { QStringLiteral("second.example.test"), 993, 10, 5 },
            { QStringLiteral("first.example.test"), 1993, 5, 1 },
            { QStringLiteral("heavy.example.test"), 993, 10, 50 } });
    // A target of "." encodes as the bare root name.
    dns.answer("_pop3._tcp.example.test", { { QStringLiteral("."), 0, 0, 0 } });

    SettingsLookup lookup;
    lookup.setNameserver(address);
    std::optional<QList<SrvRecord>> imaps, pop3, none;
    lookup.lookupSrv(
        QStringLiteral("_imaps._tcp.example.test"), this, [&](const QList<SrvRecord> &r) { imaps = r; });
    lookup.lookupSrv(
        QStringLiteral("_pop3._tcp.example.test"), this, [&](const QList<SrvRecord> &r) { pop3 = r; });
    lookup.lookupSrv(
        QStringLiteral("_imap._tcp.example.test"), this, [&](const QList<SrvRecord> &r) { none = r; });
    // All three queries run at once. The _imap name is not in the table, gets "no such name", and
    // must give an empty list.
    QTRY_VERIFY_WITH_TIMEOUT(imaps && pop3 && none, 10000);
    QVERIFY2(dns.questions().contains("_imaps._tcp.example.test"),
        qPrintable(QString::number(dns.questions().size())));
    QCOMPARE(imaps->size(), 3);
    // Priority first, then the heavier weight.
    QCOMPARE(imaps->at(0).target, QStringLiteral("first.example.test"));
    QCOMPARE(imaps->at(0).port, quint16(1993));
    QCOMPARE(imaps->at(1).target, QStringLiteral("heavy.example.test"));
    QCOMPARE(imaps->at(2).target, QStringLiteral("second.example.test"));
    QCOMPARE(pop3->size(), 1);
    QVERIFY(pop3->at(0).target.isEmpty() || pop3->at(0).target == QLatin1String("."));
    QVERIFY(none->isEmpty());
}

// Runs the tests with a non-GUI application object. The moc include is needed because
// tst_SettingsLookup declares Q_OBJECT in this .cpp file.
QTEST_GUILESS_MAIN(tst_SettingsLookup)
#include "tst_settingslookup.moc"
