#pragma once

#include "mailsession.h"

#include <QTimer>

/// A session without a server, for tests of what drives sessions: each start
/// ends by itself (from the event loop, or inside start()), refusing the
/// sign-in of its first `refusals` starts and checking well after that.
class FakeSession : public MailSession
{
public:
    explicit FakeSession(Protocol protocol = Protocol::Imap)
        : m_protocol(protocol)
    {
    }

    Protocol protocol() const override { return m_protocol; }
    void stop() override
    {
        m_running = false;
        m_failure = Failure::Stopped;
        emit finished(m_failure);
    }
    bool isRunning() const override { return m_running; }
    bool loggedIn() const override { return m_failure == Failure::None; }
    QList<QByteArray> fetchedIds() const override { return {}; }
    bool headersFetched() const override { return false; }
    QByteArray refusedCertificate() const override { return {}; }
    void stopPush() override { ++pushStops; }
    Socket *socket() const override { return nullptr; }

    int starts = 0;
    int refusals = 0;
    int pushStops = 0;
    /// The count a good session ends with; -1 leaves the badge as it is.
    int countAtEnd = -1;
    /// Each session ends from the event loop; false: inside start().
    bool endLater = true;
    /// The job the last session began with.
    MailJob jobAtBegin = MailJob::CountOnly;

protected:
    bool mayStart() const override { return !m_running; }
    void begin() override
    {
        ++starts;
        jobAtBegin = m_config.job;
        m_running = true;
        if (endLater)
            QTimer::singleShot(0, this, [this] { end(); });
        else
            end();
    }

private:
    void end()
    {
        m_running = false;
        m_failure = starts <= refusals ? Failure::LoginRefused : Failure::None;
        if (m_failure == Failure::None && countAtEnd >= 0)
            setCount(countAtEnd);
        emit finished(m_failure);
    }

    Protocol m_protocol;
    bool m_running = false;
};
