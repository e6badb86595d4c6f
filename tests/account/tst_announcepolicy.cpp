/*
 * Checks which new mail an account announces. Each rules row writes the notify mode, the only-from
 * and never-from lists and the user name through AccountSettings, reloads them, and asks the
 * resulting AnnouncePolicy about one sender and spam flag. Further slots check addressOf on sender
 * texts, the defaults when the keys are absent, the Sound switch, and MailHeader::markedSpam on
 * raw header blocks. MAILVANE_PRIVATE_HOME keeps the settings file under a private root, which
 * rules verifies before writing.
 */
#include "accountsettings.h"
#include "announcepolicy.h"
#include "mailheader.h"
#include "privatehome.h"
#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

using Key = AccountSettings::Key;

/// What of an account's new mail is announced: its own rules, its own
/// address, and what the server marked as spam.
class TestAnnouncePolicy : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
    void addressOf_data();
    void addressOf();
    void readFromSettings();
    void spamFlag_data();
    void spamFlag();
};

void TestAnnouncePolicy::rules_data()
{
    QTest::addColumn<QString>("notify");
    QTest::addColumn<QString>("onlyFrom");
    QTest::addColumn<QString>("neverFrom");
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("spam");
    QTest::addColumn<bool>("announced");

    const QString ann = QStringLiteral("Ann <ann@example.org>");
    // With notify "all" and every list empty, a named sender is announced.
    QTest::newRow("no rules") << "all"
                              << ""
                              << ""
                              << "" << ann << false << true;
    // An empty sender still announces when no only-from list asks for a match.
    QTest::newRow("no headers fetched") << "all"
                                        << ""
                                        << ""
                                        << ""
                                        << "" << false << true;
    QTest::newRow("muted account") << "none"
                                   << ""
                                   << ""
                                   << "" << ann << false << false;
    // The notify value is expected to be matched after trimming and ignoring case, so " None "
    // mutes like "none".
    QTest::newRow("muted, any case") << " None "
                                     << ""
                                     << ""
                                     << "" << ann << false << false;
    // Only a recognised mute value silences the account; anything else, such as "some", falls back
    // to announcing.
    QTest::newRow("unknown value announces") << "some"
                                             << ""
                                             << ""
                                             << "" << ann << false << true;
    QTest::newRow("spam") << "all"
                          << ""
                          << ""
                          << "" << ann << true << false;
    QTest::newRow("own address") << "all"
                                 << ""
                                 << ""
                                 << "ANN@example.org" << ann << false << false;
    QTest::newRow("own user name is no address") << "all"
                                                 << ""
                                                 << ""
                                                 << "ann" << ann << false << true;
    QTest::newRow("only from the address") << "all"
                                           << "ann@example.org"
                                           << ""
                                           << "" << ann << false << true;
    QTest::newRow("only from another address") << "all"
                                               << "bob@example.org"
                                               << ""
                                               << "" << ann << false << false;
    // The list splits on commas, and an entry without "@" matches the sender's domain.
    QTest::newRow("only from the domain") << "all"
                                          << "bob@x.net, example.org"
                                          << ""
                                          << "" << ann << false << true;
    // A leading "@" marks a domain entry, and its case is ignored.
    QTest::newRow("only from @domain") << "all"
                                       << "@Example.org"
                                       << ""
                                       << "" << ann << false << true;
    QTest::newRow("only from a parent domain") << "all"
                                               << "org"
                                               << ""
                                               << ""
                                               << "Bea <bea@mail.example.org>" << false << true;
    // A domain must match whole labels: "ample.org" does not match example.org, because no dot
    // comes before it.
    QTest::newRow("a domain is no suffix of a word") << "all"
                                                     << "ample.org"
                                                     << ""
                                                     << "" << ann << false << false;
    // Once an only-from list is set, an unknown sender cannot match it and is not announced.
    QTest::newRow("only from, sender unknown") << "all"
                                               << "example.org"
                                               << ""
                                               << ""
                                               << "" << false << false;
    QTest::newRow("never from the address") << "all"
                                            << ""
                                            << "ann@example.org"
                                            << "" << ann << false << false;
    // Semicolons separate list entries as well as commas.
    QTest::newRow("never from the domain") << "all"
                                           << ""
                                           << "x.net;example.org"
                                           << "" << ann << false << false;
    QTest::newRow("never from another domain") << "all"
                                               << ""
                                               << "x.net"
                                               << "" << ann << false << true;
    // When both lists match the sender, never-from decides.
    QTest::newRow("never wins over only") << "all"
                                          << "example.org"
                                          << "ann@example.org"
                                          << "" << ann << false << false;
    // A bare address with no display name or angle brackets is still parsed.
    QTest::newRow("bare address") << "all"
                                  << "ann@example.org"
                                  << ""
                                  << ""
                                  << "ann@example.org" << false << true;
}

