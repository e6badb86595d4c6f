#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QLockFile>
#include <QSaveFile>

#include <algorithm>

// The store reads and writes its INI file itself instead of through QSettings:
// QSettings turns an unquoted "a, b" into a string list, interprets values
// that begin with "@", and keeps a write that failed pending in its
// process-wide cache, where the next successful write of any key stores it
// after all.
//
// File format (UTF-8):
// - "[name]" starts a section; "key=value" lines follow it. Keys before the
//   first section header are kept as they are. A header may be followed by
//   blanks or a comment ("[1] ; work").
// - Blank lines and lines beginning with ";" or "#" are comments.
// - A value is the text after the first "=", without the blanks around it,
//   taken literally: commas, ";", "=", "@" and backslashes mean nothing.
// - A value that begins with a double quote is a quoted value: it ends at the
//   next unescaped quote, and inside it \\, \", \t, \n, \r and \uHHHH (four
//   hex digits, one UTF-16 unit) stand for those characters. The writer
//   quotes only values that need it: blanks at either end, a leading quote,
//   or a character that is invisible or would not survive UTF-8 (controls,
//   lone surrogates, U+FFFE, U+FFFF).
// - Anything else is ignored when read. Comments and lines the reader does
//   not understand are written back as they were, in their place within
//   their section, so a hand-edited file loses nothing; blank lines are not
//   kept, the writer puts one before each section.
// A duplicate key keeps its first place and its last value; a duplicate
// section header joins its lines to the first section of that name.

namespace {

const QString ApplicationName = QStringLiteral("Mailvane");

/// A key and its value, or (with an empty key) a line kept as it was read.
struct Entry
{
    QString key;
    QString value;
    QString line;
};

struct Section
{
    QString name;
    bool headed = true;
    QString header; // the header line as read, comment included
    QList<Entry> entries;
    QHash<QString, qsizetype> index;

    void set(const QString &key, const QString &value, bool whileReading = false)
    {
        const auto it = index.constFind(key);
        if (it != index.constEnd()) {
            entries[*it].value = value;
            return;
        }
        // A new key goes after the last key, so that comments at the end of a
        // section stay next to the header they were written above.
        qsizetype at = entries.size();
        if (!whileReading) {
            while (at > 0 && entries.at(at - 1).key.isEmpty())
                --at;
            if (at == 0)
                at = entries.size();
        }
        for (qsizetype &position : index) {
            if (position >= at)
                ++position;
        }
        index.insert(key, at);
        entries.insert(at, { key, value, QString() });
    }

    void keep(const QString &line) { entries.append({ QString(), QString(), line }); }

    void remove(const QString &key)
    {
        const auto it = index.constFind(key);
        if (it == index.constEnd())
            return;
        const qsizetype at = *it;
        index.erase(it);
        entries.removeAt(at);
        for (qsizetype &position : index) {
            if (position > at)
                --position;
        }
    }

    const QString *find(const QString &key) const
    {
        const auto it = index.constFind(key);
        return it == index.constEnd() ? nullptr : &entries.at(*it).value;
    }
};

bool isBlank(QChar c)
{
    return c.isSpace();
}

bool needsEscape(QStringView text, qsizetype i)
{
    const char16_t c = text[i].unicode();
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF)
        return true;
    if (QChar::isHighSurrogate(c))
        return i + 1 >= text.size() || !QChar::isLowSurrogate(text[i + 1].unicode());
    if (QChar::isLowSurrogate(c))
        return i == 0 || !QChar::isHighSurrogate(text[i - 1].unicode());
    return false;
}

QString quoted(QStringView text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\\' || c == u'"') {
            out += u'\\';
            out += c;
        } else if (c == u'\t') {
            out += QStringLiteral("\\t");
        } else if (c == u'\n') {
            out += QStringLiteral("\\n");
        } else if (c == u'\r') {
            out += QStringLiteral("\\r");
        } else if (needsEscape(text, i)) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += u'"';
    return out;
}

