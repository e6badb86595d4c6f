// The session engine against a real Dovecot POP3 server, through a proxy
// that records every line the engine sends.

#include "dovecot.h"
#include "popsession.h"
#include "stripui.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// The password contains a space, and every fixture user gets it; the recorded PASS line must carry
// it whole.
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

// What a POP3 server sends for TOP after its status line: the headers, the
// blank line and the first `lines` body lines, CR LF, dot-stuffed, ".".
QByteArray topWireText(const QByteArray &raw, int lines)
{
    // Line ends are normalised to LF first, so mails stored with CR LF and with LF give the same
    // wire text.
    QByteArray text = raw;
    text.replace("\r\n", "\n");
    // The first blank line divides the headers from the body.
    const qsizetype split = text.indexOf("\n\n");
    QList<QByteArray> out = text.left(split).split('\n');
    // The empty entry becomes the blank line that the server sends between the headers and the
    // body.
    out.append(QByteArray());
    QList<QByteArray> body = text.mid(split + 2).split('\n');
    // The final newline leaves an empty last piece, which is not a body line. For FoldedMail this
    // leaves one line, so a request for 2 lines yields only that one.
    if (body.last().isEmpty())
        body.removeLast();
    // mid takes at most `lines` entries and never pads.
    out += body.mid(0, lines);
    QByteArray wire;
    for (const QByteArray &line : std::as_const(out))
        wire += (line.startsWith('.') ? "." : "") + line + "\r\n";
    return wire + ".\r\n";
}

// Waits (bounded) until `done` holds `count` Done signals.
bool waitDone(const QSignalSpy &done, int count)
{
    // qWaitFor keeps the event loop running while it polls and returns false after 20 seconds, so
    // a lost session fails the test instead of hanging it.
    return QTest::qWaitFor([&] { return done.count() >= count; }, 20000);
}

} // namespace

// One Dovecot server serves the whole run. The clients reach it through a recording proxy that
// init resets before each test.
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
    void loginRefused_data();
    void loginRefused();
    void stopDuringSession();
    void sideBySideWithStalled();

private:
    // Every test gets a user of its own, so one server serves them all.
    // Empty when the fixture failed; the reason is in the test log.
    QString newUserWithMail();
    // The session is pointed at the proxy port rather than at the server, so that every line it
    // sends is recorded.
    void aimAt(PopSession &session, const QString &user, const QString &password = Password) const;

    DovecotServer m_server;
    // Counts up across tests and data rows so that each fixture user has a fresh name and mailbox.
    int m_userSerial = 0;
};

void TestDovecot::initTestCase()
{
    // Where Dovecot cannot run on the host, the suite is skipped; any other start failure fails
    // it.
    if (!m_server.start()) {
        if (m_server.isUnavailable())
            QSKIP(qPrintable(QLatin1String("Dovecot cannot run here: ") + m_server.errorString()));
        QFAIL(qPrintable(QLatin1String("Dovecot did not start: ") + m_server.errorString()));
    }
}

void TestDovecot::init()
{
    // Clears what the proxy recorded, so clientLines holds only the current test's traffic.
    m_server.resetProxy();
}

void TestDovecot::cleanup()
{
    // On a failed test, the last 4000 characters of the server log go into the test output.
    if (QTest::currentTestFailed())
        qWarning().noquote() << "--- dovecot log (tail):\n" << m_server.logText().right(4000);
}

void TestDovecot::cleanupTestCase()
{
    m_server.stop();
    QVERIFY(!m_server.isRunning());
}

QString TestDovecot::newUserWithMail()
{
    // Pre-increment, so the first user is "user1".
    const QString user = QStringLiteral("user%1").arg(++m_userSerial);
    // The chain stops at the first failing step. The empty return is caught by each caller's
    // QVERIFY.
    if (!m_server.addUser(user, Password) || !m_server.addMessage(user, FirstMail)
        || !m_server.addMessage(user, DottedMail) || !m_server.addMessage(user, FoldedMail)) {
        qWarning().noquote() << m_server.errorString();
        return QString();
    }
    return user;
}

