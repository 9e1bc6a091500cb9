// The engine log and `kelvor_stack_log`.
#include "kelvor-ffi/log.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "kelvor-ffi/diagnostics.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"

namespace kelvor::log {
namespace {

// Labels that keep the log's keys apart from every other key made from the same secret.
constexpr std::string_view kSecretLabel = "kelvor pseudonym key, from salt";                // 31 bytes
constexpr std::string_view kSeedLabel = "kelvor pseudonym key from the stack's seeds";  // 43 bytes
// Catches a label edited by accident when its length changes; another label would give another
// key, and pseudonyms would no longer match earlier logs.
static_assert(kSecretLabel.size() == 31 && kSeedLabel.size() == 43);

void saturating_add(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

}  // namespace

// The first call only records the time, since the bucket starts full at 200. Later, an empty
// bucket asked again after 50 ms gains 5 tokens, spends one and keeps 4.
bool Bucket::admit(Instant now) {
    if (last) {
        // An earlier instant leaves `last` where it was, so the same stretch of time is never
        // refilled twice.
        if (now > *last) {
            const Duration elapsed = now.since(*last);
            const double seconds = static_cast<double>(elapsed.seconds) + static_cast<double>(elapsed.nanos) / 1e9;
            tokens = std::min(burst, tokens + per_second * seconds);
            last = now;
        }
    } else {
        last = now;
    }
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
}

// `key_` is declared before `redactor_` and so is initialised first; the redactor reads it, so
// that order must stay.
Log::Log(crypto::SecureBuffer key, bool diagnostic)
    : key_(std::move(key)), redactor_(key_.bytes()), diagnostic_(diagnostic) {}

// Lines already queued go to the new callback at the next flush. A flush under way holds the old
// callback and finishes with it, so its user data may still be used after this returns.
void Log::enable(LogLevel level, Callback callback) {
    auto kept = std::make_shared<const Callback>(callback);
    std::shared_ptr<const Callback> released;
    {
        std::lock_guard lock(mutex_);
        released = std::exchange(callback_, std::move(kept));
        level_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
    }
}

// The old callback and lines are swapped into locals declared before the lock, so they are freed
// after it is released. The count waiting for the next line restarts at 0, while the total is
// kept.
void Log::disable() {
    std::shared_ptr<const Callback> released;
    std::deque<Line> discarded;
    {
        std::lock_guard lock(mutex_);
        level_.store(0, std::memory_order_relaxed);
        released = std::exchange(callback_, nullptr);
        discarded.swap(lines_);
        queued_.store(false, std::memory_order_relaxed);
        suppressed_since_ = 0;
    }
}

bool Log::diagnostic() const {
    std::lock_guard lock(mutex_);
    return diagnostic_;
}

void Log::set_diagnostic(bool on) {
    std::lock_guard lock(mutex_);
    diagnostic_ = on;
}

std::uint64_t Log::suppressed() const { return suppressed_total_.load(std::memory_order_relaxed); }

crypto::SecureBuffer Log::key() const {
    std::lock_guard lock(mutex_);
    return key_;
}

// `build` runs under the lock and only for a line that is kept, so refused lines cost no
// redaction. It may read the redactor and the diagnostic flag, but must not log: the mutex is not
// recursive.
template <class Build>
void Log::queue(LogLevel level, std::string_view target, Instant now, Build&& build) {
    if (!enabled(level)) return;
    std::lock_guard lock(mutex_);
    // Asked before the queue's length is looked at, so a line refused by a full queue still spends
    // its token.
    const bool token = bucket_.admit(now);
    if (!token || lines_.size() >= queue_ceiling) {
        saturating_add(suppressed_since_);
        // A separate load and store loses no count, because writers hold the lock; the atomic
        // serves readers that do not.
        if (const std::uint64_t n = suppressed_total_.load(std::memory_order_relaxed);
            n != std::numeric_limits<std::uint64_t>::max()) {
            suppressed_total_.store(n + 1, std::memory_order_relaxed);
        }
        return;
    }
    if (++kept_since_redactor_ > redactor_lines) {
        redactor_ = diag::redact::Redactor(key_.bytes());
        kept_since_redactor_ = 1;
    }
    Line line;
    line.text = diag::redact::utf8_lossy(build());
    line.target = std::string(target);
    line.level = level;
    // The first line kept after a gap carries its size: three refusals, then a line with 3, then
    // one with 0.
    line.suppressed = std::exchange(suppressed_since_, 0);
    lines_.push_back(std::move(line));
    queued_.store(true, std::memory_order_release);
}

void Log::admit(LogLevel level, std::string_view target, std::string_view text, Instant now) {
    queue(level, target, now, [&] {
        return diagnostic_ ? diag::redact::strip_secrets_text(text) : redactor_.redact_text(text);
    });
}

void Log::message(bool outgoing, const std::optional<SocketAddr>& remote, std::string_view bytes, Instant now) {
    queue(LogLevel::Trace, "sip", now, [&] {
        std::string line;
        if (remote) {
            line = outgoing ? "sent to " : "received from ";
            const std::string address = ffi::address_text(*remote);
            line += diagnostic_ ? address : redactor_.redact_text(address);
        } else {
            line = outgoing ? "sent on a connection" : "received on a connection";
        }
        line += ", " + std::to_string(bytes.size()) + " bytes";
        if (diagnostic_) return line + ":\n" + diag::redact::strip_secrets(bytes);
        auto redacted = redactor_.redact_message(bytes);
        // Bytes that cannot be redacted are left out; only their direction, address if known, and
        // length are logged.
        if (!redacted) return line + " the parser does not read, withheld";
        return line + ":\n" + *redacted;
    });
}

std::size_t Log::flush_queued() {
    // Made only when there are lines: an empty deque allocates, and a flush may find none.
    std::optional<std::deque<Line>> taken;
    std::shared_ptr<const Callback> callback;
    {
        std::lock_guard lock(mutex_);
        // Returns before clearing `queued_`, so lines added while a callback runs, even by that
        // callback, wait for a later flush. This also keeps one delivery at a time and the lines
        // in order.
        if (delivering_ || lines_.empty()) return 0;
        queued_.store(false, std::memory_order_relaxed);
        // A thread that passed the level check just before disable() can still queue a line
        // afterwards; it is dropped here.
        if (!callback_) {
            lines_.clear();
            return 0;
        }
        delivering_ = true;
        callback = callback_;
        taken.emplace().swap(lines_);
    }
    // Clears the flag however the function is left; if it stayed set, no later flush would deliver
    // anything.
    struct Done {
        Log& log;
        ~Done() {
            std::lock_guard lock(log.mutex_);
            log.delivering_ = false;
        }
    } done{*this};
    std::size_t delivered = 0;
    while (!taken->empty()) {
        const Line& line = taken->front();
        kelvor_log_record_t record{};
        record.size = sizeof record;
        record.stack = callback->stack;
        record.level = static_cast<std::uint32_t>(line.level);
        record.target = line.target.data();
        record.target_len = line.target.size();
        // The record points into the line at the front of the queue, so its texts last only until
        // the callback returns and the line is popped.
        record.message = line.text.data();
        record.message_len = line.text.size();
        record.suppressed = line.suppressed;
        callback->function(&record, callback->user_data);
        ++delivered;
        taken->pop_front();
    }
    return delivered;
}

crypto::SecureBuffer pseudonym_key(crypto::Bytes secret) { return diag::redact::derive_key(secret, kSecretLabel); }

// Its own label keeps this key different from pseudonym_key's even if both were given the same
// bytes.
crypto::SecureBuffer derived_pseudonym_key(crypto::Bytes media_seed) {
    return diag::redact::derive_key(media_seed, kSeedLabel);
}

}  // namespace kelvor::log

using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_stack_log(uint64_t stack, uint32_t level, KelvorLogCallback callback, void* user_data) {
    return boundary([&]() -> Checked<> {
        if (level > KELVOR_LOG_LEVEL_TRACE) {
            return invalid(std::to_string(level) + " is not a log level; KELVOR_LOG_LEVEL_TRACE is 5, the most");
        }
        return with_stack(stack, std::nullopt, [&](StackEntry& entry, StackState&, kelvor::Instant) -> Checked<> {
            // A null callback turns the log off at whatever level was asked, just as the off level
            // does with a callback given.
            if (callback != nullptr && level != KELVOR_LOG_LEVEL_OFF) {
                entry.log->enable(static_cast<kelvor::LogLevel>(level), kelvor::log::Callback{callback, user_data, stack});
            } else {
                entry.log->disable();
            }
            // The trace lines of messages are read from the message hook.
            watch_messages(entry);
            return {};
        });
    });
}

}  // extern "C"
