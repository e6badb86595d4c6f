#pragma once

#include <QByteArray>
#include <QByteArrayView>

/// Reads one reply to TOP as its bytes arrive and keeps only what is shown:
/// the status line, the header block and the first text lines asked for,
/// each within a bound, whatever the server sends. What it keeps is still a
/// TOP reply as received (dot-stuffed, ending in the "." line), only cut:
/// lines beyond a bound are dropped, and a line cut at a bound keeps its
/// line end. A refusal is kept as its one line. Bytes are never read past
/// the end of the reply, so replies sent back to back are taken one by one.
class TopReply
{
public:
    /// Longest status line kept.
    static constexpr qsizetype MaxStatusBytes = 1024;
    /// Most bytes of header block kept; later header lines are dropped.
    static constexpr qsizetype MaxHeaderBytes = 64 * 1024;
    /// Most bytes of text lines kept.
    static constexpr qsizetype MaxTextBytes = 64 * 1024;
    /// Bound of one kept record, line ends and terminator included.
    static constexpr qsizetype MaxRecordBytes = MaxStatusBytes + MaxHeaderBytes + MaxTextBytes + 16;

    enum class State { Status, Header, Text, Complete };

    /// Begins a reply of which `textLines` lines after the header block are
    /// kept.
    void start(int textLines);
    /// Takes bytes up to the end of the reply; returns how many it took.
    /// Fewer than given only when the reply ended inside them.
    qsizetype feed(QByteArrayView data);

    bool complete() const { return m_state == State::Complete; }
    /// The first three bytes are neither "+OK" nor "-ER": no TOP reply. The
    /// reply counts as complete then.
    bool unexpected() const { return m_unexpected; }
    /// The server refused ("-ERR").
    bool refused() const { return m_refused; }
    /// Text lines the server sent, kept or not.
    int textLinesSeen() const { return m_textSeen; }
    /// The start of the reply; when unexpected, its first line as received
    /// so far, for the reason shown.
    QByteArray head() const { return m_head; }
    /// The kept reply; the reader is empty afterwards.
    QByteArray take();

private:
    void endLine(QByteArrayView line);
    void keepLine(QByteArrayView line, qsizetype budget);
    void append(QByteArrayView bytes);

    State m_state = State::Status;
    int m_textLines = 0;
    int m_textSeen = 0;
    qsizetype m_headerKept = 0;
    qsizetype m_textKept = 0;
    // A line split between arrivals, gathered up to its bound; the true
    // length of the line being received counted.
    QByteArray m_line;
    qsizetype m_lineLength = 0;
    QByteArray m_head;
    QByteArray m_kept;
    bool m_refused = false;
    bool m_unexpected = false;
    bool m_lastCrlf = false;
};
