/*
 * Finds incoming-mail server settings for an address from four sources and picks one in order of
 * trust. find() resets the state and, through SettingsLookup, starts two HTTPS fetches of the
 * provider's configuration file; unless the built-in provider list knows the domain, it also
 * starts four SRV lookups and eight connection tries. Each answer handler stores its offers in a
 * Source and calls decide(), which walks configuration, list, DNS and tries in that order, waiting
 * on a pending earlier source until the m_bound timer calls it with timeUp. finish() then emits
 * finished(). Every callback is tied to m_token, which cancel() deletes.
 */
#include "settingsfinder.h"

#include "settingslookup.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

// Lower is better: TLS 0, STARTTLS 1, none 2; best() weighs this above the protocol.
int securityRank(Security security)
{
    switch (security) {
    case Security::Tls:
        return 0;
    case Security::StartTls:
        return 1;
    case Security::None:
        break;
    }
    return 2;
}

std::optional<quint16> portNumber(const QString &text)
{
    // At most five digits, so toInt() cannot overflow; the range check then rejects 0 and values
    // such as 70000.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    const QString t = text.trimmed();
    if (!digits.match(t).hasMatch())
        return std::nullopt;
    const int value = t.toInt();
    if (value < 1 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

// A user name is one line of printable text of a sensible length.
bool validUserName(const QString &name)
{
    return !name.isEmpty() && name.size() <= 256 && std::none_of(name.begin(), name.end(), [](QChar c) {
        // Any control character, such as a newline or a tab, makes the name invalid.
        return c.category() == QChar::Other_Control;
    });
}

QString fillIn(QString text, const QString &address)
{
    const qsizetype at = address.lastIndexOf(u'@');
    text.replace(QLatin1String("%EMAILADDRESS%"), address);
    text.replace(QLatin1String("%EMAILLOCALPART%"), address.left(at));
    text.replace(QLatin1String("%EMAILDOMAIN%"), address.mid(at + 1));
    return text.trimmed();
}

// Reads one incomingServer element; the reader stands on its start.
std::optional<ServerOffer> readServer(QXmlStreamReader &xml, const QString &address)
{
    // Read first, while the reader still stands on the start element; the loop below moves it on.
    const QString type = xml.attributes().value(QLatin1String("type")).toString();
    QString host, port, socketType, user;
    bool sawUser = false;
    QStringList methods;
    // Reads each child; unknown children are skipped whole, so nested content does not upset the
    // loop, which ends at the element's own end.
    while (xml.readNextStartElement()) {
        const auto name = xml.name();
        if (name == QLatin1String("hostname"))
            host = xml.readElementText();
        else if (name == QLatin1String("port"))
            port = xml.readElementText();
        else if (name == QLatin1String("socketType"))
            socketType = xml.readElementText().trimmed();
        else if (name == QLatin1String("username")) {
            // sawUser tells an empty username element from a missing one: an empty name stays
            // empty and fails validUserName, while a missing element falls back to the full
            // address.
            user = xml.readElementText();
            sawUser = true;
        } else if (name == QLatin1String("authentication"))
            methods << xml.readElementText().trimmed();
        else
            xml.skipCurrentElement();
    }
    // A parse error inside the element drops this offer; parseConfiguration sees the same error
    // later and rejects the whole file.
    if (xml.hasError())
        return std::nullopt;

    ServerOffer offer;
    // Only imap and pop3 can be used; any other type drops the offer.
    if (type == QLatin1String("imap"))
        offer.protocol = Protocol::Imap;
    else if (type == QLatin1String("pop3"))
        offer.protocol = Protocol::Pop3;
    else
        return std::nullopt;
    // Placeholders are filled in before validation; the host is lowered so later comparisons
    // ignore case.
    offer.host = fillIn(host, address).toLower();
    if (!SettingsFinder::validHost(offer.host))
        return std::nullopt;
    const std::optional<quint16> number = portNumber(port);
    if (!number)
        return std::nullopt;
    offer.port = *number;
    // socketType must be exactly one of the three names; any other value, or none at all, drops
    // the offer.
    if (socketType == QLatin1String("SSL"))
        offer.security = Security::Tls;
    else if (socketType == QLatin1String("STARTTLS"))
        offer.security = Security::StartTls;
    else if (socketType == QLatin1String("plain"))
        offer.security = Security::None;
    else
        return std::nullopt;
    offer.userName = sawUser ? fillIn(user, address) : address;
    if (!validUserName(offer.userName))
        return std::nullopt;
    // A server with no authentication element is taken as offering password sign-in.
    const bool password = methods.isEmpty() || methods.contains(QLatin1String("password-cleartext"))
        || methods.contains(QLatin1String("password-encrypted"));
    const bool oauth2 = methods.contains(QLatin1String("OAuth2"));
    // A server that wants neither (a certificate, NTLM, ...) is of no use here.
    if (!password && !oauth2)
        return std::nullopt;
    // Methods {OAuth2} give oauth2Only true; {OAuth2, password-cleartext} give false.
    offer.oauth2Only = !password;
    return offer;
}

std::optional<Security> securityNamed(const QString &name)
{
    // Security names as the provider list writes them; an unknown name gives nothing, which
    // knownProvider() turns into TLS.
    if (name == QLatin1String("tls"))
        return Security::Tls;
    if (name == QLatin1String("starttls"))
        return Security::StartTls;
    if (name == QLatin1String("none"))
        return Security::None;
    return std::nullopt;
}

const QJsonArray &providerList()
{
    // Read once per process from the resource; a file that cannot be opened gives an empty list,
    // and then no provider is known.
    static const QJsonArray list = [] {
        QFile file(QStringLiteral(":/discovery/providers.json"));
        if (!file.open(QIODevice::ReadOnly))
            return QJsonArray();
        return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("providers")).toArray();
    }();
    return list;
}

// The server names of every provider on the list: DNS may point a domain
// of its own there (a provider hosting the domain's mail) without sending
// the account to a stranger.
const QStringList &knownServerNames()
{
    static const QStringList names = [] {
        QStringList all;
        for (const QJsonValue &provider : providerList()) {
            for (const QJsonValue &server : provider.toObject().value(QLatin1String("servers")).toArray()) {
                const QString host = server.toObject().value(QLatin1String("host")).toString().toLower();
                // Address literals are left out, so an IP in the list never makes a DNS target
                // acceptable; each name is kept once.
                if (QHostAddress(host).isNull() && !all.contains(host))
                    all << host;
            }
        }
        return all;
    }();
    return names;
}

// The answers that came, in the order of the questions.
QList<ServerOffer> present(const QList<std::optional<ServerOffer>> &answers)
{
    // Empty slots, services that gave no answer or no accepted one, are skipped, and the question
    // order is kept.
    QList<ServerOffer> offers;
    for (const auto &answer : answers) {
        if (answer)
            offers << *answer;
    }
    return offers;
}

// One SRV service to ask: the name prefix, and the protocol and security that an answer implies.
struct DnsService
{
    const char *prefix;
    Protocol protocol;
    Security security;
};

// The plain services are taken as offering STARTTLS; whether they really
// do shows at the first check, which refuses to go on without it.
constexpr DnsService DnsServices[] = {
    { "_imaps._tcp.", Protocol::Imap, Security::Tls },
    { "_imap._tcp.", Protocol::Imap, Security::StartTls },
    { "_pop3s._tcp.", Protocol::Pop3, Security::Tls },
    { "_pop3._tcp.", Protocol::Pop3, Security::StartTls },
};

struct ProbeTarget
{
    const char *prefix;
    Protocol protocol;
    Security security;
    quint16 port;
};

// Kept in this order, TLS before STARTTLS and each protocol under its own prefix before "mail.",
// because each entry's index fixes its answer slot and best() breaks ties by that order.
constexpr ProbeTarget ProbeTargets[] = {
    { "imap.", Protocol::Imap, Security::Tls, 993 },
    { "mail.", Protocol::Imap, Security::Tls, 993 },
    { "pop.", Protocol::Pop3, Security::Tls, 995 },
    { "mail.", Protocol::Pop3, Security::Tls, 995 },
    { "imap.", Protocol::Imap, Security::StartTls, 143 },
    { "mail.", Protocol::Imap, Security::StartTls, 143 },
    { "pop.", Protocol::Pop3, Security::StartTls, 110 },
    { "mail.", Protocol::Pop3, Security::StartTls, 110 },
};

} // namespace

