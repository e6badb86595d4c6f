// The session engine against the scripted in-process server: the protocol
// edge cases a real server never produces, and every kind of bad input.

#include "mailformat.h"
#include "popsession.h"
#include "privatehome.h"
#include "scriptedserver.h"
#include "sessionrecorder.h"
#include "socket.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

/// Keeps every status-line and badge write, in order.
using RecordingStrip = SessionRecorder;

/// A strip, a server and a session wired to each other.
struct Harness
{
    explicit Harness(const QHostAddress &address = QHostAddress::LocalHost)
    {
        // The result is kept rather than checked here, so each test can QVERIFY it or, as
        // serverNames does, skip when that address family has no loopback to listen on.
        listening = server.listen(address);
        // The strip hears the session's status and badge writes from here on; every later
        // assertion on strip.info, strip.infos and strip.badges depends on this link being made
        // before any Go.
        strip.listen(&session);
        // Letting the server watch the session's own socket is what lets it report clientClosed()
        // and match each line the client sends against the scenario's "C:" steps.
        server.watchClient(session.socket());
        // The server picks its own port, so the name is taken from it; tests that need a refused
        // or unusable port overwrite ServerName after construction.
        strip.config.ServerName = server.serverName();
        // The user name and password must match the "USER ann" and "PASS secret" lines that
        // login() expects, or every scenario would report a mismatch at USER.
        strip.config.UserName = QStringLiteral("ann");
        strip.config.Password = QStringLiteral("secret");
        // Two preview lines are why every scripted TOP command reads "TOP n 2"; multipartPreview's
        // refetch asks for 2 plus the session's extra lines.
        strip.config.Lines2Preview = 2;
        // Long enough never to end a healthy wait, short enough that a
        // wait that should have ended fails the test instead of hanging it.
        strip.config.ServerTimeout = 10;
    }

    /// Starts a session, waits for its Done (bounded) and lets the server
    /// see everything the client sent. Returns what Go returned.
    int go(int boundMs = 20000)
    {
        // Counting Dones already seen lets go() be called several times on one harness: it waits
        // for one more Done, not for a fixed total.
        const qsizetype before = done.count();
        const int result = strip.go(session);
        // Only a started session is waited for: a refused Go returns 0 and raises no Done, so
        // waiting would only use up the bound. If Done never comes within boundMs, ended stays
        // false and the test that checks it fails instead of hanging.
        if (result == 1)
            ended = QTest::qWaitFor([&] { return done.count() > before; }, boundMs);
        // With no connection made (bad port, refused connect) there is nothing to close. Otherwise
        // waiting for the close makes clientLines() complete, including a QUIT sent just before
        // it.
        if (server.connectionCount() > 0)
            closed = QTest::qWaitFor([this] { return server.clientClosed(); }, 5000);
        return result;
    }

    // The recorder listed in the file's alias: each status line goes to infos in order with the
    // latest in info, and each badge write goes to badges.
    RecordingStrip strip;
    FakePopServer server;
    PopSession session;
    // Members are built in declaration order, so session exists before this spy takes its address;
    // moving done above session would hand the spy an object not yet constructed.
    QSignalSpy done { &session, &PopSession::finished };
    bool listening = false;
    /// The session raised its Done within go()'s bound.
    bool ended = false;
    /// The client closed its connection by the end of go().
    bool closed = false;
};

/// What the server offers, asked once logged in: no PIPELINING, so each
/// TOP waits for the reply before it.
const QByteArray Capabilities = "R: +OK Capability list follows\r\nTOP\r\nUIDL\r\n.\r\n";

/// CAPA before the login refused, as by a server that has none: the
/// password goes with USER and PASS.
const QList<QByteArray> NoCapa { "C: CAPA", "S: -ERR unknown command" };

/// The login, then CAPA answered by `capa`.
QList<QByteArray> loginWith(const QList<QByteArray> &capa)
{
    // The CAPA before login is refused, so the password goes as USER then PASS; after "+OK logged
    // in" the session asks CAPA again, and `capa` supplies that second answer. The greeting is the
    // first step, which greetingInPieces drops with mid(1).
    return QList<QByteArray> { "S: +OK POP3 ready", "C: CAPA", "S: -ERR unknown command", "C: USER ann",
        "S: +OK", "C: PASS secret", "S: +OK logged in", "C: CAPA" }
    + capa;
}

// Answers the second CAPA with Capabilities, which lacks PIPELINING, so scenarios built on it
// expect each TOP only after the reply before it.
QList<QByteArray> login()
{
    return loginWith({ Capabilities });
}

// The client's side of login() in order; tests append their job's commands to it and compare
// against what the server received.
const QStringList LoginLines { QStringLiteral("CAPA"), QStringLiteral("USER ann"),
    QStringLiteral("PASS secret"), QStringLiteral("CAPA") };

// A complete TOP reply whose fields carry i, so records can be told apart: for i = 2 the subject
// is "Subject 2" and the date "Mon, 2 Jan 2024 10:00:00 +0000". The "..dotted" line is dot-stuffed
// and the reply ends with CR LF . CR LF; tests compare Body with the whole reply, so records keep
// these bytes as they came.
QByteArray topReply(int i)
{
    const QByteArray n = QByteArray::number(i);
    return "+OK top follows\r\n"
           "Return-Path: <s"
        + n + "@example.org>\r\nFrom: Sender " + n + " <s" + n + "@example.org>\r\nSubject: Subject " + n
        + "\r\nDate: Mon, " + n + " Jan 2024 10:00:00 +0000\r\n\r\nFirst line " + n + "\r\n..dotted\r\n.\r\n";
}

// For 3 this gives "uid-3"; uidlReply and the id checks both use it, so the two always agree.
QByteArray uidOf(int i)
{
    return "uid-" + QByteArray::number(i);
}

/// A valid reply to "UIDL" for messages 1..count.
QByteArray uidlReply(int count)
{
    // For count 2 the reply is the status line, "1 uid-1", "2 uid-2" and the terminator; for 0 it
    // is the status line and terminator alone.
    QByteArray reply = "+OK unique-id listing follows\r\n";
    for (int i = 1; i <= count; ++i)
        reply += QByteArray::number(i) + ' ' + uidOf(i) + "\r\n";
    return reply + ".\r\n";
}

/// UIDL refused: the session goes on without ids, as before it asked.
const QList<QByteArray> NoUidl { "C: UIDL", "S: -ERR command not supported" };

/// The bound on one reply where a test passes it: a few kilobytes, so that
/// no test waits on bulk I/O.
constexpr qsizetype ReplyBound = 4 * 1024;

/// A TOP reply whose lines go on past ReplyBound.
QByteArray tooLargeTop()
{
    // Each added line is 998 bytes plus CR LF, 1000 in all. Starting from 5 bytes the loop adds
    // lines until the size first exceeds ReplyBound: 4005 is still within 4096, so a fifth line
    // makes 5005. No single line is long, so only the reply's total can trip the bound.
    QByteArray huge = "+OK\r\n";
    const QByteArray line(998, 'x');
    while (huge.size() <= ReplyBound)
        huge += line + "\r\n";
    return huge + ".\r\n";
}

/// A "Get Headers" job with `count` messages from the greeting up to its
/// first TOP, the CAPA after the login answered by `capa`.
QList<QByteArray> fetchWith(int count, const QList<QByteArray> &capa)
{
    // Stops after the UIDL reply so the caller can script the TOPs either back to back or one
    // reply at a time; the size 4711 in the STAT reply is not checked by any test.
    return loginWith(capa)
        + QList<QByteArray> { "C: STAT", "S: +OK " + QByteArray::number(count) + " 4711", "C: UIDL",
              "R: " + uidlReply(count) };
}

/// The steps of a "Get Headers" job with `count` messages, after login.
QList<QByteArray> headersJob(int count)
{
    // UIDL is expected only for a non-empty mailbox, mirroring headersLines; "hangup" after the
    // QUIT reply closes the connection from the server's side.
    QList<QByteArray> steps { "C: STAT", "S: +OK " + QByteArray::number(count) + " 4711" };
    if (count > 0)
        steps << "C: UIDL"
              << "R: " + uidlReply(count);
    for (int i = 1; i <= count; ++i)
        steps << "C: TOP " + QByteArray::number(i) + " 2"
              << "R: " + topReply(i);
    steps << "C: QUIT"
          << "S: +OK bye"
          << "hangup";
    return steps;
}

// Must stay in step with headersJob: the same STAT, conditional UIDL, one TOP per message and
// QUIT, here with LoginLines in front.
QStringList headersLines(int count)
{
    QStringList lines = LoginLines;
    lines << QStringLiteral("STAT");
    if (count > 0)
        lines << QStringLiteral("UIDL");
    for (int i = 1; i <= count; ++i)
        lines << QStringLiteral("TOP %1 2").arg(i);
    lines << QStringLiteral("QUIT");
    return lines;
}

// A port nobody listens on: taken from the system, then given back.
quint16 closedPort()
{
    // Port 0 asks the system for a free port; once the probe closes, nothing listens there, so a
    // connect to it is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// Each xxx_data slot fills QTest's data table for the slot of the same name, and QFETCH reads one
// row per run; slots without a _data partner run once.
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
    void uidlReplies_data();
    void uidlReplies();
    void safeDelete_data();
    void safeDelete();
    void headerFields_data();
    void headerFields();
    void topInPieces_data();
    void topInPieces();
    void pipelinedTops_data();
    void pipelinedTops();
    void pipelineDepth();
    void capaBeforeTops_data();
    void capaBeforeTops();
    void badInput_data();
    void badInput();
    void stopWhileWaiting();
    void stopIdle();
    void sessionsSideBySide_data();
    void sessionsSideBySide();
    void goRefused();
    void failureDoesNotReachNextSession();
    void serverNames_data();
    void serverNames();
    void badPort_data();
    void badPort();
    void replyTooLarge_data();
    void replyTooLarge();
    void trickleEndsAtReplyBound_data();
    void trickleEndsAtReplyBound();
    void doneHandler_data();
    void doneHandler();
    void loginRefusals_data();
    void loginRefusals();
    void loginDelay_data();
    void loginDelay();
    void delAllThenList_data();
    void delAllThenList();
    void untrustedIds_data();
    void untrustedIds();
    void multipartPreview_data();
    void multipartPreview();
    void overSendingServer_data();
    void overSendingServer();
    void topReplyReader_data();
    void topReplyReader();
};

void TestPopSession::getHeaders()
{
    // The whole "Get Headers" path for three messages with no PIPELINING; later tests vary one
    // part of this run at a time.
    Harness h;
    QVERIFY(h.listening);
    h.server.addScenario(login() + headersJob(3));
    QStringList statusAtTop;
    // The status line is sampled as each TOP reaches the server: two dots at the first, one more
    // for every reply already taken, giving "..", "..." and "....".
    connect(&h.server, &FakePopServer::lineReceived, this, [&](const QString &line) {
        if (line.startsWith(QLatin1String("TOP ")))
            statusAtTop << h.strip.info;
    });

    QCOMPARE(h.go(), 1);

    // An empty mismatch list means each client line matched its "C:" step in order; no step was
    // skipped or replaced.
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(), headersLines(3));
    QCOMPARE(h.done.count(), 1);
    // A successful run leaves no status text, even though progress lines were shown during it.
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(statusAtTop,
        QStringList({ QStringLiteral("Getting messages.."), QStringLiteral("Getting messages..."),
            QStringLiteral("Getting messages....") }));
    // The message count is written to the badge exactly once in a fetch with nothing deleted.
    QCOMPARE(h.strip.badges, QStringList({ QStringLiteral("3") }));
    QCOMPARE(h.session.TotalMails, qint16(3));
    QVERIFY(h.session.SessionClosed);
    QCOMPARE(h.server.connectionCount(), 1);
    QVERIFY(h.session.loggedIn());
    QVERIFY(!h.session.isRunning());
    // Records are indexed by message number, so three messages give four slots; slot 0 has an
    // empty body and an empty entry in fetchedIds.
    QCOMPARE(h.session.Messages.size(), 4);
    QCOMPARE(h.session.Messages[0].Body, QByteArray());
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), uidOf(1), uidOf(2), uidOf(3) }));
    for (int i = 1; i <= 3; ++i) {
        // Each of From, Subject and Date is parsed from the raw record, and Uid comes from the
        // UIDL list, not from the TOP reply.
        const MailHeader &m = h.session.Messages[i];
        QCOMPARE(m.Uid, uidOf(i));
        QCOMPARE(m.From(), QStringLiteral("Sender %1 <s%1@example.org>").arg(i));
        QCOMPARE(m.Subject(), QStringLiteral("Subject %1").arg(i));
        QCOMPARE(m.Date(), QStringLiteral("Mon, %1 Jan 2024 10:00:00 +0000").arg(i));
        QCOMPARE(m.Body, topReply(i));
        // A record holds its own bytes and no more (30,000 of them must stay
        // small).
        QCOMPARE(m.Body.capacity(), m.Body.size());
    }
}

void TestPopSession::greetingInPieces_data()
{
    // Each row lists the "R:" pieces the greeting arrives in; the rest of login() follows
    // unchanged.
    QTest::addColumn<QList<QByteArray>>("greeting");
    // The head alone ends the greeting wait; the rest of the line comes
    // after USER has gone out and must not spoil USER's reply.
    QTest::newRow("+OK, then the rest") << QList<QByteArray> { "R: +OK", "R:  POP3 ready\r\n" };
    QTest::newRow("+OK, the rest in three")
        << QList<QByteArray> { "R: +OK", "R:  POP3", "R:  ready\r", "R: \n" };
    // Neither "+" nor "+O" tells "+OK" from "-ERR", so the session must keep waiting for more
    // bytes before it sends anything.
    QTest::newRow("head split") << QList<QByteArray> { "R: +", "R: O", "R: K ready\r\n" };
    // The line end itself is split, so the lone LF in the second piece arrives after CAPA has gone
    // out and must not be taken as CAPA's reply.
    QTest::newRow("+OK and CR, then LF") << QList<QByteArray> { "R: +OK\r", "R: \n" };
}

