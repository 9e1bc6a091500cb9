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

std::optional<QList<IvrStep>> IvrStep::parse(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    const QJsonArray list = value.toArray();
    for (const QJsonValue& element : list)
        if (!element.isObject()) return std::nullopt;
    QList<IvrStep> steps;
    for (const QJsonValue& element : list) {
        const QJsonObject o = element.toObject();
        const QJsonValue context = o.value(QLatin1String("ivr_context"));
        const QJsonValue selection = o.value(QLatin1String("ivr_selection"));
        IvrStep step;
        step.context = context.isString() ? context.toString() : QString();
        step.selection = selection.isString() ? selection.toString() : QString();
        if (step.context.isEmpty() && step.selection.isEmpty()) continue;
        if (const QJsonValue name = o.value(QLatin1String("ivr_name")); name.isString()) step.name = name.toString();
        steps.push_back(std::move(step));
    }
    if (steps.isEmpty()) return std::nullopt;
    return steps;
}

QJsonObject IvrStep::toJson() const {
    QJsonObject o{{"context", context}, {"selection", selection}};
    if (name) o.insert("name", *name);
    return o;
}
