/*
 * Checks status text, device listing, latency sums and the device monitor against the virtual
 * driver. The device tests fill the virtual table or inject a failing call, then compare what hal
 * returns, error text included. In the monitor tests a separate thread delivers notifications as
 * bits in the watch's pending word, so they wait for the bits before poll() takes them one at a
 * time. The last tests hold up a listener or the watch's gate to pin down who keeps the watch
 * alive during teardown.
 */
#include <chrono>
#include <latch>
#include <thread>

#include "fixture.hpp"
#include "kelvor-io-coreaudio/hal/hal.hpp"

namespace kelvor::testing {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

TEST(StatusText, FourCharacterCodesAndPlainNumbers) {
    struct Case {
        std::int32_t status;
        const char* text;
    };
    // A code is shown as characters only if all four bytes are printable ASCII. The hex rows probe
    // the limits: 0x20 and 0x7E still count as characters, while a single 0x7F byte turns the
    // whole code into a plain number.
    const Case cases[] = {
        {pa::kBadPropertySize, "'!siz' (561211770)"},
        {pa::fourcc("nope"), "'nope' (1852797029)"},
        {-10868, "-10868"},
        {-1, "-1"},    // EPERM from the scheduler
        {-19, "-19"},  // ENODEV from ALSA
        {0, "0"},
        {0x20207E20, "'  ~ ' (539000352)"},
        {0x7F414243, "2134983235"},  // DEL is not printable
    };
    for (const Case& c : cases) EXPECT_EQ(status::OsStatus{c.status}.text(), c.text) << c.status;

    EXPECT_EQ(status::Error::platform("AudioObjectGetPropertyData (name)", pa::kBadPropertySize).message(),
              "AudioObjectGetPropertyData (name) returned '!siz' (561211770)");
    EXPECT_EQ(status::Error::no_voice_unit().message(), "no voice-processing I/O unit on this system");
    EXPECT_EQ(status::Error::voice_unit_busy().message(), "a voice-processing I/O unit is already open in this process");
    EXPECT_EQ(status::Error::callback_stuck(2000).message(),
              "a device callback was still running after 2000 ms, so nothing was freed");
}

using Hal = VirtualAudio;

TEST_F(Hal, ListingLeavesOutPrivateAggregatesAndReadsWhatItCan) {
    struct Case {
        const char* what;
        virt::DeviceSetup setup;
        bool listed;
        device::Device expected;  // id filled in below
    };
    auto setup = [](std::optional<std::string> name, std::optional<std::string> uid, std::vector<std::uint32_t> in,
                   std::vector<std::uint32_t> out) {
        virt::DeviceSetup s;
        s.name = std::move(name);
        s.uid = std::move(uid);
        s.input_buffers = std::move(in);
        s.output_buffers = std::move(out);
        return s;
    };
    // Takes over the reference passed in and releases it once the dictionary is built, so the rows
    // below need no release of their own. Null leaves the composition unset.
    auto aggregate = [&](const pa::Value* is_private) {
        virt::DeviceSetup s = setup("Aggregate", "agg", {1}, {2});
        s.transport = pa::kTransportAggregate;
        if (is_private) {
            s.composition = pa::make_dictionary("private", is_private);
            pa::value_release(is_private);
        }
        return s;
    };
    // The second input buffer belongs to the reference stream here: of 1 + 2 input channels the
    // listing is expected to report 1.
    virt::DeviceSetup tapped = setup("Tapped", "tap", {1, 2}, {2});
    tapped.reference_stream = true;
    std::vector<Case> cases;
    cases.push_back({"two input buffers add up", setup("Mic", "mic", {1, 2}, {}), true, {"Mic", "mic", 0, 3, 0}});
    cases.push_back({"reference stream left out", tapped, true, {"Tapped", "tap", 0, 1, 2}});
    cases.push_back({"private aggregate (true)", aggregate(pa::make_boolean(true)), false, {}});
    cases.push_back({"private aggregate (number 1)", aggregate(pa::make_number(1)), false, {}});
    cases.push_back({"public aggregate (false)", aggregate(pa::make_boolean(false)), true, {"Aggregate", "agg", 0, 1, 2}});
    cases.push_back({"public aggregate (number 0)", aggregate(pa::make_number(0)), true, {"Aggregate", "agg", 0, 1, 2}});
    cases.push_back({"aggregate without composition", aggregate(nullptr), true, {"Aggregate", "agg", 0, 1, 2}});
    cases.push_back({"empty uid is no uid", setup("Blank", "", {}, {2, 2}), true, {"Blank", std::nullopt, 0, 0, 4}});
    cases.push_back({"unreadable name and uid", setup(std::nullopt, std::nullopt, {1}, {1}), true, {"", std::nullopt, 0, 1, 1}});
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. Only the name falls
    // back to empty; the uid is still read.
    cases.push_back({"name not UTF-8", setup("\xC3\x28", "bad", {}, {1}), true, {"", "bad", 0, 0, 1}});
    // 0xFFFFFFFF + 5 would wrap to 4 in 32 bits; the sum has to stop at the maximum instead.
    cases.push_back({"saturating channel sum", setup("Wide", "wide", {0xFFFFFFFFu, 5}, {}), true, {"Wide", "wide", 0, 0xFFFFFFFFu, 0}});

    // Ids exist only once a device is added, so they are filled in during the loop. The whole
    // vectors are compared later, which also fixes the order: devices are listed as they were
    // added.
    std::vector<device::Device> expected;
    for (Case& c : cases) {
        const auto id = virt::add_device(c.setup);
        c.expected.id = id;
        if (c.listed) expected.push_back(c.expected);
    }
    auto listed = hal::devices();
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_EQ(*listed, expected);

    // Two layers: the outer result fails when the platform call fails, the inner one is empty when
    // no device matches.
    auto found = hal::device_with_uid("mic");
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->name, "Mic");
    EXPECT_FALSE(hal::device_with_uid("")->has_value());  // the blank uid is never found
    // A device with uid "agg" is listed, so the trailing space shows that the match is exact.
    EXPECT_FALSE(hal::device_with_uid("agg ")->has_value());
}

