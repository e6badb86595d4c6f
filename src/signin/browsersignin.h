#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QTcpServer;
class QTcpSocket;
class QTimer;

/// Where and how an account signs in with OAuth2: a preset ("google",
/// "microsoft") or "other" with its own addresses.
struct OAuthSettings
{
    QString provider;
    QString clientId;
    QUrl authUrl;
    QUrl tokenUrl;
    QString scope;
    /// The mail servers (host names) the tokens are for: they are sent to
    /// no other.
    QStringList hosts;

    /// The settings of a known provider, with `clientId`; "other" (or an
    /// unknown name) gives the addresses as handed in.
    static OAuthSettings make(const QString &provider, const QString &clientId, const QString &authUrl = {},
        const QString &tokenUrl = {}, const QString &scope = {});
    /// Why these settings cannot be used, in words for the user; empty
    /// when they can. Addresses must be https, or http to this machine.
    QString problem() const;
    /// Whether the tokens may go to the mail server `host`: one of `hosts`,
    /// any case, a final dot ignored.
    bool isFor(const QString &host) const;
};

/// What a sign-in or a refresh came to.
struct OAuthResult
{
    enum class Status {
        Ok,
        /// The provider no longer takes the refresh token: the user must
        /// sign in again.
        Expired,
        /// Anything else; `error` says what.
        Failed,
    };
    Status status = Status::Failed;
    QString accessToken;
    /// Empty when the provider did not hand out a new one.
    QString refreshToken;
    /// When the access token stops working (a little early, to be safe).
    QDateTime expiresAt;
    /// Plain text for the status line; never holds a token.
    QString error;
};

/// OAuth2 for native programs (RFC 8252): the authorization code flow with
/// PKCE (S256) and a redirect to a listener on 127.0.0.1 that takes one
/// answer, the one carrying this sign-in's state (any other is refused and
/// the wait goes on), and the refresh of an access token. Every step is
/// bounded; tokens, codes and verifiers are never logged or put into an
/// error text.
class BrowserSignIn : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(const OAuthResult &)>;
    /// Opens an address in the user's browser.
    using OpenBrowser = std::function<bool(const QUrl &)>;

    /// `network` is not owned; nullptr makes one of its own.
    explicit BrowserSignIn(QNetworkAccessManager *network = nullptr, QObject *parent = nullptr);
    ~BrowserSignIn() override;

    /// The desktop's browser unless a test installs another opener.
    void setOpenBrowser(OpenBrowser open) { m_open = std::move(open); }
    /// Bounds the wait for the browser's redirect (default 5 minutes) and
    /// each token request (default 30 s).
    void setBounds(int browserMs, int requestMs);

    /// Starts a sign-in; `done` is called once, later. A sign-in already
    /// under way is cancelled first (its callback is not called).
    void signIn(const OAuthSettings &settings, Callback done);
    /// Asks for a fresh access token with `refreshToken`; `done` is called
    /// once, later.
    void refresh(const OAuthSettings &settings, const QString &refreshToken, Callback done);
    /// Ends whatever is under way without calling back.
    void cancel();

    /// The redirect address of the sign-in under way (for tests).
    QUrl redirectUrl() const { return m_redirect; }

private:
    void finish(OAuthResult result);
    void onRedirectConnection();
    void readRedirect(QTcpSocket *socket);
    void postToken(const QList<std::pair<QString, QString>> &fields, bool isRefresh);
    void tokenReplied(QNetworkReply *reply, bool isRefresh);

    QNetworkAccessManager *m_network = nullptr;
    OpenBrowser m_open;
    int m_browserMs = 5 * 60 * 1000;
    int m_requestMs = 30 * 1000;

    OAuthSettings m_settings;
    Callback m_done;
    QTcpServer *m_listener = nullptr;
    QTimer *m_browserTimer = nullptr;
    QPointer<QNetworkReply> m_reply;
    QUrl m_redirect;
    QByteArray m_state;
    QByteArray m_verifier;
    QByteArray m_request;
    quint64 m_generation = 0;
};
