/*
 * Carries one call's audio between the application and the network, with its keys, digits, text,
 * echo slot and recording. Incoming datagrams are sorted by their first bytes into STUN, DTLS,
 * RTCP and RTP; RTP waits in the stream's jitter buffer until playback() pulls one frame.
 * capture() takes a frame the other way, through echo processing, tones, recording, events and
 * silence gating to the coder and the stream, which seals the packet. The caller drives
 * everything: it feeds datagrams, frames and timeouts, then polls for what is to be sent, with
 * `now` passed in. While keying_ is Awaiting, neither media nor RTCP passes in either direction.
 * What happens is reported as events through outbox_.
 */
#include "kelvor/session/media_session.hpp"

#include <algorithm>
#include <utility>
#include <cstring>
#include <limits>

#include "kelvor/keying/dtls_srtp.hpp"
#include "kelvor/keying/keying.hpp"
#include "kelvor/recording/tap.hpp"
#include "kelvor/session/stream_control.hpp"
#include "kelvor-base/prefetch.hpp"
#include "kelvor-base/text.hpp"

namespace kelvor {

using error::MediaError;
using session::Outgoing;
using K = MediaError::Kind;

namespace {

std::uint32_t codec_clock(codec::Codec c) { return codec::clock_rate(c); }

// A call's jitter buffer, the same for a new stream and a rebuilt one: 100 slots,
// playing starts two frames deep and the depth stays between 1 and 25 frames
// (40 ms growing to at most 500 ms with 20 ms frames).
rtp::JitterConfig call_jitter(std::uint32_t timestamp_step) { return {timestamp_step, 100, 1, 2, 25}; }

// One direction of SDES keys as the SRTP layer takes them.
std::expected<std::pair<srtp::ProtectionParams, srtp::Master>, MediaError> sdes_direction(
    const sdp::plan::CryptoPolicy& policy) {
    // An SDES policy becomes SRTP parameters plus master key and salt. The first part that cannot
    // be used ends it with an error, so a caller gets a complete direction or none.
    auto ctx = keying::context(policy);
    if (!ctx) return std::unexpected(ctx.error());
    srtp::ProtectionParams params;
    params.suite = siprec::srtp_suite(ctx->suite);
    params.lifetime = ctx->lifetime;
    params.key_derivation_rate = policy.session_params.kdr;
    params.encrypt_rtp = ctx->rtp_encrypted;
    params.encrypt_rtcp = ctx->rtcp_encrypted;
    params.authenticate_rtp = ctx->rtp_authenticated;
    if (ctx->mki) {
        auto mki = srtp::Mki::create(ctx->mki->first, ctx->mki->second);
        if (!mki) return std::unexpected(MediaError::of(K::UnusableKeying));
        params.mki = *mki;
    }
    const auto bytes = ctx->master.bytes();
    // The master is key and salt in one run: 30 bytes with a 16-byte key length split into 16 of
    // key and 14 of salt. The minimum keeps first() and subspan() within a shorter run, whose salt
    // is then empty.
    const std::size_t split = std::min(ctx->suite.key_length(), bytes.size());
    return std::pair{params, srtp::Master(bytes.first(split), bytes.subspan(split))};
}

srtp::Security security_of(const session::SrtpKeys& keys) {
    return srtp::Security(keys.local_params, keys.local, keys.remote_params, keys.remote);
}

// Both directions must convert before any keys are returned. The suite reported for the call is
// the local direction's.
std::expected<session::SrtpKeys, MediaError> sdes_keys(const sdp::plan::Keying::Sdes& sdes) {
    auto local = sdes_direction(sdes.local);
    if (!local) return std::unexpected(local.error());
    auto remote = sdes_direction(sdes.remote);
    if (!remote) return std::unexpected(remote.error());
    return session::SrtpKeys{sdes.local.suite, local->first, local->second, remote->first, remote->second};
}

// The header fields a recording copy keeps, and the payload in clear: a sent packet
// is sealed in place, so its plain payload is given beside it.
void copy_to_tap(siprec::Tap& tap, std::size_t direction, std::span<const std::uint8_t> packet,
                 std::optional<std::span<const std::uint8_t>> plain = std::nullopt) {
    auto p = rtp::wire::RtpPacket::parse(packet);
    // A packet that does not parse is left out of the copy; the call itself goes on unaffected.
    if (!p) return;
    tap.copy(direction, siprec::TapHeader{p->ssrc, p->sequence, p->timestamp, p->payload_type, p->marker},
             plain.value_or(p->payload));
}

bool keypad(char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'*' || c == U'#' || (c >= U'A' && c <= U'D') || (c >= U'a' && c <= U'd');
}

// Codes 0 to 9 are the digits, 10 is *, 11 is #, and A to D are 12 to 15 in either case, so 'c'
// gives 14. The last return takes whatever is left for a capital A to D, so callers check with
// keypad() or first_non_keypad() first.
std::uint8_t keypad_code(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<std::uint8_t>(c - U'0');
    if (c == U'*') return 10;
    if (c == U'#') return 11;
    if (c >= U'a' && c <= U'd') return static_cast<std::uint8_t>(12 + (c - U'a'));
    return static_cast<std::uint8_t>(12 + (c - U'A'));
}

// The first character of `text` that no keypad has, decoded from UTF-8; none when
// every one is a keypad character (all ASCII then).
std::optional<char32_t> first_non_keypad(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (!keypad(b)) return static_cast<char32_t>(b);
            continue;
        }
        // The lead byte tells the length of the sequence, and 0x7F >> n keeps its data bits. For
        // E2 82 AC, n is 3 and the mask 0x0F: 0x2, then 0x82, then 0x20AC, the euro sign. A byte
        // that cannot lead a sequence is returned as it is, and text that breaks off early ends
        // the loop at its last byte.
        const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
        return c;
    }
    return std::nullopt;
}

std::uint64_t millis_of(Duration d) { return whole_nanos(d) / 1'000'000; }

// Accepts 40 ms to 10 s, both included, after the fraction of a millisecond is cut off: 39.9 ms
// counts as 39 and is refused, 10,000.4 ms counts as 10,000 and passes. Both dialling paths go
// through here.
std::expected<std::uint32_t, MediaError> digit_length(Duration duration) {
    const std::uint64_t ms = millis_of(duration);
    if (ms < 40) return std::unexpected(MediaError::digit_too_short(whole_nanos(duration), 40'000'000));
    if (ms > 10'000) return std::unexpected(MediaError::digit_too_long(whole_nanos(duration), 10'000'000'000));
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

// ---- Creation ----

MediaSession::MediaSession(SessionSettings settings, pipeline::Coder coder, rtp::RtpSession stream, Instant now)
    : plan_(std::move(settings.plan)),
      coder_(std::move(coder)),
      stream_(std::move(stream)),
      start_(now),
      last_rtp_(now),
      stall_interval_(settings.stall_interval),
      silence_suppression_(settings.silence_suppression),
      gating_(settings.silence_suppression),
      held_party_audio_(settings.held_party_audio),
      random_(settings.seed),
      capture_vad_(codec::sample_rate(coder_.codec()) / 5),
      played_vad_(codec::sample_rate(coder_.codec()) / 5) {
    // The working buffers are sized from the coder, so change_codec() has to size them again when
    // it swaps the coder. zeros_ is one frame of silence and is read in place of captured audio.
    payload_.resize(coder_.payload_capacity());
    work_.resize(coder_.frame_samples());
    zeros_.resize(coder_.frame_samples());
    outbox_.call = settings.call;
    outbox_.ready = std::move(settings.ready);
    if (plan_.dtmf_receive) events_in_.emplace(*plan_.dtmf_receive);
}

MediaSession::~MediaSession() = default;

