#include "replybounds.h"

#include <algorithm>
#include <limits>
#include <utility>

ReplyBounds::ReplyBounds(std::function<void()> expired)
    : m_expired(std::move(expired))
{
    m_timer.setSingleShot(true);
    // Its remaining time is the session's clock, so it must keep exact time.
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { check(); });
}

qint64 ReplyBounds::clockMs() const
{
    // Not running: it went off at the end of its interval, or no session
    // holds it and any start will do.
    if (!m_timer.isActive())
        return m_timerStartMs + m_timerIntervalMs;
    return m_timerStartMs + m_timerIntervalMs - m_timer.remainingTime();
}

void ReplyBounds::startTimer(qint64 ms)
{
    m_timerStartMs = clockMs();
    m_timerIntervalMs = std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max());
    m_timer.start(int(m_timerIntervalMs));
}

void ReplyBounds::arm(int seconds)
{
    if (seconds <= 0)
        return;
    m_armed = true;
    m_seconds = seconds;
    m_lastDataMs = m_replyStartMs = clockMs();
    if (!m_timer.isActive())
        startTimer(qint64(seconds) * 1000);
}

void ReplyBounds::stop()
{
    m_armed = false;
    m_timer.stop();
}

void ReplyBounds::check()
{
    if (!m_armed)
        return;
    const qint64 idleMs = qint64(m_seconds) * 1000;
    const qint64 due = std::min(m_lastDataMs + idleMs, m_replyStartMs + idleMs * ReplyBoundFactor);
    const qint64 now = clockMs();
    if (now >= due) {
        m_armed = false;
        m_expired();
        return;
    }
    startTimer(due - now);
}
