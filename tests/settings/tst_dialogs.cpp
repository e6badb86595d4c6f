/*
 * Drives the settings dialogs as a user would: Options, Account Setup with its announcing page,
 * certificate review and browser sign-in, and About. After each action the test reads back what
 * reached the settings store. init gives each test a fresh temporary XDG_CONFIG_HOME and installs
 * scripted message boxes, a scripted folder chooser, a manual timer, a fake keyring and a
 * recording link opener. cleanup deletes leftover dialogs and uninstalls those hooks, so every
 * test starts from an empty store with nothing shown. storeText reads the raw file, which tells a
 * key never written from one written empty. Network-facing tests run against loopback servers,
 * using certificates made once by openssl.
 */
#include "announcingdialog.h"
#include "certinfo.h"
#include "folderchooser.h"
#include "frmabout.h"
#include "frmaccountsetup.h"
#include "frmoptions.h"
#include "httpsfileserver.h"
#include "keyring.h"
#include "messagebox.h"
#include "oauthserver.h"
#include "oauthtokens.h"
#include "privatehome.h"
#include "scriptedboxes.h"
#include "scriptedserver.h"
#include "serveraddress.h"
#include "settingslookup.h"
#include "settingsstore.h"
#include "testcerts.h"
#include "timers.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <utility>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

/// The account the next Account Setup in a test edits.
int dialogSlot = 0;

// Compared word for word with the text the scripted message box received, so it must match the
// dialog's wording exactly.
const QString kMissingPathWarning
    = QStringLiteral("Ferryman cound not be found. Enter the correct path or leave it blank.");
const QString kRelativePathWarning = QStringLiteral(
    "Ferryman's path must be a full path, starting with /. Enter the full path or leave it blank.");

// Hands back a prepared folder ("" = cancelled).
class ScriptedChooser : public FolderChooser
{
public:
    // Shows nothing. It notes each title it was asked with and hands back answer, which a test
    // sets beforehand.
    QString chooseFolder(QWidget *, const QString &title) override
    {
        titles.append(title);
        return answer;
    }
    QString answer;
    QStringList titles;
};

QString opt(const char *key)
{
    return ReadSetting(QStringLiteral("Options"), QLatin1String(key));
}

void setOpt(const char *key, const QString &value)
{
    WriteSetting(QStringLiteral("Options"), QLatin1String(key), value);
}

// Looks a control up by object name among all descendants. qFatal stops the whole run instead of
// letting a test dereference null, so a renamed control fails loudly.
template <typename T> T *child(QWidget *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no control %s", name);
    return found;
}

// The direct child of `dialog` that holds `w` (a combo box's own line edit
// counts as the combo box).
QWidget *controlOf(QWidget *dialog, QWidget *w)
{
    // Climbs until it reaches the widget whose parent is the dialog. If w is null, or not inside
    // the dialog, the loop runs out and null comes back.
    while (w && w->parentWidget() != dialog)
        w = w->parentWidget();
    return w;
}

// Key clicks in these tests go to QApplication::focusWidget, which is only set in an active
// window. So keyboard tests show and activate the dialog first, and check that the wait succeeded.
bool showActive(QWidget *w)
{
    w->show();
    QApplication::setActiveWindow(w);
    return QTest::qWaitForWindowActive(w);
}

// Writes a tiny shell script so the file exists with content, then gives it owner-only
// permissions, adding the execute bit only when asked. An empty return means the file could not be
// created, which callers check.
QString makeFile(const QString &dir, const QString &name, bool executable)
{
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("#!/bin/sh\n");
    file.close();
    QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        perms |= QFile::ExeOwner;
    file.setPermissions(perms);
    return path;
}

// The store's file as text, to tell a key that was never written from one
// written as "".
QByteArray storeText()
{
    // An empty result stands for a store never written, which the nothing-written checks rely on;
    // a file that cannot be opened also reads as empty.
    QFile file(SettingsFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

class tst_Dialogs : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs init before and cleanup after every test function, data rows included.
    void init();
    void cleanup();

    // Options
    void optionsFromEmptyStore();
    void optionsLoadsStoredValues();
    void optionsNotifyReading_data();
    void optionsNotifyReading();
    void optionsStoredIntervalWrittenBack();
    void optionsInterval_data();
    void optionsInterval();
    void optionsBadPath_data();
    void optionsBadPath();
    void optionsGoodPathWritesEverything();
    void optionsBlankPathKeepsStored();
    void optionsBrowse_data();
    void optionsBrowse();
    void optionsCloseWritesNothing_data();
    void optionsCloseWritesNothing();
    void optionsEnterPressesOk();
    void optionsTabOrder();
    void optionsAnnouncement();
    void optionsPathFocusSelects_data();
    void optionsPathFocusSelects();
    void optionsModalBringsModelessForward();

    // Account setup
    void accountFromEmptyStore();
    void accountLoadsAndWrites_data();
    void accountLoadsAndWrites();
    void accountLiveRenameAndCancel();
    void accountPassword_data();
    void accountPassword();
    void accountPasswordPlaceholder_data();
    void accountPasswordPlaceholder();
    void accountCloseWritesNothing_data();
    void accountCloseWritesNothing();
    void accountFocusSelects20();
    void accountKeyring_data();
    void accountKeyring();
    void accountOkWaitsForTheKeyring();
    void accountSecurityNew();
    void accountSecurityLoadsAndWrites_data();
    void accountSecurityLoadsAndWrites();
    void accountSignInLoadsAndWrites_data();
    void accountSignInLoadsAndWrites();
    void accountPlaintextWarning_data();
    void accountPlaintextWarning();
    void accountPlaintextWarningLive();
    void accountCertificateReview_data();
    void accountCertificateReview();
    void accountNoCertificateNoReview_data();
    void accountNoCertificateNoReview();
    void accountProtocolLoadsAndWrites_data();
    void accountProtocolLoadsAndWrites();
    void accountProtocolMovesDefaultPort_data();
    void accountProtocolMovesDefaultPort();
    void accountUnknownProtocolKeptUntilChosen_data();
    void accountUnknownProtocolKeptUntilChosen();
    void accountImapFieldsFollowTheType();
    void accountLayout_data();
    void accountLayout();
    void accountBrowserSignIn_data();
    void accountBrowserSignIn();
    void accountBrowserSignInKeptOnlyOnOk_data();
    void accountBrowserSignInKeptOnlyOnOk();
    void accountOAuthFollowsTheSignIn_data();
    void accountOAuthFollowsTheSignIn();
    void accountNothingOverlaps_data();
    void accountNothingOverlaps();

    void accountFindSettings_data();
    void accountFindSettings();
    void accountFindSettingsNeedsAnAddress();
    void accountFindSettingsOnEnter();

    void accountSaveIsOneWrite_data();
    void accountSaveIsOneWrite();
    void accountPasswordPlaceFollowsTheKeyring();
    void accountCertificateDoesNotOverlap();
    void accountAnnouncingShown_data();
    void accountAnnouncingShown();
    void accountAnnouncingWritten_data();
    void accountAnnouncingWritten();

    // Both dialogs, as a screen reader reads them
    void fieldsNamedByTheirLabels_data();
    void fieldsNamedByTheirLabels();
    void everyControlHasAName_data();
    void everyControlHasAName();

    // About
    void aboutTexts();
    void aboutHoverColours();
    void aboutClicks();
    void aboutKeysClose_data();
    void aboutKeysClose();
    void aboutModalBringsModelessForward();

private:
    // New for each test; its path becomes XDG_CONFIG_HOME, so the settings file lives inside it.
    std::unique_ptr<QTemporaryDir> m_config;
    // Holds the program files that the path checks are pointed at.
    std::unique_ptr<QTemporaryDir> m_files;
    // Records every message box the dialogs ask for instead of showing it.
    ScriptedBoxes m_boxes;
    ScriptedChooser m_chooser;
    // The timer that frmOptions restarts on OK; tests read its period and how many times it was
    // started.
    ManualPeriodicTimer m_timer;
    // Owned here and installed as the keyring; cleanup uninstalls it before destroying it.
    std::unique_ptr<FakeKeyring> m_keyring;
    // URLs the About box asked to open, recorded by the link opener that init installs.
    QList<QUrl> m_opened;
};

void tst_Dialogs::init()
{
    // Replacing the pointers destroys the previous test's directories, which QTemporaryDir removes
    // by default.
    m_config = std::make_unique<QTemporaryDir>();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid() && m_files->isValid());
    // Set before anything asks for the settings path, so the check below sees the new directory.
    qputenv("XDG_CONFIG_HOME", m_config->path().toLocal8Bit());
    // Each test gets a store of its own.
    QVERIFY2(SettingsFilePath().startsWith(m_config->path()), qPrintable(SettingsFilePath()));
    // Reinstalled each time with an empty record, so counts of shown boxes start at zero.
    m_boxes.shown.clear();
    MessageBoxes::install(&m_boxes);
    // Assigning a default-constructed chooser clears the previous answer and titles.
    m_chooser = ScriptedChooser();
    FolderChooser::install(&m_chooser);
    // A fresh timer: stopped, with no starts counted.
    m_timer = ManualPeriodicTimer();
    m_opened.clear();
    // The About box's links are recorded, not opened.
    frmAbout::setLinkOpener([this](const QUrl &url) { m_opened.append(url); });
    // Account Setup in a test edits slot 0 unless the test picks another.
    dialogSlot = 0;
    // Never the desktop's keyring; absent unless a test says otherwise.
    m_keyring = std::make_unique<FakeKeyring>();
    m_keyring->setAvailable(false);
    Keyring::install(m_keyring.get());
}

void tst_Dialogs::cleanup()
{
    // Dialogs made on the stack are already gone here. What remains are dialogs a test left on the
    // heap, such as modeless ones, and deleting them keeps the next test's window counts clean.
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (qobject_cast<QDialog *>(w))
            delete w;
    }
    // Each hook is reset to null so that nothing still points at this test's objects.
    MessageBoxes::install(nullptr);
    FolderChooser::install(nullptr);
    frmAbout::setLinkOpener({});
    // The keyring is uninstalled before the FakeKeyring is destroyed, so a deleted object is never
    // installed.
    Keyring::install(nullptr);
    m_keyring.reset();
}

// ---- Options ---------------------------------------------------------------

void tst_Dialogs::optionsFromEmptyStore()
{
    // Built with nothing stored, the dialog shows every default.
    frmOptions dlg(m_timer);
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Mailvane Options"));
    auto *cbo = child<QComboBox>(&dlg, "cboInterval");
    // With no Interval key, the interval reads as 10 minutes.
    QCOMPARE(cbo->currentText(), QStringLiteral("10"));
    QStringList items;
    for (int i = 0; i < cbo->count(); ++i)
        items << cbo->itemText(i);
    // The six preset intervals in minutes, in this order.
    QCOMPARE(items, (QStringList { "1", "5", "10", "15", "30", "60" }));
    // Every option except notifications starts off.
    for (const char *name : { "chkGetOnStart", "chkExitConfirm", "chkLoad", "chkKill", "chkAlwaysOnline" })
        QVERIFY2(!child<QCheckBox>(&dlg, name)->isChecked(), name);
    QCOMPARE(child<QCheckBox>(&dlg, "chkAlwaysOnline")->text(),
        QStringLiteral("Check even when no network is found"));
    // Notifications are on until turned off.
    auto *notify = child<QCheckBox>(&dlg, "chkNotify");
    QVERIFY(notify->isChecked());
    QCOMPARE(notify->text(), QStringLiteral("Notify me of new mail"));
    QCOMPARE(notify->accessibleName(), QStringLiteral("Notify me of new mail"));
    // The notify box lies wholly inside the dialog, so its text is not cut off.
    QVERIFY(dlg.rect().contains(notify->geometry()));
    QCOMPARE(child<QLineEdit>(&dlg, "txtStoreDir")->text(), QString());
    // Focus starts in the interval box; controlOf maps the combo box's own line edit to the combo
    // box.
    QCOMPARE(controlOf(&dlg, dlg.focusWidget()), cbo);
    // OK is the default button, so Enter accepts.
    QVERIFY(child<QPushButton>(&dlg, "OKButton")->isDefault());
    QVERIFY(storeText().isEmpty()); // loading writes nothing
}

void tst_Dialogs::optionsLoadsStoredValues()
{
    // Flags are stored as the strings 1 and 0.
    setOpt("Interval", QStringLiteral("30"));
    setOpt("isCheckOnStart", QStringLiteral("1"));
    setOpt("ExitConfirm", QStringLiteral("0"));
    setOpt("FerrymanPath", QStringLiteral("/opt/ferry/Ferryman"));
    setOpt("isLoadFerryman", QStringLiteral("1"));
    setOpt("isKillFerryman", QStringLiteral("0"));
    setOpt("isAlwaysOnline", QStringLiteral("1"));
    setOpt("isNotify", QStringLiteral("0"));
    frmOptions dlg(m_timer);
    QCOMPARE(child<QComboBox>(&dlg, "cboInterval")->currentText(), QStringLiteral("30"));
    QVERIFY(child<QCheckBox>(&dlg, "chkGetOnStart")->isChecked());
    QVERIFY(!child<QCheckBox>(&dlg, "chkExitConfirm")->isChecked());
    QCOMPARE(child<QLineEdit>(&dlg, "txtStoreDir")->text(), QStringLiteral("/opt/ferry/Ferryman"));
    QVERIFY(child<QCheckBox>(&dlg, "chkLoad")->isChecked());
    QVERIFY(!child<QCheckBox>(&dlg, "chkKill")->isChecked());
    QVERIFY(child<QCheckBox>(&dlg, "chkAlwaysOnline")->isChecked());
    QVERIFY(!child<QCheckBox>(&dlg, "chkNotify")->isChecked());
}

void tst_Dialogs::optionsNotifyReading_data()
{
    QTest::addColumn<QString>("stored"); // "absent": no key at all
    QTest::addColumn<bool>("on");
    // Only a missing key reads as on; a stored value that is not a number reads as off.
    QTest::newRow("absent") << "absent" << true;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("not a number") << "off" << false;
}

void tst_Dialogs::optionsNotifyReading()
{
    QFETCH(QString, stored);
    QFETCH(bool, on);
    if (stored != QLatin1String("absent"))
        setOpt("isNotify", stored);
    // isNotifyOn reads the store without a dialog and must agree with the check box.
    QCOMPARE(frmOptions::isNotifyOn(), on);
    frmOptions dlg(m_timer);
    QCOMPARE(child<QCheckBox>(&dlg, "chkNotify")->isChecked(), on);
}

void tst_Dialogs::optionsStoredIntervalWrittenBack()
{
    // 7 is not among the preset choices.
    setOpt("Interval", QStringLiteral("7"));
    frmOptions dlg(m_timer);
    auto *cbo = child<QComboBox>(&dlg, "cboInterval");
    QCOMPARE(cbo->currentText(), QStringLiteral("7"));
    QCOMPARE(cbo->findText(QStringLiteral("7")), -1); // not one of the choices, shown anyway
    QCOMPARE(cbo->count(), 6);
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(opt("Interval"), QStringLiteral("7"));
    // The period is in milliseconds: 7 minutes times 60000 is 420000.
    QCOMPARE(m_timer.period(), 7 * 60000);
}

void tst_Dialogs::optionsInterval_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<qint64>("period"); // 0: the timer stays stopped

    // Minutes times 60000: 1 gives 60000, and 60 gives 3600000.
    QTest::newRow("1") << "1"
                       << "1" << qint64(60000);
    QTest::newRow("60") << "60"
                        << "60" << qint64(60 * 60000);
    QTest::newRow("0") << "0"
                       << "0" << qint64(0);
    // Text that is no number stores 0 and stops the timer.
    QTest::newRow("word") << "often"
                          << "0" << qint64(0);
    QTest::newRow("empty") << ""
                           << "0" << qint64(0);
    // The leading number of the text is taken: "5 minutes" stores 5 and runs every 300000 ms.
    QTest::newRow("number then words") << "5 minutes"
                                       << "5" << qint64(5 * 60000);
    // Fractions are kept: 2.5 times 60000 is 150000 ms.
    QTest::newRow("fraction") << "2.5"
                              << "2.5" << qint64(150000);
    // A negative value is stored as typed but, like 0, leaves the timer stopped.
    QTest::newRow("negative") << "-3"
                              << "-3" << qint64(0);
}

void tst_Dialogs::optionsInterval()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    QFETCH(qint64, period);

    // This counts as the first start, so a restart on OK makes the count two.
    m_timer.start(123456); // the period the main window runs now
    frmOptions dlg(m_timer);
    child<QComboBox>(&dlg, "cboInterval")->setEditText(typed);
    child<QPushButton>(&dlg, "OKButton")->click();

    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(opt("Interval"), stored);
    // The timer runs only for a positive period; 0 and negative values stop it.
    QCOMPARE(m_timer.isActive(), period > 0);
    QCOMPARE(m_timer.period(), period);
    // A restart counts the new period from now.
    QCOMPARE(m_timer.starts(), period > 0 ? 2 : 1);
}

void tst_Dialogs::optionsBadPath_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("warning");
    QTest::newRow("missing") << "missing" << kMissingPathWarning;
    QTest::newRow("folder") << "folder" << kMissingPathWarning;
    QTest::newRow("not executable") << "plain" << kMissingPathWarning;
    // Found from the working folder, but it would be started from PATH.
    QTest::newRow("relative") << "relative" << kRelativePathWarning;
}

