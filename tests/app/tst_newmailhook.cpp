/*
 * Checks NewMailHook, which runs a configured command when new mail arrives, passes the account,
 * count, sender and subject in MAILVANE_ environment variables, and reports each run through
 * succeeded or failed with the run's id as the first argument. A start while a run is going is
 * queued and counted by waiting, a run past the time limit is ended and reported, and printable
 * flattens the passed values. init gives every test a fresh temporary folder, and the small
 * scripts written there report back through files and named pipes that the test polls or writes.
 */
#include "newmailhook.h"
#include "privatehome.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

using namespace std::chrono_literals;

namespace {

// An unreadable or missing file gives an empty array, so the timed comparisons simply keep polling
// until the script has written.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Prepends the shell line and makes the file executable by its owner only; false if it cannot be
// opened or its permissions cannot be set.
bool writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\n" + body);
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

/// The command on new mail, with small scripts in a folder of the test's
/// own: what it is told, one run at a time, the time limit, failures.
class TestNewMailHook : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void environmentAndArguments();
    void oneAtATime();
    void endedAfterTheTimeLimit();
    void failures_data();
    void failures();
    void printable_data();
    void printable();

private:
    // Held by pointer so init can replace it for each test, deleting the previous folder and its
    // scripts.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const char *name) const { return m_dir->filePath(QLatin1String(name)); }
};

void TestNewMailHook::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestNewMailHook::environmentAndArguments()
{
    // A blank in the program's name and quoted arguments: split, no shell.
    QVERIFY(writeScript(path("my hook"),
        "out=\"$(dirname \"$0\")/seen\"\n"
        "printf '%s|' \"$@\" > \"$out\"\n"
        "printf '\\n%s\\n%s\\n%s\\n%s\\n' \"$MAILVANE_ACCOUNT\" \"$MAILVANE_COUNT\" \"$MAILVANE_FROM\" "
        "\"$MAILVANE_SUBJECT\" >> \"$out\"\n"
        "echo discarded\n"));
    NewMailHook hook;
    // The quoted path keeps its blank, "one two" stays one word, and $HOME and ;true are passed as
    // literal arguments because no shell reads the line.
    hook.setCommand(QStringLiteral("\"%1\" \"one two\" $HOME ;true").arg(path("my hook")));
    QSignalSpy ok(&hook, &NewMailHook::succeeded);
    QSignalSpy failed(&hook, &NewMailHook::failed);
    const QString longSubject(500, u'x');
    // Fields in order: id 3, account "Work", count 7, sender with a CR LF and a fake header, and a
    // 500-character subject.
    hook.start(
        { 3, QStringLiteral("Work"), 7, QStringLiteral("Ann <ann@example.org>\r\nX-Evil: 1"), longSubject });
    // start returns with the run already under way, not queued.
    QVERIFY(hook.isRunning());
    QVERIFY(ok.wait(10000));
    QCOMPARE(failed.size(), 0);
    QCOMPARE(ok.at(0).at(0).toInt(), 3);
    const QList<QByteArray> lines = contents(path("seen")).split('\n');
    // Six pieces: the argument line, the four values, and the empty piece after the last newline;
    // "echo discarded" went to standard output, not to the file.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.at(0), QByteArray("one two|$HOME|;true|"));
    QCOMPARE(lines.at(1), QByteArray("Work"));
    QCOMPARE(lines.at(2), QByteArray("7"));
    // The CR LF pair comes out as one space, so the sender text cannot start a line of its own.
    QCOMPARE(lines.at(3), QByteArray("Ann <ann@example.org> X-Evil: 1"));
    // The 500 x's are cut to MaxValueLength.
    QCOMPARE(lines.at(4), QByteArray(NewMailHook::MaxValueLength, 'x'));
}

// A run waits for the one before to end; none overlaps another.
void TestNewMailHook::oneAtATime()
{
    // Reading a named pipe blocks until a writer opens it, which holds each run inside the script
    // until the test releases it.
    const QByteArray fifo = path("release").toLocal8Bit();
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    QVERIFY(writeScript(path("hook"),
        "log=\"$(dirname \"$0\")/log\"\n"
        "echo \"start $MAILVANE_COUNT\" >> \"$log\"\n"
        "read line < \"$(dirname \"$0\")/release\"\n"
        "echo \"end $MAILVANE_COUNT\" >> \"$log\"\n"));
    NewMailHook hook;
    hook.setCommand(path("hook"));
    QSignalSpy ok(&hook, &NewMailHook::succeeded);
    hook.start({ 0, QStringLiteral("A"), 1, {}, {} });
    // Arrives while the first run is blocked; the log showing only "start 1" and waiting() being 1
    // show it is queued, not started.
    hook.start({ 1, QStringLiteral("B"), 2, {}, {} });
    QTRY_COMPARE_WITH_TIMEOUT(contents(path("log")), QByteArray("start 1\n"), 10000);
    QCOMPARE(hook.waiting(), 1);

    // Opens the pipe, writes a line and closes it on leaving scope, letting the one script blocked
    // in read go on to its end.
    const auto release = [&fifo] {
        QFile writer(QString::fromLocal8Bit(fifo));
        QVERIFY(writer.open(QIODevice::WriteOnly));
        writer.write("go\n");
    };
    release();
    QTRY_COMPARE_WITH_TIMEOUT(contents(path("log")), QByteArray("start 1\nend 1\nstart 2\n"), 10000);
    // The first success is reported before the test looks, while the second run is still blocked.
    QCOMPARE(ok.size(), 1);
    QCOMPARE(hook.waiting(), 0);
    release();
    QTRY_COMPARE_WITH_TIMEOUT(ok.size(), 2, 10000);
    QCOMPARE(contents(path("log")), QByteArray("start 1\nend 1\nstart 2\nend 2\n"));
    // The second success carries the second start's id, 1.
    QCOMPARE(ok.at(1).at(0).toInt(), 1);
}

