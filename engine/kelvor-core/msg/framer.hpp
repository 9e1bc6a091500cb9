#pragma once
// Cuts the byte stream of a TCP or TLS connection into SIP messages: the header ends at
// the first blank line and the body is exactly Content-Length bytes long. CRLF
// keep-alives between messages are skipped and counted; messages that can be delimited
// but not read are handed out whole so that they can be answered and the stream goes on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-core/msg/message.hpp"

namespace kelvor {

// One result of StreamFramer::next_message.
struct Framed {
    // A message parsed in place. `message.bytes` is exactly the message's own bytes. The
    // view points into the framer and stays valid until the framer is next used.
    struct Complete {
        RawMessage message;
    };
    // A message that could be delimited but was refused; the framer has skipped it whole
    // (body bytes still to come are dropped as they arrive).
    struct Unreadable {
        // Start line and header fields up to and including the blank line; valid until
        // the framer is next used.
        std::string_view head;
        // The whole message's length by its Content-Length.
        std::uint64_t total_bytes = 0;
        ParseError error;
    };

    std::variant<Complete, Unreadable> value;

    const Complete* complete() const noexcept { return std::get_if<Complete>(&value); }
    const Unreadable* unreadable() const noexcept { return std::get_if<Unreadable>(&value); }
};

class StreamFramer {
public:
    explicit StreamFramer(const ParseLimits& limits = DEFAULT_PARSE_LIMITS) : limits_(limits) {}

    // Appends received bytes. Fails with MessageTooLarge when more than
    // `max_message_bytes` are buffered and the pending header has no end within the limit.
    std::expected<void, ParseError> push(std::string_view bytes);
    std::expected<void, ParseError> push(std::span<const std::uint8_t> bytes);

    // The next message: nothing when more bytes are needed, a Framed, or an error after
    // which the stream cannot be framed any further (MessageTooLarge without a header end,
    // MissingContentLength, a bad or conflicting Content-Length). `strict` is passed on to
    // parse_with_limits.
    std::expected<std::optional<Framed>, ParseError> next_message(bool strict);

    // CRLFCRLF keep-alives (pings) and single CRLF keep-alives (pongs) seen between
    // messages since the counters were last taken.
    std::uint32_t pings_received() const noexcept { return pings_received_; }
    std::uint32_t pongs_received() const noexcept { return pongs_received_; }
    // Reads a counter and sets it back to zero.
    std::uint32_t take_pings() noexcept;
    std::uint32_t take_pongs() noexcept;

    // True when the last thing seen was an odd CRLF that may be the first half of a ping.
    bool half_ping() const noexcept { return half_ping_; }
    // Called when this end sends a ping of its own: a CRLF that follows is its pong, not
    // the second half of a ping from the far end.
    void clear_half_ping() noexcept { half_ping_ = false; }

    // Received bytes held that no message has consumed yet.
    std::size_t buffered() const noexcept { return buffer_.size() - consumed_; }
    const ParseLimits& limits() const noexcept { return limits_; }

private:
    std::optional<std::size_t> find_header_end(std::size_t from) noexcept;
    std::string_view rest() const noexcept;

    std::vector<char> buffer_;
    std::vector<HeaderSlot> slots_;
    std::size_t consumed_ = 0;
    std::size_t scan_ = 0;
    std::optional<std::uint64_t> awaited_;
    std::uint64_t discard_ = 0;
    std::uint32_t pings_received_ = 0;
    std::uint32_t pongs_received_ = 0;
    bool half_ping_ = false;
    // No CRLFCRLF begins anywhere in [no_crlf_from_, no_crlf_to_): a search that starts
    // inside that range goes on from its end, so a long tail without one is not read
    // again for every message of a bare-LF stream.
    std::size_t no_crlf_from_ = 0;
    std::size_t no_crlf_to_ = 0;
    ParseLimits limits_;
};

}  // namespace kelvor
