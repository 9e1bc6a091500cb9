/*
 * Holds RTP packets in a ring of slots by sequence number and gives back one result for each pull:
 * a frame, a loss, a stretch or nothing. insert stores a packet and passes its times through
 * note_arrival to Timing, whose histogram of lateness moves target_. pull reads target_, mostly
 * through floor(), to decide when to start, skip, drop or stretch. The two sides share head_,
 * ring_, newest_ and held_ with no lock taken here, so calls on one buffer must not overlap.
 * Positions that leave the window are entered in counters_ and burst_gap_ before the head moves
 * past them.
 */
#include "kelvor-rtp/playout/jitter_buffer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kelvor::rtp::playout {

namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// Calm arrivals (half a second of 20 ms frames) before the target comes down a frame.
constexpr std::uint32_t lowering_calm = 25;

// The test subtracts from the maximum instead of adding first, so the test itself cannot wrap.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > u64_max - b ? u64_max : a + b; }
std::uint32_t add_sat32(std::uint32_t a, std::uint64_t b) noexcept {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return sum > u32_max ? u32_max : static_cast<std::uint32_t>(sum);
}
// Dividing the limit by a finds an overflow before multiplying; the check for zero keeps that
// division defined.
std::uint32_t mul_sat32(std::uint64_t a, std::uint64_t b) noexcept {
    if (a != 0 && b > u32_max / a) return u32_max;
    return static_cast<std::uint32_t>(a * b);
}
void inc(std::uint64_t& counter) noexcept { counter = add_sat(counter, 1); }

// a comes before b in 16-bit (sequence) or 32-bit (timestamp) wrapping order.
bool before16(std::uint16_t a, std::uint16_t b) noexcept { return (static_cast<std::uint16_t>(a - b) & 0x8000) != 0; }
// The signed difference makes 0xFFFFFFF0 come before 0x10, since it is -32. The answer means
// something only for values less than half the 32-bit range apart.
bool before32(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) < 0; }
// Picks the earlier value in wrapping order, not the smaller number: of 0xFFFFFFF0 and 5 it
// returns 0xFFFFFFF0.
std::uint32_t min32(std::uint32_t a, std::uint32_t b) noexcept { return before32(a, b) ? a : b; }

