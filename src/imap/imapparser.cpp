/*
 * Turns the bytes an IMAP server sends into parsed responses, and builds mailbox names and string
 * arguments for commands. feed() appends incoming bytes and next() frames one complete response at
 * a time: it looks for line ends, skips over announced literals by their byte count, and bounds
 * each response by MaxResponseBytes. Each framed response goes to parseResponse(), which walks it
 * with the Reader cursor and charges every value against a budget. After fail() records an error
 * and empties the buffer, feed() and next() do nothing until reset().
 */
#include "imapparser.h"

#include <QCoreApplication>

#include <algorithm>

qint64 ImapValue::number() const
{
    // Eighteen digits always fit in a qint64, whose largest value has nineteen. "007" gives 7;
    // "12a", an empty atom or a string all give -1.
    if (kind != Kind::Atom || bytes.isEmpty() || bytes.size() > 18)
        return -1;
    qint64 value = 0;
    for (const char c : bytes) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

namespace {

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

/// A cursor over one complete response.
class Reader
{
public:
    Reader(QByteArrayView bytes, int maxValues)
        : m_bytes(bytes)
        , m_valuesLeft(maxValues)
    { }

    bool atEnd() const { return m_pos >= m_bytes.size(); }
    // Returning '\0' at the end lets callers compare without a bounds check of their own.
    char peek() const { return atEnd() ? '\0' : m_bytes[m_pos]; }
    bool atLineEnd() const { return atEnd() || isLineEnd(peek()); }
    void skipBlanks()
    {
        while (!atEnd() && peek() == ' ')
            ++m_pos;
    }
    bool take(char c)
    {
        // The atEnd() test keeps take('\0') from succeeding past the end, where peek() also
        // answers '\0'.
        if (peek() != c || atEnd())
            return false;
        ++m_pos;
        return true;
    }

    /// Up to a blank, a bracket or the line end.
    QByteArray word()
    {
        // Stopping at '[' lets "OK[ALERT] text" give the name "OK" and leave the code to
        // respText().
        const qsizetype from = m_pos;
        while (!atEnd() && peek() != ' ' && !isLineEnd(peek()) && peek() != '[' && peek() != '('
            && peek() != ')')
            ++m_pos;
        return m_bytes.sliced(from, m_pos - from).toByteArray();
    }

    /// The rest of the line, without its end.
    QByteArray restOfLine()
    {
        const qsizetype from = m_pos;
        while (!atLineEnd())
            ++m_pos;
        return m_bytes.sliced(from, m_pos - from).toByteArray();
    }

    /// The line end that closes the response; nothing may follow it.
    bool finish()
    {
        // The CR is optional, so a bare LF also ends a response; atEnd() then refuses any bytes
        // after that line end.
        take('\r');
        if (!take('\n'))
            return false;
        return atEnd();
    }

    /// An optional "[CODE args]" and the text after it.
    bool respText(ImapResponse *out, QString *error)
    {
        skipBlanks();
        if (take('[')) {
            const qsizetype close = m_bytes.indexOf(']', m_pos);
            // The ']' must lie on the same line; one found further on, such as inside a later
            // literal, counts as unterminated.
            const qsizetype lineEnd = std::min(lineEndFrom(m_pos), m_bytes.size());
            if (close < 0 || close > lineEnd) {
                *error = QCoreApplication::translate("ImapParser", "Unterminated response code");
                return false;
            }
            const QByteArrayView inner = m_bytes.sliced(m_pos, close - m_pos);
            const qsizetype blank = inner.indexOf(' ');
            out->code = (blank < 0 ? inner : inner.first(blank)).toByteArray().toUpper();
            // Split in place: a copy split whole would cost memory by the
            // argument before any were counted.
            for (qsizetype at = blank < 0 ? inner.size() : blank + 1; at < inner.size();) {
                qsizetype end = inner.indexOf(' ', at);
                if (end < 0)
                    end = inner.size();
                if (end > at) {
                    if (!countValue(error))
                        return false;
                    out->codeArgs << inner.sliced(at, end - at).toByteArray();
                }
                at = end + 1;
            }
            // The cursor moves past ']' so that the text starts after the code and its blanks.
            m_pos = close + 1;
            skipBlanks();
        }
        out->text = restOfLine();
        return true;
    }

    bool values(QList<ImapValue> *into, int depth, bool inList, QString *error)
    {
        // depth goes up by one for each '(' that values() recurses into, so the recursion never
        // goes deeper than MaxDepth + 1 calls.
        if (depth > ImapParser::MaxDepth) {
            *error = QCoreApplication::translate("ImapParser", "Lists nested too deeply");
            return false;
        }
        for (;;) {
            skipBlanks();
            // At the top level the line end closes the data; inside a list it means a ')' is
            // missing.
            if (atLineEnd()) {
                if (inList) {
                    *error = QCoreApplication::translate("ImapParser", "Unterminated list");
                    return false;
                }
                return true;
            }
            const char c = peek();
            if (c == ')') {
                if (!inList) {
                    *error = QCoreApplication::translate("ImapParser", "Unexpected \")\"");
                    return false;
                }
                ++m_pos;
                return true;
            }
            // Counted before it is built: a list costs one value and then one for each of its
            // elements, so "(A B)" costs three.
            if (!countValue(error))
                return false;
            ImapValue value;
            if (c == '(') {
                ++m_pos;
                value.kind = ImapValue::Kind::List;
                if (!values(&value.list, depth + 1, true, error))
                    return false;
            } else if (c == '"') {
                if (!quoted(&value, error))
                    return false;
            } else if (c == '{' || (c == '~' && m_pos + 1 < m_bytes.size() && m_bytes[m_pos + 1] == '{')) {
                if (!literal(&value, error))
                    return false;
            } else if (!atom(&value, error)) {
                return false;
            }
            into->append(std::move(value));
        }
    }

private:
    bool countValue(QString *error)
    {
        // With a budget of 0 the first value is already refused.
        if (--m_valuesLeft >= 0)
            return true;
        *error = ImapParser::tooManyValuesText();
        return false;
    }

    qsizetype lineEndFrom(qsizetype from) const
    {
        qsizetype i = from;
        while (i < m_bytes.size() && !isLineEnd(m_bytes[i]))
            ++i;
        return i;
    }

    bool quoted(ImapValue *value, QString *error)
    {
        // Skips the opening quote. A backslash makes the next byte literal, so the quoted text
        // a\"b gives the bytes a"b. A line end before the closing quote is refused.
        ++m_pos;
        value->kind = ImapValue::Kind::String;
        for (;;) {
            if (atLineEnd()) {
                *error = QCoreApplication::translate("ImapParser", "Unterminated quoted string");
                return false;
            }
            char c = m_bytes[m_pos++];
            if (c == '"')
                return true;
            if (c == '\\') {
                if (atLineEnd()) {
                    *error = QCoreApplication::translate("ImapParser", "Unterminated quoted string");
                    return false;
                }
                c = m_bytes[m_pos++];
            }
            value->bytes.append(c);
        }
    }

    bool literal(ImapValue *value, QString *error)
    {
        // The '~' is optional; the byte after it is known to be '{' from the check in values().
        take('~');
        ++m_pos; // '{'
        qint64 size = 0;
        int digits = 0;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            // At most ten digits keeps size under 10^10, far inside qint64, so the running sum
            // cannot overflow.
            if (++digits > 10) {
                *error = QCoreApplication::translate("ImapParser", "Literal too large");
                return false;
            }
            size = size * 10 + (peek() - '0');
            ++m_pos;
        }
        // The '+' of a non-synchronizing literal is accepted and ignored.
        take('+');
        if (digits == 0 || !take('}')) {
            *error = QCoreApplication::translate("ImapParser", "Bad literal");
            return false;
        }
        take('\r');
        if (!take('\n')) {
            *error = QCoreApplication::translate("ImapParser", "Bad literal");
            return false;
        }
        // Compared as qint64 before any cast to qsizetype, so a ten-digit size cannot wrap. The
        // literal's bytes must already be inline in this one response.
        if (size > m_bytes.size() - m_pos) {
            *error = QCoreApplication::translate("ImapParser", "Literal longer than the response");
            return false;
        }
        value->kind = ImapValue::Kind::String;
        value->bytes = m_bytes.sliced(m_pos, qsizetype(size)).toByteArray();
        // Parsing continues after the literal on the rest of the same logical line.
        m_pos += qsizetype(size);
        return true;
    }

    bool atom(ImapValue *value, QString *error)
    {
        const qsizetype from = m_pos;
        while (!atEnd()) {
            const char c = peek();
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || isLineEnd(c))
                break;
            ++m_pos;
            // After ']' the loop goes on, so a partial fetch such as "BODY[TEXT]<0>" stays one
            // atom.
            if (c == '[') {
                // A section ("BODY[HEADER.FIELDS (FROM)]") may hold blanks
                // and brackets; it ends on the line.
                while (!atLineEnd() && peek() != ']')
                    ++m_pos;
                if (!take(']')) {
                    *error = QCoreApplication::translate("ImapParser", "Unterminated section");
                    return false;
                }
            }
        }
        if (m_pos == from) {
            *error = QCoreApplication::translate("ImapParser", "Unexpected character");
            return false;
        }
        value->bytes = m_bytes.sliced(from, m_pos - from).toByteArray();
        // NIL matches in any letter case and becomes Nil with empty bytes, so text() gives nothing
        // for it.
        value->kind = value->bytes.compare("NIL", Qt::CaseInsensitive) == 0 ? ImapValue::Kind::Nil
                                                                            : ImapValue::Kind::Atom;
        if (value->kind == ImapValue::Kind::Nil)
            value->bytes.clear();
        return true;
    }

    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
    int m_valuesLeft;
};

} // namespace

