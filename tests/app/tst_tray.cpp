/*
 * Tests the notification-area icon, its pop-up menu, and what hiding, minimising, resizing and
 * exiting the main window do to the icon and to the process priority. WindowFixture supplies a
 * fake tray, notifier, program list, launcher, desktop and scripted message boxes. FakePriority is
 * installed once for the whole run and records priority changes instead of making them. makeWindow
 * loads a window, optionally shows it, and then resets that record, so each case counts only its
 * own changes. Most cases drive the fake tray's activate with a reason and a time in milliseconds,
 * as the system would report a click.
 */
#include "badgecounts.h"
#include "checkcycle.h"
#include "desktoptray.h"
#include "frmabout.h"
#include "frmmail.h"
#include "frmoptions.h"
#include "messagebox.h"
#include "popctrl.h"
#include "priority.h"
#include "privatehome.h"
#include "process.h"
#include "scriptedboxes.h"
#include "settingsstore.h"
#include "timers.h"
#include "tray.h"
#include "windowfixture.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <memory>

MAILVANE_PRIVATE_HOME()

namespace {

using Reason = QSystemTrayIcon::ActivationReason;
/// One activation as the system reports it: what, and when (ms).
using Activation = QPair<int, qint64>;

/// Records the priority changes instead of making them.
class FakePriority final : public Priority
{
public:
    // Counts the call and records the level, so a case can check both how often and where the
    // priority ended.
    void setLowest() override
    {
        ++lowestCalls;
        m_level = Level::Lowest;
    }
    void setNormal() override
    {
        ++normalCalls;
        m_level = Level::Normal;
    }
    Level level() const override { return m_level; }
    // Sets a starting level without counting it and zeroes both counters, so a case can start a
    // hidden window at Lowest and count only what follows.
    void reset(Level level)
    {
        m_level = level;
        lowestCalls = normalCalls = 0;
    }

    int lowestCalls = 0;
    int normalCalls = 0;

private:
    // Starts at Normal, the level of a visible window.
    Level m_level = Level::Normal;
};

// The exact text the exit question is expected to show.
const QString ReallyQuit = QStringLiteral("Really want to quit?");

// Returns the open Options dialog for "Options" and the About dialog for any other name; the cases
// expect null once the dialog has closed.
QWidget *openDialog(const QString &which)
{
    if (which == QLatin1String("Options"))
        return frmOptions::openInstance();
    return frmAbout::openInstance();
}

/// Minimises or restores the window the way the user's title-bar click
/// does: through the window system, which then reports the new state.
void changedByUser(QWidget *window, Qt::WindowStates state)
{
    window->windowHandle()->setWindowStates(state);
}

} // namespace

// Lets QList<Activation> be a data column that QFETCH can read.
Q_DECLARE_METATYPE(QList<Activation>)

/// The notification-area icon, its menu, and what minimising and resizing
/// the main window do, through a fake notification area and fake priorities.
class TestTray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void clickCounter_data();
    void clickCounter();
    void systemIconUnavailableBeforeShown();

    void loadAddsIconFirst();
    void popupMenuEntries();
    void mailClientFromMenu_data();
    void mailClientFromMenu();
    void newCountsUntilLooked_data();
    void newCountsUntilLooked();
    void leftClickToggles_data();
    void leftClickToggles();
    void doubleClickEndsAsItWas_data();
    void doubleClickEndsAsItWas();
    void rightClickShowsMenu_data();
    void rightClickShowsMenu();
    void rightClickBringsWindowForward();
    void showOnVisibleWindowChangesNothing();
    void minimiseHidesAndShowsNormal();
    void minimiseWithoutNotificationArea();
    void startHidden_data();
    void startHidden();
    void areaComesOrGoes_data();
    void areaComesOrGoes();
    void sizeChange_data();
    void sizeChange();
    void dialogs_data();
    void dialogs();
    void exitFromTrayMenu_data();
    void exitFromTrayMenu();
    void iconRemovedOnceOnEveryExitPath_data();
    void iconRemovedOnceOnEveryExitPath();

private:
    /// A loaded window, shown or not.
    std::unique_ptr<frmMail> makeWindow(bool shown = true);

    // Gives every case windows, settings and fakes, and is reset by init() and cleanup().
    WindowFixture m_fx;
    FakePriority m_priority;
};

void TestTray::initTestCase()
{
    QVERIFY2(m_fx.initTestCase(), qPrintable(m_fx.problem()));
    // Every window made in this run changes priority through this fake, which lives as long as the
    // test object.
    Priority::install(&m_priority);
}

