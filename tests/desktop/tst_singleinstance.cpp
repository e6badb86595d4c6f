#include "privatehome.h"
#include "singleinstance.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <memory>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// Helper modes of this executable, standing in for a second start.
constexpr char ClaimOnceArgument[] = "--claim-once"; // exit 0 when claimed, 3 when refused
constexpr char ClaimAndHoldArgument[] = "--claim-and-hold"; // claims, says so, runs until killed

int runHelper(int argc, char *argv[], bool hold)
{
    QCoreApplication app(argc, argv);
    SingleInstance instance;
    const bool claimed = instance.claim();
    std::printf("%s\n", claimed ? "claimed" : "refused");
    std::fflush(stdout);
    if (!hold || !claimed)
        return claimed ? 0 : 3;
    return app.exec();
}

} // namespace

/// One instance per user: the first start listens, a second one asks it to
/// come forward and exits, and a crashed run does not lock anyone out.
class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void secondStartIsRefused_data();
    void secondStartIsRefused();
    void socketLivesInTheRuntimeFolder();
    void crashedRunDoesNotBlock();
    void endedRunFreesTheName();
    void simultaneousStartsLeaveOneRunning();

private:
    /// Runs this executable as another start; its exit code.
    int startAnother();

    std::unique_ptr<QTemporaryDir> m_runtime;
    QByteArray m_savedRuntime;
};

void TestSingleInstance::init()
{
    m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    // Inside the private home, where the helper processes look for it too.
    m_runtime = std::make_unique<QTemporaryDir>(PrivateHome::root() + QStringLiteral("/runtime-XXXXXX"));
    QVERIFY(m_runtime->isValid());
    // QTemporaryDir is 0700 and ours, as a runtime folder must be.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
}

void TestSingleInstance::cleanup()
{
    qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
    m_runtime.reset();
}

int TestSingleInstance::startAnother()
{
    QProcess other;
    other.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(ClaimOnceArgument) });
    // Keep this event loop running, so the first instance can answer.
    QSignalSpy finished(&other, &QProcess::finished);
    if (!finished.wait(20000)) {
        other.kill();
        other.waitForFinished();
        return -1;
    }
    return other.exitStatus() == QProcess::NormalExit ? other.exitCode() : -1;
}

void TestSingleInstance::secondStartIsRefused_data()
{
    QTest::addColumn<bool>("secondIsProcess");
    QTest::newRow("second start in another process") << true;
    QTest::newRow("second start in this process") << false;
}

void TestSingleInstance::secondStartIsRefused()
{
    QFETCH(bool, secondIsProcess);
    SingleInstance first;
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    QVERIFY(first.claim());

    if (secondIsProcess) {
        QCOMPARE(startAnother(), 3);
    } else {
        SingleInstance second;
        QVERIFY(!second.claim());
    }
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 10000);

    // Each further start asks again.
    if (secondIsProcess)
        QCOMPARE(startAnother(), 3);
    else
        QVERIFY(!SingleInstance().claim());
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 2, 10000);
}

void TestSingleInstance::socketLivesInTheRuntimeFolder()
{
    QCOMPARE(QFileInfo(SingleInstance::socketPath()).absolutePath(),
        QFileInfo(m_runtime->path()).absoluteFilePath());
    SingleInstance first;
    QVERIFY(first.claim());
    const QFileInfo socket(SingleInstance::socketPath());
    QVERIFY(socket.exists());
    // Other users may not talk to it.
    QCOMPARE(socket.permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
}

void TestSingleInstance::crashedRunDoesNotBlock()
{
    QProcess crashed;
    crashed.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(ClaimAndHoldArgument) });
    QVERIFY(crashed.waitForStarted());
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += crashed.readAllStandardOutput()).contains("claimed")
            || crashed.state() == QProcess::NotRunning,
        20000);
    QCOMPARE(said.trimmed(), QByteArray("claimed"));
    QCOMPARE(crashed.state(), QProcess::Running);
    crashed.kill(); // SIGKILL: nothing cleans up
    QVERIFY(crashed.waitForFinished());
    QVERIFY2(QFileInfo::exists(SingleInstance::socketPath()), "the killed run should leave its socket file");

    SingleInstance next;
    QSignalSpy shown(&next, &SingleInstance::showRequested);
    QVERIFY(next.claim());
    // And it really guards now.
    QCOMPARE(startAnother(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 10000);
}

void TestSingleInstance::endedRunFreesTheName()
{
    {
        SingleInstance first;
        QVERIFY(first.claim());
    }
    QVERIFY(!QFileInfo::exists(SingleInstance::socketPath()));
    QCOMPARE(startAnother(), 0);
}

void TestSingleInstance::simultaneousStartsLeaveOneRunning()
{
    std::vector<std::unique_ptr<QProcess>> starts;
    for (int i = 0; i < 4; ++i) {
        starts.push_back(std::make_unique<QProcess>());
        starts.back()->start(
            QCoreApplication::applicationFilePath(), { QString::fromLatin1(ClaimAndHoldArgument) });
    }
    // The refused ones exit by themselves; exactly one stays.
    int refused = 0;
    for (auto &start : starts) {
        QTRY_VERIFY_WITH_TIMEOUT(start->canReadLine() || start->state() == QProcess::NotRunning, 20000);
        const QByteArray said = start->readAllStandardOutput().trimmed();
        if (said == "refused") {
            QTRY_COMPARE_WITH_TIMEOUT(start->state(), QProcess::NotRunning, 20000);
            QCOMPARE(start->exitCode(), 3);
            ++refused;
        } else {
            QCOMPARE(said, QByteArray("claimed"));
            QCOMPARE(start->state(), QProcess::Running);
        }
    }
    for (auto &start : starts) {
        start->kill();
        start->waitForFinished();
    }
    QCOMPARE(refused, 3);
}

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], ClaimOnceArgument) == 0)
        return runHelper(argc, argv, false);
    if (argc == 2 && std::strcmp(argv[1], ClaimAndHoldArgument) == 0)
        return runHelper(argc, argv, true);
    QCoreApplication app(argc, argv);
    TestSingleInstance test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstance.moc"
