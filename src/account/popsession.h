#pragma once

#include "mailheader.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

class EventPump;
class Socket;
class StripUi;

/// One account's POP3 client. Go() runs a whole session (log in, STAT, the
/// job chosen on the strip, QUIT) inside the call; while it waits for a reply
/// it runs the event pump, so other sessions, timers and clicks run nested.
/// Every session ends with exactly one Done; so does every StopIt().
class PopSession : public QObject
{
    Q_OBJECT
public:
    /// WholeStatusLine waits for the line end as well; STAT reads its
    /// count from the line.
    enum WaitMode { StatusLine = 1, MultiLine = 2, WholeStatusLine = 3 };

    /// A reply larger than this ends the session as a failure.
    static constexpr qsizetype MaxReplyBytes = 16 * 1024 * 1024;
    static constexpr int DefaultTimeoutSeconds = 60;

    /// `socket` becomes a child of the session; nullptr makes a TcpSocket.
    /// `pump` nullptr takes the program's pump.
    explicit PopSession(
        StripUi *strip, Socket *socket = nullptr, EventPump *pump = nullptr, QObject *parent = nullptr);
    ~PopSession() override;

    /// Runs one session when the strip is ticked and none is open; 1 when
    /// the login succeeded, else 0.
    int Go();
    /// Ends the session at once (QUIT, close, Done); also when none is open.
    void StopIt();

    bool SessionClosed = true;

    QString ServerName;
    QString UserName;
    QString Password;
    qint16 Lines2Preview = 0;
    qint16 TotalMails = 0;
    /// Seconds a wait may go without data; 0 waits for ever.
    int ServerTimeout = DefaultTimeoutSeconds;

    /// Fetched headers by message number; slot 0 is never filled. Empty
    /// until the first "Get Headers" job.
    QVector<MailHeader> Messages;

    /// The session's socket (tests watch what arrives on it).
    Socket *socket() const { return tcpIn; }

signals:
    void Done();

private:
    void tcpIn_DataArrival(qint64 bytesTotal);
    void tcpIn_Error(int Number, const QString &Description);

    void SendCommand(const QString &command);
    /// False when the session was ended meanwhile (by this wait or by
    /// StopIt); the caller then stops at once.
    bool WaitReply(WaitMode mode, QString &status);
    bool OpenSession();
    void RunMailbox(bool DelAll, qint32 DelNo, bool countOnly);
    /// The end of every session that got past STAT: QUIT, close, Done.
    void quitAndEnd(bool clearStatus = true);
    /// Close, Done, closed: the end of a session that failed.
    void endNow();

    /// Raises Done and marks this session as ended for every step that is
    /// still waiting below on the stack.
    void raiseDone();
    void failSession(const QString &reason);
    bool parseServer(QString &host, quint16 &port, QString &problem) const;

    StripUi *m_strip;
    Socket *tcpIn;
    EventPump *m_pump;
    QTimer m_idleTimer;

    QString ReplyStatus;
    QString ReplyHead;
    QString LastChunk;
    QString Reply;
    QString ReplyTail;
    bool SocketFailed = false;

    // The received stream stops inside a line; a status-line wait may end
    // before its line does, and the rest of that line must not become part
    // of the next command's reply.
    bool m_lineOpen = false;
    bool m_skipLineRest = false;
    bool m_timedOut = false;
    bool m_overflow = false;
    bool m_busy = false;
    bool m_quitting = false;
    quint64 m_generation = 0;
};
