// The IMAP engine against the scripted in-process server: what real servers
// rarely do, bad input, every way a check ends (each with one Done), and push.

#include "imapsession.h"
#include "mailformat.h"
#include "privatehome.h"
#include "relay.h"
#include "scriptedserver.h"
#include "sessionrecorder.h"
#include "socket.h"
#include "testcerts.h"

#include <QSignalSpy>
#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

/// Keeps every status-line write, in order.
using RecordingStrip = SessionRecorder;

// Bundles one session with the scripted server and the status recorder, so each test builds one
// and drives it with go(). Members are constructed in declaration order. The done spy needs the
// session to exist, so it must stay declared after session. The config set here is the starting
// point that single tests then override, for example ServerTimeout 1 or Push true.
struct Harness
{
    Harness()
    {
        // Tests check listening before they add any scenario, because a server that failed to
        // listen would make every later wait end on its bound.
        listening = server.listen();
        strip.listen(&session);
        // Gives the server the session's own socket, so the server's counters and close detection
        // (clientClosed) follow this client.
        server.watchClient(session.socket());
        strip.config.ServerName = server.serverName();
        strip.config.UserName = QStringLiteral("ann");
        strip.config.Password = QStringLiteral("secret");
        strip.config.Lines2Preview = 2;
        // Ten seconds stays well inside go()'s 20 s bound on Done. The timeout tests drop it to 1
        // s and expect an end within 15 s.
        strip.config.ServerTimeout = 10;
        // Off by default: a plain check then ends with LOGOUT and a hangup, which go() waits for.
        // Push tests switch it on and call go(false).
        strip.config.Push = false;
    }

    /// Starts a check and waits (bounded) for its Done and, unless push
    /// keeps it, for the client to close the connection.
    void go(bool waitClose = true)
    {
        // The count is taken before starting, so a second go() on the same harness waits for the
        // second Done (count above 1) and not for the one already seen.
        const qsizetype before = done.count();
        // strip.go returns how many checks it started. stopDuringCheck shows 1 for a fresh start
        // and 0 while a check is still running.
        started = strip.go(session);
        // The wait is bounded: with no Done, ended stays false and the test's QVERIFY(h.ended)
        // fails instead of hanging.
        ended = QTest::qWaitFor([&] { return done.count() > before; }, 20000);
        // The close wait is skipped when the server has counted no connection at all, and also
        // when push keeps the link open (waitClose false).
        if (waitClose && server.connectionCount() > 0)
            closed = QTest::qWaitFor([this] { return server.clientClosed(); }, 5000);
    }

    RecordingStrip strip;
    FakeImapServer server;
    ImapSession session;
    // Counts each finished signal; every test compares it to the number of checks begun, so one
    // Done per check is enforced.
    QSignalSpy done { &session, &ImapSession::finished };
    bool listening = false;
    // The return of strip.go from the last go(); kept for tests that want it.
    int started = 0;
    bool ended = false;
    bool closed = false;
};

// The default capabilities: IDLE lets push tests enter IDLE, and UIDPLUS lets deletes use UID
// EXPUNGE. Tests pass other strings to login() to take either away.
const QByteArray Caps = "IMAP4rev1 IDLE UIDPLUS";

// Script steps as the scripted server reads them: "S:" a whole server line, "C:" the line the
// client must send, where $tag stands for whatever tag the client used. Capabilities ride on both
// the greeting and the tagged OK, so no CAPABILITY command is expected after this login.
QList<QByteArray> login(const QByteArray &caps = Caps)
{
    return { "S: * OK [CAPABILITY " + caps + "] ready", "C: $tag LOGIN \"ann\" \"secret\"",
        "S: $tag OK [CAPABILITY " + caps + "] Logged in" };
}

// The read-only open a check uses. The validity given here becomes the left half of each fetched
// id, so examine(7) followed by UID 4 yields "7.4".
QList<QByteArray> examine(int validity = 7)
{
    return { "C: $tag EXAMINE \"INBOX\"", "S: * 5 EXISTS",
        "S: * OK [UIDVALIDITY " + QByteArray::number(validity) + "] UIDs valid",
        "S: $tag OK [READ-ONLY] done" };
}

// An empty argument gives a bare "* SEARCH", meaning no unseen mail. search("4 9") gives "S: *
// SEARCH 4 9".
QList<QByteArray> search(const QByteArray &uids)
{
    return { "C: $tag UID SEARCH UNSEEN", "S: * SEARCH" + (uids.isEmpty() ? QByteArray() : ' ' + uids),
        "S: $tag OK" };
}

// "hangup" makes the server drop the connection after its tagged OK, which is what go()'s close
// wait sees.
const QList<QByteArray> Logout { "C: $tag LOGOUT", "S: * BYE bye", "S: $tag OK", "hangup" };

QByteArray header(int uid)
{
    const QByteArray n = QByteArray::number(uid);
    return "From: Sender " + n + " <s" + n + "@example.org>\r\nSubject: Subject " + n
        + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n";
}

/// The response to the fetch of a one-part text message: header,
/// structure and the start of its text.
QByteArray headerFetch(int seq, int uid)
{
    // Each literal's {n} is computed from the bytes that follow, so the announced sizes always
    // match what is sent.
    const QByteArray h = header(uid);
    // The second line starts with a dot, so that getHeaders can check the record is dot-stuffed as
    // in a TOP reply.
    const QByteArray text = "First line " + QByteArray::number(uid) + "\r\n.dotted\r\n";
    return "* " + QByteArray::number(seq) + " FETCH (UID " + QByteArray::number(uid)
        + " FLAGS () RFC822.SIZE 300 BODY[HEADER] {" + QByteArray::number(h.size()) + "}\r\n" + h
        + " BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 20 2 NIL NIL NIL "
          "NIL) BODY[TEXT]<0> {"
        + QByteArray::number(text.size()) + "}\r\n" + text + ")\r\n";
}

// The exact item list the client must send for a check's fetch: header, structure, flags, size and
// the first 2560 octets of text, all in one command. A different request from the client makes
// every fetch script mismatch.
const QByteArray HeaderItems
    = "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE BODY.PEEK[TEXT]<0.2560>)";

/// The fetch of one-part messages with these UIDs (sequence numbers from
/// 1): one command brings all a record needs.
QList<QByteArray> fetch(const QList<int> &uids, const QByteArray &set)
{
    // The set is passed in as the literal the client must write ("4,9", "12"), apart from the UID
    // list that builds the responses.
    QList<QByteArray> steps { "C: $tag UID FETCH " + set + ' ' + HeaderItems };
    QByteArray all;
    // Sequence numbers follow list order from 1, so fetch({ 4, 9 }, ...) answers "* 1 FETCH (UID
    // 4" and "* 2 FETCH (UID 9".
    for (int i = 0; i < uids.size(); ++i)
        all += headerFetch(i + 1, uids.at(i));
    // All responses go out in one "R:" step. R steps are raw bytes that carry their own CRLF,
    // unlike S steps.
    steps << "R: " + all << "S: $tag OK Fetch completed";
    return steps;
}

// Lists the Uid of each record in order. In every expected list here the first entry is empty and
// real records start at index 1.
QList<QByteArray> idsOf(const QVector<MailHeader> &messages)
{
    QList<QByteArray> ids;
    for (const MailHeader &m : messages)
        ids << m.Uid;
    return ids;
}

// Keeps only the client steps of a script, without their "C: " prefix, so "$tag" is still in them.
QStringList lines(const QList<QByteArray> &script)
{
    QStringList out;
    for (const QByteArray &step : script) {
        if (step.startsWith("C: "))
            out << QString::fromLatin1(step.mid(3));
    }
    return out;
}

/// Client lines with their tags taken off.
QStringList untagged(const QStringList &sent)
{
    QStringList out;
    for (const QString &line : sent)
        out << (line.startsWith(u'a') || line.startsWith(u'z') ? line.section(u' ', 1) : line);
    return out;
}

// Turns script steps into what untagged() makes of real client lines. "C: $tag UID SEARCH UNSEEN"
// keeps its "$tag" through untagged(), since it starts with '$', and then loses it here, giving
// "UID SEARCH UNSEEN".
QStringList expected(const QList<QByteArray> &script)
{
    return untagged(lines(script)).replaceInStrings(QStringLiteral("$tag "), QString());
}

} // namespace

class TestImapSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void getHeaders();
    void junkKeywordMarksSpam_data();
    void junkKeywordMarksSpam();
    void multipartRecordReadsAsItsTextPart();
    void expungeAndExistsAmidFetch();
    void secondCheckFetchesOnlyNewMessages();
    void uidValidityChangedRelearns();
    void loginOutcomes_data();
    void loginOutcomes();
    void loginDisabledSendsNoCredentials();
    void literalLogin_data();
    void literalLogin();
    void alertShownAsPlainText();
    void badGreetings_data();
    void badGreetings();
    void badReplies_data();
    void badReplies();
    void searchBounds_data();
    void searchBounds();
    void searchKeptOnlyWhileAsked();
    void deleteOne_data();
    void deleteOne();
    void deleteAll_data();
    void deleteAll();
    void markRead_data();
    void markRead();
    void timeouts_data();
    void timeouts();
    void stopDuringCheck();
    void startTls();
    void bytesAfterStartTlsGoAhead();
    void tlsCertificateRefusedThenPinned();
    void noStartTlsOffered();
    void pushAnnouncesNewMail();
    void idleRenewed();
    void pushByeAndReconnect();
    void pushNoAnswerToDone();
    void pushAfterValidityChange();
    void pushStop();
    void idleBounds_data();
    void idleBounds();
    void mailboxLookedAtWithoutAReport_data();
    void mailboxLookedAtWithoutAReport();
    void keepAlivesKeepTheLinkTrusted();
    void frozenLinkIsNotLiveUntilItAnswers();
    void deadLinkIsReplacedAtOnce();
    void idleRefused_data();
    void idleRefused();