void TestTray::init()
{
    QVERIFY2(m_fx.init(), qPrintable(m_fx.problem()));
    // No way out: nothing a test does here reaches a server.
    m_fx.linkUp = false;
    // Each case starts from Normal with zero counts.
    m_priority.reset(Priority::Level::Normal);
}

void TestTray::cleanup()
{
    m_fx.cleanup();
}

std::unique_ptr<frmMail> TestTray::makeWindow(bool shown)
{
    auto w = m_fx.makeWindow();
    // Form_Load is what shows the tray icon and starts the periodic timer (see loadAddsIconFirst).
    w->Form_Load();
    if (shown) {
        w->show();
        // A window that never becomes exposed gives null, which is why every caller checks the
        // pointer with QVERIFY.
        if (!QTest::qWaitForWindowExposed(w.get()))
            return nullptr;
    }
    // Loading and showing may already change the priority, so the record is cleared again
    // afterwards.
    m_priority.reset(Priority::Level::Normal);
    return w;
}

void TestTray::clickCounter_data()
{
    // Each activation is a pair of reason and time in ms; clicks holds what leftClicks returns for
    // each one, with a 400 ms double-click interval.
    QTest::addColumn<QList<Activation>>("activations");
    QTest::addColumn<QList<int>>("clicks");
    const int T = QSystemTrayIcon::Trigger, D = QSystemTrayIcon::DoubleClick;
    QTest::newRow("single click") << QList<Activation> { { T, 0 } } << QList<int> { 1 };
    // The second Trigger already counted the second click, so the DoubleClick adds 0.
    QTest::newRow("double-click, Trigger for each click")
        << QList<Activation> { { T, 0 }, { T, 250 }, { D, 250 } } << QList<int> { 1, 1, 0 };
    // The DoubleClick supplies the click that has no Trigger: 1.
    QTest::newRow("double-click, Trigger for the first click only")
        << QList<Activation> { { T, 0 }, { D, 250 } } << QList<int> { 1, 1 };
    // A DoubleClick with no Trigger before it counts both clicks: 2.
    QTest::newRow("double-click reported alone") << QList<Activation> { { D, 0 } } << QList<int> { 2 };
    // A click long before is not part of the double-click.
    QTest::newRow("earlier single click, then double-click of the second kind")
        << QList<Activation> { { T, 0 }, { T, 5000 }, { D, 5200 } } << QList<int> { 1, 1, 1 };
    // The Trigger at 300 comes only 100 ms after the first DoubleClick, yet it starts a new pair,
    // so a finished double-click is never paired again.
    QTest::newRow("two double-clicks in a row") << QList<Activation> { { T, 0 }, { T, 200 }, { D, 200 },
        { T, 300 }, { T, 500 }, { D, 500 } } << QList<int> { 1, 1, 0, 1, 1, 0 };
    // Right, middle and unknown activations are never left clicks.
    QTest::newRow("right and middle button") << QList<Activation> { { QSystemTrayIcon::Context, 0 },
        { QSystemTrayIcon::MiddleClick, 10 }, { QSystemTrayIcon::Unknown, 20 } }
                                             << QList<int> { 0, 0, 0 };
}

void TestTray::clickCounter()
{
    QFETCH(QList<Activation>, activations);
    QFETCH(QList<int>, clicks);
    TrayClickCounter counter;
    QList<int> got;
    for (const Activation &a : activations)
        got.append(counter.leftClicks(Reason(a.first), a.second, 400));
    QCOMPARE(got, clicks);
}

// An icon that was never shown reports itself unavailable, and calling remove on it leaves it that
// way.
void TestTray::systemIconUnavailableBeforeShown()
{
    SystemTrayIcon icon;
    QVERIFY(!icon.isAvailable());
    icon.remove();
    QVERIFY(!icon.isAvailable());
    // The test's session bus goes nowhere: no watcher, no item.
    DesktopTrayIcon desktop;
    QVERIFY(!desktop.isAvailable());
    desktop.remove();
    QVERIFY(!desktop.isAvailable());
    // With nothing on the bus to register with, the desktop icon has no place.
    QCOMPARE(desktop.place(), DesktopTrayIcon::Place::None);
}

