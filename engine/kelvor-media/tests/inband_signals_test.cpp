// A call's in-band signals: which listeners run, how their reports land on the
// call's timeline, telephone events against in-band digits, keys sent as
// tones and the recording-consent tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kelvor-media/inband/signals.hpp"

namespace {

using namespace kelvor::inband;
using kelvor::Duration;

// Fractional milliseconds, so that tolerances can be finer than one millisecond.
double ms_of(Duration d) { return static_cast<double>(d.seconds) * 1000 + d.nanos / 1e6; }
Duration ms(std::uint64_t v) { return Duration::from_millis(v); }

// Audio at one rate, fed to the signals in 20 ms frames.
struct Feed {
    // `rate` has to be the codec rate last given to `reformat`, so after a rate change the tests
    // make a new `Feed`.
    Signals& s;
    std::uint32_t rate;
    double phase[3] = {};  // one per tone of the widest chord fed

    // Pads the audio with silence to whole 20 ms frames, because `listen` is given one frame at a
    // time. A 50 ms key at 8 kHz is 400 samples and becomes 480, so 10 ms of silence follow it on
    // the timeline. Empty input feeds nothing.
    void frames(std::vector<std::int16_t> v) {
        const std::size_t f = rate / 50;
        v.resize((v.size() + f - 1) / f * f, 0);
        for (std::size_t at = 0; at < v.size(); at += f) s.listen(std::span(v).subspan(at, f));
    }
    void quiet(int millis) { frames(std::vector<std::int16_t>(millis * rate / 1000, 0)); }
    // Each frequency is played at the full `dbm0`. Phases run on from call to call, and there is
    // room for three frequencies.
    void tones(std::vector<double> hz, int millis, double dbm0 = -20) {
        std::vector<std::int16_t> v;
        const double a = std::pow(10.0, (dbm0 - 3.14) / 20) * 32768;
        for (int i = 0, n = millis * static_cast<int>(rate) / 1000; i < n; ++i) {
            double x = 0;
            for (std::size_t k = 0; k < hz.size(); ++k) {
                x += a * std::sin(phase[k]);
                phase[k] += 2 * std::numbers::pi * hz[k] / rate;
            }
            v.push_back(static_cast<std::int16_t>(std::lround(x)));
        }
        frames(std::move(v));
    }
    // `k` must be a character that `from_char` knows, since its result is dereferenced unchecked.
    void key(char k, int millis) {
        const auto d = *dtmf::Digit::from_char(k);
        tones({d.low_hz(), d.high_hz()}, millis);
    }
};

// Takes the digits that are ready, in the order they are handed out. One whose release time has
// not come stays behind, so the tests feed enough silence first.
std::vector<HeardDigit> drain_digits(Signals& s) {
    std::vector<HeardDigit> out;
    while (auto d = s.poll_digit()) out.push_back(*d);
    return out;
}

std::vector<CallProgress> drain_reports(Signals& s) {
    std::vector<CallProgress> out;
    while (auto p = s.poll_progress()) out.push_back(*p);
    return out;
}

TEST(Signals, AnalysisRateFollowsTheCodec) {
    struct Case {
        std::uint32_t codec;
        std::uint32_t analysis;
    };
    // Rates above 16 kHz are brought down to 16 kHz for analysis, and 8 kHz stays as it is.
    for (const Case tc : {Case{8000, 8000}, Case{16000, 16000}, Case{48000, 16000}, Case{32000, 16000}}) {
        Signals s;
        s.reformat(tc.codec, false);
        EXPECT_EQ(s.analysis_rate(), tc.analysis) << tc.codec;
    }
}

TEST(Signals, DetectionModeTable) {
    struct Case {
        DtmfDetection mode;
        bool telephone_events;
        bool detector;
    };
    // In the middle mode the detector runs only when the call has no telephone events. The other
    // two modes ignore them.
    const Case cases[] = {
        {DtmfDetection::Never, false, false},
        {DtmfDetection::Never, true, false},
        {DtmfDetection::WithoutTelephoneEvents, false, true},
        {DtmfDetection::WithoutTelephoneEvents, true, false},
        {DtmfDetection::Always, false, true},
        {DtmfDetection::Always, true, true},
    };
    for (const auto& tc : cases) {
        Signals s;
        s.set_dtmf_detection(tc.mode);
        s.reformat(8000, tc.telephone_events);
        EXPECT_EQ(s.detecting_digits(), tc.detector) << static_cast<int>(tc.mode) << " " << tc.telephone_events;
    }

    // The default mode: a re-offer that drops telephone events brings the detector.
    Signals s;
    // The mode is applied again at each `reformat`, so the detector can come and go during a call
    // without a new setting.
    s.reformat(8000, true);
    EXPECT_FALSE(s.detecting_digits());
    s.reformat(8000, false);
    EXPECT_TRUE(s.detecting_digits());
    s.reformat(8000, true);
    EXPECT_FALSE(s.detecting_digits());
}

TEST(Signals, DigitTimesStayOnTheCallTimelineAcrossARateChange) {
    Signals s;
    s.reformat(8000, false);
    Feed narrow{s, 8000};
    narrow.quiet(1000);
    narrow.key('7', 80);
    narrow.quiet(300);
    s.reformat(48000, false);  // G.711 to Opus
    EXPECT_EQ(s.analysis_rate(), 16000u);
    // 1000 + 80 + 300 ms were fed, all whole frames. The change of rate neither resets the clock
    // nor moves it.
    EXPECT_NEAR(ms_of(s.present()), 1380, 0.01);
    Feed wide{s, 48000};
    wide.quiet(500);
    wide.key('#', 80);
    wide.quiet(300);

    // Both digits are collected after the change, so the first one must have outlived it.
    const auto d = drain_digits(s);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].key.as_char(), '7');
    EXPECT_NEAR(ms_of(d[0].start), 1000, 5);
    EXPECT_NEAR(ms_of(d[0].end), 1080, 5);
    EXPECT_EQ(d[1].key.as_char(), '#');
    // The resampler's delay is under a millisecond or two.
    EXPECT_NEAR(ms_of(d[1].start), 1880, 6);
    EXPECT_NEAR(ms_of(d[1].end), 1960, 6);
}

