/*
 * Finds ALSA sound devices, keeps the shared device list in step with them and runs blocking
 * 16-bit mono I/O for one unit on its own thread. A scan merges what the control API reports into
 * the shared state by uid, and an inotify descriptor tells when to scan again. For a unit the
 * order is initialize, start, stop, uninitialize: initialize opens the PCMs, start launches the
 * loop that calls the unit's callbacks once per period, and stop asks that loop to end and waits
 * for it. The PCM handles live in an object which the unit and the thread share, so they close
 * only when both have let go.
 */
#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "audio/internal.hpp"

namespace platform::audio::detail {

namespace {

// Devices found with the control API: "alsa:<card-id>:<dev>", plus "alsa:default",
// which opens the "default" PCM and so follows the desktop's default device.
struct Found {
    std::string uid, name, pcm;
    // Zero means the direction is missing; a direction that exists has at least 1.
    std::uint32_t input_channels = 0, output_channels = 0;
};

// Returns 0 only when the PCM cannot be opened for a reason other than being busy. The open is
// non-blocking so that a scan does not wait for a device in use.
std::uint32_t probe_channels(const std::string& pcm, snd_pcm_stream_t stream) {
    snd_pcm_t* handle = nullptr;
    // A device we or another program hold open is there all the same.
    if (int err = snd_pcm_open(&handle, pcm.c_str(), stream, SND_PCM_NONBLOCK); err < 0) return err == -EBUSY ? 1 : 0;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    // Stays 1 if the parameters cannot be read, so a device that opened still counts as present.
    unsigned int channels = 1;
    if (snd_pcm_hw_params_any(handle, params) >= 0) snd_pcm_hw_params_get_channels_max(params, &channels);
    snd_pcm_close(handle);
    // Plugin PCMs may report a huge maximum: 10000 becomes 32, and 0 becomes 1.
    return std::clamp(channels, 1u, 32u);
}

std::vector<Found> enumerate() {
    std::vector<Found> found;
    Found fallback{"alsa:default", "Default", "default"};
    fallback.input_channels = probe_channels("default", SND_PCM_STREAM_CAPTURE);
    fallback.output_channels = probe_channels("default", SND_PCM_STREAM_PLAYBACK);
    if (fallback.input_channels || fallback.output_channels) found.push_back(fallback);

    int card = -1;
    // The card number starts at -1 to ask for the first card, and comes back as -1 after the last
    // one. A card that cannot be opened or queried is skipped without ending the scan.
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        const std::string hw = "hw:" + std::to_string(card);
        if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
        snd_ctl_card_info_t* info = nullptr;
        snd_ctl_card_info_alloca(&info);
        if (snd_ctl_card_info(ctl, info) < 0) {
            snd_ctl_close(ctl);
            continue;
        }
        const std::string card_id = snd_ctl_card_info_get_id(info);
        const std::string card_name = snd_ctl_card_info_get_name(info);
        int dev = -1;
        while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
            Found f;
            f.uid = "alsa:" + card_id + ":" + std::to_string(dev);
            f.pcm = "plughw:CARD=" + card_id + ",DEV=" + std::to_string(dev);
            snd_pcm_info_t* pcm_info = nullptr;
            snd_pcm_info_alloca(&pcm_info);
            for (snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
                snd_pcm_info_set_device(pcm_info, static_cast<unsigned>(dev));
                snd_pcm_info_set_subdevice(pcm_info, 0);
                snd_pcm_info_set_stream(pcm_info, stream);
                // An error here means the device lacks this direction, so its channel count stays
                // 0. The name comes from the first direction that exists, which is capture for a
                // capture-only device.
                if (snd_ctl_pcm_info(ctl, pcm_info) < 0) continue;
                if (f.name.empty()) f.name = card_name + ", " + snd_pcm_info_get_name(pcm_info);
                (stream == SND_PCM_STREAM_PLAYBACK ? f.output_channels : f.input_channels) =
                    std::max(probe_channels(f.pcm, stream), 1u);  // the control API says it is there
            }
            if (f.input_channels || f.output_channels) found.push_back(std::move(f));
        }
        snd_ctl_close(ctl);
    }
    return found;
}

