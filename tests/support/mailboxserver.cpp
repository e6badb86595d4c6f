/*
 * Serves as a plain POP3 server on every connection handed to takeUnscripted(), with one
 * Connection record per socket, owned by the server and kept in accept order. Bytes arrive in
 * readFrom(), which cuts them into CRLF lines, logs each line, asks answer() for the reply and
 * writes it. The mailboxes are looked up under the name the client gave with USER. A reply can be
 * parked when its user and command match a holdReply() entry, and release() sends it and resumes
 * reading. Mailboxes, ids and holds must be set before the client sends the commands they affect.
 */
#include "mailboxserver.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

MailboxServer::MailboxServer(QObject *parent)
    : ScriptedServer(FakePopServer::garbageBytes(), parent)
{ }

MailboxServer::~MailboxServer()
{
    // Sockets are children of the server and go with it. The QPointer is null when a socket was
    // already deleted, so only live sockets are aborted before their records are freed.
    for (Connection *c : std::as_const(m_connections)) {
        if (c->socket)
            c->socket->abort();
        delete c;
    }
}

QString MailboxServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

QByteArray MailboxServer::message(
    const QString &from, const QString &subject, const QString &date, const QStringList &bodyLines)
{
    QByteArray raw = "From: " + from.toLatin1() + "\r\nSubject: " + subject.toLatin1()
        + "\r\nDate: " + date.toLatin1() + "\r\n\r\n";
    for (const QString &line : bodyLines)
        raw += line.toLatin1() + "\r\n";
    return raw;
}

void MailboxServer::setMailbox(const QString &user, const QList<QByteArray> &messages)
{
    // Replacing the messages also drops any ids set earlier, so UIDL is refused for this user
    // afterwards.
    m_mailboxes.insert(user, messages);
    m_ids.remove(user);
}

void MailboxServer::setMailbox(
    const QString &user, const QList<QByteArray> &messages, const QList<QByteArray> &ids)
{
    Q_ASSERT(ids.size() == messages.size());
    m_mailboxes.insert(user, messages);
    m_ids.insert(user, ids);
}

void MailboxServer::holdReply(const QString &user, const QString &command, std::function<void()> onHeld)
{
    // One held command per user: a second call replaces the first. The callback is stored even
    // when empty; readFrom() skips an empty one.
    m_holdCommand.insert(user, command);
    m_onHeld.insert(user, std::move(onHeld));
}

void MailboxServer::release(const QString &user)
{
    // The hold entry goes first, so readFrom() below does not hold the same command again when it
    // meets it among the lines that were buffered while the reply waited.
    m_holdCommand.remove(user);
    for (Connection *c : std::as_const(m_connections)) {
        if (c->user == user && c->holding) {
            c->holding = false;
            if (c->socket)
                c->socket->write(c->heldReply);
            c->heldReply.clear();
            // Lines that arrived during the hold stay in the buffer, because readFrom() stops
            // reading while `holding` is set; this call answers them now.
            readFrom(c);
        }
    }
}

QStringList MailboxServer::usersInConnectionOrder() const
{
    QStringList users;
    // A connection that never sent USER contributes an empty string.
    for (const Connection *c : m_connections)
        users.append(c->user);
    return users;
}

