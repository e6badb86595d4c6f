// The IMAP response parser: every response cut at every byte gives what the
// whole does, literals are bounded before they are waited for, and bad input
// is refused without harm.

#include "imapparser.h"
#include "privatehome.h"

#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// Atoms print as they are and NIL as NIL. Strings print in quotes, percent-encoded except for
// unreserved characters and the listed punctuation, so line ends, quotes, backslashes, braces and
// '*' become visible (%0D%0A, %22, %5C, %7B, %2A). This keeps a string apart from an atom with the
// same bytes. Lists recurse inside parentheses.
QString describe(const ImapValue &value)
{
    switch (value.kind) {
    case ImapValue::Kind::Atom:
        return QString::fromLatin1(value.bytes);
    case ImapValue::Kind::String:
        return u'"' + QString::fromLatin1(value.bytes.toPercentEncoding(" <>[]()/.:;@=-+")) + u'"';
    case ImapValue::Kind::Nil:
        return QStringLiteral("NIL");
    case ImapValue::Kind::List: {
        QStringList parts;
        for (const ImapValue &v : value.list)
            parts << describe(v);
        return u'(' + parts.join(u' ') + u')';
    }
    }
    // Reached only for a kind outside the four handled above.
    return {};
}

/// One line per response: type, tag, name, number, code, code arguments,
/// text, values.
QString describe(const ImapResponse &r)
{
    // Any type other than tagged or untagged prints as C, a continuation. Fields are joined by
    // '|', code arguments by commas and values by blanks; the number prints -1 when there is none.
    // For example, "* 3 EXISTS" becomes "U||EXISTS|3||||".
    const char *type = r.type == ImapResponse::Type::Tagged ? "T"
        : r.type == ImapResponse::Type::Untagged            ? "U"
                                                            : "C";
    QStringList values;
    for (const ImapValue &v : r.data)
        values << describe(v);
    QStringList args;
    for (const QByteArray &a : r.codeArgs)
        args << QString::fromLatin1(a);
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
        .arg(QLatin1String(type), QString::fromLatin1(r.tag), QString::fromLatin1(r.name))
        .arg(r.number)
        .arg(QString::fromLatin1(r.code), args.join(u','), QString::fromLatin1(r.text), values.join(u' '));
}

/// Everything the parser makes of `input` fed in pieces of `step` bytes
/// (0: whole), one entry per response, "ERROR: why" at an error.
QStringList parseAll(const QByteArray &input, qsizetype step)
{
    // After each piece is fed, every complete response is drained until NeedMore; the first error
    // is recorded and ends the output. Bytes still held at the end are reported as PARTIAL with
    // their count.
    ImapParser parser;
    QStringList out;
    // With step 0 the single piece is the whole input; the max keeps the piece positive, so at
    // always advances.
    const qsizetype piece = step <= 0 ? std::max<qsizetype>(1, input.size()) : step;
    for (qsizetype at = 0; at < input.size(); at += piece) {
        // The last piece is cut short to the bytes that remain.
        parser.feed(QByteArrayView(input).sliced(at, std::min(piece, input.size() - at)));
        for (;;) {
            ImapResponse response;
            const ImapParser::Status status = parser.next(&response);
            if (status == ImapParser::Status::NeedMore)
                break;
            if (status == ImapParser::Status::Error) {
                out << QStringLiteral("ERROR: ") + parser.errorText();
                return out;
            }
            out << describe(response);
        }
    }
    if (parser.buffered() > 0)
        out << QStringLiteral("PARTIAL %1").arg(parser.buffered());
    return out;
}

} // namespace

class TestImapParser : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void responses_data();
    void responses();
    void literalSizeCheckedBeforeItArrives();
    void literalWithinTheCapIsWaitedFor();
    void lineLongerThanTheCap();
    void valuesBounded_data();
    void valuesBounded();
    void garbageNeverCrashes_data();
    void garbageNeverCrashes();
    void errorIsFinal();
    void numbers();
    void mailboxNames_data();
    void mailboxNames();
    void quotedStrings_data();
    void quotedStrings();

private:
};

void TestImapParser::initTestCase()
{
    // The private home must be in place before anything else runs.
    QCOMPARE(PrivateHome::problem(), QString());
}

