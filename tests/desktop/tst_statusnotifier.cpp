// The tray icon as a StatusNotifierItem and its menu as a dbusmenu object,
// seen from another connection on a private session bus with a stand-in
// watcher (python-dbusmock) that comes late, goes and comes back.

#include "dbusmenu.h"
#include "dbusmockservice.h"
#include "desktoptray.h"
#include "privatebus.h"
#include "privatehome.h"
#include "statusnotifieritem.h"

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// Upper bound in milliseconds for every wait on the bus: signal spies, QTRY timeouts and D-Bus
// call timeouts all use it. call() waits 1000 ms longer than the D-Bus call timeout, so a call
// that gets no answer ends with an error reply rather than an unfinished one.
constexpr int WaitMs = 15000;
// The item and menu interfaces are what a host calls. Properties are read through the standard
// Properties interface, with one of these names as the first argument of Get or GetAll.
const QString ItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString MenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// Name of a second connection to the private bus. The icon is built on it, so its calls and
// signals come from a different unique name than the test's session connection, as between a
// program and a desktop.
const QString TrayConnection = QStringLiteral("tray");

// No display here: the menu and the icon need only Qt's offscreen platform.
const bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");

// Unpacks a struct or container that QtDBus delivered as a QDBusArgument inside a QVariant into T,
// using T's streaming operator. T must be default-constructible and registered with QtDBus, which
// initTestCase does through StatusNotifierItem::registerTypes.
template <typename T> T demarshal(const QVariant &value)
{
    T result;
    value.value<QDBusArgument>() >> result;
    return result;
}

} // namespace

/// Keeps every signal it is connected to, as a desktop would see them.
class SignalLog : public QObject
{
    Q_OBJECT
public:
    // Every signal delivered to record(), in order of arrival, across all connections made by
    // listen(). init clears it before each test.
    QList<QDBusMessage> messages;
    // Keeps arrival order and filters by member name only. A test can therefore count one signal
    // while several are being listened to on the same log.
    QList<QDBusMessage> named(const QString &member) const
    {
        QList<QDBusMessage> found;
        for (const QDBusMessage &m : messages) {
            if (m.member() == member)
                found << m;
        }
        return found;
    }
public slots:
    // listen() connects to this slot by the string SLOT(record(QDBusMessage)). A slot taking the
    // whole message accepts any signal signature.
    void record(const QDBusMessage &message) { messages << message; }
};

// Without python3-dbusmock the stand-in cannot run here.
#define START_WATCHER()                                                                                      \
    do {                                                                                                     \
        if (!m_watcher.start(                                                                                \
                m_bus, QStringLiteral(MAILVANE_SNI_WATCHER_MOCK), StatusNotifierItem::WatcherService)) {     \
            if (m_watcher.isUnavailable())                                                                   \
                QSKIP(qPrintable(m_watcher.errorString()));                                                  \
            QFAIL(qPrintable(m_watcher.errorString()));                                                      \
        }                                                                                                    \
    } while (false)

// Plays the desktop host on the test's session connection, talking to a DesktopTrayIcon that lives
// on the tray connection. The mock watcher is started per test, and cleanup waits for its name to
// leave the bus before the next test.
class TestStatusNotifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void labels_data();
    void labels();
    void watcherComesLaterGoesAndComesBack();
    void refusedItemStaysOff();
    void itemProperties();
    void toolTipChanges();
    void activationAndMenuRequest();
    void menuLayout();
    void menuClicks();
    void menuChanges();
    void removeTakesTheItemOffTheBus();
    void introspection_data();
    void introspection();

private:
    /// An icon shown with the watcher there and registered.
    bool showRegistered();
    // Every RegisterStatusNotifierItem call the current mock watcher has recorded, each as its
    // argument list. A restarted watcher starts with an empty list.
    QList<QVariantList> registrations();
    // Calls a method on the icon's current item service and returns the reply or error message
    // without blocking the event loop.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
        const QVariantList &arguments = {});
    // One property of the item interface, or an invalid QVariant after a warning when the call
    // fails.
    QVariant itemProperty(const QString &name);
    // The whole menu tree with all properties, or a default layout on any error.
    DBusMenuLayout layout();
    // Top-level menu entry id by its exported label, or -1.
    int idOf(const QString &label);
    // Routes a signal from the icon's service into m_log.
    void listen(const QString &path, const QString &interface, const QString &member);

    // Private bus daemon shared by all tests; started once and exported as the session bus.
    PrivateBus m_bus;
    // Mock StatusNotifierWatcher process; stopped at each cleanup so every test decides when a
    // watcher exists.
    DBusMockService m_watcher;
    // Rebuilt in init so each test sees the same six top-level entries.
    std::unique_ptr<QMenu> m_menu;
    // Non-owning pointers into m_menu's actions; they dangle after cleanup resets the menu and are
    // reassigned in init.
    QAction *m_show = nullptr;
    QAction *m_check = nullptr;
    QAction *m_pause = nullptr;
    QAction *m_exit = nullptr;
    QAction *m_inner = nullptr;
    // Recreated for each test, so each test starts with no place and no registration.
    std::unique_ptr<DesktopTrayIcon> m_icon;
    // Two sizes of icon, built once in initTestCase; itemProperties tells them apart by width.
    QIcon m_picture;
    // Not cleared by cleanup, only by init.
    SignalLog m_log;
};

