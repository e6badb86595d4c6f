// Account Setup's "Use an online account…" against a stand-in for GNOME
// Online Accounts (python-dbusmock) on a private session bus.

#include "dbusmockservice.h"
#include "frmaccountsetup.h"
#include "goamock.h"
#include "keyring.h"
#include "oauthtokens.h"
#include "onlineaccountchooser.h"
#include "onlineaccounts.h"
#include "privatebus.h"
#include "privatehome.h"
#include "settingsstore.h"

#include <QAccessible>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

MAILVANE_PRIVATE_HOME()

namespace {

// Upper bound in milliseconds for every wait on the service in this file: the chooser's answer,
// the service name leaving the bus in cleanup, and the stored choice's fields filling in.
constexpr int WaitMs = 15000;

// Rows are passed to GoaMock::parameters in this order, and the tests rely on it:
// chooserListsMailAccounts expects the Google row first and the IMAP row second (marked "(needs
// attention)"), and choiceStoresOnlyTheId_data picks rows 0 and 1 by index. The second host keeps
// its port, and storedChoiceShowsWhatTheServiceSays expects that string verbatim.
const QList<GoaMockAccount> Accounts = {
    { QStringLiteral("google"), QStringLiteral("account_1_google"), QStringLiteral("Google"),
        QStringLiteral("ann@gmail.example"), QStringLiteral("imap.gmail.example"),
        QStringLiteral("ann@gmail.example"), true, false, false, QStringLiteral("oauth2"),
        QStringLiteral("tok"), 3600, QString() },
    { QStringLiteral("imap"), QStringLiteral("account_2_imap"), QStringLiteral("IMAP and SMTP"),
        QStringLiteral("bob@example.org"), QStringLiteral("mail.example.org:1143"), QStringLiteral("bob"),
        false, true, true, QStringLiteral("password"), QString(), 3600, QStringLiteral("bob's secret") },
};

// findChild searches all descendants by object name and yields nullptr when none matches; only
// some callers QVERIFY the result before using it.
template <typename T> T *child(QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QLatin1String(name));
}

// Yields an empty string when Qt has no accessible interface for the object, so a comparison with
// an expected name fails instead of dereferencing null.
QString accessibleName(QObject *object)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Name) : QString();
}

} // namespace

// The private bus is started once in initTestCase. init and cleanup give each test a fresh config
// directory, keyring and OnlineAccounts. Each test starts the service itself with START_MOCK,
// except chooserWithoutService, which relies on cleanup having removed it.
class TestOnlineSetup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void chooserListsMailAccounts();
    void choiceStoresOnlyTheId_data();
    void choiceStoresOnlyTheId();
    void storedChoiceShowsWhatTheServiceSays();
    void backToOwnSettings();
    void chooserWithoutService();

private:
    // Starts the GoaMock template on m_bus under GoaMock::Service, loaded with the Accounts list.
    bool startMock();
    /// Opens the chooser from `dlg` and waits for its list.
    OnlineAccountChooser *openChooser(frmAccountSetUp &dlg);

    // Lives for the whole test case; every test's D-Bus traffic goes through it once it is
    // exported as the session bus.
    PrivateBus m_bus;
    DBusMockService m_mock;
    // Held by unique_ptr so cleanup can destroy these in a chosen order, after their global
    // install has been cleared.
    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<FakeKeyring> m_keyring;
    std::unique_ptr<OnlineAccounts> m_accounts;
};

// Skips the test when the service reports itself unavailable and fails it on any other start
// error. QSKIP and QFAIL return from the enclosing function, so this only works inside a void test
// slot; do/while(false) lets it stand as one statement.
#define START_MOCK()                                                                                         \
    do {                                                                                                     \
        if (!startMock()) {                                                                                  \
            if (m_mock.isUnavailable())                                                                      \
                QSKIP(qPrintable(m_mock.errorString()));                                                     \
            QFAIL(qPrintable(m_mock.errorString()));                                                         \
        }                                                                                                    \
    } while (false)

