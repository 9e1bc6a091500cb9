#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-base/prefetch.hpp"
#include "kelvor-rtp/base/time.hpp"
#include "kelvor-rtp/wire/packet.hpp"

namespace kelvor::rtp::playout {

// How the buffer is sized. Depths count frames: one packet's worth of audio,
// `timestamp_step` RTP timestamp units long.
struct JitterConfig {
    std::uint32_t timestamp_step = 0;
    std::uint16_t capacity = 0;
    std::uint16_t min_frames = 0;
    std::uint16_t initial_frames = 0;
    std::uint16_t max_frames = 0;
};

// One packet waiting to play. Its payload is in the buffer's payload store, at the
// slot's place there.
struct Slot {
    std::uint32_t timestamp = 0;
    std::uint32_t length = 0;  // of the payload
    std::uint16_t sequence = 0;
    bool occupied = false;
    bool marker = false;
    std::uint8_t payload_type = 0;
};

// Arrival-delay estimator: how late each packet is against the fastest one of
// the last one or two windows of 512 arrivals, as a histogram of frame-sized bins.
// A far-end clock that runs slow makes every transit a little longer than the one
// before; that steady rise is measured and the window minimums age along with it,
// so that clock drift is not read as lateness.
struct Timing {
    static constexpr std::size_t bins = 64;
    static constexpr std::uint32_t window = 512;
    static constexpr std::uint32_t drift_block = 128;  // arrivals per drift measurement
    static constexpr std::uint32_t drift_one = 65536;  // drift of one transit unit per timestamp unit
    // Rises below about 0.006 % are noise of the block minimums; a crystal can be
    // 100 ppm off, and over a minute that climb is worth measuring. Above about 6 %
    // a rise is the path getting slower, which is lateness, not a clock.
    static constexpr std::uint32_t drift_least = drift_one / 16384;
    static constexpr std::uint32_t drift_most = drift_one / 16;

    std::optional<std::uint32_t> previous_transit;
    std::optional<std::uint32_t> current_window_min;
    std::optional<std::uint32_t> previous_window_min;
    std::uint32_t clock_rate = 1;
    std::uint32_t timestamp_step = 1;
    std::uint32_t step_candidate = 0;
    std::uint8_t step_repeats = 0;
    std::optional<std::uint32_t> previous_timestamp;
    std::optional<std::uint16_t> previous_sequence;
    std::uint32_t jitter = 0;  // RFC 3550 interarrival jitter scaled by 16, timestamp units
    std::uint32_t window_count = 0;
    std::array<std::uint32_t, bins> histogram{};
    std::uint32_t total = 0;
    std::uint32_t arrivals_since_decay = 0;
    std::uint32_t arrivals_since_lowering = 0;

    // Timestamps at which the window minimums were seen, for their ageing.
    std::uint32_t current_window_min_timestamp = 0;
    std::uint32_t previous_window_min_timestamp = 0;
    // Drift: lowest raw transit of each block of arrivals and the timestamp the
    // block started at; the rise from the block before (scaled by drift_one, per
    // timestamp unit); the drift in force: the mean of two consecutive rises that
    // agree, so that one step of the path is not taken for a clock.
    std::optional<std::uint32_t> block_min;
    std::uint32_t block_start_timestamp = 0;
    std::uint32_t block_count = 0;
    std::optional<std::uint32_t> previous_block_min;
    std::uint32_t previous_block_start_timestamp = 0;
    std::optional<std::uint32_t> previous_rise;
    std::uint32_t drift = 0;

    // A window minimum as it stands at `timestamp`, aged by the drift.
    std::uint32_t aged(std::uint32_t minimum, std::uint32_t seen_at, std::uint32_t timestamp) const noexcept;
    // Moves the window minimums to where the drift in force has aged them by `timestamp`.
    void settle_minimums(std::uint32_t timestamp) noexcept;
    void forget_drift() noexcept;

    void note(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t arrival_ts,
              std::optional<std::uint32_t> talkspurt_budget) noexcept;
};

// RFC 3611 Appendix A.2 burst/gap state, plus the loss and discard tallies the
// VoIP Metrics block reports.
struct BurstGap {
    std::uint64_t pkt = 0;
    std::uint64_t lost = 1;
    std::uint64_t c11 = 0, c13 = 0, c14 = 0, c22 = 0, c23 = 0, c33 = 0;
    std::uint64_t lost_count = 0;
    std::uint64_t discarded_count = 0;
    std::uint64_t resolved = 0;
    std::uint8_t gmin = 16;
};

struct Quality {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t discarded_late = 0;
    std::uint64_t discarded_overflow = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t reordered = 0;
    std::uint64_t shrunk = 0;
    std::uint64_t stretched = 0;
    std::uint64_t underruns = 0;
    std::uint64_t silenced = 0;
    Duration delay;
    Duration target_delay;
    Duration jitter;
    float loss_rate = 0.0f;
};

struct InsertOutcome {
    enum class Kind : std::uint8_t { Stored, Duplicate, Late };
    Kind kind = Kind::Stored;
    std::uint32_t thrown_out = 0;  // Stored: held packets dropped to make room
};

// A frame handed out for play. The payload stays valid until the next insert.
struct Frame {
    std::span<const std::uint8_t> payload;
    std::uint32_t timestamp = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;
};

struct Pulled {
    enum class Kind : std::uint8_t {
        Frame,    // play this frame
        Lost,     // a frame is due and missing: conceal one frame
        Stretch,  // play one invented frame, the buffer stays as it is
        Nothing,  // nothing to play yet, or the buffer ran dry
    };
    Kind kind = Kind::Nothing;
    Frame frame;  // Frame only
};

class JitterBuffer {
public:
    static constexpr std::uint16_t max_capacity = 512;

