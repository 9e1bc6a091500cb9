// The stack's commands on its accounts: adding one, the host its media is offered on, and
// what the stack's network and look-ups do to every account it holds.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/text.hpp"
#include "binding/c/error.hpp"
#include "binding/c/utf8_text.hpp"
#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"

namespace {
// UDP and any unlisted value give an empty string, so the result can go into a Contact as it
// stands: tls gives ";transport=tls", udp adds nothing.
std::string_view transportParameter(KelvorTransport t) {
    switch (t) {
        case KelvorTransport::tcp: return ";transport=tcp";
        case KelvorTransport::tls: return ";transport=tls";
        case KelvorTransport::ws: return ";transport=ws";
        case KelvorTransport::wss: return ";transport=wss";
        default: return "";
    }
}

}  // namespace

// Checks the options, settles the Contact, hands everything to the engine in one config and then
// enters the account under the handle the engine gave. Both refusals come before the engine is
// asked, so a bad option leaves nothing behind.
std::shared_ptr<Kelvor::Account> KelvorStack::addAccount(const AccountOptions& o) {
    // Equal has_value() results mean both are set or both are missing, and either case is refused.
    if (o.registrarAddress.has_value() == o.serverUri.has_value()) {
        throw KelvorError(KelvorStatus::invalidArgument,
                          "an account names its server by registrarAddress or by serverUri, one of the two");
    }
    // On a stack that already signals over a stream, even a matching streamProtocol is refused;
    // leave it unset there.
    if (o.streamProtocol && (*o.streamProtocol == KelvorTransport::udp || signalling_ != KelvorTransport::udp)) {
        throw KelvorError(KelvorStatus::invalidArgument,
                          "streamProtocol is .tcp, .tls, .ws or .wss, on a stack that signals over UDP");
    }
    std::string contact;
    if (o.contact) {
        contact = *o.contact;
    } else {
        // With routes on a UDP stack, the Contact carries the address advertised towards this
        // registrar. An account named by serverUri has no address to route to yet, so it starts
        // with the bind address and actOnLookups moves it once its server is located.
        const std::string bind = signalling_ == KelvorTransport::udp && o.registrarAddress && routes_
                                     ? advertise(*o.registrarAddress)
                                     : bindAddress();
        const std::string_view parameters = transportParameter(o.streamProtocol.value_or(signalling_));
        contact = Kelvor::Account::defaultContact(o.aor, bind, parameters);
    }
    // The order here is the index used below: t[0] is the aor, t[9] the server URI, t[14] the
    // instance id. A text inserted in the middle shifts those after it, so add new ones at the end
    // or renumber the assignments.
    const std::optional<std::string> texts[] = {o.aor,
                                                o.registrar,
                                                contact,
                                                o.registrarAddress,
                                                o.displayName,
                                                o.authUser,
                                                o.authPassword,
                                                Kelvor::joined(o.trustedPeers, ","),
                                                Kelvor::joined(o.srtpSuites, ","),
                                                o.serverUri,
                                                o.tlsPin,
                                                Kelvor::joined(o.realms, "\n"),
                                                o.websocketHost,
                                                o.websocketResource,
                                                o.instanceId};
    // The config borrows pointers lent by the two enclosing callbacks, so the engine call has to
    // happen inside them. Only the handle is carried out.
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
            // Zero stands for "not set" here and in stream_protocol below.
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
    // Both the caller's optional Contact and the one really used are passed on. Later address
    // changes treat an account differently when its Contact was given by the caller.
    auto account = std::make_shared<Kelvor::Account>(*this, handle, o.aor, o.registrarAddress.value_or(""),
                                                     o.serverUri, o.streamProtocol, o.contact, contact);
    // accounts_ is reached through movingQueue_, so an account cannot be added halfway through
    // networkChanged, which holds that queue from start to end.
    movingQueue_.sync([&] { accounts_[handle] = account; });
    return account;
}

// Picks the host by precedence: the one given, then the destination, then the account's registrar,
// and last the host of the stack's bind address. A destination or registrar that isAddress does
// not accept is passed over, not resolved, so the next choice applies.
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

void KelvorStack::unregisterAll() {
    // Works on a copy so that the queue is free while the engine is called. The copied pointers
    // also keep an account alive if it is forgotten meanwhile.
    auto accounts = movingQueue_.sync([&] { return accounts_; });
    for (auto& [handle, account] : accounts) {
        if (!account->wantsRegistration()) continue;
        // One account's failure must not keep the others from being unregistered; close() relies
        // on this running through to the end before it drains.
        try {
            account->unregister();
        } catch (const std::exception&) {
        }
    }
}

