// The saved devices and volumes put into effect on a recording call control.
#include "settings/tests/support.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "settings/models/settingsrecords.hpp"
#include "state/audiodevicememory.hpp"

namespace {

using testsupport::LogCapture;

// The two numbers after a name are the input and output channels; a device with 0 on one side
// cannot serve that side. The two devices named "Desk Phone" have opposite sides, so a match by
// name alone could pick one that does not fit.
const AudioDevice kVirtualMic{1, "Loopback Mic", 2, 0};
const AudioDevice kHeadset{2, "USB Headset", 1, 2};
const AudioDevice kSpeakers{3, "Speakers", 0, 2};
const AudioDevice kHeadsetOutOnly{4, "Desk Phone", 0, 2};
const AudioDevice kHeadsetTwin{5, "USB Headset", 1, 2};
const AudioDevice kDeskMic{6, "Desk Phone", 1, 0};

// The fallback is the first device that has channels on the wanted side and is not in the list of
// virtual names: with ids 1 and 2 offering input, 1 is virtual and 2 is taken. A volume from 0 to
// 1 becomes a whole percentage with the rest cut off, so 0.999 gives 99; NaN gives 0.
TEST(SavedAudioDevicesTest, NamesMapToIdsWithTheFirstRealDeviceAsFallback) {
    struct Case {
        const char* what;
        QList<AudioDevice> devices;
        QString input, output;
        float inVolume, outVolume;
        QStringList expectedCalls;
        QString inputLine;
    } cases[] = {
        {"default skips a virtual device listed first", {kVirtualMic, kHeadset, kSpeakers}, "default", "default", 0.5f, 1.0f,
         {"refreshAudioDevices", "setAudioDevices 2 2", "setInputVolume 50", "setOutputVolume 100"},
         "[AudioRestore] Input device is 'default' — using first input device (ID: 2)"},
        {"an output-only device of that name is passed over", {kHeadset, kHeadsetOutOnly, kSpeakers}, "Desk Phone", "Speakers",
         0.999f, 0.25f, {"refreshAudioDevices", "setAudioDevices 2 3", "setInputVolume 99", "setOutputVolume 25"},
         " Saved input device 'Desk Phone' not found — using default (ID: 2)"},
        {"the first of two same-named devices with channels wins", {kSpeakers, kHeadset, kHeadsetTwin}, "USB Headset",
         "USB Headset", 0.5f, 0.5f, {"refreshAudioDevices", "setAudioDevices 2 2", "setInputVolume 50", "setOutputVolume 50"},
         "Found saved input device: USB Headset (ID: 2)"},
        {"names match exactly, letter case included", {kHeadset, kDeskMic}, "usb headset", "Desk Phone", 0.5f, 0.5f,
         {"refreshAudioDevices", "setAudioDevices 2 2", "setInputVolume 50", "setOutputVolume 50"},
         " Saved input device 'usb headset' not found — using default (ID: 2)"},
        {"no devices at all: ids 0, volumes still set", {}, "USB Headset", "default", 0.5f, 0.5f,
         {"refreshAudioDevices", "setAudioDevices 0 0", "setInputVolume 50", "setOutputVolume 50"},
         " Saved input device 'USB Headset' not found — using default (ID: 0)"},
        {"volumes outside the model are clamped", {kHeadset}, "default", "default", std::numeric_limits<float>::quiet_NaN(),
         1e30f, {"refreshAudioDevices", "setAudioDevices 2 2", "setInputVolume 0", "setOutputVolume 100"},
         "[AudioRestore] Input device is 'default' — using first input device (ID: 2)"},
    };
    for (const Case& c : cases) {
        // A new fake per case, so `calls` holds the steps of this case alone.
        FakeSIPManager sip;
        sip.setAudioDeviceList(c.devices);
        AudioSettings saved;
        saved.inputDevice = c.input;
        saved.outputDevice = c.output;
        saved.inputVolume = c.inVolume;
        saved.outputVolume = c.outVolume;
        // Capturing starts after the set-up, so the five lines expected below are those of
        // applySavedAudioDevices.
        LogCapture lines;
        audiodevicememory::applySavedAudioDevices(sip, saved, {"Loopback Mic"});
        // The whole list is compared, so the order counts too: refresh the devices, set both ids
        // in one call, then the volumes, even when no device was found.
        EXPECT_EQ(sip.calls, c.expectedCalls) << c.what;
        const QStringList l = lines.lines();
        // Ends the test on any other count, since the indexes up to 4 below could otherwise reach
        // past the end of the list.
        ASSERT_EQ(l.size(), 5) << c.what;
        EXPECT_TRUE(l[0].startsWith("[AudioRestore] Checking saved settings: input='")) << c.what;
        EXPECT_EQ(l[1], c.inputLine) << c.what;
        EXPECT_TRUE(l[3].startsWith("[AudioRestore] Applying devices: input=")) << c.what;
        EXPECT_TRUE(l[4].startsWith("[AudioRestore] Volume applied: input=")) << c.what;
    }
}

}  // namespace
