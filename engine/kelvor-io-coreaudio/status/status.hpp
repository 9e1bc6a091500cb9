#pragma once
// The one error of every platform audio failure, with its fixed texts.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace kelvor::status {

struct OsStatus {
    std::int32_t value = 0;

    // The four bytes, most significant first, and whether all are printable ASCII.
    std::pair<bool, std::array<char, 4>> four_char_code() const;
    // 'code' (decimal) when printable, else the decimal alone.
    std::string text() const;
    friend bool operator==(const OsStatus&, const OsStatus&) = default;
};

struct Error {
    enum class Kind : std::uint8_t { PlatformCallFailed, NoVoiceUnit, VoiceUnitBusy, CallbackStuck };
    Kind kind = Kind::PlatformCallFailed;
    const char* call = "";  // static text
    OsStatus status{};
    std::uint64_t milliseconds = 0;

    static Error platform(const char* call, std::int32_t status) { return {Kind::PlatformCallFailed, call, {status}, 0}; }
    static Error no_voice_unit() { return {Kind::NoVoiceUnit, "", {}, 0}; }
    static Error voice_unit_busy() { return {Kind::VoiceUnitBusy, "", {}, 0}; }
    static Error callback_stuck(std::uint64_t ms) { return {Kind::CallbackStuck, "", {}, ms}; }

    std::string message() const;
    friend bool operator==(const Error& a, const Error& b) {
        return a.kind == b.kind && std::string_view(a.call) == std::string_view(b.call) && a.status == b.status &&
               a.milliseconds == b.milliseconds;
    }
};

}  // namespace kelvor::status
