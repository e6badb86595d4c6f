#include "account.h"

#include "accountsettings.h"
#include "keyring.h"
#include "numtext.h"
#include "oauthtokens.h"
#include "settingsstore.h"

#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace {

const char *const SeenDamagedText = QT_TRANSLATE_NOOP(
    "Account", "Could not read the list of announced mail; only mail arriving from now on is announced");
//: GO: the caption of the start button.
const char *const LoginPausedText
    = QT_TRANSLATE_NOOP("Account", "Login refused; checks paused until you press GO");

} // namespace

Account::Account(int slot, const AccountSessions &sessions, std::function<QDateTime()> now, QObject *parent)
    : QObject(parent)
    , m_slot(slot)
    , m_pop(sessions.pop)
    , m_imap(sessions.imap)
    , m_active(sessions.pop)
    , m_make(sessions.makeSession)
    , m_tick(sessions.tick)
    , m_showStatus(sessions.showStatus)
    , m_now(std::move(now))
{
    if (m_make) {
        // The session of the stored protocol, so that the account shows
        // what kind it is before its first check.
        const AccountSettings settings = AccountSettings::load(m_slot);
        const Protocol protocol = settings.protocol().value_or(Protocol::Pop3);
        m_pop = m_imap = m_active = nullptr;
        m_active = sessionFor(offers(protocol) ? protocol : Protocol::Pop3);
    } else {
        for (MailSession *session : { m_pop, m_imap }) {
            if (session)
                adopt(session);
        }
    }
    Q_ASSERT(m_active);
}

void Account::adopt(MailSession *session)
{
    connect(session, &MailSession::finished, this, [this, session] { sessionDone(session); });
    connect(session, &MailSession::changed, this, [this, session] {
        // Push has just looked at the mailbox: as good as a check.
        m_health.recordGood(this->now());
        emit healthChanged();
        emit pushChanged(session);
    });
    connect(session, &MailSession::pushLost, this, [this, session] { pushLost(session); });
    connect(session, &MailSession::starting, this, &Account::changed);
    connect(session, &MailSession::finished, this, &Account::changed);
    for (const auto signal : { &MailSession::changed, &MailSession::pushLost, &MailSession::pushLiveChanged })
        connect(session, signal, this, &Account::changed);
    session->setTokenSource([this, session](bool refused, auto done) {
        freshToken(session->config().ServerName, refused, std::move(done));
    });
}

bool Account::offers(Protocol protocol) const
{
    if (m_make)
        return true;
    return protocol == Protocol::Imap ? m_imap != nullptr : m_pop != nullptr;
}

MailSession *Account::sessionFor(Protocol protocol)
{
    MailSession *&held = protocol == Protocol::Imap ? m_imap : m_pop;
    if (held || !m_make)
        return held;
    held = m_make(protocol, this);
    if (held)
        adopt(held);
    return held;
}

QString Account::section() const
{
    return DecimalText(m_slot);
}

bool Account::isRunning() const
{
    return (m_pop && m_pop->isRunning()) || (m_imap && m_imap->isRunning());
}

bool Account::isTicked() const
{
    return !m_tick || m_tick() != 0;
}

void Account::showStatus(const QString &text)
{
    if (m_showStatus)
        m_showStatus(text);
}

QDateTime Account::now() const
{
    return m_now ? m_now() : QDateTime::currentDateTime();
}

void Account::recordFailure(const QString &problem)
{
    m_health.recordFailure(problem, now());
    emit healthChanged();
}

void Account::noteSeenDamaged(const QString &text)
{
    m_health.setNotice(text);
    emit healthChanged();
}

bool Account::unpause()
{
    if (!std::exchange(m_paused, false))
        return false;
    emit healthChanged();
    return true;
}

void Account::resume()
{
    // A push connection made with the old settings watches the wrong
    // server, folder or user: the next check watches with the new ones.
    stopPush();
    // The new settings may name a server that pushes.
    const bool refused = std::exchange(m_pushRefused, false);
    if (std::exchange(m_paused, false) || refused)
        emit healthChanged();
}

void Account::lookNow()
{
    if (isTicked() && m_active->pushLive())
        m_active->lookNow();
}

