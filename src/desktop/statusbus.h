#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

/// The names under which the running program answers on the session bus.
namespace StatusBus {
inline const QString Service = QStringLiteral("org.mailvane.Mailvane");
inline const QString Path = QStringLiteral("/org/mailvane/Mailvane");
inline const QString Interface = QStringLiteral("org.mailvane.Mailvane");
/// GetAccounts()'s answer: (index, name, protocol, count, new, state,
/// lastChecked, error) for each account.
inline const QString AccountsSignature = QStringLiteral("a(ussuusss)");
/// How long a command-line client waits for any answer.
constexpr int CallTimeoutMs = 5000;
/// Registers BusAccount and its list with the D-Bus type system; once per
/// process, before the first call or export.
void registerTypes();
} // namespace StatusBus

/// One account as the bus tells it, the D-Bus struct (ussuusss).
struct BusAccount
{
    uint index = 0;
    QString name;
    /// "pop3" or "imap".
    QString protocol;
    uint count = 0;
    uint newCount = 0;
    /// "ok", "checking", "failed", "paused" or "watching".
    QString state;
    /// ISO 8601 in UTC ("2026-12-14T05:30:00Z"); empty before any check.
    QString lastChecked;
    QString error;

    bool operator==(const BusAccount &) const = default;
};
Q_DECLARE_METATYPE(BusAccount)

QDBusArgument &operator<<(QDBusArgument &argument, const BusAccount &account);
const QDBusArgument &operator>>(const QDBusArgument &argument, BusAccount &account);

/// The program's object on the session bus. It knows nothing of the
/// program: what it answers comes from the handlers, and the program raises
/// its signals, which the bus passes on.
class StatusBusObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mailvane.Mailvane")
public:
    struct Handlers
    {
        std::function<void()> checkNow;
        std::function<QList<BusAccount>()> accounts;
        /// When the quiet now under way ends (ISO 8601, UTC); empty: not quiet.
        std::function<QString()> quietUntil;
    };

    explicit StatusBusObject(Handlers handlers, QObject *parent = nullptr);
    ~StatusBusObject() override;

    /// Owns StatusBus::Service on `bus` and exports this object at
    /// StatusBus::Path. False, with the reason in `problem`, when there is
    /// no bus or another program owns the name; nothing is left half done.
    bool publish(const QDBusConnection &bus, QString *problem);
    /// The same on the session bus. True with nothing done when there is
    /// no session bus: the program then runs without the service.
    bool publishOnSessionBus(QString *problem);

public slots:
    Q_SCRIPTABLE void CheckNow();
    Q_SCRIPTABLE QList<BusAccount> GetAccounts();
    /// When the quiet now under way ends (ISO 8601, UTC); empty: not quiet.
    Q_SCRIPTABLE QString QuietUntil();

signals:
    Q_SCRIPTABLE void CountChanged(uint total);
    Q_SCRIPTABLE void NewMail(uint index, const QString &sender, const QString &subject);
    /// Anything GetAccounts() answers changed: a count, a state, a time.
    Q_SCRIPTABLE void AccountsChanged();
    /// New mail is (no longer) announced: quiet began or ended.
    Q_SCRIPTABLE void QuietChanged(bool quiet);

private:
    Handlers m_handlers;
    std::optional<QDBusConnection> m_bus;
};

/// The command line's side: asks the running program, never waiting longer
/// than StatusBus::CallTimeoutMs for an answer.
class StatusBusClient : public QObject
{
    Q_OBJECT
public:
    /// On the session bus.
    explicit StatusBusClient(QObject *parent = nullptr);
    ~StatusBusClient() override;

    /// The accounts of the running program; empty when none answers.
    std::optional<QList<BusAccount>> accounts() const;
    /// QuietUntil() of the running program; nothing when none answers.
    std::optional<QString> quietUntil() const;
    /// Asks the running program to check now; false when none answers.
    bool checkNow() const;
    /// From now on: changed() for each signal of the program, gone() once
    /// its name has no owner. False when the bus is not there.
    bool follow();

signals:
    void changed();
    void gone();

private slots:
    void busSignal();

private:
    QDBusConnection m_bus;
};
