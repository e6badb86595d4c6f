#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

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

signals:
    void DataArrival(qint64 bytesTotal);
    void Error(int number, const QString &description);
};

/// The product's socket on top of QTcpSocket.
class TcpSocket final : public Socket
{
    Q_OBJECT
public:
    explicit TcpSocket(QObject *parent = nullptr);
    ~TcpSocket() override;

    void Close() override;
    void setLocalPort(quint16 port) override;
    void Connect(const QString &host, quint16 port) override;
    bool SendData(const QByteArray &data) override;
    QByteArray GetData() override;
    int State() const override;
    QString errorText() const override;

private:
    void newSocket();

    QTcpSocket *m_socket = nullptr;
    quint16 m_localPort = 0;
    QString m_errorText;
};