private:
    // Creates the test certificates on demand. The TLS tests skip with its error text when
    // creation fails.
    TestCertificates m_certs;
};

void TestImapSession::initTestCase()
{
    // The private home set up above must report no problem, or every later test could touch the
    // real user's files.
    QCOMPARE(PrivateHome::problem(), QString());
}

void TestImapSession::getHeaders()
{
    // One whole check against a cooperative server: two unseen UIDs, one fetch for both, then
    // logout and close.
    Harness h;
    QVERIFY(h.listening);
    const auto script = login() + examine() + search("4 9") + fetch({ 4, 9 }, "4,9") + Logout;
    h.server.addScenario(script);
    h.go();
    QVERIFY(h.ended);
    QVERIFY(h.closed);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(untagged(h.server.clientLines()), expected(script));
    QCOMPARE(h.session.lastFailure(), ImapSession::Failure::None);
    // TotalMails counts the unseen messages (2) while Messages also holds the entry at index 0,
    // hence 3.
    QCOMPARE(h.session.TotalMails, 2);
    QCOMPARE(h.strip.mailNo, QStringLiteral("2"));
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(h.session.Messages.size(), 3);
    QVERIFY(h.session.headersFetched());
    // Ids join validity and UID with a dot, so UIDVALIDITY 7 with UIDs 4 and 9 gives "7.4" and
    // "7.9".
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.4", "7.9" }));
    QCOMPARE(h.session.uidValidity(), 7u);
    QVERIFY(!h.session.uidValidityChanged());
    // Shaped as a TOP reply, dot-stuffed, read by the mail-format layer.
    const QByteArray &record = h.session.Messages.at(1).Body;
    // The record is "+OK", the header, the text with ".dotted" doubled to "..dotted", and a
    // closing ".".
    QCOMPARE(record, "+OK\r\n" + header(4) + "First line 4\r\n..dotted\r\n.\r\n");
    QCOMPARE(h.session.Messages.at(2).subjectText(), QStringLiteral("Subject 9"));
    // previewText undoes the dot-stuffing and turns CRLF into LF.
    QCOMPARE(MailFormat::previewText(record), QStringLiteral("First line 4\n.dotted\n"));
}

void TestImapSession::junkKeywordMarksSpam_data()
{
    QTest::addColumn<QByteArray>("flags");
    QTest::addColumn<bool>("spam");
    QTest::newRow("none") << QByteArray("()") << false;
    QTest::newRow("$Junk") << QByteArray("($Junk)") << true;
    QTest::newRow("Junk among others") << QByteArray("(\\Flagged Junk $Label1)") << true;
    QTest::newRow("any case") << QByteArray("($JUNK)") << true;
    QTest::newRow("not junk") << QByteArray("($NotJunk NonJunk)") << false;
}

// The flags come in the header fetch itself; a junk keyword marks the record
// as spam without another command.
void TestImapSession::junkKeywordMarksSpam()
{
    QFETCH(QByteArray, flags);
    QFETCH(bool, spam);
    Harness h;
    QVERIFY(h.listening);
    QList<QByteArray> answer = fetch({ 4, 9 }, "4,9");
    // Only UID 9's flags are changed, inside the raw "R:" step at index 1. The following QVERIFY
    // makes sure the replace took effect, since a change in fetch()'s output would otherwise leave
    // the row testing nothing.
    answer[1].replace("(UID 9 FLAGS () ", "(UID 9 FLAGS " + flags + ' ');
    QVERIFY(answer[1].contains(flags));
    const auto script = login() + examine() + search("4 9") + answer + Logout;
    h.server.addScenario(script);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(untagged(h.server.clientLines()), expected(script));
    QCOMPARE(h.session.TotalMails, 2);
    QCOMPARE(h.session.Messages.size(), 3);
    // UID 4 keeps FLAGS (), so it is never spam whatever the row.
    QVERIFY(!h.session.Messages.at(1).markedSpam());
    QCOMPARE(h.session.Messages.at(2).markedSpam(), spam);
    QCOMPARE(h.session.Messages.at(2).subjectText(), QStringLiteral("Subject 9"));
}

// The first fetch's text holds only boundaries. The BODYSTRUCTURE shows an alternative (part 1)
// whose second part, 1.2, is text/plain, and the client must ask for that part alone with a second
// UID FETCH before building the record.
void TestImapSession::multipartRecordReadsAsItsTextPart()
{
    Harness h;
    QVERIFY(h.listening);
    const QByteArray head = "From: a@example.org\r\nSubject: Mixed\r\nMIME-Version: 1.0\r\nContent-Type: "
                            "multipart/mixed;\r\n boundary=\"b1\"\r\n\r\n";
    const QByteArray part = "Gr=C3=BC=C3=9Fe aus Wien\r\n";
    // What the start of the whole body holds: no preview of its own.
    const QByteArray raw = "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n--b2\r\n";
    // Part 1 is multipart/alternative with HTML as 1.1 and plain text as 1.2; part 2 is an image.
    // The plain part is quoted-printable utf-8, which the record's new headers must say.
    const QByteArray structure
        = "BODYSTRUCTURE (((\"TEXT\" \"HTML\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 30 1 NIL NIL NIL NIL)"
          "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 26 1 NIL NIL NIL NIL) "
          "\"ALTERNATIVE\" (\"BOUNDARY\" \"b2\") NIL NIL NIL)(\"IMAGE\" \"PNG\" NIL NIL NIL \"BASE64\" 40 "
          "NIL "
          "NIL NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b1\") NIL NIL NIL)";
    // The first FETCH response carries no FLAGS item, so a check must cope with its absence.
    const auto script = login() + examine() + search("3")
        + QList<QByteArray> { "C: $tag UID FETCH 3 " + HeaderItems,
              "R: * 1 FETCH (UID 3 RFC822.SIZE 900 BODY[HEADER] {" + QByteArray::number(head.size()) + "}\r\n"
                  + head + ' ' + structure + " BODY[TEXT]<0> {" + QByteArray::number(raw.size()) + "}\r\n"
                  + raw + ")\r\n",
              "S: $tag OK", "C: $tag UID FETCH 3 (BODY.PEEK[1.2]<0.2560>)",
              "R: * 1 FETCH (UID 3 BODY[1.2]<0> {" + QByteArray::number(part.size()) + "}\r\n" + part
                  + ")\r\n",
              "S: $tag OK" }
        + Logout;
    h.server.addScenario(script);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.session.TotalMails, 1);
    const QByteArray record = h.session.Messages.at(1).Body;
    QVERIFY2(!record.contains("multipart"), record.constData());
    // The record's header is rewritten to the chosen part's type and transfer encoding, so the
    // mail-format layer decodes the part as if it were the whole message.
    QVERIFY(record.contains("Content-Type: text/plain; charset=\"utf-8\"\r\n"));
    QVERIFY(record.contains("Content-Transfer-Encoding: quoted-printable\r\n"));
    QCOMPARE(MailFormat::previewText(record), QStringLiteral("Grüße aus Wien\n"));
    QCOMPARE(MailFormat::decodeRecord(record).subject, QStringLiteral("Mixed"));
}

void TestImapSession::expungeAndExistsAmidFetch()
{
    // Exercises responses that interleave with a fetch: the answer for UID 4 comes at sequence 1,
    // then UID 9 at sequence 2 is expunged before its data arrives.
    Harness h;
    QVERIFY(h.listening);
    // Message 9 is expunged by another client between search and fetch.
    const auto script = login() + examine() + search("4 9")
        + QList<QByteArray> { "C: $tag UID FETCH 4,9 " + HeaderItems, "R: " + headerFetch(1, 4),
              "S: * 2 EXPUNGE", "S: * 6 EXISTS", "S: * 1 FETCH (FLAGS (\\Seen))", "S: $tag OK" }
        + Logout;
    h.server.addScenario(script);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.session.lastFailure(), ImapSession::Failure::None);
    // Only UID 4 reached a record, so the count and badge say 1, not the 2 the search returned.
    QCOMPARE(h.session.TotalMails, 1);
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.4" }));
    QCOMPARE(h.strip.mailNo, QStringLiteral("1"));
}

void TestImapSession::secondCheckFetchesOnlyNewMessages()
{
    // The same session runs two checks, so records and ids from the first must carry over into the
    // second.
    Harness h;
    QVERIFY(h.listening);
    h.server.addScenario(login() + examine() + search("4 9") + fetch({ 4, 9 }, "4,9") + Logout);
    h.go();
    QVERIFY(h.ended);
    // 4 was read elsewhere, 12 is new: only 12 is fetched.
    const auto second = login() + examine() + search("9 12") + fetch({ 12 }, "12") + Logout;
    h.server.addScenario(second);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.server.mismatches(), QStringList());
    // clientLines(1) is the second connection's lines. The fetch set "12" proves UID 9's record
    // was reused and not fetched again.
    QCOMPARE(untagged(h.server.clientLines(1)), expected(second));
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.9", "7.12" }));
    // The record for 9 keeps index 1 once 4 has left the list.
    QCOMPARE(h.session.Messages.at(1).subjectText(), QStringLiteral("Subject 9"));
    QCOMPARE(h.session.TotalMails, 2);
}

