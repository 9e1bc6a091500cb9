#pragma once
// The state watch of a stack (its last refusals and the last kept state snapshot, which
// the busy path reads behind the watch's own mutex), and the release step every call on a
// stack ends with: the refusal recorded and logged, then the log flushed.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvor-ffi/status.hpp"

namespace kelvor::ffi {

struct StackEntry;
struct StackState;

inline constexpr std::size_t watched_refusals = 8;
inline constexpr std::size_t state_text_bytes = 16383;

// What a poll keeps of the state: the rows and lines read under the stack lock, rendered
// and redacted only when the busy path reads them.
struct KeptState;

struct WatchedRefusal {
    std::uint64_t at_ms = 0;
    std::uint32_t status = 0;
    std::string sentence;
};

// A reader's hold on the kept snapshot, for reading it outside the watch's mutex: while
// the hold lasts, that snapshot is not read into again.
class KeptRead {
public:
    KeptRead(std::shared_ptr<const KeptState> state, std::uint64_t at_ms) noexcept;
    KeptRead(const KeptRead&) = delete;
    KeptRead& operator=(const KeptRead&) = delete;
    ~KeptRead();
    const KeptState& state() const noexcept { return *state_; }
    std::uint64_t at_ms() const noexcept { return at_ms_; }

private:
    std::shared_ptr<const KeptState> state_;
    std::uint64_t at_ms_ = 0;
};

// Everything but `kept` is called with the stack lock held, as every change to the watch
// is made: those read without the watch's mutex, and a snapshot kept takes it once. The
// mutex is for the busy path's readers of the kept snapshot, who have no stack lock.
class Watch {
public:
    void refused(std::uint64_t at_ms, std::uint32_t status, std::string sentence);
    // A copy into `into`, whose room is used again.
    void refusals(std::vector<WatchedRefusal>& into) const;
    void keep(std::shared_ptr<KeptState> state, std::uint64_t at_ms);
    // The kept snapshot and its time; from any thread.
    std::optional<KeptRead> kept() const;
    // The kept snapshot's time alone.
    std::optional<std::uint64_t> kept_at() const {
        if (!snapshot_) return std::nullopt;
        return snapshot_ms_;
    }
    // The snapshot the last one replaced, for the next to be read into, when no reader
    // holds it any more; otherwise none.
    std::shared_ptr<KeptState> spare();

private:
    mutable std::mutex mutex_;
    std::deque<WatchedRefusal> refusals_;
    // Changed under the stack lock and the mutex both.
    std::shared_ptr<KeptState> snapshot_;
    std::uint64_t snapshot_ms_ = 0;
    // Reached under the stack lock alone: no reader holds it but through `snapshot_`.
    std::shared_ptr<KeptState> spare_;
};

// `InvalidArgument`, `WrongState`...: the status as the log and the state text name it.
std::string_view status_variant(std::uint32_t status) noexcept;

// A call that reached the stack (live handle, lock taken) and was refused.
[[gnu::cold]] void note_refusal(StackEntry& entry, const StackState& state, const Refusal& refusal);
// Hands the log's queued lines to the host; never under the stack lock.
void flush_log(StackEntry& entry);
// After a poll's run that delivered something, with the lock held: keeps a fresh state
// text when the kept one is missing or a second old.
void keep_state_after_poll(StackEntry& entry, StackState& state, std::uint64_t handle, std::uint64_t now_ms);

}  // namespace kelvor::ffi
