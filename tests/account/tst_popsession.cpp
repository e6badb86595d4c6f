// The session engine against the scripted in-process server: the protocol
// edge cases a real server never produces, and every kind of bad input.

#include "fakepopserver.h"
#include "popsession.h"
#include "stripui.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

/// Keeps every status-line and badge write, in order.
class RecordingStrip : public StripModel
{
public:
    // Records the text before passing it on, so the base class still updates `info` as well; the
    // tests read both the final `info` and the whole history in `infos`.
    void setLblInfo(const QString &text) override
    {
        infos << text;
        StripModel::setLblInfo(text);
    }
    // Same pattern for the message-count badge: each write is appended to `badges` and then
    // forwarded, so tests can check how the count changed over a run, not just its last value.
    void setLblMailNo(const QString &text) override
    {
        badges << text;
        StripModel::setLblMailNo(text);
    }

    // Every status-line text in the order it was set, empty strings included; stopWhileWaiting
    // checks that the last one written is empty.
    QStringList infos;
    // Every badge text in the order it was set; badInput relies on this holding at most one entry
    // after any failure.
    QStringList badges;
};

/// A strip, a server and a session wired to each other.
struct Harness
{
    // All of the constructor body can use `server` and `session` because members are built in
    // declaration order, and both come before it ends. The credentials must match the USER and
    // PASS steps that `login()` scripts.
    explicit Harness(const QHostAddress &address = QHostAddress::LocalHost)
    {
        // Stays false when the address family has no loopback, so serverNames can skip instead of
        // failing; every other test checks it first.
        listening = server.listen(address);
        server.watchClient(session.socket());
        session.ServerName = server.serverName();
        session.UserName = QStringLiteral("ann");
        session.Password = QStringLiteral("secret");
        // The preview length is what the session puts after each TOP number, so the scripts expect
        // "TOP i 2".
        session.Lines2Preview = 2;
        // Long enough never to end a healthy wait, short enough that a
        // wait that should have ended fails the test instead of hanging it.
        session.ServerTimeout = 10;
    }

    /// Runs one Go and lets the server see everything the client sent.
    int go()
    {
        // Go returns 0 when the run ends before login is complete and 1 once it is past login.
        // That is what badInput's wantResult column encodes: greeting, USER and PASS failures give
        // 0, and STAT or TOP failures give 1.
        const int result = session.Go();
        // When no connection was made (refused Go, bad port), the wait is skipped, so those tests
        // do not each spend five seconds here. Otherwise the event loop runs until the server has
        // seen the close, so clientLines() holds everything sent.
        if (server.connectionCount() > 0)
            closed = QTest::qWaitFor([this] { return server.clientClosed(); }, 5000);
        return result;
    }

    // Must be declared before `session`, whose constructor takes its address.
    RecordingStrip strip;
    FakePopServer server;
    PopSession session { &strip };
    // Counts Done emissions; it is built after `session` because it needs the object to exist.
    QSignalSpy done { &session, &PopSession::Done };
    bool listening = false;
    /// The client closed its connection by the end of go().
    bool closed = false;
};

// Script steps: "S:" is a line the server sends with a line end added, "C:" is a line the client
// must send, and "R:" is raw bytes sent exactly as given. Bare words such as "hangup" and "stall"
// are server actions.
QList<QByteArray> login()
{
    return { "S: +OK POP3 ready", "C: USER ann", "S: +OK", "C: PASS secret", "S: +OK logged in" };
}

// What the client sends during `login()`, the prefix of every successful run's clientLines().
const QStringList LoginLines { QStringLiteral("USER ann"), QStringLiteral("PASS secret") };

QByteArray topReply(int i)
{
    const QByteArray n = QByteArray::number(i);
    return "+OK top follows\r\n"
           "Return-Path: <s"
        + n + "@example.org>\r\nFrom: Sender " + n + " <s" + n + "@example.org>\r\nSubject: Subject " + n
        + "\r\nDate: Mon, " + n + " Jan 2024 10:00:00 +0000\r\n\r\nFirst line " + n + "\r\n..dotted\r\n.\r\n";
}

/// The steps of a "Get Headers" job with `count` messages, after login.
QList<QByteArray> headersJob(int count)
{
    // The size 4711 is never checked; only the count matters.
    QList<QByteArray> steps { "C: STAT", "S: +OK " + QByteArray::number(count) + " 4711" };
    // One TOP per message, numbered from 1 as in the STAT count, each answered in a single raw
    // write.
    for (int i = 1; i <= count; ++i)
        steps << "C: TOP " + QByteArray::number(i) + " 2"
              << "R: " + topReply(i);
    // The server hangs up after answering QUIT, as a real one would.
    steps << "C: QUIT"
          << "S: +OK bye"
          << "hangup";
    return steps;
}

// The client lines the script above expects, with the login lines first. jobs() drops those two
// with mid(2) because it adds LoginLines itself.
QStringList headersLines(int count)
{
    QStringList lines = LoginLines;
    lines << QStringLiteral("STAT");
    for (int i = 1; i <= count; ++i)
        lines << QStringLiteral("TOP %1 2").arg(i);
    lines << QStringLiteral("QUIT");
    return lines;
}