void TestImapSession::uidValidityChangedRelearns()
{
    // Shows that ids hold the validity: the first check learns "7.4" under UIDVALIDITY 7.
    Harness h;
    QVERIFY(h.listening);
    h.server.addScenario(login() + examine(7) + search("4") + fetch({ 4 }, "4") + Logout);
    h.go();
    QVERIFY(!h.session.uidValidityChanged());
    // Same UID, new validity: another message as far as ids go, fetched anew.
    const auto second = login() + examine(8) + search("4") + fetch({ 4 }, "4") + Logout;
    h.server.addScenario(second);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.session.uidValidityChanged());
    QCOMPARE(h.session.uidValidity(), 8u);
    // "8.4" replaces "7.4", so the record was built from the new fetch and not kept from the first
    // check.
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "8.4" }));
}

void TestImapSession::loginOutcomes_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("status");
    using F = ImapSession::Failure;
    QTest::newRow("no without code") << QByteArray("S: $tag NO Login failed") << int(F::LoginRefused)
                                     << QStringLiteral("Login failured!");
    QTest::newRow("authenticationfailed")
        << QByteArray("S: $tag NO [AUTHENTICATIONFAILED] Authentication failed.") << int(F::LoginRefused)
        << QStringLiteral("Login failured!");
    QTest::newRow("unavailable") << QByteArray("S: $tag NO [UNAVAILABLE] <b>Try later</b>")
                                 << int(F::Transient) << QStringLiteral("<b>Try later</b>");
    QTest::newRow("inuse") << QByteArray("S: $tag NO [INUSE] Mailbox locked") << int(F::Transient)
                           << QStringLiteral("Mailbox locked");
    QTest::newRow("bad") << QByteArray("S: $tag BAD Syntax error") << int(F::Other)
                         << QStringLiteral("Syntax error");
    QTest::newRow("bye instead") << QByteArray("S: * BYE Shutting down") << int(F::Other)
                                 << QStringLiteral("Shutting down");
}

void TestImapSession::loginOutcomes()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, failure);
    QFETCH(QString, status);
    Harness h;
    QVERIFY(h.listening);
    // Greeting, LOGIN, the row's answer, then a hangup. No LOGOUT is expected after a failed
    // login.
    h.server.addScenario(
        { "S: * OK [CAPABILITY IMAP4rev1] ready", "C: $tag LOGIN \"ann\" \"secret\"", reply, "hangup" });
    h.go();
    QVERIFY(h.ended);
    QVERIFY(h.closed);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(int(h.session.lastFailure()), failure);
    QCOMPARE(h.strip.info, status);
    // A refused login must leave loggedIn false, even when the failure is only transient.
    QVERIFY(!h.session.loggedIn());
    QCOMPARE(h.server.mismatches(), QStringList());
}

void TestImapSession::loginDisabledSendsNoCredentials()
{
    Harness h;
    QVERIFY(h.listening);
    // A greeting without capabilities makes the client ask for them. With LOGINDISABLED advertised
    // the client logs out at once, and its error text is fixed.
    h.server.addScenario(QList<QByteArray> { "S: * OK ready", "C: $tag CAPABILITY",
                             "S: * CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED", "S: $tag OK" }
        + Logout);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(untagged(h.server.clientLines()), (QStringList { "CAPABILITY", "LOGOUT" }));
    QCOMPARE(h.strip.info, QStringLiteral("Server does not allow a password login"));
    QCOMPARE(h.session.lastFailure(), ImapSession::Failure::Other);
    // Checks every line the client sent, so the password cannot leak in any form of command.
    for (const QString &line : h.server.clientLines())
        QVERIFY(!line.contains(QLatin1String("secret")));
}

void TestImapSession::literalLogin_data()
{
    QTest::addColumn<QByteArray>("caps");
    QTest::addColumn<QList<QByteArray>>("steps");
    // "pässword" in UTF-8 is 9 bytes and cannot be quoted.
    QTest::newRow("synchronising") << QByteArray("IMAP4rev1")
                                   << QList<QByteArray> { "C: $tag LOGIN \"ann\" {9}", "S: + go ahead",
                                          "C: p\xc3\xa4ssword", "S: $tag OK in" };
    // With LITERAL+ the client writes {9+} and the bytes without waiting, so no "+" step is
    // scripted.
    QTest::newRow("literal plus") << QByteArray("IMAP4rev1 LITERAL+")
                                  << QList<QByteArray> { "C: $tag LOGIN \"ann\" {9+}", "C: p\xc3\xa4ssword",
                                         "S: $tag OK in" };
}

void TestImapSession::literalLogin()
{
    QFETCH(QByteArray, caps);
    QFETCH(QList<QByteArray>, steps);
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Password = QString::fromUtf8("p\xc3\xa4ssword");
    h.strip.get = false; // count only
    // The tagged OK after login carries no capabilities here, so the client asks CAPABILITY before
    // EXAMINE.
    h.server.addScenario(QList<QByteArray> { "S: * OK [CAPABILITY " + caps + "] ready" } + steps
        + QList<QByteArray> { "C: $tag CAPABILITY", "S: * CAPABILITY " + caps, "S: $tag OK" } + examine()
        + search("1 2 3") + Logout);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.session.loggedIn());
    // With get off, the three UIDs from the search only set the count; no fetch is scripted.
    QCOMPARE(h.session.TotalMails, 3);
    QCOMPARE(h.done.count(), 1);
}

void TestImapSession::alertShownAsPlainText()
{
    Harness h;
    QVERIFY(h.listening);
    h.strip.get = false;
    // The alert comes as an untagged OK during EXAMINE and has to reach the status line as given,
    // markup and all.
    h.server.addScenario(login()
        + QList<QByteArray> { "C: $tag EXAMINE \"INBOX\"", "S: * OK [ALERT] Quota <i>95%</i> full",
            "S: * OK [UIDVALIDITY 7] x", "S: $tag OK" }
        + search("") + Logout);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.strip.info, QStringLiteral("Quota <i>95%</i> full"));
    // An empty search gives a badge of "0", not an empty one.
    QCOMPARE(h.strip.mailNo, QStringLiteral("0"));
}

void TestImapSession::badGreetings_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QString>("status");
    // The tag of the last command of the connection before.
    QTest::newRow("tagged") << QByteArray("S: a1 OK hello") << QStringLiteral("Unexpected reply: a1");
    QTest::newRow("continuation") << QByteArray("S: + hello") << QStringLiteral("Unexpected reply: +");
    QTest::newRow("data") << QByteArray("S: * 3 EXISTS") << QStringLiteral("Unexpected reply: EXISTS");
    // A BYE greeting shows its text, and its UNAVAILABLE code makes the failure transient (checked
    // below).
    QTest::newRow("bye") << QByteArray("S: * BYE [UNAVAILABLE] Too many connections")
                         << QStringLiteral("Too many connections");
}

void TestImapSession::badGreetings()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QString, status);
    Harness h;
    QVERIFY(h.listening);
    // A connection before, whose last command was a1.
    h.server.addScenario({ "S: * OK [CAPABILITY IMAP4rev1] ready", "C: $tag LOGIN \"ann\" \"secret\"",
        "S: $tag NO no", "hangup" });
    // The first connection ends in a refused login, so the client has used tag a1 by the time the
    // second greeting arrives.
    h.go();
    QVERIFY(h.ended);
    // Confirms the tag used in the "tagged" row really is the one the client last sent.
    QCOMPARE(h.server.clientLines(0).first().left(3), QStringLiteral("a1 "));
    // "stall" keeps the server silent after the greeting, so the client alone must end the
    // connection.
    h.server.addScenario({ greeting, "stall" });
    h.go();
    QVERIFY(h.ended);
    QVERIFY(h.closed);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.strip.info, status);
    // A bad greeting ends the check before the client sends any line.
    QVERIFY(h.server.clientLines(1).isEmpty());
    QCOMPARE(h.session.lastFailure(),
        greeting.contains("UNAVAILABLE") ? ImapSession::Failure::Transient : ImapSession::Failure::Other);
}

void TestImapSession::badReplies_data()
{
    QTest::addColumn<QList<QByteArray>>("after");
    QTest::addColumn<QString>("status");
    // Each row follows UID SEARCH with what the server then sends. Replies without a status,
    // unknown tags, unbalanced parentheses and out-of-place continuations each end the check with
    // their own text.
    QTest::newRow("garbage") << QList<QByteArray> { "garbage", "stall" }
                             << QStringLiteral("Tagged response without a status");
    QTest::newRow("unknown tag") << QList<QByteArray> { "S: x99 OK what", "stall" }
                                 << QStringLiteral("Unexpected reply: x99");
    // The literal announces more bytes than the client accepts and none follow ("stall"), so the
    // check must end on the announced size alone.
    QTest::newRow("literal beyond the cap") << QList<QByteArray> { "R: * 1 FETCH (BODY[] {16777300}\r\n",
        "stall" } << QStringLiteral("Reply too large");
    QTest::newRow("unbalanced list") << QList<QByteArray> { "S: * 1 FETCH (UID 4))", "stall" }
                                     << QStringLiteral("Unexpected \")\"");
    QTest::newRow("continuation out of place")
        << QList<QByteArray> { "S: + more?", "stall" } << QStringLiteral("Unexpected reply: +");
    // A BYE amid the search shows the server's text.
    QTest::newRow("bye amid search") << QList<QByteArray> { "S: * BYE [UNAVAILABLE] Going down", "hangup" }
                                     << QStringLiteral("Going down");
    QTest::newRow("hangup") << QList<QByteArray> { "hangup" }
                            << QStringLiteral("Connection closed by server");
}

