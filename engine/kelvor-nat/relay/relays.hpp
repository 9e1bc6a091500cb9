// One TURN allocation per media socket of a stack, made in advance so a call can
// start with a relayed candidate: kept alive while no call holds it, lent to a
// call (`take`), taken back (`put_back`) and deallocated when the socket is given
// up (`release`) or the call that held it ends (`retire`). Sans-I/O: what it wants
// sent waits in `poll_transmit`; the host hands it the TURN server's datagrams or
// stream bytes.
//
// Poll order after any call: `poll_transmit` until empty, `poll_event` until
// empty, then `poll_timeout`.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-nat/nat/order.hpp"
#include "kelvor-nat/turn/client.hpp"

namespace kelvor::relay {

using nat::turn::TurnClient;
using nat::turn::TurnError;
namespace stun = nat::stun;

enum class Transport : std::uint8_t { Udp, Tcp, Tls };

// A relay lent to a call. `transport` is how its client reaches `server`, so a
// relay made before the stack changed its transport is not taken back.
struct Relay {
    TurnClient client;
    SocketAddr socket;
    SocketAddr server;
    Transport transport = Transport::Udp;
};

struct RelayDatagram {
    std::vector<std::uint8_t> bytes;
    SocketAddr socket;  // the local socket to send from
    SocketAddr server;  // the destination
    Transport transport = Transport::Udp;  // over TCP or TLS: on the socket's connection to the server
};

struct RelayEvent {
    enum class Kind : std::uint8_t { Allocated, Failed };
    Kind kind = Kind::Allocated;
    SocketAddr socket;
    SocketAddr relayed;                // Allocated
    std::optional<SocketAddr> mapped;  // Allocated; never over TCP or TLS
    TurnError error;                   // Failed
};

class Relays {
public:
    static constexpr std::size_t kMaxEvents = 256;
    // A host that stops polling must not make the transmit queue grow without end:
    // past this the oldest datagram goes and is counted.
    static constexpr std::size_t kMaxTransmits = 1024;
    static constexpr Duration kKeepalive{25, 0};
    // Deletions waiting for their answer; past this the oldest is given up.
    static constexpr std::size_t kMaxReleasing = 256;

    // The password is held only in the engine's wiping buffer, here and in each client.
    Relays(const SocketAddr& server, Transport transport, stun::Bytes username, stun::Bytes password,
           std::span<const std::uint8_t, 32> seed);

    void allocate(const SocketAddr& socket, Instant now);
    std::optional<Relay> take(const SocketAddr& socket);
    void put_back(Relay relay, Instant now);
    void release(const SocketAddr& socket, Instant now);
    // A relay a call let go of: its allocation is deleted from its own socket. Over UDP
    // the client stays until the server confirms (or no longer knows the allocation),
    // answering a stale nonce with the nonce it was given, and is given up when its
    // retransmissions run out; over TCP or TLS the deletion goes once, as the
    // connection's end deletes the allocation anyway.
    void retire(Relay relay, Instant now);
    // Whether a deletion retired from the socket still waits for its answer.
    bool releasing(const SocketAddr& socket) const;
    bool receive(const SocketAddr& socket, const SocketAddr& source, stun::Bytes bytes, Instant now);
    std::expected<bool, nat::turn::FrameError> receive_stream(const SocketAddr& socket, stun::Bytes bytes, Instant now);
    void stream_closed(const SocketAddr& socket, Instant now);
    void settle_leaving(const SocketAddr& socket, Instant now);
    void drain(const SocketAddr& socket, Instant now);
    void handle_timeout(Instant now);
    std::optional<Instant> poll_timeout() const;
    std::optional<RelayDatagram> poll_transmit();
    std::optional<RelayEvent> poll_event();
    bool holds(const SocketAddr& socket) const;
    bool pending(const SocketAddr& socket) const;

    std::uint64_t dropped_events() const { return dropped_events_; }
    std::uint64_t dropped_transmits() const { return dropped_transmits_; }

private:
    struct Pending {
        TurnClient client;
        std::optional<Instant> keepalive_at;
    };
    // A deletion under way, on the server the relay was allocated on.
    struct Releasing {
        TurnClient client;
        SocketAddr socket;
        SocketAddr server;
    };

    nat::turn::TurnConfig config() const;
    void top_up(TurnClient& client);
    void push_transmit(RelayDatagram d);
    void push_event(RelayEvent e);
    void failed(const SocketAddr& socket, TurnError error);
    // Sends Refresh with LIFETIME 0 for an allocated client that is being dropped.
    void deallocate(TurnClient& client, const SocketAddr& socket, const SocketAddr& server, Transport transport,
                    Instant now);
    bool stream() const { return transport_ != Transport::Udp; }
    // Sends what the deleting client queued; false once it is done (or gave up).
    bool drain_releasing(Releasing& r);
    bool receive_releasing(const SocketAddr& socket, const SocketAddr& source, stun::Bytes bytes, Instant now);

    SocketAddr server_;
    Transport transport_;
    std::vector<std::uint8_t> username_;
    stun::Password password_;
    KeySource keys_;
    std::map<SocketAddr, Pending, nat::SocketAddrLess> relays_;
    std::map<SocketAddr, TurnClient, nat::SocketAddrLess> leaving_;
    std::deque<Releasing> releasing_;
    std::deque<RelayDatagram> transmits_;
    std::deque<RelayEvent> events_;
    std::uint64_t dropped_events_ = 0;
    std::uint64_t dropped_transmits_ = 0;
};

}  // namespace kelvor::relay
