// The session engine against a real Dovecot POP3 server, through a proxy
// that records every line the engine sends; and against a second one that
// insists on TLS, both through the proxy and on Dovecot's own TLS.

#include "dovecot.h"
#include "mailformat.h"
#include "popsession.h"
#include "privatehome.h"
#include "sessionrecorder.h"
#include "testcerts.h"
#include "uidl.h"

#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

#include <algorithm>
#include <optional>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

const QString Password = QStringLiteral("s3cret pass");

// Stored with LF line ends, as mail delivery writes them.
const QByteArray FirstMail = "Return-Path: <alice@example.org>\n"
                             "From: Alice Example <alice@example.org>\n"
                             "To: you@example.org\n"
                             "Subject: First message\n"
                             "Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
                             "Message-ID: <1@example.org>\n"
                             "\n"
                             "Line one of the first message.\n"
                             "Line two.\n"
                             "Line three is not fetched.\n";

// Body lines that start with "." go out dot-stuffed; a lone "." as the last
// fetched line must not read as the end of the reply.
const QByteArray DottedMail = "From: \"Bob\" <bob@example.org>\n"
                              "Subject: Dots\n"
                              "Date: Tue, 2 Jan 2024 11:30:00 +0100\n"
                              "\n"
                              ".hidden behind a dot\n"
                              ".\n"
                              ".not fetched\n";

// Stored with CR LF; a folded sender, an empty subject, one body line only.
const QByteArray FoldedMail = "From: Carol\r\n"
                              " <carol@example.org>\r\n"
                              "Subject:\r\n"
                              "Date: Wed, 3 Jan 2024 12:00:00 -0500\r\n"
                              "\r\n"
                              "only one body line\r\n";

// Most mail today: multipart/alternative, whose preamble and part headers
// take more lines than a short preview asks for.
const QByteArray AlternativeMail = "From: Dana <dana@example.org>\n"
                                   "Subject: =?utf-8?B?8J+OiSBQYXJ0eSBvbiBTYXR1cmRheQ==?=\n"
                                   "Date: Thu, 4 Jan 2024 09:00:00 +0000\n"
                                   "MIME-Version: 1.0\n"
                                   "Content-Type: multipart/alternative; boundary=\"=_alt\"\n"
                                   "\n"
                                   "This is a multi-part message in MIME format.\n"
                                   "\n"
                                   "--=_alt\n"
                                   "Content-Type: text/plain; charset=utf-8\n"
                                   "Content-Transfer-Encoding: base64\n"
                                   "\n"
                                   "Q29tZSBhdCBlaWdodC4KQnJpbmcgY2FrZS4K\n"
                                   "--=_alt\n"
                                   "Content-Type: text/html; charset=utf-8\n"
                                   "\n"
                                   "<p>Come at eight.</p>\n"
                                   "--=_alt--\n";

// Nested: mixed around alternative, the text part further down.
const QByteArray MixedMail = "From: Eve <eve@example.org>\n"
                             "Subject: Report\n"
                             "MIME-Version: 1.0\n"
                             "Content-Type: multipart/mixed; boundary=\"outer\"\n"
                             "\n"
                             "--outer\n"
                             "Content-Type: multipart/alternative; boundary=\"inner\"\n"
                             "\n"
                             "--inner\n"
                             "Content-Type: text/plain; charset=us-ascii\n"
                             "\n"
                             "The report is attached.\n"
                             "--inner--\n"
                             "--outer\n"
                             "Content-Type: application/pdf\n"
                             "Content-Disposition: attachment; filename=report.pdf\n"
                             "Content-Transfer-Encoding: base64\n"
                             "\n"
                             "JVBERi0xLjQK\n"
                             "--outer--\n";

// What a POP3 server sends for TOP after its status line: the headers, the
// blank line and the first `lines` body lines, CR LF, dot-stuffed, ".".
QByteArray topWireText(const QByteArray &raw, int lines)
{
    QByteArray text = raw;
    text.replace("\r\n", "\n");
    const qsizetype split = text.indexOf("\n\n");
    QList<QByteArray> out = text.left(split).split('\n');
    out.append(QByteArray());
    QList<QByteArray> body = text.mid(split + 2).split('\n');
    if (body.last().isEmpty())
        body.removeLast();
    out += body.mid(0, lines);
    QByteArray wire;
    for (const QByteArray &line : std::as_const(out))
        wire += (line.startsWith('.') ? "." : "") + line + "\r\n";
    return wire + ".\r\n";
}

// The sign-in Dovecot's capabilities lead to: PLAIN, its one mechanism.
QString authPlain(const QString &user, const QString &password)
{
    return QLatin1String("AUTH PLAIN ")
        + QString::fromLatin1(('\0' + user.toUtf8() + '\0' + password.toUtf8()).toBase64());
}

