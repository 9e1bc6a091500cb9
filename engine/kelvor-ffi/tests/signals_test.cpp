// The per-call in-band switches through kelvor.h: each record's defaults and bounds, the
// toggles that stop a switch without reading the rest, and the calls they may name.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// Gives each test below an answered call of its own, so a switch set by one test cannot reach
// another. The assertion in SetUp is fatal: if the call cannot be started, the test body does not
// run and no switch is tried on a missing call.
class CallSignals : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(call.start()); }
    AnsweredCall call;
};

TEST_F(CallSignals, ConsentToneBoundsAndDefaults) {
    struct Case {
        const char* what;
        // Receives a record that is all zero apart from its size, so a case names only the members
        // it is about.
        std::function<void(kelvor_consent_tone_t&)> set;
        std::uint32_t status;
        std::string sentence;
    };
    // Zero stands for a member's default, and the bounds are probed from both sides: an
    // attenuation of 40 is taken while 2 and 41 are refused. The cases run in order on one call,
    // so a refused record may follow an accepted one.
    const Case cases[] = {
        {"every member zero", [](kelvor_consent_tone_t&) {}, 0, ""},
        {"attenuation 2", [](kelvor_consent_tone_t& t) { t.attenuation_db = 2; }, 1, "attenuation_db is 2; it is 3 to 40"},
        {"attenuation 41", [](kelvor_consent_tone_t& t) { t.attenuation_db = 41; }, 1,
         "attenuation_db is 41; it is 3 to 40"},
        {"attenuation 40", [](kelvor_consent_tone_t& t) { t.attenuation_db = 40; }, 0, ""},
        {"frequency 299", [](kelvor_consent_tone_t& t) { t.frequency_hz = 299; }, 1,
         "consent tone: frequency_hz is outside 300 to 3400"},
        {"length 49", [](kelvor_consent_tone_t& t) { t.length_ms = 49; }, 1, "consent tone: length is outside 50 ms to 2 s"},
        {"length 2000", [](kelvor_consent_tone_t& t) { t.length_ms = 2000; }, 0, ""},
        {"interval equal to the beep",
         [](kelvor_consent_tone_t& t) {
             // The interval has to be longer than the beep, not merely as long: 500 against 500 is
             // refused.
             t.length_ms = 500;
             t.interval_ms = 500;
         },
         1, "consent tone: interval is not longer than a beep and at most ten minutes"},
        {"interval ten minutes", [](kelvor_consent_tone_t& t) { t.interval_ms = 600000; }, 0, ""},
        {"interval past ten minutes", [](kelvor_consent_tone_t& t) { t.interval_ms = 600001; }, 1,
         "consent tone: interval is not longer than a beep and at most ten minutes"},
        {"off reads nothing else",
         [](kelvor_consent_tone_t& t) {
             // A toggle of 2 is off. The other members are all outside their bounds, local
             // included, so status 0 is possible only if none of them is checked once the tone is
             // off.
             t.enabled = 2;
             t.frequency_hz = 1;
             t.attenuation_db = 99;
             t.length_ms = 1;
             t.interval_ms = 1;
             t.local = 77;
         },
         0, ""},
        {"local toggle 3", [](kelvor_consent_tone_t& t) { t.local = 3; }, 1, ""},
    };
    for (const Case& c : cases) {
        // A fresh record for each case keeps a value set by one from being judged in the next.
        kelvor_consent_tone_t tone{};
        tone.size = sizeof tone;
        c.set(tone);
        EXPECT_EQ(kelvor_call_consent_tone(call.stack->handle, call.call, &tone), c.status) << c.what;
        // An empty sentence means the text is not compared. It marks the accepted cases and the
        // bad toggle, where the status alone is checked.
        if (!c.sentence.empty()) {
            EXPECT_EQ(last_error(), c.sentence) << c.what;
        }
    }
    EXPECT_EQ(kelvor_call_consent_tone(call.stack->handle, call.call, nullptr), 1u);
    // Models a caller whose record has one member more than this build knows. The declared size
    // covers that member, so a value in it has to be noticed and refused with 11 instead of being
    // silently ignored.
    struct Longer {
        kelvor_consent_tone_t tone;
        std::uint32_t extra;
    } longer{};
    longer.tone.size = sizeof longer;
    longer.extra = 1;
    EXPECT_EQ(kelvor_call_consent_tone(call.stack->handle, call.call, &longer.tone), 11u) << "an unknown member is set";
}

