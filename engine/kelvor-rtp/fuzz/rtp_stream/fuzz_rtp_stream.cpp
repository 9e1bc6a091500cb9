// A stream driven by arbitrary datagrams, pulls and path changes: the jitter
// buffer's window, counters and history must hold under any sequence numbers.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kelvor-rtp/endpoint/rtp_session.hpp"

using namespace kelvor::rtp;
using kelvor::IpAddr;
using kelvor::SocketAddr;

// Reads the input as a small program: the low three bits of each op byte pick the action and the
// upper five are its argument. For example, 0x0B is action 3 with argument 1, a pull(true).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const SocketAddr addresses[3] = {SocketAddr{IpAddr::v4(192, 0, 2, 1), 5004}, SocketAddr{IpAddr::v4(192, 0, 2, 2), 5004},
                                     SocketAddr{IpAddr::v4(198, 51, 100, 9), 40000}};
    RtpConfig config;
    config.remote = addresses[0];
    for (int pt = 0; pt < 128; ++pt) config.accepted_payload_types.insert(static_cast<std::uint8_t>(pt));
    config.jitter_buffer = {160, 16, 1, 2, 8};
    RtpSession session(config, 0.25);

    std::uint64_t now_ms = 0;
    std::size_t i = 0;
    std::vector<std::uint8_t> datagram;
    while (i < size) {
        const std::uint8_t op = data[i++];
        switch (op & 7) {
            case 0:
            case 1:
            case 2: {  // a datagram of the next n bytes from one of three addresses
                if (i >= size) return 0;
                const std::size_t wanted = data[i++];
                // Clamped to what is left: a length byte of 200 with 50 bytes remaining gives 50.
                // Zero is allowed and delivers an empty datagram.
                const std::size_t n = std::min<std::size_t>(wanted, size - i);
                datagram.assign(data + i, data + i + n);
                i += n;
                session.receive(datagram, addresses[(op >> 3) % 3],
                                kelvor::Instant{}.plus_nanos(now_ms * 1'000'000));
                break;
            }
            case 3:
            case 4: {
                const auto pulled = session.pull((op >> 3) & 1);
                // A datagram's length comes from one byte, so a frame payload above 255 bytes
                // could not have come from a single datagram.
                if (pulled.kind == playout::Pulled::Kind::Frame && pulled.frame.payload.size() > 255) std::abort();
                now_ms += 20;
                break;
            }
            case 5:
                // Moves the clock by 0 to 31 ms without a pull, so arrivals drift against playout;
                // time never runs backwards.
                now_ms += op >> 3;
                break;
            case 6:
                session.relocate(addresses[(op >> 3) % 3]);
                break;
            case 7: {
                RtpFormat f;
                f.remote = addresses[(op >> 3) % 3];
                f.accepted_payload_types = config.accepted_payload_types;
                f.clock_rate = (op & 0x80) ? 16000 : 8000;
                // The settings overlap in the op byte: 0x87 gives 16, 135 and a 16000 clock, while
                // 0x07 gives 0, 7 and 8000.
                f.jitter_buffer = {static_cast<std::uint32_t>(op >> 3), static_cast<std::uint16_t>(op), 1, 2, 25};
                session.reformat(f);
                break;
            }
        }
        // Checked after each op, so an abort points at the step that broke the bound.
        const auto q = session.quality();
        if (q.loss_rate < 0.0f || q.loss_rate > 1.0f) std::abort();
        if (session.inbound().jitter_buffer.held() > session.inbound().jitter_buffer.capacity()) std::abort();
    }
    return 0;
}
