#include "topreply.h"

#include <algorithm>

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
    m_head.clear();
    m_kept.clear();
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
        if (m_line.size() < MaxLineKept)
            m_line.append(piece.first(std::min(piece.size(), MaxLineKept - m_line.size())));
        m_lineLength += piece.size();
        at = end;
        if (m_state == State::Status && m_head.size() < 3) {
            m_head = m_line.first(std::min<qsizetype>(3, m_line.size()));
            if (m_head.size() == 3 && m_head != "+OK" && m_head != "-ER") {
                // Anything else would only end by the timeout.
                m_head = m_line;
                m_unexpected = true;
                m_state = State::Complete;
                break;
            }
        }
        if (lf >= 0)
            endLine();
    }
    return at;
}

void TopReply::keepLine(qsizetype budget)
{
    if (budget <= 0)
        return;
    const bool whole = m_lineLength <= budget && m_line.size() == m_lineLength;
    if (whole) {
        m_kept.append(m_line);
        return;
    }
    // Cut: the part that fits, and a line end of its own.
    QByteArrayView text(m_line);
    text = text.first(std::min(text.size(), budget));
    while (text.endsWith('\r') || text.endsWith('\n'))
        text.chop(1);
    m_kept.append(text).append("\r\n");
}

void TopReply::endLine()
{
    QByteArrayView content(m_line);
    content.chop(1); // the LF
    const bool crlf = content.endsWith('\r');
    if (crlf)
        content.chop(1);
    const bool wholeLine = m_line.size() == m_lineLength;

    switch (m_state) {
    case State::Status:
        keepLine(MaxStatusBytes);
        if (m_head.size() < 3) {
            m_head = m_line;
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
                m_kept.append("\r\n");
            }
            m_kept.append(".\r\n");
            m_state = State::Complete;
            break;
        }
        if (m_state == State::Header) {
            if (wholeLine && content.isEmpty()) {
                m_kept.append(m_line);
                m_state = State::Text;
                break;
            }
            const qsizetype before = m_kept.size();
            keepLine(MaxHeaderBytes - m_headerKept);
            m_headerKept += m_kept.size() - before;
            break;
        }
        ++m_textSeen;
        if (m_textSeen <= m_textLines) {
            const qsizetype before = m_kept.size();
            keepLine(MaxTextBytes - m_textKept);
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
    QByteArray kept = std::move(m_kept);
    m_kept = QByteArray();
    // Fitted to its size: a record lives as long as the list.
    if (kept.capacity() != kept.size())
        kept = QByteArray(kept.constData(), kept.size());
    return kept;
}
