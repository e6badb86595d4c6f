/*
 * Parses POP3 UIDL replies: the list form into ids indexed by message number, and the single form
 * into one id. Both share readListing for the "n id" body, and both reject the whole reply on any
 * malformed byte. The list parser walks the reply line by line. The first line must be a positive
 * status, then it reads listings until the "." line. It refuses repeated numbers or ids and
 * requires exactly messageCount listings.
 */
#include "uidl.h"

#include <QByteArrayView>
#include <QSet>

namespace {

// Message numbers are capped well below int's range; no mailbox comes near.
constexpr qsizetype MaxNumberDigits = 9;

// A message number: decimal digits without sign or leading zero; 0 when
// malformed.
int readNumber(QByteArrayView text)
{
    // A leading zero is refused, so "0" and "07" both give 0, which callers reject because numbers
    // start at 1. Nine digits keep the value at most 999999999, below int's maximum.
    if (text.isEmpty() || text.size() > MaxNumberDigits || text.front() == '0')
        return 0;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "n id" with exactly one space; false when malformed.
bool readListing(QByteArrayView line, int *number, QByteArray *id)
{
    // Only the first space splits the line. In "3 ab c" the id "ab c" keeps a space (0x20), which
    // isValidUid refuses.
    const qsizetype space = line.indexOf(' ');
    if (space < 0)
        return false;
    *number = readNumber(line.first(space));
    *id = line.sliced(space + 1).toByteArray();
    return *number > 0 && isValidUid(*id);
}

bool isPositive(QByteArrayView statusLine)
{
    // "+OK" alone or followed by a space passes, while "+OKAY" fails.
    return statusLine.startsWith("+OK") && (statusLine.size() == 3 || statusLine.at(3) == ' ');
}

} // namespace

bool isValidUid(const QByteArray &id)
{
    if (id.isEmpty() || id.size() > MaxUidLength)
        return false;
    for (const char c : id) {
        if (c < 0x21 || c > 0x7E)
            return false;
    }
    return true;
}

std::optional<QList<QByteArray>> parseUidlList(const QByteArray &reply, int messageCount)
{
    if (messageCount < 0)
        return std::nullopt;
    // One slot per message number plus the unused slot 0. An empty slot means the number has not
    // been listed yet.
    QList<QByteArray> ids(messageCount + 1);
    QSet<QByteArray> seen;
    int found = 0;
    bool statusRead = false;
    bool ended = false;
    qsizetype start = 0;
    while (start < reply.size()) {
        if (ended)
            return std::nullopt; // bytes after the "." line
        qsizetype end = reply.indexOf('\n', start);
        // A final line with no '\n' runs to the end of the reply.
        QByteArrayView line = QByteArrayView(reply).sliced(start, (end < 0 ? reply.size() : end) - start);
        start = end < 0 ? reply.size() : end + 1;
        if (line.endsWith('\r'))
            line.chop(1);

        if (!statusRead) {
            if (!isPositive(line))
                return std::nullopt;
            statusRead = true;
            continue;
        }
        // The terminator is matched before dots are unstuffed, so ".." reaches the unstuffing
        // below and is read as ".", which then fails as a listing.
        if (line == ".") {
            ended = true;
            continue;
        }
        // Only the status and "." lines may lack a newline. A listing cut off at the end is
        // refused.
        if (end < 0)
            return std::nullopt; // cut off inside a line
        if (line.startsWith('.'))
            line = line.sliced(1);
        int number = 0;
        QByteArray id;
        if (!readListing(line, &number, &id) || number > messageCount || !ids.at(number).isEmpty())
            return std::nullopt;
        if (seen.contains(id))
            return std::nullopt;
        seen.insert(id);
        ids[number] = id;
        ++found;
    }
    // Numbers are in range and never repeated, so found == messageCount means each of
    // 1..messageCount appeared once. With 0 messages, "+OK\r\n.\r\n" yields one empty slot.
    if (!ended || found != messageCount)
        return std::nullopt;
    return ids;
}

std::optional<QByteArray> parseUidlSingle(const QByteArray &line, int number)
{
    QByteArrayView text(line);
    // LF then CR are chopped, so "\r\n", "\n" or no line end all pass.
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    if (!text.startsWith("+OK ") || text.contains('\n'))
        return std::nullopt;
    int got = 0;
    QByteArray id;
    // sliced(4) skips "+OK ".
    if (!readListing(text.sliced(4), &got, &id) || got != number)
        return std::nullopt;
    return id;
}
