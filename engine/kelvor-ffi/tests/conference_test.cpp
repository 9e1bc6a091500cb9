// Joined pairs, the three-way mix and local conferences through kelvor.h alone: several
// calls answered on one stack, whose far ends the test plays over PCMU (or G.722).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

using namespace std::chrono_literals;

// One answered call on the shared stack, and the far end the test plays for it.
struct Leg {
    // Zero until the incoming-call event names the call; answer() gives up if it is still zero
    // after the INVITE has been polled.
    std::uint64_t call = 0;
    // Zero means there is nothing to release. A test that releases the handle itself sets this
    // back to zero, because ~Calls releases whatever is left here.
    std::uint64_t media = 0;
    std::string call_id;
    std::string peer_media;
    std::uint32_t ssrc = 0;
    // far_end_says compares this with 1 to flag the stream's first packet, so the starting value
    // matters.
    std::uint16_t sequence = 1;
    std::uint32_t timestamp = 0;
};

std::string g722_offer(const std::string& peer_media) {
    const std::string port = peer_media.substr(peer_media.rfind(':') + 1);
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " + port + " RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\na=sendrecv\r\n";
}

// A stack with calls answered on it one after the other, each with its own media socket.
class Calls {
public:
    // `setup` changes the stack's configuration before the stack is made.
    explicit Calls(const std::function<void(Config&)>& setup = {}) {
        // An empty std::function tests false, so the default argument leaves the configuration as
        // it is. Changes made to it after the next line would come too late for the stack's
        // creation.
        if (setup) setup(config);
        stack_ = std::make_unique<Stack>(config);
    }
    // Members are destroyed after this body, so the media handles are released while the stack
    // still exists, unless the test has called destroy_stack() first.
    ~Calls() {
        for (const Leg& leg : legs) {
            if (leg.media) kelvor_media_release(leg.media);
        }
    }

    // Answers one more call; the offer is PCMU unless given.
    ::testing::AssertionResult answer(const std::string& sdp = {}) {
        if (stack_->handle == 0) return ::testing::AssertionFailure() << "no stack";
        Leg leg;
        // Everything that must differ between calls comes from this index. The third call has n =
        // 2, and so Call-ID "leg-2", far-end port 30004, SSRC 0x10203042 and our own media port
        // 40004.
        const std::size_t n = legs.size();
        leg.call_id = "leg-" + std::to_string(n);
        leg.peer_media = "127.0.0.1:" + std::to_string(30000 + 2 * n);
        leg.ssrc = 0x10203040u + static_cast<std::uint32_t>(n);
        AnsweredCall texts;
        texts.call_id = leg.call_id;
        // Events of earlier calls stay in `seen`. Searching from this position on keeps an older
        // call's event from being taken for this one's.
        const std::size_t before = config.events.seen.size();
        if (hand_in(handle(), texts.invite(sdp.empty() ? AnsweredCall::offer(leg.peer_media) : sdp), "127.0.0.1:5070",
                    now) != 0) {
            return ::testing::AssertionFailure() << "INVITE refused: " << last_error();
        }
        // The stack reports the incoming call during this poll, so the search for the event has to
        // come after it.
        poll(handle(), now);
        for (std::size_t i = before; i < config.events.seen.size(); ++i) {
            if (config.events.seen[i].kind == KELVOR_EVENT_KIND_INCOMING_CALL) leg.call = config.events.seen[i].call;
        }
        if (leg.call == 0) return ::testing::AssertionFailure() << "no incoming call";
        // Whatever the INVITE caused to be sent is dropped here, so that the search for the 200 OK
        // looks at what the answer produced.
        drain();
        now += 20;
        const std::string ours = "127.0.0.1:" + std::to_string(40000 + 2 * n);
        if (kelvor_call_answer_media(handle(), leg.call, ours.data(), ours.size(), now) != 0) {
            return ::testing::AssertionFailure() << "answer refused: " << last_error();
        }
        poll(handle(), now);
        // The To header of the 200 OK carries the tag the stack chose. The ACK must repeat it,
        // since the dialog is recognised by the Call-ID and both tags.
        std::string to;
        for (const Taken& t : drain()) {
            if (t.bytes.starts_with("SIP/2.0 200")) to = field_of(t.bytes, "To");
        }
        if (to.empty()) return ::testing::AssertionFailure() << "no 200 OK";
        // The ACK for a 2xx response is a transaction of its own and so has its own branch, while
        // its CSeq number has to be that of the INVITE.
        const std::string ack = "ACK sip:ffi@127.0.0.1:5060 SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + leg.call_id + "ack\r\n"
                                "Max-Forwards: 70\r\n"
                                "From: <sip:peer@127.0.0.1:5070>;tag=" + leg.call_id + "\r\n"
                                "To: " + to + "\r\n"
                                "Call-ID: " + leg.call_id + "\r\n"
                                "CSeq: 1 ACK\r\n"
                                "Content-Length: 0\r\n\r\n";
        now += 20;
        if (hand_in(handle(), ack, "127.0.0.1:5070", now) != 0) {
            return ::testing::AssertionFailure() << "ACK refused: " << last_error();
        }
        poll(handle(), now);
        if (kelvor_call_media(handle(), leg.call, &leg.media) != 0) {
            return ::testing::AssertionFailure() << "no media handle: " << last_error();
        }
        // Growing the vector can move its elements, so a Leg& taken earlier may dangle after this.
        // The tests answer all their calls first and take references afterwards.
        legs.push_back(leg);
        return ::testing::AssertionSuccess();
    }

    // One 20 ms PCMU frame of the far end arrives.
    void far_end_says(Leg& leg, const std::vector<std::int16_t>& samples) {
        const auto packet = pcmu_packet(leg.sequence, leg.timestamp, leg.ssrc, samples, leg.sequence == 1);
        ++leg.sequence;
        leg.timestamp += static_cast<std::uint32_t>(samples.size());
        std::uint32_t arrival = 0;
        ASSERT_EQ(kelvor_media_receive(leg.media, packet.data(), packet.size(), leg.peer_media.data(),
                                       leg.peer_media.size(), now, &arrival),
                  0u)
            << last_error();
    }

    // Takes messages until one comes back empty or with an error. The limit of 64 keeps the loop
    // finite even if the stack never runs out.
    std::vector<Taken> drain() {
        std::vector<Taken> out;
        for (int i = 0; i < 64; ++i) {
            Taken t = take_transmit(handle());
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            out.push_back(std::move(t));
        }
        return out;
    }

    std::uint64_t handle() const { return stack_->handle; }
    // handle() reads through this pointer, so it must not be called after this.
    void destroy_stack() { stack_.reset(); }

    Config config;
    std::vector<Leg> legs;
    // The only clock the stack sees, in milliseconds. Nothing here waits for real time: tests add
    // 20 for each frame and pass the value in.
    std::uint64_t now = 1000;

private:
    // Declared last and so destroyed first: `config`, whose event list is filled while the stack
    // runs, outlives the stack.
    std::unique_ptr<Stack> stack_;
};

