#pragma once
// Message waiting (RFC 3842): the "application/simple-message-summary" body of a
// message-summary NOTIFY, read under fixed limits, and the voice-mail counts picked from it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvor::ua {

struct SummaryError {
    enum class Kind : std::uint8_t { NotUtf8, TooLarge, Malformed };
    Kind kind = Kind::Malformed;
    std::string_view phrase;  // a literal naming the limit or the fault; empty for NotUtf8

    std::string message() const;
    friend bool operator==(const SummaryError&, const SummaryError&) = default;
};

// One message-class line: the class as written and its four counts.
struct MessageClass {
    std::string name;
    std::uint32_t new_count = 0;
    std::uint32_t old_count = 0;
    std::uint32_t urgent_new = 0;
    std::uint32_t urgent_old = 0;
    friend bool operator==(const MessageClass&, const MessageClass&) = default;
};

struct MessageSummary {
    struct Limits {
        static constexpr std::size_t document = 16'384;
        static constexpr std::size_t line = 512;
        static constexpr std::size_t further_lines = 64;
        static constexpr std::size_t message_account = 256;
        static constexpr std::size_t class_name = 64;
    };

    bool waiting = false;
    std::optional<std::string> message_account;
    std::vector<MessageClass> classes;  // in body order

    static std::expected<MessageSummary, SummaryError> parse(std::string_view body);
    // The last class named "voice-message" (ignoring ASCII case), or null.
    const MessageClass* voice_message() const noexcept;
};

namespace mwi {
// A count pair "new/old": each side 1 to 12 digits, white space around it, a value past
// 32 bits held at 4,294,967,295.
std::expected<std::pair<std::uint32_t, std::uint32_t>, SummaryError> split_counts(std::string_view text);
}  // namespace mwi

}  // namespace kelvor::ua
