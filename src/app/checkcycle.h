#pragma once

#include "accounthealth.h"
#include "seenstore.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <array>
#include <functional>

class NetworkWatcher;
class PeriodicTimer;
class PopSession;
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
/// there, and sender and subject as its record gives them (empty when the
/// check fetched no headers).
struct NewMail
{
    int account = 0;
    int number = 0;
    QString from;
    QString subject;
};

/// One check over the ticked accounts: GO, the staggered start timers, the
/// counting of Done, the end-of-cycle steps and the periodic check. It holds
/// no widgets; the window shows what it reports.
class CheckCycle : public QObject
{
    Q_OBJECT
public:
    /// AllPaused: every ticked account is paused after a refused login and
    /// the check was not the user's; nothing started.
    enum class GoResult { Started, NotConnected, Disconnected, AllPaused };

    CheckCycle(const std::array<PopSession *, 6> &sessions, CycleServices services, QObject *parent = nullptr);
    ~CheckCycle() override;

    /// GO: starts a check of every ticked account, or, while one runs, hangs
    /// up and resets without stopping the sessions. `byUser` false: a check
    /// the user did not ask for (the periodic one, the network coming back),
    /// which leaves out accounts paused after a refused login; the user's
    /// GO resumes them. An account whose password is in the keyring starts
    /// once the keyring has answered; GO never waits for it.
    GoResult GO(bool byUser = true);
    /// Stop: every ticked session ends at once; then the reset.
    void StopAll();
    /// Back to idle (`checking` false); the sessions go on.
    void reset();
    /// The periodic timer's tick: a check unless one runs or the user has a
    /// question open.
    void OnCheckTimer();
    void Timer_Timer(int Index);
    void mail_Done(int Index);

    /// The account's settings changed: periodic checks take it again.
    void resumeAccount(int Index);
    /// Paused after a refused login until resumeAccount() or the user's GO.
    bool isPaused(int Index) const { return m_paused.at(Index); }
    const AccountHealth &health(int Index) const { return m_health.at(Index); }
    /// The time by the cycle's clock.
    QDateTime now() const;
    /// Why a hang-up failed, in words for the window; empty for HungUp and
    /// for NoLink (nothing to hang up is no fault).
    static QString hangUpProblem(int code);

    QTimer *Timer(int Index) const { return m_timer.at(Index); }
    PeriodicTimer &periodicTimer() const { return *m_services.periodicTimer; }

    bool checking = false;
    quint8 StartedCount = 0;
    quint8 DoneCount = 0;
    /// A sum of up to six 16-bit counts, so wider than one count.
    qint32 TotalBefore = 0;
    QString HelperPath;
    qint32 HelperPid = 0;
    /// Set by the window while a question or warning is open.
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
    /// Every started session has ended and the reset is done. `newMail`:
    /// the messages found new, by account and number. An account whose
    /// server gives ids is judged by them, remembered across restarts (each
    /// message once); one without ids by its count rising during the check.
    void cycleEnded(const QList<NewMail> &newMail);

private:
    bool connected() const;
    void hangUp();
    /// Done of session `Index`: its health, the pause after a refused login,
    /// and whether the check failed for want of a network.
    void sessionEnded(int Index);
    /// Reads the password of account `Index` from the keyring, then starts
    /// its timer; a keyring that cannot give it ends that account's part.
    void readKeyringPassword(int Index);
    /// The network is back: the check it made miss runs once.
    void onBackOnline();
    /// Adds what account `Index`'s session found new to this cycle's list.
    void collectNewMail(int Index);

    std::array<PopSession *, 6> m_sessions;
    CycleServices m_services;
    std::array<QTimer *, 6> m_timer {};
    std::array<AccountHealth, 6> m_health {};
    std::array<bool, 6> m_paused {};
    /// The last check was refused, or all its sessions failed to connect.
    bool m_wantNetwork = false;
    /// Sessions of this check that ended without reaching their server,
    /// and those that reached it.
    int m_unreached = 0;
    int m_reached = 0;
    /// Counts GOs, so a keyring answer for an earlier one is dropped.
    quint64 m_generation = 0;
    /// The ids already announced, per account.
    SeenStore m_seen;
    /// Whether each strip's session was started by this cycle, and its
    /// count at that moment.
    std::array<bool, 6> m_sessionStarted {};
    std::array<qint16, 6> m_countBefore {};
    QList<NewMail> m_newMail;
};

Q_DECLARE_METATYPE(NewMail)
