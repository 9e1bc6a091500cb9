#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvor::rtp::wire {

// Why a received datagram is not an RTP packet. The values carried are the
// offending field or the lengths involved.
struct RtpParseError {
    enum class Kind : std::uint8_t { TooShort, BadVersion, CsrcOverrun, ExtensionOverrun, BadPadding };

    Kind kind = Kind::TooShort;
    std::size_t first = 0;   // length, version, bytes needed or padding count
    std::size_t second = 0;  // bytes left, where the kind carries two values

    static RtpParseError too_short(std::size_t length) noexcept { return {Kind::TooShort, length, 0}; }
    static RtpParseError bad_version(unsigned version) noexcept { return {Kind::BadVersion, version, 0}; }
    static RtpParseError csrc_overrun(std::size_t needed, std::size_t left) noexcept {
        return {Kind::CsrcOverrun, needed, left};
    }
    static RtpParseError extension_overrun(std::size_t needed, std::size_t left) noexcept {
        return {Kind::ExtensionOverrun, needed, left};
    }
    static RtpParseError bad_padding(std::size_t count, std::size_t left) noexcept {
        return {Kind::BadPadding, count, left};
    }

    std::string message() const;
    friend bool operator==(const RtpParseError&, const RtpParseError&) = default;
};

// Why a packet could not be written. Nothing changes when a write fails.
struct RtpError {
    enum class Kind : std::uint8_t {
        NoRoom,
        PayloadTypeTooLarge,
        TooManyCsrcs,
        BadExtensionLength,
        VolumeTooLarge,
        NotKeyed,
        TooManyReportBlocks,
        TooManySdesChunks,
        SdesItemTooLong,
        TooManyByeSources,
        ByeReasonTooLong,
        NoCname,
        NoNackEntries,
        TooManyNackEntries,
        Protect,  // SRTP or SRTCP protection failed (`first`: the SRTP error's kind)
    };

    Kind kind = Kind::NoRoom;
    std::size_t first = 0;   // bytes needed, payload type, a count or length, or volume
    std::size_t second = 0;  // bytes available (NoRoom)

    static RtpError no_room(std::size_t needed, std::size_t available) noexcept {
        return {Kind::NoRoom, needed, available};
    }
    static RtpError payload_type_too_large(unsigned pt) noexcept { return {Kind::PayloadTypeTooLarge, pt, 0}; }
    static RtpError too_many_csrcs(std::size_t count) noexcept { return {Kind::TooManyCsrcs, count, 0}; }
    static RtpError bad_extension_length(std::size_t length) noexcept {
        return {Kind::BadExtensionLength, length, 0};
    }
    static RtpError volume_too_large(unsigned volume) noexcept { return {Kind::VolumeTooLarge, volume, 0}; }
    static RtpError not_keyed() noexcept { return {Kind::NotKeyed, 0, 0}; }
    static RtpError of(Kind k, std::size_t count = 0) noexcept { return {k, count, 0}; }

    std::string message() const;
    friend bool operator==(const RtpError&, const RtpError&) = default;
};

}  // namespace kelvor::rtp::wire
