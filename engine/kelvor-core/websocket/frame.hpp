#pragma once
// The frame layer of a WebSocket client (RFC 6455 section 5): the masked frames this
// end writes, the checked reading of what a server writes, and the per-link random
// source every masking key, handshake key and invented host name comes from. Pure
// computation on bytes; the link that uses it owns the I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvor::websocket {

// The largest data message this end reads, fragments joined.
inline constexpr std::size_t kMaxMessage = 262'144;
// The largest payload a control frame may carry.
inline constexpr std::size_t kMaxControl = 125;

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Deterministic random bytes: SHA-1 over the seed and a counter.
class Draw {
public:
    explicit Draw(std::string seed) : seed_(std::move(seed)) {}
    // The next 20 bytes.
    std::array<std::uint8_t, 20> block();
    // Twelve letters or digits and ".invalid".
    std::string name();
    std::uint64_t counter() const noexcept { return counter_; }

private:
    std::string seed_;
    std::uint64_t counter_ = 0;
};

// One masked, final frame as this end sends it.
std::string client_frame(Opcode opcode, std::string_view payload, std::span<const std::uint8_t, 4> mask);

// What a read yields.
struct Frame {
    enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Binary;
    std::string payload;               // the text, the bytes, or a close's reason
    std::optional<std::uint16_t> code; // a close's status code

    friend bool operator==(const Frame&, const Frame&) = default;
};

// What the server did wrong, with the status code this end closes with.
struct FrameError {
    enum class Kind : std::uint8_t {
        ReservedBits,
        ReservedOpcode,
        MaskedFrame,
        BadControlFrame,
        FragmentOutOfOrder,
        NonMinimalLength,
        OversizedMessage,
        InvalidUtf8,
        BadClose,
    };
    Kind kind = Kind::ReservedBits;
    std::uint8_t opcode = 0;  // ReservedOpcode only

    std::string message() const;
    std::uint16_t close_code() const noexcept;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Reassembles server frames. Bytes are appended as they come; `next_frame` yields the
// next whole frame, nothing while more bytes are needed, or the error that ended the
// stream, for good.
class FrameReader {
public:
    // Ignored once an error is held.
    void append(std::string_view bytes);
    std::expected<std::optional<Frame>, FrameError> next_frame();

    std::size_t buffered() const noexcept { return buffer_.size() - start_; }
    const std::optional<FrameError>& error() const noexcept { return error_; }

private:
    std::expected<std::optional<Frame>, FrameError> fail(FrameError e);

    std::string buffer_;
    std::size_t start_ = 0;  // bytes at the front already consumed
    bool text_message_ = false;
    std::optional<std::string> fragments_;
    std::optional<FrameError> error_;
};

}  // namespace kelvor::websocket
