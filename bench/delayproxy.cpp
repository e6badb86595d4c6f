/*
 * Runs a TCP proxy on a thread of its own: bytes from a client go upstream at once, while each
 * chunk read from the upstream is held for a fixed delay before it is passed to the client. begin
 * starts the thread and blocks until run has tried to listen, returning the port, or 0 when
 * listening failed. Each accepted connection gets a DelayLink, a child of the thread's server,
 * which owns both sockets and keeps a queue of chunks with due times, released by a single timer.
 */
#include "delayproxy.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace bench {

DelayProxy::DelayProxy(quint16 upstreamPort, int delayMs, QObject *parent)
    : QThread(parent)
    , m_upstreamPort(upstreamPort)
    , m_delayMs(delayMs)
{ }

DelayProxy::~DelayProxy()
{
    quit();
    wait();
}

quint16 DelayProxy::begin()
{
    start();
    // The semaphore makes sure run has set m_port, or given up, before it is read here.
    m_ready.acquire();
    return m_port;
}

void DelayProxy::run()
{
    QTcpServer server;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *client = server.nextPendingConnection())
            new DelayLink(client, m_upstreamPort, m_delayMs, &server);
    });
    if (server.listen(QHostAddress::LocalHost, 0))
        m_port = server.serverPort();
    m_ready.release();
    if (m_port != 0)
        exec();
}

DelayLink::DelayLink(QTcpSocket *client, quint16 upstreamPort, int delayMs, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_upstream(new QTcpSocket(this))
    , m_delayMs(delayMs)
{
    // Reparenting the client ties its lifetime to this link, so deleteLater frees both sockets.
    m_client->setParent(this);
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &DelayLink::release);
    connect(m_client, &QTcpSocket::readyRead, this, [this] {
        const QByteArray data = m_client->readAll();
        // Client data that arrives before the upstream connection is up waits in m_toServer and is
        // written out on connected.
        if (m_upstream->state() == QAbstractSocket::ConnectedState)
            m_upstream->write(data);
        else
            m_toServer += data;
    });
    connect(m_client, &QTcpSocket::disconnected, this, [this] {
        m_upstream->disconnectFromHost();
        deleteLater();
    });
    connect(m_upstream, &QTcpSocket::connected, this, [this] {
        m_upstream->write(m_toServer);
        m_toServer.clear();
    });
    connect(m_upstream, &QTcpSocket::readyRead, this, &DelayLink::fromServer);
    connect(m_upstream, &QTcpSocket::disconnected, this, [this] {
        m_serverGone = true;
        finishIfDrained();
    });
    m_upstream->connectToHost(QHostAddress::LocalHost, upstreamPort);
}

void DelayLink::fromServer()
{
    const QByteArray data = m_upstream->readAll();
    if (data.isEmpty())
        return;
    // The due time is the arrival time plus the delay: a chunk read at 250 ms with a 100 ms delay
    // is due at 350 ms. Since chunks are queued in arrival order, their due times never decrease.
    m_queue.push_back({ m_clock.elapsed() + m_delayMs, data });
    // Only one timer serves the whole queue; it is started here only when idle, and release
    // re-arms it for the next chunk.
    if (!m_timer.isActive())
        m_timer.start(int(std::max<qint64>(0, m_queue.front().dueMs - m_clock.elapsed())));
}

void DelayLink::release()
{
    const qint64 now = m_clock.elapsed();
    // Every chunk that has come due is sent, so several chunks with the same due time go out
    // together.
    while (!m_queue.empty() && m_queue.front().dueMs <= now) {
        m_client->write(m_queue.front().data);
        m_queue.pop_front();
    }
    if (!m_queue.empty())
        m_timer.start(int(std::max<qint64>(0, m_queue.front().dueMs - now)));
    // A server hang-up is passed on only once the queue is empty.
    finishIfDrained();
}

void DelayLink::finishIfDrained()
{
    // The server's hang-up reaches the client after the last delayed piece.
    if (m_serverGone && m_queue.empty())
        m_client->disconnectFromHost();
}

} // namespace bench
