// A local conference over the fake engine: this end's captured audio is fed to the mixer a
// frame per tick, padded with silence and never waiting; the mixer's packets leave from
// each member call's media socket, and only a member's; a member's own pump stands aside
// while the mixer carries it, and gets its audio back when it leaves or the conference
// closes.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/error.hpp"
#include "binding/media/local_conference.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "fake_kelvor.hpp"

namespace local_conference_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake_kelvor::num;

// The microphone chunk of every tick. A test may hold the loop inside a tick, so that
// audio handed over meanwhile is all there at the next one.
struct Ticks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::int16_t>> chunks;
    std::vector<Clock::time_point> when;  // each tick's start
    bool held = false;
    bool waiting = false;

    void record(const std::int16_t* samples, std::size_t n) {
        std::unique_lock lock(mutex);
        when.push_back(Clock::now());
        chunks.emplace_back(samples, samples + n);
        waiting = true;
        changed.notify_all();
        changed.wait_for(lock, 5s, [&] { return !held; });
        waiting = false;
    }
    // Holds the loop in its next tick; the chunks so far, that one included.
    std::size_t hold() {
        std::unique_lock lock(mutex);
        held = true;
        waiting = false;
        changed.wait_for(lock, 5s, [&] { return waiting; });
        return chunks.size();
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    // When tick `index` started, once it has (at most 3 s).
    std::optional<Clock::time_point> startOf(std::size_t index) {
        const auto until = Clock::now() + 3s;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (when.size() > index) return when[index];
            }
            if (Clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
    }
    std::vector<std::vector<std::int16_t>> at(std::size_t from, std::size_t n) {
        const auto until = Clock::now() + 3s;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (chunks.size() >= from + n)
                    return {chunks.begin() + static_cast<std::ptrdiff_t>(from),
                            chunks.begin() + static_cast<std::ptrdiff_t>(from + n)};
            }
            if (Clock::now() > until) return {};
            std::this_thread::sleep_for(5ms);
        }
    }
};

class LocalConferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [this](const fake_kelvor::Call& call) {
            const auto* config = call.out<kelvor_stack_config_t>(0);
            callback_ = config->event_callback;
            box_ = config->event_user_data;
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        fake_kelvor::on("kelvor_account_add", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = 5;
            return 0u;
        });
        fake_kelvor::on("kelvor_call_place", [this](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(3) = ++nextCall_;
            return 0u;
        });
        fake_kelvor::on("kelvor_call_media", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = 700 + call.args.at(1).number;
            return 0u;
        });
        fake_kelvor::on("kelvor_media_info", [](const fake_kelvor::Call& call) {
            auto* info = call.out<kelvor_media_info_t>(1);
            info->sample_rate = 8000;
            info->frame_samples = 160;
            info->frame_ms = 20;
            return 0u;
        });
        fake_kelvor::on("kelvor_local_conference_create", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = 12;
            return 0u;
        });
        fake_kelvor::on("kelvor_local_conference_info", [this](const fake_kelvor::Call& call) {
            auto* info = call.out<kelvor_local_conference_info_t>(1);
            info->local = local_ ? 1 : 0;
            info->sample_rate = 16000;
            info->frame_samples = 320;
            info->members = members_;
            info->talkers = talkers_;
            return 0u;
        });
        fake_kelvor::on("kelvor_local_conference_tick", [this](const fake_kelvor::Call& call) {
            auto* speaker = call.out<std::int16_t>(4);
            for (std::size_t i = 0; i < 100; ++i) speaker[i] = 9;
            *call.out<std::size_t>(6) = 100;
            ticks_.record(call.out<const std::int16_t>(2), call.args.at(3).number);
            return 0u;
        });
    }
    void TearDown() override {
        if (conference_) conference_->close();
        for (auto& c : calls_) c->close();
        if (stack_) stack_->close();
        fake_kelvor::reset();
    }

    std::shared_ptr<Kelvor::LocalConference> conference(bool local = true) {
        local_ = local;
        if (!stack_) makeStack();
        conference_ = Kelvor::LocalConference::create(stack_, 0, local, 16000);
        return conference_;
    }
    void makeStack() {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack_ = KelvorStack::create(o);
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@192.0.2.1";
        a.registrarAddress = "192.0.2.1:5060";
        a.contact = "sip:alice@127.0.0.1:5060";
        alice_ = stack_->addAccount(a);
    }
    std::shared_ptr<Kelvor::Call> call(bool withMedia) {
        if (!stack_) makeStack();
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@192.0.2.1";
        p.mediaHost = "127.0.0.1";
        auto placed = stack_->placeCall(alice_, p);
        if (withMedia) {
            kelvor_event_t e{};
            e.size = sizeof e;
            e.kind = 21;
            e.call = placed->handle();
            callback_(&e, box_);  // media started, as the engine raises it
        }
        calls_.push_back(placed);
        return placed;
    }

    KelvorEventCallback callback_ = nullptr;
    void* box_ = nullptr;
    bool local_ = true;
    std::uint32_t members_ = 0;
    std::uint32_t talkers_ = 0;
    std::uint64_t nextCall_ = 29;
    Ticks ticks_;
    std::shared_ptr<KelvorStack> stack_;
    std::shared_ptr<Kelvor::Account> alice_;
    std::shared_ptr<Kelvor::LocalConference> conference_;
    std::vector<std::shared_ptr<Kelvor::Call>> calls_;
};

