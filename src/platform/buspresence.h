#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

/// Whether a desktop service is there on a bus under any of a few
/// well-known names: owned now, or startable by the bus on demand.
///
/// Learned with asynchronous questions to the bus when made, then followed
/// through the bus's NameOwnerChanged signal; asking state() never calls the
/// bus, so nothing waits on it.
class BusPresence : public QObject
{
    Q_OBJECT
public:
    enum class State {
        /// The bus has not answered yet.
        Unknown,
        Present,
        Absent,
    };
    Q_ENUM(State)

    BusPresence(const QDBusConnection &bus, const QStringList &names, QObject *parent = nullptr);

    State state() const { return m_state; }
    /// The unique name (":1.42") that owns `name` now; empty when none or
    /// not known yet.
    QString owner(const QString &name) const { return m_owners.value(name); }

signals:
    /// state() or an owner changed; also when the first answer came.
    void changed();

private:
    void ownerAnswered(const QString &name, QDBusPendingCallWatcher *watcher);
    void startableAnswered(QDBusPendingCallWatcher *watcher);
    void ownerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void update();

    QStringList m_names;
    QHash<QString, QString> m_owners;
    QSet<QString> m_startable;
    /// Questions still without an answer.
    int m_pending = 0;
    State m_state = State::Unknown;
    QDBusServiceWatcher *m_watcher = nullptr;
};
