#pragma once

#include "account.h"
#include "accounthealth.h"
#include "mailsession.h"
#include "popsession.h"
#include "seenstore.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

class NetworkWatcher;
class PeriodicTimer;
class QTimer;

/// What the check cycle talks to outside itself. Every empty member takes
/// the real service; tests give their own.
struct CycleServices
{
    /// The periodic check timer (not owned); required.
    PeriodicTimer *periodicTimer = nullptr;
    /// Whether a check may go out now; empty: IsOnline(), any way out.
    std::function<bool()> isConnected;
    /// Hangs up the dial-up link; empty: the system's link probe.
    std::function<int()> hangUp;
    /// Whether "Disconnect when done" is ticked; empty: never.
    std::function<bool()> disconnectOnDone;
    /// Says when the network comes back (not owned); nullptr: nothing does.
    NetworkWatcher *networkWatcher = nullptr;
    /// The clock the accounts' health is kept by; empty: the local time.
    std::function<QDateTime()> now;
};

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


/// One check over the ticked accounts: GO, the staggered starts, the end
/// of the check and the periodic check. Each account of a check is in one
/// state of a small table; the check ends once, when every account it
/// started has ended. It holds no widgets; the window shows what it reports.
class CheckCycle : public QObject
{
    Q_OBJECT
public:
    /// AllPaused: every ticked account is paused after a refused login and
    /// the check was not the user's; NothingToCheck: a check the user did
    /// not ask for found no account it may log in to (none ticked, or each
    /// paused, busy or waiting out its server's login delay). Neither
    /// starts anything.
    enum class GoResult { Started, NotConnected, Disconnected, AllPaused, NothingToCheck };

    /// Where one account stands in the check: not part of it, waiting for
    /// its start timer, waiting for the keyring or the online account, its
    /// session running, or its part over.
    enum class AccountState { Idle, Waiting, ReadingPassword, Running, Ended };

    /// Minutes between looks at an account whose server refused push while
    /// no check interval is set.
    static constexpr int PushFallbackMinutes = 5;

    CheckCycle(
        const std::array<AccountSessions, 6> &sessions, CycleServices services, QObject *parent = nullptr);
    ~CheckCycle() override;

    /// GO: starts a check of every ticked account, or, while one runs, hangs
    /// up and resets (Disconnect): starts still pending are cancelled, the
    /// sessions already running go on, and their ends count for no check.
    /// `byUser` false: a check the user did not ask for (the periodic one,
    /// the network coming back), which leaves out accounts paused after a
    /// refused login and those whose server asked for more time between
    /// logins; the user's GO takes them all. An account whose password is
    /// in the keyring starts once the keyring has answered; GO never waits
    /// for it.
    GoResult GO(bool byUser = true);
    /// Stop: every session GO may start (ticked or greyed) ends at once,
    /// pending starts and keyring reads are dropped; then the reset.
    void StopAll();
    /// Back to idle (`checking` false); the sessions go on.
    void reset();
    /// The periodic timer's tick: each live push connection looks at its
    /// mailbox; then a check unless one runs or the user has a question open.
    void OnCheckTimer();
    /// The start timer of account `Index` went off: its settings are read
    /// and its session started with them.
    void Timer_Timer(int Index);

    /// Ends every push connection with a goodbye to its server (exit).
    void endPush();
    /// Account `Index` (0 to 5).
    Account *account(int Index) const { return m_accounts.at(Index); }
    /// The session account `Index` last started, or would start first.
    MailSession *session(int Index) const { return m_accounts.at(Index)->session(); }

    /// The account's settings changed: periodic checks take it again, and
    /// its push connection ends until the next check.
    void resumeAccount(int Index);
    /// Paused after a refused login until resumeAccount() or the user's GO.
    bool isPaused(int Index) const { return m_accounts.at(Index)->isPaused(); }
    /// The server of account `Index` refused push (or offers none): until
    /// resumeAccount() its checks ask for none, and it is looked at each
    /// check interval, every PushFallbackMinutes while none is set. No
    /// failure.
    bool pushRefused(int Index) const { return m_accounts.at(Index)->pushRefused(); }
    /// What the account's tooltip says of it ("Server refused push; looking
    /// every 5 minutes"); empty while push is not refused.
    QString pushNote(int Index) const;
    /// How often accounts whose server refused push are looked at while no
    /// check interval is set: PushFallbackMinutes unless a test shortened it.
    void setPushFallbackInterval(std::chrono::milliseconds interval);
    const AccountHealth &health(int Index) const { return m_accounts.at(Index)->health(); }
    /// Where account `Index` stands in the current (or last) check.
    AccountState state(int Index) const { return m_runs.at(Index).state; }
    /// Whether account `Index`'s session runs, for this check or an earlier one.
    bool isRunning(int Index) const;
    /// Accounts the current (or last) check started, and those of them
    /// whose part is over.
    int startedCount() const;
    int endedCount() const;
    /// Whether the current (or last) check was the user's own.
    bool checkByUser() const { return m_byUser; }
    /// The time by the cycle's clock.
    QDateTime now() const;
    /// Test hook: how long new mail is gathered before it is announced, after
    /// the last of it and at most after the first (1 s and 3 s unless set).
    /// A burst already gathering keeps to the new bounds from now on.
    void setAnnounceDelays(int quietMs, int longestMs);
    /// Why a hang-up failed, in words for the window; empty for HungUp and
    /// for NoLink (nothing to hang up is no fault).
    static QString hangUpProblem(int code);


    QTimer *Timer(int Index) const { return m_timer.at(Index); }
    PeriodicTimer &periodicTimer() const { return *m_services.periodicTimer; }

