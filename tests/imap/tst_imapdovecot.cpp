// The IMAP engine against a real Dovecot: Get Headers over plain, TLS and
// STARTTLS, mail read elsewhere, a delete while another client expunges,
// and push announcing a delivered message.

#include "dovecot.h"
#include "imapsession.h"
#include "mailformat.h"
#include "privatehome.h"
#include "relay.h"
#include "sessionrecorder.h"
#include "testcerts.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// Contains a blank, so it reaches the server intact only when quoted, as OtherClient::open sends
// it; newUser registers every user with this one password on both servers.
const QString Password = QStringLiteral("s3cret pass");

/// Stored with LF line ends, as mail delivery writes them.
QByteArray mail(int n)
{
    // The number is spliced into sender, subject, date and Message-ID, so mail(3) carries
    // "Subject: Message 3", which subjects() and the server-side checks compare against, and each
    // n gets its own Message-ID.
    const QByteArray i = QByteArray::number(n);
    return "From: Sender " + i + " <s" + i + "@example.org>\nTo: you@example.org\nSubject: Message " + i
        + "\nDate: Mon, " + i + " Jan 2024 10:00:00 +0000\nMessage-ID: <" + i + "@example.org>\n\nBody of "
        + i + "\nsecond line\n";
}

// The HTML part comes first and the text/plain part is base64 encoded, so the preview check in
// getHeaders passes only if the plain part is chosen over the HTML and the preamble, and is
// decoded.
const QByteArray MultipartMail = "From: Multi <m@example.org>\n"
                                 "Subject: Multipart\n"
                                 "MIME-Version: 1.0\n"
                                 "Content-Type: multipart/alternative; boundary=\"xx\"\n"
                                 "\n"
                                 "preamble\n"
                                 "--xx\n"
                                 "Content-Type: text/html; charset=utf-8\n"
                                 "\n"
                                 "<p>html version</p>\n"
                                 "--xx\n"
                                 "Content-Type: text/plain; charset=utf-8\n"
                                 "Content-Transfer-Encoding: base64\n"
                                 "\n"
                                 "R3LDvMOfZSBpbiBwbGFpbg==\n"
                                 "--xx--\n";

/// A blocking IMAP client of its own, as another mail program of the user:
/// runs commands while no session of the engine waits on the event loop.
class OtherClient
{
public:
    // Connects, waits for the untagged greeting, logs in with the shared Password and opens INBOX
    // with SELECT, which is read-write, so that later STORE and EXPUNGE take effect. Returns false
    // as soon as any step times out or is not answered with a tagged OK.
    bool open(const QString &host, quint16 port, const QString &user)
    {
        m_socket.connectToHost(host, port);
        // Each step is bounded: 5 s to connect, then up to 10 s per wait for data inside
        // readUntil.
        if (!m_socket.waitForConnected(5000) || !readUntil("* OK"))
            return false;
        return run("LOGIN " + user.toUtf8() + " \"" + Password.toUtf8() + "\"") && run("SELECT INBOX");
    }
    /// True on a tagged OK.
    bool run(const QByteArray &command)
    {
        // Tags run o1, o2, … on this connection; readUntil skips untagged lines up to the one
        // starting with this tag, and only a line starting "oN OK" counts as success.
        const QByteArray tag = 'o' + QByteArray::number(++m_count);
        m_socket.write(tag + ' ' + command + "\r\n");
        return readUntil(tag + ' ') && m_last.startsWith(tag + " OK");
    }
    // Logs out only while still connected, so destroying a client whose open failed does not wait
    // on a dead socket; the answer to LOGOUT is ignored.
    ~OtherClient()
    {
        if (m_socket.state() == QAbstractSocket::ConnectedState) {
            run("LOGOUT");
            m_socket.disconnectFromHost();
        }
    }

private:
    // Consumes whole lines already buffered and stops at the first one starting with start,
    // leaving it in m_last; earlier lines are discarded. When no complete line matches, it waits
    // up to 10 s for more data and returns false if none comes.
    bool readUntil(const QByteArray &start)
    {
        for (;;) {
            while (m_socket.canReadLine()) {
                m_last = m_socket.readLine();
                if (m_last.startsWith(start))
                    return true;
            }
            if (!m_socket.waitForReadyRead(10000))
                return false;
        }
    }
    QTcpSocket m_socket;
    // The last line read, line end included; run checks its status word.
    QByteArray m_last;
    // Counts commands, so that each tag is unique on this connection.
    int m_count = 0;
};