// What a STARTTLS session sends before its login.
const QStringList StlsLines { QStringLiteral("CAPA"), QStringLiteral("STLS") };

// Waits (bounded) until `done` holds `count` Done signals.
bool waitDone(const QSignalSpy &done, int count)
{
    return QTest::qWaitFor([&] { return done.count() >= count; }, 20000);
}

} // namespace

class TestDovecot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void getHeaders();
    void deleteAll();
    void deleteOne_data();
    void deleteOne();
    void deleteAfterAnotherClient_data();
    void deleteAfterAnotherClient();
    void loginRefused_data();
    void loginRefused();
    void stopDuringSession();
    void multipartPreview();
    void sideBySideWithStalled();

    void secureGetHeaders_data();
    void secureGetHeaders();
    void secureRefused_data();
    void secureRefused();
    void secureDeleteAll();

private:
    // Every test gets a user of its own, so one server serves them all.
    // Empty when the fixture failed; the reason is in the test log.
    QString newUserWithMail();
    /// The same user with the same mail on the plaintext and the TLS server.
    QString newUserOnBoth();
    void aimAt(SessionConfig &config, const QString &user, const QString &password = Password) const;
    /// Points `config` at the TLS server: through its recording proxy or
    /// straight at Dovecot's own listener for `security`.
    void aimAtTls(SessionConfig &config, const QString &user, Security security, bool proxied) const;

    DovecotServer m_server;
    int m_userSerial = 0;
    // Declared before the server that serves its files.
    TestCertificates m_certs;
    // What trustCa() replaced; set once it has.
    std::optional<QSslConfiguration> m_systemTrust;
    DovecotServer m_tlsServer;
    // Why the TLS server is not there; empty when it is.
    QString m_tlsProblem;
};

void TestDovecot::initTestCase()
{
    if (!m_server.start()) {
        if (m_server.isUnavailable())
            QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + m_server.errorString()));
        QFAIL(qPrintable(QLatin1String("Dovecot did not start: ") + m_server.errorString()));
    }
    // The TLS cases only are skipped where the TLS server cannot run.
    if (!m_certs.create()) {
        if (!m_certs.isUnavailable())
            QFAIL(qPrintable(m_certs.errorString()));
        m_tlsProblem = m_certs.errorString();
        return;
    }
    m_systemTrust = m_certs.trustCa();
    m_tlsServer.setTls(m_certs.certPath(TestCertificates::Kind::Localhost),
        m_certs.keyPath(TestCertificates::Kind::Localhost));
    if (!m_tlsServer.start()) {
        if (!m_tlsServer.isUnavailable())
            QFAIL(qPrintable(QLatin1String("Dovecot with TLS did not start: ") + m_tlsServer.errorString()));
        m_tlsProblem = m_tlsServer.errorString();
    }
}

void TestDovecot::init()
{
    m_server.resetProxy();
    m_tlsServer.resetProxy();
}

void TestDovecot::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "--- dovecot log (tail):\n"
                             << m_server.logText().right(4000) << "\n--- TLS dovecot log (tail):\n"
                             << m_tlsServer.logText().right(4000);
}

void TestDovecot::cleanupTestCase()
{
    m_server.stop();
    m_tlsServer.stop();
    if (m_systemTrust)
        TestCertificates::restoreTrust(*m_systemTrust);
    QVERIFY(!m_server.isRunning());
    QVERIFY(!m_tlsServer.isRunning());
}

QString TestDovecot::newUserWithMail()
{
    const QString user = QStringLiteral("user%1").arg(++m_userSerial);
    if (!m_server.addUser(user, Password) || !m_server.addMessage(user, FirstMail)
        || !m_server.addMessage(user, DottedMail) || !m_server.addMessage(user, FoldedMail)) {
        qWarning().noquote() << m_server.errorString();
        return QString();
    }
    return user;
}

QString TestDovecot::newUserOnBoth()
{
    const QString user = newUserWithMail();
    if (user.isEmpty())
        return user;
    if (!m_tlsServer.addUser(user, Password) || !m_tlsServer.addMessage(user, FirstMail)
        || !m_tlsServer.addMessage(user, DottedMail) || !m_tlsServer.addMessage(user, FoldedMail)) {
        qWarning().noquote() << m_tlsServer.errorString();
        return QString();
    }
    return user;
}

void TestDovecot::aimAtTls(SessionConfig &config, const QString &user, Security security, bool proxied) const
{
    const bool tls = security == Security::Tls;
    const quint16 port = proxied ? (tls ? m_tlsServer.proxyTlsPort() : m_tlsServer.proxyPort())
                                 : (tls ? m_tlsServer.tlsPort() : m_tlsServer.port());
    config.ServerName = (proxied ? m_tlsServer.host() : m_tlsServer.serverHost()) + QLatin1Char(':')
        + QString::number(port);
    config.UserName = user;
    config.Password = Password;
    config.Lines2Preview = 2;
    config.security = security;
}

