#pragma once

#include "browsersignin.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <functional>

/// The OAuth2 tokens of accounts that sign in through the browser. The
/// refresh token lives in the keyring (entry "oauth2-<section>"), never in
/// the settings file; without a keyring it is kept for this run only. The
/// access token is kept in memory until shortly before it expires.
class OAuthTokens : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(const OAuthResult &)>;

    explicit OAuthTokens(QObject *parent = nullptr);

    /// The keyring entry of an account's refresh token.
    static QString keyringKey(const QString &section);

    /// A usable access token for the account in `section` to sign in at
    /// `serverHost`: the one held while it lasts, else a fresh one got with
    /// the refresh token. A server the tokens are not for (settings.isFor())
    /// gets none: Failed, without the keyring or the provider being asked.
    /// `done` is called once, later, unless `context` is gone; Expired means
    /// the user must sign in again.
    void accessToken(const QString &section, const OAuthSettings &settings, const QString &serverHost,
        const QObject *context, Callback done);
    /// Why no token goes to `host`, in words for the status line.
    static QString notForServerText(const QString &host);
    /// The server refused the held access token: the next accessToken()
    /// asks for a new one.
    void forgetAccessToken(const QString &section);
    /// Keeps what a sign-in brought, once Account Setup is accepted. `done(true)` when the
    /// refresh token went into the keyring, `done(false)` when it is kept
    /// for this run only.
    void store(const QString &section, const OAuthResult &tokens, const QObject *context,
        std::function<void(bool inKeyring)> done);
    /// The account no longer signs in with OAuth2.
    void remove(const QString &section);

    /// The tokens the program uses; tests may install their own.
    static OAuthTokens &current();
    static void install(OAuthTokens *tokens);

    BrowserSignIn &signIn() { return m_signIn; }

private:
    struct Held
    {
        QString accessToken;
        QDateTime expiresAt;
        /// Only when the keyring could not take it.
        QString refreshToken;
    };
    void refreshWith(const QString &section, const OAuthSettings &settings, const QString &refreshToken,
        const QObject *context, Callback done);

    QHash<QString, Held> m_held;
    // One for the sign-in and every refresh; declared before its users.
    QNetworkAccessManager m_network;
    BrowserSignIn m_signIn;
};