void TestImapSession::badReplies()
{
    QFETCH(QList<QByteArray>, after);
    QFETCH(QString, status);
    Harness h;
    QVERIFY(h.listening);
    h.server.addScenario(login() + examine() + QList<QByteArray> { "C: $tag UID SEARCH UNSEEN" } + after);
    h.go();
    QVERIFY(h.ended);
    QVERIFY(h.closed);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, status);
    // Both failure kinds are accepted because the rows differ: the BYE with UNAVAILABLE is one of
    // them.
    QVERIFY(h.session.lastFailure() == ImapSession::Failure::Other
        || h.session.lastFailure() == ImapSession::Failure::Transient);
    // No row may leave the session claiming headers were fetched.
    QVERIFY(!h.session.headersFetched());
}

void TestImapSession::searchBounds_data()
{
    // Rows give the server's replies to UID SEARCH UNSEEN, the status text expected, and the badge
    // left afterwards.
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("badge");
    // Caps of 3 messages and 8 values per response stand for 32,767 and 100,000.
    QTest::newRow("at the cap") << QList<QByteArray> { "S: * SEARCH 1 2 3", "S: $tag OK" } << QString()
                                << QStringLiteral("3");
    QTest::newRow("more messages than a check takes")
        << QList<QByteArray> { "S: * SEARCH 1 2 3 4", "S: $tag OK" } << QStringLiteral("Too many messages")
        << QStringLiteral("7");
    // Four numbers in all, 1 2 and 2 3: they exceed the cap of 3 even though only three are
    // distinct, so numbers are counted across responses, not deduplicated.
    QTest::newRow("over several responses")
        << QList<QByteArray> { "S: * SEARCH 1 2", "S: * SEARCH 2 3", "S: $tag OK" }
        << QStringLiteral("Too many messages") << QStringLiteral("7");
    // Nine numbers in one response pass the 8-value cap, so the check ends mid-response without
    // waiting for a tagged OK.
    QTest::newRow("more numbers than a response holds")
        << QList<QByteArray> { "S: * SEARCH 1 1 1 1 1 1 1 1 1", "stall" } << QStringLiteral("Too many messages")
        << QStringLiteral("7");
    // The search itself (one UID) succeeds and sets the badge to 1; the nine flags arrive later,
    // amid LOGOUT, and only then is the value cap hit.
    QTest::newRow("more values than a response holds")
        << QList<QByteArray> { "S: * SEARCH 1", "S: $tag OK", "C: $tag LOGOUT",
               "S: * FLAGS (\\A \\B \\C \\D \\E \\F \\G \\H \\I)", "stall" }
        << QStringLiteral("Too many values in one reply") << QStringLiteral("1");
}

void TestImapSession::searchBounds()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QString, status);
    QFETCH(QString, badge);
    Harness h;
    QVERIFY(h.listening);
    ImapSession::Limits limits;
    limits.messages = 3;
    limits.values = 8;
    h.session.setLimits(limits);
    h.strip.get = false;
    // A count of 7 from an earlier check is set up front, so rows that fail can show it kept
    // (badge "7").
    h.session.TotalMails = 7;
    h.strip.mailNo = QStringLiteral("7");
    auto script = login() + examine() + QList<QByteArray> { "C: $tag UID SEARCH UNSEEN" } + replies;
    // Rows ending in "stall" end by the failure itself, so no LOGOUT is scripted for them.
    if (replies.last() != "stall")
        script += Logout;
    h.server.addScenario(script);
    h.go();
    QVERIFY(h.ended);
    QVERIFY(h.closed);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.strip.info, status);
    // A count that is not whole is not shown: the one before stays.
    QCOMPARE(h.strip.mailNo, badge);
    QCOMPARE(h.session.TotalMails, qint16(badge.toInt()));
    QCOMPARE(
        h.session.lastFailure(), status.isEmpty() ? ImapSession::Failure::None : ImapSession::Failure::Other);
    // No row leaves search numbers held after the check.
    QCOMPARE(h.session.searchResultsHeld(), 0);
}

void TestImapSession::searchKeptOnlyWhileAsked()
{
    // Numbers nobody asked for, while watching: dropped, not kept until
    // the next SEARCH.
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Push = true;
    // SEARCH results and EXISTS come while the client is in IDLE: the EXISTS makes the client send
    // DONE, and the numbers no command asked for must be thrown away.
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "S: * SEARCH 5 6 7", "S: * OK still here",
            "S: * SEARCH 8 9", "S: * 6 EXISTS", "C: DONE", "stall" });
    h.go(false);
    QVERIFY(h.ended);
    // Waits until the DONE reaches the server, since the check's Done came before IDLE began.
    QTRY_VERIFY(untagged(h.server.clientLines()).contains(QStringLiteral("DONE")));
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.session.step(), ImapSession::Step::IdleDone);
    QCOMPARE(h.session.searchResultsHeld(), 0);
    h.session.stopPush();
}

namespace {

/// A session that holds a list of the UIDs 4 and 9 under validity 7.
void listFirst(Harness &h)
{
    h.server.addScenario(login() + examine() + search("4 9") + fetch({ 4, 9 }, "4,9") + Logout);
    h.go();
}

// The read-write open used by delete and mark jobs; checks use EXAMINE instead.
QList<QByteArray> select(int validity = 7)
{
    return { "C: $tag SELECT \"INBOX\"", "S: * 5 EXISTS",
        "S: * OK [UIDVALIDITY " + QByteArray::number(validity) + "] ok", "S: $tag OK [READ-WRITE] done" };
}

} // namespace

void TestImapSession::deleteOne_data()
{
    QTest::addColumn<QByteArray>("caps");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QList<QByteArray>>("ids");
    const QList<QByteArray> both { QByteArray(), "7.4", "7.9" };
    const QList<QByteArray> first { QByteArray(), "7.4" };
    const QString unsafe = QStringLiteral("This server cannot remove one message safely; nothing deleted");
    // With UIDPLUS: first confirm UID 9 still exists, then mark it and expunge that UID alone.
    QTest::newRow("uidplus") << Caps << QStringLiteral("2")
                             << (select()
                                    + QList<QByteArray> { "C: $tag UID SEARCH UID 9", "S: * SEARCH 9",
                                        "S: $tag OK", "C: $tag UID STORE 9 +FLAGS.SILENT (\\Deleted)",
                                        "S: $tag OK", "C: $tag UID EXPUNGE 9", "S: * 2 EXPUNGE",
                                        "S: $tag OK" })
                             << QString() << first;
    // Without UIDPLUS, a plain EXPUNGE is sent only after UID SEARCH DELETED shows that 9 is the
    // only deleted message.
    QTest::newRow("no uidplus, only ours marked")
        << QByteArray("IMAP4rev1") << QStringLiteral("2")
        << (select()
               + QList<QByteArray> { "C: $tag UID SEARCH UID 9", "S: * SEARCH 9", "S: $tag OK",
                   "C: $tag UID STORE 9 +FLAGS.SILENT (\\Deleted)", "S: $tag OK",
                   "C: $tag UID SEARCH DELETED", "S: * SEARCH 9", "S: $tag OK", "C: $tag EXPUNGE",
                   "S: * 2 EXPUNGE", "S: $tag OK" })
        << QString() << first;
    // Here message 3 is also marked deleted, so a plain EXPUNGE would remove it too. The client
    // takes its own flag off 9 again, and nothing is deleted.
    QTest::newRow("no uidplus, another marked")
        << QByteArray("IMAP4rev1") << QStringLiteral("2")
        << (select()
               + QList<QByteArray> { "C: $tag UID SEARCH UID 9", "S: * SEARCH 9", "S: $tag OK",
                   "C: $tag UID STORE 9 +FLAGS.SILENT (\\Deleted)", "S: $tag OK",
                   "C: $tag UID SEARCH DELETED", "S: * SEARCH 3 9", "S: $tag OK",
                   "C: $tag UID STORE 9 -FLAGS.SILENT (\\Deleted)", "S: $tag OK" })
        << unsafe << both;
    // The UID search comes back empty, so no STORE is sent.
    QTest::newRow("gone")
        << Caps << QStringLiteral("1")
        << (select() + QList<QByteArray> { "C: $tag UID SEARCH UID 4", "S: * SEARCH", "S: $tag OK" })
        << QStringLiteral("Message 1 is no longer on the server; nothing deleted") << both;
    // After the new UIDVALIDITY no command follows SELECT: the known UIDs no longer name the same
    // messages.
    QTest::newRow("validity changed")
        << Caps << QStringLiteral("1") << select(8)
        << QStringLiteral("Message 1 is no longer on the server; nothing deleted") << both;
    // Number 5 is beyond the list, so nothing is sent between login and logout.
    QTest::newRow("not in the list") << Caps << QStringLiteral("5") << QList<QByteArray>()
                                     << QStringLiteral(
                                            "Message 5 is no longer on the server; nothing deleted")
                                     << both;
}