void TestDovecot::aimAt(SessionConfig &config, const QString &user, const QString &password) const
{
    config.ServerName = m_server.host() + QLatin1Char(':') + QString::number(m_server.proxyPort());
    config.UserName = user;
    config.Password = password;
    config.Lines2Preview = 2;
}

void TestDovecot::getHeaders()
{
    const QString user = newUserWithMail();
    QVERIFY(!user.isEmpty());
    QCOMPARE(m_server.messageCount(user), 3);
    SessionRecorder strip;
    PopSession session;
    strip.listen(&session);
    aimAt(strip.config, user);
    QSignalSpy done(&session, &PopSession::finished);
    // Dovecot takes commands back to back: every TOP reaches it before the
    // reply to the first is back.
    int answeredAtLastTop = -1;
    connect(&m_server, &DovecotServer::clientLine, &session, [&](const QString &line) {
        if (line == QLatin1String("TOP 3 2"))
            answeredAtLastTop = int(std::count_if(session.Messages.cbegin(), session.Messages.cend(),
                [](const MailHeader &m) { return !m.Body.isEmpty(); }));
    });

    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));

    QCOMPARE(answeredAtLastTop, 0);
    const QStringList sent { QStringLiteral("CAPA"), authPlain(user, Password), QStringLiteral("CAPA"),
        QStringLiteral("STAT"), QStringLiteral("UIDL"), QStringLiteral("TOP 1 2"), QStringLiteral("TOP 2 2"),
        QStringLiteral("TOP 3 2"), QStringLiteral("QUIT") };
    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(), sent);
    // Dovecot lists an id for every message; each record keeps its own.
    const QList<QByteArray> ids = session.fetchedIds();
    QCOMPARE(ids.size(), 4);
    for (int i = 1; i <= 3; ++i) {
        QVERIFY2(isValidUid(ids[i]), ids[i].constData());
        QCOMPARE(session.Messages[i].Uid, ids[i]);
    }
    QCOMPARE(QSet<QByteArray>(ids.begin() + 1, ids.end()).size(), 3);
    QCOMPARE(done.count(), 1);
    QCOMPARE(strip.lblInfo(), QString());
    QCOMPARE(strip.lblMailNo(), QStringLiteral("3"));
    QCOMPARE(session.TotalMails, qint16(3));
    QVERIFY(session.SessionClosed);
    QVERIFY(session.loggedIn());

    struct Expected
    {
        QByteArray raw;
        QString from, subject, date;
    };
    const Expected expected[] = {
        { FirstMail, QStringLiteral("Alice Example <alice@example.org>"), QStringLiteral("First message"),
            QStringLiteral("Mon, 1 Jan 2024 10:00:00 +0000") },
        { DottedMail, QStringLiteral("\"Bob\" <bob@example.org>"), QStringLiteral("Dots"),
            QStringLiteral("Tue, 2 Jan 2024 11:30:00 +0100") },
        { FoldedMail, QStringLiteral("Carol <carol@example.org>"), QString(),
            QStringLiteral("Wed, 3 Jan 2024 12:00:00 -0500") },
    };
    QCOMPARE(session.Messages.size(), 4);
    const MailHeader &unused = session.Messages[0];
    QVERIFY(unused.From().isEmpty() && unused.Subject().isEmpty() && unused.Date().isEmpty()
        && unused.Body.isEmpty());
    for (int i = 1; i <= 3; ++i) {
        const MailHeader &record = session.Messages[i];
        const Expected &want = expected[i - 1];
        QCOMPARE(record.From(), want.from);
        QCOMPARE(record.Subject(), want.subject);
        QCOMPARE(record.Date(), want.date);
        // The server words its own status line; the rest is the message.
        const qsizetype firstEnd = record.Body.indexOf("\r\n");
        QVERIFY2(firstEnd > 0, record.Body.constData());
        QVERIFY2(record.Body.startsWith("+OK"), record.Body.constData());
        QCOMPARE(record.Body.mid(firstEnd + 2), topWireText(want.raw, 2));
    }
    // The stuffed dots stay as they came over the wire.
    QVERIFY(session.Messages[2].Body.endsWith("\r\n\r\n..hidden behind a dot\r\n..\r\n.\r\n"));
    // Fetching headers deletes nothing.
    QCOMPARE(m_server.messages(user), (QList<QByteArray> { FirstMail, DottedMail, FoldedMail }));
}

