// The media event pump: one poll hands out the engine's own events first, then the
// sessions' in turn, then the user agent's after they reached the calls' media.
#include <algorithm>

#include "kelvor/engine/media_engine.hpp"

namespace kelvor {

// ActiveCalls is a gauge: Started raises it and Ended lowers it, so both events must pass through
// here to keep it true. The jitter buffer sum saturates instead of wrapping.
void MediaEngine::count(const MediaEvent& event) {
    if (event.get<MediaEvent::Started>()) counters_.add(Counters::ActiveCalls);
    if (event.get<MediaEvent::Stalled>()) counters_.add(Counters::MediaGaps);
    if (const auto* ended = event.get<MediaEvent::Ended>()) {
        counters_.take_one(Counters::ActiveCalls);
        const auto& q = ended->statistics.quality;
        counters_.add(Counters::JitterBufferEvents, q.shrunk > UINT64_MAX - q.stretched ? UINT64_MAX : q.shrunk + q.stretched);
    }
}

void MediaEngine::count(const UaEvent& event) {
    using K = UaEvent::Kind;
    switch (event.kind) {
        case K::Registering: counters_.add(Counters::RegistrationsAttempted); break;
        case K::Registered: counters_.add(Counters::RegistrationsSucceeded); break;
        case K::RegistrationFailed:
            if (event.failure && *event.failure != RegistrationFailure::UnreachableContact) {
                // The failure's enum value is an offset from FailedRejected, so the order of
                // RegistrationFailure and that of the counters must match. UnreachableContact is
                // left out of this arithmetic. The end reasons below are mapped in the same way
                // from EndedLocalHangup.
                counters_.add(static_cast<Counters::Index>(Counters::FailedRejected +
                                                           static_cast<int>(*event.failure)));
            }
            break;
        case K::CallEnded:
            if (event.reason) {
                counters_.add(static_cast<Counters::Index>(Counters::EndedLocalHangup + static_cast<int>(*event.reason)));
            }
            break;
        case K::TransportWanted: counters_.add(Counters::StreamTransportWanted); break;
        default: break;
    }
}

// Returns at most one event per call, and nullopt when nothing is left to hand out. An event that
// is absorbed starts the loop again, so anything queued in events_ meanwhile goes out before the
// next user agent event.
std::optional<Polled> MediaEngine::poll_event(UserAgentPort& ua, Instant now) {
    for (;;) {
        claim_ports();

        if (!events_.empty()) {
            auto next = std::move(events_.front());
            events_.pop_front();
            count(next.second);
            log_media(next.second, next.first, now);
            return Polled{std::move(next)};
        }

        if (slots_.empty()) ready_->clear();
        while (auto call = ready_->take()) {
            auto it = slots_.find(*call);
            // A handle can outlive its slot in the ready list; such leftovers are skipped.
            if (it == slots_.end()) continue;
            share::Slot& slot = *it->second;
            // Moved out under the slot's lock, then counted and logged after the lock is released.
            std::optional<MediaEvent> taken;
            {
                std::lock_guard lock(slot.mutex);
                // A session raises its call through its own outbox; what it holds
                // joins the slot's queue, which bounds it.
                if (slot.session) {
                    for (auto& e : slot.session->take_events()) {
                        // When the queue is full the newest events are dropped and counted; those
                        // already waiting are kept in order.
                        if (slot.events.size() >= share::Slot::max_events) {
                            ++slot.dropped_events;
                            continue;
                        }
                        slot.events.push_back(std::move(e));
                    }
                }
                if (!slot.events.empty()) {
                    taken = std::move(slot.events.front());
                    slot.events.pop_front();
                }
                // raised mirrors whether events remain and is set under the same lock, together
                // with the new entry in the ready list. Were the two to disagree, waiting events
                // could be left without a turn.
                slot.raised = !slot.events.empty();
                // Busy calls take turns: one event each, then back to the end.
                if (slot.raised) ready_->raise(*call);
            }
            if (taken) {
                count(*taken);
                log_media(*taken, *call, now);
                return Polled{std::pair{*call, std::move(*taken)}};
            }
        }

        if (auto event = ua.take_event()) {
            count(*event);
            log_signalling(*event, now);
            if (!absorb(*event, ua, now)) continue;
            // Received DTMF is counted, logged and absorbed, but not handed out as a user agent
            // event.
            if (event->kind == UaEvent::Kind::DtmfReceived) continue;
            return Polled{std::move(*event)};
        }

        write_decisions(ua, now);
        return std::nullopt;
    }
}

void MediaEngine::write_decisions(UserAgentPort& ua, Instant now) {
    if (!log_) return;
    if (log_->level() < LogLevel::Debug) {
        // Forgetting the counts means that the decisions still held are logged afresh once the
        // level returns to Debug.
        decision_counts_.clear();
        return;
    }
    // Counts are kept only for records the user agent still has, so the map is
    // bounded by its own bound on records.
    std::map<std::optional<std::vector<std::uint8_t>>, std::uint64_t> counts;
    for (const auto& record : ua.diagnostics()) {
        const std::uint64_t held = record.decisions.size();
        const std::uint64_t total = held > UINT64_MAX - record.dropped ? UINT64_MAX : held + record.dropped;
        auto seen = decision_counts_.find(record.key);
        const std::uint64_t logged = seen == decision_counts_.end() ? 0 : seen->second;
        // total counts decisions ever made, including dropped ones. With 10 held, 5 dropped and 12
        // logged, total is 15 and the last 3 are written, indices 7 to 9. With 2 logged, 13 are
        // new but just the 10 held can be written.
        const std::uint64_t newer = total > logged ? std::min(total - logged, held) : 0;
        for (std::uint64_t i = held - newer; i < held; ++i) {
            log_->admit(LogLevel::Debug, "decision", record.decisions[static_cast<std::size_t>(i)], now);
        }
        counts[record.key] = total;
    }
    decision_counts_ = std::move(counts);
}

// Looks at the same sessions and full ICE agents that handle_timeout serves. A deadline reported
// here but not served there would keep waking the caller for nothing.
std::optional<Instant> MediaEngine::poll_timeout() const {
    std::optional<Instant> earliest;
    auto consider = [&](std::optional<Instant> t) {
        if (t && (!earliest || *t < *earliest)) earliest = t;
    };
    for (const auto& [call, slot] : slots_) {
        std::lock_guard lock(slot->mutex);
        if (slot->session) consider(slot->session->poll_timeout());
    }
    for (const auto& [call, ice] : ice_) {
        if (ice->full()) consider(ice->deadline());
    }
    return earliest;
}

void MediaEngine::handle_timeout(Instant now) {
    for (auto& [call, slot] : slots_) {
        std::lock_guard lock(slot->mutex);
        if (slot->session) slot->session->handle_timeout(now);
    }
    for (auto& [call, ice] : ice_) {
        if (!ice->full()) continue;
        // Topped up first, so that the timeout work finds transaction ids ready.
        ice->top_up_transaction_ids();
        ice->handle_timeout(now);
    }
}

}  // namespace kelvor