QString ImapParser::tooManyValuesText()
{
    return QCoreApplication::translate("ImapParser", "Too many values in one reply");
}

bool ImapParser::parseResponse(QByteArrayView bytes, ImapResponse *out, QString *error, int maxValues)
{
    *out = ImapResponse();
    Reader in(bytes, maxValues);
    if (in.take('+')) {
        out->type = ImapResponse::Type::Continuation;
        if (!in.respText(out, error))
            return false;
    } else {
        // The first word is either "*" or a tag, and a blank must follow it.
        QByteArray first = in.word();
        if (first.isEmpty() || !in.take(' ')) {
            *error = QCoreApplication::translate("ImapParser", "Malformed response");
            return false;
        }
        if (first == "*") {
            out->type = ImapResponse::Type::Untagged;
        } else {
            out->type = ImapResponse::Type::Tagged;
            out->tag = first;
        }
        in.skipBlanks();
        QByteArray name = in.word();
        // Only untagged responses carry a number: in "* 5 EXISTS" the number is 5 and the name
        // EXISTS. A tagged "a1 5 OK" keeps "5" as its name and is refused below as lacking a
        // status.
        bool numeric = !name.isEmpty() && name.size() <= 18
            && std::all_of(name.cbegin(), name.cend(), [](char c) { return c >= '0' && c <= '9'; });
        if (numeric && out->type == ImapResponse::Type::Untagged) {
            out->number = name.toLongLong();
            in.skipBlanks();
            name = in.word();
        }
        if (name.isEmpty()) {
            *error = QCoreApplication::translate("ImapParser", "Malformed response");
            return false;
        }
        out->name = name.toUpper();
        // Status responses get a code and text, a tagged response must be a status, and untagged
        // data responses are split into values.
        if (out->isStatus()) {
            if (!in.respText(out, error))
                return false;
        } else if (out->type == ImapResponse::Type::Tagged) {
            *error = QCoreApplication::translate("ImapParser", "Tagged response without a status");
            return false;
        } else if (!in.values(&out->data, 0, false, error)) {
            return false;
        }
    }
    if (!in.finish()) {
        // Keeps any message that error already holds and only adds a general one.
        if (error->isEmpty())
            *error = QCoreApplication::translate("ImapParser", "Malformed response");
        return false;
    }
    return true;
}

