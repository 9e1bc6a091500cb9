// Media sockets' NAT mappings and the TURN links of a stack. A mapped media socket is read
// by the poll loop, which hands its STUN replies to the engine, until a call's media takes
// it and offers what the NAT servers send there to the stack first; what the engine queues
// for the socket leaves from it until it is given back. With a TURN server reached over
// TCP or TLS, the engine asks for one stream
// connection per media socket, named by the socket's local address; the host opens it,
// says when it is up or gone, writes each framed message the engine gives it in one send
// and hands back every received chunk as it came.
#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/c/text.hpp"
#include "binding/c/utf8_text.hpp"

// One TURN link. `finished` makes every end happen once: after it is set no callback
// reaches the engine for this link.
struct KelvorStack::TurnLink {
    std::string local;
    std::string destination;
    std::mutex lock;
    bool finished = false;
    bool opened = false;
    std::shared_ptr<SignallingConnection> connection;

    // Marks the link finished and shuts its connection; false when it was finished already.
    bool finish() {
        std::shared_ptr<SignallingConnection> c;
        {
            std::lock_guard guard(lock);
            if (finished) return false;
            finished = true;
            c = std::move(connection);
        }
        if (c) c->close();
        return true;
    }
};

bool KelvorStack::TurnGate::enter() {
    std::lock_guard guard(lock_);
    if (shut_) return false;
    ++inside_;
    return true;
}

void KelvorStack::TurnGate::leave() {
    std::lock_guard guard(lock_);
    if (--inside_ == 0) idle_.notify_all();
}

void KelvorStack::TurnGate::shut() {
    std::unique_lock guard(lock_);
    shut_ = true;
    // Whoever is inside makes one engine call under the busy retry, which is bounded.
    idle_.wait(guard, [&] { return inside_ == 0; });
}

// One link thread's way into the engine: open while the gate let it in.
struct KelvorStack::TurnPass {
    TurnGate& gate;
    const bool open;
    explicit TurnPass(TurnGate& g) : gate(g), open(g.enter()) {}
    ~TurnPass() {
        if (open) gate.leave();
    }
    TurnPass(const TurnPass&) = delete;
    TurnPass& operator=(const TurnPass&) = delete;
};

struct KelvorStack::NatWaiter {
    dispatch::Semaphore done;
    bool mapped = false;
    bool relayed = true;
    std::optional<std::string> publicAddress;
};

std::string KelvorStack::turnDestination(std::string_view server, KelvorTransport over) {
    std::string host(server);
    std::uint16_t port = 0;
    if (server.empty() || server.back() != ']') {  // "[v6]" alone has no port to split off
        auto split = UDPSocket::parse(server);
        host = std::move(split.host);
        port = split.port;
    }
    if (port == 0) port = over == KelvorTransport::tls ? turnTlsPort : turnPort;
    return host + ":" + std::to_string(port);
}

// ---- mapping media sockets

std::optional<std::string> KelvorStack::mapMediaSocket(UDPSocket& socket) {
    if (!stunInUse_.load(std::memory_order_acquire)) return std::nullopt;
    auto waiter = std::make_shared<NatWaiter>();
    waiter->relayed = !turn_.has_value();
    const std::string local = socket.localAddress();
    natQueue_.sync([&] {
        stunSockets_[local] = &socket;
        mappedSockets_[local] = &socket;
        natWaiters_[local] = waiter;
        noteNatTables();
    });
    try {
        command([&] {
            Kelvor::call(kelvor_stack_nat_map, handle_, local.data(), local.size(), nowMs());
        });
    } catch (...) {
        natQueue_.sync([&] {
            natWaiters_.erase(local);
            mappedSockets_.erase(local);
        });
        throw;
    }
    waiter->done.wait(std::chrono::milliseconds(turn_ ? relayWaitMs : mappingWaitMs));
    return natQueue_.sync([&] {
        natWaiters_.erase(local);
        return waiter->publicAddress;
    });
}