void TestTray::loadAddsIconFirst()
{
    WriteSetting("Options", "Interval", "5");
    WriteSetting("0", "Default", "Work");
    // The starting values are the opposite of the expected ones, so the checks pass only if the
    // hook really ran.
    bool timerActiveAtShow = true;
    QString nameAtShow = QStringLiteral("unset");
    frmMail *window = nullptr;
    m_fx.tray->onShow = [&] {
        timerActiveAtShow = m_fx.periodic->isActive();
        // window is still null while w is being constructed, so an icon shown during construction
        // would record "no window".
        nameAtShow = window ? window->mail(0)->AccountName() : QStringLiteral("no window");
    };
    frmMail w(m_fx.services());
    window = &w;
    // Constructing the window alone shows no icon.
    QCOMPARE(m_fx.tray->showCount, 0);

    w.Form_Load();
    QCOMPARE(m_fx.tray->showCount, 1);
    QVERIFY(m_fx.tray->shown);
    QCOMPARE(m_fx.tray->toolTip, QStringLiteral("Mailvane"));
    QVERIFY(!m_fx.tray->icon.isNull());
    // The same cache key means the tray shows the window's own icon, not a copy drawn separately.
    QCOMPARE(m_fx.tray->icon.cacheKey(), w.windowIcon().cacheKey());
    // Before the periodic timer and before any setting was read.
    QVERIFY(!timerActiveAtShow);
    QCOMPARE(nameAtShow, QString());
    QVERIFY(m_fx.periodic->isActive());
    QCOMPARE(w.mail(0)->AccountName(), QStringLiteral("Work"));
    // The window uses the fixture's fake tray, not an icon of its own.
    QCOMPARE(&w.trayIcon(), static_cast<TrayIcon *>(m_fx.tray.get()));
    QCOMPARE(m_fx.tray->contextMenu(), w.mnuPopup);
    QCOMPARE(m_fx.tray->removeCount, 0);
}

void TestTray::popupMenuEntries()
{
    // Separators become "-" and other entries become objectName=text, which pins both the names
    // that findChild uses elsewhere and the captions.
    auto w = makeWindow(false);
    QStringList entries;
    for (QAction *a : w->mnuPopup->actions())
        entries.append(a->isSeparator() ? QStringLiteral("-") : a->objectName() + '=' + a->text());
    QCOMPARE(entries,
        (QStringList { "mnuShow=Show", "-", "mnuCheck=Check now", "mnuMailClient=Open mail client",
            "mnuQuietHour=Quiet for 1 hour", "mnuQuietTomorrow=Quiet until tomorrow", "mnuNotQuiet=Not quiet",
            "mnuOptions1=Options", "mnuAbout1=About", "-", "mnuExit1=Exit" }));
    // No entry is the default action, so none is marked out in the menu.
    QVERIFY(!w->mnuPopup->defaultAction());
    // The pop-up menu is not part of the menu bar.
    QStringList bar;
    for (QAction *a : w->menuBar()->actions())
        bar.append(a->text());
    QCOMPARE(bar, (QStringList { "E&xit", "&Options", "&About" }));
}

void TestTray::mailClientFromMenu_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("started");
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QStringList>("boxes");
    // %a becomes the account's user name, and the quotes group "to=%a" into one argument and are
    // dropped.
    QTest::newRow("own command") << "mua --compose \"to=%a\"" << QStringList { "mua" }
                                 << QStringList { "mua", "--compose", "to=bob@example.org" } << QStringList()
                                 << QStringList();
    // A program missing from the installed list starts nothing and shows one message box instead.
    QTest::newRow("missing program") << "mua %a" << QStringList() << QStringList() << QStringList()
                                     << QStringList { "The mail client \"mua\" was not found." };
    // An empty command hands a bare mailto: URL to the desktop, and no program is started
    // directly.
    QTest::newRow("desktop's mail program")
        << "" << QStringList() << QStringList() << QStringList { "mailto:" } << QStringList();
}

void TestTray::mailClientFromMenu()
{
    QFETCH(QString, command);
    QFETCH(QStringList, installed);
    QFETCH(QStringList, started);
    QFETCH(QStringList, opened);
    QFETCH(QStringList, boxes);
    WriteSetting("0", "Default", "Work");
    WriteSetting("0", "UserName", "bob@example.org");
    WriteSetting("0", "MailClient", command);
    // The fake program list reports only these names as found.
    m_fx.programs->installed = installed;
    auto w = makeWindow(false);
    w->mnuPopup->findChild<QAction *>("mnuMailClient")->trigger();
    QCOMPARE(
        m_fx.programs->started, started.isEmpty() ? QList<QStringList>() : QList<QStringList> { started });
    QStringList urls;
    for (const QUrl &url : m_fx.desktop->opened)
        urls << url.toString();
    QCOMPARE(urls, opened);
    QCOMPARE(m_fx.boxes.texts(), boxes);
}

