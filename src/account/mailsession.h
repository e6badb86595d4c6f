#pragma once

#include "mailheader.h"
#include "saslclient.h"
#include "serveraddress.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>

#include <QString>
#include <QVector>
#include <functional>
#include <optional>
#include <utility>

class Socket;

/// What a session does once it has opened the mailbox: count the messages
/// only, fetch every message's headers, delete one message, delete all, or
/// (IMAP) mark the messages SessionConfig::markUids as read and then fetch
/// the headers as GetHeaders does.
enum class MailJob { CountOnly, GetHeaders, DeleteOne, DeleteAll, MarkRead };

/// The number a user typed for the message to delete, rounded half to even
/// and held to an int; 0 for what is no number.
int readDeleteNumber(const QString &text);

/// What one session of an account needs, read from its settings when that
/// session starts and handed over whole, so that nothing changes under a
/// session while it runs.
struct SessionConfig
{
    Protocol protocol = Protocol::Pop3;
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
    /// The folder an IMAP account watches.
    QString Mailbox = QStringLiteral("INBOX");
    /// An IMAP account keeps a connection in IDLE after a good check.
    bool Push = true;
    /// How to sign in: "auto", "scram-sha-256", "plain", "password" or
    /// "oauth2" (lower case; empty means "auto").
    QString SignIn;
    /// The OAuth2 access token for "oauth2"; never stored, never shown.
    QString AccessToken;
    /// What the session does once logged in, and for DeleteOne the number
    /// of the message; 0 or less fetches headers instead. The session makes
    /// sure the number still names the message its own records show.
    MailJob job = MailJob::GetHeaders;
    int deleteNumber = 0;
    /// MarkRead: the UIDs to mark and the UIDVALIDITY they were known
    /// under; another UIDVALIDITY on the server marks nothing.
    QList<quint32> markUids;
    quint32 markUidValidity = 0;
    /// The job is its starter's own (an action on a notification): what
    /// shows the session leaves it as it is.
    bool ownJob = false;
};

/// Whether `signIn` (any case, surrounding blanks ignored) names a way of
/// signing in that SessionConfig::SignIn takes; empty is "auto".
bool isKnownSignIn(const QString &signIn);

/// One account's session with its server, whatever the protocol: what the
/// check cycle, the strip and the window see. start() starts a session with
/// the config it keeps to the end and returns at once; every session ends
/// with exactly one finished(), and so does every stop(). What it says and
/// counts on the way comes as statusChanged() and countChanged(). A
/// protocol that can watch the mailbox between checks (push) reports what
/// it finds with changed(), never with finished().
class MailSession : public QObject
{
    Q_OBJECT
public:
    /// How the last session ended, when not well.
    enum class Failure {
        /// A good session, or none yet.
        None,
        /// stop().
        Stopped,
        /// Nothing came from the server: no way to it.
        NoConnection,
        /// The server refused the credentials.
        LoginRefused,
        /// A passing refusal (the server busy or asking for time): its
        /// reason is in the status line; nothing is wrong with the account.
        Transient,
        Other,
    };

    static constexpr int DefaultTimeoutSeconds = 60;

    using QObject::QObject;
    ~MailSession() override;

    virtual Protocol protocol() const = 0;

    /// Starts a session with `config` when none runs. True when one
    /// started (its finished() follows, possibly from inside this call),
    /// false when refused (no finished(); a running session keeps what it
    /// started with).
    bool start(const SessionConfig &config);
    /// Ends the session at once, and push with it; raises finished() also
    /// when none is open.
    virtual void stop() = 0;
    /// The config the last session started with.
    const SessionConfig &config() const { return m_config; }
    /// Changes the job of a running (or starting: from a handler of
    /// starting()) session; it counts until the session opens the mailbox
    /// after the login, not after.
    void setJob(MailJob job, int deleteNumber);

    /// The whole status line as the session last set it, and the count it
    /// last showed (-1: none).
    const QString &statusText() const { return m_status; }
    int count() const { return m_count; }

    /// True while a session runs (from start until its finished()).
    virtual bool isRunning() const = 0;
    /// Whether the last session got past the login.
    virtual bool loggedIn() const = 0;
    Failure lastFailure() const { return m_failure; }
    /// The ids of messages 1..TotalMails (index 0 unused) when the last
    /// session fetched every record with ids the server vouches for; empty
    /// otherwise; { "" } for a mailbox known to be empty.
    virtual QList<QByteArray> fetchedIds() const = 0;
    /// Whether the records are those of the mailbox as it is now.
    virtual bool headersFetched() const = 0;
    /// The certificate (DER) the server offered when the last session
    /// stopped in the TLS handshake; empty otherwise.
    virtual QByteArray refusedCertificate() const = 0;
    /// Seconds the server wants between logins; 0 when it asks none.
    virtual int loginDelay() const { return 0; }
    /// Why the ids the server gave cannot be trusted; empty when they can.
    virtual QString uidProblem() const { return QString(); }
    /// True when every id the last session saw is new although no message
    /// is (IMAP's UIDVALIDITY changed): learn them without announcing.
    virtual bool uidValidityChanged() const { return false; }
    /// What every id of the mailbox as the last session saw it starts
    /// with ("<uidvalidity>." on IMAP); empty when ids share nothing.
    virtual QByteArray idPrefix() const { return QByteArray(); }
    /// The account as the seen-state store knows it: by server and user;
    /// a protocol with several folders adds the folder, each having ids of
    /// its own.
    virtual std::pair<QString, QString> seenKey() const { return { m_config.ServerName, m_config.UserName }; }

