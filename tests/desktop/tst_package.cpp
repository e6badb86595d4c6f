/*
 * Builds the Debian package once with scripts/package into a temporary folder, unpacks the single
 * resulting .deb into a second temporary folder, and then checks it from several sides.
 * initTestCase does the build and the extraction and keeps the .deb path in m_deb; every later
 * slot reads either the .deb itself through dpkg-deb and lintian, or the unpacked tree through
 * unpacked(). Every external tool goes through run(), which collects both output streams and marks
 * timeouts and crashes as unfinished. Failure messages show the tool's output, cut to its last
 * lines by tail() for the long package build.
 */
#include "privatehome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

/// The Debian package as scripts/package builds it: one version with the
/// build, every installed file inside, no lintian error, metainfo that
/// software centres accept and a manual page that renders cleanly.
// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// The package build gets its own limit of 1700 s, while every other tool gets 300 s.
constexpr int PackageTimeoutMs = 1700 * 1000;
constexpr int ToolTimeoutMs = 300 * 1000;

const QString AppId = QStringLiteral("org.mailvane.Mailvane");

// Outcome of one child process; ok() needs both a normal finish in time and exit code 0, so a
// crash or timeout fails even when exitCode reads 0.
struct Run
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return finished && exitCode == 0; }
    QByteArray all() const { return out + err; }
};

Run run(const QString &program, const QStringList &arguments, int timeoutMs = ToolTimeoutMs,
    const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    Run result;
    // finished is false both when the wait times out and when the child crashes, because the exit
    // status is checked too.
    result.finished = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
    // The child is killed on timeout; whatever output it wrote so far is still read below.
    if (!result.finished)
        process.kill();
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // The process error text is appended so the failure message tells a timeout or crash apart
    // from a plain failing tool.
    if (!result.finished)
        result.err += "\n" + process.errorString().toUtf8();
    return result;
}

/// The last lines of a long output, enough to tell why it failed.
QByteArray tail(const QByteArray &text, int lines = 60)
{
    // A trailing newline counts as an empty last line, so output ending in '\n' keeps one real
    // line fewer.
    QList<QByteArray> all = text.split('\n');
    if (all.size() > lines)
        all = all.mid(all.size() - lines);
    return all.join('\n');
}

/// A package version without epoch and Debian revision.
QString upstreamVersion(QString version)
{
    // Without an epoch indexOf gives -1, so mid(0) keeps everything: "1:2.3-4" becomes "2.3-4",
    // then "2.3".
    version = version.mid(version.indexOf(u':') + 1);
    // The last dash is taken, so an upstream part with dashes survives: "1.0-rc1-2" gives
    // "1.0-rc1".
    const int dash = version.lastIndexOf(u'-');
    return dash < 0 ? version : version.left(dash);
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void versionIsTheProjects();
    void containsFile_data();
    void containsFile();
    void lintianFindsNoError();
    void metainfoValidates();
    void metainfoMatchesDesktopEntryAndVersion();
    void manualPageRendersWithoutWarnings();
    void manualPageCoversOptionsAndFiles_data();
    void manualPageCoversOptionsAndFiles();

private:
    // Paths are relative to the unpacked root, written without a leading slash, as in the
    // containsFile rows.
    QString unpacked(const QString &relative) const { return m_root.filePath(relative); }

    // m_dist receives the build output and m_root the extracted tree; both folders are removed
    // with the test object.
    QTemporaryDir m_dist;
    QTemporaryDir m_root;
    QString m_deb;
};

void TestPackage::initTestCase()
{
    // A non-empty problem report stops the run before anything is built.
    QVERIFY2(PrivateHome::problem().isEmpty(), qPrintable(PrivateHome::problem()));
    // A missing tool skips the whole test case rather than failing it.
    for (const char *tool : { "dpkg-buildpackage", "dh", "lintian", "appstreamcli", "man" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("cannot run here: %1 is not installed (scripts/test installs it)")
                                 .arg(QLatin1String(tool))));
    }
    QVERIFY(m_dist.isValid());
    QVERIFY(m_root.isValid());

    // The source folder macro joins the literal at compile time; the script gets the output folder
    // as its only argument.
    const Run package
        = run(QStringLiteral(MAILVANE_SOURCE_DIR "/scripts/package"), { m_dist.path() }, PackageTimeoutMs);
    QVERIFY2(package.ok(), tail(package.all()).constData());

    // Exactly one .deb must come out; a second matching package would fail the comparison.
    const QStringList debs = QDir(m_dist.path()).entryList({ QStringLiteral("mailvane_*.deb") }, QDir::Files);
    QCOMPARE(debs.size(), 1);
    m_deb = QDir(m_dist.path()).filePath(debs.first());
    QVERIFY(!QDir(m_dist.path()).entryList({ QStringLiteral("mailvane_*.changes") }, QDir::Files).isEmpty());

    // dpkg-deb -x only writes the package's files into m_root, without running any maintainer
    // scripts.
    const Run extract = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-x"), m_deb, m_root.path() });
    QVERIFY2(extract.ok(), extract.all().constData());
}

