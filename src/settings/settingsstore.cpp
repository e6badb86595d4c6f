#include "settingsstore.h"

// Placeholder; the store is built in its own change.
QString ReadSetting(const QString &, const QString &) { return QString(); }
void WriteSetting(const QString &, const QString &, const QString &) {}
QString ScrambleText(const QString &text) { return text; }
QString SettingsFilePath() { return QString(); }
