#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <memory>
#include <vector>

class QTcpSocket;

/// A TCP relay on loopback in front of a server, for the ways a network goes
/// quiet without a word. It passes bytes both ways until told otherwise:
///   freeze()    holds what either side sends and keeps both connections
///               open, as a network that stalls and comes back;
///   blackHole() drops what either side sends, a close included, as a link
///               whose NAT entry or router is gone;
///   release()   passes again, first what a frozen link held (what a
///               black hole dropped stays lost).
/// Each applies to the connections open at that moment; later connections
/// pass, as a new path through the network would. Runs in the caller's
/// event loop, the same loop that drives the sessions.
class Relay : public QObject
{
    Q_OBJECT
public:
    explicit Relay(QObject *parent = nullptr);
    ~Relay() override;

    /// Listens on a free loopback port and relays to `host`:`port`; false
    /// when that fails.
    bool listen(const QString &host, quint16 port);
    quint16 port() const { return m_server.serverPort(); }
    /// "127.0.0.1:PORT", ready for a session's ServerName.
    QString serverName() const;

    void freeze();
    void blackHole();
    void release();

    /// Connections accepted so far.
    int connectionCount() const { return int(m_links.size()); }
    /// Bytes the clients sent that a frozen link holds or a black hole
    /// dropped, over all connections.
    qint64 stoppedClientBytes() const { return m_stoppedClientBytes; }

private:
    enum class Mode { Pass, Frozen, BlackHole };

    struct Link
    {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        Mode mode = Mode::Pass;
        QByteArray heldToServer;
        QByteArray heldToClient;
        bool clientClosed = false;
        bool serverClosed = false;
    };

    void accept();
    void carry(Link *link, bool fromClient);
    void closed(Link *link, bool clientSide);
    void setMode(Mode mode);

    QTcpServer m_server;
    QString m_host;
    quint16 m_targetPort = 0;
    std::vector<std::unique_ptr<Link>> m_links;
    qint64 m_stoppedClientBytes = 0;
};
