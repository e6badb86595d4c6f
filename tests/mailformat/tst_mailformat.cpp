// The mail-format layer on records shaped as servers really send them: header
// fields cut from TOP replies, encoded words, addresses, dates, MIME previews of
// messages cut off mid-part, control characters and column widths.
#include "mailformat.h"
#include "privatehome.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

using namespace MailFormat;

namespace {

// Turns a UTF-8 literal into a QString, so expected texts can be written with their non-ASCII
// characters.
QString u8(const char *text)
{
    return QString::fromUtf8(text);
}

// A TOP reply as the server sends it: status line, LF turned into CR LF, lines
// starting with "." dot-stuffed, then the terminator (unless `cut`).
QByteArray topRecord(QByteArray message, bool cut = false)
{
    // Brings CR LF down to LF first, so every line leaves below with exactly one CR LF whichever
    // line ends the input used.
    message.replace("\r\n", "\n");
    // The status line is always the same, whatever the message's real length.
    QByteArray out = "+OK 4711 octets\r\n";
    // A text ending in a line end splits into an extra empty last piece; for example "a\nb\n"
    // gives ["a", "b", ""].
    const QList<QByteArray> lines = message.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // That empty last piece is the text's own final line end, and it is already written after
        // the line before it.
        if (i == lines.size() - 1 && lines[i].isEmpty())
            break; // the text's own last line end
        // Dot-stuffing: a line ".x" goes out as "..x".
        if (lines[i].startsWith('.'))
            out += '.';
        out += lines[i];
        // When cut, the last line gets no CR LF, so "A\nBC" becomes "+OK 4711 octets\r\nA\r\nBC"
        // with no terminator.
        if (i < lines.size() - 1 || !cut)
            out += "\r\n";
    }
    if (!cut)
        out += ".\r\n";
    return out;
}

// Builds a UTC QDateTime; expected dates in the rows are written in UTC.
QDateTime utc(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

// Leftovers of encodings that a decoded text must never show.
void checkNoArtefacts(const QString &text, const char *what)
{
    const QString message = QLatin1String(what) + QLatin1String(": ") + text.left(200);
    for (const char *artefact : { "=?", "?=", "+OK" })
        QVERIFY2(!text.contains(QLatin1String(artefact)), qPrintable(message));
}

} // namespace

class TestMailFormat : public QObject
{
    Q_OBJECT

private slots:
    void records_data();
    void records();
    void headerField_data();
    void headerField();
    void messageBytes_data();
    void messageBytes();
    void decodeSubject_data();
    void decodeSubject();
    void decodeSender_data();
    void decodeSender();
    void parseDate_data();
    void parseDate();
    void decodeBytes_data();
    void decodeBytes();
    void htmlToText_data();
    void htmlToText();
    void decodeRecord();
    void visibleText_data();
    void visibleText();
    void displayWidth_data();
    void displayWidth();
    void fitToWidth_data();
    void fitToWidth();
    void listRow_data();
    void listRow();
    void garbageNeverBreaks();
};

