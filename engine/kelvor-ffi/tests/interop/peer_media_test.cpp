// Audio both ways through media handles on calls placed to the baresip answerer behind
// Kamailio: the host owns the call's media socket, captures a 1,000 Hz tone frame by
// frame and plays what arrives. The answerer sends 440 Hz and records what it decoded;
// its recording carries 1,000 Hz and the host's playback 440 Hz. The engine's own recordings
// of such a call hold both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../media_harness.hpp"
#include "call_host.hpp"
#include "media_socket.hpp"

#include "baresip_recordings.hpp"
#include "peer_driver.hpp"

namespace kelvor::ffi::test {
namespace peer_media {

namespace fs = std::filesystem;
using namespace call_host;

using kelvor::interop::Wav;
using kelvor::interop::decoded_in;
using kelvor::interop::read_wav;
using kelvor::interop::wait_for_a_fresh_recording_name;
using kelvor::interop::share_of;

// Drives real calls from one thread: each loop round turns the signalling, feeds arrived packets
// to the media handle, makes the frames that are due, then sends what the engine has queued. A
// test places its call, waits for a media handle, runs that loop for a set time, hangs up and only
// then judges the sound by its frequency. The handle outlives the call and has to be released
// apart from it. The parameter picks who is called and whether SRTP is required, so the same
// checks run over plain RTP and over SDES.
struct Callee {
    const char* label;
    const char* user;
    std::uint32_t srtp;
};

class FfiPeerMedia : public ::testing::TestWithParam<Callee> {
protected:
    // A skip in SetUp keeps the test body from running, so a machine without the peers reports
    // skipped tests, not failed ones.
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        run_ = run;
        if (!fs::exists(run_ / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
    }
    // Set in SetUp before the `ready` check; the tests find the answerer's recordings below it.
    fs::path run_;
};

// The two directions are judged from different places: what the host played is kept in memory
// during the call, while what the answerer decoded is read from the file it writes, found as the
// path that was not there before the call.
TEST_P(FfiPeerMedia, TheHostsFramesCarryAToneEachWay) {
    const Callee& callee = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    MediaSocket socket;
    ASSERT_NE(socket.port, 0);

    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();

    const fs::path recordings = run_ / "baresip" / "rec-answerer";
    // Recordings are named by the second they start in, so a call begun in the same second as an
    // earlier one would reuse its name and not show up as new. The snapshot below is compared by
    // path and depends on this wait coming first.
    wait_for_a_fresh_recording_name(recordings);
    const auto before = decoded_in(recordings);

    const std::string media_address = "127.0.0.1:" + std::to_string(socket.port);
    const std::string target = std::string("sip:") + callee.user + "@127.0.0.1:25060";
    kelvor_call_config_t c{};
    // The config holds bare pointers and lengths, so the strings behind it are named locals that
    // stay alive until the call has been placed. Fields not set here stay zero from the braces
    // above.
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media_address.data();
    c.media_address_len = media_address.size();
    c.srtp = callee.srtp;
    const std::string codecs = "PCMU";
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until(
        [&] { return host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) || host.last(KELVOR_EVENT_KIND_CALL_ENDED); }, 15s))
        << host.log;
    ASSERT_TRUE(host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << host.log;

    std::uint64_t media = 0;
    // The confirmed event and the media handle are waited for separately: the handle is asked for
    // again until the engine gives it or 2 s pass.
    ASSERT_TRUE(host.run_until([&] { return kelvor_call_media(host.h(), call, &media) == KELVOR_STATUS_OK; }, 2s))
        << last_error();

    // Four seconds of frames, one every 20 ms of the host's clock.
    std::vector<std::int16_t> played;
    // Counts samples, not frames, and tells `tone` where each frame starts: 0, 160, 320 and so on.
    // At 8,000 samples a second 1,000 Hz takes 8 samples a cycle, so a frame holds 20 whole
    // cycles.
    std::size_t captured = 0;
    std::uint64_t next_frame = host.now_ms();
    const auto until = Clock::now() + 4s;
    while (Clock::now() < until) {
        host.turn();
        socket.receive_into(media, host.now_ms());
        // A `while` and not an `if`, so a late round makes up the frames it missed. With
        // `next_frame` at 1000 and the clock at 1045, frames are made for 1000, 1020 and 1040, and
        // the next is due at 1060.
        while (host.now_ms() >= next_frame) {
            next_frame += 20;
            Packet p;
            const auto frame = tone(1000, 8000, 160, captured);
            captured += 160;
            ASSERT_EQ(kelvor_media_capture(media, host.now_ms(), frame.data(), frame.size(), &p.p), KELVOR_STATUS_OK)
                << last_error();
            socket.send(p);
            std::vector<std::int16_t> out(160);
            std::uint32_t source = 0;
            ASSERT_EQ(kelvor_media_playback(media, out.data(), out.size(), nullptr, &source), KELVOR_STATUS_OK);
            // Only frames that came from a packet are kept. Frames the engine filled in by other
            // means would blur the frequency, and the length check after the call would no longer
            // show that audio really arrived.
            if (source == KELVOR_PLAYBACK_PACKET) played.insert(played.end(), out.begin(), out.end());
        }
        // At most eight packets a round, so a long queue cannot hold up the next frame; what is
        // left goes out on the following rounds.
        for (int i = 0; i < 8; ++i) {
            Packet p;
            ASSERT_EQ(kelvor_media_poll_transmit(media, host.now_ms(), &p.p), KELVOR_STATUS_OK);
            // Having nothing to send is not an error: the status is still OK and the length is 0.
            if (p.p.len == 0) break;
            socket.send(p);
        }
        Packet report;
        ASSERT_EQ(kelvor_media_poll_rtcp(media, host.now_ms(), &report.p), KELVOR_STATUS_OK);
        socket.send(report);
    }

    ASSERT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 10s)) << host.log;
    // The reason shows that the call ended by this end's hangup and had not already been dropped
    // by the far side.
    EXPECT_EQ(host.last(KELVOR_EVENT_KIND_CALL_ENDED)->payload.call.end_reason,
              static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_LOCAL_HANGUP));
    std::uint32_t dialling = 0;
    // The handle is still known after the call has ended, but it answers that the state is wrong;
    // it stays the host's to release.
    EXPECT_EQ(kelvor_media_dialling(media, &dialling, nullptr), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(kelvor_media_release(media), KELVOR_STATUS_OK);

    // What the host played: the answerer's 440 Hz, over its last two seconds.
    ASSERT_GE(played.size(), 2u * 8000) << "frames played from packets: " << played.size() / 160;
    // The size check above is what allows `last` to take 16,000 samples. That is 100 of the
    // roughly 200 frames made in four seconds, and taking the latest leaves out the start of the
    // call.
    EXPECT_NEAR(median_frequency_of(std::span(played).last(2 * 8000), 8000), 440.0, 5.0);

    // What the answerer decoded: the host's 1,000 Hz.
    std::optional<fs::path> recorded;
    const auto end = Clock::now() + 5s;
    // The file may appear only some time after the hangup, so the folder is listed again every 50
    // ms for up to 5 s.
    while (!recorded && Clock::now() < end) {
        for (const auto& p : decoded_in(recordings)) {
            if (!before.contains(p)) recorded = p;
        }
        if (!recorded) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(recorded) << "no new recording in " << recordings;
    std::optional<Wav> wav;
    // A file that is listed may not be fully written yet. It is read up to 20 times, 100 ms apart,
    // until it holds three seconds of the four that were sent; if it never does, the last reading
    // goes to the assertions below.
    for (int i = 0; i < 20; ++i) {
        wav = read_wav(*recorded);
        if (wav && wav->rate > 0 && wav->mono.size() >= 3 * wav->rate) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(wav && wav->rate > 0) << *recorded;
    ASSERT_GE(wav->mono.size(), 3 * wav->rate) << *recorded;
    // From two seconds before the end to a quarter of a second before it, which leaves out the
    // moment the call is taken down. At a rate of 8,000 that is 14,000 samples, or 1.75 s. The
    // three seconds asserted above keep the start of the span inside the data.
    const std::span<const std::int16_t> tail(wav->mono.end() - 2 * wav->rate, wav->mono.end() - wav->rate / 4);
    EXPECT_NEAR(median_frequency_of(tail, wav->rate), 1000.0, 5.0) << *recorded;
}

// Ten seconds of a clean call read as a user interface would: the statistics once a
// second while it runs, with the codecs it could have used and how it is protected,
// then the statistics its end delivers.
TEST_P(FfiPeerMedia, ACleanCallReadsWellWhileItRunsAndWhenItEnds) {
    const Callee& callee = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    MediaSocket socket;
    ASSERT_NE(socket.port, 0);

    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();

    const std::string media_address = "127.0.0.1:" + std::to_string(socket.port);
    const std::string target = std::string("sip:") + callee.user + "@127.0.0.1:25060";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media_address.data();
    c.media_address_len = media_address.size();
    c.srtp = callee.srtp;
    // Two codecs are offered here, so that the candidate list read later has both a chosen entry
    // and one that was passed over.
    const std::string codecs = "PCMU,PCMA";
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until(
        [&] { return host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) || host.last(KELVOR_EVENT_KIND_CALL_ENDED); }, 15s))
        << host.log;
    ASSERT_TRUE(host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << host.log;
    std::uint64_t media = 0;
    ASSERT_TRUE(host.run_until([&] { return kelvor_call_media(host.h(), call, &media) == KELVOR_STATUS_OK; }, 2s))
        << last_error();

    std::vector<kelvor_stream_stats_t> readings;
    std::size_t captured = 0;
    std::uint64_t next_frame = host.now_ms();
    // The first reading comes a full second in, when there is something to measure.
    std::uint64_t next_reading = host.now_ms() + 1000;
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        host.turn();
        socket.receive_into(media, host.now_ms());
        while (host.now_ms() >= next_frame) {
            next_frame += 20;
            Packet p;
            const auto frame = tone(1000, 8000, 160, captured);
            captured += 160;
            ASSERT_EQ(kelvor_media_capture(media, host.now_ms(), frame.data(), frame.size(), &p.p), KELVOR_STATUS_OK)
                << last_error();
            socket.send(p);
            std::vector<std::int16_t> out(160);
            // The sound is not looked at in this test, but it is still pulled a frame at a time as
            // a loudspeaker would, so that the statistics describe a call that is being played
            // out.
            ASSERT_EQ(kelvor_media_playback(media, out.data(), out.size(), nullptr, nullptr), KELVOR_STATUS_OK);
        }
        for (int i = 0; i < 8; ++i) {
            Packet p;
            ASSERT_EQ(kelvor_media_poll_transmit(media, host.now_ms(), &p.p), KELVOR_STATUS_OK);
            if (p.p.len == 0) break;
            socket.send(p);
        }
        Packet report;
        ASSERT_EQ(kelvor_media_poll_rtcp(media, host.now_ms(), &report.p), KELVOR_STATUS_OK);
        socket.send(report);
        if (host.now_ms() >= next_reading) {
            // Stepping from the planned time and not from the clock keeps the readings from
            // drifting. A late round takes one reading and any other that is overdue follows on
            // the next round.
            next_reading += 1000;
            kelvor_stream_stats_t s{};
            s.size = sizeof s;
            ASSERT_EQ(kelvor_media_statistics(media, host.now_ms(), &s), KELVOR_STATUS_OK) << last_error();
            readings.push_back(s);
        }
    }

    // While it runs.
    ASSERT_GE(readings.size(), 8u);
    // Each reading is compared with the one before it, hence the start at 1. Equal counts pass,
    // since two readings may fall close together on a loaded machine.
    for (std::size_t i = 1; i < readings.size(); ++i) {
        EXPECT_GE(readings[i].packets_sent, readings[i - 1].packets_sent) << "counts never go back";
        EXPECT_GE(readings[i].packets_received, readings[i - 1].packets_received);
    }
    // A reference into the vector: adding another reading after this point could leave it
    // dangling, and it is used again once the call has ended.
    const kelvor_stream_stats_t& running = readings.back();
    RecordProperty("score_while_running", std::to_string(running.score));
    EXPECT_EQ(running.codec, static_cast<std::uint32_t>(KELVOR_CODEC_PCMU));
    // Ten seconds at 50 frames a second make about 500 packets, so 400 allows for a fifth of them
    // to be missing or late.
    EXPECT_GE(running.packets_sent, 400u);
    EXPECT_GE(running.packets_received, 400u);
    // A call good to listen to: under 6 % concealed and under 150 ms of playout delay. The
    // host's frames follow a wall clock shared with other work, so its buffer runs deeper
    // than on a quiet machine.
    EXPECT_GE(running.score, 70.0f) << "loss " << running.loss_rate << ", delay " << running.delay_us << " us";
    EXPECT_EQ(running.suffering, 0u);
    // 200 ms is the length of ten frames, so a short stall passes while a stream that has stopped
    // does not.
    EXPECT_LT(running.silent_for_ms, 200u);
    // The answerer's reports go to the port above the media socket, which this host does
    // not read, so a round trip may never be known; one that is stays on loopback's scale.
    if (running.has_round_trip) {
        EXPECT_LT(running.round_trip_us, 100'000u);
    } else {
        EXPECT_EQ(running.round_trip_us, 0u);
    }

    kelvor_media_info_t m{};
    m.size = sizeof m;
    ASSERT_EQ(kelvor_media_info(media, &m), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(m.codec, static_cast<std::uint32_t>(KELVOR_CODEC_PCMU));
    EXPECT_EQ(m.direction, static_cast<std::uint32_t>(KELVOR_DIRECTION_SENDRECV));

    std::size_t count = 0;
    ASSERT_EQ(kelvor_media_codec_candidate_count(media, &count), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(count, 2u) << "the call's own catalogue";
    kelvor_codec_candidate_t first{};
    first.size = sizeof first;
    ASSERT_EQ(kelvor_media_codec_candidate_at(media, 0, &first), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(first.codec, static_cast<std::uint32_t>(KELVOR_CODEC_PCMU));
    EXPECT_EQ(first.outcome, static_cast<std::uint32_t>(KELVOR_CODEC_OUTCOME_CHOSEN));
    kelvor_codec_candidate_t second{};
    second.size = sizeof second;
    ASSERT_EQ(kelvor_media_codec_candidate_at(media, 1, &second), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(second.codec, static_cast<std::uint32_t>(KELVOR_CODEC_PCMA));
    // What becomes of PCMA depends on the answer. If the answerer listed it, PCMU outranked it; if
    // it left it out, it was not named. Both are good outcomes and only the first has a codec to
    // compare.
    if (second.outcome == KELVOR_CODEC_OUTCOME_OUTRANKED) {
        EXPECT_EQ(second.outranked_by, static_cast<std::uint32_t>(KELVOR_CODEC_PCMU));
    } else {
        EXPECT_EQ(second.outcome, static_cast<std::uint32_t>(KELVOR_CODEC_OUTCOME_NOT_NAMED));
    }
    // Starts at a value that is not the expected one, so the 0 checked below must have been
    // written by the call.
    std::size_t paths = 9;
    ASSERT_EQ(kelvor_media_path_candidate_count(media, &paths), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(paths, 0u) << "the call runs without ICE";

    kelvor_stream_encryption_t e{};
    e.size = sizeof e;
    ASSERT_EQ(kelvor_media_encryption_at(media, 0, &e), KELVOR_STATUS_OK) << last_error();
    // The expectation follows from the parameter alone: with SRTP required the keys must come by
    // SDES, and with it unspecified the stream must run in the clear.
    const bool sdes = callee.srtp == KELVOR_SRTP_REQUIRED;
    EXPECT_EQ(e.key_exchange, static_cast<std::uint32_t>(sdes ? KELVOR_KEY_EXCHANGE_SDES : KELVOR_KEY_EXCHANGE_NONE));
    EXPECT_EQ(e.encrypted, sdes ? 1u : 0u);
    // Checks only that a suite is named exactly when the stream is encrypted, not which one was
    // agreed.
    EXPECT_EQ(e.suite != 0, sdes);
    EXPECT_EQ(e.authenticated, 0u);
    // The media info and the stream's own encryption entry are two views of the same fact and have
    // to agree.
    EXPECT_EQ(m.secured, sdes ? 1u : 0u);

    // When it ends: the statistics event, then a handle that answers the media ended.
    std::optional<kelvor_stream_stats_t> ended;
    // The statistics are copied while the event is being delivered and the event's pointer is not
    // kept, so nothing read later depends on how long that pointer stays valid. The hook has to be
    // in place before the hangup, or the event would go by unseen.
    host.config.events.during = [&](const kelvor_event_t& ev) {
        if (ev.kind == KELVOR_EVENT_KIND_MEDIA_STATISTICS && ev.payload.media.statistics) {
            ended = *ev.payload.media.statistics;
        }
    };
    ASSERT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 10s)) << host.log;
    // The hook writes to `ended`, a local that is destroyed before `host` is, so it is taken off
    // once the end has been seen.
    host.config.events.during = nullptr;
    ASSERT_TRUE(ended.has_value()) << "no statistics with the call's end";
    // The final figures cover at least all that the last running reading did, so the counts may
    // grow but not shrink.
    EXPECT_GE(ended->packets_sent, running.packets_sent);
    EXPECT_GE(ended->packets_received, running.packets_received);
    EXPECT_GE(ended->score, 70.0f) << "loss " << ended->loss_rate << ", delay " << ended->delay_us << " us";
    RecordProperty("score_at_end", std::to_string(ended->score));
    kelvor_stream_stats_t after{};
    after.size = sizeof after;
    // Once the call has ended the handle gives no more statistics, which is why the final ones are
    // taken from the event.
    EXPECT_EQ(kelvor_media_statistics(media, host.now_ms(), &after), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(kelvor_media_release(media), KELVOR_STATUS_OK);
}

// The call to the answerer recorded twice from the host's frames, first to WAV and then
// to Ogg Opus: each file is private, passes the format's own tool and holds the host's
// 1,000 Hz and the answerer's 440 Hz.
TEST_P(FfiPeerMedia, RecordingsOfTheCallPassTheToolsAndHoldBothTones) {
    const Callee& callee = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    MediaSocket socket;
    ASSERT_NE(socket.port, 0);
    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();

    const std::string media_address = "127.0.0.1:" + std::to_string(socket.port);
    const std::string target = std::string("sip:") + callee.user + "@127.0.0.1:25060";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media_address.data();
    c.media_address_len = media_address.size();
    c.srtp = callee.srtp;
    const std::string codecs = "PCMU";
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until(
        [&] { return host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) || host.last(KELVOR_EVENT_KIND_CALL_ENDED); }, 15s))
        << host.log;
    ASSERT_TRUE(host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << host.log;
    std::uint64_t media = 0;
    ASSERT_TRUE(host.run_until([&] { return kelvor_call_media(host.h(), call, &media) == KELVOR_STATUS_OK; }, 2s))
        << last_error();

    std::string pattern = (fs::temp_directory_path() / "kelvor-ffi-recording-XXXXXX").string();
    // `mkdtemp` writes the real name over the X's in this same string, so the string cannot be
    // const and `folder` is taken from it only afterwards. The new folder is open to its owner
    // alone.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const fs::path wav_path = folder / "call.wav";
    const fs::path ogg_path = folder / "call.opus";

    std::size_t captured = 0;
    std::uint64_t next_frame = host.now_ms();
    // `frames` frames of the host's clock, however long a loaded machine takes to run them
    // (within a bound): each file holds the frames made while it was open.
    auto run = [&](std::size_t frames) {
        // The lambda returns nothing, as ASSERT requires, and a failed assertion leaves this run
        // and not the test around it. `captured` and `next_frame` live outside, so the tone and
        // the schedule carry on from one run to the next.
        std::size_t made = 0;
        const auto until = Clock::now() + std::chrono::milliseconds(frames * frame_ms * 4) + 2s;
        while (made < frames && Clock::now() < until) {
            host.turn();
            socket.receive_into(media, host.now_ms());
            // The second condition stops at the exact count even when more frames are due, so a
            // late round does not put extra frames into the file that is open.
            for (std::uint64_t due = frames_due(host.now_ms(), next_frame); due > 0 && made < frames; --due, ++made) {
                Packet p;
                const auto frame = tone(1000, 8000, 160, captured);
                captured += 160;
                ASSERT_EQ(kelvor_media_capture(media, host.now_ms(), frame.data(), frame.size(), &p.p),
                          KELVOR_STATUS_OK)
                    << last_error();
                socket.send(p);
                std::vector<std::int16_t> out(160);
                ASSERT_EQ(kelvor_media_playback(media, out.data(), out.size(), nullptr, nullptr), KELVOR_STATUS_OK);
            }
            for (int i = 0; i < 8; ++i) {
                Packet p;
                ASSERT_EQ(kelvor_media_poll_transmit(media, host.now_ms(), &p.p), KELVOR_STATUS_OK);
                if (p.p.len == 0) break;
                socket.send(p);
            }
            Packet report;
            ASSERT_EQ(kelvor_media_poll_rtcp(media, host.now_ms(), &report.p), KELVOR_STATUS_OK);
            socket.send(report);
        }
        ASSERT_EQ(made, frames) << "the host ran out of time";
    };
    // Past the jitter buffer's start, so the answerer's tone runs through both files.
    run(50);
    ASSERT_EQ(kelvor_media_record_start(media, wav_path.c_str(), wav_path.string().size()), KELVOR_STATUS_OK)
        << last_error();
    // 100 frames of 160 samples at 8,000 a second are two seconds of audio, the length each file
    // is held to below.
    run(100);
    // The first recording is closed before the second is opened on the same handle, so each file
    // covers its own stretch of the call.
    ASSERT_EQ(kelvor_media_record_stop(media), KELVOR_STATUS_OK) << last_error();
    kelvor_recording_options_t o{};
    o.size = sizeof o;
    o.format = KELVOR_RECORDING_FORMAT_OGG_OPUS;
    ASSERT_EQ(kelvor_media_record_start_with(media, ogg_path.c_str(), ogg_path.string().size(), &o), KELVOR_STATUS_OK)
        << last_error();
    run(100);
    ASSERT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 10s)) << host.log;
    // The call's end finished the Ogg stream that was still being written.
    EXPECT_EQ(kelvor_media_release(media), KELVOR_STATUS_OK);

    const fs::path decoded = folder / "decoded.wav";
    std::string error;
    const auto soxi = kelvor::interop::run_and_capture({"/usr/bin/soxi", wav_path.string()}, 5s, error);
    // The first two tools only inspect a file, so their failure lets the test go on. The decoding
    // below must succeed, because the tone checks read what it writes.
    EXPECT_TRUE(soxi) << error;
    const auto opusinfo = kelvor::interop::run_and_capture({"/usr/bin/opusinfo", ogg_path.string()}, 5s, error);
    EXPECT_TRUE(opusinfo) << error;
    ASSERT_TRUE(kelvor::interop::run_and_capture(
        {"/usr/bin/opusdec", "--quiet", "--rate", "8000", ogg_path.string(), decoded.string()}, 10s, error))
        << error;
    for (const fs::path& file : {wav_path, ogg_path}) {
        SCOPED_TRACE(file.string());
        // Compared for equality over all permission bits: the mode must be exactly 0600, and one
        // extra bit for group or others fails.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The Ogg file is represented by its decoded copy, brought to 8,000 samples a second so that
    // both files meet the same checks.
    for (const fs::path& file : {wav_path, decoded}) {
        SCOPED_TRACE(file.string());
        const auto wav = read_wav(file);
        ASSERT_TRUE(wav && wav->rate == 8000u);
        EXPECT_NEAR(static_cast<double>(wav->mono.size()) / wav->rate, 2.0, 0.3);
        const auto tail = std::span<const std::int16_t>(wav->mono).last(wav->rate);
        // The two sides arrive at their own levels: each tone holds a clear part of the mix,
        // and together nearly all of it. Read over tenths of a second, the median of each: the
        // answerer's tone is continuous only between the packets a loaded host took late, whose
        // concealment restarts its phase, and one reading over the whole second would weigh
        // those joins rather than what the file holds.
        std::vector<double> ours_each, theirs_each, both_each;
        // Ten windows of 800 samples at this rate. A tenth of a second holds 100 whole cycles of
        // 1,000 Hz and 44 of 440 Hz, so neither tone is cut off mid-cycle by the window itself.
        for (std::size_t at = 0; at + wav->rate / 10 <= tail.size(); at += wav->rate / 10) {
            const auto part = tail.subspan(at, wav->rate / 10);
            ours_each.push_back(share_of(part, 1000, wav->rate));
            theirs_each.push_back(share_of(part, 440, wav->rate));
            both_each.push_back(ours_each.back() + theirs_each.back());
        }
        // Takes its copy by value, because `nth_element` reorders what it works on. With ten
        // readings it returns the one at index 5, the upper of the two middle values.
        const auto median = [](std::vector<double> v) {
            std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        EXPECT_GT(median(ours_each), 0.1) << "the host's tone";
        EXPECT_GT(median(theirs_each), 0.1) << "the answerer's tone";
        // Two shares just over 0.1 would still leave most of the file to other sound, so the sum
        // is checked as well.
        EXPECT_GT(median(both_each), 0.6);
    }
    // Reached only if no ASSERT in the test body has failed, so such a failure leaves the files
    // there to look at.
    fs::remove_all(folder);
}

// Every test of the fixture runs once for each entry. The label becomes part of the test's name,
// where GoogleTest takes only letters, digits and underscores; the user goes into the SIP address.
INSTANTIATE_TEST_SUITE_P(Callees, FfiPeerMedia,
                         ::testing::Values(Callee{"Bob", "bob", KELVOR_SRTP_UNSPECIFIED},
                                           Callee{"CarolSdes", "carol", KELVOR_SRTP_REQUIRED}),
                         [](const auto& info) { return std::string(info.param.label); });

// Two calls to the answerer, bob over plain RTP and carol over SDES-SRTP, mixed in a local
// conference the host ticks every 20 ms of its clock: each answerer leg records the
// other's 440 Hz, and this end hears it too.
class FfiPeerConference : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        run_ = run;
        if (!fs::exists(run_ / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
    }
    fs::path run_;
};

// This end feeds in only silence, so the tone in a leg's recording has to have come through the
// conference. The snapshot of recordings is taken once, before either call, so that both new files
// count as fresh.
TEST_F(FfiPeerConference, TwoLegsInALocalConferenceHearEachOthersTone) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();
    const fs::path recordings = run_ / "baresip" / "rec-answerer";
    const auto before = decoded_in(recordings);

    // Each leg has its own socket, and so its own media address. The call id is used for
    // signalling and for matching the conference's packets, the media handle for receiving,
    // reports and release.
    struct Leg {
        const char* user;
        std::uint32_t srtp;
        MediaSocket socket;
        std::uint64_t call = 0;
        std::uint64_t media = 0;
    };
    std::array<Leg, 2> legs{Leg{"bob", KELVOR_SRTP_UNSPECIFIED, {}, 0, 0}, Leg{"carol", KELVOR_SRTP_REQUIRED, {}, 0, 0}};
    for (Leg& leg : legs) {
        ASSERT_NE(leg.socket.port, 0);
        // Each call's recording is named by the second it starts in.
        wait_for_a_fresh_recording_name(recordings);
        const std::string media_address = "127.0.0.1:" + std::to_string(leg.socket.port);
        const std::string target = std::string("sip:") + leg.user + "@127.0.0.1:25060";
        const std::string codecs = "PCMU";
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.target = target.data();
        c.target_len = target.size();
        c.media_address = media_address.data();
        c.media_address_len = media_address.size();
        c.srtp = leg.srtp;
        c.codecs = codecs.data();
        c.codecs_len = codecs.size();
        ASSERT_EQ(kelvor_call_place(host.h(), account, &c, &leg.call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        // The handle is asked for by call id and no confirmed event is waited for: `last` looks
        // events up by kind, so the first leg's confirmation would also satisfy the wait for the
        // second.
        ASSERT_TRUE(host.run_until(
            [&] { return kelvor_call_media(host.h(), leg.call, &leg.media) == KELVOR_STATUS_OK; }, 15s))
            << leg.user << ": " << last_error() << "\n" << host.log;
    }

    kelvor_local_conference_config_t config{};
    config.size = sizeof config;
    // At this rate the 160 samples passed to each tick are 20 ms, the same frame length the calls
    // use.
    config.sample_rate = 8000;
    std::uint64_t conference = 0;
    ASSERT_EQ(kelvor_local_conference_create(host.h(), &config, &conference), KELVOR_STATUS_OK) << last_error();
    for (const Leg& leg : legs) {
        ASSERT_EQ(kelvor_local_conference_add(conference, leg.call), KELVOR_STATUS_OK) << leg.user << ": " << last_error();
    }

    // Four seconds of ticks (200), however long a loaded machine takes to run them, within a
    // bound; this end says nothing and keeps what it hears.
    constexpr std::size_t ticks = 200;
    std::vector<std::int16_t> heard;
    const std::vector<std::int16_t> mic(160, 0);
    std::uint64_t next_tick = host.now_ms();
    std::size_t ticked = 0;
    const auto until = Clock::now() + 30s;
    while (ticked < ticks && Clock::now() < until) {
        host.turn();
        for (const Leg& leg : legs) leg.socket.receive_into(leg.media, host.now_ms());
        for (std::uint64_t due = frames_due(host.now_ms(), next_tick); due > 0 && ticked < ticks; --due, ++ticked) {
            std::vector<std::int16_t> speaker(160);
            ASSERT_EQ(kelvor_local_conference_tick(conference, host.now_ms(), mic.data(), mic.size(), speaker.data(),
                                                   speaker.size(), nullptr),
                      KELVOR_STATUS_OK)
                << last_error();
            heard.insert(heard.end(), speaker.begin(), speaker.end());
        }
        // Runs until the conference has nothing more to send, since one tick can leave packets for
        // both legs. `who` names the call a packet belongs to, and it must leave by that leg's
        // socket, the one whose address the call was placed with.
        for (;;) {
            Packet p;
            std::uint64_t who = 0;
            ASSERT_EQ(kelvor_local_conference_poll_transmit(conference, &who, &p.p), KELVOR_STATUS_OK) << last_error();
            if (p.p.len == 0) break;
            for (const Leg& leg : legs) {
                if (leg.call == who) leg.socket.send(p);
            }
        }
        for (const Leg& leg : legs) {
            Packet report;
            ASSERT_EQ(kelvor_media_poll_rtcp(leg.media, host.now_ms(), &report.p), KELVOR_STATUS_OK);
            leg.socket.send(report);
        }
    }
    ASSERT_EQ(ticked, ticks) << "the host ran out of time";
    kelvor_local_conference_info_t info{};
    info.size = sizeof info;
    ASSERT_EQ(kelvor_local_conference_info(conference, &info), KELVOR_STATUS_OK);
    // Three members are the two legs and this end. They are counted while both calls are still up,
    // before the conference is destroyed and the legs are hung up.
    EXPECT_EQ(info.members, 3u) << "both legs stayed in";
    EXPECT_EQ(kelvor_local_conference_destroy(conference), KELVOR_STATUS_OK) << last_error();
    for (const Leg& leg : legs) {
        ASSERT_EQ(kelvor_call_hangup(host.h(), leg.call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    }
    // Counts the ended events, because looking up the last one would be satisfied as soon as the
    // first leg had gone.
    ASSERT_TRUE(host.run_until([&] { return host.config.events.count(KELVOR_EVENT_KIND_CALL_ENDED) >= 2; }, 10s))
        << host.log;
    for (const Leg& leg : legs) EXPECT_EQ(kelvor_media_release(leg.media), KELVOR_STATUS_OK);

    // This end heard the answerer's tone, both legs' together.
    ASSERT_GE(heard.size(), 2u * 8000);
    // Both legs send 440 Hz, so their mix reads as 440 Hz too, whatever the phase between them,
    // unless they cancel out.
    EXPECT_NEAR(median_frequency_of(std::span(heard).last(2 * 8000), 8000), 440.0, 5.0);

    // Each leg decoded the other's 440 Hz: nothing else was said to it.
    std::set<fs::path> fresh;
    const auto end = Clock::now() + 5s;
    while (fresh.size() < 2 && Clock::now() < end) {
        for (const auto& p : decoded_in(recordings)) {
            if (!before.contains(p)) fresh.insert(p);
        }
        if (fresh.size() < 2) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(fresh.size(), 2u) << "new recordings in " << recordings;
    // The files are not matched to their legs: both must hold the same tone, so it does not matter
    // which belongs to whom.
    for (const fs::path& recorded : fresh) {
        std::optional<Wav> wav;
        for (int i = 0; i < 20; ++i) {
            wav = read_wav(recorded);
            if (wav && wav->rate > 0 && wav->mono.size() >= 3 * wav->rate) break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(wav && wav->rate > 0) << recorded;
        // The 200 ticks carry four seconds of audio; asking for three allows for a late start and
        // still leaves the span below well inside the file.
        ASSERT_GE(wav->mono.size(), 3 * wav->rate) << recorded;
        const std::span<const std::int16_t> tail(wav->mono.end() - 2 * wav->rate, wav->mono.end() - wav->rate / 4);
        EXPECT_NEAR(median_frequency_of(tail, wav->rate), 440.0, 5.0) << recorded;
    }
}

}  // namespace peer_media
}  // namespace kelvor::ffi::test
