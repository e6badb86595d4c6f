#include "browsersignin.h"

#include "serveraddress.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <array>

namespace {

// A token answer is a few kilobytes; anything much larger is no answer.
constexpr qint64 MaxTokenReplyBytes = 64 * 1024;
// The browser's request to the redirect: its request line and headers.
constexpr qsizetype MaxRedirectRequestBytes = 16 * 1024;
// Browsers open a spare connection or ask for an icon; a few are enough.
constexpr int MaxRedirectConnections = 8;

// Base64url without padding: 32 bytes become 43 characters and 16 bytes become 22, the form both
// the PKCE verifier and the state travel in.
QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // Fills whole 32-bit words, count / 4 of them, from the operating system's generator; the
    // callers pass 32 and 16, so every byte of the array is written.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), count / 4);
    return bytes;
}

/// What a provider said, fit for a status line: printable, one line, short.
QString plainText(const QString &text)
{
    // Keeps only printable characters, so newlines and control codes are dropped, and stops once
    // 80 are kept; a long provider message thus shows as at most 80 characters before trimming.
    QString out;
    for (const QChar c : text) {
        if (c.isPrint())
            out += c;
        if (out.size() >= 80)
            break;
    }
    return out.trimmed();
}

bool usableAddress(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    // https to any host; plain http only when isLoopbackHost accepts the host, for a provider
    // running on this machine.
    return url.scheme() == QLatin1String("https")
        || (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host()));
}

OAuthResult failed(const QString &error)
{
    OAuthResult r;
    r.status = OAuthResult::Status::Failed;
    r.error = error;
    return r;
}

} // namespace

OAuthSettings OAuthSettings::make(const QString &provider, const QString &clientId, const QString &authUrl,
    const QString &tokenUrl, const QString &scope)
{
    OAuthSettings s;
    // The provider is normalized first, so " Google " picks the preset; a preset ignores the
    // addresses and scope handed in, and hosts is left empty here for the caller to fill.
    s.provider = provider.trimmed().toLower();
    s.clientId = clientId.trimmed();
    if (s.provider == QLatin1String("google")) {
        s.authUrl = QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
        s.tokenUrl = QUrl(QStringLiteral("https://oauth2.googleapis.com/token"));
        s.scope = QStringLiteral("https://mail.google.com/");
    } else if (s.provider == QLatin1String("microsoft")) {
        s.authUrl = QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize"));
        s.tokenUrl = QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/token"));
        s.scope = QStringLiteral("https://outlook.office.com/IMAP.AccessAsUser.All "
                                 "https://outlook.office.com/POP.AccessAsUser.All offline_access");
    } else {
        s.authUrl = QUrl(authUrl.trimmed());
        s.tokenUrl = QUrl(tokenUrl.trimmed());
        s.scope = scope.trimmed();
    }
    return s;
}

QString OAuthSettings::problem() const
{
    // Checks run in this order and the first problem found is the one reported.
    if (clientId.isEmpty())
        return QCoreApplication::translate("BrowserSignIn", "Sign-in needs a client id (see the README)");
    if (!usableAddress(authUrl))
        return QStringLiteral("Sign-in address must begin with https://");
    if (!usableAddress(tokenUrl))
        return QStringLiteral("Token address must begin with https://");
    return QString();
}

bool OAuthSettings::isFor(const QString &host) const
{
    // Trims, lowercases and drops one final dot, so "IMAP.Example.com." matches
    // "imap.example.com".
    const auto plain = [](const QString &name) {
        const QString h = name.trimmed().toLower();
        return h.endsWith(u'.') ? h.chopped(1) : h;
    };
    const QString wanted = plain(host);
    // An empty host never matches, even when hosts holds an empty entry.
    return !wanted.isEmpty()
        && std::any_of(hosts.begin(), hosts.end(), [&](const QString &h) { return plain(h) == wanted; });
}