void tst_Dialogs::optionsBadPath()
{
    QFETCH(QString, kind);
    QFETCH(QString, warning);
    QString path;
    // Four ways a path can be unusable: nothing at the path, a folder, a file without the execute
    // bit ("plain"), and a relative path to a real executable.
    if (kind == QLatin1String("missing"))
        path = m_files->filePath(QStringLiteral("Ferryman"));
    else if (kind == QLatin1String("folder"))
        path = m_files->path();
    else if (kind == QLatin1String("relative"))
        path = QDir::current().relativeFilePath(makeFile(m_files->path(), QStringLiteral("Ferryman"), true));
    else
        path = makeFile(m_files->path(), QStringLiteral("Ferryman"), false);
    // If makeFile failed, the path would be empty and the row would test nothing.
    QVERIFY(!path.isEmpty());
    // The relative row's file is usable from here, so its relative form is the only thing wrong
    // with it.
    QVERIFY(kind != QLatin1String("relative") || frmOptions::isUsableProgram(path));

    frmOptions dlg(m_timer);
    // Shown and active, so that the focus after the warning can be checked.
    QVERIFY(showActive(&dlg));
    child<QComboBox>(&dlg, "cboInterval")->setEditText(QStringLiteral("15"));
    // Every box is set, so the key scan below shows which keys OK wrote before it stopped at the
    // path.
    for (const char *name : { "chkGetOnStart", "chkExitConfirm", "chkLoad", "chkKill", "chkAlwaysOnline" })
        child<QCheckBox>(&dlg, name)->setChecked(true);
    auto *txt = child<QLineEdit>(&dlg, "txtStoreDir");
    txt->setText(path);
    child<QPushButton>(&dlg, "OKButton")->click();

    // Exactly one warning, offering only OK.
    QCOMPARE(m_boxes.shown.size(), 1);
    QCOMPARE(m_boxes.shown[0].text, warning);
    QCOMPARE(m_boxes.shown[0].icon, MessageBoxes::Icon::Warning);
    QCOMPARE(m_boxes.shown[0].buttons, MessageBoxes::Buttons::Ok);
    QVERIFY(dlg.isVisible());
    // After the warning, focus goes back to the path box for correcting.
    QCOMPARE(dlg.focusWidget(), txt);
    // Half saved: the interval, its timer and the start-up flag only.
    QCOMPARE(opt("Interval"), QStringLiteral("15"));
    QCOMPARE(opt("isCheckOnStart"), QStringLiteral("1"));
    QCOMPARE(m_timer.period(), 15 * 60000);
    const QByteArray text = storeText();
    // A key name absent from the raw file means the key was never written, not merely written
    // empty.
    for (const char *key :
        { "FerrymanPath", "ExitConfirm", "isLoadFerryman", "isKillFerryman", "isAlwaysOnline", "isNotify" })
        QVERIFY2(!text.contains(key), key);

    // Cancel after the warning keeps exactly that state.
    child<QPushButton>(&dlg, "CancelButton")->click();
    QVERIFY(!dlg.isVisible());
    // Cancel adds nothing: the file is byte for byte what it was after the warning.
    QCOMPARE(storeText(), text);
}

void tst_Dialogs::optionsGoodPathWritesEverything()
{
    // An executable file, so the path check passes and OK writes every key.
    const QString path = makeFile(m_files->path(), QStringLiteral("Ferryman"), true);
    frmOptions dlg(m_timer);
    child<QCheckBox>(&dlg, "chkExitConfirm")->setChecked(true);
    child<QCheckBox>(&dlg, "chkKill")->setChecked(true);
    child<QCheckBox>(&dlg, "chkAlwaysOnline")->setChecked(true);
    child<QCheckBox>(&dlg, "chkNotify")->setChecked(false);
    child<QLineEdit>(&dlg, "txtStoreDir")->setText(path);
    child<QPushButton>(&dlg, "OKButton")->click();

    QVERIFY(m_boxes.shown.isEmpty());
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // Controls left untouched are written too, with their defaults.
    QCOMPARE(opt("Interval"), QStringLiteral("10"));
    QCOMPARE(opt("isCheckOnStart"), QStringLiteral("0"));
    QCOMPARE(opt("FerrymanPath"), path);
    QCOMPARE(opt("ExitConfirm"), QStringLiteral("1"));
    QCOMPARE(opt("isLoadFerryman"), QStringLiteral("0"));
    QCOMPARE(opt("isKillFerryman"), QStringLiteral("1"));
    QCOMPARE(opt("isAlwaysOnline"), QStringLiteral("1"));
    QCOMPARE(opt("isNotify"), QStringLiteral("0"));
}

void tst_Dialogs::optionsBlankPathKeepsStored()
{
    setOpt("FerrymanPath", QStringLiteral("/opt/ferry/Ferryman"));
    {
        frmOptions dlg(m_timer);
        // A cleared box is a blank path.
        child<QLineEdit>(&dlg, "txtStoreDir")->clear();
        child<QPushButton>(&dlg, "OKButton")->click();
        QVERIFY(m_boxes.shown.isEmpty());
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        // ExitConfirm is written after the path step, so finding it shows that the blank path did
        // not stop the save.
        QCOMPARE(opt("ExitConfirm"), QStringLiteral("0")); // OK went through to the end
    }
    // The stored path survives the blank box, and a new dialog shows it again.
    QCOMPARE(opt("FerrymanPath"), QStringLiteral("/opt/ferry/Ferryman"));
    frmOptions again(m_timer);
    QCOMPARE(child<QLineEdit>(&again, "txtStoreDir")->text(), QStringLiteral("/opt/ferry/Ferryman"));
}

void tst_Dialogs::optionsBrowse_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("expected");
    // The chosen folder gets /Ferryman appended. For / the result is /Ferryman, with no doubled
    // slash.
    QTest::newRow("folder") << "/opt/ferry"
                            << "/opt/ferry/Ferryman";
    QTest::newRow("root") << "/"
                          << "/Ferryman";
    // An empty answer is a cancelled chooser, which leaves the box as it was.
    QTest::newRow("cancelled") << ""
                               << "/kept/as/it/was";
}

void tst_Dialogs::optionsBrowse()
{
    QFETCH(QString, chosen);
    QFETCH(QString, expected);
    m_chooser.answer = chosen;
    frmOptions dlg(m_timer);
    auto *txt = child<QLineEdit>(&dlg, "txtStoreDir");
    txt->setText(QStringLiteral("/kept/as/it/was"));
    child<QPushButton>(&dlg, "cmdBrowse")->click();
    QCOMPARE(m_chooser.titles, QStringList { QStringLiteral("Choose the folder that holds Ferryman") });
    QCOMPARE(txt->text(), expected);
    // 0 is neither Accepted nor Rejected: the dialog is still open.
    QCOMPARE(dlg.result(), 0); // browsing neither closes
    QVERIFY(storeText().isEmpty()); // nor writes
}

void tst_Dialogs::optionsCloseWritesNothing_data()
{
    QTest::addColumn<QString>("how");
    // Escape must reject wherever focus is, even on the default OK button.
    QTest::newRow("Escape in interval box") << "cboInterval";
    QTest::newRow("Escape in path box") << "txtStoreDir";
    QTest::newRow("Escape on a check box") << "chkLoad";
    QTest::newRow("Escape on OK") << "OKButton";
    QTest::newRow("Cancel") << "cancel";
    QTest::newRow("close button") << "close";
}

void tst_Dialogs::optionsCloseWritesNothing()
{
    QFETCH(QString, how);
    // A running timer whose single start and period must survive the close untouched.
    m_timer.start(5 * 60000);
    frmOptions dlg(m_timer);
    QVERIFY(showActive(&dlg));
    // Edits in three places, so any write on close would show.
    child<QComboBox>(&dlg, "cboInterval")->setEditText(QStringLiteral("1"));
    child<QCheckBox>(&dlg, "chkGetOnStart")->setChecked(true);
    child<QLineEdit>(&dlg, "txtStoreDir")->setText(QStringLiteral("/nowhere"));

    if (how == QLatin1String("cancel")) {
        child<QPushButton>(&dlg, "CancelButton")->click();
    } else if (how == QLatin1String("close")) {
        QVERIFY(dlg.close());
    } else {
        // The data tag is the control's object name.
        QWidget *target = child<QWidget>(&dlg, how.toLatin1().constData());
        target->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    }
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(storeText().isEmpty());
    // Nothing was written, so the key reads empty.
    QCOMPARE(opt("Interval"), QString());
    QCOMPARE(m_timer.starts(), 1);
    QCOMPARE(m_timer.period(), 5 * 60000);
    QVERIFY(m_boxes.shown.isEmpty());
}

void tst_Dialogs::optionsEnterPressesOk()
{
    frmOptions dlg(m_timer);
    QVERIFY(showActive(&dlg));
    auto *cbo = child<QComboBox>(&dlg, "cboInterval");
    cbo->setEditText(QString());
    // Typed into the focused widget, which is the interval combo box's line edit.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("30"));
    // Return in the combo box triggers the default OK.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(opt("Interval"), QStringLiteral("30"));
    QCOMPARE(cbo->count(), 6); // the typed text is not added to the list
}

void tst_Dialogs::optionsTabOrder()
{
    frmOptions dlg(m_timer);
    QVERIFY(showActive(&dlg));
    QStringList order;
    // The quiet hours' times take focus only while the hours are on; Tab
    // goes from hours to minutes within each.
    child<QCheckBox>(&dlg, "chkQuiet")->setChecked(true);
    // 21 stops: 18 controls, with the two time boxes visited twice each, then the first control
    // again, which proves that Tab wraps around.
    for (int i = 0; i < 21; ++i) {
        // Recorded as the dialog's direct child, so a time box's inner editor counts as the time
        // box.
        order << controlOf(&dlg, QApplication::focusWidget())->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(order,
        (QStringList { "cboInterval", "txtStoreDir", "OKButton", "CancelButton", "cmdBrowse",
            "chkExitConfirm", "chkGetOnStart", "chkLoad", "chkKill", "chkAlwaysOnline", "chkNotify",
            "cboBadgeCounts", "chkSound", "txtSoundFile", "chkQuiet", "tmQuietFrom", "tmQuietFrom", "tmQuietTo", "tmQuietTo",
            "txtRunOnNewMail", "cboInterval" }));
}

// Sound, quiet hours and the command on new mail: shown as stored, stored as
// set; quiet hours off store blanks.
void tst_Dialogs::optionsAnnouncement()
{
    {
        frmOptions dlg(m_timer);
        // Sound starts on and quiet hours off, with their times disabled until the hours are
        // turned on.
        QVERIFY(child<QCheckBox>(&dlg, "chkSound")->isChecked());
        QVERIFY(!child<QCheckBox>(&dlg, "chkQuiet")->isChecked());
        QVERIFY(!child<QTimeEdit>(&dlg, "tmQuietFrom")->isEnabled());
        child<QCheckBox>(&dlg, "chkSound")->setChecked(false);
        // Blanks around the sound file are trimmed when stored.
        child<QLineEdit>(&dlg, "txtSoundFile")->setText(QStringLiteral(" /s/ping.oga "));
        child<QCheckBox>(&dlg, "chkQuiet")->setChecked(true);
        QVERIFY(child<QTimeEdit>(&dlg, "tmQuietFrom")->isEnabled());
        child<QTimeEdit>(&dlg, "tmQuietFrom")->setTime(QTime(23, 15));
        // Times are stored as zero-padded hours and minutes: 6:05 becomes 06:05.
        child<QTimeEdit>(&dlg, "tmQuietTo")->setTime(QTime(6, 5));
        child<QLineEdit>(&dlg, "txtRunOnNewMail")->setText(QStringLiteral("notify-me \"a b\""));
        // The save happens on this click; the block then destroys the dialog before the store is
        // read.
        QTest::mouseClick(child<QPushButton>(&dlg, "OKButton"), Qt::LeftButton);
    }
    QCOMPARE(ReadSetting("Options", "isSound"), QStringLiteral("0"));
    QCOMPARE(ReadSetting("Options", "SoundFile"), QStringLiteral("/s/ping.oga"));
    QCOMPARE(ReadSetting("Options", "QuietFrom"), QStringLiteral("23:15"));
    QCOMPARE(ReadSetting("Options", "QuietTo"), QStringLiteral("06:05"));
    QCOMPARE(ReadSetting("Options", "RunOnNewMail"), QStringLiteral("notify-me \"a b\""));

    // A second dialog reads back what was stored.
    frmOptions again(m_timer);
    QVERIFY(!child<QCheckBox>(&again, "chkSound")->isChecked());
    QVERIFY(child<QCheckBox>(&again, "chkQuiet")->isChecked());
    QCOMPARE(child<QTimeEdit>(&again, "tmQuietTo")->time(), QTime(6, 5));
    QCOMPARE(child<QLineEdit>(&again, "txtRunOnNewMail")->text(), QStringLiteral("notify-me \"a b\""));
    child<QCheckBox>(&again, "chkQuiet")->setChecked(false);
    QTest::mouseClick(child<QPushButton>(&again, "OKButton"), Qt::LeftButton);
    QCOMPARE(ReadSetting("Options", "QuietFrom"), QString());
    QCOMPARE(ReadSetting("Options", "QuietTo"), QString());
}

void tst_Dialogs::optionsPathFocusSelects_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("selected");
    // Longer than 50 characters, so focusing the box selects only the first 50.
    const QString longPath = QStringLiteral("/a/rather/long/folder/name/that/goes/on/and/on/and/on/Ferryman");
    QVERIFY(longPath.size() > 50);
    QTest::newRow("short") << "/opt/Ferryman"
                           << "/opt/Ferryman";
    // The long path selects its first 50 characters; the short one is selected whole.
    QTest::newRow("long") << longPath << longPath.left(50);
}

void tst_Dialogs::optionsPathFocusSelects()
{
    QFETCH(QString, path);
    QFETCH(QString, selected);
    setOpt("FerrymanPath", path);
    frmOptions dlg(m_timer);
    QVERIFY(showActive(&dlg));
    // One Tab from the interval box reaches the path box, and entering the box by keyboard makes
    // the selection.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto *txt = child<QLineEdit>(&dlg, "txtStoreDir");
    QCOMPARE(QApplication::focusWidget(), txt);
    QCOMPARE(txt->selectionStart(), 0);
    QCOMPARE(txt->selectedText(), selected);
}

void tst_Dialogs::optionsModalBringsModelessForward()
{
    // A QPointer turns null when the dialog is deleted, which is what the end of the test waits
    // for.
    QPointer<frmOptions> modeless = frmOptions::showModeless(nullptr, m_timer);
    QVERIFY(modeless && modeless->isVisible());
    // A second modeless request gives back the open dialog instead of making another.
    QCOMPARE(frmOptions::showModeless(nullptr, m_timer), modeless.data());
    // Returns at once instead of running a second, modal one.
    QCOMPARE(frmOptions::showModal(nullptr, m_timer), int(QDialog::Rejected));
    const auto windows = QApplication::topLevelWidgets();
    // Only one Options window exists after all three requests.
    QCOMPARE(std::count_if(windows.begin(), windows.end(),
                 [](QWidget *w) { return qobject_cast<frmOptions *>(w) != nullptr; }),
        1);
    child<QPushButton>(modeless, "CancelButton")->click();
    QTRY_VERIFY(modeless.isNull()); // destroyed when closed
    // Once the dialog is gone, no open instance is remembered.
    QCOMPARE(frmOptions::openInstance(), nullptr);
}

// ---- Account setup ---------------------------------------------------------

void tst_Dialogs::accountFromEmptyStore()
{
    // Account sections are named by slot number: slot 3 reads and writes section 3.
    dialogSlot = 3;
    QStringList renamed;
    // Collects each name the dialog reports for renaming.
    frmAccountSetUp dlg(dialogSlot, [&](const QString &name) { renamed << name; });
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Account Setup"));
    QCOMPARE(child<QLineEdit>(&dlg, "txtAccountName")->text(), QString());
    QCOMPARE(child<QLineEdit>(&dlg, "txtLines2Preview")->text(), QStringLiteral("2"));
    QCOMPARE(child<QLineEdit>(&dlg, "txtServerName")->text(), QString());
    QCOMPARE(child<QLineEdit>(&dlg, "txtUserName")->text(), QString());
    // No password stored: nothing in the box that looks like one.
    QCOMPARE(child<QLineEdit>(&dlg, "txtPassword")->text(), QString());
    QVERIFY(renamed.isEmpty()); // an empty stored name is no change
    // Focus starts in the account name.
    QCOMPARE(dlg.focusWidget(), child<QLineEdit>(&dlg, "txtAccountName"));

    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    const QString section = QStringLiteral("3");
    QCOMPARE(ReadSetting(section, QStringLiteral("Default")), QString());
    // With nothing stored, Lines2Preview is written as its default, 2.
    QCOMPARE(ReadSetting(section, QStringLiteral("Lines2Preview")), QStringLiteral("2"));
    QCOMPARE(ReadSetting(section, QStringLiteral("ServerName")), QString());
    QCOMPARE(ReadSetting(section, QStringLiteral("UserName")), QString());
    const QByteArray text = storeText();
    QVERIFY(text.contains("Lines2Preview")); // the store did write
    // With no password typed and none stored, no Password key is written at all.
    QVERIFY(!text.contains("Password"));
}

void tst_Dialogs::accountLoadsAndWrites_data()
{
    QTest::addColumn<int>("account");
    QTest::newRow("account 0") << 0;
    QTest::newRow("account 5") << 5;
}

void tst_Dialogs::accountLoadsAndWrites()
{
    QFETCH(int, account);
    const QString section = QString::number(account);
    // A neighbouring section, 1 for slot 0 and 4 for slot 5, proves that the dialog writes only
    // its own section.
    const QString other = QString::number(account == 0 ? 1 : 4);
    WriteSetting(section, QStringLiteral("Default"), QStringLiteral("Home"));
    WriteSetting(section, QStringLiteral("Lines2Preview"), QStringLiteral("7"));
    WriteSetting(section, QStringLiteral("ServerName"), QStringLiteral("pop.example.org"));
    WriteSetting(section, QStringLiteral("UserName"), QStringLiteral("ann"));
    WriteSetting(other, QStringLiteral("Default"), QStringLiteral("Other"));

    dialogSlot = account;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QCOMPARE(child<QLineEdit>(&dlg, "txtAccountName")->text(), QStringLiteral("Home"));
    QCOMPARE(child<QLineEdit>(&dlg, "txtLines2Preview")->text(), QStringLiteral("7"));
    QCOMPARE(child<QLineEdit>(&dlg, "txtServerName")->text(), QStringLiteral("pop.example.org"));
    QCOMPARE(child<QLineEdit>(&dlg, "txtUserName")->text(), QStringLiteral("ann"));

    // Stored exactly as typed: blanks kept, nothing validated.
    child<QLineEdit>(&dlg, "txtAccountName")->setText(QStringLiteral(" Work "));
    child<QLineEdit>(&dlg, "txtLines2Preview")->setText(QStringLiteral("many"));
    child<QLineEdit>(&dlg, "txtServerName")->setText(QString());
    child<QLineEdit>(&dlg, "txtUserName")->setText(QStringLiteral("bob "));
    child<QPushButton>(&dlg, "OKButton")->click();

    QCOMPARE(ReadSetting(section, QStringLiteral("Default")), QStringLiteral(" Work "));
    QCOMPARE(ReadSetting(section, QStringLiteral("Lines2Preview")), QStringLiteral("many"));
    QCOMPARE(ReadSetting(section, QStringLiteral("ServerName")), QString());
    QCOMPARE(ReadSetting(section, QStringLiteral("UserName")), QStringLiteral("bob "));
    // The neighbour keeps its name and gains no keys.
    QCOMPARE(ReadSetting(other, QStringLiteral("Default")), QStringLiteral("Other"));
    QCOMPARE(ReadSetting(other, QStringLiteral("UserName")), QString());
}

