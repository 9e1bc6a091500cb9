// A device callback that never comes back: the stream refuses to free anything and
// keeps the voice-unit claim for the rest of the process, so this runs on its own.
#include <chrono>
#include <thread>

#include "fixture.hpp"

namespace kelvor::testing {
namespace {

using namespace std::chrono_literals;
using Stuck = VirtualAudio;

TEST_F(Stuck, TeardownWithACallbackInsideFreesNothing) {
    speaker_and_microphone();
    stream::StreamConfig config;
    config.frame = 480;
    std::optional<stream::Stream> s;
    {
        auto opened = stream::Stream::open(config);
        ASSERT_TRUE(opened.has_value());
        s.emplace(std::move(*opened));
    }
    ASSERT_TRUE(s->start().has_value());
    virt::block_call(virt::Call::Render);
    std::thread io([] { virt::advance(480); });  // stuck inside the input callback
    ASSERT_TRUE(virt::wait_blocked(2s));

    const auto t0 = std::chrono::steady_clock::now();
    auto down = s->teardown();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().message(), "a device callback was still running after 2000 ms, so nothing was freed");
    EXPECT_TRUE(s->leaked());
    EXPECT_EQ(virt::live_units(), 1u);  // not disposed
    s.reset();
    EXPECT_TRUE(stream::voice_units_open());  // the claim is never given back

    virt::release();  // the callback finally returns into memory that is still there
    io.join();
    EXPECT_FALSE(stream::Stream::open(config).has_value());
}

}  // namespace
}  // namespace kelvor::testing
