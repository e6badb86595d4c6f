#include "frmaccountsetup.h"

#include "selectinglineedit.h"

#include "accountsettings.h"
#include "browsersignindialog.h"
#include "certinfo.h"
#include "keyring.h"
#include "messagebox.h"
#include "numtext.h"
#include "oauthtokens.h"
#include "onlineaccountchooser.h"
#include "serveraddress.h"
#include "settingslookup.h"
#include "settingsstore.h"
#include "twips.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <optional>
#include <utility>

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

// A screen reader names `field` as its label says, without the colon.
void nameBy(QLabel *caption, QWidget *field)
{
    caption->setBuddy(field);
    QString name = caption->text().simplified();
    while (name.endsWith(u':') || name.endsWith(u' '))
        name.chop(1);
    field->setAccessibleName(name);
}

// The stored values of the sign-in box, in its order; empty is "auto".
const QString SignInChoices[] = { QString(), QStringLiteral("scram-sha-256"), QStringLiteral("plain"),
    QStringLiteral("password"), QStringLiteral("oauth2") };

// The choices of the security box, in their order there.
constexpr Security SecurityChoices[] = { Security::Tls, Security::StartTls, Security::None };
// The choices of the server type box, in their order there.
constexpr Protocol ProtocolChoices[] = { Protocol::Pop3, Protocol::Imap };

int protocolIndex(Protocol protocol)
{
    return int(std::find(std::begin(ProtocolChoices), std::end(ProtocolChoices), protocol)
        - std::begin(ProtocolChoices));
}

QString certificateText(const CertificateInfo &info)
{
    const auto when = [](const QDateTime &t) { return t.toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")); };
    return QCoreApplication::translate(
        "frmAccountSetUp", "Subject: %1\nIssuer: %2\nValid: %3 to %4\nSHA-256: %5")
        .arg(info.subject, info.issuer, when(info.validFrom), when(info.validTo), info.sha256);
}

/// "ServerTimeout" in whole seconds (60 when unset or unreadable; 0: no limit).
int serverTimeout()
{
    bool ok = false;
    const int seconds
        = ReadSetting(QStringLiteral("Options"), QStringLiteral("ServerTimeout")).trimmed().toInt(&ok);
    return ok && seconds >= 0 ? seconds : 60;
}

} // namespace

