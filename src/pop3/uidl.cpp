/*
 * Parses POP3 UIDL replies into per-message id lists. readUidlList walks the reply line by line:
 * the status line must be positive, each later line goes through readListing and readNumber, and
 * the "." line must end the reply. Any fault clears the ids and sets a translated reason through
 * problemText. Duplicate and invalid ids are only noted while reading on, so that the reason given
 * prefers duplicates. parseUidlList reduces the result to optional ids, and parseUidlSingle reads
 * the one-line reply for a single message with the same listing rules.
 */
#include "uidl.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QSet>
#include <QString>

namespace {

// Message numbers are capped well below int's range; no mailbox comes near.
constexpr qsizetype MaxNumberDigits = 9;

// A message number: decimal digits without sign or leading zero; 0 when
// malformed.
int readNumber(QByteArrayView text)
{
    // "0" and any leading zero, such as "07", give 0. Nine digits at most keep the value below
    // 10^9, under int's maximum, so the loop below never overflows.
    if (text.isEmpty() || text.size() > MaxNumberDigits || text.front() == '0')
        return 0;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        // Worked example: "42" gives 4, then 4 * 10 + 2 = 42.
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

enum class Listing { Good, Malformed, BadId };

// "n id": blanks or tabs between them, trailing ones ignored; the id itself
// holds none.
Listing readListing(QByteArrayView line, int *number, QByteArray *id)
{
    // Trailing blanks go first, so "3 abc  " yields the id "abc". Then `blank` ends the number and
    // `start` is the first id byte after the run of blanks.
    while (!line.isEmpty() && isBlank(line.back()))
        line.chop(1);
    qsizetype blank = 0;
    while (blank < line.size() && !isBlank(line.at(blank)))
        ++blank;
    qsizetype start = blank;
    while (start < line.size() && isBlank(line.at(start)))
        ++start;
    // A lone number, or a number followed only by blanks, is malformed.
    if (blank == line.size() || start == line.size())
        return Listing::Malformed;
    *number = readNumber(line.first(blank));
    *id = line.sliced(start).toByteArray();
    // A bad number counts as Malformed, not BadId, so readUidlList aborts the whole list at once
    // instead of reading on.
    if (*number <= 0)
        return Listing::Malformed;
    return isValidUid(*id) ? Listing::Good : Listing::BadId;
}

QString problemText(const char *what)
{
    // The fault text is translated through its QT_TRANSLATE_NOOP marker and then set into the
    // common suffix, giving for example "Server gives duplicate message ids; new mail judged by
    // count".
    return QCoreApplication::translate("Uidl", "%1; new mail judged by count")
        .arg(QCoreApplication::translate("Uidl", what));
}

bool isPositive(QByteArrayView statusLine)
{
    // "+OK" alone or "+OK " followed by text is positive; "+OKAY" is not.
    return statusLine.startsWith("+OK") && (statusLine.size() == 3 || statusLine.at(3) == ' ');
}

} // namespace

UidlList readUidlList(const QByteArray &reply, int messageCount)
{
    UidlList result;
    const auto fail = [&result](const char *what) {
        result.ids.clear();
        result.problem = problemText(what);
        return result;
    };
    if (messageCount < 0)
        return fail(QT_TRANSLATE_NOOP("Uidl", "Server's message id list cannot be read"));
    // Sized messageCount + 1 so that message numbers index it directly. With messageCount 0, a
    // reply of only the status and "." lines yields { "" }.
    QList<QByteArray> ids(messageCount + 1);
    QSet<QByteArray> seen;
    int found = 0;
    bool statusRead = false;
    bool ended = false;
    bool duplicate = false;
    bool badId = false;
    qsizetype start = 0;
    while (start < reply.size()) {
        // Any bytes after the "." line make the list unreadable; a reply that ends right after
        // that line's LF leaves the loop instead.
        if (ended)
            return fail(QT_TRANSLATE_NOOP(
                "Uidl", "Server's message id list cannot be read")); // bytes after the "." line
        qsizetype end = reply.indexOf('\n', start);
        QByteArrayView line = QByteArrayView(reply).sliced(start, (end < 0 ? reply.size() : end) - start);
        start = end < 0 ? reply.size() : end + 1;
        if (line.endsWith('\r'))
            line.chop(1);

        if (!statusRead) {
            if (!isPositive(line))
                return fail(QT_TRANSLATE_NOOP("Uidl", "Server gives no message ids"));
            statusRead = true;
            continue;
        }
        // The "." line is accepted even without its line end, because the cut-off check below
        // applies only to listing lines.
        if (line == ".") {
            ended = true;
            continue;
        }
        if (end < 0)
            return fail(QT_TRANSLATE_NOOP(
                "Uidl", "Server's message id list cannot be read")); // cut off inside a line
        // Dot-stuffing is undone: "..x" becomes ".x".
        if (line.startsWith('.'))
            line = line.sliced(1);
        int number = 0;
        QByteArray id;
        const Listing listing = readListing(line, &number, &id);
        if (listing == Listing::Malformed)
            return fail(QT_TRANSLATE_NOOP("Uidl", "Server's message id list cannot be read"));
        // readListing guarantees number > 0, so this bounds it to 1..messageCount and rejects a
        // number already given an id.
        if (number > messageCount || !ids.at(number).isEmpty())
            return fail(
                QT_TRANSLATE_NOOP("Uidl", "Server's message id list does not match its message count"));
        // Read on: a list with both faults names the duplicates, the
        // commoner one.
        if (listing == Listing::BadId) {
            badId = true;
            continue;
        }
        // Duplicates are noted but reading goes on, so a later malformed line still takes
        // precedence.
        if (seen.contains(id))
            duplicate = true;
        seen.insert(id);
        ids[number] = id;
        ++found;
    }
    if (!ended)
        return fail(QT_TRANSLATE_NOOP("Uidl", "Server's message id list cannot be read"));
    if (duplicate)
        return fail(QT_TRANSLATE_NOOP("Uidl", "Server gives duplicate message ids"));
    if (badId)
        return fail(QT_TRANSLATE_NOOP("Uidl", "Server gives invalid message ids"));
    // Each counted id fills a distinct slot, so found equals messageCount only when every message
    // has one. For example, with 3 messages and lines for 1 and 3 only, found is 2, giving "too
    // few".
    if (found != messageCount)
        return fail(QT_TRANSLATE_NOOP("Uidl", "Server gives too few message ids"));
    result.ids = ids;
    return result;
}

std::optional<QList<QByteArray>> parseUidlList(const QByteArray &reply, int messageCount)
{
    UidlList list = readUidlList(reply, messageCount);
    if (!list.problem.isEmpty())
        return std::nullopt;
    return std::move(list.ids);
}

std::optional<QByteArray> parseUidlSingle(const QByteArray &line, int number)
{
    QByteArrayView text(line);
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    // Only one trailing LF and then one CR are stripped, so a reply with any further line is
    // refused. For number 2, "+OK 2 abc\r\n" gives "abc", while "+OK 3 abc" gives nullopt.
    if (!text.startsWith("+OK ") || text.contains('\n'))
        return std::nullopt;
    int got = 0;
    QByteArray id;
    if (readListing(text.sliced(4), &got, &id) != Listing::Good || got != number)
        return std::nullopt;
    return id;
}
