#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace MailFormat::Detail {

/// UTF-8 when the bytes are valid UTF-8, else Latin-1 (which takes any byte).
QString utf8OrLatin1(QByteArrayView bytes);

/// A header value on one line: every CR and LF removed (a fold's blank stays),
/// blanks trimmed at both ends.
QByteArray unfold(QByteArrayView field);

/// Header text with its encoded words decoded; the text between them as raw 8-bit.
QString decodeWords(QByteArrayView text);

/// The same text with each run of adjacent encoded words rewritten as one
/// well-formed UTF-8 word, for GMime's address parser (its own decoder drops the
/// words that follow a padded base64 word and gives up on unknown charsets).
QByteArray normalizeWords(QByteArrayView text);

} // namespace MailFormat::Detail