void TestPopSession::greetingInPieces()
{
    QFETCH(QList<QByteArray>, greeting);
    Harness h;
    QVERIFY(h.listening);
    // mid(1) drops login()'s own greeting step so the row's pieces take its place.
    h.server.addScenario(greeting + login().mid(1) + headersJob(1));

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(), headersLines(1));
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QString());
    // value(1) yields an empty record instead of an out-of-range access when fewer records exist,
    // so a short list fails the comparison cleanly.
    QCOMPARE(h.session.Messages.value(1).Body, topReply(1));
}

void TestPopSession::stat_data()
{
    // The STAT reply, whether the strip asks for headers, the steps after STAT, and the count,
    // badges, status and client lines expected afterwards.
    QTest::addColumn<QByteArray>("statReply");
    QTest::addColumn<bool>("getHeaders");
    QTest::addColumn<QList<QByteArray>>("after");
    QTest::addColumn<int>("wantTotal");
    QTest::addColumn<QStringList>("wantBadges");
    QTest::addColumn<QString>("wantStatus");
    QTest::addColumn<QStringList>("wantLines");

    // When only STAT's outcome matters, QUIT follows it directly; with get set but a count of 0
    // the session also asks nothing more.
    const QList<QByteArray> quit { "C: QUIT", "S: +OK bye" };
    const QStringList statQuit { QStringLiteral("STAT"), QStringLiteral("QUIT") };
    // Before each row the strip shows 5 messages from an earlier check.
    QTest::newRow("count and size") << QByteArray("+OK 12 345") << false << quit << 12 << QStringList { "12" }
                                    << QString() << statQuit;
    // An empty mailbox writes "0" twice, and no UIDL or TOP goes out even though headers were
    // asked for.
    QTest::newRow("empty mailbox") << QByteArray("+OK 0 0") << true << quit << 0 << QStringList { "0", "0" }
                                   << QString() << statQuit;
    QTest::newRow("no number") << QByteArray("+OK") << true << quit << 0 << QStringList { "0", "0" }
                               << QString() << statQuit;
    // 32767 is the largest count the qint16 TotalMails holds; one more is refused as "Too many
    // messages" and leaves the earlier 5 and no badge.
    QTest::newRow("largest count") << QByteArray("+OK 32767 1") << false << quit << 32767
                                   << QStringList { "32767" } << QString() << statQuit;
    QTest::newRow("count above 32767") << QByteArray("+OK 32768 1") << true << quit << 5 << QStringList()
                                       << QStringLiteral("Too many messages") << statQuit;
    // A count too long for any integer type ends the same way as 32768 rather than wrapping into a
    // small number.
    QTest::newRow("count beyond 64 bits")
        << QByteArray("+OK 123456789012345678901234567890 1") << true << quit << 5 << QStringList()
        << QStringLiteral("Too many messages") << statQuit;
    // "|" splits the reply into arrivals: the count must not be read before
    // its line is whole.
    QTest::newRow("count split across arrivals")
        << QByteArray("+OK 2|5 300") << false << quit << 25 << QStringList { "25" } << QString() << statQuit;
    // A refused STAT writes an empty badge, shows the reply line with its line end as the status,
    // and sends no QUIT: the client lines stop at STAT.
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
    // The preset state plays the part of an earlier check, so each row can show which of count,
    // badge and records the new STAT changes.
    h.strip.get = getHeaders;
    h.strip.mailNo = QStringLiteral("5");
    h.session.TotalMails = 5;
    h.session.Messages.resize(3);
    // Record 2 must still read "kept" after every row, so no STAT outcome here rebuilds or clears
    // the records.
    h.session.Messages[2].Body = "+OK\r\nSubject: kept\r\n\r\n.\r\n";
    QList<QByteArray> reply { "C: STAT" };
    // "+OK 2|5 300" becomes the pieces "+OK 2" and "5 300" plus CR LF, and the count must read 25,
    // not 2; only the last piece gets the line end.
    if (statReply.contains('|')) {
        const QList<QByteArray> pieces = statReply.split('|');
        for (qsizetype i = 0; i < pieces.size(); ++i)
            reply << "R: " + pieces[i] + (i + 1 == pieces.size() ? "\r\n" : "");
    } else {
        // A whole line goes as one "S:" step; the refused row's expected status shows such lines
        // reach the client with their CR LF.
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
    QCOMPARE(h.session.Messages[2].Subject(), QStringLiteral("kept"));
    QCOMPARE(h.server.connectionCount(), 1);
}

void TestPopSession::jobs_data()
{
    // del and delAll choose the job, delNo is the number typed for "Del this mail", and the rest
    // are the expected lines, badges, total and status.
    QTest::addColumn<bool>("del");
    QTest::addColumn<bool>("delAll");
    QTest::addColumn<QString>("delNo");
    QTest::addColumn<QList<QByteArray>>("job");
    QTest::addColumn<QStringList>("wantLines");
    QTest::addColumn<QStringList>("wantBadges");
    QTest::addColumn<int>("wantTotal");
    QTest::addColumn<QString>("wantStatus");

    // Each confirmed DELE lowers the badge by one, from 3 to 0, and TotalMails ends at 0.
    QTest::newRow("DEL ALL") << false << true << QString()
                             << QList<QByteArray> { "C: STAT", "S: +OK 3 300", "C: DELE 1", "S: +OK",
                                    "C: DELE 2", "S: +OK", "C: DELE 3", "S: +OK", "C: QUIT", "S: +OK" }
                             << QStringList { "STAT", "DELE 1", "DELE 2", "DELE 3", "QUIT" }
                             << QStringList { "3", "2", "1", "0" } << 0 << QString();
    // A refusal shows and lowers no badge; the other messages still go.
    QTest::newRow("DEL ALL, refusals shown")
        << false << true << QString()
        << QList<QByteArray> { "C: STAT", "S: +OK 3 300", "C: DELE 1", "S: -ERR message 1 is locked",
               "C: DELE 2", "S: +OK", "C: DELE 3", "S: -ERR no", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "DELE 1", "DELE 2", "DELE 3", "QUIT" } << QStringList { "3", "2" } << 2
        << QStringLiteral("-ERR no");
    // The reason may come in pieces; it shows whole.
    QTest::newRow("DEL ALL, refusal in pieces")
        << false << true << QString()
        << QList<QByteArray> { "C: STAT", "S: +OK 1 300", "C: DELE 1", "R: -ER", "R: R locked", "R: \r\n",
               "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "DELE 1", "QUIT" } << QStringList { "1" } << 1
        << QStringLiteral("-ERR locked");
    // A number beyond the count is still sent; the server's refusal becomes the status and the
    // badge stays at 5.
    QTest::newRow("Del this mail: beyond the count")
        << true << false << QStringLiteral("7")
        << QList<QByteArray> { "C: STAT", "S: +OK 5 500", "C: DELE 7", "S: -ERR no such message", "C: QUIT",
               "S: +OK" }
        << QStringList { "STAT", "DELE 7", "QUIT" } << QStringList { "5" } << 5
        << QStringLiteral("-ERR no such message");
    // The badge drops to 4 but TotalMails stays 5 after a single delete.
    QTest::newRow("Del this mail: 2")
        << true << false << QStringLiteral("2")
        << QList<QByteArray> { "C: STAT", "S: +OK 5 500", "C: DELE 2", "S: +OK", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "DELE 2", "QUIT" } << QStringList { "5", "4" } << 5 << QString();
    // Deletes take effect when the session ends; a refused QUIT says they
    // may not have, and the badge goes back.
    QTest::newRow("Del this mail: QUIT refused")
        << true << false << QStringLiteral("2")
        << QList<QByteArray> { "C: STAT", "S: +OK 5 500", "C: DELE 2", "S: +OK", "C: QUIT",
               "S: -ERR some deleted messages not removed" }
        << QStringList { "STAT", "DELE 2", "QUIT" } << QStringList { "5", "4", "5" } << 5
        << QStringLiteral("-ERR some deleted messages not removed");
    // Del wins over DEL ALL when both read as selected.
    QTest::newRow("Del this mail: before DEL ALL")
        << true << true << QStringLiteral("1")
        << QList<QByteArray> { "C: STAT", "S: +OK 2 500", "C: DELE 1", "S: +OK", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "DELE 1", "QUIT" } << QStringList { "2", "1" } << 2 << QString();
    // Zero, a negative number or no number deletes nothing and runs the headers job instead; the
    // expected lines drop LoginLines because jobs() prepends them.
    for (const QString &number : { QStringLiteral("0"), QStringLiteral("-3"), QString() }) {
        QTest::addRow("Del this mail: \"%s\" fetches headers", qPrintable(number))
            << true << false << number << headersJob(1) << headersLines(1).mid(LoginLines.size())
            << QStringList { "1" } << 1 << QString();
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
    QFETCH(QString, wantStatus);

    Harness h;
    QVERIFY(h.listening);
    // With get false, only del, delAll and delNo pick the job, so a row that falls back to headers
    // shows the fallback comes from the number, not from get.
    h.strip.get = false;
    h.strip.del = del;
    h.strip.delAll = delAll;
    h.strip.delNo = delNo;
    h.server.addScenario(login() + job);

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(), LoginLines + wantLines);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, wantStatus);
    QCOMPARE(h.strip.badges, wantBadges);
    QCOMPARE(h.session.TotalMails, qint16(wantTotal));
}

void TestPopSession::uidlReplies_data()
{
    // Each row is the UIDL reply for three messages, as pieces; wantIds says whether the session
    // keeps the list.
    QTest::addColumn<QList<QByteArray>>("reply");
    QTest::addColumn<bool>("wantIds");

    // Three messages; "|" would be a piece boundary, so pieces are listed.
    const QByteArray ok = "+OK\r\n";
    QTest::newRow("valid") << QList<QByteArray> { uidlReply(3) } << true;
    QTest::newRow("valid, in pieces")
        << QList<QByteArray> { "+OK\r\n1 uid", "-1\r\n2 uid-2\r", "\n3 uid-3\r\n.", "\r\n" } << true;
    // 70 characters is the longest id the rows accept, since 71 is refused below; "!~" shows that
    // punctuation within printable ASCII passes.
    QTest::newRow("longest id, widest characters")
        << QList<QByteArray> { ok + "1 " + QByteArray(70, 'x') + "\r\n2 !~\r\n3 uid-3\r\n.\r\n" } << true;
    QTest::newRow("refused") << QList<QByteArray> { "-ERR command not supported\r\n" } << false;
    QTest::newRow("refused, reason in a later piece")
        << QList<QByteArray> { "-ERR", " not now\r\n" } << false;
    // The list must name every message from 1 to the STAT count exactly once, each with a distinct
    // id; any gap, repeat or extra number throws the whole list away.
    QTest::newRow("a message missing") << QList<QByteArray> { ok + "1 uid-1\r\n3 uid-3\r\n.\r\n" } << false;
    QTest::newRow("a number twice") << QList<QByteArray> {
        ok + "1 uid-1\r\n2 uid-2\r\n2 uid-9\r\n3 uid-3\r\n.\r\n"
    } << false;
    QTest::newRow("an id twice") << QList<QByteArray> { ok + "1 uid-1\r\n2 uid-1\r\n3 uid-3\r\n.\r\n" }
                                 << false;
    QTest::newRow("id too long") << QList<QByteArray> {
        ok + "1 " + QByteArray(71, 'x') + "\r\n2 uid-2\r\n3 uid-3\r\n.\r\n"
    } << false;
    QTest::newRow("id with a blank") << QList<QByteArray> { ok + "1 uid 1\r\n2 uid-2\r\n3 uid-3\r\n.\r\n" }
                                     << false;
    // Ids must be printable ASCII without blanks: a DEL byte, a Latin-1 letter, a space inside or
    // an empty id each throw away the whole list.
    QTest::newRow("id with a control character")
        << QList<QByteArray> { ok + "1 uid\x7f\r\n2 uid-2\r\n3 uid-3\r\n.\r\n" } << false;
    QTest::newRow("id with a Latin-1 letter")
        << QList<QByteArray> { ok + "1 uid-\xe9\r\n2 uid-2\r\n3 uid-3\r\n.\r\n" } << false;
    QTest::newRow("empty id") << QList<QByteArray> { ok + "1 \r\n2 uid-2\r\n3 uid-3\r\n.\r\n" } << false;
    QTest::newRow("more ids than messages")
        << QList<QByteArray> { ok + "1 uid-1\r\n2 uid-2\r\n3 uid-3\r\n4 uid-4\r\n.\r\n" } << false;
    QTest::newRow("message 0") << QList<QByteArray> {
        ok + "0 uid-0\r\n1 uid-1\r\n2 uid-2\r\n3 uid-3\r\n.\r\n"
    } << false;
    // A well-formed but empty listing for three messages counts as a missing message, not as a
    // valid empty list.
    QTest::newRow("no ids at all") << QList<QByteArray> { ok + ".\r\n" } << false;
}

void TestPopSession::uidlReplies()
{
    QFETCH(QList<QByteArray>, reply);
    QFETCH(bool, wantIds);

    Harness h;
    QVERIFY(h.listening);
    // Records from an earlier check must not keep their ids either.
    h.session.Messages.resize(4);
    for (int i = 1; i <= 3; ++i)
        h.session.Messages[i].Uid = "old-" + QByteArray::number(i);
    QList<QByteArray> steps = login() + QList<QByteArray> { "C: STAT", "S: +OK 3 300", "C: UIDL" };
    for (const QByteArray &piece : reply)
        steps << "R: " + piece;
    for (int i = 1; i <= 3; ++i)
        steps << "C: TOP " + QByteArray::number(i) + " 2"
              << "R: " + topReply(i);
    steps << "C: QUIT"
          << "S: +OK bye";
    h.server.addScenario(steps);

    QCOMPARE(h.go(), 1);

    // Whatever the ids, the headers come as before, and nothing else is asked.
    QCOMPARE(h.server.mismatches(), QStringList());
    // Every scripted step was used, so TOPs followed the UIDL reply whatever its fate, and nothing
    // was left unasked.
    QVERIFY(h.server.scenarioFinished());
    QCOMPARE(h.server.clientLines(), headersLines(3));
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(h.session.Messages.size(), 4);
    QList<QByteArray> ids;
    for (int i = 1; i <= 3; ++i) {
        QCOMPARE(h.session.Messages[i].Body, topReply(i));
        ids << h.session.Messages[i].Uid;
    }
    // A rejected list leaves every record without an id and fetchedIds empty; ids are all or
    // nothing.
    if (!wantIds) {
        QCOMPARE(ids, QList<QByteArray>(3));
        QVERIFY(h.session.fetchedIds().isEmpty());
        return;
    }
    // Slot 0 of fetchedIds is the unused entry, so from slot 1 on the list must equal the records'
    // own ids.
    QCOMPARE(h.session.fetchedIds().mid(1), ids);
    for (const QByteArray &id : std::as_const(ids))
        QVERIFY2(!id.isEmpty() && !id.startsWith("old-"), id.constData());
}

void TestPopSession::safeDelete_data()
{
    QTest::addColumn<QString>("delNo");
    QTest::addColumn<QList<QByteArray>>("job");
    QTest::addColumn<QStringList>("wantLines");
    QTest::addColumn<QStringList>("wantBadges");
    QTest::addColumn<QString>("wantStatus");
    // The records' subjects afterwards, by number.
    QTest::addColumn<QStringList>("wantSubjects");

    // A change or refusal must leave all four records exactly as the headers job left them.
    const QStringList untouched { "Subject 1", "Subject 2", "Subject 3", "Subject 4" };
    const auto changed = [](int n) {
        return QStringLiteral("Message %1 has changed on the server; nothing deleted").arg(n);
    };
    // The server's id under 3 matches the record's, so DELE goes out, the badge drops from 4 to 3
    // and record 3 leaves the list, which moves message 4 up to slot 3.
    QTest::newRow("same message") << QStringLiteral("3")
                                  << QList<QByteArray> { "C: STAT", "S: +OK 4 400", "C: UIDL 3",
                                         "S: +OK 3 uid-3", "C: DELE 3", "S: +OK", "C: QUIT", "S: +OK" }
                                  << QStringList { "STAT", "UIDL 3", "DELE 3", "QUIT" }
                                  << QStringList { "4", "3" } << QString()
                                  << QStringList { "Subject 1", "Subject 2", "Subject 4" };
    QTest::newRow("same message, reply in pieces")
        << QStringLiteral("1")
        << QList<QByteArray> { "C: STAT", "S: +OK 4 400", "C: UIDL 1", "R: +OK 1 u", "R: id-1\r", "R: \n",
               "C: DELE 1", "S: +OK", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "UIDL 1", "DELE 1", "QUIT" } << QStringList { "4", "3" } << QString()
        << QStringList { "Subject 2", "Subject 3", "Subject 4" };
    // Message 1 went elsewhere; the server's 3 is the user's 4.
    QTest::newRow("another message under the number")
        << QStringLiteral("3")
        << QList<QByteArray> { "C: STAT", "S: +OK 3 300", "C: UIDL 3", "S: +OK 3 uid-4", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "UIDL 3", "QUIT" } << QStringList { "3" } << changed(3) << untouched;
    QTest::newRow("message gone") << QStringLiteral("4")
                                  << QList<QByteArray> { "C: STAT", "S: +OK 3 300", "C: UIDL 4",
                                         "S: -ERR no such message", "C: QUIT", "S: +OK" }
                                  << QStringList { "STAT", "UIDL 4", "QUIT" } << QStringList { "3" }
                                  << changed(4) << untouched;
    // The reply names message 3 although 2 was asked; even with the right id it counts as a
    // changed message.
    QTest::newRow("reply about another number")
        << QStringLiteral("2")
        << QList<QByteArray> { "C: STAT", "S: +OK 4 400", "C: UIDL 2", "S: +OK 3 uid-2", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "UIDL 2", "QUIT" } << QStringList { "4" } << changed(2) << untouched;
    QTest::newRow("reply without an id")
        << QStringLiteral("2")
        << QList<QByteArray> { "C: STAT", "S: +OK 4 400", "C: UIDL 2", "S: +OK 2", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "UIDL 2", "QUIT" } << QStringList { "4" } << changed(2) << untouched;
    // A refused QUIT after the check keeps the reason that matters.
    QTest::newRow("changed, QUIT refused")
        << QStringLiteral("2")
        << QList<QByteArray> { "C: STAT", "S: +OK 4 400", "C: UIDL 2", "S: +OK 2 other", "C: QUIT",
               "S: -ERR no" }
        << QStringList { "STAT", "UIDL 2", "QUIT" } << QStringList { "4" } << changed(2) << untouched;
    QTest::newRow("DELE refused") << QStringLiteral("2")
                                  << QList<QByteArray> { "C: STAT", "S: +OK 4 400", "C: UIDL 2",
                                         "S: +OK 2 uid-2", "C: DELE 2", "S: -ERR message is locked",
                                         "C: QUIT", "S: +OK" }
                                  << QStringList { "STAT", "UIDL 2", "DELE 2", "QUIT" } << QStringList { "4" }
                                  << QStringLiteral("-ERR message is locked") << untouched;
    // The badge goes 4, 3 and back to 4, and the records stay untouched: the record goes only when
    // QUIT confirms the delete.
    QTest::newRow("QUIT refused after the delete")
        << QStringLiteral("2")
        << QList<QByteArray> { "C: STAT", "S: +OK 4 400", "C: UIDL 2", "S: +OK 2 uid-2", "C: DELE 2",
               "S: +OK", "C: QUIT", "S: -ERR some deleted messages not removed" }
        << QStringList { "STAT", "UIDL 2", "DELE 2", "QUIT" } << QStringList { "4", "3", "4" }
        << QStringLiteral("-ERR some deleted messages not removed") << untouched;
    // No record under that number: nothing to compare with, as before ids.
    QTest::newRow("number beyond the records")
        << QStringLiteral("6")
        << QList<QByteArray> { "C: STAT", "S: +OK 6 600", "C: DELE 6", "S: +OK", "C: QUIT", "S: +OK" }
        << QStringList { "STAT", "DELE 6", "QUIT" } << QStringList { "6", "5" } << QString() << untouched;
}

void TestPopSession::safeDelete()
{
    QFETCH(QString, delNo);
    QFETCH(QList<QByteArray>, job);
    QFETCH(QStringList, wantLines);
    QFETCH(QStringList, wantBadges);
    QFETCH(QString, wantStatus);
    QFETCH(QStringList, wantSubjects);

    Harness h;
    QVERIFY(h.listening);
    // The list the user saw: four messages with their ids.
    h.server.addScenario(login() + headersJob(4));
    QCOMPARE(h.go(), 1);
    QCOMPARE(h.server.clientLines(), headersLines(4));
    QCOMPARE(h.session.Messages.size(), 5);

    h.strip.get = false;
    h.strip.del = true;
    h.strip.delNo = delNo;
    // Cleared so that only the delete session's badge writes are compared.
    h.strip.badges.clear();
    h.server.addScenario(login() + job);
    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    // clientLines(1) is the second connection, the delete session's.
    QCOMPARE(h.server.clientLines(1), LoginLines + wantLines);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.strip.info, wantStatus);
    QCOMPARE(h.strip.badges, wantBadges);
    QStringList subjects;
    for (int i = 1; i < h.session.Messages.size(); ++i)
        subjects << h.session.Messages[i].Subject().trimmed();
    QCOMPARE(subjects, wantSubjects);
    // Each record still carries its own message's id.
    for (int i = 1; i < h.session.Messages.size(); ++i) {
        // The last word of each subject is the message's number: "Subject 4" gives "4", so a
        // record moved down by a delete must still carry uid-4.
        const QByteArray n = h.session.Messages[i].Subject().section(u' ', -1).toLatin1();
        QCOMPARE(h.session.Messages[i].Uid, "uid-" + n);
    }
}