void Account::stopPush()
{
    for (MailSession *session : { m_pop, m_imap }) {
        if (session)
            session->stopPush();
    }
}

void Account::reconnectNow()
{
    for (MailSession *session : { m_pop, m_imap }) {
        if (session)
            session->reconnectNow();
    }
}

void Account::stop()
{
    m_active->stop();
}

bool Account::pausesChecks(MailSession::Failure failure)
{
    return failure == MailSession::Failure::LoginRefused;
}

bool Account::loginAllowed(const QDateTime &lastLogin, int delaySeconds, const QDateTime &now)
{
    return delaySeconds <= 0 || !lastLogin.isValid() || now >= lastLogin.addSecs(delaySeconds);
}

QDateTime Account::nextPeriodicCheck(const QDateTime &now, qint64 periodMs, const QDateTime &earliest)
{
    if (earliest <= now)
        return now;
    if (periodMs <= 0)
        return earliest;
    const qint64 wait = now.msecsTo(earliest);
    const qint64 ticks = (wait + periodMs - 1) / periodMs;
    return now.addMSecs(ticks * periodMs);
}

int Account::serverTimeout()
{
    const QString text = ReadSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout")).trimmed();
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0)
        return 60;
    return int(std::min<qint64>(RoundHalfEven(value), std::numeric_limits<int>::max()));
}

QString Account::loginDelayProblem(qint64 periodMs) const
{
    const QDateTime at = now();
    if (loginAllowed(m_lastLogin, m_loginDelay, at))
        return QString();
    const QDateTime next = nextPeriodicCheck(at, periodMs, m_lastLogin.addSecs(m_loginDelay));
    const QString when = next.toString(
        next.date() == at.date() ? QStringLiteral("HH:mm") : QStringLiteral("yyyy-MM-dd HH:mm"));
    return tr("Server asks for %1 s between logins; next check at %2").arg(m_loginDelay).arg(when);
}

std::optional<SessionConfig> Account::readConfig(QString *problem) const
{
    const AccountSettings settings = AccountSettings::load(m_slot);
    std::optional<SessionConfig> config
        = settings.sessionConfig(offers(Protocol::Imap), m_active->config().Lines2Preview, serverTimeout(), problem);
    if (!config)
        return std::nullopt;
    // A server that refused push is not asked again.
    config->Push = config->Push && !m_pushRefused;
    if (!settings.isOnline() && !settings.passwordInKeyring())
        config->Password = settings.filePassword();
    return config;
}

Account::CredentialSource Account::credentialSource() const
{
    const AccountSettings settings = AccountSettings::load(m_slot);
    if (settings.isOnline())
        return CredentialSource::OnlineAccount;
    if (settings.signsInWithBrowser())
        return CredentialSource::Browser;
    if (settings.passwordInKeyring())
        return CredentialSource::Keyring;
    return CredentialSource::Settings;
}

void Account::readCredentials(int timeoutSeconds)
{
    dropCredentials();
    m_usedToken = false;
    m_tokenRetried = false;
    m_onlineAccount.clear();
    m_browserSignIn = false;
    switch (credentialSource()) {
    case CredentialSource::Settings:
        return;
    case CredentialSource::OnlineAccount:
        m_onlineAccount = AccountSettings::load(m_slot).onlineAccount();
        m_reading = true;
        readOnlineAccount(timeoutSeconds);
        return;
    case CredentialSource::Browser:
        m_browserSignIn = true;
        m_reading = true;
        readBrowserToken(timeoutSeconds);
        return;
    case CredentialSource::Keyring:
        m_reading = true;
        readKeyringPassword(timeoutSeconds);
        return;
    }
}

void Account::dropCredentials()
{
    ++m_request;
    m_reading = false;
    m_password.clear();
    m_passwordRead = false;
    m_online.reset();
    m_accessToken.clear();
}

std::function<bool()> Account::stillWanted() const
{
    return [this, request = m_request] { return m_reading && m_request == request; };
}

void Account::failCredentials(const QString &problem)
{
    // The session never runs, with an empty password least of all.
    dropCredentials();
    showStatus(problem);
    recordFailure(problem);
    emit credentialsFailed(problem);
}

