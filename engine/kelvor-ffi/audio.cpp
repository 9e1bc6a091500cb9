// Device audio: the device engine a stack in device mode owns, the clock its pump reads,
// the adapter that hands each encoded packet to the host's transmit callback, and the
// kelvor_audio_ functions that list, choose, open, meter and ring the devices.
#include "kelvor-ffi/audio.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <variant>

#include "kelvor-audio/engine/engine.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor/device/session_audio.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/engine/share.hpp"

// Runs a stack's calls on the platform's audio devices through an engine that has its own lock and
// pump. configured checks the stack's config and builds the clock, the packet adapter and the
// engine. After that the engine is reached in two ways: note_media queues attaches and detaches
// under the stack lock for run_step to apply once it gets the engine lock, and the C functions
// check their arguments and go through with_engine. Encoded packets leave through Adapter, which
// marks its thread while the host's callback runs, so that a stack released inside the callback is
// not torn down on that thread.
static_assert(sizeof(kelvor_audio_event_t) == 20);
// These sizes are part of the C interface: a field added to a record changes its size and stops
// the build here. The 32 and 48 below are repeated as the sizes handed to declared_size in
// kelvor_audio_device_at and kelvor_audio_info, so they have to change together.
static_assert(sizeof(kelvor_audio_transmit_t) == 56);
static_assert(sizeof(kelvor_audio_device_t) == 32);
static_assert(sizeof(kelvor_audio_info_t) == 48);

