#include "kelvor-nat/turn/framing.hpp"

#include <cstdio>

namespace kelvor::nat::turn {

std::string FrameError::message() const {
    char buf[64];
    if (kind == Kind::BadFirstByte)
        std::snprintf(buf, sizeof buf, "a frame starting with 0x%02x", value);
    else
        std::snprintf(buf, sizeof buf, "length %u is not a multiple of four", value);
    return buf;
}

namespace channel_data {
bool encode(std::uint16_t channel, Bytes data, bool stream, std::vector<std::uint8_t>& out) {
    if (data.size() >= 65536) return false;
    out.insert(out.end(), {static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel),
                           static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())});
    out.insert(out.end(), data.begin(), data.end());
    if (stream) out.resize(out.size() + ((4 - data.size() % 4) % 4), 0);
    return true;
}
}  // namespace channel_data

void StreamFraming::push(Bytes bytes) {
    if (error_) return;
    if (read_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_));
        read_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Bytes>, FrameError> StreamFraming::next_frame() {
    if (error_) return std::unexpected(*error_);
    const std::size_t have = buffer_.size() - read_;
    if (have == 0) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + read_;
    std::size_t frame, advance;
    if (p[0] <= 3) {
        if (have < 20) return std::nullopt;
        const std::uint16_t length = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
        if (length % 4) {
            error_ = FrameError{FrameError::Kind::UnalignedLength, length};
            return std::unexpected(*error_);
        }
        frame = advance = 20 + std::size_t{length};
    } else if (p[0] >= 0x40 && p[0] <= 0x4F) {
        if (have < 4) return std::nullopt;
        frame = 4 + std::size_t((p[2] << 8) | p[3]);
        advance = (frame + 3) & ~std::size_t{3};
    } else {
        error_ = FrameError{FrameError::Kind::BadFirstByte, p[0]};
        return std::unexpected(*error_);
    }
    if (have < advance) return std::nullopt;
    read_ += advance;
    return Bytes(p, frame);
}

}  // namespace kelvor::nat::turn
