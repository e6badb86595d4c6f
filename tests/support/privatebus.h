#pragma once

#include "childservice.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

class QTemporaryDir;

/// A private D-Bus bus for tests: its own dbus-daemon on a socket in a
/// temporary folder, with a policy that lets anyone own any name and a
/// configuration that starts no service except from the folders given, so
/// nothing on the machine answers in place of the mocks a test starts. The
/// bus acts as a session bus; a test may also hand its address to code that
/// expects the system bus.
///
/// stop() (and the destructor) ends the daemon and waits for it; should the
/// test die, the daemon goes with it.
class PrivateBus : public ChildService
{
public:
    PrivateBus();
    ~PrivateBus() override;

    /// Starts a fresh bus (any earlier one is stopped). `serviceDirs` hold
    /// .service files for services the bus may start on demand. False on
    /// failure: errorString() says why; isUnavailable() tells a machine
    /// without dbus-daemon.
    bool start(const QStringList &serviceDirs = {});
    void stop() override;
    bool isRunning() const;

    /// The address clients connect to ("unix:path=...,guid=...").
    QString address() const { return m_address; }
    /// The caller's environment with DBUS_SESSION_BUS_ADDRESS set to this
    /// bus, for processes started on it.
    QProcessEnvironment environment() const;
    /// Points this process's session bus at this bus. Call it before the
    /// first use of QDBusConnection::sessionBus(), which connects once.
    void exportAsSessionBus() const;

    bool isUnavailable() const { return m_unavailable; }

private:

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_address;
    bool m_unavailable = false;
};