void TestNewMailHook::endedAfterTheTimeLimit()
{
    // Never ends by itself: only the limit ends it.
    const QByteArray fifo = path("never").toLocal8Bit();
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    // exec makes cat the very process the hook started, and with no writer it waits on the pipe
    // forever, so ending that process leaves nothing behind.
    QVERIFY(writeScript(path("hook"), "exec cat \"$(dirname \"$0\")/never\"\n"));
    NewMailHook hook;
    hook.setCommand(path("hook"));
    hook.setTimeLimit(100ms);
    QSignalSpy failed(&hook, &NewMailHook::failed);
    hook.start({ 2, QStringLiteral("A"), 1, {}, {} });
    QVERIFY(failed.wait(10000));
    QCOMPARE(failed.at(0).at(0).toInt(), 2);
    // QVERIFY2 prints the actual message if the words are not in it.
    QVERIFY2(failed.at(0).at(1).toString().contains(QLatin1String("took longer")),
        qPrintable(failed.at(0).at(1).toString()));
    QVERIFY(!hook.isRunning());

    // The next one runs as usual.
    QVERIFY(writeScript(path("hook"), "exit 0\n"));
    QSignalSpy ok(&hook, &NewMailHook::succeeded);
    hook.start({ 2, QStringLiteral("A"), 1, {}, {} });
    QVERIFY(ok.wait(10000));
}

void TestNewMailHook::failures_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("message");
    // %1 stands for the test folder and is filled in for both the command and the expected
    // message.
    QTest::newRow("missing program") << "%1/nothing-here --flag" << QByteArray()
                                     << "The program to run on new mail was not found: %1/nothing-here";
    // A bare name is looked up in PATH and still reported as not found.
    QTest::newRow("missing in PATH")
        << "mailvane-no-such-program" << QByteArray()
        << "The program to run on new mail was not found: mailvane-no-such-program";
    QTest::newRow("exit code") << "%1/hook" << QByteArray("exit 3\n")
                               << "The program run on new mail failed with exit code 3";
    // The script's shell sends SIGSEGV to itself, which must be reported as a crash rather than as
    // an exit code.
    QTest::newRow("crash") << "%1/hook" << QByteArray("kill -SEGV $$\n")
                           << "The program run on new mail crashed";
    QTest::newRow("not a program") << "%1/hook" << QByteArray("#")
                                   << "The program to run on new mail could not be started";
}

void TestNewMailHook::failures()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, script);
    QFETCH(QString, message);
    // Rows without a script test a program that is not there, so no file is written.
    if (!script.isEmpty()) {
        QVERIFY(writeScript(path("hook"), script));
        if (script == "#") {
            // Not executable: the system refuses to start it.
            QVERIFY(QFile::setPermissions(path("hook"), QFile::ReadOwner | QFile::WriteOwner));
        }
    }
    NewMailHook hook;
    hook.setCommand(QString(command).replace(QLatin1String("%1"), m_dir->path()));
    QSignalSpy failed(&hook, &NewMailHook::failed);
    QSignalSpy ok(&hook, &NewMailHook::succeeded);
    hook.start({ 4, QStringLiteral("A"), 1, {}, {} });
    // The failure can be reported after start has returned, so the test waits for it.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
    QCOMPARE(failed.at(0).at(0).toInt(), 4);
    QCOMPARE(failed.at(0).at(1).toString(), QString(message).replace(QLatin1String("%1"), m_dir->path()));
    QCOMPARE(ok.size(), 0);
    QVERIFY(!hook.isRunning());
}

void TestNewMailHook::printable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "Hello"
                           << "Hello";
    QTest::newRow("line ends") << "a\r\nb\tc"
                               << "a b c";
    // The escape character becomes a space; the rest of the sequence stays as text.
    QTest::newRow("escape") << "a\x1b[31mb"
                            << "a [31mb";
    QTest::newRow("umlauts kept") << QStringLiteral("Grüße") << QStringLiteral("Grüße");
    // MaxValueLength - 1 letters plus one emoji, which takes two UTF-16 units, is one unit over
    // the limit; cutting at MaxValueLength would keep half of the pair, so the whole emoji must be
    // dropped and only the letters remain.
    QString emoji = QString(NewMailHook::MaxValueLength - 1, u'a') + QStringLiteral("\U0001F600");
    QTest::newRow("no half surrogate") << emoji << QString(NewMailHook::MaxValueLength - 1, u'a');
}

void TestNewMailHook::printable()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(NewMailHook::printable(text), expected);
}

QTEST_GUILESS_MAIN(TestNewMailHook)
#include "tst_newmailhook.moc"
