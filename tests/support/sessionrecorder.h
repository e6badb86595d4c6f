#pragma once

#include "mailsession.h"

#include <QObject>
#include <QString>
#include <QStringList>

/// What a strip would show of a session, without widgets: the status line
/// and the badge as the sessions it listens to set them, every one of them
/// in order, and the tick and job a user would choose. It also stands for
/// the strip in the check cycle (tick(), showStatus()).
class SessionRecorder : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    /// Shows what `session` says and counts, and hands it the job chosen
    /// here as it starts, as the strip does.
    void listen(MailSession *session);

    /// `config` with the job chosen here: "Del this mail:" with the number
    /// in delNo, DEL ALL, "Get Headers", or none (count only).
    SessionConfig withJob(SessionConfig config) const;
    /// Starts `session` with `config`, or with the one kept here, as the
    /// strip's GO does: refused while unticked. 1 when it started, 0 when
    /// refused.
    int go(MailSession &session, const SessionConfig &config) const;
    int go(MailSession &session) const { return go(session, config); }

    /// The cycle's own texts land where the sessions' do.
    virtual void showStatus(const QString &text);
    void showCount(int count);

    /// As the strip reads them.
    QString lblInfo() const { return info; }
    QString lblMailNo() const { return mailNo; }

    /// What go(session) starts a session with.
    SessionConfig config;
    QString info;
    QString mailNo;
    /// Every status line and badge shown, in order, while keepHistory
    /// holds (a benchmark's long fetch would keep every step of its dots).
    bool keepHistory = true;
    QStringList infos;
    QStringList badges;
    /// The tick: 0 unticked, 1 ticked, 2 greyed.
    int checked = 1;
    bool get = true;
    bool del = false;
    bool delAll = false;
    QString delNo;
};