std::expected<std::unique_ptr<MediaSession>, MediaError> MediaSession::create(SessionSettings settings, Instant now,
                                                                               std::unique_ptr<session::Handshake> handshake) {
    // The coder and the SDES keys are made first, because they can fail; past this point create()
    // has no error to return.
    auto coder = pipeline::Coder::create(settings.codec, settings.frame_ms);
    if (!coder) return std::unexpected(coder.error());
    std::optional<session::SrtpKeys> keys;
    const auto& keying = settings.plan.keying;
    if (keying && keying->is<sdp::plan::Keying::Sdes>()) {
        auto k = sdes_keys(*keying->get<sdp::plan::Keying::Sdes>());
        if (!k) return std::unexpected(k.error());
        keys = std::move(*k);
    }
    const bool dtls = keying && keying->is<sdp::plan::Keying::Dtls>();
    // A DTLS plan without a handshake (holdconn) waits for keys a later exchange brings.

    std::uint64_t seed = settings.seed;
    // A splitmix64 step over a local copy of the seed. The stream's starting values are drawn
    // before the session object exists, and draw() later carries on the same sequence.
    auto next_draw = [&seed] {
        seed += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    rtp::RtpConfig rc;
    rc.remote = settings.plan.remote_address;
    rc.accepted_payload_types.insert(settings.plan.local_payload_type);
    rc.accepted_payload_types.insert(codec::comfort_noise_payload_type);
    if (auto law = coder->law()) {
        // The G.711 law the call did not negotiate is accepted too, under its static payload type:
        // 0 for mu-law, 8 for A-law. playback() has a branch that decodes it.
        rc.accepted_payload_types.insert(law->other() == g711::Law(g711::Law::Mu) ? 0 : 8);
    }
    if (settings.plan.dtmf_receive) rc.accepted_payload_types.insert(*settings.plan.dtmf_receive);
    rc.cname = settings.cname;
    rc.rtcp_bandwidth = settings.rtcp_bandwidth;
    // Drawn even when the settings name an SSRC, so a given seed yields the same timestamp,
    // sequence number and first draw either way.
    const auto drawn_ssrc = static_cast<std::uint32_t>(next_draw() >> 32);
    rc.ssrc = settings.ssrc.value_or(drawn_ssrc);
    rc.clock_rate = codec_clock(settings.codec);
    rc.initial_timestamp = static_cast<std::uint32_t>(next_draw() >> 32);
    // Starting in the lower half leaves at least 32768 packets before the number wraps. SRTP
    // counts wraps to build its packet index, so a wrap among the first packets, some of them
    // lost, could leave the two ends with different counts.
    rc.initial_sequence = static_cast<std::uint16_t>((next_draw() >> 32) & 0x7FFF);
    // One frame in RTP clock units: 20 ms at a clock of 8000 is 20 * 8 = 160.
    const std::uint32_t step = settings.frame_ms * (rc.clock_rate / 1000);
    rc.jitter_buffer = call_jitter(step);
    const bool dtx_allowed = settings.dtx_allowed;
    const auto feedback = settings.feedback;
    const auto detection = settings.dtmf_detection;
    // Talk spurts are marked when gaps can occur at all, from this session's own silence gating or
    // from G.729 Annex B.
    rc.marker_on_start = settings.silence_suppression || (settings.codec == codec::Codec::G729 && dtx_allowed);
    rc.voip_metrics = settings.plan.voip_metrics_xr;
    rc.payload_type = static_cast<std::uint8_t>(settings.plan.codec.rtpmap.payload_type);
    const double first_draw = static_cast<double>(next_draw() >> 32) / 4294967296.0;
    // Hands the advanced state on to random_, which the constructor sets from it. Without this
    // line draw() would repeat the values already used above.
    settings.seed = seed;
    // The stream holds the call's one set of keys: it seals what it writes and
    // latches a source only on packets that authenticate.
    rtp::RtpSession stream = keys ? rtp::RtpSession::protected_by(rc, security_of(*keys), first_draw)
                             : dtls ? rtp::RtpSession::awaiting(rc, rtp::endpoint::PendingSrtp{}, first_draw)
                                    : rtp::RtpSession(rc, first_draw);

    auto s = std::unique_ptr<MediaSession>(new MediaSession(std::move(settings), std::move(*coder), std::move(stream), now));
    // Made after the stream has been moved into the heap object, since it works on s->stream_ and
    // not on the local one.
    s->control_ = std::make_unique<session::StreamControl>(s->stream_, now, s->emodel_input());
    if (feedback) s->stream_.use_feedback(*feedback, now, s->draw());
    // The settings were moved into the session above, which is why dtx_allowed, feedback and
    // detection were copied out beforehand.
    s->apply_dtx(dtx_allowed);
    s->signals_.set_dtmf_detection(detection);
    s->signals_.reformat(codec::sample_rate(s->coder_.codec()), s->plan_.dtmf_send.has_value());
    if (keys) {
        s->suite_ = keys->suite;
        s->keying_ = Keying::Keyed;
    } else if (dtls) {
        // The handshake may be null here. The session then stays Awaiting, and receive_payload()
        // refuses DTLS records.
        s->keying_ = Keying::Awaiting;
        s->handshake_ = std::move(handshake);
    }
    return s;
}

void MediaSession::install(const session::SrtpKeys& keys) {
    // The first keys move keying_ to Keyed. On a later set keying_ is left as it is, and rekey()
    // takes over the suite.
    if (!stream_.keyed(security_of(keys))) {
        // Already keyed: the new keys replace the running ones.
        rekey(keys);
        return;
    }
    suite_ = keys.suite;
    keying_ = Keying::Keyed;
}

void MediaSession::rekey(const session::SrtpKeys& keys) {
    // Without running security nothing is replaced, and suite_ keeps its value too.
    if (!stream_.security()) return;
    // Through the stream, which sizes its packets' trailers for the new suite.
    stream_.rekey_local(keys.local_params, keys.local, false);
    stream_.rekey_remote(keys.remote_params, keys.remote, false);
    suite_ = keys.suite;
}

rtp::emodel::EmodelInput MediaSession::emodel_input() const {
    rtp::emodel::EmodelInput input;
    // G.711 with concealment (ITU-T G.113 Appendix I): no equipment impairment,
    // loss robustness 25.1. Other codecs report no score.
    if (coder_.codec() == codec::Codec::Pcmu || coder_.codec() == codec::Codec::Pcma) {
        input.codec_figures = true;
        input.ie = 0.0;
        input.bpl = 25.1;
    }
    return input;
}

// Gives a value from 0 up to but not including 1: the top 32 bits divided by 2^32. Each call moves
// random_ on, so the order of calls decides which use gets which value for a given seed.
double MediaSession::draw() {
    random_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = random_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 32) / 4294967296.0;
}

// NTP time in 32.32 fixed point, reckoned from the last wall-clock reading; 0 when there has been
// none. 1.5 s after the reading adds 0x1_80000000: one whole second and half of 2^32. The 128-bit
// sum keeps large spans from wrapping, and a result beyond 64 bits is held at the maximum.
std::uint64_t MediaSession::ntp_at(Instant now) const {
    if (!wall_clock_) return 0;
    const Duration d = now.since(wall_clock_->at);
    const unsigned __int128 frac = (static_cast<unsigned __int128>(d.nanos) << 32) / 1'000'000'000u;
    const unsigned __int128 add = (static_cast<unsigned __int128>(d.seconds) << 32) + frac;
    const unsigned __int128 sum = add + wall_clock_->ntp;
    return sum > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(sum);
}

bool MediaSession::receives() const {
    return plan_.direction == sdp::Direction::SendRecv || plan_.direction == sdp::Direction::RecvOnly;
}
bool MediaSession::sends() const {
    return plan_.direction == sdp::Direction::SendRecv || plan_.direction == sdp::Direction::SendOnly;
}

// ---- Receiving ----

void MediaSession::prefetch_frame() const noexcept {
    // The plan and the coder; the stream; the keys, timers and flags; the packet built,
    // the payload's and digits' holders and the counts; the playout and what follows it;
    // the in-band signals and the outbox.
    prefetch_lines(this, &coder_);
    coder_.prefetch_frame();
    stream_.prefetch_frame();
    // These ranges run from one member's address to another's, so they follow the order of
    // declaration in the class. Moving members changes which lines are fetched, though not what
    // the code computes.
    prefetch_lines(&keying_, &rtp_buffer_);
    prefetch_lines(rtp_buffer_.data(), rtp_buffer_.data() + 3 * cache_line);
    prefetch_lines(&payload_, &bridge_);
    prefetch_engaged(bridge_);
    __builtin_prefetch(&playout_, 0, 3);
    prefetch_lines(&noise_, &echo_);
    prefetch_engaged(echo_);
    prefetch_lines(&render_delay_, &text_);
    prefetch_engaged(text_);
    signals_.prefetch_frame();
    prefetch_lines(&outbox_, &tap_ + 1);
    // Last, what is found through the lines above: the jitter buffer's slots and the
    // buffer a captured frame is coded into.
    stream_.prefetch_buffers();
    if (!payload_.empty()) prefetch_lines(payload_.data(), payload_.data() + std::min<std::size_t>(payload_.size(), 3 * cache_line));
}

// With ICE, the agent sees each datagram first and says whether it was its own, foreign, or
// carries payload, perhaps inside a relay's wrapping. Without ICE the datagram goes straight to
// the sorting in receive_payload().
Received MediaSession::receive(std::span<std::uint8_t> datagram, const SocketAddr& source, Instant now) {
    prefetch_frame();
    if (ice_) {
        const auto claim = ice_->handle_datagram(datagram, source, now);
        // Before the payload is looked at: a path chosen by this very datagram moves the stream
        // and dtls_peer_, and the source checks further on compare against those.
        drain_ice();
        switch (claim.kind) {
            case session::IceAgent::Claim::Kind::Consumed: return Received::Connectivity;
            case session::IceAgent::Claim::Kind::NotClaimed: return Received::WrongSource;
            case session::IceAgent::Claim::Kind::Payload:
                // Tests the offset first and then compares the length with what remains, so offset
                // + length is not computed and cannot wrap.
                if (claim.offset > datagram.size() || claim.length > datagram.size() - claim.offset) {
                    return Received::Connectivity;
                }
                // `from` is the peer as the agent names it; the datagram's own source stands in
                // when the agent gives none.
                return receive_payload(datagram.subspan(claim.offset, claim.length), claim.from.value_or(source), now);
        }
    }
    return receive_payload(datagram, source, now);
}

// Frames from the agent's stream connection. They carry no source address of their own, so the
// server's address is used when the claim names no peer. Without such a server the frame is
// refused.
Received MediaSession::receive_relayed(std::span<std::uint8_t> frame, Instant now) {
    const auto server = ice_ ? ice_->stream_server() : std::nullopt;
    if (!server) return Received::WrongSource;
    const auto claim = ice_->take_stream_frame(frame, now);
    drain_ice();
    switch (claim.kind) {
        case session::IceAgent::Claim::Kind::Consumed: return Received::Connectivity;
        case session::IceAgent::Claim::Kind::NotClaimed: return Received::WrongSource;
        case session::IceAgent::Claim::Kind::Payload:
            if (claim.offset > frame.size() || claim.length > frame.size() - claim.offset) return Received::Connectivity;
            return receive_payload(frame.subspan(claim.offset, claim.length), claim.from.value_or(*server), now);
    }
    return Received::WrongSource;
}

