/*
 * Carries out the network work of the settings search: HTTPS fetches of configuration files with
 * manual redirects and a size cap, DNS SRV lookups sorted by priority and weight, and probes that
 * greet a mail server and read its capabilities. Each request takes a context object, and its
 * callback runs only while that object still lives. One cancelled() signal, raised by cancel() and
 * by the destructor, tears down every fetch, lookup and probe under way without calling back.
 * route() lets an installed map send a host and port elsewhere or refuse them, and current()
 * returns the installed instance or a default made on first use.
 */
#include "settingslookup.h"

#include <QCoreApplication>
#include <QDnsLookup>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

// The instance current() returns in place of the default; set by install(), null until then.
SettingsLookup *installed = nullptr;

// A greeting and a capability list fit in far less.
constexpr qsizetype MaxProbeBytes = 64 * 1024;

// Peer verification is always on; a non-empty `ca` replaces the default CA certificates, so that
// only those are trusted, while an empty list keeps the defaults.
QSslConfiguration tlsConfiguration(const QList<QSslCertificate> &ca)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!ca.isEmpty())
        config.setCaCertificates(ca);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

/// One probe: a state machine over one socket that ends in one call of
/// `done` (or none after a cancel).
class Probe : public QObject
{
public:
    // Parented to `owner`, so it goes with it; the cancelled() connection makes any cancel drop
    // this probe silently.
    Probe(SettingsLookup *owner, Protocol protocol, Security security, QPointer<const QObject> context,
        SettingsLookup::ProbeDone done)
        : QObject(owner)
        , m_protocol(protocol)
        , m_security(security)
        , m_context(std::move(context))
        , m_done(std::move(done))
    {
        connect(owner, &SettingsLookup::cancelled, this, &Probe::drop);
    }

    // Cuts the socket's signals off from this probe, so nothing the socket emits while being torn
    // down reaches a half-destroyed probe.
    ~Probe() override { m_socket.disconnect(this); }

    void start(const std::optional<SettingsLookup::Route> &route, const QString &peerName,
        const QList<QSslCertificate> &ca, int boundMs)
    {
        // A refused route is reported on the next pass of the event loop, so `done` never runs
        // inside the caller of probe().
        if (!route) {
            QTimer::singleShot(
                0, this, [this] { finish(QCoreApplication::translate("SettingsLookup", "Host not found")); });
            return;
        }
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this,
            [this] { finish(QCoreApplication::translate("SettingsLookup", "No answer")); });
        // `boundMs` bounds the whole exchange, from connecting to the last capability line;
        // running out ends it with "No answer".
        m_timer.start(boundMs);
        m_socket.setSslConfiguration(tlsConfiguration(ca));
        // The certificate must match the name asked for, even when route() sent the connection to
        // another host.
        m_socket.setPeerVerifyName(peerName);
        connect(&m_socket, &QSslSocket::readyRead, this, &Probe::onReadyRead);
        connect(&m_socket, &QSslSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError) { finish(m_socket.errorString()); });
        // Any TLS error ends the probe, since none are ignored; only the first error's text is
        // reported.
        connect(&m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            finish(QCoreApplication::translate("SettingsLookup", "Certificate not trusted: %1")
                       .arg(errors.value(0).errorString()));
        });
        connect(&m_socket, &QSslSocket::disconnected, this,
            [this] { finish(QCoreApplication::translate("SettingsLookup", "Connection closed")); });
        // Tls is encrypted from the first byte; every other security level connects in plain text
        // and only learns whether STARTTLS or STLS is offered.
        if (m_security == Security::Tls)
            m_socket.connectToHostEncrypted(route->host, route->port, peerName);
        else
            m_socket.connectToHost(route->host, route->port);
    }

