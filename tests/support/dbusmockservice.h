#pragma once

#include <QProcess>
#include <QString>

class PrivateBus;

/// A mock of a system service, from one of python-dbusmock's templates
/// (logind, networkmanager, ...), running on a PrivateBus. The template
/// decides whether it belongs on the system or the session bus; both
/// addresses point at the private bus, so it lands there either way.
///
/// stop() (and the destructor) ends the mock and waits for it.
class DBusMockService
{
public:
    DBusMockService();
    ~DBusMockService();
    DBusMockService(const DBusMockService &) = delete;
    DBusMockService &operator=(const DBusMockService &) = delete;

    /// Starts `templateName` with its parameters (a JSON object, may be
    /// empty) and waits until `busName` is owned on the bus. False on
    /// failure: errorString() says why; isUnavailable() tells a machine
    /// without python3-dbusmock.
    bool start(const PrivateBus &bus, const QString &templateName, const QString &busName,
        const QString &parametersJson = QString());
    void stop();

    bool isUnavailable() const { return m_unavailable; }
    QString errorString() const { return m_error; }

private:
    bool fail(const QString &why);

    QProcess m_process;
    QString m_error;
    bool m_unavailable = false;
};
