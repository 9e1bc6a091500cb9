// ChannelData messages and the cutting of a TCP or TLS byte stream from a TURN
// server into frames (STUN messages and padded ChannelData).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvor::nat::turn {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kFirstChannel = 0x4000;
inline constexpr std::uint16_t kLastChannel = 0x4FFF;
// The largest frame a stream can carry: ChannelData of 65,535 bytes with its padding.
inline constexpr std::size_t kMaxFrame = 4 + 65536;

struct FrameError {
    enum class Kind : std::uint8_t { BadFirstByte, UnalignedLength };
    Kind kind = Kind::BadFirstByte;
    std::uint16_t value = 0;  // the byte, or the STUN length field

    std::string message() const;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

namespace channel_data {
// Appends a ChannelData message; over a stream, padded with zeros to a multiple of 4.
// Data of 65,536 bytes or more is refused (false, nothing written).
bool encode(std::uint16_t channel, Bytes data, bool stream, std::vector<std::uint8_t>& out);
}  // namespace channel_data

// One stream connection's framing. The buffer holds at most one incomplete frame
// beyond the bytes of the last push, and is compacted only by the next push, so a
// frame handed out stays valid until then.
class StreamFraming {
public:
    // Ignored once broken.
    void push(Bytes bytes);
    // The next complete frame (a view into the buffer, valid until the next push),
    // nothing when it is not all there yet, or the error that broke the stream.
    std::expected<std::optional<Bytes>, FrameError> next_frame();

    bool broken() const { return error_.has_value(); }
    std::size_t buffered() const { return buffer_.size() - read_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t read_ = 0;
    std::optional<FrameError> error_;
};

}  // namespace kelvor::nat::turn
