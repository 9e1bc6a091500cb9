// Local conferences: the process-wide table that names them, the functions that make,
// fill, steer, tick, drain and destroy them, the adapter through which the device audio
// engine ticks one in device mode, and the run step's turn at their changes.
#include "kelvor-ffi/conference.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvor.h"
#include "kelvor-audio/engine/engine.hpp"
#include "kelvor-base/saturating.hpp"
#include "kelvor-ffi/audio.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/media.hpp"
#include "kelvor-ffi/recording.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor/conference/local_conference.hpp"
#include "kelvor/device/session_audio.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/session/media_session.hpp"

// Mixes the running media of several calls, and optionally this end's microphone and speaker,
// behind a numeric handle that resolves to a shared entry and its locked Body. A tick comes from
// the C function or, in device mode, from the audio engine through Carried; it marks the thread,
// takes the lock and runs the mixer, which reaches a call's session through SlotMember. Packets
// queue in the mixer until they are polled or sent in capture_each, and membership changes queue
// until conference_changes turns them into events. Locks are taken in the order stack, audio
// engine, conference, call slot, and a thread already inside a tick is refused before it reaches
// the conference lock.
static_assert(sizeof(kelvor_local_conference_config_t) == 24);
// These sizes belong to the C interface. The numbers 24, 56 and 40 are repeated in the read_record
// and declared_size calls below, so a new field stops the build here until both places agree.
static_assert(sizeof(kelvor_local_conference_info_t) == 56);
static_assert(sizeof(kelvor_local_conference_member_t) == 40);
// conference_changes copies this struct byte for byte into an event's payload, so its size is
// pinned too.
static_assert(sizeof(kelvor_local_conference_event_t) == 40);

namespace kelvor::ffi {
namespace {

namespace lc = kelvor::local_conference;

// Stands in when the configuration gives max_members as 0.
constexpr std::uint32_t default_members = 16;
// A larger request is refused in create, not clamped: 1024 passes and 1025 fails.
constexpr std::uint32_t most_members = 1024;
// Also the rate of a conference without this end, whose frame is then 16000 / 50 = 320 samples.
constexpr std::uint32_t default_rate = 16000;
// Counted in the C interface's gain steps, of which 256 make 32768 in the mixer. The ceiling of
// 1024 steps is therefore 131072 there, four times that.
constexpr std::uint32_t mix_gain_ceiling = 1024;

// A call's running media as a member: the call's shared slot, entered for one visit at a
// time. The hold is kept from visit to visit and only unlocked at the end of each, so a
// tick allocates nothing to visit its members.
class SlotMember final : public lc::MemberSlot, private lc::MemberMedia {
public:
    // The weak pointer lets the call's slot go away while the call is still listed here. hold_
    // keeps a reference to this object, so the member has to stay at one address; add creates it
    // through make_shared.
    explicit SlotMember(std::weak_ptr<share::Slot> slot) : slot_(std::move(slot)), hold_(*this) {}

    // Returns an empty visit when the slot is gone, when it cannot be entered, or when its session
    // has no media. Nothing is stored in those cases, so hold_ and session_ change only for a
    // visit that succeeds.
    lc::MemberVisit enter() override {
        auto slot = slot_.lock();
        if (!slot) return {};
        auto guard = share::SessionGuard::enter(*slot);
        if (!guard) return {};
        MediaSession* session = guard->session().media();
        if (session == nullptr) return {};
        // The strong reference moves into the hold before the guard does, so the slot stays alive
        // for as long as the guard made from it.
        hold_.slot = std::move(slot);
        hold_.guard.emplace(std::move(*guard));
        session_ = session;
        // The visit gets two views of this one object: the hold that ends the visit, and the
        // MemberMedia side that forwards to session_.
        return lc::MemberVisit{lc::HoldPtr(&hold_), this};
    }

    std::weak_ptr<share::Slot> slot() const { return slot_; }

private:
    struct Hold final : lc::VisitHold {
        explicit Hold(SlotMember& owner) : owner(owner) {}
        // The order matters. The session pointer is cleared while the slot is still entered, then
        // the guard lets go, and the slot reference is dropped last. Dropping the slot first could
        // destroy it, if this was the last reference, under a guard that still uses it.
        void release() noexcept override {
            owner.session_ = nullptr;
            guard.reset();
            slot.reset();
        }
        SlotMember& owner;
        std::shared_ptr<share::Slot> slot;
        std::optional<share::SessionGuard> guard;
    };

    // This and the three functions after it dereference session_, so they may be called only
    // between a successful enter and the release of its hold.
    std::uint32_t codec_rate() const override { return session_->codec_rate(); }
    std::size_t frame_samples() const override { return session_->frame_samples(); }
    // The session's own result is dropped and the mixer is told of success, so a playback outcome
    // does not count as a member's error.
    std::expected<void, error::MediaError> playback(std::span<std::int16_t> out) override {
        (void)session_->playback(out);
        return {};
    }
    // Three outcomes are possible: an error is passed on, a frame that yields no packet succeeds
    // and leaves `out` as it was, and a packet is appended to `out`.
    std::expected<void, error::MediaError> capture(std::span<const std::int16_t> frame, Instant now,
                                                   std::vector<lc::SentPacket>& out) override {
        auto sent = session_->capture(frame, now);
        if (!sent) return std::unexpected(sent.error());
        if (*sent) {
            const session::Outgoing& o = **sent;
            // The bytes are copied because the packet waits in a queue after this visit has ended.
            // The transport is stored as a plain number, which both places that drain the queue
            // compare with TurnStream.
            out.push_back(lc::SentPacket{{o.bytes.begin(), o.bytes.end()}, o.destination,
                                         static_cast<std::uint8_t>(o.transport)});
        }
        return {};
    }

