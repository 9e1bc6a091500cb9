// The engine's deterministic source of unpredictable bytes: SHA-256 over a
// secret key and a block counter, optionally ratcheting the key forward on
// every draw so earlier blocks cannot be recomputed from a captured state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvor {

class KeySource {
public:
    using Block = std::array<std::uint8_t, 32>;

    // Fixed 37-byte label under which the endpoint keys its master source
    // (SHA-256 of the label followed by the host's 32 bytes of entropy).
    static constexpr std::string_view kMasterLabel = "Kelvor endpoint master of later seeds";

    explicit KeySource(std::span<const std::uint8_t, 32> key, bool ratchet = false);
    ~KeySource();

    // Moving hands the key over and wipes it from the source left behind, which
    // aborts on a draw until it is rekeyed; a copy would let two holders draw the
    // same sequence, so there is none.
    KeySource(KeySource&& other) noexcept;
    KeySource& operator=(KeySource&& other) noexcept;
    KeySource(const KeySource&) = delete;
    KeySource& operator=(const KeySource&) = delete;

    // The next 32-byte block.
    Block block();

    // Re-keying: a new key and the counter back at zero.
    void rekey(std::span<const std::uint8_t, 32> key);

    std::uint64_t counter() const { return counter_; }
    bool ratchet() const { return ratchet_; }

private:
    Block key_;
    std::uint64_t counter_ = 0;
    bool ratchet_ = false;
    bool keyed_ = true;
};

static_assert(KeySource::kMasterLabel.size() == 37);

}  // namespace kelvor
