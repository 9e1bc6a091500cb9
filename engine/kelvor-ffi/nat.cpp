// NAT mappings and STUN servers: the stack's NAT component, the reading of its settings,
// its part of the run step, and the functions through which the host carries its STUN
// requests and answers.
#include "kelvor-ffi/nat.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "kelvor-base/text.hpp"
#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-ffi/call_relays.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor::ffi {
namespace {

// Strips blanks from both ends without copying, so the result points into the caller's text. Text
// made of blanks alone comes back empty.
std::string_view nat_trimmed(std::string_view s) {
    constexpr std::string_view space = " \t\r\n";
    while (!s.empty() && space.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && space.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// Translates the relay component's transport into the interface's number. The return after the
// switch covers a value outside the enumeration, which would otherwise run off the end of the
// function.
std::uint32_t stream_protocol(relay::Transport t) {
    switch (t) {
        case relay::Transport::Udp: return KELVOR_TRANSPORT_UDP;
        case relay::Transport::Tcp: return KELVOR_TRANSPORT_TCP;
        case relay::Transport::Tls: return KELVOR_TRANSPORT_TLS;
    }
    return KELVOR_TRANSPORT_UDP;
}

template <class Arm>
void arm(Delivery& d, const Arm& value) {
    // The payload is a fixed block of bytes shared by all kinds of event, so a record that outgrew
    // it must stop the build before memcpy could write past its end.
    static_assert(sizeof(Arm) <= sizeof(d.record.payload.bytes));
    // A bytewise copy carries the record's text pointers along unchanged. The text they point at
    // must therefore belong to the delivery, which is why the callers pass strings through d.own
    // first.
    std::memcpy(d.record.payload.bytes, &value, sizeof(Arm));
}

// Absent text is reported as a null pointer with length 0, so a host need not deal with a non-null
// pointer to nothing. The text itself is not copied.
void nat_set_text(const char*& ptr, std::size_t& len, std::string_view text) {
    ptr = text.empty() ? nullptr : text.data();
    len = text.size();
}

// Starts an event with its envelope filled in and leaves the payload to arm. The reference points
// into the vector and may dangle as soon as another delivery is added, so each event is finished
// before the next one is begun.
Delivery& add_delivery(std::vector<Delivery>& out, std::uint64_t stack, std::uint32_t kind) {
    Delivery& d = out.emplace_back();
    d.record.size = sizeof(kelvor_event_t);
    d.record.stack = stack;
    d.record.kind = kind;
    return d;
}

// How many accounts' Contact a readdress moved, told by what their Contact reads.
std::uint32_t readdress(ua::UserAgent& agent, std::uint32_t transport, std::vector<SocketAddr> olds,
                        const SocketAddr& to, Instant now) {
    // The accounts and their Contacts are read before the agent changes anything and compared by
    // position afterwards. With three accounts of which two have a Contact that changes, the
    // answer is 2; an account whose Contact reads the same as before is not counted.
    const std::vector<ua::AccountId> accounts = agent.accounts();
    std::vector<std::string> before;
    before.reserve(accounts.size());
    for (ua::AccountId id : accounts) before.push_back(agent.referral_contact(id, now));
    agent.readdress(TransportId{transport}, olds, to, now);
    std::uint32_t moved = 0;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        if (agent.referral_contact(accounts[i], now) != before[i]) ++moved;
    }
    return moved;
}

// The shared refusal of the functions that need a Nat when the stack has none. It is handed back
// as a plain Refusal for the caller to wrap in std::unexpected.
Refusal nat_off() {
    return Refusal{status::wrong_state,
                   "this stack asks no STUN server: it was created with nat other than KELVOR_NAT_STUN"};
}

}  // namespace

// Reads a comma separated list into addresses, keeping their order, which later decides which
// server comes first. Empty text is an empty list and no error. A single entry that does not parse
// refuses the whole list, so callers never work with part of one.
Checked<std::vector<SocketAddr>> read_address_list(std::string_view name, std::string_view text) {
    std::vector<SocketAddr> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (std::size_t index = 0;; ++index) {
        const auto comma = text.find(',', start);
        const std::string_view entry =
            nat_trimmed(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        auto address = parse_address(entry);
        if (!address) {
            return invalid(std::string(name) + " entry " + std::to_string(index) + " is " + quoted(entry) +
                           ", which is not an address and a port; the list is host:port addresses separated by "
                           "commas, and resolving a name is the application's");
        }
        out.push_back(*address);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Checks the STUN and TURN settings against each other before a Nat is built from them. A setting
// with servers in it has nat equal to KELVOR_NAT_STUN, and one with turn in it has servers as
// well. The Nat constructor takes the first server without checking that there is one, so it
// relies on this.
Checked<NatSetting> read_nat_setting(const kelvor_stack_config_t& config, bool has_password) {
    NatSetting setting;
    auto server = read_text("stun_server", config.stun_server, config.stun_server_len);
    if (!server) return std::unexpected(std::move(server.error()));
    auto fallbacks_text = read_text("stun_fallbacks", config.stun_fallbacks, config.stun_fallbacks_len);
    if (!fallbacks_text) return std::unexpected(std::move(fallbacks_text.error()));
    auto fallbacks = read_address_list("stun_fallbacks", fallbacks_text->value_or(std::string_view{}));
    if (!fallbacks) return std::unexpected(std::move(fallbacks.error()));
    if (!*server && !fallbacks->empty()) {
        return invalid("stun_fallbacks names servers to turn to and stun_server names none to turn from: the first "
                       "server goes in stun_server");
    }
    // The nat value and the server have to agree in both directions: asking for STUN without a
    // server is refused, and so is a server under 0 or 1, where it would be silently ignored. A
    // nat of 3 or more passes this step and is caught by the range check after it.
    if (!*server) {
        if (config.nat == KELVOR_NAT_STUN) return invalid("nat is KELVOR_NAT_STUN and stun_server names no server to ask");
    } else if (config.nat == KELVOR_NAT_DEFAULT || config.nat == KELVOR_NAT_OFF) {
        return invalid("stun_server names a server and nat does not ask one: set nat to KELVOR_NAT_STUN, or leave "
                       "stun_server out");
    }
    if (config.nat > KELVOR_NAT_STUN) {
        return invalid("nat is " + std::to_string(config.nat) +
                       ", and nat is 0 for the default, 1 for off or 2 for STUN");
    }
    if (*server) {
        auto primary = parse_address(**server);
        if (!primary) {
            return invalid("stun_server is " + quoted(**server) +
                           ", which is not an address and a port; resolving a name is the application's, as it is "
                           "for registrar_address");
        }
        // The primary goes in first and the fallbacks follow in their given order, because the
        // constructor treats the front of the list as the server to start with.
        setting.servers.push_back(*primary);
        for (const SocketAddr& a : *fallbacks) setting.servers.push_back(a);
    }

    // TURN.
    auto turn_server = read_text("turn_server", config.turn_server, config.turn_server_len);
    if (!turn_server) return std::unexpected(std::move(turn_server.error()));
    auto username = read_text("turn_username", config.turn_username, config.turn_username_len);
    if (!username) return std::unexpected(std::move(username.error()));
    // Checked even when no TURN server is named, so that an unknown number is reported as such and
    // not as a setting without a server.
    if (config.turn_transport > KELVOR_TRANSPORT_TLS) {
        return invalid("turn_transport is " + std::to_string(config.turn_transport) +
                       ", and a TURN server is reached over KELVOR_TRANSPORT_UDP, KELVOR_TRANSPORT_TCP or "
                       "KELVOR_TRANSPORT_TLS (RFC 8656 §3.1), or zero for UDP");
    }
    if (!*turn_server) {
        // Any leftover TURN setting without a server is refused, so that a forgotten turn_server
        // does not quietly become a stack without relays. With none of them set the STUN part is
        // the whole answer.
        if (*username || has_password || config.turn_transport != 0) {
            return invalid("turn_username, turn_password or turn_transport is set and turn_server names no server "
                           "to use them with");
        }
        return setting;
    }
    if (config.nat != KELVOR_NAT_STUN) {
        return invalid("turn_server names a server and nat is not KELVOR_NAT_STUN: a relay is allocated for the media "
                       "sockets kelvor_stack_nat_map names, which is KELVOR_NAT_STUN's");
    }
    auto turn_address = parse_address(**turn_server);
    if (!turn_address) {
        return invalid("turn_server is " + quoted(**turn_server) +
                       ", which is not an address and a port; resolving a name is the application's, as it is for "
                       "stun_server");
    }
    // has_password is tested first, so the password's pointer and length are not read when the
    // caller says there is none.
    const bool password_text =
        has_password && is_utf8(std::string_view(reinterpret_cast<const char*>(config.turn_password),
                                                 config.turn_password_len));
    if (!*username || !password_text) {
        return invalid("turn_server needs turn_username and turn_password, the password as UTF-8: a TURN server "
                       "that relays for anyone is one somebody else is already using");
    }
    TurnSetting turn;
    turn.server = *turn_address;
    // The text as the host wrote it is kept beside the parsed address, because the stream events
    // hand it back for the host to connect to.
    turn.server_text = std::string(**turn_server);
    turn.username = std::string(**username);
    // Zero falls through to UDP here, which agrees with the refusal text above. Larger numbers
    // than KELVOR_TRANSPORT_TLS have already been turned away.
    turn.transport = config.turn_transport == KELVOR_TRANSPORT_TCP   ? relay::Transport::Tcp
                     : config.turn_transport == KELVOR_TRANSPORT_TLS ? relay::Transport::Tls
                                                                     : relay::Transport::Udp;
    setting.turn = std::move(turn);
    return setting;
}

// ---- The component ----

Nat::Nat(std::span<const SocketAddr> servers, const std::optional<TurnSetting>& turn,
         std::span<const std::uint8_t> password, KeySource& keys)
    : mappings_(servers.front(), keys.block()), turn_(turn) {
    for (const SocketAddr& s : servers.subspan(1)) mappings_.add(s);
    if (turn_) {
        // Taken from the member and not from the parameter, so the bytes handed to the relay
        // component below lie in storage that this object owns.
        const auto& name = turn_->username;
        relays_.emplace(turn_->server, turn_->transport,
                        nat::stun::Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), password,
                        keys.block());
    }
}

template <class T>
void Nat::bounded_push(std::deque<T>& queue, T value, std::size_t limit) {
    if (queue.size() >= limit) {
        queue.pop_front();
        ++dropped_;
    }
    queue.push_back(std::move(value));
}

// Lets go of a signalling transport and of the requests queued for it. A number that is not
// tracked is ignored.
void Nat::forget_signalling(std::uint32_t transport) {
    auto it = signalling_.find(transport);
    if (it == signalling_.end()) return;
    // Copied out before the erase, which destroys the entry the iterator refers to.
    const SocketAddr local = it->second;
    signalling_.erase(it);
    // One address can be in both tables. While it is also a media socket its mapping is still
    // wanted, so it is kept.
    if (!media_.contains(local)) mappings_.forget(local);
    std::erase_if(signalling_queue_, [&](const Transmit& t) { return t.transport.value == transport; });
}

// Called when a transport is bound or bound again. A changed address drops the old mapping, a
// protocol other than UDP ends tracking, an unchanged UDP socket is asked about again, and a new
// one starts a mapping.
void Nat::bound(std::uint32_t transport, TransportProtocol protocol, const SocketAddr& local, Instant now) {
    if (auto it = signalling_.find(transport); it != signalling_.end() && !(it->second == local)) {
        forget_signalling(transport);
    }
    if (protocol.kind != TransportProtocol::Udp) {
        forget_signalling(transport);
        sort();
        return;
    }
    if (auto it = signalling_.find(transport); it != signalling_.end()) {
        mappings_.ask_again(local, now);
        sort();
        return;
    }
    // The same socket under another number moves to this one.
    for (auto it = signalling_.begin(); it != signalling_.end(); ++it) {
        if (it->second == local) {
            signalling_.erase(it);
            // The erase has invalidated the iterator, so the loop must end here. One match is
            // enough, since this step keeps an address from standing under two numbers.
            break;
        }
    }
    signalling_.emplace(transport, local);
    mappings_.map(local, false, now);
    sort();
}

std::optional<SocketAddr> Nat::signalling_socket(std::uint32_t transport) const {
    auto it = signalling_.find(transport);
    if (it == signalling_.end()) return std::nullopt;
    return it->second;
}

// The reverse lookup: which signalling transport owns this address, if any. Other methods use it
// to tell signalling sockets from media sockets, and its first match is the only one because bound
// does not leave an address under two numbers.
std::optional<std::uint32_t> Nat::signalling_transport(const SocketAddr& local) const {
    for (const auto& [number, socket] : signalling_) {
        if (socket == local) return number;
    }
    return std::nullopt;
}

// Lists transport number, local address and public address for the signalling sockets whose public
// address is known; those still waiting are left out. The tuples are copies, so they can be used
// after this object is gone.
std::vector<std::tuple<std::uint32_t, SocketAddr, SocketAddr>> Nat::learned_signalling() const {
    std::vector<std::tuple<std::uint32_t, SocketAddr, SocketAddr>> out;
    for (const auto& [number, socket] : signalling_) {
        if (auto seen = mappings_.public_address(socket)) out.emplace_back(number, socket, *seen);
    }
    return out;
}

// Moves Contacts that name a local signalling address to the public address already learned for
// it. Sockets without an answer yet are untouched.
void Nat::contacts_changed(ua::UserAgent& agent, Instant now) {
    for (const auto& [number, local, seen] : learned_signalling()) agent.readdress(TransportId{number}, {local}, seen, now);
}

// Empties the STUN and TURN components into the queues the host reads. Requests from a signalling
// socket go out with that transport's own traffic, other STUN requests wait in stun_queue_ and
// relay traffic in relay_queue_. Methods that make a component produce something end with this
// call, and next_signalling and head run it before they look.
void Nat::sort() {
    while (auto d = mappings_.poll_transmit()) {
        if (auto number = signalling_transport(d->socket)) {
            Transmit t{d->server, std::nullopt,
                       Payload::copy_of(std::string_view(reinterpret_cast<const char*>(d->bytes.data()),
                                                         d->bytes.size())),
                       TransportId{*number}, TransportProtocol(TransportProtocol::Udp)};
            bounded_push(signalling_queue_, std::move(t), max_signalling_queue);
            continue;
        }
        // Only the newest request of a socket waits: an older one is already stale.
        std::erase_if(stun_queue_, [&](const StunOut& o) { return o.source == d->socket; });
        // Holds at most one entry for each socket because of the erase before it, so this queue
        // needs no limit. A socket asked about twice before the host polls yields one request, the
        // second.
        stun_queue_.push_back(StunOut{std::move(d->bytes), d->server, d->socket, KELVOR_TRANSPORT_UDP});
    }
    if (relays_) {
        while (auto d = relays_->poll_transmit()) {
            bounded_push(relay_queue_, StunOut{std::move(d->bytes), d->server, d->socket, stream_protocol(d->transport)},
                         max_relay_queue);
        }
    }
}

// Offers a datagram to the relays first and to the mappings second, and tells whether it was
// consumed. Anything the two produce in reply is queued at once.
bool Nat::intercept(const SocketAddr& local, const SocketAddr& from, nat::stun::Bytes bytes, Instant now) {
    const bool taken = (relays_ && relays_->receive(local, from, bytes, now)) || mappings_.receive(local, from, bytes, now);
    if (taken) {
        sort();
        return true;
    }
    // A datagram that neither component took still counts as taken when it comes from the TURN
    // server to a socket whose relay was recently released: late answers are swallowed here and
    // are not reported as foreign traffic.
    return turn_ && from == turn_->server && std::ranges::find(released_, local) != released_.end();
}

std::optional<Transmit> Nat::next_signalling() {
    sort();
    if (signalling_queue_.empty()) return std::nullopt;
    Transmit t = std::move(signalling_queue_.front());
    signalling_queue_.pop_front();
    return t;
}

// Shows the next request without removing it, STUN before relay traffic, so that a host with too
// small a buffer can try again. The pointer refers into a queue and is good only until that queue
// changes.
const StunOut* Nat::head() {
    sort();
    if (!stun_queue_.empty()) return &stun_queue_.front();
    if (!relay_queue_.empty()) return &relay_queue_.front();
    return nullptr;
}

// Must choose between the queues in the same order as head. It does not call sort, because a STUN
// request arriving between the two calls would take the front and be removed in place of the entry
// just copied out.
void Nat::pop() {
    if (!stun_queue_.empty()) {
        stun_queue_.pop_front();
    } else if (!relay_queue_.empty()) {
        relay_queue_.pop_front();
    }
}

// Records a wish for the host to open or close a connection to the TURN server. It becomes a
// KELVOR_EVENT_KIND_TURN_STREAM event the next time events runs; past max_pending_events the
// oldest wish is lost.
void Nat::request_stream(std::uint32_t state, const SocketAddr& local) {
    bounded_push(stream_requests_, std::pair{state, local}, max_pending_events);
}

// Starts mapping a media socket and, with TURN, getting a relay for it. The exported function has
// already turned signalling sockets away.
Checked<> Nat::map_media(const SocketAddr& local, Instant now) {
    // The limit applies to new sockets only. One that is already mapped may be mapped again when
    // the table is full, because it takes no further place.
    if (!media_.contains(local) && media_.size() >= max_media_sockets) {
        return refuse(status::exhausted, "this stack already maps " + std::to_string(max_media_sockets) +
                                             " media sockets: unmap one no call uses any longer first");
    }
    // The socket is in use again, so traffic from the TURN server must no longer be swallowed as a
    // late answer.
    std::erase(released_, local);
    media_.insert(local);
    mappings_.map(local, true, now);
    if (relays_) {
        // Over TCP or TLS an allocation needs a connection that the host opens, so a request for
        // one goes out and turn_connected allocates later. The insert result keeps a second
        // mapping of the same socket from asking twice. Over UDP, or with the connection already
        // open, allocation starts at once.
        if (turn_->transport != relay::Transport::Udp && !stream_open_.contains(local)) {
            if (stream_waiting_.insert(local).second) request_stream(KELVOR_TURN_STREAM_OPEN, local);
        } else {
            relays_->allocate(local, now);
        }
    }
    sort();
    return {};
}

void Nat::drop_relay_traffic(const SocketAddr& local) {
    std::erase_if(relay_queue_, [&](const StunOut& o) { return o.source == local; });
}

void Nat::unmap(const SocketAddr& local, Instant now) {
    // A deletion under way still goes: the host keeps the socket open for it.
    if (media_.contains(local) && !(relays_ && relays_->releasing(local))) drop_relay_traffic(local);
    // Giving a socket up by hand follows the same rules as a call being done with it: if a call
    // still waits on the socket, it stays until serve_waiting settles that call.
    spent(local, now);
}

// Lets a socket go once nothing needs it. It returns without effect while the address is a
// signalling socket or a call still waits for its answers, so callers may call it freely and the
// last one to finish does the work.
void Nat::spent(const SocketAddr& local, Instant now) {
    if (signalling_transport(local) || call_waits_on(local)) return;
    media_.erase(local);
    mappings_.forget(local);
    std::erase_if(stun_queue_, [&](const StunOut& o) { return o.source == local; });
    if (relays_) {
        // Remembers the socket so that intercept can swallow the server's late answers. It is
        // listed once, and the oldest is forgotten when max_released is reached.
        if (relays_->holds(local) && std::ranges::find(released_, local) == released_.end()) {
            if (released_.size() >= max_released) released_.pop_front();
            released_.push_back(local);
        }
        relays_->release(local, now);
        // While a call holds the relay, the call's traffic still needs the connection. take_back
        // closes it once the relay has come back or is gone.
        if (!lent_.contains(local)) close_stream(local);
    }
    sort();
}

void Nat::close_stream(const SocketAddr& local) {
    const bool open = stream_open_.erase(local) > 0;
    // Both erases are done before the test. Written inside the condition, || would skip the second
    // one whenever the first had removed something, and a stale entry could stay behind.
    const bool asked = stream_waiting_.erase(local) > 0;
    // Asked for only when there was a connection or a pending request for one, so the host is not
    // told to close something it never heard of, and a second call does nothing.
    if (open || asked) request_stream(KELVOR_TURN_STREAM_CLOSE, local);
}

// True while something may still arrive for the socket: a connection to the TURN server, an
// allocation or a STUN answer. asking below looks at the STUN answer alone.
bool Nat::waiting(const SocketAddr& local) const {
    if (stream_waiting_.contains(local)) return true;
    if (relays_ && relays_->pending(local)) return true;
    auto state = mappings_.state(local);
    return state && state->kind == nat::MappingState::Kind::Asking;
}

bool Nat::asking(const SocketAddr& local) const {
    auto state = mappings_.state(local);
    return state && state->kind == nat::MappingState::Kind::Asking;
}

// Describes how far a socket has come, for mapping and relay separately. A socket the mapping
// component does not know leaves the mapping at its initial value, and the relay part is filled in
// only for media sockets on a stack with TURN.
NatTested Nat::tested(const SocketAddr& local) const {
    NatTested t;
    if (auto state = mappings_.state(local)) {
        switch (state->kind) {
            case nat::MappingState::Kind::Public:
                t.mapping = NatTested::Mapping::Public;
                t.public_address = state->address;
                break;
            case nat::MappingState::Kind::Unanswered: t.mapping = NatTested::Mapping::Failed; break;
            case nat::MappingState::Kind::Asking: t.mapping = NatTested::Mapping::Waiting; break;
        }
    }
    if (relays_ && media_.contains(local)) {
        if (stream_waiting_.contains(local) || relays_->pending(local)) {
            t.relay = NatTested::Relay::Allocating;
        } else if (relays_->holds(local)) {
            t.relay = NatTested::Relay::Allocated;
        } else {
            // What remains when nothing is under way and no relay is held. A connection that
            // closed before it opened ends here, because turn_closed has removed it from the
            // waiting set.
            t.relay = NatTested::Relay::Failed;
        }
    }
    return t;
}

// Called once a call's session description names this socket. A call that can take candidates
// later is queued until the socket's answers are in; any other call has all it will get, so the
// socket is let go right away.
void Nat::described(MediaEngine& media, UserAgentPort& port, const SocketAddr& local, std::uint32_t call,
                    bool trickles, Instant now) {
    // Described again (rung, then answered) while it waits: the run step still owes it
    // the socket's answers, and declares its candidates complete after them.
    if (std::ranges::any_of(waiting_calls_, [&](const WaitingCall& w) { return w.call == call && w.socket == local; })) {
        return;
    }
    if (trickles && waiting(local)) {
        waiting_calls_.push_back(WaitingCall{local, call});
        return;
    }
    // A call without ICE, or one whose far end takes no trickled candidates, refuses
    // this; it has nothing more to hear either way.
    if (trickles) (void)media.end_of_candidates(port, CallHandle{call}, now);
    spent(local, now);
}

// Goes through the waiting calls in the run step, offers each one what has been learned since and
// finishes those with nothing left to wait for. With last set they are finished even though
// answers are outstanding, which is needed just before the Nat is destroyed.
void Nat::serve_waiting(MediaEngine& media, UserAgentPort& port, Instant now, bool last) {
    if (waiting_calls_.empty()) return;
    std::vector<SocketAddr> settled;
    std::erase_if(waiting_calls_, [&](WaitingCall& w) {
        const CallHandle call{w.call};
        // The call has ended in the meantime. It needs no candidates, but its socket still has to
        // be settled or it would stay mapped.
        if (media.record(call) == nullptr) {
            settled.push_back(w.socket);
            return true;
        }
        // The flags on the entry make each kind of candidate go out once, although this runs on
        // every step until the call is settled.
        if (!w.address_offered) {
            if (auto seen = mappings_.public_address(w.socket)) {
                w.address_offered = true;
                (void)media.trickle_public_address(port, call, *seen, now);
            }
        }
        // A relay over TCP or TLS stays with the socket, as at placement.
        if (!w.relay_offered && relays_ && turn_->transport == relay::Transport::Udp) {
            // The relay is taken out of the component, so no other call can be given it while this
            // one decides. The check on use_count afterwards tells whether the media engine kept a
            // share: 1 means that this function holds the sole one.
            if (auto taken = relays_->take(w.socket)) {
                w.relay_offered = true;
                auto lent = std::make_shared<relay::Relay>(std::move(*taken));
                (void)media.trickle_relay(port, call, lent, now);
                // Not kept: back to the socket at once, so that letting the socket go
                // releases it.
                if (lent.use_count() == 1) relays_->put_back(std::move(*lent), now);
                sort();
            }
        }
        // The end of candidates is declared after the last offer and not before, so a call with
        // its public address but a pending allocation stays in the list.
        if (waiting(w.socket) && !last) return false;
        (void)media.end_of_candidates(port, call, now);
        settled.push_back(w.socket);
        return true;
    });
    // Only once no call waits on it does spending the socket let it go.
    for (const SocketAddr& socket : settled) spent(socket, now);
}

bool Nat::call_waits_on(const SocketAddr& local) const {
    return std::ranges::any_of(waiting_calls_, [&](const WaitingCall& w) { return w.socket == local; });
}

// Lends the socket's relay to a call. The caller owns the shared pointer, and lent_ merely
// observes it, so the call's end shows here as an expired entry. Null means that there is no TURN
// or no relay ready to take.
std::shared_ptr<relay::Relay> Nat::take_relay(const SocketAddr& local) {
    if (!relays_) return nullptr;
    auto taken = relays_->take(local);
    if (!taken) return nullptr;
    auto lent = std::make_shared<relay::Relay>(std::move(*taken));
    lent_.insert_or_assign(local, lent);
    return lent;
}

// Returns a relay that can be used again. It waits in a list because putting it back needs the
// current time, which take_back has.
void Nat::give_back(relay::Relay relay) { given_back_.push_back(std::move(relay)); }

// Takes a relay that is to be deleted on the server, unlike one handed to give_back, which returns
// to its socket.
void Nat::retire(relay::Relay relay) { retired_.push_back(std::move(relay)); }

// Tells the host whether to keep the socket open: the deletion is under way, or a call still holds
// the relay and its deletion is yet to come.
bool Nat::releasing(const SocketAddr& local) const {
    if (!relays_) return false;
    if (relays_->releasing(local)) return true;
    auto it = lent_.find(local);
    return it != lent_.end() && !it->second.expired();
}

// Settles the relays that calls have let go of: those to delete, those to reuse and those that
// vanished with their call, in that order.
void Nat::take_back(Instant now) {
    std::vector<relay::Relay> back = std::move(given_back_);
    // A moved-from vector has no guaranteed contents, so it is cleared before it is used again.
    given_back_.clear();
    std::vector<relay::Relay> retired = std::move(retired_);
    retired_.clear();
    if (!relays_) return;
    for (relay::Relay& r : retired) {
        // Copied before the relay is moved away on the next line.
        const SocketAddr socket = r.socket;
        relays_->retire(std::move(r), now);
        // The server's last words to the socket, once the deletion is answered, are expected.
        if (std::ranges::find(released_, socket) == released_.end()) {
            if (released_.size() >= max_released) released_.pop_front();
            released_.push_back(socket);
        }
    }
    for (relay::Relay& r : back) {
        const SocketAddr socket = r.socket;
        // Erased here so that the last loop, which looks for expired loans, does not treat a relay
        // that did come back as one that vanished.
        lent_.erase(socket);
        if (r.transport != relay::Transport::Udp && !stream_open_.contains(socket)) {
            // Its connection is gone, and the allocation with it: nothing to keep or tell.
            continue;
        }
        relays_->put_back(std::move(r), now);
        if (!media_.contains(socket)) {
            // The socket was given up while a call held its relay: it goes now, and the
            // connection it was reached over with it.
            relays_->release(socket, now);
            if (released_.size() >= max_released) released_.pop_front();
            released_.push_back(socket);
            close_stream(socket);
        }
    }
    // A call that let go of its relay deleted the allocation itself: nothing comes back,
    // and a socket no call needs any more lets its connection go now.
    for (auto it = lent_.begin(); it != lent_.end();) {
        if (!it->second.expired()) {
            ++it;
            continue;
        }
        const SocketAddr socket = it->first;
        // The address was copied first because erase destroys the entry. The iterator it returns
        // is the next one, so this branch must not advance it as well.
        it = lent_.erase(it);
        if (!media_.contains(socket)) close_stream(socket);
    }
    sort();
}

// The host has opened the connection asked for in map_media. The socket is marked open before
// allocation, which could not begin until now.
void Nat::turn_connected(const SocketAddr& local, Instant now) {
    stream_waiting_.erase(local);
    stream_open_.insert(local);
    if (relays_) relays_->allocate(local, now);
    sort();
}

// The host reports a closed connection. If it never opened, the socket goes to never_opened_ and
// events reports a failed relay for it. If it was open, its loan, queued traffic and relay go with
// it. A socket in neither set is ignored, so a repeated report does no harm.
void Nat::turn_closed(const SocketAddr& local, Instant now) {
    if (stream_waiting_.erase(local) > 0) {
        bounded_push(never_opened_, SocketAddr(local), max_pending_events);
        return;
    }
    if (stream_open_.erase(local) == 0) return;
    lent_.erase(local);
    drop_relay_traffic(local);
    if (relays_) relays_->stream_closed(local, now);
    drop_relay_traffic(local);
    sort();
}

// Passes bytes from the TURN connection to the relays and tells whether they took them. False
// without an error also covers a stack that has no TURN. An error means that the stream can no
// longer be followed, so the connection is written off before the message is returned.
std::expected<bool, std::string> Nat::turn_receive(const SocketAddr& local, nat::stun::Bytes bytes, Instant now) {
    if (!relays_) return false;
    auto taken = relays_->receive_stream(local, bytes, now);
    if (!taken) {
        turn_broken(local, now);
        return std::unexpected(taken.error().message());
    }
    sort();
    return *taken;
}

// Ends a connection after unreadable data. Unlike turn_closed it has no case for one that never
// opened, since bytes have already arrived on it.
void Nat::turn_broken(const SocketAddr& local, Instant now) {
    stream_open_.erase(local);
    lent_.erase(local);
    if (relays_) relays_->stream_closed(local, now);
    drop_relay_traffic(local);
    sort();
}

void Nat::carry_datagram(std::vector<std::uint8_t> bytes, const SocketAddr& destination, const SocketAddr& local) {
    // Run first so that whatever the components have ready is queued ahead of this datagram and
    // the order of sending is kept.
    sort();
    bounded_push(relay_queue_, StunOut{std::move(bytes), destination, local, KELVOR_TRANSPORT_UDP}, max_relay_queue);
}

void Nat::carry_stream(std::vector<std::uint8_t> bytes, const SocketAddr& destination, const SocketAddr& local) {
    // Without a TURN connection over TCP or TLS there is no stream to put the bytes on, so they
    // are discarded.
    if (!turn_ || turn_->transport == relay::Transport::Udp) return;
    sort();
    bounded_push(relay_queue_, StunOut{std::move(bytes), destination, local, stream_protocol(turn_->transport)},
                 max_relay_queue);
}

void Nat::replace_servers(std::span<const SocketAddr> servers, Instant now) {
    // Every tracked socket is asked again of the new list: what waited for the old one goes.
    signalling_queue_.clear();
    // relay_queue_ is left alone: its traffic does not depend on which STUN server is asked.
    stun_queue_.clear();
    mappings_.replace_servers(servers, now);
    sort();
}

void Nat::handle_timeout(Instant now) {
    // Happens on the first call alone, since exchange clears the flag as it reads it. The waits
    // are restarted before the timeouts are examined, so that none is judged expired by a start
    // older than this first reading.
    if (std::exchange(first_reading_due_, false)) mappings_.restart_first_waits(now);
    mappings_.handle_timeout(now);
    if (relays_) relays_->handle_timeout(now);
    sort();
}

// The earlier of the two components' deadlines. If the mappings want 500 ms and the relays 200 ms,
// the answer is 200 ms; with one of them idle the other decides, and with both idle there is none.
std::optional<Instant> Nat::poll_timeout() const {
    std::optional<Instant> earliest = mappings_.poll_timeout();
    if (relays_) {
        if (auto r = relays_->poll_timeout(); r && (!earliest || *r < *earliest)) earliest = r;
    }
    return earliest;
}

// Turns what happened since the last call into events for the host: mappings and server changes
// first, then relay results, connections that never opened, and requests to open or close one. The
// queues it reads are left empty, so each item is reported once.
void Nat::events(StackState& state, std::uint64_t stack, Instant now, std::vector<Delivery>& out) {
    using K = nat::MappingEvent::Kind;
    while (auto e = mappings_.poll_event()) {
        if (e->kind == K::ServerChanged || e->kind == K::AllFailed) {
            Delivery& d = add_delivery(out, stack, KELVOR_EVENT_KIND_STUN_SERVER);
            kelvor_stun_server_event_t s{};
            if (e->kind == K::ServerChanged) {
                s.state = KELVOR_STUN_SERVER_CHANGED;
                nat_set_text(s.server, s.server_len, d.own(address_text(e->now)));
                nat_set_text(s.previous, s.previous_len, d.own(address_text(e->previous)));
            } else {
                s.state = KELVOR_STUN_SERVER_ALL_FAILED;
                nat_set_text(s.server, s.server_len, d.own(address_text(e->server)));
            }
            arm(d, s);
            continue;
        }
        kelvor_nat_event_t n{};
        std::optional<SocketAddr> seen;
        std::optional<SocketAddr> previous;
        if (e->kind == K::Learned) {
            n.mapping = KELVOR_NAT_MAPPING_LEARNED;
            seen = e->public_address;
        } else if (e->kind == K::Moved) {
            n.mapping = KELVOR_NAT_MAPPING_MOVED;
            seen = e->now;
            previous = e->previous;
        } else {
            n.mapping = KELVOR_NAT_MAPPING_UNANSWERED;
        }
        if (auto number = signalling_transport(e->socket)) {
            n.signalling = 1;
            n.transport = *number;
            if (seen) {
                // An account's Contact may still name the local address or already name the former
                // public one, so both count as old. For a move from public address A to B the list
                // is the local address and A, and the new address is B.
                std::vector<SocketAddr> olds{e->socket};
                if (previous) olds.push_back(*previous);
                n.accounts = readdress(*state.agent, *number, std::move(olds), *seen, now);
            }
        }
        Delivery& d = add_delivery(out, stack, KELVOR_EVENT_KIND_NAT_MAPPING);
        nat_set_text(n.local, n.local_len, d.own(address_text(e->socket)));
        if (seen) nat_set_text(n.mapped, n.mapped_len, d.own(address_text(*seen)));
        if (previous) nat_set_text(n.previous, n.previous_len, d.own(address_text(*previous)));
        arm(d, n);
    }
    // The two lists at the end fill only on a stack with TURN, so nothing is left unreported by
    // returning here.
    if (!relays_) return;
    auto failed = [&](const SocketAddr& socket, std::uint32_t code, std::string reason) {
        Delivery& d = add_delivery(out, stack, KELVOR_EVENT_KIND_NAT_RELAY);
        kelvor_nat_relay_event_t r{};
        r.outcome = KELVOR_NAT_RELAY_FAILED;
        r.code = code;
        nat_set_text(r.local, r.local_len, d.own(address_text(socket)));
        nat_set_text(r.reason, r.reason_len, d.own(std::move(reason)));
        arm(d, r);
    };
    while (auto e = relays_->poll_event()) {
        if (e->kind == relay::RelayEvent::Kind::Failed) {
            failed(e->socket, refusal_code(e->error), e->error.message());
            continue;
        }
        Delivery& d = add_delivery(out, stack, KELVOR_EVENT_KIND_NAT_RELAY);
        kelvor_nat_relay_event_t r{};
        r.outcome = KELVOR_NAT_RELAY_ALLOCATED;
        nat_set_text(r.local, r.local_len, d.own(address_text(e->socket)));
        nat_set_text(r.relayed, r.relayed_len, d.own(address_text(e->relayed)));
        if (e->mapped) nat_set_text(r.mapped, r.mapped_len, d.own(address_text(*e->mapped)));
        arm(d, r);
    }
    for (const SocketAddr& socket : never_opened_) {
        relay::TurnError closed;
        closed.kind = relay::TurnError::Kind::StreamClosed;
        // No server answered, so there is no response code and 0 is given; the reason is the same
        // sentence as for a closed stream.
        failed(socket, 0, closed.message());
    }
    never_opened_.clear();
    for (const auto& [request, socket] : stream_requests_) {
        Delivery& d = add_delivery(out, stack, KELVOR_EVENT_KIND_TURN_STREAM);
        kelvor_turn_stream_event_t t{};
        t.state = request;
        // Reached only with relays_ set, which the constructor does when turn_ is set, so turn_
        // needs no check here.
        t.protocol = stream_protocol(turn_->transport);
        nat_set_text(t.local, t.local_len, d.own(address_text(socket)));
        nat_set_text(t.server, t.server_len, d.own(turn_->server_text));
        arm(d, t);
    }
    stream_requests_.clear();
}

// The timer half of the run step. Relays that calls have finished with are collected and put back
// before the timeouts run, so their own timers are already looked at in this step.
[[gnu::hot]] void nat_timers(StackState& state, Instant now) {
    if (!state.nat) return;
    return_call_relays(state);
    state.nat->take_back(now);
    state.nat->handle_timeout(now);
}

[[gnu::hot]] void nat_events(StackState& state, std::uint64_t stack, Instant now, std::vector<Delivery>& out) {
    if (!state.nat) return;
    // The relays of calls that ended in this step go back, or are deleted, in it.
    return_call_relays(state);
    state.nat->take_back(now);
    state.nat->events(state, stack, now, out);
    // Comes after the events, so the host hears of a learned address in the same step in which it
    // is offered to the calls. Requests to close a connection that arise here go out with the next
    // events.
    state.nat->serve_waiting(*state.media, *state.port, now);
}

[[gnu::hot]] std::optional<Instant> nat_deadline(const StackState& state) {
    if (!state.nat) return std::nullopt;
    return state.nat->poll_timeout();
}

namespace {

Checked<SocketAddr> read_local(const char* local, std::size_t local_len) { return read_address("local", local, local_len); }

// The transmit record's checks, shared with kelvor_stack_poll_transmit's rules.
Checked<kelvor_transmit_t> read_transmit(const kelvor_transmit_t* transmit) {
    auto given = read_record("kelvor_transmit", transmit, sizeof(kelvor_transmit_t));
    if (!given) return std::unexpected(std::move(given.error()));
    // Works on a copy with the output fields set to zero. Written back as it stands it means that
    // nothing is waiting, and inputs such as the buffers and their capacities are preserved.
    kelvor_transmit_t t = *given;
    t.len = 0;
    t.destination_len = 0;
    t.source_len = 0;
    t.transport = 0;
    t.protocol = 0;
    if (t.data == nullptr && t.capacity > 0) {
        return invalid("data is null and says it has room for " + std::to_string(t.capacity));
    }
    for (auto [buffer, capacity, name] : {std::tuple{t.destination, t.destination_capacity, "destination"},
                                          std::tuple{t.source, t.source_capacity, "source"}}) {
        // A null address buffer is allowed and means that the caller does not want that address.
        // One that is given must hold the longest address, so the check is made up front whatever
        // is waiting.
        if (buffer != nullptr && capacity < KELVOR_ADDRESS_BYTES) {
            return refuse(status::buffer_too_small, std::string("an address buffer is at least 64 bytes and ") + name +
                                                        " has room for " + std::to_string(capacity));
        }
    }
    return t;
}

Checked<std::size_t> put_address(const SocketAddr& address, char* buffer, const char* what) {
    if (buffer == nullptr) return std::size_t{0};
    const std::string text = address_text(address);
    // An equal size is refused too, since the terminating zero written below needs one byte more
    // than the text.
    if (text.size() >= KELVOR_ADDRESS_BYTES) {
        return refuse(status::buffer_too_small, std::string(what) + " prints as " + std::to_string(text.size()) + " bytes");
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return text.size();
}

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor;
using namespace kelvor::ffi;

extern "C" {

// Changes the STUN servers of a running stack. An empty list turns STUN off, a list on a stack
// without it turns STUN on, and otherwise the new servers replace the old. The text is read in
// full before the stack is touched, so a bad entry changes nothing.
uint32_t kelvor_stack_stun_servers(uint64_t stack, const char* servers, size_t servers_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto text = read_text("servers", servers, servers_len);
        if (!text) return std::unexpected(std::move(text.error()));
        auto list = read_address_list("servers", text->value_or(std::string_view{}));
        if (!list) return std::unexpected(std::move(list.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
            if (list->empty()) {
                if (!s.nat) return {};
                if (s.nat->turn()) {
                    return invalid("this stack has a TURN server, and its relays are made on the media sockets STUN "
                                   "names: a stack that relays keeps asking STUN");
                }
                // Copied out while the Nat still exists: the loop after the reset uses it to move
                // the Contacts back from the public address to the local one.
                const auto learned = s.nat->learned_signalling();
                // Calls waiting for an answer that will not come now have all they get.
                s.nat->serve_waiting(*s.media, *s.port, now, true);
                s.nat.reset();
                for (const auto& [number, local, seen] : learned) {
                    s.agent->readdress(TransportId{number}, {seen}, local, now);
                }
                return {};
            }
            if (!s.nat) {
                // The list is known to be non-empty here, as the constructor requires. No TURN
                // setting can be given this way, so such a stack has mappings and no relays.
                s.nat = std::make_unique<Nat>(*list, std::nullopt, std::span<const std::uint8_t>{},
                                              s.media->key_source());
                auto main = s.transports.find(KELVOR_TRANSPORT_MAIN);
                if (main != s.transports.end()) s.nat->bound(KELVOR_TRANSPORT_MAIN, main->second, s.main_local, now);
                s.nat->contacts_changed(*s.agent, now);
                return {};
            }
            s.nat->replace_servers(*list, now);
            return {};
        });
    });
}

uint32_t kelvor_stack_nat_map(uint64_t stack, const char* local, size_t local_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto socket = read_local(local, local_len);
        if (!socket) return std::unexpected(std::move(socket.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
            if (!s.nat) return std::unexpected(nat_off());
            // A signalling socket is followed through bound. Letting the host map it as media too
            // would give it a second owner with its own idea of when to let go.
            if (s.nat->signalling_transport(*socket)) {
                return invalid(address_text(*socket) +
                               " is a signalling socket of this stack's, and is already kept mapped for as long as it "
                               "is bound");
            }
            return s.nat->map_media(*socket, now);
        });
    });
}

uint32_t kelvor_stack_nat_unmap(uint64_t stack, const char* local, size_t local_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto socket = read_local(local, local_len);
        if (!socket) return std::unexpected(std::move(socket.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
            if (!s.nat) return std::unexpected(nat_off());
            if (s.nat->signalling_transport(*socket)) {
                return invalid(address_text(*socket) +
                               " is a signalling socket of this stack's, and is kept mapped for as long as it is bound");
            }
            s.nat->unmap(*socket, now);
            return {};
        });
    });
}

