/*
 * Clients move between three holders: `relays_` for those allocating or idle, `leaving_` for those
 * given up before their allocation was answered, and `releasing_` for UDP deletions awaiting
 * confirmation. Input and timer methods advance a client, then `drain`, `settle_leaving` or
 * `drain_releasing` handles its output, filling the shared queues `transmits_` and `events_`.
 * Clients take their transaction ids from outside, so `top_up` runs before calls that may start a
 * request. A client lent by `take` is in none of the holders, and its timers are the borrower's
 * concern until `put_back` or `retire`.
 */
#include "kelvor-nat/relay/relays.hpp"

#include <algorithm>

namespace kelvor::relay {

namespace {
using nat::turn::TurnInput;
using nat::turn::TurnRequest;

TurnError error_of(TurnError::Kind kind) {
    TurnError e;
    e.kind = kind;
    return e;
}

// A whole STUN message of the Binding method filling the datagram: the mappings' and the calls'.
bool is_binding(stun::Bytes bytes) {
    // Bytes that do not parse as a STUN message give false, so they still reach the TURN clients.
    auto m = stun::Message::parse(bytes);
    return m && m->method() == stun::method::Binding;
}
}  // namespace

Relays::Relays(const SocketAddr& server, Transport transport, stun::Bytes username, stun::Bytes password,
               std::span<const std::uint8_t, 32> seed)
    : server_(server), transport_(transport), username_(username.begin(), username.end()), password_(password),
      keys_(seed) {}

nat::turn::TurnConfig Relays::config() const {
    nat::turn::TurnConfig c;
    c.credentials.emplace(username_, password_.bytes());
    // These are STUN's usual retransmission values: waits double from 500 ms, so the seven sends
    // fall at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s. The last wait is 16 × 500 ms = 8 s, which
    // ends the request at 39.5 s, the same limit the stream time-out sets.
    c.rto = Duration::from_millis(500);
    c.max_sends = 7;
    c.last_wait = 16;
    c.stream_timeout = Duration::from_millis(39'500);
    c.fingerprint = true;
    c.stream = stream();
    return c;
}

void Relays::top_up(TurnClient& client) {
    // One key block yields two ids, from bytes 0 to 11 and 12 to 23. A client wanting three takes
    // both halves of a first block and the first half of a second; the early break keeps it from
    // being given more than it asked for.
    while (client.transaction_ids_wanted() > 0) {
        const auto block = keys_.block();
        stun::TransactionId id{};
        std::copy_n(block.begin(), 12, id.begin());
        client.supply_transaction_id(id);
        if (client.transaction_ids_wanted() == 0) break;
        std::copy_n(block.begin() + 12, 12, id.begin());
        client.supply_transaction_id(id);
    }
}

void Relays::push_transmit(RelayDatagram d) {
    if (transmits_.size() >= kMaxTransmits) {
        transmits_.pop_front();
        ++dropped_transmits_;
    }
    transmits_.push_back(std::move(d));
}

void Relays::push_event(RelayEvent e) {
    if (events_.size() >= kMaxEvents) {
        events_.pop_front();
        ++dropped_events_;
    }
    events_.push_back(std::move(e));
}

void Relays::failed(const SocketAddr& socket, TurnError error) {
    RelayEvent e;
    e.kind = RelayEvent::Kind::Failed;
    e.socket = socket;
    e.error = error;
    push_event(e);
}

void Relays::deallocate(TurnClient& client, const SocketAddr& socket, const SocketAddr& server, Transport transport,
                        Instant now) {
    // The refresh needs an id, hence the top-up. The callers drop the client afterwards, so the
    // request is sent once and never repeated.
    top_up(client);
    (void)client.begin(TurnRequest::refresh(0), now);
    while (auto b = client.poll_transmit()) push_transmit(RelayDatagram{std::move(*b), socket, server, transport});
}

void Relays::allocate(const SocketAddr& socket, Instant now) {
    if (relays_.contains(socket)) return;
    // The socket was released while its Allocate was in flight and is wanted again. Adopting the
    // old client avoids a second Allocate from the same address, which a TURN server would refuse
    // once the first had succeeded. The keepalive stays unset until the allocation is reported.
    if (auto it = leaving_.find(socket); it != leaving_.end()) {
        relays_.emplace(socket, Pending{std::move(it->second), std::nullopt});
        leaving_.erase(it);
        return;
    }
    if (socket.ip.family != server_.ip.family) {
        failed(socket, error_of(TurnError::Kind::FamilyNotSupported));
        return;
    }
    TurnClient client(config());
    top_up(client);
    // Nothing has been stored yet, so after this failure the socket is free for another attempt.
    if (!client.begin(TurnRequest::allocate(), now)) {
        failed(socket, error_of(TurnError::Kind::TooLarge));
        return;
    }
    relays_.emplace(socket, Pending{std::move(client), std::nullopt});
    drain(socket, now);
}

void Relays::drain(const SocketAddr& socket, Instant now) {
    auto it = relays_.find(socket);
    if (it == relays_.end()) return;
    Pending& p = it->second;
    while (auto b = p.client.poll_transmit()) push_transmit(RelayDatagram{std::move(*b), socket, server_, transport_});
    // Erasing the entry inside the loop would destroy the client being polled, so a failure is
    // only noted here and acted on afterwards.
    std::optional<TurnError> failure;
    while (auto e = p.client.poll_event()) {
        if (e->kind == nat::turn::Event::Kind::Allocated) {
            p.keepalive_at = now.plus(kKeepalive);
            RelayEvent r;
            r.kind = RelayEvent::Kind::Allocated;
            r.socket = socket;
            r.relayed = e->relayed;
            // Over TCP or TLS the address the server saw belongs to the connection, so it says
            // nothing about the UDP media socket.
            if (!stream()) r.mapped = e->mapped;
            push_event(r);
        } else if (e->kind == nat::turn::Event::Kind::Closed) {
            failure = e->error;
        }
    }
    if (failure) {
        relays_.erase(it);
        failed(socket, *failure);
    }
}

std::optional<Relay> Relays::take(const SocketAddr& socket) {
    auto it = relays_.find(socket);
    // An allocation still in progress is not lent; it stays in the pool and the caller gets
    // nothing.
    if (it == relays_.end() || !it->second.client.is_allocated()) return std::nullopt;
    Relay r{std::move(it->second.client), socket, server_, transport_};
    relays_.erase(it);
    // The borrower has no access to `keys_`, so the client leaves with its ids filled up.
    top_up(r.client);
    return r;
}

void Relays::put_back(Relay relay, Instant now) {
    top_up(relay.client);
    if (relay.server == server_ && relay.transport == transport_ && !relays_.contains(relay.socket) &&
        relay.client.is_allocated()) {
        // The keepalive starts a full interval from now. The drain then forwards what the client
        // queued while it was lent, and may remove the entry again if the client has closed.
        relays_.emplace(relay.socket, Pending{std::move(relay.client), now.plus(kKeepalive)});
        drain(relay.socket, now);
        return;
    }
    // The relay's own server and transport are used, since they may differ from this object's and
    // the allocation exists only there.
    if (relay.client.is_allocated()) deallocate(relay.client, relay.socket, relay.server, relay.transport, now);
}

void Relays::release(const SocketAddr& socket, Instant now) {
    auto it = relays_.find(socket);
    if (it == relays_.end()) return;
    TurnClient client = std::move(it->second.client);
    relays_.erase(it);
    if (client.is_allocated()) {
        retire(Relay{std::move(client), socket, server_, transport_}, now);
    } else if (client.deadline()) {
        // The server may still grant the outstanding request, so the client is kept to recognise
        // that answer and have the allocation deleted. Without a deadline nothing is outstanding
        // and the client is simply dropped.
        leaving_.insert_or_assign(socket, std::move(client));
    }
}

void Relays::retire(Relay relay, Instant now) {
    if (!relay.client.is_allocated()) return;
    if (relay.transport != Transport::Udp) {
        deallocate(relay.client, relay.socket, relay.server, relay.transport, now);
        return;
    }
    top_up(relay.client);
    if (!relay.client.delete_allocation(now)) return;
    // Giving up the oldest only ends its retransmissions; an allocation the server still has then
    // lapses with its lifetime.
    if (releasing_.size() >= kMaxReleasing) releasing_.pop_front();
    releasing_.push_back(Releasing{std::move(relay.client), relay.socket, relay.server});
    if (!drain_releasing(releasing_.back())) releasing_.pop_back();
}

bool Relays::releasing(const SocketAddr& socket) const {
    return std::ranges::any_of(releasing_, [&](const Releasing& r) { return r.socket == socket; });
}

bool Relays::drain_releasing(Releasing& r) {
    while (auto b = r.client.poll_transmit())
        push_transmit(RelayDatagram{std::move(*b), r.socket, r.server, Transport::Udp});
    bool done = false;
    while (auto e = r.client.poll_event()) {
        done = done || e->kind == nat::turn::Event::Kind::Released || e->kind == nat::turn::Event::Kind::Closed;
    }
    // Without a deadline no request is outstanding, so no answer or time-out could ever finish
    // this entry.
    return !done && r.client.deadline().has_value();
}

void Relays::settle_leaving(const SocketAddr& socket, Instant now) {
    auto it = leaving_.find(socket);
    if (it == leaving_.end()) return;
    TurnClient client = std::move(it->second);
    leaving_.erase(it);
    // What the client queued in reply is discarded, such as an Allocate repeated with credentials
    // after a 401. Sending it would create an allocation for a socket already given up. If the
    // answer granted one instead, the next step deletes it.
    while (client.poll_transmit()) {
    }
    if (client.is_allocated()) deallocate(client, socket, server_, transport_, now);
}

bool Relays::receive(const SocketAddr& socket, const SocketAddr& source, stun::Bytes bytes, Instant now) {
    const bool from_server = transport_ == Transport::Udp && source == server_;
    if (!from_server && releasing_.empty()) return false;
    // The TURN server may also answer Binding requests from the same address, so these are left
    // for the caller to pass elsewhere.
    if (is_binding(bytes)) return false;
    // A deletion may still wait for a server the stack used before.
    if (!from_server) return receive_releasing(socket, source, bytes, now);
    if (auto it = relays_.find(socket); it != relays_.end()) {
        // An answer can make the client start a follow-up request at once, so its ids must be
        // ready before the input is handled.
        top_up(it->second.client);
        if (it->second.client.handle_input(bytes, now).kind == TurnInput::Kind::Ignored) return false;
        drain(socket, now);
        return true;
    }
    if (auto it = leaving_.find(socket); it != leaving_.end()) {
        top_up(it->second);
        if (it->second.handle_input(bytes, now).kind == TurnInput::Kind::Ignored) return false;
        settle_leaving(socket, now);
        return true;
    }
    return receive_releasing(socket, source, bytes, now);
}

bool Relays::receive_releasing(const SocketAddr& socket, const SocketAddr& source, stun::Bytes bytes, Instant now) {
    for (auto it = releasing_.begin(); it != releasing_.end(); ++it) {
        // One socket can have deletions under way on several servers, so both ends must match.
        if (!(it->socket == socket) || !(it->server == source)) continue;
        top_up(it->client);
        // Another deletion may share this socket and server, so an ignored answer is offered to
        // the next one.
        if (it->client.handle_input(bytes, now).kind == TurnInput::Kind::Ignored) continue;
        // Erasing invalidates the iterator, which is why the loop is left right after.
        if (!drain_releasing(*it)) releasing_.erase(it);
        return true;
    }
    return false;
}

std::expected<bool, nat::turn::FrameError> Relays::receive_stream(const SocketAddr& socket, stun::Bytes bytes,
                                                                  Instant now) {
    if (!stream()) return false;
    const bool pooled = relays_.contains(socket);
    if (!pooled && !leaving_.contains(socket)) return false;
    TurnClient& client = pooled ? relays_.find(socket)->second.client : leaving_.find(socket)->second;
    if (!client.push_stream(bytes)) return false;
    std::vector<std::uint8_t> frame;
    for (;;) {
        // Both lookups are repeated for each frame because `drain` or `settle_leaving` may have
        // erased the client while handling the previous one.
        auto it = relays_.find(socket);
        auto lt = leaving_.find(socket);
        if (it == relays_.end() && lt == leaving_.end()) return true;  // settled or failed meanwhile
        TurnClient& c = it != relays_.end() ? it->second.client : lt->second;
        top_up(c);
        const TurnInput in = c.poll_stream(frame, now);
        // An incomplete frame waits in the client for more bytes: one and a half frames give one
        // handled frame, then this return.
        if (in.kind == TurnInput::Kind::NoFrame) return true;
        if (in.kind == TurnInput::Kind::FrameBroken) {
            if (it != relays_.end())
                drain(socket, now);
            else
                leaving_.erase(lt);
            return std::unexpected(in.frame_error);
        }
        // Settling drops a leaving client, so an ignored frame must not do it, or the answer to
        // its Allocate would find no client. Draining a pooled client is harmless either way.
        if (it != relays_.end())
            drain(socket, now);
        else if (in.kind != TurnInput::Kind::Ignored)
            settle_leaving(socket, now);
    }
}

void Relays::stream_closed(const SocketAddr& socket, Instant now) {
    if (!stream()) return;
    // No deletion is sent for a leaving client, because the end of the connection ends its
    // allocation too.
    leaving_.erase(socket);
    auto it = relays_.find(socket);
    if (it == relays_.end()) return;
    it->second.client.lose_stream();
    drain(socket, now);
}

void Relays::handle_timeout(Instant now) {
    // Due sockets are collected first, since `drain` can erase entries and would break a loop over
    // the map.
    std::vector<SocketAddr> due;
    for (const auto& [socket, p] : relays_) {
        const auto d = p.client.deadline();
        if ((d && *d <= now) || (p.keepalive_at && *p.keepalive_at <= now)) due.push_back(socket);
    }
    for (const SocketAddr& socket : due) {
        auto it = relays_.find(socket);
        if (it == relays_.end()) continue;
        Pending& p = it->second;
        top_up(p.client);
        // The socket may be due only for its keepalive, so the client's own deadline is checked
        // again.
        if (auto d = p.client.deadline(); d && *d <= now) p.client.handle_timeout(now);
        if (p.keepalive_at && *p.keepalive_at <= now) {
            // The next keepalive counts from now, not from the missed time. One due at 25 s but
            // handled at 80 s is sent once, and the next falls at 105 s instead of a burst
            // catching up.
            p.keepalive_at = now.plus(kKeepalive);
            const auto block = keys_.block();
            stun::TransactionId id{};
            std::copy_n(block.begin(), 12, id.begin());
            // An indication gets no answer, so its id need not be remembered; the traffic alone
            // keeps the NAT mapping open.
            stun::MessageBuilder b(stun::Class::Indication, stun::method::Binding, id);
            (void)b.add_fingerprint();
            push_transmit(RelayDatagram{b.take(), socket, server_, transport_});
        }
        drain(socket, now);
    }
    for (auto it = leaving_.begin(); it != leaving_.end();) {
        TurnClient& c = it->second;
        if (auto d = c.deadline(); d && *d <= now) {
            top_up(c);
            c.handle_timeout(now);
            // Retransmissions are thrown away, so a given-up Allocate is not sent again; the
            // client only waits out its schedule for an answer to what was already sent.
            while (c.poll_transmit()) {
            }
        }
        bool closed = false;
        while (auto e = c.poll_event()) closed = closed || e->kind == nat::turn::Event::Kind::Closed;
        if (closed || !c.deadline())
            it = leaving_.erase(it);
        else
            ++it;
    }
    // A deletion is sent again on the usual schedule; the last time-out gives it up.
    std::erase_if(releasing_, [&](Releasing& r) {
        if (auto d = r.client.deadline(); d && *d <= now) {
            top_up(r.client);
            r.client.handle_timeout(now);
        }
        return !drain_releasing(r);
    });
}

std::optional<Instant> Relays::poll_timeout() const {
    // This covers the same deadlines `handle_timeout` acts on, and stays empty when nothing is
    // waiting.
    std::optional<Instant> earliest;
    auto take_min = [&](std::optional<Instant> t) {
        if (t && (!earliest || *t < *earliest)) earliest = t;
    };
    for (const auto& [socket, p] : relays_) {
        take_min(p.client.deadline());
        take_min(p.keepalive_at);
    }
    for (const auto& [socket, c] : leaving_) take_min(c.deadline());
    for (const Releasing& r : releasing_) take_min(r.client.deadline());
    return earliest;
}

std::optional<RelayDatagram> Relays::poll_transmit() {
    if (transmits_.empty()) return std::nullopt;
    auto d = std::move(transmits_.front());
    transmits_.pop_front();
    return d;
}

std::optional<RelayEvent> Relays::poll_event() {
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Lent relays and deletions under way do not count as held.
bool Relays::holds(const SocketAddr& socket) const { return relays_.contains(socket) || leaving_.contains(socket); }

bool Relays::pending(const SocketAddr& socket) const {
    auto it = relays_.find(socket);
    // A socket in `leaving_` is not pending, even though its request may still be unanswered.
    return it != relays_.end() && !it->second.client.is_allocated();
}

}  // namespace kelvor::relay
