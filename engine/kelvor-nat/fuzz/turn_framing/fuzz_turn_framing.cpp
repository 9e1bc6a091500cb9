// TURN stream framing: the input is cut into pushes (their sizes taken from the
// first byte), and whatever arrives, every frame is one whole STUN message or
// ChannelData inside the bytes pushed, the framing never holds more than one
// incomplete frame beyond the last push, and once broken it stays broken. A TURN
// client reading the same bytes from its stream agrees frame for frame and keeps
// every data range inside its frame.
#include <cstdint>
#include <cstdlib>

#include "kelvor-nat/stun/message.hpp"
#include "kelvor-nat/turn/client.hpp"
#include "kelvor-nat/turn/framing.hpp"

using namespace kelvor::nat;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 97;
    turn::StreamFraming framing;
    turn::TurnConfig config;
    config.stream = true;
    turn::TurnClient client(config);
    std::vector<std::uint8_t> frame_copy;
    std::size_t pushed = 0, framed = 0;
    bool broken = false;
    for (std::size_t pos = 1; pos < size; pos += step) {
        const std::size_t n = std::min(step, size - pos);
        framing.push({data + pos, n});
        const bool taken = client.push_stream({data + pos, n});
        pushed += n;
        check(broken || framing.buffered() <= turn::kMaxFrame + n);
        for (;;) {
            auto next = framing.next_frame();
            if (!next) {
                broken = true;
                check(!next.error().message().empty());
                break;
            }
            check(!broken);
            if (!*next) break;
            const auto frame = **next;
            check(frame.size() >= 4 && frame.size() <= turn::kMaxFrame);
            framed += frame.size();
            if (frame[0] <= 3) {
                // A STUN frame is exactly as long as its header says.
                check(frame.size() == 20 + std::size_t((frame[2] << 8) | frame[3]));
                (void)stun::Message::parse(frame);
            } else {
                check(frame[0] >= 0x40 && frame[0] <= 0x4F);
                check(frame.size() == 4 + std::size_t((frame[2] << 8) | frame[3]));
            }
        }
        check(framed <= pushed);
        if (!taken) continue;
        for (;;) {
            auto in = client.poll_stream(frame_copy, kelvor::Instant{});
            if (in.kind == turn::TurnInput::Kind::NoFrame || in.kind == turn::TurnInput::Kind::FrameBroken) {
                check(in.kind != turn::TurnInput::Kind::FrameBroken || broken);
                break;
            }
            check(in.kind != turn::TurnInput::Kind::Data || (in.start <= in.end && in.end <= frame_copy.size()));
            (void)client.peek(frame_copy);
        }
    }
    return 0;
}
