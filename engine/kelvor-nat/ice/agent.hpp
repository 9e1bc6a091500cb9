// The full ICE agent of one call's media, sans-I/O: connectivity checks and
// regular nomination, trickled candidates, restart and consent freshness over
// host, server-reflexive and peer-reflexive candidates. Datagrams come in with
// the addresses they travelled between, time comes in as `now`, and the 12-byte
// STUN transaction ids come from the host in advance (`supply_transaction_id`):
// the agent reads no clock and draws no random numbers.
//
// Poll order after any call: `poll_transmit` until empty, `poll_event` until
// empty, then `deadline`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-nat/ice/candidate.hpp"
#include "kelvor-nat/ice/gather.hpp"
#include "kelvor-nat/ice/remote_ice.hpp"
#include "kelvor-nat/ice/server.hpp"
#include "kelvor-nat/ice/shared_relay.hpp"
#include "kelvor-nat/stun/message.hpp"

namespace kelvor::nat::ice {

using stun::TransactionId;

struct TurnServer {
    SocketAddr address;
    RelayTransport transport = RelayTransport::Udp;
    std::optional<std::string> username;
    crypto::SecureBuffer password;
};

struct IceConfig {
    std::vector<SocketAddr> stun_servers;
    std::vector<TurnServer> turn_servers;
    Duration pacing = Duration::from_millis(50);
    Duration gathering_timeout = Duration{5, 0};
    Duration nomination_delay = Duration{1, 0};
    Duration keepalive_interval = Duration{15, 0};
    Duration consent_interval = Duration{5, 0};
    Duration patience = Duration::from_millis(39'500);
    std::size_t pair_limit = 100;
    std::size_t remote_candidate_limit = 32;
    bool trickle = false;
};

enum class IceError : std::uint8_t {
    InvalidCredentials, SameCredentials, RestartRequired, UnknownStream, AlreadyStarted, TooMany, NoUsableHost,
    UnknownBase, AlreadyPaired, NotAllocated, TrickleOver, NotDescribed, OtherGeneration,
};
// The fixed English text of an error, as hosts and logs show it.
std::string_view message(IceError error);

// A user fragment and a password in the shape ICE gives them. The password is
// held in the engine's wiping buffer.
class Credentials {
public:
    // None unless the fragment has 4 to `longest_fragment` characters, the password
    // 22 to 256, both of the ICE characters A-Z a-z 0-9 + /.
    static std::optional<Credentials> checked(std::string_view ufrag, std::string_view pwd,
                                              std::size_t longest_fragment);
    // This end's own credentials: fragments of at most 32 characters.
    static std::optional<Credentials> create(std::string_view ufrag, std::string_view pwd);

    std::string_view ufrag() const { return ufrag_; }
    std::string_view pwd() const { return pwd_.view(); }
    stun::Bytes key() const { return pwd_.bytes(); }
    friend bool operator==(const Credentials& a, const Credentials& b) {
        return a.ufrag_ == b.ufrag_ && a.pwd_ == b.pwd_;
    }

private:
    Credentials() = default;
    std::string ufrag_;
    crypto::SecureBuffer pwd_;
};

enum class StreamState : std::uint8_t { Running, Completed, Failed };
enum class PairState : std::uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };
enum class GatheringState : std::uint8_t { NotStarted, Gathering, Complete };

struct IceEvent {
    enum class Kind : std::uint8_t {
        GatheringComplete, Selected, ChecklistFailed, Completed, Failed, ConsentLost, RoleChanged, LocalCandidates,
    };
    Kind kind = Kind::GatheringComplete;
    std::size_t stream = 0;          // Selected, ChecklistFailed, ConsentLost, LocalCandidates
    ComponentId component = 0;       // Selected, ConsentLost
    SocketAddr local;                // Selected
    SocketAddr remote;               // Selected
    CandidateType local_type = CandidateType::Host;   // Selected
    CandidateType remote_type = CandidateType::Host;  // Selected
    IceRole role = IceRole::Controlling;              // RoleChanged

