/*
 * Sets up and tears down what each main-window test runs against. initTestCase() checks the
 * private home once and installs the scripted message boxes. init() clears the boxes, makes fresh
 * fakes, installs them into their global hooks and points XDG_STATE_HOME at a new temporary
 * folder. cleanup() uninstalls each hook before freeing its fake and restores the variable.
 * services() and makeWindow() wire a window to the members, and the lambdas read them at call
 * time, so a test may still change linkUp, hangUpCode or now after the window exists.
 */
#include "windowfixture.h"

#include "messagebox.h"
#include "privatehome.h"
#include "settingsstore.h"

#include <QApplication>
#include <QDialog>
#include <QFile>

bool WindowFixture::initTestCase()
{
    // Never the user's own home, settings or buses, also when run by hand.
    m_problem = PrivateHome::problem({ SettingsFilePath() });
    // On a problem the boxes stay uninstalled and init() should not be reached.
    if (!m_problem.isEmpty())
        return false;
    MessageBoxes::install(&boxes);
    return true;
}

bool WindowFixture::init()
{
    // Every test starts without a settings file.
    QFile::remove(SettingsFilePath());
    boxes.shown.clear();
    boxes.answers.clear();
    boxes.onShow = {};
    boxes.hold = false;
    boxes.held.clear();
    periodic = std::make_unique<ManualPeriodicTimer>();
    tray = std::make_unique<FakeTrayIcon>();
    notifier = std::make_unique<FakeNotifier>();
    notifier->isAvailable = false;
    keyring = std::make_unique<FakeKeyring>();
    keyring->setAvailable(false);
    Keyring::install(keyring.get());
    // Owned by the fixture through a raw pointer; cleanup() deletes it.
    launcher = new FakeProcessLauncher;
    ProcessLauncher::install(launcher);
    // Never a real mail client, whatever a test's settings say.
    programs = std::make_unique<FakeProgramStarter>();
    ProgramStarter::install(programs.get());
    desktop = std::make_unique<FakeDesktopLauncher>();
    DesktopLauncher::install(desktop.get());
    // A connection by a name that was never connected, so no bus event moves the watcher.
    watcher = std::make_unique<NetworkWatcher>(QDBusConnection(QStringLiteral("no bus")));
    // Invalid, so services() leaves the window on its own clock unless a test sets a time.
    now = QDateTime();
    linkUp = true;
    hangUpCode = 0;
    probes = hangUps = ends = 0;
    // Saved before it is overwritten below, so cleanup() can put it back.
    m_savedState = qgetenv("XDG_STATE_HOME");
    state = std::make_unique<QTemporaryDir>();
    if (!state->isValid()) {
        m_problem = QStringLiteral("no temporary folder");
        return false;
    }
    qputenv("XDG_STATE_HOME", QFile::encodeName(state->path()));
    return true;
}

void WindowFixture::cleanup()
{
    // Dialogs a test left open would otherwise survive into the next test.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (qobject_cast<QDialog *>(w))
            delete w;
    }
    // Each hook is emptied before its fake is freed, so no hook points at a deleted object.
    ProcessLauncher::install(nullptr);
    delete launcher;
    launcher = nullptr;
    ProgramStarter::install(nullptr);
    programs.reset();
    DesktopLauncher::install(nullptr);
    desktop.reset();
    Keyring::install(nullptr);
    keyring.reset();
    watcher.reset();
    notifier.reset();
    tray.reset();
    periodic.reset();
    QFile::remove(SettingsFilePath());
    // Restored before the folder it named is removed.
    qputenv("XDG_STATE_HOME", m_savedState);
    state.reset();
}

MailWindowServices WindowFixture::services(bool withLink)
{
    MailWindowServices services;
    services.periodicTimer = periodic.get();
    services.notifier = notifier.get();
    services.trayIcon = tray.get();
    services.networkWatcher = watcher.get();
    // Without the link, both dial-up hooks stay unset and the window uses its own.
    if (withLink) {
        services.isDialUpConnected = [this] {
            ++probes;
            return linkUp;
        };
        services.hangUpDialUp = [this] {
            ++hangUps;
            return hangUpCode;
        };
    }
    // Always replaced, so the window ending the program only counts into ends.
    services.endProgram = [this] { ++ends; };
    if (now.isValid())
        services.now = [this] { return now; };
    return services;
}

std::unique_ptr<frmMail> WindowFixture::makeWindow(bool withLink)
{
    return std::make_unique<frmMail>(services(withLink));
}
