/*
 * Runs Xvfb as a child process and reads its display number from standard output. stop(), which
 * the destructor also calls, ends it gently first and forcibly if needed.
 */
#include "xvfbdisplay.h"

#include <QStandardPaths>
#include <QTest>

XvfbDisplay::~XvfbDisplay()
{
    stop();
}

bool XvfbDisplay::start(QString *why, const QStringList &extraArguments)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        *why = QStringLiteral("Xvfb is not installed (Debian package xvfb)");
        return false;
    }
    // -displayfd picks a free display number and says it once the server
    // accepts clients.
    const QStringList arguments = QStringList { QStringLiteral("-displayfd"), QStringLiteral("1"),
        QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24") }
        + extraArguments
        + QStringList { QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset") };
    m_process.start(xvfb, arguments);
    // This covers only launching the executable; readiness shows up later as the display number.
    if (!m_process.waitForStarted(10000)) {
        *why = m_process.errorString();
        return false;
    }
    (void)QTest::qWaitFor(
        [this] {
            // Output is accumulated because the number may arrive in pieces, and the wait ends
            // early if Xvfb exits.
            m_output += m_process.readAllStandardOutput();
            return m_output.contains('\n') || m_process.state() == QProcess::NotRunning;
        },
        20000);
    bool ok = false;
    // For example, "99\n" trims to 99 and gives ":99"; anything else, or a dead server, fails.
    const int number = m_output.trimmed().toInt(&ok);
    if (!ok || m_process.state() != QProcess::Running) {
        *why = QString::fromLocal8Bit(m_process.readAllStandardError()).right(2000);
        if (why->isEmpty())
            *why = QStringLiteral("no display number within 20 s");
        return false;
    }
    m_display = QStringLiteral(":%1").arg(number);
    return true;
}

void XvfbDisplay::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // terminate() comes first, and kill() is used only if Xvfb has not exited within five seconds.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
