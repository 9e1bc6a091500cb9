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
#include <span>
#include <type_traits>
#include <vector>

#include "kelvor.h"
#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-ffi/pinned_table.hpp"
#include "kelvor-ffi/status.hpp"

struct kelvor_media_packet_t;

namespace kelvor {
class MediaSession;
namespace share {
struct Slot;
}
namespace session {
struct Outgoing;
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
enum class Queue : std::uint8_t { Transmit = 0, Rtcp = 1, Recording = 2, Text = 3 };
inline constexpr std::size_t queues = 4;
// Datagrams held back per queue: a caller whose buffers never grow cannot pile up more.
inline constexpr std::size_t most_held = 16;

// A destination printed once for the datagrams after it: whether there is one, whether its
// text reads back as the same address (so a datagram from that text came from it), the
// length as printed (a text of KELVOR_ADDRESS_BYTES or more is kept by its length alone, as
// no buffer takes it), the address and the text.
struct PrintedAddress {
    bool set = false;
    bool reads_back = false;
    std::uint8_t len = 0;
    SocketAddr address;
    std::array<char, KELVOR_ADDRESS_BYTES> text{};
};

// Laid out by what a frame reads: a call's entry is cold each time its frame comes round
// (the host steps every other call in between), so what every frame reads sits in the
// entry's first 56 bytes, on the line of the slot's state in the media table, and the
// address the call's media is sent to, with its text, runs on into the next line and no
// further. A call's far end sends from the address it is sent to as a rule, so that one
// address serves both ways; a source that differs has its own record further on, as do the
// reports and recordings, which go elsewhere now and then.
struct MediaEntry {
    // The media table's slot lines a frame reads: the state's with the fields below, and
    // the one the address and its text run on into.
    static constexpr std::size_t lines_read = 2;

    // The call's slot, as `kept` holds it.
    share::Slot* slot = nullptr;
    Instant origin;
    std::uint64_t stack = 0;
    // What the call's packets for its media socket's TURN connection say they travel on.
    std::uint32_t stream_protocol = KELVOR_TRANSPORT_TCP;
    bool device = false;
    // One bit per queue whose held datagrams are not empty, so a poll with nothing held
    // reads no queue. Touched only with the call's media lock held, as `held` is.
    std::uint8_t holding = 0;
    // Where the transmit queue's datagrams went last, and the other queues'. Touched only
    // with the call's media lock held.
    PrintedAddress address;
    PrintedAddress other_address;
    // The last source read that was not the address above, and its text.
    std::size_t source_len = 0;
    SocketAddr source;
    std::array<char, KELVOR_ADDRESS_BYTES> source_text{};
    // Keeps the slot while the handle names it: a pinned entry reaches its slot without
    // touching the slot's reference count. The engine takes the session out of a slot it
    // closes, so a handle kept past its call keeps only the slot itself.
    std::shared_ptr<share::Slot> kept;
    // Touched only with the call's media lock held. Empty until a datagram is held, which
    // is seldom: a call whose caller's buffers always fit costs no allocation here, and its
    // release frees nothing (a host that releases a call's media on another thread than the
    // one that made it would otherwise hand memory across its threads for every call).
    std::array<std::vector<HeldDatagram>, queues> held;
};

PinnedTable<MediaEntry>& media_entries();

// Whether this thread is inside a media frame of a call on `stack` right now.
bool inside_frame_of(std::uint64_t stack) noexcept;

// The common way into a call's running session for media-plane functions kept in other
// files: `work` runs with the call's media lock held, at `now_ms` converted to the
// session's clock (the entry's origin when absent).
using MediaWork = Checked<> (*)(MediaSession& session, Instant now, void* context);
Checked<> reach_media(std::uint64_t handle, std::optional<std::uint64_t> now_ms, MediaWork work, void* context);

// The shape of every poll, for polls kept in other files: the caller's record is read and
// checked, a datagram held back from an earlier poll of `queue` goes first, else `take`
// gives the session's next one; one the buffers cannot take is held for the next poll.
using MediaTake = std::optional<session::Outgoing> (*)(MediaSession& session, Instant now);
Checked<> poll_media(std::uint64_t handle, std::optional<std::uint64_t> now_ms, kelvor_media_packet_t* packet,
                     Queue queue, MediaTake take);

// The same with any callable taking the session and the time.
template <class Work>
Checked<> with_session(std::uint64_t handle, std::optional<std::uint64_t> now_ms, Work&& work) {
    using Callable = std::remove_reference_t<Work>;
    return reach_media(
        handle, now_ms,
        [](MediaSession& session, Instant now, void* context) -> Checked<> {
            return (*static_cast<Callable*>(context))(session, now);
        },
        const_cast<void*>(static_cast<const void*>(std::addressof(work))));
}


// ---- Frames shared with the pair mix and local conferences ----

// Marks this thread as inside a media frame of a call on `stack` while it lives; a
// mark the fixed per-thread list has no room for is not pushed.
class FrameMark {
public:
    explicit FrameMark(std::uint64_t stack) noexcept;
    ~FrameMark();
    FrameMark(const FrameMark&) = delete;
    FrameMark& operator=(const FrameMark&) = delete;
    bool pushed() const noexcept { return pushed_; }

private:
    bool pushed_;
};
// Whether this thread is inside any call's media frame right now.
bool inside_any_frame() noexcept;
Refusal frame_refusal();
Refusal media_ended();
Refusal media_reentered();

// The caller's packet record read and its buffers checked, lengths cleared.
Checked<kelvor_media_packet_t> prepare_packet(const kelvor_media_packet_t* given);
// One datagram into the caller's buffers; one they cannot take waits for the entry's
// transmit poll.
Checked<> put_packet(kelvor_media_packet_t& p, MediaEntry& entry, std::span<const std::uint8_t> bytes,
                     const SocketAddr& destination, std::uint32_t protocol);
// A session's outgoing datagram the same way, with its transport's protocol.
Checked<> put_outgoing_packet(kelvor_media_packet_t& p, MediaEntry& entry, const session::Outgoing& out);
// `host:port` without allocating; the length written.
std::size_t print_address(const SocketAddr& to, std::span<char, 96> out);

}  // namespace kelvor::ffi