// A port nobody listens on: taken from the system, then given back.
quint16 closedPort()
{
    // Port 0 lets the system choose a free port. Closing the probe gives it back, so a connect to
    // it right afterwards is expected to be refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// Each slot runs against its own Harness, so no server, socket or strip state carries over between
// tests or data rows.
class TestPopSession : public QObject
{
    Q_OBJECT
private slots:
    void getHeaders();
    void greetingInPieces_data();
    void greetingInPieces();
    void stat_data();
    void stat();
    void jobs_data();
    void jobs();
    void headerFields_data();
    void headerFields();
    void topInPieces_data();
    void topInPieces();
    void badInput_data();
    void badInput();
    void stopWhileWaiting();
    void stopIdle();
    void nestedSessionWhileStalled();
    void goRefused();
    void failureDoesNotReachNextSession();
    void serverNames_data();
    void serverNames();
    void badPort_data();
    void badPort();
    void replyTooLarge();
};

// A full headers job for three messages, checked for the lines sent, the status text at each step
// and what is stored per message.
void TestPopSession::getHeaders()
{
    Harness h;
    QVERIFY(h.listening);
    h.server.addScenario(login() + headersJob(3));
    QStringList statusAtTop;
    // The status is sampled when each TOP reaches the server, before the reply is sent. It gains
    // one dot per message: "Getting messages..." for TOP 1, then four dots, then five.
    connect(&h.server, &FakePopServer::lineReceived, this, [&](const QString &line) {
        if (line.startsWith(QLatin1String("TOP ")))
            statusAtTop << h.strip.info;
    });

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(), headersLines(3));
    QCOMPARE(h.done.count(), 1);
    // Once the run has ended, the status line is left empty.
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(statusAtTop,
        QStringList({ QStringLiteral("Getting messages..."), QStringLiteral("Getting messages...."),
            QStringLiteral("Getting messages.....") }));
    // The badge is written once, from the STAT count; the headers job itself does not touch it
    // again.
    QCOMPARE(h.strip.badges, QStringList({ QStringLiteral("3") }));
    QCOMPARE(h.session.TotalMails, qint16(3));
    QVERIFY(h.session.SessionClosed);
    QCOMPARE(h.server.connectionCount(), 1);
    // Messages is indexed by POP message number, so three messages give size 4, and entry 0 stays
    // empty.
    QCOMPARE(h.session.Messages.size(), 4);
    QCOMPARE(h.session.Messages[0].Body, QString());
    for (int i = 1; i <= 3; ++i) {
        const MailHeader &m = h.session.Messages[i];
        // Field values keep the blank that follows the colon, hence the leading space.
        QCOMPARE(m.From, QStringLiteral(" Sender %1 <s%1@example.org>").arg(i));
        QCOMPARE(m.Subject, QStringLiteral(" Subject %1").arg(i));
        QCOMPARE(m.Date, QStringLiteral(" Mon, %1 Jan 2024 10:00:00 +0000").arg(i));
        QCOMPARE(m.Body, QString::fromLatin1(topReply(i)));
    }
}

// Each row replaces only the greeting step; the login and job that follow are the same every time.
void TestPopSession::greetingInPieces_data()
{
    QTest::addColumn<QList<QByteArray>>("greeting");
    // The head alone ends the greeting wait; the rest of the line comes
    // after USER has gone out and must not spoil USER's reply.
    QTest::newRow("+OK, then the rest") << QList<QByteArray> { "R: +OK", "R:  POP3 ready\r\n" };
    QTest::newRow("+OK, the rest in three")
        << QList<QByteArray> { "R: +OK", "R:  POP3", "R:  ready\r", "R: \n" };
    // A lone "+" must not end the greeting wait; only once "+OK" is complete may USER go out.
    QTest::newRow("head split") << QList<QByteArray> { "R: +", "R: O", "R: K ready\r\n" };
    // The LF that finishes the greeting line arrives after USER and must not be taken as USER's
    // reply.
    QTest::newRow("+OK and CR, then LF") << QList<QByteArray> { "R: +OK\r", "R: \n" };
}

void TestPopSession::greetingInPieces()
{
    QFETCH(QList<QByteArray>, greeting);
    Harness h;
    QVERIFY(h.listening);
    // mid(1) drops the scripted one-line greeting, so the row's pieces take its place.
    h.server.addScenario(greeting + login().mid(1) + headersJob(1));

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(), headersLines(1));
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(h.session.Messages.value(1).Body, QString::fromLatin1(topReply(1)));
}

