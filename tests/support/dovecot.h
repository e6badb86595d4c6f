#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "tlsreadyserver.h"

#include <memory>
#include <vector>

class QTcpSocket;
class QTemporaryDir;

/// A private Dovecot POP3 (or, with setProtocol(), IMAP) server for
/// integration tests: its own config,
/// users and maildirs in a temporary folder, listening on a free loopback
/// port. In front of it sits a recording proxy (proxyPort()) that passes
/// bytes both ways and keeps every line the client sent, so tests can check
/// the exact command sequence. The proxy runs in the caller's event loop,
/// the same loop that drives the sessions.
///
/// With setTls() the server insists on TLS ("ssl = required"): its pop3
/// listener offers STLS and refuses USER/PASS before it, a pop3s listener
/// speaks TLS from the first byte. Dovecot counts a client whose address is
/// its own as secure, so then it listens on 127.0.0.2 (serverHost()), which
/// a loopback client reaches from 127.0.0.1. The proxies stay on 127.0.0.1
/// and take part in TLS themselves (with the same certificate), so
/// clientLines() still holds every line, read after decryption:
///   proxyPort()    -> port()     plaintext; after a client's STLS and the
///                                server's "+OK" both sides turn to TLS
///   proxyTlsPort() -> tlsPort()  TLS from the first byte on both sides
/// The direct ports (serverHost():port(), serverHost():tlsPort()) let a
/// client meet Dovecot's own TLS, unrecorded.
///
/// stop() (and the destructor) ends the server and waits for it, so no
/// process outlives the fixture.
class DovecotServer : public QObject
{
    Q_OBJECT
public:
    explicit DovecotServer(QObject *parent = nullptr);
    ~DovecotServer() override;

    enum class Protocol { Pop3, Imap };
    /// Makes the next start() serve IMAP instead of POP3: port() and
    /// tlsPort() are then the imap and imaps listeners. The proxies pass
    /// IMAP through unchanged but take no part in its STARTTLS, so IMAP
    /// over TLS is met on the direct ports.
    void setProtocol(Protocol protocol) { m_protocol = protocol; }
    Protocol protocol() const { return m_protocol; }

    /// Starts a fresh server (any earlier one is stopped and its mailboxes
    /// dropped). False on failure: errorString() says why, with the log;
    /// isUnavailable() tells a machine that cannot run Dovecot at all.
    bool start();
    /// Makes the next start() serve TLS with this certificate and key
    /// (PEM files); empty paths turn TLS off again.
    void setTls(const QString &certPath, const QString &keyPath);
    bool tlsEnabled() const { return !m_tlsCert.isEmpty(); }
    /// Makes the next start() offer SCRAM-SHA-256 beside PLAIN and LOGIN,
    /// with every password stored as a SCRAM-SHA-256 hash made by
    /// "doveadm pw"; off (the default): PLAIN only, passwords in clear.
    void setScram(bool on) { m_scram = on; }
    /// Makes the next start() take OAuth2 tokens too (OAUTHBEARER and
    /// XOAUTH2), checked at this token introspection address; empty: none.
    void setOAuth2Introspection(const QString &url) { m_introspection = url; }
    bool scram() const { return m_scram; }
    /// The iteration count of the user's SCRAM-SHA-256 hash; 0 without.
    int scramIterations(const QString &user) const;
    void stop();
    /// Ends the server process and starts it again on the same ports, with
    /// the same users and mailboxes, as an administrator's restart does: the
    /// connections open are closed by the server. False on failure.
    bool restart();
    bool isRunning() const;

    bool isUnavailable() const { return m_unavailable; }
    QString errorString() const { return m_error; }

    /// Adds a new user with an empty maildir; usable at once, also while
    /// the server runs. `scheme` is the hash the password is kept as
    /// ("doveadm pw -s"); empty: SCRAM-SHA-256 under setScram(), else in
    /// clear. A scheme SCRAM cannot use ("SHA512-CRYPT") on a server that
    /// offers SCRAM makes a user it cannot complete SCRAM for.
    bool addUser(const QString &user, const QString &password, const QString &scheme = QString());
    /// Delivers a raw message into the user's maildir. Messages keep the
    /// order in which they were added. With `flags` (maildir letters, "S"
    /// for read) it goes into cur/ with them, as mail another client has
    /// seen.
    bool addMessage(const QString &user, const QByteArray &raw, const QByteArray &flags = QByteArray());
    /// Names the user's keywords: the first is maildir letter "a" in
    /// addMessage()'s flags, the next "b", and so on. Before the first
    /// message that uses them.
    bool setKeywords(const QString &user, const QStringList &keywords);
    /// The user's messages (new and cur), ordered as added, raw content.
    QList<QByteArray> messages(const QString &user) const;
    qsizetype messageCount(const QString &user) const;

    /// Where the proxies listen.
    QString host() const { return QStringLiteral("127.0.0.1"); }
    /// Where Dovecot itself listens: 127.0.0.1, or 127.0.0.2 with TLS.
    QString serverHost() const;
    /// Dovecot's pop3 listener (STLS with TLS on).
    quint16 port() const { return m_port; }
    /// Dovecot's pop3s listener; 0 without TLS.
    quint16 tlsPort() const { return m_tlsPort; }
    quint16 proxyPort() const { return m_proxy.serverPort(); }
    /// The proxy in front of tlsPort(); 0 without TLS.
    quint16 proxyTlsPort() const { return m_proxyTls.isListening() ? m_proxyTls.serverPort() : 0; }

    /// Lines the clients sent through either proxy since the last reset,
    /// without their line ends (decrypted where the client used TLS).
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
        // The reply to STLS, gathered until its line is whole.
        QByteArray stlsReply;
        bool stlsAsked = false;
        bool silent = false;
        bool clientGone = false;
    };

    bool startOnce();
    /// Starts the server process on the config written and waits until it
    /// answers.
    bool launch();
    void endProcess();
    bool writeConfig();
    bool writePasswd(const QString &user, const QString &password, const QString &scheme);
    bool waitUntilReady();
    bool fail(const QString &why);
    QString mailDir(const QString &user) const;
    QString path(const QString &name) const;
    bool giveToServer(const QString &path) const;

    void acceptClient(bool implicitTls);
    void passToClient(Link *link, const QByteArray &data);
    void serveTls(QTcpSocket *client) const;
    void startTlsBothWays(Link *link);
    void fromClient(Link *link);
    void fromServer(Link *link);
    void dropLink(Link *link);

    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    TlsReadyServer m_proxy;
    TlsReadyServer m_proxyTls;
    QString m_tlsCert;
    QString m_tlsKey;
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
    bool m_scram = false;
    QString m_introspection;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    Protocol m_protocol = Protocol::Pop3;
    int m_serial = 0;
};
