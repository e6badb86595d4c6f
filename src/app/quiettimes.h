#pragma once

#include "checkcycle.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QTime>
#include <QTimer>

#include <functional>
#include <optional>

/// When new mail is counted but not announced: a pause the user asked for
/// ("Quiet for 1 hour", "Quiet until tomorrow"), or the daily quiet hours
/// from the options (a span that may cross midnight). Mail that would have
/// been announced meanwhile is held, and handed over once when quiet ends,
/// so that one summary tells it.
class QuietTimes : public QObject
{
    Q_OBJECT
public:
    /// `now`: the clock; empty: the local time.
    explicit QuietTimes(std::function<QDateTime()> now = {}, QObject *parent = nullptr);

    /// The daily quiet hours, from `from` up to `to`; none when either is
    /// missing or both are the same.
    void setHours(std::optional<QTime> from, std::optional<QTime> to);
    /// Reads the options "QuietFrom" and "QuietTo" ("HH:mm"; blank: none).
    void readHours();
    /// Quiet from now for `duration`, or for longer when already so.
    void quietFor(std::chrono::minutes duration);
    /// Quiet until the start of the next day.
    void quietUntilTomorrow();
    /// Ends the pause and the quiet hours now under way (they come back at
    /// their next start).
    void notQuiet();

    bool isQuiet() const;
    /// When the quiet now under way ends; invalid when not quiet.
    QDateTime quietUntil() const;

    /// Holds `mail` while quiet; false, and nothing held, when not.
    bool hold(const QList<NewMail> &mail);
    /// Whether the daily hours hold `time`.
    bool inHours(QTime time) const;

    /// Looks at the clock again: quiet that has run out ends now. The
    /// timer calls it by itself; tests with their own clock call it.
    void reconsider();

signals:
    /// Quiet began or ended.
    void quietChanged(bool quiet);
    /// Quiet ended with `held` waiting to be told (never empty).
    void heldMailDue(const QList<NewMail> &held);

private:
    QDateTime now() const;
    /// The end of the quiet hours span that holds `at`.
    QDateTime hoursEnd(const QDateTime &at) const;
    void armTimer();

    std::function<QDateTime()> m_now;
    std::optional<QTime> m_from;
    std::optional<QTime> m_to;
    QDateTime m_pausedUntil;
    /// "Not quiet" during quiet hours: the hours are ignored until this.
    QDateTime m_hoursOffUntil;
    bool m_wasQuiet = false;
    QList<NewMail> m_held;
    QTimer m_timer;
};