void TestDovecot::multipartPreview()
{
    const QString user = QStringLiteral("user%1").arg(++m_userSerial);
    QVERIFY2(m_server.addUser(user, Password) && m_server.addMessage(user, AlternativeMail)
            && m_server.addMessage(user, FirstMail) && m_server.addMessage(user, MixedMail),
        qPrintable(m_server.errorString()));
    SessionRecorder strip;
    PopSession session;
    strip.listen(&session);
    aimAt(strip.config, user);
    QSignalSpy done(&session, &PopSession::finished);

    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));

    // The multipart messages are asked again with more lines, back to back
    // like the first TOPs; the plain one is not.
    const QByteArray again = QByteArray::number(2 + PopSession::RefetchExtraLines);
    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(),
        (QStringList { QStringLiteral("CAPA"), authPlain(user, Password), QStringLiteral("CAPA"),
            QStringLiteral("STAT"), QStringLiteral("UIDL"), QStringLiteral("TOP 1 2"),
            QStringLiteral("TOP 2 2"), QStringLiteral("TOP 3 2"), QLatin1String("TOP 1 ") + again,
            QLatin1String("TOP 3 ") + again, QStringLiteral("QUIT") }));
    QCOMPARE(strip.lblInfo(), QString());
    QVERIFY(session.headersFetched());
    QCOMPARE(session.Messages.size(), 4);

    // Two lines of the first would have shown nothing.
    QCOMPARE(MailFormat::previewText("+OK\r\n" + topWireText(AlternativeMail, 2)).trimmed(), QString());
    const MailHeader &alternative = session.Messages[1];
    QCOMPARE(alternative.subjectText(), QStringLiteral("\U0001F389 Party on Saturday"));
    QCOMPARE(MailFormat::previewText(alternative.Body), QStringLiteral("Come at eight.\nBring cake.\n"));
    QCOMPARE(
        MailFormat::decodeRecord(alternative.Body).text, QStringLiteral("Come at eight.\nBring cake.\n"));
    QCOMPARE(MailFormat::previewText(session.Messages[2].Body),
        QStringLiteral("Line one of the first message.\nLine two.\n"));
    QCOMPARE(MailFormat::previewText(session.Messages[3].Body), QStringLiteral("The report is attached."));
    // Still what the server sent, only with more lines.
    QCOMPARE(alternative.Body.mid(alternative.Body.indexOf("\r\n") + 2),
        topWireText(AlternativeMail, 2 + PopSession::RefetchExtraLines));
}

void TestDovecot::deleteAll()
{
    const QString user = newUserWithMail();
    QVERIFY(!user.isEmpty());
    SessionRecorder strip;
    strip.get = false;
    strip.delAll = true;
    PopSession session;
    strip.listen(&session);
    aimAt(strip.config, user);
    QSignalSpy done(&session, &PopSession::finished);

    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));

    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(),
        (QStringList { QStringLiteral("CAPA"), authPlain(user, Password), QStringLiteral("CAPA"),
            QStringLiteral("STAT"), QStringLiteral("DELE 1"), QStringLiteral("DELE 2"),
            QStringLiteral("DELE 3"), QStringLiteral("QUIT") }));
    QCOMPARE(done.count(), 1);
    QCOMPARE(strip.lblMailNo(), QStringLiteral("0"));
    QCOMPARE(strip.lblInfo(), QString());
    // Confirmed by the server: nothing deleted stays in the list, and an
    // empty mailbox is a list of ids.
    QCOMPARE(session.TotalMails, qint16(0));
    QVERIFY(session.Messages.isEmpty());
    QVERIFY(session.headersFetched());
    QCOMPARE(session.fetchedIds(), QList<QByteArray> { QByteArray() });
    // The server expunges at QUIT.
    QTRY_COMPARE(m_server.messageCount(user), 0);

    // And the server itself now counts none.
    m_server.resetProxy();
    strip.delAll = false;
    strip.get = true;
    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 2));
    QCOMPARE(done.count(), 2);
    QCOMPARE(session.TotalMails, qint16(0));
    QCOMPARE(strip.lblMailNo(), QStringLiteral("0"));
    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(),
        (QStringList { QStringLiteral("CAPA"), authPlain(user, Password), QStringLiteral("CAPA"),
            QStringLiteral("STAT"), QStringLiteral("QUIT") }));
}

void TestDovecot::deleteOne_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QList<QByteArray>>("left");
    QTest::addColumn<bool>("refused");

    QTest::newRow("first") << QStringLiteral("1") << QList<QByteArray> { DottedMail, FoldedMail } << false;
    QTest::newRow("second") << QStringLiteral("2") << QList<QByteArray> { FirstMail, FoldedMail } << false;
    QTest::newRow("last") << QStringLiteral("3") << QList<QByteArray> { FirstMail, DottedMail } << false;
    // Refused by the server: its reason shows and the badge stays.
    QTest::newRow("beyond the count")
        << QStringLiteral("7") << QList<QByteArray> { FirstMail, DottedMail, FoldedMail } << true;
}

