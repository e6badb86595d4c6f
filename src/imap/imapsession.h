#pragma once

#include "connectedsession.h"
#include "imapparser.h"
#include "mailheader.h"
#include "serveraddress.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVector>

#include <chrono>
#include <limits>
#include <memory>

class SaslClient;
class Socket;

/// One account's IMAP client, a state machine driven by its socket and its
/// timers, the sibling of PopSession with the same surface. start() starts a
/// check (log in, the job of its config, log out) and returns at once;
/// each complete response moves the session on. Every check ends with
/// exactly one finished(); so does every stop().
///
/// Push: when a "Get Headers" check succeeds, Push is set and the server
/// offers IDLE, the check's connection is kept (isWatching()): the session
/// raises the check's finished(), then waits in IDLE. When the server reports a
/// change it leaves IDLE, looks up the unseen messages, fetches only those
/// it does not hold, updates Messages and TotalMails and raises changed(),
/// then idles again. IDLE is renewed every IdleRenewSeconds, and sooner
/// when the server has said nothing for SilenceSeconds: any bytes from it
/// (its untagged OK keep-alives too) are a sign of life, and a connection
/// that has been silent that long is proven by a DONE answered within
/// ServerTimeout (60 s where that is 0); until then pushLive() is false.
/// lookNow() looks at the mailbox between the server's reports. A push
/// connection that leaves a DONE unanswered is dead and made again at once;
/// one lost otherwise (BYE, a close, an error) raises pushLost() and is
/// made again after 5 s, doubling up to 5 minutes; reconnectNow() does it
/// at once. A refused token is asked for afresh at once, once; a refused
/// login after that ends push for good; so does a refused IDLE
/// (pushRefused(), with LOGOUT), and a server that offers no IDLE never
/// starts it. While IDLE waits, a response under way must come whole within
/// the reply bounds, and one IDLE may bring no more than Limits allows;
/// beyond, the connection counts as lost. stopPush(), stop() and start() end
/// it with DONE and LOGOUT. No finished() is raised for anything push does.
///
/// Records: each has the shape of a TOP reply ("+OK" line, header block,
/// blank line, the first lines of the message's text, "." line), so the
/// mail-format layer reads it unchanged. For a multipart message the body
/// is the first text/plain part (else text/html), and the header's
/// Content-Type and Content-Transfer-Encoding fields are replaced by that
/// part's own, so the record reads as a one-part message. Ids are
/// "<uidvalidity>.<uid>".
class ImapSession : public ConnectedSession
{
    Q_OBJECT
public:
    /// The steps of a connection; Idle when none is open.
    enum class Step {
        Idle,
        Handshake,
        Greeting,
        Capability,
        StartTls,
        Login,
        Authenticate,
        Examine,
        Search,
        FetchHeaders,
        FetchPreview,
        Select,
        SearchUid,
        Store,
        Expunge,
        SearchDeleted,
        Unflag,
        MarkSeen,
        Logout,
        IdleStart,
        Idling,
        IdleDone,
    };

    /// Bytes one response may hold, its literals included.
    static constexpr qsizetype MaxReplyBytes = ImapParser::MaxResponseBytes;
    /// One command's responses must be complete within this many idle
    /// bounds, however slowly they trickle in.
    static constexpr int ReplyBoundFactor = ReplyBounds::ReplyBoundFactor;
    /// Messages asked for by one UID FETCH.
    static constexpr int FetchChunk = 250;
    /// Servers drop an IDLE long before the 29 minutes they may.
    static constexpr int IdleRenewSeconds = 9 * 60;
    /// Silence after which a push connection must prove it still lives.
    static constexpr int SilenceSeconds = 4 * 60;
    static constexpr int ReconnectFirstSeconds = 5;
    static constexpr int ReconnectMaxSeconds = 5 * 60;
    /// Responses one IDLE may bring, its keep-alives and the news that ends
    /// it: a server that says one every second stays well within it.
    static constexpr int MaxIdleResponses = 1000;

