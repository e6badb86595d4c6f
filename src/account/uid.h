#pragma once

#include <QByteArray>

// A message's unique id as servers give it: 1 to 70 printable characters
// (0x21 to 0x7E), unique within the mailbox. The engines read ids with it and
// the seen store checks the ids it reads back from its files.

/// Longest unique id a server may send.
inline constexpr qsizetype MaxUidLength = 70;

/// Whether `id` is a well-formed unique id.
bool isValidUid(const QByteArray &id);
