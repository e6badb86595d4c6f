#pragma once

#include "uid.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Reading the server's unique ids of messages (the UIDL command). An id is 1
// to 70 printable characters (0x21 to 0x7E), unique within the mailbox; a
// list is read leniently where that is safe (blanks or tabs between number
// and id, trailing ones), but one that cannot be trusted is refused as a
// whole, so an account has an id for every message or none at all.

/// A UIDL list as read: the ids, or why they cannot be trusted.
struct UidlList
{
    /// Index 0 unused, [1..messageCount] the ids; empty when `problem` is set.
    QList<QByteArray> ids;
    /// Empty when the list can be trusted; else a short reason for the user,
    /// such as "Server gives duplicate message ids; new mail judged by count".
    QString problem;
};

/// Reads the reply to "UIDL" (the list form), exactly as received: the
/// status line, one "n id" line per message and the "." line, each ending
/// in CRLF (a bare LF is taken as well), byte-stuffed dots undone. Between
/// number and id any run of blanks and tabs, after the id trailing ones. The
/// list is refused when the server refused, a line is malformed, a number
/// is outside 1..messageCount or comes twice, an id is invalid, two messages
/// share an id, or a message has none.
UidlList readUidlList(const QByteArray &reply, int messageCount);

/// readUidlList's ids; nullopt when the list is refused.
std::optional<QList<QByteArray>> parseUidlList(const QByteArray &reply, int messageCount);

/// Reads the reply to "UIDL n": "+OK n id", with or without its line end.
/// nullopt when refused, malformed, or about another message than `number`.
std::optional<QByteArray> parseUidlSingle(const QByteArray &line, int number);
