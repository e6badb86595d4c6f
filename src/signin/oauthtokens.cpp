/*
 * Keeps the OAuth2 tokens of each account section. An in-memory Held entry per section holds the
 * access token with its expiry, plus the refresh token only when the keyring could not take it;
 * otherwise the refresh token is read from the keyring under keyringKey(section). accessToken()
 * uses the held access token while it lasts. Failing that, it refreshes with a held refresh token,
 * or else with one read from the keyring. refreshWith() feeds the provider's answer back into
 * Held, and store(), forgetAccessToken() and remove() change or drop an entry directly. Answers
 * come later, never from inside the call.
 */
#include "oauthtokens.h"

#include "keyring.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace {
// Set by install(), not owned; while non-null, current() returns it in place of the built-in
// instance.
OAuthTokens *installed = nullptr;
}

OAuthTokens::OAuthTokens(QObject *parent)
    : QObject(parent)
    , m_signIn(&m_network)
{ }

QString OAuthTokens::keyringKey(const QString &section)
{
    // For example, section "3" gives the entry "oauth2-3".
    return QStringLiteral("oauth2-") + section;
}

OAuthTokens &OAuthTokens::current()
{
    if (installed)
        return *installed;
    // Built on first use only when nothing is installed; install(nullptr) makes current() return
    // to it.
    static OAuthTokens tokens;
    return tokens;
}

void OAuthTokens::install(OAuthTokens *tokens)
{
    installed = tokens;
}

QString OAuthTokens::notForServerText(const QString &host)
{
    return QCoreApplication::translate("OAuthTokens", "Sign-in is not for %1; token not sent").arg(host);
}

void OAuthTokens::accessToken(const QString &section, const OAuthSettings &settings,
    const QString &serverHost, const QObject *context, Callback done)
{
    // Checked before anything else, so a foreign host never causes a keyring read or a network
    // refresh; the result carries only the error text.
    if (!settings.isFor(serverHost)) {
        OAuthResult refused;
        refused.error = notForServerText(serverHost);
        // Posted with a zero timer so `done` never runs inside accessToken(). With `context` as
        // the receiver, the call is dropped if `context` is destroyed first; without one, this
        // object receives it.
        QTimer::singleShot(0, context ? context : this, [done, refused] { done(refused); });
        return;
    }
    const Held held = m_held.value(section);
    if (!held.accessToken.isEmpty() && held.expiresAt > QDateTime::currentDateTimeUtc()) {
        OAuthResult r;
        r.status = OAuthResult::Status::Ok;
        r.accessToken = held.accessToken;
        r.expiresAt = held.expiresAt;
        QTimer::singleShot(0, context ? context : this, [done, r] { done(r); });
        return;
    }
    // A held refresh token exists only when the keyring refused it, so it must win over whatever
    // the keyring still holds.
    if (!held.refreshToken.isEmpty()) {
        refreshWith(section, settings, held.refreshToken, context, std::move(done));
        return;
    }
    // The guard tells "no context given", which always gets an answer, from "context given and
    // since destroyed", which gets none.
    QPointer<const QObject> guard(context);
    Keyring::current().readPassword(keyringKey(section), this,
        [this, section, settings, guard, hasContext = context != nullptr, done](const Keyring::Result &r) {
            if (hasContext && !guard)
                return;
            if (r.status == Keyring::Status::Ok) {
                // The guard is live here, so refreshWith() sees a context and keeps watching it.
                refreshWith(section, settings, r.password, guard, done);
                return;
            }
            OAuthResult result;
            // No entry means no refresh token was ever stored, or it was removed, so the user must
            // sign in again. Any other keyring failure reports the keyring's own text, or a
            // generic one when it gives none.
            if (r.status == Keyring::Status::NotFound) {
                result.status = OAuthResult::Status::Expired;
                result.error = QCoreApplication::translate(
                    "OAuthTokens", "Sign-in expired: sign in again in Account Setup");
            } else {
                result.error = r.error.isEmpty()
                    ? QCoreApplication::translate("OAuthTokens", "Keyring failed: sign-in not available")
                    : r.error;
            }
            done(result);
        });
}

void OAuthTokens::refreshWith(const QString &section, const OAuthSettings &settings,
    const QString &refreshToken, const QObject *context, Callback done)
{
    QPointer<const QObject> guard(context);
    // Each refresh has a client of its own, so accounts refresh side by side.
    auto *client = new BrowserSignIn(&m_network, this);
    client->refresh(settings, refreshToken,
        [this, client, section, guard, hasContext = context != nullptr, done](const OAuthResult &r) {
            client->deleteLater();
            // Creates the entry when the section has none; an Expired answer removes it again
            // below.
            Held &held = m_held[section];
            if (r.status == OAuthResult::Status::Ok) {
                held.accessToken = r.accessToken;
                held.expiresAt = r.expiresAt;
                if (!r.refreshToken.isEmpty()) {
                    // The provider turned the refresh token over: the old one is dead.
                    if (held.refreshToken.isEmpty()) {
                        Keyring::current().writePassword(keyringKey(section), r.refreshToken, this,
                            [this, section, token = r.refreshToken](const Keyring::Result &w) {
                                if (w.status != Keyring::Status::Ok)
                                    m_held[section].refreshToken = token;
                            });
                    } else {
                        held.refreshToken = r.refreshToken;
                    }
                }
            } else if (r.status == OAuthResult::Status::Expired) {
                // Drops the access token and any in-memory refresh token, so the next
                // accessToken() goes back to the keyring.
                m_held.remove(section);
            }
            // Held is updated before this check so that a turned-over refresh token is kept even
            // when nobody waits for the answer.
            if (hasContext && !guard)
                return;
            OAuthResult out = r;
            // Callers only ever receive the access token; the refresh token stays inside this
            // class.
            out.refreshToken.clear();
            done(out);
        });
}

// Leaves the refresh token, so the next accessToken() refreshes instead of reusing the refused
// token.
void OAuthTokens::forgetAccessToken(const QString &section)
{
    auto it = m_held.find(section);
    if (it != m_held.end()) {
        it->accessToken.clear();
        it->expiresAt = QDateTime();
    }
}

void OAuthTokens::store(const QString &section, const OAuthResult &tokens, const QObject *context,
    std::function<void(bool inKeyring)> done)
{
    Held &held = m_held[section];
    held.accessToken = tokens.accessToken;
    held.expiresAt = tokens.expiresAt;
    // A leftover in-memory refresh token would be tried before the keyring and would shadow the
    // new one.
    held.refreshToken.clear();
    if (tokens.refreshToken.isEmpty()) {
        // One of an earlier sign-in would be taken for this one's.
        Keyring::current().removePassword(keyringKey(section), this, [](const Keyring::Result &) {});
        QTimer::singleShot(0, context ? context : this, [done] { done(false); });
        return;
    }
    Keyring::current().writePassword(keyringKey(section), tokens.refreshToken, context ? context : this,
        [this, section, token = tokens.refreshToken, done](const Keyring::Result &w) {
            const bool inKeyring = w.status == Keyring::Status::Ok;
            // The keyring refused the token, so it is kept in memory for this run.
            if (!inKeyring)
                m_held[section].refreshToken = token;
            done(inKeyring);
        });
}

void OAuthTokens::remove(const QString &section)
{
    // Removes held tokens at once; the keyring removal's outcome is ignored.
    m_held.remove(section);
    Keyring::current().removePassword(keyringKey(section), this, [](const Keyring::Result &) {});
}