TEST_F(CallSignals, ProgressDetectionBoundsAndTheTogglesThatSkipThem) {
    struct Case {
        const char* what;
        std::function<void(kelvor_progress_config_t&)> set;
        std::uint32_t status;
        std::string sentence;
    };
    // As with the consent tone, zero picks the default and the values on either side of a bound
    // are tried: region 2 and four tone cycles pass, region 3 and five cycles do not.
    const Case cases[] = {
        {"every member zero", [](kelvor_progress_config_t&) {}, 0, ""},
        {"region 3", [](kelvor_progress_config_t& p) { p.region = 3; }, 1,
         "region is 3; it is 0 for Europe, 1 for North America or 2 for the United Kingdom"},
        {"region 2", [](kelvor_progress_config_t& p) { p.region = 2; }, 0, ""},
        {"tone cycles 5", [](kelvor_progress_config_t& p) { p.tone_cycles = 5; }, 1, "tone_cycles is 5; it is one to four"},
        {"tone cycles 4", [](kelvor_progress_config_t& p) { p.tone_cycles = 4; }, 0, ""},
        {"beep longest below shortest",
         [](kelvor_progress_config_t& p) {
             // Each length is given without complaint about its own range; it is the pair that
             // fails, since no beep lasts at least 500 ms and at most 400 ms.
             p.beep_min_ms = 500;
             p.beep_max_ms = 400;
         },
         1, "beep_min_ms is 500 and beep_max_ms 400, so no beep can be heard"},
        {"the same with the beep off",
         [](kelvor_progress_config_t& p) {
             // The same contradictory pair passes here because the beep is switched off, so its
             // lengths are not judged.
             p.beep = 2;
             p.beep_min_ms = 500;
             p.beep_max_ms = 400;
         },
         0, ""},
        {"listening off reads nothing else",
         [](kelvor_progress_config_t& p) {
             // Region 9 and nine tone cycles would each be refused while listening, so acceptance
             // shows that the listen toggle is looked at before them.
             p.listen = 2;
             p.region = 9;
             p.tone_cycles = 9;
         },
         0, ""},
        {"machine toggle 3", [](kelvor_progress_config_t& p) { p.answering_machine = 3; }, 1, ""},
    };
    for (const Case& c : cases) {
        kelvor_progress_config_t config{};
        config.size = sizeof config;
        c.set(config);
        EXPECT_EQ(kelvor_call_detect_progress(call.stack->handle, call.call, &config), c.status) << c.what;
        if (!c.sentence.empty()) {
            EXPECT_EQ(last_error(), c.sentence) << c.what;
        }
    }
}

TEST_F(CallSignals, DtmfDetectionModes) {
    for (std::uint32_t mode : {0u, 1u, 2u}) {
        EXPECT_EQ(kelvor_call_dtmf_detection(call.stack->handle, call.call, mode), 0u) << mode << ": " << last_error();
    }
    // The first value past the last mode is refused, not taken for the nearest one, and the
    // sentence read next belongs to this refusal.
    EXPECT_EQ(kelvor_call_dtmf_detection(call.stack->handle, call.call, 3), 1u);
    EXPECT_EQ(last_error(), "mode is 3; it is 0 for auto, 1 for off or 2 for always");
}