TEST_F(Hal, FailuresCarryTheCallNameAndStatus) {
    EXPECT_EQ(hal::default_device(true).value(), std::nullopt);  // id 0 is none, not an error
    const auto id = speaker_and_microphone();
    EXPECT_EQ(hal::default_device(false).value(), id);

    // The flag picks the direction, true for output and false for input, but both are called
    // DefaultDevice in the message.
    virt::wrong_size_property(pa::kSystemObject, pa::kDefaultOutputDevice);
    EXPECT_EQ(hal::default_device(true).error().message(),
              "AudioObjectGetPropertyData (DefaultDevice) returned '!siz' (561211770)");
    virt::fail_property(pa::kSystemObject, pa::kDefaultInputDevice, pa::kBadObject);
    EXPECT_EQ(hal::default_device(false).error().message(),
              "AudioObjectGetPropertyData (DefaultDevice) returned '!obj' (560947818)");
    // The same unreadable name is an error when asked for directly and an empty string in the
    // listing.
    virt::wrong_size_property(id, pa::kName);
    EXPECT_EQ(hal::text(id, pa::kName).error().message(), "AudioObjectGetPropertyData (name) returned '!siz' (561211770)");
    EXPECT_EQ(hal::devices()->at(0).name, "");  // never fails the listing

    // The size of the device list is queried before its contents, so that call is the one named.
    // Looking up a uid needs the list too and passes the same error on.
    virt::fail_property(pa::kSystemObject, pa::kDevices, -5);
    EXPECT_EQ(hal::devices().error().message(), "AudioObjectGetPropertyDataSize returned -5");
    EXPECT_EQ(hal::device_with_uid("builtin").error().message(), "AudioObjectGetPropertyDataSize returned -5");
}