// -2 means not tried yet, -1 means the set-up failed, and anything else is the open descriptor.
int hotplug_fd = -2;

}  // namespace

// Touches the shared device list without locking, so the caller must hold the state's mutex, as
// alsa_hotplug_drain does.
void alsa_scan(State& s) {
    const std::vector<Found> found = enumerate();
    std::vector<Device> next;
    // A size difference catches plain additions and removals. When one device replaces another the
    // size is equal, and the unknown uid below sets the flag instead.
    bool changed = found.size() != s.devices.size();
    for (const Found& f : found) {
        Device d;
        auto old = std::ranges::find_if(s.devices, [&](const Device& o) { return o.setup.uid == f.uid; });
        if (old != s.devices.end()) {
            // Taking over the whole old entry keeps its object id and stream ids, so ids already
            // handed out stay valid across scans.
            d = std::move(*old);
        } else {
            changed = true;
            d.id = s.new_id();
        }
        d.pcm = f.pcm;
        d.setup.name = f.name;
        d.setup.uid = f.uid;
        d.setup.transport = fourcc("alsa");
        d.setup.input_buffers = f.input_channels ? std::vector<std::uint32_t>{f.input_channels} : std::vector<std::uint32_t>{};
        d.setup.output_buffers = f.output_channels ? std::vector<std::uint32_t>{f.output_channels} : std::vector<std::uint32_t>{};
        // Stream ids are renewed only when the number of buffers changes. A stereo input is one
        // buffer, {2}, with one stream, so going from 2 to 4 channels keeps the id.
        if (d.input_streams.size() != d.setup.input_buffers.size()) {
            d.input_streams.clear();
            for (std::size_t i = 0; i < d.setup.input_buffers.size(); ++i) d.input_streams.push_back(s.new_id());
        }
        if (d.output_streams.size() != d.setup.output_buffers.size()) {
            d.output_streams.clear();
            for (std::size_t i = 0; i < d.setup.output_buffers.size(); ++i) d.output_streams.push_back(s.new_id());
        }
        d.setup.rate.reset();  // known once a unit opens it
        next.push_back(std::move(d));
    }
    s.devices = std::move(next);
    // Zero stands for no default in that direction. The default PCM may support just one, for
    // example playback without capture, which leaves input at 0.
    ObjectId input = 0, output = 0;
    for (const Device& d : s.devices) {
        if (d.setup.uid != "alsa:default") continue;
        if (!d.setup.input_buffers.empty()) input = d.id;
        if (!d.setup.output_buffers.empty()) output = d.id;
    }
    // The comparisons need the previous defaults, so they come before the new values are stored.
    if (input != s.default_input) notify_change(kSystemObject, kDefaultInputDevice);
    if (output != s.default_output) notify_change(kSystemObject, kDefaultOutputDevice);
    s.default_input = input;
    s.default_output = output;
    if (changed) notify_change(kSystemObject, kDevices);
}

int alsa_hotplug_fd() {
    if (hotplug_fd != -2) return hotplug_fd;
    hotplug_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Device nodes come and go in this directory as cards are plugged in and out. If the watch
    // cannot be set, -1 is remembered and later calls do not try again.
    if (hotplug_fd >= 0 && inotify_add_watch(hotplug_fd, "/dev/snd", IN_CREATE | IN_DELETE) < 0) {
        ::close(hotplug_fd);
        hotplug_fd = -1;
    }
    return hotplug_fd;
}

void alsa_hotplug_drain() {
    alignas(inotify_event) char buffer[4096];
    // The events themselves are thrown away, since a full scan follows; the several nodes of one
    // card thus cost one scan. The descriptor is non-blocking, so the read fails and ends the loop
    // once the queue is empty.
    while (::read(hotplug_fd, buffer, sizeof buffer) > 0) {
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.kind == DriverKind::Alsa) alsa_scan(s);
}

