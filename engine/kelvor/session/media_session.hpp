#pragma once
// One call's running media: the RTP stream with its keys, the codec pair, the
// capture and playback paths, keypad digits, real-time text and the echo slot.
// It never opens a socket, reads a clock or starts a thread: datagrams come in
// through `receive`, go out through `capture` and the `poll_*` calls, and every
// operation that depends on time takes the caller's `now`. The engine keeps it in
// a `share::Slot`; every call here runs with that slot locked.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/sdp/plan.hpp"
#include "kelvor-media/cn/comfort_noise.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-media/codec/playout.hpp"
#include "kelvor-media/error/media_error.hpp"
#include "kelvor-media/inband/dtmf.hpp"
#include "kelvor-media/inband/signals.hpp"
#include "kelvor-media/resample/resampler.hpp"
#include "kelvor-media/vad/vad.hpp"
#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/events/dtmf.hpp"
#include "kelvor-rtp/xr/emodel.hpp"
#include "kelvor-rtp/rtt/t140.hpp"
#include "kelvor/codec/catalog.hpp"
#include "kelvor/engine/share.hpp"
#include "kelvor/session/coder.hpp"
#include "kelvor/session/ports.hpp"

namespace kelvor {

namespace siprec {
class Tap;
struct TapCopy;
}  // namespace siprec

// What `MediaSession::receive` made of one datagram. The first ten are the
// stream's own refusals, in its order.
enum class Received : std::uint8_t {
    Malformed,
    PayloadTypeRefused,
    WrongSource,
    ForeignSource,
    Probation,
    SequenceJump,
    Duplicate,
    Late,
    Unprotect,
    NotKeyed,
    Accepted,
    Control,
    Goodbye,
    ControlRefused,
    Handshake,
    Connectivity,
    WaitingForKeys,
    // A STUN message (first byte 0 to 3, RFC 7983) on a call without ICE: a
    // peer's connectivity check, neither media nor malformed.
    Stun,
};

// What one played frame was.
enum class Played : std::uint8_t { Decoded = 0, Concealed = 1, ComfortNoise = 2, Silence = 3 };

// The negotiated real-time text stream of a call.
struct TextPlan {
    SocketAddr remote;
    std::uint8_t t140_payload_type = 0;
    std::optional<std::uint8_t> red_payload_type;
    std::optional<std::uint32_t> cps;
    bool sends = true;
    // The numbers the far end sends with are the ones this end's own description
    // gave; absent, they are taken to be the same as the far end's.
    std::optional<std::uint8_t> t140_local;
    std::optional<std::uint8_t> red_local;
    bool receives = true;
    bool operator==(const TextPlan&) const = default;
};

// Everything a session starts from.
struct SessionSettings {
    codec::Codec codec = codec::Codec::Pcmu;
    std::uint32_t frame_ms = 20;
    sdp::plan::MediaPlan plan;
    // Absent: the stall watchdog is off.
    std::optional<Duration> stall_interval = Duration{10, 0};
    bool silence_suppression = false;
    // False: a party this end holds hears silence.
    bool held_party_audio = false;
    bool dtx_allowed = false;
    std::vector<std::uint8_t> cname;
    double rtcp_bandwidth = 500.0;
    inband::DtmfDetection dtmf_detection = inband::DtmfDetection::WithoutTelephoneEvents;
    CallHandle call{};
    std::shared_ptr<share::Ready> ready;
    // Seeds the session's SplitMix64 generator.
    std::uint64_t seed = 0;
    // The SSRC the call's descriptions announce; drawn from the seed when absent.
    std::optional<std::uint32_t> ssrc;
    // RFC 4585 feedback when the call agreed an AVPF profile.
    std::optional<rtp::avpf::Negotiated> feedback;
};

class MediaSession final : public SessionPort {
public:
    static constexpr std::size_t packet_buffer = 1500;
    static constexpr std::uint32_t max_waiting_digits = 32;
    // The least time between two handshakes a far end starts over on a keyed call.
    static constexpr Duration kHandshakeAgainInterval{2, 0};

