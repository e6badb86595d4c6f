// Feeds arbitrary bytes through every function of the mail-format layer: as a
// whole record, as a bare message and as raw header values, since a broken
// server or a hostile sender controls all of them.
//
// The first byte picks the column count for fitToWidth (0..63); the rest is
// the record. Besides the sanitizers, a run aborts when a function breaks its
// contract: a cut line of the wrong width, a one-line text with a control
// character left, a message longer than its record, a header value that still
// holds a line end (a lone CR inside a line is the sender's raw byte).
#include "mailformat.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void violated(const char *what)
{
    std::fprintf(stderr, "fuzz_mailformat: %s\n", what);
    std::abort();
}

void checkText(const QString &text, int columns)
{
    const QString line = MailFormat::visibleText(text, true);
    for (const QChar c : line) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F))
            violated("a control character left in a one-line text");
    }
    MailFormat::visibleText(text, false);
    if (MailFormat::displayWidth(MailFormat::fitToWidth(line, columns)) != columns)
        violated("fitToWidth gave a text of another width");
    if (MailFormat::displayWidth(MailFormat::fitToWidth(text, columns)) > columns)
        violated("fitToWidth gave a text wider than asked");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int columns = data[0] & 63;
    const QByteArray input
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // Once as it came, once as the record of a server that said "+OK".
    const QByteArray record = QByteArray("+OK\r\n") + input;

    for (const QByteArray &bytes : { input, record }) {
        if (MailFormat::messageBytes(bytes).size() > bytes.size())
            violated("a message longer than its record");
        for (const char *name : { "From", "To", "Subject", "Date", "Content-Type" }) {
            const QByteArray field = MailFormat::headerField(bytes, name);
            if (field.contains('\n') || field.endsWith('\r'))
                violated("a header value with a line end");
        }
        const MailFormat::MessageView view = MailFormat::decodeRecord(bytes);
        for (const QString &text : { view.from, view.to, view.date, view.subject, view.text })
            checkText(text, columns);
    }

    // The whole input as a raw header value and as a body.
    checkText(MailFormat::decodeSubject(input), columns);
    checkText(MailFormat::decodeSender(input), columns);
    MailFormat::parseDate(input);
    checkText(MailFormat::htmlToText(QString::fromUtf8(input)), columns);
    checkText(MailFormat::decodeBytes(input, QByteArrayView(input).first(qMin<qsizetype>(input.size(), 12))),
        columns);
    checkText(QString::fromUtf8(input), columns);
    return 0;
}
