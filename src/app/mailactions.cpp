/*
 * Turns a notification's new-mail list into action buttons and carries out the chosen one as a
 * short session of the message's account. offer stores the listed mail and a fresh serial that
 * every action key ends with, and invoke acts only when a key carries the stored serial, so keys
 * of earlier notifications are ignored. Actions go through run, which starts the task at once or
 * parks it in m_waiting. startWaiting runs after an account's session ends or its credential read
 * fails, and takes the oldest parked task of that slot. start fills the session config for the job
 * and, unless the settings hold the credentials, waits for them to be read first.
 */
#include "mailactions.h"

#include "account.h"
#include "accountsettings.h"
#include "mailclient.h"

#include <QTimer>

#include <algorithm>

#include <optional>

namespace {

// Action names: invoke compares them with the part of a key before its last '#'.
const QString MarkReadKey = QStringLiteral("mark-read");
const QString DeleteKey = QStringLiteral("delete");
const QString MarkAllReadKey = QStringLiteral("mark-all-read");
const QString MailClientKey = QStringLiteral("mail-client");

/// The UIDVALIDITY and UID an IMAP id "<uidvalidity>.<uid>" names.
std::optional<std::pair<quint32, quint32>> imapUid(const QByteArray &id)
{
    const qsizetype dot = id.indexOf('.');
    // No dot, or a dot at index 0 that leaves no UIDVALIDITY, is not an IMAP id.
    if (dot <= 0)
        return std::nullopt;
    bool validityOk = false;
    bool uidOk = false;
    const quint32 validity = id.left(dot).toUInt(&validityOk);
    const quint32 uid = id.mid(dot + 1).toUInt(&uidOk);
    // A part that does not parse, such as the empty text after "7.", or a zero part is rejected;
    // "7.42" gives (7, 42).
    if (!validityOk || !uidOk || validity == 0 || uid == 0)
        return std::nullopt;
    return std::pair { validity, uid };
}

} // namespace

MailActions::MailActions(std::function<Account *(int)> account, QObject *parent)
    : QObject(parent)
    , m_account(std::move(account))
{
    // Slots 0 to 5: m_account must return an account for each of them from construction on.
    for (int slot = 0; slot < 6; ++slot) {
        // Queued: a session is not started again from inside its own end.
        connect(
            m_account(slot), &Account::sessionEnded, this, [this, slot] { startWaiting(slot); },
            Qt::QueuedConnection);
        // A failed credential read also ends the wait, so the next parked task of the slot gets
        // its turn.
        connect(
            m_account(slot), &Account::credentialsFailed, this, [this, slot] { startWaiting(slot); },
            Qt::QueuedConnection);
    }
}

MailActions::~MailActions() = default;

QList<NotificationAction> MailActions::offer(const QList<NewMail> &mail)
{
    // Stored and given a new serial even for an empty list, so the keys of any earlier
    // notification stop matching; e.g. the third offer ends its keys with "#3".
    m_mail = mail;
    m_serial = QString::number(++m_count);
    if (mail.isEmpty())
        return {};
    // Mark as read needs an id in IMAP form and a session that can mark read.
    const auto onImap = [this](const NewMail &found) {
        return imapUid(found.id) && m_account(found.account)->session()->canMarkRead();
    };
    const auto key = [this](const QString &name) { return name + u'#' + m_serial; };
    QList<NotificationAction> actions;
    if (mail.size() == 1) {
        actions << NotificationAction { Notifier::defaultActionKey(), tr("Open") };
        if (onImap(mail.constFirst()))
            actions << NotificationAction { key(MarkReadKey), tr("Mark as read") };
        // Delete needs only a non-empty id, since start finds the message by that id in the
        // session's list.
        if (!mail.constFirst().id.isEmpty())
            actions << NotificationAction { key(DeleteKey), tr("Delete") };
    } else {
        actions << NotificationAction { Notifier::defaultActionKey(), tr("Open list") };
        // Offered only when every message qualifies: one non-IMAP message among them drops the
        // action.
        if (std::all_of(mail.cbegin(), mail.cend(), onImap))
            actions << NotificationAction { key(MarkAllReadKey), tr("Mark all as read") };
    }
    // The client is the one of the newest message's account, the last in the list.
    if (!AccountSettings::load(mail.constLast().account).mailClient().isEmpty())
        actions << NotificationAction { key(MailClientKey), tr("Open in mail client") };
    return actions;
}