namespace kelvor::ffi::audio {

namespace {

constexpr std::uint32_t no_such_device = KELVOR_STATUS_NO_SUCH_DEVICE;
constexpr std::uint32_t device_unusable = KELVOR_STATUS_DEVICE_UNUSABLE;
constexpr std::uint32_t device_timed_out = KELVOR_STATUS_DEVICE_TIMED_OUT;
// Gains above this are lowered to it and not refused; it fits the 16 bits the engine takes.
constexpr std::uint16_t gain_ceiling = 1024;

// How many transmit callbacks are running on this thread, one inside another. It is per thread
// because the question it answers is whether the current thread would have to wait for itself.
thread_local std::uint32_t transmitting = 0;

// Reads the steady clock, so a change of the wall clock does not move the pump's time. The count
// is split into whole seconds and the rest: 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
Instant monotonic() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    return Instant{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Hands each packet the pump encodes to the host. The destination's text is written into
// a buffer kept from packet to packet, so after the first packets nothing is allocated.
class Adapter {
public:
    Adapter(KelvorAudioTransmitCallback callback, void* user_data) : callback_(callback), user_data_(user_data) {
        // An IPv6 address of at most 45 characters, two brackets, a colon and a five-digit port
        // come to 53, so 64 holds the text without growing.
        destination_.reserve(64);
    }
    // Builds the C record on the stack and calls the host synchronously. The destination and
    // payload pointers are borrowed from this object and from the packet, so they hold good for
    // the length of the callback; the next packet overwrites the destination text.
    void operator()(std::uint64_t call, const call::Outgoing& packet) {
        destination_.clear();
        if (packet.destination.ip.is_v4()) {
            packet.destination.ip.append_to(destination_);
        } else {
            // The brackets keep the colons inside an IPv6 address apart from the one before the
            // port.
            destination_.push_back('[');
            packet.destination.ip.append_to(destination_);
            destination_.push_back(']');
        }
        destination_.push_back(':');
        // A port has at most five digits, so to_chars cannot run out of these eight bytes and its
        // error code can be dropped.
        char port[8];
        const auto [end, ec] = std::to_chars(port, port + sizeof port, packet.destination.port);
        (void)ec;
        destination_.append(port, end);

        // Zeroed first, so that a field not set below reads as zero to the host.
        kelvor_audio_transmit_t record{};
        record.size = sizeof record;
        record.call = call;
        // The interface numbers protocols one above the enumerator, so a transport whose
        // enumerator is 0 goes out as 1.
        record.protocol = static_cast<std::uint32_t>(packet.transport) + 1;
        record.destination = destination_.data();
        record.destination_len = destination_.size();
        record.payload = packet.payload.data();
        record.payload_len = packet.payload.size();
        // Stops at the largest value instead of wrapping to 0, which would read as being outside a
        // callback.
        if (transmitting != std::numeric_limits<std::uint32_t>::max()) ++transmitting;
        // Lowers the count as the scope is left, also when the callback throws. A callback nested
        // in another takes the count 0, 1, 2, 1, 0, so the outer one still counts as running after
        // the inner returns.
        struct Lower {
            ~Lower() {
                if (transmitting > 0) --transmitting;
            }
        } lower;
        callback_(&record, user_data_);
    }

private:
    KelvorAudioTransmitCallback callback_;
    void* user_data_;
    std::string destination_;
};

// Turns a backend failure into a status and a sentence for the host. A timeout has a status of its
// own; a missing device and a refusal share device_unusable and differ in their text.
Refusal platform_refusal(const backend::BackendError& e) {
    switch (e.kind) {
        case backend::BackendError::Kind::NoDevice:
            return Refusal{device_unusable, "there is no device to open in that direction"};
        case backend::BackendError::Kind::TimedOut: return Refusal{device_timed_out, e.message()};
        // Leaves the switch for the return below, which adds the platform's own text.
        case backend::BackendError::Kind::Refused: break;
    }
    return Refusal{device_unusable, "the platform refused the device: " + e.text};
}

// Accepts the two direction constants and refuses the rest with the number given. Callers run it
// before with_engine, so a bad direction is reported even when the stack handle is bad too.
Checked<device::Direction> read_direction(std::uint32_t direction) {
    if (direction == KELVOR_AUDIO_DIRECTION_INPUT) return device::Direction::Input;
    if (direction == KELVOR_AUDIO_DIRECTION_OUTPUT) return device::Direction::Output;
    return invalid("direction is " + std::to_string(direction) + ", which names no direction");
}

// The interface counts roles from 1 and device::Role from 0, so 1 to 3 become 0 to 2. The cast
// relies on Role's enumerators keeping the order of the interface's numbers; run_step adds the 1
// back when it reports a role.
Checked<device::Role> read_role(std::uint32_t role) {
    if (role < 1 || role > 3) return invalid("role is " + std::to_string(role) + ", which names no role");
    return static_cast<device::Role>(role - 1);
}

// The ceiling is applied at 32 bits, before narrowing. A gain of 65537 becomes 1024 this way;
// narrowed first, it would have become 1.
std::uint16_t stored_gain(std::uint32_t gain) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(gain, gain_ceiling));
}

// Steps 3 to 5 of every function of the family: the stack, its engine, the engine's lock.
template <class Work>
Checked<> with_engine(std::uint64_t stack, Work&& work) {
    auto found = entry_of(stack);
    if (!found) return std::unexpected(std::move(found.error()));
    // The pin is a local of this function, so it is held while the work runs and let go after the
    // engine's lock has been released.
    const StackPin entry = std::move(*found);
    // audio is null for a stack in application mode, for which configured returned an empty
    // pointer.
    if (!entry->audio) {
        return refuse(status::wrong_state,
                      "this stack runs its audio in application mode: it was created with audio left at "
                      "KELVOR_AUDIO_APPLICATION, and pumps its own frames");
    }
    // The outcome has two layers: the outer one says whether the engine's lock was obtained, the
    // inner one is what the work itself returned.
    auto outcome = entry->audio->engine->with([&](engine::Engine& e) -> Checked<> { return work(e); });
    // Here the work has not reported anything, because the engine could not be entered; the host
    // gets busy and may call again.
    if (!outcome) return refuse(status::busy, std::string(outcome.error().message()));
    return *outcome;
}

// Shared by the per-call functions, both for the check ahead of the work and for a setter or
// getter that finds no such call.
Refusal not_carrying(std::uint64_t call) {
    return Refusal{status::wrong_state, "the engine is not carrying call " + std::to_string(call) +
                                            ": a call's own gain, mute and meter exist from the moment its media "
                                            "starts until it ends"};
}

// Numbered from 1 for the interface, like roles and directions, so the enumerator 0 goes out as 1.
std::uint32_t change_number(device::Change c) { return static_cast<std::uint32_t>(c) + 1; }

}  // namespace

// Both values change under one lock, so now cannot pair a new poll time with an old clock reading.
void Clock::set(std::uint64_t now_ms, Instant read) {
    std::lock_guard lock(mutex_);
    now_ms_ = now_ms;
    handed_ = read;
}

