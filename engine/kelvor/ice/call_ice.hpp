#pragma once
// The ICE of one call: this end's description (`LocalIce`: credentials, candidates,
// role and flags), the running ICE made from it when the call's media starts (`Ice`:
// a full agent or an ICE-lite responder) and the session's view of that ICE
// (`session_agent`). The call's datagrams, the far end's trickled candidates and the
// instant all come in from the caller; nothing here reads a clock or a socket.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-media/error/media_error.hpp"
#include "kelvor-nat/ice/agent.hpp"
#include "kelvor-nat/ice/lite.hpp"
#include "kelvor-nat/relay/relays.hpp"
#include "kelvor/session/ports.hpp"

namespace kelvor::engine {
struct LocalIce;
}

namespace kelvor::ice {

using nat::ice::Candidate;
using nat::ice::Credentials;
using nat::ice::IceAgent;
using nat::ice::IceRole;
using nat::ice::LiteAgent;

class Ice;

// Fresh credentials from one block of `keys`: 8 characters of user fragment and 24 of
// password, each a byte's low 6 bits read in the base64 alphabet.
std::expected<Credentials, error::MediaError> draw_credentials(KeySource& keys);
// The first eight bytes of a fresh block, big-endian.
std::uint64_t draw_tie_breaker(KeySource& keys);

// A call's full agent with one stream of one component on the call's socket, gathered
// at once, with the socket's public address as a server-reflexive candidate.
struct NewAgent {
    IceAgent agent;
    std::size_t stream = 0;
};
std::expected<NewAgent, error::MediaError> new_agent(const Credentials& credentials, IceRole role,
                                                     std::uint64_t tie_breaker, const SocketAddr& socket,
                                                     const std::optional<SocketAddr>& public_address, bool trickle,
                                                     Instant now);

// Whether `datagram` is a Binding request to these credentials, signed with their password.
bool signed_for(std::span<const std::uint8_t> datagram, const Credentials& credentials);

// This end's ICE description of one call.
struct LocalIce {
    Credentials credentials;
    std::vector<Candidate> candidates;
    std::optional<SocketAddr> public_address;
    std::uint64_t tie_breaker = 0;
    IceRole role = IceRole::Controlling;
    bool lite = false;
    bool complete = true;
    codec::TrickleMode trickle = codec::TrickleMode::Off;

    // The running ICE: a lite responder, or a full agent whose transaction ids come
    // from a key source of its own seeded with `seed`.
    std::expected<Ice, error::MediaError> agent(const SocketAddr& socket, std::span<const std::uint8_t, 32> seed,
                                                Instant now) const;
    // A trickle fragment with the credentials and every candidate.
    std::string frag(std::optional<std::string_view> mid) const;
    // Appends the candidates not known yet; whether any was.
    bool merge(const std::vector<Candidate>& more);
    // The description of an ICE restart: new credentials, the given candidates (else
    // the old ones), complete.
    std::expected<LocalIce, error::MediaError> restarted(KeySource& keys,
                                                         std::optional<std::vector<Candidate>> given) const;
    // The lines the descriptions write.
    engine::LocalIce lines() const;
};

// A check that reached a lite responder for credentials it does not use yet.
struct EarlyCheck {
    std::vector<std::uint8_t> bytes;
    SocketAddr source;
    Instant arrived;
};

// What the running ICE made of one datagram.
struct Arrival {
    enum class Kind : std::uint8_t { Media, Consumed, NotMine };
    Kind kind = Kind::NotMine;
    std::span<const std::uint8_t> payload;
    // Media a TURN relay carried: the peer it came from (the datagram's source is the server).
    std::optional<SocketAddr> peer;
};

// A media socket's relay lent to a call, shared by the ICE agents of the call's forked
// branches: the first agent made takes the relay, later ones hold the same allocation.
struct LentRelay {
    // As lent; once an agent took it (`shared` set), only a sign that the call kept it.
    std::shared_ptr<relay::Relay> relay;
    std::optional<nat::ice::full::shared::SharedRelay> shared;  // from then on
};

// A relay the call's ICE could not take, given back with the reason.
struct RelayRefusal {
    error::MediaError error;
    relay::Relay relay;
};

// The ICE-lite responder of a call.
struct Lite {
    static constexpr std::size_t max_answers = 256;
    static constexpr std::size_t max_rejects = 128;
    static constexpr std::size_t max_early = 32;
    static constexpr Duration early_life = Duration::from_millis(39'500);

    Lite(LiteAgent agent, SocketAddr local) : agent(std::move(agent)), local(local) {}

    LiteAgent agent;
    SocketAddr local;
    std::deque<std::pair<SocketAddr, std::vector<std::uint8_t>>> transmits;
    std::uint64_t dropped = 0;
    std::deque<EarlyCheck> early;
    std::optional<Credentials> awaited;
    std::optional<std::pair<SocketAddr, SocketAddr>> route;
    std::optional<std::pair<SocketAddr, SocketAddr>> route_update;

    void answer(const SocketAddr& socket, const SocketAddr& source, std::span<const std::uint8_t> bytes);
    void replay(const SocketAddr& socket, Instant now);
};

// A full agent with its own key source.
struct Running {
    IceAgent agent;
    KeySource keys;
    std::size_t stream = 0;
    // Two transaction ids per block, until the agent holds all it wants.
    void top_up();
};

// The running ICE of one call.
class Ice {
public:
    Ice(std::unique_ptr<Running> running, SocketAddr socket) : agent_(std::move(running)), socket_(socket) {}
    Ice(std::unique_ptr<Lite> lite, SocketAddr socket) : agent_(std::move(lite)), socket_(socket) {}

