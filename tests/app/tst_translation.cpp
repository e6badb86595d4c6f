/*
 * Tests that the translation installed the way the program's main() installs it changes the main
 * window's captions, the plural forms and Qt's own texts. main() fixes LANG and clears the
 * variables that would override it before QApplication exists, then passes whether
 * installTranslations found a catalogue to the test object. The same executable runs in two roles.
 * In the parent, under German, the German cases run, and englishUnderC starts a copy of this
 * program with the EnglishChild variable set. In that child, LANG is C, the German cases skip, and
 * englishUnderC checks the English captions.
 */
#include "frmmail.h"
#include "privatehome.h"
#include "translations.h"
#include "windowfixture.h"
#include "xpcmdbutton.h"

#include <QApplication>
#include <QCheckBox>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QTest>

MAILVANE_PRIVATE_HOME()

namespace {

/// Set in the child this test starts to see the window under LANG=C.
constexpr char EnglishChild[] = "MAILVANE_TRANSLATION_ENGLISH_CHILD";

// Collects the captions of the given actions, dropping separators so the expected lists name only
// real entries; an empty action list gives an empty result.
QStringList texts(const QList<QAction *> &actions)
{
    QStringList result;
    for (const QAction *a : actions) {
        if (!a->isSeparator())
            result << a->text();
    }
    return result;
}

} // namespace

/// The program's translation for the user's language, installed as main()
/// installs it, changes what the main window says; without one it speaks
/// English. The German case runs here under LANG=de_DE.UTF-8; the English one
/// in a child of this program under LANG=C, because the system locale is read
/// once per process.
class TestTranslation : public QObject
{
    Q_OBJECT

public:
    // english is true only in the LANG=C child. loaded is what installTranslations returned in
    // main(), kept so each case can require a catalogue (German) or its absence (English).
    explicit TestTranslation(bool english, bool loaded)
        : m_english(english)
        , m_loaded(loaded)
    { }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void germanCaptions();
    void germanPlurals_data();
    void germanPlurals();
    void qtButtonsInGerman();
    void englishUnderC();

private:
    /// The window's captions, in the order checked.
    struct Captions
    {
        QStringList menuBar;
        QStringList popup;
        QString go, stop, viewMails, closeList, all, disconnectOnDone, showSource;
    };
    // Builds a fresh window from the fixture and compares the menu bar, the pop-up menu, four
    // command buttons and three check boxes with expected, in that order, then the texts that must
    // stay the same in every language.
    void compareWindow(const Captions &expected);

    const bool m_english;
    const bool m_loaded;
    // Supplies the windows and the per-test setup and cleanup; its problem() text explains a
    // failed step.
    WindowFixture m_fx;
};

void TestTranslation::initTestCase()
{
    QVERIFY2(m_fx.initTestCase(), qPrintable(m_fx.problem()));
    // Confirms that main() set the environment before any case relies on it: C in the child,
    // de_DE.UTF-8 in the parent.
    QCOMPARE(qgetenv("LANG"), m_english ? QByteArray("C") : QByteArray("de_DE.UTF-8"));
    // LANGUAGE, LC_ALL and LC_MESSAGES were removed in main(), so the system locale follows LANG
    // alone.
    QCOMPARE(QLocale::system().language(), m_english ? QLocale::C : QLocale::German);
}

void TestTranslation::init()
{
    QVERIFY2(m_fx.init(), qPrintable(m_fx.problem()));
}

void TestTranslation::cleanup()
{
    m_fx.cleanup();
}

void TestTranslation::compareWindow(const Captions &expected)
{
    const auto w = m_fx.makeWindow();
    QCOMPARE(texts(w->menuBar()->actions()), expected.menuBar);
    QCOMPARE(texts(w->mnuPopup->actions()), expected.popup);
    QCOMPARE(w->cmdGo->Caption(), expected.go);
    QCOMPARE(w->cmdStop->Caption(), expected.stop);
    QCOMPARE(w->cmdViewMails->Caption(), expected.viewMails);
    QCOMPARE(w->cmdRestart->Caption(), expected.closeList);
    QCOMPARE(w->chkAll->text(), expected.all);
    QCOMPARE(w->chkDisconnectOnDone->text(), expected.disconnectOnDone);
    QCOMPARE(w->chkShowSource->text(), expected.showSource);
    // The program's name is a name, in every language.
    QCOMPARE(w->windowTitle(), QStringLiteral("Mailvane"));
    // What a screen reader finds the controls by does not change.
    QCOMPARE(w->chkAll->accessibleName(), QStringLiteral("Check all accounts"));
}