void TestDovecot::deleteOne()
{
    QFETCH(QString, number);
    QFETCH(QList<QByteArray>, left);
    QFETCH(bool, refused);
    const QString user = newUserWithMail();
    QVERIFY(!user.isEmpty());
    SessionRecorder strip;
    strip.get = false;
    strip.del = true;
    strip.delNo = number;
    PopSession session;
    strip.listen(&session);
    aimAt(strip.config, user);
    QSignalSpy done(&session, &PopSession::finished);

    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));

    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(),
        (QStringList { QStringLiteral("CAPA"), authPlain(user, Password), QStringLiteral("CAPA"),
            QStringLiteral("STAT"), QLatin1String("DELE ") + number, QStringLiteral("QUIT") }));
    QCOMPARE(done.count(), 1);
    QCOMPARE(strip.lblMailNo(), refused ? QStringLiteral("3") : QStringLiteral("2"));
    if (refused)
        QVERIFY2(strip.lblInfo().startsWith(QLatin1String("-ERR ")), qPrintable(strip.lblInfo()));
    else
        QCOMPARE(strip.lblInfo(), QString());
    QCOMPARE(session.TotalMails, qint16(3));
    QTRY_COMPARE(m_server.messages(user), left);
}

void TestDovecot::deleteAfterAnotherClient_data()
{
    QTest::addColumn<bool>("otherClient");
    QTest::newRow("mailbox unchanged") << false;
    QTest::newRow("another client removed message 1") << true;
}

void TestDovecot::deleteAfterAnotherClient()
{
    QFETCH(bool, otherClient);
    const QString user = newUserWithMail();
    QVERIFY(!user.isEmpty());
    const QByteArray fourth = "From: Dan <dan@example.org>\nSubject: Fourth\n\nfour\n";
    QVERIFY(m_server.addMessage(user, fourth));

    // The list the user sees: four messages with their ids.
    SessionRecorder strip;
    PopSession session;
    strip.listen(&session);
    aimAt(strip.config, user);
    QSignalSpy done(&session, &PopSession::finished);
    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));
    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(session.Messages.size(), 5);
    const QList<QByteArray> ids = session.fetchedIds();
    QCOMPARE(ids.size(), 5);

    if (otherClient) {
        // Another mail program deletes message 1; the server renumbers, so
        // its 3 is now the message the user saw as 4.
        SessionRecorder otherStrip;
        otherStrip.get = false;
        otherStrip.del = true;
        otherStrip.delNo = QStringLiteral("1");
        PopSession other;
        otherStrip.listen(&other);
        aimAt(otherStrip.config, user);
        QSignalSpy otherDone(&other, &PopSession::finished);
        QCOMPARE(otherStrip.go(other), 1);
        QVERIFY(waitDone(otherDone, 1));
        QCOMPARE(otherStrip.lblInfo(), QString());
        QTRY_COMPARE(m_server.messages(user), (QList<QByteArray> { DottedMail, FoldedMail, fourth }));
        QTRY_COMPARE(m_server.openConnections(), 0);
    }

    // "Del this mail: 3" as the user saw it.
    m_server.resetProxy();
    strip.get = false;
    strip.del = true;
    strip.delNo = QStringLiteral("3");
    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 2));
    QTRY_COMPARE(m_server.openConnections(), 0);
    const QStringList login { QStringLiteral("CAPA"), authPlain(user, Password), QStringLiteral("CAPA"),
        QStringLiteral("STAT"), QStringLiteral("UIDL 3") };

    if (otherClient) {
        // Nothing is deleted: the message under that number is another one.
        QCOMPARE(m_server.clientLines(), login + QStringList({ QStringLiteral("QUIT") }));
        QCOMPARE(strip.lblInfo(), QStringLiteral("Message 3 has changed on the server; nothing deleted"));
        QCOMPARE(strip.lblMailNo(), QStringLiteral("3"));
        QCOMPARE(m_server.messages(user), (QList<QByteArray> { DottedMail, FoldedMail, fourth }));
        QCOMPARE(session.Messages.size(), 5);
        return;
    }
    QCOMPARE(
        m_server.clientLines(), login + QStringList({ QStringLiteral("DELE 3"), QStringLiteral("QUIT") }));
    QCOMPARE(strip.lblInfo(), QString());
    QCOMPARE(strip.lblMailNo(), QStringLiteral("3"));
    QTRY_COMPARE(m_server.messages(user), (QList<QByteArray> { FirstMail, DottedMail, fourth }));
    // The records are numbered as the server now numbers the messages.
    QCOMPARE(session.Messages.size(), 4);
    QCOMPARE(session.TotalMails, qint16(3));
    QCOMPARE(session.Messages[3].Uid, ids[4]);
    QCOMPARE(session.Messages[2].Uid, ids[2]);
}