void TestPackage::versionIsTheProjects()
{
    const Run field
        = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-f"), m_deb, QStringLiteral("Version") });
    QVERIFY2(field.ok(), field.all().constData());
    const QString version = QString::fromUtf8(field.out).trimmed();
    // Only the upstream part must equal the build's version; the file-name check below uses the
    // full Version field.
    QCOMPARE(upstreamVersion(version), QStringLiteral(MAILVANE_VERSION));
    // The file name carries it too.
    QVERIFY2(QFileInfo(m_deb).fileName().startsWith(QStringLiteral("mailvane_%1_").arg(version)),
        qPrintable(m_deb));
}

void TestPackage::containsFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("program") << QStringLiteral("usr/bin/mailvane");
    QTest::newRow("desktop entry") << QStringLiteral("usr/share/applications/%1.desktop").arg(AppId);
    QTest::newRow("autostart example") << QStringLiteral("usr/share/mailvane/mailvane-autostart.desktop");
    // Eight rows, one per size, named for example "icon 48x48".
    for (int size : { 16, 22, 24, 32, 48, 64, 128, 256 })
        QTest::addRow("icon %dx%d", size, size)
            << QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/mailvane.png").arg(size);
    QTest::newRow("metainfo") << QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(AppId);
    QTest::newRow("manual page") << QStringLiteral("usr/share/man/man1/mailvane.1.gz");
    QTest::newRow("copyright") << QStringLiteral("usr/share/doc/mailvane/copyright");
}

void TestPackage::containsFile()
{
    QFETCH(QString, path);
    // As the package lists it, not only as it unpacks.
    const Run contents = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-c"), m_deb });
    QVERIFY2(contents.ok(), contents.all().constData());
    QStringList listed;
    for (const QByteArray &line : contents.out.split('\n')) {
        // The last blank-separated field of each tar-style line is the path, prefixed "./"; the
        // empty last line and anything without that prefix are skipped.
        const QByteArray name = line.mid(line.lastIndexOf(' ') + 1);
        if (name.startsWith("./"))
            listed << QString::fromUtf8(name.mid(2));
    }
    QVERIFY2(listed.contains(path), qPrintable(listed.join(u'\n')));
    // A file that is missing from the unpacked tree also reports size 0, so it fails here too.
    QVERIFY(QFileInfo(unpacked(path)).size() > 0);
}

void TestPackage::lintianFindsNoError()
{
    // lintian's exit code is checked only last, so its "E: " lines become the message before the
    // general failure.
    const Run lintian = run(QStringLiteral("lintian"), { m_deb });
    QVERIFY2(lintian.finished, lintian.err.constData());
    const QStringList errors
        = QString::fromUtf8(lintian.out).split(u'\n').filter(QRegularExpression(QStringLiteral("^E: ")));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
    QVERIFY2(lintian.exitCode == 0, lintian.all().constData());
}

void TestPackage::metainfoValidates()
{
    // --no-net keeps validation offline, so it does not depend on network access.
    const Run validate = run(QStringLiteral("appstreamcli"),
        { QStringLiteral("validate"), QStringLiteral("--no-net"),
            unpacked(QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(AppId)) });
    QVERIFY2(validate.ok(), validate.all().constData());
}

void TestPackage::metainfoMatchesDesktopEntryAndVersion()
{
    QFile file(unpacked(QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(AppId)));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QString id;
    QString launchable;
    QStringList releases;
    QXmlStreamReader xml(&file);
    // Only start tags are examined; text and end tokens are skipped.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        // Only the first id element is kept; any later one cannot replace it.
        if (xml.name() == u"id" && id.isEmpty())
            id = xml.readElementText();
        else if (xml.name() == u"launchable")
            launchable = xml.readElementText();
        else if (xml.name() == u"release")
            releases << xml.attributes().value(QLatin1String("version")).toString();
    }
    // A parse error ends the loop early, so its absence is checked before the collected values are
    // trusted.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));

    // Software centres join the metainfo and the desktop entry by name.
    QCOMPARE(id, AppId);
    QCOMPARE(launchable, id + QStringLiteral(".desktop"));
    // The launchable must name a desktop entry that really exists in the unpacked tree.
    QVERIFY(QFileInfo(unpacked(QStringLiteral("usr/share/applications/") + launchable)).isFile());
    // The newest release is this build's version.
    QVERIFY(!releases.isEmpty());
    // Releases are kept in document order, and the first listed one is taken as the newest.
    QCOMPARE(releases.first(), QStringLiteral(MAILVANE_VERSION));
}

