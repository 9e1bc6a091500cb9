/*
 * Judges a provisioning answer without changing anything: refusal looks at the kinds of the fields
 * that are given, incomplete at what a session cannot do without. Both prefer the canonical SIP
 * block to the top-level one, stop at the first problem, and say in inSipBlock which part it lies
 * in. The readers incomplete uses turn a value of the wrong kind into a missing one, so only
 * refusal can name such a value as mistyped.
 */
#include "provisioning/answerfields.hpp"

#include <QJsonArray>

namespace answerfields {
namespace {

bool holds(const QJsonValue& v, Expect expect) {
    switch (expect) {
        case Expect::text: return v.isString();
        case Expect::boolean: return v.isBool();
        case Expect::object: return v.isObject();
        case Expect::integer:
        case Expect::port: {
            // JSON numbers arrive as doubles. The bound of 9.0e15 lies just under 2^53, where
            // doubles still hold every whole number exactly, and it matches the one in integer().
            // So 5060 passes as a port, 5060.5 fails for its fraction, and 0 or 65536 passes as an
            // integer but not as a port.
            if (!v.isDouble()) return false;
            const double d = v.toDouble();
            if (d != std::floor(d) || std::fabs(d) > 9.0e15) return false;
            return expect == Expect::integer || (d >= 1 && d <= 65535);
        }
        // An empty list passes; a single item that is no text, null included, fails the whole
        // list.
        case Expect::textList: {
            if (!v.isArray()) return false;
            for (const QJsonValue& item : v.toArray())
                if (!item.isString()) return false;
            return true;
        }
    }
    return false;
}

// Ends the sentence mistyped builds after "is not", hence the articles in the words.
const char* kindName(Expect expect) {
    switch (expect) {
        case Expect::text: return "text";
        case Expect::integer: return "a whole number";
        case Expect::port: return "a port from 1 to 65535";
        case Expect::boolean: return "true or false";
        case Expect::object: return "an object";
        case Expect::textList: return "a list of texts";
    }
    return "";
}

// Shows nothing where it stands (see visible).
bool invisible(char32_t c) {
    // A code point of another category, unassigned and private-use ones included, counts as
    // visible unless the list below names it.
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph: return true;
        default: break;
    }
    // Letters and marks that are shown as nothing all the same: the combining grapheme joiner,
    // the Hangul fillers, the Khmer inherent vowels, the Mongolian and other variation selectors.
    return c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) ||
           c == 0x3164 || c == 0xFFA0 || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

}  // namespace

// One visible character settles it; an empty text never enters the loop and gives false.
bool visible(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        char32_t code = c.unicode();
        // The pair is joined before it is judged, and ++i steps over its low half. U+E0100, for
        // example, is stored as DB40 DD00 and can be matched against the list only as one code
        // point.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            code = QChar::surrogateToUcs4(c, text.at(++i));
        else if (c.isSurrogate())
            continue;  // half a pair is no character
        if (!invisible(code)) return true;
    }
    return false;
}

// The order of `fields`, not that of the answer, decides which problem is named. A "port" given as
// the text "5060" under "provisioning.sip" yields: "provisioning.sip.port" is not a port from 1 to
// 65535.
std::optional<QString> mistyped(const QJsonObject& o, const QString& where, std::initializer_list<Field> fields) {
    for (const Field& f : fields) {
        const auto at = o.constFind(QLatin1String(f.key));
        // The end test must come first, since the iterator may not be dereferenced there.
        if (at == o.constEnd() || at->isNull() || holds(*at, f.expect)) continue;
        return QLatin1Char('"') + (where.isEmpty() ? QString() : where + QLatin1Char('.')) + QLatin1String(f.key) +
               QStringLiteral("\" is not ") + QLatin1String(kindName(f.expect));
    }
    return std::nullopt;
}

std::optional<Refusal> refusal(const QJsonObject& answer) {
    // "provisioning" is checked before it is opened below, because toObject() turns any other kind
    // into an empty object and would hide the mistake.
    if (auto why = mistyped(answer, {}, {{"session_token", Expect::text}, {"extension", Expect::text}, {"provisioning", Expect::object}}))
        return Refusal{false, *why};
    const QJsonValue canonical = answer.value(QLatin1String("provisioning")).toObject().value(QLatin1String("sip"));
    QString where = QStringLiteral("provisioning.sip");
    QJsonObject sip;
    if (canonical.isObject()) {
        sip = canonical.toObject();
    } else if (const QJsonValue legacy = answer.value(QLatin1String("sip")); legacy.isObject()) {
        sip = legacy.toObject();
        where = QStringLiteral("sip");
    } else if (!canonical.isUndefined() && !canonical.isNull()) {
        // Reached only when no legacy object can stand in: a canonical "sip" holding a text is
        // passed over if the top-level "sip" is an object, and refused otherwise. With neither
        // block, `sip` stays empty and the check below finds nothing.
        return Refusal{true, QStringLiteral("\"provisioning.sip\" is not an object")};
    }
    if (auto why = mistyped(sip, where,
                            {{"domain", Expect::text},
                             {"host", Expect::text},
                             {"username", Expect::text},
                             {"password", Expect::text},
                             {"port", Expect::port},
                             {"transport", Expect::text},
                             {"display_name", Expect::text},
                             {"auth_username", Expect::text},
                             {"outbound_proxy", Expect::text}}))
        return Refusal{true, *why};
    return std::nullopt;
}

// Keeps the same order of choice as refusal, so both judge the same block.
std::optional<QJsonObject> sipBlock(const QJsonObject& answer) {
    const QJsonValue canonical = answer.value(QLatin1String("provisioning")).toObject().value(QLatin1String("sip"));
    if (canonical.isObject()) return canonical.toObject();
    const QJsonValue legacy = answer.value(QLatin1String("sip"));
    if (legacy.isObject()) return legacy.toObject();
    return std::nullopt;
}

std::optional<Refusal> incomplete(const QJsonObject& answer, bool refresh) {
    const auto blank = [](const std::optional<QString>& t) { return !t || !visible(*t); };
    if (blank(text(answer, "session_token"))) return Refusal{false, QStringLiteral("\"session_token\" is missing or blank")};
    const std::optional<QJsonObject> sip = sipBlock(answer);
    if (!sip) {
        if (refresh) return std::nullopt;
        return Refusal{true, QStringLiteral("no SIP block")};
    }
    // A "domain" given as text stands, even empty: "host" is read only without one.
    const QJsonValue domainValue = sip->value(QLatin1String("domain"));
    // An empty "domain" beside a filled "host" is therefore refused as blank, while a null or
    // absent "domain" lets "host" be read.
    const std::optional<QString> domain = domainValue.isString() ? domainValue.toString() : text(*sip, "host");
    if (blank(domain)) return Refusal{true, QStringLiteral("the SIP domain is missing or blank")};
    if (blank(text(*sip, "username"))) return Refusal{true, QStringLiteral("the SIP user name is missing or blank")};
    // An absent or null transport is accepted, "tls" passes in any case, and an empty text is
    // refused like any unknown name. The quoted value is cut to 32 characters to keep the reason
    // short.
    if (const auto given = text(*sip, "transport"); given && !transport(*given))
        return Refusal{true, QStringLiteral("the SIP transport \"") + given->left(32) + QStringLiteral("\" is not UDP, TCP or TLS")};
    return std::nullopt;
}

}  // namespace answerfields
