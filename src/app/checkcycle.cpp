#include "checkcycle.h"

#include "certinfo.h"
#include "keyring.h"
#include "link.h"
#include "numtext.h"
#include "popsession.h"
#include "process.h"
#include "settingsstore.h"
#include "stripui.h"
#include "timers.h"

#include <QFileInfo>
#include <QTimer>

#include <cmath>
#include <limits>
#include <utility>

namespace {

const QString OptionsSection = QStringLiteral("Options");
constexpr std::array<int, 6> StartIntervals = { 120, 170, 160, 150, 140, 130 };
const QString LoginPausedText = QStringLiteral("Login refused; checks paused until you press GO");

QString section(int index)
{
    return DecimalText(index);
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

CheckCycle::CheckCycle(const std::array<PopSession *, 6> &sessions, CycleServices services, QObject *parent)
    : QObject(parent)
    , m_sessions(sessions)
    , m_services(std::move(services))
{
    Q_ASSERT(m_services.periodicTimer);
    m_services.periodicTimer->setCallback([this] { OnCheckTimer(); });
    if (m_services.networkWatcher)
        connect(m_services.networkWatcher, &NetworkWatcher::backOnline, this, &CheckCycle::onBackOnline);
    for (int i = 0; i < 6; ++i) {
        // Before the counting below, so the health is up to date at the end of a check.
        connect(m_sessions[i], &PopSession::Done, this, [this, i] { sessionEnded(i); });
        connect(m_sessions[i], &PopSession::Done, this, [this, i] { mail_Done(i); });
        auto *timer = new QTimer(this);
        timer->setObjectName(QStringLiteral("Timer%1").arg(i));
        timer->setSingleShot(false);
        // Coarse timers may fire up to 5% off and so swap the staggered start order.
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(StartIntervals[i]);
        connect(timer, &QTimer::timeout, this, [this, i] { Timer_Timer(i); });
        m_timer[i] = timer;
    }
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

CheckCycle::GoResult CheckCycle::GO(bool byUser)
{
    if (checking) {
        // Disconnect: the running sessions end by themselves.
        hangUp();
        reset();
        return GoResult::Disconnected;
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
    } else {
        bool ticked = false;
        bool unpaused = false;
        for (int s = 0; s < 6; ++s) {
            if (m_sessions[s]->strip()->Checked() != 0) {
                ticked = true;
                unpaused = unpaused || !m_paused[s];
            }
        }
        // A check of nothing but paused accounts would never end.
        if (ticked && !unpaused)
            return GoResult::AllPaused;
    }

    ++m_generation;
    m_wantNetwork = false;
    m_unreached = 0;
    m_reached = 0;
    checking = true;
    emit started();

    HelperPath = ReadSetting(OptionsSection, QStringLiteral("FerrymanPath"));
    // Only the number 1 means "load"; any other stored text starts nothing.
    if (!HelperPath.isEmpty()
        && ReadNumber(ReadSetting(OptionsSection, QStringLiteral("isLoadFerryman"))) == 1) {
        const qint64 pid = ProcessLauncher::current().startDetached(HelperPath);
        if (pid > 0 && pid <= std::numeric_limits<qint32>::max())
            HelperPid = qint32(pid);
    }

    DoneCount = 0;
    StartedCount = 0;
    TotalBefore = 0;

    const int serverTimeout = readServerTimeout();
    for (int s = 0; s < 6; ++s) {
        PopSession *session = m_sessions[s];
        if (session->strip()->Checked() == 0)
            continue;
        TotalBefore += session->TotalMails;
        // A refused login is not tried again until the user says so.
        if (m_paused[s])
            continue;
        session->ServerName = ReadSetting(section(s), QStringLiteral("ServerName"));
        if (const auto lines = ToInt16Whole(ReadSetting(section(s), QStringLiteral("Lines2Preview"))))
            session->Lines2Preview = *lines;
        session->UserName = ReadSetting(section(s), QStringLiteral("UserName"));
        const bool inKeyring = ReadNumber(ReadSetting(section(s), QStringLiteral("PasswordInKeyring"))) == 1;
        session->Password
            = inKeyring ? QString() : ScrambleText(ReadSetting(section(s), QStringLiteral("Password")));
        session->ServerTimeout = serverTimeout;
        session->security
            = readSecurity(ReadSetting(section(s), QStringLiteral("Security")), session->ServerName);
        session->TrustedCertificate
            = parseFingerprint(ReadSetting(section(s), QStringLiteral("TrustedCertificate")));
        ++StartedCount;
        if (inKeyring)
            readKeyringPassword(s);
        else
            Timer(s)->start();
    }
    return GoResult::Started;
}

void CheckCycle::Timer_Timer(int Index)
{
    Timer(Index)->stop();
    // Set before Go, whose Done may come from inside it.
    m_countBefore[Index] = m_sessions[Index]->TotalMails;
    m_sessionStarted[Index] = true;
    if (m_sessions[Index]->Go() == 0)
        m_sessionStarted[Index] = false;
    if (!m_sessionStarted[Index] && checking) {
        // A strip that is still busy from an earlier check (one that was
        // disconnected) raises no Done for this one; counted here, so the
        // cycle still ends.
        mail_Done(Index);
    }
}

void CheckCycle::mail_Done(int Index)
{
    // Only a session this cycle started has news; a Done counted for a
    // strip that never started has none.
    if (std::exchange(m_sessionStarted[Index], false))
        collectNewMail(Index);
    // Counting stops at the top instead of wrapping round to a false "all done".
    if (DoneCount < std::numeric_limits<quint8>::max())
        ++DoneCount;
    if (DoneCount != StartedCount)
        return;

    if (m_services.disconnectOnDone && m_services.disconnectOnDone())
        hangUp();
    reset();

    // What a disconnected cycle found is told with the next one's end.
    emit cycleEnded(std::exchange(m_newMail, {}));
}

void CheckCycle::collectNewMail(int Index)
{
    PopSession *session = m_sessions[Index];
    QList<int> numbers;
    const QList<QByteArray> ids = session->fetchedIds();
    if (!ids.isEmpty()) {
        // Known by id: a restart, or mail read and removed elsewhere while
        // more arrived, cannot fool it.
        numbers = m_seen.update(session->ServerName, session->UserName, ids).newNumbers;
        if (!m_seen.errorString().isEmpty())
            qWarning("Mailvane: %s", qPrintable(m_seen.errorString()));
    } else if (QFileInfo::exists(m_seen.filePath(session->ServerName, session->UserName))) {
        // An account known by its ids that listed none this time (another
        // job, or a check cut short): its next list tells what is new, so
        // the count must not announce the same mail as well.
        return;
    } else {
        // No ids: more messages than before the check count as new, the
        // newest last, as servers number them.
        for (int n = m_countBefore[Index] + 1; n <= session->TotalMails; ++n)
            numbers.append(n);
    }
    // Records from an earlier check may name other messages by now.
    const bool fresh = session->headersFetched();
    for (const int number : std::as_const(numbers)) {
        const MailHeader record = fresh ? session->Messages.value(number) : MailHeader();
        m_newMail.append({ Index, number, record.From(), record.Subject() });
    }
}

void CheckCycle::StopAll()
{
    for (PopSession *session : m_sessions) {
        if (session->strip()->Checked() == 1)
            session->StopIt();
    }
    reset();
}

void CheckCycle::reset()
{
    checking = false;
    emit wasReset();
}

void CheckCycle::OnCheckTimer()
{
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
        return QStringLiteral("Could not hang up: no pid file for the dial-up link");
    case DialUpLink::NotPppd:
        return QStringLiteral("Could not hang up: the dial-up link is not run by pppd");
    case DialUpLink::SignalFailed:
        return QStringLiteral("Could not hang up: not allowed to stop the dial-up link");
    default:
        return QStringLiteral("Could not hang up the dial-up link");
    }
}

void CheckCycle::resumeAccount(int Index)
{
    if (std::exchange(m_paused[Index], false))
        emit healthChanged(Index);
}

void CheckCycle::sessionEnded(int Index)
{
    PopSession *session = m_sessions[Index];
    AccountHealth &health = m_health[Index];
    switch (session->lastFailure()) {
    case PopSession::Failure::Stopped:
        return;
    case PopSession::Failure::None:
        health.recordGood(now());
        ++m_reached;
        break;
    case PopSession::Failure::LoginRefused:
        // Some providers lock an account that keeps giving a wrong password.
        health.recordFailure(QStringLiteral("Login failed"), now());
        m_paused[Index] = true;
        session->strip()->setLblInfo(LoginPausedText);
        ++m_reached;
        break;
    case PopSession::Failure::NoConnection:
        health.recordFailure(session->strip()->lblInfo(), now());
        ++m_unreached;
        break;
    case PopSession::Failure::Transient:
    case PopSession::Failure::Other:
        health.recordFailure(session->strip()->lblInfo(), now());
        ++m_reached;
        break;
    }
    if (checking)
        m_wantNetwork = m_unreached > 0 && m_reached == 0;
    emit healthChanged(Index);
}

void CheckCycle::readKeyringPassword(int Index)
{
    const quint64 generation = m_generation;
    Keyring::current().readPassword(
        section(Index), this, [this, Index, generation](const Keyring::Result &r) {
            // Stopped, disconnected or started again since: this answer is for nobody.
            if (generation != m_generation || !checking)
                return;
            if (r.status == Keyring::Status::Ok) {
                m_sessions[Index]->Password = r.password;
                Timer(Index)->start();
                return;
            }
            QString problem;
            switch (r.status) {
            case Keyring::Status::Locked:
                problem = QStringLiteral("Keyring locked: password not available");
                break;
            case Keyring::Status::NotFound:
                problem = QStringLiteral("Password not found in the keyring");
                break;
            case Keyring::Status::NoService:
                problem = QStringLiteral("No keyring running: password not available");
                break;
            case Keyring::Status::Ok:
            case Keyring::Status::Failed:
                problem = QStringLiteral("Keyring failed: password not available");
                break;
            }
            // The session never runs, with an empty password least of all; its
            // part of the check is over.
            m_sessions[Index]->strip()->setLblInfo(problem);
            m_health[Index].recordFailure(problem, now());
            emit healthChanged(Index);
            mail_Done(Index);
        });
}

void CheckCycle::onBackOnline()
{
    // Only a check missed for want of a network is made up for, and only
    // while checks run on their own at all. An open question does not hold
    // it back: most often it is the warning about this very network.
    if (!m_wantNetwork || checking || !m_services.periodicTimer->isActive())
        return;
    m_wantNetwork = false;
    GO(false);
}
