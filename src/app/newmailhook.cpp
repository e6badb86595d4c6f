/*
 * Runs the user's new-mail program for each announcement, one at a time, with the run's details in
 * four environment variables. start queues a run, dropping the oldest beyond MaxWaiting, and calls
 * startNext, which resolves the program, starts it and arms the time limit. The child's ended
 * signal stops the timer, reports success or why the run failed, and queues startNext again.
 * m_runningAccount and m_timedOut carry the current run's account and timeout state from its start
 * to its end.
 */
#include "newmailhook.h"

#include "process.h"
#include "settingsstore.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

NewMailHook::NewMailHook(QObject *parent)
    : QObject(parent)
    , m_child(new ChildProgram(this))
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    // The timeout only kills the child; the ended handler then reports the run as too slow,
    // through m_timedOut.
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_timedOut = true;
        m_child->kill();
    });
    connect(m_child, &ChildProgram::ended, this, [this](ChildProgram::Outcome outcome, int exitCode) {
        m_timer->stop();
        // Reset to -1, so no account stays recorded while nothing runs.
        const int account = std::exchange(m_runningAccount, -1);
        if (std::exchange(m_timedOut, false)) {
            // The limit in whole seconds, rounded up: e.g. 1500 ms gives 2.
            emit failed(account,
                tr("The program run on new mail took longer than %n seconds and was stopped", nullptr,
                    int(std::chrono::ceil<std::chrono::seconds>(m_timeLimit).count())));
        } else if (outcome == ChildProgram::Outcome::NotStarted) {
            emit failed(account, tr("The program to run on new mail could not be started"));
        } else if (outcome == ChildProgram::Outcome::Crashed) {
            emit failed(account, tr("The program run on new mail crashed"));
        } else if (exitCode != 0) {
            emit failed(account, tr("The program run on new mail failed with exit code %1").arg(exitCode));
        } else {
            emit succeeded(account);
        }
        // Reported first: a quick next run must not come before it.
        QMetaObject::invokeMethod(this, &NewMailHook::startNext, Qt::QueuedConnection);
    });
}

NewMailHook::~NewMailHook() = default;

void NewMailHook::setCommand(const QString &commandLine)
{
    // Trimmed, so a line of blanks counts as empty and turns runs off.
    m_command = commandLine.trimmed();
}

void NewMailHook::readCommand()
{
    setCommand(ReadSetting(QStringLiteral("Options"), QStringLiteral("RunOnNewMail")));
}

bool NewMailHook::isRunning() const
{
    return m_child->isRunning();
}

QString NewMailHook::printable(const QString &text)
{
    QString out;
    out.reserve(std::min(text.size(), MaxValueLength));
    for (const QChar c : text) {
        // Line ends and other control characters become blanks.
        out += c.isPrint() ? c : QChar(u' ');
    }
    out = out.simplified();
    // E.g. 250 characters are cut to 200, or to 199 when the 200th is a high surrogate.
    if (out.size() > MaxValueLength) {
        qsizetype cut = MaxValueLength;
        // Never half of a surrogate pair.
        if (out.at(cut - 1).isHighSurrogate())
            --cut;
        out.truncate(cut);
    }
    return out;
}

void NewMailHook::start(const Run &run)
{
    // Without a command, runs are not even queued.
    if (m_command.isEmpty())
        return;
    m_waiting.append(run);
    // With 5 already waiting, a sixth run drops the oldest, so the newest announcements are kept.
    while (m_waiting.size() > MaxWaiting)
        m_waiting.removeFirst();
    startNext();
}

void NewMailHook::startNext()
{
    // Called again after each end, so the queue drains one run at a time.
    if (m_child->isRunning() || m_waiting.isEmpty())
        return;
    const Run run = m_waiting.takeFirst();
    QStringList arguments = QProcess::splitCommand(m_command);
    const QString program = arguments.isEmpty() ? QString() : arguments.takeFirst();
    // Said plainly, before the system's own words for it.
    const QString found = program.contains(u'/') ? (QFileInfo(program).isFile() ? program : QString())
                                                 : QStandardPaths::findExecutable(program);
    // A name with a slash must be an existing file; any other name is looked up on the search
    // path.
    if (found.isEmpty()) {
        emit failed(run.account, tr("The program to run on new mail was not found: %1").arg(program));
        // Queued, so the next waiting run starts without recursing from here.
        QMetaObject::invokeMethod(this, &NewMailHook::startNext, Qt::QueuedConnection);
        return;
    }
    // Each text value is made printable and held to MaxValueLength; the count is a plain number.
    const QHash<QString, QString> environment {
        { QStringLiteral("MAILVANE_ACCOUNT"), printable(run.accountName) },
        { QStringLiteral("MAILVANE_COUNT"), QString::number(run.count) },
        { QStringLiteral("MAILVANE_FROM"), printable(run.from) },
        { QStringLiteral("MAILVANE_SUBJECT"), printable(run.subject) },
    };
    m_runningAccount = run.account;
    m_timedOut = false;
    m_child->start(found, arguments, environment);
    m_timer->start(m_timeLimit);
}
