#pragma once

// Shared by the session fuzz targets: no sockets, no real time.

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimerEvent>

#include <algorithm>
#include <vector>

/// Timers on a clock of its own: time passes only in advance(). No sockets
/// and no waiting; posted events are delivered when asked to process.
class VirtualClock final : public QAbstractEventDispatcher
{
public:
    bool processEvents(QEventLoop::ProcessEventsFlags) override
    {
        QCoreApplication::sendPostedEvents();
        return false;
    }
    void registerSocketNotifier(QSocketNotifier *) override { }
    void unregisterSocketNotifier(QSocketNotifier *) override { }
    void registerTimer(int timerId, qint64 interval, Qt::TimerType type, QObject *object) override
    {
        m_timers.push_back({ timerId, interval, type, object, m_now + interval });
    }
    bool unregisterTimer(int timerId) override
    {
        return std::erase_if(m_timers, [timerId](const Timer &t) { return t.id == timerId; }) > 0;
    }
    bool unregisterTimers(QObject *object) override
    {
        return std::erase_if(m_timers, [object](const Timer &t) { return t.object == object; }) > 0;
    }
    QList<TimerInfo> registeredTimers(QObject *object) const override
    {
        QList<TimerInfo> list;
        for (const Timer &t : m_timers) {
            if (t.object == object)
                list.append(TimerInfo(t.id, int(t.interval), t.type));
        }
        return list;
    }
    int remainingTime(int timerId) override
    {
        for (const Timer &t : m_timers) {
            if (t.id == timerId)
                return int(std::max<qint64>(0, t.due - m_now));
        }
        return -1;
    }
    void wakeUp() override { }
    void interrupt() override { }

    qint64 now() const { return m_now; }
    bool hasTimers() const { return !m_timers.empty(); }

    /// Moves the clock on by `ms`, firing every timer that falls due on the
    /// way, in the order they fall due.
    void advance(qint64 ms) { advanceTo(m_now + ms); }

    /// Moves the clock to the next timer and fires it; false when none.
    bool fireNext()
    {
        if (m_timers.empty())
            return false;
        advanceTo(earliest()->due);
        return true;
    }

private:
    struct Timer
    {
        int id;
        qint64 interval;
        Qt::TimerType type;
        QObject *object;
        qint64 due;
    };

    std::vector<Timer>::iterator earliest()
    {
        return std::min_element(
            m_timers.begin(), m_timers.end(), [](const Timer &a, const Timer &b) { return a.due < b.due; });
    }

    void advanceTo(qint64 target)
    {
        while (!m_timers.empty()) {
            auto next = earliest();
            if (next->due > target)
                break;
            m_now = next->due;
            // As a real dispatcher does: a repeating timer is due again one
            // interval on; a single-shot one removes itself when it fires.
            next->due = m_now + std::max<qint64>(1, next->interval);
            QTimerEvent event(next->id);
            QCoreApplication::sendEvent(next->object, &event);
        }
        m_now = std::max(m_now, target);
    }

    std::vector<Timer> m_timers;
    qint64 m_now = 0;
};