void TestOnlineSetup::initTestCase()
{
    // An empty problem string means the private home was set up.
    QCOMPARE(PrivateHome::problem(), QString());
    if (!m_bus.start()) {
        if (m_bus.isUnavailable())
            QSKIP(qPrintable(m_bus.errorString()));
        QFAIL(qPrintable(m_bus.errorString()));
    }
    // Must come before the first QDBusConnection::sessionBus() call, which connects to the address
    // found in the environment.
    m_bus.exportAsSessionBus();
    // The bus every call of the adapter goes to is the private one.
    QCOMPARE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    QVERIFY(QDBusConnection::sessionBus().isConnected());
}

void TestOnlineSetup::init()
{
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    // Set before anything reads settings, so SettingsFilePath and all writes land in this test's
    // empty directory.
    qputenv("XDG_CONFIG_HOME", m_config->path().toLocal8Bit());
    QVERIFY(SettingsFilePath().startsWith(m_config->path()));
    m_keyring = std::make_unique<FakeKeyring>();
    // Installs the FakeKeyring as the process-wide keyring; cleanup uninstalls it before deleting
    // it.
    Keyring::install(m_keyring.get());
    // Built on the session bus, which initTestCase made the private bus.
    m_accounts = std::make_unique<OnlineAccounts>(QDBusConnection::sessionBus());
    OnlineAccounts::install(m_accounts.get());
}

void TestOnlineSetup::cleanup()
{
    // Uninstall before reset so no installed global pointer outlives its object.
    OnlineAccounts::install(nullptr);
    m_accounts.reset();
    Keyring::install(nullptr);
    m_keyring.reset();
    m_mock.stop();
    // Waits until the name is gone, so the next test's START_MOCK can register it again and
    // chooserWithoutService really finds no service.
    QVERIFY(QTest::qWaitFor(
        [] {
            return !QDBusConnection::sessionBus().interface()->isServiceRegistered(GoaMock::Service).value();
        },
        WaitMs));
    // Deleting the QTemporaryDir removes the settings written by this test.
    m_config.reset();
}

void TestOnlineSetup::cleanupTestCase()
{
    m_mock.stop();
    m_bus.stop();
}

bool TestOnlineSetup::startMock()
{
    return m_mock.start(m_bus, GoaMock::templatePath(), GoaMock::Service, GoaMock::parameters(Accounts));
}

// Returns nullptr when the button is missing or has the wrong accessible name, when no chooser
// child exists right after the click, or when it gives no answer within WaitMs. Callers QVERIFY
// the result.
OnlineAccountChooser *TestOnlineSetup::openChooser(frmAccountSetUp &dlg)
{
    auto *button = child<QPushButton>(&dlg, "cmdOnlineAccount");
    if (!button || accessibleName(button) != QStringLiteral("Use an online account…"))
        return nullptr;
    button->click();
    auto *chooser = dlg.findChild<OnlineAccountChooser *>();
    // The chooser has to exist as a child of the dialog as soon as click() returns.
    if (!chooser || !QTest::qWaitFor([&] { return chooser->hasAnswer(); }, WaitMs))
        return nullptr;
    return chooser;
}

void TestOnlineSetup::chooserListsMailAccounts()
{
    START_MOCK();
    frmAccountSetUp dlg(0, [](const QString &) {});
    dlg.show();
    OnlineAccountChooser *chooser = openChooser(dlg);
    QVERIFY(chooser);
    auto *list = child<QListWidget>(chooser, "lstAccounts");
    QVERIFY(list);
    QCOMPARE(accessibleName(list), QStringLiteral("Mail accounts"));
    QStringList rows;
    for (int i = 0; i < list->count(); ++i) {
        rows << list->item(i)->text();
        // Each row's accessible text must equal its visible text.
        QCOMPARE(list->item(i)->data(Qt::AccessibleTextRole).toString(), list->item(i)->text());
    }
    QCOMPARE(rows,
        (QStringList { "Google: ann@gmail.example", "IMAP and SMTP: bob@example.org (needs attention)" }));
    // The choice starts at the first.
    QCOMPARE(list->currentRow(), 0);
    QVERIFY(child<QPushButton>(chooser, "OKButton")->isEnabled());
    child<QPushButton>(chooser, "CancelButton")->click();
    // Cancelling leaves the dialog's own fields editable.
    QVERIFY(!child<QLineEdit>(&dlg, "txtServerName")->isReadOnly());
}

