/*
 * Marshals the dbusmenu structures to and from D-Bus arguments and answers the desktop's calls
 * about a QMenu tree. Actions get ids as layoutOf walks the menus through idOf; m_ids and
 * m_actions map both ways, and a destroyed action drops its entries. Watched menus report added,
 * removed and changed actions through eventFilter, which marks single ids or the whole layout as
 * changed and schedules one flush for the next event loop turn. flush then either raises the
 * revision and emits LayoutUpdated, or compares each changed entry with what m_told last recorded
 * and emits ItemsPropertiesUpdated.
 */
#include "dbusmenu.h"

#include <QAction>
#include <QActionEvent>
#include <QActionGroup>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QEvent>
#include <QMenu>
#include <QTimer>

namespace {

// The error name used in every reply about an unknown id or property.
const QString ErrorUnknownId = QStringLiteral("com.canonical.dbusmenu.Error.UnknownId");

} // namespace

QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItem &item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItem &item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItemKeys &keys)
{
    arg.beginStructure();
    arg << keys.id << keys.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItemKeys &keys)
{
    arg.beginStructure();
    arg >> keys.id >> keys.properties;
    arg.endStructure();
    return arg;
}

// Each child goes into the array wrapped in a variant holding the same structure, which gives the
// recursive (ia{sv}av) signature; the reader below unwraps each one again.
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuLayout &layout)
{
    arg.beginStructure();
    arg << layout.id << layout.properties;
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayout &child : layout.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuLayout &layout)
{
    arg.beginStructure();
    arg >> layout.id >> layout.properties;
    // Cleared first so a reused layout keeps no children from an earlier read.
    layout.children.clear();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        const QDBusArgument inner = child.variant().value<QDBusArgument>();
        DBusMenuLayout item;
        inner >> item;
        layout.children << item;
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuEvent &event)
{
    arg.beginStructure();
    arg << event.id << event.eventId << event.data << event.timestamp;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuEvent &event)
{
    arg.beginStructure();
    arg >> event.id >> event.eventId >> event.data >> event.timestamp;
    arg.endStructure();
    return arg;
}

DBusMenuExporter::DBusMenuExporter(QObject *parent)
    : QObject(parent)
{
    registerTypes();
}

DBusMenuExporter::~DBusMenuExporter()
{
    // Taken off the bus before the filters go; menus destroyed earlier have already left m_watched
    // through the lambda in watchMenu.
    unexport();
    for (QMenu *menu : std::as_const(m_watched))
        menu->removeEventFilter(this);
}

// The types must be known to Qt D-Bus before any call or signal carrying them is marshalled, so
// the constructor runs this.
void DBusMenuExporter::registerTypes()
{
    qDBusRegisterMetaType<DBusMenuItem>();
    qDBusRegisterMetaType<DBusMenuItemList>();
    qDBusRegisterMetaType<DBusMenuItemKeys>();
    qDBusRegisterMetaType<DBusMenuItemKeysList>();
    qDBusRegisterMetaType<DBusMenuLayout>();
    qDBusRegisterMetaType<DBusMenuEvent>();
    qDBusRegisterMetaType<DBusMenuEventList>();
    // Signals and slots name the lists by these names.
    qRegisterMetaType<DBusMenuItemList>("DBusMenuItemList");
    qRegisterMetaType<DBusMenuItemKeysList>("DBusMenuItemKeysList");
    qRegisterMetaType<DBusMenuEventList>("DBusMenuEventList");
}

bool DBusMenuExporter::exportOn(const QDBusConnection &bus, const QString &path)
{
    // Any earlier registration is removed first, so one exporter sits on at most one path;
    // m_exported tells unexport whether there is anything to unregister.
    unexport();
    m_bus = bus;
    m_path = path;
    m_exported = m_bus.registerObject(path, this,
        QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals
            | QDBusConnection::ExportAllProperties);
    return m_exported;
}

void DBusMenuExporter::unexport()
{
    if (m_exported)
        m_bus.unregisterObject(m_path);
    m_exported = false;
}