QString encodeValue(const QString &value)
{
    if (value.isEmpty())
        return value;
    bool plain = !isBlank(value.front()) && !isBlank(value.back()) && value.front() != u'"';
    for (qsizetype i = 0; plain && i < value.size(); ++i)
        plain = !needsEscape(value, i);
    return plain ? value : quoted(value);
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// `text` begins with a quote; an unterminated quote reads literally.
QString decodeQuoted(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'"')
            return out;
        if (c != u'\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const QChar next = text[i + 1];
        if (next == u'\\' || next == u'"') {
            out += next;
            ++i;
        } else if (next == u't') {
            out += u'\t';
            ++i;
        } else if (next == u'n') {
            out += u'\n';
            ++i;
        } else if (next == u'r') {
            out += u'\r';
            ++i;
        } else if (next == u'u' && i + 5 < text.size()) {
            int code = 0;
            for (qsizetype k = i + 2; k < i + 6 && code >= 0; ++k) {
                const int d = hexDigit(text[k]);
                code = d < 0 ? -1 : code * 16 + d;
            }
            if (code < 0) {
                out += c;
                continue;
            }
            out += QChar(char16_t(code));
            i += 5;
        } else {
            out += c;
        }
    }
    return text.toString();
}

/// The settings file in memory: sections and keys in file order.
class IniDocument
{
public:
    IniDocument() { m_sections.append(Section { QString(), false, QString(), {}, {} }); }

    static IniDocument parse(const QByteArray &bytes)
    {
        IniDocument doc;
        const QString decoded = QString::fromUtf8(bytes);
        QStringView text(decoded);
        if (text.startsWith(QChar(0xFEFF)))
            text = text.mid(1);
        qsizetype current = 0;
        qsizetype start = 0;
        const qsizetype size = text.size();
        // Searching through Qt's own routines keeps a 10 MB line quick.
        qsizetype nextLf = -2;
        qsizetype nextCr = -2;
        auto nextBreak = [&](qsizetype from) {
            if (nextLf != -1 && nextLf < from)
                nextLf = text.indexOf(u'\n', from);
            if (nextCr != -1 && nextCr < from)
                nextCr = text.indexOf(u'\r', from);
            if (nextLf < 0 && nextCr < 0)
                return size;
            if (nextLf < 0 || nextCr < 0)
                return std::max(nextLf, nextCr);
            return std::min(nextLf, nextCr);
        };
        while (start <= size) {
            const qsizetype end = start < size ? nextBreak(start) : size;
            const QStringView original = text.mid(start, end - start);
            const QStringView line = original.trimmed();
            start = end + 1;
            if (line.isEmpty())
                continue;
            QString name;
            if (headerName(line, &name)) {
                current = doc.sectionIndex(name, line.toString());
                continue;
            }
            const qsizetype eq = line.front() == u';' || line.front() == u'#' ? -1 : line.indexOf(u'=');
            const QStringView key = eq > 0 ? line.left(eq).trimmed() : QStringView();
            if (key.isEmpty()) {
                doc.m_sections[current].keep(original.toString());
                continue;
            }
            const QStringView raw = line.mid(eq + 1).trimmed();
            const QString value = raw.startsWith(u'"') ? decodeQuoted(raw) : raw.toString();
            doc.m_sections[current].set(key.toString(), value, true);
        }
        return doc;
    }

    QByteArray serialize() const
    {
        QString out;
        bool first = true;
        for (const Section &section : m_sections) {
            if (section.headed) {
                if (!first)
                    out += u'\n';
                out += section.header + u'\n';
            } else if (section.entries.isEmpty()) {
                continue;
            }
            for (const Entry &entry : section.entries) {
                if (entry.key.isEmpty())
                    out += entry.line + u'\n';
                else
                    out += entry.key + u'=' + encodeValue(entry.value) + u'\n';
            }
            first = false;
        }
        return out.toUtf8();
    }

    QString value(const QString &section, const QString &key) const
    {
        for (const Section &s : m_sections) {
            if (s.headed && s.name == section) {
                const QString *v = s.find(key);
                return v ? *v : QString();
            }
        }
        return QString();
    }

    QHash<QString, QString> values(const QString &section) const
    {
        QHash<QString, QString> out;
        for (const Section &s : m_sections) {
            if (s.headed && s.name == section) {
                for (const Entry &entry : s.entries) {
                    if (!entry.key.isEmpty())
                        out.insert(entry.key, entry.value);
                }
                return out;
            }
        }
        return out;
    }

    void setValue(const QString &section, const QString &key, const QString &value)
    {
        m_sections[sectionIndex(section)].set(key, value);
    }