void TestPopSession::headerFields_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("date");

    // Fields are taken from the header block only, by name at the start of
    // a line, in any case, first occurrence, folded lines joined.
    QTest::newRow("blank after the colon goes")
        << QByteArray("+OK\r\nFrom: Ann <a@x>\r\nSubject:Hi\r\nDate:  Tue\r\n\r\n.\r\n") << "Ann <a@x>"
        << "Hi"
        << "Tue";
    // X-Original-Date and Resent-From end in a wanted name but are other fields, so Date and From
    // come from the later lines.
    QTest::newRow("longer header name is another field") << QByteArray(
        "+OK\r\nX-Original-Date: Mon\r\nResent-From: r\r\nDate: Tue\r\nFrom: b\r\nSubject: "
        "s\r\n\r\n.\r\n") << "b"
                                                         << "s"
                                                         << "Tue";
    // The signature's folded "h=From:Date:Subject" line does not start a field, so From stays
    // "Real <r@x>".
    QTest::newRow("signed-field list above From")
        << QByteArray("+OK\r\nDKIM-Signature: v=1; a=rsa-sha256;\r\n h=From:Date:Subject:Message-ID;\r\n "
                      "b=xyz\r\nFrom: Real <r@x>\r\nSubject: S\r\nDate: D\r\n\r\n.\r\n")
        << "Real <r@x>"
        << "S"
        << "D";
    // The CR LF between a field and its folded continuation is dropped and the leading blank kept,
    // so "first" and " second" join as "first second".
    QTest::newRow("folded header joined")
        << QByteArray("+OK\r\nSubject: first\r\n second\r\nFrom: Bob\r\n <b@x>\r\nDate: d\r\n\r\n.\r\n")
        << "Bob <b@x>"
        << "first second"
        << "d";
    QTest::newRow("empty headers") << QByteArray("+OK\r\nFrom:\r\nSubject:\r\nDate:\r\n\r\n.\r\n") << ""
                                   << ""
                                   << "";
    QTest::newRow("one tag missing") << QByteArray("+OK\r\nFrom: a\r\nDate: d\r\n\r\nbody\r\n.\r\n") << "a"
                                     << ""
                                     << "d";
    QTest::newRow("all tags missing") << QByteArray("+OK\r\nX-A: 1\r\n\r\nbody\r\n.\r\n") << ""
                                      << ""
                                      << "";
    QTest::newRow("names in any case")
        << QByteArray("+OK\r\nfrom: a\r\nSUBJECT: b\r\ndate: c\r\n\r\n.\r\n") << "a"
        << "b"
        << "c";
    // After the blank line only body follows, so "From: body" is not a field even though it reads
    // like one.
    QTest::newRow("body is not the header block")
        << QByteArray("+OK\r\nX-A: 1\r\n\r\nFrom: body\r\nFrom: later\r\n.\r\n") << ""
        << ""
        << "";
    QTest::newRow("first occurrence") << QByteArray("+OK\r\nFrom: one\r\nFrom: two\r\n\r\n.\r\n") << "one"
                                      << ""
                                      << "";
    // The text after "+OK" on the status line is not a header; Subject comes from the header
    // block's own line.
    QTest::newRow("status line is not a header")
        << QByteArray("+OK Subject: none\r\nSubject: real\r\n\r\n.\r\n") << ""
        << "real"
        << "";
    // Each Latin-1 byte maps to the character with the same code, so no byte is lost or replaced.
    QTest::newRow("Latin-1 kept byte for byte") << QByteArray("+OK\r\nFrom: J\xfcrgen \xa4\r\n\r\n.\r\n")
                                                << QString::fromLatin1("J\xfcrgen \xa4") << ""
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
    // UIDL is refused so only the TOP reply fills the record; Body must equal the row's reply byte
    // for byte.
    h.server.addScenario(login() + QList<QByteArray> { "C: STAT", "S: +OK 1 10" } + NoUidl
        + QList<QByteArray> { "C: TOP 1 2", "R: " + reply, "C: QUIT", "S: +OK" });

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.session.Messages.size(), 2);
    const MailHeader &m = h.session.Messages[1];
    QCOMPARE(m.From(), from);
    QCOMPARE(m.Subject(), subject);
    QCOMPARE(m.Date(), date);
    QCOMPARE(m.Body, reply);
}

void TestPopSession::topInPieces_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");

    // whole ends "..dotted", CR LF, ".", CR LF; each split below is measured back from its last
    // byte.
    const QByteArray whole = topReply(1);
    const qsizetype end = whole.size();
    // left(end - 2) cuts just before the final CR LF, so the first piece ends in CR LF followed by
    // a dot.
    QTest::newRow("terminator: CR LF . | CR LF")
        << QList<QByteArray> { whole.left(end - 2), whole.mid(end - 2) };
    QTest::newRow("terminator: CR LF . CR | LF")
        << QList<QByteArray> { whole.left(end - 1), whole.mid(end - 1) };
    // Four bytes back leaves CR as the last byte of the first piece and starts the second with LF.
    QTest::newRow("terminator: CR | LF . CR LF")
        << QList<QByteArray> { whole.left(end - 4), whole.mid(end - 4) };
    QTest::newRow("terminator: byte by byte")
        << QList<QByteArray> { whole.left(end - 5), "\r", "\n", ".", "\r", "\n" };
    // Seven-byte slices cut the status line, fields and terminator at changing points.
    QList<QByteArray> sevens;
    for (qsizetype at = 0; at < end; at += 7)
        sevens << whole.mid(at, 7);
    QTest::newRow("seven bytes at a time") << sevens;
    // A dot-stuffed line ".." followed by CR LF looks like the end for a
    // moment when the pieces break right after it.
    QTest::newRow("dot-stuffed line at a piece end")
        << QList<QByteArray> { "+OK\r\nFrom: a\r\n\r\n..\r\n", "more\r\n.\r\n" };
}

void TestPopSession::topInPieces()
{
    QFETCH(QList<QByteArray>, pieces);

    Harness h;
    QVERIFY(h.listening);
    QList<QByteArray> steps = login() + QList<QByteArray> { "C: STAT", "S: +OK 1 10" } + NoUidl
        + QList<QByteArray> { "C: TOP 1 2" };
    for (const QByteArray &piece : pieces)
        steps << "R: " + piece;
    steps << "C: QUIT"
          << "S: +OK";
    h.server.addScenario(steps);

    QCOMPARE(h.go(), 1);

    // An early end of the wait would send QUIT while pieces are still to
    // come, and the record would lack them.
    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.server.scenarioFinished());
    QCOMPARE(h.server.clientLines(), headersLines(1));
    QCOMPARE(h.done.count(), 1);
    const QByteArray body = h.session.Messages.value(1).Body;
    // The pieces join back to the whole reply, so the record must hold every piece, none lost or
    // duplicated.
    QCOMPARE(body, pieces.join());
    // Grown piece by piece, then copied to fit.
    QCOMPARE(body.capacity(), body.size());
}