// Each row is one STAT reply, with or without a headers job chosen, and the effect it should have
// on the count, badge, status and lines sent.
void TestPopSession::stat_data()
{
    QTest::addColumn<QByteArray>("statReply");
    QTest::addColumn<bool>("getHeaders");
    QTest::addColumn<QList<QByteArray>>("after");
    QTest::addColumn<int>("wantTotal");
    QTest::addColumn<QStringList>("wantBadges");
    QTest::addColumn<QString>("wantStatus");
    QTest::addColumn<QStringList>("wantLines");

    const QList<QByteArray> quit { "C: QUIT", "S: +OK bye" };
    const QStringList statQuit { QStringLiteral("STAT"), QStringLiteral("QUIT") };
    // Before each row the strip shows 5 messages from an earlier check.
    QTest::newRow("count and size") << QByteArray("+OK 12 345") << false << quit << 12 << QStringList { "12" }
                                    << QString() << statQuit;
    // With headers chosen and an empty mailbox, the badge is written twice, no TOP is sent and
    // QUIT follows at once.
    QTest::newRow("empty mailbox") << QByteArray("+OK 0 0") << true << quit << 0 << QStringList { "0", "0" }
                                   << QString() << statQuit;
    QTest::newRow("no number") << QByteArray("+OK") << true << quit << 0 << QStringList { "0", "0" }
                               << QString() << statQuit;
    // 32767 is the largest value that fits the qint16 TotalMails; one more is refused.
    QTest::newRow("largest count") << QByteArray("+OK 32767 1") << false << quit << 32767
                                   << QStringList { "32767" } << QString() << statQuit;
    // A count that does not fit leaves TotalMails at its earlier 5 and the badge untouched, and
    // sets the status instead.
    QTest::newRow("count above 32767") << QByteArray("+OK 32768 1") << true << quit << 5 << QStringList()
                                       << QStringLiteral("Too many messages") << statQuit;
    QTest::newRow("count beyond 64 bits")
        << QByteArray("+OK 123456789012345678901234567890 1") << true << quit << 5 << QStringList()
        << QStringLiteral("Too many messages") << statQuit;
    // "|" splits the reply into arrivals: the count must not be read before
    // its line is whole.
    QTest::newRow("count split across arrivals")
        << QByteArray("+OK 2|5 300") << false << quit << 25 << QStringList { "25" } << QString() << statQuit;
    // A refused STAT leaves an empty badge and shows the raw reply, line end included, as the
    // status. No QUIT is scripted or expected after it.
    QTest::newRow("refused") << QByteArray("-ERR mailbox locked") << true << QList<QByteArray>() << 5
                             << QStringList { "" } << QStringLiteral("-ERR mailbox locked\r\n")
                             << QStringList { "STAT" };
}

void TestPopSession::stat()
{
    QFETCH(QByteArray, statReply);
    QFETCH(bool, getHeaders);
    QFETCH(QList<QByteArray>, after);
    QFETCH(int, wantTotal);
    QFETCH(QStringList, wantBadges);
    QFETCH(QString, wantStatus);
    QFETCH(QStringList, wantLines);

    Harness h;
    QVERIFY(h.listening);
    // When `get` is false, STAT is followed straight by QUIT. The rows that set it true all end
    // before any TOP, through an empty mailbox or an error.
    h.strip.get = getHeaders;
    h.strip.mailNo = QStringLiteral("5");
    // The earlier state lets the test see what STAT changes: TotalMails keeps 5 when the count is
    // refused, and the three Messages, with "kept" at index 2, are never touched by a run without
    // TOP.
    h.session.TotalMails = 5;
    h.session.Messages.resize(3);
    h.session.Messages[2].Subject = QStringLiteral("kept");
    QList<QByteArray> reply { "C: STAT" };
    // "+OK 2|5 300" becomes the raw writes "+OK 2" and "5 300\r\n", and only the last gets the
    // line end; reading before the line is whole would give 2 instead of 25.
    if (statReply.contains('|')) {
        const QList<QByteArray> pieces = statReply.split('|');
        for (qsizetype i = 0; i < pieces.size(); ++i)
            reply << "R: " + pieces[i] + (i + 1 == pieces.size() ? "\r\n" : "");
    } else {
        // Without a split, the reply goes out as one line and the server adds its line end.
        reply << "S: " + statReply;
    }
    h.server.addScenario(login() + reply + after);

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(), LoginLines + wantLines);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, wantStatus);
    QCOMPARE(h.strip.badges, wantBadges);
    QCOMPARE(h.session.TotalMails, qint16(wantTotal));
    QCOMPARE(h.session.Messages.size(), 3);
    QCOMPARE(h.session.Messages[2].Subject, QStringLiteral("kept"));
    QCOMPARE(h.server.connectionCount(), 1);
}

