#pragma once

#include <QString>

/// One fetched message.
struct MailHeader
{
    QString From;
    QString Subject;
    QString Date;
    /// The whole reply to TOP, status line and final "." line included.
    QString Body;
};