// Sorts by the first byte: 0 to 3 is STUN, 20 to 63 is DTLS. Of the rest, a second byte of 192 to
// 223 means RTCP, and what remains is taken as RTP. The RTCP test has to stand before the RTP
// path, because both kinds begin with the same version bits.
Received MediaSession::receive_payload(std::span<std::uint8_t> data, const SocketAddr& source, Instant now) {
    if (!data.empty() && data[0] <= 3 && !ice_) {
        // RFC 7983: STUN. Peers send binding requests to the media ports even
        // when the call runs no ICE; they are counted apart, not as bad media.
        if (stun_received_ < std::numeric_limits<std::uint64_t>::max()) ++stun_received_;
        return Received::Stun;
    }
    if (!data.empty() && data[0] >= 20 && data[0] <= 63) {
        if (!handshake_) return Received::WrongSource;
        if (!dtls_peer_) {
            const SocketAddr current = stream_.expected_source().value_or(stream_.remote());
            // The first record to arrive fixes dtls_peer_, so it must be a handshake record (type
            // 22) and, without ICE, come from the address the media goes to. Later records from
            // any other address are refused.
            if (data[0] != 22 || (!ice_ && source != current)) return Received::WrongSource;
            dtls_peer_ = source;
        } else if (source != *dtls_peer_) {
            return Received::WrongSource;
        }
        // Picks out a ClientHello that opens a new handshake. Byte 0 is the record type, bytes 3
        // and 4 the epoch, which is 0 before encryption; after the 13-byte record header come the
        // message type (1) and, at bytes 17 and 18, the message number. A hello repeated with a
        // cookie has number 1 and does not match. Reading byte 18 needs at least 19 bytes.
        const bool fresh_hello = data.size() >= 19 && data[0] == 22 && data[3] == 0 && data[4] == 0 && data[13] == 1 &&
                                 data[17] == 0 && data[18] == 0;
        // A new handshake costs a key exchange and signature: it starts only from the
        // address the call's media goes to, and at most once per interval, so a
        // stream of forged hellos cannot keep this end busy.
        const bool from_peer = ice_ || source == stream_.expected_source().value_or(stream_.remote());
        const bool rested = !last_again_ || now.since(*last_again_) >= kHandshakeAgainInterval;
        if (!pending_ && handshake_->connected() && handshake_->is_server() && fresh_hello && from_peer && rested) {
            pending_ = handshake_->begin_again(now);
            // Set even when begin_again() returned null, so failed attempts are held to the same
            // interval. In that case the running handshake gets the record.
            last_again_ = now;
        }
        // While a restart is pending it gets all further DTLS records, whereas the media keeps
        // using the keys of the finished handshake until the new one succeeds.
        session::Handshake& target = pending_ ? *pending_ : *handshake_;
        target.handle_datagram(data, source, now);
        // Takes the result at once, so media arriving right behind the last handshake record
        // already finds its keys.
        settle_handshake();
        return Received::Handshake;
    }
    if (data.size() >= 2 && data[1] >= 192 && data[1] <= 223) return receive_control(data, source, now);

    // Refused before it reaches the stream, so media that comes ahead of the keys neither counts
    // as heard nor resets the stall clock.
    if (keying_ == Keying::Awaiting) return Received::WaitingForKeys;
    const auto outcome = stream_.receive(data, source, now);
    using RK = rtp::ReceiveOutcome::Kind;
    if (outcome.kind == RK::Unprotect) {
        // Too short or malformed for SRTP is malformed RTP; the rest is a refusal of protection.
        if (outcome.srtp_error.kind == srtp::SrtpError::Kind::BadPacketLength ||
            outcome.srtp_error.kind == srtp::SrtpError::Kind::MalformedHeader) {
            return Received::Malformed;
        }
        return Received::Unprotect;
    }
    // What SRTP opened in place, without its trailer.
    const auto packet = data.first(std::min(outcome.length, data.size()));
    // Too late to be played, but a key press in it still counts. It leaves last_rtp_ and a
    // reported stall as they are.
    if (outcome.kind == RK::Late) {
        hear_event(packet, true);
        return Received::Late;
    }
    if (outcome.kind == RK::NotKeyed) return Received::WaitingForKeys;
    // The remaining refusals are passed on by number: Received and ReceiveOutcome::Kind have to
    // give these outcomes the same values, so an enumerator added to one must not shift them.
    if (outcome.kind != RK::Accepted) return static_cast<Received>(outcome.kind);
    // The length of the silence is taken from the old last_rtp_, which is overwritten just below.
    if (stalled_) {
        stalled_ = false;
        outbox_.raise(MediaEvent{MediaEvent::Resumed{now.since(last_rtp_)}});
    }
    last_rtp_ = now;
    // A packet handed over together with this one goes first, so key presses and the recording
    // copy get the two in that order.
    if (!outcome.released.empty()) {
        hear_event(outcome.released, false);
        if (tap_) copy_to_tap(*tap_, 1, outcome.released);
    }
    hear_event(packet, false);
    if (tap_) copy_to_tap(*tap_, 1, packet);
    return Received::Accepted;
}

Received MediaSession::receive_control(std::span<std::uint8_t> data, const SocketAddr& source, Instant now) {
    if (keying_ == Keying::Awaiting) return Received::WaitingForKeys;
    if (!control_) return Received::ControlRefused;
    const session::Control::Taken taken = control_->receive(data, source, elapsed(now), ntp_at(now));
    if (taken == session::Control::Taken::Refused) return Received::ControlRefused;
    if (taken == session::Control::Taken::Goodbye) return Received::Goodbye;
    // Read by stall_reference(). A goodbye or a refused report returns before this and does not
    // count as a sign of life.
    last_rtcp_ = now;
    // far_report() can return the same report again. Its number is compared with the last one
    // seen, so that one report lowers the expected loss once.
    if (auto report = control_->far_report(); report && report->first != reports_seen_) {
        reports_seen_ = report->first;
        // The fraction lost comes in 256ths and becomes a percentage, rounded up: 13 gives (1300 +
        // 255) / 256 = 6.
        const std::uint32_t p = (std::uint32_t{report->second} * 100 + 255) / 256;
        const std::uint32_t old = expected_loss_;
        // A rise is taken over at once, a fall half way per report: from 20 with reports of 6 it
        // goes 13, 9, 7, 6. This keeps Opus redundancy up for a while after a burst. The value is
        // held to 30 at most.
        expected_loss_ = std::min<std::uint32_t>(old > p ? p + (old - p) / 2 : p, 30);
        coder_.expect_loss(expected_loss_);
    }
    return Received::Control;
}

// Collects a finished handshake's result and acts on it. Called after each DTLS datagram and on
// each timeout, since either can complete or fail a handshake.
void MediaSession::settle_handshake() {
    // A pending restart is settled before anything else. On success its keys go in and it becomes
    // the running handshake; on failure it is dropped, with no event, and the call keeps the keys
    // it has.
    if (pending_) {
        if (auto result = pending_->take_result()) {
            if (*result) {
                install(**result);
                handshake_ = std::move(pending_);
                outbox_.raise(MediaEvent{MediaEvent::Secured{(*result)->suite, dtls_peer_}});
            } else {
                pending_.reset();
            }
        }
        return;
    }
    if (!handshake_) return;
    if (auto result = handshake_->take_result()) {
        if (*result) {
            // Keys from the first handshake are used only while the session still waits for them.
            if (keying_ == Keying::Awaiting) {
                install(**result);
                outbox_.raise(MediaEvent{MediaEvent::Secured{(*result)->suite, dtls_peer_}});
            }
        } else {
            // The stream stays awaiting keys: nothing goes out in clear.
            handshake_failed_ = true;
            outbox_.raise(MediaEvent{MediaEvent::Failed{result->error()}});
        }
    }
}

void MediaSession::drain_ice() {
    if (!ice_) return;
    std::optional<session::IceAgent::Event> path;
    bool failed = false;
    // At most 64 events per call. Of several chosen paths the last one counts, so the stream is
    // moved once and one event is raised.
    for (std::size_t i = 0; i < 64; ++i) {
        auto event = ice_->poll_event();
        if (!event) break;
        if (event->kind == session::IceAgent::Event::Kind::PathChosen) path = event;
        if (event->kind == session::IceAgent::Event::Kind::Failed) failed = true;
    }
    if (path) {
        stream_.relocate(path->remote);
        // DTLS records are accepted only from dtls_peer_, so it has to follow the path or the
        // handshake would refuse the far end's next flight.
        if (handshake_) dtls_peer_ = path->remote;
        outbox_.raise(MediaEvent{MediaEvent::PathChosen{path->local, path->remote}});
    }
    if (failed) outbox_.raise(MediaEvent{MediaEvent::Failed{MediaError::of(K::IcePathLost)}});
}

void MediaSession::hear_event(std::span<const std::uint8_t> packet, bool late) {
    if (!events_in_) return;
    // Nearly every packet is the call's audio: its payload type, in the second byte,
    // tells it apart before any parsing.
    if (packet.size() >= 2 && (packet[1] & 0x7F) != events_in_->payload_type()) return;
    auto parsed = rtp::RtpPacket::parse(packet);
    if (!parsed) return;
    const auto outcome = events_in_->receive(*parsed);
    // A press spans many packets, and the event receiver joins them. Only the packet that
    // completes it passes here, so a key is reported once however often its end is repeated.
    if (outcome.kind != rtp::dtmf::EventOutcome::Kind::Completed) return;
    const auto& press = outcome.key_press;
    const std::uint32_t rate = std::max<std::uint32_t>(codec_clock(coder_.codec()), 1);
    // Duration from clock units to time: 800 units at a clock of 8000 are 100,000 microseconds,
    // held as 0 s and 100,000,000 ns. The rate was raised to at least 1 to keep the division
    // defined.
    const std::uint64_t micros = std::uint64_t{press.duration} * 1'000'000 / rate;
    MediaEvent::DigitReceived digit;
    if (press.key) digit.digit = static_cast<char32_t>(*press.key);
    digit.event = press.code;
    digit.held = Duration{micros / 1'000'000, static_cast<std::uint32_t>((micros % 1'000'000) * 1000)};
    digit.source = DigitSource::Rtp;
    // Placed on the played-audio timeline, so the same key heard in-band is not
    // reported a second time.
    if (press.code <= 15) {
        // Read only for a finished press: the jitter buffer's delay as the packet left it.
        const Duration playout_delay = late ? Duration{} : stream_.quality().delay;
        // The press ends where its audio would be played: with 10 s played and a delay of 60 ms,
        // at 10.06 s. A held time of 100 ms puts its start at 9.96 s. A late packet is past the
        // buffer, so no delay is added for it.
        const Instant end = Instant{}.plus(signals_.present()).plus(playout_delay);
        const Instant start = Instant{}.plus(end.since(Instant{}.plus(*digit.held)));
        signals_.telephone_event(inband::dtmf::Digit{press.code}, start.since(Instant{}), end.since(Instant{}));
    }
    outbox_.raise(MediaEvent{digit});
}

// ---- Sending ----

std::optional<Outgoing> MediaSession::on_path(std::span<const std::uint8_t> bytes, const SocketAddr& destination) {
    // With ICE the agent picks the route and `destination` is ignored; its answer may also be
    // none.
    if (ice_) return ice_->send(bytes);
    return Outgoing{bytes, destination, session::Transport::Datagram};
}