// Sets up state shared by every test, in an order that matters: the bus must be exported as the
// session bus before the first use of QDBusConnection::sessionBus(), because that connection is
// opened from DBUS_SESSION_BUS_ADDRESS.
void TestStatusNotifier::initTestCase()
{
    QVERIFY(offscreen);
    QCOMPARE(PrivateHome::problem(), QString());
    // A bus daemon that cannot run here skips the whole test case; any other start failure fails
    // it.
    if (!m_bus.start()) {
        if (m_bus.isUnavailable())
            QSKIP(qPrintable(m_bus.errorString()));
        QFAIL(qPrintable(m_bus.errorString()));
    }
    m_bus.exportAsSessionBus();
    QCOMPARE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    // The icon talks on a connection of its own; the test is the desktop.
    QVERIFY(QDBusConnection::connectToBus(m_bus.address(), TrayConnection).isConnected());
    // Needed before demarshal can read tool tips, pixmaps and menu layouts.
    StatusNotifierItem::registerTypes();

    // A 32x32 opaque red image and a 16x16 half-transparent blue one. itemProperties finds each in
    // IconPixmap by its width.
    QImage red(32, 32, QImage::Format_ARGB32);
    red.fill(qRgba(255, 0, 0, 255));
    QImage half(16, 16, QImage::Format_ARGB32);
    half.fill(qRgba(0, 0, 255, 128));
    m_picture.addPixmap(QPixmap::fromImage(red));
    m_picture.addPixmap(QPixmap::fromImage(half));
}

// Builds the menu whose exported form menuLayout expects: _Show, a separator, disabled Check now,
// checked Pause, E_xit, and a More submenu holding Inner.
void TestStatusNotifier::init()
{
    m_log.messages.clear();
    m_menu = std::make_unique<QMenu>();
    m_show = m_menu->addAction(QStringLiteral("&Show"));
    m_menu->addSeparator();
    m_check = m_menu->addAction(QStringLiteral("Check now"));
    m_check->setEnabled(false);
    m_pause = m_menu->addAction(QStringLiteral("Pause"));
    m_pause->setCheckable(true);
    m_pause->setChecked(true);
    m_exit = m_menu->addAction(QStringLiteral("E&xit"));
    m_inner = m_menu->addMenu(QStringLiteral("More"))->addAction(QStringLiteral("Inner"));
    // Built on the tray connection, not the session one.
    m_icon = std::make_unique<DesktopTrayIcon>(QDBusConnection(TrayConnection));
    m_icon->setContextMenu(m_menu.get());
}

// The icon goes before the menu it was handed, and both go before the watcher stops.
void TestStatusNotifier::cleanup()
{
    m_icon.reset();
    m_menu.reset();
    m_watcher.stop();
    // Waits for the watcher name to leave the bus, so the next test's start does not meet the
    // previous mock still owning it.
    QVERIFY(QTest::qWaitFor(
        [] {
            return !QDBusConnection::sessionBus()
                        .interface()
                        ->isServiceRegistered(StatusNotifierItem::WatcherService)
                        .value();
        },
        WaitMs));
}

// Tears down in roughly the reverse order of initTestCase. The tray connection is dropped before
// the bus it talks to is stopped.
void TestStatusNotifier::cleanupTestCase()
{
    m_icon.reset();
    m_watcher.stop();
    QDBusConnection::disconnectFromBus(TrayConnection);
    m_bus.stop();
}

// Returns false without skipping when the mock cannot start. Callers then fail with errorString,
// unlike START_WATCHER, which skips when dbusmock is missing.
bool TestStatusNotifier::showRegistered()
{
    if (!m_watcher.start(
            m_bus, QStringLiteral(MAILVANE_SNI_WATCHER_MOCK), StatusNotifierItem::WatcherService))
        return false;
    // The first line of the text becomes the tooltip title and the rest its text; itemProperties
    // checks "Mailvane" and "Work: 3 messages".
    m_icon->show(m_picture, QStringLiteral("Mailvane\nWork: 3 messages"));
    // True only once the watcher has accepted the registration within WaitMs.
    return QTest::qWaitFor([this] { return m_icon->isAvailable(); }, WaitMs);
}

