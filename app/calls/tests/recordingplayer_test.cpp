// Recording playback over the audio layer's virtual devices, with recordings written to a
// temporary folder, a fake call manager and a hand-moved clock for the position ticker.
#include "calls/recordingplayer.hpp"

#include "audio/virtual.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "calls/tests/handclock.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace recordingplayer_test {

namespace virt = platform::audio::virt;
using namespace std::chrono_literals;

QByteArray wav(int rate, int channels, const std::vector<std::int16_t>& interleaved) {
    QByteArray out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.append(char(v & 0xFF));
        out.append(char(v >> 8));
    };
    const std::uint32_t bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    out.append("RIFF");
    u32(36 + bytes);
    out.append("WAVE");
    out.append("fmt ");
    u32(16);
    u16(1);
    u16(std::uint16_t(channels));
    u32(std::uint32_t(rate));
    u32(std::uint32_t(rate * channels * 2));
    u16(std::uint16_t(channels * 2));
    u16(16);
    out.append("LIST");  // a chunk the reader must step over
    u32(3);
    out.append("abc", 3);
    out.append('\0');
    out.append("data");
    u32(bytes);
    for (auto s : interleaved) u16(std::uint16_t(s));
    return out;
}

class RecordingPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        virt::reset();
        virt::DeviceSetup speakers;
        speakers.name = "Speakers";
        speakers.output_buffers = {1};
        speakers.rate = 8000.0;
        speakersId = virt::add_device(speakers);
        virt::set_default(true, speakersId);
        virt::DeviceSetup headset;
        headset.name = "Headset";
        headset.output_buffers = {1};
        headset.rate = 8000.0;
        headsetId = virt::add_device(headset);
        clock = std::make_shared<testsupport::HandClock>();
        player = std::make_unique<RecordingPlayer>(clock);
        player->reportMissing = [this](const QUrl& url) { missing << url; };
        player->observeCalls(&sip);
        // One second at 8 kHz: sample i is i.
        for (int i = 0; i < 8000; ++i) ramp.push_back(static_cast<std::int16_t>(i));
        a = write("a.wav", wav(8000, 1, ramp));
        b = write("b.wav", wav(8000, 1, std::vector<std::int16_t>(4000, 7)));
    }
    void TearDown() override {
        player.reset();
        virt::reset();
    }

    QUrl write(const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return QUrl::fromLocalFile(f.fileName());
    }
    // Lets the device play `frames` samples, then the ticker publish the position.
    void hear(std::uint32_t frames) {
        virt::advance(frames);
        clock->advance(RecordingPlayer::tickInterval);
    }

    QTemporaryDir dir;
    FakeSIPManager sip;
    std::shared_ptr<testsupport::HandClock> clock;
    std::unique_ptr<RecordingPlayer> player;
    QList<QUrl> missing;
    std::vector<std::int16_t> ramp;
    QUrl a, b;
    platform::audio::ObjectId speakersId = 0, headsetId = 0;
};

TEST(RecordingFiles, ReadsMonoAndStereoAndRefusesOtherFormats) {
    QTemporaryDir dir;
    const auto put = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    const auto stereo = readRecording(put("s.wav", wav(16000, 2, {100, 300, -50, -150})));
    ASSERT_TRUE(stereo.has_value()) << stereo.error().toStdString();
    EXPECT_EQ(stereo->rate, 16000.0);
    EXPECT_EQ(stereo->samples, (std::vector<std::int16_t>{200, -100}));
    QByteArray eightBit = wav(8000, 1, {1, 2});
    eightBit[34] = 8;  // bits per sample
    const QByteArray cut = wav(8000, 1, {1, 2, 3}).left(44 + 12 + 2);
    const auto shortData = readRecording(put("cut.wav", cut));
    ASSERT_TRUE(shortData.has_value());
    EXPECT_EQ(shortData->samples.size(), 1u);
    for (const auto& [name, bytes] : {std::pair{"8bit.wav", eightBit}, std::pair{"text.wav", QByteArray("hello")},
                                      std::pair{"empty.wav", QByteArray()}})
        EXPECT_FALSE(readRecording(put(name, bytes)).has_value()) << name;
    EXPECT_FALSE(readRecording(dir.filePath("absent.wav")).has_value());
}

