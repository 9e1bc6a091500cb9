/*
 * Runs ICE for a call's RTP socket, either as a full agent that checks candidate pairs or as a
 * lite responder that answers the far end's checks. LocalIce holds what this end describes and
 * builds an Ice around one of the two; session_agent then wraps that Ice in the adapter a media
 * session drives. Incoming datagrams and relay stream frames are sorted into media, consumed or
 * not ours, while outgoing packets and events wait to be polled. The full agent takes its
 * transaction ids from outside, so top_up has to refill it around the calls that may use them.
 */
#include "kelvor/ice/call_ice.hpp"

#include <algorithm>
#include <limits>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-nat/ice/sdp_attributes.hpp"
#include "kelvor-nat/ice/sdpfrag.hpp"
#include "kelvor-nat/stun/message.hpp"
#include "kelvor/describe/describe.hpp"

namespace kelvor::ice {
namespace {

using error::MediaError;
using nat::ice::IceError;
using nat::ice::kRtp;
namespace stun = nat::stun;

// The 64 characters ICE allows in a ufrag or password. Having exactly 64 lets a random byte be
// masked with 63 and used as an index, with each character equally likely.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

MediaError wrapped(IceError e) { return MediaError::ice(std::string(nat::ice::message(e))); }

// At least a header, a first byte of 0 to 3, the magic cookie and a length in whole words.
bool looks_like_stun(std::span<const std::uint8_t> b) {
    // The size test comes first because the lines below read bytes 2 to 7. RTP version 2 starts
    // with a byte of 128 or more, so media fails the second test.
    if (b.size() < stun::kHeaderSize || b[0] > 3) return false;
    const std::uint32_t cookie = (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) |
                                 (std::uint32_t{b[6]} << 8) | std::uint32_t{b[7]};
    // The length is big-endian: bytes 1 and 4 give 260, which passes the whole-word test, while 1
    // and 5 give 261 and fail it.
    const std::uint16_t length = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
    return cookie == stun::kMagicCookie && length % 4 == 0;
}

// TCP and TLS relays both become TurnStream, since the session needs to know just whether bytes go
// out as a datagram or on the relay's stream.
session::Transport transport_of(nat::ice::RelayTransport t) {
    return t == nat::ice::RelayTransport::Udp ? session::Transport::Datagram : session::Transport::TurnStream;
}

template <class T>
void saturating_increment(T& n) {
    // Stays at the largest value instead of wrapping, so a long flood cannot make the count look
    // small again.
    if (n != std::numeric_limits<T>::max()) ++n;
}

}  // namespace

// Uses one key block for both parts: bytes 0 to 7 pick the ufrag and bytes 8 to 31 the password,
// so neither reveals bytes of the other. At six bits a character that is 48 and 144 bits, above
// the 24 and 128 that ICE asks for.
std::expected<Credentials, MediaError> draw_credentials(KeySource& keys) {
    auto block = keys.block();
    std::string ufrag(8, ' ');
    std::basic_string<char, std::char_traits<char>, crypto::WipingAllocator<char>> pwd(24, ' ');
    for (std::size_t i = 0; i < 8; ++i) ufrag[i] = kAlphabet[block[i] & 63];
    for (std::size_t i = 0; i < 24; ++i) pwd[i] = kAlphabet[block[8 + i] & 63];
    // The block still determines the password, so it is wiped before the check that may return
    // early.
    crypto::secure_wipe(block);
    auto checked = Credentials::checked(ufrag, std::string_view(pwd), 32);
    if (!checked) return std::unexpected(wrapped(IceError::InvalidCredentials));
    return std::move(*checked);
}

// Reads the first eight bytes of a block as a big-endian number; six zero bytes followed by 1 and
// 2 would give 258.
std::uint64_t draw_tie_breaker(KeySource& keys) {
    auto block = keys.block();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | block[i];
    crypto::secure_wipe(block);
    return v;
}

// Builds a full agent with one stream and one RTP component on the socket, RTCP having no
// component of its own. The stream must exist before gathering, and the public address is added
// after it as a server-reflexive candidate based on the same socket. A failure at any step returns
// the error and drops the half-built agent.
std::expected<NewAgent, MediaError> new_agent(const Credentials& credentials, IceRole role, std::uint64_t tie_breaker,
                                              const SocketAddr& socket, const std::optional<SocketAddr>& public_address,
                                              bool trickle, Instant now) {
    nat::ice::IceConfig config;
    config.trickle = trickle;
    auto made = IceAgent::create(std::move(config), credentials, role, tie_breaker);
    if (!made) return std::unexpected(wrapped(made.error()));
    auto stream = made->add_stream({{kRtp, socket}});
    if (!stream) return std::unexpected(wrapped(stream.error()));
    if (auto gathered = made->gather(now); !gathered) return std::unexpected(wrapped(gathered.error()));
    if (public_address) {
        auto added = made->add_server_reflexive(*stream, kRtp, socket, *public_address, std::nullopt);
        if (!added) return std::unexpected(wrapped(added.error()));
    }
    return NewAgent{std::move(*made), *stream};
}

// Tells whether a datagram is a binding request addressed to these credentials and signed with
// their key. It changes no state, so a lite end can try the credentials of a coming restart before
// they are in force.
bool signed_for(std::span<const std::uint8_t> datagram, const Credentials& credentials) {
    auto message = stun::Message::parse_prefix(datagram);
    // The message must fill the datagram exactly; bytes left over after it mean it is not taken as
    // a check.
    if (!message || message->size() != datagram.size()) return false;
    if (message->message_class() != stun::Class::Request || message->method() != stun::method::Binding) return false;
    // Only a USERNAME the integrity covers counts.
    std::optional<stun::Bytes> username;
    for (stun::Attribute a : message->attributes()) {
        // Attributes after the integrity are not covered by it, so the search stops there and a
        // USERNAME placed later is ignored.
        if (a.type == stun::attr::MessageIntegrity || a.type == stun::attr::MessageIntegritySha256) break;
        if (a.type == stun::attr::Username) {
            username = a.value;
            break;
        }
    }
    if (!username) return false;
    const std::string_view name(reinterpret_cast<const char*>(username->data()), username->size());
    const std::string_view ufrag = credentials.ufrag();
    // The name must be this end's ufrag, a colon and at least one more character. For the ufrag
    // "abcd", "abcd:x" passes, while "abcd:" is too short and "abcde:x" has no colon at index 4.
    if (name.size() < ufrag.size() + 2 || !name.starts_with(ufrag) || name[ufrag.size()] != ':') return false;
    const auto sha256 = message->verify_integrity_sha256(credentials.key());
    if (sha256 == stun::Verification::Valid) return true;
    // A SHA-256 integrity that is present but wrong settles the matter. Falling through to the
    // older integrity is left for messages where the first check found neither a valid nor an
    // invalid one.
    if (sha256 == stun::Verification::Invalid) return false;
    return message->verify_integrity(credentials.key()) == stun::Verification::Valid;
}

// ---- This end's description ----

std::expected<Ice, MediaError> LocalIce::agent(const SocketAddr& socket, std::span<const std::uint8_t, 32> seed,
                                               Instant now) const {
    if (lite) {
        // A lite end describes itself by its public address when it has one, but the Ice around it
        // still keeps the real socket, which is what datagrams are matched against.
        auto responder = std::make_unique<Lite>(
            LiteAgent(credentials.ufrag(), credentials.pwd(), role, tie_breaker), public_address.value_or(socket));
        return Ice(std::move(responder), socket);
    }
    auto made = new_agent(credentials, role, tie_breaker, socket, public_address,
                          trickle != codec::TrickleMode::Off, now);
    if (!made) return std::unexpected(made.error());
    // When the description already lists all candidates, the agent is told so before it runs;
    // otherwise it stays open for later ones until end_of_candidates is called.
    if (complete) made->agent.set_end_of_candidates();
    auto running = std::unique_ptr<Running>(new Running{std::move(made->agent), KeySource(seed), made->stream});
    // The first ids are supplied here, so the agent has them before its first datagram or timeout.
    running->top_up();
    return Ice(std::move(running), socket);
}

std::string LocalIce::frag(std::optional<std::string_view> mid) const {
    return nat::ice::SdpFrag::for_stream(credentials, mid, candidates, complete).write();
}

// Adds the candidates not yet known and returns true if there was at least one. Each addition
// joins the list being searched, so a candidate given twice in the same call is added once.
bool LocalIce::merge(const std::vector<Candidate>& more) {
    bool added = false;
    for (const Candidate& c : more) {
        const bool known =
            std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& k) { return k.same_as(c); });
        if (known) continue;
        candidates.push_back(c);
        added = true;
    }
    return added;
}

