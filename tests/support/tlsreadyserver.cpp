/*
 * Accepts connections as plaintext QSslSocket objects when enabled; otherwise QTcpServer handles
 * them.
 */
#include "tlsreadyserver.h"

#include <QSslSocket>

#include <unistd.h>

void TlsReadyServer::incomingConnection(qintptr handle)
{
    if (!m_sslSockets) {
        QTcpServer::incomingConnection(handle);
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        // The socket never took the descriptor, so it is closed here.
        delete socket;
        ::close(int(handle));
        return;
    }
    addPendingConnection(socket);
}
