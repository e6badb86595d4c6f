/*
 * Runs a scripted mail server. Each accepted socket becomes a Connection that takes the next
 * queued scenario, and advance() walks the newest connection's steps. onReadyRead() splits the
 * input into CR LF lines and queues them in pending for the "C:" steps. write() counts bytes and
 * restarts the turn timer, and mayWrite() holds the next write until that timer has fired and,
 * with a watched client, until the client has received everything written. Older connections still
 * record lines but are never advanced. Problems are collected as text in m_mismatches for the test
 * to inspect.
 */
#include "scriptedserver.h"

#include "socket.h"

#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

ScriptedServer::ScriptedServer(QByteArray garbage, QObject *parent)
    : QObject(parent)
    , m_turnTimer(new QTimer(this))
    , m_garbage(std::move(garbage))
{
    // One short timer tick between writes puts each piece on an event-loop
    // turn of its own.
    m_turnTimer->setSingleShot(true);
    m_turnTimer->setInterval(1);
    // The tick marks only the newest connection as ready, since that is the only one advance()
    // drives.
    connect(m_turnTimer, &QTimer::timeout, this, [this] {
        if (!m_connections.isEmpty())
            m_connections.last().turnPassed = true;
        advance();
    });
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedServer::onNewConnection);
}

ScriptedServer::~ScriptedServer()
{
    // Cutting the signals first keeps the disconnected handler from reading input and recording
    // mismatches while the server is being destroyed.
    for (Connection &c : m_connections) {
        if (c.socket) {
            c.socket->disconnect(this);
            c.socket->abort();
        }
    }
}

void ScriptedServer::clearScenarios()
{
    m_scenarios.clear();
}

bool ScriptedServer::listen(const QHostAddress &address)
{
    return m_server.listen(address, 0);
}

quint16 ScriptedServer::port() const
{
    return m_server.serverPort();
}

QString ScriptedServer::serverName() const
{
    const QHostAddress address = m_server.serverAddress();
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port());
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port());
}

bool ScriptedServer::setTlsCertificate(const QString &certPath, const QString &keyPath)
{
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        return false;
    const QByteArray keyPem = keyFile.readAll();
    // The PEM is tried as EC first and then as RSA. Any other key type leaves the key null and TLS
    // off.
    m_key = QSslKey(keyPem, QSsl::Ec);
    if (m_key.isNull())
        m_key = QSslKey(keyPem, QSsl::Rsa);
    // Only the first certificate in the file is used. A missing or empty file gives a null
    // certificate.
    m_certificate = QSslCertificate::fromPath(certPath).value(0);
    const bool ok = !m_key.isNull() && !m_certificate.isNull();
    m_server.setSslSockets(ok);
    return ok;
}

bool ScriptedServer::encrypted() const
{
    return !m_connections.isEmpty() && m_connections.last().encrypted;
}

void ScriptedServer::addScenario(const QList<QByteArray> &steps)
{
    m_scenarios.append(steps);
}

void ScriptedServer::watchClient(Socket *client)
{
    // Only one client is watched at a time. The previous client's link to this server is cut, so
    // its bytes stop counting.
    if (m_client)
        m_client->disconnect(this);
    m_client = client;
    connect(client, &Socket::DataArrival, this, [this](qint64 bytes) {
        m_clientTaken += bytes;
        // Not from inside the client's own handler: the next piece goes out
        // on a later turn, after the client has looked at this one.
        QTimer::singleShot(0, this, [this] { advance(); });
    });
}

QStringList ScriptedServer::clientLines() const
{
    QStringList all;
    for (const Connection &c : m_connections)
        all += c.lines;
    return all;
}

QStringList ScriptedServer::clientLines(int connection) const
{
    // An out-of-range index gives an empty list.
    if (connection < 0 || connection >= m_connections.size())
        return {};
    return m_connections.at(connection).lines;
}

bool ScriptedServer::clientClosed() const
{
    return !m_connections.isEmpty() && m_connections.last().closed;
}

bool ScriptedServer::scenarioFinished() const
{
    if (m_connections.isEmpty())
        return false;
    const Connection &c = m_connections.last();
    // Ending the connection is moot once the client has closed it.
    for (qsizetype i = c.position; i < c.steps.size(); ++i) {
        const QByteArray &step = c.steps.at(i);
        // Leftover steps count as finished only when the client has closed and each of them would
        // merely end or hold the connection. For example, with closed set, a position at a final
        // "hangup" gives true, but a position at "S: bye" gives false.
        if (!c.closed || (step != "hangup" && step != "reset" && step != "stall" && step != "tls-stall"))
            return false;
    }
    return true;
}

