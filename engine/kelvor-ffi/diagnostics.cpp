// Diagnostics: the trace switch, the endpoint's records as JSON, the state text and the
// health counters.
#include "kelvor-ffi/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-diag/redact.hpp"
#include "kelvor-ffi/log.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/screening.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/engine/state.hpp"
#include "kelvor/ports/ports.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor::ffi {


void Watch::refused(std::uint64_t at_ms, std::uint32_t status, std::string sentence) {
    refusals_.push_back(WatchedRefusal{at_ms, status, std::move(sentence)});
    while (refusals_.size() > watched_refusals) refusals_.pop_front();
}

void Watch::refusals(std::vector<WatchedRefusal>& into) const {
    // A stack refuses little: most snapshots find none, and copy nothing to learn it.
    if (refusals_.empty()) {
        into.clear();
        return;
    }
    into.assign(refusals_.begin(), refusals_.end());
}

void Watch::keep(std::shared_ptr<KeptState> state, std::uint64_t at_ms) {
    std::shared_ptr<KeptState> released;
    std::lock_guard lock(mutex_);
    // The one replaced is kept for the next snapshot to be read into; the one before it
    // goes, after the lock.
    released = std::exchange(spare_, std::exchange(snapshot_, std::move(state)));
    snapshot_ms_ = at_ms;
}

std::string_view status_variant(std::uint32_t status) noexcept {
    static constexpr std::array<std::string_view, 27> names{
        "Ok",           "InvalidArgument", "InvalidHandle",     "StaleHandle",       "UnsupportedVersion",
        "BufferTooSmall", "Busy",          "Exhausted",         "Panic",             "WrongState",
        "NotSent",      "NotSupported",    "StreamBroken",      "NoSuchDevice",      "DeviceUnusable",
        "DeviceTimedOut", "LimitReached",  "Unknown",           "SecurityPolicy",    "RecordingFailed",
        "NotNegotiated", "NotAFocus",      "TransportDown",     "ConferenceRefused", "ClockBehind",
        "CertificateRefused", "UnreachableAddress"};
    return status < names.size() ? names[status] : std::string_view("Unknown");
}

void note_refusal(StackEntry& entry, const StackState& state, const Refusal& refusal) {
    entry.watch.refused(state.latest_ms, refusal.status, refusal.sentence);
    if (!entry.log->enabled(LogLevel::Debug)) return;
    const Instant at = state.origin.plus(Duration::from_millis(state.latest_ms));
    entry.log->admit(LogLevel::Debug, "api",
                     "refused, " + std::string(status_variant(refusal.status)) + ": " + refusal.sentence, at);
}

[[gnu::hot]] void flush_log(StackEntry& entry) { entry.log->flush(); }

// What the watch adds to the engine's state, read under the stack lock.
struct Watched {
    std::vector<std::pair<std::uint32_t, TransportProtocol>> transports;
    kelvor_counters_t counters{};
    std::size_t farewells_waiting = 0;
    std::uint32_t rtp_port_min = 0;
    std::uint32_t rtp_port_max = 0;
    std::size_t rtp_ports_reserved = 0;
    LogLevel log_level = LogLevel::Off;
    std::uint64_t suppressed = 0;
    std::vector<WatchedRefusal> refusals;
};

namespace {

// The size field and the first counter.
constexpr std::size_t counters_smallest = 16;

const char* protocol_text(TransportProtocol p) {
    switch (p.kind) {
        case TransportProtocol::Udp: return "UDP";
        case TransportProtocol::Tcp: return "TCP";
        case TransportProtocol::Tls: return "TLS";
        case TransportProtocol::Ws: return "WS";
        case TransportProtocol::Wss: return "WSS";
    }
    return "UDP";
}

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "error";
        case LogLevel::Warn: return "warn";
        case LogLevel::Info: return "info";
        case LogLevel::Debug: return "debug";
        case LogLevel::Trace: return "trace";
        default: return "off";
    }
}