std::vector<std::int16_t> ramp(std::size_t from, std::size_t count) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(from + i + 1);
    return out;
}

std::vector<std::int16_t> padded(std::vector<std::int16_t> samples, std::size_t n) {
    samples.resize(n, 0);
    return samples;
}

TEST_F(LocalConferenceTest, EachTickTakesAFrameOfWhatWasCapturedPaddedWithSilence) {
    auto c = conference();
    ASSERT_EQ(c->frameSamples(), 320u);
    struct Row {
        const char* what;
        std::vector<std::vector<std::int16_t>> blocks;  // handed over between two ticks
        std::vector<std::vector<std::int16_t>> chunks;  // the next ticks' microphone
    };
    const Row rows[] = {
        {"a short supply is used at once", {ramp(0, 100)}, {padded(ramp(0, 100), 320), std::vector<std::int16_t>(320)}},
        {"nothing is a frame of silence", {}, {std::vector<std::int16_t>(320)}},
        {"blocks are cut in order", {ramp(0, 250), ramp(250, 150)},
         {ramp(0, 320), padded(ramp(320, 80), 320), std::vector<std::int16_t>(320)}},
    };
    for (const auto& row : rows) {
        const std::size_t next = ticks_.hold();
        for (const auto& b : row.blocks) c->sendAudio(b);
        ticks_.release();
        EXPECT_EQ(ticks_.at(next, row.chunks.size()), row.chunks) << row.what;
    }
    // A flood keeps only the newest 200 ms.
    const std::size_t next = ticks_.hold();
    c->sendAudio(ramp(0, 16000));
    ticks_.release();
    EXPECT_EQ(ticks_.at(next, 1), (std::vector<std::vector<std::int16_t>>{ramp(16000 - 3200, 320)}));
    EXPECT_EQ(c->droppedSamples(), 16000u - 3200u);
}

// The ticks keep the members' clock: ticks a moment of scheduling made late are made up at
// once (two ticks back to back, where the schedule would space them about a period apart), and a
// stall of many periods starts a new schedule rather than a burst. The loop is held inside
// one tick for the delay of each row.
TEST_F(LocalConferenceTest, TicksLateByAMomentAreMadeUpAndALongStallStartsANewSchedule) {
    auto c = conference();
    struct Row {
        const char* what;
        std::chrono::milliseconds held;
        bool madeUp;
    };
    const Row rows[] = {
        {"two periods late: made up", 40ms, true},
        {"ten periods late: a new schedule", 200ms, false},
    };
    // On schedule the second tick after the release comes a period after the loop saw the
    // release, never sooner; made up, it comes at once. A busy machine can only delay it, so
    // each row stalls three times and keeps the shortest wait.
    for (const auto& row : rows) {
        std::optional<Clock::duration> shortest;
        for (int stall = 0; stall < 3; ++stall) {
            const std::size_t held = ticks_.hold() - 1;
            std::this_thread::sleep_for(row.held);
            const auto released = Clock::now();
            ticks_.release();
            const auto second = ticks_.startOf(held + 2);
            ASSERT_TRUE(second) << row.what;
            shortest = std::min(shortest.value_or(*second - released), *second - released);
        }
        EXPECT_EQ(*shortest < Kelvor::LocalConference::tickPeriod * 3 / 4, row.madeUp)
            << row.what << ": the second tick came " << std::chrono::duration_cast<std::chrono::microseconds>(*shortest).count()
            << " us after the release";
    }
}

