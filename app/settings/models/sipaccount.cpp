/*
 * Turns an account into JSON and back, tidies its texts and reads an SRTP word. fromJson takes
 * texts as they stand and does not call sanitized, so a caller who wants the tidy form asks for it
 * and uses the returned copy. The text helpers walk whole code points, not UTF-16 units, so a
 * character stored as a surrogate pair is classified as one.
 */
#include "settings/models/sipaccount.hpp"

#include "settings/models/json.hpp"
#include "settings/models/text.hpp"

namespace {

bool isControlOrFormat(char32_t c) {
    const auto category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

// Tab is named apart because its category is control, not space separator. clean has already
// removed it, so this matters to srtpModeFromConfigValue, which trims without cleaning.
bool isTrimmedBlank(char32_t c) {
    return c == U'\t' || QChar::category(c) == QChar::Separator_Space;
}

QString clean(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (char32_t c : text.toUcs4())
        if (!isControlOrFormat(c)) out.append(QString::fromUcs4(&c, 1));
    return out;
}

QString trim(const QString& text) {
    const auto scalars = text.toUcs4();
    qsizetype begin = 0, end = scalars.size();
    while (begin < end && isTrimmedBlank(scalars[begin])) ++begin;
    while (end > begin && isTrimmedBlank(scalars[end - 1])) --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()) + begin, end - begin);
}

}  // namespace

std::optional<SIPAccount> SIPAccount::fromJson(const QJsonValue& v, QString* error) {
    if (!v.isObject()) {
        json::setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    const QJsonObject o = v.toObject();
    json::Strict strict(o);
    SIPAccount a;
    a.id = strict.uuid("id");
    // Checked before the other keys are read, so a bad id returns the reader's own error and no
    // half-filled account.
    if (!strict.ok()) {
        json::setError(error, strict.error());
        return std::nullopt;
    }
    const json::Lenient r(o);
    a.name = r.string("name", {});
    a.username = r.string("username", {});
    a.authUsername = r.string("authUsername", {});
    a.password = secrets::fromJson(r.value("password"));
    a.domain = r.string("domain", {});
    a.port = r.integer("port", 5060);
    a.transport = r.enumValue("transport", TransportType::udp);
    a.outboundProxy = r.string("outboundProxy", {});
    a.outboundProxyPort = r.integer("outboundProxyPort", 0);
    a.enabled = r.boolean("enabled", true);
    a.isDefault = r.boolean("isDefault", false);
    a.isProvisioned = r.boolean("isProvisioned", false);
    if (auto text = r.optString("srtpMode")) a.srtpMode = fromRawValue<SRTPMode>(*text);
    return a;
}

QJsonObject SIPAccount::toJson() const {
    QJsonObject o{
        {"id", json::uuidText(id)},
        {"name", name},
        {"username", username},
        {"authUsername", authUsername},
        {"password", secrets::jsonValue(password)},
        {"domain", domain},
        {"port", port},
        {"transport", rawValue(transport)},
        {"outboundProxy", outboundProxy},
        {"outboundProxyPort", outboundProxyPort},
        {"enabled", enabled},
        {"isDefault", isDefault},
        {"isProvisioned", isProvisioned},
    };
    // An unset mode leaves the key out and so reads back as unset, which stays distinct from a
    // stored disabled.
    if (srtpMode) o.insert("srtpMode", rawValue(*srtpMode));
    return o;
}

SIPAccount SIPAccount::sanitized() const {
    SIPAccount copy = *this;
    copy.name = trim(clean(name));
    copy.username = trim(clean(username));
    copy.authUsername = trim(clean(authUsername));
    copy.outboundProxy = trim(clean(outboundProxy));
    copy.password = password.without(isControlOrFormat);
    const QString host = trim(clean(domain));
    copy.domain = host;
    // Just two non-empty pieces count as host and port: "pbx:5070" gives domain "pbx" and port
    // 5070. An IPv6 literal such as "::1" has more pieces and stays whole.
    const QStringList pieces = host.split(u':');
    if (pieces.size() == 2 && !pieces[0].isEmpty() && !pieces[1].isEmpty()) {
        // For "pbx:70000" or "pbx:sip" this fails: the domain keeps the whole text and the port
        // its earlier value.
        if (const auto port = text::decimal(pieces[1]); port && *port >= 1 && *port <= 65535) {
            copy.domain = pieces[0];
            copy.port = static_cast<int>(*port);
        }
    }
    return copy;
}

// Mixes in the fields that the defaulted operator== compares, so equal accounts hash alike. A
// hashed field that equality ignored would break lookups; one left out here would only add
// collisions.
size_t qHash(const SIPAccount& a, size_t seed) {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, a.id);
    seed = combine(seed, a.name);
    seed = combine(seed, a.username);
    seed = combine(seed, a.authUsername);
    seed = combine(seed, a.password);
    seed = combine(seed, a.domain);
    seed = combine(seed, a.port);
    seed = combine(seed, rawValue(a.transport));
    seed = combine(seed, a.outboundProxy);
    seed = combine(seed, a.outboundProxyPort);
    seed = combine(seed, a.enabled);
    seed = combine(seed, a.isDefault);
    seed = combine(seed, a.isProvisioned);
    seed = combine(seed, a.srtpMode ? 1 : 0);
    if (a.srtpMode) seed = combine(seed, rawValue(*a.srtpMode));
    return seed;
}

std::optional<SRTPMode> srtpModeFromConfigValue(const std::optional<QJsonValue>& value) {
    if (!value || !value->isString()) return std::nullopt;
    // Blanks and tabs are trimmed; a line break is not, so it spoils the word.
    const QString word = trim(value->toString()).toLower();
    if (word == u"disabled") return SRTPMode::disabled;
    if (word == u"optional") return SRTPMode::optional;
    // Two words share this mode: " Required" is trimmed and lowered to "required" and gives
    // mandatory.
    if (word == u"mandatory" || word == u"required") return SRTPMode::mandatory;
    // An unknown word gives no mode rather than disabled, so the caller can tell the two apart.
    return std::nullopt;
}
