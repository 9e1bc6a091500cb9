/*
 * Runs audio operations on a call that is reached through a weak handle. Each one passes through
 * with_session, which keeps the slot alive and its guard entered until the operation returns, and
 * answers with an empty result when the session cannot be reached. An operation that ran and
 * produced nothing is told apart from that by an engaged result. capture_each copies its packet
 * into a per-thread buffer under the guard and calls the sink once the guard is gone.
 */
#include "kelvor/session/session_share.hpp"

#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

// Upgrade, enter, lock, check ended; then run `op` on the session.
template <class Op>
auto with_session(const std::weak_ptr<share::Slot>& weak, Op op) -> std::optional<decltype(op(std::declval<MediaSession&>()))> {
    // Declared before the guard, so the guard is destroyed first and never outlives the slot it
    // entered.
    auto slot = weak.lock();
    if (!slot) return std::nullopt;
    auto guard = share::SessionGuard::enter(*slot);
    if (!guard) return std::nullopt;
    MediaSession* session = guard->session().media();
    if (!session) return std::nullopt;
    return op(*session);
}

// Reused per thread: the pump's path allocates nothing per frame after the first.
thread_local OwnedDatagram outgoing_packet;

}  // namespace

std::optional<std::uint32_t> SessionShare::sample_rate() const {
    return with_session(slot_, [](MediaSession& s) { return s.codec_rate(); });
}

std::optional<std::uint32_t> SessionShare::frame_samples() const {
    return with_session(slot_, [](MediaSession& s) { return s.frame_samples(); });
}

std::optional<std::optional<OwnedDatagram>> SessionShare::capture(std::span<const std::int16_t> samples, Instant now) const {
    return with_session(slot_, [&](MediaSession& s) -> std::optional<OwnedDatagram> {
        auto out = s.capture(samples, now);
        // Both a failed capture and one without a packet give an engaged outer optional around an
        // empty inner one.
        if (!out || !*out) return std::nullopt;
        const auto& o = **out;
        return OwnedDatagram{{o.bytes.begin(), o.bytes.end()}, o.destination, o.transport};
    });
}

std::optional<Played> SessionShare::playback(std::span<std::int16_t> out) const {
    return with_session(slot_, [&](MediaSession& s) { return s.playback(out); });
}

bool SessionShare::capture_each(std::span<const std::int16_t> samples, Instant now,
                                const std::function<void(const OwnedDatagram&)>& sink) const {
    bool produced = false;
    auto done = with_session(slot_, [&](MediaSession& s) {
        auto out = s.capture(samples, now);
        if (out && *out) {
            const auto& o = **out;
            outgoing_packet.bytes.assign(o.bytes.begin(), o.bytes.end());
            outgoing_packet.destination = o.destination;
            outgoing_packet.transport = o.transport;
            produced = true;
        }
        return true;
    });
    if (!done) return false;
    // The sink gets a reference to this thread's buffer and must copy what it keeps: the next
    // capture_each here overwrites it.
    if (produced && sink) sink(outgoing_packet);
    return true;
}

bool SessionShare::set_render_delay(Duration delay) const {
    return with_session(slot_, [&](MediaSession& s) {
               s.set_render_delay(delay);
               return true;
           })
        .has_value();
}

}  // namespace kelvor
