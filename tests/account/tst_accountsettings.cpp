/*
 * QtTest cases for AccountSettings run against a fixture settings file, copied afresh into a
 * private home before every test. They cover round-tripping a load and save byte for byte,
 * single-line edits, and several changes saved in one write. They also cover defaults for empty
 * slots, stored values, parsing of protocol, security and sign-in choices, the online-account rule
 * and browser sign-in settings. SettingsFileWrites() counts file writes, so tests can prove that
 * an unchanged save leaves the file alone.
 */
#include "accountsettings.h"
#include "privatehome.h"
#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

using Key = AccountSettings::Key;

// An unreadable or missing file gives an empty array.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray fixture()
{
    // The fixture's path comes from the MAILVANE_ACCOUNTS_FIXTURE macro given at build time.
    return contents(QStringLiteral(MAILVANE_ACCOUNTS_FIXTURE));
}

} // namespace

class TestAccountSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void savedBackUnchanged_data();
    void savedBackUnchanged();
    void changeTouchesOnlyItsLine();
    void removeAndSetInOneWrite();
    void defaultsWhenAbsent();
    void storedValuesRead();
    void choices_data();
    void choices();
    void onlineAccountRule();
    void browserSignIn();
};

void TestAccountSettings::init()
{
    // Every test starts from the stored file, in the private home.
    const QString path = SettingsFilePath();
    // Refuses to go on unless the settings file lies under the private home, so a user's real
    // settings are never overwritten.
    QVERIFY(path.startsWith(PrivateHome::root()));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // QFile::copy() does not overwrite an existing file, so the previous test's file must go
    // first.
    QFile::remove(path);
    // An empty fixture would make the byte-for-byte comparisons pass without proving anything.
    QVERIFY(!fixture().isEmpty());
    QVERIFY(QFile::copy(QStringLiteral(MAILVANE_ACCOUNTS_FIXTURE), path));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
}

void TestAccountSettings::savedBackUnchanged_data()
{
    QTest::addColumn<int>("slot");
    // Slots 0 to 5, including the empty slots 4 and 5.
    for (int slot = 0; slot < 6; ++slot)
        QTest::addRow("slot %d", slot) << slot;
}

// Odd spellings, keys this program does not know and comments survive a load
// and a save, untouched or with every stored key set to what it holds.
void TestAccountSettings::savedBackUnchanged()
{
    QFETCH(int, slot);
    const quint64 writes = SettingsFileWrites();
    AccountSettings account = AccountSettings::load(slot);
    QVERIFY(account.save());
    // Saving what was loaded, with nothing changed, must not write at all.
    QCOMPARE(SettingsFileWrites(), writes);

    int stored = 0;
    for (int k = 0; k < AccountSettings::KeyCount; ++k) {
        const Key key = Key(k);
        if (account.contains(key)) {
            // Sets each stored key to its own text, including odd spellings such as "IMAP " with
            // its blank.
            account.set(key, account.text(key));
            ++stored;
        }
    }
    QVERIFY(account.save());
    // Exactly one write when any key was set, none for an empty slot. Either way the file must
    // still equal the fixture byte for byte.
    QCOMPARE(SettingsFileWrites(), writes + (stored > 0 ? 1 : 0));
    QCOMPARE(contents(SettingsFilePath()), fixture());
}

void TestAccountSettings::changeTouchesOnlyItsLine()
{
    AccountSettings account = AccountSettings::load(1);
    account.set(Key::Mailbox, QStringLiteral("Sent"));
    QCOMPARE(account.mailbox(), QStringLiteral("Sent"));
    QVERIFY(account.save());

    const QList<QByteArray> before = fixture().split('\n');
    const QList<QByteArray> after = contents(SettingsFilePath()).split('\n');
    // An equal line count shows that no line was added or removed, so a line-by-line diff is
    // meaningful.
    QCOMPARE(after.size(), before.size());
    QStringList changed;
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (before.at(i) != after.at(i))
            changed << QString::fromUtf8(before.at(i) + " -> " + after.at(i));
    }
    QCOMPARE(changed, QStringList { QStringLiteral("Mailbox=Archive/2024 -> Mailbox=Sent") });
    QCOMPARE(AccountSettings::load(1).mailbox(), QStringLiteral("Sent"));
}