// Adds the time passed since the last poll to the time that poll gave. With an origin of 100 s, a
// poll time of 5000 ms handed over at reading 20.000 s and a reading now of 20.015 s, the result
// is 105.015 s. Before the first set the two stored values are 0 and the origin, so the result is
// the clock reading itself, or the origin if the reading lies before it.
Instant Clock::now() const {
    std::uint64_t ms;
    Instant handed;
    {
        // The pair is copied under the lock and the arithmetic is done outside it, so a poll waits
        // no longer than the copy takes.
        std::lock_guard lock(mutex_);
        ms = now_ms_;
        handed = handed_;
    }
    Instant at = origin_.plus(Duration::from_millis(ms));
    // A poll time so large that the sum comes out as Instant::max() is dropped, and the clock runs
    // on from the origin instead.
    if (at == Instant::max()) at = origin_;
    const Instant read = monotonic();
    // A reading earlier than the one stored by set adds nothing; the elapsed time is not computed
    // from a negative difference.
    return read < handed ? at : at.plus(read.since(handed));
}

// Defined here because the header merely declares engine::Guarded and call::CallAudio: destroying
// the unique pointers to them needs the complete types included above.
Device::Device() = default;
Device::~Device() = default;

bool backend_available() noexcept { return true; }

// Success with an empty pointer means application mode, which is what with_engine tests for. The
// engine is made last, after the settings have been checked, so a refused configuration does not
// leave one running.
Checked<std::shared_ptr<Device>> configured(const kelvor_stack_config_t& config, Instant origin) {
    if (config.audio == KELVOR_AUDIO_APPLICATION) return std::shared_ptr<Device>();
    if (config.audio != KELVOR_AUDIO_DEVICE) {
        return invalid("audio is " + std::to_string(config.audio) +
                       ", and a stack is KELVOR_AUDIO_APPLICATION or KELVOR_AUDIO_DEVICE");
    }
    if (config.audio_activation > KELVOR_AUDIO_ACTIVATION_MANUAL) {
        return invalid("audio_activation is " + std::to_string(config.audio_activation) + ", which names no activation");
    }
    // A build without a backend and a platform_backend that returns null end in the same
    // not_supported refusal.
    auto backend = backend_available() ? platform_backend() : nullptr;
    if (!backend) {
        return refuse(status::not_supported,
                      "this build has no audio backend for this platform: pump the frames from the application, as "
                      "KELVOR_FEATURE_AUDIO_DEVICE says");
    }
    if (config.audio_transmit_callback == nullptr) {
        return invalid("a stack in device mode needs an audio_transmit_callback: the packets the engine encodes have to "
                       "leave from the application's socket");
    }
    engine::EngineConfig settings;
    // Zero means the host left the field alone: the probe is then 3000 ms, and the device rate
    // below 48000 Hz.
    const std::uint64_t probe_ms = config.audio_probe_ms ? config.audio_probe_ms : 3000;
    settings.probe = Duration::from_millis(probe_ms);
    settings.device_rate = config.audio_device_rate_hz ? config.audio_device_rate_hz : 48000;
    settings.manual = config.audio_activation == KELVOR_AUDIO_ACTIVATION_MANUAL;
    auto echo = read_toggle("system_echo_cancellation", config.system_echo_cancellation, true);
    if (!echo) return std::unexpected(std::move(echo.error()));
    settings.system_echo_cancellation = *echo;

    // The last holder of a stack may let it go on the pump's own thread (a poll from the
    // transmit callback that outlived a destroy); the pump cannot wait for itself to stop,
    // so the engine then goes on a thread of its own.
    std::shared_ptr<Device> device(new Device, [](Device* d) {
        // The deleter runs on whichever thread drops the last reference, so the question is asked
        // at that moment and not when the device is made.
        if (!inside_transmit_callback()) {
            delete d;
            return;
        }
        try {
            // The thread is detached because nobody is left to join it; it captures the bare
            // pointer and becomes the sole owner of the device.
            std::thread([d] { delete d; }).detach();
        } catch (...) {
            // No thread to spare: keeping the engine is better than waiting on this very thread.
        }
    });
    // The clock is shared: the engine's time function below captures its own reference to it and
    // not to the Device. That keeps the clock alive as long as the function exists and avoids a
    // cycle in which the engine would hold its owner.
    device->clock = std::make_shared<Clock>(origin);
    device->engine = std::make_unique<engine::Guarded>(
        std::move(backend), settings,
        call::Transmit(Adapter(config.audio_transmit_callback, config.audio_transmit_user_data)),
        [clock = device->clock] { return clock->now(); });
    return device;
}

