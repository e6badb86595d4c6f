#pragma once

#include "scriptedserver.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

class QTcpSocket;

/// The scripted server answering every connection that has no script queued
/// as a well-behaved POP3 server does, for tests of whole checks rather than
/// of protocol edge cases: one mailbox per user, any number of connections
/// at once, each numbered in the order the server accepted it. A test can hold back the reply to one user's
/// command and release it later, so a session stays open while the test acts.
class MailboxServer : public ScriptedServer
{
    Q_OBJECT
public:
    explicit MailboxServer(QObject *parent = nullptr);
    ~MailboxServer() override;

    /// "127.0.0.1:port", as a strip's server name.
    QString address() const;

    /// A message from its header lines and body lines.
    static QByteArray message(
        const QString &from, const QString &subject, const QString &date, const QStringList &bodyLines);
    void setMailbox(const QString &user, const QList<QByteArray> &messages);
    /// The user's messages with their unique ids (one per message), so the
    /// server answers UIDL; without them it refuses UIDL as unknown.
    void setMailbox(const QString &user, const QList<QByteArray> &messages, const QList<QByteArray> &ids);

    /// The lines the server lists in answer to CAPA; none (the default):
    /// it refuses CAPA as unknown.
    void setCapabilities(const QList<QByteArray> &lines) { m_capabilities = lines; }

    /// The reply to `command` (its first word, "STAT", "TOP", ...) from
    /// `user` is held back; `onHeld` runs (through the event loop) once it is.
    void holdReply(const QString &user, const QString &command, std::function<void()> onHeld = {});
    /// Sends the reply that is held back for `user`, if any.
    void release(const QString &user);

    /// The user name each connection gave, in the order of the connections.
    QStringList usersInConnectionOrder() const;
    /// Every command line received, as "user: line" ("?" before USER).
    QStringList log() const { return m_log; }
    int connectionCount() const { return int(m_connections.size()); }
    /// Connections whose client has not hung up yet.
    int openConnections() const;

protected:
    bool takeUnscripted(QTcpSocket *socket) override;

private:
    struct Connection
    {
        int index = 0;
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        QString user;
        QByteArray heldReply;
        bool holding = false;
    };

    void readFrom(Connection *c);
    QByteArray answer(Connection *c, const QString &line);

    QList<Connection *> m_connections;
    QHash<QString, QList<QByteArray>> m_mailboxes;
    QHash<QString, QList<QByteArray>> m_ids;
    QHash<QString, QString> m_holdCommand;
    QHash<QString, std::function<void()>> m_onHeld;
    QStringList m_log;
    QList<QByteArray> m_capabilities;
};
