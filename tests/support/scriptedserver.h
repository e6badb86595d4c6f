#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <functional>

#include "tlsreadyserver.h"

class QTcpSocket;
class QTimer;
class Socket;

/// A scripted mail server inside the test process, listening on a free
/// loopback port. Each accepted connection runs the next queued scenario, a
/// list of steps written as text:
///
///   "S: text"   send text followed by CR LF
///   "R: bytes"  send the bytes exactly as given (no line end added)
///   "C: line"   expect exactly this line from the client; a line that
///               begins with "$tag " matches any tag there and remembers
///               it, and "$tag" in a later "S:" or "R:" step stands for it
///   "C~ text"   expect a line that begins with text (as "C:" otherwise)
///   "compute"   send what the responder makes of the client's last line
///               (for answers that depend on what the client chose)
///   "garbage"   send a few bytes that are no reply of the protocol
///   "stall"     send nothing more, keep the connection open
///   "pause N"   wait N milliseconds before the next step (after the
///               client has taken what was sent before)
///   "trickle"   send one byte ("x") every 100 ms and nothing else, for ever
///   "hangup"    close the connection gracefully (FIN)
///   "reset"     abort the connection with RST
///   "starttls"  begin the server's side of the TLS handshake at once after
///               the step before (as after "+OK" to STLS); the script goes
///               on when the handshake has succeeded
///   "tls-stall" take no part in a TLS handshake: the client's bytes are
///               read and dropped, the connection stays open
///
/// With setImplicitTls() every connection starts with the server's side of
/// the handshake and its script begins when that has succeeded (unless the
/// script begins with "tls-stall").
///
/// Consecutive "S:"/"R:" steps are separate writes, so a reply can be split
/// anywhere. Each write happens on a later event-loop turn than the previous
/// one; with watchClient() it also waits until the client has taken every
/// byte written so far, so every piece reaches the client as an arrival of
/// its own. Client lines are matched in order against "C:" steps; a line that
/// comes while the server is still sending waits for its "C:" step.
/// Everything runs in the thread's event loop, the same loop that drives the
/// sessions talking to it, so client and server share one thread.
class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    /// `garbage`: what the "garbage" step sends.
    explicit ScriptedServer(QByteArray garbage, QObject *parent = nullptr);
    ~ScriptedServer() override;

    /// Listens on a free port of `address`; false when that fails.
    bool listen(const QHostAddress &address = QHostAddress::LocalHost);
    quint16 port() const;
    /// "127.0.0.1:PORT" or "[::1]:PORT", ready for a session's ServerName.
    QString serverName() const;

    /// Queues the script of the next connection.
    void addScenario(const QList<QByteArray> &steps);
    /// Drops the scripts no connection has taken yet.
    void clearScenarios();
    /// The certificate and key (PEM files) TLS is served with; false when
    /// they cannot be read. Connections accepted from then on can do TLS.
    bool setTlsCertificate(const QString &certPath, const QString &keyPath);
    /// Connections accepted from now on speak TLS from their first byte.
    void setImplicitTls(bool on) { m_implicitTls = on; }
    /// True when the newest connection has finished a TLS handshake.
    bool encrypted() const;

    /// What a "compute" step sends: made from the client's last line, sent
    /// as it is (no line end added).
    void setResponder(std::function<QByteArray(const QByteArray &lastLine)> responder)
    {
        m_responder = std::move(responder);
    }

    /// Counts the bytes this client socket receives, to pace split replies.
    void watchClient(Socket *client);

    /// Every complete line the client sent, over all connections.
    QStringList clientLines() const;
    /// The lines the client sent on one connection (from 0).
    QStringList clientLines(int connection) const;
    int connectionCount() const { return m_connections.size(); }
    /// Lines that differed from their "C:" step, connections without a
    /// scenario, and client lines after the end of a script.
    QStringList mismatches() const { return m_mismatches; }
    /// True when the client of the newest connection has closed it (or the
    /// server did); every line it sent has been recorded by then.
    bool clientClosed() const;
    /// True when the newest connection ran its script to the end (a final
    /// hang-up, reset or stall is not needed once the client has closed).
    bool scenarioFinished() const;
    /// Bytes written to the newest connection so far.
    qint64 bytesWritten() const;

signals:
    /// A complete client line has arrived (before it is matched).
    void lineReceived(const QString &line);

protected:
    /// A connection that came with no script queued: a subclass that
    /// answers such connections itself takes the socket and returns true.
    virtual bool takeUnscripted(QTcpSocket *socket)
    {
        Q_UNUSED(socket);
        return false;
    }

private:
    struct Connection
    {
        QPointer<QTcpSocket> socket;
        QList<QByteArray> steps;
        int position = 0;
        QByteArray input;
        QList<QByteArray> pending;
        QStringList lines;
        qint64 written = 0;
        bool turnPassed = true;
        bool handshaking = false;
        bool encrypted = false;
        bool dropInput = false;
        bool stalled = false;
        bool pausing = false;
        bool closed = false;
        QByteArray tag;
        QByteArray lastLine;
    };

    void onNewConnection();
    void onReadyRead(int index);
    void advance();
    void scheduleAdvance(int delayMs);
    bool mayWrite() const;
    void write(const QByteArray &bytes);
    void startServerTls(int index);

    TlsReadyServer m_server;
    QSslCertificate m_certificate;
    QSslKey m_key;
    bool m_implicitTls = false;
    QList<QList<QByteArray>> m_scenarios;
    QList<Connection> m_connections;
    QStringList m_mismatches;
    QPointer<Socket> m_client;
    qint64 m_clientTaken = 0;
    QTimer *m_turnTimer;
    QByteArray m_garbage;
    std::function<QByteArray(const QByteArray &)> m_responder;
};

/// The scripted server speaking POP3: its garbage is no POP3 reply.
class FakePopServer : public ScriptedServer
{
    Q_OBJECT
public:
    explicit FakePopServer(QObject *parent = nullptr)
        : ScriptedServer(garbageBytes(), parent)
    { }
    /// A reply that is no POP3 reply.
    static QByteArray garbageBytes()
    {
        return QByteArrayLiteral("\x16\x03\x01 \x00 \xff\xfe garbage \x7f\r\n");
    }
};

/// The scripted server speaking IMAP: its garbage is no IMAP response.
class FakeImapServer : public ScriptedServer
{
    Q_OBJECT
public:
    explicit FakeImapServer(QObject *parent = nullptr)
        : ScriptedServer(garbageBytes(), parent)
    { }
    /// Bytes that are no IMAP response.
    static QByteArray garbageBytes()
    {
        return QByteArrayLiteral("\x16\x03\x01 \x00 \xff\xfe garbage) \x7f\r\n");
    }
};