void TestImapParser::responses_data()
{
    // Expected lines use describe's format: type|tag|name|number|code|args|text|values.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("expected");

    // Code arguments are split at blanks, and the text is what follows the closing bracket.
    QTest::newRow("greeting with capabilities")
        << QByteArray("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] Dovecot ready.\r\n")
        << QStringList { "U||OK|-1|CAPABILITY|IMAP4rev1,STARTTLS,LOGINDISABLED|Dovecot ready.|" };
    // The status word is upper-cased ("no" becomes NO), and a bare "a3 BAD" yields empty text.
    QTest::newRow("tagged ok, no, bad")
        << QByteArray("a1 OK done\r\na2 no [AUTHENTICATIONFAILED] Authentication failed.\r\na3 BAD\r\n")
        << QStringList { "T|a1|OK|-1|||done|", "T|a2|NO|-1|AUTHENTICATIONFAILED||Authentication failed.|",
               "T|a3|BAD|-1||||" };
    // A leading number goes to the number field (EXISTS 3). A list inside a code, like
    // PERMANENTFLAGS, is flattened into comma-separated arguments.
    QTest::newRow("select data") << QByteArray(
        "* FLAGS (\\Answered \\Seen)\r\n* 3 EXISTS\r\n* 0 RECENT\r\n"
        "* OK [UIDVALIDITY 1700000000] UIDs valid\r\n* OK [UIDNEXT 4] Predicted next UID\r\n"
        "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n")
                                 << QStringList { "U||FLAGS|-1||||(\\Answered \\Seen)", "U||EXISTS|3||||",
                                        "U||RECENT|0||||", "U||OK|-1|UIDVALIDITY|1700000000|UIDs valid|",
                                        "U||OK|-1|UIDNEXT|4|Predicted next UID|",
                                        "U||OK|-1|PERMANENTFLAGS|(\\Deleted,\\Seen,\\*)|Limited|" };
    QTest::newRow("search") << QByteArray("* SEARCH 2 4 17\r\n* SEARCH\r\n")
                            << QStringList { "U||SEARCH|-1||||2 4 17", "U||SEARCH|-1||||" };
    // The literal {14} yields a string of exactly 14 bytes, its CR LF pairs included. A section
    // with a partial range, BODY[1]<0>, stays a single atom.
    QTest::newRow("fetch with literal and sections")
        << QByteArray("* 12 FETCH (UID 40 RFC822.SIZE 2000 BODY[HEADER] {14}\r\nSubject: x\r\n\r\n"
                      " BODY[1]<0> {3}\r\nabc)\r\n")
        << QStringList { "U||FETCH|12||||(UID 40 RFC822.SIZE 2000 BODY[HEADER] "
                         "\"Subject: x%0D%0A%0D%0A\" BODY[1]<0> \"abc\")" };
    // Blanks and parentheses inside brackets belong to the section and open no list.
    QTest::newRow("section with blanks and parentheses")
        << QByteArray("* 1 FETCH (BODY[HEADER.FIELDS (FROM TO)] \"x\")\r\n")
        << QStringList { "U||FETCH|1||||(BODY[HEADER.FIELDS (FROM TO)] \"x\")" };
    QTest::newRow("bodystructure")
        << QByteArray(
               "* 1 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL "
               "\"QUOTED-PRINTABLE\" 12 1 NIL NIL NIL NIL)(\"IMAGE\" \"PNG\" NIL NIL NIL \"BASE64\" 40 "
               "NIL NIL NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL NIL))\r\n")
        << QStringList { "U||FETCH|1||||(BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL "
                         "\"QUOTED-PRINTABLE\" 12 1 NIL NIL NIL NIL) (\"IMAGE\" \"PNG\" NIL NIL NIL "
                         "\"BASE64\" 40 NIL NIL NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL NIL))" };
    QTest::newRow("quoted escapes and empty string")
        << QByteArray("* LIST (\\HasNoChildren) \"/\" \"a \\\"b\\\" \\\\c\"\r\n* LIST () \"\" \"\"\r\n")
        << QStringList { "U||LIST|-1||||(\\HasNoChildren) \"/\" \"a %22b%22 %5Cc\"",
               "U||LIST|-1||||() \"\" \"\"" };
    // A {0+} literal yields an empty string. The CR LF inside the {2} literal is data and does not
    // end the line.
    QTest::newRow("non-synchronising and empty literals")
        << QByteArray("* 2 FETCH (BODY[TEXT] {0+}\r\n UID 7 BODY[1] {2}\r\n\r\n)\r\n")
        << QStringList { "U||FETCH|2||||(BODY[TEXT] \"\" UID 7 BODY[1] \"%0D%0A\")" };
    // Literal content is taken byte for byte: 3 + 2 + 5 + 2 = 12 bytes, though it looks like a
    // literal marker and an untagged line. The next tagged line is parsed normally.
    QTest::newRow("literal that looks like lines and braces")
        << QByteArray("* 3 FETCH (BODY[] {12}\r\n{5}\r\n* OK \r\n)\r\na9 OK x\r\n")
        << QStringList { "U||FETCH|3||||(BODY[] \"%7B5%7D%0D%0A%2A OK %0D%0A\")", "T|a9|OK|-1|||x|" };
    // Continuations carry optional text and an optional response code, with tag and name left
    // empty.
    QTest::newRow("continuations") << QByteArray("+ idling\r\n+\r\n+ [ALERT] Look\r\n")
                                   << QStringList { "C|||-1|||idling|", "C|||-1||||", "C|||-1|ALERT||Look|" };
    QTest::newRow("bye and alert") << QByteArray(
        "* BYE [UNAVAILABLE] Going down\r\n* OK [ALERT] Quota <b>full</b>\r\n")
                                   << QStringList { "U||BYE|-1|UNAVAILABLE||Going down|",
                                          "U||OK|-1|ALERT||Quota <b>full</b>|" };
    QTest::newRow("expunge and exists amid fetches")
        << QByteArray(
               "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 EXPUNGE\r\n* 9 EXISTS\r\n* 2 FETCH (UID 7)\r\n")
        << QStringList { "U||FETCH|1||||(UID 5 FLAGS (\\Seen))", "U||EXPUNGE|2||||", "U||EXISTS|9||||",
               "U||FETCH|2||||(UID 7)" };
    // NIL is recognised in any letter case and becomes the Nil kind.
    QTest::newRow("nil in any case") << QByteArray("* 1 FETCH (X nil Y NIL)\r\n")
                                     << QStringList { "U||FETCH|1||||(X NIL Y NIL)" };
    // A bare LF is accepted as a line end.
    QTest::newRow("bare line feed") << QByteArray("* 4 EXISTS\na1 OK\n")
                                    << QStringList { "U||EXISTS|4||||", "T|a1|OK|-1||||" };
    // The unfinished FETCH stays buffered: "* 1 FETCH (BODY[] {10}\r\n" is 24 bytes, plus 3 of the
    // literal, giving 27.
    QTest::newRow("incomplete at the end") << QByteArray("* 4 EXISTS\r\n* 1 FETCH (BODY[] {10}\r\nabc")
                                           << QStringList { "U||EXISTS|4||||", "PARTIAL 27" };

    // Malformed: each refused with a reason, at the response it is in.
    QTest::newRow("unterminated quote")
        << QByteArray("* 1 FETCH (X \"abc)\r\n") << QStringList { "ERROR: Unterminated quoted string" };
    // The error text names the cause, so each malformed row also checks which check caught it.
    QTest::newRow("unbalanced close")
        << QByteArray("* SEARCH 1)\r\n") << QStringList { "ERROR: Unexpected \")\"" };
    QTest::newRow("unterminated list")
        << QByteArray("* FLAGS (a b\r\n") << QStringList { "ERROR: Unterminated list" };
    QTest::newRow("tagged data") << QByteArray("a1 FETCH 3\r\n")
                                 << QStringList { "ERROR: Tagged response without a status" };
    QTest::newRow("no blank after tag") << QByteArray("* OK fine\r\nwhat\r\n")
                                        << QStringList { "U||OK|-1|||fine|", "ERROR: Malformed response" };
    QTest::newRow("unterminated code")
        << QByteArray("* OK [UIDVALIDITY 3\r\n") << QStringList { "ERROR: Unterminated response code" };
    QTest::newRow("unterminated section")
        << QByteArray("* 1 FETCH (BODY[1 x)\r\n") << QStringList { "ERROR: Unterminated section" };
    // 200 nested lists exceed the depth limit, so the nesting is refused rather than recursed
    // into.
    QTest::newRow("too deep") << QByteArray("* X " + QByteArray(200, '(') + QByteArray(200, ')') + "\r\n")
                              << QStringList { "ERROR: Lists nested too deeply" };
    // Eleven digits fail as "Literal too large", while the fitting but oversized size in
    // literalSizeCheckedBeforeItArrives fails as "Reply too large".
    QTest::newRow("literal of eleven digits")
        << QByteArray("* 1 FETCH (BODY[] {12345678901}\r\n") << QStringList { "ERROR: Literal too large" };
}

