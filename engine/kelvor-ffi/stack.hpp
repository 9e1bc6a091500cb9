#pragma once
// A stack: one user agent with its endpoint and one media engine behind the stack lock,
// the outbox of events waiting for the host, and the one entry and exit every function
// that names a stack goes through.
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "kelvor.h"
#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/endpoint/transmit.hpp"
#include "kelvor-ffi/diagnostics.hpp"
#include "kelvor-ffi/handle.hpp"
#include "kelvor-ffi/hook.hpp"
#include "kelvor-ffi/pin.hpp"
#include "kelvor-ffi/pinned_table.hpp"
#include "kelvor-ffi/status.hpp"

namespace kelvor {
class MediaEngine;
class AgentPort;
namespace log {
class Log;
}
namespace ua {
class UserAgent;
struct CallIdentity;
}  // namespace ua
}  // namespace kelvor

namespace kelvor::ffi::audio {
struct Device;
}

namespace kelvor::ffi {
class Nat;
struct NetworkTests;
}

namespace kelvor::ffi {

// One event record with the storage its pointers lean on; released after the callback.
struct Delivery {
    kelvor_event_t record{};
    std::shared_ptr<const void> keep;
    std::shared_ptr<const void> keep_identity;
    std::shared_ptr<std::deque<std::string>> texts;

    // Keeps `text` for the life of the delivery and gives a view of the kept copy.
    std::string_view own(std::string text) {
        if (!texts) texts = std::make_shared<std::deque<std::string>>();
        texts->push_back(std::move(text));
        return texts->back();
    }

    // Kinds the outbox never drops: a host that missed one would keep a call or an
    // account in a state the stack has left.
    bool lifecycle() const {
        return record.kind == KELVOR_EVENT_KIND_INCOMING_CALL || record.kind == KELVOR_EVENT_KIND_CALL_ENDED ||
               record.kind == KELVOR_EVENT_KIND_REGISTRATION_CHANGED;
    }
};

inline constexpr std::size_t outbox_ceiling = 4096;
// Room past the ceiling that only lifecycle kinds may take.
inline constexpr std::size_t lifecycle_reserve = 1024;
// The deliveries a stack keeps room for between polls; the room a burst took past it is
// let go once the burst is delivered.
inline constexpr std::size_t delivery_room = 64;

// A transport the host reported lost, waiting for the next run step.
struct LostTransport {
    std::string detail;
    std::uint32_t error = 0;
    std::uint32_t tls = 0;
    std::uint32_t transport = 0;
    std::uint32_t protocol = 0;
};

// The refusal of an operation on the media of a call that is not in described_calls.
inline constexpr const char* application_described =
    "the stack writes no description for this call: it was placed or answered without media_address, so its offers "
    "are the application's";

// Everything behind the stack lock.
struct StackState {
    StackState(std::shared_ptr<TagLease> lease);
    ~StackState();

    std::unique_ptr<ua::UserAgent> agent;
    std::unique_ptr<AgentPort> port;
    std::unique_ptr<MediaEngine> media;

    NameTable accounts;
    NameTable calls;
    NameTable subscriptions;
    NameTable messages;
    NameTable announcements;
    NameTable dialogs;

    Instant origin;
    std::uint64_t latest_ms = 0;
    bool started = false;

    std::vector<LostTransport> lost;
    // What a run step hands to the outbox; empty between polls, kept for its room.
    std::vector<Delivery> deliveries;
    // What a run step's drain lets go of once it is done, by the engine's identifiers:
    // calls ended, messages sent, subscriptions and announcements gone, referrals lapsed.
    // Emptied as each drain starts, kept for its room.
    struct Released {
        std::vector<std::uint32_t> calls;
        std::vector<std::uint32_t> messages;
        std::vector<std::uint32_t> subscriptions;
        std::vector<std::uint32_t> announcements;
        std::vector<std::uint32_t> referrals;
    };
    Released released;
    std::map<std::uint32_t, TransportProtocol> transports;
    SocketAddr main_local;
    std::optional<Transmit> held;

    kelvor_stack_settings_t settings{};
    std::vector<std::uint32_t> codec_order;
    std::vector<std::uint32_t> suite_order;
    std::optional<std::string> user_agent;
    crypto::SecureBuffer turn_password;

    // Who each live call is with, shared with the deliveries that name it. Set and dropped
    // through the two below, which keep the node of the identity dropped last for the next
    // one set (at most one, holding no identity): a stack that takes one call as another
    // ends allocates no node for it.
    using Identities = std::map<std::uint32_t, std::shared_ptr<const ua::CallIdentity>>;
    Identities identities;
    Identities::node_type spare_identity;
    void keep_identity(std::uint32_t call, std::shared_ptr<const ua::CallIdentity> identity) {
        const auto at = identities.lower_bound(call);
        if (at != identities.end() && at->first == call) {
            at->second = std::move(identity);
        } else if (spare_identity) {
            spare_identity.key() = call;
            spare_identity.mapped() = std::move(identity);
            identities.insert(at, std::move(spare_identity));
        } else {
            identities.emplace_hint(at, call, std::move(identity));
        }
    }
    void drop_identity(std::uint32_t call) {
        auto node = identities.extract(call);
        if (!node || spare_identity) return;
        node.mapped().reset();
        spare_identity = std::move(node);
    }
    // Small identifiers for dialogs waiting to be resolved, for the dialog name table.
    std::map<std::uint64_t, std::uint32_t> dialog_ids;
    std::uint32_t next_dialog_id = 1;

