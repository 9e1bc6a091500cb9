// The stream's RTCP side: reports out, reports in, the RFC 3550 schedule and BYE.
#include <algorithm>
#include <array>
#include <limits>

#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/rtcp/builder.hpp"
#include "kelvor-rtp/xr/emodel.hpp"

namespace kelvor::rtp::endpoint {

namespace {

using u128 = unsigned __int128;
using Outcome = RtcpOutcome::Kind;

// Keeps the low 16 bits of the seconds and the high 16 bits of the fraction, so the unit is
// 1/65536 s and the value wraps every 65,536 s. Subtract two of these modulo 2^32, as
// take_compound() does for the round trip.
constexpr std::uint32_t ntp_middle(std::uint64_t ntp) noexcept { return static_cast<std::uint32_t>(ntp >> 16); }
// How far below zero a round trip may come out of clocks that are right: the compact
// timestamps truncate to 1/65536 s, and the clocks behind them may tick in whole
// milliseconds, this end's (the C interface takes the time in milliseconds, so the SR's time
// and a report's arrival each lose up to one) and the far end's (baresip counts its DLSR in
// them). Two milliseconds and a few units: on a path of well under a millisecond, as on one
// machine, a report comes out a millisecond below zero about as often as at zero.
constexpr std::int32_t kRoundingUnits = 2 * 65536 / 1000 + 4;

// Ports are left out on purpose: RTCP may come from another port of the host that sends the media.
bool same_ip(const SocketAddr& a, const SocketAddr& b) noexcept { return a.ip == b.ip; }

// `at` moved back by `ns`, held at the origin.
Instant earlier_by(Instant at, std::uint64_t ns) noexcept {
    // Taken in 128 bits because the seconds times 10^9 can pass 64 bits.
    const u128 total = u128{at.seconds} * 1'000'000'000u + at.nanos;
    // Without this the unsigned subtraction below would wrap to an instant far in the future.
    if (ns >= total) return Instant{};
    const u128 left = total - ns;
    return Instant{static_cast<std::uint64_t>(left / 1'000'000'000u), static_cast<std::uint32_t>(left % 1'000'000'000u)};
}

// A span of time in media clock units, modulo 2^32. The product is taken in
// 128 bits: nanoseconds times a 48 kHz clock pass 2^64 after about four days.
std::uint32_t media_units(Duration d, std::uint32_t clock_rate) noexcept {
    // Example: 20 ms at 8000 Hz is 20,000,000 * 8000 / 10^9 = 160 units.
    const u128 ns = u128{d.seconds} * 1'000'000'000u + d.nanos;
    // The cast keeps the low 32 bits, which matches an RTP timestamp's own wrap, so the result can
    // be added to or taken from one directly.
    return static_cast<std::uint32_t>(ns * clock_rate / 1'000'000'000u);
}

// `ns` scaled by members / previous members (never more than `ns`).
std::uint64_t shrink(std::uint64_t ns, std::uint32_t members, std::uint32_t previous) noexcept {
    // Guards the division; with no earlier count there is nothing to scale by.
    if (previous == 0) return ns;
    // Example: 4 s with 3 members left of 4 gives 3 s. The bound in the comment above rests on
    // members not exceeding previous, which take_compound() checks before it calls.
    return static_cast<std::uint64_t>(u128{ns} * members / previous);
}

}  // namespace

// ---- the schedule ----

RtcpDue RtpSession::rtcp_due(Instant now, double random_fraction) noexcept {
    // With feedback agreed, the deadlines are stored ones and are not recomputed here. The kind of
    // report that fell due is left in `early`, which build_report() reads, so a poll that answers
    // "now" should be followed by build_report().
    if (feedback_) {
        avpf::FeedbackState& fb = *feedback_;
        const avpf::AvpfTimer& t = fb.timer;
        if (!t.t_ef) {
            if (now < t.t_rr_next) return RtcpDue{false, false, t.t_rr_next};
            fb.early = avpf::FeedbackState::Early::RegularDue;
            return RtcpDue{true, false, now};
        }
        // Both an early and a regular report are pending and neither is due, so the caller sleeps
        // until the nearer one.
        if (now < *t.t_ef && now < t.t_rr_next) return RtcpDue{false, false, std::min(*t.t_ef, t.t_rr_next)};
        // When both deadlines have passed, the early one goes first. build_report() then clears
        // t_ef, and the next poll finds the regular report still due unless its deadline has been
        // moved meanwhile.
        if (now >= *t.t_ef) {
            fb.early = avpf::FeedbackState::Early::EarlyDue;
            return RtcpDue{true, true, now};
        }
        // Reached with an early deadline still ahead but the regular one passed.
        fb.early = avpf::FeedbackState::Early::RegularDue;
        return RtcpDue{true, false, now};
    }
    // RFC 3550 timer reconsideration: the deadline is recomputed at each check
    // from the member count as it stands now.
    const Instant next = timer_.last_sent.plus(timer_.interval(random_fraction));
    // Remembers the count this deadline was based on; a later BYE compares against it to decide
    // whether to pull the schedule in.
    timer_.previous_members = timer_.members;
    if (now < next) {
        timer_.next_due = next;
        return RtcpDue{false, false, next};
    }
    return RtcpDue{true, false, now};
}

// Reads the stored deadline without reconsidering it, so unlike rtcp_due() it changes nothing and
// may be called at any time.
Instant RtpSession::next_rtcp_deadline() const noexcept {
    if (!feedback_) return timer_.next_due;
    const avpf::AvpfTimer& t = feedback_->timer;
    return t.t_ef ? std::min(*t.t_ef, t.t_rr_next) : t.t_rr_next;
}

// The first call builds the feedback state and starts its timer at `now`. Later calls change the
// agreed terms in place, so deadlines already running and the counters survive a renegotiation.
void RtpSession::use_feedback(const avpf::Negotiated& agreed, Instant now, double random_fraction) {
    if (feedback_) {
        feedback_->trr_interval = agreed.trr_interval;
        // The interval is held twice, in the state and in its timer, and the two must change
        // together.
        feedback_->timer.trr_interval = agreed.trr_interval;
        feedback_->generic_nack = agreed.generic_nack;
        feedback_->reduced_size = agreed.reduced_size;
        // Losses noted under the old agreement must not go out as a Generic NACK the far end no
        // longer accepts.
        if (!agreed.generic_nack) feedback_->pending_count = 0;
        return;
    }
    // Set ahead of interval() so that the first interval is already computed with the flag on.
    timer_.avpf = true;
    const Duration interval = timer_.interval(random_fraction);
    if (timer_.initial) timer_.next_due = timer_.last_sent.plus(interval);
    avpf::FeedbackState fb;
    fb.trr_interval = agreed.trr_interval;
    fb.generic_nack = agreed.generic_nack;
    fb.reduced_size = agreed.reduced_size;
    fb.timer.trr_interval = agreed.trr_interval;
    fb.timer.tp = now;
    fb.timer.t_rr = interval;
    // The first regular report counts from the agreement, not from the last report sent. From here
    // next_rtcp_deadline() follows this timer instead of timer_.next_due.
    fb.timer.t_rr_next = now.plus(interval);
    feedback_ = fb;
}

// ---- where RTCP comes from ----

bool RtpSession::origin_matches(const SocketAddr& source) const noexcept {
    // A latched media source outranks the signalled address, because behind a NAT the two may
    // differ.
    const SocketAddr& peer = inbound_.expected_source ? *inbound_.expected_source : inbound_.remote;
    // Once an origin is recorded, its exact address and port are required. If the peer has since
    // moved to another IP, the old origin no longer binds and the line below admits any port of
    // the new IP.
    if (inbound_.rtcp_origin && same_ip(*inbound_.rtcp_origin, peer)) return source == *inbound_.rtcp_origin;
    return same_ip(source, peer);
}

// Besides answering, this records `source` as the origin, so the first accepted packet fixes the
// port for those that follow. Use origin_matches() for a test without that effect.
bool RtpSession::rtcp_origin_accepted(const SocketAddr& source) noexcept {
    if (!reachable(source) || !origin_matches(source)) return false;
    inbound_.rtcp_origin = source;
    return true;
}

// ---- writing reports ----

std::size_t RtpSession::srtcp_room() const noexcept {
    // The SRTCP index word, the MKI and the tag (80 bits for every HMAC suite).
    return security_ ? srtcp_room_ : 0;
}

// Returns the length to put on the wire: unchanged on a plain stream, grown by the SRTCP trailer
// on a keyed one. The packet is sealed in place, so the buffer needs srtcp_room() bytes free
// beyond `length`.
std::expected<std::size_t, wire::RtpError> RtpSession::seal_rtcp(std::span<std::uint8_t> buffer,
                                                                 std::size_t length) {
    if (!security_) return length;
    auto sealed = security_->protect_rtcp(buffer.data(), buffer.size(), length);
    if (!sealed) {
        return std::unexpected(
            wire::RtpError::of(wire::RtpError::Kind::Protect, static_cast<std::size_t>(sealed.error().kind)));
    }
    return *sealed;
}

// Moves the prior counts on, so every call starts a new loss interval; build_report() puts them
// back if the packet fails. The caller must have checked that remote_ssrc is set, as it is
// dereferenced here.
rtcp::ReportBlock RtpSession::next_report_block(std::uint64_t now_ntp) noexcept {
    Inbound& in = inbound_;
    const SourceRecord& r = in.source;
    // `cycles` counts sequence wraps: one wrap and a highest sequence of 5 give 65,541.
    const std::uint64_t extended = std::uint64_t{r.cycles} * 65536 + r.highest_sequence;
    // Both ends are included: base 100 and highest 109 mean 10 packets expected.
    const std::uint64_t expected = extended >= r.base_sequence ? extended - r.base_sequence + 1 : 0;
    // Both intervals stop at 0 if a count is now below the one in the previous report, instead of
    // wrapping to a huge loss.
    const std::uint64_t expected_interval = expected > in.expected_prior ? expected - in.expected_prior : 0;
    const std::uint64_t received_interval = r.received > in.received_prior ? r.received - in.received_prior : 0;
    // True when the source has moved past what the last report covered. With base 100 and highest
    // 109 the left side is 9: a prior count of 9 passes, a prior count of 10 does not.
    const bool counted_before = extended - std::min<std::uint64_t>(extended, r.base_sequence) >= in.expected_prior;
    // Must follow the interval calculations above, which need the old values.
    in.expected_prior = expected;
    in.received_prior = r.received;

    rtcp::ReportBlock b;
    b.ssrc = *in.remote_ssrc;
    // Duplicates can make more packets arrive than were expected; that counts as no loss.
    const std::uint64_t lost_interval = expected_interval > received_interval ? expected_interval - received_interval : 0;
    if (counted_before && lost_interval >= 1 && expected_interval > 0) {
        // The fraction is in 1/256 units: 5 lost of 50 gives 25. Losing the whole interval gives
        // 256, which the 8-bit field cannot hold, hence the cap at 255.
        b.fraction_lost = static_cast<std::uint8_t>(std::min<u128>(u128{lost_interval} * 256 / expected_interval, 255));
    }
    // Both counts are bounded before they become signed, so the subtraction cannot overflow.
    // Duplicates may make the result negative, which the field allows.
    const std::int64_t lost = static_cast<std::int64_t>(std::min<std::uint64_t>(expected, INT64_MAX / 2)) -
                              static_cast<std::int64_t>(std::min<std::uint64_t>(r.received, INT64_MAX / 2));
    // The limits are those of the signed 24-bit field on the wire.
    b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -8'388'608, 8'388'607));
    b.extended_highest = static_cast<std::uint32_t>(extended);
    b.jitter = in.jitter / 16;
    // Until a sender report arrives both fields stay 0, which tells the far end that no round trip
    // can be worked out.
    if (in.sender_report_seen) {
        b.lsr = ntp_middle(in.sender_report_ntp);
        // The difference is taken at full precision and then cut to 1/65536 s: a delay of 1.5 s
        // becomes 98,304.
        b.dlsr = static_cast<std::uint32_t>((now_ntp - in.sender_report_arrival_ntp) >> 16);
    }
    return b;
}

