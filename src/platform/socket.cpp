#include "socket.h"

#include <QTcpSocket>

#include <sys/socket.h>

TcpSocket::TcpSocket(QObject *parent)
    : Socket(parent)
{
    newSocket();
}

TcpSocket::~TcpSocket()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

// Each connection gets a socket of its own, so a closed connection can never
// report late events into the next one.
void TcpSocket::newSocket()
{
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { emit DataArrival(m_socket->bytesAvailable()); });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A server that closes the connection is not an error to the session.
        if (error == QAbstractSocket::RemoteHostClosedError)
            return;
        m_errorText = m_socket->errorString();
        emit Error(int(error), m_errorText);
    });
}

void TcpSocket::Close()
{
    QTcpSocket *old = m_socket;
    old->disconnect(this);
    if (old->state() == QAbstractSocket::ConnectedState) {
        // The last command must still reach the server: hand it to the
        // kernel without running the event loop, send FIN after it, and drop
        // unread input so that closing does not turn into a reset that could
        // discard it at the peer.
        old->flush();
        const int fd = int(old->socketDescriptor());
        if (fd >= 0) {
            ::shutdown(fd, SHUT_WR);
            char sink[4096];
            while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
        }
    }
    old->abort();
    old->deleteLater();
    old->setParent(nullptr);
    newSocket();
}

void TcpSocket::setLocalPort(quint16 port)
{
    m_localPort = port;
}

void TcpSocket::Connect(const QString &host, quint16 port)
{
    m_errorText.clear();
    if (m_localPort != 0)
        m_socket->bind(QHostAddress::Any, m_localPort);
    m_socket->connectToHost(host, port);
}

bool TcpSocket::SendData(const QByteArray &data)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    const qint64 written = m_socket->write(data);
    if (written != data.size())
        return false;
    // Push it to the kernel now; a socket closed right afterwards must not
    // lose it.
    m_socket->flush();
    return true;
}

QByteArray TcpSocket::GetData()
{
    return m_socket->readAll();
}

int TcpSocket::State() const
{
    return int(m_socket->state());
}

QString TcpSocket::errorText() const
{
    return m_errorText;
}