void KelvorStack::forgetMapping(const std::string& local) {
    if (!stunInUse_.load(std::memory_order_acquire)) return;
    try {
        Kelvor::retryingBusy([&] {
            Kelvor::call(kelvor_stack_nat_unmap, handle_, local.data(), local.size(), nowMs());
        });
    } catch (const std::exception&) {
    }
}

void KelvorStack::noteNatEvent(const KelvorEvent& event) {
    if (event.kind == KelvorEventKind::turnStream && event.turnStreamData) {
        natQueue_.sync([&] {
            turnAsked_.push_back(*event.turnStreamData);
            noteAsked(turnStreamsAsked);
        });
        return;
    }
    const bool mapping = event.kind == KelvorEventKind::natMapping && event.natData && !event.natData->signalling;
    const bool relay = event.kind == KelvorEventKind::natRelay && event.relayData;
    if (!mapping && !relay) return;
    natQueue_.sync([&] {
        const std::string& local = mapping ? event.natData->local : event.relayData->local;
        const auto it = natWaiters_.find(local);
        if (it == natWaiters_.end()) return;
        NatWaiter& w = *it->second;
        const bool before = w.mapped && w.relayed;
        // An unanswered mapping is settled too: no answer follows it, so waiting on would
        // only hold the call back.
        if (mapping) {
            w.mapped = true;
            if (event.natData->mapping != KelvorNatMapping::unanswered) w.publicAddress = event.natData->mapped;
        }
        if (relay) w.relayed = true;
        if (!before && w.mapped && w.relayed) w.done.signal();
    });
}

void KelvorStack::pollStunSockets(std::vector<int>& descriptors) {
    natQueue_.sync([&] {
        for (const auto& [local, socket] : stunSockets_) descriptors.push_back(socket->fd());
    });
}

void KelvorStack::receiveStun() {
    struct Reply {
        std::string bytes;
        std::string from;
        std::string to;
    };
    // At most this many replies a turn, so a flood on a media socket cannot hold the loop.
    constexpr std::size_t mostReplies = 256;
    std::vector<Reply> replies;
    natQueue_.sync([&] {
        for (const auto& [local, socket] : stunSockets_) {
            while (replies.size() < mostReplies) {
                auto datagram = socket->receive(2048);
                if (!datagram) break;
                replies.push_back({std::move(datagram->data), std::move(datagram->from), local});
            }
        }
    });
    for (const auto& r : replies) {
        try {
            Kelvor::retryingBusy([&] {
                Kelvor::call(kelvor_stack_receive_stun, handle_, reinterpret_cast<const std::uint8_t*>(r.bytes.data()),
                             r.bytes.size(), r.from.data(), r.from.size(), r.to.data(), r.to.size(), nowMs());
            });
        } catch (const std::exception&) {
            // a refused reply is dropped; the next one goes in
        }
    }
}

void KelvorStack::drainStun() {
    if (!stunInUse_.load(std::memory_order_acquire) && !turn_) return;
    std::lock_guard guard(stunDrain_);
    if (stunData_.empty()) stunData_.resize(65536);
    std::array<char, 128> destination{};
    std::array<char, 128> source{};
    for (std::size_t n = 0; n < transmitsPerTurn; ++n) {
        auto t = Kelvor::sized<kelvor_transmit_t>();
        t.data = stunData_.data();
        t.capacity = stunData_.size();
        t.destination = destination.data();
        t.destination_capacity = destination.size();
        t.source = source.data();
        t.source_capacity = source.size();
        try {
            Kelvor::retryingBusy([&] { Kelvor::call(kelvor_stack_poll_stun, handle_, &t); });
        } catch (const std::exception&) {
            return;
        }
        if (t.len < 1) return;
        const std::span<const std::uint8_t> bytes(stunData_.data(), std::min(t.len, stunData_.size()));
        const std::string from = kelvor_repaired_utf8(source.data(), std::min(t.source_len, source.size()));
        if (t.protocol == static_cast<std::uint32_t>(KelvorTransport::tcp) ||
            t.protocol == static_cast<std::uint32_t>(KelvorTransport::tls)) {
            writeTurn(from, bytes);
            continue;
        }
        const std::string to = kelvor_repaired_utf8(destination.data(), std::min(t.destination_len, destination.size()));
        // From the socket the engine names, also once a call's media reads it: a relay the
        // call did not keep is refreshed from there.
        natQueue_.sync([&] {
            if (auto it = mappedSockets_.find(from); it != mappedSockets_.end()) it->second->send(bytes, to);
        });
    }
}