void DBusMenuExporter::setMenu(QMenu *menu)
{
    if (menu == m_menu)
        return;
    m_menu = menu;
    if (menu)
        watchMenu(menu);
    // A new menu, or null, is told as a whole layout change; with null, menuOf(0) returns null and
    // the root has no children.
    m_layoutChanged = true;
    scheduleFlush();
}

QString DBusMenuExporter::textDirection() const
{
    return QApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
}

// Example: "Save &As_v2 && Quit&" becomes "Save _As__v2 & Quit": the marking "&" turns into "_",
// "_" is doubled, "&&" becomes one "&", and a trailing lone "&" is dropped.
QString DBusMenuExporter::labelFor(const QString &text)
{
    QString label;
    label.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'_') {
            label += QStringLiteral("__");
        } else if (c == u'&') {
            // "&&" is a literal ampersand; "&x" marks x.
            if (i + 1 < text.size() && text.at(i + 1) == u'&') {
                label += u'&';
                ++i;
            } else if (i + 1 < text.size()) {
                label += u'_';
            }
        } else {
            label += c;
        }
    }
    return label;
}

int DBusMenuExporter::idOf(QAction *action)
{
    if (const auto it = m_ids.constFind(action); it != m_ids.constEnd())
        return *it;
    // Ids start at 1 because 0 is the root, and they only grow, so an id is never given to a
    // second action.
    const int id = m_nextId++;
    m_ids.insert(action, id);
    m_actions.insert(id, action);
    // The pointer stays a key after the action is gone; drop both entries.
    connect(action, &QObject::destroyed, this, [this, action, id] {
        m_ids.remove(action);
        m_actions.remove(id);
        m_told.remove(id);
        m_changedIds.remove(id);
    });
    // A submenu is watched as soon as its entry gets an id, so its own additions and changes are
    // reported.
    if (QMenu *sub = action->menu())
        watchMenu(sub);
    return id;
}

QAction *DBusMenuExporter::actionOf(int id) const
{
    return m_actions.value(id);
}

QMenu *DBusMenuExporter::menuOf(int id) const
{
    if (id == 0)
        return m_menu;
    QAction *action = actionOf(id);
    return action ? action->menu() : nullptr;
}

void DBusMenuExporter::watchMenu(QMenu *menu)
{
    if (m_watched.contains(menu))
        return;
    m_watched.insert(menu);
    menu->installEventFilter(this);
    connect(menu, &QObject::destroyed, this, [this, menu] { m_watched.remove(menu); });
}

