/*
 * Table-driven Qt tests fix how text becomes numbers and numbers become text: reading a leading
 * decimal number, rounding a double half to even into a qint64, accepting a whole string only when
 * it rounds into the qint16 range, and printing a qint64 in decimal. Each *_data slot fills named
 * rows, and its partner slot fetches one row at a time and compares the helper's result with it.
 * One more slot switches the C library's numeric locale to one with a comma decimal point and
 * checks that reading and rounding ignore it, restoring "C" before any comparison.
 */
#include "numtext.h"
#include "privatehome.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <cmath>
#include <limits>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

class TestNumText : public QObject
{
    Q_OBJECT

private slots:
    void readNumber_data();
    void readNumber();
    void readNumberIgnoresLocale();
    void roundHalfEven_data();
    void roundHalfEven();
    void toInt16Whole_data();
    void toInt16Whole();
    void decimalText_data();
    void decimalText();
};

void TestNumText::readNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");

    const double inf = std::numeric_limits<double>::infinity();
    // Empty and blank text read as 0.0, the same result as text with no number, so the result
    // alone cannot tell "0" from nothing.
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("blanks only") << "   " << 0.0;
    QTest::newRow("plain") << "10" << 10.0;
    QTest::newRow("leading blanks") << "  7" << 7.0;
    // Spaces and tabs before the number are skipped.
    QTest::newRow("leading tab") << "\t 30" << 30.0;
    QTest::newRow("plus sign") << "+5" << 5.0;
    QTest::newRow("minus sign") << "-5" << -5.0;
    // Blanks are skipped only before the sign; after a sign a digit or '.' must follow, so "- 5",
    // "+-5" and "-" all read 0.0.
    QTest::newRow("blank after sign") << "- 5" << 0.0;
    QTest::newRow("two signs") << "+-5" << 0.0;
    QTest::newRow("sign alone") << "-" << 0.0;
    QTest::newRow("decimal point") << "2.5" << 2.5;
    // A point needs digits on one side only: ".5" and "5." are numbers, "." alone is not.
    QTest::newRow("leading point") << ".5" << 0.5;
    QTest::newRow("signed leading point") << "-.25" << -0.25;
    QTest::newRow("trailing point") << "5." << 5.0;
    QTest::newRow("point alone") << "." << 0.0;
    // Reading stops at the first character that cannot continue the number and keeps what came
    // before: "1.2.3" gives 1.2, "5 minutes" gives 5.
    QTest::newRow("second point stops") << "1.2.3" << 1.2;
    QTest::newRow("trailing word") << "5 minutes" << 5.0;
    QTest::newRow("word right after") << "5.5x" << 5.5;
    // Only ASCII digits and '.' make up a number: a comma, an exponent, a hex prefix or full-width
    // digits end it, so "1e3" reads 1 and "0x10" reads 0.
    QTest::newRow("comma is no decimal point") << "1,5" << 1.0;
    QTest::newRow("blank inside stops") << "1 2" << 1.0;
    QTest::newRow("no exponent") << "1e3" << 1.0;
    QTest::newRow("no hex") << "0x10" << 0.0;
    QTest::newRow("word first") << "abc" << 0.0;
    QTest::newRow("letter then digit") << "x5" << 0.0;
    QTest::newRow("non-ASCII digits") << QString::fromUtf8("\uFF11\uFF12") << 0.0;
    // Twenty nines are one less than 1e20, and the nearest double is 1e20 itself.
    QTest::newRow("large") << "99999999999999999999" << 1e20;
    // Four hundred digits lie beyond the double range; the expected result is infinity with the
    // text's sign, while a 1 after 400 zeros of fraction underflows to 0.0.
    QTest::newRow("beyond double") << QString(400, u'9') << inf;
    QTest::newRow("beyond double, negative") << u'-' + QString(400, u'9') << -inf;
    QTest::newRow("too small for double") << QStringLiteral("0.") + QString(400, u'0') + u'1' << 0.0;
}