void TestAccountSettings::removeAndSetInOneWrite()
{
    const quint64 writes = SettingsFileWrites();
    AccountSettings account = AccountSettings::load(1);
    account.removeOAuth();
    account.set(Key::SignIn, QStringLiteral("plain"));
    account.set(Key::Tick, QStringLiteral("1"));
    QVERIFY(account.save());
    // The removal of six keys and two sets reach the file in a single write.
    QCOMPARE(SettingsFileWrites(), writes + 1);

    const AccountSettings read = AccountSettings::load(1);
    for (const Key key : { Key::OAuthProvider, Key::OAuthClientId, Key::OAuthAuthUrl, Key::OAuthTokenUrl,
             Key::OAuthScope, Key::OAuthHosts })
        QVERIFY2(!read.contains(key), qPrintable(AccountSettings::keyName(key)));
    QCOMPARE(read.signIn(), std::optional<QString>(QStringLiteral("plain")));
    QCOMPARE(read.tick(), std::optional<qint16>(1));
    // The section's comment and the other accounts stay.
    const QByteArray file = contents(SettingsFilePath());
    // Checks a comment line, a section header carrying a comment, and an unknown key elsewhere in
    // the file.
    QVERIFY(file.contains("; kept where it was\n"));
    QVERIFY(file.contains("[1] ; work\n"));
    QVERIFY(file.contains("Colour=red\n"));
}

void TestAccountSettings::defaultsWhenAbsent()
{
    // Slots 4 and 5 hold no keys in the fixture.
    for (const int slot : { 4, 5 }) {
        const AccountSettings account = AccountSettings::load(slot);
        QCOMPARE(account.slot(), slot);
        for (int k = 0; k < AccountSettings::KeyCount; ++k)
            QVERIFY(!account.contains(Key(k)));
        QCOMPARE(account.name(), QString());
        QCOMPARE(account.tick(), std::optional<qint16>(0));
        QCOMPARE(account.mailbox(), QStringLiteral("INBOX"));
        QVERIFY(account.push());
        QVERIFY(!account.isOnline());
        QVERIFY(!account.passwordInKeyring());
        QVERIFY(!account.signsInWithBrowser());
        QCOMPARE(account.lines2Preview(), std::nullopt);
        QCOMPARE(account.protocol(), std::optional<Protocol>(Protocol::Pop3));
        QCOMPARE(account.security(), std::optional<Security>(Security::None));
        // An absent sign-in reads as an empty string, not as nullopt, which would mean a refused
        // value.
        QCOMPARE(account.signIn(), std::optional<QString>(QString()));

        QString problem;
        // With nothing stored, the preview lines (7) and server timeout (42) passed in are used as
        // they are.
        const std::optional<SessionConfig> config = account.sessionConfig(true, 7, 42, &problem);
        QVERIFY(config);
        QCOMPARE(problem, QString());
        QCOMPARE(config->Lines2Preview, qint16(7));
        QCOMPARE(config->ServerTimeout, 42);
        QCOMPARE(config->Mailbox, QStringLiteral("INBOX"));
        QVERIFY(config->Push);
        QVERIFY(config->TrustedCertificate.isEmpty());
    }
}

