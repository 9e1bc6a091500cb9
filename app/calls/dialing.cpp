#include "calls/dialing.hpp"

bool isDialChar(QChar c) {
    const auto category = c.category();
    return category == QChar::Number_DecimalDigit || category == QChar::Number_Letter ||
           category == QChar::Number_Other || c == u'+' || c == u'*' || c == u'#';
}

namespace {

bool hasScheme(const QString& text) {
    return text.startsWith(QStringLiteral("sip:"), Qt::CaseInsensitive) ||
           text.startsWith(QStringLiteral("sips:"), Qt::CaseInsensitive);
}

// Characters that would end a URI inside a header or open another one.
bool unfitInUri(QChar c) {
    return c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
           c == u'<' || c == u'>' || c == u'"';
}

// Why a "sip:" or "sips:" address cannot be called, or the empty text.
QString addressProblem(const QString& uri) {
    for (const QChar c : uri)
        if (unfitInUri(c)) return QStringLiteral("it contains blanks, control characters or brackets");
    const qsizetype colon = uri.indexOf(u':');
    const QString rest = uri.mid(colon + 1);
    const qsizetype at = rest.indexOf(u'@');
    if (at <= 0) return QStringLiteral("it names no user");
    QString host = rest.mid(at + 1);
    host = host.left(host.indexOf(u';') < 0 ? host.size() : host.indexOf(u';'));
    if (host.isEmpty() || host.startsWith(u':')) return QStringLiteral("it names no host");
    return {};
}

QString quoted(const QString& text) { return u'\'' + text + u'\''; }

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

std::expected<QString, QString> dialledNumber(const QString& destination,
                                              const std::function<QString(const QString&)>& applyDialRules) {
    const QString written = destination.trimmed();
    // An address is dialled as written: the cleaning would keep only its digits and call
    // someone else (or "sip:@domain").
    if (hasScheme(written) || written.contains(u'@')) {
        const QString uri = hasScheme(written) ? written : QStringLiteral("sip:") + written;
        if (const QString problem = addressProblem(uri); !problem.isEmpty())
            return std::unexpected(QStringLiteral("Cannot call ") + quoted(written) + QStringLiteral(": ") + problem + u'.');
        return uri;
    }
    for (const QChar c : written) {
        if (c.isLetter()) {
            return std::unexpected(QStringLiteral("Cannot call ") + quoted(written) +
                                   QStringLiteral(": a name without a server is not a number. Dial a number, or a SIP "
                                                  "address such as sip:") +
                                   written + QStringLiteral("@pbx.example.com."));
        }
    }
    const QString dialled = applyDialRules(cleanDialledDigits(written));
    if (dialled.trimmed().isEmpty())
        return std::unexpected(QStringLiteral("Nothing to dial: ") + quoted(written) + QStringLiteral(" has no digits."));
    if (hasScheme(dialled)) {
        if (const QString problem = addressProblem(dialled); !problem.isEmpty())
            return std::unexpected(QStringLiteral("Cannot call ") + quoted(dialled) + QStringLiteral(" (after the dial rules): ") +
                                   problem + u'.');
    } else {
        for (const QChar c : dialled)
            if (unfitInUri(c) || c == u'@' || c == u';' || c == u'?')
                return std::unexpected(QStringLiteral("Cannot call ") + quoted(dialled) +
                                       QStringLiteral(" (after the dial rules): it is not a number."));
    }
    return dialled;
}

std::expected<QString, QString> callTargetUri(const QString& dialled, const QString& domain, int port) {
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
    if (!target) return std::unexpected(QStringLiteral("Cannot call ") + quoted(dialled) + QStringLiteral(": ") + target.error());
    if (port != 5060) *target += u':' + QString::number(port);
    return target;
}

bool holdsControlCharacters(const QString& text) {
    for (const QChar c : text)
        if (isControl(c)) return true;
    return false;
}

std::expected<QString, QString> sipUserUri(const QString& user, const QString& host) {
    if (user.isEmpty()) return std::unexpected(QStringLiteral("it names no user."));
    if (host.isEmpty()) return std::unexpected(QStringLiteral("it names no host."));
    if (holdsControlCharacters(user)) return std::unexpected(QStringLiteral("it contains control characters."));
    if (holdsControlCharacters(host)) return std::unexpected(QStringLiteral("its server contains control characters."));
    return QStringLiteral("sip:") + user + u'@' + host;
}