// Rows cover the delete jobs: every message, a single number, and numbers that do not count as a
// choice.
void TestPopSession::jobs_data()
{
    QTest::addColumn<bool>("del");
    QTest::addColumn<bool>("delAll");
    QTest::addColumn<QString>("delNo");
    QTest::addColumn<QList<QByteArray>>("job");
    QTest::addColumn<QStringList>("wantLines");
    QTest::addColumn<QStringList>("wantBadges");
    QTest::addColumn<int>("wantTotal");

    // The badge counts down after each DELE, 3, 2, 1, 0, while TotalMails keeps the STAT count of
    // 3.
    QTest::newRow("DEL ALL") << false << true << QString()
                             << QList<QByteArray> { "C: STAT", "S: +OK 3 300", "C: DELE 1", "S: +OK",
                                    "C: DELE 2", "S: +OK", "C: DELE 3", "S: +OK", "C: QUIT", "S: +OK" }
                             << QStringList { "STAT", "DELE 1", "DELE 2", "DELE 3", "QUIT" }
                             << QStringList { "3", "2", "1", "0" } << 3;
    // A -ERR to DELE still lowers the badge and does not stop the remaining deletes.
    QTest::newRow("DEL ALL, refusals not judged")
        << false << true << QString()
        << QList<QByteArray> { "C: STAT", "S: +OK 2 300", "C: DELE 1", "S: -ERR no", "C: DELE 2",
               "S: -ERR no", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "DELE 1", "DELE 2", "QUIT" } << QStringList { "2", "1", "0" } << 2;
    // The number is sent even when it is above the STAT count, and the badge still drops by one,
    // from 5 to 4.
    QTest::newRow("Del this mail: beyond the count")
        << true << false << QStringLiteral("7")
        << QList<QByteArray> { "C: STAT", "S: +OK 5 500", "C: DELE 7", "S: -ERR no such message", "C: QUIT",
               "S: +OK" }
        << QStringList { "STAT", "DELE 7", "QUIT" } << QStringList { "5", "4" } << 5;
    QTest::newRow("Del this mail: 2")
        << true << false << QStringLiteral("2")
        << QList<QByteArray> { "C: STAT", "S: +OK 5 500", "C: DELE 2", "S: +OK", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "DELE 2", "QUIT" } << QStringList { "5", "4" } << 5;
    // Del wins over DEL ALL when both read as selected.
    QTest::newRow("Del this mail: before DEL ALL")
        << true << true << QStringLiteral("1")
        << QList<QByteArray> { "C: STAT", "S: +OK 2 500", "C: DELE 1", "S: +OK", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "DELE 1", "QUIT" } << QStringList { "2", "1" } << 2;
    // A number of 0, a negative one or an empty one is not taken as a message to delete; the
    // session runs a headers job instead, even though `get` is false.
    for (const QString &number : { QStringLiteral("0"), QStringLiteral("-3"), QString() }) {
        QTest::addRow("Del this mail: \"%s\" fetches headers", qPrintable(number))
            << true << false << number << headersJob(1) << headersLines(1).mid(2) << QStringList { "1" } << 1;
    }
}

void TestPopSession::jobs()
{
    QFETCH(bool, del);
    QFETCH(bool, delAll);
    QFETCH(QString, delNo);
    QFETCH(QList<QByteArray>, job);
    QFETCH(QStringList, wantLines);
    QFETCH(QStringList, wantBadges);
    QFETCH(int, wantTotal);

    Harness h;
    QVERIFY(h.listening);
    // Headers are not chosen, so whatever runs beyond STAT and QUIT comes from the delete settings
    // alone.
    h.strip.get = false;
    h.strip.del = del;
    h.strip.delAll = delAll;
    h.strip.delNo = delNo;
    h.server.addScenario(login() + job);

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(), LoginLines + wantLines);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(h.strip.badges, wantBadges);
    QCOMPARE(h.session.TotalMails, qint16(wantTotal));
}

// Each row is one TOP reply and the From, Subject and Date that should be read from it, with an
// empty string where nothing is found.
void TestPopSession::headerFields_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("date");

    QTest::newRow("blank after the colon stays")
        << QByteArray("+OK\r\nFrom: Ann <a@x>\r\nSubject:Hi\r\nDate:  Tue\r\n\r\n.\r\n") << " Ann <a@x>"
        << "Hi"
        << "  Tue";
    // The search for "Date:" matches inside "X-Original-Date:" first, so Date is read as " Mon".
    QTest::newRow("longer header name first")
        << QByteArray("+OK\r\nX-Original-Date: Mon\r\nDate: Tue\r\nFrom: b\r\nSubject: s\r\n\r\n.\r\n")
        << " b"
        << " s"
        << " Mon";
    // Only the text up to the first line end is kept; continuation lines are left out.
    QTest::newRow("continued header gives its first line")
        << QByteArray("+OK\r\nSubject: first\r\n second\r\nFrom: Bob\r\n <b@x>\r\nDate: d\r\n\r\n.\r\n")
        << " Bob"
        << " first"
        << " d";
    QTest::newRow("empty headers") << QByteArray("+OK\r\nFrom:\r\nSubject:\r\nDate:\r\n\r\n.\r\n") << ""
                                   << ""
                                   << "";
    QTest::newRow("one tag missing") << QByteArray("+OK\r\nFrom: a\r\nDate: d\r\n\r\nbody\r\n.\r\n") << " a"
                                     << ""
                                     << " d";
    QTest::newRow("all tags missing") << QByteArray("+OK\r\nX-A: 1\r\n\r\nbody\r\n.\r\n") << ""
                                      << ""
                                      << "";
    QTest::newRow("tags are case-sensitive")
        << QByteArray("+OK\r\nfrom: a\r\nSUBJECT: b\r\ndate: c\r\n\r\n.\r\n") << ""
        << ""
        << "";
    // The search runs over the whole reply, body included, and the first match wins.
    QTest::newRow("first occurrence, body included")
        << QByteArray("+OK\r\nX-A: 1\r\n\r\nFrom: body\r\nFrom: later\r\n.\r\n") << " body"
        << ""
        << "";
    // The status line is searched too, so " none" is taken before the real Subject header.
    QTest::newRow("tag in the status line")
        << QByteArray("+OK Subject: none\r\nSubject: real\r\n\r\n.\r\n") << ""
        << " none"
        << "";
    // Bytes above 127 map one to one onto Latin-1 characters, without any decoding.
    QTest::newRow("Latin-1 kept byte for byte") << QByteArray("+OK\r\nFrom: J\xfcrgen \xa4\r\n\r\n.\r\n")
                                                << QString::fromLatin1(" J\xfcrgen \xa4") << ""
                                                << "";
}

