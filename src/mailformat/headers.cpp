#include "charset.h"
#include "gmimeptr.h"
#include "mailformat.h"

#include <QLocale>

#include <cstring>
#include <optional>

namespace MailFormat {

using namespace Detail;

namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

bool isWsp(char c)
{
    return c == ' ' || c == '\t';
}

bool hasStatusLine(QByteArrayView record)
{
    return record.startsWith("+OK") || record.startsWith("-ERR");
}

// One line of a buffer: [begin, end) without its line end; next is where the following
// line starts. A bare LF ends a line as CR LF does.
struct Line
{
    const char *begin;
    const char *end;
    const char *next;
};

Line lineAt(const char *p, const char *limit)
{
    const auto *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(limit - p)));
    const char *end = lf ? lf : limit;
    const char *next = lf ? lf + 1 : limit;
    if (end > p && end[-1] == '\r')
        --end;
    return { p, end, next };
}

// "Name:" or "Name :" at the start of the line; returns where the value starts.
const char *valueAfterName(const Line &line, QByteArrayView name)
{
    if (line.end - line.begin <= name.size())
        return nullptr;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (lower(line.begin[i]) != lower(name[i]))
            return nullptr;
    }
    const char *p = line.begin + name.size();
    while (p < line.end && isWsp(*p))
        ++p;
    if (p == line.end || *p != ':')
        return nullptr;
    return p + 1;
}

// Zone names GMime reads as UTC although they are not.
constexpr struct
{
    const char *name;
    const char *offset;
} ZoneNames[] = {
    { "CET", "+0100" },
    { "MET", "+0100" },
    { "MEZ", "+0100" },
    { "CEST", "+0200" },
    { "MEST", "+0200" },
    { "MESZ", "+0200" },
    { "EET", "+0200" },
    { "EEST", "+0300" },
    { "WET", "+0000" },
    { "WEST", "+0100" },
    { "BST", "+0100" },
    { "MSK", "+0300" },
    { "JST", "+0900" },
    { "KST", "+0900" },
    { "HKT", "+0800" },
    { "SGT", "+0800" },
    { "AEST", "+1000" },
    { "AEDT", "+1100" },
    { "ACST", "+0930" },
    { "AWST", "+0800" },
    { "NZST", "+1200" },
    { "NZDT", "+1300" },
    { "AKST", "-0900" },
    { "AKDT", "-0800" },
    { "HST", "-1000" },
};

// The last word of the date (before a trailing comment) replaced by its offset when it
// is one of the zone names above.
QByteArray numericZone(QByteArray date)
{
    qsizetype end = date.size();
    if (date.endsWith(')')) {
        const qsizetype open = date.lastIndexOf('(');
        if (open > 0)
            end = open;
    }
    while (end > 0 && isWsp(date[end - 1]))
        --end;
    qsizetype start = end;
    while (start > 0 && !isWsp(date[start - 1]))
        --start;
    const QByteArrayView word = QByteArrayView(date).sliced(start, end - start);
    for (const auto &zone : ZoneNames) {
        if (word.compare(QByteArrayView(zone.name), Qt::CaseInsensitive) == 0) {
            date.replace(start, end - start, zone.offset);
            break;
        }
    }
    return date;
}

// The form nearly every server writes, "[Mon, ]3 Mar 2025 10:00[:00] +0100 [(CET)]",
// read without GMime; anything else goes to GMime's more forgiving parser.
QDateTime strictDate(QByteArrayView date)
{
    static constexpr const char Months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    qsizetype i = 0;
    const auto skipBlanks = [&] {
        while (i < date.size() && isWsp(date[i]))
            ++i;
    };
    const auto number = [&](int minDigits, int maxDigits, int &value) {
        const qsizetype start = i;
        value = 0;
        while (i < date.size() && i - start < maxDigits && date[i] >= '0' && date[i] <= '9')
            value = value * 10 + (date[i++] - '0');
        return i - start >= minDigits && (i == date.size() || date[i] < '0' || date[i] > '9');
    };
    const qsizetype comma = date.indexOf(',');
    if (comma >= 0) {
        if (comma > 9)
            return {};
        i = comma + 1;
    }
    skipBlanks();
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
    if (!number(1, 2, day) || i + 5 > date.size() || !isWsp(date[i]))
        return {};
    ++i;
    const char month[] = { lower(date[i]), lower(date[i + 1]), lower(date[i + 2]) };
    int monthIndex = 0;
    while (monthIndex < 12 && std::memcmp(Months + 3 * monthIndex, month, 3) != 0)
        ++monthIndex;
    i += 3;
    if (monthIndex == 12 || i >= date.size() || !isWsp(date[i]))
        return {};
    skipBlanks();
    if (!number(4, 4, year) || i >= date.size() || !isWsp(date[i]))
        return {};
    skipBlanks();
    if (!number(1, 2, hour) || i >= date.size() || date[i++] != ':' || !number(2, 2, minute))
        return {};
    if (i < date.size() && date[i] == ':') {
        ++i;
        if (!number(2, 2, second))
            return {};
    }
    skipBlanks();
    if (i >= date.size() || (date[i] != '+' && date[i] != '-'))
        return {};
    const int sign = date[i++] == '-' ? -1 : 1;
    if (!number(4, 4, zone))
        return {};
    skipBlanks();
    if (i < date.size() && date[i] != '(')
        return {};
    const int offset = sign * ((zone / 100) * 3600 + (zone % 100) * 60);
    const QDate calendarDay(year, monthIndex + 1, day);
    const QTime time(hour, minute, second);
    if (!calendarDay.isValid() || !time.isValid() || zone % 100 >= 60 || zone / 100 > 14)
        return {};
    return QDateTime(calendarDay, time, Qt::OffsetFromUTC, offset);
}

