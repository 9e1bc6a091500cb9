// XR report blocks from the far end: the VoIP Metrics reader must stay inside
// the blocks, and a block it finds must write back and read to the same values.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kelvor-rtp/xr/rtcp_xr.hpp"

using namespace kelvor::rtp::rtcp_xr;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so a read past the end is caught by the sanitizer.
    const std::vector<std::uint8_t> blocks(data, data + size);
    const auto found = XrPacket{0x01020304, blocks}.voip_metrics();
    if (!found) return 0;
    const XrPacketBuilder builder{0x01020304, found};
    std::vector<std::uint8_t> out(voip_metrics_length);
    const auto written = builder.write(out);
    check(written.has_value() && *written == voip_metrics_length);
    const auto again = XrPacket{0x01020304, std::span(out).subspan(empty_length)}.voip_metrics();
    check(again.has_value() && *again == *found);
    return 0;
}
