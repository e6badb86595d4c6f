#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <memory>
#include <vector>

class QTcpSocket;
class QTemporaryDir;

/// A private Dovecot POP3 server for integration tests: its own config,
/// users and maildirs in a temporary folder, listening on a free loopback
/// port. In front of it sits a recording proxy (proxyPort()) that passes
/// bytes both ways and keeps every line the client sent, so tests can check
/// the exact command sequence. The proxy runs in the caller's event loop,
/// which the sessions pump while they wait.
///
/// stop() (and the destructor) ends the server and waits for it, so no
/// process outlives the fixture.
class DovecotServer : public QObject
{
    Q_OBJECT
public:
    explicit DovecotServer(QObject *parent = nullptr);
    ~DovecotServer() override;

    /// Starts a fresh server (any earlier one is stopped and its mailboxes
    /// dropped). False on failure: errorString() says why, with the log;
    /// isUnavailable() tells a machine that cannot run Dovecot at all.
    bool start();
    void stop();
    bool isRunning() const;

    bool isUnavailable() const { return m_unavailable; }
    QString errorString() const { return m_error; }

    /// Adds a new user with an empty maildir; usable at once, also while
    /// the server runs.
    bool addUser(const QString &user, const QString &password);
    /// Delivers a raw message into the user's maildir. Messages keep the
    /// order in which they were added.
    bool addMessage(const QString &user, const QByteArray &raw);
    /// The user's messages (new and cur), ordered as added, raw content.
    QList<QByteArray> messages(const QString &user) const;
    qsizetype messageCount(const QString &user) const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    quint16 proxyPort() const { return m_proxy.serverPort(); }

    /// Lines the clients sent through the proxy since the last reset,
    /// without their line ends.
    QStringList clientLines() const { return m_clientLines; }
    /// Forgets the recorded lines and any silence set below.
    void resetProxy();
    /// After a client sends exactly `line`, the proxy passes nothing more
    /// from the server to that client, as a server that stalls.
    void setSilentAfter(const QString &line) { m_silentAfter = line; }
    /// Proxied connections whose client has not hung up yet.
    int openConnections() const;

    /// Dovecot's own log.
    QString logText() const;
    /// The log, the server's output and its view of the config, for a
    /// failure message.
    QString diagnostics();

signals:
    /// A line a client sent through the proxy.
    void clientLine(const QString &line);

private:
    struct Link
    {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        QByteArray toServer;
        QByteArray partialLine;
        bool silent = false;
        bool clientGone = false;
    };

    bool startOnce();
    bool writeConfig();
    bool writePasswd(const QString &user, const QString &password);
    bool waitUntilReady();
    bool fail(const QString &why);
    QString mailDir(const QString &user) const;
    QString path(const QString &name) const;
    bool giveToServer(const QString &path) const;

    void acceptClient();
    void fromClient(Link *link);
    void fromServer(Link *link);
    void dropLink(Link *link);

    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    QTcpServer m_proxy;
    std::vector<std::unique_ptr<Link>> m_links;
    QStringList m_clientLines;
    QString m_silentAfter;
    QString m_error;
    QByteArray m_output;
    QString m_mailUser;
    uint m_uid = 0;
    uint m_gid = 0;
    bool m_asRoot = false;
    bool m_unavailable = false;
    quint16 m_port = 0;
    int m_serial = 0;
};