void TestTray::newCountsUntilLooked_data()
{
    QTest::addColumn<QString>("look");
    QTest::newRow("Show") << "Show";
    QTest::newRow("tray click") << "tray click";
    QTest::newRow("notification") << "notification";
}

void TestTray::newCountsUntilLooked()
{
    QFETCH(QString, look);
    // Badges count messages that are new since the user last looked, not all unread ones.
    WriteSetting("Options", "BadgeCounts", "new");
    m_fx.notifier->isAvailable = true;
    auto w = makeWindow(true);
    QVERIFY(w);
    BadgeCounts &badges = w->badges();
    QSignalSpy changed(&badges, &BadgeCounts::changed);
    w->mail(0)->setTotalMails(3);
    w->mail(2)->setTotalMails(1);
    // Told while the window shows: the user sees it there.
    emit w->cycle().announceNewMail({ { 0, 3, "A", "shown" } });
    // A Trigger at time 0 hides the shown window, so the next announcement arrives while it is
    // hidden.
    m_fx.tray->activate(QSystemTrayIcon::Trigger, 0);
    QVERIFY(!w->isVisible());
    // Two announcements for account 0 and one for account 2 give new counts of 2 and 1, and a
    // total of 3.
    emit w->cycle().announceNewMail({ { 0, 2, "B", "one" }, { 0, 3, "C", "two" }, { 2, 1, "D", "three" } });
    QTRY_COMPARE(changed.size(), 1);
    QCOMPARE(changed.last().first().value<qint64>(), qint64(3));
    QCOMPARE(badges.total(), qint64(3));
    QCOMPARE(badges.newCount(0), 2);
    QCOMPARE(badges.newCount(2), 1);
    // Read elsewhere: what left the unread count is no longer new.
    w->mail(0)->setTotalMails(1);
    QTRY_COMPARE(changed.size(), 2);
    QCOMPARE(badges.total(), qint64(2));
    // Only the announcement made while the window was hidden raised a notification.
    QCOMPARE(m_fx.notifier->shown.size(), 1);

    if (look == QLatin1String("Show"))
        w->mnuPopup->findChild<QAction *>("mnuShow")->trigger();
    else if (look == QLatin1String("tray click"))
        m_fx.tray->activate(QSystemTrayIcon::Trigger, 5000);
    else
        m_fx.notifier->activate();
    QVERIFY(w->isVisible());
    // Looking by any of the three ways clears every new count at once.
    QTRY_COMPARE(changed.size(), 3);
    QCOMPARE(changed.last().first().value<qint64>(), qint64(0));
    QCOMPARE(badges.total(), qint64(0));
    QCOMPARE(badges.newCount(0), 0);
    QCOMPARE(badges.newCount(2), 0);
    // Counting unread messages instead, the badges show them all again.
    WriteSetting("Options", "BadgeCounts", "unread");
    // Both accounts still hold one unread message each, so the unread total is 1 + 1 = 2.
    QCOMPARE(badges.total(), qint64(2));
}

void TestTray::leftClickToggles_data()
{
    QTest::addColumn<bool>("startVisible");
    QTest::addColumn<bool>("covered");
    QTest::newRow("visible") << true << false;
    QTest::newRow("visible, covered by another window") << true << true;
    QTest::newRow("hidden") << false << false;
}

void TestTray::leftClickToggles()
{
    QFETCH(bool, startVisible);
    QFETCH(bool, covered);
    auto w = makeWindow(true);
    QVERIFY(w);
    const QRect place = w->geometry();
    if (!startVisible) {
        w->hide();
        // A hidden window is expected to run at Lowest, so the record starts there.
        m_priority.reset(Priority::Level::Lowest);
    }
    QWidget cover;
    // Another window lying over the main one must not change the click's effect: a visible window
    // still hides rather than being raised.
    if (covered) {
        cover.setGeometry(place.adjusted(-20, -20, 20, 20));
        cover.show();
        cover.raise();
        cover.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
    }

    m_fx.tray->activate(QSystemTrayIcon::Trigger, 0);
    QCOMPARE(w->isVisible(), !startVisible);
    // Hidden: the checks yield to other work; shown: normal again at once.
    QCOMPARE(m_priority.level(), startVisible ? Priority::Level::Lowest : Priority::Level::Normal);

    // 5000 ms after the first click, well outside the double-click interval, so this is a second
    // single click.
    m_fx.tray->activate(QSystemTrayIcon::Trigger, 5000);
    QCOMPARE(w->isVisible(), startVisible);
    QVERIFY(!w->isMinimized());
    // The round trip through hiding keeps the window's size and leaves it unminimised.
    QCOMPARE(w->geometry().size(), place.size());
    QCOMPARE(m_fx.tray->menuShownCount, 0);
}

