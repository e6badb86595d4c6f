#pragma once

#include "serveraddress.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>

class SettingsLookup;

/// One way in to a mailbox that a source offered.
struct ServerOffer
{
    Protocol protocol = Protocol::Imap;
    QString host;
    quint16 port = 0;
    Security security = Security::Tls;
    /// The user name, placeholders already filled in.
    QString userName;
    /// The server takes only an OAuth2 sign-in, no password.
    bool oauth2Only = false;
};

/// What the search proposes for an address.
struct FoundSettings
{
    enum class Source { Nothing, ProviderConfiguration, Dns, KnownProviders, Trying };
    Source source = Source::Nothing;
    /// Meaningful unless source is Nothing.
    ServerOffer server;
    /// The sign-in the account needs, when it is not a plain password:
    /// "oauth2" (only OAuth2), "app-password-or-oauth2", "app-password" or
    /// "bridge"; empty for a password.
    QString signIn;
    /// The provider's name from the list of known providers; may be empty.
    QString providerName;
    /// A server DNS named outside the address's domain, when no better
    /// source answered: shown to the user, never taken. Empty: none.
    QString dnsElsewhere;
    /// "host:port" of a server that answered the tries only without
    /// encryption, when nothing else answered: shown, never proposed.
    QString plaintextOnly;
};

/// Looks for an address's incoming mail settings: the provider's
/// configuration file, the list of known providers shipped with the
/// program, DNS service records, and a probe of the usual names and ports,
/// in that order of trust. DNS and the probes are not asked for a domain
/// the list knows. The whole search is bounded (10 s by default) and raises
/// finished() exactly once per find(). Nothing secret is sent anywhere: the
/// search has no password to send.
class SettingsFinder : public QObject
{
    Q_OBJECT
public:
    /// `lookup` is not owned and must outlive the finder.
    explicit SettingsFinder(SettingsLookup &lookup, QObject *parent = nullptr);
    ~SettingsFinder() override;

    /// Starts a search; one under way is dropped first (without finished()).
    /// `picked`: the server type the user chose, preferred when offered.
    /// An address that is no address finishes at once with nothing found.
    void find(const QString &address, std::optional<Protocol> picked);
    /// Drops the search under way without finished().
    void cancel();
    bool running() const { return m_running; }
    /// The bound of the whole search (default 10 s).
    void setBound(int ms) { m_boundMs = ms; }

    /// The domain of `address`, lower case; empty when it is no address.
    static QString domainOf(const QString &address);
    /// A host name or an IP address fit to connect to.
    static bool validHost(const QString &host);
    /// DNS may name `host` for `domain`: the domain itself, a name under
    /// it, or a server name the list of known providers gives.
    static bool trustedFromDns(const QString &host, const QString &domain);
    /// Reads a provider's configuration file (clientConfig 1.1) for
    /// `address`: its valid incoming IMAP and POP3 servers, in the file's
    /// order; nullopt when the file is malformed or offers none.
    static std::optional<QList<ServerOffer>> parseConfiguration(
        const QByteArray &xml, const QString &address);
    /// The known provider of `address`'s domain, with the best of its
    /// servers for `picked`.
    static std::optional<FoundSettings> knownProvider(
        const QString &address, std::optional<Protocol> picked = std::nullopt);
    /// The server host names of the known provider whose OAuth2 sign-in is
    /// `oauth2Provider` ("google", "microsoft"); none for any other.
    static QStringList oauthServerHosts(const QString &oauth2Provider);
    /// The best of `offers`: the picked type when it is offered, then TLS
    /// from the first byte before STARTTLS before none, then IMAP before
    /// POP3; within that, the order given.
    static std::optional<ServerOffer> best(const QList<ServerOffer> &offers, std::optional<Protocol> picked);
    /// How `server` goes into the server name box: "host", or "host:port"
    /// when the port is not the default for its type and security.
    static QString serverNameText(const ServerOffer &server);

signals:
    void finished(const FoundSettings &result);

private:
    enum class State { Pending, Done };
    struct Source
    {
        State state = State::Pending;
        QList<ServerOffer> offers;
        int waiting = 0;
    };

    void startConfiguration();
    void startDns();
    void startProbes();
    /// Finishes as soon as the best source that answered is known.
    void decide(bool timeUp);
    void finish(FoundSettings result);

    SettingsLookup &m_lookup;
    /// Each search's callbacks are bound to a token of its own, so that a
    /// dropped search never answers a later one.
    QObject *m_token = nullptr;
    QTimer m_bound;
    int m_boundMs = 10000;
    bool m_running = false;
    QString m_address;
    QString m_domain;
    std::optional<Protocol> m_picked;
    std::optional<FoundSettings> m_known;
    Source m_configuration;
    /// The configuration at autoconfig.<domain> is preferred over the one
    /// under <domain>/.well-known; each answer waits here for the other.
    std::optional<QList<ServerOffer>> m_configFirst, m_configSecond;
    bool m_firstDone = false, m_secondDone = false;
    Source m_dns;
    /// What DNS named outside the domain, one per service at most.
    QList<ServerOffer> m_dnsElsewhere;
    Source m_probes;
    /// Servers that answered the tries without any encryption.
    QList<ServerOffer> m_plaintext;
};
