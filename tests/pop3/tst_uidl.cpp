/*
 * Checks three POP3 UIDL readers against raw server replies. parseUidlList turns a whole
 * multi-line reply and the mailbox's message count into a list with one id per message number.
 * readUidlList does the same reading and adds the problem text an account shows. parseUidlSingle
 * reads the one-line reply for a single message. Each *_data slot lays out rows of reply bytes and
 * expected results, and its partner slot fetches one row at a time and compares. The rows fix
 * where reading is lenient about blanks and where it refuses: gaps, duplicates, bad numbers, bad
 * characters, over-long ids and stuffed dots.
 */
#include "privatehome.h"
#include "uidl.h"

#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

using Ids = QList<QByteArray>;
// The single rows carry an optional id in a data column, and QTest can only carry types registered
// as metatypes.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

class TestUidl : public QObject
{
    Q_OBJECT

private slots:
    void list_data();
    void list();
    void problem_data();
    void problem();
    void longestIdAndEveryCharacter();
    void single_data();
    void single();
};

void TestUidl::list_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<Ids>("ids"); // without the unused slot 0

    // Bad rows carry an empty id list, because list() compares ids only when the row is valid.
    auto good = [](const char *name, const QByteArray &reply, int count, const Ids &ids) {
        QTest::newRow(name) << reply << count << true << ids;
    };
    auto bad = [](const char *name, const QByteArray &reply, int count) {
        QTest::newRow(name) << reply << count << false << Ids();
    };

    good("good", "+OK 2 messages\r\n1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n.\r\n", 2,
        { "whqtswO00WBw418f9t5JxYwZ", "QhdPYR:00WBw1Ph7x7" });
    good("bare status line", "+OK\r\n1 a\r\n.\r\n", 1, { "a" });
    // Lines may arrive in any order and are placed by their number: 2 b, 3 c, 1 a fills slots 1 to
    // 3 with a, b, c.
    good("any order", "+OK\r\n2 b\r\n3 c\r\n1 a\r\n.\r\n", 3, { "a", "b", "c" });
    good("empty mailbox", "+OK\r\n.\r\n", 0, {});
    good("bare line feeds", "+OK\n1 a\n2 b\n.\n", 2, { "a", "b" });
    // The final dot alone ends the reply, even with no line end after it.
    good("no line end after the dot", "+OK\r\n1 a\r\n.", 1, { "a" });
    good("dots inside ids", "+OK\r\n1 .\r\n2 ..\r\n3 a.b\r\n.\r\n", 3, { ".", "..", "a.b" });
    // The id is whatever follows the number, so message 1 can have the id 2 without it being taken
    // for a number.
    good("id the same as a number", "+OK\r\n1 2\r\n2 1\r\n.\r\n", 2, { "2", "1" });
    // Read leniently where nothing can be mistaken.
    good("two spaces", "+OK\r\n1  a\r\n.\r\n", 1, { "a" });
    good("trailing space", "+OK\r\n1 a \r\n.\r\n", 1, { "a" });
    good("trailing blanks and tabs", "+OK\r\n1 a \t \r\n2 b\t\r\n.\r\n", 2, { "a", "b" });
    // Any run of tabs and blanks separates number from id, and trailing ones are dropped.
    good("tab as separator", "+OK\r\n1\ta\r\n.\r\n", 1, { "a" });
    good("tabs and blanks as separator", "+OK\r\n1 \t a\r\n2\t\tb\r\n.\r\n", 2, { "a", "b" });

    bad("refused", "-ERR command not implemented\r\n", 2);
    bad("refused, empty mailbox", "-ERR\r\n.\r\n", 0);
    bad("status word glued", "+OKAY\r\n1 a\r\n.\r\n", 1);
    bad("nothing", "", 0);
    bad("no end line", "+OK\r\n1 a\r\n", 1);
    bad("cut inside a line", "+OK\r\n1 a\r\n2 b", 2);
    // Every number from 1 to count must appear exactly once. Here 2 is absent, so the reply fails
    // even though the highest number matches the count.
    bad("missing line", "+OK\r\n1 a\r\n3 c\r\n.\r\n", 3);
    bad("missing last line", "+OK\r\n1 a\r\n2 b\r\n.\r\n", 3);
    // A repeated number fails whether or not it repeats the same id.
    bad("duplicate number", "+OK\r\n1 a\r\n1 b\r\n.\r\n", 2);
    bad("duplicate number, same id", "+OK\r\n1 a\r\n1 a\r\n2 b\r\n.\r\n", 2);
    bad("duplicate id", "+OK\r\n1 a\r\n2 a\r\n.\r\n", 2);
    bad("more ids than messages", "+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n", 2);
    bad("ids for an empty mailbox", "+OK\r\n1 a\r\n.\r\n", 0);
    // Numbers must lie in 1..count, written in plain decimal. Zero, a sign, a leading zero,
    // letters and a value too large for an integer are all refused rather than read loosely.
    bad("number zero", "+OK\r\n0 z\r\n1 a\r\n.\r\n", 1);
    bad("negative number", "+OK\r\n-1 a\r\n.\r\n", 1);
    bad("leading zero", "+OK\r\n01 a\r\n.\r\n", 1);
    bad("number too large", "+OK\r\n99999999999999999999 a\r\n.\r\n", 1);
    bad("number not a number", "+OK\r\nx a\r\n.\r\n", 1);
    // 71 bytes is one more than the 70-byte id that the single rows accept as the longest.
    bad("id too long", "+OK\r\n1 " + QByteArray(71, 'x') + "\r\n.\r\n", 1);
    bad("empty id", "+OK\r\n1 \r\n.\r\n", 1);
    bad("no id", "+OK\r\n1\r\n.\r\n", 1);
    bad("space in id", "+OK\r\n1 a b\r\n.\r\n", 1);
    // A tab inside the id is a control character, not a separator. Blanks and tabs only separate
    // between the number and the id, and only trail at the end.
    bad("control character in id", "+OK\r\n1 a\tb\r\n.\r\n", 1);
    bad("delete character in id", "+OK\r\n1 a\x7f\r\n.\r\n", 1);
    bad("eight-bit id", "+OK\r\n1 caf\xc3\xa9\r\n.\r\n", 1);
    bad("carriage return in id", "+OK\r\n1 a\rb\r\n.\r\n", 1);
    // The length argument keeps the bytes after the NUL; without it the array would end at the
    // 'a'.
    bad("nul in id", QByteArray("+OK\r\n1 a\0b\r\n.\r\n", 14), 1);
    bad("leading space", "+OK\r\n 1 a\r\n.\r\n", 1);
    bad("only blanks after the number", "+OK\r\n1 \t \r\n.\r\n", 1);
    bad("empty line", "+OK\r\n1 a\r\n\r\n.\r\n", 1);
    bad("lines after the end", "+OK\r\n1 a\r\n.\r\n2 b\r\n", 2);
    bad("second end line", "+OK\r\n1 a\r\n.\r\n.\r\n", 1);
    // Byte-stuffing is undone first; what it hid is no message number.
    bad("dot-stuffed line", "+OK\r\n..1 a\r\n.\r\n", 1);
    // Two dots unstuff to a data line holding one dot, which has no number, and the reply is then
    // left without its end line.
    bad("dot-stuffed end mark", "+OK\r\n1 a\r\n..\r\n", 1);
    // A negative count is refused even when the list itself is empty.
    bad("negative count", "+OK\r\n.\r\n", -1);
}

