#include "checkcycle.h"

#include "browsersignindialog.h"
#include "certinfo.h"
#include "keyring.h"
#include "link.h"
#include "numtext.h"
#include "oauthtokens.h"
#include "onlineaccounts.h"
#include "popsession.h"
#include "process.h"
#include "settingsstore.h"
#include "timers.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace {

const QString OptionsSection = QStringLiteral("Options");
constexpr std::array<int, 6> StartIntervals = { 120, 170, 160, 150, 140, 130 };
//: GO: the caption of the start button.
const char *const LoginPausedText
    = QT_TRANSLATE_NOOP("CheckCycle", "Login refused; checks paused until you press GO");
const char *const BusyText = QT_TRANSLATE_NOOP("CheckCycle", "Still busy with the last check");
const char *const UnknownProtocolText = QT_TRANSLATE_NOOP("CheckCycle", "Unknown protocol");
const char *const NoImapText = QT_TRANSLATE_NOOP("CheckCycle", "IMAP is not available");
const char *const SeenDamagedText = QT_TRANSLATE_NOOP(
    "CheckCycle", "Could not read the list of announced mail; only mail arriving from now on is announced");

/// The account as the seen-state store knows it: POP3 by server and user
/// as always; IMAP by its mailbox too, each folder having ids of its own.
std::pair<QString, QString> seenKey(const MailSession *session)
{
    if (session->protocol() == Protocol::Pop3)
        return { session->config().ServerName, session->config().UserName };
    return { session->config().ServerName,
        session->config().UserName + QStringLiteral("\nimap:") + session->config().Mailbox };
}

QString section(int index)
{
    return DecimalText(index);
}

/// The Account.Id of the online account an account takes its server, user
/// and secret from; empty for an account of its own.
/// Signed in with the browser: "SignIn=oauth2" with a provider to renew at.
bool signsInWithBrowser(int index)
{
    return ReadSetting(section(index), QStringLiteral("SignIn"))
               .trimmed()
               .compare(QLatin1String("oauth2"), Qt::CaseInsensitive)
        == 0
        && !ReadSetting(section(index), QStringLiteral("OAuthProvider")).trimmed().isEmpty();
}

QString onlineAccountId(int index)
{
    return ReadSetting(section(index), QStringLiteral("OnlineAccount")).trimmed();
}

/// "ServerTimeout" in seconds: absent, empty or not a number gives 60; 0 means no limit.
int readServerTimeout()
{
    const QString text = ReadSetting(OptionsSection, QStringLiteral("ServerTimeout")).trimmed();
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0)
        return 60;
    return int(std::min<qint64>(RoundHalfEven(value), std::numeric_limits<int>::max()));
}

} // namespace

CheckCycle::CheckCycle(
    const std::array<AccountSessions, 6> &sessions, CycleServices services, QObject *parent)
    : QObject(parent)
    , m_accounts(sessions)
    , m_services(std::move(services))
{
    Q_ASSERT(m_services.periodicTimer);
    m_services.periodicTimer->setCallback([this] { OnCheckTimer(); });
    if (m_services.networkWatcher)
        connect(m_services.networkWatcher, &NetworkWatcher::backOnline, this, &CheckCycle::onBackOnline);
    for (int i = 0; i < 6; ++i) {
        Q_ASSERT(m_accounts[i].pop);
        m_active[i] = m_accounts[i].pop;
        for (MailSession *session : { m_accounts[i].pop, m_accounts[i].imap }) {
            if (!session)
                continue;
            connect(session, &MailSession::finished, this, [this, i, session] { sessionEnded(i, session); });
            connect(session, &MailSession::changed, this, [this, i] { pushChanged(i); });
            connect(session, &MailSession::pushLost, this, [this, i, session] { pushLost(i, session); });
            session->setTokenSource([this, i, session](bool refused, auto done) {
                freshToken(i, session->config().ServerName, refused, std::move(done));
            });
        }
        auto *timer = new QTimer(this);
        timer->setObjectName(QStringLiteral("Timer%1").arg(i));
        timer->setSingleShot(false);
        // Coarse timers may fire up to 5% off and so swap the staggered start order.
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(StartIntervals[i]);
        connect(timer, &QTimer::timeout, this, [this, i] { Timer_Timer(i); });
        m_timer[i] = timer;
    }
    m_pushFallbackTimer = new QTimer(this);
    m_pushFallbackTimer->setInterval(std::chrono::minutes(PushFallbackMinutes));
    connect(m_pushFallbackTimer, &QTimer::timeout, this, &CheckCycle::onPushFallbackTimer);
    m_announceTimer = new QTimer(this);
    m_announceTimer->setSingleShot(true);
    connect(m_announceTimer, &QTimer::timeout, this, &CheckCycle::announce);
}

