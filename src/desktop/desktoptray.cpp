#include "desktoptray.h"

#include "statusnotifieritem.h"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>

DesktopTrayIcon::DesktopTrayIcon(QObject *parent)
    : TrayIcon(parent)
    , m_bus(QString())
    , m_sessionBus(true)
{ }

DesktopTrayIcon::DesktopTrayIcon(const QDBusConnection &bus, QObject *parent)
    : TrayIcon(parent)
    , m_bus(bus)
{ }

DesktopTrayIcon::~DesktopTrayIcon()
{
    delete m_item;
}

QString DesktopTrayIcon::itemService() const
{
    return m_item ? m_item->serviceName() : QString();
}

void DesktopTrayIcon::watchBus()
{
    // The session bus is reached for only once there is an icon to show.
    if (m_sessionBus) {
        m_sessionBus = false;
        m_bus = QDBusConnection::sessionBus();
    }
    if (m_watcher || !m_bus.isConnected())
        return;
    // Watching starts before the question: a watcher that comes in between
    // is seen either way.
    m_watcher = new QDBusServiceWatcher(
        StatusNotifierItem::WatcherService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(
        m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &DesktopTrayIcon::watcherOwnerChanged);
    // Asked once, of the bus itself, so the first icon goes to the right
    // place at once: Qt's own tray icon must not register an item of its
    // own before ours.
    m_watcherPresent = m_bus.interface()->isServiceRegistered(StatusNotifierItem::WatcherService).value();
}

void DesktopTrayIcon::show(const QIcon &icon, const QString &toolTip)
{
    m_icon = icon;
    m_toolTip = toolTip;
    watchBus();
    // Shown again where it is: only the picture and the text change.
    if (m_place == Place::Item && m_watcherPresent) {
        updateItem();
        return;
    }
    // A watcher that refused the item is not asked again until another
    // one takes its place.
    if (m_watcherPresent && !m_itemRefused)
        useItem();
    else
        useSystemTray();
}

void DesktopTrayIcon::remove()
{
    m_place = Place::None;
    m_registered = false;
    if (m_item)
        m_item->unregister();
    dropSystemTray();
    updateAvailability();
}

void DesktopTrayIcon::setToolTip(const QString &toolTip)
{
    m_toolTip = toolTip;
    if (m_item)
        m_item->setToolTip(toolTip);
    if (m_system)
        m_system->setToolTip(toolTip);
}

bool DesktopTrayIcon::isAvailable() const
{
    switch (m_place) {
    case Place::Item:
        return m_registered;
    case Place::SystemTray:
        return m_system && m_system->isAvailable();
    case Place::None:
        break;
    }
    return false;
}

void DesktopTrayIcon::watcherOwnerChanged(const QString &, const QString &, const QString &newOwner)
{
    m_watcherPresent = !newOwner.isEmpty();
    m_itemRefused = false;
    if (m_place == Place::None)
        return;
    // A new watcher knows nothing of the item: it is registered again.
    if (m_watcherPresent)
        useItem();
    else
        useSystemTray();
}

void DesktopTrayIcon::useItem()
{
    dropSystemTray();
    if (!m_item) {
        m_item = new StatusNotifierItem(m_bus);
        connect(m_item, &StatusNotifierItem::activated, this, &TrayIcon::leftClicked);
        connect(m_item, &StatusNotifierItem::contextMenuRequested, this, &TrayIcon::contextRequested);
        connect(m_item, &StatusNotifierItem::registered, this, [this] {
            m_registered = m_place == Place::Item;
            updateAvailability();
        });
        // A watcher that refuses the item leaves the XEmbed icon.
        connect(m_item, &StatusNotifierItem::registrationFailed, this, [this] {
            m_itemRefused = true;
            if (m_place == Place::Item)
                useSystemTray();
        });
    }
    // A watcher handing over to another keeps the icon shown meanwhile;
    // the new one's answer decides.
    if (m_place != Place::Item)
        m_registered = false;
    m_place = Place::Item;
    updateItem();
    m_item->registerWithWatcher();
    updateAvailability();
}

void DesktopTrayIcon::updateItem()
{
    m_item->setIcon(m_icon);
    m_item->setToolTip(m_toolTip);
    m_item->setContextMenu(contextMenu());
}

void DesktopTrayIcon::useSystemTray()
{
    if (m_item)
        m_item->unregister();
    m_registered = false;
    m_place = Place::SystemTray;
    if (!m_system) {
        m_system = std::make_unique<SystemTrayIcon>();
        connect(m_system.get(), &TrayIcon::leftClicked, this, &TrayIcon::leftClicked);
        connect(m_system.get(), &TrayIcon::contextRequested, this, &TrayIcon::contextRequested);
    }
    m_system->show(m_icon, m_toolTip);
    updateAvailability();
}

void DesktopTrayIcon::dropSystemTray()
{
    // Deleted, not just hidden: Qt's tray icon holds on to its place.
    if (m_system) {
        m_system->remove();
        m_system.reset();
    }
}

void DesktopTrayIcon::updateAvailability()
{
    const bool available = isAvailable();
    if (available == m_available)
        return;
    m_available = available;
    emit availabilityChanged(available);
}
