/*
 * Runs a tiny HTTPS responder inside the test process. listen() puts a QSslServer on a free
 * loopback port with the given certificate, and onConnection() handles each accepted socket. For
 * each socket, incoming bytes pile up until the blank line that ends the head. The head is
 * recorded, the path without its query picks a stored Answer (or 404), and one reply is written
 * before the server closes the connection.
 */
#include "httpsfileserver.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>

HttpsFileServer::HttpsFileServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QSslServer::pendingConnectionAvailable, this, &HttpsFileServer::onConnection);
}

bool HttpsFileServer::listen(const QSslCertificate &certificate, const QSslKey &key)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate);
    config.setPrivateKey(key);
    // Clients are not asked for a certificate.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(config);
    // Port 0 lets the system pick a free port, and port() reads it back afterwards.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void HttpsFileServer::onConnection()
{
    while (m_server.hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection());
        if (!socket)
            continue;
        // The disconnectFromHost() after the reply leads to this signal, so each socket frees
        // itself once it has answered.
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // The request head collects here until its blank line.
        auto head = std::make_shared<QByteArray>();
        // The shared_ptr lets the copy of this lambda held by the connection and the direct call
        // below use one buffer.
        const auto onData = [this, socket, head] {
            head->append(socket->readAll());
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray request = head->left(end);
            m_requests.append(request);
            // The path is the second space-separated word of the request line. For "GET /a?x=1
            // HTTP/1.1" that is /a?x=1, and the next line cuts it to /a.
            QByteArray path = request.split(' ').value(1);
            path = path.left(path.indexOf('?') < 0 ? path.size() : path.indexOf('?'));
            // A path nobody served gets status 404 with the body "not here" and a Content-Length.
            const Answer answer = m_answers.value(path, Answer { 404, "not here", {}, true });
            // The reason phrase is the same whatever the status.
            QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + " Whatever\r\n";
            reply += "Connection: close\r\nContent-Type: text/xml\r\n";
            if (answer.withLength)
                reply += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
            for (const QByteArray &h : answer.headers)
                reply += h + "\r\n";
            reply += "\r\n" + answer.body;
            socket->write(reply);
            socket->disconnectFromHost();
        };
        connect(socket, &QSslSocket::readyRead, this, onData);
        // The request may have come with the handshake already.
        if (socket->bytesAvailable() > 0)
            onData();
    }
}