// Skips the 12-byte RTP header and turns each remaining µ-law byte into one sample: 172 bytes give
// 160 samples. A packet of length 0 gives an empty vector, so callers need not test for it.
std::vector<std::int16_t> decoded(const Packet& p) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 12; i < p.p.len; ++i) out.push_back(ulaw_decode(p.data[i]));
    return out;
}

// Works on magnitudes, so a negative swing counts as much as a positive one. An empty span gives
// 0.
std::int16_t peak(std::span<const std::int16_t> x) {
    int most = 0;
    for (std::int16_t v : x) most = std::max(most, std::abs(int{v}));
    return static_cast<std::int16_t>(most);
}

// ---- Joined pairs ----

TEST(CallJoin, PairsFormAndUndoOnlyAsTheRulesSay) {
    Calls calls;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(calls.answer());
    const std::uint64_t s = calls.handle();
    const std::uint64_t a = calls.legs[0].call, b = calls.legs[1].call, c = calls.legs[2].call;

    // An empty `sentence` means that only the status is checked.
    struct Step {
        const char* what;
        std::function<std::uint32_t()> run;
        std::uint32_t status;
        std::string sentence;
    };
    // The steps share one stack and depend on their order. Once A is with B, both are taken, so A
    // with C and C with B are refused. B leaving frees A as well, which is why A's own leave is
    // then refused. The last success leaves A paired with C for the conference checks below. The
    // stale handle is C's with one bit flipped.
    const std::vector<Step> steps = {
        {"itself", [&] { return kelvor_call_join(s, a, a); }, 1, "a call cannot be joined to itself"},
        {"leave unpaired", [&] { return kelvor_call_leave(s, a); }, 9, "this call is not currently joined to another"},
        {"A with B", [&] { return kelvor_call_join(s, a, b); }, 0, ""},
        {"A with C", [&] { return kelvor_call_join(s, a, c); }, 9, "this call is already joined to another"},
        {"C with B", [&] { return kelvor_call_join(s, c, b); }, 9, "this call is already joined to another"},
        {"B leaves", [&] { return kelvor_call_leave(s, b); }, 0, ""},
        {"A left with B", [&] { return kelvor_call_leave(s, a); }, 9, "this call is not currently joined to another"},
        {"A with C again", [&] { return kelvor_call_join(s, a, c); }, 0, ""},
        {"stale call", [&] { return kelvor_call_join(s, a, c ^ (std::uint64_t{1} << 40)); }, 3, ""},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.run(), step.status) << step.what << ": " << last_error();
        if (!step.sentence.empty()) {
            EXPECT_EQ(last_error(), step.sentence) << step.what;
        }
    }

    // A paired call cannot enter a conference, and a member cannot be paired.
    kelvor_local_conference_config_t config{};
    // The library reads this field to learn how large a record the caller has, so it has to be set
    // before the call.
    config.size = sizeof config;
    std::uint64_t conference = 0;
    ASSERT_EQ(kelvor_local_conference_create(s, &config, &conference), 0u) << last_error();
    // A is still paired with C from the steps above.
    EXPECT_EQ(kelvor_local_conference_add(conference, a), 23u);
    EXPECT_EQ(last_error(), "this call is already in a conference or joined into a pair, which drives it");
    // Either side can undo the pair: C leaving also frees A. That matters for the join below,
    // where A is free and the refusal is therefore due to B's membership.
    ASSERT_EQ(kelvor_call_leave(s, c), 0u);
    ASSERT_EQ(kelvor_local_conference_add(conference, b), 0u) << last_error();
    EXPECT_EQ(kelvor_call_join(s, a, b), 9u);
    EXPECT_EQ(last_error(), "this call is already joined to another");
    EXPECT_EQ(kelvor_local_conference_destroy(conference), 0u);
}

TEST(MediaMix, EachCallHearsThisEndAndTheOtherFarEndAndThisEndHearsBoth) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    ASSERT_TRUE(calls.answer());
    Leg& a = calls.legs[0];
    Leg& b = calls.legs[1];
    std::vector<std::int16_t> local_heard, a_heard, b_heard;
    // Running sample count handed to tone(), so that each frame takes up the wave where the last
    // one stopped. Starting every frame at zero could put a jump at the frame borders and disturb
    // the measured frequency.
    std::size_t played = 0;
    const std::vector<std::int16_t> mic(160, 0);
    for (int frame = 0; frame < 50; ++frame) {
        // A's far end says a 400 Hz tone, B's far end is silent, and so is this end.
        calls.far_end_says(a, tone(400, 8000, 160, played));
        calls.far_end_says(b, std::vector<std::int16_t>(160, 0));
        played += 160;
        // The clock moves one frame after both far ends have spoken and before the mix, so each
        // round stands for 20 ms.
        calls.now += 20;
        std::vector<std::int16_t> local(160, 0);
        Packet pa, pb;
        ASSERT_EQ(kelvor_media_mix(a.media, b.media, calls.now, mic.data(), mic.size(), local.data(), local.size(),
                                   &pa.p, &pb.p),
                  0u)
            << last_error();
        // The mix may produce no packet for a call; otherwise it is one whole frame, a 12-byte
        // header and 160 µ-law bytes.
        for (const Packet* p : {&pa, &pb}) {
            EXPECT_TRUE(p->p.len == 0 || p->p.len == 12 + 160) << p->p.len;
        }
        // The 25 frames that remain give up to 4000 samples, half a second, to measure.
        if (frame < 25) continue;  // past the jitter buffer's start
        local_heard.insert(local_heard.end(), local.begin(), local.end());
        auto da = decoded(pa), db = decoded(pb);
        a_heard.insert(a_heard.end(), da.begin(), da.end());
        b_heard.insert(b_heard.end(), db.begin(), db.end());
        // The destination is compared only when a packet was made.
        if (pa.p.len) {
            EXPECT_EQ(pa.destination(), a.peer_media);
        }
        if (pb.p.len) {
            EXPECT_EQ(pb.destination(), b.peer_media);
        }
    }
    ASSERT_FALSE(local_heard.empty());
    ASSERT_FALSE(b_heard.empty());
    // Each source at one half: the 8000-amplitude tone arrives at about 4000.
    EXPECT_NEAR(frequency_of(local_heard, 8000), 400.0, 5.0);
    // This end and B are silent, so the peak is A's tone alone: 8000 / 2 = 4000. What B hears has
    // been through µ-law coding once more than what is heard here, and its tolerance is wider.
    EXPECT_NEAR(peak(local_heard), 4000, 400);
    EXPECT_NEAR(frequency_of(b_heard, 8000), 400.0, 5.0);
    EXPECT_NEAR(peak(b_heard), 4000, 500);
    // Nobody hears themselves: A's own tone does not go back to A.
    EXPECT_LT(peak(a_heard), 200);
}

