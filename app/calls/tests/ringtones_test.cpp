// Ringing through the audio layer's virtual devices with a hand-moved clock: the looped
// named sound at the user's volume, the beep every 2 s for a missing sound, the attention
// request, the preview, and the stored choice.
#include "calls/ringtones.hpp"

#include "audio/virtual.hpp"
#include "calls/tests/handclock.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QSettings>

namespace ringtones_test {

namespace virt = platform::audio::virt;
using namespace std::chrono_literals;

class RingtonesTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        virt::reset();
        virt::DeviceSetup speakers;
        speakers.name = "Speakers";
        speakers.output_buffers = {1};
        speakersId = virt::add_device(speakers);
        virt::set_default(true, speakersId);
        virt::DeviceSetup headset;
        headset.name = "Headset";
        headset.output_buffers = {1};
        headsetId = virt::add_device(headset);
        clock = std::make_shared<testsupport::HandClock>();
        ringer = std::make_unique<RingtoneManager>(clock);
        for (int i = 0; i < 100; ++i) tone.samples.push_back(static_cast<std::int16_t>(100 * (i + 1)));
        tone.rate = 48000;
        ringer->findSound = [this](const QString& name) -> std::optional<NamedSound> {
            asked << name;
            if (name == u"Basso") return std::nullopt;  // this system lacks it
            return tone;
        };
        ringer->beep = [this] { ++beeps; };
        ringer->requestAttention = [this](bool critical) {
            attention << critical;
            return 41 + static_cast<int>(attention.size());
        };
        ringer->cancelAttention = [this](int id) { cancelled << id; };
    }
    void TearDown() override {
        ringer.reset();
        virt::reset();
    }

    std::shared_ptr<testsupport::HandClock> clock;
    std::unique_ptr<RingtoneManager> ringer;
    NamedSound tone;
    QStringList asked;
    int beeps = 0;
    QList<bool> attention;
    QList<int> cancelled;
    platform::audio::ObjectId speakersId = 0, headsetId = 0;
};

TEST_F(RingtonesTest, TheNamedSoundLoopsAtTheVolumeOnTheRingingDevice) {
    testsupport::LogCapture log;
    ringer->outputName = [] { return QStringLiteral("Headset"); };
    ringer->setSelectedRingtone(RingtoneType::classic);
    ringer->setVolume(0.5f);
    ringer->playRingtone();
    ringer->playRingtone();  // a second call does not restart it
    EXPECT_TRUE(ringer->isPlaying());
    EXPECT_EQ(asked, QStringList{"Ping"});
    EXPECT_EQ(ringer->device(), int(headsetId));
    EXPECT_EQ(virt::live_units(), 1u);
    virt::advance(250);
    const auto heard = virt::take_recorded(headsetId);
    ASSERT_EQ(heard.size(), 250u);
    for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], 50 * int(i % 100 + 1)) << i;
    EXPECT_EQ(log.lines(), (QStringList{"[Ringtone] Stopped", "[Ringtone] Playing: Ping"}));

    ringer->stopRingtone();
    EXPECT_FALSE(ringer->isPlaying());
    EXPECT_EQ(virt::live_units(), 0u);
}

TEST_F(RingtonesTest, AMissingSoundBeepsEvery2SecondsUntilStopped) {
    testsupport::LogCapture log;
    ringer->setSelectedRingtone(RingtoneType::alert);
    ringer->playRingtone();
    EXPECT_TRUE(ringer->isPlaying());
    EXPECT_TRUE(log.contains(QStringLiteral(" [Ringtone] Sound 'Basso' not found, using system beep")));
    EXPECT_EQ(beeps, 1);
    clock->advance(1999ms);
    EXPECT_EQ(beeps, 1);
    clock->advance(1ms);
    EXPECT_EQ(beeps, 2);
    clock->advance(4s);
    EXPECT_EQ(beeps, 4);
    ringer->stopRingtone();
    clock->advance(10s);
    EXPECT_EQ(beeps, 4);
}

TEST_F(RingtonesTest, VibrateAsksForAttentionAndNoneDoesNothing) {
    ringer->setSelectedRingtone(RingtoneType::vibrate);
    ringer->playRingtone();
    EXPECT_FALSE(ringer->isPlaying());
    EXPECT_EQ(attention, QList<bool>{true});
    EXPECT_EQ(virt::live_units(), 0u);
    ringer->stopRingtone();
    EXPECT_EQ(cancelled, QList<int>{42});

    ringer->setSelectedRingtone(RingtoneType::none);
    ringer->playRingtone();
    EXPECT_FALSE(ringer->isPlaying());
    EXPECT_EQ(virt::live_units(), 0u);
    EXPECT_TRUE(asked.isEmpty());
}

TEST_F(RingtonesTest, APreviewPlaysOnceAndLeavesTheRingingStateAlone) {
    ringer->previewRingtone(RingtoneType::soft);
    EXPECT_FALSE(ringer->isPlaying());
    EXPECT_EQ(asked, QStringList{"Tink"});
    virt::advance(150);
    const auto heard = virt::take_recorded(speakersId);
    ASSERT_EQ(heard.size(), 150u);
    EXPECT_EQ(heard[99], static_cast<std::int16_t>(std::lround(10000 * 0.8)));
    EXPECT_EQ(heard[100], 0);  // not looped
    ringer->previewRingtone(RingtoneType::vibrate);
    EXPECT_EQ(attention, QList<bool>{false});
    ringer->previewRingtone(RingtoneType::alert);  // missing: one beep
    EXPECT_EQ(beeps, 1);
}

TEST_F(RingtonesTest, TheStoredChoiceIsReadOnlyWhenWhole) {
    const struct {
        const char* name;
        QByteArray stored;
        RingtoneType ringtone;
        float volume;
    } rows[] = {
        {"whole", R"({"ringtone":"Digital","volume":0.25})", RingtoneType::digital, 0.25f},
        {"no volume", R"({"ringtone":"Digital"})", RingtoneType::system, 0.8f},
        {"no ringtone", R"({"volume":0.25})", RingtoneType::system, 0.8f},
        {"an unknown ringtone", R"({"ringtone":"Chimes","volume":0.25})", RingtoneType::system, 0.8f},
        {"volume as text", R"({"ringtone":"Digital","volume":"loud"})", RingtoneType::system, 0.8f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
            defaults.setValue(RingtoneManager::settingsKey, row.stored);
        }
        RingtoneManager loaded(clock);
        EXPECT_EQ(loaded.selectedRingtone(), row.ringtone);
        EXPECT_FLOAT_EQ(loaded.volume(), row.volume);
    }
    ringer->setSelectedRingtone(RingtoneType::alert);
    ringer->setVolume(0.3f);
    ringer->saveSettings();
    RingtoneManager again(clock);
    EXPECT_EQ(again.selectedRingtone(), RingtoneType::alert);
    EXPECT_FLOAT_EQ(again.volume(), 0.3f);
}

TEST(BuiltInSounds, EveryRingtoneNameHasASound) {
    for (const auto type : allCases<RingtoneType>()) {
        const QString name = ringtoneSoundName(type);
        if (name.isEmpty()) continue;
        const auto sound = builtInSound(name);
        ASSERT_TRUE(sound) << name.toStdString();
        EXPECT_GT(sound->samples.size(), 1000u);
    }
    EXPECT_FALSE(builtInSound(QStringLiteral("Nope")));
}

}  // namespace ringtones_test