// Describes a restart: new ufrag and password, but the same role, tie-breaker, public address and
// mode. Given candidates replace the old list rather than joining it, an empty list included; with
// none given the old ones are kept. The result is marked complete.
std::expected<LocalIce, MediaError> LocalIce::restarted(KeySource& keys,
                                                        std::optional<std::vector<Candidate>> given) const {
    auto fresh = draw_credentials(keys);
    if (!fresh) return std::unexpected(fresh.error());
    return LocalIce{std::move(*fresh), given ? std::move(*given) : candidates, public_address, tie_breaker, role, lite,
                    true, trickle};
}

engine::LocalIce LocalIce::lines() const {
    engine::LocalIce out;
    out.ufrag = std::string(credentials.ufrag());
    out.pwd = std::string(credentials.pwd());
    for (const Candidate& c : candidates) out.candidates.push_back(c.to_value());
    out.lite = lite;
    out.complete = complete;
    out.trickle = trickle;
    return out;
}

// ---- The lite responder ----

void Lite::answer(const SocketAddr& socket, const SocketAddr& source, std::span<const std::uint8_t> bytes) {
    auto a = agent.answer_binding_request(kRtp, socket, source, bytes);
    if (a.kind != nat::ice::LiteAnswer::Kind::Nothing) {
        // Answers and rejections share one queue but have separate limits, measured against its
        // whole length. What exceeds the limit is counted in dropped and not queued, so a flood of
        // checks cannot grow the queue without bound.
        const std::size_t limit = a.kind == nat::ice::LiteAnswer::Kind::Answer ? max_answers : max_rejects;
        if (transmits.size() < limit) {
            transmits.emplace_back(source, std::move(a.bytes));
        } else {
            saturating_increment(dropped);
        }
    }
    if (auto pair = agent.valid_pair(kRtp)) {
        // An update is raised when the far address first appears or changes; repeated checks on
        // the same pair leave route_update alone, so the session is not told of the same path
        // again.
        if (!route || route->second != pair->remote) {
            route = std::pair{local, pair->remote};
            route_update = route;
        }
    }
}