void tst_Dialogs::accountLiveRenameAndCancel()
{
    WriteSetting(QStringLiteral("2"), QStringLiteral("Default"), QStringLiteral("Home"));
    dialogSlot = 2;
    // Stands for the name shown outside the dialog; the callback updates it on every change.
    QString strip = QStringLiteral("old strip name");
    int renames = 0;
    auto rename = [&](const QString &name) {
        strip = name;
        ++renames;
    };
    {
        frmAccountSetUp dlg(dialogSlot, rename);
        // Filling the box in the constructor is the first rename.
        QCOMPARE(strip, QStringLiteral("Home")); // filling the box renames the strip
        QVERIFY(showActive(&dlg));
        auto *name = child<QLineEdit>(&dlg, "txtAccountName");
        // Moves the cursor to the end with no selection, so the typed letters append.
        name->end(false);
        QTest::keyClicks(name, QStringLiteral("XY"));
        QCOMPARE(strip, QStringLiteral("HomeXY"));
        // One call from loading plus one per typed letter: 1 + 2 = 3.
        QCOMPARE(renames, 3); // one per change
        QTest::keyClick(name, Qt::Key_Backspace);
        QCOMPARE(strip, QStringLiteral("HomeX"));
        child<QPushButton>(&dlg, "CancelButton")->click();
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
    }
    // The strip keeps the typed name; the store keeps the old one.
    QCOMPARE(strip, QStringLiteral("HomeX"));
    QCOMPARE(ReadSetting(QStringLiteral("2"), QStringLiteral("Default")), QStringLiteral("Home"));
    // A new dialog loads Home from the store and renames the strip back.
    frmAccountSetUp again(dialogSlot, rename);
    QCOMPARE(strip, QStringLiteral("Home"));
}

void tst_Dialogs::accountPassword_data()
{
    QTest::addColumn<bool>("edit");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored"); // plain text of the stored password

    // The rows cover an untouched box, a cleared box, a new password, and typing exactly the
    // 14-star placeholder or one star fewer.
    QTest::newRow("placeholder left alone") << false << QString() << "old pass";
    QTest::newRow("cleared") << true << QString() << "";
    QTest::newRow("new password") << true << "s3cret+"
                                  << "s3cret+";
    // Typing the placeholder's exact text counts as leaving it alone, so the old password is kept.
    // 13 stars differ from it and are stored as a password.
    QTest::newRow("fourteen stars typed") << true << QString(14, QLatin1Char('*')) << "old pass";
    QTest::newRow("thirteen stars") << true << QString(13, QLatin1Char('*')) << QString(13, QLatin1Char('*'));
}

void tst_Dialogs::accountPassword()
{
    QFETCH(bool, edit);
    QFETCH(QString, typed);
    QFETCH(QString, stored);

    dialogSlot = 1;
    const QString section = QStringLiteral("1");
    // ScrambleText works both ways: it scrambles before the write here and unscrambles after the
    // read below.
    WriteSetting(section, QStringLiteral("Password"), ScrambleText(QStringLiteral("old pass")));
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    auto *pw = child<QLineEdit>(&dlg, "txtPassword");
    QCOMPARE(pw->echoMode(), QLineEdit::Password);
    // The box never holds the stored password; it shows a placeholder of 14 stars instead.
    QCOMPARE(pw->text(), QString(14, QLatin1Char('*'))); // never the stored one
    // The test expects '+' as the mask character, one per character.
    QCOMPARE(pw->displayText(), QString(14, QLatin1Char('+')));
    QVERIFY(pw->toolTip().isEmpty());

    if (edit) {
        QVERIFY(showActive(&dlg));
        pw->setFocus();
        // Cleared first, so the typed text replaces the placeholder.
        pw->clear();
        QTest::keyClicks(pw, typed);
        QCOMPARE(pw->displayText(), QString(typed.size(), QLatin1Char('+')));
    }
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    const QString raw = ReadSetting(section, QStringLiteral("Password"));
    QCOMPARE(ScrambleText(raw), stored);
    // For any non-empty password, what is stored differs from the plain text.
    if (!stored.isEmpty())
        QVERIFY(raw != stored); // kept scrambled
    QVERIFY(m_boxes.shown.isEmpty());
}

void tst_Dialogs::accountPasswordPlaceholder_data()
{
    QTest::addColumn<QString>("password"); // stored scrambled
    QTest::addColumn<QString>("marker"); // PasswordInKeyring
    // Whether the box shows the placeholder.
    QTest::addColumn<bool>("shown");
    QTest::newRow("none stored") << ""
                                 << "" << false;
    QTest::newRow("in the file") << "old pass"
                                 << "" << true;
    // The keyring marker 1 alone, with no password in the file, also counts as a stored password.
    QTest::newRow("in the keyring") << ""
                                    << "1" << true;
    // Only 1 marks the keyring; 0 counts as no password.
    QTest::newRow("marker not set") << ""
                                    << "0" << false;
}

// The placeholder says a password is stored, and only then; OK with the box
// as it was keeps what is stored, and stores none where there was none.
void tst_Dialogs::accountPasswordPlaceholder()
{
    QFETCH(QString, password);
    QFETCH(QString, marker);
    QFETCH(bool, shown);
    dialogSlot = 3;
    const QString section = QStringLiteral("3");
    // Password is written even when empty, so the key exists in every row.
    WriteSettings(section,
        { { QStringLiteral("ServerName"), QStringLiteral("pop.example.org") },
            { QStringLiteral("Password"), ScrambleText(password) },
            { QStringLiteral("PasswordInKeyring"), marker } });
    // Taken before the dialog opens, to compare the raw Password line after OK.
    const QByteArray before = storeText();
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QCOMPARE(child<QLineEdit>(&dlg, "txtPassword")->text(),
        shown ? frmAccountSetUp::passwordPlaceholder() : QString());
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(ScrambleText(ReadSetting(section, QStringLiteral("Password"))), password);
    QCOMPARE(ReadSetting(section, QStringLiteral("PasswordInKeyring")), marker);
    // Returns the whole key=value line for key, found by the newline before it. For "x", newline,
    // "Password=ab", newline: at is 1, the line starts at 2 and the next newline is at 13, so the
    // length is 13 - 1 - 1 = 11, giving Password=ab. With no newline after the line, indexOf gives
    // -1, the length goes negative and mid takes the rest of the text.
    const auto line = [](const QByteArray &text, const QByteArray &key) {
        const qsizetype at = text.indexOf("\n" + key + '=');
        return at < 0 ? QByteArray() : text.mid(at + 1, text.indexOf('\n', at + 1) - at - 1);
    };
    // Equal raw lines show that OK neither rewrote the stored password differently nor added one
    // where there was none.
    QCOMPARE(line(storeText(), "Password"), line(before, "Password"));
}

void tst_Dialogs::accountCloseWritesNothing_data()
{
    QTest::addColumn<QString>("how");
    // Escape from a text box, from the password box and from the default OK button, then Cancel
    // and the window's close.
    QTest::newRow("Escape in name box") << "txtAccountName";
    QTest::newRow("Escape in password box") << "txtPassword";
    QTest::newRow("Escape on OK") << "OKButton";
    QTest::newRow("Cancel") << "cancel";
    QTest::newRow("close button") << "close";
}

void tst_Dialogs::accountCloseWritesNothing()
{
    QFETCH(QString, how);
    dialogSlot = 4;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    child<QLineEdit>(&dlg, "txtAccountName")->setText(QStringLiteral("Typed"));
    child<QLineEdit>(&dlg, "txtServerName")->setText(QStringLiteral("pop.example.org"));
    // A typed password as well, so nothing of it, scrambled or not, may reach the file.
    child<QLineEdit>(&dlg, "txtPassword")->setText(QStringLiteral("secret"));
    if (how == QLatin1String("cancel")) {
        child<QPushButton>(&dlg, "CancelButton")->click();
    } else if (how == QLatin1String("close")) {
        QVERIFY(dlg.close());
    } else {
        child<QWidget>(&dlg, how.toLatin1().constData())->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    }
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    // The file was never written: not the name, not the server, not the password.
    QVERIFY(storeText().isEmpty());
}

void tst_Dialogs::accountFocusSelects20()
{
    // Thirty characters, checked just below, so the 20-character selection is a proper part of the
    // name.
    const QString thirty = QStringLiteral("An account name of thirty ch.!");
    QCOMPARE(thirty.size(), 30);
    // Slot 0 is the dialogSlot that init sets.
    WriteSetting(QStringLiteral("0"), QStringLiteral("Default"), thirty);
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"), QStringLiteral("pop.a"));
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    auto *nameBox = child<QLineEdit>(&dlg, "txtAccountName");
    QCOMPARE(QApplication::focusWidget(), nameBox);
    QCOMPARE(nameBox->selectionStart(), 0);
    // Focus in the name box selects its first 20 characters.
    QCOMPARE(nameBox->selectedText(), thirty.left(20));

    QTest::keyClick(nameBox, Qt::Key_Tab);
    // A second Tab, from the control after the name box, reaches the server box.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto *server = child<QLineEdit>(&dlg, "txtServerName");
    QCOMPARE(QApplication::focusWidget(), server);
    // Shorter than 20 characters, the server name is selected whole.
    QCOMPARE(server->selectedText(), QStringLiteral("pop.a"));
}

void tst_Dialogs::accountKeyring_data()
{
    QTest::addColumn<QString>("stored"); // plain: scrambled in the file; marked: in the keyring
    QTest::addColumn<QString>("keyring"); // there, absent, locked
    QTest::addColumn<bool>("edit");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("entry"); // the keyring's entry afterwards; "" none
    QTest::addColumn<QString>("inFile"); // the file's password afterwards, unscrambled
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<bool>("warned");

    // Turns C strings into the row's QString columns, in column order.
    const auto row = [](const char *name, const char *stored, const char *keyring, bool edit,
                         const char *typed, const char *entry, const char *inFile, const char *marker,
                         const QStringList &asked, bool warned) {
        QTest::newRow(name) << QString::fromLatin1(stored) << QString::fromLatin1(keyring) << edit
                            << QString::fromLatin1(typed) << QString::fromLatin1(entry)
                            << QString::fromLatin1(inFile) << QString::fromLatin1(marker) << asked << warned;
    };
    // The fake keyring logs each request as its kind and section; here, a write for section 1.
    const QStringList write { QStringLiteral("write 1") };
    const QStringList none;
    row("new password goes to the keyring", "plain", "there", true, "s3cret", "s3cret", "", "1", write,
        false);
    // Even untouched, the scrambled password moves into the keyring on OK and leaves the file.
    row("stored password moves on OK", "plain", "there", false, "", "old pass", "", "1", write, false);
    // Already in the keyring and untouched: the keyring is not asked at all.
    row("already in the keyring", "marked", "there", false, "", "kept", "", "1", none, false);
    row("new password replaces the keyring's", "marked", "there", true, "new", "new", "", "1", write, false);
    // Clearing the box removes the keyring entry and clears the marker.
    row("cleared", "marked", "there", true, "", "", "", "", { QStringLiteral("remove 1") }, false);
    row("no keyring: scrambled as before", "plain", "absent", true, "s3cret", "", "s3cret", "", none, false);
    row("no keyring, nothing typed", "plain", "absent", false, "", "", "old pass", "", none, false);
    // The marker says the password is in a keyring that is not running. Nothing is asked, and both
    // the marker and the entry stay as they were.
    row("no keyring running, password in it", "marked", "absent", false, "", "kept", "", "1", none, false);
    // A locked keyring refuses the write. The new password stays scrambled in the file, and a
    // warning says so.
    row("locked keyring: new password stays in the file", "plain", "locked", true, "s3cret", "", "s3cret", "",
        write, true);
    // When the write of an untouched password is refused, the password stays in the file with no
    // warning.
    row("locked keyring: stored password stays in the file", "plain", "locked", false, "", "", "old pass", "",
        write, false);
}

void tst_Dialogs::accountKeyring()
{
    QFETCH(QString, stored);
    QFETCH(QString, keyring);
    QFETCH(bool, edit);
    QFETCH(QString, typed);
    QFETCH(QString, entry);
    QFETCH(QString, inFile);
    QFETCH(QString, marker);
    QFETCH(QStringList, asked);
    QFETCH(bool, warned);

    dialogSlot = 1;
    const QString section = QStringLiteral("1");
    if (stored == QLatin1String("plain")) {
        WriteSetting(section, QStringLiteral("Password"), ScrambleText(QStringLiteral("old pass")));
    } else {
        WriteSetting(section, QStringLiteral("Password"), QString());
        WriteSetting(section, QStringLiteral("PasswordInKeyring"), QStringLiteral("1"));
        m_keyring->setEntry(section, QStringLiteral("kept"));
    }
    // Locked implies running: a locked keyring is available but refuses.
    m_keyring->setAvailable(keyring != QLatin1String("absent"));
    m_keyring->setLocked(keyring == QLatin1String("locked"));

    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    const QString place = child<QLabel>(&dlg, "lblPasswordPlace")->text();
    // The place label has three wordings: a keyring running; none running while the marker says
    // the password is in one; and none found.
    if (keyring != QLatin1String("absent"))
        QCOMPARE(place, QStringLiteral("The password is kept in the desktop's keyring."));
    else if (stored == QLatin1String("marked"))
        QCOMPARE(place,
            QStringLiteral("No keyring running: a new password is kept scrambled in the settings file."));
    else
        QCOMPARE(
            place, QStringLiteral("No keyring found: the password is kept scrambled in the settings file."));
    QCOMPARE(child<QLabel>(&dlg, "lblPasswordPlace")->textFormat(), Qt::PlainText);

    if (edit)
        child<QLineEdit>(&dlg, "txtPassword")->setText(typed);
    child<QPushButton>(&dlg, "OKButton")->click();
    // Polled, because the save finishes only once the keyring answers.
    QTRY_COMPARE(dlg.result(), int(QDialog::Accepted));

    // The exact list of keyring requests, in order.
    QCOMPARE(m_keyring->log(), asked);
    m_keyring->setLocked(false);
    QCOMPARE(m_keyring->entries().value(section), entry);
    QCOMPARE(ScrambleText(ReadSetting(section, QStringLiteral("Password"))), inFile);
    QCOMPARE(ReadSetting(section, QStringLiteral("PasswordInKeyring")), marker);
    if (!entry.isEmpty()) {
        // Nothing of the password is left in the file, not even scrambled.
        QVERIFY(!storeText().contains(ScrambleText(entry).toUtf8()));
        QVERIFY(!storeText().contains(entry.toUtf8()));
    }
    QCOMPARE(m_boxes.shown.size(), warned ? 1 : 0);
    if (warned) {
        // The warning quotes the keyring's own error in brackets.
        QCOMPARE(m_boxes.shown.first().text,
            QStringLiteral(
                "The keyring did not take the password (The keyring is locked). It is kept scrambled "
                "in the settings file."));
    }
}

// OK waits for the keyring without blocking; meanwhile the dialog cannot be
// cancelled and the file still holds the password.
void tst_Dialogs::accountOkWaitsForTheKeyring()
{
    dialogSlot = 2;
    const QString section = QStringLiteral("2");
    WriteSetting(section, QStringLiteral("Password"), ScrambleText(QStringLiteral("old pass")));
    m_keyring->setAvailable(true);
    // Held: the fake keeps each request unanswered until release() is called.
    m_keyring->setHeld(true);
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    child<QPushButton>(&dlg, "OKButton")->click();
    // One request is waiting, so the dialog is in the middle of its save.
    QCOMPARE(m_keyring->heldCount(), 1);
    QVERIFY(dlg.isVisible());
    // Both buttons are disabled while the answer is pending.
    QVERIFY(!child<QPushButton>(&dlg, "OKButton")->isEnabled());
    QVERIFY(!child<QPushButton>(&dlg, "CancelButton")->isEnabled());
    QTest::keyClick(&dlg, Qt::Key_Escape);
    // Closing is refused as well, so nothing can interrupt the save halfway.
    QVERIFY(!dlg.close());
    QVERIFY(dlg.isVisible());
    // Until the keyring answers, the file still holds the old password and no marker.
    QCOMPARE(ScrambleText(ReadSetting(section, QStringLiteral("Password"))), QStringLiteral("old pass"));
    QCOMPARE(ReadSetting(section, QStringLiteral("PasswordInKeyring")), QString());

    // Answering lets the save finish: the dialog accepts, the password goes to the keyring, the
    // file's copy is emptied and the marker is set.
    m_keyring->release();
    QTRY_VERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(m_keyring->entries().value(section), QStringLiteral("old pass"));
    QCOMPARE(ReadSetting(section, QStringLiteral("Password")), QString());
    QCOMPARE(ReadSetting(section, QStringLiteral("PasswordInKeyring")), QStringLiteral("1"));
}

// ---- Account setup: connection security ------------------------------------

namespace {

// Made on first use only: openssl takes a moment. Null when it failed.
const TestCertificates *testCertificates()
{
    // A function-local static: created on the first call only, then shared by every test. A failed
    // create logs the reason and leaves null, so callers skip.
    static const std::unique_ptr<TestCertificates> certs = [] {
        auto made = std::make_unique<TestCertificates>();
        if (!made->create()) {
            qWarning().noquote() << made->errorString();
            made.reset();
        }
        return made;
    }();
    return certs.get();
}

} // namespace

void tst_Dialogs::accountSecurityNew()
{
    // No stored server: a new account starts on the secure choice.
    dialogSlot = 2;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    auto *cbo = child<QComboBox>(&dlg, "cboSecurity");
    // Indices 0, 1 and 2 map to tls, starttls and none; tests elsewhere choose by these indices.
    QCOMPARE(cbo->count(), 3);
    QCOMPARE(cbo->itemText(0), QStringLiteral("SSL/TLS"));
    QCOMPARE(cbo->itemText(1), QStringLiteral("STARTTLS"));
    QCOMPARE(cbo->itemText(2), QStringLiteral("None"));
    QCOMPARE(cbo->currentText(), QStringLiteral("SSL/TLS"));
    // No warning while SSL/TLS is chosen.
    QVERIFY(child<QLabel>(&dlg, "lblPlaintextWarning")->isHidden());

    child<QLineEdit>(&dlg, "txtServerName")->setText(QStringLiteral("pop.example.org"));
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(ReadSetting(QStringLiteral("2"), QStringLiteral("Security")), QStringLiteral("tls"));
    // No certificate was offered, so no trust key is written.
    QVERIFY(!storeText().contains("TrustedCertificate"));
}

