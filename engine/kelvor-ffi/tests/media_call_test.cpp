// The media plane on a call whose media runs: frames in and out with their guards, the
// handle's life beside its call and stack, what became of datagrams handed in, the
// host's processor, and audio both ways measured at the far end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

const std::string frame_sentence =
    "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a media entry "
    "point called from there could wait on a frame that is waiting on this one; call it once the frame has returned";
const std::string stack_frame_sentence =
    "this thread is inside a frame of a call on this stack, and the stack's work may need that call's media: call "
    "into the stack once the frame is done";
const std::string ended_sentence =
    "this call's media has ended: the call is over or its stack was destroyed, and all that is left to do with the "
    "handle is release it";

class MediaCall : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(call.start()); }

    std::uint32_t capture(std::size_t samples, Packet& p, double hz = 1000) {
        const auto frame = tone(hz, 8000, samples, captured_);
        captured_ += samples;
        call.now += 20;
        return kelvor_media_capture(call.media, call.now, frame.data(), frame.size(), &p.p);
    }

    AnsweredCall call;
    std::size_t captured_ = 0;
};

TEST_F(MediaCall, FramesAreTheCallsFrameSizeAtTheApplicationRate) {
    struct Case {
        std::string name;
        std::uint32_t rate;  // 0: the codec's own
        std::size_t given;
        std::uint32_t status;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"a frame", 0, 160, 0, ""},
        {"one sample short", 0, 159, 1, "a frame of this call is 160 samples and 159 were given"},
        {"one sample over", 0, 161, 1, "a frame of this call is 160 samples and 161 were given"},
        {"at 48 kHz", 48000, 960, 0, ""},
        {"a codec-rate frame at 48 kHz", 48000, 160, 1, "a frame of this call is 960 samples and 160 were given"},
        {"at 16 kHz", 16000, 320, 0, ""},
        {"back at the codec's rate", 0, 160, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kelvor_media_set_app_rate(call.media, c.rate), 0u) << last_error();
        std::vector<std::int16_t> frame(c.given, 100);
        Packet p;
        call.now += 20;
        EXPECT_EQ(kelvor_media_capture(call.media, call.now, frame.data(), frame.size(), &p.p), c.status);
        EXPECT_EQ(last_error(), c.sentence);
        if (c.status != 0) {
            EXPECT_EQ(p.p.len, 0u) << "a refused frame sends nothing";
        } else {
            EXPECT_GT(p.p.len, 12u);
            EXPECT_EQ(p.destination(), call.peer_media);
            EXPECT_EQ(p.p.protocol, static_cast<std::uint32_t>(KELVOR_TRANSPORT_UDP));
        }
        // Playback gives the same size and says so before it checks the room.
        const std::size_t want = c.rate == 0 ? 160 : c.rate / 50;
        std::vector<std::int16_t> out(want + 4, 7);
        std::size_t written = 0;
        std::uint32_t source = 0;
        EXPECT_EQ(kelvor_media_playback(call.media, out.data(), want - 1, &written, &source), 5u);
        EXPECT_EQ(last_error(), "a frame is " + std::to_string(want) + " samples and there is room for " +
                                    std::to_string(want - 1));
        EXPECT_EQ(written, want);
        written = 0;
        EXPECT_EQ(kelvor_media_playback(call.media, nullptr, 0, &written, nullptr), 5u);
        EXPECT_EQ(written, want);
        EXPECT_EQ(kelvor_media_playback(call.media, out.data(), out.size(), &written, &source), 0u) << last_error();
        EXPECT_EQ(written, want);
        EXPECT_NE(source, static_cast<std::uint32_t>(KELVOR_PLAYBACK_UNKNOWN));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(want), out.end(),
                                [](std::int16_t v) { return v == 7; }))
            << "past the frame the buffer is left alone";
    }
    for (std::uint32_t bad : {44100u, 8001u, 96000u}) {
        EXPECT_EQ(kelvor_media_set_app_rate(call.media, bad), 1u);
        EXPECT_EQ(last_error(), "an application rate of " + std::to_string(bad) +
                                    " Hz; it is 8000, 16000, 24000 or 48000");
    }
}

// What a processor callback may and may not call, recorded from inside it.
struct Inside {
    std::uint64_t media = 0;
    std::uint64_t own_stack = 0;
    std::uint64_t other_stack = 0;
    std::uint64_t extra_media = 0;
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    std::size_t frames = 0;
    std::size_t resets = 0;
    bool out_was_near = true;
    std::size_t length = 0;

