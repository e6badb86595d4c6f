#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>
#include <QHash>
#include <QList>
#include <QMenu>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QAction;
class QDBusArgument;

/// One menu entry and its properties: (ia{sv}).
struct DBusMenuItem
{
    int id = 0;
    QVariantMap properties;
};
using DBusMenuItemList = QList<DBusMenuItem>;

/// The names of the properties an entry lost: (ias).
struct DBusMenuItemKeys
{
    int id = 0;
    QStringList properties;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

/// An entry with its children, as GetLayout hands the menu out: (ia{sv}av),
/// each child a variant holding the same structure.
struct DBusMenuLayout
{
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};

/// One of the events EventGroup delivers: (isvu).
struct DBusMenuEvent
{
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItem &item);
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItem &item);
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItemKeys &keys);
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItemKeys &keys);
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuLayout &layout);
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuLayout &layout);
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuEvent &event);
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuEvent &event);

Q_DECLARE_METATYPE(DBusMenuItem)
Q_DECLARE_METATYPE(DBusMenuItemKeys)
Q_DECLARE_METATYPE(DBusMenuLayout)
Q_DECLARE_METATYPE(DBusMenuEvent)

/// Hands a QMenu to the desktop as a com.canonical.dbusmenu object, which a
/// notification area shows as the icon's menu in its own style. Entries get
/// ids that stay the same while they exist; changes to the menu reach the
/// desktop as LayoutUpdated and ItemsPropertiesUpdated. A "clicked" event
/// triggers the entry's action once the call has been answered.
class DBusMenuExporter : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    explicit DBusMenuExporter(QObject *parent = nullptr);
    ~DBusMenuExporter() override;

    /// Registers the D-Bus types this class and its clients use.
    static void registerTypes();

    /// Puts the object at `path` on `bus`; false when the path is taken.
    bool exportOn(const QDBusConnection &bus, const QString &path);
    /// Takes the object off the bus again.
    void unexport();

    /// The menu to show (not owned); null shows an empty menu.
    void setMenu(QMenu *menu);

    uint version() const { return 3; }
    QString textDirection() const;
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    /// The label a desktop shows for `text` with Qt's "&" mnemonic marks
    /// turned into dbusmenu's "_".
    static QString labelFor(const QString &text);

public slots:
    Q_SCRIPTABLE uint GetLayout(
        int parentId, int recursionDepth, const QStringList &propertyNames, DBusMenuLayout &layout);
    Q_SCRIPTABLE DBusMenuItemList GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    Q_SCRIPTABLE QDBusVariant GetProperty(int id, const QString &name);
    Q_SCRIPTABLE void Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp);
    Q_SCRIPTABLE QList<int> EventGroup(const DBusMenuEventList &events);
    Q_SCRIPTABLE bool AboutToShow(int id);
    Q_SCRIPTABLE QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

signals:
    Q_SCRIPTABLE void ItemsPropertiesUpdated(
        const DBusMenuItemList &updatedProps, const DBusMenuItemKeysList &removedProps);
    Q_SCRIPTABLE void LayoutUpdated(uint revision, int parent);
    Q_SCRIPTABLE void ItemActivationRequested(int id, uint timestamp);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int idOf(QAction *action);
    QAction *actionOf(int id) const;
    /// The menu whose entries are the children of `id` (0: the menu itself).
    QMenu *menuOf(int id) const;
    QVariantMap propertiesOf(int id, const QStringList &names) const;
    DBusMenuLayout layoutOf(int id, int depth, const QStringList &names);
    void watchMenu(QMenu *menu);
    bool deliver(int id, const QString &eventId);
    void scheduleFlush();
    void flush();

    QPointer<QMenu> m_menu;
    QDBusConnection m_bus { QString() };
    QString m_path;
    bool m_exported = false;
    uint m_revision = 1;
    int m_nextId = 1;
    QHash<QAction *, int> m_ids;
    QHash<int, QPointer<QAction>> m_actions;
    QSet<QMenu *> m_watched;
    /// Entries whose properties changed and whether the layout did, told
    /// together once the event loop runs again.
    QSet<int> m_changedIds;
    bool m_layoutChanged = false;
    bool m_flushPending = false;
    /// What each entry was last told to have, so that an update carries
    /// only what changed and lists what went away.
    QHash<int, QVariantMap> m_told;
};