QList<QVariantList> TestStatusNotifier::registrations()
{
    // Asks the mock, over the session connection, for the calls it recorded on the watcher object.
    return DBusMockService::methodCalls(QDBusConnection::sessionBus(), StatusNotifierItem::WatcherService,
        StatusNotifierItem::WatcherPath, QStringLiteral("RegisterStatusNotifierItem"));
}

QDBusMessage TestStatusNotifier::call(
    const QString &path, const QString &interface, const QString &method, const QVariantList &arguments)
{
    // Addressed to the icon's unique item service name, so the call reaches this icon and no other
    // item.
    QDBusMessage message = QDBusMessage::createMethodCall(m_icon->itemService(), path, interface, method);
    message.setArguments(arguments);
    // The item answers from this thread: the call must not block it.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message, WaitMs);
    (void)QTest::qWaitFor([&] { return pending.isFinished(); }, WaitMs + 1000);
    return pending.reply();
}

// Get answers with a single QDBusVariant, which is unwrapped here; struct values still come out as
// QDBusArgument and need demarshal.
QVariant TestStatusNotifier::itemProperty(const QString &name)
{
    const QDBusMessage reply = call(
        StatusNotifierItem::ItemPath, PropertiesInterface, QStringLiteral("Get"), { ItemInterface, name });
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning("%s: %s", qPrintable(name), qPrintable(reply.errorMessage()));
        return {};
    }
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

DBusMenuLayout TestStatusNotifier::layout()
{
    // Parent 0 is the root; depth -1 asks for the whole tree; an empty property list asks for
    // every property. The reply is the revision followed by the layout.
    const QDBusMessage reply = call(
        StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("GetLayout"), { 0, -1, QStringList() });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return {};
    return demarshal<DBusMenuLayout>(reply.arguments().at(1));
}

int TestStatusNotifier::idOf(const QString &label)
{
    // Only top-level entries are searched, by exported label: "_Show", not "&Show".
    for (const DBusMenuLayout &item : layout().children) {
        if (item.properties.value(QStringLiteral("label")).toString() == label)
            return item.id;
    }
    return -1;
}

void TestStatusNotifier::listen(const QString &path, const QString &interface, const QString &member)
{
    // The signal crosses the bus from the tray connection to the session connection before it is
    // logged, as a host would receive it.
    QVERIFY(QDBusConnection::sessionBus().connect(
        m_icon->itemService(), path, interface, member, &m_log, SLOT(record(QDBusMessage))));
}

// Qt marks a mnemonic with & while dbusmenu uses _. So && becomes a literal &, an existing _ is
// doubled so that hosts do not take it as a mnemonic, and a trailing & with nothing after it is
// dropped.
void TestStatusNotifier::labels_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");
    QTest::newRow("mnemonic") << "&Show"
                              << "_Show";
    QTest::newRow("mnemonic inside") << "E&xit"
                                     << "E_xit";
    QTest::newRow("literal ampersand") << "Save && exit"
                                       << "Save & exit";
    QTest::newRow("underscore") << "snake_case"
                                << "snake__case";
    QTest::newRow("lone ampersand at the end") << "odd&"
                                               << "odd";
}

void TestStatusNotifier::labels()
{
    QFETCH(QString, text);
    QFETCH(QString, label);
    QCOMPARE(DBusMenuExporter::labelFor(text), label);
}