// Each row is a whole reply, with the expected decoded From and Subject, the Date in UTC (an
// invalid QDateTime when no date should parse), the pieces the preview text must contain and the
// pieces it must not.
void TestMailFormat::records_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QStringList>("textHas");
    QTest::addColumn<QStringList>("textLacks");

    // A one-byte NUL array; a "\0" inside a literal would end the C string before it reached the
    // record.
    const QByteArray nul(1, '\0');
    // Resent-From, X-Original-From and X-Original-Date come before the real fields and must not be
    // taken for them, and a "From:" line in the body is text. +0100 turns 10:15:30 into 09:15:30
    // UTC.
    QTest::newRow("dkim and resent headers above the real ones")
        << topRecord("Return-Path: <bounce@lists.example.org>\n"
                     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\n"
                     " s=mail; t=1741000000;\n"
                     "\th=From:Date:Subject:Message-ID;\n"
                     " bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; b=dGVzdA==\n"
                     "Resent-From: List Robot <robot@lists.example.org>\n"
                     "X-Original-Date: Sun, 1 Jan 2017 00:00:00 +0000\n"
                     "X-Original-From: Mallory <mallory@example.net>\n"
                     "From: Ann Example <ann@example.org>\n"
                     "To: Bob <bob@example.com>\n"
                     "Subject: Quarterly figures\n"
                     "Date: Mon, 3 Mar 2025 10:15:30 +0100\n"
                     "Message-ID: <1@example.org>\n"
                     "\n"
                     "Please find the figures below.\n"
                     "From: this line is body text\n")
        << u8("Ann Example <ann@example.org>") << u8("Quarterly figures") << utc(2025, 3, 3, 9, 15, 30)
        << QStringList { u8("Please find the figures below."), u8("From: this line is body text") }
        << QStringList();

    // Field names match in any case; -0500 turns 08:00 into 13:00 UTC.
    QTest::newRow("lower-case field names")
        << topRecord("from: carol@example.org\n"
                     "subject: all lower case\n"
                     "date: Tue, 4 Mar 2025 08:00:00 -0500\n"
                     "\n"
                     "Body.\n")
        << u8("carol@example.org") << u8("all lower case") << utc(2025, 3, 4, 13, 0)
        << QStringList { u8("Body.") } << QStringList();

    // The subject is folded across two Q words; the blank between adjacent words is dropped, while
    // each "_" gives a space. The body's soft line break "=\n" joins the two lines, and no "=E9"
    // or "=\n" may remain.
    QTest::newRow("folded Q subject in Latin-1, quoted-printable Latin-1 body")
        << topRecord("From: =?ISO-8859-1?Q?Ren=E9_L=E9vesque?= <rene@example.ca>\n"
                     "Subject: =?ISO-8859-1?Q?R=E9union_de?=\n"
                     " =?ISO-8859-1?Q?_l'=E9quipe?= demain\n"
                     "Date: Wed, 5 Mar 2025 17:45:00 +0000\n"
                     "MIME-Version: 1.0\n"
                     "Content-Type: text/plain; charset=\"iso-8859-1\"\n"
                     "Content-Transfer-Encoding: quoted-printable\n"
                     "\n"
                     "Caf=E9 cr=E8me et cr=E8me br=FBl=E9e pour toute l'=E9quipe, avec une tr=\n"
                     "=E8s longue ligne coup=E9e.\n")
        << u8("René Lévesque <rene@example.ca>") << u8("Réunion de l'équipe demain")
        << utc(2025, 3, 5, 17, 45)
        << QStringList { u8("Café crème et crème brûlée"), u8("une très longue ligne coupée.") }
        << QStringList { u8("=E9"), u8("=\n") };

    // The two padded B words join into one subject; the "(CET)" comment is ignored, so +0100 gives
    // 19:00 UTC. The 8-bit body has no charset and is expected to read as UTF-8.
    QTest::newRow("B subject with emoji, padded words, UTF-8 8-bit body without charset")
        << topRecord("From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jm@example.de>\n"
                     "Subject: =?UTF-8?B?8J+OiSBQYXJ0eQ==?= =?UTF-8?B?IHRvbmlnaHQ=?=\n"
                     "Date: Thu, 6 Mar 2025 20:00:00 +0100 (CET)\n"
                     "\n"
                     "Grüße aus Köln 👋\n")
        << u8("Jürgen Müller <jm@example.de>") << u8("🎉 Party tonight") << utc(2025, 3, 6, 19, 0)
        << QStringList { u8("Grüße aus Köln 👋") } << QStringList();

    // Raw Latin-1 bytes with no charset in header and body must still come out as é, ô and î; the
    // date has no weekday and no seconds.
    QTest::newRow("Latin-1 8-bit body and subject without any charset")
        << topRecord("From: \"Doe, J\xe9r\xf4me\" <jd@example.fr>\n"
                     "Subject: Caf\xe9 au lait\n"
                     "Date: 7 Mar 2025 09:00 GMT\n"
                     "\n"
                     "Un caf\xe9, s'il vous pla\xee"
                     "t.\n")
        << u8("Doe, Jérôme <jd@example.fr>") << u8("Café au lait") << utc(2025, 3, 7, 9, 0)
        << QStringList { u8("Un café, s'il vous plaît.") } << QStringList();

    // Only the base64 text/plain part may show: the preamble, the raw base64, the HTML part and
    // the decoded CR must all be absent. The boundary parameter sits on a tab-folded continuation
    // line.
    QTest::newRow("multipart/alternative with a base64 text/plain part")
        << topRecord("From: Shop <noreply@shop.example>\n"
                     "Subject: =?utf-8?Q?Your_order_=E2=84=96_42?=\n"
                     "Date: Fri, 07 Mar 2025 12:00:00 +0000\n"
                     "MIME-Version: 1.0\n"
                     "Content-Type: multipart/alternative;\n"
                     "\tboundary=\"=_alt_boundary\"\n"
                     "\n"
                     "This is a multi-part message in MIME format.\n"
                     "\n"
                     "--=_alt_boundary\n"
                     "Content-Type: text/plain; charset=utf-8\n"
                     "Content-Transfer-Encoding: base64\n"
                     "\n"
                     "R3LDvMOfZSBhdXMgS8O2bG4g8J+Riw0KWndlaXRlIFplaWxlIG1pdCBVbWxhdXRlbjogw6TDtsO8DQo=\n"
                     "\n"
                     "--=_alt_boundary\n"
                     "Content-Type: text/html; charset=utf-8\n"
                     "\n"
                     "<p>HTML version</p>\n"
                     "--=_alt_boundary--\n")
        << u8("Shop <noreply@shop.example>") << u8("Your order № 42") << utc(2025, 3, 7, 12, 0)
        << QStringList { u8("Grüße aus Köln 👋\nZweite Zeile mit Umlauten: äöü") }
        << QStringList { u8("R3LDvMOf"), u8("HTML version"), u8("multi-part message"), u8("\r") };

    // HTML alone: head, style and script vanish, named and numeric entities decode, <br> gives
    // line ends, the soft break joins "Line three" onto its line, and =C3=A9 decodes as UTF-8 to
    // é.
    QTest::newRow("HTML only") << topRecord(
        "From: news@example.com\n"
        "Subject: Newsletter\n"
        "Date: Sat, 8 Mar 2025 06:00:00 +0000\n"
        "Content-Type: text/html; charset=UTF-8\n"
        "Content-Transfer-Encoding: quoted-printable\n"
        "\n"
        "<!DOCTYPE html><html><head><title>t</title><style>p { color: red; }</style></head>\n"
        "<body><p>Fish &amp; chips &lt;today&gt; for 5&nbsp;&euro;</p><p>Line one<br>Line two<br/>=\n"
        "Line three</p><script>alert(1)</script><div>Caf=C3=A9 &#233;t&#xE9;</div></body></html>\n")
                               << u8("news@example.com") << u8("Newsletter") << utc(2025, 3, 8, 6, 0)
                               << QStringList { u8("Fish & chips <today> for 5 €"),
                                      u8("Line one\nLine two\nLine three"), u8("Café été") }
                               << QStringList { u8("<p>"), u8("&amp;"), u8("color: red"), u8("alert"),
                                      u8("=C3") };

    // Characters that are not base64 inside the body must not stop decoding: the readable start
    // still comes out, and neither the raw base64 nor "!!" may show.
    QTest::newRow("broken base64") << topRecord("From: a@example.org\n"
                                                "Subject: broken\n"
                                                "Date: Sun, 9 Mar 2025 10:00:00 +0000\n"
                                                "Content-Type: text/plain; charset=us-ascii\n"
                                                "Content-Transfer-Encoding: base64\n"
                                                "\n"
                                                "SGVsbG8g!!\n"
                                                "V29y*bGQ\n")
                                   << u8("a@example.org") << u8("broken") << utc(2025, 3, 9, 10, 0)
                                   << QStringList { u8("Hello Wor") } << QStringList { u8("SGVs"), u8("!!") };

    // An unknown charset falls back by the bytes: E9 alone reads as Latin-1, and the B word's
    // bytes read as UTF-8, so both give "café", as does the 8-bit body.
    QTest::newRow("unknown charset") << topRecord(
        "From: =?x-klingon?Q?K=E9hl?= <k@example.org>\n"
        "Subject: =?x-klingon?Q?caf=E9?= and =?x-klingon?B?Y2Fmw6k=?=\n"
        "Date: Mon, 10 Mar 2025 10:00:00 +0000\n"
        "Content-Type: text/plain; charset=x-klingon\n"
        "Content-Transfer-Encoding: 8bit\n"
        "\n"
        "Qapla' caf\xe9\n") << u8("Kéhl <k@example.org>")
                                     << u8("café and café") << utc(2025, 3, 10, 10, 0)
                                     << QStringList { u8("Qapla' café") } << QStringList();

    // Stateful ISO-2022-JP in a header word and in the body; no ESC byte may survive, and +0900
    // turns 09:00 into 00:00 UTC.
    QTest::newRow("ISO-2022-JP subject and body")
        << topRecord("From: =?ISO-2022-JP?B?GyRCMnE1RBsoQg==?= <kaigi@example.jp>\n"
                     "Subject: =?ISO-2022-JP?B?GyRCMnE1RBsoQg==?=\n"
                     "Date: Tue, 11 Mar 2025 09:00:00 +0900\n"
                     "Content-Type: text/plain; charset=ISO-2022-JP\n"
                     "Content-Transfer-Encoding: 7bit\n"
                     "\n"
                     "\x1b$B$3$s$K$A$O\x1b(B\n")
        << u8("会議 <kaigi@example.jp>") << u8("会議") << utc(2025, 3, 11, 0, 0)
        << QStringList { u8("こんにちは") } << QStringList { u8("\x1b") };

    // cut is true, so the record stops inside the second base64 line with no terminator; the
    // decoded part must still show, up to the end of the last full base64 group, with no boundary
    // line.
    QTest::newRow("truncated multipart, cut mid-line, no terminator")
        << topRecord("From: Big Sender <big@example.org>\n"
                     "Subject: Report attached\n"
                     "Date: Wed, 12 Mar 2025 15:30:00 +0000\n"
                     "Content-Type: multipart/mixed; boundary=XYZ\n"
                     "\n"
                     "--XYZ\n"
                     "Content-Type: text/plain; charset=utf-8\n"
                     "Content-Transfer-Encoding: base64\n"
                     "\n"
                     "SGVsbG8gV29ybGQsIHRoaXMgaXMgdGhlIHRleHQgb2YgYSBsb25nIG1lc3NhZ2UgdGhhdCBnb3Qg\n"
                     "Y3V0IG9mZiBzb21l",
               true)
        << u8("Big Sender <big@example.org>") << u8("Report attached") << utc(2025, 3, 12, 15, 30)
        << QStringList { u8("Hello World, this is the text of a long message that got cut off some") }
        << QStringList { u8("--XYZ"), u8("Y3V0") };

    // A NUL inside the subject stays as QChar(0) in the decoded subject, and the body text after a
    // NUL is still shown.
    QTest::newRow("NUL bytes") << topRecord("From: nul@example.org\nSubject: before" + nul
        + "after\n"
          "Date: Thu, 13 Mar 2025 00:00:00 +0000\n\ntext"
        + nul + "more text\n") << u8("nul@example.org")
                               << u8("before") + QChar(0) + u8("after") << utc(2025, 3, 13, 0, 0)
                               << QStringList { u8("more text") } << QStringList();

    // A 20000-byte subject and a 100000-byte body line must come through whole and unchanged.
    const QByteArray longWord(20000, 'x');
    QTest::newRow("very long lines") << topRecord("From: long@example.org\nSubject: " + longWord
        + "\nDate: Fri, 14 Mar 2025 00:00:00 +0000\n\n" + QByteArray(100000, 'y') + "\nend\n")
                                     << u8("long@example.org") << QString::fromLatin1(longWord)
                                     << utc(2025, 3, 14, 0, 0)
                                     << QStringList { QString(100000, u'y') + QLatin1String("\nend") }
                                     << QStringList();

    // Written out by hand instead of through topRecord, to fix the stuffing: "..dotted" becomes
    // ".dotted", a lone ".." becomes ".", and only the last ".\r\n" ends the message.
    QTest::newRow("dot-stuffed lines")
        << QByteArray("+OK\r\n"
                      "From: dots@example.org\r\n"
                      "Subject: dots\r\n"
                      "Date: Sat, 15 Mar 2025 00:00:00 +0000\r\n"
                      "\r\n"
                      "..dotted\r\n"
                      "...two dots\r\n"
                      "..\r\n"
                      "last\r\n"
                      ".\r\n")
        << u8("dots@example.org") << u8("dots") << utc(2025, 3, 15, 0, 0)
        << QStringList { u8(".dotted\n..two dots\n.\nlast") } << QStringList { u8("..dotted") };

    // LF-only line ends throughout, including the status line and the terminator.
    QTest::newRow("bare LF line ends") << QByteArray(
        "+OK\nFrom: lf@example.org\nSubject: lf\nDate: Sun, 16 Mar 2025 00:00:00 +0000\n\nbody\n.\n")
                                       << u8("lf@example.org") << u8("lf") << utc(2025, 3, 16, 0, 0)
                                       << QStringList { u8("body") } << QStringList();

    // An error reply gives empty sender and subject, no valid date and no text.
    QTest::newRow("refused TOP") << QByteArray("-ERR no such message\r\n") << QString() << QString()
                                 << QDateTime() << QStringList() << QStringList();
}

