/*
 * Shows the OAuth2 sign-in form and runs a browser sign-in through
 * `OAuthTokens::current().signIn()`. The provider box decides whether the address and scope fields
 * are preset and read-only or editable. OK stays disabled until a sign-in succeeds, and every
 * provider switch disables it again, so OK cannot follow a switch without a new sign-in. Each
 * attempt clears `m_tokens` first, so `tokens()` holds either the latest successful result or
 * nothing.
 */
#include "browsersignindialog.h"

#include "keyring.h"
#include "oauthtokens.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The provider box's choices: shown text and stored value.
const std::pair<const char *, const char *> Providers[] = { { "Google", "google" },
    { "Microsoft", "microsoft" }, { QT_TRANSLATE_NOOP("BrowserSignInDialog", "Other"), "other" } };

// Builds a line edit owned by `parent`, with a fixed object name and the name a screen reader
// speaks.
QLineEdit *field(const char *name, const QString &accessible, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setAccessibleName(accessible);
    return edit;
}

} // namespace

BrowserSignInDialog::BrowserSignInDialog(const OAuthSettings &stored, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("frmBrowserSignIn"));
    setWindowTitle(tr("Sign in with browser"));
    cboProvider = new QComboBox(this);
    cboProvider->setObjectName(QStringLiteral("cboProvider"));
    cboProvider->setAccessibleName(QStringLiteral("Provider"));
    // Each item's data is the stored value, which `findData()` below matches against the stored
    // provider.
    for (const auto &[text, value] : Providers)
        cboProvider->addItem(tr(text), QString::fromLatin1(value));
    txtClientId = field("txtClientId", QStringLiteral("Client id"), this);
    txtClientId->setPlaceholderText(tr("the id of your app registration (see README)"));
    txtAuthUrl = field("txtAuthUrl", QStringLiteral("Sign-in address"), this);
    txtTokenUrl = field("txtTokenUrl", QStringLiteral("Token address"), this);
    txtScope = field("txtScope", QStringLiteral("Scope"), this);
    cmdSignIn = new QPushButton(tr("Sign in"), this);
    cmdSignIn->setObjectName(QStringLiteral("cmdSignIn"));
    cmdSignIn->setAccessibleName(cmdSignIn->text());
    cmdSignIn->setAutoDefault(false);
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblSignInStatus"));
    lblStatus->setAccessibleName(QStringLiteral("Sign-in status"));
    lblStatus->setTextFormat(Qt::PlainText);
    lblStatus->setWordWrap(true);

    auto *note = new QLabel(tr("Mailvane cannot ship a client id: register it once as a desktop app "
                               "with the provider and paste the id here."),
        this);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    auto *form = new QFormLayout;
    form->addRow(tr("Provider:"), cboProvider);
    form->addRow(tr("Client id:"), txtClientId);
    form->addRow(tr("Sign-in address:"), txtAuthUrl);
    form->addRow(tr("Token address:"), txtTokenUrl);
    form->addRow(tr("Scope:"), txtScope);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    OKButton = buttons->button(QDialogButtonBox::Ok);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setEnabled(false);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("CancelButton"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addLayout(form);
    layout->addWidget(cmdSignIn);
    layout->addWidget(lblStatus);
    layout->addWidget(buttons);

    // An empty or unknown stored provider gives -1, so the box falls back to the first preset.
    const int index = cboProvider->findData(stored.provider);
    cboProvider->setCurrentIndex(index < 0 ? 0 : index);
    txtClientId->setText(stored.clientId);
    // Only a custom provider brings back its own addresses; for a preset, `providerChanged()`
    // fills in the preset's addresses just below.
    if (stored.provider == QLatin1String("other")) {
        txtAuthUrl->setText(stored.authUrl.toString());
        txtTokenUrl->setText(stored.tokenUrl.toString());
        txtScope->setText(stored.scope);
    }
    // Called directly because the index was set before the signal was connected, so that change
    // reached no slot.
    providerChanged();
    connect(cboProvider, &QComboBox::currentIndexChanged, this, &BrowserSignInDialog::providerChanged);
    connect(cmdSignIn, &QPushButton::clicked, this, &BrowserSignInDialog::signIn);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A sign-in under way ends with the dialog.
    connect(this, &QDialog::finished, this, [] { OAuthTokens::current().signIn().cancel(); });
}

void BrowserSignInDialog::providerChanged()
{
    const bool other = cboProvider->currentData().toString() == QLatin1String("other");
    if (!other) {
        // A preset's own addresses, shown but not editable.
        const OAuthSettings preset = OAuthSettings::make(cboProvider->currentData().toString(), QString());
        txtAuthUrl->setText(preset.authUrl.toString());
        txtTokenUrl->setText(preset.tokenUrl.toString());
        txtScope->setText(preset.scope);
    }
    // Switching to "other" leaves the previous preset's values in place as editable starting text.
    for (QLineEdit *edit : { txtAuthUrl, txtTokenUrl, txtScope })
        edit->setReadOnly(!other);
    // A sign-in made for another provider no longer counts.
    OKButton->setEnabled(false);
    lblStatus->clear();
}

OAuthSettings BrowserSignInDialog::settings() const
{
    // Read afresh from the fields on every call.
    return OAuthSettings::make(cboProvider->currentData().toString(), txtClientId->text(), txtAuthUrl->text(),
        txtTokenUrl->text(), txtScope->text());
}

void BrowserSignInDialog::signIn()
{
    const OAuthSettings wanted = settings();
    // An empty `problem()` means the settings can be used; otherwise its text is shown and no
    // sign-in starts.
    if (const QString why = wanted.problem(); !why.isEmpty()) {
        lblStatus->setText(why);
        return;
    }
    // Dropped before the new attempt, so a failed attempt leaves no tokens from an earlier one.
    m_tokens = OAuthResult();
    lblStatus->setText(tr("Waiting for the sign-in in your browser…"));
    // Stays off until the callback runs, so only one sign-in is under way at a time.
    cmdSignIn->setEnabled(false);
    OKButton->setEnabled(false);
    OAuthTokens::current().signIn().signIn(wanted, [this](const OAuthResult &r) {
        cmdSignIn->setEnabled(true);
        // On failure the error is shown and OK stays disabled.
        if (r.status != OAuthResult::Status::Ok) {
            lblStatus->setText(r.error);
            return;
        }
        // Kept only once Account Setup is saved: a cancelled one leaves nothing.
        m_tokens = r;
        // The keyring's availability changes only the message; the tokens are kept either way.
        lblStatus->setText(Keyring::current().available()
                ? tr("Signed in.")
                : tr("Signed in for this run only: no keyring to keep the sign-in."));
        OKButton->setEnabled(true);
    });
}