CheckCycle::~CheckCycle()
{
    m_services.periodicTimer->setCallback({});
}

int CheckCycle::tick(int Index) const
{
    const AccountSessions &account = m_accounts[Index];
    return account.tick ? account.tick() : 1;
}

void CheckCycle::showStatus(int Index, const QString &text)
{
    if (const AccountSessions &account = m_accounts[Index]; account.showStatus)
        account.showStatus(text);
}

bool CheckCycle::connected() const
{
    return m_services.isConnected ? m_services.isConnected() : IsOnline();
}

void CheckCycle::hangUp()
{
    const int code = m_services.hangUp ? m_services.hangUp() : HangUpDialUp();
    const QString problem = hangUpProblem(code);
    if (!problem.isEmpty())
        emit hangUpFailed(problem);
}

bool CheckCycle::isRunning(int Index) const
{
    const AccountSessions &account = m_accounts.at(Index);
    return account.pop->isRunning() || (account.imap && account.imap->isRunning());
}

int CheckCycle::startedCount() const
{
    return int(std::count_if(m_runs.begin(), m_runs.end(), [this](const AccountRun &run) {
        return run.generation == m_generation && run.state != AccountState::Idle;
    }));
}

int CheckCycle::endedCount() const
{
    return int(std::count_if(m_runs.begin(), m_runs.end(), [this](const AccountRun &run) {
        return run.generation == m_generation && run.state == AccountState::Ended;
    }));
}

bool CheckCycle::pausesChecks(MailSession::Failure failure)
{
    return failure == MailSession::Failure::LoginRefused;
}

bool CheckCycle::loginAllowed(const QDateTime &lastLogin, int delaySeconds, const QDateTime &now)
{
    return delaySeconds <= 0 || !lastLogin.isValid() || now >= lastLogin.addSecs(delaySeconds);
}

QDateTime CheckCycle::nextPeriodicCheck(const QDateTime &now, qint64 periodMs, const QDateTime &earliest)
{
    if (earliest <= now)
        return now;
    if (periodMs <= 0)
        return earliest;
    const qint64 wait = now.msecsTo(earliest);
    const qint64 ticks = (wait + periodMs - 1) / periodMs;
    return now.addMSecs(ticks * periodMs);
}

QString CheckCycle::loginDelayProblem(int Index) const
{
    const int delay = m_loginDelay[Index];
    const QDateTime at = now();
    if (loginAllowed(m_lastLogin[Index], delay, at))
        return QString();
    const QDateTime next
        = nextPeriodicCheck(at, m_services.periodicTimer->period(), m_lastLogin[Index].addSecs(delay));
    const QString when = next.toString(
        next.date() == at.date() ? QStringLiteral("HH:mm") : QStringLiteral("yyyy-MM-dd HH:mm"));
    return tr("Server asks for %1 s between logins; next check at %2").arg(delay).arg(when);
}

