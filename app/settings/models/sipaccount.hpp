#pragma once
// One SIP account the user or provisioning configured.
#include "settings/models/enums.hpp"
#include "settings/models/secret.hpp"

#include <QJsonObject>
#include <QMetaType>
#include <QUuid>

#include <optional>

struct SIPAccount {
    QUuid id = QUuid::createUuid();
    QString name;
    QString username;
    QString authUsername;
    SecretText password;
    QString domain;
    int port = 5060;
    TransportType transport = TransportType::udp;
    QString outboundProxy;
    int outboundProxyPort = 0;
    bool enabled = true;
    bool isDefault = false;
    bool isProvisioned = false;
    std::optional<SRTPMode> srtpMode;

    // Only a missing or unreadable id fails the record; every other key falls back alone.
    static std::optional<SIPAccount> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;

    // A copy with control and format characters removed from the texts, blanks trimmed
    // (never from the password) and a "host:port" domain split into domain and port.
    SIPAccount sanitized() const;

    bool operator==(const SIPAccount&) const = default;
};

size_t qHash(const SIPAccount& account, size_t seed = 0);

// The lenient reading of an SRTP mode from a provisioning answer: any JSON value, or none.
std::optional<SRTPMode> srtpModeFromConfigValue(const std::optional<QJsonValue>& value);

Q_DECLARE_METATYPE(SIPAccount)
