// A stream of telephone-event packets from the far end, each taken from the
// input as a length byte, a timestamp byte pair and a payload: the receiver
// never reports one event twice, and every press it reports ends up closed.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "kelvor-rtp/events/dtmf.hpp"
#include "kelvor-rtp/wire/packet.hpp"

using namespace kelvor::rtp;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dtmf::EventReceiver receiver(101);
    std::optional<std::uint32_t> last_completed;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::size_t length = data[at] % 8;
        // Timestamps from a small range, so starts repeat, go back and wrap.
        const std::uint32_t timestamp = 0xFFFFFF00u + (std::uint32_t{data[at + 1]} << 8 | data[at + 2]);
        at += 3;
        const std::size_t take = length < size - at ? length : size - at;
        const std::vector<std::uint8_t> payload(data + at, data + at + take);
        at += take;
        wire::RtpPacket packet;
        packet.payload_type = (timestamp & 0x1F) == 0x1F ? 0 : 101;
        packet.timestamp = timestamp;
        packet.payload = payload;
        const dtmf::EventOutcome o = receiver.receive(packet);
        if (o.kind == dtmf::EventOutcome::Kind::TooShort) check(o.length == take && take < 4);
        if (o.kind == dtmf::EventOutcome::Kind::Completed) {
            check(!last_completed || *last_completed != o.key_press.timestamp);
            last_completed = o.key_press.timestamp;
            check(receiver.last_closed() == o.key_press.timestamp);
        }
    }
    const auto flushed = receiver.flush();
    if (flushed) check(!last_completed || *last_completed != flushed->timestamp);
    check(!receiver.open().has_value());
    return 0;
}
