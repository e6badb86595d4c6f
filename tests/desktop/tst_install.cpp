/*
 * Installs the build tree once with `cmake --install` into a temporary prefix, then checks the
 * installed files one test at a time. Each test reaches those files through installed(), so each
 * one depends on initTestCase having succeeded. The program, the icons at each listed size, both
 * desktop entries, the metainfo and the manual page are checked. readEntry gives the desktop-entry
 * tests a key map, and desktop-file-validate checks both entries when it is on PATH.
 */
#include "privatehome.h"
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

/// A fresh install into an empty prefix holds what a desktop needs to list
/// and start the program.
// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installsProgram();
    void installsIcons_data();
    void installsIcons();
    void desktopEntry();
    void autostartEntry();
    void desktopEntryValidates_data();
    void desktopEntryValidates();
    void metainfo();
    void manualPage();

private:
    // Joins `relative` to the prefix without checking that the file exists; the tests check that
    // themselves.
    QString installed(const QString &relative) const { return m_prefix.filePath(relative); }
    /// The keys of an installed desktop entry; empty when it cannot be read.
    QHash<QString, QString> readEntry(const QString &relative) const;

    // One prefix shared by every test. QTemporaryDir removes it when the test object is destroyed.
    QTemporaryDir m_prefix;
};

void TestInstall::initTestCase()
{
    QVERIFY(m_prefix.isValid());
    QProcess install;
    // Merged channels put both stdout and stderr into the failure message below.
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(MAILVANE_CMAKE),
        { QStringLiteral("--install"), QStringLiteral(MAILVANE_BUILD_DIR), QStringLiteral("--prefix"),
            m_prefix.path() });
    // The install may take up to two minutes; on a timeout the message is the process error text,
    // not its output.
    QVERIFY2(install.waitForFinished(120000), qPrintable(install.errorString()));
    const QByteArray output = install.readAll();
    // A crash gives CrashExit, so both the status and the code must show success.
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0, output.constData());
}

void TestInstall::installsProgram()
{
    const QFileInfo program(installed(QStringLiteral("bin/mailvane")));
    QVERIFY2(program.isFile(), qPrintable(program.filePath()));
    QVERIFY(program.isExecutable());
}

void TestInstall::installsIcons_data()
{
    QTest::addColumn<int>("size");
    // One row per size, named for example "48x48".
    for (int size : { 16, 22, 24, 32, 48, 64, 128, 256 })
        QTest::addRow("%dx%d", size, size) << size;
}

void TestInstall::installsIcons()
{
    QFETCH(int, size);
    const QString path = installed(QStringLiteral("share/icons/hicolor/%1x%1/apps/mailvane.png").arg(size));
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    const QImage image(path);
    QCOMPARE(image.size(), QSize(size, size));
    // Painted, not blank: corners stay clear and the middle is covered.
    QVERIFY(image.hasAlphaChannel());
    // The bottom-left corner: for size 16 this is pixel (0, 15).
    QCOMPARE(qAlpha(image.pixel(0, size - 1)), 0);
    // The centre pixel: for size 128 this is (64, 64).
    QVERIFY(qAlpha(image.pixel(size / 2, size / 2)) > 0);
}