void TestPopSession::headerFields()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, from);
    QFETCH(QString, subject);
    QFETCH(QString, date);

    Harness h;
    QVERIFY(h.listening);
    // One message, so its reply lands in Messages[1].
    h.server.addScenario(login()
        + QList<QByteArray> { "C: STAT", "S: +OK 1 10", "C: TOP 1 2", "R: " + reply, "C: QUIT", "S: +OK" });

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.session.Messages.size(), 2);
    const MailHeader &m = h.session.Messages[1];
    QCOMPARE(m.From, from);
    QCOMPARE(m.Subject, subject);
    QCOMPARE(m.Date, date);
    // The Body is the whole raw reply read as Latin-1, status line included.
    QCOMPARE(m.Body, QString::fromLatin1(reply));
}

// Rows split one TOP reply at different points to check that the reply is only taken as finished
// at its real end. `whole` ends in "\r\n..dotted\r\n.\r\n".
void TestPopSession::topInPieces_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");

    const QByteArray whole = topReply(1);
    const qsizetype end = whole.size();
    // Splitting two bytes before the end leaves the first piece ending in "\r\n.".
    QTest::newRow("terminator: CR LF . | CR LF")
        << QList<QByteArray> { whole.left(end - 2), whole.mid(end - 2) };
    QTest::newRow("terminator: CR LF . CR | LF")
        << QList<QByteArray> { whole.left(end - 1), whole.mid(end - 1) };
    // Splitting four bytes before the end leaves only the CR of the line before the dot in the
    // first piece.
    QTest::newRow("terminator: CR | LF . CR LF")
        << QList<QByteArray> { whole.left(end - 4), whole.mid(end - 4) };
    // The five pieces are the last five bytes, one at a time, after everything before them.
    QTest::newRow("terminator: byte by byte")
        << QList<QByteArray> { whole.left(end - 5), "\r", "\n", ".", "\r", "\n" };
    QList<QByteArray> sevens;
    // Fixed chunks of seven bytes; the last one holds whatever is left.
    for (qsizetype at = 0; at < end; at += 7)
        sevens << whole.mid(at, 7);
    QTest::newRow("seven bytes at a time") << sevens;
    // A dot-stuffed line ".." followed by CR LF looks like the end for a
    // moment when the pieces break right after it.
    QTest::newRow("dot-stuffed line at a piece end")
        << QList<QByteArray> { "+OK\r\nFrom: a\r\n\r\n..\r\n", "more\r\n.\r\n" };
}

// The pieces are scripted as separate raw writes that follow one another.
void TestPopSession::topInPieces()
{
    QFETCH(QList<QByteArray>, pieces);

    Harness h;
    QVERIFY(h.listening);
    QList<QByteArray> steps = login() + QList<QByteArray> { "C: STAT", "S: +OK 1 10", "C: TOP 1 2" };
    for (const QByteArray &piece : pieces)
        steps << "R: " + piece;
    steps << "C: QUIT"
          << "S: +OK";
    h.server.addScenario(steps);

    QCOMPARE(h.go(), 1);

    // An early end of the wait would send QUIT while pieces are still to
    // come, and the record would lack them.
    QCOMPARE(h.server.mismatches(), QStringList());
    // Every scripted step was used, so no piece was left unsent when the client sent QUIT.
    QVERIFY(h.server.scenarioFinished());
    QCOMPARE(h.server.clientLines(), headersLines(1));
    QCOMPARE(h.done.count(), 1);
    // The stored Body equals the pieces joined back together, so no piece was lost or doubled.
    QCOMPARE(h.session.Messages.value(1).Body, QString::fromLatin1(pieces.join()));
}