// One datagram per call, with ICE's own checks first. Until ICE has a route, DTLS stays queued in
// the handshake and is not taken out and lost.
std::optional<Outgoing> MediaSession::poll_transmit(Instant now) {
    if (ice_) {
        if (auto stun = ice_->poll_transmit(now)) return stun;
        if (!ice_->has_route()) return std::nullopt;
    }
    session::Handshake* source = pending_ ? pending_.get() : handshake_.get();
    if (!source) return std::nullopt;
    auto datagram = source->poll_datagram();
    // The finished handshake may still have something to send, such as a repeat of its last
    // flight, while a restart is under way.
    if (!datagram && pending_ && handshake_) datagram = handshake_->poll_datagram();
    if (!datagram) return std::nullopt;
    // Copied into the session's buffer, because the span given back by the handshake points into
    // an object that settle_handshake() may replace.
    dtls_datagram_.assign(datagram->begin(), datagram->end());
    return on_path(dtls_datagram_, stream_.expected_source().value_or(stream_.remote()));
}

std::optional<SocketAddr> MediaSession::rtcp_destination() const {
    // Muxed RTCP follows the media, including a source the stream has latched; separate RTCP goes
    // to the negotiated address. With neither, no reports are sent and poll_timeout() sets no time
    // for them.
    if (plan_.rtcp.is<sdp::plan::RtcpPlan::Muxed>()) return stream_.expected_source().value_or(stream_.remote());
    if (auto separate = plan_.rtcp.get<sdp::plan::RtcpPlan::Separate>()) return separate->remote;
    return std::nullopt;
}

std::optional<Outgoing> MediaSession::poll_rtcp(Instant now) {
    if (keying_ == Keying::Awaiting || ice_blocks() || !control_) return std::nullopt;
    auto destination = rtcp_destination();
    if (!destination) return std::nullopt;
    // The timing takes a random draw, and building the report takes another. Both move random_ on,
    // so asking again before a report is due still uses up a value.
    if (!control_->due(draw(), elapsed(now))) return std::nullopt;
    const std::size_t length = control_->build_report(rtcp_buffer_, draw(), elapsed(now), ntp_at(now));
    // Zero means there is no report to send, and the upper test keeps first() within the buffer.
    // The span returned lasts until the buffer is next written.
    if (length == 0 || length > rtcp_buffer_.size()) return std::nullopt;
    return on_path(std::span(rtcp_buffer_).first(length), *destination);
}

std::optional<Outgoing> MediaSession::goodbye(Instant now) {
    if (events_in_) {
        // A press whose end had not arrived is reported with the length heard so far, because no
        // further packet will complete it.
        if (auto held = events_in_->flush()) {
            MediaEvent::DigitReceived digit;
            if (held->key) digit.digit = static_cast<char32_t>(*held->key);
            digit.event = held->code;
            const std::uint32_t rate = std::max<std::uint32_t>(codec_clock(coder_.codec()), 1);
            const std::uint64_t micros = std::uint64_t{held->duration} * 1'000'000 / rate;
            digit.held = Duration{micros / 1'000'000, static_cast<std::uint32_t>((micros % 1'000'000) * 1000)};
            outbox_.raise(MediaEvent{digit});
        }
    }
    // Digits not yet sent are dropped. The BYE goes out only when there is a control channel, a
    // destination, and no wait for keys.
    digits_.clear();
    sending_ = EventSending{};
    if (keying_ == Keying::Awaiting || !control_) return std::nullopt;
    auto destination = rtcp_destination();
    if (!destination) return std::nullopt;
    const std::size_t length = control_->build_bye(rtcp_buffer_, draw(), elapsed(now));
    if (length == 0 || length > rtcp_buffer_.size()) return std::nullopt;
    return on_path(std::span(rtcp_buffer_).first(length), *destination);
}

// ---- Timers ----

std::optional<Instant> MediaSession::poll_timeout() const {
    // The earliest moment at which something is due; none when nothing is. Control and text count
    // time from their own starts, so their values are added to start_ or origin before they are
    // compared.
    std::optional<Instant> earliest;
    auto consider = [&earliest](std::optional<Instant> at) {
        if (at && (!earliest || *at < *earliest)) earliest = at;
    };
    // The same conditions as in poll_rtcp(). Offering a time at which that method would send
    // nothing would wake the caller for no reason, again and again.
    if (control_ && rtcp_destination() && keying_ != Keying::Awaiting && !ice_blocks()) {
        if (auto next = control_->next_report()) consider(start_.plus(*next));
    }
    // Left out once the stall has been reported, since the moment lies in the past from then on.
    if (stall_interval_ && receives() && !stalled_) consider(stall_reference().plus(*stall_interval_));
    if (handshake_) consider(handshake_->deadline());
    if (pending_) consider(pending_->deadline());
    if (ice_) consider(ice_->deadline());
    if (text_) {
        if (text_->plan.sends) {
            if (auto at = text_->sender.next_poll()) consider(text_->origin.plus(*at));
        }
        if (auto at = text_->receiver.deadline()) consider(text_->origin.plus(*at));
    }
    return earliest;
}

// Handshake timers run first and their results are settled at once, so a handshake that gives up
// here is reported in the same call.
void MediaSession::handle_timeout(Instant now) {
    if (handshake_) handshake_->handle_timeout(now);
    if (pending_) pending_->handle_timeout(now);
    settle_handshake();
    if (ice_) {
        ice_->handle_timeout(now);
        drain_ice();
    }
    if (text_) {
        const Duration at = now.since(text_->origin);
        // The receiver holds text back while it waits for missing packets. A changed count after
        // poll() shows that the wait ended and there is something to report.
        const std::size_t before = text_->receiver.buffered();
        text_->receiver.poll(at);
        if (before != text_->receiver.buffered()) report_text();
    }
    // Greater or equal, so that a call made exactly at the time poll_timeout() gave does raise the
    // event. stalled_ limits it to one event until media returns.
    if (stall_interval_ && !stalled_ && receives() && now.since(stall_reference()) >= *stall_interval_) {
        stalled_ = true;
        outbox_.raise(MediaEvent{MediaEvent::Stalled{now.since(last_rtp_)}});
    }
}

Instant MediaSession::stall_reference() const {
    // In a G.729 comfort-noise period the far end sends next to nothing; its RTCP
    // still shows it is there.
    if (coder_.codec() == codec::Codec::G729 && !coder_.last_was_speech() && last_rtcp_ && *last_rtcp_ > last_rtp_) {
        return *last_rtcp_;
    }
    return last_rtp_;
}

void MediaSession::apply_dtx(bool dtx_allowed) {
    if (coder_.codec() == codec::Codec::G729) {
        coder_.set_dtx(dtx_allowed);
        // Annex B leaves out silence inside the encoder, so this session's own gate runs for G.729
        // only when the encoder does not. dtx() is read back from the coder and not assumed from
        // the flag.
        gating_ = silence_suppression_ && !coder_.dtx();
    } else if (dtx_allowed) {
        gating_ = silence_suppression_;
    }
}

// ---- Renegotiation ----

std::expected<void, MediaError> MediaSession::adopt(const sdp::plan::MediaPlan& plan, bool dtx_allowed, Instant now) {
    // Each check that can refuse comes before the first change, so a refused plan leaves the keys,
    // address and plan as they were. Both keyings are references; old_keying points into plan_,
    // which is replaced further down.
    const auto& old_keying = plan_.keying;
    const auto& new_keying = plan.keying;
    std::optional<session::SrtpKeys> new_keys;
    const bool old_plain = !old_keying;
    const bool new_plain = !new_keying;
    // A call cannot go between plain and protected, or between SDES and DTLS. The first test also
    // ensures that both keyings exist or neither does, which the dereferences below depend on.
    if (old_plain != new_plain ||
        (!old_plain && old_keying->is<sdp::plan::Keying::Sdes>() != new_keying->is<sdp::plan::Keying::Sdes>())) {
        return std::unexpected(MediaError::of(K::KeyingChanged));
    }
    if (!old_plain && old_keying->is<sdp::plan::Keying::Dtls>()) {
        // The hash names and hex digits of a=fingerprint are read without case.
        if (!dtls_srtp::same_fingerprints(old_keying->get<sdp::plan::Keying::Dtls>()->fingerprints,
                                          new_keying->get<sdp::plan::Keying::Dtls>()->fingerprints)) {
            return std::unexpected(MediaError::of(K::DtlsFingerprintChanged));
        }
    }
    if (!old_plain && old_keying->is<sdp::plan::Keying::Sdes>()) {
        const auto& o = *old_keying->get<sdp::plan::Keying::Sdes>();
        const auto& n = *new_keying->get<sdp::plan::Keying::Sdes>();
        // New SDES keys can be taken up in a running call, but different session parameters are
        // refused.
        if (o.local.session_params != n.local.session_params || o.remote.session_params != n.remote.session_params) {
            return std::unexpected(MediaError::of(K::UnusableKeying));
        }
        // Identical keys bring no rekey, so a repeated offer leaves the running SRTP state alone.
        if (!(o == n)) {
            auto keys = sdes_keys(n);
            if (!keys) return std::unexpected(keys.error());
            new_keys = std::move(*keys);
        }
    }
    apply_dtx(dtx_allowed);
    // A renegotiation that turns DTX on or off starts or stops talk-spurt marking
    // with the gaps it brings.
    stream_.set_marker_on_start(silence_suppression_ || (coder_.codec() == codec::Codec::G729 && dtx_allowed));
    // Compared while plan_ is still the old one. The stall clock starts afresh, because the new
    // address has had no time to send, and dtls_peer_ is cleared so that the first handshake
    // record from there can set it.
    if (plan.remote_address != plan_.remote_address) {
        stream_.relocate(plan.remote_address);
        stream_.resync();
        last_rtp_ = now;
        dtls_peer_.reset();
    }
    if (new_keys) rekey(*new_keys);
    const bool received_before = receives();
    plan_ = plan;
    if (plan_.dtmf_receive) {
        // The receiver is kept while the payload type stays the same, so a press that is under way
        // across the renegotiation is still completed.
        if (!events_in_ || events_in_->payload_type() != *plan_.dtmf_receive) events_in_.emplace(*plan_.dtmf_receive);
    } else {
        events_in_.reset();
    }
    signals_.reformat(codec_rate(), plan_.dtmf_send.has_value());
    // A session that no longer receives cannot be stalled. One that starts to receive counts from
    // now; with the old last_rtp_ a long hold would be taken for a stall at the next timeout.
    if (!receives()) stalled_ = false;
    if (!received_before && receives()) last_rtp_ = now;
    return {};
}

