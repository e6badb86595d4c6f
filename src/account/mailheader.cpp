/*
 * Cuts single header fields out of the stored message bytes on each call, either raw or decoded
 * and made readable for display. It also judges whether the server marked the message as spam.
 */
#include "mailheader.h"

#include "mailformat.h"

QString MailHeader::From() const
{
    // Latin-1 maps each byte to one character, so the raw field keeps every byte whatever its
    // encoding.
    return QString::fromLatin1(MailFormat::headerField(Body, "From"));
}

QString MailHeader::Subject() const
{
    return QString::fromLatin1(MailFormat::headerField(Body, "Subject"));
}

QString MailHeader::Date() const
{
    return QString::fromLatin1(MailFormat::headerField(Body, "Date"));
}

QString MailHeader::fromText() const
{
    return MailFormat::visibleText(MailFormat::decodeSender(MailFormat::headerField(Body, "From")), true);
}

QString MailHeader::subjectText() const
{
    return MailFormat::visibleText(MailFormat::decodeSubject(MailFormat::headerField(Body, "Subject")), true);
}

QString MailHeader::dateText() const
{
    return MailFormat::visibleText(MailFormat::displayDate(MailFormat::headerField(Body, "Date")), true);
}

bool MailHeader::markedSpam() const
{
    // Either sign suffices. The flag value is trimmed and compared without case, so " yes " counts
    // but "YES, 5.1" does not.
    return junkKeyword
        || MailFormat::headerField(Body, "X-Spam-Flag").trimmed().compare("YES", Qt::CaseInsensitive) == 0;
}