    std::weak_ptr<share::Slot> slot_;
    Hold hold_;
    // Set only during a visit; enter fills it and release clears it.
    MediaSession* session_ = nullptr;
};

// A member call's own controls in device mode, kept by the audio engine: what the member
// says passes the call's output channel, what it hears its input channel.
class ControlsFilter final : public lc::MemberFilter {
public:
    explicit ControlsFilter(pump::CallChannels channels) : controls_(std::move(channels)) {}
    void said(std::span<std::int16_t> frame, std::uint32_t rate) override { controls_.said(frame, rate); }
    void heard(std::span<std::int16_t> frame, std::uint32_t rate) override { controls_.heard(frame, rate); }

private:
    pump::CallControls controls_;
};

// Everything behind one conference's lock.
struct Body {
    // A frame is a fiftieth of a second, 20 ms: 320 samples at 16000 Hz and 160 at 8000 Hz.
    Body(lc::LocalConference c, bool local, std::uint32_t rate, std::uint32_t capacity)
        : conference(std::move(c)), local(local), rate(rate), frame(rate / 50), capacity(capacity) {}

    // Guards the mixer, the handle, the recorded list and the slots. The const fields below are
    // fixed at construction, which is why Carried can read the rate and frame without taking it.
    std::mutex lock;
    lc::LocalConference conference;
    // Stays 0 until create has put the entry in the table. It doubles as the name of this end when
    // the conference appears as one of its own members.
    std::uint64_t handle = 0;
    // (call number, call handle) of every call added, as it was added.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> recorded;
    // The slots the mixer's members lean on, by call number; the mixer keeps them weakly.
    std::map<std::uint32_t, std::shared_ptr<SlotMember>> slots;
    const bool local;
    const std::uint32_t rate;
    const std::size_t frame;
    // The limit given at creation, kept here to be reported by the info function.
    const std::uint32_t capacity;