TEST(Signals, HeardDigitsWaitForTheirReleaseTime) {
    Signals s;
    s.reformat(8000, false);
    Feed f{s, 8000};
    f.quiet(100);
    f.key('3', 60);
    // The key sounds from 100 to 160 ms and is released 100 ms after its end, at 260. The clock
    // now stands at 220, and the next 100 ms take it past the release.
    f.quiet(60);  // released by the tracking by now, still held
    EXPECT_FALSE(s.poll_digit());
    f.quiet(100);
    const auto d = s.poll_digit();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->key.as_char(), '3');
    EXPECT_NEAR(ms_of(d->release) - ms_of(d->end), 100, 0.01);
    EXPECT_LE(ms_of(d->release), ms_of(s.present()));
}

// An in-band key and a telephone event for the same press are one key.
TEST(Signals, TelephoneEventAndInBandDigitAreReportedOnce) {
    struct Case {
        const char* what;
        char event_key;
        int event_shift_ms;  // event span relative to the in-band tone
        bool event_first;    // the event is known before the in-band digit is released
        bool in_band_reported;
    };
    // The in-band digit is dropped when an event has the same key and overlapping times: 460 to
    // 540 ms against 500 to 580. The event at 300 to 380 ms does not overlap, so it counts as a
    // press of its own.
    const Case cases[] = {
        {"event 40 ms earlier, known first", '5', -40, true, false},
        {"event 40 ms earlier, arrives while the digit waits", '5', -40, false, false},
        {"event 40 ms later, arrives while the digit waits", '5', 40, false, false},
        {"another key", '6', -40, true, true},
        {"same key, an earlier press", '5', -200, true, true},
    };
    for (const auto& tc : cases) {
        Signals s;
        // The default mode would stop the detector on a call with telephone events, and there
        // would be no in-band digit to compare.
        s.set_dtmf_detection(DtmfDetection::Always);
        s.reformat(8000, true);
        Feed f{s, 8000};
        f.quiet(500);
        // The tone sounds from 500 to 580 ms.
        const auto key = *dtmf::Digit::from_char(tc.event_key);
        const Duration ev_start = ms(static_cast<std::uint64_t>(500 + tc.event_shift_ms));
        const Duration ev_end = ms(static_cast<std::uint64_t>(580 + tc.event_shift_ms));
        if (tc.event_first) s.telephone_event(key, ev_start, ev_end);
        f.key('5', 80);
        // At 640 ms the digit has ended but is held until 680, so an event that comes now can
        // still cancel it.
        f.quiet(60);
        if (!tc.event_first) s.telephone_event(key, ev_start, ev_end);
        // Takes the clock to 940 ms, well past the release, so a digit missing from the queue was
        // dropped and is not just waiting.
        f.quiet(300);
        const auto d = drain_digits(s);
        EXPECT_EQ(d.size(), tc.in_band_reported ? 1u : 0u) << tc.what;
    }
}

