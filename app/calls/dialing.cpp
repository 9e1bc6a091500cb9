/*
 * Turns typed text into SIP targets in two stages for a call and one for a transfer. dialledNumber
 * first lets typedAddress claim anything with a scheme or an '@', and only the rest is cleaned and
 * passed through the dial rules; callTargetUri then adds the account's domain and port.
 * transferTargetUri takes the same first step but skips the dial rules. The functions keep no
 * state and report a refusal as the error of a std::expected, so a caller has to test the result
 * before using it.
 */
#include "calls/dialing.hpp"

// Judges by Unicode category, so digits of other scripts and signs such as '²' count as well as 0
// to 9. "+49 (30) 12-34" keeps "+49301234".
bool isDialChar(QChar c) {
    const auto category = c.category();
    return category == QChar::Number_DecimalDigit || category == QChar::Number_Letter ||
           category == QChar::Number_Other || c == u'+' || c == u'*' || c == u'#';
}

namespace {

// Both prefixes are needed: "sips:" does not begin with "sip:", since its fourth character is an
// 's'.
bool hasScheme(const QString& text) {
    return text.startsWith(QStringLiteral("sip:"), Qt::CaseInsensitive) ||
           text.startsWith(QStringLiteral("sips:"), Qt::CaseInsensitive);
}

// Characters that would end a URI inside a header or open another one.
bool unfitInUri(QChar c) {
    return c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
           c == u'<' || c == u'>' || c == u'"';
}

// Spelled out as ASCII ranges because QChar's own letter test would also accept letters of other
// scripts.
bool isHostChar(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' ||
           c == u'_';
}

// Why the server part of an address ("pbx.example.com", "10.0.0.1:5080", "[::1]:5061") is none,
// or the empty text.
QString serverProblem(const QString& server) {
    // A leading colon means a port without a host, as in "1002@:5060". Refusing it here also means
    // the unbracketed branch below never sees an empty host.
    if (server.isEmpty() || server.startsWith(u':')) return QStringLiteral("it names no server");
    // addressProblem splits at the first '@', so "1002@a@b" arrives here as "a@b".
    if (server.contains(u'@')) return QStringLiteral("it names more than one server (one @ only: user@server)");
    QString host = server;
    QString port;
    bool hasPort = false;
    // An IPv6 address has colons of its own; the brackets tell them apart from the colon before
    // the port. "[::1]:5061" gives close = 4, host "::1", after ":5061" and port "5061".
    if (server.startsWith(u'[')) {
        const qsizetype close = server.indexOf(u']');
        if (close < 0) return QStringLiteral("its server address ") + server + QStringLiteral(" lacks its closing ]");
        host = server.mid(1, close - 1);
        const QString after = server.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(u':'))
            return QStringLiteral("its server ") + server + QStringLiteral(" is not a name or address");
        hasPort = !after.isEmpty();
        port = after.mid(1);
        // Tests only which characters occur (digits, a to f, colons and dots), not how they are
        // grouped.
        for (const QChar c : host)
            if (!c.isDigit() && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F') && c != u':' && c != u'.')
                return QStringLiteral("its server ") + server + QStringLiteral(" is not a name or address");
        if (host.isEmpty()) return QStringLiteral("it names no server");
    } else {
        // Splits at the first colon, so "pbx:50:60" yields the port "50:60", which the digit test
        // below refuses.
        const qsizetype colon = server.indexOf(u':');
        if (colon >= 0) {
            host = server.left(colon);
            port = server.mid(colon + 1);
            hasPort = true;
        }
        for (const QChar c : host)
            if (!isHostChar(c)) return QStringLiteral("its server ") + server + QStringLiteral(" is not a name or address");
    }
    if (hasPort) {
        if (port.isEmpty()) return QStringLiteral("its port after the colon is missing");
        bool number = !port.isEmpty();
        for (const QChar c : port) number = number && c >= u'0' && c <= u'9';
        // The length limit keeps toInt within range: five digits give at most 99999. A longer or
        // non-numeric port becomes 0 and falls to the same range test, so "999999" and "50a" are
        // refused alike.
        const int value = number && port.size() <= 5 ? port.toInt() : 0;
        if (value < 1 || value > 65535) return QStringLiteral("its port ") + port + QStringLiteral(" is not a number from 1 to 65535");
    }
    return {};
}

// Why a "sip:" or "sips:" address cannot be called, or the empty text.
QString addressProblem(const QString& uri) {
    for (const QChar c : uri)
        if (unfitInUri(c)) return QStringLiteral("it contains blanks, control characters or brackets");
    // Expects the scheme to be present already: the first colon is taken as the scheme's, and
    // everything up to it is skipped.
    const qsizetype colon = uri.indexOf(u':');
    const QString rest = uri.mid(colon + 1);
    // Covers both a missing '@' (-1) and one with nothing before it (0), so "sip:pbx.example.com"
    // and "sip:@pbx" get the same answer.
    const qsizetype at = rest.indexOf(u'@');
    if (at <= 0) return QStringLiteral("it names no user");
    QString server = rest.mid(at + 1);
    // Parameters and headers are not part of the server: "pbx:5061;transport=tls?a=b" is cut to
    // "pbx:5061". The search starts after the '@', so a ';' in the user part is left alone.
    for (const QChar end : {u';', u'?'})
        if (const qsizetype cut = server.indexOf(end); cut >= 0) server = server.left(cut);
    return serverProblem(server);
}

QString quoted(const QString& text) { return u'\'' + text + u'\''; }

// Narrower than unfitInUri: blanks, angle brackets and quotes pass.
bool isControl(QChar c) {
    const auto category = c.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
}

}  // namespace