private:
    enum class State { Greeting, Capabilities, Ended };

    // Ends without a word: nothing that happens from now on calls back.
    void drop()
    {
        m_state = State::Ended;
        m_timer.stop();
        m_socket.disconnect(this);
        // abort() closes at once, with no goodbye, unlike finish().
        m_socket.abort();
        deleteLater();
    }

    void onReadyRead()
    {
        m_input += m_socket.readAll();
        // The cap applies to input not yet split into lines, so a server that never sends a
        // newline is cut off at 64 KiB.
        if (m_input.size() > MaxProbeBytes) {
            finish(QCoreApplication::translate("SettingsLookup", "Too much data"));
            return;
        }
        qsizetype end;
        // Each complete line is handled in turn; the loop stops once a line ends the probe, and a
        // trailing partial line waits in m_input for more data.
        while (m_state != State::Ended && (end = m_input.indexOf('\n')) >= 0) {
            const QByteArray line = m_input.left(end).trimmed();
            m_input.remove(0, end + 1);
            handleLine(line);
        }
    }

    void handleLine(const QByteArray &line)
    {
        const bool imap = m_protocol == Protocol::Imap;
        // IMAP greets with "* OK" or "* PREAUTH", POP3 with "+OK". Over Tls the greeting alone is
        // enough: reached is set and startTls stays false.
        if (m_state == State::Greeting) {
            const bool ok
                = imap ? line.startsWith("* OK") || line.startsWith("* PREAUTH") : line.startsWith("+OK");
            if (!ok) {
                finish(QCoreApplication::translate("SettingsLookup", "Not a mail server's greeting"));
                return;
            }
            m_result.reached = true;
            if (m_security == Security::Tls) {
                leave();
                return;
            }
            m_state = State::Capabilities;
            // The tag p1 lets the tagged reply line starting "p1 " mark the end of the IMAP
            // capability list.
            m_socket.write(imap ? "p1 CAPABILITY\r\n" : "CAPA\r\n");
            return;
        }
        // The capability list, up to its end.
        if (imap) {
            if (line.startsWith("* CAPABILITY ")) {
                // Compared in upper case word by word: "* capability imap4rev1 starttls" yields
                // the word STARTTLS and sets startTls.
                const QList<QByteArray> words = line.toUpper().split(' ');
                m_result.startTls = m_result.startTls || words.contains("STARTTLS");
            } else if (line.startsWith("p1 ")) {
                leave();
            }
            return;
        }
        // The POP3 CAPA reply opens with "+OK", lists one capability per line and ends with ".";
        // an "-ERR" means no list.
        if (!m_capaStarted) {
            if (!line.startsWith("+OK")) {
                leave(); // no capability list: no STLS either
                return;
            }
            m_capaStarted = true;
        } else if (line == ".") {
            leave();
        } else if (line.toUpper() == "STLS") {
            m_result.startTls = true;
        }
    }

    // Says goodbye politely and reports what was found.
    void leave()
    {
        // The goodbye is written before finish() with an empty error, which keeps reached and
        // startTls as found.
        m_socket.write(m_protocol == Protocol::Imap ? "p2 LOGOUT\r\n" : "QUIT\r\n");
        finish({});
    }

    void finish(const QString &error)
    {
        if (m_state == State::Ended)
            return;
        m_state = State::Ended;
        m_timer.stop();
        // On an error the result is reset, so reached and startTls come back false and only the
        // error is set.
        if (!error.isEmpty()) {
            m_result = ProbeResult();
            m_result.error = error;
            m_socket.abort();
        }
        // `done` runs only while the context lives; the probe cleans itself up either way.
        if (m_context)
            m_done(m_result);
        // An aborted or never-connected socket lets the probe go at once; otherwise it waits for
        // the disconnect, or at most one second.
        if (m_socket.state() == QAbstractSocket::UnconnectedState) {
            deleteLater();
            return;
        }
        // The goodbye goes out before the socket goes; bounded all the same.
        m_socket.disconnect(this);
        connect(&m_socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
        connect(&m_timer, &QTimer::timeout, this, &QObject::deleteLater);
        m_timer.start(1000);
        m_socket.disconnectFromHost();
    }

    QSslSocket m_socket { this };
    QTimer m_timer { this };
    Protocol m_protocol;
    Security m_security;
    QPointer<const QObject> m_context;
    SettingsLookup::ProbeDone m_done;
    State m_state = State::Greeting;
    bool m_capaStarted = false;
    QByteArray m_input;
    ProbeResult m_result;
};

} // namespace

