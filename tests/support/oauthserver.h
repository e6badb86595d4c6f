/*
 * Runs an OAuth2 authorization server over raw HTTP on a loopback port chosen by the system. Each
 * request is buffered on its socket until complete and then routed by path to authorize(), token()
 * or introspect(), with `mode` choosing how the server misbehaves. authorize() records the
 * request's query, and the code exchange checks the PKCE verifier and redirect URI against it, so
 * /auth must be visited before an authorization_code grant can succeed. Browser fetches a URL and
 * keeps the body. signedInTokens() and InstalledTokens set up the program's token state without
 * any server.
 */
#pragma once

// A small OAuth2 authorization server on loopback for tests, and a stand-in
// for the browser that follows its sign-in page.

#include "browsersignin.h"
#include "oauthtokens.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

/// An authorization server on loopback: GET /auth answers with a redirect
/// to the client's listener, POST /token with tokens.
class AuthServer : public QObject
{
public:
    // Good behaves normally. Deny answers the sign-in with error=access_denied. OtherState echoes
    // a different state. WrongCode refuses the code exchange. SilentToken never answers token
    // requests. HugeToken returns an oversized access token.
    enum class Mode { Good, Deny, OtherState, WrongCode, SilentToken, HugeToken };

    bool listen()
    {
        // Connected before listen() so no early connection is missed. Each socket is a child of
        // the server and reads through read().
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            }
        });
        // Port 0 lets the system choose a free port, which url() reads back.
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }

    Mode mode = Mode::Good;
    QString refreshToken = QStringLiteral("rt-1");
    // Counts every token request, including held, refused and unanswered ones.
    int tokenRequests = 0;
    /// Token introspection (RFC 7662) as a mail server asks for it: these
    /// access tokens are active, for this user.
    QStringList activeTokens { QStringLiteral("at-1"), QStringLiteral("at-2") };
    QString tokenUser = QStringLiteral("ann");
    int introspections = 0;
    // Malformed requests are recorded here rather than rejected, so a test can check that the list
    // stays empty.
    QStringList problems;
    QUrlQuery authQuery;
    /// Token requests are counted but not answered until releaseToken().
    bool holdToken = false;
    void releaseToken()
    {
        holdToken = false;
        // Answers with the mode current at release time. The QPointer is null if the client has
        // hung up, and then nothing is sent.
        if (m_held)
            answerToken(m_held, m_heldForm);
        m_held = nullptr;
    }

