#pragma once
// Call media reached through the process-wide media table: what a media handle names,
// the per-thread list of media frames a thread is inside, and the one way in and out
// of a call's media that every media-plane function shares. None of it takes a stack
// lock, so an audio or network thread never waits on the thread that polls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-ffi/handle.hpp"
#include "kelvor-ffi/status.hpp"

namespace kelvor {
class MediaSession;
namespace share {
struct Slot;
}
}  // namespace kelvor

namespace kelvor::ffi {

// A datagram a caller's buffers could not take, kept to be offered again.
struct HeldDatagram {
    std::vector<std::uint8_t> bytes;
    SocketAddr destination;
    std::uint32_t protocol = 1;
    bool far_end = false;
};

// Where a held datagram is offered again: each poll hands out its own queue's, and a
// captured frame's packet waits for the transmit poll.
enum class Queue : std::uint8_t { Transmit = 0, Rtcp = 1, Recording = 2 };
inline constexpr std::size_t queues = 3;

struct MediaEntry {
    Instant origin;
    std::weak_ptr<share::Slot> slot;
    std::uint64_t stack = 0;
    bool device = false;
    // Touched only with the call's media lock held.
    std::array<std::optional<HeldDatagram>, queues> held;
    // The last destination printed and its text: a call sends to one address frame
    // after frame, so it is printed once.
    std::optional<SocketAddr> printed_for;
    std::array<char, 96> printed{};
    std::size_t printed_len = 0;
};

HandleTable<MediaEntry>& media_entries();

// Whether this thread is inside a media frame of a call on `stack` right now.
bool inside_frame_of(std::uint64_t stack) noexcept;

}  // namespace kelvor::ffi
