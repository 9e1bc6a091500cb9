#pragma once
// What a local conference and a two-call join need of a call's running media:
// its codec's rate and frame, one frame of received audio out of its playback,
// and one frame of audio into its capture, all under the call's own lock.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-media/error/media_error.hpp"

namespace kelvor::local_conference {

// One packet the call's capture made, with where it goes.
struct SentPacket {
    std::vector<std::uint8_t> bytes;
    SocketAddr destination;
    // As the session sent it: 0 a datagram from the call's socket, 1 relayed, 2 through
    // a TURN stream.
    std::uint8_t transport = 0;
};

// A call's media session, reached only inside a visit.
class MemberMedia {
public:
    virtual ~MemberMedia() = default;
    // The codec's sample rate in hertz and its frame length in samples.
    virtual std::uint32_t codec_rate() const = 0;
    virtual std::size_t frame_samples() const = 0;
    // Fills `out` (one frame) with received audio, decoded or concealed.
    virtual std::expected<void, error::MediaError> playback(std::span<std::int16_t> out) = 0;
    // Encodes one frame as if captured at `now`; the packets made are appended to `out`.
    virtual std::expected<void, error::MediaError> capture(std::span<const std::int16_t> frame, Instant now,
                                                           std::vector<SentPacket>& out) = 0;
};

// Keeps a call's media locked (slot lock and the per-thread guard) while it lives.
class VisitHold {
public:
    virtual ~VisitHold() = default;
    // The end of the visit. A hold made for the one visit deletes itself; a slot that
    // keeps one hold for every visit unlocks it instead, so a visit allocates nothing.
    virtual void release() noexcept { delete this; }
};
struct HoldRelease {
    void operator()(VisitHold* hold) const noexcept { hold->release(); }
};
using HoldPtr = std::unique_ptr<VisitHold, HoldRelease>;

struct MemberVisit {
    HoldPtr hold;
    MemberMedia* media = nullptr;
    explicit operator bool() const { return media != nullptr; }
};

// A call's shared media slot as a conference or join holds it.
class MemberSlot {
public:
    virtual ~MemberSlot() = default;
    // An empty visit when the call's media is gone or has ended. The visit
    // holds the slot's lock and the per-thread media guard.
    virtual MemberVisit enter() = 0;
};

}  // namespace kelvor::local_conference