// Makes the coder itself and hands it to the overload below. After a success the local variable
// holds the old coder, which is destroyed on return.
std::expected<void, MediaError> MediaSession::change_codec(const sdp::plan::MediaPlan& plan, codec::Codec codec,
                                                          std::uint32_t frame_ms, bool dtx_allowed, Instant now) {
    auto coder = pipeline::Coder::create(codec, frame_ms);
    if (!coder) return std::unexpected(coder.error());
    return change_codec(plan, *coder, frame_ms, dtx_allowed, now);
}

// Takes a coder the caller has prepared. On success `coder` comes back holding the session's
// previous one; on refusal it is unchanged.
std::expected<void, MediaError> MediaSession::change_codec(const sdp::plan::MediaPlan& plan, pipeline::Coder& coder,
                                                          std::uint32_t frame_ms, bool dtx_allowed, Instant now) {
    const codec::Codec codec = coder.codec();
    const std::uint32_t old_clock = codec_clock(coder_.codec());
    // The keys and address are checked and taken up first: a refused plan leaves
    // the running codec in place.
    if (auto adopted = adopt(plan, dtx_allowed, now); !adopted) return adopted;
    rtp::RtpFormat format;
    format.remote = plan.remote_address;
    format.accepted_payload_types.insert(plan.local_payload_type);
    format.accepted_payload_types.insert(codec::comfort_noise_payload_type);
    if (auto law = coder.law()) format.accepted_payload_types.insert(law->other() == g711::Law(g711::Law::Mu) ? 0 : 8);
    if (plan.dtmf_receive) format.accepted_payload_types.insert(*plan.dtmf_receive);
    format.clock_rate = codec_clock(codec);
    format.jitter_buffer = call_jitter(frame_ms * (format.clock_rate / 1000));
    format.marker_on_start = silence_suppression_ || (codec == codec::Codec::G729 && dtx_allowed);
    format.payload_type = static_cast<std::uint8_t>(plan.codec.rtpmap.payload_type);
    stream_.reformat(format);
    std::swap(coder_, coder);
    // The new encoder knows nothing of the loss measured so far and would otherwise plan for none
    // until the next far-end report.
    coder_.expect_loss(expected_loss_);
    // adopt() applied the setting to the old coder, so it is applied again to the new one.
    apply_dtx(dtx_allowed);
    // Durations kept in timestamp units follow the new clock: the queued digits'
    // and those of the event being sent, so a digit keeps its length in time.
    if (old_clock != format.clock_rate) {
        auto rescale = [&](std::uint32_t v) {
            // 800 units at a clock of 8000 become 4800 at 48000, still 100 ms. The product is
            // formed in 64 bits and the result held to what 32 bits can carry; the packet's own
            // duration field has 16 bits, hence the 65535 below.
            const std::uint64_t scaled = std::uint64_t{v} * format.clock_rate / old_clock;
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, UINT32_MAX));
        };
        for (auto& d : digits_) d.duration = rescale(d.duration);
        sending_.gap = rescale(sending_.gap);
        sending_.covered = rescale(sending_.covered);
        sending_.left = rescale(sending_.left);
        sending_.last.duration = static_cast<std::uint16_t>(std::min<std::uint32_t>(rescale(sending_.last.duration), 65535));
    }
    payload_.assign(coder_.payload_capacity(), 0);
    work_.assign(coder_.frame_samples(), 0);
    zeros_.assign(coder_.frame_samples(), 0);
    capture_vad_ = vad::Vad(codec::sample_rate(codec) / 5);
    played_vad_ = vad::Vad(codec::sample_rate(codec) / 5);
    // The resamplers were made for the old codec rate. bridge_now() builds new ones at the next
    // frame, and the application keeps its own rate.
    if (bridge_) bridge_->built = false;
    signals_.reformat(codec_rate(), plan_.dtmf_send.has_value());
    // The echo history and delay are counted in samples of the old rate.
    if (echo_ && echo_->processor) attach_processor(std::move(echo_->processor));
    return {};
}

SessionSecurity MediaSession::security() const {
    SessionSecurity s;
    if (plan_.keying) {
        s.exchange = plan_.keying->is<sdp::plan::Keying::Dtls>() ? SessionSecurity::Exchange::DtlsSrtp
                                                                 : SessionSecurity::Exchange::Sdes;
    }
    s.keys_in_place = keying_ == Keying::Keyed;
    if (s.keys_in_place) s.suite = suite_;
    s.awaiting_keys = keying_ == Keying::Awaiting;
    // True only for DTLS-SRTP with keys in place: there the handshake ties the keys to the
    // fingerprint in the description, while SDES carries the keys in the description itself.
    s.peer_authenticated = s.keys_in_place && s.exchange == SessionSecurity::Exchange::DtlsSrtp;
    if (auto sdes = plan_.keying ? plan_.keying->get<sdp::plan::Keying::Sdes>() : nullptr) s.sdes_tag = sdes->local.tag;
    return s;
}

StreamStatistics MediaSession::statistics(Instant now) const {
    // The stream gives the jitter buffer's quality, the round trip, what it put on the
    // wire (audio and telephone events), the AVPF state and the VoIP metrics scored
    // with the running codec's E-model figures.
    StreamStatistics st = stream_.statistics(now, emodel_input());
    st.codec = static_cast<std::uint32_t>(coder_.codec());
    st.fec_recovered = fec_recovered_;
    // Counted from the session's start, or from the moment it began to receive.
    st.silent_for = now.since(last_rtp_);
    return st;
}

void MediaSession::finish_recording() {
    // Closes the recording quietly: no event is raised and the result of close() is dropped,
    // unlike in stop_recording(), which returns it.
    if (recording_) {
        (void)recording_->close();
        recording_.reset();
    }
}

// ---- Capture ----

std::expected<std::optional<Outgoing>, MediaError> MediaSession::capture(std::span<const std::int16_t> samples,
                                                                         Instant now) {
    // Gives one of three things: an error, none when this frame sends nothing, or a packet. The
    // packet is a view into rtp_buffer_ that the next captured frame overwrites, so it has to be
    // sent before then.
    prefetch_frame();
    if (ice_blocks()) return std::optional<Outgoing>{};
    auto length = encode_captured(samples, now);
    if (!length) return std::unexpected(length.error());
    if (!*length) return std::optional<Outgoing>{};
    return on_path(std::span(rtp_buffer_).first(**length), stream_.expected_source().value_or(stream_.remote()));
}

std::uint32_t MediaSession::frame_step() const {
    // One frame in RTP clock units, which need not equal its samples. G.722 samples at 16000 but
    // has an RTP clock of 8000, so 320 samples are 160 units.
    return static_cast<std::uint32_t>(std::uint64_t{coder_.frame_samples()} * codec_clock(coder_.codec()) /
                                      codec::sample_rate(coder_.codec()));
}

void MediaSession::not_sending() {
    // Time passes although nothing is sent: the timestamp moves on so the far end sees a pause of
    // the right length, and the next packet is marked as the start of a talk spurt.
    stream_.advance_timestamp(frame_step());
    stream_.set_marker_pending();
}

// Takes one frame through the whole sending path and returns the length written to rtp_buffer_, or
// none. Echo processing comes before hold, so the processor keeps hearing the microphone; tones
// are mixed in before the recorder, so they are recorded; and the recorder comes before the
// direction check, so it gets its block even when nothing is sent.
std::expected<std::optional<std::size_t>, MediaError> MediaSession::encode_captured(std::span<const std::int16_t> samples,
                                                                                     Instant now) {
    const std::size_t f = coder_.frame_samples();
    // Ties this moment to the timestamp the frame starts at, so it has to run before any of the
    // paths below moves the timestamp on.
    stream_.set_anchor(now, stream_.timestamp());
    std::span<const std::int16_t> frame = samples.first(std::min(samples.size(), f));

    if (echo_ && echo_->processor) {
        Echo& e = *echo_;
        // The processor may take fewer samples than a frame has; the frame is then cut to that
        // size for the rest of the path.
        const std::size_t n = std::min(frame.size(), e.processor->frame_capacity());
        e.near_end.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
        e.far_end.assign(n, 0);
        const std::size_t size = e.history.size();
        // The far-end samples played `delay` samples ago, oldest first.
        for (std::size_t i = 0; i < n; ++i) {
            // How far behind the write position sample i lies. With a delay of 0 and n = 160, i =
            // 0 reads 160 back and i = 159 reads 1 back, the newest sample. Samples not yet played
            // stay at the zero set above, and adding `size` before subtracting keeps the unsigned
            // index from wrapping.
            const std::size_t back = e.delay + n - i;
            if (back <= e.filled && back <= size) e.far_end[i] = e.history[(e.write + size - back) % size];
        }
        e.processor->process(e.near_end, e.far_end);
        // The processor changed near_end in place, and from here on the frame is a view of that
        // buffer.
        frame = e.near_end;
    }
    // The held party hears silence in place of the captured audio, but consent tones and digits
    // mixed in below still reach it.
    if (holding_ && !held_party_audio_) frame = std::span(zeros_).first(frame.size());

    bool tones = false;
    const bool events_agreed = plan_.dtmf_send.has_value();
    const bool event_busy = sending_.phase != EventSending::Phase::Idle || !digits_.empty();
    // Tones wait while telephone events are queued or being sent, so one key is not overlaid by
    // another in a second form. Where events were not agreed, tones are the only way and do not
    // wait.
    const bool dial_tones = !events_agreed || !event_busy;
    // The tones go into a copy of the frame, made only while one waits or plays.
    const bool digits = dial_tones && (signals_.playing_press() || signals_.presses_waiting() > 0);
    if (digits || signals_.consent_playing()) {
        work_.assign(frame.begin(), frame.end());
        if (digits && signals_.play_digits(work_)) tones = true;
        if (signals_.consent_playing()) {
            signals_.mix_consent_sent(work_);
            tones = true;
        }
        // The tones flag also bypasses the silence gate below, which might otherwise take a tone
        // for a pause and cut it.
        if (tones) frame = work_;
    }

    if (recording_) {
        const bool both = plan_.direction == sdp::Direction::SendRecv;
        // Direction 0 is the sent side. Outside SendRecv it gets silence of the same length, so
        // its track keeps pace with the captured frames. If the recorder fails, the recording ends
        // and the call goes on.
        auto offered = recording_->offer(0, both ? frame : std::span<const std::int16_t>(zeros_).first(frame.size()));
        if (!offered) recording_stopped(offered.error());
    }

    if (!sends()) {
        not_sending();
        return std::optional<std::size_t>{};
    }

    if (events_agreed) {
        auto event = send_events();
        if (!event) return std::unexpected(event.error());
        // An event packet takes the place of this frame's audio. With none to send, the frame goes
        // on to the coder.
        if (*event) return *event;
    } else {
        // A renegotiation may have taken events away; what was queued for them can no longer be
        // sent.
        digits_.clear();
        sending_ = EventSending{};
    }

    // process() gives true for a pause. The frame is then not encoded, and only the clock moves.
    if (gating_ && !tones && capture_vad_.process(frame)) {
        not_sending();
        return std::optional<std::size_t>{};
    }

    auto encoded = coder_.encode(frame, payload_);
    if (!encoded) return std::unexpected(encoded.error());
    const std::size_t payload = encoded->bytes;
    // The encoder had nothing to send for this frame, as can happen with Annex B during silence.
    if (payload == 0) {
        not_sending();
        return std::optional<std::size_t>{};
    }
    const std::uint32_t step = frame_step();
    // Unsent leading blocks, converted to clock units and held to one frame. In a 20 ms G.729
    // frame whose first 10 ms were skipped, 80 samples of 160 give 80 units: the timestamp moves
    // on by 80 and the packet covers the other 80.
    const std::uint32_t skipped = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{encoded->skipped_samples} * step / std::max<std::uint32_t>(coder_.frame_samples(), 1), step));
    if (skipped != 0) {
        stream_.advance_timestamp(skipped);
        stream_.set_marker_pending();
    }
    // Awaiting keys (or a handshake that failed): nothing in clear, and the clock stays.
    if (keying_ == Keying::Awaiting) return std::optional<std::size_t>{};
    // The stream seals the packet in place, keeping room for its own trailer.
    auto written = stream_.send(std::span(payload_).first(payload), step - skipped, rtp_buffer_);
    // Too little room is an error that the caller sees, with both sizes. Any other refusal by the
    // stream just means no packet for this frame.
    if (!written) {
        if (written.error().kind == rtp::wire::RtpError::Kind::NoRoom) {
            return std::unexpected(MediaError::packet_too_long(payload, rtp_buffer_.size()));
        }
        return std::optional<std::size_t>{};
    }
    const std::size_t length = *written;
    if (tap_) copy_to_tap(*tap_, 0, std::span(rtp_buffer_).first(length), std::span<const std::uint8_t>(payload_).first(payload));
    if (packets_sent_ != UINT64_MAX) ++packets_sent_;
    // Payload bytes without RTP header or SRTP trailer. The room left is tested before the
    // addition, so the count stays at its maximum instead of wrapping.
    octets_sent_ = octets_sent_ > UINT64_MAX - payload ? UINT64_MAX : octets_sent_ + payload;
    return std::optional<std::size_t>{length};
}

