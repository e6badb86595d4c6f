#pragma once

#include <QString>

/// The byte every password character is combined with before it is stored.
/// Never change it: stored passwords only read back with the mask that
/// wrote them.
inline constexpr unsigned char PasswordMask = 0x5A;

/// The stored text of `key` in `section` ("Options", "0" to "5"); "" when
/// absent or unreadable. Never fails.
QString ReadSetting(const QString &section, const QString &key);
/// Stores `text`, creating section and key when needed. A write that cannot
/// complete leaves the file as it was.
void WriteSetting(const QString &section, const QString &key, const QString &text);
/// Scrambles a password for storing; the same call unscrambles it.
QString ScrambleText(const QString &text);
/// Where the settings live: $XDG_CONFIG_HOME/Mailvane/Mailvane.conf, or
/// ~/.config/Mailvane/Mailvane.conf; looked up afresh on every call.
QString SettingsFilePath();
