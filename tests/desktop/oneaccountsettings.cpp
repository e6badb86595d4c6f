/*
 * Writes a settings file into `configDir` for one test run of the program. It makes the folder,
 * points XDG_CONFIG_HOME at it, writes account "0" and the "Options" group through WriteSetting,
 * and checks that SettingsFilePath now exists before putting the variable back.
 */
#include "oneaccountsettings.h"

#include "dovecot.h"
#include "settingsstore.h"

#include <QDir>
#include <QFile>

QString writeOneAccountSettings(const QString &configDir, const DovecotServer &dovecot, const QString &user,
    const QString &password, const QList<QPair<QString, QString>> &extraAccountKeys)
{
    // QDir::mkpath also succeeds when the folder already exists; on failure the function returns
    // before the environment is touched.
    if (!QDir().mkpath(configDir))
        return QStringLiteral("cannot make ") + configDir;
    // The settings store writes where XDG_CONFIG_HOME points, so it points at
    // the program's folder only while the file is written.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir));
    const QString account = QStringLiteral("0");
    WriteSetting(account, QStringLiteral("Default"), QStringLiteral("Dovecot demo"));
    WriteSetting(account, QStringLiteral("ServerName"),
        QStringLiteral("%1:%2").arg(dovecot.host()).arg(dovecot.proxyPort()));
    WriteSetting(account, QStringLiteral("UserName"), user);
    WriteSetting(account, QStringLiteral("Password"), ScrambleText(password));
    // The extra keys go in after the fixed sign-in keys and before "SignIn" and "isChecked".
    for (const auto &[key, value] : extraAccountKeys)
        WriteSetting(account, key, value);
    WriteSetting(account, QStringLiteral("SignIn"), QStringLiteral("password"));
    WriteSetting(account, QStringLiteral("isChecked"), QStringLiteral("1"));
    const QString options = QStringLiteral("Options");
    WriteSetting(options, QStringLiteral("isCheckOnStart"), QStringLiteral("1"));
    WriteSetting(options, QStringLiteral("isAlwaysOnline"), QStringLiteral("1"));
    WriteSetting(options, QStringLiteral("ExitConfirm"), QStringLiteral("0"));
    // The path is read while XDG_CONFIG_HOME still names `configDir`, so it points at the file
    // just written there.
    const QString file = SettingsFilePath();
    const bool written = QFile::exists(file);
    // The variable is put back before either outcome is returned.
    qputenv("XDG_CONFIG_HOME", saved);
    return written ? QString() : file + QStringLiteral(" was not written");
}
