#include "socket.h"

#include "certinfo.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

#include <sys/socket.h>

namespace {

const QString NotTrusted = QStringLiteral("Certificate not trusted: ");
const QString HandshakeFailed = QStringLiteral("TLS handshake failed: ");

// "[::1]" as people write it in a server name is the address ::1.
QString bareName(const QString &name)
{
    if (name.size() > 2 && name.startsWith(u'[') && name.endsWith(u']'))
        return name.mid(1, name.size() - 2);
    return name;
}

// An address is vouched for only by an address entry; Qt would also take the
// address written as a name or in the common name, which no certificate
// authority checks.
bool addressMatches(const QSslCertificate &cert, const QString &peerName)
{
    const QHostAddress address(peerName);
    if (address.isNull())
        return true;
    const auto names = cert.subjectAlternativeNames();
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (it.key() == QSsl::IpAddressEntry
            && QHostAddress(it.value()).isEqual(address, QHostAddress::StrictConversion))
            return true;
    }
    return false;
}

} // namespace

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
    ++m_generation;
    m_tlsFailed = false;
    m_certificateProblem.clear();
    m_socket = new QSslSocket(this);
    // Only data that came through the handshake (or plaintext data on a
    // plaintext connection) is announced.
    connect(m_socket, &QSslSocket::readyRead, this, [this] { emit DataArrival(m_socket->bytesAvailable()); });
    connect(m_socket, &QSslSocket::errorOccurred, this,
        [this](QAbstractSocket::SocketError error) { onSocketError(int(error)); });
    connect(m_socket, &QSslSocket::disconnected, this, [this] {
        if (!m_tlsFailed)
            emit Disconnected();
    });
    connect(m_socket, &QSslSocket::sslErrors, this, &TcpSocket::onSslErrors);
    connect(m_socket, &QSslSocket::encrypted, this, &TcpSocket::onEncrypted);
}

void TcpSocket::Close()
{
    QSslSocket *old = m_socket;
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
    m_peerCertificate.clear();
    if (m_localPort != 0)
        m_socket->bind(QHostAddress::Any, m_localPort);
    m_socket->connectToHost(host, port);
}

bool TcpSocket::SendData(const QByteArray &data)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    QByteArrayView rest(data);
    if (m_socket->mode() == QSslSocket::UnencryptedMode && m_socket->bytesToWrite() == 0) {
        // A command fits the kernel's buffer: handing it over directly spares
        // Qt's write notifier, which would be switched on and off again for
        // every command, each time waking the event loop.
        const int fd = int(m_socket->socketDescriptor());
        const ssize_t sent
            = fd < 0 ? -1 : ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == data.size())
            return true;
        if (sent > 0)
            rest = rest.sliced(sent);
    }
    // The rest (or, on an error, all of it) goes out from the event loop,
    // which also reports any failure: nothing is raised from inside this
    // call. Close() pushes out whatever is still waiting.
    return m_socket->write(rest.data(), rest.size()) == rest.size();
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

void TcpSocket::ConnectEncrypted(
    const QString &host, quint16 port, const QString &peerName, const QByteArray &trustedSha256)
{
    m_errorText.clear();
    m_peerCertificate.clear();
    if (!prepareTls(peerName.isEmpty() ? host : peerName, trustedSha256))
        return;
    if (m_localPort != 0)
        m_socket->bind(QHostAddress::Any, m_localPort);
    m_socket->connectToHostEncrypted(host, port);
}

void TcpSocket::StartTls(const QString &peerName, const QByteArray &trustedSha256)
{
    m_peerCertificate.clear();
    if (!prepareTls(peerName.isEmpty() ? m_socket->peerName() : peerName, trustedSha256))
        return;
    m_socket->startClientEncryption();
}

// False when TLS cannot run at all; the Error then follows from the event
// loop, and nothing goes out in plaintext instead.
bool TcpSocket::prepareTls(const QString &peerName, const QByteArray &trustedSha256)
{
    if (!QSslSocket::supportsSsl()) {
        const quint64 generation = m_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == m_generation)
                    failTls(int(QAbstractSocket::SslInternalError),
                        QStringLiteral("TLS is not available on this system"));
            },
            Qt::QueuedConnection);
        return false;
    }
    m_peerName = bareName(peerName);
    m_trustedSha256 = trustedSha256;
    m_certificateProblem.clear();
    // Read afresh for each connection: the system's roots, and whatever the
    // process has set as its default since this socket was made.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(config);
    // Qt sends this as SNI unless it is an address, and checks the
    // certificate against it.
    m_socket->setPeerVerifyName(m_peerName);
    return true;
}

void TcpSocket::onSslErrors(const QList<QSslError> &errors)
{
    const QSslCertificate cert = m_socket->peerCertificate();
    m_peerCertificate = cert.toDer();
    if (!m_trustedSha256.isEmpty() && certificateSha256(m_peerCertificate) == m_trustedSha256) {
        // The user trusts this very certificate: these errors, for it, and
        // no others.
        m_socket->ignoreSslErrors(errors);
        return;
    }
    if (!errors.isEmpty())
        m_certificateProblem = errors.constFirst().errorString();
}

void TcpSocket::onEncrypted()
{
    const QSslCertificate cert = m_socket->peerCertificate();
    m_peerCertificate = cert.toDer();
    const bool trusted
        = !m_trustedSha256.isEmpty() && certificateSha256(m_peerCertificate) == m_trustedSha256;
    if (!trusted && !addressMatches(cert, m_peerName)) {
        m_certificateProblem = QSslError(QSslError::HostNameMismatch, cert).errorString();
        m_socket->disconnect(this);
        m_socket->abort();
        failTls(int(QAbstractSocket::SslHandshakeFailedError), NotTrusted + m_certificateProblem);
        return;
    }
    emit Encrypted();
}

void TcpSocket::onSocketError(int error)
{
    // One report per connection: the close that follows a failed handshake
    // is no news.
    if (m_tlsFailed)
        return;
    // A server that closes the connection is not an error to the session.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    if (!m_certificateProblem.isEmpty()) {
        failTls(error, NotTrusted + m_certificateProblem);
        return;
    }
    if (error == QAbstractSocket::SslHandshakeFailedError) {
        QString why = m_socket->errorString();
        // Qt's text says "handshake" already; ours leads with it.
        const QString qtLead = QStringLiteral("Error during SSL handshake: ");
        if (why.startsWith(qtLead))
            why = why.mid(qtLead.size());
        // OpenSSL's words for a peer that answered in plain text.
        if (why.contains(QLatin1String("wrong version number")))
            why = QStringLiteral("the server does not speak TLS on this port (try STARTTLS, or port 995)");
        failTls(error, HandshakeFailed + why);
        return;
    }
    m_errorText = m_socket->errorString();
    emit Error(error, m_errorText);
}

void TcpSocket::failTls(int number, const QString &text)
{
    m_tlsFailed = true;
    m_errorText = text;
    emit Error(number, text);
}

bool TcpSocket::isEncrypted() const
{
    return !m_tlsFailed && m_socket->isEncrypted();
}

QByteArray TcpSocket::peerCertificate() const
{
    return m_peerCertificate;
}

bool TcpSocket::tlsAvailable() const
{
    return QSslSocket::supportsSsl();
}
