#pragma once
// The stack's engine log as the media engine uses it: a level to check and a line to
// hand over. The log applies its own admission (rate limit, ceiling, redaction).
#include <cstdint>
#include <string_view>

#include "kelvor-base/time.hpp"

namespace kelvor {

enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual LogLevel level() const = 0;
    // `target` is one of "registration", "call", "identity", "signalling", "media", "decision".
    virtual void admit(LogLevel level, std::string_view target, std::string_view text, Instant now) = 0;
};

}  // namespace kelvor
