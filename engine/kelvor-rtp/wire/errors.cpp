#include "kelvor-rtp/wire/errors.hpp"

#include <cstdio>

namespace kelvor::rtp::wire {

namespace {
std::string text(const char* format, std::size_t a, std::size_t b = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}
}  // namespace

std::string RtpParseError::message() const {
    switch (kind) {
        case Kind::TooShort:
            return text("the RTP packet is %zu bytes long, shorter than the 12-byte fixed header", first);
        case Kind::BadVersion:
            return text("the RTP packet has version %zu where version 2 is required", first);
        case Kind::CsrcOverrun:
            return text("the RTP CSRC list needs %zu bytes but only %zu are left", first, second);
        case Kind::ExtensionOverrun:
            return text("the RTP header extension needs %zu bytes but only %zu are left", first, second);
        case Kind::BadPadding:
            return text("the RTP padding count %zu does not fit the %zu bytes left after the header",
                        first, second);
    }
    return "the RTP packet is malformed";
}

std::string RtpError::message() const {
    switch (kind) {
        case Kind::NoRoom:
            return text("the packet needs %zu bytes but the buffer has room for %zu", first, second);
        case Kind::PayloadTypeTooLarge:
            return text("the payload type %zu is too large: it must be below 128", first);
        case Kind::TooManyCsrcs:
            return text("%zu CSRCs are too many: at most 15 fit an RTP header", first);
        case Kind::BadExtensionLength:
            return text("the header extension length %zu is not a multiple of 4 of at most 262140 bytes",
                        first);
        case Kind::VolumeTooLarge:
            return text("the telephone-event volume %zu is too large: it must be below 64", first);
        case Kind::NotKeyed:
            return "the stream cannot send before its SRTP keys have arrived";
        case Kind::TooManyReportBlocks:
            return text("%zu report blocks are too many: at most 31 fit one RTCP report", first);
        case Kind::TooManySdesChunks:
            return text("%zu SDES chunks are too many: at most 31 fit one packet", first);
        case Kind::SdesItemTooLong:
            return text("an SDES item of %zu bytes is too long: at most 255 fit", first);
        case Kind::TooManyByeSources:
            return text("%zu BYE sources are too many: at most 31 fit one packet", first);
        case Kind::ByeReasonTooLong:
            return text("a BYE reason of %zu bytes is too long: at most 255 fit", first);
        case Kind::NoCname:
            return "an RTCP compound needs an SDES CNAME item";
        case Kind::NoNackEntries:
            return "a Generic NACK needs at least one entry";
        case Kind::Protect:
            return text("SRTP protection of the packet failed (error %zu)", first);
        case Kind::TooManyNackEntries:
            return text("%zu Generic NACK entries are too many for one packet", first);
    }
    return "the RTP packet could not be written";
}

}  // namespace kelvor::rtp::wire
