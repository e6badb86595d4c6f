#pragma once

#include "announcingdialog.h"
#include "browsersignin.h"
#include "onlineaccounts.h"
#include "serveraddress.h"
#include "settingsfinder.h"

#include <QByteArray>
#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class AccountSettings;

/// "Account Setup": edits the stored record of one account and renames its
/// strip live while the name is typed. Writes only on OK.
class frmAccountSetUp : public QDialog
{
    Q_OBJECT

public:
    /// Edits the account in `slot` (0 to 5). `renameStrip` receives the name
    /// box's whole text at every change.
    /// `offeredCertificate` (DER) is the certificate the account's server
    /// offered when the last check refused it; the dialog shows it for
    /// review with a choice to trust it.
    frmAccountSetUp(int slot, std::function<void(const QString &)> renameStrip, QWidget *parent = nullptr,
        const QByteArray &offeredCertificate = {});
    ~frmAccountSetUp() override;

    /// Shows the dialog modally for the account in `slot` and returns its result.
    static int showModal(int slot, QWidget *parent, std::function<void(const QString &)> renameStrip,
        const QByteArray &offeredCertificate = {});

    /// The account edited.
    int slot() const { return m_slot; }

    /// What the password box shows when the stored password is to stay.
    static QString passwordPlaceholder();

public slots:
    /// Refused while the password is on its way into the keyring.
    void reject() override;

protected:
    /// Enter in the address box finds settings instead of pressing OK.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Form_Load();
    void OKButton_Click();
    /// The account's section in the settings file.
    QString section() const;
    /// Writes what changed in `account` in one go; then keeps the tokens of
    /// a sign-in made here, or drops the stored ones when `dropTokens`.
    void writeAccount(AccountSettings &account, bool dropTokens);
    void txtAccountName_Change(const QString &text);
    /// Says where the password is kept, as far as the keyring knows yet.
    void updatePasswordPlace();
    /// Says so next to the choice when the password would travel in clear.
    void updatePlaintextWarning();
    /// Follows a new server type: its default port, its own settings.
    void cboProtocol_Change();
    /// Mailbox and push belong to IMAP only.
    void updateImapFields();
    /// "Use an online account…": the list of the desktop's mail accounts.
    void cmdOnlineAccount_Click();
    /// The account takes server, user and sign-in from online account `id`
    /// (empty: from its own fields again); `account`, when known, is what
    /// the fields show.
    void useOnlineAccount(const QString &id, const OnlineAccounts::MailAccount *account);
    /// "Sign in with browser…": provider, client id and the sign-in.
    void cmdBrowserSignIn_Click();
    /// "Announcing…": the account's rules, sound and mail client.
    void cmdAnnouncing_Click();

    // The settings search, a block of its own above the original rows.
    /// Builds the block and moves everything else below it.
    void addFindSettings();
    void cmdFindSettings_Click();
    /// Fills the fields with what the search found and says where from.
    void showFoundSettings(const FoundSettings &found);
    QLineEdit *txtEmailAddress = nullptr;
    QPushButton *cmdFindSettings = nullptr;
    QLabel *lblFindResult = nullptr;
    SettingsFinder *m_finder = nullptr;
    /// The user chose a server type in this dialog: the search prefers it.
    bool m_protocolPicked = false;

    int m_slot;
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
    QPushButton *cmdOnlineAccount;
    QPushButton *cmdBrowserSignIn;
    QPushButton *cmdAnnouncing;
    /// What the announcing page shows now, and what it showed on opening:
    /// OK writes only the keys that differ.
    AnnounceChoices m_announce;
    AnnounceChoices m_announceShown;
    /// Signed in with the browser in this dialog: written on OK.
    std::optional<OAuthSettings> m_browserSignIn;
    /// The tokens of that sign-in: kept on OK, dropped with the dialog.
    OAuthResult m_browserTokens;
    /// The Account.Id of the online account chosen; empty: none.
    QString m_onlineAccount;
    /// The one stored when the dialog opened.
    QString m_storedOnlineAccount;
    QPushButton *OKButton;
    QPushButton *CancelButton;
    /// OK was pressed and the keyring has not answered yet.
    bool m_saving = false;
    /// What the password box showed on opening: the placeholder when a
    /// password is stored, else nothing.
    QString m_shownPassword;
};