QHash<QString, QString> TestInstall::readEntry(const QString &relative) const
{
    QHash<QString, QString> entry;
    QFile file(installed(relative));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    // The parse is loose. "[Desktop Entry]" has no '=' and is skipped. Keys from every group land
    // in one map, where a later duplicate replaces an earlier one. Nothing is trimmed, and
    // "Name[de]" stays a key of its own.
    for (const QByteArray &line : file.readAll().split('\n')) {
        // eq > 0 also skips lines that start with '=', which would give an empty key.
        const int eq = line.indexOf('=');
        if (eq > 0)
            entry.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return entry;
}

void TestInstall::desktopEntry()
{
    const QHash<QString, QString> entry
        = readEntry(QStringLiteral("share/applications/org.mailvane.Mailvane.desktop"));
    QVERIFY(!entry.isEmpty());
    QCOMPARE(entry.value(QStringLiteral("Name")), QStringLiteral("Mailvane"));
    QCOMPARE(entry.value(QStringLiteral("Icon")), QStringLiteral("mailvane"));
    QCOMPARE(entry.value(QStringLiteral("Exec")), QStringLiteral("mailvane"));
    QVERIFY(!entry.value(QStringLiteral("Comment")).isEmpty());
    // SkipEmptyParts drops the empty item left by the trailing ';' the format uses.
    const QStringList categories = entry.value(QStringLiteral("Categories")).split(u';', Qt::SkipEmptyParts);
    QVERIFY(categories.contains(QStringLiteral("Network")));
    QVERIFY(categories.contains(QStringLiteral("Email")));
}

void TestInstall::autostartEntry()
{
    // Copied into ~/.config/autostart: the program starts with only its icon.
    const QHash<QString, QString> entry
        = readEntry(QStringLiteral("share/mailvane/mailvane-autostart.desktop"));
    QVERIFY(!entry.isEmpty());
    QCOMPARE(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
    QCOMPARE(entry.value(QStringLiteral("Name")), QStringLiteral("Mailvane"));
    QCOMPARE(entry.value(QStringLiteral("Icon")), QStringLiteral("mailvane"));
    QCOMPARE(entry.value(QStringLiteral("Exec")), QStringLiteral("mailvane --hidden"));
    // Not a second entry in the menus.
    QCOMPARE(entry.value(QStringLiteral("NoDisplay")), QStringLiteral("true"));
}

void TestInstall::desktopEntryValidates_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("menu") << QStringLiteral("share/applications/org.mailvane.Mailvane.desktop");
    QTest::newRow("autostart") << QStringLiteral("share/mailvane/mailvane-autostart.desktop");
}

void TestInstall::desktopEntryValidates()
{
    QFETCH(QString, entry);
    // findExecutable searches PATH, so a missing tool skips the test instead of failing it.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        QSKIP("desktop-file-validate (desktop-file-utils) is not installed");
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(validator, { installed(entry) });
    QVERIFY(validate.waitForFinished(30000));
    const QByteArray output = validate.readAll();
    // Exit code 0 alone still allows printed hints, hence the second check.
    QVERIFY2(validate.exitCode() == 0, output.constData());
    // Hints count as well: a clean entry prints nothing.
    QVERIFY2(output.trimmed().isEmpty(), output.constData());
}

void TestInstall::metainfo()
{
    QFile file(installed(QStringLiteral("share/metainfo/org.mailvane.Mailvane.metainfo.xml")));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QString id;
    QString launchable;
    QString release;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        // Only start elements matter; text, end tags and other tokens are passed over.
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        // Only the first <id> is kept. The last <launchable> wins. Of the releases, only the first
        // listed gives the version.
        if (xml.name() == u"id" && id.isEmpty())
            id = xml.readElementText();
        else if (xml.name() == u"launchable")
            launchable = xml.readElementText();
        else if (xml.name() == u"release" && release.isEmpty())
            release = xml.attributes().value(QLatin1String("version")).toString();
    }
    // At a normal end of document hasError stays false, so any value here is a malformed file.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // One id for the metainfo, the desktop entry and the bus name.
    QCOMPARE(id, QStringLiteral("org.mailvane.Mailvane"));
    QCOMPARE(launchable, id + QStringLiteral(".desktop"));
    // The launchable must name a desktop entry that really was installed.
    QVERIFY(QFileInfo(installed(QStringLiteral("share/applications/") + launchable)).isFile());
    // Filled in by the build, from the one version in CMake.
    QCOMPARE(release, QStringLiteral(MAILVANE_VERSION));
}

void TestInstall::manualPage()
{
    QFile file(installed(QStringLiteral("share/man/man1/mailvane.1")));
    QVERIFY2(file.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(file.fileName()));
    const QByteArray page = file.readAll();
    // Every placeholder filled in: the header names this version.
    QVERIFY2(!page.contains('@'), page.left(300).constData());
    // The literals concatenate at compile time, so MAILVANE_VERSION has to expand to a string
    // literal.
    QVERIFY2(page.contains("\"Mailvane " MAILVANE_VERSION "\""), page.left(300).constData());
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