void tst_Dialogs::accountSecurityLoadsAndWrites_data()
{
    QTest::addColumn<QString>("stored"); // "-": no key at all
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("choose"); // -1: left as loaded
    QTest::addColumn<QString>("written");

    // Files from before the choice read as plaintext, port 995 aside.
    QTest::newRow("absent") << "-"
                            << "pop.example.org"
                            << "None" << -1 << "none";
    // With no Security key, port 995 reads as SSL/TLS.
    QTest::newRow("absent, port 995") << "-"
                                      << "pop.example.org:995"
                                      << "SSL/TLS" << -1 << "tls";
    QTest::newRow("absent, port 110") << "-"
                                      << "pop.example.org:110"
                                      << "None" << -1 << "none";
    // An unknown stored value reads as None and is written back as none.
    QTest::newRow("unknown value") << "ssl"
                                   << "pop.example.org"
                                   << "None" << -1 << "none";
    // A stored choice wins over the port: tls on port 110 stays SSL/TLS.
    QTest::newRow("tls") << "tls"
                         << "pop.example.org:110"
                         << "SSL/TLS" << -1 << "tls";
    QTest::newRow("starttls") << "starttls"
                              << "pop.example.org"
                              << "STARTTLS" << -1 << "starttls";
    // Likewise, none on port 995 stays None.
    QTest::newRow("none on port 995") << "none"
                                      << "pop.example.org:995"
                                      << "None" << -1 << "none";
    QTest::newRow("changed to STARTTLS") << "none"
                                         << "pop.example.org"
                                         << "None" << 1 << "starttls";
    QTest::newRow("changed to None") << "tls"
                                     << "pop.example.org"
                                     << "SSL/TLS" << 2 << "none";
    QTest::newRow("changed to SSL/TLS") << "starttls"
                                        << "pop.example.org"
                                        << "STARTTLS" << 0 << "tls";
}

void tst_Dialogs::accountSecurityLoadsAndWrites()
{
    QFETCH(QString, stored);
    QFETCH(QString, server);
    QFETCH(QString, shown);
    QFETCH(int, choose);
    QFETCH(QString, written);
    const QString section = QStringLiteral("1");
    WriteSetting(section, QStringLiteral("ServerName"), server);
    if (stored != QLatin1String("-"))
        WriteSetting(section, QStringLiteral("Security"), stored);
    dialogSlot = 1;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    auto *cbo = child<QComboBox>(&dlg, "cboSecurity");
    QCOMPARE(cbo->currentText(), shown);
    if (choose >= 0)
        cbo->setCurrentIndex(choose);

    child<QPushButton>(&dlg, "OKButton")->click();

    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(ReadSetting(section, QStringLiteral("Security")), written);
    // The server name comes back unchanged: the security choice never moves the port.
    QCOMPARE(ReadSetting(section, QStringLiteral("ServerName")), server);
}

void tst_Dialogs::accountSignInLoadsAndWrites_data()
{
    QTest::addColumn<QString>("stored"); // "-": no key
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("choose"); // -1: left as shown
    QTest::addColumn<QString>("written");

    QTest::newRow("absent is automatic") << "-"
                                         << "Automatic" << -1 << "auto";
    // Index 1 is SCRAM, written as scram-sha-256.
    QTest::newRow("absent, SCRAM chosen") << "-"
                                          << "Automatic" << 1 << "scram-sha-256";
    // Stored values are trimmed and read without regard to case, then written in lower case.
    QTest::newRow("PLAIN in capitals") << " PLAIN "
                                       << "PLAIN" << -1 << "plain";
    QTest::newRow("password") << "password"
                              << "Password" << -1 << "password";
    // OAuth2 is shown as stored; choosing index 0 writes auto.
    QTest::newRow("OAuth2, automatic chosen") << "oauth2"
                                              << "OAuth2" << 0 << "auto";
    // Kept as stored until a method is chosen: the account keeps not checking.
    QTest::newRow("unknown kept") << "kerberos"
                                  << "Automatic" << -1 << "kerberos";
    // Choosing any method replaces the unknown value; index 3 is Password.
    QTest::newRow("unknown, password chosen") << "kerberos"
                                              << "Automatic" << 3 << "password";
}

void tst_Dialogs::accountSignInLoadsAndWrites()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(int, choose);
    QFETCH(QString, written);
    const QString section = QStringLiteral("1");
    WriteSetting(section, QStringLiteral("ServerName"), QStringLiteral("pop.example.org"));
    if (stored != QLatin1String("-"))
        WriteSetting(section, QStringLiteral("SignIn"), stored);
    dialogSlot = 1;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    auto *cbo = child<QComboBox>(&dlg, "cboSignIn");
    QCOMPARE(cbo->currentText(), shown);
    if (choose >= 0)
        cbo->setCurrentIndex(choose);

    child<QPushButton>(&dlg, "OKButton")->click();

    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(ReadSetting(section, QStringLiteral("SignIn")), written);
}

void tst_Dialogs::accountPlaintextWarning_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("choice");
    QTest::addColumn<bool>("warned");

    QTest::newRow("None, remote name") << "pop.example.org" << 2 << true;
    QTest::newRow("None, remote name and port") << "pop.example.org:110" << 2 << true;
    // Addresses outside loopback are warned about, in both address families and with or without a
    // port.
    QTest::newRow("None, remote address") << "192.0.2.7" << 2 << true;
    QTest::newRow("None, remote IPv6") << "[2001:db8::1]:110" << 2 << true;
    // Nothing leaves the machine on loopback.
    QTest::newRow("None, localhost") << "localhost:2110" << 2 << false;
    // Loopback covers localhost in any case, the whole 127 range, and ::1 in brackets.
    QTest::newRow("None, LOCALHOST") << "LOCALHOST" << 2 << false;
    QTest::newRow("None, 127.0.0.1") << "127.0.0.1:110" << 2 << false;
    QTest::newRow("None, 127.0.0.2") << "127.0.0.2" << 2 << false;
    QTest::newRow("None, ::1") << "[::1]:110" << 2 << false;
    QTest::newRow("SSL/TLS, remote") << "pop.example.org" << 0 << false;
    QTest::newRow("STARTTLS, remote") << "pop.example.org" << 1 << false;
}

void tst_Dialogs::accountPlaintextWarning()
{
    QFETCH(QString, server);
    QFETCH(int, choice);
    QFETCH(bool, warned);
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"), server);
    // Indexed by the row's choice, in the combo box's order.
    const Security choices[] = { Security::Tls, Security::StartTls, Security::None };
    WriteSetting(QStringLiteral("0"), QStringLiteral("Security"), securityText(choices[choice]));
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    // isVisible is true only inside a shown window, so the dialog is shown first.
    QVERIFY(showActive(&dlg));
    QCOMPARE(child<QComboBox>(&dlg, "cboSecurity")->currentIndex(), choice);
    auto *warning = child<QLabel>(&dlg, "lblPlaintextWarning");
    QCOMPARE(warning->isVisible(), warned);
    // Plain words, never markup.
    QCOMPARE(warning->textFormat(), Qt::PlainText);
    QVERIFY(warning->text().contains(QLatin1String("password")));
    QVERIFY(warning->text().contains(QLatin1String("plain text")));
}

void tst_Dialogs::accountPlaintextWarningLive()
{
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"), QStringLiteral("pop.example.org"));
    WriteSetting(QStringLiteral("0"), QStringLiteral("Security"), QStringLiteral("tls"));
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    auto *cbo = child<QComboBox>(&dlg, "cboSecurity");
    auto *server = child<QLineEdit>(&dlg, "txtServerName");
    auto *warning = child<QLabel>(&dlg, "lblPlaintextWarning");
    QVERIFY(!warning->isVisible());

    // Index 2 is None, and the warning appears at once.
    cbo->setCurrentIndex(2);
    QVERIFY(warning->isVisible());
    server->setFocus();
    // Selected, so the typed name replaces it.
    server->selectAll();
    QTest::keyClicks(server, QStringLiteral("localhost"));
    QCOMPARE(server->text(), QStringLiteral("localhost"));
    // localhost is loopback, so the warning goes.
    QVERIFY(!warning->isVisible());
    QTest::keyClicks(server, QStringLiteral(".example.org"));
    // localhost.example.org is a remote name, so the warning comes back.
    QVERIFY(warning->isVisible());
    cbo->setCurrentIndex(1);
    // STARTTLS hides the warning again.
    QVERIFY(!warning->isVisible());
    cbo->setCurrentIndex(2);
    QVERIFY(warning->isVisible());

    child<QPushButton>(&dlg, "OKButton")->click();
    // OK stores the last choice and the typed name as they stand.
    QCOMPARE(ReadSetting(QStringLiteral("0"), QStringLiteral("Security")), QStringLiteral("none"));
    QCOMPARE(ReadSetting(QStringLiteral("0"), QStringLiteral("ServerName")),
        QStringLiteral("localhost.example.org"));
}

void tst_Dialogs::accountCertificateReview_data()
{
    QTest::addColumn<bool>("trust");
    QTest::addColumn<bool>("ok");
    QTest::newRow("trusted, OK") << true << true;
    QTest::newRow("not trusted, OK") << false << true;
    // Cancel drops a ticked trust box.
    QTest::newRow("trusted, Cancel") << true << false;
}

void tst_Dialogs::accountCertificateReview()
{
    QFETCH(bool, trust);
    QFETCH(bool, ok);
    const TestCertificates *certs = testCertificates();
    if (!certs)
        QSKIP("no test certificates (openssl)");
    using Kind = TestCertificates::Kind;
    const QByteArray der = certs->certificate(Kind::SelfSigned).toDer();
    const QString section = QStringLiteral("3");
    WriteSetting(section, QStringLiteral("ServerName"), QStringLiteral("localhost"));
    WriteSetting(section, QStringLiteral("Security"), QStringLiteral("tls"));
    dialogSlot = 3;
    // The fourth argument is the DER certificate to review; the third is left null.
    frmAccountSetUp dlg(
        dialogSlot, [](const QString &) {}, nullptr, der);
    QVERIFY(showActive(&dlg));

    auto *details = child<QLabel>(&dlg, "lblCertificate");
    auto *check = child<QCheckBox>(&dlg, "chkTrustCertificate");
    QVERIFY(details->isVisible());
    QVERIFY(check->isVisible());
    // Text from the server is shown as it is, never as markup.
    QCOMPARE(details->textFormat(), Qt::PlainText);
    const QString text = details->text();
    // The fingerprint shown is the one formatFingerprint makes from the certificate's SHA-256.
    const QString fingerprint = formatFingerprint(certs->sha256(Kind::SelfSigned));
    QVERIFY2(text.contains(QLatin1String("Subject: CN=localhost, O=Mailvane Tests")), qPrintable(text));
    // Self-signed: the issuer is the subject.
    QVERIFY2(text.contains(QLatin1String("Issuer: CN=localhost, O=Mailvane Tests")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("SHA-256: ") + fingerprint), qPrintable(text));
    const QSslCertificate cert = certs->certificate(Kind::SelfSigned);
    // The expiry date is shown as a UTC date, year first.
    QVERIFY2(
        text.contains(cert.expiryDate().toUTC().toString(QStringLiteral("yyyy-MM-dd"))), qPrintable(text));
    // Nothing is trusted without the user's say.
    QCOMPARE(check->text(), QStringLiteral("Trust this certificate"));
    QVERIFY(!check->isChecked());

    if (trust)
        QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(8, check->height() / 2));
    QCOMPARE(check->isChecked(), trust);
    child<QPushButton>(&dlg, ok ? "OKButton" : "CancelButton")->click();

    const QString stored = ReadSetting(section, QStringLiteral("TrustedCertificate"));
    if (trust && ok) {
        // Stored as lower-case hex of the SHA-256 digest: 32 bytes give 64 characters.
        QCOMPARE(stored, QString::fromLatin1(certs->sha256(Kind::SelfSigned).toHex()));
        QCOMPARE(stored.size(), 64);
        // The engine reads back exactly that certificate's fingerprint.
        QCOMPARE(parseFingerprint(stored), certs->sha256(Kind::SelfSigned));
    } else {
        // If the box is not ticked, or the dialog is not saved, there is no trust key at all.
        QVERIFY(!storeText().contains("TrustedCertificate"));
    }
    // Reviewing the certificate leaves the security choice as stored.
    QCOMPARE(ReadSetting(section, QStringLiteral("Security")), QStringLiteral("tls"));
}

void tst_Dialogs::accountNoCertificateNoReview_data()
{
    QTest::addColumn<QByteArray>("offered");
    QTest::newRow("none offered") << QByteArray();
    QTest::newRow("not a certificate") << QByteArray("\x30\x03\x02\x01\x00 not DER", 14);
}

void tst_Dialogs::accountNoCertificateNoReview()
{
    QFETCH(QByteArray, offered);
    frmAccountSetUp dlg(
        dialogSlot, [](const QString &) {}, nullptr, offered);
    // Without a readable certificate, the review controls are not created at all, not merely
    // hidden.
    QVERIFY(!dlg.findChild<QLabel *>(QStringLiteral("lblCertificate")));
    QVERIFY(!dlg.findChild<QCheckBox *>(QStringLiteral("chkTrustCertificate")));
    child<QPushButton>(&dlg, "OKButton")->click();
    QVERIFY(!storeText().contains("TrustedCertificate"));
}

// ---- Account setup: server type, mailbox and push ---------------------------

void tst_Dialogs::accountProtocolLoadsAndWrites_data()
{
    // "-": no key at all.
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("push");
    QTest::addColumn<QString>("mailbox");
    QTest::addColumn<QString>("shownType");
    QTest::addColumn<bool>("shownPush");
    QTest::addColumn<QString>("shownMailbox");
    QTest::addColumn<QString>("writtenProtocol");
    QTest::addColumn<QString>("writtenPush");

    // A new account: an empty server column skips ServerName, so nothing at all is stored.
    QTest::newRow("new account") << "-"
                                 << ""
                                 << "-"
                                 << "-"
                                 << "POP3" << true << "INBOX"
                                 << "pop3"
                                 << "1";
    QTest::newRow("absent") << "-"
                            << "mail.example.org"
                            << "-"
                            << "-"
                            << "POP3" << true << "INBOX"
                            << "pop3"
                            << "1";
    // Files from before the choice: IMAP's ports say IMAP, POP3's stay POP3.
    QTest::newRow("absent, port 993") << "-"
                                      << "mail.example.org:993"
                                      << "-"
                                      << "-"
                                      << "IMAP" << true << "INBOX"
                                      << "imap"
                                      << "1";
    QTest::newRow("absent, port 143") << "-"
                                      << "mail.example.org:143"
                                      << "-"
                                      << "-"
                                      << "IMAP" << true << "INBOX"
                                      << "imap"
                                      << "1";
    QTest::newRow("absent, port 995") << "-"
                                      << "mail.example.org:995"
                                      << "-"
                                      << "-"
                                      << "POP3" << true << "INBOX"
                                      << "pop3"
                                      << "1";
    // An empty Protocol is read like a missing one, so the port decides.
    QTest::newRow("empty, port 993") << ""
                                     << "mail.example.org:993"
                                     << "-"
                                     << "-"
                                     << "IMAP" << true << "INBOX"
                                     << "imap"
                                     << "1";
    QTest::newRow("imap") << "imap"
                          << "mail.example.org"
                          << "-"
                          << "-"
                          << "IMAP" << true << "INBOX"
                          << "imap"
                          << "1";
    // Blanks and case do not matter; OK writes the lower-case form.
    QTest::newRow("any case, blanks") << " IMap "
                                      << "mail.example.org"
                                      << "-"
                                      << "-"
                                      << "IMAP" << true << "INBOX"
                                      << "imap"
                                      << "1";
    QTest::newRow("POP3") << "POP3"
                          << "mail.example.org"
                          << "-"
                          << "-"
                          << "POP3" << true << "INBOX"
                          << "pop3"
                          << "1";
    // The stored choice wins over the port, and the port is left alone.
    QTest::newRow("pop3 on port 993") << "pop3"
                                      << "mail.example.org:993"
                                      << "-"
                                      << "-"
                                      << "POP3" << true << "INBOX"
                                      << "pop3"
                                      << "1";
    QTest::newRow("imap on port 995") << "imap"
                                      << "mail.example.org:995"
                                      << "-"
                                      << "-"
                                      << "IMAP" << true << "INBOX"
                                      << "imap"
                                      << "1";
    // Push 0 is off.
    QTest::newRow("push off") << "imap"
                              << "mail.example.org"
                              << "0"
                              << "-"
                              << "IMAP" << false << "INBOX"
                              << "imap"
                              << "0";
    QTest::newRow("push on") << "imap"
                             << "mail.example.org"
                             << "1"
                             << "-"
                             << "IMAP" << true << "INBOX"
                             << "imap"
                             << "1";
    // An empty Push value reads as on, like a missing key.
    QTest::newRow("push empty") << "imap"
                                << "mail.example.org"
                                << ""
                                << "-"
                                << "IMAP" << true << "INBOX"
                                << "imap"
                                << "1";
    // Push is read and kept for POP3 too, though it can only be changed under IMAP.
    QTest::newRow("push off, POP3") << "pop3"
                                    << "mail.example.org"
                                    << "0"
                                    << "-"
                                    << "POP3" << false << "INBOX"
                                    << "pop3"
                                    << "0";
    QTest::newRow("mailbox") << "imap"
                             << "mail.example.org"
                             << "-"
                             << "Lists/Qt dev"
                             << "IMAP" << true << "Lists/Qt dev"
                             << "imap"
                             << "1";
    // A mailbox name outside ASCII is stored and read back as it is.
    QTest::newRow("mailbox beyond ASCII") << "imap"
                                          << "mail.example.org"
                                          << "-"
                                          << "Entw\u00fcrfe"
                                          << "IMAP" << true << "Entw\u00fcrfe"
                                          << "imap"
                                          << "1";
    // An empty mailbox reads as INBOX and is written back as INBOX.
    QTest::newRow("mailbox empty") << "imap"
                                   << "mail.example.org"
                                   << "-"
                                   << ""
                                   << "IMAP" << true << "INBOX"
                                   << "imap"
                                   << "1";
}

