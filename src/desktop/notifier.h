#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

class BusPresence;
class QDBusPendingCallWatcher;

/// What a notification asks of the service's sounds.
struct NotificationSound
{
    enum class Mode {
        /// Nothing said: the service does as it always does.
        Unsaid,
        /// No sound, not even the service's own.
        Silent,
        /// `file` when given, else the desktop's sound for new mail where
        /// the service plays named sounds.
        Play,
    };
    Mode mode = Mode::Unsaid;
    QString file;

    bool operator==(const NotificationSound &) const = default;
};

/// A button on a notification: `key` comes back with actionInvoked().
struct NotificationAction
{
    QString key;
    QString label;

    bool operator==(const NotificationAction &) const = default;
};

/// Desktop notifications: one at a time, each newer one taking the place of
/// the one before, with a default action the owner reacts to.
class Notifier : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    /// Whether a notification service is there to show notifications.
    /// Never waits: until that is known, this says yes, and show() waits
    /// for the answer.
    virtual bool available() const = 0;
    /// Shows a notification, in place of the previous one if that is still
    /// up. `body` is plain text; it is escaped where the service renders
    /// markup, so the caller must not escape it. `actions` are offered
    /// where the service shows actions; the one keyed "default" (see
    /// DefaultActionKey) names the click. Returns at once.
    virtual void show(const QString &summary, const QString &body, const QString &iconName,
        const NotificationSound &sound = {}, const QList<NotificationAction> &actions = {})
        = 0;

    /// The key of the click on the notification itself.
    static QString defaultActionKey();

    /// `text` with &, < and > written as entities, as markup shows them.
    static QString escapeBody(const QString &text);

signals:
    /// The user clicked the notification (its default action).
    void activated();
    /// The user chose action `key` of the notification on screen.
    void actionInvoked(const QString &key);
    /// The notification on screen went away: dismissed, expired or closed
    /// by the service. The next one stands on its own.
    void closed();
    /// The service refused or never answered a notification.
    void failed(const QString &message);
};

/// Notifications through the desktop's notification service
/// (org.freedesktop.Notifications) on the session bus. Calls go out
/// without waiting for their answers; while one is under way, only the
/// newest of the notifications asked for meanwhile follows it, so it can
/// name the one it replaces. Whether the service is there is learned once
/// from the bus and followed as it comes and goes; no call waits for an
/// answer.
class DBusNotifier final : public Notifier, public QDBusContext
{
    Q_OBJECT
public:
    /// Uses the session bus.
    explicit DBusNotifier(QObject *parent = nullptr);
    explicit DBusNotifier(const QDBusConnection &bus, QObject *parent = nullptr);
    ~DBusNotifier() override;

    /// A service owns the name or the bus can start one, as far as the bus
    /// has told; yes until it has.
    bool available() const override;
    /// Whether available() rests on the bus's answer yet.
    bool availabilityKnown() const;
    void show(const QString &summary, const QString &body, const QString &iconName,
        const NotificationSound &sound = {}, const QList<NotificationAction> &actions = {}) override;

    /// The service's id of the notification on screen; 0 when none.
    uint currentId() const { return m_id; }
    /// Whether every notification asked for has been answered by the service.
    bool settled() const { return !m_busy && !m_queued; }

private slots:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    struct Request
    {
        QString summary;
        QString body;
        QString iconName;
        NotificationSound sound;
        QList<NotificationAction> actions;
    };
    enum class Markup { Unknown, Rendered, Plain };

    void sendNext();
    void addSoundHints(QVariantMap &hints, const NotificationSound &sound) const;
    void capabilitiesAnswered(QDBusPendingCallWatcher *watcher);
    void notifyAnswered(QDBusPendingCallWatcher *watcher);
    void serviceChanged();

    QDBusConnection m_bus;
    BusPresence *m_presence = nullptr;
    /// The service's owner when the markup and the id were learned.
    QString m_owner;
    std::optional<Request> m_queued;
    bool m_busy = false;
    Markup m_markup = Markup::Unknown;
    /// The service plays named sounds (learned with the markup).
    bool m_namedSounds = false;
    /// The service shows actions besides the click (learned with the markup).
    bool m_actions = false;
    /// The keys of the actions of the last notification sent: others that
    /// come back are not ours.
    QStringList m_offered;
    uint m_id = 0;
};

/// A notification service that exists only in memory; tests read what was
/// shown and click it by hand.
class FakeNotifier final : public Notifier
{
    Q_OBJECT
public:
    struct Shown
    {
        QString summary;
        QString body;
        QString iconName;
        NotificationSound sound;
        QList<NotificationAction> actions;
    };

    using Notifier::Notifier;

    bool available() const override { return isAvailable; }
    void show(const QString &summary, const QString &body, const QString &iconName,
        const NotificationSound &sound = {}, const QList<NotificationAction> &actions = {}) override
    {
        shown.append({ summary, body, iconName, sound, actions });
    }
    /// The user clicks the notification.
    void activate() { emit activated(); }
    /// The user chooses action `key`.
    void invoke(const QString &key) { emit actionInvoked(key); }
    /// The user dismisses the notification.
    void close() { emit closed(); }

    bool isAvailable = true;
    QList<Shown> shown;
};