void TestMailFormat::records()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, from);
    QFETCH(QString, subject);
    QFETCH(QDateTime, date);
    QFETCH(QStringList, textHas);
    QFETCH(QStringList, textLacks);

    const QString decodedFrom = MailFormat::decodeSender(MailFormat::headerField(record, "From"));
    const QString decodedSubject = MailFormat::decodeSubject(MailFormat::headerField(record, "Subject"));
    QCOMPARE(decodedFrom, from);
    QCOMPARE(decodedSubject, subject);
    const QDateTime parsed = MailFormat::parseDate(MailFormat::headerField(record, "Date"));
    // Validity is compared first, so rows that expect no date check that nothing parsed; a valid
    // result is compared in UTC, whatever offset it carries.
    QCOMPARE(parsed.isValid(), date.isValid());
    if (date.isValid())
        QCOMPARE(parsed.toUTC(), date);

    const QString text = MailFormat::previewText(record);
    for (const QString &piece : textHas)
        QVERIFY2(text.contains(piece), qPrintable(text.left(400)));
    for (const QString &piece : textLacks)
        QVERIFY2(!text.contains(piece), qPrintable(piece + QLatin1String(" in: ") + text.left(400)));
    checkNoArtefacts(decodedFrom, "from");
    checkNoArtefacts(decodedSubject, "subject");
    checkNoArtefacts(text, "text");
}

