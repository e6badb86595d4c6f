#include "socket.h"

#include "certinfo.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Made when used, in the language of the moment.
QString notTrusted(const QString &why)
{
    return QCoreApplication::translate("Socket", "Certificate not trusted: %1").arg(why);
}
QString handshakeFailed(const QString &why)
{
    return QCoreApplication::translate("Socket", "TLS handshake failed: %1").arg(why);
}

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
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &TcpSocket::onConnectTimeout);
    newSocket(false);
}

TcpSocket::~TcpSocket()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void TcpSocket::dropSocket()
{
    QTcpSocket *old = m_socket;
    if (!old)
        return;
    old->disconnect(this);
    old->abort();
    old->deleteLater();
    old->setParent(nullptr);
    m_socket = nullptr;
    m_ssl = nullptr;
}

// Each connection gets a socket of its own, so a closed connection can never
// report late events into the next one.
void TcpSocket::newSocket(bool tls)
{
    dropSocket();
    m_connectTimer.stop();
    ++m_generation;
    m_tlsFailed = false;
    m_hungUp = false;
    m_certificateProblem.clear();
    m_received.clear();
    m_unsent.clear();
    if (tls) {
        m_ssl = new QSslSocket(this);
        m_socket = m_ssl;
    } else {
        m_socket = new QTcpSocket(this);
    }
    watchSocket();
}

void TcpSocket::watchSocket()
{
    if (m_ssl) {
        // Only data that came through the handshake is announced.
        connect(m_ssl, &QSslSocket::readyRead, this, [this] { emit DataArrival(m_ssl->bytesAvailable()); });
        connect(m_ssl, &QSslSocket::sslErrors, this, &TcpSocket::onSslErrors);
        connect(m_ssl, &QSslSocket::encrypted, this, &TcpSocket::onEncrypted);
    } else {
        connect(m_socket, &QTcpSocket::readyRead, this, &TcpSocket::onPlainReadyRead);
    }
    connect(m_socket, &QTcpSocket::connected, this, &TcpSocket::onConnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this,
        [this](QAbstractSocket::SocketError error) { onSocketError(int(error)); });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        if (!m_tlsFailed && !m_hungUp) {
            m_hungUp = true;
            emit Disconnected();
        }
    });
}

void TcpSocket::onPlainReadyRead()
{
    // Unbuffered, so each announcement is one read straight from the kernel
    // into bytes of the reply's own size; a full buffer is read again, up
    // to a bound, and the rest waits for the next round of the event loop.
    constexpr qint64 Chunk = 16 * 1024;
    char buffer[Chunk];
    for (int round = 0; round < 4; ++round) {
        const qint64 got = m_socket->read(buffer, Chunk);
        if (got < 0) {
            onPlainFailed();
            break;
        }
        // Taken whole as one reply, these bytes are kept as they are: an
        // exact fit, not a growing buffer.
        if (m_received.isEmpty())
            m_received = QByteArray(buffer, got);
        else
            m_received.append(buffer, got);
        if (got < Chunk)
            break;
    }
    if (!m_received.isEmpty())
        emit DataArrival(m_received.size());
}

