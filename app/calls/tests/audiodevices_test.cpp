// The device side of call control: the system's device list read through the audio layer's
// virtual driver, the orderings and picks made from it, volumes as engine gains, and the
// adapter's publishing, selection and debounced device changes over a fake device list.
#include "calls/audiodevices.hpp"

#include "audio/virtual.hpp"
#include "calls/tests/handclock.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace audiodevices_test {

namespace virt = platform::audio::virt;
using namespace std::chrono_literals;

TEST(AudioGain, PercentToGainToEngineUnits) {
    const std::pair<int, double> volumes[] = {{-5, 0.0}, {0, 0.0},  {25, 0.5},   {50, 1.0},
                                              {75, 2.5}, {100, 4.0}, {150, 4.0}, {51, 1.06}};
    for (const auto& [percent, gain] : volumes) EXPECT_NEAR(volumeGain(percent), gain, 1e-6) << percent;
    const std::pair<double, std::uint32_t> units[] = {
        {-0.5, 0}, {0.0, 0}, {std::nan(""), 0}, {1.0, 256}, {1.003, 257}, {0.5, 128}, {4.0, 1024}, {1e9, 4096},
    };
    for (const auto& [gain, want] : units) EXPECT_EQ(engineGainUnits(gain), want) << gain;
}

TEST(AudioDeviceOrder, DefaultFirstAndFirstReal) {
    const QList<AudioDevice> list{{1, "A", 1, 0}, {2, "B", 1, 0}, {3, "C", 1, 0}};
    EXPECT_EQ(defaultFirst(list, 3), (QList<AudioDevice>{list[2], list[0], list[1]}));
    EXPECT_EQ(defaultFirst(list, std::nullopt), list);
    EXPECT_EQ(defaultFirst(list, 9), list);

    const QString longName = QString(63, u'x');
    const struct {
        const char* name;
        QList<AudioDevice> devices;
        QStringList virtualNames;
        std::optional<int> picked;
    } rows[] = {
        {"skips a virtual name", list, {"A"}, 2},
        {"every device virtual gives the first", list, {"A", "B", "C"}, 1},
        {"empty list", {}, {"A"}, std::nullopt},
        {"a long name cut short of a virtual one", {{7, longName, 1, 0}, {8, "D", 1, 0}}, {longName + "yz"}, 8},
        {"a short name is not a prefix match", {{7, "A", 1, 0}, {8, "D", 1, 0}}, {"AB"}, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto picked = firstReal(row.devices, row.virtualNames);
        EXPECT_EQ(picked ? std::optional(picked->id) : std::nullopt, row.picked);
    }
}

class SystemDevices : public ::testing::Test {
protected:
    void SetUp() override { virt::reset(); }
    void TearDown() override { virt::reset(); }
};

TEST_F(SystemDevices, NamesChannelsDefaultsAndALongNameThroughTheSecondRead) {
    const std::string long300(300, 'n');
    virt::DeviceSetup mic;
    mic.name = "USB Microphone";
    mic.input_buffers = {1};
    mic.output_buffers = {};
    virt::DeviceSetup speakers;
    speakers.name = long300;
    speakers.output_buffers = {2, 2};
    speakers.transport = platform::audio::fourcc("bltn");
    virt::DeviceSetup dead;
    dead.name = "Dead";
    dead.output_buffers = {};
    virt::DeviceSetup nameless;
    nameless.name = std::nullopt;
    nameless.input_buffers = {2};
    const auto micId = virt::add_device(mic);
    const auto speakersId = virt::add_device(speakers);
    const auto deadId = virt::add_device(dead);
    const auto namelessId = virt::add_device(nameless);
    virt::set_default(false, micId);
    virt::set_default(true, speakersId);
    virt::set_alive(deadId, false);

    const auto read = readSystemAudioDevices();
    ASSERT_TRUE(read.has_value()) << read.error().toStdString();
    ASSERT_EQ(read->size(), 4u);
    const auto& d = *read;
    EXPECT_EQ(d[0], (SystemAudioDevice{int(micId), "USB Microphone", 1, 0, true, false, true, platform::audio::fourcc("virt")}));
    EXPECT_EQ(d[1].name.toStdString(), long300);
    EXPECT_EQ(d[1].outputChannels, 4);
    EXPECT_TRUE(d[1].isDefaultOutput);
    EXPECT_FALSE(d[2].isPresent);
    EXPECT_EQ(d[3].id, int(namelessId));
    EXPECT_TRUE(d[3].name.isEmpty());
    EXPECT_EQ(d[3].inputChannels, 2);
    EXPECT_EQ(virtualAudioDeviceNames(d), (QStringList{"USB Microphone", "Dead"}));
}

TEST_F(SystemDevices, AnUnreadableListIsAnError) {
    virt::add_device({});
    virt::fail_property(platform::audio::kSystemObject, platform::audio::kDevices, -5);
    EXPECT_FALSE(readSystemAudioDevices().has_value());
}

// ---- the adapter's device side, over a device list the test sets

class KelvorDevicesTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        clock = std::make_shared<testsupport::HandClock>();
        KelvorEnvironment env = KelvorEnvironment::system();
        env.scheduler = clock;
        env.resolveHostIPv4 = [](const std::string&) { return std::vector<std::string>{}; };
        env.localIPv4 = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        manager = std::make_unique<KelvorManager>(settings.get(), env);
        manager->setCommandHooks(nullptr);
        manager->setAudioDeviceSource([this]() -> std::expected<std::vector<SystemAudioDevice>, QString> {
            ++reads;
            if (failing) return std::unexpected(QStringLiteral("gone"));
            return devices;
        });
        ASSERT_TRUE(manager->initialize().has_value());
    }
    void TearDown() override { manager.reset(); }

    static SystemAudioDevice device(int id, const char* name, int in, int out) {
        return SystemAudioDevice{id, name, in, out, false, false, true, 0};
    }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::shared_ptr<testsupport::HandClock> clock;
    std::vector<SystemAudioDevice> devices;
    bool failing = false;
    int reads = 0;
    std::unique_ptr<KelvorManager> manager;
};