// ---------------------------------------------------------------- unit I/O

struct UnitState::Alsa {
    // Either handle may be null, for a unit that only plays or only captures.
    snd_pcm_t* playback = nullptr;
    snd_pcm_t* capture = nullptr;
    // Period and buffer are counted in frames, not bytes, and hold what the device granted.
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    unsigned rate = 0;
    // Zero when no listed device matched; mark_dead then does nothing.
    ObjectId playback_device = 0, capture_device = 0;

    std::atomic<bool> stop{false};
    // Guards the exited flag, which alsa_stop waits on through the condition variable.
    std::mutex mutex;
    std::condition_variable cv;
    bool exited = false;
    std::thread thread;

    // Runs when the last shared reference goes. The thread must have been joined or detached by
    // then, because destroying a joinable std::thread terminates the program.
    ~Alsa() {
        if (playback) snd_pcm_close(playback);
        if (capture) snd_pcm_close(capture);
    }
};

namespace {

// S16_LE mono at the asked rate, one 20 ms period per I/O cycle, four periods buffered.
int open_pcm(const std::string& name, snd_pcm_stream_t stream, unsigned rate, snd_pcm_t** out, unsigned* granted,
             snd_pcm_uframes_t* period, snd_pcm_uframes_t* buffer) {
    snd_pcm_t* pcm = nullptr;
    // Opened in blocking mode, because io_loop relies on reads and writes that wait for a real
    // device.
    int err = snd_pcm_open(&pcm, name.c_str(), stream, 0);
    if (err < 0) return err;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // At 48000 Hz this asks for 960 frames, with a buffer of 3840 frames or 80 ms. The lower bound
    // keeps the period above zero for rates under 50.
    snd_pcm_uframes_t want_period = std::max(rate / 50, 1u);
    snd_pcm_uframes_t want_buffer = want_period * 4;
    unsigned got_rate = rate;
    int dir = 0;
    // Each call narrows the same parameter set, and the first failure stops the chain with its
    // code in err. The rate comes before the sizes, which are counted in frames at that rate.
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_near(pcm, hw, &got_rate, &dir)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &want_period, &dir)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &want_buffer)) < 0 ||
        (err = snd_pcm_hw_params(pcm, hw)) < 0) {
        snd_pcm_close(pcm);
        return err;
    }
    // The "near" calls may settle on other values, so the sizes are read back. The outputs are
    // written only on success.
    snd_pcm_hw_params_get_period_size(hw, period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, buffer);
    *granted = got_rate;
    *out = pcm;
    return 0;
}

// Errors that end playback at once, without trying snd_pcm_recover.
bool unrecoverable(int err) { return err == -ENODEV || err == -EBADFD || err == -ENOTTY || err == -EIO; }

// Takes the state's mutex, so the caller must not hold it. The device may have left the list since
// the unit opened it, hence the null check.
void mark_dead(ObjectId device) {
    if (device == 0) return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Device* d = s.find(device)) d->alive = false;
    notify_change(device, kDeviceIsAlive);
}