void Account::boundRead(int timeoutSeconds, const QString &problem)
{
    // A source nobody answers for (an unlock prompt, a silent server) must
    // not hold the check for ever.
    if (timeoutSeconds <= 0)
        return;
    QTimer::singleShot(std::chrono::seconds(timeoutSeconds), this, [this, problem, wanted = stillWanted()] {
        if (wanted())
            failCredentials(problem);
    });
}

void Account::readKeyringPassword(int timeoutSeconds)
{
    Keyring::current().readPassword(section(), this, [this, wanted = stillWanted()](const Keyring::Result &r) {
        // Stopped, disconnected, timed out or started again since: this
        // answer is for nobody.
        if (!wanted())
            return;
        if (r.status == Keyring::Status::Ok) {
            m_reading = false;
            m_password = r.password;
            m_passwordRead = true;
            emit credentialsReady();
            return;
        }
        QString problem;
        switch (r.status) {
        case Keyring::Status::Locked:
            problem = tr("Keyring locked: password not available");
            break;
        case Keyring::Status::NotFound:
            problem = tr("Password not found in the keyring");
            break;
        case Keyring::Status::NoService:
            problem = tr("No keyring running: password not available");
            break;
        case Keyring::Status::Ok:
        case Keyring::Status::Failed:
            problem = tr("Keyring failed: password not available");
            break;
        }
        failCredentials(problem);
    });
    boundRead(timeoutSeconds, tr("Keyring did not answer"));
}

void Account::readOnlineAccount(int timeoutSeconds)
{
    // The service's answer is bounded by the same timeout as the keyring's.
    OnlineAccounts::current().credentials(m_onlineAccount, timeoutSeconds, this,
        [this, wanted = stillWanted()](const OnlineAccounts::Credentials &found) {
            if (!wanted())
                return;
            if (!found.problem.isEmpty()) {
                failCredentials(found.problem);
                return;
            }
            m_reading = false;
            m_online = found;
            emit credentialsReady();
        });
}

void Account::readBrowserToken(int timeoutSeconds)
{
    const AccountSettings settings = AccountSettings::load(m_slot);
    const QString host = parseServerName(settings.text(AccountSettings::Key::ServerName)).host;
    OAuthTokens::current().accessToken(section(), settings.oauth(), host, this,
        [this, wanted = stillWanted()](const OAuthResult &r) {
            if (!wanted())
                return;
            if (r.status == OAuthResult::Status::Expired) {
                // Only the user can mend it: periodic checks leave the
                // account out until then.
                m_paused = true;
                failCredentials(r.error);
                return;
            }
            if (r.status != OAuthResult::Status::Ok) {
                failCredentials(r.error);
                return;
            }
            m_reading = false;
            m_accessToken = r.accessToken;
            emit credentialsReady();
        });
    boundRead(timeoutSeconds, tr("Sign-in server did not answer"));
}

bool Account::retryToken(int timeoutSeconds)
{
    // A token may be revoked before it expires: one fresh token, once per
    // check, before the refusal counts.
    if (!m_usedToken || m_tokenRetried)
        return false;
    dropCredentials();
    m_tokenRetried = true;
    m_usedToken = false;
    m_reading = true;
    if (m_browserSignIn) {
        OAuthTokens::current().forgetAccessToken(section());
        readBrowserToken(timeoutSeconds);
    } else {
        OnlineAccounts::current().forgetToken(m_onlineAccount);
        readOnlineAccount(timeoutSeconds);
    }
    return true;
}