TEST_F(RecordingPlayerTest, AMissingFileIsReportedAndNothingIsLoaded) {
    const QUrl gone = QUrl::fromLocalFile(dir.filePath("gone.wav"));
    player->play(gone);
    EXPECT_EQ(missing, QList<QUrl>{gone});
    EXPECT_TRUE(player->url().isEmpty());
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(virt::live_units(), 0u);

    // A file deleted while paused is reported on resume and unloaded.
    player->play(a);
    player->pause();
    QFile::remove(a.toLocalFile());
    player->resume();
    EXPECT_EQ(missing.size(), 2);
    EXPECT_TRUE(player->url().isEmpty());
}

TEST_F(RecordingPlayerTest, TheRecordingIsHeardOnTheCallOutputDevice) {
    sip.setSelectedOutputDevice(QStringLiteral("Headset"));
    player->play(a);
    ASSERT_TRUE(player->isPlaying());
    EXPECT_EQ(player->device(), int(headsetId));
    EXPECT_DOUBLE_EQ(player->duration(), 1.0);
    hear(800);
    const auto heard = virt::take_recorded(headsetId);
    ASSERT_EQ(heard.size(), 800u);
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), ramp.begin()));
    EXPECT_TRUE(virt::take_recorded(speakersId).empty());
    EXPECT_DOUBLE_EQ(player->position(), 0.1);
}

TEST_F(RecordingPlayerTest, WithoutAKnownCallDeviceTheSystemOutputPlays) {
    testsupport::LogCapture log;
    player->play(a);
    EXPECT_EQ(player->device(), int(speakersId));
    EXPECT_TRUE(log.contains(
        QStringLiteral("[RecordingPlayer] Call output device '' not found — using the system output")));
}

TEST_F(RecordingPlayerTest, ToggleSeekAndTheEndOfTheFile) {
    player->play(a);
    hear(4000);
    EXPECT_DOUBLE_EQ(player->position(), 0.5);
    player->toggle(a);  // pauses, keeping the position
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(virt::live_units(), 0u);
    EXPECT_DOUBLE_EQ(player->position(), 0.5);
    player->toggle(a);  // resumes from there
    ASSERT_TRUE(player->isPlaying());
    hear(800);
    const auto heard = virt::take_recorded(speakersId);
    ASSERT_GE(heard.size(), 800u);
    EXPECT_EQ(heard[heard.size() - 800], 4000);

    const struct {
        double to;
        double position;
    } seeks[] = {{-3, 0.0}, {0.25, 0.25}, {9, 1.0}};
    player->pause();
    for (const auto& s : seeks) {
        player->seek(s.to);
        EXPECT_DOUBLE_EQ(player->position(), s.position) << s.to;
    }
    player->resume();  // from the end: from the start
    EXPECT_TRUE(player->isPlaying());
    EXPECT_DOUBLE_EQ(player->position(), 0.0);

    // Played to the end: stopped, at 0, still loaded.
    hear(8000);
    hear(100);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_DOUBLE_EQ(player->position(), 0.0);
    EXPECT_TRUE(player->isCurrent(a));

    // Another file plays from its start.
    player->toggle(b);
    EXPECT_TRUE(player->isCurrent(b));
    EXPECT_DOUBLE_EQ(player->duration(), 0.5);
    EXPECT_TRUE(player->isPlaying());
}

TEST_F(RecordingPlayerTest, ACallComingInOrEndingPausesPlayback) {
    testsupport::LogCapture log;
    ActiveCall c;
    c.id = QStringLiteral("c1");
    c.state = CallState::connected;
    sip.setActiveCalls({c});
    player->play(a);
    hear(800);
    // A state change with the same calls does not pause.
    c.state = CallState::held;
    sip.setActiveCalls({c});
    EXPECT_TRUE(player->isPlaying());
    ActiveCall incoming;
    incoming.id = QStringLiteral("c2");
    incoming.state = CallState::incoming;
    sip.setIncomingCall(incoming);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_DOUBLE_EQ(player->position(), 0.1);
    EXPECT_TRUE(log.contains(QStringLiteral("[RecordingPlayer] A call came in or ended — stopping playback")));
    player->resume();
    sip.setIncomingCall(std::nullopt);  // it ended
    EXPECT_FALSE(player->isPlaying());

    // A call that ended, let go of a second later while its recording plays: no pause.
    c.state = CallState::ended;
    sip.setActiveCalls({c});
    player->resume();
    sip.setActiveCalls({});
    EXPECT_TRUE(player->isPlaying()) << "the ended call's leaving paused the playback";
}

}  // namespace recordingplayer_test