// `timeout` replaces ServerTimeout; the rows that end in "stall" use 1 so their waits run out
// quickly.
void TestPopSession::badInput_data()
{
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QStringList>("wantLines");
    QTest::addColumn<QString>("wantStatus");
    QTest::addColumn<int>("wantResult");

    const QList<QByteArray> stat { "C: STAT", "S: +OK 2 20" };
    const QStringList toTop = LoginLines + QStringList { "STAT", "TOP 1 2" };
    // Unexpected replies are shown after this prefix without their line end, for example
    // "Unexpected reply: OK".
    const QString unexpected = QStringLiteral("Unexpected reply: ");

    QTest::newRow("greeting neither +OK nor -ER")
        << QList<QByteArray> { "S: * OK IMAP4 ready", "stall" } << 10 << QStringList()
        << unexpected + "* OK IMAP4 ready" << 0;
    // A refused greeting shows the raw line, line end included, and nothing is sent.
    QTest::newRow("greeting -ERR") << QList<QByteArray> { "S: -ERR busy", "stall" } << 10 << QStringList()
                                   << QStringLiteral("-ERR busy\r\n") << 0;
    QTest::newRow("USER reply neither") << QList<QByteArray> { "S: +OK", "C: USER ann", "S: OK", "stall" }
                                        << 10 << QStringList { "USER ann" } << unexpected + "OK" << 0;
    // A USER refusal is reported with this fixed text, not with the server's reply.
    QTest::newRow("USER refused") << QList<QByteArray> { "S: +OK", "C: USER ann", "S: -ERR who?", "stall" }
                                  << 10 << QStringList { "USER ann" } << QStringLiteral("Login failured!")
                                  << 0;
    QTest::newRow("PASS refused") << QList<QByteArray> { "S: +OK", "C: USER ann", "S: +OK", "C: PASS secret",
        "S: -ERR wrong", "stall" } << 10
                                  << LoginLines << QStringLiteral("Login failured!") << 0;
    QTest::newRow("STAT reply neither") << login() + QList<QByteArray> { "C: STAT", "S: 2 20", "stall" } << 10
                                        << LoginLines + QStringList { "STAT" } << unexpected + "2 20" << 1;
    QTest::newRow("TOP reply neither")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: From: a\r\n", "stall" } << 10 << toTop
        << unexpected + "From: a" << 1;
    // The partial TOP reply received before the hang-up becomes the status text.
    QTest::newRow("TOP without terminator, hang-up")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: +OK\r\nFrom: a\r\n\r\nbody\r\n", "hangup" }
        << 10 << toTop << QStringLiteral("+OK\r\nFrom: a\r\n\r\nbody\r\n") << 1;
    QTest::newRow("TOP without terminator, reset")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: +OK\r\nFrom: a\r\n", "reset" } << 10
        << toTop << QStringLiteral("+OK\r\nFrom: a\r\n") << 1;
    QTest::newRow("TOP without terminator, stall")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: +OK\r\nFrom: a\r\n", "stall" } << 1 << toTop
        << QStringLiteral("+OK\r\nFrom: a\r\n") << 1;
    QTest::newRow("TOP with no line end, hang-up")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: +OK 20 octets", "hangup" } << 10 << toTop
        << QStringLiteral("+OK 20 octets") << 1;
    // "+OK" alone is enough to send USER; the hang-up then reports the closed connection, not the
    // partial greeting.
    QTest::newRow("greeting with no line end, hang-up")
        << QList<QByteArray> { "R: +OK ready", "C: USER ann", "hangup" } << 10 << QStringList { "USER ann" }
        << QStringLiteral("Connection closed by server") << 0;
    QTest::newRow("greeting with no line end, stall")
        << QList<QByteArray> { "R: +OK ready", "stall" } << 1 << QStringList { "USER ann" }
        << QStringLiteral("No answer from server") << 0;
    QTest::newRow("hang-up before the greeting") << QList<QByteArray> { "hangup" } << 10 << QStringList()
                                                 << QStringLiteral("Connection closed by server") << 0;
    QTest::newRow("stall before the greeting") << QList<QByteArray> { "stall" } << 1 << QStringList()
                                               << QStringLiteral("No answer from server") << 0;
    QTest::newRow("hang-up after PASS") << login().mid(0, 4) + QList<QByteArray> { "hangup" } << 10
                                        << LoginLines << QStringLiteral("Connection closed by server") << 0;
    // After PASS, the partial "+" that came before the hang-up is shown as the status.
    QTest::newRow("part of the PASS reply, hang-up")
        << login().mid(0, 4) + QList<QByteArray> { "R: +", "hangup" } << 10 << LoginLines
        << QStringLiteral("+") << 0;
    QTest::newRow("stall after PASS") << login().mid(0, 4) + QList<QByteArray> { "stall" } << 1 << LoginLines
                                      << QStringLiteral("No answer from server") << 0;
    // The status shows the garbage without its last two bytes, just as the other unexpected
    // replies appear without their line end.
    QTest::newRow("garbage for STAT")
        << login() + QList<QByteArray> { "C: STAT", "garbage", "stall" } << 10
        << LoginLines + QStringList { "STAT" }
        << unexpected + QString::fromLatin1(FakePopServer::garbageBytes()).chopped(2) << 1;
}

void TestPopSession::badInput()
{
    QFETCH(QList<QByteArray>, steps);
    QFETCH(int, timeout);
    QFETCH(QStringList, wantLines);
    QFETCH(QString, wantStatus);
    QFETCH(int, wantResult);

    Harness h;
    QVERIFY(h.listening);
    // Set before Go so that this row's limit applies to every wait in the run.
    h.session.ServerTimeout = timeout;
    h.server.addScenario(steps);

    QCOMPARE(h.go(), wantResult);

    // On failure, prints every mismatch the server recorded.
    QVERIFY2(h.server.mismatches().isEmpty(), qPrintable(h.server.mismatches().join(u'\n')));
    // Every failure path ends with the client closing its connection.
    QVERIFY(h.server.clientClosed());
    QCOMPARE(h.server.clientLines(), wantLines);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, wantStatus);
    QVERIFY(h.session.SessionClosed);
    // A failure never leads to a second connection attempt.
    QCOMPARE(h.server.connectionCount(), 1);
    // Before STAT nothing touches the badge; a failure after it leaves it.
    QVERIFY(h.strip.badges.size() <= 1);
}

