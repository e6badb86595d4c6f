#pragma once

#include "serveraddress.h"

#include <QByteArray>
#include <QDialog>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

/// The index (0 to 5) of the account the account setup dialog edits; the
/// main window sets it before showing the dialog.
extern quint8 CurrentAccount;

/// "Account Setup": edits the stored record of account `CurrentAccount` and
/// renames its strip live while the name is typed. Writes only on OK.
class frmAccountSetUp : public QDialog
{
    Q_OBJECT

public:
    /// `renameStrip` receives the name box's whole text at every change.
    /// `offeredCertificate` (DER) is the certificate the account's server
    /// offered when the last check refused it; the dialog shows it for
    /// review with a choice to trust it.
    explicit frmAccountSetUp(std::function<void(const QString &)> renameStrip, QWidget *parent = nullptr,
        const QByteArray &offeredCertificate = {});
    ~frmAccountSetUp() override;

    /// Shows the dialog modally for `CurrentAccount` and returns its result.
    static int showModal(QWidget *parent, std::function<void(const QString &)> renameStrip,
        const QByteArray &offeredCertificate = {});

    /// What the password box shows when the stored password is to stay.
    static QString passwordPlaceholder();

public slots:
    /// Refused while the password is on its way into the keyring.
    void reject() override;

private:
    void Form_Load();
    void OKButton_Click();
    void txtAccountName_Change(const QString &text);
    /// Says where the password is kept, as far as the keyring knows yet.
    void updatePasswordPlace();
    /// Says so next to the choice when the password would travel in clear.
    void updatePlaintextWarning();
    /// Follows a new server type: its default port, its own settings.
    void cboProtocol_Change();
    /// Mailbox and push belong to IMAP only.
    void updateImapFields();

    std::function<void(const QString &)> m_renameStrip;
    QLineEdit *txtAccountName;
    QLineEdit *txtLines2Preview;
    QLineEdit *txtServerName;
    QLineEdit *txtUserName;
    QLineEdit *txtPassword;
    QComboBox *cboSecurity;
    QComboBox *cboProtocol;
    /// How the account signs in, stored as "SignIn".
    QComboBox *cboSignIn;
    /// Says which stored "Protocol" value is not one the dialog knows.
    QLabel *lblProtocolNote;
    QLineEdit *txtMailbox;
    QCheckBox *chkPush;
    /// The type the server name's port was last matched against.
    Protocol m_protocol = Protocol::Pop3;
    /// The stored "Protocol" was unknown and no type has been chosen since:
    /// OK leaves that value as it is.
    bool m_keepStoredProtocol = false;
    /// The stored "SignIn" is none this dialog knows: kept until one is chosen.
    bool m_keepStoredSignIn = false;
    /// Form_Load is filling the fields: nothing the user did.
    bool m_loading = false;
    QLabel *lblPlaintextWarning;
    /// Where the password is kept: the keyring, or the settings file.
    QLabel *lblPasswordPlace;
    QLabel *lblCertificate = nullptr;
    QCheckBox *chkTrustCertificate = nullptr;
    QByteArray m_offeredCertificate;
    QPushButton *OKButton;
    QPushButton *CancelButton;
    /// OK was pressed and the keyring has not answered yet.
    bool m_saving = false;
};