// The most TOP commands ever awaiting their replies, as the server sees
// them arrive.
struct OutstandingTops
{
    // The session is the connection's context, so the lambda is dropped with the session. On "TOP
    // n", the records with a body count as answered and n minus that is the commands now out,
    // provided TOPs go in order from 1: TOP 4 arriving with one body filled means 3 out, this one
    // included.
    OutstandingTops(Harness &h)
    {
        QObject::connect(
            &h.server, &FakePopServer::lineReceived, &h.session, [this, &h](const QString &line) {
                if (!line.startsWith(QLatin1String("TOP ")))
                    return;
                int answered = 0;
                for (const MailHeader &m : std::as_const(h.session.Messages))
                    answered += m.Body.isEmpty() ? 0 : 1;
                // most keeps the largest count seen; a refused TOP's one-line reply also fills a
                // body and counts as answered.
                most = std::max(most, line.section(u' ', 1, 1).toInt() - answered);
            });
    }
    int most = 0;
};

// Offered PIPELINING, among other capabilities and in another case.
const QByteArray Pipelining = "R: +OK Capability list follows\r\nTOP\r\npipelining\r\nUIDL\r\n.\r\n";

void TestPopSession::pipelinedTops_data()
{
    // The replies after the three TOPs, the status at the end, the three bodies, whether the fetch
    // completes, and ServerTimeout in seconds.
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QString>("wantStatus");
    // The records of messages 1 to 3 afterwards.
    QTest::addColumn<QList<QByteArray>>("wantBodies");
    QTest::addColumn<bool>("wantFetched");
    QTest::addColumn<int>("timeout");

    const QByteArray all = topReply(1) + topReply(2) + topReply(3);
    const QList<QByteArray> bodies { topReply(1), topReply(2), topReply(3) };
    // Splits bytes into "R:" steps of `size` bytes, the last one shorter when size does not divide
    // the total.
    const auto pieces = [](const QByteArray &bytes, qsizetype size) {
        QList<QByteArray> out;
        for (qsizetype at = 0; at < bytes.size(); at += size)
            out << "R: " + bytes.mid(at, size);
        return out;
    };
    QTest::newRow("a write per reply")
        << QList<QByteArray> { "R: " + topReply(1), "R: " + topReply(2), "R: " + topReply(3) } << QString()
        << bodies << true << 10;
    QTest::newRow("every reply in one write")
        << QList<QByteArray> { "R: " + all } << QString() << bodies << true << 10;
    // Pieces of 5 and 7 bytes break every terminator, and the start of the
    // next reply, somewhere.
    QTest::newRow("five bytes at a time") << pieces(all, 5) << QString() << bodies << true << 10;
    QTest::newRow("seven bytes at a time") << pieces(all, 7) << QString() << bodies << true << 10;
    // A refused TOP is one line; the reply after it follows at once.
    const QByteArray gone = "-ERR no such message\r\n";
    // The refused TOP's one-line reply becomes record 2's body, and reply 3 after it is read as
    // its own.
    QTest::newRow("the middle one refused")
        << QList<QByteArray> { "R: " + topReply(1) + gone + topReply(3) } << QString()
        << QList<QByteArray> { topReply(1), gone, topReply(3) } << true << 10;
    QTest::newRow("the middle one refused, in pieces")
        << QList<QByteArray> { "R: " + topReply(1) + "-ER", "R: R no such", "R:  message\r",
               "R: \n" + topReply(3) }
        << QString() << QList<QByteArray> { topReply(1), gone, topReply(3) } << true << 10;
    // A failure keeps what came whole, never part of a reply.
    QTest::newRow("closed inside the second reply")
        << QList<QByteArray> { "R: " + topReply(1) + topReply(2).left(30), "hangup" }
        << QStringLiteral("Connection closed by server") << QList<QByteArray> { topReply(1), {}, {} } << false
        << 10;
    // After reply 1 a status line is expected, and "From: a" is neither "+OK" nor "-ERR", so the
    // session ends with it quoted.
    QTest::newRow("no reply after the first")
        << QList<QByteArray> { "R: " + topReply(1) + "From: a\r\n", "stall" }
        << QStringLiteral("Unexpected reply: From: a") << QList<QByteArray> { topReply(1), {}, {} } << false
        << 10;
    QTest::newRow("reset inside the second reply")
        << QList<QByteArray> { "R: " + topReply(1) + topReply(2).left(30), "reset" }
        << QStringLiteral("Connection closed by server") << QList<QByteArray> { topReply(1), {}, {} } << false
        << 10;
    // Each reply has its bounds of its own, from when the one before ended.
    QTest::newRow("silent inside the second reply")
        << QList<QByteArray> { "R: " + topReply(1) + topReply(2).left(30), "stall" }
        << QStringLiteral("No answer from server") << QList<QByteArray> { topReply(1), {}, {} } << false << 1;
    // The bytes of the reply after a complete one count from where it begins.
    QTest::newRow("second reply too large")
        << QList<QByteArray> { "R: " + topReply(1), "R: " + tooLargeTop(), "stall" }
        << QStringLiteral("Reply too large") << QList<QByteArray> { topReply(1), {}, {} } << false << 10;
}

void TestPopSession::pipelinedTops()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QString, wantStatus);
    QFETCH(QList<QByteArray>, wantBodies);
    QFETCH(bool, wantFetched);
    QFETCH(int, timeout);

    Harness h;
    QVERIFY(h.listening);
    // The bound matters only for the too-large row; every other reply here is far below 4 KiB.
    h.session.setMaxReplyBytes(ReplyBound);
    h.strip.config.ServerTimeout = timeout;
    // Every TOP must be in before the first reply goes out: a session that
    // waited for a reply before the next TOP would wait in vain.
    QList<QByteArray> steps = fetchWith(3, { Pipelining })
        + QList<QByteArray> { "C: TOP 1 2", "C: TOP 2 2", "C: TOP 3 2" } + replies;
    // Only a complete fetch sends QUIT; after any failure the client lines end with TOP 3.
    if (wantFetched)
        steps << "C: QUIT"
              << "S: +OK bye";
    h.server.addScenario(steps);

    QCOMPARE(h.go(), 1);

    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.server.scenarioFinished());
    QStringList lines = headersLines(3);
    if (!wantFetched)
        lines.removeLast();
    QCOMPARE(h.server.clientLines(), lines);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, wantStatus);
    QCOMPARE(h.session.Messages.size(), 4);
    int fetched = 0;
    for (int i = 1; i <= 3; ++i) {
        const QByteArray body = h.session.Messages[i].Body;
        QCOMPARE(body, wantBodies.at(i - 1));
        QCOMPARE(body.capacity(), body.size());
        // The ids from UIDL stay on all three records even when their replies never came.
        QCOMPARE(h.session.Messages[i].Uid, uidOf(i));
        fetched += body.isEmpty() ? 0 : 1;
    }
    // One dot per reply taken, none for a command still unanswered.
    const QString dots(fetched, u'.');
    QVERIFY2(h.strip.infos.contains(QStringLiteral("Getting messages..") + dots),
        qPrintable(h.strip.infos.join('|')));
    QVERIFY(!h.strip.infos.contains(QStringLiteral("Getting messages...") + dots));
    // Only a finished fetch counts as headers fetched and hands on its ids.
    QCOMPARE(h.session.headersFetched(), wantFetched);
    QCOMPARE(h.session.fetchedIds().isEmpty(), !wantFetched);
}

void TestPopSession::pipelineDepth()
{
    // More messages than commands may be out at once: each reply lets one
    // more TOP go.
    constexpr int Count = 40;
    // PopSession's own depth is used so the script follows whatever limit the session sets.
    constexpr int Depth = PopSession::PipelineDepth;
    Harness h;
    QVERIFY(h.listening);
    QList<QByteArray> steps = fetchWith(Count, { Pipelining });
    // Depth TOPs go out before any reply; then each reply lets exactly one more go: reply 1
    // triggers TOP Depth+1, until TOP 40 has gone.
    for (int i = 1; i <= Depth; ++i)
        steps << "C: TOP " + QByteArray::number(i) + " 2";
    for (int i = 1; i <= Count; ++i) {
        steps << "R: " + topReply(i);
        if (i + Depth <= Count)
            steps << "C: TOP " + QByteArray::number(i + Depth) + " 2";
    }
    steps << "C: QUIT"
          << "S: +OK bye";
    h.server.addScenario(steps);
    OutstandingTops out(h);

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.server.clientLines(), headersLines(Count));
    QCOMPARE(h.strip.info, QString());
    // The depth is reached but never passed, even with 40 messages waiting.
    QCOMPARE(out.most, Depth);
    QCOMPARE(h.session.Messages.size(), Count + 1);
    for (int i = 1; i <= Count; ++i)
        QCOMPARE(h.session.Messages[i].Body, topReply(i));
    // Forty ids plus the empty slot 0.
    QCOMPARE(h.session.fetchedIds().size(), Count + 1);
}

void TestPopSession::capaBeforeTops_data()
{
    QTest::addColumn<QList<QByteArray>>("capa");
    // Whether the TOPs go back to back; a reason when the session ends in
    // the CAPA reply.
    QTest::addColumn<bool>("pipelined");
    QTest::addColumn<QString>("wantStatus");

    // The capability word arrives split across pieces and must still be found once its line is
    // whole.
    QTest::newRow("PIPELINING offered, in pieces")
        << QList<QByteArray> { "R: +OK\r\nTOP\r\nPIPE", "R: LINING\r\n", "R: .\r\n" } << true << QString();
    QTest::newRow("not offered") << QList<QByteArray> { "R: +OK\r\nTOP\r\nUIDL\r\n.\r\n" } << false
                                 << QString();
    // PIPELINING counts only as the first word of a line: inside another word or as a later word
    // it does not.
    QTest::newRow("only inside another word")
        << QList<QByteArray> { "R: +OK\r\nX-PIPELINING-LATER\r\nIMPLEMENTATION PIPELINING\r\n.\r\n" } << false
        << QString();
    QTest::newRow("CAPA unknown") << QList<QByteArray> { "S: -ERR unknown command" } << false << QString();
    // The head settles it; the rest of the line comes after STAT has gone
    // out and must not be read as its reply.
    QTest::newRow("CAPA unknown, reason later")
        << QList<QByteArray> { "R: -ER", "R: R unknown\r\n" } << false << QString();
    // A hang-up or silence in place of the CAPA reply ends the session; no STAT goes out.
    QTest::newRow("hang-up instead") << QList<QByteArray> { "hangup" } << false
                                     << QStringLiteral("Connection closed by server");
    QTest::newRow("no answer") << QList<QByteArray> { "stall" } << false
                               << QStringLiteral("No answer from server");
}

void TestPopSession::capaBeforeTops()
{
    QFETCH(QList<QByteArray>, capa);
    QFETCH(bool, pipelined);
    QFETCH(QString, wantStatus);
    // Rows with a status end inside the CAPA reply, so only the others script a full fetch.
    const bool ends = !wantStatus.isEmpty();

    Harness h;
    QVERIFY(h.listening);
    // The rows that end in a stall need a short timeout to finish within the test's bound.
    h.strip.config.ServerTimeout = ends ? 1 : 10;
    QList<QByteArray> steps = loginWith(capa);
    if (!ends) {
        steps << "C: STAT"
              << "S: +OK 3 4711"
              << "C: UIDL"
              << "R: " + uidlReply(3);
        // Without PIPELINING each reply follows its own TOP; with it, all three TOPs come first
        // and the replies after.
        for (int i = 1; i <= 3; ++i) {
            steps << "C: TOP " + QByteArray::number(i) + " 2";
            if (!pipelined)
                steps << "R: " + topReply(i);
        }
        for (int i = 1; pipelined && i <= 3; ++i)
            steps << "R: " + topReply(i);
        steps << "C: QUIT"
              << "S: +OK bye";
    }
    h.server.addScenario(steps);
    OutstandingTops out(h);

    QCOMPARE(h.go(), 1);

    // Without PIPELINING each TOP waits for the reply before it.
    QCOMPARE(out.most, ends ? 0 : pipelined ? 3 : 1);
    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.server.scenarioFinished());
    QStringList lines = headersLines(3);
    if (ends)
        lines = lines.mid(0, lines.lastIndexOf(QStringLiteral("CAPA")) + 1);
    QCOMPARE(h.server.clientLines(), lines);
    QCOMPARE(h.strip.info, wantStatus);
    QCOMPARE(h.session.headersFetched(), !ends);
    for (int i = 1; i <= 3 && !ends; ++i)
        QCOMPARE(h.session.Messages[i].Body, topReply(i));
}

