#include "checkcycle.h"

#include "certinfo.h"
#include "link.h"
#include "numtext.h"
#include "popsession.h"
#include "process.h"
#include "settingsstore.h"
#include "stripui.h"
#include "timers.h"

#include <QTimer>

#include <cmath>
#include <limits>

namespace {

const QString OptionsSection = QStringLiteral("Options");
constexpr std::array<int, 6> StartIntervals = { 120, 170, 160, 150, 140, 130 };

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
    for (int i = 0; i < 6; ++i) {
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
    return m_services.isConnected ? m_services.isConnected() : IsDialUpConnected();
}

void CheckCycle::hangUp()
{
    if (m_services.hangUp)
        m_services.hangUp();
    else
        HangUpDialUp();
}

CheckCycle::GoResult CheckCycle::GO()
{
    if (checking) {
        // Disconnect: the running sessions end by themselves.
        hangUp();
        reset();
        return GoResult::Disconnected;
    }

    const bool alwaysOnline = ReadNumber(ReadSetting(OptionsSection, QStringLiteral("isAlwaysOnline"))) == 1;
    if (!alwaysOnline && !connected())
        return GoResult::NotConnected;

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
        session->ServerName = ReadSetting(section(s), QStringLiteral("ServerName"));
        if (const auto lines = ToInt16Whole(ReadSetting(section(s), QStringLiteral("Lines2Preview"))))
            session->Lines2Preview = *lines;
        session->UserName = ReadSetting(section(s), QStringLiteral("UserName"));
        session->Password = ScrambleText(ReadSetting(section(s), QStringLiteral("Password")));
        session->ServerTimeout = serverTimeout;
        session->security
            = readSecurity(ReadSetting(section(s), QStringLiteral("Security")), session->ServerName);
        session->TrustedCertificate
            = parseFingerprint(ReadSetting(section(s), QStringLiteral("TrustedCertificate")));
        ++StartedCount;
        Timer(s)->start();
    }
    return GoResult::Started;
}

void CheckCycle::Timer_Timer(int Index)
{
    Timer(Index)->stop();
    if (m_sessions[Index]->Go() == 0 && checking) {
        // A strip that is still busy from an earlier check (one that was
        // disconnected) raises no Done for this one; counted here, so the
        // cycle still ends.
        mail_Done(Index);
    }
}

void CheckCycle::mail_Done(int Index)
{
    Q_UNUSED(Index);
    // Counting stops at the top instead of wrapping round to a false "all done".
    if (DoneCount < std::numeric_limits<quint8>::max())
        ++DoneCount;
    if (DoneCount != StartedCount)
        return;

    if (m_services.disconnectOnDone && m_services.disconnectOnDone())
        hangUp();
    reset();

    qint32 total = 0;
    for (PopSession *session : m_sessions) {
        if (session->strip()->Checked() != 0)
            total += session->TotalMails;
    }
    emit cycleEnded(total > TotalBefore);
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
    if (GO() == GoResult::NotConnected)
        emit notConnected(true);
}
