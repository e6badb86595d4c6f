#pragma once

#include <QByteArray>
#include <QString>

/// One fetched message, kept as the bytes the server sent; texts for display
/// are cut out of it, and decoded, when asked for.
struct MailHeader
{
    /// What is shown of the message, kept as the server sent it: the reply
    /// to TOP with its status line, the header block, the first
    /// Lines2Preview text lines (or, for a multipart message whose first
    /// lines held no text, those of the one bounded second ask) and the
    /// final "." line, dot-stuffing as on the wire. Cut as it arrives: lines
    /// beyond those asked for are never kept, and the status line, header
    /// block and text each stop at a bound (TopReply::MaxRecordBytes in
    /// all), a line cut there keeping its line end. A refused TOP leaves
    /// its one "-ERR" line. MailFormat reads it with or without the status
    /// line.
    QByteArray Body;
    /// The message's unique id on the server; empty when the server gave none.
    QByteArray Uid;
    /// The server keeps the message as junk (IMAP keyword "$Junk" or "Junk").
    bool junkKeyword = false;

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

    /// The server marked the message as spam: its filter ("X-Spam-Flag:
    /// YES") or its junk keyword.
    bool markedSpam() const;
};
