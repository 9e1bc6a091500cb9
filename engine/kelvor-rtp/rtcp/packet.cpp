/*
 * Checks received RTCP and splits it into typed bodies made from sub-spans of the input, and
 * writes single report blocks. CompoundPacket::parse walks a datagram packet by packet, runs
 * RtcpPacket::parse on each and keeps only the bytes; PacketCursor cuts such bytes into packets
 * again. ReceivedRtcp::parse picks between the compound rules and the looser reduced-size ones.
 * Sizes are tested before the bytes they cover are read, and that order has to stay, as the
 * subtractions are unsigned and would wrap.
 */
#include "kelvor-rtp/rtcp/packet.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvor::rtp::rtcp {

namespace {

using Kind = RtcpParseError::Kind;
using Bytes = std::span<const std::uint8_t>;

// `a` and `b` are the numbers for the message, in the order its text for that kind names them.
std::unexpected<RtcpParseError> fail(Kind k, std::size_t a = 0, std::size_t b = 0) noexcept {
    return std::unexpected(RtcpParseError::of(k, a, b));
}

// The field counts 32-bit words less one: 0 means 4 bytes, 6 means 28. The result is never below
// 4, so a loop that steps by it always moves on. The caller must have four bytes at `header`.
std::size_t packet_length(const std::uint8_t* header) noexcept { return (std::size_t{get16(header + 2)} + 1) * 4; }

// Walks `count` SDES chunks from the front of `body`; the bytes they take, or
// none when one is incomplete. `seen` learns whether an item of `wanted` is there.
std::optional<std::size_t> walk_chunks(Bytes body, unsigned count, std::uint8_t wanted, bool* seen) noexcept {
    // `at` never passes body.size(), which keeps the subtractions below from wrapping. A count of
    // 0 returns 0, which is a success and not the empty result.
    std::size_t at = 0;
    for (unsigned c = 0; c < count; ++c) {
        const std::size_t start = at;
        if (body.size() - at < 4) return std::nullopt;
        at += 4;
        for (;;) {
            // Items that run to the end of the body without a null leave the chunk incomplete.
            if (at >= body.size()) return std::nullopt;
            const std::uint8_t type = body[at];
            // Tested before the length, because the terminating null has no length byte after it.
            if (type == 0) break;
            if (body.size() - at < 2) return std::nullopt;
            const std::size_t len = body[at + 1];
            if (body.size() - at - 2 < len) return std::nullopt;
            // Set as soon as the item is met, so it can be true even when a later chunk makes the
            // walk fail.
            if (type == wanted && seen) *seen = true;
            at += 2 + len;
        }
        // The terminating null and padding to the chunk's next 32-bit boundary.
        const std::size_t end = start + ((at + 1 - start) + 3) / 4 * 4;
        // Items ending at offset 11 put the null in the last byte of a 12-byte chunk; items ending
        // at 12 need the chunk to reach 16. The padding bytes must be there, but their values are
        // not looked at.
        if (end > body.size()) return std::nullopt;
        at = end;
    }
    return at;
}

}  // namespace

std::string RtcpParseError::message() const {
    char buf[160];
    // Stays in use for a kind that the switch does not list.
    const char* f = "the RTCP packet is malformed";
    switch (kind) {
        case Kind::RtcpTooShort: f = "the RTCP packet is too short: %zu bytes"; break;
        case Kind::RtcpBadVersion: f = "the RTCP packet has version %zu where version 2 is required"; break;
        case Kind::LengthOverrun: f = "the RTCP packet length %zu runs past the %zu bytes of the datagram"; break;
        case Kind::LengthMismatch: f = "the RTCP packet lengths do not add up to the %zu-byte datagram"; break;
        case Kind::NotReportFirst: f = "the RTCP compound starts with packet type %zu instead of a report"; break;
        case Kind::PaddingNotLast: f = "an RTCP packet other than the last carries padding"; break;
        case Kind::BadPadding: f = "the RTCP padding count %zu does not fit the %zu-byte body"; break;
        case Kind::ReportBlocksOverrun: f = "the RTCP report blocks need %zu bytes but the packet has %zu"; break;
        case Kind::SdesChunksShort: f = "the SDES packet holds fewer than its %zu chunks"; break;
        case Kind::ByeSourcesOverrun: f = "the BYE sources need %zu bytes but the packet has %zu"; break;
        case Kind::ByeReasonOverrun: f = "the BYE reason of %zu bytes runs past the %zu bytes left"; break;
        case Kind::MissingCname: f = "the RTCP compound carries no SDES CNAME"; break;
        case Kind::XrTooShort: f = "the XR packet is too short: %zu bytes"; break;
        case Kind::XrTrailingBytes: f = "the XR packet ends with %zu bytes that are not a block"; break;
        case Kind::XrBlockOverrun: f = "an XR block needs %zu bytes but the packet has %zu left"; break;
    }
    // Both numbers are passed whatever the text; printf formatting ignores arguments left over. A
    // new text may use at most two %zu, in this order.
    std::snprintf(buf, sizeof buf, f, first, second);
    return buf;
}

