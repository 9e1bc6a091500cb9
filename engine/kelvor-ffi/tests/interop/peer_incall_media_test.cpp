// In-call changes heard through the media, on calls through kelvor.h and Kamailio: while
// this end holds the call to the baresip answerer, bob sends nothing and our tone stops in
// his recording; resume brings his tone back. Keypad digits sent by RTP events and by INFO
// arrive at a second stack of ours.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "baresip_recordings.hpp"
#include "call_host.hpp"
#include "media_socket.hpp"

namespace kelvor::ffi::test {
namespace peer_incall_media {

namespace fs = std::filesystem;
using namespace call_host;
using kelvor::interop::decoded_in;
using kelvor::interop::share_of;
using kelvor::interop::wait_for_a_fresh_recording_name;

class FfiPeerInCallMedia : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        run_ = run;
        if (!fs::exists(run_ / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
    }

    static std::uint64_t place(Host& host, std::uint64_t account, const std::string& target, const MediaSocket& socket) {
        const std::string media_address = "127.0.0.1:" + std::to_string(socket.port);
        const std::string codecs = "PCMU";
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.target = target.data();
        c.target_len = target.size();
        c.media_address = media_address.data();
        c.media_address_len = media_address.size();
        c.codecs = codecs.data();
        c.codecs_len = codecs.size();
        std::uint64_t call = 0;
        EXPECT_EQ(kelvor_call_place(host.h(), account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        return call;
    }

    fs::path run_;
};

// The longest stretch, in tenths of a second, of audio in which a tone of `hz` is not
// heard, and whether the tone is heard again after it.
struct Gap {
    std::size_t tenths = 0;
    bool tone_after = false;
    std::string pattern;  // one character a tenth: '#' the tone heard, '.' not
};
Gap longest_gap(std::span<const std::int16_t> audio, std::uint32_t rate, double hz) {
    const std::size_t window = rate / 10;
    Gap best;
    std::size_t run = 0;
    std::size_t best_end = 0;
    std::vector<bool> heard;
    for (std::size_t at = 0; at + window <= audio.size(); at += window) {
        heard.push_back(share_of(audio.subspan(at, window), hz, rate) > 0.5);
    }
    // Before the tone first arrives (the answerer's jitter buffer filling) is no gap.
    std::size_t first = 0;
    while (first < heard.size() && !heard[first]) ++first;
    for (std::size_t i = first; i < heard.size(); ++i) {
        run = heard[i] ? 0 : run + 1;
        if (run > best.tenths) {
            best.tenths = run;
            best_end = i;
        }
    }
    for (std::size_t i = best_end + 1; i < heard.size(); ++i) best.tone_after = best.tone_after || heard[i];
    for (bool h : heard) best.pattern += h ? '#' : '.';
    return best;
}

TEST_F(FfiPeerInCallMedia, HoldSilencesBobAndResumeBringsHisToneBack) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    MediaSocket socket;
    ASSERT_NE(socket.port, 0);
    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();
    const fs::path recordings = run_ / "baresip" / "rec-answerer";
    wait_for_a_fresh_recording_name(recordings);
    const auto before = decoded_in(recordings);

    const std::uint64_t call = place(host, account, "sip:bob@127.0.0.1:25060", socket);
    ASSERT_TRUE(host.run_until(
        [&] { return host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) || host.last(KELVOR_EVENT_KIND_CALL_ENDED); }, 15s))
        << host.log;
    ASSERT_TRUE(host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << host.log;
    std::uint64_t media = 0;
    ASSERT_TRUE(host.run_until([&] { return kelvor_call_media(host.h(), call, &media) == KELVOR_STATUS_OK; }, 2s))
        << last_error();
    auto held_here = [&]() -> std::uint32_t {
        std::uint32_t here = 7;
        if (kelvor_call_hold_state(host.h(), call, &here, nullptr) != KELVOR_STATUS_OK) return 7;
        return here;
    };

    // The host mutes its microphone while it holds, as the application does: the engine
    // sends what it is given, and a held party hears what the host chose to play it.
    FramePump pump(host, socket, media);
    pump.run(2s);
    ASSERT_EQ(kelvor_call_hold(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    pump.quiet = true;
    const std::size_t heard_at_hold = pump.heard.size();
    const auto held_from = Clock::now();
    while (held_here() != 1u && Clock::now() - held_from < 5s) pump.run(20ms);
    ASSERT_EQ(held_here(), 1u) << host.log;
    pump.run(2s);
    ASSERT_EQ(kelvor_call_resume(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    pump.quiet = false;
    const auto resumed_from = Clock::now();
    while (held_here() != 0u && Clock::now() - resumed_from < 5s) pump.run(20ms);
    ASSERT_EQ(held_here(), 0u) << host.log;
    pump.run(2500ms);

    ASSERT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 10s)) << host.log;
    EXPECT_EQ(kelvor_media_release(media), KELVOR_STATUS_OK);

    // What the host heard: bob's 440 Hz, then nothing of it for as long as it held him
    // (his answer made him receive only), then his tone again.
    const Gap heard = longest_gap(std::span(pump.heard).subspan(heard_at_hold - 8000), 8000, 440);
    EXPECT_GE(heard.tenths, 15u) << "bob kept sending while held: " << heard.pattern;
    EXPECT_LE(heard.tenths, 45u) << "bob's tone stayed away after the resume: " << heard.pattern;
    EXPECT_TRUE(heard.tone_after) << "resume did not bring bob's tone back: " << heard.pattern;

    // What bob recorded: our tone up to the hold and none of it after. (baresip ends its
    // recording of a call at the re-offer and starts no other for the same call, so the
    // resume does not show there.)
    const auto parts = fresh_recordings(recordings, before);
    ASSERT_FALSE(parts.empty()) << "no recording in " << recordings;
    std::vector<std::int16_t> all;
    for (const auto& part : parts) {
        ASSERT_EQ(part.rate, parts.front().rate);
        all.insert(all.end(), part.mono.begin(), part.mono.end());
    }
    const std::uint32_t rate = parts.front().rate;
    ASSERT_GE(all.size(), rate);
    EXPECT_GT(share_of(std::span(all).subspan(all.size() - rate, rate / 2), 1000, rate), 0.5)
        << "our tone before the hold";
    const std::size_t recorded_tenths = all.size() * 10 / rate;
    EXPECT_LE(recorded_tenths, 35u) << "bob recorded on past the hold";
}

// Digits "159#*0" sent by each way a call of ours can send them, from alice's stack to a
// second stack of ours registered as erin: each arrives, in order, named by how it came.
TEST_F(FfiPeerInCallMedia, DigitsReachASecondStackByRtpEventsAndByInfo) {
    Host caller;
    Host callee;
    ASSERT_TRUE(caller.ready() && callee.ready()) << last_error();
    MediaSocket caller_socket;
    MediaSocket callee_socket;
    ASSERT_TRUE(caller_socket.port != 0 && callee_socket.port != 0);
    const std::uint64_t alice = account_at_kamailio(caller, "alice");
    const std::uint64_t erin = account_at_kamailio(callee, "erin");
    ASSERT_TRUE(alice != 0 && erin != 0) << last_error();
    ASSERT_EQ(kelvor_account_register(callee.h(), erin, callee.now_ms()), KELVOR_STATUS_OK) << last_error();
    auto registration = [&]() -> std::uint32_t {
        const Seen* r = callee.last(KELVOR_EVENT_KIND_REGISTRATION_CHANGED);
        return r ? r->payload.registration.state : 0;
    };
    ASSERT_TRUE(callee.run_until([&] { return registration() == KELVOR_REGISTRATION_STATE_REGISTERED; }, 10s))
        << callee.log;

    const std::string callee_media = "127.0.0.1:" + std::to_string(callee_socket.port);
    std::uint64_t incoming = 0;
    callee.on_event = [&](const Seen& e) {
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL && incoming == 0) {
            incoming = e.call;
            EXPECT_EQ(kelvor_call_answer_media(callee.h(), incoming, callee_media.data(), callee_media.size(),
                                               callee.now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        }
    };
    const std::uint64_t call = place(caller, alice, "sip:erin@127.0.0.1:25060", caller_socket);
    std::uint64_t caller_media = 0;
    std::uint64_t callee_media_handle = 0;
    auto both_media = [&] {
        callee.turn();
        return kelvor_call_media(caller.h(), call, &caller_media) == KELVOR_STATUS_OK && incoming != 0 &&
               kelvor_call_media(callee.h(), incoming, &callee_media_handle) == KELVOR_STATUS_OK;
    };
    ASSERT_TRUE(caller.run_until(both_media, 15s)) << caller.log << callee.log;
    FramePump speaking(caller, caller_socket, caller_media);
    FramePump listening(callee, callee_socket, callee_media_handle);
    listening.quiet = true;
    auto run = [&](std::chrono::milliseconds span) {
        for (auto until = Clock::now() + span; Clock::now() < until;) {
            speaking.run(10ms);
            listening.run(10ms);
        }
    };
    run(500ms);

    const std::string digits = "159#*0";
    struct Way {
        const char* name;
        std::uint32_t via;
        std::uint32_t source;  // how the far end says it came: 0 RTP, 1 INFO
    } const ways[] = {
        {"RTP events", KELVOR_DTMF_MEDIA, 0},
        {"INFO with application/dtmf-relay", KELVOR_DTMF_INFO_RELAY, 1},
        {"INFO with application/dtmf", KELVOR_DTMF_INFO, 1},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::size_t seen_before = callee.config.events.seen.size();
        ASSERT_EQ(kelvor_call_send_dtmf(caller.h(), call, digits.data(), digits.size(), way.via, 100, caller.now_ms()),
                  KELVOR_STATUS_OK)
            << last_error();
        std::string arrived;
        auto collect = [&] {
            arrived.clear();
            for (std::size_t i = seen_before; i < callee.config.events.seen.size(); ++i) {
                const Seen& e = callee.config.events.seen[i];
                if (e.kind != KELVOR_EVENT_KIND_DIGIT_RECEIVED) continue;
                EXPECT_EQ(e.payload.media.source, way.source) << "digit " << static_cast<char>(e.payload.media.digit);
                arrived += static_cast<char>(e.payload.media.digit);
            }
            return arrived.size() >= digits.size();
        };
        for (auto until = Clock::now() + 8s; Clock::now() < until && !collect();) run(50ms);
        EXPECT_EQ(arrived, digits) << caller.log << callee.log;
        run(300ms);
    }

    ASSERT_EQ(kelvor_call_hangup(caller.h(), call, caller.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(caller.run_until(
        [&] {
            callee.turn();
            return caller.last(KELVOR_EVENT_KIND_CALL_ENDED) && callee.last(KELVOR_EVENT_KIND_CALL_ENDED);
        },
        10s))
        << caller.log << callee.log;
    EXPECT_EQ(kelvor_media_release(caller_media), KELVOR_STATUS_OK);
    EXPECT_EQ(kelvor_media_release(callee_media_handle), KELVOR_STATUS_OK);
    // erin's binding goes, so that no later call to erin is forked to this socket.
    ASSERT_EQ(kelvor_account_unregister(callee.h(), erin, callee.now_ms()), KELVOR_STATUS_OK) << last_error();
    callee.run_until([&] { return registration() == KELVOR_REGISTRATION_STATE_UNREGISTERED; }, 10s);
}

}  // namespace peer_incall_media
}  // namespace kelvor::ffi::test
