/*
 * A dialog for an account's announcing choices: whether new mail is notified, the sender filters,
 * the sound, and the mail client command. AnnounceChoices::read takes the values from
 * AccountSettings; the dialog shows them, and choices() reads them back from the widgets. write
 * stores only the fields that differ from the choices originally shown, so the caller must keep
 * those to compare against.
 */
#include "announcingdialog.h"

#include "accountsettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

AnnounceChoices AnnounceChoices::read(const AccountSettings &account)
{
    using Key = AccountSettings::Key;
    AnnounceChoices choices;
    choices.notify = account.notifies();
    choices.onlyFrom = account.text(Key::NotifyOnlyFrom);
    choices.neverFrom = account.text(Key::NeverNotifyFrom);
    choices.sound = account.sound();
    choices.mailClient = account.text(Key::MailClient);
    return choices;
}

// Only changed fields are written, so an untouched setting keeps its stored text rather than being
// rewritten as "all"/"none" or "1"/"0".
void AnnounceChoices::write(AccountSettings &account, const AnnounceChoices &shown) const
{
    using Key = AccountSettings::Key;
    if (notify != shown.notify)
        account.set(Key::Notify, notify ? QStringLiteral("all") : QStringLiteral("none"));
    if (onlyFrom != shown.onlyFrom)
        account.set(Key::NotifyOnlyFrom, onlyFrom);
    if (neverFrom != shown.neverFrom)
        account.set(Key::NeverNotifyFrom, neverFrom);
    if (sound != shown.sound)
        account.set(Key::Sound, sound ? QStringLiteral("1") : QStringLiteral("0"));
    if (mailClient != shown.mailClient)
        account.set(Key::MailClient, mailClient);
}

namespace {

// A screen reader names `field` as its caption says, without the colon.
QLabel *caption(const QString &text, QWidget *field, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(field);
    // Whitespace is collapsed and trailing colons and blanks are removed, so "Only from:" becomes
    // the accessible name "Only from". The buddy makes the label's mnemonic move focus to the
    // field.
    QString name = text.simplified();
    while (name.endsWith(u':') || name.endsWith(u' '))
        name.chop(1);
    field->setAccessibleName(name);
    return label;
}

QLabel *note(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text, so a translated caption or note is never read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLineEdit *lineEdit(const char *name, const QString &text, QWidget *parent)
{
    auto *box = new QLineEdit(text, parent);
    // The object name lets a field be found by name, for example through QObject::findChild.
    box->setObjectName(QLatin1String(name));
    box->setMinimumWidth(260);
    return box;
}

} // namespace

AnnouncingDialog::AnnouncingDialog(const AnnounceChoices &choices, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("frmAnnouncing"));
    setWindowTitle(tr("Announcing"));

    cboNotify = new QComboBox(this);
    cboNotify->setObjectName(QStringLiteral("cboNotify"));
    cboNotify->addItems({ tr("All new mail"), tr("None (only counted)") });
    // Index 0 is "All new mail" and 1 is "None". choices() maps back by checking for index 0, so
    // the item order must stay as it is.
    cboNotify->setCurrentIndex(choices.notify ? 0 : 1);
    txtNotifyOnlyFrom = lineEdit("txtNotifyOnlyFrom", choices.onlyFrom, this);
    txtNeverNotifyFrom = lineEdit("txtNeverNotifyFrom", choices.neverFrom, this);
    chkSound = new QCheckBox(tr("Play a sound"), this);
    chkSound->setObjectName(QStringLiteral("chkSound"));
    // The checkbox has no caption label, so its own text serves as its accessible name.
    chkSound->setAccessibleName(chkSound->text());
    chkSound->setChecked(choices.sound);
    txtMailClient = lineEdit("txtMailClient", choices.mailClient, this);
    txtMailClient->setPlaceholderText(tr("The desktop's mail program"));

    auto *form = new QFormLayout;
    form->addRow(caption(tr("Notify:"), cboNotify, this), cboNotify);
    form->addRow(caption(tr("Only from:"), txtNotifyOnlyFrom, this), txtNotifyOnlyFrom);
    form->addRow(caption(tr("Never from:"), txtNeverNotifyFrom, this), txtNeverNotifyFrom);
    // A row with an empty label places the note under the field column.
    form->addRow(QString(),
        note(tr("Addresses or domains, parted by commas. Mail from the account's own address and "
                "mail the server marks as spam is counted but never announced."),
            this));
    form->addRow(QString(), chkSound);
    form->addRow(caption(tr("Mail client:"), txtMailClient, this), txtMailClient);
    form->addRow(QString(),
        note(tr("A program with its arguments; %a stands for the account's address. Blank: the "
                "desktop's mail program."),
            this));

    OKButton = new QPushButton(tr("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    // OK is the default, so Enter accepts. Cancel is not auto-default, so giving it focus does not
    // take the default away from OK.
    OKButton->setDefault(true);
    CancelButton = new QPushButton(tr("Cancel"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setAutoDefault(false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    // The dialog is fixed to its layout's size hint and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

AnnounceChoices AnnouncingDialog::choices() const
{
    AnnounceChoices choices;
    // Each call reads the widgets afresh, so it gives what is shown at the time of the call and
    // needs the dialog still alive.
    choices.notify = cboNotify->currentIndex() == 0;
    choices.onlyFrom = txtNotifyOnlyFrom->text();
    choices.neverFrom = txtNeverNotifyFrom->text();
    choices.sound = chkSound->isChecked();
    choices.mailClient = txtMailClient->text();
    return choices;
}