QDateTime fromGDateTime(GDateTime *time)
{
    const qint64 seconds = g_date_time_to_unix(time);
    qint64 offset = g_date_time_get_utc_offset(time) / G_TIME_SPAN_SECOND;
    if (offset < -14 * 3600 || offset > 14 * 3600)
        offset = 0;
    // A fixed offset, not a QTimeZone: building one costs more than the whole parse.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::OffsetFromUTC, int(offset));
}

QString formatAddress(InternetAddress *address);

// GMime takes any word for a mailbox; a list is only one if each address has an '@'.
bool looksLikeAddresses(InternetAddressList *list)
{
    const int count = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            if (!looksLikeAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))))
                return false;
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            if (!addr || !std::strchr(addr, '@'))
                return false;
        }
    }
    return count > 0;
}

QString formatList(InternetAddressList *list)
{
    QString out;
    const int count = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < count; ++i) {
        const QString one = formatAddress(internet_address_list_get_address(list, i));
        if (one.isEmpty())
            continue;
        if (!out.isEmpty())
            out += QLatin1String(", ");
        out += one;
    }
    return out;
}

QString formatAddress(InternetAddress *address)
{
    const QString name = QString::fromUtf8(internet_address_get_name(address)).trimmed();
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
        // GMime nests no deeper than the syntax allows (a group holds mailboxes only).
        return name + QLatin1String(": ")
            + formatList(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)))
            + QLatin1Char(';');
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address))
        return name;
    const QString addr
        = QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))).trimmed();
    if (name.isEmpty() || name == addr)
        return addr;
    if (addr.isEmpty())
        return name;
    return name + QLatin1String(" <") + addr + QLatin1Char('>');
}

// An address GMime is not needed for: "a@b" or "Name <a@b>" in printable ASCII
// with nothing quoted, commented or encoded. Most senders look like this, and the
// list decodes every one of them when it opens.
bool isSimpleAddress(QByteArrayView addr)
{
    const qsizetype at = addr.indexOf('@');
    return at > 0 && at < addr.size() - 1 && addr.lastIndexOf('@') == at && !addr.contains(' ')
        && !addr.contains('<') && !addr.contains('>');
}

std::optional<QString> simpleSender(QByteArrayView field)
{
    for (const char c : field) {
        if (c < 0x20 || c > 0x7E || std::strchr("\"(),;:\\[]", c))
            return std::nullopt;
    }
    if (field.contains("=?"))
        return std::nullopt;
    if (isSimpleAddress(field))
        return QString::fromLatin1(field);
    const qsizetype open = field.indexOf('<');
    if (open < 0 || !field.endsWith('>') || field.lastIndexOf('<') != open)
        return std::nullopt;
    const QByteArrayView addr = field.sliced(open + 1, field.size() - open - 2);
    const QByteArrayView name = field.first(open).trimmed();
    if (!isSimpleAddress(addr) || name.contains('>'))
        return std::nullopt;
    if (name.isEmpty() || name == addr)
        return QString::fromLatin1(addr);
    return QString::fromLatin1(name) + QLatin1String(" <") + QString::fromLatin1(addr) + QLatin1Char('>');
}

} // namespace