    void removeValue(const QString &section, const QString &key)
    {
        for (Section &s : m_sections) {
            if (s.headed && s.name == section)
                s.remove(key);
        }
    }

private:
    // "[name]", with blanks or a comment after it; the name without the
    // blanks around it.
    static bool headerName(QStringView line, QString *name)
    {
        if (line.front() != u'[')
            return false;
        const qsizetype close = line.indexOf(u']');
        if (close < 0)
            return false;
        const QStringView rest = line.mid(close + 1).trimmed();
        if (!rest.isEmpty() && rest.front() != u';' && rest.front() != u'#')
            return false;
        *name = line.mid(1, close - 1).trimmed().toString();
        return true;
    }

    qsizetype sectionIndex(const QString &name, const QString &header = QString())
    {
        for (qsizetype i = 0; i < m_sections.size(); ++i) {
            if (m_sections[i].headed && m_sections[i].name == name)
                return i;
        }
        m_sections.append(Section { name, true, header.isEmpty() ? u'[' + name + u']' : header, {}, {} });
        return m_sections.size() - 1;
    }

    QList<Section> m_sections;
};

// Names that would not read back as the same section or key.
bool isValidName(const QString &name, bool isKey)
{
    if (name.isEmpty() || name != name.trimmed())
        return false;
    for (const QChar c : name) {
        if (c == u'\n' || c == u'\r' || c == u']' || c.unicode() < 0x20)
            return false;
        if (isKey && c == u'=')
            return false;
    }
    if (isKey && (name.front() == u';' || name.front() == u'#' || name.front() == u'['))
        return false;
    return true;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

constexpr QFile::Permissions OwnerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions OwnerOnlyFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// The folder holds the scrambled password: its owner alone may enter it.
bool prepareFolder(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.exists()) {
        const QString parent = info.absolutePath();
        if (!QFileInfo::exists(parent) && !QDir().mkpath(parent))
            return false;
        if (!QDir().mkdir(folder, OwnerOnlyFolder) && !QFileInfo(folder).isDir())
            return false;
    } else if (!info.isDir()) {
        return false;
    }
    return QFile::setPermissions(folder, OwnerOnlyFolder);
}

quint64 fileWrites = 0;

bool writeSettingsChecked(
    const QString &section, const QList<QPair<QString, QString>> &values, const QStringList &removed = {})
{
    const QString path = SettingsFilePath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!prepareFolder(folder))
        return false;

    // Read, change and replace under a lock, so two running copies do not
    // drop each other's keys.
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(2000))
        return false;

    IniDocument doc = IniDocument::parse(readFile(path));
    for (const QString &key : removed)
        doc.removeValue(section, key);
    for (const auto &[key, text] : values)
        doc.setValue(section, key, text);
    const QByteArray bytes = doc.serialize();

    // QSaveFile writes a new file beside the old one and renames it over it
    // only when everything went out, so the old contents stay whole on a full
    // disk or a crash. It does not notice a short write by itself: check it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (!file.setPermissions(OwnerOnlyFile) || file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit())
        return false;
    ++fileWrites;
    return true;
}

} // namespace

QString SettingsFilePath()
{
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || QDir::isRelativePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(
        configHome + u'/' + ApplicationName + u'/' + ApplicationName + QStringLiteral(".conf"));
}

QString ReadSetting(const QString &section, const QString &key)
{
    if (!isValidName(section, false) || !isValidName(key, true))
        return QString();
    return IniDocument::parse(readFile(SettingsFilePath())).value(section, key);
}

QHash<QString, QString> ReadSection(const QString &section)
{
    if (!isValidName(section, false))
        return {};
    return IniDocument::parse(readFile(SettingsFilePath())).values(section);
}

void WriteSetting(const QString &section, const QString &key, const QString &text)
{
    if (!isValidName(section, false) || !isValidName(key, true))
        return;
    writeSettingsChecked(section, { { key, text } });
}

bool WriteSettings(
    const QString &section, const QList<QPair<QString, QString>> &values, const QStringList &removed)
{
    if (!isValidName(section, false))
        return false;
    for (const auto &pair : values) {
        if (!isValidName(pair.first, true))
            return false;
    }
    for (const QString &key : removed) {
        if (!isValidName(key, true))
            return false;
    }
    return writeSettingsChecked(section, values, removed);
}

quint64 SettingsFileWrites()
{
    return fileWrites;
}

QString ScrambleText(const QString &text)
{
    // A character of the single-byte range is combined with the mask as a
    // whole; any other keeps its high byte, so it stays outside that range,
    // a surrogate stays a surrogate of the same kind, and scrambling twice
    // still gives the text back.
    QString out = text;
    for (QChar &c : out)
        c = QChar(char16_t(c.unicode() ^ PasswordMask));
    return out;
}
