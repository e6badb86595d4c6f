/*
 * Acts as a widget-free strip: it mirrors a session's status text and count badge, optionally
 * keeping a history of each, and picks the job a session runs from the get, del and delAll flags.
 */
#include "sessionrecorder.h"

#include "numtext.h"

void SessionRecorder::listen(MailSession *session)
{
    connect(session, &MailSession::statusChanged, this, &SessionRecorder::showStatus);
    connect(session, &MailSession::countChanged, this, &SessionRecorder::showCount);
    connect(session, &MailSession::starting, this, [this, session] {
        // As the strip: a job its starter brought stays.
        if (session->config().ownJob)
            return;
        const SessionConfig config = withJob(session->config());
        session->setJob(config.job, config.deleteNumber);
    });
}

SessionConfig SessionRecorder::withJob(SessionConfig config) const
{
    if (config.ownJob)
        return config;
    // del takes precedence over delAll, and delAll over get; with none set the session only
    // counts. For example, get and delAll both true gives DeleteAll.
    config.job = del ? MailJob::DeleteOne
        : delAll     ? MailJob::DeleteAll
        : get        ? MailJob::GetHeaders
                     : MailJob::CountOnly;
    config.deleteNumber = del ? readDeleteNumber(delNo) : 0;
    return config;
}

int SessionRecorder::go(MailSession &session, const SessionConfig &config) const
{
    // Only 0 refuses, so a greyed tick (2) still starts the session.
    if (checked == 0)
        return 0;
    return session.start(withJob(config)) ? 1 : 0;
}

void SessionRecorder::showStatus(const QString &text)
{
    info = text;
    if (keepHistory)
        infos << text;
}

void SessionRecorder::showCount(int count)
{
    // A negative count clears the badge rather than showing a number.
    mailNo = count < 0 ? QString() : DecimalText(count);
    if (keepHistory)
        badges << mailNo;
}