std::expected<ReportOutcome, wire::RtpError> RtpSession::write_lone_nack(std::span<std::uint8_t> buffer,
                                                                         const avpf::NackEntries& nacks) {
    // RFC 5506 reduced-size RTCP: the Generic NACK alone.
    const avpf::GenericNackBuilder nack{ssrc_, inbound_.remote_ssrc.value_or(0), nacks.view()};
    // The seal's trailer is counted in, so the error reports the size the caller really has to
    // provide.
    const std::size_t needed = nack.encoded_len() + srtcp_room();
    if (buffer.size() < needed) return std::unexpected(wire::RtpError::no_room(needed, buffer.size()));
    auto written = nack.write(buffer);
    if (written) written = seal_rtcp(buffer, *written);
    if (!written) return std::unexpected(written.error());
    // The deadline stays unset here; build_report() takes the length and supplies the deadline
    // itself.
    return ReportOutcome{*written, {}};
}

// Decides from the feedback state what goes out, writes the compound, appends any NACK, seals the
// whole and then advances the timers. A length of 0 is a success that means nothing is to be sent.
// `now` and `now_ntp` must be the same moment on two clocks, as a sender report pairs them.
std::expected<ReportOutcome, wire::RtpError> RtpSession::build_report(std::span<std::uint8_t> buffer, Instant now,
                                                                      std::uint64_t now_ntp,
                                                                      const emodel::EmodelInput& codec,
                                                                      double random_fraction) {
    using Early = avpf::FeedbackState::Early;
    if (protection_.kind == Protection::Kind::Awaiting) return std::unexpected(wire::RtpError::not_keyed());

    // Everything below changes state only once the packet is written, or puts
    // it back, so a short buffer costs nothing.
    const std::optional<avpf::FeedbackState> feedback_before = feedback_;
    const std::uint64_t expected_prior = inbound_.expected_prior;
    const std::uint64_t received_prior = inbound_.received_prior;
    // Covers just the state changed before the write succeeds. The interval timer and
    // sent_since_report_ are touched after it and need no undoing.
    auto restore = [&] {
        feedback_ = feedback_before;
        inbound_.expected_prior = expected_prior;
        inbound_.received_prior = received_prior;
    };

    bool early = false;
    bool with_metrics = true;
    avpf::NackEntries nacks;
    if (feedback_) {
        avpf::FeedbackState& fb = *feedback_;
        // Works on a copy with `initial` cleared, so the interval is that of a stream past its
        // first report while timer_ keeps its own flag.
        rtcp_timer::IntervalTimer regular = timer_;
        regular.initial = false;
        const Duration t_rr = regular.interval(random_fraction);
        if (fb.early == Early::EarlyDue) {
            early = true;
            with_metrics = false;
            fb.early = Early::Idle;
            fb.timer.t_ef.reset();  // spent: the next early report waits for the next regular one
            // The request was spent with no loss left to report. The cleared early deadline is
            // meant to stand, so nothing is restored.
            if (fb.pending_count == 0) return ReportOutcome{0, next_rtcp_deadline()};
            nacks = fb.take_nacks();
            // The NACK travels alone only if reduced size was agreed and a compound has already
            // gone out; otherwise it falls through and rides in a full compound.
            if (fb.reduced_size && fb.compound_sent) {
                auto lone = write_lone_nack(buffer, nacks);
                if (!lone) {
                    restore();
                    return lone;
                }
                // Only the average size takes note of an early packet; the regular schedule is not
                // restarted.
                timer_.note_size(lone->length);
                fb.counts.early_packets += 1;
                fb.sent(true, nacks.view());
                return ReportOutcome{lone->length, next_rtcp_deadline()};
            }
        } else {
            // Also taken when no poll has marked an early report, so a direct call yields a
            // regular one.
            fb.early = Early::Idle;
            const avpf::RegularVerdict verdict = fb.timer.regular(fb.pending_count > 0, t_rr, random_fraction);
            // Returns without restoring, so whatever the timer did in regular() is kept and the
            // caller gets the new deadline.
            if (verdict == avpf::RegularVerdict::Suppress) {
                fb.counts.suppressed += 1;
                return ReportOutcome{0, next_rtcp_deadline()};
            }
            // A verdict other than Send still produces a report, but without the VoIP Metrics
            // block.
            with_metrics = verdict == avpf::RegularVerdict::Send;
            nacks = fb.take_nacks();
        }
    }

    std::array<rtcp::ReportBlock, 1> blocks{};
    std::size_t block_count = 0;
    // Only a source past its probation is reported on: before that nothing of it counts as
    // received, and a block would give the packet that opened the probation as lost.
    const SourceRecord& source = inbound_.source;
    // The test of remote_ssrc also meets next_report_block()'s precondition. With no block the
    // report still goes out, just empty of reception figures.
    if (inbound_.remote_ssrc && source.initialised && source.probation == 0)
        blocks[block_count++] = next_report_block(now_ntp);

    rtcp::CompoundBuilder builder;
    builder.ssrc = ssrc_;
    builder.report_blocks = std::span(blocks.data(), block_count);
    if (with_metrics && inbound_.voip_metrics) {
        if (auto block = voip_metrics(codec, rtcp_figures())) builder.xr = rtcp_xr::XrPacketBuilder{ssrc_, *block};
    }
    std::array<rtcp::SdesItem, 2> items{};
    std::size_t item_count = 0;
    items[item_count++] = rtcp::SdesItem{rtcp::cname_item, cname_};
    if (mid_) items[item_count++] = rtcp::SdesItem{rtcp::mid_item, mid_->mid};
    const std::array<rtcp::SdesChunk, 1> chunks{rtcp::SdesChunk{ssrc_, std::span(items.data(), item_count)}};
    builder.sdes = chunks;
    // Sender information is included only if media went out since the last regular report.
    if (sent_since_report_) {
        std::uint32_t rtp_timestamp = timestamp_;
        if (anchor_time_) {
            // Maps `now` onto the media clock from the last captured frame. With anchor timestamp
            // 16,000 at 8000 Hz, a report 20 ms later carries 16,160. An anchor ahead of `now` is
            // subtracted instead, and both directions wrap modulo 2^32.
            rtp_timestamp = now >= *anchor_time_
                                ? anchor_timestamp_ + media_units(now.since(*anchor_time_), clock_rate_)
                                : anchor_timestamp_ - media_units(anchor_time_->since(now), clock_rate_);
        }
        builder.sender = rtcp::SenderInfo{now_ntp, rtp_timestamp, packets_sent_, octets_sent_};
    }
    const avpf::GenericNackBuilder nack{ssrc_, inbound_.remote_ssrc.value_or(0), nacks.view()};
    const std::size_t nack_len = nacks.count > 0 ? nack.encoded_len() : 0;

    const std::size_t needed = builder.encoded_len() + nack_len + srtcp_room();
    auto written = buffer.size() < needed ? std::unexpected(wire::RtpError::no_room(needed, buffer.size()))
                                          : builder.write(buffer);
    // The NACK goes behind the compound and before sealing, so that one SRTCP trailer covers both.
    if (written && nack_len > 0) {
        auto appended = nack.write(buffer.subspan(*written));
        written = appended ? std::expected<std::size_t, wire::RtpError>(*written + *appended)
                           : std::unexpected(appended.error());
    }
    if (written) written = seal_rtcp(buffer, *written);
    if (!written) {
        restore();
        return std::unexpected(written.error());
    }
    // An early report leaves sent_since_report_ set and the last-sent time alone, so the next
    // regular report still carries its sender information.
    if (early) {
        timer_.note_size(*written);
    } else {
        sent_since_report_ = false;
        timer_.sent(now, *written, random_fraction);
    }
    if (feedback_) {
        if (early && nacks.count > 0) feedback_->counts.early_packets += 1;
        feedback_->sent(false, nacks.view());
    }
    return ReportOutcome{*written, next_rtcp_deadline()};
}

