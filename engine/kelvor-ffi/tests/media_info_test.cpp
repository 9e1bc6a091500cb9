// What a call's media settled on and how it is doing, read through a media handle: the
// records' sizes and refusals, the values during a call both ways, the codecs it could
// have used, how its stream is protected, and what is left once the call is over.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// Every read returns this exact sentence, with status 9, while an ended call's handle is still
// held. After the handle is released the same reads return status 3 and another sentence, so the
// two states can be told apart.
const std::string ended_sentence =
    "this call's media has ended: the call is over or its stack was destroyed, and all that is left to do with the "
    "handle is release it";

// A declared record over a buffer larger than any record, filled with a marker so
// what the library leaves alone shows.
struct Buffer {
    // Aligned to 8 so the bytes can be handed over as a record with 8-byte members. The furthest
    // byte the tests look at is 424, the one after the statistics record's 328 plus 96, so 512
    // leaves room.
    alignas(8) unsigned char bytes[512];
    // `declared` is only a claim written into the record's leading size field, and it may be more
    // than the buffer holds: 65537 is used to provoke a refusal. Only sizes up to 512 may be
    // declared where the call is expected to succeed.
    explicit Buffer(std::size_t declared, unsigned char fill = 0xAB) {
        // The fill comes first because it covers the whole buffer; done second it would overwrite
        // the declared size.
        std::memset(bytes, fill, sizeof bytes);
        std::memcpy(bytes, &declared, sizeof declared);
    }
    template <class T>
    T* as() {
        return reinterpret_cast<T*>(bytes);
    }
    // Reads the leading size field back after a call, which shows what the library put there: a
    // statistics record declared as 424 bytes comes back as 328.
    std::size_t size() const {
        std::size_t s = 0;
        std::memcpy(&s, bytes, sizeof s);
        return s;
    }
};

// Each record-filling function, called on one handle with a record it is given.
struct Filler {
    // The record's name as it stands at the start of a refusal, not the function's:
    // kelvor_media_statistics refuses in the name of kelvor_stream_stats.
    std::string name;
    // Written out as a number in `fillers` instead of taken from sizeof, so a record whose size
    // changes fails these tests until the number here is changed too.
    std::size_t size;
    // Takes an untyped record so that one loop can drive every function; each lambda casts it back
    // to the type it fills.
    std::function<std::uint32_t(std::uint64_t media, void* record)> call;
};

// Index 0 exists for both indexed reads here, since a plain call has four codec candidates and one
// stream. The path record is left to a test of its own: a call without ICE has no path 0, and that
// record is also read as input.
std::vector<Filler> fillers(std::uint64_t now) {
    return {
        {"kelvor_media_info", 104,
         [](std::uint64_t m, void* r) { return kelvor_media_info(m, static_cast<kelvor_media_info_t*>(r)); }},
        {"kelvor_stream_stats", 328,
         [now](std::uint64_t m, void* r) {
             return kelvor_media_statistics(m, now, static_cast<kelvor_stream_stats_t*>(r));
         }},
        {"kelvor_codec_candidate", 24,
         [](std::uint64_t m, void* r) {
             return kelvor_media_codec_candidate_at(m, 0, static_cast<kelvor_codec_candidate_t*>(r));
         }},
        {"kelvor_stream_encryption", 32,
         [](std::uint64_t m, void* r) {
             return kelvor_media_encryption_at(m, 0, static_cast<kelvor_stream_encryption_t*>(r));
         }},
    };
}

