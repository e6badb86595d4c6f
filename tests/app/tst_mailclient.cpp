/*
 * Checks how MailClient turns an account's mail-client setting into a program start: commandLine
 * splits the command into words without a shell and puts the address in for each %a, and open
 * either starts those words through ProgramStarter or, when the command is empty, asks
 * DesktopLauncher to open a mailto: URL. Each open row builds a one-account settings file,
 * installs fake starters for the run, and cleanup removes both again. The last test installs no
 * fakes, so a real script gets started and records the words it really received.
 */
#include "accountsettings.h"
#include "desktoplauncher.h"
#include "mailclient.h"
#include "privatehome.h"
#include "process.h"
#include "settingsstore.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Never the user's own home, settings or session bus, also when run by hand.
MAILVANE_PRIVATE_HOME()

/// The account's mail client: its command line split without a shell, the
/// address put in, the desktop's mail program when there is no command.
class TestMailClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void commandLine_data();
    void commandLine();
    void open_data();
    void open();
    void realProgramGetsWordsNotAShell();

private:
    static AccountSettings account(const QString &command, const QString &user);
};

void TestMailClient::initTestCase()
{
    // A non-empty problem fails initTestCase, and QTest then runs none of the other tests, so no
    // test writes the settings file while PrivateHome reports trouble with it.
    QCOMPARE(PrivateHome::problem({ SettingsFilePath() }), QString());
}

void TestMailClient::cleanup()
{
    // The fakes in open() are locals that die with each row, so leaving them installed would keep
    // pointers to gone objects, and realProgramGetsWordsNotAShell needs the real starter.
    ProgramStarter::install(nullptr);
    DesktopLauncher::install(nullptr);
    // Each test then starts without a stored account from an earlier row.
    QFile::remove(SettingsFilePath());
}

AccountSettings TestMailClient::account(const QString &command, const QString &user)
{
    // Writes account 0 and loads it again, so the test sees what was stored rather than the copy
    // in memory; a failed save only warns, and the later comparisons then show the missing values.
    AccountSettings settings = AccountSettings::load(0);
    settings.set(AccountSettings::Key::Name, QStringLiteral("Work"));
    settings.set(AccountSettings::Key::UserName, user);
    settings.set(AccountSettings::Key::MailClient, command);
    if (!settings.save())
        qWarning("settings not saved");
    return AccountSettings::load(0);
}

void TestMailClient::commandLine_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("words");
    // Blanks alone give no words at all, not one empty word.
    QTest::newRow("blank") << "  "
                           << "a@b.org" << QStringList();
    QTest::newRow("program alone") << "thunderbird"
                                   << "a@b.org" << QStringList { "thunderbird" };
    QTest::newRow("address in an option") << "mua -compose \"to=%a\""
                                          << "a@b.org" << QStringList { "mua", "-compose", "to=a@b.org" };
    QTest::newRow("address twice") << "mua %a --from=%a"
                                   << "a@b.org" << QStringList { "mua", "a@b.org", "--from=a@b.org" };
    // With no address, %a still yields a word, an empty one, so the program keeps its argument
    // positions.
    QTest::newRow("no address known") << "mua %a"
                                      << "" << QStringList { "mua", "" };
    QTest::newRow("quoted path with blanks") << "\"/opt/My Mail/mua\" -n"
                                             << "a@b.org" << QStringList { "/opt/My Mail/mua", "-n" };
    // The address is put in after the split: its blanks and quotes stay in one word.
    QTest::newRow("address with blanks") << "mua %a"
                                         << "\"x y\"@b.org" << QStringList { "mua", "\"x y\"@b.org" };
    // No shell: its characters are plain text in the words.
    QTest::newRow("semicolon") << "mua; rm -rf ~"
                               << "a@b.org" << QStringList { "mua;", "rm", "-rf", "~" };
    // The pipe and $HOME reach the program as they are written, with no expansion.
    QTest::newRow("pipe and variable") << "mua | tee $HOME"
                                       << "a@b.org" << QStringList { "mua", "|", "tee", "$HOME" };
}

void TestMailClient::commandLine()
{
    QFETCH(QString, command);
    QFETCH(QString, address);
    QFETCH(QStringList, words);
    QCOMPARE(MailClient::commandLine(command, address), words);
}

