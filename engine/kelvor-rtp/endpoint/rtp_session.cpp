#include "kelvor-rtp/endpoint/rtp_session.hpp"

#include "kelvor-base/prefetch.hpp"
#include "kelvor-rtp/stats/stream_statistics.hpp"

#include <algorithm>
#include <limits>

namespace kelvor::rtp::endpoint {

namespace {

using Kind = ReceiveOutcome::Kind;

constexpr std::uint8_t address_run_to_latch = 2;  // RFC 3550 MIN_SEQUENTIAL
// Taking the stream away from a latched source asks for a longer run than a
// first latch: the source it leaves is known to work.
constexpr std::uint8_t relatch_run = 3;
// How long the latched source must have sent nothing usable before another
// address may take the stream: 25 packets of 20 ms, well past any jitter, so a
// peer that is still streaming is never left for a forger's run.
constexpr Duration relatch_quiet = Duration::from_millis(500);
constexpr std::uint16_t left_address_grace = 25;
constexpr std::uint8_t ssrc_run_to_follow = 3;
constexpr std::uint16_t max_dropout = 3000;
constexpr std::uint16_t max_misorder = 100;
constexpr std::uint32_t mid_packets = 50;

// An RR without report blocks plus an SDES chunk holding only the CNAME: the
// smallest compound this end sends, the RTCP interval's first size estimate.
double minimal_compound_size(std::size_t cname_length) noexcept {
    const std::size_t item = 2 + std::min<std::size_t>(cname_length, 255) + 1;  // with the null terminator
    const std::size_t chunk = 4 + (item + 3) / 4 * 4;
    return static_cast<double>(8 + 4 + chunk);
}

}  // namespace

Inbound::Inbound(const RtpConfig& config)
    : remote(config.remote),
      accepted_payload_types(config.accepted_payload_types),
      jitter_buffer(config.clock_rate, config.jitter_buffer),
      voip_metrics(config.voip_metrics) {}

RtpSession::RtpSession(const RtpConfig& config, double random_fraction)
    : inbound_(config),
      timer_(config.rtcp_bandwidth, minimal_compound_size(config.cname.size()), random_fraction),
      cname_(config.cname),
      ssrc_(config.ssrc),
      clock_rate_(config.clock_rate),
      timestamp_(config.initial_timestamp),
      sequence_(config.initial_sequence),
      marker_on_start_(config.marker_on_start),
      payload_type_(config.payload_type) {}

RtpSession RtpSession::awaiting(const RtpConfig& config, const PendingSrtp& pending, double random_fraction) {
    RtpSession session(config, random_fraction);
    session.protection_.kind = Protection::Kind::Awaiting;
    session.protection_.pending = pending;
    return session;
}

RtpSession RtpSession::protected_by(const RtpConfig& config, srtp::Security security, double random_fraction) {
    RtpSession session(config, random_fraction);
    session.protection_.kind = Protection::Kind::Awaiting;
    session.keyed(std::move(security));
    return session;
}

bool RtpSession::keyed(srtp::Security security) {
    if (protection_.kind != Protection::Kind::Awaiting) return false;
    size_trailers(security.protector().params());
    security_.emplace(std::move(security));
    protection_.kind = Protection::Kind::Keyed;
    return true;
}

void RtpSession::size_trailers(const srtp::ProtectionParams& local) noexcept {
    protection_.pending.tag_length = srtp::info(local.suite).rtp_tag;
    protection_.pending.mki_length = local.mki ? local.mki->length() : 0;
    // The SRTCP index word, the MKI and the tag (80 bits for every HMAC suite).
    srtcp_room_ = std::size_t{protection_.pending.mki_length} + (srtp::info(local.suite).aead ? 20 : 14);
}

void RtpSession::rekey_local(const srtp::ProtectionParams& params, const srtp::Master& key, bool keep) {
    if (!security_) return;
    security_->rekey_local(params, key, keep);
    size_trailers(security_->protector().params());
}

void RtpSession::rekey_remote(const srtp::ProtectionParams& params, const srtp::Master& key, bool keep) {
    if (!security_) return;
    security_->rekey_remote(params, key, keep);
}

// ---- sending ----

std::expected<std::size_t, wire::RtpError> RtpSession::write_rtp(const HeaderFields& header,
                                                                 std::span<const std::uint8_t> payload,
                                                                 std::span<std::uint8_t> buffer) {
    wire::PacketBuilder builder;
    builder.payload = payload;
    builder.timestamp = header.timestamp;
    builder.ssrc = header.ssrc;
    builder.sequence = header.sequence;
    builder.payload_type = header.payload_type;
    builder.marker = header.marker;
    const bool carries_mid = mid_ && mid_->packets_left > 0;
    if (carries_mid) builder.extension = wire::HeaderExtension{mid_->profile, mid_->element};

    const std::size_t room = protection_.trailer();
    const std::size_t needed = builder.encoded_len() + room;
    if (buffer.size() < room || buffer.size() < needed) {
        return std::unexpected(wire::RtpError::no_room(needed, buffer.size()));
    }
    auto written = builder.write(buffer.first(buffer.size() - room));
    if (!written) return written;
    if (protection_.kind == Protection::Kind::Awaiting) return std::unexpected(wire::RtpError::not_keyed());
    if (security_) {
        auto sealed = security_->protect_rtp(buffer.data(), buffer.size(), *written);
        if (!sealed) {
            return std::unexpected(wire::RtpError::of(wire::RtpError::Kind::Protect,
                                                      static_cast<std::size_t>(sealed.error().kind)));
        }
        written = *sealed;
    }
    if (carries_mid) --mid_->packets_left;
    return written;
}

std::expected<std::size_t, wire::RtpError> RtpSession::send(std::span<const std::uint8_t> payload,
                                                            std::uint32_t samples, std::span<std::uint8_t> buffer) {
    const HeaderFields header{timestamp_, ssrc_, sequence_, payload_type_, marker_on_start_ && marker_pending_};
    auto written = write_rtp(header, payload, buffer);
    if (!written) return written;
    marker_pending_ = false;
    ++sequence_;
    timestamp_ += samples;
    count_sent(payload.size());
    return written;
}

void RtpSession::count_sent(std::size_t payload_octets) noexcept {
    if (!ever_sent_) {
        ever_sent_ = true;
        timer_.we_sent = true;
        if (timer_.senders < std::numeric_limits<std::uint32_t>::max()) ++timer_.senders;
    }
    if (total_packets_sent_ < std::numeric_limits<std::uint64_t>::max()) ++total_packets_sent_;
    total_octets_sent_ = payload_octets > std::numeric_limits<std::uint64_t>::max() - total_octets_sent_
                             ? std::numeric_limits<std::uint64_t>::max()
                             : total_octets_sent_ + payload_octets;
    ++packets_sent_;  // both wrap at 2^32 as RFC 3550 requires
    octets_sent_ += static_cast<std::uint32_t>(payload_octets);
    sent_since_report_ = true;
}

void RtpSession::set_anchor(Instant capture_time, std::uint32_t timestamp) noexcept {
    anchor_time_ = capture_time;
    anchor_timestamp_ = timestamp;
}

bool RtpSession::announce_mid(std::uint8_t id, std::span<const std::uint8_t> mid) {
    if (id == 0 || mid.empty() || mid.size() > 255) {
        mid_.reset();
        return false;
    }
    MidExtension ext;
    if (mid.size() <= 16 && id <= 14) {
        ext.profile = 0xBEDE;
        ext.element.push_back(static_cast<std::uint8_t>(id << 4 | (mid.size() - 1)));
    } else {
        ext.profile = 0x1000;
        ext.element.push_back(id);
        ext.element.push_back(static_cast<std::uint8_t>(mid.size()));
    }
    ext.element.insert(ext.element.end(), mid.begin(), mid.end());
    while (ext.element.size() % 4 != 0) ext.element.push_back(0);
    ext.mid.assign(mid.begin(), mid.end());
    ext.packets_left = mid_packets;
    mid_ = std::move(ext);
    return true;
}

// ---- receiving ----

void RtpSession::forget_address_candidates() noexcept {
    inbound_.address_candidates_seen.fill(std::nullopt);
}

bool RtpSession::reachable(const SocketAddr& source) noexcept {
    return source.port != 0 && !source.ip.is_unspecified();
}

RtpSession::Latch RtpSession::consider_source(const SocketAddr& source, const wire::RtpPacket& packet) noexcept {
    Inbound& in = inbound_;
    if (in.left_address && source == *in.left_address) {
        if (in.left_count < std::numeric_limits<std::uint16_t>::max()) ++in.left_count;
        return in.left_count < left_address_grace ? Latch::Pass : Latch::Latch;
    }
    // The negotiated address is trusted at once, and so is an SRTP packet that
    // passed authentication. A plain packet from anywhere else is taken only
    // when that address sends an in-sequence run (RFC 3550 probation), so one
    // forged datagram cannot capture the stream and with it this end's audio.
    if (protection_.kind != Protection::Kind::None || source == in.remote) return Latch::Latch;

    return address_run(source, packet, address_run_to_latch) ? Latch::Latch : Latch::Drop;
}

bool RtpSession::address_run(const SocketAddr& source, const wire::RtpPacket& packet, std::uint8_t needed) noexcept {
    Inbound& in = inbound_;
    std::optional<AddressCandidate>* entry = nullptr;
    for (auto& c : in.address_candidates_seen) {
        if (c && c->address == source) {
            entry = &c;
            break;
        }
    }
    if (entry) {
        AddressCandidate& c = **entry;
        if (c.ssrc == packet.ssrc && c.next_sequence == packet.sequence) {
            if (c.run < 255) ++c.run;
            c.next_sequence = static_cast<std::uint16_t>(packet.sequence + 1);
            c.broken = false;
            return c.run >= needed;
        }
        c.ssrc = packet.ssrc;
        c.next_sequence = static_cast<std::uint16_t>(packet.sequence + 1);
        c.run = 1;
        c.broken = true;
        return needed <= 1;
    }
    // A new address takes a free slot, else that of a source that broke its
    // run, else the oldest: a peer between its first and second packet keeps
    // its slot unless sixteen other new addresses arrive in between.
    std::optional<AddressCandidate>* victim = nullptr;
    for (auto& c : in.address_candidates_seen) {
        if (!c) {
            victim = &c;
            break;
        }
        if (!victim || (c->broken && !(*victim)->broken) ||
            (c->broken == (*victim)->broken && c->order < (*victim)->order)) {
            victim = &c;
        }
    }
    *victim = AddressCandidate{source, in.address_candidates_created++, packet.ssrc,
                               static_cast<std::uint16_t>(packet.sequence + 1), 1, false};
    return needed <= 1;
}

void RtpSession::restart_source(std::uint16_t sequence) noexcept {
    Inbound& in = inbound_;
    in.source = SourceRecord{};
    in.source.initialised = true;
    in.source.base_sequence = sequence;
    in.source.highest_sequence = sequence;
    in.jitter_buffer.restart();
    in.sender_report_seen = false;
    in.sender_report_ntp = 0;
    in.sender_report_arrival_ntp = 0;
    in.expected_prior = 0;
    in.received_prior = 0;
    if (feedback_) {
        feedback_->highest.reset();
        feedback_->pending_count = 0;
    }
}

// RFC 3550 Appendix A.1 with MIN_SEQUENTIAL 2, MAX_DROPOUT 3000 and
// MAX_MISORDER 100. No result means the packet is valid.
std::optional<ReceiveOutcome> RtpSession::validate(std::uint16_t sequence) noexcept {
    SourceRecord& r = inbound_.source;
    if (!r.initialised) {
        r = SourceRecord{};
        r.initialised = true;
        r.base_sequence = sequence;
        r.highest_sequence = sequence;
        r.probation = 1;
        return ReceiveOutcome::of(Kind::Probation);
    }
    if (r.probation > 0) {
        if (sequence != static_cast<std::uint16_t>(r.highest_sequence + 1)) {
            r.probation = 1;
            r.highest_sequence = sequence;
            return ReceiveOutcome::of(Kind::Probation);
        }
        r = SourceRecord{};
        r.initialised = true;
        r.base_sequence = sequence;
        r.highest_sequence = sequence;
    } else {
        const std::uint16_t udelta = static_cast<std::uint16_t>(sequence - r.highest_sequence);
        if (udelta < max_dropout) {
            if (sequence < r.highest_sequence && r.cycles < std::numeric_limits<std::uint32_t>::max()) ++r.cycles;
            r.highest_sequence = sequence;
        } else if (udelta <= 65536 - max_misorder) {
            if (!r.bad_sequence || sequence != *r.bad_sequence) {
                r.bad_sequence = static_cast<std::uint16_t>(sequence + 1);
                return ReceiveOutcome::of(Kind::SequenceJump);
            }
            // Two packets in sequence after the jump: the far end restarted.
            restart_source(sequence);
        }
        // Otherwise a duplicate or reordered packet, taken as it is.
    }
    if (r.received < std::numeric_limits<std::uint64_t>::max()) ++r.received;
    return std::nullopt;
}

ReceiveOutcome RtpSession::receive(std::span<std::uint8_t> datagram, const SocketAddr& source,
                                   Instant arrival) {
    Inbound& in = inbound_;
    if (!reachable(source)) return ReceiveOutcome::of(Kind::WrongSource);
    // Once a source is latched, only the negotiated address may take the
    // stream from it, and only after the latched source has gone quiet: while
    // the peer streams, packets from anywhere else are refused unread, however
    // well their sequence numbers and SSRC are chosen.
    if (in.expected_source && !(source == *in.expected_source) &&
        (!(source == in.remote) || arrival.since(in.source_heard) < relatch_quiet)) {
        return ReceiveOutcome::of(Kind::WrongSource);
    }
    if (protection_.kind == Protection::Kind::Awaiting) return ReceiveOutcome::of(Kind::NotKeyed);
    if (security_) {
        // Only a packet that authenticates may go on to latch a new source.
        auto opened = security_->unprotect_rtp(datagram.data(), datagram.size());
        if (!opened) {
            ReceiveOutcome out = ReceiveOutcome::of(Kind::Unprotect);
            out.srtp_error = opened.error();
            return out;
        }
        datagram = datagram.first(*opened);
    }
    auto outcome = [length = datagram.size()](Kind k) {
        ReceiveOutcome out = ReceiveOutcome::of(k);
        out.length = length;
        return out;
    };

    auto parsed = wire::RtpPacket::parse(datagram);
    if (!parsed) {
        ReceiveOutcome out = outcome(Kind::Malformed);
        out.error = parsed.error();
        return out;
    }
    const wire::RtpPacket& packet = *parsed;
    if (!in.accepted_payload_types.contains(packet.payload_type)) {
        ReceiveOutcome out = outcome(Kind::PayloadTypeRefused);
        out.payload_type = packet.payload_type;
        return out;
    }

    bool in_grace = false;
    if (in.expected_source && source == *in.expected_source) {
        in.source_heard = arrival;
    } else if (in.expected_source) {
        // From the negotiated address while the latched source is quiet. A
        // plain packet moves the stream only as part of an in-sequence run
        // sent since then; an SRTP packet got here by authenticating.
        if (protection_.kind == Protection::Kind::None && !address_run(source, packet, relatch_run)) {
            return outcome(Kind::WrongSource);
        }
        if (in.remote_ssrc && packet.ssrc != *in.remote_ssrc) resync();
        in.expected_source = source;
        in.source_heard = arrival;
        in.rtcp_origin.reset();
        in.left_address.reset();
        forget_address_candidates();
    } else {
        switch (consider_source(source, packet)) {
            case Latch::Drop:
                return outcome(Kind::WrongSource);
            case Latch::Pass:
                in_grace = true;
                break;
            case Latch::Latch:
                if (in.ssrc_learned_in_grace && in.remote_ssrc && packet.ssrc != *in.remote_ssrc) resync();
                in.expected_source = source;
                in.source_heard = arrival;
                in.left_address.reset();
                forget_address_candidates();
                break;
        }
    }

    if (!in.remote_ssrc) {
        in.remote_ssrc = packet.ssrc;
        in.ssrc_learned_in_grace = in_grace;
    } else if (packet.ssrc != *in.remote_ssrc) {
        ReceiveOutcome foreign = outcome(Kind::ForeignSource);
        foreign.ssrc = packet.ssrc;
        if (!in.expected_source || !(source == *in.expected_source)) return foreign;
        if (in.candidate && in.candidate->ssrc == packet.ssrc && in.candidate->next_sequence == packet.sequence) {
            if (in.candidate->run < 255) ++in.candidate->run;
            in.candidate->next_sequence = static_cast<std::uint16_t>(packet.sequence + 1);
        } else {
            in.candidate = SsrcCandidate{packet.ssrc, static_cast<std::uint16_t>(packet.sequence + 1), 1};
        }
        if (in.candidate->run < ssrc_run_to_follow) return foreign;
        follow(packet.ssrc);
    } else {
        in.candidate.reset();
    }

    const bool on_probation = !in.source.initialised || in.source.probation > 0;
    if (auto refusal = validate(packet.sequence)) {
        if (refusal->kind == Kind::Probation) {
            // Held until the next packet shows the source is real, then played.
            HeldPacket& h = in.held;
            h.length = datagram.size() <= HeldPacket::room ? datagram.size() : 0;
            std::copy_n(datagram.begin(), h.length, h.bytes.begin());
            h.arrival = arrival;
            h.ssrc = packet.ssrc;
            h.sequence = packet.sequence;
        }
        refusal->length = datagram.size();
        return *refusal;
    }

    if (!in.member) {
        in.member = true;
        if (timer_.members < std::numeric_limits<std::uint32_t>::max()) ++timer_.members;
    }
    if (!in.sender) {
        in.sender = true;
        if (timer_.senders < std::numeric_limits<std::uint32_t>::max()) ++timer_.senders;
    }

    last_arrival_ = arrival;

    HeldPacket& held = in.held;
    std::span<const std::uint8_t> released;
    if (on_probation && held.length > 0 && held.ssrc == packet.ssrc &&
        static_cast<std::uint16_t>(held.sequence + 1) == packet.sequence) {
        if (auto first = wire::RtpPacket::parse(std::span<const std::uint8_t>(held.bytes.data(), held.length))) {
            in.source.base_sequence = held.sequence;
            // Held at 65535 and validated at 0: the numbers wrapped once since the base.
            if (packet.sequence == 0) in.source.cycles = 1;
            ++in.source.received;
            if (take(*first, held.arrival) == playout::InsertOutcome::Kind::Stored)
                released = std::span<const std::uint8_t>(held.bytes.data(), held.length);
        }
    }
    held.length = 0;

    switch (take(packet, arrival)) {
        case playout::InsertOutcome::Kind::Duplicate:
            return outcome(Kind::Duplicate);
        case playout::InsertOutcome::Kind::Late:
            return outcome(Kind::Late);
        case playout::InsertOutcome::Kind::Stored:
            break;
    }
    ReceiveOutcome accepted = outcome(Kind::Accepted);
    accepted.released = released;
    return accepted;
}

playout::InsertOutcome::Kind RtpSession::take(const wire::RtpPacket& packet, Instant arrival) {
    Inbound& in = inbound_;
    // RFC 3550 A.8 interarrival jitter, for the reception reports.
    const std::uint32_t transit = clock_units(arrival, clock_rate_) - packet.timestamp;
    if (in.has_transit) {
        const std::int64_t d = static_cast<std::int32_t>(transit - in.previous_transit);
        const std::int64_t j = static_cast<std::int64_t>(in.jitter) + (d < 0 ? -d : d) -
                               static_cast<std::int64_t>((std::uint64_t{in.jitter} + 8) >> 4);
        in.jitter = j < 0 ? 0
                          : static_cast<std::uint32_t>(std::min<std::int64_t>(j, std::numeric_limits<std::uint32_t>::max()));
    }
    in.has_transit = true;
    in.previous_transit = transit;

    const auto kind = in.jitter_buffer.insert(packet, arrival).kind;
    if (kind == playout::InsertOutcome::Kind::Stored && feedback_) feedback_->arrived(packet.sequence, arrival);
    return kind;
}

// ---- changing the stream ----

void RtpSession::relocate(const SocketAddr& address) {
    Inbound& in = inbound_;
    const SocketAddr current = in.expected_source ? *in.expected_source : in.remote;
    if (current == address) {
        in.left_address.reset();
    } else {
        in.left_address = current;
    }
    in.left_count = 0;
    in.remote = address;
    in.expected_source.reset();
    in.rtcp_origin.reset();
    forget_address_candidates();
}

void RtpSession::reformat(const RtpFormat& format) {
    payload_type_ = format.payload_type;
    clock_rate_ = format.clock_rate;
    marker_on_start_ = format.marker_on_start;
    inbound_.accepted_payload_types = format.accepted_payload_types;
    marker_pending_ = true;
    anchor_time_.reset();
    inbound_.jitter_buffer.reformat(format.clock_rate, format.jitter_buffer);
    if (format.remote == inbound_.remote) return;
    relocate(format.remote);
    resync();
}

namespace {
void forget_source(Inbound& in) noexcept {
    in.rtcp_sender_ssrc.reset();
    in.candidate.reset();
    in.source = SourceRecord{};
    in.jitter_buffer.restart();
    in.jitter_buffer.reset_burst_gap();
    in.sender_report_seen = false;
    in.sender_report_ntp = 0;
    in.sender_report_arrival_ntp = 0;
    in.has_transit = false;
    in.previous_transit = 0;
    in.jitter = 0;
    in.expected_prior = 0;
    in.received_prior = 0;
    if (in.bye_received) {
        in.member = false;
        in.sender = false;
        in.bye_received = false;
    }
    in.ssrc_learned_in_grace = false;
}
}  // namespace

void RtpSession::resync() noexcept {
    forget_source(inbound_);
    inbound_.remote_ssrc.reset();
}

void RtpSession::follow(std::uint32_t ssrc) noexcept {
    forget_source(inbound_);
    inbound_.remote_ssrc = ssrc;
}

stats::StreamStatistics RtpSession::statistics(Instant now, const emodel::EmodelInput& codec) const {
    stats::StreamStatistics s;
    s.quality = inbound_.jitter_buffer.quality();
    if (last_arrival_) s.silent_for = now.since(*last_arrival_);
    s.round_trip = inbound_.round_trip;
    s.packets_sent = total_packets_sent_;
    s.octets_sent = total_octets_sent_;
    if (feedback_) {
        s.feedback = feedback_->agreement();
        s.feedback_counts = feedback_->counts;
    }
    s.voip_metrics = voip_metrics(codec, rtcp_figures());
    return s;
}

void RtpSession::prefetch_frame() const noexcept {
    // A received packet: its protection, where it may come from, its payload type, the
    // jitter buffer, the source's record and the held packet's length. A packet sent: the
    // header's fields and the counts at the end.
    __builtin_prefetch(&protection_, 0, 3);
    prefetch_engaged(security_);
    prefetch_lines(&srtcp_room_, &inbound_.address_candidates_seen);
    prefetch_lines(&inbound_.address_candidates_created, &inbound_.jitter_buffer);
    inbound_.jitter_buffer.prefetch_frame();
    prefetch_lines(&inbound_.remote_ssrc, &inbound_.held);
    prefetch_lines(&inbound_.held.length, &inbound_.held + 1);
    prefetch_lines(&inbound_.round_trip, &inbound_ + 1);
    prefetch_object(timer_);
    __builtin_prefetch(&mid_, 0, 3);
    prefetch_engaged(feedback_);
    prefetch_lines(&last_arrival_, this + 1);
}

}  // namespace kelvor::rtp::endpoint