// Each row must come out the same fed whole, byte by byte, and in two pieces split at every
// position.
void TestImapParser::responses()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, expected);
    QCOMPARE(parseAll(input, 0), expected);
    // Every cut position: byte by byte, and two pieces split at each byte.
    QCOMPARE(parseAll(input, 1), expected);
    // An error only breaks the piece loop here, so PARTIAL is added only when there was no error,
    // matching parseAll, which returns at once on an error.
    for (qsizetype cut = 1; cut < input.size(); ++cut) {
        ImapParser parser;
        QStringList got;
        for (const QByteArrayView piece :
            { QByteArrayView(input).first(cut), QByteArrayView(input).sliced(cut) }) {
            parser.feed(piece);
            ImapResponse r;
            ImapParser::Status s;
            // Drains every complete response after each piece; NeedMore moves on to the next
            // piece.
            while ((s = parser.next(&r)) == ImapParser::Status::Response)
                got << describe(r);
            if (s == ImapParser::Status::Error) {
                got << QStringLiteral("ERROR: ") + parser.errorText();
                break;
            }
        }
        if (parser.buffered() > 0 && parser.errorText().isEmpty())
            got << QStringLiteral("PARTIAL %1").arg(parser.buffered());
        QVERIFY2(got == expected, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(got.join(u'\n'))));
    }
}