SettingsLookup::SettingsLookup(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
    // Nothing read during the search is kept.
    m_network->setCookieJar(nullptr);
}

// Raising cancelled() here drops every pending fetch, lookup and probe without a callback before
// the children are destroyed.
SettingsLookup::~SettingsLookup()
{
    emit cancelled();
}

void SettingsLookup::setBounds(int fetchMs, int probeMs)
{
    m_fetchMs = fetchMs;
    m_probeMs = probeMs;
}

// A map, when set, may redirect the host and port or return nullopt, which callers report as "Host
// not found".
std::optional<SettingsLookup::Route> SettingsLookup::route(const QString &host, quint16 port) const
{
    if (m_map)
        return m_map(host, port);
    return Route { host, port };
}

void SettingsLookup::fetch(const QUrl &url, const QObject *context, FetchDone done)
{
    // A fetch starts with MaxRedirects hops allowed; the QPointer notices when the context is
    // destroyed.
    fetchFrom(url, MaxRedirects, QPointer<const QObject>(context), std::move(done));
}

void SettingsLookup::fetchFrom(
    const QUrl &url, int redirectsLeft, QPointer<const QObject> context, FetchDone done)
{
    // Failures found before any request is sent are delivered on the next event-loop pass, and
    // only while the context lives.
    const auto fail = [this, context, done](const QString &error) {
        QTimer::singleShot(0, this, [context, done, error] {
            if (context)
                done({}, error);
        });
    };
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        fail(QCoreApplication::translate("SettingsLookup", "Not an https address"));
        return;
    }
    // The port defaults to 443. The Host header names the original host, plus ":8443" for example
    // when the port is not 443.
    const quint16 port = quint16(url.port(443));
    const std::optional<Route> to = route(url.host(), port);
    if (!to) {
        fail(QCoreApplication::translate("SettingsLookup", "Host not found"));
        return;
    }
    // The connection goes to the routed host and port, while the verify name and the Host header
    // keep the name asked for.
    QUrl target = url;
    target.setHost(to->host);
    target.setPort(to->port);
    QNetworkRequest request(target);
    // The certificate must be the one of the name asked for, wherever the
    // connection goes.
    request.setPeerVerifyName(url.host());
    request.setRawHeader(
        "Host", (port == 443 ? url.host() : url.host() + u':' + QString::number(port)).toUtf8());
    request.setSslConfiguration(tlsConfiguration(m_ca));
    // Redirects are handled by hand so each hop is counted and checked for https; cache and
    // cookies play no part.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // The transfer timeout applies to each hop separately.
    request.setTransferTimeout(m_fetchMs);

    QNetworkReply *reply = m_network->get(request);
    auto body = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    // Disconnecting first keeps the finished handler from running, so a cancelled fetch never
    // calls `done`.
    connect(this, &SettingsLookup::cancelled, reply, [reply] {
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    });
    // A Content-Length above MaxFileBytes aborts before any body is read.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > MaxFileBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, body, tooLarge] {
        if (*tooLarge)
            return;
        // A body without a declared length is capped as it arrives.
        if (body->size() + reply->bytesAvailable() > MaxFileBytes) {
            *tooLarge = true;
            reply->abort();
            return;
        }
        body->append(reply->readAll());
    });
    connect(reply, &QNetworkReply::finished, this,
        [this, reply, body, tooLarge, url, redirectsLeft, context, done] {
            // The reply is freed even when no context is left to answer.
            reply->deleteLater();
            if (!context)
                return;
            if (*tooLarge) {
                done({}, QCoreApplication::translate("SettingsLookup", "File too large"));
                return;
            }
            const QVariant statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            const int status = statusCode.toInt();
            // A redirect that names no place (a 304 among them) is an
            // answer of its own, not a fetch of the same address again.
            if (status >= 300 && status < 400 && reply->hasRawHeader("Location")) {
                const QUrl next = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
                if (redirectsLeft <= 0) {
                    done({}, QCoreApplication::translate("SettingsLookup", "Too many redirects"));
                } else if (next.scheme() != QLatin1String("https")) {
                    done({}, QCoreApplication::translate("SettingsLookup", "Redirected away from https"));
                } else {
                    fetchFrom(next, redirectsLeft - 1, context, done);
                }
                return;
            }
            // Any status but 200 fails even when a body arrived; a reply with no status at all
            // falls through to the error check.
            if (statusCode.isValid() && status != 200) {
                done({}, QCoreApplication::translate("SettingsLookup", "HTTP status %1").arg(status));
                return;
            }
            if (reply->error() != QNetworkReply::NoError) {
                done({}, reply->errorString());
                return;
            }
            // Picks up whatever readyRead left behind, then checks the cap once more.
            body->append(reply->readAll());
            if (body->size() > MaxFileBytes)
                done({}, QCoreApplication::translate("SettingsLookup", "File too large"));
            else
                done(*body, {});
        });
}

