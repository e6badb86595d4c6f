#include "privatehome.h"
#include "process.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>

MAILVANE_PRIVATE_HOME()

namespace {

/// Writes a shell script that records its own pid next to itself.
QString writeHelper(const QString &path, const QByteArray &tail)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\n" + tail);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

qint64 recordedPid(const QString &dir)
{
    QFile file(dir + QStringLiteral("/pid"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

/// Reaps `pid` (the test is its subreaper); its wait status, or -1.
int reap(qint64 pid)
{
    int status = 0;
    if (::waitpid(pid_t(pid), &status, WNOHANG) == pid_t(pid))
        return status;
    return -1;
}

} // namespace

class TestProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startsThePathAsOneProgram();
    void startFailureGivesZero();
    void neverSignalsAnEndedProcess();
    void terminationSignals_data();
    void terminationSignals();
    void fakeLauncherRecords();

private:
    QTemporaryDir m_dir;
};

void TestProcess::initTestCase()
{
    // Never the user's own home, settings or buses, also when run by hand.
    QCOMPARE(PrivateHome::problem(), QString());
    QVERIFY(m_dir.isValid());
    // Detached programs become our children, so the test can reap them.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
}

void TestProcess::startsThePathAsOneProgram()
{
    const QString folder = m_dir.filePath(QStringLiteral("my gate; touch pwned"));
    QVERIFY(QDir().mkpath(folder));
    const QString path
        = writeHelper(folder + QStringLiteral("/Ferry man $(touch pwned2) & x"), "exec sleep 60\n");
    QVERIFY(!path.isEmpty());

    QtProcessLauncher launcher;
    const qint64 pid = launcher.startDetached(path);
    QVERIFY(pid > 0);
    QTRY_COMPARE(recordedPid(folder), pid);
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("pwned"))));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("pwned2"))));
    QVERIFY(!QFile::exists(QDir::current().filePath(QStringLiteral("pwned"))));
    QVERIFY(launcher.startedRunning());

    QVERIFY(launcher.terminateStarted());
    int status = -1;
    QTRY_VERIFY(status != -1 || (status = reap(pid)) != -1);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGTERM);
    QVERIFY(!launcher.startedRunning());
}

void TestProcess::startFailureGivesZero()
{
    QtProcessLauncher launcher;
    QCOMPARE(launcher.startDetached(m_dir.filePath(QStringLiteral("missing"))), qint64(0));
    QCOMPARE(launcher.startDetached(QString()), qint64(0));
    // A relative path is never looked up in PATH, though "true" is there.
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("true")).isEmpty());
    QCOMPARE(launcher.startDetached(QStringLiteral("true")), qint64(0));
    QCOMPARE(launcher.startDetached(QStringLiteral("./true")), qint64(0));
    // Nothing was started: nothing can be signalled, nothing runs.
    QVERIFY(!launcher.terminateStarted());
    QVERIFY(!launcher.startedRunning());
}

void TestProcess::neverSignalsAnEndedProcess()
{
    const QString folder = m_dir.filePath(QStringLiteral("short"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = writeHelper(folder + QStringLiteral("/helper"), "exit 0\n");
    QtProcessLauncher launcher;
    const qint64 pid = launcher.startDetached(path);
    QVERIFY(pid > 0);
    int status = -1;
    QTRY_VERIFY(status != -1 || (status = reap(pid)) != -1);
    QVERIFY(WIFEXITED(status));
    // Its id is free for any other process now; the held pidfd still names
    // the one that ended, so no signal goes out, and it counts as ended.
    QVERIFY(!launcher.terminateStarted());
    QVERIFY(!launcher.startedRunning());

    // A failed later start keeps the earlier process as the one to end.
    const qint64 second
        = launcher.startDetached(writeHelper(folder + QStringLiteral("/long"), "exec sleep 60\n"));
    QVERIFY(second > 0);
    QVERIFY(launcher.startedRunning());
    QCOMPARE(launcher.startDetached(m_dir.filePath(QStringLiteral("missing"))), qint64(0));
    QVERIFY(launcher.startedRunning());
    QVERIFY(launcher.terminateStarted());
    status = -1;
    QTRY_VERIFY(status != -1 || (status = reap(second)) != -1);
    QVERIFY(WIFSIGNALED(status));
    QVERIFY(!launcher.startedRunning());
}

void TestProcess::terminationSignals_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestProcess::terminationSignals()
{
    QFETCH(int, sig);
    struct sigaction before = {};
    ::sigaction(sig, nullptr, &before);
    {
        QList<int> received;
        TerminationSignals handler([&received](int s) { received.append(s); });
        QCOMPARE(::raise(sig), 0);
        QTRY_COMPARE(received, QList<int> { sig });
    }
    struct sigaction after = {};
    ::sigaction(sig, nullptr, &after);
    QCOMPARE(reinterpret_cast<void *>(after.sa_handler), reinterpret_cast<void *>(before.sa_handler));
}

void TestProcess::fakeLauncherRecords()
{
    FakeProcessLauncher fake;
    ProcessLauncher::install(&fake);
    QCOMPARE(ProcessLauncher::current().startDetached(QStringLiteral("/a b")), qint64(4242));
    QVERIFY(ProcessLauncher::current().startedRunning());
    QVERIFY(ProcessLauncher::current().terminateStarted());
    QVERIFY(!ProcessLauncher::current().startedRunning());
    ProcessLauncher::install(nullptr);
    QCOMPARE(fake.started, QStringList { QStringLiteral("/a b") });
    QCOMPARE(fake.terminated, QList<qint64> { 4242 });
    QVERIFY(&ProcessLauncher::current() != &fake);
}

QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
