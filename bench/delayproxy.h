#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

class QTcpSocket;

namespace bench {

/// A slow link: a TCP proxy that holds every piece the server sends for a
/// fixed delay before passing it on, in order. What the client sends goes
/// through at once. It runs in a thread of its own, as a link would, so
/// the sessions' nested waits do not decide when it forwards.
class DelayProxy : public QThread
{
    Q_OBJECT
public:
    DelayProxy(quint16 upstreamPort, int delayMs, QObject *parent = nullptr);
    ~DelayProxy() override;
    /// Starts the thread and returns the port clients connect to (0 on failure).
    quint16 begin();

protected:
    void run() override;

private:
    quint16 m_upstreamPort;
    int m_delayMs;
    quint16 m_port = 0;
    QSemaphore m_ready;
};

/// One proxied connection; lives in the proxy's thread.
class DelayLink : public QObject
{
    Q_OBJECT
public:
    DelayLink(QTcpSocket *client, quint16 upstreamPort, int delayMs, QObject *parent);

private:
    void fromServer();
    void release();
    void finishIfDrained();

    struct Piece
    {
        qint64 dueMs;
        QByteArray data;
    };
    QTcpSocket *m_client;
    QTcpSocket *m_upstream;
    QByteArray m_toServer;
    std::deque<Piece> m_queue;
    QTimer m_timer;
    QElapsedTimer m_clock;
    int m_delayMs;
    bool m_serverGone = false;
};

} // namespace bench