SettingsFinder::SettingsFinder(SettingsLookup &lookup, QObject *parent)
    : QObject(parent)
    , m_lookup(lookup)
{
    // Single-shot: when the bound runs out, decide(true) takes whatever has come so far.
    m_bound.setSingleShot(true);
    connect(&m_bound, &QTimer::timeout, this, [this] { decide(true); });
}

SettingsFinder::~SettingsFinder()
{
    // Stops the timer and deletes the token so that no answer reaches a destroyed finder.
    cancel();
}

QString SettingsFinder::domainOf(const QString &address)
{
    const QString a = address.trimmed();
    const qsizetype at = a.lastIndexOf(u'@');
    // No '@', '@' at the start, more than 320 characters or a space: no domain.
    if (at <= 0 || a.size() > 320 || a.contains(u' '))
        return {};
    const QString domain = a.mid(at + 1).toLower();
    // A domain of its own, with a dot, not an address literal.
    if (!domain.contains(u'.') || !QHostAddress(domain).isNull() || !validHost(domain))
        return {};
    return domain;
}

bool SettingsFinder::validHost(const QString &host)
{
    // 253 characters is the longest DNS name in text form.
    if (host.isEmpty() || host.size() > 253)
        return false;
    // Address literals pass as they are; callers that want a name, as domainOf() does, reject them
    // separately.
    if (!QHostAddress(host).isNull())
        return true;
    // Each label holds 1 to 63 letters, digits or hyphens and neither starts nor ends with a
    // hyphen; an empty label, as in "a..b" or after a trailing dot, fails.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    const QStringList labels = host.split(u'.');
    return std::all_of(
        labels.begin(), labels.end(), [](const QString &l) { return label.match(l).hasMatch(); });
}

