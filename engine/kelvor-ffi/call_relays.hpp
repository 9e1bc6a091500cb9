#pragma once
// A call the stack describes takes what the NAT component learnt of its media socket:
// the socket's public address (offered as a server-reflexive candidate and in the
// description) and the socket's TURN relay (offered as a relayed candidate and used
// by the call's ICE agent). A relay the call does not keep goes back to the socket.
#include <cstdint>
#include <memory>
#include <optional>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-ffi/status.hpp"

namespace kelvor {
struct CallMedia;
namespace codec {
struct CodecCatalog;
}
namespace relay {
struct Relay;
}
}  // namespace kelvor

namespace kelvor::ffi {

struct StackState;

// What the call was lent; `settle` after the media engine has run gives back what
// it did not keep.
class NatLoan {
public:
    NatLoan(StackState& state, const SocketAddr& local);
    // Whether there is anything to lend.
    bool any() const;
    void lend(CallMedia& media) const;
    void settle();

private:
    StackState& state_;
    std::optional<SocketAddr> public_address_;
    std::shared_ptr<relay::Relay> relay_;
};

// A call that cannot have its public address or relay trickled later must find them
// ready when it is placed: until then it is refused with the event to wait for. A
// call is lenient when it trickles in full and runs ICE.
bool trickles_what_comes_later(const codec::CodecCatalog& catalog);
Checked<> ready_for_strict_call(const StackState& state, const SocketAddr& local);

// The NAT bookkeeping learns that the call's description names its media socket: a
// lenient call still missing the socket's answers waits for them to be trickled.
// `call` is the user agent's number of the call.
void described_on(StackState& state, const SocketAddr& local, std::uint32_t call, bool lenient, Instant now);

// The run step's part: relays that calls gave back return to their sockets.
void return_call_relays(StackState& state);

}  // namespace kelvor::ffi