// ---- TURN links

std::size_t KelvorStack::turnLinkCount() {
    std::lock_guard guard(turnLinksMutex_);
    return turnLinks_.size();
}

std::shared_ptr<KelvorStack::TurnLink> KelvorStack::turnLink(std::string_view local) {
    std::lock_guard guard(turnLinksMutex_);
    const auto it = turnLinks_.find(local);
    return it == turnLinks_.end() ? nullptr : it->second;
}

std::shared_ptr<KelvorStack::TurnLink> KelvorStack::dropTurnLink(std::string_view local, const TurnLink* link) {
    std::lock_guard guard(turnLinksMutex_);
    const auto it = turnLinks_.find(local);
    if (it == turnLinks_.end() || (link != nullptr && it->second.get() != link)) return nullptr;
    auto dropped = std::move(it->second);
    turnLinks_.erase(it);
    return dropped;
}

void KelvorStack::noteNatServers(const std::optional<std::string>& stun, std::span<const std::string> fallbacks) {
    std::vector<std::string> servers;
    if (stun) servers.push_back(*stun);
    servers.insert(servers.end(), fallbacks.begin(), fallbacks.end());
    if (turn_) servers.push_back(turn_->address);
    std::lock_guard guard(natServersMutex_);
    natServers_ = std::move(servers);
}

bool KelvorStack::isNatServer(std::string_view from) {
    std::lock_guard guard(natServersMutex_);
    return std::find(natServers_.begin(), natServers_.end(), from) != natServers_.end();
}

bool KelvorStack::receiveOnMediaSocket(std::span<const std::uint8_t> bytes, std::string_view from,
                                       std::string_view local) {
    // A few short retries at most: the media loop keeps its pace, and a STUN or TURN answer
    // lost to a busy moment is asked again by its client.
    constexpr int attempts = 4;
    try {
        Kelvor::requireInterface();
    } catch (const std::exception&) {
        return false;
    }
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::uint32_t status =
            kelvor_stack_receive_stun(handle_, Kelvor::lent(bytes), bytes.size(), Kelvor::lent(from), from.size(),
                                      Kelvor::lent(local), local.size(), nowMs());
        if (status == 0) {
            wake();
            return true;
        }
        if (status != static_cast<std::uint32_t>(KelvorStatus::busy) &&
            status != static_cast<std::uint32_t>(KelvorStatus::clockBehind))
            return false;
        std::this_thread::sleep_for(Kelvor::busyRetryPause);
    }
    return false;
}

void KelvorStack::writeTurn(std::string_view local, std::span<const std::uint8_t> bytes) {
    auto link = turnLink(local);
    if (!link) return;
    std::shared_ptr<SignallingConnection> connection;
    {
        std::lock_guard guard(link->lock);
        if (!link->finished && link->opened) connection = link->connection;
    }
    // A failed send ends the connection; its lost callback reports the end once.
    if (connection) connection->send(bytes);
}

void KelvorStack::actOnTurnStreams() {
    auto asked = natQueue_.sync([&] { return std::exchange(turnAsked_, {}); });
    for (const auto& a : asked) {
        if (a.state == KelvorTurnStream::close) {
            auto gone = dropTurnLink(a.local, nullptr);
            // The engine asked for the close: it is not told again.
            if (gone) gone->finish();
            continue;
        }
        if (a.state != KelvorTurnStream::open || !turn_) continue;
        auto link = std::make_shared<TurnLink>();
        link->local = a.local;
        link->destination = turnDestination(a.server.empty() ? turn_->address : a.server, turn_->transport);
        // A second open for the same socket replaces the first, which is closed before the
        // new one connects; the old link's end is then never reported for the new one.
        std::shared_ptr<TurnLink> old;
        {
            std::lock_guard guard(turnLinksMutex_);
            old = std::exchange(turnLinks_[a.local], link);
        }
        if (old) old->finish();
        std::weak_ptr<KelvorStack> weak = weak_from_this();
        dispatch::global([weak, link] {
            if (auto stack = weak.lock()) stack->openTurnLink(link);
        });
    }
}