void TestTranslation::germanCaptions()
{
    if (m_english)
        QSKIP("the English child checks only the English window");
    // Without a catalogue none of the German captions below could appear, so this fails first with
    // the plainer cause.
    QVERIFY(m_loaded);
    // Menu-bar captions keep their ampersand accelerators; the pop-up entries have none.
    compareWindow({ { QStringLiteral("B&eenden"), QStringLiteral("&Optionen"), QStringLiteral("Ü&ber") },
        { QStringLiteral("Anzeigen"), QStringLiteral("Jetzt abrufen"),
            QStringLiteral("E-Mail-Programm öffnen"), QStringLiteral("Eine Stunde Ruhe"),
            QStringLiteral("Ruhe bis morgen"), QStringLiteral("Ruhe beenden"), QStringLiteral("Optionen"),
            QStringLiteral("Über"), QStringLiteral("Beenden") },
        QStringLiteral("LOS"), QStringLiteral("Stopp"), QStringLiteral("Mails zeigen"),
        QStringLiteral("Liste schließen"), QStringLiteral("Alle"), QStringLiteral("Danach trennen"),
        QStringLiteral("Quelltext (Strg+U)") });
}

void TestTranslation::germanPlurals_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("notification");
    QTest::addColumn<QString>("health");
    // The rows 1, 2 and 21 give the singular, a plural, and a count ending in one that German
    // still puts in the plural, so a rule that looked only at the last digit would fail the last
    // row.
    QTest::newRow("one") << 1 << QStringLiteral("1 neue Nachricht")
                         << QStringLiteral("Anmeldung fehlgeschlagen, 1-mal seit 09:10");
    QTest::newRow("two") << 2 << QStringLiteral("2 neue Nachrichten")
                         << QStringLiteral("Anmeldung fehlgeschlagen, 2-mal seit 09:10");
    QTest::newRow("many") << 21 << QStringLiteral("21 neue Nachrichten")
                          << QStringLiteral("Anmeldung fehlgeschlagen, 21-mal seit 09:10");
}

void TestTranslation::germanPlurals()
{
    if (m_english)
        QSKIP("the English child checks only the English window");
    QFETCH(int, count);
    QFETCH(QString, notification);
    QFETCH(QString, health);
    // The forms German needs, chosen by the count.
    QCOMPARE(frmMail::newMessagesText(count), notification);
    // The count replaces %n and picks the plural form; .arg then fills %1 with the translated
    // failure text and %2 with a fixed time, so the whole sentence is compared.
    QCOMPARE(QCoreApplication::translate("AccountHealth", "%1 %n times since %2", nullptr, count)
                 .arg(QCoreApplication::translate("Account", "Login failed"), QStringLiteral("09:10")),
        health);
}

void TestTranslation::qtButtonsInGerman()
{
    if (m_english)
        QSKIP("the English child checks only the English window");
    // Qt's own texts come from its catalogue, where the system has one.
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_de.qm")))
        QSKIP("Qt's German catalogue is not installed here (qt6-translations-l10n)");
    // "Cancel" in the QPlatformTheme context belongs to Qt, not to the program, so a German result
    // shows that Qt's catalogue was installed as well.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
}

void TestTranslation::englishUnderC()
{
    if (m_english) {
        // Under LANG=C, installTranslations must find nothing to load.
        QVERIFY(!m_loaded);
        compareWindow({ { QStringLiteral("E&xit"), QStringLiteral("&Options"), QStringLiteral("&About") },
            { QStringLiteral("Show"), QStringLiteral("Check now"), QStringLiteral("Open mail client"),
                QStringLiteral("Quiet for 1 hour"), QStringLiteral("Quiet until tomorrow"),
                QStringLiteral("Not quiet"),
                QStringLiteral("Options"), QStringLiteral("About"), QStringLiteral("Exit") },
            QStringLiteral("GO"), QStringLiteral("Stop"), QStringLiteral("View Mails"),
            QStringLiteral("Close List"), QStringLiteral("All"), QStringLiteral("Disconnect when done"),
            QStringLiteral("Show source (Ctrl+U)") });
        return;
    }
    // In the parent, the English window is checked by running this same program again with the
    // child marker set.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(EnglishChild), QStringLiteral("1"));
    // The state folder of the private home, not this test's own fresh one.
    env.insert(QStringLiteral("XDG_STATE_HOME"), PrivateHome::root() + QStringLiteral("/state"));
    child.setProcessEnvironment(env);
    // Forwards the child's test log to the parent's output so its failures can be read there.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The argument limits the child's run to this one test function.
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("englishUnderC") });
    // Waits up to two minutes; a child that hangs fails the case instead of stalling the run.
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // A nonzero exit code means a case in the child failed.
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char *argv[])
{
    // The user's language, before anything reads the locale.
    const bool english = qEnvironmentVariableIsSet(EnglishChild);
    // The child marker decides the language, so the parent and the child read different locales
    // from the same code.
    qputenv("LANG", english ? "C" : "de_DE.UTF-8");
    // Each of these would take precedence over LANG for message language, so all are removed.
    for (const char *name : { "LANGUAGE", "LC_ALL", "LC_MESSAGES" })
        qunsetenv(name);
    QApplication app(argc, argv);
    // The same call main() makes, so the test sees the catalogues the program would load.
    const bool loaded = installTranslations(app);
    TestTranslation test(english, loaded);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_translation.moc"