std::optional<SessionConfig> CheckCycle::readConfig(int Index, QString *problem) const
{
    const QString sect = section(Index);
    SessionConfig config;
    // An online account's server, user and security come from the desktop
    // at each check, and it speaks IMAP whatever else is stored.
    const bool online = !onlineAccountId(Index).isEmpty();
    config.ServerName = online ? QString() : ReadSetting(sect, QStringLiteral("ServerName"));
    const std::optional<Protocol> protocol = online
        ? Protocol::Imap
        : readProtocol(ReadSetting(sect, QStringLiteral("Protocol")), config.ServerName);
    if (!protocol) {
        *problem = CheckCycle::tr(UnknownProtocolText);
        return std::nullopt;
    }
    config.protocol = *protocol;
    if (config.protocol == Protocol::Imap && !m_accounts[Index].imap) {
        *problem = CheckCycle::tr(NoImapText);
        return std::nullopt;
    }
    if (const QString mailbox = ReadSetting(sect, QStringLiteral("Mailbox")); !mailbox.trimmed().isEmpty())
        config.Mailbox = mailbox;
    // Only "0" turns push off; the default is on. A server that refused it
    // is not asked again.
    config.Push
        = ReadSetting(sect, QStringLiteral("Push")).trimmed() != QLatin1String("0") && !m_pushRefused[Index];
    const QString stored = online ? QString() : ReadSetting(sect, QStringLiteral("Security"));
    const std::optional<Security> security = readKnownSecurity(stored, config.ServerName);
    if (!security) {
        // A mistyped choice must never fall back to sending the password in clear.
        *problem = tr("Unknown connection security: %1").arg(stored.trimmed());
        return std::nullopt;
    }
    config.security = *security;
    const QString signIn = ReadSetting(sect, QStringLiteral("SignIn")).trimmed();
    if (!isKnownSignIn(signIn)) {
        // A mistyped choice must never fall back to another way of signing in.
        *problem = tr("Unknown sign-in method: %1").arg(signIn);
        return std::nullopt;
    }
    config.SignIn = signIn.toLower();
    config.Lines2Preview = ToInt16Whole(ReadSetting(sect, QStringLiteral("Lines2Preview")))
                               .value_or(m_active[Index]->config().Lines2Preview);
    if (!online) {
        config.UserName = ReadSetting(sect, QStringLiteral("UserName"));
        const bool inKeyring = ReadNumber(ReadSetting(sect, QStringLiteral("PasswordInKeyring"))) == 1;
        if (!inKeyring)
            config.Password = ScrambleText(ReadSetting(sect, QStringLiteral("Password")));
    }
    config.ServerTimeout = readServerTimeout();
    config.TrustedCertificate = parseFingerprint(ReadSetting(sect, QStringLiteral("TrustedCertificate")));
    return config;
}

CheckCycle::GoResult CheckCycle::GO(bool byUser)
{
    std::array<bool, 6> all;
    all.fill(true);
    return go(byUser, all);
}

CheckCycle::GoResult CheckCycle::go(bool byUser, const std::array<bool, 6> &take)
{
    if (checking) {
        // Disconnect: nothing more starts; the running sessions end by
        // themselves and count for no check.
        cancelPending();
        hangUp();
        reset();
        return GoResult::Disconnected;
    }

    if (!byUser) {
        bool ticked = false;
        bool unpaused = false;
        bool startable = false;
        for (int s = 0; s < 6; ++s) {
            if (tick(s) == 0 || !take[s])
                continue;
            ticked = true;
            if (m_paused[s])
                continue;
            unpaused = true;
            // Push already tells what a check would.
            startable
                = startable || (!isRunning(s) && !m_active[s]->pushLive() && loginDelayProblem(s).isEmpty());
        }
        // A check of nothing but paused accounts would never end.
        if (ticked && !unpaused)
            return GoResult::AllPaused;
        if (!startable) {
            for (int s = 0; s < 6; ++s) {
                if (tick(s) != 0 && take[s] && !m_paused[s] && !isRunning(s) && !m_active[s]->pushLive())
                    showStatus(s, loginDelayProblem(s));
            }
            return GoResult::NothingToCheck;
        }
    }

    const bool alwaysOnline = ReadNumber(ReadSetting(OptionsSection, QStringLiteral("isAlwaysOnline"))) == 1;
    if (!alwaysOnline && !connected()) {
        // The network coming back makes up for this check.
        m_wantNetwork = true;
        return GoResult::NotConnected;
    }

    if (byUser) {
        for (int s = 0; s < 6; ++s) {
            if (std::exchange(m_paused[s], false))
                emit healthChanged(s);
        }
    }

    ++m_generation;
    m_byUser = byUser;
    m_wantNetwork = false;
    m_unreached = 0;
    m_reached = 0;
    checking = true;
    emit started();

    startHelper();

    TotalBefore = 0;
    const int serverTimeout = readServerTimeout();
    for (int s = 0; s < 6; ++s) {
        MailSession *session = m_active[s];
        AccountRun &run = m_runs[s];
        run = AccountRun();
        run.generation = m_generation;
        if (tick(s) == 0 || !take[s])
            continue;
        TotalBefore += session->TotalMails;
        // A refused login is not tried again until the user says so.
        if (m_paused[s])
            continue;
        // A live push connection tells at once what a periodic check would
        // find; the user's GO checks it and starts push again.
        if (!byUser && session->pushLive())
            continue;
        if (!byUser) {
            if (const QString problem = loginDelayProblem(s); !problem.isEmpty()) {
                showStatus(s, problem);
                continue;
            }
        }
        if (isRunning(s)) {
            // Left running, and not waited for: its end belongs to the check
            // that started it.
            run.state = AccountState::Ended;
            showStatus(s, CheckCycle::tr(BusyText));
            continue;
        }
        QString problem;
        if (!readConfig(s, &problem)) {
            run.state = AccountState::Ended;
            showStatus(s, problem);
            m_health[s].recordFailure(problem, now());
            emit healthChanged(s);
            continue;
        }
        if (const QString id = onlineAccountId(s); !id.isEmpty()) {
            run.state = AccountState::ReadingPassword;
            run.onlineAccount = id;
            readOnlineAccount(s, serverTimeout);
        } else if (signsInWithBrowser(s)) {
            run.state = AccountState::ReadingPassword;
            run.browserSignIn = true;
            readBrowserToken(s, serverTimeout);
        } else if (ReadNumber(ReadSetting(section(s), QStringLiteral("PasswordInKeyring"))) == 1) {
            run.state = AccountState::ReadingPassword;
            readKeyringPassword(s, serverTimeout);
        } else {
            run.state = AccountState::Waiting;
            Timer(s)->start();
        }
    }
    // Every ticked account may have ended at once (busy, unusable settings).
    endIfAllEnded();
    return GoResult::Started;
}