// A null network gets its own manager, parented to this object so it is deleted with it.
BrowserSignIn::BrowserSignIn(QNetworkAccessManager *network, QObject *parent)
    : QObject(parent)
    , m_network(network ? network : new QNetworkAccessManager(this))
    , m_open([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{ }

BrowserSignIn::~BrowserSignIn()
{
    cancel();
}

void BrowserSignIn::setBounds(int browserMs, int requestMs)
{
    m_browserMs = browserMs;
    m_requestMs = requestMs;
}

void BrowserSignIn::cancel()
{
    // Raising the generation makes the finished handler of any reply still in flight return
    // without reporting; dropping m_done first means nothing from this run can call back.
    ++m_generation;
    m_done = nullptr;
    if (m_reply) {
        // Disconnected before the abort so that the abort's signals do not reach this object's
        // handlers; deleteLater because this may run inside one of the reply's own signals.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    m_reply = nullptr;
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    if (m_browserTimer) {
        m_browserTimer->stop();
        m_browserTimer->deleteLater();
        m_browserTimer = nullptr;
    }
    // The verifier's bytes are overwritten before the buffer is released, so the secret does not
    // stay behind in freed memory.
    m_verifier.fill('\0');
    m_verifier.clear();
    m_state.clear();
    m_request.clear();
    m_redirect.clear();
}

void BrowserSignIn::finish(OAuthResult result)
{
    // Taken out before cancel, which clears m_done; a second finish in the same run then finds no
    // callback and does nothing.
    Callback done = std::move(m_done);
    cancel();
    if (!done)
        return;
    // Always later than the call that started it.
    QTimer::singleShot(0, this, [done, result] { done(result); });
}

void BrowserSignIn::signIn(const OAuthSettings &settings, Callback done)
{
    cancel();
    m_settings = settings;
    m_done = std::move(done);
    // m_done is stored first so that a settings problem is reported through the callback like any
    // other failure.
    if (const QString why = settings.problem(); !why.isEmpty()) {
        finish(failed(why));
        return;
    }
    m_listener = new QTcpServer(this);
    if (!m_listener->listen(QHostAddress::LocalHost, 0)) {
        finish(failed(QCoreApplication::translate("BrowserSignIn", "Could not wait for the browser: %1")
                          .arg(m_listener->errorString())));
        return;
    }
    // Caps the queue of connections not yet taken by onRedirectConnection.
    m_listener->setMaxPendingConnections(MaxRedirectConnections);
    connect(m_listener, &QTcpServer::newConnection, this, &BrowserSignIn::onRedirectConnection);
    // The same string goes into the token request, where providers compare it with the one sent
    // here.
    m_redirect = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_listener->serverPort()));
    m_verifier = base64Url(randomBytes(32));
    m_state = base64Url(randomBytes(16));

    // QUrlQuery starts from any query already in authUrl, so its parameters are kept and these
    // appended.
    QUrl url = settings.authUrl;
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), settings.clientId);
    query.addQueryItem(QStringLiteral("redirect_uri"), m_redirect.toString());
    if (!settings.scope.isEmpty())
        query.addQueryItem(QStringLiteral("scope"), settings.scope);
    query.addQueryItem(QStringLiteral("state"), QString::fromLatin1(m_state));
    // The challenge is base64url(SHA-256(verifier)); the verifier itself leaves only in the token
    // request.
    query.addQueryItem(QStringLiteral("code_challenge"),
        QString::fromLatin1(base64Url(QCryptographicHash::hash(m_verifier, QCryptographicHash::Sha256))));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    if (settings.provider == QLatin1String("google")) {
        // Without these Google hands out no refresh token.
        query.addQueryItem(QStringLiteral("access_type"), QStringLiteral("offline"));
        query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("consent"));
    }
    // Spaces in a scope travel as %20, which every provider reads.
    url.setQuery(query.query(QUrl::FullyEncoded));

    // One timer bounds the whole wait for the browser; it is stopped once the right answer
    // arrives, and cancel removes it on every other end.
    m_browserTimer = new QTimer(this);
    m_browserTimer->setSingleShot(true);
    connect(m_browserTimer, &QTimer::timeout, this, [this] {
        finish(failed(
            QCoreApplication::translate("BrowserSignIn", "Sign-in did not come back from the browser")));
    });
    m_browserTimer->start(m_browserMs);
    // An opener that cannot start a browser ends the run at once, also removing the timer just
    // started.
    if (!m_open(url))
        finish(
            failed(QCoreApplication::translate("BrowserSignIn", "Could not open a browser for the sign-in")));
}

void BrowserSignIn::onRedirectConnection()
{
    // One newConnection signal may stand for several waiting connections, so the queue is drained;
    // each socket is owned by this object and deleted when its peer disconnects.
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRedirect(socket); });
    }
}

