#pragma once
// One configured CRM integration, identified by its id alone.
#include "settings/models/enums.hpp"
#include "settings/models/secret.hpp"

#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QUuid>

#include <optional>

struct IntegrationConfig {
    QUuid id = QUuid::createUuid();
    IntegrationType type = IntegrationType::custom;
    QString name;
    bool enabled = false;
    // Addresses and credentials alike (which keys a kind uses is its own business): every
    // value is held as a secret, from the sealed item to the request that uses it.
    QMap<QString, SecretText> settings;
    bool managedByProvisioning = false;
    bool credentialsOverridden = false;

    IntegrationConfig() = default;
    // An empty name takes the kind's raw value ("Custom API", "Odoo", ...).
    IntegrationConfig(QUuid id, IntegrationType type, QString name, bool enabled,
                      QMap<QString, SecretText> settings, bool managedByProvisioning,
                      bool credentialsOverridden);

    static std::optional<IntegrationConfig> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;

    bool operator==(const IntegrationConfig& other) const { return id == other.id; }
};

inline size_t qHash(const IntegrationConfig& c, size_t seed = 0) { return qHash(c.id, seed); }

Q_DECLARE_METATYPE(IntegrationConfig)
