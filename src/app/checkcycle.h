#pragma once

#include <QObject>
#include <QString>

#include <array>
#include <functional>

class PeriodicTimer;
class PopSession;
class QTimer;

/// What the check cycle talks to outside itself. Every empty member takes
/// the real service; tests give their own.
struct CycleServices
{
    /// The periodic check timer (not owned); required.
    PeriodicTimer *periodicTimer = nullptr;
    /// Whether a check may go out now; empty: the system's link probe.
    std::function<bool()> isConnected;
    /// Hangs up the dial-up link; empty: the system's link probe.
    std::function<int()> hangUp;
    /// Whether "Disconnect when done" is ticked; empty: never.
    std::function<bool()> disconnectOnDone;
};

/// One check over the ticked accounts: GO, the staggered start timers, the
/// counting of Done, the end-of-cycle steps and the periodic check. It holds
/// no widgets; the window shows what it reports.
class CheckCycle : public QObject
{
    Q_OBJECT
public:
    enum class GoResult { Started, NotConnected, Disconnected };

    CheckCycle(const std::array<PopSession *, 6> &sessions, CycleServices services, QObject *parent = nullptr);
    ~CheckCycle() override;

    /// GO: starts a check of every ticked account, or, while one runs, hangs
    /// up and resets without stopping the sessions.
    GoResult GO();
    /// Stop: every ticked session ends at once; then the reset.
    void StopAll();
    /// Back to idle (`checking` false); the sessions go on.
    void reset();
    /// The periodic timer's tick: a check unless one runs or the user has a
    /// question open.
    void OnCheckTimer();
    void Timer_Timer(int Index);
    void mail_Done(int Index);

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
    /// Every started session has ended and the reset is done. `newMail`:
    /// the ticked accounts now hold more messages than before the check.
    void cycleEnded(bool newMail);

private:
    bool connected() const;
    void hangUp();

    std::array<PopSession *, 6> m_sessions;
    CycleServices m_services;
    std::array<QTimer *, 6> m_timer {};
};