// Built afresh from the action on each call; an empty `names` means every property, otherwise only
// the named ones that are present.
QVariantMap DBusMenuExporter::propertiesOf(int id, const QStringList &names) const
{
    QVariantMap props;
    if (id == 0) {
        props.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else if (QAction *action = actionOf(id)) {
        // Properties with their default value are left out.
        if (action->isSeparator()) {
            props.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            props.insert(QStringLiteral("label"), labelFor(action->text()));
            if (!action->icon().name().isEmpty())
                props.insert(QStringLiteral("icon-name"), action->icon().name());
        }
        if (!action->isEnabled())
            props.insert(QStringLiteral("enabled"), false);
        if (!action->isVisible())
            props.insert(QStringLiteral("visible"), false);
        if (action->isCheckable()) {
            const bool radio = action->actionGroup() && action->actionGroup()->isExclusive();
            props.insert(
                QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
            // Sent as 1 or 0; "radio" is used only for actions in an exclusive group.
            props.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
        }
        if (action->menu())
            props.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    }
    if (names.isEmpty())
        return props;
    QVariantMap chosen;
    for (const QString &name : names) {
        if (const auto it = props.constFind(name); it != props.constEnd())
            chosen.insert(name, *it);
    }
    return chosen;
}

// A negative depth means no limit and stays -1 down the tree; each level lowers a positive depth
// by one, so depth 1 gives the children of `id` without their own children, and depth 0 gives `id`
// alone.
DBusMenuLayout DBusMenuExporter::layoutOf(int id, int depth, const QStringList &names)
{
    DBusMenuLayout layout;
    layout.id = id;
    layout.properties = propertiesOf(id, names);
    // Only full property sets are recorded; a filtered set kept here would make flush report the
    // missing keys as gone.
    if (names.isEmpty())
        m_told.insert(id, layout.properties);
    QMenu *menu = menuOf(id);
    if (!menu || depth == 0)
        return layout;
    for (QAction *action : menu->actions())
        layout.children << layoutOf(idOf(action), depth < 0 ? -1 : depth - 1, names);
    return layout;
}

uint DBusMenuExporter::GetLayout(
    int parentId, int recursionDepth, const QStringList &propertyNames, DBusMenuLayout &layout)
{
    // An unknown parent gets an error reply and revision 0; otherwise the revision lets the
    // desktop match the layout with later LayoutUpdated signals.
    if (parentId != 0 && !actionOf(parentId)) {
        if (calledFromDBus())
            sendErrorReply(ErrorUnknownId, QStringLiteral("No menu entry %1").arg(parentId));
        return 0;
    }
    layout = layoutOf(parentId, recursionDepth, propertyNames);
    return m_revision;
}

DBusMenuItemList DBusMenuExporter::GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames)
{
    DBusMenuItemList items;
    for (int id : ids) {
        // Unknown ids are skipped without an error.
        if (id == 0 || actionOf(id))
            items << DBusMenuItem { id, propertiesOf(id, propertyNames) };
    }
    return items;
}

QDBusVariant DBusMenuExporter::GetProperty(int id, const QString &name)
{
    const QVariantMap props = propertiesOf(id, {});
    // A property left out because it has its default value, such as "enabled" on an enabled
    // action, counts as absent and also gets the error.
    if ((id != 0 && !actionOf(id)) || !props.contains(name)) {
        if (calledFromDBus())
            sendErrorReply(
                ErrorUnknownId, QStringLiteral("No property %1 on menu entry %2").arg(name).arg(id));
        // A value of some type, so the unsent reply can still be built.
        return QDBusVariant(QString());
    }
    return QDBusVariant(props.value(name));
}

bool DBusMenuExporter::deliver(int id, const QString &eventId)
{
    // Only an unknown id makes this false; event ids other than the three below are accepted and
    // ignored.
    if (id != 0 && !actionOf(id))
        return false;
    if (eventId == QLatin1String("clicked")) {
        // The pointer guards against the action being deleted before the zero-delay timer fires;
        // clicks on submenu entries and separators do nothing.
        QPointer<QAction> action = actionOf(id);
        // Triggered after the reply: what it starts (a dialog, the exit)
        // must not keep the desktop's call waiting.
        if (action && !action->menu() && !action->isSeparator()) {
            QTimer::singleShot(0, this, [action] {
                if (action && action->isEnabled())
                    action->trigger();
            });
        }
    } else if (eventId == QLatin1String("opened")) {
        // Emitting the menu's own signals lets its owner fill or update it as if the menu were
        // shown locally.
        if (QMenu *menu = menuOf(id))
            emit menu->aboutToShow();
    } else if (eventId == QLatin1String("closed")) {
        if (QMenu *menu = menuOf(id))
            emit menu->aboutToHide();
    }
    return true;
}

void DBusMenuExporter::Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp)
{
    Q_UNUSED(data)
    Q_UNUSED(timestamp)
    if (!deliver(id, eventId) && calledFromDBus())
        sendErrorReply(ErrorUnknownId, QStringLiteral("No menu entry %1").arg(id));
}

QList<int> DBusMenuExporter::EventGroup(const DBusMenuEventList &events)
{
    QList<int> errors;
    for (const DBusMenuEvent &event : events) {
        if (!deliver(event.id, event.eventId))
            errors << event.id;
    }
    // The error reply is sent only when every event failed; partial failures are only listed in
    // the returned ids.
    if (!events.isEmpty() && errors.size() == events.size() && calledFromDBus())
        sendErrorReply(ErrorUnknownId, QStringLiteral("No such menu entries"));
    return errors;
}