// Moves the event being sent on by one frame, or starts the next queued digit. A 100 ms digit at a
// clock of 8000 with 20 ms frames goes out with durations 160, 320, 480, 640 and 800, the last one
// with the end flag, which is then repeated twice. All carry the timestamp of the start. One frame
// without an event follows before the next digit.
std::expected<std::optional<std::size_t>, MediaError> MediaSession::send_events() {
    // While the keys are awaited digits stay queued (their count was already
    // given to the caller); audio is not sent either.
    if (keying_ == Keying::Awaiting) return std::optional<std::size_t>{};
    const std::uint32_t F = frame_step();
    EventSending& s = sending_;
    rtp::dtmf::EventPacket packet;
    bool send = false;
    if (s.phase == EventSending::Phase::Ending) {
        // The end is sent three times in all, so losing one or two of those packets does not leave
        // the key held at the far end.
        if (s.repeats > 0) {
            --s.repeats;
            packet = s.last;
            packet.marker = false;
            send = true;
            // A repeat adds no duration but still takes a frame's time, so the clock is moved
            // here. The audio that follows starts a new talk spurt.
            stream_.advance_timestamp(F);
            stream_.set_marker_pending();
        } else {
            s.phase = EventSending::Phase::Idle;
            // The gap is set and then used up in the same call by the Idle branch below, which
            // returns none, so this frame carries audio. The next call finds a gap of 0 and may
            // start another digit.
            s.gap = F;
        }
    } else if (s.phase == EventSending::Phase::Sending) {
        // The last step may be shorter than a frame: a 45 ms digit of 360 units goes 160, 320,
        // 360.
        const std::uint32_t step = std::min(s.left, F);
        s.covered = s.covered > UINT32_MAX - step ? UINT32_MAX : s.covered + step;
        s.left -= step;
        packet = s.last;
        packet.marker = false;
        // The duration field has 16 bits. A 10 s digit at a clock of 8000 has 80,000 units and
        // stays at 65535 near its end, while covered and left count on and decide when it is over.
        packet.duration = static_cast<std::uint16_t>(std::min<std::uint32_t>(s.covered, 65535));
        if (s.left == 0) {
            packet.end = true;
            s.phase = EventSending::Phase::Ending;
            s.repeats = 2;
        }
        send = true;
    }
    if (!send && s.phase == EventSending::Phase::Idle) {
        if (s.gap > 0) {
            s.gap = s.gap > F ? s.gap - F : 0;
            return std::optional<std::size_t>{};
        }
        if (digits_.empty()) return std::optional<std::size_t>{};
        const QueuedDigit d = digits_.front();
        digits_.pop_front();
        // Fixed here for the whole event: later packets are made from s.last and differ in
        // duration, marker and end flag, not in timestamp.
        s.start = stream_.timestamp();
        s.covered = std::min(d.duration, F);
        s.left = d.duration > F ? d.duration - F : 0;
        packet.timestamp = s.start;
        packet.event = d.code;
        packet.volume = 10;
        packet.marker = true;
        packet.duration = static_cast<std::uint16_t>(std::min<std::uint32_t>(s.covered, 65535));
        // A digit no longer than one frame starts and ends in the same packet: 40 ms in a 60 ms
        // frame goes straight to Ending, with both repeats to follow.
        packet.end = s.left == 0;
        s.phase = packet.end ? EventSending::Phase::Ending : EventSending::Phase::Sending;
        s.repeats = packet.end ? 2 : 0;
        send = true;
    }
    if (!send) return std::optional<std::size_t>{};
    // Stored before sending, so a packet the stream refuses still counts as this step and the
    // event keeps its timing.
    s.last = packet;
    auto written = stream_.send_event(packet, *plan_.dtmf_send, rtp_buffer_);
    if (!written) {
        if (written.error().kind == rtp::wire::RtpError::Kind::NoRoom) {
            return std::unexpected(MediaError::packet_too_long(4, rtp_buffer_.size()));
        }
        return std::optional<std::size_t>{};
    }
    const std::size_t length = *written;
    if (packets_sent_ != UINT64_MAX) ++packets_sent_;
    return std::optional<std::size_t>{length};
}

// ---- Application rate ----

std::expected<void, MediaError> MediaSession::set_application_rate(std::optional<std::uint32_t> rate) {
    if (!rate) {
        bridge_.reset();
        return {};
    }
    if (*rate != 8000 && *rate != 16000 && *rate != 24000 && *rate != 48000) {
        return std::unexpected(MediaError::application_rate(*rate));
    }
    // The same rate again keeps the bridge with its resamplers, whose filter state would otherwise
    // be lost in mid-call.
    if (bridge_ && bridge_->rate == *rate) return {};
    bridge_ = Bridge{};
    // Only the rate is stored here. The resamplers also depend on the codec and are made when
    // bridge_now() first needs them.
    bridge_->rate = *rate;
    return {};
}

std::uint32_t MediaSession::application_rate() const { return bridge_ ? bridge_->rate : codec_rate(); }

std::uint32_t MediaSession::application_frame_samples() const {
    const std::uint32_t codec = codec_rate();
    if (codec == 0) return 0;
    // Without a bridge the application takes the codec's own frames.
    if (!bridge_) return frame_samples();
    // 160 samples at a codec rate of 8000 are 160 * 48000 / 8000 = 960 for an application at
    // 48000.
    return static_cast<std::uint32_t>(std::uint64_t{frame_samples()} * bridge_->rate / codec);
}

MediaSession::Bridge* MediaSession::bridge_now() {
    // Null means the caller works on codec frames directly: no bridge was asked for, the rates
    // agree, or a resampler could not be made.
    if (!bridge_ || bridge_->rate == codec_rate()) return nullptr;
    if (bridge_->built) return &*bridge_;
    auto up = resample::Resampler::create(codec_rate(), bridge_->rate);
    auto down = resample::Resampler::create(bridge_->rate, codec_rate());
    if (!up || !down) return nullptr;
    bridge_->to_app.emplace(std::move(*up));
    bridge_->to_codec.emplace(std::move(*down));
    bridge_->scratch.assign(frame_samples(), 0);
    // One buffer serves both directions, so it gets the larger of the two sizes. Its content is
    // good until the next conversion either way.
    bridge_->converted.resize(std::max(bridge_->to_app->output_room(frame_samples()),
                                       bridge_->to_codec->output_room(application_frame_samples())));
    bridge_->built = true;
    return &*bridge_;
}

std::expected<std::optional<Outgoing>, MediaError> MediaSession::capture_at_application_rate(
    std::span<const std::int16_t> samples, Instant now) {
    Bridge* b = bridge_now();
    if (!b) return capture(samples, now);
    if (ice_blocks()) return std::optional<Outgoing>{};
    const std::size_t f = frame_samples();
    auto got = b->to_codec->process(samples.first(std::min<std::size_t>(samples.size(), application_frame_samples())),
                                    b->converted);
    // The converted samples are set at the end of the frame with silence before them: 150 samples
    // for a frame of 160 start at position 10. They then run on without a break into the next
    // frame. A failed conversion counts as 0 and gives a silent frame, so the sending clock still
    // advances.
    const std::size_t g = std::min(got ? *got : 0, f);
    std::fill(b->scratch.begin(), b->scratch.end(), std::int16_t{0});
    std::copy_n(b->converted.begin(), g, b->scratch.begin() + static_cast<std::ptrdiff_t>(f - g));
    auto length = encode_captured(b->scratch, now);
    if (!length) return std::unexpected(length.error());
    if (!*length) return std::optional<Outgoing>{};
    return on_path(std::span(rtp_buffer_).first(**length), stream_.expected_source().value_or(stream_.remote()));
}