// A DNS target counts if it is the domain, lies under it, or is a server name from the list. For
// example.org, imap.example.org counts, while notexample.org does not, since it does not end in
// ".example.org".
bool SettingsFinder::trustedFromDns(const QString &host, const QString &domain)
{
    const QString name = host.toLower();
    // An IP address never counts, even if the list holds it.
    if (!QHostAddress(name).isNull())
        return false;
    if (!domain.isEmpty() && (name == domain || name.endsWith(u'.' + domain)))
        return true;
    return knownServerNames().contains(name);
}

std::optional<QList<ServerOffer>> SettingsFinder::parseConfiguration(
    const QByteArray &bytes, const QString &address)
{
    // Without a usable domain, the file is not read at all.
    if (domainOf(address).isEmpty())
        return std::nullopt;
    QXmlStreamReader xml(bytes);
    // The root element must be clientConfig.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("clientConfig"))
        return std::nullopt;
    QList<ServerOffer> offers;
    // clientConfig > emailProvider > incomingServer, and whatever else.
    int depth = 1;
    // depth counts the open elements, the root being 1. incomingServer is taken only at depth 2,
    // directly inside the root's child, and readServer() consumes it whole, so depth is not raised
    // for it.
    while (depth > 0 && !xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (depth == 2 && xml.name() == QLatin1String("incomingServer")) {
                if (const std::optional<ServerOffer> offer = readServer(xml, address))
                    offers << *offer;
            } else {
                ++depth;
            }
        } else if (xml.isEndElement()) {
            --depth;
        }
    }
    // Read to the end: a file broken anywhere counts as none.
    while (!xml.atEnd())
        xml.readNext();
    // A file with no usable server counts as none: nullopt rather than an empty list.
    if (xml.hasError() || offers.isEmpty())
        return std::nullopt;
    return offers;
}

// Every server host of the providers whose oauth2 field equals the name, each once, in list order;
// an empty name matches none.
QStringList SettingsFinder::oauthServerHosts(const QString &oauth2Provider)
{
    QStringList hosts;
    for (const QJsonValue &value : providerList()) {
        const QJsonObject provider = value.toObject();
        if (oauth2Provider.isEmpty() || provider.value(QLatin1String("oauth2")).toString() != oauth2Provider)
            continue;
        for (const QJsonValue &server : provider.value(QLatin1String("servers")).toArray()) {
            const QString host = server.toObject().value(QLatin1String("host")).toString();
            if (!hosts.contains(host))
                hosts.append(host);
        }
    }
    return hosts;
}