bool DBusMenuExporter::AboutToShow(int id)
{
    // An existing action without a submenu returns false without an error.
    QMenu *menu = menuOf(id);
    if (!menu) {
        if (id != 0 && !actionOf(id) && calledFromDBus())
            sendErrorReply(ErrorUnknownId, QStringLiteral("No menu entry %1").arg(id));
        return false;
    }
    // Returning whether the revision moved tells the desktop to fetch the layout again.
    const uint before = m_revision;
    emit menu->aboutToShow();
    // Changes the menu's owner made just now are counted at once.
    if (m_layoutChanged)
        flush();
    return m_revision != before;
}

QList<int> DBusMenuExporter::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    QList<int> updates;
    idErrors.clear();
    for (int id : ids) {
        // Known ids without a submenu land in neither list.
        if (id != 0 && !actionOf(id)) {
            idErrors << id;
            continue;
        }
        if (AboutToShow(id))
            updates << id;
    }
    return updates;
}

bool DBusMenuExporter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ActionAdded:
    case QEvent::ActionRemoved:
        m_layoutChanged = true;
        scheduleFlush();
        break;
    case QEvent::ActionChanged: {
        auto *actionEvent = static_cast<QActionEvent *>(event);
        // Actions without an id have never been told to the desktop, so their changes are ignored.
        if (QAction *action = actionEvent->action(); action && m_ids.contains(action)) {
            const int id = m_ids.value(action);
            m_changedIds.insert(id);
            // A submenu set or taken away changes the layout.
            if (action->menu())
                watchMenu(action->menu());
            // m_told holds "children-display" exactly when the entry had a submenu when last told;
            // a mismatch means a submenu came or went.
            if (m_told.contains(id)
                && m_told.value(id).contains(QStringLiteral("children-display"))
                    != (action->menu() != nullptr))
                m_layoutChanged = true;
            scheduleFlush();
        }
        break;
    }
    default:
        break;
    }
    // The event is never consumed, so the menu handles it as usual.
    return QObject::eventFilter(watched, event);
}

// Many events in one turn of the event loop lead to a single flush; a direct flush from
// AboutToShow clears m_flushPending, so the queued lambda then does nothing.
void DBusMenuExporter::scheduleFlush()
{
    if (m_flushPending)
        return;
    m_flushPending = true;
    QTimer::singleShot(0, this, [this] {
        if (m_flushPending)
            flush();
    });
}

void DBusMenuExporter::flush()
{
    m_flushPending = false;
    // A layout change wins: pending property changes are dropped because the desktop fetches the
    // whole tree again, and m_told is refilled by that GetLayout.
    if (m_layoutChanged) {
        m_layoutChanged = false;
        m_changedIds.clear();
        ++m_revision;
        emit LayoutUpdated(m_revision, 0);
        return;
    }
    DBusMenuItemList updated;
    DBusMenuItemKeysList removed;
    for (int id : std::as_const(m_changedIds)) {
        if (!actionOf(id))
            continue;
        // Example: told {label "Open", enabled false}, now {label "Open"}; nothing lands in
        // changed and "enabled" lands in gone, so only the removed list carries this entry.
        const QVariantMap now = propertiesOf(id, {});
        const QVariantMap before = m_told.value(id);
        QVariantMap changed;
        for (auto it = now.constBegin(); it != now.constEnd(); ++it) {
            if (before.value(it.key()) != it.value())
                changed.insert(it.key(), it.value());
        }
        QStringList gone;
        for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
            if (!now.contains(it.key()))
                gone << it.key();
        }
        // Recorded even when nothing differed, so the next comparison starts from the current
        // values.
        m_told.insert(id, now);
        if (!changed.isEmpty())
            updated << DBusMenuItem { id, changed };
        if (!gone.isEmpty())
            removed << DBusMenuItemKeys { id, gone };
    }
    m_changedIds.clear();
    if (!updated.isEmpty() || !removed.isEmpty())
        emit ItemsPropertiesUpdated(updated, removed);
}
