#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-rtp/base/time.hpp"
#include "kelvor-rtp/avpf/session.hpp"
#include "kelvor-rtp/playout/jitter_buffer.hpp"
#include "kelvor-rtp/rtcp/packet.hpp"
#include "kelvor-rtp/rtcp_timer/interval_timer.hpp"
#include "kelvor-rtp/srtp/security.hpp"
#include "kelvor-rtp/wire/errors.hpp"
#include "kelvor-rtp/wire/packet.hpp"
#include "kelvor-rtp/xr/rtcp_xr.hpp"

namespace kelvor::rtp::dtmf {
struct EventPacket;
}
namespace kelvor::rtp::emodel {
struct EmodelInput;
}
namespace kelvor::rtp::stats {
struct StreamStatistics;
}

namespace kelvor::rtp::endpoint {

// One bit per payload type 0..127.
struct PayloadTypeSet {
    std::array<std::uint64_t, 2> bits{};

    void insert(std::uint8_t pt) noexcept {
        if (pt < 128) bits[pt / 64] |= std::uint64_t{1} << (pt % 64);
    }
    bool contains(std::uint8_t pt) const noexcept { return pt < 128 && ((bits[pt / 64] >> (pt % 64)) & 1u); }
    friend bool operator==(const PayloadTypeSet&, const PayloadTypeSet&) = default;
};

// What the creator of a stream passes.
struct RtpConfig {
    SocketAddr remote;
    PayloadTypeSet accepted_payload_types;
    std::vector<std::uint8_t> cname;
    double rtcp_bandwidth = 0.0;
    std::uint32_t ssrc = 0;
    std::uint32_t clock_rate = 8000;
    std::uint32_t initial_timestamp = 0;
    playout::JitterConfig jitter_buffer;
    std::uint16_t initial_sequence = 0;
    bool marker_on_start = false;
    bool voip_metrics = false;
    std::uint8_t payload_type = 0;
};

// A new format for a running stream (a codec change).
struct RtpFormat {
    SocketAddr remote;
    PayloadTypeSet accepted_payload_types;
    std::uint32_t clock_rate = 8000;
    playout::JitterConfig jitter_buffer;
    bool marker_on_start = false;
    std::uint8_t payload_type = 0;
};

// What a stream awaiting its DTLS-SRTP keys already knows of its protection:
// the room each packet's trailer takes. The SRTP layer replaces this with its
// pending protection parameters.
struct PendingSrtp {
    std::uint8_t tag_length = 0;
    std::uint8_t mki_length = 0;
};

// Keying state of the stream: plain, awaiting its keys, or keyed (the
// stream then holds its `srtp::Security`; `pending` gives its RTP trailer).
struct Protection {
    enum class Kind : std::uint8_t { None, Awaiting, Keyed };
    Kind kind = Kind::None;
    PendingSrtp pending;

    std::size_t trailer() const noexcept {
        return kind == Kind::None ? 0 : std::size_t{pending.tag_length} + pending.mki_length;
    }
};

// What `RtpSession::receive` made of one datagram.
struct ReceiveOutcome {
    enum class Kind : std::uint8_t {
        Malformed,           // not a valid RTP packet (`error`)
        PayloadTypeRefused,  // `payload_type` not accepted
        WrongSource,         // not from the expected source
        ForeignSource,       // `ssrc` is not (yet) the stream's source
        Probation,           // the source is not yet validated
        SequenceJump,        // a jump held back until the next packet confirms it
        Duplicate,           // already held
        Late,                // behind the playout point
        Unprotect,           // SRTP refused the packet
        NotKeyed,            // the stream awaits its keys
        Accepted,            // in the jitter buffer
    };
    Kind kind = Kind::Accepted;
    wire::RtpParseError error;
    srtp::SrtpError srtp_error;  // Unprotect
    std::uint8_t payload_type = 0;
    std::uint32_t ssrc = 0;
    // The packet's length once SRTP opened it in place (the whole datagram on a
    // plain stream); 0 before that point.
    std::size_t length = 0;
    // Accepted: the packet held through the source's probation, taken in just before this
    // one so that those who follow the stream (events, recording copies) see it too.
    // Empty when none; valid until the session's next receive.
    std::span<const std::uint8_t> released;

