#include "notifier.h"

#include "buspresence.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
const QString DefaultAction = QStringLiteral("default");
// A service that hangs must not hold the next notification for long.
constexpr int CallTimeoutMs = 10000;
// Let the service decide how long it stays.
constexpr int ServerTimeout = -1;

} // namespace

QString Notifier::defaultActionKey()
{
    return DefaultAction;
}

QString Notifier::escapeBody(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QLatin1String("&amp;");
        else if (c == u'<')
            escaped += QLatin1String("&lt;");
        else if (c == u'>')
            escaped += QLatin1String("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

DBusNotifier::DBusNotifier(QObject *parent)
    : DBusNotifier(QDBusConnection::sessionBus(), parent)
{ }

DBusNotifier::DBusNotifier(const QDBusConnection &bus, QObject *parent)
    : Notifier(parent)
    , m_bus(bus)
{
    m_presence = new BusPresence(m_bus, { Service }, this);
    connect(m_presence, &BusPresence::changed, this, &DBusNotifier::serviceChanged);
    if (!m_bus.isConnected())
        return;
    // Subscribed without naming the service: naming it would make the bus
    // library ask for its owner and wait. The slots check the sender.
    m_bus.connect(QString(), Path, Interface, QStringLiteral("ActionInvoked"), this,
        SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(QString(), Path, Interface, QStringLiteral("NotificationClosed"), this,
        SLOT(onNotificationClosed(uint, uint)));
}

DBusNotifier::~DBusNotifier() = default;

bool DBusNotifier::available() const
{
    return m_presence->state() != BusPresence::State::Absent;
}

bool DBusNotifier::availabilityKnown() const
{
    return m_presence->state() != BusPresence::State::Unknown;
}

void DBusNotifier::show(const QString &summary, const QString &body, const QString &iconName,
    const NotificationSound &sound, const QList<NotificationAction> &actions)
{
    m_queued = Request { summary, body, iconName, sound, actions };
    sendNext();
}

void DBusNotifier::sendNext()
{
    if (m_busy || !m_queued)
        return;
    // Sent once the bus has said whether the service is there.
    if (m_presence->state() == BusPresence::State::Unknown)
        return;
    if (m_presence->state() == BusPresence::State::Absent) {
        m_queued.reset();
        const QString why = m_bus.isConnected() ? QStringLiteral("no notification service")
                                                : QStringLiteral("no session bus");
        // Reported later, as any other outcome, never from inside show().
        QMetaObject::invokeMethod(
            this, [this, why] { emit failed(why); }, Qt::QueuedConnection);
        return;
    }

    QDBusMessage call;
    if (m_markup == Markup::Unknown) {
        // Whether to escape the body depends on the service.
        call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"));
    } else {
        const Request request = *m_queued;
        m_queued.reset();
        call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
        const QString body = m_markup == Markup::Rendered ? escapeBody(request.body) : request.body;
        // The desktop entry's name without ".desktop": the desktop shows its name and icon.
        QVariantMap hints { { QStringLiteral("desktop-entry"), QStringLiteral("org.mailvane.Mailvane") } };
        addSoundHints(hints, request.sound);
        // The click is always there; buttons only where the service shows them.
        QStringList actions { DefaultAction, QCoreApplication::translate("Notifier", "Show") };
        m_offered = { DefaultAction };
        for (const NotificationAction &action : request.actions) {
            if (action.key == DefaultAction) {
                actions[1] = action.label;
            } else if (m_actions) {
                actions << action.key << action.label;
                m_offered << action.key;
            }
        }
        call << QStringLiteral("Mailvane") << m_id << request.iconName << request.summary << body << actions
             << hints << ServerTimeout;
    }
    m_busy = true;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, CallTimeoutMs), this);
    const bool askingCapabilities = m_markup == Markup::Unknown;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, askingCapabilities](QDBusPendingCallWatcher *watcher) {
            if (askingCapabilities)
                capabilitiesAnswered(watcher);
            else
                notifyAnswered(watcher);
        });
}

void DBusNotifier::addSoundHints(QVariantMap &hints, const NotificationSound &sound) const
{
    switch (sound.mode) {
    case NotificationSound::Mode::Unsaid:
        break;
    case NotificationSound::Mode::Silent:
        hints.insert(QStringLiteral("suppress-sound"), true);
        break;
    case NotificationSound::Mode::Play:
        // A file of the user's is theirs to choose; a named sound only
        // where the service says it plays them.
        if (!sound.file.isEmpty())
            hints.insert(QStringLiteral("sound-file"), sound.file);
        else if (m_namedSounds)
            hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-email"));
        break;
    }
}

void DBusNotifier::capabilitiesAnswered(QDBusPendingCallWatcher *watcher)
{
    watcher->deleteLater();
    m_busy = false;
    const QDBusPendingReply<QStringList> reply = *watcher;
    if (reply.isError()) {
        // Without a service nothing is shown; drop the notification.
        if (reply.error().type() == QDBusError::ServiceUnknown || reply.error().type() == QDBusError::NoReply
            || reply.error().type() == QDBusError::Timeout) {
            m_queued.reset();
            emit failed(reply.error().message());
            return;
        }
        // A service that cannot tell might render markup: escaping is the
        // safe side.
        m_markup = Markup::Rendered;
        m_namedSounds = false;
        m_actions = false;
    } else {
        m_markup = reply.value().contains(QLatin1String("body-markup")) ? Markup::Rendered : Markup::Plain;
        m_namedSounds = reply.value().contains(QLatin1String("sound"));
        m_actions = reply.value().contains(QLatin1String("actions"));
    }
    sendNext();
}

void DBusNotifier::notifyAnswered(QDBusPendingCallWatcher *watcher)
{
    watcher->deleteLater();
    m_busy = false;
    const QDBusPendingReply<uint> reply = *watcher;
    if (reply.isError()) {
        m_id = 0;
        emit failed(reply.error().message());
    } else {
        m_id = reply.value();
    }
    sendNext();
}

void DBusNotifier::onActionInvoked(uint id, const QString &actionKey)
{
    // Only the service can click its notifications.
    if (!calledFromDBus() || message().service().isEmpty()
        || message().service() != m_presence->owner(Service))
        return;
    if (id == 0 || id != m_id || !m_offered.contains(actionKey))
        return;
    if (actionKey == DefaultAction)
        emit activated();
    else
        emit actionInvoked(actionKey);
}

void DBusNotifier::onNotificationClosed(uint id, uint reason)
{
    Q_UNUSED(reason)
    if (!calledFromDBus() || message().service().isEmpty()
        || message().service() != m_presence->owner(Service))
        return;
    if (id != 0 && id == m_id) {
        m_id = 0;
        emit closed();
    }
}

void DBusNotifier::serviceChanged()
{
    // Another service knows neither our notification nor what it renders.
    const QString owner = m_presence->owner(Service);
    if (owner != m_owner) {
        m_owner = owner;
        m_id = 0;
        m_markup = Markup::Unknown;
        m_namedSounds = false;
        m_actions = false;
    }
    sendNext();
}