    // SDES keys come from the plan; a DTLS-SRTP plan needs `handshake` and starts
    // awaiting keys.
    static std::expected<std::unique_ptr<MediaSession>, error::MediaError> create(SessionSettings settings, Instant now,
                                                                                std::unique_ptr<session::Handshake> handshake = nullptr);
    ~MediaSession() override;

    // ---- The network side ----
    Received receive(std::span<std::uint8_t> datagram, const SocketAddr& source, Instant now);
    // A frame of the TCP or TLS connection to the TURN server the call's relay runs
    // over, taken as `receive` takes a datagram from that server.
    Received receive_relayed(std::span<std::uint8_t> frame, Instant now);
    // That connection closed: the call's agent loses the relay over it.
    void stream_closed(Instant now) {
        if (!ice_) return;
        ice_->stream_closed(now);
        drain_ice();
    }
    std::optional<session::Outgoing> poll_transmit(Instant now);
    std::optional<session::Outgoing> poll_rtcp(Instant now);
    std::optional<session::Outgoing> goodbye(Instant now);
    std::expected<void, error::MediaError> adopt(const sdp::plan::MediaPlan& plan, bool dtx_allowed, Instant now);
    // A renegotiation that settled on another codec: the coder and the stream's
    // format are replaced in place, keeping the slot, SSRC, sequence, keys and
    // handshake. On a refusal the session runs on as it was.
    std::expected<void, error::MediaError> change_codec(const sdp::plan::MediaPlan& plan, codec::Codec codec,
                                                        std::uint32_t frame_ms, bool dtx_allowed, Instant now);
    // The same with the new codec's coder built beforehand, outside the slot's lock
    // (building one is the slow part of a change). On success `coder` is swapped for
    // the running one, which the caller then lets go of after unlocking.
    std::expected<void, error::MediaError> change_codec(const sdp::plan::MediaPlan& plan, pipeline::Coder& coder,
                                                        std::uint32_t frame_ms, bool dtx_allowed, Instant now);
    // The stream's own RTCP serves until another control replaces it.
    void use_control(std::unique_ptr<session::Control> control) { control_ = std::move(control); }
    // An AVPF agreement reached (or changed) by a renegotiation.
    void use_feedback(const rtp::avpf::Negotiated& agreed, Instant now) { stream_.use_feedback(agreed, now, draw()); }
    void use_ice(std::unique_ptr<session::IceAgent> ice) { ice_ = std::move(ice); }
    std::unique_ptr<session::IceAgent> take_ice() { return std::move(ice_); }
    void trickle_ice_remote(std::span<const std::string> candidates, const std::pair<std::string, std::string>& credentials,
                            bool complete) {
        if (ice_) ice_->trickled(candidates, credentials, complete);
    }
    // Ends the call's DTLS: the closing alerts leave through `poll_transmit`.
    void close_dtls() {
        if (pending_) pending_->close();
        if (handshake_) handshake_->close();
    }
    // The call's relay joins its running agent (`session::IceAgent::add_relay`).
    std::expected<std::vector<std::string>, error::MediaError> add_ice_relay(ice::LentRelay& lent, Instant now) {
        if (!ice_) return std::unexpected(error::MediaError::of(error::MediaError::Kind::NotTrickling));
        auto added = ice_->add_relay(lent, now);
        drain_ice();
        return added;
    }
    bool uses_ice() const { return ice_ != nullptr; }
    session::IceAgent* ice() { return ice_.get(); }
    // The pairs the call's ICE agent tried; none without ICE.
    std::vector<session::PathCandidate> path_candidates() const {
        return ice_ ? ice_->paths() : std::vector<session::PathCandidate>{};
    }
    // Media dropped for coming from elsewhere than the selected pair's far end.
    std::uint64_t ice_dropped_media() const { return ice_ ? ice_->dropped_media() : 0; }
    // RFC 8843 MID header extension on every packet sent.
    bool announce_mid(std::uint8_t id, std::string_view mid) {
        return stream_.announce_mid(id, std::span(reinterpret_cast<const std::uint8_t*>(mid.data()), mid.size()));
    }