    bool checking = false;
    /// A sum of up to six 16-bit counts, so wider than one count.
    qint32 TotalBefore = 0;
    QString HelperPath;
    qint32 HelperPid = 0;
    /// Set by the window while a question the user asked for is open; the
    /// periodic check waits for it. Questions a periodic check raised
    /// itself hold nothing back.
    bool questionOpen = false;

signals:
    /// A check began; the window shows its checking layout.
    void started();
    /// `checking` went false; the window shows its idle layout.
    void wasReset();
    /// GO found no way out; the window warns (`periodic`: from the timer).
    void notConnected(bool periodic);
    /// An account's health or pause changed; its tooltip says it.
    void healthChanged(int Index);
    /// A hang-up was refused; `reason` says why.
    void hangUpFailed(const QString &reason);
    /// The gateway program was not started; `reason` says why.
    void helperFailed(const QString &reason);
    /// Every account the check started has ended and the reset is done;
    /// once per check. `newMail`: the messages found new, by account and
    /// number. An account whose server gives ids is judged by them,
    /// remembered across restarts (each message once); one without ids by
    /// its count rising during the check. announceNewMail() tells them,
    /// each account's as soon as its own part ended.
    void cycleEnded(const QList<NewMail> &newMail);
    /// An account watching its mailbox (push) found mail not announced
    /// before; announceNewMail() tells it.
    void pushNewMail(const QList<NewMail> &newMail);
    /// The session of a check this program started on account `Index`
    /// ended; `newMail`: what it found new, announceNewMail() tells it.
    void accountChecked(int Index, const QList<NewMail> &newMail);
    /// New mail to tell the user, gathered over a short moment so that a
    /// burst is told once: each account's as its own check ends or push
    /// finds it, never waiting for other accounts' sessions. Once the
    /// receivers have returned (told, or left untold on purpose), its ids
    /// count as announced; what the program ends before is found new again
    /// at the next start.
    void announceNewMail(const QList<NewMail> &newMail);

private:
    /// Where one account stands in a check; the rest of it is the Account's.
    struct AccountRun
    {
        AccountState state = AccountState::Idle;
        /// The check this entry belongs to.
        quint64 generation = 0;
    };

    /// GO over the accounts `take` marks only.
    GoResult go(bool byUser, const std::array<bool, 6> &take);
    bool connected() const;
    /// The tick of account `Index`'s strip, and a text of the cycle's own
    /// on its status line.
    int tick(int Index) const;
    void showStatus(int Index, const QString &text);
    void hangUp();
    /// Starts the gateway program when "isLoadFerryman" says so and the one
    /// started before has ended.
    void startHelper();
    /// Done of session `Index`: its health, the pause after a refused login,
    /// and whether the check failed for want of a network; then its part of
    /// the check, if it ran for the current one.
    void sessionEnded(int Index, const Account::Ended &ended);
    /// Push of account `Index` updated its records.
    void pushChanged(int Index, MailSession *session);
    /// Account `Index` told of a change of its health; a refused push
    /// needs the fallback looks.
    void accountHealthChanged(int Index);
    /// Starts the looks at accounts whose server refused push, once one is.
    void watchRefusedPush(int Index);
    /// Looks at the accounts whose server refused push, unless the periodic
    /// check does so anyway.
    void onPushFallbackTimer();
    /// Account `Index`'s part of the current check is over; ends the check
    /// when it was the last.
    void endAccount(int Index);
    /// Ends the check when no account of it is still waiting or running.
    void endIfAllEnded();
    /// Drops every start and keyring read still pending; the current check
    /// no longer waits for them.
    void cancelPending();
    /// The credentials of account `Index` are there: its staggered start
    /// follows.
    void credentialsReady(int Index);
    /// The network is back: the check it made miss runs once.
    void onBackOnline();
    /// What account `Index`'s session found new, gathered for the next
    /// announcement.
    QList<NewMail> collectNewMail(int Index, MailSession *session, qint16 countBefore);
    /// Adds `found` to what the next announcement tells.
    void gather(const QList<NewMail> &found);
    /// Tells what was gathered, then remembers its ids as announced.
    void announce();
    void rememberSeen(const QString &server, const QString &user, const QList<QByteArray> &ids);
    std::array<Account *, 6> m_accounts {};
    CycleServices m_services;
    std::array<QTimer *, 6> m_timer {};
    QTimer *m_pushFallbackTimer = nullptr;
    std::array<AccountRun, 6> m_runs {};
    /// The last check was refused, or all its sessions failed to connect.
    bool m_wantNetwork = false;
    bool m_byUser = true;
    /// Sessions of this check that ended without reaching their server,
    /// and those that reached it.
    int m_unreached = 0;
    int m_reached = 0;
    /// Counts checks, Stops and Disconnects, so that an end or a keyring
    /// answer for an earlier one is told apart.
    quint64 m_generation = 0;
    /// The ids already announced, per account.
    SeenStore m_seen;
    QList<NewMail> m_newMail;

    /// Mail found and not yet announced, oldest first.
    QList<NewMail> m_toAnnounce;
    /// By the seen store's account: the ids of such mail, so that a look
    /// before the announcement does not find it again, and the ids the
    /// server had at the last look, remembered once it has gone out.
    struct Unannounced
    {
        QSet<QByteArray> found;
        QList<QByteArray> current;
    };
    QHash<std::pair<QString, QString>, Unannounced> m_unannounced;
    QTimer *m_announceTimer = nullptr;
    QDeadlineTimer m_announceBy;
    int m_announceQuietMs = 1000;
    int m_announceLongestMs = 3000;
};

Q_DECLARE_METATYPE(NewMail)
