#pragma once

#include "childservice.h"

#include <QProcess>
#include <QString>

#include <memory>

class PrivateBus;
class QTemporaryDir;

/// A real gnome-keyring-daemon serving the Secret Service on a PrivateBus.
/// Its keyrings live in a temporary home of its own, kept across stop() and
/// start() until the fixture goes; the login keyring is created, or opened,
/// and unlocked with the password handed to start() on its standard input.
///
/// stop() (and the destructor) ends the daemon and waits for it; should the
/// test die, the daemon goes with it.
class KeyringDaemon : public ChildService
{
public:
    KeyringDaemon();
    ~KeyringDaemon() override;

    /// Starts the daemon on `bus` and waits until it owns
    /// org.freedesktop.secrets. False on failure: errorString() says why;
    /// isUnavailable() tells a machine without gnome-keyring.
    bool start(const PrivateBus &bus, const QString &password = QStringLiteral("mailvane-test"));
    void stop() override;
    bool isRunning() const;

    /// Locks every collection through the Secret Service's own Lock call, as
    /// a screen lock or the user does. False with errorString() on failure.
    bool lockAll();

    bool isUnavailable() const { return m_unavailable; }

private:

    std::unique_ptr<QTemporaryDir> m_home;
    QString m_busAddress;
    bool m_unavailable = false;
};
