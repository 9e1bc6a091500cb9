// The public address at which a STUN server sees each signalling and media
// socket the host named, kept fresh every 25 s, with fail-over between the
// configured servers and a growing skip for a server that failed. Sans-I/O: the
// datagrams it wants sent wait in `poll_transmit`, the STUN answers the host
// receives come in through `receive`.
//
// Poll order after any call: `poll_transmit` until empty, `poll_event` until
// empty, then `poll_timeout`.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-nat/nat/order.hpp"
#include "kelvor-nat/stun/binding.hpp"

namespace kelvor::nat {

struct StunDatagram {
    std::vector<std::uint8_t> bytes;
    SocketAddr socket;  // the local socket to send from
    SocketAddr server;  // the destination
};

struct MappingEvent {
    enum class Kind : std::uint8_t { Moved, Learned, Unanswered, ServerChanged, AllFailed };
    Kind kind = Kind::Learned;
    SocketAddr socket;                // Moved, Learned, Unanswered
    SocketAddr previous;              // Moved: the old public address; ServerChanged: the old server
    SocketAddr now;                   // Moved: the new public address; ServerChanged: the new server
    SocketAddr public_address;        // Learned
    SocketAddr server;                // AllFailed
    stun::BindingFailure failure;     // Unanswered
};

struct MappingState {
    enum class Kind : std::uint8_t { Public, Asking, Unanswered };
    Kind kind = Kind::Asking;
    SocketAddr address;  // Public
};

// Appends an event; with `limit` queued the oldest goes first. Answers whether one went.
bool queue_event(std::deque<MappingEvent>& events, MappingEvent event, std::size_t limit = 256);

class Mappings {
public:
    static constexpr std::size_t kMaxEvents = 256;
    // A host that stops polling must not make the transmit queue grow without end:
    // past this the oldest datagram goes and is counted.
    static constexpr std::size_t kMaxTransmits = 256;
    static constexpr Duration kRefreshInterval{25, 0};

    // Created with the primary server and one block of the engine's key source.
    Mappings(const SocketAddr& primary, std::span<const std::uint8_t, 32> seed);

    void add(const SocketAddr& server);
    void map(const SocketAddr& socket, bool media, Instant now);
    void ask(const SocketAddr& socket, Instant now, bool from_top);
    void ask_again(const SocketAddr& socket, Instant now);
    void start(const SocketAddr& socket, const SocketAddr& server, Instant now);
    void on_progress(const SocketAddr& socket, const stun::BindingProgress& progress, Instant now);
    void use_server(IpAddr::Family family, const SocketAddr& server);
    bool receive(const SocketAddr& socket, const SocketAddr& source, stun::Bytes bytes, Instant now);
    void handle_timeout(Instant now);
    // Requests made before the host's clock was first read: each binding still on its
    // first request counts that request's waits from `now`.
    void restart_first_waits(Instant now);
    std::optional<Instant> poll_timeout() const;
    std::optional<StunDatagram> poll_transmit();
    std::optional<MappingEvent> poll_event();
    std::optional<MappingState> state(const SocketAddr& socket) const;
    // The mapped public address of a socket, when it has one.
    std::optional<SocketAddr> public_address(const SocketAddr& socket) const;
    bool serves(const SocketAddr& address) const;
    void forget(const SocketAddr& socket);
    // A new server list from the host (never empty: an empty list drops the whole object).
    void replace_servers(std::span<const SocketAddr> servers, Instant now);

    std::uint64_t dropped_events() const { return dropped_events_; }
    std::uint64_t dropped_transmits() const { return dropped_transmits_; }

private:
    struct ServerEntry {
        SocketAddr address;
        std::optional<Instant> retry_at;
        Duration backoff{};
    };
    struct Socket {
        stun::BindingClient client{config()};
        std::optional<Instant> refresh_at;
        std::optional<SocketAddr> public_address;
        std::optional<SocketAddr> server;
        bool media = false;
        bool asking = false;
        bool settled = false;
    };
    static stun::BindingConfig config();

    bool usable(const ServerEntry& s, Instant now) const;
    bool same_family(const SocketAddr& a, const SocketAddr& b) const { return a.ip.family == b.ip.family; }
    ServerEntry* find_server(const SocketAddr& address);
    bool family_listed(const SocketAddr& socket) const;
    std::optional<SocketAddr>& current(IpAddr::Family family) {
        return family == IpAddr::V4 ? current_v4_ : current_v6_;
    }
    bool& all_failed(IpAddr::Family family) { return family == IpAddr::V4 ? all_failed_v4_ : all_failed_v6_; }
    void push_transmit(StunDatagram d);
    void push_event(MappingEvent e);
    void remove_transmits(const SocketAddr& socket);
    void failed(const SocketAddr& socket, const stun::BindingFailure& failure, Instant now);
    void settle(Socket& s, const SocketAddr& socket, Instant now);

    std::vector<ServerEntry> servers_;
    std::deque<StunDatagram> transmits_;
    std::deque<MappingEvent> events_;
    SocketAddr primary_;
    std::optional<SocketAddr> current_v4_;
    std::optional<SocketAddr> current_v6_;
    KeySource keys_;
    std::map<SocketAddr, Socket, SocketAddrLess> sockets_;
    bool all_failed_v4_ = false;
    bool all_failed_v6_ = false;
    std::uint64_t dropped_events_ = 0;
    std::uint64_t dropped_transmits_ = 0;
};

}  // namespace kelvor::nat
