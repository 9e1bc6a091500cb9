// Where a call's signalling goes, for the media that must not reach further than it.
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

std::optional<SocketAddr> UserAgent::call_far_address(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    return c->second.far_address;
}

}  // namespace kelvor::ua
