#pragma once
// RTCP packets as read from the wire (RFC 3550 §6, A.2) and the report block
// both directions share. Readers return views into the caller's datagram.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace kelvor::rtp::rtcp {

inline constexpr std::uint8_t sender_report_type = 200;
inline constexpr std::uint8_t receiver_report_type = 201;
inline constexpr std::uint8_t sdes_type = 202;
inline constexpr std::uint8_t bye_type = 203;
inline constexpr std::uint8_t rtpfb_type = 205;
inline constexpr std::uint8_t psfb_type = 206;
inline constexpr std::uint8_t xr_type = 207;
inline constexpr std::uint8_t cname_item = 1;
inline constexpr std::uint8_t mid_item = 15;
inline constexpr std::size_t report_block_length = 24;

// Why received bytes are not RTCP. The values carried are lengths or counts.
struct RtcpParseError {
    enum class Kind : std::uint8_t {
        RtcpTooShort,
        RtcpBadVersion,
        LengthOverrun,
        LengthMismatch,
        NotReportFirst,
        PaddingNotLast,
        BadPadding,
        ReportBlocksOverrun,
        SdesChunksShort,
        ByeSourcesOverrun,
        ByeReasonOverrun,
        MissingCname,
        XrTooShort,
        XrTrailingBytes,
        XrBlockOverrun,
    };
    Kind kind = Kind::RtcpTooShort;
    std::size_t first = 0;
    std::size_t second = 0;

    static RtcpParseError of(Kind k, std::size_t a = 0, std::size_t b = 0) noexcept { return {k, a, b}; }
    std::string message() const;
    friend bool operator==(const RtcpParseError&, const RtcpParseError&) = default;
};

// RFC 3550 §6.4.1 report block.
struct ReportBlock {
    std::uint32_t ssrc = 0;
    std::int32_t cumulative_lost = 0;  // 24 bits on the wire
    std::uint32_t extended_highest = 0;
    std::uint32_t jitter = 0;
    std::uint32_t lsr = 0;
    std::uint32_t dlsr = 0;
    std::uint8_t fraction_lost = 0;

    // `bytes` holds at least 24 bytes.
    static ReportBlock read(const std::uint8_t* bytes) noexcept;
    friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

// Writes 24 bytes; the cumulative loss is clamped to the 24-bit range.
void write_report_block(std::uint8_t* out, const ReportBlock& block) noexcept;

struct SenderReport {
    std::uint32_t ssrc = 0;
    std::uint64_t ntp = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint32_t packet_count = 0;
    std::uint32_t octet_count = 0;
    std::span<const std::uint8_t> report_blocks;  // 24 bytes each
};
struct ReceiverReport {
    std::uint32_t ssrc = 0;
    std::span<const std::uint8_t> report_blocks;
};
struct SourceDescription {
    std::span<const std::uint8_t> chunks;
    std::uint8_t chunk_count = 0;

    // Whether some chunk carries an item of `type`.
    bool has_item(std::uint8_t type) const noexcept;
};
struct Goodbye {
    std::span<const std::uint8_t> sources;  // 4 bytes each
    std::optional<std::span<const std::uint8_t>> reason;
};
struct ExtendedReport {
    std::uint32_t ssrc = 0;
    std::span<const std::uint8_t> blocks;
};
struct Other {
    std::uint8_t packet_type = 0;
};

// One RTCP packet: its header's count (or FMT) field and its body by type.
struct RtcpPacket {
    std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, ExtendedReport, Other> body;
    std::uint8_t count = 0;

    // `bytes` is exactly one packet, header included.
    static std::expected<RtcpPacket, RtcpParseError> parse(std::span<const std::uint8_t> bytes) noexcept;
};

// A compound datagram that passed the RFC 3550 A.2 checks.
struct CompoundPacket {
    std::span<const std::uint8_t> bytes;

    static std::expected<CompoundPacket, RtcpParseError> parse(std::span<const std::uint8_t> datagram) noexcept;
};

// Walks the packets of a datagram whose lengths were already checked.
class PacketCursor {
public:
    explicit PacketCursor(std::span<const std::uint8_t> bytes) noexcept : rest_(bytes) {}
    // The next packet's bytes, header included; none at the end.
    std::optional<std::span<const std::uint8_t>> next() noexcept;

private:
    std::span<const std::uint8_t> rest_;
};

// RFC 5761: RTCP packet types 192..223 tell RTCP from RTP on a shared port.
constexpr bool is_rtcp(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() >= 2 && (bytes[1] & 0xE0) == 0xC0;
}

inline std::uint16_t get16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) noexcept { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }
inline std::uint8_t* put16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    return p + 2;
}
inline std::uint8_t* put32(std::uint8_t* p, std::uint32_t v) noexcept {
    return put16(put16(p, static_cast<std::uint16_t>(v >> 16)), static_cast<std::uint16_t>(v));
}

}  // namespace kelvor::rtp::rtcp

namespace kelvor::rtp::rsize {

// A received RTCP datagram, compound or (RFC 5506) reduced-size.
struct ReceivedRtcp {
    std::span<const std::uint8_t> bytes;
    bool reduced_size = false;

    static std::expected<ReceivedRtcp, rtcp::RtcpParseError> parse(std::span<const std::uint8_t> datagram,
                                                                   bool reduced_size_allowed) noexcept;
};

}  // namespace kelvor::rtp::rsize