void TestMailClient::open_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("startFails");
    QTest::addColumn<bool>("openFails");
    QTest::addColumn<QStringList>("started");
    QTest::addColumn<QStringList>("opened");
    // An empty problem string means open succeeded.
    QTest::addColumn<QString>("problem");
    QTest::newRow("own command") << "mua -c %a"
                                 << "bob@example.org" << false << false
                                 << QStringList { "mua", "-c", "bob@example.org" } << QStringList() << "";
    QTest::newRow("login name is no address")
        << "mua -c %a"
        << "bob" << false << false << QStringList { "mua", "-c", "" } << QStringList() << "";
    QTest::newRow("semicolon is an argument")
        << "mua ; touch x"
        << "bob@example.org" << false << false << QStringList { "mua", ";", "touch", "x" } << QStringList()
        << "";
    // Only "mua" counts as installed in the fake, so "nothere" is reported as not found and
    // nothing is started.
    QTest::newRow("missing program") << "nothere %a"
                                     << "bob@example.org" << false << false << QStringList() << QStringList()
                                     << "The mail client \"nothere\" was not found.";
    QTest::newRow("start fails") << "mua"
                                 << "bob@example.org" << true << false << QStringList { "mua" }
                                 << QStringList() << "The mail client \"mua\" could not be started.";
    // An empty command hands over to the desktop with a bare mailto: URL, without the user's
    // address, and starts no program.
    QTest::newRow("desktop's mail program")
        << ""
        << "bob@example.org" << false << false << QStringList() << QStringList { "mailto:" } << "";
    QTest::newRow("no mail program on the desktop")
        << ""
        << "bob@example.org" << false << true << QStringList() << QStringList { "mailto:" }
        << "No mail program is set up on this desktop.";
}

void TestMailClient::open()
{
    QFETCH(QString, command);
    QFETCH(QString, user);
    QFETCH(bool, startFails);
    QFETCH(bool, openFails);
    QFETCH(QStringList, started);
    QFETCH(QStringList, opened);
    QFETCH(QString, problem);
    FakeProgramStarter programs;
    // The fake knows only "mua" as an installed program; failStarts makes its start report
    // failure.
    programs.installed = QStringList { "mua" };
    programs.failStarts = startFails;
    ProgramStarter::install(&programs);
    FakeDesktopLauncher desktop;
    desktop.failOpens = openFails;
    DesktopLauncher::install(&desktop);

    QCOMPARE(MailClient::open(account(command, user)), problem);
    // No expected words means no start at all; otherwise exactly one start with exactly these
    // words.
    QCOMPARE(programs.started, started.isEmpty() ? QList<QStringList>() : QList<QStringList> { started });
    QStringList urls;
    // URLs are compared as strings so the expected column can stay a plain QStringList.
    for (const QUrl &url : desktop.opened)
        urls << url.toString();
    QCOMPARE(urls, opened);
}

void TestMailClient::realProgramGetsWordsNotAShell()
{
    // A program that writes the words it was given, one a line.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script = dir.filePath(QStringLiteral("mua"));
    const QString out = dir.filePath(QStringLiteral("words"));
    const QString marker = dir.filePath(QStringLiteral("marker"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" " + QFile::encodeName(out) + "\n");
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // Expected words: the script path is dropped by the script itself, %a becomes the address, the
    // quoted ";" and the bare ; both arrive as plain ";" words, and touch with the marker path
    // appears twice.
    const QString command
        = QStringLiteral("\"%1\" --to %a \";\" touch \"%2\" ; touch \"%2\"").arg(script, marker);
    QCOMPARE(MailClient::open(account(command, QStringLiteral("bob@example.org"))), QString());
    // The words file can appear after open has returned, so the test polls for up to 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);
    QFile words(out);
    QVERIFY(words.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(words.readAll()).split(u'\n', Qt::SkipEmptyParts),
        (QStringList { "--to", "bob@example.org", ";", "touch", marker, ";", "touch", marker }));
    // Had a shell run the command, touch would have created the marker.
    QVERIFY(!QFile::exists(marker));

    // A program path that does not exist is reported as not found with the full path, and an empty
    // user name does no harm here.
    QCOMPARE(MailClient::open(account(dir.filePath(QStringLiteral("absent")), QString())),
        QStringLiteral("The mail client \"%1\" was not found.").arg(dir.filePath(QStringLiteral("absent"))));
}

QTEST_GUILESS_MAIN(TestMailClient)
#include "tst_mailclient.moc"