// This end's audio after a stall: the host's capture hands frames over from inside each tick,
// at exactly the mixer's pace, so what waits after a tick is the lag alone. A stall's backlog
// (eight frames arriving at once) is dropped frame by frame until each tick mixes the frame
// captured just before it; blocks of a few frames, a lead that runs out within each block,
// lose nothing. Each captured frame is its number in every sample.
TEST_F(LocalConferenceTest, ABacklogLeftByAStallIsCaughtUpAndBlocksOfAFewFramesLoseNothing) {
    struct Row {
        const char* what;
        std::size_t (*framesAt)(std::size_t tick);  // handed over during that tick
        bool caughtUp;                              // else: every frame is mixed, in order
    };
    const Row rows[] = {
        {"a stall's backlog of eight frames", [](std::size_t t) -> std::size_t { return t == 2 ? 9 : 1; }, true},
        {"blocks of three frames", [](std::size_t t) -> std::size_t { return t % 3 == 0 ? 3 : 0; }, false},
        {"a block of five frames", [](std::size_t t) -> std::size_t { return t % 5 == 0 ? 5 : 0; }, false},
    };
    constexpr std::size_t kTicks = 40;
    for (const auto& row : rows) {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::int16_t> mixed;     // the frame each tick mixed (0: silence)
        std::vector<std::int16_t> captured;  // the newest frame handed over before each tick
        std::atomic<Kelvor::LocalConference*> running{nullptr};
        std::int16_t next = 1;
        fake_kelvor::on("kelvor_local_conference_tick", [&](const fake_kelvor::Call& call) {
            const auto* mic = call.out<const std::int16_t>(2);
            auto* conference = running.load();
            if (conference == nullptr) return 0u;
            std::lock_guard lock(mutex);
            if (mixed.size() >= kTicks) return 0u;
            mixed.push_back(mic[0]);
            captured.push_back(static_cast<std::int16_t>(next - 1));
            for (std::size_t i = row.framesAt(mixed.size()); i > 0; --i) {
                conference->sendAudio(std::vector<std::int16_t>(320, next++));
            }
            changed.notify_all();
            return 0u;
        });
        auto c = conference();
        running = c.get();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return mixed.size() >= kTicks; })) << row.what;
        }
        c->close();
        conference_.reset();
        // From the first frame on, each tick mixes a later frame than the one before, and never silence.
        const auto first = std::find(mixed.begin(), mixed.end(), std::int16_t{1});
        ASSERT_NE(first, mixed.end()) << row.what;
        std::int16_t last = 0;
        bool skipped = false;
        for (auto it = first; it != mixed.end(); ++it) {
            EXPECT_GT(*it, last) << row.what << ": tick " << (it - mixed.begin());
            skipped = skipped || *it > last + 1;
            last = *it;
        }
        EXPECT_EQ(skipped, row.caughtUp) << row.what;
        if (row.caughtUp) {
            // The last ticks each mix the frame handed over in the tick before.
            for (std::size_t t = kTicks - 5; t < kTicks; ++t) EXPECT_EQ(mixed[t], captured[t]) << row.what << ": tick " << t;
        }
    }
}

TEST_F(LocalConferenceTest, ThisEndHearsTheMixOnlyWhenItTakesPart) {
    for (const bool local : {true, false}) {
        auto c = conference(local);
        auto frames = c->frames();
        const auto frame = frames.next(1s);
        if (local) {
            ASSERT_TRUE(frame);
            EXPECT_EQ(*frame, std::vector<std::int16_t>(100, 9));
        } else {
            EXPECT_FALSE(frame) << "a conference without this end published a frame";
        }
        c->close();
        EXPECT_FALSE(c->ticking());
        EXPECT_TRUE(c->frames().ended());
    }
    EXPECT_EQ(fake_kelvor::made().at(0).name, "kelvor_stack_create");
    EXPECT_EQ(fake_kelvor::count("kelvor_local_conference_destroy"), 2u);
}