// Finds the root rounded down, one binary digit a step, without floating point. For 10, bit starts
// at 4 and leaves n = 6, root = 4; then bit = 1 leaves n = 1, root = 3. For 0 the first loop
// shifts bit down to 0 and the result is 0.
std::uint32_t isqrt(std::uint32_t n) noexcept {
    std::uint32_t root = 0;
    std::uint32_t bit = 1u << 30;
    while (bit > n) bit >>= 2;
    while (bit != 0) {
        if (n >= root + bit) {
            n -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

// The ITU-T G.107 E-model's delay impairment Id (talker echo, listener echo and
// absolute delay, every other parameter at its default) for one-way delays of
// 0 .. 2000 ms in 1 ms steps; built once, outside the audio path.
const std::array<float, 2001>& delay_impairment() {
    // A function-local static is initialised once even with several threads, and the JitterBuffer
    // constructor calls this function, so later calls only read the table.
    static const std::array<float, 2001> table = [] {
        std::array<float, 2001> id{};
        const double slr = 8, rlr = 2, no = -61.18, telr = 65, wepl = 110;
        // With these defaults ro and roe both come to 94.77.
        const double ro = 15 - 1.5 * (slr + no);
        const double roe = -1.5 * (no - rlr);
        for (std::size_t ms = 0; ms < id.size(); ++ms) {
            const double t = static_cast<double>(ms);
            const double terv = telr - 40 * std::log10((1 + t / 10) / (1 + t / 150)) + 6 * std::exp(-0.3 * t * t);
            const double re = 80 + 2.5 * (terv - 14);
            const double idte =
                ((roe - re) / 2 + std::sqrt((roe - re) * (roe - re) / 4 + 100) - 1) * (1 - std::exp(-t));
            const double rle = 10.5 * (wepl + 7) * std::pow(2 * t + 1, -0.25);
            const double idle = (ro - rle) / 2 + std::sqrt((ro - rle) * (ro - rle) / 4 + 169);
            double idd = 0;
            // Absolute delay adds nothing up to 100 ms. At 200 ms x is 1 and idd is about 3.
            if (t > 100) {
                const double x = std::log2(t / 100);
                idd = 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) - 3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
            }
            id[ms] = static_cast<float>(idte + idle + idd);
        }
        return id;
    }();
    return table;
}

// The E-model's impairment by random loss of `loss_pct` % for a codec with
// concealment (G.711 with PLC: Bpl 25.1).
float loss_impairment(float loss_pct) noexcept { return 95.0f * loss_pct / (loss_pct + 25.1f); }

// One-way delay outside the buffer (packetisation, the path and the audio
// devices at both ends) assumed when weighing the buffer's own delay.
constexpr float outside_delay_ms = 120.0f;

}  // namespace

// Raises a stored minimum by the drift since it was seen, so that a slower far-end clock does not
// pass for growing lateness. drift is a fraction of drift_one: at exactly 1/1024 of it, a minimum
// seen 10240 timestamp units ago is raised by 10. The signed difference lets a timestamp older
// than seen_at lower the value instead, and the sum wraps like the transits it is compared with.
std::uint32_t Timing::aged(std::uint32_t minimum, std::uint32_t seen_at, std::uint32_t timestamp) const noexcept {
    if (drift == 0) return minimum;
    const std::int64_t since = static_cast<std::int32_t>(timestamp - seen_at);
    return minimum + static_cast<std::uint32_t>(since * drift / static_cast<std::int64_t>(drift_one));
}

// Writes the ageing so far into the stored minimums and restarts their clocks at timestamp. It has
// to run before drift is changed, because aged() applies the drift in force to the whole time
// since the minimum was seen.
void Timing::settle_minimums(std::uint32_t timestamp) noexcept {
    if (current_window_min) {
        current_window_min = aged(*current_window_min, current_window_min_timestamp, timestamp);
        current_window_min_timestamp = timestamp;
    }
    if (previous_window_min) {
        previous_window_min = aged(*previous_window_min, previous_window_min_timestamp, timestamp);
        previous_window_min_timestamp = timestamp;
    }
}

// After this, three full blocks are needed before drift can be non-zero again: the first gives a
// minimum, the second a rise, and the third a second rise to compare with it.
// previous_block_start_timestamp may stay as it is, since it is read only when previous_block_min
// is set.
void Timing::forget_drift() noexcept {
    block_min.reset();
    block_count = 0;
    previous_block_min.reset();
    previous_rise.reset();
    drift = 0;
}

// Takes one arrival through frame length, drift, baseline, jitter and window minimum, and ends by
// counting its lateness in the histogram. The order matters: the lateness is measured with the
// step, drift and minimums that this same arrival may just have changed. A talkspurt_budget is
// passed only when the packet may start a talkspurt.
void Timing::note(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t arrival_ts,
                  std::optional<std::uint32_t> talkspurt_budget) noexcept {
    arrivals_since_decay = add_sat32(arrivals_since_decay, 1);
    arrivals_since_lowering = add_sat32(arrivals_since_lowering, 1);

    // Learn the frame length from consecutive packets: a new step must repeat
    // three times before it replaces the old one.
    if (previous_sequence && previous_timestamp && sequence == static_cast<std::uint16_t>(*previous_sequence + 1) &&
        timestamp != *previous_timestamp) {
        // A timestamp that steps backwards wraps to a huge step, and the limit of one second of
        // clock units below rejects it.
        const std::uint32_t step = timestamp - *previous_timestamp;
        if (step <= clock_rate) {
            if (step == step_candidate) {
                if (step_repeats < 255) ++step_repeats;
                if (step_repeats >= 3 && step != timestamp_step) {
                    timestamp_step = step;
                    // The bins count lateness in frames of the old length, so their contents
                    // cannot be mixed with the new unit. The minimums are in timestamp units and
                    // stay valid.
                    histogram.fill(0);
                    total = 0;
                }
            } else {
                step_candidate = step;
                step_repeats = 1;
            }
        }
    }
    previous_sequence = sequence;
    previous_timestamp = timestamp;

    // The two clocks have unrelated origins, so a transit is no delay in itself; only differences
    // between transits mean anything, and those survive wrapping.
    const std::uint32_t transit = arrival_ts - timestamp;

    // Drift: how fast the lowest transit climbs from one block of arrivals to the
    // next, over the timestamps between the blocks' starts.
    if (block_count == 0) block_start_timestamp = timestamp;
    if (!block_min || before32(transit, *block_min)) block_min = transit;
    if (++block_count >= drift_block) {
        if (previous_block_min) {
            const std::int64_t span =
                static_cast<std::int32_t>(block_start_timestamp - previous_block_start_timestamp);
            const std::int64_t climb = static_cast<std::int32_t>(*block_min - *previous_block_min);
            std::uint32_t rise = 0;
            // A transit that falls, or blocks whose timestamps do not move forward, count as no
            // rise. This also keeps the division away from zero and negative spans. A climb of 8
            // over a span of 8000 gives a thousandth of drift_one.
            if (span > 0 && climb > 0) {
                rise = static_cast<std::uint32_t>(std::min<std::int64_t>(climb * drift_one / span, u32_max));
            }
            std::uint32_t measured = 0;
            if (previous_rise) {
                const std::uint32_t low = std::min(rise, *previous_rise);
                const std::uint32_t high = std::max(rise, *previous_rise);
                // Two rises agree when the lower is at least half the higher: 60 and 100 give 80,
                // while 40 and 100 leave the drift as it was. Two rises of zero agree as well,
                // which is how a drift ends.
                if (low >= high - high / 2) {
                    measured = static_cast<std::uint32_t>((std::uint64_t{low} + high) / 2);
                } else {
                    // Two rises that disagree are one noisy block, not a clock that
                    // stopped: the drift in force stays until a pair agrees again.
                    measured = drift;
                }
            }
            // A rise outside the accepted range is taken as no drift at all, not clamped to the
            // nearer limit.
            if (measured < drift_least || measured > drift_most) measured = 0;
            // A larger drift applies back to where the minimums were seen; a smaller
            // one keeps how far the larger one had already aged them.
            if (measured < drift) settle_minimums(timestamp);
            drift = measured;
            previous_rise = rise;
        }
        previous_block_min = block_min;
        previous_block_start_timestamp = block_start_timestamp;
        block_min.reset();
        block_count = 0;
    }

    // At a talkspurt start a transit far above the baseline means the path got
    // slower for good: start measuring afresh instead of calling it jitter.
    std::optional<std::uint32_t> aged_current;
    std::optional<std::uint32_t> aged_previous;
    if (current_window_min) aged_current = aged(*current_window_min, current_window_min_timestamp, timestamp);
    if (previous_window_min) aged_previous = aged(*previous_window_min, previous_window_min_timestamp, timestamp);
    // The baseline is the lower of the two aged window minimums, or the only one there is. With
    // neither, there is nothing to compare and no fresh start.
    std::optional<std::uint32_t> baseline;
    if (aged_current && aged_previous) {
        baseline = min32(*aged_current, *aged_previous);
    } else {
        baseline = aged_current ? aged_current : aged_previous;
    }
    if (talkspurt_budget && baseline) {
        const std::uint32_t above = transit - *baseline;
        // The signed test keeps out transits below the baseline, whose unsigned difference would
        // look enormous. With a budget of 3 frames of 160, a transit 480 above the baseline is
        // still jitter and 481 starts afresh; this packet then becomes the new minimum and lands
        // in bin 0.
        if (static_cast<std::int32_t>(above) >= 0 && above > *talkspurt_budget) {
            current_window_min.reset();
            previous_window_min.reset();
            window_count = 0;
        }
    }

    if (previous_transit) {
        const std::int64_t d = static_cast<std::int32_t>(transit - *previous_transit);
        // jitter is kept at 16 times its value so that the smoothing by a sixteenth works in
        // integers, and quality() divides it out again. From 160 and a change of 26 the result is
        // 160 + 26 - 10 = 176, which is a jitter of 11.
        const std::int64_t j = static_cast<std::int64_t>(jitter) + (d < 0 ? -d : d) -
                               static_cast<std::int64_t>((std::uint64_t{jitter} + 8) >> 4);
        jitter = j < 0 ? 0 : (j > u32_max ? u32_max : static_cast<std::uint32_t>(j));
    }
    previous_transit = transit;

    if (++window_count > window - 1) {
        // A full window becomes the previous one and the arrival that filled it opens the next.
        // The baseline thus reaches back over up to two windows, and an old low transit drops out
        // in the end. The block below must then refill current_window_min, because it is
        // dereferenced straight after.
        previous_window_min = current_window_min;
        previous_window_min_timestamp = current_window_min_timestamp;
        window_count = 0;
        current_window_min.reset();
    }
    if (!current_window_min ||
        before32(transit, aged(*current_window_min, current_window_min_timestamp, timestamp))) {
        current_window_min = transit;
        current_window_min_timestamp = timestamp;
    }

    const std::uint32_t current = aged(*current_window_min, current_window_min_timestamp, timestamp);
    const std::uint32_t base =
        previous_window_min ? min32(aged(*previous_window_min, previous_window_min_timestamp, timestamp), current)
                            : current;
    // base is never later than transit, so the difference does not wrap to a large number. 500
    // units at a step of 160 is bin 3, and the last bin takes everything later still. Bin t - 1
    // therefore holds arrivals that a buffer of t frames would still have caught.
    const std::uint32_t lateness = (transit - base) / std::max<std::uint32_t>(timestamp_step, 1);
    const std::size_t bin = std::min<std::uint32_t>(lateness, bins - 1);
    histogram[bin] = add_sat32(histogram[bin], 1);
    total = add_sat32(total, 1);

    // Halving every 128 arrivals lets old behaviour fade. total is added up again instead of being
    // halved, because each bin rounds down by itself: two bins of 1 both become 0.
    if (arrivals_since_decay >= 128) {
        arrivals_since_decay = 0;
        std::uint64_t sum = 0;
        for (auto& b : histogram) {
            b /= 2;
            sum += b;
        }
        total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, u32_max));
    }
}

