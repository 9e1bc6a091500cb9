/*
 * Big-endian loads and stores built from byte shifts, so the result depends on neither host byte
 * order nor pointer alignment. Nothing checks bounds: the caller must have two or four bytes at p.
 */
#pragma once
// Network-order reads and writes the SRTP transforms share.
#include <cstdint>

namespace kelvor::srtp {

inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace kelvor::srtp
