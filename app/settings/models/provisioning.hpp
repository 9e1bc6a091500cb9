/*
 * Plain value types that nest: a configuration lists its sessions, and a session may carry a link
 * to a PBX. Each type reads itself with a static fromJson, which gives nothing when the record is
 * unusable, and writes itself with toJson. Comparison is member by member, down to the token
 * bytes, so any changed field makes two records differ.
 */
#pragma once
// What provisioning leaves on the machine, kept sealed as "tvp_provisioning_session".
#include "settings/models/secret.hpp"

#include <QDateTime>
#include <QJsonObject>
#include <QStringList>
#include <QUuid>

#include <optional>

// Link of a provisioned session to the maker's PBX.
struct TalvanePbxLink {
    QString apiBase;
    std::optional<QString> spkiSha256;
    QString pinLookup;
    QString deviceId;
    std::optional<QString> firmId;
    std::optional<QString> configVersion;

    static std::optional<TalvanePbxLink> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const TalvanePbxLink&) const = default;
};

struct ProvisionedSession {
    SecretText sessionToken;
    QString sipExtension;
    QString displayName;
    std::optional<QUuid> provisionedAccountId;
    // This default is for a session built in code; fromJson derives a missing flag from whether
    // provisionedAccountId is set.
    bool ownsProvisionedAccount = false;
    QDateTime provisionedAt = QDateTime::currentDateTimeUtc();
    bool isActive = true;
    // Optional here, while the configuration's own serverId must be present in its JSON.
    std::optional<qint64> serverId;
    std::optional<QString> serverName;
    std::optional<TalvanePbxLink> talvanePbx;

    static std::optional<ProvisionedSession> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const ProvisionedSession&) const = default;
};

struct ProvisioningConfig {
    QList<ProvisionedSession> sessions;
    QString wsUrl;
    qint64 serverId = 0;
    std::optional<QString> serverName;
    QStringList lockedSettings;
    bool suspended = false;

    static std::optional<ProvisioningConfig> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const ProvisioningConfig&) const = default;
};
