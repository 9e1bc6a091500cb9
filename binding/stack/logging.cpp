// The engine's log lines and message hook, and the readers of its state, counters, settings
// and diagnostics. The engine's log reaches only the handler the application installs, or
// the application's own owner-only log file; never a system-wide log.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/c/utf8_text.hpp"

// What the engine's two callbacks reach: lives as long as the stack object, past the engine stack.
struct KelvorStack::Hooks {
    std::mutex lock;
    LogHandler log;
    KelvorLogLevel level = KelvorLogLevel::off;
    MessageHook hook;

    static void logLine(const kelvor_log_record_t* record, void* userData) {
        if (record == nullptr || userData == nullptr || record->size < 64) return;
        auto* self = static_cast<Hooks*>(userData);
        LogHandler handler;
        {
            std::lock_guard guard(self->lock);
            handler = self->log;
        }
        if (!handler) return;
        const auto level = record->level <= 5 ? static_cast<KelvorLogLevel>(record->level) : KelvorLogLevel::debug;
        const std::string target = record->target ? kelvor_repaired_utf8(record->target, record->target_len) : "";
        const std::string message = record->message ? kelvor_repaired_utf8(record->message, record->message_len) : "";
        try {
            handler(level, target, message, record->suppressed);
        } catch (...) {
            // nothing unwinds into the engine
        }
    }

    static std::uint32_t hooked(const kelvor_hooked_message_t* m, void* userData) {
        if (m == nullptr || userData == nullptr || m->size < 56 || m->message == nullptr) return KELVOR_HOOK_KEEP;
        auto* self = static_cast<Hooks*>(userData);
        MessageHook hook;
        {
            std::lock_guard guard(self->lock);
            hook = self->hook;
        }
        if (!hook) return KELVOR_HOOK_KEEP;
        try {
            const std::string remote = m->remote ? kelvor_repaired_utf8(m->remote, m->remote_len) : "";
            const HookVerdict verdict =
                hook(m->direction == KELVOR_HOOK_OUTGOING, std::span<const std::uint8_t>(m->message, m->message_len), remote);
            switch (verdict.kind) {
                case HookVerdict::Kind::keep: return KELVOR_HOOK_KEEP;
                case HookVerdict::Kind::drop: return KELVOR_HOOK_DROP;
                case HookVerdict::Kind::replace:
                    Kelvor::call(kelvor_hooked_message_replace, verdict.bytes.data(), verdict.bytes.size());
                    return KELVOR_HOOK_REPLACE;
            }
        } catch (...) {
        }
        return KELVOR_HOOK_KEEP;
    }
};

namespace {

const char* levelName(KelvorLogLevel level) {
    switch (level) {
        case KelvorLogLevel::error: return "error";
        case KelvorLogLevel::warn: return "warn";
        case KelvorLogLevel::info: return "info";
        case KelvorLogLevel::trace: return "trace";
        default: return "debug";
    }
}

// One line of text: line breaks and other controls become blanks, so no line can forge another.
std::string oneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) c = ' ';
    }
    return out;
}

// The application's own log file: appended, owner-only, renamed aside when it grows too big.
class LogFile {
public:
    LogFile(std::string path, std::size_t limit) : path_(std::move(path)), limit_(limit) { open(); }
    ~LogFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const std::string& line) {
        std::lock_guard guard(lock_);
        if (fd_ < 0) return;
        if (written_ + line.size() > limit_) {
            ::close(fd_);
            fd_ = -1;
            ::rename(path_.c_str(), (path_ + ".1").c_str());
            try {
                open();
            } catch (const std::exception&) {
                return;
            }
        }
        // One write per line, so lines from several threads never interleave.
        if (::write(fd_, line.data(), line.size()) > 0) written_ += line.size();
    }

private:
    void open() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            throw KelvorError(KelvorStatus::invalidArgument,
                              "the log file " + path_ + " cannot be opened: " + std::strerror(errno));
        }
        ::fchmod(fd_, 0600);
        struct stat st {};
        written_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }

    const std::string path_;
    const std::size_t limit_;
    std::mutex lock_;
    int fd_ = -1;
    std::size_t written_ = 0;
};

}  // namespace

std::shared_ptr<KelvorStack::Hooks> KelvorStack::hooks() {
    std::lock_guard guard(hooksMutex_);
    if (!hooks_) hooks_ = std::make_shared<Hooks>();
    return hooks_;
}

