#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::g711 {

// One-byte selector of the G.711 companding law: µ-law for PCMU, A-law for
// PCMA. G.711 keeps no state, so the selector is the whole codec.
struct Law {
    enum Value : std::uint8_t { Mu = 0, A = 1 };
    Value value;

    constexpr Law(Value v) : value(v) {}

    std::uint8_t encode(std::int16_t sample) const;
    std::int16_t decode(std::uint8_t code) const;
    // Both encode or decode min(input, output) samples and return that count.
    std::size_t encode_into(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) const;
    std::size_t decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) const;

    // A packet of the other static G.711 payload type is decoded with this.
    constexpr Law other() const { return Law(value == Mu ? A : Mu); }

    friend constexpr bool operator==(Law a, Law b) { return a.value == b.value; }
};

}  // namespace kelvor::g711
