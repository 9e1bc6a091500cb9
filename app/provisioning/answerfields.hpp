#pragma once
// How provisioning answers are read: leniently, a value of another JSON type than expected
// counts as missing.
#include "settings/models/enums.hpp"

#include <QJsonObject>
#include <QString>

#include <cmath>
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

// "UDP", "TCP" or "TLS" in any case; anything else is UDP.
inline TransportType transport(const QString& given) {
    const QString upper = given.toUpper();
    if (upper == QLatin1String("TCP")) return TransportType::tcp;
    if (upper == QLatin1String("TLS")) return TransportType::tls;
    return TransportType::udp;
}

}  // namespace answerfields