void KelvorStack::setLog(KelvorLogLevel level, LogHandler handler) {
    auto h = hooks();
    const bool logging = handler && level != KelvorLogLevel::off;
    {
        std::lock_guard guard(h->lock);
        h->log = logging ? std::move(handler) : nullptr;
        h->level = logging ? level : KelvorLogLevel::off;
    }
    Kelvor::retryingBusy([&] {
        if (logging) {
            Kelvor::call(kelvor_stack_log, handle_, static_cast<std::uint32_t>(level), &Hooks::logLine, h.get());
        } else {
            Kelvor::call(kelvor_stack_log, handle_, 0u, nullptr, nullptr);
        }
    });
}

void KelvorStack::logTo(const std::string& path, KelvorLogLevel level) {
    auto file = std::make_shared<LogFile>(path, logFileBytes);
    setLog(level, [file](KelvorLogLevel lineLevel, const std::string& target, const std::string& message,
                         std::uint64_t suppressed) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1'000'000);
        std::string line = std::string(stamp) + " " + levelName(lineLevel) + " " + oneLine(target) + ": " +
                           oneLine(message);
        if (suppressed != 0) line += " (" + std::to_string(suppressed) + " lines turned away before this one)";
        file->write(line + "\n");
    });
}

void KelvorStack::setMessageHook(MessageHook hook) {
    auto h = hooks();
    const bool hooking = static_cast<bool>(hook);
    {
        std::lock_guard guard(h->lock);
        h->hook = std::move(hook);
    }
    Kelvor::retryingBusy([&] {
        if (hooking) {
            Kelvor::call(kelvor_stack_message_hook, handle_, &Hooks::hooked, h.get());
        } else {
            Kelvor::call(kelvor_stack_message_hook, handle_, nullptr, nullptr);
        }
    });
}

std::string KelvorStack::state() {
    std::vector<char> buffer(16384);
    std::size_t needed = 0;
    Kelvor::call(kelvor_stack_state_text, handle_, buffer.data(), buffer.size(), &needed);
    if (needed <= 1) return {};
    return kelvor_repaired_utf8(buffer.data(), std::min(needed - 1, buffer.size()));
}

KelvorCounters KelvorStack::counters() {
    return Kelvor::retryingBusy([&] {
        auto record = Kelvor::sized<kelvor_counters_t>();
        Kelvor::call(kelvor_stack_counters, handle_, &record);
        return KelvorCounters::from(record);
    });
}

KelvorSettings KelvorStack::settings() {
    return Kelvor::retryingBusy([&] { return KelvorSettings::read(handle_); });
}

void KelvorStack::setDiagnosticTrace(bool on) {
    Kelvor::retryingBusy([&] { Kelvor::call(kelvor_stack_diagnostic_trace, handle_, on ? 1u : 2u); });
}

std::string KelvorStack::diagnosticsJson() {
    for (std::size_t capacity = 4096;; capacity *= 4) {
        std::vector<char> buffer(capacity);
        std::size_t needed = 0;
        try {
            Kelvor::retryingBusy(
                [&] { Kelvor::call(kelvor_stack_diagnostics_json, handle_, buffer.data(), buffer.size(), &needed); });
        } catch (const KelvorError& e) {
            // Grows until the document fits; the engine bounds the document, so this ends.
            if (e.status() == KelvorStatus::bufferTooSmall && capacity < (64u << 20)) continue;
            throw;
        }
        if (needed <= 1) return {};
        return kelvor_repaired_utf8(buffer.data(), std::min(needed - 1, buffer.size()));
    }
}

void KelvorStack::mediaNotMade(std::uint64_t call, const std::string& why) {
    logHost(KelvorLogLevel::warn, "media", "call " + std::to_string(call) + ": its media could not be made, so it has no sound: " + why);
}

void KelvorStack::logHost(KelvorLogLevel level, const std::string& target, const std::string& message) {
    auto h = hooks();
    LogHandler handler;
    {
        std::lock_guard guard(h->lock);
        if (level == KelvorLogLevel::off || static_cast<std::uint32_t>(level) > static_cast<std::uint32_t>(h->level))
            return;
        handler = h->log;
    }
    if (!handler) return;
    try {
        handler(level, target, message, 0);
    } catch (...) {
    }
}