void TestDovecot::aimAt(PopSession &session, const QString &user, const QString &password) const
{
    session.ServerName = m_server.host() + QLatin1Char(':') + QString::number(m_server.proxyPort());
    session.UserName = user;
    session.Password = password;
    // Two preview lines make the session send "TOP n 2" for each message.
    session.Lines2Preview = 2;
}

void TestDovecot::getHeaders()
{
    const QString user = newUserWithMail();
    QVERIFY(!user.isEmpty());
    QCOMPARE(m_server.messageCount(user), 3);
    StripModel strip;
    PopSession session(&strip);
    aimAt(session, user);
    QSignalSpy done(&session, &PopSession::Done);

    // Go returns 1 once the session has started. The work goes on in the event loop and ends with
    // Done.
    QCOMPARE(session.Go(), 1);
    QVERIFY(waitDone(done, 1));

    const QStringList sent { QLatin1String("USER ") + user, QLatin1String("PASS ") + Password,
        QStringLiteral("STAT"), QStringLiteral("TOP 1 2"), QStringLiteral("TOP 2 2"),
        QStringLiteral("TOP 3 2"), QStringLiteral("QUIT") };
    // Waits until the proxy has seen the connection close, so the closing QUIT is recorded before
    // the lines are compared.
    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(), sent);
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
        { FirstMail, QStringLiteral(" Alice Example <alice@example.org>"), QStringLiteral(" First message"),
            QStringLiteral(" Mon, 1 Jan 2024 10:00:00 +0000") },
        { DottedMail, QStringLiteral(" \"Bob\" <bob@example.org>"), QStringLiteral(" Dots"),
            QStringLiteral(" Tue, 2 Jan 2024 11:30:00 +0100") },
        { FoldedMail, QStringLiteral(" Carol"), QString(),
            QStringLiteral(" Wed, 3 Jan 2024 12:00:00 -0500") },
    };
    // Three mails give four entries: index 0 stays empty, and message n is stored at index n.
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

void TestDovecot::deleteAll()
{
    const QString user = newUserWithMail();
    QVERIFY(!user.isEmpty());
    StripModel strip;
    // With headers off and delete-all on, the session sends one DELE per message counted by STAT.
    strip.get = false;
    strip.delAll = true;
    PopSession session(&strip);
    aimAt(session, user);
    QSignalSpy done(&session, &PopSession::Done);

    QCOMPARE(session.Go(), 1);
    QVERIFY(waitDone(done, 1));

    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(),
        (QStringList { QLatin1String("USER ") + user, QLatin1String("PASS ") + Password,
            QStringLiteral("STAT"), QStringLiteral("DELE 1"), QStringLiteral("DELE 2"),
            QStringLiteral("DELE 3"), QStringLiteral("QUIT") }));
    QCOMPARE(done.count(), 1);
    QCOMPARE(strip.lblMailNo(), QStringLiteral("0"));
    QCOMPARE(strip.lblInfo(), QString());
    QCOMPARE(session.TotalMails, qint16(3));
    // No headers are fetched in this mode, so Messages stays empty.
    QVERIFY(session.Messages.isEmpty());
    // The server expunges at QUIT.
    QTRY_COMPARE(m_server.messageCount(user), 0);

    // And the server itself now counts none.
    m_server.resetProxy();
    // The same session object is run a second time. With STAT now reporting 0, it sends no TOP and
    // goes straight to QUIT.
    strip.delAll = false;
    strip.get = true;
    QCOMPARE(session.Go(), 1);
    // The spy's count is cumulative, so the second run is awaited at 2.
    QVERIFY(waitDone(done, 2));
    QCOMPARE(done.count(), 2);
    QCOMPARE(session.TotalMails, qint16(0));
    QCOMPARE(strip.lblMailNo(), QStringLiteral("0"));
    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(),
        (QStringList { QLatin1String("USER ") + user, QLatin1String("PASS ") + Password,
            QStringLiteral("STAT"), QStringLiteral("QUIT") }));
}