uint32_t kelvor_stack_nat_releasing(uint64_t stack, const char* local, size_t local_len, uint32_t* out_releasing) {
    return boundary([&]() -> Checked<> {
        if (out_releasing == nullptr) return invalid("out_releasing is null");
        auto socket = read_local(local, local_len);
        if (!socket) return std::unexpected(std::move(socket.error()));
        // The time is absent because this only asks a question. A stack without NAT answers 0 and
        // not an error, so a host can make the same check before closing any socket.
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& s, Instant) -> Checked<> {
            *out_releasing = s.nat && s.nat->releasing(*socket) ? 1u : 0u;
            return {};
        });
    });
}

// Gives the host the next datagram or piece of stream to send, one for each call. Success with a
// length of 0 means that nothing is waiting, so the host calls until it sees that.
uint32_t kelvor_stack_poll_stun(uint64_t stack, kelvor_transmit_t* transmit) {
    return boundary([&]() -> Checked<> {
        auto given = read_transmit(transmit);
        if (!given) return std::unexpected(std::move(given.error()));
        kelvor_transmit_t t = *given;
        // The size the caller wrote into its own record, kept for write_record, since the record
        // may come from a build with another layout.
        const std::size_t declared = transmit->size;
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& s, Instant) -> Checked<> {
            // What calls leave on their sockets' TURN connections follows the relays' own.
            while (s.nat && s.media) {
                auto t = s.media->poll_turn_stream();
                if (!t) break;
                s.nat->carry_stream(std::move(t->bytes), t->destination, t->local);
            }
            // Then what calls' ICE agents send before their sessions run.
            while (s.nat && s.media) {
                auto w = s.media->poll_waiting_transmit();
                if (!w) break;
                // Transport 0 marks a plain datagram from the call's socket; anything else belongs
                // on that socket's connection to the TURN server.
                if (w->transport == 0) {
                    s.nat->carry_datagram(std::move(w->bytes), w->destination, w->source);
                } else {
                    s.nat->carry_stream(std::move(w->bytes), w->destination, w->source);
                }
            }
            const StunOut* next = s.nat ? s.nat->head() : nullptr;
            if (next == nullptr) {
                write_record(transmit, declared, t);
                return {};
            }
            // The entry stays at the front of its queue and the length it needs is reported. A
            // request of 120 bytes offered 100 bytes of room returns with len 120, and a retry
            // with 120 takes it.
            if (next->bytes.size() > t.capacity) {
                t.len = next->bytes.size();
                write_record(transmit, declared, t);
                return refuse(status::buffer_too_small, "the request is " + std::to_string(next->bytes.size()) +
                                                            " bytes and there is room for " + std::to_string(t.capacity) +
                                                            "; it is still here, and the next call with room for it "
                                                            "takes it");
            }
            auto destination = put_address(next->destination, t.destination, "the destination");
            if (!destination) return std::unexpected(std::move(destination.error()));
            auto source = put_address(next->source, t.source, "the socket to send from");
            if (!source) return std::unexpected(std::move(source.error()));
            // Skipped for an empty entry, because data may then be null and memcpy must not be
            // given a null pointer even for no bytes.
            if (!next->bytes.empty()) std::memcpy(t.data, next->bytes.data(), next->bytes.size());
            t.len = next->bytes.size();
            t.destination_len = *destination;
            t.source_len = *source;
            t.transport = 0;
            t.protocol = next->protocol;
            // Last of the steps that use next, which points at the entry removed here. Whatever
            // can refuse comes before it, so a refused call loses nothing.
            s.nat->pop();
            write_record(transmit, declared, t);
            return {};
        });
    });
}