    static void callback(const kelvor_processor_frame_t* f, void* user) {
        auto* self = static_cast<Inside*>(user);
        if (f->reset) {
            ++self->resets;
            if (f->near_end || f->far_end || f->out || f->near_end_len || f->out_len) self->out_was_near = false;
            return;
        }
        ++self->frames;
        self->length = f->near_end_len;
        // The output starts as the captured audio: a callback that writes nothing passes it on.
        for (std::size_t i = 0; i < f->out_len; ++i) {
            if (f->out[i] != f->near_end[i]) self->out_was_near = false;
        }
        if (self->frames != 1) return;
        auto note = [&](std::uint32_t status) { self->seen.emplace_back(status, last_error()); };
        std::uint32_t dialling = 0;
        note(kelvor_media_dialling(self->media, &dialling, nullptr));
        std::vector<std::int16_t> frame(160);
        note(kelvor_media_playback(self->media, frame.data(), frame.size(), nullptr, nullptr));
        kelvor_stack_settings_t settings{};
        settings.size = sizeof settings;
        note(kelvor_stack_settings(self->own_stack, &settings));
        note(kelvor_stack_poll(self->own_stack, 0, nullptr));
        note(kelvor_stack_settings(self->other_stack, &settings));
        note(kelvor_media_release(self->extra_media));
    }
};

TEST_F(MediaCall, InsideAProcessorOnlyOtherStacksAndReleaseAreOpen) {
    Config other_config;
    other_config.bind = "127.0.0.1:5090";
    Stack other(other_config);
    ASSERT_NE(other.handle, 0u);
    Inside inside;
    inside.media = call.media;
    inside.own_stack = call.stack->handle;
    inside.other_stack = other.handle;
    ASSERT_EQ(kelvor_call_media(call.stack->handle, call.call, &inside.extra_media), 0u) << last_error();
    ASSERT_EQ(kelvor_media_attach_processor(call.media, &Inside::callback, &inside), 0u) << last_error();

    Packet p;
    ASSERT_EQ(capture(160, p), 0u) << last_error();
    EXPECT_GT(p.p.len, 0u);
    ASSERT_EQ(inside.frames, 1u);
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {6, frame_sentence},        // another media entry point
        {6, frame_sentence},        // playback of the same call
        {6, stack_frame_sentence},  // a function under this stack's lock
        {6, stack_frame_sentence},  // the poll
        {0, ""},                    // another stack
        {0, ""},                    // release, allowed anywhere
    };
    EXPECT_EQ(inside.seen, expected);
    // Released from inside, the extra handle is gone for good.
    EXPECT_EQ(kelvor_media_release(inside.extra_media), 3u);

    // Out of the frame everything is open again.
    kelvor_stack_settings_t settings{};
    settings.size = sizeof settings;
    EXPECT_EQ(kelvor_stack_settings(call.stack->handle, &settings), 0u) << last_error();

    for (int i = 0; i < 5; ++i) ASSERT_EQ(capture(160, p, 300 + 200.0 * i), 0u);
    EXPECT_EQ(inside.length, 160u);
    EXPECT_TRUE(inside.out_was_near) << "a frame's output started as something other than its captured audio";

    std::uint32_t attached = 9;
    EXPECT_EQ(kelvor_media_reset_processor(call.media, &attached), 0u);
    EXPECT_EQ(attached, 1u);
    EXPECT_EQ(inside.resets, 1u);
    EXPECT_EQ(kelvor_media_detach_processor(call.media, &attached), 0u);
    EXPECT_EQ(attached, 1u);
    EXPECT_EQ(kelvor_media_detach_processor(call.media, &attached), 0u);
    EXPECT_EQ(attached, 0u);
    EXPECT_EQ(kelvor_media_reset_processor(call.media, &attached), 0u);
    EXPECT_EQ(attached, 0u);
    EXPECT_EQ(inside.resets, 1u);
}

