// The stack's accounts, calls and media sockets.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"
#include "binding/c/utf8_text.hpp"

namespace {

// An empty list gives nullopt rather than an empty string, so the engine's field is left unset
// instead of set to nothing. The separator goes only between parts: "a" and "b" joined with ","
// give "a,b", and a single part comes back as it is.
std::optional<std::string> joinedParts(const std::vector<std::string>& parts, std::string_view separator) {
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

// UDP falls to the default and adds no parameter to the contact.
std::string_view transportParameter(KelvorTransport t) {
    switch (t) {
        case KelvorTransport::tcp: return ";transport=tcp";
        case KelvorTransport::tls: return ";transport=tls";
        case KelvorTransport::ws: return ";transport=ws";
        case KelvorTransport::wss: return ";transport=wss";
        default: return "";
    }
}

// Brackets are cut from the function's own copy because inet_pton takes an IPv6 address only
// without them: "[::1]" is tested as "::1". The in6_addr buffer is large enough for either family,
// and only the verdict is used.
bool ipLiteralHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in6_addr buffer{};
    return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

}  // namespace

// ---- accounts

std::shared_ptr<Kelvor::Account> KelvorStack::addAccount(const AccountOptions& o) {
    // Equal flags mean both were given or neither was, so one comparison refuses both cases.
    if (o.registrarAddress.has_value() == o.serverUri.has_value()) {
        throw KelvorError(KelvorStatus::invalidArgument,
                          "an account names its server by registrarAddress or by serverUri, one of the two");
    }
    // A stream protocol of its own is for an account on a UDP stack. Naming udp here, or naming
    // any protocol on a stack that already signals over another transport, is refused before
    // anything reaches the engine.
    if (o.streamProtocol && (*o.streamProtocol == KelvorTransport::udp || signalling_ != KelvorTransport::udp)) {
        throw KelvorError(KelvorStatus::invalidArgument,
                          "streamProtocol is .tcp, .tls, .ws or .wss, on a stack that signals over UDP");
    }
    std::string contact;
    if (o.contact) {
        contact = *o.contact;
    } else {
        // The route towards the registrar is worked out only with UDP signalling, a
        // registrarAddress and routes_ set. Otherwise the contact names the stack's bind address.
        const std::string bind = signalling_ == KelvorTransport::udp && o.registrarAddress && routes_
                                     ? advertise(*o.registrarAddress)
                                     : bindAddress();
        // The account's own stream protocol wins over the stack's: on a UDP stack, an account with
        // tls gets ";transport=tls" in its default contact.
        const std::string_view parameters = transportParameter(o.streamProtocol.value_or(signalling_));
        contact = Kelvor::Account::defaultContact(o.aor, bind, parameters);
    }
    // The order here is a contract with the t[0] to t[14] reads below, which go by position alone.
    // An entry added or moved here without renumbering those reads would put a text in the wrong
    // field.
    const std::optional<std::string> texts[] = {o.aor,
                                                o.registrar,
                                                contact,
                                                o.registrarAddress,
                                                o.displayName,
                                                o.authUser,
                                                o.authPassword,
                                                joinedParts(o.trustedPeers, ","),
                                                joinedParts(o.srtpSuites, ","),
                                                o.serverUri,
                                                o.tlsPin,
                                                joinedParts(o.realms, "\n"),
                                                o.websocketHost,
                                                o.websocketResource,
                                                o.instanceId};
    // The engine is called from inside both lambdas, since the text and header pointers put into c
    // are the ones lent to them. Only the handle leaves.
    const std::uint64_t handle = CStrings::with(texts, [&](std::span<const CString> t) {
        return KelvorHeader::withUnsafeArray(o.headers, [&](std::span<const kelvor_header_t> headers) {
            auto c = Kelvor::sized<kelvor_account_config_t>();
            c.aor = t[0].pointer, c.aor_len = t[0].count;
            c.registrar = t[1].pointer, c.registrar_len = t[1].count;
            c.contact = t[2].pointer, c.contact_len = t[2].count;
            c.registrar_address = t[3].pointer, c.registrar_address_len = t[3].count;
            c.display_name = t[4].pointer, c.display_name_len = t[4].count;
            c.auth_user = t[5].pointer, c.auth_user_len = t[5].count;
            c.auth_password = t[6].pointer, c.auth_password_len = t[6].count;
            c.trusted_peers = t[7].pointer, c.trusted_peers_len = t[7].count;
            c.srtp_suites = t[8].pointer, c.srtp_suites_len = t[8].count;
            c.server_uri = t[9].pointer, c.server_uri_len = t[9].count;
            c.tls_pin_sha256 = t[10].pointer, c.tls_pin_sha256_len = t[10].count;
            c.realms = t[11].pointer, c.realms_len = t[11].count;
            c.websocket_host = t[12].pointer, c.websocket_host_len = t[12].count;
            c.websocket_resource = t[13].pointer, c.websocket_resource_len = t[13].count;
            c.instance_id = t[14].pointer, c.instance_id_len = t[14].count;
            c.expires_seconds = o.expiresSeconds;
            c.headers = headers.data();
            c.headers_len = headers.size();
            // An option that was not given goes to the engine as 0; the same holds for
            // stream_protocol below.
            c.srtp = o.srtp ? static_cast<std::uint32_t>(*o.srtp) : 0u;
            c.keepalive_ms = o.keepaliveMs;
            c.server_naptr = o.serverNaptr ? 1u : 0u;
            c.stream_protocol = o.streamProtocol ? static_cast<std::uint32_t>(*o.streamProtocol) : 0u;
            c.unsolicited_mwi = o.unsolicitedMwi ? 1u : 0u;
            return command([&] {
                std::uint64_t out = 0;
                Kelvor::call(kelvor_account_add, handle_, &c, &out);
                return out;
            });
        });
    });
    // The account gets both the contact as the caller gave it, which may be absent, and the one
    // actually used, so it can tell a chosen contact from a derived one.
    auto account = std::make_shared<Kelvor::Account>(*this, handle, o.aor, o.registrarAddress.value_or(""),
                                                     o.serverUri, o.streamProtocol, o.contact, contact);
    // The map is filled only after the engine has accepted the account and given its handle, so a
    // refused account leaves no entry.
    movingQueue_.sync([&] { accounts_[handle] = account; });
    return account;
}

// An unknown handle gives null. A found account is shared, so it outlives a forgetAccount that
// runs while the caller still holds it.
std::shared_ptr<Kelvor::Account> KelvorStack::account(std::uint64_t handle) {
    return movingQueue_.sync([&]() -> std::shared_ptr<Kelvor::Account> {
        const auto found = accounts_.find(handle);
        return found == accounts_.end() ? nullptr : found->second;
    });
}

// Only the map's reference is dropped; no engine command is sent from here.
void KelvorStack::forgetAccount(std::uint64_t handle) {
    movingQueue_.sync([&] { accounts_.erase(handle); });
}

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
    // Test and set happen in one turn of the queue, so of several accounts added at once only one
    // sees false. That first one alone may move the main transport's address; later calls just get
    // their own result back.
    const bool wasChosen = signallingQueue_.sync([&] {
        const bool was = routeChosen_;
        routeChosen_ = true;
        return was;
    });
    if (!wasChosen && result != bindAddress()) advertiseMain(result);
    return result;
}