// Traces availability through three watcher states. Each change must be signalled exactly once,
// with the new value as the signal's argument.
void TestStatusNotifier::watcherComesLaterGoesAndComesBack()
{
    QSignalSpy availability(m_icon.get(), &TrayIcon::availabilityChanged);
    m_icon->show(m_picture, QStringLiteral("Mailvane"));
    // No watcher and, offscreen, no XEmbed area either: nowhere to hide to.
    QCOMPARE(m_icon->place(), DesktopTrayIcon::Place::SystemTray);
    QVERIFY(!m_icon->isAvailable());
    // There is no item service name until the icon is placed as an item.
    QVERIFY(m_icon->itemService().isEmpty());

    START_WATCHER();
    QVERIFY(availability.wait(WaitMs));
    QCOMPARE(availability.takeFirst().value(0).toBool(), true);
    QCOMPARE(m_icon->place(), DesktopTrayIcon::Place::Item);
    QVERIFY(m_icon->isAvailable());
    const QString service = m_icon->itemService();
    // The name carries the process id followed by a further suffix, so two icons of one process
    // get different names.
    QVERIFY(service.startsWith(
        QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid())));
    // Exactly one registration, with the service name as its only argument.
    QCOMPARE(registrations(), QList<QVariantList> { { service } });
    // The name is owned by the tray connection's unique name, not by the test's connection.
    QCOMPARE(QDBusConnection::sessionBus().interface()->serviceOwner(service).value(),
        QDBusConnection(TrayConnection).baseService());

    // The watcher goes: the icon has no place.
    m_watcher.stop();
    // Stopping the watcher is enough for the icon to drop its item name and signal false.
    QVERIFY(availability.wait(WaitMs));
    QCOMPARE(availability.takeFirst().value(0).toBool(), false);
    QCOMPARE(m_icon->place(), DesktopTrayIcon::Place::SystemTray);
    QVERIFY(m_icon->itemService().isEmpty());

    // A new watcher knows nothing of it: it registers again.
    START_WATCHER();
    QVERIFY(availability.wait(WaitMs));
    QCOMPARE(availability.takeFirst().value(0).toBool(), true);
    // The new mock starts with an empty call log, so this single entry is the re-registration, and
    // it reuses the same service name.
    QCOMPARE(registrations(), QList<QVariantList> { { service } });
    // No extra availability change was signalled while the icon re-registered.
    QVERIFY(availability.isEmpty());
}

void TestStatusNotifier::refusedItemStaysOff()
{
    // The JSON parameters make this mock answer RegisterStatusNotifierItem with a refusal.
    if (!m_watcher.start(m_bus, QStringLiteral(MAILVANE_SNI_WATCHER_MOCK), StatusNotifierItem::WatcherService,
            QStringLiteral("{\"refuse\": true}"))) {
        if (m_watcher.isUnavailable())
            QSKIP(qPrintable(m_watcher.errorString()));
        QFAIL(qPrintable(m_watcher.errorString()));
    }
    QSignalSpy availability(m_icon.get(), &TrayIcon::availabilityChanged);
    m_icon->show(m_picture, QStringLiteral("Mailvane"));
    // Placed as an item at once while the registration is still pending.
    QCOMPARE(m_icon->place(), DesktopTrayIcon::Place::Item);
    // Not held anywhere until the watcher says so.
    QVERIFY(!m_icon->isAvailable());
    // Refused: back to QSystemTrayIcon, which has no area offscreen.
    QTRY_COMPARE_WITH_TIMEOUT(m_icon->place(), DesktopTrayIcon::Place::SystemTray, WaitMs);
    // The refused registration is not retried: the mock saw exactly one call.
    QCOMPARE(registrations().size(), 1);
    QVERIFY(!m_icon->isAvailable());
    QVERIFY(m_icon->itemService().isEmpty());
    // Availability never became true, so no change was ever signalled.
    QCOMPARE(availability.size(), 0);
}

