#pragma once

#include "accounthealth.h"
#include "mailsession.h"
#include "onlineaccounts.h"
#include "seenstore.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

/// A message a check found new: its account (strip index), its number
/// there, and sender and subject decoded for reading (empty when the check
/// fetched no headers).
struct NewMail
{
    int account = 0;
    int number = 0;
    QString from;
    QString subject;
    /// The server marked it as spam: counted, never announced.
    bool spam = false;
    /// Its id as the session's fetchedIds() gave it (POP3 UIDL, IMAP
    /// "<uidvalidity>.<uid>"); empty when the server vouched for none.
    QByteArray id;
};

/// Where an account's session comes from, and what it is shown on.
/// `makeSession` makes the one session for a protocol, as the account's
/// child, whenever the protocol changes; nullptr where the program has no
/// engine for it. Without it the account uses the sessions given, which
/// stay their owner's: POP3 (required) and IMAP (nullptr: none). The
/// strip's tick (0 unticked, 1 ticked, 2 greyed; empty: ticked) and where
/// the account's own texts show (empty: nowhere).
struct AccountSessions
{
    MailSession *pop = nullptr;
    MailSession *imap = nullptr;
    std::function<int()> tick;
    std::function<void(const QString &)> showStatus;
    std::function<MailSession *(Protocol, QObject *parent)> makeSession;
};

/// One account slot ("0" to "5") without any widget: its session, where
/// its credentials come from, how its checks went (health, the pause after
/// a refused login, the server's login delay) and whether its server pushes.
/// The check cycle decides when it checks; the strip, the tray and the
/// status service show what it holds.
class Account : public QObject
{
    Q_OBJECT
public:
    /// `sessions.pop` is required. `now` is the clock health is kept by.
    Account(int slot, const AccountSessions &sessions, std::function<QDateTime()> now, QObject *parent = nullptr);

    int slot() const { return m_slot; }
    /// The settings section of the slot: "0" to "5".
    QString section() const;

    /// The session the account last started, or would start first.
    MailSession *session() const { return m_active; }
    /// Whether any of its sessions runs.
    bool isRunning() const;
    /// Whether checks take the account (its tick is set, or greyed).
    bool isTicked() const;
    /// Shows `text` on the account's status line.
    void showStatus(const QString &text);

    const AccountHealth &health() const { return m_health; }
    /// Says `text` in the tooltip for the rest of the run (a damaged list
    /// of announced mail).
    void noteSeenDamaged(const QString &text);
    /// Notes a failure of the account's check and tells healthChanged().
    void recordFailure(const QString &problem);
    /// Paused after a refused login (or a sign-in only the user can mend)
    /// until resume() or the user's GO.
    bool isPaused() const { return m_paused; }
    /// The user's GO: the account is checked again. True when it was paused.
    bool unpause();
    /// The settings changed: its push connection ends until the next check,
    /// periodic checks take it again and its server is asked for push again.
    void resume();

    /// The server refused push (or offers none); until resume().
    bool pushRefused() const { return m_pushRefused; }
    /// Looks over a live push connection now.
    void lookNow();
    /// Ends push with a goodbye to the server.
    void stopPush();
    /// Makes a lost push connection again at once.
    void reconnectNow();

    /// Why a check the user did not ask for leaves the account out at
    /// `now`, the periodic check coming every `periodMs`; empty when it takes
    /// it.
    QString loginDelayProblem(qint64 periodMs) const;

    /// The settings for a session starting now, without the secret; empty,
    /// with the reason in `problem`, when the account must not connect.
    std::optional<SessionConfig> readConfig(QString *problem) const;

    /// Where the secret of a session comes from.
    enum class CredentialSource { Settings, Keyring, OnlineAccount, Browser };
    CredentialSource credentialSource() const;
    /// Asks the account's source for the secret of the next session; one of
    /// credentialsReady() or credentialsFailed() follows, from the event
    /// loop. A source that does not answer within `timeoutSeconds` (0: no
    /// bound) fails. A source of Settings is ready at once, no signal.
    void readCredentials(int timeoutSeconds);
    /// Whether a read of the secret is under way.
    bool readingCredentials() const { return m_reading; }
    /// Drops what was read or is still being read; a late answer is for
    /// nobody.
    void dropCredentials();
    /// After the server refused the token of the session just ended: forget
    /// it and read a fresh one, once per check. False when no such retry
    /// applies (no token, or one already retried).
    bool retryToken(int timeoutSeconds);
    /// Starts the session `config` names, with the secret read. False when
    /// none started: refused, or the token read is not for the server any
    /// more (credentialsFailed() told that, from inside this call).
    bool start(SessionConfig config);
    /// Stops the running session (and push).
    void stop();

    /// A session of the account ended. `own`: start() started it, and
    /// `countBefore` is the count then. The login delay is up to date; its
    /// health and pause are not until recordEnd().
    struct Ended
    {
        MailSession *session = nullptr;
        bool own = false;
        qint16 countBefore = 0;
    };
    /// Whether an ended session reached its server: for telling a check
    /// that failed for want of a network.
    enum class Reach { Unknown, Reached, Unreached };
    /// Takes what `session` ended with into the health, the pause and the
    /// push refusal.
    Reach recordEnd(MailSession *session);