// One record built as a trap. The status line contains "From:" and "Subject:", X-Subject must not
// match Subject, the first Subject has a blank before its colon and padding around its value, a
// second Subject follows, To is folded over three lines, Empty has no value, Blank-Then-Folded has
// its value only on the continuation, and a Date line sits in the body.
void TestMailFormat::headerField_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");

    const QByteArray record = "+OK From: status@line.example Subject: no\r\n"
                              "X-Subject: not this one\r\n"
                              "Subject :  spaced colon \r\n"
                              "Subject: second occurrence\r\n"
                              "From: first@example.org\r\n"
                              "To: one@example.org,\r\n"
                              "\ttwo@example.org,\r\n"
                              "  three@example.org\r\n"
                              "Empty:\r\n"
                              "Blank-Then-Folded: \r\n"
                              " folded value\r\n"
                              "\r\n"
                              "Date: in the body\r\n"
                              ".\r\n";
    QTest::newRow("not from the status line")
        << record << QByteArray("From") << QByteArray("first@example.org");
    // The first occurrence wins; the blank before the colon is allowed, and the value is trimmed.
    QTest::newRow("first occurrence, blank before colon")
        << record << QByteArray("Subject") << QByteArray("spaced colon");
    // The name may carry its own trailing colon and may use any case.
    QTest::newRow("name with colon, any case")
        << record << QByteArray("sUbJeCt:") << QByteArray("spaced colon");
    // Folding joins lines by removing CR LF only, so "\t" and the two leading blanks of the
    // continuations stay in the value.
    QTest::newRow("folded lines joined")
        << record << QByteArray("To") << QByteArray("one@example.org,\ttwo@example.org,  three@example.org");
    QTest::newRow("empty value") << record << QByteArray("Empty") << QByteArray();
    QTest::newRow("value only on the continuation")
        << record << QByteArray("Blank-Then-Folded") << QByteArray("folded value");
    QTest::newRow("not from the body") << record << QByteArray("Date") << QByteArray();
    QTest::newRow("missing") << record << QByteArray("Cc") << QByteArray();
    // An empty name finds nothing, though a line in the record does begin with a colon-free word.
    QTest::newRow("empty name") << record << QByteArray() << QByteArray();
    // A record with no status line is read as a bare message.
    QTest::newRow("bare message") << QByteArray("Subject: bare\r\nFrom: x@y\r\n\r\nbody\r\n")
                                  << QByteArray("From") << QByteArray("x@y");
    // With bare LF line ends, tabs and blanks are trimmed from both ends of the value.
    QTest::newRow("bare LF and trailing blanks") << QByteArray("+OK\nSubject:\t tabbed \t\n\nbody\n.\n")
                                                 << QByteArray("Subject") << QByteArray("tabbed");
    // The terminator ends the header block even without a blank line, so a Subject after it is not
    // found.
    QTest::newRow("reply without body ends at the terminator")
        << QByteArray("+OK\r\nFrom: a@b\r\n.\r\nSubject: after\r\n") << QByteArray("Subject") << QByteArray();
    // A value cut mid-line with no line end is returned as far as it goes.
    QTest::newRow("cut in the middle of a line") << QByteArray("+OK\r\nFrom: a@b\r\nSubject: cut her")
                                                 << QByteArray("Subject") << QByteArray("cut her");
    QTest::newRow("status line only") << QByteArray("+OK") << QByteArray("From") << QByteArray();
    // A line that is not a header field is skipped, and the search goes on past it.
    QTest::newRow("garbage line in the header block")
        << QByteArray("+OK\r\nthis is no header\r\nFrom: a@b\r\n\r\n") << QByteArray("From")
        << QByteArray("a@b");
}

void TestMailFormat::headerField()
{
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QCOMPARE(MailFormat::headerField(record, name), value);
}

// messageBytes drops the status line, undoes dot-stuffing, and drops the terminator and all that
// follows it; an error reply gives nothing, and input without a "+OK" start comes back unchanged,
// stuffing and all.
void TestMailFormat::messageBytes_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QByteArray>("message");

    // "..x" becomes ".x", and the last body line keeps its CR LF.
    QTest::newRow("whole reply") << QByteArray("+OK 12 octets\r\nA: b\r\n\r\n..x\r\n.\r\n")
                                 << QByteArray("A: b\r\n\r\n.x\r\n");
    QTest::newRow("cut without terminator")
        << QByteArray("+OK\r\nA: b\r\n\r\n..x") << QByteArray("A: b\r\n\r\n.x");
    // A second reply that follows the terminator is not part of the message.
    QTest::newRow("nothing after the terminator")
        << QByteArray("+OK\r\nA: b\r\n.\r\n+OK\r\nnext\r\n") << QByteArray("A: b\r\n");
    QTest::newRow("refused") << QByteArray("-ERR no\r\n") << QByteArray();
    QTest::newRow("bare message unchanged") << QByteArray("..A: b\r\n.\r\n") << QByteArray("..A: b\r\n.\r\n");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestMailFormat::messageBytes()
{
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, message);
    QCOMPARE(MailFormat::messageBytes(record), message);
}

// Rules shown by the rows: blanks between adjacent encoded words are dropped, other text is kept,
// bytes of consecutive words in one charset join before decoding, unknown charsets fall back by
// their bytes, and bad bytes in a declared charset become the replacement character.
void TestMailFormat::decodeSubject_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("text");

    QTest::newRow("plain") << QByteArray("Hello") << u8("Hello");
    QTest::newRow("B") << QByteArray("=?UTF-8?B?SGVsbG8gV29ybGQ=?=") << u8("Hello World");
    QTest::newRow("Q with underscores")
        << QByteArray("=?iso-8859-1?q?caf=E9_au_lait?=") << u8("café au lait");
    // A tab and a blank between two words both go, leaving "Hello" + " World".
    QTest::newRow("adjacent words joined, blanks between dropped")
        << QByteArray("=?UTF-8?B?SGVsbG8=?=\t =?UTF-8?B?IFdvcmxk?=") << u8("Hello World");
    QTest::newRow("text between words kept") << QByteArray("=?utf-8?q?a?= b =?utf-8?q?c?=") << u8("a b c");
    // The first byte of é is in one word and the second byte in the next, so the bytes must join
    // before UTF-8 decoding.
    QTest::newRow("character split across words")
        << QByteArray("=?UTF-8?Q?=C3?= =?UTF-8?Q?=A9t=C3=A9?=") << u8("été");
    QTest::newRow("emoji split across B words") << QByteArray("=?UTF-8?B?8J+Y?= =?UTF-8?B?gA==?=") << u8("😀");
    // Words in different charsets are decoded each on its own and then placed side by side.
    QTest::newRow("different charsets in a row")
        << QByteArray("=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=") << u8("éé");
    QTest::newRow("glued to text") << QByteArray("Re:=?utf-8?q?caf=C3=A9?=!") << u8("Re:café!");
    // Encoded words with no blank between them, and words glued to plain text, still decode.
    QTest::newRow("glued to each other") << QByteArray("=?UTF-8?B?w6k=?==?UTF-8?B?w6k=?=") << u8("éé");
    QTest::newRow("missing padding") << QByteArray("=?utf-8?B?w6k?=") << u8("é");
    QTest::newRow("blank inside Q") << QByteArray("=?iso-8859-1?Q?caf=E9 au lait?=") << u8("café au lait");
    QTest::newRow("language tag") << QByteArray("=?utf-8*fr?Q?bonjour?=") << u8("bonjour");
    QTest::newRow("lower-case b and q") << QByteArray("=?utf-8?b?w6k=?= =?utf-8?q?=C3=A9?=") << u8("éé");
    QTest::newRow("windows-1252") << QByteArray("=?windows-1252?Q?=93quoted=94_=80?=") << u8("“quoted” €");
    QTest::newRow("koi8-r") << QByteArray("=?koi8-r?B?8NLJ18XU?=") << u8("Привет");
    QTest::newRow("gb2312") << QByteArray("=?gb2312?B?xOO6ww==?=") << u8("你好");
    QTest::newRow("charset alias ks_c_5601-1987")
        << QByteArray("=?ks_c_5601-1987?B?x9GxuQ==?=") << u8("한국");
    QTest::newRow("unknown charset, Latin-1 bytes") << QByteArray("=?x-unknown?Q?caf=E9?=") << u8("café");
    QTest::newRow("unknown charset, UTF-8 bytes") << QByteArray("=?bogus?Q?caf=C3=A9?=") << u8("café");
    // The charset is declared, so E9 is not reread as Latin-1 but becomes the replacement
    // character.
    QTest::newRow("declared UTF-8, bad byte") << QByteArray("=?utf-8?Q?caf=E9?=") << u8("caf\xEF\xBF\xBD");
    QTest::newRow("raw UTF-8") << QByteArray("caf\xc3\xa9 \xf0\x9f\x98\x80") << u8("café 😀");
    QTest::newRow("raw Latin-1") << QByteArray("caf\xe9") << u8("café");
    // The "e" is written as \x65 because a plain e right after \xdf would be read as part of that
    // hex escape.
    QTest::newRow("raw 8-bit beside a word")
        << QByteArray("Gr\xfc\xdf\x65 =?utf-8?q?aus_K=C3=B6ln?=") << u8("Grüße aus Köln");
    // CR LF plus blank unfolds; the leading "_" of the second word gives the space in "one two",
    // and the blank before "three" is kept because "three" is plain text.
    QTest::newRow("folded") << QByteArray("=?utf-8?q?one?=\r\n =?utf-8?q?_two?=\r\n three")
                            << u8("one two three");
    // Text that only starts like an encoded word stays exactly as written.
    QTest::newRow("unfinished word stays text") << QByteArray("=?utf-8?B?broken") << u8("=?utf-8?B?broken");
    QTest::newRow("question marks are text") << QByteArray("Why =? or ?= here?") << u8("Why =? or ?= here?");
    // The literal is split so that "?" followed by "?=" never forms a trigraph. An empty word
    // decodes to nothing, while the blanks on both sides stay, giving "a  b".
    QTest::newRow("empty word") << QByteArray("a =?utf-8?q?"
                                              "?= b")
                                << u8("a  b");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestMailFormat::decodeSubject()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, text);
    QCOMPARE(MailFormat::decodeSubject(raw), text);
}