void TestDovecot::loginRefused_data()
{
    QTest::addColumn<bool>("knownUser");
    QTest::newRow("wrong password") << true;
    QTest::newRow("unknown user") << false;
}

void TestDovecot::loginRefused()
{
    QFETCH(bool, knownUser);
    const QString user = knownUser ? newUserWithMail() : QStringLiteral("nobody-here");
    QVERIFY(!user.isEmpty());
    const QString password = QStringLiteral("not the password");
    SessionRecorder strip;
    strip.mailNo = QStringLiteral("5");
    PopSession session;
    strip.listen(&session);
    aimAt(strip.config, user, password);
    QSignalSpy done(&session, &PopSession::finished);

    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));

    QCOMPARE(done.count(), 1);
    QVERIFY(!session.loggedIn());
    QCOMPARE(strip.lblInfo(), QStringLiteral("Login failured!"));
    QCOMPARE(strip.lblMailNo(), QStringLiteral("5"));
    QVERIFY(session.SessionClosed);
    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(), (QStringList { QStringLiteral("CAPA"), authPlain(user, password) }));
    QCOMPARE(done.count(), 1);
    if (knownUser)
        QCOMPARE(m_server.messageCount(user), 3);
}

void TestDovecot::stopDuringSession()
{
    const QString user = newUserWithMail();
    QVERIFY(!user.isEmpty());
    SessionRecorder strip;
    PopSession session;
    strip.listen(&session);
    aimAt(strip.config, user);
    QSignalSpy done(&session, &PopSession::finished);
    // The server says nothing more once the TOPs have reached it, and Stop
    // is pressed then.
    m_server.setSilentAfter(QStringLiteral("TOP 3 2"));
    connect(&m_server, &DovecotServer::clientLine, &session, [&session](const QString &line) {
        if (line == QLatin1String("TOP 3 2"))
            session.stop();
    });

    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));

    QCOMPARE(done.count(), 1);
    QCOMPARE(strip.lblInfo(), QString());
    QVERIFY(session.SessionClosed);
    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(),
        (QStringList { QStringLiteral("CAPA"), authPlain(user, Password), QStringLiteral("CAPA"),
            QStringLiteral("STAT"), QStringLiteral("UIDL"), QStringLiteral("TOP 1 2"),
            QStringLiteral("TOP 2 2"), QStringLiteral("TOP 3 2"), QStringLiteral("QUIT") }));
    QCOMPARE(done.count(), 1);
    QCOMPARE(strip.lblMailNo(), QStringLiteral("3"));
    // A record for every message asked for, none filled; no list of ids.
    QCOMPARE(session.Messages.size(), 4);
    for (int i = 1; i <= 3; ++i)
        QVERIFY(session.Messages[i].Body.isEmpty());
    QVERIFY(!session.headersFetched());
    QCOMPARE(m_server.messageCount(user), 3);
}

void TestDovecot::sideBySideWithStalled()
{
    const QString stalledUser = newUserWithMail();
    const QString user = newUserWithMail();
    QVERIFY(!stalledUser.isEmpty() && !user.isEmpty());
    SessionRecorder stalledStrip;
    SessionRecorder strip;
    PopSession stalled;
    stalledStrip.listen(&stalled);
    PopSession session;
    strip.listen(&session);
    aimAt(stalledStrip.config, stalledUser);
    aimAt(strip.config, user);
    // Far beyond what the other session takes: only Stop ends this one.
    stalledStrip.config.ServerTimeout = 60;
    QSignalSpy stalledDone(&stalled, &PopSession::finished);
    QSignalSpy done(&session, &PopSession::finished);
    // The server says nothing more to the stalled session once it has sent
    // its sign-in; the other one is started right after it.
    m_server.setSilentAfter(authPlain(stalledUser, Password));

    QCOMPARE(stalledStrip.go(stalled), 1);
    QCOMPARE(strip.go(session), 1);

    QVERIFY(waitDone(done, 1));
    QCOMPARE(stalledDone.count(), 0);
    QVERIFY(stalled.isRunning());
    QCOMPARE(strip.lblInfo(), QString());
    QCOMPARE(strip.lblMailNo(), QStringLiteral("3"));
    QCOMPARE(session.Messages.size(), 4);
    QCOMPARE(session.Messages[3].Date(), QStringLiteral("Wed, 3 Jan 2024 12:00:00 -0500"));
    QTRY_COMPARE(m_server.openConnections(), 1);

    stalled.stop();
    QCOMPARE(stalledDone.count(), 1);
    QCOMPARE(stalledStrip.lblInfo(), QString());
    QTRY_COMPARE(m_server.openConnections(), 0);
    // Both sessions' lines went through the one proxy, interleaved; the
    // stalled one sent CAPA, its sign-in and, at Stop, QUIT.
    QStringList lines = m_server.clientLines();
    QVERIFY(lines.removeOne(QStringLiteral("CAPA")));
    QVERIFY(lines.removeOne(authPlain(stalledUser, Password)));
    QCOMPARE(lines.takeLast(), QStringLiteral("QUIT"));
    QCOMPARE(lines,
        (QStringList { QStringLiteral("CAPA"), authPlain(user, Password), QStringLiteral("CAPA"),
            QStringLiteral("STAT"), QStringLiteral("UIDL"), QStringLiteral("TOP 1 2"),
            QStringLiteral("TOP 2 2"), QStringLiteral("TOP 3 2"), QStringLiteral("QUIT") }));
    QCOMPARE(done.count(), 1);
    QCOMPARE(stalledDone.count(), 1);
}