    /// Whether the protocol can mark messages as read on the server
    /// (MailJob::MarkRead).
    virtual bool canMarkRead() const { return false; }

    /// Push: watching between checks (also while a lost connection waits
    /// to be made again), and whether that connection is live now: proven
    /// by the server lately, not merely open.
    virtual bool isWatching() const { return false; }
    virtual bool pushLive() const { return false; }
    /// Whether the server refused push (refused IDLE or offers none) in the
    /// last session or since: checks have to look at the mailbox instead.
    virtual bool pushRefused() const { return false; }
    /// Ends push with a goodbye to the server; no finished().
    virtual void stopPush() { }
    /// Makes a lost push connection again at once.
    virtual void reconnectNow() { }
    /// Looks at the mailbox over the live push connection now, for servers
    /// that report new mail late or not at all while watching; nothing
    /// otherwise.
    virtual void lookNow() { }
    /// Where a push connection made again gets a fresh access token, since
    /// the one of the check may have expired since: `done(token, problem)`
    /// with an empty token when there is none. `refused`: the server refused
    /// the last one given, so the source drops what it holds and asks anew.
    using TokenSource = std::function<void(
        bool refused, std::function<void(const QString &token, const QString &problem)> done)>;
    virtual void setTokenSource(TokenSource) { }

    /// The session's socket (tests watch what arrives on it).
    virtual Socket *socket() const = 0;

    bool SessionClosed = true;
    qint16 TotalMails = 0;

    /// Fetched headers by message number; slot 0 is never filled.
    QVector<MailHeader> Messages;

signals:
    /// The end of a session, and of every stop(); `failure` as lastFailure().
    void finished(MailSession::Failure failure);
    /// A session is about to start with new settings (start()).
    void starting();
    /// The whole status line, each time it changes.
    void statusChanged(const QString &text);
    /// The count for the badge; -1 leaves it blank.
    void countChanged(int count);
    /// Push updated the records and the count, or looked at the mailbox
    /// again after its connection was lost.
    void changed();
    /// The push connection was lost; it is made again later unless
    /// isWatching() has turned false.
    void pushLost();
    /// pushLive() changed.
    void pushLiveChanged();

protected:
    /// Whether start() would start a session now.
    virtual bool mayStart() const = 0;
    /// Starts the session with config(), set by now.
    virtual void begin() = 0;
    void setStatus(const QString &text);
    /// Adds one character to the status line (the progress of a fetch).
    void appendStatus(QChar c);
    void setCount(int count);
    /// Answers a server's SASL challenge, alike in every protocol, and hands
    /// the outcome to saslAnswered(): at once, or later from the event loop
    /// while SCRAM works out its key on a worker thread (sasl.busy()).
    void answerChallenge(SaslClient &sasl, QByteArrayView challenge);
    /// What answerChallenge() came to: Respond sends `response`; Refused
    /// and Failed end the exchange (the failure kind is set by then, the
    /// reason is the client's errorText()). A session that never signs in
    /// with SASL has nothing to do here.
    virtual void saslAnswered(SaslClient::Result, const QByteArray &) { }

    /// After the server refused a SCRAM-SHA-256 sign-in: the next password
    /// method it offers, where one may follow: only under "auto", once per
    /// connection, and only inside TLS whose certificate held (`encrypted`).
    /// Nothing when the refusal stands.
    std::optional<SignInPlan> planAfterScram(const SaslClient &sasl, bool encrypted,
        const std::function<bool(QByteArrayView)> &offers, bool passwordTaken) const;
    /// Takes that plan for this connection; `passwordCommand` names the
    /// protocol's own in the note the strip shows once it has got in.
    void takeRetry(const SignInPlan &plan, const QString &passwordCommand);

    SessionConfig m_config;
    QString m_status;
    int m_count = -1;
    Failure m_failure = Failure::None;
    /// This connection has tried another method after SCRAM was refused.
    bool m_scramRetried = false;
    /// A SCRAM exchange the server refused inside was cancelled; its final
    /// answer is awaited before the next method.
    bool m_scramCancelled = false;
    /// What the strip shows at the end of a good session that got in only
    /// with that other method.
    QString m_signInNote;
};
