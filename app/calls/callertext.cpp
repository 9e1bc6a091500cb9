#include "calls/callertext.hpp"
#include <QList>

namespace {

bool isDialChar(QChar c) {
    return c.category() == QChar::Number_DecimalDigit || c.category() == QChar::Number_Letter ||
           c.category() == QChar::Number_Other || c == u'+' || c == u'*' || c == u'#';
}

bool isBracketOrQuote(QChar c) {
    return c == u'<' || c == u'>' || c == u'[' || c == u']' || c == u'(' || c == u')' || c == u'"' || c == u'\'';
}

}  // namespace

QString parseSIPUri(const QString& text) {
    QString s = text.trimmed();
    if (s.size() >= 2 && s.startsWith(u'<') && s.endsWith(u'>')) s = s.mid(1, s.size() - 2);
    const qsizetype scheme = s.indexOf(QStringLiteral("sip:"), 0, Qt::CaseInsensitive);
    if (scheme >= 0) s = s.mid(scheme + 4);
    const qsizetype at = s.indexOf(u'@');
    if (at >= 0) s = s.left(at);
    s.remove(u'<');
    s.remove(u'>');
    return s;
}

QString cleanCallerInfo(const QString& text) {
    QString s = text.trimmed();
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isBracketOrQuote(s[begin])) ++begin;
    while (end > begin && isBracketOrQuote(s[end - 1])) --end;
    s = s.mid(begin, end - begin);
    if (s.size() < 3 || s.contains(u'[')) {
        QString digits;
        for (const QChar c : s)
            if (isDialChar(c)) digits += c;
        if (!digits.isEmpty()) return digits;
    }
    if (!s.isEmpty()) return s;
    return QStringLiteral("Unknown");
}

QString escapedForLog(const QString& text) {
    QString out;
    out.reserve(text.size());
    const auto codepoints = text.toUcs4();
    for (const char32_t c : codepoints) {
        if (c == U'\\') {
            out += QStringLiteral("\\\\");
        } else if (c == U'\n') {
            out += QStringLiteral("\\n");
        } else if (c == U'\r') {
            out += QStringLiteral("\\r");
        } else if (c == U'\t') {
            out += QStringLiteral("\\t");
        } else if (c < 0x20 || c == 0x7f) {
            out += QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QChar(u'0'));
        } else {
            const QChar::Category category = QChar::category(c);
            if (category == QChar::Other_Control || category == QChar::Other_Format ||
                category == QChar::Separator_Line || category == QChar::Separator_Paragraph ||
                category == QChar::Other_Surrogate) {
                out += QStringLiteral("\\u{%1}").arg(static_cast<uint>(c), 4, 16, QChar(u'0'));
            } else {
                out += QString::fromUcs4(&c, 1);
            }
        }
    }
    return out;
}