// ---- Playback ----

void MediaSession::listen(std::span<const std::int16_t> frame) {
    signals_.listen(frame);
    while (auto heard = signals_.poll_digit()) {
        MediaEvent::DigitReceived digit;
        digit.digit = static_cast<char32_t>(heard->key.as_char());
        digit.event = heard->key.key;
        digit.held = Instant{}.plus(heard->end).since(Instant{}.plus(heard->start));
        digit.source = DigitSource::InBand;
        outbox_.raise(MediaEvent{digit});
    }
    while (auto progress = signals_.poll_progress()) {
        outbox_.raise(MediaEvent{MediaEvent::Progress{std::move(*progress)}});
    }
}

void MediaSession::conceal(std::span<std::int16_t> frame) {
    // A concealment that fails leaves silence.
    if (!coder_.conceal(frame)) std::fill(frame.begin(), frame.end(), std::int16_t{0});
}

Played MediaSession::playback(std::span<std::int16_t> out) {
    prefetch_frame();
    // At most one codec frame is written; samples of `out` beyond it are left as they are.
    const std::size_t n = std::min<std::size_t>(out.size(), frame_samples());
    auto frame = out.first(n);
    Played played = Played::Decoded;
    const bool is_g711 = coder_.law().has_value();
    if (playout_.held() > 0) {
        // The rest of a packet longer than one frame plays before the buffer is pulled.
        playout_.play(frame);
        coder_.heard(frame);
    } else {
        // pause_ is the verdict on the previously played frame; this frame's own is reached only
        // after it has been decoded.
        const auto pulled = stream_.pull(pause_);
        using PK = rtp::playout::Pulled::Kind;
        switch (pulled.kind) {
            case PK::Frame: {
                const auto& f = pulled.frame;
                if (f.payload_type == codec::comfort_noise_payload_type) {
                    // An empty or unreadable noise packet keeps the parameters heard before. With
                    // none so far, the frame is silence.
                    if (!f.payload.empty()) {
                        if (auto params = cn::ComfortNoise::decode(f.payload)) noise_.params = *params;
                    }
                    if (noise_.params) {
                        noise_.fill(frame);
                    } else {
                        std::fill(frame.begin(), frame.end(), std::int16_t{0});
                    }
                    // Speech from before the pause is no longer a fit basis for concealment, so
                    // its history is dropped.
                    coder_.reset_concealer();
                    played = Played::ComfortNoise;
                } else if (f.payload_type == plan_.local_payload_type) {
                    // A packet no longer than the frame decodes straight into it; a longer
                    // one into the playout buffer, which plays it out a frame at a time.
                    if (const auto length = coder_.decoded_samples(f.payload); length && *length <= n) {
                        const auto got = coder_.decode(f.payload, frame);
                        // A payload of a plausible length can still fail to decode; it is then
                        // treated like a lost frame and counted as concealed.
                        if (!got) {
                            conceal(frame);
                            played = Played::Concealed;
                            break;
                        }
                        // A short packet fills the front of the frame, and the remainder is
                        // silenced instead of keeping what the caller's buffer held.
                        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(std::min(*got, n)), frame.end(), std::int16_t{0});
                        coder_.heard(frame);
                        played = Played::Decoded;
                        break;
                    }
                    auto room = playout_.room();
                    auto got = coder_.decode(f.payload, room);
                    if (!got) {
                        conceal(frame);
                        played = Played::Concealed;
                        break;
                    }
                    std::size_t decoded = *got;
                    if (coder_.codec() == codec::Codec::G729 && decoded < n) {
                        // The rest of the frame: G.729's own concealment or its comfort noise.
                        (void)coder_.conceal(room.subspan(decoded, n - decoded));
                        decoded = n;
                    }
                    // playout_ has to know how much was decoded before it can play. Anything past
                    // this frame stays held, and the next calls play it without pulling from the
                    // stream.
                    playout_.filled(decoded);
                    playout_.play(frame);
                    coder_.heard(frame);
                    // A G.729 payload of 2 bytes is an Annex B noise description, not speech.
                    played = coder_.codec() == codec::Codec::G729 && f.payload.size() == 2 ? Played::ComfortNoise
                                                                                             : Played::Decoded;
                } else if (is_g711 && f.payload_type == (*coder_.law() == g711::Law(g711::Law::Mu) ? 8 : 0) &&
                           plan_.dtmf_receive != f.payload_type) {
                    // The far end sent the other G.711 law under its static type, 8 on a mu-law
                    // call and 0 on an A-law one. The branch is closed when that number was agreed
                    // for telephone events.
                    const std::size_t got = coder_.law()->other().decode_into(f.payload, frame);
                    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(got), frame.end(), std::int16_t{0});
                    played = Played::Decoded;
                } else {
                    // A payload type with no decoder here, such as a telephone event, is covered
                    // like a loss.
                    conceal(frame);
                    played = Played::Concealed;
                }
                break;
            }
            case PK::Lost: {
                played = Played::Concealed;
                if (coder_.codec() == codec::Codec::Opus) {
                    // The packet due next may carry the lost frame again at lower quality.
                    if (auto next = stream_.following(); next && next->payload_type == plan_.local_payload_type) {
                        if (coder_.recover(next->payload, frame)) {
                            if (fec_recovered_ != UINT64_MAX) ++fec_recovered_;
                            // Leaves the switch with played still set to Concealed, so a frame
                            // rebuilt from redundancy counts in both fec_recovered_ and
                            // concealed_.
                            break;
                        }
                    }
                }
                conceal(frame);
                break;
            }
            case PK::Stretch:
                // The stream wants a frame without giving up a packet. Codecs with the concealer
                // extend recent audio, G.729 in a pause continues its noise, and the rest use the
                // decoder's own concealment.
                if (coder_.uses_concealer()) {
                    coder_.stretch(frame);
                    played = Played::Concealed;
                } else if (!coder_.last_was_speech()) {
                    coder_.comfort_noise(frame);
                    played = Played::ComfortNoise;
                } else {
                    conceal(frame);
                    played = Played::Concealed;
                }
                break;
            case PK::Nothing:
                // Nothing has come in to play. The sources are tried in order: G.729's own noise,
                // then the last comfort-noise parameters, then plain silence.
                coder_.reset_concealer();
                if (!coder_.last_was_speech()) {
                    coder_.comfort_noise(frame);
                    played = Played::ComfortNoise;
                } else if (noise_.params) {
                    noise_.fill(frame);
                    played = Played::ComfortNoise;
                } else {
                    std::fill(frame.begin(), frame.end(), std::int16_t{0});
                    played = Played::Silence;
                }
                break;
        }
    }
    if (played == Played::Concealed && concealed_ != UINT64_MAX) ++concealed_;
    if (played == Played::Decoded && decoded_ != UINT64_MAX) ++decoded_;
    listen(frame);
    // Judged on the frame as played and kept for the next pull.
    pause_ = played_vad_.process(frame);
    if (recording_) {
        auto offered = recording_->offer(1, frame);
        if (!offered) recording_stopped(offered.error());
    }
    // The recorder took the frame without the local consent tone.
    signals_.mix_consent_local(frame);
    if (echo_) {
        // Kept after the consent tone is mixed in, because the loudspeaker plays the tone too and
        // the microphone can pick it up. `write` is the next slot to overwrite, and filled stops
        // at the size of the ring.
        Echo& e = *echo_;
        for (std::int16_t v : frame) {
            e.history[e.write] = v;
            e.write = (e.write + 1) % e.history.size();
            e.filled = std::min(e.filled + 1, e.history.size());
        }
    }
    return played;
}

Played MediaSession::playback_at_application_rate(std::span<std::int16_t> out) {
    Bridge* b = bridge_now();
    if (!b) return playback(out);
    const Played played = playback(b->scratch);
    auto got = b->to_app->process(b->scratch, b->converted);
    // At most one application frame is written. If the resampler gives fewer samples, the silence
    // goes in front, as in the capture direction.
    const std::size_t m = std::min<std::size_t>(out.size(), application_frame_samples());
    const std::size_t f = std::min(m, got ? *got : 0);
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m - f), std::int16_t{0});
    std::copy_n(b->converted.begin(), f, out.begin() + static_cast<std::ptrdiff_t>(m - f));
    return played;
}

// ---- Digits ----

std::expected<std::size_t, MediaError> MediaSession::dial(std::string_view text, Duration duration) {
    // The whole text is checked before a single digit is queued, so a call either takes all of it
    // or none. The limit below also counts the text as a whole together with what is waiting.
    if (auto bad = first_non_keypad(text)) return std::unexpected(MediaError::unknown_digit(*bad));
    if (!plan_.dtmf_send) return dial_in_band(text, duration);
    auto ms = digit_length(duration);
    if (!ms) return std::unexpected(ms.error());
    if (digits_.size() + text.size() > max_waiting_digits) return std::unexpected(MediaError::of(K::TooManyDigits));
    const std::uint32_t rate = codec_clock(coder_.codec());
    const std::uint64_t micros = whole_nanos(duration) / 1000;
    // 100 ms at a clock of 8000: 100,000 microseconds * 8000 / 1,000,000 = 800 units. With at most
    // 10 s allowed, the product fits easily in 64 bits.
    const std::uint64_t units = std::uint64_t{rate} * micros / 1'000'000;
    for (char c : text) {
        digits_.push_back({keypad_code(static_cast<unsigned char>(c)),
                           static_cast<std::uint32_t>(std::min<std::uint64_t>(units, UINT32_MAX))});
    }
    return text.size();
}

