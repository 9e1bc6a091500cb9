// What a call's media settled on and how it is doing, read through a media handle: the
// information record, the running statistics and their score, the codecs and paths the
// call could have used, and how its stream is protected. Each copies its values out
// under the call's own media lock and never takes the stack lock.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "kelvor.h"
#include "kelvor-ffi/info.hpp"
#include "kelvor-ffi/media.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor::ffi {
namespace {

// These byte counts pin the layout that crosses the C boundary. A field added to a record, or
// padding that changes its size, stops the build here until the new total is entered on purpose.
static_assert(sizeof(kelvor_media_info_t) == 104);
static_assert(sizeof(kelvor_stream_stats_t) == 328);
static_assert(sizeof(kelvor_codec_candidate_t) == 24);
static_assert(sizeof(kelvor_path_candidate_t) == 88);
static_assert(sizeof(kelvor_stream_encryption_t) == 32);

// The table is indexed by the enumerator's value, so its order must follow codec::Codec; a swap
// would report the wrong codec without any error. Index 4 gives KELVOR_CODEC_OPUS, and 7 or above
// gives KELVOR_CODEC_UNKNOWN.
std::uint32_t codec_of(codec::Codec c) {
    constexpr std::uint32_t numbers[] = {KELVOR_CODEC_PCMU, KELVOR_CODEC_PCMA, KELVOR_CODEC_G722, KELVOR_CODEC_G729,
                                         KELVOR_CODEC_OPUS, KELVOR_CODEC_L16_NARROWBAND, KELVOR_CODEC_L16_WIDEBAND};
    const auto i = static_cast<std::size_t>(c);
    return i < std::size(numbers) ? numbers[i] : std::uint32_t{KELVOR_CODEC_UNKNOWN};
}

// Seconds × 10^6 plus nanoseconds / 1000, held at the maximum rather than wrapping.
std::uint64_t micros(Duration d) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // The limit is tested by dividing rather than multiplying, so the test itself cannot wrap.
    // Fractions are dropped: 1 s and 500'001'999 ns gives 1'500'001.
    if (d.seconds > (most - d.nanos / 1000) / 1'000'000) return most;
    return d.seconds * 1'000'000 + d.nanos / 1000;
}
// The same saturating conversion as micros, in milliseconds: 2 s and 345'678'900 ns gives 2345,
// and anything under 1'000'000 ns gives 0.
std::uint64_t info_millis(Duration d) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (d.seconds > (most - d.nanos / 1'000'000) / 1000) return most;
    return d.seconds * 1000 + d.nanos / 1'000'000;
}

// The directions as this interface numbers them: sendrecv 1 to inactive 4.
std::uint32_t direction_of(sdp::Direction d) { return static_cast<std::uint32_t>(d) + 1; }

// Runs inside with_session, on a statistics snapshot its caller has already taken. The record
// starts zeroed, so every branch not entered below leaves its fields at 0.
kelvor_media_info_t info_of(const MediaSession& s, const rtp::stats::StreamStatistics& stats) {
    kelvor_media_info_t m{};
    const auto& plan = s.plan();
    m.codec = codec_of(s.codec());
    m.payload_type = plan.codec.rtpmap.payload_type;
    m.clock_rate = plan.codec.rtpmap.clock_rate;
    m.sample_rate = s.application_rate();
    const std::uint32_t rate = s.codec_rate();
    // Frame length comes from the codec's own sample count and rate: 960 samples at 48000 give 20
    // ms. The product is widened to 64 bits before dividing, and a rate of 0 yields 0 instead of a
    // division by zero. The next field is the application's count, which need not match these two.
    m.frame_ms = rate == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{s.frame_samples()} * 1000 / rate);
    m.frame_samples = s.application_frame_samples();
    m.direction = direction_of(plan.direction);
    // SendRecv sets both this flag and receiving; Inactive sets neither.
    m.sending = plan.direction == sdp::Direction::SendRecv || plan.direction == sdp::Direction::SendOnly ? 1 : 0;
    m.receiving = plan.direction == sdp::Direction::SendRecv || plan.direction == sdp::Direction::RecvOnly ? 1 : 0;
    // The flag has to be read before the number: 0 is a valid RTP payload type, so
    // dtmf_payload_type alone cannot say that none was agreed.
    m.has_dtmf = plan.dtmf_send ? 1 : 0;
    m.dtmf_payload_type = plan.dtmf_send ? *plan.dtmf_send : 0;
    // Whatever is neither Muxed nor Separate is reported as off.
    m.rtcp = plan.rtcp.is<sdp::plan::RtcpPlan::Muxed>()      ? KELVOR_RTCP_MULTIPLEXED
             : plan.rtcp.is<sdp::plan::RtcpPlan::Separate>() ? KELVOR_RTCP_SEPARATE
                                                             : KELVOR_RTCP_OFF;
    m.secured = s.keyed() ? 1 : 0;
    // Presence of the duration is what marks a recording. One that has lasted under a millisecond
    // reads as recording 1 with recorded_ms 0.
    if (auto recorded = s.recorded()) {
        m.recording = 1;
        m.recorded_ms = info_millis(*recorded);
    }
    m.stalled = s.stalled() ? 1 : 0;
    m.has_text = s.has_text() ? 1 : 0;
    if (stats.feedback) {
        m.feedback = 1;
        m.generic_nack = stats.feedback->generic_nack ? 1 : 0;
        m.reduced_size = stats.feedback->reduced_size ? 1 : 0;
    }
    return m;
}

}  // namespace