void TestAnnouncePolicy::rules()
{
    QFETCH(QString, notify);
    QFETCH(QString, onlyFrom);
    QFETCH(QString, neverFrom);
    QFETCH(QString, own);
    QFETCH(QString, from);
    QFETCH(bool, spam);
    QFETCH(bool, announced);

    // Through the stored keys, as the window reads them.
    QVERIFY(SettingsFilePath().startsWith(PrivateHome::root()));
    // Account 2 is written and then loaded again at the policy line, so the policy is built from
    // the stored keys rather than from this in-memory object.
    AccountSettings account = AccountSettings::load(2);
    account.set(Key::Notify, notify);
    account.set(Key::NotifyOnlyFrom, onlyFrom);
    account.set(Key::NeverNotifyFrom, neverFrom);
    account.set(Key::UserName, own);
    QVERIFY(account.save());
    const AnnouncePolicy policy = AnnouncePolicy::fromSettings(AccountSettings::load(2));
    QCOMPARE(policy.announces(from, spam), announced);
}

void TestAnnouncePolicy::addressOf_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("address");
    // The address comes back in lower case, with the display name dropped.
    QTest::newRow("name and address") << "Ann Lee <Ann@Example.ORG>"
                                      << "ann@example.org";
    QTest::newRow("bare") << " ann@example.org "
                          << "ann@example.org";
    // The bracketed text inside the quoted display name is passed over in favour of the trailing
    // address.
    QTest::newRow("angle brackets in the name") << "\"<x@y>\" <ann@example.org>"
                                                << "ann@example.org";
    // A sender text with no address gives an empty string.
    QTest::newRow("no address") << "Ann Lee"
                                << "";
    QTest::newRow("empty") << ""
                           << "";
    // An address without a domain after "@" counts as no address.
    QTest::newRow("no domain") << "<ann@>"
                               << "";
}

void TestAnnouncePolicy::addressOf()
{
    QFETCH(QString, from);
    QFETCH(QString, address);
    QCOMPARE(AnnouncePolicy::addressOf(from), address);
}

// Defaults when the keys are absent; "Sound" turns off with "0" only.
void TestAnnouncePolicy::readFromSettings()
{
    // Account 4 is kept apart from account 2, which rules writes, so its rows cannot leak into
    // these defaults.
    AccountSettings account = AccountSettings::load(4);
    // With the keys removed the defaults apply: announce everything and play the sound.
    for (const Key key : { Key::Notify, Key::NotifyOnlyFrom, Key::NeverNotifyFrom, Key::Sound })
        account.remove(key);
    QVERIFY(account.save());
    AnnouncePolicy policy = AnnouncePolicy::fromSettings(AccountSettings::load(4));
    QVERIFY(policy.announces(QStringLiteral("a@b.c"), false));
    QVERIFY(policy.sound());

    account.set(Key::Sound, QStringLiteral("0"));
    QVERIFY(account.save());
    // Reads the raw stored value under group "4", which confirms that save wrote the key.
    QCOMPARE(ReadSetting(QStringLiteral("4"), QStringLiteral("Sound")), QStringLiteral("0"));
    QVERIFY(!AnnouncePolicy::fromSettings(AccountSettings::load(4)).sound());
    // Any value other than "0", such as "1", turns the sound back on.
    account.set(Key::Sound, QStringLiteral("1"));
    QVERIFY(account.save());
    QVERIFY(AnnouncePolicy::fromSettings(AccountSettings::load(4)).sound());
}

void TestAnnouncePolicy::spamFlag_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("spam");
    // X-Spam-Flag set to YES among the headers marks the mail as spam.
    QTest::newRow("flagged") << QByteArray("From: a@b.c\r\nX-Spam-Flag: YES\r\n\r\n") << true;
    // The flag value is trimmed and compared ignoring case, and the header's position within the
    // header block does not matter.
    QTest::newRow("flagged, lower case") << QByteArray("X-Spam-Flag:   yes \r\nFrom: a@b.c\r\n\r\n") << true;
    QTest::newRow("not flagged") << QByteArray("From: a@b.c\r\nX-Spam-Flag: NO\r\n\r\n") << false;
    // A flag after the blank line belongs to the body and is ignored.
    QTest::newRow("no flag") << QByteArray("From: a@b.c\r\n\r\nX-Spam-Flag: YES\r\n") << false;
}

void TestAnnouncePolicy::spamFlag()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, spam);
    MailHeader header;
    header.Body = record;
    QCOMPARE(header.markedSpam(), spam);
}

QTEST_GUILESS_MAIN(TestAnnouncePolicy)
#include "tst_announcepolicy.moc"
