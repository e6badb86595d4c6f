/*
 * Tests the flat button's building blocks. PropertyBag stores a key only when its value differs
 * from the given default, keeps first-write order and falls back to the default on reads.
 * PictureClip cuts an image into equal row-major cells and gives a null image outside them. The
 * XpFaces picture is checked for size, flat centres and exact pixel colours. twipsToPixels,
 * twipsRect and windowsFont are checked for rounding, screen dpi and font substitution. Most tests
 * are data driven, with each _data slot supplying the rows of the slot it names.
 */
#include "pictureclip.h"
#include "privatehome.h"
#include "propertybag.h"
#include "twips.h"
#include "xpfaces.h"

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QTest>

/// The pieces the flat button is built from: the property bag, the picture
/// holder with the five faces, and the twips and font helpers.
// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

class TestControlsSupport : public QObject
{
    Q_OBJECT

private slots:
    void bagDefaultsNotStored_data();
    void bagDefaultsNotStored();
    void bagKeepsOrder();
    void bagReadsDefaults();
    void pictureClipCells();
    void pictureClipOutOfRange();
    void facesPicture();
    void faceColours_data();
    void faceColours();
    void twipsToPixels_data();
    void twipsToPixels();
    void twipsRectAtScreenDpi();
    void windowsFontFamilies_data();
    void windowsFontFamilies();
    void fixedFontStaysFixed();
};

// Each row: the value written, the default passed with it, and whether the bag should then hold
// the key.
void TestControlsSupport::bagDefaultsNotStored_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("defaultValue");
    QTest::addColumn<bool>("stored");
    QTest::newRow("int default") << QVariant(0) << QVariant(0) << false;
    QTest::newRow("int other") << QVariant(1) << QVariant(0) << true;
    QTest::newRow("bool default") << QVariant(true) << QVariant(true) << false;
    QTest::newRow("bool other") << QVariant(false) << QVariant(true) << true;
    QTest::newRow("text default") << QVariant(QStringLiteral("cmdGo")) << QVariant(QStringLiteral("cmdGo"))
                                  << false;
    QTest::newRow("text other") << QVariant(QStringLiteral("&GO")) << QVariant(QStringLiteral("cmdGo"))
                                << true;
    // An empty string against an invalid default counts as different and is stored.
    QTest::newRow("empty text, no default") << QVariant(QString()) << QVariant() << true;
    // Two fonts of the same family and size count as equal, so the default is not stored.
    QTest::newRow("font default") << QVariant(QFont(QStringLiteral("Arial"), 13))
                                  << QVariant(QFont(QStringLiteral("Arial"), 13)) << false;
    QTest::newRow("font other") << QVariant(QFont(QStringLiteral("Arial"), 12))
                                << QVariant(QFont(QStringLiteral("Arial"), 13)) << true;
}

void TestControlsSupport::bagDefaultsNotStored()
{
    QFETCH(QVariant, value);
    QFETCH(QVariant, defaultValue);
    QFETCH(bool, stored);
    PropertyBag bag;
    bag.write(QStringLiteral("Key"), value, defaultValue);
    QCOMPARE(bag.contains(QStringLiteral("Key")), stored);
    // Holds whether or not the key was stored: an absent key reads back as the default, which then
    // equals the value.
    QCOMPARE(bag.read(QStringLiteral("Key"), defaultValue), value);

    // Writing the default later removes an earlier value.
    bag.write(QStringLiteral("Key"), QVariant(QStringLiteral("something else")), defaultValue);
    QVERIFY(bag.contains(QStringLiteral("Key")));
    bag.write(QStringLiteral("Key"), defaultValue, defaultValue);
    QVERIFY(!bag.contains(QStringLiteral("Key")));
}