std::expected<std::size_t, wire::RtpError> RtpSession::send_bye(std::span<std::uint8_t> buffer, Instant now,
                                                                std::span<const std::uint8_t> reason,
                                                                double random_fraction) {
    if (protection_.kind == Protection::Kind::Awaiting) return std::unexpected(wire::RtpError::not_keyed());
    const std::array<rtcp::SdesItem, 1> items{rtcp::SdesItem{rtcp::cname_item, cname_}};
    const std::array<rtcp::SdesChunk, 1> chunks{rtcp::SdesChunk{ssrc_, items}};
    const std::array<std::uint32_t, 1> sources{ssrc_};
    rtcp::CompoundBuilder builder;
    builder.ssrc = ssrc_;
    builder.sdes = chunks;
    builder.bye = rtcp::GoodbyeBuilder{sources, reason};
    const std::size_t needed = builder.encoded_len() + srtcp_room();
    if (buffer.size() < needed) return std::unexpected(wire::RtpError::no_room(needed, buffer.size()));
    auto written = builder.write(buffer);
    if (written) written = seal_rtcp(buffer, *written);
    // A failed BYE leaves the schedule untouched, so the caller can retry with a larger buffer.
    if (!written) return written;

    // RFC 3550 §6.3.7: a large session schedules its BYE as if it were new.
    if (timer_.members < 51) {
        // In a small session the BYE counts like an ordinary report: its size joins the average
        // and the interval runs from it.
        timer_.note_size(*written);
        timer_.last_sent = now;
        timer_.initial = false;
    } else {
        timer_.last_sent = now;
        // Membership starts again from this end alone; take_compound() then counts up for a first
        // BYE it hears while `leaving` is set.
        timer_.previous_members = timer_.members = 1;
        timer_.senders = 0;
        timer_.we_sent = false;
        timer_.initial = true;
        timer_.average_size = static_cast<double>(*written);
    }
    // Computed after the branch, so a large session gets the interval of its reset counts.
    timer_.next_due = now.plus(timer_.interval(random_fraction));
    timer_.leaving = true;
    return written;
}