void TestPackage::manualPageRendersWithoutWarnings()
{
    // A fixed locale and width make the rendered page the same on every machine.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    // With no pager set, man writes the page straight into the pipe.
    env.remove(QStringLiteral("MANPAGER"));
    env.remove(QStringLiteral("PAGER"));
    // -l reads the argument as a local file; --warnings turns on groff's warnings.
    const Run man = run(QStringLiteral("man"),
        { QStringLiteral("--warnings"), QStringLiteral("-l"),
            unpacked(QStringLiteral("usr/share/man/man1/mailvane.1.gz")) },
        ToolTimeoutMs, env);
    QVERIFY2(man.ok(), man.all().constData());
    // groff's warnings go to standard error; a clean page has none.
    QVERIFY2(man.err.trimmed().isEmpty(), man.err.constData());
    const QString page = QString::fromUtf8(man.out);
    QVERIFY(page.contains(QStringLiteral("MAILVANE(1)")));
    // The footer carries the version, as the About box does.
    QVERIFY2(page.contains(QStringLiteral("Mailvane " MAILVANE_VERSION)), qPrintable(page.right(200)));
}

void TestPackage::manualPageCoversOptionsAndFiles_data()
{
    // Patterns on the page's source, with "\\-" read as "-".
    QTest::addColumn<QString>("pattern");
    // Escaping makes every character of the option, such as the dashes, match literally.
    for (const char *option : { "--hidden", "--status", "--watch", "--check", "--version", "--help" })
        QTest::newRow(option) << QRegularExpression::escape(QString::fromLatin1(option));
    QTest::newRow("not running") << QStringLiteral("Mailvane is not running");
    QTest::newRow("settings file") << QRegularExpression::escape(
        QStringLiteral("$XDG_CONFIG_HOME/Mailvane/Mailvane.conf"));
    QTest::newRow("seen state") << QRegularExpression::escape(QStringLiteral("$XDG_STATE_HOME/Mailvane/"));
    // Left as a plain pattern, since it has no special characters.
    QTest::newRow("keyring") << QStringLiteral("oauth2-");
    QTest::newRow("autostart") << QRegularExpression::escape(QStringLiteral("mailvane-autostart.desktop"));
    QTest::newRow("bus name") << QRegularExpression::escape(AppId);
    // Each key heads an entry of its own.
    for (const char *key : { "Interval", "isCheckOnStart", "ExitConfirm", "isNotify", "isAlwaysOnline",
             "ServerTimeout", "DisconnectOnDone", "FerrymanPath", "isLoadFerryman", "isKillFerryman",
             "Default", "isChecked", "ServerName", "UserName", "Password", "PasswordInKeyring", "Protocol",
             "Mailbox", "Push", "Security", "TrustedCertificate", "SignIn", "Lines2Preview", "OnlineAccount",
             "OAuthProvider", "OAuthClientId", "OAuthAuthUrl", "OAuthTokenUrl", "OAuthScope", "OAuthHosts" })
        QTest::addRow("key %s", key)
            << QStringLiteral("^\\.TP\n\\.BR? (.*\"[, ]+\" )?%1( |$)").arg(QLatin1String(key));
}

void TestPackage::manualPageCoversOptionsAndFiles()
{
    QFETCH(QString, pattern);
    // The source, not the rendered page, which may hyphenate a long key.
    const Run source = run(QStringLiteral("gzip"),
        { QStringLiteral("-dc"), unpacked(QStringLiteral("usr/share/man/man1/mailvane.1.gz")) });
    QVERIFY2(source.ok(), source.all().constData());
    // The source writes dashes as "\-", so "--hidden" appears there as "\-\-hidden" until this
    // replacement.
    const QString page = QString::fromUtf8(source.out).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    // MultilineOption makes ^ and $ match at line breaks, so a key row matches ".TP" followed by a
    // ".B" or ".BR" line naming the key, after optional quoted names joined by commas: ".TP\n.BR
    // Interval" matches, "IntervalX" does not.
    const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
    QVERIFY(expression.isValid());
    QVERIFY2(page.contains(expression), qPrintable(pattern));
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, without a display.
QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