// What the file says is what the dialog shows, and OK unchanged writes it
// back in its stored form.
void tst_Dialogs::accountProtocolLoadsAndWrites()
{
    QFETCH(QString, protocol);
    QFETCH(QString, server);
    QFETCH(QString, push);
    QFETCH(QString, mailbox);
    QFETCH(QString, shownType);
    QFETCH(bool, shownPush);
    QFETCH(QString, shownMailbox);
    QFETCH(QString, writtenProtocol);
    QFETCH(QString, writtenPush);
    const QString section = QStringLiteral("5");
    // "-" leaves the key out entirely.
    const auto store = [&](const char *key, const QString &value) {
        if (value != QLatin1String("-"))
            WriteSetting(section, QLatin1String(key), value);
    };
    if (!server.isEmpty())
        WriteSetting(section, QStringLiteral("ServerName"), server);
    store("Protocol", protocol);
    store("Push", push);
    store("Mailbox", mailbox);
    dialogSlot = 5;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    auto *type = child<QComboBox>(&dlg, "cboProtocol");
    QCOMPARE(type->count(), 2);
    QCOMPARE(type->itemText(0), QStringLiteral("POP3"));
    QCOMPARE(type->itemText(1), QStringLiteral("IMAP"));
    QCOMPARE(type->currentText(), shownType);
    // The unknown-type note is hidden for any type the dialog knows.
    QVERIFY(child<QLabel>(&dlg, "lblProtocolNote")->isHidden());
    QCOMPARE(child<QCheckBox>(&dlg, "chkPush")->isChecked(), shownPush);
    QCOMPARE(child<QLineEdit>(&dlg, "txtMailbox")->text(), shownMailbox);
    // Loading moves no port.
    QCOMPARE(child<QLineEdit>(&dlg, "txtServerName")->text(), server);

    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(ReadSetting(section, QStringLiteral("Protocol")), writtenProtocol);
    QCOMPARE(ReadSetting(section, QStringLiteral("Push")), writtenPush);
    // Mailbox is written in its shown form, so an empty stored mailbox becomes INBOX.
    QCOMPARE(ReadSetting(section, QStringLiteral("Mailbox")), shownMailbox);
    QCOMPARE(ReadSetting(section, QStringLiteral("ServerName")), server);
}

void tst_Dialogs::accountProtocolMovesDefaultPort_data()
{
    QTest::addColumn<QString>("protocol"); // as stored
    QTest::addColumn<QString>("security"); // as stored
    QTest::addColumn<QString>("server"); // as stored
    QTest::addColumn<QString>("switched"); // the server box after the other type is chosen

    // Default ports pair up by security: 995 and 993 under SSL/TLS, 110 and 143 under STARTTLS or
    // none.
    QTest::newRow("995 to 993") << "pop3"
                                << "tls"
                                << "mail.example.org:995"
                                << "mail.example.org:993";
    QTest::newRow("993 to 995") << "imap"
                                << "tls"
                                << "mail.example.org:993"
                                << "mail.example.org:995";
    QTest::newRow("110 to 143, STARTTLS") << "pop3"
                                          << "starttls"
                                          << "mail.example.org:110"
                                          << "mail.example.org:143";
    QTest::newRow("143 to 110, none") << "imap"
                                      << "none"
                                      << "mail.example.org:143"
                                      << "mail.example.org:110";
    // A bracketed IPv6 address keeps its brackets while the port changes.
    QTest::newRow("IPv6 with port") << "pop3"
                                    << "tls"
                                    << "[2001:db8::1]:995"
                                    << "[2001:db8::1]:993";
    // Blanks around the name are kept; only the port changes.
    QTest::newRow("blanks around") << "pop3"
                                   << "tls"
                                   << " mail.example.org:995 "
                                   << " mail.example.org:993 ";
    // No port: the default follows the type when connecting.
    QTest::newRow("no port") << "pop3"
                             << "tls"
                             << "mail.example.org"
                             << "mail.example.org";
    // An IPv6 address without brackets has no port to move.
    QTest::newRow("bare IPv6") << "imap"
                               << "tls"
                               << "2001:db8::1"
                               << "2001:db8::1";
    // A port the user chose stays.
    QTest::newRow("typed port") << "pop3"
                                << "tls"
                                << "mail.example.org:2995"
                                << "mail.example.org:2995";
    QTest::newRow("typed port, IMAP") << "imap"
                                      << "none"
                                      << "mail.example.org:1143"
                                      << "mail.example.org:1143";
    // Only the default for the security in use is the type's own.
    QTest::newRow("995 under STARTTLS") << "pop3"
                                        << "starttls"
                                        << "mail.example.org:995"
                                        << "mail.example.org:995";
    // 110 is not the SSL/TLS default, so it counts as chosen by the user and is left.
    QTest::newRow("110 under SSL/TLS") << "pop3"
                                       << "tls"
                                       << "mail.example.org:110"
                                       << "mail.example.org:110";
    QTest::newRow("993 under STARTTLS") << "imap"
                                        << "starttls"
                                        << "mail.example.org:993"
                                        << "mail.example.org:993";
    // 99995 is not a valid port and is left alone.
    QTest::newRow("bad port") << "pop3"
                              << "tls"
                              << "mail.example.org:99995"
                              << "mail.example.org:99995";
}

// Choosing the other type moves a default port to the new type's default,
// choosing back moves it back, and OK stores the name as it then reads.
void tst_Dialogs::accountProtocolMovesDefaultPort()
{
    QFETCH(QString, protocol);
    QFETCH(QString, security);
    QFETCH(QString, server);
    QFETCH(QString, switched);
    const QString section = QStringLiteral("2");
    WriteSetting(section, QStringLiteral("ServerName"), server);
    WriteSetting(section, QStringLiteral("Security"), security);
    WriteSetting(section, QStringLiteral("Protocol"), protocol);
    dialogSlot = 2;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    auto *type = child<QComboBox>(&dlg, "cboProtocol");
    auto *name = child<QLineEdit>(&dlg, "txtServerName");
    QCOMPARE(name->text(), server);
    // 0 is POP3 and 1 is IMAP, so 1 - stored is the other type.
    const int stored = type->currentIndex();
    QCOMPARE(type->currentText().toLower(), protocol);

    // As the user does it: focus and the arrow keys.
    type->setFocus();
    // The arrow key moves to the other entry, the way a user switches type.
    QTest::keyClick(type, stored == 0 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(type->currentIndex(), 1 - stored);
    QCOMPARE(name->text(), switched);
    QTest::keyClick(type, stored == 0 ? Qt::Key_Up : Qt::Key_Down);
    QCOMPARE(type->currentIndex(), stored);
    // Switching back restores the stored name exactly.
    QCOMPARE(name->text(), server);

    // Switched once more, so that OK saves the moved port.
    type->setCurrentIndex(1 - stored);
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(ReadSetting(section, QStringLiteral("ServerName")), switched);
    QCOMPARE(ReadSetting(section, QStringLiteral("Protocol")),
        protocol == QLatin1String("pop3") ? "imap" : "pop3");
    // The switch does not change the security choice.
    QCOMPARE(ReadSetting(section, QStringLiteral("Security")), security);
}

void tst_Dialogs::accountUnknownProtocolKeptUntilChosen_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("choose"); // -1: left alone; 0 (POP3) picked again; 1: IMAP
    QTest::addColumn<QString>("written");

    // imap4 is not a type the dialog knows, and OK leaves it stored as it was.
    QTest::newRow("left alone") << "imap4" << -1 << "imap4";
    // Picking the shown POP3 again writes pop3.
    QTest::newRow("POP3 picked") << "imap4" << 0 << "pop3";
    QTest::newRow("IMAP chosen") << "imap4" << 1 << "imap";
    // Text from the file is plain text, whatever it looks like.
    QTest::newRow("markup, left alone") << "<b>smtp</b>" << -1 << "<b>smtp</b>";
}

// A type the dialog does not know is said, not silently turned into POP3.
void tst_Dialogs::accountUnknownProtocolKeptUntilChosen()
{
    QFETCH(QString, stored);
    QFETCH(int, choose);
    QFETCH(QString, written);
    const QString section = QStringLiteral("1");
    WriteSetting(section, QStringLiteral("ServerName"), QStringLiteral("mail.example.org:995"));
    WriteSetting(section, QStringLiteral("Protocol"), stored);
    dialogSlot = 1;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    auto *type = child<QComboBox>(&dlg, "cboProtocol");
    auto *note = child<QLabel>(&dlg, "lblProtocolNote");
    // An unknown type is shown as POP3, with a note naming what was stored.
    QCOMPARE(type->currentText(), QStringLiteral("POP3"));
    QVERIFY(note->isVisible());
    QCOMPARE(note->text(), QStringLiteral("Unknown protocol: ") + stored);
    QCOMPARE(note->textFormat(), Qt::PlainText);
    // Push cannot be changed, as for POP3.
    QVERIFY(!child<QCheckBox>(&dlg, "chkPush")->isEnabled());

    // POP3 is already current, so setCurrentIndex(0) would change nothing; activated is the signal
    // a user's pick sends.
    if (choose == 0)
        emit type->activated(0); // what picking the shown entry from the list sends
    else if (choose == 1)
        type->setCurrentIndex(1);
    // Any pick hides the note; left alone, the note stays.
    QCOMPARE(note->isVisible(), choose < 0);
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(ReadSetting(section, QStringLiteral("Protocol")), written);
    // Shown as POP3, so choosing IMAP moves POP3's default port.
    QCOMPARE(ReadSetting(section, QStringLiteral("ServerName")),
        choose == 1 ? QStringLiteral("mail.example.org:993") : QStringLiteral("mail.example.org:995"));
}

// Mailbox and push are IMAP's: they can be changed only while IMAP is the
// type, and keep their values across a change of type.
void tst_Dialogs::accountImapFieldsFollowTheType()
{
    // Only the server is stored, so the type is POP3.
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"), QStringLiteral("mail.example.org"));
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    auto *type = child<QComboBox>(&dlg, "cboProtocol");
    auto *push = child<QCheckBox>(&dlg, "chkPush");
    auto *mailbox = child<QLineEdit>(&dlg, "txtMailbox");
    QCOMPARE(type->currentText(), QStringLiteral("POP3"));
    // IMAP's fields stay visible under POP3 but are disabled; push starts checked.
    QVERIFY(push->isVisible() && mailbox->isVisible());
    QVERIFY(!push->isEnabled());
    QVERIFY(!mailbox->isEnabled());
    QVERIFY(push->isChecked());
    // A click on the greyed box changes nothing.
    QTest::mouseClick(push, Qt::LeftButton, {}, QPoint(8, push->height() / 2));
    QVERIFY(push->isChecked());

    // Choosing IMAP enables both fields.
    type->setCurrentIndex(1);
    QVERIFY(push->isEnabled());
    QVERIFY(mailbox->isEnabled());
    QTest::mouseClick(push, Qt::LeftButton, {}, QPoint(8, push->height() / 2));
    QVERIFY(!push->isChecked());
    mailbox->setText(QStringLiteral("Work"));

    // Going back to POP3 disables them but keeps their values, as the return to IMAP shows.
    type->setCurrentIndex(0);
    QVERIFY(!push->isEnabled());
    QVERIFY(!mailbox->isEnabled());
    type->setCurrentIndex(1);
    QVERIFY(push->isEnabled());
    QVERIFY(!push->isChecked());
    QCOMPARE(mailbox->text(), QStringLiteral("Work"));

    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(ReadSetting(QStringLiteral("0"), QStringLiteral("Protocol")), QStringLiteral("imap"));
    // Push 0 and the mailbox Work are written together with type imap.
    QCOMPARE(ReadSetting(QStringLiteral("0"), QStringLiteral("Push")), QStringLiteral("0"));
    QCOMPARE(ReadSetting(QStringLiteral("0"), QStringLiteral("Mailbox")), QStringLiteral("Work"));
}

void tst_Dialogs::accountNothingOverlaps_data()
{
    QTest::addColumn<bool>("certificate");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("protocol");
    QTest::newRow("plain") << false << false << "imap";
    QTest::newRow("warning") << false << true << "imap";
    // Unknown types show the note; the long and many-word names check that it wraps without
    // overlapping anything.
    QTest::newRow("unknown type") << false << true << "imap4";
    QTest::newRow("long unknown type")
        << false << true << "an-unknown-protocol-with-a-very-long-name-that-does-not-fit-anywhere";
    QTest::newRow("unknown type in words") << false << true << "the old one from the other machine";
    QTest::newRow("certificate, unknown type") << true << true << "imap4";
}

// Every part of the dialog has a place of its own, inside the dialog and
// tall enough for its text, whatever else is shown.
void tst_Dialogs::accountNothingOverlaps()
{
    QFETCH(bool, certificate);
    QFETCH(bool, warning);
    QFETCH(QString, protocol);
    QByteArray der;
    if (certificate) {
        const TestCertificates *certs = testCertificates();
        if (!certs)
            QSKIP("no test certificates (openssl)");
        der = certs->certificate(TestCertificates::Kind::SelfSigned).toDer();
    }
    WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"), QStringLiteral("mail.example.org"));
    // Security none brings up the plaintext warning for this remote server.
    WriteSetting(QStringLiteral("0"), QStringLiteral("Security"), warning ? "none" : "tls");
    WriteSetting(QStringLiteral("0"), QStringLiteral("Protocol"), protocol);
    frmAccountSetUp dlg(
        dialogSlot, [](const QString &) {}, nullptr, der);
    QVERIFY(showActive(&dlg));
    QCOMPARE(child<QLabel>(&dlg, "lblPlaintextWarning")->isVisible(), warning);
    // The note shows exactly when readProtocol cannot read the stored type.
    QCOMPARE(child<QLabel>(&dlg, "lblProtocolNote")->isVisible(), !readProtocol(protocol, QString()));

    QList<QWidget *> parts;
    // Only the dialog's direct children, and only those shown.
    const auto children = dlg.findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *w : children) {
        if (w->isVisible())
            parts << w;
    }
    // At least 20 parts, so that the checks below run on the real dialog.
    QVERIFY2(parts.size() >= 20, qPrintable(QString::number(parts.size())));
    // Names a part in failure messages: its object name, else a label's text, else its class.
    const auto what = [](QWidget *w) {
        if (!w->objectName().isEmpty())
            return w->objectName();
        auto *lbl = qobject_cast<QLabel *>(w);
        return lbl ? lbl->text() : QString::fromLatin1(w->metaObject()->className());
    };
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QWidget *part = parts[i];
        QVERIFY2(dlg.rect().contains(part->geometry()), qPrintable(what(part)));
        // A wrapping label must be at least as tall as its text needs at its width. Other labels
        // and check boxes must be at least as wide as their size hint, so no text is cut.
        if (auto *lbl = qobject_cast<QLabel *>(part); lbl && lbl->wordWrap())
            QVERIFY2(lbl->height() >= lbl->heightForWidth(lbl->width()), qPrintable(what(part)));
        else if (qobject_cast<QLabel *>(part) || qobject_cast<QCheckBox *>(part))
            QVERIFY2(part->width() >= part->sizeHint().width(), qPrintable(what(part)));
        // Each pair is compared once: 20 parts give 20 × 19 / 2 = 190 comparisons.
        for (qsizetype j = i + 1; j < parts.size(); ++j) {
            QVERIFY2(!part->geometry().intersects(parts[j]->geometry()),
                qPrintable(what(part) + QLatin1String(" overlaps ") + what(parts[j])));
        }
    }
}

// ---- Account setup: finding the settings of an address --------------------

void tst_Dialogs::accountFindSettings_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("file"); // the provider's, empty: none
    QTest::addColumn<bool>("pickPop3");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("said");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<QString>("dnsTarget"); // of _imaps._tcp, empty: no record
    QTest::addColumn<bool>("plainImap"); // imap.<domain>:143 answers, without STARTTLS

    // Builds one incomingServer entry of the provider's configuration file; its authentication is
    // always password-cleartext.
    const auto incoming
        = [](const char *type, const char *host, const char *port, const char *socket, const char *user) {
              return QByteArray("<incomingServer type=\"") + type + "\"><hostname>" + host
                  + "</hostname><port>" + port + "</port><socketType>" + socket + "</socketType><username>"
                  + user + "</username><authentication>password-cleartext</authentication></incomingServer>";
          };
    // Wraps the entries in the clientConfig document served as the provider's file.
    const auto file = [](const QByteArray &servers) {
        return "<clientConfig version=\"1.1\"><emailProvider id=\"example.test\">" + servers
            + "</emailProvider></clientConfig>";
    };
    // Both types are offered, and IMAP is taken unless POP3 was picked. %EMAILLOCALPART% turns
    // into u, and %EMAILADDRESS% into the whole address.
    const QByteArray both = file(incoming("pop3", "pop.example.test", "995", "SSL", "%EMAILLOCALPART%")
        + incoming("imap", "imap.example.test", "993", "SSL", "%EMAILADDRESS%"));
    // The result line names the server, the type and the security, and says where they came from.
    QTest::newRow("the provider's file")
        << "u@example.test" << both << false << "imap.example.test:993"
        << "SSL/TLS"
        << "IMAP"
        << "u@example.test"
        << "imap.example.test:993 (IMAP, SSL/TLS), from the provider's configuration." << false << QString()
        << false;
    QTest::newRow("pop3 picked") << "u@example.test" << both << true << "pop.example.test:995"
                                 << "SSL/TLS"
                                 << "POP3"
                                 << "u"
                                 << "pop.example.test:995 (POP3, SSL/TLS), from the provider's configuration."
                                 << false << QString() << false;
    // A provider offering only plain text is taken, and the plaintext warning is shown.
    QTest::newRow("plain text only")
        << "u@example.test" << file(incoming("pop3", "pop.example.test", "110", "plain", "%EMAILADDRESS%"))
        << false << "pop.example.test:110"
        << "None"
        << "POP3"
        << "u@example.test"
        << "pop.example.test:110 (POP3, None), from the provider's configuration." << true << QString()
        << false;
    // The list wins for the domains it knows, whatever DNS says.
    for (const auto &[tag, dns] :
        { std::pair { "microsoft", "" }, std::pair { "microsoft, dns forged", "imap.evil.example" } }) {
        // For the known-provider rows, the built-in list fills the fields and says the provider
        // takes no password. This holds even when an SRV record names another host.
        QTest::newRow(tag)
            << "someone@outlook.com" << QByteArray() << false << "outlook.office365.com:993"
            << "SSL/TLS"
            << "IMAP"
            << "someone@outlook.com"
            << "outlook.office365.com:993 (IMAP, SSL/TLS), from the list of known providers. "
               "This provider takes no password from programs like this one, only a sign-in on "
               "its own page: use an online account or the browser sign-in."
            << false << QString::fromLatin1(dns) << false;
    }
    // Nothing found: every field keeps what was stored.
    QTest::newRow("nothing found") << "u@example.test" << QByteArray() << false << "old.example.org"
                                   << "None"
                                   << "POP3"
                                   << "old user"
                                   << "No settings found for this address: enter the server below." << true
                                   << QString() << false;
    // A stranger's server named by DNS, or one without encryption found by
    // trying, fills in nothing.
    QTest::newRow("dns to another domain") << "u@example.test" << QByteArray() << false << "old.example.org"
                                           << "None"
                                           << "POP3"
                                           << "old user"
                                           << "No settings found for this address: enter the server below.\n"
                                              "DNS points to another domain: imap.evil.example"
                                           << true << "imap.evil.example" << false;
    // A plain-text IMAP server found on port 143 fills in nothing.
    QTest::newRow("only plain text answers")
        << "u@example.test" << QByteArray() << false << "old.example.org"
        << "None"
        << "POP3"
        << "old user"
        << "Only imap.example.test:143 answered, and it offers no encryption: nothing was filled in. "
           "Enter the server below."
        << true << QString() << true;
}

