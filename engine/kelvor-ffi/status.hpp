#pragma once
// How every exported function reports: a status and a sentence kept per thread, and
// the boundary that keeps any C++ exception from reaching the host.
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kelvor::ffi {

namespace status {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t invalid_argument = 1;
inline constexpr std::uint32_t invalid_handle = 2;
inline constexpr std::uint32_t stale_handle = 3;
inline constexpr std::uint32_t unsupported_version = 4;
inline constexpr std::uint32_t buffer_too_small = 5;
inline constexpr std::uint32_t busy = 6;
inline constexpr std::uint32_t exhausted = 7;
inline constexpr std::uint32_t panic = 8;
inline constexpr std::uint32_t wrong_state = 9;
inline constexpr std::uint32_t not_sent = 10;
inline constexpr std::uint32_t not_supported = 11;
inline constexpr std::uint32_t limit_reached = 16;
inline constexpr std::uint32_t security_policy = 18;
inline constexpr std::uint32_t recording_failed = 19;
inline constexpr std::uint32_t not_negotiated = 20;
inline constexpr std::uint32_t not_a_focus = 21;
inline constexpr std::uint32_t transport_down = 22;
inline constexpr std::uint32_t conference_refused = 23;
inline constexpr std::uint32_t clock_behind = 24;
inline constexpr std::uint32_t unreachable_address = 26;
}  // namespace status

// A refused call: its status and its sentence.
struct Refusal {
    std::uint32_t status = status::invalid_argument;
    std::string sentence;
};

template <class T = void>
using Checked = std::expected<T, Refusal>;

// Out of line and cold: a path that ends in a refusal, with the sentence it formats, is
// laid out apart from the work of the calls that succeed, which then stays in fewer
// cache lines.
[[gnu::cold]] std::unexpected<Refusal> refuse(std::uint32_t status, std::string sentence);
[[gnu::cold]] std::unexpected<Refusal> invalid(std::string sentence);

// `KELVOR_TRY(x, expr)` declares `x` as the value of a Checked `expr`, or returns its
// refusal; `KELVOR_CHECK(expr)` returns the refusal of a Checked `expr` and goes on otherwise.
#define KELVOR_TRY(var, expr)                                                     \
    auto var##_checked = (expr);                                                  \
    if (!var##_checked) return std::unexpected(std::move(var##_checked.error())); \
    auto var = std::move(*var##_checked)

#define KELVOR_CHECK(expr)                                                  \
    do {                                                                    \
        auto checked_ = (expr);                                             \
        if (!checked_) return std::unexpected(std::move(checked_.error())); \
    } while (0)

// Whether the calling thread's last-error sentence may hold text: a plain flag, read
// without reaching the sentence itself, whose first use on a thread goes through its guard.
// A run of successes, every frame of a call, touches only this.
extern constinit thread_local bool last_error_kept;
[[gnu::cold]] void clear_kept_last_error() noexcept;

// The calling thread's last-error sentence.
[[gnu::always_inline]] inline void clear_last_error() noexcept {
    if (last_error_kept) [[unlikely]] clear_kept_last_error();
}
void set_last_error(std::string_view sentence) noexcept;
std::string_view last_error() noexcept;

// The sentence of a contained fault.
std::string panic_sentence(std::exception_ptr fault) noexcept;

// Runs `body` (returning Checked<void>) as an exported function's whole body: a success
// clears the thread's sentence, a refusal stores its own, and an escaping exception
// becomes status 8.
template <class Body>
[[gnu::always_inline]] inline std::uint32_t run_at_boundary(Body& body) noexcept {
    try {
        Checked<> outcome = body();
        if (outcome) [[likely]] {
            clear_last_error();
            return status::ok;
        }
        set_last_error(outcome.error().sentence);
        return outcome.error().status;
    } catch (...) {
        set_last_error(panic_sentence(std::current_exception()));
        return status::panic;
    }
}

template <class Body>
std::uint32_t boundary(Body&& body) noexcept {
    return run_at_boundary(body);
}

// The same, laid out inside the exported function itself rather than called from it: for
// the few a host calls for every frame of every call, or for every message, where the hop
// and the arguments stored to memory for it are a part of what each call costs.
template <class Body>
[[gnu::always_inline]] inline std::uint32_t frame_boundary(Body&& body) noexcept {
    return run_at_boundary(body);
}

}  // namespace kelvor::ffi
