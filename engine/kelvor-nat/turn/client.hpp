// One TURN allocation on one server for one local socket, sans-I/O: the caller
// passes `now`, the bytes it receives and fresh transaction ids, and takes out
// the bytes to send (`poll_transmit`), the events (`poll_event`) and the next
// deadline. Reached over UDP, or over a TCP or TLS connection whose bytes are
// cut into frames here. The relayed transport is always UDP.
//
// Poll order after any input: `poll_transmit` until empty, then `poll_event`
// until empty, then `deadline`.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-nat/stun/binding.hpp"
#include "kelvor-nat/stun/message.hpp"
#include "kelvor-nat/turn/framing.hpp"

namespace kelvor::nat::turn {

using stun::TransactionId;

struct TurnError {
    enum class Kind : std::uint8_t {
        Redirected, NoResponse, Unauthentic, CredentialsRefused, NoAllocation, WrongCredentials, Quota, Capacity,
        FamilyNotSupported, TransportNotSupported, PeerFamilyMismatch, Forbidden, UnknownAttribute, StaleNonce,
        MissingAlgorithms, NoCommonAlgorithm, EmptySuccess, UnexpectedFamily, ChannelMismatch, TooLarge,
        ErrorResponse, StreamClosed,
    };
    Kind kind = Kind::NoResponse;
    SocketAddr address;      // Redirected
    std::uint16_t code = 0;  // ErrorResponse

    std::string message() const;
    // The STUN error code behind the failure, 0 when there was no usable answer.
    std::uint16_t stun_code() const;
    friend bool operator==(const TurnError&, const TurnError&) = default;
};

enum class EvenPort : std::uint8_t { None, Plain, Reserve };
enum class Family : std::uint8_t { Unspecified, V4, V6, Dual };

struct TurnConfig {
    std::optional<stun::LongTermCredentials> credentials;
    std::optional<std::string> software;
    Duration rto = Duration::from_millis(500);
    std::uint32_t max_sends = 7;
    std::uint32_t last_wait = 16;
    Duration stream_timeout = Duration::from_millis(39'500);
    std::optional<Duration> lifetime;
    bool fingerprint = true;
    std::optional<std::array<std::uint8_t, 8>> reservation_token;
    bool dont_fragment = false;
    bool stream = false;
    EvenPort even_port = EvenPort::None;
    Family family = Family::Unspecified;
};

struct TurnRequest {
    enum class Kind : std::uint8_t { Allocate, Refresh, CreatePermission, ChannelBind };
    Kind kind = Kind::Allocate;
    std::optional<std::uint32_t> lifetime;  // Refresh; 0 deletes the allocation
    std::vector<IpAddr> peers;              // CreatePermission
    std::uint16_t channel = 0;              // ChannelBind
    SocketAddr peer;                        // ChannelBind

    static TurnRequest allocate() { return {}; }
    static TurnRequest refresh(std::optional<std::uint32_t> lifetime) {
        TurnRequest r;
        r.kind = Kind::Refresh;
        r.lifetime = lifetime;
        return r;
    }
};

struct Event {
    enum class Kind : std::uint8_t {
        Allocated, AlsoRelayed, FamilyRefused, Refreshed, PermissionInstalled, PermissionFailed, ChannelBound,
        ChannelFailed, Closed, Released,
    };
    Kind kind = Kind::Allocated;
    std::optional<SocketAddr> mapped;  // Allocated
    SocketAddr relayed;                // Allocated, AlsoRelayed
    std::uint32_t lifetime = 0;        // Allocated, Refreshed (seconds)
    IpAddr peer_ip;                    // PermissionInstalled, PermissionFailed
    SocketAddr peer;                   // ChannelBound, ChannelFailed
    std::uint16_t channel = 0;         // ChannelBound, ChannelFailed
    std::uint8_t family = 0;           // FamilyRefused: 1 IPv4, 2 IPv6
    std::uint16_t code = 0;            // FamilyRefused
    TurnError error;                   // PermissionFailed, ChannelFailed, Closed
};

enum class TurnRefusal : std::uint8_t {
    AlreadyStarted, NotAllocated, NoTransactionId, TokenWithEvenPort, TokenWithFamily, DualWithReserve, TooLarge,
};
enum class SendRefusal : std::uint8_t { NotAllocated, NoPermission, NoTransactionId, TooLarge };

// What the client makes of one received datagram or stream frame.
struct TurnInput {
    enum class Kind : std::uint8_t { Data, Icmp, Handled, Ignored, NoFrame, FrameBroken };
    Kind kind = Kind::Ignored;
    SocketAddr peer;            // Data, Icmp
    std::size_t start = 0;      // Data: the application data is input[start, end)
    std::size_t end = 0;
    std::uint8_t icmp_type = 0;
    std::uint8_t icmp_code = 0;
    std::uint32_t icmp_data = 0;
    FrameError frame_error;     // FrameBroken
};

class TurnClient {
public:
    enum class State : std::uint8_t { Fresh, Allocating, Active, Finished };

    // Ceilings of the queues the caller drains; past them the oldest entry goes
    // and is counted.
    static constexpr std::size_t kMaxEvents = 256;
    static constexpr std::size_t kMaxTransmits = 256;
    static constexpr std::size_t kMaxTransactionIds = 8;

    explicit TurnClient(TurnConfig config);

    void supply_transaction_id(const TransactionId& id);
    std::size_t transaction_ids_wanted() const { return kMaxTransactionIds - ids_.size(); }