// keys() follows the order of first writing, not the alphabet: State, Enabled, Caption.
void TestControlsSupport::bagKeepsOrder()
{
    PropertyBag bag;
    bag.write(QStringLiteral("State"), 1, 0);
    bag.write(QStringLiteral("Enabled"), false, true);
    // "GO" differs from the empty default, so Caption is stored.
    bag.write(QStringLiteral("Caption"), QStringLiteral("GO"), QString());
    QCOMPARE(bag.keys(), (QStringList { "State", "Enabled", "Caption" }));
    // Rewriting keeps the place.
    bag.write(QStringLiteral("State"), 2, 0);
    QCOMPARE(bag.keys(), (QStringList { "State", "Enabled", "Caption" }));
    QCOMPARE(bag.read(QStringLiteral("State")).toInt(), 2);
    QCOMPARE(bag.count(), 3);
    bag.clear();
    QVERIFY(bag.isEmpty());
}

// Without a default, a missing key reads as an invalid QVariant; with one, the default comes back.
void TestControlsSupport::bagReadsDefaults()
{
    PropertyBag bag;
    QCOMPARE(bag.read(QStringLiteral("Enabled"), true), QVariant(true));
    QVERIFY(!bag.read(QStringLiteral("Missing")).isValid());
    bag.write(QStringLiteral("Enabled"), false, true);
    QCOMPARE(bag.read(QStringLiteral("Enabled"), true), QVariant(false));
}

void TestControlsSupport::pictureClipCells()
{
    // Pixel colour encodes its cell: red is the cell's column times 40, green its row times 80.
    // Pixel (5, 3) lies in column 2, row 1, so it is qRgb(80, 80, 7).
    QImage picture(6, 4, QImage::Format_RGB32);
    // Two rows of three 2 by 2 cells, each a colour of its own.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x)
            picture.setPixel(x, y, qRgb(x / 2 * 40, y / 2 * 80, 7));
    }
    // Two rows and three columns, giving 2 by 2 cells; CellWidth() being 2 shows rows come before
    // columns.
    PictureClip clip(picture, 2, 3);
    QCOMPARE(clip.cellCount(), 6);
    QCOMPARE(clip.CellWidth(), 2);
    QCOMPARE(clip.CellHeight(), 2);
    for (int i = 0; i < 6; ++i) {
        const QImage cell = clip.GraphicCell(i);
        QCOMPARE(cell.size(), QSize(2, 2));
        // Cells count row by row: cell i is column i % 3 and row i / 3, so cell 5 expects qRgb(80,
        // 80, 7).
        QCOMPARE(cell.pixel(1, 1), qRgb(i % 3 * 40, i / 3 * 80, 7));
    }
}

void TestControlsSupport::pictureClipOutOfRange()
{
    // A clip without a picture has no cells at all.
    PictureClip empty;
    QVERIFY(empty.GraphicCell(0).isNull());
    // One row of five faces: indices 0 to 4 are valid, and -1 and 5 lie on either side.
    PictureClip clip(XpFaces::picture(), 1, 5);
    QVERIFY(clip.GraphicCell(-1).isNull());
    QVERIFY(clip.GraphicCell(5).isNull());
    QVERIFY(!clip.GraphicCell(4).isNull());
}

void TestControlsSupport::facesPicture()
{
    const QImage picture = XpFaces::picture();
    // 90 wide over five faces gives 18 by 21 per face.
    QCOMPARE(picture.size(), QSize(90, 21));
    PictureClip clip(picture, 1, 5);
    for (int cell = 0; cell < 5; ++cell) {
        const QImage c = clip.GraphicCell(cell);
        QCOMPARE(c.size(), QSize(18, 21));
        // The 12 by 15 centre holds only the fill: every row is one colour.
        for (int y = 3; y < 18; ++y) {
            for (int x = 3; x < 15; ++x)
                QCOMPARE(c.pixel(x, y), c.pixel(3, y));
        }
    }
    // The centres of the hover and default faces are the resting centre.
    for (int y = 3; y < 18; ++y) {
        QCOMPARE(clip.GraphicCell(3).pixel(8, y), clip.GraphicCell(0).pixel(8, y));
        QCOMPARE(clip.GraphicCell(4).pixel(8, y), clip.GraphicCell(0).pixel(8, y));
    }
}