TEST(MediaMix, RefusalsLeaveBothCallsAsTheyWere) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    ASSERT_TRUE(calls.answer());
    // The port has to be the one answer() works out for the third call: 30000 + 2 * 2 = 30004.
    ASSERT_TRUE(calls.answer(g722_offer("127.0.0.1:30004")));
    const std::uint64_t a = calls.legs[0].media, b = calls.legs[1].media, wide = calls.legs[2].media;
    std::vector<std::int16_t> mic(160, 0), local(160, 0);

    // The two packets are passed in from the loop, so that it can check afterwards whether a
    // refusal wrote to them.
    struct Case {
        const char* what;
        std::function<std::uint32_t(Packet&, Packet&)> run;
        std::uint32_t status;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"G.722 with PCMU",
         [&](Packet& pa, Packet& pb) {
             // The G.722 call comes first and sets the expected frame: 20 ms at 16 kHz is 320
             // samples, against the 160 of the PCMU call and of both buffers here.
             return kelvor_media_mix(wide, a, calls.now, mic.data(), 160, local.data(), 160, &pa.p, &pb.p);
         },
         1, "a frame of this pair is 320 samples, mic was 160 and local 160, or the two calls no longer agree on a frame length"},
        {"short mic",
         [&](Packet& pa, Packet& pb) {
             return kelvor_media_mix(a, b, calls.now, mic.data(), 80, local.data(), 160, &pa.p, &pb.p);
         },
         1, "a frame of this pair is 160 samples, mic was 80 and local 160, or the two calls no longer agree on a frame length"},
        {"null mic",
         [&](Packet& pa, Packet& pb) { return kelvor_media_mix(a, b, calls.now, nullptr, 160, local.data(), 160, &pa.p, &pb.p); },
         1, "mic is null"},
        {"null local",
         [&](Packet& pa, Packet& pb) { return kelvor_media_mix(a, b, calls.now, mic.data(), 160, nullptr, 160, &pa.p, &pb.p); },
         1, "local is null"},
        {"small B buffer",
         [&](Packet& pa, Packet&) {
             // Only B's buffer is too small; A's is large enough. The loop then shows that A's
             // packet is not written either, so both buffers are checked before any output.
             Packet small(100);
             return kelvor_media_mix(a, b, calls.now, mic.data(), 160, local.data(), 160, &pa.p, &small.p);
         },
         5, "a packet buffer is at least 1500 bytes and there is room for 100"},
        {"one call twice",
         [&](Packet& pa, Packet& pb) { return kelvor_media_mix(a, a, calls.now, mic.data(), 160, local.data(), 160, &pa.p, &pb.p); },
         6, "this thread is already inside this call's media, further down its own call stack"},
    };
    for (const Case& c : cases) {
        Packet pa, pb;
        // A marker value that no successful mix would leave behind: a frame gives 0 or 172.
        // Finding 77 afterwards shows that the refusal came before any output.
        pa.p.len = 77;
        EXPECT_EQ(c.run(pa, pb), c.status) << c.what << ": " << last_error();
        EXPECT_EQ(last_error(), c.sentence) << c.what;
        EXPECT_EQ(pa.p.len, 77u) << c.what << ": nothing is written on a refusal";
    }

    // A call with an application rate of its own is mixed in a conference, not a pair.
    ASSERT_EQ(kelvor_media_set_app_rate(b, 16000), 0u) << last_error();
    Packet pa, pb;
    EXPECT_EQ(kelvor_media_mix(a, b, calls.now, mic.data(), 160, local.data(), 160, &pa.p, &pb.p), 9u);
    EXPECT_EQ(last_error(),
              "a pair is mixed at its codec's rate, and one of these calls has an application rate of its own: set it "
              "back to 0, or mix the calls in a local conference, which takes any rate");
    ASSERT_EQ(kelvor_media_set_app_rate(b, 0), 0u);
    // With the rate back at 0 the same call succeeds, which also shows that none of the refusals
    // above left either call locked or unusable.
    EXPECT_EQ(kelvor_media_mix(a, b, calls.now, mic.data(), 160, local.data(), 160, &pa.p, &pb.p), 0u) << last_error();

    // A released handle is refused by the table before anything is locked.
    ASSERT_EQ(kelvor_media_release(b), 0u);
    EXPECT_EQ(kelvor_media_mix(a, b, calls.now, mic.data(), 160, local.data(), 160, &pa.p, &pb.p), 3u);
    // The handle is already released, and zero tells ~Calls to skip it.
    calls.legs[1].media = 0;
}

TEST(MediaMix, FromInsideAProcessorCallbackIsRefusedAsBusy) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    ASSERT_TRUE(calls.answer());
    // Carries the two handles into the callback and its result back out. The status 0xFFFF means
    // that the nested mix has not been tried yet.
    struct Inside {
        std::uint64_t a = 0, b = 0;
        std::uint32_t status = 0xFFFF;
        std::string sentence;
    } inside{calls.legs[0].media, calls.legs[1].media, 0xFFFF, {}};
    // The lambda captures nothing because it has to convert to a plain function pointer; all it
    // needs arrives through `user`.
    auto processor = [](const kelvor_processor_frame_t* frame, void* user) {
        auto* in = static_cast<Inside*>(user);
        // Frames that only signal a reset are passed over, and the nested mix is tried once, so a
        // later frame cannot overwrite the recorded result.
        if (frame->reset || in->status != 0xFFFF) return;
        std::vector<std::int16_t> mic(160, 0), local(160, 0);
        Packet pa, pb;
        in->status = kelvor_media_mix(in->a, in->b, 0, mic.data(), 160, local.data(), 160, &pa.p, &pb.p);
        // Copied at once, because a later library call may replace the error text before the test
        // reads it.
        in->sentence = last_error();
    };
    ASSERT_EQ(kelvor_media_attach_processor(inside.a, processor, &inside), 0u);
    std::vector<std::int16_t> frame(160, 0);
    Packet p;
    // Capturing one frame runs the processor on this same thread, so the nested mix happens inside
    // this call. The outer call still succeeds: the refusal concerns the inner call alone.
    ASSERT_EQ(kelvor_media_capture(inside.a, calls.now, frame.data(), frame.size(), &p.p), 0u) << last_error();
    EXPECT_EQ(inside.status, 6u);
    EXPECT_EQ(inside.sentence,
              "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a "
              "media entry point called from there could wait on a frame that is waiting on this one; call it once "
              "the frame has returned");
}