// Queues the change rather than making it, since the engine has a lock of its own that this path
// does not take. Events other than a start or an end are ignored. A call that starts, ends and
// starts again before the next run step leaves Attach, Detach, Attach, applied in that order.
void note_media(Device& device, StackState& state, std::uint32_t call, std::uint64_t handle, const MediaEvent& event) {
    if (std::holds_alternative<MediaEvent::Started>(event.value)) {
        // A second start for an attached call is ignored, as is a call that has no handle yet,
        // since the engine knows calls by handle.
        if (device.attached.contains(call) || handle == 0) return;
        auto slot = state.media->share(CallHandle{call});
        // Without a share from the media engine nothing is recorded, so a later start for the same
        // call can still attach it.
        if (!slot) return;
        device.attached.emplace(call, handle);
        device.pending.push_back(
            Pending{Pending::Kind::Attach, handle, std::make_unique<kelvor::device::SessionAudio>(SessionShare(slot))});
    } else if (std::holds_alternative<MediaEvent::Ended>(event.value)) {
        auto attached = device.attached.find(call);
        // An end for a call that was not attached queues nothing, so each Detach has an Attach
        // ahead of it.
        if (attached == device.attached.end()) return;
        // The handle kept at the attach is used and not the one passed in, so the engine is told
        // to drop the same call it was given.
        device.pending.push_back(Pending{Pending::Kind::Detach, attached->second, nullptr});
        device.attached.erase(attached);
    }
}

// Tries the engine's lock and does not wait, because the caller holds the stack lock. If the lock
// is taken the lambda does not run: the pending list stays as it is for the next round, and the
// answer is to come back soon.
bool run_step(Device& owner, std::uint64_t stack, std::vector<Delivery>& deliveries) {
    auto ran = owner.engine->try_with([&](engine::Engine& e) {
        for (Pending& p : owner.pending) {
            if (p.kind == Pending::Kind::Attach) {
                // A device that will not open leaves the call silent; the engine reports it.
                (void)e.attach(p.call, std::move(p.audio));
            } else {
                e.detach(p.call);
                e.forget_call(p.call);
            }
        }
        // Cleared inside the lambda, so entries leave the list in the same hold of the lock in
        // which they were applied.
        owner.pending.clear();
        // Housekeeping comes after the pending changes, so it already sees the calls added and
        // dropped above; the loop below then drains the events waiting by that point.
        e.service();
        while (auto event = e.poll_event()) {
            kelvor_audio_event_t a{};
            a.change = change_number(event->change);
            a.origin = event->origin == device::Origin::System ? KELVOR_AUDIO_ORIGIN_SYSTEM : KELVOR_AUDIO_ORIGIN_ENGINE;
            // An event's subject is a direction for a changed default and a role for the other
            // changes. A changed list has neither, so both fields stay 0, which no valid direction
            // or role uses once the 1 is added.
            if (event->change == device::Change::DefaultChanged) {
                a.direction = static_cast<std::uint32_t>(event->subject) + 1;
            } else if (event->change != device::Change::ListChanged) {
                a.role = static_cast<std::uint32_t>(event->subject) + 1;
            }
            a.device = event->device;
            Delivery& d = deliveries.emplace_back();
            d.record.size = sizeof(kelvor_event_t);
            d.record.stack = stack;
            d.record.kind = KELVOR_EVENT_KIND_AUDIO_DEVICES_CHANGED;
            // The payload is raw bytes, so the record is copied in whole; its 20 bytes are pinned
            // at the top.
            std::memcpy(d.record.payload.bytes, &a, sizeof a);
        }
        return e.pending_work();
    });
    // Held on another thread: nothing this round, and back within 20 ms.
    return ran ? *ran : true;
}

// Speaks for the calling thread alone: another thread gets false even while the pump is in the
// middle of a callback.
bool inside_transmit_callback() noexcept { return transmitting > 0; }

}  // namespace kelvor::ffi::audio

using namespace kelvor;
using namespace kelvor::ffi;
using kelvor::ffi::audio::with_engine;

