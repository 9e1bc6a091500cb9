// A STUN or TURN datagram the host handed to the stack rather than to a call's media:
// once the stack's own mappings and relays decline it, the call whose media runs on
// that socket may take it (a relay lent to the call, a connectivity check), and a
// check for a call whose session has not started yet waits for that session.
#include <algorithm>

#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ice/call_ice.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

// The same check sent again: the STUN transaction id and the four bytes after it.
bool same_check(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() < 20 || b.size() < 20) return a.size() < 20 && b.size() < 20;
    const std::size_t end = std::min<std::size_t>({24, a.size(), b.size()});
    return std::equal(a.begin() + 8, a.begin() + static_cast<std::ptrdiff_t>(end), b.begin() + 8);
}

}  // namespace

bool MediaEngine::receive_early(const SocketAddr& local, const SocketAddr& source, std::span<const std::uint8_t> bytes,
                                Instant now) {
    if (auto slot = branch_for(local, source, bytes)) {
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s != nullptr && s->ice() != nullptr) {
            std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
            switch (s->receive(copy, source, now)) {
                case Received::WrongSource:
                case Received::ForeignSource:
                case Received::Malformed: break;
                default: return true;
            }
        }
    }
    if (receive_waiting(local, source, bytes, now)) return true;
    // A call on the socket whose session has not started, whose own credentials sign it.
    const bool ours = std::any_of(records_.begin(), records_.end(), [&](const auto& entry) {
        const auto& [call, r] = entry;
        if (r.local_socket != local || !r.ice) return false;
        if (auto slot = share(call); slot && slot->session) return false;
        return ice::signed_for(bytes, r.ice->credentials);
    });
    if (!ours) return false;
    auto& kept = early_checks_[local];
    std::erase_if(kept, [&](const engine::EarlyCheck& c) { return same_check(c.bytes, bytes); });
    while (kept.size() >= max_early_checks) kept.pop_front();
    kept.push_back(engine::EarlyCheck{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), source, now});
    return true;
}

bool MediaEngine::receive_waiting(const SocketAddr& local, const SocketAddr& source,
                                  std::span<const std::uint8_t> bytes, Instant now) {
    for (auto& [call, port] : ice_) {
        ice::Ice* agent = port ? port->agent() : nullptr;
        if (agent == nullptr || agent->socket() != local) continue;
        if (ice::Running* r = agent->running()) r->top_up();
        // Media a relay carried before the session runs has nowhere to go: taken all the same.
        if (agent->handle_datagram(local, source, bytes, now).kind != ice::Arrival::Kind::NotMine) return true;
    }
    return false;
}

std::optional<MediaEngine::WaitingTransmit> MediaEngine::poll_waiting_transmit() {
    for (auto& [call, port] : ice_) {
        ice::Ice* agent = port ? port->agent() : nullptr;
        if (agent == nullptr) continue;
        if (ice::Running* r = agent->running()) {
            auto t = r->agent.poll_transmit();
            if (!t) continue;
            std::uint8_t transport = 0;
            if (t->transport == nat::ice::RelayTransport::Tcp) transport = 1;
            if (t->transport == nat::ice::RelayTransport::Tls) transport = 2;
            return WaitingTransmit{call, std::move(t->bytes), agent->socket(), t->destination, transport};
        }
        ice::Lite* lite = agent->lite();
        if (lite == nullptr || lite->transmits.empty()) continue;
        auto [to, bytes] = std::move(lite->transmits.front());
        lite->transmits.pop_front();
        return WaitingTransmit{call, std::move(bytes), agent->socket(), to, 0};
    }
    return std::nullopt;
}

std::vector<engine::EarlyCheck> MediaEngine::take_early(const Managed& record) {
    std::vector<engine::EarlyCheck> out;
    if (!record.local_socket || !record.ice) return out;
    auto it = early_checks_.find(*record.local_socket);
    if (it == early_checks_.end()) return out;
    // Another branch on the same socket keeps its own.
    auto& kept = it->second;
    for (auto c = kept.begin(); c != kept.end();) {
        if (ice::signed_for(c->bytes, record.ice->credentials)) {
            out.push_back(std::move(*c));
            c = kept.erase(c);
        } else {
            ++c;
        }
    }
    if (kept.empty()) early_checks_.erase(it);
    return out;
}

}  // namespace kelvor