// A processor that writes only the first half of its output: the rest is the captured
// audio of this frame, never what an earlier frame left in the buffer.
TEST_F(MediaCall, AProcessorsUnwrittenSamplesAreTheCapturedAudio) {
    struct Half {
        static void callback(const kelvor_processor_frame_t* f, void*) {
            if (f->reset) return;
            for (std::size_t i = 0; i < f->out_len / 2; ++i) f->out[i] = 0;
        }
    };
    ASSERT_EQ(kelvor_media_attach_processor(call.media, &Half::callback, nullptr), 0u);
    Packet p;
    for (int i = 0; i < 3; ++i) {
        std::vector<std::int16_t> frame(160, static_cast<std::int16_t>(1000 * (i + 1)));
        call.now += 20;
        ASSERT_EQ(kelvor_media_capture(call.media, call.now, frame.data(), frame.size(), &p.p), 0u) << last_error();
        ASSERT_EQ(p.p.len, 12u + 160u);
        const auto payload = p.bytes().subspan(12);
        EXPECT_EQ(ulaw_decode(payload[0]), ulaw_decode(ulaw_encode(0)));
        // μ-law keeps a value within its step.
        EXPECT_NEAR(ulaw_decode(payload[159]), 1000 * (i + 1), 64) << "frame " << i;
    }
}

// Many handles at once fill the media table past the sizes it grows by: every one reaches
// the call until it is released and is stale after, and handles minted again in the freed
// slots are new names, never an old one come back.
TEST_F(MediaCall, EveryHandleOfManyReachesItsCallUntilReleased) {
    constexpr std::size_t count = 300;
    std::vector<std::uint64_t> first(count);
    for (auto& h : first) ASSERT_EQ(kelvor_call_media(call.stack->handle, call.call, &h), 0u) << last_error();
    std::uint32_t dialling = 9;
    for (std::uint64_t h : first) ASSERT_EQ(kelvor_media_dialling(h, &dialling, nullptr), 0u) << last_error();
    for (std::uint64_t h : first) ASSERT_EQ(kelvor_media_release(h), 0u);
    for (std::uint64_t h : first) ASSERT_EQ(kelvor_media_dialling(h, &dialling, nullptr), 3u);
    std::vector<std::uint64_t> again(count);
    for (auto& h : again) ASSERT_EQ(kelvor_call_media(call.stack->handle, call.call, &h), 0u) << last_error();
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(kelvor_media_dialling(again[i], &dialling, nullptr), 0u) << last_error();
        ASSERT_EQ(std::count(first.begin(), first.end(), again[i]), 0) << i;
    }
    for (std::uint64_t h : first) EXPECT_EQ(kelvor_media_dialling(h, &dialling, nullptr), 3u);
    for (std::uint64_t h : again) EXPECT_EQ(kelvor_media_release(h), 0u);
}

TEST_F(MediaCall, AHandleOutlivesItsCallAndStackUntilReleased) {
    std::uint64_t second = 0;
    ASSERT_EQ(kelvor_call_media(call.stack->handle, call.call, &second), 0u);
    EXPECT_NE(second, call.media);
    // Releasing one of two handles leaves the other working.
    ASSERT_EQ(kelvor_media_release(call.media), 0u);
    EXPECT_EQ(kelvor_media_release(call.media), 3u);
    EXPECT_EQ(last_error(), "what the handle named is gone");
    std::uint32_t dialling = 9;
    std::size_t waiting = 9;
    EXPECT_EQ(kelvor_media_dialling(second, &dialling, &waiting), 0u) << last_error();
    EXPECT_EQ(dialling, 0u);
    EXPECT_EQ(waiting, 0u);
    call.media = 0;

    // The stack goes; the handle stays in the table and answers that the media ended.
    kelvor_stack_destroy(call.stack->handle);
    call.stack->handle = 0;
    Packet p;
    std::vector<std::int16_t> frame(160);
    const std::vector<std::function<std::uint32_t()>> after = {
        [&] { return kelvor_media_capture(second, call.now, frame.data(), frame.size(), &p.p); },
        [&] { return kelvor_media_playback(second, frame.data(), frame.size(), nullptr, nullptr); },
        [&] { return kelvor_media_poll_transmit(second, call.now, &p.p); },
        [&] { return kelvor_media_set_app_rate(second, 0); },
        [&] { return kelvor_media_stop_dialling(second); },
    };
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i](), 9u);
        EXPECT_EQ(last_error(), ended_sentence);
    }
    EXPECT_EQ(kelvor_media_release(second), 0u);
    EXPECT_EQ(kelvor_media_release(second), 3u);
}

