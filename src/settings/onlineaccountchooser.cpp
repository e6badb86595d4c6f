/*
 * Shows the mail accounts from GNOME Online Accounts in a list the user picks from. The
 * constructor builds the widgets, then asks OnlineAccounts for the list with the given timeout;
 * the answer arrives in fill, which rebuilds the rows, picks the starting row, sets the status
 * line and emits answered. OK is enabled only while the current row has a matching entry in
 * m_rows, and chosen reads that entry.
 */
#include "onlineaccountchooser.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

OnlineAccountChooser::OnlineAccountChooser(const QString &currentId, int timeoutSeconds, QWidget *parent)
    : QDialog(parent)
    , m_currentId(currentId)
{
    setObjectName(QStringLiteral("frmOnlineAccounts"));
    setWindowTitle(tr("Online Accounts"));
    auto *heading = new QLabel(tr("Mail accounts in GNOME Online Accounts:"), this);
    heading->setTextFormat(Qt::PlainText);
    lstAccounts = new QListWidget(this);
    lstAccounts->setObjectName(QStringLiteral("lstAccounts"));
    lstAccounts->setAccessibleName(QStringLiteral("Mail accounts"));
    heading->setBuddy(lstAccounts);
    lblStatus = new QLabel(tr("Reading the online accounts…"), this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    // The service's words, never markup.
    lblStatus->setTextFormat(Qt::PlainText);
    lblStatus->setWordWrap(true);
    OKButton = new QPushButton(tr("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setDefault(true);
    OKButton->setEnabled(false);
    CancelButton = new QPushButton(tr("Cancel"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(lstAccounts);
    layout->addWidget(lblStatus);
    layout->addLayout(buttons);
    resize(360, 260);

    // Row -1, which comes when the list is emptied or nothing is current, disables OK; so does any
    // row without a matching entry in m_rows.
    connect(lstAccounts, &QListWidget::currentRowChanged, this,
        [this](int row) { OKButton->setEnabled(row >= 0 && row < m_rows.size()); });
    // Activating a row (double-click or Enter) accepts only when OK is enabled, that is, only for
    // a row with an entry in m_rows.
    connect(lstAccounts, &QListWidget::itemActivated, this, [this] {
        if (OKButton->isEnabled())
            accept();
    });
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // OK stays disabled and the status keeps saying the list is being read until fill runs with
    // the answer.
    OnlineAccounts::current().listMailAccounts(
        timeoutSeconds, this, [this](const OnlineAccounts::AccountList &list) { fill(list); });
}

QString OnlineAccountChooser::rowText(const OnlineAccounts::MailAccount &account)
{
    // An empty id marks the extra first row that fill adds, meaning the account's own server and
    // password.
    if (account.id.isEmpty())
        return tr("None: this account's own server and password");
    QString text = account.providerName + QStringLiteral(": ") + account.emailAddress;
    if (account.attentionNeeded)
        text += tr(" (needs attention)");
    return text;
}

void OnlineAccountChooser::fill(const OnlineAccounts::AccountList &list)
{
    // m_rows is filled before the widget items are added, so row i of the list always matches
    // m_rows[i].
    m_answered = true;
    m_rows.clear();
    lstAccounts->clear();
    // With currentId "abc" and accounts a and b, the rows are [none, a, b]; if b's id is "abc",
    // current becomes 2.
    if (!m_currentId.isEmpty())
        m_rows.append(OnlineAccounts::MailAccount());
    m_rows += list.accounts;
    int current = -1;
    for (const OnlineAccounts::MailAccount &account : std::as_const(m_rows)) {
        auto *item = new QListWidgetItem(rowText(account), lstAccounts);
        item->setData(Qt::AccessibleTextRole, item->text());
        // Skipping empty ids keeps the "none" row from ever matching.
        if (!account.id.isEmpty() && account.id == m_currentId)
            current = lstAccounts->count() - 1;
    }
    if (!list.problem.isEmpty())
        lblStatus->setText(list.problem);
    else if (list.accounts.isEmpty())
        lblStatus->setText(tr("No mail accounts: add one in Settings ▸ Online Accounts"));
    else
        lblStatus->clear();
    // The account in use, or else the first, is where the choice starts.
    if (current < 0 && !m_rows.isEmpty())
        current = 0;
    // With no rows at all, current stays -1 and OK remains disabled.
    lstAccounts->setCurrentRow(current);
    emit answered();
}

OnlineAccounts::MailAccount OnlineAccountChooser::chosen() const
{
    // An out-of-range row gives an empty account, which reads the same as choosing the account's
    // own settings.
    const int row = lstAccounts->currentRow();
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : OnlineAccounts::MailAccount();
}