void TestImapSession::deleteOne()
{
    QFETCH(QByteArray, caps);
    QFETCH(QString, number);
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QString, status);
    QFETCH(QList<QByteArray>, ids);
    Harness h;
    QVERIFY(h.listening);
    listFirst(h);
    QVERIFY(h.ended);
    // Switches the second run from a check to a single delete of the shown number.
    h.strip.get = false;
    h.strip.del = true;
    h.strip.delNo = number;
    const auto script = login(caps) + steps + Logout;
    h.server.addScenario(script);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(untagged(h.server.clientLines(1)), expected(script));
    QCOMPARE(h.strip.info, status);
    // The list after the delete: fetchedIds() is for "Get Headers" only.
    QCOMPARE(idsOf(h.session.Messages), ids);
    QVERIFY(h.session.fetchedIds().isEmpty());
    // The count follows the list after the delete: with one record left beyond index 0 it is 1.
    QCOMPARE(h.session.TotalMails, qint16(ids.size() - 1));
    // Never a sequence number: every STORE and EXPUNGE names UIDs.
    for (const QString &line : h.server.clientLines(1)) {
        if (line.contains(QLatin1String("STORE")))
            QVERIFY(line.contains(QLatin1String("UID STORE")));
    }
}

void TestImapSession::markRead_data()
{
    QTest::addColumn<QList<quint32>>("uids");
    QTest::addColumn<quint32>("validity");
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QList<QByteArray>>("ids");
    const QList<QByteArray> both { QByteArray(), "7.4", "7.9" };
    const QString gone = QStringLiteral("A message is no longer on the server; nothing marked as read");
    const QString changed
        = QStringLiteral("The mailbox has changed since the announcement; nothing marked as read");
    // After the STORE a fresh search (only 4 still unseen) rebuilds the list, so 9 leaves it.
    QTest::newRow("one, the list follows")
        << QList<quint32> { 9 } << 7u
        << (select()
               + QList<QByteArray> { "C: $tag UID SEARCH UID 9", "S: * SEARCH 9", "S: $tag OK",
                   "C: $tag UID STORE 9 +FLAGS.SILENT (\\Seen)", "S: $tag OK" }
               + search("4"))
        << QString() << QList<QByteArray> { QByteArray(), "7.4" };
    // The UIDs go out sorted as "4,9" even though they were asked as 9, 4. The empty search
    // afterwards leaves only the entry at index 0.
    QTest::newRow("both") << QList<quint32> { 9, 4 } << 7u
                          << (select()
                                 + QList<QByteArray> { "C: $tag UID SEARCH UID 4,9", "S: * SEARCH 4 9",
                                     "S: $tag OK", "C: $tag UID STORE 4,9 +FLAGS.SILENT (\\Seen)",
                                     "S: $tag OK" }
                                 + search(""))
                          << QString() << QList<QByteArray> { QByteArray() };
    // Only 4 of 4 and 9 is found, so nothing is stored at all, not even 4.
    QTest::newRow("one of them gone")
        << QList<quint32> { 4, 9 } << 7u
        << (select() + QList<QByteArray> { "C: $tag UID SEARCH UID 4,9", "S: * SEARCH 4", "S: $tag OK" })
        << gone << both;
    QTest::newRow("validity changed") << QList<quint32> { 9 } << 7u << select(8) << changed << both;
    // A validity of 0 gives the "no longer on the server" text and no SELECT.
    QTest::newRow("no validity known") << QList<quint32> { 9 } << 0u << QList<QByteArray>() << gone << both;
    // A refused STORE shows the server's text, and the list stays as it was.
    QTest::newRow("store refused") << QList<quint32> { 9 } << 7u
                                   << (select()
                                          + QList<QByteArray> { "C: $tag UID SEARCH UID 9", "S: * SEARCH 9",
                                              "S: $tag OK", "C: $tag UID STORE 9 +FLAGS.SILENT (\\Seen)",
                                              "S: $tag NO Mailbox is read-only" })
                                   << QStringLiteral("Mailbox is read-only") << both;
}

// Only the UIDs asked for are marked, all or none, and only under the
// UIDVALIDITY they were known by.
void TestImapSession::markRead()
{
    QFETCH(QList<quint32>, uids);
    QFETCH(quint32, validity);
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QString, status);
    QFETCH(QList<QByteArray>, ids);
    Harness h;
    QVERIFY(h.listening);
    listFirst(h);
    QVERIFY(h.ended);
    // Sets up a mark-as-read job for the second run in place of a check.
    h.strip.config.job = MailJob::MarkRead;
    h.strip.config.markUids = uids;
    h.strip.config.markUidValidity = validity;
    h.strip.config.ownJob = true;
    const auto script = login() + steps + Logout;
    h.server.addScenario(script);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(untagged(h.server.clientLines(1)), expected(script));
    QCOMPARE(h.strip.info, status);
    QCOMPARE(idsOf(h.session.Messages), ids);
}

void TestImapSession::deleteAll_data()
{
    QTest::addColumn<QByteArray>("caps");
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<int>("messageCap"); // 0: the session's own
    // With UIDPLUS the flags are set and those UIDs expunged; the badge falls to 0.
    QTest::newRow("uidplus") << Caps
                             << QList<QByteArray> { "C: $tag UID STORE 4,9:11 +FLAGS.SILENT (\\Deleted)",
                                    "S: $tag OK", "C: $tag UID EXPUNGE 4,9:11", "S: $tag OK" }
                             << QString() << QStringLiteral("0") << 0;
    // DELETED also lists 2, which is not ours, so the client takes its flags back off and the
    // badge stays at 4.
    QTest::newRow("no uidplus, others marked")
        << QByteArray("IMAP4rev1")
        << QList<QByteArray> { "C: $tag UID STORE 4,9:11 +FLAGS.SILENT (\\Deleted)", "S: $tag OK",
               "C: $tag UID SEARCH DELETED", "S: * SEARCH 2 4 9 10 11", "S: $tag OK",
               "C: $tag UID STORE 4,9:11 -FLAGS.SILENT (\\Deleted)", "S: $tag OK" }
        << QStringLiteral("This server cannot remove one message safely; nothing deleted")
        << QStringLiteral("4") << 0;
    // Four numbers kept, all ours; the fifth, not kept, is another's.
    QTest::newRow("no uidplus, more marked than a check takes")
        << QByteArray("IMAP4rev1")
        << QList<QByteArray> { "C: $tag UID STORE 4,9:11 +FLAGS.SILENT (\\Deleted)", "S: $tag OK",
               "C: $tag UID SEARCH DELETED", "S: * SEARCH 4 9 10 11 12", "S: $tag OK",
               "C: $tag UID STORE 4,9:11 -FLAGS.SILENT (\\Deleted)", "S: $tag OK" }
        << QStringLiteral("This server cannot remove one message safely; nothing deleted")
        << QStringLiteral("4") << 4;
}

void TestImapSession::deleteAll()
{
    QFETCH(QByteArray, caps);
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QString, status);
    QFETCH(QString, badge);
    QFETCH(int, messageCap);
    Harness h;
    QVERIFY(h.listening);
    // Zero keeps the session's own limits; only the last row sets a cap.
    if (messageCap > 0) {
        ImapSession::Limits limits;
        limits.messages = messageCap;
        h.session.setLimits(limits);
    }
    h.strip.get = false;
    h.strip.delAll = true;
    // The badge counts unseen mail; read mail stays.
    const auto script = login(caps) + select() + search("4 9 10 11") + steps + Logout;
    h.server.addScenario(script);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(untagged(h.server.clientLines()), expected(script));
    QCOMPARE(h.strip.info, status);
    QCOMPARE(h.strip.mailNo, badge);
}

void TestImapSession::timeouts_data()
{
    QTest::addColumn<QList<QByteArray>>("script");
    // Rows: a server that never greets, one that goes quiet after login, and one that sends bytes
    // forever without ending a reply.
    QTest::newRow("silent server") << QList<QByteArray> { "stall" };
    QTest::newRow("silence after login")
        << (login() + QList<QByteArray> { "C: $tag EXAMINE \"INBOX\"", "stall" });
    // Data keeps coming, never a whole reply: the whole-reply bound ends it.
    QTest::newRow("trickle") << (login() + QList<QByteArray> { "C: $tag EXAMINE \"INBOX\"", "trickle" });
}

void TestImapSession::timeouts()
{
    QFETCH(QList<QByteArray>, script);
    Harness h;
    QVERIFY(h.listening);
    // One second keeps each row well under the 15 s bound checked below.
    h.strip.config.ServerTimeout = 1;
    h.server.addScenario(script);
    QElapsedTimer clock;
    clock.start();
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QStringLiteral("No answer from server"));
    QVERIFY(clock.elapsed() < 15000);
    // Only the row whose server never greets counts as no connection; the other two counts as
    // Other.
    QCOMPARE(h.session.lastFailure(),
        script.size() == 1 ? ImapSession::Failure::NoConnection : ImapSession::Failure::Other);
}

void TestImapSession::stopDuringCheck()
{
    Harness h;
    QVERIFY(h.listening);
    // The server stalls on EXAMINE, so the check is still running when stop() comes.
    h.server.addScenario(login() + QList<QByteArray> { "C: $tag EXAMINE \"INBOX\"", "stall" });
    QCOMPARE(h.strip.go(h.session), 1);
    // A second go while a check runs starts nothing.
    QCOMPARE(h.strip.go(h.session), 0);
    QTRY_VERIFY(h.session.step() == ImapSession::Step::Examine);
    h.session.stop();
    // stop() gives its one Done at once, before the connection has closed.
    QCOMPARE(h.done.count(), 1);
    QVERIFY(!h.session.isRunning());
    QCOMPARE(h.session.lastFailure(), ImapSession::Failure::Stopped);
    QTRY_VERIFY(h.server.clientClosed());
    // Even a stopped check says LOGOUT before the connection closes, and no second Done follows.
    QCOMPARE(untagged(h.server.clientLines()).last(), QStringLiteral("LOGOUT"));
    QCOMPARE(h.done.count(), 1);
}

