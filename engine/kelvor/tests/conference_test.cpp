#include <gtest/gtest.h>

#include <mutex>

#include "kelvor/conference/join.hpp"
#include "kelvor/conference/local_conference.hpp"
#include "recording_sinks.hpp"

namespace kelvor::local_conference {
namespace {

using record::testing::MemorySink;
using record::testing::SinkLog;

// A call's media as the session would show it: it says a constant level and
// keeps every frame handed to its capture; one packet per frame.
class FakeCall : public MemberSlot, public MemberMedia {
public:
    FakeCall(std::uint32_t rate, std::size_t frame, std::int16_t says = 0) : rate_(rate), frame_(frame), says_(says) {}

    MemberVisit enter() override {
        struct Hold : VisitHold {
            explicit Hold(std::mutex& m) : lock(m) {}
            std::unique_lock<std::mutex> lock;
        };
        if (ended) return {};
        return MemberVisit{HoldPtr(new Hold(mutex_)), this};
    }
    std::uint32_t codec_rate() const override { return rate_; }
    std::size_t frame_samples() const override { return frame_; }
    std::expected<void, error::MediaError> playback(std::span<std::int16_t> out) override {
        EXPECT_EQ(out.size(), frame_);
        std::fill(out.begin(), out.end(), says_);
        ++played;
        return {};
    }
    std::expected<void, error::MediaError> capture(std::span<const std::int16_t> frame, Instant now,
                                                   std::vector<SentPacket>& out) override {
        EXPECT_EQ(frame.size(), frame_);
        heard.assign(frame.begin(), frame.end());
        last_now = now;
        ++captured;
        if (fail_capture) return std::unexpected(error::MediaError::of(error::MediaError::Kind::NoSuchCall));
        out.push_back(SentPacket{{static_cast<std::uint8_t>(captured)}, {}});
        return {};
    }

    void change_codec(std::uint32_t rate, std::size_t frame) {
        rate_ = rate;
        frame_ = frame;
    }
    void say(std::int16_t v) { says_ = v; }

