#include "checkcycle.h"

#include "link.h"
#include "numtext.h"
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
const char *const BusyText = QT_TRANSLATE_NOOP("CheckCycle", "Still busy with the last check");
const char *const SeenDamagedText = QT_TRANSLATE_NOOP(
    "CheckCycle", "Could not read the list of announced mail; only mail arriving from now on is announced");

} // namespace

CheckCycle::CheckCycle(
    const std::array<AccountSessions, 6> &sessions, CycleServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    Q_ASSERT(m_services.periodicTimer);
    m_services.periodicTimer->setCallback([this] { OnCheckTimer(); });
    if (m_services.networkWatcher)
        connect(m_services.networkWatcher, &NetworkWatcher::backOnline, this, &CheckCycle::onBackOnline);
    for (int i = 0; i < 6; ++i) {
        auto *account = new Account(i, sessions[i], [this] { return now(); }, this);
        m_accounts[i] = account;
        connect(account, &Account::sessionEnded, this, [this, i](const Account::Ended &e) { sessionEnded(i, e); });
        connect(account, &Account::pushChanged, this, [this, i](MailSession *s) { pushChanged(i, s); });
        connect(account, &Account::healthChanged, this, [this, i] { accountHealthChanged(i); });
        connect(account, &Account::credentialsReady, this, [this, i] { credentialsReady(i); });
        connect(account, &Account::credentialsFailed, this, [this, i] {
            if (m_runs[i].state == AccountState::ReadingPassword)
                endAccount(i);
        });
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
    return m_accounts.at(Index)->isRunning();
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

    const qint64 period = m_services.periodicTimer->period();
    if (!byUser) {
        bool ticked = false;
        bool unpaused = false;
        bool startable = false;
        for (int s = 0; s < 6; ++s) {
            const Account *account = m_accounts[s];
            if (!account->isTicked() || !take[s])
                continue;
            ticked = true;
            if (account->isPaused())
                continue;
            unpaused = true;
            // Push already tells what a check would.
            startable = startable
                || (!account->isRunning() && !account->session()->pushLive()
                    && account->loginDelayProblem(period).isEmpty());
        }
        // A check of nothing but paused accounts would never end.
        if (ticked && !unpaused)
            return GoResult::AllPaused;
        if (!startable) {
            for (int s = 0; s < 6; ++s) {
                Account *account = m_accounts[s];
                if (account->isTicked() && take[s] && !account->isPaused() && !account->isRunning()
                    && !account->session()->pushLive())
                    account->showStatus(account->loginDelayProblem(period));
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
        for (Account *account : m_accounts)
            account->unpause();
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
    const int serverTimeout = Account::serverTimeout();
    for (int s = 0; s < 6; ++s) {
        Account *account = m_accounts[s];
        AccountRun &run = m_runs[s];
        run = AccountRun();
        run.generation = m_generation;
        // Whatever an earlier check was still reading is for nobody now.
        account->dropCredentials();
        if (!account->isTicked() || !take[s])
            continue;
        TotalBefore += account->session()->TotalMails;
        // A refused login is not tried again until the user says so.
        if (account->isPaused())
            continue;
        // A live push connection tells at once what a periodic check would
        // find; the user's GO checks it and starts push again.
        if (!byUser && account->session()->pushLive())
            continue;
        if (!byUser) {
            if (const QString problem = account->loginDelayProblem(period); !problem.isEmpty()) {
                account->showStatus(problem);
                continue;
            }
        }
        if (account->isRunning()) {
            // Left running, and not waited for: its end belongs to the check
            // that started it.
            run.state = AccountState::Ended;
            account->showStatus(CheckCycle::tr(BusyText));
            continue;
        }
        QString problem;
        if (!account->readConfig(&problem)) {
            run.state = AccountState::Ended;
            account->showStatus(problem);
            account->recordFailure(problem);
            continue;
        }
        if (account->credentialSource() == Account::CredentialSource::Settings) {
            run.state = AccountState::Waiting;
            Timer(s)->start();
        } else {
            run.state = AccountState::ReadingPassword;
            account->readCredentials(serverTimeout);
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
    Account *account = m_accounts[Index];
    if (!account->isTicked()) {
        // Unticked during the stagger: nothing starts.
        endAccount(Index);
        return;
    }
    if (account->isRunning()) {
        account->showStatus(CheckCycle::tr(BusyText));
        endAccount(Index);
        return;
    }
    QString problem;
    const std::optional<SessionConfig> config = account->readConfig(&problem);
    if (!config) {
        account->showStatus(problem);
        account->recordFailure(problem);
        endAccount(Index);
        return;
    }
    // Set before the start, whose end may come from inside it.
    run.state = AccountState::Running;
    if (!account->start(*config) && run.state == AccountState::Running)
        endAccount(Index);
}

void CheckCycle::endAccount(int Index)
{
    m_runs[Index].state = AccountState::Ended;
    m_accounts[Index]->dropCredentials();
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
            m_accounts[s]->dropCredentials();
        }
    }
}

QList<NewMail> CheckCycle::collectNewMail(int Index, MailSession *session, qint16 countBefore)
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
            m_accounts[Index]->noteSeenDamaged(tr(SeenDamagedText));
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
            found.append({ Index, number, record.fromText(), record.subjectText(), record.markedSpam(),
                ids.value(number) });
        else
            found.append({ Index, number, QString(), QString(), false, ids.value(number) });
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

void CheckCycle::watchRefusedPush(int Index)
{
    if (m_accounts[Index]->pushRefused() && !m_pushFallbackTimer->isActive())
        m_pushFallbackTimer->start();
}

void CheckCycle::accountHealthChanged(int Index)
{
    watchRefusedPush(Index);
    emit healthChanged(Index);
}

void CheckCycle::onPushFallbackTimer()
{
    std::array<bool, 6> refused;
    for (int s = 0; s < 6; ++s)
        refused[s] = m_accounts[s]->pushRefused();
    if (std::none_of(refused.begin(), refused.end(), [](bool r) { return r; })) {
        m_pushFallbackTimer->stop();
        return;
    }
    // With a check interval set, the periodic check looks at them anyway.
    if (m_services.periodicTimer->isActive() || checking || questionOpen)
        return;
    go(false, refused);
}

void CheckCycle::setPushFallbackInterval(std::chrono::milliseconds interval)
{
    m_pushFallbackTimer->setInterval(interval);
}

QString CheckCycle::pushNote(int Index) const
{
    if (!m_accounts.at(Index)->pushRefused())
        return QString();
    const qint64 period = m_services.periodicTimer->isActive() ? m_services.periodicTimer->period() : 0;
    const int minutes = period > 0 ? int(std::max<qint64>(1, (period + 30000) / 60000)) : PushFallbackMinutes;
    if (minutes == 1)
        return tr("Server refused push; looking every minute");
    return tr("Server refused push; looking every %n minutes", nullptr, minutes);
}

void CheckCycle::pushChanged(int Index, MailSession *session)
{
    const QList<NewMail> found = collectNewMail(Index, session, session->TotalMails);
    if (!found.isEmpty())
        emit pushNewMail(found);
}

void CheckCycle::endPush()
{
    for (Account *account : m_accounts)
        account->stopPush();
}

void CheckCycle::StopAll()
{
    cancelPending();
    for (Account *account : m_accounts) {
        // GO starts greyed strips too.
        if (account->isTicked())
            account->stop();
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
    for (Account *account : m_accounts)
        account->lookNow();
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
    m_accounts[Index]->resume();
}

void CheckCycle::sessionEnded(int Index, const Account::Ended &ended)
{
    Account *account = m_accounts[Index];
    MailSession *session = ended.session;
    AccountRun &run = m_runs[Index];
    const bool ofThisCheck = checking && run.generation == m_generation && run.state == AccountState::Running;
    if (ofThisCheck && session->lastFailure() == MailSession::Failure::LoginRefused
        && account->retryToken(Account::serverTimeout())) {
        run.state = AccountState::ReadingPassword;
        return;
    }

    const Account::Reach reach = account->recordEnd(session);
    watchRefusedPush(Index);
    if (reach != Account::Reach::Unknown) {
        (reach == Account::Reach::Unreached ? m_unreached : m_reached)++;
        if (ofThisCheck)
            m_wantNetwork = m_unreached > 0 && m_reached == 0;
        accountHealthChanged(Index);
    }

    // Only a session this program started has news; one from a disconnected
    // check joins the next check's list. Either is announced without waiting
    // for the rest of its check.
    if (ended.own) {
        const QList<NewMail> found = collectNewMail(Index, session, ended.countBefore);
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

void CheckCycle::credentialsReady(int Index)
{
    if (m_runs[Index].state != AccountState::ReadingPassword)
        return;
    m_runs[Index].state = AccountState::Waiting;
    Timer(Index)->start();
}

void CheckCycle::onBackOnline()
{
    // Only a check missed for want of a network is made up for, and only
    // while checks run on their own at all. An open question does not hold
    // it back: most often it is the warning about this very network.
    // Push connections lost to the outage (or a suspend) come back at once.
    for (Account *account : m_accounts)
        account->reconnectNow();
    if (!m_wantNetwork || checking || !m_services.periodicTimer->isActive())
        return;
    m_wantNetwork = false;
    GO(false);
}