    static ReceiveOutcome of(Kind k) noexcept {
        ReceiveOutcome o;
        o.kind = k;
        return o;
    }
};

// What `RtpSession::rtcp_receive` made of one datagram.
struct RtcpOutcome {
    enum class Kind : std::uint8_t {
        Processed,
        Goodbye,       // the far end left (`reason`, a view into the datagram)
        WrongOrigin,   // not from the media peer's address
        Malformed,     // not valid RTCP (`error`)
        Unprotect,     // SRTCP refused the packet
        NotKeyed,      // the stream awaits its keys
        FeedbackOnly,  // a reduced-size feedback packet
    };
    Kind kind = Kind::Processed;
    std::optional<std::span<const std::uint8_t>> reason;
    rtcp::RtcpParseError error;
    srtp::SrtpError srtp_error;  // Unprotect

    static RtcpOutcome of(Kind k) noexcept {
        RtcpOutcome o;
        o.kind = k;
        return o;
    }
};

// Whether an RTCP report is due: now, or at `at`.
struct RtcpDue {
    bool now = false;
    bool early = false;  // an early (feedback) report rather than a regular one
    Instant at;
};

// A report written (`length` bytes, 0 when none was due to go out) and when the
// stream next wants to be polled.
struct ReportOutcome {
    std::size_t length = 0;
    Instant next_deadline;
};

// The header values of one outgoing packet.
struct HeaderFields {
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;
};

// RFC 3550 Appendix A.1 state of the far end's source.
struct SourceRecord {
    std::uint64_t received = 0;
    std::uint32_t cycles = 0;
    std::uint16_t base_sequence = 0;
    std::uint16_t highest_sequence = 0;
    std::optional<std::uint16_t> bad_sequence;
    std::uint8_t probation = 0;
    bool initialised = false;
};

// Another SSRC seen from the expected source, followed once it runs in sequence.
struct SsrcCandidate {
    std::uint32_t ssrc = 0;
    std::uint16_t next_sequence = 0;
    std::uint8_t run = 0;
};

// A new address that a plain stream latches only once it sends an in-sequence run.
struct AddressCandidate {
    SocketAddr address;
    std::uint64_t order = 0;  // when it was first seen, in candidates created
    std::uint32_t ssrc = 0;
    std::uint16_t next_sequence = 0;
    std::uint8_t run = 0;
    bool broken = false;  // its latest packet did not continue its run
};

// The packet that opened a source's probation, kept so that it plays once the
// next packet validates the source. Fixed room: holding one allocates nothing.
struct HeldPacket {
    static constexpr std::size_t room = 1500;
    std::array<std::uint8_t, room> bytes{};
    std::size_t length = 0;  // 0: none held
    Instant arrival;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
};

// The receive side of the stream.
struct Inbound {
    // Far-end sender report.
    bool sender_report_seen = false;
    std::uint64_t sender_report_ntp = 0;
    std::uint64_t sender_report_arrival_ntp = 0;
    // RFC 3550 A.8 jitter, scaled by 16.
    bool has_transit = false;
    std::uint32_t previous_transit = 0;
    std::uint32_t jitter = 0;
    // Report bookkeeping.
    std::uint64_t expected_prior = 0;
    std::uint64_t received_prior = 0;
    // Addresses.
    SocketAddr remote;
    std::optional<SocketAddr> expected_source;
    // When the latched source last sent a packet that parsed with an accepted
    // payload type (and authenticated, on a keyed stream).
    Instant source_heard;
    std::optional<SocketAddr> rtcp_origin;
    std::optional<SocketAddr> left_address;
    std::uint16_t left_count = 0;
    // Each new address is followed apart, within this bound, so forged
    // datagrams from other addresses cannot push out a peer in its probation.
    static constexpr std::size_t address_candidates = 16;
    std::array<std::optional<AddressCandidate>, address_candidates> address_candidates_seen{};
    std::uint64_t address_candidates_created = 0;