void KelvorStack::openTurnLink(const std::shared_ptr<TurnLink>& link) {
    SignallingConnection::Settings s;
    s.server = link->destination;
    s.transport = turn_->transport == KelvorTransport::tls ? KelvorTransport::tls : KelvorTransport::tcp;
    s.patienceMs = 5000;
    if (s.transport == KelvorTransport::tls) {
        s.serverName = turn_->serverName.value_or(UDPSocket::parse(link->destination).host);
        s.trust = turn_->trust;
        s.clientIdentity = turn_->clientIdentity;
    }
    std::shared_ptr<SignallingConnection> connection;
    try {
        connection = SignallingConnection::open(s);
    } catch (const std::exception&) {
        finishTurnLink(link);
        return;
    }
    const TurnPass pass(turnGate_);
    if (!pass.open) {
        connection->close();  // the stack is closing
        return;
    }
    bool taken = false;
    {
        std::lock_guard guard(link->lock);
        if (!link->finished) {
            link->connection = connection;
            link->opened = true;
            taken = true;
        }
    }
    if (!taken) {
        connection->close();  // the engine or a newer open let this link go meanwhile
        return;
    }
    try {
        command([&] {
            Kelvor::call(kelvor_stack_turn_connected, handle_, link->local.data(), link->local.size(), nowMs());
        });
    } catch (const std::exception&) {
    }
    std::weak_ptr<KelvorStack> weak = weak_from_this();
    std::weak_ptr<TurnLink> weakLink = link;
    connection->start(
        [weak, weakLink](std::span<const std::uint8_t> bytes) {
            auto stack = weak.lock();
            auto l = weakLink.lock();
            if (stack && l) stack->turnReceived(l, bytes);
        },
        [weak, weakLink](const std::optional<SignallingRefusal>&) {
            auto stack = weak.lock();
            auto l = weakLink.lock();
            if (stack && l) stack->finishTurnLink(l);
        });
}

void KelvorStack::finishTurnLink(const std::shared_ptr<TurnLink>& link) {
    const TurnPass pass(turnGate_);
    if (!pass.open) return;  // the close ends every link itself
    if (!link->finish()) return;
    // Only the link still registered for its socket speaks for it: one the engine closed or
    // a newer open replaced has nothing left to report.
    const bool current = dropTurnLink(link->local, link.get()) != nullptr;
    if (!current || closed()) return;
    try {
        command([&] {
            Kelvor::call(kelvor_stack_turn_closed, handle_, link->local.data(), link->local.size(), nowMs());
        });
    } catch (const std::exception&) {
    }
}

void KelvorStack::turnReceived(const std::shared_ptr<TurnLink>& link, std::span<const std::uint8_t> bytes) {
    const TurnPass pass(turnGate_);
    if (!pass.open) return;
    try {
        Kelvor::deliverRetrying(
            [&] {
                Kelvor::call(kelvor_stack_turn_receive, handle_, link->local.data(), link->local.size(), bytes.data(),
                             bytes.size(), nowMs());
            },
            [&] { return closed(); });
        wake();
    } catch (const KelvorError& error) {
        if (error.status() != KelvorStatus::streamBroken) return;  // the chunk is dropped; the link stays
        // Bytes that start no TURN message: the engine gave the relay up already.
        if (dropTurnLink(link->local, link.get())) link->finish();
    }
}

void KelvorStack::closeTurnLinks() {
    turnGate_.shut();
    decltype(turnLinks_) links;
    {
        std::lock_guard guard(turnLinksMutex_);
        links.swap(turnLinks_);
    }
    for (auto& [local, link] : links) link->finish();
}