    // Returns 0 for a call number that was not added. Entries are not removed when a call leaves,
    // so a departure or a packet handled later can still be given its call handle.
    std::uint64_t handle_of(CallHandle call) const {
        for (const auto& [id, h] : recorded) {
            if (id == call.value) return h;
        }
        return 0;
    }
    std::uint64_t handle_of(const lc::Member& m) const {
        return m.kind == lc::MemberKind::ThisEnd ? handle : handle_of(m.handle);
    }
    // Clamped to 32 bits, because the C structs carry the count in that width.
    std::uint32_t members() const {
        const std::size_t n = conference.members().size();
        return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
    }
    // Slots of calls that left on their own are let go when the next call comes.
    void prune() {
        // The mixer decides who is still a member; a slot whose call number it no longer contains
        // is erased.
        std::erase_if(slots, [&](const auto& kept) { return !conference.contains(CallHandle{kept.first}); });
    }
};

// What the table keeps for a handle. create fills the fields before the entry is inserted, and
// they are not changed afterwards, so they are read without the conference lock.
struct ConferenceEntry {
    // Copied from the stack so that a tick can turn now_ms into an Instant without entering the
    // stack.
    Instant origin;
    // Shared with Carried in device mode, so the body can outlive its removal from the table while
    // the audio engine or a running call still holds it.
    std::shared_ptr<Body> body;
    std::uint64_t stack = 0;
    // Decided once, by whether the stack had an audio engine at creation. When set, the C tick
    // function is refused.
    bool device = false;
};

HandleTable<ConferenceEntry>& conferences() {
    // Never destroyed: a host's threads (a media pump above all) may still call in while
    // the process runs its static destructors on the way out.
    static auto* const table = new HandleTable<ConferenceEntry>(Kind::LocalConference);
    return *table;
}

// The conferences this thread is ticking, innermost last; a fixed list keeps the tick
// free of allocation.
constexpr std::size_t tick_depth = 8;
// Separate for each thread, so it answers whether this thread is ticking a conference, not whether
// some thread is.
thread_local std::array<const Body*, tick_depth> ticking{};
// How many leading entries of `ticking` are in use; what lies beyond is stale and is not read.
thread_local std::size_t ticking_in = 0;

// Marks a conference as being ticked by this thread for as long as the object lives. Marks have to
// end in reverse order of their creation, which local variables guarantee, because the destructor
// simply drops the last one.
class TickMark {
public:
    // With eight marks already in place nothing is pushed, and pushed_ remembers this so the
    // destructor does not take away a mark belonging to an outer tick.
    explicit TickMark(const Body& body) : pushed_(ticking_in < tick_depth) {
        if (pushed_) ticking[ticking_in++] = &body;
    }
    ~TickMark() {
        if (pushed_) --ticking_in;
    }
    // A copy would lower the count a second time when it was destroyed.
    TickMark(const TickMark&) = delete;
    TickMark& operator=(const TickMark&) = delete;
    bool pushed() const { return pushed_; }

private:
    bool pushed_;
};

// Searches this thread's marks by address. A tick on another thread is not found, and the caller
// then waits for the lock in the ordinary way.
bool inside_tick(const Body& body) {
    for (std::size_t i = 0; i < ticking_in; ++i) {
        if (ticking[i] == &body) return true;
    }
    return false;
}

// The answer given instead of locking: std::mutex is not recursive, so a thread that already holds
// it through its own tick must not lock it again.
Refusal in_tick() {
    return Refusal{status::busy,
                   "this thread is inside a tick of this conference, further down its own call stack"};
}

// Hands out a shared reference, so the entry stays valid for the caller even if another thread
// destroys the conference meanwhile.
Checked<std::shared_ptr<ConferenceEntry>> resolve(std::uint64_t handle) { return conferences().get(handle); }

// The steps most functions share: the handle, the tick guard, then `work` under the
// conference lock.
template <class Work>
Checked<> with_conference(std::uint64_t handle, Work&& work) {
    auto found = resolve(handle);
    if (!found) return std::unexpected(std::move(found.error()));
    // Declared before the lock guard, so it is destroyed after it. The mutex therefore still
    // exists when it is unlocked, even if a destroy on another thread dropped the table's
    // reference.
    const std::shared_ptr<ConferenceEntry> entry = std::move(*found);
    // Has to come before the lock, since waiting for a mutex this thread holds would not end.
    if (inside_tick(*entry->body)) return std::unexpected(in_tick());
    std::lock_guard lock(entry->body->lock);
    return work(*entry, *entry->body);
}

Checked<device::Direction> read_mix_direction(std::uint32_t direction) {
    if (direction == KELVOR_AUDIO_DIRECTION_INPUT) return device::Direction::Input;
    if (direction == KELVOR_AUDIO_DIRECTION_OUTPUT) return device::Direction::Output;
    return invalid("direction is " + std::to_string(direction) + "; it is 1 for input or 2 for output");
}

// The member a handle names: the conference's own handle is this end, any other a call
// still in the conference, compared as a number.
Checked<lc::Member> member_named(const Body& body, std::uint64_t member) {
    // This end has a name only when the conference was created with one; otherwise its own handle
    // is refused like that of a stranger.
    if (member == body.handle) {
        if (!body.local) return refuse(status::wrong_state, "that member is not in the conference");
        return lc::Member::this_end();
    }
    for (const auto& [id, h] : body.recorded) {
        // The recorded list also keeps calls that have left, so a matching handle is not enough
        // and the mixer is asked whether the call is still in.
        if (h == member && body.conference.contains(CallHandle{id})) return lc::Member::call(CallHandle{id});
    }
    return refuse(status::wrong_state, "that member is not in this conference");
}

// Turns the mixer's gain into steps of 1/256, rounded to the nearest: 32768 gives 256, 64 gives 1
// and 63 gives 0. The value is read as signed, so zero and negative gains give 0, and the product
// is taken in 64 bits so that a large gain cannot overflow.
std::uint32_t steps_of(std::uint32_t q15) {
    const auto gain = static_cast<std::int64_t>(static_cast<std::int32_t>(q15));
    if (gain <= 0) return 0;
    return static_cast<std::uint32_t>((gain * 256 + 16384) / 32768);
}

// A part of a millisecond is dropped: 2 s and 1,999,999 ns give 2001. The product is taken in 128
// bits because seconds times 1000 can exceed 64 bits, and a result too large for the return type
// becomes its maximum.
std::uint64_t whole_ms64(Duration d) {
    const unsigned __int128 ms = static_cast<unsigned __int128>(d.seconds) * 1000 + d.nanos / 1'000'000;
    return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ms);
}

std::uint32_t mix_count32(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The conference as the pump ticks it in device mode, like any call's audio.
class Carried final : public call::CallAudio {
public:
    // Room for 1500 bytes is reserved once, so sending a packet up to that size reuses the buffer
    // and the audio thread does not allocate for it.
    explicit Carried(std::shared_ptr<Body> body) : body_(std::move(body)) { packet_.payload.reserve(1500); }

    // A conference without this end still reports 16000 Hz, and 320 samples below, so the engine
    // has a rate and frame length to pace its ticks by.
    std::expected<std::uint32_t, call::Gone> sample_rate() override { return body_->local ? body_->rate : default_rate; }
    std::expected<std::uint64_t, call::Gone> frame_samples() override {
        return body_->local ? body_->frame : default_rate / 50;
    }
    // Runs the tick and hands back no packet. Packets from the members stay in the mixer's queue,
    // where the next capture_each finds them.
    std::expected<std::optional<call::Outgoing>, call::Gone> capture(std::span<const std::int16_t> samples,
                                                                      Instant captured) override {
        // Marked before locking, so the lock is released before the mark goes. There is no moment
        // when this thread holds the lock without being marked.
        const TickMark mark(*body_);
        std::lock_guard lock(body_->lock);
        (void)body_->conference.tick(samples, captured);
        return std::optional<call::Outgoing>();
    }
    // Takes the lock without a mark: unlike capture_each, it calls no transmit callback that could
    // come back into this conference.
    std::expected<void, call::Gone> playback(std::span<std::int16_t> destination) override {
        std::lock_guard lock(body_->lock);
        (void)body_->conference.speaker(destination);
        return {};
    }
    // The first argument is ignored because one tick can yield packets for several calls; each
    // packet is sent under the handle of the call it belongs to.
    std::expected<void, call::Gone> capture_each(std::uint64_t, std::span<const std::int16_t> samples,
                                                 Instant captured, call::Sender& transmit) override {
        // The transmit callback runs with the conference locked and this thread marked:
        // whatever it calls on this conference is refused as busy instead of waiting for
        // the lock this very thread holds.
        const TickMark mark(*body_);
        std::lock_guard lock(body_->lock);
        (void)body_->conference.tick(samples, captured);
        // Drains the whole queue, including packets that an earlier capture left there.
        while (auto queued = body_->conference.poll_transmit()) {
            packet_.payload.assign(queued->packet.bytes.begin(), queued->packet.bytes.end());
            packet_.destination = queued->packet.destination;
            // The mixer's transport number is reduced to 1 for TurnStream and 0 for the rest.
            packet_.transport =
                queued->packet.transport == static_cast<std::uint8_t>(session::Transport::TurnStream) ? 1 : 0;
            transmit.send(body_->handle_of(queued->call), packet_);
        }
        return {};
    }
    // The delay is accepted and ignored; nothing in the conference is adjusted to it.
    void set_render_delay(Duration) override {}

private:
    std::shared_ptr<Body> body_;
    // Reused from packet to packet and touched only under the conference lock.
    call::Outgoing packet_;
};

// The stack's list without one conference.
void unlist(StackState& state, std::uint64_t conference) { std::erase(state.local_conferences, conference); }

// A call's own audio back on the pump, pumped on its own again.
void give_back(engine::Engine& e, StackState& state, std::uint32_t call, std::uint64_t handle) {
    // An empty share means the media engine has no media for the call, for instance because it has
    // ended, and then there is nothing to pump.
    auto slot = state.media->share(CallHandle{call});
    if (!slot) return;
    (void)e.attach(handle, std::make_unique<kelvor::device::SessionAudio>(SessionShare(slot)));
}

}  // namespace

// Looks through the stack's conferences one at a time and never holds two of their locks together.
// It returns an error, not false, when this thread is inside a tick of one of them, as membership
// cannot be read there. The caller must not hold a conference lock of this stack.
Checked<bool> conference_holds(const StackState& state, std::uint32_t call) {
    for (const std::uint64_t handle : state.local_conferences) {
        auto found = resolve(handle);
        // A handle that no longer resolves belongs to a conference being destroyed and counts as
        // not holding the call.
        if (!found) continue;
        Body& body = *(*found)->body;
        if (inside_tick(body)) return std::unexpected(in_tick());
        std::lock_guard lock(body.lock);
        if (body.conference.contains(CallHandle{call})) return true;
    }
    return false;
}

// Appends one event per queued change, in the order the mixer gives them. It does not wait for a
// conference: one that is busy is passed over and its changes stay queued for a later run step, so
// a long tick cannot hold up the stack.
[[gnu::hot]] void conference_changes(StackState& state, std::uint64_t stack, std::vector<Delivery>& deliveries) {
    for (const std::uint64_t handle : state.local_conferences) {
        auto found = resolve(handle);
        if (!found) continue;
        Body& body = *(*found)->body;
        // Needed even though the lock is only tried, because trying a std::mutex that the same
        // thread already owns is undefined.
        if (inside_tick(body)) continue;
        std::unique_lock lock(body.lock, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        while (auto change = body.conference.poll_change()) {
            kelvor_local_conference_event_t e{};
            e.conference = handle;
            if (const auto* joined = std::get_if<lc::ConferenceChange::Joined>(&change->value)) {
                e.change = KELVOR_LOCAL_CONFERENCE_JOINED;
                e.member = body.handle_of(joined->member);
            } else if (const auto* left = std::get_if<lc::ConferenceChange::Left>(&change->value)) {
                e.change = KELVOR_LOCAL_CONFERENCE_LEFT;
                // Shifted by one so that a reason numbered 0 differs from the 0 which the other
                // kinds of change leave in this field.
                e.departure = static_cast<std::uint32_t>(left->reason) + 1;
                // The call has already left the mixer, but its handle is still found because the
                // recorded list keeps departed calls.
                e.member = body.handle_of(left->handle);
            } else if (std::holds_alternative<lc::ConferenceChange::TalkersChanged>(change->value)) {
                e.change = KELVOR_LOCAL_CONFERENCE_TALKERS;
            } else {
                e.change = KELVOR_LOCAL_CONFERENCE_RECORDING_STOPPED;
            }
            // The member and talker figures describe the conference now, not at the time of the
            // change. If two calls join an empty conference before this runs, both joined events
            // report the final count.
            e.members = body.members();
            const auto& talkers = body.conference.talkers();
            e.talkers = mix_count32(talkers.size());
            // The first talker is reported as the loudest; 0 means that nobody is talking.
            e.loudest = talkers.empty() ? 0 : body.handle_of(talkers.front());
            Delivery& d = deliveries.emplace_back();
            d.record.size = sizeof(kelvor_event_t);
            d.record.stack = stack;
            d.record.kind = KELVOR_EVENT_KIND_LOCAL_CONFERENCE_CHANGED;
            std::memcpy(d.record.payload.bytes, &e, sizeof e);
        }
    }
}

}  // namespace kelvor::ffi

using namespace kelvor;
using namespace kelvor::ffi;

extern "C" {

// Builds the conference in steps that can fail: the mixer, the table entry, the stack's list and,
// in device mode, the audio engine. The handle reaches the caller only after the last of them has
// succeeded.
uint32_t kelvor_local_conference_create(uint64_t stack, const kelvor_local_conference_config_t* config,
                                        uint64_t* out_conference) {
    return boundary([&]() -> Checked<> {
        auto read = read_record("kelvor_local_conference_config", config, 24);
        if (!read) return std::unexpected(std::move(read.error()));
        // Checked before anything is made, so a conference cannot be created without a place to
        // put its handle.
        if (out_conference == nullptr) return invalid("out_conference is null");
        const kelvor_local_conference_config_t c = *read;
        auto local = read_toggle("local", c.local, true);
        if (!local) return std::unexpected(std::move(local.error()));
        // Zero selects the default here and for the rate below, so a zeroed field gives 16 members
        // or 16000 Hz.
        const std::uint32_t capacity = c.max_members == 0 ? default_members : c.max_members;
        const std::uint32_t rate = c.sample_rate == 0 ? default_rate : c.sample_rate;
        std::uint64_t made = 0;
        auto created = with_stack(stack, std::nullopt, [&](StackEntry& owner, StackState& state, Instant) -> Checked<> {
            // Tested only once the stack has been entered, so a bad stack handle is reported ahead
            // of a bad capacity.
            if (capacity > most_members) {
                return std::unexpected(conference_failed(error::MediaError::conference_full(capacity)));
            }
            // Without this end the mixer gets no rate, and a sample_rate in the configuration has
            // no effect: the body then uses the default.
            auto conference =
                state.media->local_conference(capacity, *local ? std::optional<std::uint32_t>(rate) : std::nullopt);
            if (!conference) return std::unexpected(conference_failed(conference.error()));
            auto body = std::make_shared<Body>(std::move(*conference), *local, *local ? rate : default_rate, capacity);
            auto entry = std::make_shared<ConferenceEntry>();
            entry->origin = state.origin;
            entry->body = body;
            entry->stack = stack;
            entry->device = owner.audio != nullptr;
            // The new handle carries the tag of its stack's handle.
            auto handle = conferences().insert(split_handle(stack).tag, entry);
            if (!handle) return refuse(status::exhausted, "no room for another conference");
            {
                // From the insert on, another thread could resolve the handle, so even this first
                // write is made under the lock.
                std::lock_guard lock(body->lock);
                body->handle = *handle;
            }
            state.local_conferences.push_back(*handle);
            if (owner.audio) {
                // Carried takes its own share of the body. The engine may start ticking at once,
                // which is why the body's handle is set before this point.
                auto attached = owner.audio->engine->with([&](engine::Engine& e) {
                    return e.attach(*handle, std::make_unique<Carried>(body)).has_value();
                });
                // Two failures meet here: the engine could not be reached, or it was reached and
                // the attach failed. Both undo the list and table entries, so the refused
                // conference leaves no handle behind.
                if (!attached || !*attached) {
                    unlist(state, *handle);
                    (void)conferences().remove(*handle);
                    return refuse(KELVOR_STATUS_DEVICE_UNUSABLE,
                                  "the audio engine could not open its devices for the conference");
                }
            }
            made = *handle;
            return {};
        });
        if (!created) return created;
        *out_conference = made;
        return {};
    });
}

// Takes a call into the conference. The checks run under the stack, the member is then added under
// the conference lock, and in device mode the call's audio moves from its own pump to the
// conference.
uint32_t kelvor_local_conference_add(uint64_t conference, uint64_t call) {
    return boundary([&]() -> Checked<> {
        auto found = resolve(conference);
        if (!found) return std::unexpected(std::move(found.error()));
        const std::shared_ptr<ConferenceEntry> entry = std::move(*found);
        const std::shared_ptr<Body> body = entry->body;
        // From the transmit callback during this conference's own tick, the lock below is
        // held by this very thread.
        if (inside_tick(*body)) return std::unexpected(in_tick());
        return with_stack(entry->stack, std::nullopt, [&](StackEntry& owner, StackState& state, Instant) -> Checked<> {
            // Turns the caller's handle into the call number by which the mixer, the slots and the
            // recorded list know the call.
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            const CallHandle h{*id};
            // Locks the stack's conferences in turn, this one included, so it has to finish before
            // this function takes the conference lock itself.
            auto held = conference_holds(state, *id);
            if (!held) return std::unexpected(std::move(held.error()));
            if (*held || state.media->joined_with(h)) {
                return std::unexpected(conference_failed(error::MediaError::of(error::MediaError::Kind::InConference)));
            }
            auto slot = state.media->share(h);
            bool running = false;
            if (slot) {
                // The slot's mutex is held only for this look and is released before the
                // conference lock is taken. A tick takes them the other way round, entering slots
                // with the conference locked, so holding both here could deadlock.
                std::lock_guard lock(slot->mutex);
                running = !slot->closed && slot->session && slot->session->media() != nullptr;
            }
            if (!running) {
                return refuse(status::wrong_state,
                              "this call has no media: it was not placed or answered with a media address of its own, "
                              "or its negotiation has not settled yet");
            }
            {
                std::lock_guard lock(body->lock);
                // Done before the new member is stored, so slots of departed calls do not pile up
                // while calls come and go.
                body->prune();
                auto member = std::make_shared<SlotMember>(slot);
                auto added = body->conference.add(h, member);
                // Returns before slots and recorded are touched, so a refused call leaves no trace
                // in either.
                if (!added) return std::unexpected(conference_failed(added.error()));
                body->slots[*id] = std::move(member);
                // A call that left and comes back is already listed, and a second entry would make
                // destroy handle it twice.
                const bool known = std::any_of(body->recorded.begin(), body->recorded.end(),
                                               [&](const auto& r) { return r.first == *id; });
                if (!known) body->recorded.emplace_back(*id, call);
            }
            if (owner.audio) {
                // The conference carries the call's audio from now on; an attach the run step
                // has not applied yet would pump it twice.
                std::erase_if(owner.audio->pending, [&](const audio::Pending& p) {
                    return p.kind == audio::Pending::Kind::Attach && p.call == call;
                });
                auto moved = owner.audio->engine->with([&](engine::Engine& e) {
                    // Stops the engine pumping the call on its own; from here its audio passes
                    // through the conference's ticks.
                    e.detach(call);
                    // The call's volume and mute controls in the engine go on working inside the
                    // conference, as a filter around its member.
                    if (auto controls = e.call_controls(call)) {
                        // The earlier lock was released before the engine was entered. The engine
                        // comes first and the conference second, the same order as when the engine
                        // ticks Carried.
                        std::lock_guard lock(body->lock);
                        (void)body->conference.filter(h, std::make_unique<ControlsFilter>(std::move(*controls)));
                    }
                });
                if (!moved) return refuse(status::busy, std::string(moved.error().message()));
            }
            return {};
        });
    });
}

// Takes a call out under the conference lock, then gives its audio back to the pump with that lock
// released.
uint32_t kelvor_local_conference_remove(uint64_t conference, uint64_t call) {
    return boundary([&]() -> Checked<> {
        auto found = resolve(conference);
        if (!found) return std::unexpected(std::move(found.error()));
        const std::shared_ptr<ConferenceEntry> entry = std::move(*found);
        const std::shared_ptr<Body> body = entry->body;
        if (inside_tick(*body)) return std::unexpected(in_tick());
        return with_stack(entry->stack, std::nullopt, [&](StackEntry& owner, StackState& state, Instant) -> Checked<> {
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            {
                std::lock_guard lock(body->lock);
                // depart answers false for a call that is not a member, so removing the same call
                // twice is refused the second time.
                if (!body->conference.depart(CallHandle{*id}, lc::DepartureReason::Removed)) {
                    return refuse(status::wrong_state, "that member is not in the conference");
                }
                // The slot goes at once and not at the next prune. The entry in the recorded list
                // stays, so that the departure event can still name the call.
                body->slots.erase(*id);
            }
            if (owner.audio) {
                (void)owner.audio->engine->with([&](engine::Engine& e) { give_back(e, state, *id, call); });
            }
            return {};
        });
    });
}

// Takes the conference out of its stack and audio engine first, and out of the table last. If the
// stack is gone, only the table entry and the recording are left to deal with.
uint32_t kelvor_local_conference_destroy(uint64_t conference) {
    return boundary([&]() -> Checked<> {
        auto found = resolve(conference);
        if (!found) return std::unexpected(std::move(found.error()));
        const std::shared_ptr<ConferenceEntry> entry = std::move(*found);
        const std::shared_ptr<Body> body = entry->body;
        if (inside_tick(*body)) return refuse(status::busy, "this thread is inside a tick of this conference");
        // Asks whether the stack still exists; a conference can outlive its stack and must still
        // be destroyable then.
        if (stacks().pin(entry->stack)) {
            auto unlisted =
                with_stack(entry->stack, std::nullopt, [&](StackEntry& owner, StackState& state, Instant) -> Checked<> {
                    unlist(state, conference);
                    if (owner.audio) {
                        (void)owner.audio->engine->with([&](engine::Engine& e) {
                            // The engine stops ticking the conference before its calls are
                            // attached again, so that no call is pumped both ways.
                            e.detach(conference);
                            e.forget_call(conference);
                            std::lock_guard lock(body->lock);
                            for (const auto& [id, handle] : body->recorded) {
                                // The recorded list includes calls that left earlier; only those
                                // still in the conference have audio to give back.
                                if (body->conference.contains(CallHandle{id})) give_back(e, state, id, handle);
                            }
                        });
                    }
                    return {};
                });
            // A stack that went meanwhile leaves nothing to take the conference out of.
            if (!unlisted && unlisted.error().status == status::busy) return unlisted;
        }
        // Fails when another thread has removed the handle first, so of two destroys running at
        // once only one succeeds.
        auto removed = conferences().remove(conference);
        if (!removed) return std::unexpected(std::move(removed.error()));
        // The recording is ended now, not when the body's last reference goes, since another
        // thread may still hold the body for a while.
        std::lock_guard lock(body->lock);
        (void)body->conference.stop_recording();
        return {};
    });
}

// Checks the caller's struct before the handle, then fills a local record under the lock, so the
// figures belong to one moment.
uint32_t kelvor_local_conference_info(uint64_t conference, kelvor_local_conference_info_t* out) {
    return boundary([&]() -> Checked<> {
        auto declared = declared_size("kelvor_local_conference_info", out, 56);
        if (!declared) return std::unexpected(std::move(declared.error()));
        return with_conference(conference, [&](ConferenceEntry&, Body& body) -> Checked<> {
            kelvor_local_conference_info_t info{};
            info.members = body.members();
            info.capacity = body.capacity;
            info.talkers = mix_count32(body.conference.talkers().size());
            info.local = body.local ? 1 : 0;
            // Without this end these two fields read 16000 and 320, the defaults the body was
            // built with.
            info.sample_rate = body.rate;
            info.frame_samples = static_cast<std::uint32_t>(body.frame);
            // The optional is empty when nothing is being recorded, and both recording fields then
            // stay 0.
            if (auto recorded = body.conference.recorded()) {
                info.recording = 1;
                info.recorded_ms = whole_ms64(*recorded);
            }
            info.packets_dropped = body.conference.dropped_packets();
            write_record(out, *declared, info);
            return {};
        });
    });
}

// Reads one member by position. Positions hold only while the membership stays the same: a call
// that leaves between two calls of this function can shift the others.
uint32_t kelvor_local_conference_member_at(uint64_t conference, size_t index, kelvor_local_conference_member_t* out) {
    return boundary([&]() -> Checked<> {
        auto declared = declared_size("kelvor_local_conference_member", out, 40);
        if (!declared) return std::unexpected(std::move(declared.error()));
        return with_conference(conference, [&](ConferenceEntry&, Body& body) -> Checked<> {
            const std::vector<lc::Member> members = body.conference.members();
            if (index >= members.size()) {
                return invalid("index is " + std::to_string(index) + " and there are " +
                               std::to_string(members.size()) + " members");
            }
            const lc::Member m = members[index];
            kelvor_local_conference_member_t r{};
            r.member = body.handle_of(m);
            // A question the mixer cannot answer for this member reads as false here, and as a
            // gain of 0 below, instead of failing the whole record.
            r.talking = body.conference.is_talking(m).value_or(false) ? 1 : 0;
            r.muted_input = body.conference.muted(m, lc::Direction::In).value_or(false) ? 1 : 0;
            r.muted_output = body.conference.muted(m, lc::Direction::Out).value_or(false) ? 1 : 0;
            r.gain_input = steps_of(body.conference.gain(m, lc::Direction::In).value_or(0));
            r.gain_output = steps_of(body.conference.gain(m, lc::Direction::Out).value_or(0));
            write_record(out, *declared, r);
            return {};
        });
    });
}

// Index 0 is the talker that change events report as the loudest.
uint32_t kelvor_local_conference_talker_at(uint64_t conference, size_t index, uint64_t* out_member) {
    return boundary([&]() -> Checked<> {
        if (out_member == nullptr) return invalid("out_member is null");
        return with_conference(conference, [&](ConferenceEntry&, Body& body) -> Checked<> {
            const auto& talkers = body.conference.talkers();
            if (index >= talkers.size()) {
                return invalid("index is " + std::to_string(index) + " and " + std::to_string(talkers.size()) +
                               " members are talking");
            }
            *out_member = body.handle_of(talkers[index]);
            return {};
        });
    });
}

uint32_t kelvor_local_conference_set_gain(uint64_t conference, uint64_t member, uint32_t direction, uint32_t gain) {
    return boundary([&]() -> Checked<> {
        auto d = read_mix_direction(direction);
        if (!d) return std::unexpected(std::move(d.error()));
        // Clamped without an error: a gain of 5000 is set as 1024.
        const std::uint32_t steps = std::min(gain, mix_gain_ceiling);
        return with_conference(conference, [&](ConferenceEntry&, Body& body) -> Checked<> {
            auto m = member_named(body, member);
            if (!m) return std::unexpected(std::move(m.error()));
            const auto which = *d == device::Direction::Input ? lc::Direction::In : lc::Direction::Out;
            // One step is 128 in the mixer, so 256 steps are stored as 32768, and steps_of turns
            // that back into 256 when the member is read.
            auto set = body.conference.set_gain(*m, which, steps * 128);
            if (!set) return std::unexpected(conference_failed(set.error()));
            return {};
        });
    });
}

uint32_t kelvor_local_conference_set_muted(uint64_t conference, uint64_t member, uint32_t direction, uint32_t muted) {
    return boundary([&]() -> Checked<> {
        auto d = read_mix_direction(direction);
        if (!d) return std::unexpected(std::move(d.error()));
        return with_conference(conference, [&](ConferenceEntry&, Body& body) -> Checked<> {
            auto m = member_named(body, member);
            if (!m) return std::unexpected(std::move(m.error()));
            const auto which = *d == device::Direction::Input ? lc::Direction::In : lc::Direction::Out;
            // A nonzero value counts as muted, not just 1.
            auto set = body.conference.set_muted(*m, which, muted != 0);
            if (!set) return std::unexpected(conference_failed(set.error()));
            return {};
        });
    });
}

// Advances the conference by one frame for a host that drives the audio itself: this end's samples
// go in and its mix comes out. Packets for the calls stay queued for the poll function.
uint32_t kelvor_local_conference_tick(uint64_t conference, uint64_t now_ms, const int16_t* mic, size_t mic_len,
                                      int16_t* speaker, size_t speaker_len, size_t* out_frame_samples) {
    return boundary([&]() -> Checked<> {
        // A null pointer is accepted together with a length of 0, which is how a host without a
        // microphone calls this.
        if (mic == nullptr && mic_len > 0) return invalid("mic is null");
        if (speaker == nullptr && speaker_len > 0) return invalid("speaker is null");
        auto found = resolve(conference);
        if (!found) return std::unexpected(std::move(found.error()));
        const std::shared_ptr<ConferenceEntry> entry = std::move(*found);
        // The audio engine already ticks such a conference, and a second source of ticks would run
        // it too fast.
        if (entry->device) {
            return refuse(status::wrong_state, "the audio engine ticks a conference on a stack in device mode");
        }
        const Instant now = entry->origin.plus(Duration::from_millis(now_ms));
        // The seconds must still fit a signed 64-bit count, so a now_ms that takes the clock past
        // that limit is refused before the tick.
        if (now.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return invalid("now_ms is " + std::to_string(now_ms) + ", which is further ahead than a clock reaches");
        }
        Body& body = *entry->body;
        const FrameMark frame_mark(entry->stack);
        if (inside_tick(body)) return std::unexpected(in_tick());
        // Made before the lock so that it outlasts it; until the lock is released, calls from this
        // thread back into the conference are refused as busy.
        const TickMark tick_mark(body);
        std::lock_guard lock(body.lock);
        const std::size_t frame = body.frame;
        // Written ahead of the size check, so a refused caller still learns the length it needs.
        // Calling with a speaker length of 0 is enough to ask for it.
        if (out_frame_samples) *out_frame_samples = frame;
        // Refused before the mixer runs, so a short buffer does not cost the conference a frame.
        // At 16000 Hz, 319 samples are too few and 320 are enough.
        if (speaker_len < frame) {
            return refuse(status::buffer_too_small, "a frame is " + std::to_string(frame) +
                                                        " samples and there is room for " +
                                                        std::to_string(speaker_len));
        }
        // Microphone samples are ignored in a conference without this end, and a null microphone
        // becomes an empty span.
        const std::span<const std::int16_t> said =
            body.local && mic != nullptr ? std::span(mic, mic_len) : std::span<const std::int16_t>();
        auto ticked = body.conference.tick(said, now);
        // On an error the speaker buffer is left unwritten.
        if (!ticked) return std::unexpected(conference_failed(ticked.error()));
        (void)body.conference.speaker(std::span(speaker, frame));
        return {};
    });
}

// Hands out one queued packet per call. It works on a copy of the caller's packet struct, and
// out_call and the struct itself are written only at the end, after success.
uint32_t kelvor_local_conference_poll_transmit(uint64_t conference, uint64_t* out_call, kelvor_media_packet_t* packet) {
    return boundary([&]() -> Checked<> {
        if (out_call == nullptr) return invalid("out_call is null");
        auto prepared = prepare_packet(packet);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        kelvor_media_packet_t p = *prepared;
        std::uint64_t member = 0;
        auto outcome = with_conference(conference, [&](ConferenceEntry&, Body& body) -> Checked<> {
            auto queued = body.conference.poll_transmit();
            // An empty queue is not an error: the call succeeds and out_call becomes 0, which
            // tells the host to stop polling.
            if (!queued) return {};
            member = body.handle_of(queued->call);
            const auto& bytes = queued->packet.bytes;
            std::array<char, 96> text{};
            const std::size_t text_len = print_address(queued->packet.destination, text);
            if (bytes.size() > p.capacity) {
                return refuse(status::buffer_too_small, "a datagram of " + std::to_string(bytes.size()) +
                                                            " bytes is waiting and the packet buffer has room for " +
                                                            std::to_string(p.capacity));
            }
            // Equality is refused as well, because the terminating zero needs a byte of its own:
            // an address of 21 characters needs room for 22. A null destination skips the text
            // altogether.
            if (p.destination != nullptr && text_len >= p.destination_capacity) {
                return refuse(status::buffer_too_small, "the destination prints as " + std::to_string(text_len) +
                                                            " bytes");
            }
            std::memcpy(p.data, bytes.data(), bytes.size());
            p.len = bytes.size();
            p.protocol = queued->packet.transport == static_cast<std::uint8_t>(session::Transport::TurnStream)
                             ? KELVOR_TRANSPORT_TCP
                             : KELVOR_TRANSPORT_UDP;
            if (p.destination != nullptr) {
                std::memcpy(p.destination, text.data(), text_len);
                p.destination[text_len] = '\0';
                p.destination_len = text_len;
            }
            return {};
        });
        if (!outcome) return outcome;
        *out_call = member;
        write_record(packet, packet->size, p);
        return {};
    });
}

// Checks the path and options before the conference is locked, and opens the file only when
// nothing else can refuse the start except the mixer itself.
uint32_t kelvor_local_conference_record_start(uint64_t conference, const char* path, size_t path_len,
                                              const struct kelvor_recording_options_t* options) {
    return boundary([&]() -> Checked<> {
        auto named = read_required_text("path", path, path_len);
        if (!named) return std::unexpected(std::move(named.error()));
        auto record = read_record("kelvor_recording_options", options, sizeof(kelvor_recording_options_t));
        if (!record) return std::unexpected(std::move(record.error()));
        auto read = recording::options_of(*record);
        if (!read) return std::unexpected(std::move(read.error()));
        // Checked as for a call heard at 8000 Hz, before any file is touched.
        if (auto fits = read->rate_for(8000); !fits) return std::unexpected(conference_failed(fits.error()));
        if (read->layout == kelvor::record::Layout::Stereo)
            return invalid("a conference is recorded as one mix, in one channel, not in stereo");
        return with_conference(conference, [&](ConferenceEntry&, Body& body) -> Checked<> {
            // Refused before the file is touched: a second start must not empty the first's file.
            if (body.conference.recorded()) return refuse(status::wrong_state, "this conference is already being recorded");
            // Opened with the conference still locked, so two starts at once cannot both get past
            // the check above and open their files.
            auto file = recording::open_file(*named);
            if (!file) return std::unexpected(std::move(file.error()));
            // The open file moves into the mixer, which owns it from here on.
            auto started = body.conference.start_recording(std::move(*file), *read);
            if (!started) return std::unexpected(conference_failed(started.error()));
            return {};
        });
    });
}

// Ends the recording under the conference lock, so it cannot fall in the middle of a tick.
uint32_t kelvor_local_conference_record_stop(uint64_t conference) {
    return boundary([&]() -> Checked<> {
        return with_conference(conference, [&](ConferenceEntry&, Body& body) -> Checked<> {
            if (!body.conference.recorded()) {
                return refuse(status::wrong_state, "nothing is being recorded on this call");
            }
            auto stopped = body.conference.stop_recording();
            // A failure while ending the recording is reported here, whereas destroy drops it.
            if (!stopped) return std::unexpected(conference_failed(stopped.error()));
            return {};
        });
    });
}

}  // extern "C"
