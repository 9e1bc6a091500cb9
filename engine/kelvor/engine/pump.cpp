// The media event pump: one poll hands out the engine's own events first, then the
// sessions' in turn, then the user agent's after they reached the calls' media.
#include <algorithm>

#include "kelvor/engine/media_engine.hpp"

namespace kelvor {
namespace {

// RFC 4733 event codes of the keypad.
std::optional<std::uint8_t> keypad_event(char32_t key) {
    if (key >= U'0' && key <= U'9') return static_cast<std::uint8_t>(key - U'0');
    if (key == U'*') return 10;
    if (key == U'#') return 11;
    if (key >= U'A' && key <= U'D') return static_cast<std::uint8_t>(12 + (key - U'A'));
    if (key >= U'a' && key <= U'd') return static_cast<std::uint8_t>(12 + (key - U'a'));
    return std::nullopt;
}

}  // namespace

void MediaEngine::count(const MediaEvent& event) {
    if (event.get<MediaEvent::Started>()) counters_.add(Counters::ActiveCalls);
    if (event.get<MediaEvent::Stalled>()) counters_.add(Counters::MediaGaps);
    if (const auto* ended = event.get<MediaEvent::Ended>()) {
        counters_.take_one(Counters::ActiveCalls);
        counters_.add(Counters::JitterBufferEvents, ended->statistics.jitter_adjustments);
    }
}

void MediaEngine::count(const UaEvent& event) {
    using K = UaEvent::Kind;
    switch (event.kind) {
        case K::Registering: counters_.add(Counters::RegistrationsAttempted); break;
        case K::Registered: counters_.add(Counters::RegistrationsSucceeded); break;
        case K::RegistrationFailed:
            if (event.failure && *event.failure != RegistrationFailure::UnreachableContact) {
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

// What of a user-agent event reaches the calls' media here: a digit sent by INFO
// becomes a media event, and an ended call's media is let go.
void MediaEngine::absorb(const UaEvent& event, Instant) {
    if (event.kind == UaEvent::Kind::DtmfReceived && event.call) {
        auto code = keypad_event(event.key);
        if (!code) return;
        MediaEvent::DigitReceived digit;
        digit.digit = event.key;
        digit.event = *code;
        if (event.duration_ms) digit.held = Duration::from_millis(*event.duration_ms);
        digit.source = DigitSource::Info;
        events_.emplace_front(*event.call, MediaEvent{digit});
        return;
    }
    if (event.kind == UaEvent::Kind::CallEnded && event.call) forget_call(*event.call);
}

std::optional<Polled> MediaEngine::poll_event(UserAgentPort& ua, Instant now) {
    for (;;) {
        claim_ports();

        if (!events_.empty()) {
            auto next = std::move(events_.front());
            events_.pop_front();
            count(next.second);
            return Polled{std::move(next)};
        }

        if (slots_.empty()) ready_->clear();
        while (auto call = ready_->take()) {
            auto it = slots_.find(*call);
            if (it == slots_.end()) continue;
            share::Slot& slot = *it->second;
            std::optional<MediaEvent> taken;
            {
                std::lock_guard lock(slot.mutex);
                if (!slot.events.empty()) {
                    taken = std::move(slot.events.front());
                    slot.events.pop_front();
                }
                slot.raised = !slot.events.empty();
                // Busy calls take turns: one event each, then back to the end.
                if (slot.raised) ready_->raise(*call);
            }
            if (taken) {
                count(*taken);
                return Polled{std::pair{*call, std::move(*taken)}};
            }
        }

        if (auto event = ua.take_event()) {
            count(*event);
            absorb(*event, now);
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
        const std::uint64_t newer = total > logged ? std::min(total - logged, held) : 0;
        for (std::uint64_t i = held - newer; i < held; ++i) {
            log_->admit(LogLevel::Debug, "decision", record.decisions[static_cast<std::size_t>(i)], now);
        }
        counts[record.key] = total;
    }
    decision_counts_ = std::move(counts);
}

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
        ice->top_up_transaction_ids();
        ice->handle_timeout(now);
    }
}

}  // namespace kelvor