void TestTray::doubleClickEndsAsItWas_data()
{
    QTest::addColumn<bool>("startVisible");
    QTest::addColumn<QList<Activation>>("activations");
    const int T = QSystemTrayIcon::Trigger, D = QSystemTrayIcon::DoubleClick;
    // The clicks are 250 ms apart, inside the interval, reported in the three ways a system may
    // report a double-click.
    const QList<Activation> eachClick { { T, 1000 }, { T, 1250 }, { D, 1250 } };
    const QList<Activation> firstClickOnly { { T, 1000 }, { D, 1250 } };
    QTest::newRow("visible, Trigger for each click") << true << eachClick;
    QTest::newRow("hidden, Trigger for each click") << false << eachClick;
    QTest::newRow("visible, Trigger for the first click only") << true << firstClickOnly;
    QTest::newRow("hidden, double-click reported alone") << false << QList<Activation> { { D, 1000 } };
}

void TestTray::doubleClickEndsAsItWas()
{
    QFETCH(bool, startVisible);
    QFETCH(QList<Activation>, activations);
    auto w = makeWindow(true);
    QVERIFY(w);
    if (!startVisible)
        w->hide();
    QSignalSpy clicks(m_fx.tray.get(), &TrayIcon::leftClicked);
    for (const Activation &a : activations)
        m_fx.tray->activate(Reason(a.first), a.second);
    // Every form gives exactly two left clicks, and two toggles leave the window as it started.
    QCOMPARE(clicks.count(), 2);
    QCOMPARE(w->isVisible(), startVisible);
    QCOMPARE(m_fx.tray->menuShownCount, 0);
}

void TestTray::rightClickShowsMenu_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("visibleAfter");
    QTest::newRow("menu dismissed") << QString() << false;
    QTest::newRow("Check now") << "mnuCheck" << false;
    QTest::newRow("Show") << "mnuShow" << true;
}

void TestTray::rightClickShowsMenu()
{
    QFETCH(QString, entry);
    QFETCH(bool, visibleAfter);
    auto w = makeWindow(true);
    QVERIFY(w);
    m_fx.tray->activate(QSystemTrayIcon::Trigger, 0);
    QVERIFY(!w->isVisible());
    // The window is hidden now, so the record starts at the level a hidden window runs at.
    m_priority.reset(Priority::Level::Lowest);

    // A Context activation opens the pop-up menu at the reported point and leaves the hidden
    // window hidden.
    m_fx.tray->activate(QSystemTrayIcon::Context, 100, QPoint(640, 470));
    QCOMPARE(m_fx.tray->menuShownCount, 1);
    QCOMPARE(m_fx.tray->menuShownAt, QPoint(640, 470));
    QCOMPARE(m_fx.tray->contextMenu(), w->mnuPopup);
    QVERIFY(!w->isVisible());

    if (!entry.isEmpty()) {
        auto *action = w->mnuPopup->findChild<QAction *>(entry);
        QVERIFY(action);
        action->trigger();
    }
    QCOMPARE(w->isVisible(), visibleAfter);
    // Show brings the window back unminimised and at Normal priority.
    if (visibleAfter) {
        QCOMPARE(w->windowState() & Qt::WindowMinimized, Qt::WindowStates());
        QCOMPARE(m_priority.level(), Priority::Level::Normal);
    }
    // "Check now" is GO: with no dial-up link it says so, the window stays hidden.
    QCOMPARE(m_fx.boxes.texts(),
        entry == QLatin1String("mnuCheck") ? QStringList { "You're not connected!" } : QStringList());
}

void TestTray::rightClickBringsWindowForward()
{
    auto w = makeWindow(true);
    QVERIFY(w);
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));

    // A right click brings a visible window forward even when another window is active, and still
    // opens the menu.
    m_fx.tray->activate(QSystemTrayIcon::Context, 0, QPoint(10, 10));
    QTRY_COMPARE(QApplication::activeWindow(), w.get());
    QCOMPARE(m_fx.tray->menuShownCount, 1);
}

