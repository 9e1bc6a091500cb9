/*
 * Runs device audio for a set of calls: it starts and stops the pump, opens streams through the
 * backend and queues events for the host. Engine state changes on the caller's thread, while
 * opening, listing and releasing devices run on worker threads under one backend lock and answer
 * through channels. start() and a direct reopen() wait for their streams; want() queues requests
 * that submit() opens on a thread and that land later. Both ways end in install(), which hands the
 * stream to the pump. Notices, lost streams and ended calls are picked up in service(), so it has
 * to be called regularly.
 */
#include "kelvor-audio/engine/engine.hpp"

#include <algorithm>
#include <limits>

namespace kelvor::device {

std::string_view role_text(Role role) {
    switch (role) {
        case Role::Microphone: return "microphone";
        case Role::Speaker: return "speaker";
        case Role::Ringer: return "ringer";
    }
    return {};
}

}  // namespace kelvor::device

namespace kelvor::engine {

using backend::BackendError;
using device::Change;
using device::Origin;
using device::Role;

namespace {

constexpr Role roles[] = {Role::Microphone, Role::Speaker, Role::Ringer};

BackendError timed_out() { return BackendError{BackendError::Kind::TimedOut, {}}; }
BackendError refused(std::string_view text) { return BackendError::refused(std::string(text)); }

// The two overloads bring either stream type into the one variant that install() takes, and pass
// an error on unchanged.
Opening_result as_opened(std::expected<std::unique_ptr<backend::CaptureStream>, BackendError> r) {
    if (!r) return std::unexpected(r.error());
    return Opened(std::move(*r));
}
Opening_result as_opened(std::expected<std::unique_ptr<backend::PlaybackStream>, BackendError> r) {
    if (!r) return std::unexpected(r.error());
    return Opened(std::move(*r));
}

template <class T>
void erase_key(std::vector<T>& list, std::uint64_t key) {
    std::erase(list, key);
}
void add_key(std::vector<std::uint64_t>& list, std::uint64_t key) {
    // A key is listed once however often it is added, so a single detach undoes repeated attaches.
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

// What the opener thread takes with it.
struct Job {
    pump::Channel<Landing>::Sender landing;
    std::optional<pump::Channel<pump::Unit>::Receiver> pump_answer;
    // Signals of the closes and jobs begun earlier. Waiting for them keeps a device from being
    // opened while its old stream is still closing.
    std::vector<std::shared_ptr<pump::Done>> earlier;
    std::vector<std::pair<Role, backend::Identity>> wanted;
    std::uint64_t samples = 0;
    std::uint32_t rate = 0;
    std::chrono::nanoseconds timeout{0};
    bool duplex = false;
    bool echo = false;
    std::shared_ptr<SharedBackend> backend;
    std::shared_ptr<pump::Done> done;

    void run() {
        // One deadline covers the whole list: with a 3 s time-out and four earlier closes the wait
        // is at most 3 s, not 12.
        const auto deadline = pump::deadline_after(timeout);
        for (auto& d : earlier) d->wait_until(deadline);
        if (pump_answer) {
            std::optional<pump::Unit> answer;
            // This answers the Sync that submit() queued behind the removal of the old streams.
            // After one second the open goes ahead with or without it, so a stuck pump cannot
            // block the opener for good.
            pump_answer->recv_until(pump::deadline_after(std::chrono::seconds(1)), answer);
            pump_answer->reset();
        }
        Landing out;
        {
            // Waiting for the lock is acceptable on a worker thread. The engine's own thread and
            // its probes merely try it.
            std::lock_guard lock(backend->lock);
            backend::Backend& b = *backend->backend;
            b.set_system_echo_cancellation(echo);
            if (duplex) {
                backend::Identity microphone, speaker;
                bool seen_microphone = false, seen_speaker = false;
                for (auto& [role, identity] : wanted) {
                    if (role == Role::Microphone && !seen_microphone) microphone = identity, seen_microphone = true;
                    if (role == Role::Speaker && !seen_speaker) speaker = identity, seen_speaker = true;
                }
                auto [capture, playback] = b.open_duplex(microphone, speaker, samples, rate);
                out.results.emplace_back(Role::Microphone, as_opened(std::move(capture)));
                out.results.emplace_back(Role::Speaker, as_opened(std::move(playback)));
            } else {
                for (auto& [role, identity] : wanted) {
                    if (role == Role::Microphone)
                        out.results.emplace_back(role, as_opened(b.open_capture(identity, samples, rate)));
                    if (role == Role::Speaker)
                        out.results.emplace_back(role, as_opened(b.open_playback(identity, samples, rate)));
                }
            }
            for (auto& [role, identity] : wanted)
                if (role == Role::Ringer) out.results.emplace_back(role, as_opened(b.open_ringer(identity, samples, rate)));
            // Listed after the opens, so that land() can find the identifiers of the new streams'
            // devices without a further device call. A failed listing just leaves the field empty.
            if (auto list = b.devices()) out.devices = std::move(*list);
        }
        landing.send(std::move(out));  // nobody receiving: the streams close here
        landing.reset();
        // Set last, because whoever waits on it takes it to mean that this thread is finished with
        // the backend and with streams it could not deliver.
        done->set();
    }
};

}  // namespace

Engine::Engine(std::unique_ptr<backend::Backend> backend, EngineConfig config, call::Transmit transmit,
               pump::Clock clock, Seams seams)
    : config_(config), seams_(std::move(seams)), backend_(std::make_shared<SharedBackend>()), clock_(std::move(clock)) {
    // Zero stands for the default in both settings: 3 s and 48000 Hz.
    if (config_.probe == Duration{}) config_.probe = Duration{3, 0};
    if (config_.device_rate == 0) config_.device_rate = 48000;
    transmit_.emplace(std::move(transmit));
    backend_->backend = std::move(backend);
    backend::Backend& b = *backend_->backend;
    b.set_system_echo_cancellation(config_.system_echo_cancellation);
    // These answers are read once and kept, so later decisions need neither the backend nor its
    // lock.
    duplex_only_ = b.duplex_only();
    scheduling_ = b.pump_scheduling();
    for (Role role : roles) chooses_[index(role)] = b.chooses(role);
}

Engine::~Engine() {
    // The order matters: stop() adds its closes to closing_, and release() copies that list so
    // that its thread can wait for them. The thread holds its own reference to the backend, which
    // may therefore outlive the engine.
    stop(probe_time());
    release();
}

std::chrono::nanoseconds Engine::probe_time() const {
    // A signed 64-bit count of nanoseconds holds 9223372036 whole seconds; one less leaves room
    // for a fraction of a second. A setting of 9223372035 s or more becomes the longest duration
    // instead of overflowing.
    constexpr auto max_seconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1);
    if (config_.probe.seconds >= max_seconds) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(config_.probe.seconds) + std::chrono::nanoseconds(config_.probe.nanos);
}

bool Engine::start_thread(std::string_view name, std::move_only_function<void()> body) const {
    if (seams_.start) return seams_.start(name, std::move(body));
    return pump::start_thread(name, std::move(body));
}

void Engine::send(pump::Command command) {
    // Without a pump the command is dropped, so anything a later pump needs must be kept
    // elsewhere, as parked_ and master_ do.
    if (pump_) pump_->commands.send(std::move(command));
}

// ---------------------------------------------------------------- activation

std::expected<void, BackendError> Engine::activate() {
    if (!pump_) return start();
    return {};
}

void Engine::deactivate() {
    if (pump_) {
        // Unlike the idle path, this also waits for the closes, up to the probe time-out, so that
        // the devices are normally free again when the host gets control back.
        stop(probe_time());
    } else {
        wait_closed();
    }
    if (!needs_audio()) release();
}

std::optional<device::AudioEvent> Engine::poll_event() {
    if (events_.empty()) return std::nullopt;
    auto event = events_.front();
    events_.pop_front();
    return event;
}

// The one transmit function moves into the pump and comes back when it stops. While it is away
// transmit_ is empty, and that is what keeps a second pump from starting beside an abandoned one.
std::expected<Engine::Spawned, BackendError> Engine::spawn_pump() {
    if (!transmit_) {
        // A pump that missed its stop deadline may have handed back since.
        for (auto it = abandoned_.begin(); it != abandoned_.end();) {
            std::optional<pump::HandBack> back;
            // Empty means that pump is still stuck, so its entry stays. Closed means it ended
            // without handing anything back, so the entry goes and the search moves on. A value
            // ends the search.
            const auto outcome = it->try_recv(back);
            if (outcome == pump::Channel<pump::HandBack>::Outcome::Empty) {
                ++it;
                continue;
            }
            it = abandoned_.erase(it);
            if (outcome != pump::Channel<pump::HandBack>::Outcome::Value) continue;
            transmit_.emplace(std::move(back->transmit));
            for (auto& [key, audio] : back->calls) {
                // Calls detached in the meantime are let go, and a call that was parked again
                // keeps its newer audio.
                const bool attached = std::find(attached_.begin(), attached_.end(), key) != attached_.end();
                const bool parked = std::any_of(parked_.begin(), parked_.end(), [&](auto& p) { return p.first == key; });
                if (attached && !parked) parked_.emplace_back(key, std::move(audio));
            }
            break;
        }
    }
    if (!transmit_) return Spawned::NotStarted;
    pump::Setup setup{std::move(*transmit_), clock_, scheduling_, config_.device_rate, seams_.pacer};
    transmit_.reset();
    auto handle = pump::spawn(std::move(setup), seams_.start);
    if (!handle) {
        // A failed spawn gives the transmit function back inside its error. Without this line no
        // later attempt could start a pump.
        transmit_.emplace(std::move(handle.error().transmit));
        return std::unexpected(refused(text::pump_thread));
    }
    pump_.emplace(std::move(*handle));
    // Each opening remembers this number. Streams opened under 4 that land when the count is 5
    // belong to a pump that is gone, and land() closes them instead of installing them.
    ++pump_generation_;
    return Spawned::Started;
}

std::expected<void, BackendError> Engine::start() {
    finish_opening();
    auto spawned = spawn_pump();
    if (!spawned) return std::unexpected(spawned.error());
    // No transmit function was at hand. That counts as success, and parked calls stay parked until
    // a later start gets one.
    if (*spawned == Spawned::NotStarted) return {};
    auto [capture, playback] = open_pair();
    auto microphone = install(Role::Microphone, as_opened(std::move(capture)), Origin::Engine, Change::Reopened,
                              Role::Microphone, false);
    auto speaker =
        install(Role::Speaker, as_opened(std::move(playback)), Origin::Engine, Change::Reopened, Role::Speaker, false);
    if (ringer_has_own_device())
        (void)install(Role::Ringer, as_opened(open_one(Role::Ringer)), Origin::Engine, Change::Reopened, Role::Ringer,
                      false);
    unpark();
    // A microphone error is returned before a speaker error, and a ringer error shows up only as
    // an event. The pump stays up in all these cases with whatever did open.
    if (!microphone) return microphone;
    return speaker;
}

// The counterpart of start() that does not wait for devices. Calls join the pump first and the
// streams follow when the opening lands, so success here says nothing about the devices; their
// failure comes later as an Unavailable event.
std::expected<void, BackendError> Engine::start_later() {
    auto spawned = spawn_pump();
    if (!spawned) return std::unexpected(spawned.error());
    if (*spawned == Spawned::NotStarted) return {};
    unpark();
    std::vector<Want> list{{Origin::Engine, Role::Microphone, Change::Reopened, Role::Microphone},
                           {Origin::Engine, Role::Speaker, Change::Reopened, Role::Speaker}};
    if (ringer_has_own_device()) list.push_back({Origin::Engine, Role::Ringer, Change::Reopened, Role::Ringer});
    want(std::move(list));
    return {};
}

void Engine::stop(std::optional<std::chrono::nanoseconds> wait) {
    if (!pump_) return;
    // Taken out before anything else, so that pump_ already reads as stopped while the rest is
    // cleared up.
    pump::PumpHandle handle = std::move(*pump_);
    pump_.reset();
    handle.commands.send(pump::command::Stop{});
    // The pump answers Stop on its next tick; one that does not within the probe
    // time-out (its transmit function stuck, say) is abandoned, not waited for.
    std::optional<pump::HandBack> back;
    // This wait uses the probe time-out whatever the argument says. The argument governs just the
    // wait for closes at the end.
    const auto outcome = handle.hand_back.recv_until(pump::deadline_after(probe_time()), back);
    if (outcome == pump::Channel<pump::HandBack>::Outcome::Value) {
        transmit_.emplace(std::move(back->transmit));
        // The calls' audio comes back with the pump, ready for unpark() to give to the next one.
        parked_ = std::move(back->calls);
    } else if (outcome == pump::Channel<pump::HandBack>::Outcome::Empty) {
        abandoned_.push_back(std::move(handle.hand_back));
    }
    for (auto& r : running_) r.reset();
    forget_finished_closes();
    closing_.push_back(handle.done);
    if (opening_) {
        Opening opening = std::move(*opening_);
        opening_.reset();
        closing_.push_back(opening.done);
        // The receiver may already hold opened streams, and dropping it closes them. That can be
        // slow, so a thread does it and leaves a signal that later opens wait for.
        auto done = std::make_shared<pump::Done>();
        if (start_thread("kelvor-audio-close", [receiver = std::move(opening.receiver), done]() mutable {
                receiver.reset();
                done->set();
            }))
            closing_.push_back(done);
    }
    wants_.clear();
    if (wait) {
        const auto deadline = pump::deadline_after(*wait);
        for (auto& d : closing_) d->wait_until(deadline);
    }
}

void Engine::forget_finished_closes() {
    std::erase_if(closing_, [](const std::shared_ptr<pump::Done>& d) { return d->is_set(); });
}

void Engine::wait_closed() {
    // The deadline is shared by all closes, and one that misses it stays in the list for later
    // jobs to wait on.
    const auto deadline = pump::deadline_after(probe_time());
    for (auto& d : closing_) d->wait_until(deadline);
    forget_finished_closes();
}

void Engine::prepare() {
    if (pump_ || !needs_audio()) return;
    const auto microphone = identity_for(Role::Microphone);
    const auto speaker = identity_for(Role::Speaker);
    std::optional<backend::Job> task;
    {
        // Preparation is merely a head start, so a busy backend is not waited for; otherwise a
        // stuck driver would hold up the caller's thread.
        std::unique_lock lock(backend_->lock, std::try_to_lock);
        if (!lock.owns_lock()) return;
        backend_->backend->set_system_echo_cancellation(config_.system_echo_cancellation);
        task = backend_->backend->preparation(microphone, speaker, frame(), config_.device_rate);
    }
    if (!task) return;
    forget_finished_closes();
    auto done = std::make_shared<pump::Done>();
    // The thread copies closing_ before its own signal joins the list, so it cannot wait for
    // itself, while jobs started later do wait for it.
    if (start_thread("kelvor-audio-prepare",
                     [task = std::move(*task), earlier = closing_, timeout = probe_time(), done]() mutable {
                         const auto deadline = pump::deadline_after(timeout);
                         for (auto& d : earlier) d->wait_until(deadline);
                         task();
                         done->set();
                     }))
        closing_.push_back(done);
}

void Engine::release() {
    forget_finished_closes();
    auto done = std::make_shared<pump::Done>();
    if (start_thread("kelvor-audio-release",
                     [earlier = closing_, timeout = probe_time(), backend = backend_, done]() mutable {
                         const auto deadline = pump::deadline_after(timeout);
                         for (auto& d : earlier) d->wait_until(deadline);
                         std::optional<backend::Job> task;
                         {
                             std::lock_guard lock(backend->lock);
                             task = backend->backend->release();
                         }
                         // Run after the lock is dropped. Probes merely try the lock, so a slow
                         // release under it would make each of them fail as a time-out.
                         if (task) (*task)();
                         done->set();
                     }))
        closing_.push_back(done);
}

void Engine::set_system_echo_cancellation(bool on) {
    if (on == config_.system_echo_cancellation) return;
    config_.system_echo_cancellation = on;
    if (!pump_) {
        // What was prepared for the old setting no longer fits, so the preparation is made anew.
        prepare();
        return;
    }
    finish_opening();
    // A duplex-only backend reopens both directions when asked for the speaker, so asking for the
    // microphone as well would open the pair twice.
    if (!duplex_only_) reopen(Role::Microphone, Origin::Engine, Change::Reopened, Role::Microphone, false);
    reopen(Role::Speaker, Origin::Engine, Change::Reopened, Role::Speaker, false);
}

// ---------------------------------------------------------------- opening

void Engine::want(std::vector<Want> wants) {
    for (const Want& w : wants) {
        // The newest want for a role replaces an older one. Nothing is lost, because the device
        // itself is looked up in submit() from the preference of that moment.
        std::erase_if(wants_, [&](const Want& old) { return old.role == w.role; });
        wants_.push_back(w);
    }
    // With an opening in flight the wants stay queued, and its landing calls submit() again.
    if (!opening_) submit();
}

void Engine::submit() {
    if (!pump_) {
        wants_.clear();
        return;
    }
    if (wants_.empty()) return;
    std::vector<Want> wants = std::exchange(wants_, {});
    auto names = [&](Role role) {
        return std::any_of(wants.begin(), wants.end(), [&](const Want& w) { return w.role == role; });
    };
    Job job;
    // The old unit goes away as a whole, so a want for one direction brings in the other. A
    // Selected want for the speaker alone, for example, gains a Reopened want for the microphone
    // with the same origin.
    if (duplex_only_ && (names(Role::Microphone) || names(Role::Speaker))) {
        const Origin origin = wants.front().origin;
        if (!names(Role::Microphone)) {
            wants.push_back({origin, Role::Microphone, Change::Reopened, Role::Microphone});
            running_[index(Role::Microphone)].reset();
        }
        if (!names(Role::Speaker)) {
            wants.push_back({origin, Role::Speaker, Change::Reopened, Role::Speaker});
            running_[index(Role::Speaker)].reset();
        }
        send(pump::command::Install{Role::Microphone, std::nullopt});
        send(pump::command::Install{Role::Speaker, std::nullopt});
        // The Sync stands behind the two removals. The opener waits for its answer so that the
        // pump has let go of the old halves before a new pair is opened.
        auto [answer, answered] = pump::Channel<pump::Unit>::make();
        send(pump::command::Sync{std::move(answer)});
        job.pump_answer.emplace(std::move(answered));
        job.duplex = true;
    } else {
        job.duplex = names(Role::Microphone) && names(Role::Speaker);
    }
    // Devices are settled here, on the engine's thread, because the opener must not read the
    // engine's lists while they may change.
    for (const Want& w : wants) job.wanted.emplace_back(w.role, identity_for(w.role));
    forget_finished_closes();
    job.earlier = closing_;
    job.samples = frame();
    job.rate = config_.device_rate;
    job.timeout = probe_time();
    job.echo = config_.system_echo_cancellation;
    job.backend = backend_;
    auto [landing, receiver] = pump::Channel<Landing>::make();
    job.landing = std::move(landing);
    auto done = std::make_shared<pump::Done>();
    job.done = done;
    if (!start_thread("kelvor-audio-open", [job = std::move(job)]() mutable { job.run(); })) {
        // Without a thread each want ends in an Unavailable event. No opening is recorded, so the
        // next want can try again at once.
        unanswered(wants, refused(text::opener_thread));
        return;
    }
    opening_.emplace(Opening{std::move(receiver), std::move(wants), now(), std::move(done), pump_generation_, false});
}

bool Engine::finish_opening() {
    // Landing one batch may start the next, so this goes on until none is left. The wait counts
    // per batch: two batches that each take just under 3 s hold the caller for almost 6.
    while (opening_) {
        Opening opening = std::move(*opening_);
        // Emptied before landing, since submit() below puts the next batch into the same place.
        opening_.reset();
        std::optional<Landing> landing;
        const auto outcome = opening.receiver.recv_until(pump::deadline_after(probe_time()), landing);
        if (outcome == pump::Channel<Landing>::Outcome::Value) {
            land(opening, std::move(*landing));
        } else if (outcome == pump::Channel<Landing>::Outcome::Closed) {
            unanswered(opening.wants, refused(text::opener_silent));
        } else {
            // Put back for a later turn to land. False tells the caller that an opening is still
            // out.
            opening_.emplace(std::move(opening));
            return false;
        }
        submit();
    }
    return true;
}

void Engine::land(Opening& opening, Landing landing) {
    if (opening.generation == pump_generation_ && pump_) {
        if (landing.devices) {
            // Done before the installs, so that each stream's uid already has its identifier and
            // install() can be told to skip its own list call, which would block.
            absorb(*landing.devices);
            listed_ = true;
        }
        for (auto& [role, result] : landing.results) {
            auto w = std::find_if(opening.wants.begin(), opening.wants.end(), [&](const Want& x) { return x.role == role; });
            const Want chosen = w != opening.wants.end() ? *w : Want{Origin::Engine, role, Change::Reopened, role};
            (void)install(role, std::move(result), chosen.origin, chosen.change, chosen.subject, true);
        }
        return;
    }
    // Stale: the pump it was opened for is gone. Its streams close off this thread.
    auto done = std::make_shared<pump::Done>();
    if (start_thread("kelvor-audio-close", [landing = std::move(landing), done]() mutable {
            landing = Landing{};
            done->set();
        }))
        closing_.push_back(done);
}

// The one place where a role gains or loses its stream through an opening. The pump receives the
// stream, while the engine keeps its identity, latency and format and a handle on its level
// channel. A success event names the subject, which may differ from the role; a failure names the
// role itself.
std::expected<void, BackendError> Engine::install(Role role, Opening_result result, Origin origin, Change change,
                                                  Role subject, bool skip_list_check) {
    const std::size_t i = index(role);
    if (!result) {
        // A failed open also takes away the stream the role had, so the engine and the pump agree
        // that it is silent.
        running_[i].reset();
        send(pump::command::Install{role, std::nullopt});
        queue({0, Change::Unavailable, static_cast<std::uint8_t>(role), origin});
        return std::unexpected(result.error());
    }
    backend::StreamCommon* common = std::visit([](auto& s) -> backend::StreamCommon* { return s.get(); }, *result);
    if (!common) return std::unexpected(refused("no stream"));
    auto shared = common->controls();
    if (!shared) shared = std::make_shared<level::Channel>(pump::window_for(config_.device_rate));
    Running running{common->identity(), common->latency(), level::Controls(shared), common->format(), false};
    if (auto* capture = std::get_if<std::unique_ptr<backend::CaptureStream>>(&*result))
        running.system_echo_cancellation = role == Role::Microphone && (*capture)->system_echo_cancellation();
    // The microphone has one master setting and the two outputs share another. It is applied
    // before the stream goes to the pump, so the first block is already handled with it.
    const Master& m = master_[role == Role::Microphone ? 0 : 1];
    running.controls.set_gain(m.gain);
    running.controls.set_muted(m.muted);
    // 0 means the device is not in the list, perhaps because it was plugged in after the last one
    // was read. One fresh list is tried, and if that does not help the event carries 0.
    if (!skip_list_check && id_of_uid(running.uid) == 0) {
        if (auto list = read_list()) {
            absorb(*list);
            listed_ = true;
            // The role being installed is settled by this very install.
            follow_preferences(false, role);
        }
    }
    // Looked up again, because absorbing a new list may have added the row.
    const std::uint32_t id = id_of_uid(running.uid);
    running_[i].emplace(std::move(running));
    send(pump::command::Install{role, std::move(*result)});
    queue({id, change, static_cast<std::uint8_t>(subject), origin});
    return {};
}

void Engine::unanswered(const std::vector<Want>& wants, const BackendError& error) {
    // Sending the error through install() gives a missing answer the same clean-up and event as a
    // refused open. For a merely slow opening this is not final: its streams are still installed
    // if they land later.
    for (const Want& w : wants) (void)install(w.role, std::unexpected(error), w.origin, w.change, w.subject, true);
}

backend::Identity Engine::identity_for(Role role) const {
    const device::DeviceInfo* r = row(preferred_[index(role)]);
    // A preferred device that is unplugged, or no preference at all, gives the system default. The
    // preference itself is kept for the device's return.
    if (r && r->present) return r->uid;
    return std::nullopt;
}

bool Engine::ringer_has_own_device() const {
    const std::uint32_t ringer = preferred_[index(Role::Ringer)];
    // With ringer 5 and speaker 2 the ringer opens its own stream; with both on 5, or with ringer
    // 0, it does not.
    return chooses_[index(Role::Ringer)] && ringer != 0 && ringer != preferred_[index(Role::Speaker)];
}

Engine::CaptureResult Engine::open_capture() {
    // A stream still closing may hold the device, so the closes get up to the probe time-out
    // before the open is tried.
    wait_closed();
    auto microphone = identity_for(Role::Microphone);
    const auto samples = frame();
    const auto rate = config_.device_rate;
    auto r = probe<CaptureResult>(
        [microphone, samples, rate](backend::Backend& b) { return b.open_capture(microphone, samples, rate); }, true);
    // There are two layers of failure: the outer one is the probe that got no answer, the inner
    // one the backend's own refusal.
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

Engine::PlaybackResult Engine::open_one(Role role) {
    wait_closed();
    auto identity = identity_for(role);
    const auto samples = frame();
    const auto rate = config_.device_rate;
    const bool ringer = role == Role::Ringer;
    auto r = probe<PlaybackResult>(
        [identity, samples, rate, ringer](backend::Backend& b) {
            return ringer ? b.open_ringer(identity, samples, rate) : b.open_playback(identity, samples, rate);
        },
        true);
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

std::pair<Engine::CaptureResult, Engine::PlaybackResult> Engine::open_pair() {
    wait_closed();
    auto microphone = identity_for(Role::Microphone);
    auto speaker = identity_for(Role::Speaker);
    const auto samples = frame();
    const auto rate = config_.device_rate;
    using Pair = std::pair<CaptureResult, PlaybackResult>;
    // The lambda takes copies of everything, because it may still be running after this call has
    // given up on it.
    auto r = probe<Pair>(
        [microphone, speaker, samples, rate](backend::Backend& b) {
            return b.open_duplex(microphone, speaker, samples, rate);
        },
        true);
    if (!r) return {std::unexpected(r.error()), std::unexpected(r.error())};
    return std::move(*r);
}

// With as_want set the request goes through the queue and returns at once; otherwise the caller
// waits for the device. A speaker reopen also settles the ringer, since whether the ringer has its
// own device depends on the speaker's choice. A microphone reopen leaves the ringer alone.
void Engine::reopen(Role role, Origin origin, Change change, Role subject, bool as_want) {
    if (!pump_) return;
    if (as_want) {
        if (role == Role::Microphone) {
            want({{origin, Role::Microphone, change, subject}});
            return;
        }
        std::vector<Want> list;
        if (role == Role::Speaker) list.push_back({origin, Role::Speaker, change, subject});
        if (ringer_has_own_device()) {
            // The given change belongs to the role that was asked for, so a ringer that is merely
            // carried along is reported as Reopened.
            list.push_back(role == Role::Ringer ? Want{origin, Role::Ringer, change, subject}
                                                : Want{origin, Role::Ringer, Change::Reopened, Role::Ringer});
        } else {
            drop_ringer();
        }
        want(std::move(list));
        return;
    }
    if (role == Role::Ringer) {
        settle_ringer(origin);
        return;
    }
    if (!duplex_only_) {
        if (role == Role::Microphone) {
            (void)install(Role::Microphone, as_opened(open_capture()), origin, change, subject, false);
            return;
        }
        (void)install(Role::Speaker, as_opened(open_one(Role::Speaker)), origin, change, subject, false);
        settle_ringer(origin);
        return;
    }
    send(pump::command::Install{Role::Microphone, std::nullopt});
    send(pump::command::Install{Role::Speaker, std::nullopt});
    auto [answer, answered] = pump::Channel<pump::Unit>::make();
    send(pump::command::Sync{std::move(answer)});
    std::optional<pump::Unit> reply;
    // The old halves must be out of the pump before the new pair opens. The answer is not
    // examined, so a silent pump costs one second and then the open proceeds.
    answered.recv_until(pump::deadline_after(std::chrono::seconds(1)), reply);
    running_[index(Role::Microphone)].reset();
    running_[index(Role::Speaker)].reset();
    auto [capture, playback] = open_pair();
    // Only the role that was asked for carries the given change. Selecting a speaker yields
    // Reopened for the microphone and Selected for the speaker.
    const bool microphone = role == Role::Microphone;
    (void)install(Role::Microphone, as_opened(std::move(capture)), origin, microphone ? change : Change::Reopened,
                  microphone ? subject : Role::Microphone, false);
    (void)install(Role::Speaker, as_opened(std::move(playback)), origin, microphone ? Change::Reopened : change,
                  microphone ? Role::Speaker : subject, false);
    if (role == Role::Speaker) settle_ringer(origin);
}

void Engine::settle_ringer(Origin origin) {
    if (ringer_has_own_device()) {
        (void)install(Role::Ringer, as_opened(open_one(Role::Ringer)), origin, Change::Reopened, Role::Ringer, false);
    } else {
        drop_ringer();
    }
}

void Engine::drop_ringer() {
    running_[index(Role::Ringer)].reset();
    send(pump::command::Install{Role::Ringer, std::nullopt});
}

// ---------------------------------------------------------------- device list

template <class T>
std::expected<T, BackendError> Engine::probe(std::move_only_function<T(backend::Backend&)> operation, bool opening) {
    // Runs one backend operation on a thread and waits no longer than the probe time-out. The
    // operation can outlive the wait, so it must own what it uses and borrow nothing from the
    // caller's stack or from the engine.
    auto [sender, receiver] = pump::Channel<std::optional<T>>::make();
    const bool echo = config_.system_echo_cancellation;
    const bool started = start_thread(
        "kelvor-audio-probe", [backend = backend_, sender = std::move(sender), operation = std::move(operation), echo,
                               opening]() mutable {
            std::unique_lock lock(backend->lock, std::try_to_lock);
            if (!lock.owns_lock()) {
                // Another device call holds the backend, perhaps stuck in a driver.
                sender.send(std::nullopt);
                return;
            }
            if (opening) backend->backend->set_system_echo_cancellation(echo);
            std::optional<T> result(operation(*backend->backend));
            // Released before the answer goes out, because the caller may probe again at once and
            // the next probe would fail if it found the lock taken.
            lock.unlock();
            sender.send(std::move(result));  // a caller that gave up: dropped, and closed, here
        });
    if (!started) return std::unexpected(timed_out());
    std::optional<std::optional<T>> answer;
    const auto outcome = receiver.recv_until(pump::deadline_after(probe_time()), answer);
    // No thread, no answer in time and a backend busy with another call all look the same to the
    // caller: a time-out.
    if (outcome != pump::Channel<std::optional<T>>::Outcome::Value || !*answer) return std::unexpected(timed_out());
    return std::move(**answer);
}

std::expected<std::vector<backend::RawDevice>, BackendError> Engine::read_list() {
    using List = std::expected<std::vector<backend::RawDevice>, BackendError>;
    auto r = probe<List>([](backend::Backend& b) { return b.devices(); }, false);
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

void Engine::absorb(const std::vector<backend::RawDevice>& fresh) {
    // Rows are marked absent and not removed. An unplugged device therefore keeps its identifier,
    // and a preference for it holds again as soon as its uid is back in the list.
    for (auto& r : devices_) {
        r.present = false;
        r.default_input = r.default_output = false;
    }
    for (const backend::RawDevice& d : fresh) {
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const device::DeviceInfo& r) { return r.uid == d.uid; });
        if (it != devices_.end()) {
            it->name = d.name;
            it->input_channels = d.input_channels;
            it->output_channels = d.output_channels;
            it->default_input = d.default_input;
            it->default_output = d.default_output;
            it->present = true;
        } else if (next_id_ != 0) {
            // Once 4294967295 has been given out next_id_ is 0, and further unknown devices are
            // left out of the list.
            devices_.push_back({d.uid, d.name, next_id_, d.input_channels, d.output_channels, d.default_input,
                                d.default_output, true});
            // The last identifier is given once and then no more: never 0, never reused.
            next_id_ = next_id_ == std::numeric_limits<std::uint32_t>::max() ? 0 : next_id_ + 1;
        }
    }
}

std::expected<std::vector<device::DeviceInfo>, BackendError> Engine::listing() {
    if (listed_) return devices_;
    return refresh();
}

std::expected<std::vector<device::DeviceInfo>, BackendError> Engine::refresh() {
    // The opener holds the backend lock while it works, and the listing's probe would then fail as
    // a time-out, so openings are finished first where possible.
    finish_opening();
    auto list = read_list();
    if (!list) return std::unexpected(list.error());
    absorb(*list);
    listed_ = true;
    follow_preferences(false);
    return devices_;
}

// Finds absent devices too, so callers check presence themselves. The pointer leads into devices_
// and must not be kept across absorb(), which may add rows and move them.
const device::DeviceInfo* Engine::row(std::uint32_t id) const {
    if (id == 0) return nullptr;
    for (const auto& r : devices_)
        if (r.id == id) return &r;
    return nullptr;
}

std::uint32_t Engine::id_of_uid(const std::string& uid) const {
    for (const auto& r : devices_)
        if (r.uid == uid) return r.id;
    return 0;
}

SelectOutcome Engine::select(Role role, std::uint32_t id) {
    // 0 selects the system default and skips the checks. Channels are tested before presence, so
    // an unplugged loudspeaker chosen as microphone gives NoChannels and not NotPresent.
    if (id != 0) {
        const device::DeviceInfo* r = row(id);
        if (!r) return SelectOutcome::NoSuchDevice;
        if ((role == Role::Microphone ? r->input_channels : r->output_channels) == 0) return SelectOutcome::NoChannels;
        if (!r->present) return SelectOutcome::NotPresent;
        if (!chooses_[index(role)]) return SelectOutcome::CannotChoose;
    }
    // Choosing the current preference again succeeds without a reopen and without an event.
    if (preferred_[index(role)] == id) return SelectOutcome::Accepted;
    preferred_[index(role)] = id;
    if (pump_) {
        finish_opening();
        // The new preference is already stored, so this opens the new device and install() queues
        // the Selected event. Accepted concerns the choice and not the open, whose failure arrives
        // as an event.
        reopen(role, Origin::Engine, Change::Selected, role, false);
        return SelectOutcome::Accepted;
    }
    // Without a pump nothing is opened, so the event is queued here and the opening is merely
    // prepared.
    queue({id, Change::Selected, static_cast<std::uint8_t>(role), Origin::Engine});
    if (role != Role::Ringer) prepare();
    return SelectOutcome::Accepted;
}

void Engine::follow_preferences(bool as_wants, std::optional<Role> except) {
    if (!pump_) return;
    for (Role role : roles) {
        if (except && *except == role) continue;
        const device::DeviceInfo* r = row(preferred_[index(role)]);
        // A role whose preferred device is absent is left on whatever it runs on. When the row is
        // present again, the uid comparison below moves the role back.
        if (!r || !r->present) continue;
        const auto& running = running_[index(role)];
        if (running && running->uid == r->uid) continue;
        if (as_wants) {
            auto covers = [&](const std::vector<Want>& list) {
                return std::any_of(list.begin(), list.end(), [&](const Want& w) { return w.role == role; });
            };
            // An opening in flight and the queue both count, so several notices in one turn lead
            // to one reopen of a role and not one per notice.
            if ((opening_ && covers(opening_->wants)) || covers(wants_)) continue;
        }
        reopen(role, Origin::Engine, Change::Reopened, role, as_wants);
    }
}

std::uint32_t Engine::running_on(Role role) const {
    const auto& running = running_[index(role)];
    return running ? id_of_uid(running->uid) : 0;
}

Info Engine::info() const {
    Info out;
    out.active = pump_.has_value();
    auto total = std::chrono::nanoseconds(0);
    if (const auto& m = running_[index(Role::Microphone)]) {
        out.microphone_rate = m->format.second;
        total += m->latency;
        out.system_echo_cancellation = m->system_echo_cancellation;
    }
    if (const auto& s = running_[index(Role::Speaker)]) {
        out.speaker_rate = s->format.second;
        total += s->latency;
    }
    if (total.count() > 0) {
        const auto n = static_cast<std::uint64_t>(total.count());
        // Splits the sum into whole seconds and the rest: 1250000000 ns becomes 1 s and 250000000
        // ns. A sum of zero leaves the field at its default.
        out.render_delay = Duration{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
    }
    return out;
}

// ---------------------------------------------------------------- housekeeping

void Engine::service() {
    if (opening_) {
        Opening opening = std::move(*opening_);
        opening_.reset();
        std::optional<Landing> landing;
        const auto outcome = opening.receiver.try_recv(landing);
        if (outcome == pump::Channel<Landing>::Outcome::Value) {
            land(opening, std::move(*landing));
            submit();
        } else if (outcome == pump::Channel<Landing>::Outcome::Closed) {
            unanswered(opening.wants, refused(text::opener_silent));
            submit();
        } else {
            // The time-out is reported once, but the opening is kept, so a driver that recovers
            // late still gets its streams installed.
            if (!opening.reported && now().since(opening.started) >= config_.probe) {
                opening.reported = true;
                unanswered(opening.wants, timed_out());
            }
            opening_.emplace(std::move(opening));
        }
    }

    std::vector<backend::Notice> notices;
    {
        // The lock must be free again before the listing below, whose probe merely tries it. If a
        // device call holds it now, the notices stay with the backend until a later turn.
        std::unique_lock lock(backend_->lock, std::try_to_lock);
        // A notice source that never runs dry must not hold the turn; the rest wait.
        constexpr std::size_t most = 64;
        while (lock.owns_lock() && notices.size() < most) {
            auto n = backend_->backend->poll_notice();
            if (!n) break;
            notices.push_back(*n);
        }
    }
    for (backend::Notice notice : notices) {
        if (auto list = read_list()) {
            absorb(*list);
            listed_ = true;
            follow_preferences(true);
        }
        if (notice == backend::Notice::Devices) {
            queue({0, Change::ListChanged, 0, Origin::System});
            continue;
        }
        const bool output = notice == backend::Notice::DefaultOutput;
        queue({0, Change::DefaultChanged, static_cast<std::uint8_t>(output ? 1 : 0), Origin::System});
        const Role follow[] = {output ? Role::Speaker : Role::Microphone, Role::Ringer};
        for (Role role : follow) {
            if (role == Role::Ringer && !output) continue;
            // Only a running role without a preference follows the system default; a chosen device
            // is not disturbed.
            if (preferred_[index(role)] == 0 && running_[index(role)])
                reopen(role, Origin::System, Change::Reopened, role, true);
        }
    }
    // Acts just when no pump runs. What was prepared may have been meant for devices that have
    // changed.
    if (!notices.empty()) prepare();

    if (!pump_) return;
    const std::shared_ptr<pump::Report> report = pump_->report;
    // These calls ended on their own. Without this they would stay listed as attached until the
    // host detached them.
    for (std::uint64_t key : report->take_ended()) {
        erase_key(attached_, key);
        std::erase_if(parked_, [&](auto& p) { return p.first == key; });
    }
    if (report->ringing_done.exchange(false)) ringing_ = false;
    // Kept in the order of the Role numbers, because the loop picks the flag by index(role).
    std::atomic<bool>* lost[] = {&report->capture_lost, &report->playback_lost, &report->ringer_lost};
    for (Role role : roles) {
        // Reading and clearing in one step means that a flag raised just afterwards is kept for
        // the next turn.
        if (!lost[index(role)]->exchange(false)) continue;
        auto& running = running_[index(role)];
        // Already reported and let go: the pump raised the flag again before it
        // applied the removal.
        if (!running) continue;
        const std::uint32_t id = id_of_uid(running->uid);
        running.reset();
        // The pump keeps flagging a lost stream on every tick while it holds it.
        send(pump::command::Install{role, std::nullopt});
        queue({id, Change::Lost, static_cast<std::uint8_t>(role), Origin::System});
        if (auto list = read_list()) {
            absorb(*list);
            listed_ = true;
            follow_preferences(true);
        }
        // On a duplex-only backend a lost unit raises the flags of both halves. If no opening is
        // in flight, submit() clears the speaker's entry while it serves the microphone, so the
        // speaker's flag is then passed over and the pair is opened once.
        reopen(role, Origin::Engine, Change::Reopened, role, true);
    }
    idle_rule();
}

void Engine::idle_rule() {
    if (needs_audio() || ringing_) return;
    // In manual mode the host decides when the pump stops. Elsewhere the stop does not wait for
    // the closes, which would hold up the turn; the release thread waits for them instead.
    if (!config_.manual) stop(std::nullopt);
    if (!pump_) release();
}

// ---------------------------------------------------------------- calls, levels, ringing

pump::CallChannels& Engine::channels_of(std::uint64_t call) {
    // Made on first use and reused until forget_call(), so a call's gain and mute outlast a change
    // of pump.
    auto it = calls_.find(call);
    if (it == calls_.end()) {
        const std::uint32_t window = pump::window_for(config_.device_rate);
        it = calls_.emplace(call, pump::CallChannels{level::Controls(window), level::Controls(window)}).first;
    }
    return it->second;
}

std::expected<void, BackendError> Engine::attach(std::uint64_t call, std::unique_ptr<call::CallAudio> audio) {
    add_key(attached_, call);
    // The audio given now takes the place of any parked under the same key.
    std::erase_if(parked_, [&](auto& p) { return p.first == call; });
    std::expected<void, BackendError> result;
    if (!config_.manual && !pump_) result = start_later();
    pump::CallChannels& channels = channels_of(call);
    if (!pump_) {
        // With no pump, in manual mode or after a failed start, the audio waits here for unpark().
        // An error returned from this method therefore does not mean that the call was refused.
        parked_.emplace_back(call, std::move(audio));
    } else {
        send(pump::command::Attach{call, std::move(audio), channels.input.shared(), channels.output.shared()});
    }
    return result;
}

void Engine::unpark() {
    // The list is emptied before the audio moves on, so no call is left both parked and attached.
    auto parked = std::exchange(parked_, {});
    for (auto& [call, audio] : parked) {
        pump::CallChannels& channels = channels_of(call);
        send(pump::command::Attach{call, std::move(audio), channels.input.shared(), channels.output.shared()});
    }
}

void Engine::detach(std::uint64_t call) {
    erase_key(attached_, call);
    erase_key(expected_, call);
    erase_key(incoming_calls_, call);
    std::erase_if(parked_, [&](auto& p) { return p.first == call; });
    // The level channels in calls_ are left alone, so the host can still read them until it calls
    // forget_call().
    send(pump::command::Detach{call});
    if (!needs_audio() && !ringing_) {
        if (!config_.manual) stop(std::nullopt);
        if (!pump_) release();
    }
}

std::expected<void, BackendError> Engine::expect(std::uint64_t call) {
    add_key(expected_, call);
    // Starts the pump and the device opening ahead of the call's audio, so that attach() later
    // finds them under way.
    if (!config_.manual && !pump_) return start_later();
    return {};
}

void Engine::incoming(std::uint64_t call) {
    add_key(incoming_calls_, call);
    // An incoming call that may go unanswered does not start the pump; it merely has the devices
    // prepared.
    prepare();
}

void Engine::forget_call(std::uint64_t call) { calls_.erase(call); }

std::optional<pump::CallChannels> Engine::call_controls(std::uint64_t call) const {
    auto it = calls_.find(call);
    if (it == calls_.end()) return std::nullopt;
    return it->second;
}

const level::Controls* Engine::channel(std::uint64_t call, device::Direction direction) const {
    auto it = calls_.find(call);
    if (it == calls_.end()) return nullptr;
    return direction == device::Direction::Input ? &it->second.input : &it->second.output;
}

std::optional<std::uint16_t> Engine::call_gain(std::uint64_t call, device::Direction direction) const {
    const auto* c = channel(call, direction);
    if (!c) return std::nullopt;
    return c->channel().gain();
}

std::optional<bool> Engine::call_muted(std::uint64_t call, device::Direction direction) const {
    const auto* c = channel(call, direction);
    if (!c) return std::nullopt;
    return c->channel().is_muted();
}

std::optional<std::uint16_t> Engine::call_level(std::uint64_t call, device::Direction direction) const {
    const auto* c = channel(call, direction);
    if (!c) return std::nullopt;
    return c->channel().level();
}

bool Engine::set_call_gain(std::uint64_t call, device::Direction direction, std::uint16_t gain) {
    const auto* c = channel(call, direction);
    if (!c) return false;
    // The pump was given this same channel when the call was attached, so the change reaches it
    // without a command.
    c->channel().set_gain(gain);
    return true;
}

bool Engine::set_call_muted(std::uint64_t call, device::Direction direction, bool muted) {
    const auto* c = channel(call, direction);
    if (!c) return false;
    c->channel().set_muted(muted);
    return true;
}

void Engine::set_gain(device::Direction direction, std::uint16_t gain) {
    // Stored even when nothing runs, because install() copies it into each stream opened later.
    master_[static_cast<std::size_t>(direction)].gain = gain;
    const Role targets[] = {Role::Microphone, Role::Speaker, Role::Ringer};
    for (Role role : targets) {
        // Skips roles of the other direction: Input reaches the microphone, Output both the
        // speaker and the ringer.
        if ((role == Role::Microphone) != (direction == device::Direction::Input)) continue;
        if (auto& r = running_[index(role)]) r->controls.set_gain(gain);
    }
}

void Engine::set_muted(device::Direction direction, bool muted) {
    master_[static_cast<std::size_t>(direction)].muted = muted;
    const Role targets[] = {Role::Microphone, Role::Speaker, Role::Ringer};
    for (Role role : targets) {
        if ((role == Role::Microphone) != (direction == device::Direction::Input)) continue;
        if (auto& r = running_[index(role)]) r->controls.set_muted(muted);
    }
}

std::uint16_t Engine::level(device::Direction direction) const {
    // Output is measured at the speaker; a ringer with its own device is not included, and 0
    // stands for no stream.
    const auto& r = running_[index(direction == device::Direction::Input ? Role::Microphone : Role::Speaker)];
    return r ? r->controls.level() : 0;
}

std::expected<void, BackendError> Engine::ring(std::vector<std::int16_t> tone, std::uint32_t rate, bool repeat) {
    // Set before the start, and it keeps the idle rule from stopping the pump while the tone
    // plays, even with no call.
    ringing_ = true;
    std::expected<void, BackendError> result;
    if (!config_.manual && !pump_) result = start();
    // What counts is whether a pump runs, not whether start() succeeded: a failed microphone is
    // returned as an error, yet the tone is still sent.
    if (!pump_) return result;
    send(pump::command::Ring{std::make_shared<const std::vector<std::int16_t>>(std::move(tone)), rate, repeat});
    return result;
}

void Engine::stop_ringing() {
    // Cleared first, then the same idle steps as in detach() follow, since ringing may have been
    // the last thing keeping the pump up.
    ringing_ = false;
    send(pump::command::StopRinging{});
    if (!needs_audio()) {
        if (!config_.manual) stop(std::nullopt);
        if (!pump_) release();
    }
}

}  // namespace kelvor::engine
