#pragma once
// A stack's engine log: lines from every part of the stack, redacted as they are
// admitted, rate-limited (a burst of 200, then 100 a second of the stack's own clock),
// queued up to 1,024 and handed to the host's callback only at flush points, outside
// every lock. It also keeps the stack's pseudonym key.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-diag/redact.hpp"
#include "kelvor.h"
#include "kelvor/engine/log_port.hpp"

namespace kelvor::log {

inline constexpr std::size_t queue_ceiling = 1024;
inline constexpr double burst = 200.0;
inline constexpr double per_second = 100.0;
// Kept lines after which the redactor is built afresh, emptying its caches.
inline constexpr std::uint32_t redactor_lines = 4096;

struct Line {
    std::string text;
    std::string target;
    LogLevel level = LogLevel::Off;
    std::uint64_t suppressed = 0;
};

// The token bucket of the rate limit, refilled from the stack's own clock.
struct Bucket {
    double tokens = burst;
    std::optional<Instant> last;

    // Refills for the time since the last instant (none when `now` is earlier) and takes
    // one token when there is one.
    bool admit(Instant now);
};

struct Callback {
    KelvorLogCallback function = nullptr;
    void* user_data = nullptr;
    std::uint64_t stack = 0;
};

class Log : public LogSink {
public:
    // `key` is the pseudonym key; the log keeps it and every redactor it builds.
    Log(crypto::SecureBuffer key, bool diagnostic);

    LogLevel level() const override { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
    bool enabled(LogLevel at) const { return at != LogLevel::Off && level() >= at; }
    void enable(LogLevel level, Callback callback);
    void disable();

    bool diagnostic() const;
    void set_diagnostic(bool on);
    // Every line suppressed since the stack was made.
    std::uint64_t suppressed() const;
    // A copy of the pseudonym key, for a redactor of the caller's own.
    crypto::SecureBuffer key() const;
    // Lends the log's own redactor to `use` under the log's lock, so texts rendered often
    // (the state snapshot) reuse its key schedule and pseudonyms instead of building a
    // redactor each time. `use` must not log.
    template <class Use>
    decltype(auto) redacting(Use&& use) {
        std::lock_guard lock(mutex_);
        if (++kept_since_redactor_ > redactor_lines) {
            redactor_ = diag::redact::Redactor(key_.bytes());
            kept_since_redactor_ = 1;
        }
        return use(redactor_);
    }

    // A finished text: admitted, redacted and queued.
    void admit(LogLevel level, std::string_view target, std::string_view text, Instant now) override;
    // The trace line of one SIP message, outgoing or incoming; `remote` none on a connection.
    void message(bool outgoing, const std::optional<SocketAddr>& remote, std::string_view bytes, Instant now);

    // Hands the queued lines to the callback, outside the log's lock; how many it delivered.
    // Every call on a stack ends here and most find nothing queued: that is one load.
    std::size_t flush() { return queued_.load(std::memory_order_acquire) ? flush_queued() : 0; }

private:
    std::size_t flush_queued();
    template <class Build>
    void queue(LogLevel level, std::string_view target, Instant now, Build&& build);

    std::atomic<std::uint8_t> level_{0};
    mutable std::mutex mutex_;
    std::deque<Line> lines_;
    // Whether lines_ may hold lines, read without the lock: every call on a stack ends
    // with a flush, and most find nothing. A line queued by this thread is seen by its own
    // flush; one of another thread's by that thread's.
    std::atomic<bool> queued_{false};
    Bucket bucket_;
    std::uint64_t suppressed_since_ = 0;
    // Raised under the lock; read without it, by the state snapshot a poll keeps.
    std::atomic<std::uint64_t> suppressed_total_{0};
    std::shared_ptr<const Callback> callback_;
    crypto::SecureBuffer key_;
    diag::redact::Redactor redactor_;
    std::uint32_t kept_since_redactor_ = 0;
    bool delivering_ = false;
    bool diagnostic_ = false;
};

// The pseudonym key from the host's secret: the same secret gives the same key, so
// pseudonyms match across runs. The secret is never written anywhere.
crypto::SecureBuffer pseudonym_key(crypto::Bytes secret);
// Without a secret: a key from the stack's media seed, different for every stack.
crypto::SecureBuffer derived_pseudonym_key(crypto::Bytes media_seed);

}  // namespace kelvor::log
