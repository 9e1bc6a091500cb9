// The administrator's feature codes, NAT-traversal choices and messaging gateway settings,
// merged into the settings store by the apply.
#include "provisioning/provisioningmanager.hpp"

#include "provisioning/answerfields.hpp"

#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QJsonDocument>

#include <algorithm>

namespace {
using tvplog::log;

// Blanks and tabs off both ends (line breaks are part of the text).
QString trimBlanks(const QString& text) {
    qsizetype begin = 0, end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text.at(begin))) ++begin;
    while (end > begin && blank(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

// The first of the two spellings of a key that holds a value of the wanted type.
template <typename Read>
auto eitherKey(const QJsonObject& o, const char* underscore, const char* camel, Read read) {
    auto first = read(o, underscore);
    return first ? first : read(o, camel);
}
}  // namespace

QString ProvisioningManager::featureCodesSignature(const QJsonObject& featureCodes) {
    // QJsonObject keeps its keys sorted, so the compact form is the sorted one.
    return QStringLiteral("2:") + QString::fromUtf8(QJsonDocument(featureCodes).toJson(QJsonDocument::Compact));
}

void ProvisioningManager::applyProvisionedFeatureCodes(const std::optional<QJsonObject>& object) {
    SettingsManager* settings = settingsManager_.data();
    if (!object || object->isEmpty() || !settings) return;
    const QString signature = featureCodesSignature(*object);
    FeatureCodes codes = settings->featureCodes();
    if (codes.provisionedSignature == signature) return;

    const std::optional<QString> method = answerfields::text(*object, "transfer_method");
    if (method == QLatin1String("refer"))
        codes.transferMethod = TransferMethod::sipRefer;
    else if (method == QLatin1String("feature_codes"))
        codes.transferMethod = TransferMethod::featureCodes;

    // The three transfer codes go together once either of the two main ones is named, so a
    // PBX that drops attended transfer clears its stale cancel code too; a group with a code
    // that is no text is left out whole rather than cleared.
    const auto trimmed = [&](const char* key) { return trimBlanks(answerfields::text(*object, key).value_or(QString())); };
    const std::optional<QString> transferMistyped =
        answerfields::mistyped(*object, QStringLiteral("provisioning.feature_codes"),
                               {{"blind_transfer", answerfields::Expect::text},
                                {"attended_transfer", answerfields::Expect::text},
                                {"cancel_attended_transfer", answerfields::Expect::text}});
    if (transferMistyped) {
        log(QStringLiteral("[Prov] The transfer codes were left as they are: ") + *transferMistyped);
    } else if (object->contains(QLatin1String("blind_transfer")) || object->contains(QLatin1String("attended_transfer"))) {
        codes.blindTransfer = trimmed("blind_transfer");
        codes.attendedTransfer = trimmed("attended_transfer");
        codes.cancelAttendedTransfer = trimmed("cancel_attended_transfer");
    } else if (const QString cancel = trimmed("cancel_attended_transfer"); !cancel.isEmpty()) {
        codes.cancelAttendedTransfer = cancel;
    }
    const std::pair<const char*, QString FeatureCodes::*> singles[] = {
        {"pickup", &FeatureCodes::pickup},
        {"pickup_extension", &FeatureCodes::pickupExtension},
        {"listen", &FeatureCodes::listen},
        {"whisper", &FeatureCodes::whisper},
        {"barge", &FeatureCodes::barge},
        {"park", &FeatureCodes::park},
        {"park_retrieval", &FeatureCodes::parkRetrieval},
        {"voicemail", &FeatureCodes::voicemail},
        {"voicemail_direct", &FeatureCodes::voicemailDirect},
        {"call_forward_all", &FeatureCodes::callForwardAll},
        {"call_forward_busy", &FeatureCodes::callForwardBusy},
        {"call_forward_no_answer", &FeatureCodes::callForwardNoAnswer},
        {"call_forward_disable", &FeatureCodes::callForwardDisable},
    };
    for (const auto& [key, field] : singles)
        if (const QString value = trimmed(key); !value.isEmpty()) codes.*field = value;

    codes.provisionedSignature = signature;
    settings->setFeatureCodes(codes);
    settings->saveSettings();
    log(QStringLiteral("[Prov] Feature codes from the PBX applied: transfer=") + rawValue(codes.transferMethod) +
        QStringLiteral(", blind=") + codes.blindTransfer + QStringLiteral(", attended=") + codes.attendedTransfer +
        QStringLiteral(", cancel=") +
        (codes.cancelAttendedTransfer.isEmpty() ? QStringLiteral("none") : codes.cancelAttendedTransfer) +
        QStringLiteral(", pickup=") + codes.pickup + QStringLiteral("/") + codes.pickupExtension + QStringLiteral(", spy=") +
        codes.listen + QStringLiteral("/") + codes.whisper + QStringLiteral("/") + codes.barge);
}

void ProvisioningManager::applyNetworkProvisioning(const std::optional<QJsonObject>& object) {
    SettingsManager* settings = settingsManager_.data();
    if (!object || !settings) return;
    NetworkSettings network = settings->networkSettings();
    bool changed = false;
    if (const auto ice = answerfields::boolean(*object, "ice_enabled"); ice && *ice != network.iceEnabled) {
        network.iceEnabled = *ice;
        changed = true;
    }
    if (const auto rport = answerfields::boolean(*object, "rport_enabled"); rport && *rport != network.enableRport) {
        network.enableRport = *rport;
        changed = true;
    }
    // A STUN server that is no text is left out; null clears it like empty text.
    const QJsonValue stun = object->value(QLatin1String("stun_server"));
    if (!stun.isUndefined() && !stun.isNull() && !stun.isString()) {
        log(QStringLiteral("[Prov] The STUN server was left as it is: \"provisioning.network.stun_server\" is not text"));
    } else if (object->contains(QLatin1String("stun_server"))) {
        const QString server = answerfields::text(*object, "stun_server").value_or(QString());
        const bool enabled = !trimBlanks(server).isEmpty();
        if (server != network.stunServer || enabled != network.stunEnabled) {
            network.stunServer = server;
            network.stunEnabled = enabled;
            changed = true;
        }
    }
    if (!changed) {
        log(QStringLiteral("[Prov] Network block matched the current settings — nothing to change"));
        return;
    }
    settings->setNetworkSettings(network);
    settings->saveSettings();
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    log(QStringLiteral("[Prov] Network settings applied from provisioning: ICE=") + flag(network.iceEnabled) +
        QStringLiteral(" STUN=") + (network.stunEnabled ? network.stunServer : QStringLiteral("off")) +
        QStringLiteral(" rport=") + flag(network.enableRport) +
        QStringLiteral(" — takes effect after a restart (PJSIP reads these once, at startup)"));
    setNetworkSettingsChangedRestartRequired(true);
}

void ProvisioningManager::applyProvisionedMessagingIfNeeded(const QJsonObject& object, SettingsManager& settings) {
    QStringList keys = object.keys();
    std::sort(keys.begin(), keys.end());
    QStringList quoted;
    for (const QString& key : keys) quoted.push_back(QLatin1Char('"') + key + QLatin1Char('"'));
    log(QStringLiteral("[Prov] Messaging provisioning data received: fields=[") + quoted.join(QStringLiteral(", ")) +
        QStringLiteral("]"));

    MesvaniSettings m = settings.mesvaniSettings();
    // Messaging is on unless the block says otherwise; an "enabled" that is no Boolean says
    // nothing, so it keeps what was stored.
    const QJsonValue enabled = object.value(QLatin1String("enabled"));
    m.enabled = enabled.isBool() ? enabled.toBool() : (enabled.isUndefined() || enabled.isNull()) ? true : m.enabled;
    if (auto secret = eitherKey(object, "api_secret", "apiSecret", answerfields::text))
        m.apiSecret = SecretText::fromString(*secret);
    if (auto device = eitherKey(object, "default_device_id", "defaultDeviceId", answerfields::text)) m.defaultDeviceId = *device;
    if (auto sim = eitherKey(object, "default_sim", "defaultSim", answerfields::integer)) m.defaultSim = static_cast<int>(*sim);
    if (auto account = eitherKey(object, "default_whatsapp_account", "defaultWhatsAppAccount", answerfields::text))
        m.defaultWhatsAppAccount = *account;
    if (auto interval = eitherKey(object, "polling_interval_seconds", "pollingIntervalSeconds", answerfields::integer))
        m.pollingIntervalSeconds = static_cast<int>(*interval);
    settings.setMesvaniSettings(m);
    settings.saveMesvaniSettings();
    if (hooks_.configureMessaging)
        hooks_.configureMessaging(m);
    else
        log(QStringLiteral("[Prov] Messaging client is not part of this build — the settings apply at the next launch"));
    log(QStringLiteral("[Prov] Applied messaging provisioning — enabled=") +
        (m.enabled ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", apiSecret=") +
        (m.apiSecret.isEmpty() ? QStringLiteral("empty") : QStringLiteral("set")));
}
