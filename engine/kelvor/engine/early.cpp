// A STUN or TURN datagram the host handed to the stack rather than to a call's media:
// once the stack's own mappings and relays decline it, the call whose media runs on
// that socket may take it (a relay lent to the call, a connectivity check).
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {

bool MediaEngine::receive_early(const SocketAddr& local, const SocketAddr& source, std::span<const std::uint8_t> bytes,
                                Instant now) {
    auto slot = branch_for(local, source, bytes);
    if (!slot) return false;
    std::lock_guard lock(slot->mutex);
    MediaSession* s = slot->session ? slot->session->media() : nullptr;
    if (s == nullptr || s->ice() == nullptr) return false;
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    switch (s->receive(copy, source, now)) {
        case Received::WrongSource:
        case Received::ForeignSource:
        case Received::Malformed: return false;
        default: return true;
    }
}

}  // namespace kelvor