kelvor_counters_t read_counters(StackEntry& entry, const StackState& state) {
    using I = engine::Counters::Index;
    const engine::Counters& m = state.media->counters();
    const Counters& e = state.agent->endpoint_counters();
    const ua::screening::Guard& guard = state.agent->guard();
    kelvor_counters_t c{};
    c.registrations_attempted = m[I::RegistrationsAttempted];
    c.registrations_succeeded = m[I::RegistrationsSucceeded];
    c.registrations_failed_rejected = m[I::FailedRejected];
    c.registrations_failed_bad_credentials = m[I::FailedBadCredentials];
    c.registrations_failed_unreachable = m[I::FailedUnreachable];
    c.registrations_failed_redirected = m[I::FailedRedirected];
    c.calls_ended_local_hangup = m[I::EndedLocalHangup];
    c.calls_ended_remote_hangup = m[I::EndedRemoteHangup];
    c.calls_ended_refused = m[I::EndedRefused];
    c.calls_ended_cancelled = m[I::EndedCancelled];
    c.calls_ended_unreachable = m[I::EndedUnreachable];
    c.calls_ended_fork_lost = m[I::EndedForkLost];
    c.calls_ended_abandoned = m[I::EndedAbandoned];
    c.calls_ended_expired = m[I::EndedExpired];
    c.media_gaps = m[I::MediaGaps];
    c.jitter_buffer_events = m[I::JitterBufferEvents];
    c.stream_transport_wanted = m[I::StreamTransportWanted];
    c.active_calls = m[I::ActiveCalls];
    c.events_dropped = entry.events_dropped.load(std::memory_order_relaxed);
    c.farewells_dropped = state.media->farewells_dropped();
    c.screened_refused_by_policy = guard.screened_refused_by_policy();
    c.screened_refused_by_rate = guard.screened_refused_by_rate();
    c.screened_refused_by_crowding = guard.screened_refused_by_crowding();
    c.screened_refused_by_replaces = guard.replaces_refused();
    c.requests_retransmitted = e.requests_retransmitted;
    c.responses_retransmitted = e.responses_retransmitted;
    c.transactions_timed_out = e.transactions_timed_out;
    c.requests_refused_at_limit = e.requests_refused_at_limit;
    return c;
}

void read_watched(StackEntry& entry, const StackState& state, Watched& w) {
    w.transports.assign(state.transports.begin(), state.transports.end());
    w.counters = read_counters(entry, state);
    w.farewells_waiting = state.media->farewells_waiting();
    w.rtp_port_min = state.settings.rtp_port_min;
    w.rtp_port_max = state.settings.rtp_port_max;
    w.rtp_ports_reserved = w.rtp_port_min != 0 ? state.media->rtp_ports_reserved() : 0;
    w.log_level = entry.log->level();
    w.suppressed = entry.log->suppressed();
    entry.watch.refusals(w.refusals);
}

std::string watch_text(const Watched& w) {
    std::string out = "transports: " + std::to_string(w.transports.size()) + "\n";
    for (const auto& [number, protocol] : w.transports) {
        out += "  transport " + std::to_string(number) + ": " + protocol_text(protocol) + "\n";
    }
    const kelvor_counters_t& c = w.counters;
    out += "queues: events dropped " + std::to_string(c.events_dropped) + ", farewells dropped " +
           std::to_string(c.farewells_dropped) + ", farewells waiting " + std::to_string(w.farewells_waiting) + "\n";
    out += "signalling: requests retransmitted " + std::to_string(c.requests_retransmitted) +
           ", responses retransmitted " + std::to_string(c.responses_retransmitted) + ", transactions timed out " +
           std::to_string(c.transactions_timed_out) + ", refused at a limit " +
           std::to_string(c.requests_refused_at_limit) + "\n";
    const std::uint32_t lo = w.rtp_port_min;
    const std::uint32_t hi = w.rtp_port_max;
    if (lo != 0) {
        const std::uint32_t pairs =
            ports::pair_count(static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi));
        out += "rtp ports: " + std::to_string(lo) + ".." + std::to_string(hi) + ", " + std::to_string(pairs) +
               " pairs, " + std::to_string(w.rtp_ports_reserved) + " reserved\n";
    } else {
        out += "rtp ports: any, chosen by the application\n";
    }
    out += "log: " + std::string(level_name(w.log_level)) + ", " + std::to_string(w.suppressed) +
           " lines suppressed\n";
    out += "last errors: " + std::to_string(w.refusals.size()) + "\n";
    for (const WatchedRefusal& r : w.refusals) {
        out += "  at " + std::to_string(r.at_ms) + " ms, " + std::string(status_variant(r.status)) + ": " +
               r.sentence + "\n";
    }
    return out;
}

}  // namespace

