// The stack's addresses and media sockets: the address it advertises toward a peer, and the
// RTP/RTCP socket pairs it opens, reserves, lingers on and gives back for calls.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"
#include "binding/c/utf8_text.hpp"

namespace {
bool ipLiteralHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in6_addr buffer{};
    return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

}  // namespace

// ---- accounts

std::string KelvorStack::advertise(std::string_view toward) {
    const auto port = UDPSocket::parse(bindAddress()).port;
    std::string host = "127.0.0.1";
    if (isAddress(toward)) {
        try {
            host = UDPSocket::parse(advertisedAddress(toward.starts_with("[") ? "[::]:0" : "0.0.0.0:0", toward)).host;
        } catch (const KelvorError&) {
        }
    }
    const std::string result = host + ":" + std::to_string(port);
    const bool wasChosen = signallingQueue_.sync([&] {
        const bool was = routeChosen_;
        routeChosen_ = true;
        return was;
    });
    if (!wasChosen && result != bindAddress()) advertiseMain(result);
    return result;
}

void KelvorStack::advertiseMain(std::string_view at) {
    command([&] { Kelvor::stackTransportBind(handle_, 0, 1, at, {}, nowMs()); });
    signallingQueue_.sync([&] { advertisedLocal_ = std::string(at); });
}

// ---- addresses

bool KelvorStack::isAddress(std::string_view text) {
    const auto split = UDPSocket::parse(text);
    return (split.port != 0 || text.ends_with(":0")) && ipLiteralHost(split.host);
}

std::string KelvorStack::advertisedAddress(std::string_view bound, std::string_view peer) {
    std::array<char, 128> buffer{};
    const std::size_t needed = Kelvor::advertisedAddress(bound, peer, buffer);
    const std::size_t length = std::min<std::size_t>(needed == 0 ? 0 : needed - 1, buffer.size());
    return kelvor_repaired_utf8(buffer.data(), length);
}

std::string KelvorStack::routeHost(const std::optional<std::string>& toward) {
    if (toward && isAddress(*toward)) {
        try {
            std::string host = UDPSocket::parse(advertisedAddress(toward->starts_with("[") ? "[::]:0" : "0.0.0.0:0", *toward)).host;
            if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
            if (!host.empty()) return host;
        } catch (const KelvorError&) {
        }
    }
    return "127.0.0.1";
}

std::string KelvorStack::currentHost() { return UDPSocket::parse(bindAddress()).host; }

// ---- media sockets and RTP ports

std::unique_ptr<Kelvor::UDPSocket> KelvorStack::openMediaSocket(const std::string& host, std::uint16_t port) {
    // Each RTP socket comes with its RTCP socket on the port above, for a far end that does
    // not multiplex RTCP: a port asked for gets the one above when it is free; any port
    // means an even one whose odd neighbour could be bound too (the system hands out ports
    // at random: an even one is paired with the port above, an odd one with the port below,
    // so a pair usually costs two sockets and a few tries find one).
    if (port != 0) {
        auto socket = std::make_unique<UDPSocket>(host, port);
        (void)socket->openRtcp();
        return socket;
    }
    if (!rtpPorts_) {
        constexpr int tries = 16;
        std::vector<std::unique_ptr<UDPSocket>> passedOver;
        for (int i = 0; i < tries; ++i) {
            auto socket = std::make_unique<UDPSocket>(host, 0);
            if (socket->port() % 2 == 0) {
                if (socket->openRtcp()) return socket;
            } else if (socket->port() > 1) {
                try {
                    auto below = std::make_unique<UDPSocket>(host, static_cast<std::uint16_t>(socket->port() - 1));
                    if (below->takeRtcp(socket)) return below;
                    passedOver.push_back(std::move(below));
                } catch (const KelvorBindingError&) {
                    // the port below is someone else's
                }
            }
            passedOver.push_back(std::move(socket));
        }
        // None paired: the last one carries RTP (and RTCP, should the far end multiplex).
        auto last = std::move(passedOver.back());
        return last;
    }
    const auto [low, high] = *rtpPorts_;
    const std::uint16_t first = static_cast<std::uint16_t>(low + (low & 1u));  // the even end of a pair
    const int pairs = high > first ? (high - first + 1) / 2 : 1;
    std::optional<KelvorBindingError> last;
    for (int attempt = 0; attempt < pairs; ++attempt) {
        const std::optional<std::uint16_t> reserved = natQueue_.sync([&]() -> std::optional<std::uint16_t> {
            for (int i = 0; i < pairs; ++i) {
                const auto candidate = static_cast<std::uint16_t>(first + 2 * ((nextPort_ + i) % pairs));
                if (!reserved_.contains(candidate)) {
                    reserved_.insert(candidate);
                    nextPort_ = static_cast<std::uint16_t>((nextPort_ + i + 1) % pairs);
                    return candidate;
                }
            }
            return std::nullopt;
        });
        if (!reserved) throw KelvorError(KelvorStatus::exhausted, "no free RTP port in the range");
        try {
            auto socket = std::make_unique<UDPSocket>(host, *reserved);
            if (socket->openRtcp()) return socket;
            // The pair's RTCP port is someone else's: the next pair is tried.
            if (attempt + 1 == pairs) return socket;
            socket->close();
            giveBackPort(*reserved);
        } catch (const KelvorBindingError& error) {
            giveBackPort(*reserved);
            last = error;
        }
    }
    throw *last;
}

