/*
 * Publishes the program's icon as a StatusNotifierItem object on one D-Bus connection and asks the
 * watcher to show it. The constructor picks a bus name for this item and creates the menu
 * exporter. registerWithWatcher() exports the item at ItemPath and the menu at MenuPath, takes the
 * name, then sends RegisterStatusNotifierItem without blocking; registrationAnswered() turns the
 * reply into registered() or registrationFailed(). m_registration is raised by each registration
 * and by unregister(), so only the latest reply is acted on. setIcon() and setToolTip() keep the
 * pixmaps and text that the properties read, and raise the New* signals that hosts listen for.
 */
#include "statusnotifieritem.h"

#include "dbusmenu.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QtEndian>

// Names of the StatusNotifierWatcher service that registerWithWatcher() calls, and of the paths
// where this item and its menu are exported.
const QString StatusNotifierItem::WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString StatusNotifierItem::WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString StatusNotifierItem::WatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString StatusNotifierItem::ItemPath = QStringLiteral("/StatusNotifierItem");
const QString StatusNotifierItem::MenuPath = QStringLiteral("/MenuBar");

namespace {

// A watcher that hangs must not keep the icon undecided for long.
constexpr int RegisterTimeoutMs = 5000;

// Only the GUI thread makes items.
int itemCount = 0;

} // namespace

// Writes the D-Bus struct (iiay); the field order must match operator>> below and the (iiay)
// signature.
QDBusArgument &operator<<(QDBusArgument &arg, const SniPixmap &pixmap)
{
    arg.beginStructure();
    arg << pixmap.width << pixmap.height << pixmap.bytes;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, SniPixmap &pixmap)
{
    arg.beginStructure();
    arg >> pixmap.width >> pixmap.height >> pixmap.bytes;
    arg.endStructure();
    return arg;
}

// Writes (sa(iiay)ss); the nested pixmap list goes through the SniPixmap operators, so SniPixmap
// must be registered before a tooltip is sent.
QDBusArgument &operator<<(QDBusArgument &arg, const SniToolTip &toolTip)
{
    arg.beginStructure();
    arg << toolTip.iconName << toolTip.iconPixmap << toolTip.title << toolTip.text;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, SniToolTip &toolTip)
{
    arg.beginStructure();
    arg >> toolTip.iconName >> toolTip.iconPixmap >> toolTip.title >> toolTip.text;
    arg.endStructure();
    return arg;
}

StatusNotifierItem::StatusNotifierItem(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    // Types are registered before anything is exported, because the properties carry SniPixmapList
    // and SniToolTip. The name built next is, for pid 4321 and this process's first item,
    // org.kde.StatusNotifierItem-4321-1.
    registerTypes();
    // One name per item: two items of one program must not take each
    // other's place.
    m_serviceName = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(++itemCount);
    // Parented to this item; registerWithWatcher() exports it and unregister() takes it back off
    // the bus.
    m_menu = new DBusMenuExporter(this);
}

StatusNotifierItem::~StatusNotifierItem()
{
    // Takes the name, menu and object off the bus so hosts drop the icon; it also makes any reply
    // still pending stale.
    unregister();
}

void StatusNotifierItem::registerTypes()
{
    // Makes SniPixmap, its list and SniToolTip marshallable through the operators above.
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmapList>();
    qDBusRegisterMetaType<SniToolTip>();
    // Properties name the list by this name.
    qRegisterMetaType<SniPixmapList>("SniPixmapList");
    DBusMenuExporter::registerTypes();
}

void StatusNotifierItem::registerWithWatcher()
{
    // With no connection nothing can be exported, so failure is signalled at once, inside this
    // call.
    if (!m_bus.isConnected()) {
        emit registrationFailed();
        return;
    }
    // Exporting happens only on the first successful call; a later call, as for a new watcher,
    // only sends the registration again.
    if (!m_onBus) {
        // The menu is exported only if the item object was; the && skips exportOn() when
        // registerObject() fails.
        const bool objects
            = m_bus.registerObject(ItemPath, this,
                  QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals
                      | QDBusConnection::ExportAllProperties)
            && m_menu->exportOn(m_bus, MenuPath);
        // On any failure both exports are undone and m_onBus stays false, so a later call starts
        // again from nothing.
        if (!objects || !m_bus.registerService(m_serviceName)) {
            m_bus.unregisterObject(ItemPath);
            m_menu->unexport();
            emit registrationFailed();
            return;
        }
        m_onBus = true;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        WatcherService, WatcherPath, WatcherInterface, QStringLiteral("RegisterStatusNotifierItem"));
    call << m_serviceName;
    // The watcher object is parented to this item; a watcher that never answers ends as an error
    // reply after RegisterTimeoutMs.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, RegisterTimeoutMs), this);
    // Stamps this call. A newer call or unregister() raises m_registration, so a reply to an older
    // call is dropped: two calls stamp 1 and 2, and a reply to 1 that arrives last is ignored.
    const int registration = ++m_registration;
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this, registration](QDBusPendingCallWatcher *w) {
            // Freed in every case, whether or not its answer is used.
            w->deleteLater();
            if (registration == m_registration)
                registrationAnswered(w);
        });
}