// Starts at index 1 and skips entry 0. The tests treat Messages, like fetchedIds(), as holding one
// entry more than there are listed mails: three ids for two messages.
QStringList subjects(const ImapSession &session)
{
    QStringList out;
    for (qsizetype i = 1; i < session.Messages.size(); ++i)
        out << session.Messages.at(i).subjectText();
    return out;
}

} // namespace

// Each test gets a fresh user, so its mailbox holds only the messages that test adds.
class TestImapDovecot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void getHeaders_data();
    void getHeaders();
    void wrongPassword();
    void safeDeleteWhileAnotherClientExpunges();
    void pushAnnouncesDeliveredMail();
    void deadLinkIsReplacedAndMailFound();

private:
    /// A new user with an empty mailbox on both servers.
    QString newUser();
    void configure(SessionConfig &config, const QString &user, Security security);

    // Used for plain connections, through its proxy port, whose recorded client lines the tests
    // inspect; m_tlsServer serves the TLS and STARTTLS rows.
    DovecotServer m_server;
    DovecotServer m_tlsServer;
    TestCertificates m_certs;
    // Empty while TLS works. Otherwise it holds the reason: TLS rows are skipped and newUser adds
    // no users to m_tlsServer.
    QString m_tlsProblem;
    // Numbers the users user1, user2, …, so that no test sees mail stored by another.
    int m_users = 0;
};

// A server that cannot run on this machine skips the whole test, and one that should run but did
// not start fails it. If certificates or the TLS server are unavailable, only m_tlsProblem is set
// and the plain tests still run.
void TestImapDovecot::initTestCase()
{
    // The private home must be in place before any server is started.
    QCOMPARE(PrivateHome::problem(), QString());
    m_server.setProtocol(DovecotServer::Protocol::Imap);
    if (!m_server.start()) {
        if (m_server.isUnavailable())
            QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + m_server.errorString()));
        QFAIL(qPrintable(QLatin1String("Dovecot did not start: ") + m_server.errorString()));
    }
    // The TLS server is started only when certificates exist, so when they cannot be made here,
    // this returns with the reason recorded and m_tlsServer never started.
    if (!m_certs.create()) {
        if (!m_certs.isUnavailable())
            QFAIL(qPrintable(m_certs.errorString()));
        m_tlsProblem = m_certs.errorString();
        return;
    }
    m_tlsServer.setProtocol(DovecotServer::Protocol::Imap);
    m_tlsServer.setTls(m_certs.certPath(TestCertificates::Kind::Localhost),
        m_certs.keyPath(TestCertificates::Kind::Localhost));
    if (!m_tlsServer.start()) {
        if (!m_tlsServer.isUnavailable())
            QFAIL(qPrintable(QLatin1String("Dovecot with TLS did not start: ") + m_tlsServer.errorString()));
        m_tlsProblem = m_tlsServer.errorString();
    }
}

// Clears the proxy's record before every test, so that clientLines() holds only this test's
// traffic; the delete test resets again for the same reason.
void TestImapDovecot::init()
{
    m_server.resetProxy();
}

// Returns an empty string when either server refuses the user; every caller checks for that with
// QVERIFY.
QString TestImapDovecot::newUser()
{
    const QString user = QStringLiteral("user%1").arg(++m_users);
    if (!m_server.addUser(user, Password))
        return QString();
    if (m_tlsProblem.isEmpty() && !m_tlsServer.addUser(user, Password))
        return QString();
    return user;
}

// Previews are three lines, the timeout is 20 s, and push is off unless a test turns it on. Plain
// rows go through m_server's proxy. TLS rows go straight to m_tlsServer: tlsPort for implicit TLS,
// the ordinary port for STARTTLS, with the certificate pinned by its SHA-256 value.
void TestImapDovecot::configure(SessionConfig &config, const QString &user, Security security)
{
    config.UserName = user;
    config.Password = Password;
    config.Lines2Preview = 3;
    config.ServerTimeout = 20;
    config.Push = false;
    config.security = security;
    if (security == Security::None) {
        config.ServerName = QStringLiteral("%1:%2").arg(m_server.host()).arg(m_server.proxyPort());
    } else {
        // Dovecot's own TLS, its certificate pinned.
        const quint16 port = security == Security::Tls ? m_tlsServer.tlsPort() : m_tlsServer.port();
        config.ServerName = QStringLiteral("%1:%2").arg(m_tlsServer.serverHost()).arg(port);
        config.TrustedCertificate = m_certs.sha256(TestCertificates::Kind::Localhost);
    }
}

