#pragma once

#include "serveraddress.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;

/// One DNS service record: where a service is offered.
struct SrvRecord
{
    /// The host name; empty or "." when the service is not offered.
    QString target;
    quint16 port = 0;
    quint16 priority = 0;
    quint16 weight = 0;
};

/// What a probe of one mail server port found, without signing in.
struct ProbeResult
{
    /// A greeting of the protocol came (over a verified TLS connection when
    /// TLS was asked for).
    bool reached = false;
    /// The server's capabilities offer STARTTLS (IMAP) or STLS (POP3).
    bool startTls = false;
    /// Why it was not reached; empty when it was.
    QString error;
};

/// The network look-ups of the settings search: an HTTPS file, DNS service
/// records, and a probe of a mail port. Nothing here ever sends a password
/// or a token. Every look-up is bounded and answers exactly once through
/// its callback, later, unless `context` is gone by then or cancel() came
/// first. Tests hand it their own CA, name resolution and service records.
class SettingsLookup : public QObject
{
    Q_OBJECT
public:
    /// Where a connection meant for a host and port really goes.
    struct Route
    {
        QString host;
        quint16 port = 0;
    };
    /// nullopt: the host cannot be reached at all.
    using HostMap = std::function<std::optional<Route>(const QString &host, quint16 port)>;
    /// `body` is valid when `error` is empty.
    using FetchDone = std::function<void(const QByteArray &body, const QString &error)>;
    /// The records sorted by priority (lowest first), then weight (highest first).
    using SrvDone = std::function<void(const QList<SrvRecord> &records)>;
    using ProbeDone = std::function<void(const ProbeResult &result)>;
    /// Looks up the SRV records of `name`; must call `done` exactly once, later.
    using SrvResolver = std::function<void(const QString &name, SrvDone done)>;

    /// The largest file fetch() takes.
    static constexpr qint64 MaxFileBytes = 1024 * 1024;
    /// The most redirects one fetch() follows (each to HTTPS only).
    static constexpr int MaxRedirects = 3;

    explicit SettingsLookup(QObject *parent = nullptr);
    ~SettingsLookup() override;

    /// The CAs that certificates are checked against; empty (the default)
    /// means the system's trusted roots.
    void setCaCertificates(const QList<QSslCertificate> &certificates) { m_ca = certificates; }
    /// Redirects connections (HTTPS and probes) while the certificate is
    /// still checked against the name asked for; the default goes where the
    /// name says.
    void setHostMap(HostMap map) { m_map = std::move(map); }
    /// Asks this DNS server (port 53) instead of the system's.
    void setNameserver(const QHostAddress &address) { m_nameserver = address; }
    /// Replaces the DNS look-up altogether.
    void setSrvResolver(SrvResolver resolver) { m_resolver = std::move(resolver); }
    /// Bounds of each fetch (default 10 s) and each probe (default 5 s).
    void setBounds(int fetchMs, int probeMs);

    /// GETs an https address: certificate verified, at most MaxFileBytes,
    /// redirects followed only to https.
    void fetch(const QUrl &url, const QObject *context, FetchDone done);
    /// Looks up the SRV records of `name` (such as "_imaps._tcp.example.org").
    void lookupSrv(const QString &name, const QObject *context, SrvDone done);
    /// Connects to `host`:`port` (TLS from the first byte for Security::Tls),
    /// reads the greeting and, without TLS, the capabilities; then leaves.
    void probe(const QString &host, quint16 port, Protocol protocol, Security security,
        const QObject *context, ProbeDone done);
    /// Ends every look-up under way without calling back.
    void cancel();

    /// The lookup the program uses: the real network unless a test installed another.
    static SettingsLookup &current();
    /// Installs `lookup` (not owned); nullptr restores the real one.
    static void install(SettingsLookup *lookup);

signals:
    /// Ends the look-ups under way (they connect to it).
    void cancelled();

private:
    std::optional<Route> route(const QString &host, quint16 port) const;
    void fetchFrom(const QUrl &url, int redirectsLeft, QPointer<const QObject> context, FetchDone done);

    QNetworkAccessManager *m_network;
    QList<QSslCertificate> m_ca;
    HostMap m_map;
    QHostAddress m_nameserver;
    SrvResolver m_resolver;
    int m_fetchMs = 10000;
    int m_probeMs = 5000;
};