void MailActions::forget()
{
    m_mail.clear();
    m_serial.clear();
}

std::optional<NewMail> MailActions::shownAlone() const
{
    if (m_mail.size() != 1)
        return std::nullopt;
    return m_mail.constFirst();
}

void MailActions::invoke(const QString &key)
{
    // E.g. "mark-read#3" gives hash 9, name "mark-read" and serial "3"; forget empties m_serial,
    // so no key matches after it.
    const qsizetype hash = key.lastIndexOf(u'#');
    // Only the notification on screen is acted on.
    if (hash < 0 || m_serial.isEmpty() || key.mid(hash + 1) != m_serial || m_mail.isEmpty())
        return;
    const QString name = key.left(hash);
    // Acted on from a copy, so the tasks do not depend on m_mail staying as it is.
    const QList<NewMail> mail = m_mail;
    // Each name is paired with a count: mark-read acts only on a single message, mark-all-read
    // only on several.
    if (name == MarkReadKey && mail.size() == 1)
        markRead(mail);
    else if (name == MarkAllReadKey && mail.size() > 1)
        markRead(mail);
    else if (name == DeleteKey && mail.size() == 1)
        remove(mail.constFirst());
    else if (name == MailClientKey) {
        const int slot = mail.constLast().account;
        if (const QString problem = MailClient::open(AccountSettings::load(slot)); !problem.isEmpty())
            m_account(slot)->showStatus(problem);
    } else {
        // An unknown name, or one that does not fit the count, does nothing and emits no acted.
        return;
    }
    emit acted();
}

// E.g. ids "5.10" and "5.11" of slot 0 and "9.3" of slot 2 give two tasks: slot 0 with validity 5
// and UIDs 10 and 11, slot 2 with validity 9 and UID 3.
void MailActions::markRead(const QList<NewMail> &mail)
{
    // One session per account, with that account's UIDs alone.
    QList<Task> tasks;
    for (const NewMail &found : mail) {
        const auto uid = imapUid(found.id);
        // Ids not in IMAP form are skipped, not reported.
        if (!uid)
            continue;
        auto task = std::find_if(
            tasks.begin(), tasks.end(), [&](const Task &t) { return t.account == found.account; });
        if (task == tasks.end()) {
            tasks.append(Task { found.account, MailJob::MarkRead, {}, {}, uid->first, nullptr });
            // Points at the task just appended; it is looked up again for each message.
            task = tasks.end() - 1;
        }
        // Ids of two validities cannot both be current: the session refuses.
        if (task->uidValidity != uid->first)
            task->uidValidity = 0;
        task->uids.append(uid->second);
    }
    for (const Task &task : std::as_const(tasks))
        run(task);
}

void MailActions::remove(const NewMail &mail)
{
    // A delete names its message by id alone, so it has no validity and no UIDs.
    run(Task { mail.account, MailJob::DeleteOne, mail.id, {}, 0, nullptr });
}

bool MailActions::busy(int slot) const
{
    const Account *account = m_account(slot);
    // Busy while a session runs or while credentials are read, a read that start itself may begin.
    return account->isRunning() || account->readingCredentials();
}