// The size has to be set before the call or the record is refused. The check is an EXPECT because
// an ASSERT cannot be used in a function that returns a value, so after a failure the caller goes
// on with whatever the record holds.
kelvor_media_info_t info_of(std::uint64_t media) {
    kelvor_media_info_t m{};
    m.size = sizeof m;
    EXPECT_EQ(kelvor_media_info(media, &m), 0u) << last_error();
    return m;
}
// `now` is the moment the figures are read for, and it need not be the call's own clock: passing a
// later time shows how long the far end has been silent.
kelvor_stream_stats_t stats_of(std::uint64_t media, std::uint64_t now) {
    kelvor_stream_stats_t s{};
    s.size = sizeof s;
    EXPECT_EQ(kelvor_media_statistics(media, now, &s), 0u) << last_error();
    return s;
}
kelvor_stream_encryption_t encryption_of(std::uint64_t media) {
    kelvor_stream_encryption_t e{};
    e.size = sizeof e;
    EXPECT_EQ(kelvor_media_encryption_at(media, 0, &e), 0u) << last_error();
    return e;
}

// Each test gets a fresh plain PCMU call. Tests that need their own offer, or several calls in one
// test, make an AnsweredCall themselves and do not use this fixture.
class MediaInfo : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on `call.media`
    // naming a live call.
    void SetUp() override { ASSERT_TRUE(call.start()); }

    // `frames` frames of 1,000 Hz out and of the far end's 440 Hz in, played as they come.
    void talk(std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i) {
            Packet p;
            // The offset carries the sine on from the frame before, so there is no jump in phase
            // at a frame's edge, nor between one `talk` and the next.
            const auto near = tone(1000, 8000, 160, sent_ * 160);
            // One frame is 160 samples at 8000 Hz, which is 20 ms, so the clock and the RTP
            // timestamp advance together.
            call.now += 20;
            ASSERT_EQ(kelvor_media_capture(call.media, call.now, near.data(), near.size(), &p.p), 0u) << last_error();
            const auto far = tone(440, 8000, 160, sent_ * 160);
            // Sequence and timestamp both come from `sent_`: frame 3 goes out as sequence 103 with
            // timestamp 480. Only the very first packet carries the marker bit, and the source
            // number stays the same throughout.
            const auto packet = pcmu_packet(static_cast<std::uint16_t>(100 + sent_),
                                            static_cast<std::uint32_t>(sent_ * 160), 0x0A0B0C0D, far, sent_ == 0);
            ASSERT_EQ(kelvor_media_receive(call.media, packet.data(), packet.size(), call.peer_media.data(),
                                           call.peer_media.size(), call.now, nullptr),
                      0u);
            // A frame is taken out for each one put in, so received audio does not pile up. The
            // samples themselves are dropped, as these tests look at the counters.
            std::vector<std::int16_t> out(160);
            ASSERT_EQ(kelvor_media_playback(call.media, out.data(), out.size(), nullptr, nullptr), 0u);
            // Advanced last, because both tones, the sequence number and the timestamp of this
            // frame are worked out from the old value.
            ++sent_;
        }
    }

    AnsweredCall call;
    // Kept across calls to `talk`, so a second call carries the same RTP stream on instead of
    // repeating sequence numbers.
    std::size_t sent_ = 0;
};

