/*
 * Finds the readable text of a POP3 record and turns HTML into plain text. previewText reduces the
 * record to the message with messageBytes, parses it with GMime and walks the MIME tree
 * depth-first with findText. findText keeps the first non-attachment text/plain leaf and, until
 * one turns up, the first text/html leaf. The chosen part has its transfer encoding undone into a
 * memory stream and its charset applied by decodeBytes. HTML then goes through htmlToText, a
 * single forward scan that drops tags, decodes entities from a table built once and breaks lines
 * at block tags.
 */
#include "charset.h"
#include "gmimeptr.h"
#include "mailformat.h"

#include <QHash>

namespace MailFormat {

using namespace Detail;

namespace {

// Deeper nesting than this is no mail a person wrote; the walk stops there.
constexpr int MaxDepth = 32;

// The best candidates seen so far: a set plain ends the walk, while html is only a fallback for
// when no plain part turns up.
struct Found
{
    GMimePart *plain = nullptr;
    GMimePart *html = nullptr;
};

// Only an explicit "attachment" disposition, in any case, excludes a part; inline or missing
// dispositions count as body text.
bool isAttachment(GMimeObject *object)
{
    const char *disposition = g_mime_object_get_disposition(object);
    return disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
}

// Visits parts in document order and returns as soon as plain is set, so an earlier text/plain
// part is never replaced by a later one. For example, in multipart/alternative with text/plain
// first, the HTML sibling is never visited. Each multipart or message/rfc822 level adds one to
// depth.
void findText(GMimeObject *object, Found &found, int depth)
{
    if (!object || depth > MaxDepth || found.plain)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count && !found.plain; ++i)
            findText(g_mime_multipart_get_part(multipart, i), found, depth + 1);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner)
            findText(g_mime_message_get_mime_part(inner), found, depth + 1);
        return;
    }
    if (!GMIME_IS_PART(object) || isAttachment(object))
        return;
    GMimeContentType *type = g_mime_object_get_content_type(object);
    // A leaf with no content type is taken as plain text, as it is in MIME.
    if (!type || g_mime_content_type_is_type(type, "text", "plain"))
        found.plain = GMIME_PART(object);
    else if (!found.html && g_mime_content_type_is_type(type, "text", "html"))
        found.html = GMIME_PART(object);
}

// The part's content with its transfer encoding undone.
QByteArray decodedContent(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    // A write error gives an empty result rather than part of the content.
    const GObjectPtr<GMimeStream> sink(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0)
        return {};
    // The QByteArray constructor copies the bytes, so the result outlives the memory stream.
    const GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
    return bytes ? QByteArray(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len))
                 : QByteArray();
}

QString partText(GMimePart *part)
{
    // A missing charset parameter passes an empty view, so decodeBytes falls back to UTF-8 or
    // Latin-1.
    const char *charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    return decodeBytes(decodedContent(part), charset ? QByteArrayView(charset) : QByteArrayView());
}

// The body after the header block, for what GMime cannot parse at all.
QByteArray rawBody(const QByteArray &message)
{
    // Takes whichever blank line comes first, CRLF or bare LF. For "A: b\n\nbody\r\n\r\n", lf is 4
    // and comes before at, so the body starts at 6. With no blank line the result is empty.
    qsizetype at = message.indexOf("\r\n\r\n");
    qsizetype skip = 4;
    const qsizetype lf = message.indexOf("\n\n");
    if (lf >= 0 && (at < 0 || lf < at)) {
        at = lf;
        skip = 2;
    }
    return at < 0 ? QByteArray() : message.mid(at + skip);
}