void TestImapSession::startTls()
{
    if (!m_certs.create())
        QSKIP(qPrintable(m_certs.errorString()));
    Harness h;
    // The server uses a self-signed certificate, so only the pin set below makes the client accept
    // it.
    QVERIFY(h.server.setTlsCertificate(m_certs.certPath(TestCertificates::Kind::SelfSigned),
        m_certs.keyPath(TestCertificates::Kind::SelfSigned)));
    h.strip.config.security = Security::StartTls;
    h.strip.config.TrustedCertificate = m_certs.sha256(TestCertificates::Kind::SelfSigned);
    h.strip.get = false;
    QList<bool> encrypted;
    // Records, for each client line the server receives, whether the link was encrypted at that
    // moment.
    connect(&h.server, &FakeImapServer::lineReceived, &h.server,
        [&](const QString &) { encrypted << h.server.encrypted(); });
    // Capabilities learnt in clear are asked again inside TLS.
    const auto script = QList<QByteArray> { "S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready",
        "C: $tag STARTTLS", "S: $tag OK Begin TLS", "starttls", "C: $tag CAPABILITY",
        "S: * CAPABILITY IMAP4rev1 IDLE", "S: $tag OK", "C: $tag LOGIN \"ann\" \"secret\"",
        "S: $tag OK [CAPABILITY IMAP4rev1 IDLE] in" }
        + examine() + search("1") + Logout;
    h.server.addScenario(script);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(untagged(h.server.clientLines()), expected(script));
    // Only the STARTTLS line went in clear; every later one, LOGIN included, was encrypted.
    QCOMPARE(encrypted.first(), false);
    QCOMPARE(encrypted.mid(1), QList<bool>(encrypted.size() - 1, true));
    QCOMPARE(h.session.lastFailure(), ImapSession::Failure::None);
    QCOMPARE(h.session.TotalMails, 1);
}

void TestImapSession::bytesAfterStartTlsGoAhead()
{
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.security = Security::StartTls;
    // The server puts an extra untagged response in the same write as its OK to STARTTLS. Those
    // bytes came before encryption, so the client must refuse to go on.
    h.server.addScenario({ "S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "C: $tag STARTTLS",
        "R: $tag OK Begin TLS\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n", "stall" });
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.strip.info, QStringLiteral("Unexpected data before encryption"));
    // After STARTTLS the client sends nothing more, not even LOGOUT.
    QCOMPARE(untagged(h.server.clientLines()), QStringList { "STARTTLS" });
}

void TestImapSession::tlsCertificateRefusedThenPinned()
{
    if (!m_certs.create())
        QSKIP(qPrintable(m_certs.errorString()));
    Harness h;
    QVERIFY(h.server.setTlsCertificate(m_certs.certPath(TestCertificates::Kind::SelfSigned),
        m_certs.keyPath(TestCertificates::Kind::SelfSigned)));
    // With implicit TLS the handshake comes first. The greeting is only scripted for the case
    // where the client trusts the certificate.
    h.server.setImplicitTls(true);
    h.strip.config.security = Security::Tls;
    h.strip.get = false;
    // Not trusted: nothing is said, the certificate is kept for review.
    h.server.addScenario({ "S: * OK [CAPABILITY IMAP4rev1] ready", "stall" });
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    // The refused certificate is kept in DER form, so it can be pinned later.
    QCOMPARE(h.session.refusedCertificate(), m_certs.certificate(TestCertificates::Kind::SelfSigned).toDer());
    QVERIFY(h.strip.info.startsWith(QLatin1String("Certificate not trusted")));
    // No line leaves the client on an untrusted link.
    QVERIFY(h.server.clientLines().isEmpty());
    QVERIFY(h.session.lastFailure() != ImapSession::Failure::None);
    // The same certificate pinned: accepted whatever its issuer.
    h.strip.config.TrustedCertificate = m_certs.sha256(TestCertificates::Kind::SelfSigned);
    // The second run, now pinned, is a full login and count over TLS.
    h.server.addScenario(login() + examine() + search("2 3") + Logout);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 2);
    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.server.encrypted());
    // A successful run clears the certificate kept from the refusal.
    QVERIFY(h.session.refusedCertificate().isEmpty());
    QCOMPARE(h.session.lastFailure(), ImapSession::Failure::None);
    QCOMPARE(h.session.TotalMails, 2);
}

void TestImapSession::noStartTlsOffered()
{
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.security = Security::StartTls;
    // STARTTLS is required but not offered, so the client logs out without LOGIN.
    h.server.addScenario(
        QList<QByteArray> { "S: * OK ready", "C: $tag CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: $tag OK" }
        + Logout);
    h.go();
    QVERIFY(h.ended);
    QCOMPARE(h.strip.info, QStringLiteral("Server offers no STARTTLS"));
    QCOMPARE(untagged(h.server.clientLines()), (QStringList { "CAPABILITY", "LOGOUT" }));
}

void TestImapSession::pushAnnouncesNewMail()
{
    Harness h;
    QVERIFY(h.listening);
    // Push keeps the session watching after the check's Done. Each change found while watching
    // emits changed, not a new Done.
    h.strip.config.Push = true;
    QSignalSpy changed(&h.session, &ImapSession::changed);
    // After the check the client enters IDLE. An EXISTS brings DONE, a search and a fetch of the
    // new UID 9 only. A FETCH of flags brings DONE and a search that drops 4. The last IDLE then
    // stalls.
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "S: * 6 EXISTS", "C: DONE",
            "S: $tag OK Idle done" }
        + search("4 9") + fetch({ 9 }, "9")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "S: * 1 FETCH (FLAGS (\\Seen))", "C: DONE",
            "S: $tag OK" }
        + search("9") + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" });
    h.go(false);
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.session.lastFailure(), ImapSession::Failure::None);
    QVERIFY(!h.session.isRunning());
    QVERIFY(h.session.isWatching());
    // Two changed signals: one for the new message, one for the message read elsewhere.
    QTRY_COMPARE(changed.count(), 2);
    QTRY_VERIFY(h.session.pushLive());
    QCOMPARE(h.server.mismatches(), QStringList());
    // Only the new message was fetched; the one read elsewhere left the list.
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.9" }));
    QCOMPARE(h.session.TotalMails, 1);
    QCOMPARE(h.strip.mailNo, QStringLiteral("1"));
    QCOMPARE(h.strip.info, QStringLiteral("Watching for new mail"));
    QCOMPARE(h.done.count(), 1);
    h.session.stopPush();
    QVERIFY(!h.session.isWatching());
    QTRY_VERIFY(h.server.clientClosed());
    // stopPush ends IDLE with DONE before LOGOUT, so these are the last two client lines.
    QCOMPARE(untagged(h.server.clientLines()).mid(untagged(h.server.clientLines()).size() - 2),
        (QStringList { "DONE", "LOGOUT" }));
    QCOMPARE(h.done.count(), 1);
}

// An IDLE is ended with DONE and begun again before servers drop it (they
// do at 10 minutes, not the 29 they may), over and over, with no look at
// the mailbox in between when nothing changed, and the push stays live.
void TestImapSession::idleRenewed()
{
    Harness h;
    QVERIFY(h.listening);
    // The renewal comes at 9 minutes by default; it is cut to 200 ms here so that several renewals
    // happen in the test.
    QCOMPARE(h.session.idleRenewInterval(), std::chrono::minutes(9));
    h.session.setIdleRenewInterval(std::chrono::milliseconds(200));
    h.strip.config.Push = true;
    QSignalSpy changed(&h.session, &ImapSession::changed);
    QSignalSpy lost(&h.session, &ImapSession::pushLost);
    // A plain renewal: DONE and a new IDLE with nothing in between, because nothing changed.
    const QList<QByteArray> renewal { "C: $tag IDLE", "S: + idling", "C: DONE", "S: $tag OK Idle done" };
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4") + renewal + renewal + renewal
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" });
    h.go(false);
    QVERIFY(h.ended);
    QVERIFY(h.session.isWatching());
    // Three renewals plus the IDLE that stays open make four IDLE commands.
    QTRY_COMPARE(untagged(h.server.clientLines()).count(QStringLiteral("IDLE")), 4);
    QTRY_VERIFY(h.session.pushLive());
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(lost.count(), 0);
    // All renewals happen on the first connection; none cost a reconnect.
    QCOMPARE(h.server.connectionCount(), 1);
    QCOMPARE(h.strip.info, QStringLiteral("Watching for new mail"));
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.4" }));
    h.session.stopPush();
    QTRY_VERIFY(h.server.clientClosed());
    QCOMPARE(h.done.count(), 1);
}

