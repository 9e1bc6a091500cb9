#pragma once
// The C-call layer: every engine call of the binding passes the once-per-process interface
// check, turns a refusal into a thrown KelvorError carrying the engine's sentence, and
// starts each record it hands over zeroed with its size stamped. The object layer wraps
// its calls in the busy retry below; the statics of the namespace Kelvor never retry.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/c/c_interface.hpp"
#include "binding/c/error.hpp"

namespace Kelvor {

// Throws the stored failure of the interface check; the first call of the process runs
// the check (concurrent first callers wait for it). The engine is asked once per process.
void requireInterface();

// Throws `status` as a KelvorError with the sentence the engine left on this thread.
[[noreturn]] void throwRefusal(std::uint32_t status);

inline void check(std::uint32_t status) {
    if (status != 0) [[unlikely]]
        throwRefusal(status);
}

// The call shape of a static: interface check, one C call, a refusal thrown.
template <class R, class... Params, class... Args>
void call(R (*function)(Params...), Args&&... args) {
    requireInterface();
    check(function(std::forward<Args>(args)...));
}

// The same call's status instead of a throw, for a caller that meets refusals as routine
// (the poll loop, which finds the stack busy whenever another thread holds it): 0, the
// engine's refusal, or unsupportedVersion when the interface check failed. A throw costs
// the unwinder's search of every loaded object's tables; a status costs a compare.
template <class R, class... Params, class... Args>
std::uint32_t status(R (*function)(Params...), Args&&... args) noexcept {
    try {
        requireInterface();
    } catch (...) {
        return KELVOR_STATUS_UNSUPPORTED_VERSION;
    }
    return function(std::forward<Args>(args)...);
}

// busy and clockBehind as statuses.
constexpr bool retriesOn(std::uint32_t status) noexcept {
    return status == KELVOR_STATUS_BUSY || status == KELVOR_STATUS_CLOCK_BEHIND;
}

// The engine's last sentence on this thread, read without the interface check; never throws.
std::string rawLastErrorMessage() noexcept;
// The same, after the interface check.
std::string lastErrorMessage();

// A record to hand to the engine or to have it fill: every byte zero, `size` its full size.
template <class Record>
    requires std::is_trivially_copyable_v<Record> && requires(Record r) { r.size; }
Record sized() noexcept {
    Record record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    record.size = sizeof(Record);
    return record;
}

// The clock the busy retry reads its deadline from, and its pause between attempts.
// The object layer uses the system's; tests bring their own so nothing waits.
class RetryPacing {
public:
    virtual ~RetryPacing() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // One retry interval, busyRetryPause.
    virtual void pause() = 0;
    // The monotonic clock and a real sleep.
    static RetryPacing& system();
};

inline constexpr std::chrono::milliseconds busyRetryWindow{500};
inline constexpr std::chrono::microseconds busyRetryPause{1000};

// busy (another thread holds the stack) and clockBehind (a stale now_ms) pass with time.
bool retriesOn(const KelvorError& error) noexcept;

// The busy retry of the object layer: attempts `attempt` until it does not throw busy or
// clockBehind, pausing 1 ms between attempts, and throws the last refusal once 0.5 s have
// passed since the first attempt. `attempt` reads anything that depends on time, now_ms
// above all, afresh each time it runs. Any other error is thrown at once.
template <class Attempt>
decltype(auto) retryingBusy(Attempt&& attempt, RetryPacing& pacing = RetryPacing::system()) {
    const auto deadline = pacing.now() + busyRetryWindow;
    for (;;) {
        try {
            return attempt();
        } catch (const KelvorError& error) {
            if (!retriesOn(error) || pacing.now() >= deadline) throw;
        }
        pacing.pause();
    }
}

// The same retry for an attempt that answers the engine's status instead of throwing it
// (one C call made directly): a command that often meets the stack held by the poll loop
// (answering a call while the loop reads the next datagram) pays a compare for each busy
// refusal rather than a throw. The last refusal, and any other, is thrown as `call` throws.
template <class Attempt>
void retryingStatus(Attempt&& attempt, RetryPacing& pacing = RetryPacing::system()) {
    requireInterface();
    const auto deadline = pacing.now() + busyRetryWindow;
    for (;;) {
        const std::uint32_t refused = attempt();
        if (refused == 0) return;
        if (!retriesOn(refused) || pacing.now() >= deadline) throwRefusal(refused);
        pacing.pause();
    }
}

// Bytes the host already received are handed over with the same retry but no deadline,
// so none is lost while the stack lives. `closed` is asked before every attempt; once it
// answers true the bytes are dropped and the answer is false. True when they went in.
template <class Attempt, class Closed>
bool deliverRetrying(Attempt&& attempt, Closed&& closed, RetryPacing& pacing = RetryPacing::system()) {
    for (;;) {
        if (closed()) return false;
        try {
            attempt();
            return true;
        } catch (const KelvorError& error) {
            if (!retriesOn(error)) throw;
        }
        pacing.pause();
    }
}

// The engine's names of a status, a codec and an event kind; none for a number it does not name.
std::optional<std::string> statusName(std::int32_t status);
std::optional<std::string> codecName(std::uint32_t codec);
std::optional<std::string> eventKindName(std::uint32_t kind);

// The version the engine reports, as it filled the record.
kelvor_abi_version_t abiVersion();
// Throws when the engine does not serve a caller built for major.minor.
void abiCheck(std::uint32_t major, std::uint32_t minor);
// The engine's size of the record with this C name.
std::size_t abiStructSize(std::string_view name);
// How many of the engine's records begin with a size field.
std::size_t abiVersionedCount();

}  // namespace Kelvor