void TestPopSession::badInput_data()
{
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QStringList>("wantLines");
    QTest::addColumn<QString>("wantStatus");
    QTest::addColumn<bool>("wantLoggedIn");

    // Used by rows that reach TOP: STAT reports 2 and UIDL is refused.
    const QList<QByteArray> stat = QList<QByteArray> { "C: STAT", "S: +OK 2 20" } + NoUidl;
    const QStringList toTop = LoginLines + QStringList { "STAT", "UIDL", "TOP 1 2" };
    const QString unexpected = QStringLiteral("Unexpected reply: ");
    const QString closedByServer = QStringLiteral("Connection closed by server");
    const QString noAnswer = QStringLiteral("No answer from server");
    // CAPA, USER and PASS: everything the client sends before the PASS reply.
    const QStringList passLines = LoginLines.mid(0, 3);

    // A greeting that is neither "+OK" nor "-ERR" ends the session before the client sends a line.
    QTest::newRow("greeting neither +OK nor -ER")
        << QList<QByteArray> { "S: * OK IMAP4 ready", "stall" } << 10 << QStringList()
        << unexpected + "* OK IMAP4 ready" << false;
    // A refused greeting shows its whole line, line end included, and sends nothing.
    QTest::newRow("greeting -ERR") << QList<QByteArray> { "S: -ERR busy", "stall" } << 10 << QStringList()
                                   << QStringLiteral("-ERR busy\r\n") << false;
    // "OK" without a sign is neither reply, so it is quoted as unexpected rather than read as
    // success.
    QTest::newRow("USER reply neither")
        << QList<QByteArray> { "S: +OK", "C: CAPA", "S: -ERR unknown command", "C: USER ann", "S: OK",
               "stall" }
        << 10 << QStringList { "CAPA", "USER ann" } << unexpected + "OK" << false;
    // A refused USER shows "Login failured!" and PASS never goes out.
    QTest::newRow("USER refused") << QList<QByteArray> { "S: +OK", "C: CAPA", "S: -ERR unknown command",
        "C: USER ann", "S: -ERR who?", "stall" }
                                  << 10 << QStringList { "CAPA", "USER ann" }
                                  << QStringLiteral("Login failured!") << false;
    QTest::newRow("PASS refused") << QList<QByteArray> { "S: +OK", "C: CAPA", "S: -ERR unknown command",
        "C: USER ann", "S: +OK", "C: PASS secret", "S: -ERR wrong", "stall" }
                                  << 10 << passLines << QStringLiteral("Login failured!") << false;
    QTest::newRow("STAT reply neither") << login() + QList<QByteArray> { "C: STAT", "S: 2 20", "stall" } << 10
                                        << LoginLines + QStringList { "STAT" } << unexpected + "2 20" << true;
    QTest::newRow("TOP reply neither")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: From: a\r\n", "stall" } << 10 << toTop
        << unexpected + "From: a" << true;
    // A failure inside an incomplete reply shows its reason, never the part
    // of the reply that came: that could read like success.
    QTest::newRow("TOP without terminator, hang-up")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: +OK\r\nFrom: a\r\n\r\nbody\r\n", "hangup" }
        << 10 << toTop << closedByServer << true;
    QTest::newRow("TOP without terminator, reset")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: +OK\r\nFrom: a\r\n", "reset" } << 10
        << toTop << closedByServer << true;
    // Headers arrived, then nothing; the one-second timeout ends the wait.
    QTest::newRow("TOP without terminator, stall")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: +OK\r\nFrom: a\r\n", "stall" } << 1 << toTop
        << noAnswer << true;
    // The status line never ends, so the record gets nothing; the hang-up is the reason shown.
    QTest::newRow("TOP with no line end, hang-up")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "R: +OK 20 octets", "hangup" } << 10 << toTop
        << closedByServer << true;
    QTest::newRow("TOP status line only, hang-up")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "S: +OK 4711 octets", "hangup" } << 10 << toTop
        << closedByServer << true;
    QTest::newRow("TOP status line only, reset")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "S: +OK 4711 octets", "reset" } << 10 << toTop
        << closedByServer << true;
    QTest::newRow("TOP status line only, stall")
        << login() + stat + QList<QByteArray> { "C: TOP 1 2", "S: +OK 4711 octets", "stall" } << 1 << toTop
        << noAnswer << true;
    QTest::newRow("STAT line without its end, hang-up")
        << login() + QList<QByteArray> { "C: STAT", "R: +OK 2", "hangup" } << 10
        << LoginLines + QStringList { "STAT" } << closedByServer << true;
    // The greeting is taken on its "+OK", so CAPA goes out before the greeting's line has ended.
    QTest::newRow("greeting with no line end, hang-up")
        << QList<QByteArray> { "R: +OK ready", "C: CAPA", "hangup" } << 10 << QStringList { "CAPA" }
        << closedByServer << false;
    QTest::newRow("greeting with no line end, stall")
        << QList<QByteArray> { "R: +OK ready", "stall" } << 1 << QStringList { "CAPA" } << noAnswer << false;
    QTest::newRow("hang-up before the greeting")
        << QList<QByteArray> { "hangup" } << 10 << QStringList() << closedByServer << false;
    QTest::newRow("stall before the greeting")
        << QList<QByteArray> { "stall" } << 1 << QStringList() << noAnswer << false;
    // mid(0, 6) keeps the greeting through "C: PASS secret", so the server hangs up with the PASS
    // reply unsent.
    QTest::newRow("hang-up after PASS")
        << login().mid(0, 6) + QList<QByteArray> { "hangup" } << 10 << passLines << closedByServer << false;
    // A lone "+" is not yet a reply, so the hang-up is the reason rather than a login.
    QTest::newRow("part of the PASS reply, hang-up")
        << login().mid(0, 6) + QList<QByteArray> { "R: +", "hangup" } << 10 << passLines << closedByServer
        << false;
    QTest::newRow("stall after PASS")
        << login().mid(0, 6) + QList<QByteArray> { "stall" } << 1 << passLines << noAnswer << false;
    // The status quotes the server's garbage without its last two bytes, as other unexpected
    // replies are shown without their line end.
    QTest::newRow("garbage for STAT")
        << login() + QList<QByteArray> { "C: STAT", "garbage", "stall" } << 10
        << LoginLines + QStringList { "STAT" }
        << unexpected + QString::fromLatin1(FakePopServer::garbageBytes()).chopped(2) << true;
}

void TestPopSession::badInput()
{
    QFETCH(QList<QByteArray>, steps);
    QFETCH(int, timeout);
    QFETCH(QStringList, wantLines);
    QFETCH(QString, wantStatus);
    QFETCH(bool, wantLoggedIn);

    Harness h;
    QVERIFY(h.listening);
    h.strip.config.ServerTimeout = timeout;
    h.server.addScenario(steps);

    QCOMPARE(h.go(), 1);

    QVERIFY(h.ended);
    QVERIFY2(h.server.mismatches().isEmpty(), qPrintable(h.server.mismatches().join(u'\n')));
    // The server stalled or hung up, yet the client closed its end in every row.
    QVERIFY(h.server.clientClosed());
    QCOMPARE(h.server.clientLines(), wantLines);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, wantStatus);
    QCOMPARE(h.session.loggedIn(), wantLoggedIn);
    QVERIFY(h.session.SessionClosed);
    QVERIFY(!h.session.isRunning());
    // Exactly one connection each: no row makes the session retry.
    QCOMPARE(h.server.connectionCount(), 1);
    // Before STAT nothing touches the badge; a failure after it leaves it.
    QVERIFY(h.strip.badges.size() <= 1);
}

void TestPopSession::stopWhileWaiting()
{
    Harness h;
    QVERIFY(h.listening);
    // Five messages, two answered TOPs, and a stall on the third.
    QList<QByteArray> steps
        = login() + QList<QByteArray> { "C: STAT", "S: +OK 5 500", "C: UIDL", "R: " + uidlReply(5) };
    for (int i = 1; i <= 2; ++i)
        steps << "C: TOP " + QByteArray::number(i) + " 2"
              << "R: " + topReply(i);
    steps << "C: TOP 3 2"
          << "stall";
    h.server.addScenario(steps);
    int secondGo = -1;
    qsizetype donesBeforeStop = -1;
    // Runs when TOP 3 arrives: a nested Go is refused with 0, no Done has come yet, and stop()
    // ends the session there.
    connect(&h.server, &FakePopServer::lineReceived, this, [&](const QString &line) {
        if (line == QLatin1String("TOP 3 2")) {
            // While the session waits for the TOP 3 reply: another Go is
            // refused without a Done, then Stop ends the session.
            secondGo = h.strip.go(h.session);
            donesBeforeStop = h.done.count();
            h.session.stop();
        }
    });

    QCOMPARE(h.go(), 1);

    QCOMPARE(secondGo, 0);
    QCOMPARE(donesBeforeStop, 0);
    QCOMPARE(h.server.mismatches(), QStringList());
    // QUIT still goes after Stop, and nothing follows it.
    QCOMPARE(h.server.clientLines(),
        LoginLines + QStringList({ "STAT", "UIDL", "TOP 1 2", "TOP 2 2", "TOP 3 2", "QUIT" }));
    QCOMPARE(h.done.count(), 1);
    // Stop ends with no status text: it is not reported as a failure.
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(h.strip.infos.last(), QString());
    QCOMPARE(h.strip.badges, QStringList { "5" });
    QCOMPARE(h.session.Messages.size(), 4);
    QCOMPARE(h.session.Messages[2].Body, topReply(2));
    QCOMPARE(h.session.Messages[3].Body, QByteArray());
    // Message 3 was asked but never answered, so its record has neither body nor fields.
    QCOMPARE(h.session.Messages[3].From(), QString());
    // The records fetched so far keep their ids; a session cut short hands
    // on no list of ids.
    QCOMPARE(h.session.Messages[3].Uid, uidOf(3));
    QVERIFY(h.session.fetchedIds().isEmpty());
    QVERIFY(h.session.SessionClosed);
    QVERIFY(!h.session.isRunning());

    // Nothing more goes out later either, and the strip can check again.
    h.server.addScenario(login() + headersJob(1));
    QCOMPARE(h.go(), 1);
    // Four login lines, STAT, UIDL, three TOPs and QUIT make 10: nothing went out on the first
    // connection after Stop.
    QCOMPARE(h.server.clientLines(0).size(), 10);
    QCOMPARE(h.server.clientLines(1), headersLines(1));
    QCOMPARE(h.done.count(), 2);
}

void TestPopSession::sessionsSideBySide_data()
{
    QTest::addColumn<QList<QByteArray>>("stalledSteps");
    QTest::addColumn<QStringList>("stalledLines");
    QTest::addColumn<bool>("stalledFirst");

    // UIDL is refused, then the TOP reply stops after its first header line.
    const QList<QByteArray> inTop { "C: STAT", "S: +OK 1 10", "C: UIDL", "S: -ERR no", "C: TOP 1 2",
        "R: +OK\r\nFrom: a\r\n", "stall" };
    // Each stall point runs twice: with the stall in place before the other session starts, and
    // with both started back to back.
    for (const bool first : { true, false }) {
        // First: the stall has set in before the other session starts.
        // Second: both start back to back, the stalled one last.
        const char *order = first ? "stalled one first" : "stalled one second";
        QTest::addRow("before the greeting, %s", order)
            << QList<QByteArray> { "stall" } << QStringList() << first;
        QTest::addRow("after login, %s", order) << login() + QList<QByteArray> { "C: STAT", "stall" }
                                                << LoginLines + QStringList { "STAT" } << first;
        QTest::addRow("inside a TOP reply, %s", order)
            << login() + inTop << LoginLines + QStringList { "STAT", "UIDL", "TOP 1 2" } << first;
    }
}

void TestPopSession::sessionsSideBySide()
{
    QFETCH(QList<QByteArray>, stalledSteps);
    QFETCH(QStringList, stalledLines);
    QFETCH(bool, stalledFirst);

    Harness stalled;
    Harness other;
    QVERIFY(stalled.listening);
    QVERIFY(other.listening);
    // Far beyond what the other session takes: only Stop ends this one.
    stalled.strip.config.ServerTimeout = 60;
    stalled.server.addScenario(stalledSteps);
    other.server.addScenario(login() + headersJob(2));
    // The stall counts as reached once the server saw the row's lines on its only connection and
    // the client socket is still connected.
    const auto stallReached = [&] {
        return stalled.server.connectionCount() == 1 && stalled.server.clientLines() == stalledLines
            && stalled.session.socket()->State() == int(QAbstractSocket::ConnectedState);
    };

    if (stalledFirst) {
        QCOMPARE(stalled.strip.go(stalled.session), 1);
        QVERIFY(QTest::qWaitFor(stallReached, 5000));
        QCOMPARE(other.strip.go(other.session), 1);
    } else {
        QCOMPARE(other.strip.go(other.session), 1);
        QCOMPARE(stalled.strip.go(stalled.session), 1);
    }
    QVERIFY(other.session.isRunning());
    QVERIFY(stalled.session.isRunning());

    // The other session goes all the way while the stalled one still waits.
    QVERIFY(QTest::qWaitFor([&] { return other.done.count() == 1; }, 10000));
    QCOMPARE(stalled.done.count(), 0);
    QVERIFY(stalled.session.isRunning());
    QVERIFY(QTest::qWaitFor([&] { return other.server.clientClosed(); }, 5000));
    QCOMPARE(other.server.mismatches(), QStringList());
    QCOMPARE(other.server.clientLines(), headersLines(2));
    QCOMPARE(other.strip.info, QString());
    QCOMPARE(other.session.Messages.value(2).Body, topReply(2));

    QVERIFY(QTest::qWaitFor(stallReached, 5000));
    QCOMPARE(stalled.done.count(), 0);
    // stop() raises Done before it returns: the count is 1 right after the call.
    stalled.session.stop();
    QCOMPARE(stalled.done.count(), 1);
    QVERIFY(QTest::qWaitFor([&] { return stalled.server.clientClosed(); }, 5000));
    QCOMPARE(stalled.strip.info, QString());
    // Stop sends QUIT after the lines already sent, at whatever point the stall set in.
    QCOMPARE(stalled.server.clientLines(), stalledLines + QStringList { "QUIT" });
    QVERIFY(stalled.session.SessionClosed);
    QVERIFY(!stalled.session.isRunning());
    QCOMPARE(other.done.count(), 1);
}

void TestPopSession::stopIdle()
{
    Harness h;
    h.strip.info = QStringLiteral("old text");
    // Stop on a session never started still raises Done and clears the status; a second Stop
    // raises another Done, with no connection and no badge write.
    h.session.stop();
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QString());
    QVERIFY(h.session.SessionClosed);
    h.session.stop();
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.server.connectionCount(), 0);
    QVERIFY(h.strip.badges.isEmpty());
}