namespace {

// The per-call family: the call is matched as a number against the attached handles.
template <class Work>
uint32_t per_call(uint64_t stack, uint64_t call, uint32_t direction, Work&& work) {
    // The checks run in a fixed order: direction, stack, engine, call. A request wrong in several
    // ways is refused for the first of them.
    return boundary([&]() -> Checked<> {
        auto d = audio::read_direction(direction);
        if (!d) return std::unexpected(std::move(d.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            // Checked in the same hold of the engine's lock as the work, so a run step cannot
            // detach the call between the two.
            if (!e.call_controls(call)) return std::unexpected(audio::not_carrying(call));
            return work(e, *d);
        });
    });
}

}  // namespace

extern "C" {

// Activating an engine that is already active succeeds without asking the platform again.
uint32_t kelvor_audio_activate(uint64_t stack) {
    return boundary([&]() -> Checked<> {
        return with_engine(stack, [](engine::Engine& e) -> Checked<> {
            if (e.active()) return {};
            auto started = e.activate();
            if (!started) return std::unexpected(audio::platform_refusal(started.error()));
            return {};
        });
    });
}

uint32_t kelvor_audio_deactivate(uint64_t stack) {
    return boundary([&]() -> Checked<> {
        return with_engine(stack, [](engine::Engine& e) -> Checked<> {
            e.deactivate();
            return {};
        });
    });
}

// The count is written on success alone; after a refusal the host's variable keeps its old value.
uint32_t kelvor_audio_device_count(uint64_t stack, size_t* out_count) {
    return boundary([&]() -> Checked<> {
        if (out_count == nullptr) return invalid("out_count is null");
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            auto list = e.listing();
            if (!list) return std::unexpected(audio::platform_refusal(list.error()));
            *out_count = list->size();
            return {};
        });
    });
}

// Takes a fresh listing at each call, so an index belongs to the list of that moment. A host that
// wants to keep a device should keep the id in the record, which is what kelvor_audio_select
// takes.
uint32_t kelvor_audio_device_at(uint64_t stack, size_t index, kelvor_audio_device_t* out, char* name,
                                size_t name_capacity, size_t* out_name_len) {
    return boundary([&]() -> Checked<> {
        auto declared = declared_size("kelvor_audio_device", out, 32);
        if (!declared) return std::unexpected(std::move(declared.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            auto list = e.listing();
            if (!list) return std::unexpected(audio::platform_refusal(list.error()));
            // The count itself is already out of range: with three devices, 0 to 2 are rows and 3
            // is refused.
            if (index >= list->size()) {
                return invalid("index is " + std::to_string(index) + " and the list holds " +
                               std::to_string(list->size()));
            }
            const device::DeviceInfo& row = (*list)[index];
            // The name goes first because it can be refused; the record is then left unwritten.
            auto named = write_text(row.name, name, name_capacity, out_name_len);
            if (!named) return named;
            kelvor_audio_device_t r{};
            r.id = row.id;
            r.input_channels = row.input_channels;
            r.output_channels = row.output_channels;
            r.default_input = row.default_input ? 1 : 0;
            r.default_output = row.default_output ? 1 : 0;
            r.present = row.present ? 1 : 0;
            write_record(out, *declared, r);
            return {};
        });
    });
}

// Asks the engine for a new list, where the two functions above read the one it gives. The count
// is optional here, so null is accepted.
uint32_t kelvor_audio_refresh(uint64_t stack, size_t* out_count) {
    return boundary([&]() -> Checked<> {
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            auto list = e.refresh();
            if (!list) return std::unexpected(audio::platform_refusal(list.error()));
            if (out_count) *out_count = list->size();
            return {};
        });
    });
}

uint32_t kelvor_audio_info(uint64_t stack, kelvor_audio_info_t* out) {
    return boundary([&]() -> Checked<> {
        auto declared = declared_size("kelvor_audio_info", out, 48);
        if (!declared) return std::unexpected(std::move(declared.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            const engine::Info info = e.info();
            kelvor_audio_info_t r{};
            r.active = info.active ? 1 : 0;
            r.system_echo_cancellation = info.system_echo_cancellation ? 1 : 0;
            // Computed in 128 bits because seconds times 1000 can pass 64; a larger result is held
            // at the 64-bit maximum. Nanoseconds are cut to whole milliseconds: 1 s and 20,900,000
            // ns give 1020.
            const unsigned __int128 ms = static_cast<unsigned __int128>(info.render_delay.seconds) * 1000 +
                                         info.render_delay.nanos / 1'000'000;
            r.render_delay_ms = ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                               : static_cast<std::uint64_t>(ms);
            // A rate of 0 tells the host that the engine reports none for that side.
            r.microphone_rate_hz = info.microphone_rate.value_or(0);
            r.speaker_rate_hz = info.speaker_rate.value_or(0);
            r.microphone = e.running_on(device::Role::Microphone);
            r.speaker = e.running_on(device::Role::Speaker);
            r.ringer = e.running_on(device::Role::Ringer);
            write_record(out, *declared, r);
            return {};
        });
    });
}

