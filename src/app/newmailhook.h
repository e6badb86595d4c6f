#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class ChildProgram;

/// Options "Run on new mail:": a program with its arguments, split as a
/// command line is but never given to a shell, started once per
/// announcement with MAILVANE_ACCOUNT, MAILVANE_COUNT, MAILVANE_FROM and
/// MAILVANE_SUBJECT in its environment. One runs at a time; announcements
/// meanwhile wait their turn. A run that takes too long is ended. A failure
/// is reported, and never holds up a check.
class NewMailHook : public QObject
{
    Q_OBJECT
public:
    /// What the program is told of one announcement.
    struct Run
    {
        /// The strip the announcement is about first.
        int account = 0;
        QString accountName;
        int count = 0;
        QString from;
        QString subject;
    };

    /// The longest text an environment value carries.
    static constexpr qsizetype MaxValueLength = 200;
    /// At most this many runs wait; beyond, the oldest waiting is dropped.
    static constexpr qsizetype MaxWaiting = 5;

    explicit NewMailHook(QObject *parent = nullptr);
    ~NewMailHook() override;

    /// The command line; empty: nothing runs.
    void setCommand(const QString &commandLine);
    QString command() const { return m_command; }
    /// Reads "RunOnNewMail" from the options.
    void readCommand();
    /// 30 s unless a test shortens it.
    void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }

    /// Starts the program for `run`, or queues it behind the one running.
    void start(const Run &run);
    bool isRunning() const;
    qsizetype waiting() const { return m_waiting.size(); }

    /// `text` on one line of printable characters, at most MaxValueLength long.
    static QString printable(const QString &text);

signals:
    /// The run for `account` failed; `message` says why, for the user.
    void failed(int account, const QString &message);
    /// The run for `account` ended well.
    void succeeded(int account);

private:
    void startNext();

    QString m_command;
    std::chrono::milliseconds m_timeLimit { std::chrono::seconds(30) };
    ChildProgram *m_child;
    QList<Run> m_waiting;
    int m_runningAccount = -1;
    bool m_timedOut = false;
    class QTimer *m_timer;
};