void CheckCycle::startHelper()
{
    HelperPath = ReadSetting(OptionsSection, QStringLiteral("FerrymanPath"));
    // Only the number 1 means "load"; any other stored text starts nothing.
    if (HelperPath.isEmpty()
        || ReadNumber(ReadSetting(OptionsSection, QStringLiteral("isLoadFerryman"))) != 1)
        return;
    // A relative path would be looked up in PATH, not where it was checked.
    if (!QDir::isAbsolutePath(HelperPath)) {
        emit helperFailed(tr("Ferryman not started: \"%1\" is not a full path").arg(HelperPath));
        return;
    }
    // The one started before still serves; a second would only compete with it.
    ProcessLauncher &launcher = ProcessLauncher::current();
    if (launcher.startedRunning())
        return;
    const qint64 pid = launcher.startDetached(HelperPath);
    if (pid > 0 && pid <= std::numeric_limits<qint32>::max())
        HelperPid = qint32(pid);
}

void CheckCycle::Timer_Timer(int Index)
{
    Timer(Index)->stop();
    AccountRun &run = m_runs[Index];
    if (!checking || run.generation != m_generation || run.state != AccountState::Waiting)
        return;
    if (tick(Index) == 0) {
        // Unticked during the stagger: nothing starts.
        endAccount(Index);
        return;
    }
    if (isRunning(Index)) {
        showStatus(Index, CheckCycle::tr(BusyText));
        endAccount(Index);
        return;
    }
    QString problem;
    std::optional<SessionConfig> config = readConfig(Index, &problem);
    if (!config) {
        showStatus(Index, problem);
        m_health[Index].recordFailure(problem, now());
        emit healthChanged(Index);
        endAccount(Index);
        return;
    }
    if (run.passwordRead)
        config->Password = std::exchange(run.password, QString());
    if (run.online) {
        // What the online account said at this check's start.
        const OnlineAccounts::Credentials online = *std::exchange(run.online, std::nullopt);
        config->ServerName = online.serverName();
        config->security = online.security;
        config->UserName = online.user;
        if (!online.accessToken.isEmpty()) {
            config->SignIn = QStringLiteral("oauth2");
            config->AccessToken = online.accessToken;
        } else {
            config->Password = online.password;
        }
        run.usedToken = !online.accessToken.isEmpty();
    }
    if (run.browserSignIn && !run.accessToken.isEmpty()) {
        // The server may have changed while the token was on its way.
        if (const QString host = parseServerName(config->ServerName).host;
            !readOAuthSettings(section(Index)).isFor(host)) {
            run.accessToken.clear();
            keyringFailed(Index, OAuthTokens::notForServerText(host));
            return;
        }
        config->SignIn = QStringLiteral("oauth2");
        config->AccessToken = std::exchange(run.accessToken, QString());
        run.usedToken = true;
    }
    const AccountSessions &account = m_accounts[Index];
    MailSession *session = config->protocol == Protocol::Imap ? account.imap : account.pop;
    // The account's protocol changed: the other one's push ends.
    if (account.imap && account.imap != session)
        account.imap->stopPush();
    m_active[Index] = session;
    // Set before start(), whose finished() may come from inside it.
    run.state = AccountState::Running;
    m_start[Index] = { true, session->TotalMails, now() };
    if (!session->start(*config)) {
        m_start[Index].own = false;
        endAccount(Index);
    }
}

