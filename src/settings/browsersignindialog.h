#pragma once

#include "browsersignin.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

/// "Sign in with browser": the provider and client id of an account that
/// signs in with OAuth2, and the sign-in itself. The tokens it brings are
/// the caller's to keep, or to drop with the dialog.
class BrowserSignInDialog : public QDialog
{
    Q_OBJECT
public:
    /// `stored` prefills the fields.
    explicit BrowserSignInDialog(const OAuthSettings &stored, QWidget *parent = nullptr);

    /// What the fields say; meaningful once accepted.
    OAuthSettings settings() const;
    /// What the sign-in brought; meaningful once accepted.
    OAuthResult tokens() const { return m_tokens; }

private:
    void providerChanged();
    void signIn();

    OAuthResult m_tokens;
    QComboBox *cboProvider;
    QLineEdit *txtClientId;
    QLineEdit *txtAuthUrl;
    QLineEdit *txtTokenUrl;
    QLineEdit *txtScope;
    QPushButton *cmdSignIn;
    QLabel *lblStatus;
    QPushButton *OKButton;
};
