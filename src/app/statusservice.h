#pragma once

#include "statusbus.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>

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
    /// A check of the ticked accounts as the window's check command starts
    /// one; nothing while a check runs (the window's GO would disconnect it).
    void checkNow();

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

    frmMail &m_window;
    StatusBusObject *m_bus;
    QTimer m_updateTimer;
    /// Messages found new by each account's last check, and by push since.
    std::array<uint, 6> m_new {};
    QList<BusAccount> m_told;
};