TEST(MediaMix, OppositeOrdersOnTwoThreadsBothComplete) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    ASSERT_TRUE(calls.answer());
    const std::uint64_t a = calls.legs[0].media, b = calls.legs[1].media;
    // Copied into the mixer, so that the threads do not read `calls.now` through a reference.
    const std::uint64_t start = calls.now;
    // Counts failures instead of asserting, since a fatal assertion on a worker thread would not
    // stop the test. The test compares both counts with zero once the threads are done.
    auto mixer = [start](std::uint64_t first, std::uint64_t second) {
        std::vector<std::int16_t> mic(160, 100), local(160, 0);
        std::uint32_t failures = 0;
        // Many short rounds make it likely that the two threads meet between taking the first call
        // and the second.
        for (int i = 0; i < 2000; ++i) {
            Packet pa, pb;
            const std::uint32_t status = kelvor_media_mix(first, second, start + 20 * static_cast<std::uint64_t>(i),
                                                          mic.data(), 160, local.data(), 160, &pa.p, &pb.p);
            failures += status == 0 ? 0 : 1;
        }
        return failures;
    };
    // Detached, so that a deadlock fails the test instead of hanging its end.
    auto run = [&](std::uint64_t first, std::uint64_t second) {
        // The task is held by a shared pointer, so it lives on in the detached thread after `run`
        // returns. The mixer and both handles are copied into it, leaving nothing that refers to
        // this function's locals.
        auto task = std::make_shared<std::packaged_task<std::uint32_t()>>([=] { return mixer(first, second); });
        auto done = task->get_future();
        std::thread([task] { (*task)(); }).detach();
        return done;
    };
    // Each mix needs both calls at once. If they were locked in the order of the arguments, one
    // thread could hold A and wait for B while the other held B and waited for A.
    auto one = run(a, b);
    auto other = run(b, a);
    // The future of a packaged_task does not block in its destructor, unlike one from std::async,
    // so a timeout here really ends the test. get() is reached only when both results are ready
    // and so cannot hang either.
    ASSERT_EQ(one.wait_for(30s), std::future_status::ready) << "A then B never finished";
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready) << "B then A never finished";
    EXPECT_EQ(one.get(), 0u);
    EXPECT_EQ(other.get(), 0u);
}

// ---- Local conferences ----

kelvor_local_conference_config_t conference_config(std::uint32_t max_members = 0, std::uint32_t local = 0,
                                                   std::uint32_t rate = 0) {
    // A zero in any of these fields asks for the default. The creation test shows what that gives:
    // 16 places, this end taking part, and 16000 Hz. `local` is 1 for on and 2 for off.
    kelvor_local_conference_config_t c{};
    c.size = sizeof c;
    c.max_members = max_members;
    c.local = local;
    c.sample_rate = rate;
    return c;
}

// The check here is not fatal, so after a refusal the caller still gets the record, and its own
// comparisons then fail as well.
kelvor_local_conference_info_t info_of(std::uint64_t conference) {
    kelvor_local_conference_info_t info{};
    info.size = sizeof info;
    EXPECT_EQ(kelvor_local_conference_info(conference, &info), 0u) << last_error();
    return info;
}

// With this end taking part, index 0 is this end, under the conference's own handle, and the calls
// follow it.
kelvor_local_conference_member_t member_at(std::uint64_t conference, std::size_t index) {
    kelvor_local_conference_member_t m{};
    m.size = sizeof m;
    EXPECT_EQ(kelvor_local_conference_member_at(conference, index, &m), 0u) << last_error();
    return m;
}

// A conference destroyed with the test.
struct Conference {
    std::uint64_t handle = 0;
    // A constructor cannot return the result of the creation, so it is kept here for the test to
    // check.
    std::uint32_t status = 0;
    Conference(std::uint64_t stack, kelvor_local_conference_config_t config) {
        status = kelvor_local_conference_create(stack, &config, &handle);
    }
    // A refused creation leaves the handle at zero and there is nothing to destroy. Tests declare
    // this after Calls, so that it goes before the stack it was made on.
    ~Conference() {
        if (handle) kelvor_local_conference_destroy(handle);
    }
};

TEST(LocalConference, CreationReadsItsRecordAndRefusesWhatCannotBeMixed) {
    Calls calls;
    struct Case {
        const char* what;
        kelvor_local_conference_config_t config;
        std::uint32_t status;
        std::string sentence;
        std::array<std::uint32_t, 4> info;  // members, capacity, local, sample_rate
        std::uint32_t frame;
    };
    // A frame is 20 ms at the conference's rate: 16000 Hz gives 320 samples and 48000 Hz gives
    // 960. In the second row this end is off, so there are no members, and the 44100 that is
    // refused further down is ignored in favour of 16000.
    const std::vector<Case> cases = {
        {"all zero", conference_config(), 0, "", {1, 16, 1, 16000}, 320},
        {"without this end the rate is not read", conference_config(0, 2, 44100), 0, "", {0, 16, 0, 16000}, 320},
        {"48 kHz", conference_config(3, 1, 48000), 0, "", {1, 3, 1, 48000}, 960},
        {"too many", conference_config(1025), 23, "the conference holds 1025 members and has no place left", {}, 0},
        {"a rate it does not mix", conference_config(0, 0, 44100), 23,
         "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 44100 Hz with frames of 0 "
         "samples",
         {}, 0},
        {"not a toggle", conference_config(0, 3), 1, "local is 3, and a setting is 0 for the default, 1 for on or 2 for off",
         {}, 0},
    };
    for (const Case& c : cases) {
        // Made and destroyed within one round, so no case sees a conference of the one before.
        Conference conference(calls.handle(), c.config);
        EXPECT_EQ(conference.status, c.status) << c.what << ": " << last_error();
        if (c.status != 0) {
            EXPECT_EQ(last_error(), c.sentence) << c.what;
            EXPECT_EQ(conference.handle, 0u) << c.what;
            continue;
        }
        const auto info = info_of(conference.handle);
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
        // would split the macro's arguments at the commas inside them.
        EXPECT_EQ((std::array<std::uint32_t, 4>{info.members, info.capacity, info.local, info.sample_rate}), c.info)
            << c.what;
        EXPECT_EQ(info.frame_samples, c.frame) << c.what;
        EXPECT_EQ(info.recording, 0u);
    }

    // Stays zero through both refused creations below, which the last check confirms.
    std::uint64_t out = 0;
    auto config = conference_config();
    EXPECT_EQ(kelvor_local_conference_create(calls.handle(), &config, nullptr), 1u);
    EXPECT_EQ(last_error(), "out_conference is null");
    // A size smaller than the record the library needs is refused as too short, with a status of
    // its own.
    config.size = 16;
    EXPECT_EQ(kelvor_local_conference_create(calls.handle(), &config, &out), 4u);
    // Stands for a caller whose record is longer than the library's. The size field claims the
    // extra tail too, and the tail holds a nonzero value that the library cannot act on, so it
    // refuses instead of ignoring it.
    struct Longer {
        kelvor_local_conference_config_t c;
        std::uint64_t extra;
    } longer{conference_config(), 1};
    longer.c.size = sizeof longer;
    EXPECT_EQ(kelvor_local_conference_create(calls.handle(), &longer.c, &out), 11u);
    EXPECT_EQ(out, 0u);
}