// Rules shown by the rows: a name equal to the address shows the address alone, a bare angle
// address loses its brackets, quotes go around names, a comment becomes the name, encoded names
// decode after the address is found, and lists and groups keep their form.
void TestMailFormat::decodeSender_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("text");

    QTest::newRow("name and address")
        << QByteArray("John Doe <john@example.org>") << u8("John Doe <john@example.org>");
    QTest::newRow("dotted name") << QByteArray("J. Doe <j.doe+list@example.org>")
                                 << u8("J. Doe <j.doe+list@example.org>");
    QTest::newRow("name that is the address")
        << QByteArray("a@example.org <a@example.org>") << u8("a@example.org");
    QTest::newRow("address only") << QByteArray("john@example.org") << u8("john@example.org");
    QTest::newRow("angle address only") << QByteArray("<john@example.org>") << u8("john@example.org");
    QTest::newRow("quoted name with comma")
        << QByteArray("\"Doe, John\" <john@example.org>") << u8("Doe, John <john@example.org>");
    QTest::newRow("encoded name") << QByteArray("=?UTF-8?Q?Ren=C3=A9_M=C3=BCller?= <rene@example.ch>")
                                  << u8("René Müller <rene@example.ch>");
    QTest::newRow("encoded name in several padded words")
        << QByteArray("=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IFfDtnJsZA==?= <hw@example.org>")
        << u8("Hello Wörld <hw@example.org>");
    QTest::newRow("encoded name in quotes")
        << QByteArray("\"=?utf-8?b?w6k=?=\" <e@example.org>") << u8("é <e@example.org>");
    // Decoded characters such as "," and "<" come out as text and must not break the address
    // apart.
    QTest::newRow("encoded name with special characters")
        << QByteArray("=?utf-8?q?Doe=2C_=3CJohn=3E?= <j@example.org>") << u8("Doe, <John> <j@example.org>");
    QTest::newRow("raw Latin-1 name") << QByteArray("Ren\xe9 <r@example.org>") << u8("René <r@example.org>");
    QTest::newRow("comment as name") << QByteArray("a@example.org (Ann)") << u8("Ann <a@example.org>");
    QTest::newRow("several") << QByteArray("a@example.org, Bob <b@example.org>")
                             << u8("a@example.org, Bob <b@example.org>");
    QTest::newRow("group") << QByteArray("Team: a@example.org, b@example.org;")
                           << u8("Team: a@example.org, b@example.org;");
    QTest::newRow("folded") << QByteArray("Ann\r\n <a@example.org>") << u8("Ann <a@example.org>");
    QTest::newRow("not an address") << QByteArray("John Smith") << u8("John Smith");
    QTest::newRow("not an address, encoded") << QByteArray("=?utf-8?q?J=C3=B6rg?=") << u8("Jörg");
    // The explicit length 9 keeps the NUL and the bytes after it in the array.
    QTest::newRow("NUL inside") << QByteArray("a\0b <c@d>", 9) << u8("a") + QChar(0) + u8("b <c@d>");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestMailFormat::decodeSender()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, text);
    QCOMPARE(MailFormat::decodeSender(raw), text);
}