QString cleanDialledDigits(const QString& destination) {
    QString out;
    for (const QChar c : destination)
        if (isDialChar(c)) out += c;
    return out;
}

// Has three outcomes: nullopt sends the caller on to treat the text as a number or name, an error
// means it was meant as an address but is malformed, and a value is the finished URI. The error is
// the quoted text and reason alone; callers put "Cannot call" or "Cannot transfer to" in front.
std::optional<std::expected<QString, QString>> typedAddress(const QString& destination) {
    const QString written = destination.trimmed();
    if (!hasScheme(written) && !written.contains(u'@')) return std::nullopt;
    // The scheme has to be added before the check. In a bare "1002@pbx:5080" addressProblem would
    // take the port's colon for the scheme's and find no user.
    const QString uri = hasScheme(written) ? written : QStringLiteral("sip:") + written;
    if (const QString problem = addressProblem(uri); !problem.isEmpty())
        return std::unexpected(quoted(written) + QStringLiteral(": ") + problem + u'.');
    return uri;
}

// applyDialRules must hold a callable, since calling an empty std::function throws. It is reached
// only by text that is neither an address nor contains a letter.
std::expected<QString, QString> dialledNumber(const QString& destination,
                                              const std::function<QString(const QString&)>& applyDialRules) {
    const QString written = destination.trimmed();
    // An address is dialled as written: the cleaning would keep only its digits and call
    // someone else (or "sip:@domain").
    if (auto address = typedAddress(written)) {
        if (!*address) return std::unexpected(QStringLiteral("Cannot call ") + address->error());
        return **address;
    }
    // Letters are refused before the cleaning, which would turn "anna2" into "2" and ring another
    // extension.
    for (const QChar c : written) {
        if (c.isLetter()) {
            return std::unexpected(QStringLiteral("Cannot call ") + quoted(written) +
                                   QStringLiteral(": a name without a server is not a number. Dial a number, or a SIP "
                                                  "address such as sip:") +
                                   written + QStringLiteral("@pbx.example.com."));
        }
    }
    // The result of the rules is checked afresh below, because they may return nothing, a number
    // or a complete SIP address.
    const QString dialled = applyDialRules(cleanDialledDigits(written));
    if (dialled.trimmed().isEmpty())
        return std::unexpected(QStringLiteral("Nothing to dial: ") + quoted(written) + QStringLiteral(" has no digits."));
    if (hasScheme(dialled)) {
        if (const QString problem = addressProblem(dialled); !problem.isEmpty())
            return std::unexpected(QStringLiteral("Cannot call ") + quoted(dialled) + QStringLiteral(" (after the dial rules): ") +
                                   problem + u'.');
    } else {
        // callTargetUri later puts this text in front of "@domain". An '@' in it would add a
        // second server, and a ';' or '?' would start parameters or headers in the middle of the
        // URI.
        for (const QChar c : dialled)
            if (unfitInUri(c) || c == u'@' || c == u';' || c == u'?')
                return std::unexpected(QStringLiteral("Cannot call ") + quoted(dialled) +
                                       QStringLiteral(" (after the dial rules): it is not a number."));
    }
    return dialled;
}