TEST(Signals, TelephoneEventsKeptAreBounded) {
    // Only the last eight events are consulted: a ninth pushes out the one
    // that matches the press.
    Signals s;
    // Without negotiated telephone events the default mode runs the detector. The events are
    // handed in directly all the same.
    s.reformat(8000, false);
    const auto five = *dtmf::Digit::from_char('5');
    // This event overlaps the press at 500 to 580 ms and would cancel it if it were still kept.
    s.telephone_event(five, ms(460), ms(540));
    // Eight more events, all over by 75 ms, fill the list and push out the one above.
    for (int i = 0; i < 8; ++i) s.telephone_event(dtmf::Digit{1}, ms(10 * i), ms(10 * i + 5));
    Feed f{s, 8000};
    f.quiet(500);
    f.key('5', 80);
    f.quiet(400);
    EXPECT_EQ(drain_digits(s).size(), 1u);
}

TEST(Signals, HeardQueueUnderAFlood) {
    Signals s;
    s.reformat(8000, false);
    Feed f{s, 8000};
    for (int i = 0; i < 40; ++i) {
        // Nothing is polled during the flood, so the queue has to discard. The 50 ms key is padded
        // to 60, and each round takes 120 ms.
        f.key("0123456789"[i % 10], 50);
        f.quiet(60);
    }
    // Lets the last keys pass their release time; otherwise they would be missing from the count.
    f.quiet(300);
    const auto d = drain_digits(s);
    EXPECT_EQ(d.size(), Signals::most_heard);
    // 40 keys were heard and 32 are kept. The first eight, '0' to '7', are gone, so '8' is at the
    // front.
    EXPECT_EQ(s.dropped_heard(), 8u);
    EXPECT_EQ(d.front().key.as_char(), '8');  // the oldest went first
}

TEST(Signals, ProgressToneOnTheCallTimeline) {
    Signals s;
    s.reformat(8000, true);
    Feed f{s, 8000};
    // Listening starts 2 s into the call, so a time counted from the start of listening would
    // differ from one on the call's timeline.
    f.quiet(2000);
    ProgressSettings p;
    p.region = progress::Region::Europe;
    s.detect_progress(p);
    f.quiet(200);
    for (int i = 0; i < 3; ++i) {
        f.tones({425}, 500);
        f.quiet(500);
    }
    const auto r = drain_reports(s);
    // Three bursts are played and one report is expected: the third burst does not report the tone
    // again.
    ASSERT_EQ(r.size(), 1u);
    const auto* t = std::get_if<CallProgress::Tone>(&r[0].value);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tone, progress::ProgressTone::Busy);
    // The first burst starts after 2000 + 200 ms, counted from the start of the call.
    EXPECT_NEAR(ms_of(t->at), 2200, 5);

    // Asking again replaces the listening; none ends it.
    s.detect_progress(std::nullopt);
    EXPECT_FALSE(s.listening_for_progress());
}