void TestImapDovecot::getHeaders_data()
{
    QTest::addColumn<Security>("security");
    QTest::newRow("plain") << Security::None;
    QTest::newRow("tls") << Security::Tls;
    QTest::newRow("starttls") << Security::StartTls;
}

// Three messages are stored and one is already flagged \Seen ("S"), so two are expected:
// TotalMails 2, mailNo "2", two subjects.
void TestImapDovecot::getHeaders()
{
    QFETCH(Security, security);
    if (security != Security::None && !m_tlsProblem.isEmpty())
        QSKIP(qPrintable(QLatin1String("no TLS server: ") + m_tlsProblem));
    const QString user = newUser();
    QVERIFY(!user.isEmpty());
    DovecotServer &server = security == Security::None ? m_server : m_tlsServer;
    QVERIFY(server.addMessage(user, mail(1)));
    // Read in another program: not counted, not listed.
    QVERIFY(server.addMessage(user, mail(2), "S"));
    QVERIFY(server.addMessage(user, MultipartMail));

    SessionRecorder strip;
    ImapSession session;
    strip.listen(&session);
    configure(strip.config, user, security);
    QSignalSpy done(&session, &ImapSession::finished);
    // Each go must return 1 and be followed by exactly one finished signal.
    QCOMPARE(strip.go(session), 1);
    QVERIFY(done.wait(30000));
    QCOMPARE(done.count(), 1);
    QVERIFY2(session.lastFailure() == ImapSession::Failure::None, qPrintable(strip.info));
    QVERIFY(session.loggedIn());
    QCOMPARE(strip.info, QString());
    QCOMPARE(session.TotalMails, 2);
    QCOMPARE(strip.mailNo, QStringLiteral("2"));
    QStringList got = subjects(session);
    // Sorted so that the comparison does not depend on the order the session lists them in.
    got.sort();
    QCOMPARE(got, (QStringList { "Message 1", "Multipart" }));
    const QList<QByteArray> ids = session.fetchedIds();
    // Three ids for two listed mails; id 1 starts with the UIDVALIDITY and a dot, which binds ids
    // to this mailbox's UID numbering.
    QCOMPARE(ids.size(), 3);
    QVERIFY(ids.at(1).startsWith(QByteArray::number(session.uidValidity()) + '.'));
    QVERIFY(session.uidValidity() != 0);
    // Multipart must preview as its decoded plain part; the other mail as its body with LF line
    // ends kept.
    for (qsizetype i = 1; i < session.Messages.size(); ++i) {
        const QByteArray &record = session.Messages.at(i).Body;
        const QString text = MailFormat::previewText(record);
        if (session.Messages.at(i).subjectText() == QLatin1String("Multipart"))
            QCOMPARE(text, QStringLiteral("Grüße in plain"));
        else
            QCOMPARE(text, QStringLiteral("Body of 1\nsecond line\n"));
    }
    // Only the plain row's traffic passes through the recording proxy. A filter for "BODY[" does
    // not match "BODY.PEEK[", so any non-peek body fetch would show up here.
    if (security == Security::None) {
        // Looked at read-only, bodies peeked: nothing was marked read.
        const QStringList lines = m_server.clientLines();
        QVERIFY(lines.filter(QStringLiteral("EXAMINE \"INBOX\"")).size() == 1);
        QVERIFY(lines.filter(QStringLiteral("SELECT")).isEmpty());
        QVERIFY(lines.filter(QStringLiteral("BODY[")).isEmpty());
        QVERIFY(lines.last().endsWith(QLatin1String("LOGOUT")));
    }
    // A second check finds the same: nothing was marked read by the first.
    QCOMPARE(strip.go(session), 1);
    QVERIFY(done.wait(30000));
    QCOMPARE(session.TotalMails, 2);
    // The whole id list must match, so the UIDs and the set of unseen mails are unchanged across
    // connections.
    QCOMPARE(session.fetchedIds(), ids);
}

