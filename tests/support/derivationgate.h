#pragma once

#include "saslclient.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <atomic>

/// Holds SaslClient's SCRAM key derivation where it runs until the test
/// opens the gate from its event loop. On a worker thread that costs the
/// loop nothing; on the loop's own thread it would hold the one thing that
/// can open the gate, so the gate gives up after a bound and records that
/// it was never opened. Tests for a derivation that must not start look at
/// runs().
class DerivationGate
{
public:
    static constexpr int BoundMs = 10000;

    DerivationGate()
    {
        SaslClient::setDerivationHook([this](int iterations) {
            m_iterations = iterations;
            m_offLoopThread = QThread::currentThread() != QCoreApplication::instance()->thread();
            ++m_runs;
            m_waiting = true;
            m_opened = m_gate.tryAcquire(1, BoundMs);
            m_waiting = false;
        });
    }
    ~DerivationGate()
    {
        // No worker may be left holding this gate.
        m_gate.release(1000);
        QThreadPool::globalInstance()->waitForDone();
        SaslClient::setDerivationHook({});
    }
    DerivationGate(const DerivationGate &) = delete;
    DerivationGate &operator=(const DerivationGate &) = delete;

    /// A derivation is held at the gate now.
    bool waiting() const { return m_waiting; }
    void open() { m_gate.release(); }
    /// The last derivation went on because the gate was opened, not
    /// because its bound ran out.
    bool opened() const { return m_opened; }
    bool offLoopThread() const { return m_offLoopThread; }
    int runs() const { return m_runs; }
    int iterations() const { return m_iterations; }

private:
    QSemaphore m_gate;
    std::atomic<bool> m_waiting = false;
    std::atomic<bool> m_opened = false;
    std::atomic<bool> m_offLoopThread = false;
    std::atomic<int> m_runs = 0;
    std::atomic<int> m_iterations = 0;
};
