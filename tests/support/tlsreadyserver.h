#pragma once

#include <QTcpServer>

/// A TCP server that can hand out its connections as QSslSocket still in
/// plaintext, so the test server using it decides when, and whether, TLS
/// starts on each one (QSslServer would always start it at once).
class TlsReadyServer : public QTcpServer
{
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;

    /// On: connections accepted from now on are QSslSocket objects. Off
    /// (the default): plain QTcpSocket objects, exactly as QTcpServer makes
    /// them.
    void setSslSockets(bool on) { m_sslSockets = on; }
    bool sslSockets() const { return m_sslSockets; }

protected:
    void incomingConnection(qintptr handle) override;

private:
    bool m_sslSockets = false;
};
