#include "mailheader.h"

namespace {

// The field after `tag` up to the line end; empty when the tag is missing.
QString cutField(const QByteArray &reply, QByteArrayView tag)
{
    const qsizetype at = reply.indexOf(tag);
    if (at < 0)
        return QString();
    const qsizetype start = at + tag.size();
    const qsizetype end = reply.indexOf("\r\n", start);
    return QString::fromLatin1(end < 0 ? reply.mid(start) : reply.mid(start, end - start));
}

} // namespace

QString MailHeader::From() const
{
    return cutField(Body, "From:");
}

QString MailHeader::Subject() const
{
    return cutField(Body, "Subject:");
}

QString MailHeader::Date() const
{
    return cutField(Body, "Date:");
}