// Keypad tones in the far end's audio: heard as digits only when the call listens for them
// in the audio. The call negotiated telephone events, so "auto" leaves the audio alone.
TEST(CallSignalsDigits, InBandDigitsAreHeardOnlyWhenTheModeListens) {
    struct Case {
        std::uint32_t mode;
        bool heard;
    };
    // Each mode gets a new call, so neither the events nor anything a detector has gathered
    // carries over from the mode before.
    for (const Case c : {Case{2, true}, Case{1, false}, Case{0, false}}) {
        AnsweredCall call;
        ASSERT_TRUE(call.start());
        // The mode is set before the first packet arrives, so the whole digit falls under it.
        ASSERT_EQ(kelvor_call_dtmf_detection(call.stack->handle, call.call, c.mode), 0u) << last_error();
        // Counts the samples sent so far. It is both the position from which the tones are
        // generated and the packet's timestamp, so it has to advance through the silence as well.
        std::size_t far = 0;
        for (std::uint16_t i = 0; i < 50; ++i) {
            // Digit 5 (770 Hz and 1336 Hz) for 200 ms, then silence.
            std::vector<std::int16_t> samples(160, 0);
            if (i < 10) {
                const auto low = tone(770, 8000, 160, far, 5000);
                const auto high = tone(1336, 8000, 160, far, 5000);
                for (std::size_t k = 0; k < 160; ++k) samples[k] = static_cast<std::int16_t>(low[k] + high[k]);
            }
            const auto packet = pcmu_packet(static_cast<std::uint16_t>(200 + i), static_cast<std::uint32_t>(far),
                                            0x01020304, samples, i == 0);
            far += 160;
            // 160 samples at 8000 Hz last 20 ms, so the clock moves by the same amount for each
            // packet. A different step would make the audio appear to arrive early or late.
            call.now += 20;
            std::uint32_t arrival = 0;
            ASSERT_EQ(kelvor_media_receive(call.media, packet.data(), packet.size(), call.peer_media.data(),
                                           call.peer_media.size(), call.now, &arrival),
                      0u);
            std::vector<std::int16_t> out(160);
            // One block of 160 samples is played for each packet of 160 received, so playback
            // keeps pace with arrival.
            ASSERT_EQ(kelvor_media_playback(call.media, out.data(), out.size(), nullptr, nullptr), 0u) << last_error();
            // Events reach the host's callback during a poll, so polling after each packet is what
            // fills the list read below.
            poll(call.stack->handle, call.now);
        }
        // Digits are gathered in the order reported, so one press heard twice would read "55" and
        // fail as surely as one not heard at all.
        std::string digits;
        for (const Seen& seen : call.config.events.seen) {
            if (seen.kind == KELVOR_EVENT_KIND_IN_BAND_DIGIT) digits.push_back(static_cast<char>(seen.payload.media.digit));
        }
        EXPECT_EQ(digits, c.heard ? "5" : "") << "mode " << c.mode;
    }
}