struct KeptState {
    std::uint64_t stack = 0;     // the handle and the time its first line names
    std::uint64_t taken_ms = 0;
    Watched watched;    // the watch's part, appended to the engine's
    state::EngineState engine;
    // Readers holding it outside the watch's mutex (`KeptRead`).
    mutable std::atomic<std::uint32_t> readers{0};
};

KeptRead::KeptRead(std::shared_ptr<const KeptState> state, std::uint64_t at_ms) noexcept
    : state_(std::move(state)), at_ms_(at_ms) {}

// Released after this reader's last read of the snapshot, before its owner share goes.
KeptRead::~KeptRead() { state_->readers.fetch_sub(1, std::memory_order_release); }

std::optional<KeptRead> Watch::kept() const {
    std::lock_guard lock(mutex_);
    if (!snapshot_) return std::nullopt;
    // Counted under the mutex, so `spare` sees every hold taken before it looks.
    snapshot_->readers.fetch_add(1, std::memory_order_relaxed);
    return std::optional<KeptRead>(std::in_place, snapshot_, snapshot_ms_);
}

std::shared_ptr<KeptState> Watch::spare() {
    // Readers get their holds only on `snapshot_`, under the mutex, and `keep` moved this
    // one out of there under it too, before this stack lock holder or an earlier one: every
    // hold taken on it is counted by now, and a spare owned here alone and held by no reader
    // stays so. The acquire pairs with the release that ends each hold, so a reader's last
    // reads come before the writes that follow; the owner count alone orders nothing.
    if (!spare_ || spare_.use_count() != 1 || spare_->readers.load(std::memory_order_acquire) != 0) return nullptr;
    return std::move(spare_);
}

namespace {

// The snapshot's text: redacted with the log's redactor, which needs only the log's own
// lock, so the busy path renders a kept snapshot without the stack's.
std::string text_of(StackEntry& entry, const KeptState& kept) {
    const std::string first = "stack " + std::to_string(kept.stack) + ", taken at " + std::to_string(kept.taken_ms) +
                              " ms with the stack held\n";
    return first + entry.log->redacting([&](diag::redact::Redactor& redactor) {
        const state::Redactor redact = [&](std::string_view piece) { return redactor.redact_text(piece); };
        return kept.engine.render(watch_text(kept.watched), redact, state_text_bytes - first.size());
    });
}

// Reads the state with the stack lock held and keeps it as the snapshot; rendering and
// redaction wait until a reader asks for the text. The snapshot it replaces is read into
// when no reader holds it, so a poll that keeps one allocates nothing new once the rows
// are there.
std::shared_ptr<const KeptState> take_snapshot(StackEntry& entry, StackState& state, std::uint64_t handle) {
    std::shared_ptr<KeptState> kept = entry.watch.spare();
    if (!kept) kept = std::make_shared<KeptState>();
    kept->stack = handle;
    kept->taken_ms = state.latest_ms;
    const Instant now = state.origin.plus(Duration::from_millis(state.latest_ms));
    read_watched(entry, state, kept->watched);
    state.media->state(*state.port, now, kept->engine);
    entry.watch.keep(kept, state.latest_ms);
    return kept;
}

}  // namespace

[[gnu::hot]] void keep_state_after_poll(StackEntry& entry, StackState& state, std::uint64_t handle,
                                        std::uint64_t now_ms) {
    // A second by the stack's latest reading, which this poll's own may trail a little.
    const std::uint64_t latest = state.latest_ms;
    const auto kept_at = entry.watch.kept_at();
    if (kept_at && std::max(now_ms, latest) < *kept_at + 1000) return;
    if (now_ms > state.latest_ms) state.latest_ms = now_ms;
    take_snapshot(entry, state, handle);
    state.latest_ms = latest;
}

}  // namespace kelvor::ffi