void TestPopSession::goRefused()
{
    Harness h;
    QVERIFY(h.listening);
    // With checked 0, Go returns 0 at once: no Done, no connection and no status write.
    h.strip.checked = 0;
    QCOMPARE(h.strip.go(h.session), 0);
    // The session below ends with one Done on one connection: this one
    // raised none and connected nowhere.
    QCOMPARE(h.done.count(), 0);
    QCOMPARE(h.server.connectionCount(), 0);
    QVERIFY(h.strip.infos.isEmpty());

    // A greyed tick counts as ticked; a Go while the session runs is
    // refused without a Done of its own, at once or later on.
    h.strip.checked = 2;
    h.server.addScenario(login() + headersJob(1));
    QList<int> whileRunning;
    // Go is tried again when USER and STAT arrive, inside the running session.
    connect(&h.server, &FakePopServer::lineReceived, this, [&](const QString &line) {
        if (line == QLatin1String("USER ann") || line == QLatin1String("STAT"))
            whileRunning << h.strip.go(h.session);
    });
    QCOMPARE(h.strip.go(h.session), 1);
    QVERIFY(h.session.isRunning());
    // A second Go straight after the first is refused too, and raises no Done of its own.
    QCOMPARE(h.strip.go(h.session), 0);
    QCOMPARE(h.done.count(), 0);
    QVERIFY(QTest::qWaitFor([&] { return h.done.count() == 1; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return h.server.clientClosed(); }, 5000));
    QCOMPARE(whileRunning, QList<int>({ 0, 0 }));
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.server.connectionCount(), 1);
    QCOMPARE(h.server.clientLines(), headersLines(1));
}

void TestPopSession::failureDoesNotReachNextSession()
{
    Harness h;
    QVERIFY(h.listening);
    // Nothing listens on this port, so the connect is refused and the session ends without logging
    // in.
    h.strip.config.ServerName = QStringLiteral("127.0.0.1:%1").arg(closedPort());
    QCOMPARE(h.go(), 1);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QStringLiteral("Connection refused"));
    QVERIFY(!h.session.loggedIn());
    QVERIFY(h.session.SessionClosed);

    // The same harness then runs a full fetch, which must start clean: no status left over, logged
    // in, all lines as usual.
    h.strip.config.ServerName = h.server.serverName();
    h.server.addScenario(login() + headersJob(2));
    QCOMPARE(h.go(), 1);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.strip.info, QString());
    QVERIFY(h.session.loggedIn());
    QCOMPARE(h.server.clientLines(), headersLines(2));
    QCOMPARE(h.session.Messages.size(), 3);
}

void TestPopSession::serverNames_data()
{
    // The address the server listens on; the session connects by the server's name, which carries
    // the port.
    QTest::addColumn<QString>("address");
    QTest::newRow("IPv4 with port") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6 with port") << QStringLiteral("::1");
}

void TestPopSession::serverNames()
{
    QFETCH(QString, address);
    Harness h { QHostAddress(address) };
    // A machine without IPv6 loopback cannot listen on ::1, so that row is skipped rather than
    // failed.
    if (!h.listening)
        QSKIP("no loopback for this address family");
    h.strip.config.ServerName = h.server.serverName();
    // The name must end in ":" and the server's port, whatever form the host part takes.
    QVERIFY(h.strip.config.ServerName.endsWith(QLatin1Char(':') + QString::number(h.server.port())));
    h.server.addScenario(login() + headersJob(1));
    QCOMPARE(h.go(), 1);
    QCOMPARE(h.server.clientLines(), headersLines(1));
    QCOMPARE(h.done.count(), 1);
}

void TestPopSession::badPort_data()
{
    QTest::addColumn<QString>("serverName");
    // Port 0, ports above 65535, text and a negative number are all unusable, as are bracketed
    // IPv6 names with 0 or 65536.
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
    h.strip.config.ServerName = serverName;
    // Started, and over before Go returns: its one Done came from inside.
    QCOMPARE(h.strip.go(h.session), 1);
    QCOMPARE(h.done.count(), 1);
    QVERIFY(!h.session.isRunning());
    // The status begins "Bad port", and no connection was attempted.
    QVERIFY2(h.strip.info.startsWith(QLatin1String("Bad port")), qPrintable(h.strip.info));
    QCOMPARE(h.server.connectionCount(), 0);
    QVERIFY(h.session.SessionClosed);
    // The strip is free for the next check.
    h.strip.config.ServerName = h.server.serverName();
    h.server.addScenario(login() + headersJob(1));
    QCOMPARE(h.go(), 1);
    // One more, not two: the unusable name raised nothing later on.
    QCOMPARE(h.done.count(), 2);
}

void TestPopSession::replyTooLarge_data()
{
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QStringList>("wantLines");
    QTest::addColumn<int>("wantRecords");

    // The oversized TOP reply, used here both as a TOP reply and as a UIDL reply.
    const QByteArray huge = tooLargeTop();
    // Records exist up to the message whose TOP went out: slot 0 and message 1, whose body stays
    // empty.
    QTest::newRow("TOP reply") << login()
            + QList<QByteArray> { "C: STAT", "S: +OK 2 99999999", "C: UIDL", "R: " + uidlReply(2),
                  "C: TOP 1 2", "R: " + huge, "stall" }
                               << LoginLines + QStringList({ "STAT", "UIDL", "TOP 1 2" }) << 2;
    // The bound ends the UIDL reply before any TOP, so no records are made.
    QTest::newRow("UIDL reply") << login()
            + QList<QByteArray> { "C: STAT", "S: +OK 2 99999999", "C: UIDL", "R: " + huge, "stall" }
                                << LoginLines + QStringList({ "STAT", "UIDL" }) << 0;
    // The greeting is taken on its "+OK"; the rest of its line is thrown
    // away while the reply to CAPA is awaited, and counts against it.
    QTest::newRow("skipped rest of the greeting line") << QList<QByteArray> { "R: +OK", "C: CAPA",
        "R: " + QByteArray(ReplyBound + 1, 'x') + "\r\n", "stall" }
                                                       << QStringList { "CAPA" } << 0;
    // STAT's count is read from its line, so the whole line is awaited.
    QTest::newRow("STAT line") << login()
            + QList<QByteArray> { "C: STAT", "R: +OK 2 ", "R: " + QByteArray(ReplyBound, '9') + "\r\n",
                  "stall" } << LoginLines + QStringList { "STAT" }
                               << 0;
}

void TestPopSession::replyTooLarge()
{
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QStringList, wantLines);
    QFETCH(int, wantRecords);

    Harness h;
    QVERIFY(h.listening);
    // The bound is lowered to 4 KiB so the oversized rows stay small.
    h.session.setMaxReplyBytes(ReplyBound);
    h.server.addScenario(steps);

    QCOMPARE(h.go(), 1);

    QVERIFY(h.ended);
    QCOMPARE(h.server.clientLines(), wantLines);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QStringLiteral("Reply too large"));
    QCOMPARE(h.session.Messages.size(), wantRecords);
    // The oversized reply left nothing in record 1, not even its first part.
    if (wantRecords > 1)
        QCOMPARE(h.session.Messages[1].Body, QByteArray());
}

void TestPopSession::trickleEndsAtReplyBound_data()
{
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QString>("lastLine");

    // A byte every 100 ms, so the idle bound never runs out.
    QTest::newRow("skipped rest of the greeting line")
        << QList<QByteArray> { "R: +OK", "C: CAPA", "trickle" } << QStringLiteral("CAPA");
    // The command whose reply trickles in; its arrival at the server starts the timing.
    QTest::newRow("STAT line") << login() + QList<QByteArray> { "C: STAT", "R: +OK 1 ", "trickle" }
                               << QStringLiteral("STAT");
    QTest::newRow("UIDL reply") << login()
            + QList<QByteArray> { "C: STAT", "S: +OK 1 4711", "C: UIDL", "S: +OK", "R: 1 a\r\n", "trickle" }
                                << QStringLiteral("UIDL");
    QTest::newRow("TOP reply") << login()
            + QList<QByteArray> { "C: STAT", "S: +OK 1 4711", "C: UIDL", "S: -ERR no", "C: TOP 1 2",
                  "S: +OK 4711 octets", "R: From: a\r\n", "trickle" }
                               << QStringLiteral("TOP 1 2");
}

void TestPopSession::trickleEndsAtReplyBound()
{
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QString, lastLine);

    Harness h;
    QVERIFY(h.listening);
    // A one-second idle bound that each trickled byte resets, so only the whole-reply bound can
    // end the wait.
    h.strip.config.ServerTimeout = 1;
    h.server.addScenario(steps);
    // Started when the last command reaches the server and read when Done comes, so took is the
    // time from that command to the session's end.
    QElapsedTimer sinceCommand;
    qint64 took = -1;
    int trickled = 0;
    connect(&h.server, &FakePopServer::lineReceived, this, [&](const QString &line) {
        if (line == lastLine)
            sinceCommand.start();
    });
    // Counts the data arrivals after the command; each one proves the idle timer was reset.
    connect(h.session.socket(), &Socket::DataArrival, this, [&] {
        if (sinceCommand.isValid())
            ++trickled;
    });
    connect(&h.session, &PopSession::finished, this,
        [&] { took = sinceCommand.isValid() ? sinceCommand.elapsed() : -1; });

    QCOMPARE(h.go(30000), 1);

    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QStringLiteral("No answer from server"));
    // For example, with ServerTimeout 1 and a factor F the bound is F × 1000 ms, and the checks
    // below accept 0.9F to 1.2F seconds.
    const qint64 bound = qint64(h.strip.config.ServerTimeout) * PopSession::ReplyBoundFactor * 1000;
    // Far beyond the idle bound, since the bytes kept coming; but within
    // the bound of one reply (timers may fire up to 5% off).
    QVERIFY2(took >= bound * 9 / 10, qPrintable(QString::number(took)));
    QVERIFY2(took <= bound * 12 / 10, qPrintable(QString::number(took)));
    // At a byte every 100 ms, 20 arrivals span about 2 seconds, twice the idle bound.
    QVERIFY2(trickled >= 20, qPrintable(QString::number(trickled)));
    // The last line the client sent is the command itself: no QUIT follows this end.
    QCOMPARE(h.server.clientLines().constLast(), lastLine);
}

void TestPopSession::doneHandler_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<QString>("wantStatus");

    // Each ending with the status it must leave; "Bad port: 0" comes from the port-0 name set
    // below.
    const std::pair<const char *, QString> endings[]
        = { { "normal end", QString() }, { "server hangs up", QStringLiteral("Connection closed by server") },
              { "greeting refused", QStringLiteral("-ERR busy\r\n") },
              { "timeout", QStringLiteral("No answer from server") }, { "StopIt", QString() },
              { "bad port", QStringLiteral("Bad port: 0") } };
    // Each ending runs twice: once with a Done handler that starts the next session, once with one
    // that deletes the session.
    for (const auto &[ending, status] : endings) {
        QTest::addRow("%s, handler starts the next session", ending)
            << QString::fromLatin1(ending) << true << status;
        QTest::addRow("%s, handler destroys the session", ending)
            << QString::fromLatin1(ending) << false << status;
    }
}

void TestPopSession::doneHandler()
{
    QFETCH(QString, ending);
    QFETCH(bool, restart);
    QFETCH(QString, wantStatus);

    RecordingStrip strip;
    FakePopServer server;
    QVERIFY(server.listen());
    // Built by hand because the session lives on the heap: the handler may delete it, and QPointer
    // turns null when that happens.
    QPointer<PopSession> session = new PopSession;
    strip.listen(session);
    server.watchClient(session->socket());
    strip.config.ServerName = server.serverName();
    strip.config.UserName = QStringLiteral("ann");
    strip.config.Password = QStringLiteral("secret");
    strip.config.Lines2Preview = 2;
    strip.config.ServerTimeout = 10;
    QSignalSpy done(session.data(), &PopSession::finished);

    bool stopped = false;
    if (ending == QLatin1String("normal end")) {
        server.addScenario(login() + headersJob(1));
    } else if (ending == QLatin1String("server hangs up")) {
        // The server hangs up after PASS, with no reply to it.
        server.addScenario(login().mid(0, 6) + QList<QByteArray> { "hangup" });
    } else if (ending == QLatin1String("greeting refused")) {
        server.addScenario({ "S: -ERR busy", "stall" });
    } else if (ending == QLatin1String("timeout")) {
        strip.config.ServerTimeout = 1;
        server.addScenario({ "stall" });
    } else if (ending == QLatin1String("StopIt")) {
        server.addScenario(login() + QList<QByteArray> { "C: STAT", "stall" });
        // Stop is called once, at STAT, and only while the session still exists.
        connect(&server, &FakePopServer::lineReceived, this, [&](const QString &line) {
            if (line == QLatin1String("STAT") && !stopped && session) {
                stopped = true;
                session->stop();
            }
        });
    } else {
        // The bad-port row: no scenario is needed, since no connection is made.
        strip.config.ServerName = QStringLiteral("127.0.0.1:0");
    }

    // What a handler finds when it hears Done, and what it does then.
    int heard = 0;
    QString statusAtDone;
    bool closedAtDone = false;
    bool runningAtDone = true;
    qsizetype infosAtDone = -1;
    int restarted = -1;
    // Only the first Done is recorded: a restarted session raises a second Done through the same
    // handler.
    connect(session.data(), &PopSession::finished, this, [&] {
        if (++heard > 1)
            return;
        statusAtDone = strip.info;
        infosAtDone = strip.infos.size();
        closedAtDone = session->SessionClosed;
        runningAtDone = session->isRunning();
        // ServerName and timeout are reset because the bad-port and timeout rows changed them; Go
        // is then called from inside the first session's Done.
        if (restart) {
            strip.config.ServerName = server.serverName();
            strip.config.ServerTimeout = 10;
            server.addScenario(login() + headersJob(1));
            restarted = strip.go(*session);
        } else {
            // Deleting the session from inside its own signal must not crash; the QPointer check
            // below confirms it happened.
            delete session.data();
        }
    });

    QCOMPARE(strip.go(*session), 1);

    if (!restart) {
        // The session is gone once the QPointer is null; only one Done came before.
        QVERIFY(QTest::qWaitFor([&] { return session.isNull(); }, 20000));
        QCOMPARE(done.count(), 1);
        QCOMPARE(statusAtDone, wantStatus);
        QCOMPARE(strip.info, wantStatus);
        QVERIFY(closedAtDone);
        QVERIFY(!runningAtDone);
        if (server.connectionCount() > 0)
            QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 5000));
        return;
    }

    QVERIFY(QTest::qWaitFor([&] { return done.count() == 2; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 5000));
    // The first session was wholly over when its Done came: final status,
    // closed, and the strip free for the next one.
    QCOMPARE(statusAtDone, wantStatus);
    QVERIFY(closedAtDone);
    QVERIFY(!runningAtDone);
    QCOMPARE(restarted, 1);
    // Nothing of the first session reaches the next one.
    const QStringList after = strip.infos.mid(infosAtDone);
    QCOMPARE(after.value(0), QStringLiteral("Connecting..."));
    QCOMPARE(after.value(1), QStringLiteral("Logging in.."));
    // The last connection is the restarted session's, and it ran a full fetch.
    QCOMPARE(server.clientLines(server.connectionCount() - 1), headersLines(1));
    QCOMPARE(strip.info, QString());
    QCOMPARE(session->Messages.value(1).Body, topReply(1));
    QCOMPARE(done.count(), 2);
    delete session.data();
}