bool Account::start(SessionConfig config)
{
    m_usedToken = false;
    if (m_passwordRead)
        config.Password = std::exchange(m_password, QString());
    m_passwordRead = false;
    if (m_online) {
        // What the online account said at this check's start.
        const OnlineAccounts::Credentials online = *std::exchange(m_online, std::nullopt);
        config.ServerName = online.serverName();
        config.security = online.security;
        config.UserName = online.user;
        if (!online.accessToken.isEmpty()) {
            config.SignIn = QStringLiteral("oauth2");
            config.AccessToken = online.accessToken;
        } else {
            config.Password = online.password;
        }
        m_usedToken = !online.accessToken.isEmpty();
    }
    if (m_browserSignIn && !m_accessToken.isEmpty()) {
        // The server may have changed while the token was on its way.
        if (const QString host = parseServerName(config.ServerName).host;
            !AccountSettings::load(m_slot).oauth().isFor(host)) {
            failCredentials(OAuthTokens::notForServerText(host));
            return false;
        }
        config.SignIn = QStringLiteral("oauth2");
        config.AccessToken = std::exchange(m_accessToken, QString());
        m_usedToken = true;
    }
    MailSession *const before = m_active;
    MailSession *session = sessionFor(config.protocol);
    if (session != before) {
        // The account's protocol changed: the other one's push ends, and a
        // session made for it goes.
        before->stopPush();
        if (m_make) {
            (before == m_imap ? m_imap : m_pop) = nullptr;
            before->disconnect(this);
            before->deleteLater();
        }
        m_active = session;
        emit sessionChanged(session);
    }
    // Set before start(), whose finished() may come from inside it.
    m_start = { true, session->TotalMails, now() };
    if (!session->start(config)) {
        m_start.own = false;
        return false;
    }
    return true;
}

void Account::sessionDone(MailSession *session)
{
    // Only the session this account last started has a start.
    const SessionStart start = session == m_active ? std::exchange(m_start, SessionStart()) : SessionStart();
    if (start.own && (session->loggedIn() || session->loginDelay() > 0)) {
        m_lastLogin = start.at;
        m_loginDelay = session->loginDelay();
    }
    emit sessionEnded({ session, start.own, start.countBefore });
}

Account::Reach Account::recordEnd(MailSession *session)
{
    if (session->pushRefused())
        notePushRefused();
    const MailSession::Failure failure = session->lastFailure();
    Reach reach = Reach::Reached;
    switch (failure) {
    case MailSession::Failure::Stopped:
        reach = Reach::Unknown;
        break;
    case MailSession::Failure::None:
        m_health.recordGood(now());
        break;
    case MailSession::Failure::LoginRefused:
        // Some providers lock an account that keeps giving a wrong password.
        m_health.recordFailure(tr("Login failed"), now());
        break;
    case MailSession::Failure::NoConnection:
        m_health.recordFailure(session->statusText(), now());
        reach = Reach::Unreached;
        break;
    case MailSession::Failure::Transient:
    case MailSession::Failure::Other:
        // A passing refusal: the server's reason, and nothing paused.
        m_health.recordFailure(session->statusText(), now());
        break;
    }
    if (pausesChecks(failure)) {
        m_paused = true;
        showStatus(tr(LoginPausedText));
    }
    return reach;
}

void Account::pushLost(MailSession *session)
{
    if (session->pushRefused() && !session->isWatching()) {
        // No failure: the account is looked at by checks instead.
        notePushRefused();
        emit healthChanged();
        return;
    }
    // A password that stopped working ends push for good; anything else is
    // tried again, and the tooltip says how often it went.
    m_health.recordFailure(
        session->lastFailure() == MailSession::Failure::LoginRefused ? tr("Login failed") : tr("Push connection lost"),
        now());
    emit healthChanged();
}

void Account::notePushRefused()
{
    m_pushRefused = true;
}

void Account::freshToken(const QString &serverName, bool refused,
    std::function<void(const QString &, const QString &)> done)
{
    const int timeout = serverTimeout();
    switch (credentialSource()) {
    case CredentialSource::OnlineAccount: {
        const QString id = AccountSettings::load(m_slot).onlineAccount();
        if (refused)
            OnlineAccounts::current().forgetToken(id);
        OnlineAccounts::current().credentials(
            id, timeout, this, [done](const OnlineAccounts::Credentials &c) { done(c.accessToken, c.problem); });
        return;
    }
    case CredentialSource::Browser: {
        if (refused)
            OAuthTokens::current().forgetAccessToken(section());
        // As in a check, an unlock prompt or a silent server must not leave
        // push waiting for ever: whichever comes first answers, once.
        auto pending = std::make_shared<std::function<void(const QString &, const QString &)>>(std::move(done));
        const auto answer = [pending](const QString &token, const QString &problem) {
            if (const auto call = std::exchange(*pending, {}))
                call(token, problem);
        };
        OAuthTokens::current().accessToken(section(), AccountSettings::load(m_slot).oauth(), parseServerName(serverName).host,
            this, [answer](const OAuthResult &r) {
                answer(r.status == OAuthResult::Status::Ok ? r.accessToken : QString(), r.error);
            });
        if (timeout > 0)
            QTimer::singleShot(
                std::chrono::seconds(timeout), this, [answer] { answer(QString(), tr("Sign-in server did not answer")); });
        return;
    }
    case CredentialSource::Keyring:
    case CredentialSource::Settings:
        break;
    }
    done(QString(), tr("No OAuth2 access token for this account"));
}

