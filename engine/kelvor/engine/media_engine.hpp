#pragma once
// The media half of one engine stack: one record per call, the calls' shared media
// slots, the queue of media events, the health counters, the RTP port range and the
// media key source. It has no thread, socket or clock: its caller holds the stack
// lock and passes the current instant.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-media/inband/signals.hpp"
#include "kelvor-nat/nat/order.hpp"
#include "kelvor-nat/turn/framing.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor/codec/catalog.hpp"
#include "kelvor/engine/log_port.hpp"
#include "kelvor/engine/share.hpp"
#include "kelvor/engine/ua_port.hpp"
#include "kelvor/keying/keying.hpp"
#include "kelvor/ports/ports.hpp"

namespace kelvor {

namespace state {
struct EngineState;
}
namespace dtls_srtp {
struct Identity;
}
namespace sdp::plan {
struct MediaPlan;
}
struct SettledExtras;
namespace session {
struct Parting;
struct Leftovers;
}
namespace local_conference {
class LocalConference;
}
namespace ice {
struct LocalIce;
struct LentRelay;
class Ice;
}
namespace relay {
struct Relay;
}
namespace siprec {
struct Recordings;
struct RecordRequest;
class Tap;
}  // namespace siprec

// The settings every call's session starts from; the session module owns the rest.
// The listening settings are set per call and kept here so a session started later
// picks them up.
struct MediaConfig {
    // The longest render-to-capture delay a session's echo history holds.
    static constexpr Duration max_render_delay = Duration::from_millis(500);

    std::optional<std::string> cname;
    // The loudspeaker-to-microphone delay the application's echo processing assumes.
    Duration render_delay{};
    // How long inbound audio may stop before the call is reported stalled; none
    // turns the watchdog off.
    std::optional<Duration> stall_interval = Duration{10, 0};
    // RFC 3550 A.7's RTCP bandwidth, octets per second.
    double rtcp_bandwidth = 500.0;
    bool silence_suppression = false;
    // What a held party is sent: silence (false) or the application's audio.
    bool held_party_audio = false;
    std::optional<inband::ConsentTone> consent_tone;
    inband::DtmfDetection dtmf_detection = inband::DtmfDetection::WithoutTelephoneEvents;
    std::optional<inband::ProgressSettings> progress;
};

// The far end's trickled ICE candidates (RFC 8838) heard before the call's agent ran:
// the first credentials they came under, the candidate lines, and end-of-candidates.
struct Trickled {
    static constexpr std::size_t max_candidates = 32;
    std::optional<std::pair<std::string, std::string>> credentials;
    std::vector<std::string> candidates;
    bool complete = false;
};

// A call's media record, from the first preparation of its media to its end.
struct Managed {
    MediaConfig config;
    codec::CodecCatalog catalogue;
    std::optional<sdp::SessionDescription> local;
    std::optional<sdp::SessionDescription> remote;
    std::optional<SocketAddr> local_socket;
    std::uint64_t session_id = 0;
    std::uint64_t session_version = 0;
    codec::Payloads payloads;
    // The key this end last answered with.
    std::optional<keying::SuiteKey> answer_key;
    bool end_for_keys = false;
    bool forked = false;
    bool keys_in_clear_noted = false;
    // SDES keys of this call travel in signalling that is not encrypted.
    bool keys_in_clear = false;