void TestAccountSettings::storedValuesRead()
{
    const AccountSettings home = AccountSettings::load(0);
    QCOMPARE(home.name(), QStringLiteral("Home"));
    QCOMPARE(home.tick(), std::optional<qint16>(1));
    QCOMPARE(home.filePassword(), QStringLiteral("secret"));
    QVERIFY(!home.passwordInKeyring());
    QString problem;
    // The first argument tells whether IMAP can be used; slot 0 is POP3, so false does not matter
    // here.
    const std::optional<SessionConfig> config = home.sessionConfig(false, 2, 30, &problem);
    QVERIFY2(config, qPrintable(problem));
    QCOMPARE(config->protocol, Protocol::Pop3);
    QCOMPARE(config->ServerName, QStringLiteral("pop.example.org:995"));
    QCOMPARE(config->UserName, QStringLiteral("ann"));
    // The secret is the cycle's to add, from wherever it is kept.
    QCOMPARE(config->Password, QString());
    QCOMPARE(config->security, Security::Tls);
    QCOMPARE(config->SignIn, QStringLiteral("plain"));
    QVERIFY(!config->Push);
    // The stored value 5 wins over the 2 passed in.
    QCOMPARE(config->Lines2Preview, qint16(5));
    QCOMPARE(config->TrustedCertificate.toHex(),
        QByteArray("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));

    const AccountSettings work = AccountSettings::load(1);
    // text() gives the stored value raw, blank included, while sessionConfig() below still reads
    // it as IMAP.
    QCOMPARE(work.text(Key::Protocol), QStringLiteral("IMAP "));
    QCOMPARE(work.tick(), std::optional<qint16>(2));
    QVERIFY(work.passwordInKeyring());
    QVERIFY(work.push());
    QCOMPARE(work.lines2Preview(), std::optional<qint16>(3));
    const std::optional<SessionConfig> imap = work.sessionConfig(true, 2, 30, &problem);
    QVERIFY2(imap, qPrintable(problem));
    QCOMPARE(imap->protocol, Protocol::Imap);
    QCOMPARE(imap->security, Security::StartTls);
    QCOMPARE(imap->Mailbox, QStringLiteral("Archive/2024"));
    QCOMPARE(imap->SignIn, QStringLiteral("oauth2"));
    // No IMAP engine: the account says so instead of checking.
    QVERIFY(!work.sessionConfig(false, 2, 30, &problem));
    QCOMPARE(problem, QStringLiteral("IMAP is not available"));

    // A tick outside 0 to 2 is none.
    QCOMPARE(AccountSettings::load(3).tick(), std::nullopt);
}

void TestAccountSettings::choices_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("server");
    // The stored form read, or empty when refused.
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("problem");

    const auto row = [](const char *name, const char *key, const char *stored, const char *server,
                         const char *read, const char *problem) {
        QTest::newRow(name) << QString::fromLatin1(key) << QString::fromLatin1(stored)
                            << QString::fromLatin1(server) << QString::fromLatin1(read)
                            << QString::fromLatin1(problem);
    };
    // Absent protocol and security are inferred from the server's port: ":993" reads as imap and
    // ":995" as tls. Without a port the defaults are pop3 and none.
    row("protocol absent", "Protocol", "", "pop.example.org", "pop3", "");
    row("protocol absent, IMAP port", "Protocol", "", "mail.example.org:993", "imap", "");
    row("protocol upper, blanks", "Protocol", " IMAP ", "pop.example.org", "imap", "");
    row("protocol pop3", "Protocol", "Pop3", "pop.example.org", "pop3", "");
    row("protocol unknown", "Protocol", "smtp", "pop.example.org", "", "Unknown protocol");
    row("security absent", "Security", "", "pop.example.org", "none", "");
    row("security absent, TLS port", "Security", "", "pop.example.org:995", "tls", "");
    row("security starttls", "Security", " StartTLS", "pop.example.org", "starttls", "");
    row("security none", "Security", "NONE", "pop.example.org", "none", "");
    // A refused value is named in the message trimmed of its blanks, but with its case kept.
    row("security unknown", "Security", " ssl ", "pop.example.org", "", "Unknown connection security: ssl");
    row("sign-in absent", "SignIn", "", "pop.example.org", "", "");
    row("sign-in auto", "SignIn", "Auto", "pop.example.org", "auto", "");
    row("sign-in scram", "SignIn", "SCRAM-SHA-256 ", "pop.example.org", "scram-sha-256", "");
    row("sign-in password", "SignIn", "password", "pop.example.org", "password", "");
    row("sign-in unknown", "SignIn", " kerberos ", "pop.example.org", "", "Unknown sign-in method: kerberos");
}

void TestAccountSettings::choices()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QString, server);
    QFETCH(QString, read);
    QFETCH(QString, problem);

    // Replaces slot 5's keys with just the tested key and a server; an empty stored value reads as
    // absent.
    QVERIFY(
        WriteSettings(QStringLiteral("5"), { { key, stored }, { QStringLiteral("ServerName"), server } }));
    const AccountSettings account = AccountSettings::load(5);
    QString said;
    std::optional<QString> got;
    // protocolText() and securityText() turn the parsed value back into its stored words for
    // comparison.
    if (key == QLatin1String("Protocol")) {
        if (const auto protocol = account.protocol(&said))
            got = protocolText(*protocol);
    } else if (key == QLatin1String("Security")) {
        if (const auto security = account.security(&said))
            got = securityText(*security);
    } else {
        got = account.signIn(&said);
    }
    // A value comes back exactly when there is no problem, and then in its lower-case stored form.
    QCOMPARE(got.has_value(), problem.isEmpty());
    QCOMPARE(got.value_or(QString()), read);
    QCOMPARE(said, problem);

    // The session's settings refuse it with the same words.
    said.clear();
    // sessionConfig() must refuse the same inputs, with the same words.
    QCOMPARE(account.sessionConfig(true, 2, 60, &said).has_value(), problem.isEmpty());
    QCOMPARE(said, problem);
}