void TestTray::showOnVisibleWindowChangesNothing()
{
    auto w = makeWindow(true);
    QVERIFY(w);
    const QRect place = w->geometry();
    const Qt::WindowStates state = w->windowState();
    w->mnuShow->trigger();
    QVERIFY(w->isVisible());
    QCOMPARE(w->geometry(), place);
    QCOMPARE(w->windowState(), state);
    // Show on a window that is already visible makes no priority call at all, not even one to
    // Normal.
    QCOMPARE(m_priority.lowestCalls + m_priority.normalCalls, 0);
}

void TestTray::minimiseHidesAndShowsNormal()
{
    auto w = makeWindow(true);
    QVERIFY(w);
    const QSize size = w->size();

    // The state change reaches the widget through the window system, hence the waiting checks
    // after it.
    changedByUser(w.get(), Qt::WindowMinimized);
    // Minimising hides the window to the icon rather than leaving it minimised.
    QTRY_VERIFY(!w->isVisible());
    QVERIFY(!w->isMinimized());
    QCOMPARE(m_priority.level(), Priority::Level::Lowest);
    // Exactly one switch to Lowest for one minimise.
    QCOMPARE(m_priority.lowestCalls, 1);
    QVERIFY(m_fx.tray->shown);

    // Back from the icon at its normal size, never minimised.
    m_fx.tray->activate(QSystemTrayIcon::Trigger, 0);
    QVERIFY(w->isVisible());
    QVERIFY(!w->isMinimized());
    QCOMPARE(w->windowState() & Qt::WindowMinimized, Qt::WindowStates());
    QCOMPARE(w->size(), size);
}

void TestTray::minimiseWithoutNotificationArea()
{
    // Set before the window is made, so the window starts out with no notification area.
    m_fx.tray->available = false;
    auto w = makeWindow(true);
    QVERIFY(w);
    changedByUser(w.get(), Qt::WindowMinimized);
    // Nothing could bring a hidden window back: it stays an ordinary minimised one.
    QTRY_VERIFY(w->isMinimized());
    QVERIFY(w->isVisible());
    QCOMPARE(m_priority.lowestCalls, 0);
    QCOMPARE(m_priority.level(), Priority::Level::Normal);

    changedByUser(w.get(), Qt::WindowNoState);
    QTRY_VERIFY(!w->isMinimized());
    QVERIFY(w->isVisible());
    QCOMPARE(m_priority.lowestCalls, 0);
}

void TestTray::startHidden_data()
{
    QTest::addColumn<bool>("area");
    QTest::newRow("notification area") << true;
    QTest::newRow("no notification area") << false;
}

void TestTray::startHidden()
{
    QFETCH(bool, area);
    // Set before the window is made, because startHidden decides from the area's availability.
    m_fx.tray->available = area;
    auto w = makeWindow(false);
    QVERIFY(w);
    // "--hidden": only the icon, unless nothing could bring the window back.
    QCOMPARE(w->startHidden(), area);
    QVERIFY(!w->isVisible());
    QVERIFY(m_fx.tray->shown);
    // Only a window that really starts hidden drops to Lowest.
    QCOMPARE(m_priority.level(), area ? Priority::Level::Lowest : Priority::Level::Normal);
    if (!area)
        return;
    m_fx.tray->activate(QSystemTrayIcon::Trigger, 0);
    QVERIFY(w->isVisible());
    QCOMPARE(m_priority.level(), Priority::Level::Normal);
}

void TestTray::areaComesOrGoes_data()
{
    QTest::addColumn<bool>("areaAtStart");
    QTest::addColumn<bool>("userAsked");
    QTest::addColumn<bool>("visibleAtEnd");
    // A watcher registers the icon a little after the start.
    QTest::newRow("area comes after a hidden start") << false << false << false;
    // showFromTray marks the window as asked for, so the area appearing later leaves it visible.
    QTest::newRow("area comes after the user asked for the window") << false << true << true;
    // When the area goes, a hidden window is shown, since nothing else could bring it back.
    QTest::newRow("area goes while the window is hidden") << true << false << true;
}