uint32_t kelvor_stack_receive_stun(uint64_t stack, const uint8_t* data, size_t data_len, const char* from,
                                   size_t from_len, const char* to, size_t to_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        if (data == nullptr) return invalid("data is null");
        if (data_len < 1 || data_len > 65535) {
            return invalid("data says it is " + std::to_string(data_len) + " bytes, and a datagram is 1 to 65535");
        }
        auto remote = read_address("from", from, from_len);
        if (!remote) return std::unexpected(std::move(remote.error()));
        // Many media sockets can be open at once, and the answer is matched by the socket it
        // arrived on, so the host has to name it.
        if (to_len == 0) {
            return invalid("to names the socket the datagram arrived on, and a media socket has no default");
        }
        auto local = read_address("to", to, to_len);
        if (!local) return std::unexpected(std::move(local.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
            if (!s.nat) {
                // Without STUN a call's connectivity checks still come this way.
                if (s.media && s.media->receive_early(*local, *remote, nat::stun::Bytes(data, data_len), now)) {
                    return {};
                }
                return std::unexpected(nat_off());
            }
            // The STUN and TURN components see the datagram before the call does. If they leave
            // it, receive_early may take it, and a datagram that nobody takes is refused, which
            // tells the host that it belongs elsewhere.
            if (s.nat->intercept(*local, *remote, nat::stun::Bytes(data, data_len), now)) return {};
            // The socket's relay may be lent to the call running on it.
            if (s.media && s.media->receive_early(*local, *remote, nat::stun::Bytes(data, data_len), now)) return {};
            return invalid("not an answer from the STUN or TURN server this stack asks, for a socket it asked about, "
                           "nor anything the call on that socket takes: from " +
                           address_text(*remote) + ", on " + address_text(*local));
        });
    });
}

}  // extern "C"
