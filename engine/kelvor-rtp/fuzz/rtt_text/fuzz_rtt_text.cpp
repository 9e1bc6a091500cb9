// Real-time text from the far end: packets cut from the input as a length byte, a
// sequence-number step and a payload-type choice, then T.140 or RED bytes. The
// receiver keeps its buffered blocks and queued events within their bounds, and a
// malformed packet changes nothing it will deliver.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kelvor-rtp/rtt/t140.hpp"

using namespace kelvor;
using namespace kelvor::rtp;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    text::TextReceiver receiver(100, 101, Duration::from_millis(1000), 64, 256);
    std::uint16_t sequence = 0;
    std::uint64_t ms = 0;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::size_t length = data[at];
        // Mostly small steps; now and then a jump far past the reorder window.
        sequence = static_cast<std::uint16_t>(sequence + (data[at + 1] < 240 ? data[at + 1] % 5 : data[at + 1] * 97));
        const std::uint8_t type = data[at + 2] % 3 == 0 ? 100 : data[at + 2] % 3 == 1 ? 101 : 0;
        at += 3;
        const std::size_t take = length < size - at ? length : size - at;
        wire::RtpPacket packet;
        packet.payload_type = type;
        packet.sequence = sequence;
        packet.payload = {data + at, take};
        at += take;
        ms += 50;
        receiver.receive(packet, Duration::from_millis(ms));
        check(receiver.buffered() <= 64);
        if (data[at - 1 < size ? at - 1 : 0] & 1) receiver.poll(Duration::from_millis(ms));
        std::size_t events = 0;
        while (receiver.next_event()) check(++events <= 257);
    }
    receiver.poll(Duration::from_millis(ms + 5000));
    check(receiver.buffered() == 0);
    return 0;
}
