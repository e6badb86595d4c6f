/*
 * Sends the launcher count as an Update signal on the given bus, or on the session bus taken at
 * the first count, and keeps the last count sent. A count equal to it is not sent again.
 */
#include "launcherentry.h"

#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>

LauncherEntry::LauncherEntry(QObject *parent)
    : QObject(parent)
{ }

LauncherEntry::LauncherEntry(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{ }

LauncherEntry::~LauncherEntry() = default;

void LauncherEntry::setCount(qint64 count)
{
    // Below zero counts as zero, so -3 after 0 sends nothing.
    count = std::max<qint64>(count, 0);
    if (m_sent == count)
        return;
    // Reached for here, not when made, so that a window in a test never does.
    if (!m_bus)
        m_bus = QDBusConnection::sessionBus();
    if (!m_bus->isConnected())
        return;
    QDBusMessage update
        = QDBusMessage::createSignal(LauncherBus::Path, LauncherBus::Interface, QStringLiteral("Update"));
    const QVariantMap properties { { QStringLiteral("count"), QVariant::fromValue<qint64>(count) },
        { QStringLiteral("count-visible"), count > 0 } };
    update << LauncherBus::AppUri << properties;
    // m_sent changes only on a successful send, so a count that failed here is tried again when it
    // is given next.
    if (m_bus->send(update))
        m_sent = count;
}