// 16777216 is 16 MiB; after the refusal buffered() is 0, so no byte of the announced literal was
// held.
void TestImapParser::literalSizeCheckedBeforeItArrives()
{
    // Announced beyond the cap: refused on the announcement, before any of
    // it is buffered or waited for.
    ImapParser parser;
    parser.feed("* 1 FETCH (BODY[] {16777216}\r\n");
    ImapResponse r;
    QCOMPARE(parser.next(&r), ImapParser::Status::Error);
    QCOMPARE(parser.errorText(), QStringLiteral("Reply too large"));
    QCOMPARE(parser.buffered(), 0);

    // A literal that fits alone but not with a second one in the same response.
    ImapParser second;
    // Two literals of half the cap each sum to MaxResponseBytes; with the bytes around them, the
    // response exceeds the cap. The second is refused when it is announced.
    const qsizetype half = ImapParser::MaxResponseBytes / 2;
    second.feed("* 1 FETCH (A {" + QByteArray::number(half) + "}\r\n");
    second.feed(QByteArray(half, 'x'));
    // The first literal is complete, but the response has not ended, so the parser still waits.
    QCOMPARE(second.next(&r), ImapParser::Status::NeedMore);
    second.feed(" B {" + QByteArray::number(half) + "}\r\n");
    QCOMPARE(second.next(&r), ImapParser::Status::Error);
    QCOMPARE(second.errorText(), QStringLiteral("Reply too large"));
}

// A 1 MiB literal, under the cap, arrives in 256 pieces of 4096 bytes. Each piece leaves the
// parser waiting until ")\r\n" ends the response.
void TestImapParser::literalWithinTheCapIsWaitedFor()
{
    ImapParser parser;
    const qsizetype size = 1024 * 1024;
    parser.feed("* 1 FETCH (BODY[] {" + QByteArray::number(size) + "}\r\n");
    ImapResponse r;
    QCOMPARE(parser.next(&r), ImapParser::Status::NeedMore);
    const QByteArray body(size, 'y');
    for (qsizetype at = 0; at < size; at += 4096) {
        parser.feed(QByteArrayView(body).sliced(at, 4096));
        QCOMPARE(parser.next(&r), ImapParser::Status::NeedMore);
    }
    parser.feed(")\r\n");
    QCOMPARE(parser.next(&r), ImapParser::Status::Response);
    QCOMPARE(r.data.size(), 1);
    // data[0] is the FETCH list: list[0] is the BODY[] atom and list[1] the literal, which must be
    // byte-equal to what was fed.
    QCOMPARE(r.data.at(0).list.at(1).bytes, body);
    QCOMPARE(parser.buffered(), 0);
}

