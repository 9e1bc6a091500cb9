/*
 * Serialises the identification and comment headers of an Ogg Opus stream and turns stream
 * failures into messages. Multi-byte numbers are written low byte first, whatever the machine's
 * own byte order.
 */
#include "kelvor-media/fileformat/ogg_opus.hpp"

#include <cstring>
#include <limits>

namespace kelvor::formats::ogg_opus {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Saturates at the largest 32-bit value, where a bare cast would wrap to a small count.
std::uint32_t clamp32(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

}  // namespace

std::array<std::uint8_t, 19> OpusHead::to_bytes() const {
    std::array<std::uint8_t, 19> b{};
    // Eight bytes, leaving out the literal's terminator.
    std::memcpy(b.data(), "OpusHead", 8);
    b[8] = 1;
    b[9] = channels;
    // Low byte first: a pre-skip of 312 (0x0138) is stored as 0x38, 0x01.
    b[10] = static_cast<std::uint8_t>(pre_skip);
    b[11] = static_cast<std::uint8_t>(pre_skip >> 8);
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(input_rate >> (8 * i));
    return b;  // output gain 0 and mapping family 0
}

std::vector<std::uint8_t> OpusTags::to_bytes() const {
    std::vector<std::uint8_t> out{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    // Strings carry a length and no terminator: "Kelvor" is written as 6, 0, 0, 0 and its six
    // letters.
    put32(out, clamp32(vendor.size()));
    out.insert(out.end(), vendor.begin(), vendor.end());
    put32(out, clamp32(comments.size()));
    for (const auto& c : comments) {
        put32(out, clamp32(c.size()));
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

Error Error::from_write(const ogg::WriteError& e) {
    if (e.cause) return Error{Kind::Io, *e.cause};
    return Error{Kind::Io, io::IoError{io::IoError::Kind::Other, "the Ogg stream has already ended"}};
}

// Only Io reads the `io` member; the other kinds have fixed sentences.
std::string Error::message() const {
    switch (kind) {
        case Kind::Io: return io.message();
        case Kind::InvalidPacket: return "not a decodable Opus packet";
        case Kind::Rejected: return "libopus refused an argument";
        case Kind::OutOfMemory: return "libopus could not allocate";
        case Kind::Internal: return "libopus failed internally";
    }
    return io.message();
}

}  // namespace kelvor::formats::ogg_opus
