#pragma once

#include "connectedsession.h"
#include "mailheader.h"
#include "serveraddress.h"
#include "topreply.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <memory>

class SaslClient;
class Socket;

/// One account's POP3 client, a state machine driven by its socket and one
/// timer. start() starts a session (log in, STAT, the job of its config,
/// QUIT) and returns at once; each complete reply moves the session one step
/// on. Nothing ever waits inside a call, so any number of sessions run side
/// by side. Every session ends with exactly one finished(); so does every
/// stop().
class PopSession : public ConnectedSession
{
    Q_OBJECT
public:
    /// How a reply is recognised as complete. StatusLine ends on its first
    /// three characters, WholeStatusLine waits for the line end as well (a
    /// count is read from it), MultiLine ends on the "." line or on "-ER".
    /// ReasonLine ends on "+OK" at once but waits for the whole line of a
    /// "-ERR", whose reason is shown.
    /// SaslLine waits for the whole line: "+OK", "-ERR" or a challenge ("+ ").
    enum WaitMode { StatusLine = 1, MultiLine = 2, WholeStatusLine = 3, ReasonLine = 4, SaslLine = 5 };

    /// The steps of a session; Idle between sessions. Capa asks what the
    /// server offers: before the login its sign-in methods (and STLS, asked
    /// again inside TLS), and once logged in (per user) its login delay and
    /// PIPELINING. Auth is a SASL exchange, User and Pass the password
    /// login. Uidl lists every message's id before the TOPs; UidlOne asks
    /// the id of the message about to be deleted.
    enum class Step {
        Idle,
        Handshake,
        Greeting,
        Capa,
        Stls,
        Auth,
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
    /// One reply must be complete within this many idle bounds, however
    /// slowly it trickles in.
    static constexpr int ReplyBoundFactor = ReplyBounds::ReplyBoundFactor;
    /// From this many messages on, a fetch sends its TOPs back to back when
    /// the server takes commands that way (PIPELINING in its capabilities).
    static constexpr int PipelineMinMessages = 3;
    /// TOP commands out at once when the server takes them back to back:
    /// enough that it never waits for the next, few enough that a failure
    /// leaves little asked for nothing.
    static constexpr int PipelineDepth = 16;
    /// A multipart message whose fetched lines end before any text is asked
    /// again once, with this many lines more than Lines2Preview.
    static constexpr int RefetchExtraLines = 100;
    /// The longest login delay taken from a server, in seconds (a day).
    static constexpr int MaxLoginDelay = 24 * 60 * 60;

    /// `socket` becomes a child of the session; nullptr makes a TcpSocket.
    explicit PopSession(Socket *socket = nullptr, QObject *parent = nullptr);
    ~PopSession() override;

    /// Ends the session at once (QUIT, close, finished()); also when none
    /// is open.
    void stop() override;

    Protocol protocol() const override { return Protocol::Pop3; }

    /// Fetched headers by message number; slot 0 is never filled. Empty
    /// until the first "Get Headers" job. Each record keeps its message's id
    /// when the server listed valid ids; a delete that went through takes
    /// its record out, so the numbers stay those of the server. A DEL ALL
    /// confirmed by the server drops them all.

    /// True while a session runs (from start() until its finished()).
    bool isRunning() const override { return m_step != Step::Idle; }
    /// Whether the last session got past PASS or AUTH.
    bool loggedIn() const override { return m_loggedIn; }
    // Failure (from MailSession): LoginRefused is "-ERR" to USER, PASS or
    // AUTH without a code, or with "[AUTH]"; Transient a passing refusal
    // ("[IN-USE]", "[LOGIN-DELAY]", "[SYS/TEMP]").
    Step step() const { return m_step; }
    /// The ids of messages 1..TotalMails (index 0 unused) when the last
    /// session was a "Get Headers" job that fetched every record and the
    /// server listed valid ids; empty otherwise. A session that found the
    /// mailbox empty, or emptied it with a DEL ALL the server confirmed
    /// (every DELE taken), gives the list of an empty mailbox: { "" }, so
    /// every id known for the account is forgotten and nothing deleted is
    /// ever announced.
    QList<QByteArray> fetchedIds() const override;
    /// Whether the last session left the records those of the mailbox as
    /// it is now: a "Get Headers" job that fetched every record, or a
    /// confirmed DEL ALL that emptied the mailbox.
    bool headersFetched() const override { return m_headersDone; }
    /// Seconds the server wants between logins ("LOGIN-DELAY n" in its
    /// capabilities) as the last session learnt it; 0 when it asks none.
    int loginDelay() const override { return m_loginDelay; }
    /// Why the ids the server listed in the last session cannot be trusted
    /// (the account is then judged by its count), such as "Server gives
    /// duplicate message ids; new mail judged by count"; also when the
    /// server refused to list any. Empty when they can be trusted, or when
    /// none were asked for.
    QString uidProblem() const override { return m_uidProblem; }

    /// For tests: a lower bound than MaxReplyBytes on one reply (never a
    /// higher one), so that passing it takes kilobytes, not megabytes.
    void setMaxReplyBytes(qsizetype bytes)
    {
        m_maxReplyBytes = std::clamp<qsizetype>(bytes, 1, MaxReplyBytes);
    }

protected:
    bool mayStart() const override;
    /// The start of a session; its finished() comes from inside when the
    /// server name is unusable.
    void begin() override;
    void saslAnswered(SaslClient::Result result, const QByteArray &response) override;