void SettingsLookup::lookupSrv(const QString &name, const QObject *context, SrvDone done)
{
    QPointer<const QObject> guard(context);
    // Ascending priority, then descending weight; the stable sort keeps the order of equal
    // records. For example (10,5), (10,20), (5,0) becomes (5,0), (10,20), (10,5).
    auto sorted = [guard, done](QList<SrvRecord> records) {
        if (!guard)
            return;
        std::stable_sort(records.begin(), records.end(), [](const SrvRecord &a, const SrvRecord &b) {
            return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
        });
        done(records);
    };
    // An installed resolver takes the place of QDnsLookup.
    if (m_resolver) {
        // A cancel drops the answer of a resolver that comes later.
        auto alive = std::make_shared<bool>(true);
        // The token, parented to this, lets cancelled() clear the shared flag; the flag ensures
        // that only the first answer after no cancel is delivered.
        auto *token = new QObject(this);
        connect(this, &SettingsLookup::cancelled, token, [alive, token] {
            *alive = false;
            token->deleteLater();
        });
        // A second call of the resolver's callback finds the flag cleared and is ignored.
        m_resolver(name, [alive, token, sorted](const QList<SrvRecord> &records) {
            if (!*alive)
                return;
            token->deleteLater();
            *alive = false;
            sorted(records);
        });
        return;
    }
    auto *lookup = new QDnsLookup(QDnsLookup::SRV, name, this);
    if (!m_nameserver.isNull())
        lookup->setNameserver(m_nameserver);
    connect(this, &SettingsLookup::cancelled, lookup, [lookup] {
        lookup->disconnect();
        lookup->abort();
        lookup->deleteLater();
    });
    connect(lookup, &QDnsLookup::finished, this, [lookup, sorted] {
        lookup->deleteLater();
        QList<SrvRecord> records;
        // Any DNS error yields an empty list, so callers see no records rather than an error.
        if (lookup->error() == QDnsLookup::NoError) {
            const auto found = lookup->serviceRecords();
            for (const QDnsServiceRecord &r : found)
                records.append({ r.target(), r.port(), r.priority(), r.weight() });
        }
        sorted(records);
    });
    lookup->lookup();
}

void SettingsLookup::probe(const QString &host, quint16 port, Protocol protocol, Security security,
    const QObject *context, ProbeDone done)
{
    // The probe is owned by this lookup and deletes itself when it ends.
    auto *p = new Probe(this, protocol, security, QPointer<const QObject>(context), std::move(done));
    p->start(route(host, port), host, m_ca, m_probeMs);
}

void SettingsLookup::cancel()
{
    emit cancelled();
}

SettingsLookup &SettingsLookup::current()
{
    if (installed)
        return *installed;
    // Made on first use and never deleted; after install(nullptr), current() falls back to it.
    static SettingsLookup *real = new SettingsLookup;
    return *real;
}

void SettingsLookup::install(SettingsLookup *lookup)
{
    installed = lookup;
}