// Type an address, press "Find settings": the fields fill in, and OK keeps
// them as if typed.
void tst_Dialogs::accountFindSettings()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, file);
    QFETCH(bool, pickPop3);
    QFETCH(QString, server);
    QFETCH(QString, security);
    QFETCH(QString, type);
    QFETCH(QString, user);
    QFETCH(QString, said);
    QFETCH(bool, warned);
    QFETCH(QString, dnsTarget);
    QFETCH(bool, plainImap);
    // The HTTPS file server needs certificates.
    const TestCertificates *certs = testCertificates();
    if (!certs)
        QSKIP("no test certificates (openssl)");
    const auto kind = TestCertificates::Kind::ExampleTest;
    HttpsFileServer web;
    // Serves HTTPS with the ExampleTest certificate; the lookup is given the test CA below so it
    // can verify it.
    QVERIFY(web.listen(certs->certificate(kind), certs->key(kind)));
    // Without a file, the server has nothing at the configuration path.
    if (!file.isEmpty())
        web.serve("/mail/config-v1.1.xml", { 200, file, {}, true });
    FakeImapServer plain;
    QVERIFY(plain.listen());
    // Greets, lists capabilities without STARTTLS, and expects a LOGOUT.
    plain.addScenario({ "S: * OK ready", "C: p1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN",
        "S: p1 OK done", "C: p2 LOGOUT" });
    SettingsLookup lookup;
    lookup.setCaCertificates({ certs->caCertificate() });
    // Routes only two host-and-port pairs to the loopback servers; every other lookup gets no
    // route.
    lookup.setHostMap([&](const QString &host, quint16 port) -> std::optional<SettingsLookup::Route> {
        if (host == QLatin1String("autoconfig.example.test") && port == 443)
            return SettingsLookup::Route { QStringLiteral("127.0.0.1"), web.port() };
        if (plainImap && host == QLatin1String("imap.example.test") && port == 143)
            return SettingsLookup::Route { QStringLiteral("127.0.0.1"), plain.port() };
        return std::nullopt;
    });
    // Answers SRV queries on the next pass of the event loop. It answers only for _imaps._tcp
    // names, and only when the row gives a target.
    lookup.setSrvResolver([&](const QString &name, SettingsLookup::SrvDone done) {
        QList<SrvRecord> records;
        if (!dnsTarget.isEmpty() && name.startsWith(QLatin1String("_imaps._tcp.")))
            records.append({ dnsTarget, 993, 0, 0 });
        QTimer::singleShot(0, this, [done, records] { done(records); });
    });
    SettingsLookup::install(&lookup);
    // Uninstalls the lookup even when a failed check returns early from the test.
    const auto restore = qScopeGuard([] { SettingsLookup::install(nullptr); });

    const QString section = QStringLiteral("2");
    WriteSetting(section, QStringLiteral("ServerName"), QStringLiteral("old.example.org"));
    WriteSetting(section, QStringLiteral("UserName"), QStringLiteral("old user"));
    WriteSetting(section, QStringLiteral("Security"), QStringLiteral("none"));
    // Marker 1 makes the password box show the placeholder, which is checked below as untouched.
    WriteSetting(section, QStringLiteral("PasswordInKeyring"), QStringLiteral("1"));
    dialogSlot = 2;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    // Down then Up leaves POP3 shown but picked by the user, and the search then keeps to that
    // pick.
    if (pickPop3) {
        auto *types = child<QComboBox>(&dlg, "cboProtocol");
        types->setFocus();
        QTest::keyClick(types, Qt::Key_Down);
        QTest::keyClick(types, Qt::Key_Up);
        QCOMPARE(types->currentText(), QStringLiteral("POP3"));
    }
    auto *email = child<QLineEdit>(&dlg, "txtEmailAddress");
    auto *find = child<QPushButton>(&dlg, "cmdFindSettings");
    auto *result = child<QLabel>(&dlg, "lblFindResult");
    email->setFocus();
    QTest::keyClicks(email, address);
    QTest::mouseClick(find, Qt::LeftButton);
    // The button is disabled while the search runs and enabled again when it ends, waited for up
    // to 15 s.
    QVERIFY(!find->isEnabled());
    QVERIFY(result->text().startsWith(QLatin1String("Looking for the settings of ")));
    QTRY_VERIFY_WITH_TIMEOUT(find->isEnabled(), 15000);
    QCOMPARE(result->text(), said);
    // The same text is set as the accessible description, so screen readers read the result.
    QCOMPARE(result->accessibleDescription(), said);
    QCOMPARE(child<QLineEdit>(&dlg, "txtServerName")->text(), server);
    QCOMPARE(child<QComboBox>(&dlg, "cboSecurity")->currentText(), security);
    QCOMPARE(child<QComboBox>(&dlg, "cboProtocol")->currentText(), type);
    QCOMPARE(child<QLineEdit>(&dlg, "txtUserName")->text(), user);
    QCOMPARE(child<QLabel>(&dlg, "lblPlaintextWarning")->isVisible(), warned);
    // The password box was never touched.
    QCOMPARE(child<QLineEdit>(&dlg, "txtPassword")->text(), frmAccountSetUp::passwordPlaceholder());

    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(ReadSetting(section, QStringLiteral("ServerName")), server);
    QCOMPARE(ReadSetting(section, QStringLiteral("UserName")), user);
    // SSL/TLS is stored as tls, the other choices in lower case.
    QCOMPARE(ReadSetting(section, QStringLiteral("Security")),
        security == QLatin1String("SSL/TLS") ? QStringLiteral("tls") : security.toLower());
    QCOMPARE(ReadSetting(section, QStringLiteral("Protocol")), type.toLower());
    // A provider that takes no password is set to sign in with a token.
    const bool token = QLatin1String(QTest::currentDataTag()).startsWith(QLatin1String("microsoft"));
    // oauth2 for the known-provider rows, auto for the rest.
    QCOMPARE(ReadSetting(section, QStringLiteral("SignIn")),
        token ? QStringLiteral("oauth2") : QStringLiteral("auto"));
}

void tst_Dialogs::accountFindSettingsNeedsAnAddress()
{
    // Counts any use of the host map or the SRV resolver.
    int asked = 0;
    SettingsLookup lookup;
    lookup.setHostMap([&](const QString &, quint16) {
        ++asked;
        return std::optional<SettingsLookup::Route>();
    });
    lookup.setSrvResolver([&](const QString &, SettingsLookup::SrvDone) { ++asked; });
    SettingsLookup::install(&lookup);
    const auto restore = qScopeGuard([] { SettingsLookup::install(nullptr); });
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    // There is no @ in it, so it is not an address.
    QTest::keyClicks(child<QLineEdit>(&dlg, "txtEmailAddress"), QStringLiteral("example.test"));
    child<QPushButton>(&dlg, "cmdFindSettings")->click();
    QCOMPARE(child<QLabel>(&dlg, "lblFindResult")->text(),
        QStringLiteral("Type an email address such as name@example.org first."));
    // The button stays usable, and nothing was looked up.
    QVERIFY(child<QPushButton>(&dlg, "cmdFindSettings")->isEnabled());
    QCOMPARE(asked, 0);
    // The server box is left alone.
    QCOMPARE(child<QLineEdit>(&dlg, "txtServerName")->text(), QString());
}

// Enter in the address box searches; it does not press OK.
void tst_Dialogs::accountFindSettingsOnEnter()
{
    QStringList asked;
    SettingsLookup lookup;
    lookup.setHostMap([](const QString &, quint16) { return std::optional<SettingsLookup::Route>(); });
    // Records each SRV name and answers with nothing on the next pass.
    lookup.setSrvResolver([&](const QString &name, SettingsLookup::SrvDone done) {
        asked << name;
        QTimer::singleShot(0, this, [done] { done({}); });
    });
    SettingsLookup::install(&lookup);
    const auto restore = qScopeGuard([] { SettingsLookup::install(nullptr); });
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    auto *email = child<QLineEdit>(&dlg, "txtEmailAddress");
    email->setFocus();
    QTest::keyClicks(email, QStringLiteral("u@example.test"));
    // Return in the address box starts the search and leaves the dialog open, with no result.
    QTest::keyClick(email, Qt::Key_Return);
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.result(), 0);
    // The search asked for the _imaps._tcp record of the address's domain.
    QVERIFY(asked.contains(QStringLiteral("_imaps._tcp.example.test")));
    QTRY_COMPARE(child<QLabel>(&dlg, "lblFindResult")->text(),
        QStringLiteral("No settings found for this address: enter the server below."));
    // Elsewhere Enter still presses OK.
    QTest::keyClick(child<QLineEdit>(&dlg, "txtAccountName"), Qt::Key_Return);
    // Return in the name box presses the default OK.
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
}

// ---- Account setup: one write per save -------------------------------------

void tst_Dialogs::accountSaveIsOneWrite_data()
{
    QTest::addColumn<QString>("keyring"); // there, absent, locked
    QTest::addColumn<bool>("trust");
    QTest::newRow("no keyring") << "absent" << false;
    QTest::newRow("keyring") << "there" << false;
    // Locked: the keyring is asked but refuses.
    QTest::newRow("keyring refuses") << "locked" << false;
    QTest::newRow("with a trusted certificate") << "there" << true;
}

// Every field, the password and the keyring marker land in the file in one
// write, and only after the keyring has answered.
void tst_Dialogs::accountSaveIsOneWrite()
{
    QFETCH(QString, keyring);
    QFETCH(bool, trust);
    QByteArray der;
    if (trust) {
        const TestCertificates *certs = testCertificates();
        if (!certs)
            QSKIP("no test certificates (openssl)");
        der = certs->certificate(TestCertificates::Kind::SelfSigned).toDer();
    }
    dialogSlot = 4;
    const QString section = QStringLiteral("4");
    WriteSetting(section, QStringLiteral("Password"), ScrambleText(QStringLiteral("old pass")));
    m_keyring->setAvailable(keyring != QLatin1String("absent"));
    m_keyring->setLocked(keyring == QLatin1String("locked"));
    // Held, so the save waits for the answer and the test can look at the file meanwhile.
    m_keyring->setHeld(true);

    frmAccountSetUp dlg(
        dialogSlot, [](const QString &) {}, nullptr, der);
    child<QLineEdit>(&dlg, "txtAccountName")->setText(QStringLiteral("Work"));
    child<QLineEdit>(&dlg, "txtLines2Preview")->setText(QStringLiteral("7"));
    child<QLineEdit>(&dlg, "txtServerName")->setText(QStringLiteral("pop.example.org"));
    child<QLineEdit>(&dlg, "txtUserName")->setText(QStringLiteral("ann"));
    child<QLineEdit>(&dlg, "txtPassword")->setText(QStringLiteral("n3w"));
    // Index 1 switches to IMAP, so Mailbox and Push are saved as edited.
    child<QComboBox>(&dlg, "cboProtocol")->setCurrentIndex(1);
    child<QLineEdit>(&dlg, "txtMailbox")->setText(QStringLiteral("Work"));
    child<QCheckBox>(&dlg, "chkPush")->setChecked(false);
    if (trust)
        child<QCheckBox>(&dlg, "chkTrustCertificate")->setChecked(true);
    // The count of writes to the settings file, taken just before OK.
    const quint64 before = SettingsFileWrites();
    const QByteArray fileBefore = storeText();
    child<QPushButton>(&dlg, "OKButton")->click();
    if (keyring != QLatin1String("absent")) {
        // Nothing is written while the keyring has not answered.
        QCOMPARE(m_keyring->heldCount(), 1);
        // No write happens while the keyring request waits, and the file's bytes are unchanged.
        QCOMPARE(SettingsFileWrites(), before);
        QCOMPARE(storeText(), fileBefore);
        m_keyring->release();
    }
    QTRY_COMPARE(dlg.result(), int(QDialog::Accepted));
    // Exactly one write holds the whole save.
    QCOMPARE(SettingsFileWrites(), before + 1);

    QCOMPARE(ReadSetting(section, QStringLiteral("Default")), QStringLiteral("Work"));
    QCOMPARE(ReadSetting(section, QStringLiteral("Lines2Preview")), QStringLiteral("7"));
    QCOMPARE(ReadSetting(section, QStringLiteral("ServerName")), QStringLiteral("pop.example.org"));
    QCOMPARE(ReadSetting(section, QStringLiteral("UserName")), QStringLiteral("ann"));
    QCOMPARE(ReadSetting(section, QStringLiteral("Security")), QStringLiteral("tls"));
    QCOMPARE(ReadSetting(section, QStringLiteral("Protocol")), QStringLiteral("imap"));
    QCOMPARE(ReadSetting(section, QStringLiteral("Mailbox")), QStringLiteral("Work"));
    QCOMPARE(ReadSetting(section, QStringLiteral("Push")), QStringLiteral("0"));
    // A trusted certificate gives a 64-character fingerprint; without one the key reads empty.
    QCOMPARE(ReadSetting(section, QStringLiteral("TrustedCertificate")).size(), trust ? 64 : 0);
    m_keyring->setLocked(false);
    // With the keyring available, the password goes there and the file keeps only the marker. With
    // the keyring absent or refusing, the password stays scrambled in the file.
    if (keyring == QLatin1String("there")) {
        QCOMPARE(m_keyring->entries().value(section), QStringLiteral("n3w"));
        QCOMPARE(ReadSetting(section, QStringLiteral("PasswordInKeyring")), QStringLiteral("1"));
        QCOMPARE(ReadSetting(section, QStringLiteral("Password")), QString());
    } else {
        QVERIFY(!m_keyring->entries().contains(section));
        QCOMPARE(ReadSetting(section, QStringLiteral("PasswordInKeyring")), QString());
        QCOMPARE(ScrambleText(ReadSetting(section, QStringLiteral("Password"))), QStringLiteral("n3w"));
    }
}

// The place shown follows the keyring as it turns up or goes.
void tst_Dialogs::accountPasswordPlaceFollowsTheKeyring()
{
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    auto *place = child<QLabel>(&dlg, "lblPasswordPlace");
    QCOMPARE(place->text(),
        QStringLiteral("No keyring found: the password is kept scrambled in the settings file."));
    // The label updates as the keyring appears and vanishes, without reopening the dialog.
    m_keyring->setAvailable(true);
    QCOMPARE(place->text(), QStringLiteral("The password is kept in the desktop's keyring."));
    m_keyring->setAvailable(false);
    QCOMPARE(place->text(),
        QStringLiteral("No keyring found: the password is kept scrambled in the settings file."));
}

namespace {

/// Opens Account Setup's announcing page and gives it back; nullptr when
/// none opened.
AnnouncingDialog *openAnnouncing(QWidget *setup)
{
    // The page is looked for among Account Setup's children, and the first visible one is taken,
    // so a page hidden earlier is passed over.
    child<QPushButton>(setup, "cmdAnnouncing")->click();
    const auto pages = setup->findChildren<AnnouncingDialog *>();
    for (AnnouncingDialog *page : pages) {
        if (page->isVisible())
            return page;
    }
    return nullptr;
}

/// The announcing keys `section` holds, as "Key=value", in the keys' order.
QStringList announcingKeys(const QString &section)
{
    // Keys are listed in a fixed order and skipped when absent, so a key written empty shows as
    // Key= while an unwritten one does not show at all.
    const QHash<QString, QString> stored = ReadSection(section);
    QStringList out;
    for (const char *key : { "Notify", "NotifyOnlyFrom", "NeverNotifyFrom", "Sound", "MailClient" }) {
        const auto it = stored.constFind(QLatin1String(key));
        if (it != stored.cend())
            out << QLatin1String(key) + u'=' + *it;
    }
    return out;
}

// Splits each pair at its first =; later = signs stay in the value, so a=b=c stores b=c under key
// a.
void storeKeys(const QString &section, const QStringList &keys)
{
    for (const QString &pair : keys)
        WriteSetting(section, pair.section(u'=', 0, 0), pair.section(u'=', 1));
}

} // namespace

namespace {

/// What the page's controls say, to compare and read in one line.
QStringList shownChoices(AnnouncingDialog *page)
{
    // Five entries, in the field order of AnnounceChoices: notify as all or none, the two sender
    // lists, sound as sound or silent, and the mail client.
    const AnnounceChoices c = page->choices();
    return { c.notify ? QStringLiteral("all") : QStringLiteral("none"), c.onlyFrom, c.neverFrom,
        c.sound ? QStringLiteral("sound") : QStringLiteral("silent"), c.mailClient };
}

void fillChoices(AnnouncingDialog *page, const AnnounceChoices &c)
{
    // Index 0 is all, 1 is none.
    child<QComboBox>(page, "cboNotify")->setCurrentIndex(c.notify ? 0 : 1);
    child<QLineEdit>(page, "txtNotifyOnlyFrom")->setText(c.onlyFrom);
    child<QLineEdit>(page, "txtNeverNotifyFrom")->setText(c.neverFrom);
    child<QCheckBox>(page, "chkSound")->setChecked(c.sound);
    child<QLineEdit>(page, "txtMailClient")->setText(c.mailClient);
}

} // namespace

// Lets AnnounceChoices travel in a data column.
Q_DECLARE_METATYPE(AnnounceChoices)