    // The address the descriptions advertise when it is not the local socket's.
    std::optional<SocketAddr> advertised;
    std::optional<SocketAddr> text_address;
    // Drawn with the origin session id.
    std::uint32_t ssrc = 0;
    // The call's own random CNAME, drawn with its record: its descriptions' a=ssrc
    // and its RTCP carry it, unless the configuration names one.
    std::string cname;
    std::uint64_t seed = 0;
    // DTLS: the identity the descriptions announced, this end's a=setup, and whether
    // this end wrote the answer of the exchange.
    std::shared_ptr<const dtls_srtp::Identity> identity;
    std::optional<std::string> dtls_setup;
    bool wrote_answer = false;
    bool early_answered = false;
    // A codec change re-offered and not yet answered: its catalogue and the audio
    // section's format list.
    std::optional<std::pair<codec::CodecCatalog, std::vector<std::string>>> pending_codecs;
    // Whether the call's signalling runs over loopback, as the user agent told.
    std::optional<bool> loopback_signalling;
    Trickled heard;
    // This end's ICE description of the call, from the preparation that wrote it.
    std::shared_ptr<ice::LocalIce> ice;
    // The description of an ICE restart this end offered and the far end has not answered yet.
    std::shared_ptr<ice::LocalIce> offered_restart;
    // The media socket's TURN relay lent to the call; forked branches share it.
    std::shared_ptr<ice::LentRelay> relay;
    // A relay lent to the call that no agent of it uses: its allocation was deleted as
    // the call's farewell, and the handle stays so that its socket does not take it back.
    std::shared_ptr<relay::Relay> let_go;
};

// The CNAME a call's descriptions and RTCP carry: the configured one, else the call's own.
inline const std::string& cname_of(const MediaConfig& config, const Managed& record) {
    return config.cname ? *config.cname : record.cname;
}

// What one call's media is prepared with, when it asks for something of its own.
struct CallMedia {
    MediaConfig config;
    codec::CodecCatalog catalogue;
    // Where the media socket is seen from outside (its STUN mapping).
    std::optional<SocketAddr> public_address;
    std::optional<SocketAddr> text_address;
    // The media socket's TURN relay, lent to the call: its relayed address is offered
    // as a candidate and its ICE agent checks and sends through it. A call that runs
    // no full ICE agent lets it go once it is placed or answered (its allocation is
    // deleted as the call's farewell); one that is not placed or answered leaves the
    // caller's handle the only one.
    std::shared_ptr<relay::Relay> relay = nullptr;
};

// One stream's protection, as the encryption report gives it.
struct EncryptionEntry {
    std::string media = "audio";
    SessionSecurity::Exchange key_exchange = SessionSecurity::Exchange::None;
    bool encrypted = false;
    std::optional<sdp::plan::CryptoSuite> suite;
    bool authenticated = false;
    bool awaiting_keys = false;
    // SDES keys that crossed signalling without TLS: anyone on the signalling path
    // could read them.
    bool keys_in_clear = false;
    bool operator==(const EncryptionEntry&) const = default;
};

// The eighteen health counters; all saturate, active calls never goes below zero. Their
// own namespace keeps them apart from the endpoint's counters of the same name, which a
// program linking both also holds.
namespace engine {
struct Counters {
    enum Index : std::uint8_t {
        EndedLocalHangup,
        EndedRemoteHangup,
        EndedRefused,
        EndedCancelled,
        EndedUnreachable,
        EndedForkLost,
        EndedAbandoned,
        EndedExpired,
        FailedRejected,
        FailedBadCredentials,
        FailedUnreachable,
        FailedRedirected,
        RegistrationsAttempted,
        RegistrationsSucceeded,
        MediaGaps,
        JitterBufferEvents,
        StreamTransportWanted,
        ActiveCalls,
        Count,
    };
    std::array<std::uint64_t, Count> values{};

