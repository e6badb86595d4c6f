#include "priority.h"
#include "privatehome.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

namespace {

// Runs the checks of one unprivileged round trip and prints what it saw.
constexpr char HelperArgument[] = "--unprivileged-round-trip";

pid_t threadId()
{
    return pid_t(syscall(SYS_gettid));
}

bool setPolicy(int policy)
{
    sched_param param {};
    return sched_setscheduler(0, policy, &param) == 0;
}

/// What the kernel answers when a fresh thread tries to leave SCHED_IDLE
/// for SCHED_OTHER: 0, or the errno.
int rawIdleExitError()
{
    int error = -1;
    std::thread probe([&error] {
        if (!setPolicy(SCHED_IDLE)) {
            error = errno;
            return;
        }
        error = setPolicy(SCHED_OTHER) ? 0 : errno;
    });
    probe.join();
    return error;
}

/// The helper process: optionally raises its nice value (allowed without
/// privileges), then lowers and restores through the adapter.
int runRoundTrip(int niceValue)
{
    if (niceValue != 0 && setpriority(PRIO_PROCESS, threadId(), niceValue) != 0) {
        std::printf("error=setpriority %s\n", std::strerror(errno));
        return 1;
    }
    rlimit limit {};
    getrlimit(RLIMIT_NICE, &limit);
    std::printf("uid=%d\n", int(geteuid()));
    std::printf("rlimitNice=%lld\n", limit.rlim_cur == RLIM_INFINITY ? -1LL : (long long)limit.rlim_cur);
    std::printf("rawIdleExitError=%d\n", rawIdleExitError());
    const int niceBefore = LinuxPriority::currentNice();
    const int policyBefore = LinuxPriority::currentPolicy();
    LinuxPriority priority;
    priority.setLowest();
    const int policyLowest = LinuxPriority::currentPolicy();
    priority.setNormal();
    std::printf("niceBefore=%d\npolicyBefore=%d\n", niceBefore, policyBefore);
    std::printf("canLeaveIdle=%d\npolicyLowest=%d\n", int(priority.canLeaveIdle()), policyLowest);
    std::printf(
        "policyAfter=%d\nniceAfter=%d\n", LinuxPriority::currentPolicy(), LinuxPriority::currentNice());
    return 0;
}

QHash<QString, int> parseReport(const QByteArray &output)
{
    QHash<QString, int> values;
    for (const QByteArray &line : output.split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            values.insert(QString::fromLatin1(line.left(eq)), line.mid(eq + 1).toInt());
    }
    return values;
}

} // namespace

/// The scheduling adapter: lowest while hidden, and always a way back to
/// the normal policy and nice value, also for a user without privileges.
class TestPriority : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void lowersAndRestores_data();
    void lowersAndRestores();
    void repeatedCyclesKeepTheNiceValue();
    void installedPriorityIsCurrent();
    void unprivilegedRoundTrip_data();
    void unprivilegedRoundTrip();

private:
    int m_startNice = 0;
};

void TestPriority::init()
{
    m_startNice = LinuxPriority::currentNice();
}

void TestPriority::cleanup()
{
    // Lowering the nice value again needs privileges; without them the
    // rows that raised it stay raised, which later rows tolerate.
    setPolicy(SCHED_OTHER);
    setpriority(PRIO_PROCESS, threadId(), m_startNice);
}

void TestPriority::lowersAndRestores_data()
{
    QTest::addColumn<int>("niceIncrement");
    QTest::newRow("nice as started") << 0;
    QTest::newRow("nice raised by 5") << 5;
}

void TestPriority::lowersAndRestores()
{
    QFETCH(int, niceIncrement);
    const int nice = qMin(19, m_startNice + niceIncrement);
    QCOMPARE(setpriority(PRIO_PROCESS, threadId(), nice), 0);
    QCOMPARE(LinuxPriority::currentPolicy(), SCHED_OTHER);

    LinuxPriority priority;
    QCOMPARE(priority.normalNice(), nice);
    QCOMPARE(priority.level(), Priority::Level::Normal);

    priority.setLowest();
    QCOMPARE(priority.level(), Priority::Level::Lowest);
    // The adapter takes SCHED_IDLE exactly when the kernel lets a thread of
    // this process come back from it.
    const bool idleLeavable = rawIdleExitError() == 0;
    QCOMPARE(priority.canLeaveIdle(), idleLeavable);
    QCOMPARE(LinuxPriority::currentPolicy(), idleLeavable ? SCHED_IDLE : SCHED_BATCH);

    priority.setNormal();
    QCOMPARE(priority.level(), Priority::Level::Normal);
    QCOMPARE(LinuxPriority::currentPolicy(), SCHED_OTHER);
    QCOMPARE(LinuxPriority::currentNice(), nice);
}