// StopIt arrives while the session waits on the third of five TOPs; the server stays silent from
// then on.
void TestPopSession::stopWhileWaiting()
{
    Harness h;
    QVERIFY(h.listening);
    QList<QByteArray> steps = login() + QList<QByteArray> { "C: STAT", "S: +OK 5 500" };
    for (int i = 1; i <= 2; ++i)
        steps << "C: TOP " + QByteArray::number(i) + " 2"
              << "R: " + topReply(i);
    steps << "C: TOP 3 2"
          << "stall";
    h.server.addScenario(steps);
    int nestedGo = -1;
    connect(&h.server, &FakePopServer::lineReceived, this, [&](const QString &line) {
        if (line == QLatin1String("TOP 3 2")) {
            // Stop comes from a handler that runs inside the TOP 3 wait.
            QTimer::singleShot(0, this, [&] {
                // A Go nested inside the running session returns 0 without starting anything.
                nestedGo = h.session.Go();
                h.session.StopIt();
            });
        }
    });

    // Even when stopped mid-job, the run past login returns 1 and sends QUIT.
    QCOMPARE(h.go(), 1);

    QCOMPARE(nestedGo, 0);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(),
        LoginLines + QStringList({ "STAT", "TOP 1 2", "TOP 2 2", "TOP 3 2", "QUIT" }));
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(h.strip.infos.last(), QString());
    QCOMPARE(h.strip.badges, QStringList { "5" });
    // Messages holds slots up to the message being fetched, not the STAT count of 5, and the
    // unanswered third slot stays empty.
    QCOMPARE(h.session.Messages.size(), 4);
    QCOMPARE(h.session.Messages[2].Body, QString::fromLatin1(topReply(2)));
    QCOMPARE(h.session.Messages[3].Body, QString());
    QCOMPARE(h.session.Messages[3].From, QString());
    QVERIFY(h.session.SessionClosed);

    // Nothing more goes out later either, and the strip can check again.
    h.server.addScenario(login() + headersJob(1));
    QCOMPARE(h.go(), 1);
    // USER, PASS, STAT, three TOPs and QUIT: no line was sent on the first connection after the
    // stop.
    QCOMPARE(h.server.clientLines(0).size(), 7);
    QCOMPARE(h.server.clientLines(1), headersLines(1));
    QCOMPARE(h.done.count(), 2);
}

// Two harnesses, each with its own strip, server and session, check that one session's wait does
// not block or disturb another.
void TestPopSession::nestedSessionWhileStalled()
{
    Harness stalled;
    Harness other;
    QVERIFY(stalled.listening);
    QVERIFY(other.listening);
    // No limit: only Stop ends this wait.
    stalled.session.ServerTimeout = 0;
    stalled.server.addScenario({ "stall" });
    other.server.addScenario(login() + headersJob(2));
    int otherResult = -1;
    // The single-shot callback runs from the event loop inside `stalled.go()`, while that session
    // waits for its greeting.
    QTimer::singleShot(0, this, [&] {
        QVERIFY(QTest::qWaitFor([&] { return stalled.server.connectionCount() == 1; }, 5000));
        // Another strip's whole session runs inside the stalled wait.
        otherResult = other.go();
        stalled.session.StopIt();
    });

    // Stopped before login was complete, so the result is 0.
    QCOMPARE(stalled.go(), 0);

    QCOMPARE(otherResult, 1);
    QCOMPARE(other.done.count(), 1);
    QCOMPARE(other.server.clientLines(), headersLines(2));
    QCOMPARE(other.strip.info, QString());
    QCOMPARE(stalled.done.count(), 1);
    QCOMPARE(stalled.strip.info, QString());
    // QUIT is sent on stop even though no greeting ever arrived.
    QCOMPARE(stalled.server.clientLines(), QStringList { "QUIT" });
    QVERIFY(stalled.session.SessionClosed);
}

// StopIt without Go still emits Done and clears the status each time it is called. It makes no
// connection and never writes the badge.
void TestPopSession::stopIdle()
{
    Harness h;
    h.strip.info = QStringLiteral("old text");
    h.session.StopIt();
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QString());
    QVERIFY(h.session.SessionClosed);
    h.session.StopIt();
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.server.connectionCount(), 0);
    QVERIFY(h.strip.badges.isEmpty());
}