TEST(LocalConference, MembersJoinWithinItsCapacityAndAreNamedByTheirHandles) {
    Calls calls;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(calls.answer());
    const std::uint64_t a = calls.legs[0].call, b = calls.legs[1].call, c = calls.legs[2].call;
    // This end takes one of the two places, so a single call fills the conference.
    Conference two(calls.handle(), conference_config(2));
    ASSERT_EQ(two.status, 0u) << last_error();
    Conference other(calls.handle(), conference_config());
    ASSERT_EQ(other.status, 0u);

    ASSERT_EQ(kelvor_local_conference_add(two.handle, a), 0u) << last_error();
    EXPECT_EQ(kelvor_local_conference_add(two.handle, a), 23u);
    EXPECT_EQ(last_error(), "this call is already in a conference or joined into a pair, which drives it");
    // This conference has room, so the refusal can only come from A's membership in the other one.
    EXPECT_EQ(kelvor_local_conference_add(other.handle, a), 23u) << "a member of any conference of the stack";
    EXPECT_EQ(kelvor_local_conference_add(two.handle, b), 23u);
    EXPECT_EQ(last_error(), "the conference holds 2 members and has no place left");
    EXPECT_EQ(kelvor_local_conference_remove(two.handle, b), 9u);
    EXPECT_EQ(last_error(), "that member is not in the conference");

    EXPECT_EQ(member_at(two.handle, 0).member, two.handle) << "this end is named by the conference";
    EXPECT_EQ(member_at(two.handle, 1).member, a);
    kelvor_local_conference_member_t m{};
    m.size = sizeof m;
    EXPECT_EQ(kelvor_local_conference_member_at(two.handle, 2, &m), 1u);
    EXPECT_EQ(last_error(), "index is 2 and there are 2 members");

    // Removal frees two things: the place, which C then takes at index 1, and the call itself,
    // which may then join the other conference.
    ASSERT_EQ(kelvor_local_conference_remove(two.handle, a), 0u) << last_error();
    ASSERT_EQ(kelvor_local_conference_add(two.handle, c), 0u) << last_error();
    EXPECT_EQ(member_at(two.handle, 1).member, c);
    ASSERT_EQ(kelvor_local_conference_add(other.handle, a), 0u) << "a removed call is free again: " << last_error();
    EXPECT_EQ(info_of(two.handle).members, 2u);

    // The run step reports who joined and left, by handle.
    calls.config.events.seen.clear();
    // Changes wait inside the library until this poll hands them out, so everything since the
    // conferences were made arrives here.
    poll(calls.handle(), calls.now += 20);
    std::vector<std::array<std::uint64_t, 4>> changes;  // conference, change, departure, member
    for (const Seen& s : calls.config.events.seen) {
        if (s.kind != KELVOR_EVENT_KIND_LOCAL_CONFERENCE_CHANGED) continue;
        kelvor_local_conference_event_t e{};
        // Copied out byte by byte, since the payload is a raw buffer with no promise of holding an
        // object of this type.
        std::memcpy(&e, s.payload.bytes, sizeof e);
        changes.push_back({e.conference, e.change, e.departure, e.member});
    }
    // The changes come grouped by conference and in order within each. `other` was created before
    // A joined `two`, yet its own entry comes after all of those of `two`. The refused additions
    // above leave no change behind.
    const std::vector<std::array<std::uint64_t, 4>> expected = {
        {two.handle, KELVOR_LOCAL_CONFERENCE_JOINED, 0, two.handle},
        {two.handle, KELVOR_LOCAL_CONFERENCE_JOINED, 0, a},
        {two.handle, KELVOR_LOCAL_CONFERENCE_LEFT, KELVOR_DEPARTURE_REMOVED, a},
        {two.handle, KELVOR_LOCAL_CONFERENCE_JOINED, 0, c},
        {other.handle, KELVOR_LOCAL_CONFERENCE_JOINED, 0, other.handle},
        {other.handle, KELVOR_LOCAL_CONFERENCE_JOINED, 0, a},
    };
    EXPECT_EQ(changes, expected);
}

TEST(LocalConference, GainsAndMutesAreStoredPerMemberAndDirection) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    const std::uint64_t a = calls.legs[0].call;
    Conference conference(calls.handle(), conference_config());
    ASSERT_EQ(kelvor_local_conference_add(conference.handle, a), 0u) << last_error();
    const std::uint64_t h = conference.handle;

    EXPECT_EQ(kelvor_local_conference_set_gain(h, a, 3, 256), 1u);
    EXPECT_EQ(last_error(), "direction is 3; it is 1 for input or 2 for output");
    // One past A's handle names no member. The status differs from that of a bad direction, which
    // is an error in the argument itself.
    EXPECT_EQ(kelvor_local_conference_set_gain(h, a + 1, 1, 256), 9u);
    EXPECT_EQ(last_error(), "that member is not in this conference");
    // Far above the limit, to show that the gain is cut to 1024 and not refused.
    ASSERT_EQ(kelvor_local_conference_set_gain(h, a, KELVOR_AUDIO_DIRECTION_INPUT, 5000), 0u);
    ASSERT_EQ(kelvor_local_conference_set_gain(h, h, KELVOR_AUDIO_DIRECTION_OUTPUT, 128), 0u);
    // Any nonzero value means muted: the 7 is read back as 1.
    ASSERT_EQ(kelvor_local_conference_set_muted(h, a, KELVOR_AUDIO_DIRECTION_OUTPUT, 7), 0u);

    // Each call above touched one field of one member, so every other field must still hold its
    // default, a gain of 256 and no mute. This catches a mix-up of input with output or of one
    // member with another.
    const auto self = member_at(h, 0), call = member_at(h, 1);
    EXPECT_EQ((std::array{self.gain_input, self.gain_output, self.muted_input, self.muted_output}),
              (std::array<std::uint32_t, 4>{256, 128, 0, 0}));
    EXPECT_EQ((std::array{call.gain_input, call.gain_output, call.muted_input, call.muted_output}),
              (std::array<std::uint32_t, 4>{1024, 256, 0, 1}))
        << "the gain is capped at 1024 steps";

    // With this end switched off, the conference's own handle names no member, so muting it is
    // refused.
    Conference bridge(calls.handle(), conference_config(0, 2));
    EXPECT_EQ(kelvor_local_conference_set_muted(bridge.handle, bridge.handle, 1, 1), 9u);
    EXPECT_EQ(last_error(), "that member is not in the conference");
}

