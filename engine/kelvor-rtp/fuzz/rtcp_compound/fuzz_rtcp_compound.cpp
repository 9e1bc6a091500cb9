// RTCP datagrams from the far end: the compound and reduced-size readers must
// stay inside the datagram, every packet they pass must parse on its own, and a
// stream taking them must keep its member counts sane.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/rtcp/packet.hpp"
#include "kelvor-rtp/xr/emodel.hpp"

using namespace kelvor::rtp;
using kelvor::IpAddr;
using kelvor::SocketAddr;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so a read past the end is caught by the sanitizer.
    std::vector<std::uint8_t> datagram(data, data + size);
    for (bool reduced : {false, true}) {
        const auto received = rsize::ReceivedRtcp::parse(datagram, reduced);
        if (!received) continue;
        check(received->reduced_size == false || reduced);
        std::size_t total = 0;
        rtcp::PacketCursor cursor(received->bytes);
        while (auto packet = cursor.next()) {
            total += packet->size();
            if (!received->reduced_size) check(rtcp::RtcpPacket::parse(*packet).has_value());
        }
        check(total == datagram.size());
    }

    RtpConfig config;
    config.remote = SocketAddr{IpAddr::v4(192, 0, 2, 1), 5004};
    config.cname = {'f', 'u', 'z', 'z'};
    config.rtcp_bandwidth = 500.0;
    config.ssrc = 0x01020304;
    config.voip_metrics = true;
    config.jitter_buffer = {160, 16, 1, 2, 8};
    for (bool feedback : {false, true}) {
        RtpSession session(config, 0.25);
        if (feedback) session.use_feedback({true, kelvor::Duration{}, true}, kelvor::Instant{}, 0.5);
        std::vector<std::uint8_t> copy = datagram;  // the stream may decrypt in place
        session.rtcp_receive(copy, SocketAddr{IpAddr::v4(192, 0, 2, 1), 5005}, kelvor::Instant{5, 0}, 1ull << 40);
        check(session.timer().members >= 1);
        std::vector<std::uint8_t> out(1500);
        session.rtcp_due(kelvor::Instant{60, 0}, 0.5);
        const auto report = session.build_report(out, kelvor::Instant{60, 0}, 1ull << 41, {}, 0.5);
        check(report.has_value());
        check(report->length == 0 || rtcp::CompoundPacket::parse(std::span(out).first(report->length)).has_value());
    }
    return 0;
}