    Stage stage() const override;
    /// The end of a session that broke off: the reason, never a partial
    /// reply, is left in the status line.
    void failSession(const QString &reason) override;
    /// After QUIT; with messages deleted, before the server confirmed it.
    void closedAfterGoodbye() override;
    void takeData(QByteArray data) override;
    void dropReceived() override;
    void askCapabilitiesAgain() override;
    void awaitGreeting() override;

private:
    /// Sends `command` and sets what the reply to it is awaited as.
    void SendCommand(QByteArrayView command, Step next, WaitMode mode);
    /// Tests the received bytes against the awaited reply; runs the step's
    /// handler once it is complete.
    void judgeReply();
    void handleReply(const QByteArray &status);
    /// "-ERR" to USER or PASS: its response code says whether the account
    /// is wrong or the server only busy.
    void refuseLogin();
    /// What the server offers, read from the CAPA reply after the login.
    void readCapabilities();
    /// Picks the sign-in from the CAPA reply before the login (the account's
    /// choice, or the strongest offered) and starts it.
    void signIn();
    void startSignIn(const SignInPlan &plan);
    void startAuth(QByteArrayView mechanism);
    /// A line of the SASL exchange: a challenge, or the server's verdict.
    void handleAuth(const QByteArray &status);
    /// A sign-in the server does not offer: no fallback.
    void notOffered(const QString &reason);
    /// After a refused SCRAM-SHA-256 sign-in: the next password method,
    /// where one may follow (MailSession::planAfterScram()).
    std::optional<SignInPlan> retryPlan() const;
    /// Starts it; false when the refusal stands.
    bool retrySignIn();
    void startMailbox();
    /// Starts the TOPs, one at a time or back to back.
    void startTops();
    /// Sends TOPs until as many replies are awaited as the server takes
    /// (one, or PipelineDepth), first every message, then the ones asked
    /// again for more lines.
    void sendTops();
    /// Reads received bytes into the awaited TOP replies, as they arrive.
    void takeTops(QByteArrayView data);
    /// Resets what is received for the reply now awaited.
    void awaitReply(Step next, WaitMode mode);
    void quitAndEnd(bool clearStatus = true);
    /// The first line of the reply, without its line end: the server's
    /// reason for a refusal.
    QString replyLine() const;
    /// Whether the records hold an id for message `number`.
    bool hasUid(qint32 number) const;

    /// Close, finished(), closed: the end of a session refused by the server.
    void endNow();
    /// Stops the timer, marks the session closed, closes and raises finished(),
    /// as the very last step: a handler of it may destroy the session.
    void finish();
    /// The SASL exchange of this session's login; null otherwise.
    std::unique_ptr<SaslClient> m_sasl;
    /// The mechanism's first message waits for the server's empty challenge.
    bool m_initialPending = false;
    /// What the CAPA before the login offered: its SASL mechanisms, and
    /// whether it takes USER.
    QList<QByteArray> m_mechanisms;
    bool m_passwordTaken = false;

    Step m_step = Step::Idle;
    QString m_host;
    WaitMode m_mode = StatusLine;
    /// Everything received for the awaited reply; with TOPs back to back,
    /// also the start of the replies after it.
    QByteArray Reply;
    QByteArray m_line;
    /// Every byte received for the awaited reply, skipped ones included.
    qsizetype m_received = 0;
    qsizetype m_maxReplyBytes = MaxReplyBytes;

    // The received stream stops inside a line; a status-line reply may be
    // taken before its line is complete, and the rest of that line must not
    // become part of the next command's reply.
    bool m_lineOpen = false;
    bool m_skipLineRest = false;
    bool m_loggedIn = false;
    bool m_clearStatusAtEnd = true;

    // The job, read after the login.
    bool m_countOnly = false;
    bool m_delAll = false;
    qint32 m_delNo = 0;
    /// The message whose DELE reply is awaited in a DEL ALL.
    int m_index = 0;
    // The TOPs: whether they go back to back, the last message asked for
    // the first time, those awaited in order, and those to ask again.
    struct TopRequest
    {
        qint32 number = 0;
        int lines = 0;
        bool again = false;
    };
    bool m_offersPipelining = false;
    bool m_pipelined = false;
    int m_sent = 0;
    QList<TopRequest> m_awaited;
    QList<qint32> m_again;
    /// The awaited TOP reply, cut as it arrives.
    TopReply m_top;

    // What the session learnt: the ids from UIDL (empty when refused or
    // invalid), whether every TOP was answered, how many DELEs were taken,
    // and the record a taken "Del this mail:" removes once QUIT confirms.
    QList<QByteArray> m_uids;
    bool m_headersDone = false;
    int m_deleted = 0;
    qint32 m_removeRecord = 0;
    int m_loginDelay = 0;
    QString m_uidProblem;
    /// The records came with a list of ids that cannot be trusted: a delete
    /// cannot make sure its number still names the same message.
    bool m_idsUntrusted = false;
};
