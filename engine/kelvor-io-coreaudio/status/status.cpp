#include "kelvor-io-coreaudio/status/status.hpp"

#include <string_view>

namespace kelvor::status {

std::pair<bool, std::array<char, 4>> OsStatus::four_char_code() const {
    const auto u = static_cast<std::uint32_t>(value);
    std::array<char, 4> bytes{};
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        const auto b = static_cast<unsigned char>(u >> (24 - 8 * i));
        bytes[i] = static_cast<char>(b);
        printable = printable && b >= 0x20 && b <= 0x7E;
    }
    return {printable, bytes};
}

std::string OsStatus::text() const {
    const auto [printable, bytes] = four_char_code();
    if (!printable) return std::to_string(value);
    std::string out = "'";
    out.append(bytes.data(), 4);
    out += "' (" + std::to_string(value) + ")";
    return out;
}

std::string Error::message() const {
    switch (kind) {
        case Kind::PlatformCallFailed: return std::string(call) + " returned " + status.text();
        case Kind::NoVoiceUnit: return "no voice-processing I/O unit on this system";
        case Kind::VoiceUnitBusy: return "a voice-processing I/O unit is already open in this process";
        case Kind::CallbackStuck:
            return "a device callback was still running after " + std::to_string(milliseconds) +
                   " ms, so nothing was freed";
    }
    return {};
}

}  // namespace kelvor::status