// Answers the checks held back while a restart was awaited. Those that have reached early_life are
// dropped unanswered. The queue is moved out first, so it is empty again whatever the answers do.
void Lite::replay(const SocketAddr& socket, Instant now) {
    auto waiting = std::move(early);
    early.clear();
    for (EarlyCheck& check : waiting) {
        if (now.since(check.arrived) < early_life) answer(socket, check.source, check.bytes);
    }
}

// Supplies transaction ids until the agent wants no more. One block yields two 12-byte ids from
// its first 24 bytes: if three are wanted, the first round gives two, the second gives one and its
// spare is discarded. The block is wiped each round.
void Running::top_up() {
    while (agent.transaction_ids_wanted() > 0) {
        auto block = keys.block();
        stun::TransactionId a{}, b{};
        std::copy_n(block.begin(), 12, a.begin());
        std::copy_n(block.begin() + 12, 12, b.begin());
        crypto::secure_wipe(block);
        agent.supply_transaction_id(a);
        if (agent.transaction_ids_wanted() > 0) agent.supply_transaction_id(b);
    }
}

namespace {

Arrival arrival_of(const nat::ice::Arrival& a) {
    switch (a.kind) {
        case nat::ice::Arrival::Kind::Media: return Arrival{Arrival::Kind::Media, a.payload, a.peer};
        case nat::ice::Arrival::Kind::Consumed: return Arrival{Arrival::Kind::Consumed, {}, std::nullopt};
        case nat::ice::Arrival::Kind::NotMine: return Arrival{Arrival::Kind::NotMine, {}, std::nullopt};
    }
    return Arrival{};
}

}  // namespace

// ---- The running ICE ----