    std::uint64_t operator[](Index i) const { return values[i]; }
    void add(Index i, std::uint64_t n = 1);
    void take_one(Index i);
    bool operator==(const Counters&) const = default;
};
}  // namespace engine

// A call's ICE agent as the timers see it; the ICE module implements it.
class IcePort {
public:
    virtual ~IcePort() = default;
    // A lite responder has no deadline and no transaction ids.
    virtual bool full() const = 0;
    virtual std::optional<Instant> deadline() const = 0;
    virtual void top_up_transaction_ids() = 0;
    virtual void handle_timeout(Instant now) = 0;
    // Lets go of the agent's relays; what it still has to send, and the relays it held
    // alone, come back.
    virtual session::Leftovers release(Instant now);
    // The agent itself when the engine made it: what reaches the call's media socket
    // before its session runs is handed to it, and the session takes it when it starts.
    virtual ice::Ice* agent() { return nullptr; }
};

// Why a media engine was not made.
struct SeedRefused {
    enum class Kind : std::uint8_t { AllZero, NoRandomness };
    Kind kind;
    std::string message() const;
};

struct NoPortRange {
    std::string message() const;
    bool operator==(const NoPortRange&) const = default;
};

// One end of a call: its address and display name.
struct CallEnd {
    std::string address;
    std::optional<std::string> name;
    bool operator==(const CallEnd&) const = default;
};
// This end first, the far end second.
std::optional<std::pair<CallEnd, CallEnd>> call_ends(const UserAgentPort& ua, CallHandle call);

namespace engine {
// A connectivity check that reached a call's media socket before the call's session ran.
struct EarlyCheck {
    std::vector<std::uint8_t> bytes;
    SocketAddr source;
    Instant arrived;
};
}  // namespace engine

// A datagram a call still has to send after its media session is gone.
struct Farewell {
    CallHandle call;
    SocketAddr destination;
    std::vector<std::uint8_t> bytes;
};

using Polled = std::variant<UaEvent, std::pair<CallHandle, MediaEvent>>;

class MediaEngine {
public:
    using Counters = engine::Counters;

public:
    // The key source is keyed from the media seed and fresh bytes of the operating
    // system, so two stacks given the same seed still draw different keys. An
    // all-zero seed is refused.
    static std::expected<MediaEngine, SeedRefused> create(codec::CodecCatalog catalogue, MediaConfig config,
                                                          std::optional<WallClock> wall_clock,
                                                          std::span<const std::uint8_t, 32> media_seed);
    MediaEngine(MediaEngine&&) noexcept;
    MediaEngine& operator=(MediaEngine&&) = delete;
    MediaEngine(const MediaEngine&) = delete;
    ~MediaEngine();

    void set_log(std::shared_ptr<LogSink> log);
    void set_wall_clock(WallClock clock);
    std::optional<WallClock> wall_clock() const { return wall_clock_; }

    // ---- Reaching a call's media ----
    std::shared_ptr<share::Slot> share(CallHandle call) const;

    // A call's session, locked, with the thread inside its media-frame guard.
    class LockedSession {
    public:
        SessionPort& operator*() const { return *slot_->session; }
        SessionPort* operator->() const { return slot_->session.get(); }

    private:
        friend class MediaEngine;
        LockedSession(share::Inside inside, std::shared_ptr<share::Slot> slot, std::unique_lock<std::mutex> lock)
            : inside_(std::move(inside)), slot_(std::move(slot)), lock_(std::move(lock)) {}
        share::Inside inside_;
        std::shared_ptr<share::Slot> slot_;
        std::unique_lock<std::mutex> lock_;
    };
    std::optional<LockedSession> session(CallHandle call) const;

    // ---- Records and slots, as the preparation, start and end of calls use them ----
    Managed& prepare_record(CallHandle call, codec::CodecCatalog catalogue);
    Managed* record(CallHandle call);
    const Managed* record(CallHandle call) const;
    // A slot the call already had is closed, and its session's DTLS closed through
    // the farewells, as at a call's end.
    std::shared_ptr<share::Slot> start_session(CallHandle call, std::unique_ptr<SessionPort> session, Instant now);
    void set_ice(CallHandle call, std::unique_ptr<IcePort> ice);
    // Drops everything the engine keeps for the call; its slot is marked closed.
    void forget_call(CallHandle call);
    void queue_event(CallHandle call, MediaEvent event);
    share::Ready& ready() { return *ready_; }

    // ---- The event pump ----
    std::optional<Polled> poll_event(UserAgentPort& ua, Instant now);
    std::optional<Instant> poll_timeout() const;
    void handle_timeout(Instant now);
    const Counters& counters() const { return counters_; }