void TcpSocket::onPlainFailed()
{
    // Qt ends an unbuffered connection silently when a read finds its end
    // or a write fails: the news is ours to give, from the event loop and
    // after whatever data came before it.
    if (m_hungUp)
        return;
    const quint64 generation = m_generation;
    const int error = int(m_socket->error());
    const QString text = m_socket->errorString();
    QMetaObject::invokeMethod(
        this,
        [this, generation, error, text] {
            if (generation != m_generation || m_hungUp)
                return;
            m_hungUp = true;
            // Closed for Qt as well, so that State() reads 0.
            m_socket->abort();
            if (error == QAbstractSocket::RemoteHostClosedError) {
                emit Disconnected();
                return;
            }
            m_errorText = text;
            emit Error(error, m_errorText);
        },
        Qt::QueuedConnection);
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
        const int fd = int(old->socketDescriptor());
        old->flush();
        // What Qt still holds went first; what was waiting for the event
        // loop comes after it.
        if (!m_unsent.isEmpty() && fd >= 0 && old->bytesToWrite() == 0)
            ::send(fd, m_unsent.constData(), size_t(m_unsent.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (fd >= 0) {
            ::shutdown(fd, SHUT_WR);
            char sink[4096];
            while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
        }
    }
    newSocket(false);
}

void TcpSocket::setLocalPort(quint16 port)
{
    m_localPort = port;
}

void TcpSocket::Connect(const QString &host, quint16 port)
{
    m_errorText.clear();
    m_peerCertificate.clear();
    if (m_ssl || m_socket->state() != QAbstractSocket::UnconnectedState)
        newSocket(false);
    if (m_localPort != 0)
        m_socket->bind(QHostAddress::Any, m_localPort);
    m_socket->connectToHost(host, port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    startConnecting();
}

void TcpSocket::startConnecting()
{
    m_connectTimer.start(m_connectTimeout);
}

void TcpSocket::onConnected()
{
    m_connectTimer.stop();
    // A peer gone without a word (a dead router, a lost NAT entry) would
    // otherwise leave a quiet connection open for ever.
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const int fd = int(m_socket->socketDescriptor());
    if (fd < 0)
        return;
    for (const auto &[option, value] : { std::pair { TCP_KEEPIDLE, KeepAliveIdleSeconds },
             std::pair { TCP_KEEPINTVL, KeepAliveIntervalSeconds },
             std::pair { TCP_KEEPCNT, KeepAliveProbes } })
        ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}

void TcpSocket::onConnectTimeout()
{
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        return;
    // The attempt is dropped whole; a fresh socket waits for the next one.
    newSocket(m_ssl != nullptr);
    m_errorText = QCoreApplication::translate("Socket", "Connection timed out");
    emit Error(int(QAbstractSocket::SocketTimeoutError), m_errorText);
}

qintptr TcpSocket::socketDescriptor() const
{
    return m_socket->socketDescriptor();
}

bool TcpSocket::SendData(const QByteArray &data)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    if (m_ssl)
        return m_ssl->write(data) == data.size();
    QByteArrayView rest(data);
    if (m_unsent.isEmpty() && m_socket->bytesToWrite() == 0) {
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
    if (m_unsent.isEmpty())
        flushLater();
    m_unsent.append(rest);
    return true;
}

void TcpSocket::flushLater()
{
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (generation != m_generation || m_unsent.isEmpty())
                return;
            // An unbuffered socket writes what the kernel takes now and
            // keeps the rest for its write notifier.
            const QByteArray unsent = std::exchange(m_unsent, QByteArray());
            // Qt drops an unbuffered connection silently when a write
            // fails, and then nothing would ever end it.
            if (m_socket->write(unsent) < 0)
                onPlainFailed();
        },
        Qt::QueuedConnection);
}

QByteArray TcpSocket::GetData()
{
    if (m_ssl)
        return m_ssl->readAll();
    return std::exchange(m_received, QByteArray());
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
    if (!m_ssl || m_socket->state() != QAbstractSocket::UnconnectedState)
        newSocket(true);
    if (!prepareTls(peerName.isEmpty() ? host : peerName, trustedSha256))
        return;
    if (m_localPort != 0)
        m_socket->bind(QHostAddress::Any, m_localPort);
    m_ssl->connectToHostEncrypted(host, port);
    startConnecting();
}

void TcpSocket::StartTls(const QString &peerName, const QByteArray &trustedSha256)
{
    m_peerCertificate.clear();
    const QString name = peerName.isEmpty() ? m_socket->peerName() : peerName;
    if (!m_ssl && QSslSocket::supportsSsl()) {
        // The plaintext socket hands its connection to a TLS-capable one: a
        // copy of the descriptor goes over, so dropping the old socket closes
        // nothing on the wire.
        const int fd = int(m_socket->socketDescriptor());
        const int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        newSocket(true);
        if (copy < 0 || !m_ssl->setSocketDescriptor(copy)) {
            if (copy >= 0)
                ::close(copy);
            failTlsLater(handshakeFailed(
                QCoreApplication::translate("Socket", "the connection could not be handed over")));
            return;
        }
    }
    if (!prepareTls(name, trustedSha256))
        return;
    m_ssl->startClientEncryption();
}