TEST(Signals, AfterAHumanVerdictNoToneIsReported) {
    Signals s;
    s.reformat(8000, true);
    ProgressSettings p;
    p.region = progress::Region::NorthAmerica;
    p.machine = true;
    s.detect_progress(p);
    Feed f{s, 8000};
    f.quiet(1000);
    // The answer comes at 1000 ms on the timeline. The lengths in the verdict are counted from
    // here, not from the start of the call.
    s.answered();
    f.quiet(300);
    f.tones({140, 280, 420}, 400);  // "hello"
    f.quiet(800);
    auto r = drain_reports(s);
    ASSERT_EQ(r.size(), 1u);
    const auto* a = std::get_if<CallProgress::AnsweredBy>(&r[0].value);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->verdict, amd::Verdict::Human);
    EXPECT_EQ(a->reason, amd::Reason::ShortGreeting);
    EXPECT_EQ(a->words, 1u);
    EXPECT_NEAR(ms_of(a->greeting), 400, 10);
    EXPECT_NEAR(ms_of(a->initial_silence), 300, 10);
    // Since the answer: 300 ms of silence, 400 ms of greeting and 700 ms of silence after it,
    // which is when the verdict falls. The 800 ms fed after the greeting leave room for that.
    EXPECT_NEAR(ms_of(a->after), 1400, 10);
    EXPECT_FALSE(s.listening_for_progress());

    // A ringback now goes unreported.
    for (int i = 0; i < 2; ++i) {
        f.tones({440, 480}, 2000);
        f.quiet(4000);
    }
    f.tones({440, 480}, 2000);
    f.quiet(500);
    EXPECT_TRUE(drain_reports(s).empty());
}

TEST(Signals, MachineThenBeepWithinTheWindow) {
    struct Case {
        const char* what;
        int wait_ms;  // from the verdict to the beep
        std::uint32_t window_ms;
        bool beep;
    };
    // In the second row the window of 2 s closes before the beep, which starts 2.5 s after the
    // greeting has ended.
    const Case cases[] = {
        {"beep soon after the greeting", 500, 30000, true},
        {"beep after the window closed", 2500, 2000, false},
    };
    for (const auto& tc : cases) {
        Signals s;
        s.reformat(16000, false);
        ProgressSettings p;
        p.machine = true;
        p.beep = true;
        p.beep_config.beep_window_ms = tc.window_ms;
        s.detect_progress(p);
        // Answered before any audio, so the timeline and the time since the answer are the same
        // here.
        s.answered();
        Feed f{s, 16000};
        f.quiet(200);
        f.tones({140, 280, 420}, 1700);  // a long greeting: decided at 1610 ms of it
        f.quiet(tc.wait_ms);
        f.tones({1000}, 400);
        // The beep has to end before its length can be reported.
        f.quiet(300);
        const auto r = drain_reports(s);
        ASSERT_GE(r.size(), 1u) << tc.what;
        const auto* a = std::get_if<CallProgress::AnsweredBy>(&r[0].value);
        ASSERT_TRUE(a) << tc.what;
        EXPECT_EQ(a->verdict, amd::Verdict::Machine);
        EXPECT_EQ(a->reason, amd::Reason::LongGreeting);
        // The verdict comes first and the beep, if there is one, second. In the case without a
        // beep the verdict stands alone.
        ASSERT_EQ(r.size(), tc.beep ? 2u : 1u) << tc.what;
        // Listening ends either way: once the beep has been reported, or when the window closes
        // without one.
        EXPECT_FALSE(s.listening_for_progress()) << tc.what;
        if (!tc.beep) continue;
        const auto* b = std::get_if<CallProgress::Beep>(&r[1].value);
        ASSERT_TRUE(b);
        EXPECT_NEAR(b->frequency_hz, 1000, 5);
        EXPECT_NEAR(ms_of(b->length), 400, 20);
        // In the first row 200 + 1700 + 500 = 2400 ms, the start of the beep and not its end.
        EXPECT_NEAR(ms_of(b->at), 200 + 1700 + tc.wait_ms, 20);
    }
}