TEST(LocalConference, ATickRefusesFramesOfTheWrongLengthAndAnEmptyQueuePollsEmpty) {
    Calls calls;
    Conference wide(calls.handle(), conference_config(0, 0, 48000));
    ASSERT_EQ(wide.status, 0u);
    std::vector<std::int16_t> mic(320, 0), speaker(960, 0);
    std::size_t frame = 0;
    EXPECT_EQ(kelvor_local_conference_tick(wide.handle, calls.now, mic.data(), 320, speaker.data(), 960, &frame), 1u);
    EXPECT_EQ(last_error(), "this end's frame in a conference is 960 samples, and 320 were given");
    // The frame length is written even though the tick is refused, so a caller can learn it and
    // try again with buffers that fit.
    EXPECT_EQ(frame, 960u);
    // Both buffers are wrong here, 320 samples in and room for 100 out. The answer concerns the
    // speaker buffer, so that is checked before the length of the microphone frame.
    EXPECT_EQ(kelvor_local_conference_tick(wide.handle, calls.now, mic.data(), 320, speaker.data(), 100, &frame), 5u);
    EXPECT_EQ(last_error(), "a frame is 960 samples and there is room for 100");
    // The length of 1 is wrong too, but the null pointer is reported first.
    EXPECT_EQ(kelvor_local_conference_tick(wide.handle, calls.now, nullptr, 1, speaker.data(), 960, &frame), 1u);
    EXPECT_EQ(last_error(), "mic is null");

    Packet p;
    // This and the length below start out nonzero, so the zeros found later must have been written
    // by the poll. An empty queue is a success with length 0, not an error, and the polling loops
    // in the other tests stop on that.
    std::uint64_t who = 99;
    p.p.len = 5;
    ASSERT_EQ(kelvor_local_conference_poll_transmit(wide.handle, &who, &p.p), 0u) << last_error();
    EXPECT_EQ(who, 0u);
    EXPECT_EQ(p.p.len, 0u);
    EXPECT_EQ(kelvor_local_conference_record_stop(wide.handle), 9u);
    EXPECT_EQ(last_error(), "nothing is being recorded on this call");
}

TEST(LocalConference, EveryMemberHearsEveryoneElseButItself) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    ASSERT_TRUE(calls.answer());
    Leg& a = calls.legs[0];
    Leg& b = calls.legs[1];
    // At 8000 Hz a conference frame is 160 samples, the same as a PCMU frame, so what this end
    // hears and what the calls hear can be measured in the same way.
    Conference conference(calls.handle(), conference_config(0, 0, 8000));
    ASSERT_EQ(kelvor_local_conference_add(conference.handle, a.call), 0u) << last_error();
    ASSERT_EQ(kelvor_local_conference_add(conference.handle, b.call), 0u) << last_error();
    // A's far end says 400 Hz, this end says 1000 Hz, B's far end is silent.
    std::vector<std::int16_t> heard_here, heard_by_a, heard_by_b;
    // One sample count for both tones, moved on by 160 after each frame so that each wave
    // continues across frames.
    std::size_t t = 0;
    for (int frame = 0; frame < 60; ++frame) {
        calls.far_end_says(a, tone(400, 8000, 160, t));
        calls.far_end_says(b, std::vector<std::int16_t>(160, 0));
        const auto mic = tone(1000, 8000, 160, t);
        t += 160;
        calls.now += 20;
        std::vector<std::int16_t> speaker(160, 0);
        std::size_t n = 0;
        ASSERT_EQ(kelvor_local_conference_tick(conference.handle, calls.now, mic.data(), mic.size(), speaker.data(),
                                               speaker.size(), &n),
                  0u)
            << last_error();
        ASSERT_EQ(n, 160u);
        // One tick can queue a packet for each call, so the queue is emptied after every tick,
        // until a poll gives length 0.
        for (;;) {
            Packet p;
            std::uint64_t who = 0;
            ASSERT_EQ(kelvor_local_conference_poll_transmit(conference.handle, &who, &p.p), 0u) << last_error();
            if (p.p.len == 0) break;
            // Early packets are still taken off the queue but not kept; otherwise they would turn
            // up among the later ones.
            if (frame < 30) continue;
            const auto samples = decoded(p);
            if (who == a.call) {
                EXPECT_EQ(p.destination(), a.peer_media);
                heard_by_a.insert(heard_by_a.end(), samples.begin(), samples.end());
            } else {
                // There are only two calls, so a packet that is not for A must be for B. This end
                // has no packet, its sound comes back in `speaker`.
                EXPECT_EQ(who, b.call);
                EXPECT_EQ(p.destination(), b.peer_media);
                heard_by_b.insert(heard_by_b.end(), samples.begin(), samples.end());
            }
        }
        if (frame >= 30) heard_here.insert(heard_here.end(), speaker.begin(), speaker.end());
    }
    // Thirty frames could have been kept. At least twenty, 3200 samples, are demanded, so a
    // missing packet or two at the edges does no harm but a silent queue fails before the
    // measurements.
    ASSERT_GE(heard_by_a.size(), 160u * 20);
    ASSERT_GE(heard_by_b.size(), 160u * 20);
    // This end says 1000 Hz and B is silent, so a clear 400 Hz here means that this end's own
    // voice was left out.
    EXPECT_NEAR(frequency_of(heard_here, 8000), 400.0, 5.0) << "this end hears A";
    EXPECT_NEAR(frequency_of(heard_by_a, 8000), 1000.0, 10.0) << "A hears this end and not itself";
    EXPECT_GT(peak(heard_by_b), 4000) << "B hears A and this end together";
    const auto info = info_of(conference.handle);
    // This end counts as a member beside the two calls.
    EXPECT_EQ(info.members, 3u);
    EXPECT_GE(info.talkers, 1u);
    std::uint64_t loudest = 0;
    ASSERT_EQ(kelvor_local_conference_talker_at(conference.handle, 0, &loudest), 0u) << last_error();
    // Either speaker may rank first. This end appears as the conference handle, just as in the
    // member list.
    EXPECT_TRUE(loudest == a.call || loudest == conference.handle) << loudest;
    EXPECT_EQ(kelvor_local_conference_talker_at(conference.handle, 9, &loudest), 1u);
}

