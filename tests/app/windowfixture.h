#pragma once

#include "desktoplauncher.h"
#include "frmmail.h"
#include "keyring.h"
#include "link.h"
#include "notifier.h"
#include "process.h"
#include "scriptedboxes.h"
#include "timers.h"
#include "tray.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QTemporaryDir>

#include <memory>

/// What every main-window test stands on: scripted message boxes, a periodic
/// timer fired by hand, a fake notification area, notifier, keyring and
/// process launcher, a network watcher only the test moves, a fresh folder
/// for the ids already announced and an empty settings file; and windows
/// wired to all of them. A test class calls initTestCase(), init() and
/// cleanup() from its own and changes the members between init() and
/// makeWindow().
class WindowFixture
{
public:
    /// Checks the private home and installs the message boxes; false when
    /// the private home is not in place (problem() says why).
    bool initTestCase();
    /// Fresh fakes and settings for one test; false when something could
    /// not be set up.
    bool init();
    void cleanup();
    QString problem() const { return m_problem; }

    /// The services of a window wired to the fakes. `withLink` false leaves
    /// the dial-up probe and hang-up to the system's.
    MailWindowServices services(bool withLink = true);
    std::unique_ptr<frmMail> makeWindow(bool withLink = true);

    ScriptedBoxes boxes;
    std::unique_ptr<ManualPeriodicTimer> periodic;
    std::unique_ptr<FakeTrayIcon> tray;
    /// Unavailable unless a test says so: the question of old.
    std::unique_ptr<FakeNotifier> notifier;
    /// Unavailable unless a test says so: never the desktop's keyring.
    std::unique_ptr<FakeKeyring> keyring;
    FakeProcessLauncher *launcher = nullptr;
    /// What the mail client entries start and open.
    std::unique_ptr<FakeProgramStarter> programs;
    std::unique_ptr<FakeDesktopLauncher> desktop;
    /// On no bus: only a test says the network came back.
    std::unique_ptr<NetworkWatcher> watcher;
    /// The window's clock; invalid: the real one.
    QDateTime now;
    bool linkUp = true;
    int hangUpCode = 0;
    int probes = 0;
    int hangUps = 0;
    int ends = 0;
    /// Where the ids already announced are kept: fresh for every test.
    std::unique_ptr<QTemporaryDir> state;

private:
    QByteArray m_savedState;
    QString m_problem;
};