// Maps each outcome of the engine to a status. No channels and not plugged in share
// device_unusable, so the text is what tells them apart.
uint32_t kelvor_audio_select(uint64_t stack, uint32_t role, uint32_t device_id) {
    return boundary([&]() -> Checked<> {
        auto r = audio::read_role(role);
        if (!r) return std::unexpected(std::move(r.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            const std::string id = std::to_string(device_id);
            const std::string word(device::role_text(*r));
            switch (e.select(*r, device_id)) {
                case engine::SelectOutcome::Accepted: return {};
                case engine::SelectOutcome::NoSuchDevice:
                    return refuse(audio::no_such_device, "no device has the id " + id + ": kelvor_audio_device_at lists them");
                case engine::SelectOutcome::NoChannels:
                    return refuse(audio::device_unusable, "device " + id + " has no channels in the " + word + "'s direction");
                case engine::SelectOutcome::NotPresent:
                    return refuse(audio::device_unusable, "device " + id + " is not plugged in");
                case engine::SelectOutcome::CannotChoose:
                    return refuse(status::not_supported, "this platform cannot put the " + word + " on a device of its own");
            }
            return {};
        });
    });
}

// Both ids are read in one hold of the engine's lock, so the pair belongs to one moment. Either
// pointer may be null when the host wants one of them.
uint32_t kelvor_audio_selection(uint64_t stack, uint32_t role, uint32_t* out_selected, uint32_t* out_running) {
    return boundary([&]() -> Checked<> {
        auto r = audio::read_role(role);
        if (!r) return std::unexpected(std::move(r.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            if (out_selected) *out_selected = e.preferred(*r);
            if (out_running) *out_running = e.running_on(*r);
            return {};
        });
    });
}

// A gain above the ceiling still succeeds: 5000 is handed to the engine as 1024.
uint32_t kelvor_audio_set_gain(uint64_t stack, uint32_t direction, uint32_t gain) {
    return boundary([&]() -> Checked<> {
        auto d = audio::read_direction(direction);
        if (!d) return std::unexpected(std::move(d.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            e.set_gain(*d, audio::stored_gain(gain));
            return {};
        });
    });
}

uint32_t kelvor_audio_gain(uint64_t stack, uint32_t direction, uint32_t* out_gain) {
    return boundary([&]() -> Checked<> {
        if (out_gain == nullptr) return invalid("out_gain is null");
        auto d = audio::read_direction(direction);
        if (!d) return std::unexpected(std::move(d.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            *out_gain = e.gain(*d);
            return {};
        });
    });
}

// Whatever is not 0 mutes, so unlike the echo cancellation toggle there is no value to refuse.
uint32_t kelvor_audio_set_muted(uint64_t stack, uint32_t direction, uint32_t muted) {
    return boundary([&]() -> Checked<> {
        auto d = audio::read_direction(direction);
        if (!d) return std::unexpected(std::move(d.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            e.set_muted(*d, muted != 0);
            return {};
        });
    });
}

uint32_t kelvor_audio_muted(uint64_t stack, uint32_t direction, uint32_t* out_muted) {
    return boundary([&]() -> Checked<> {
        if (out_muted == nullptr) return invalid("out_muted is null");
        auto d = audio::read_direction(direction);
        if (!d) return std::unexpected(std::move(d.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            *out_muted = e.muted(*d) ? 1 : 0;
            return {};
        });
    });
}

uint32_t kelvor_audio_level(uint64_t stack, uint32_t direction, uint32_t* out_peak) {
    return boundary([&]() -> Checked<> {
        if (out_peak == nullptr) return invalid("out_peak is null");
        auto d = audio::read_direction(direction);
        if (!d) return std::unexpected(std::move(d.error()));
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            *out_peak = e.level(*d);
            return {};
        });
    });
}