// An account with an online account speaks IMAP and takes server, user and
// security from the desktop, whatever else is stored.
void TestAccountSettings::onlineAccountRule()
{
    // The fixture's slot 2 names an online account and also stores keys that would be refused on
    // their own.
    const AccountSettings account = AccountSettings::load(2);
    QVERIFY(account.isOnline());
    QCOMPARE(account.onlineAccount(), QStringLiteral("account_123"));
    QCOMPARE(account.protocol(), std::optional<Protocol>(Protocol::Imap));
    QString problem;
    const std::optional<SessionConfig> config = account.sessionConfig(true, 2, 60, &problem);
    QVERIFY2(config, qPrintable(problem));
    QCOMPARE(config->protocol, Protocol::Imap);
    // Server, user and security stay empty in the session's settings; they come from the online
    // account at check time.
    QCOMPARE(config->ServerName, QString());
    QCOMPARE(config->UserName, QString());
    QCOMPARE(config->security, Security::None);

    // The same stored keys without the online account are refused.
    QVERIFY(WriteSettings(QStringLiteral("2"), {}, { QStringLiteral("OnlineAccount") }));
    const AccountSettings own = AccountSettings::load(2);
    QVERIFY(!own.isOnline());
    // Without the online account the protocol falls back to pop3, and the stored security "bogus"
    // is refused.
    QCOMPARE(own.protocol(), std::optional<Protocol>(Protocol::Pop3));
    QVERIFY(!own.sessionConfig(true, 2, 60, &problem));
    QCOMPARE(problem, QStringLiteral("Unknown connection security: bogus"));
}

void TestAccountSettings::browserSignIn()
{
    const AccountSettings work = AccountSettings::load(1);
    QVERIFY(work.signsInWithBrowser());
    const OAuthSettings oauth = work.oauth();
    QCOMPARE(oauth.provider, QStringLiteral("other"));
    QCOMPARE(oauth.clientId, QStringLiteral("client-1"));
    QCOMPARE(oauth.authUrl, QUrl(QStringLiteral("https://auth.example.org/authorize")));
    QCOMPARE(oauth.tokenUrl, QUrl(QStringLiteral("https://auth.example.org/token")));
    QCOMPARE(oauth.scope, QStringLiteral("mail offline_access"));
    QCOMPARE(oauth.hosts,
        (QStringList { QStringLiteral("imap.example.org"), QStringLiteral("imap2.example.org") }));

    // Signed in before tokens were tied to servers: the account's own.
    AccountSettings older = AccountSettings::load(1);
    // With no stored hosts, oauth() falls back to the host of the account's own server.
    older.remove(Key::OAuthHosts);
    QCOMPARE(older.oauth().hosts, QStringList { QStringLiteral("imap.example.org") });

    // A known provider's addresses are not stored.
    AccountSettings changed = AccountSettings::load(1);
    // make() fills in the addresses of the named provider; only the provider name and client id
    // are written.
    OAuthSettings google = OAuthSettings::make(QStringLiteral("google"), QStringLiteral("id-2"));
    google.hosts = { QStringLiteral("imap.gmail.com") };
    changed.setOAuth(google);
    QVERIFY(changed.save());
    const AccountSettings read = AccountSettings::load(1);
    QCOMPARE(read.text(Key::OAuthProvider), QStringLiteral("google"));
    QCOMPARE(read.text(Key::OAuthClientId), QStringLiteral("id-2"));
    // Addresses and scope stay blank in the file, yet oauth() still supplies them from the
    // provider.
    QCOMPARE(read.text(Key::OAuthAuthUrl), QString());
    QCOMPARE(read.text(Key::OAuthScope), QString());
    QCOMPARE(read.oauth().hosts, QStringList { QStringLiteral("imap.gmail.com") });
    QCOMPARE(read.oauth().authUrl, google.authUrl);
    // Only the browser sign-in's lines changed.
    const QList<QByteArray> before = fixture().split('\n');
    const QList<QByteArray> after = contents(SettingsFilePath()).split('\n');
    QCOMPARE(after.size(), before.size());
    // Lines not starting with "OAuth" must match the fixture exactly.
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (!before.at(i).startsWith("OAuth"))
            QCOMPARE(after.at(i), before.at(i));
    }
}

// Runs without a GUI application. The moc include is needed because the Q_OBJECT class is declared
// in this .cpp file.
QTEST_GUILESS_MAIN(TestAccountSettings)
#include "tst_accountsettings.moc"