QList<NewMail> Account::collectNewMail(MailSession *session, qint16 countBefore)
{
    QList<int> numbers;
    const auto key = session->seenKey();
    const auto &[server, user] = key;
    const auto waiting = m_unannounced.find(key);
    const QList<QByteArray> ids = session->fetchedIds();
    if (!ids.isEmpty()) {
        // A mailbox whose ids all changed (IMAP's UIDVALIDITY) holds no new
        // mail for that: its ids are learnt without a word. After a restart
        // that shows as known ids none of which has the mailbox's prefix.
        bool relearn = session->uidValidityChanged();
        if (const QByteArray prefix = session->idPrefix(); !relearn && !prefix.isEmpty()) {
            const std::optional<QSet<QByteArray>> known = m_seen.known(server, user);
            relearn = known && !known->isEmpty()
                && std::none_of(known->begin(), known->end(),
                    [&prefix](const QByteArray &id) { return id.startsWith(prefix); });
        }
        // Known by id: a restart, or mail read and removed elsewhere while
        // more arrived, cannot fool it. Mail found before and not told yet
        // is not found again.
        const SeenStore::Result seen = m_seen.compare(server, user, ids);
        if (!m_seen.errorString().isEmpty())
            qWarning("Mailvane: %s", qPrintable(m_seen.errorString()));
        for (const int number : seen.newNumbers) {
            if (waiting == m_unannounced.end() || !waiting->found.contains(ids.at(number)))
                numbers.append(number);
        }
        if (seen.damaged) {
            // A damaged file knows nothing, yet this is no first check: what
            // the mailbox holds is learnt as after a UIDVALIDITY change.
            relearn = relearn || seen.firstCheck;
            noteSeenDamaged(tr(SeenDamagedText));
        }
        if (relearn)
            numbers.clear();
        if (numbers.isEmpty() && waiting == m_unannounced.end()) {
            // Nothing to tell first.
            rememberSeen(server, user, ids);
        } else {
            Unannounced &entry = m_unannounced[key];
            entry.current = ids;
            for (const int number : std::as_const(numbers))
                entry.found.insert(ids.at(number));
        }
    } else if (session->uidProblem().isEmpty()
        && (waiting != m_unannounced.end() || QFileInfo::exists(m_seen.filePath(server, user)))) {
        // An account known by its ids that listed none this time (another
        // job, or a check cut short): its next list tells what is new, so
        // the count must not announce the same mail as well. Ids the server
        // got wrong tell nothing: then the count does.
        return {};
    } else {
        // No ids: more messages than before the check count as new, the
        // newest last, as servers number them.
        for (int n = countBefore + 1; n <= session->TotalMails; ++n)
            numbers.append(n);
    }
    // Records from an earlier check may name other messages by now.
    const bool fresh = session->headersFetched();
    QList<NewMail> found;
    for (const int number : std::as_const(numbers)) {
        const MailHeader record = fresh ? session->Messages.value(number) : MailHeader();
        if (fresh && number > 0 && number < session->Messages.size())
            found.append({ m_slot, number, record.fromText(), record.subjectText(), record.markedSpam(),
                ids.value(number) });
        else
            found.append({ m_slot, number, QString(), QString(), false, ids.value(number) });
    }
    return found;
}

void Account::rememberAnnounced()
{
    for (auto it = m_unannounced.cbegin(); it != m_unannounced.cend(); ++it)
        rememberSeen(it.key().first, it.key().second, it->current);
    m_unannounced.clear();
}

void Account::rememberSeen(const QString &server, const QString &user, const QList<QByteArray> &ids)
{
    m_seen.update(server, user, ids);
    if (!m_seen.errorString().isEmpty())
        qWarning("Mailvane: %s", qPrintable(m_seen.errorString()));
}