    static IceEvent of(Kind kind, std::size_t stream = 0, ComponentId component = 0) {
        IceEvent e;
        e.kind = kind;
        e.stream = stream;
        e.component = component;
        return e;
    }
};

// A datagram to send. A datagram for a relayed candidate is already wrapped for
// its TURN server and addressed to it.
struct Transmit {
    std::vector<std::uint8_t> bytes;
    SocketAddr source;
    SocketAddr destination;
    RelayTransport transport = RelayTransport::Udp;
};

// A valid pair as the host sees it.
struct PairDescription {
    SocketAddr local;
    SocketAddr remote;
    CandidateType local_type = CandidateType::Host;
    CandidateType remote_type = CandidateType::Host;
    friend bool operator==(const PairDescription&, const PairDescription&) = default;
};

namespace report {

enum class Outcome : std::uint8_t {
    Pending, Succeeded, Selected, Outranked, Displaced, TimedOut, Refused, Asymmetric, NoMappedAddress, Dropped,
    TurnError,
};

struct Recorded {
    Outcome outcome = Outcome::Pending;
    std::uint16_t code = 0;  // Refused: the error code (0 when the response had none)
    friend bool operator==(const Recorded&, const Recorded&) = default;
};

// One pair as it was tried.
struct Tried {
    std::optional<Recorded> outcome;
    std::size_t stream = 0;
    std::size_t local = 0;
    std::size_t remote = 0;
    std::uint64_t priority = 0;
    std::uint32_t pair = 0;
    ComponentId component = 0;
};

enum class RelayOutcome : std::uint8_t { Unsettled, Standby, Selected, Freed, RelayRefused, Lost };

// One TURN allocation of the agent as it stands.
struct RelayReport {
    RelayOutcome outcome = RelayOutcome::Unsettled;
    std::optional<turn::TurnError> error;  // RelayRefused, Lost
    SocketAddr server;
    std::optional<SocketAddr> relayed;
};

}  // namespace report

enum class AllocationState : std::uint8_t { Unstarted, Allocating, Settled, Freed };

// One TURN allocation the agent holds: its own, made while gathering for a
// configured TURN server, or a relay lent to it (shared with the other branches of
// its call).
struct Allocation {
    explicit Allocation(full::shared::Held h) : held(std::move(h)) {}
    std::optional<std::size_t> relayed;  // index into the local candidates
    std::optional<Instant> keepalive_at;
    SocketAddr server;
    RelayTransport transport = RelayTransport::Udp;
    full::shared::Held held;
    std::size_t base = 0;  // index into the bases
    // RelayRefused (false) or Lost (true), with the client's error.
    std::optional<std::pair<bool, turn::TurnError>> outcome;
    // Peers a channel was asked for (media only: the selected remote).
    std::vector<SocketAddr> channels;
    std::uint16_t relay_preference = 0;
    std::uint16_t reflexive_preference = 0;
    AllocationState state = AllocationState::Unstarted;
};

// A relay an ended agent hands back: the server, how it is reached, and its client.
struct ReturnedRelay {
    SocketAddr server;
    turn::TurnClient client;
    RelayTransport transport = RelayTransport::Udp;
};

struct PairReport {
    SocketAddr local;
    SocketAddr remote;
    report::Outcome outcome = report::Outcome::Pending;
    std::uint16_t code = 0;
    std::uint64_t tag = 0;  // the caller's value, copied
    std::uint64_t priority = 0;
    ComponentId component = 0;
    CandidateType local_type = CandidateType::Host;
    CandidateType remote_type = CandidateType::Host;
};

// What an arriving datagram was.
struct Arrival {
    enum class Kind : std::uint8_t { Media, Consumed, NotMine };
    Kind kind = Kind::NotMine;
    std::size_t stream = 0;          // Media
    ComponentId component = 0;       // Media
    stun::Bytes payload;             // Media: the caller's bytes
    // Media a relay carried: the peer the server heard it from.
    std::optional<SocketAddr> peer;