// ---- reading reports ----

rtcp_xr::RtcpFigures RtpSession::rtcp_figures() const noexcept {
    rtcp_xr::RtcpFigures f;
    f.round_trip = inbound_.round_trip;
    if (inbound_.far_voip_metrics) f.far_end_system_delay_ms = inbound_.far_voip_metrics->end_system_delay_ms;
    return f;
}

// Unprotects, parses, then accepts the origin, in that order, so that a packet that fails to
// authenticate or parse cannot fix the RTCP port. The datagram is opened in place and a BYE reason
// points into it, so the buffer must outlive the outcome.
RtcpOutcome RtpSession::rtcp_receive(std::span<std::uint8_t> datagram, const SocketAddr& source, Instant now,
                                     std::uint64_t now_ntp) {
    // Keyed and awaiting streams turn strangers away before any cryptographic work. Plain streams
    // get their origin check after parsing, so junk from elsewhere is reported there as Malformed.
    if (protection_.kind != Protection::Kind::None && !origin_matches(source)) {
        return RtcpOutcome::of(Outcome::WrongOrigin);
    }
    if (protection_.kind == Protection::Kind::Awaiting) return RtcpOutcome::of(Outcome::NotKeyed);
    if (security_) {
        auto opened = security_->unprotect_rtcp(datagram.data(), datagram.size());
        if (!opened) {
            RtcpOutcome out = RtcpOutcome::of(Outcome::Unprotect);
            out.srtp_error = opened.error();
            return out;
        }
        // From here the span ends where the opened packet ends, without the SRTCP trailer.
        datagram = datagram.first(*opened);
    }

    // RFC 5506 reduced size is read whether or not it was agreed: common peers
    // send their BYE (or a keep-alive) without a report ahead of it.
    auto received = rsize::ReceivedRtcp::parse(datagram, true);
    if (!received) {
        RtcpOutcome out = RtcpOutcome::of(Outcome::Malformed);
        out.error = received.error();
        return out;
    }
    if (!rtcp_origin_accepted(source)) return RtcpOutcome::of(Outcome::WrongOrigin);
    timer_.note_size(datagram.size());
    const bool agreed_reduced = feedback_ && feedback_->reduced_size;
    // Feedback in a reduced-size packet counts only if that form was agreed, though
    // take_compound() below still reads the rest of such a packet.
    if (feedback_ && (!received->reduced_size || agreed_reduced)) {
        avpf::take_feedback(ssrc_, *feedback_, received->bytes);
    }
    const std::span<const std::uint8_t> compound = received->bytes;
    RtcpOutcome out = RtcpOutcome::of(Outcome::Processed);
    take_compound(compound, now, now_ntp, out);
    // A BYE found in a reduced-size packet keeps its Goodbye result.
    if (received->reduced_size && agreed_reduced && out.kind == Outcome::Processed) out.kind = Outcome::FeedbackOnly;
    return out;
}