JitterBuffer::JitterBuffer(std::uint32_t clock_rate, const JitterConfig& config) {
    capacity_ = std::clamp<std::uint16_t>(config.capacity, 1, max_capacity);
    // Each limit is clamped by the one before it, so 1 <= min_frames_ <= target_ <= max_frames_
    // holds and std::clamp never gets crossed bounds. From a capacity of 3 upwards max_frames_
    // stays a slot below the capacity: if capacity_ is 10, a max of 20 becomes 9.
    const std::uint16_t highest = config.capacity < 3 ? 1 : static_cast<std::uint16_t>(capacity_ - 1);
    max_frames_ = std::clamp<std::uint16_t>(config.max_frames, 1, highest);
    min_frames_ = std::clamp<std::uint16_t>(config.min_frames, 1, max_frames_);
    target_ = std::clamp<std::uint16_t>(config.initial_frames, min_frames_, max_frames_);
    timing_.clock_rate = std::max<std::uint32_t>(clock_rate, 1);
    timing_.timestamp_step = std::max<std::uint32_t>(config.timestamp_step, 1);
    slots_.resize(capacity_);
    delay_impairment();  // built here rather than on the first packet
}

// Warms the slot the next pull reads and the one an in-order packet would be written to next. It
// is only a hint and changes no state; payloads are fetched for three cache lines at most.
void JitterBuffer::prefetch_slots() const noexcept {
    if (slots_.empty()) return;
    for (const Slot* slot : {&slot_at(0), &slot_at(static_cast<std::uint32_t>(depth()))}) {
        __builtin_prefetch(slot, 1, 3);
        if (stride_ != 0) {
            const std::uint8_t* payload = payload_at(*slot);
            prefetch_lines(payload, payload + std::min<std::size_t>(stride_, 3 * cache_line));
        }
    }
}

// The frame views the bytes in payloads_ and does not own them. It holds until an insert reuses
// the slot or makes the store grow, so a caller that needs the bytes longer has to copy them.
Frame JitterBuffer::frame_of(const Slot& slot) const noexcept {
    return Frame{std::span<const std::uint8_t>(payload_at(slot), slot.length), slot.timestamp, slot.sequence,
                 slot.payload_type, slot.marker};
}