TEST_F(KelvorDevicesTest, TheListKeepsPresentDevicesWithChannelsAndPutsTheDefaultsFirst) {
    testsupport::LogCapture log;
    devices = {device(1, "Mic A", 1, 0), device(2, "Mic B", 1, 0), device(3, "Speakers", 0, 2),
               device(4, "Headset", 1, 1), device(5, "Loopback", 0, 0)};
    devices[1].isDefaultInput = true;
    devices[3].isPresent = false;
    devices[2].isDefaultOutput = true;
    manager->refreshAudioDevices();
    QList<int> ids;
    for (const auto& d : manager->audioDevices()) ids << d.id;
    EXPECT_EQ(ids, (QList<int>{1, 2, 3}));
    EXPECT_EQ(manager->inputDevices().first().id, 2);
    EXPECT_EQ(manager->outputDevices().first().id, 3);
    EXPECT_TRUE(log.contains(QStringLiteral("[Audio] Filtered out 1 dead device(s) (0 in + 0 out): [5] Loopback")));

    // A failed read leaves everything as it was.
    failing = true;
    manager->refreshAudioDevices();
    EXPECT_EQ(manager->audioDevices().size(), 3);
    EXPECT_TRUE(log.contains(QStringLiteral("[Audio] KELVOR device list failed: gone")));
}

TEST_F(KelvorDevicesTest, TheChosenDevicesArePublishedAndAnUnknownIdLeavesItsSelection) {
    devices = {device(1, "Mic", 1, 0), device(3, "Speakers", 0, 2)};
    manager->refreshAudioDevices();
    manager->setAudioDevices(1, 3);
    EXPECT_EQ(manager->selectedInputDevice(), QStringLiteral("Mic"));
    EXPECT_EQ(manager->selectedOutputDevice(), QStringLiteral("Speakers"));
    ASSERT_TRUE(manager->chosenInputDevice());
    EXPECT_EQ(manager->chosenInputDevice()->id, 1);
    EXPECT_EQ(manager->chosenOutputDevice()->id, 3);

    manager->setAudioDevices(99, 1);  // an input gone, an output that has no output channel
    EXPECT_EQ(manager->selectedInputDevice(), QStringLiteral("Mic"));
    EXPECT_EQ(manager->selectedOutputDevice(), QStringLiteral("Speakers"));
    EXPECT_FALSE(manager->chosenInputDevice());
    EXPECT_FALSE(manager->chosenOutputDevice());
}

TEST_F(KelvorDevicesTest, ABurstOfChangesRefreshesOnceAfterTheLast) {
    devices = {device(1, "Mic", 1, 0), device(3, "Speakers", 0, 2)};
    const int before = reads;  // the start read the list once
    for (int i = 0; i < 3; ++i) {
        manager->handleAudioDeviceChange();
        clock->advance(500ms);
    }
    EXPECT_EQ(reads, before);
    clock->advance(999ms);
    EXPECT_EQ(reads, before);
    clock->advance(1ms);
    EXPECT_GT(reads, before);
    const int afterOne = reads;
    clock->advance(10s);
    EXPECT_EQ(reads, afterOne);
    EXPECT_EQ(manager->audioDevices().size(), 2);
}

TEST_F(KelvorDevicesTest, AChangeDuringACallWaitsForTheLastCallToEnd) {
    testsupport::LogCapture log;
    devices = {device(1, "Mic", 1, 0), device(3, "Speakers", 0, 2)};
    manager->refreshAudioDevices();
    manager->setAudioDevices(1, 3);

    ActiveCall call;
    call.id = QStringLiteral("C1");
    call.remoteAddress = QStringLiteral("200");
    call.state = CallState::connected;
    call.direction = CallDirection::outgoing;
    manager->setActiveCalls({call});

    // The speakers are unplugged and a headset arrives while the call runs.
    devices = {device(1, "Mic", 1, 0), device(4, "Headset", 1, 1)};
    manager->handleAudioDeviceChange();
    clock->advance(KelvorManager::audioHotplugDebounce);
    EXPECT_TRUE(manager->audioHotplugRefreshPending());
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[Audio] Active call — leaving the live audio binding alone (manual switch from Settings still works)")));
    EXPECT_EQ(manager->selectedOutputDevice(), QStringLiteral("Speakers"));

    manager->endCall(call.id, 200, QStringLiteral("BYE"));
    EXPECT_FALSE(manager->audioHotplugRefreshPending());
    EXPECT_TRUE(log.contains(QStringLiteral("[Audio] Last call ended — replaying deferred hotplug refresh")));
    // The chosen output is gone: the first real output takes its place.
    EXPECT_EQ(manager->selectedInputDevice(), QStringLiteral("Mic"));
    EXPECT_EQ(manager->selectedOutputDevice(), QStringLiteral("Headset"));
}

TEST_F(KelvorDevicesTest, WithoutAChangeDuringTheCallItsEndRefreshesNothing) {
    devices = {device(1, "Mic", 1, 0), device(3, "Speakers", 0, 2)};
    manager->refreshAudioDevices();
    const int before = reads;
    ActiveCall call;
    call.id = QStringLiteral("C2");
    call.state = CallState::connected;
    manager->setActiveCalls({call});
    manager->endCall(call.id, 200, QStringLiteral("BYE"));
    EXPECT_EQ(reads, before);
}

}  // namespace audiodevices_test
