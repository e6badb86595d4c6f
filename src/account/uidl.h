#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// Reading the server's unique ids of messages (the UIDL command). An id is 1
// to 70 printable characters (0x21 to 0x7E), unique within the mailbox; a
// reply that breaks any rule is refused as a whole, so an account has an id
// for every message or none at all.

/// Longest unique id a server may send.
inline constexpr qsizetype MaxUidLength = 70;

/// Whether `id` is a well-formed unique id.
bool isValidUid(const QByteArray &id);

/// Reads the reply to "UIDL" (the list form), exactly as received: the
/// status line, one "n id" line per message and the "." line, each ending
/// in CRLF (a bare LF is taken as well), byte-stuffed dots undone. Index 0
/// of the result is unused, [1..messageCount] holds the ids. nullopt when
/// the server refused, any line is malformed (a single space between number
/// and id, nothing else), the numbers are not exactly 1..messageCount once
/// each, or two messages share an id.
std::optional<QList<QByteArray>> parseUidlList(const QByteArray &reply, int messageCount);

/// Reads the reply to "UIDL n": "+OK n id", with or without its line end.
/// nullopt when refused, malformed, or about another message than `number`.
std::optional<QByteArray> parseUidlSingle(const QByteArray &line, int number);
