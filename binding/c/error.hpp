#pragma once
// The outcome numbers of the engine's C functions and the two errors the binding throws.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// What a C function answered; the raw value is the interface's status number.
enum class KelvorStatus : std::int32_t {
    ok = 0,
    invalidArgument = 1,
    invalidHandle = 2,
    staleHandle = 3,
    unsupportedVersion = 4,
    bufferTooSmall = 5,
    busy = 6,
    exhausted = 7,
    panic = 8,
    wrongState = 9,
    notSent = 10,
    notSupported = 11,
    streamBroken = 12,
    noSuchDevice = 13,
    deviceUnusable = 14,
    deviceTimedOut = 15,
    limitReached = 16,
    securityPolicy = 18,
    recordingFailed = 19,
    notNegotiated = 20,
    notAFocus = 21,
    transportDown = 22,
    conferenceRefused = 23,
    clockBehind = 24,
    certificateRefused = 25,
    unreachableAddress = 26,
};

namespace Kelvor {
// The case whose number is `raw`; none for 17, for negative numbers and above 26.
std::optional<KelvorStatus> status(std::int32_t raw);
constexpr std::int32_t rawValue(KelvorStatus s) { return static_cast<std::int32_t>(s); }
// The case's own name as spelled in the enumeration ("clockBehind").
std::string_view caseName(KelvorStatus s);
}  // namespace Kelvor

// A refusal from the engine: the number the C function returned, its case, and the
// sentence the engine left for the failing call.
class KelvorError : public std::exception {
public:
    KelvorError(KelvorStatus status, std::string message);
    KelvorError(std::int32_t code, std::string message);

    std::int32_t code() const noexcept { return code_; }
    std::optional<KelvorStatus> status() const noexcept { return status_; }
    const std::string& message() const noexcept { return message_; }
    // "busy: <sentence>", "status 17", ...
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const KelvorError& a, const KelvorError& b) {
        return a.code_ == b.code_ && a.status_ == b.status_ && a.message_ == b.message_;
    }

private:
    std::int32_t code_;
    std::optional<KelvorStatus> status_;
    std::string message_;
    std::string description_;
};

// A failure of the host's own work outside the engine (sockets); never made from a status.
class KelvorBindingError : public std::exception {
public:
    enum class Kind { socket };
    static KelvorBindingError socket(std::string text) { return KelvorBindingError(Kind::socket, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    KelvorBindingError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
    std::string description_;
};