void TestUidl::list()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, count);
    QFETCH(bool, valid);
    QFETCH(Ids, ids);

    const std::optional<Ids> result = parseUidlList(reply, count);
    QCOMPARE(result.has_value(), valid);
    if (valid) {
        // Slot 0 stays an empty placeholder so that ids are indexed by message number. A count of
        // 2 gives three entries: an empty one, then the ids of messages 1 and 2.
        QCOMPARE(result->size(), count + 1);
        QVERIFY(result->first().isEmpty());
        QCOMPARE(result->mid(1), ids);
    }
}

void TestUidl::problem_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("problem");

    // An empty problem means none. Any other text gets the fixed suffix about judging new mail by
    // count, so each row names only the first part.
    const auto row = [](const char *name, const QByteArray &reply, int count, const char *problem) {
        QTest::newRow(name) << reply << count
                            << (*problem
                                       ? QLatin1String(problem) + QLatin1String("; new mail judged by count")
                                       : QString());
    };
    row("good", "+OK\r\n1 a\r\n2\tb \r\n.\r\n", 2, "");
    // solid-pop3d gives every message with all-lower-case headers one id.
    row("duplicate ids", "+OK\r\n1 same\r\n2 other\r\n3 same\r\n.\r\n", 3,
        "Server gives duplicate message ids");
    // When a reply has both a duplicate and an over-long id, the duplicate is the problem
    // reported.
    row("duplicate and too long", "+OK\r\n1 a\r\n2 a\r\n3 " + QByteArray(71, 'x') + "\r\n.\r\n", 3,
        "Server gives duplicate message ids");
    row("too few ids", "+OK\r\n1 a\r\n2 b\r\n.\r\n", 3, "Server gives too few message ids");
    row("id too long", "+OK\r\n1 a\r\n2 " + QByteArray(71, 'x') + "\r\n.\r\n", 2,
        "Server gives invalid message ids");
    row("blank inside an id", "+OK\r\n1 a b\r\n.\r\n", 1, "Server gives invalid message ids");
    // Two ids against a count of one are reported as a mismatch with the count, not as invalid
    // ids.
    row("more ids than messages", "+OK\r\n1 a\r\n2 b\r\n.\r\n", 1,
        "Server's message id list does not match its message count");
    row("refused", "-ERR not here\r\n", 1, "Server gives no message ids");
    row("cut off", "+OK\r\n1 a\r\n", 1, "Server's message id list cannot be read");
}

