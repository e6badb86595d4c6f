/*
 * Base for programs a test fixture runs: the constructor makes the child get SIGTERM when the test
 * process dies, and fail() records the error before stopping the child.
 */
#include "childservice.h"

#include <csignal>
#include <sys/prctl.h>

ChildService::ChildService()
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

bool ChildService::fail(const QString &why)
{
    m_error = why;
    const QByteArray output = m_process.readAllStandardError();
    if (!output.isEmpty())
        m_error += QLatin1String("\n") + QString::fromLocal8Bit(output.right(2000));
    stop();
    return false;
}