void TestOnlineSetup::choiceStoresOnlyTheId_data()
{
    // row indexes Accounts; keyring puts the old password in the keyring instead of the file;
    // browser adds an earlier OAuth sign-in with its token in the keyring.
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("keyring");
    QTest::addColumn<bool>("browser"); // signed in with the browser before
    QTest::newRow("oauth2, password was in the file") << 0 << false << false;
    QTest::newRow("password-based, password was in the keyring") << 1 << true << false;
    QTest::newRow("oauth2, was signed in with the browser") << 0 << false << true;
}

void TestOnlineSetup::choiceStoresOnlyTheId()
{
    QFETCH(int, row);
    QFETCH(bool, keyring);
    QFETCH(bool, browser);
    START_MOCK();
    const QString sect = QStringLiteral("0");
    // When keyring is true, Password is empty and PasswordInKeyring is "1". Otherwise the
    // scrambled password sits in the file and the flag is empty.
    WriteSettings(sect,
        { { QStringLiteral("ServerName"), QStringLiteral("old.example.org") },
            { QStringLiteral("UserName"), QStringLiteral("olduser") },
            { QStringLiteral("Password"), keyring ? QString() : ScrambleText(QStringLiteral("oldpass")) },
            { QStringLiteral("PasswordInKeyring"), keyring ? QStringLiteral("1") : QString() } });
    if (keyring)
        m_keyring->setEntry(sect, QStringLiteral("oldpass"));
    // Computed for every row, so the check at the end proves no token entry remains even where
    // none was written.
    const QString tokenKey = OAuthTokens::keyringKey(sect);
    if (browser) {
        WriteSettings(sect,
            { { QStringLiteral("SignIn"), QStringLiteral("oauth2") },
                { QStringLiteral("OAuthProvider"), QStringLiteral("google") },
                { QStringLiteral("OAuthClientId"), QStringLiteral("client-1") },
                { QStringLiteral("OAuthHosts"), QStringLiteral("imap.gmail.com pop.gmail.com") } });
        m_keyring->setEntry(tokenKey, QStringLiteral("rt-1"));
    }
    frmAccountSetUp dlg(0, [](const QString &) {});
    dlg.show();
    OnlineAccountChooser *chooser = openChooser(dlg);
    QVERIFY(chooser);
    child<QListWidget>(chooser, "lstAccounts")->setCurrentRow(row);
    child<QPushButton>(chooser, "OKButton")->click();

    // The fields show what the online account says, and cannot be edited.
    const GoaMockAccount &want = Accounts.at(row);
    auto *server = child<QLineEdit>(&dlg, "txtServerName");
    auto *user = child<QLineEdit>(&dlg, "txtUserName");
    QCOMPARE(server->text(), want.host);
    QCOMPARE(user->text(), want.user);
    QVERIFY(server->isReadOnly());
    QVERIFY(user->isReadOnly());
    QVERIFY(!child<QLineEdit>(&dlg, "txtPassword")->isEnabled());
    // The security box follows the chosen account's ssl flag.
    QCOMPARE(child<QComboBox>(&dlg, "cboSecurity")->currentText(), want.ssl ? "SSL/TLS" : "STARTTLS");
    QCOMPARE(child<QComboBox>(&dlg, "cboProtocol")->currentText(), QStringLiteral("IMAP"));

    // One accepted OK must write the settings file exactly once: writes + 1.
    const quint64 writes = SettingsFileWrites();
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(SettingsFileWrites(), writes + 1);
    // Only the account id is stored. The old fields must be empty afterwards.
    QCOMPARE(ReadSetting(sect, QStringLiteral("OnlineAccount")), want.id);
    for (const char *key : { "ServerName", "UserName", "Password", "PasswordInKeyring" })
        QCOMPARE(ReadSetting(sect, QLatin1String(key)), QString());
    // The raw file is searched as well, so old values can't survive under other keys, and the host
    // read from the service is never written out.
    QFile file(SettingsFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    for (const QByteArray &gone : { QByteArray("old.example.org"), QByteArray("olduser"),
             ScrambleText(QStringLiteral("oldpass")).toUtf8(), want.host.toUtf8() })
        QVERIFY2(!stored.contains(gone), gone.constData());
    // A password the account no longer uses leaves the keyring too.
    if (keyring)
        QTRY_VERIFY(!m_keyring->entries().contains(sect));
    // So does a browser sign-in, with its settings.
    QVERIFY2(!stored.contains("OAuth"), stored.constData());
    QTRY_VERIFY(!m_keyring->entries().contains(tokenKey));
}

void TestOnlineSetup::storedChoiceShowsWhatTheServiceSays()
{
    START_MOCK();
    WriteSetting(QStringLiteral("0"), QStringLiteral("OnlineAccount"), QStringLiteral("account_2_imap"));
    // No show() here. The server field is read-only from construction, but its text arrives from
    // the service later, hence the polled compare with WaitMs.
    frmAccountSetUp dlg(0, [](const QString &) {});
    auto *server = child<QLineEdit>(&dlg, "txtServerName");
    QVERIFY(server->isReadOnly());
    QTRY_COMPARE_WITH_TIMEOUT(server->text(), QStringLiteral("mail.example.org:1143"), WaitMs);
    QCOMPARE(child<QLineEdit>(&dlg, "txtUserName")->text(), QStringLiteral("bob"));
    QVERIFY(child<QLabel>(&dlg, "lblPasswordPlace")->text().contains(QStringLiteral("bob@example.org")));
}

void TestOnlineSetup::backToOwnSettings()
{
    START_MOCK();
    const QString sect = QStringLiteral("0");
    WriteSetting(sect, QStringLiteral("OnlineAccount"), QStringLiteral("account_1_google"));
    // With the keyring unavailable, the new password has to go to the file.
    m_keyring->setAvailable(false);
    frmAccountSetUp dlg(0, [](const QString &) {});
    dlg.show();
    OnlineAccountChooser *chooser = openChooser(dlg);
    QVERIFY(chooser);
    auto *list = child<QListWidget>(chooser, "lstAccounts");
    // The account in use is the current row; the first goes back.
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(list->item(0)->text(), OnlineAccountChooser::rowText({}));
    list->setCurrentRow(0);
    child<QPushButton>(chooser, "OKButton")->click();
    auto *server = child<QLineEdit>(&dlg, "txtServerName");
    QVERIFY(!server->isReadOnly());
    QVERIFY(child<QLineEdit>(&dlg, "txtPassword")->isEnabled());
    server->setText(QStringLiteral("mine.example.org"));
    child<QLineEdit>(&dlg, "txtPassword")->setText(QStringLiteral("mine"));
    child<QPushButton>(&dlg, "OKButton")->click();
    QCOMPARE(ReadSetting(sect, QStringLiteral("OnlineAccount")), QString());
    QCOMPARE(ReadSetting(sect, QStringLiteral("ServerName")), QStringLiteral("mine.example.org"));
    // Applying ScrambleText to the stored value must give back the plain password, so the test
    // relies on scrambling undoing itself.
    QCOMPARE(ScrambleText(ReadSetting(sect, QStringLiteral("Password"))), QStringLiteral("mine"));
}

void TestOnlineSetup::chooserWithoutService()
{
    // No START_MOCK: cleanup already waited for the service to leave the bus, so the chooser
    // answers with an empty list, the not-running text and a disabled OK.
    frmAccountSetUp dlg(0, [](const QString &) {});
    dlg.show();
    OnlineAccountChooser *chooser = openChooser(dlg);
    QVERIFY(chooser);
    QCOMPARE(child<QListWidget>(chooser, "lstAccounts")->count(), 0);
    QCOMPARE(child<QLabel>(chooser, "lblStatus")->text(), OnlineAccounts::notRunningText());
    QVERIFY(!child<QPushButton>(chooser, "OKButton")->isEnabled());
}

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestOnlineSetup)
#include "tst_onlinesetup.moc"