// A conference's recording is the mix of everyone, this end included, in one private
// file of one channel; a stereo layout and a second start are refused before any file is
// touched, and stopping finishes the file.
TEST(LocalConference, ARecordingHoldsEveryonesMixInOneChannelAndRefusesStereoAndASecondStart) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    Leg& a = calls.legs[0];
    Conference conference(calls.handle(), conference_config(0, 0, 8000));
    ASSERT_EQ(kelvor_local_conference_add(conference.handle, a.call), 0u) << last_error();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folder_template[] = "/tmp/kvp-conference-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    const std::string path = folder + "/mix.wav";
    kelvor_recording_options_t options{};
    options.size = sizeof options;
    options.layout = KELVOR_RECORDING_LAYOUT_STEREO;
    EXPECT_EQ(kelvor_local_conference_record_start(conference.handle, path.data(), path.size(), &options), 1u);
    EXPECT_EQ(last_error(), "a conference is recorded as one mix, in one channel, not in stereo");
    // access() fails when the path does not exist, so a result other than 0 is the wanted one.
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a refused start touched the file";
    options.layout = KELVOR_RECORDING_LAYOUT_MIXED;

    std::size_t t = 0;
    // Plays the given number of 20 ms frames. `t` lives outside, so the tones run on unbroken from
    // one call to the next. The packets are polled and thrown away to keep the queue from filling;
    // only the recording matters here.
    const auto run = [&](int frames) {
        for (int frame = 0; frame < frames; ++frame) {
            calls.far_end_says(a, tone(400, 8000, 160, t));
            const auto mic = tone(1000, 8000, 160, t);
            t += 160;
            calls.now += 20;
            std::vector<std::int16_t> speaker(160, 0);
            std::size_t n = 0;
            ASSERT_EQ(kelvor_local_conference_tick(conference.handle, calls.now, mic.data(), mic.size(),
                                                   speaker.data(), speaker.size(), &n),
                      0u)
                << last_error();
            for (;;) {
                Packet p;
                std::uint64_t who = 0;
                ASSERT_EQ(kelvor_local_conference_poll_transmit(conference.handle, &who, &p.p), 0u) << last_error();
                if (p.p.len == 0) break;
            }
        }
    };
    // These frames come before the recording starts and must not count towards its length, which
    // the checks below on the duration would show.
    run(10);
    ASSERT_EQ(kelvor_local_conference_record_start(conference.handle, path.data(), path.size(), &options), 0u)
        << last_error();
    EXPECT_EQ(kelvor_local_conference_record_start(conference.handle, path.data(), path.size(), &options), 9u);
    EXPECT_EQ(last_error(), "this conference is already being recorded");
    run(50);
    const auto info = info_of(conference.handle);
    EXPECT_EQ(info.recording, 1u);
    // 50 frames of 20 ms make 1000 ms, and the tolerance of 40 ms is two frames.
    EXPECT_NEAR(static_cast<double>(info.recorded_ms), 1000.0, 40.0);
    ASSERT_EQ(kelvor_local_conference_record_stop(conference.handle), 0u) << last_error();
    EXPECT_EQ(info_of(conference.handle).recording, 0u);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file; the mask keeps the permission bits and drops the
    // file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A plain WAV header takes 44 bytes, so a longer file holds something besides the header.
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The chunks in order: "fmt " names channels and rate, "data" holds the samples.
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;
    // Starts at 12, past "RIFF", the overall size and "WAVE". Each chunk is a 4-byte name, a
    // 4-byte size and then its body, and the condition makes sure that a whole chunk header is
    // left to read.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::string id = bytes.substr(at, 4);
        const std::size_t body = at + 8;
        // In the body the format tag takes two bytes, so the channel count is at offset 2 and the
        // sample rate at offset 4.
        if (id == "fmt " && body + 8 <= bytes.size()) {
            std::memcpy(&channels, bytes.data() + body + 2, 2);
            std::memcpy(&rate, bytes.data() + body + 4, 4);
        } else if (id == "data") {
            // The stated size is cut to the bytes really present, so a wrong size cannot cause a
            // read past the end. Dividing by 2 turns bytes into 16-bit samples.
            samples.resize(std::min<std::size_t>(size, bytes.size() - body) / 2);
            std::memcpy(samples.data(), bytes.data() + body, samples.size() * 2);
            break;
        }
        // RIFF pads a chunk of odd size with one byte that its size does not count: after a body
        // of 5 bytes the next chunk starts 6 bytes on.
        at = body + size + (size & 1);
    }
    EXPECT_EQ(channels, 1u);
    // Fatal, because the next check divides by the rate. It stays zero when no "fmt " chunk was
    // found before the data.
    ASSERT_GT(rate, 0u);
    EXPECT_NEAR(static_cast<double>(samples.size()) / rate, 1.0, 0.05) << "as long as the recording ran";
    EXPECT_GT(peak(samples), 4000) << "the mix of this end and A";
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    ::rmdir(folder.c_str());
}

TEST(LocalConference, AHostThatStopsPollingLosesTheOldestPacketsNotMemory) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    Conference conference(calls.handle(), conference_config(0, 0, 8000));
    ASSERT_EQ(kelvor_local_conference_add(conference.handle, calls.legs[0].call), 0u) << last_error();
    const auto mic = tone(1000, 8000, 160);
    std::vector<std::int16_t> speaker(160);
    // Nothing is polled in this loop, so each tick adds one packet for the single call. The output
    // for the frame length is null here, which the tick accepts.
    for (int i = 0; i < 1100; ++i) {
        calls.now += 20;
        ASSERT_EQ(kelvor_local_conference_tick(conference.handle, calls.now, mic.data(), 160, speaker.data(), 160,
                                               nullptr),
                  0u)
            << last_error();
    }
    const std::uint64_t dropped = info_of(conference.handle).packets_dropped;
    // The queue holds 1024 packets, so 76 of the 1100 had to go, and they are counted instead of
    // vanishing unnoticed.
    EXPECT_EQ(dropped, 1100u - 1024u);
    std::size_t waiting = 0;
    for (;;) {
        Packet p;
        std::uint64_t who = 0;
        ASSERT_EQ(kelvor_local_conference_poll_transmit(conference.handle, &who, &p.p), 0u);
        if (p.p.len == 0) break;
        ++waiting;
        // Fatal, so that a queue which never reports itself empty ends the test instead of looping
        // forever.
        ASSERT_LE(waiting, 1024u);
    }
    EXPECT_EQ(waiting, 1024u);
}

TEST(LocalConference, ChangesNobodyCollectsKeepOnlyTheNewest) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    Conference conference(calls.handle(), conference_config());
    const std::uint64_t call = calls.legs[0].call;
    // One joined change for this end, then two for every round: far more than are kept.
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(kelvor_local_conference_add(conference.handle, call), 0u) << last_error();
        ASSERT_EQ(kelvor_local_conference_remove(conference.handle, call), 0u) << last_error();
    }
    // The call's own earlier events go; the conference changes are still inside the library and
    // arrive with the next poll.
    calls.config.events.seen.clear();
    poll(calls.handle(), calls.now += 20);
    std::vector<kelvor_local_conference_event_t> changes;
    for (const Seen& s : calls.config.events.seen) {
        if (s.kind != KELVOR_EVENT_KIND_LOCAL_CONFERENCE_CHANGED) continue;
        kelvor_local_conference_event_t e{};
        std::memcpy(&e, s.payload.bytes, sizeof e);
        changes.push_back(e);
    }
    // 1 + 2 * 400 = 801 changes were made and the last 256 are kept, numbers 546 to 801. The joins
    // have even numbers and the leaves odd ones, so the oldest kept is the join of round 273 and
    // the newest the leave of round 400.
    ASSERT_EQ(changes.size(), 256u);
    EXPECT_EQ(changes.back().change, static_cast<std::uint32_t>(KELVOR_LOCAL_CONFERENCE_LEFT));
    EXPECT_EQ(changes.back().member, call);
    // The count is the one after the change: with the call gone, only this end is left.
    EXPECT_EQ(changes.back().members, 1u);
    EXPECT_EQ(changes.front().change, static_cast<std::uint32_t>(KELVOR_LOCAL_CONFERENCE_JOINED))
        << "the oldest kept change starts a round";
}