void TestNumText::readNumber()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QCOMPARE(ReadNumber(text), expected);
}

// Qt applications take the user's locale for the C library at start; a
// locale whose decimal point is a comma must not change how "2.5" reads.
void TestNumText::readNumberIgnoresLocale()
{
    // Declared before setlocale, so a locale compiled into it stays on disk while the C library
    // may load it.
    QTemporaryDir localeDir;
    const QByteArray oldLocPath = qgetenv("LOCPATH");
    const char *name = "de_DE.UTF-8";
    // Without an installed German locale, localedef builds one into the temporary folder and
    // LOCPATH points the C library there for one setlocale call; LOCPATH is then restored as it
    // was.
    if (!std::setlocale(LC_NUMERIC, name)) {
        QProcess localedef;
        localedef.start(QStringLiteral("localedef"),
            { QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"), QStringLiteral("UTF-8"),
                localeDir.filePath(QString::fromLatin1(name)) });
        // A localedef that cannot start or takes over a minute skips the test; one that exits with
        // an error still finishes and is caught when setlocale fails below.
        if (!localedef.waitForFinished(60000))
            QSKIP("no way to build a German locale here");
        qputenv("LOCPATH", localeDir.path().toLocal8Bit());
        const bool ok = std::setlocale(LC_NUMERIC, name) != nullptr;
        // isNull tells an unset variable from one set to an empty value, so each is restored as
        // found.
        if (oldLocPath.isNull())
            qunsetenv("LOCPATH");
        else
            qputenv("LOCPATH", oldLocPath);
        if (!ok)
            QSKIP("no German locale available");
    }
    // Confirms the locale took effect, so the reads below really run under a comma decimal point.
    QCOMPARE(std::localeconv()->decimal_point, QByteArray(","));
    const double read = ReadNumber(u"2.5");
    const auto whole = ToInt16Whole(u"3.5");
    // The locale goes back to "C" before comparing, since a failing QCOMPARE returns from the slot
    // and would leave the comma locale in place for the slots after it.
    std::setlocale(LC_NUMERIC, "C");
    QCOMPARE(read, 2.5);
    // "3.5" must round half to even to 4; a read that followed the locale would stop at the point
    // and give 3.
    QCOMPARE(whole, std::optional<qint16>(4));
}

void TestNumText::roundHalfEven_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<qint64>("expected");

    // Values beyond the qint64 range, infinities included, are expected to saturate at the nearer
    // limit, and NaN to give 0.
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("zero") << 0.0 << qint64(0);
    // Exact halves go to the even neighbour on both sides of zero: 0.5 gives 0, 1.5 gives 2, 2.5
    // gives 2, -1.5 gives -2.
    QTest::newRow("half to zero") << 0.5 << qint64(0);
    QTest::newRow("one and a half up") << 1.5 << qint64(2);
    QTest::newRow("two and a half down") << 2.5 << qint64(2);
    QTest::newRow("three and a half up") << 3.5 << qint64(4);
    QTest::newRow("negative half") << -0.5 << qint64(0);
    QTest::newRow("negative one and a half") << -1.5 << qint64(-2);
    QTest::newRow("negative two and a half") << -2.5 << qint64(-2);
    // Anything not exactly half goes to the nearer whole number: 2.4999 gives 2, 2.5000001 gives
    // 3.
    QTest::newRow("below half") << 2.4999 << qint64(2);
    QTest::newRow("above half") << 2.5000001 << qint64(3);
    QTest::newRow("whole") << 255.0 << qint64(255);
    // 9.21e18 is exactly representable and below 2^63, so it converts unchanged; 2^63 is one past
    // the qint64 maximum and must saturate, while -2^63 is the minimum itself.
    QTest::newRow("near the top, in range") << 9.21e18 << qint64(9210000000000000000);
    QTest::newRow("2^63") << 9223372036854775808.0 << max;
    QTest::newRow("-2^63") << -9223372036854775808.0 << min;
    QTest::newRow("huge") << 1e300 << max;
    QTest::newRow("huge negative") << -1e300 << min;
    QTest::newRow("infinity") << inf << max;
    QTest::newRow("negative infinity") << -inf << min;
    QTest::newRow("not a number") << std::nan("") << qint64(0);
}