void MailActions::run(Task task)
{
    if (!busy(task.account)) {
        start(task);
        return;
    }
    // Without a positive server timeout, the task waits until startWaiting takes it.
    if (const int seconds = Account::serverTimeout(); seconds > 0) {
        task.bound = new QTimer(this);
        task.bound->setSingleShot(true);
        // Matched by timer pointer: if startWaiting took the task first, it is not found and
        // nothing is reported.
        connect(task.bound, &QTimer::timeout, this, [this, bound = task.bound] {
            const auto it = std::find_if(
                m_waiting.begin(), m_waiting.end(), [bound](const Task &t) { return t.bound == bound; });
            if (it != m_waiting.end()) {
                const Task task = *it;
                m_waiting.erase(it);
                fail(task, tr("The account stayed busy; the action was not carried out"));
            }
            bound->deleteLater();
        });
        // E.g. a server timeout of 30 gives 30000 ms.
        task.bound->start(seconds * 1000);
    }
    // Appended, so each slot's parked tasks stay oldest first.
    m_waiting.append(task);
}

void MailActions::startWaiting(int slot)
{
    // Still busy, e.g. because a check started first: the task stays parked until the next end
    // signal.
    if (busy(slot))
        return;
    const auto it = std::find_if(
        m_waiting.begin(), m_waiting.end(), [slot](const Task &t) { return t.account == slot; });
    if (it == m_waiting.end()) {
        // A delete logs out: a push account's watch comes back with a check.
        if (m_rewatch.remove(slot) && !m_account(slot)->session()->isWatching())
            start(Task { slot, MailJob::GetHeaders, {}, {}, 0, nullptr });
        return;
    }
    Task task = *it;
    m_waiting.erase(it);
    // Its timer is dropped so it cannot report a wait that is over.
    if (task.bound)
        std::exchange(task.bound, nullptr)->deleteLater();
    start(task);
}

void MailActions::start(Task task)
{
    Account *account = m_account(task.account);
    QString problem;
    std::optional<SessionConfig> config = account->readConfig(&problem);
    if (!config) {
        fail(task, problem);
        return;
    }
    config->job = task.job;
    config->ownJob = true;
    if (task.job == MailJob::DeleteOne) {
        // By the id announced: the number may name another message by now.
        const QVector<MailHeader> &records = account->session()->Messages;
        // Searched from index 1 upward and stopped once deleteNumber is non-zero; e.g. a match at
        // the fourth record gives deleteNumber 3.
        for (qsizetype n = 1; n < records.size() && config->deleteNumber == 0; ++n) {
            if (records.at(n).Uid == task.id)
                config->deleteNumber = int(n);
        }
        // A different protocol means the session's list was read under another setup, so its
        // numbers do not apply.
        if (config->deleteNumber == 0 || config->protocol != account->session()->protocol()) {
            fail(task, tr("The message is no longer in the list; nothing deleted"));
            return;
        }
        // startWaiting sees this mark once the session ends and starts a header check to bring the
        // push watch back.
        if (config->Push)
            m_rewatch.insert(task.account);
    } else if (task.job == MailJob::MarkRead) {
        if (config->protocol != account->session()->protocol() || !account->session()->canMarkRead()) {
            fail(task, tr("The account is no IMAP account any more; nothing marked as read"));
            return;
        }
        config->markUids = task.uids;
        config->markUidValidity = task.uidValidity;
    }
    // The config is captured by value because go may run later, from the credentials signal.
    const auto go = [this, account, task](const SessionConfig &ready) {
        if (account->start(ready))
            return;
        // Started by a check meanwhile: this follows it.
        if (busy(task.account))
            run(task);
    };
    if (account->credentialSource() == Account::CredentialSource::Settings) {
        go(*config);
        return;
    }
    // answer is the context of both connections: deleting it after the first signal drops the
    // other, so a task gets one outcome.
    auto *answer = new QObject(this);
    // One answer follows the read; whichever comes ends both connections.
    connect(
        account, &Account::credentialsReady, answer,
        [answer, go, ready = *config] {
            answer->deleteLater();
            go(ready);
        },
        Qt::SingleShotConnection);
    connect(
        account, &Account::credentialsFailed, answer,
        [this, answer, task](const QString &why) {
            answer->deleteLater();
            fail(task, why);
        },
        Qt::SingleShotConnection);
    account->readCredentials(Account::serverTimeout());
}

void MailActions::fail(const Task &task, const QString &why)
{
    // A failure is shown in the account's status line and is not retried.
    m_account(task.account)->showStatus(why);
}