// Gives all slots a wider stride in a new store and copies the held payloads to their new offsets.
// With 64-byte lines, a payload of 172 bytes gives a stride of 192. The members change only after
// the allocation has succeeded, and frames handed out earlier lose their bytes.
void JitterBuffer::make_room(std::size_t payload) {
    // Whole lines a slot, so that no slot's payload starts on the line of the one before.
    const std::size_t stride = (payload + cache_line - 1) / cache_line * cache_line;
    std::vector<std::uint8_t> grown(stride * capacity_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        // An empty payload held before there was a store has nothing to carry over.
        if (slots_[i].occupied && slots_[i].length != 0)
            std::memcpy(grown.data() + i * stride, payloads_.data() + i * stride_, slots_[i].length);
    }
    payloads_ = std::move(grown);
    stride_ = stride;
}

// Counts positions from head_ to newest_ inclusive, missing ones too, so it can exceed held_. Head
// 65534 with newest 1 gives 4. A head that has passed newest_ gives 0 or a value with the top bit
// set, and both read as empty.
int JitterBuffer::depth() const noexcept {
    if (!started_) return 0;
    const std::uint16_t d = static_cast<std::uint16_t>(newest_ - head_ + 1);
    return (d & 0x8000) ? 0 : d;
}

// ring_ and head_ must move together, because slot_at(i) has to stay the slot of sequence head_ +
// i. The slots passed are not cleared here; callers do that and count them first, as both need the
// old head. Once the head has moved, insert no longer takes it back to an earlier packet.
void JitterBuffer::advance_head(std::uint32_t n) noexcept {
    head_moved_ = true;
    ring_ = static_cast<std::uint16_t>((ring_ + n) % capacity_);
    head_ = static_cast<std::uint16_t>(head_ + n);
}

// The map keeps one bit for each of 512 sequence numbers, reused in turn: 1000 is bit 488, which
// is bit 40 of word 7. Since 512 divides 65536, the sequence wrap leaves no seam.
void JitterBuffer::mark_lost(std::uint16_t sequence) noexcept {
    const unsigned bit = sequence % 512;
    lost_map_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}
void JitterBuffer::clear_lost(std::uint16_t sequence) noexcept {
    const unsigned bit = sequence % 512;
    lost_map_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}
// The answer is good only for a sequence at most 512 behind the head; further back the bit may
// belong to a newer one, so insert checks the distance first.
bool JitterBuffer::is_lost(std::uint16_t sequence) const noexcept {
    const unsigned bit = sequence % 512;
    return (lost_map_[bit / 64] >> (bit % 64)) & 1u;
}

// RFC 3611 Appendix A.2, one lost or discarded position.
void JitterBuffer::loss_event() noexcept {
    BurstGap& g = burst_gap_;
    // pkt is the number of packets received since the last loss. Fewer than gmin keep the burst
    // going: a loss after 3 received packets adds 1 to c23 and 2 to c22, and one straight after
    // another loss adds to c33.
    if (g.pkt < g.gmin) {
        inc(g.lost);
        if (g.pkt == 0) {
            inc(g.c33);
        } else {
            inc(g.c23);
            g.c22 = add_sat(g.c22, g.pkt - 1);
        }
    } else {
        // Enough packets came in between to end what went before. A single loss there was an
        // isolated one within a gap; more than one was a burst that is now over. The present loss
        // starts the next count at 1.
        if (g.lost == 1) {
            inc(g.c14);
        } else {
            inc(g.c13);
        }
        g.lost = 1;
        g.c11 = add_sat(g.c11, g.pkt);
    }
    g.pkt = 0;
}

void JitterBuffer::received_position() noexcept {
    inc(burst_gap_.pkt);
    inc(burst_gap_.resolved);
}

// Keeps the lost map and the burst figures in step. counters_.lost is left to the callers, since
// insert adds its losses there in one sum.
void JitterBuffer::lose_position(std::uint16_t sequence) noexcept {
    mark_lost(sequence);
    inc(burst_gap_.lost_count);
    inc(burst_gap_.resolved);
    loss_event();
}

// Feeds the arrival to Timing and then moves target_ towards the best-rated depth. Late and
// reordered packets come in with marker false, so they can never make Timing start its baseline
// afresh.
void JitterBuffer::note_arrival(std::uint16_t sequence, std::uint32_t timestamp, Instant at,
                                bool marker) noexcept {
    const std::uint32_t arrival = clock_units(at, timing_.clock_rate);
    std::optional<std::uint32_t> budget;
    if (marker) budget = mul_sat32(target_, timing_.timestamp_step);
    timing_.note(sequence, timestamp, arrival, budget);

    // The depth that rates best: holding t frames lets every arrival later than
    // t frames go and delays everything by t frames; the E-model weighs the loss
    // against the delay. A late tail that is rare (a stall now and then) is let
    // go rather than paid for with delay on every frame.
    std::uint32_t p = 1;
    // Halving can empty a thinly filled histogram, and the share of late packets would then divide
    // by zero.
    if (timing_.total != 0) {
        const auto& id = delay_impairment();
        const float frame_ms = 1000.0f * static_cast<float>(timing_.timestamp_step) /
                               static_cast<float>(std::max<std::uint32_t>(timing_.clock_rate, 1));
        const float total = static_cast<float>(timing_.total);
        std::uint64_t covered = 0;
        float best = 0;
        // Say 90 arrivals are in bin 0 and 10 in bin 2, with 20 ms frames. Depths 1 and 2 leave 10
        // % late, which costs 95 * 10 / 35.1, about 27. Depth 3 leaves none late for 180 ms in
        // all, only a few points more for delay than at 140 ms, so p is 3.
        for (std::uint32_t t = 1; t <= std::max<std::uint32_t>(max_frames_, 1); ++t) {
            if (t - 1 < Timing::bins) covered += timing_.histogram[t - 1];
            const float late_pct = 100.0f * (total - static_cast<float>(covered)) / total;
            const float delay = std::min(outside_delay_ms + static_cast<float>(t) * frame_ms, 2000.0f);
            const float impairment = id[static_cast<std::size_t>(delay)] + loss_impairment(late_pct);
            // The strict comparison gives a tie to the smaller depth.
            if (t == 1 || impairment < best) {
                best = impairment;
                p = t;
            }
        }
    }
    const std::uint16_t c = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(p, min_frames_, max_frames_));
    // The target rises at once to the full depth wanted but falls one frame at a time. After a
    // rise from 2 to 5, at least 75 arrivals pass before it is back at 2.
    if (c > target_) {
        target_ = c;
        timing_.arrivals_since_lowering = 0;
    } else if (c < target_ && timing_.arrivals_since_lowering >= lowering_calm) {
        target_ = std::max<std::uint16_t>(static_cast<std::uint16_t>(target_ - 1), min_frames_);
        timing_.arrivals_since_lowering = 0;
    }
}

