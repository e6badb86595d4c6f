#pragma once

#include "mailheader.h"
#include "serveraddress.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

class Socket;
class StripUi;

/// What one session of an account needs, read from its settings when that
/// session starts and handed over whole, so that nothing changes under a
/// session while it runs.
struct SessionConfig
{
    QString ServerName;
    QString UserName;
    QString Password;
    qint16 Lines2Preview = 0;
    /// Seconds a reply may go without data; 0 waits for ever.
    int ServerTimeout = 60;
    Security security = Security::None;
    /// SHA-256 of the one certificate the account accepts whatever its
    /// issuer, dates or name; empty: none.
    QByteArray TrustedCertificate;
};

/// One account's POP3 client, a state machine driven by its socket and one
/// timer. Go() starts a session (log in, STAT, the job chosen on the strip,
/// QUIT) and returns at once; each complete reply moves the session one step
/// on. Nothing ever waits inside a call, so any number of sessions run side
/// by side. Every session ends with exactly one Done; so does every StopIt().
class PopSession : public QObject
{
    Q_OBJECT
public:
    /// How a reply is recognised as complete. StatusLine ends on its first
    /// three characters, WholeStatusLine waits for the line end as well (a
    /// count is read from it), MultiLine ends on the "." line or on "-ER".
    /// ReasonLine ends on "+OK" at once but waits for the whole line of a
    /// "-ERR", whose reason is shown.
    enum WaitMode { StatusLine = 1, MultiLine = 2, WholeStatusLine = 3, ReasonLine = 4 };

    /// The steps of a session; Idle between sessions. Capa asks what the
    /// server offers: STLS before a STARTTLS login, PIPELINING before the
    /// TOPs of a larger mailbox. Uidl lists every message's id before the
    /// TOPs; UidlOne asks the id of the message about to be deleted.
    enum class Step {
        Idle,
        Handshake,
        Greeting,
        Capa,
        Stls,
        User,
        Pass,
        Stat,
        Uidl,
        Top,
        UidlOne,
        Dele,
        DeleAll,
        Quit
    };

    /// Received bytes beyond this within one reply end the session.
    static constexpr qsizetype MaxReplyBytes = 16 * 1024 * 1024;
    static constexpr int DefaultTimeoutSeconds = 60;
    /// One reply must be complete within this many idle bounds, however
    /// slowly it trickles in.
    static constexpr int ReplyBoundFactor = 10;
    /// From this many messages on, a fetch asks whether the server takes
    /// commands back to back: the question costs one round trip, sending
    /// the TOPs without waiting saves one per message.
    static constexpr int PipelineMinMessages = 3;
    /// TOP commands out at once when the server takes them back to back:
    /// enough that it never waits for the next, few enough that a failure
    /// leaves little asked for nothing.
    static constexpr int PipelineDepth = 16;

    /// `socket` becomes a child of the session; nullptr makes a TcpSocket.
    explicit PopSession(StripUi *strip, Socket *socket = nullptr, QObject *parent = nullptr);
    ~PopSession() override;

    /// Starts a session when the strip is ticked and none is open. 1 when a
    /// session started (its Done follows, possibly from inside this call
    /// when the server name is unusable), 0 when refused (no Done).
    int Go();
    /// As Go(), with `config` taken over only when the session starts: a
    /// running session (refused, 0) keeps what it started with.
    int Go(const SessionConfig &config);
    /// Ends the session at once (QUIT, close, Done); also when none is open.
    void StopIt();

    bool SessionClosed = true;

    QString ServerName;
    QString UserName;
    QString Password;
    qint16 Lines2Preview = 0;
    qint16 TotalMails = 0;
    /// Seconds a reply may go without data; 0 waits for ever.
    int ServerTimeout = DefaultTimeoutSeconds;
    /// TLS from the first byte, after STLS, or none; never a fallback.
    Security security = Security::None;
    /// SHA-256 (32 bytes) of the one certificate this account accepts
    /// whatever its issuer, dates or name; empty: none.
    QByteArray TrustedCertificate;

    /// Fetched headers by message number; slot 0 is never filled. Empty
    /// until the first "Get Headers" job. Each record keeps its message's id
    /// when the server listed valid ids; a delete that went through takes
    /// its record out, so the numbers stay those of the server.
    QVector<MailHeader> Messages;

    /// True while a session runs (from Go until its Done).
    bool isRunning() const { return m_step != Step::Idle; }
    /// Whether the last session got past PASS.
    bool loggedIn() const { return m_loggedIn; }
    /// How the last session ended, when not well.
    enum class Failure {
        /// A good session, or none yet.
        None,
        /// StopIt().
        Stopped,
        /// Nothing came from the server: no way to it.
        NoConnection,
        /// "-ERR" to USER or PASS without a code, or with "[AUTH]": the
        /// credentials are wrong.
        LoginRefused,
        /// A passing refusal ("[IN-USE]", "[LOGIN-DELAY]", "[SYS/TEMP]"):
        /// the server's reason is in the status line; nothing is wrong with
        /// the account.
        Transient,
        Other,
    };
    Failure lastFailure() const { return m_failure; }
    Step step() const { return m_step; }
    /// The ids of messages 1..TotalMails (index 0 unused) when the last
    /// session was a "Get Headers" job that fetched every record and the
    /// server listed valid ids; empty otherwise.
    QList<QByteArray> fetchedIds() const;
    /// Whether the last session was a "Get Headers" job that fetched every
    /// record, so the records are those of the mailbox as it is now.
    bool headersFetched() const { return m_headersDone; }
    /// The certificate (DER) the server offered when the last session
    /// stopped in the TLS handshake; empty otherwise.
    QByteArray refusedCertificate() const { return m_refusedCertificate; }
    /// Seconds the server wants between logins ("LOGIN-DELAY n" in its
    /// capabilities) as the last session learnt it; 0 when it asks none.
    int loginDelay() const { return m_loginDelay; }
    /// Why the ids the server listed in the last session cannot be trusted
    /// (the account is then judged by its count); empty when they can, or
    /// when none were asked for.
    QString uidProblem() const { return m_uidProblem; }