void tst_Dialogs::accountAnnouncingShown_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("shown");
    // Defaults: notify all, no sender lists, a sound, no mail client.
    QTest::newRow("nothing stored") << QStringList() << QStringList { "all", "", "", "sound", "" };
    QTest::newRow("everything stored")
        << QStringList { "Notify=none", "NotifyOnlyFrom=boss@example.org, example.net",
               "NeverNotifyFrom=@ads.example", "Sound=0", "MailClient=thunderbird -compose to=%a" }
        << QStringList { "none", "boss@example.org, example.net", "@ads.example", "silent",
               "thunderbird -compose to=%a" };
    // Blanks and case around stored values do not matter: " NONE " reads as none, and " 0" as
    // silent.
    QTest::newRow("other spellings") << QStringList { "Notify= NONE ", "Sound= 0" }
                                     << QStringList { "none", "", "", "silent", "" };
    // An unknown choice reads as its default.
    QTest::newRow("unknown choice reads as all")
        << QStringList { "Notify=quiet", "Sound=yes" } << QStringList { "all", "", "", "sound", "" };
}

// The page shows the keys as stored, defaults where none is.
void tst_Dialogs::accountAnnouncingShown()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, shown);
    storeKeys(QStringLiteral("0"), stored);
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    AnnouncingDialog *page = openAnnouncing(&dlg);
    QVERIFY(page);
    QCOMPARE(page->windowTitle(), QStringLiteral("Announcing"));
    QCOMPARE(shownChoices(page), shown);
}

void tst_Dialogs::accountAnnouncingWritten_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<AnnounceChoices>("chosen");
    // "ok": both dialogs' OK; "page cancelled", "setup cancelled".
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("expected");
    const QString client = QStringLiteral("thunderbird -compose to=%a");
    // A default-constructed AnnounceChoices holds the page's defaults.
    const AnnounceChoices defaults;
    // Fields in order: notify, only-from, never-from, sound, mail client; every one differs from
    // its default.
    const AnnounceChoices all { false, "boss@example.org", "ads.example, @spam.example", false, client };
    // Nothing changed, so nothing is written and the keys stay absent.
    QTest::newRow("untouched stay absent") << QStringList() << defaults << "ok" << QStringList();
    QTest::newRow("each one set") << QStringList() << all << "ok"
                                  << QStringList { "Notify=none", "NotifyOnlyFrom=boss@example.org",
                                         "NeverNotifyFrom=ads.example, @spam.example", "Sound=0",
                                         "MailClient=" + client };
    // Only Sound differs from its default, so only Sound is written.
    QTest::newRow("only the one changed")
        << QStringList() << AnnounceChoices { true, "", "", false, "" } << "ok" << QStringList { "Sound=0" };
    // Going back to the defaults writes them out (all, 1 and an empty client) rather than removing
    // the keys.
    QTest::newRow("back to the defaults")
        << QStringList { "Notify=none", "Sound=0", "MailClient=evolution" } << defaults << "ok"
        << QStringList { "Notify=all", "Sound=1", "MailClient=" };
    // Unchanged values keep their stored spelling; the expected list follows the key order of
    // announcingKeys.
    QTest::newRow("stored spellings kept")
        << QStringList { "Notify= NONE ", "Sound= 0", "NotifyOnlyFrom=a@example.org" }
        << AnnounceChoices { false, "a@example.org", "", false, "" } << "ok"
        << QStringList { "Notify= NONE ", "NotifyOnlyFrom=a@example.org", "Sound= 0" };
    // An unknown stored choice is kept while the page leaves it at its default.
    QTest::newRow("unknown choice kept until changed")
        << QStringList { "Notify=quiet" } << defaults << "ok" << QStringList { "Notify=quiet" };
    // Cancelling either dialog writes none of the choices.
    QTest::newRow("page cancelled") << QStringList() << all << "page cancelled" << QStringList();
    QTest::newRow("setup cancelled") << QStringList() << all << "setup cancelled" << QStringList();
}

// Written with the rest of the account on Account Setup's OK, and only the
// keys whose value changed.
void tst_Dialogs::accountAnnouncingWritten()
{
    QFETCH(QStringList, stored);
    QFETCH(AnnounceChoices, chosen);
    QFETCH(QString, how);
    QFETCH(QStringList, expected);
    const QString section = QStringLiteral("2");
    storeKeys(section, stored);
    const QByteArray before = storeText();
    dialogSlot = 2;
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    QVERIFY(showActive(&dlg));
    AnnouncingDialog *page = openAnnouncing(&dlg);
    QVERIFY(page);
    // What the page showed before any change, which a cancelled page must show again.
    const QStringList shownFirst = shownChoices(page);
    fillChoices(page, chosen);
    // The chosen values, as the page shows them.
    const QStringList chosenText = shownChoices(page);
    const bool pageOk = how != QLatin1String("page cancelled");
    child<QPushButton>(page, pageOk ? "OKButton" : "CancelButton")->click();
    QVERIFY(!page->isVisible());
    // Nothing reaches the file before Account Setup's OK.
    QCOMPARE(storeText(), before);

    // Opened again, the page shows what was chosen, not what is stored.
    page = openAnnouncing(&dlg);
    QVERIFY(page);
    // A page closed with OK shows the chosen values again; a cancelled one shows what it first
    // showed.
    QCOMPARE(shownChoices(page), pageOk ? chosenText : shownFirst);
    child<QPushButton>(page, "CancelButton")->click();
    // Account Setup's OK writes the page's choices together with the rest of the account.
    child<QPushButton>(&dlg, how == QLatin1String("setup cancelled") ? "CancelButton" : "OKButton")->click();
    QCOMPARE(announcingKeys(section), expected);
}

void tst_Dialogs::accountCertificateDoesNotOverlap()
{
    const TestCertificates *certs = testCertificates();
    if (!certs)
        QSKIP("no test certificates (openssl)");
    frmAccountSetUp dlg(
        dialogSlot, [](const QString &) {}, nullptr,
        certs->certificate(TestCertificates::Kind::SelfSigned).toDer());
    QVERIFY(showActive(&dlg));
    auto *heading = child<QLabel>(&dlg, "lblCertificateHeading");
    auto *details = child<QLabel>(&dlg, "lblCertificate");
    auto *check = child<QCheckBox>(&dlg, "chkTrustCertificate");
    const QList<QWidget *> parts { heading, details, check };
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QWidget *part = parts[i];
        QVERIFY2(part->isVisible(), part->objectName().toLatin1());
        // Within the dialog, and tall enough for every line of its text.
        QVERIFY2(dlg.rect().contains(part->geometry()), part->objectName().toLatin1());
        // Labels that wrap report a height for their width, and each must have at least that
        // height.
        if (part->hasHeightForWidth())
            QVERIFY2(part->height() >= part->heightForWidth(part->width()), part->objectName().toLatin1());
        for (qsizetype j = i + 1; j < parts.size(); ++j) {
            QVERIFY2(!part->geometry().intersects(parts[j]->geometry()),
                qPrintable(part->objectName() + QLatin1String(" overlaps ") + parts[j]->objectName()));
        }
    }
    // Nothing above the review runs into it either.
    const QRect review = heading->geometry().united(check->geometry());
    // Controls near the review must not reach into the rectangle from its heading to its check
    // box.
    for (const char *name :
        { "cboSecurity", "lblPlaintextWarning", "lblPasswordPlace", "OKButton", "CancelButton" }) {
        QWidget *w = child<QWidget>(&dlg, name);
        QVERIFY2(!w->geometry().intersects(review), name);
    }
}

// ---- Both dialogs: names for a screen reader -------------------------------

namespace {

// The dialogs the screen-reader tests build.
enum class Dialog { Options, Account, AccountWithCertificate, Announcing };

// Returns null only when the certificate dialog is asked for and no test certificates exist.
std::unique_ptr<QDialog> makeDialog(Dialog which, PeriodicTimer &timer)
{
    QByteArray der;
    if (which == Dialog::AccountWithCertificate) {
        const TestCertificates *certs = testCertificates();
        if (!certs)
            return nullptr;
        der = certs->certificate(TestCertificates::Kind::SelfSigned).toDer();
    }
    if (which == Dialog::Options)
        return std::make_unique<frmOptions>(timer);
    if (which == Dialog::Announcing)
        return std::make_unique<AnnouncingDialog>(AnnounceChoices());
    // Account Setup edits slot dialogSlot, which is 0 unless a test changes it.
    return std::make_unique<frmAccountSetUp>(
        dialogSlot, [](const QString &) {}, nullptr, der);
}

// What a screen reader says a control is. Qt names a combo box by its value
// on Linux and leaves its name to the label it is labelled by.
QString accessibleName(QWidget *w)
{
    // Null when Qt offers no accessibility interface for the widget.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    if (!face)
        return QString();
    if (!qobject_cast<QComboBox *>(w))
        return face->text(QAccessible::Name);
    // A combo box takes the name of the first label related to it.
    const auto labels = face->relations(QAccessible::Label);
    QString name = labels.isEmpty() ? QString() : labels.first().first->text(QAccessible::Name).simplified();
    // Trailing colons come off: "Server type:" becomes "Server type".
    while (name.endsWith(u':'))
        name.chop(1);
    return name;
}

} // namespace

Q_DECLARE_METATYPE(Dialog)

void tst_Dialogs::fieldsNamedByTheirLabels_data()
{
    QTest::addColumn<Dialog>("dialog");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    const auto account = [](const char *control, const char *name) {
        QTest::addRow("account: %s", control)
            << Dialog::Account << QString::fromLatin1(control) << QString::fromUtf8(name);
    };
    account("txtAccountName", "Account Name");
    account("txtLines2Preview", "In case of Check Headers Only, number of lines to preview");
    account("txtServerName", "POP3 Server");
    account("txtUserName", "User Name");
    account("txtPassword", "Password");
    account("cboSecurity", "Connection security");
    account("cboProtocol", "Server type");
    account("txtMailbox", "Mailbox");
    account("chkPush", "Push new mail (IMAP IDLE)");
    account("cboSignIn", "Sign-in");
    // The ellipsis is outside Latin-1, hence fromUtf8 for these names.
    account("cmdOnlineAccount", "Use an online account…");
    account("cmdBrowserSignIn", "Sign in with browser…");
    account("OKButton", "OK");
    account("txtEmailAddress", "Email address");
    account("cmdFindSettings", "Find settings");
    account("lblFindResult", "Settings search");
    account("CancelButton", "Cancel");
    account("cmdAnnouncing", "Announcing…");
    const std::pair<const char *, const char *> announcing[] = { { "cboNotify", "Notify" },
        { "txtNotifyOnlyFrom", "Only from" }, { "txtNeverNotifyFrom", "Never from" },
        { "chkSound", "Play a sound" }, { "txtMailClient", "Mail client" }, { "OKButton", "OK" },
        { "CancelButton", "Cancel" } };
    // The announcing page's controls.
    for (const auto &[control, name] : announcing)
        QTest::addRow("announcing: %s", control) << Dialog::Announcing << control << name;
    // The trust box exists only when there is a certificate to review.
    QTest::newRow("account: chkTrustCertificate") << Dialog::AccountWithCertificate << "chkTrustCertificate"
                                                  << "Trust this certificate";
    const auto options = [](const char *control, const char *name) {
        QTest::addRow("options: %s", control)
            << Dialog::Options << QString::fromLatin1(control) << QString::fromLatin1(name);
    };
    options("cboInterval", "Check mails every");
    options("txtStoreDir", "Ferryman Path");
    options("cmdBrowse", "Browse for the folder that holds Ferryman");
    options("chkGetOnStart", "Check mails on startup");
    options("chkNotify", "Notify me of new mail");
    options("cboBadgeCounts", "Badge counts");
}

void tst_Dialogs::fieldsNamedByTheirLabels()
{
    QFETCH(Dialog, dialog);
    QFETCH(QString, control);
    QFETCH(QString, name);
    const std::unique_ptr<QDialog> dlg = makeDialog(dialog, m_timer);
    if (!dlg)
        QSKIP("no test certificates (openssl)");
    QWidget *w = dlg->findChild<QWidget *>(control);
    QVERIFY2(w, qPrintable(control));
    QCOMPARE(accessibleName(w), name);
    // Where a platform names a combo box itself, it says the same.
    if (auto *combo = qobject_cast<QComboBox *>(w)) {
        QVERIFY(combo->accessibleName().startsWith(name));
        // An editable combo box's line edit reports the same name as the combo box.
        if (combo->lineEdit())
            QCOMPARE(accessibleName(combo->lineEdit()), combo->accessibleName());
    }
    // A label beside a field leads to it (its mnemonic, a click on it).
    int captions = 0;
    const auto labels = dlg->findChildren<QLabel *>();
    for (QLabel *label : labels) {
        if (label->buddy() != w)
            continue;
        ++captions;
        // The label's text, with colons and extra blanks removed, must begin the name.
        QVERIFY2(
            name.startsWith(label->text().simplified().remove(u':').trimmed()), qPrintable(label->text()));
    }
    // Text boxes and combo boxes have exactly one label pointing at them.
    if (qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w))
        QCOMPARE(captions, 1);
}

void tst_Dialogs::everyControlHasAName_data()
{
    QTest::addColumn<Dialog>("dialog");
    QTest::newRow("options") << Dialog::Options;
    QTest::newRow("account setup") << Dialog::Account;
    QTest::newRow("account setup with a certificate") << Dialog::AccountWithCertificate;
    QTest::newRow("account setup's announcing page") << Dialog::Announcing;
}

// Whatever the user can type into or press has a name that says something:
// letters, not just its caption's dots, and not only its role.
void tst_Dialogs::everyControlHasAName()
{
    QFETCH(Dialog, dialog);
    const std::unique_ptr<QDialog> dlg = makeDialog(dialog, m_timer);
    if (!dlg)
        QSKIP("no test certificates (openssl)");
    int checked = 0;
    const auto widgets = dlg->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        // What a user types into or presses: text boxes, combo boxes, buttons and spin boxes.
        const bool control = qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w)
            || qobject_cast<QAbstractButton *>(w) || qobject_cast<QAbstractSpinBox *>(w);
        // Controls that cannot take focus are skipped.
        if (!control || w->focusPolicy() == Qt::NoFocus)
            continue;
        const QString name = accessibleName(w).trimmed();
        const QString what
            = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
        // At least one letter, so a caption made only of dots fails.
        QVERIFY2(std::any_of(name.begin(), name.end(), [](QChar c) { return c.isLetter(); }),
            qPrintable(what + QLatin1String(": \"") + name + u'"'));
        // Names that only repeat the role are rejected, in any case.
        for (const char *meaningless : { "edit", "text", "...", "button", "combo box" })
            QVERIFY2(name.compare(QLatin1String(meaningless), Qt::CaseInsensitive) != 0, qPrintable(what));
        ++checked;
    }
    // The sweep saw the dialog's fields, not an empty list.
    const int fields = dialog == Dialog::Options ? 10 : dialog == Dialog::Announcing ? 7 : 8;
    // At least 10 controls in Options, 7 on the announcing page and 8 in Account Setup.
    QVERIFY2(checked >= fields, qPrintable(QString::number(checked)));
}

// ---- About -----------------------------------------------------------------

void tst_Dialogs::aboutTexts()
{
    // A blue icon, so the centre pixel of picIcon proves the given icon is shown.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::blue);
    frmAbout box { QIcon(pixmap) };
    QCOMPARE(box.windowTitle(), QStringLiteral("About"));
    QCOMPARE(child<QLabel>(&box, "lblTitle")->text(), QStringLiteral("Mailvane"));
    // Built from the MAILVANE_VERSION macro; the pattern below checks that it begins with
    // number.number.
    QCOMPARE(child<QLabel>(&box, "lblVersion")->text(), QStringLiteral("Version " MAILVANE_VERSION));
    QVERIFY(QRegularExpression(QStringLiteral("^Version \\d+\\.\\d+"))
                .match(child<QLabel>(&box, "lblVersion")->text())
                .hasMatch());
    QCOMPARE(child<QLabel>(&box, "lblDisclaimer")->text(),
        QStringLiteral(
            "Mailvane is free software and comes without any warranty, to the extent permitted by "
            "law. You use it at your own risk. Passwords are kept in the desktop's keyring when one "
            "runs; without one they are only scrambled in the settings file, not encrypted: keep your "
            "settings to yourself."));
    // All of it shows.
    auto *disclaimer = child<QLabel>(&box, "lblDisclaimer");
    // The disclaimer is tall enough for all its wrapped lines.
    QVERIFY(disclaimer->heightForWidth(disclaimer->width()) <= disclaimer->height());
    QCOMPARE(
        child<QLabel>(&box, "lblCopy")->text(), QStringLiteral("Write to the maker: maker@mailvane.example"));
    QCOMPARE(child<QLabel>(&box, "lblWeb")->text(), QStringLiteral("www.mailvane.example"));
    // mailLink is the URL that a click on the address opens.
    QCOMPARE(frmAbout::mailLink(), QUrl(QStringLiteral("mailto:maker@mailvane.example")));
    QVERIFY(!child<QLabel>(&box, "picIcon")->pixmap().isNull());
    QCOMPARE(child<QLabel>(&box, "picIcon")->pixmap().toImage().pixelColor(16, 16), QColor(Qt::blue));
    auto *ok = child<QPushButton>(&box, "cmdOK");
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    // OK is the default button.
    QVERIFY(ok->isDefault());
}

void tst_Dialogs::aboutHoverColours()
{
    frmAbout box;
    QVERIFY(showActive(&box));
    auto *copy = child<QLabel>(&box, "lblCopy");
    auto *web = child<QLabel>(&box, "lblWeb");
    // The palette's text colour before any hover.
    const QColor initial = QApplication::palette(copy).color(QPalette::WindowText);
    QCOMPARE(copy->palette().color(QPalette::WindowText), initial);
    QCOMPARE(web->palette().color(QPalette::WindowText), initial);
    const auto colourOf = [](QLabel *l) { return l->palette().color(QPalette::WindowText); };
    const auto centreIn = [&box](QWidget *w) { return w->mapTo(&box, w->rect().center()); };
    // Red on hover, black once the pointer crosses the bare dialog.
    const QColor red(255, 0, 0), black(0, 0, 0);
    // Through the window, as the window system delivers a move.
    const auto moveTo = [&box](QPoint pos) { QTest::mouseMove(box.windowHandle(), pos); };

    // Over the address: it turns red, while the web label stays as it was.
    moveTo(centreIn(copy));
    QTRY_COMPARE(colourOf(copy), red);
    QCOMPARE(colourOf(web), initial);

    moveTo(centreIn(web));
    QTRY_COMPARE(colourOf(web), red);
    QCOMPARE(colourOf(copy), red); // stays red until the pointer crosses the surface

    moveTo(centreIn(child<QLabel>(&box, "lblTitle")));
    // Over the title and the OK button, neither colour resets.
    moveTo(centreIn(child<QPushButton>(&box, "cmdOK")));
    // Lets pending move events land before the colours are read.
    QCoreApplication::processEvents();
    QCOMPARE(colourOf(copy), red);
    QCOMPARE(colourOf(web), red);

    // 3 pixels in from the bottom-left corner, a point with no child, as checked next.
    const QPoint surface(3, box.height() - 3);
    QCOMPARE(box.childAt(surface), nullptr);
    moveTo(surface);
    // Reaching the bare surface turns both labels black.
    QTRY_COMPARE(colourOf(copy), black);
    QCOMPARE(colourOf(web), black);
}