    static Arrival of(Kind kind) {
        Arrival a;
        a.kind = kind;
        return a;
    }
};

enum class Claim : std::uint8_t { Mine, RelayControl, NotMine };

enum class RouteError : std::uint8_t { UnknownComponent, NoRoute, ConsentLost };

// Where a media datagram goes: `Transmit` without the bytes.
struct Path {
    SocketAddr source;
    SocketAddr destination;
    RelayTransport transport = RelayTransport::Udp;
    friend bool operator==(const Path&, const Path&) = default;
};

struct Route {
    std::size_t local = 0;
    SocketAddr destination;
};

namespace consent {

// Whose consent a check serves.
struct Owner {
    enum class Kind : std::uint8_t { Component, PreviousRoute };
    Kind kind = Kind::Component;
    std::size_t stream = 0;        // Component
    ComponentId component = 0;     // Component
    std::size_t index = 0;         // PreviousRoute

    static Owner of_component(std::size_t stream, ComponentId component) {
        return Owner{Kind::Component, stream, component, 0};
    }
    static Owner of_previous(std::size_t index) { return Owner{Kind::PreviousRoute, 0, 0, index}; }
};

struct State {
    std::optional<Instant> expires;
    std::optional<Instant> next_check;
    std::optional<Instant> last_sent;
    bool lost = false;
};

}  // namespace consent

class IceAgent {
public:
    // Bounds of what the agent keeps.
    static constexpr std::size_t kTransactionIds = 32;
    static constexpr std::size_t kTransmits = 256;
    static constexpr std::size_t kTried = 200;
    static constexpr std::size_t kEarly = 32;
    static constexpr std::size_t kAwaiting = 32;
    static constexpr std::size_t kServers = 8;
    static constexpr std::size_t kStreams = 16;
    static constexpr std::size_t kHostsPerComponent = 16;
    // Events are read by the host after every call; a peer cannot make more than a
    // few per input, but a host that never drains them still must not grow them
    // without end: the oldest is dropped beyond this.
    static constexpr std::size_t kEvents = 1024;

    struct Base {
        SocketAddr address;
        std::size_t stream = 0;
        ComponentId component = 0;
        std::uint16_t local_preference = 0;
    };

    struct Component {
        explicit Component(ComponentId component = 0) : id(component) {}
        ComponentId id = 0;
        std::optional<std::size_t> selected;
        std::optional<std::uint32_t> nominating;
        std::optional<Instant> first_valid_at;
        consent::State consent;
    };

    struct Stream {
        std::deque<std::uint32_t> triggered;
        std::vector<Component> components;
        std::optional<Credentials> remote_credentials;
        std::optional<Instant> deadline;
        // The patience timeout has run once for `deadline`; from then on the
        // checks' own timers bring the next update, so the passed instant is no
        // longer offered as the agent's deadline.
        bool patience_run = false;
        bool paired = false;
        bool remote_trickles = false;
        bool remote_end_of_candidates = false;
        StreamState state = StreamState::Running;
    };

    struct Remote {
        Candidate candidate;
        std::size_t stream = 0;
        // Learnt from a check: its foundation is "~" and this number, which no
        // signalled foundation can equal. 0 for a signalled candidate.
        std::uint32_t learnt = 0;
    };

    struct Pair {
        std::optional<std::size_t> valid;
        std::size_t stream = 0;
        std::size_t local = 0;
        std::size_t remote = 0;
        ComponentId component = 0;
        std::uint64_t priority = 0;
        std::uint32_t id = 0;
        bool nominate = false;
        bool peer_nominated = false;
        PairState state = PairState::Frozen;
    };

    struct Valid {
        std::size_t stream = 0;
        std::size_t local = 0;
        std::size_t remote = 0;
        std::size_t sent_from = 0;
        std::uint64_t priority = 0;
        std::uint32_t generating_pair = 0;
        ComponentId component = 0;
        bool nominated = false;
        bool failed = false;
    };

    enum class CheckKind : std::uint8_t { Connectivity, Consent };