private:
    void read(QTcpSocket *s)
    {
        // A request may arrive over several readyRead signals, so the bytes so far are kept in a
        // dynamic property on the socket.
        QByteArray data = s->property("data").toByteArray() + s->readAll();
        s->setProperty("data", data);
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = data.left(end);
        qsizetype length = 0;
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // Waits for the whole body: with the header end at 100 and Content-Length 20, it needs 124
        // bytes.
        if (data.size() < end + 4 + length)
            return;
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        // The request target is the second word of the request line, such as "/token" in "POST
        // /token HTTP/1.1".
        const QUrl target(QString::fromLatin1(requestLine.value(1)));
        if (target.path() == QLatin1String("/auth"))
            authorize(s, QUrlQuery(target));
        else if (target.path() == QLatin1String("/token"))
            token(s, QUrlQuery(QString::fromLatin1(data.mid(end + 4, length))));
        else if (target.path() == QLatin1String("/introspect"))
            introspect(s, QUrlQuery(QString::fromLatin1(data.mid(end + 4, length))));
        else
            answer(s, "404 Not Found", {});
    }

    void answer(QTcpSocket *s, const QByteArray &status, const QByteArray &body, const QByteArray &extra = {})
    {
        // `extra` must be complete header lines ending in CRLF. Connection: close and the hang-up
        // below mean each connection carries one request.
        s->write("HTTP/1.1 " + status + "\r\n" + extra + "Content-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        s->disconnectFromHost();
    }

    void authorize(QTcpSocket *s, const QUrlQuery &q)
    {
        // Kept for answerToken(), which compares the PKCE challenge and redirect URI against it.
        authQuery = q;
        if (q.queryItemValue(QStringLiteral("response_type")) != QLatin1String("code")
            || q.queryItemValue(QStringLiteral("client_id")) != QLatin1String("client-1")
            || q.queryItemValue(QStringLiteral("code_challenge_method")) != QLatin1String("S256")
            || q.queryItemValue(QStringLiteral("code_challenge")).size() != 43)
            problems << QStringLiteral("authorization request: ") + q.toString();
        QUrl back(q.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        if (back.host() != QLatin1String("127.0.0.1") || back.scheme() != QLatin1String("http"))
            problems << QStringLiteral("redirect: ") + back.toString();
        QUrlQuery to;
        const QString state = q.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
        // The client's state is echoed back unless OtherState substitutes another value.
        to.addQueryItem(QStringLiteral("state"), mode == Mode::OtherState ? QStringLiteral("forged") : state);
        if (mode == Mode::Deny)
            to.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
        else
            to.addQueryItem(QStringLiteral("code"), QStringLiteral("code-1"));
        back.setQuery(to);
        answer(s, "302 Found", {}, "Location: " + back.toEncoded() + "\r\n");
    }

    void introspect(QTcpSocket *s, const QUrlQuery &form)
    {
        ++introspections;
        const QString token = form.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
        if (activeTokens.contains(token))
            answer(s, "200 OK", "{\"active\":true,\"username\":\"" + tokenUser.toUtf8() + "\"}");
        else
            answer(s, "200 OK", "{\"active\":false}");
    }

    void token(QTcpSocket *s, const QUrlQuery &form)
    {
        ++tokenRequests;
        if (holdToken) {
            // Only the most recent held request is kept; an earlier held one is replaced and never
            // answered.
            m_held = s;
            m_heldForm = form;
            return;
        }
        answerToken(s, form);
    }

    void answerToken(QTcpSocket *s, const QUrlQuery &form)
    {
        if (mode == Mode::SilentToken)
            return;
        if (mode == Mode::HugeToken) {
            // 200 * 1024 gives an access token of 204800 'a' characters.
            answer(s, "200 OK", "{\"access_token\":\"" + QByteArray(200 * 1024, 'a') + "\"}");
            return;
        }
        const QString grant = form.queryItemValue(QStringLiteral("grant_type"));
        const auto refuse = [&] { answer(s, "400 Bad Request", "{\"error\":\"invalid_grant\"}"); };
        // Every grant needs client_id "client-1"; `return refuse()` answers 400 invalid_grant and
        // ends the call.
        if (form.queryItemValue(QStringLiteral("client_id")) != QLatin1String("client-1"))
            return refuse();
        if (grant == QLatin1String("authorization_code")) {
            const QByteArray verifier
                = form.queryItemValue(QStringLiteral("code_verifier"), QUrl::FullyDecoded).toLatin1();
            // PKCE check: hashing the verifier must reproduce the challenge that the sign-in
            // request sent.
            const QByteArray challenge
                = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            const bool good = mode != Mode::WrongCode
                && form.queryItemValue(QStringLiteral("code")) == QLatin1String("code-1")
                && challenge == authQuery.queryItemValue(QStringLiteral("code_challenge")).toLatin1()
                && form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)
                    == authQuery.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
            if (!good)
                return refuse();
            answer(s, "200 OK",
                R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1"})");
            return;
        }
        // Only the current refresh token is accepted. After "rt-1" is used once it turns into
        // "rt-2", so "rt-1" is refused from then on while "rt-2" keeps working.
        if (grant == QLatin1String("refresh_token")
            && form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded) == refreshToken) {
            // The refresh token turns over: the old one is stale from now on.
            refreshToken = QStringLiteral("rt-2");
            answer(s, "200 OK",
                R"({"access_token":"at-2","token_type":"bearer","expires_in":600,"refresh_token":"rt-2"})");
            return;
        }
        refuse();
    }

    QTcpServer m_server;
    QPointer<QTcpSocket> m_held;
    QUrlQuery m_heldForm;
};

/// Follows the sign-in page and its redirect, as a browser does.
class Browser
{
public:
    bool open(const QUrl &url)
    {
        opened = url;
        // The page arrives asynchronously: `page` stays empty until the reply finishes, so a test
        // must run the event loop before reading it. open() returns true whatever happens.
        QNetworkReply *reply = m_network.get(QNetworkRequest(url));
        // The reply is the context object, so the handler goes with the reply, and deleteLater()
        // frees it once it has been read.
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            page = reply->readAll();
            reply->deleteLater();
        });
        return true;
    }
    QUrl opened;
    QByteArray page;

private:
    QNetworkAccessManager m_network;
};

/// What a sign-in brings: `access` for the next 50 minutes, and `refresh`
/// when given.
inline OAuthResult signedInTokens(const QString &access, const QString &refresh = QString())
{
    OAuthResult r;
    r.status = OAuthResult::Status::Ok;
    r.accessToken = access;
    r.refreshToken = refresh;
    // 3000 seconds from now.
    r.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3000);
    return r;
}

/// Tokens of the test's own: the ones the program uses while they live.
class InstalledTokens : public OAuthTokens
{
public:
    // Installs itself for its lifetime; the destructor installs nullptr again.
    InstalledTokens() { OAuthTokens::install(this); }
    ~InstalledTokens() override { OAuthTokens::install(nullptr); }
};