void TestNumText::roundHalfEven()
{
    QFETCH(double, value);
    QFETCH(qint64, expected);
    QCOMPARE(RoundHalfEven(value), expected);
}

void TestNumText::toInt16Whole_data()
{
    QTest::addColumn<QString>("text");
    // valid says whether ToInt16Whole returns a value; expected is compared only then.
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("expected");

    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks") << "  " << false << 0;
    QTest::newRow("plain") << "2" << true << 2;
    // Blanks around the number are allowed, but unlike ReadNumber the rest of the text must be the
    // number: trailing words, an exponent or blank input give no value.
    QTest::newRow("blanks around") << " 10 " << true << 10;
    QTest::newRow("plus") << "+3" << true << 3;
    QTest::newRow("minus") << "-3" << true << -3;
    // Rounding is half to even as in RoundHalfEven, so 2.5 gives 2, 3.5 gives 4 and ".5" gives 0.
    QTest::newRow("half to even down") << "2.5" << true << 2;
    QTest::newRow("half to even up") << "3.5" << true << 4;
    QTest::newRow("negative half") << "-2.5" << true << -2;
    QTest::newRow("leading point") << ".5" << true << 0;
    QTest::newRow("just above half") << "0.5000001" << true << 1;
    QTest::newRow("top") << "32767" << true << 32767;
    // The range is checked after rounding: 32767.4 rounds to 32767 and fits, 32767.5 rounds to the
    // even 32768 and is refused, and -32768.5 rounds to the even -32768 and is kept.
    QTest::newRow("top, fraction below half") << "32767.4" << true << 32767;
    QTest::newRow("rounds above top") << "32767.5" << false << 0;
    QTest::newRow("above top") << "32768" << false << 0;
    QTest::newRow("bottom") << "-32768" << true << -32768;
    QTest::newRow("bottom, half to even") << "-32768.5" << true << -32768;
    QTest::newRow("below bottom") << "-32769" << false << 0;
    QTest::newRow("trailing word") << "5 lines" << false << 0;
    QTest::newRow("word") << "abc" << false << 0;
    QTest::newRow("exponent") << "1e2" << false << 0;
    // Numbers beyond qint16, even ones a double holds only as infinity, give no value rather than
    // a clamped one.
    QTest::newRow("huge") << "99999999999999999999" << false << 0;
    QTest::newRow("beyond double") << QString(400, u'9') << false << 0;
}

void TestNumText::toInt16Whole()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, expected);
    const std::optional<qint16> result = ToInt16Whole(text);
    QCOMPARE(result.has_value(), valid);
    // The value is read only after has_value has matched valid, so an empty optional is not
    // dereferenced.
    if (valid)
        QCOMPARE(int(*result), expected);
}

void TestNumText::decimalText_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("zero") << qint64(0) << "0";
    QTest::newRow("ten") << qint64(10) << "10";
    QTest::newRow("negative") << qint64(-5) << "-5";
    // The minimum's magnitude is one more than the maximum and has no positive qint64 of its own,
    // which makes it the edge case for printing.
    QTest::newRow("max") << std::numeric_limits<qint64>::max() << "9223372036854775807";
    QTest::newRow("min") << std::numeric_limits<qint64>::min() << "-9223372036854775808";
}

void TestNumText::decimalText()
{
    QFETCH(qint64, value);
    QFETCH(QString, expected);
    QCOMPARE(DecimalText(value), expected);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestNumText)
#include "tst_numtext.moc"
