/*
 * Turns the results of an account's checks into tooltip lines. recordGood() ends any run of
 * failures, recordFailure() folds repeats of the same shortened text into one counted line, and
 * lines() writes both out relative to the day of `now`. Failure text goes through shortText()
 * before it is compared, so messages that differ only after their first line or in control
 * characters count as the same failure.
 */
#include "accounthealth.h"

#include <QCoreApplication>

namespace {
constexpr qsizetype MaxTextLength = 60;
} // namespace

void AccountHealth::recordGood(const QDateTime &when)
{
    m_lastGood = when;
    m_lastChecked = when;
    m_count = 0;
    m_since = QDateTime();
}

void AccountHealth::recordFailure(const QString &what, const QDateTime &when)
{
    m_lastChecked = when;
    QString text = shortText(what);
    if (text.isEmpty())
        text = QCoreApplication::translate("AccountHealth", "Check failed");
    // The m_count > 0 test keeps a failure after a good check from joining the old run. "Login
    // failed" at 09:10 and again at 09:20 gives a count of 2 since 09:10; after recordGood() the
    // next one starts again at 1 with a new time.
    if (m_count > 0 && text == m_failure) {
        ++m_count;
        return;
    }
    m_failure = text;
    m_count = 1;
    m_since = when;
}

QStringList AccountHealth::lines(const QDateTime &now) const
{
    QStringList result;
    if (m_lastGood.isValid())
        result
            << QCoreApplication::translate("AccountHealth", "Last checked %1").arg(timeText(m_lastGood, now));
    if (m_count == 1)
        result << QCoreApplication::translate("AccountHealth", "%1 at %2")
                      .arg(m_failure, timeText(m_since, now));
    else if (m_count > 1)
        result << QCoreApplication::translate("AccountHealth", "%1 %n times since %2", nullptr, m_count)
                      .arg(m_failure, timeText(m_since, now));
    if (!m_notice.isEmpty())
        result << m_notice;
    return result;
}

QString AccountHealth::timeText(const QDateTime &when, const QDateTime &now)
{
    return when.toString(
        when.date() == now.date() ? QStringLiteral("HH:mm") : QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString AccountHealth::shortText(const QString &text)
{
    QString line = text.section(QLatin1Char('\n'), 0, 0);
    for (QChar &c : line) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char(' ');
    }
    line = line.simplified();
    // Keeping 59 characters plus the ellipsis holds the line at exactly MaxTextLength.
    if (line.size() > MaxTextLength)
        line = line.left(MaxTextLength - 1) + QChar(0x2026);
    return line;
}