void TestImapSession::pushByeAndReconnect()
{
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Push = true;
    QSignalSpy lost(&h.session, &ImapSession::pushLost);
    QSignalSpy changed(&h.session, &ImapSession::changed);
    // The server says BYE during IDLE and hangs up; push is lost but the session keeps watching.
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> {
            "C: $tag IDLE", "S: + idling", "S: * BYE Autologout; idle for too long", "hangup" });
    // The connection made again: a message came meanwhile.
    h.server.addScenario(login() + examine() + search("4 5") + fetch({ 5 }, "5")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" });
    h.go(false);
    QVERIFY(h.ended);
    QTRY_COMPARE(lost.count(), 1);
    QCOMPARE(h.strip.info, QStringLiteral("Autologout; idle for too long"));
    QVERIFY(h.session.isWatching());
    QVERIFY(!h.session.pushLive());
    // After this loss the wait before reconnecting is twice the first delay.
    QCOMPARE(h.session.reconnectDelaySeconds(), 2 * ImapSession::ReconnectFirstSeconds);
    // The network came back: at once, not after the delay.
    h.session.reconnectNow();
    QTRY_COMPARE(changed.count(), 1);
    QTRY_VERIFY(h.session.pushLive());
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.4", "7.5" }));
    // A reconnect that succeeds resets the delay to the first value.
    QCOMPARE(h.session.reconnectDelaySeconds(), int(ImapSession::ReconnectFirstSeconds));
    QCOMPARE(h.done.count(), 1);
    // stop() while watching gives the second Done, which stopPush() in other tests does not show.
    h.session.stop();
    QCOMPARE(h.done.count(), 2);
    QVERIFY(!h.session.isWatching());
}

void TestImapSession::pushNoAnswerToDone()
{
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Push = true;
    h.strip.config.ServerTimeout = 1;
    QSignalSpy lost(&h.session, &ImapSession::pushLost);
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "S: * 7 EXISTS", "C: DONE", "stall" });
    h.go(false);
    QVERIFY(h.ended);
    // With ServerTimeout at 1 s the unanswered DONE loses push within the 5 s wait, while the
    // session still watches.
    QVERIFY(lost.wait(5000));
    QCOMPARE(h.strip.info, QStringLiteral("No answer from server"));
    QVERIFY(h.session.isWatching());
    QCOMPARE(h.done.count(), 1);
    // The records stay as they were.
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.4" }));
    h.session.stopPush();
    QVERIFY(!h.session.isWatching());
}

void TestImapSession::pushAfterValidityChange()
{
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Push = true;
    QList<bool> relearn;
    // Records, at each changed signal, whether the session saw its UIDVALIDITY change.
    connect(
        &h.session, &ImapSession::changed, &h.session, [&] { relearn << h.session.uidValidityChanged(); });
    h.server.addScenario(login() + examine(7) + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "S: * BYE restarting", "hangup" });
    // The mailbox was rebuilt meanwhile: every id is new, no message is; then
    // one message really comes.
    h.server.addScenario(login() + examine(8) + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "S: * 2 EXISTS", "C: DONE", "S: $tag OK" }
        + search("4 5") + fetch({ 5 }, "5") + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" });
    QSignalSpy lost(&h.session, &ImapSession::pushLost);
    h.go(false);
    QVERIFY(h.ended);
    QTRY_COMPARE(lost.count(), 1);
    h.session.reconnectNow();
    QTRY_COMPARE(relearn.size(), 2);
    QCOMPARE(h.server.mismatches(), QStringList());
    // Only the first change after the reconnect comes with a changed validity; the EXISTS round
    // under 8 does not.
    QCOMPARE(relearn, (QList<bool> { true, false }));
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "8.4", "8.5" }));
    h.session.stopPush();
}

void TestImapSession::pushStop()
{
    // Go while watching ends push with DONE and LOGOUT and checks anew.
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Push = true;
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "C: DONE", "C: $tag LOGOUT" });
    h.go(false);
    QVERIFY(h.ended);
    QTRY_VERIFY(h.session.pushLive());
    h.server.addScenario(login() + examine() + search("4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "C: DONE", "C: $tag LOGOUT" });
    h.go(false);
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 2);
    QTRY_VERIFY(h.session.pushLive());
    // The second check made its own connection, so two were counted in all.
    QCOMPARE(h.server.connectionCount(), 2);
    h.session.stop();
    // stop() while watching gives a third Done: one per check plus the stop.
    QCOMPARE(h.done.count(), 3);
    QTRY_VERIFY(h.server.clientClosed());
    QCOMPARE(h.server.mismatches(), QStringList());
    // Every step of both scenarios was used, DONE and LOGOUT included.
    QVERIFY(h.server.scenarioFinished());
}

void TestImapSession::idleBounds_data()
{
    QTest::addColumn<QList<QByteArray>>("idling");
    QTest::addColumn<int>("renewMs"); // 0: the session's own
    QTest::addColumn<QString>("status"); // empty: push stays live
    // Caps of 3 responses and 200 bytes per IDLE stand for 1,000 and 16 MiB;
    // ServerTimeout is 1 s.
    const QList<QByteArray> news { "S: * 6 EXISTS", "C: DONE", "S: $tag OK" };
    // The keep-alive arrives in two raw pieces and still counts as one line. Renewal at 2.5 s is
    // past ServerTimeout, so waiting in IDLE does not count as no answer. The second IDLE has two
    // keep-alives and an EXISTS, three responses, the cap exactly. The first IDLE's one response
    // does not add to them, so the count starts over with each IDLE.
    QTest::newRow("keep-alives, one in pieces, then a renewal")
        << (QList<QByteArray> { "R: * OK sti", "R: ll here\r\n", "C: DONE", "S: $tag OK", "C: $tag IDLE",
                "S: + idling", "S: * OK still here", "S: * OK still here" }
               + news + search("4") + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "stall" })
        << 2500 << QString();
    // Four untagged responses in one IDLE pass the cap of 3.
    QTest::newRow("untagged flood") << QList<QByteArray> { "S: * OK still here", "S: * 3 RECENT",
        "S: * OK still here", "S: * OK still here", "stall" }
                                    << 0 << QStringLiteral("Too many replies from server");
    // Each line is 107 bytes with its CRLF: one alone fits the 200-byte cap, two together (214) do
    // not.
    QTest::newRow("more bytes than a reply holds")
        << QList<QByteArray> { "S: * OK " + QByteArray(100, 'x'), "S: * OK " + QByteArray(100, 'y'), "stall" }
        << 0 << QStringLiteral("Reply too large");
    QTest::newRow("a line that stops")
        << QList<QByteArray> { "R: * OK still", "stall" } << 0 << QStringLiteral("No answer from server");
    // Data keeps coming, never a whole response: the whole-reply bound ends it.
    QTest::newRow("a line that never ends")
        << QList<QByteArray> { "R: * OK ", "trickle" } << 0 << QStringLiteral("No answer from server");
}

// While IDLE waits for news, what the server sends is bounded as any
// reply: no endless line, no endless talk.
void TestImapSession::idleBounds()
{
    QFETCH(QList<QByteArray>, idling);
    QFETCH(int, renewMs);
    QFETCH(QString, status);
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Push = true;
    h.strip.config.ServerTimeout = 1;
    ImapSession::Limits limits;
    limits.idleResponses = 3;
    limits.idleBytes = 200;
    h.session.setLimits(limits);
    if (renewMs > 0)
        h.session.setIdleRenewInterval(std::chrono::milliseconds(renewMs));
    QSignalSpy lost(&h.session, &ImapSession::pushLost);
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling" } + idling);
    h.go(false);
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    if (status.isEmpty()) {
        // Three IDLE commands: the first, the renewal and the one after the news.
        QTRY_COMPARE_WITH_TIMEOUT(untagged(h.server.clientLines()).count(QStringLiteral("IDLE")), 3, 15000);
        QTRY_VERIFY(h.session.pushLive());
        QCOMPARE(lost.count(), 0);
        QCOMPARE(h.strip.info, QStringLiteral("Watching for new mail"));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 15000);
        QCOMPARE(h.strip.info, status);
        // Every failing row loses push but the session keeps watching.
        QVERIFY(h.session.isWatching());
    }
    QCOMPARE(h.server.mismatches(), QStringList());
    h.session.stopPush();
    QVERIFY(!h.session.isWatching());
}

/// A session watching through a relay that can make the network go quiet.
struct RelayedPush : Harness
{
    RelayedPush()
    {
        // The relay listens on the loopback address and forwards to the scripted server, and the
        // session is pointed at the relay.
        relayed = relay.listen(QStringLiteral("127.0.0.1"), server.port());
        strip.config.ServerName = relay.serverName();
        strip.config.Push = true;
        // A short silence bound makes a quiet link send its DONE quickly, so frozen or dead links
        // show within the test's waits.
        session.setSilenceBound(std::chrono::milliseconds(300));
    }

    Relay relay;
    bool relayed = false;
    QSignalSpy lost { &session, &ImapSession::pushLost };
    QSignalSpy changed { &session, &ImapSession::changed };
};

// The final IDLE of a scenario, left open until the test ends push.
const QList<QByteArray> IdleThenStall { "C: $tag IDLE", "S: + idling", "stall" };

void TestImapSession::mailboxLookedAtWithoutAReport_data()
{
    QTest::addColumn<bool>("silence");
    QTest::addColumn<QList<QByteArray>>("afterDone");
    // A server whose IDLE never tells, but reports new mail after DONE: its
    // silence makes the session leave IDLE long before the renewal.
    QTest::newRow("silent IDLE") << true << QList<QByteArray> { "S: * 6 EXISTS", "S: $tag OK" };
    // The check interval's look, whatever the server said.
    QTest::newRow("check interval") << false << QList<QByteArray> { "S: $tag OK" };
}