void KelvorStack::actOnLookups() {
    // Swapping in empty lists takes each question exactly once; whatever is asked after the swap
    // waits for the next call.
    auto [lookups, located] = signallingQueue_.sync(
        [&] { return std::pair{std::exchange(lookupsAsked_, {}), std::exchange(locatedAsked_, {})}; });
    auto resolves = signallingQueue_.sync([&] { return std::exchange(resolvesAsked_, {}); });
    for (auto& asked : resolves) {
        // Beyond the bound the look-up fails at once (told after the next poll, as every
        // answer is): the dialog's requests wait for an answer.
        if (lookupsInFlight_->fetch_add(1) >= maxLookupsInFlight) {
            // The test has already raised the count, so a refused look-up takes its one back.
            // fetch_add returns the old value: with a bound of 8, the eighth sees 7 and runs, the
            // ninth sees 8 and ends here.
            lookupsInFlight_->fetch_sub(1);
            hopFound(asked, Hop{});
            continue;
        }
        // The job holds the stack weakly, so a slow resolver does not keep it alive. It carries
        // its own resolver and counter because the stack may be gone when it finishes.
        std::weak_ptr<KelvorStack> weak = weak_from_this();
        dispatch::global([weak, asked, resolver = resolver_, inFlight = lookupsInFlight_] {
            Hop hop;
            try {
                // When this throws, the hop stays empty and is still reported below, so the asker
                // gets an answer either way.
                hop = resolveHop(resolver, asked.host, asked.port, asked.protocol);
            } catch (const std::exception&) {
            }
            // Lowered before the stack is looked for, so the place is freed even when the stack no
            // longer exists.
            inFlight->fetch_sub(1);
            auto stack = weak.lock();
            if (!stack) return;
            // A UDP stack has no stream of its own to such a hop, so a link is asked for before
            // the answer is handed on. A protocol value without a matching case skips this.
            const auto over = kelvor_enum_case<KelvorTransport>(hop.protocol);
            if (!hop.addresses.empty() && over && (*over == KelvorTransport::tcp || *over == KelvorTransport::tls) &&
                stack->signalling_ == KelvorTransport::udp) {
                // Takes the text before the first comma: "a,b" gives "a". With no comma, find
                // returns npos and substr keeps the whole string.
                const std::string first = hop.addresses.substr(0, hop.addresses.find(','));
                // The name that was asked for goes along for TLS only; for TCP it is empty.
                stack->linkToHop(first, *over, *over == KelvorTransport::tls ? asked.host : std::string());
            }
            stack->hopFound(asked, std::move(hop));
        });
    }
    for (auto& asked : lookups) {
        if (lookupsInFlight_->fetch_add(1) >= maxLookupsInFlight) {
            lookupsInFlight_->fetch_sub(1);
            lookedUp(asked.account, asked.name, asked.record, DnsLookupAnswer::failed());
            continue;
        }
        std::weak_ptr<KelvorStack> weak = weak_from_this();
        dispatch::global([weak, asked, resolver = resolver_, inFlight = lookupsInFlight_] {
            DnsLookupAnswer answer = DnsLookupAnswer::nothing();
            // A record type above 4 never reaches the resolver and is answered with nothing, which
            // differs from the failed answer given when the resolver throws.
            if (asked.record <= 4) {
                try {
                    answer = resolver(asked.name, static_cast<KelvorDnsRecordType>(asked.record));
                } catch (const std::exception&) {
                    answer = DnsLookupAnswer::failed();
                }
            }
            inFlight->fetch_sub(1);
            if (auto stack = weak.lock()) stack->lookedUp(asked.account, asked.name, asked.record, answer);
        });
    }
    for (auto& [handle, target] : located) {
        auto account = this->account(handle);
        // The account may have been forgotten between the question and this turn.
        if (!account) continue;
        account->located(target);
        // The located target is recorded in every case, but the Contact moves only on a routed UDP
        // stack.
        if (!routes_ || signalling_ != KelvorTransport::udp || account->contactGiven()) continue;
        try {
            // Only an account whose Contact the host made follows the route.
            account->reach(advertise(target), target);
        } catch (const std::exception&) {
        }
    }
}

std::uint32_t KelvorStack::networkTest(const Kelvor::Account* account, const Kelvor::Call* echoCall,
                                       std::uint32_t echoMs, std::uint32_t timeoutMs) {
    auto config = Kelvor::sized<kelvor_network_test_config_t>();
    // A missing account or echo call is passed as handle 0.
    config.account = account ? account->handle() : 0;
    config.probe_socket = nullptr;
    config.probe_socket_len = 0;
    config.echo_call = echoCall ? echoCall->handle() : 0;
    config.echo_ms = echoMs;
    config.timeout_ms = timeoutMs;
    std::uint32_t test = 0;
    command([&] { Kelvor::call(kelvor_stack_network_test, handle_, &config, nowMs(), &test); });
    return test;
}

