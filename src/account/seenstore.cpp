#include "seenstore.h"

#include "uidl.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

const QByteArray Magic = QByteArrayLiteral("Mailvane-seen");
constexpr int FormatVersion = 1;
// Far beyond any mailbox (a million ids of full length); anything larger is
// not ours.
constexpr qint64 MaxFileBytes = 80 * 1024 * 1024;

QByteArray header(const QByteArray &hash, qsizetype count)
{
    return Magic + ' ' + QByteArray::number(FormatVersion) + ' ' + hash + ' ' + QByteArray::number(count);
}

/// The well-formed ids of `ids[1..]`, each once and in order; the numbers
/// of those not in `known` (all, without it) go to `newNumbers`.
QList<QByteArray> currentIds(
    const QList<QByteArray> &ids, const QSet<QByteArray> *known, QList<int> *newNumbers)
{
    QList<QByteArray> current;
    QSet<QByteArray> seen;
    for (int number = 1; number < ids.size(); ++number) {
        const QByteArray &id = ids.at(number);
        if (!isValidUid(id) || seen.contains(id))
            continue;
        seen.insert(id);
        current.append(id);
        if (!known || !known->contains(id))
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

SeenStore::Result SeenStore::update(const QString &server, const QString &user, const QList<QByteArray> &ids)
{
    m_error.clear();
    const QByteArray hash = accountHash(server, user);
    const QString path = filePath(server, user);

    QSet<QByteArray> known;
    // After a failed save the file is older than what this run knows; read
    // again it would announce the same mail at every check.
    const bool unsaved = m_unsaved.contains(hash);
    const bool fromFile = !unsaved && read(path, hash, &known);
    bool haveKnown = fromFile;
    if (!haveKnown) {
        const auto remembered = m_memory.constFind(hash);
        if (remembered != m_memory.constEnd()) {
            known = *remembered;
            haveKnown = true;
        }
    }

    Result result;
    result.firstCheck = !haveKnown;
    const QList<QByteArray> current = currentIds(ids, &known, &result.newNumbers);
    const QSet<QByteArray> currentSet(current.begin(), current.end());
    m_memory.insert(hash, currentSet);

    // A check that changed nothing leaves a sound file alone.
    struct stat st;
    if (fromFile && known == currentSet && ::stat(QFile::encodeName(path).constData(), &st) == 0
        && (st.st_mode & 07777) == 0600) {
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

SeenStore::Result SeenStore::compare(
    const QString &server, const QString &user, const QList<QByteArray> &ids) const
{
    const std::optional<QSet<QByteArray>> before = known(server, user);
    Result result;
    result.firstCheck = !before;
    currentIds(ids, before ? &*before : nullptr, &result.newNumbers);
    return result;
}

std::optional<QSet<QByteArray>> SeenStore::known(const QString &server, const QString &user) const
{
    const QByteArray hash = accountHash(server, user);
    QSet<QByteArray> ids;
    if (!m_unsaved.contains(hash) && read(filePath(server, user), hash, &ids))
        return ids;
    const auto remembered = m_memory.constFind(hash);
    if (remembered != m_memory.constEnd())
        return *remembered;
    return std::nullopt;
}

bool SeenStore::read(const QString &path, const QByteArray &hash, QSet<QByteArray> *ids) const
{
    // Only a regular file is read: a link, a folder or a pipe in its place
    // is damage.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() > MaxFileBytes)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = file.read(MaxFileBytes + 1);
    if (data.size() > MaxFileBytes || !data.endsWith('\n'))
        return false;

    QList<QByteArray> lines = data.split('\n');
    lines.removeLast(); // after the final line end
    if (lines.isEmpty())
        return false;
    const QList<QByteArray> fields = lines.takeFirst().split(' ');
    if (fields.size() != 4 || header(hash, lines.size()) != fields.join(' '))
        return false;
    QSet<QByteArray> read;
    for (const QByteArray &line : std::as_const(lines)) {
        if (!isValidUid(line) || read.contains(line))
            return false;
        read.insert(line);
    }
    *ids = read;
    return true;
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
    QByteArray data = header(hash, ids.size()) + '\n';
    for (const QByteArray &id : ids)
        data += id + '\n';
    // A full disk may take part of the bytes without an error: the size on
    // disk says whether all went in, before the file replaces the old one.
    if (file.write(data) != data.size() || !file.flush() || file.size() != data.size() || !file.commit()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}