// Every valid row is the same instant, 09:00 UTC on 3 Mar 2025. For example, 05:30 at -0330 is
// 05:30 + 3:30 = 09:00, CEST 11:00 is 11:00 - 2 h, EST 04:00 is 04:00 + 5 h, and the two-digit
// year 25 is 2025.
void TestMailFormat::parseDate_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QDateTime>("date");

    const QDateTime at = utc(2025, 3, 3, 9, 0);
    QTest::newRow("RFC 5322") << QByteArray("Mon, 3 Mar 2025 10:00:00 +0100") << at;
    QTest::newRow("with zone comment") << QByteArray("Mon, 3 Mar 2025 10:00:00 +0100 (CET)") << at;
    QTest::newRow("folded") << QByteArray("Mon, 3 Mar 2025\r\n 10:00:00 +0100") << at;
    QTest::newRow("no weekday, no seconds") << QByteArray("3 Mar 2025 10:00 +0100") << at;
    QTest::newRow("two-digit year, GMT") << QByteArray("Mon, 3 Mar 25 09:00:00 GMT") << at;
    QTest::newRow("zone name only") << QByteArray("Mon, 03 Mar 2025 10:00:00 CET") << at;
    QTest::newRow("summer zone name") << QByteArray("Mon, 3 Mar 2025 11:00:00 CEST") << at;
    QTest::newRow("US zone") << QByteArray("Mon, 3 Mar 2025 04:00:00 EST") << at;
    QTest::newRow("long weekday and month") << QByteArray("Monday, 3 March 2025 10:00:00 +0100") << at;
    QTest::newRow("asctime") << QByteArray("Mon Mar  3 09:00:00 2025") << at;
    QTest::newRow("ISO 8601") << QByteArray("2025-03-03T10:00:00+01:00") << at;
    QTest::newRow("ISO 8601 UTC") << QByteArray("2025-03-03T09:00:00Z") << at;
    QTest::newRow("no zone means UTC") << QByteArray("Mon, 3 Mar 2025 09:00:00") << at;
    QTest::newRow("half-hour offset") << QByteArray("Mon, 3 Mar 2025 05:30:00 -0330") << at;
    QTest::newRow("day and month in capitals") << QByteArray("MON, 03 MAR 2025 10:00:00 +0100") << at;
    QTest::newRow("trailing words") << QByteArray("Mon, 3 Mar 2025 10:00:00 +0100 by relay") << at;
    // 2025 is not a leap year, so 29 Feb must not parse or roll over into March.
    QTest::newRow("no such day") << QByteArray("Sat, 29 Feb 2025 10:00:00 +0000") << QDateTime();
    QTest::newRow("garbage") << QByteArray("not a date") << QDateTime();
    QTest::newRow("impossible day") << QByteArray("Mon, 32 Mar 2025 10:00:00 +0100") << QDateTime();
    QTest::newRow("impossible time") << QByteArray("Mon, 3 Mar 2025 25:61:61 +0100") << QDateTime();
    QTest::newRow("empty") << QByteArray() << QDateTime();
}

void TestMailFormat::parseDate()
{
    QFETCH(QByteArray, raw);
    QFETCH(QDateTime, date);
    const QDateTime parsed = MailFormat::parseDate(raw);
    QCOMPARE(parsed.isValid(), date.isValid());
    if (date.isValid())
        QCOMPARE(parsed.toUTC(), date);
}

// With no charset, valid UTF-8 reads as UTF-8 and anything else as Latin-1. US-ASCII with an 8-bit
// byte also reads as Latin-1, quotes around a charset name are removed, and bad or cut sequences
// give the replacement character.
void TestMailFormat::decodeBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QString>("text");

    QTest::newRow("no charset, UTF-8") << QByteArray("\xc3\xa9") << QByteArray() << u8("é");
    QTest::newRow("no charset, Latin-1") << QByteArray("\xe9") << QByteArray() << u8("é");
    QTest::newRow("us-ascii with 8-bit") << QByteArray("\xe9") << QByteArray("US-ASCII") << u8("é");
    QTest::newRow("quoted charset") << QByteArray("\xe9") << QByteArray("\"iso-8859-15\"") << u8("é");
    QTest::newRow("iso-8859-15 euro") << QByteArray("\xa4") << QByteArray("ISO-8859-15") << u8("€");
    QTest::newRow("bad sequence") << QByteArray("a\x80z") << QByteArray("shift_jis") << u8("a\xEF\xBF\xBDz");
    QTest::newRow("cut sequence") << QByteArray("a\xe3") << QByteArray("euc-jp") << u8("a\xEF\xBF\xBD");
    // The explicit length 6 keeps the zero bytes; the byte-order mark at the start selects
    // little-endian UTF-16 and does not show in the text.
    QTest::newRow("utf-16") << QByteArray("\xff\xfe\x41\x00\xe9\x00", 6) << QByteArray("utf-16") << u8("Aé");
}

void TestMailFormat::decodeBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, charset);
    QFETCH(QString, text);
    QCOMPARE(MailFormat::decodeBytes(bytes, charset), text);
}

// Rules shown by the rows: a paragraph end gives a blank line, <br> gives a line end and runs of
// breaks stop at one blank line. Blanks collapse except in <pre>, table cells join with blanks and
// rows with line ends, and unknown entities and a bare "&" stay as written.
void TestMailFormat::htmlToText_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");

    QTest::newRow("paragraphs and breaks") << u8("<p>One</p><p>Two<br>Three</p>") << u8("One\n\nTwo\nThree");
    QTest::newRow("blanks collapse") << u8("a  \n\t b") << u8("a b");
    QTest::newRow("entities") << u8("&lt;&amp;&gt;&quot;&#65;&#x42;&eacute;&nbsp;x &bogus; & y")
                              << u8("<&>\"ABé x &bogus; & y");
    QTest::newRow("script, style, head, comment")
        << u8("<head><title>T</title></head><style>s</style>a<!-- c -->b<script>x<y</script>c") << u8("abc");
    QTest::newRow("upper-case tags and attributes") << u8("<P CLASS=\"x\">A<BR/>B</P>") << u8("A\nB");
    QTest::newRow("preformatted") << u8("<pre>a  b\n c</pre>") << u8("a  b\n c");
    QTest::newRow("table cells") << u8("<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>")
                                 << u8("a b\nc");
    QTest::newRow("less-than as text") << u8("1 < 2") << u8("1 < 2");
    // An HTML text cut inside a tag or a script drops the unfinished part and keeps the text
    // before it.
    QTest::newRow("cut inside a tag") << u8("text<a href=\"http://exa") << u8("text");
    QTest::newRow("cut inside a script") << u8("text<script>var x") << u8("text");
    QTest::newRow("many breaks") << u8("a<br><br><br><br><br>b") << u8("a\n\nb");
    // A zero, a surrogate and a value beyond the Unicode range each become one replacement
    // character.
    QTest::newRow("bad numeric entities")
        << u8("&#0;&#xD800;&#99999999;") << u8("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

void TestMailFormat::htmlToText()
{
    QFETCH(QString, html);
    QFETCH(QString, text);
    QCOMPARE(MailFormat::htmlToText(html), text);
}

// A date that does not parse is shown as its raw text with the fold undone, giving "someday soon";
// To is decoded like From, and the body keeps its final line end.
void TestMailFormat::decodeRecord()
{
    const QByteArray record = topRecord("From: =?utf-8?q?Ann_=C3=85berg?= <ann@example.org>\n"
                                        "To: Bob <bob@example.com>, carol@example.com\n"
                                        "Subject: =?utf-8?q?Hej_d=C3=A5?=\n"
                                        "Date: someday\n"
                                        " soon\n"
                                        "\n"
                                        "Hej!\n");
    const MessageView view = MailFormat::decodeRecord(record);
    QCOMPARE(view.from, u8("Ann Åberg <ann@example.org>"));
    QCOMPARE(view.to, u8("Bob <bob@example.com>, carol@example.com"));
    QCOMPARE(view.subject, u8("Hej då"));
    QCOMPARE(view.date, u8("someday soon"));
    QCOMPARE(view.text, u8("Hej!\n"));

    // A date that parses is shown in local time, not as the raw text.
    const MessageView dated
        = MailFormat::decodeRecord(topRecord("Date: Mon, 3 Mar 2025 10:00:00 +0100\n\nx\n"));
    // Only the year and the absence of the raw offset are checked, because the local-time
    // rendering depends on the machine's zone.
    QVERIFY(!dated.date.isEmpty());
    QVERIFY(dated.date.contains(QLatin1String("2025")));
    QVERIFY(!dated.date.contains(QLatin1String("+0100")));
}

// Controls are replaced by a visible symbol, a different one for each control, in both modes.
// oneLine turns tab, CR, LF, CR LF and the Unicode line and paragraph separators into one blank
// each, so "a\tb\r\nc\nd\re" gives "a b c d e". A C1 control or a lone surrogate becomes the
// replacement character.
void TestMailFormat::visibleText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain unchanged") << u8("Grüße 😀") << false << u8("Grüße 😀");
    QTest::newRow("NUL, BEL, ESC, DEL")
        << u8("a") + QChar(0) + u8("b") + QChar(7) + u8("c") + QChar(0x1b) + u8("d") + QChar(0x7f) + u8("e")
        << false
        << u8("a\xE2\x90\x80"
              "b\xE2\x90\x87"
              "c\xE2\x90\x9B"
              "d\xE2\x90\xA1"
              "e");
    QTest::newRow("tab and line ends kept") << u8("a\tb\r\nc\nd") << false << u8("a\tb\r\nc\nd");
    QTest::newRow("one line: blanks instead") << u8("a\tb\r\nc\nd\re") << true << u8("a b c d e");
    QTest::newRow("one line: separators") << u8("a\xE2\x80\xA8"
                                                "b\xE2\x80\xA9"
                                                "c")
                                          << true << u8("a b c");
    QTest::newRow("C1 control") << u8("a\xC2\x85"
                                      "b")
                                << false
                                << u8("a\xEF\xBF\xBD"
                                      "b");
    QTest::newRow("lone surrogate") << u8("a") + QChar(0xD800) + u8("b") << false
                                    << u8("a\xEF\xBF\xBD"
                                          "b");
    QTest::newRow("one line: controls still shown") << u8("a") + QChar(0) + u8("b") << true
                                                    << u8("a\xE2\x90\x80"
                                                          "b");
}