TEST_F(Hal, LatencyAddsFramesAtTheNominalRate) {
    virt::DeviceSetup setup;
    setup.uid = "lat";
    setup.output_buffers = {1};
    setup.latency_output = 100;
    setup.stream_latency = 12;
    setup.safety_output = 24;
    setup.buffer_frames = 512;
    setup.rate = 48000.0;
    const auto id = virt::add_device(setup);
    const latency::Latency out = hal::latency(id, true);
    EXPECT_EQ(out.device, 100u);
    EXPECT_EQ(out.stream, 12u);
    EXPECT_EQ(out.rate, 48000u);
    // 100 + 12 + 24 + 512 = 648 frames, and 648 / 48000 s is 13.5 ms.
    EXPECT_EQ(out.duration(), 13'500'000ns);
    const latency::Latency in = hal::latency(id, false);  // nothing on the input side but the buffer
    EXPECT_EQ(in.device, std::nullopt);
    EXPECT_EQ(in.stream, std::nullopt);
    // 512 / 48000 s is 10.666… ms, cut down to whole nanoseconds. The total below adds the two
    // rounded durations.
    EXPECT_EQ(in.duration(), 10'666'666ns);
    EXPECT_EQ((latency::RenderDelay{out, in}.total()), 24'166'666ns);

    // Frames cannot be turned into time without a rate, so the duration is zero although the frame
    // counts are still readable.
    virt::fail_property(id, pa::kNominalSampleRate, -1);
    EXPECT_EQ(hal::latency(id, true).duration(), 0ns);

    // At a rate of 1 a frame lasts a second. The sum 0xFFFFFFFF + 5 must saturate; wrapped around
    // it would give 4 seconds.
    latency::Latency huge{0xFFFFFFFFu, 5, std::nullopt, std::nullopt, 1};
    EXPECT_EQ(huge.duration(), std::chrono::seconds(0xFFFFFFFFu));
}