void CheckCycle::endAccount(int Index)
{
    m_runs[Index].state = AccountState::Ended;
    m_runs[Index].password.clear();
    m_runs[Index].online.reset();
    endIfAllEnded();
}

void CheckCycle::endIfAllEnded()
{
    if (!checking)
        return;
    bool any = false;
    for (const AccountRun &run : m_runs) {
        if (run.generation != m_generation || run.state == AccountState::Idle)
            continue;
        if (run.state != AccountState::Ended)
            return;
        any = true;
    }
    // A check with nothing ticked waits for Stop or Disconnect, as it always has.
    if (!any)
        return;

    if (m_services.disconnectOnDone && m_services.disconnectOnDone())
        hangUp();
    // "Kill Ferryman when done": the gateway program this run started ends
    // with the check, as the dial-up link does.
    if (HelperPid > 0 && ReadNumber(ReadSetting(OptionsSection, QStringLiteral("isKillFerryman"))) == 1)
        ProcessLauncher::current().terminateStarted();
    reset();

    emit cycleEnded(std::exchange(m_newMail, {}));
    // The check is over: what it found is told now, without its quiet moment.
    if (!m_toAnnounce.isEmpty()) {
        m_announceBy.setRemainingTime(0);
        m_announceTimer->start(0);
    }
}

void CheckCycle::cancelPending()
{
    for (int s = 0; s < 6; ++s) {
        Timer(s)->stop();
        AccountRun &run = m_runs[s];
        if (run.state == AccountState::Waiting || run.state == AccountState::ReadingPassword) {
            run.state = AccountState::Ended;
            run.password.clear();
            run.online.reset();
        }
    }
}

QList<NewMail> CheckCycle::collectNewMail(int Index, MailSession *session, qint16 countBefore)
{
    QList<int> numbers;
    const auto key = seenKey(session);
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
            m_health[Index].setNotice(tr(SeenDamagedText));
            emit healthChanged(Index);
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
            found.append({ Index, number, record.fromText(), record.subjectText() });
        else
            found.append({ Index, number, QString(), QString() });
    }
    gather(found);
    return found;
}

void CheckCycle::gather(const QList<NewMail> &found)
{
    if (found.isEmpty())
        return;
    m_toAnnounce += found;
    // A burst is told once: a moment after its last message, and never
    // much later than its first.
    if (!m_announceTimer->isActive())
        m_announceBy.setRemainingTime(m_announceLongestMs);
    m_announceTimer->start(int(std::min<qint64>(m_announceQuietMs, m_announceBy.remainingTime())));
}

void CheckCycle::announce()
{
    m_announceTimer->stop();
    const QList<NewMail> told = std::exchange(m_toAnnounce, {});
    const auto unannounced = std::exchange(m_unannounced, {});
    if (!told.isEmpty())
        emit announceNewMail(told);
    // Only now: ended before this, the program finds the same mail new at
    // its next start and tells it then.
    for (auto it = unannounced.cbegin(); it != unannounced.cend(); ++it)
        rememberSeen(it.key().first, it.key().second, it->current);
}

void CheckCycle::rememberSeen(const QString &server, const QString &user, const QList<QByteArray> &ids)
{
    m_seen.update(server, user, ids);
    if (!m_seen.errorString().isEmpty())
        qWarning("Mailvane: %s", qPrintable(m_seen.errorString()));
}

void CheckCycle::setAnnounceDelays(int quietMs, int longestMs)
{
    m_announceQuietMs = quietMs;
    m_announceLongestMs = longestMs;
    if (!m_announceTimer->isActive())
        return;
    if (m_announceBy.remainingTime() > longestMs)
        m_announceBy.setRemainingTime(longestMs);
    m_announceTimer->start(int(std::min<qint64>(quietMs, m_announceBy.remainingTime())));
}

