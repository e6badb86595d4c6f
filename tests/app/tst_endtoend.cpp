/*
 * Starts the built program as a separate process, exactly as a user would, and checks from the
 * outside that the mail check it runs at start-up reaches a POP3 server. Each data row picks a
 * real Dovecot server or a scripted MailboxServer; the Server struct hides that choice behind one
 * address and one list of received commands. Settings are written into a temporary config folder
 * by switching XDG_CONFIG_HOME with ConfigHome, and the child process gets the same folder through
 * its environment. The order is fixed: start the server, write one account, launch the program,
 * wait for the expected command sequence, send a termination request, then read back what the
 * program saved on its way out.
 */
#include "dovecot.h"
#include "mailboxserver.h"
#include "privatehome.h"
#include "settingsstore.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

MAILVANE_PRIVATE_HOME()

namespace {

/// Points the settings store at another config folder for as long as it lives.
class ConfigHome
{
public:
    // The previous value is read before it is overwritten, so the destructor can put back the same
    // bytes when the object leaves scope.
    explicit ConfigHome(const QString &folder)
        : m_saved(qgetenv("XDG_CONFIG_HOME"))
    {
        // encodeName turns the folder path into the local 8-bit form that environment variables
        // hold.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder));
    }
    ~ConfigHome() { qputenv("XDG_CONFIG_HOME", m_saved); }

private:
    QByteArray m_saved;
};

// Builds a small message with CRLF line ends: a header block, a blank line, then three body lines.
// Only the number changes between messages, so sample(2) carries "Sender 2" and "Note 2" and every
// message in a mailbox differs.
QByteArray sample(int i)
{
    return "From: Sender " + QByteArray::number(i) + " <s@example.org>\r\nSubject: Note "
        + QByteArray::number(i)
        + "\r\nDate: Tue, 15 Oct 2002 10:20:30 +0700\r\n\r\nline one\r\nline two\r\nline three\r\n";
}

} // namespace

/// The built program, started as a user starts it, with its own settings.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checksAtStartUp_data();
    void checksAtStartUp();

private:
    /// One of the two servers, seen the same way: where to connect and what
    /// the program sent.
    struct Server
    {
        // Exactly one of the two pointers is set in a row. Both address() and commands() test only
        // the Dovecot pointer, so the scripted pointer must be set whenever the Dovecot one is
        // null.
        std::unique_ptr<DovecotServer> dovecot;
        std::unique_ptr<MailboxServer> scripted;
        QString address() const
        {
            // Dovecot is reached through its proxy port on the loopback address. The scripted
            // server reports an address of its own.
            return dovecot ? QStringLiteral("127.0.0.1:%1").arg(dovecot->proxyPort()) : scripted->address();
        }
        QStringList commands() const
        {
            if (dovecot)
                return dovecot->clientLines();
            QStringList lines;
            // Scripted log entries carry the user before the first ": ". section with start 1
            // keeps everything after that first separator, so "user: PASS s3cret pw" becomes "PASS
            // s3cret pw", which matches the Dovecot form.
            for (const QString &entry : scripted->log())
                lines.append(entry.section(QStringLiteral(": "), 1));
            return lines;
        }
    };
};

void TestEndToEnd::initTestCase()
{
    // Never the user's own home, settings or buses, also when run by hand.
    QCOMPARE(PrivateHome::problem({ SettingsFilePath() }), QString());
}

void TestEndToEnd::checksAtStartUp_data()
{
    // Four rows in all: both server kinds, each run once to the end of the check and once with
    // termination arriving while the session waits for a reply.
    QTest::addColumn<bool>("useDovecot");
    QTest::addColumn<bool>("stall");
    QTest::newRow("Dovecot") << true << false;
    QTest::newRow("scripted") << false << false;
    QTest::newRow("Dovecot, SIGTERM inside a waiting session") << true << true;
    QTest::newRow("scripted, SIGTERM inside a waiting session") << false << true;
}