void TestPriority::repeatedCyclesKeepTheNiceValue()
{
    LinuxPriority priority;
    const int nice = LinuxPriority::currentNice();
    for (int round = 0; round < 3; ++round) {
        priority.setLowest();
        priority.setLowest(); // a second minimise while hidden
        QVERIFY(
            LinuxPriority::currentPolicy() == SCHED_IDLE || LinuxPriority::currentPolicy() == SCHED_BATCH);
        priority.setNormal();
        priority.setNormal();
        QCOMPARE(LinuxPriority::currentPolicy(), SCHED_OTHER);
        QCOMPARE(LinuxPriority::currentNice(), nice);
    }
}

void TestPriority::installedPriorityIsCurrent()
{
    struct Recorder : Priority
    {
        void setLowest() override { m_level = Level::Lowest; }
        void setNormal() override { m_level = Level::Normal; }
        Level level() const override { return m_level; }
        Level m_level = Level::Normal;
    } recorder;
    Priority::install(&recorder);
    Priority::current().setLowest();
    QCOMPARE(recorder.level(), Priority::Level::Lowest);
    Priority::install(nullptr);
    QVERIFY(&Priority::current() != &recorder);
    QVERIFY(dynamic_cast<LinuxPriority *>(&Priority::current()));
    QCOMPARE(LinuxPriority::currentPolicy(), SCHED_OTHER);
}

void TestPriority::unprivilegedRoundTrip_data()
{
    // How setpriv takes the privilege away when the test runs as root.
    QTest::addColumn<QStringList>("dropPrivilege");
    QTest::addColumn<bool>("staysRoot");
    QTest::addColumn<int>("niceValue");
    const QStringList asNobody { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
        QStringLiteral("--clear-groups") };
    QTest::newRow("user nobody, nice 0") << asNobody << false << 0;
    QTest::newRow("user nobody, nice 7") << asNobody << false << 7;
    // Root as many containers run it: user id 0, yet no CAP_SYS_NICE.
    QTest::newRow("root without CAP_SYS_NICE")
        << QStringList { QStringLiteral("--bounding-set=-sys_nice"), QStringLiteral("--inh-caps=-sys_nice") }
        << true << 0;
}

void TestPriority::unprivilegedRoundTrip()
{
    QFETCH(QStringList, dropPrivilege);
    QFETCH(bool, staysRoot);
    QFETCH(int, niceValue);
    QString program = QCoreApplication::applicationFilePath();
    QStringList arguments { QString::fromLatin1(HelperArgument), QString::number(niceValue) };
    QTemporaryDir copyDir;
    if (geteuid() == 0) {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv (util-linux) is not installed: cannot run the round trip without privileges");
        // The build folder may be closed to other users: run a copy.
        QVERIFY(copyDir.isValid());
        QVERIFY(QFile::setPermissions(copyDir.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther
                | QFile::ReadGroup | QFile::ExeGroup));
        const QString copy = copyDir.filePath(QStringLiteral("tst_priority_helper"));
        QVERIFY(QFile::copy(program, copy));
        QVERIFY(QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ReadOther | QFile::ExeOther));
        arguments = dropPrivilege + QStringList { copy } + arguments;
        program = setpriv;
    } else if (staysRoot) {
        QSKIP("only root can run a helper as root without CAP_SYS_NICE");
    }

    QProcess helper;
    helper.setWorkingDirectory(QStringLiteral("/"));
    helper.start(program, arguments);
    QVERIFY2(helper.waitForFinished(30000), qPrintable(helper.errorString()));
    const QByteArray output = helper.readAllStandardOutput();
    QVERIFY2(helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0,
        qPrintable(QString::fromLocal8Bit(output + helper.readAllStandardError())));
    const QHash<QString, int> report = parseReport(output);
    QVERIFY2(report.contains(QStringLiteral("niceAfter")), output.constData());

    QCOMPARE(report.value(QStringLiteral("uid")) == 0, staysRoot && geteuid() == 0);
    QCOMPARE(report.value(QStringLiteral("policyBefore")), SCHED_OTHER);
    QCOMPARE(report.value(QStringLiteral("niceBefore")), niceValue);

    // The kernel rule the adapter is built on: without CAP_SYS_NICE a thread
    // leaves SCHED_IDLE only when RLIMIT_NICE allows its nice value
    // (20 - nice <= limit); with the usual limit 0 it never does.
    const int limit = report.value(QStringLiteral("rlimitNice"));
    const bool rlimitAllows = limit == -1 || 20 - niceValue <= limit;
    QCOMPARE(report.value(QStringLiteral("rawIdleExitError")) == 0, rlimitAllows);
    if (!rlimitAllows)
        QCOMPARE(report.value(QStringLiteral("rawIdleExitError")), EPERM);

    QCOMPARE(report.value(QStringLiteral("canLeaveIdle")) == 1, rlimitAllows);
    QCOMPARE(report.value(QStringLiteral("policyLowest")), rlimitAllows ? SCHED_IDLE : SCHED_BATCH);
    QCOMPARE(report.value(QStringLiteral("policyAfter")), SCHED_OTHER);
    QCOMPARE(report.value(QStringLiteral("niceAfter")), niceValue);
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], HelperArgument) == 0)
        return runRoundTrip(std::atoi(argv[2]));
    QCoreApplication app(argc, argv);
    TestPriority test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_priority.moc"