    StripUi *strip() const { return m_strip; }
    /// The session's socket (tests watch what arrives on it).
    Socket *socket() const { return tcpIn; }

signals:
    void Done();

private:
    void tcpIn_DataArrival();
    void tcpIn_Error(int Number, const QString &Description);
    void tcpIn_Disconnected();
    void tcpIn_Encrypted();

    /// Sends `command` and sets what the reply to it is awaited as.
    void SendCommand(QByteArrayView command, Step next, WaitMode mode);
    /// Tests the received bytes against the awaited reply; runs the step's
    /// handler once it is complete.
    void judgeReply();
    void handleReply(const QByteArray &status);
    void startMailbox();
    void nextTop();
    /// Sends TOPs until PipelineDepth replies are awaited or every message
    /// is asked for.
    void sendPipelinedTops();
    /// Takes every complete TOP reply the received bytes hold, when the
    /// TOPs go back to back.
    void takePipelinedTops();
    /// Stores the reply to TOP `number` as its record.
    void storeTop(qint32 number, QByteArray reply);
    /// Resets what is received for the reply now awaited.
    void awaitReply(Step next, WaitMode mode);
    void quitAndEnd(bool clearStatus = true);
    /// The first line of the reply, without its line end: the server's
    /// reason for a refusal.
    QString replyLine() const;
    /// Whether the records hold an id for message `number`.
    bool hasUid(qint32 number) const;

    /// Close, Done, closed: the end of a session refused by the server.
    void endNow();
    /// "-ERR" to USER or PASS.
    void refuseLogin();
    /// The end of a session that broke off: the reason, never a partial
    /// reply, is left in the status line.
    void failSession(const QString &reason);
    /// Stops the timer, marks the session closed, closes and raises Done,
    /// as the very last step: a Done handler may destroy the session.
    void finish();
    /// Starts both bounds for the reply now awaited.
    void armBounds();
    /// Lifts the bounds; the timer itself may run on and then finds nothing
    /// to do, which costs less than stopping it after every reply.
    void liftBounds();
    /// The timer went off: ends the session if a bound has run out, else
    /// waits for the nearer of the two.
    void checkBounds();
    /// Milliseconds on the clock of the event loop's timers, read through
    /// the bound timer: any event dispatcher, also one that keeps time of
    /// its own, sees the bounds as the timer does.
    qint64 clockMs() const;
    void startBoundTimer(qint64 ms);

    StripUi *m_strip;
    Socket *tcpIn;
    // Both bounds are deadlines read when the one timer goes off, so a reply
    // or a received piece of data costs a clock read, not a timer restart.
    QTimer m_boundTimer;
    qint64 m_timerStartMs = 0;
    qint64 m_timerIntervalMs = 0;
    bool m_bounded = false;
    qint64 m_lastDataMs = 0;
    qint64 m_replyStartMs = 0;

    Step m_step = Step::Idle;
    QString m_host;
    QByteArray m_refusedCertificate;
    WaitMode m_mode = StatusLine;
    /// Everything received for the awaited reply; with TOPs back to back,
    /// also the start of the replies after it.
    QByteArray Reply;
    QByteArray m_line;
    /// Every byte received for the awaited reply, skipped ones included.
    qsizetype m_received = 0;

    // The received stream stops inside a line; a status-line reply may be
    // taken before its line is complete, and the rest of that line must not
    // become part of the next command's reply.
    bool m_lineOpen = false;
    bool m_skipLineRest = false;
    bool m_loggedIn = false;
    Failure m_failure = Failure::None;
    bool m_clearStatusAtEnd = true;

    // The job, read after the login.
    bool m_countOnly = false;
    bool m_delAll = false;
    qint32 m_delNo = 0;
    /// The message whose TOP reply is awaited.
    int m_index = 0;
    // TOPs going back to back: the last one sent, and how far the received
    // bytes have been searched for the end of the awaited reply.
    bool m_pipelined = false;
    int m_sent = 0;
    qsizetype m_scanned = 0;

    // What the session learnt: the ids from UIDL (empty when refused or
    // invalid), whether every TOP was answered, how many DELEs were taken,
    // and the record a taken "Del this mail:" removes once QUIT confirms.
    QList<QByteArray> m_uids;
    bool m_headersDone = false;
    int m_deleted = 0;
    qint32 m_removeRecord = 0;
    int m_loginDelay = 0;
    QString m_uidProblem;
};
