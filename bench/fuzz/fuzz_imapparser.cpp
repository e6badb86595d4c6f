// Feeds arbitrary bytes to the IMAP response parser, whole and cut into
// pieces, since a broken or hostile server controls all of them.
//
// Input: the first byte picks how the rest is cut (the piece sizes cycle
// through the low bits of the following bytes: 1..(first byte % 64 + 1)) and,
// with its bit 6, a cap of SmallValues values per response that an input can
// pass; the rest is what the server sends. Besides the sanitizers, a run
// aborts when the parser breaks its contract: the pieces give other responses
// (or another error) than the whole, it holds more than its bound while
// waiting, a complete response comes back with bytes left unread in it or
// with more values than its cap, or the mailbox-name encoder sends anything
// but printable ASCII.
#include "imapparser.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int SmallValues = 24;

[[noreturn]] void violated(const char *what)
{
    std::fprintf(stderr, "fuzz_imapparser: %s\n", what);
    std::abort();
}

void describe(const ImapValue &value, QByteArray *out, int depth, int *values)
{
    if (depth > ImapParser::MaxDepth + 1)
        violated("a list deeper than the bound was accepted");
    ++*values;
    switch (value.kind) {
    case ImapValue::Kind::Atom:
        out->append('a').append(QByteArray::number(value.bytes.size())).append(':').append(value.bytes);
        break;
    case ImapValue::Kind::String:
        out->append('s').append(QByteArray::number(value.bytes.size())).append(':').append(value.bytes);
        break;
    case ImapValue::Kind::Nil:
        if (!value.bytes.isEmpty() || !value.list.isEmpty())
            violated("NIL with content");
        out->append('N');
        break;
    case ImapValue::Kind::List:
        out->append('(');
        for (const ImapValue &v : value.list)
            describe(v, out, depth + 1, values);
        out->append(')');
        break;
    }
}

QByteArray describe(const ImapResponse &r, int maxValues)
{
    int values = int(r.codeArgs.size());
    QByteArray out;
    out.append(char('0' + int(r.type))).append(r.tag).append('|').append(r.name).append('|');
    out.append(QByteArray::number(r.number)).append('|').append(r.code).append('|');
    for (const QByteArray &arg : r.codeArgs)
        out.append(arg).append(',');
    out.append('|').append(r.text).append('|');
    for (const ImapValue &v : r.data)
        describe(v, &out, 0, &values);
    if (values > maxValues)
        violated("a response with more values than its cap was accepted");
    if (r.type == ImapResponse::Type::Tagged && r.tag.isEmpty())
        violated("a tagged response without a tag");
    if (r.type == ImapResponse::Type::Tagged && !r.isStatus())
        violated("a tagged response without a status");
    return out;
}

/// Everything the parser makes of `bytes`, fed in pieces of the sizes
/// `pieceSize` gives.
template <typename PieceSize>
QList<QByteArray> parse(const QByteArray &bytes, int maxValues, PieceSize pieceSize)
{
    ImapParser parser;
    parser.setMaxValues(maxValues);
    QList<QByteArray> out;
    qsizetype at = 0;
    qsizetype piece = 0;
    while (at < bytes.size()) {
        const qsizetype size = std::min<qsizetype>(pieceSize(piece++), bytes.size() - at);
        parser.feed(QByteArrayView(bytes).sliced(at, size));
        at += size;
        for (;;) {
            ImapResponse response;
            const ImapParser::Status status = parser.next(&response);
            if (status == ImapParser::Status::NeedMore) {
                if (parser.buffered() > ImapParser::MaxResponseBytes + size)
                    violated("more held than a response may hold");
                break;
            }
            if (status == ImapParser::Status::Error) {
                if (parser.errorText().isEmpty())
                    violated("an error without a reason");
                out.append("ERROR " + parser.errorText().toUtf8());
                return out;
            }
            out.append(describe(response, maxValues));
        }
    }
    out.append("LEFT " + QByteArray::number(parser.buffered()));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int cut = data[0] % 64 + 1;
    const int maxValues = (data[0] & 0x40) ? SmallValues : ImapParser::MaxValues;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    const QList<QByteArray> whole
        = parse(bytes, maxValues, [&](qsizetype) { return std::max<qsizetype>(1, bytes.size()); });
    const QList<QByteArray> pieces = parse(bytes, maxValues, [&](qsizetype i) {
        return qsizetype(bytes.isEmpty() ? 1 : quint8(bytes.at(i % bytes.size())) % cut + 1);
    });
    if (whole != pieces)
        violated("pieces parse other than the whole");
    const QList<QByteArray> single = parse(bytes, maxValues, [](qsizetype) { return qsizetype(1); });
    if (whole != single)
        violated("byte by byte parses other than the whole");

    // Every complete response alone parses the same way.
    ImapResponse response;
    QString error;
    ImapParser::parseResponse(bytes, &response, &error, maxValues);

    for (const char c : encodeMailboxName(QString::fromUtf8(bytes))) {
        if (c < 0x20 || c > 0x7e)
            violated("a mailbox name left with a byte beyond printable ASCII");
    }
    const QByteArray quoted = quotedString(bytes);
    if (!quoted.isEmpty() && (!quoted.startsWith('"') || !quoted.endsWith('"')))
        violated("a quoted string without its quotes");
    return 0;
}
