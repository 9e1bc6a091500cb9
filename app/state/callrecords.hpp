#pragma once
// Small values that travel with a call's exchange and CRM data: a labelled row of CRM data
// for a pop-up card, and the JSON form of a call's direction. (The IVR step lives with the
// call models, which the history file already stores.)
#include "settings/models/enums.hpp"

#include <QHashFunctions>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// One labelled row of CRM data shown on a pop-up card. An absent icon or colour never
// equals a present one, even an empty one.
struct DisplayField {
    QString label;
    QString value;
    std::optional<QString> icon;
    std::optional<QString> color;

    // "label" and "value" are required texts; "icon" and "color" are left out when absent
    // and, when present, must be texts (null counts as absent).
    static std::optional<DisplayField> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const DisplayField&) const = default;
};

size_t qHash(const DisplayField& field, size_t seed = 0);

// A direction's JSON form is its raw text alone; any other text, letter case included,
// or a value that is not text, is a decoding error.
QJsonValue callDirectionToJson(CallDirection direction);
std::optional<CallDirection> callDirectionFromJson(const QJsonValue& v, QString* error = nullptr);