TEST(CallSignalsProgress, ABusyToneFromTheFarEndIsReportedAsAProgressEventOfItsCall) {
    // The second round is the control: the same audio with listening off must report nothing,
    // which shows that the first round's events come from the detector.
    for (const bool listening : {true, false}) {
        AnsweredCall call;
        ASSERT_TRUE(call.start());
        kelvor_progress_config_t config{};
        config.size = sizeof config;
        // Answering-machine and beep detection are turned off so that the call-progress tone is
        // what remains to be reported. The region stays 0, which is Europe, matching the tone sent
        // below.
        config.answering_machine = 2;
        config.beep = 2;
        if (!listening) config.listen = 2;
        ASSERT_EQ(kelvor_call_detect_progress(call.stack->handle, call.call, &config), 0u) << last_error();
        std::size_t far = 0;
        // Europe's busy tone: 425 Hz, half a second on and half off, for three seconds.
        for (std::uint16_t i = 0; i < 150; ++i) {
            std::vector<std::int16_t> samples(160, 0);
            // 25 packets of 20 ms make half a second: packets 0 to 24 carry the tone, 25 to 49 are
            // silent, 50 to 74 carry it again.
            if ((i / 25) % 2 == 0) samples = tone(425, 8000, 160, far, 8000);
            const auto packet = pcmu_packet(static_cast<std::uint16_t>(300 + i), static_cast<std::uint32_t>(far),
                                            0x01020305, samples, i == 0);
            far += 160;
            call.now += 20;
            std::uint32_t arrival = 0;
            ASSERT_EQ(kelvor_media_receive(call.media, packet.data(), packet.size(), call.peer_media.data(),
                                           call.peer_media.size(), call.now, &arrival),
                      0u);
            std::vector<std::int16_t> out(160);
            ASSERT_EQ(kelvor_media_playback(call.media, out.data(), out.size(), nullptr, nullptr), 0u) << last_error();
            poll(call.stack->handle, call.now);
        }
        std::vector<kelvor_progress_event_t> found;
        for (const Seen& seen : call.config.events.seen) {
            if (seen.kind != KELVOR_EVENT_KIND_PROGRESS_DETECTED) continue;
            // The event has to name the call whose audio carried the tone, since a host with
            // several calls has only this handle to go by.
            EXPECT_EQ(seen.call, call.call);
            found.push_back(seen.payload.progress);
        }
        if (!listening) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        // This has to stop the test, because front() on an empty vector is undefined.
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front().what, static_cast<std::uint32_t>(KELVOR_PROGRESS_KIND_TONE));
        EXPECT_EQ(found.front().tone, static_cast<std::uint32_t>(KELVOR_PROGRESS_TONE_BUSY));
        // One full on-and-off period lasts 1000 ms, so an earlier time places the report within
        // the first burst and its pause.
        EXPECT_LT(found.front().at_ms, 1000u);  // the first burst
        // A recognised busy tone leaves the verdict and the frequency at zero; the tone member is
        // what identifies it.
        EXPECT_EQ(found.front().verdict, 0u);
        EXPECT_EQ(found.front().frequency_hz, 0u);
    }
}

// A call the stack does not describe (here, one still ringing unanswered) is refused by all three.
TEST(CallSignalsRefused, ACallWhoseMediaIsNotTheStacksIsRefusedByEach) {
    AnsweredCall ringing;
    // The stack is made directly instead of through start(), so nothing answers the INVITE handed
    // in below and the call stays ringing.
    ringing.stack = std::make_unique<Stack>(ringing.config);
    ASSERT_NE(ringing.stack->handle, 0u) << last_error();
    ASSERT_EQ(hand_in(ringing.stack->handle, ringing.invite(AnsweredCall::offer(ringing.peer_media)), "127.0.0.1:5070",
                      ringing.now),
              0u);
    poll(ringing.stack->handle, ringing.now);
    std::uint64_t call = 0;
    for (const auto& s : ringing.config.events.seen) {
        if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) call = s.call;
    }
    // Without a real handle the refusals below could be about the handle instead of the call's
    // media.
    ASSERT_NE(call, 0u);
    kelvor_consent_tone_t tone{};
    tone.size = sizeof tone;
    kelvor_progress_config_t progress{};
    progress.size = sizeof progress;
    const std::string sentence =
        "this call's media is not this stack's: it was not placed or answered with a media address of its own";
    const std::uint64_t s = ringing.stack->handle;
    // The records are zero apart from their sizes and the mode is 0, values that the tests above
    // show being accepted on an answered call. Status 9 is therefore owed to the state of this
    // call and not to its arguments.
    const std::function<std::uint32_t()> calls[] = {
        [&] { return kelvor_call_consent_tone(s, call, &tone); },
        [&] { return kelvor_call_detect_progress(s, call, &progress); },
        [&] { return kelvor_call_dtmf_detection(s, call, 0); },
    };
    for (const auto& c : calls) {
        EXPECT_EQ(c(), 9u);
        EXPECT_EQ(last_error(), sentence);
    }
}

}  // namespace
}  // namespace kelvor::ffi::test
