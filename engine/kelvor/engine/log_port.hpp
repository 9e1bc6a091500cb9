#pragma once
// The stack's engine log as the media engine uses it: a level to check and a line to
// hand over. The log applies its own admission (rate limit, ceiling, redaction).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-base/time.hpp"

namespace kelvor {
namespace diag {
struct Decision;
}

enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual LogLevel level() const = 0;
    // `target` is one of "registration", "call", "identity", "signalling", "media", "decision".
    virtual void admit(LogLevel level, std::string_view target, std::string_view text, Instant now) = 0;
};

// The text of one decision of a diagnostic record, as the pump logs it at debug
// with target "decision": the kind's name, whose record ("endpoint" without a key,
// else the call-id), then the message, peer, transport and size check it names.
// Bytes of the key that are not UTF-8 become U+FFFD.
std::string decision_line(const diag::Decision& decision, std::optional<std::string_view> record_key);

}  // namespace kelvor