void RtpSession::take_compound(std::span<const std::uint8_t> compound, Instant now, std::uint64_t now_ntp,
                               RtcpOutcome& outcome) noexcept {
    Inbound& in = inbound_;
    rtcp::PacketCursor cursor(compound);
    // Marks the first packet that parses: one skipped below leaves the flag set.
    bool first = true;
    while (auto bytes = cursor.next()) {
        auto packet = rtcp::RtcpPacket::parse(*bytes);
        if (!packet) continue;  // the compound was checked whole; a reduced-size one may hold anything
        std::span<const std::uint8_t> blocks;
        if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet->body)) {
            // Remembered so that a BYE can be matched even while no media SSRC is known.
            if (first) in.rtcp_sender_ssrc = sr->ssrc;
            // A report from another SSRC must not supply the LSR and DLSR that this end returns
            // about its media source.
            if (in.remote_ssrc && sr->ssrc == *in.remote_ssrc) {
                in.sender_report_seen = true;
                in.sender_report_ntp = sr->ntp;
                in.sender_report_arrival_ntp = now_ntp;
            }
            blocks = sr->report_blocks;
        } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet->body)) {
            if (first) in.rtcp_sender_ssrc = rr->ssrc;
            blocks = rr->report_blocks;
        } else if (const auto* bye = std::get_if<rtcp::Goodbye>(&packet->body)) {
            bool matches = false;
            for (std::size_t i = 0; i + 4 <= bye->sources.size(); i += 4) {
                const std::uint32_t s = rtcp::get32(bye->sources.data() + i);
                if ((in.remote_ssrc && s == *in.remote_ssrc) || (in.rtcp_sender_ssrc && s == *in.rtcp_sender_ssrc)) {
                    matches = true;
                }
            }
            if (matches) {
                // A repeated BYE still yields Goodbye, but the member count changes once.
                if (!in.bye_received) {
                    in.bye_received = true;
                    // After this end's own BYE the count runs upwards, as departures heard then
                    // slow the schedule instead of hastening it.
                    if (timer_.leaving) {
                        if (timer_.members < std::numeric_limits<std::uint32_t>::max()) ++timer_.members;
                    } else if (timer_.members > 1) {
                        --timer_.members;
                        if (timer_.members < timer_.previous_members) {
                            // RFC 3550 §6.3.4 reverse reconsideration.
                            const std::uint32_t m = timer_.members, pm = timer_.previous_members;
                            // With members down from 4 to 3, a report due in 4 s becomes due in 3
                            // s, and on the next line one sent 8 s ago counts as sent 6 s ago.
                            timer_.next_due = now.plus_nanos(shrink(whole_nanos(timer_.next_due.since(now)), m, pm));
                            timer_.last_sent = earlier_by(now, shrink(whole_nanos(now.since(timer_.last_sent)), m, pm));
                            timer_.previous_members = m;
                        }
                    }
                    if (in.sender && timer_.senders > 0) --timer_.senders;
                }
                outcome.kind = Outcome::Goodbye;
                // An empty reason is passed on as none, so callers test one condition.
                outcome.reason = bye->reason && !bye->reason->empty() ? bye->reason : std::nullopt;
            }
        } else if (const auto* xr = std::get_if<rtcp::ExtendedReport>(&packet->body)) {
            const auto block = rtcp_xr::XrPacket{xr->ssrc, xr->blocks}.voip_metrics();
            // Metrics about another stream's SSRC are ignored, since they do not describe what
            // this end sent.
            if (block && block->ssrc == ssrc_) in.far_voip_metrics = block;
        }
        // The far end joins the count once, on its first report. This runs before the compound's
        // later packets, so a BYE behind that report finds the member already counted.
        if (first && (std::holds_alternative<rtcp::SenderReport>(packet->body) ||
                      std::holds_alternative<rtcp::ReceiverReport>(packet->body)) && !in.member) {
            in.member = true;
            if (timer_.members < std::numeric_limits<std::uint32_t>::max()) ++timer_.members;
        }
        first = false;
        for (std::size_t i = 0; i + rtcp::report_block_length <= blocks.size(); i += rtcp::report_block_length) {
            const rtcp::ReportBlock b = rtcp::ReportBlock::read(blocks.data() + i);
            if (b.ssrc != ssrc_) continue;
            // The far end has seen no sender report from this end, so an earlier round trip is
            // dropped.
            if (b.lsr == 0) {
                in.round_trip.reset();
            } else {
                // Units of 1/65536 s, modulo 2^32 (RFC 3550 §6.4.1). A round trip shorter than
                // the clocks' ticks can come out a little below zero (kRoundingUnits): that is
                // a round trip of about nothing, not 65,536 s. A figure far below zero is a
                // far end's bad delay; the last round trip stands.
                const std::uint32_t rtt = ntp_middle(now_ntp) - b.lsr - b.dlsr;
                // Read as signed, a slightly negative figure shows as one: kRoundingUnits is 131 +
                // 4 = 135, so -54 becomes a round trip of 0, while -200 leaves the previous one. A
                // figure of 3,277 is about 50 ms.
                const auto below = static_cast<std::int32_t>(rtt);
                if (below >= 0) in.round_trip = from_ratio(rtt, 65536);
                else if (below >= -kRoundingUnits) in.round_trip = from_ratio(0, 65536);
            }
            // The loss figure is taken even when the round trip above was rejected.
            in.reported_fraction_lost = b.fraction_lost;
            in.report_seen = true;
            if (in.reports_received < std::numeric_limits<std::uint32_t>::max()) ++in.reports_received;
        }
    }
}

}  // namespace kelvor::rtp::endpoint