void TestDovecot::deleteOne_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QList<QByteArray>>("left");

    // Each row lists the mailbox left after deleting that number, in stored order.
    QTest::newRow("first") << QStringLiteral("1") << QList<QByteArray> { DottedMail, FoldedMail };
    QTest::newRow("second") << QStringLiteral("2") << QList<QByteArray> { FirstMail, FoldedMail };
    QTest::newRow("last") << QStringLiteral("3") << QList<QByteArray> { FirstMail, DottedMail };
    // Refused by the server; the badge drops all the same.
    QTest::newRow("beyond the count")
        << QStringLiteral("7") << QList<QByteArray> { FirstMail, DottedMail, FoldedMail };
}

void TestDovecot::deleteOne()
{
    QFETCH(QString, number);
    QFETCH(QList<QByteArray>, left);
    const QString user = newUserWithMail();
    QVERIFY(!user.isEmpty());
    StripModel strip;
    // A single delete sends exactly one DELE with delNo, copied verbatim.
    strip.get = false;
    strip.del = true;
    strip.delNo = number;
    PopSession session(&strip);
    aimAt(session, user);
    QSignalSpy done(&session, &PopSession::Done);

    QCOMPARE(session.Go(), 1);
    QVERIFY(waitDone(done, 1));

    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(),
        (QStringList { QLatin1String("USER ") + user, QLatin1String("PASS ") + Password,
            QStringLiteral("STAT"), QLatin1String("DELE ") + number, QStringLiteral("QUIT") }));
    QCOMPARE(done.count(), 1);
    // The badge drops by one from the STAT count, 3 to 2, in every row.
    QCOMPARE(strip.lblMailNo(), QStringLiteral("2"));
    QCOMPARE(strip.lblInfo(), QString());
    // TotalMails keeps the STAT count from before the delete.
    QCOMPARE(session.TotalMails, qint16(3));
    // Retried because the server only removes the message once QUIT is processed.
    QTRY_COMPARE(m_server.messages(user), left);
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
    // The unknown-user row creates no mailbox at all.
    const QString user = knownUser ? newUserWithMail() : QStringLiteral("nobody-here");
    QVERIFY(!user.isEmpty());
    const QString password = QStringLiteral("not the password");
    StripModel strip;
    // The badge is preset to 5 so that the test can show a refused login leaves it untouched.
    strip.mailNo = QStringLiteral("5");
    PopSession session(&strip);
    aimAt(session, user, password);
    QSignalSpy done(&session, &PopSession::Done);

    QCOMPARE(session.Go(), 1);
    QVERIFY(waitDone(done, 1));

    QCOMPARE(done.count(), 1);
    QVERIFY(!session.loggedIn());
    QCOMPARE(strip.lblInfo(), QStringLiteral("Login failured!"));
    QCOMPARE(strip.lblMailNo(), QStringLiteral("5"));
    QVERIFY(session.SessionClosed);
    QTRY_COMPARE(m_server.openConnections(), 0);
    // Nothing follows the refused PASS: no STAT and no QUIT.
    QCOMPARE(m_server.clientLines(),
        (QStringList { QLatin1String("USER ") + user, QLatin1String("PASS ") + password }));
    QCOMPARE(done.count(), 1);
    // A wrong password must leave the mailbox intact.
    if (knownUser)
        QCOMPARE(m_server.messageCount(user), 3);
}