void KelvorStack::giveBackPort(std::uint16_t port) {
    if (!rtpPorts_) return;
    natQueue_.sync([&] { reserved_.erase(port); });
}

std::size_t KelvorStack::reservedPorts() {
    return natQueue_.sync([&] { return reserved_.size(); });
}

void KelvorStack::giveBackMediaSocket(UDPSocket& socket) {
    if (socket.fd() < 0) return;  // given back already: its port may belong to another call now
    letMappingGo(socket.localAddress());
    closeGivenBack(socket);
}

void KelvorStack::giveBackMediaSocket(std::unique_ptr<UDPSocket> socket) {
    if (!socket || socket->fd() < 0) return;
    const std::string local = socket->localAddress();
    const bool udpRelay = turn_ && turn_->transport == KelvorTransport::udp &&
                          natQueue_.sync([&] { return mappedSockets_.contains(local); });
    letMappingGo(local);
    // The relay's deletion leaves from this socket and its answer comes back to it: the
    // socket stays until the engine has heard it (or gave up), the loop reading it.
    if (udpRelay && stillReleasing(local)) {
        const bool kept = natQueue_.sync([&] {
            if (lingering_.size() >= mostLingering) return false;
            stunSockets_[local] = socket.get();
            lingering_.push_back(Lingering{std::move(socket), nowMs() + lingerMs});
            noteNatTables();
            return true;
        });
        if (kept) {
            wake();
            return;
        }
    }
    closeGivenBack(*socket);
}

void KelvorStack::letMappingGo(const std::string& local) {
    // Also a socket a call's media took: its relay, and the TURN link that carries it, are
    // let go with it rather than kept for a socket that is gone.
    if (!natQueue_.sync([&] { return mappedSockets_.contains(local); })) return;
    // The engine lets the mapping go; what it queues for the socket leaves before it closes.
    try {
        command([&] {
            Kelvor::call(kelvor_stack_nat_unmap, handle_, local.data(), local.size(), nowMs());
        });
    } catch (const std::exception&) {
    }
    drainStun();
}

void KelvorStack::closeGivenBack(UDPSocket& socket) {
    if (socket.fd() < 0) return;
    giveBackPort(socket.port());
    const std::string local = socket.localAddress();
    const bool watched = natQueue_.sync([&] {
        bool watched = false;
        if (auto it = stunSockets_.find(local); it != stunSockets_.end() && it->second == &socket) {
            stunSockets_.erase(it);
            watched = true;
        }
        if (auto it = mappedSockets_.find(local); it != mappedSockets_.end() && it->second == &socket)
            mappedSockets_.erase(it);
        socket.close();
        noteNatTables();
        return watched;
    });
    // The loop's wait may still hold the closed socket (and its port): it lets go now. A
    // socket the loop never watched costs it no turn.
    if (watched) wake();
}

bool KelvorStack::stillReleasing(const std::string& local) {
    std::uint32_t releasing = 0;
    try {
        Kelvor::retryingBusy([&] {
            Kelvor::call(kelvor_stack_nat_releasing, handle_, local.data(), local.size(), &releasing);
        });
    } catch (const std::exception&) {
        return false;
    }
    return releasing != 0;
}

void KelvorStack::settleLingering(std::uint64_t now) {
    auto locals = natQueue_.sync([&] {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& l : lingering_) out.emplace_back(l.socket->localAddress(), l.untilMs);
        return out;
    });
    for (const auto& [local, until] : locals) {
        if (now < until && stillReleasing(local)) continue;
        auto done = natQueue_.sync([&]() -> std::unique_ptr<UDPSocket> {
            auto it = std::find_if(lingering_.begin(), lingering_.end(),
                                   [&](const Lingering& l) { return l.socket->localAddress() == local; });
            if (it == lingering_.end()) return nullptr;
            auto socket = std::move(it->socket);
            lingering_.erase(it);
            noteNatTables();
            return socket;
        });
        if (done) closeGivenBack(*done);
    }
}

int KelvorStack::untilLingerEnds(std::uint64_t now) {
    return natQueue_.sync([&] {
        std::optional<std::uint64_t> first;
        for (const auto& l : lingering_) first = std::min(first.value_or(l.untilMs), l.untilMs);
        if (!first) return -1;
        return static_cast<int>(std::min<std::uint64_t>(*first > now ? *first - now : 0, longestWaitMs));
    });
}

std::size_t KelvorStack::lingeringSockets() {
    return natQueue_.sync([&] { return lingering_.size(); });
}

void KelvorStack::closeLingering() {
    auto all = natQueue_.sync([&] {
        auto taken = std::exchange(lingering_, {});
        noteNatTables();
        return taken;
    });
    for (auto& l : all) closeGivenBack(*l.socket);
}

void KelvorStack::mediaSocketTaken(const std::string& local) {
    // The loop stops watching the socket for STUN at its next turn; one it did not watch
    // needs no turn.
    if (natQueue_.sync([&] {
            const bool watched = stunSockets_.erase(local) != 0;
            noteNatTables();
            return watched;
        }))
        wake();
}

// ---- calls
