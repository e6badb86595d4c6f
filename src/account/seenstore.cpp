#include "seenstore.h"

#include "uid.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

const QByteArray Magic = QByteArrayLiteral("Mailvane-seen");
// Version 2 adds a checksum of the ids to the header; files of version 1
// are read as before and rewritten at the next save.
constexpr int FormatVersion = 2;
constexpr int OldFormatVersion = 1;
// Far beyond any mailbox (a million ids of full length); anything larger is
// not ours.
constexpr qint64 MaxFileBytes = 80 * 1024 * 1024;

QByteArray header(int version, const QByteArray &hash, qsizetype count)
{
    return Magic + ' ' + QByteArray::number(version) + ' ' + hash + ' ' + QByteArray::number(count);
}

// The header line of the current format for the id lines `body`.
QByteArray header(const QByteArray &hash, qsizetype count, const QByteArray &body)
{
    return header(FormatVersion, hash, count) + ' '
        + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

/// The well-formed ids of `ids[1..]`, each once and in order; the numbers
/// of those not in `known` go to `newNumbers`.
QList<QByteArray> currentIds(
    const QList<QByteArray> &ids, const QSet<QByteArray> &known, QList<int> *newNumbers)
{
    QList<QByteArray> current;
    QSet<QByteArray> seen;
    for (int number = 1; number < ids.size(); ++number) {
        const QByteArray &id = ids.at(number);
        if (!isValidUid(id) || seen.contains(id))
            continue;
        seen.insert(id);
        current.append(id);
        if (!known.contains(id))
            newNumbers->append(number);
    }
    return current;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString SeenStore::defaultDir()
{
    // Relative paths are not valid here; fall back as if unset.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    const QString base = !state.isEmpty() && QDir::isAbsolutePath(state)
        ? state
        : QDir::homePath() + QLatin1String("/.local/state");
    return QDir::cleanPath(base + QLatin1String("/Mailvane"));
}

SeenStore::SeenStore(QString dir)
    : m_dir(QDir::cleanPath(QDir(dir).absolutePath()))
{ }

QByteArray SeenStore::accountHash(const QString &server, const QString &user)
{
    // The length keeps the pair unambiguous whatever the names contain.
    const QByteArray serverBytes = server.toUtf8();
    const QByteArray identity
        = QByteArray::number(serverBytes.size()) + ':' + serverBytes + '\n' + user.toUtf8();
    return QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex();
}

QString SeenStore::filePath(const QString &server, const QString &user) const
{
    return m_dir + u'/' + QString::fromLatin1(accountHash(server, user)) + QLatin1String(".seen");
}

SeenStore::Found SeenStore::load(
    const QByteArray &hash, const QString &path, QSet<QByteArray> *known, Result *result)
{
    // After a failed save the file is older than what this run knows; read
    // again it would announce the same mail at every check.
    const Found found = m_unsaved.contains(hash) ? Found::Missing : read(path, hash, known);
    if (found == Found::Damaged) {
        result->damaged = true;
        setAside(path);
    }
    bool haveKnown = found == Found::Current || found == Found::Old;
    if (!haveKnown) {
        const auto remembered = m_memory.constFind(hash);
        if (remembered != m_memory.constEnd()) {
            *known = *remembered;
            haveKnown = true;
        }
    }
    result->firstCheck = !haveKnown;
    return found;
}

SeenStore::Result SeenStore::update(const QString &server, const QString &user, const QList<QByteArray> &ids)
{
    m_error.clear();
    const QByteArray hash = accountHash(server, user);
    const QString path = filePath(server, user);

    QSet<QByteArray> known;
    Result result;
    const Found found = load(hash, path, &known, &result);
    const QList<QByteArray> current = currentIds(ids, known, &result.newNumbers);
    const QSet<QByteArray> currentSet(current.begin(), current.end());
    m_memory.insert(hash, currentSet);

    // A check that changed nothing leaves a sound file alone.
    struct stat st;
    if (found == Found::Current && known == currentSet
        && ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & 07777) == 0600) {
        result.saved = true;
        return result;
    }
    result.saved = write(path, hash, current);
    if (result.saved)
        m_unsaved.remove(hash);
    else
        m_unsaved.insert(hash);
    return result;
}

SeenStore::Result SeenStore::compare(const QString &server, const QString &user, const QList<QByteArray> &ids)
{
    m_error.clear();
    const QByteArray hash = accountHash(server, user);
    QSet<QByteArray> known;
    Result result;
    load(hash, filePath(server, user), &known, &result);
    currentIds(ids, known, &result.newNumbers);
    return result;
}

std::optional<QSet<QByteArray>> SeenStore::known(const QString &server, const QString &user) const
{
    const QByteArray hash = accountHash(server, user);
    QSet<QByteArray> ids;
    if (!m_unsaved.contains(hash)) {
        const Found found = read(filePath(server, user), hash, &ids);
        if (found == Found::Current || found == Found::Old)
            return ids;
    }
    const auto remembered = m_memory.constFind(hash);
    if (remembered != m_memory.constEnd())
        return *remembered;
    return std::nullopt;
}

SeenStore::Found SeenStore::read(const QString &path, const QByteArray &hash, QSet<QByteArray> *ids) const
{
    // Only a missing name is a first check: anything else there (a dangling
    // link among them) held something once.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT)
        return Found::Missing;
    // Only a regular file is read: a link, a folder or a pipe in its place
    // is damage.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() > MaxFileBytes)
        return Found::Damaged;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Found::Damaged;
    const QByteArray data = file.read(MaxFileBytes + 1);
    if (data.size() > MaxFileBytes || !data.endsWith('\n'))
        return Found::Damaged;

    const qsizetype headerEnd = data.indexOf('\n');
    const QByteArray head = data.left(headerEnd);
    const QByteArray body = data.mid(headerEnd + 1);
    QList<QByteArray> lines = body.split('\n');
    lines.removeLast(); // after the final line end
    // The count finds a file cut short at a line end, the checksum one
    // cut anywhere or changed.
    Found found;
    if (head == header(hash, lines.size(), body))
        found = Found::Current;
    else if (head == header(OldFormatVersion, hash, lines.size()))
        found = Found::Old;
    else
        return Found::Damaged;
    QSet<QByteArray> read;
    for (const QByteArray &line : std::as_const(lines)) {
        if (!isValidUid(line) || read.contains(line))
            return Found::Damaged;
        read.insert(line);
    }
    *ids = read;
    return found;
}

void SeenStore::setAside(const QString &path)
{
    // Kept beside for a look, the last one only, so that damage again and
    // again cannot fill the folder; a folder in its place is not ours.
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return;
    const QString aside = path + QLatin1String(".damaged");
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0)
        m_error = QStringLiteral("cannot move %1 to %2: %3").arg(path, aside, systemError());
}