QByteArray headerField(const QByteArray &record, QByteArrayView name)
{
    if (name.endsWith(':'))
        name.chop(1);
    if (name.isEmpty())
        return {};
    const char *p = record.constData();
    const char *const limit = p + record.size();
    const bool stuffed = hasStatusLine(record);
    if (stuffed)
        p = lineAt(p, limit).next;
    while (p < limit) {
        Line line = lineAt(p, limit);
        p = line.next;
        if (stuffed && line.begin < line.end && *line.begin == '.') {
            if (line.end - line.begin == 1)
                break; // the terminator: a reply with no body
            ++line.begin;
        }
        if (line.begin == line.end)
            break; // the blank line that ends the header block
        const char *value = valueAfterName(line, name);
        if (!value)
            continue;
        while (value < line.end && isWsp(*value))
            ++value;
        QByteArray field(value, line.end - value);
        // Continuation lines: the fold's CR LF goes, its blank stays.
        while (p < limit && isWsp(*p)) {
            const Line more = lineAt(p, limit);
            field.append(more.begin, more.end - more.begin);
            p = more.next;
        }
        qsizetype end = field.size();
        while (end > 0 && (isWsp(field[end - 1]) || field[end - 1] == '\r' || field[end - 1] == '\n'))
            --end;
        field.truncate(end);
        if (!field.isEmpty() && isWsp(field.front())) // a first line holding only blanks
            field = field.trimmed();
        return field;
    }
    return {};
}

QByteArray messageBytes(const QByteArray &record)
{
    if (!hasStatusLine(record))
        return record;
    const char *p = record.constData();
    const char *const limit = p + record.size();
    p = lineAt(p, limit).next;
    QByteArray out;
    out.reserve(limit - p);
    while (p < limit) {
        const Line line = lineAt(p, limit);
        const char *from = line.begin;
        if (line.begin < line.end && *line.begin == '.') {
            if (line.end - line.begin == 1)
                break; // the terminator, and nothing that may follow it
            ++from;
        }
        out.append(from, line.next - from);
        p = line.next;
    }
    return out;
}

QString decodeSubject(const QByteArray &rawField)
{
    return decodeWords(unfold(rawField));
}

QString decodeSender(const QByteArray &rawField)
{
    const QByteArray field = unfold(rawField);
    if (field.isEmpty())
        return {};
    if (const std::optional<QString> simple = simpleSender(field))
        return *simple;
    // GMime reads C strings: a NUL would hide the rest, so such text is shown as it is.
    if (!field.contains('\0')) {
        const QByteArray normalized = normalizeWords(field);
        const GObjectPtr<InternetAddressList> list(
            internet_address_list_parse(parserOptions(), normalized.constData()));
        if (looksLikeAddresses(list.get())) {
            const QString shown = formatList(list.get());
            if (!shown.isEmpty())
                return shown;
        }
    }
    return decodeWords(field);
}

QDateTime parseDate(const QByteArray &rawField)
{
    QByteArray date = unfold(rawField);
    const qsizetype nul = date.indexOf('\0');
    if (nul >= 0)
        date.truncate(nul);
    if (date.isEmpty() || date.size() > 200)
        return {};
    if (const QDateTime strict = strictDate(date); strict.isValid())
        return strict;
    date = numericZone(std::move(date));
    parserOptions(); // GMime set up
    const GDateTimePtr parsed(g_mime_utils_header_decode_date(date.constData()));
    if (parsed)
        return fromGDateTime(parsed.get());
    // ISO 8601, as some scripts write it; no zone means UTC, as GMime reads it too.
    const QString text = QString::fromLatin1(date);
    QDateTime iso = QDateTime::fromString(text, Qt::ISODate);
    if (!iso.isValid())
        iso = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (iso.isValid() && iso.timeSpec() == Qt::LocalTime)
        iso = QDateTime(iso.date(), iso.time(), Qt::UTC);
    if (iso.isValid())
        return iso;
    return QDateTime::fromString(text, Qt::RFC2822Date);
}

QString displayDate(const QByteArray &rawField)
{
    const QDateTime date = parseDate(rawField);
    if (date.isValid())
        return QLocale::system().toString(date.toLocalTime(), QStringLiteral("ddd d MMM yyyy HH:mm"));
    return utf8OrLatin1(unfold(rawField));
}

MessageView decodeRecord(const QByteArray &record)
{
    MessageView view;
    view.from = decodeSender(headerField(record, "From"));
    view.to = decodeSender(headerField(record, "To"));
    view.date = displayDate(headerField(record, "Date"));
    view.subject = decodeSubject(headerField(record, "Subject"));
    view.text = previewText(record);
    return view;
}

} // namespace MailFormat
