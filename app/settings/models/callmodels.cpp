#include "settings/models/callmodels.hpp"

#include "settings/models/json.hpp"

std::optional<IvrStep> IvrStep::fromJson(const QJsonValue& v, QString* error) {
    if (!v.isObject()) {
        json::setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    json::Strict r(v.toObject());
    IvrStep step;
    step.context = r.string("context");
    step.name = r.optString("name");
    step.selection = r.string("selection");
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    return step;
}

QJsonObject IvrStep::toJson() const {
    QJsonObject o{{"context", context}, {"selection", selection}};
    if (name) o.insert("name", *name);
    return o;
}