TEST_F(MediaInfo, RecordsAreCheckedBeforeTheHandleAndFilledToTheirOwnSize) {
    struct Case {
        std::string name;
        std::size_t declared;  // 0: a null record
        std::uint32_t status;
        std::string sentence;  // after the record's name
    };
    for (const auto& f : fillers(call.now)) {
        SCOPED_TRACE(f.name);
        // Built anew for each record because the sentences quote its size: for the 104-byte
        // record, one byte short reads "says it is 103 bytes and this build needs at least 104".
        const std::vector<Case> cases = {
            {"null", 0, 1, " is null"},
            {"one byte short", f.size - 1, 4,
             " says it is " + std::to_string(f.size - 1) + " bytes and this build needs at least " +
                 std::to_string(f.size)},
            {"past any version", 65537, 4, " says it is 65537 bytes, which is not a size any version of it has"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The buffer is made for the null case too, but its address is not passed on then. For
            // 65537 it holds far less than it declares, so the refusal has to come before anything
            // is written at that size.
            Buffer b(c.declared);
            // A handle that names nothing: the record is refused first.
            EXPECT_EQ(f.call(0x7777, c.declared == 0 ? nullptr : b.bytes), c.status);
            EXPECT_EQ(last_error(), f.name + c.sentence);
        }
        // A larger record than this build's gets this build's size and zeroes past it.
        Buffer big(f.size + 96);
        // For the 104-byte record 200 bytes are declared: the size field must come back as 104,
        // bytes 104 to 199 must be zero, and byte 200 must still hold the marker.
        ASSERT_EQ(f.call(call.media, big.bytes), 0u) << last_error();
        EXPECT_EQ(big.size(), f.size);
        for (std::size_t i = f.size; i < f.size + 96; ++i) ASSERT_EQ(big.bytes[i], 0) << "byte " << i;
        EXPECT_EQ(big.bytes[f.size + 96], 0xAB) << "nothing past the declared size is touched";
        // Exactly this build's size: nothing past it is touched.
        Buffer exact(f.size);
        ASSERT_EQ(f.call(call.media, exact.bytes), 0u) << last_error();
        EXPECT_EQ(exact.bytes[f.size], 0xAB);
    }
    // These take no record, so the only pointer to check is the count's. The handle is a live one,
    // which leaves the null pointer as the sole reason to refuse.
    for (const auto& count : std::vector<std::function<std::uint32_t(size_t*)>>{
             [&](size_t* n) { return kelvor_media_codec_candidate_count(call.media, n); },
             [&](size_t* n) { return kelvor_media_path_candidate_count(call.media, n); },
             [&](size_t* n) { return kelvor_media_encryption_count(call.media, n); },
         }) {
        EXPECT_EQ(count(nullptr), 1u);
        EXPECT_EQ(last_error(), "out_count is null");
    }
}

TEST_F(MediaInfo, APathRecordIsReadWholeAndItsBuffersCheckedBeforeTheHandle) {
    struct Case {
        std::string name;
        std::size_t local_capacity;  // 0: no local buffer
        std::size_t remote_capacity;
        std::uint32_t status;
        std::string sentence;
    };
    // Expected of every case whose buffers are acceptable: reaching the complaint about the index
    // proves that the buffer checks were passed.
    const std::string none = "there is no path 0; this call's agent tried 0";
    const std::vector<Case> cases = {
        {"only a remote buffer of 63 bytes", 0, 63, 5,
         "an address buffer is at least 64 bytes and remote has room for 63"},
        {"a local buffer of 63 bytes", 63, 64, 5, "an address buffer is at least 64 bytes and local has room for 63"},
        {"both of 64 bytes", 64, 64, 1, none},
        {"only a remote buffer", 0, 64, 1, none},
        {"no buffers at all", 0, 0, 1, none},
    };
    char local[128];
    char remote[128];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelvor_path_candidate_t p{};
        p.size = sizeof p;
        // A side that is not wanted is a null pointer with a capacity of 0, which is accepted.
        // Both arrays really hold 128 bytes, so it is the declared capacity alone that gets
        // refused.
        p.local = c.local_capacity ? local : nullptr;
        p.local_capacity = c.local_capacity;
        p.remote = c.remote_capacity ? remote : nullptr;
        p.remote_capacity = c.remote_capacity;
        // Buffers too small are refused before the handle is looked up.
        if (c.status == 5) {
            // Only the refused sizes are tried on a handle that names nothing. The other cases
            // have valid buffers, so with this handle they would not get as far as the missing
            // path.
            EXPECT_EQ(kelvor_media_path_candidate_at(0x7777, 0, &p), 5u);
            EXPECT_EQ(last_error(), c.sentence);
        }
        EXPECT_EQ(kelvor_media_path_candidate_at(call.media, 0, &p), c.status);
        EXPECT_EQ(last_error(), c.sentence);
    }
    // Bytes past this build's record are read, and must be zero.
    Buffer longer(88 + 16, 0);
    // Sets the fourth of the 16 extra bytes, at offset 91, so looking only at the first unknown
    // byte would not catch it. The rest of the buffer is filled with 0 instead of the marker,
    // because here the extra bytes are input.
    longer.bytes[88 + 3] = 1;
    EXPECT_EQ(kelvor_media_path_candidate_at(call.media, 0, longer.as<kelvor_path_candidate_t>()), 11u);
    EXPECT_EQ(last_error(),
              "kelvor_path_candidate carries 16 bytes this build does not know, and they are not zero, so something "
              "was set that nothing here reads");
    Buffer short_one(87, 0);
    EXPECT_EQ(kelvor_media_path_candidate_at(call.media, 0, short_one.as<kelvor_path_candidate_t>()), 4u);
    EXPECT_EQ(kelvor_media_path_candidate_at(call.media, 0, nullptr), 1u);
    EXPECT_EQ(last_error(), "kelvor_path_candidate is null");

    // A call without ICE tried no paths.
    std::size_t paths = 9;
    // The count starts at 9, so reading 0 afterwards shows that the call wrote it.
    ASSERT_EQ(kelvor_media_path_candidate_count(call.media, &paths), 0u) << last_error();
    EXPECT_EQ(paths, 0u);
}