std::expected<QString, QString> callTargetUri(const QString& dialled, const QString& domain, int port) {
    // An address already names its server, so domain and port are ignored for it. It is checked
    // again here, so this function does not depend on its caller having done so.
    if (dialled.startsWith(QStringLiteral("sip:"), Qt::CaseInsensitive) ||
        dialled.startsWith(QStringLiteral("sips:"), Qt::CaseInsensitive)) {
        if (const QString problem = addressProblem(dialled); !problem.isEmpty())
            return std::unexpected(QStringLiteral("Cannot call ") + quoted(dialled) + QStringLiteral(": ") + problem + u'.');
        return dialled;
    }
    if (dialled.isEmpty()) return std::unexpected(QStringLiteral("Nothing to dial."));
    const QString host = domain.trimmed();
    if (host.isEmpty()) return std::unexpected(QStringLiteral("The account has no server domain to call through."));
    auto target = sipUserUri(dialled, host);
    // The errors of sipUserUri already end in a full stop, unlike those of addressProblem, so none
    // is appended.
    if (!target) return std::unexpected(QStringLiteral("Cannot call ") + quoted(dialled) + QStringLiteral(": ") + target.error());
    // 5060 is SIP's default port and is left out: port 5080 gives "sip:100@pbx:5080", port 5060
    // just "sip:100@pbx".
    if (port != 5060) *target += u':' + QString::number(port);
    return target;
}

bool holdsControlCharacters(const QString& text) {
    for (const QChar c : text)
        if (isControl(c)) return true;
    return false;
}

// Looks only for empty parts and control characters. Signs with a meaning in a URI, such as ';' or
// '@', are tested in dialledNumber.
std::expected<QString, QString> sipUserUri(const QString& user, const QString& host) {
    if (user.isEmpty()) return std::unexpected(QStringLiteral("it names no user."));
    if (host.isEmpty()) return std::unexpected(QStringLiteral("it names no host."));
    if (holdsControlCharacters(user)) return std::unexpected(QStringLiteral("it contains control characters."));
    if (holdsControlCharacters(host)) return std::unexpected(QStringLiteral("its server contains control characters."));
    return QStringLiteral("sip:") + user + u'@' + host;
}

std::expected<QString, QString> transferTargetUri(const QString& to, const QString& domain) {
    const QString written = to.trimmed();
    if (auto address = typedAddress(written)) {
        if (!*address) return std::unexpected(QStringLiteral("Cannot transfer to ") + address->error());
        return **address;
    }
    if (written.isEmpty()) return std::unexpected(QStringLiteral("Type the number or address to transfer to."));
    // A number keeps its digits (blanks and dashes are how people write it); a name, such as
    // an extension's user name, goes as written.
    bool letters = false;
    // One letter is enough to make the whole text a name: "10-02" becomes "1002", while "anna-2"
    // keeps its dash and digit.
    for (const QChar c : written) letters = letters || c.isLetter();
    const QString user = letters ? written : cleanDialledDigits(written);
    if (user.isEmpty())
        return std::unexpected(QStringLiteral("Cannot transfer to ") + quoted(written) + QStringLiteral(": it has no digits."));
    // A ':' is refused too, as it would separate a password from the user. An '@' needs no test,
    // since typedAddress has already claimed any text containing one.
    for (const QChar c : user)
        if (unfitInUri(c) || c == u';' || c == u'?' || c == u':')
            return std::unexpected(QStringLiteral("Cannot transfer to ") + quoted(written) +
                                   QStringLiteral(": a name holds no blanks or punctuation. Type a number, an extension "
                                                  "or an address such as 1002@pbx.example.com."));
    const QString server = domain.trimmed();
    if (server.isEmpty()) return std::unexpected(QStringLiteral("The account has no server domain to transfer through."));
    return QStringLiteral("sip:") + user + u'@' + server;
}