std::optional<FoundSettings> SettingsFinder::knownProvider(
    const QString &address, std::optional<Protocol> picked)
{
    const QString domain = domainOf(address);
    if (domain.isEmpty())
        return std::nullopt;
    for (const QJsonValue &value : providerList()) {
        const QJsonObject provider = value.toObject();
        // The first provider listing the exact domain is used; subdomains do not match.
        if (!provider.value(QLatin1String("domains")).toArray().contains(domain))
            continue;
        FoundSettings found;
        found.source = FoundSettings::Source::KnownProviders;
        found.providerName = provider.value(QLatin1String("name")).toString();
        found.signIn = provider.value(QLatin1String("signIn")).toString();
        // "password" is the default, kept as an empty signIn.
        if (found.signIn == QLatin1String("password"))
            found.signIn.clear();
        const QString user
            = provider.value(QLatin1String("userName")).toString() == QLatin1String("localpart")
            ? address.trimmed().section(u'@', 0, -2)
            : address.trimmed();
        QList<ServerOffer> offers;
        for (const QJsonValue &s : provider.value(QLatin1String("servers")).toArray()) {
            const QJsonObject server = s.toObject();
            ServerOffer offer;
            const QString type = server.value(QLatin1String("protocol")).toString();
            // Anything but "pop3" is taken as IMAP; an unknown security name, as TLS.
            offer.protocol = type == QLatin1String("pop3") ? Protocol::Pop3 : Protocol::Imap;
            offer.host = server.value(QLatin1String("host")).toString();
            offer.port = quint16(server.value(QLatin1String("port")).toInt());
            offer.security
                = securityNamed(server.value(QLatin1String("security")).toString()).value_or(Security::Tls);
            offer.userName = user;
            offer.oauth2Only = found.signIn == QLatin1String("oauth2");
            offers << offer;
        }
        // A matching provider with no servers ends the search with nothing; later entries are not
        // looked at.
        const std::optional<ServerOffer> pick = best(offers, picked);
        if (!pick)
            return std::nullopt;
        found.server = *pick;
        return found;
    }
    return std::nullopt;
}

std::optional<ServerOffer> SettingsFinder::best(
    const QList<ServerOffer> &offers, std::optional<Protocol> picked)
{
    QList<ServerOffer> pool;
    // The picked protocol narrows the pool only when some offer has it; otherwise all offers
    // compete.
    if (picked) {
        std::copy_if(offers.begin(), offers.end(), std::back_inserter(pool),
            [&](const ServerOffer &o) { return o.protocol == *picked; });
    }
    if (pool.isEmpty())
        pool = offers;
    if (pool.isEmpty())
        return std::nullopt;
    // Rank is security × 2 + protocol: IMAP over TLS 0, POP3 over TLS 1, IMAP with STARTTLS 2, up
    // to POP3 in the clear 5. min_element keeps the first of equal ranks, so the order of the
    // offers breaks ties.
    const auto rank = [](const ServerOffer &o) {
        return securityRank(o.security) * 2 + (o.protocol == Protocol::Imap ? 0 : 1);
    };
    return *std::min_element(pool.begin(), pool.end(),
        [&](const ServerOffer &a, const ServerOffer &b) { return rank(a) < rank(b); });
}

QString SettingsFinder::serverNameText(const ServerOffer &server)
{
    // An IPv6 address is bracketed so the port stays apart: ::1 and 143 give "[::1]:143".
    const QString host = server.host.contains(u':') ? u'[' + server.host + u']' : server.host;
    return host + u':' + QString::number(server.port);
}

void SettingsFinder::cancel()
{
    // Also runs when nothing is under way; deleting a null token does nothing.
    m_bound.stop();
    m_running = false;
    // Answers still on their way find their context gone.
    delete m_token;
    m_token = nullptr;
}

void SettingsFinder::find(const QString &address, std::optional<Protocol> picked)
{
    // A new search abandons the old one, whose answers then find their context gone.
    cancel();
    m_address = address.trimmed();
    m_domain = domainOf(m_address);
    m_picked = picked;
    m_running = true;
    // A fresh token for each search; every callback of this search is bound to it.
    m_token = new QObject(this);
    // An address without a domain ends with Nothing, queued on the token so that finished() comes
    // only after find() has returned.
    if (m_domain.isEmpty()) {
        QObject *token = m_token;
        QMetaObject::invokeMethod(
            token, [this] { finish(FoundSettings()); }, Qt::QueuedConnection);
        return;
    }
    // Asked without the picked protocol only to learn whether the list knows the domain; decide()
    // asks again with it.
    m_known = knownProvider(m_address);
    m_configuration = Source();
    m_configFirst.reset();
    m_configSecond.reset();
    m_firstDone = m_secondDone = false;
    m_dns = Source();
    m_dnsElsewhere.clear();
    m_probes = Source();
    m_plaintext.clear();
    // Started before any request, so the bound covers every source.
    m_bound.start(m_boundMs);
    startConfiguration();
    // The list outranks DNS and the tries for the domains it knows: their
    // answers would never be taken, so they are not asked.
    if (m_known) {
        // DNS and the tries count as done and empty, so decide() goes from the configuration
        // straight to the list.
        m_dns.state = m_probes.state = State::Done;
        return;
    }
    startDns();
    startProbes();
}