    // ---- RTP port pairs ----
    // The range must pass `ports::check_range`; both ends zero clears it.
    void set_rtp_port_range(std::uint16_t min, std::uint16_t max);
    std::expected<std::uint16_t, std::variant<NoPortRange, ports::PortsExhausted>> reserve_rtp_port();
    bool release_rtp_port(std::uint16_t port);
    void claim_ports();
    // The ports reserved now, claimed by a call or not; 0 without a range.
    std::size_t rtp_ports_reserved() const { return ports_ ? ports_->reservations() : 0; }

    // ---- SRTP keying ----
    std::vector<keying::SuiteKey> draw_offer_keys(const codec::CodecCatalog& catalogue);
    std::optional<keying::SuiteKey> reoffer_keys(const codec::CodecCatalog& catalogue,
                                                 std::span<const sdp::MediaDescription> offered,
                                                 std::optional<keying::SuiteKey> previous);
    // Replaces the crypto lines of the first live audio section by one new key of the
    // suite and tag the call's session sends with.
    bool fresh_key_line(CallHandle call, std::span<sdp::MediaDescription> sections);
    void mark_keys_in_clear(CallHandle call, Instant now);
    std::expected<void, error::MediaError> set_account_srtp(AccountId account, keying::AccountSrtp srtp);
    std::optional<keying::AccountSrtp> account_srtp(AccountId account) const;
    std::optional<std::vector<EncryptionEntry>> encryption(CallHandle call) const;
    // Whether answering `reoffer` with `answer` would move the call between plain RTP,
    // SDES and DTLS-SRTP.
    bool changes_keying(CallHandle call, const sdp::SessionDescription& answer,
                        const sdp::SessionDescription& reoffer) const;

    const codec::CodecCatalog& catalog() const { return catalogue_; }
    const MediaConfig& config() const { return config_; }
    KeySource& key_source() { return keys_; }

    // ---- The state text ----
    state::EngineState state(const UserAgentPort& ua, Instant now) const;
    // The same, read into a state kept from before: its rows' room is used again.
    void state(const UserAgentPort& ua, Instant now, state::EngineState& into) const;

    // ---- DTLS-SRTP ----
    // The call's own identity when asked and it has one; else the stack's cached one,
    // renewed within its last day.
    std::expected<std::shared_ptr<const dtls_srtp::Identity>, error::MediaError> identity_for(bool own, CallHandle call,
                                                                                          Instant now);

    // ---- Preparing call media ----
    std::expected<CallHandle, error::MediaError> place(UserAgentPort& ua, AccountId account, CallRequest call,
                                                       const SocketAddr& local, Instant now);
    std::expected<CallHandle, error::MediaError> place_with(UserAgentPort& ua, AccountId account, CallRequest call,
                                                            const SocketAddr& local, CallMedia media, Instant now);
    std::expected<void, error::MediaError> ring(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                Instant now);
    std::expected<void, error::MediaError> ring_with(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                     CallMedia media, Instant now);
    std::expected<void, error::MediaError> answer(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                  Instant now);
    std::expected<void, error::MediaError> answer_with(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                       CallMedia media, Instant now);
    std::expected<CallHandle, error::MediaError> accept_transfer(UserAgentPort& ua, CallHandle call,
                                                                 const SocketAddr& local, CallRequest request,
                                                                 Instant now);
    std::expected<CallHandle, error::MediaError> accept_transfer_with(UserAgentPort& ua, CallHandle call,
                                                                      const SocketAddr& local, CallRequest request,
                                                                      CallMedia media, Instant now);
    // Hands the offer's text to the user agent; the call it placed, or why not.
    using SendOffer = std::function<std::expected<CallHandle, UaRefusal>(WipingText)>;
    // Writes the first offer of a call this end starts, sends it and keeps its record.
    std::expected<CallHandle, error::MediaError> offer_first(UserAgentPort& ua, const SocketAddr& local,
                                                             CallMedia media, bool signalling_secure,
                                                             const SendOffer& send, Instant now);
    const codec::CodecCatalog* call_catalog(CallHandle call) const;
    codec::CodecCatalog account_catalog(AccountId account) const;
    // Stores the far end's description from a message body (one that does not parse
    // is ignored) and settles the call.
    void take_body(CallHandle call, const std::optional<WipingText>& body, Instant now);
    bool describes(const SocketAddr& local) const;
    void fail(CallHandle call, error::MediaError error);