using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_stack_diagnostic_trace(uint64_t stack, uint32_t on) {
    return boundary([&]() -> Checked<> {
        if (on == KELVOR_TOGGLE_DEFAULT) return {};
        if (on != KELVOR_TOGGLE_ON && on != KELVOR_TOGGLE_OFF) {
            return invalid("on is " + std::to_string(on) + ", and a toggle is 0 to leave it, 1 for on or 2 for off");
        }
        return with_stack(stack, std::nullopt, [&](StackEntry& entry, StackState& state, kelvor::Instant) -> Checked<> {
            entry.log->set_diagnostic(on == KELVOR_TOGGLE_ON);
            state.settings.diagnostic_trace = on;
            return {};
        });
    });
}

uint32_t kelvor_stack_diagnostics_json(uint64_t stack, char* buffer, size_t capacity, size_t* needed) {
    return boundary([&]() -> Checked<> {
        std::string text;
        auto read = with_stack(stack, std::nullopt, [&](StackEntry& entry, StackState& state, kelvor::Instant) -> Checked<> {
            // Call-IDs and decisions name addresses and people: each text a peer wrote is
            // redacted like every other text that leaves the stack, value by value, so a
            // credential marker in a Call-ID ends that value and never the document.
            text = entry.log->redacting([&](kelvor::diag::redact::Redactor& r) {
                return state.agent->diagnostic_records().to_json(
                    [&](std::string_view piece) { return r.redact_text(piece); });
            });
            return {};
        });
        if (!read) return read;
        if (buffer == nullptr && capacity != 0) return invalid("buffer is null and capacity is not zero");
        return write_text(text, buffer, capacity, needed);
    });
}

uint32_t kelvor_stack_state_text(uint64_t stack, char* buffer, size_t capacity, size_t* needed) {
    return boundary([&]() -> Checked<> {
        auto found = stacks().pin(stack);
        if (!found) return std::unexpected(std::move(found.error()));
        const StackPin entry = std::move(*found);
        std::string text;
        {
            std::unique_lock lock(entry->lock, std::try_to_lock);
            if (lock.owns_lock()) {
                text = text_of(*entry, *take_snapshot(*entry, *entry->state, stack));
            } else if (const auto kept = entry->watch.kept()) {
                const std::string taken = text_of(*entry, kept->state());
                const std::size_t line_end = taken.find('\n');
                const std::string head = "stack " + std::to_string(stack) +
                                         " was in use when asked; this is the snapshot the last poll kept at " +
                                         std::to_string(kept->at_ms()) + " ms\n";
                // This first line is longer than the one the snapshot was cut for: cut again.
                text = head + kelvor::state::truncate(line_end == std::string::npos ? std::string()
                                                                                    : taken.substr(line_end + 1),
                                                      state_text_bytes - head.size());
            } else {
                text = "stack " + std::to_string(stack) + " was in use when asked, and no poll has kept a snapshot yet\n";
            }
        }
        if (buffer == nullptr && capacity != 0) return invalid("buffer is null and capacity is not zero");
        return write_text(text, buffer, capacity, needed);
    });
}

uint32_t kelvor_stack_counters(uint64_t stack, kelvor_counters_t* out) {
    return boundary([&]() -> Checked<> {
        auto declared = declared_size("kelvor_counters", out, counters_smallest);
        if (!declared) return std::unexpected(std::move(declared.error()));
        kelvor_counters_t counters{};
        auto read = with_stack(stack, std::nullopt, [&](StackEntry& entry, StackState& state, kelvor::Instant) -> Checked<> {
            counters = read_counters(entry, state);
            return {};
        });
        if (!read) return read;
        declared = declared_size("kelvor_counters", out, counters_smallest);
        if (!declared) return std::unexpected(std::move(declared.error()));
        write_record(out, *declared, counters);
        return {};
    });
}

}  // extern "C"