// Places the packet relative to head_: behind it is late, past the ring pushes the head on, and
// otherwise it goes into its slot. Only a stored packet that is not reordered updates newest_ and
// the pacing figures.
InsertOutcome JitterBuffer::insert(const wire::RtpPacket& packet, Instant arrival) {
    const std::uint16_t seq = packet.sequence;
    if (!started_) {
        started_ = true;
        head_ = seq;
        ring_ = 0;
        // One before the first packet makes depth() zero and lets this packet pass as in order
        // below.
        newest_ = static_cast<std::uint16_t>(seq - 1);
        head_moved_ = false;
    }

    std::uint16_t d = static_cast<std::uint16_t>(seq - head_);
    // Until the first pull takes anything, a packet that overtook its elders on
    // the way is no reason to throw them away: the head moves back to them as
    // long as that span is no deeper than the buffer may ever play at.
    if ((d & 0x8000) && !head_moved_ && !playing_ &&
        static_cast<std::uint16_t>(newest_ - seq) < std::min(max_frames_, capacity_)) {
        // With head 100 and newest 102, packet 98 spans 4, so it is taken if max_frames_ is above
        // 4, and 99 becomes a gap. The span is below the capacity, so the subtraction cannot go
        // negative and the slots gained do not overlap held ones.
        const std::uint16_t back = static_cast<std::uint16_t>(head_ - seq);
        ring_ = static_cast<std::uint16_t>((ring_ + capacity_ - back) % capacity_);
        head_ = seq;
        d = 0;
    }
    if (d & 0x8000) {
        // A packet too late to play still counts in the histogram; this is how the target learns
        // to grow.
        note_arrival(seq, packet.timestamp, arrival, false);
        inc(counters_.discarded_late);
        // A late packet that was counted lost is reported as discarded instead.
        if (static_cast<std::uint16_t>(head_ - seq) <= 512 && is_lost(seq)) {
            clear_lost(seq);
            // lost_count may have been cleared by reset_burst_gap since the loss was counted, so
            // it is checked before it goes down.
            if (burst_gap_.lost_count > 0) {
                --burst_gap_.lost_count;
                inc(burst_gap_.discarded_count);
            }
        }
        return {InsertOutcome::Kind::Late, 0};
    }

    std::uint32_t thrown = 0;
    if (d >= capacity_) {
        // The head moves just far enough for the packet to take the last slot. With capacity 8,
        // head 100 and sequence 110, d is 10, a is 3 and the head becomes 103. Packets held in the
        // positions passed count as discarded, empty positions as lost.
        const std::uint32_t a = d - (capacity_ - 1u);
        const std::uint32_t within = std::min<std::uint32_t>(capacity_, a);
        for (std::uint32_t i = 0; i < within; ++i) {
            Slot& s = slot_at(i);
            const auto position = static_cast<std::uint16_t>(head_ + i);
            if (s.occupied) {
                s.occupied = false;
                ++thrown;
                inc(burst_gap_.discarded_count);
                clear_lost(position);
                inc(burst_gap_.resolved);
                loss_event();
            } else {
                lose_position(position);
            }
        }
        // Positions beyond the ring were never held: all lost. After the first
        // loss event above each of them is one more loss with no packet between.
        const std::uint32_t beyond = a - within;
        // With capacity 8 and d = 20, a is 13, of which 8 were in the ring and 5 are beyond it.
        // Only the last 512 are marked, as the map holds no more.
        if (beyond != 0) {
            for (std::uint32_t j = beyond > 512 ? beyond - 512 : 0; j < beyond; ++j) {
                mark_lost(static_cast<std::uint16_t>(head_ + within + j));
            }
            burst_gap_.lost_count = add_sat(burst_gap_.lost_count, beyond);
            burst_gap_.resolved = add_sat(burst_gap_.resolved, beyond);
            burst_gap_.lost = add_sat(burst_gap_.lost, beyond);
            burst_gap_.c33 = add_sat(burst_gap_.c33, beyond);
        }
        held_ = held_ >= thrown ? static_cast<std::uint16_t>(held_ - thrown) : 0;
        counters_.discarded_overflow = add_sat(counters_.discarded_overflow, thrown);
        counters_.lost = add_sat(counters_.lost, a - thrown);
        advance_head(a);
    }

    Slot& slot = slot_at(static_cast<std::uint16_t>(seq - head_));
    // This finds only repeats of a packet still held; a repeat of one already passed was returned
    // as late above. After an overflow the slot is always free, so no thrown packets go unreported
    // here.
    if (slot.occupied) {
        inc(counters_.duplicates);
        return {InsertOutcome::Kind::Duplicate, 0};
    }
    // Before the slot is written: a store that cannot grow leaves it empty.
    if (packet.payload.size() > stride_) make_room(packet.payload.size());
    slot.occupied = true;
    slot.sequence = seq;
    slot.timestamp = packet.timestamp;
    slot.payload_type = packet.payload_type;
    slot.marker = packet.marker;
    slot.length = static_cast<std::uint32_t>(packet.payload.size());
    if (!packet.payload.empty()) std::memcpy(payload_at(slot), packet.payload.data(), packet.payload.size());
    ++held_;
    if (fresh_ < 65535) ++fresh_;
    inc(counters_.received);

    if (before16(seq, newest_)) {
        inc(counters_.reordered);
        note_arrival(seq, packet.timestamp, arrival, false);
        return {InsertOutcome::Kind::Stored, thrown};
    }
    newest_ = seq;
    note_arrival(seq, packet.timestamp, arrival, packet.marker);

    // Pacing: the fewest pulls between in-order arrivals over 64 inserts shows
    // how bursty delivery is; pulls against sequence advance over consistent
    // stretches show a far-end clock slower than ours.
    const std::uint32_t pulls = pulls_since_insert_;
    pulls_since_insert_ = 0;
    if (pulls > 0) {
        // Arrivals with no pull since the one before belong to the same delivery and are skipped.
        // If packets come three at a time every three pulls, the minimum is 3 and burst_ becomes
        // 2.
        pull_minimum_ = pull_minimum_ ? std::min(*pull_minimum_, pulls) : pulls;
        if (++pull_minimum_count_ >= 64) {
            const std::uint32_t m = *pull_minimum_;
            burst_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(m > 0 ? m - 1 : 0, 65535));
            pull_minimum_.reset();
            pull_minimum_count_ = 0;
        }
    }
    bool consistent = false;
    std::uint16_t advance = 0;
    if (previous_in_order_sequence_) {
        advance = static_cast<std::uint16_t>(seq - *previous_in_order_sequence_);
        // Markers, larger jumps and timestamps that do not match the sequence are breaks in the
        // stream and say nothing about clock speed. At a step of 160, an advance of 2 must come
        // with 320 timestamp units.
        consistent = advance >= 1 && advance <= 16 && !packet.marker &&
                     packet.timestamp - previous_in_order_timestamp_ == mul_sat32(advance, timing_.timestamp_step);
    }
    if (consistent) {
        pulls_sum_ = add_sat32(pulls_sum_, pulls);
        sequence_sum_ = add_sat32(sequence_sum_, advance);
        if (sequence_sum_ >= 3000) {
            // Halving both sums keeps their ratio while newer packets gain weight, and it keeps
            // them far from saturating.
            pulls_sum_ /= 2;
            sequence_sum_ /= 2;
            discontinuities_ -= discontinuities_ / 2;
        }
    } else {
        discontinuities_ = add_sat32(discontinuities_, 1);
    }
    previous_in_order_sequence_ = seq;
    previous_in_order_timestamp_ = packet.timestamp;
    return {InsertOutcome::Kind::Stored, thrown};
}