    // Accounts: those removed since the last run step, with the handle each had. What the
    // user agent queued for one before its removal still names that (now stale) handle
    // rather than a new one.
    std::map<std::uint32_t, std::uint64_t> removed_accounts;

    // Calls: those whose descriptions the media engine writes and whose later offers it
    // answers, by the user agent's call number; left when the call ends.
    std::set<std::uint32_t> described_calls;

    // The host's message hook, asked about every message sent and received.
    std::optional<HostHook> message_hook;
    // Whether the endpoint hands each message to `hooked`: only while the host's hook or
    // the trace level reads them.
    bool messages_watched = false;

    // Caller verification: whether a wall clock was given, and whether the media clock
    // came with the stack's configuration (and so keeps its own).
    bool wall_clock_set = false;
    bool media_clock_given = false;

    // Farewells: the handles ended calls had, newest last, as many as the farewell queue
    // holds, so a goodbye taken after its call's name went still says whose it was.
    std::deque<std::pair<std::uint32_t, std::uint64_t>> parted_calls;

    // NAT traversal: the STUN mappings, TURN relays and the queues they fill; none while
    // the stack asks no STUN server.
    std::unique_ptr<Nat> nat;

    // Network tests: those running, in start order, and the next test's number.
    std::unique_ptr<NetworkTests> network_tests;
    // Local conferences: the handles of this stack's conferences in creation order, for
    // the run step to walk; each lives in the process-wide conference table.
    std::vector<std::uint64_t> local_conferences;
};

// The thread sanitizer's own annotations, present only in a process that runs it: the
// library ships uninstrumented, so a host built with ThreadSanitizer sees the library's
// orderings between threads only through the calls it intercepts (the thread library's
// locks among them) and through these.
extern "C" {
[[gnu::weak]] void __tsan_acquire(void* address);
[[gnu::weak]] void __tsan_release(void* address);
}

// The stack's own lock, only ever tried: a call that finds the stack in use on another
// thread is refused as busy and never waits, so one atomic flag does, without the calls
// into the thread library a mutex costs every crossing. Under a thread sanitizer the flag
// tells it of each hand-over, as the mutex would.
class TryLock {
public:
    bool try_lock() noexcept {
        if (taken_.load(std::memory_order_relaxed) || taken_.exchange(true, std::memory_order_acquire)) return false;
        if (__tsan_acquire) [[unlikely]] __tsan_acquire(&taken_);
        return true;
    }
    void unlock() noexcept {
        if (__tsan_release) [[unlikely]] __tsan_release(&taken_);
        taken_.store(false, std::memory_order_release);
    }

private:
    std::atomic<bool> taken_{false};
};

struct StackEntry {
    TryLock lock;
    std::unique_ptr<StackState> state;

    KelvorEventCallback callback = nullptr;
    void* user_data = nullptr;

    std::mutex outbox_mutex;
    // Changed only by `admit`, under the stack lock and the outbox lock both.
    std::vector<Delivery> outbox;
    bool delivering = false;
    // What the one deliverer hands out, outside the lock; swapped with the outbox each
    // time, so neither allocates again once both have grown (up to `delivery_room`).
    std::vector<Delivery> delivered;
    // Raised under the outbox lock; read without it, by the counters and the state snapshot.
    std::atomic<std::uint64_t> events_dropped{0};

    // A fault contained inside a call on this stack: every later call answers with it.
    // `faulted` is raised once `panicked` is set, so a call on a sound stack takes no lock
    // to learn it is sound.
    std::mutex panic_mutex;
    std::optional<std::string> panicked;
    std::atomic<bool> faulted{false};

    // The engine log (shared with the media engine) and the state watch, each behind its
    // own mutex so they are reached without the stack lock.
    std::shared_ptr<log::Log> log;
    Watch watch;

    // The accounts' certificate pins, read by TLS verifiers without the stack lock.
    std::atomic<std::shared_ptr<const PinSnapshot>> pins{std::make_shared<const PinSnapshot>()};