    // ---- Capture (at the codec rate, or the application's rate through the bridge) ----
    std::expected<std::optional<session::Outgoing>, error::MediaError> capture(std::span<const std::int16_t> samples,
                                                                               Instant now);
    std::expected<std::optional<session::Outgoing>, error::MediaError> capture_at_application_rate(
        std::span<const std::int16_t> samples, Instant now);
    std::expected<void, error::MediaError> set_application_rate(std::optional<std::uint32_t> rate);
    std::uint32_t application_rate() const;
    std::uint32_t application_frame_samples() const;

    // ---- Playback ----
    Played playback(std::span<std::int16_t> out);
    Played playback_at_application_rate(std::span<std::int16_t> out);

    // ---- Digits, text, echo, recording ----
    std::expected<std::size_t, error::MediaError> dial(std::string_view text, Duration duration);
    std::expected<std::size_t, error::MediaError> dial_in_band(std::string_view text, Duration duration);
    void stop_dialling();
    void set_text(std::optional<TextPlan> plan, Instant now);
    std::expected<void, error::MediaError> send_text(std::string_view utf8);
    std::optional<session::Outgoing> poll_text(Instant now);
    bool receive_text(std::span<const std::uint8_t> datagram, const SocketAddr& source, Instant now);
    void attach_processor(std::unique_ptr<session::EchoProcessor> processor);
    bool detach_processor();
    bool reset_processor();
    void set_render_delay(Duration delay);
    std::expected<void, error::MediaError> start_recording_with(std::unique_ptr<session::Recording> recording);
    std::expected<Duration, error::MediaError> stop_recording();
    std::optional<Duration> recorded() const;

    std::expected<void, error::MediaError> set_consent_tone(std::optional<inband::ConsentTone> tone);
    void detect_progress(std::optional<inband::ProgressSettings> settings) { signals_.detect_progress(std::move(settings)); }
    void answered() { signals_.answered(); }
    // Off, always, or only without negotiated telephone events.
    void set_dtmf_detection(inband::DtmfDetection mode) {
        signals_.set_dtmf_detection(mode);
        signals_.reformat(codec_rate(), plan_.dtmf_send.has_value());
    }

    // ---- Copies for a recording server (every RTP packet sent and accepted) ----
    void set_tap(std::unique_ptr<siprec::Tap> tap);
    std::unique_ptr<siprec::Tap> take_tap();
    siprec::Tap* tap() { return tap_.get(); }
    // The oldest copy waiting, for the host to send.
    std::optional<siprec::TapCopy> poll_recording();

    // ---- Transmit controls ----
    void set_holding(bool holding) { holding_ = holding; }
    void set_gating(bool on) { gating_ = on; }

