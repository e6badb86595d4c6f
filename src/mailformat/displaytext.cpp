/*
 * Measures and trims text for fixed-column rows. Each code point gets a width of 0, 1 or 2 from
 * control checks, Unicode categories and a sorted table of wide ranges, and a grapheme cluster is
 * as wide as its widest code point. forEachCluster walks the text and hands each cluster's width
 * to displayWidth and fitToWidth. It goes unit by unit when every unit is below U+0300, and uses
 * QTextBoundaryFinder otherwise. visibleText, on its own, swaps control characters and unpaired
 * surrogates for visible symbols. listRow joins padded subject and date cells with the sender.
 */
#include "mailformat.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <iterator>
#include <limits>

namespace MailFormat {

namespace {

// Both bounds are inclusive. WideRanges is sorted ascending with no overlaps, which the binary
// search in isWide relies on.
struct Range
{
    char32_t first;
    char32_t last;
};

// East Asian Wide and Fullwidth code points (emoji with emoji presentation among
// them), from the Unicode 15 East Asian Width data; planes 2 and 3 are wide whole.
// clang-format off
constexpr Range WideRanges[] = {
    { 0x1100, 0x115F }, { 0x231A, 0x231B }, { 0x2329, 0x232A }, { 0x23E9, 0x23EC }, { 0x23F0, 0x23F0 },
    { 0x23F3, 0x23F3 }, { 0x25FD, 0x25FE }, { 0x2614, 0x2615 }, { 0x2648, 0x2653 }, { 0x267F, 0x267F },
    { 0x2693, 0x2693 }, { 0x26A1, 0x26A1 }, { 0x26AA, 0x26AB }, { 0x26BD, 0x26BE }, { 0x26C4, 0x26C5 },
    { 0x26CE, 0x26CE }, { 0x26D4, 0x26D4 }, { 0x26EA, 0x26EA }, { 0x26F2, 0x26F3 }, { 0x26F5, 0x26F5 },
    { 0x26FA, 0x26FA }, { 0x26FD, 0x26FD }, { 0x2705, 0x2705 }, { 0x270A, 0x270B }, { 0x2728, 0x2728 },
    { 0x274C, 0x274C }, { 0x274E, 0x274E }, { 0x2753, 0x2755 }, { 0x2757, 0x2757 }, { 0x2795, 0x2797 },
    { 0x27B0, 0x27B0 }, { 0x27BF, 0x27BF }, { 0x2B1B, 0x2B1C }, { 0x2B50, 0x2B50 }, { 0x2B55, 0x2B55 },
    { 0x2E80, 0x2E99 }, { 0x2E9B, 0x2EF3 }, { 0x2F00, 0x2FD5 }, { 0x2FF0, 0x2FFB }, { 0x3000, 0x3029 },
    { 0x302E, 0x303E }, { 0x3041, 0x3096 }, { 0x309B, 0x30FF }, { 0x3105, 0x312F }, { 0x3131, 0x318E },
    { 0x3190, 0x31E3 }, { 0x31F0, 0x321E }, { 0x3220, 0xA48C }, { 0xA490, 0xA4C6 }, { 0xA960, 0xA97C },
    { 0xAC00, 0xD7A3 }, { 0xF900, 0xFA6D }, { 0xFA70, 0xFAD9 }, { 0xFE10, 0xFE19 }, { 0xFE30, 0xFE52 },
    { 0xFE54, 0xFE66 }, { 0xFE68, 0xFE6B }, { 0xFF01, 0xFF60 }, { 0xFFE0, 0xFFE6 }, { 0x16FE0, 0x16FE3 },
    { 0x16FF0, 0x16FF1 }, { 0x17000, 0x187F7 }, { 0x18800, 0x18CD5 }, { 0x18D00, 0x18D08 },
    { 0x1AFF0, 0x1AFF3 }, { 0x1AFF5, 0x1AFFB }, { 0x1AFFD, 0x1AFFE }, { 0x1B000, 0x1B122 },
    { 0x1B150, 0x1B152 }, { 0x1B164, 0x1B167 }, { 0x1B170, 0x1B2FB }, { 0x1F004, 0x1F004 },
    { 0x1F0CF, 0x1F0CF }, { 0x1F18E, 0x1F18E }, { 0x1F191, 0x1F19A }, { 0x1F200, 0x1F202 },
    { 0x1F210, 0x1F23B }, { 0x1F240, 0x1F248 }, { 0x1F250, 0x1F251 }, { 0x1F260, 0x1F265 },
    { 0x1F300, 0x1F320 }, { 0x1F32D, 0x1F335 }, { 0x1F337, 0x1F37C }, { 0x1F37E, 0x1F393 },
    { 0x1F3A0, 0x1F3CA }, { 0x1F3CF, 0x1F3D3 }, { 0x1F3E0, 0x1F3F0 }, { 0x1F3F4, 0x1F3F4 },
    { 0x1F3F8, 0x1F43E }, { 0x1F440, 0x1F440 }, { 0x1F442, 0x1F4FC }, { 0x1F4FF, 0x1F53D },
    { 0x1F54B, 0x1F54E }, { 0x1F550, 0x1F567 }, { 0x1F57A, 0x1F57A }, { 0x1F595, 0x1F596 },
    { 0x1F5A4, 0x1F5A4 }, { 0x1F5FB, 0x1F64F }, { 0x1F680, 0x1F6C5 }, { 0x1F6CC, 0x1F6CC },
    { 0x1F6D0, 0x1F6D2 }, { 0x1F6D5, 0x1F6D7 }, { 0x1F6DD, 0x1F6DF }, { 0x1F6EB, 0x1F6EC },
    { 0x1F6F4, 0x1F6FC }, { 0x1F7E0, 0x1F7EB }, { 0x1F7F0, 0x1F7F0 }, { 0x1F90C, 0x1F93A },
    { 0x1F93C, 0x1F945 }, { 0x1F947, 0x1F9FF }, { 0x1FA70, 0x1FA74 }, { 0x1FA78, 0x1FA7C },
    { 0x1FA80, 0x1FA86 }, { 0x1FA90, 0x1FAAC }, { 0x1FAB0, 0x1FABA }, { 0x1FAC0, 0x1FAC5 },
    { 0x1FAD0, 0x1FAD9 }, { 0x1FAE0, 0x1FAE7 }, { 0x1FAF0, 0x1FAF6 }, { 0x20000, 0x2FFFD },
    { 0x30000, 0x3FFFD },
};
// clang-format on

bool isWide(char32_t code)
{
    // The range before the first one that starts above code is the only one that can hold it. For
    // 0x3042 this returns {0x309B, …}, and the range before it, {0x3041, 0x3096}, contains 0x3042,
    // so the code point is wide.
    const auto *it = std::upper_bound(std::begin(WideRanges), std::end(WideRanges), code,
        [](char32_t value, const Range &range) { return value < range.first; });
    // A code point below 0x1100 lands before the first range and is never wide.
    return it != std::begin(WideRanges) && code <= std::prev(it)->last;
}

bool isControl(char32_t code)
{
    // C0 controls, DEL and the C1 range 0x80–0x9F.
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

int codeWidth(char32_t code)
{
    // Controls and the soft hyphen take no column.
    if (isControl(code) || code == 0xAD)
        return 0;
    // Nothing below U+0300 combines or is wide, so the category lookup is skipped.
    if (code < 0x300)
        return 1;
    if (code >= 0x1160 && code <= 0x11FF) // Hangul vowels and finals join the syllable before
        return 0;
    if (code >= 0x1F1E6 && code <= 0x1F1FF) // regional indicators: a pair is one flag
        return 2;
    switch (QChar::category(code)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format: // zero-width space and joiners, bidi marks
        return 0;
    default:
        break;
    }
    // Anything not zero-width is wide only if the table lists it.
    return isWide(code) ? 2 : 1;
}

// A grapheme cluster is as wide as its widest code point; a text-style symbol with
// the emoji variation selector shows as an emoji.
int clusterWidth(QStringView cluster)
{
    // For example, U+2764 followed by U+FE0F has widths 1 and 0, and the selector raises the
    // cluster to 2.
    int width = 0;
    bool emojiStyle = false;
    for (qsizetype i = 0; i < cluster.size(); ++i) {
        char32_t code = cluster[i].unicode();
        // A surrogate pair is joined into one code point so that astral emoji and CJK are found in
        // the table.
        if (QChar::isHighSurrogate(code) && i + 1 < cluster.size() && cluster[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(cluster[i].unicode(), cluster[i + 1].unicode());
            ++i;
        }
        if (code == 0xFE0F)
            emojiStyle = true;
        width = std::max(width, codeWidth(code));
    }
    return emojiStyle && width == 1 ? 2 : width;
}

// Below U+0300 every UTF-16 unit is a code point of its own that joins nothing.
bool isSimple(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x300; });
}

// Calls step(start, length, width) for each grapheme cluster until it returns false.
template <class Step> void forEachCluster(QStringView text, Step step)
{
    // Fast path: each unit is its own cluster. Controls count 0 here as well.
    if (isSimple(text)) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (!step(i, 1, codeWidth(text[i].unicode())))
                return;
        }
        return;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype start = 0;
    while (start < text.size()) {
        // toNextBoundary returns -1 once no boundary is left. The check treats the rest as one
        // last cluster, so the loop always ends.
        qsizetype end = finder.toNextBoundary();
        if (end <= start)
            end = text.size();
        if (!step(start, end - start, clusterWidth(text.sliced(start, end - start))))
            return;
        start = end;
    }
}

} // namespace