void ImapParser::feed(QByteArrayView data)
{
    if (!m_error.isEmpty())
        return;
    // Compacting on each feed() shifts all offsets by m_start; for example, with m_start 100 and
    // m_scan 130, m_scan becomes 30.
    if (m_start > 0) {
        // Handed-out responses are dropped once per arrival, not per
        // response.
        m_buffer.remove(0, m_start);
        m_scan -= m_start;
        m_lineStart -= m_start;
        m_start = 0;
    }
    m_buffer.append(data.data(), data.size());
}

void ImapParser::reset()
{
    m_buffer.clear();
    m_start = m_scan = m_lineStart = m_literalLeft = 0;
    m_error.clear();
}

ImapParser::Status ImapParser::fail(const QString &why)
{
    m_error = why;
    m_buffer.clear();
    m_start = m_scan = m_lineStart = m_literalLeft = 0;
    return Status::Error;
}

ImapParser::Status ImapParser::next(ImapResponse *out)
{
    if (!m_error.isEmpty())
        return Status::Error;
    for (;;) {
        // Literal bytes are counted, not searched, so a '\n' inside a literal never ends a line.
        if (m_literalLeft > 0) {
            const qsizetype take = std::min(m_literalLeft, m_buffer.size() - m_scan);
            m_scan += take;
            m_literalLeft -= take;
            if (m_literalLeft > 0)
                return Status::NeedMore;
            // The line continues after the literal, so a literal at its end is looked for from
            // here.
            m_lineStart = m_scan;
        }
        // The search resumes at m_scan, so bytes already looked at are not scanned again.
        const qsizetype lf = m_buffer.indexOf('\n', m_scan);
        if (lf < 0) {
            m_scan = m_buffer.size();
            // An unfinished line is bounded too, so a server that never sends LF cannot grow the
            // buffer past the limit.
            if (m_scan - m_start > MaxResponseBytes)
                return fail(QCoreApplication::translate("ImapParser", "Reply too large"));
            return Status::NeedMore;
        }
        const qsizetype end = lf + 1;
        if (end - m_start > MaxResponseBytes)
            return fail(QCoreApplication::translate("ImapParser", "Reply too large"));
        // Does the line announce a literal ("{n}" or "{n+}" at its end)?
        qsizetype close = lf;
        if (close > m_lineStart && m_buffer[close - 1] == '\r')
            --close;
        // Reads backwards from the line end: '}', an optional '+', digits, then '{'. "a FETCH
        // {12}\r\n" announces 12 bytes. The 11-digit cap stops a long run of digits from walking
        // the whole line, and more than ten digits fails.
        qsizetype i = close - 1;
        bool literal = false;
        qint64 size = 0;
        if (i >= m_lineStart && m_buffer[i] == '}') {
            --i;
            if (i >= m_lineStart && m_buffer[i] == '+')
                --i;
            qsizetype digitsEnd = i + 1;
            while (i >= m_lineStart && m_buffer[i] >= '0' && m_buffer[i] <= '9' && digitsEnd - i <= 11)
                --i;
            const qsizetype digits = digitsEnd - (i + 1);
            if (digits > 0 && i >= m_lineStart && m_buffer[i] == '{') {
                if (digits > 10)
                    return fail(QCoreApplication::translate("ImapParser", "Literal too large"));
                for (qsizetype d = i + 1; d < digitsEnd; ++d)
                    size = size * 10 + (m_buffer[d] - '0');
                literal = true;
            }
        }
        if (literal) {
            // Trusted only once it fits what the response may still hold.
            if (size > MaxResponseBytes - (end - m_start))
                return fail(QCoreApplication::translate("ImapParser", "Reply too large"));
            m_literalLeft = qsizetype(size);
            m_scan = m_lineStart = end;
            continue;
        }
        const QByteArrayView bytes = QByteArrayView(m_buffer).sliced(m_start, end - m_start);
        QString error;
        const bool ok = parseResponse(bytes, out, &error, m_maxValues);
        // The offsets move past the response even when parsing fails; fail() then resets them all.
        m_start = m_scan = m_lineStart = end;
        if (!ok)
            return fail(error);
        return Status::Response;
    }
}