    // ---- Reading ----
    std::deque<MediaEvent> take_events() override { return outbox_.drain(); }
    share::Outbox& outbox() { return outbox_; }
    codec::Codec codec() const { return coder_.codec(); }
    std::uint32_t codec_rate() const { return codec::sample_rate(coder_.codec()); }
    // The E-model figures of the running codec: the quality report at call end reads
    // them here too, so the session's own score and the report never differ.
    rtp::emodel::EmodelInput emodel_input() const;
    std::uint32_t frame_samples() const { return coder_.frame_samples(); }
    const rtp::RtpSession& stream() const { return stream_; }
    const sdp::plan::MediaPlan& plan() const { return plan_; }
    Instant started() const { return start_; }
    bool stalled() const { return stalled_; }
    // Whether a real-time text stream was agreed.
    bool has_text() const { return text_.has_value(); }
    // Each catalogue codec and how it fared when the negotiation last settled.
    void set_codec_candidates(std::vector<codec::Candidate> candidates) { codec_candidates_ = std::move(candidates); }
    const std::vector<codec::Candidate>& codec_candidates() const { return codec_candidates_; }
    bool awaiting_keys() const { return keying_ == Keying::Awaiting; }
    // The running DTLS handshake's part: true for the server; none without one.
    std::optional<bool> handshake_is_server() const {
        if (!handshake_) return std::nullopt;
        return handshake_->is_server();
    }
    bool keyed() const { return keying_ == Keying::Keyed; }
    std::uint64_t packets_sent() const { return packets_sent_; }
    // STUN messages that reached a call without ICE.
    std::uint64_t stun_received() const { return stun_received_; }
    std::uint64_t concealed_frames() const { return concealed_; }
    std::uint64_t fec_recovered() const { return fec_recovered_; }
    std::uint32_t expected_loss() const { return expected_loss_; }
    std::size_t digits_waiting() const { return digits_.size(); }
    // Keypad digits going out, as named events or as tones: one being sent or any waiting.
    bool dialling() const {
        return sending_.phase != EventSending::Phase::Idle || !digits_.empty() || signals_.playing_press() ||
               signals_.presses_waiting() != 0;
    }
    // Digits waiting behind the one being sent, in both queues.
    std::size_t digits_behind() const { return digits_.size() + signals_.presses_waiting(); }

    // ---- SessionPort ----
    std::optional<Instant> poll_timeout() const override;
    void handle_timeout(Instant now) override;
    StreamStatistics statistics(Instant now) const override;
    SocketAddr destination() const override { return stream_.remote(); }
    SessionSecurity security() const override;
    void set_wall_clock(std::optional<WallClock> clock) override { wall_clock_ = clock; }
    void finish_recording() override;
    MediaSession* media() override { return this; }

    // The lines a frame's receiving, playing or capturing works in, which each of those
    // asks for at its start; a host that reads the session first (a frame's length) asks
    // before that.
    void prefetch_frame() const noexcept;

private:
    enum class Keying : std::uint8_t { Plain, Awaiting, Keyed };
    struct QueuedDigit {
        std::uint8_t code;
        std::uint32_t duration;  // timestamp units (RFC 4733) or milliseconds (in-band)
    };
    struct EventSending {
        enum class Phase : std::uint8_t { Idle, Sending, Ending } phase = Phase::Idle;
        std::uint32_t gap = 0;
        std::uint32_t start = 0;
        std::uint32_t covered = 0;
        std::uint32_t left = 0;
        std::uint8_t repeats = 0;
        std::uint32_t packets = 0;
        rtp::dtmf::EventPacket last;
    };
    struct TextStream {
        TextPlan plan;
        rtp::text::TextSender sender;
        rtp::text::TextReceiver receiver;
        Instant origin;
        std::string collected;
        std::uint32_t missing = 0;
    };
    struct Bridge {
        std::uint32_t rate = 0;
        bool built = false;
        std::optional<resample::Resampler> to_app;
        std::optional<resample::Resampler> to_codec;
        std::vector<std::int16_t> scratch;
        std::vector<std::int16_t> converted;
    };
    struct Echo {
        std::unique_ptr<session::EchoProcessor> processor;
        std::vector<std::int16_t> history;
        std::size_t write = 0;
        std::size_t filled = 0;
        std::size_t delay = 0;
        std::vector<std::int16_t> near_end;
        std::vector<std::int16_t> far_end;
    };

    MediaSession(SessionSettings settings, pipeline::Coder coder, rtp::RtpSession stream, Instant now);