void tst_Dialogs::aboutClicks()
{
    frmAbout box;
    QVERIFY(showActive(&box));
    // A click on the web label opens nothing.
    QTest::mouseClick(child<QLabel>(&box, "lblWeb"), Qt::LeftButton);
    QVERIFY(m_opened.isEmpty());
    QTest::mouseClick(child<QLabel>(&box, "lblCopy"), Qt::LeftButton);
    // A click on the address opens a mail link, and the box stays open.
    QCOMPARE(m_opened, QList<QUrl> { QUrl(QStringLiteral("mailto:maker@mailvane.example")) });
    QVERIFY(box.isVisible());
}

void tst_Dialogs::aboutKeysClose_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Enter") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    QTest::newRow("Escape") << int(Qt::Key_Escape);
}

void tst_Dialogs::aboutKeysClose()
{
    QFETCH(int, key);
    frmAbout box;
    QVERIFY(showActive(&box));
    // The int column is cast back to a key.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    // Return, keypad Enter and Escape all close the box.
    QVERIFY(!box.isVisible());
}

void tst_Dialogs::aboutModalBringsModelessForward()
{
    // The same single-instance rules as Options: a second modeless request brings the open box
    // forward.
    QPointer<frmAbout> modeless = frmAbout::showModeless(nullptr);
    QVERIFY(modeless && modeless->isVisible());
    QCOMPARE(frmAbout::showModeless(nullptr), modeless.data());
    // A modal request while the modeless box is open returns Rejected at once.
    QCOMPARE(frmAbout::showModal(nullptr), int(QDialog::Rejected));
    const auto windows = QApplication::topLevelWidgets();
    QCOMPARE(std::count_if(windows.begin(), windows.end(),
                 [](QWidget *w) { return qobject_cast<frmAbout *>(w) != nullptr; }),
        1);
    child<QPushButton>(modeless, "cmdOK")->click();
    // Polled until the box has been deleted after OK.
    QTRY_VERIFY(modeless.isNull());
    QCOMPARE(frmAbout::openInstance(), nullptr);
}

QTEST_MAIN(tst_Dialogs)
void tst_Dialogs::accountLayout_data()
{
    QTest::addColumn<bool>("certificate");
    QTest::newRow("plain") << false;
    QTest::newRow("with a certificate to review") << true;
}

// Rows added over time (the address search, online accounts, the browser
// sign-in, a certificate) must neither cover one another nor fall off the
// dialog.
void tst_Dialogs::accountLayout()
{
    QFETCH(bool, certificate);
    QByteArray offered;
    if (certificate) {
        // A set of certificates made for this test alone; if making them fails, the test skips
        // with the reason.
        TestCertificates certs;
        if (!certs.create())
            QSKIP(qPrintable(certs.errorString()));
        // The Localhost certificate is read from its PEM file and converted to DER for the dialog.
        QFile pem(certs.certPath(TestCertificates::Kind::Localhost));
        QVERIFY(pem.open(QIODevice::ReadOnly));
        offered = QSslCertificate(pem.readAll()).toDer();
    }
    dialogSlot = 0;
    frmAccountSetUp dlg(
        dialogSlot, [](const QString &) {}, nullptr, offered);
    // Shown, so that child visibility and geometry are real.
    dlg.show();
    QList<QWidget *> shown;
    for (QWidget *w : dlg.findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        // Only shown children that are not windows of their own.
        if (w->isVisible() && !w->isWindow())
            shown << w;
    }
    // More than 15 parts, so the checks run on the real layout.
    QVERIFY(shown.size() > 15);
    const QRect inside = dlg.rect();
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QRect a = shown[i]->geometry();
        QVERIFY2(inside.contains(a), qPrintable(shown[i]->objectName() + QStringLiteral(" off the dialog")));
        for (qsizetype j = i + 1; j < shown.size(); ++j) {
            // The message names both parts and their tops, to show which row moved.
            QVERIFY2(!a.intersects(shown[j]->geometry()),
                qPrintable(shown[i]->objectName() + QStringLiteral(" covers ") + shown[j]->objectName() + u' '
                    + QString::number(a.top()) + u'/' + QString::number(shown[j]->geometry().top())));
        }
    }
}

// The browser sign-in from Account Setup: the dialog's sign-in against a
// loopback authorization server, the test following its page as the
// browser would; the settings file gets where to renew the sign-in and
// never a token, the refresh token goes to the keyring when there is one.
void tst_Dialogs::accountBrowserSignIn_data()
{
    QTest::addColumn<bool>("keyring");
    QTest::addColumn<QString>("status");
    QTest::newRow("keyring") << true << QStringLiteral("Signed in.");
    // Without a keyring, the sign-in holds only for this run.
    QTest::newRow("no keyring") << false
                                << QStringLiteral(
                                       "Signed in for this run only: no keyring to keep the sign-in.");
}

void tst_Dialogs::accountBrowserSignIn()
{
    QFETCH(bool, keyring);
    QFETCH(QString, status);
    m_keyring->setAvailable(keyring);
    // A loopback authorization server, whose pages Browser follows.
    AuthServer server;
    QVERIFY(server.listen());
    Browser browser;
    OAuthTokens tokens;
    // Installed for this test and uninstalled by the guard below, even on an early return.
    OAuthTokens::install(&tokens);
    const auto restore = qScopeGuard([] { OAuthTokens::install(nullptr); });
    // The sign-in opens URLs through the test's Browser.
    tokens.signIn().setOpenBrowser([&](const QUrl &url) { return browser.open(url); });

    dialogSlot = 2;
    // The host of this server, without the port, becomes OAuthHosts.
    WriteSetting(QStringLiteral("2"), QStringLiteral("ServerName"), QStringLiteral("imap.example.org:993"));
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    dlg.show();
    child<QPushButton>(&dlg, "cmdBrowserSignIn")->click();
    // The sign-in dialog is a child of Account Setup, found by name.
    auto *signIn = dlg.findChild<QDialog *>(QStringLiteral("frmBrowserSignIn"));
    QVERIFY(signIn);
    auto *provider = child<QComboBox>(signIn, "cboProvider");
    QCOMPARE(provider->accessibleName(), QStringLiteral("Provider"));
    auto *ok = child<QPushButton>(signIn, "OKButton");
    auto *label = child<QLabel>(signIn, "lblSignInStatus");
    // A preset fills its own addresses; without a client id nothing starts.
    QCOMPARE(provider->currentText(), QStringLiteral("Google"));
    // A preset's token URL cannot be edited.
    QVERIFY(child<QLineEdit>(signIn, "txtTokenUrl")->isReadOnly());
    child<QPushButton>(signIn, "cmdSignIn")->click();
    QCOMPARE(label->text(), QStringLiteral("Sign-in needs a client id (see the README)"));
    // Without a client id, no browser was opened.
    QVERIFY(browser.opened.isEmpty());

    // Other lets every address be entered.
    provider->setCurrentIndex(provider->findText(QStringLiteral("Other")));
    child<QLineEdit>(signIn, "txtClientId")->setText(QStringLiteral("client-1"));
    child<QLineEdit>(signIn, "txtAuthUrl")->setText(server.url(QStringLiteral("/auth")));
    child<QLineEdit>(signIn, "txtTokenUrl")->setText(server.url(QStringLiteral("/token")));
    child<QLineEdit>(signIn, "txtScope")->setText(QStringLiteral("mail"));
    // OK stays disabled until a sign-in succeeds.
    QVERIFY(!ok->isEnabled());
    child<QPushButton>(signIn, "cmdSignIn")->click();
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), status, 10000);
    QVERIFY(ok->isEnabled());
    // The server recorded no problems with the requests it got.
    QCOMPARE(server.problems, QStringList());
    ok->click();
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));

    const QString section = QStringLiteral("2");
    QCOMPARE(ReadSetting(section, QStringLiteral("SignIn")), QStringLiteral("oauth2"));
    QCOMPARE(ReadSetting(section, QStringLiteral("OAuthProvider")), QStringLiteral("other"));
    QCOMPARE(ReadSetting(section, QStringLiteral("OAuthClientId")), QStringLiteral("client-1"));
    QCOMPARE(ReadSetting(section, QStringLiteral("OAuthTokenUrl")), server.url(QStringLiteral("/token")));
    QCOMPARE(ReadSetting(section, QStringLiteral("OAuthScope")), QStringLiteral("mail"));
    QCOMPARE(ReadSetting(section, QStringLiteral("OAuthHosts")), QStringLiteral("imap.example.org"));
    const QByteArray text = storeText();
    // Neither the refresh token rt-1 nor the access token at-1 reaches the file.
    QVERIFY(!text.contains("rt-1") && !text.contains("at-1"));
    // The refresh token goes to the keyring entry oauth2-2, and only when a keyring runs.
    QCOMPARE(
        m_keyring->entries().value(QStringLiteral("oauth2-2")), keyring ? QStringLiteral("rt-1") : QString());
}

namespace {

/// Signs in from `dlg` with the browser dialog's "Other" against `server`;
/// the browser dialog, waiting for its OK, or nullptr.
QDialog *signInWithBrowser(frmAccountSetUp &dlg, const AuthServer &server)
{
    // The same steps as accountBrowserSignIn, without a scope; it waits up to 10 s for OK to be
    // enabled.
    child<QPushButton>(&dlg, "cmdBrowserSignIn")->click();
    auto *signIn = dlg.findChild<QDialog *>(QStringLiteral("frmBrowserSignIn"));
    if (!signIn)
        return nullptr;
    auto *provider = child<QComboBox>(signIn, "cboProvider");
    provider->setCurrentIndex(provider->findText(QStringLiteral("Other")));
    child<QLineEdit>(signIn, "txtClientId")->setText(QStringLiteral("client-1"));
    child<QLineEdit>(signIn, "txtAuthUrl")->setText(server.url(QStringLiteral("/auth")));
    child<QLineEdit>(signIn, "txtTokenUrl")->setText(server.url(QStringLiteral("/token")));
    child<QPushButton>(signIn, "cmdSignIn")->click();
    auto *ok = child<QPushButton>(signIn, "OKButton");
    return QTest::qWaitFor([ok] { return ok->isEnabled(); }, 10000) ? signIn : nullptr;
}

/// What `tokens` hand out for account `section` at `host`.
OAuthResult tokenFor(OAuthTokens &tokens, const QString &section, const QString &host)
{
    // Settings for provider other, tied to host.
    OAuthSettings settings = OAuthSettings::make(QStringLiteral("other"), QStringLiteral("client-1"),
        QStringLiteral("https://auth.example.org/a"), QStringLiteral("https://auth.example.org/t"));
    settings.hosts = QStringList { host };
    std::optional<OAuthResult> got;
    // The answer comes through the callback; the wait lasts up to 5 s, and a timeout gives a
    // default OAuthResult.
    tokens.accessToken(section, settings, host, nullptr, [&](const OAuthResult &r) { got = r; });
    if (!QTest::qWaitFor([&] { return got.has_value(); }, 5000))
        return OAuthResult();
    return *got;
}

} // namespace

void tst_Dialogs::accountBrowserSignInKeptOnlyOnOk_data()
{
    QTest::addColumn<bool>("signInOk"); // OK in the browser dialog, else Cancel
    QTest::addColumn<bool>("setupOk"); // OK in Account Setup, else Cancel
    // There is no row with both OKs, since that case keeps the sign-in, as accountBrowserSignIn
    // checks.
    QTest::newRow("Account Setup cancelled") << true << false;
    QTest::newRow("sign-in dialog cancelled") << false << true;
    QTest::newRow("both cancelled") << false << false;
}

// A sign-in is kept only when Account Setup is saved with it: until then
// the keyring, the settings file and the held tokens know nothing of it.
void tst_Dialogs::accountBrowserSignInKeptOnlyOnOk()
{
    QFETCH(bool, signInOk);
    QFETCH(bool, setupOk);
    m_keyring->setAvailable(true);
    AuthServer server;
    QVERIFY(server.listen());
    Browser browser;
    InstalledTokens tokens;
    tokens.signIn().setOpenBrowser([&](const QUrl &url) { return browser.open(url); });

    dialogSlot = 2;
    const QString section = QStringLiteral("2");
    WriteSetting(section, QStringLiteral("ServerName"), QStringLiteral("imap.example.org"));
    const QByteArray before = storeText();
    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    dlg.show();
    QDialog *signIn = signInWithBrowser(dlg, server);
    QVERIFY(signIn);
    // One token request: the sign-in went through.
    QCOMPARE(server.tokenRequests, 1);
    // Signed in: nothing kept yet.
    QVERIFY(m_keyring->log().filter(QStringLiteral("oauth2")).isEmpty());
    child<QPushButton>(signIn, signInOk ? "OKButton" : "CancelButton")->click();
    child<QPushButton>(&dlg, setupOk ? "OKButton" : "CancelButton")->click();
    QCOMPARE(dlg.result(), int(setupOk ? QDialog::Accepted : QDialog::Rejected));

    // The keyring was never written and holds nothing.
    QVERIFY(m_keyring->entries().isEmpty());
    QVERIFY(m_keyring->log().filter(QStringLiteral("write")).isEmpty());
    // A cancelled Account Setup leaves the file as it was.
    if (!setupOk)
        QCOMPARE(storeText(), before);
    QVERIFY(!storeText().contains("OAuth"));
    // A saved Account Setup without the sign-in dialog's OK writes auto, not oauth2.
    QCOMPARE(ReadSetting(section, QStringLiteral("SignIn")), setupOk ? QStringLiteral("auto") : QString());
    // No access token held either: a token for the account needs a new sign-in.
    QCOMPARE(
        tokenFor(tokens, section, QStringLiteral("imap.example.org")).status, OAuthResult::Status::Expired);
}

void tst_Dialogs::accountOAuthFollowsTheSignIn_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("hosts"); // stored before
    QTest::addColumn<QString>("choose"); // the sign-in chosen
    QTest::addColumn<QString>("written"); // OAuthHosts afterwards; "-": no OAuth key left
    // Choosing a sign-in other than OAuth2 drops every OAuth key.
    QTest::newRow("other: automatic chosen") << "other"
                                             << "imap.example.org"
                                             << "Automatic"
                                             << "-";
    QTest::newRow("Google's: PLAIN chosen") << "google"
                                            << ""
                                            << "PLAIN"
                                            << "-";
    // With no hosts stored, a kept sign-in is tied to the server it was made for, not to the new
    // one.
    QTest::newRow("other, servers not stored: tied to the old server") << "other"
                                                                       << ""
                                                                       << "OAuth2"
                                                                       << "imap.example.org";
    // A preset provider with no hosts stored is tied to the preset's own servers.
    QTest::newRow("Google's, servers not stored: tied to Google's") << "google"
                                                                    << ""
                                                                    << "OAuth2"
                                                                    << "imap.gmail.com pop.gmail.com";
    // Stored hosts are kept as they are.
    QTest::newRow("servers stored: kept") << "other"
                                          << "imap.example.org"
                                          << "OAuth2"
                                          << "imap.example.org";
}

// An account that stops signing in with the browser keeps none of it; one
// that keeps it has its token tied to the servers it was for, whatever
// server is saved with it.
void tst_Dialogs::accountOAuthFollowsTheSignIn()
{
    QFETCH(QString, provider);
    QFETCH(QString, hosts);
    QFETCH(QString, choose);
    QFETCH(QString, written);
    m_keyring->setAvailable(true);
    InstalledTokens tokens;
    dialogSlot = 1;
    const QString section = QStringLiteral("1");
    // An account already signed in with OAuth2.
    QList<QPair<QString, QString>> stored { { QStringLiteral("ServerName"),
                                                QStringLiteral("imap.example.org") },
        { QStringLiteral("Protocol"), QStringLiteral("imap") },
        { QStringLiteral("SignIn"), QStringLiteral("oauth2") }, { QStringLiteral("OAuthProvider"), provider },
        { QStringLiteral("OAuthClientId"), QStringLiteral("id") } };
    if (!hosts.isEmpty())
        stored.append({ QStringLiteral("OAuthHosts"), hosts });
    WriteSettings(section, stored);
    bool kept = false;
    // Puts a signed-in token pair in place and waits until it is kept.
    tokens.store(section, signedInTokens(QStringLiteral("at-1"), QStringLiteral("rt-1")), this,
        [&](bool) { kept = true; });
    QTRY_VERIFY(kept);

    frmAccountSetUp dlg(dialogSlot, [](const QString &) {});
    // A new server, so the test can tell hosts that were kept from hosts taken from the new name.
    child<QLineEdit>(&dlg, "txtServerName")->setText(QStringLiteral("imap.elsewhere.example"));
    auto *signIn = child<QComboBox>(&dlg, "cboSignIn");
    signIn->setCurrentIndex(signIn->findText(choose));
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(ReadSetting(section, QStringLiteral("ServerName")), QStringLiteral("imap.elsewhere.example"));

    const QString key = OAuthTokens::keyringKey(section);
    if (written == QLatin1String("-")) {
        // No OAuth key is left in the file, there is no keyring entry, and no token is handed out.
        QVERIFY2(!storeText().contains("OAuth"), storeText().constData());
        QVERIFY(!m_keyring->entries().contains(key));
        QCOMPARE(tokenFor(tokens, section, QStringLiteral("imap.example.org")).status,
            OAuthResult::Status::Expired);
    } else {
        // The kept hosts, the provider and the refresh token all stay.
        QCOMPARE(ReadSetting(section, QStringLiteral("OAuthHosts")), written);
        QCOMPARE(ReadSetting(section, QStringLiteral("OAuthProvider")), provider);
        QCOMPARE(m_keyring->entries().value(key), QStringLiteral("rt-1"));
    }
}

#include "tst_dialogs.moc"
