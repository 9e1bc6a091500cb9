// Network changes and the application's life: the main socket or link follows the machine's
// new address, the engine is told, and every account is rebound; suspension and resumption
// only inform the engine.
#include "binding/calls/account.hpp"
#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"

KelvorRecovery KelvorStack::networkChanged(const Network& to) {
    return movingQueue_.sync([&] {
        const auto previous = stateQueue_.sync([&] {
            if (!network_) {
                network_ = Network{KelvorLink::wired, linkHost_ ? linkHost_ : std::optional(hostOfBind()), std::nullopt, true};
            }
            return *network_;
        });
        const bool perRoute = routes_ && signalling_ == KelvorTransport::udp;
        const bool unchanged =
            to.link == KelvorLink::down || (to.address == previous.address && to.interface == previous.interface);
        std::optional<std::string> local;
        if (!unchanged && signalling_ != KelvorTransport::udp) {
            const std::string host = to.address.value_or(hostOfBind());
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
                report(refusal);
                reconnectLater();
            }
        } else if (!unchanged && !perRoute) {
            const std::string host = to.address.value_or(hostOfBind());
            const std::uint16_t current = signallingQueue_.sync([&] { return socket_ ? socket_->port() : 0; });
            const std::uint16_t wanted = chosenPort_ != 0 ? chosenPort_ : current;
            std::unique_ptr<UDPSocket> socket;
            if (wanted != 0) {
                try {
                    socket = std::make_unique<UDPSocket>(host, wanted);
                } catch (const KelvorBindingError&) {
                    if (wanted == current) {
                        // The old socket holds the port on the old address: free it, then try
                        // again. The loop closes it, so its poll never watches a descriptor
                        // that was closed or handed to another socket; a loop that does not
                        // let go in time leaves the port taken and any free one is used.
                        UDPSocket probe(host, 0);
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
                socket->close();
                throw;
            }
            local = socket->localAddress();
            signallingQueue_.sync([&] {
                linkLocal_ = *local;
                advertisedLocal_.reset();
                retireSocket(std::exchange(socket_, std::move(socket)));
            });
            wake();  // the old socket is closed on the loop's next turn
        } else if (!unchanged && to.address) {
            UDPSocket probe(*to.address, 0);  // the new address must be bindable
            probe.close();
            local = bindAddress();
        }

        std::uint32_t verdict = 0;
        command([&] {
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
            if (!stored.address) stored.address = previous.address;
            network_ = stored;
        });
        if (local) {
            for (auto& [handle, account] : accounts_) {
                std::string at = *local;
                if (perRoute && !account->contactGiven() && isAddress(account->registrarAddress())) {
                    at = advertise(account->registrarAddress());
                }
                account->rebind(at, previous.address);
            }
        }
        return verdict <= 6 ? static_cast<KelvorRecovery>(verdict) : KelvorRecovery::unknown;
    });
}

std::string KelvorStack::hostOfBind() { return UDPSocket::parse(bindAddress()).host; }

void KelvorStack::coldStart() {
    command([&] { Kelvor::call(kelvor_stack_cold_start, handle_, nowMs()); });
}

void KelvorStack::resumed() {
    command([&] { Kelvor::call(kelvor_stack_resumed, handle_, nowMs()); });
}

void KelvorStack::interfaceLost() {
    command([&] { Kelvor::call(kelvor_stack_interface_lost, handle_, nowMs()); });
}

void KelvorStack::nameResolutionLost() {
    command([&] { Kelvor::call(kelvor_stack_name_resolution_lost, handle_, nowMs()); });
}

KelvorStack::Suspended KelvorStack::suspending() {
    return command([&] {
        auto counts = Kelvor::sized<kelvor_suspending_t>();
        Kelvor::call(kelvor_stack_suspending, handle_, nowMs(), &counts);
        return Suspended{counts.unverified, counts.subscriptions, counts.calls};
    });
}