    /// What one server may cost the session. Tests make the caps smaller,
    /// so that no test needs bulk data to pass one.
    struct Limits
    {
        /// Values one response may hold (ImapParser::maxValues()).
        int values = ImapParser::MaxValues;
        /// Messages one check takes; the count is 16 bits wide, as POP3's.
        int messages = std::numeric_limits<qint16>::max();
        /// What one IDLE may bring: responses, and bytes counted as one
        /// reply.
        int idleResponses = MaxIdleResponses;
        qsizetype idleBytes = MaxReplyBytes;
    };
    Limits limits() const { return m_limits; }
    void setLimits(const Limits &limits);

    /// How long one IDLE lasts before it is renewed: IdleRenewSeconds
    /// unless a test shortened it.
    std::chrono::milliseconds idleRenewInterval() const { return m_idleRenew; }
    void setIdleRenewInterval(std::chrono::milliseconds interval) { m_idleRenew = interval; }
    /// How long IDLE may go without a byte from the server before the link
    /// is proven: SilenceSeconds unless a test shortened it.
    std::chrono::milliseconds silenceBound() const { return m_silence; }
    void setSilenceBound(std::chrono::milliseconds bound) { m_silence = bound; }

    /// `socket` becomes a child of the session; nullptr makes a TcpSocket.
    explicit ImapSession(Socket *socket = nullptr, QObject *parent = nullptr);
    ~ImapSession() override;

    /// Ends the check, or the push connection, at once (LOGOUT, close,
    /// finished()); also when none is open.
    void stop() override;

    Protocol protocol() const override { return Protocol::Imap; }

    // Messages: the unseen messages, oldest first, numbered from 1; slot 0
    // unused. Empty until the first "Get Headers" check. Each keeps its id.

    /// True while a check runs (from start() until its finished()).
    bool isRunning() const override { return m_phase == Phase::Check; }
    /// True from a check that went on into push until push ends for good
    /// (also while a lost connection waits to be made again).
    bool isWatching() const override { return m_phase == Phase::Watch; }
    /// True while the push connection is logged in and watching, and the
    /// server has been heard from within the silence bound.
    bool pushLive() const override { return m_phase == Phase::Watch && m_live; }
    bool pushRefused() const override { return m_pushRefused; }
    /// Whether the last check got past LOGIN.
    bool loggedIn() const override { return m_loggedIn; }

    // Failure (from MailSession): LoginRefused is NO to LOGIN or
    // AUTHENTICATE without a code, or with "[AUTHENTICATIONFAILED]"; Transient a passing refusal
    // ("[UNAVAILABLE]", "[INUSE]").
    Step step() const { return m_step; }

    /// The ids of messages 1..TotalMails (index 0 unused) once a "Get
    /// Headers" check has fetched every record, kept up to date by push;
    /// empty otherwise.
    QList<QByteArray> fetchedIds() const override;
    /// Whether the records are those of the mailbox as it is now.
    bool headersFetched() const override { return m_headersDone; }
    /// True when the last look at the mailbox found a UIDVALIDITY other
    /// than the one before: every id is new although no message is, so the
    /// ids must be learnt without being announced.
    bool uidValidityChanged() const override { return m_uidValidityChanged; }
    /// The mailbox's UIDVALIDITY as last seen; 0 before.
    quint32 uidValidity() const { return m_uidValidity; }
    /// What the server offers, upper case, as last learnt.
    QSet<QByteArray> capabilities() const { return m_caps; }

    /// Ends push: DONE and LOGOUT, close, no reconnect. No finished().
    void stopPush() override;
    /// Makes the push connection again at once (the network came back, the
    /// machine woke up); nothing when not watching.
    void reconnectNow() override;
    /// Leaves IDLE and looks for unseen messages, then idles again.
    void lookNow() override;
    void setTokenSource(TokenSource source) override { m_tokenSource = std::move(source); }
    /// Seconds before the next attempt after a loss.
    int reconnectDelaySeconds() const { return m_backoffSeconds; }
    /// Message numbers a SEARCH has brought so far (the fuzz target holds
    /// them to Limits::messages); none outside a SEARCH.
    qsizetype searchResultsHeld() const { return m_searchResult.size(); }
    /// Bytes of a response still under way.
    qsizetype bytesPending() const { return m_parser.buffered(); }

