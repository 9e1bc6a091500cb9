#pragma once
// Writing RTCP compounds (RFC 3550 §6.1 order: report, SDES, XR, BYE). The
// builders hold views of what they write; nothing is allocated.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "kelvor-rtp/rtcp/packet.hpp"
#include "kelvor-rtp/wire/errors.hpp"
#include "kelvor-rtp/xr/rtcp_xr.hpp"

namespace kelvor::rtp::rtcp {

struct SdesItem {
    std::uint8_t type = 0;
    std::span<const std::uint8_t> value;
};

struct SdesChunk {
    std::uint32_t ssrc = 0;
    std::span<const SdesItem> items;
};

struct SenderInfo {
    std::uint64_t ntp = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint32_t packet_count = 0;
    std::uint32_t octet_count = 0;
};

// A BYE packet on its own (RFC 3550 §6.6).
struct GoodbyeBuilder {
    std::span<const std::uint32_t> sources;
    std::span<const std::uint8_t> reason;

    std::size_t encoded_len() const noexcept;
    std::expected<std::size_t, wire::RtpError> write(std::span<std::uint8_t> buffer) const noexcept;
};

// One compound: an SR when `sender` is set, else an RR, then SDES, XR and BYE.
struct CompoundBuilder {
    std::uint32_t ssrc = 0;
    std::optional<SenderInfo> sender;
    std::span<const ReportBlock> report_blocks;
    std::span<const SdesChunk> sdes;
    std::optional<rtcp_xr::XrPacketBuilder> xr;
    std::optional<GoodbyeBuilder> bye;

    std::size_t encoded_len() const noexcept;
    // Nothing is written on failure.
    std::expected<std::size_t, wire::RtpError> write(std::span<std::uint8_t> buffer) const noexcept;
};

}  // namespace kelvor::rtp::rtcp