void TestMailFormat::visibleText()
{
    QFETCH(QString, text);
    QFETCH(bool, oneLine);
    QFETCH(QString, shown);
    QCOMPARE(MailFormat::visibleText(text, oneLine), shown);
}

// Width in terminal cells. Combining marks, zero-width characters and controls take 0, wide East
// Asian forms and emoji take 2, and a ZWJ sequence, a flag or a skin-toned emoji counts as one
// 2-cell cluster; "한국어 text" is 3 × 2 + 1 + 4 = 11.
void TestMailFormat::displayWidth_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");

    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("ASCII") << u8("Hello") << 5;
    QTest::newRow("precomposed accents") << u8("Grüße") << 5;
    QTest::newRow("combining accents") << u8("e\xCC\x81t\xC3\xA9") << 3; // e + U+0301, t, é
    QTest::newRow("several marks on one base") << u8("a\xCC\x81\xCC\xA7") << 1;
    QTest::newRow("lone combining mark") << u8("\xCC\x81") << 0;
    QTest::newRow("CJK") << u8("日本語") << 6;
    QTest::newRow("Hangul") << u8("한국어 text") << 11;
    QTest::newRow("fullwidth forms") << u8("ＡＢ") << 4;
    QTest::newRow("emoji outside the BMP") << u8("a😀b") << 4;
    QTest::newRow("emoji with skin tone") << u8("\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD") << 2;
    QTest::newRow("ZWJ family") << u8(
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7")
                                << 2;
    QTest::newRow("flag") << u8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA") << 2;
    // The presentation selector makes the heart 2 cells wide, while the same heart alone takes 1.
    QTest::newRow("emoji presentation selector") << u8("\xE2\x9D\xA4\xEF\xB8\x8F") << 2;
    QTest::newRow("text-style heart") << u8("\xE2\x9D\xA4") << 1;
    QTest::newRow("zero-width space and joiner") << u8("a\xE2\x80\x8B"
                                                       "b\xE2\x80\x8D")
                                                 << 2;
    QTest::newRow("control characters") << u8("a") + QChar(0) + QChar(7) + u8("b") << 2;
    // A lone high surrogate still takes one cell rather than none.
    QTest::newRow("lone surrogate") << QString(QChar(0xD83D)) << 1;
}

void TestMailFormat::displayWidth()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QCOMPARE(MailFormat::displayWidth(text), width);
}

// The result is always exactly the requested width: it is padded with blanks and never splits a
// cluster. "a日本" at 4 takes "a日" (3 cells) and then a blank, because 本 would make 5; "x😀y" at 2
// gives "x " since the emoji needs 2 cells after x.
void TestMailFormat::fitToWidth_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("fitted");

    QTest::newRow("padded") << u8("abc") << 6 << u8("abc   ");
    QTest::newRow("cut") << u8("abcdef") << 4 << u8("abcd");
    QTest::newRow("exact") << u8("abcd") << 4 << u8("abcd");
    QTest::newRow("zero columns") << u8("abc") << 0 << QString();
    QTest::newRow("negative columns") << u8("abc") << -3 << QString();
    QTest::newRow("accents") << u8("Grüße aus") << 5 << u8("Grüße");
    QTest::newRow("combining mark stays with its base") << u8("abe\xCC\x81xyz") << 3 << u8("abe\xCC\x81");
    QTest::newRow("wide character does not fit in one column") << u8("a日本") << 4 << u8("a日 ");
    QTest::newRow("CJK padded") << u8("日本語") << 8 << u8("日本語  ");
    QTest::newRow("emoji pair never split") << u8("x😀y") << 2 << u8("x ");
    QTest::newRow("ZWJ sequence whole or not at all") << u8(
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
        "z") << 2 << u8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    QTest::newRow("flag whole or not at all") << u8("a\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA") << 2 << u8("a ");
    // A lone mark at the start takes no cell, so it is kept and the two columns go to "ab".
    QTest::newRow("lone mark at the start") << u8("\xCC\x81"
                                                  "abc")
                                            << 2
                                            << u8("\xCC\x81"
                                                  "ab");
}

