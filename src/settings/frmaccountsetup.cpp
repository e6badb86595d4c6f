#include "frmaccountsetup.h"

#include "selectinglineedit.h"

#include "settingsstore.h"
#include "twips.h"

#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

quint8 CurrentAccount = 0;

namespace {

QLineEdit *textBox(const char *name, QRect place, QWidget *parent)
{
    auto *box = new SelectingLineEdit(20, parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(place);
    return box;
}

void label(const QString &text, QRect place, Qt::Alignment alignment, QWidget *parent)
{
    auto *lbl = new QLabel(text, parent);
    lbl->setGeometry(place);
    lbl->setAlignment(alignment | Qt::AlignVCenter);
    // A text wider than its place wraps, growing about its middle line.
    if (lbl->sizeHint().width() > place.width()) {
        lbl->setWordWrap(true);
        const int height = qMax(place.height(), lbl->heightForWidth(place.width()));
        lbl->setGeometry(place.adjusted(0, -(height - place.height()) / 2, 0, 0));
        lbl->resize(place.width(), height);
    }
}

QString section()
{
    return QString::number(CurrentAccount);
}

} // namespace

frmAccountSetUp::frmAccountSetUp(std::function<void(const QString &)> renameStrip, QWidget *parent)
    : QDialog(parent,
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
            | Qt::WindowCloseButtonHint)
    , m_renameStrip(std::move(renameStrip))
{
    setObjectName(QStringLiteral("frmAccountSetUp"));
    setWindowTitle(QStringLiteral("Account Setup"));
    setFont(windowsFont(QStringLiteral("MS Sans Serif"), 8.25));
    // Placing the client area explicitly also keeps Qt from centring the
    // dialog over its parent.
    setGeometry(twipsRect(2761, 3751, 5071, 2321));
    setFixedSize(size());

    label(QStringLiteral("Account Name:"), twipsRect(66, 264, 1199, 209), Qt::AlignLeft, this);
    label(QStringLiteral("In case of Check Headers Only, number of lines to preview:"),
        twipsRect(198, 594, 4037, 209), Qt::AlignRight, this);
    label(QStringLiteral("POP3 Server :"), twipsRect(66, 1122, 1199, 209), Qt::AlignRight, this);
    label(QStringLiteral("User Name:"), twipsRect(66, 1518, 1199, 209), Qt::AlignRight, this);
    label(QStringLiteral("Password:"), twipsRect(66, 1914, 1199, 209), Qt::AlignRight, this);

    txtAccountName = textBox("txtAccountName", twipsRect(1386, 198, 1925, 275), this);
    txtLines2Preview = textBox("txtLines2Preview", twipsRect(4356, 528, 473, 275), this);
    txtLines2Preview->setAlignment(Qt::AlignCenter);
    txtLines2Preview->setText(QStringLiteral("2"));
    txtServerName = textBox("txtServerName", twipsRect(1386, 1056, 1925, 275), this);
    txtUserName = textBox("txtUserName", twipsRect(1386, 1452, 1925, 275), this);
    txtPassword = textBox("txtPassword", twipsRect(1386, 1848, 1925, 275), this);
    txtPassword->setEchoMode(QLineEdit::Password);
    // Every character shows as "+" (code 43), whatever the platform's bullet.
    txtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 43"));

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(twipsRect(3685, 1309, 1215, 375));
    OKButton->setDefault(true);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setAutoDefault(false);
    CancelButton->setGeometry(twipsRect(3685, 1793, 1215, 375));

    QWidget *const order[] = { txtAccountName, txtLines2Preview, txtServerName, txtUserName, txtPassword,
        OKButton, CancelButton };
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(txtAccountName, &QLineEdit::textChanged, this, &frmAccountSetUp::txtAccountName_Change);
    connect(OKButton, &QPushButton::clicked, this, &frmAccountSetUp::OKButton_Click);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    Form_Load();
    txtAccountName->setFocus();
}

frmAccountSetUp::~frmAccountSetUp() = default;

QString frmAccountSetUp::passwordPlaceholder()
{
    return QString(14, QLatin1Char('*'));
}

void frmAccountSetUp::Form_Load()
{
    const QString sect = section();
    // Filling a non-empty name counts as a change and renames the strip.
    txtAccountName->setText(ReadSetting(sect, QStringLiteral("Default")));
    const QString lines = ReadSetting(sect, QStringLiteral("Lines2Preview"));
    if (!lines.isEmpty())
        txtLines2Preview->setText(lines);
    txtServerName->setText(ReadSetting(sect, QStringLiteral("ServerName")));
    txtUserName->setText(ReadSetting(sect, QStringLiteral("UserName")));
    // The stored password is never read back into the dialog.
    txtPassword->setText(passwordPlaceholder());
}

void frmAccountSetUp::txtAccountName_Change(const QString &text)
{
    if (m_renameStrip)
        m_renameStrip(text);
}

void frmAccountSetUp::OKButton_Click()
{
    const QString sect = section();
    WriteSetting(sect, QStringLiteral("Default"), txtAccountName->text());
    WriteSetting(sect, QStringLiteral("Lines2Preview"), txtLines2Preview->text());
    WriteSetting(sect, QStringLiteral("ServerName"), txtServerName->text());
    WriteSetting(sect, QStringLiteral("UserName"), txtUserName->text());
    if (txtPassword->text() != passwordPlaceholder())
        WriteSetting(sect, QStringLiteral("Password"), ScrambleText(txtPassword->text()));
    accept();
}

int frmAccountSetUp::showModal(QWidget *parent, std::function<void(const QString &)> renameStrip)
{
    frmAccountSetUp dialog(std::move(renameStrip), parent);
    return dialog.exec();
}
