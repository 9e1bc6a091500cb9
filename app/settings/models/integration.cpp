#include "settings/models/integration.hpp"

#include "settings/models/json.hpp"
#include "settings/models/secret.hpp"

IntegrationConfig::IntegrationConfig(QUuid id_, IntegrationType type_, QString name_, bool enabled_,
                                     QMap<QString, SecretText> settings_, bool managed,
                                     bool overridden)
    : id(id_), type(type_), name(name_.isEmpty() ? rawValue(type_) : std::move(name_)),
      enabled(enabled_), settings(std::move(settings_)), managedByProvisioning(managed),
      credentialsOverridden(overridden) {}

std::optional<IntegrationConfig> IntegrationConfig::fromJson(const QJsonValue& v, QString* error) {
    if (!v.isObject()) {
        json::setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    const QJsonObject o = v.toObject();
    json::Strict r(o);
    IntegrationConfig c;
    c.id = r.uuid("id");
    c.type = r.enumValue<IntegrationType>("type");
    c.name = r.string("name");
    c.enabled = r.boolean("enabled");
    const QJsonValue settings = r.required("settings");
    if (r.ok()) {
        if (!settings.isObject()) {
            r.fail("settings", QStringLiteral("expected an object"));
        } else {
            const QJsonObject map = settings.toObject();
            for (auto it = map.begin(); it != map.end() && r.ok(); ++it) {
                if (!it.value().isString()) r.fail("settings", QStringLiteral("expected a string for ") + it.key());
                else c.settings.insert(it.key(), secrets::fromJson(it.value()));
            }
        }
    }
    c.managedByProvisioning = r.optBool("managedByProvisioning").value_or(false);
    c.credentialsOverridden = r.optBool("credentialsOverridden").value_or(false);
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    return c;
}

QJsonObject IntegrationConfig::toJson() const {
    QJsonObject map;
    for (auto it = settings.begin(); it != settings.end(); ++it) map.insert(it.key(), secrets::jsonValue(it.value()));
    return QJsonObject{
        {"id", json::uuidText(id)},
        {"type", rawValue(type)},
        {"name", name},
        {"enabled", enabled},
        {"settings", map},
        {"managedByProvisioning", managedByProvisioning},
        {"credentialsOverridden", credentialsOverridden},
    };
}
