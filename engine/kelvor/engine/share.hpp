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
#include "kelvor-media/inband/signals.hpp"
#include "kelvor-rtp/stats/stream_statistics.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor/engine/ua_port.hpp"

namespace kelvor {

class MediaSession;

// What a call's stream has cost and how it is doing now: the stream's record, with
// the session's codec number and Opus FEC recoveries, and its 0..100 score.
using StreamStatistics = rtp::stats::StreamStatistics;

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
    // What the call's in-band listening found (a tone, who answered, a beep).
    struct Progress {
        inband::CallProgress report;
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
    // The running media session behind this port, for the audio entry points.
    virtual class MediaSession* media() { return nullptr; }
    // The session's own events, oldest first; its call leaves the ready queue's
    // raised state with this drain.
    virtual std::deque<MediaEvent> take_events() { return {}; }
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

// The per-thread media-frame guard, one for every way into a call's media. Entering
// a slot guards that one call: a thread may be inside several calls' media at once,
// never twice inside the same one (an echo processor or transmit sink calling back
// into its own call would otherwise deadlock on the slot's mutex).
class Inside {
public:
    static std::optional<Inside> enter(const Slot& slot);
    // Whether this thread is inside any call's media frame right now.
    static bool any();
    Inside(Inside&& other) noexcept : held_(other.held_), slot_(other.slot_) {
        other.held_ = false;
        other.slot_ = nullptr;
    }
    Inside& operator=(Inside&&) = delete;
    ~Inside();

private:
    Inside(const void* slot) : held_(true), slot_(slot) {}
    bool held_;
    const void* slot_ = nullptr;
};

// Blocks until the slot's mutex is free.
std::unique_lock<std::mutex> lock(Slot& slot);

// An entered guard and the slot's lock; dropping it unlocks first, then leaves.
class SessionGuard {
public:
    // Refused (none) when this thread is already inside the slot, or the slot ended.
    static std::optional<SessionGuard> enter(Slot& slot);
    SessionPort& session() const { return *slot_->session; }
    Slot& slot() const { return *slot_; }
    SessionGuard(SessionGuard&&) noexcept = default;

private:
    SessionGuard(Inside inside, Slot& slot, std::unique_lock<std::mutex> lock)
        : inside_(std::move(inside)), slot_(&slot), lock_(std::move(lock)) {}
    // Declared first so it is destroyed last: the lock goes before the guard.
    Inside inside_;
    Slot* slot_;
    std::unique_lock<std::mutex> lock_;
};

// A session's media events waiting for the engine. Raising queues the call on the
// engine's ready queue at most once until the engine drains the outbox.
struct Outbox {
    static constexpr std::size_t max_events = Slot::max_events;

    std::deque<MediaEvent> events;
    CallHandle call{};
    std::shared_ptr<Ready> ready;
    bool raised = false;
    std::uint64_t dropped = 0;

    // A full outbox drops its oldest event and counts it.
    void raise(MediaEvent event);
    // The engine's drain: every event, oldest first; the raised flag clears.
    std::deque<MediaEvent> drain();
};

}  // namespace share
}  // namespace kelvor