void TestImapSession::mailboxLookedAtWithoutAReport()
{
    QFETCH(bool, silence);
    QFETCH(QList<QByteArray>, afterDone);
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Push = true;
    // Silence makes the client leave IDLE after 4 minutes by default. The silent row cuts this to
    // 300 ms; the other row keeps it and forces the look with lookNow().
    QCOMPARE(h.session.silenceBound(), std::chrono::minutes(4));
    if (silence)
        h.session.setSilenceBound(std::chrono::milliseconds(300));
    QSignalSpy changed(&h.session, &ImapSession::changed);
    QSignalSpy lost(&h.session, &ImapSession::pushLost);
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "C: DONE" } + afterDone + search("4 9")
        + fetch({ 9 }, "9") + IdleThenStall);
    h.go(false);
    QVERIFY(h.ended);
    QTRY_VERIFY(h.session.pushLive());
    if (!silence)
        h.session.lookNow();
    QTRY_COMPARE(changed.count(), 1);
    QTRY_VERIFY(h.session.pushLive());
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.4", "7.9" }));
    QCOMPARE(lost.count(), 0);
    // The look happens on the same connection, and push is never lost.
    QCOMPARE(h.server.connectionCount(), 1);
    h.session.stopPush();
}

// Any bytes from the server, its untagged OK keep-alives too, show the link
// lives: no DONE goes out while they come, one soon after they stop.
void TestImapSession::keepAlivesKeepTheLinkTrusted()
{
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Push = true;
    // The keep-alives below are 150 ms apart for 1.8 s in all, longer than this 1 s bound, so only
    // their resetting the silence keeps the DONE back.
    h.session.setSilenceBound(std::chrono::seconds(1));
    constexpr int KeepAlives = 12;
    QList<QByteArray> alive { "C: $tag IDLE", "S: + idling" };
    for (int i = 0; i < KeepAlives; ++i)
        alive << "pause 150"
              << "S: * OK Still here";
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4") + alive
        + QList<QByteArray> { "C: DONE", "S: $tag OK" } + IdleThenStall);
    qint64 atIdle = -1;
    qint64 atDone = -1;
    connect(&h.server, &ScriptedServer::lineReceived, &h.session, [&](const QString &line) {
        // Takes the server's byte count when the first IDLE arrives, before "+ idling" is written;
        // later IDLE lines leave it as it is.
        if (line.endsWith(QLatin1String(" IDLE")) && atIdle < 0)
            atIdle = h.server.bytesWritten();
        if (line == QLatin1String("DONE"))
            atDone = h.server.bytesWritten();
    });
    QSignalSpy lost(&h.session, &ImapSession::pushLost);
    h.go(false);
    QVERIFY(h.ended);
    QTRY_VERIFY_WITH_TIMEOUT(atDone >= 0, 10000);
    QVERIFY(atIdle > 0);
    // Every keep-alive had come before the DONE.
    QCOMPARE(atDone - atIdle, qint64(qstrlen("+ idling\r\n") + KeepAlives * qstrlen("* OK Still here\r\n")));
    QTRY_VERIFY(h.session.pushLive());
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(lost.count(), 0);
    h.session.stopPush();
}

// A link that stops carrying anything (a stalled network) is not trusted:
// push is not live while the DONE waits for its answer, and live again once
// the answer comes, on the same connection.
void TestImapSession::frozenLinkIsNotLiveUntilItAnswers()
{
    RelayedPush h;
    QVERIFY(h.listening && h.relayed);
    // Counts each switch of pushLive, so the test can show exactly one drop and one return.
    QSignalSpy liveChanged(&h.session, &ImapSession::pushLiveChanged);
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4")
        + QList<QByteArray> { "C: $tag IDLE", "S: + idling", "C: DONE", "S: $tag OK" } + IdleThenStall);
    h.go(false);
    QVERIFY(h.ended);
    QTRY_VERIFY(h.session.pushLive());
    const qsizetype changes = liveChanged.count();
    // The frozen relay holds traffic both ways. The silence bound then makes the client send DONE,
    // which stays in the relay.
    h.relay.freeze();
    // The DONE proving the link went out and is held in the network.
    QTRY_COMPARE(h.relay.stoppedClientBytes(), qint64(qstrlen("DONE\r\n")));
    QVERIFY(!h.session.pushLive());
    QVERIFY(h.session.isWatching());
    // Exactly one change: to not live.
    QCOMPARE(liveChanged.count(), changes + 1);
    h.relay.release();
    QTRY_VERIFY(h.session.pushLive());
    // The held DONE's answer arrives after release, and push is live again without a new
    // connection.
    QCOMPARE(liveChanged.count(), changes + 2);
    QCOMPARE(h.lost.count(), 0);
    QCOMPARE(h.server.connectionCount(), 1);
    QCOMPARE(h.server.mismatches(), QStringList());
    h.session.stopPush();
}

// A link gone dead without a word (a lost NAT entry): the unanswered DONE
// declares it dead and a new connection is made at once, not after the
// wait a server's goodbye gets; it finds what came meanwhile.
void TestImapSession::deadLinkIsReplacedAtOnce()
{
    RelayedPush h;
    QVERIFY(h.listening && h.relayed);
    // One second without an answer to DONE declares the link dead.
    h.strip.config.ServerTimeout = 1;
    h.server.addScenario(login() + examine() + search("4") + fetch({ 4 }, "4") + IdleThenStall);
    h.server.addScenario(login() + examine() + search("4 5") + fetch({ 5 }, "5") + IdleThenStall);
    h.go(false);
    QVERIFY(h.ended);
    QTRY_VERIFY(h.session.pushLive());
    // From here the relay passes nothing and closes nothing, so only the unanswered DONE reveals
    // the loss.
    h.relay.blackHole();
    QVERIFY(h.lost.wait(10000));
    QCOMPARE(h.strip.info, QStringLiteral("No answer from server"));
    QVERIFY(!h.session.pushLive());
    QVERIFY(h.session.isWatching());
    // Well before the ReconnectFirstSeconds a lost connection waits otherwise.
    QTRY_COMPARE_WITH_TIMEOUT(h.changed.count(), 1, 1000 * ImapSession::ReconnectFirstSeconds - 1000);
    QTRY_VERIFY(h.session.pushLive());
    // This loss does not double the delay as a BYE does.
    QCOMPARE(h.session.reconnectDelaySeconds(), int(ImapSession::ReconnectFirstSeconds));
    // The relay saw the first connection and its replacement; the replacement fetched UID 5, which
    // came meanwhile.
    QCOMPARE(h.relay.connectionCount(), 2);
    QCOMPARE(h.server.mismatches(), QStringList());
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.4", "7.5" }));
    QCOMPARE(h.lost.count(), 1);
    QCOMPARE(h.done.count(), 1);
    h.session.stopPush();
}

void TestImapSession::idleRefused_data()
{
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<bool>("afterCheck");
    // The shared part of each row: a full check with one message fetched.
    const QList<QByteArray> check = login() + examine() + search("4") + fetch({ 4 }, "4");
    // The server answers IDLE with BAD, after the check's Done; the client then logs out.
    QTest::newRow("BAD to IDLE") << (check
        + QList<QByteArray> { "C: $tag IDLE", "S: $tag BAD Unknown command", "C: $tag LOGOUT" })
                                 << true;
    QTest::newRow("NO to IDLE") << (check
        + QList<QByteArray> { "C: $tag IDLE", "S: $tag NO IDLE not allowed here", "C: $tag LOGOUT" })
                                << true;
    // Without IDLE in the capabilities the client never tries it and logs out as a plain check
    // does.
    QTest::newRow("IDLE not offered")
        << (login("IMAP4rev1 UIDPLUS") + examine() + search("4") + fetch({ 4 }, "4") + Logout) << false;
}

// A server that will not IDLE ends push for good, with a goodbye: no new
// login after it, and the check it followed stays a good one.
void TestImapSession::idleRefused()
{
    QFETCH(QList<QByteArray>, script);
    QFETCH(bool, afterCheck);
    Harness h;
    QVERIFY(h.listening);
    h.strip.config.Push = true;
    QSignalSpy lost(&h.session, &ImapSession::pushLost);
    h.server.addScenario(script);
    h.go(false);
    QVERIFY(h.ended);
    QCOMPARE(h.done.count(), 1);
    QCOMPARE(h.session.lastFailure(), ImapSession::Failure::None);
    // In every row the client closes the connection itself, as push ends.
    QTRY_VERIFY(h.server.clientClosed());
    QVERIFY(!h.session.isWatching());
    QVERIFY(!h.session.pushLive());
    QVERIFY(h.session.pushRefused());
    // The cycle hears of a refusal that came after the check's end.
    QCOMPARE(lost.count(), afterCheck ? 1 : 0);
    QCOMPARE(h.session.lastFailure(), ImapSession::Failure::None);
    QCOMPARE(h.strip.info, QString());
    QCOMPARE(h.server.mismatches(), QStringList());
    QVERIFY(h.server.scenarioFinished());
    // No row reconnects after the refusal.
    QCOMPARE(h.server.connectionCount(), 1);
    QCOMPARE(h.session.fetchedIds(), (QList<QByteArray> { QByteArray(), "7.4" }));
    QCOMPARE(h.done.count(), 1);
}

QTEST_GUILESS_MAIN(TestImapSession)
#include "tst_imapsession.moc"
