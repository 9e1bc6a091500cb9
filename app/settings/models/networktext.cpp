/*
 * Filters outside text one character at a time into a bounded string, in a one-line variant and a
 * multi-line variant. Both walk the UTF-16 units, join valid surrogate pairs, drop lone halves and
 * decide by Unicode category what stays. What is kept goes through a local put, whose refusal at
 * the limit ends the walk. The variant for names is the one-line variant at a smaller limit.
 */
#include "settings/models/networktext.hpp"

#include <algorithm>

namespace networktext {

namespace {

// Breaks a line or stands between words: shown as one blank in a one-line text.
bool isLineBreakOrTab(char16_t c) {
    return c == u'\n' || c == u'\r' || c == u'\t' || c == u'\v' || c == u'\f' || c == 0x0085 || c == 0x2028 ||
           c == 0x2029;
}

}  // namespace

QString plain(const QString& text, qsizetype maxChars) {
    QString out;
    out.reserve(std::min(text.size(), maxChars));
    // A run of line breaks leaves one blank between the words on either side: written only
    // before the next character kept, unless that is a blank itself.
    bool breakPending = false;
    // Measures the piece together with the blank owed before it writes either, so a refusal leaves
    // no blank dangling at the end. With maxChars 3, "ab", a line feed and "c" need 2 + 1 + 1 = 4,
    // and the result is "ab".
    const auto put = [&](QStringView piece) {
        const bool blank = breakPending && piece.front() != u' ';
        if (out.size() + piece.size() + (blank ? 1 : 0) > maxChars) return false;
        if (blank) out.append(u' ');
        out.append(piece);
        breakPending = false;
        return true;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Tested before the category, because line feeds and tabs are control characters
        // themselves and would be dropped below, running two words together.
        if (isLineBreakOrTab(c.unicode())) {
            breakPending = !out.isEmpty();
            continue;
        }
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            continue;
        const bool pair = c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        if (c.isSurrogate() && !pair) continue;  // a lone half is not a character
        if (pair) {
            // The pair's own category decides (supplementary format characters exist too).
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            const auto wide = QChar::category(code);
            if (wide != QChar::Other_Control && wide != QChar::Other_Format && !put(QStringView(text).mid(i, 2))) break;
            ++i;
            continue;
        }
        if (!put(QStringView(&text.constData()[i], 1))) break;
    }
    return out;
}

// The first trim keeps blanks in front from using up the limit. The second removes blanks that
// only come to the ends inside plain, after a dropped zero-width mark or where the cut falls
// behind a word.
QString name(const QString& text) { return plain(text.trimmed(), kMaxNameChars).trimmed(); }

namespace {

bool isBidiControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// These are format characters by category, so they must be let through before the category test in
// message.
bool keptFormat(char32_t c) { return c == 0x200C || c == 0x200D || c == 0x200E || c == 0x200F || c == 0x061C; }

}  // namespace

QString message(const QString& text, qsizetype maxChars) {
    QString out;
    out.reserve(std::min(text.size(), maxChars));
    const auto put = [&](const QString& piece) {
        if (out.size() + piece.size() > maxChars) return false;
        out.append(piece);
        return true;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool pair = c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        if (c.isSurrogate() && !pair) continue;  // a lone half is not a character
        const char32_t code = pair ? QChar::surrogateToUcs4(c, text.at(i + 1)) : c.unicode();
        QString piece;
        if (code == u'\r') {
            if (i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
            piece = QStringLiteral("\n");
        } else if (code == u'\n' || code == 0x2028 || code == 0x2029) {
            piece = QStringLiteral("\n");
        } else if (code == u'\t' || keptFormat(code)) {
            piece = QChar(code);
        } else if (isBidiControl(code)) {
            // Eight characters for one: 202e is written in hex and raised to 202E. The put below
            // takes the mark whole or not at all, so a cut cannot leave half of it.
            piece = QStringLiteral("[U+%1]").arg(static_cast<uint>(code), 4, 16, QLatin1Char('0')).toUpper();
        } else {
            const auto category = QChar::category(code);
            if (category == QChar::Other_Control || category == QChar::Other_Format) {
                if (pair) ++i;
                continue;
            }
            piece = pair ? text.mid(i, 2) : QString(c);
        }
        if (pair) ++i;
        if (!put(piece)) break;
    }
    return out;
}

}  // namespace networktext