qint64 ScriptedServer::bytesWritten() const
{
    return m_connections.isEmpty() ? 0 : m_connections.last().written;
}

void ScriptedServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // With no script queued, a subclass may take the socket. Otherwise the connection is still
        // recorded, as a mismatch with no steps.
        if (m_scenarios.isEmpty() && takeUnscripted(socket))
            continue;
        // The handlers capture this index, which stays valid because entries are only ever
        // appended.
        const int index = int(m_connections.size());
        Connection c;
        c.socket = socket;
        if (m_scenarios.isEmpty())
            m_mismatches << QStringLiteral("connection %1 has no scenario").arg(index);
        else
            c.steps = m_scenarios.takeFirst();
        m_connections.append(c);
        // The count starts over because mayWrite() compares it with the new connection's written,
        // which starts at 0. Stopping the timer drops a tick that was due to the previous
        // connection.
        m_clientTaken = 0;
        m_turnTimer->stop();
        connect(socket, &QTcpSocket::readyRead, this, [this, index] { onReadyRead(index); });
        connect(socket, &QTcpSocket::disconnected, this, [this, index] {
            // Lines that came with the close are still in the buffer.
            onReadyRead(index);
            Connection &conn = m_connections[index];
            conn.closed = true;
            // A partial line left at close, lacking its CR LF, can match no step, so it is
            // reported.
            if (!conn.input.isEmpty())
                m_mismatches
                    << QStringLiteral("incomplete client line: %1").arg(QString::fromLatin1(conn.input));
        });
        // A connection without a script is recorded and then aborted at once.
        if (c.steps.isEmpty()) {
            socket->abort();
            continue;
        }
        // "tls-stall" must see the client's handshake bytes without the server answering, so
        // implicit TLS is skipped for it.
        if (m_implicitTls && c.steps.constFirst() != "tls-stall")
            startServerTls(index);
        advance();
    }
}

void ScriptedServer::onReadyRead(int index)
{
    Connection &c = m_connections[index];
    if (!c.socket || !c.socket->isOpen())
        return;
    if (c.dropInput) {
        // The data is read and discarded, so nothing piles up in the socket and no line is parsed.
        c.socket->readAll();
        return;
    }
    c.input += c.socket->readAll();
    for (;;) {
        // Only CR LF ends a line, and a bare LF stays in the text. A line split across reads waits
        // in input until its end arrives.
        const qsizetype end = c.input.indexOf("\r\n");
        if (end < 0)
            break;
        const QByteArray line = c.input.left(end);
        c.input.remove(0, end + 2);
        c.lines << QString::fromLatin1(line);
        c.pending << line;
        emit lineReceived(QString::fromLatin1(line));
    }
    // Lines on older connections are recorded but never drive a script.
    if (index == m_connections.size() - 1)
        advance();
}

bool ScriptedServer::mayWrite() const
{
    const Connection &c = m_connections.last();
    // For example, after 10 bytes are written, the next write waits until DataArrival has reported
    // 10 bytes in total and a timer tick has passed.
    return c.turnPassed && (!m_client || m_clientTaken >= c.written);
}

void ScriptedServer::write(const QByteArray &bytes)
{
    Connection &c = m_connections.last();
    c.socket->write(bytes);
    // flush() hands the bytes to the operating system now rather than on a later event-loop turn.
    c.socket->flush();
    c.written += bytes.size();
    c.turnPassed = false;
    m_turnTimer->start();
}

