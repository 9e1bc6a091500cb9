#include "shell/callurls.hpp"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace callurls {

namespace {
// A phone number's parameters (";ext=", ";phone-context=") and any query ("?") are not part
// of what is dialled: their digits would call another number.
QString cutParameters(QString text) {
    const qsizetype at = text.indexOf(QRegularExpression(QStringLiteral("[;?]")));
    if (at >= 0) text.truncate(at);
    return text;
}

// What a browser hands over is percent-encoded ("%20" for a blank, "%2B" for a plus sign):
// decode it before the dialable characters are picked, or the escapes' hex digits are dialled.
QString callCandidate(const QString& text) {
    return QUrl::fromPercentEncoding(cutParameters(text).toUtf8());
}
}  // namespace

QString dialableNumber(const QString& text) {
    QString out;
    const QList<uint> points = text.toUcs4();
    for (const uint c : points) {
        if (c == '+' || c == '*' || c == '#') {
            out += QChar(c);
            continue;
        }
        if (!QChar::isNumber(c)) continue;
        const int value = QChar::digitValue(c);
        if (value >= 0 && value <= 9) out += QChar(u'0' + value);
    }
    return out;
}

QString schemeForLog(const QString& url) {
    const qsizetype colon = url.indexOf(u':');
    return (colon < 0 ? url : url.left(colon)).toLower();
}

QString tokenPrefix(const QString& token) { return token.left(8); }

bool verbActs(const QString& verb) {
    return verb == QLatin1String("call") || verb == QLatin1String("answer") || verb == QLatin1String("hangupall") ||
           verb == QLatin1String("transfer");
}

Command parseCommand(const QString& url) {
    // "talvane:verb/arg" and "talvane://verb/arg" read alike; an argument holding "/" stays whole.
    QString rest = url.mid(8);
    qsizetype at = 0;
    while (at < rest.size() && rest[at] == u'/') ++at;
    rest = rest.mid(at);
    Command c;
    const qsizetype slash = rest.indexOf(u'/');
    c.verb = (slash < 0 ? rest : rest.left(slash)).toLower();
    if (slash >= 0) c.argument = rest.mid(slash + 1);
    return c;
}

QString commandNumber(const QString& argument) {
    const QString number = dialableNumber(callCandidate(argument));
    return number.size() > kMaxCommandDigits ? QString() : number;
}

Route route(const QString& url) {
    if (url.startsWith(QLatin1String("tel:"))) return Dial{dialableNumber(callCandidate(url.mid(4)))};
    if (url.startsWith(QLatin1String("sip:"))) {
        QString user = url.mid(4);
        if (const qsizetype at = user.indexOf(u'@'); at >= 0) user.truncate(at);
        return Dial{dialableNumber(callCandidate(user))};
    }
    if (url.startsWith(QLatin1String("callto:"))) return Dial{dialableNumber(callCandidate(url.mid(7)))};
    if (url.startsWith(QLatin1String("talvane-phone://"))) {
        const QUrl parsed(url, QUrl::StrictMode);
        Provision p;
        if (!parsed.isValid() || parsed.host() != QLatin1String("provision") || !parsed.hasQuery()) return p;
        const QUrlQuery query(parsed);
        for (const auto& [key, value] : query.queryItems(QUrl::FullyEncoded)) {
            if (key != QLatin1String("token")) continue;
            p.token = value;
            break;
        }
        return p;
    }
    if (url.startsWith(QLatin1String("talvane:"))) return parseCommand(url);
    return Dial{};
}

}  // namespace callurls