void TestStatusNotifier::itemProperties()
{
    QVERIFY2(showRegistered(), qPrintable(m_watcher.errorString()));
    QCOMPARE(m_icon->place(), DesktopTrayIcon::Place::Item);
    QCOMPARE(itemProperty(QStringLiteral("Id")).toString(), QStringLiteral("mailvane"));
    QCOMPARE(itemProperty(QStringLiteral("Category")).toString(), QStringLiteral("Communications"));
    QCOMPARE(itemProperty(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    QCOMPARE(itemProperty(QStringLiteral("Title")).toString(), QStringLiteral("Mailvane"));
    QCOMPARE(itemProperty(QStringLiteral("ItemIsMenu")), QVariant(false));
    QCOMPARE(
        itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path(), StatusNotifierItem::MenuPath);

    // ToolTip is a struct; the title comes from the first line of the shown text and the text from
    // the rest.
    const auto tip = demarshal<SniToolTip>(itemProperty(QStringLiteral("ToolTip")));
    QCOMPARE(tip.title, QStringLiteral("Mailvane"));
    QCOMPARE(tip.text, QStringLiteral("Work: 3 messages"));

    // Hosts read everything at once.
    const QDBusMessage all = call(
        StatusNotifierItem::ItemPath, PropertiesInterface, QStringLiteral("GetAll"), { ItemInterface });
    QCOMPARE(all.type(), QDBusMessage::ReplyMessage);
    const auto properties = demarshal<QVariantMap>(all.arguments().value(0));
    // Every property a host reads at start must come back from GetAll, not only the ones that are
    // set.
    for (const char *name :
        { "Category", "Id", "Title", "Status", "IconName", "IconPixmap", "ToolTip", "ItemIsMenu", "Menu" })
        QVERIFY2(properties.contains(QLatin1String(name)), name);
    QCOMPARE(properties.value(QStringLiteral("Id")).toString(), QStringLiteral("mailvane"));

    // Each picture: width x height pixels, each A, R, G, B in that order.
    const auto pixmaps = demarshal<SniPixmapList>(itemProperty(QStringLiteral("IconPixmap")));
    QVERIFY(!pixmaps.isEmpty());
    bool sawRed = false;
    bool sawBlue = false;
    for (const SniPixmap &p : pixmaps) {
        // Four bytes per pixel: the 32x32 image gives 4096 bytes and the 16x16 one gives 1024.
        QCOMPARE(p.bytes.size(), qsizetype(p.width) * p.height * 4);
        const QByteArray first = p.bytes.left(4);
        // The red image was filled with qRgba(255, 0, 0, 255), so its first pixel in A, R, G, B
        // order is alpha 255, red 255, green 0, blue 0.
        sawRed = sawRed || (p.width == 32 && first == QByteArray("\xff\xff\x00\x00", 4));
        // The blue image was filled with alpha 128 and blue 255, so its first byte is 128 and its
        // fourth is 255.
        sawBlue = sawBlue || (p.width == 16 && quint8(first[0]) == 128 && first.right(1) == "\xff");
    }
    QVERIFY(sawRed);
    QVERIFY(sawBlue);
}

void TestStatusNotifier::toolTipChanges()
{
    QVERIFY2(showRegistered(), qPrintable(m_watcher.errorString()));
    listen(StatusNotifierItem::ItemPath, ItemInterface, QStringLiteral("NewToolTip"));
    // The same text again says nothing; a new one says so once.
    m_icon->setToolTip(QStringLiteral("Mailvane\nWork: 3 messages"));
    m_icon->setToolTip(QStringLiteral("Mailvane\nWork: 4 messages\nHome: <b>5 messages</b>"));
    QTRY_COMPARE_WITH_TIMEOUT(m_log.named(QStringLiteral("NewToolTip")).size(), 1, WaitMs);
    const auto tip = demarshal<SniToolTip>(itemProperty(QStringLiteral("ToolTip")));
    QCOMPARE(tip.title, QStringLiteral("Mailvane"));
    // Plain text from the program: escaped for hosts that render markup.
    QCOMPARE(tip.text, QStringLiteral("Work: 4 messages<br/>Home: &lt;b&gt;5 messages&lt;/b&gt;"));
    // Checked again after the wait: the repeated text really added no second signal.
    QCOMPARE(m_log.named(QStringLiteral("NewToolTip")).size(), 1);

    // Shown again in place: no moment without a place, and the new text.
    QSignalSpy availability(m_icon.get(), &TrayIcon::availabilityChanged);
    // show on an icon that is already registered keeps its place and registration.
    m_icon->show(m_picture, QStringLiteral("Mailvane\nWork: 5 messages"));
    QVERIFY(m_icon->isAvailable());
    QCOMPARE(availability.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_log.named(QStringLiteral("NewToolTip")).size(), 2, WaitMs);
    QCOMPARE(demarshal<SniToolTip>(itemProperty(QStringLiteral("ToolTip"))).text,
        QStringLiteral("Work: 5 messages"));
}

void TestStatusNotifier::activationAndMenuRequest()
{
    QVERIFY2(showRegistered(), qPrintable(m_watcher.errorString()));
    QSignalSpy clicks(m_icon.get(), &TrayIcon::leftClicked);
    QSignalSpy menus(m_icon.get(), &TrayIcon::contextRequested);
    QCOMPARE(call(StatusNotifierItem::ItemPath, ItemInterface, QStringLiteral("Activate"), { 10, 20 }).type(),
        QDBusMessage::ReplyMessage);
    // Counted right after the reply, so leftClicked was emitted before the item answered Activate.
    QCOMPARE(clicks.size(), 1);
    QCOMPARE(menus.size(), 0);
    QCOMPARE(
        call(StatusNotifierItem::ItemPath, ItemInterface, QStringLiteral("ContextMenu"), { 12, 34 }).type(),
        QDBusMessage::ReplyMessage);
    QCOMPARE(menus.size(), 1);
    // The host's coordinates are passed through unchanged.
    QCOMPARE(menus.first().value(0).toPoint(), QPoint(12, 34));
    // Middle click and the wheel do nothing.
    QCOMPARE(call(StatusNotifierItem::ItemPath, ItemInterface, QStringLiteral("SecondaryActivate"), { 1, 2 })
                 .type(),
        QDBusMessage::ReplyMessage);
    QCOMPARE(call(StatusNotifierItem::ItemPath, ItemInterface, QStringLiteral("Scroll"),
                 { 1, QStringLiteral("vertical") })
                 .type(),
        QDBusMessage::ReplyMessage);
    QCOMPARE(clicks.size(), 1);
    QCOMPARE(menus.size(), 1);
}

void TestStatusNotifier::menuLayout()
{
    QVERIFY2(showRegistered(), qPrintable(m_watcher.errorString()));
    const QDBusMessage version = call(StatusNotifierItem::MenuPath, PropertiesInterface,
        QStringLiteral("Get"), { MenuInterface, QStringLiteral("Version") });
    // dbusmenu protocol version 3 is advertised as an unsigned property on the menu object.
    QCOMPARE(version.arguments().value(0).value<QDBusVariant>().variant().toUInt(), 3u);

    const DBusMenuLayout root = layout();
    QCOMPARE(root.id, 0);
    QStringList entries;
    // Flattens each entry into a string such as "Pause checkmark=1" or "More submenu >Inner", so
    // the whole menu is compared at once.
    for (const DBusMenuLayout &item : root.children) {
        const QVariantMap &p = item.properties;
        QString entry = p.value(QStringLiteral("type")).toString() == QStringLiteral("separator")
            ? QStringLiteral("-")
            : p.value(QStringLiteral("label")).toString();
        // enabled is present only for Check now, the only disabled entry; the default is told by
        // leaving the property out.
        if (p.contains(QStringLiteral("enabled")))
            entry += QStringLiteral(" enabled=") + p.value(QStringLiteral("enabled")).toString();
        if (p.contains(QStringLiteral("toggle-type")))
            entry += QStringLiteral(" %1=%2")
                         .arg(p.value(QStringLiteral("toggle-type")).toString())
                         .arg(p.value(QStringLiteral("toggle-state")).toInt());
        if (p.contains(QStringLiteral("children-display")))
            entry += QStringLiteral(" ") + p.value(QStringLiteral("children-display")).toString();
        for (const DBusMenuLayout &child : item.children)
            entry += QStringLiteral(" >") + child.properties.value(QStringLiteral("label")).toString();
        entries << entry;
    }
    QCOMPARE(entries,
        (QStringList {
            "_Show", "-", "Check now enabled=false", "Pause checkmark=1", "E_xit", "More submenu >Inner" }));

    // One level only: the submenu without its entries.
    const QDBusMessage shallow = call(
        StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("GetLayout"), { 0, 1, QStringList() });
    const auto top = demarshal<DBusMenuLayout>(shallow.arguments().value(1));
    QCOMPARE(top.children.size(), 6);
    // The last entry is More; its child Inner is left out at this depth.
    QVERIFY(top.children.last().children.isEmpty());
    // The submenu on its own.
    const QDBusMessage sub = call(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("GetLayout"),
        { root.children.last().id, -1, QStringList { QStringLiteral("label") } });
    const auto more = demarshal<DBusMenuLayout>(sub.arguments().value(1));
    QCOMPARE(more.id, root.children.last().id);
    QCOMPARE(more.children.size(), 1);
    // Only the requested property comes back.
    QCOMPARE(more.children.first().properties,
        (QVariantMap { { QStringLiteral("label"), QStringLiteral("Inner") } }));

    // Ids stay as they are between calls.
    QCOMPARE(layout().children.value(4).id, root.children.value(4).id);
    const int show = idOf(QStringLiteral("_Show"));
    const QDBusMessage label = call(StatusNotifierItem::MenuPath, MenuInterface,
        QStringLiteral("GetProperty"), { show, QStringLiteral("label") });
    QCOMPARE(label.arguments().value(0).value<QDBusVariant>().variant().toString(), QStringLiteral("_Show"));
    const QDBusMessage unknown = call(StatusNotifierItem::MenuPath, MenuInterface,
        QStringLiteral("GetProperty"), { 999, QStringLiteral("label") });
    // 999 is no entry's id, so GetProperty answers with an error rather than an empty value.
    QCOMPARE(unknown.type(), QDBusMessage::ErrorMessage);

    const QDBusMessage group
        = call(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("GetGroupProperties"),
            { QVariant::fromValue(QList<int> { show }), QStringList { QStringLiteral("label") } });
    // Only the requested id and property come back.
    const auto items = demarshal<DBusMenuItemList>(group.arguments().value(0));
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.first().id, show);
    QCOMPARE(
        items.first().properties, (QVariantMap { { QStringLiteral("label"), QStringLiteral("_Show") } }));
}

void TestStatusNotifier::menuClicks()
{
    QVERIFY2(showRegistered(), qPrintable(m_watcher.errorString()));
    QSignalSpy shows(m_show, &QAction::triggered);
    QSignalSpy checks(m_check, &QAction::triggered);
    QSignalSpy exits(m_exit, &QAction::triggered);
    // Event data the menu does not use; the last argument is a timestamp.
    const QVariant none = QVariant::fromValue(QDBusVariant(0));
    // A disabled entry does nothing; the click after it proves it was seen.
    QCOMPARE(call(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("Event"),
                 { idOf(QStringLiteral("Check now")), QStringLiteral("clicked"), none, 0u })
                 .type(),
        QDBusMessage::ReplyMessage);
    QCOMPARE(call(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("Event"),
                 { idOf(QStringLiteral("_Show")), QStringLiteral("clicked"), none, 0u })
                 .type(),
        QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(shows.size(), 1, WaitMs);
    QCOMPARE(checks.size(), 0);
    QCOMPARE(exits.size(), 0);

    // The same through EventGroup; "hovered" triggers nothing.
    DBusMenuEventList events { { idOf(QStringLiteral("E_xit")), QStringLiteral("hovered"), QDBusVariant(0),
                                   0 },
        { idOf(QStringLiteral("E_xit")), QStringLiteral("clicked"), QDBusVariant(0), 0 },
        { 999, QStringLiteral("clicked"), QDBusVariant(0), 0 } };
    const QDBusMessage group = call(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("EventGroup"),
        { QVariant::fromValue(events) });
    QCOMPARE(group.type(), QDBusMessage::ReplyMessage);
    // EventGroup returns the ids it could not find: only 999, while Exit's hovered and clicked
    // events both matched.
    QCOMPARE(qdbus_cast<QList<int>>(group.arguments().value(0)), QList<int> { 999 });
    QTRY_COMPARE_WITH_TIMEOUT(exits.size(), 1, WaitMs);
    // The earlier Show click is not repeated.
    QCOMPARE(shows.size(), 1);

    // An entry of a submenu.
    QSignalSpy inner(m_inner, &QAction::triggered);
    // More is the last top-level entry; Inner is its only child.
    const DBusMenuLayout more = layout().children.last();
    QCOMPARE(call(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("Event"),
                 { more.children.value(0).id, QStringLiteral("clicked"), none, 0u })
                 .type(),
        QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(inner.size(), 1, WaitMs);
}

void TestStatusNotifier::menuChanges()
{
    QVERIFY2(showRegistered(), qPrintable(m_watcher.errorString()));
    // Both signals are logged, so the test can tell a property update from a layout change.
    listen(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("ItemsPropertiesUpdated"));
    listen(StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("LayoutUpdated"));
    const DBusMenuLayout before = layout();
    const int check = idOf(QStringLiteral("Check now"));
    const int pause = idOf(QStringLiteral("Pause"));

    // Two property changes at once: the host may receive them in one signal or in several, so the
    // loop below merges every message.
    m_check->setEnabled(true);
    m_pause->setChecked(false);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.named(QStringLiteral("ItemsPropertiesUpdated")).isEmpty(), WaitMs);
    QMap<int, QVariantMap> updated;
    QMap<int, QStringList> removed;
    for (const QDBusMessage &m : m_log.named(QStringLiteral("ItemsPropertiesUpdated"))) {
        for (const DBusMenuItem &item : demarshal<DBusMenuItemList>(m.arguments().value(0)))
            updated[item.id].insert(item.properties);
        // Second argument: per item, the property names that went back to their default.
        for (const DBusMenuItemKeys &keys : demarshal<DBusMenuItemKeysList>(m.arguments().value(1)))
            removed[keys.id] << keys.properties;
    }
    // Enabled again: back to the default, which is told by leaving it out.
    QCOMPARE(removed.value(check), QStringList { QStringLiteral("enabled") });
    // Unchecked is sent as toggle-state 0 and nothing else.
    QCOMPARE(updated.value(pause), (QVariantMap { { QStringLiteral("toggle-state"), 0 } }));
    // Check now appears only among the removed properties, not among the updated ones.
    QVERIFY(!updated.contains(check));
    // Property changes alone never change the layout.
    QVERIFY(m_log.named(QStringLiteral("LayoutUpdated")).isEmpty());

    m_menu->addAction(QStringLiteral("About"));
    QTRY_COMPARE_WITH_TIMEOUT(m_log.named(QStringLiteral("LayoutUpdated")).size(), 1, WaitMs);
    const QDBusMessage revised = m_log.named(QStringLiteral("LayoutUpdated")).first();
    // Parent 0: the change is reported at the root, where About was added.
    QCOMPARE(revised.arguments().value(1).toInt(), 0);
    const QDBusMessage reply = call(
        StatusNotifierItem::MenuPath, MenuInterface, QStringLiteral("GetLayout"), { 0, -1, QStringList() });
    // The revision in the signal matches the one GetLayout now reports.
    QCOMPARE(reply.arguments().value(0).toUInt(), revised.arguments().value(0).toUInt());
    const DBusMenuLayout after = demarshal<DBusMenuLayout>(reply.arguments().value(1));
    QCOMPARE(after.children.size(), before.children.size() + 1);
    QCOMPARE(
        after.children.last().properties.value(QStringLiteral("label")).toString(), QStringLiteral("About"));
}

void TestStatusNotifier::removeTakesTheItemOffTheBus()
{
    QVERIFY2(showRegistered(), qPrintable(m_watcher.errorString()));
    const QString service = m_icon->itemService();
    QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(service).value());
    QSignalSpy availability(m_icon.get(), &TrayIcon::availabilityChanged);
    m_icon->remove();
    // The change is signalled synchronously inside remove().
    QCOMPARE(availability.size(), 1);
    QVERIFY(!m_icon->isAvailable());
    // Place::None, unlike SystemTray, means the icon is hidden and has no fallback.
    QCOMPARE(m_icon->place(), DesktopTrayIcon::Place::None);
    // Hosts drop an item whose name is gone.
    QTRY_VERIFY_WITH_TIMEOUT(
        !QDBusConnection::sessionBus().interface()->isServiceRegistered(service).value(), WaitMs);
    // A watcher that comes back now leaves it off. Another icon on the same
    // connection sees the watcher come at the same moment: once it has
    // registered, the removed one has seen the watcher too.
    DesktopTrayIcon other { QDBusConnection(TrayConnection) };
    other.show(m_picture, QStringLiteral("Other"));
    // Once the other icon is registered, both icons have seen the first watcher.
    QTRY_VERIFY_WITH_TIMEOUT(other.isAvailable(), WaitMs);
    m_watcher.stop();
    START_WATCHER();
    // The new mock's log fills only once some icon registers.
    QTRY_VERIFY_WITH_TIMEOUT(!registrations().isEmpty(), WaitMs);
    // Only the other icon registered; the removed one stayed off.
    QCOMPARE(registrations(), QList<QVariantList> { { other.itemService() } });
    QVERIFY(other.itemService() != service);
    QCOMPARE(m_icon->place(), DesktopTrayIcon::Place::None);
}

// Each row lists fragments that must appear in the introspection XML of that object path.
void TestStatusNotifier::introspection_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("parts");
    // Hosts with generated proxies insist on these types.
    QTest::newRow("item") << StatusNotifierItem::ItemPath
                          << QStringList { "<interface name=\"org.kde.StatusNotifierItem\">",
                                 "name=\"ToolTip\" type=\"(sa(iiay)ss)\"",
                                 "name=\"IconPixmap\" type=\"a(iiay)\"", "name=\"Menu\" type=\"o\"",
                                 "<method name=\"Activate\">", "<method name=\"ContextMenu\">",
                                 "<signal name=\"NewToolTip\">", "<signal name=\"NewStatus\">" };
    QTest::newRow("menu") << StatusNotifierItem::MenuPath
                          << QStringList { "<interface name=\"com.canonical.dbusmenu\">",
                                 "type=\"(ia{sv}av)\" direction=\"out\"",
                                 "type=\"a(ia{sv})\" direction=\"out\"", "type=\"a(isvu)\" direction=\"in\"",
                                 "<signal name=\"LayoutUpdated\">",
                                 "<signal name=\"ItemsPropertiesUpdated\">", "name=\"Version\" type=\"u\"" };
}

void TestStatusNotifier::introspection()
{
    QFETCH(QString, path);
    QFETCH(QStringList, parts);
    QVERIFY2(showRegistered(), qPrintable(m_watcher.errorString()));
    const QDBusMessage reply
        = call(path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    const QString xml = reply.arguments().value(0).toString();
    for (const QString &part : parts)
        QVERIFY2(xml.contains(part), qPrintable(part + QLatin1Char('\n') + xml));
    // Nothing meant for the program alone is on the bus.
    QVERIFY2(!xml.contains(QStringLiteral("\"activated\"")), qPrintable(xml));
    // Signals such as activated and registered are meant only for the program itself.
    QVERIFY2(!xml.contains(QStringLiteral("\"registered\"")), qPrintable(xml));
}

// QMenu and QAction need a QApplication, which QTEST_MAIN creates when widgets are linked. The
// platform variable set in the namespace above is read while it is built.
QTEST_MAIN(TestStatusNotifier)
#include "tst_statusnotifier.moc"