// A refused login must end as LoginRefused, with the text the user sees, and still emit finished
// exactly once.
void TestImapDovecot::wrongPassword()
{
    const QString user = newUser();
    QVERIFY(!user.isEmpty());
    SessionRecorder strip;
    ImapSession session;
    strip.listen(&session);
    configure(strip.config, user, Security::None);
    strip.config.Password = QStringLiteral("wrong");
    QSignalSpy done(&session, &ImapSession::finished);
    QCOMPARE(strip.go(session), 1);
    QVERIFY(done.wait(30000));
    QCOMPARE(session.lastFailure(), ImapSession::Failure::LoginRefused);
    QCOMPARE(strip.info, QStringLiteral("Login failured!"));
    QCOMPARE(done.count(), 1);
}

// Another client expunges message 1, so the server's "Message 2" moves to sequence number 1 while
// the session still shows it as row 2. The delete must therefore go by UID: one UID STORE and one
// UID EXPUNGE naming a UID. Deleting the vanished row 1 afterwards must be refused with nothing
// removed.
void TestImapDovecot::safeDeleteWhileAnotherClientExpunges()
{
    const QString user = newUser();
    QVERIFY(!user.isEmpty());
    for (int i = 1; i <= 3; ++i)
        QVERIFY(m_server.addMessage(user, mail(i)));
    SessionRecorder strip;
    ImapSession session;
    strip.listen(&session);
    configure(strip.config, user, Security::None);
    QSignalSpy done(&session, &ImapSession::finished);
    QCOMPARE(strip.go(session), 1);
    QVERIFY(done.wait(30000));
    QCOMPARE(subjects(session), (QStringList { "Message 1", "Message 2", "Message 3" }));

    // Another program removes the first message: the server renumbers.
    {
        // Scoped, so the destructor logs the other client out before the count is checked.
        OtherClient other;
        QVERIFY(other.open(m_server.serverHost(), m_server.port(), user));
        QVERIFY(other.run("STORE 1 +FLAGS.SILENT (\\Deleted)"));
        QVERIFY(other.run("EXPUNGE"));
    }
    // Polled, as the expunge may show in the server's count only after a delay.
    QTRY_COMPARE(m_server.messageCount(user), 2);

    // Row 2 is still "Message 2", whatever its number on the server now.
    m_server.resetProxy();
    strip.get = false;
    strip.del = true;
    strip.delNo = QStringLiteral("2");
    QCOMPARE(strip.go(session), 1);
    QVERIFY(done.wait(30000));
    QCOMPARE(strip.info, QString());
    QCOMPARE(session.lastFailure(), ImapSession::Failure::None);
    QTRY_COMPARE(m_server.messageCount(user), 1);
    QVERIFY(m_server.messages(user).first().contains("Subject: Message 3"));
    QCOMPARE(subjects(session), (QStringList { "Message 1", "Message 3" }));
    const QStringList lines = m_server.clientLines();
    // Anchored on the session's "a" tags. UID EXPUNGE with a UID removes only that message, never
    // other \Deleted mail left by another client.
    QVERIFY2(
        lines.filter(QRegularExpression(
                         QStringLiteral("^a\\d+ UID STORE \\d+ \\+FLAGS.SILENT \\(\\\\Deleted\\)$")))
                .size()
            == 1,
        qPrintable(lines.join(u'\n')));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^a\\d+ UID EXPUNGE \\d+$"))).size(), 1);

    // Row 1 is gone from the server: nothing is deleted in its place.
    strip.delNo = QStringLiteral("1");
    QCOMPARE(strip.go(session), 1);
    QVERIFY(done.wait(30000));
    QCOMPARE(strip.info, QStringLiteral("Message 1 is no longer on the server; nothing deleted"));
    QCOMPARE(m_server.messageCount(user), 1);
    // Three checks ran (list, delete, refused delete), each ending in its own finished signal.
    QCOMPARE(done.count(), 3);
}