void CheckCycle::pushLost(int Index, MailSession *session)
{
    if (session->pushRefused() && !session->isWatching()) {
        // No failure: the account is looked at by checks instead.
        notePushRefused(Index);
        emit healthChanged(Index);
        return;
    }
    // A password that stopped working ends push for good; anything else is
    // tried again, and the tooltip says how often it went.
    m_health[Index].recordFailure(session->lastFailure() == MailSession::Failure::LoginRefused
            ? tr("Login failed")
            : tr("Push connection lost"),
        now());
    emit healthChanged(Index);
}

void CheckCycle::notePushRefused(int Index)
{
    m_pushRefused[Index] = true;
    if (!m_pushFallbackTimer->isActive())
        m_pushFallbackTimer->start();
}

void CheckCycle::onPushFallbackTimer()
{
    if (std::none_of(m_pushRefused.begin(), m_pushRefused.end(), [](bool refused) { return refused; })) {
        m_pushFallbackTimer->stop();
        return;
    }
    // With a check interval set, the periodic check looks at them anyway.
    if (m_services.periodicTimer->isActive() || checking || questionOpen)
        return;
    go(false, m_pushRefused);
}

void CheckCycle::setPushFallbackInterval(std::chrono::milliseconds interval)
{
    m_pushFallbackTimer->setInterval(interval);
}

QString CheckCycle::pushNote(int Index) const
{
    if (!m_pushRefused.at(Index))
        return QString();
    const qint64 period = m_services.periodicTimer->isActive() ? m_services.periodicTimer->period() : 0;
    const int minutes = period > 0 ? int(std::max<qint64>(1, (period + 30000) / 60000)) : PushFallbackMinutes;
    if (minutes == 1)
        return tr("Server refused push; looking every minute");
    return tr("Server refused push; looking every %n minutes", nullptr, minutes);
}

void CheckCycle::pushChanged(int Index)
{
    MailSession *session = m_accounts[Index].imap;
    // Push has just looked at the mailbox: as good as a check.
    m_health[Index].recordGood(now());
    emit healthChanged(Index);
    const QList<NewMail> found = collectNewMail(Index, session, session->TotalMails);
    if (!found.isEmpty())
        emit pushNewMail(found);
}

void CheckCycle::endPush()
{
    for (const AccountSessions &account : m_accounts) {
        if (account.imap)
            account.imap->stopPush();
    }
}

void CheckCycle::StopAll()
{
    cancelPending();
    for (int s = 0; s < 6; ++s) {
        // GO starts greyed strips too.
        if (tick(s) != 0)
            m_active[s]->stop();
    }
    // Stop ends watching as well, ticked or not.
    endPush();
    endIfAllEnded();
    reset();
}

void CheckCycle::reset()
{
    checking = false;
    emit wasReset();
}

void CheckCycle::OnCheckTimer()
{
    // Some servers report new mail late while watching, or only when asked:
    // a live push connection looks once each interval.
    for (int s = 0; s < 6; ++s) {
        if (tick(s) != 0 && m_active[s]->pushLive())
            m_active[s]->lookNow();
    }
    // A question the user has not answered yet holds back the next check;
    // the tick after it is answered runs as usual.
    if (checking || questionOpen)
        return;
    if (GO(false) == GoResult::NotConnected)
        emit notConnected(true);
}

QDateTime CheckCycle::now() const
{
    return m_services.now ? m_services.now() : QDateTime::currentDateTime();
}

QString CheckCycle::hangUpProblem(int code)
{
    switch (code) {
    case DialUpLink::HungUp:
    case DialUpLink::NoLink:
        return QString();
    case DialUpLink::NoPidFile:
        return tr("Could not hang up: no pid file for the dial-up link");
    case DialUpLink::NotPppd:
        return tr("Could not hang up: the dial-up link is not run by pppd");
    case DialUpLink::SignalFailed:
        return tr("Could not hang up: not allowed to stop the dial-up link");
    default:
        return tr("Could not hang up the dial-up link");
    }
}

