/*
 * Turns status numbers into named cases and builds each exception's description once, in its
 * constructor, so that what() can hand out a pointer into a stored string.
 */
#include "binding/c/error.hpp"

#include <array>

namespace Kelvor {
namespace {
// Indexed by the status number; 17 has no case.
constexpr std::array<std::string_view, 27> case_names{
    "ok",          "invalidArgument", "invalidHandle",  "staleHandle",     "unsupportedVersion", "bufferTooSmall",
    "busy",        "exhausted",       "panic",          "wrongState",      "notSent",            "notSupported",
    "streamBroken", "noSuchDevice",   "deviceUnusable", "deviceTimedOut",  "limitReached",       "",
    "securityPolicy", "recordingFailed", "notNegotiated", "notAFocus",     "transportDown",      "conferenceRefused",
    "clockBehind", "certificateRefused", "unreachableAddress"};
}  // namespace

std::optional<KelvorStatus> status(std::int32_t raw) {
    // 17 lies inside the table with an empty name, so the bound alone would let it through; 26
    // passes, 27 does not.
    if (raw < 0 || raw >= static_cast<std::int32_t>(case_names.size()) || raw == 17) return std::nullopt;
    return static_cast<KelvorStatus>(raw);
}

std::string_view caseName(KelvorStatus s) {
    const auto raw = rawValue(s);
    // A cast can put an unlisted number into the enum, so the index is checked first; such a value
    // gets an empty name.
    return raw >= 0 && raw < static_cast<std::int32_t>(case_names.size()) ? case_names[raw] : std::string_view{};
}
}  // namespace Kelvor

namespace {
std::string describe(std::optional<KelvorStatus> status, std::int32_t code, const std::string& message) {
    std::string text = status ? std::string(Kelvor::caseName(*status)) : "status " + std::to_string(code);
    if (!message.empty()) text += ": " + message;
    return text;
}
}  // namespace

// Members initialise in declaration order, description_ last, so describe reads message_ after the
// parameter has been moved into it.
KelvorError::KelvorError(KelvorStatus status, std::string message)
    : code_(Kelvor::rawValue(status)), status_(status), message_(std::move(message)),
      description_(describe(status_, code_, message_)) {}

KelvorError::KelvorError(std::int32_t code, std::string message)
    : code_(code), status_(Kelvor::status(code)), message_(std::move(message)),
      description_(describe(status_, code_, message_)) {}

KelvorBindingError::KelvorBindingError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_("KelvorBindingError.socket: " + text_) {}