// 1 MiB chunks with no line end: 16 chunks held are accepted, and the 17th brings the error. The
// bound of 20 keeps the loop finite should the cap never be hit.
void TestImapParser::lineLongerThanTheCap()
{
    // No line end ever: the parser stops holding bytes at the cap.
    ImapParser parser;
    const QByteArray chunk(1024 * 1024, 'z');
    ImapResponse r;
    ImapParser::Status status = ImapParser::Status::NeedMore;
    int fed = 0;
    while (status == ImapParser::Status::NeedMore && fed < 20) {
        parser.feed(chunk);
        ++fed;
        status = parser.next(&r);
    }
    QCOMPARE(status, ImapParser::Status::Error);
    QCOMPARE(fed, 17);
    QCOMPARE(parser.errorText(), QStringLiteral("Reply too large"));
}

void TestImapParser::valuesBounded_data()
{
    // Rows show how values are counted. "* SEARCH 1 2 3 4" has four values, so it passes at cap 4,
    // and a fifth fails. In FETCH (FLAGS (\Seen \Draft)) the outer list, FLAGS, the inner list and
    // its two flags make five, so it fails at cap 4 and passes at 5.
    QTest::addColumn<int>("cap"); // 0: the parser's own
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("accepted");
    // A short value costs far more memory than its two bytes.
    QTest::newRow("search at the cap") << 4 << QByteArray("* SEARCH 1 2 3 4\r\n") << true;
    QTest::newRow("search beyond the cap") << 4 << QByteArray("* SEARCH 1 1 1 1 1\r\n") << false;
    QTest::newRow("lists count with what they hold")
        << 4 << QByteArray("* 1 FETCH (FLAGS (\\Seen \\Draft))\r\n") << false;
    QTest::newRow("nested within the cap")
        << 5 << QByteArray("* 1 FETCH (FLAGS (\\Seen \\Draft))\r\n") << true;
    // The double blank makes no empty argument: A, B, C and D count four, so cap 3 refuses and cap
    // 4 accepts.
    QTest::newRow("response code arguments") << 3 << QByteArray("* OK [CAPABILITY A B  C D] hi\r\n") << false;
    QTest::newRow("response code at the cap") << 4 << QByteArray("* OK [CAPABILITY A B  C D] hi\r\n") << true;
    // The trailing blank before CR LF is accepted, so the count is exactly MaxValues; one more "1"
    // goes over.
    const QByteArray ones = QByteArray("1 ").repeated(ImapParser::MaxValues);
    QTest::newRow("100,000 values") << 0 << "* SEARCH " + ones + "\r\n" << true;
    QTest::newRow("100,001 values") << 0 << "* SEARCH " + ones + "1\r\n" << false;
}

void TestImapParser::valuesBounded()
{
    QFETCH(int, cap);
    QFETCH(QByteArray, input);
    QFETCH(bool, accepted);
    ImapParser parser;
    if (cap > 0)
        parser.setMaxValues(cap);
    parser.feed(input);
    ImapResponse r;
    const ImapParser::Status status = parser.next(&r);
    QCOMPARE(status, accepted ? ImapParser::Status::Response : ImapParser::Status::Error);
    QCOMPARE(parser.errorText(), accepted ? QString() : QStringLiteral("Too many values in one reply"));
    // A refused response leaves no bytes buffered.
    QCOMPARE(parser.buffered(), 0);
}

void TestImapParser::garbageNeverCrashes_data()
{
    QTest::addColumn<QByteArray>("input");
    // Explicit lengths keep the embedded NUL bytes, which a plain C string would cut off.
    QTest::newRow("binary") << QByteArray("\x16\x03\x01\x00\xff\xfe\r\n", 8);
    QTest::newRow("only braces") << QByteArray("{}{}{\r\n}\r\n");
    QTest::newRow("tilde literal") << QByteArray("* 1 FETCH (BINARY[1] ~{3}\r\nabc)\r\n");
    QTest::newRow("nul bytes") << QByteArray("* 1 FETCH (X \"a\0b\")\r\n", 23);
    QTest::newRow("star alone") << QByteArray("*\r\n");
    QTest::newRow("numeric tag") << QByteArray("* 12\r\n");
    QTest::newRow("brackets") << QByteArray("* OK [[[]]]\r\n");
    QTest::newRow("literal then nothing") << QByteArray("* X {5}\r\nab");
    QTest::newRow("literal marker mid line") << QByteArray("* X {5} y\r\n");
}