// Gives up n positions from the head one by one. Each is counted before the head moves, since both
// slot_at(0) and head_ name it.
void JitterBuffer::pass_over(std::uint32_t n) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
        Slot& s = slot_at(0);
        if (s.occupied) {
            s.occupied = false;
            if (held_ > 0) --held_;
            inc(counters_.discarded_overflow);
            inc(burst_gap_.discarded_count);
            clear_lost(head_);
            inc(burst_gap_.resolved);
            loss_event();
        } else {
            inc(counters_.lost);
            lose_position(head_);
        }
        advance_head(1);
    }
}

// Only counts what the window still holds; slots, held_ and head stay as they are. restart and
// reformat call it first and then clear the buffer themselves.
void JitterBuffer::throw_out_window() noexcept {
    const int n = depth();
    for (int i = 0; i < n; ++i) {
        const Slot& s = slot_at(static_cast<std::uint32_t>(i));
        if (s.occupied) {
            inc(burst_gap_.discarded_count);
            inc(counters_.discarded_overflow);
            inc(burst_gap_.resolved);
            loss_event();
        } else {
            inc(counters_.lost);
            lose_position(static_cast<std::uint16_t>(head_ + i));
        }
    }
}

// The depth to keep when playout may be adjusted: never under target_ and never under 2, with
// extra when pulls outrun the sequence. Take sums of 1020 and 1000, 9 discontinuities, an estimate
// of 200 and no burst. Then x is 20, slack 7, num 5200, y 6, g 4 and f 5. At 8000 Hz and a step of
// 160, m is also 5 if max_frames_ allows it.
std::uint16_t JitterBuffer::floor() const noexcept {
    const std::uint32_t r = isqrt(discontinuities_);
    const std::uint32_t x = pulls_sum_ > sequence_sum_ ? pulls_sum_ - sequence_sum_ : 0;
    std::uint64_t f = 2;
    const std::uint64_t slack = 2 * std::uint64_t{r} + 1;
    if (x > slack) {
        const std::uint64_t num = 2 * std::uint64_t{talkspurt_estimate_} * (x - slack);
        // x above slack means pulls_sum_ is greater than zero, so this rounded-up division is
        // defined.
        const std::uint64_t y = (num + pulls_sum_ - 1) / pulls_sum_;
        const std::uint64_t g = y / 2 + 1;
        if (g >= 2) f = std::min<std::uint64_t>(std::min<std::uint64_t>(g, 65535) + burst_ + 1, 65535);
    }
    std::uint32_t m = timing_.clock_rate / 10 / std::max<std::uint32_t>(timing_.timestamp_step, 1);
    m = std::max<std::uint32_t>(std::min<std::uint32_t>(m, max_frames_), 2);
    return static_cast<std::uint16_t>(std::max<std::uint64_t>(target_, std::min<std::uint64_t>(m, f)));
}