// The statistics record, shared with the statistics an ended call's event carries.
kelvor_stream_stats_t stream_stats(const rtp::stats::StreamStatistics& st) {
    kelvor_stream_stats_t r{};
    // Set here because the record is returned by value, so whoever receives it already has its
    // length filled in.
    r.size = sizeof r;
    // The statistics hold the codec in another type, so it is cast back; a number codec_of has no
    // entry for comes out as unknown.
    r.codec = codec_of(static_cast<codec::Codec>(st.codec));
    // The flag separates a round trip not yet measured from one that rounds down to 0 µs.
    if (st.round_trip) {
        r.has_round_trip = 1;
        r.round_trip_us = micros(*st.round_trip);
    }
    r.packets_sent = st.packets_sent;
    r.octets_sent = st.octets_sent;
    const auto& q = st.quality;
    r.packets_received = q.received;
    r.packets_lost = q.lost;
    r.packets_late = q.discarded_late;
    r.packets_overflowed = q.discarded_overflow;
    r.packets_duplicated = q.duplicates;
    r.packets_reordered = q.reordered;
    r.frames_shrunk = q.shrunk;
    r.frames_stretched = q.stretched;
    r.delay_us = micros(q.delay);
    r.target_delay_us = micros(q.target_delay);
    r.jitter_us = micros(q.jitter);
    r.loss_rate = q.loss_rate;
    r.score = st.score();
    // The threshold looks at loss alone and takes no account of the score: a rate of 0.06 raises
    // the flag, 0.04 does not.
    r.suffering = q.loss_rate >= 0.05f ? 1 : 0;
    r.silent_for_ms = info_millis(st.silent_for);
    if (const auto& v = st.voip_metrics) {
        r.has_voip_metrics = 1;
        // The fields ending in _256 pass the report's raw fractions through, in units of 1/256, so
        // 64 means 25 percent.
        r.voip_loss_rate_256 = v->loss_rate;
        r.voip_discard_rate_256 = v->discard_rate;
        r.voip_burst_density_256 = v->burst_density;
        // Durations arrive in whole milliseconds and are scaled to the microseconds used by the
        // rest of the record: 120 becomes 120'000.
        r.voip_burst_duration_us = std::uint64_t{v->burst_duration_ms} * 1000;
        r.voip_gap_density_256 = v->gap_density;
        r.voip_gap_duration_us = std::uint64_t{v->gap_duration_ms} * 1000;
        r.voip_gmin = v->gmin;
        // This end cannot see how long the far end's own sending took.
        r.voip_end_system_delay_us = 0;
        r.voip_jitter_buffer_nominal_us = std::uint64_t{v->jb_nominal_ms} * 1000;
        r.voip_jitter_buffer_maximum_us = std::uint64_t{v->jb_maximum_ms} * 1000;
        r.voip_jitter_buffer_abs_max_us = std::uint64_t{v->jb_abs_max_ms} * 1000;
        // 127 is the report's own "unavailable".
        if (v->r_factor != 127) {
            // When a score is unavailable both its flag and its value stay 0, so 127 never reaches
            // the caller as if it were a rating.
            r.has_voip_r_factor = 1;
            r.voip_r_factor = v->r_factor;
        }
        if (v->mos_lq != 127) {
            r.has_voip_mos_lq = 1;
            // Kept in tenths, as the report carries it: 41 stands for 4.1.
            r.voip_mos_lq_x10 = v->mos_lq;
        }
        if (v->mos_cq != 127) {
            r.has_voip_mos_cq = 1;
            r.voip_mos_cq_x10 = v->mos_cq;
        }
    }
    r.frames_underrun = q.underruns;
    // Without feedback the counters below stay 0, so r.feedback tells "not in use" apart from "in
    // use, nothing counted".
    if (st.feedback) {
        r.feedback = 1;
        const std::uint64_t trr = info_millis(st.feedback->trr_interval);
        // The field is 32 bits wide, so the interval is capped instead of cut: 5'000'000 s would
        // be 5'000'000'000 ms and is reported as 4'294'967'295.
        r.trr_interval_ms = trr > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                            : static_cast<std::uint32_t>(trr);
        const auto& c = st.feedback_counts;
        r.nacks_sent = c.nacks_sent;
        r.packets_nacked = c.packets_nacked;
        r.nacks_received = c.nacks_received;
        r.packets_asked_for = c.packets_asked_for;
        r.early_packets = c.early_packets;
        r.reduced_size_packets = c.reduced_size_packets;
        r.feedback_suppressed = c.suppressed;
    }
    return r;
}

}  // namespace kelvor::ffi

