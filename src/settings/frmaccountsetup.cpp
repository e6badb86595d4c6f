#include "frmaccountsetup.h"

#include "selectinglineedit.h"

#include "certinfo.h"
#include "keyring.h"
#include "messagebox.h"
#include "numtext.h"
#include "serveraddress.h"
#include "settingsstore.h"
#include "twips.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHostAddress>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

quint8 CurrentAccount = 0;

namespace {

QLineEdit *textBox(const char *name, QRect place, QWidget *parent)
{
    auto *box = new SelectingLineEdit(20, parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(place);
    return box;
}

QLabel *label(const QString &text, QRect place, Qt::Alignment alignment, QWidget *parent)
{
    auto *lbl = new QLabel(text, parent);
    lbl->setTextFormat(Qt::PlainText);
    lbl->setGeometry(place);
    lbl->setAlignment(alignment | Qt::AlignVCenter);
    // A text wider than its place wraps, growing about its middle line.
    if (lbl->sizeHint().width() > place.width()) {
        lbl->setWordWrap(true);
        const int height = qMax(place.height(), lbl->heightForWidth(place.width()));
        lbl->setGeometry(place.adjusted(0, -(height - place.height()) / 2, 0, 0));
        lbl->resize(place.width(), height);
    }
    return lbl;
}

// The choices of the security box, in their order there.
constexpr Security SecurityChoices[] = { Security::Tls, Security::StartTls, Security::None };

bool isLoopback(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString certificateText(const CertificateInfo &info)
{
    const auto when = [](const QDateTime &t) { return t.toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")); };
    return QStringLiteral("Subject: %1\nIssuer: %2\nValid: %3 to %4\nSHA-256: %5")
        .arg(info.subject, info.issuer, when(info.validFrom), when(info.validTo), info.sha256);
}

QString section()
{
    return QString::number(CurrentAccount);
}

} // namespace

frmAccountSetUp::frmAccountSetUp(
    std::function<void(const QString &)> renameStrip, QWidget *parent, const QByteArray &offeredCertificate)
    : QDialog(parent,
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
            | Qt::WindowCloseButtonHint)
    , m_renameStrip(std::move(renameStrip))
    , m_offeredCertificate(offeredCertificate)
{
    setObjectName(QStringLiteral("frmAccountSetUp"));
    setWindowTitle(QStringLiteral("Account Setup"));
    setFont(windowsFont(QStringLiteral("MS Sans Serif"), 8.25));
    // Placing the client area explicitly also keeps Qt from centring the
    // dialog over its parent.
    const CertificateInfo offered = certificateInfo(m_offeredCertificate);
    // Below the original rows: the security choice, and the certificate to
    // review when the last check refused one.
    const int height = offered.isNull() ? 3620 : 5120;
    setGeometry(twipsRect(2761, 3751, 5071, height));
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
    lblPasswordPlace = new QLabel(this);
    lblPasswordPlace->setObjectName(QStringLiteral("lblPasswordPlace"));
    lblPasswordPlace->setTextFormat(Qt::PlainText);
    lblPasswordPlace->setWordWrap(true);
    lblPasswordPlace->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblPasswordPlace->setGeometry(twipsRect(1386, 2180, 3550, 420));

    label(QStringLiteral("Connection security:"), twipsRect(66, 2730, 1199, 209), Qt::AlignRight, this);
    cboSecurity = new QComboBox(this);
    cboSecurity->setObjectName(QStringLiteral("cboSecurity"));
    cboSecurity->addItems({ QStringLiteral("SSL/TLS"), QStringLiteral("STARTTLS"), QStringLiteral("None") });
    cboSecurity->setAccessibleName(QStringLiteral("Connection security"));
    cboSecurity->setGeometry(twipsRect(1386, 2664, 1925, 300));
    lblPlaintextWarning = label(QStringLiteral("Without encryption the password travels in plain text: anyone on the "
                                               "way to the server can read it."),
        twipsRect(66, 3060, 4900, 420), Qt::AlignLeft, this);
    lblPlaintextWarning->setObjectName(QStringLiteral("lblPlaintextWarning"));
    lblPlaintextWarning->setWordWrap(true);
    lblPlaintextWarning->setStyleSheet(QStringLiteral("color: #a00000"));
    lblPlaintextWarning->hide();

    if (!offered.isNull()) {
        QLabel *intro = label(QStringLiteral("The last check stopped at this certificate, which could not be "
                                             "verified:"),
            twipsRect(66, 3540, 4900, 209), Qt::AlignLeft, this);
        intro->setWordWrap(true);
        lblCertificate = new QLabel(this);
        lblCertificate->setObjectName(QStringLiteral("lblCertificate"));
        lblCertificate->setTextFormat(Qt::PlainText);
        lblCertificate->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lblCertificate->setWordWrap(true);
        lblCertificate->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        lblCertificate->setText(certificateText(offered));
        lblCertificate->setGeometry(twipsRect(66, 3780, 4900, 960));
        chkTrustCertificate = new QCheckBox(QStringLiteral("Trust this certificate"), this);
        chkTrustCertificate->setObjectName(QStringLiteral("chkTrustCertificate"));
        chkTrustCertificate->setGeometry(twipsRect(66, 4780, 4900, 250));
    }

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(twipsRect(3685, 1309, 1215, 375));
    OKButton->setDefault(true);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setAutoDefault(false);
    CancelButton->setGeometry(twipsRect(3685, 1793, 1215, 375));

    QList<QWidget *> order { txtAccountName, txtLines2Preview, txtServerName, txtUserName, txtPassword,
        cboSecurity };
    if (chkTrustCertificate)
        order << chkTrustCertificate;
    order << OKButton << CancelButton;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(cboSecurity, &QComboBox::currentIndexChanged, this, &frmAccountSetUp::updatePlaintextWarning);
    connect(txtServerName, &QLineEdit::textChanged, this, &frmAccountSetUp::updatePlaintextWarning);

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
    // A new account starts on the secure choice.
    const QString server = ReadSetting(sect, QStringLiteral("ServerName"));
    const Security security = server.isEmpty()
        ? Security::Tls
        : readSecurity(ReadSetting(sect, QStringLiteral("Security")), server);
    cboSecurity->setCurrentIndex(int(std::find(std::begin(SecurityChoices), std::end(SecurityChoices), security)
        - std::begin(SecurityChoices)));
    updatePlaintextWarning();
    // The stored password is never read back into the dialog.
    txtPassword->setText(passwordPlaceholder());

    m_keyringAvailable = Keyring::current().available();
    if (m_keyringAvailable)
        lblPasswordPlace->setText(QStringLiteral("The password is kept in the desktop's keyring."));
    else if (ReadNumber(ReadSetting(sect, QStringLiteral("PasswordInKeyring"))) == 1)
        lblPasswordPlace->setText(
            QStringLiteral("No keyring running: a new password is kept scrambled in the settings file."));
    else
        lblPasswordPlace->setText(
            QStringLiteral("No keyring found: the password is kept scrambled in the settings file."));
}

void frmAccountSetUp::txtAccountName_Change(const QString &text)
{
    if (m_renameStrip)
        m_renameStrip(text);
}

void frmAccountSetUp::OKButton_Click()
{
    if (m_saving)
        return;
    const QString sect = section();
    const QString passwordKey = QStringLiteral("Password");
    const QString markerKey = QStringLiteral("PasswordInKeyring");
    const bool typed = txtPassword->text() != passwordPlaceholder();
    const bool marked = ReadNumber(ReadSetting(sect, markerKey)) == 1;
    // What goes into the keyring: a new password, or one stored scrambled,
    // which moves there now.
    QString forKeyring;
    if (m_keyringAvailable)
        forKeyring = typed ? txtPassword->text()
            : marked       ? QString()
                           : ScrambleText(ReadSetting(sect, passwordKey));

    WriteSetting(sect, QStringLiteral("Default"), txtAccountName->text());
    WriteSetting(sect, QStringLiteral("Lines2Preview"), txtLines2Preview->text());
    WriteSetting(sect, QStringLiteral("ServerName"), txtServerName->text());
    WriteSetting(sect, QStringLiteral("UserName"), txtUserName->text());
    if (typed && forKeyring.isEmpty()) {
        // No keyring, or the password was cleared: the file's form.
        WriteSetting(sect, passwordKey, ScrambleText(txtPassword->text()));
        if (marked) {
            WriteSetting(sect, markerKey, QString());
            if (m_keyringAvailable)
                Keyring::current().removePassword(sect, nullptr, [](const Keyring::Result &) {});
        }
    }
    WriteSetting(sect, QStringLiteral("Security"), securityText(SecurityChoices[cboSecurity->currentIndex()]));
    if (chkTrustCertificate && chkTrustCertificate->isChecked()) {
        WriteSetting(sect, QStringLiteral("TrustedCertificate"),
            QString::fromLatin1(certificateSha256(m_offeredCertificate).toHex()));
    }
    if (forKeyring.isEmpty()) {
        accept();
        return;
    }

    // The file gives up the password only once the keyring holds it.
    m_saving = true;
    OKButton->setEnabled(false);
    CancelButton->setEnabled(false);
    Keyring::current().writePassword(
        sect, forKeyring, this, [this, sect, forKeyring, typed, marked](const Keyring::Result &r) {
            m_saving = false;
            if (r.status == Keyring::Status::Ok) {
                WriteSetting(sect, QStringLiteral("Password"), QString());
                WriteSetting(sect, QStringLiteral("PasswordInKeyring"), QStringLiteral("1"));
            } else if (typed) {
                WriteSetting(sect, QStringLiteral("Password"), ScrambleText(forKeyring));
                if (marked)
                    WriteSetting(sect, QStringLiteral("PasswordInKeyring"), QString());
                MessageBoxes::current().ask(parentWidget(),
                    QStringLiteral("The keyring did not take the password (%1). It is kept scrambled in the "
                                   "settings file.")
                        .arg(r.error),
                    MessageBoxes::Icon::Warning, MessageBoxes::Buttons::Ok, {});
            }
            // A password that could not move stays where it was, scrambled, and
            // moves at the next OK.
            accept();
        });
}

void frmAccountSetUp::reject()
{
    if (!m_saving)
        QDialog::reject();
}

void frmAccountSetUp::updatePlaintextWarning()
{
    const bool plain = SecurityChoices[std::max(0, cboSecurity->currentIndex())] == Security::None;
    lblPlaintextWarning->setVisible(plain && !isLoopback(parseServerName(txtServerName->text()).host));
}

int frmAccountSetUp::showModal(
    QWidget *parent, std::function<void(const QString &)> renameStrip, const QByteArray &offeredCertificate)
{
    frmAccountSetUp dialog(std::move(renameStrip), parent, offeredCertificate);
    return dialog.exec();
}