void TestTray::areaComesOrGoes()
{
    QFETCH(bool, areaAtStart);
    QFETCH(bool, userAsked);
    QFETCH(bool, visibleAtEnd);
    m_fx.tray->available = areaAtStart;
    auto w = makeWindow(false);
    QVERIFY(w);
    // As the program starts with "--hidden".
    if (!w->startHidden())
        w->show();
    QCOMPARE(w->isVisible(), !areaAtStart);
    // As a second start of the program asks for it.
    if (userAsked)
        w->showFromTray();
    // The fake reports the area appearing or going, as a watcher would.
    m_fx.tray->setAvailable(!areaAtStart);
    QCOMPARE(w->isVisible(), visibleAtEnd);
    QCOMPARE(m_priority.level(), visibleAtEnd ? Priority::Level::Normal : Priority::Level::Lowest);
    // Once decided, a later change of the area leaves a shown window alone.
    if (visibleAtEnd && !areaAtStart) {
        m_fx.tray->setAvailable(false);
        m_fx.tray->setAvailable(true);
        QVERIFY(w->isVisible());
    }
}

void TestTray::sizeChange_data()
{
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("viaList");
    QTest::newRow("visible, resized") << true << false;
    QTest::newRow("visible, the mail list opens") << true << true;
    QTest::newRow("hidden, resized") << false << false;
}

void TestTray::sizeChange()
{
    QFETCH(bool, visible);
    QFETCH(bool, viaList);
    auto w = makeWindow(true);
    QVERIFY(w);
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    if (!visible)
        w->hide();
    // Starting at Lowest makes a switch to Normal show in the record.
    m_priority.reset(Priority::Level::Lowest);

    // Opening the mail list changes the window's size, like a direct resize.
    if (viaList)
        w->cmdViewMails_Click();
    else
        w->resize(w->width() + 40, w->height() + 30);

    // A visible window whose size changes comes forward over the other window at Normal; a hidden
    // one makes no priority call and stays hidden.
    if (visible) {
        QCOMPARE(m_priority.level(), Priority::Level::Normal);
        QVERIFY(m_priority.normalCalls >= 1);
        QTRY_COMPARE(QApplication::activeWindow(), w.get());
    } else {
        QCOMPARE(m_priority.level(), Priority::Level::Lowest);
        QCOMPARE(m_priority.normalCalls + m_priority.lowestCalls, 0);
        QVERIFY(!w->isVisible());
    }
    // A size change never lowers the priority.
    QCOMPARE(m_priority.lowestCalls, 0);
}

void TestTray::dialogs_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("fromTray");
    QTest::addColumn<bool>("windowHidden");
    QTest::newRow("menu bar Options") << "Options" << false << false;
    QTest::newRow("menu bar About") << "About" << false << false;
    QTest::newRow("tray Options") << "Options" << true << false;
    QTest::newRow("tray About") << "About" << true << false;
    QTest::newRow("tray Options, window hidden") << "Options" << true << true;
    QTest::newRow("tray About, window hidden") << "About" << true << true;
}

void TestTray::dialogs()
{
    QFETCH(QString, which);
    QFETCH(bool, fromTray);
    QFETCH(bool, windowHidden);
    auto w = makeWindow(true);
    QVERIFY(w);
    // A Trigger hides the visible window before the dialog is opened from the tray.
    if (windowHidden)
        m_fx.tray->activate(QSystemTrayIcon::Trigger, 0);
    QCOMPARE(w->isVisible(), !windowHidden);

    if (!fromTray) {
        QAction *entry = nullptr;
        for (QAction *a : w->menuBar()->actions()) {
            // Menu-bar captions carry an ampersand before their first letter, as in "&Options".
            if (a->text() == QLatin1Char('&') + which)
                entry = a;
        }
        QVERIFY(entry);
        bool sawModal = false;
        QWidget *seen = nullptr;
        // Runs inside the dialog's own event loop, which only a modal one has.
        QTimer::singleShot(0, this, [&] {
            seen = openDialog(which);
            // From the menu bar the dialog is modal: it is visible and is the active modal widget
            // while its loop runs.
            sawModal = seen && seen->isVisible() && QApplication::activeModalWidget() == seen;
            if (auto *dialog = qobject_cast<QDialog *>(seen))
                dialog->reject();
        });
        // Returns only after the dialog's loop ends, which happens when the timer callback calls
        // reject.
        entry->trigger();
        QVERIFY(seen);
        QVERIFY(sawModal);
        // Once rejected, no instance of the dialog remains.
        QVERIFY(!openDialog(which));
        return;
    }

    QAction *entry = which == QLatin1String("Options") ? w->mnuOptions1 : w->mnuAbout1;
    entry->trigger();
    QWidget *dialog = openDialog(which);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    // From the tray the dialog is not modal, so trigger returns while it is still open.
    QVERIFY(!dialog->isModal());
    // The main window stays as it was, and is not blocked.
    QCOMPARE(w->isVisible(), !windowHidden);
    QVERIFY(!QApplication::activeModalWidget());
    dialog->close();
    // Waits because closing may remove the instance only after events are processed.
    QTRY_VERIFY(!openDialog(which));
}