    double draw();
    Duration elapsed(Instant now) const { return now.since(start_); }
    std::uint64_t ntp_at(Instant now) const;
    Received receive_payload(std::span<std::uint8_t> data, const SocketAddr& source, Instant now);
    Received receive_control(std::span<std::uint8_t> data, const SocketAddr& source, Instant now);
    void settle_handshake();
    void drain_ice();
    // A telephone-event packet to the keypad; a late one is placed with no playout delay.
    void hear_event(std::span<const std::uint8_t> packet, bool late);
    std::optional<session::Outgoing> on_path(std::span<const std::uint8_t> bytes, const SocketAddr& destination);
    bool ice_blocks() const { return ice_ && !ice_->has_route(); }
    std::optional<SocketAddr> rtcp_destination() const;
    std::expected<std::optional<std::size_t>, error::MediaError> encode_captured(std::span<const std::int16_t> samples,
                                                                                  Instant now);
    std::expected<std::optional<std::size_t>, error::MediaError> send_events();
    void not_sending();
    void install(const session::SrtpKeys& keys);
    void rekey(const session::SrtpKeys& keys);
    void recording_stopped(error::MediaError reason);
    bool receives() const;
    bool sends() const;
    void report_text();
    Bridge* bridge_now();
    std::uint32_t frame_step() const;
    Instant stall_reference() const;
    void apply_dtx(bool dtx_allowed);
    void conceal(std::span<std::int16_t> frame);
    void listen(std::span<const std::int16_t> frame);

    sdp::plan::MediaPlan plan_;
    pipeline::Coder coder_;
    rtp::RtpSession stream_;
    Keying keying_ = Keying::Plain;
    std::optional<sdp::plan::CryptoSuite> suite_;
    std::unique_ptr<session::Handshake> handshake_;
    std::unique_ptr<session::Handshake> pending_;
    std::optional<SocketAddr> dtls_peer_;
    std::optional<Instant> last_again_;
    bool handshake_failed_ = false;
    std::unique_ptr<session::IceAgent> ice_;
    std::unique_ptr<session::Control> control_;
    std::optional<rtp::dtmf::EventReceiver> events_in_;

    Instant start_;
    Instant last_rtp_;
    std::optional<Instant> last_rtcp_;
    std::optional<Duration> stall_interval_;
    bool stalled_ = false;
    bool silence_suppression_ = false;
    bool gating_ = false;
    bool holding_ = false;
    bool held_party_audio_ = false;
    std::optional<WallClock> wall_clock_;
    std::uint32_t expected_loss_ = 5;
    std::uint64_t reports_seen_ = 0;
    std::uint64_t stun_received_ = 0;
    std::uint64_t random_ = 0;

    // Capture.
    std::array<std::uint8_t, packet_buffer> rtp_buffer_{};
    std::array<std::uint8_t, packet_buffer> rtcp_buffer_{};
    std::vector<std::uint8_t> payload_;
    std::vector<std::int16_t> work_;
    std::vector<std::int16_t> zeros_;
    vad::Vad capture_vad_;
    std::deque<QueuedDigit> digits_;
    EventSending sending_;
    std::uint64_t packets_sent_ = 0;
    std::uint64_t octets_sent_ = 0;
    std::optional<Bridge> bridge_;

    // Playback.
    codec::PacketPlayout playout_;
    cn::Generator noise_;
    vad::Vad played_vad_;
    bool pause_ = false;
    std::uint64_t concealed_ = 0;
    std::uint64_t fec_recovered_ = 0;
    std::uint64_t decoded_ = 0;

    std::optional<Echo> echo_;
    Duration render_delay_{};
    std::unique_ptr<session::Recording> recording_;
    std::optional<TextStream> text_;
    std::vector<codec::Candidate> codec_candidates_;
    std::array<std::uint8_t, packet_buffer> text_buffer_{};
    std::vector<std::uint8_t> dtls_datagram_;
    inband::Signals signals_;
    share::Outbox outbox_;
    std::unique_ptr<siprec::Tap> tap_;
};

}  // namespace kelvor