// A `checked` of 0 makes Go return 0 before doing anything: no Done, no connection and no status
// write.
void TestPopSession::goRefused()
{
    Harness h;
    QVERIFY(h.listening);
    h.strip.checked = 0;
    QCOMPARE(h.session.Go(), 0);
    // Lets any Done posted through the event loop arrive before it is counted.
    QCoreApplication::processEvents();
    QCOMPARE(h.done.count(), 0);
    QCOMPARE(h.server.connectionCount(), 0);
    QVERIFY(h.strip.infos.isEmpty());

    // A greyed tick counts as ticked; a Go nested in the open session is
    // refused without a Done of its own.
    h.strip.checked = 2;
    h.server.addScenario(login() + headersJob(1));
    QList<int> nested;
    connect(&h.server, &FakePopServer::lineReceived, this, [&](const QString &line) {
        // Both nested calls happen while the outer session is open, once during login and once
        // after it.
        if (line == QLatin1String("USER ann") || line == QLatin1String("STAT"))
            nested << h.session.Go();
    });
    QCOMPARE(h.go(), 1);
    QCOMPARE(nested, QList<int>({ 0, 0 }));
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.server.connectionCount(), 1);
    QCOMPARE(h.server.clientLines(), headersLines(1));
}

// A failed connect ends the session with Done and a status, and must leave nothing behind that
// spoils the next Go on the same object.
void TestPopSession::failureDoesNotReachNextSession()
{
    Harness h;
    QVERIFY(h.listening);
    // The host:port form with the freed port.
    h.session.ServerName = QStringLiteral("127.0.0.1:%1").arg(closedPort());
    QCOMPARE(h.session.Go(), 0);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QStringLiteral("Connection refused"));
    QVERIFY(h.session.SessionClosed);

    h.session.ServerName = h.server.serverName();
    h.server.addScenario(login() + headersJob(2));
    QCOMPARE(h.go(), 1);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(h.server.clientLines(), headersLines(2));
    // Two messages give size 3, so no entry from the failed session carried over.
    QCOMPARE(h.session.Messages.size(), 3);
}

void TestPopSession::serverNames_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("IPv4 with port") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6 with port") << QStringLiteral("::1");
}

void TestPopSession::serverNames()
{
    QFETCH(QString, address);
    // The server listens on the row's address; the name it reports is expected to end in ":port".
    Harness h { QHostAddress(address) };
    if (!h.listening)
        QSKIP("no loopback for this address family");
    h.session.ServerName = h.server.serverName();
    QVERIFY(h.session.ServerName.endsWith(QLatin1Char(':') + QString::number(h.server.port())));
    h.server.addScenario(login() + headersJob(1));
    QCOMPARE(h.go(), 1);
    QCOMPARE(h.server.clientLines(), headersLines(1));
    QCOMPARE(h.done.count(), 1);
}

// Ports that are zero, above 65535, not a number, negative, and the bracketed IPv6 forms.
void TestPopSession::badPort_data()
{
    QTest::addColumn<QString>("serverName");
    QTest::newRow("port 0") << QStringLiteral("127.0.0.1:0");
    QTest::newRow("port 70000") << QStringLiteral("127.0.0.1:70000");
    QTest::newRow("port abc") << QStringLiteral("127.0.0.1:abc");
    QTest::newRow("negative port") << QStringLiteral("localhost:-110");
    QTest::newRow("IPv6 port 0") << QStringLiteral("[::1]:0");
    QTest::newRow("IPv6 port 65536") << QStringLiteral("[::1]:65536");
}

void TestPopSession::badPort()
{
    QFETCH(QString, serverName);
    Harness h;
    QVERIFY(h.listening);
    h.session.ServerName = serverName;
    // The port is refused before any connection: Go returns 0, and Done follows once events have
    // been processed.
    QCOMPARE(h.session.Go(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(h.done.count(), 1);
    // Only the start of the status is fixed; the full text is printed if it does not match.
    QVERIFY2(h.strip.info.startsWith(QLatin1String("Bad port")), qPrintable(h.strip.info));
    QCOMPARE(h.server.connectionCount(), 0);
    QVERIFY(h.session.SessionClosed);
    // The strip is free for the next check.
    h.session.ServerName = h.server.serverName();
    h.server.addScenario(login() + headersJob(1));
    QCOMPARE(h.go(), 1);
    QCOMPARE(h.done.count(), 2);
}

void TestPopSession::replyTooLarge()
{
    Harness h;
    QVERIFY(h.listening);
    // Lines of 998 bytes plus CR LF are added until the reply is just over MaxReplyBytes, then the
    // terminator is appended.
    QByteArray huge = "+OK\r\n";
    const QByteArray line(998, 'x');
    while (huge.size() <= PopSession::MaxReplyBytes)
        huge += line + "\r\n";
    huge += ".\r\n";
    // A stall follows the reply, so if the size limit did not end the wait, the status would be a
    // timeout instead.
    h.server.addScenario(
        login() + QList<QByteArray> { "C: STAT", "S: +OK 2 99999999", "C: TOP 1 2", "R: " + huge, "stall" });

    // The run was past login, so the result is still 1.
    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.clientLines(), LoginLines + QStringList({ "STAT", "TOP 1 2" }));
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QStringLiteral("Reply too large"));
    QCOMPARE(h.session.Messages.size(), 2);
    // The oversized reply is not stored; the message slot exists but stays empty.
    QCOMPARE(h.session.Messages[1].Body, QString());
}

// The test runs with a QCoreApplication and no GUI. The moc include is needed because the Q_OBJECT
// class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestPopSession)
#include "tst_popsession.moc"