// Cells follow the face order resting, pressed, disabled, hover, default.
void TestControlsSupport::faceColours_data()
{
    QTest::addColumn<int>("cell");
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QColor>("colour");
    const QColor navy(0, 60, 116);
    // The four enabled faces share a navy frame and the same corner colour; the disabled face has
    // its own frame and white corners.
    for (int cell : { 0, 1, 3, 4 }) {
        QTest::addRow("cell %d frame", cell) << cell << QPoint(8, 0) << navy;
        QTest::addRow("cell %d left frame", cell) << cell << QPoint(0, 10) << navy;
        QTest::addRow("cell %d corner", cell) << cell << QPoint(0, 0) << QColor(221, 215, 197);
        QTest::addRow("cell %d bottom right corner", cell) << cell << QPoint(17, 20) << QColor(221, 215, 197);
    }
    QTest::newRow("resting top") << 0 << QPoint(8, 1) << QColor(255, 255, 255);
    QTest::newRow("resting near bottom") << 0 << QPoint(8, 17) << QColor(236, 235, 230);
    QTest::newRow("resting row 18") << 0 << QPoint(8, 18) << QColor(226, 223, 214);
    QTest::newRow("resting row 19") << 0 << QPoint(8, 19) << QColor(214, 208, 197);
    QTest::newRow("pressed row 1") << 1 << QPoint(8, 1) << QColor(209, 204, 193);
    QTest::newRow("pressed row 2") << 1 << QPoint(8, 2) << QColor(220, 216, 207);
    QTest::newRow("pressed left edge") << 1 << QPoint(1, 10) << QColor(215, 212, 202);
    QTest::newRow("pressed middle") << 1 << QPoint(8, 10) << QColor(226, 225, 217);
    QTest::newRow("pressed row 18") << 1 << QPoint(8, 18) << QColor(234, 233, 227);
    QTest::newRow("pressed row 19") << 1 << QPoint(8, 19) << QColor(242, 241, 238);
    QTest::newRow("disabled frame") << 2 << QPoint(8, 0) << QColor(201, 199, 186);
    QTest::newRow("disabled corner") << 2 << QPoint(0, 0) << QColor(255, 255, 255);
    QTest::newRow("disabled fill") << 2 << QPoint(8, 10) << QColor(245, 244, 234);
    QTest::newRow("hover row 1") << 3 << QPoint(8, 1) << QColor(255, 240, 207);
    QTest::newRow("hover row 2") << 3 << QPoint(8, 2) << QColor(253, 216, 137);
    QTest::newRow("hover side top") << 3 << QPoint(1, 3) << QColor(254, 223, 154);
    QTest::newRow("hover side bottom") << 3 << QPoint(16, 17) << QColor(249, 180, 53);
    QTest::newRow("hover row 18") << 3 << QPoint(8, 18) << QColor(248, 179, 48);
    QTest::newRow("hover last row") << 3 << QPoint(8, 19) << QColor(229, 151, 0);
    QTest::newRow("default row 1") << 4 << QPoint(8, 1) << QColor(206, 231, 255);
    QTest::newRow("default row 2") << 4 << QPoint(8, 2) << QColor(188, 212, 246);
    QTest::newRow("default side top") << 4 << QPoint(2, 3) << QColor(186, 211, 245);
    QTest::newRow("default row 18") << 4 << QPoint(8, 18) << QColor(137, 173, 228);
    QTest::newRow("default last row") << 4 << QPoint(8, 19) << QColor(105, 130, 238);
}

void TestControlsSupport::faceColours()
{
    QFETCH(int, cell);
    QFETCH(QPoint, pixel);
    QFETCH(QColor, colour);
    const QImage c = PictureClip(XpFaces::picture(), 1, 5).GraphicCell(cell);
    QCOMPARE(c.pixelColor(pixel), colour);
}

