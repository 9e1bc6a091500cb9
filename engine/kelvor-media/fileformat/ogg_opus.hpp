#pragma once
// The two header packets of an Ogg Opus stream (RFC 7845) and the stream's errors.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvor-media/fileformat/io.hpp"
#include "kelvor-media/fileformat/ogg.hpp"

namespace kelvor::formats::ogg_opus {

struct OpusHead {
    std::uint8_t channels = 1;
    std::uint16_t pre_skip = 0;
    std::uint32_t input_rate = 48000;

    std::array<std::uint8_t, 19> to_bytes() const;
};

struct OpusTags {
    std::string vendor = "Kelvor";
    std::vector<std::string> comments;

    std::vector<std::uint8_t> to_bytes() const;
};

struct Error {
    enum class Kind : std::uint8_t { Io, InvalidPacket, Rejected, OutOfMemory, Internal };
    Kind kind = Kind::Io;
    io::IoError io;

    // A sink failure as it is; a write after the last page as an error of kind "other".
    static Error from_write(const ogg::WriteError& e);
    std::string message() const;
};

}  // namespace kelvor::formats::ogg_opus
