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
/// check, under a header that names the account and the number of ids and
/// carries a checksum of them. A missing file is the account's first check;
/// one that is there but cannot be read whole is damage: it is set aside
/// beside the new one as `<file>.damaged` and the caller is told, so that
/// the account can learn its mailbox again instead of announcing it all.
/// A file that cannot be written is reported, and the ids are then kept in
/// memory: until a save succeeds again, this run's memory is what counts,
/// not the older file.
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
        /// The account's file was there but damaged or unreadable; nothing
        /// in it counted, and it was set aside (a folder in its place stays).
        bool damaged = false;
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
    /// remembered as announced only once its announcement went out. A
    /// damaged file is set aside and reported as update() does, so that
    /// the caller learns of it before it decides what to announce.
    Result compare(const QString &server, const QString &user, const QList<QByteArray> &ids);

    /// The ids known for the account, as update() would compare with them;
    /// nothing when the account is unknown (its first check).
    std::optional<QSet<QByteArray>> known(const QString &server, const QString &user) const;

    /// What went wrong with the account's file in the last update() or
    /// compare(): why it could not be saved or set aside; empty when nothing did.
    QString errorString() const { return m_error; }
    QString dir() const { return m_dir; }
    /// The account's file.
    QString filePath(const QString &server, const QString &user) const;
    /// The account's identity: hex SHA-256 of its server and user name.
    static QByteArray accountHash(const QString &server, const QString &user);

private:
    /// What read() found: no file, a sound one (of this format or of the
    /// one before, without a checksum), or one that cannot be trusted.
    enum class Found { Missing, Current, Old, Damaged };

    Found read(const QString &path, const QByteArray &hash, QSet<QByteArray> *ids) const;
    /// The ids known for the account into `known`: its file's, else this
    /// run's memory of it. Sets `result`'s firstCheck and damaged, a
    /// damaged file being set aside.
    Found load(const QByteArray &hash, const QString &path, QSet<QByteArray> *known, Result *result);
    void setAside(const QString &path);
    bool write(const QString &path, const QByteArray &hash, const QList<QByteArray> &ids);
    bool makeDir();

    QString m_dir;
    QString m_error;
    // What was last recorded per account, for when its file fails.
    QHash<QByteArray, QSet<QByteArray>> m_memory;
    // Accounts whose last save failed: their file is out of date.
    QSet<QByteArray> m_unsaved;
};