// Moves the signalling to the new network, tells the engine, stores the network and then rebinds
// the accounts, in that order and all on movingQueue_. An exception before the store leaves the
// previous network in place, so a repeated call is compared with the same starting point.
KelvorRecovery KelvorStack::networkChanged(const Network& to) {
    return movingQueue_.sync([&] {
        const auto previous = stateQueue_.sync([&] {
            // The first change has nothing to compare with, so a wired network on the current link
            // or bind host stands in for the previous one.
            if (!network_) {
                network_ = Network{KelvorLink::wired, linkHost_ ? linkHost_ : std::optional(hostOfBind()), std::nullopt, true};
            }
            return *network_;
        });
        const bool perRoute = routes_ && signalling_ == KelvorTransport::udp;
        // A link that went down counts as unchanged because there is no new address to move to.
        // Sockets and accounts then stay as they are, while the engine is still told.
        const bool unchanged =
            to.link == KelvorLink::down || (to.address == previous.address && to.interface == previous.interface);
        std::optional<std::string> local;
        if (!unchanged && signalling_ != KelvorTransport::udp) {
            const std::string host = to.address.value_or(hostOfBind());
            // The old link is detached under the queue but closed outside it, before the new one
            // is opened.
            auto old = signallingQueue_.sync([&] {
                linkHost_ = host;
                return std::exchange(link_, nullptr);
            });
            if (old) old->close();
            try {
                auto link = SignallingConnection::open(mainLinkSettings());
                install(link);
                local = link->local();
            } catch (const SignallingRefusal& refusal) {
                // A refusal does not fail the change. local stays empty, so no account is rebound
                // below; reconnect() does that once it has installed a link.
                report(refusal);
                reconnectLater();
            }
        } else if (!unchanged && !perRoute) {
            const std::string host = to.address.value_or(hostOfBind());
            const std::uint16_t current = signallingQueue_.sync([&] { return socket_ ? socket_->port() : 0; });
            // A chosen port wins over the current one: chosen 5060 with the socket on 40000 tries
            // 5060, chosen 0 tries 40000. With neither, wanted is 0 and any free port is taken
            // below.
            const std::uint16_t wanted = chosenPort_ != 0 ? chosenPort_ : current;
            std::unique_ptr<UDPSocket> socket;
            if (wanted != 0) {
                try {
                    socket = std::make_unique<UDPSocket>(host, wanted);
                } catch (const KelvorBindingError&) {
                    // Letting go of the old socket can only help when the port in the way is its
                    // own.
                    if (wanted == current) {
                        // The old socket holds the port on the old address: free it, then try
                        // again. The loop closes it, so its poll never watches a descriptor
                        // that was closed or handed to another socket; a loop that does not
                        // let go in time leaves the port taken and any free one is used.
                        UDPSocket probe(host, 0);
                        // Binding the probe to port 0 throws when the host itself cannot be bound.
                        // That happens before the old socket is given up, so a wrong address
                        // leaves it working.
                        probe.close();
                        const std::uint64_t retired =
                            signallingQueue_.sync([&] { return retireSocket(std::exchange(socket_, nullptr)); });
                        if (retiredClosed(retired)) {
                            try {
                                socket = std::make_unique<UDPSocket>(host, wanted);
                            } catch (const KelvorBindingError&) {
                            }
                        }
                    }
                }
            }
            if (!socket) socket = std::make_unique<UDPSocket>(host, 0);
            try {
                command([&] {
                    Kelvor::stackTransportBind(handle_, 0, 0, socket->localAddress(), std::string_view(), nowMs());
                });
            } catch (...) {
                // The engine did not take the new address, so the new socket is dropped before it
                // ever replaces socket_.
                socket->close();
                throw;
            }
            local = socket->localAddress();
            // The addresses and the socket change in one step, so nothing on this queue sees a new
            // socket with an old address. If the old socket was retired above to free its port,
            // socket_ is already null here.
            signallingQueue_.sync([&] {
                linkLocal_ = *local;
                advertisedLocal_.reset();
                retireSocket(std::exchange(socket_, std::move(socket)));
            });
            wake();  // the old socket is closed on the loop's next turn
        } else if (!unchanged && to.address) {
            // On a routed UDP stack the socket stays and only the advertised addresses change.
            UDPSocket probe(*to.address, 0);  // the new address must be bindable
            probe.close();
            local = bindAddress();
        }

        std::uint32_t verdict = 0;
        command([&] {
            // These strings are named so that the pointers taken from them stay valid until the
            // engine call returns.
            const std::string fromAddress = previous.address.value_or(""), fromInterface = previous.interface.value_or("");
            const std::string toAddress = to.address.value_or(""), toInterface = to.interface.value_or("");
            Kelvor::call(kelvor_stack_network_changed, handle_, static_cast<std::uint32_t>(previous.link),
                         fromAddress.data(), fromAddress.size(), fromInterface.data(), fromInterface.size(),
                         previous.resolves ? 1u : 0u, static_cast<std::uint32_t>(to.link), toAddress.data(),
                         toAddress.size(), toInterface.data(), toInterface.size(), to.resolves ? 1u : 0u, nowMs(),
                         &verdict);
        });
        stateQueue_.sync([&] {
            Network stored = to;
            // A change that brings no address, such as a link going down, keeps the last known
            // one, so the next change is still compared with a real address.
            if (!stored.address) stored.address = previous.address;
            network_ = stored;
        });
        if (local) {
            // accounts_ is read directly because this already runs on movingQueue_.
            for (auto& [handle, account] : accounts_) {
                std::string at = *local;
                // With routes, accounts may need different local addresses, so each is advertised
                // towards its own registrar. One with a given Contact, or with a registrar that is
                // not an address, gets the common local address.
                if (perRoute && !account->contactGiven() && isAddress(account->registrarAddress())) {
                    at = advertise(account->registrarAddress());
                }
                account->rebind(at, previous.address);
            }
        }
        // Verdicts 0 to 6 map to cases; 7 and above become unknown instead of an invalid enum
        // value.
        return verdict <= 6 ? static_cast<KelvorRecovery>(verdict) : KelvorRecovery::unknown;
    });
}

