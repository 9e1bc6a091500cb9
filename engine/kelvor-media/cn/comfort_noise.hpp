#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace kelvor::cn {

struct CnError {
    enum class Kind : std::uint8_t { EmptyPayload };
    Kind kind = Kind::EmptyPayload;

    std::string message() const;
    friend bool operator==(const CnError&, const CnError&) = default;
};

// What one RFC 3389 comfort-noise payload says.
struct ComfortNoise {
    std::uint8_t level = 0;  // noise level, 0..127, in -dBov
    std::array<std::int16_t, 16> reflection{};  // Q15
    std::uint8_t count = 0;  // how many coefficients were present

    static std::expected<ComfortNoise, CnError> decode(std::span<const std::uint8_t> payload);

    friend bool operator==(const ComfortNoise&, const ComfortNoise&) = default;
};

// White noise at the last level received. Only the level shapes the output:
// the reflection coefficients are kept but not applied.
struct Generator {
    static constexpr std::uint64_t initial_state = 0xA5A15A5EED01F00DULL;

    std::optional<ComfortNoise> params;
    std::uint64_t state = initial_state;

    Generator() = default;
    explicit Generator(std::uint64_t seed) : state(seed) {}

    // Zeros, with the state untouched, until a payload has been received.
    void fill(std::span<std::int16_t> out);
};

// Peak amplitude of the noise at a level: round(32768 * 10^(-level/20)).
std::int32_t amplitude(std::uint8_t level);

}  // namespace kelvor::cn