// Reads 24 bytes from `p` with no check; the caller must know they are there.
ReportBlock ReportBlock::read(const std::uint8_t* p) noexcept {
    ReportBlock b;
    b.ssrc = get32(p);
    b.fraction_lost = p[4];
    const std::uint32_t lost = std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
    // The loss count is a signed 24-bit number, widened by hand: 0xFFFFFF is 16777215 - 16777216 =
    // -1, while 0x7FFFFF stays 8388607.
    b.cumulative_lost = (lost & 0x800000) ? static_cast<std::int32_t>(lost) - 0x1000000 : static_cast<std::int32_t>(lost);
    b.extended_highest = get32(p + 8);
    b.jitter = get32(p + 12);
    b.lsr = get32(p + 16);
    b.dlsr = get32(p + 20);
    return b;
}

void write_report_block(std::uint8_t* p, const ReportBlock& b) noexcept {
    // Without the clamp, a loss of 8388608 would go out as 0x800000 and be read back as -8388608.
    // Clamped, it stays at the largest value the field holds.
    const std::int32_t lost = std::clamp<std::int32_t>(b.cumulative_lost, -8'388'608, 8'388'607);
    const std::uint32_t wire = static_cast<std::uint32_t>(lost) & 0xFFFFFF;
    p = put32(p, b.ssrc);
    *p++ = b.fraction_lost;
    *p++ = static_cast<std::uint8_t>(wire >> 16);
    *p++ = static_cast<std::uint8_t>(wire >> 8);
    *p++ = static_cast<std::uint8_t>(wire);
    p = put32(p, b.extended_highest);
    p = put32(p, b.jitter);
    p = put32(p, b.lsr);
    put32(p, b.dlsr);
}

bool SourceDescription::has_item(std::uint8_t type) const noexcept {
    bool seen = false;
    // The walk's result is dropped: only the flag matters here, and RtcpPacket::parse stores
    // chunks only after a full walk.
    walk_chunks(chunks, chunk_count, type, &seen);
    return seen;
}