TEST(Signals, ProgressReportsUnderAFlood) {
    Signals s;
    s.reformat(8000, false);
    s.detect_progress(ProgressSettings{});
    Feed f{s, 8000};
    // Each round is one complete special information tone and a pause, 1200 ms in all. No report
    // is polled until the end.
    for (int i = 0; i < 40; ++i) {
        f.tones({950}, 300);
        f.tones({1400}, 300);
        f.tones({1800}, 300);
        f.quiet(300);
    }
    const auto r = drain_reports(s);
    EXPECT_EQ(r.size(), Signals::most_reports);
    EXPECT_EQ(s.dropped_reports(), 8u);
    const auto* first = std::get_if<CallProgress::SpecialInformation>(&r.front().value);
    ASSERT_TRUE(first);
    // Of 40 reports the oldest eight were discarded, so the first one left is from round 8 and
    // starts at 9600 ms.
    EXPECT_NEAR(ms_of(first->at), 8 * 1200, 10);
}

TEST(Signals, PressesPlayInPlaceOfTheCapturedAudio) {
    Signals s;
    s.reformat(8000, false);
    // A press is a digit and the length of its tone in milliseconds. A pause of 60 ms, 480
    // samples, follows each tone.
    s.queue_press({*dtmf::Digit::from_char('1'), 100});
    s.queue_press({*dtmf::Digit::from_char('2'), 50});
    std::vector<std::int16_t> sent;
    int frames_with_keys = 0;
    for (int i = 0; i < 20; ++i) {
        // The constant 1234 stands for captured audio, so each sample shows whether it was
        // replaced or left alone.
        std::vector<std::int16_t> frame(160, 1234);
        // `play_digits` returns whether the frame carried any of a press, and adding the result
        // counts such frames.
        frames_with_keys += s.play_digits(frame);
        sent.insert(sent.end(), frame.begin(), frame.end());
    }
    // 800 + 480 samples for the first key, 400 + 480 for the second: 2160 in all.
    EXPECT_EQ(frames_with_keys, 14);
    EXPECT_TRUE(std::all_of(sent.begin() + 800, sent.begin() + 1280, [](std::int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::any_of(sent.begin() + 1280, sent.begin() + 1680, [](std::int16_t v) { return v != 0; }));
    EXPECT_TRUE(std::all_of(sent.begin() + 1680, sent.begin() + 2160, [](std::int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(sent.begin() + 2160, sent.end(), [](std::int16_t v) { return v == 1234; }));

    // What was sent is heard as the two keys.
    Signals far;
    // A second `Signals` acts as the other end of the call. It shows that the tones and the 60 ms
    // pause between them are long enough to be told apart by the detector.
    far.reformat(8000, false);
    Feed f{far, 8000};
    f.frames(sent);
    f.quiet(300);
    const auto d = drain_digits(far);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].key.as_char(), '1');
    EXPECT_EQ(d[1].key.as_char(), '2');
}

TEST(Signals, PressQueueUnderAFloodAndOnARateChange) {
    Signals s;
    s.reformat(8000, false);
    for (int i = 0; i < 100; ++i) s.queue_press({dtmf::Digit{static_cast<std::uint8_t>(i % 16)}, 40});
    EXPECT_EQ(s.presses_waiting(), Signals::most_presses);
    // Of 100 presses 32 are kept and 68 counted as dropped.
    EXPECT_EQ(s.dropped_presses(), 68u);
    s.reformat(16000, false);
    // A change of rate discards the presses still waiting, so the frame below is left to the
    // captured audio.
    EXPECT_EQ(s.presses_waiting(), 0u);
    std::vector<std::int16_t> frame(320, 7);
    EXPECT_FALSE(s.play_digits(frame));
}

TEST(ConsentTone, RuleTable) {
    using K = ConsentToneError::Kind;
    struct Case {
        std::uint32_t hz;
        std::int32_t dbm0;
        Duration length;
        Duration interval;
        std::optional<K> refused;
    };
    // Most limits are tested on both sides. The beep may last exactly 2 s, but one nanosecond more
    // is refused. The interval must be longer than the beep: 200 ms against 200 ms is refused, one
    // nanosecond more is accepted. Ten minutes exactly is still allowed.
    const Case cases[] = {
        {1400, -18, ms(200), ms(15000), std::nullopt},
        {300, -18, ms(200), ms(15000), std::nullopt},
        {3400, -18, ms(200), ms(15000), std::nullopt},
        {299, -18, ms(200), ms(15000), K::Frequency},
        {3401, -18, ms(200), ms(15000), K::Frequency},
        {1400, -2, ms(200), ms(15000), K::Level},
        {1400, -3, ms(200), ms(15000), std::nullopt},
        {1400, -40, ms(200), ms(15000), std::nullopt},
        {1400, -41, ms(200), ms(15000), K::Level},
        {1400, -18, ms(49), ms(15000), K::Length},
        {1400, -18, ms(50), ms(15000), std::nullopt},
        {1400, -18, ms(2000), ms(15000), std::nullopt},
        {1400, -18, Duration{2, 1}, ms(15000), K::Length},
        {1400, -18, ms(200), ms(200), K::Interval},
        {1400, -18, ms(200), Duration{0, 200'000'001}, std::nullopt},
        {1400, -18, ms(200), ms(600000), std::nullopt},
        {1400, -18, ms(200), Duration{600, 1}, K::Interval},
        {0, 0, ms(0), ms(0), K::Frequency},  // checked in order: the frequency first
    };
    for (const auto& tc : cases) {
        const ConsentTone t{tc.length, tc.interval, tc.hz, tc.dbm0, false};
        const auto r = t.check();
        if (!tc.refused) {
            EXPECT_TRUE(r) << tc.hz << " Hz " << tc.dbm0 << " dBm0 " << ms_of(tc.length) << "/" << ms_of(tc.interval);
        } else {
            ASSERT_FALSE(r) << tc.hz << " Hz " << tc.dbm0 << " dBm0 " << ms_of(tc.length) << "/" << ms_of(tc.interval);
            EXPECT_EQ(r.error().kind, *tc.refused);
        }
    }
    // The texts are compared in full, so changing a limit or a wording in the library means
    // changing it here too.
    EXPECT_EQ(ConsentToneError{K::Frequency}.message(), "consent tone: frequency_hz is outside 300 to 3400");
    EXPECT_EQ(ConsentToneError{K::Level}.message(), "consent tone: level_dbm0 is outside -40 to -3");
    EXPECT_EQ(ConsentToneError{K::Length}.message(), "consent tone: length is outside 50 ms to 2 s");
    EXPECT_EQ(ConsentToneError{K::Interval}.message(),
              "consent tone: interval is not longer than a beep and at most ten minutes");
}

// Where the sent audio carries the tone, in 20 ms frames of silence.
std::vector<bool> beeping_frames(Signals& s, int frames, bool local = false) {
    std::vector<bool> out;
    for (int i = 0; i < frames; ++i) {
        // Each frame starts as silence, so any sample that is not zero was mixed in by the tone.
        std::vector<std::int16_t> frame(160, 0);
        if (local) s.mix_consent_local(frame);
        else s.mix_consent_sent(frame);
        out.push_back(std::any_of(frame.begin(), frame.end(), [](std::int16_t v) { return v != 0; }));
    }
    return out;
}

TEST(ConsentTone, PlaysWhileRecordingFromItsFirstBeep) {
    Signals s;
    s.reformat(8000, false);
    // The interval runs from the start of one beep to the start of the next: 15 s, or 750 frames.
    // The beep itself fills ten.
    ASSERT_TRUE(s.set_consent_tone(ConsentTone{ms(200), ms(15000), 1400, -18, false}));
    EXPECT_TRUE(std::ranges::none_of(beeping_frames(s, 10), [](bool b) { return b; })) << "not recording yet";

    s.recording_started();
    // Long enough for the first beep, the whole pause and the second beep. The ten frames asked
    // for before the recording do not shift the start.
    const auto b = beeping_frames(s, 760);  // 15.2 s
    for (int i = 0; i < 760; ++i) {
        const bool beep = i < 10 || (i >= 750 && i < 760);
        ASSERT_EQ(b[i], beep) << "frame " << i;
    }
    EXPECT_TRUE(std::ranges::none_of(beeping_frames(s, 5, true), [](bool v) { return v; })) << "not local";

    // A refused setting leaves the tone playing as it was.
    EXPECT_FALSE(s.set_consent_tone(ConsentTone{ms(200), ms(200), 1400, -18, true}));
    EXPECT_TRUE(s.consent_playing());

    // A new setting during the recording starts over at once, locally too.
    ASSERT_TRUE(s.set_consent_tone(ConsentTone{ms(100), ms(1000), 1000, -18, true}));
    auto sent = beeping_frames(s, 50);
    // The sent side has already been read for 50 frames, yet the local side starts with its own
    // first beep: each side keeps its own position in the tone.
    auto local = beeping_frames(s, 50, true);
    for (int i = 0; i < 50; ++i) {
        const bool beep = i < 5;
        ASSERT_EQ(sent[i], beep) << "sent frame " << i;
        ASSERT_EQ(local[i], beep) << "local frame " << i;
    }

    s.recording_stopped();
    EXPECT_FALSE(s.consent_playing());
    // 60 frames are 1.2 s, longer than the 1 s interval, so a tone still running would be caught
    // beeping.
    EXPECT_TRUE(std::ranges::none_of(beeping_frames(s, 60), [](bool v) { return v; }));
}

TEST(ConsentTone, StartsWithTheMediaAndStartsOverOnARateChange) {
    Signals s;
    // The setting is accepted before there is any media and kept until it can be used.
    ASSERT_TRUE(s.set_consent_tone(ConsentTone{ms(200), ms(1000), 1000, -18, false}));
    s.recording_started();  // before media: nothing to play at yet
    EXPECT_FALSE(s.consent_playing());
    s.reformat(8000, false);
    EXPECT_TRUE(s.consent_playing());
    // Five frames are 100 ms of a 200 ms beep.
    beeping_frames(s, 5);  // halfway into the first beep
    s.reformat(16000, false);
    std::vector<std::int16_t> frame(320, 0);
    s.mix_consent_sent(frame);
    // A fresh beep at the new rate: it starts at phase zero.
    EXPECT_EQ(frame[0], 0);
    // At 16 kHz four samples are a quarter period of 1000 Hz, the sine's peak of about 2874. At
    // the old rate the same sample would be half a period in, near zero.
    EXPECT_NEAR(frame[4], std::pow(10.0, (-18 - 3.14) / 20) * 32768 * std::sin(2 * std::numbers::pi * 1000 * 4 / 16000.0), 2);
}

TEST(ConsentTone, MixingSaturates) {
    Signals s;
    s.reformat(8000, false);
    ASSERT_TRUE(s.set_consent_tone(ConsentTone{ms(200), ms(1000), 1000, -3, false}));
    s.recording_started();
    // At -3 dBm0 the tone peaks near 16160, so the sum would reach about 46160. Wrapped to 16 bits
    // that would be negative, which the check on the minimum would catch; the true minimum is
    // about 13840.
    std::vector<std::int16_t> frame(160, 30000);
    s.mix_consent_sent(frame);
    EXPECT_EQ(*std::max_element(frame.begin(), frame.end()), 32767);
    EXPECT_GT(*std::min_element(frame.begin(), frame.end()), 0);
}

}  // namespace