    PayloadTypeSet accepted_payload_types;
    playout::JitterBuffer jitter_buffer;

    // Source state.
    std::optional<std::uint32_t> remote_ssrc;
    std::optional<std::uint32_t> rtcp_sender_ssrc;
    std::optional<SsrcCandidate> candidate;
    SourceRecord source;
    HeldPacket held;

    // The far end's reception report about this end.
    std::optional<Duration> round_trip;
    std::uint8_t reported_fraction_lost = 0;
    bool report_seen = false;
    std::uint32_t reports_received = 0;
    std::optional<rtcp_xr::VoipMetricsBlock> far_voip_metrics;

    bool ssrc_learned_in_grace = false;
    bool member = false;
    bool sender = false;
    bool bye_received = false;
    bool voip_metrics = false;

    Inbound(const RtpConfig& config);
};

// The MID header extension this end announces (RFC 8285).
struct MidExtension {
    std::vector<std::uint8_t> element;  // padded to a multiple of 4
    std::uint16_t profile = 0;
    std::vector<std::uint8_t> mid;
    std::uint32_t packets_left = 0;
};

// One RTP stream of a call: writes outgoing packets, takes received ones into
// its jitter buffer, and keeps the state its RTCP reports on.
class RtpSession {
public:
    RtpSession(const RtpConfig& config, double random_fraction);
    static RtpSession awaiting(const RtpConfig& config, const PendingSrtp& pending, double random_fraction);
    // Keyed from the start (SDES keys).
    static RtpSession protected_by(const RtpConfig& config, srtp::Security security, double random_fraction);
    // The keys an awaiting stream waited for; false (and nothing changes) unless it awaits them.
    bool keyed(srtp::Security security);
    // New keys for one direction of a keyed stream (a renegotiation or a new
    // handshake); on a stream that is not keyed they are dropped. A new suite on
    // this end's side changes the room each packet's trailer takes.
    void rekey_local(const srtp::ProtectionParams& params, const srtp::Master& key, bool keep);
    void rekey_remote(const srtp::ProtectionParams& params, const srtp::Master& key, bool keep);

    // Sending.
    std::expected<std::size_t, wire::RtpError> send(std::span<const std::uint8_t> payload, std::uint32_t samples,
                                                     std::span<std::uint8_t> buffer);
    std::expected<std::size_t, wire::RtpError> write_rtp(const HeaderFields& header,
                                                         std::span<const std::uint8_t> payload,
                                                         std::span<std::uint8_t> buffer);
    // One telephone-event packet (defined beside the event receiver).
    std::expected<std::size_t, wire::RtpError> send_event(const dtmf::EventPacket& event, std::uint8_t payload_type,
                                                          std::span<std::uint8_t> buffer);
    bool announce_mid(std::uint8_t id, std::span<const std::uint8_t> mid);
    // Counters after one packet left: `payload_octets` is the payload length
    // (4 for a telephone event).
    void count_sent(std::size_t payload_octets) noexcept;
    // The capture time of the frame whose RTP timestamp is `timestamp`.
    void set_anchor(Instant capture_time, std::uint32_t timestamp) noexcept;

    // Receiving.
    ReceiveOutcome receive(std::span<std::uint8_t> datagram, const SocketAddr& source,
                           Instant arrival);
    playout::Pulled pull(bool silent) noexcept { return inbound_.jitter_buffer.pull(silent); }
    playout::Quality quality() const noexcept { return inbound_.jitter_buffer.quality(); }
    std::optional<playout::Frame> following() const noexcept { return inbound_.jitter_buffer.head_frame(); }