    /// Whether a failure of this kind pauses the account's checks until the
    /// user's GO: only a refused login does; a passing refusal does not.
    static bool pausesChecks(MailSession::Failure failure);
    /// Whether a check the user did not ask for may log in at `now` to an
    /// account last logged in to at `lastLogin` whose server asked for
    /// `delaySeconds` between logins.
    static bool loginAllowed(const QDateTime &lastLogin, int delaySeconds, const QDateTime &now);
    /// The first periodic tick at or after `earliest`, the ticks coming
    /// every `periodMs` from `now`; `earliest` when there are none.
    static QDateTime nextPeriodicCheck(const QDateTime &now, qint64 periodMs, const QDateTime &earliest);
    /// "ServerTimeout" in seconds: absent, empty or not a number gives 60;
    /// 0 means no limit.
    static int serverTimeout();

    /// What `session` (started with the count `countBefore`) found new:
    /// judged by its ids, remembered across restarts (each message once),
    /// or without ids by its count rising. The ids count as announced at
    /// rememberAnnounced().
    QList<NewMail> collectNewMail(MailSession *session, qint16 countBefore);
    /// What collectNewMail() found has been told: its ids are remembered.
    void rememberAnnounced();

    /// A fresh access token for a push connection made again to
    /// `serverName`; `refused`: the one held was refused, and is dropped
    /// first.
    void freshToken(const QString &serverName, bool refused,
        std::function<void(const QString &token, const QString &problem)> done);

signals:
    /// Health, pause or push refusal changed; the tooltip says it.
    void healthChanged();
    void credentialsReady();
    void credentialsFailed(const QString &problem);
    /// See Ended.
    void sessionEnded(const Account::Ended &ended);
    /// Push of `session` updated its records and count.
    void pushChanged(MailSession *session);
    /// The account's session is another one now (its protocol changed):
    /// what shows the account shows this one.
    void sessionChanged(MailSession *session);
    /// Something shown of the account may have changed: a session started
    /// or ended, push found mail, was lost or proved live.
    void changed();

private:
    /// The session for `protocol`, made when needed; nullptr when the
    /// program has none.
    MailSession *sessionFor(Protocol protocol);
    /// Whether a session for `protocol` can be had.
    bool offers(Protocol protocol) const;
    /// Connects a session to the account.
    void adopt(MailSession *session);
    void sessionDone(MailSession *session);
    void pushLost(MailSession *session);
    void notePushRefused();
    void readKeyringPassword(int timeoutSeconds);
    void readOnlineAccount(int timeoutSeconds);
    void readBrowserToken(int timeoutSeconds);
    /// The answer of request `request` is still wanted.
    std::function<bool()> stillWanted() const;
    void failCredentials(const QString &problem);
    /// Bounds a read by `timeoutSeconds`; its end fails with `problem`.
    void boundRead(int timeoutSeconds, const QString &problem);
    QDateTime now() const;
    void rememberSeen(const QString &server, const QString &user, const QList<QByteArray> &ids);

    int m_slot;
    /// The sessions given, or those made: one per protocol at the most, and
    /// with a maker only the current one.
    MailSession *m_pop;
    MailSession *m_imap;
    MailSession *m_active;
    std::function<MailSession *(Protocol, QObject *)> m_make;
    std::function<int()> m_tick;
    std::function<void(const QString &)> m_showStatus;
    std::function<QDateTime()> m_now;

    AccountHealth m_health;
    bool m_paused = false;
    bool m_pushRefused = false;
    /// When the account's session last logged in, and the seconds its
    /// server asked between logins then.
    QDateTime m_lastLogin;
    int m_loginDelay = 0;

    /// The session this account last started: whether it still runs, its
    /// count and the time at its start.
    struct SessionStart
    {
        bool own = false;
        qint16 countBefore = 0;
        QDateTime at;
    };
    SessionStart m_start;

    /// Counts credential reads, so that a late answer is told apart.
    quint64 m_request = 0;
    bool m_reading = false;
    /// What the sources gave for the session about to start.
    QString m_password;
    bool m_passwordRead = false;
    QString m_onlineAccount;
    std::optional<OnlineAccounts::Credentials> m_online;
    bool m_browserSignIn = false;
    QString m_accessToken;
    /// The running session signs in with a token, and whether a refused
    /// token was already asked for afresh in this check.
    bool m_usedToken = false;
    bool m_tokenRetried = false;

    /// The ids already announced.
    SeenStore m_seen;
    /// By the seen store's account: the ids of mail found and not announced
    /// yet, so that a look before the announcement does not find it again,
    /// and the ids the server had at the last look, remembered once it has
    /// gone out.
    struct Unannounced
    {
        QSet<QByteArray> found;
        QList<QByteArray> current;
    };
    QHash<std::pair<QString, QString>, Unannounced> m_unannounced;
};

Q_DECLARE_METATYPE(Account::Ended)
Q_DECLARE_METATYPE(NewMail)
