// Forked answers share the offer's media socket: which call a datagram on it belongs
// to, and the two ends of a call as a recording describes them.
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {

// Picks a branch by address: the source a session expects, or its separate RTCP address. The slot
// comes back unlocked, so a caller must lock it and look at its session again. Null when no record
// on this socket has a slot.
std::shared_ptr<share::Slot> MediaEngine::branch_for(const SocketAddr& local, const SocketAddr& source) const {
    std::shared_ptr<share::Slot> first;
    for (const auto& [call, r] : records_) {
        if (r.local_socket != local) continue;
        auto slot = share(call);
        if (!slot) continue;
        // Taken before the session is looked at, so the fallback may be a slot with no session or
        // no media.
        if (!first) first = slot;
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s == nullptr) continue;
        const SocketAddr far = s->stream().expected_source().value_or(s->plan().remote_address);
        if (source == far) return slot;
        if (const auto* separate = s->plan().rtcp.get<sdp::plan::RtcpPlan::Separate>()) {
            if (source == separate->remote) return slot;
        }
    }
    // No call claims it: a socket with one running call still hands it there.
    return first;
}

// Sessions with an ICE agent are asked first; addresses decide only when none of them claims the
// datagram.
std::shared_ptr<share::Slot> MediaEngine::branch_for(const SocketAddr& local, const SocketAddr& source,
                                                     std::span<const std::uint8_t> bytes) const {
    std::shared_ptr<share::Slot> shared;
    for (const auto& [call, r] : records_) {
        if (r.local_socket != local) continue;
        auto slot = share(call);
        if (!slot) continue;
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s == nullptr || s->ice() == nullptr) continue;
        switch (s->ice()->owns(bytes, source)) {
            case session::IceAgent::Ownership::Mine: return slot;
            case session::IceAgent::Ownership::Shared:
                // Shared does not end the search: a later branch may still answer Mine, which
                // wins.
                if (!shared) shared = slot;
                break;
            case session::IceAgent::Ownership::NotMine: break;
        }
    }
    if (shared) return shared;
    // No slot lock is held by now, which matters because the address search locks the same slots
    // again.
    return branch_for(local, source);
}

std::optional<std::pair<CallEnd, CallEnd>> call_ends(const UserAgentPort& ua, CallHandle call) {
    auto parties = ua.call_parties(call);
    if (!parties) return std::nullopt;
    CallEnd from{parties->from, parties->from_name};
    CallEnd to{parties->to, std::nullopt};
    // This end comes first: an incoming call from A to B gives {B, A}, an outgoing one {A, B}.
    if (parties->incoming) return std::pair{std::move(to), std::move(from)};
    return std::pair{std::move(from), std::move(to)};
}

}  // namespace kelvor
