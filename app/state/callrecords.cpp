/*
 * Converts a pop-up card's labelled row and a call's direction to and from JSON, and hashes the
 * row. Both decoders return nothing on bad input and hand the reason to json::setError, so a
 * caller gets either a whole value or none.
 */
#include "state/callrecords.hpp"

#include "settings/models/json.hpp"

std::optional<DisplayField> DisplayField::fromJson(const QJsonValue& v, QString* error) {
    if (!v.isObject()) {
        json::setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    json::Strict r(v.toObject());
    DisplayField field;
    field.label = r.string("label");
    field.value = r.string("value");
    field.icon = r.optString("icon");
    field.color = r.optString("color");
    // The reads above leave their trouble in the reader, so one check after the last covers all
    // four.
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    return field;
}

QJsonObject DisplayField::toJson() const {
    QJsonObject o{{"label", label}, {"value", value}};
    if (icon) o.insert("icon", *icon);
    if (color) o.insert("color", *color);
    return o;
}

size_t qHash(const DisplayField& field, size_t seed) {
    // Presence is hashed apart from the text, so an absent icon and an empty one differ
    // here as they do in equality.
    const auto optional = [](const std::optional<QString>& text) {
        // The leading mark keeps the cases apart: absent becomes "0", an empty text "1", and "red"
        // becomes "1red".
        return text ? QStringLiteral("1") + *text : QStringLiteral("0");
    };
    return qHashMulti(seed, field.label, field.value, optional(field.icon), optional(field.color));
}

QJsonValue callDirectionToJson(CallDirection direction) { return rawValue(direction); }

std::optional<CallDirection> callDirectionFromJson(const QJsonValue& v, QString* error) {
    if (!v.isString()) {
        json::setError(error, QStringLiteral("expected a string"));
        return std::nullopt;
    }
    auto direction = fromRawValue<CallDirection>(v.toString());
    if (!direction) json::setError(error, QStringLiteral("data corrupted: unknown direction '") + v.toString() + "'");
    return direction;
}
