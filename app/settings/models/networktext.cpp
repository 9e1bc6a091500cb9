#include "settings/models/networktext.hpp"

namespace networktext {

QString plain(const QString& text, qsizetype maxChars) {
    QString out;
    out.reserve(std::min(text.size(), maxChars));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            continue;
        const bool pair = c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        if (c.isSurrogate() && !pair) continue;  // a lone half is not a character
        const qsizetype width = pair ? 2 : 1;
        if (out.size() + width > maxChars) break;
        if (pair) {
            // The pair's own category decides (supplementary format characters exist too).
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            const auto wide = QChar::category(code);
            if (wide != QChar::Other_Control && wide != QChar::Other_Format) out.append(text.mid(i, 2));
            ++i;
            continue;
        }
        out.append(c);
    }
    return out;
}

QString name(const QString& text) { return plain(text.trimmed(), kMaxNameChars).trimmed(); }

}  // namespace networktext