    // Device audio: the engine behind its own lock, reached without the stack lock, and
    // the clock its pump reads; none in application mode. Last, so its pump stops first.
    std::shared_ptr<audio::Device> audio;
};

// Reached on every call that names a stack: a look-up pins the stack's slot without a
// lock or a reference count, and a stack destroyed while a call is inside it goes with
// the last call out.
[[gnu::always_inline]] inline PinnedTable<StackEntry>& stacks() {
    // Never destroyed: a host's threads (a media pump above all) may still call in while
    // the process runs its static destructors on the way out.
    static auto* const table = new PinnedTable<StackEntry>(Kind::Stack);
    return *table;
}
using StackPin = PinnedTable<StackEntry>::Pin;

// The clock rule's refusals, formatted out of line.
[[gnu::cold, gnu::noinline]] std::unexpected<Refusal> clock_behind(std::uint64_t now_ms, std::uint64_t latest);
[[gnu::cold, gnu::noinline]] std::unexpected<Refusal> clock_beyond(std::uint64_t now_ms);

// The engine instant of `now_ms`, by the clock rule. Laid out in each call that reads a
// time, beside the rest of its entry, rather than reached in a function of its own.
[[gnu::always_inline]] inline Checked<Instant> checked_instant(const StackState& state, std::uint64_t now_ms) {
    const std::uint64_t latest = state.latest_ms;
    const std::uint64_t floor = latest < 50 ? 0 : latest - 50;
    if (now_ms < floor) [[unlikely]] return clock_behind(now_ms, latest);
    const Instant at = state.origin.plus(Duration::from_millis(now_ms));
    if (at.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) [[unlikely]] {
        return clock_beyond(now_ms);
    }
    return at;
}

// The media-frame guard of stack calls: a thread inside a frame of a call's media on
// a stack may not take that stack's lock, because the stack's work may need the very
// call media the frame holds.
bool inside_frame_of(std::uint64_t stack) noexcept;
[[gnu::cold]] Refusal inside_frame();
// The stack a handle names, for the length of one call: the frame guard first, then
// the handle. Laid out in each call, as the clock rule is.
[[gnu::always_inline]] inline Checked<StackPin> entry_of(std::uint64_t handle) {
    if (inside_frame_of(handle)) [[unlikely]] return std::unexpected(inside_frame());
    return stacks().pin(handle);
}

// The common entry and exit: handle, sticky fault, try-lock, clock rule (when `now_ms`
// is given), the work, and the latest reading raised after a success.
template <class Work>
Checked<> with_stack(std::uint64_t handle, std::optional<std::uint64_t> now_ms, Work&& work);
template <class Work>
Checked<> on_entry(StackEntry& entry, std::optional<std::uint64_t> now_ms, Work&& work);

// Outbox admission under the ceiling, lifecycle kinds into the reserve.
// Takes every delivery out of `deliveries`, which is left empty. When the outbox then holds
// any and no other thread is delivering, this thread becomes the deliverer in the same hold
// of the outbox lock: the whole outbox is swapped into `take` and true returned.
bool admit(StackEntry& entry, std::vector<Delivery>& deliveries, std::vector<Delivery>& take);

[[gnu::cold]] Refusal busy();
[[gnu::cold]] void note_panic(StackEntry& entry, std::exception_ptr fault);

template <class Work>
Checked<> on_entry(StackEntry& entry, std::optional<std::uint64_t> now_ms, Work&& work) {
    if (entry.faulted.load(std::memory_order_acquire)) [[unlikely]] {
        std::lock_guard fault(entry.panic_mutex);
        return refuse(status::panic, *entry.panicked);
    }
    std::unique_lock lock(entry.lock, std::try_to_lock);
    if (!lock.owns_lock()) [[unlikely]] return std::unexpected(busy());
    StackState& state = *entry.state;
    Instant now = state.origin;
    if (now_ms) {
        auto instant = checked_instant(state, *now_ms);
        if (!instant) [[unlikely]] {
            note_refusal(entry, state, instant.error());
            return std::unexpected(std::move(instant.error()));
        }
        now = *instant;
    }
    try {
        Checked<> outcome = work(entry, state, now);
        if (outcome && now_ms && *now_ms > state.latest_ms) state.latest_ms = *now_ms;
        if (!outcome) [[unlikely]] note_refusal(entry, state, outcome.error());
        return outcome;
    } catch (...) {
        note_panic(entry, std::current_exception());
        throw;
    }
}

template <class Work>
Checked<> with_stack(std::uint64_t handle, std::optional<std::uint64_t> now_ms, Work&& work) {
    auto found = entry_of(handle);
    if (!found) [[unlikely]] return std::unexpected(std::move(found.error()));
    // The pin keeps the stack alive for the whole call, whatever a destroy does.
    const StackPin entry = std::move(*found);
    Checked<> outcome = on_entry(*entry, now_ms, std::forward<Work>(work));
    // After the lock is released: the log's callback may call back into this stack.
    flush_log(*entry);
    return outcome;
}

// The run step and the drain.
struct RunResult {
    std::uint64_t unclaimed = 0;
    std::optional<Instant> deadline;
};
RunResult run(StackEntry& entry, StackState& state, std::uint64_t stack, Instant now,
              std::vector<Delivery>& deliveries);

// A comma-separated codec list: no empty piece, no name twice.
Checked<std::vector<std::string_view>> codec_list(std::string_view text);

// Protocol numbers of the interface and the engine.
std::uint32_t protocol_number(TransportProtocol protocol);
Checked<TransportProtocol> read_protocol(std::uint32_t value);

}  // namespace kelvor::ffi