// Keeps the last 512 outcomes as bits, overwriting the oldest. history_fill_ tells quality() how
// many of them are real.
void JitterBuffer::enter_history(bool concealed) noexcept {
    const unsigned i = history_index_;
    if (concealed) {
        history_[i / 64] |= std::uint64_t{1} << (i % 64);
    } else {
        history_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
    }
    history_index_ = static_cast<std::uint16_t>((i + 1) % 512);
    if (history_fill_ < 512) ++history_fill_;
}

void JitterBuffer::end_talkspurt() noexcept {
    if (!counting_) return;
    // A longer talkspurt raises the estimate at once and a shorter one lets it fall by a quarter
    // at most: from 100, a length of 40 gives 75, and then 90 gives 90.
    talkspurt_estimate_ = std::max<std::uint16_t>(
        static_cast<std::uint16_t>(talkspurt_estimate_ - talkspurt_estimate_ / 4), talkspurt_length_);
    talkspurt_length_ = 0;
    counting_ = false;
}

// True when the slot follows the last played frame without a pause by the sender. A marker, a jump
// of more than 16 or a timestamp that does not match the distance means a new stretch of sound.
bool JitterBuffer::continues_last(const Slot& slot) const noexcept {
    if (!last_sequence_) return false;
    const std::uint16_t distance = static_cast<std::uint16_t>(slot.sequence - *last_sequence_);
    return distance >= 1 && distance <= 16 && !slot.marker &&
           slot.timestamp - last_timestamp_ == mul_sat32(distance, timing_.timestamp_step);
}

// Every empty pull after a played frame counts towards the gap, so that the
// frame that ends it can tell how many pulls found nothing.
Pulled JitterBuffer::nothing() noexcept {
    if (last_sequence_) gap_ = add_sat32(gap_, 1);
    return {};
}

// Gives one step of playout. While not playing it waits for enough depth; then it cuts a large
// excess, drops or stretches by one frame if adjusting is allowed, and hands out the head as a
// frame or a loss.
Pulled JitterBuffer::pull(bool silent) noexcept {
    pulls_since_insert_ = add_sat32(pulls_since_insert_, 1);
    if (played_last_pull_) {
        if (silent) {
            end_talkspurt();
        } else if (!counting_) {
            counting_ = true;
            talkspurt_length_ = 1;
        }
    }
    played_last_pull_ = false;

    // w is how many recent arrivals no pull has used up yet, limited to what is held. When packets
    // stop coming it runs down to 0, which ends the stretching below and lets the buffer drain.
    const std::uint16_t w = std::min(held_, fresh_);
    fresh_ = w > 0 ? static_cast<std::uint16_t>(w - 1) : 0;
    if (!started_) return nothing();

    bool adjust = silent;
    bool skip_start = false;
    if (silent && gap_ > 0) {
        if (held_ > 0) {
            for (std::uint32_t k = 0; k < capacity_; ++k) {
                const Slot& s = slot_at(k);
                if (s.occupied) {
                    // If the first held frame continues the last one played, the empty pulls were
                    // an underrun and not a pause, so nothing is adjusted now.
                    adjust = !continues_last(s);
                    break;
                }
            }
        } else {
            if (!playing_) return nothing();
            skip_start = true;
        }
    }

    if (!playing_ && !skip_start) {
        if (held_ == 0) return nothing();
        const std::uint16_t need = adjust ? floor() : target_;
        std::uint32_t first = 0;
        while (first < capacity_ && !slot_at(first).occupied) ++first;
        // The depth is measured from the first held packet, so missing positions at the head do
        // not count as audio waiting.
        const int d = depth() - static_cast<int>(first);
        if (d < 0 || d < need) return nothing();
        pass_over(first);
        // A stale fragment before a long gap is not worth waiting through.
        std::uint32_t run = 0;
        std::optional<std::uint32_t> fresh_start;
        const int n = depth();
        for (int k = 0; k < n; ++k) {
            if (slot_at(static_cast<std::uint32_t>(k)).occupied) {
                // With a target of 3, one held packet followed by 4 missing positions and more
                // packets sets this to 5, and playout starts after the gap. If there are several
                // such gaps, the last one decides.
                if (run > target_) fresh_start = static_cast<std::uint32_t>(k);
                run = 0;
            } else {
                ++run;
            }
        }
        if (fresh_start) pass_over(*fresh_start);
        // Skipping the fragment may leave too little, so the wait goes on from the new head.
        if (depth() < need) return nothing();
        playing_ = true;
    }

    const std::uint16_t fl = floor();
    const std::uint32_t high = std::min<std::uint32_t>(std::uint32_t{fl} + 1 + burst_, 65535);
    if (const int d = depth(); static_cast<std::uint32_t>(d) > high) {
        const std::uint32_t excess = static_cast<std::uint32_t>(d) - high;
        // The limit is 200 ms in frames, for example 10 at 8000 Hz and a step of 160. A larger
        // excess is dropped at once, even when no adjustment is allowed; a smaller one shrinks by
        // one position a pull.
        const std::uint32_t limit = std::clamp<std::uint32_t>(
            timing_.clock_rate / 5 / std::max<std::uint32_t>(timing_.timestamp_step, 1), 1, 65535);
        if (excess > limit) pass_over(excess);
    }

    if (adjust) {
        if (static_cast<std::uint32_t>(depth()) > high) {
            // Dropping one position does not end the pull: the next one is played in the same
            // call, so the depth falls by two.
            Slot& h = slot_at(0);
            if (h.occupied) {
                h.occupied = false;
                if (held_ > 0) --held_;
                inc(counters_.shrunk);
                received_position();
            } else {
                inc(counters_.lost);
                lose_position(head_);
            }
            advance_head(1);
        } else if (w > 0 && depth() < fl) {
            // The head stays where it is and nothing is taken out, so the next arrival can add to
            // the depth.
            inc(counters_.stretched);
            Pulled out;
            out.kind = Pulled::Kind::Stretch;
            return out;
        }
    }

    Slot& h = slot_at(0);
    if (h.occupied && depth() > 0) {
        h.occupied = false;
        if (held_ > 0) --held_;
        // h refers to the slot itself, so it stays good after the head moves and its fields can
        // still be read below.
        advance_head(1);
        received_position();
        if (continues_last(h)) {
            // Pulls that found nothing are put down first to the missing packets and the rest to
            // underruns. If 10 was played last, 12 comes now and gap_ is 3, one pull is silenced
            // and two are underruns. The history takes 512 entries at most, as more would only
            // overwrite each other.
            const std::uint32_t distance = static_cast<std::uint16_t>(h.sequence - *last_sequence_);
            const std::uint32_t silenced = std::min(distance - 1, gap_);
            const std::uint32_t underruns = gap_ - silenced;
            counters_.silenced = add_sat(counters_.silenced, silenced);
            counters_.underruns = add_sat(counters_.underruns, underruns);
            for (std::uint32_t i = 0; i < std::min<std::uint32_t>(underruns, 512); ++i) enter_history(true);
        } else {
            end_talkspurt();
        }
        gap_ = 0;
        last_sequence_ = h.sequence;
        last_timestamp_ = h.timestamp;
        enter_history(false);
        if (counting_ && talkspurt_length_ < 65535) ++talkspurt_length_;
        played_last_pull_ = true;
        Pulled out;
        out.kind = Pulled::Kind::Frame;
        out.frame = frame_of(h);
        return out;
    }
    // The head is missing but a later packet is held, so the position is given up now and each
    // pull still uses up one position.
    if (held_ > 0) {
        inc(counters_.lost);
        lose_position(head_);
        advance_head(1);
        enter_history(true);
        if (counting_ && talkspurt_length_ < 65535) ++talkspurt_length_;
        played_last_pull_ = true;
        Pulled out;
        out.kind = Pulled::Kind::Lost;
        return out;
    }
    // Nothing is left. Playout stops, and a later pull has to find enough depth before it starts
    // again.
    playing_ = false;
    return nothing();
}

