// A media socket whose TURN server is reached over TCP or TLS has one connection the
// host keeps: the calls whose relay runs over it read their frames from its bytes,
// lose the relay when it closes, and leave their last words on it.
#include "kelvor-nat/relay/relays.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ice/call_ice.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

// The session of a slot, when it runs an agent whose relay crosses a TURN connection.
MediaSession* streaming(share::Slot& slot) {
    MediaSession* s = slot.session ? slot.session->media() : nullptr;
    if (s == nullptr || s->ice() == nullptr || !s->ice()->stream_server()) return nullptr;
    return s;
}

}  // namespace

std::expected<void, nat::turn::FrameError> MediaEngine::receive_stream(const SocketAddr& local,
                                                                       std::span<const std::uint8_t> bytes,
                                                                       Instant now) {
    // The connection's bytes go in once: the branches of a call share its relay and
    // so its framing, and the first agent that takes them reads the frames out. An
    // agent still waiting for its session comes first: it is the relay's first holder.
    ice::Ice* waiting = nullptr;
    for (auto& [call, port] : ice_) {
        ice::Ice* agent = port ? port->agent() : nullptr;
        if (agent == nullptr || agent->socket() != local || !agent->stream_server()) continue;
        if (agent->push_stream(bytes)) {
            waiting = agent;
            break;
        }
    }
    std::shared_ptr<share::Slot> owner;
    for (const auto& [call, r] : records_) {
        if (waiting != nullptr) break;
        if (r.local_socket != local) continue;
        auto slot = share(call);
        if (!slot) continue;
        std::lock_guard lock(slot->mutex);
        MediaSession* s = streaming(*slot);
        if (s != nullptr && s->ice()->push_stream(bytes)) {
            owner = std::move(slot);
            break;
        }
    }
    if (waiting == nullptr && !owner) return lent_stream(local, bytes, now);
    for (;;) {
        if (waiting != nullptr) {
            auto next = waiting->next_stream_frame(stream_frame_, now);
            if (!next) {
                waiting->stream_closed(now);
                return std::unexpected(next.error());
            }
            if (!*next) return {};
        } else {
            std::lock_guard lock(owner->mutex);
            MediaSession* s = streaming(*owner);
            if (s == nullptr) return {};
            auto next = s->ice()->next_stream_frame(stream_frame_, now);
            if (!next) {
                s->stream_closed(now);
                return std::unexpected(next.error());
            }
            if (!*next) return {};
        }
        route_stream_frame(local, now);
    }
}

void MediaEngine::route_stream_frame(const SocketAddr& local, Instant now) {
    // Which branch's: the one whose peer sent it, else the first that shares the relay
    // whose server's own message it is; running sessions before agents still waiting.
    // One slot is locked at a time.
    std::shared_ptr<share::Slot> target;
    std::shared_ptr<share::Slot> shared;
    for (const auto& [call, r] : records_) {
        if (r.local_socket != local) continue;
        auto slot = share(call);
        if (!slot) continue;
        std::lock_guard lock(slot->mutex);
        MediaSession* s = streaming(*slot);
        if (s == nullptr) continue;
        const auto owned = s->ice()->owns_stream_frame(stream_frame_);
        if (owned == session::IceAgent::Ownership::Mine) {
            target = std::move(slot);
            break;
        }
        if (owned == session::IceAgent::Ownership::Shared && !shared) shared = std::move(slot);
    }
    ice::Ice* claimant = nullptr;
    ice::Ice* control = nullptr;
    if (!target) {
        for (auto& [call, port] : ice_) {
            ice::Ice* agent = port ? port->agent() : nullptr;
            if (agent == nullptr || agent->socket() != local || !agent->stream_server()) continue;
            const auto claim = agent->claims_stream_frame(stream_frame_);
            if (claim == nat::ice::Claim::Mine) {
                claimant = agent;
                break;
            }
            if (claim == nat::ice::Claim::RelayControl && control == nullptr) control = agent;
        }
    }
    if (claimant == nullptr && !target) {
        if (shared) {
            target = std::move(shared);
        } else {
            claimant = control;
        }
    }
    if (claimant != nullptr) {
        // Media before the session runs has nowhere to go.
        (void)claimant->take_stream_frame(stream_frame_, now);
        return;
    }
    if (!target) return;
    std::lock_guard lock(target->mutex);
    if (MediaSession* s = streaming(*target)) (void)s->receive_relayed(stream_frame_, now);
}

std::expected<void, nat::turn::FrameError> MediaEngine::lent_stream(const SocketAddr& local,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    Instant now) {
    // A relay lent to a call whose agent has not taken it yet: the server's answers
    // still settle in its client, and its framing stays whole for the agent to come.
    for (auto& [call, r] : records_) {
        if (r.local_socket != local || !r.relay || !r.relay->relay || r.relay->shared) continue;
        relay::Relay& lent = *r.relay->relay;
        if (lent.transport == relay::Transport::Udp || !lent.client.push_stream(bytes)) continue;
        for (;;) {
            const auto in = lent.client.poll_stream(stream_frame_, now);
            if (in.kind == nat::turn::TurnInput::Kind::FrameBroken) return std::unexpected(in.frame_error);
            if (in.kind == nat::turn::TurnInput::Kind::NoFrame) return {};
        }
    }
    return {};
}

void MediaEngine::stream_closed(const SocketAddr& local, Instant now) {
    for (auto& [call, r] : records_) {
        if (r.local_socket != local || !r.relay || !r.relay->relay || r.relay->shared) continue;
        if (r.relay->relay->transport != relay::Transport::Udp) r.relay->relay->client.stream_closed();
    }
    for (auto& [call, port] : ice_) {
        ice::Ice* agent = port ? port->agent() : nullptr;
        if (agent != nullptr && agent->socket() == local && agent->stream_server()) agent->stream_closed(now);
    }
    for (const auto& [call, r] : records_) {
        if (r.local_socket != local) continue;
        auto slot = share(call);
        if (!slot) continue;
        std::lock_guard lock(slot->mutex);
        if (MediaSession* s = streaming(*slot)) s->stream_closed(now);
    }
}

std::optional<MediaEngine::StreamTransmit> MediaEngine::poll_turn_stream() {
    if (turn_stream_.empty()) return std::nullopt;
    StreamTransmit t = std::move(turn_stream_.front());
    turn_stream_.pop_front();
    return t;
}

}  // namespace kelvor