void TestTray::exitFromTrayMenu_data()
{
    QTest::addColumn<bool>("windowHidden");
    QTest::addColumn<bool>("confirm");
    QTest::newRow("visible, No") << false << false;
    QTest::newRow("hidden, No") << true << false;
    QTest::newRow("visible, Yes") << false << true;
    QTest::newRow("hidden, Yes") << true << true;
}

void TestTray::exitFromTrayMenu()
{
    QFETCH(bool, windowHidden);
    QFETCH(bool, confirm);
    // Confirmation is on, and a gateway program is set up to load with the checks.
    WriteSetting("Options", "ExitConfirm", "1");
    WriteSetting("Options", "isAlwaysOnline", "1");
    WriteSetting("Options", "FerrymanPath", "/opt/ferryman");
    WriteSetting("Options", "isLoadFerryman", "1");
    auto w = makeWindow(true);
    QVERIFY(w);
    // A gateway program started in this run, so the exit has one to end.
    w->cmdGo_Click();
    // A tick on account 4 that the exit is expected to save as "1".
    w->mail(4)->setEnabled(1);
    if (windowHidden)
        m_fx.tray->activate(QSystemTrayIcon::Trigger, 0);
    // What the exit steps had done when the icon went.
    QString tickAtRemoval;
    int terminatedAtRemoval = -1;
    // The hook captures, at the moment the icon is removed, whether the ticks were saved and
    // whether any gateway was ended yet.
    m_fx.tray->onRemove = [&] {
        tickAtRemoval = ReadSetting("4", "isChecked");
        terminatedAtRemoval = int(m_fx.launcher->terminated.size());
    };
    // One scripted answer for the single question asked.
    m_fx.boxes.answers = { confirm ? MessageBoxes::Answer::Yes : MessageBoxes::Answer::No };

    w->mnuExit1->trigger();
    // The question is asked whether the window is visible or hidden.
    QCOMPARE(m_fx.boxes.texts(), QStringList { ReallyQuit });
    // Answering No leaves everything as it was: icon shown, nothing ended or terminated.
    if (!confirm) {
        QVERIFY(m_fx.tray->shown);
        QCOMPARE(m_fx.tray->removeCount, 0);
        QCOMPARE(m_fx.ends, 0);
        QCOMPARE(w->isVisible(), !windowHidden);
        QVERIFY(m_fx.launcher->terminated.isEmpty());
        return;
    }
    QCOMPARE(m_fx.tray->removeCount, 1);
    QVERIFY(!m_fx.tray->shown);
    // Removed after the ticks were saved and before the gateway was ended.
    QCOMPARE(tickAtRemoval, QStringLiteral("1"));
    QCOMPARE(terminatedAtRemoval, 0);
    // The gateway started by cmdGo_Click is ended exactly once.
    QCOMPARE(m_fx.launcher->terminated.size(), 1);
    QCOMPARE(m_fx.ends, 1);
}

void TestTray::iconRemovedOnceOnEveryExitPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("tray Exit") << "tray";
    QTest::newRow("menu bar Exit") << "menu";
    QTest::newRow("close box") << "close";
    QTest::newRow("without question") << "signal";
}

void TestTray::iconRemovedOnceOnEveryExitPath()
{
    QFETCH(QString, path);
    auto w = makeWindow(true);
    QVERIFY(w);
    QCOMPARE(m_fx.tray->showCount, 1);
    // The menu bar's first action is Exit; "signal" uses exitWithoutQuestion, which asks nothing.
    if (path == QLatin1String("tray"))
        w->mnuExit1->trigger();
    else if (path == QLatin1String("menu"))
        w->menuBar()->actions().first()->trigger();
    else if (path == QLatin1String("close"))
        w->close();
    else
        w->exitWithoutQuestion();
    // Every exit path removes the icon once and ends the program once.
    QCOMPARE(m_fx.tray->removeCount, 1);
    QCOMPARE(m_fx.ends, 1);

    // Later requests while the program ends take nothing out twice.
    w->exitWithoutQuestion();
    w->mnuExit1->trigger();
    QCOMPARE(m_fx.tray->removeCount, 1);
    QCOMPARE(m_fx.tray->showCount, 1);
}

// Creates the application and runs every test function of TestTray.
QTEST_MAIN(TestTray)
#include "tst_tray.moc"
