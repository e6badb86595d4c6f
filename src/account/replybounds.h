#pragma once

#include <QTimer>

#include <functional>

/// The two bounds on a reply a session awaits: so many seconds without
/// data, and ReplyBoundFactor times that for the whole reply however slowly
/// it trickles in. Both are deadlines read when one timer goes off, so a
/// piece of data or a reply costs a clock read, not a timer restart.
class ReplyBounds
{
public:
    static constexpr int ReplyBoundFactor = 10;

    /// `expired` runs when a bound has run out (from the event loop).
    explicit ReplyBounds(std::function<void()> expired);

    /// Starts both bounds for the reply now awaited; `seconds` <= 0 sets
    /// none.
    void arm(int seconds);
    /// Lifts the bounds; the timer may run on and then finds nothing to do,
    /// which costs less than stopping it after every reply.
    void lift() { m_armed = false; }
    bool armed() const { return m_armed; }
    /// Data came for the awaited reply: the silence starts again.
    void dataArrived()
    {
        if (m_armed)
            m_lastDataMs = clockMs();
    }
    /// Lifts the bounds and stops the timer: a closed session keeps none.
    void stop();

private:
    void check();
    /// Milliseconds on the clock of the event loop's timers, read through
    /// the timer itself: any event dispatcher, also one that keeps time of
    /// its own, sees the bounds as the timer does.
    qint64 clockMs() const;
    void startTimer(qint64 ms);

    std::function<void()> m_expired;
    QTimer m_timer;
    qint64 m_timerStartMs = 0;
    qint64 m_timerIntervalMs = 0;
    bool m_armed = false;
    int m_seconds = 0;
    qint64 m_lastDataMs = 0;
    qint64 m_replyStartMs = 0;
};
