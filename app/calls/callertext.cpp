#include "calls/callertext.hpp"
#include <QList>

#include "calls/dialing.hpp"

namespace {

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

namespace {

// The end reasons' case names, which stand in for a reason when the engine had no phrase.
bool isEndReasonName(const QString& reason) {
    static const char* const names[] = {"none",        "localHangup", "remoteHangup", "refused",  "cancelled",
                                        "unreachable", "forkLost",    "abandoned",    "expired"};
    for (const char* n : names)
        if (reason == QLatin1String(n)) return true;
    return false;
}

QString usualPhrase(std::uint32_t status) {
    switch (status) {
    case 400: return QStringLiteral("Bad Request");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 408: return QStringLiteral("Request Timeout");
    case 405: return QStringLiteral("Method Not Allowed");
    case 480: return QStringLiteral("Temporarily Unavailable");
    case 481: return QStringLiteral("Call/Transaction Does Not Exist");
    case 484: return QStringLiteral("Address Incomplete");
    case 486: return QStringLiteral("Busy Here");
    case 487: return QStringLiteral("Request Terminated");
    case 488: return QStringLiteral("Not Acceptable Here");
    case 489: return QStringLiteral("Bad Event");
    case 500: return QStringLiteral("Server Internal Error");
    case 501: return QStringLiteral("Not Implemented");
    case 503: return QStringLiteral("Service Unavailable");
    case 600: return QStringLiteral("Busy Everywhere");
    case 603: return QStringLiteral("Decline");
    case 604: return QStringLiteral("Does Not Exist Anywhere");
    default: return {};
    }
}

}  // namespace

std::optional<QString> callFailureText(std::uint32_t lastStatus, const QString& lastReason) {
    const QString reason = lastReason.trimmed();
    if (lastStatus >= 300) {
        if (lastStatus == 487) return std::nullopt;  // the CANCEL this end sent
        const QString phrase = reason.isEmpty() || isEndReasonName(reason) ? usualPhrase(lastStatus) : reason;
        return phrase.isEmpty() ? QString::number(lastStatus) : QString::number(lastStatus) + u' ' + phrase;
    }
    if (lastStatus != 0) return std::nullopt;
    if (reason.isEmpty() || reason == QLatin1String("unreachable") || reason == QLatin1String("expired"))
        return QStringLiteral("no response — INVITE timed out");
    if (isEndReasonName(reason)) return std::nullopt;
    return reason;
}

QString sipStatusText(std::uint32_t status) {
    const QString phrase = usualPhrase(status);
    return phrase.isEmpty() ? QString::number(status) : QString::number(status) + u' ' + phrase;
}

namespace {

QChar closerOf(QChar opener) {
    switch (opener.unicode()) {
    case u'<': return u'>';
    case u'[': return u']';
    case u'(': return u')';
    default: return opener;  // a quote closes itself
    }
}

bool isOpener(QChar c) { return c == u'<' || c == u'[' || c == u'(' || c == u'"' || c == u'\''; }

// Whether the bracket or quote at `open` is closed by the one at `close`, nothing between them
// closing it first: "(Bob)" yes, "(a) (b)" no.
bool closes(const QString& s, qsizetype open, qsizetype close) {
    const QChar o = s[open];
    const QChar c = closerOf(o);
    if (s[close] != c) return false;
    if (o == c) return s.indexOf(c, open + 1) == close;
    int depth = 0;
    for (qsizetype i = open; i <= close; ++i) {
        if (s[i] == o) ++depth;
        else if (s[i] == c && --depth == 0) return i == close;
    }
    return false;
}

// Whether the bracket or quote at `at` has no partner in the text: a closer no opener before
// it matches, an opener no closer after it matches.
bool unpaired(const QString& s, qsizetype at) {
    const QChar ch = s[at];
    if (ch == u'"' || ch == u'\'') return s.count(ch) % 2 == 1;
    if (isOpener(ch)) {
        for (qsizetype j = s.size() - 1; j > at; --j)
            if (closes(s, at, j)) return false;
        return true;
    }
    for (qsizetype j = 0; j < at; ++j)
        if (isOpener(s[j]) && closerOf(s[j]) == ch && closes(s, j, at)) return false;
    return true;
}

}  // namespace

// Brackets and quotes go from the ends only where they enclose the whole text or stand
// unpaired: "<Bob>" and "\"Bob\"" lose theirs, "Bob (Sales)" and "Ann \"Jo\"" keep theirs.
QString cleanCallerInfo(const QString& text) {
    QString s = text.trimmed();
    while (!s.isEmpty()) {
        const qsizetype last = s.size() - 1;
        if (last > 0 && isOpener(s[0]) && closes(s, 0, last)) {
            s = s.mid(1, last - 1).trimmed();
        } else if (isBracketOrQuote(s[0]) && unpaired(s, 0)) {
            s = s.mid(1).trimmed();
        } else if (isBracketOrQuote(s[last]) && unpaired(s, last)) {
            s = s.left(last).trimmed();
        } else {
            break;
        }
    }
    if (s.size() < 3 || s.contains(u'[')) {
        QString digits;
        for (const QChar c : s)
            if (isDialChar(c)) digits += c;
        if (!digits.isEmpty()) return digits;
    }
    if (!s.isEmpty()) return s;
    return QStringLiteral("Unknown");
}