Quality JitterBuffer::quality() const noexcept {
    Quality q = counters_;
    const std::uint32_t step = timing_.timestamp_step;
    q.delay = from_ratio(mul_sat32(static_cast<std::uint32_t>(depth()), step), timing_.clock_rate);
    q.target_delay = from_ratio(mul_sat32(target_, step), timing_.clock_rate);
    q.jitter = from_ratio(timing_.jitter / 16, timing_.clock_rate);
    // loss_rate is a fraction from 0 to 1 over the recorded pulls and is left alone until there is
    // one.
    if (history_fill_ != 0) {
        int concealed = 0;
        for (std::uint64_t word : history_) concealed += std::popcount(word);
        q.loss_rate = static_cast<float>(concealed) / static_cast<float>(history_fill_);
    }
    return q;
}

// Looks at the frame at the head without taking it. Packets held behind a missing head position do
// not count, and the bytes are only viewed, as with pull.
std::optional<Frame> JitterBuffer::head_frame() const noexcept {
    if (!started_ || held_ == 0) return std::nullopt;
    const Slot& h = slot_at(0);
    if (!h.occupied) return std::nullopt;
    return frame_of(h);
}

// Empties the buffer for a new stream at the same clock rate. What compares a packet with the one
// before it is cleared; the target, frame length, histogram, jitter and counters stay. The
// leftover window must be counted first, while the slots and head are intact, and the next insert
// sets the head anew.
void JitterBuffer::restart() noexcept {
    throw_out_window();
    for (Slot& s : slots_) s.occupied = false;
    held_ = 0;
    fresh_ = 0;
    started_ = false;
    playing_ = false;
    timing_.previous_transit.reset();
    timing_.current_window_min.reset();
    timing_.previous_window_min.reset();
    timing_.window_count = 0;
    timing_.step_candidate = 0;
    timing_.step_repeats = 0;
    timing_.previous_sequence.reset();
    timing_.previous_timestamp.reset();
    timing_.forget_drift();
    previous_in_order_sequence_.reset();
    gap_ = 0;
    last_sequence_.reset();
    end_talkspurt();
    lost_map_.fill(0);
}

void JitterBuffer::reformat(std::uint32_t clock_rate, const JitterConfig& config) {
    throw_out_window();
    // The assignment below replaces the whole object, payload store included, so the running
    // totals are copied out first and put back after. Frames handed out before lose their bytes.
    const Quality counters = counters_;
    const BurstGap burst_gap = burst_gap_;
    *this = JitterBuffer(clock_rate, config);
    counters_ = counters;
    burst_gap_ = burst_gap;
}

void JitterBuffer::reset_burst_gap() noexcept {
    // gmin is a setting and not a count, so it outlives the reset.
    const std::uint8_t gmin = burst_gap_.gmin;
    burst_gap_ = BurstGap{};
    burst_gap_.gmin = gmin;
}

}  // namespace kelvor::rtp::playout
