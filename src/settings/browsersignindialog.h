#pragma once

#include "browsersignin.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

/// The OAuth2 settings stored in an account's `section`.
OAuthSettings readOAuthSettings(const QString &section);
/// The keys of these settings with their values, for an account's section.
QList<QPair<QString, QString>> oauthSettingsPairs(const OAuthSettings &settings);

/// "Sign in with browser": the provider and client id of an account that
/// signs in with OAuth2, and the sign-in itself. On success the tokens are
/// kept at once (OAuthTokens); the settings are for the caller to store.
class BrowserSignInDialog : public QDialog
{
    Q_OBJECT
public:
    /// `section` is the account's ("0" to "5"); `stored` prefills the fields.
    BrowserSignInDialog(const QString &section, const OAuthSettings &stored, QWidget *parent = nullptr);

    /// What the fields say; meaningful once accepted.
    OAuthSettings settings() const;

private:
    void providerChanged();
    void signIn();

    QString m_section;
    QComboBox *cboProvider;
    QLineEdit *txtClientId;
    QLineEdit *txtAuthUrl;
    QLineEdit *txtTokenUrl;
    QLineEdit *txtScope;
    QPushButton *cmdSignIn;
    QLabel *lblStatus;
    QPushButton *OKButton;
};