QString visibleText(const QString &text, bool oneLine)
{
    const auto needsWork = [oneLine](QChar c) {
        const char16_t u = c.unicode();
        return isControl(u) || c.isSurrogate() || (oneLine && (u == 0x2028 || u == 0x2029));
    };
    // When nothing needs replacing, the input string itself is returned.
    const auto first = std::find_if(text.begin(), text.end(), needsWork);
    if (first == text.end())
        return text;
    QString out;
    out.reserve(text.size());
    out.append(text.constData(), first - text.begin());
    for (qsizetype i = first - text.begin(); i < text.size(); ++i) {
        const QChar c = text[i];
        const char16_t u = c.unicode();
        // In multi-line mode, tabs and line breaks are kept. In one-line mode each becomes a
        // blank, and CR LF gives a single blank, so "a\r\nb" becomes "a b".
        if (u == u'\t' || u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029) {
            if (!oneLine)
                out += c;
            else if (!(u == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n'))
                out += u' ';
        } else if (u < 0x20) {
            // C0 controls map into the Control Pictures block; for example, 0x07 becomes U+2407.
            out += QChar(char16_t(0x2400 + u));
        } else if (u == 0x7F) {
            out += QChar(char16_t(0x2421));
        } else if (u >= 0x80 && u <= 0x9F) {
            out += QChar::ReplacementCharacter;
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
        } else if (c.isSurrogate()) {
            out += QChar::ReplacementCharacter;
        } else {
            out += c;
        }
    }
    return out;
}

int displayWidth(QStringView text)
{
    qsizetype width = 0;
    forEachCluster(text, [&](qsizetype, qsizetype, int w) {
        width += w;
        return true;
    });
    // The sum is kept in qsizetype and clamped, so very long text cannot overflow int.
    return int(std::min<qsizetype>(width, std::numeric_limits<int>::max()));
}

QString fitToWidth(QStringView text, int columns)
{
    if (columns <= 0)
        return {};
    qsizetype used = 0;
    qsizetype width = 0;
    forEachCluster(text, [&](qsizetype start, qsizetype length, int w) {
        // Filling stops at the first cluster that would overflow. With columns 3 and "日本" (widths
        // 2 and 2), only "日" fits, and one blank pads the result to "日 ".
        if (width + w > columns)
            return false;
        width += w;
        used = start + length;
        return true;
    });
    QString out;
    out.reserve(used + (columns - width));
    out.append(text.first(used));
    // The padding makes the result exactly columns wide by this measure.
    out.append(QString(columns - width, u' '));
    return out;
}

QString listRow(QStringView subject, QStringView from, QStringView date)
{
    constexpr int SubjectColumns = 40;
    constexpr int DateColumns = 22;
    constexpr qsizetype MaxFrom = 200;
    // The last cell of each column is the blank between it and the next.
    return fitToWidth(subject, SubjectColumns - 1) + u' ' + fitToWidth(date, DateColumns - 1) + u' '
        + from.left(MaxFrom).toString();
}

} // namespace MailFormat
