#pragma once
// A conference of several calls, and optionally this end, mixed on this device:
// every call hears everyone else, this end hears every call, and the whole mix
// can be recorded. The owner runs one tick every 20 ms under its own lock.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kelvor-media/mixer/mixer.hpp"
#include "kelvor/conference/member.hpp"
#include "kelvor/engine/ua_port.hpp"
#include "kelvor/recording/recorder.hpp"

namespace kelvor::local_conference {

using error::MediaError;

enum class MemberKind : std::uint8_t { ThisEnd = 0, Call = 1 };

// This end, or a call by its handle.
struct Member {
    MemberKind kind = MemberKind::ThisEnd;
    CallHandle handle{};
    static Member this_end() { return Member{}; }
    static Member call(CallHandle h) { return Member{MemberKind::Call, h}; }
    friend bool operator==(const Member&, const Member&) = default;
};

// In: what the member says; out: what it hears.
enum class Direction : std::uint8_t { In = 0, Out = 1 };

enum class DepartureReason : std::uint8_t { Removed = 0, MediaEnded = 1, CodecChanged = 2 };

struct ConferenceChange {
    struct Joined {
        Member member;
        friend bool operator==(const Joined&, const Joined&) = default;
    };
    struct Left {
        CallHandle handle;
        DepartureReason reason;
        friend bool operator==(const Left&, const Left&) = default;
    };
    struct TalkersChanged {
        friend bool operator==(const TalkersChanged&, const TalkersChanged&) = default;
    };
    struct RecordingFailed {
        MediaError error;
        friend bool operator==(const RecordingFailed&, const RecordingFailed&) = default;
    };
    std::variant<Joined, Left, TalkersChanged, RecordingFailed> value;
    friend bool operator==(const ConferenceChange&, const ConferenceChange&) = default;
};

struct ConferencePacket {
    CallHandle call;
    SentPacket packet;
};

// A member's audio controls in device mode; both run in place.
class MemberFilter {
public:
    virtual ~MemberFilter() = default;
    virtual void said(std::span<std::int16_t> frame, std::uint32_t rate) = 0;
    virtual void heard(std::span<std::int16_t> frame, std::uint32_t rate) = 0;
};

class LocalConference {
public:
    static constexpr std::size_t max_changes = 256;
    static constexpr std::size_t max_packets = 1024;

    // `local_rate` is this end's rate (8, 16, 32 or 48 kHz), none when this end
    // does not take part; `seed` starts the generator of recording serials.
    static std::expected<LocalConference, MediaError> create(std::uint32_t capacity,
                                                             std::optional<std::uint32_t> local_rate,
                                                             std::uint64_t seed);

    std::expected<void, MediaError> add(CallHandle call, const std::shared_ptr<MemberSlot>& slot);
    std::expected<void, MediaError> remove(CallHandle call);
    bool depart(CallHandle call, DepartureReason reason);

    // One 20 ms conference frame; `local` is this end's frame (ignored without it).
    std::expected<void, MediaError> tick(std::span<const std::int16_t> local, Instant now);
    // What this end hears, zero-filled past the real samples; gives the real count.
    std::size_t speaker(std::span<std::int16_t> out);

    std::optional<ConferencePacket> poll_transmit();
    std::optional<ConferenceChange> poll_change();

    std::expected<std::uint32_t, MediaError> gain(Member m, Direction d) const;
    std::expected<void, MediaError> set_gain(Member m, Direction d, std::uint32_t q15);
    std::expected<bool, MediaError> muted(Member m, Direction d) const;
    std::expected<void, MediaError> set_muted(Member m, Direction d, bool muted);
    std::expected<bool, MediaError> is_talking(Member m) const;
    std::expected<void, MediaError> filter(CallHandle call, std::unique_ptr<MemberFilter> filter);

    std::vector<Member> members() const;
    bool contains(CallHandle call) const;
    // The last announced talkers, loudest first.
    const std::vector<Member>& talkers() const { return talkers_; }

    std::expected<void, MediaError> start_recording(std::unique_ptr<record::RecordingSink> sink,
                                                    const record::RecordingOptions& options);
    std::expected<void, MediaError> stop_recording();
    std::optional<Duration> recorded() const;

    std::uint64_t dropped_changes() const { return dropped_changes_; }
    std::uint64_t dropped_packets() const { return dropped_packets_; }

private:
    struct Seat {
        CallHandle call;
        std::weak_ptr<MemberSlot> slot;
        nway::mixer::ParticipantId id;
        std::uint32_t rate;
        std::size_t frame;
        std::uint64_t owed = 0;
        std::vector<std::int16_t> buffer;
        std::unique_ptr<MemberFilter> filter;
    };
    struct Local {
        std::uint8_t rate_index;
        nway::mixer::ParticipantId id;
    };

    LocalConference(nway::mixer::Mixer mixer, std::uint64_t seed) : mixer_(std::move(mixer)), generator_(seed) {}
    std::expected<nway::mixer::ParticipantId, MediaError> participant(Member m) const;
    void queue(ConferenceChange change);
    std::uint32_t next_serial();
    void record_tick();
    void announce_talkers();
    Seat* seat(CallHandle call);

    nway::mixer::Mixer mixer_;
    std::optional<Local> local_;
    std::vector<Seat> seats_;
    std::deque<ConferenceChange> changes_;
    std::uint64_t dropped_changes_ = 0;
    std::deque<ConferencePacket> packets_;
    std::uint64_t dropped_packets_ = 0;
    std::vector<Member> talkers_;
    std::optional<record::Recorder> recorder_;
    std::vector<std::int16_t> record_frame_;
    std::uint8_t record_rate_index_ = 1;
    std::uint64_t generator_;
    std::vector<SentPacket> captured_;
    std::vector<CallHandle> gone_;
    std::vector<CallHandle> changed_;
};

}  // namespace kelvor::local_conference