void TestImapDovecot::pushAnnouncesDeliveredMail()
{
    const QString user = newUser();
    QVERIFY(!user.isEmpty());
    QVERIFY(m_server.addMessage(user, mail(1)));
    SessionRecorder strip;
    ImapSession session;
    strip.listen(&session);
    configure(strip.config, user, Security::None);
    strip.config.Push = true;
    QSignalSpy done(&session, &ImapSession::finished);
    QSignalSpy changed(&session, &ImapSession::changed);
    QCOMPARE(strip.go(session), 1);
    QVERIFY(done.wait(30000));
    QVERIFY2(session.lastFailure() == ImapSession::Failure::None, qPrintable(strip.info));
    // Push depends on the server offering IDLE; isWatching is true at once, while pushLive is
    // polled until the idle connection is up.
    QVERIFY(session.capabilities().contains("IDLE"));
    QVERIFY(session.isWatching());
    QTRY_VERIFY(session.pushLive());
    QCOMPARE(strip.info, QStringLiteral("Watching for new mail"));

    // Delivered into the maildir: announced without a check.
    QVERIFY(m_server.addMessage(user, mail(2)));
    QVERIFY(changed.wait(15000));
    QCOMPARE(subjects(session), (QStringList { "Message 1", "Message 2" }));
    QCOMPARE(session.TotalMails, 2);
    QCOMPARE(strip.mailNo, QStringLiteral("2"));
    QCOMPARE(session.fetchedIds().size(), 3);

    // Read in another program: the badge follows.
    {
        OtherClient other;
        QVERIFY(other.open(m_server.serverHost(), m_server.port(), user));
        QVERIFY(other.run("STORE 1 +FLAGS.SILENT (\\Seen)"));
    }
    // Marking the mail \Seen elsewhere lowers the count without a new check; the generous timeout
    // covers the server noticing the change.
    QTRY_COMPARE_WITH_TIMEOUT(session.TotalMails, 1, 15000);
    QCOMPARE(subjects(session), QStringList { "Message 2" });
    QTRY_VERIFY(session.pushLive());
    QCOMPARE(done.count(), 1);

    // Only the new message was fetched on each wake.
    const QStringList lines = m_server.clientLines();
    // Two header fetches in all, one per message: neither the wake for the \Seen change nor the
    // initial check re-fetched Message 1.
    QCOMPARE(lines.filter(QStringLiteral("BODY.PEEK[HEADER]")).size(), 2);

    // Stopping push must close the idle connection with a LOGOUT and emit no further finished
    // signal.
    session.stopPush();
    QVERIFY(!session.isWatching());
    QTRY_COMPARE(m_server.openConnections(), 0);
    QVERIFY(m_server.clientLines().last().endsWith(QLatin1String("LOGOUT")));
    QCOMPARE(done.count(), 1);
}

// The network between goes quiet for good (a lost NAT entry) while mail is
// delivered: the unanswered DONE declares the link dead, and the connection
// made at once finds the mail.
void TestImapDovecot::deadLinkIsReplacedAndMailFound()
{
    // A 1 s server timeout and a 500 ms silence bound make the dead link noticed well within the
    // 15 s waits below.
    const QString user = newUser();
    QVERIFY(!user.isEmpty());
    QVERIFY(m_server.addMessage(user, mail(1)));
    Relay relay;
    // The relay forwards to m_server's proxy, so its traffic is still recorded; the session
    // reaches it through serverName below.
    QVERIFY(relay.listen(m_server.host(), m_server.proxyPort()));
    SessionRecorder strip;
    ImapSession session;
    strip.listen(&session);
    configure(strip.config, user, Security::None);
    strip.config.ServerName = relay.serverName();
    strip.config.Push = true;
    strip.config.ServerTimeout = 1;
    session.setSilenceBound(std::chrono::milliseconds(500));
    QSignalSpy done(&session, &ImapSession::finished);
    QSignalSpy changed(&session, &ImapSession::changed);
    QSignalSpy lost(&session, &ImapSession::pushLost);
    QCOMPARE(strip.go(session), 1);
    QVERIFY(done.wait(30000));
    QVERIFY2(session.lastFailure() == ImapSession::Failure::None, qPrintable(strip.info));
    QTRY_VERIFY(session.pushLive());

    // The new mail arrives while the link is silenced, so only the replacement connection can find
    // it.
    relay.blackHole();
    QVERIFY(m_server.addMessage(user, mail(2)));
    QVERIFY(lost.wait(15000));
    QCOMPARE(strip.info, QStringLiteral("No answer from server"));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 15000);
    QCOMPARE(subjects(session), (QStringList { "Message 1", "Message 2" }));
    QTRY_VERIFY(session.pushLive());
    // Exactly two connections through the relay: the dead one and a single replacement, matching
    // one pushLost.
    QCOMPARE(relay.connectionCount(), 2);
    QCOMPARE(lost.count(), 1);
    QCOMPARE(done.count(), 1);
    // Stopped so that no idle connection outlives the test.
    session.stopPush();
}

// No GUI, but a core event loop, which QSignalSpy::wait and the QTRY macros need.
QTEST_GUILESS_MAIN(TestImapDovecot)
#include "tst_imapdovecot.moc"
