#pragma once
// The stack's NAT component: the STUN mappings of its UDP signalling sockets and of the
// media sockets the host names, the TURN relays made on those media sockets, and the
// queues in which what they send waits for the host. The host owns every socket: the
// component only asks (through the queues) and is answered (through `intercept` and the
// TURN stream calls).
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor.h"
#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/endpoint/transmit.hpp"
#include "kelvor-ffi/status.hpp"
#include "kelvor-nat/nat/mappings.hpp"
#include "kelvor-nat/relay/relays.hpp"

namespace kelvor {
class KeySource;
class MediaEngine;
class UserAgentPort;
namespace ua {
class UserAgent;
}
}  // namespace kelvor

namespace kelvor::ffi {

struct Delivery;
struct StackState;

// The TURN server a stack relays through, as its settings named it. The password is
// not here: it stays in the stack's wiping buffer and in the relays' own.
struct TurnSetting {
    SocketAddr server;
    std::string server_text;
    std::string username;
    relay::Transport transport = relay::Transport::Udp;
};

// What a stack's configuration says of NAT traversal.
struct NatSetting {
    std::vector<SocketAddr> servers;  // the STUN server first, then its fall-backs; empty: off
    std::optional<TurnSetting> turn;
};
Checked<NatSetting> read_nat_setting(const kelvor_stack_config_t& config, bool has_password);

// An address list: split at commas, each entry trimmed of white space and an IP literal
// with a port; an empty text is an empty list.
Checked<std::vector<SocketAddr>> read_address_list(std::string_view name, std::string_view text);

// One datagram, or one write on a TURN connection, for kelvor_stack_poll_stun.
struct StunOut {
    std::vector<std::uint8_t> bytes;
    SocketAddr destination;
    SocketAddr source;  // the media socket to send from, or whose TURN connection to write on
    std::uint32_t protocol = KELVOR_TRANSPORT_UDP;
};

// A socket's mapping and relay as the network test reads them.
struct NatTested {
    enum class Mapping : std::uint8_t { NotTested, Public, Failed, Waiting };
    enum class Relay : std::uint8_t { None, Allocating, Allocated, Failed };
    Mapping mapping = Mapping::NotTested;
    std::optional<SocketAddr> public_address;
    Relay relay = Relay::None;
};

class Nat {
public:
    // Media sockets mapped at once; a host that maps without unmapping is refused past this.
    static constexpr std::size_t max_media_sockets = 256;
    // Requests of signalling sockets and relay traffic waiting for the host; past these
    // the oldest goes and is counted (a request is asked again anyway).
    static constexpr std::size_t max_signalling_queue = 256;
    static constexpr std::size_t max_relay_queue = 1024;
    // Relay outcomes and stream requests waiting for the run step.
    static constexpr std::size_t max_pending_events = 256;
    static constexpr std::size_t max_released = 64;

    // The first server is asked first, the rest are its fall-backs in order. `password`
    // is read only when `turn` is given, and copied into the relays' wiping storage.
    Nat(std::span<const SocketAddr> servers, const std::optional<TurnSetting>& turn,
        std::span<const std::uint8_t> password, KeySource& keys);

    const std::optional<TurnSetting>& turn() const { return turn_; }

    // ---- Signalling sockets ----
    void bound(std::uint32_t transport, TransportProtocol protocol, const SocketAddr& local, Instant now);
    std::optional<SocketAddr> signalling_socket(std::uint32_t transport) const;
    std::optional<std::uint32_t> signalling_transport(const SocketAddr& local) const;
    // Every signalling socket with a learned public address: (transport, local, public).
    std::vector<std::tuple<std::uint32_t, SocketAddr, SocketAddr>> learned_signalling() const;
    // The user agent's accounts advertise what each signalling socket has learned.
    void contacts_changed(ua::UserAgent& agent, Instant now);

    // ---- What arrives and what leaves ----
    // True when the datagram was the TURN server's or a STUN answer for `local`.
    bool intercept(const SocketAddr& local, const SocketAddr& from, nat::stun::Bytes bytes, Instant now);
    std::optional<Transmit> next_signalling();
    // The head of the STUN queue, else of the relay queue; it stays until `pop`.
    const StunOut* head();
    void pop();

    // ---- Media sockets ----
    Checked<> map_media(const SocketAddr& local, Instant now);
    bool mapped(const SocketAddr& local) const { return media_.contains(local); }
    void unmap(const SocketAddr& local, Instant now);
    void spent(const SocketAddr& local, Instant now);
    bool waiting(const SocketAddr& local) const;
    // The STUN server has not answered for the socket yet.
    bool asking(const SocketAddr& local) const;
    // The socket's TURN allocation has not been answered yet.
    bool relay_waiting(const SocketAddr& local) const { return relays_ && relays_->pending(local); }
    NatTested tested(const SocketAddr& local) const;
    std::optional<SocketAddr> public_address(const SocketAddr& local) const { return mappings_.public_address(local); }

    // ---- Calls that wait for what their socket learns ----
    // A call's description names the socket. A call that trickles its candidates, on a
    // socket still waiting for its STUN or TURN answer, waits on the socket until the run
    // step hands it the answer. Otherwise a trickling call's candidates are complete now,
    // and the socket is spent.
    void described(MediaEngine& media, UserAgentPort& port, const SocketAddr& local, std::uint32_t call,
                   bool trickles, Instant now);
    // The run step's turn: each waiting call is offered its socket's public address once
    // learnt and its relay once allocated; when the socket waits for nothing more, or the
    // call has ended, the call stops waiting (told its candidates are complete when it
    // still runs) and the socket is spent. `last`: nothing more will come, and every call
    // stops waiting.
    void serve_waiting(MediaEngine& media, UserAgentPort& port, Instant now, bool last = false);
    bool call_waits_on(const SocketAddr& local) const;