// False when TLS cannot run at all; the Error then follows from the event
// loop, and nothing goes out in plaintext instead.
bool TcpSocket::prepareTls(const QString &peerName, const QByteArray &trustedSha256)
{
    if (!QSslSocket::supportsSsl()) {
        failTlsLater(QCoreApplication::translate("Socket", "TLS is not available on this system"));
        return false;
    }
    m_peerName = bareName(peerName);
    m_trustedSha256 = trustedSha256;
    m_certificateProblem.clear();
    // Read afresh for each connection: the system's roots, and whatever the
    // process has set as its default since this socket was made.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_ssl->setSslConfiguration(config);
    // Qt sends this as SNI unless it is an address, and checks the
    // certificate against it.
    m_ssl->setPeerVerifyName(m_peerName);
    return true;
}

void TcpSocket::onSslErrors(const QList<QSslError> &errors)
{
    const QSslCertificate cert = m_ssl->peerCertificate();
    m_peerCertificate = cert.toDer();
    if (!m_trustedSha256.isEmpty() && certificateSha256(m_peerCertificate) == m_trustedSha256) {
        // The user trusts this very certificate: these errors, for it, and
        // no others.
        m_ssl->ignoreSslErrors(errors);
        return;
    }
    if (!errors.isEmpty())
        m_certificateProblem = errors.constFirst().errorString();
}

void TcpSocket::onEncrypted()
{
    const QSslCertificate cert = m_ssl->peerCertificate();
    m_peerCertificate = cert.toDer();
    const bool trusted
        = !m_trustedSha256.isEmpty() && certificateSha256(m_peerCertificate) == m_trustedSha256;
    if (!trusted && !addressMatches(cert, m_peerName)) {
        m_certificateProblem = QSslError(QSslError::HostNameMismatch, cert).errorString();
        m_socket->disconnect(this);
        m_socket->abort();
        failTls(int(QAbstractSocket::SslHandshakeFailedError), notTrusted(m_certificateProblem));
        return;
    }
    emit Encrypted();
}

void TcpSocket::onSocketError(int error)
{
    m_connectTimer.stop();
    // One report per connection: the close that follows a failed handshake
    // is no news.
    if (m_tlsFailed)
        return;
    // A server that closes the connection is not an error to the session.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    if (!m_certificateProblem.isEmpty()) {
        failTls(error, notTrusted(m_certificateProblem));
        return;
    }
    if (error == QAbstractSocket::SslHandshakeFailedError) {
        QString why = m_socket->errorString();
        // Qt's text says "handshake" already; ours leads with it. Qt's own
        // catalogue holds that lead, in the language of the moment.
        static const char *const qtText = "Error during SSL handshake: %1";
        const QString qtLead = QCoreApplication::translate("QSslSocket", qtText).arg(QString());
        if (why.startsWith(qtLead))
            why = why.mid(qtLead.size());
        // OpenSSL's words for a peer that answered in plain text.
        if (why.contains(QLatin1String("wrong version number")))
            why = QCoreApplication::translate(
                "Socket", "the server does not speak TLS on this port (try STARTTLS, or port 995)");
        failTls(error, handshakeFailed(why));
        return;
    }
    m_errorText = m_socket->errorString();
    emit Error(error, m_errorText);
}

void TcpSocket::failTlsLater(const QString &text)
{
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, text] {
            if (generation == m_generation)
                failTls(int(QAbstractSocket::SslInternalError), text);
        },
        Qt::QueuedConnection);
}

void TcpSocket::failTls(int number, const QString &text)
{
    m_tlsFailed = true;
    m_errorText = text;
    emit Error(number, text);
}

bool TcpSocket::isEncrypted() const
{
    return !m_tlsFailed && m_ssl && m_ssl->isEncrypted();
}

QByteArray TcpSocket::peerCertificate() const
{
    return m_peerCertificate;
}

bool TcpSocket::tlsAvailable() const
{
    return QSslSocket::supportsSsl();
}