    bool ended = false;
    bool fail_capture = false;
    int played = 0;
    int captured = 0;
    std::vector<std::int16_t> heard;
    Instant last_now;

private:
    std::mutex mutex_;
    std::uint32_t rate_;
    std::size_t frame_;
    std::int16_t says_;
};

CallHandle h(std::uint64_t v) { return CallHandle{v}; }

std::vector<ConferenceChange> drain(LocalConference& c) {
    std::vector<ConferenceChange> out;
    while (auto ch = c.poll_change()) out.push_back(*ch);
    return out;
}

TEST(ConferenceSetup, CreationAndThisEnd) {
    EXPECT_EQ(LocalConference::create(0, {}, 1).error().message(), "the conference holds 0 members and has no place left");
    EXPECT_EQ(LocalConference::create(1025, {}, 1).error(), error::MediaError::conference_full(1025));
    EXPECT_EQ(LocalConference::create(4, 44100, 1).error(), error::MediaError::conference_incompatible(44100, 0));
    auto c = LocalConference::create(4, 16000, 1);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(drain(*c), (std::vector<ConferenceChange>{{ConferenceChange::Joined{Member::this_end()}}}));
    EXPECT_EQ(c->tick(std::vector<std::int16_t>(160), {}).error().message(),
              "this end's frame in a conference is 320 samples, and 160 were given");
    EXPECT_TRUE(c->tick(std::vector<std::int16_t>(320), {}).has_value());
}

TEST(ConferenceSetup, AddRefusals) {
    auto c = LocalConference::create(2, 8000, 1);
    ASSERT_TRUE(c.has_value());
    auto a = std::make_shared<FakeCall>(8000, 160);
    auto b = std::make_shared<FakeCall>(8000, 160);
    ASSERT_TRUE(c->add(h(1), a).has_value());
    EXPECT_EQ(c->add(h(1), a).error().message(),
              "this call is already in a conference or joined into a pair, which drives it");
    EXPECT_EQ(c->add(h(2), b).error().message(), "the conference holds 2 members and has no place left");
    ASSERT_TRUE(c->remove(h(1)).has_value());
    EXPECT_EQ(c->remove(h(1)).error().message(), "that member is not in the conference");

    auto gone = std::make_shared<FakeCall>(8000, 160);
    gone->ended = true;
    EXPECT_EQ(c->add(h(3), gone).error().message(), "no such call");
    EXPECT_EQ(c->add(h(3), nullptr).error().message(), "no such call");
    auto zero = std::make_shared<FakeCall>(8000, 0);
    EXPECT_EQ(c->add(h(4), zero).error().message(),
              "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 8000 Hz with frames of "
              "0 samples");
    auto odd_rate = std::make_shared<FakeCall>(24000, 480);
    EXPECT_EQ(c->add(h(5), odd_rate).error(), error::MediaError::conference_incompatible(24000, 480));
    auto too_long = std::make_shared<FakeCall>(8000, 640);  // 80 ms
    EXPECT_EQ(c->add(h(6), too_long).error(), error::MediaError::conference_incompatible(8000, 640));
    EXPECT_TRUE(c->add(h(7), std::make_shared<FakeCall>(8000, 240)).has_value());  // 30 ms, seated as 40
}

TEST(ConferenceTick, EachCallHearsTheOthersAndThisEndHearsAll) {
    auto c = LocalConference::create(4, 48000, 1);
    ASSERT_TRUE(c.has_value());
    auto a = std::make_shared<FakeCall>(48000, 960, 1000);
    auto b = std::make_shared<FakeCall>(48000, 480, 2000);  // 10 ms frames: two per tick
    ASSERT_TRUE(c->add(h(1), a).has_value());
    ASSERT_TRUE(c->add(h(2), b).has_value());
    std::vector<std::int16_t> me(960, 300), speaker(960);
    const Instant now{7, 0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->tick(me, now).has_value());
    EXPECT_EQ(a->played, 3);
    EXPECT_EQ(b->played, 6);
    EXPECT_EQ(a->captured, 3);
    EXPECT_EQ(b->captured, 6);
    EXPECT_EQ(a->last_now, now);
    EXPECT_EQ(a->heard[500], 2300);  // B and this end, not A itself
    EXPECT_EQ(b->heard[200], 1300);
    EXPECT_EQ(c->speaker(speaker), 960u);
    EXPECT_EQ(speaker[100], 3000);
    int from_a = 0, from_b = 0;
    while (auto p = c->poll_transmit()) (p->call == h(1) ? from_a : from_b)++;
    EXPECT_EQ(from_a, 3);
    EXPECT_EQ(from_b, 6);
    EXPECT_EQ(c->members(), (std::vector<Member>{Member::this_end(), Member::call(h(1)), Member::call(h(2))}));
}

TEST(ConferenceTick, SpeakerWithoutThisEndIsSilence) {
    auto c = LocalConference::create(4, {}, 1);
    ASSERT_TRUE(c.has_value());
    auto a = std::make_shared<FakeCall>(8000, 160, 5000);
    ASSERT_TRUE(c->add(h(1), a).has_value());
    ASSERT_TRUE(c->tick({}, {}).has_value());
    EXPECT_EQ(a->captured, 1);
    std::vector<std::int16_t> out(100, 7);
    EXPECT_EQ(c->speaker(out), 0u);
    EXPECT_EQ(out, std::vector<std::int16_t>(100, 0));
    EXPECT_EQ(c->gain(Member::this_end(), Direction::In).error().message(), "that member is not in the conference");
}

TEST(ConferenceTick, CallsLeaveWhenTheirMediaEndsOrTheirCodecCannotBeMixed) {
    auto c = LocalConference::create(4, {}, 1);
    ASSERT_TRUE(c.has_value());
    auto ends = std::make_shared<FakeCall>(8000, 160);
    auto dropped = std::make_shared<FakeCall>(8000, 160);
    auto unfit = std::make_shared<FakeCall>(8000, 160);
    ASSERT_TRUE(c->add(h(1), ends).has_value());
    ASSERT_TRUE(c->add(h(2), dropped).has_value());
    ASSERT_TRUE(c->add(h(3), unfit).has_value());
    drain(*c);
    ends->ended = true;
    dropped.reset();
    unfit->change_codec(12000, 240);
    ASSERT_TRUE(c->tick({}, {}).has_value());
    EXPECT_EQ(drain(*c), (std::vector<ConferenceChange>{
                             {ConferenceChange::Left{h(1), DepartureReason::MediaEnded}},
                             {ConferenceChange::Left{h(2), DepartureReason::MediaEnded}},
                             {ConferenceChange::Left{h(3), DepartureReason::CodecChanged}},
                         }));
    EXPECT_TRUE(c->members().empty());
}

TEST(ConferenceTick, ACodecChangeKeepsGainsAndMutes) {
    auto c = LocalConference::create(4, 16000, 1);
    ASSERT_TRUE(c.has_value());
    auto a = std::make_shared<FakeCall>(8000, 160, 4000);
    ASSERT_TRUE(c->add(h(1), a).has_value());
    ASSERT_TRUE(c->set_gain(Member::call(h(1)), Direction::In, 16384).has_value());
    ASSERT_TRUE(c->set_gain(Member::call(h(1)), Direction::Out, 8192).has_value());
    ASSERT_TRUE(c->set_muted(Member::call(h(1)), Direction::Out, true).has_value());
    std::vector<std::int16_t> me(320, 1000);
    ASSERT_TRUE(c->tick(me, {}).has_value());
    drain(*c);
    a->change_codec(16000, 320);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->tick(me, {}).has_value());
    for (const auto& ch : drain(*c)) {  // no Left, no second Joined
        EXPECT_FALSE(std::holds_alternative<ConferenceChange::Left>(ch.value));
        EXPECT_FALSE(std::holds_alternative<ConferenceChange::Joined>(ch.value));
    }
    EXPECT_TRUE(c->contains(h(1)));
    EXPECT_EQ(*c->gain(Member::call(h(1)), Direction::In), 16384u);
    EXPECT_EQ(*c->gain(Member::call(h(1)), Direction::Out), 8192u);
    EXPECT_TRUE(*c->muted(Member::call(h(1)), Direction::Out));
    EXPECT_FALSE(*c->muted(Member::call(h(1)), Direction::In));
    EXPECT_EQ(a->heard.size(), 320u);
    EXPECT_EQ(a->heard[100], 0);  // still muted out
    std::vector<std::int16_t> speaker(320);
    ASSERT_EQ(c->speaker(speaker), 320u);
    EXPECT_EQ(speaker[300], 2000);  // the new 16 kHz frames, at half gain
}

TEST(ConferenceTalkers, EqualLoudnessIsAnnouncedInTheOrderTalkingStarted) {
    auto c = LocalConference::create(4, 8000, 1);
    ASSERT_TRUE(c.has_value());
    auto later = std::make_shared<FakeCall>(8000, 160, 0);
    auto first = std::make_shared<FakeCall>(8000, 160, 0);
    ASSERT_TRUE(c->add(h(1), later).has_value());
    ASSERT_TRUE(c->add(h(2), first).has_value());
    first->say(800);
    std::vector<std::int16_t> quiet(160, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->tick(quiet, {}).has_value());
    later->say(800);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(c->tick(quiet, {}).has_value());
    EXPECT_EQ(c->talkers(), (std::vector<Member>{Member::call(h(2)), Member::call(h(1))}));
    EXPECT_TRUE(*c->is_talking(Member::call(h(1))));
    EXPECT_FALSE(*c->is_talking(Member::this_end()));
    int announced = 0;
    for (const auto& ch : drain(*c)) announced += std::holds_alternative<ConferenceChange::TalkersChanged>(ch.value);
    EXPECT_GE(announced, 2);
    ASSERT_TRUE(c->remove(h(2)).has_value());
    EXPECT_EQ(c->talkers(), (std::vector<Member>{Member::call(h(1))}));
}

TEST(ConferenceQueues, ChangesAndPacketsKeepTheNewest) {
    auto c = LocalConference::create(4, {}, 1);
    ASSERT_TRUE(c.has_value());
    auto a = std::make_shared<FakeCall>(8000, 160);
    // 129 joins and 128 departures: 257 changes.
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(c->add(h(100 + i), a).has_value());
        ASSERT_TRUE(c->remove(h(100 + i)).has_value());
    }
    ASSERT_TRUE(c->add(h(1), a).has_value());
    EXPECT_EQ(c->dropped_changes(), 1u);
    auto changes = drain(*c);
    ASSERT_EQ(changes.size(), 256u);
    EXPECT_EQ(changes.front(), (ConferenceChange{ConferenceChange::Left{h(100), DepartureReason::Removed}}));