void TestMailFormat::fitToWidth()
{
    QFETCH(QString, text);
    QFETCH(int, columns);
    QFETCH(QString, fitted);
    const QString result = MailFormat::fitToWidth(text, columns);
    QCOMPARE(result, fitted);
    // Negative columns give an empty result, which is 0 cells wide, hence the qMax.
    QCOMPARE(MailFormat::displayWidth(result), qMax(columns, 0));
}

// The subject column keeps at most 39 cells and the date column at most 21, each followed by a
// blank. The sample date "Tue, 15 Oct 10:20:30 +0700" is cut to 21 cells, whose last is a blank,
// so the trimmed date is the 20 characters "Tue, 15 Oct 10:20:30".
void TestMailFormat::listRow_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("listedSubject"); // as the subject column shows it, blanks cut off
    QTest::addColumn<QString>("listedDate");

    const QString date = u8("Tue, 15 Oct 10:20:30 +0700");
    QTest::newRow("short") << u8("Lunch?") << u8("Mon") << u8("Ann") << u8("Lunch?") << u8("Mon");
    QTest::newRow("40-cell subject") << QString(40, u'S') << date << u8("Ann") << QString(39, u'S')
                                     << u8("Tue, 15 Oct 10:20:30");
    QTest::newRow("39-cell subject, 21-cell date")
        << QString(39, u'S') << QString(21, u'D') << u8("Ann") << QString(39, u'S') << QString(21, u'D');
    QTest::newRow("long subject and date")
        << QString(80, u'S') << QString(30, u'D') << u8("Ann") << QString(39, u'S') << QString(21, u'D');
    // Twenty wide characters take forty cells: the last cannot stay.
    QTest::newRow("wide subject") << QString(20, QChar(0x65E5)) << date << u8("Ann")
                                  << QString(19, QChar(0x65E5)) << u8("Tue, 15 Oct 10:20:30");
    // Eleven wide characters take 22 cells; ten (20 cells) fit in the date's 21.
    QTest::newRow("wide date") << u8("x") << QString(11, QChar(0x65E5)) << u8("Ann") << u8("x")
                               << QString(10, QChar(0x65E5));
    // Even with all texts empty the row must still be padded out to cell 62.
    QTest::newRow("empty") << QString() << QString() << QString() << QString() << QString();
}

// Subject, date and sender start at cells 0, 40 and 62, and whatever the
// texts, a blank stands before the date and before the sender.
void TestMailFormat::listRow()
{
    QFETCH(QString, subject);
    QFETCH(QString, date);
    QFETCH(QString, from);
    QFETCH(QString, listedSubject);
    QFETCH(QString, listedDate);
    const QString row = MailFormat::listRow(subject, from, date);

    // Split the row at cells 40 and 62.
    qsizetype dateAt = -1;
    qsizetype fromAt = -1;
    // i runs up to row.size() inclusive, so a boundary at the very end of the row is found. If a
    // wide character jumped from 39 to 41 cells, no prefix would measure exactly 40, dateAt would
    // stay -1 and the check below would fail.
    for (qsizetype i = 0; i <= row.size(); ++i) {
        const int cells = MailFormat::displayWidth(QStringView(row).first(i));
        if (cells == 40 && dateAt < 0)
            dateAt = i;
        if (cells == 62 && fromAt < 0)
            fromAt = i;
    }
    QVERIFY2(dateAt > 0 && fromAt > dateAt, qPrintable(row));
    // The cell just before each column start must be a blank, so adjacent columns never touch.
    QCOMPARE(row.at(dateAt - 1), u' ');
    QCOMPARE(row.at(fromAt - 1), u' ');
    QCOMPARE(row.left(dateAt).trimmed(), listedSubject);
    QCOMPARE(row.mid(dateAt, fromAt - dateAt).trimmed(), listedDate);
    // The sender is everything from cell 62 on, unchanged and not cut.
    QCOMPARE(row.mid(fromAt), from);
}

// Damaged copies of real-shaped records: every function must return, and the
// column cut must keep its promise whatever the text.
void TestMailFormat::garbageNeverBreaks()
{
    const QByteArray seed = topRecord("From: =?utf-8?B?w6k=?= <a@b>\n"
                                      "Subject: =?iso-8859-1?q?caf=E9?= =?utf-8?b?8J+YgA==?=\n"
                                      "Date: Mon, 3 Mar 2025 10:00:00 +0100\n"
                                      "Content-Type: multipart/mixed; boundary=b\n"
                                      "\n"
                                      "--b\n"
                                      "Content-Type: text/html; charset=utf-8\n"
                                      "Content-Transfer-Encoding: base64\n"
                                      "\n"
                                      "PHA+SGVsbG8gJmFtcDsgd29ybGQ8L3A+\n"
                                      "--b--\n");
    // A fixed seed makes every run apply the same 400 damaged records, so a failure can be
    // reproduced.
    QRandomGenerator random(20250303);
    // The characters that matter to the decoders, including an embedded NUL; sizeof - 1 leaves out
    // only the literal's terminating NUL.
    const char alphabet[] = "=?\r\n.:<>&;\"\\ \t\0\x1b\xc3\xa9\xf0\x9f-bBqQ";
    for (int round = 0; round < 400; ++round) {
        QByteArray record = seed;
        const int edits = 1 + random.bounded(12);
        for (int e = 0; e < edits; ++e) {
            // A truncate keeps at least at + 1 bytes and the seed is not empty, so the record
            // never reaches size 0 and bounded() always gets a positive bound.
            const int at = random.bounded(int(record.size()));
            switch (random.bounded(3)) {
            case 0:
                record[at] = alphabet[random.bounded(int(sizeof alphabet - 1))];
                break;
            case 1:
                record.insert(at, alphabet[random.bounded(int(sizeof alphabet - 1))]);
                break;
            default:
                record.truncate(at + 1);
                break;
            }
        }
        const MessageView view = MailFormat::decodeRecord(record);
        for (const QString &text :
            { view.from, view.subject, view.date, view.text, MailFormat::decodeSubject(record) }) {
            // With oneLine, every remaining character must be at or above U+0020, whatever garbage
            // went in.
            const QString line = MailFormat::visibleText(text, true);
            QVERIFY(std::none_of(line.begin(), line.end(), [](QChar c) { return c.unicode() < 0x20; }));
            const int columns = random.bounded(30);
            // columns is drawn from 0 to 29, and the fitted line must measure exactly that many
            // cells.
            QCOMPARE(MailFormat::displayWidth(MailFormat::fitToWidth(line, columns)), columns);
        }
        // Dropping the status line, the stuffing and the terminator can only shorten the record.
        QVERIFY(MailFormat::messageBytes(record).size() <= record.size());
        // These results are not checked; the calls only have to return on damaged input.
        MailFormat::parseDate(record);
        MailFormat::decodeSender(record);
    }
}

QTEST_GUILESS_MAIN(TestMailFormat)
#include "tst_mailformat.moc"
