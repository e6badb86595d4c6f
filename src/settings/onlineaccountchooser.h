#pragma once

#include "onlineaccounts.h"

#include <QDialog>
#include <QList>

class QLabel;
class QListWidget;
class QPushButton;

/// "Online Accounts": the mail accounts of GNOME Online Accounts to take an
/// account's server, user and sign-in from. The list is read when the
/// dialog opens, within `timeoutSeconds`; until then, or when it cannot be
/// read, a line says why the list is empty.
class OnlineAccountChooser : public QDialog
{
    Q_OBJECT
public:
    /// `currentId`: the online account the account uses now, if any; the
    /// list then also offers to go back to the account's own settings.
    OnlineAccountChooser(const QString &currentId, int timeoutSeconds, QWidget *parent = nullptr);

    /// The account chosen; an empty id stands for the account's own settings.
    OnlineAccounts::MailAccount chosen() const;
    /// The list has come (or failed to).
    bool hasAnswer() const { return m_answered; }

    /// What a row of the list says of `account`.
    static QString rowText(const OnlineAccounts::MailAccount &account);

signals:
    /// The list has come (or failed to).
    void answered();

private:
    void fill(const OnlineAccounts::AccountList &list);

    QString m_currentId;
    /// One per row, in the list's order.
    QList<OnlineAccounts::MailAccount> m_rows;
    bool m_answered = false;
    QListWidget *lstAccounts;
    QLabel *lblStatus;
    QPushButton *OKButton;
    QPushButton *CancelButton;
};