TEST_F(MediaCall, HangingUpEndsTheMediaOfEveryHandle) {
    call.now += 20;
    ASSERT_EQ(kelvor_call_hangup(call.stack->handle, call.call, call.now), 0u) << last_error();
    poll(call.stack->handle, call.now);
    std::uint32_t dialling = 0;
    EXPECT_EQ(kelvor_media_dialling(call.media, &dialling, nullptr), 9u);
    EXPECT_EQ(last_error(), ended_sentence);
    std::uint64_t again = 0;
    EXPECT_NE(kelvor_call_media(call.stack->handle, call.call, &again), 0u);
    EXPECT_EQ(again, 0u);
}

TEST_F(MediaCall, WhatBecameOfEachDatagramHandedIn) {
    const auto silence = std::vector<std::int16_t>(160, 0);
    const std::uint32_t ssrc = 0x51525354;
    auto rtp = [&](std::uint16_t seq) { return pcmu_packet(seq, seq * 160u, ssrc, silence, seq == 1); };
    // A sender report with its CNAME, the same ending in a BYE, and a report without the
    // CNAME every compound carries.
    const std::vector<std::uint8_t> sender = {0x80, 200, 0, 6, 0x51, 0x52, 0x53, 0x54, 0, 0, 0, 1, 0, 0, 0, 0,
                                              0,    0,   0, 0, 0,    0,    0,    2,    0, 0, 0, 0xA0};
    const std::vector<std::uint8_t> cname = {0x81, 202, 0, 3, 0x51, 0x52, 0x53, 0x54, 1, 3, 'f', 'a', 'r', 0, 0, 0};
    const std::vector<std::uint8_t> goodbye = {0x81, 203, 0, 1, 0x51, 0x52, 0x53, 0x54};
    auto joined = [](std::initializer_list<const std::vector<std::uint8_t>*> parts) {
        std::vector<std::uint8_t> out;
        for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
        return out;
    };
    const auto report = joined({&sender, &cname});
    const auto bye = joined({&sender, &cname, &goodbye});
    // An RTP header cut short.
    const std::vector<std::uint8_t> junk = {0x80, 0x00, 0x01};
    const std::vector<std::uint8_t> stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string rtcp_from = "127.0.0.1:30001";
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string from;
        std::uint32_t arrival;
    };
    const std::vector<Case> cases = {
        {"RTP from the far end", rtp(1), call.peer_media, KELVOR_ARRIVAL_QUEUED},
        {"the next RTP", rtp(2), call.peer_media, KELVOR_ARRIVAL_QUEUED},
        {"the same RTP again", rtp(2), call.peer_media, KELVOR_ARRIVAL_DROPPED},
        {"three bytes", junk, call.peer_media, KELVOR_ARRIVAL_DROPPED},
        {"a STUN request on a call without ICE", stun, call.peer_media, KELVOR_ARRIVAL_UNKNOWN},
        {"a report without a CNAME", sender, rtcp_from, KELVOR_ARRIVAL_CONTROL_REFUSED},
        {"a sender report", report, rtcp_from, KELVOR_ARRIVAL_CONTROL},
        {"a report ending in BYE", bye, rtcp_from, KELVOR_ARRIVAL_GOODBYE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t arrival = 99;
        call.now += 20;
        EXPECT_EQ(kelvor_media_receive(call.media, c.bytes.data(), c.bytes.size(), c.from.data(), c.from.size(),
                                       call.now, &arrival),
                  0u)
            << last_error();
        EXPECT_EQ(arrival, c.arrival);
    }
}