Arrival Ice::handle_datagram(const SocketAddr& socket, const SocketAddr& source, std::span<const std::uint8_t> bytes,
                             Instant now) {
    if (Running* r = running()) {
        r->top_up();
        return arrival_of(r->agent.handle_datagram(socket, source, bytes, now));
    }
    Lite& l = *lite();
    // A lite end has no relays, so whatever is not shaped like STUN is handed on whole as media.
    if (!looks_like_stun(bytes)) return Arrival{Arrival::Kind::Media, bytes, std::nullopt};
    // A check signed for the awaited credentials can arrive before the restart takes effect, and
    // the current credentials could not verify it. It is copied with its source and arrival time
    // for replay, pushing out the oldest when the queue is full.
    if (l.awaited && signed_for(bytes, *l.awaited)) {
        if (l.early.size() >= Lite::max_early) l.early.pop_front();
        l.early.push_back(EarlyCheck{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), source, now});
    } else {
        l.answer(socket, source, bytes);
    }
    return Arrival{Arrival::Kind::Consumed, {}, std::nullopt};
}

std::expected<void, MediaError> Ice::trickle_remote(const Credentials& credentials,
                                                    const std::vector<Candidate>& candidates, bool end_of_candidates,
                                                    Instant now) {
    Running* r = running();
    // A lite end sends no checks of its own and has no use for the far end's candidates, so this
    // succeeds without doing anything.
    if (r == nullptr) return {};
    auto done = r->agent.trickle_remote(r->stream, credentials, candidates, end_of_candidates, now);
    // Refilled even when the fragment was refused, before the error is looked at.
    r->top_up();
    if (!done) return std::unexpected(wrapped(done.error()));
    return {};
}

namespace {

nat::ice::RelayTransport relay_transport(relay::Transport t) {
    switch (t) {
        case relay::Transport::Udp: return nat::ice::RelayTransport::Udp;
        case relay::Transport::Tcp: return nat::ice::RelayTransport::Tcp;
        case relay::Transport::Tls: return nat::ice::RelayTransport::Tls;
    }
    return nat::ice::RelayTransport::Udp;
}

}  // namespace

// Hands a relay to the full agent. Each refusal carries the relay back to the caller, so an
// allocation is not lost when the agent cannot use it.
std::expected<void, RelayRefusal> Ice::add_relay(relay::Relay relay, Instant now) {
    const auto& relayed = relay.client.relayed_addresses();
    // At least one relayed address must be of the socket's IP family: a relay with just an IPv6
    // address is refused for an IPv4 socket. An empty list is refused as well.
    if (std::none_of(relayed.begin(), relayed.end(), [&](const SocketAddr& a) { return a.ip.is_v4() == socket_.ip.is_v4(); })) {
        return std::unexpected(RelayRefusal{wrapped(IceError::NotAllocated), std::move(relay)});
    }
    Running* r = running();
    if (r == nullptr) return std::unexpected(RelayRefusal{MediaError::of(MediaError::Kind::NotTrickling), std::move(relay)});
    // The agent's own rules say when a candidate may still join (not once the far
    // end's candidates are paired, unless the agent trickles and has not ended).
    const nat::ice::full::shared::SharedRelay shared(relay.client, relay.server, relay_transport(relay.transport));
    r->top_up();
    auto added = r->agent.add_shared_relay(r->stream, kRtp, socket_, shared, now);
    if (!added) return std::unexpected(RelayRefusal{wrapped(added.error()), std::move(relay)});
    // The first relay reached over TCP or TLS fixes the server that the stream methods below work
    // with; later ones do not replace it.
    if (relay.transport != relay::Transport::Udp && !stream_server_) stream_server_ = relay.server;
    r->top_up();
    return {};
}

// Lets several agents use one allocation. The first to take it wraps a copy of the lent relay and
// leaves the shared handle in lent; later callers find that handle and join it. With neither a
// handle nor a relay it answers NotAllocated.
std::expected<void, MediaError> Ice::add_relay(LentRelay& lent, Instant now) {
    if (!lent.shared) {
        if (!lent.relay) return std::unexpected(wrapped(IceError::NotAllocated));
        auto taken = add_relay(*lent.relay, now);
        if (!taken) {
            // The copy offered is dropped; the lent relay itself is untouched.
            return std::unexpected(taken.error().error);
        }
        // A lite end would have been refused above, so running() is not null here. The relay just
        // added is the last in the agent's list.
        Running& r = *running();
        auto relays = r.agent.shared_relays();
        if (!relays.empty()) lent.shared = relays.back();
        // The lent handle stays, unread from here on: whoever lent the relay sees by it
        // that the call kept the relay, and does not take it back.
        return {};
    }
    Running* r = running();
    if (r == nullptr) return std::unexpected(MediaError::of(MediaError::Kind::NotTrickling));
    r->top_up();
    auto added = r->agent.add_shared_relay(r->stream, kRtp, socket_, *lent.shared, now);
    if (!added) return std::unexpected(wrapped(added.error()));
    if (lent.shared->transport() != nat::ice::RelayTransport::Udp && !stream_server_) {
        stream_server_ = lent.shared->server();
    }
    r->top_up();
    return {};
}

