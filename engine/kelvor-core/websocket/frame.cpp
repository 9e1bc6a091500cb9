#include "kelvor-core/websocket/frame.hpp"

#include <cstdio>

#include "kelvor-base/text.hpp"
#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::websocket {

std::array<std::uint8_t, 20> Draw::block() {
    std::string input = seed_;
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((counter_ >> shift) & 0xff));
    ++counter_;
    return crypto::sha1(crypto::as_bytes(input));
}

std::string Draw::name() {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    const auto b = block();
    std::string out;
    out.reserve(20);
    for (std::size_t i = 0; i < 12; ++i) out.push_back(kAlphabet[b[i] % kAlphabet.size()]);
    out += ".invalid";
    return out;
}

std::string client_frame(Opcode opcode, std::string_view payload, std::span<const std::uint8_t, 4> mask) {
    std::string out;
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    for (std::uint8_t m : mask) out.push_back(static_cast<char>(m));
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i & 3]));
    return out;
}

std::string FrameError::message() const {
    switch (kind) {
        case Kind::ReservedBits: return "a reserved bit set with no extension agreed";
        case Kind::ReservedOpcode: {
            char buf[48];
            std::snprintf(buf, sizeof buf, "opcode 0x%x, which is reserved", static_cast<unsigned>(opcode));
            return buf;
        }
        case Kind::MaskedFrame: return "a masked frame from the server";
        case Kind::BadControlFrame: return "a control frame fragmented or over 125 bytes";
        case Kind::FragmentOutOfOrder: return "a fragment out of order";
        case Kind::NonMinimalLength: return "a payload length not written in its minimal form";
        case Kind::OversizedMessage: return "a message over 262144 bytes";
        case Kind::InvalidUtf8: return "text that is not UTF-8";
        case Kind::BadClose: return "a close frame with a body no close may carry";
    }
    return {};
}

std::uint16_t FrameError::close_code() const noexcept {
    switch (kind) {
        case Kind::OversizedMessage: return 1009;
        case Kind::InvalidUtf8: return 1007;
        default: return 1002;
    }
}

void FrameReader::append(std::string_view bytes) {
    if (error_) return;
    // Consumed bytes are let go before the buffer grows, so it never holds more than
    // the unread tail and what was just appended.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::expected<std::optional<Frame>, FrameError> FrameReader::fail(FrameError e) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
    fragments_.reset();
    error_ = e;
    return std::unexpected(e);
}

namespace {

bool close_code_allowed(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

std::expected<std::optional<Frame>, FrameError> FrameReader::next_frame() {
    using K = FrameError::Kind;
    for (;;) {
        if (error_) return std::unexpected(*error_);
        const std::string_view in = std::string_view(buffer_).substr(start_);
        if (in.size() < 2) return std::optional<Frame>{};
        const auto b0 = static_cast<std::uint8_t>(in[0]);
        const auto b1 = static_cast<std::uint8_t>(in[1]);
        if (b0 & 0x70) return fail({K::ReservedBits});
        const std::uint8_t op = b0 & 0x0f;
        if (!(op <= 2 || (op >= 8 && op <= 10))) return fail({K::ReservedOpcode, op});
        if (b1 & 0x80) return fail({K::MaskedFrame});
        const bool fin = (b0 & 0x80) != 0;
        const bool control = op >= 8;
        const std::uint8_t len7 = b1 & 0x7f;
        if (control && (!fin || len7 > kMaxControl)) return fail({K::BadControlFrame});
        std::size_t header = 2;
        std::uint64_t length = len7;
        if (len7 == 126) {
            if (in.size() < 4) return std::optional<Frame>{};
            length = static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[2])) << 8 |
                     static_cast<std::uint8_t>(in[3]);
            if (length <= 125) return fail({K::NonMinimalLength});
            header = 4;
        } else if (len7 == 127) {
            if (in.size() < 10) return std::optional<Frame>{};
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) length = length << 8 | static_cast<std::uint8_t>(in[i]);
            if (length <= 0xffff) return fail({K::NonMinimalLength});
            if (length > kMaxMessage) return fail({K::OversizedMessage});
            header = 10;
        }
        if (!control && length + (fragments_ ? fragments_->size() : 0) > kMaxMessage)
            return fail({K::OversizedMessage});
        if (in.size() - header < length) return std::optional<Frame>{};
        const std::string_view payload = in.substr(header, static_cast<std::size_t>(length));
        // The consumed bytes stay in place until the next append, so `payload` stays valid.
        start_ += header + static_cast<std::size_t>(length);
        switch (static_cast<Opcode>(op)) {
            case Opcode::Ping: return Frame{Frame::Kind::Ping, std::string(payload), std::nullopt};
            case Opcode::Pong: return Frame{Frame::Kind::Pong, std::string(payload), std::nullopt};
            case Opcode::Close: {
                if (payload.empty()) return Frame{Frame::Kind::Close, {}, std::nullopt};
                if (payload.size() == 1) return fail({K::BadClose});
                const auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                             static_cast<std::uint8_t>(payload[1]));
                if (!close_code_allowed(code)) return fail({K::BadClose});
                const std::string_view reason = payload.substr(2);
                if (!is_utf8(reason)) return fail({K::InvalidUtf8});
                return Frame{Frame::Kind::Close, std::string(reason), code};
            }
            case Opcode::Text:
            case Opcode::Binary: {
                if (fragments_) return fail({K::FragmentOutOfOrder});
                const bool text = op == 1;
                if (fin) {
                    if (text && !is_utf8(payload)) return fail({K::InvalidUtf8});
                    return Frame{text ? Frame::Kind::Text : Frame::Kind::Binary, std::string(payload), std::nullopt};
                }
                fragments_.emplace(payload);
                text_message_ = text;
                continue;
            }
            case Opcode::Continuation: {
                if (!fragments_) return fail({K::FragmentOutOfOrder});
                fragments_->append(payload);
                if (!fin) continue;
                std::string whole = std::move(*fragments_);
                fragments_.reset();
                if (text_message_ && !is_utf8(whole)) return fail({K::InvalidUtf8});
                return Frame{text_message_ ? Frame::Kind::Text : Frame::Kind::Binary, std::move(whole), std::nullopt};
            }
        }
        return fail({K::ReservedOpcode, op});
    }
}

}  // namespace kelvor::websocket
