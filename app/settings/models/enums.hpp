#pragma once
// The enumerations of the shared models and stored records. Each enumeration with text
// values has a table of (case, raw value) pairs; raw values are what the files hold and
// are matched exactly, letter case and blanks included.
#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>
#include <utility>
#include <vector>

template <class E>
struct EnumTable;  // specialised below: static constexpr std::array<std::pair<E, const char*>, N> cases

template <class E>
QString rawValue(E value) {
    for (const auto& [c, raw] : EnumTable<E>::cases)
        if (c == value) return QString::fromUtf8(raw);
    return {};
}

template <class E>
std::optional<E> fromRawValue(const QString& text) {
    for (const auto& [c, raw] : EnumTable<E>::cases)
        if (text == QLatin1String(raw)) return c;
    return std::nullopt;
}

template <class E>
std::vector<E> allCases() {
    std::vector<E> out;
    for (const auto& [c, raw] : EnumTable<E>::cases) out.push_back(c);
    return out;
}

#define TVP_RAW_ENUM(E, ...)                                                            \
    template <>                                                                          \
    struct EnumTable<E> {                                                                \
        static constexpr std::array cases = {__VA_ARGS__};                              \
    };                                                                                   \
    inline size_t qHash(E value, size_t seed = 0) { return qHash(rawValue(value), seed); }

// Call and registration models.
enum class CallState { idle, dialing, ringing, earlyMedia, connecting, connected, held, incoming, ended, error };
TVP_RAW_ENUM(CallState, std::pair{CallState::idle, "Idle"}, std::pair{CallState::dialing, "Dialing"},
             std::pair{CallState::ringing, "Ringing"}, std::pair{CallState::earlyMedia, "Early Media"},
             std::pair{CallState::connecting, "Connecting"}, std::pair{CallState::connected, "Connected"},
             std::pair{CallState::held, "On Hold"}, std::pair{CallState::incoming, "Incoming"},
             std::pair{CallState::ended, "Ended"}, std::pair{CallState::error, "Error"})

enum class RegistrationState { none, progress, ok, failed, cleared };
TVP_RAW_ENUM(RegistrationState, std::pair{RegistrationState::none, "Not Registered"},
             std::pair{RegistrationState::progress, "Registering..."},
             std::pair{RegistrationState::ok, "Registered"}, std::pair{RegistrationState::failed, "Failed"},
             std::pair{RegistrationState::cleared, "Cleared"})

enum class BLFStatus { available, busy, ringing, offline, unknown };
TVP_RAW_ENUM(BLFStatus, std::pair{BLFStatus::available, "available"}, std::pair{BLFStatus::busy, "busy"},
             std::pair{BLFStatus::ringing, "ringing"}, std::pair{BLFStatus::offline, "offline"},
             std::pair{BLFStatus::unknown, "unknown"})

enum class TransferMethod { featureCodes, sipRefer };
TVP_RAW_ENUM(TransferMethod, std::pair{TransferMethod::featureCodes, "Feature codes"},
             std::pair{TransferMethod::sipRefer, "SIP (REFER)"})

enum class CallDirection { incoming, outgoing, internal };
TVP_RAW_ENUM(CallDirection, std::pair{CallDirection::incoming, "incoming"},
             std::pair{CallDirection::outgoing, "outgoing"}, std::pair{CallDirection::internal, "internal"})

// No stored form: compared and hashed by case.
enum class CallSupervisionMode { none, listen, whisper, barge, pickup };

// SIP account.
enum class TransportType { udp, tcp, tls };
TVP_RAW_ENUM(TransportType, std::pair{TransportType::udp, "UDP"}, std::pair{TransportType::tcp, "TCP"},
             std::pair{TransportType::tls, "TLS"})

enum class SRTPMode { disabled, optional, mandatory };
TVP_RAW_ENUM(SRTPMode, std::pair{SRTPMode::disabled, "Disabled"}, std::pair{SRTPMode::optional, "Optional"},
             std::pair{SRTPMode::mandatory, "Mandatory"})

