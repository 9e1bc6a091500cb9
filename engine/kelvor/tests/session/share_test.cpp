/*
 * Tests shared access to one call's media session from several threads and from callbacks inside
 * it. A session sits in a slot, and share objects or a session guard enter that slot for one
 * operation at a time. Through a share, an empty result means the call could not be entered: it is
 * closed, released, or already entered by the same thread. A separate part checks the event
 * outbox, which lists its call in a ready queue shared with other calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "kelvor/session/session_share.hpp"

namespace kelvor::session_test {
namespace {

using codec::Codec;

// The returned pointer is the slot's only owner at first, so a test can end the call's life by
// resetting it.
std::shared_ptr<share::Slot> slot_with(std::unique_ptr<MediaSession> s) {
    auto slot = std::make_shared<share::Slot>();
    slot->session = std::move(s);
    return slot;
}

// An echo processor that calls back into media from inside the capture path.
struct Reentrant : session::EchoProcessor {
    SessionShare same;
    SessionShare other;
    // Starts as a value that no codec here reports, so an empty result afterwards shows that
    // process ran and was turned away.
    std::optional<std::uint32_t> same_rate{123};
    std::optional<std::uint32_t> other_rate;
    Reentrant(SessionShare a, SessionShare b) : same(std::move(a)), other(std::move(b)) {}
    std::size_t frame_capacity() const override { return 160; }
    void process(std::span<std::int16_t>, std::span<const std::int16_t>) override {
        same_rate = same.sample_rate();
        other_rate = other.sample_rate();
    }
    void reset() override {}
};

TEST(SessionShare, ReentryIsGoneForTheSameCallAndWorksForAnother) {
    auto a = slot_with(make(plan_for(Codec::Pcmu)));
    auto b = slot_with(make(plan_for(Codec::G722), Codec::G722));
    auto processor = std::make_unique<Reentrant>(SessionShare(a), SessionShare(b));
    // Ownership moves into the session below; this pointer stays good as long as slot a keeps that
    // session.
    Reentrant* seen = processor.get();
    a->session->media()->attach_processor(std::move(processor));
    SessionShare share(a);
    const std::vector<std::int16_t> frame(160, 100);
    auto out = share.capture(frame, at_ms(0));
    ASSERT_TRUE(out);
    // The capture already holds slot a on this thread, so the inner call comes back empty instead
    // of deadlocking.
    EXPECT_EQ(seen->same_rate, std::nullopt);
    // Slot b is free, so G722 reports its 16 kHz audio rate, not the 8000 of its RTP clock.
    EXPECT_EQ(seen->other_rate, 16000u);
    // The guard was left: the same thread may enter again afterwards.
    EXPECT_EQ(share.sample_rate(), 8000u);
}

TEST(SessionShare, SinkRunsAfterTheLockAndMayReachTheSameCall) {
    auto a = slot_with(make(plan_for(Codec::Pcmu)));
    SessionShare share(a);
    const auto frame = tone(160, 1000, 8000, 0);
    std::optional<std::uint32_t> inside;
    std::size_t length = 0;
    ASSERT_TRUE(share.capture_each(frame, at_ms(0), [&](const OwnedDatagram& d) {
        length = d.bytes.size();
        inside = share.frame_samples();
    }));
    // A 12-byte RTP header plus 160 PCMU samples at one byte each.
    EXPECT_EQ(length, 172u);
    EXPECT_EQ(inside, 160u);
}

TEST(SessionShare, GoneAfterReleaseOrEndAndRenderDelayBounds) {
    auto a = slot_with(make(plan_for(Codec::Pcmu)));
    SessionShare share(a);
    EXPECT_TRUE(share.set_render_delay(Duration::from_millis(500)));
    EXPECT_TRUE(share.set_render_delay(Duration::from_millis(501)));  // taken as a call, ignored as a value
    {
        // The braces drop the lock before the share is asked again, so the empty answer comes from
        // closed alone.
        auto lock = share::lock(*a);
        a->closed = true;
    }
    EXPECT_EQ(share.sample_rate(), std::nullopt);
    a->closed = false;
    EXPECT_EQ(share.sample_rate(), 8000u);
    // The share does not keep the slot alive: with the last owner gone it answers empty.
    a.reset();
    EXPECT_EQ(share.sample_rate(), std::nullopt);
    std::vector<std::int16_t> out(160);
    EXPECT_EQ(share.playback(out), std::nullopt);
}

TEST(SessionShare, OutboxRaisesTheCallOnceUntilDrained) {
    auto ready = std::make_shared<share::Ready>();
    share::Outbox a, b;
    a.call = CallHandle{1};
    b.call = CallHandle{2};
    a.ready = b.ready = ready;
    for (int i = 0; i < 3; ++i) {
        a.raise(MediaEvent{MediaEvent::Unjoined{}});
        b.raise(MediaEvent{MediaEvent::Unjoined{}});
    }
    EXPECT_EQ(ready->size(), 2u);
    EXPECT_EQ(a.drain().size(), 3u);
    // The engine took the call's turn; the next event raises it again, once.
    EXPECT_EQ(ready->take(), a.call);
    a.raise(MediaEvent{MediaEvent::Unjoined{}});
    a.raise(MediaEvent{MediaEvent::Unjoined{}});
    // The entry for b was never taken and a is back once, which makes two.
    EXPECT_EQ(ready->size(), 2u);
    // Flooded: the oldest go, the count says how many.
    for (std::size_t i = 0; i < share::Outbox::max_events + 5; ++i) b.raise(MediaEvent{MediaEvent::Unjoined{}});
    // Three undrained events plus max_events + 5 new ones run eight past the cap.
    EXPECT_EQ(b.events.size(), share::Outbox::max_events);
    EXPECT_GT(b.dropped, 0u);
}

// Four threads on one call: capture, playback, receive and the engine's timers.
// Run under the KELVOR_TSAN build to check the slot keeps them apart.
TEST(SessionShare, FourThreadsHammerOneSlot) {
    auto slot = slot_with(make(plan_for(Codec::Pcmu)));
    std::atomic<int> done{0};
    constexpr int rounds = 2000;
    std::thread capture([&] {
        SessionShare share(slot);
        const auto frame = tone(160, 1000, 8000, 0);
        for (int i = 0; i < rounds; ++i) (void)share.capture(frame, at_ms(i * 20u));
        ++done;
    });
    std::thread playback([&] {
        SessionShare share(slot);
        std::vector<std::int16_t> out(160);
        for (int i = 0; i < rounds; ++i) (void)share.playback(out);
        ++done;
    });
    std::thread receive([&] {
        const std::vector<std::uint8_t> payload(160, 0x7F);
        for (int i = 0; i < rounds; ++i) {
            auto p = rtp(static_cast<std::uint16_t>(i), i * 160u, 0, payload);
            auto guard = share::SessionGuard::enter(*slot);
            // Other threads hold the slot at times, so enter has to wait for them rather than
            // refuse.
            ASSERT_TRUE(guard);
            guard->session().media()->receive(p, there, at_ms(i * 20u));
        }
        ++done;
    });
    std::thread timers([&] {
        for (int i = 0; i < rounds; ++i) {
            auto guard = share::SessionGuard::enter(*slot);
            ASSERT_TRUE(guard);
            guard->session().handle_timeout(at_ms(i * 20u));
            (void)guard->session().poll_timeout();
            (void)guard->session().media()->take_events();
        }
        ++done;
    });
    capture.join();
    playback.join();
    receive.join();
    timers.join();
    // A failed ASSERT leaves its thread's lambda before the increment, so four means every thread
    // finished its rounds.
    EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace kelvor::session_test