// Only agreement is checked: whatever each input yields, an error or responses, must be the same
// whole and byte by byte, and nothing may crash.
void TestImapParser::garbageNeverCrashes()
{
    QFETCH(QByteArray, input);
    // Whatever the outcome, whole and byte by byte agree.
    QCOMPARE(parseAll(input, 1), parseAll(input, 0));
}

// Once an error occurs, every later next() returns Error, even for well-formed input, and the "* 3
// EXISTS" after the bad response is never returned. Only reset() makes the parser usable again.
void TestImapParser::errorIsFinal()
{
    ImapParser parser;
    parser.feed("* 1 FETCH (\"x)\r\n* 3 EXISTS\r\n");
    ImapResponse r;
    QCOMPARE(parser.next(&r), ImapParser::Status::Error);
    parser.feed("* 4 EXISTS\r\n");
    QCOMPARE(parser.next(&r), ImapParser::Status::Error);
    parser.reset();
    parser.feed("* 4 EXISTS\r\n");
    QCOMPARE(parser.next(&r), ImapParser::Status::Response);
    QCOMPARE(r.number, 4);
}

// number() accepts digit-only atoms: 4294967295, the largest 32-bit unsigned value, comes back
// intact. Trailing letters, or 19 nines (beyond the range of long long), give -1, and so does a
// String, even one made of digits.
void TestImapParser::numbers()
{
    ImapValue v;
    v.kind = ImapValue::Kind::Atom;
    v.bytes = "4294967295";
    QCOMPARE(v.number(), 4294967295LL);
    v.bytes = "12a";
    QCOMPARE(v.number(), -1);
    v.bytes = QByteArray(19, '9');
    QCOMPARE(v.number(), -1);
    v.kind = ImapValue::Kind::String;
    v.bytes = "12";
    QCOMPARE(v.number(), -1);
}

void TestImapParser::mailboxNames_data()
{
    // IMAP's modified UTF-7: ASCII stays as is, '&' is written "&-", and each run of other
    // characters is base64-encoded between '&' and '-', with ',' in place of '/'. Characters
    // beyond 16 bits are encoded as a surrogate pair, and control characters are encoded too.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("ascii") << QStringLiteral("INBOX") << QByteArray("INBOX");
    QTest::newRow("ampersand") << QStringLiteral("Tom & Jerry") << QByteArray("Tom &- Jerry");
    QTest::newRow("german") << QStringLiteral("Entwürfe") << QByteArray("Entw&APw-rfe");
    QTest::newRow("japanese") << QStringLiteral("日本語") << QByteArray("&ZeVnLIqe-");
    QTest::newRow("mixed runs") << QStringLiteral("~peter/mail/台北/日本語")
                                << QByteArray("~peter/mail/&U,BTFw-/&ZeVnLIqe-");
    QTest::newRow("emoji pair") << QStringLiteral("\U0001F600") << QByteArray("&2D3eAA-");
    QTest::newRow("control") << QStringLiteral("a\tb") << QByteArray("a&AAk-b");
}

void TestImapParser::mailboxNames()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, wire);
    QCOMPARE(encodeMailboxName(name), wire);
}

void TestImapParser::quotedStrings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("quoted");
    // Quotes and backslashes are escaped, and empty input gives two quotes. Eight-bit bytes or a
    // line end give an empty result, which differs from the empty input's "\"\"".
    QTest::newRow("plain") << QByteArray("ann") << QByteArray("\"ann\"");
    QTest::newRow("escapes") << QByteArray("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
    QTest::newRow("empty") << QByteArray() << QByteArray("\"\"");
    QTest::newRow("eight bit") << QByteArray("p\xc3\xa4ss") << QByteArray();
    QTest::newRow("line end") << QByteArray("a\r\nb") << QByteArray();
}

void TestImapParser::quotedStrings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, quoted);
    QCOMPARE(quotedString(bytes), quoted);
}

// No GUI is needed; only a core application is created.
QTEST_GUILESS_MAIN(TestImapParser)
#include "tst_imapparser.moc"
