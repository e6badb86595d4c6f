#include "badgecounts.h"

#include "checkcycle.h"
#include "frmoptions.h"

#include <algorithm>

BadgeCounts::BadgeCounts(std::function<int(int)> unread, QObject *parent)
    : QObject(parent)
    , m_unread(std::move(unread))
{
    // Counts change in bursts (a check's end, its health, the announcement):
    // one word for the state they leave behind.
    m_updateTimer.setSingleShot(true);
    m_updateTimer.setInterval(0);
    connect(&m_updateTimer, &QTimer::timeout, this, &BadgeCounts::update);
}

BadgeCounts::~BadgeCounts() = default;

bool BadgeCounts::countsNew()
{
    return frmOptions::badgeCountsNew();
}

void BadgeCounts::announced(const QList<NewMail> &found)
{
    for (const NewMail &mail : found) {
        if (mail.account >= 0 && mail.account < int(m_new.size()))
            ++m_new[mail.account];
    }
    scheduleUpdate();
}

void BadgeCounts::looked()
{
    m_new.fill(0);
    scheduleUpdate();
}

int BadgeCounts::newCount(int Index) const
{
    // Mail read or deleted since cannot stay new.
    return std::min(m_new[Index], std::max(m_unread(Index), 0));
}

int BadgeCounts::count(int Index) const
{
    return count(Index, countsNew());
}

int BadgeCounts::count(int Index, bool byNew) const
{
    return byNew ? newCount(Index) : std::max(m_unread(Index), 0);
}

qint64 BadgeCounts::total() const
{
    const bool byNew = countsNew();
    qint64 sum = 0;
    for (int s = 0; s < int(m_new.size()); ++s)
        sum += count(s, byNew);
    return sum;
}

void BadgeCounts::scheduleUpdate()
{
    m_updateTimer.start();
}

void BadgeCounts::update()
{
    m_updateTimer.stop();
    const bool byNew = countsNew();
    std::array<int, 6> now {};
    for (int s = 0; s < int(now.size()); ++s) {
        // What has left the mailbox does not come back as new with later mail.
        m_new[s] = newCount(s);
        now[s] = count(s, byNew);
    }
    if (now == m_told)
        return;
    m_told = now;
    emit changed(total());
}