bool Ice::push_stream(std::span<const std::uint8_t> bytes) {
    Running* r = running();
    if (r == nullptr || !stream_server_) return false;
    r->top_up();
    return r->agent.push_stream(socket_, *stream_server_, bytes);
}

// Yields false both without a full agent and without a stream relay, so a caller looping until
// false stops at once in either case.
std::expected<bool, nat::turn::FrameError> Ice::next_stream_frame(std::vector<std::uint8_t>& frame, Instant now) {
    Running* r = running();
    if (r == nullptr || !stream_server_) return false;
    r->top_up();
    return r->agent.next_stream_frame(socket_, *stream_server_, frame, now);
}

nat::ice::Claim Ice::claims_stream_frame(std::span<const std::uint8_t> frame) const {
    const Running* r = running();
    if (r == nullptr || !stream_server_) return nat::ice::Claim::NotMine;
    return r->agent.claims_stream_frame(socket_, *stream_server_, frame);
}

Arrival Ice::take_stream_frame(std::span<const std::uint8_t> frame, Instant now) {
    Running* r = running();
    if (r == nullptr || !stream_server_) return Arrival{};
    r->top_up();
    return arrival_of(r->agent.take_stream_frame(socket_, *stream_server_, frame, now));
}

void Ice::stream_closed(Instant now) {
    Running* r = running();
    if (r == nullptr || !stream_server_) return;
    r->top_up();
    r->agent.stream_closed(socket_, *stream_server_, now);
}

// Ends the agent's use of its relays and collects what must outlive it. Relays returned whole go
// to the caller for further use. The queue is drained after the release, so packets that the
// release itself queued are among the parting ones. A lite end leaves nothing.
session::Leftovers Ice::release(Instant now) {
    session::Leftovers out;
    Running* r = running();
    if (r == nullptr) return out;
    r->top_up();
    for (nat::ice::ReturnedRelay& whole : r->agent.release_relays_whole(now)) {
        out.relays.push_back(relay::Relay{std::move(whole.client), socket_, whole.server, relay::Transport::Udp});
    }
    while (auto t = r->agent.poll_transmit()) {
        out.datagrams.push_back(session::Parting{std::move(t->bytes), t->destination, transport_of(t->transport)});
    }
    return out;
}

// ---- The session's view ----

namespace {

session::PathCandidate::Kind kind_of(nat::ice::CandidateType t) {
    using K = session::PathCandidate::Kind;
    switch (t) {
        case nat::ice::CandidateType::Host: return K::Host;
        case nat::ice::CandidateType::ServerReflexive: return K::ServerReflexive;
        case nat::ice::CandidateType::PeerReflexive: return K::PeerReflexive;
        case nat::ice::CandidateType::Relayed: return K::Relayed;
    }
    return K::Host;
}

// Translates the agent's check results into the session's terms. There is no default case, so a
// compiler can warn about an outcome left out; such a value would read as Waiting.
session::PathCandidate::Outcome outcome_of(nat::ice::report::Outcome o) {
    using O = session::PathCandidate::Outcome;
    using R = nat::ice::report::Outcome;
    switch (o) {
        case R::Pending: return O::Waiting;
        case R::Succeeded: return O::Valid;
        case R::Selected: return O::Selected;
        case R::Outranked: return O::Outranked;
        case R::Displaced: return O::NominatedElsewhere;
        case R::TimedOut: return O::TimedOut;
        case R::Refused: return O::Refused;
        case R::Asymmetric: return O::NotSymmetric;
        case R::NoMappedAddress: return O::Unusable;
        case R::Dropped: return O::NotChecked;
        case R::TurnError: return O::RelayRefused;
    }
    return O::Waiting;
}

// Adapts an Ice to the interface the session drives. Each method first asks for the full agent
// and, where the lite side matters, falls back to lite() without a null check, relying on Ice
// holding one of the two.
class SessionIce final : public session::IceAgent {
public:
    explicit SessionIce(Ice ice) : ice_(std::move(ice)) {}

