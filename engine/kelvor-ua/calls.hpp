#pragma once
// The pieces of the call records that stand apart from the agent: minting handles,
// the bounded table of ended calls, and the checks an incoming INVITE with Replaces
// passes before it may take over a call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/handles.hpp"

namespace kelvor {
class RawMessage;
}

namespace kelvor::ua::calls {

// The next handle from the counter that no live call holds. After the counter wraps a
// handle may come round again; a live call keeps its own, so the application never
// confuses a new call with an old one.
template <class LiveMap>
CallHandle mint(std::uint32_t& counter, const LiveMap& live) {
    // At most live.size() handles are taken, so this many steps always find a free one.
    for (std::size_t step = 0; step <= live.size(); ++step) {
        const CallHandle h{counter++};
        if (!live.contains(h)) return h;
    }
    return CallHandle{counter++};  // not reached: the map cannot hold 2^32 calls
}

// An ended call kept for its quality report.
struct EndedCall {
    std::shared_ptr<const CallIdentity> identity;
    AccountId account;
    bool incoming = false;
};

// The most recent ended calls, oldest pushed out first.
class EndedCalls {
public:
    static constexpr std::size_t kCapacity = 32;

    void add(CallHandle call, EndedCall ended);
    const EndedCall* find(CallHandle call) const;
    // Removes the record (a report is sent once); the later ones keep their order.
    std::optional<EndedCall> take(CallHandle call);
    std::size_t size() const noexcept { return table_.size(); }

private:
    std::map<CallHandle, EndedCall> table_;
    std::deque<CallHandle> order_;
};

// The branch of a forked INVITE whose 2xx was taken; a 2xx of any other branch is
// acknowledged (when the INVITE carried an offer, so the ACK needs no answer) and ended.
struct KeptBranch {
    std::optional<DialogId> dialog;
    bool offered = false;
};

// What a challenged INVITE ends with when nobody answers the challenge.
struct Refusal {
    CallEndReason reason = CallEndReason::Refused;
    std::optional<StatusCode> status;
    std::optional<OwnedMessage> response;
    bool parked = false;  // the retry with credentials waits for a stream transport
};

// An answer that refuses every stream of the offer (port zero, the first format kept), for
// an offer this end must answer although it wants no session: a 2xx that lost its fork
// or crossed a CANCEL, to an INVITE that carried no offer.
std::string refusing_answer(std::string_view offer);

// The parts of a Replaces value (RFC 3891).
struct ReplacesValue {
    std::string_view call_id;
    std::string_view to_tag;
    std::string_view from_tag;
    bool early_only = false;
};

// None when the to-tag or from-tag is missing.
std::optional<ReplacesValue> replaces_of(std::string_view value);

// Whether an INVITE with Replaces may take over a call when no screening policy decides:
// only from the very socket address the replaced call talks to. A sender the arrival
// does not know, or a call without a far address, never matches: an unknown source
// must not take over a live call.
bool replaces_authorised(const std::optional<SocketAddr>& sender, const std::optional<SocketAddr>& far_address);

// Whether an INVITE's Accept fields let its answer carry a session description: no
// Accept at all, or the most specific range covering application/sdp is not q=0.
bool accepts_sdp(const RawMessage& invite);

// The Session-Expires interval in seconds, when the INVITE has a readable one.
std::optional<std::uint64_t> session_expires(const RawMessage& invite);

}  // namespace kelvor::ua::calls
