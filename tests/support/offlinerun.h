#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

/// Runs a test's helper program where the machine has loopback and nothing
/// else: in a network namespace of its own (`unshare --net`, as root), with
/// the system bus out of reach, since the network manager outside the
/// namespace would speak for a network the namespace does not have.
namespace OfflineRun {

/// Empty when such a run is possible here, else why not (a reason to skip).
QString unavailableReason();

struct Result
{
    /// Finished within the time and exited with 0.
    bool ok = false;
    QByteArray out;
    /// Why it failed: its error output, or what went wrong starting it.
    QString problem;
};

Result run(const QString &program, const QStringList &arguments, int timeoutMs);

} // namespace OfflineRun
