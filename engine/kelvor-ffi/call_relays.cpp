#include "kelvor-ffi/call_relays.hpp"

#include "kelvor-ffi/nat.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor-nat/relay/relays.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor::ffi {

NatLoan::NatLoan(StackState& state, const SocketAddr& local) : state_(state) {
    if (!state.nat || !state.nat->mapped(local)) return;
    public_address_ = state.nat->public_address(local);
    // Over TCP or TLS the call's agent reads the socket's connection once it holds the
    // relay: the bytes the stack's relays decline reach the call.
    if (!state.nat->turn()) return;
    relay_ = state.nat->take_relay(local);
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

bool trickles_what_comes_later(const codec::CodecCatalog& catalog) {
    const bool runs_ice = catalog.ice == codec::IceMode::Offered || catalog.ice == codec::IceMode::Required ||
                          (catalog.ice == codec::IceMode::Off && catalog.webrtc);
    return runs_ice && catalog.ice_trickle == codec::TrickleMode::Full;
}

Checked<> ready_for_strict_call(const StackState& state, const SocketAddr& local) {
    if (!state.nat) return {};
    const std::string at = address_text(local);
    if (state.nat->asking(local)) {
        return refuse(status::wrong_state, "the STUN server has not answered for " + at +
                                               " yet: wait for KELVOR_EVENT_KIND_NAT_MAPPING about it, which arrives "
                                               "within five and a half seconds either way");
    }
    if (state.nat->stream_waiting(local)) {
        return refuse(status::wrong_state,
                      "the connection to the TURN server for " + at +
                          " is not open yet: open the one KELVOR_EVENT_KIND_TURN_STREAM asked for and say so with "
                          "kelvor_stack_turn_connected, or kelvor_stack_turn_closed if it cannot be");
    }
    if (state.nat->relay_waiting(local)) {
        return refuse(status::wrong_state, "the TURN server has not answered for " + at +
                                               " yet: wait for KELVOR_EVENT_KIND_NAT_RELAY about it");
    }
    return {};
}

void described_on(StackState& state, const SocketAddr& local, std::uint32_t call, bool lenient, Instant now) {
    if (!state.nat) return;
    state.nat->described(*state.media, *state.port, local, call, lenient, now);
}

void return_call_relays(StackState& state) {
    if (!state.media) return;
    while (auto r = state.media->poll_returned_relay()) {
        if (state.nat) state.nat->give_back(std::move(*r));
    }
    while (auto r = state.media->poll_retired_relay()) {
        if (state.nat) state.nat->retire(std::move(*r));
    }
}

}  // namespace kelvor::ffi