void TestControlsSupport::twipsToPixels_data()
{
    QTest::addColumn<double>("twips");
    QTest::addColumn<double>("dpi");
    QTest::addColumn<int>("pixels");
    QTest::newRow("one pixel at 96") << 15.0 << 96.0 << 1;
    QTest::newRow("GO width at 96") << 1925.0 << 96.0 << 128;
    QTest::newRow("one inch at 96") << 1440.0 << 96.0 << 96;
    QTest::newRow("one inch at 120") << 1440.0 << 120.0 << 120;
    QTest::newRow("rounds to nearest") << 22.0 << 96.0 << 1;
    QTest::newRow("rounds up at half") << 7.5 << 96.0 << 1;
    QTest::newRow("zero") << 0.0 << 96.0 << 0;
    QTest::newRow("negative") << -30.0 << 96.0 << -2;
}

void TestControlsSupport::twipsToPixels()
{
    QFETCH(double, twips);
    QFETCH(double, dpi);
    QFETCH(int, pixels);
    QCOMPARE(::twipsToPixels(twips, dpi), pixels);
}

void TestControlsSupport::twipsRectAtScreenDpi()
{
    // With no dpi given, twipsToPixels uses logicalDpi(), so one inch, 1440 twips, is the rounded
    // screen dpi.
    const double dpi = logicalDpi();
    QVERIFY(dpi > 0);
    QCOMPARE(::twipsToPixels(1440.0), qRound(dpi));
    // Each of left, top, width and height is converted on its own, so the width's rounding does
    // not depend on the left edge.
    const QRect r = twipsRect(1672, 4686, 1925, 484);
    QCOMPARE(r,
        QRect(::twipsToPixels(1672.0, dpi), ::twipsToPixels(4686.0, dpi), ::twipsToPixels(1925.0, dpi),
            ::twipsToPixels(484.0, dpi)));
}

// Each family must list its Liberation substitute, Mono for the fixed Courier New and Sans for the
// rest.
void TestControlsSupport::windowsFontFamilies_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("substitute");
    QTest::newRow("Tahoma") << QStringLiteral("Tahoma") << QStringLiteral("Liberation Sans");
    QTest::newRow("Arial") << QStringLiteral("Arial") << QStringLiteral("Liberation Sans");
    QTest::newRow("MS Sans Serif") << QStringLiteral("MS Sans Serif") << QStringLiteral("Liberation Sans");
    QTest::newRow("Small Fonts") << QStringLiteral("Small Fonts") << QStringLiteral("Liberation Sans");
    QTest::newRow("Courier New") << QStringLiteral("Courier New") << QStringLiteral("Liberation Mono");
}

void TestControlsSupport::windowsFontFamilies()
{
    QFETCH(QString, family);
    QFETCH(QString, substitute);
    const QFont font = windowsFont(family, 7.49, true);
    // Asked for by its own name first, then the substitutes.
    QCOMPARE(font.families().value(0), family);
    QVERIFY(font.families().contains(substitute));
    // The fractional size is kept as given, not rounded to a whole point.
    QCOMPARE(font.pointSizeF(), 7.49);
    QVERIFY(font.bold());
    QVERIFY(!windowsFont(family, 9, false).bold());
    // What is used is a real, readable face.
    const QFontInfo info(font);
    QVERIFY(!info.family().isEmpty());
    QVERIFY(QFontMetrics(font).horizontalAdvance(QStringLiteral("Get Headers")) > 20);
}

void TestControlsSupport::fixedFontStaysFixed()
{
    // Fixed pitch and the TypeWriter hint keep a monospaced face even when Courier New itself is
    // absent.
    const QFont font = windowsFont(QStringLiteral("Courier New"), 9, false);
    QVERIFY(font.fixedPitch());
    QCOMPARE(font.styleHint(), QFont::TypeWriter);
    const QFontMetrics metrics(font);
    // Columns line up: every character is as wide as every other.
    QCOMPARE(metrics.horizontalAdvance(QStringLiteral("iiiiiiiiii")),
        metrics.horizontalAdvance(QStringLiteral("WWWWWWWWWW")));
    QCOMPARE(metrics.horizontalAdvance(QStringLiteral("..........")),
        metrics.horizontalAdvance(QStringLiteral("MMMMMMMMMM")));
}

// Creates the application and runs the private slots in the order they are declared.
QTEST_MAIN(TestControlsSupport)
#include "tst_controls_support.moc"