void TestDovecot::stopDuringSession()
{
    const QString user = newUserWithMail();
    QVERIFY(!user.isEmpty());
    StripModel strip;
    PopSession session(&strip);
    aimAt(session, user);
    QSignalSpy done(&session, &PopSession::Done);
    // The server stalls on the second TOP, and Stop is pressed as soon as
    // that command has reached it.
    m_server.setSilentAfter(QStringLiteral("TOP 2 2"));
    // The session is the connection's context, so the handler cannot outlive it. StopIt runs from
    // within the proxy's signal.
    connect(&m_server, &DovecotServer::clientLine, &session, [&session](const QString &line) {
        if (line == QLatin1String("TOP 2 2"))
            session.StopIt();
    });

    QCOMPARE(session.Go(), 1);
    QVERIFY(waitDone(done, 1));

    QCOMPARE(done.count(), 1);
    QCOMPARE(strip.lblInfo(), QString());
    QVERIFY(session.SessionClosed);
    QTRY_COMPARE(m_server.openConnections(), 0);
    QCOMPARE(m_server.clientLines(),
        (QStringList { QLatin1String("USER ") + user, QLatin1String("PASS ") + Password,
            QStringLiteral("STAT"), QStringLiteral("TOP 1 2"), QStringLiteral("TOP 2 2"),
            QStringLiteral("QUIT") }));
    QCOMPARE(done.count(), 1);
    QCOMPARE(strip.lblMailNo(), QStringLiteral("3"));
    // The slot for message 2 exists but its reply never arrived, so it stays empty; message 3 has
    // no slot.
    QCOMPARE(session.Messages.size(), 3);
    QCOMPARE(session.Messages[1].Subject(), QStringLiteral(" First message"));
    QVERIFY(session.Messages[2].Body.isEmpty());
    QCOMPARE(m_server.messageCount(user), 3);
}

void TestDovecot::sideBySideWithStalled()
{
    const QString stalledUser = newUserWithMail();
    const QString user = newUserWithMail();
    QVERIFY(!stalledUser.isEmpty() && !user.isEmpty());
    StripModel stalledStrip;
    StripModel strip;
    PopSession stalled(&stalledStrip);
    PopSession session(&strip);
    aimAt(stalled, stalledUser);
    aimAt(session, user);
    // Far beyond what the other session takes: only Stop ends this one.
    stalled.ServerTimeout = 60;
    QSignalSpy stalledDone(&stalled, &PopSession::Done);
    QSignalSpy done(&session, &PopSession::Done);
    // The server says nothing more to the stalled session once it has sent
    // its user name; the other one is started right after it.
    m_server.setSilentAfter(QLatin1String("USER ") + stalledUser);

    // Both sessions are started before any waiting, so they overlap on the one server.
    QCOMPARE(stalled.Go(), 1);
    QCOMPARE(session.Go(), 1);

    QVERIFY(waitDone(done, 1));
    QCOMPARE(stalledDone.count(), 0);
    // The stalled session is still running after the other one has finished, so a stall in one
    // session does not hold up the other.
    QVERIFY(stalled.isRunning());
    QCOMPARE(strip.lblInfo(), QString());
    QCOMPARE(strip.lblMailNo(), QStringLiteral("3"));
    QCOMPARE(session.Messages.size(), 4);
    QCOMPARE(session.Messages[3].Date(), QStringLiteral(" Wed, 3 Jan 2024 12:00:00 -0500"));
    // The one connection left open is the stalled session's.
    QTRY_COMPARE(m_server.openConnections(), 1);

    // Done is counted straight after StopIt with no waiting, so the test expects it to be emitted
    // by the time StopIt returns.
    stalled.StopIt();
    QCOMPARE(stalledDone.count(), 1);
    QCOMPARE(stalledStrip.lblInfo(), QString());
    QTRY_COMPARE(m_server.openConnections(), 0);
    // Both sessions' lines went through the one proxy, interleaved; the
    // stalled one sent its user name and, at Stop, QUIT.
    QStringList lines = m_server.clientLines();
    // removeOne takes the stalled user's line out wherever it fell among the other session's
    // lines.
    QVERIFY(lines.removeOne(QLatin1String("USER ") + stalledUser));
    // The stalled session's QUIT, sent at Stop, comes after all of the other session's lines.
    QCOMPARE(lines.takeLast(), QStringLiteral("QUIT"));
    QCOMPARE(lines,
        (QStringList { QLatin1String("USER ") + user, QLatin1String("PASS ") + Password,
            QStringLiteral("STAT"), QStringLiteral("TOP 1 2"), QStringLiteral("TOP 2 2"),
            QStringLiteral("TOP 3 2"), QStringLiteral("QUIT") }));
    QCOMPARE(done.count(), 1);
    QCOMPARE(stalledDone.count(), 1);
}

QTEST_GUILESS_MAIN(TestDovecot)
#include "tst_dovecot.moc"
