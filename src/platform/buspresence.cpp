#include "buspresence.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

namespace {

const QString BusService = QStringLiteral("org.freedesktop.DBus");
const QString BusPath = QStringLiteral("/org/freedesktop/DBus");
const QString BusInterface = QStringLiteral("org.freedesktop.DBus");

} // namespace

BusPresence::BusPresence(const QDBusConnection &bus, const QStringList &names, QObject *parent)
    : QObject(parent)
    , m_names(names)
{
    if (!bus.isConnected() || names.isEmpty()) {
        m_state = State::Absent;
        return;
    }
    // Watching starts before the questions go out: the bus handles both in
    // order, so no change falls between an answer and the first signal.
    m_watcher = new QDBusServiceWatcher(this);
    m_watcher->setConnection(bus);
    m_watcher->setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
    m_watcher->setWatchedServices(names);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &BusPresence::ownerChanged);

    for (const QString &name : names) {
        QDBusMessage ask = QDBusMessage::createMethodCall(
            BusService, BusPath, BusInterface, QStringLiteral("GetNameOwner"));
        ask << name;
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, name](QDBusPendingCallWatcher *w) { ownerAnswered(name, w); });
        ++m_pending;
    }
    // Most keyrings and notification daemons start on the first request.
    const QDBusMessage startable = QDBusMessage::createMethodCall(
        BusService, BusPath, BusInterface, QStringLiteral("ListActivatableNames"));
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(startable), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &BusPresence::startableAnswered);
    ++m_pending;
}

void BusPresence::ownerAnswered(const QString &name, QDBusPendingCallWatcher *watcher)
{
    watcher->deleteLater();
    const QDBusPendingReply<QString> reply = *watcher;
    // A change seen since the question was sent is newer than this answer,
    // and came in its place: the answer only fills what nothing told yet.
    if (!m_owners.contains(name) && !reply.isError() && !reply.value().isEmpty())
        m_owners.insert(name, reply.value());
    --m_pending;
    update();
}

void BusPresence::startableAnswered(QDBusPendingCallWatcher *watcher)
{
    watcher->deleteLater();
    const QDBusPendingReply<QStringList> reply = *watcher;
    if (!reply.isError()) {
        for (const QString &name : reply.value()) {
            if (m_names.contains(name))
                m_startable.insert(name);
        }
    }
    --m_pending;
    update();
}

void BusPresence::ownerChanged(const QString &name, const QString &oldOwner, const QString &newOwner)
{
    Q_UNUSED(oldOwner)
    // An empty owner is kept as a known "none", so a late answer cannot
    // bring back an owner that has left.
    m_owners.insert(name, newOwner);
    update();
    if (m_pending == 0)
        emit changed();
}

void BusPresence::update()
{
    if (m_pending > 0)
        return;
    bool present = !m_startable.isEmpty();
    for (auto it = m_owners.cbegin(); !present && it != m_owners.cend(); ++it)
        present = !it.value().isEmpty();
    const State before = m_state;
    m_state = present ? State::Present : State::Absent;
    if (before == State::Unknown)
        emit changed();
}