void SettingsFinder::startConfiguration()
{
    // The address goes into the query percent-encoded; the second URL carries no query.
    QUrl first(QStringLiteral("https://autoconfig.%1/mail/config-v1.1.xml").arg(m_domain));
    QUrlQuery query;
    query.addQueryItem(
        QStringLiteral("emailaddress"), QString::fromLatin1(QUrl::toPercentEncoding(m_address)));
    first.setQuery(query);
    const QUrl second(QStringLiteral("https://%1/.well-known/autoconfig/mail/config-v1.1.xml").arg(m_domain));
    const auto settle = [this] {
        // The first file wins when it has anything; the second counts only
        // once the first is known to have nothing.
        if (m_firstDone && m_configFirst) {
            m_configuration.offers = *m_configFirst;
        } else if (m_firstDone && m_secondDone) {
            m_configuration.offers = m_configSecond.value_or(QList<ServerOffer>());
        } else {
            return;
        }
        m_configuration.state = State::Done;
        // The configuration heads the order, so once it is done decide() never waits on it.
        decide(false);
    };
    m_lookup.fetch(first, m_token, [this, settle](const QByteArray &body, const QString &error) {
        m_firstDone = true;
        // A fetch error leaves the optional empty, just as a file that parseConfiguration()
        // rejects does.
        if (error.isEmpty())
            m_configFirst = parseConfiguration(body, m_address);
        settle();
    });
    m_lookup.fetch(second, m_token, [this, settle](const QByteArray &body, const QString &error) {
        m_secondDone = true;
        if (error.isEmpty())
            m_configSecond = parseConfiguration(body, m_address);
        settle();
    });
}

void SettingsFinder::startDns()
{
    // One answer per service, each in its own place so that the order of
    // the services, not of the answers, decides.
    auto answers = std::make_shared<QList<std::optional<ServerOffer>>>(std::size(DnsServices));
    auto elsewhere = std::make_shared<QList<std::optional<ServerOffer>>>(std::size(DnsServices));
    // Counts down as each lookup answers; the last answer marks DNS done.
    m_dns.waiting = int(std::size(DnsServices));
    for (size_t i = 0; i < std::size(DnsServices); ++i) {
        const DnsService service = DnsServices[i];
        m_lookup.lookupSrv(QLatin1String(service.prefix) + m_domain, m_token,
            [this, answers, elsewhere, i, service](const QList<SrvRecord> &records) {
                for (const SrvRecord &r : records) {
                    QString target = r.target.toLower();
                    // SRV targets end in a dot, which is removed before validation.
                    if (target.endsWith(u'.'))
                        target.chop(1);
                    // "." alone: the service is not offered at all.
                    if (target.isEmpty())
                        break;
                    // An invalid name or port 0 skips only this record.
                    if (!validHost(target) || r.port == 0)
                        continue;
                    const ServerOffer offer { service.protocol, target, r.port, service.security, m_address,
                        false };
                    // Anyone who can forge a DNS answer could send the
                    // account and its password to a server of their own,
                    // with a valid certificate for its own name: a name
                    // outside the domain is only reported. A later record
                    // inside the domain still counts.
                    if (trustedFromDns(target, m_domain)) {
                        (*answers)[qsizetype(i)] = offer;
                        break;
                    }
                    // Only the first outside name for each service is kept to report.
                    if (!(*elsewhere)[qsizetype(i)])
                        (*elsewhere)[qsizetype(i)] = offer;
                }
                // What has come so far counts when time is up.
                m_dns.offers = present(*answers);
                m_dnsElsewhere = present(*elsewhere);
                if (--m_dns.waiting > 0)
                    return;
                m_dns.state = State::Done;
                decide(false);
            });
    }
}