void TestUidl::problem()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, count);
    QFETCH(QString, problem);

    const UidlList list = readUidlList(reply, count);
    QCOMPARE(list.problem, problem);
    // An account has an id for every message or none.
    QCOMPARE(list.ids.isEmpty(), !problem.isEmpty());
    // readUidlList reports a problem exactly when parseUidlList gives nothing to use.
    QCOMPARE(parseUidlList(reply, count).has_value(), problem.isEmpty());
}

void TestUidl::longestIdAndEveryCharacter()
{
    // Every allowed character, spread over ids of the longest length.
    QByteArray all;
    // 0x21 to 0x7E covers every printable ASCII character except the blank, 94 in all.
    for (char c = 0x21; c <= 0x7E; ++c)
        all += c;
    const QByteArray first = all.left(MaxUidLength);
    // second takes what first left out and pads it with '~' up to the longest length. With the
    // 70-byte limit the other rows imply, that is 24 characters plus 46 tildes.
    const QByteArray second = all.mid(MaxUidLength).leftJustified(MaxUidLength, '~');
    const QByteArray reply = "+OK\r\n1 " + first + "\r\n2 " + second + "\r\n.\r\n";
    // Slot 0 is the empty placeholder, as in list().
    QCOMPARE(parseUidlList(reply, 2), std::optional<Ids>(Ids { QByteArray(), first, second }));

    QVERIFY(isValidUid(first));
    // One character past the limit, or no character at all, makes an id invalid.
    QVERIFY(!isValidUid(first + 'x'));
    QVERIFY(!isValidUid(QByteArray()));
}

void TestUidl::single_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("number");
    QTest::addColumn<std::optional<QByteArray>>("id");

    const std::optional<QByteArray> none;
    QTest::newRow("good") << QByteArray("+OK 2 QhdPYR:00WBw1Ph7x7\r\n") << 2
                          << std::optional<QByteArray>("QhdPYR:00WBw1Ph7x7");
    QTest::newRow("no line end") << QByteArray("+OK 3 abc") << 3 << std::optional<QByteArray>("abc");
    QTest::newRow("bare line feed") << QByteArray("+OK 3 abc\n") << 3 << std::optional<QByteArray>("abc");
    QTest::newRow("longest id") << QByteArray("+OK 1 " + QByteArray(70, 'x') + "\r\n") << 1
                                << std::optional<QByteArray>(QByteArray(70, 'x'));
    QTest::newRow("refused") << QByteArray("-ERR no such message\r\n") << 3 << none;
    // A reply for a different message number than the one asked for is refused.
    QTest::newRow("another message") << QByteArray("+OK 4 abc\r\n") << 3 << none;
    QTest::newRow("id too long") << QByteArray("+OK 1 " + QByteArray(71, 'x') + "\r\n") << 1 << none;
    QTest::newRow("bad character") << QByteArray("+OK 1 a\x01z\r\n") << 1 << none;
    QTest::newRow("no id") << QByteArray("+OK 1\r\n") << 1 << none;
    QTest::newRow("only status") << QByteArray("+OK\r\n") << 1 << none;
    // The single reply is read with the same leniency about blanks as the list lines.
    QTest::newRow("extra space") << QByteArray("+OK 1  abc\r\n") << 1 << std::optional<QByteArray>("abc");
    QTest::newRow("tab and trailing blank")
        << QByteArray("+OK 1\tabc \r\n") << 1 << std::optional<QByteArray>("abc");
    // More than one word after the number is refused, as in the list.
    QTest::newRow("trailing text") << QByteArray("+OK 1 abc more\r\n") << 1 << none;
    QTest::newRow("status word glued") << QByteArray("+OK1 abc\r\n") << 1 << none;
    // The single reply must be one line; a second line makes it fail.
    QTest::newRow("two lines") << QByteArray("+OK 1 abc\r\n2 def\r\n") << 1 << none;
    QTest::newRow("empty") << QByteArray() << 1 << none;
}

void TestUidl::single()
{
    QFETCH(QByteArray, line);
    QFETCH(int, number);
    QFETCH(std::optional<QByteArray>, id);
    QCOMPARE(parseUidlSingle(line, number), id);
}

QTEST_GUILESS_MAIN(TestUidl)
#include "tst_uidl.moc"
