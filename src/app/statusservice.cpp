#include "statusservice.h"

#include "checkcycle.h"
#include "frmmail.h"
#include "numtext.h"
#include "popctrl.h"
#include "serveraddress.h"
#include "settingsstore.h"

#include <algorithm>

namespace {

QString section(int index)
{
    return DecimalText(index);
}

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
    , m_bus(new StatusBusObject({ [this] { checkNow(); }, [this] { return accounts(); } }, this))
{
    // Many changes come in one go (a session's end, its health, the
    // cycle's end): the signals tell the state they leave behind.
    m_updateTimer.setSingleShot(true);
    m_updateTimer.setInterval(0);
    connect(&m_updateTimer, &QTimer::timeout, this, &StatusService::update);

    CheckCycle &cycle = m_window.cycle();
    connect(&cycle, &CheckCycle::started, this, &StatusService::scheduleUpdate);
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
        PopCtrl *strip = m_window.mail(s);
        connect(strip, &PopCtrl::propertyChanged, this, &StatusService::scheduleUpdate);
        for (MailSession *session :
            { static_cast<MailSession *>(strip->session()), strip->sessionFor(Protocol::Imap) }) {
            if (!session)
                continue;
            connect(session, &MailSession::starting, this, &StatusService::scheduleUpdate);
            connect(session, &MailSession::Done, this, &StatusService::scheduleUpdate);
            connect(session, &MailSession::changed, this, &StatusService::scheduleUpdate);
            connect(session, &MailSession::pushLost, this, &StatusService::scheduleUpdate);
        }
    }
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
    const QString sect = section(Index);
    return !m_window.mail(Index)->AccountName().trimmed().isEmpty()
        || !ReadSetting(sect, QStringLiteral("ServerName")).trimmed().isEmpty()
        || !ReadSetting(sect, QStringLiteral("OnlineAccount")).trimmed().isEmpty();
}

QString StatusService::protocol(int Index) const
{
    const QString sect = section(Index);
    // An online account always speaks IMAP, as the check cycle reads it.
    if (!ReadSetting(sect, QStringLiteral("OnlineAccount")).trimmed().isEmpty())
        return protocolText(Protocol::Imap);
    const std::optional<Protocol> stored = readProtocol(
        ReadSetting(sect, QStringLiteral("Protocol")), ReadSetting(sect, QStringLiteral("ServerName")));
    return protocolText(stored.value_or(m_window.cycle().session(Index)->protocol()));
}

QString StatusService::state(int Index) const
{
    const CheckCycle &cycle = m_window.cycle();
    const CheckCycle::AccountState inCheck = cycle.state(Index);
    const bool partOfCheck = cycle.checking
        && (inCheck == CheckCycle::AccountState::Waiting
            || inCheck == CheckCycle::AccountState::ReadingPassword
            || inCheck == CheckCycle::AccountState::Running);
    if (partOfCheck || cycle.isRunning(Index))
        return QStringLiteral("checking");
    if (cycle.isPaused(Index))
        return QStringLiteral("paused");
    // A lost push connection waiting to be made again counts as failed.
    if (cycle.health(Index).failureCount() > 0)
        return QStringLiteral("failed");
    if (cycle.session(Index)->isWatching())
        return QStringLiteral("watching");
    return QStringLiteral("ok");
}

QList<BusAccount> StatusService::accounts() const
{
    QList<BusAccount> list;
    const CheckCycle &cycle = m_window.cycle();
    for (int s = 0; s < 6; ++s) {
        if (!isConfigured(s))
            continue;
        const AccountHealth &health = cycle.health(s);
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
    // The window's GO would disconnect a running check.
    if (m_window.cycle().checking)
        return;
    m_window.mnuCheck_Click();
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