void TestPopSession::loginRefusals_data()
{
    QTest::addColumn<bool>("atPass");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<int>("wantFailure");
    QTest::addColumn<QString>("wantStatus");

    // Failure kinds as ints so a data column can hold them.
    const int refused = int(PopSession::Failure::LoginRefused);
    const int passing = int(PopSession::Failure::Transient);
    const int other = int(PopSession::Failure::Other);
    const QString failured = QStringLiteral("Login failured!");
    const struct
    {
        const char *name;
        QByteArray line;
        int failure;
        QString status;
    } rows[] = {
        { "no code", "-ERR invalid password", refused, failured },
        { "bare", "-ERR", refused, failured },
        { "AUTH", "-ERR [AUTH] Authentication failed.", refused, failured },
        { "AUTH, lower case", "-ERR [auth] nope", refused, failured },
        // A code this program does not know is read as none.
        { "unknown code", "-ERR [XYZ] whatever", refused, failured },
        { "bracket never closed", "-ERR [IN-USE mailbox", refused, failured },
        // GNU Mailutils while another client holds the mailbox.
        { "IN-USE", "-ERR [IN-USE] Mailbox in use", passing, QStringLiteral("[IN-USE] Mailbox in use") },
        { "in-use, lower case", "-ERR [in-use] busy", passing, QStringLiteral("[in-use] busy") },
        // Cyrus's minimum time between logins.
        { "LOGIN-DELAY", "-ERR [LOGIN-DELAY] Minimum time between mail checks violated", passing,
            QStringLiteral("[LOGIN-DELAY] Minimum time between mail checks violated") },
        { "SYS/TEMP", "-ERR [SYS/TEMP] Backend down, try later", passing,
            QStringLiteral("[SYS/TEMP] Backend down, try later") },
        { "SYS/TEMP, deeper", "-ERR [SYS/TEMP/DISK] Disk full", passing,
            QStringLiteral("[SYS/TEMP/DISK] Disk full") },
        { "IN-USE without words", "-ERR [IN-USE]", passing, QStringLiteral("[IN-USE]") },
        // Lasting trouble on the server's side: shown, but no wrong password.
        { "SYS/PERM", "-ERR [SYS/PERM] Mailbox is corrupt", other,
            QStringLiteral("[SYS/PERM] Mailbox is corrupt") },
        // A server that echoes the password does not get it shown.
        { "password echoed", "-ERR [IN-USE] user ann with secret is busy", passing,
            QStringLiteral("[IN-USE] user ann with **** is busy") },
        // Shown as plain text, whatever it looks like.
        { "markup in the reason", "-ERR [IN-USE] <b>busy</b> & co", passing,
            QStringLiteral("[IN-USE] <b>busy</b> & co") },
    };
    // Each row runs once as the reply to USER and once as the reply to PASS.
    for (const auto &row : rows) {
        for (const bool atPass : { false, true }) {
            QTest::addRow("%s %s", atPass ? "PASS" : "USER", row.name)
                << atPass << row.line << row.failure << row.status;
        }
    }
}

void TestPopSession::loginRefusals()
{
    QFETCH(bool, atPass);
    QFETCH(QByteArray, refusal);
    QFETCH(int, wantFailure);
    QFETCH(QString, wantStatus);

    Harness h;
    QVERIFY(h.listening);
    // CAPA is refused before login, so the refusal comes to USER or PASS.
    QList<QByteArray> steps
        = QList<QByteArray> { "S: +OK POP3 ready" } + NoCapa + QList<QByteArray> { "C: USER ann" };
    if (atPass)
        steps << "S: +OK"
              << "C: PASS secret";
    // In pieces: the reason counts only once its line is whole.
    steps << "R: " + refusal.left(2) << "R: " + refusal.mid(2) + "\r\n"
          << "stall";
    h.server.addScenario(steps);

    QCOMPARE(h.go(), 1);

    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    // Without PASS the client sent CAPA and USER; with it, CAPA, USER and PASS.
    QCOMPARE(h.server.clientLines(), LoginLines.mid(0, atPass ? 3 : 2));
    QCOMPARE(int(h.session.lastFailure()), wantFailure);
    QCOMPARE(h.strip.info, wantStatus);
    QVERIFY(!h.session.loggedIn());
    QCOMPARE(h.done.count(), 1);
    // The password never shows.
    QVERIFY(!h.strip.infos.join(u'|').contains(QStringLiteral("secret")));
}

void TestPopSession::loginDelay_data()
{
    QTest::addColumn<QList<QByteArray>>("capa");
    QTest::addColumn<int>("wantDelay");
    QTest::addColumn<bool>("pipelined");

    QTest::newRow("none") << QList<QByteArray> { Capabilities } << 0 << false;
    // Gmail lists 300.
    QTest::newRow("300") << QList<QByteArray> { "R: +OK\r\nUSER\r\nLOGIN-DELAY 300\r\nTOP\r\n.\r\n" } << 300
                         << false;
    // A lower-case name with a trailing USER still gives 900, and PIPELINING beside it is
    // honoured.
    QTest::newRow("per user, lower case, beside PIPELINING")
        << QList<QByteArray> { "R: +OK\r\nlogin-delay 900 USER\r\nPIPELINING\r\n.\r\n" } << 900 << true;
    QTest::newRow("in pieces") << QList<QByteArray> { "R: +OK\r\nLOGIN-DEL", "R: AY 6", "R: 0\r\n.\r\n" }
                               << 60 << false;
    // A delay that is not a number counts as none.
    QTest::newRow("not a number") << QList<QByteArray> { "R: +OK\r\nLOGIN-DELAY soon\r\n.\r\n" } << 0
                                  << false;
    // A huge delay is capped at MaxLoginDelay rather than overflowing.
    QTest::newRow("beyond a day") << QList<QByteArray> { "R: +OK\r\nLOGIN-DELAY 99999999999999\r\n.\r\n" }
                                  << PopSession::MaxLoginDelay << false;
    // LOGIN-DELAY counts only as the first word of a line.
    QTest::newRow("only inside another word")
        << QList<QByteArray> { "R: +OK\r\nX-LOGIN-DELAY 300\r\n.\r\n" } << 0 << false;
    // A refused CAPA lists nothing, and the session goes on.
    QTest::newRow("CAPA refused") << QList<QByteArray> { "S: -ERR unknown command" } << 0 << false;
}

void TestPopSession::loginDelay()
{
    QFETCH(QList<QByteArray>, capa);
    QFETCH(int, wantDelay);
    QFETCH(bool, pipelined);

    Harness h;
    QVERIFY(h.listening);
    // fetchWith places the row's CAPA answer after login, and the TOPs below show whether
    // PIPELINING was taken from it.
    QList<QByteArray> steps = fetchWith(3, capa);
    // The TOPs tell whether the one CAPA's PIPELINING was used.
    for (int i = 1; i <= 3; ++i) {
        steps << "C: TOP " + QByteArray::number(i) + " 2";
        if (!pipelined)
            steps << "R: " + topReply(i);
    }
    for (int i = 1; pipelined && i <= 3; ++i)
        steps << "R: " + topReply(i);
    steps << "C: QUIT"
          << "S: +OK bye";
    h.server.addScenario(steps);
    OutstandingTops out(h);

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    // One CAPA for the sign-in and one right after the login.
    QCOMPARE(h.server.clientLines(), headersLines(3));
    // Exactly two CAPAs: one before login and one after.
    QCOMPARE(h.server.clientLines().count(QStringLiteral("CAPA")), 2);
    QCOMPARE(out.most, pipelined ? 3 : 1);
    QCOMPARE(h.session.loginDelay(), wantDelay);
    QCOMPARE(h.session.lastFailure(), PopSession::Failure::None);
    QVERIFY(h.session.headersFetched());

    // A session that learns none forgets the last one.
    h.server.addScenario(login() + QList<QByteArray> { "C: STAT", "S: +OK 0 0", "C: QUIT", "S: +OK" });
    QCOMPARE(h.go(), 1);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.session.loginDelay(), 0);
}

void TestPopSession::delAllThenList_data()
{
    QTest::addColumn<QList<QByteArray>>("job");
    QTest::addColumn<int>("wantTotal");
    QTest::addColumn<bool>("wantRecords");
    QTest::addColumn<QString>("wantStatus");
    QTest::addColumn<QStringList>("wantBadges");
    QTest::addColumn<int>("wantFailure");
    QTest::addColumn<bool>("wantEmptyList");

    // Ends at QUIT without a reply, so each row adds its own ending.
    const QList<QByteArray> deles { "C: STAT", "S: +OK 3 300", "C: DELE 1", "S: +OK", "C: DELE 2", "S: +OK",
        "C: DELE 3", "S: +OK", "C: QUIT" };
    const int none = int(PopSession::Failure::None);
    const int other = int(PopSession::Failure::Other);
    const QString closedEarly
        = QStringLiteral("Server closed before confirming; deletions may not have happened");
    // Confirmed: nothing of the deleted messages stays, and an empty
    // mailbox is a list of ids, so none is ever announced.
    QTest::newRow("confirmed") << deles + QList<QByteArray> { "S: +OK bye", "hangup" } << 0 << false
                               << QString() << QStringList { "3", "2", "1", "0" } << none << true;
    // One refused delete leaves TotalMails at 1; the records are cleared and the failure is Other.
    QTest::newRow("one refused") << QList<QByteArray> { "C: STAT", "S: +OK 3 300", "C: DELE 1", "S: +OK",
        "C: DELE 2", "S: -ERR message 2 locked", "C: DELE 3", "S: +OK", "C: QUIT", "S: +OK bye", "hangup" }
                                 << 1 << false << QStringLiteral("-ERR message 2 locked")
                                 << QStringList { "3", "2", "1" } << other << false;
    // Closed before "+OK" to QUIT: the server may have kept them all.
    QTest::newRow("closed before QUIT is confirmed")
        << deles + QList<QByteArray> { "hangup" } << 3 << true << closedEarly
        << QStringList { "3", "2", "1", "0", "3" } << other << false;
    // A lone "+" before the hang-up is not a confirmation.
    QTest::newRow("closed inside the QUIT reply")
        << deles + QList<QByteArray> { "R: +", "hangup" } << 3 << true << closedEarly
        << QStringList { "3", "2", "1", "0", "3" } << other << false;
    QTest::newRow("QUIT refused") << deles
            + QList<QByteArray> { "S: -ERR some deleted messages not removed", "hangup" }
                                  << 3 << true << QStringLiteral("-ERR some deleted messages not removed")
                                  << QStringList { "3", "2", "1", "0", "3" } << other << false;
}

void TestPopSession::delAllThenList()
{
    QFETCH(QList<QByteArray>, job);
    QFETCH(int, wantTotal);
    QFETCH(bool, wantRecords);
    QFETCH(QString, wantStatus);
    QFETCH(QStringList, wantBadges);
    QFETCH(int, wantFailure);
    QFETCH(bool, wantEmptyList);

    Harness h;
    QVERIFY(h.listening);
    // The list as a "Get Headers" job left it.
    h.server.addScenario(login() + headersJob(3));
    QCOMPARE(h.go(), 1);
    QCOMPARE(h.session.Messages.size(), 4);
    QCOMPARE(h.session.fetchedIds().size(), 4);

    h.strip.badges.clear();
    h.strip.get = false;
    h.strip.delAll = true;
    h.server.addScenario(login() + job);
    QCOMPARE(h.go(), 1);

    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.session.TotalMails, qint16(wantTotal));
    QCOMPARE(h.strip.badges, wantBadges);
    QCOMPARE(h.strip.info, wantStatus);
    QCOMPARE(int(h.session.lastFailure()), wantFailure);
    if (wantRecords) {
        QCOMPARE(h.session.Messages.size(), 4);
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(h.session.Messages[i].Body, topReply(i));
    } else {
        QVERIFY(h.session.Messages.isEmpty());
    }
    // Only a confirmed DEL ALL leaves a list: fetchedIds is one empty entry for slot 0.
    QCOMPARE(h.session.headersFetched(), wantEmptyList);
    QCOMPARE(
        h.session.fetchedIds(), wantEmptyList ? QList<QByteArray> { QByteArray() } : QList<QByteArray>());
}

void TestPopSession::untrustedIds_data()
{
    QTest::addColumn<QByteArray>("uidl");
    QTest::addColumn<QString>("wantProblem");
    QTest::addColumn<QList<QByteArray>>("wantIds"); // without slot 0

    const QByteArray ok = "+OK\r\n";
    const QList<QByteArray> good { uidOf(1), uidOf(2), uidOf(3) };
    // Tabs and blanks around an id are stripped; the ids stay good.
    QTest::newRow("tabs and trailing blanks") << ok + "1\tuid-1\r\n2  uid-2 \r\n3 uid-3\t\r\n.\r\n"
                                              << QString() << good;
    // solid-pop3d gives many messages the same id.
    QTest::newRow("duplicate ids") << ok + "1 same\r\n2 same\r\n3 uid-3\r\n.\r\n"
                                   << QStringLiteral(
                                          "Server gives duplicate message ids; new mail judged by count")
                                   << QList<QByteArray>();
    // A missing number leaves too few ids, and the list is dropped.
    QTest::newRow("too few ids") << ok + "1 uid-1\r\n3 uid-3\r\n.\r\n"
                                 << QStringLiteral(
                                        "Server gives too few message ids; new mail judged by count")
                                 << QList<QByteArray>();
    QTest::newRow("id too long") << ok + "1 uid-1\r\n2 " + QByteArray(71, 'i') + "\r\n3 uid-3\r\n.\r\n"
                                 << QStringLiteral(
                                        "Server gives invalid message ids; new mail judged by count")
                                 << QList<QByteArray>();
}