TEST_F(MediaInfo, WhatThePlainPcmuCallSettledOn) {
    const kelvor_media_info_t m = info_of(call.media);
    EXPECT_EQ(m.size, 104u);
    EXPECT_EQ(m.codec, static_cast<std::uint32_t>(KELVOR_CODEC_PCMU));
    EXPECT_EQ(m.payload_type, 0u);
    EXPECT_EQ(m.clock_rate, 8000u);
    EXPECT_EQ(m.sample_rate, 8000u);
    EXPECT_EQ(m.frame_ms, 20u);
    // 20 ms at 8000 samples a second: 8000 * 20 / 1000 = 160.
    EXPECT_EQ(m.frame_samples, 160u);
    EXPECT_EQ(m.direction, static_cast<std::uint32_t>(KELVOR_DIRECTION_SENDRECV));
    EXPECT_EQ(m.sending, 1u);
    EXPECT_EQ(m.receiving, 1u);
    EXPECT_EQ(m.has_dtmf, 1u);
    EXPECT_EQ(m.dtmf_payload_type, 101u);
    EXPECT_EQ(m.rtcp, static_cast<std::uint32_t>(KELVOR_RTCP_SEPARATE)) << "the offer keeps RTCP on its own port";
    EXPECT_EQ(m.secured, 0u);
    EXPECT_EQ(m.recording, 0u);
    EXPECT_EQ(m.recorded_ms, 0u);
    EXPECT_EQ(m.stalled, 0u);
    EXPECT_EQ(m.has_text, 0u);
    EXPECT_EQ(m.feedback, 0u);
    EXPECT_EQ(m.generic_nack, 0u);
    EXPECT_EQ(m.reduced_size, 0u);

    // The application's rate changes what crosses the interface, never the RTP clock.
    struct Case {
        std::uint32_t rate;
        std::uint32_t sample_rate;
        std::size_t frame_samples;
    };
    // Frame length follows the application's rate at a fixed 20 ms, so 16000 gives 320 and 48000
    // gives 960. Rate 0 comes last so that it has something to undo: it returns the call to the
    // codec's own 8000.
    for (const Case c : {Case{16000, 16000, 320}, Case{48000, 48000, 960}, Case{0, 8000, 160}}) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(kelvor_media_set_app_rate(call.media, c.rate), 0u) << last_error();
        const kelvor_media_info_t r = info_of(call.media);
        EXPECT_EQ(r.sample_rate, c.sample_rate);
        EXPECT_EQ(r.frame_samples, c.frame_samples);
        EXPECT_EQ(r.clock_rate, 8000u);
        EXPECT_EQ(r.frame_ms, 20u);
    }
}

