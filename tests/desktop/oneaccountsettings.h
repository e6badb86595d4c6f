#pragma once

#include <QList>
#include <QPair>
#include <QString>

class DovecotServer;

/// Writes the settings file the built program reads from `configDir`: one
/// checked account on `dovecot`'s recording proxy that signs in with `user`
/// and `password`, `extraAccountKeys` added to that account, a check at
/// start, always online and no question on exit. Returns what went wrong, or
/// an empty text. This process's own settings folder is left as it was.
QString writeOneAccountSettings(const QString &configDir, const DovecotServer &dovecot, const QString &user,
    const QString &password, const QList<QPair<QString, QString>> &extraAccountKeys = {});