void TestDovecot::secureGetHeaders_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<bool>("proxied");
    QTest::addColumn<bool>("caTrusted");

    // Through the proxy every line is recorded; on Dovecot's own listeners
    // the session meets the TLS of the server people really run.
    QTest::newRow("SSL/TLS") << Security::Tls << true << true;
    QTest::newRow("STARTTLS") << Security::StartTls << true << true;
    QTest::newRow("SSL/TLS, Dovecot's own TLS") << Security::Tls << false << true;
    QTest::newRow("STARTTLS, Dovecot's own TLS") << Security::StartTls << false << true;
    // A server whose certificate no known authority signed, trusted by its
    // fingerprint alone.
    QTest::newRow("SSL/TLS, trusted by fingerprint") << Security::Tls << false << false;
    QTest::newRow("STARTTLS, trusted by fingerprint") << Security::StartTls << true << false;
}

void TestDovecot::secureGetHeaders()
{
    QFETCH(Security, security);
    QFETCH(bool, proxied);
    QFETCH(bool, caTrusted);
    if (!m_tlsProblem.isEmpty())
        QSKIP(qPrintable(QLatin1String("no TLS server: ") + m_tlsProblem));
    const QString user = newUserOnBoth();
    QVERIFY(!user.isEmpty());

    // The plaintext session is the measure.
    SessionRecorder plainStrip;
    PopSession plain;
    plainStrip.listen(&plain);
    aimAt(plainStrip.config, user);
    QSignalSpy plainDone(&plain, &PopSession::finished);
    QCOMPARE(plainStrip.go(plain), 1);
    QVERIFY(waitDone(plainDone, 1));
    QCOMPARE(plainStrip.lblInfo(), QString());
    QCOMPARE(plain.Messages.size(), 4);
    QTRY_COMPARE(m_server.openConnections(), 0);
    const QStringList plainLines = m_server.clientLines();

    SessionRecorder strip;
    PopSession session;
    strip.listen(&session);
    aimAtTls(strip.config, user, security, proxied);
    if (!caTrusted) {
        TestCertificates::restoreTrust(*m_systemTrust);
        strip.config.TrustedCertificate = m_certs.sha256(TestCertificates::Kind::Localhost);
    }
    const auto trustAgain = qScopeGuard([this] { m_certs.trustCa(); });
    QSignalSpy done(&session, &PopSession::finished);

    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));

    QCOMPARE(strip.lblInfo(), QString());
    QCOMPARE(done.count(), 1);
    QVERIFY(session.loggedIn());
    QVERIFY(session.refusedCertificate().isEmpty());
    QCOMPARE(strip.lblMailNo(), QStringLiteral("3"));
    QTRY_COMPARE(m_tlsServer.openConnections(), 0);
    if (proxied) {
        const QStringList before = security == Security::StartTls ? StlsLines : QStringList();
        QCOMPARE(m_tlsServer.clientLines(), before + plainLines);
    }
    QCOMPARE(done.count(), 1);
    // The records are those of the plaintext session, byte for byte.
    QCOMPARE(session.Messages.size(), plain.Messages.size());
    const QByteArray raws[] = { FirstMail, DottedMail, FoldedMail };
    for (int i = 1; i <= 3; ++i) {
        const QByteArray &body = session.Messages[i].Body;
        QCOMPARE(body, plain.Messages[i].Body);
        const qsizetype firstEnd = body.indexOf("\r\n");
        QVERIFY2(body.startsWith("+OK") && firstEnd > 0, body.constData());
        QCOMPARE(body.mid(firstEnd + 2), topWireText(raws[i - 1], 2));
    }
    QCOMPARE(m_tlsServer.messages(user), (QList<QByteArray> { FirstMail, DottedMail, FoldedMail }));
}

