#pragma once
// A call the stack describes takes what the NAT component learnt of its media socket:
// the socket's public address (offered as a server-reflexive candidate and in the
// description) and the socket's TURN relay (offered as a relayed candidate and used
// by the call's ICE agent). A relay the call does not keep goes back to the socket.
#include <memory>
#include <optional>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"

namespace kelvor {
struct CallMedia;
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

// The run step's part: relays that calls gave back return to their sockets.
void return_call_relays(StackState& state);

}  // namespace kelvor::ffi