    Running* running() { return holds<Running>(); }
    const Running* running() const { return holds<Running>(); }
    Lite* lite() { return holds<Lite>(); }
    const Lite* lite() const { return holds<Lite>(); }
    const SocketAddr& socket() const { return socket_; }
    const std::optional<SocketAddr>& stream_server() const { return stream_server_; }

    Arrival handle_datagram(const SocketAddr& socket, const SocketAddr& source, std::span<const std::uint8_t> bytes,
                            Instant now);
    std::expected<void, error::MediaError> trickle_remote(const Credentials& credentials,
                                                          const std::vector<Candidate>& candidates,
                                                          bool end_of_candidates, Instant now);
    // Lets go of the agent's relays: every datagram it still has to send, in order, and
    // the UDP relays it held alone, whole, their allocations for this socket to delete.
    session::Leftovers release(Instant now);

    // The relay over the media socket's TCP or TLS connection to `stream_server`.
    bool push_stream(std::span<const std::uint8_t> bytes);
    std::expected<bool, nat::turn::FrameError> next_stream_frame(std::vector<std::uint8_t>& frame, Instant now);
    nat::ice::Claim claims_stream_frame(std::span<const std::uint8_t> frame) const;
    Arrival take_stream_frame(std::span<const std::uint8_t> frame, Instant now);
    void stream_closed(Instant now);
    // The media socket's relay joins a full agent as a relayed candidate, before the
    // far end's candidates are paired or while the agent still trickles.
    std::expected<void, RelayRefusal> add_relay(relay::Relay relay, Instant now);
    // The relay a call was lent: taken by this agent when no branch's agent took it
    // yet, else held together with the agents that did. Refused, it stays lent.
    std::expected<void, error::MediaError> add_relay(LentRelay& lent, Instant now);

private:
    template <class T>
    T* holds() const {
        auto* p = std::get_if<std::unique_ptr<T>>(&agent_);
        return p != nullptr ? p->get() : nullptr;
    }

    std::variant<std::unique_ptr<Running>, std::unique_ptr<Lite>> agent_;
    SocketAddr socket_;
    std::optional<SocketAddr> stream_server_;
};

// The session's view of a call's ICE, once the far end's description is known: a full
// agent is told the far end's ICE (`remote`, from its description's first live section)
// before it is handed over. None for a full agent when the far end described no ICE.
std::expected<std::unique_ptr<session::IceAgent>, error::MediaError> session_agent(
    Ice ice, const std::optional<nat::ice::RemoteIce>& remote, Instant now);

}  // namespace kelvor::ice
