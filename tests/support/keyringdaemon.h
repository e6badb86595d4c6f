#pragma once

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
class KeyringDaemon
{
public:
    KeyringDaemon();
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon &) = delete;
    KeyringDaemon &operator=(const KeyringDaemon &) = delete;

    /// Starts the daemon on `bus` and waits until it owns
    /// org.freedesktop.secrets. False on failure: errorString() says why;
    /// isUnavailable() tells a machine without gnome-keyring.
    bool start(const PrivateBus &bus, const QString &password = QStringLiteral("mailvane-test"));
    void stop();
    bool isRunning() const;

    /// Locks every collection through the Secret Service's own Lock call, as
    /// a screen lock or the user does. False with errorString() on failure.
    bool lockAll();

    bool isUnavailable() const { return m_unavailable; }
    QString errorString() const { return m_error; }

private:
    bool fail(const QString &why);

    std::unique_ptr<QTemporaryDir> m_home;
    QProcess m_process;
    QString m_busAddress;
    QString m_error;
    bool m_unavailable = false;
};
