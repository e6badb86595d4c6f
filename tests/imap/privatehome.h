#pragma once

#include <QByteArray>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

/// Points home, config, state, runtime folder and both buses of the test
/// process at a temporary folder of its own, so that the test touches
/// nothing of whoever runs it, also when started outside CTest. True when
/// the standard paths now lie inside it.
inline bool usePrivateHome(const QTemporaryDir &dir)
{
    if (!dir.isValid())
        return false;
    const QByteArray root = QFile::encodeName(dir.path());
    for (const char *sub : { "config", "state", "run" })
        QDir(dir.path()).mkpath(QLatin1String(sub));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_STATE_HOME", root + "/state");
    qputenv("XDG_RUNTIME_DIR", root + "/run");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-bus");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-bus");
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation).startsWith(dir.path())
        && QStandardPaths::writableLocation(QStandardPaths::HomeLocation) == dir.path();
}