    struct Check {
        std::vector<std::uint8_t> request;
        crypto::SecureBuffer remote_pwd;
        Duration rto;
        Instant next_due;
        SocketAddr destination;
        CheckKind kind = CheckKind::Connectivity;
        bool consent_previous = false;  // Consent: belongs to a previous route
        std::uint32_t pair = 0;
        std::size_t stream = 0;
        std::size_t local = 0;
        ComponentId component = 0;
        TransactionId transaction_id{};
        std::uint32_t priority = 0;
        std::uint32_t sends = 0;
        bool use_candidate = false;
        IceRole role_on_conflict = IceRole::Controlled;
        bool cancelled = false;
    };

    struct Early {
        std::string remote_ufrag;
        std::size_t local = 0;
        SocketAddr source;
        std::uint32_t priority = 0;
        bool use_candidate = false;
    };

    struct Awaiting {
        std::vector<std::uint8_t> request;
        std::size_t local = 0;
        SocketAddr source;
        Instant arrived;
    };

    struct PreviousRoute {
        Credentials local_credentials;
        Credentials remote_credentials;
        std::size_t stream = 0;
        ComponentId component = 0;
        std::size_t local = 0;
        PairDescription description;
        consent::State consent;
    };

    struct ConsentTarget {
        const Credentials* local_credentials = nullptr;
        const Credentials* remote_credentials = nullptr;
        SocketAddr remote;
        std::size_t local = 0;
        std::size_t stream = 0;
        ComponentId component = 0;
        consent::State consent;
    };

    // A new agent, or `TooMany` when the configuration names more than 8 STUN or 8 TURN servers.
    static std::expected<IceAgent, IceError> create(IceConfig config, Credentials local, IceRole role,
                                                    std::uint64_t tie_breaker);

    // Transaction ids, kept at most 32; the oldest is used first.
    void supply_transaction_id(const TransactionId& id);
    std::size_t transaction_ids_wanted() const { return kTransactionIds - transaction_ids_.size(); }

    std::optional<IceEvent> poll_event();
    std::optional<Transmit> poll_transmit();

    // Streams and host candidates.
    std::expected<std::size_t, IceError> add_stream(const std::vector<std::pair<ComponentId, SocketAddr>>& hosts);
    std::expected<void, IceError> gather(Instant now);
    std::vector<Candidate> local_candidates(std::size_t stream) const;
    bool may_trickle(std::size_t stream) const;
    // A server-reflexive candidate the host learnt by itself (the STUN mapping of
    // the media socket); answers whether a new candidate was added. No event: the
    // host trickles it itself.
    std::expected<bool, IceError> add_server_reflexive(std::size_t stream, ComponentId component,
                                                       const SocketAddr& base, const SocketAddr& mapped,
                                                       std::optional<SocketAddr> server);
    // The host will send no more local candidates.
    void set_end_of_candidates() { end_of_candidates_ = true; }

    // The peer's side.
    std::expected<void, IceError> set_remote(std::size_t stream, const RemoteIce& remote, Instant now);
    std::expected<void, IceError> trickle_remote(std::size_t stream, const Credentials& credentials,
                                                 const std::vector<Candidate>& candidates, bool end_of_candidates,
                                                 Instant now);
    void expect_restart(std::optional<Credentials> next);
    std::expected<void, IceError> restart(Credentials local);
    void pair_late(std::size_t stream, Instant now);

    // Driving.
    void handle_timeout(Instant now);
    std::optional<Instant> deadline() const;
    Arrival handle_datagram(const SocketAddr& local, const SocketAddr& remote, stun::Bytes bytes, Instant now);
    Arrival arrive(std::size_t local, const SocketAddr& remote, stun::Bytes bytes, Instant now);
    Claim claims(const SocketAddr& local, const SocketAddr& remote, stun::Bytes bytes) const;
    Claim claims_from(const SocketAddr& remote, stun::Bytes bytes) const;

    // Media.
    std::expected<Route, RouteError> data_route(std::size_t stream, ComponentId component) const;
    std::expected<Path, RouteError> route(std::size_t stream, ComponentId component) const;
    std::expected<Path, RouteError> send(std::size_t stream, ComponentId component, stun::Bytes payload,
                                         std::vector<std::uint8_t>& out, Instant now);
    std::optional<PairDescription> selected_pair(std::size_t stream, ComponentId component) const;
    consent::State* consent_mut(const consent::Owner& owner);
    std::optional<ConsentTarget> target(const consent::Owner& owner) const;