void CheckCycle::resumeAccount(int Index)
{
    // A push connection made with the old settings watches the wrong
    // server, folder or user: the next check watches with the new ones.
    if (MailSession *imap = m_accounts[Index].imap)
        imap->stopPush();
    // The new settings may name a server that pushes.
    const bool refused = std::exchange(m_pushRefused[Index], false);
    if (std::exchange(m_paused[Index], false) || refused)
        emit healthChanged(Index);
}

void CheckCycle::sessionEnded(int Index, MailSession *session)
{
    // Only the session this program last started on the strip has a start.
    const SessionStart start
        = session == m_active[Index] ? std::exchange(m_start[Index], SessionStart()) : SessionStart();
    if (start.own && (session->loggedIn() || session->loginDelay() > 0)) {
        m_lastLogin[Index] = start.at;
        m_loginDelay[Index] = session->loginDelay();
    }
    AccountRun &run = m_runs[Index];
    const bool ofThisCheck = checking && run.generation == m_generation && run.state == AccountState::Running;
    if (ofThisCheck && session->lastFailure() == MailSession::Failure::LoginRefused && run.usedToken
        && !run.tokenRetried) {
        // A token may be revoked before it expires: one fresh token, once
        // per check, before the refusal counts.
        run.tokenRetried = true;
        run.usedToken = false;
        run.state = AccountState::ReadingPassword;
        if (run.browserSignIn) {
            OAuthTokens::current().forgetAccessToken(section(Index));
            readBrowserToken(Index, readServerTimeout());
        } else {
            OnlineAccounts::current().forgetToken(run.onlineAccount);
            readOnlineAccount(Index, readServerTimeout());
        }
        return;
    }

    if (session->pushRefused())
        notePushRefused(Index);
    AccountHealth &health = m_health[Index];
    const MailSession::Failure failure = session->lastFailure();
    bool changed = true;
    switch (failure) {
    case MailSession::Failure::Stopped:
        changed = false;
        break;
    case MailSession::Failure::None:
        health.recordGood(now());
        ++m_reached;
        break;
    case MailSession::Failure::LoginRefused:
        // Some providers lock an account that keeps giving a wrong password.
        health.recordFailure(tr("Login failed"), now());
        ++m_reached;
        break;
    case MailSession::Failure::NoConnection:
        health.recordFailure(session->statusText(), now());
        ++m_unreached;
        break;
    case MailSession::Failure::Transient:
    case MailSession::Failure::Other:
        // A passing refusal: the server's reason, and nothing paused.
        health.recordFailure(session->statusText(), now());
        ++m_reached;
        break;
    }
    if (pausesChecks(failure)) {
        m_paused[Index] = true;
        showStatus(Index, CheckCycle::tr(LoginPausedText));
    }
    if (changed) {
        if (ofThisCheck)
            m_wantNetwork = m_unreached > 0 && m_reached == 0;
        emit healthChanged(Index);
    }

    // Only a session this program started has news; one from a disconnected
    // check joins the next check's list. Either is announced without waiting
    // for the rest of its check.
    if (start.own) {
        const QList<NewMail> found = collectNewMail(Index, session, start.countBefore);
        m_newMail += found;
        emit accountChecked(Index, found);
    }
    if (run.state == AccountState::Running) {
        if (ofThisCheck)
            endAccount(Index);
        else
            run.state = AccountState::Ended;
    }
}

std::function<bool()> CheckCycle::stillReading(int Index) const
{
    return [this, Index, generation = m_generation] {
        const AccountRun &run = m_runs[Index];
        return checking && run.generation == generation && run.state == AccountState::ReadingPassword;
    };
}

void CheckCycle::boundRead(int Index, int timeoutSeconds, const QString &problem)
{
    // A source nobody answers for (an unlock prompt, a silent server) must
    // not hold the check for ever.
    if (timeoutSeconds <= 0)
        return;
    QTimer::singleShot(
        std::chrono::seconds(timeoutSeconds), this, [this, Index, problem, waiting = stillReading(Index)] {
            if (waiting())
                keyringFailed(Index, problem);
        });
}

void CheckCycle::credentialsReady(int Index)
{
    m_runs[Index].state = AccountState::Waiting;
    Timer(Index)->start();
}

