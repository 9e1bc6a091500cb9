#include "kelvor-ffi/call_relays.hpp"

#include "kelvor-ffi/nat.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor-nat/relay/relays.hpp"

namespace kelvor::ffi {

NatLoan::NatLoan(StackState& state, const SocketAddr& local) : state_(state) {
    if (!state.nat || !state.nat->mapped(local)) return;
    public_address_ = state.nat->public_address(local);
    // A relay over TCP or TLS stays with the socket: the bytes of its connection reach
    // the stack's relays, not a call's agent.
    if (!state.nat->turn() || state.nat->turn()->transport != relay::Transport::Udp) return;
    if (auto taken = state.nat->take_relay(local)) relay_ = std::make_shared<relay::Relay>(std::move(*taken));
}

bool NatLoan::any() const { return public_address_ || relay_; }

void NatLoan::lend(CallMedia& media) const {
    if (public_address_ && !media.public_address) media.public_address = public_address_;
    media.relay = relay_;
}

void NatLoan::settle() {
    // Still ours alone: the call did not keep it.
    if (relay_ && relay_.use_count() == 1 && state_.nat) state_.nat->give_back(std::move(*relay_));
    relay_.reset();
}

void return_call_relays(StackState& state) {
    if (!state.media) return;
    while (auto r = state.media->poll_returned_relay()) {
        if (state.nat) state.nat->give_back(std::move(*r));
    }
}

}  // namespace kelvor::ffi