    auto fast = std::make_shared<FakeCall>(8000, 40);  // four packets per tick
    ASSERT_TRUE(c->add(h(2), fast).has_value());
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(c->tick({}, {}).has_value());
    EXPECT_EQ(c->dropped_packets(), 300u + 1200u - 1024u);
    std::size_t n = 0;
    while (c->poll_transmit()) ++n;
    EXPECT_EQ(n, 1024u);

    fast->fail_capture = true;  // capture errors are dropped, the call stays
    ASSERT_TRUE(c->tick({}, {}).has_value());
    EXPECT_TRUE(c->contains(h(2)));
    while (auto p = c->poll_transmit()) EXPECT_NE(p->call, h(2));
}

TEST(ConferenceFilters, SaidAndHeardRunInPlace) {
    struct Halve : MemberFilter {
        void said(std::span<std::int16_t> f, std::uint32_t rate) override {
            EXPECT_EQ(rate, 8000u);
            for (auto& v : f) v = static_cast<std::int16_t>(v / 2);
        }
        void heard(std::span<std::int16_t> f, std::uint32_t) override {
            for (auto& v : f) v = static_cast<std::int16_t>(v + 1);
        }
    };
    auto c = LocalConference::create(4, 48000, 1);
    ASSERT_TRUE(c.has_value());
    auto a = std::make_shared<FakeCall>(8000, 160, 4000);
    ASSERT_TRUE(c->add(h(1), a).has_value());
    EXPECT_EQ(c->filter(h(9), std::make_unique<Halve>()).error().message(), "that member is not in the conference");
    ASSERT_TRUE(c->filter(h(1), std::make_unique<Halve>()).has_value());
    std::vector<std::int16_t> me(960, 0), speaker(960);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->tick(me, {}).has_value());
    ASSERT_EQ(c->speaker(speaker), 960u);
    EXPECT_NEAR(speaker[900 * 0 + 500], 2000, 20);
    EXPECT_EQ(a->heard[80], 1);
}