// Expects exactly one packet, already cut to its length: the length field is not read here, and
// everything after the first four bytes counts as body.
std::expected<RtcpPacket, RtcpParseError> RtcpPacket::parse(Bytes bytes) noexcept {
    if (bytes.size() < 4) return fail(Kind::RtcpTooShort, bytes.size());
    if ((bytes[0] >> 6) != 2) return fail(Kind::RtcpBadVersion, bytes[0] >> 6);
    RtcpPacket out;
    // What the count means depends on the type: report blocks, SDES chunks or BYE sources.
    out.count = bytes[0] & 0x1F;
    const std::uint8_t type = bytes[1];
    Bytes body = bytes.subspan(4);
    if (bytes[0] & 0x20) {
        // The last byte tells how many bytes to drop, itself included, so 0 is invalid. A 12-byte
        // body ending in 4 keeps 8. This comes before the size checks below so that padding cannot
        // pass for content.
        const std::size_t pad = body.empty() ? 0 : body.back();
        if (pad == 0 || pad > body.size()) return fail(Kind::BadPadding, pad, body.size());
        body = body.first(body.size() - pad);
    }
    const std::size_t blocks = std::size_t{out.count} * report_block_length;
    switch (type) {
        case sender_report_type: {
            // 24 bytes are the SSRC and the sender info. Passing this test makes the subtraction
            // on the next line valid.
            if (body.size() < 24) return fail(Kind::RtcpTooShort, body.size());
            // Bytes beyond the announced blocks are no error; they are left out of the result.
            if (body.size() - 24 < blocks) return fail(Kind::ReportBlocksOverrun, 24 + blocks, body.size());
            const std::uint8_t* p = body.data();
            out.body = SenderReport{get32(p), std::uint64_t{get32(p + 4)} << 32 | get32(p + 8), get32(p + 12),
                                    get32(p + 16), get32(p + 20), body.subspan(24, blocks)};
            return out;
        }
        case receiver_report_type: {
            if (body.size() < 4) return fail(Kind::RtcpTooShort, body.size());
            if (body.size() - 4 < blocks) return fail(Kind::ReportBlocksOverrun, 4 + blocks, body.size());
            out.body = ReceiverReport{get32(body.data()), body.subspan(4, blocks)};
            return out;
        }
        case sdes_type: {
            const auto used = walk_chunks(body, out.count, 0, nullptr);
            // Only an absent value fails; 0 bytes used is right for a packet with no chunks.
            if (!used) return fail(Kind::SdesChunksShort, out.count);
            out.body = SourceDescription{body.first(*used), out.count};
            return out;
        }
        case bye_type: {
            const std::size_t needed = std::size_t{out.count} * 4;
            if (body.size() < needed) return fail(Kind::ByeSourcesOverrun, needed, body.size());
            Goodbye bye{body.first(needed), std::nullopt};
            const Bytes rest = body.subspan(needed);
            if (!rest.empty()) {
                // The length byte itself is not part of `left`.
                const std::size_t left = rest.size() - 1;
                // Common peers count a terminating NUL in the length: one byte the
                // packet may end before, or that lies in its padding. Such a reason
                // is read as far as the packet holds it; anything longer is refused.
                const std::size_t with_padding = bytes.size() - 4 - needed - 1;
                const std::size_t len = rest[0];
                // With 7 bytes left and no padding, a length of 8 passes as a counted NUL and 9 is
                // refused. With 4 bytes of padding, lengths up to 11 pass.
                if (len > left + 1 && len > with_padding) return fail(Kind::ByeReasonOverrun, len, left);
                // The cut to `left` keeps padding bytes out of the reason.
                Bytes reason = rest.subspan(1, std::min(len, left));
                while (!reason.empty() && reason.back() == 0) reason = reason.first(reason.size() - 1);
                // A length byte of 0 gives a reason that is present but empty; with no length byte
                // it stays absent.
                bye.reason = reason;
            }
            out.body = bye;
            return out;
        }
        case xr_type: {
            if (body.size() < 4) return fail(Kind::XrTooShort, body.size());
            Bytes rest = body.subspan(4);
            // This walk only checks that the blocks fill the body exactly; they are handed on
            // unsplit. No blocks at all is accepted.
            while (!rest.empty()) {
                if (rest.size() < 4) return fail(Kind::XrTrailingBytes, rest.size());
                // The block's field leaves out its own 4-byte header, so 2 means 12 bytes and 0
                // still moves the walk on by 4.
                const std::size_t len = 4 + std::size_t{get16(rest.data() + 2)} * 4;
                if (len > rest.size()) return fail(Kind::XrBlockOverrun, len, rest.size());
                rest = rest.subspan(len);
            }
            out.body = ExtendedReport{get32(body.data()), body.subspan(4)};
            return out;
        }
        // An unknown type is not an error, so a compound that carries one still parses. Only its
        // type is kept, not its body.
        default:
            out.body = Other{type};
            return out;
    }
}

std::optional<Bytes> PacketCursor::next() noexcept {
    if (rest_.size() < 4) return std::nullopt;
    // Cuts a length that overruns to what remains: 28 announced with 20 left gives 20. The next
    // call then finds nothing and ends.
    const std::size_t len = std::min(packet_length(rest_.data()), rest_.size());
    const Bytes packet = rest_.first(len);
    rest_ = rest_.subspan(len);
    return packet;
}