TEST_F(MediaInfo, ACleanCallCountsBothWaysAndScoresWell) {
    talk(100);
    const kelvor_stream_stats_t s = stats_of(call.media, call.now);
    EXPECT_EQ(s.size, 328u);
    EXPECT_EQ(s.codec, static_cast<std::uint32_t>(KELVOR_CODEC_PCMU));
    EXPECT_EQ(s.packets_sent, 100u);
    // PCMU takes one octet a sample, so 100 frames make 16000; the 12-byte RTP headers would have
    // added 1200.
    EXPECT_EQ(s.octets_sent, 100u * 160u) << "payload octets, headers not counted";
    // What was sent must match exactly, while the received count is given a margin of five
    // packets.
    EXPECT_GE(s.packets_received, 95u);
    EXPECT_LE(s.packets_received, 100u);
    EXPECT_EQ(s.packets_lost, 0u);
    EXPECT_EQ(s.packets_late, 0u);
    EXPECT_EQ(s.packets_duplicated, 0u);
    EXPECT_EQ(s.packets_reordered, 0u);
    EXPECT_LT(s.delay_us, 200'000u);
    EXPECT_GE(s.score, 80.0f) << "loss " << s.loss_rate << ", delay " << s.delay_us << " us";
    EXPECT_LE(s.score, 100.0f);
    EXPECT_LT(s.loss_rate, 0.05f);
    EXPECT_EQ(s.suffering, 0u);
    EXPECT_LE(s.silent_for_ms, 20u) << "a live call sits at about a frame";
    EXPECT_EQ(s.feedback, 0u);
    EXPECT_EQ(s.nacks_sent, 0u);

    // Read later without packets, the far end has been silent that long.
    const kelvor_stream_stats_t later = stats_of(call.media, call.now + 3000);
    // The last packet came in at `call.now`, so reading 3000 ms later gives at least 3000, with
    // one frame of slack above. `call.now` itself is not moved.
    EXPECT_GE(later.silent_for_ms, 3000u);
    EXPECT_LE(later.silent_for_ms, 3020u);
}

TEST(MediaInfoLoss, LostPacketsLowerTheScoreAndMakeTheCallSuffer) {
    struct Case {
        std::string name;
        std::size_t every;  // one packet in this many never arrives; 0: none lost
        float score_low, score_high;
        std::uint32_t suffering;
    };
    // A tenth of the frames concealed costs half the score; a fifth all of it.
    const std::vector<Case> cases = {
        {"none lost", 0, 80.0f, 100.0f, 0},
        {"one in ten lost", 10, 35.0f, 60.0f, 1},
        {"one in five lost", 5, 0.0f, 10.0f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new call for each case, so losses counted in one do not carry into the next.
        AnsweredCall call;
        ASSERT_TRUE(call.start());
        std::uint64_t lost = 0;
        for (std::size_t i = 0; i < 200; ++i) {
            // Time moves on for a lost packet as well, and playback below still asks for its
            // frame, which is what makes the gap fall due.
            call.now += 20;
            // Skipping only past the first packets lets the far end's source settle first.
            if (c.every != 0 && i > 10 && i % c.every == 0) {
                // Of 200 packets, one in ten drops numbers 20, 30 and so on to 190, which is 18;
                // one in five drops 15 to 195, which is 37.
                ++lost;
            } else {
                const auto far = tone(440, 8000, 160, i * 160);
                // Numbered by `i` and not by packets delivered, so a loss shows as a hole: with
                // packet 20 dropped, sequence 119 is followed by 121.
                const auto packet = pcmu_packet(static_cast<std::uint16_t>(100 + i), static_cast<std::uint32_t>(i * 160),
                                                0x0A0B0C0D, far, i == 0);
                ASSERT_EQ(kelvor_media_receive(call.media, packet.data(), packet.size(), call.peer_media.data(),
                                               call.peer_media.size(), call.now, nullptr),
                          0u);
            }
            std::vector<std::int16_t> out(160);
            ASSERT_EQ(kelvor_media_playback(call.media, out.data(), out.size(), nullptr, nullptr), 0u);
        }
        const kelvor_stream_stats_t s = stats_of(call.media, call.now);
        EXPECT_GE(s.score, c.score_low) << "loss rate " << s.loss_rate;
        EXPECT_LE(s.score, c.score_high) << "loss rate " << s.loss_rate;
        EXPECT_EQ(s.suffering, c.suffering) << "loss rate " << s.loss_rate;
        // Ties the flag to the rate reported in the same record: a call suffers from a loss rate
        // of 0.05 upwards.
        EXPECT_EQ(s.suffering, s.loss_rate >= 0.05f ? 1u : 0u);
        EXPECT_LE(s.packets_lost, lost);
        // The margin is added on the left because both counts are unsigned: `lost - 3` would wrap
        // round to a huge number in the case that loses nothing.
        EXPECT_GE(s.packets_lost + 3, lost) << "all but the last few gaps have come due";
    }
}

TEST_F(MediaInfo, EveryCatalogueCodecWithWhatBecameOfIt) {
    std::size_t count = 0;
    ASSERT_EQ(kelvor_media_codec_candidate_count(call.media, &count), 0u) << last_error();
    // This end's catalogue, in its own order, against an offer of PCMU alone.
    struct Want {
        std::uint32_t codec, outcome, by;
    };
    const std::vector<Want> want = {
        {KELVOR_CODEC_OPUS, KELVOR_CODEC_OUTCOME_NOT_NAMED, 0},
        {KELVOR_CODEC_G722, KELVOR_CODEC_OUTCOME_NOT_NAMED, 0},
        {KELVOR_CODEC_PCMU, KELVOR_CODEC_OUTCOME_CHOSEN, 0},
        {KELVOR_CODEC_PCMA, KELVOR_CODEC_OUTCOME_NOT_NAMED, 0},
    };
    // Fatal, because the loop below uses `count` to index `want`.
    ASSERT_EQ(count, want.size());
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // The marker fill matters for `reserved`: it can only read as 0 if the library wrote it,
        // whereas a zeroed record would pass either way.
        Buffer b(sizeof(kelvor_codec_candidate_t));
        auto* c = b.as<kelvor_codec_candidate_t>();
        ASSERT_EQ(kelvor_media_codec_candidate_at(call.media, i, c), 0u) << last_error();
        EXPECT_EQ(c->codec, want[i].codec);
        EXPECT_EQ(c->outcome, want[i].outcome);
        EXPECT_EQ(c->outranked_by, want[i].by);
        EXPECT_EQ(c->reserved, 0u);
    }
    kelvor_codec_candidate_t c{};
    c.size = sizeof c;
    // The first index past the end. The refusal quotes both the index and the number of
    // candidates, which are the same number here.
    EXPECT_EQ(kelvor_media_codec_candidate_at(call.media, count, &c), 1u);
    EXPECT_EQ(last_error(), "there is no candidate 4; this call had 4 in the running");
}

TEST(MediaInfoOffer, CodecsTheFarEndAlsoNamedAreOutrankedByTheChosenOne) {
    AnsweredCall call;
    // PCMA first, then G.722 and PCMU: this end's catalogue prefers G.722.
    const std::string sdp = "v=0\r\n"
                            "o=peer 1 1 IN IP4 127.0.0.1\r\n"
                            "s=-\r\n"
                            "c=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\n"
                            "m=audio 30000 RTP/AVP 8 9 0\r\n"
                            "a=sendrecv\r\n";
    // The offer has no rtpmap lines, so 8, 9 and 0 are known by their static RTP payload types
    // alone.
    ASSERT_TRUE(call.start(sdp));
    // Taken from the call's own record and not written out, so the loop checks that two separate
    // reads agree on the chosen codec.
    const std::uint32_t chosen = info_of(call.media).codec;
    std::size_t count = 0;
    ASSERT_EQ(kelvor_media_codec_candidate_count(call.media, &count), 0u) << last_error();
    // Four although the offer names three: the list follows this end's catalogue, so Opus is in it
    // as not named.
    ASSERT_EQ(count, 4u);
    std::size_t chosen_seen = 0;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        kelvor_codec_candidate_t c{};
        c.size = sizeof c;
        ASSERT_EQ(kelvor_media_codec_candidate_at(call.media, i, &c), 0u) << last_error();
        if (c.codec == KELVOR_CODEC_OPUS) {
            EXPECT_EQ(c.outcome, static_cast<std::uint32_t>(KELVOR_CODEC_OUTCOME_NOT_NAMED));
            EXPECT_EQ(c.outranked_by, 0u);
        } else if (c.codec == chosen) {
            EXPECT_EQ(c.outcome, static_cast<std::uint32_t>(KELVOR_CODEC_OUTCOME_CHOSEN));
            EXPECT_EQ(c.outranked_by, 0u);
            ++chosen_seen;
        } else {
            EXPECT_EQ(c.outcome, static_cast<std::uint32_t>(KELVOR_CODEC_OUTCOME_OUTRANKED));
            EXPECT_EQ(c.outranked_by, chosen);
        }
    }
    // Without this count the loop would also pass if the chosen codec were missing from the list.
    EXPECT_EQ(chosen_seen, 1u);
}