void TestPopSession::untrustedIds()
{
    QFETCH(QByteArray, uidl);
    QFETCH(QString, wantProblem);
    QFETCH(QList<QByteArray>, wantIds);
    // Trusted ids come with no problem text.
    const bool trusted = wantProblem.isEmpty();

    Harness h;
    QVERIFY(h.listening);
    QList<QByteArray> steps
        = login() + QList<QByteArray> { "C: STAT", "S: +OK 3 300", "C: UIDL", "R: " + uidl };
    for (int i = 1; i <= 3; ++i)
        steps << "C: TOP " + QByteArray::number(i) + " 2"
              << "R: " + topReply(i);
    steps << "C: QUIT"
          << "S: +OK bye";
    h.server.addScenario(steps);
    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.session.uidProblem(), wantProblem);
    QVERIFY(h.session.headersFetched());
    // Ids for every message or none: the cycle then counts.
    QCOMPARE(
        h.session.fetchedIds(), wantIds.isEmpty() ? QList<QByteArray>() : QList<QByteArray> { {} } + wantIds);
    for (int i = 1; i <= 3; ++i) {
        // value(i - 1) gives an empty id when the list was dropped.
        QCOMPARE(h.session.Messages[i].Uid, wantIds.value(i - 1));
        QCOMPARE(h.session.Messages[i].Body, topReply(i));
    }

    // "Del this mail: 2" with that list: checked by id, or refused outright.
    h.strip.get = false;
    h.strip.del = true;
    h.strip.delNo = QStringLiteral("2");
    // Trusted ids are checked with "UIDL 2" before DELE; untrusted ones lead straight to QUIT.
    QList<QByteArray> del = login() + QList<QByteArray> { "C: STAT", "S: +OK 3 300" };
    if (trusted)
        del << "C: UIDL 2"
            << "S: +OK 2 uid-2"
            << "C: DELE 2"
            << "S: +OK";
    del << "C: QUIT"
        << "S: +OK bye";
    h.server.addScenario(del);
    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.server.scenarioFinished());
    // Without trusted ids, DELE never goes out.
    QVERIFY(!h.server.clientLines(1).contains(QStringLiteral("DELE 2")) || trusted);
    QCOMPARE(h.strip.info,
        trusted ? QString() : QStringLiteral("Message ids not reliable on this server; nothing deleted"));
    QCOMPARE(h.session.lastFailure(), trusted ? PopSession::Failure::None : PopSession::Failure::Other);
    // A delete removes one record: four slots become three.
    QCOMPARE(h.session.Messages.size(), trusted ? 3 : 4);
}

namespace {

// A multipart/alternative message whose preamble and part headers take
// the first lines after the header block.
QByteArray multipartMessage(int n)
{
    // The preamble and the first part's headers fill the lines after the header block, so a
    // two-line TOP holds none of the text.
    const QByteArray id = QByteArray::number(n);
    return "From: Sender " + id + " <s@example.org>\r\nSubject: Multi " + id
        + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
          "This is a multi-part message in MIME format.\r\n\r\n--b1\r\n"
          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
          "Hello from part "
        + id + "=2E\r\nSecond line\r\n--b1\r\nContent-Type: text/html\r\n\r\n<p>Hello</p>\r\n--b1--\r\n";
}

// The reply to "TOP n lines" for a message held as `message`.
QByteArray topOf(const QByteArray &message, int lines)
{
    // Keeps the header block through its blank line, then at most `lines` body lines, split at LF
    // so each keeps its CR. A line starting with "." is stuffed with another dot, and the empty
    // piece after the last LF is never sent.
    const qsizetype blank = message.indexOf("\r\n\r\n");
    QByteArray reply = "+OK\r\n" + message.left(blank + 4);
    const QList<QByteArray> body = message.mid(blank + 4).split('\n');
    for (int i = 0; i < lines && i < body.size() - 1; ++i)
        reply += (body.at(i).startsWith('.') ? "." : "") + body.at(i) + '\n';
    return reply + ".\r\n";
}

} // namespace

void TestPopSession::multipartPreview_data()
{
    QTest::addColumn<bool>("pipelined");
    QTest::newRow("one at a time") << false;
    QTest::newRow("back to back") << true;
}

void TestPopSession::multipartPreview()
{
    QFETCH(bool, pipelined);
    // The refetch asks the two preview lines plus the session's extra lines.
    const int again = 2 + PopSession::RefetchExtraLines;
    const QByteArray againLines = QByteArray::number(again);

    // Message 2 is plain: its TOP is enough.
    const QList<QByteArray> messages { multipartMessage(1),
        "From: p\r\nSubject: Plain\r\n\r\nPlain text here\r\nand more\r\nand more\r\n", multipartMessage(3) };
    Harness h;
    QVERIFY(h.listening);
    QList<QByteArray> steps
        = fetchWith(3, { pipelined ? QByteArray("R: +OK\r\nPIPELINING\r\n.\r\n") : Capabilities });
    // With PIPELINING, all three TOPs go first, then the two refetches back to back; without it,
    // each waits for its reply.
    if (pipelined) {
        steps << "C: TOP 1 2"
              << "C: TOP 2 2"
              << "C: TOP 3 2";
        for (int i = 1; i <= 3; ++i)
            steps << "R: " + topOf(messages.at(i - 1), 2);
        steps << "C: TOP 1 " + againLines << "C: TOP 3 " + againLines << "R: " + topOf(messages.at(0), again)
              << "R: " + topOf(messages.at(2), again);
    } else {
        for (int i = 1; i <= 3; ++i)
            steps << "C: TOP " + QByteArray::number(i) + " 2"
                  << "R: " + topOf(messages.at(i - 1), 2);
        for (int i : { 1, 3 })
            steps << "C: TOP " + QByteArray::number(i) + ' ' + againLines
                  << "R: " + topOf(messages.at(i - 1), again);
    }
    steps << "C: QUIT"
          << "S: +OK bye";
    h.server.addScenario(steps);

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.server.scenarioFinished());
    QCOMPARE(h.strip.info, QString());
    QVERIFY(h.session.headersFetched());
    // The first TOP of a multipart message stops in its preamble.
    QCOMPARE(MailFormat::previewText(topOf(messages.at(0), 2)).trimmed(), QString());
    for (int i : { 1, 3 }) {
        const QByteArray &record = h.session.Messages[i].Body;
        // Records 1 and 3 are replaced by their refetched replies.
        QCOMPARE(record, topOf(messages.at(i - 1), again));
        // "=2E" in the quoted-printable part decodes to ".", so the preview reads "Hello from part
        // 1." and so on.
        QVERIFY2(MailFormat::previewText(record).startsWith(
                     QStringLiteral("Hello from part %1.\nSecond line").arg(i)),
            qPrintable(MailFormat::previewText(record)));
        QCOMPARE(MailFormat::decodeRecord(record).text, MailFormat::previewText(record));
        QCOMPARE(h.session.Messages[i].subjectText(), QStringLiteral("Multi %1").arg(i));
    }
    // The plain message is not refetched; its two-line reply is the record.
    QCOMPARE(h.session.Messages[2].Body, topOf(messages.at(1), 2));
    QCOMPARE(
        MailFormat::previewText(h.session.Messages[2].Body), QStringLiteral("Plain text here\nand more\n"));
}

void TestPopSession::overSendingServer_data()
{
    QTest::addColumn<bool>("pipelined");
    QTest::newRow("one at a time") << false;
    QTest::newRow("back to back") << true;
}

void TestPopSession::overSendingServer()
{
    QFETCH(bool, pipelined);
    // Each reply carries twice what a record keeps more than asked: in text
    // lines, in one endless line, in header lines.
    constexpr int Count = 3;
    // Twice the larger of the header and text caps, so every reply passes either cap.
    constexpr qsizetype Extra = 2 * std::max(TopReply::MaxHeaderBytes, TopReply::MaxTextBytes);
    // Hundred-byte lines (98 x's and CR LF) until the size reaches Extra.
    const QByteArray extraLines = [] {
        QByteArray lines;
        while (lines.size() < Extra)
            lines += QByteArray(98, 'x') + "\r\n";
        return lines;
    }();
    const QByteArray head = "+OK\r\nFrom: a\r\nSubject: over\r\n";
    // Extra text lines, one endless text line, and a header block padded with filler lines.
    const QList<QByteArray> replies {
        head + "\r\nline one\r\nline two\r\n" + extraLines + ".\r\n",
        head + "\r\nline one" + QByteArray(Extra, 'y') + "\r\nline two\r\n.\r\n",
        head + "X-Filler: " + extraLines.left(200) + extraLines + "\r\nline one\r\nline two\r\n.\r\n",
    };

    Harness h;
    QVERIFY(h.listening);
    QList<QByteArray> steps
        = fetchWith(Count, { pipelined ? QByteArray("R: +OK\r\nPIPELINING\r\n.\r\n") : Capabilities });
    for (int i = 1; i <= Count; ++i) {
        steps << "C: TOP " + QByteArray::number(i) + " 2";
        if (!pipelined)
            steps << "R: " + replies.at(i - 1);
    }
    for (int i = 1; pipelined && i <= Count; ++i)
        steps << "R: " + replies.at(i - 1);
    steps << "C: QUIT"
          << "S: +OK bye";
    h.server.addScenario(steps);

    QCOMPARE(h.go(), 1);

    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.strip.info, QString());
    QVERIFY(h.session.headersFetched());
    qsizetype kept = 0;
    for (int i = 1; i <= Count; ++i) {
        const QByteArray &record = h.session.Messages[i].Body;
        // Each record stays within MaxRecordBytes and holds no spare capacity.
        QVERIFY2(record.size() <= TopReply::MaxRecordBytes, qPrintable(QString::number(record.size())));
        QCOMPARE(record.capacity(), record.size());
        QVERIFY(record.startsWith(head));
        QVERIFY(record.endsWith("\r\n.\r\n"));
        QCOMPARE(h.session.Messages[i].subjectText(), QStringLiteral("over"));
        kept += record.capacity();
    }
    // Only the lines asked for: the first reply's extra lines are gone.
    QCOMPARE(h.session.Messages[1].Body, head + "\r\nline one\r\nline two\r\n.\r\n");
    QCOMPARE(MailFormat::previewText(h.session.Messages[1].Body), QStringLiteral("line one\nline two\n"));
    // An endless line is cut at the bound and keeps its line end; what
    // comes after it is beyond the bound.
    QVERIFY(h.session.Messages[2].Body.contains("\r\n\r\nline oneyyy"));
    QVERIFY(h.session.Messages[2].Body.endsWith("yyy\r\n.\r\n"));
    // The three records fit in three record caps.
    QVERIFY(kept <= Count * TopReply::MaxRecordBytes);
}

void TestPopSession::topReplyReader_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QByteArray>("wantKept");
    // wantSeen is the text lines seen after the header block.
    QTest::addColumn<int>("wantSeen");

    const QByteArray head = "+OK\r\nFrom: a\r\n\r\n";
    QTest::newRow("as asked") << topReply(1) << 2 << topReply(1) << 2;
    // Three lines were seen, two kept, and the dot-stuffing kept.
    QTest::newRow("lines beyond those asked") << head + "one\r\n..two\r\nthree\r\n.\r\n"
                                              << 2 << head + "one\r\n..two\r\n.\r\n"
                                              << 3;
    // With zero lines asked, only the header block and terminator are kept.
    QTest::newRow("no text asked") << head + "one\r\n.\r\n" << 0 << head + ".\r\n" << 1;
    // No blank line means no text lines are seen.
    QTest::newRow("header only") << QByteArray("+OK\r\nFrom: a\r\n.\r\n") << 2
                                 << QByteArray("+OK\r\nFrom: a\r\n.\r\n") << 0;
    QTest::newRow("refused") << QByteArray("-ERR no such message\r\n") << 2
                             << QByteArray("-ERR no such message\r\n") << 0;
    // Only "." alone between CR LFs ends it.
    QTest::newRow("dot after a bare line feed") << head + "one\n.\r\ntwo\r\n.\r\n"
                                                << 5 << head + "one\n.\r\ntwo\r\n.\r\n"
                                                << 3;
    QTest::newRow("dot with a bare line feed") << head + ".\nx\r\n.\r\n" << 5 << head + ".\nx\r\n.\r\n" << 2;
    // The kept reply still ends as a reply does.
    QTest::newRow("bare line feed, then a dropped line") << head + "one\ntwo\r\n.\r\n"
                                                         << 1 << head + "one\r\n.\r\n"
                                                         << 2;
    // The status line is cut to MaxStatusBytes, "+OK " included.
    QTest::newRow("long status line")
        << "+OK " + QByteArray(5000, 's') + "\r\nFrom: a\r\n.\r\n"
        << 2 << "+OK " + QByteArray(TopReply::MaxStatusBytes - 4, 's') + "\r\nFrom: a\r\n.\r\n"
        << 0;
}

void TestPopSession::topReplyReader()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, lines);
    QFETCH(QByteArray, wantKept);
    QFETCH(int, wantSeen);
    // The next reply follows at once; it is never read into this one.
    const QByteArray stream = reply + topReply(9);

    // All at once, and in pieces of 1, 3 and 7 bytes.
    for (const qsizetype piece : { stream.size(), qsizetype(1), qsizetype(3), qsizetype(7) }) {
        TopReply reader;
        reader.start(lines);
        qsizetype taken = 0;
        while (!reader.complete() && taken < stream.size()) {
            const QByteArrayView next
                = QByteArrayView(stream).sliced(taken, std::min(piece, stream.size() - taken));
            // feed returns the bytes it used; fewer than given only when the reply is complete.
            const qsizetype used = reader.feed(next);
            QVERIFY(used == next.size() || reader.complete());
            taken += used;
        }
        QVERIFY(reader.complete());
        QVERIFY(!reader.unexpected());
        // The reader took exactly the reply's bytes, none of the next.
        QCOMPARE(taken, reply.size());
        QCOMPARE(reader.refused(), reply.startsWith("-ER"));
        QCOMPARE(reader.textLinesSeen(), wantSeen);
        QCOMPARE(reader.take(), wantKept);
    }
}

// Runs the tests under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(TestPopSession)
#include "tst_popsession.moc"
