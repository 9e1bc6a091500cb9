#pragma once
// Keypad keys carried by INFO (application/dtmf-relay and application/dtmf): the reader
// of a received body, the checks on keys to send, and a call's queue that keeps one
// digit INFO in flight.
//
// How the calls code drives a call's `DtmfQueue`:
// - `send(text, form, ms)`: a refusal goes back to the application as `InvalidDtmf`;
//   a key given back is sent at once as an INFO with `body_of(key)`; when that send
//   fails, `send_failed()` and the send error goes back;
// - the INFO's final response: `on_final(status)` gives the digit for `DtmfSent` and the
//   next key to send, if any (a failed send of it: `send_failed()`);
// - a received INFO: `parse_info` tells 200 and `DtmfReceived`, 415 or 400.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-ua/error.hpp"

namespace kelvor::ua::dtmf {

// The sixteen keys, in keypad order.
inline constexpr std::string_view kKeys = "0123456789*#ABCD";
// Tone durations (ms): the default for 0, the shortest equipment recognises, the longest.
inline constexpr std::uint32_t kDefaultMs = 100;
inline constexpr std::uint32_t kShortestMs = 40;
inline constexpr std::uint32_t kLongestMs = 10'000;
// A received body longer than this is no key.
inline constexpr std::size_t kLongestBody = 256;

DtmfError unknown_digit();
DtmfError tone_too_long(std::uint32_t ms);
DtmfError tone_too_short(std::uint32_t ms);
// More digits than a call's queue holds; its own sentence, not a bad digit.
DtmfError too_many_digits(std::size_t most);

// application/dtmf-relay or application/dtmf, parameters not looked at.
bool is_dtmf_media(std::string_view type, std::string_view subtype) noexcept;

struct InfoRead {
    enum class Kind : std::uint8_t { Key, NotDtmf, Malformed };
    Kind kind = Kind::NotDtmf;
    char key = 0;
    std::optional<std::uint32_t> duration_ms;

    static InfoRead not_dtmf() { return {}; }
    static InfoRead malformed() { return {Kind::Malformed, 0, std::nullopt}; }
    friend bool operator==(const InfoRead&, const InfoRead&) = default;
};

// The key of a received INFO body; `content_type` is the Content-Type value, if any.
InfoRead parse_info(std::optional<std::string_view> content_type, std::string_view body);
// The answer to the INFO: 200 for a key, 415 for a body of another type, 400 for a
// malformed keypad body.
std::uint16_t answer_status(const InfoRead& read) noexcept;

// The key to send for a character (a-z raised), or `unknown_digit`.
std::expected<char, DtmfError> digit(char32_t c);
// The duration to send: 0 is the default; too short or too long is refused.
std::expected<std::uint32_t, DtmfError> duration(std::uint32_t ms);

struct QueuedKey {
    std::uint32_t duration_ms = kDefaultMs;
    char key = 0;
    bool plain = false;  // application/dtmf; else application/dtmf-relay
    friend bool operator==(const QueuedKey&, const QueuedKey&) = default;
};

struct InfoBody {
    std::string_view content_type;
    std::string body;
    friend bool operator==(const InfoBody&, const InfoBody&) = default;
};
InfoBody body_of(const QueuedKey& key);

class DtmfQueue {
public:
    // Digits a call may have outstanding: the one in flight and those behind it.
    static constexpr std::size_t kMostOutstanding = 64;

    // The key to send now; none when the keys joined the queue behind an INFO in flight.
    // A refusal queues nothing.
    std::expected<std::optional<QueuedKey>, DtmfError> send(std::string_view utf8, bool plain,
                                                            std::uint32_t duration_ms);
    // The INFO of the key just given could not go: it and the keys behind it are dropped.
    void send_failed() noexcept;

    struct Final {
        char digit = 0;                 // the key the answered INFO carried
        std::optional<QueuedKey> next;  // to send now
    };
    // The final response to the INFO in flight; none when no INFO is in flight.
    std::optional<Final> on_final(std::uint16_t status);

    std::optional<QueuedKey> in_flight() const noexcept { return in_flight_; }
    std::size_t outstanding() const noexcept { return queue_.size() + (in_flight_ ? 1 : 0); }

private:
    std::optional<QueuedKey> in_flight_;
    std::deque<QueuedKey> queue_;
};

}  // namespace kelvor::ua::dtmf
