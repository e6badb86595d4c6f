#pragma once

#include <QDialog>
#include <QString>

class AccountSettings;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

/// What Account Setup's "Announcing" page edits: which of the account's
/// new mail is told, with or without sound, and its mail client.
struct AnnounceChoices
{
    /// "Notify" is not "none".
    bool notify = true;
    QString onlyFrom;
    QString neverFrom;
    bool sound = true;
    /// Blank: the desktop's mail program.
    QString mailClient;

    /// As `account` stores them; absent keys read as their defaults.
    static AnnounceChoices read(const AccountSettings &account);
    /// Marks for writing the keys whose value differs from `shown`, so
    /// that a key nobody touched stays as stored, or absent.
    void write(AccountSettings &account, const AnnounceChoices &shown) const;

    bool operator==(const AnnounceChoices &) const = default;
};

/// The second page of Account Setup, as a small dialog of its own so that
/// the first page keeps its place and size. It edits a copy; Account Setup
/// writes it with everything else on its own OK.
class AnnouncingDialog : public QDialog
{
    Q_OBJECT

public:
    AnnouncingDialog(const AnnounceChoices &choices, QWidget *parent = nullptr);

    /// What the controls show now.
    AnnounceChoices choices() const;

private:
    QComboBox *cboNotify;
    QLineEdit *txtNotifyOnlyFrom;
    QLineEdit *txtNeverNotifyFrom;
    QCheckBox *chkSound;
    QLineEdit *txtMailClient;
    QPushButton *OKButton;
    QPushButton *CancelButton;
};