QString withLfLineEnds(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

// Only ASCII HTML whitespace: a raw U+00A0 stays as text rather than being collapsed.
bool isSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// The Latin-1 range of HTML's named entities, U+00A0 onwards.
constexpr const char *Latin1Entities[] = {
    "nbsp",
    "iexcl",
    "cent",
    "pound",
    "curren",
    "yen",
    "brvbar",
    "sect",
    "uml",
    "copy",
    "ordf",
    "laquo",
    "not",
    "shy",
    "reg",
    "macr",
    "deg",
    "plusmn",
    "sup2",
    "sup3",
    "acute",
    "micro",
    "para",
    "middot",
    "cedil",
    "sup1",
    "ordm",
    "raquo",
    "frac14",
    "frac12",
    "frac34",
    "iquest",
    "Agrave",
    "Aacute",
    "Acirc",
    "Atilde",
    "Auml",
    "Aring",
    "AElig",
    "Ccedil",
    "Egrave",
    "Eacute",
    "Ecirc",
    "Euml",
    "Igrave",
    "Iacute",
    "Icirc",
    "Iuml",
    "ETH",
    "Ntilde",
    "Ograve",
    "Oacute",
    "Ocirc",
    "Otilde",
    "Ouml",
    "times",
    "Oslash",
    "Ugrave",
    "Uacute",
    "Ucirc",
    "Uuml",
    "Yacute",
    "THORN",
    "szlig",
    "agrave",
    "aacute",
    "acirc",
    "atilde",
    "auml",
    "aring",
    "aelig",
    "ccedil",
    "egrave",
    "eacute",
    "ecirc",
    "euml",
    "igrave",
    "iacute",
    "icirc",
    "iuml",
    "eth",
    "ntilde",
    "ograve",
    "oacute",
    "ocirc",
    "otilde",
    "ouml",
    "divide",
    "oslash",
    "ugrave",
    "uacute",
    "ucirc",
    "uuml",
    "yacute",
    "thorn",
    "yuml",
};

// Built on the first call and shared by every later one.
const QHash<QString, char32_t> &namedEntities()
{
    static const QHash<QString, char32_t> table = [] {
        QHash<QString, char32_t> made {
            { QStringLiteral("amp"), U'&' },
            { QStringLiteral("lt"), U'<' },
            { QStringLiteral("gt"), U'>' },
            { QStringLiteral("quot"), U'"' },
            { QStringLiteral("apos"), U'\'' },
            { QStringLiteral("euro"), U'\u20AC' },
            { QStringLiteral("ndash"), U'\u2013' },
            { QStringLiteral("mdash"), U'\u2014' },
            { QStringLiteral("lsquo"), U'\u2018' },
            { QStringLiteral("rsquo"), U'\u2019' },
            { QStringLiteral("sbquo"), U'\u201A' },
            { QStringLiteral("ldquo"), U'\u201C' },
            { QStringLiteral("rdquo"), U'\u201D' },
            { QStringLiteral("bdquo"), U'\u201E' },
            { QStringLiteral("hellip"), U'\u2026' },
            { QStringLiteral("bull"), U'\u2022' },
            { QStringLiteral("trade"), U'\u2122' },
            { QStringLiteral("zwnj"), U'\u200C' },
            { QStringLiteral("zwj"), U'\u200D' },
            { QStringLiteral("ensp"), U'\u2002' },
            { QStringLiteral("emsp"), U'\u2003' },
            { QStringLiteral("thinsp"), U'\u2009' },
            { QStringLiteral("lsaquo"), U'\u2039' },
            { QStringLiteral("rsaquo"), U'\u203A' },
            { QStringLiteral("dagger"), U'\u2020' },
            { QStringLiteral("OElig"), U'\u0152' },
            { QStringLiteral("oelig"), U'\u0153' },
            { QStringLiteral("Scaron"), U'\u0160' },
            { QStringLiteral("scaron"), U'\u0161' },
            { QStringLiteral("Yuml"), U'\u0178' },
        };
        // Each name takes the next code point from 0xA0, so "copy", the tenth, becomes U+00A9. The
        // array must follow code point order with no gaps, or every later name shifts.
        char32_t code = 0xA0;
        for (const char *name : Latin1Entities)
            made.insert(QString::fromLatin1(name), code++);
        // These inserts come after the loop and override its values: nbsp becomes a plain blank,
        // and shy becomes 0, which appendEntity consumes without writing anything.
        made.insert(QStringLiteral("nbsp"), U' '); // a blank to the reader
        made.insert(QStringLiteral("shy"), 0); // an invisible hint only
        return made;
    }();
    return table;
}

// Decodes the entity at html[at] == '&' into `out`; returns the index after it, or
// `at` when there is none (the '&' is then plain text).
qsizetype appendEntity(QStringView html, qsizetype at, QString &out)
{
    // Entities are short: looking further would make "&&&&..." quadratic.
    const qsizetype semicolon = html.first(qMin(html.size(), at + 34)).indexOf(u';', at + 1);
    // The ';' must lie within the 33 characters after '&', and "&;" is not an entity.
    if (semicolon < 0 || semicolon == at + 1)
        return at;
    const QStringView body = html.sliced(at + 1, semicolon - at - 1);
    char32_t code = 0;
    // "&#233;" is read in decimal as U+00E9 and "&#x20AC;" in hex as U+20AC. "&#x;" leaves no
    // digits, so toUInt fails and the text stays literal.
    if (body.front() == u'#') {
        bool ok = false;
        const bool hex = body.size() > 1 && (body[1] == u'x' || body[1] == u'X');
        const uint value = body.sliced(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
        if (!ok)
            return at;
        code = value;
        // Zero, values past U+10FFFF and surrogates all become U+FFFD.
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            code = 0xFFFD;
    } else {
        // Name lookup is case-sensitive, so "AElig" and "aelig" are different entities.
        const auto it = namedEntities().constFind(body.toString());
        if (it == namedEntities().constEnd())
            return at;
        code = it.value();
    }
    // Only shy yields 0 here: the entity is consumed and nothing is written.
    if (code != 0)
        out += QString::fromUcs4(&code, 1);
    return semicolon + 1;
}

// td, th, br and pre are handled separately by htmlToText.
bool isBlockTag(QStringView name)
{
    static const char *const blocks[] = { "p", "div", "tr", "li", "ul", "ol", "table", "h1", "h2", "h3", "h4",
        "h5", "h6", "blockquote", "hr", "dt", "dd", "pre", "section", "article", "header", "footer",
        "address", "center", "title" };
    for (const char *block : blocks) {
        if (name == QLatin1String(block))
            return true;
    }
    return false;
}

// Repeated calls add no further line ends, and empty output stays empty, so the text never starts
// with a newline.
void endLine(QString &out)
{
    while (out.endsWith(u' '))
        out.chop(1);
    if (!out.isEmpty() && !out.endsWith(u'\n'))
        out += u'\n';
}

// No more than one blank line in a row.
QString collapseBlankLines(const QString &text)
{
    // Counts consecutive LFs and drops the third and later ones: "a\n\n\n\nb" becomes "a\n\nb".
    QString out;
    out.reserve(text.size());
    int newlines = 0;
    for (const QChar c : text) {
        newlines = c == u'\n' ? newlines + 1 : 0;
        if (newlines <= 2)
            out += c;
    }
    return out;
}

} // namespace

// One pass with index i. pre counts nested <pre> levels, and while it is nonzero whitespace is
// kept as written.
QString htmlToText(QStringView html)
{
    QString out;
    out.reserve(html.size() / 2);
    int pre = 0;
    qsizetype i = 0;
    const qsizetype size = html.size();
    while (i < size) {
        const QChar c = html[i];
        if (c == u'<') {
            if (html.sliced(i).startsWith(u"<!--")) {
                const qsizetype close = html.indexOf(u"-->", i + 4);
                // An unclosed comment drops everything after it.
                i = close < 0 ? size : close + 3;
                continue;
            }
            qsizetype n = i + 1;
            const bool closing = n < size && html[n] == u'/';
            if (closing)
                ++n;
            // '<' counts as markup only before a letter, or before '!' or '?' on an opening tag.
            // Anything else, such as "a < b", is kept as text.
            const bool markup
                = n < size && (html[n].isLetter() || (!closing && (html[n] == u'!' || html[n] == u'?')));
            if (!markup) { // "a < b" is text
                out += c;
                ++i;
                continue;
            }
            const qsizetype close = html.indexOf(u'>', n);
            if (close < 0)
                break; // a preview cut inside a tag
            const qsizetype nameStart = n;
            // The tag name is its leading run of letters and digits, lowercased. Attributes are
            // never looked at.
            while (n < close && html[n].isLetterOrNumber())
                ++n;
            const QString name = html.sliced(nameStart, n - nameStart).toString().toLower();
            i = close + 1;
            if (name.isEmpty())
                continue; // <!DOCTYPE ...>, <?xml ...?>
            if (!closing && (name == u"script" || name == u"style" || name == u"head")) {
                const QString end = QLatin1String("</") + name;
                // The content is skipped up to "</name" in any case, then up to its '>'. A missing
                // end tag drops the rest of the text.
                const qsizetype skipTo = html.indexOf(end, i, Qt::CaseInsensitive);
                if (skipTo < 0)
                    break;
                const qsizetype after = html.indexOf(u'>', skipTo);
                i = after < 0 ? size : after + 1;
                continue;
            }
            if (name == u"br") {
                // Each <br> adds a line end even after another one; collapseBlankLines later
                // limits the run.
                while (out.endsWith(u' '))
                    out.chop(1);
                out += u'\n';
            } else if (name == u"pre") {
                // Never goes below zero on an unmatched </pre>.
                pre = closing ? qMax(0, pre - 1) : pre + 1;
                endLine(out);
            } else if (name == u"td" || name == u"th") {
                // Separates cells with one blank, but not at the start of a line.
                if (!closing && !out.isEmpty() && !out.endsWith(u'\n') && !out.endsWith(u' '))
                    out += u' ';
            } else if (isBlockTag(name)) {
                endLine(out);
                // A closing </p> leaves an empty line after the paragraph.
                if (name == u"p" && closing)
                    out += u'\n';
            }
            continue;
        }
        if (c == u'&') {
            const qsizetype next = appendEntity(html, i, out);
            if (next != i) {
                i = next;
                continue;
            }
        }
        // Outside pre, a run of whitespace becomes one blank, and none at all at the start of a
        // line. Inside pre only CR is dropped, so CRLF becomes LF.
        if (isSpace(c) && pre == 0) {
            if (!out.isEmpty() && !out.endsWith(u' ') && !out.endsWith(u'\n'))
                out += u' ';
        } else if (c != u'\r' || pre == 0) {
            out += c;
        }
        ++i;
    }
    return collapseBlankLines(out).trimmed();
}

QString previewText(const QByteArray &record)
{
    // An empty message yields an empty preview.
    const QByteArray message = messageBytes(record);
    if (message.isEmpty())
        return {};
    GMimeParserOptions *options = parserOptions();
    const GObjectPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(message.constData(), size_t(message.size())));
    const GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    const GObjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), options));
    // When GMime cannot build a message, the bytes after the header block are shown as they stand.
    if (!parsed)
        return withLfLineEnds(utf8OrLatin1(rawBody(message)));
    Found found;
    findText(g_mime_message_get_mime_part(parsed.get()), found, 0);
    // Plain text wins even when an HTML part comes before it.
    if (found.plain)
        return withLfLineEnds(partText(found.plain));
    // No CR survives htmlToText, so no line-end conversion is needed here.
    if (found.html)
        return htmlToText(partText(found.html));
    // Neither kind of text was found, as when a message holds only attachments.
    return {};
}

bool textNotReached(const QByteArray &record)
{
    // Cheap first: only a multipart message can hide its text behind its
    // structure, and most records are not parsed at all.
    const QByteArray type = headerField(record, "Content-Type").trimmed();
    // A case-insensitive prefix test: "Multipart/Mixed; boundary=..." passes. The left(10) cut
    // keeps the lowercased copy small.
    if (!type.left(10).toLower().startsWith("multipart/"))
        return false;
    // Whitespace-only text counts as not reached, and this is where the full parse happens.
    return previewText(record).trimmed().isEmpty();
}

} // namespace MailFormat
