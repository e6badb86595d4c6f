#pragma once

#include "childservice.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QVariantList>

class PrivateBus;
class QDBusConnection;

/// A mock of a system service, from one of python-dbusmock's templates
/// (logind, networkmanager, ...), running on a PrivateBus. The template
/// decides whether it belongs on the system or the session bus; both
/// addresses point at the private bus, so it lands there either way.
///
/// stop() (and the destructor) ends the mock and waits for it.
class DBusMockService : public ChildService
{
public:
    DBusMockService();
    ~DBusMockService() override;

    /// Starts `templateName` with its parameters (a JSON object, may be
    /// empty) and waits until `busName` is owned on the bus. False on
    /// failure: errorString() says why; isUnavailable() tells a machine
    /// without python3-dbusmock.
    bool start(const PrivateBus &bus, const QString &templateName, const QString &busName,
        const QString &parametersJson = QString());
    void stop() override;

    bool isUnavailable() const { return m_unavailable; }

    /// The arguments of every call of `method` that the mock object at
    /// `path` of `service` has received, oldest first (dbusmock's call log);
    /// empty when the mock cannot be asked.
    static QList<QVariantList> methodCalls(const QDBusConnection &connection, const QString &service,
        const QString &path, const QString &method);

private:

    bool m_unavailable = false;
};