    // ---- Codec change and re-addressing (the answer settles them) ----
    std::expected<void, error::MediaError> change_codecs(UserAgentPort& ua, CallHandle call,
                                                         std::span<const std::string_view> codecs, Instant now);
    std::expected<void, error::MediaError> readdress(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                     std::optional<SocketAddr> advertise, Instant now);

    // ---- Settling negotiated media ----
    void settle(CallHandle call, Instant now);

    // ---- Datagrams on a socket several calls share ----
    // The running call a datagram arriving on `local` from `source` belongs to; none
    // when no call uses that socket.
    std::shared_ptr<share::Slot> branch_for(const SocketAddr& local, const SocketAddr& source) const;
    // The same, reading the datagram for calls that run ICE: a check goes to the branch
    // whose peer signed it, an answer to the branch that sent the check, what a shared
    // relay carries to the branch whose peer sent it; else by the source address.
    std::shared_ptr<share::Slot> branch_for(const SocketAddr& local, const SocketAddr& source,
                                            std::span<const std::uint8_t> bytes) const;
    // A datagram the host gave the stack instead of a call's media (a STUN or TURN
    // message on a media socket): whether the running call on that socket took it, or
    // kept it as an early check of a call on that socket whose session has not started
    // (a check signed with the call's own ICE credentials). The session replays the
    // checks kept for it when it starts.
    bool receive_early(const SocketAddr& local, const SocketAddr& source, std::span<const std::uint8_t> bytes,
                       Instant now);
    // A datagram for the ICE agent of a call on `local` whose session has not started
    // yet (made with the call's description when its socket's relay was lent to it):
    // whether such an agent took it.
    bool receive_waiting(const SocketAddr& local, const SocketAddr& source, std::span<const std::uint8_t> bytes,
                         Instant now);
    // What such an agent sends meanwhile: its relay's upkeep and its answers to checks.
    struct WaitingTransmit {
        CallHandle call;
        std::vector<std::uint8_t> bytes;
        SocketAddr source;
        SocketAddr destination;
        // 0: a datagram from the media socket; 1 or 2: on the socket's TURN connection,
        // over TCP or TLS.
        std::uint8_t transport = 0;
    };
    // The first waiting agent's oldest, in call order; none when no agent has anything.
    std::optional<WaitingTransmit> poll_waiting_transmit();
    // Early checks kept per media socket, oldest first: past this the oldest goes.
    static constexpr std::size_t max_early_checks = 16;
    // A check older than this when its session starts is not answered.
    static constexpr Duration early_check_life = Duration::from_millis(39'500);

    // ---- Farewells ----
    static constexpr std::size_t max_farewells = 256;
    // The oldest farewell, for the host to send.
    std::optional<Farewell> poll_farewell();
    // A full queue drops its oldest first.
    void keep_farewell(Farewell farewell);
    // How many farewells a full queue dropped.
    std::uint64_t farewells_dropped() const noexcept { return farewells_dropped_; }
    std::size_t farewells_waiting() const noexcept { return farewells_.size(); }
    // What a call's session or agent still sends once the call is over; what must cross
    // the media socket's TURN connection joins the TURN stream queue.
    void farewells_of(CallHandle call, std::vector<session::Parting> datagrams);
    // One datagram a call still sends: through the call's TURN stream when it must
    // and the call has a media socket, else as a plain farewell to its destination.
    void say_farewell(CallHandle call, const std::optional<SocketAddr>& local, session::Parting datagram);

    // ---- Listening settings and joins ----
    std::expected<void, error::MediaError> set_consent_tone(CallHandle call, std::optional<inband::ConsentTone> tone);
    std::expected<void, error::MediaError> set_dtmf_detection(CallHandle call, inband::DtmfDetection mode);
    // None stops listening, now and for a session started later.
    std::expected<void, error::MediaError> detect_progress(CallHandle call,
                                                           std::optional<inband::ProgressSettings> settings);
    std::expected<void, error::MediaError> join(CallHandle a, CallHandle b);
    std::expected<CallHandle, error::MediaError> leave(CallHandle call);
    std::optional<CallHandle> joined_with(CallHandle call) const;
    // A new local conference of `capacity` members (this end taking part at
    // `local_rate` when given), its generator seeded from the media key source.
    std::expected<local_conference::LocalConference, error::MediaError> local_conference(
        std::uint32_t capacity, std::optional<std::uint32_t> local_rate);

    // ---- Recording calls to a SIPREC server ----
    std::expected<CallHandle, error::MediaError> record_to(UserAgentPort& ua, CallHandle call,
                                                           const siprec::RecordRequest& request, Instant now);
    std::expected<void, error::MediaError> stop_recording_to(UserAgentPort& ua, CallHandle call, Instant now);
    std::optional<CallHandle> recording_of(CallHandle call) const;
    void server_answered(CallHandle recording, const std::optional<sdp::SessionDescription>& answer);
    void attach_tap(CallHandle recording, bool install);
    std::unique_ptr<siprec::Tap> untap(CallHandle call);
    void send_metadata(CallHandle recording, UserAgentPort& ua, Instant now);
    void recorded_codec(CallHandle call, UserAgentPort& ua, Instant now);
    std::vector<keying::SuiteKey> draw_recording_keys(const codec::CodecCatalog& catalogue,
                                                      std::optional<sdp::plan::CryptoSuite> running);

    // ---- ICE restart ----
    // Re-offers the call with fresh ICE credentials; the running agent restarts when the
    // answer comes, and media keeps its route until the new checks select one.
    std::expected<void, error::MediaError> restart_ice(UserAgentPort& ua, CallHandle call, Instant now);

    // ---- Trickle ICE ----
    // Sends the far end the call's current trickle fragment (every candidate, and
    // end-of-candidates once they are complete) in an INFO.
    std::expected<void, error::MediaError> send_trickle(UserAgentPort& ua, CallHandle call, Instant now);
    // No more local candidates for the call: its agents are told, and the last fragment goes.
    std::expected<void, error::MediaError> end_of_candidates(UserAgentPort& ua, CallHandle call, Instant now);
    // ---- TURN relays lent to calls ----
    // A relay lent to a call that no agent of it took, given back when the call ended,
    // for its socket's pool.
    std::optional<relay::Relay> poll_returned_relay();
    std::size_t returned_relays_waiting() const;
    // A relay a call let go of, whole, for its socket to delete its allocation and hear
    // the server confirm it.
    std::optional<relay::Relay> poll_retired_relay();

    // ---- TURN relays over a media socket's TCP or TLS connection ----
    // Bytes to write, in order, on the TURN connection of the media socket `local`.
    struct StreamTransmit {
        CallHandle call;
        std::vector<std::uint8_t> bytes;
        SocketAddr local;
        SocketAddr destination;
    };
    // Past this the oldest goes and is counted.
    static constexpr std::size_t max_turn_stream = 256;
    // Bytes read from the TURN connection of the media socket `local`: the calls whose
    // relay runs over it take the frames whose peers are theirs. Bytes no call here
    // uses are a success too; bytes no TURN frame starts with are the error, and the
    // connection is then to be closed.
    std::expected<void, nat::turn::FrameError> receive_stream(const SocketAddr& local,
                                                              std::span<const std::uint8_t> bytes, Instant now);
    // The TURN connection of the media socket `local` closed: its calls lose the relay.
    void stream_closed(const SocketAddr& local, Instant now);
    std::optional<StreamTransmit> poll_turn_stream();
    std::uint64_t turn_stream_dropped() const noexcept { return turn_stream_dropped_; }

    // The call's media socket is seen from outside at `address`: a server-reflexive
    // candidate joins the call's description, its running agent, and goes to the far end.
    std::expected<void, error::MediaError> trickle_public_address(UserAgentPort& ua, CallHandle call,
                                                                  const SocketAddr& address, Instant now);
    // The call's media socket has its TURN relay now: it joins the call's running agent,
    // or the agent that waits for the call's media, and the relayed candidate joins the
    // call's description and goes to the far end. A relay no agent of the call takes is
    // left alone: the caller's handle is then still its only one.
    std::expected<void, error::MediaError> trickle_relay(UserAgentPort& ua, CallHandle call,
                                                         std::shared_ptr<relay::Relay> relay, Instant now);

    // ---- Log lines ----
    void log_signalling(const UaEvent& event, Instant now);
    void log_media(const MediaEvent& event, CallHandle call, Instant now);

private:
    MediaEngine(codec::CodecCatalog catalogue, MediaConfig config, std::optional<WallClock> wall_clock,
                std::span<const std::uint8_t, 32> key);
    // False when the event goes no further: an incoming call refused before it was shown.
    bool absorb(const UaEvent& event, UserAgentPort& ua, Instant now);
    bool absorb_call(const UaEvent& event, UserAgentPort& ua, Instant now);
    void recording_event(const UaEvent& event, UserAgentPort& ua, Instant now);
    void end_call_media(CallHandle call, UserAgentPort& ua, Instant now);
    void trickled_in(CallHandle call, const std::optional<WipingText>& fragment);
    void move_recording(CallHandle replaced, CallHandle call, UserAgentPort& ua, Instant now);
    void answer_reoffer(const UaEvent& event, UserAgentPort& ua, Instant now);
    void rekey_branch(CallHandle call, UserAgentPort& ua, Instant now);
    void start(CallHandle call, const sdp::plan::MediaPlan& plan, codec::Codec codec, const SettledExtras& extras,
               Instant now);
    std::expected<CallMedia, error::MediaError> media_of_record(CallHandle call) const;
    // Whether media may go to `to` for this call: never to an unspecified, multicast
    // or broadcast address, to loopback only when the signalling is loopback too.
    std::optional<error::MediaError> refuse_destination(CallHandle call, const SocketAddr& to) const;
    std::uint64_t unix_now(Instant now) const;
    void count(const MediaEvent& event);
    void count(const UaEvent& event);
    void write_decisions(UserAgentPort& ua, Instant now);
    std::vector<std::uint16_t> ports_in_use() const;

    codec::CodecCatalog catalogue_;
    std::map<AccountId, keying::AccountSrtp> account_srtp_;
    MediaConfig config_;
    std::map<CallHandle, std::shared_ptr<share::Slot>> slots_;
    std::shared_ptr<share::Ready> ready_;
    std::map<CallHandle, Managed> records_;
    std::deque<std::pair<CallHandle, MediaEvent>> events_;
    KeySource keys_;
    std::map<CallHandle, std::unique_ptr<IcePort>> ice_;
    std::optional<ports::PortRange> ports_;
    std::shared_ptr<LogSink> log_;
    std::map<std::optional<std::vector<std::uint8_t>>, std::uint64_t> decision_counts_;
    std::optional<WallClock> wall_clock_;
    Counters counters_;
    std::shared_ptr<const dtls_srtp::Identity> identity_;
    std::deque<Farewell> farewells_;
    std::uint64_t farewells_dropped_ = 0;
    std::map<SocketAddr, std::deque<engine::EarlyCheck>, nat::SocketAddrLess> early_checks_;
    // Takes out of the store the early checks signed for the call's credentials.
    std::vector<engine::EarlyCheck> take_early(const Managed& record);
    std::deque<StreamTransmit> turn_stream_;
    std::uint64_t turn_stream_dropped_ = 0;
    // The frame being routed, reused so relayed media costs no allocation per frame.
    std::vector<std::uint8_t> stream_frame_;
    std::expected<void, nat::turn::FrameError> lent_stream(const SocketAddr& local, std::span<const std::uint8_t> bytes,
                                                           Instant now);
    void farewells_from(CallHandle call, const std::optional<SocketAddr>& local,
                        std::vector<session::Parting> datagrams);
    // What a released agent left: its datagrams as the call's farewells, its whole relays
    // for their sockets to delete.
    void farewells_from(CallHandle call, const std::optional<SocketAddr>& local, session::Leftovers left);
    void retire(relay::Relay relay);
    // A relay lent to the call that no agent took goes back to its socket with the
    // call's last branch.
    void return_lent(Managed& record);
    // Each pair twice, A to B and B to A.
    std::map<CallHandle, CallHandle> joins_;
    // Made with the first recording; shared so this header needs no recording types.
    std::shared_ptr<siprec::Recordings> recordings_;

    // ---- ICE of calls ----
    // This end's ICE description for a preparation: none when the call runs no ICE,
    // when answering an offer without ICE, or when the socket is no usable host.
    std::expected<std::shared_ptr<ice::LocalIce>, error::MediaError> first_ice(
        bool answering, const codec::CodecCatalog& catalogue, const SocketAddr& local,
        const std::optional<SocketAddr>& advertised, const sdp::SessionDescription* offer,
        const relay::Relay* relay, Instant now);
    // Keeps a lent relay for the call's full ICE agent, or lets it go (`let_go`).
    void keep_relay(CallHandle call, Managed& record, std::shared_ptr<relay::Relay> relay, Instant now);
    // A lent relay the call does not use: a copy goes to its socket, which deletes its
    // allocation (over TCP or TLS the deletion is sent as the call's farewell).
    void let_go(CallHandle call, Managed& record, std::shared_ptr<relay::Relay> relay, Instant now);
    // A relay an agent of the call took after the call's preparation: the call keeps its
    // lent handle, in the record its fork family shares.
    void hold_relay(Managed& record, ice::LentRelay taken);
    void give_back(relay::Relay relay);
    // Relays waiting to go back to their sockets; the oldest goes (and is released
    // by being dropped) beyond this.
    static constexpr std::size_t max_returned_relays = 256;
    std::vector<relay::Relay> returned_relays_;
    // Relays whose allocations their sockets delete, bounded as the returned ones.
    std::vector<relay::Relay> retired_relays_;
    // Writes the description's lines into `written` (an answer to `offer` when given).
    static void write_ice(sdp::SessionDescription& written, const ice::LocalIce* ice,
                          const sdp::SessionDescription* offer);
    // A call whose socket's relay is lent to it gets its full agent now, so the far end's
    // checks are answered and the relay kept alive before the session starts.
    void wait_ice(CallHandle call, Instant now);
    ice::Ice* waiting_ice(CallHandle call);
    // Stores `made` as the call's waiting agent, after it answered the checks kept for the call.
    ice::Ice* keep_waiting(CallHandle call, const Managed& record, ice::Ice made, Instant now);
    // A waiting agent that will not run: it is released, and its farewells are the call's.
    void end_waiting(CallHandle call, std::unique_ptr<IcePort> waiting, const std::optional<SocketAddr>& local,
                     Instant now);
    // Routes the frame in `stream_frame_` read from the TURN connection of `local`.
    void route_stream_frame(const SocketAddr& local, Instant now);
    // Gives a starting session the call's running ICE, when both ends described one.
    std::optional<error::MediaError> start_ice(CallHandle call, MediaSession& session, Instant now);
    // The description that answers a far end's re-offer: the call's own, or a restarted
    // one when the far end changed both its user fragment and its password.
    std::expected<std::shared_ptr<ice::LocalIce>, error::MediaError> reoffer_ice(CallHandle call,
                                                                                const sdp::SessionDescription& offer);
    // Keeps the description a re-offer was answered with; new credentials restart the
    // running agent against the far end's new description.
    void answered_ice(CallHandle call, std::shared_ptr<ice::LocalIce> ice, const sdp::SessionDescription& offer,
                      Instant now);
    // The far end answered this end's restart (or refused it for good: `answered` false).
    void settle_restart(CallHandle call, bool answered, Instant now);
};

}  // namespace kelvor