    Claim handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& source, Instant now) override {
        now_ = now;
        return claim_of(ice_.handle_datagram(ice_.socket(), source, datagram, now), datagram);
    }

    // Turns an arrival into a position within the caller's own buffer, so media is not copied. A
    // 160-byte payload behind a 4-byte relay header gives offset 4 and size 160.
    static Claim claim_of(const Arrival& a, std::span<const std::uint8_t> datagram) {
        switch (a.kind) {
            case Arrival::Kind::Consumed: return Claim{Claim::Kind::Consumed, 0, 0, std::nullopt};
            case Arrival::Kind::NotMine: return Claim{Claim::Kind::NotClaimed, 0, 0, std::nullopt};
            case Arrival::Kind::Media: {
                // The payload is a part of the datagram: hand back where it lies.
                const auto offset = static_cast<std::size_t>(a.payload.data() - datagram.data());
                // A payload starting before the datagram gives a negative difference, which
                // becomes huge as size_t. Such an arrival is reported as consumed instead of with
                // a meaningless offset.
                if (a.payload.data() < datagram.data() || offset > datagram.size()) {
                    return Claim{Claim::Kind::Consumed, 0, 0, std::nullopt};
                }
                return Claim{Claim::Kind::Payload, offset, a.payload.size(), a.peer};
            }
        }
        return Claim{};
    }

    // Asks whose a datagram is without processing it or changing the agent. A lite end claims
    // nothing here.
    Ownership owns(std::span<const std::uint8_t> datagram, const SocketAddr& source) const override {
        const Running* r = ice_.running();
        if (r == nullptr) return Ownership::NotMine;
        switch (r->agent.claims(ice_.socket(), source, datagram)) {
            case nat::ice::Claim::Mine: return Ownership::Mine;
            case nat::ice::Claim::RelayControl: return Ownership::Shared;
            case nat::ice::Claim::NotMine: return Ownership::NotMine;
        }
        return Ownership::NotMine;
    }

    // Asks for the selected pair, whereas has_route asks whether there is a route to send on. On a
    // lite end both come down to the one route learnt from checks.
    bool nominated() const override {
        if (const Running* r = ice_.running()) return r->agent.selected_pair(r->stream, kRtp).has_value();
        return ice_.lite()->route.has_value();
    }

    bool has_route() const override {
        if (const Running* r = ice_.running()) return r->agent.route(r->stream, kRtp).has_value();
        return ice_.lite()->route.has_value();
    }

    // On the full agent the bytes returned lie in out_, possibly wrapped for a relay, and last
    // until the next send or poll_transmit. A lite end hands back the caller's own bytes. Without
    // a path nothing is returned.
    std::optional<session::Outgoing> send(std::span<const std::uint8_t> bytes) override {
        if (Running* r = ice_.running()) {
            out_.clear();
            auto path = r->agent.send(r->stream, kRtp, bytes, out_, now_);
            if (!path) return std::nullopt;
            return session::Outgoing{out_, path->destination, transport_of(path->transport)};
        }
        const Lite& l = *ice_.lite();
        if (!l.route) return std::nullopt;
        return session::Outgoing{bytes, l.route->second, session::Transport::Datagram};
    }

    std::optional<session::Outgoing> poll_transmit(Instant now) override {
        now_ = now;
        if (Running* r = ice_.running()) {
            auto t = r->agent.poll_transmit();
            if (!t) return std::nullopt;
            out_ = std::move(t->bytes);
            return session::Outgoing{out_, t->destination, transport_of(t->transport)};
        }
        Lite& l = *ice_.lite();
        if (l.transmits.empty()) return std::nullopt;
        auto [to, bytes] = std::move(l.transmits.front());
        l.transmits.pop_front();
        out_ = std::move(bytes);
        return session::Outgoing{out_, to, session::Transport::Datagram};
    }