// Settings records.
enum class PBXConnectionMode { disabled, ami, agent };
TVP_RAW_ENUM(PBXConnectionMode, std::pair{PBXConnectionMode::disabled, "disabled"},
             std::pair{PBXConnectionMode::ami, "ami"}, std::pair{PBXConnectionMode::agent, "agent"})

enum class PopupPosition { topLeft, topRight, bottomLeft, bottomRight, center };
TVP_RAW_ENUM(PopupPosition, std::pair{PopupPosition::topLeft, "Top Left"},
             std::pair{PopupPosition::topRight, "Top Right"}, std::pair{PopupPosition::bottomLeft, "Bottom Left"},
             std::pair{PopupPosition::bottomRight, "Bottom Right"}, std::pair{PopupPosition::center, "Center"})

enum class LogLevel { minimal, detailed, trace };
TVP_RAW_ENUM(LogLevel, std::pair{LogLevel::minimal, "minimal"}, std::pair{LogLevel::detailed, "detailed"},
             std::pair{LogLevel::trace, "trace"})

enum class UpdateChannel { stable, testing };
TVP_RAW_ENUM(UpdateChannel, std::pair{UpdateChannel::stable, "stable"}, std::pair{UpdateChannel::testing, "testing"})

enum class SIPEngine { pjsip, kelvor };
TVP_RAW_ENUM(SIPEngine, std::pair{SIPEngine::pjsip, "pjsip"}, std::pair{SIPEngine::kelvor, "kelvor"})

// Integrations.
enum class IntegrationType { odoo, hubspot, salesforce, zoho, custom };
TVP_RAW_ENUM(IntegrationType, std::pair{IntegrationType::odoo, "Odoo"},
             std::pair{IntegrationType::hubspot, "HubSpot"}, std::pair{IntegrationType::salesforce, "Salesforce"},
             std::pair{IntegrationType::zoho, "Zoho CRM"}, std::pair{IntegrationType::custom, "Custom API"})

// Dial rules and blocked numbers.
enum class DialRuleCondition { startsWith, endsWith, contains, equals, regex, lengthEquals, lengthGreaterThan, lengthLessThan };
TVP_RAW_ENUM(DialRuleCondition, std::pair{DialRuleCondition::startsWith, "Starts with"},
             std::pair{DialRuleCondition::endsWith, "Ends with"}, std::pair{DialRuleCondition::contains, "Contains"},
             std::pair{DialRuleCondition::equals, "Equals"}, std::pair{DialRuleCondition::regex, "Regex"},
             std::pair{DialRuleCondition::lengthEquals, "Length equals"},
             std::pair{DialRuleCondition::lengthGreaterThan, "Length >"},
             std::pair{DialRuleCondition::lengthLessThan, "Length <"})

enum class DialRuleAction { remove, replace, prefix, suffix };
TVP_RAW_ENUM(DialRuleAction, std::pair{DialRuleAction::remove, "Remove"},
             std::pair{DialRuleAction::replace, "Replace with"}, std::pair{DialRuleAction::prefix, "Prefix with"},
             std::pair{DialRuleAction::suffix, "Suffix with"})

enum class BlockedNumberMatchType { exact, prefix, contains, regex };
TVP_RAW_ENUM(BlockedNumberMatchType, std::pair{BlockedNumberMatchType::exact, "Exact"},
             std::pair{BlockedNumberMatchType::prefix, "Prefix"},
             std::pair{BlockedNumberMatchType::contains, "Contains"},
             std::pair{BlockedNumberMatchType::regex, "Regex"})

#undef TVP_RAW_ENUM

// The kinds of integration the user can add.
inline std::vector<IntegrationType> selectableIntegrationCases() {
    return {IntegrationType::odoo, IntegrationType::hubspot, IntegrationType::custom};
}
