#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

class QSslError;
class QSslSocket;
class QTcpSocket;

/// The TCP client an account session talks through. Events are delivered
/// only through the event loop, never from inside a call.
class Socket : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Socket() override = default;

    /// Drops the connection at once. Afterwards State() reads 0 and no
    /// further events arrive for that connection. Pending outgoing data
    /// (a last QUIT) is flushed first.
    virtual void Close() = 0;
    virtual void setLocalPort(quint16 port) = 0;
    /// Returns at once; the outcome arrives as DataArrival or Error.
    virtual void Connect(const QString &host, quint16 port) = 0;
    /// Sends the bytes in one write; false when not connected.
    virtual bool SendData(const QByteArray &data) = 0;
    /// Hands over all received data not yet taken.
    virtual QByteArray GetData() = 0;
    /// 0 when closed, another value while connecting or connected.
    virtual int State() const = 0;
    /// A short text for the last error ("Connection refused", ...).
    virtual QString errorText() const = 0;

    /// Connects and starts TLS at once (the peer speaks TLS from its first
    /// byte). The certificate is checked against the system's trusted roots
    /// and `peerName` (SNI is sent for names; an address is checked against
    /// the certificate's address entries). A certificate whose SHA-256 over
    /// its DER form equals `trustedSha256` (32 raw bytes; empty: none) is
    /// accepted whatever its issuer, dates or name. Encrypted() follows a
    /// good handshake; any TLS failure is an Error with a text a person
    /// understands ("Certificate not trusted: ...").
    virtual void ConnectEncrypted(
        const QString &host, quint16 port, const QString &peerName, const QByteArray &trustedSha256)
        = 0;
    /// Starts TLS on the open plaintext connection (after the server's
    /// go-ahead); checked as ConnectEncrypted().
    virtual void StartTls(const QString &peerName, const QByteArray &trustedSha256) = 0;
    /// True once the handshake has succeeded on the current connection.
    virtual bool isEncrypted() const = 0;
    /// The DER form of the certificate the peer offered in the last
    /// handshake, also when it was refused; empty when none came.
    virtual QByteArray peerCertificate() const = 0;
    /// False when the TLS backend cannot be loaded at run time.
    virtual bool tlsAvailable() const = 0;

signals:
    void DataArrival(qint64 bytesTotal);
    void Error(int number, const QString &description);
    /// The peer closed the connection, also in the middle of a handshake
    /// (not raised by Close(), nor after the Error of a failed handshake).
    void Disconnected();
    /// The TLS handshake succeeded.
    void Encrypted();
};

/// The product's socket. A plaintext connection is a QTcpSocket read without
/// Qt's buffer (the session takes every byte as it comes anyway); TLS, from
/// the first byte or after STARTTLS, runs on a QSslSocket.
///
/// A connection that is not made within ConnectTimeoutSeconds fails with an
/// Error (a network that passes no traffic yet drops the attempt silently).
/// Every connection made has TCP keepalive on: after KeepAliveIdleSeconds
/// without traffic the kernel probes the peer KeepAliveProbes times,
/// KeepAliveIntervalSeconds apart, and a peer that never answers ends the
/// connection with an Error.
class TcpSocket final : public Socket
{
    Q_OBJECT
public:
    static constexpr int ConnectTimeoutSeconds = 10;
    static constexpr int KeepAliveIdleSeconds = 60;
    static constexpr int KeepAliveIntervalSeconds = 10;
    static constexpr int KeepAliveProbes = 3;

    explicit TcpSocket(QObject *parent = nullptr);
    ~TcpSocket() override;

    void Close() override;
    void setLocalPort(quint16 port) override;
    void Connect(const QString &host, quint16 port) override;
    bool SendData(const QByteArray &data) override;
    QByteArray GetData() override;
    int State() const override;
    QString errorText() const override;
    void ConnectEncrypted(
        const QString &host, quint16 port, const QString &peerName, const QByteArray &trustedSha256) override;
    void StartTls(const QString &peerName, const QByteArray &trustedSha256) override;
    bool isEncrypted() const override;
    QByteArray peerCertificate() const override;
    bool tlsAvailable() const override;

    /// How long a connection may take to be made: ConnectTimeoutSeconds
    /// unless a test shortened it.
    std::chrono::milliseconds connectTimeout() const { return m_connectTimeout; }
    void setConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }
    /// The descriptor of the current connection; -1 when there is none.
    qintptr socketDescriptor() const;

private:
    /// Replaces the socket with a fresh one, plain or TLS-capable; the old
    /// one says nothing more.
    void newSocket(bool tls);
    void dropSocket();
    void watchSocket();
    void onPlainReadyRead();
    /// The plaintext connection ended or failed, found by a read or a write.
    void onPlainFailed();
    void flushLater();
    bool prepareTls(const QString &peerName, const QByteArray &trustedSha256);
    void onSocketError(int error);
    void onSslErrors(const QList<QSslError> &errors);
    void onEncrypted();
    void failTls(int number, const QString &text);
    /// failTls() from the event loop, unless the connection has moved on.
    void failTlsLater(const QString &text);
    /// Starts the bound on the connection now being made.
    void startConnecting();
    /// The connection is made: its bound ends and keepalive goes on.
    void onConnected();
    void onConnectTimeout();

    QTcpSocket *m_socket = nullptr;
    /// The same object as m_socket when it is a QSslSocket, else null.
    QSslSocket *m_ssl = nullptr;
    /// Plaintext bytes read but not yet taken by GetData().
    QByteArray m_received;
    /// Plaintext bytes the kernel did not take at once; written from the
    /// event loop, so that a failure is reported from there.
    QByteArray m_unsent;
    quint16 m_localPort = 0;
    QTimer m_connectTimer;
    std::chrono::milliseconds m_connectTimeout { std::chrono::seconds(ConnectTimeoutSeconds) };
    QString m_errorText;
    QString m_peerName;
    QByteArray m_trustedSha256;
    QByteArray m_peerCertificate;
    // Why the certificate was refused; empty while none was.
    QString m_certificateProblem;
    // Counts sockets, so a queued report can tell it is still current.
    quint64 m_generation = 0;
    // A TLS failure has been reported; the connection says nothing more.
    bool m_tlsFailed = false;
    // The end of this connection has been reported.
    bool m_hungUp = false;
};