// Waits for the notification thread to have delivered every bit asked for.
bool pending(const hal::DeviceMonitor& m, std::uint32_t bits) {
    // Gives up after 400 waits of 5 ms, about two seconds. The word is only read, so the bits are
    // still there for poll().
    for (int i = 0; i < 400; ++i) {
        if ((m.watch()->pending.load() & bits) == bits) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(Hal, MonitorReportsOneChangePerPollInFixedOrder) {
    auto monitor = hal::DeviceMonitor::create();
    ASSERT_TRUE(monitor.has_value());
    // The output changes first, then the device list, then the input, so the order expected from
    // poll() cannot be the order of events.
    virt::set_default(true, 0);
    const auto id = virt::add_device({});
    virt::set_default(false, id);
    virt::set_default(false, 0);  // same kind again: collapses into one
    virt::notify(pa::kSystemObject, pa::kName);  // not watched
    // 7 covers the three watched kinds. Polling before all three bits are in could skip a kind
    // that arrives late.
    ASSERT_TRUE(pending(*monitor, 7));
    EXPECT_EQ(monitor->poll(), hal::Change::Devices);
    EXPECT_EQ(monitor->poll(), hal::Change::DefaultInput);
    EXPECT_EQ(monitor->poll(), hal::Change::DefaultOutput);
    EXPECT_EQ(monitor->poll(), std::nullopt);
    EXPECT_TRUE(monitor->teardown().has_value());
    EXPECT_TRUE(monitor->teardown().has_value());  // a second teardown does nothing
}

TEST_F(Hal, AFloodOfNotificationsIsOneChange) {
    auto monitor = hal::DeviceMonitor::create();
    ASSERT_TRUE(monitor.has_value());
    for (int i = 0; i < 20000; ++i) virt::notify(pa::kSystemObject, pa::kDevices);
    // One delivered notification is enough to set the bit; many of the 20000 may still be on their
    // way.
    ASSERT_TRUE(pending(*monitor, hal::Watch::devices_bit));
    EXPECT_EQ(monitor->poll(), hal::Change::Devices);
    // Late arrivals can set the bit again after the first poll, so the next result is ignored and
    // only the one after it must be empty.
    std::this_thread::sleep_for(150ms);  // whatever was still queued arrives
    (void)monitor->poll();
    EXPECT_EQ(monitor->poll(), std::nullopt);
}

TEST_F(Hal, MonitorRegistrationAndRemovalFailures) {
    virt::fail_call(virt::Call::AddListener, -3);
    auto failed = hal::DeviceMonitor::create();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "AudioObjectAddPropertyListener returned -3");
    // Status 0 lifts the injected failure, so the next create() can register its listeners.
    virt::fail_call(virt::Call::AddListener, 0);

    auto monitor = hal::DeviceMonitor::create();
    ASSERT_TRUE(monitor.has_value());
    virt::fail_call(virt::Call::RemoveListener, pa::kIllegalOperation);
    EXPECT_EQ(monitor->teardown().error().message(), "AudioObjectRemovePropertyListener returned 'nope' (1852797029)");
    // A failed removal is reported but does not count as a leak; that is kept for a callback that
    // never leaves.
    EXPECT_FALSE(monitor->leaked());
    // Held weakly, so that this test is not what keeps the watch alive once the monitor is gone.
    std::weak_ptr<hal::Watch> watch = monitor->watch();
    monitor = std::unexpected(status::Error::no_voice_unit());  // drops the monitor
    // The listeners are still registered: their calls must find the watch, closed.
    virt::add_device({});
    ASSERT_FALSE(watch.expired());
    // Waits up to 200 ms for a bit that must not appear, so a passing run uses the full time.
    for (int i = 0; i < 100 && watch.lock()->pending.load() == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(watch.lock()->pending.load(), 0u);
    virt::fail_call(virt::Call::RemoveListener, 0);
}

// The first latch tells the test that the notification thread is inside; the second holds the
// thread there until the test lets go.
pa::Status stuck_listener(std::uint32_t, std::uint32_t, const pa::PropertyAddress*, void* client) {
    auto* gates = static_cast<std::pair<std::latch*, std::latch*>*>(client);
    gates->first->count_down();
    gates->second->wait();
    return 0;
}

TEST_F(Hal, AStuckListenerDoesNotBlockRemoval) {
    std::latch inside(1), leave(1);
    std::pair<std::latch*, std::latch*> gates{&inside, &leave};
    const pa::PropertyAddress devices{pa::kDevices, pa::kScopeGlobal, pa::kElementMain};
    ASSERT_EQ(pa::add_property_listener(pa::kSystemObject, devices, stuck_listener, &gates), 0);
    auto created = hal::DeviceMonitor::create();
    ASSERT_TRUE(created.has_value());
    // Kept in an optional so the monitor can be destroyed in the middle of the test, while the
    // thread is still held.
    std::optional<hal::DeviceMonitor> monitor;
    monitor.emplace(std::move(*created));
    virt::add_device({});
    inside.wait();  // the notification thread is now held by the other listener

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(monitor->teardown().has_value());
    EXPECT_EQ(pa::remove_property_listener(pa::kSystemObject, devices, stuck_listener, &gates), 0);
    // Far below the two seconds teardown allows a running callback: the monitor's own gate is
    // empty, so there is nothing to wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    monitor.reset();  // the watch is freed while the thread is still stuck
    leave.count_down();
    virt::add_device({});  // the thread goes on and finds nobody registered
    // The latches are locals, so the released thread also needs this time to get out of
    // stuck_listener before they go.
    std::this_thread::sleep_for(150ms);
}

TEST_F(Hal, ACallbackStillInsideKeepsTheWatchAlive) {
    std::weak_ptr<hal::Watch> watch;
    // Declared outside the block so that the callback's entry outlasts the monitor.
    std::optional<gate::Gate::Guard> inside;
    {
        auto monitor = hal::DeviceMonitor::create();
        ASSERT_TRUE(monitor.has_value());
        watch = monitor->watch();
        ASSERT_TRUE(monitor->watch()->gate.try_enter());  // a callback that does not come back
        // try_enter() has already counted the entry; the guard only takes over leaving, which is
        // why the count ends at 0.
        inside.emplace(monitor->watch()->gate);
        const auto t0 = std::chrono::steady_clock::now();
        auto down = monitor->teardown();
        // Teardown waits out its whole limit before it gives up, and the error carries that limit
        // in milliseconds.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
        ASSERT_FALSE(down.has_value());
        EXPECT_EQ(down.error(), status::Error::callback_stuck(2000));
        EXPECT_TRUE(monitor->leaked());
    }
    // The monitor has been destroyed by now, yet after a leak the watch has to stay allocated for
    // the callback still inside.
    ASSERT_FALSE(watch.expired());
    // The callback finally leaves: the memory it touches is still there.
    inside.reset();
    EXPECT_EQ(watch.lock()->gate.inside(), 0);
}

}  // namespace
}  // namespace kelvor::testing