    std::expected<void, TurnRefusal> allocate(Instant now);
    std::expected<void, TurnRefusal> begin(const TurnRequest& request, Instant now);
    // Sends Refresh with LIFETIME 0, which ends the allocation.
    std::expected<void, TurnRefusal> delete_allocation(Instant now);
    void permit(const IpAddr& peer, Instant now);
    void withdraw(const IpAddr& peer, Instant now);
    std::optional<std::uint16_t> bind_channel(const SocketAddr& peer, Instant now);
    std::optional<std::uint16_t> channel(const SocketAddr& peer) const;
    bool has_permission(const IpAddr& peer) const;

    void handle_timeout(Instant now);
    std::optional<Instant> deadline() const;
    std::optional<std::vector<std::uint8_t>> poll_transmit();
    std::optional<Event> poll_event();

    State state() const { return state_; }
    bool is_allocated() const { return state_ == State::Active; }
    const std::vector<SocketAddr>& relayed_addresses() const { return relayed_; }
    std::optional<SocketAddr> mapped_address() const { return mapped_; }
    std::uint64_t dropped_events() const { return dropped_events_; }
    std::uint64_t dropped_transmits() const { return dropped_transmits_; }

    // --- data path ---
    std::expected<void, SendRefusal> send_to(const SocketAddr& peer, stun::Bytes data, std::vector<std::uint8_t>& out);
    TurnInput handle_input(stun::Bytes bytes, Instant now);
    std::optional<TurnInput> peek(stun::Bytes bytes) const;
    bool push_stream(stun::Bytes bytes);
    std::expected<bool, FrameError> next_stream_frame(std::vector<std::uint8_t>& frame);
    TurnInput poll_stream(std::vector<std::uint8_t>& frame, Instant now);
    void stream_closed();
    void lose_stream();

private:
    struct Transaction {
        TurnRequest request;
        std::vector<std::uint8_t> bytes;
        TransactionId id{};
        Instant deadline;
        std::uint32_t sends = 0;
        std::vector<std::vector<std::uint8_t>> stale_nonces;
        bool signed_ = false;
        bool challenged = false;
        bool integrity_failed = false;
        bool rebuild_pending = false;
    };
    struct Auth {
        std::vector<std::uint8_t> realm;
        std::vector<std::uint8_t> nonce;
        std::optional<std::vector<std::uint8_t>> algorithms;
        stun::Algorithm chosen = stun::Algorithm::Md5;
        stun::Key key;
    };
    struct Permission {
        IpAddr ip;
        std::optional<Instant> refresh_at;
        std::optional<Instant> expiry;
    };
    struct Channel {
        std::uint16_t number = 0;
        SocketAddr peer;
        std::optional<Instant> refresh_at;
        std::optional<Instant> expiry;
    };
    struct Quarantine {
        std::uint16_t number = 0;
        SocketAddr peer;
        Instant until;
    };

    std::expected<std::vector<std::uint8_t>, stun::BuildError> build(const TurnRequest& request,
                                                                      const TransactionId& id) const;
    void arm(Transaction& tx, Instant now);
    void queue_transmit(std::vector<std::uint8_t> bytes);
    void queue_event(Event e);
    void on_answer(const stun::Message& m, Instant now);
    void on_challenge(std::size_t index, const stun::Message& m, std::uint16_t code, Instant now);
    void on_success(Transaction tx, const stun::Message& m, Instant now);
    void on_error(Transaction tx, const stun::Message& m, Instant now);
    void abandon(const Transaction& tx, const TurnError& error, Instant now);
    void rebuild(Transaction& tx, Instant now);
    void close(const TurnError* error);
    void schedule(Instant now);
    void install(const IpAddr& ip, Instant now);
    void set_refresh(std::uint32_t lifetime, Instant now);
    bool permission_in_flight(const IpAddr& ip) const;
    bool channel_in_flight(std::uint16_t number) const;
    bool refresh_in_flight() const;
    std::optional<TransactionId> take_id();
    TurnInput classify_data(stun::Bytes bytes, const stun::Message* indication) const;

    TurnConfig config_;
    std::deque<TransactionId> ids_;
    std::deque<std::vector<std::uint8_t>> transmits_;
    std::deque<Event> events_;
    std::optional<Auth> auth_;
    std::vector<Transaction> transactions_;
    std::vector<Permission> permissions_;
    std::vector<Channel> channels_;
    std::vector<Quarantine> quarantines_;
    std::vector<IpAddr> withdrawn_;
    std::vector<SocketAddr> relayed_;
    std::optional<SocketAddr> mapped_;
    std::optional<std::array<std::uint8_t, 8>> token_;
    std::optional<Instant> refresh_at_;
    bool fallback_taken_ = false;
    bool df_refused_ = false;
    bool df_in_force_ = false;
    State state_ = State::Fresh;
    std::optional<StreamFraming> framing_;
    // Where Send indications are built, kept between them.
    std::vector<std::uint8_t> indication_;
    std::uint64_t dropped_events_ = 0;
    std::uint64_t dropped_transmits_ = 0;
};

namespace attribute {
// Every visible XOR-RELAYED-ADDRESS that decodes, in order.
std::vector<SocketAddr> relayed_addresses(const stun::Message& m);
// LIFETIME in seconds, when present with 4 bytes.
std::optional<std::uint32_t> lifetime(const stun::Message& m);
}  // namespace attribute

}  // namespace kelvor::nat::turn
