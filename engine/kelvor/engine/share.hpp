#pragma once
// What a call's running media shares with the threads beside the stack's: the slot
// that holds the session behind its own lock, the queue where sessions raise their
// calls, the per-thread media-frame guard, and the media events sessions queue.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-media/error/media_error.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor/engine/ua_port.hpp"

namespace kelvor {

// What a stream carried and lost.
struct StreamStatistics {
    codec::Codec codec = codec::Codec::Pcmu;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    // Jitter-buffer shrink and stretch adjustments.
    std::uint64_t jitter_adjustments = 0;
    bool operator==(const StreamStatistics&) const = default;
};

enum class DigitSource : std::uint8_t { Rtp = 0, Info = 1, InBand = 2 };

struct MediaEvent {
    struct Started {
        codec::Codec codec;
        sdp::Direction direction;
        bool operator==(const Started&) const = default;
    };
    struct Changed {
        codec::Codec codec;
        sdp::Direction direction;
        bool operator==(const Changed&) const = default;
    };
    struct Stalled {
        Duration silent_for;
        bool operator==(const Stalled&) const = default;
    };
    struct Resumed {
        Duration silent_for;
        bool operator==(const Resumed&) const = default;
    };
    struct Ended {
        StreamStatistics statistics;
        bool operator==(const Ended&) const = default;
    };
    struct QualityReportSent {
        bool ok;
        bool operator==(const QualityReportSent&) const = default;
    };
    struct DigitReceived {
        std::optional<char32_t> digit;
        std::uint8_t event = 0;
        std::optional<Duration> held;
        DigitSource source = DigitSource::Rtp;
        bool operator==(const DigitReceived&) const = default;
    };
    // The in-band detectors' report; its content is the signal detectors'.
    struct Progress {
        std::uint8_t report = 0;
        bool operator==(const Progress&) const = default;
    };
    struct Secured {
        sdp::plan::CryptoSuite suite;
        std::optional<SocketAddr> peer;
        bool operator==(const Secured&) const = default;
    };
    struct PathChosen {
        SocketAddr local;
        SocketAddr remote;
        bool operator==(const PathChosen&) const = default;
    };
    struct Failed {
        error::MediaError error;
        bool operator==(const Failed&) const = default;
    };
    struct RecordingStopped {
        error::MediaError reason;
        Duration written;
        bool operator==(const RecordingStopped&) const = default;
    };
    struct Unjoined {
        bool operator==(const Unjoined&) const = default;
    };
    struct TextReceived {
        std::string text;
        std::uint32_t missing = 0;
        bool operator==(const TextReceived&) const = default;
    };
    std::variant<Started, Changed, Stalled, Resumed, Ended, QualityReportSent, DigitReceived, Progress, Secured,
                 PathChosen, Failed, RecordingStopped, Unjoined, TextReceived>
        value;

    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const MediaEvent&) const = default;
};

// An NTP timestamp (seconds since 1900 in the high 32 bits) and the engine instant
// at which it held.
struct WallClock {
    std::uint64_t ntp = 0;
    Instant at;
    bool operator==(const WallClock&) const = default;
};

// How a running session is keyed, as the engine reads it under the slot's lock.
struct SessionSecurity {
    enum class Exchange : std::uint8_t { None = 0, Sdes = 1, DtlsSrtp = 2 };
    Exchange exchange = Exchange::None;
    std::optional<sdp::plan::CryptoSuite> suite;
    // SDES: the tag of the line this end sends with.
    std::optional<std::uint32_t> sdes_tag;
    bool keys_in_place = false;
    bool awaiting_keys = false;
    bool peer_authenticated = false;
};

// The engine's view of a call's running media session; the session module
// implements it.
class SessionPort {
public:
    virtual ~SessionPort() = default;
    virtual std::optional<Instant> poll_timeout() const = 0;
    virtual void handle_timeout(Instant now) = 0;
    virtual StreamStatistics statistics(Instant now) const = 0;
    // The address learned from the far end's packets, else the negotiated one.
    virtual SocketAddr destination() const = 0;
    virtual SessionSecurity security() const = 0;
    virtual void set_wall_clock(std::optional<WallClock> clock) = 0;
    // Finishes a running local recording, if any; its result is not wanted.
    virtual void finish_recording() = 0;
};

namespace share {

// Calls whose sessions have news, oldest first, behind their own lock.
class Ready {
public:
    void raise(CallHandle call);
    std::optional<CallHandle> take();
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<CallHandle> calls_;
};

// One call's running media: reference-counted, separately locked.
struct Slot {
    // The most events a session may leave waiting; it is drained on every poll, so
    // only a stalled drain reaches this, and later events are then dropped.
    static constexpr std::size_t max_events = 1024;

    std::mutex mutex;
    // Everything below is guarded by `mutex`.
    std::unique_ptr<SessionPort> session;
    bool raised = false;
    bool closed = false;
    std::deque<MediaEvent> events;
    std::uint64_t dropped_events = 0;
    std::optional<WallClock> wall_clock;

    // With `mutex` held: queues an event and raises the call unless it already is.
    bool queue(CallHandle call, MediaEvent event, Ready& ready);
};

// The per-thread media-frame guard: entering fails on a thread already inside a frame.
class Inside {
public:
    static std::optional<Inside> enter();
    Inside(Inside&& other) noexcept : held_(other.held_) { other.held_ = false; }
    Inside& operator=(Inside&&) = delete;
    ~Inside();

private:
    Inside() : held_(true) {}
    bool held_;
};

}  // namespace share
}  // namespace kelvor
