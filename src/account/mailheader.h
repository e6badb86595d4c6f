#pragma once

#include <QByteArray>
#include <QString>

/// One fetched message, kept as the bytes the server sent; texts for display
/// are cut out of it when asked for.
struct MailHeader
{
    /// The whole reply to TOP, status line and final "." line included.
    QByteArray Body;
    /// The message's unique id on the server; empty when the server gave none.
    QByteArray Uid;

    QString From() const;
    QString Subject() const;
    QString Date() const;
};