// Each datagram is taken as coming from the address its own text gives, however like the
// last one's it reads: once the stream has latched onto the far end, a packet from another
// port is refused, one from the far end again is taken, and a text that is no address is
// refused after good ones of its length. It holds before the call has sent anything, once
// a captured frame went to the far end (whose text is then the call's destination), and
// once a report went to the far end's RTCP port instead.
TEST_F(MediaCall, EachDatagramIsFromTheAddressItsTextGives) {
    const auto silence = std::vector<std::int16_t>(160, 0);
    auto rtp = [&](std::uint16_t seq) { return pcmu_packet(seq, seq * 160u, 0x61626364, silence, seq == 1); };
    const std::string elsewhere = "127.0.0.1:30002";
    const std::string no_address = "127.0.0.1:3000x";
    ASSERT_EQ(elsewhere.size(), call.peer_media.size());
    ASSERT_EQ(no_address.size(), call.peer_media.size());
    struct Case {
        std::string name;
        std::uint16_t seq;
        std::string from;
        std::uint32_t status;
        std::uint32_t arrival;
    };
    const std::vector<Case> cases = {
        {"the far end", 1, call.peer_media, 0, KELVOR_ARRIVAL_QUEUED},
        {"the far end again: latched", 2, call.peer_media, 0, KELVOR_ARRIVAL_QUEUED},
        {"another port", 3, elsewhere, 0, KELVOR_ARRIVAL_DROPPED},
        {"the far end after it", 3, call.peer_media, 0, KELVOR_ARRIVAL_QUEUED},
        {"no address", 4, no_address, 1, 99},
        {"another port after that", 4, elsewhere, 0, KELVOR_ARRIVAL_DROPPED},
        {"the far end last", 4, call.peer_media, 0, KELVOR_ARRIVAL_QUEUED},
    };
    const std::string rtcp_port = "127.0.0.1:30001";
    for (const std::string round : {"nothing sent", "a frame sent", "a report sent"}) {
        SCOPED_TRACE(round);
        if (round == "a frame sent") {
            Packet sent;
            ASSERT_EQ(capture(160, sent), 0u) << last_error();
            ASSERT_EQ(sent.destination(), call.peer_media);
        } else if (round == "a report sent") {
            call.now += 10000;
            Packet report;
            ASSERT_EQ(kelvor_media_poll_rtcp(call.media, call.now, &report.p), 0u) << last_error();
            ASSERT_GT(report.p.len, 0u);
            ASSERT_EQ(report.destination(), rtcp_port);
        }
        // Each round goes on where the last left the stream's sequence.
        const auto first = static_cast<std::uint16_t>(round == "nothing sent" ? 0 : round == "a frame sent" ? 4 : 8);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto bytes = rtp(static_cast<std::uint16_t>(first + c.seq));
            std::uint32_t arrival = 99;
            call.now += 20;
            EXPECT_EQ(kelvor_media_receive(call.media, bytes.data(), bytes.size(), c.from.data(), c.from.size(),
                                           call.now, &arrival),
                      c.status)
                << last_error();
            EXPECT_EQ(arrival, c.arrival);
        }
        // A report sent elsewhere leaves the frames' destination as it was.
        Packet next;
        ASSERT_EQ(capture(160, next), 0u) << last_error();
        EXPECT_EQ(next.destination(), call.peer_media);
    }
}

// A source no answer could reach is never latched: packets that say they came from port 0
// or from an unspecified address are dropped however long their run, and the call's audio
// keeps going where the answer said; a far end behind NAT, from a real port, still takes
// the stream after two packets in sequence.
TEST(MediaCallSource, AudioFollowsOnlyASourceItCouldReach) {
    const auto silence = std::vector<std::int16_t>(160, 0);
    const auto dropped = std::vector<std::uint32_t>(5, KELVOR_ARRIVAL_DROPPED);
    struct Case {
        const char* name;
        std::string from;
        std::vector<std::uint32_t> arrivals;
        bool followed;
    };
    const Case cases[] = {
        {"port 0 of the far end's host", "127.0.0.1:0", dropped, false},
        {"port 0 of another host", "127.0.0.5:0", dropped, false},
        {"0.0.0.0", "0.0.0.0:30000", dropped, false},
        {"::", "[::]:30000", dropped, false},
        {"behind NAT", "127.0.0.1:30004",
         {KELVOR_ARRIVAL_DROPPED, KELVOR_ARRIVAL_QUEUED, KELVOR_ARRIVAL_QUEUED, KELVOR_ARRIVAL_QUEUED,
          KELVOR_ARRIVAL_QUEUED},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweredCall call;
        ASSERT_TRUE(call.start());
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            const auto seq = static_cast<std::uint16_t>(i);
            const auto bytes = pcmu_packet(seq, seq * 160u, 0x61626364, silence, seq == 0);
            std::uint32_t arrival = 99;
            call.now += 20;
            EXPECT_EQ(kelvor_media_receive(call.media, bytes.data(), bytes.size(), c.from.data(), c.from.size(),
                                           call.now, &arrival),
                      0u)
                << last_error();
            EXPECT_EQ(arrival, c.arrivals[i]) << i;
        }
        const auto frame = tone(1000, 8000, 160);
        Packet sent;
        call.now += 20;
        ASSERT_EQ(kelvor_media_capture(call.media, call.now, frame.data(), frame.size(), &sent.p), 0u) << last_error();
        ASSERT_GT(sent.p.len, 0u);
        EXPECT_EQ(sent.destination(), c.followed ? c.from : call.peer_media);
    }
}