std::expected<CompoundPacket, RtcpParseError> CompoundPacket::parse(Bytes datagram) noexcept {
    if (datagram.size() < 4) return fail(Kind::RtcpTooShort, datagram.size());
    if ((datagram[0] >> 6) != 2) return fail(Kind::RtcpBadVersion, datagram[0] >> 6);
    if (packet_length(datagram.data()) > datagram.size()) {
        return fail(Kind::LengthOverrun, packet_length(datagram.data()), datagram.size());
    }
    // Only the first packet is held to this; the ones after it may be of any type and in any
    // order.
    if (datagram[1] != sender_report_type && datagram[1] != receiver_report_type) {
        return fail(Kind::NotReportFirst, datagram[1]);
    }
    bool cname = false;
    Bytes rest = datagram;
    while (!rest.empty()) {
        // The packet lengths must add up to the datagram exactly, so one to three bytes left over
        // fail here.
        if (rest.size() < 4) return fail(Kind::LengthMismatch, datagram.size());
        if ((rest[0] >> 6) != 2) return fail(Kind::RtcpBadVersion, rest[0] >> 6);
        const std::size_t len = packet_length(rest.data());
        if (len > rest.size()) return fail(Kind::LengthOverrun, len, rest.size());
        // Checked here because RtcpPacket::parse sees one packet at a time and cannot tell whether
        // another follows.
        if ((rest[0] & 0x20) && len != rest.size()) return fail(Kind::PaddingNotLast);
        auto packet = RtcpPacket::parse(rest.first(len));
        if (!packet) return std::unexpected(packet.error());
        // One CNAME in any chunk of any SDES packet is enough; its SSRC is not compared with the
        // report's.
        if (const auto* sdes = std::get_if<SourceDescription>(&packet->body); sdes && sdes->has_item(cname_item)) {
            cname = true;
        }
        rest = rest.subspan(len);
    }
    if (!cname) return fail(Kind::MissingCname);
    return CompoundPacket{datagram};
}

}  // namespace kelvor::rtp::rtcp

namespace kelvor::rtp::rsize {

std::expected<ReceivedRtcp, rtcp::RtcpParseError> ReceivedRtcp::parse(std::span<const std::uint8_t> datagram,
                                                                      bool reduced_size_allowed) noexcept {
    using rtcp::RtcpParseError;
    using K = RtcpParseError::Kind;
    const bool report_first = datagram.size() >= 2 && (datagram[1] == rtcp::sender_report_type ||
                                                       datagram[1] == rtcp::receiver_report_type);
    // A datagram led by a report has to meet the compound rules even when reduced size is allowed,
    // so without a CNAME it is refused.
    if (report_first || !reduced_size_allowed) {
        auto compound = rtcp::CompoundPacket::parse(datagram);
        if (!compound) return std::unexpected(compound.error());
        return ReceivedRtcp{compound->bytes, false};
    }
    // Also turns away an empty datagram, for which the loop below would not run at all.
    if (datagram.size() < 4) return std::unexpected(RtcpParseError::of(K::RtcpTooShort, datagram.size()));
    std::span<const std::uint8_t> rest = datagram;
    while (!rest.empty()) {
        if (rest.size() < 4) return std::unexpected(RtcpParseError::of(K::LengthMismatch, datagram.size()));
        if ((rest[0] >> 6) != 2) return std::unexpected(RtcpParseError::of(K::RtcpBadVersion, rest[0] >> 6));
        const std::size_t len = (std::size_t{rtcp::get16(rest.data() + 2)} + 1) * 4;
        if (len > rest.size()) return std::unexpected(RtcpParseError::of(K::LengthOverrun, len, rest.size()));
        const bool padded = rest[0] & 0x20;
        if (padded && len != rest.size()) return std::unexpected(RtcpParseError::of(K::PaddingNotLast));
        // Becomes the body without its padding, so the feedback checks below measure real content.
        std::size_t body = len - 4;
        if (padded) {
            const std::size_t pad = body == 0 ? 0 : rest[len - 1];
            if (pad == 0 || pad > body) return std::unexpected(RtcpParseError::of(K::BadPadding, pad, body));
            body -= pad;
        }
        const std::uint8_t type = rest[1];
        // Only feedback packets are looked into. For other types this path checks version, length
        // and padding, not the body.
        if (type == rtcp::rtpfb_type || type == rtcp::psfb_type) {
            // A feedback packet has two SSRCs, 8 bytes, ahead of its own data.
            if (body < 8) return std::unexpected(RtcpParseError::of(K::RtcpTooShort, body));
            const std::size_t fci = body - 8;
            // Transport feedback of format 1 is the generic NACK, a list of 4-byte entries with at
            // least one. A 12-byte body holds one entry; 8 or 14 bytes are refused.
            if (type == rtcp::rtpfb_type && (rest[0] & 0x1F) == 1 && (fci == 0 || fci % 4 != 0)) {
                return std::unexpected(RtcpParseError::of(K::RtcpTooShort, fci));
            }
        }
        rest = rest.subspan(len);
    }
    return ReceivedRtcp{datagram, true};
}

}  // namespace kelvor::rtp::rsize