// Both pointers are taken by value, which keeps the unit and the handles alive even after
// alsa_stop has detached the thread.
void io_loop(std::shared_ptr<UnitState> unit, std::shared_ptr<UnitState::Alsa> a) {
    pthread_setname_np(pthread_self(), "tvp-audio-io");
    RenderCallback render{}, input{};
    {
        // The callbacks are copied once, so one replaced while the loop runs takes effect at the
        // next start.
        std::lock_guard lock(unit->mutex);
        render = unit->render;
        input = unit->input;
    }
    using clock = std::chrono::steady_clock;
    // Widened before multiplying, as 960 frames times a billion does not fit in 32 bits. At 48000
    // Hz the result is 20,000,000 ns.
    const auto period_time = std::chrono::nanoseconds(std::int64_t(a->period) * 1'000'000'000 / a->rate);
    const auto buffer_time = std::chrono::nanoseconds(std::int64_t(a->buffer) * 1'000'000'000 / a->rate);
    std::vector<std::int16_t> played(a->period);
    // Sized for one full period, the most that a read below can deliver.
    unit->captured.assign(a->period, 0);
    auto next = clock::now();
    ObjectId dead = 0;
    while (!a->stop.load(std::memory_order_acquire) && dead == 0) {
        // Plugins such as null and file never block, so the cycle keeps time itself;
        // a real device blocks in readi/writei and we seldom sleep here.
        auto now = clock::now();
        bool late = false;
        if (now < next) {
            // With 20 ms periods and an 80 ms buffer, a cycle 50 ms behind skips the sleep and
            // catches up over the next ones. One 100 ms behind restarts the schedule from now
            // instead of rushing through the missed periods.
            std::this_thread::sleep_until(next);
        } else if (now - next > buffer_time) {
            late = true;  // longer than the device's whole buffer: it ran dry
            next = now;
        }
        next += period_time;
        unit->cycles.fetch_add(1, std::memory_order_relaxed);
        TimeStamp time{double(unit->cycles.load(std::memory_order_relaxed)) * double(a->period), 0};
        std::uint32_t flags = 0;

        if (a->capture) {
            snd_pcm_sframes_t got = snd_pcm_readi(a->capture, unit->captured.data(), a->period);
            if (got == -EPIPE) {
                unit->overruns.fetch_add(1, std::memory_order_relaxed);
                // After an overrun the stream must be prepared again before it can be read; the
                // read is then tried once more.
                snd_pcm_prepare(a->capture);
                got = snd_pcm_readi(a->capture, unit->captured.data(), a->period);
            }
            if (got < 0 && snd_pcm_recover(a->capture, int(got), 1) < 0) {
                dead = a->capture_device;
                break;
            }
            // An error that was recovered leaves zero frames, so the input callback is skipped for
            // this cycle.
            unit->captured_frames = got > 0 ? std::uint32_t(got) : 0;
            if (unit->captured_frames && input.proc)
                input.proc(input.context, &flags, &time, 1, unit->captured_frames, nullptr);
        }
        if (a->playback) {
            // Silence goes out if there is no render callback or it leaves the buffer untouched.
            std::fill(played.begin(), played.end(), 0);
            // The size is in bytes: 960 mono frames of two bytes make 1920.
            AudioBufferList list{1, {{1, std::uint32_t(a->period * 2), played.data()}}};
            flags = 0;
            if (render.proc) render.proc(render.context, &flags, &time, 0, std::uint32_t(a->period), &list);
            snd_pcm_sframes_t put = snd_pcm_writei(a->playback, played.data(), a->period);
            if (put == -EPIPE) {
                if (!late) unit->underruns.fetch_add(1, std::memory_order_relaxed);
                late = false;
                snd_pcm_prepare(a->playback);
                // Writes the same samples again, so the rendered period is not lost to the
                // underrun.
                put = snd_pcm_writei(a->playback, played.data(), a->period);
            }
            if (late) unit->underruns.fetch_add(1, std::memory_order_relaxed);
            if (put < 0 && (unrecoverable(int(put)) || snd_pcm_recover(a->playback, int(put), 1) < 0)) {
                dead = a->playback_device;
                break;
            }
        }
    }
    if (dead) mark_dead(dead);
    // Reached however the loop ends, a dead device included, so a later alsa_stop need not wait.
    // Setting the flag under the mutex keeps the wake-up from slipping between the waiter's check
    // and its sleep.
    std::lock_guard lock(a->mutex);
    a->exited = true;
    a->cv.notify_all();
}

}  // namespace

// Nothing is stored in the unit until both opens have succeeded. On an early return the local
// object is destroyed and closes whatever was opened.
Status alsa_initialize(const std::shared_ptr<UnitState>& unit, const std::string& playback_pcm,
                       const std::string& capture_pcm) {
    auto a = std::make_shared<UnitState::Alsa>();
    unsigned rate = 0;
    {
        std::lock_guard lock(unit->mutex);
        // Rounds to the nearest whole rate: 44099.6 becomes 44100.
        rate = static_cast<unsigned>(unit->playback_format.rate + 0.5);
    }
    unsigned granted = rate;
    if (!playback_pcm.empty()) {
        if (int err = open_pcm(playback_pcm, SND_PCM_STREAM_PLAYBACK, rate, &a->playback, &granted, &a->period, &a->buffer))
            return err;
    }
    if (!capture_pcm.empty()) {
        unsigned capture_rate = rate;
        snd_pcm_uframes_t period = 0, buffer = 0;
        if (int err = open_pcm(capture_pcm, SND_PCM_STREAM_CAPTURE, rate, &a->capture, &capture_rate, &period, &buffer))
            return err;
        // With capture alone, its own timing drives the loop. With both directions the playback
        // period drives it, so the granted rates must be equal: 48000 against 44100 is refused.
        if (!a->playback) {
            granted = capture_rate;
            a->period = period;
            a->buffer = buffer;
        } else if (capture_rate != granted) {
            return kUnsupportedFormat;
        }
    }
    a->rate = granted;
    State& s = state();
    // The state's mutex is taken before the unit's; code that needs both must keep this order to
    // avoid a deadlock.
    std::lock_guard lock(s.mutex);
    std::lock_guard unit_lock(unit->mutex);
    for (const Device& d : s.devices) {
        // A unit device of 0 accepts any entry with the same PCM name, and the first match is
        // kept.
        if (a->playback && d.pcm == playback_pcm && (unit->device_output == d.id || unit->device_output == 0))
            a->playback_device = a->playback_device ? a->playback_device : d.id;
        if (a->capture && d.pcm == capture_pcm && (unit->device_input == d.id || unit->device_input == 0))
            a->capture_device = a->capture_device ? a->capture_device : d.id;
    }
    unit->granted_rate = granted;
    unit->alsa = std::move(a);
    unit->initialized = true;
    return kNoError;
}

// The previous thread must have been joined or detached, because assigning to a joinable
// std::thread terminates the program.
Status alsa_start(const std::shared_ptr<UnitState>& unit) {
    std::shared_ptr<UnitState::Alsa> a;
    {
        std::lock_guard lock(unit->mutex);
        a = unit->alsa;
        if (!a) return kUninitialized;
        unit->running = true;
    }
    for (snd_pcm_t* pcm : {a->playback, a->capture})
        if (pcm) snd_pcm_prepare(pcm);
    // The flags still hold the values of the last run, so they are cleared before the new thread
    // can read them.
    a->stop = false;
    a->exited = false;
    a->thread = std::thread(io_loop, unit, a);
    return kNoError;
}

// Does nothing more than clear the running flag if the unit was never initialized or started, so a
// repeated stop is harmless.
Status alsa_stop(const std::shared_ptr<UnitState>& unit) {
    std::shared_ptr<UnitState::Alsa> a;
    {
        std::lock_guard lock(unit->mutex);
        a = unit->alsa;
        unit->running = false;
    }
    if (!a || !a->thread.joinable()) return kNoError;
    // The loop looks at this flag once per cycle, so it normally ends after the period in
    // progress.
    a->stop.store(true, std::memory_order_release);
    std::unique_lock lock(a->mutex);
    if (!a->cv.wait_for(lock, std::chrono::seconds(2), [&] { return a->exited; })) {
        // A callback that never returns: the thread keeps its own references and ends
        // by itself if it ever does.
        lock.unlock();
        a->thread.detach();
        return kIllegalOperation;
    }
    lock.unlock();
    a->thread.join();
    // Done only after the join, when the thread no longer uses the handles. Frames still queued
    // are discarded, not played out; alsa_start prepares the streams again.
    for (snd_pcm_t* pcm : {a->playback, a->capture})
        if (pcm) snd_pcm_drop(pcm);
    return kNoError;
}

// Gives up only the unit's reference; a thread that is still running keeps the handles open until
// it ends.
void alsa_uninitialize(const std::shared_ptr<UnitState>& unit) { unit->alsa.reset(); }

}  // namespace platform::audio::detail