    /// "<uidvalidity>." once the mailbox has been looked at; empty before.
    QByteArray idPrefix() const override;
    std::pair<QString, QString> seenKey() const override;
    bool canMarkRead() const override { return true; }

    // Signals (from MailSession): finished() ends each check; changed() says
    // push updated the records and the count (see fetchedIds()); pushLost()
    // that the push connection was lost.

protected:
    /// No check runs; a push connection is ended first by begin().
    bool mayStart() const override;
    void begin() override;
    void saslAnswered(SaslClient::Result result, const QByteArray &response) override;

    Stage stage() const override;
    /// Ends the check, or the push connection (made again later).
    void failSession(const QString &reason) override;
    void closedAfterGoodbye() override;
    void takeData(QByteArray data) override;
    void dropReceived() override;
    void askCapabilitiesAgain() override;
    void awaitGreeting() override;
    /// A DONE left unanswered while watching: the link is dead.
    void boundsExpired() override;

private:
    enum class Phase { None, Check, Watch };
    enum class Job { Count, Get, DelOne, DelAll, MarkRead, Watch };

    struct Pending
    {
        QByteArray header;
        bool fetched = false;
        /// The section holding the text shown; empty: none.
        QByteArray section;
        /// Content-Type and Content-Transfer-Encoding of that part, when it
        /// is not the message's whole body.
        QByteArray partFields;
        QByteArray preview;
        /// The first bytes of the body came with the header: enough for a
        /// message whose whole body is its text.
        bool bodyStart = false;
        /// Its flags carry a junk keyword.
        bool junk = false;
    };

    /// Opens a connection for the current phase and job.
    void connectNow();
    /// Sends a command with a fresh tag.
    void sendCommand(const QByteArray &command, Step next);
    void handleResponse(const ImapResponse &r);
    void handleUntagged(const ImapResponse &r);
    void handleTagged(const ImapResponse &r);
    /// Takes what a FETCH response says of a message asked for; true when
    /// it is the answer to the header fetch itself.
    bool handleFetch(const ImapResponse &r);
    void afterGreeting();
    void afterCapabilities();
    /// Picks the sign-in from the capabilities (the account's choice, or
    /// the strongest offered) and starts it.
    void signIn();
    void startSignIn(const SignInPlan &plan);
    /// After a refused SCRAM-SHA-256 sign-in: the next password method,
    /// where one may follow (MailSession::planAfterScram()).
    std::optional<SignInPlan> retryPlan() const;
    /// Starts it; false when the refusal stands.
    bool retrySignIn();
    /// The password login (LOGIN), where the server allows one.
    void login();
    void authenticate(const QByteArray &mechanism);
    /// A continuation during AUTHENTICATE: the next SASL message.
    void authChallenge(const ImapResponse &r);
    /// The tagged answer to AUTHENTICATE.
    void authDone(const ImapResponse &r);
    /// The tagged answer to LOGIN or AUTHENTICATE, once the exchange holds.
    void afterLogin(const ImapResponse &r);
    /// A sign-in the server does not offer: no fallback.
    void notOffered(const QString &reason);
    void startMailbox();
    void searchUnseen();
    /// A SEARCH is out.
    bool searching() const;
    /// Keeps the numbers of a SEARCH response while a SEARCH is out.
    void takeSearchResult(const ImapResponse &r);
    void nextFetch();
    void fetchPreviews();
    void storeChunk();
    void refreshDone();
    void deleteFound();
    void removeDeleted();
    void startIdle();
    void leaveIdle(bool refresh);
    /// The server has been silent too long: a round trip shows whether the
    /// link still carries anything.
    void proveLink();
    /// The server will not IDLE: push ends with LOGOUT, for good.
    void refusePush();
    /// Ends push: LOGOUT (after DONE when `inIdle`), close, no reconnect.
    void endWatch(bool inIdle);
    void setLive(bool live);
    void logoutAndEnd(bool clearStatus = true);
    void finishLogout();
    /// Makes the push connection again, with a fresh token where the
    /// account signs in with one; `tokenRefused`: the last one was refused.
    void reconnect(bool tokenRefused = false);
    /// Push connections made again sign in with a token from the source.
    bool signsInWithToken() const;
    int previewBytes() const;
    void rebuildMessages();
    void showAlert(const ImapResponse &r);
    QByteArray mailboxArgument() const;
    QString responseText(const ImapResponse &r) const;