    // TURN relays. A relay the media socket already holds joins the stream as a
    // relayed candidate (and a server-reflexive one of its mapped address); no event
    // is raised: the host trickles it itself.
    std::expected<void, IceError> add_shared_relay(std::size_t stream, ComponentId component, const SocketAddr& base,
                                                   const full::shared::SharedRelay& relay, Instant now);
    // A handle of every live allocated relay, for another branch's agent.
    std::vector<full::shared::SharedRelay> shared_relays() const;
    // Gives up every relay: one held by this agent alone is deleted on its server
    // (the datagrams wait in `poll_transmit`).
    void release_relays(Instant now);
    // Gives up every relay as `release_relays` does, except that the clients of the live
    // UDP relays no other agent holds come out whole, their allocations not yet deleted,
    // for their socket to delete and to hear the server's answer to.
    std::vector<ReturnedRelay> release_relays_whole(Instant now);
    // The clients of the live relays no other agent holds; the agent is spent.
    std::vector<ReturnedRelay> into_relays() &&;

    // A relay whose server is reached over the media socket's TCP or TLS connection:
    // the connection's bytes go into the relay's client (`push_stream`), come out cut
    // into frames (`next_stream_frame`), and each frame is taken by the agent whose
    // peer sent it (`claims_stream_frame`, `take_stream_frame`). Branches holding one
    // relay share its connection: the bytes go in once, through any of them.
    std::optional<std::size_t> stream_relay(const SocketAddr& local, const SocketAddr& server) const;
    // False when no live relay of this agent runs over that connection.
    bool push_stream(const SocketAddr& local, const SocketAddr& server, stun::Bytes bytes);
    // Whether a whole frame was put in `frame`; a framing error loses the relay.
    std::expected<bool, turn::FrameError> next_stream_frame(const SocketAddr& local, const SocketAddr& server,
                                                            std::vector<std::uint8_t>& frame, Instant now);
    Claim claims_stream_frame(const SocketAddr& local, const SocketAddr& server, stun::Bytes frame) const;
    Arrival take_stream_frame(const SocketAddr& local, const SocketAddr& server, stun::Bytes frame, Instant now);
    // The connection closed: the relays over it are lost.
    void stream_closed(const SocketAddr& local, const SocketAddr& server, Instant now);
    std::vector<report::RelayReport> relay_report() const;
    const std::vector<Allocation>& allocations() const { return allocations_; }

    // Reports.
    std::optional<PairDescription> describe(std::size_t valid) const;
    std::vector<PairReport> pair_report(std::uint64_t tag) const;

    // Read access for the host and for diagnostics.
    const IceConfig& config() const { return config_; }
    const Credentials& local_credentials() const { return local_credentials_; }
    IceRole role() const { return role_; }
    Duration effective_pacing() const { return effective_pacing_; }
    std::uint64_t dropped_transmits() const { return dropped_transmits_; }
    std::uint64_t dropped_media() const { return dropped_media_; }
    GatheringState gathering() const { return gathering_; }
    std::optional<Instant> concluded_at() const { return concluded_at_; }
    bool peer_lite() const { return peer_lite_; }
    std::size_t stream_count() const { return streams_.size(); }
    const Stream* stream(std::size_t index) const { return index < streams_.size() ? &streams_[index] : nullptr; }
    const std::vector<Pair>& pairs() const { return pairs_; }
    const std::vector<Valid>& valid_list() const { return valid_; }
    const std::vector<LocalCandidate>& local_candidate_list() const { return local_candidates_; }
    const std::vector<Remote>& remote_candidates() const { return remote_candidates_; }
    const std::vector<report::Tried>& tried() const { return tried_; }
    std::span<const full::gather::Gatherer> gatherers() const { return gatherers_.list(); }
    std::size_t outstanding_checks() const { return checks_.size(); }
    std::size_t early_checks() const { return early_.size(); }
    std::size_t held_checks() const { return awaiting_.size(); }
    std::size_t previous_routes() const { return previous_routes_.size(); }
    std::size_t queued_transmits() const { return transmits_.size(); }