TEST_F(MediaCall, ADatagramIsKeptForABufferLargeEnough) {
    // Past the first report's interval an RTCP report is due; a small buffer does not take it.
    call.now += 10000;
    Packet small(1499);
    EXPECT_EQ(kelvor_media_poll_rtcp(call.media, call.now, &small.p), 5u);
    Packet enough(1500);
    ASSERT_EQ(kelvor_media_poll_rtcp(call.media, call.now, &enough.p), 0u) << last_error();
    ASSERT_GT(enough.p.len, 8u);
    EXPECT_EQ(enough.bytes()[1], 201u) << "a receiver report: nothing was sent yet";
    // Nothing more is due: an empty poll is a success with nothing in it.
    Packet after(1500);
    after.p.len = 77;
    after.p.protocol = 9;
    EXPECT_EQ(kelvor_media_poll_rtcp(call.media, call.now, &after.p), 0u);
    EXPECT_EQ(after.p.len, 0u);
    EXPECT_EQ(after.p.destination_len, 0u);
    EXPECT_EQ(after.p.protocol, static_cast<std::uint32_t>(KELVOR_TRANSPORT_UDP));
}

// A captured frame's packet is written back into the host's record alike whether the
// record is this build's size or declared longer with a zero tail: the same packet and
// destination, what the caller gave left as it was, the size read back as what was
// filled and the tail still zero.
TEST_F(MediaCall, ACapturedPacketIsWrittenBackAlikeWhateverSizeTheRecordDeclares) {
    struct Longer {
        kelvor_media_packet_t p;
        std::uint64_t extra;
    };
    for (const std::size_t declared : {sizeof(kelvor_media_packet_t), sizeof(Longer)}) {
        SCOPED_TRACE(declared);
        Packet given;
        Longer record{};
        record.p = given.p;
        record.p.size = declared;
        record.p.len = 77;
        record.p.reserved = 5;
        const auto frame = tone(1000, 8000, 160, captured_);
        captured_ += 160;
        call.now += 20;
        ASSERT_EQ(kelvor_media_capture(call.media, call.now, frame.data(), frame.size(), &record.p), 0u)
            << last_error();
        EXPECT_EQ(record.p.size, sizeof(kelvor_media_packet_t));
        EXPECT_EQ(record.extra, 0u);
        EXPECT_EQ(record.p.data, given.p.data);
        EXPECT_EQ(record.p.capacity, given.p.capacity);
        EXPECT_EQ(record.p.destination, given.p.destination);
        EXPECT_EQ(record.p.destination_capacity, given.p.destination_capacity);
        EXPECT_EQ(record.p.len, 12u + 160u) << "an RTP header and a frame of PCMU";
        EXPECT_EQ(std::string(given.to.data(), record.p.destination_len), call.peer_media);
        EXPECT_EQ(record.p.protocol, static_cast<std::uint32_t>(KELVOR_TRANSPORT_UDP));
        EXPECT_EQ(record.p.reserved, 0u);
    }
}

// A call has media to reach only once it is answered with a media address of the
// stack's own: ringing, or answered with the application's description, it has none.
TEST(MediaMint, RefusedUntilTheStackRunsTheCallsMedia) {
    const std::string no_media =
        "this call has no media: it was not placed or answered with a media address of its own, or its "
        "negotiation has not settled yet";
    AnsweredCall call;
    call.stack = std::make_unique<Stack>(call.config);
    ASSERT_NE(call.stack->handle, 0u);
    ASSERT_EQ(hand_in(call.stack->handle, call.invite(AnsweredCall::offer(call.peer_media)), "127.0.0.1:5070", call.now),
              0u);
    poll(call.stack->handle, call.now);
    for (const auto& e : call.config.events.seen) {
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL) call.call = e.call;
    }
    ASSERT_NE(call.call, 0u);
    std::uint64_t media = 0;
    EXPECT_EQ(kelvor_call_media(call.stack->handle, call.call, &media), 9u);
    EXPECT_EQ(last_error(), no_media);
    // Answered with a description the application wrote, the media is the application's.
    const std::string sdp = "v=0\r\no=host 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
    call.now += 20;
    ASSERT_EQ(kelvor_call_answer(call.stack->handle, call.call, reinterpret_cast<const std::uint8_t*>(sdp.data()),
                                 sdp.size(), call.now),
              0u)
        << last_error();
    poll(call.stack->handle, call.now);
    EXPECT_EQ(kelvor_call_media(call.stack->handle, call.call, &media), 9u);
    EXPECT_EQ(last_error(), no_media);
    EXPECT_EQ(media, 0u);
}