void BrowserSignIn::readRedirect(QTcpSocket *socket)
{
    // After finish or cancel the listener is gone, so late data on a socket is ignored.
    if (!m_listener)
        return;
    // The request may arrive in several pieces; what came so far is kept on the socket itself.
    QByteArray request = socket->property("request").toByteArray();
    // Reads just enough to pass the bound by one byte: with 10000 bytes kept, at most 6385 more,
    // so an oversized request shows as 16385 bytes.
    request += socket->read(MaxRedirectRequestBytes + 1 - request.size());
    // Every reply closes the connection; Content-Length lets the browser show the whole text.
    auto reply = [socket](const QByteArray &status, const QByteArray &text) {
        socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            + QByteArray::number(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
        socket->disconnectFromHost();
    };
    if (request.size() > MaxRedirectRequestBytes) {
        reply(
            "400 Bad Request", QCoreApplication::translate("BrowserSignIn", "Request too large.\n").toUtf8());
        return;
    }
    // Headers end at a blank line; until it arrives the request is kept and the next readyRead
    // continues it.
    if (!request.contains("\r\n\r\n")) {
        socket->setProperty("request", request);
        return;
    }
    socket->setProperty("request", QByteArray());
    // "GET /?code=c&state=s HTTP/1.1" splits into three parts, the second being the target; any
    // other request line gives an empty URL, whose empty path leads to the 404.
    const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
    const QUrl target = line.size() == 3 ? QUrl(QString::fromLatin1(line.at(1))) : QUrl();
    if (line.value(0) != "GET" || target.path() != QLatin1String("/")) {
        // An icon or anything else the browser asks for: not the answer.
        reply("404 Not Found", QCoreApplication::translate("BrowserSignIn", "Not found.\n").toUtf8());
        return;
    }
    const QUrlQuery query(target);
    // Fully decoded, so a state the provider percent-escaped still compares equal to the one sent.
    const QByteArray state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toLatin1();
    const QString error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    // Compared in full: only the browser sent to this sign-in knows it. Any
    // other process on this machine can reach the listener, so a wrong
    // answer is turned away and the wait goes on; after the right one (its
    // state then cleared), every further answer is wrong.
    if (state.isEmpty() || state != m_state) {
        reply("400 Bad Request",
            QCoreApplication::translate("BrowserSignIn", "This answer belongs to no sign-in of Mailvane.\n")
                .toUtf8());
        return;
    }
    // A matching state with an error or without a code means the user or the provider refused;
    // this ends the run instead of waiting on.
    if (!error.isEmpty() || code.isEmpty()) {
        reply("200 OK",
            QCoreApplication::translate(
                "BrowserSignIn", "Mailvane was not signed in. You can close this page.\n")
                .toUtf8());
        finish(failed(
            QCoreApplication::translate("BrowserSignIn", "Sign-in refused: %1")
                .arg(plainText(
                    error.isEmpty() ? QCoreApplication::translate("BrowserSignIn", "no code") : error))));
        return;
    }
    reply("200 OK",
        QCoreApplication::translate("BrowserSignIn", "Mailvane is signed in. You can close this page.\n")
            .toUtf8());
    // One answer only.
    m_listener->close();
    m_state.clear();
    // From here on only the token request's transfer bound limits the run.
    if (m_browserTimer)
        m_browserTimer->stop();
    // The verifier shows the token server that this exchange comes from the program that made the
    // challenge.
    postToken({ { QStringLiteral("grant_type"), QStringLiteral("authorization_code") },
                  { QStringLiteral("code"), code }, { QStringLiteral("redirect_uri"), m_redirect.toString() },
                  { QStringLiteral("client_id"), m_settings.clientId },
                  { QStringLiteral("code_verifier"), QString::fromLatin1(m_verifier) } },
        false);
}

void BrowserSignIn::refresh(const OAuthSettings &settings, const QString &refreshToken, Callback done)
{
    cancel();
    m_settings = settings;
    m_done = std::move(done);
    if (const QString why = settings.problem(); !why.isEmpty()) {
        finish(failed(why));
        return;
    }
    // An empty refresh token is reported as Expired without any request, telling the user to sign
    // in again.
    if (refreshToken.isEmpty()) {
        OAuthResult r;
        r.status = OAuthResult::Status::Expired;
        r.error
            = QCoreApplication::translate("BrowserSignIn", "Sign-in expired: sign in again in Account Setup");
        finish(r);
        return;
    }
    // isRefresh lets tokenReplied read a 400 or 401 as an expired sign-in.
    postToken({ { QStringLiteral("grant_type"), QStringLiteral("refresh_token") },
                  { QStringLiteral("refresh_token"), refreshToken },
                  { QStringLiteral("client_id"), m_settings.clientId } },
        true);
}

void BrowserSignIn::postToken(const QList<std::pair<QString, QString>> &fields, bool isRefresh)
{
    QUrlQuery form;
    for (const auto &[key, value] : fields)
        form.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    QNetworkRequest request(m_settings.tokenUrl);
    request.setHeader(
        QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    // A token answer never moves: a redirect could lead the code elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The reply is ended when no data moves for m_requestMs.
    request.setTransferTimeout(m_requestMs);
    QByteArray body = form.query(QUrl::FullyEncoded).toLatin1();
    QNetworkReply *reply = m_network->post(request, body);
    // The local body holds a code, verifier or refresh token, so it is overwritten once handed to
    // post.
    body.fill('\0');
    m_reply = reply;
    // Captured so that the finished handler can tell whether this run is still the current one.
    const quint64 generation = m_generation;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        // Stops a body growing past 64 KiB; the mark lets tokenReplied report it as too large
        // rather than as an abort.
        if (received > MaxTokenReplyBytes) {
            reply->setProperty("tooLarge", true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, isRefresh, generation] {
        reply->deleteLater();
        if (generation != m_generation)
            return;
        // Cleared before tokenReplied, because finish calls cancel, which would otherwise abort
        // and disconnect the reply that has already finished.
        m_reply = nullptr;
        tokenReplied(reply, isRefresh);
    });
}

void BrowserSignIn::tokenReplied(QNetworkReply *reply, bool isRefresh)
{
    // Zero when no HTTP answer came, for example after a network error.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Reading one byte over the bound reveals a body that is too large.
    const QByteArray body = reply->isOpen() ? reply->read(MaxTokenReplyBytes + 1) : QByteArray();
    // Checked before the error codes, since the abort for size also shows as
    // OperationCanceledError.
    if (body.size() > MaxTokenReplyBytes || reply->property("tooLarge").toBool()) {
        finish(failed(QCoreApplication::translate("BrowserSignIn", "Sign-in server's answer too large")));
        return;
    }
    // The transfer bound ends a silent server this way.
    if (reply->error() == QNetworkReply::OperationCanceledError
        || reply->error() == QNetworkReply::TimeoutError) {
        finish(failed(QCoreApplication::translate("BrowserSignIn", "Sign-in server did not answer")));
        return;
    }
    // A body that is not a JSON object gives an empty object, so every field below reads as empty.
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    if (status == 200) {
        OAuthResult r;
        r.accessToken = json.value(QStringLiteral("access_token")).toString();
        r.refreshToken = json.value(QStringLiteral("refresh_token")).toString();
        const QString type = json.value(QStringLiteral("token_type")).toString();
        // A missing token_type is accepted; a present one must be "bearer" in any case.
        if (r.accessToken.isEmpty()
            || (!type.isEmpty() && type.compare(QLatin1String("bearer"), Qt::CaseInsensitive) != 0)) {
            finish(
                failed(QCoreApplication::translate("BrowserSignIn", "Sign-in server gave no access token")));
            return;
        }
        // Read through a variant so that expires_in given as a number or as a numeric string both
        // count.
        const qint64 lifetime = json.value(QStringLiteral("expires_in")).toVariant().toLongLong();
        // Renewed a minute early, so that no check starts with a dying token.
        const qint64 seconds = lifetime > 0 ? std::max<qint64>(lifetime - 60, lifetime / 2) : 3600 - 60;
        r.expiresAt = QDateTime::currentDateTimeUtc().addSecs(seconds);
        r.status = OAuthResult::Status::Ok;
        finish(r);
        return;
    }
    const QString error = json.value(QStringLiteral("error")).toString();
    // On a refresh, invalid_grant or a 400 or 401 answer means the refresh token is no longer
    // taken.
    if (isRefresh && (error == QLatin1String("invalid_grant") || status == 400 || status == 401)) {
        OAuthResult r;
        r.status = OAuthResult::Status::Expired;
        r.error
            = QCoreApplication::translate("BrowserSignIn", "Sign-in expired: sign in again in Account Setup");
        finish(r);
        return;
    }
    if (!error.isEmpty()) {
        finish(
            failed(QCoreApplication::translate("BrowserSignIn", "Sign-in failed: %1").arg(plainText(error))));
        return;
    }
    // Without an error field the message names the HTTP status, such as "HTTP 503", or, when none
    // came, the network error text.
    finish(
        failed(QCoreApplication::translate("BrowserSignIn", "Sign-in failed: %1")
                   .arg(plainText(status ? QStringLiteral("HTTP %1").arg(status) : reply->errorString()))));
}
