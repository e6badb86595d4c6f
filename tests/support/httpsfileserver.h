#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>

/// A small HTTPS server inside the test process, on a free loopback port:
/// each request's path (without its query) is answered with what serve()
/// set for it, or 404, and the connection closes after the reply.
class HttpsFileServer : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        int status = 200;
        QByteArray body;
        /// Extra header lines, each without its line end.
        QList<QByteArray> headers;
        /// Sends a Content-Length header (off: the body ends at the close).
        bool withLength = true;
    };

    explicit HttpsFileServer(QObject *parent = nullptr);

    /// Listens on 127.0.0.1 with this certificate; false on failure.
    bool listen(const QSslCertificate &certificate, const QSslKey &key);
    quint16 port() const { return m_server.serverPort(); }

    void serve(const QByteArray &path, const Answer &answer) { m_answers.insert(path, answer); }
    /// Every request head received so far (request line and headers).
    QList<QByteArray> requests() const { return m_requests; }

private:
    void onConnection();

    QSslServer m_server;
    QMap<QByteArray, Answer> m_answers;
    QList<QByteArray> m_requests;
};
