#include "topreply.h"

#include <algorithm>
#include <cstring>

namespace {

// More than any bound of a section: the line is kept up to its section's
// bound, and the start of a line is enough to know the terminator.
constexpr qsizetype MaxLineKept = std::max(TopReply::MaxHeaderBytes, TopReply::MaxTextBytes) + 2;

} // namespace

void TopReply::start(int textLines)
{
    m_state = State::Status;
    m_textLines = std::max(0, textLines);
    m_textSeen = 0;
    m_headerKept = 0;
    m_textKept = 0;
    m_line.resize(0);
    m_lineLength = 0;
    m_head.resize(0);
    m_kept.resize(0);
    m_refused = false;
    m_unexpected = false;
    m_lastCrlf = false;
}

qsizetype TopReply::feed(QByteArrayView data)
{
    qsizetype at = 0;
    while (at < data.size() && m_state != State::Complete) {
        const qsizetype lf = data.indexOf('\n', at);
        const qsizetype end = lf < 0 ? data.size() : lf + 1;
        const QByteArrayView piece = data.sliced(at, end - at);
        at = end;
        // A line that arrives whole is read where it lies; only one split
        // between arrivals is gathered.
        const bool inPlace = lf >= 0 && m_lineLength == 0;
        if (!inPlace && m_line.size() < MaxLineKept)
            m_line.append(piece.first(std::min(piece.size(), MaxLineKept - m_line.size())));
        m_lineLength += piece.size();
        const QByteArrayView line
            = inPlace ? piece.first(std::min(piece.size(), MaxLineKept)) : QByteArrayView(m_line);
        if (m_state == State::Status && m_head.size() < 3) {
            m_head.resize(0);
            m_head.append(line.first(std::min<qsizetype>(3, line.size())));
            if (m_head.size() == 3 && m_head != "+OK" && m_head != "-ER") {
                // Anything else would only end by the timeout.
                m_head = line.toByteArray();
                m_unexpected = true;
                m_state = State::Complete;
                break;
            }
        }
        if (lf >= 0)
            endLine(line);
    }
    return at;
}

void TopReply::keepLine(QByteArrayView line, qsizetype budget)
{
    if (budget <= 0)
        return;
    const bool whole = m_lineLength <= budget && line.size() == m_lineLength;
    if (whole) {
        append(line);
        return;
    }
    // Cut: the part that fits, and a line end of its own.
    QByteArrayView text = line.first(std::min(line.size(), budget));
    while (text.endsWith('\r') || text.endsWith('\n'))
        text.chop(1);
    append(text);
    append("\r\n");
}

void TopReply::append(QByteArrayView bytes)
{
    // The kept bytes grow into room kept from earlier replies: no general
    // insert and, mostly, no allocation per line.
    const qsizetype size = m_kept.size();
    m_kept.resize(size + bytes.size());
    std::memcpy(m_kept.data() + size, bytes.data(), size_t(bytes.size()));
}

void TopReply::endLine(QByteArrayView line)
{
    QByteArrayView content(line);
    content.chop(1); // the LF
    const bool crlf = content.endsWith('\r');
    if (crlf)
        content.chop(1);
    const bool wholeLine = line.size() == m_lineLength;

    switch (m_state) {
    case State::Status:
        keepLine(line, MaxStatusBytes);
        if (m_head.size() < 3) {
            m_head = line.toByteArray();
            m_unexpected = true;
            m_state = State::Complete;
        } else if (m_head == "-ER") {
            m_refused = true;
            m_state = State::Complete;
        } else {
            m_state = State::Header;
        }
        break;
    case State::Header:
    case State::Text:
        // The end is "." alone on a line, CR LF on both sides.
        if (wholeLine && crlf && m_lastCrlf && content == ".") {
            // The last line kept may have ended in a bare LF while a dropped
            // one after it had CR LF: the kept reply ends as a reply does.
            if (!m_kept.endsWith("\r\n")) {
                if (m_kept.endsWith('\n'))
                    m_kept.chop(1);
                append("\r\n");
            }
            append(".\r\n");
            m_state = State::Complete;
            break;
        }
        if (m_state == State::Header) {
            if (wholeLine && content.isEmpty()) {
                append(line);
                m_state = State::Text;
                break;
            }
            const qsizetype before = m_kept.size();
            keepLine(line, MaxHeaderBytes - m_headerKept);
            m_headerKept += m_kept.size() - before;
            break;
        }
        ++m_textSeen;
        if (m_textSeen <= m_textLines) {
            const qsizetype before = m_kept.size();
            keepLine(line, MaxTextBytes - m_textKept);
            m_textKept += m_kept.size() - before;
        }
        break;
    case State::Complete:
        break;
    }
    m_lastCrlf = crlf;
    m_line.resize(0);
    m_lineLength = 0;
}

QByteArray TopReply::take()
{
    // Fitted to its size, as a record lives as long as the list; the room
    // stays for the next reply.
    QByteArray kept(m_kept.constData(), m_kept.size());
    m_kept.resize(0);
    return kept;
}