bool SeenStore::makeDir()
{
    // Missing folders are made private from the start, top down.
    QStringList missing;
    QString path = m_dir;
    while (!QFileInfo::exists(path)) {
        missing.prepend(path);
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            break;
        path = parent;
    }
    for (const QString &dir : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
            m_error = QStringLiteral("cannot create %1: %2").arg(dir, systemError());
            return false;
        }
    }
    if (!QFileInfo(m_dir).isDir()) {
        m_error = QStringLiteral("%1 is not a folder").arg(m_dir);
        return false;
    }
    // The umask may have left it open, or an older folder may be.
    if (::chmod(QFile::encodeName(m_dir).constData(), 0700) != 0) {
        m_error = QStringLiteral("cannot make %1 private: %2").arg(m_dir, systemError());
        return false;
    }
    return true;
}

bool SeenStore::write(const QString &path, const QByteArray &hash, const QList<QByteArray> &ids)
{
    if (!makeDir())
        return false;
    // The file is replaced, never written through a link to somewhere else;
    // one locked against writing is damage like any other.
    const QFileInfo old(path);
    if ((old.isSymLink() || (old.isFile() && !old.isWritable())) && !QFile::remove(path)) {
        m_error = QStringLiteral("cannot remove %1").arg(path);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // Private before the first byte goes in, whatever the umask.
    if (::fchmod(file.handle(), 0600) != 0) {
        m_error = QStringLiteral("cannot make %1 private: %2").arg(path, systemError());
        file.cancelWriting();
        return false;
    }
    QByteArray body;
    for (const QByteArray &id : ids)
        body += id + '\n';
    const QByteArray data = header(hash, ids.size(), body) + '\n' + body;
    // A full disk may take part of the bytes without an error: the size on
    // disk says whether all went in, before the file replaces the old one.
    if (file.write(data) != data.size() || !file.flush() || file.size() != data.size() || !file.commit()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}
