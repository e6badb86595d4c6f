/*
 * Decides whether new-mail announcements are held back, from three states: a user pause
 * (m_pausedUntil), the daily hours (m_from, m_to) and an override of the hours now under way
 * (m_hoursOffUntil). Every change to them ends in reconsider(), which works out quietUntil(),
 * emits quietChanged only when quiet begins or ends, and hands over the held mail once quiet is
 * over. It then arms one single-shot timer for the next boundary, so the object also moves on by
 * itself. The clock can be given, so tests can set the time.
 */
#include "quiettimes.h"

#include "settingsstore.h"

namespace {
// Looked at again at least this often, so that a changed clock or a
// suspended machine ends the quiet on time.
constexpr int LongestWaitMs = 60 * 1000;
} // namespace

QuietTimes::QuietTimes(std::function<QDateTime()> now, QObject *parent)
    : QObject(parent)
    , m_now(std::move(now))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &QuietTimes::reconsider);
}

QDateTime QuietTimes::now() const
{
    return m_now ? m_now() : QDateTime::currentDateTime();
}

void QuietTimes::setHours(std::optional<QTime> from, std::optional<QTime> to)
{
    const bool none = !from || !to || !from->isValid() || !to->isValid() || *from == *to;
    m_from = none ? std::nullopt : from;
    m_to = none ? std::nullopt : to;
    // An override belongs to the hours it was made for, so new hours drop it.
    m_hoursOffUntil = {};
    reconsider();
}

void QuietTimes::readHours()
{
    const auto read = [](const char *key) -> std::optional<QTime> {
        const QTime time = QTime::fromString(
            ReadSetting(QStringLiteral("Options"), QLatin1String(key)).trimmed(), QStringLiteral("H:mm"));
        return time.isValid() ? std::optional(time) : std::nullopt;
    };
    setHours(read("QuietFrom"), read("QuietTo"));
}

void QuietTimes::quietFor(std::chrono::minutes duration)
{
    const QDateTime until = now().addSecs(qint64(duration.count()) * 60);
    // A pause is only ever lengthened: paused until 15:00, quietFor(30 min) at 14:00 gives 14:30,
    // and 15:00 is kept.
    if (!m_pausedUntil.isValid() || until > m_pausedUntil)
        m_pausedUntil = until;
    reconsider();
}

void QuietTimes::quietUntilTomorrow()
{
    const QDateTime tomorrow(now().date().addDays(1), QTime(0, 0));
    if (!m_pausedUntil.isValid() || tomorrow > m_pausedUntil)
        m_pausedUntil = tomorrow;
    reconsider();
}

void QuietTimes::notQuiet()
{
    m_pausedUntil = {};
    const QDateTime at = now();
    if (m_from && inHours(at.time()))
        m_hoursOffUntil = hoursEnd(at);
    reconsider();
}

bool QuietTimes::inHours(QTime time) const
{
    if (!m_from || !m_to)
        return false;
    if (*m_from < *m_to)
        return time >= *m_from && time < *m_to;
    // Across midnight: from the evening on, and in the morning.
    return time >= *m_from || time < *m_to;
}

QDateTime QuietTimes::hoursEnd(const QDateTime &at) const
{
    QDateTime end(at.date(), *m_to);
    // At 23:00 with the end at 07:00, today's 07:00 has passed, so the end is tomorrow's 07:00.
    if (end <= at)
        end = end.addDays(1);
    return end;
}

bool QuietTimes::isQuiet() const
{
    return quietUntil().isValid();
}

QDateTime QuietTimes::quietUntil() const
{
    const QDateTime at = now();
    QDateTime until;
    if (m_pausedUntil.isValid() && m_pausedUntil > at)
        until = m_pausedUntil;
    // The hours that hold the moment now, or the end of the pause, go on.
    const QDateTime from = until.isValid() ? until : at;
    // A pause ending at 21:30 with hours 21:00 to 07:00 gives 21:30 in the hours, so the quiet
    // runs on to 07:00.
    const bool hoursOff = m_hoursOffUntil.isValid() && from < m_hoursOffUntil;
    if (!hoursOff && inHours(from.time()))
        until = hoursEnd(from);
    return until;
}

bool QuietTimes::hold(const QList<NewMail> &mail)
{
    if (!isQuiet())
        return false;
    m_held += mail;
    return true;
}

void QuietTimes::reconsider()
{
    const QDateTime until = quietUntil();
    const bool quiet = until.isValid();
    if (quiet != m_wasQuiet) {
        m_wasQuiet = quiet;
        emit quietChanged(quiet);
    }
    if (!quiet && !m_held.isEmpty())
        emit heldMailDue(std::exchange(m_held, {}));
    armTimer();
}

void QuietTimes::armTimer()
{
    const QDateTime until = quietUntil();
    // The next change: the end of the quiet, or the next start of the hours.
    QDateTime next = until;
    // Not quiet: the next change is the next start of the hours, today's if still ahead, else
    // tomorrow's.
    if (!next.isValid() && m_from) {
        const QDateTime at = now();
        next = QDateTime(at.date(), *m_from);
        if (next <= at)
            next = next.addDays(1);
    }
    if (!next.isValid()) {
        m_timer.stop();
        return;
    }
    // One millisecond past the boundary, so quietUntil() sees it passed; a late boundary gives 0
    // and waits are at most a minute.
    const qint64 wait = std::clamp<qint64>(now().msecsTo(next) + 1, 0, LongestWaitMs);
    m_timer.start(int(wait));
}
