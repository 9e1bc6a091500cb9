// RTP packet reader: every view must lie inside the datagram, and what parses
// must write back to a packet that parses to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/wire/packet.hpp"

using namespace kelvor::rtp;

namespace {
// Aborts instead of using assert, so the checks stay active under NDEBUG and the fuzzer records a
// failure as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}
// An empty part passes wherever it points, since an empty span may hold a null pointer. A part
// that ends exactly at data + size is still inside.
bool inside(std::span<const std::uint8_t> part, const std::uint8_t* data, std::size_t size) {
    return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsed in place, without a copy, because the checks below compare the addresses of the views
    // with `data`.
    auto parsed = RtpPacket::parse({data, size});
    if (parsed) {
        const RtpPacket& p = *parsed;
        check(inside(p.csrcs, data, size));
        check(inside(p.payload, data, size));
        // The low four bits of the first byte count the CSRCs, four bytes each: 0x82 gives 2, so 8
        // bytes.
        check(p.csrcs.size() == 4u * (data[0] & 0x0F));
        check(p.payload_type < 128);
        if (p.extension) {
            check(inside(p.extension->data, data, size));
            check(p.extension->data.size() % 4 == 0);
        }
        check(p.payload.data() + p.payload.size() <= data + size);

        // The parsed CSRCs are raw big-endian bytes while the builder is given 32-bit words: 01 02
        // 03 04 becomes 0x01020304. The size check above keeps index i + 3 in range.
        std::vector<std::uint32_t> csrcs;
        for (std::size_t i = 0; i < p.csrcs.size(); i += 4) {
            csrcs.push_back(std::uint32_t{p.csrcs[i]} << 24 | std::uint32_t{p.csrcs[i + 1]} << 16 |
                            std::uint32_t{p.csrcs[i + 2]} << 8 | p.csrcs[i + 3]);
        }
        PacketBuilder b;
        b.csrcs = csrcs;
        b.payload = p.payload;
        b.extension = p.extension;
        b.timestamp = p.timestamp;
        b.ssrc = p.ssrc;
        b.sequence = p.sequence;
        b.payload_type = p.payload_type;
        b.marker = p.marker;
        std::vector<std::uint8_t> out(b.encoded_len());
        auto written = b.write(out);
        // Equality with the buffer size also proves that encoded_len() and write() agree.
        check(written.has_value() && *written == out.size());
        auto again = RtpPacket::parse(out);
        check(again.has_value());
        check(again->sequence == p.sequence && again->timestamp == p.timestamp && again->ssrc == p.ssrc &&
              again->payload_type == p.payload_type && again->marker == p.marker);
        check(again->payload.size() == p.payload.size() &&
              (p.payload.empty() || std::memcmp(again->payload.data(), p.payload.data(), p.payload.size()) == 0));
        check(again->csrcs.size() == p.csrcs.size());
        check(again->extension.has_value() == p.extension.has_value());
        // Without padding the packet writes back byte for byte.
        if ((data[0] & 0x20) == 0) check(out.size() == size && std::memcmp(out.data(), data, size) == 0);
    }

    // The same bytes through a stream, twice, from the negotiated address.
    RtpConfig config;
    config.remote = kelvor::SocketAddr{kelvor::IpAddr::v4(192, 0, 2, 1), 5004};
    // Accepts all 128 payload types, so no input is turned away for its type alone.
    for (int pt = 0; pt < 128; ++pt) config.accepted_payload_types.insert(static_cast<std::uint8_t>(pt));
    config.jitter_buffer = {160, 8, 1, 2, 6};
    RtpSession session(config, 0.5);
    std::vector<std::uint8_t> buffer(data, data + size);
    session.receive(buffer, config.remote, kelvor::Instant{});
    // Copied afresh from `data`, as the stream may have changed the first buffer. It sees the same
    // sequence number again, 20 ms later.
    std::vector<std::uint8_t> second(data, data + size);
    session.receive(second, config.remote, kelvor::Instant{0, 20'000'000});
    for (int i = 0; i < 4; ++i) session.pull(i % 2 == 0);
    return 0;
}