void CheckCycle::readKeyringPassword(int Index, int timeoutSeconds)
{
    const auto waiting = stillReading(Index);
    Keyring::current().readPassword(section(Index), this, [this, Index, waiting](const Keyring::Result &r) {
        // Stopped, disconnected, timed out or started again since: this
        // answer is for nobody.
        if (!waiting())
            return;
        if (r.status == Keyring::Status::Ok) {
            AccountRun &run = m_runs[Index];
            run.password = r.password;
            run.passwordRead = true;
            credentialsReady(Index);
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
        keyringFailed(Index, problem);
    });
    boundRead(Index, timeoutSeconds, tr("Keyring did not answer"));
}

void CheckCycle::readOnlineAccount(int Index, int timeoutSeconds)
{
    // The service's answer is bounded by the same timeout as the keyring's.
    OnlineAccounts::current().credentials(m_runs[Index].onlineAccount, timeoutSeconds, this,
        [this, Index, waiting = stillReading(Index)](const OnlineAccounts::Credentials &found) {
            if (!waiting())
                return;
            if (!found.problem.isEmpty()) {
                keyringFailed(Index, found.problem);
                return;
            }
            m_runs[Index].online = found;
            credentialsReady(Index);
        });
}

void CheckCycle::readBrowserToken(int Index, int timeoutSeconds)
{
    const QString host = parseServerName(ReadSetting(section(Index), QStringLiteral("ServerName"))).host;
    OAuthTokens::current().accessToken(section(Index), readOAuthSettings(section(Index)), host, this,
        [this, Index, waiting = stillReading(Index)](const OAuthResult &r) {
            if (!waiting())
                return;
            if (r.status == OAuthResult::Status::Expired) {
                // Only the user can mend it: periodic checks leave the
                // account out until then.
                m_paused[Index] = true;
                keyringFailed(Index, r.error);
                return;
            }
            if (r.status != OAuthResult::Status::Ok) {
                keyringFailed(Index, r.error);
                return;
            }
            m_runs[Index].accessToken = r.accessToken;
            credentialsReady(Index);
        });
    boundRead(Index, timeoutSeconds, tr("Sign-in server did not answer"));
}

void CheckCycle::freshToken(int Index, const QString &serverName, bool refused,
    std::function<void(const QString &, const QString &)> done)
{
    const int timeout = readServerTimeout();
    if (const QString id = onlineAccountId(Index); !id.isEmpty()) {
        if (refused)
            OnlineAccounts::current().forgetToken(id);
        OnlineAccounts::current().credentials(id, timeout, this,
            [done](const OnlineAccounts::Credentials &c) { done(c.accessToken, c.problem); });
        return;
    }
    if (signsInWithBrowser(Index)) {
        if (refused)
            OAuthTokens::current().forgetAccessToken(section(Index));
        // As in a check, an unlock prompt or a silent server must not leave
        // push waiting for ever: whichever comes first answers, once.
        auto pending
            = std::make_shared<std::function<void(const QString &, const QString &)>>(std::move(done));
        const auto answer = [pending](const QString &token, const QString &problem) {
            if (const auto call = std::exchange(*pending, {}))
                call(token, problem);
        };
        OAuthTokens::current().accessToken(section(Index), readOAuthSettings(section(Index)),
            parseServerName(serverName).host, this, [answer](const OAuthResult &r) {
                answer(r.status == OAuthResult::Status::Ok ? r.accessToken : QString(), r.error);
            });
        if (timeout > 0)
            QTimer::singleShot(std::chrono::seconds(timeout), this,
                [answer] { answer(QString(), tr("Sign-in server did not answer")); });
        return;
    }
    done(QString(), tr("No OAuth2 access token for this account"));
}

void CheckCycle::keyringFailed(int Index, const QString &problem)
{
    // The session never runs, with an empty password least of all; its
    // part of the check is over.
    showStatus(Index, problem);
    m_health[Index].recordFailure(problem, now());
    emit healthChanged(Index);
    endAccount(Index);
}

void CheckCycle::onBackOnline()
{
    // Only a check missed for want of a network is made up for, and only
    // while checks run on their own at all. An open question does not hold
    // it back: most often it is the warning about this very network.
    // Push connections lost to the outage (or a suspend) come back at once.
    for (const AccountSessions &account : m_accounts) {
        if (account.imap)
            account.imap->reconnectNow();
    }
    if (!m_wantNetwork || checking || !m_services.periodicTimer->isActive())
        return;
    m_wantNetwork = false;
    GO(false);
}
