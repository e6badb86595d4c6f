#pragma once

#include "checkcycle.h"
#include "mailsession.h"
#include "notifier.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class Account;
class QTimer;

/// What the user may do with new mail from its notification besides
/// opening it: mark it as read (IMAP), delete it, open the mail client.
/// Each action is a short session of the message's account that names the
/// message by the id it was announced with, so nothing but the announced
/// messages is touched. An account whose session is busy is waited for,
/// at most its server timeout.
class MailActions : public QObject
{
    Q_OBJECT
public:
    /// `account(Index)`: the account of slot `Index`.
    explicit MailActions(std::function<Account *(int)> account, QObject *parent = nullptr);
    ~MailActions() override;

    /// The actions of a notification that names `mail`, the newest last.
    /// Their keys are this notification's own: the keys of an earlier one
    /// do nothing from now on.
    QList<NotificationAction> offer(const QList<NewMail> &mail);
    /// The notification went away: its keys do nothing any more.
    void forget();
    /// The message the notification on screen names when it names one.
    std::optional<NewMail> shownAlone() const;
    /// The user chose the action `key` of the notification.
    void invoke(const QString &key);

signals:
    /// The user acted on the notification: what it told has been looked at.
    void acted();

private:
    /// One session an action asks of an account.
    struct Task
    {
        int account = 0;
        MailJob job = MailJob::GetHeaders;
        QByteArray id;
        QList<quint32> uids;
        quint32 uidValidity = 0;
        /// Ends the wait for a busy session.
        QTimer *bound = nullptr;
    };

    void markRead(const QList<NewMail> &mail);
    void remove(const NewMail &mail);
    /// Starts `task` now, or once the account's session has ended.
    void run(Task task);
    void startWaiting(int slot);
    void start(Task task);
    void fail(const Task &task, const QString &why);
    bool busy(int slot) const;

    std::function<Account *(int)> m_account;
    /// What the notification on screen names, and its keys' suffix.
    QList<NewMail> m_mail;
    QString m_serial;
    quint64 m_count = 0;
    /// Per account, what waits for its session to end, oldest first.
    QList<Task> m_waiting;
    /// Accounts whose push watch a delete ended: a check follows it.
    QSet<int> m_rewatch;
};
