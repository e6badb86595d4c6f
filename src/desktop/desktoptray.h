#pragma once

#include "tray.h"

#include <QDBusConnection>
#include <QIcon>
#include <QString>

#include <memory>

class QDBusServiceWatcher;
class StatusNotifierItem;

/// The icon where the desktop can hold it: a StatusNotifierItem while a
/// StatusNotifierWatcher is on the session bus (KDE Plasma, GNOME with the
/// AppIndicator extension, most Wayland desktops), the XEmbed icon of
/// QSystemTrayIcon otherwise. A watcher that comes later, or comes back,
/// gets the item; the XEmbed icon goes first, so there is only ever one.
class DesktopTrayIcon final : public TrayIcon
{
    Q_OBJECT
public:
    enum class Place {
        /// Not shown.
        None,
        /// A StatusNotifierItem, registered or waiting for the watcher.
        Item,
        /// QSystemTrayIcon.
        SystemTray,
    };
    Q_ENUM(Place)

    /// On the session bus, from the first show() on.
    explicit DesktopTrayIcon(QObject *parent = nullptr);
    DesktopTrayIcon(const QDBusConnection &bus, QObject *parent = nullptr);
    ~DesktopTrayIcon() override;

    void show(const QIcon &icon, const QString &toolTip) override;
    void remove() override;
    void setToolTip(const QString &toolTip) override;
    bool isAvailable() const override;

    Place place() const { return m_place; }
    /// The item's bus name while it is on the bus, else empty.
    QString itemService() const;

private:
    void watchBus();
    void watcherOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void useItem();
    /// Hands the item the icon, tooltip and menu it shows.
    void updateItem();
    void useSystemTray();
    void dropSystemTray();
    void updateAvailability();

    QDBusConnection m_bus;
    /// m_bus is to be the session bus, not reached for yet.
    bool m_sessionBus = false;
    QDBusServiceWatcher *m_watcher = nullptr;
    bool m_watcherPresent = false;
    /// The present watcher refused the item.
    bool m_itemRefused = false;
    StatusNotifierItem *m_item = nullptr;
    std::unique_ptr<SystemTrayIcon> m_system;
    Place m_place = Place::None;
    /// The watcher accepted the item.
    bool m_registered = false;
    bool m_available = false;
    QIcon m_icon;
    QString m_toolTip;
};
