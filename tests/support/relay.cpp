/*
 * Relays TCP between loopback clients and one target host and port. Each accepted connection gets
 * a Link, which pairs the client socket with a freshly opened upstream socket. carry() moves bytes
 * according to the link's mode, and closed() forwards a close to the other side only while the
 * link passes. Links are never removed, so connectionCount() counts every connection ever
 * accepted.
 */
#include "relay.h"

#include <QTcpSocket>

#include <utility>

Relay::Relay(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &Relay::accept);
}

// Signals are cut before aborting, so the disconnected handlers do not run closed() during
// destruction.
Relay::~Relay()
{
    for (const auto &link : m_links) {
        for (QTcpSocket *socket : { link->client.data(), link->upstream.data() }) {
            if (socket) {
                socket->disconnect(this);
                socket->abort();
            }
        }
    }
}

bool Relay::listen(const QString &host, quint16 port)
{
    m_host = host;
    m_targetPort = port;
    // Port 0 lets the system choose a free port. The target is not contacted until a client
    // connects.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString Relay::serverName() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

void Relay::freeze()
{
    setMode(Mode::Frozen);
}

void Relay::blackHole()
{
    setMode(Mode::BlackHole);
}

void Relay::release()
{
    for (const auto &link : m_links) {
        // Only a frozen link holds anything. A black-holed link simply passes from now on, and the
        // bytes and close it swallowed stay lost.
        const bool frozen = link->mode == Mode::Frozen;
        link->mode = Mode::Pass;
        if (!frozen)
            continue;
        if (link->upstream && !link->heldToServer.isEmpty())
            link->upstream->write(std::exchange(link->heldToServer, QByteArray()));
        if (link->client && !link->heldToClient.isEmpty())
            link->client->write(std::exchange(link->heldToClient, QByteArray()));
        // A close held back goes on now, after the bytes before it.
        if (link->clientClosed)
            closed(link.get(), true);
        if (link->serverClosed)
            closed(link.get(), false);
    }
}

void Relay::setMode(Mode mode)
{
    for (const auto &link : m_links) {
        // Links already frozen or black-holed keep their mode, so blackHole() after freeze()
        // leaves the frozen links frozen.
        if (link->mode == Mode::Pass)
            link->mode = mode;
    }
}

void Relay::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        auto link = std::make_unique<Link>();
        // The lambdas may keep this raw pointer because the Link lives on the heap. A growing
        // vector moves only the unique_ptr, never the Link itself.
        Link *at = link.get();
        link->client = client;
        auto *upstream = new QTcpSocket(this);
        link->upstream = upstream;
        m_links.push_back(std::move(link));
        connect(client, &QTcpSocket::readyRead, this, [this, at] { carry(at, true); });
        connect(upstream, &QTcpSocket::readyRead, this, [this, at] { carry(at, false); });
        connect(client, &QTcpSocket::disconnected, this, [this, at] { closed(at, true); });
        connect(upstream, &QTcpSocket::disconnected, this, [this, at] { closed(at, false); });
        // What the client sends meanwhile waits in the socket's buffer.
        upstream->connectToHost(m_host, m_targetPort);
    }
}

void Relay::carry(Link *link, bool fromClient)
{
    QTcpSocket *from = fromClient ? link->client : link->upstream;
    QTcpSocket *to = fromClient ? link->upstream : link->client;
    if (!from)
        return;
    // Data is read even when the mode discards it, so nothing stays buffered in the socket.
    const QByteArray data = from->readAll();
    switch (link->mode) {
    case Mode::Pass:
        if (to)
            to->write(data);
        return;
    case Mode::Frozen:
        (fromClient ? link->heldToServer : link->heldToClient).append(data);
        break;
    case Mode::BlackHole:
        break;
    }
    if (fromClient)
        m_stoppedClientBytes += data.size();
}

void Relay::closed(Link *link, bool clientSide)
{
    (clientSide ? link->clientClosed : link->serverClosed) = true;
    // The flag is set in every mode, so release() can replay a close that came while the link was
    // frozen.
    if (link->mode != Mode::Pass)
        return;
    QTcpSocket *other = clientSide ? link->upstream : link->client;
    if (other && other->state() != QAbstractSocket::UnconnectedState)
        other->disconnectFromHost();
}
