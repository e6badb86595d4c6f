#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

/// Remembers, per account, the unique ids of the messages already announced,
/// so that a restart never announces old mail again. An account is its
/// server name and user name; a change of either starts afresh. Each
/// account has a small file in a private folder (0700), named after a hash
/// of the account so that no name can reach outside it, written atomically
/// with mode 0600 and holding exactly the ids the server had at the last
/// check. A file that is missing, damaged or unreadable counts as the
/// account's first check; one that cannot be written is reported, and the
/// ids are then kept in memory: until a save succeeds again, this run's
/// memory is what counts, not the older file.
class SeenStore
{
public:
    struct Result
    {
        /// Numbers of the messages whose ids were not known, ascending; all
        /// of them on the first check.
        QList<int> newNumbers;
        /// Nothing was known about the account.
        bool firstCheck = false;
        /// The file now holds the ids given.
        bool saved = false;
    };

    /// `$XDG_STATE_HOME/Mailvane`, or `~/.local/state/Mailvane` when that is
    /// unset or not an absolute path.
    static QString defaultDir();

    explicit SeenStore(QString dir = defaultDir());

    /// Compares the ids the server has now (`ids[1..count]`, index 0 unused)
    /// with those known for the account, then records exactly the current
    /// ones, so ids the server no longer has are forgotten. Ids that are not
    /// well-formed are neither announced nor kept.
    Result update(const QString &server, const QString &user, const QList<QByteArray> &ids);
    /// What update() would find new in `ids`, recording nothing: mail is
    /// remembered as announced only once its announcement went out.
    Result compare(const QString &server, const QString &user, const QList<QByteArray> &ids) const;

    /// The ids known for the account, as update() would compare with them;
    /// nothing when the account is unknown (its first check).
    std::optional<QSet<QByteArray>> known(const QString &server, const QString &user) const;

    /// Why the last update() could not save, empty when it could.
    QString errorString() const { return m_error; }
    QString dir() const { return m_dir; }
    /// The account's file.
    QString filePath(const QString &server, const QString &user) const;
    /// The account's identity: hex SHA-256 of its server and user name.
    static QByteArray accountHash(const QString &server, const QString &user);

private:
    bool read(const QString &path, const QByteArray &hash, QSet<QByteArray> *ids) const;
    bool write(const QString &path, const QByteArray &hash, const QList<QByteArray> &ids);
    bool makeDir();

    QString m_dir;
    QString m_error;
    // What was last recorded per account, for when its file fails.
    QHash<QByteArray, QSet<QByteArray>> m_memory;
    // Accounts whose last save failed: their file is out of date.
    QSet<QByteArray> m_unsaved;
};
