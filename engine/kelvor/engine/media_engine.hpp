#pragma once
// The media half of one engine stack: one record per call, the calls' shared media
// slots, the queue of media events, the health counters, the RTP port range and the
// media key source. It has no thread, socket or clock: its caller holds the stack
// lock and passes the current instant.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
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

// The settings every call's session starts from; the session module owns the rest.
struct MediaConfig {
    std::optional<std::string> cname;
    bool operator==(const MediaConfig&) const = default;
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

// The eighteen health counters; all saturate, active calls never goes below zero.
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

// A call's ICE agent as the timers see it; the ICE module implements it.
class IcePort {
public:
    virtual ~IcePort() = default;
    // A lite responder has no deadline and no transaction ids.
    virtual bool full() const = 0;
    virtual std::optional<Instant> deadline() const = 0;
    virtual void top_up_transaction_ids() = 0;
    virtual void handle_timeout(Instant now) = 0;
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

using Polled = std::variant<UaEvent, std::pair<CallHandle, MediaEvent>>;

class MediaEngine {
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
    std::shared_ptr<share::Slot> start_session(CallHandle call, std::unique_ptr<SessionPort> session);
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

private:
    MediaEngine(codec::CodecCatalog catalogue, MediaConfig config, std::optional<WallClock> wall_clock,
                std::span<const std::uint8_t, 32> key);
    void absorb(const UaEvent& event, Instant now);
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
};

}  // namespace kelvor
