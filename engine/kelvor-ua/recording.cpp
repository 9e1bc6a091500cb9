// A recording session's metadata changed (hold, transfer): the session is offered
// again as it stands, and the new document rides in the re-offer's body.
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

std::expected<void, UaError> UserAgent::update_recording_metadata(CallHandle call, std::string_view metadata,
                                                                  Instant now) {
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    Call& c = it->second;
    if (!c.placed || !c.placed->recording) {
        return std::unexpected(UaError::Recording{SiprecError{"the call is not a recording session"}});
    }
    // The document in force from now on, even when it cannot go at once: a later re-offer
    // of the session carries it.
    c.placed->recording = SharedBytes(metadata);
    auto offer = s.incall_of(call).exchange.recording_changed(c.state, c.dialog.has_value());
    if (!offer) return std::unexpected(offer.error());
    auto sent = s.send_offer(call, *offer, now);
    if (sent) s.drain(now);
    return sent;
}

}  // namespace kelvor::ua