    // RTCP. `now_ntp` is the caller's wall clock in NTP format (32.32).
    RtcpDue rtcp_due(Instant now, double random_fraction) noexcept;
    Instant next_rtcp_deadline() const noexcept;
    bool rtcp_origin_accepted(const SocketAddr& source) noexcept;
    std::expected<ReportOutcome, wire::RtpError> build_report(std::span<std::uint8_t> buffer, Instant now,
                                                              std::uint64_t now_ntp,
                                                              const emodel::EmodelInput& codec,
                                                              double random_fraction);
    RtcpOutcome rtcp_receive(std::span<std::uint8_t> datagram, const SocketAddr& source, Instant now,
                             std::uint64_t now_ntp);
    std::expected<std::size_t, wire::RtpError> send_bye(std::span<std::uint8_t> buffer, Instant now,
                                                        std::span<const std::uint8_t> reason,
                                                        double random_fraction);
    // RFC 4585 feedback, once a call agrees an AVPF profile; later calls only
    // change the agreement.
    void use_feedback(const avpf::Negotiated& agreed, Instant now, double random_fraction);
    const std::optional<avpf::FeedbackState>& feedback() const noexcept { return feedback_; }
    // The stream's part of a call's statistics at `now`; `codec` gives the
    // VoIP Metrics block's E-model figures (none: no score in the block).
    stats::StreamStatistics statistics(Instant now, const emodel::EmodelInput& codec) const;
    std::optional<Instant> last_arrival() const noexcept { return last_arrival_; }
    // What this end's VoIP Metrics block takes from received RTCP.
    rtcp_xr::RtcpFigures rtcp_figures() const noexcept;

    // Changing the stream.
    void relocate(const SocketAddr& address);
    void reformat(const RtpFormat& format);
    void resync() noexcept;
    void follow(std::uint32_t ssrc) noexcept;

    // State read by the media session and the RTCP side.
    const Protection& protection() const noexcept { return protection_; }
    srtp::Security* security() noexcept { return security_ ? &*security_ : nullptr; }
    const Inbound& inbound() const noexcept { return inbound_; }
    const rtcp_timer::IntervalTimer& timer() const noexcept { return timer_; }
    const SocketAddr& remote() const noexcept { return inbound_.remote; }
    const std::optional<SocketAddr>& expected_source() const noexcept { return inbound_.expected_source; }
    const std::optional<MidExtension>& mid() const noexcept { return mid_; }
    const std::optional<Instant>& anchor_time() const noexcept { return anchor_time_; }
    std::uint32_t anchor_timestamp() const noexcept { return anchor_timestamp_; }
    std::uint32_t ssrc() const noexcept { return ssrc_; }
    std::uint32_t clock_rate() const noexcept { return clock_rate_; }
    std::uint32_t timestamp() const noexcept { return timestamp_; }
    std::uint16_t sequence() const noexcept { return sequence_; }
    std::uint8_t payload_type() const noexcept { return payload_type_; }
    std::uint32_t packets_sent() const noexcept { return packets_sent_; }
    std::uint32_t octets_sent() const noexcept { return octets_sent_; }
    bool marker_on_start() const noexcept { return marker_on_start_; }
    bool marker_pending() const noexcept { return marker_pending_; }
    bool sent_since_report() const noexcept { return sent_since_report_; }
    const std::vector<std::uint8_t>& cname() const noexcept { return cname_; }
    // This end's VoIP Metrics block on what it receives, scored with the
    // codec figures of `codec` (defined beside the XR block); none while the
    // far end's SSRC is unknown.
    std::optional<rtcp_xr::VoipMetricsBlock> voip_metrics(const emodel::EmodelInput& codec,
                                                          const rtcp_xr::RtcpFigures& rtcp) const;

    // Sending paths that skip a frame move the timestamp on and mark the next packet.
    void advance_timestamp(std::uint32_t samples) noexcept { timestamp_ += samples; }
    void set_marker_pending() noexcept { marker_pending_ = true; }
    // Whether the first packet of each talk spurt carries the marker (a call
    // that suppresses silence); a renegotiation may change it.
    void set_marker_on_start(bool on) noexcept { marker_on_start_ = on; }

