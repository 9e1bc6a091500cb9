// Each call's sound card part on the application's own clock (timers on the main thread): a
// call whose media object the host has not made yet when its media starts is looked at again
// until it is there, and a call that stopped is looked at no more.
#include "calls/enginecall.hpp"
#include "calls/kelvorcallaudio.hpp"

#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace kelvorcallaudio_test {

using testsupport::within;

TEST(KelvorCallAudioTest, ACallWhoseMediaIsNotMadeYetIsLookedAtAgainUntilItStops) {
    // The call's record is there but not yet its engine call, so it has no media object: the
    // engine's media event reached the main thread before the host had made it, as it does
    // on a loaded machine when the far end answers while the call is still being placed.
    const auto record = std::make_shared<EngineCall>(nullptr, 0, std::nullopt);
    const auto alive = std::make_shared<std::atomic<bool>>(true);
    int looks = 0;
    KelvorCallAudio::Face face;
    face.device = [](int, int) -> std::shared_ptr<Kelvor::CallAudioDevice> { return nullptr; };
    face.engineCall = [&](const QString&) {
        ++looks;
        return record;
    };
    face.scheduler = KelvorScheduler::system();
    face.alive = alive;
    KelvorCallAudio audio(std::move(face));
    const QString id = QStringLiteral("6ED7F9F0-6B3F-405B-8935-4DE334E40AE5");

    audio.start(id);
    EXPECT_TRUE(within(3000, [&] { return looks >= 4; })) << "the call was looked at " << looks << " time(s)";
    EXPECT_FALSE(audio.of(id));

    // Its end stops the looking: nothing waits for the media of a call that is gone.
    audio.stop(id);
    const int atStop = looks;
    within(300, [] { return false; });
    EXPECT_EQ(looks, atStop) << "a stopped call was looked at again";
}

}  // namespace kelvorcallaudio_test
