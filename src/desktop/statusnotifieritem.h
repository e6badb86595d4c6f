#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QString>

class DBusMenuExporter;
class QDBusArgument;
class QDBusPendingCallWatcher;
class QMenu;

/// One picture of the icon: width, height and ARGB32 pixels in network
/// byte order, (iiay).
struct SniPixmap
{
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using SniPixmapList = QList<SniPixmap>;

/// The tooltip: icon name, icon pictures, title and text, (sa(iiay)ss).
struct SniToolTip
{
    QString iconName;
    SniPixmapList iconPixmap;
    QString title;
    QString text;
};

QDBusArgument &operator<<(QDBusArgument &arg, const SniPixmap &pixmap);
const QDBusArgument &operator>>(const QDBusArgument &arg, SniPixmap &pixmap);
QDBusArgument &operator<<(QDBusArgument &arg, const SniToolTip &toolTip);
const QDBusArgument &operator>>(const QDBusArgument &arg, SniToolTip &toolTip);

Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)

/// The program's icon as a StatusNotifierItem: an object on the session bus
/// that a notification area (KDE Plasma, GNOME's AppIndicator extension)
/// finds through the StatusNotifierWatcher and draws itself, with the menu
/// handed over as a dbusmenu object.
///
/// registerWithWatcher() asks the watcher on the bus to show the item;
/// registered() or registrationFailed() tells the answer. The watcher keeps
/// the item while this program holds its bus name; a new watcher needs the
/// item registered again.
class StatusNotifierItem : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(SniPixmapList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ overlayIconName)
    Q_PROPERTY(SniPixmapList OverlayIconPixmap READ overlayIconPixmap)
    Q_PROPERTY(QString AttentionIconName READ attentionIconName)
    Q_PROPERTY(SniPixmapList AttentionIconPixmap READ attentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ attentionMovieName)
    Q_PROPERTY(SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menuPath)

public:
    static const QString WatcherService;
    static const QString WatcherPath;
    static const QString WatcherInterface;
    static const QString ItemPath;
    static const QString MenuPath;

    /// An item on `bus`, not yet on the bus.
    explicit StatusNotifierItem(const QDBusConnection &bus, QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    /// Registers the D-Bus types this class and its clients use.
    static void registerTypes();

    /// Puts the item and its menu on the bus under a name of their own
    /// (if not there yet) and asks the watcher to show it.
    void registerWithWatcher();
    /// Takes the item off the bus; the watcher drops it.
    void unregister();
    /// The bus name the item is registered under; empty when off the bus.
    QString serviceName() const { return m_onBus ? m_serviceName : QString(); }

    void setIcon(const QIcon &icon);
    /// Tooltip as the program writes it: the first line is the title, the
    /// rest the text.
    void setToolTip(const QString &toolTip);
    void setContextMenu(QMenu *menu);

    /// ARGB32 pictures of `icon` in network byte order at the sizes
    /// notification areas ask for.
    static SniPixmapList pixmapsOf(const QIcon &icon);

    QString category() const { return QStringLiteral("Communications"); }
    QString id() const { return QStringLiteral("mailvane"); }
    QString title() const;
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString iconThemePath() const { return {}; }
    QString iconName() const { return m_icon.name(); }
    SniPixmapList iconPixmap() const { return m_pixmaps; }
    QString overlayIconName() const { return {}; }
    SniPixmapList overlayIconPixmap() const { return {}; }
    QString attentionIconName() const { return {}; }
    SniPixmapList attentionIconPixmap() const { return {}; }
    QString attentionMovieName() const { return {}; }
    SniToolTip toolTip() const;
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menuPath() const { return QDBusObjectPath(MenuPath); }

public slots:
    Q_SCRIPTABLE void Activate(int x, int y);
    Q_SCRIPTABLE void SecondaryActivate(int x, int y);
    Q_SCRIPTABLE void ContextMenu(int x, int y);
    Q_SCRIPTABLE void Scroll(int delta, const QString &orientation);

signals:
    Q_SCRIPTABLE void NewTitle();
    Q_SCRIPTABLE void NewIcon();
    Q_SCRIPTABLE void NewAttentionIcon();
    Q_SCRIPTABLE void NewOverlayIcon();
    Q_SCRIPTABLE void NewToolTip();
    Q_SCRIPTABLE void NewStatus(const QString &status);

    /// The user clicked the item.
    void activated();
    /// The desktop asks for the menu at `globalPos`.
    void contextMenuRequested(const QPoint &globalPos);
    /// The watcher took the item.
    void registered();
    /// The watcher refused the item or did not answer.
    void registrationFailed();

private:
    void registrationAnswered(QDBusPendingCallWatcher *watcher);

    QDBusConnection m_bus;
    QString m_serviceName;
    bool m_onBus = false;
    QIcon m_icon;
    SniPixmapList m_pixmaps;
    QString m_toolTip;
    DBusMenuExporter *m_menu = nullptr;
    /// Answers to older registrations are not the latest word.
    int m_registration = 0;
};