    // The lines a packet received or sent works in (see kelvor-base/prefetch.hpp); then
    // those found through them (the jitter buffer's slots), asked for after every other.
    void prefetch_frame() const noexcept;
    void prefetch_buffers() const noexcept { inbound_.jitter_buffer.prefetch_slots(); }

private:
    // Whether an answer sent to `source` could reach it: a datagram that says it came
    // from port 0 or from the unspecified address was sent by no socket, and neither the
    // stream nor its reports may follow it there.
    static bool reachable(const SocketAddr& source) noexcept;
    // Where a datagram from `source` stands while no source is latched:
    // latch it, let it pass unlatched (the old address's grace), or drop it.
    enum class Latch : std::uint8_t { Latch, Pass, Drop };
    Latch consider_source(const SocketAddr& source, const wire::RtpPacket& packet) noexcept;
    // Follows `source` as an address candidate: true once it has sent `needed`
    // packets of one SSRC in sequence.
    bool address_run(const SocketAddr& source, const wire::RtpPacket& packet, std::uint8_t needed) noexcept;
    void forget_address_candidates() noexcept;
    // The RTP trailer and the SRTCP room of the keys this end seals with.
    void size_trailers(const srtp::ProtectionParams& local) noexcept;
    std::optional<ReceiveOutcome> validate(std::uint16_t sequence) noexcept;
    // Jitter, then the jitter buffer and the feedback state, for a valid packet.
    playout::InsertOutcome::Kind take(const wire::RtpPacket& packet, Instant arrival);
    void restart_source(std::uint16_t sequence) noexcept;
    bool origin_matches(const SocketAddr& source) const noexcept;
    rtcp::ReportBlock next_report_block(std::uint64_t now_ntp) noexcept;
    std::size_t srtcp_room() const noexcept;
    std::expected<std::size_t, wire::RtpError> seal_rtcp(std::span<std::uint8_t> buffer, std::size_t length);
    std::expected<ReportOutcome, wire::RtpError> write_lone_nack(std::span<std::uint8_t> buffer,
                                                                 const avpf::NackEntries& nacks);
    void take_compound(std::span<const std::uint8_t> compound, Instant now, std::uint64_t now_ntp,
                       RtcpOutcome& outcome) noexcept;

    Protection protection_;
    std::optional<srtp::Security> security_;
    std::size_t srtcp_room_ = 0;
    Inbound inbound_;
    rtcp_timer::IntervalTimer timer_;

    std::vector<std::uint8_t> cname_;
    std::optional<MidExtension> mid_;
    std::optional<avpf::FeedbackState> feedback_;
    std::optional<Instant> last_arrival_;
    std::uint64_t total_packets_sent_ = 0;  // saturating, unlike the RFC 3550 counters
    std::uint64_t total_octets_sent_ = 0;
    std::optional<Instant> anchor_time_;
    std::uint32_t anchor_timestamp_ = 0;

    std::uint32_t ssrc_ = 0;
    std::uint32_t clock_rate_ = 8000;
    std::uint32_t timestamp_ = 0;
    std::uint32_t packets_sent_ = 0;
    std::uint32_t octets_sent_ = 0;
    std::uint16_t sequence_ = 0;
    bool marker_on_start_ = false;
    bool marker_pending_ = true;
    bool sent_since_report_ = false;
    bool ever_sent_ = false;
    std::uint8_t payload_type_ = 0;
};

}  // namespace kelvor::rtp::endpoint

namespace kelvor::rtp {
using endpoint::ReceiveOutcome;
using endpoint::RtpConfig;
using endpoint::RtpFormat;
using endpoint::RtpSession;
using playout::JitterBuffer;
using playout::JitterConfig;
using wire::PacketBuilder;
using wire::RtpPacket;
}  // namespace kelvor::rtp
