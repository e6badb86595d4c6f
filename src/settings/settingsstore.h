#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

/// The byte every password character is combined with before it is stored.
/// Never change it: stored passwords only read back with the mask that
/// wrote them.
inline constexpr unsigned char PasswordMask = 0x5A;

/// The stored text of `key` in `section` ("Options", "0" to "5"); "" when
/// absent or unreadable. Never fails.
QString ReadSetting(const QString &section, const QString &key);
/// Every key of `section` with its stored text, from one reading of the
/// file; empty when the section is absent or the file unreadable.
QHash<QString, QString> ReadSection(const QString &section);
/// Stores `text`, creating section and key when needed. A write that cannot
/// complete leaves the file as it was.
void WriteSetting(const QString &section, const QString &key, const QString &text);
/// Stores every key and text of `values` in `section` in one locked write:
/// the file is read once and replaced once, with all of them or (on any
/// failure, or an invalid name among them) with none. Later pairs win over
/// earlier ones with the same key. The keys in `removed` leave the section
/// in the same write, before `values` are stored. True when the file holds
/// them.
bool WriteSettings(
    const QString &section, const QList<QPair<QString, QString>> &values, const QStringList &removed = {});
/// How many times this process has replaced the settings file; for tests.
quint64 SettingsFileWrites();
/// Scrambles a password for storing; the same call unscrambles it.
QString ScrambleText(const QString &text);
/// Where the settings live: $XDG_CONFIG_HOME/Mailvane/Mailvane.conf, or
/// ~/.config/Mailvane/Mailvane.conf; looked up afresh on every call.
QString SettingsFilePath();