// The count is in samples, not bytes. The tone is copied into a vector that the engine takes over,
// so the host may free its buffer as soon as this returns.
uint32_t kelvor_audio_ring(uint64_t stack, const int16_t* samples, size_t sample_count, uint32_t sample_rate_hz,
                           uint32_t looped) {
    return boundary([&]() -> Checked<> {
        if (samples == nullptr || sample_count == 0) return invalid("the tone is empty");
        if (sample_rate_hz == 0) return invalid("sample_rate_hz is zero");
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            auto rung = e.ring(std::vector<std::int16_t>(samples, samples + sample_count), sample_rate_hz, looped != 0);
            if (!rung) return std::unexpected(audio::platform_refusal(rung.error()));
            return {};
        });
    });
}

uint32_t kelvor_audio_stop_ringing(uint64_t stack) {
    return boundary([&]() -> Checked<> {
        return with_engine(stack, [](engine::Engine& e) -> Checked<> {
            e.stop_ringing();
            return {};
        });
    });
}

// Takes 0 to leave, 1 for on and 2 for off. A 0 still goes through with_engine, so a bad stack
// handle or application mode is refused even when nothing would change.
uint32_t kelvor_audio_set_system_echo_cancellation(uint64_t stack, uint32_t on) {
    return boundary([&]() -> Checked<> {
        if (on > 2) {
            return invalid("on is " + std::to_string(on) + ", and a toggle is 0 to leave it, 1 for on or 2 for off");
        }
        return with_engine(stack, [&](engine::Engine& e) -> Checked<> {
            if (on != 0) e.set_system_echo_cancellation(on == 1);
            return {};
        });
    });
}

uint32_t kelvor_audio_call_set_gain(uint64_t stack, uint64_t call, uint32_t direction, uint32_t gain) {
    return per_call(stack, call, direction, [&](engine::Engine& e, device::Direction d) -> Checked<> {
        // The setter's own answer is checked as well, so a call the engine cannot set a gain on is
        // reported and not passed over as a success.
        if (!e.set_call_gain(call, d, audio::stored_gain(gain))) return std::unexpected(audio::not_carrying(call));
        return {};
    });
}

uint32_t kelvor_audio_call_gain(uint64_t stack, uint64_t call, uint32_t direction, uint32_t* out_gain) {
    // per_call brings its own boundary, so a check made ahead of it needs one too in order to
    // become a status code. The null pointer is thus reported before a bad direction or stack.
    if (out_gain == nullptr) return boundary([]() -> Checked<> { return invalid("out_gain is null"); });
    return per_call(stack, call, direction, [&](engine::Engine& e, device::Direction d) -> Checked<> {
        auto g = e.call_gain(call, d);
        if (!g) return std::unexpected(audio::not_carrying(call));
        *out_gain = *g;
        return {};
    });
}

uint32_t kelvor_audio_call_set_muted(uint64_t stack, uint64_t call, uint32_t direction, uint32_t muted) {
    return per_call(stack, call, direction, [&](engine::Engine& e, device::Direction d) -> Checked<> {
        if (!e.set_call_muted(call, d, muted != 0)) return std::unexpected(audio::not_carrying(call));
        return {};
    });
}

uint32_t kelvor_audio_call_muted(uint64_t stack, uint64_t call, uint32_t direction, uint32_t* out_muted) {
    if (out_muted == nullptr) return boundary([]() -> Checked<> { return invalid("out_muted is null"); });
    return per_call(stack, call, direction, [&](engine::Engine& e, device::Direction d) -> Checked<> {
        auto m = e.call_muted(call, d);
        if (!m) return std::unexpected(audio::not_carrying(call));
        *out_muted = *m ? 1 : 0;
        return {};
    });
}

// The peak is written after the engine has found the call, so a refusal leaves the host's variable
// as it was.
uint32_t kelvor_audio_call_level(uint64_t stack, uint64_t call, uint32_t direction, uint32_t* out_peak) {
    if (out_peak == nullptr) return boundary([]() -> Checked<> { return invalid("out_peak is null"); });
    return per_call(stack, call, direction, [&](engine::Engine& e, device::Direction d) -> Checked<> {
        auto l = e.call_level(call, d);
        if (!l) return std::unexpected(audio::not_carrying(call));
        *out_peak = *l;
        return {};
    });
}

}  // extern "C"
