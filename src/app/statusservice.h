#pragma once

#include "statusbus.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <chrono>

class frmMail;
struct NewMail;

/// What the running program tells scripts and status bars on the session
/// bus: each configured account's count, news and state, a check on
/// request, and signals when any of it changes. It follows the window's
/// check cycle and strips; the window knows nothing of it.
class StatusService : public QObject
{
    Q_OBJECT
public:
    explicit StatusService(frmMail &window, QObject *parent = nullptr);
    ~StatusService() override;

    /// Takes the service's name on the session bus. False, with the reason
    /// in `problem`, when another program has the name; true with nothing
    /// done when there is no session bus.
    bool publish(QString *problem);

    /// The configured accounts as GetAccounts() answers.
    QList<BusAccount> accounts() const;
    /// A check of the ticked accounts as the periodic timer starts one:
    /// paused accounts stay paused, a server's least time between logins is
    /// kept, each strip does its chosen job. A request while a check runs is
    /// answered by that check. Within `checkSpacing()` of the last check's
    /// start it is folded: one check follows when the time is up, however
    /// many requests came meanwhile, unless another check starts first.
    void checkNow();
    /// The least time between the starts of checks that checkNow() makes;
    /// 10 s unless a test shortens or lengthens it.
    std::chrono::milliseconds checkSpacing() const { return m_checkSpacing; }
    void setCheckSpacing(std::chrono::milliseconds spacing);
    /// Whether a folded request waits for its check.
    bool checkRequested() const { return m_requestedCheck.isActive(); }

    /// One of "ok", "checking", "failed", "paused", "watching" for strip `Index`.
    QString state(int Index) const;

private:
    bool isConfigured(int Index) const;
    QString protocol(int Index) const;
    /// Compares with what was told last and raises the signals for what differs.
    void update();
    void scheduleUpdate();
    /// One NewMail signal for each message the cycle announces.
    void announce(const QList<NewMail> &found);
    /// The check a request asked for, as the periodic timer's tick.
    void runRequestedCheck();
    /// Arms the folded request for the end of the spacing.
    void armRequestedCheck();

    frmMail &m_window;
    StatusBusObject *m_bus;
    QTimer m_updateTimer;
    std::chrono::milliseconds m_checkSpacing { std::chrono::seconds(10) };
    /// Since the last check started or a request was carried out.
    QElapsedTimer m_sinceCheck;
    QTimer m_requestedCheck;
    /// Messages found new by each account's last check, and by push since.
    std::array<uint, 6> m_new {};
    QList<BusAccount> m_told;
};