    // ---- Relays lent to calls ----
    // A ready relay of the socket, which the call gives back when it ends, or lets go of
    // with its deallocation (the loan ends with the last handle on the relay).
    std::shared_ptr<relay::Relay> take_relay(const SocketAddr& local);
    // Kept until the next run step's take back.
    void give_back(relay::Relay relay);
    // A relay a call let go of: at the next take back its socket deletes the allocation.
    void retire(relay::Relay relay);
    void take_back(Instant now);
    // Whether the socket's relay is still a call's, or its deletion from the socket still
    // waits for the TURN server's answer: the host keeps a socket it gave back open until
    // neither holds.
    bool releasing(const SocketAddr& local) const;

    // ---- TURN connections of media sockets (TCP or TLS) ----
    bool stream_waiting(const SocketAddr& local) const { return stream_waiting_.contains(local); }
    bool stream_open(const SocketAddr& local) const { return stream_open_.contains(local); }
    void turn_connected(const SocketAddr& local, Instant now);
    void turn_closed(const SocketAddr& local, Instant now);
    // Whether the stack's relays took the bytes (false: they are for the call the
    // socket's relay is lent to), or the framing error's sentence when they broke the
    // stream (the relay is lost).
    std::expected<bool, std::string> turn_receive(const SocketAddr& local, nat::stun::Bytes bytes, Instant now);
    // A connection whose bytes broke a call's framing: it is forgotten, as a closed one.
    void turn_broken(const SocketAddr& local, Instant now);
    // A datagram a call's ICE agent sends from the media socket before its session runs.
    void carry_datagram(std::vector<std::uint8_t> bytes, const SocketAddr& destination, const SocketAddr& local);
    // Bytes a call leaves on the socket's TURN connection, after the relays' own.
    void carry_stream(std::vector<std::uint8_t> bytes, const SocketAddr& destination, const SocketAddr& local);

    // ---- Servers ----
    void replace_servers(std::span<const SocketAddr> servers, Instant now);

    // ---- The run step ----
    // The stack made its requests before the host's clock was read (at its creation,
    // which reads no clock): the first run step times them from its own reading, so that
    // a host whose clock stands far past 0 by then does not see them sent again at once.
    void before_first_reading() { first_reading_due_ = true; }
    void handle_timeout(Instant now);
    std::optional<Instant> poll_timeout() const;
    // The mapping, relay and stream events in the order produced, as deliveries.
    void events(StackState& state, std::uint64_t stack, Instant now, std::vector<Delivery>& out);

    std::uint64_t dropped() const { return dropped_; }

private:
    void sort();
    void forget_signalling(std::uint32_t transport);
    void request_stream(std::uint32_t state, const SocketAddr& local);
    void drop_relay_traffic(const SocketAddr& local);
    template <class T>
    void bounded_push(std::deque<T>& queue, T value, std::size_t limit);

    nat::Mappings mappings_;
    std::optional<relay::Relays> relays_;
    std::optional<TurnSetting> turn_;

    std::map<std::uint32_t, SocketAddr> signalling_;
    std::set<SocketAddr, nat::SocketAddrLess> media_;
    std::set<SocketAddr, nat::SocketAddrLess> stream_waiting_;
    std::set<SocketAddr, nat::SocketAddrLess> stream_open_;

    std::deque<Transmit> signalling_queue_;
    std::deque<StunOut> stun_queue_;
    std::deque<StunOut> relay_queue_;
    // (state, socket): 1 open, 2 close.
    std::deque<std::pair<std::uint32_t, SocketAddr>> stream_requests_;
    // Connections that closed before they opened: their relay failed.
    std::deque<SocketAddr> never_opened_;
    // Forgets the socket's TURN connection and asks the host to close it.
    void close_stream(const SocketAddr& local);
    std::vector<relay::Relay> given_back_;
    std::vector<relay::Relay> retired_;
    // Sockets whose relay a call holds, each with a watch on the lent relay: their TURN
    // connection carries that call's media, so letting the socket go leaves the connection
    // open until the relay comes back or the call lets go of it.
    std::map<SocketAddr, std::weak_ptr<relay::Relay>, nat::SocketAddrLess> lent_;
    // Calls waiting on their socket's answers: a call once per mapped socket it described
    // (the call table and the mapped sockets bound them), each leaving at the first run
    // step after its call ended.
    struct WaitingCall {
        SocketAddr socket;
        std::uint32_t call = 0;
        bool address_offered = false;
        bool relay_offered = false;
    };
    std::vector<WaitingCall> waiting_calls_;
    // Media sockets whose relay was given up lately: the TURN server's last words to
    // them (the answer to the deallocation) are expected, and taken without a word.
    std::deque<SocketAddr> released_;
    std::uint64_t dropped_ = 0;
    bool first_reading_due_ = false;
};

// The run step's part: timers before the drain, events after it, and the deadline.
void nat_timers(StackState& state, Instant now);
void nat_events(StackState& state, std::uint64_t stack, Instant now, std::vector<Delivery>& out);
std::optional<Instant> nat_deadline(const StackState& state);

}  // namespace kelvor::ffi