frmAccountSetUp::frmAccountSetUp(int slot, std::function<void(const QString &)> renameStrip, QWidget *parent,
    const QByteArray &offeredCertificate)
    : QDialog(parent,
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
            | Qt::WindowCloseButtonHint)
    , m_slot(slot)
    , m_renameStrip(std::move(renameStrip))
    , m_offeredCertificate(offeredCertificate)
{
    setObjectName(QStringLiteral("frmAccountSetUp"));
    setWindowTitle(tr("Account Setup"));
    setFont(windowsFont(QStringLiteral("MS Sans Serif"), 8.25));
    // Placing the client area explicitly also keeps Qt from centring the
    // dialog over its parent.
    const CertificateInfo offered = certificateInfo(m_offeredCertificate);
    // Below the original rows: the security choice, the mailbox and push
    // for IMAP, and the certificate to review when the last check refused
    // one.
    const int height = offered.isNull() ? 6110 : 7610;
    setGeometry(twipsRect(2761, 3751, 5071, height));
    setFixedSize(size());

    QLabel *lblAccountName = label(tr("Account Name:"), twipsRect(66, 264, 1199, 209), Qt::AlignLeft, this);
    QLabel *lblLines = label(tr("In case of Check Headers Only, number of lines to preview:"),
        twipsRect(198, 594, 4037, 209), Qt::AlignRight, this);
    QLabel *lblServer = label(tr("POP3 Server :"), twipsRect(66, 1122, 1199, 209), Qt::AlignRight, this);
    QLabel *lblUser = label(tr("User Name:"), twipsRect(66, 1518, 1199, 209), Qt::AlignRight, this);
    QLabel *lblPassword = label(tr("Password:"), twipsRect(66, 1914, 1199, 209), Qt::AlignRight, this);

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
    nameBy(lblAccountName, txtAccountName);
    nameBy(lblLines, txtLines2Preview);
    nameBy(lblServer, txtServerName);
    nameBy(lblUser, txtUserName);
    nameBy(lblPassword, txtPassword);
    lblPasswordPlace = new QLabel(this);
    lblPasswordPlace->setObjectName(QStringLiteral("lblPasswordPlace"));
    lblPasswordPlace->setTextFormat(Qt::PlainText);
    lblPasswordPlace->setWordWrap(true);
    lblPasswordPlace->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblPasswordPlace->setGeometry(twipsRect(1386, 2180, 3550, 420));

    QLabel *lblSecurity
        = label(tr("Connection security:"), twipsRect(66, 2730, 1199, 209), Qt::AlignRight, this);
    cboSecurity = new QComboBox(this);
    cboSecurity->setObjectName(QStringLiteral("cboSecurity"));
    cboSecurity->addItems({ QStringLiteral("SSL/TLS"), QStringLiteral("STARTTLS"), tr("None") });
    nameBy(lblSecurity, cboSecurity);
    cboSecurity->setGeometry(twipsRect(1386, 2664, 1925, 300));
    lblPlaintextWarning = label(tr("Without encryption the password travels in plain text: anyone on the "
                                   "way to the server can read it."),
        twipsRect(66, 3060, 4900, 420), Qt::AlignLeft, this);
    lblPlaintextWarning->setObjectName(QStringLiteral("lblPlaintextWarning"));
    lblPlaintextWarning->setWordWrap(true);
    lblPlaintextWarning->setStyleSheet(QStringLiteral("color: #a00000"));
    lblPlaintextWarning->hide();

    // The server type and what only IMAP uses, below the warning's place.
    QLabel *lblProtocol = label(tr("Server type:"), twipsRect(66, 3630, 1199, 209), Qt::AlignRight, this);
    cboProtocol = new QComboBox(this);
    cboProtocol->setObjectName(QStringLiteral("cboProtocol"));
    cboProtocol->addItems({ QStringLiteral("POP3"), QStringLiteral("IMAP") });
    cboProtocol->setGeometry(twipsRect(1386, 3564, 1925, 300));
    // Right of the type, above the push box: room for a few lines.
    lblProtocolNote = new QLabel(this);
    lblProtocolNote->setObjectName(QStringLiteral("lblProtocolNote"));
    lblProtocolNote->setTextFormat(Qt::PlainText);
    lblProtocolNote->setWordWrap(true);
    lblProtocolNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblProtocolNote->setStyleSheet(QStringLiteral("color: #a00000"));
    lblProtocolNote->setGeometry(twipsRect(3400, 3564, 1536, 700));
    lblProtocolNote->hide();
    nameBy(lblProtocol, cboProtocol);
    QLabel *lblMailbox = label(tr("Mailbox:"), twipsRect(66, 4026, 1199, 209), Qt::AlignRight, this);
    txtMailbox = textBox("txtMailbox", twipsRect(1386, 3960, 1925, 275), this);
    nameBy(lblMailbox, txtMailbox);
    chkPush = new QCheckBox(tr("Push new mail (IMAP IDLE)"), this);
    chkPush->setObjectName(QStringLiteral("chkPush"));
    chkPush->setAccessibleName(chkPush->text());
    chkPush->setGeometry(twipsRect(1386, 4356, 3550, 255));
    QLabel *lblSignIn = label(tr("Sign-in:"), twipsRect(66, 4752, 1199, 209), Qt::AlignRight, this);
    cboSignIn = new QComboBox(this);
    cboSignIn->setObjectName(QStringLiteral("cboSignIn"));
    cboSignIn->addItems({ tr("Automatic"), QStringLiteral("SCRAM-SHA-256"), QStringLiteral("PLAIN"),
        tr("Password"), QStringLiteral("OAuth2") });
    cboSignIn->setGeometry(twipsRect(1386, 4686, 1925, 300));
    nameBy(lblSignIn, cboSignIn);
    cmdOnlineAccount = new QPushButton(tr("Use an online account…"), this);
    cmdOnlineAccount->setObjectName(QStringLiteral("cmdOnlineAccount"));
    cmdOnlineAccount->setAccessibleName(cmdOnlineAccount->text());
    cmdOnlineAccount->setAutoDefault(false);
    cmdOnlineAccount->setGeometry(twipsRect(1386, 5146, 2400, 375));
    cmdBrowserSignIn = new QPushButton(tr("Sign in with browser…"), this);
    cmdBrowserSignIn->setObjectName(QStringLiteral("cmdBrowserSignIn"));
    cmdBrowserSignIn->setAccessibleName(cmdBrowserSignIn->text());
    cmdBrowserSignIn->setAutoDefault(false);
    cmdBrowserSignIn->setGeometry(twipsRect(1386, 5606, 2400, 375));
    // The second page opens from the free place beside the sign-in, so
    // that nothing on this one moves.
    cmdAnnouncing = new QPushButton(tr("Announcing…"), this);
    cmdAnnouncing->setObjectName(QStringLiteral("cmdAnnouncing"));
    cmdAnnouncing->setAccessibleName(cmdAnnouncing->text());
    cmdAnnouncing->setAutoDefault(false);
    cmdAnnouncing->setGeometry(twipsRect(3685, 4670, 1215, 375));

    if (!offered.isNull()) {
        QLabel *intro = new QLabel(
            tr("The last check stopped at this certificate, which could not be verified:"), this);
        intro->setObjectName(QStringLiteral("lblCertificateHeading"));
        intro->setTextFormat(Qt::PlainText);
        intro->setWordWrap(true);
        intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        lblCertificate = new QLabel(this);
        lblCertificate->setObjectName(QStringLiteral("lblCertificate"));
        lblCertificate->setTextFormat(Qt::PlainText);
        lblCertificate->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lblCertificate->setWordWrap(true);
        lblCertificate->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        lblCertificate->setText(certificateText(offered));
        chkTrustCertificate = new QCheckBox(tr("Trust this certificate"), this);
        chkTrustCertificate->setObjectName(QStringLiteral("chkTrustCertificate"));
        // Each part takes the lines its text needs, one below the other,
        // and the dialog grows to hold them: a heading that wraps never
        // runs into the details.
        const QRect column = twipsRect(66, 6030, 4900, 209);
        const int gap = twipsToPixels(60);
        int top = column.top();
        for (QWidget *part : { static_cast<QWidget *>(intro), static_cast<QWidget *>(lblCertificate),
                 static_cast<QWidget *>(chkTrustCertificate) }) {
            const int wanted = part->hasHeightForWidth() ? part->heightForWidth(column.width())
                                                         : part->sizeHint().height();
            part->setGeometry(column.left(), top, column.width(), std::max(column.height(), wanted));
            top += part->height() + gap;
        }
        setFixedSize(QWidget::width(), std::max(QWidget::height(), top + gap));
    }

    OKButton = new QPushButton(tr("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(twipsRect(3685, 1309, 1215, 375));
    OKButton->setDefault(true);
    CancelButton = new QPushButton(tr("Cancel"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setAutoDefault(false);
    CancelButton->setGeometry(twipsRect(3685, 1793, 1215, 375));

    addFindSettings();
    QList<QWidget *> order { txtEmailAddress, cmdFindSettings, txtAccountName, txtLines2Preview,
        txtServerName, txtUserName, txtPassword, cboSecurity, cboProtocol, txtMailbox, chkPush, cboSignIn,
        cmdOnlineAccount, cmdBrowserSignIn, cmdAnnouncing };
    if (chkTrustCertificate)
        order << chkTrustCertificate;
    order << OKButton << CancelButton;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(cboSecurity, &QComboBox::currentIndexChanged, this, &frmAccountSetUp::updatePlaintextWarning);
    connect(txtServerName, &QLineEdit::textChanged, this, &frmAccountSetUp::updatePlaintextWarning);
    connect(cboProtocol, &QComboBox::currentIndexChanged, this, &frmAccountSetUp::cboProtocol_Change);
    // Picking the shown type again also settles an unknown stored one.
    connect(cboProtocol, &QComboBox::activated, this, &frmAccountSetUp::cboProtocol_Change);
    connect(cboProtocol, &QComboBox::activated, this, [this] { m_protocolPicked = true; });
    // Any choice settles an unknown stored method, also picking the shown one.
    connect(cboSignIn, &QComboBox::activated, this, [this] { m_keepStoredSignIn = false; });
    connect(cboSignIn, &QComboBox::currentIndexChanged, this, [this] { m_keepStoredSignIn = false; });

    connect(txtAccountName, &QLineEdit::textChanged, this, &frmAccountSetUp::txtAccountName_Change);
    connect(cmdOnlineAccount, &QPushButton::clicked, this, &frmAccountSetUp::cmdOnlineAccount_Click);
    connect(cmdBrowserSignIn, &QPushButton::clicked, this, &frmAccountSetUp::cmdBrowserSignIn_Click);
    connect(cmdAnnouncing, &QPushButton::clicked, this, &frmAccountSetUp::cmdAnnouncing_Click);
    connect(OKButton, &QPushButton::clicked, this, &frmAccountSetUp::OKButton_Click);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    Form_Load();
    txtAccountName->setFocus();
}

frmAccountSetUp::~frmAccountSetUp() = default;

QString frmAccountSetUp::section() const
{
    return DecimalText(m_slot);
}

QString frmAccountSetUp::passwordPlaceholder()
{
    return QString(14, QLatin1Char('*'));
}

void frmAccountSetUp::Form_Load()
{
    using Key = AccountSettings::Key;
    const AccountSettings stored = AccountSettings::load(m_slot);
    m_loading = true;
    // Filling a non-empty name counts as a change and renames the strip.
    txtAccountName->setText(stored.name());
    const QString lines = stored.text(Key::Lines2Preview);
    if (!lines.isEmpty())
        txtLines2Preview->setText(lines);
    const QString server = stored.text(Key::ServerName);
    txtServerName->setText(server);
    txtUserName->setText(stored.text(Key::UserName));
    // A new account starts on the secure choice.
    const Security security
        = server.isEmpty() ? Security::Tls : readSecurity(stored.text(Key::Security), server);
    cboSecurity->setCurrentIndex(
        int(std::find(std::begin(SecurityChoices), std::end(SecurityChoices), security)
            - std::begin(SecurityChoices)));
    updatePlaintextWarning();

    const QString storedProtocol = stored.text(Key::Protocol);
    const std::optional<Protocol> protocol = readProtocol(storedProtocol, server);
    // An unknown type shows as POP3 with a note, and stays stored as it is
    // until a type is chosen: the account keeps not checking rather than
    // turning into a POP3 account unasked.
    m_protocol = protocol.value_or(Protocol::Pop3);
    m_keepStoredProtocol = !protocol;
    cboProtocol->setCurrentIndex(protocolIndex(m_protocol));
    if (!protocol) {
        // Elided so that the note stays within its place.
        const QString value = lblProtocolNote->fontMetrics().elidedText(
            storedProtocol.simplified(), Qt::ElideRight, lblProtocolNote->width());
        lblProtocolNote->setText(tr("Unknown protocol: %1").arg(value));
        lblProtocolNote->show();
    }
    const QString mailbox = stored.text(Key::Mailbox);
    txtMailbox->setText(mailbox.isEmpty() ? stored.textOrDefault(Key::Mailbox) : mailbox);
    chkPush->setChecked(stored.push());
    // An unknown stored method stays as it is until one is chosen, so the
    // account keeps not checking rather than signing in another way unasked.
    const std::optional<QString> signIn = stored.signIn();
    const auto known = !signIn ? std::end(SignInChoices)
                               : std::find(std::begin(SignInChoices), std::end(SignInChoices),
                                   *signIn == QLatin1String("auto") ? QString() : *signIn);
    m_keepStoredSignIn = known == std::end(SignInChoices);
    cboSignIn->setCurrentIndex(m_keepStoredSignIn ? 0 : int(known - std::begin(SignInChoices)));
    updateImapFields();
    m_announce = m_announceShown = AnnounceChoices::read(stored);
    m_loading = false;

    // The stored password is never read back into the dialog; the
    // placeholder only says that there is one.
    const bool passwordStored = stored.passwordInKeyring() || !stored.text(Key::Password).isEmpty();
    m_shownPassword = passwordStored ? passwordPlaceholder() : QString();
    txtPassword->setText(m_shownPassword);

    updatePasswordPlace();
    // The keyring may still be learning whether its service is there.
    connect(&Keyring::current(), &Keyring::availabilityChanged, this, &frmAccountSetUp::updatePasswordPlace);

    m_storedOnlineAccount = stored.onlineAccount();
    if (!m_storedOnlineAccount.isEmpty()) {
        useOnlineAccount(m_storedOnlineAccount, nullptr);
        // What the online account says now, shown when it comes.
        OnlineAccounts::current().listMailAccounts(
            serverTimeout(), this, [this](const OnlineAccounts::AccountList &list) {
                for (const OnlineAccounts::MailAccount &account : list.accounts) {
                    if (account.id == m_onlineAccount)
                        useOnlineAccount(account.id, &account);
                }
            });
    }
}

void frmAccountSetUp::cmdOnlineAccount_Click()
{
    auto *chooser = new OnlineAccountChooser(m_onlineAccount, serverTimeout(), this);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    connect(chooser, &QDialog::accepted, this, [this, chooser] {
        const OnlineAccounts::MailAccount account = chooser->chosen();
        useOnlineAccount(account.id, &account);
    });
    chooser->open();
}

void frmAccountSetUp::cmdBrowserSignIn_Click()
{
    auto *dialog = new BrowserSignInDialog(
        m_browserSignIn ? *m_browserSignIn : AccountSettings::load(m_slot).oauth(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        m_browserSignIn = dialog->settings();
        m_browserTokens = dialog->tokens();
        cboSignIn->setCurrentIndex(cboSignIn->findText(QStringLiteral("OAuth2")));
        // The account's own server now, with the browser's sign-in.
        if (!m_onlineAccount.isEmpty())
            useOnlineAccount(QString(), nullptr);
    });
    dialog->open();
}

void frmAccountSetUp::cmdAnnouncing_Click()
{
    auto *dialog = new AnnouncingDialog(m_announce, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] { m_announce = dialog->choices(); });
    dialog->open();
}

void frmAccountSetUp::useOnlineAccount(const QString &id, const OnlineAccounts::MailAccount *account)
{
    const bool wasOnline = !m_onlineAccount.isEmpty();
    m_onlineAccount = id;
    const bool online = !id.isEmpty();
    // The online account says where and as whom: nothing here to edit.
    for (QLineEdit *box : { txtServerName, txtUserName })
        box->setReadOnly(online);
    txtPassword->setEnabled(!online);
    cboSecurity->setEnabled(!online);
    cboProtocol->setEnabled(!online);
    if (online) {
        txtPassword->clear();
        m_loading = true;
        cboProtocol->setCurrentIndex(protocolIndex(Protocol::Imap));
        m_protocol = Protocol::Imap;
        m_loading = false;
        updateImapFields();
        txtServerName->setText(account ? account->imapHost : QString());
        txtUserName->setText(account ? account->imapUserName : QString());
        if (account) {
            const Security security = account->imapUseSsl ? Security::Tls
                : account->imapUseTls                     ? Security::StartTls
                                                          : Security::None;
            cboSecurity->setCurrentIndex(
                int(std::find(std::begin(SecurityChoices), std::end(SecurityChoices), security)
                    - std::begin(SecurityChoices)));
        }
    } else if (wasOnline) {
        // Back to an account of its own: the user types where and as whom.
        txtServerName->clear();
        txtUserName->clear();
        txtPassword->clear();
    }
    updatePasswordPlace();
    if (online && account && !account->emailAddress.isEmpty())
        lblPasswordPlace->setText(
            tr("Signs in as %1 through GNOME Online Accounts.").arg(account->emailAddress));
}

void frmAccountSetUp::updatePasswordPlace()
{
    const Keyring &keyring = Keyring::current();
    if (!m_onlineAccount.isEmpty())
        lblPasswordPlace->setText(tr("Server, user and sign-in come from GNOME Online Accounts."));
    else if (!keyring.availabilityKnown())
        lblPasswordPlace->clear();
    else if (keyring.available())
        lblPasswordPlace->setText(tr("The password is kept in the desktop's keyring."));
    else if (AccountSettings::load(m_slot).passwordInKeyring())
        lblPasswordPlace->setText(
            tr("No keyring running: a new password is kept scrambled in the settings file."));
    else
        lblPasswordPlace->setText(
            tr("No keyring found: the password is kept scrambled in the settings file."));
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
    using Key = AccountSettings::Key;
    const QString sect = section();
    AccountSettings account = AccountSettings::load(m_slot);
    m_announce.write(account, m_announceShown);
    // Signed in with the browser before: its tokens and settings go when
    // the account signs in some other way.
    const bool hadBrowserSignIn = !account.text(Key::OAuthProvider).trimmed().isEmpty();
    const bool marked = account.passwordInKeyring();
    // A blank mailbox would name no folder at all.
    const QString mailbox
        = txtMailbox->text().trimmed().isEmpty() ? QStringLiteral("INBOX") : txtMailbox->text();
    const QString push = chkPush->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    if (!m_onlineAccount.isEmpty()) {
        // Only the online account's id: its server, user and secret are
        // read from it at every check, and none of the account's own stays.
        account.removeOAuth();
        account.set(Key::Name, txtAccountName->text());
        account.set(Key::Lines2Preview, txtLines2Preview->text());
        account.set(Key::Mailbox, mailbox);
        account.set(Key::Push, push);
        account.set(Key::OnlineAccount, m_onlineAccount);
        for (const Key key : { Key::ServerName, Key::UserName, Key::Password, Key::PasswordInKeyring })
            account.set(key, QString());
        writeAccount(account, hadBrowserSignIn);
        if (marked && Keyring::current().available())
            Keyring::current().removePassword(sect, nullptr, [](const Keyring::Result &) {});
        accept();
        return;
    }
    const bool typed = txtPassword->text() != m_shownPassword;
    // Still unknown counts as there: the keyring's answer then tells.
    const bool keyringAvailable = Keyring::current().available();
    // What goes into the keyring: a new password, or one stored scrambled,
    // which moves there now.
    QString forKeyring;
    if (keyringAvailable)
        forKeyring = typed ? txtPassword->text() : marked ? QString() : account.filePassword();

    // Everything goes into the file in one write, so the account is never
    // half saved.
    bool dropTokens = false;
    if (!m_browserSignIn && !m_keepStoredSignIn
        && SignInChoices[std::max(0, cboSignIn->currentIndex())] != QLatin1String("oauth2")) {
        account.removeOAuth();
        dropTokens = hadBrowserSignIn;
    }
    account.set(Key::Name, txtAccountName->text());
    account.set(Key::Lines2Preview, txtLines2Preview->text());
    account.set(Key::ServerName, txtServerName->text());
    account.set(Key::UserName, txtUserName->text());
    account.set(Key::Security, securityText(SecurityChoices[cboSecurity->currentIndex()]));
    account.set(Key::Mailbox, mailbox);
    account.set(Key::Push, push);
    if (!m_storedOnlineAccount.isEmpty())
        account.set(Key::OnlineAccount, QString());
    if (m_browserSignIn) {
        // Signed in just now: the account signs in with its tokens from now
        // on, and the file holds where to renew them and the servers they
        // are for, never a token.
        OAuthSettings signedIn = *m_browserSignIn;
        signedIn.hosts = oauthServerHosts(signedIn.provider, txtServerName->text());
        account.setOAuth(signedIn);
        account.set(Key::SignIn, QStringLiteral("oauth2"));
    } else if (!m_keepStoredSignIn) {
        const QString signIn = SignInChoices[std::max(0, cboSignIn->currentIndex())];
        account.set(Key::SignIn, signIn.isEmpty() ? QStringLiteral("auto") : signIn);
        if (signIn == QLatin1String("oauth2") && hadBrowserSignIn
            && account.text(Key::OAuthHosts).trimmed().isEmpty()) {
            // Signed in before tokens were tied to servers: tied now to the
            // ones they were for, so that a server changed here gets none.
            account.set(Key::OAuthHosts, AccountSettings::load(m_slot).oauth().hosts.join(u' '));
        }
    }
    if (!m_keepStoredProtocol)
        account.set(Key::Protocol, protocolText(ProtocolChoices[cboProtocol->currentIndex()]));
    if (chkTrustCertificate && chkTrustCertificate->isChecked())
        account.set(
            Key::TrustedCertificate, QString::fromLatin1(certificateSha256(m_offeredCertificate).toHex()));
    if (forKeyring.isEmpty()) {
        if (typed) {
            // No keyring, or the password was cleared: the file's form.
            account.set(Key::Password, ScrambleText(txtPassword->text()));
            if (marked)
                account.set(Key::PasswordInKeyring, QString());
        }
        writeAccount(account, dropTokens);
        if (typed && marked && keyringAvailable)
            Keyring::current().removePassword(sect, nullptr, [](const Keyring::Result &) {});
        accept();
        return;
    }

    // The file gives up the password only once the keyring holds it.
    m_saving = true;
    OKButton->setEnabled(false);
    CancelButton->setEnabled(false);
    Keyring::current().writePassword(sect, forKeyring, this,
        [this, account, dropTokens, forKeyring, typed, marked](const Keyring::Result &r) mutable {
            m_saving = false;
            if (r.status == Keyring::Status::Ok) {
                // The marker and the cleared password land together.
                account.set(Key::PasswordInKeyring, QStringLiteral("1"));
                account.set(Key::Password, QString());
            } else if (typed) {
                account.set(Key::Password, ScrambleText(forKeyring));
                if (marked)
                    account.set(Key::PasswordInKeyring, QString());
            }
            writeAccount(account, dropTokens);
            // A keyring found missing only now was never promised; the
            // place shown says where the password went.
            if (r.status != Keyring::Status::Ok && typed && r.status != Keyring::Status::NoService) {
                MessageBoxes::current().ask(parentWidget(),
                    tr("The keyring did not take the password (%1). It is kept scrambled in the "
                       "settings file.")
                        .arg(r.error),
                    MessageBoxes::Icon::Warning, MessageBoxes::Buttons::Ok, {});
            }
            // A password that could not move stays where it was, scrambled, and
            // moves at the next OK.
            accept();
        });
}

void frmAccountSetUp::writeAccount(AccountSettings &account, bool dropTokens)
{
    if (!account.save())
        return;
    if (m_browserSignIn && m_onlineAccount.isEmpty())
        OAuthTokens::current().store(section(), std::exchange(m_browserTokens, {}), nullptr, [](bool) {});
    else if (dropTokens)
        OAuthTokens::current().remove(section());
}

void frmAccountSetUp::reject()
{
    if (!m_saving)
        QDialog::reject();
}

void frmAccountSetUp::updatePlaintextWarning()
{
    const bool plain = SecurityChoices[std::max(0, cboSecurity->currentIndex())] == Security::None;
    lblPlaintextWarning->setVisible(plain && !isLoopbackHost(parseServerName(txtServerName->text()).host));
}

void frmAccountSetUp::cboProtocol_Change()
{
    if (m_loading)
        return;
    m_keepStoredProtocol = false;
    lblProtocolNote->hide();
    const Protocol chosen = ProtocolChoices[std::max(0, cboProtocol->currentIndex())];
    const Protocol before = std::exchange(m_protocol, chosen);
    updateImapFields();
    if (chosen == before)
        return;
    // A port that is the other type's default for this security was not the
    // user's own choice: it follows the type. A name without a port already
    // does; any other port stays as typed.
    const Security security = SecurityChoices[std::max(0, cboSecurity->currentIndex())];
    const QString text = txtServerName->text();
    const ServerAddress address = parseServerName(text);
    if (!address.problem.isEmpty() || address.port != defaultPort(before, security))
        return;
    const qsizetype colon = text.lastIndexOf(u':');
    const QString rest = text.mid(colon + 1);
    const qsizetype digits = rest.indexOf(rest.trimmed());
    txtServerName->setText(text.left(colon + 1) + rest.left(digits)
        + QString::number(defaultPort(chosen, security)) + rest.mid(digits + rest.trimmed().size()));
}

void frmAccountSetUp::updateImapFields()
{
    const bool imap = ProtocolChoices[std::max(0, cboProtocol->currentIndex())] == Protocol::Imap;
    txtMailbox->setEnabled(imap);
    chkPush->setEnabled(imap);
}

void frmAccountSetUp::addFindSettings()
{
    // Everything lives in one frame on top; the original rows move down by
    // its height.
    auto *frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("fraFindSettings"));
    const QRect place = twipsRect(0, 0, 5071, 1500);
    const int shift = place.height();
    const auto children = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *w : children) {
        if (w != frame)
            w->move(w->x(), w->y() + shift);
    }
    setFixedSize(width(), height() + shift);
    frame->setGeometry(place);

    QLabel *lblEmailAddress
        = label(tr("Email address:"), twipsRect(66, 160, 1199, 209), Qt::AlignRight, frame);
    txtEmailAddress = textBox("txtEmailAddress", twipsRect(1386, 132, 2200, 275), frame);
    nameBy(lblEmailAddress, txtEmailAddress);
    cmdFindSettings = new QPushButton(tr("Find settings"), frame);
    cmdFindSettings->setObjectName(QStringLiteral("cmdFindSettings"));
    cmdFindSettings->setAccessibleName(QStringLiteral("Find settings"));
    cmdFindSettings->setAutoDefault(false);
    cmdFindSettings->setGeometry(twipsRect(3685, 100, 1215, 340));
    lblFindResult = new QLabel(frame);
    lblFindResult->setObjectName(QStringLiteral("lblFindResult"));
    lblFindResult->setTextFormat(Qt::PlainText);
    lblFindResult->setWordWrap(true);
    lblFindResult->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblFindResult->setAccessibleName(QStringLiteral("Settings search"));
    lblFindResult->setGeometry(twipsRect(66, 500, 4900, 960));

    txtEmailAddress->installEventFilter(this);
    m_finder = new SettingsFinder(SettingsLookup::current(), this);
    connect(m_finder, &SettingsFinder::finished, this, &frmAccountSetUp::showFoundSettings);
    connect(cmdFindSettings, &QPushButton::clicked, this, &frmAccountSetUp::cmdFindSettings_Click);
}

bool frmAccountSetUp::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == txtEmailAddress && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (cmdFindSettings->isEnabled())
                cmdFindSettings_Click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void frmAccountSetUp::cmdFindSettings_Click()
{
    const QString address = txtEmailAddress->text().trimmed();
    const QString domain = SettingsFinder::domainOf(address);
    const auto say = [this](const QString &text) {
        lblFindResult->setText(text);
        lblFindResult->setAccessibleDescription(text);
    };
    if (domain.isEmpty()) {
        say(tr("Type an email address such as name@example.org first."));
        return;
    }
    say(tr("Looking for the settings of %1...").arg(domain));
    cmdFindSettings->setEnabled(false);
    std::optional<Protocol> picked;
    if (m_protocolPicked)
        picked = ProtocolChoices[std::max(0, cboProtocol->currentIndex())];
    m_finder->find(address, picked);
}

void frmAccountSetUp::showFoundSettings(const FoundSettings &found)
{
    cmdFindSettings->setEnabled(true);
    QString text;
    if (found.source == FoundSettings::Source::Nothing && !found.plaintextOnly.isEmpty()) {
        // Proposing it would send the password in the clear on a guess.
        text = tr("Only %1 answered, and it offers no encryption: nothing was filled in. Enter the "
                  "server below.")
                   .arg(found.plaintextOnly);
    } else if (found.source == FoundSettings::Source::Nothing) {
        text = tr("No settings found for this address: enter the server below.");
    } else {
        const ServerOffer &server = found.server;
        // The type first: a change of type moves a default port in the name.
        cboProtocol->setCurrentIndex(protocolIndex(server.protocol));
        txtServerName->setText(SettingsFinder::serverNameText(server));
        cboSecurity->setCurrentIndex(
            int(std::find(std::begin(SecurityChoices), std::end(SecurityChoices), server.security)
                - std::begin(SecurityChoices)));
        txtUserName->setText(server.userName);
        const char *where = "";
        switch (found.source) {
        case FoundSettings::Source::ProviderConfiguration:
            where = QT_TR_NOOP("from the provider's configuration");
            break;
        case FoundSettings::Source::Dns:
            where = QT_TR_NOOP("from DNS");
            break;
        case FoundSettings::Source::KnownProviders:
            where = QT_TR_NOOP("from the list of known providers");
            break;
        case FoundSettings::Source::Trying:
            where = QT_TR_NOOP("found by trying");
            break;
        case FoundSettings::Source::Nothing:
            break;
        }
        text = tr("%1 (%2, %3), %4.")
                   .arg(SettingsFinder::serverNameText(server), cboProtocol->currentText(),
                       cboSecurity->currentText(), tr(where));
        // A provider that takes no password is signed in to with a token;
        // any other starts from the automatic choice.
        cboSignIn->setCurrentIndex(cboSignIn->findText(
            found.signIn == QLatin1String("oauth2") ? QStringLiteral("OAuth2") : tr("Automatic")));
        if (found.signIn == QLatin1String("oauth2"))
            text += tr(" This provider takes no password from programs like this one, only a "
                       "sign-in on its own page: use an online account or the browser sign-in.");
        else if (found.signIn == QLatin1String("app-password-or-oauth2"))
            text += tr(" Google takes a password here only as an app password made in the Google "
                       "account; without one, use an online account or the browser sign-in.");
        else if (found.signIn == QLatin1String("app-password"))
            text += tr(" This provider wants an app password, made in its account settings, "
                       "instead of the usual one.");
        else if (found.signIn == QLatin1String("bridge"))
            text += tr(" Proton Mail is reached through Proton Mail Bridge on this computer: run it "
                       "and use the password it shows.");
    }
    // Never filled in: a forged DNS answer looks just like this. The user
    // who knows the server is theirs types it in.
    if (!found.dnsElsewhere.isEmpty())
        text += u'\n' + tr("DNS points to another domain: %1").arg(found.dnsElsewhere);
    lblFindResult->setText(text);
    lblFindResult->setAccessibleDescription(text);
}

int frmAccountSetUp::showModal(int slot, QWidget *parent, std::function<void(const QString &)> renameStrip,
    const QByteArray &offeredCertificate)
{
    frmAccountSetUp dialog(slot, std::move(renameStrip), parent, offeredCertificate);
    return dialog.exec();
}
