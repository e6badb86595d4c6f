/*
 * Turns mail bytes into QString: text in a named charset, header text carrying RFC 2047 encoded
 * words, and raw 8-bit text with no charset. decodeBytes takes fast paths for ASCII-like, UTF-8
 * and Latin-1 names and sends every other charset through GMime's iconv, which needs
 * parserOptions() to have initialised GMime first. decodeWords and normalizeWords share scanWords,
 * which splits a field into plain stretches and runs of adjacent encoded words. Each run is
 * decoded through decodeBytes; the two callers differ only in what they append for each piece.
 */
#include "charset.h"

#include "gmimeptr.h"
#include "mailformat.h"

#include <QStringDecoder>

#include <cerrno>

namespace MailFormat {
namespace Detail {

GMimeParserOptions *parserOptions()
{
    // The lambda runs once, on the first call, so GMime is initialised and the options are built a
    // single time and then shared by every caller for the life of the process.
    static GMimeParserOptions *const options = [] {
        g_mime_init();
        GMimeParserOptions *made = g_mime_parser_options_new();
        g_mime_parser_options_set_address_compliance_mode(made, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(made, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_rfc2047_compliance_mode(made, GMIME_RFC_COMPLIANCE_LOOSE);
        // Raw 8-bit header text: UTF-8 when it is valid, else Latin-1.
        const char *fallback[] = { "UTF-8", "ISO-8859-1", nullptr };
        g_mime_parser_options_set_fallback_charsets(made, fallback);
        return made;
    }();
    return options;
}

namespace {

// Lets utf8OrLatin1 skip the decoder: pure ASCII reads the same under UTF-8 and Latin-1.
bool isAscii(QByteArrayView bytes)
{
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ASCII-only, so charset names compare without locale rules; bytes of 0x80 and above come back
// unchanged.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

// Case-insensitive byte comparison of equal lengths: "UTF-8" matches "utf-8" but not "utf8", which
// is why the name lists in decodeBytes spell out each variant.
bool sameName(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool isOneOf(QByteArrayView name, std::initializer_list<const char *> names)
{
    for (const char *candidate : names) {
        if (sameName(name, QByteArrayView(candidate)))
            return true;
    }
    return false;
}

// Through iconv; a byte iconv cannot read becomes U+FFFD and the rest goes on.
QString convert(QByteArrayView bytes, const Iconv &cd)
{
    // Output starts at twice the input plus 16 bytes (10 in, 36 out). grow() more than doubles it
    // and re-points outPtr, because resize may move the buffer while the written prefix must be
    // kept.
    QByteArray out;
    out.resize(bytes.size() * 2 + 16);
    char *in = const_cast<char *>(bytes.data());
    size_t inLeft = size_t(bytes.size());
    char *outPtr = out.data();
    size_t outLeft = size_t(out.size());
    const auto grow = [&] {
        const qsizetype used = outPtr - out.data();
        out.resize(out.size() * 2 + 16);
        outPtr = out.data() + used;
        outLeft = size_t(out.size() - used);
    };
    // Writes U+FFFD as its UTF-8 bytes, since decodeBytes opens the converter with UTF-8 as the
    // target.
    const auto replacement = [&] {
        if (outLeft < 3)
            grow();
        memcpy(outPtr, "\xEF\xBF\xBD", 3);
        outPtr += 3;
        outLeft -= 3;
    };
    // g_mime_iconv returns -1 when it stops early and errno says why: E2BIG grows the buffer and
    // retries, while EILSEQ emits U+FFFD, skips one input byte and goes on from the next.
    while (inLeft > 0) {
        if (g_mime_iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft) != size_t(-1))
            break;
        if (errno == E2BIG) {
            grow();
        } else if (errno == EILSEQ) {
            replacement();
            ++in;
            --inLeft;
        } else { // EINVAL: a sequence cut off at the end
            replacement();
            break;
        }
    }
    // Stateful charsets may owe a closing sequence.
    while (g_mime_iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft) == size_t(-1) && errno == E2BIG)
        grow();
    out.truncate(outPtr - out.data());
    return QString::fromUtf8(out);
}

// The standard base64 alphabet; -1 for anything else. '=' is never looked up here, because
// appendBase64 stops at it first.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Lenient: characters outside the alphabet are skipped, missing padding is fine,
// a last partial group gives the bytes it holds.
void appendBase64(QByteArray &out, QByteArrayView text)
{
    // Bits collect six per character and a byte is emitted once eight are held. "QQ": Q is 16, so
    // after both characters the bits hold 1040 with a count of 12; one byte (1040 >> 4) & 0xFF =
    // 65, 'A', is emitted and the last 4 bits are dropped.
    quint32 bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=')
            break;
        const int value = base64Value(c);
        if (value < 0)
            continue;
        bits = (bits << 6) | quint32(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.append(char((bits >> count) & 0xFF));
        }
    }
}

// '_' becomes a space, and "=XX" with two hex digits becomes that byte, so "=C3=A9" gives 0xC3
// 0xA9. A '=' not followed by two hex digits is kept as it is.
void appendQ(QByteArray &out, QByteArrayView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.append(' ');
        } else if (c == '=' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0
            && hexValue(text[i + 2]) >= 0) {
            out.append(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.append(c);
        }
    }
}

// Views into the text being scanned; they are valid only while that text is.
struct EncodedWord
{
    qsizetype end = 0; // one past the closing "?="
    QByteArrayView charset;
    char encoding = 0;
    QByteArrayView payload;
};

// An encoded word "=?charset[*lang]?B|Q?payload?=" starting at `at`. The payload
// ends at the first '?', which keeps the scan linear on any input.
bool parseWord(QByteArrayView text, qsizetype at, EncodedWord &word)
{
    // Example: "=?utf-8?q?caf=C3=A9?=" at 0 gives charset "utf-8", encoding 'q', payload
    // "caf=C3=A9" and end 21. A charset longer than 64 bytes, a blank, or a missing '?' makes it
    // no word.
    const qsizetype size = text.size();
    qsizetype i = at + 2;
    const qsizetype charsetStart = i;
    while (i < size && text[i] != '?' && !isBlank(text[i]) && i - charsetStart < 64)
        ++i;
    if (i + 3 >= size || text[i] != '?')
        return false;
    const char encoding = lower(text[i + 1]);
    if ((encoding != 'b' && encoding != 'q') || text[i + 2] != '?')
        return false;
    word.charset = text.sliced(charsetStart, i - charsetStart);
    const qsizetype star = word.charset.indexOf('*');
    // A language suffix after '*' is dropped, so "utf-8*en" converts as "utf-8".
    if (star >= 0)
        word.charset.truncate(star);
    word.encoding = encoding;
    const qsizetype payloadStart = i + 3;
    i = payloadStart;
    while (i < size && text[i] != '?')
        ++i;
    if (i + 1 >= size || text[i + 1] != '=')
        return false;
    word.payload = text.sliced(payloadStart, i - payloadStart);
    word.end = i + 2;
    return true;
}

bool allBlank(QByteArrayView text)
{
    for (const char c : text) {
        if (!isBlank(c))
            return false;
    }
    return true;
}

// Calls plain(bytes) for the text between encoded words and run(text) for each run of
// adjacent encoded words (only blanks between them), decoded. Words of one charset are
// converted together, so a character split across two words survives.
template <class Plain, class Run> void scanWords(QByteArrayView text, Plain plain, Run run)
{
    // plainStart marks the first byte not yet handed on; search is where the next "=?" is looked
    // for. A failed parse only moves search forward, so those bytes stay plain text.
    qsizetype plainStart = 0;
    qsizetype search = 0;
    bool inRun = false;
    QString runText;
    QByteArray pending;
    QByteArray pendingCharset;
    const auto flushPending = [&] {
        if (!pending.isEmpty())
            runText += decodeBytes(pending, pendingCharset);
        pending.clear();
    };
    const auto endRun = [&] {
        if (!inRun)
            return;
        flushPending();
        run(runText);
        runText.clear();
        inRun = false;
    };
    EncodedWord word;
    while (true) {
        const qsizetype at = text.indexOf("=?", search);
        if (at < 0)
            break;
        if (!parseWord(text, at, word)) {
            search = at + 1;
            continue;
        }
        const QByteArrayView gap = text.sliced(plainStart, at - plainStart);
        // Blanks between two words of one run are dropped, as RFC 2047 asks; any other gap ends
        // the run and is passed on as plain text.
        if (!(inRun && allBlank(gap))) {
            endRun();
            if (!gap.isEmpty())
                plain(gap);
        }
        // Bytes of one charset pile up before conversion, so a UTF-8 character split across two
        // words decodes whole; a change of charset converts what is held first.
        if (inRun && !sameName(word.charset, pendingCharset))
            flushPending();
        if (pending.isEmpty())
            pendingCharset = word.charset.toByteArray();
        if (word.encoding == 'b')
            appendBase64(pending, word.payload);
        else
            appendQ(pending, word.payload);
        inRun = true;
        plainStart = search = word.end;
    }
    endRun();
    if (plainStart < text.size())
        plain(text.sliced(plainStart));
}

} // namespace

// A single UTF-8 error makes the whole text Latin-1, so mixed input is never half decoded.
QString utf8OrLatin1(QByteArrayView bytes)
{
    if (isAscii(bytes))
        return QString::fromLatin1(bytes);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (utf8.hasError())
        return QString::fromLatin1(bytes);
    return text;
}

// Drops CR and LF wherever they appear but keeps the blanks after them, then trims both ends:
// "a\r\n b" becomes "a b".
QByteArray unfold(QByteArrayView field)
{
    QByteArray out;
    out.reserve(field.size());
    for (const char c : field) {
        if (c != '\r' && c != '\n')
            out.append(c);
    }
    return out.trimmed();
}

QString decodeWords(QByteArrayView text)
{
    if (!text.contains("=?"))
        return utf8OrLatin1(text);
    QString out;
    scanWords(
        text, [&](QByteArrayView raw) { out += utf8OrLatin1(raw); },
        [&](const QString &decoded) { out += decoded; });
    return out;
}

// Plain bytes are kept unchanged and each run is re-encoded as one UTF-8 B word:
// "=?iso-8859-1?q?caf=E9?=" becomes "=?UTF-8?B?Y2Fmw6k=?=".
QByteArray normalizeWords(QByteArrayView text)
{
    if (!text.contains("=?"))
        return text.toByteArray();
    QByteArray out;
    out.reserve(text.size());
    scanWords(
        text, [&](QByteArrayView raw) { out += raw; },
        [&](const QString &decoded) {
            out += "=?UTF-8?B?";
            out += decoded.toUtf8().toBase64();
            out += "?=";
        });
    return out;
}

} // namespace Detail

QString decodeBytes(QByteArrayView bytes, QByteArrayView charset)
{
    using namespace Detail;
    // Surrounding blanks and one pair of quotes are removed, so "\"utf-8\"" is read as utf-8; the
    // size check keeps a lone '"' from being sliced.
    charset = charset.trimmed();
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.sliced(1, charset.size() - 2);
    // A missing, overlong or NUL-bearing name, or one that names no real charset, falls back to
    // guessing, as does a name iconv cannot open.
    if (charset.isEmpty() || charset.size() > 64 || charset.contains('\0')
        || isOneOf(charset,
            { "us-ascii", "ascii", "us_ascii", "ansi_x3.4-1968", "unknown-8bit", "x-unknown", "unknown",
                "default", "x-user-defined" }))
        return utf8OrLatin1(bytes);
    if (isOneOf(charset, { "utf-8", "utf8" }))
        return QString::fromUtf8(bytes);
    if (isOneOf(charset, { "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1" }))
        return QString::fromLatin1(bytes);
    parserOptions(); // GMime's charset tables
    const Iconv cd("UTF-8", charset.toByteArray().constData());
    if (!cd.isOpen())
        return utf8OrLatin1(bytes);
    return convert(bytes, cd);
}

} // namespace MailFormat