TEST_F(LocalConferenceTest, PacketsLeaveFromEachMembersMediaSocketAndOnlyAMembers) {
    Kelvor::UDPSocket far("127.0.0.1", 0);
    const std::string to = far.localAddress();
    auto withMedia = call(true);
    auto withoutMedia = call(false);
    auto outsider = call(true);
    ASSERT_TRUE(withMedia->media());
    ASSERT_FALSE(withoutMedia->media());
    std::atomic<bool> sending{false};
    std::atomic<int> polls{0};
    // Each turn: one packet for every call (the outsider is no member), then nothing.
    const std::uint64_t order[] = {withMedia->handle(), outsider->handle(), withoutMedia->handle()};
    fake_kelvor::on("kelvor_local_conference_poll_transmit", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        if (!sending) return 0;
        const int n = polls++ % 4;
        if (n == 3) return 0;
        auto* packet = c.out<kelvor_media_packet_t>(2);
        const std::string body = "to " + std::to_string(order[n]);
        std::memcpy(packet->data, body.data(), body.size());
        packet->len = body.size();
        std::memcpy(packet->destination, to.data(), to.size());
        packet->destination_len = to.size();
        packet->protocol = 3;  // never looked at: conference packets are datagrams
        *c.out<std::uint64_t>(1) = order[n];
        return 0;
    });
    auto c = conference();
    c->add(withMedia);
    c->add(withoutMedia);
    EXPECT_TRUE(withMedia->media()->carriedByConference());
    EXPECT_FALSE(outsider->media()->carriedByConference());
    sending = true;
    std::map<std::string, std::string> from;  // body -> source
    for (int i = 0; i < 12; ++i) {
        pollfd p{far.fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) break;
        if (auto d = far.receive(2048)) from[d->data] = d->from;
    }
    EXPECT_EQ(from["to " + std::to_string(withMedia->handle())], withMedia->mediaAddress());
    EXPECT_EQ(from["to " + std::to_string(withoutMedia->handle())], withoutMedia->mediaAddress());
    EXPECT_EQ(from.count("to " + std::to_string(outsider->handle())), 0u) << "a packet for no member left";

    c->remove(withMedia);
    EXPECT_FALSE(withMedia->media()->carriedByConference());
    // A refused add leaves the call's pump as it was.
    fake_kelvor::on("kelvor_local_conference_add",
                    [](const fake_kelvor::Call&) { return fake_kelvor::refuse(7, "the conference is full"); });
    EXPECT_THROW(c->add(outsider), KelvorError);
    EXPECT_FALSE(outsider->media()->carriedByConference());
    EXPECT_THROW(c->add(withMedia), KelvorError);
    EXPECT_FALSE(withMedia->media()->carriedByConference());
    fake_kelvor::on("kelvor_local_conference_add", [](const fake_kelvor::Call&) { return 0u; });
    c->add(outsider);
    c->close();
    c->close();
    EXPECT_FALSE(outsider->media()->carriedByConference()) << "a member stayed silent after the conference closed";
    EXPECT_EQ(fake_kelvor::count("kelvor_local_conference_destroy"), 1u);
}

TEST_F(LocalConferenceTest, MembersTalkersAndThisEndsControlsAreReadAndSetThroughTheConference) {
    auto c = conference();
    c->setMuted(nullptr, KelvorAudioDirection::input, true);
    auto member = call(false);
    c->setGain(member.get(), KelvorAudioDirection::output, 512);
    const auto made = fake_kelvor::made();
    std::vector<std::vector<fake_kelvor::Arg>> controls;
    for (const auto& m : made) {
        if (m.name == "kelvor_local_conference_set_muted" || m.name == "kelvor_local_conference_set_gain")
            controls.push_back(m.args);
    }
    EXPECT_EQ(controls, (std::vector<std::vector<fake_kelvor::Arg>>{{num(12), num(12), num(1), num(1)},
                                                                    {num(12), num(member->handle()), num(2), num(512)}}));

    talkers_ = 3;
    fake_kelvor::on("kelvor_local_conference_talker_at", [](const fake_kelvor::Call& c) -> std::uint32_t {
        if (c.args.at(1).number == 1) return fake_kelvor::refuse(1, "only one talks now");
        *c.out<std::uint64_t>(2) = 30;
        return 0;
    });
    EXPECT_EQ(c->talkers(), (std::vector<std::uint64_t>{30}));

    members_ = 2;
    std::atomic<int> busy{0};
    fake_kelvor::on("kelvor_local_conference_member_at", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        if (busy++ == 0) return fake_kelvor::refuse(6, "busy");  // waited out
        auto* r = c.out<kelvor_local_conference_member_t>(2);
        const auto i = c.args.at(1).number;
        *r = kelvor_local_conference_member_t{r->size, i == 0 ? 12u : 30u, i == 0 ? 1u : 0u, 1, 0, 256, 128, 0};
        return 0;
    });
    EXPECT_EQ(c->memberList(), (std::vector<ConferenceMember>{{12, true, true, false, 256, 128},
                                                              {30, false, true, false, 256, 128}}));

    c->record("/tmp/conference.ogg", KelvorRecordingFormat::oggOpus, 48000);
    std::optional<kelvor_recording_options_t> options;
    for (const auto& m : fake_kelvor::made()) {
        if (m.name == "kelvor_local_conference_record_start") {
            EXPECT_EQ(m.args.at(1), fake_kelvor::text("/tmp/conference.ogg"));
        }
    }
    fake_kelvor::on("kelvor_local_conference_record_start", [&](const fake_kelvor::Call& c) {
        options = *c.out<const kelvor_recording_options_t>(2);
        return 0u;
    });
    c->record("/tmp/conference.wav", KelvorRecordingFormat::wav, 0);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->layout, 0u) << "a conference recording is one mix";
    EXPECT_EQ(options->format, 0u);
}

}  // namespace local_conference_test
