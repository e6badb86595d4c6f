#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringView>

/// Turns the raw POP3 records (a TOP reply as received: status line, dot-stuffed
/// header block and first body lines, terminator) into text for display.
/// Records stay raw bytes; everything here decodes a copy and never throws,
/// whatever the bytes are (truncated, binary, huge lines).
namespace MailFormat {

/// The value of header field `name` (with or without its colon) from the header block
/// only, up to the first empty line: the first line that starts with the name
/// (case-insensitively, blanks allowed before the colon), with its continuation lines
/// joined (CR LF before a blank removed). Raw bytes, not decoded; leading blanks and
/// trailing CR, LF, blanks trimmed; empty when missing. Takes a whole TOP record (the
/// "+OK" status line skipped, dot-stuffing undone) or a bare message.
QByteArray headerField(const QByteArray &record, QByteArrayView name);

/// A header text with its RFC 2047 encoded words decoded: B and Q, any charset iconv
/// knows, adjacent words joined (also a character split across words), unknown
/// charsets, missing padding and words glued to text tolerated. Raw 8-bit text is
/// read as UTF-8 when valid, else as Latin-1. Folding is removed.
QString decodeSubject(const QByteArray &rawField);

/// A From/To field for display: "Name <address>" per address (name decoded), the
/// address alone when it has no name, addresses joined by ", ". Text that is no
/// address list comes back decoded as decodeSubject does.
QString decodeSender(const QByteArray &rawField);

/// The date of a Date field (RFC 5322 and the usual broken forms: no weekday, two-digit
/// year, zone names, asctime, ISO 8601). Invalid when it cannot be read.
QDateTime parseDate(const QByteArray &rawField);

/// A Date field for display: the parsed date in local time ("ddd d MMM yyyy HH:mm" with
/// the system locale's names), or the unfolded raw text when it cannot be parsed.
QString displayDate(const QByteArray &rawField);

/// The readable text of a record: the first text/plain part (or, when there is none,
/// the first text/html part without its markup) with its transfer encoding and
/// charset decoded; line ends become LF. A preview cut mid-part gives what is there.
QString previewText(const QByteArray &record);

/// Whether a record of a message cut short stops inside its MIME structure before
/// any text: a multipart message whose preview text is still empty (the preamble and
/// part headers took the lines fetched). More lines of it would show its text.
bool textNotReached(const QByteArray &record);

/// The message inside a record: status line removed, dot-stuffing undone, the final
/// "." line dropped. Input that does not start with a status line ("+OK", "-ERR")
/// comes back unchanged.
QByteArray messageBytes(const QByteArray &record);

/// Bytes in `charset` as text: the declared charset when iconv knows it (bad
/// sequences become U+FFFD); no, "us-ascii" or an unknown charset: UTF-8 when
/// valid, else Latin-1.
QString decodeBytes(QByteArrayView bytes, QByteArrayView charset = {});

/// HTML as plain text: tags dropped (script, style and head with their content),
/// entities decoded, line breaks for <br>, paragraphs, rows and other blocks.
QString htmlToText(QStringView html);

/// Control characters other than tab, CR and LF replaced by visible stand-ins (U+2400 +
/// code, U+2421 for DEL, U+FFFD for C1 controls and lone surrogates). With `oneLine`,
/// tabs, line and paragraph separators and line ends (CR LF counted once) become blanks.
QString visibleText(const QString &text, bool oneLine = false);

/// Columns the text takes in a fixed-pitch font: East Asian wide and fullwidth
/// characters and emoji 2, combining marks, zero-width and control characters 0,
/// others 1; counted per grapheme cluster, so a base with its marks or an emoji
/// sequence counts once.
int displayWidth(QStringView text);

/// The text cut to at most `columns` display columns at a grapheme cluster boundary,
/// then padded with blanks to exactly `columns`.
QString fitToWidth(QStringView text, int columns);

/// One row of the mail list: subject, date and sender in columns that start
/// at cells 0, 40 and 62 of a fixed-pitch font, each cut so that a blank
/// always stands before the next column; the sender (the last) is cut only
/// at 200 characters.
QString listRow(QStringView subject, QStringView from, QStringView date);

/// The decoded fields and text of one record, for the message view.
struct MessageView
{
    QString from;
    QString to;
    QString date;
    QString subject;
    QString text;
};
MessageView decodeRecord(const QByteArray &record);

} // namespace MailFormat
