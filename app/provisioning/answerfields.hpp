#pragma once
// How provisioning answers are read. A field the session, the stored configuration or the SIP
// account is made of must be of its kind when it is given, or the answer is refused whole
// before anything is applied (`refusal`); elsewhere a value of another JSON type than expected
// counts as missing, so that field keeps what was stored. JSON null is a missing value.
#include "settings/models/enums.hpp"

#include <QJsonObject>
#include <QString>

#include <cmath>
#include <initializer_list>
#include <optional>

namespace answerfields {

inline std::optional<QString> text(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

// A number without a fraction.
inline std::optional<qint64> integer(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<qint64>(d);
}

// A port: an integer from 1 to 65535, else the fallback.
inline int port(const QJsonObject& o, const char* key, int fallback) {
    const auto v = integer(o, key);
    return v && *v > 0 && *v <= 65535 ? static_cast<int>(*v) : fallback;
}

inline std::optional<bool> boolean(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

inline std::optional<QJsonObject> object(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isObject()) return std::nullopt;
    return v.toObject();
}

// "UDP", "TCP" or "TLS" in any case; none for any other text, which names no transport this
// phone has (an account made of it would register over UDP where the administrator chose
// another).
inline std::optional<TransportType> transport(const QString& given) {
    const QString upper = given.toUpper();
    if (upper == QLatin1String("UDP")) return TransportType::udp;
    if (upper == QLatin1String("TCP")) return TransportType::tcp;
    if (upper == QLatin1String("TLS")) return TransportType::tls;
    return std::nullopt;
}

// Whether a text holds a character a person could see. Controls, format characters (the
// zero-width space and joiners, the word joiner, the byte-order mark, direction controls, tag
// characters), blanks of any width, line breaks, and the fillers and variation selectors that
// show as nothing do not count: a value made of them only is as good as empty. The text
// itself is left as it is.
bool visible(const QString& text);

// The answer's "sip" block in use: the canonical one ("provisioning" → "sip"), else the legacy
// top-level one; none when neither is an object.
std::optional<QJsonObject> sipBlock(const QJsonObject& answer);

// What a field must hold when it is given and not null.
enum class Expect { text, integer, port, boolean, object, textList };
struct Field {
    const char* key;
    Expect expect;
};

// The first of `fields` present in `o` with a value that is neither null nor of its kind, as
// a sentence naming it under `where` ("provisioning.sip"); none when all are of their kinds.
std::optional<QString> mistyped(const QJsonObject& o, const QString& where, std::initializer_list<Field> fields);

// Why an answer is refused whole: its session token, extension, "provisioning" object or the
// SIP block in use (canonical, else the legacy top-level one) holds a value of another kind.
struct Refusal {
    bool inSipBlock;
    QString reason;
};
std::optional<Refusal> refusal(const QJsonObject& answer);

// Why an answer that makes a session is refused whole for what it lacks: a session token that
// is missing or blank (holds no visible character), a SIP block without a domain (or host) or
// user name that holds one, or a transport that is none of the three. A session stored without
// its token would be sent on as an empty Bearer token and never be removed again by its
// revocation; so nothing of such an answer is stored. `refresh`: the session exists already and the answer need not
// carry a SIP block (one that it carries is checked all the same).
std::optional<Refusal> incomplete(const QJsonObject& answer, bool refresh);

}  // namespace answerfields
