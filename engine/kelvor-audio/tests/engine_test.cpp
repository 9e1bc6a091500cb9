/*
 * Runs the engine against a scripted platform and checks the events, streams and calls that
 * result. `World` holds the platform's state, `FakeBackend` answers the engine from it, and `Rig`
 * ties both to an engine with a hand-moved clock and a packet counter. A test changes the world,
 * lets the engine take housekeeping turns through `service`, and compares the events it polls.
 * Openings may run on worker threads and calls run on the pump thread, so many checks wait with
 * `fakes::eventually`. Two kinds of time are in play: the engine's clock moves by `advance`, while
 * its blocking waits take real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "fakes.hpp"
#include "kelvor-audio/engine/engine.hpp"

namespace kelvor::engine {
namespace {

using namespace std::chrono_literals;
using backend::BackendError;
using backend::RawDevice;
using device::AudioEvent;
using device::Change;
using device::Direction;
using device::Origin;
using device::Role;
using fakes::CallLog;
using fakes::FakeCall;
using fakes::StreamLog;

// The platform as the test scripts it: devices, defaults, notices, and opens that
// can fail or hang in the driver.
struct World {
    // Guards the plain fields against the engine's workers; the counters at the end are atomic and
    // are bumped without it. It is not recursive, so a test that holds it must not call `log`,
    // `notice` or `unblock`.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<RawDevice> devices{{"builtin", "Built-in", 1, 2, false, false}};
    std::string default_in = "builtin", default_out = "builtin";
    std::deque<backend::Notice> notices;
    bool duplex = false;
    // Indexed by the numeric value of `Role`: microphone 0, speaker 1, ringer 2.
    std::array<bool, 3> chooses{true, true, true};
    std::optional<BackendError> fail_capture;
    bool block_opens = false;
    int blocked = 0;
    std::vector<std::string> opens;
    // The log of the newest stream opened for a role. A reopening replaces it, so a test that
    // wants to watch the old stream close has to take its log beforehand.
    std::map<Role, std::shared_ptr<StreamLog>> last;
    std::atomic<int> list_reads{0}, prepared{0}, released{0};

    // Stands for a driver that does not return. `blocked` tells a test that a thread has really
    // arrived here before it goes on. The wait ends after 10 s even if nobody unblocks, so a
    // failed test does not hang the run.
    void hang_in_driver() {
        std::unique_lock lock(mutex);
        if (!block_opens) return;
        ++blocked;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return !block_opens; });
    }
    void unblock() {
        std::lock_guard lock(mutex);
        block_opens = false;
        cv.notify_all();
    }
    std::shared_ptr<StreamLog> log(Role role) {
        std::lock_guard lock(mutex);
        // Gives null for a role that has not been opened yet, and leaves an empty entry in the
        // map.
        return last[role];
    }
    void notice(backend::Notice n) {
        std::lock_guard lock(mutex);
        notices.push_back(n);
    }
};

class FakeBackend final : public backend::Backend {
public:
    explicit FakeBackend(std::shared_ptr<World> world) : world_(std::move(world)) {}
    std::expected<std::vector<RawDevice>, BackendError> devices() override {
        ++world_->list_reads;
        std::lock_guard lock(world_->mutex);
        auto list = world_->devices;
        for (auto& d : list) {
            // The marks are worked out at each read from the two default names, so a test moves a
            // default by changing a name and need not touch the device list.
            d.default_input = d.uid == world_->default_in;
            d.default_output = d.uid == world_->default_out;
        }
        return list;
    }
    std::optional<backend::Notice> poll_notice() override {
        std::lock_guard lock(world_->mutex);
        if (world_->notices.empty()) return std::nullopt;
        auto n = world_->notices.front();
        world_->notices.pop_front();
        return n;
    }
    std::expected<std::unique_ptr<backend::CaptureStream>, BackendError> open_capture(const backend::Identity& id,
                                                                                      std::uint64_t,
                                                                                      std::uint32_t rate) override {
        // Comes before the lock because it takes the same mutex itself; the other way round the
        // thread would deadlock.
        world_->hang_in_driver();
        std::lock_guard lock(world_->mutex);
        const std::string uid = id.value_or(world_->default_in);
        // Recorded before the scripted failure, so refused attempts appear in `opens` too. A
        // refusal leaves `last` at the previous stream's log.
        world_->opens.push_back("capture:" + uid);
        if (world_->fail_capture) return std::unexpected(*world_->fail_capture);
        auto log = world_->last[Role::Microphone] = std::make_shared<StreamLog>();
        log->endless = true;
        return std::make_unique<fakes::FakeCapture>(log, uid, rate, 10ms, echo_);
    }
    std::expected<std::unique_ptr<backend::PlaybackStream>, BackendError> open_playback(const backend::Identity& id,
                                                                                        std::uint64_t,
                                                                                        std::uint32_t rate) override {
        return playback(Role::Speaker, id, rate);
    }
    std::expected<std::unique_ptr<backend::PlaybackStream>, BackendError> open_ringer(const backend::Identity& id,
                                                                                      std::uint64_t,
                                                                                      std::uint32_t rate) override {
        return playback(Role::Ringer, id, rate);
    }
    std::pair<std::expected<std::unique_ptr<backend::CaptureStream>, BackendError>,
              std::expected<std::unique_ptr<backend::PlaybackStream>, BackendError>>
    open_duplex(const backend::Identity& microphone, const backend::Identity& speaker, std::uint64_t samples,
                std::uint32_t rate) override {
        // The microphone is opened in a statement of its own, which fixes the order in `opens`:
        // capture first, then playback. The speaker is still tried when the capture fails.
        auto capture = open_capture(microphone, samples, rate);
        return {std::move(capture), open_playback(speaker, samples, rate)};
    }
    std::optional<backend::Job> preparation(const backend::Identity&, const backend::Identity&, std::uint64_t,
                                            std::uint32_t) override {
        // The job holds its own share of the world, so it can run on a worker after the backend is
        // gone.
        return backend::Job([w = world_] { ++w->prepared; });
    }
    std::optional<backend::Job> release() override {
        return backend::Job([w = world_] { ++w->released; });
    }
    bool duplex_only() const override { return world_->duplex; }
    bool chooses(Role role) const override { return world_->chooses[static_cast<int>(role)]; }
    // Read when a capture is opened; streams already open keep the value they were made with.
    void set_system_echo_cancellation(bool on) override { echo_ = on; }
    std::optional<backend::Scheduling> pump_scheduling() override { return std::nullopt; }

private:
    std::expected<std::unique_ptr<backend::PlaybackStream>, BackendError> playback(Role role,
                                                                                   const backend::Identity& id,
                                                                                   std::uint32_t rate) {
        world_->hang_in_driver();
        std::lock_guard lock(world_->mutex);
        const std::string uid = id.value_or(world_->default_out);
        world_->opens.push_back((role == Role::Speaker ? "playback:" : "ringer:") + uid);
        auto log = world_->last[role] = std::make_shared<StreamLog>();
        return std::make_unique<fakes::FakePlayback>(log, uid, rate);
    }
    std::shared_ptr<World> world_;
    bool echo_ = true;
};

struct Rig {
    std::shared_ptr<World> world = std::make_shared<World>();
    // One second in nanoseconds to start with. It stands still until a test calls `advance`, so
    // time-outs measured on it fall at an exact step.
    std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
    std::shared_ptr<std::atomic<int>> packets = std::make_shared<std::atomic<int>>(0);
    std::optional<Engine> engine;
    std::vector<AudioEvent> events;

    explicit Rig(EngineConfig config = {}, Seams seams = {}, const std::function<void(World&)>& setup = {}) {
        // The script runs before the engine exists, so even the engine's first look at the
        // platform sees the scripted state.
        if (setup) setup(*world);
        // A probe time-out of exactly 3 s becomes 2 s, the figure the stuck-driver test measures.
        // Other values, such as the 300 ms of the stuck-pump test, pass through.
        if (config.probe == Duration{3, 0}) config.probe = Duration{2, 0};
        // The functions hold shares of the counter and the clock, not references to the rig: a
        // pump the engine has given up on may still call them later.
        engine.emplace(std::make_unique<FakeBackend>(world), config,
                       [p = packets](std::uint64_t, call::Outgoing) { ++*p; },
                       [c = clock] { return Instant{}.plus_nanos(c->load()); }, std::move(seams));
    }
    ~Rig() {
        // Any opening held in the fake driver is let go first, so the engine is not torn down
        // around a stuck worker.
        world->unblock();
        engine.reset();
    }
    void advance(std::chrono::nanoseconds d) { *clock += static_cast<std::uint64_t>(d.count()); }
    // Housekeeping turns until `count` events have come, at most two seconds of turns.
    std::vector<AudioEvent> turns(std::size_t count) {
        std::vector<AudioEvent> got;
        // Returns what has come when the time is up, even if that is too few, and the caller's
        // comparison then shows the difference. A turn empties the queue, so it can also return
        // more than `count`.
        fakes::eventually([&] {
            engine->service();
            while (auto e = engine->poll_event()) got.push_back(*e);
            return got.size() >= count;
        }, 2000ms);
        return got;
    }
    // Takes no turn, so it shows just what earlier calls have already queued.
    std::vector<AudioEvent> drain() {
        std::vector<AudioEvent> got;
        while (auto e = engine->poll_event()) got.push_back(*e);
        return got;
    }
    std::uint32_t id_of(const std::string& uid) {
        auto list = engine->listing();
        if (!list) return 0;
        for (auto& d : *list)
            if (d.uid == uid) return d.id;
        // Identifiers start at 1, which leaves 0 for "not found". Since `select` accepts 0 as a
        // choice, a misspelt uid would not be refused there.
        return 0;
    }
};

// With `manual` set, calls and ringing do not start the pump; `activate` and `deactivate` do that.
EngineConfig manual() {
    EngineConfig config;
    config.manual = true;
    return config;
}

AudioEvent ev(std::uint32_t device, Change change, Role role, Origin origin) {
    return {device, change, static_cast<std::uint8_t>(role), origin};
}

TEST(DeviceList, IdentifiersStayWithTheirDeviceAndAreNeverGivenAgain) {
    Rig rig;
    rig.world->devices = {{"a", "A", 1, 0}, {"b", "B", 0, 2}};
    auto first = rig.engine->listing();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 2u);
    // Identifiers follow the order of first sight: a and b get 1 and 2, c gets 3 at the next
    // refresh and d gets 4 at the last one.
    EXPECT_EQ((*first)[0].id, 1u);
    EXPECT_EQ((*first)[1].id, 2u);

    rig.world->devices = {{"c", "C", 1, 1}};
    auto second = rig.engine->listing();  // served from the cache
    EXPECT_EQ(second->size(), 2u);
    auto third = rig.engine->refresh();
    // Devices that have gone stay in the list as not present, so the three entries are a, b and c
    // although the platform names c alone.
    ASSERT_EQ(third->size(), 3u);
    EXPECT_FALSE((*third)[0].present);
    EXPECT_FALSE((*third)[1].present);
    EXPECT_EQ((*third)[2], (device::DeviceInfo{"c", "C", 3, 1, 1, false, false, true}));

    rig.world->devices = {{"b", "B again", 0, 2}, {"d", "D", 1, 0}};
    rig.world->default_out = "b";
    auto fourth = rig.engine->refresh();
    ASSERT_EQ(fourth->size(), 4u);
    // The returning device is matched by its uid: it keeps identifier 2 and its place, while the
    // name and the default mark are taken from the new reading.
    EXPECT_EQ((*fourth)[1], (device::DeviceInfo{"b", "B again", 2, 0, 2, false, true, true}));
    EXPECT_EQ((*fourth)[3].id, 4u);  // never 1, 2 or 3 again
    EXPECT_FALSE((*fourth)[2].present);
}

TEST(DeviceList, SelectOutcomes) {
    // Index 2 is the ringer, so the platform decides where ringing plays. Choosing a device for it
    // is refused, but 0 is still accepted at the end of the table.
    Rig rig({}, {}, [](World& w) { w.chooses[2] = false; });
    rig.world->devices = {{"mic", "Mic", 1, 0}, {"spk", "Speaker", 0, 2}, {"gone-in", "Old mic", 1, 0},
                          {"gone-out", "Old speaker", 0, 0}};
    ASSERT_TRUE(rig.engine->refresh().has_value());
    // The second reading leaves out devices 3 and 4. They stay known but absent, which the
    // `NotPresent` row needs.
    rig.world->devices = {{"mic", "Mic", 1, 0}, {"spk", "Speaker", 0, 2}};
    ASSERT_TRUE(rig.engine->refresh().has_value());
    struct Case {
        Role role;
        std::uint32_t id;
        SelectOutcome outcome;
        std::optional<AudioEvent> event;
    };
    // The rows run in order on one engine and depend on each other: "unchanged" refers to the row
    // before. The pump is not running, so an accepted choice gives a `Selected` event and no
    // reopening.
    const Case cases[] = {
        {Role::Microphone, 99, SelectOutcome::NoSuchDevice, {}},
        {Role::Microphone, 2, SelectOutcome::NoChannels, {}},
        {Role::Speaker, 1, SelectOutcome::NoChannels, {}},
        {Role::Microphone, 4, SelectOutcome::NoChannels, {}},  // absent, but no channels comes first
        {Role::Microphone, 3, SelectOutcome::NotPresent, {}},
        {Role::Ringer, 2, SelectOutcome::CannotChoose, {}},
        {Role::Microphone, 1, SelectOutcome::Accepted, ev(1, Change::Selected, Role::Microphone, Origin::Engine)},
        {Role::Microphone, 1, SelectOutcome::Accepted, {}},  // unchanged: nothing more
        {Role::Microphone, 0, SelectOutcome::Accepted, ev(0, Change::Selected, Role::Microphone, Origin::Engine)},
        {Role::Microphone, 0, SelectOutcome::Accepted, {}},
        {Role::Ringer, 0, SelectOutcome::Accepted, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rig.engine->select(c.role, c.id), c.outcome) << int(c.role) << " " << c.id;
        auto events = rig.drain();
        if (c.event) {
            EXPECT_EQ(events, std::vector<AudioEvent>{*c.event}) << c.id;
        } else {
            EXPECT_TRUE(events.empty()) << c.id;
        }
    }
}

TEST(DeviceList, AStuckDriverMakesARefreshFailAtOnceAndTheOpeningIsReportedOnce) {
    Rig rig;
    rig.world->block_opens = true;
    ASSERT_TRUE(rig.engine->expect(1).has_value());  // starts the pump and an opening on a worker
    // The refresh must not begin before a worker is really inside the driver, or it could be
    // answered normally.
    ASSERT_TRUE(fakes::eventually([&] {
        std::lock_guard lock(rig.world->mutex);
        return rig.world->blocked > 0;
    }));
    // Measured on the real clock, because the engine's own clock stands still during the refresh.
    const auto t0 = std::chrono::steady_clock::now();
    auto refreshed = rig.engine->refresh();
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().kind, BackendError::Kind::TimedOut);
    EXPECT_EQ(refreshed.error().message(),
              "the platform did not answer within audio_probe_ms: a driver is stuck, and the engine is not waiting on it");
    // The refresh first gives the opening under way its probe time-out; its own probe
    // then fails at once instead of waiting another.
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 2500ms);

    // The opening began at this clock's starting value and has 2 s: nothing is reported at 1999
    // ms, both roles are at 2000 ms. The second turn after that must not report them again.
    rig.advance(1999ms);
    rig.engine->service();
    EXPECT_TRUE(rig.drain().empty());
    rig.advance(1ms);
    rig.engine->service();
    rig.engine->service();
    EXPECT_EQ(rig.drain(), (std::vector<AudioEvent>{ev(0, Change::Unavailable, Role::Microphone, Origin::Engine),
                                                    ev(0, Change::Unavailable, Role::Speaker, Origin::Engine)}));
    // The driver comes back: the late landing is still installed.
    rig.world->unblock();
    // Giving up on the opening did not cancel it. When the driver answers, its streams go into use
    // and the events take back the earlier `Unavailable`.
    EXPECT_EQ(rig.turns(2), (std::vector<AudioEvent>{ev(1, Change::Reopened, Role::Microphone, Origin::Engine),
                                                     ev(1, Change::Reopened, Role::Speaker, Origin::Engine)}));
    EXPECT_EQ(rig.engine->running_on(Role::Speaker), 1u);
}

TEST(DeviceChanges, ADefaultOutputChangeMovesTheSpeakerThatFollowsTheDefault) {
    Rig rig(manual());
    ASSERT_TRUE(rig.engine->activate().has_value());
    // With a driver that answers, `activate` has its events ready on return; no turn is needed.
    EXPECT_EQ(rig.drain(), (std::vector<AudioEvent>{ev(1, Change::Reopened, Role::Microphone, Origin::Engine),
                                                    ev(1, Change::Reopened, Role::Speaker, Origin::Engine)}));
    {
        std::lock_guard lock(rig.world->mutex);
        rig.world->devices.push_back({"usb", "USB headset", 1, 2});
        rig.world->default_out = "usb";
        // The list and the default change under one lock together with the notice, so the engine
        // cannot read the notice and then find the old state.
        rig.world->notices.push_back(backend::Notice::DefaultOutput);
    }
    auto events = rig.turns(2);
    // The bare 1 is the speaker's role number. The reopening has origin `System` because the
    // platform's change caused it, not a call to the engine.
    EXPECT_EQ(events, (std::vector<AudioEvent>{{0, Change::DefaultChanged, 1, Origin::System},
                                               ev(2, Change::Reopened, Role::Speaker, Origin::System)}));
    EXPECT_EQ(rig.engine->running_on(Role::Speaker), 2u);
    EXPECT_EQ(rig.engine->running_on(Role::Microphone), 1u);

    // A speaker put on a device of its own stays there when the default moves.
    EXPECT_EQ(rig.engine->select(Role::Speaker, 2), SelectOutcome::Accepted);
    EXPECT_EQ(rig.drain(), std::vector<AudioEvent>{ev(2, Change::Selected, Role::Speaker, Origin::Engine)});
    {
        std::lock_guard lock(rig.world->mutex);
        rig.world->default_out = "builtin";
        rig.world->notices.push_back(backend::Notice::DefaultOutput);
        rig.world->notices.push_back(backend::Notice::Devices);
    }
    // One turn takes both notices. Neither gives the engine anything to open, so no work is left
    // pending.
    rig.engine->service();
    EXPECT_EQ(rig.drain(), (std::vector<AudioEvent>{{0, Change::DefaultChanged, 1, Origin::System},
                                                    {0, Change::ListChanged, 0, Origin::System}}));
    EXPECT_FALSE(rig.engine->pending_work());
    EXPECT_EQ(rig.engine->running_on(Role::Speaker), 2u);
}

TEST(DeviceChanges, ALostMicrophoneIsReportedOnceAndReopened) {
    Rig rig(manual());
    ASSERT_TRUE(rig.engine->activate().has_value());
    rig.drain();
    // Taken now, because the reopening puts a new log in its place and the closing is checked on
    // the old one.
    auto lost = rig.world->log(Role::Microphone);
    lost->lost = true;
    ASSERT_TRUE(fakes::eventually([&] { return lost->closed.load() || lost->reads > 0; }));
    std::vector<AudioEvent> events;
    // A second of turns: the pump flags the lost stream on every tick it still holds it.
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        rig.engine->service();
        while (auto e = rig.engine->poll_event()) events.push_back(*e);
        std::this_thread::sleep_for(5ms);
    }
    // Exactly two events over the whole second: neither the loss nor the reopening may be repeated
    // by later turns.
    EXPECT_EQ(events, (std::vector<AudioEvent>{ev(1, Change::Lost, Role::Microphone, Origin::System),
                                               ev(1, Change::Reopened, Role::Microphone, Origin::Engine)}));
    EXPECT_TRUE(lost->closed);
    EXPECT_EQ(rig.engine->running_on(Role::Microphone), 1u);
}

TEST(Calls, DevicesOpenAndCloseAroundCallsAndRinging) {
    Rig rig;
    ASSERT_TRUE(rig.engine->expect(1).has_value());
    EXPECT_TRUE(rig.engine->active());
    // `expect` leaves the opening to a worker, so the two events, one for each role, arrive during
    // later turns.
    EXPECT_EQ(rig.turns(2).size(), 2u);
    auto call = std::make_shared<CallLog>();
    ASSERT_TRUE(rig.engine->attach(1, std::make_unique<FakeCall>(call)).has_value());
    EXPECT_TRUE(fakes::eventually([&] { return call->played > 3; }));
    rig.engine->detach(1);
    // Call 1 was the last need, so the engine is inactive as soon as `detach` returns. The
    // platform's release runs as a job and has to be waited for.
    EXPECT_FALSE(rig.engine->active());
    EXPECT_TRUE(fakes::eventually([&] { return rig.world->released > 0; }));

    // Ringing opens at once and keeps the devices while a call comes and goes.
    ASSERT_TRUE(rig.engine->ring(fakes::sine(440, 8000, 800), 8000, true).has_value());
    EXPECT_TRUE(rig.engine->active());
    ASSERT_TRUE(rig.engine->attach(2, std::make_unique<FakeCall>(call)).has_value());
    rig.engine->detach(2);
    EXPECT_TRUE(rig.engine->active());
    rig.engine->stop_ringing();
    EXPECT_FALSE(rig.engine->active());

    // An incoming call only warms the platform.
    rig.engine->incoming(3);
    EXPECT_FALSE(rig.engine->active());
    EXPECT_TRUE(fakes::eventually([&] { return rig.world->prepared > 0; }));

    // A call whose audio ends inside the pump closes the devices on the next turn.
    rig.engine->detach(3);
    auto short_call = std::make_shared<CallLog>();
    ASSERT_TRUE(rig.engine->attach(4, std::make_unique<FakeCall>(short_call)).has_value());
    EXPECT_TRUE(rig.engine->active());
    short_call->gone = true;
    EXPECT_TRUE(fakes::eventually([&] {
        // The pump only notes that the call has ended. It takes a turn of `service` to act on that
        // and close the devices, so the turns belong inside the wait.
        rig.engine->service();
        return !rig.engine->active();
    }));
}

TEST(Calls, ManualActivationParksCallsUntilActivated) {
    EngineConfig config;
    config.manual = true;
    Rig rig(config);
    auto call = std::make_shared<CallLog>();
    // Both calls succeed although nothing runs yet: the call and the tone are kept until
    // `activate`.
    ASSERT_TRUE(rig.engine->attach(1, std::make_unique<FakeCall>(call)).has_value());
    ASSERT_TRUE(rig.engine->ring(fakes::sine(440, 8000, 800), 8000, true).has_value());
    EXPECT_FALSE(rig.engine->active());
    EXPECT_EQ(call->played, 0u);
    ASSERT_TRUE(rig.engine->activate().has_value());
    EXPECT_TRUE(fakes::eventually([&] { return call->played > 3 && *rig.packets > 3; }));
    rig.engine->detach(1);
    rig.engine->stop_ringing();
    // No call and no ringing are left, yet the devices stay open, since in manual mode the end
    // comes from `deactivate`.
    EXPECT_TRUE(rig.engine->active());
    rig.engine->deactivate();
    EXPECT_FALSE(rig.engine->active());
}

TEST(Calls, MasterGainReachesStreamsOpenedLater) {
    Rig rig(manual());
    // No stream exists yet. The engine has to remember both settings and put them on the streams
    // when it opens them.
    rig.engine->set_gain(Direction::Output, 128);
    rig.engine->set_muted(Direction::Input, true);
    ASSERT_TRUE(rig.engine->activate().has_value());
    auto speaker = rig.world->log(Role::Speaker);
    auto mic = rig.world->log(Role::Microphone);
    EXPECT_EQ(speaker->channel->gain(), 128);
    EXPECT_FALSE(speaker->channel->is_muted());
    EXPECT_TRUE(mic->channel->is_muted());
    EXPECT_EQ(mic->channel->gain(), level::Gain::unity);
    // This time the speaker is open, and the new gain reaches the running stream's channel. The
    // microphone's gain is checked again to show the directions are separate.
    rig.engine->set_gain(Direction::Output, 300);
    EXPECT_EQ(speaker->channel->gain(), 300);
    EXPECT_EQ(mic->channel->gain(), level::Gain::unity);

    // A call's own channels start at unity and go with forget_call.
    auto call = std::make_shared<CallLog>();
    ASSERT_TRUE(rig.engine->attach(5, std::make_unique<FakeCall>(call)).has_value());
    EXPECT_EQ(rig.engine->call_gain(5, Direction::Input), level::Gain::unity);
    EXPECT_TRUE(rig.engine->set_call_muted(5, Direction::Output, true));
    EXPECT_EQ(rig.engine->call_muted(5, Direction::Output), true);
    rig.engine->detach(5);
    rig.engine->forget_call(5);
    // Once forgotten, a call has no channels: reading gives nothing and setting returns false.
    EXPECT_EQ(rig.engine->call_gain(5, Direction::Input), std::nullopt);
    EXPECT_FALSE(rig.engine->set_call_gain(5, Direction::Input, 1));
}

TEST(Mends, APumpThreadThatCannotStartKeepsFailingAndKeepsTheTransmitFunction) {
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    Seams seams;
    seams.start = [refuse](std::string_view name, std::move_only_function<void()> body) {
        // Just the pump's own thread is refused. Others, such as the workers, start as usual, so
        // the failure can come from nowhere else.
        if (name == "kelvor-audio" && *refuse) return false;
        return pump::start_thread(name, std::move(body));
    };
    Rig rig({}, seams);
    auto call = std::make_shared<CallLog>();
    const std::string refusal = "the pump's thread could not start";
    auto activated = rig.engine->activate();
    ASSERT_FALSE(activated.has_value());
    EXPECT_EQ(activated.error().message(), refusal);
    auto rang = rig.engine->ring(fakes::sine(440, 8000, 80), 8000, false);
    ASSERT_FALSE(rang.has_value());
    EXPECT_EQ(rang.error().message(), refusal);
    // The refusal does not throw the call away. It stays parked with the engine, and the later
    // `activate` puts it on the pump without a second `attach`.
    auto attached = rig.engine->attach(1, std::make_unique<FakeCall>(call));
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error().message(), refusal);
    EXPECT_FALSE(rig.engine->active());

    *refuse = false;
    // A failed start hands the transmit function back in `SpawnFailed`. If the engine lost it
    // there, this start would have none to give to the pump and no packet would be counted.
    ASSERT_TRUE(rig.engine->activate().has_value());
    EXPECT_TRUE(rig.engine->active());
    // The parked call went to the pump and its packets reach the transmit function.
    EXPECT_TRUE(fakes::eventually([&] { return *rig.packets > 3; }));
}

TEST(Mends, StoppingAbandonsAPumpStuckInACall) {
    EngineConfig config;
    // 300 ms, short enough to run out while the pump is held in the call.
    config.probe = Duration{0, 300'000'000};
    Rig rig(config);
    auto hang = std::make_shared<std::atomic<bool>>(false);
    auto stuck = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto call = std::make_shared<CallLog>();
    // A call whose playback hangs the pump thread once told to, until released.
    call->source = [hang, stuck, release](std::span<std::int16_t> f, std::uint64_t) {
        std::fill(f.begin(), f.end(), 0);
        if (!*hang) return;
        *stuck = true;
        // The hold lasts at least 2 s unless released, longer than both waits of 300 ms together,
        // and it ends by itself if the test fails early.
        for (int i = 0; i < 2000 && !*release; ++i) std::this_thread::sleep_for(1ms);
    };
    ASSERT_TRUE(rig.engine->attach(1, std::make_unique<FakeCall>(call)).has_value());
    // Packets show the pump is carrying the call before it is told to hang.
    ASSERT_TRUE(fakes::eventually([&] { return *rig.packets > 0; }));
    *hang = true;
    ASSERT_TRUE(fakes::eventually([&] { return stuck->load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    rig.engine->deactivate();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(rig.engine->active());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);  // the hand-back wait, then the close wait: each the probe time-out

    // The pump ends later; its hand-back is taken up by the next start.
    *hang = false;
    *release = true;
    // Gives the released pump time to finish its tick and leave its hand-back, which holds the
    // transmit function and call 1.
    std::this_thread::sleep_for(100ms);
    const int before = *rig.packets;
    ASSERT_TRUE(rig.engine->activate().has_value());
    EXPECT_TRUE(rig.engine->active());
    // New packets mean that both came back: the call that makes them and the function that counts
    // them.
    EXPECT_TRUE(fakes::eventually([&] { return *rig.packets > before + 3; }));
}

TEST(Mends, AnAudioCallFromInsideTheTransmitFunctionIsRefusedAsBusy) {
    // Null until the holder is built, because the transmit function must exist first. The callback
    // does nothing while it is null.
    std::atomic<Guarded*> guarded{nullptr};
    std::atomic<int> refused{0}, entered{0};
    auto world = std::make_shared<World>();
    EngineConfig config;
    config.probe = Duration{2, 0};
    auto transmit = [&](std::uint64_t, call::Outgoing) {
        // The host's callback asks the engine something, as a host may.
        if (Guarded* g = guarded.load()) {
            // This runs on the pump thread, inside the transmit function, where `with` has to
            // refuse at once without running the function it was given.
            auto r = g->with([](Engine& e) { return e.active(); });
            if (!r) ++refused;
            else ++entered;
        }
    };
    auto holder = std::make_unique<Guarded>(std::make_unique<FakeBackend>(world), config, transmit,
                                            [] { return Instant{}; });
    guarded = holder.get();
    auto call = std::make_shared<CallLog>();
    ASSERT_TRUE(holder->with([&](Engine& e) { return e.attach(1, std::make_unique<FakeCall>(call)).has_value(); }).value());
    ASSERT_TRUE(fakes::eventually([&] { return refused > 2; }));
    EXPECT_EQ(entered, 0);
    // Compares the first 26 characters only, so the rest of the sentence may change.
    EXPECT_EQ(std::string(Busy{}.message()).substr(0, 26), "this thread is the audio p");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(holder->with([](Engine& e) { e.deactivate(); }).has_value());
    // Well under the 2 s probe time-out: the pump ended by itself and was not abandoned in a
    // callback waiting for the engine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(holder->with([](Engine& e) { return e.active(); }).value());
    // Cleared before the holder goes, so a late packet cannot reach an engine that is being
    // destroyed.
    guarded = nullptr;
    holder.reset();
}

TEST(Opening, DuplexBackendsReopenBothRolesOnASelection) {
    Rig duplex(manual(), {}, [](World& w) {
        w.duplex = true;
        w.devices.push_back({"usb", "USB", 1, 2});
    });
    ASSERT_TRUE(duplex.engine->activate().has_value());
    duplex.drain();
    EXPECT_EQ(duplex.engine->select(Role::Microphone, duplex.id_of("usb")), SelectOutcome::Accepted);
    // The microphone's move is told by its `Selected` event alone. The speaker's stream had to be
    // replaced along with it, so it gets a `Reopened` on the device it was already on.
    EXPECT_EQ(duplex.drain(), (std::vector<AudioEvent>{ev(2, Change::Selected, Role::Microphone, Origin::Engine),
                                                       ev(1, Change::Reopened, Role::Speaker, Origin::Engine)}));

    // A want for the speaker alone still opens both, microphone first.
    {
        std::lock_guard lock(duplex.world->mutex);
        // Forgets the openings so far; the comparison at the end then covers just those the notice
        // causes.
        duplex.world->opens.clear();
        duplex.world->default_out = "usb";
        duplex.world->notices.push_back(backend::Notice::DefaultOutput);
    }
    auto events = duplex.turns(3);
    EXPECT_EQ(events, (std::vector<AudioEvent>{{0, Change::DefaultChanged, 1, Origin::System},
                                               ev(2, Change::Reopened, Role::Microphone, Origin::System),
                                               ev(2, Change::Reopened, Role::Speaker, Origin::System)}));
    std::lock_guard lock(duplex.world->mutex);
    EXPECT_EQ(duplex.world->opens, (std::vector<std::string>{"capture:usb", "playback:usb"}));
}

TEST(Opening, StoppingWhileAnOpeningIsUnderWayReportsNothingAndClosesItsStreams) {
    Rig rig({}, {}, [](World& w) { w.block_opens = true; });
    ASSERT_TRUE(rig.engine->expect(1).has_value());
    ASSERT_TRUE(fakes::eventually([&] {
        std::lock_guard lock(rig.world->mutex);
        return rig.world->blocked > 0;
    }));
    EXPECT_TRUE(rig.engine->pending_work());
    // Call 1 was only expected, not attached, and `detach` withdraws that need as well.
    rig.engine->detach(1);  // the last need goes: the pump stops with the opening in flight
    EXPECT_FALSE(rig.engine->active());
    // The worker is still held in the driver, but its result is no longer wanted and does not
    // count as pending.
    EXPECT_FALSE(rig.engine->pending_work());
    rig.world->unblock();
    ASSERT_TRUE(fakes::eventually([&] {
        auto mic = rig.world->log(Role::Microphone);
        auto speaker = rig.world->log(Role::Speaker);
        // The logs are null until the late openings have made their streams, hence the checks
        // before `closed` is read. An abandoned opening must close what it opened, or the devices
        // would stay in use.
        return mic && speaker && mic->closed && speaker->closed;
    }));
    rig.engine->service();
    EXPECT_TRUE(rig.drain().empty());
}

TEST(DeviceChanges, ALostMicrophoneThatCannotBeReopenedIsUnavailable) {
    Rig rig(manual());
    ASSERT_TRUE(rig.engine->activate().has_value());
    rig.drain();
    {
        std::lock_guard lock(rig.world->mutex);
        // Set before the stream is marked lost, so the first attempt to reopen already fails. The
        // inner block ends before `log` is called below, which locks the same mutex.
        rig.world->fail_capture = BackendError::refused("the microphone was unplugged");
    }
    rig.world->log(Role::Microphone)->lost = true;
    // The loss names the device that went, 1, while `Unavailable` carries 0, as no device serves
    // the role now. The speaker has its own stream and plays on.
    EXPECT_EQ(rig.turns(2), (std::vector<AudioEvent>{ev(1, Change::Lost, Role::Microphone, Origin::System),
                                                     ev(0, Change::Unavailable, Role::Microphone, Origin::Engine)}));
    EXPECT_EQ(rig.engine->running_on(Role::Microphone), 0u);
    EXPECT_EQ(rig.engine->running_on(Role::Speaker), 1u);
}

TEST(Opening, ChangingTheEchoSettingReopensTheDevices) {
    Rig rig(manual());
    ASSERT_TRUE(rig.engine->activate().has_value());
    rig.drain();
    EXPECT_TRUE(rig.engine->info().system_echo_cancellation);
    rig.engine->set_system_echo_cancellation(true);  // unchanged: nothing happens
    EXPECT_TRUE(rig.drain().empty());
    rig.engine->set_system_echo_cancellation(false);
    // The setting takes effect when a stream is opened, so both roles are opened anew, on the same
    // device.
    EXPECT_EQ(rig.drain(), (std::vector<AudioEvent>{ev(1, Change::Reopened, Role::Microphone, Origin::Engine),
                                                    ev(1, Change::Reopened, Role::Speaker, Origin::Engine)}));
    const Info info = rig.engine->info();
    EXPECT_FALSE(info.system_echo_cancellation);
    EXPECT_TRUE(info.active);
    EXPECT_EQ(info.microphone_rate, 48000u);
    EXPECT_EQ(info.render_delay, (Duration{0, 30'000'000}));  // 10 ms + 20 ms
}

TEST(Calls, DeactivatingKeepsAnAttachedCallForTheNextStart) {
    Rig rig(manual());
    auto call = std::make_shared<CallLog>();
    ASSERT_TRUE(rig.engine->activate().has_value());
    ASSERT_TRUE(rig.engine->attach(1, std::make_unique<FakeCall>(call)).has_value());
    ASSERT_TRUE(fakes::eventually([&] { return *rig.packets > 2; }));
    rig.engine->deactivate();
    EXPECT_FALSE(rig.engine->active());
    // In the test of devices around calls, detaching the last call does lead to a release. Here
    // call 1 is still attached, so the platform stays prepared.
    EXPECT_EQ(rig.world->released, 0);  // a call still needs the platform
    // Read after the pump has stopped, so any growth comes from the new start, which took the call
    // over without another `attach`.
    const int before = *rig.packets;
    ASSERT_TRUE(rig.engine->activate().has_value());
    EXPECT_TRUE(fakes::eventually([&] { return *rig.packets > before + 2; }));
}

}  // namespace
}  // namespace kelvor::engine
