#pragma once

#include <QByteArray>
#include <QString>

/// One fetched message, kept as the bytes the server sent; texts for display
/// are cut out of it, and decoded, when asked for.
struct MailHeader
{
    /// The whole reply to TOP, status line and final "." line included.
    QByteArray Body;
    /// The message's unique id on the server; empty when the server gave none.
    QByteArray Uid;

    // The fields as they stand in the header block (unfolded, undecoded).
    QString From() const;
    QString Subject() const;
    QString Date() const;

    // The same fields as a person reads them: encoded words decoded, the
    // sender as "Name <address>", the date in one form; control characters
    // made visible, on one line.
    QString fromText() const;
    QString subjectText() const;
    QString dateText() const;
};