    // Queues a datagram the agent originates from a local candidate.
    void transmit(std::size_t local, const SocketAddr& destination, std::vector<std::uint8_t> bytes);
    void queue(Transmit datagram);

private:
    IceAgent(IceConfig config, Credentials local, IceRole role, std::uint64_t tie_breaker);

    // Candidates and pairs.
    std::uint64_t pair_priority(std::uint32_t local, std::uint32_t remote) const;
    Pair* pair_by_id(std::uint32_t id);
    const Pair* pair_by_id(std::uint32_t id) const;
    std::optional<std::uint32_t> pair_between(std::size_t stream, std::size_t local, std::size_t remote) const;
    report::Tried* tried_of(std::uint32_t id);
    void add_tried(const Pair& pair);
    void record(std::uint32_t id, report::Recorded outcome);
    void sort_pairs();
    void reprioritise();
    Component* component_of(std::size_t stream, ComponentId id);
    const Component* component_of(std::size_t stream, ComponentId id) const;
    bool gathering_allows() const;
    std::optional<std::size_t> remote_at(std::size_t stream, ComponentId component, const SocketAddr& address) const;
    std::optional<std::size_t> local_at(std::size_t stream, ComponentId component, const SocketAddr& address) const;
    std::optional<TransactionId> take_transaction_id();

    // Gathering server-reflexive candidates.
    std::expected<void, IceError> may_add(std::size_t stream) const;
    void take_gather_step(full::gather::GatherStep& step, Instant now);
    void trickled(std::size_t stream);
    void check_gathering_complete(Instant now);
    void finish_gathering(Instant now);
    bool pace_gathering(Instant now);
    void raise(IceEvent event);

    // Check list and nomination.
    void form_checklist(std::size_t stream, Instant now);
    void enforce_pair_limit();
    void initial_states(const std::vector<std::uint32_t>& fresh);
    void enqueue(std::size_t stream, std::uint32_t id);
    std::optional<std::uint32_t> insert_triggered(std::size_t stream, ComponentId component, std::size_t local,
                                                  std::size_t remote, Instant now);
    void retrigger(std::uint32_t id, Instant now);
    void wake_pacer(Instant now);
    void pace(Instant now);
    std::optional<std::uint32_t> choose_pair(std::size_t stream, bool& from_triggered);
    enum class Sent : std::uint8_t { Sent, NoId, NotSent };
    Sent send_check(std::uint32_t id, Instant now);
    void cancel_checks_of(std::uint32_t id, Instant now);
    void retransmit(Instant now);
    void judge_connectivity(Check check, const stun::Message& response, bool symmetric, Instant now);
    void check_succeeded(const Check& check, std::uint32_t id, const stun::Message& response, Instant now);
    void check_failed(const Check& check, std::uint32_t id, report::Recorded outcome, Instant now);
    void update_checklist(std::size_t stream, Instant now);
    void fail_checklist(std::size_t stream, Instant now);
    void unfreeze_foundation(std::uint32_t id);
    void consider_nomination(Instant now);
    void nominate_valid(std::size_t valid, Instant now);
    void remove_component_pairs(std::size_t stream, ComponentId component, Instant now);
    void role_conflict(const Check& check, std::uint32_t id, Instant now);
    void take_new_tie_breaker(const TransactionId& fallback);
    void switch_role(IceRole role);
    void conclude_if_done(Instant now);
    bool same_foundations(const Pair& a, const Pair& b) const;

    // Arrival.
    void answer_request(std::size_t local, const SocketAddr& remote, const stun::Message& request,
                        stun::Bytes bytes, Instant now);
    bool will_follow(std::size_t local, const SocketAddr& remote, std::string_view remote_ufrag) const;
    void after_accept(std::string_view remote_ufrag, std::size_t local, const SocketAddr& remote,
                      std::uint32_t priority, bool use_candidate, Instant now);
    void replay_early(std::size_t stream, Instant now);
    void replay_restarted(Instant now);
    void add_remote_candidates(std::size_t stream, const std::vector<Candidate>& candidates);
    void respond(std::size_t local, const SocketAddr& remote, std::vector<std::uint8_t> bytes);