void TestEndToEnd::checksAtStartUp()
{
    QFETCH(bool, useDovecot);
    QFETCH(bool, stall);

    Server server;
    if (useDovecot) {
        server.dovecot = std::make_unique<DovecotServer>();
        // A machine that cannot run Dovecot at all skips the row. Any other start failure fails it
        // and prints the server's diagnostics.
        if (!server.dovecot->start()) {
            if (server.dovecot->isUnavailable())
                QSKIP("Dovecot cannot run on this machine");
            QFAIL(qPrintable(server.dovecot->diagnostics()));
        }
        QVERIFY(server.dovecot->addUser(QStringLiteral("alice"), QStringLiteral("s3cret pw")));
        // Three messages make the full sequence end with one TOP per message, from "TOP 1 2" to
        // "TOP 3 2", followed by QUIT.
        for (int i = 1; i <= 3; ++i)
            QVERIFY(server.dovecot->addMessage(QStringLiteral("alice"), sample(i)));
        // After STAT the server stays silent, so the session stops right after sending STAT and
        // never gets a reply.
        if (stall)
            server.dovecot->setSilentAfter(QStringLiteral("STAT"));
    } else {
        server.scripted = std::make_unique<MailboxServer>();
        QVERIFY(server.scripted->listen());
        server.scripted->setMailbox(QStringLiteral("alice"), { sample(1), sample(2), sample(3) });
        // The same stall for the scripted server: the reply to this user's STAT is withheld.
        if (stall)
            server.scripted->holdReply(QStringLiteral("alice"), QStringLiteral("STAT"));
    }

    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString config = home.filePath(QStringLiteral("config"));
    const QString runtime = home.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(config));
    QVERIFY(QDir().mkpath(runtime));
    // The runtime folder is restricted to its owner (mode 0700), which the XDG base directory
    // rules require of XDG_RUNTIME_DIR.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        // This block limits the switched config home to the writes. The settings land in the
        // temporary folder, and the variable is restored before the program starts.
        ConfigHome use(config);
        WriteSetting(QStringLiteral("0"), QStringLiteral("Default"), QStringLiteral("Alice"));
        WriteSetting(QStringLiteral("0"), QStringLiteral("ServerName"), server.address());
        WriteSetting(QStringLiteral("0"), QStringLiteral("UserName"), QStringLiteral("alice"));
        WriteSetting(
            QStringLiteral("0"), QStringLiteral("Password"), ScrambleText(QStringLiteral("s3cret pw")));
        // Two preview lines show up as the second argument of every TOP command, as in "TOP 1 2".
        WriteSetting(QStringLiteral("0"), QStringLiteral("Lines2Preview"), QStringLiteral("2"));
        // The password itself, as both servers take it: the same lines on each.
        WriteSetting(QStringLiteral("0"), QStringLiteral("SignIn"), QStringLiteral("password"));
        WriteSetting(QStringLiteral("0"), QStringLiteral("isChecked"), QStringLiteral("1"));
        // With check-on-start, the program starts a check with no click. The only way to see it is
        // the server's command sequence.
        WriteSetting(QStringLiteral("Options"), QStringLiteral("isCheckOnStart"), QStringLiteral("1"));
        // Always online lets the check start without first asking whether a network link is up.
        WriteSetting(QStringLiteral("Options"), QStringLiteral("isAlwaysOnline"), QStringLiteral("1"));
        // Exit confirmation is on, so a clean exit below shows that a termination request skips
        // the exit question.
        WriteSetting(QStringLiteral("Options"), QStringLiteral("ExitConfirm"), QStringLiteral("1"));
    }

    QProcess program;
    // Every XDG folder and HOME point into the temporary directory. The started program then reads
    // the account written above and writes its exit settings where the test can read them back.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("HOME"), home.path());
    // The offscreen platform lets the program create its window without any display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    // The program's standard error goes straight to the test's output, and its standard output
    // stays with QProcess.
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(MAILVANE_BINARY), {});
    // Ten seconds for the process to start. On failure, QProcess's error text becomes the message.
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));

    // CAPA is sent twice: once before login and once after PASS. In a stall row, the list ends at
    // STAT because no reply ever comes.
    const QStringList expected = stall
        ? QStringList { "CAPA", "USER alice", "PASS s3cret pw", "CAPA", "STAT" }
        : QStringList { "CAPA", "USER alice", "PASS s3cret pw", "CAPA", "STAT", "UIDL", "TOP 1 2", "TOP 2 2",
              "TOP 3 2", "QUIT" };
    // The check ran at start-up with nobody pressing anything; the server's
    // own sequence shows every step the badge count comes from.
    QTRY_COMPARE_WITH_TIMEOUT(server.commands(), expected, 30000);
    // The program must still be running once the check is done or waiting; a crash or an early
    // exit fails here.
    QCOMPARE(program.state(), QProcess::Running);

    // A termination request ends the program without the exit question,
    // also while the session still waits for its STAT reply.
    QSignalSpy finished(&program, &QProcess::finished);
    // On Unix, QProcess::terminate sends SIGTERM.
    program.terminate();
    // wait returns true only for a new emission. The isEmpty test also accepts a finished signal
    // the spy had already recorded before wait began.
    QVERIFY(finished.wait(15000) || !finished.isEmpty());
    // NormalExit with code 0 means the program caught the signal and quit by itself. A process
    // killed by the signal would report a crash exit.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);

    // The config home is switched again, to read what the program saved on exit. It stays switched
    // to the end of the function.
    ConfigHome use(config);
    QCOMPARE(ReadSetting(QStringLiteral("0"), QStringLiteral("isChecked")), QStringLiteral("1"));
    // All six account sections get a tick when the program exits. The five accounts never written
    // are stored as "0", and account 0 keeps its "1".
    for (int s = 1; s < 6; ++s)
        QCOMPARE(ReadSetting(QString::number(s), QStringLiteral("isChecked")), QStringLiteral("0"));
    // The option was never set; the program still writes it as "0" when it exits.
    QCOMPARE(ReadSetting(QStringLiteral("Options"), QStringLiteral("DisconnectOnDone")), QStringLiteral("0"));
    // After the check, Dovecot still holds all three messages. Reading them with TOP and ending
    // with QUIT deleted nothing.
    if (useDovecot)
        QCOMPARE(server.dovecot->messageCount(QStringLiteral("alice")), qsizetype(3));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