TEST(ConferenceRecording, FiftyTicksRecordOneSecond) {
    for (auto format : {record::Format::Wav, record::Format::OggOpus}) {
        auto c = LocalConference::create(4, {}, 42);
        ASSERT_TRUE(c.has_value());
        auto a = std::make_shared<FakeCall>(8000, 160, 3000);
        auto b = std::make_shared<FakeCall>(48000, 960, 1000);
        ASSERT_TRUE(c->add(h(1), a).has_value());
        ASSERT_TRUE(c->add(h(2), b).has_value());
        auto log = std::make_shared<SinkLog>();
        record::RecordingOptions o;
        o.format = format;
        o.layout = record::Layout::Stereo;
        EXPECT_EQ(c->start_recording(std::make_unique<MemorySink>(log), o).error().message(),
                  "a conference is recorded as one mix, in one channel, not in stereo");
        o.layout = record::Layout::Mixed;
        EXPECT_EQ(c->stop_recording().error().message(), "nothing is being recorded on this call");
        ASSERT_TRUE(c->start_recording(std::make_unique<MemorySink>(log), o).has_value());
        EXPECT_EQ(c->start_recording(std::make_unique<MemorySink>(std::make_shared<SinkLog>()), o).error().message(),
                  "this call is already being recorded");
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(c->tick({}, {}).has_value());
        EXPECT_EQ(c->recorded(), (Duration{1, 0}));
        ASSERT_TRUE(c->stop_recording().has_value());
        EXPECT_TRUE(log->released);
        EXPECT_FALSE(c->recorded().has_value());
        if (format == record::Format::Wav) {
            EXPECT_EQ(record::testing::le32(&log->bytes[76]), 32000u);  // 16 kHz mono
            EXPECT_NEAR(record::testing::le16s(&log->bytes[80 + 2 * 15000]), 4000, 40);  // the whole mix
        }
    }
}