    // Relays.
    void plan_allocation(std::size_t base, const TurnServer& server, std::uint16_t relay_preference,
                         std::uint16_t reflexive_preference, Duration rto);
    // The pacer's step for the first allocation not begun yet; false when there is none.
    bool start_allocation(Instant now);
    bool allocations_settled() const;
    bool keeps_alive(const Allocation& allocation) const;
    void feed_relay(std::size_t allocation);
    void drain_relay(std::size_t allocation, Instant now);
    bool add_relayed_candidate(std::size_t allocation, const SocketAddr& relayed, std::optional<SocketAddr> mapped);
    void permit_remotes(std::size_t stream, Instant now);
    void run_relays(Instant now);
    std::optional<std::size_t> relay_from(const SocketAddr& local, const SocketAddr& remote) const;
    Arrival relay_input(std::size_t allocation, stun::Bytes bytes, Instant now);
    Claim claims_relayed(std::size_t allocation, stun::Bytes bytes) const;
    // Wraps `data` for `peer` through the allocation; the path it leaves on.
    // With `now`, media: a channel is bound for the peer so later datagrams need no
    // transaction id.
    std::optional<Path> wrap(std::size_t allocation, const SocketAddr& peer, stun::Bytes data,
                             std::vector<std::uint8_t>& out, std::optional<Instant> now);
    std::optional<Instant> free_at() const;
    bool relay_permits(std::size_t local, const SocketAddr& peer) const;
    void release_allocation(std::size_t allocation, Instant now);
    bool releasable(std::size_t allocation) const;

    // Consent.
    void run_consent(Instant now);
    void on_consent_response(const Check& check, bool symmetric, const stun::Message& response, Instant now);
    void lose_consent(const consent::Owner& owner, std::size_t stream, ComponentId component);
    std::optional<std::vector<std::uint8_t>> build_check(const TransactionId& id, std::string_view remote_ufrag,
                                                         std::string_view local_ufrag, stun::Bytes remote_key,
                                                         std::uint32_t priority, bool use_candidate) const;
    std::uint32_t check_priority(std::size_t local, ComponentId component) const;

    IceConfig config_;
    Credentials local_credentials_;
    std::deque<TransactionId> transaction_ids_;
    std::vector<Stream> streams_;
    std::vector<Base> bases_;
    std::vector<LocalCandidate> local_candidates_;
    std::vector<Remote> remote_candidates_;
    std::vector<Pair> pairs_;
    std::vector<report::Tried> tried_;
    std::vector<Valid> valid_;
    std::vector<Check> checks_;
    std::vector<Early> early_;
    std::vector<Awaiting> awaiting_;
    std::vector<PreviousRoute> previous_routes_;
    std::deque<Transmit> transmits_;
    std::uint64_t dropped_transmits_ = 0;
    std::uint64_t dropped_media_ = 0;
    std::deque<IceEvent> events_;
    std::optional<Credentials> expected_restart_;
    Duration effective_pacing_;
    std::optional<Instant> gathering_deadline_;
    std::optional<Instant> next_pace_;
    std::optional<Instant> last_paced_;
    std::optional<Instant> concluded_at_;
    std::uint64_t tie_breaker_ = 0;
    std::size_t next_stream_ = 0;
    std::uint32_t next_pair_id_ = 0;
    std::uint32_t next_prflx_foundation_ = 0;
    IceRole role_ = IceRole::Controlling;
    bool peer_lite_ = false;
    bool end_of_candidates_ = false;
    GatheringState gathering_ = GatheringState::NotStarted;
    FoundationTable foundations_;
    full::gather::Gatherers gatherers_;
    std::vector<Allocation> allocations_;
};

}  // namespace kelvor::nat::ice
