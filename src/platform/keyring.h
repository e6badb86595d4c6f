#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class BusPresence;

/// Account passwords in the desktop's keyring (Secret Service, KWallet), one
/// entry per account under the service "Mailvane", keyed by the account's
/// section name ("0" to "5").
///
/// Every operation is asynchronous: `done` is called once, later, from the
/// event loop, never from within the call, and not at all once `context`
/// (when given) is destroyed. A read reports Ok only with a password that is
/// not empty; a locked keyring, a refused unlock or a failure never comes
/// back as Ok.
class Keyring : public QObject
{
    Q_OBJECT
public:
    enum class Status {
        Ok,
        /// No entry for that key.
        NotFound,
        /// No keyring service on the session bus.
        NoService,
        /// The keyring is locked, or the user refused to unlock it.
        Locked,
        /// Anything else; Result::error says what.
        Failed,
    };
    Q_ENUM(Status)

    struct Result
    {
        Status status = Status::Failed;
        /// The password read; empty but for a successful read.
        QString password;
        /// What went wrong, in words for the status line; empty with Ok.
        QString error;
    };
    using Callback = std::function<void(const Result &)>;

    explicit Keyring(QObject *parent = nullptr);

    /// The service name entries are stored under.
    static QString serviceName();

    /// Whether a keyring service is there to ask (running or startable on
    /// the session bus). Never waits: until the bus has told, this says
    /// yes, and operations wait for the bus's answer.
    virtual bool available() const = 0;
    /// Whether available() rests on the bus's answer yet.
    virtual bool availabilityKnown() const { return true; }

    void readPassword(const QString &key, const QObject *context, Callback done);
    /// Stores `password` for `key`, replacing any earlier one. An empty
    /// password is not stored: Failed.
    void writePassword(const QString &key, const QString &password, const QObject *context, Callback done);
    /// Removes the entry of `key`; Ok also when there was none.
    void removePassword(const QString &key, const QObject *context, Callback done);

    /// The keyring the program uses: the desktop's unless a test installed another.
    static Keyring &current();
    /// Installs `keyring` (not owned); nullptr restores the desktop's.
    static void install(Keyring *keyring);

signals:
    /// available() or availabilityKnown() changed.
    void availabilityChanged();

protected:
    enum class Operation { Read, Write, Remove };
    /// Carries out one operation and calls `done` exactly once, at any time
    /// (even before returning); the base class makes the delivery
    /// asynchronous and enforces the rules above.
    virtual void start(Operation operation, const QString &key, const QString &password, Callback done) = 0;

private:
    void run(Operation operation, const QString &key, const QString &password, const QObject *context,
        Callback done);
};

/// The desktop's keyring through QtKeychain: the Secret Service (GNOME
/// Keyring, KeePassXC, ...) or KWallet, whichever the desktop uses.
class SecretKeyring final : public Keyring
{
    Q_OBJECT
public:
    explicit SecretKeyring(QObject *parent = nullptr);
    bool available() const override;
    bool availabilityKnown() const override;

protected:
    void start(Operation operation, const QString &key, const QString &password, Callback done) override;

private:
    void startJob(Operation operation, const QString &key, const QString &password, Callback done);
    /// Runs the operations that waited for the bus's first answer.
    void presenceChanged();

    /// A read found nothing, or a write failed: tells a locked entry or
    /// keyring from a missing one through the Secret Service itself.
    void checkLocked(const QString &key, Result found, Callback done);

    BusPresence *m_presence = nullptr;
    /// Who owned the Secret Service when last told.
    QString m_secretsOwner;
    QList<std::function<void()>> m_waiting;
};

/// A keyring in memory for tests. It can be told to be absent, locked or
/// failing, and records what was asked of it.
class FakeKeyring final : public Keyring
{
    Q_OBJECT
public:
    explicit FakeKeyring(QObject *parent = nullptr);

    bool available() const override { return m_available; }
    /// Absent: every operation gives NoService.
    void setAvailable(bool available)
    {
        m_available = available;
        emit availabilityChanged();
    }
    /// Locked: every operation gives Locked and changes nothing.
    void setLocked(bool locked) { m_locked = locked; }
    /// Non-empty: every operation gives Failed with this text.
    void setFailure(const QString &error) { m_failure = error; }
    /// Holds results back until release() when on.
    void setHeld(bool held) { m_held = held; }
    /// Delivers the results held back, in order.
    void release();
    int heldCount() const { return int(m_pending.size()); }

    QHash<QString, QString> entries() const { return m_entries; }
    void setEntry(const QString &key, const QString &password) { m_entries.insert(key, password); }
    /// "read 0", "write 1", "remove 2", one per request, in order.
    QStringList log() const { return m_log; }

protected:
    void start(Operation operation, const QString &key, const QString &password, Callback done) override;

private:
    bool m_available = true;
    bool m_locked = false;
    bool m_held = false;
    QString m_failure;
    QHash<QString, QString> m_entries;
    QStringList m_log;
    QList<std::function<void()>> m_pending;
};