TEST(ConferenceRecording, AFailingSinkStopsTheRecordingOnce) {
    auto c = LocalConference::create(4, 16000, 1);
    ASSERT_TRUE(c.has_value());
    auto log = std::make_shared<SinkLog>();
    record::RecordingOptions o;
    o.checkpoint_interval = Duration::from_millis(100);
    ASSERT_TRUE(c->start_recording(std::make_unique<MemorySink>(log, 5), o).has_value());
    drain(*c);
    std::vector<std::int16_t> me(320, 100);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(c->tick(me, {}).has_value());
    int failed = 0;
    for (const auto& ch : drain(*c)) {
        if (auto* f = std::get_if<ConferenceChange::RecordingFailed>(&ch.value)) {
            ++failed;
            EXPECT_EQ(f->error.message(), "recording: no storage space");
        }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(log->released);
    EXPECT_FALSE(c->recorded().has_value());
    EXPECT_TRUE(c->start_recording(std::make_unique<MemorySink>(std::make_shared<SinkLog>()), o).has_value());
}

class FakeMedia : public MemberMedia {
public:
    FakeMedia(std::int16_t says, std::vector<int>& order, int name) : says_(says), order_(order), name_(name) {}
    std::uint32_t codec_rate() const override { return 8000; }
    std::size_t frame_samples() const override { return 4; }
    std::expected<void, error::MediaError> playback(std::span<std::int16_t> out) override {
        std::fill(out.begin(), out.end(), says_);
        return {};
    }
    std::expected<void, error::MediaError> capture(std::span<const std::int16_t> frame, Instant,
                                                   std::vector<SentPacket>& out) override {
        order_.push_back(name_);
        sent.assign(frame.begin(), frame.end());
        if (fail) return std::unexpected(error::MediaError::of(error::MediaError::Kind::NoSuchCall));
        out.push_back(SentPacket{{static_cast<std::uint8_t>(name_)}, {}});
        return {};
    }
    std::vector<std::int16_t> sent;
    bool fail = false;

private:
    std::int16_t says_;
    std::vector<int>& order_;
    int name_;
};

TEST(JoinTwo, EachHearsTheOtherAndThisEnd) {
    std::vector<int> order;
    FakeMedia a(1000, order, 1), b(3000, order, 2);
    const std::vector<std::int16_t> me(4, 501);
    std::vector<std::int16_t> heard(4);
    auto t = join::mix_two(a, b, me, heard, {});
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(heard, std::vector<std::int16_t>(4, 2000));
    EXPECT_EQ(a.sent, std::vector<std::int16_t>(4, 1751));  // 251 (250.5 rounded away) + 1500
    EXPECT_EQ(b.sent, std::vector<std::int16_t>(4, 751));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(t->a.size(), 1u);
    EXPECT_EQ(t->b.size(), 1u);

    auto silent = join::mix_two(a, b, {}, heard, {});  // no capture from this end
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(a.sent, std::vector<std::int16_t>(4, 1500));
    a.fail = true;
    order.clear();
    EXPECT_FALSE(join::mix_two(a, b, me, heard, {}).has_value());
    EXPECT_EQ(order, (std::vector<int>{1}));
}

}  // namespace
}  // namespace kelvor::local_conference