void TestDovecot::secureRefused_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<bool>("proxied");
    QTest::newRow("SSL/TLS") << Security::Tls << true;
    QTest::newRow("STARTTLS") << Security::StartTls << true;
    QTest::newRow("SSL/TLS, Dovecot's own TLS") << Security::Tls << false;
    QTest::newRow("STARTTLS, Dovecot's own TLS") << Security::StartTls << false;
}

void TestDovecot::secureRefused()
{
    QFETCH(Security, security);
    QFETCH(bool, proxied);
    if (!m_tlsProblem.isEmpty())
        QSKIP(qPrintable(QLatin1String("no TLS server: ") + m_tlsProblem));
    const QString user = newUserOnBoth();
    QVERIFY(!user.isEmpty());
    SessionRecorder strip;
    strip.mailNo = QStringLiteral("5");
    PopSession session;
    strip.listen(&session);
    aimAtTls(strip.config, user, security, proxied);
    // Nobody vouches for the server's certificate now.
    TestCertificates::restoreTrust(*m_systemTrust);
    const auto trustAgain = qScopeGuard([this] { m_certs.trustCa(); });
    // Another certificate's fingerprint changes nothing.
    strip.config.TrustedCertificate = m_certs.sha256(TestCertificates::Kind::SelfSigned);
    QSignalSpy done(&session, &PopSession::finished);

    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));

    QCOMPARE(strip.lblInfo(),
        QStringLiteral("Certificate not trusted: The issuer certificate of a locally looked up certificate "
                       "could not be found"));
    QCOMPARE(done.count(), 1);
    QVERIFY(!session.loggedIn());
    QCOMPARE(strip.lblMailNo(), QStringLiteral("5"));
    // Kept for the user to review.
    QCOMPARE(session.refusedCertificate(), m_certs.certificate(TestCertificates::Kind::Localhost).toDer());
    QTRY_COMPARE(m_tlsServer.openConnections(), 0);
    if (proxied)
        QCOMPARE(m_tlsServer.clientLines(), security == Security::StartTls ? StlsLines : QStringList());
    QCOMPARE(done.count(), 1);
    QCOMPARE(m_tlsServer.messageCount(user), 3);
}

void TestDovecot::secureDeleteAll()
{
    if (!m_tlsProblem.isEmpty())
        QSKIP(qPrintable(QLatin1String("no TLS server: ") + m_tlsProblem));
    const QString user = newUserOnBoth();
    QVERIFY(!user.isEmpty());
    SessionRecorder strip;
    strip.get = false;
    strip.delAll = true;
    PopSession session;
    strip.listen(&session);
    aimAtTls(strip.config, user, Security::Tls, true);
    QSignalSpy done(&session, &PopSession::finished);

    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 1));

    QCOMPARE(strip.lblInfo(), QString());
    QCOMPARE(strip.lblMailNo(), QStringLiteral("0"));
    QTRY_COMPARE(m_tlsServer.openConnections(), 0);
    const QStringList login { QStringLiteral("CAPA"), authPlain(user, Password), QStringLiteral("CAPA"),
        QStringLiteral("STAT") };
    const QStringList deletes { QStringLiteral("DELE 1"), QStringLiteral("DELE 2"), QStringLiteral("DELE 3"),
        QStringLiteral("QUIT") };
    QCOMPARE(m_tlsServer.clientLines(), login + deletes);
    // The server expunges at QUIT.
    QTRY_COMPARE(m_tlsServer.messageCount(user), 0);
    // The plaintext server's copy of the mailbox is another one.
    QCOMPARE(m_server.messageCount(user), 3);

    // And the server itself counts none, asked over STARTTLS this time.
    m_tlsServer.resetProxy();
    strip.delAll = false;
    strip.get = true;
    aimAtTls(strip.config, user, Security::StartTls, true);
    QCOMPARE(strip.go(session), 1);
    QVERIFY(waitDone(done, 2));
    QCOMPARE(done.count(), 2);
    QCOMPARE(strip.lblInfo(), QString());
    QCOMPARE(session.TotalMails, qint16(0));
    QCOMPARE(strip.lblMailNo(), QStringLiteral("0"));
    QTRY_COMPARE(m_tlsServer.openConnections(), 0);
    QCOMPARE(m_tlsServer.clientLines(), StlsLines + login + QStringList { QStringLiteral("QUIT") });
}

QTEST_GUILESS_MAIN(TestDovecot)
#include "tst_dovecot.moc"