QByteArray encodeMailboxName(const QString &name)
{
    static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    QByteArray out;
    QByteArray run; // UTF-16 big-endian bytes of the non-ASCII run
    // Encodes the collected UTF-16 bytes in base64 with ',' in place of '/' and no padding. "é"
    // (U+00E9) gives the bytes 00 E9, which split into 6+6+4 bits; the last 4 bits are padded with
    // zeros, so the result is "&AOk-".
    auto flush = [&] {
        if (run.isEmpty())
            return;
        out.append('&');
        quint32 bits = 0;
        int count = 0;
        for (const char byte : std::as_const(run)) {
            // Older bits shift out of the 32-bit value; only the lowest `count` bits are ever
            // read.
            bits = (bits << 8) | quint8(byte);
            count += 8;
            while (count >= 6) {
                count -= 6;
                out.append(Alphabet[(bits >> count) & 0x3f]);
            }
        }
        if (count > 0)
            out.append(Alphabet[(bits << (6 - count)) & 0x3f]);
        out.append('-');
        run.clear();
    };
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        // Printable ASCII is written as it is. Control characters and everything else go into the
        // run; each half of a surrogate pair is a separate QChar, so pairs are kept as UTF-16
        // needs them.
        if (u >= 0x20 && u <= 0x7e) {
            flush();
            if (u == '&')
                out.append("&-");
            else
                out.append(char(u));
        } else {
            run.append(char(u >> 8));
            run.append(char(u & 0xff));
        }
    }
    flush();
    return out;
}

QByteArray quotedString(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out.append('"');
    for (const char c : bytes) {
        // An empty result tells the caller to send a literal. Empty input is not refused: it gives
        // the two bytes "" (an empty quoted string).
        if (quint8(c) < 0x20 || quint8(c) >= 0x7f)
            return QByteArray();
        if (c == '"' || c == '\\')
            out.append('\\');
        out.append(c);
    }
    out.append('"');
    return out;
}