int MailboxServer::openConnections() const
{
    int open = 0;
    for (const Connection *c : m_connections) {
        // A deleted socket (null QPointer) counts as closed, as does one no longer connected.
        if (c->socket && c->socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

bool MailboxServer::takeUnscripted(QTcpSocket *socket)
{
    auto *c = new Connection;
    // The index is the connection's position in accept order, starting at 0.
    c->index = int(m_connections.size());
    c->socket = socket;
    socket->setParent(this);
    m_connections.append(c);
    connect(socket, &QTcpSocket::readyRead, this, [this, c] { readFrom(c); });
    socket->write("+OK ready\r\n");
    return true;
}

void MailboxServer::readFrom(Connection *c)
{
    if (!c->socket)
        return;
    c->buffer += c->socket->readAll();
    qsizetype end;
    // A trailing partial line stays in the buffer until the rest arrives. For example,
    // "STAT\r\nTO" answers STAT and keeps "TO".
    while (!c->holding && (end = c->buffer.indexOf("\r\n")) >= 0) {
        const QString line = QString::fromLatin1(c->buffer.left(end));
        c->buffer.remove(0, end + 2);
        // For example, "USER ann" as the first line is logged as "?: USER ann", because `user` is
        // only set inside answer().
        m_log.append((c->user.isEmpty() ? QStringLiteral("?") : c->user) + QStringLiteral(": ") + line);
        // The reply is computed before the hold check, so a held command still takes effect (USER
        // still sets the name). Because the check below reads c->user afterwards, a hold on "USER"
        // matches the name just given.
        const QByteArray reply = answer(c, line);
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        if (m_holdCommand.value(c->user) == command) {
            c->holding = true;
            c->heldReply = reply;
            if (auto onHeld = m_onHeld.value(c->user))
                QTimer::singleShot(0, this, onHeld);
            return;
        }
        c->socket->write(reply);
        // After QUIT the server hangs up, and any lines still buffered are dropped.
        if (command == QLatin1String("QUIT")) {
            c->socket->disconnectFromHost();
            return;
        }
    }
}

QByteArray MailboxServer::answer(Connection *c, const QString &line)
{
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString argument = line.section(QLatin1Char(' '), 1);
    // Looked up under the name before this line, so USER itself sees the previous mailbox.
    const QList<QByteArray> box = m_mailboxes.value(c->user);
    if (command == QLatin1String("USER")) {
        c->user = argument;
        return "+OK\r\n";
    }
    // Any password is accepted.
    if (command == QLatin1String("PASS"))
        return "+OK logged in\r\n";
    if (command == QLatin1String("STAT")) {
        qsizetype size = 0;
        for (const QByteArray &m : box)
            size += m.size();
        // Message count and total bytes: messages of 100 and 50 bytes give "+OK 2 150".
        return "+OK " + QByteArray::number(box.size()) + ' ' + QByteArray::number(size) + "\r\n";
    }
    if (command == QLatin1String("TOP")) {
        const int number = argument.section(QLatin1Char(' '), 0, 0).toInt();
        const int lines = argument.section(QLatin1Char(' '), 1, 1).toInt();
        if (number < 1 || number > box.size())
            return "-ERR no such message\r\n";
        const QByteArray raw = box.at(number - 1);
        const qsizetype split = raw.indexOf("\r\n\r\n");
        // Headers up to and including the blank line always go out; `lines` counts only body
        // lines.
        QByteArray reply = "+OK\r\n" + raw.left(split + 4);
        // Splitting on '\n' leaves each CRLF line ending in '\r', so appending '\n' below restores
        // it. A body "a\r\nb\r\n" splits into "a\r", "b\r" and a final empty piece, which the
        // size() - 1 bound skips. With TOP 1 1, only "a\r\n" is sent.
        const QList<QByteArray> body = raw.mid(split + 4).split('\n');
        for (int i = 0; i < lines && i < body.size() - 1; ++i) {
            QByteArray bodyLine = body.at(i) + '\n';
            // Dot-stuffing: a body line starting with '.' gets a second dot, so the client cannot
            // mistake it for the terminating ".\r\n".
            if (bodyLine.startsWith('.'))
                bodyLine.prepend('.');
            reply += bodyLine;
        }
        return reply + ".\r\n";
    }
    // Without ids set for the user, UIDL falls through to the unknown-command reply at the end.
    // With ids "x" and "y", a bare UIDL lists "1 x" and "2 y" and then the terminator.
    if (command == QLatin1String("UIDL") && m_ids.contains(c->user)) {
        const QList<QByteArray> ids = m_ids.value(c->user);
        if (!argument.isEmpty()) {
            const int number = argument.toInt();
            if (number < 1 || number > ids.size())
                return "-ERR no such message\r\n";
            return "+OK " + QByteArray::number(number) + ' ' + ids.at(number - 1) + "\r\n";
        }
        QByteArray reply = "+OK\r\n";
        for (int i = 0; i < ids.size(); ++i)
            reply += QByteArray::number(i + 1) + ' ' + ids.at(i) + "\r\n";
        return reply + ".\r\n";
    }
    if (command == QLatin1String("CAPA") && !m_capabilities.isEmpty())
        return "+OK\r\n" + m_capabilities.join("\r\n") + "\r\n.\r\n";
    // Deletion is only acknowledged; the mailbox keeps its messages.
    if (command == QLatin1String("DELE"))
        return "+OK deleted\r\n";
    if (command == QLatin1String("QUIT"))
        return "+OK bye\r\n";
    return "-ERR unknown command\r\n";
}