void SettingsFinder::startProbes()
{
    auto answers = std::make_shared<QList<std::optional<ServerOffer>>>(std::size(ProbeTargets));
    auto plain = std::make_shared<QList<std::optional<ServerOffer>>>(std::size(ProbeTargets));
    m_probes.waiting = int(std::size(ProbeTargets));
    for (size_t i = 0; i < std::size(ProbeTargets); ++i) {
        const ProbeTarget target = ProbeTargets[i];
        // For example.org, the first try is imap.example.org on port 993.
        const QString host = QLatin1String(target.prefix) + m_domain;
        m_lookup.probe(host, target.port, target.protocol, target.security, m_token,
            [this, answers, plain, i, target, host](const ProbeResult &result) {
                if (result.reached) {
                    ServerOffer offer { target.protocol, host, target.port, target.security, m_address,
                        false };
                    // A server without STARTTLS would take the password in
                    // the clear: a guess never proposes that, it only says
                    // the server is there.
                    if (target.security == Security::StartTls && !result.startTls) {
                        // Kept apart as a plain server, reported only through plaintextOnly.
                        offer.security = Security::None;
                        (*plain)[qsizetype(i)] = offer;
                    } else {
                        (*answers)[qsizetype(i)] = offer;
                    }
                }
                // What has come so far counts when time is up.
                m_probes.offers = present(*answers);
                m_plaintext = present(*plain);
                if (--m_probes.waiting > 0)
                    return;
                m_probes.state = State::Done;
                decide(false);
            });
    }
}

void SettingsFinder::decide(bool timeUp)
{
    // Ignores calls after finish() or cancel(), such as a late answer.
    if (!m_running)
        return;
    using Kind = FoundSettings::Source;
    FoundSettings result;
    enum class Step { Taken, Wait, Empty };
    // A source still under way holds back the ones after it until time is up.
    const auto from = [&](Kind kind, const Source &source) {
        // A source with offers is taken once it is done, or when time is up even while pending; a
        // pending source that is still empty holds back the later ones.
        if (!source.offers.isEmpty() && (source.state == State::Done || timeUp)) {
            result.source = kind;
            result.server = *best(source.offers, m_picked);
            return Step::Taken;
        }
        return source.state == State::Pending && !timeUp ? Step::Wait : Step::Empty;
    };
    // In the order of trust: the file comes over verified HTTPS from the
    // domain itself, the list with the program; DNS answers can be forged.
    Step step = from(Kind::ProviderConfiguration, m_configuration);
    // The list is taken only when the configuration gave nothing; it never has to be waited for.
    if (step == Step::Empty && m_known) {
        // Asked again with the picked protocol; m_known being set means the provider has servers,
        // and best() never comes back empty for them.
        result = *knownProvider(m_address, m_picked);
        step = Step::Taken;
    }
    if (step == Step::Empty)
        step = from(Kind::Dns, m_dns);
    if (step == Step::Empty)
        step = from(Kind::Trying, m_probes);
    // An earlier source is still pending and time is not up; a later answer or the timer calls
    // decide() again.
    if (step == Step::Wait)
        return;
    // What was not taken is still worth saying when nothing better came.
    if ((result.source == Kind::Trying || result.source == Kind::Nothing) && !m_dnsElsewhere.isEmpty())
        result.dnsElsewhere = best(m_dnsElsewhere, m_picked)->host;
    // Plain servers are mentioned only when no source gave anything at all.
    if (result.source == Kind::Nothing && !m_plaintext.isEmpty())
        result.plaintextOnly = serverNameText(*best(m_plaintext, m_picked));
    // What the list knows of the provider's sign-in holds whatever source
    // found the servers.
    if (m_known && result.source != FoundSettings::Source::KnownProviders) {
        result.signIn = m_known->signIn;
        result.providerName = m_known->providerName;
    }
    // A chosen server that takes only OAuth2 forces that sign-in, whatever the list says.
    if (result.source != FoundSettings::Source::Nothing && result.server.oauth2Only)
        result.signIn = QStringLiteral("oauth2");
    finish(result);
}

void SettingsFinder::finish(FoundSettings result)
{
    if (!m_running)
        return;
    // Cancelled before emitting, so a handler of finished() can start a new find() at once.
    cancel();
    emit finished(result);
}
