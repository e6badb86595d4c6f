/*
 * Lets other programs ask about mail over D-Bus. StatusBusObject forwards the CheckNow,
 * GetAccounts and QuietUntil calls to handler callbacks; publish() puts it on a bus under
 * StatusBus::Path and StatusBus::Service. StatusBusClient makes those calls as blocking calls with
 * a timeout, and follow() turns four of the object's signals into changed() and the name's going
 * away into gone(). BusAccount travels as one structure of eight fields.
 */
#include "statusbus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>

// Needed before a BusAccount list can be sent as a reply; the object's constructor calls it.
void StatusBus::registerTypes()
{
    qDBusRegisterMetaType<BusAccount>();
    qDBusRegisterMetaType<QList<BusAccount>>();
}

QDBusArgument &operator<<(QDBusArgument &argument, const BusAccount &account)
{
    // Both operators must keep the same field order; the client also checks the reply against
    // StatusBus::AccountsSignature, so a change here must be made in all three places.
    argument.beginStructure();
    argument << account.index << account.name << account.protocol << account.count << account.newCount
             << account.state << account.lastChecked << account.error;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, BusAccount &account)
{
    argument.beginStructure();
    argument >> account.index >> account.name >> account.protocol >> account.count >> account.newCount
        >> account.state >> account.lastChecked >> account.error;
    argument.endStructure();
    return argument;
}

StatusBusObject::StatusBusObject(Handlers handlers, QObject *parent)
    : QObject(parent)
    , m_handlers(std::move(handlers))
{
    StatusBus::registerTypes();
}

StatusBusObject::~StatusBusObject()
{
    // m_bus is set only after publish() registered both the object and the name, so only what was
    // registered is undone.
    if (m_bus) {
        m_bus->unregisterObject(StatusBus::Path);
        m_bus->unregisterService(StatusBus::Service);
    }
}

// problem is written only when false is returned.
bool StatusBusObject::publish(const QDBusConnection &bus, QString *problem)
{
    if (!bus.isConnected()) {
        *problem = QStringLiteral("no session bus");
        return false;
    }
    QDBusConnection connection = bus;
    // The object first: a client that sees the name may call at once.
    if (!connection.registerObject(StatusBus::Path, this,
            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals)) {
        *problem = QStringLiteral("cannot export ") + StatusBus::Path;
        return false;
    }
    // On a taken name the object is unregistered again, so a failed publish leaves nothing on the
    // bus.
    if (!connection.registerService(StatusBus::Service)) {
        connection.unregisterObject(StatusBus::Path);
        *problem = StatusBus::Service + QStringLiteral(" is owned by another program");
        return false;
    }
    m_bus = connection;
    return true;
}

bool StatusBusObject::publishOnSessionBus(QString *problem)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus this returns true and leaves problem unwritten; false means a
    // connected bus refused.
    return !bus.isConnected() || publish(bus, problem);
}

void StatusBusObject::CheckNow()
{
    // A missing handler makes CheckNow do nothing, GetAccounts return an empty list and QuietUntil
    // an empty string.
    if (m_handlers.checkNow)
        m_handlers.checkNow();
}

QList<BusAccount> StatusBusObject::GetAccounts()
{
    return m_handlers.accounts ? m_handlers.accounts() : QList<BusAccount>();
}

QString StatusBusObject::QuietUntil()
{
    return m_handlers.quietUntil ? m_handlers.quietUntil() : QString();
}

StatusBusClient::StatusBusClient(QObject *parent)
    : QObject(parent)
    , m_bus(QDBusConnection::sessionBus())
{ }

StatusBusClient::~StatusBusClient() = default;

namespace {

QDBusMessage call(const QDBusConnection &bus, const QString &method)
{
    QDBusMessage message
        = QDBusMessage::createMethodCall(StatusBus::Service, StatusBus::Path, StatusBus::Interface, method);
    // Nothing on the bus is to start a program for a question.
    message.setAutoStartService(false);
    // The result may be an error message rather than a reply; callers tell them apart by its type.
    return bus.call(message, QDBus::Block, StatusBus::CallTimeoutMs);
}

} // namespace

std::optional<QList<BusAccount>> StatusBusClient::accounts() const
{
    if (!m_bus.isConnected())
        return std::nullopt;
    const QDBusMessage reply = call(m_bus, QStringLiteral("GetAccounts"));
    // An error, a timeout, an absent service or another signature gives nullopt, which callers can
    // tell from an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != StatusBus::AccountsSignature)
        return std::nullopt;
    // Read by hand: a client that registers types with the bus library may
    // meet them again while the process ends, after they are gone.
    const QDBusArgument argument = reply.arguments().value(0).value<QDBusArgument>();
    QList<BusAccount> accounts;
    argument.beginArray();
    while (!argument.atEnd()) {
        BusAccount account;
        argument >> account;
        accounts.append(account);
    }
    argument.endArray();
    return accounts;
}

std::optional<QString> StatusBusClient::quietUntil() const
{
    if (!m_bus.isConnected())
        return std::nullopt;
    const QDBusMessage reply = call(m_bus, QStringLiteral("QuietUntil"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("s"))
        return std::nullopt;
    return reply.arguments().value(0).toString();
}

bool StatusBusClient::checkNow() const
{
    if (!m_bus.isConnected())
        return false;
    // True only when a reply came back; an error or a timeout gives false.
    return call(m_bus, QStringLiteral("CheckNow")).type() == QDBusMessage::ReplyMessage;
}

bool StatusBusClient::follow()
{
    if (!m_bus.isConnected())
        return false;
    auto *watcher = new QDBusServiceWatcher(
        StatusBus::Service, m_bus, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, &StatusBusClient::gone);
    // Connected by service name, so only that name's signals arrive; each one, whatever it
    // carries, becomes a changed() with no arguments.
    for (const char *name : { "CountChanged", "NewMail", "AccountsChanged", "QuietChanged" }) {
        m_bus.connect(StatusBus::Service, StatusBus::Path, StatusBus::Interface, QString::fromLatin1(name),
            this, SLOT(busSignal()));
    }
    return true;
}

void StatusBusClient::busSignal()
{
    emit changed();
}