    JitterBuffer(std::uint32_t clock_rate, const JitterConfig& config);

    InsertOutcome insert(const wire::RtpPacket& packet, Instant arrival);
    // One playout tick. `silent`: the frame played last was silence, so the
    // delay may change now.
    Pulled pull(bool silent) noexcept;
    Quality quality() const noexcept;

    void restart() noexcept;
    void reformat(std::uint32_t clock_rate, const JitterConfig& config);

    // The frame at the head if one waits there, without taking it.
    std::optional<Frame> head_frame() const noexcept;

    // Forgets the RFC 3611 burst/gap state and the lost, discarded and resolved
    // tallies (Gmin stays); used when the stream's source changes.
    void reset_burst_gap() noexcept;

    const BurstGap& burst_gap() const noexcept { return burst_gap_; }
    std::uint32_t timestamp_step() const noexcept { return timing_.timestamp_step; }
    std::uint32_t clock_rate() const noexcept { return timing_.clock_rate; }
    std::uint16_t max_frames() const noexcept { return max_frames_; }
    std::uint16_t min_frames() const noexcept { return min_frames_; }
    std::uint16_t capacity() const noexcept { return capacity_; }
    std::uint16_t target() const noexcept { return target_; }
    std::uint16_t held() const noexcept { return held_; }
    std::uint16_t burst() const noexcept { return burst_; }
    bool playing() const noexcept { return playing_; }
    const Timing& timing() const noexcept { return timing_; }

    // The lowest depth worth keeping at a talkspurt start, in frames.
    std::uint16_t floor() const noexcept;

    // The lines an insert or a pull works in (see kelvor-base/prefetch.hpp): the buffer's
    // own, then the slots the next pull and the next in-order insert take, with their
    // payloads. The second reads the first's lines, so it goes after every other ask.
    void prefetch_frame() const noexcept { prefetch_object(*this); }
    void prefetch_slots() const noexcept;

private:
    Slot& slot_at(std::uint32_t offset) noexcept { return slots_[(ring_ + offset) % capacity_]; }
    const Slot& slot_at(std::uint32_t offset) const noexcept { return slots_[(ring_ + offset) % capacity_]; }
    std::uint8_t* payload_at(const Slot& slot) noexcept {
        return payloads_.data() + static_cast<std::size_t>(&slot - slots_.data()) * stride_;
    }
    const std::uint8_t* payload_at(const Slot& slot) const noexcept {
        return payloads_.data() + static_cast<std::size_t>(&slot - slots_.data()) * stride_;
    }
    Frame frame_of(const Slot& slot) const noexcept;
    void make_room(std::size_t payload);
    int depth() const noexcept;  // newest - head + 1, 0 when negative or not started
    void advance_head(std::uint32_t n) noexcept;
    void note_arrival(std::uint16_t sequence, std::uint32_t timestamp, Instant at, bool marker) noexcept;
    void throw_out_window() noexcept;
    void pass_over(std::uint32_t n) noexcept;
    void loss_event() noexcept;
    void received_position() noexcept;
    void mark_lost(std::uint16_t sequence) noexcept;
    void clear_lost(std::uint16_t sequence) noexcept;
    bool is_lost(std::uint16_t sequence) const noexcept;
    void lose_position(std::uint16_t sequence) noexcept;  // lost map, tallies, loss event
    void enter_history(bool concealed) noexcept;
    void end_talkspurt() noexcept;
    bool continues_last(const Slot& slot) const noexcept;
    Pulled nothing() noexcept;

    std::vector<Slot> slots_;
    // Every slot's payload, `stride_` bytes each in slot order: made at the first packet and
    // remade only for one longer than any before, so packets are stored with no allocation,
    // and the slots a frame reaches next lie side by side on the same pages.
    std::vector<std::uint8_t> payloads_;
    std::size_t stride_ = 0;
    std::uint16_t capacity_ = 1;
    std::uint16_t min_frames_ = 1;
    std::uint16_t max_frames_ = 1;
    Timing timing_;

    // Playout state.
    std::uint16_t ring_ = 0;
    std::uint16_t head_ = 0;
    std::uint16_t newest_ = 0;
    std::uint16_t held_ = 0;
    std::uint16_t fresh_ = 0;
    bool started_ = false;
    bool playing_ = false;
    bool head_moved_ = false;  // since the first packet anchored the head
    std::uint16_t target_ = 1;
    std::optional<std::uint16_t> last_sequence_;
    std::uint32_t last_timestamp_ = 0;
    std::uint32_t gap_ = 0;
    std::uint16_t talkspurt_length_ = 0;
    std::uint16_t talkspurt_estimate_ = 0;
    bool counting_ = false;
    bool played_last_pull_ = false;

    // Pacing: how packets arrive against pulls.
    std::uint32_t pulls_since_insert_ = 0;
    std::optional<std::uint32_t> pull_minimum_;
    std::uint8_t pull_minimum_count_ = 0;
    std::uint16_t burst_ = 0;
    std::optional<std::uint16_t> previous_in_order_sequence_;
    std::uint32_t previous_in_order_timestamp_ = 0;
    std::uint32_t pulls_sum_ = 0;
    std::uint32_t sequence_sum_ = 0;
    std::uint32_t discontinuities_ = 0;

    // One bit per played frame among the last 512: set when it was concealed.
    std::array<std::uint64_t, 8> history_{};
    std::uint16_t history_index_ = 0;
    std::uint16_t history_fill_ = 0;

    Quality counters_;
    BurstGap burst_gap_;
    std::array<std::uint64_t, 8> lost_map_{};  // by sequence number modulo 512
};

}  // namespace kelvor::rtp::playout
