#pragma once

#include <QtGlobal>

#include <functional>

/// A repeating timer the owner can stop and restart with a new period; the
/// periodic mail check runs on one. Tests fire it by hand.
class PeriodicTimer
{
public:
    virtual ~PeriodicTimer() = default;
    /// (Re)starts with `periodMs`; the period counts from now.
    virtual void start(qint64 periodMs) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    virtual qint64 period() const = 0;
    void setCallback(std::function<void()> callback) { m_callback = std::move(callback); }

protected:
    void fire()
    {
        if (m_callback)
            m_callback();
    }

private:
    std::function<void()> m_callback;
};

class QTimer;

/// The program's periodic timer, a QTimer. Periods beyond what one QTimer
/// interval holds are split into legs, so long intervals still fire on time.
class QtPeriodicTimer final : public PeriodicTimer
{
public:
    QtPeriodicTimer();
    ~QtPeriodicTimer() override;
    void start(qint64 periodMs) override;
    void stop() override;
    bool isActive() const override;
    qint64 period() const override;

private:
    void armLeg();

    QTimer *m_timer;
    qint64 m_period = 0;
    qint64 m_remaining = 0;
};

/// A periodic timer that fires only when told; for tests.
class ManualPeriodicTimer final : public PeriodicTimer
{
public:
    void start(qint64 periodMs) override
    {
        m_period = periodMs;
        m_active = true;
        ++m_starts;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    qint64 period() const override { return m_active ? m_period : 0; }
    int starts() const { return m_starts; }
    void trigger() { fire(); }

private:
    qint64 m_period = 0;
    bool m_active = false;
    int m_starts = 0;
};