void KelvorStack::reconnect() {
    // A close that has begun ends the reconnection: its drain and un-REGISTERs can take a
    // while before the stack is closed, and no handshake of a stack being closed should reach
    // the server meanwhile.
    auto ending = [&] { return stateQueue_.sync([&] { return closed_ || closing_; }); };
    // Sleeps in short steps so that a close is seen at once, not after the whole wait.
    auto sleepUnlessClosed = [&](std::uint64_t ms) {
        // The steady clock keeps the wait right when the wall clock is set.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (ending()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Looks once more, for a close that began during the last step.
        return !ending();
    };
    std::uint64_t delay = firstReconnectMs;
    // Waits before the first attempt too. The loop goes round again only after a refusal or a
    // failed install, each time with the longer delay from nextReconnectMs; any other failure to
    // open ends it.
    while (sleepUnlessClosed(delay) && signallingServer_) {
        const std::uint64_t next = nextReconnectMs(delay);
        std::shared_ptr<SignallingConnection> link;
        try {
            link = SignallingConnection::open(mainLinkSettings());
        } catch (const SignallingRefusal& refusal) {
            report(refusal);
            delay = next;
            continue;
        } catch (const std::exception&) {
            break;
        }
        // Opening can take a while, so a close may have begun meanwhile. The link is not installed
        // yet and has to be closed here.
        if (ending()) {
            link->close();
            break;
        }
        try {
            install(link);
        } catch (const std::exception&) {
            delay = next;
            continue;
        }
        const std::string local = bindAddress();
        auto accounts = movingQueue_.sync([&] { return accounts_; });
        for (auto& [handle, account] : accounts) {
            try {
                // Rebinding comes first so that the registration sent next is made from the new
                // local address. A failing account does not stop the rest.
                account->rebind(local, std::nullopt);
                if (account->wantsRegistration()) account->registerBinding();
            } catch (const std::exception&) {
            }
        }
        break;
    }
    // Reached however the loop ends, so the mark does not outlast the attempt.
    stateQueue_.sync([&] { reconnecting_ = false; });
}

// Gives null for an unknown handle. The pointer is copied under the queue, so the caller's account
// stays alive even if it is forgotten right after.
std::shared_ptr<Kelvor::Account> KelvorStack::account(std::uint64_t handle) {
    return movingQueue_.sync([&]() -> std::shared_ptr<Kelvor::Account> {
        const auto found = accounts_.find(handle);
        return found == accounts_.end() ? nullptr : found->second;
    });
}

// Drops only the stack's own reference; other holders keep the object. An unknown handle does
// nothing.
void KelvorStack::forgetAccount(std::uint64_t handle) {
    movingQueue_.sync([&] { accounts_.erase(handle); });
}
