/*
 * Runs a program in a fresh network namespace through `unshare --net`. unavailableReason() checks
 * the preconditions in order: root, the presence of unshare, and a trial run of `true` in a new
 * namespace. run() waits for the program under a timeout and gathers its output, with any failure
 * reported in `problem`.
 */
#include "offlinerun.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <unistd.h>

namespace {

QString unshareProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("unshare"));
}

} // namespace

QString OfflineRun::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("a network namespace needs root");
    const QString unshare = unshareProgram();
    if (unshare.isEmpty())
        return QStringLiteral("unshare not found (Debian package util-linux)");
    if (QProcess::execute(unshare, { QStringLiteral("--net"), QStringLiteral("true") }) != 0)
        return QStringLiteral("unshare --net is not permitted here");
    return {};
}

OfflineRun::Result OfflineRun::run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The system bus points at a socket path that does not exist, so the program cannot reach the
    // machine's system bus from inside the namespace.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
        QStringLiteral("unix:path=/nonexistent/system_bus_socket"));
    probe.setProcessEnvironment(env);
    probe.start(unshareProgram(), QStringList { QStringLiteral("--net"), QStringLiteral("--"), program } + arguments);
    Result result;
    if (!probe.waitForFinished(timeoutMs)) {
        result.problem = probe.errorString();
        probe.kill();
        // After a timeout the child is killed, and its termination is awaited for up to 5 seconds.
        probe.waitForFinished(5000);
        return result;
    }
    result.out = probe.readAllStandardOutput();
    result.ok = probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    // Error output is read only on failure; on success `problem` stays empty.
    if (!result.ok)
        result.problem = QString::fromLocal8Bit(probe.readAllStandardError());
    return result;
}