    void loginRefused(const ImapResponse &r);
    /// The end of a check: closes unless push goes on, raises finished() last.
    void endCheck();
    void closeConnection();
    void losePush(const QString &reason);
    /// The SASL exchange of this connection's login; null otherwise.
    std::unique_ptr<SaslClient> m_sasl;
    /// The mechanism's first message waits for the server's go-ahead (no
    /// SASL-IR).
    bool m_initialPending = false;
    ImapParser m_parser;
    Limits m_limits;
    QTimer m_renewTimer;
    QTimer m_silenceTimer;
    TokenSource m_tokenSource;
    /// Counts asks for a token: a late answer to an earlier one is dropped.
    quint64 m_tokenAsks = 0;
    /// A refused token was asked for afresh since the last login.
    bool m_tokenRetried = false;
    std::chrono::milliseconds m_idleRenew { std::chrono::seconds(IdleRenewSeconds) };
    std::chrono::milliseconds m_silence { std::chrono::seconds(SilenceSeconds) };
    QTimer m_reconnectTimer;
    int m_backoffSeconds = ReconnectFirstSeconds;

    Phase m_phase = Phase::None;
    Job m_job = Job::Count;
    Step m_step = Step::Idle;
    QString m_host;
    quint16 m_port = 0;
    QByteArray m_tag;
    int m_tagCount = 0;
    /// The rest of a LOGIN with literals, a write per go-ahead.
    QList<QByteArray> m_literals;
    QByteArray m_line;
    QSet<QByteArray> m_caps;
    bool m_capsKnown = false;
    bool m_heard = false;
    /// This connection is past LOGIN (or was let in at once).
    bool m_authed = false;
    bool m_loggedIn = false;
    bool m_live = false;
    /// The push connection left a DONE unanswered: the link is dead.
    bool m_deadLink = false;
    bool m_pushRefused = false;
    // The first look after a lost push connection is news even when
    // nothing changed: the account is reachable again.
    bool m_relooking = false;
    bool m_clearStatusAtEnd = true;
    QString m_alert;

    // The job.
    qint32 m_delNo = 0;
    quint32 m_delUid = 0;
    quint32 m_delValidity = 0;
    QList<quint32> m_found;
    QList<quint32> m_toFetch;
    qsizetype m_fetchAt = 0;
    QList<quint32> m_chunk;
    QMap<QByteArray, QList<quint32>> m_previewGroups;
    QHash<quint32, Pending> m_pending;
    /// What the outstanding SEARCH brought, dropped at the next command;
    /// more than Limits::messages numbers are not kept, only noted.
    QList<quint32> m_searchResult;
    bool m_searchOverflow = false;
    quint32 m_newUidValidity = 0;
    // Push: a change reported while the unseen messages were being looked
    // up, and whether DONE leads to a new look or only to a new IDLE.
    bool m_wakePending = false;
    bool m_refreshAfterIdle = false;
    // What the current IDLE has brought, against Limits.
    int m_idleResponses = 0;
    qsizetype m_idleBytes = 0;

    // What is known of the mailbox: records by UID, under m_uidValidity.
    quint32 m_uidValidity = 0;
    QMap<quint32, MailHeader> m_records;
    QList<quint32> m_unseen;
    bool m_headersDone = false;
    bool m_uidValidityChanged = false;
};