TEST(LocalConference, DestroyMakesTheHandleStaleEvenAfterItsStack) {
    Calls calls;
    ASSERT_TRUE(calls.answer());
    std::uint64_t first = 0, second = 0;
    auto config = conference_config();
    ASSERT_EQ(kelvor_local_conference_create(calls.handle(), &config, &first), 0u);
    ASSERT_EQ(kelvor_local_conference_create(calls.handle(), &config, &second), 0u);
    // The second conference has a member when the stack goes, so its destruction below is tried on
    // one that was in use.
    ASSERT_EQ(kelvor_local_conference_add(second, calls.legs[0].call), 0u);
    ASSERT_EQ(kelvor_local_conference_destroy(first), 0u) << last_error();
    // The handle of a destroyed conference is refused with the same status as the stale call and
    // the released media handle in the tests above.
    EXPECT_EQ(kelvor_local_conference_destroy(first), 3u);
    kelvor_local_conference_info_t info{};
    info.size = sizeof info;
    EXPECT_EQ(kelvor_local_conference_info(first, &info), 3u);

    const std::uint64_t call = calls.legs[0].call;
    // The conference outlives its stack from here on. Adding a call needs the stack and is
    // refused, but the conference's handle is still in the table and can be destroyed once.
    calls.destroy_stack();
    EXPECT_EQ(kelvor_local_conference_add(second, call), 3u) << "the stack's own refusal";
    EXPECT_EQ(kelvor_local_conference_destroy(second), 0u) << last_error();
}

}  // namespace
}  // namespace kelvor::ffi::test

namespace kelvor::ffi::test {
namespace {

// ---- Recording at a server ----

struct RecordConfig {
    std::string server = "sip:srs@127.0.0.1:5090";
    // Left empty, it is passed as a null pointer, meaning that no destination is given. The other
    // texts are passed as they are even when empty.
    std::string destination;
    std::string this_end = "127.0.0.1:41000";
    std::string far_end = "127.0.0.1:41002";
    std::uint32_t transport = 0;
    kelvor_record_config_t c{};
    // Fills the record with pointers into this object's own strings. Changing a string can move
    // its text or alter its length, so get() has to be called again after each change and before
    // the record is used; the object must also outlive that use.
    kelvor_record_config_t* get() {
        c.size = sizeof c;
        c.server = server.data();
        c.server_len = server.size();
        c.destination = destination.empty() ? nullptr : destination.data();
        c.destination_len = destination.size();
        c.transport = transport;
        c.this_end = this_end.data();
        c.this_end_len = this_end.size();
        c.far_end = far_end.data();
        c.far_end_len = far_end.size();
        return &c;
    }
};

TEST(RecordTo, ABadlyFilledRecordIsRefusedBeforeTheStackIsTouched) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    struct Case {
        const char* what;
        std::function<void(RecordConfig&)> change;
        std::uint32_t status;
        // Compared with starts_with, as some refusals go on with details that the test does not
        // fix.
        std::string sentence;  // the start of it
    };
    const std::vector<Case> cases = {
        {"same socket", [](RecordConfig& r) { r.this_end = r.far_end = "127.0.0.1:4000"; }, 1,
         "this_end and far_end are the same socket, and the server tells the two parties' audio apart by the stream "
         "each arrives on"},
        {"transport without destination", [](RecordConfig& r) { r.transport = 2; }, 1,
         "transport is read together with destination; a recording session with no destination goes where the "
         "recorded call's account sends"},
        {"server not a URI", [](RecordConfig& r) { r.server = "not a uri"; }, 1,
         "server is \"not a uri\", which is not a URI: "},
        {"no server", [](RecordConfig& r) { r.server.clear(); }, 1, "server "},
        {"destination not an address", [](RecordConfig& r) { r.destination = "srs.example"; }, 1,
         "destination is \"srs.example\", which is not an address and a port"},
        {"no far end", [](RecordConfig& r) { r.far_end.clear(); }, 1, "far_end "},
        {"unknown transport", [](RecordConfig& r) {
             // Without a destination the case would end in the refusal for a transport given
             // alone, and the unknown number would not be reached.
             r.destination = "127.0.0.1:5090";
             r.transport = 9;
         }, 1, "transport 9 is not one this stack has"},
        {"short record", [](RecordConfig& r) { r.get()->size = 40; }, 4, "kelvor_record_config says it is 40 bytes"},
    };
    for (const Case& c : cases) {
        RecordConfig r;
        r.get();
        c.change(r);
        // Taken after the change, so that the pointers and lengths match the strings as the case
        // left them.
        kelvor_record_config_t* record = r.get();
        // get() has just written the true size again and undone what the case set, so the short
        // size is put back here.
        if (std::string(c.what) == "short record") record->size = 40;
        std::uint64_t recording = 77;
        EXPECT_EQ(kelvor_call_record_to(call.stack->handle, call.call, record, &recording, call.now), c.status)
            << c.what << ": " << last_error();
        EXPECT_TRUE(last_error().starts_with(c.sentence)) << c.what << ": " << last_error();
        // The output is left alone on a refusal; a recording that had been started would have
        // replaced the 77.
        EXPECT_EQ(recording, 77u) << c.what;
    }
    RecordConfig r;
    EXPECT_EQ(kelvor_call_record_to(call.stack->handle, call.call, r.get(), nullptr, call.now), 1u);
    EXPECT_EQ(last_error(), "out_recording is null");
    // None of the refused attempts may have left a session behind, so there is nothing to stop.
    EXPECT_EQ(kelvor_call_stop_recording_to(call.stack->handle, call.call, call.now), 9u);
    EXPECT_EQ(last_error(), "nothing is being recorded on this call");
}

// Asks twice: first with no buffer, which is refused with status 5 but gives the size needed, then
// with a buffer of that size. The size counts a closing zero byte, which is cut off again: "{}"
// needs 3 and comes back as 2 characters. The test for zero keeps the subtraction from wrapping
// round.
std::string record_json(std::uint64_t stack, std::uint64_t call) {
    std::size_t needed = 0;
    EXPECT_EQ(kelvor_call_record_json(stack, call, nullptr, 0, &needed), 5u) << last_error();
    std::string text(needed, '\0');
    EXPECT_EQ(kelvor_call_record_json(stack, call, text.data(), text.size(), &needed), 0u) << last_error();
    text.resize(needed == 0 ? 0 : needed - 1);
    return text;
}

TEST(RecordJson, ACallsDiagnosticRecordOrAnEmptyObjectOnceItWasDropped) {
    Calls kept_one([](Config& c) { c.c.diagnostic_records = 1; });
    ASSERT_TRUE(kept_one.answer());
    // Read before the second call is answered, because that call takes the only place.
    const std::string first = record_json(kept_one.handle(), kept_one.legs[0].call);
    // The quote after the brace tells a record with content from the empty object "{}".
    EXPECT_TRUE(first.starts_with("{\"") && first.ends_with("}")) << first;
    ASSERT_TRUE(kept_one.answer());
    // The endpoint keeps one record: the newer call's pushed the first call's out.
    EXPECT_EQ(record_json(kept_one.handle(), kept_one.legs[0].call), "{}");
    const std::string second = record_json(kept_one.handle(), kept_one.legs[1].call);
    EXPECT_TRUE(second.starts_with("{\"") && second.ends_with("}")) << second;
}

}  // namespace
}  // namespace kelvor::ffi::test
