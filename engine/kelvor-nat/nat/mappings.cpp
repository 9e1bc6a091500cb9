/*
 * Learns the public address of each local socket by sending Binding requests to a list of servers
 * in order of preference. map() and the timers lead through ask(), which picks a server, and
 * start(), which sends; results from the client come together in on_progress(), which records an
 * address or passes to failed() to try the next server. Datagrams and events wait in bounded
 * queues until they are polled. Each address family has its own current server and its own
 * all-failed mark, and a server that failed is passed over until its `retry_at`.
 */
#include "kelvor-nat/nat/mappings.hpp"

#include <algorithm>

namespace kelvor::nat {

namespace {
// The skip after successive failures runs 30, 60, 120, 240, 480 and then stays at 600; an answer
// from the server sets it back to zero.
constexpr Duration kSkipFirst{30, 0};
constexpr Duration kSkipMax{600, 0};

// now + d, or none when the instant would not fit.
std::optional<Instant> later(Instant now, Duration d) {
    const Instant t = now.plus(d);
    if (t == Instant::max()) return std::nullopt;
    return t;
}

// Tests what a STUN header fixes: 20 bytes, the magic cookie in bytes 4 to 7, and a length that is
// a multiple of 4. The size test must come first, as the rest indexes into the bytes.
bool looks_like_stun(stun::Bytes b) {
    return b.size() >= 20 && b[0] <= 3 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42 &&
           (b[3] & 3) == 0;
}

// A Binding response or error: the only thing a mapping is answered with. A server
// that is also the socket's TURN server sends it Data indications and the answers
// to its relay's requests, which are not the mapping's to take.
bool binding_answer(stun::Bytes b) {
    const std::uint16_t type = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    // The method's bits are split around the two class bits, so they are pushed together here:
    // 0x0101 and 0x0111 both give method 1 with the response bit set, while a Data indication,
    // 0x0017, gives method 7 without it.
    const std::uint16_t method = (type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2);
    const bool response = (type & 0x0100) != 0;
    return method == stun::method::Binding && response;
}

MappingEvent unanswered(const SocketAddr& socket, const stun::BindingFailure& failure) {
    MappingEvent e;
    e.kind = MappingEvent::Kind::Unanswered;
    e.socket = socket;
    e.failure = failure;
    return e;
}
}  // namespace

// Returns whether the oldest event had to go, so that the caller can count the loss.
bool queue_event(std::deque<MappingEvent>& events, MappingEvent event, std::size_t limit) {
    bool dropped = false;
    if (events.size() >= limit) {
        events.pop_front();
        dropped = true;
    }
    events.push_back(std::move(event));
    return dropped;
}

stun::BindingConfig Mappings::config() {
    stun::BindingConfig c;
    c.rto = Duration::from_millis(500);
    c.max_sends = 4;
    c.last_wait = 4;
    c.fingerprint = true;
    return c;
}

Mappings::Mappings(const SocketAddr& primary, std::span<const std::uint8_t, 32> seed) : primary_(primary), keys_(seed) {
    add(primary);
}

void Mappings::add(const SocketAddr& server) {
    // A server listed already keeps its place and its backoff. The order of `servers_` is the
    // order of preference, with the primary first.
    if (find_server(server)) return;
    servers_.push_back(ServerEntry{server, std::nullopt, Duration{}});
}

Mappings::ServerEntry* Mappings::find_server(const SocketAddr& address) {
    for (ServerEntry& s : servers_)
        if (s.address == address) return &s;
    return nullptr;
}

bool Mappings::usable(const ServerEntry& s, Instant now) const { return !s.retry_at || *s.retry_at <= now; }

bool Mappings::family_listed(const SocketAddr& socket) const {
    return std::ranges::any_of(servers_, [&](const ServerEntry& s) { return same_family(s.address, socket); });
}

bool Mappings::serves(const SocketAddr& address) const { return family_listed(address); }

void Mappings::push_transmit(StunDatagram d) {
    if (transmits_.size() >= kMaxTransmits) {
        transmits_.pop_front();
        ++dropped_transmits_;
    }
    transmits_.push_back(std::move(d));
}

void Mappings::push_event(MappingEvent e) {
    if (queue_event(events_, std::move(e), kMaxEvents)) ++dropped_events_;
}

void Mappings::remove_transmits(const SocketAddr& socket) {
    std::erase_if(transmits_, [&](const StunDatagram& d) { return d.socket == socket; });
}

// A media socket forgets its address and learns it anew on each call, starting with the family's
// current server. Another socket keeps a known address while it is asked again, and starts from
// the top of the list.
void Mappings::map(const SocketAddr& socket, bool media, Instant now) {
    Socket& s = sockets_[socket];
    s.media = media;
    if (media) {
        s.public_address.reset();
        s.settled = false;
    } else if (!s.public_address) {
        s.settled = false;
    }
    if (family_listed(socket)) {
        ask(socket, now, !media);
        return;
    }
    // No server shares the socket's family, so no request can be sent; the socket is settled at
    // once and reported as unanswered.
    s.asking = false;
    s.settled = true;
    s.refresh_at.reset();
    push_event(unanswered(socket, stun::BindingFailure{}));
}

// Picks in three steps: the family's current server unless `from_top`, then the first usable one
// in list order, then, if all are being skipped, the one whose skip ends first.
void Mappings::ask(const SocketAddr& socket, Instant now, bool from_top) {
    const IpAddr::Family family = socket.ip.family;
    std::optional<SocketAddr> chosen;
    if (!from_top && current(family)) {
        const ServerEntry* s = find_server(*current(family));
        if (s && usable(*s, now)) chosen = s->address;
    }
    if (!chosen) {
        for (const ServerEntry& s : servers_) {
            if (same_family(s.address, socket) && usable(s, now)) {
                chosen = s.address;
                break;
            }
        }
    }
    if (!chosen) {
        const ServerEntry* earliest = nullptr;
        for (const ServerEntry& s : servers_) {
            if (!same_family(s.address, socket)) continue;
            // Reading `retry_at` is sound because this loop runs when no server of the family is
            // usable, and an unusable one has it set. With retries at 40 and 70, the server with
            // 40 is asked early.
            if (!earliest || *s.retry_at < *earliest->retry_at) earliest = &s;
        }
        if (!earliest) return;
        chosen = earliest->address;
    }
    // The first choice is set directly, without a ServerChanged event.
    if (!current(family)) current(family) = *chosen;
    start(socket, *chosen, now);
}

void Mappings::ask_again(const SocketAddr& socket, Instant now) {
    if (sockets_.contains(socket) && family_listed(socket)) ask(socket, now, true);
}

void Mappings::start(const SocketAddr& socket, const SocketAddr& server, Instant now) {
    const auto block = keys_.block();
    stun::TransactionId id{};
    std::copy_n(block.begin(), id.size(), id.begin());
    auto it = sockets_.find(socket);
    if (it == sockets_.end()) return;
    Socket& s = it->second;
    // Each attempt gets a new client and a new transaction id, which ends whatever the socket was
    // asking before.
    s.client = stun::BindingClient(config());
    s.asking = true;
    s.refresh_at.reset();
    // Must be set before on_progress() runs, which ignores a socket that has no server.
    s.server = server;
    on_progress(socket, s.client.send(id, now, std::nullopt), now);
}

void Mappings::use_server(IpAddr::Family family, const SocketAddr& server) {
    auto& cur = current(family);
    if (cur && !(*cur == server)) {
        MappingEvent e;
        e.kind = MappingEvent::Kind::ServerChanged;
        e.previous = *cur;
        e.now = server;
        push_event(e);
    }
    cur = server;
}

// A media socket without an address gets no refresh timer and stays as it is until it is mapped or
// asked again. The others are asked again after the interval, including those that got no answer.
void Mappings::settle(Socket& s, const SocketAddr&, Instant now) {
    s.asking = false;
    s.settled = true;
    if (s.media && !s.public_address)
        s.refresh_at.reset();
    else
        s.refresh_at = later(now, kRefreshInterval);
}

void Mappings::on_progress(const SocketAddr& socket, const stun::BindingProgress& p, Instant now) {
    using PK = stun::BindingProgress::Kind;
    auto it = sockets_.find(socket);
    if (it == sockets_.end() || !it->second.server) return;
    Socket& s = it->second;
    switch (p.kind) {
        case PK::Nothing: return;
        case PK::Transmit: {
            const auto bytes = s.client.datagram();
            // The datagram is copied because the client that owns the bytes can be replaced while
            // this one still waits in the queue.
            push_transmit(StunDatagram{{bytes.begin(), bytes.end()}, socket, *s.server});
            return;
        }
        case PK::Challenged: {
            stun::BindingFailure f;
            f.kind = stun::BindingFailure::Kind::CredentialsRefused;
            return failed(socket, f, now);
        }
        case PK::Failed: return failed(socket, p.failure, now);
        case PK::Mapped: {
            if (ServerEntry* e = find_server(*s.server)) {
                e->backoff = Duration{};
                e->retry_at.reset();
            }
            // Lets a later total failure of the family be reported again.
            all_failed(socket.ip.family) = false;
            use_server(socket.ip.family, *s.server);
            // A first address is Learned and a different one Moved; a refresh that confirms the
            // same address raises no event.
            if (!s.public_address) {
                MappingEvent e;
                e.kind = MappingEvent::Kind::Learned;
                e.socket = socket;
                e.public_address = p.address;
                push_event(e);
            } else if (!(*s.public_address == p.address)) {
                MappingEvent e;
                e.kind = MappingEvent::Kind::Moved;
                e.socket = socket;
                e.previous = *s.public_address;
                e.now = p.address;
                push_event(e);
            }
            s.public_address = p.address;
            settle(s, socket, now);
            return;
        }
    }
}

// Puts the server on skip and moves to the next usable one of the family. If there is none, the
// socket settles and keeps any address it has learned.
void Mappings::failed(const SocketAddr& socket, const stun::BindingFailure& failure, Instant now) {
    Socket& s = sockets_.at(socket);
    s.asking = false;
    // Copied because start() overwrites the socket's server, while the search for other sockets
    // below needs the one that failed.
    const SocketAddr server = *s.server;
    // The backoff grows while the server still counts as usable. The first failure sets `retry_at`
    // ahead, so further sockets failing on the same server at that moment do not double it again.
    if (ServerEntry* e = find_server(server); e && usable(*e, now)) {
        e->backoff = e->backoff < Duration{15, 0} ? kSkipFirst : min_duration(times(e->backoff, 2), kSkipMax);
        e->retry_at = later(now, e->backoff);
    }
    const IpAddr::Family family = socket.ip.family;
    const ServerEntry* next = nullptr;
    for (const ServerEntry& e : servers_) {
        if (same_family(e.address, socket) && usable(e, now)) {
            next = &e;
            break;
        }
    }
    if (next) {
        const SocketAddr to = next->address;
        use_server(family, to);
        // Sockets still waiting for the failed server move along now instead of each running into
        // its own timeout. Their addresses are gathered first because start() can lead back into
        // failed() and change which sockets match.
        std::vector<SocketAddr> moving;
        for (const auto& [addr, other] : sockets_)
            if (addr == socket || (other.asking && other.server && *other.server == server)) moving.push_back(addr);
        for (const SocketAddr& addr : moving) {
            // Requests to the old server that are still queued would be sent for nothing.
            remove_transmits(addr);
            start(addr, to, now);
        }
        return;
    }
    // Reported once per family until a server answers again.
    if (!all_failed(family)) {
        all_failed(family) = true;
        MappingEvent e;
        e.kind = MappingEvent::Kind::AllFailed;
        e.server = server;
        push_event(e);
    }
    // Not repeated on later refreshes: by then the socket is settled, and one with a known address
    // has not lost it.
    if (!s.public_address && !s.settled) push_event(unanswered(socket, failure));
    settle(s, socket, now);
}

bool Mappings::receive(const SocketAddr& socket, const SocketAddr& source, stun::Bytes bytes, Instant now) {
    // The order matters: binding_answer() reads two bytes that looks_like_stun() has shown to
    // exist. False leaves the datagram to another user of the socket.
    if (!find_server(source) || !looks_like_stun(bytes) || !binding_answer(bytes)) return false;
    auto it = sockets_.find(socket);
    if (it == sockets_.end()) return false;
    Socket& s = it->second;
    // A late answer from a listed server that the socket no longer asks is taken and ignored, so
    // it is not passed on as someone else's.
    if (!s.server || !(*s.server == source)) return true;
    on_progress(socket, s.client.on_datagram(bytes), now);
    return true;
}

void Mappings::handle_timeout(Instant now) {
    // Due sockets are gathered first and looked up again below, since handling one can move others
    // to another server through failed().
    std::vector<SocketAddr> due;
    for (const auto& [addr, s] : sockets_) {
        const auto d = s.asking ? s.client.deadline() : s.refresh_at;
        if (d && *d <= now) due.push_back(addr);
    }
    for (const SocketAddr& addr : due) {
        auto it = sockets_.find(addr);
        if (it == sockets_.end()) continue;
        if (it->second.asking)
            on_progress(addr, it->second.client.on_timeout(now), now);
        else
            ask(addr, now, !it->second.media);
    }
}

void Mappings::restart_first_waits(Instant now) {
    for (auto& [addr, s] : sockets_) {
        if (s.asking) s.client.restart_waits(now);
    }
}

std::optional<Instant> Mappings::poll_timeout() const {
    std::optional<Instant> earliest;
    for (const auto& [addr, s] : sockets_) {
        // The same choice of timer as in handle_timeout(); if the two differ, a caller could wake
        // with nothing due or miss a timer.
        const auto d = s.asking ? s.client.deadline() : s.refresh_at;
        if (d && (!earliest || *d < *earliest)) earliest = d;
    }
    return earliest;
}

std::optional<StunDatagram> Mappings::poll_transmit() {
    if (transmits_.empty()) return std::nullopt;
    auto d = std::move(transmits_.front());
    transmits_.pop_front();
    return d;
}

std::optional<MappingEvent> Mappings::poll_event() {
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::optional<MappingState> Mappings::state(const SocketAddr& socket) const {
    auto it = sockets_.find(socket);
    if (it == sockets_.end()) return std::nullopt;
    MappingState st;
    // A known address takes precedence, so a socket that is being refreshed still counts as
    // Public. Without one, `settled` tells a finished attempt from the first one still running.
    if (it->second.public_address) {
        st.kind = MappingState::Kind::Public;
        st.address = *it->second.public_address;
    } else {
        st.kind = it->second.settled ? MappingState::Kind::Unanswered : MappingState::Kind::Asking;
    }
    return st;
}

std::optional<SocketAddr> Mappings::public_address(const SocketAddr& socket) const {
    auto it = sockets_.find(socket);
    if (it == sockets_.end()) return std::nullopt;
    return it->second.public_address;
}

void Mappings::forget(const SocketAddr& socket) {
    sockets_.erase(socket);
    // Without this, requests already queued would still go out for a forgotten socket.
    remove_transmits(socket);
}

// An empty list changes nothing. Servers that stay keep their backoff, repeats are dropped, and
// every tracked socket is asked again from the top of the new list or settled if its family has no
// server left.
void Mappings::replace_servers(std::span<const SocketAddr> servers, Instant now) {
    if (servers.empty()) return;
    primary_ = servers.front();
    std::vector<ServerEntry> next;
    for (const SocketAddr& a : servers) {
        if (std::ranges::any_of(next, [&](const ServerEntry& e) { return e.address == a; })) continue;
        // Looks in the old list, which is why `servers_` is replaced after this loop.
        const ServerEntry* old = find_server(a);
        next.push_back(old ? *old : ServerEntry{a, std::nullopt, Duration{}});
    }
    servers_ = std::move(next);
    std::vector<SocketAddr> tracked;
    for (const auto& [addr, s] : sockets_) tracked.push_back(addr);
    for (const SocketAddr& addr : tracked) {
        remove_transmits(addr);
        if (family_listed(addr)) {
            ask(addr, now, true);
            continue;
        }
        Socket& s = sockets_.at(addr);
        s.asking = false;
        s.refresh_at.reset();
        // A socket with an address keeps it, and one already settled has been reported before.
        if (!s.public_address && !s.settled) {
            s.settled = true;
            push_event(unanswered(addr, stun::BindingFailure{}));
        }
    }
    for (IpAddr::Family family : {IpAddr::V4, IpAddr::V6}) {
        auto& cur = current(family);
        // A current server that left the list is kept while its family has both sockets and
        // servers, so that the next server to answer raises ServerChanged with the old one as
        // `previous`. Otherwise it is cleared, and the next choice is made without an event.
        if (!cur || find_server(*cur)) continue;
        const bool keep = std::ranges::any_of(sockets_, [&](const auto& kv) { return kv.first.ip.family == family; }) &&
                          std::ranges::any_of(servers_, [&](const ServerEntry& e) { return e.address.ip.family == family; });
        if (!keep) cur.reset();
    }
}

}  // namespace kelvor::nat
