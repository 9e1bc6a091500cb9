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