    std::optional<Event> poll_event() override {
        if (Running* r = ice_.running()) {
            // Events the session has no use for are skipped within the loop; returning nothing for
            // them would look like an empty queue and leave later events waiting.
            while (auto e = r->agent.poll_event()) {
                using K = nat::ice::IceEvent::Kind;
                switch (e->kind) {
                    case K::Selected: return Event{Event::Kind::PathChosen, e->local, e->remote};
                    case K::Failed:
                    case K::ChecklistFailed:
                    case K::ConsentLost: return Event{Event::Kind::Failed, {}, {}};
                    default: break;
                }
            }
            return std::nullopt;
        }
        Lite& l = *ice_.lite();
        if (!l.route_update) return std::nullopt;
        auto [local, remote] = *l.route_update;
        l.route_update.reset();
        return Event{Event::Kind::PathChosen, local, remote};
    }

    // A lite end starts no checks and so has no timers to wait for.
    std::optional<Instant> deadline() const override {
        if (const Running* r = ice_.running()) return r->agent.deadline();
        return std::nullopt;
    }

    void handle_timeout(Instant now) override {
        now_ = now;
        if (Running* r = ice_.running()) {
            r->top_up();
            r->agent.handle_timeout(now);
        }
    }

    session::Leftovers release(Instant now) override { return ice_.release(now); }

    std::optional<SocketAddr> stream_server() const override { return ice_.stream_server(); }

    bool push_stream(std::span<const std::uint8_t> bytes) override { return ice_.push_stream(bytes); }

    std::expected<bool, nat::turn::FrameError> next_stream_frame(std::vector<std::uint8_t>& frame,
                                                                Instant now) override {
        now_ = now;
        return ice_.next_stream_frame(frame, now);
    }

    Ownership owns_stream_frame(std::span<const std::uint8_t> frame) const override {
        switch (ice_.claims_stream_frame(frame)) {
            case nat::ice::Claim::Mine: return Ownership::Mine;
            case nat::ice::Claim::RelayControl: return Ownership::Shared;
            case nat::ice::Claim::NotMine: return Ownership::NotMine;
        }
        return Ownership::NotMine;
    }

    Claim take_stream_frame(std::span<const std::uint8_t> frame, Instant now) override {
        now_ = now;
        return claim_of(ice_.take_stream_frame(frame, now), frame);
    }

    void stream_closed(Instant now) override {
        now_ = now;
        ice_.stream_closed(now);
    }

    void trickled(std::span<const std::string> candidates, const std::pair<std::string, std::string>& credentials,
                  bool complete) override {
        auto peer = Credentials::checked(credentials.first, credentials.second, 256);
        // Credentials that do not pass the check drop the whole fragment, while a candidate line
        // that does not parse is skipped and the others still count.
        if (!peer) return;
        std::vector<Candidate> parsed;
        for (const std::string& line : candidates) {
            if (auto c = Candidate::parse(line)) parsed.push_back(*c);
        }
        // A fragment of another generation or for a stream not described yet changes
        // nothing; the agent keeps running on what it has.
        (void)ice_.trickle_remote(*peer, parsed, complete, now_);
    }

    std::vector<session::PathCandidate> paths() const override {
        std::vector<session::PathCandidate> out;
        const Running* r = ice_.running();
        if (r == nullptr) return out;
        for (const nat::ice::PairReport& p : r->agent.pair_report(0)) {
            out.push_back(session::PathCandidate{p.local, p.remote, p.priority, outcome_of(p.outcome), p.code,
                                                 kind_of(p.local_type), kind_of(p.remote_type)});
        }
        return out;
    }

    std::uint64_t dropped_media() const override {
        const Running* r = ice_.running();
        return r != nullptr ? r->agent.dropped_media() : 0;
    }