// Moving a call's media to another socket re-offers it with the new port; a port the
// stack's RTP range does not hand out is refused before anything is sent.
TEST(MediaReaddress, ReoffersWithTheNewPortOrRefusesOutsideTheRange) {
    AnsweredCall call;
    call.config.c.rtp_port_min = 40000;
    call.config.c.rtp_port_max = 40099;
    ASSERT_TRUE(call.start());
    struct Case {
        std::string name;
        std::string address;
        std::uint32_t status;
        std::string sentence;
    };
    const std::string range_sentence =
        "the media address's port is {port}, and this stack's RTP range 40000..40099 hands out only even ports with "
        "the odd port above them inside it; kelvor_stack_rtp_port_reserve gives one";
    auto with_port = [&](const std::string& port) {
        std::string s = range_sentence;
        s.replace(s.find("{port}"), 6, port);
        return s;
    };
    const std::vector<Case> cases = {
        {"an odd port", "127.0.0.1:40011", 1, with_port("40011")},
        {"below the range", "127.0.0.1:39998", 1, with_port("39998")},
        {"the last pair's odd port outside", "127.0.0.1:40100", 1, with_port("40100")},
        {"a pair of the range", "127.0.0.1:40010", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        call.now += 20;
        EXPECT_EQ(kelvor_call_media_readdress(call.stack->handle, call.call, c.address.data(), c.address.size(),
                                              nullptr, 0, call.now),
                  c.status);
        EXPECT_EQ(last_error(), c.sentence);
        poll(call.stack->handle, call.now);
        std::size_t reoffers = 0;
        for (const Taken& t : call.drain()) {
            if (!t.bytes.starts_with("INVITE ")) continue;
            ++reoffers;
            EXPECT_NE(t.bytes.find("m=audio 40010 "), std::string::npos) << t.bytes;
        }
        EXPECT_EQ(reoffers, c.status == 0 ? 1u : 0u);
    }
    // The media handle minted before the move still reaches the call's media.
    std::uint32_t dialling = 9;
    EXPECT_EQ(kelvor_media_dialling(call.media, &dialling, nullptr), 0u) << last_error();
}

// The host captures a 1,000 Hz tone frame by frame and plays what the far end sends:
// the far end hears 1,000 Hz, and the host plays the far end's 440 Hz.
TEST_F(MediaCall, AToneGoesBothWays) {
    std::vector<std::int16_t> heard;
    std::vector<std::int16_t> played;
    const std::uint32_t ssrc = 0x0A0B0C0D;
    std::size_t far_samples = 0;
    for (std::uint16_t i = 0; i < 50; ++i) {
        Packet p;
        ASSERT_EQ(capture(160, p), 0u) << last_error();
        ASSERT_EQ(p.p.len, 12u + 160u);
        for (std::uint8_t u : p.bytes().subspan(12)) heard.push_back(ulaw_decode(u));

        const auto far = tone(440, 8000, 160, far_samples);
        const auto packet = pcmu_packet(static_cast<std::uint16_t>(100 + i), static_cast<std::uint32_t>(far_samples),
                                        ssrc, far, i == 0);
        far_samples += 160;
        std::uint32_t arrival = 0;
        ASSERT_EQ(kelvor_media_receive(call.media, packet.data(), packet.size(), call.peer_media.data(),
                                       call.peer_media.size(), call.now, &arrival),
                  0u);
        std::vector<std::int16_t> out(160);
        std::uint32_t source = 0;
        ASSERT_EQ(kelvor_media_playback(call.media, out.data(), out.size(), nullptr, &source), 0u);
        if (source == KELVOR_PLAYBACK_PACKET) played.insert(played.end(), out.begin(), out.end());
    }
    EXPECT_NEAR(frequency_of(heard, 8000), 1000.0, 5.0);
    ASSERT_GE(played.size(), 160u * 20);
    EXPECT_NEAR(frequency_of(played, 8000), 440.0, 5.0);
}

}  // namespace
}  // namespace kelvor::ffi::test
