#pragma once
// A stream's RFC 4585 feedback state: what was agreed, the NACKs waiting to go
// out, the timing of early and regular reports, and what was sent and received.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelvor-base/time.hpp"
#include "kelvor-rtp/avpf/feedback.hpp"
#include "kelvor-rtp/avpf/timing.hpp"

namespace kelvor::rtp::avpf {

// The agreement handed to the stream.
struct Negotiated {
    bool generic_nack = false;
    Duration trr_interval;  // zero for none
    bool reduced_size = false;
    friend bool operator==(const Negotiated&, const Negotiated&) = default;
};

struct FeedbackCounts {
    std::uint64_t nacks_sent = 0;
    std::uint64_t packets_nacked = 0;
    std::uint64_t nacks_received = 0;
    std::uint64_t packets_asked_for = 0;
    std::uint64_t early_packets = 0;
    std::uint64_t reduced_size_packets = 0;
    std::uint64_t suppressed = 0;
    friend bool operator==(const FeedbackCounts&, const FeedbackCounts&) = default;
};

inline constexpr std::size_t max_pending_nacks = 64;

// Packed NACK entries: never more than the sequence numbers pending.
struct NackEntries {
    std::array<NackEntry, max_pending_nacks> items{};
    std::size_t count = 0;
    std::span<const NackEntry> view() const noexcept { return {items.data(), count}; }
};

struct FeedbackState {
    enum class Early : std::uint8_t { RegularDue = 0, EarlyDue = 1, Idle = 2 };

    std::array<std::uint16_t, max_pending_nacks> pending{};
    std::size_t pending_count = 0;
    Duration trr_interval;
    bool generic_nack = false;
    AvpfTimer timer;
    FeedbackCounts counts;
    std::optional<std::uint16_t> highest;
    bool reduced_size = false;
    bool compound_sent = false;
    Early early = Early::Idle;

    std::span<const std::uint16_t> pending_nacks() const noexcept { return {pending.data(), pending_count}; }
    Negotiated agreement() const noexcept { return {generic_nack, trr_interval, reduced_size}; }
    // A packet the jitter buffer stored.
    void arrived(std::uint16_t sequence, Instant now) noexcept;
    NackEntries take_nacks() noexcept;
    // An RTCP packet left: reduced-size or compound, with these entries.
    void sent(bool reduced_size_packet, std::span<const NackEntry> entries) noexcept;
};

// Counts the Generic NACKs in `rtcp` that ask this end (`ssrc`) for packets.
void take_feedback(std::uint32_t ssrc, FeedbackState& state, std::span<const std::uint8_t> rtcp) noexcept;

}  // namespace kelvor::rtp::avpf