    // Moves to new credentials on both sides. The lite responder needs just its own; the full
    // agent also needs the far end's ICE attributes from the remote description.
    std::optional<MediaError> restart(std::string_view ufrag, std::string_view pwd,
                                      const sdp::SessionDescription* remote, Instant now) override {
        now_ = now;
        if (Lite* l = ice_.lite()) {
            // The new credentials go in before the replay, because the held checks are signed for
            // them. Clearing awaited in between ends the holding back, so later checks are
            // answered as they arrive.
            l->agent.restart(ufrag, pwd);
            l->awaited.reset();
            l->replay(ice_.socket(), now);
            return std::nullopt;
        }
        Running& r = *ice_.running();
        auto credentials = Credentials::create(ufrag, pwd);
        if (!credentials) return wrapped(IceError::InvalidCredentials);
        const sdp::MediaDescription* live = nullptr;
        if (remote != nullptr) {
            for (const auto& m : remote->media) {
                // The far end's attributes are read from the first audio line with a port other
                // than 0, passing over refused lines and other media.
                if (m.port != 0 && m.media == "audio") {
                    live = &m;
                    break;
                }
            }
        }
        auto theirs = live != nullptr ? nat::ice::sdp::parse_remote(*remote, *live) : std::nullopt;
        // Tested before the agent is touched: a description without usable ICE leaves the current
        // generation running.
        if (!theirs) return MediaError::of(MediaError::Kind::NoIce);
        if (auto done = r.agent.restart(std::move(*credentials)); !done) return wrapped(done.error());
        r.top_up();
        // The far end's side is set after the agent restarts, so that it belongs to the new
        // generation.
        if (auto set = r.agent.set_remote(r.stream, *theirs, now); !set) return wrapped(set.error());
        r.top_up();
        return std::nullopt;
    }

    void end_of_candidates() override {
        if (Running* r = ice_.running()) r->agent.set_end_of_candidates();
    }

    std::expected<std::vector<std::string>, MediaError> add_relay(LentRelay& lent, Instant now) override {
        now_ = now;
        if (auto added = ice_.add_relay(lent, now); !added) return std::unexpected(std::move(added.error()));
        std::vector<std::string> out;
        // Returns the text of every local candidate, the earlier ones included, not just those the
        // relay brought.
        if (const Running* r = ice_.running()) {
            for (const Candidate& c : r->agent.local_candidates(r->stream)) out.push_back(c.to_value());
        }
        return out;
    }

    std::expected<std::optional<std::string>, MediaError> add_server_reflexive(const SocketAddr& address) override {
        Running* r = ice_.running();
        if (r == nullptr) return std::unexpected(MediaError::of(MediaError::Kind::NotTrickling));
        auto added = r->agent.add_server_reflexive(r->stream, kRtp, ice_.socket(), address, std::nullopt);
        if (!added) return std::unexpected(wrapped(added.error()));
        // An empty optional inside a success means the agent took the call but added no candidate,
        // so there is no new line to describe.
        if (!*added) return std::optional<std::string>{};
        for (const Candidate& c : r->agent.local_candidates(r->stream)) {
            if (c.kind == nat::ice::CandidateType::ServerReflexive && c.address == address) {
                return std::optional<std::string>{c.to_value()};
            }
        }
        return std::optional<std::string>{};
    }

    // Names the credentials of a restart that is offered but not yet in force. Passing none, or
    // ones that create refuses, clears the expectation.
    void expect_restart(const std::optional<std::pair<std::string, std::string>>& next) override {
        std::optional<Credentials> credentials;
        if (next) credentials = Credentials::create(next->first, next->second);
        if (Lite* l = ice_.lite()) {
            l->awaited = std::move(credentials);
            return;
        }
        ice_.running()->agent.expect_restart(std::move(credentials));
    }

private:
    Ice ice_;
    // Backs the bytes returned by send and poll_transmit, so each of those calls on a full agent
    // overwrites what the previous one returned.
    std::vector<std::uint8_t> out_;
    // The time of the latest call that carried one; send and trickled take no time of their own
    // and use this.
    Instant now_{};
};

}  // namespace

}  // namespace kelvor::ice

namespace kelvor::ice {

// Takes over an Ice and makes it ready for a session. A full agent without the far end's ICE gives
// a null pointer as a success, so the caller must test the pointer as well as the result. A lite
// end is wrapped whether or not remote is given.
std::expected<std::unique_ptr<session::IceAgent>, MediaError> session_agent(
    Ice ice, const std::optional<nat::ice::RemoteIce>& remote, Instant now) {
    if (Running* r = ice.running()) {
        if (!remote) return std::unique_ptr<session::IceAgent>();
        if (auto set = r->agent.set_remote(r->stream, *remote, now); !set) {
            return std::unexpected(wrapped(set.error()));
        }
        r->top_up();
    }
    return std::make_unique<SessionIce>(std::move(ice));
}

}  // namespace kelvor::ice