TEST(MediaInfoEncryption, APlainCallAndAnSdesCall) {
    const std::string key = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    struct Case {
        std::string name;
        std::string profile;
        std::string crypto;  // empty: plain RTP
        std::uint32_t key_exchange;
        std::uint32_t encrypted;
        std::uint32_t suite;
    };
    // The two offers differ only in the transport profile and the crypto line; an empty `crypto`
    // adds no line at all.
    const std::vector<Case> cases = {
        {"plain", "RTP/AVP", "", KELVOR_KEY_EXCHANGE_NONE, 0, KELVOR_SRTP_SUITE_UNKNOWN},
        {"SDES", "RTP/SAVP", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\r\n", KELVOR_KEY_EXCHANGE_SDES, 1,
         KELVOR_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweredCall call;
        const std::string sdp = "v=0\r\n"
                                "o=peer 1 1 IN IP4 127.0.0.1\r\n"
                                "s=-\r\n"
                                "c=IN IP4 127.0.0.1\r\n"
                                "t=0 0\r\n"
                                "m=audio 30000 " + c.profile + " 0\r\n"
                                "a=rtpmap:0 PCMU/8000\r\n" + c.crypto + "a=sendrecv\r\n";
        ASSERT_TRUE(call.start(sdp));
        std::size_t count = 0;
        ASSERT_EQ(kelvor_media_encryption_count(call.media, &count), 0u) << last_error();
        EXPECT_EQ(count, 1u);
        const kelvor_stream_encryption_t e = encryption_of(call.media);
        EXPECT_EQ(e.size, 32u);
        EXPECT_EQ(e.media, static_cast<std::uint32_t>(KELVOR_MEDIA_KIND_AUDIO));
        EXPECT_EQ(e.key_exchange, c.key_exchange);
        EXPECT_EQ(e.encrypted, c.encrypted);
        EXPECT_EQ(e.suite, c.suite);
        EXPECT_EQ(e.authenticated, 0u) << "SDES is only as authentic as the signalling";
        EXPECT_EQ(e.awaiting_keys, 0u);
        // The call's summary has to agree with the record of its single stream.
        EXPECT_EQ(info_of(call.media).secured, c.encrypted);

        kelvor_stream_encryption_t past{};
        past.size = sizeof past;
        EXPECT_EQ(kelvor_media_encryption_at(call.media, 1, &past), 1u);
        EXPECT_EQ(last_error(), "index 1 is past the 1 streams there are");
    }
}

// Every read of this family on one handle, with records of its size.
std::vector<std::function<std::uint32_t(std::uint64_t)>> every_read(std::uint64_t now) {
    // Each lambda makes its own record with the right size, so nothing but the handle can be the
    // reason for a refusal once the call is over.
    return {
        [](std::uint64_t m) {
            kelvor_media_info_t r{};
            r.size = sizeof r;
            return kelvor_media_info(m, &r);
        },
        [now](std::uint64_t m) {
            kelvor_stream_stats_t r{};
            r.size = sizeof r;
            // The time is fixed when the list is made, so reads made later from the same list
            // still ask about that moment.
            return kelvor_media_statistics(m, now, &r);
        },
        [](std::uint64_t m) {
            std::size_t n = 0;
            return kelvor_media_codec_candidate_count(m, &n);
        },
        [](std::uint64_t m) {
            kelvor_codec_candidate_t r{};
            r.size = sizeof r;
            return kelvor_media_codec_candidate_at(m, 0, &r);
        },
        [](std::uint64_t m) {
            std::size_t n = 0;
            return kelvor_media_path_candidate_count(m, &n);
        },
        [](std::uint64_t m) {
            kelvor_path_candidate_t r{};
            r.size = sizeof r;
            // No address buffers are given, which the function accepts. In a call without ICE this
            // read is refused even on a live handle, as there is no path 0, so this list only
            // suits handles that are expected to be refused.
            return kelvor_media_path_candidate_at(m, 0, &r);
        },
        [](std::uint64_t m) {
            std::size_t n = 0;
            return kelvor_media_encryption_count(m, &n);
        },
        [](std::uint64_t m) {
            kelvor_stream_encryption_t r{};
            r.size = sizeof r;
            return kelvor_media_encryption_at(m, 0, &r);
        },
    };
}

TEST_F(MediaInfo, AfterTheCallTheEventCarriesItsStatisticsAndTheHandleAnswersEnded) {
    talk(50);
    std::optional<kelvor_stream_stats_t> last;
    // Installed after the talking and before the hangup, so it is in place when the ended call
    // reports its figures.
    call.config.events.during = [&](const kelvor_event_t& e) {
        if (e.kind == KELVOR_EVENT_KIND_MEDIA_STATISTICS && e.payload.media.statistics) {
            // Copies the whole record out during the event, so the checks below do not depend on
            // the event's pointer still being good.
            last = *e.payload.media.statistics;
        }
    };
    call.now += 20;
    ASSERT_EQ(kelvor_call_hangup(call.stack->handle, call.call, call.now), 0u) << last_error();
    poll(call.stack->handle, call.now);
    ASSERT_TRUE(last.has_value()) << "the ended call's statistics reach the host";
    EXPECT_EQ(last->size, 328u);
    EXPECT_EQ(last->codec, static_cast<std::uint32_t>(KELVOR_CODEC_PCMU));
    EXPECT_EQ(last->packets_sent, 50u);
    EXPECT_GE(last->packets_received, 45u);
    EXPECT_GE(last->score, 80.0f);

    const auto reads = every_read(call.now);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        // Even the path read answers 9 here, not the 1 it gives on a live call, so the end of the
        // call is noticed before the index is looked at.
        EXPECT_EQ(reads[i](call.media), 9u);
        EXPECT_EQ(last_error(), ended_sentence);
    }
    // Released, the handle is stale.
    ASSERT_EQ(kelvor_media_release(call.media), 0u);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i](call.media), 3u);
        EXPECT_EQ(last_error(), "what the handle named is gone");
    }
    // The handle was released above, and AnsweredCall's destructor releases any handle that is not
    // 0; clearing it prevents a second release.
    call.media = 0;
}

}  // namespace
}  // namespace kelvor::ffi::test
