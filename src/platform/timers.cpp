/*
 * Runs a repeating timer on one single-shot QTimer, splitting each period into legs no longer than
 * an int interval; each timeout arms the next leg, and fire() runs only once a whole period has
 * passed.
 */
#include "timers.h"

#include <QTimer>

#include <limits>

QtPeriodicTimer::QtPeriodicTimer()
    : m_timer(new QTimer)
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(m_timer, &QTimer::timeout, [this] {
        if (m_remaining > 0) {
            armLeg();
            return;
        }
        // Re-armed before fire(), so a callback that calls stop() or start() has the last word.
        m_remaining = m_period;
        armLeg();
        fire();
    });
}

QtPeriodicTimer::~QtPeriodicTimer()
{
    delete m_timer;
}

void QtPeriodicTimer::start(qint64 periodMs)
{
    m_period = periodMs;
    m_remaining = periodMs;
    armLeg();
}

void QtPeriodicTimer::armLeg()
{
    // A period of 3,000,000,000 ms runs as legs of 2,147,483,647 and 852,516,353 ms.
    const qint64 leg = std::min<qint64>(m_remaining, std::numeric_limits<int>::max());
    m_remaining -= leg;
    m_timer->start(int(leg));
}

void QtPeriodicTimer::stop()
{
    m_timer->stop();
}

bool QtPeriodicTimer::isActive() const
{
    return m_timer->isActive();
}

qint64 QtPeriodicTimer::period() const
{
    return m_timer->isActive() ? m_period : 0;
}