using namespace kelvor::ffi;
using kelvor::Instant;
using kelvor::MediaSession;

extern "C" {

// The pattern the record calls here follow: check the caller's declared size, fill a local record
// inside with_session, and write it out only after that succeeded. A failed call therefore leaves
// the caller's record unwritten.
uint32_t kelvor_media_info(uint64_t media, kelvor_media_info_t* out) {
    return boundary([&]() -> Checked<> {
        auto size = declared_size("kelvor_media_info", out, sizeof(kelvor_media_info_t));
        if (!size) return std::unexpected(std::move(size.error()));
        kelvor_media_info_t m{};
        // No time is supplied by this call's caller, hence nullopt; the Instant used for the
        // statistics is the one with_session hands in.
        auto read = with_session(media, std::nullopt, [&](MediaSession& s, Instant now) -> Checked<> {
            m = info_of(s, s.statistics(now));
            return {};
        });
        if (!read) return read;
        write_record(out, *size, m);
        return {};
    });
}

uint32_t kelvor_media_statistics(uint64_t media, uint64_t now_ms, kelvor_stream_stats_t* out) {
    return boundary([&]() -> Checked<> {
        auto size = declared_size("kelvor_stream_stats", out, sizeof(kelvor_stream_stats_t));
        if (!size) return std::unexpected(std::move(size.error()));
        kelvor_stream_stats_t r{};
        // Here the caller's now_ms goes to with_session, and the snapshot is taken at the Instant
        // that comes back.
        auto read = with_session(media, now_ms, [&](MediaSession& s, Instant now) -> Checked<> {
            r = stream_stats(s.statistics(now));
            return {};
        });
        if (!read) return read;
        write_record(out, *size, r);
        return {};
    });
}

// Valid indexes run from 0 to one below this count. The count and each later lookup are separate
// visits to the session, so the lookup checks its index again. out_count is written on success
// only.
uint32_t kelvor_media_codec_candidate_count(uint64_t media, size_t* out_count) {
    return boundary([&]() -> Checked<> {
        if (out_count == nullptr) return invalid("out_count is null");
        std::size_t count = 0;
        auto read = with_session(media, std::nullopt, [&](MediaSession& s, Instant) -> Checked<> {
            count = s.codec_candidates().size();
            return {};
        });
        if (!read) return read;
        *out_count = count;
        return {};
    });
}

uint32_t kelvor_media_codec_candidate_at(uint64_t media, size_t index, kelvor_codec_candidate_t* out) {
    return boundary([&]() -> Checked<> {
        auto size = declared_size("kelvor_codec_candidate", out, sizeof(kelvor_codec_candidate_t));
        if (!size) return std::unexpected(std::move(size.error()));
        kelvor_codec_candidate_t c{};
        auto read = with_session(media, std::nullopt, [&](MediaSession& s, Instant) -> Checked<> {
            const auto& all = s.codec_candidates();
            // Checked in the same visit that reads the entry, so the size and the element belong
            // to one state. With 3 candidates, index 2 is the last and 3 is refused.
            if (index >= all.size()) {
                return invalid("there is no candidate " + std::to_string(index) + "; this call had " +
                               std::to_string(all.size()) + " in the running");
            }
            using Outcome = kelvor::codec::Candidate::Outcome;
            const auto& k = all[index];
            c.codec = codec_of(k.codec);
            // outranked_by is filled for Outranked only and is 0 otherwise. There is no default
            // case, so an added outcome needs its own line or c.outcome stays 0.
            switch (k.outcome) {
                case Outcome::Chosen: c.outcome = KELVOR_CODEC_OUTCOME_CHOSEN; break;
                case Outcome::NotNamed: c.outcome = KELVOR_CODEC_OUTCOME_NOT_NAMED; break;
                case Outcome::Outranked:
                    c.outcome = KELVOR_CODEC_OUTCOME_OUTRANKED;
                    c.outranked_by = k.by ? codec_of(*k.by) : std::uint32_t{KELVOR_CODEC_UNKNOWN};
                    break;
            }
            return {};
        });
        if (!read) return read;
        write_record(out, *size, c);
        return {};
    });
}

uint32_t kelvor_media_path_candidate_count(uint64_t media, size_t* out_count) {
    return boundary([&]() -> Checked<> {
        if (out_count == nullptr) return invalid("out_count is null");
        std::size_t count = 0;
        auto read = with_session(media, std::nullopt, [&](MediaSession& s, Instant) -> Checked<> {
            count = s.path_candidates().size();
            return {};
        });
        if (!read) return read;
        *out_count = count;
        return {};
    });
}

uint32_t kelvor_media_path_candidate_at(uint64_t media, size_t index, kelvor_path_candidate_t* out) {
    return boundary([&]() -> Checked<> {
        // Unlike the other lookups, this record is read before it is written: it carries the
        // caller's buffer pointers and capacities, and p starts as a copy of it.
        auto read = read_record("kelvor_path_candidate", out, sizeof(kelvor_path_candidate_t));
        if (!read) return std::unexpected(std::move(read.error()));
        kelvor_path_candidate_t p = *read;
        auto room = [](const char* name, const char* buffer, std::size_t capacity) -> Checked<> {
            // A null buffer means that address is not wanted. Any other must have the full
            // KELVOR_ADDRESS_BYTES, however short the address turns out, so the outcome does not
            // vary with the path.
            if (buffer == nullptr || capacity >= KELVOR_ADDRESS_BYTES) return {};
            return refuse(status::buffer_too_small, "an address buffer is at least " +
                                                        std::to_string(KELVOR_ADDRESS_BYTES) + " bytes and " + name +
                                                        " has room for " + std::to_string(capacity));
        };
        // Both buffers are checked before the lookup, so a remote buffer that is too small is
        // refused before anything is written to the local one.
        if (auto ok = room("local", p.local, p.local_capacity); !ok) return ok;
        if (auto ok = room("remote", p.remote, p.remote_capacity); !ok) return ok;
        std::optional<kelvor::session::PathCandidate> found;
        auto looked = with_session(media, std::nullopt, [&](MediaSession& s, Instant) -> Checked<> {
            auto paths = s.path_candidates();
            if (index >= paths.size()) {
                return invalid("there is no path " + std::to_string(index) + "; this call's agent tried " +
                               std::to_string(paths.size()));
            }
            // The candidate is copied out, so formatting the addresses and writing to the caller's
            // buffers happen after with_session has returned. The later dereference relies on this
            // being set whenever the lambda succeeds.
            found = paths[index];
            return {};
        });
        if (!looked) return looked;
        const kelvor::session::PathCandidate& c = *found;
        // Indexed by the value of PathCandidate::Outcome, so the order must follow that enum, and
        // a new outcome needs an entry at the matching position.
        constexpr std::uint32_t outcomes[] = {
            KELVOR_PATH_OUTCOME_SELECTED,      KELVOR_PATH_OUTCOME_VALID,     KELVOR_PATH_OUTCOME_WAITING,
            KELVOR_PATH_OUTCOME_OUTRANKED,     KELVOR_PATH_OUTCOME_NOMINATED_ELSEWHERE,
            KELVOR_PATH_OUTCOME_TIMED_OUT,     KELVOR_PATH_OUTCOME_REFUSED,   KELVOR_PATH_OUTCOME_NOT_SYMMETRIC,
            KELVOR_PATH_OUTCOME_UNUSABLE,      KELVOR_PATH_OUTCOME_RELAY_REFUSED, KELVOR_PATH_OUTCOME_NOT_CHECKED,
        };
        const auto kind = [](kelvor::session::PathCandidate::Kind k) { return static_cast<std::uint32_t>(k) + 1; };
        p.priority = c.priority;
        p.kind = KELVOR_PATH_KIND_PAIR;
        p.outcome = outcomes[static_cast<std::size_t>(c.outcome)];
        // The code is passed on for the two refusals only; for other outcomes it is 0, whatever
        // the candidate holds.
        p.code = c.outcome == kelvor::session::PathCandidate::Outcome::Refused ||
                         c.outcome == kelvor::session::PathCandidate::Outcome::RelayRefused
                     ? c.code
                     : 0;
        p.local_kind = kind(c.local_kind);
        p.remote_kind = kind(c.remote_kind);
        // Cleared explicitly because p began as the caller's record and would otherwise hand back
        // whatever stood there.
        p.reserved = 0;
        auto write = [](char* buffer, std::size_t& len, const kelvor::SocketAddr& address) {
            if (buffer == nullptr) return;
            const std::string text = kelvor::ffi::address_text(address);
            // One byte is held back for the terminator, and the length reported excludes it: 20
            // characters put the terminator at offset 20 and set len to 20. The room check above
            // is what guarantees the capacity.
            const std::size_t n = std::min<std::size_t>(text.size(), KELVOR_ADDRESS_BYTES - 1);
            std::memcpy(buffer, text.data(), n);
            buffer[n] = '\0';
            len = n;
        };
        write(p.local, p.local_len, c.local);
        write(p.remote, p.remote_len, c.remote);
        write_record(out, p.size, p);
        return {};
    });
}

uint32_t kelvor_media_encryption_count(uint64_t media, size_t* out_count) {
    return boundary([&]() -> Checked<> {
        if (out_count == nullptr) return invalid("out_count is null");
        // Nothing is read from the session. The visit is made for its error, so a handle
        // with_session refuses gets that instead of a count.
        auto read = with_session(media, std::nullopt, [](MediaSession&, Instant) -> Checked<> { return {}; });
        if (!read) return read;
        // The session carries its audio stream only.
        *out_count = 1;
        return {};
    });
}

uint32_t kelvor_media_encryption_at(uint64_t media, size_t index, kelvor_stream_encryption_t* out) {
    return boundary([&]() -> Checked<> {
        auto size = declared_size("kelvor_stream_encryption", out, sizeof(kelvor_stream_encryption_t));
        if (!size) return std::unexpected(std::move(size.error()));
        kelvor_stream_encryption_t e{};
        auto read = with_session(media, std::nullopt, [&](MediaSession& s, Instant) -> Checked<> {
            // Only index 0 passes, which must stay in step with the count of 1 given by
            // kelvor_media_encryption_count.
            if (index >= 1) return invalid("index " + std::to_string(index) + " is past the 1 streams there are");
            const kelvor::SessionSecurity sec = s.security();
            using Exchange = kelvor::SessionSecurity::Exchange;
            e.media = KELVOR_MEDIA_KIND_AUDIO;
            e.key_exchange = sec.exchange == Exchange::Sdes       ? KELVOR_KEY_EXCHANGE_SDES
                             : sec.exchange == Exchange::DtlsSrtp ? KELVOR_KEY_EXCHANGE_DTLS_SRTP
                                                                  : KELVOR_KEY_EXCHANGE_NONE;
            // Choosing an exchange is not enough: until the keys are in place key_exchange already
            // names the method while encrypted and suite remain 0.
            const bool keyed = sec.exchange != Exchange::None && sec.keys_in_place;
            e.encrypted = keyed ? 1 : 0;
            // Shifted by one so that 0 is left to mean no suite; a suite whose value is 0 is
            // reported as 1.
            if (keyed && sec.suite) e.suite = static_cast<std::uint32_t>(sec.suite->value) + 1;
            // Only DTLS-SRTP can set this; a stream keyed through SDES reports 0 even when it is
            // encrypted.
            e.authenticated = sec.exchange == Exchange::DtlsSrtp && sec.peer_authenticated ? 1 : 0;
            e.awaiting_keys = sec.exchange != Exchange::None && sec.awaiting_keys ? 1 : 0;
            return {};
        });
        if (!read) return read;
        write_record(out, *size, e);
        return {};
    });
}

}  // extern "C"