// The engine is told first and advertisedLocal_ follows, so a command that throws leaves the
// remembered address as it was.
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
    // The text is one byte shorter than needed, so 20 means 19 characters. The zero test keeps the
    // subtraction from wrapping around, and the clamp keeps the read inside the 128-byte buffer
    // when a larger size is reported.
    const std::size_t length = std::min<std::size_t>(needed == 0 ? 0 : needed - 1, buffer.size());
    return kelvor_repaired_utf8(buffer.data(), length);
}

// Unlike advertise, this returns a bare host: brackets are removed and no port is added. A missing
// or non-literal toward, an empty answer or a KelvorError all end at the loopback address.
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

// The first match wins: the host the caller gave, then the route to the destination, then the
// route to the account's registrar, then the stack's bind host. A candidate that is no IP literal
// is passed over rather than resolved, and account may be null.
std::string KelvorStack::mediaHost(const std::optional<std::string>& host, const Kelvor::Account* account,
                                   const std::optional<std::string>& destination) {
    if (host) return *host;
    std::optional<std::string> candidates[] = {destination,
                                               account ? std::optional(account->registrarAddress()) : std::nullopt};
    for (const auto& candidate : candidates) {
        if (candidate && isAddress(*candidate)) return routeHost(*candidate);
    }
    return UDPSocket::parse(bindAddress()).host;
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
        // The result of openRtcp is ignored: a caller who asked for this port gets it even when
        // the one above is taken.
        auto socket = std::make_unique<UDPSocket>(host, port);
        (void)socket->openRtcp();
        return socket;
    }
    if (!rtpPorts_) {
        constexpr int tries = 16;
        // Sockets that found no partner stay bound until the search is over, so the system cannot
        // hand the same port out again on the next try.
        std::vector<std::unique_ptr<UDPSocket>> passedOver;
        for (int i = 0; i < tries; ++i) {
            auto socket = std::make_unique<UDPSocket>(host, 0);
            if (socket->port() % 2 == 0) {
                if (socket->openRtcp()) return socket;
            } else if (socket->port() > 1) {
                try {
                    // With 40001 handed out, 40000 is bound for RTP and the odd socket becomes its
                    // RTCP side. The test above leaves out port 1, since the port below would be
                    // 0, which asks for any port.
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
    // Only whole pairs are counted. For a range of 10001 to 10010, first is 10002 and (10010 -
    // 10002 + 1) / 2 gives 4 pairs, starting at 10002, 10004, 10006 and 10008; 10010 has no
    // partner and is left out. The count is at least 1, so the loop below runs at least once.
    const int pairs = high > first ? (high - first + 1) / 2 : 1;
    std::optional<KelvorBindingError> last;
    for (int attempt = 0; attempt < pairs; ++attempt) {
        // The port is reserved within one turn of natQueue_, and the slower bind follows outside
        // it. Two calls opening sockets at once therefore never try the same pair.
        const std::optional<std::uint16_t> reserved = natQueue_.sync([&]() -> std::optional<std::uint16_t> {
            for (int i = 0; i < pairs; ++i) {
                // nextPort_ is the index of a pair, not a port, and moves on past each pair handed
                // out so that a port just released is not reused at once. With first 10000, 4
                // pairs and nextPort_ 3, the search starts at 10006; if that is reserved it wraps
                // to 10000 and nextPort_ becomes 1.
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
            // Closed before the port is given back, so whoever reserves it next does not meet this
            // socket still bound.
            socket->close();
            giveBackPort(*reserved);
        } catch (const KelvorBindingError& error) {
            giveBackPort(*reserved);
            last = error;
        }
    }
    // Reached only when the final attempt ended in a KelvorBindingError, so last holds a value
    // here.
    throw *last;
}

// Does nothing without a configured range, where no port was reserved. Erasing a port that is not
// in the set is harmless, so callers need not know where a socket's port came from.
void KelvorStack::giveBackPort(std::uint16_t port) {
    if (!rtpPorts_) return;
    natQueue_.sync([&] { reserved_.erase(port); });
}

std::size_t KelvorStack::reservedPorts() {
    return natQueue_.sync([&] { return reserved_.size(); });
}

// The caller keeps ownership here, so the socket cannot be left with the loop and is closed at
// once. The mapping goes first, because what the engine queues for its release has to leave
// through a socket that is still open.
void KelvorStack::giveBackMediaSocket(UDPSocket& socket) {
    if (socket.fd() < 0) return;  // given back already: its port may belong to another call now
    letMappingGo(socket.localAddress());
    closeGivenBack(socket);
}

// Taking ownership lets this overload keep the socket open for a while, which it does only for a
// socket mapped through a UDP relay that the engine is still releasing.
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
            // When the list is full the socket has not been moved yet, so it falls through to the
            // plain close below.
            if (lingering_.size() >= mostLingering) return false;
            // The raw pointer must be taken before the move in the next statement. It stays valid
            // because lingering_ then owns the same object, and closeGivenBack removes this entry
            // before the object goes.
            stunSockets_[local] = socket.get();
            lingering_.push_back(Lingering{std::move(socket), nowMs() + lingerMs});
            return true;
        });
        if (kept) {
            // The loop has to take in the added socket and its deadline, which the wait it is in
            // may not include.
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
    // Makes a second close of the same socket do nothing; otherwise it could release a port that
    // another call has reserved since.
    if (socket.fd() < 0) return;
    giveBackPort(socket.port());
    const std::string local = socket.localAddress();
    const bool watched = natQueue_.sync([&] {
        bool watched = false;
        // The pointer is compared as well as the address, because another socket may by now be
        // registered under the same local address and its entry must stay. Closing within the same
        // turn of natQueue_ means no one on that queue finds an entry for a socket already closed.
        if (auto it = stunSockets_.find(local); it != stunSockets_.end() && it->second == &socket) {
            stunSockets_.erase(it);
            watched = true;
        }
        if (auto it = mappedSockets_.find(local); it != mappedSockets_.end() && it->second == &socket)
            mappedSockets_.erase(it);
        socket.close();
        return watched;
    });
    // The loop's wait may still hold the closed socket (and its port): it lets go now. A
    // socket the loop never watched costs it no turn.
    if (watched) wake();
}

// A question that fails counts as no longer releasing, so an engine error leads to the socket
// being closed rather than kept.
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
    // Addresses and deadlines are copied out so that the engine is asked without holding
    // natQueue_.
    auto locals = natQueue_.sync([&] {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& l : lingering_) out.emplace_back(l.socket->localAddress(), l.untilMs);
        return out;
    });
    for (const auto& [local, until] : locals) {
        // Past the deadline the engine is not asked at all. With until at 5000, a socket still
        // releasing stays at 4999 and is closed at 5000.
        if (now < until && stillReleasing(local)) continue;
        auto done = natQueue_.sync([&]() -> std::unique_ptr<UDPSocket> {
            // Looked up again by address, since the list may have changed after the copy was made;
            // an entry already gone is skipped.
            auto it = std::find_if(lingering_.begin(), lingering_.end(),
                                   [&](const Lingering& l) { return l.socket->localAddress() == local; });
            if (it == lingering_.end()) return nullptr;
            auto socket = std::move(it->socket);
            lingering_.erase(it);
            return socket;
        });
        if (done) closeGivenBack(*done);
    }
}

// Gives the wait until the nearest deadline, or -1 when nothing lingers. The comparison comes
// before the unsigned subtraction: a deadline of 5000 gives 200 at 4800 and 0 at 5200, where
// subtracting would wrap. The result is capped at longestWaitMs.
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

// Empties the list in one step and closes everything without waiting for the engine to finish its
// releases.
void KelvorStack::closeLingering() {
    auto all = natQueue_.sync([&] { return std::exchange(lingering_, {}); });
    for (auto& l : all) closeGivenBack(*l.socket);
}

// Only the stunSockets_ entry goes. The one in mappedSockets_ stays, and letMappingGo relies on it
// when the call later gives the socket back.
void KelvorStack::mediaSocketTaken(const std::string& local) {
    // The loop stops watching the socket for STUN at its next turn; one it did not watch
    // needs no turn.
    if (natQueue_.sync([&] { return stunSockets_.erase(local) != 0; })) wake();
}

// ---- calls

std::shared_ptr<Kelvor::Call> KelvorStack::placeCall(const std::shared_ptr<Kelvor::Account>& account,
                                                     const PlaceOptions& o) {
    const std::string host = mediaHost(o.mediaHost, account.get(), o.destination);
    auto media = openMediaSocket(host, o.mediaPort);
    std::unique_ptr<UDPSocket> text;
    try {
        if (o.text) text = std::make_unique<UDPSocket>(host, 0);
        // The offer carries the socket's public address and relay, so the call waits for them.
        (void)mapMediaSocket(*media);
        const std::uint64_t now = nowMs();
        const std::optional<std::string> texts[] = {o.target, media->localAddress(), o.destination, o.codecs,
                                                    text ? std::optional(text->localAddress()) : std::nullopt};
        // The configuration is built and the call placed inside placing, so that events arriving
        // before the handle is known here can be kept. The texts array follows the same rule as in
        // addAccount: t[0] to t[4] are read by position.
        const std::uint64_t handle = placing([&] {
            return CStrings::with(texts, [&](std::span<const CString> t) {
                return KelvorHeader::withUnsafeArray(o.headers, [&](std::span<const kelvor_header_t> headers) {
                    auto c = Kelvor::sized<kelvor_call_config_t>();
                    c.target = t[0].pointer, c.target_len = t[0].count;
                    c.media_address = t[1].pointer, c.media_address_len = t[1].count;
                    c.destination = t[2].pointer, c.destination_len = t[2].count;
                    c.codecs = t[3].pointer, c.codecs_len = t[3].count;
                    c.text_address = t[4].pointer, c.text_address_len = t[4].count;
                    c.headers = headers.data();
                    c.headers_len = headers.size();
                    c.srtp = o.srtp ? static_cast<std::uint32_t>(*o.srtp) : 0u;
                    c.ice = o.ice ? static_cast<std::uint32_t>(*o.ice) : 0u;
                    c.ice_trickle = o.iceTrickle ? static_cast<std::uint32_t>(*o.iceTrickle) : 0u;
                    c.feedback = o.feedback ? 1u : 0u;
                    c.focus = o.focus ? 1u : 0u;
                    c.follow_redirects = o.followRedirects ? 1u : 0u;
                    return command([&] {
                        std::uint64_t out = 0;
                        Kelvor::call(kelvor_call_place, handle_, account->handle(), &c, &out, now);
                        return out;
                    });
                });
            });
        });
        std::shared_ptr<Kelvor::Call> call;
        try {
            call = std::make_shared<Kelvor::Call>(*this, handle, std::move(media), std::nullopt, std::move(text));
        } catch (...) {
            // No object will ever claim this handle, so its entry goes; otherwise callOrHold would
            // go on storing events for it.
            callsQueue_.sync([&] { placing_.erase(handle); });
            throw;
        }
        registerPlacedCall(call);
        return call;
    } catch (...) {
        // media is null once the call has taken it, so only a socket still owned here is given
        // back.
        if (media) giveBackMediaSocket(*media);
        throw;
    }
}

// A count rather than a flag, because several threads may place calls at once. While it is above
// zero, callOrHold keeps events of calls it does not know.
void KelvorStack::beginPlacing() {
    callsQueue_.sync([&] { ++placesUnderWay_; });
}

void KelvorStack::endPlacing(std::optional<std::uint64_t> placed) {
    callsQueue_.sync([&] {
        if (placed) {
            // The loop may have reported the call between the engine's answer and this look.
            auto& kept = placing_[*placed].events;
            if (const auto early = unclaimed_.find(*placed); early != unclaimed_.end()) {
                kept = std::move(early->second);
                unclaimed_.erase(early);
            }
        }
        // What is left in unclaimed_ may belong to another place still under way, so it is cleared
        // only when the last one ends. With two under way, the first to finish leaves it alone.
        if (--placesUnderWay_ == 0) unclaimed_.clear();
    });
}

void KelvorStack::registerPlacedCall(const std::shared_ptr<Kelvor::Call>& call) {
    // Registered at once. What the loop kept for the call it hands over itself, at its next
    // turn and before any later event of the call: the object is only ever driven from the
    // loop's thread, never from the placing thread while the loop goes on.
    const bool kept = callsQueue_.sync([&] {
        calls_[call->handle()] = call;
        const auto found = placing_.find(call->handle());
        if (found == placing_.end()) return false;
        if (found->second.events.empty()) {
            placing_.erase(found);
            return false;
        }
        // Setting the object marks the entry as ready, which is what handOverKept searches for.
        // Until then the entry stays in placing_ and newer events queue behind the older ones.
        found->second.call = call;
        keptToHand_.store(true);
        return true;
    });
    if (kept) wake();
}

// Null means the event was held or belongs to no known call; the caller has nothing to deliver.
// placing_ has to be looked at before calls_, because a placed call with kept events is in both,
// and delivering straight to it would let a new event overtake the older ones.
std::shared_ptr<Kelvor::Call> KelvorStack::callOrHold(const KelvorEvent& event) {
    return callsQueue_.sync([&]() -> std::shared_ptr<Kelvor::Call> {
        if (const auto placing = placing_.find(event.call); placing != placing_.end()) {
            placing->second.events.push_back(event);
            return nullptr;
        }
        if (const auto found = calls_.find(event.call); found != calls_.end()) return found->second;
        if (placesUnderWay_ > 0) unclaimed_[event.call].push_back(event);
        return nullptr;
    });
}

void KelvorStack::handOverKept() {
    // The flag is cleared before the search, so a call that becomes ready during it sets the flag
    // again and is seen at the next turn.
    if (!keptToHand_.exchange(false)) return;
    for (;;) {
        std::shared_ptr<Kelvor::Call> call;
        std::vector<KelvorEvent> events;
        // One ready entry is taken out per round and its events are delivered outside callsQueue_,
        // so a handler may use stack methods that enter that queue. Once the entry is erased,
        // callOrHold finds the call in calls_.
        callsQueue_.sync([&] {
            const auto ready = std::find_if(placing_.begin(), placing_.end(), [](const auto& p) { return p.second.call; });
            if (ready == placing_.end()) return;
            call = std::move(ready->second.call);
            events = std::move(ready->second.events);
            placing_.erase(ready);
        });
        if (!call) return;
        for (const auto& event : events) call->deliver(event);
    }
}

std::shared_ptr<Kelvor::Call> KelvorStack::take(const KelvorEvent& event, std::optional<std::string> mediaHostGiven,
                                                std::uint16_t mediaPort, bool withText, bool answering) {
    auto owner = account(event.account);
    const std::string host = mediaHost(mediaHostGiven, owner.get(), std::nullopt);
    auto media = openMediaSocket(host, mediaPort);
    std::unique_ptr<UDPSocket> text;
    try {
        (void)mapMediaSocket(*media);
        if (withText) text = std::make_unique<UDPSocket>(host, 0);
    } catch (...) {
        // No call object owns the media socket yet, so it and its port are given back here.
        giveBackMediaSocket(*media);
        throw;
    }
    auto call = std::make_shared<Kelvor::Call>(*this, event.call, std::move(media), event.callData, std::move(text));
    registerCall(call);
    if (answering) return call;
    try {
        (void)call->state();
    } catch (...) {
        call->close();
        throw;
    }
    return call;
}

std::shared_ptr<Kelvor::Call> KelvorStack::takeIncomingCall(const KelvorEvent& event,
                                                            std::optional<std::string> mediaHostGiven,
                                                            std::uint16_t mediaPort, bool text) {
    return take(event, std::move(mediaHostGiven), mediaPort, text, false);
}

std::shared_ptr<Kelvor::Call> KelvorStack::answerCall(const KelvorEvent& event, std::optional<std::string> mediaHostGiven,
                                                      std::uint16_t mediaPort, bool text,
                                                      std::optional<std::string> codecs, bool focus, bool feedback) {
    // The answer is the engine's look at the call: one it does not have is refused there, and
    // the refusal below gives the socket back, so no read of its state goes first (a read
    // the loop often holds the stack for, and then a wait).
    auto call = take(event, std::move(mediaHostGiven), mediaPort, text, true);
    try {
        call->answer(std::move(codecs), focus, feedback);
    } catch (...) {
        // The caller gets no object for this call: refuse it, or end it when it is past
        // refusing, and give its socket and port back before the error goes up.
        try {
            call->reject(500);
        } catch (const std::exception&) {
        }
        call->close();
        // The handler for reject has finished by now, so this passes on the error from answer, not
        // one from the refusal.
        throw;
    }
    return call;
}

// Works from the event alone, so a call can be refused without opening a media socket or creating
// an object.
void KelvorStack::rejectCall(const KelvorEvent& event, std::uint32_t code) {
    command([&] { Kelvor::call(kelvor_call_reject, handle_, event.call, code, nowMs()); });
}

// Targets are joined with commas, so "a" and "b" go out as "a,b". A missing reason and an empty
// one reach the engine alike.
void KelvorStack::redirect(std::uint64_t call, std::span<const std::string> to, std::uint32_t status,
                           std::optional<std::string> reason) {
    std::string targets;
    for (std::size_t i = 0; i < to.size(); ++i) targets += (i ? "," : "") + to[i];
    const std::string because = reason.value_or("");
    command([&] {
        Kelvor::call(kelvor_call_redirect, handle_, call, status, Kelvor::lent(targets), targets.size(),
                     Kelvor::lent(because), because.size(), nowMs());
    });
}

// For calls that did not go through placing: there are no kept events to hand over, so callOrHold
// finds the object from here on.
void KelvorStack::registerCall(const std::shared_ptr<Kelvor::Call>& call) {
    callsQueue_.sync([&] { calls_[call->handle()] = call; });
}

std::shared_ptr<Kelvor::Call> KelvorStack::call(std::uint64_t handle) {
    return callsQueue_.sync([&]() -> std::shared_ptr<Kelvor::Call> {
        const auto found = calls_.find(handle);
        return found == calls_.end() ? nullptr : found->second;
    });
}

std::size_t KelvorStack::callCount() {
    return callsQueue_.sync([&] { return calls_.size(); });
}

// Both maps are cleared, because a placed call may still wait in placing_ with kept events. Left
// there, the entry would hold the object and handOverKept would deliver to a forgotten call.
void KelvorStack::forgetCall(std::uint64_t handle) {
    callsQueue_.sync([&] {
        calls_.erase(handle);
        placing_.erase(handle);
    });
}
