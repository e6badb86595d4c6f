#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

/// What an account's recent checks came to: when the last good check ended,
/// and the failure that keeps coming back since, how often and since when.
/// Kept in memory for the tooltips; nothing of it is stored.
class AccountHealth
{
public:
    void recordGood(const QDateTime &when);
    /// `what` says what failed in a few words ("Login failed"). The same
    /// failure again adds to its count; another one starts a count of its own.
    void recordFailure(const QString &what, const QDateTime &when);

    QDateTime lastGood() const { return m_lastGood; }
    /// When the last check ended, well or not; invalid before any.
    QDateTime lastChecked() const { return m_lastChecked; }
    /// The last failure, also after a good check since; empty before any.
    QString failure() const { return m_failure; }
    /// How many times in a row the failure came; 0 after a good check.
    int failureCount() const { return m_count; }
    QDateTime failingSince() const { return m_since; }
    /// Something the user should know about the account that is no failure
    /// of a check ("Could not read the list of announced mail"), shown as
    /// one more line for the rest of the run, however often it is said.
    void setNotice(const QString &text) { m_notice = text; }

    /// One line each, as seen at `now` (times of another day carry their
    /// date): "Last checked 10:42", "Login failed 3 times since 09:10" or
    /// "Login failed at 09:10", then the notice. Empty while nothing was
    /// recorded.
    QStringList lines(const QDateTime &now) const;

    /// "10:42" on the day of `now`, "2024-03-01 10:42" on another.
    static QString timeText(const QDateTime &when, const QDateTime &now);
    /// What a server or socket said, made fit for one tooltip line: the
    /// first line, no control characters, at most 60 characters.
    static QString shortText(const QString &text);

private:
    QDateTime m_lastGood;
    QDateTime m_lastChecked;
    QString m_failure;
    int m_count = 0;
    QDateTime m_since;
    QString m_notice;
};