std::expected<std::size_t, MediaError> MediaSession::dial_in_band(std::string_view text, Duration duration) {
    // Checked here as well, so that keypad_code() gets only characters it knows even when this
    // method is called without dial().
    if (auto bad = first_non_keypad(text)) return std::unexpected(MediaError::unknown_digit(*bad));
    auto ms = digit_length(duration);
    if (!ms) return std::unexpected(ms.error());
    if (signals_.presses_waiting() + text.size() > max_waiting_digits) {
        return std::unexpected(MediaError::of(K::TooManyDigits));
    }
    // Tones keep their length in milliseconds, so they need no conversion when the codec changes,
    // unlike the events in digits_.
    for (char c : text) signals_.queue_press(inband::Press{inband::dtmf::Digit{keypad_code(static_cast<unsigned char>(c))}, *ms});
    return text.size();
}

void MediaSession::stop_dialling() {
    digits_.clear();
    sending_ = EventSending{};
    signals_.stop_dialling();
}

// ---- Text ----

void MediaSession::set_text(std::optional<TextPlan> plan, Instant now) {
    if (!plan) {
        text_.reset();
        return;
    }
    // On an encrypted call text would travel in clear beside protected audio:
    // the call has no text stream instead.
    if (plan_.keying) {
        text_.reset();
        outbox_.raise(MediaEvent{MediaEvent::Failed{MediaError::of(K::NoText)}});
        return;
    }
    rtp::text::TextConfig config;
    config.cps = plan->cps.value_or(30);
    config.t140_payload_type = plan->t140_payload_type;
    config.red_payload_type = plan->red_payload_type;
    // The far end sends with the numbers of this end's description.
    const std::uint8_t receive_t140 = plan->t140_local.value_or(plan->t140_payload_type);
    // The local number for redundant text counts only if redundancy was agreed at all; without a
    // number of its own, this end expects the far end's.
    const std::optional<std::uint8_t> receive_red =
        plan->red_payload_type ? std::optional(plan->red_local.value_or(*plan->red_payload_type)) : std::nullopt;
    // A running stream is adjusted and not replaced, so the sender object carries on. The receiver
    // changes only when its payload types do, and what it has collected is reported first, because
    // the new one starts empty.
    if (text_) {
        if (text_->receiver.t140_payload_type() != receive_t140 || text_->receiver.red_payload_type() != receive_red) {
            report_text();
            text_->receiver = rtp::text::TextReceiver(receive_t140, receive_red);
        }
        if (!text_->sender.reconfigure(config)) {
            text_.reset();
            outbox_.raise(MediaEvent{MediaEvent::Failed{MediaError::of(K::NoText)}});
            return;
        }
        text_->plan = *plan;
        return;
    }
    // draw() stays below 1, so each product fits its type. The factor 32768 starts the sequence
    // number in the lower half, as for audio.
    const auto ssrc = static_cast<std::uint32_t>(draw() * 4294967296.0);
    const auto sequence = static_cast<std::uint16_t>(draw() * 32768.0);
    const auto base = static_cast<std::uint32_t>(draw() * 4294967296.0);
    auto sender = rtp::text::TextSender::create(config, ssrc, sequence, base);
    if (!sender) {
        outbox_.raise(MediaEvent{MediaEvent::Failed{MediaError::of(K::NoText)}});
        return;
    }
    text_.emplace(TextStream{*plan, std::move(*sender), rtp::text::TextReceiver(receive_t140, receive_red), now, {},
                             0});
}

std::expected<void, MediaError> MediaSession::send_text(std::string_view utf8) {
    if (!text_) return std::unexpected(MediaError::of(K::NoText));
    // When the buffer cannot take the text, the error carries the room that is left, so the caller
    // can send a shorter piece.
    auto pushed = text_->sender.push(utf8);
    if (!pushed) return std::unexpected(MediaError::text_buffer_full(pushed.error().room));
    return {};
}

std::optional<Outgoing> MediaSession::poll_text(Instant now) {
    if (!text_ || !text_->plan.sends) return std::nullopt;
    auto packet = text_->sender.poll(now.since(text_->origin));
    if (!packet) return std::nullopt;
    static_assert(packet_buffer >= rtp::text::max_text_datagram, "a text packet fits its buffer");
    auto length = packet->to_datagram(text_buffer_);
    if (!length) return std::nullopt;
    // Only ever to the negotiated text address, never to whoever sent text first.
    return Outgoing{std::span(text_buffer_).first(*length), text_->plan.remote, session::Transport::Datagram};
}

bool MediaSession::receive_text(std::span<const std::uint8_t> datagram, const SocketAddr& source, Instant now) {
    if (!text_ || !text_->plan.receives) return false;
    // Text is taken only from the negotiated address and does not follow a changed source as the
    // audio stream can.
    if (source != text_->plan.remote) return false;
    auto packet = rtp::RtpPacket::parse(datagram);
    if (!packet) return false;
    const auto taken = text_->receiver.receive(*packet, now.since(text_->origin));
    // Of the receiver's outcomes, these two mean that the packet belonged to the stream; for any
    // other the caller is told it was not taken.
    if (taken != rtp::text::TextReceived::NewText && taken != rtp::text::TextReceived::NothingNew) return false;
    report_text();
    return true;
}

void MediaSession::report_text() {
    if (!text_) return;
    // The collected text is bounded by the receiver's own event limit.
    while (auto e = text_->receiver.next_event()) {
        using TK = rtp::text::TextEvent::Kind;
        switch (e->kind) {
            case TK::Char: {
                append_utf8(text_->collected, e->character);
                break;
            }
            case TK::Erase: text_->collected += '\b'; break;
            case TK::NewLine: text_->collected += "\xE2\x80\xA8"; break;
            case TK::Bell: text_->collected += '\a'; break;
            case TK::Lost:
                // The reader sees where text went missing, not only how much.
                text_->collected += "\xEF\xBF\xBD";
                if (text_->missing != UINT32_MAX) ++text_->missing;
                break;
        }
    }
    // No event is raised for a packet that brought nothing new. The exchange below empties both
    // fields, so no text or loss is reported twice.
    if (text_->collected.empty() && text_->missing == 0) return;
    outbox_.raise(MediaEvent{MediaEvent::TextReceived{std::exchange(text_->collected, {}), std::exchange(text_->missing, 0)}});
}

// ---- Echo slot ----

void MediaSession::attach_processor(std::unique_ptr<session::EchoProcessor> processor) {
    Echo e;
    e.processor = std::move(processor);
    const std::uint32_t rate = codec_rate();
    // Half a second plus two frames, 4000 + 320 = 4320 samples at 8000 with 160 per frame.
    // set_render_delay() allows at most 500 ms, so the farthest sample needed, 4000 + 160 back, is
    // still in the ring.
    e.history.assign(rate / 2 + 2 * std::size_t{frame_samples()}, 0);
    e.near_end.assign(frame_samples(), 0);
    e.far_end.assign(frame_samples(), 0);
    // 40 ms at 8000 gives 40,000 microseconds * 8000 / 1,000,000 = 320 samples.
    e.delay = static_cast<std::size_t>(std::uint64_t{rate} * (whole_nanos(render_delay_) / 1000) / 1'000'000);
    // Replaces a former processor with its history. change_codec() comes here with the processor
    // just moved out of echo_, which is sound because the parameter already owns it.
    echo_ = std::move(e);
}

bool MediaSession::detach_processor() {
    const bool had = echo_.has_value();
    echo_.reset();
    return had;
}

bool MediaSession::reset_processor() {
    if (!echo_) return false;
    echo_->processor->reset();
    std::fill(echo_->history.begin(), echo_->history.end(), std::int16_t{0});
    // The ring starts empty, so the processor sees silence until new audio has been played for the
    // length of the delay. The delay itself stays.
    echo_->write = echo_->filled = 0;
    return true;
}

void MediaSession::set_render_delay(Duration delay) {
    // A longer delay is ignored and the old one kept, since the history would not reach back that
    // far. An accepted value is stored even without a processor and used when one is attached.
    if (delay > Duration::from_millis(500)) return;
    render_delay_ = delay;
    if (echo_) {
        echo_->delay = static_cast<std::size_t>(std::uint64_t{codec_rate()} * (whole_nanos(delay) / 1000) / 1'000'000);
    }
}

// ---- Recording ----

std::expected<void, MediaError> MediaSession::start_recording_with(std::unique_ptr<session::Recording> recording) {
    // One recording at a time. A refused one is destroyed with the parameter, and the running one
    // goes on.
    if (recording_) return std::unexpected(MediaError::of(K::AlreadyRecording));
    recording_ = std::move(recording);
    signals_.recording_started();
    return {};
}

std::expected<void, MediaError> MediaSession::set_consent_tone(std::optional<inband::ConsentTone> tone) {
    auto ok = signals_.set_consent_tone(tone);
    if (!ok) {
        constexpr std::string_view prefix = "consent tone: ";
        std::string reason = ok.error().message();
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        return std::unexpected(MediaError::consent_tone(std::move(reason)));
    }
    // A tone set while a recording runs is started as though the recording had just begun.
    if (recording_) signals_.recording_started();
    return {};
}

std::expected<Duration, MediaError> MediaSession::stop_recording() {
    if (!recording_) return std::unexpected(MediaError::of(K::NotRecording));
    signals_.recording_stopped();
    // The recording is gone afterwards even if close() fails; the error is returned in place of
    // the duration.
    auto closed = recording_->close();
    recording_.reset();
    return closed;
}

std::optional<Duration> MediaSession::recorded() const {
    if (!recording_) return std::nullopt;
    return recording_->written();
}

void MediaSession::recording_stopped(MediaError reason) {
    // Read before the reset, so the event can say how much was kept. This is the path for a
    // recorder that fails in capture or playback; recording_ is null afterwards, and the next
    // frames skip it.
    const Duration written = recording_ ? recording_->written() : Duration{};
    signals_.recording_stopped();
    recording_.reset();
    outbox_.raise(MediaEvent{MediaEvent::RecordingStopped{std::move(reason), written}});
}

// ---- Recording copies ----

void MediaSession::set_tap(std::unique_ptr<siprec::Tap> tap) { tap_ = std::move(tap); }
// Leaves tap_ null, which ends the copying: each use tests it first. Copies not yet polled go with
// the tap to the caller.
std::unique_ptr<siprec::Tap> MediaSession::take_tap() { return std::move(tap_); }
std::optional<siprec::TapCopy> MediaSession::poll_recording() {
    if (!tap_) return std::nullopt;
    return tap_->poll();
}

}  // namespace kelvor
