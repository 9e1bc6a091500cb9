#pragma once
// Real-time text (RFC 4103): T.140 characters sent in small timed packets, each
// repeating the last few as RFC 2198 redundancy, and a receiver that puts the
// blocks back in order, marks what could not be recovered and strips control
// sequences.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-rtp/wire/errors.hpp"
#include "kelvor-rtp/wire/packet.hpp"

namespace kelvor::rtp::text {

struct TextConfig {
    std::optional<std::uint32_t> cps;
    Duration buffer_time = Duration::from_millis(300);
    std::uint64_t max_pending = 4096;
    std::optional<std::uint8_t> red_payload_type;
    std::uint8_t generations = 2;
    bool bom_first = true;
    std::uint8_t t140_payload_type = 0;
};

struct TextConfigError {
    enum class Kind : std::uint8_t { PayloadTypeOutOfRange, SamePayloadType, BufferTimeTooShort, RedundancyTooOld, ZeroCps };
    Kind kind;
    std::uint64_t value = 0;  // the payload type, the buffering time in ms or the generations
    friend bool operator==(const TextConfigError&, const TextConfigError&) = default;
};

// A push refused whole: the characters offered and the room left.
struct PushRefused {
    std::uint64_t offered = 0;
    std::uint64_t room = 0;
    friend bool operator==(const PushRefused&, const PushRefused&) = default;
};

struct TextPacket {
    std::vector<std::uint8_t> payload;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;

    std::expected<std::size_t, wire::RtpError> to_datagram(std::span<std::uint8_t> out) const;
};

struct RedBlock {
    std::span<const std::uint8_t> bytes;
    std::uint32_t offset = 0;  // timestamp offset, 14 bits
    std::uint8_t payload_type = 0;
};

// Appends one RFC 2198 payload to `out`; false (and `out` unchanged) for a payload
// type of 128 or more, a block of 1024 bytes or more, or an offset above 16383.
bool write_red(std::span<const RedBlock> redundant, std::uint8_t primary_type, std::span<const std::uint8_t> primary,
               std::vector<std::uint8_t>& out);

// The largest datagram a text packet makes, its RTP header included: the media session's
// buffer for it, and the smallest packet buffer a host may hand over.
inline constexpr std::size_t max_text_datagram = 1500;

class TextSender {
public:
    static std::expected<TextSender, TextConfigError> create(const TextConfig& config, std::uint32_t ssrc,
                                                             std::uint16_t sequence, std::uint32_t timestamp_base);
    std::expected<void, TextConfigError> reconfigure(const TextConfig& config);
    std::expected<void, PushRefused> push(std::string_view utf8);
    // Times are the text stream's own: time since its origin.
    std::optional<Duration> next_poll() const;
    std::optional<TextPacket> poll(Duration now);

    std::size_t pending() const { return pending_.size(); }
    const TextConfig& config() const { return config_; }

private:
    struct Sent {
        std::vector<std::uint8_t> text;
        std::uint32_t timestamp = 0;
    };
    TextSender(const TextConfig& config, std::uint32_t ssrc, std::uint16_t sequence, std::uint32_t base);
    std::uint64_t full_allowance() const;

    TextConfig config_;
    std::deque<char32_t> pending_;
    std::deque<Sent> history_;
    std::optional<Duration> last_poll_;
    std::optional<Duration> last_send_;
    std::optional<Duration> allowance_time_;
    std::uint64_t allowance_ = 0;
    std::uint32_t ssrc_ = 0;
    std::uint32_t base_ = 0;
    std::uint16_t sequence_ = 0;
    bool after_cr_ = false;
    bool bom_due_ = false;
    std::uint8_t countdown_ = 0;
};

struct TextEvent {
    enum class Kind : std::uint8_t { Char, Erase, NewLine, Bell, Lost };
    Kind kind = Kind::Char;
    char32_t character = 0;  // Char only
    friend bool operator==(const TextEvent&, const TextEvent&) = default;
};

enum class TextReceived : std::uint8_t { Malformed, NewText, NothingNew, NotText };

class TextReceiver {
public:
    TextReceiver(std::uint8_t t140_payload_type, std::optional<std::uint8_t> red_payload_type,
                 Duration gap_wait = Duration::from_millis(1000), std::size_t max_blocks = 64,
                 std::size_t max_events = 4096);

    TextReceived receive(const wire::RtpPacket& packet, Duration now);
    std::optional<Duration> poll(Duration now);
    std::optional<Duration> deadline() const;
    void skip_gap();
    void drain();
    std::optional<TextEvent> next_event();

    std::size_t buffered() const { return blocks_.size(); }
    std::uint8_t t140_payload_type() const { return t140_; }
    std::optional<std::uint8_t> red_payload_type() const { return red_; }

private:
    struct Block {
        std::vector<std::uint8_t> bytes;
        Duration arrival;
    };
    void decode(std::uint8_t byte);
    void deliver(char32_t c);
    void queue(TextEvent event);
    void clear_decoder();

    std::optional<std::uint64_t> next_;
    std::deque<TextEvent> events_;
    Duration gap_wait_;
    std::size_t max_blocks_;
    std::size_t max_events_;
    std::optional<std::uint8_t> red_;
    std::uint8_t t140_;
    // UTF-8 in progress.
    std::uint32_t partial_ = 0;
    std::uint8_t partial_have_ = 0;
    std::uint8_t partial_need_ = 0;
    enum class Escape : std::uint8_t { None, AfterEsc, Sequence } escape_ = Escape::None;
    std::uint8_t escape_count_ = 0;
    bool after_cr_ = false;
    std::map<std::uint64_t, Block> blocks_;
    bool lost_ = false;
};

std::optional<std::uint32_t> parse_cps(std::string_view fmtp);
std::optional<std::uint8_t> parse_red_fmtp(std::string_view fmtp, std::uint8_t t140_payload_type);

}  // namespace kelvor::rtp::text