void StatusNotifierItem::registrationAnswered(QDBusPendingCallWatcher *watcher)
{
    // A reply that arrives once the item is off the bus says nothing about a current registration.
    if (!m_onBus)
        return;
    if (watcher->isError())
        emit registrationFailed();
    else
        emit registered();
}

void StatusNotifierItem::unregister()
{
    // Raised before the m_onBus check, so a pending reply is made stale even when the item never
    // reached the bus.
    ++m_registration;
    if (!m_onBus)
        return;
    m_onBus = false;
    // Hosts follow the name: once it is gone, so is the icon.
    m_bus.unregisterService(m_serviceName);
    m_menu->unexport();
    m_bus.unregisterObject(ItemPath);
}

void StatusNotifierItem::setIcon(const QIcon &icon)
{
    // Icons are compared by cache key: setting the same QIcon again neither rebuilds the pixmaps
    // nor raises NewIcon.
    if (icon.cacheKey() == m_icon.cacheKey())
        return;
    m_icon = icon;
    // Pixmaps are built once here, not on every read of IconPixmap or ToolTip.
    m_pixmaps = pixmapsOf(icon);
    emit NewIcon();
}

void StatusNotifierItem::setToolTip(const QString &toolTip)
{
    if (toolTip == m_toolTip)
        return;
    // The title is the tooltip's first line, so NewTitle is raised only when that changes: going
    // from "Mail\n3 new" to "Mail\n4 new" raises only NewToolTip.
    const QString before = title();
    m_toolTip = toolTip;
    emit NewToolTip();
    if (title() != before)
        emit NewTitle();
}

void StatusNotifierItem::setContextMenu(QMenu *menu)
{
    // Handed to the exporter, which serves it at MenuPath.
    m_menu->setMenu(menu);
}

SniPixmapList StatusNotifierItem::pixmapsOf(const QIcon &icon)
{
    SniPixmapList pixmaps;
    if (icon.isNull())
        return pixmaps;
    // Widths already produced: a QIcon can return a smaller pixmap than the size asked for, and
    // the same picture must not be sent twice.
    QList<int> seen;
    for (int size : { 16, 22, 24, 32, 48, 64 }) {
        // In ARGB32 each scan line is an array of QRgb values, one per pixel.
        const QImage image = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull() || seen.contains(image.width()))
            continue;
        seen << image.width();
        SniPixmap pixmap;
        pixmap.width = image.width();
        pixmap.height = image.height();
        // Four bytes per pixel, so 22×22 takes 1936 bytes; the qsizetype cast makes the product in
        // qsizetype rather than int.
        pixmap.bytes.resize(qsizetype(image.width()) * image.height() * 4);
        auto *out = reinterpret_cast<uchar *>(pixmap.bytes.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            // Each QRgb is stored big-endian, so the bytes go alpha, red, green, blue, the network
            // order the pixmap format asks for.
            for (int x = 0; x < image.width(); ++x, out += 4)
                qToBigEndian<quint32>(line[x], out);
        }
        pixmaps << pixmap;
    }
    return pixmaps;
}

QString StatusNotifierItem::title() const
{
    // Only the tooltip's first line; when it is empty, or there is no tooltip, the application's
    // display name is the title.
    const QString first = m_toolTip.section(u'\n', 0, 0);
    return first.isEmpty() ? QGuiApplication::applicationDisplayName() : first;
}

SniToolTip StatusNotifierItem::toolTip() const
{
    SniToolTip tip;
    tip.iconName = iconName();
    tip.iconPixmap = m_pixmaps;
    tip.title = title();
    // Hosts may render the text as simple markup; the program's text is plain.
    QStringList lines = m_toolTip.split(u'\n');
    // The first line travels as the title; a one-line tooltip leaves the text empty.
    lines.removeFirst();
    for (QString &line : lines)
        line = line.toHtmlEscaped();
    // "Mail\nA & B\n2 new" gives the title "Mail" and the text "A &amp; B<br/>2 new".
    tip.text = lines.join(QStringLiteral("<br/>"));
    return tip;
}

// The host's coordinates are ignored; the owner decides what a click does.
void StatusNotifierItem::Activate(int, int)
{
    emit activated();
}

// Accepted and ignored, as is Scroll below.
void StatusNotifierItem::SecondaryActivate(int, int)
{ }

void StatusNotifierItem::ContextMenu(int x, int y)
{
    // Passes the host's screen position on; the owner pops up the menu.
    emit contextMenuRequested(QPoint(x, y));
}

void StatusNotifierItem::Scroll(int, const QString &)
{ }
