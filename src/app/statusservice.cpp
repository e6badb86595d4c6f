#include "statusservice.h"

#include "accountsettings.h"
#include "checkcycle.h"
#include "frmmail.h"
#include "numtext.h"
#include "popctrl.h"
#include "quiettimes.h"
#include "serveraddress.h"

#include <algorithm>

namespace {

uint total(const QList<BusAccount> &accounts)
{
    uint sum = 0;
    for (const BusAccount &account : accounts)
        sum += account.count;
    return sum;
}

} // namespace

StatusService::StatusService(frmMail &window, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_bus(new StatusBusObject({ [this] { checkNow(); }, [this] { return accounts(); },
                                    [this] {
                                        const QDateTime until = m_window.quietTimes().quietUntil();
                                        return until.isValid() ? until.toUTC().toString(Qt::ISODate)
                                                               : QString();
                                    } },
          this))
{
    // Many changes come in one go (a session's end, its health, the
    // cycle's end): the signals tell the state they leave behind.
    m_updateTimer.setSingleShot(true);
    m_updateTimer.setInterval(0);
    connect(&m_updateTimer, &QTimer::timeout, this, &StatusService::update);

    m_requestedCheck.setSingleShot(true);
    connect(&m_requestedCheck, &QTimer::timeout, this, &StatusService::runRequestedCheck);

    CheckCycle &cycle = m_window.cycle();
    connect(&cycle, &CheckCycle::started, this, &StatusService::scheduleUpdate);
    // Any check that starts answers the requests made before it.
    connect(&cycle, &CheckCycle::started, this, [this] {
        m_sinceCheck.start();
        m_requestedCheck.stop();
    });
    connect(&cycle, &CheckCycle::wasReset, this, &StatusService::scheduleUpdate);
    connect(&cycle, &CheckCycle::healthChanged, this, &StatusService::scheduleUpdate);
    // Counted as found, signalled as announced: a listener asking on
    // NewMail finds the counts that include it.
    connect(&cycle, &CheckCycle::accountChecked, this, [this](int Index, const QList<NewMail> &found) {
        m_new[Index] = uint(found.size());
        scheduleUpdate();
    });
    connect(&cycle, &CheckCycle::pushNewMail, this, [this](const QList<NewMail> &found) {
        for (const NewMail &mail : found) {
            if (mail.account >= 0 && mail.account < 6)
                ++m_new[mail.account];
        }
        scheduleUpdate();
    });
    connect(&cycle, &CheckCycle::announceNewMail, this, &StatusService::announce);
    for (int s = 0; s < 6; ++s) {
        connect(m_window.mail(s), &PopCtrl::propertyChanged, this, &StatusService::scheduleUpdate);
        connect(cycle.account(s), &Account::changed, this, &StatusService::scheduleUpdate);
    }
    connect(&m_window.quietTimes(), &QuietTimes::quietChanged, m_bus, &StatusBusObject::QuietChanged);
    m_told = accounts();
}

StatusService::~StatusService() = default;

bool StatusService::publish(QString *problem)
{
    // What is told from now on differs from what a first call answers.
    m_told = accounts();
    return m_bus->publishOnSessionBus(problem);
}

bool StatusService::isConfigured(int Index) const
{
    const AccountSettings settings = AccountSettings::load(Index);
    return !m_window.mail(Index)->AccountName().trimmed().isEmpty()
        || !settings.text(AccountSettings::Key::ServerName).trimmed().isEmpty() || settings.isOnline();
}

QString StatusService::protocol(int Index) const
{
    // Read as the check cycle reads it.
    const std::optional<Protocol> stored = AccountSettings::load(Index).protocol();
    return protocolText(stored.value_or(m_window.cycle().account(Index)->session()->protocol()));
}

QString StatusService::state(int Index) const
{
    const CheckCycle &cycle = m_window.cycle();
    const CheckCycle::AccountState inCheck = cycle.state(Index);
    const bool partOfCheck = cycle.checking
        && (inCheck == CheckCycle::AccountState::Waiting
            || inCheck == CheckCycle::AccountState::ReadingPassword
            || inCheck == CheckCycle::AccountState::Running);
    const Account &account = *cycle.account(Index);
    if (partOfCheck || account.isRunning())
        return QStringLiteral("checking");
    if (account.isPaused())
        return QStringLiteral("paused");
    // A lost push connection waiting to be made again counts as failed.
    if (account.health().failureCount() > 0)
        return QStringLiteral("failed");
    // Watching only while the server has lately shown the connection
    // lives; one being proven or made again is being checked.
    if (account.session()->pushLive())
        return QStringLiteral("watching");
    if (account.session()->isWatching())
        return QStringLiteral("checking");
    return QStringLiteral("ok");
}

QList<BusAccount> StatusService::accounts() const
{
    QList<BusAccount> list;
    const CheckCycle &cycle = m_window.cycle();
    for (int s = 0; s < 6; ++s) {
        if (!isConfigured(s))
            continue;
        const AccountHealth &health = cycle.account(s)->health();
        BusAccount account;
        account.index = uint(s);
        account.name = m_window.mail(s)->AccountName();
        account.protocol = protocol(s);
        account.count = uint(std::max<qint16>(0, m_window.mail(s)->TotalMails()));
        // Mail deleted since cannot stay new.
        account.newCount = std::min(m_new[s], account.count);
        account.state = state(s);
        if (const QDateTime at = health.lastChecked(); at.isValid())
            account.lastChecked = at.toUTC().toString(Qt::ISODate);
        if (health.failureCount() > 0)
            account.error = health.failure();
        list.append(account);
    }
    return list;
}

void StatusService::checkNow()
{
    // Never the window's GO: that would lift the pause after a refused
    // login and skip the server's least time between logins, and a script
    // asking in a loop would replay a wrong password until the provider
    // locks the account.
    if (m_window.cycle().checking || m_requestedCheck.isActive())
        return;
    if (m_sinceCheck.isValid() && m_sinceCheck.elapsed() < m_checkSpacing.count()) {
        armRequestedCheck();
        return;
    }
    runRequestedCheck();
}

void StatusService::setCheckSpacing(std::chrono::milliseconds spacing)
{
    m_checkSpacing = spacing;
    if (m_requestedCheck.isActive())
        armRequestedCheck();
}

void StatusService::armRequestedCheck()
{
    const qint64 elapsed = m_sinceCheck.isValid() ? m_sinceCheck.elapsed() : m_checkSpacing.count();
    m_requestedCheck.start(std::chrono::milliseconds(std::max<qint64>(m_checkSpacing.count() - elapsed, 0)));
}

void StatusService::runRequestedCheck()
{
    m_requestedCheck.stop();
    // Carried out even when it starts nothing (all paused, not connected),
    // so that a script asking in a loop is not answered faster either.
    m_sinceCheck.start();
    m_window.OnCheckTimer();
    update();
}

void StatusService::scheduleUpdate()
{
    m_updateTimer.start();
}

void StatusService::update()
{
    m_updateTimer.stop();
    const QList<BusAccount> now = accounts();
    if (now == m_told)
        return;
    const uint before = total(m_told);
    m_told = now;
    if (const uint sum = total(now); sum != before)
        emit m_bus->CountChanged(sum);
    emit m_bus->AccountsChanged();
}

void StatusService::announce(const QList<NewMail> &found)
{
    // The counts first, so that a listener asking on NewMail finds them.
    update();
    for (const NewMail &mail : found)
        emit m_bus->NewMail(uint(mail.account), mail.from, mail.subject);
}