void ScriptedServer::advance()
{
    if (m_connections.isEmpty())
        return;
    Connection &c = m_connections.last();
    // Each condition except stall and close is lifted by its own event, which calls advance()
    // again.
    while (
        c.position < c.steps.size() && !c.stalled && !c.pausing && !c.closed && !c.handshaking && c.socket) {
        const QByteArray step = c.steps.at(c.position);
        if (step.startsWith("C: ") || step.startsWith("C~ ")) {
            // When no line is waiting yet, onReadyRead() calls advance() again once one arrives.
            if (c.pending.isEmpty())
                return;
            const QByteArray got = c.pending.takeFirst();
            c.lastLine = got;
            QByteArray expected = step.mid(3);
            if (expected.startsWith("$tag ")) {
                const qsizetype blank = got.indexOf(' ');
                // For the step "C: $tag LOGIN x", the line "a7 LOGIN x" sets the tag to "a7" and
                // the expectation to "a7 LOGIN x". A line with no space, or one starting with a
                // space, becomes the tag whole.
                c.tag = blank > 0 ? got.left(blank) : got;
                expected.replace(0, 4, c.tag);
            }
            const bool prefix = step.startsWith("C~ ");
            if (prefix ? !got.startsWith(expected) : got != expected)
                m_mismatches << QStringLiteral("expected \"%1\", got \"%2\"")
                                    .arg(QString::fromLatin1(step.mid(3)), QString::fromLatin1(got));
            // A mismatch is recorded, but the script still moves on, so one wrong line does not
            // block the rest.
            ++c.position;
            continue;
        }
        if (step == "stall") {
            c.stalled = true;
            ++c.position;
            return;
        }
        if (step == "tls-stall") {
            // A handshake is binary: none of it is a client line.
            c.stalled = true;
            c.dropInput = true;
            c.input.clear();
            ++c.position;
            return;
        }
        if (step == "starttls") {
            // At once, as a real server does after its go-ahead: the client's
            // first handshake bytes may follow on its heels.
            ++c.position;
            startServerTls(int(m_connections.size()) - 1);
            continue;
        }
        // Every other step acts on the wire, in order after what went before.
        if (!mayWrite())
            return;
        // The position moves before the step acts, so a step that returns early is not repeated by
        // a later advance().
        ++c.position;
        if (step.startsWith("S: ")) {
            write(step.mid(3).replace("$tag", c.tag) + "\r\n");
        } else if (step.startsWith("R: ")) {
            write(step.mid(3).replace("$tag", c.tag));
        } else if (step == "compute") {
            // Without a responder an empty write is made, which still uses up a turn.
            write(m_responder ? m_responder(c.lastLine) : QByteArray());
        } else if (step.startsWith("pause ")) {
            c.pausing = true;
            const int index = int(m_connections.size()) - 1;
            // The lambda captures the index, not a reference, because later appends can move
            // Connection entries. A non-numeric count gives toInt() 0.
            QTimer::singleShot(step.mid(6).toInt(), this, [this, index] {
                m_connections[index].pausing = false;
                advance();
            });
            return;
        } else if (step == "garbage") {
            write(m_garbage);
        } else if (step == "trickle") {
            // Never a whole reply, never a silence long enough for a timeout.
            c.stalled = true;
            // The timer is a child of the socket, so it ends with the socket. Setting stalled
            // stops the script for good.
            auto *drip = new QTimer(c.socket.data());
            connect(drip, &QTimer::timeout, c.socket.data(), [socket = c.socket.data()] {
                if (socket->state() == QAbstractSocket::ConnectedState)
                    socket->write("x");
            });
            drip->start(100);
            return;
        } else if (step == "hangup") {
            // closed is not set here; the disconnected handler sets it once the close completes.
            c.socket->disconnectFromHost();
            return;
        } else if (step == "reset") {
            // Linger 0 makes the close send RST instead of FIN.
            const int fd = int(c.socket->socketDescriptor());
            if (fd >= 0) {
                const linger hard { 1, 0 };
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            c.socket->abort();
            // The connection is marked closed at once, so the loop and scenarioFinished() treat it
            // as ended.
            c.closed = true;
            return;
        } else {
            // An unknown step is reported and skipped, since the position has already moved past
            // it.
            m_mismatches << QStringLiteral("bad step: %1").arg(QString::fromLatin1(step));
        }
    }
    // After a script ends, any waiting lines are reported once and dropped. While a connection is
    // stalled, its lines just accumulate.
    if (!c.stalled && c.position >= c.steps.size()) {
        for (const QByteArray &line : std::as_const(c.pending))
            m_mismatches
                << QStringLiteral("line after the end of the script: %1").arg(QString::fromLatin1(line));
        c.pending.clear();
    }
}

void ScriptedServer::startServerTls(int index)
{
    Connection &c = m_connections[index];
    auto *socket = qobject_cast<QSslSocket *>(c.socket.data());
    // The socket is a plain QTcpSocket when setTlsCertificate() had not succeeded before this
    // connection was accepted.
    if (!socket) {
        m_mismatches << QStringLiteral("connection %1: TLS asked for without a certificate").arg(index);
        return;
    }
    // What the script wrote in plaintext goes out before the handshake.
    socket->flush();
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // handshaking holds advance() until encrypted fires. A failed handshake leaves it set, so the
    // script stops there.
    c.handshaking = true;
    connect(socket, &QSslSocket::encrypted, this, [this, index] {
        Connection &conn = m_connections[index];
        conn.handshaking = false;
        conn.encrypted = true;
        if (index == m_connections.size() - 1)
            advance();
    });
    socket->startServerEncryption();
}
