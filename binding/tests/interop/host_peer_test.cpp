// The engine host against Kamailio (the peers fixture, 127.0.0.1:25060) and baresip: erin
// registers and unregisters, a wrong password is refused as bad credentials, a call to
// the bob answerer is confirmed and ended by our hang-up, and the baresip caller's call to
// erin is answered by the host, and rings him at once when the host is told so off its
// loop. In application mode each side hears the other's tone on PCMU, PCMA, G.722 and Opus,
// and a held and resumed call carries audio again. bob's reports give the call its round
// trip, and ours about bob's stream count nothing lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "baresip_caller.hpp"
#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "loopback_tap.hpp"
#include "peer_driver.hpp"
#include "tone.hpp"

#include "baresip_recordings.hpp"
#include "host_events.hpp"
#include "kelvor-rtp/rtcp/packet.hpp"

namespace host_peer_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

// The first event on `reader` that `match` accepts, waiting at most `limit` in all.
using host_interop::awaitCallEvent;
using host_interop::awaitEvent;

std::string userLocations() {
    std::string error;
    auto out = kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.dump"}, 5s, error);
    return out ? *out : "kamcmd failed: " + error;
}

class HostPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack = KelvorStack::create(o);
        events.emplace(stack->events());
    }
    void TearDown() override {
        if (stack) stack->close();
    }

    std::shared_ptr<Kelvor::Account> erin(const char* password, const char* user = "erin") {
        KelvorStack::AccountOptions a;
        a.aor = std::string("sip:") + user + "@127.0.0.1:25060";
        a.registrar = "sip:127.0.0.1:25060";
        a.registrarAddress = "127.0.0.1:25060";
        a.authUser = user;
        a.authPassword = password;
        return stack->addAccount(a);
    }

    std::optional<KelvorEvent> registration(std::uint64_t account, KelvorRegistrationState state,
                                            std::chrono::milliseconds limit = 10s) {
        return awaitEvent(*events,
                          [&](const KelvorEvent& e) {
                              return e.kind == KelvorEventKind::registrationChanged && e.account == account &&
                                     e.registrationData && e.registrationData->state == state;
                          },
                          limit);
    }

    std::shared_ptr<KelvorStack> stack;
    std::optional<Kelvor::Broadcast<KelvorEvent>::Reader> events;
};

TEST_F(HostPeers, ErinRegistersAndUnregistersAndAWrongPasswordIsBadCredentials) {
    auto account = erin("erinpw");
    EXPECT_EQ(account->contact(), "sip:erin@" + stack->bindAddress());
    account->registerBinding();
    ASSERT_TRUE(registration(account->handle(), KelvorRegistrationState::registered));
    EXPECT_EQ(account->registrationState(), KelvorRegistrationState::registered);
    EXPECT_NE(userLocations().find(stack->bindAddress()), std::string::npos) << userLocations();

    account->unregister();
    ASSERT_TRUE(registration(account->handle(), KelvorRegistrationState::unregistered));
    EXPECT_EQ(userLocations().find(stack->bindAddress()), std::string::npos) << userLocations();

    auto wrong = erin("not-erins");
    wrong->registerBinding();
    const auto failed = registration(wrong->handle(), KelvorRegistrationState::failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->registrationData->failure, static_cast<std::uint32_t>(KelvorRegistrationFailure::badCredentials));
    EXPECT_EQ(userLocations().find(stack->bindAddress()), std::string::npos) << userLocations();
}

TEST_F(HostPeers, ACallToBobIsConfirmedAndEndedByOurHangup) {
    auto alice = erin("alicepw", "alice");
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@127.0.0.1:25060";
    auto call = stack->placeCall(alice, p);
    auto callEvents = call->events();
    ASSERT_TRUE(awaitCallEvent(*events, call->handle(), KelvorEventKind::callConfirmed, 15s));
    EXPECT_EQ(call->state(), KelvorCallState::confirmed);
    call->hangup();
    const auto ended =
        awaitEvent(callEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded; }, 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->callData->endReason, KelvorCallEndReason::localHangup);
    call->close();
    EXPECT_EQ(stack->callCount(), 0u);
}

TEST_F(HostPeers, BaresipCallsErinAndTheHostAnswers) {
    using Caller = kelvor::ua::interop_host::BaresipCaller;
    if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
    auto account = erin("erinpw");
    account->registerBinding();
    ASSERT_TRUE(registration(account->handle(), KelvorRegistrationState::registered));

    std::string error;
    auto caller = Caller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", peersRun(), error);
    ASSERT_TRUE(caller) << error;
    ASSERT_TRUE(caller->command("dial", "sip:erin@127.0.0.1:25060", 5s)) << caller->log_tail();
    const auto incoming =
        awaitEvent(*events, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::incomingCall; }, 10s);
    ASSERT_TRUE(incoming) << caller->log_tail();
    EXPECT_EQ(incoming->account, account->handle());
    auto call = stack->answerCall(*incoming, std::nullopt, 0, false, std::nullopt, false, false);
    auto callEvents = call->events();
    ASSERT_TRUE(awaitCallEvent(*events, call->handle(), KelvorEventKind::callConfirmed, 10s));
    const auto until = Clock::now() + 5s;
    while (!caller->saw("CALL_ESTABLISHED") && Clock::now() < until) caller->poll(50ms);
    EXPECT_TRUE(caller->saw("CALL_ESTABLISHED")) << caller->log_tail();

    call->hangup();
    EXPECT_TRUE(awaitEvent(callEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded; }, 10s));
    const auto closedBy = Clock::now() + 5s;
    while (!caller->saw("CALL_CLOSED") && Clock::now() < closedBy) caller->poll(50ms);
    EXPECT_TRUE(caller->saw("CALL_CLOSED")) << caller->log_tail();
    call->close();

    // The binding goes, so that no later test's call to erin is forked to this socket.
    account->unregister();
    registration(account->handle(), KelvorRegistrationState::unregistered);
}

// The 180 for baresip's call, made by a thread other than the loop as the adapter makes it
// (a static on the call, under its own retry), leaves within 50 ms of the INVITE's arrival:
// the wake has the sleeping loop send it, where before it waited for the loop's next
// deadline, seconds away. baresip says it rings before anything else is done to the call;
// a refusal then ends it.
TEST_F(HostPeers, BaresipHearsTheHostRingWithin50msWhenToldOffTheLoop) {
    using Caller = kelvor::ua::interop_host::BaresipCaller;
    using binding_test::LoopbackTap;
    if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
    std::string error;
    const auto tap = LoopbackTap::open(Kelvor::UDPSocket::parse(stack->bindAddress()).port, error);
    if (!tap) GTEST_SKIP() << error;
    auto account = erin("erinpw");
    account->registerBinding();
    ASSERT_TRUE(registration(account->handle(), KelvorRegistrationState::registered));

    auto caller = Caller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", peersRun(), error);
    ASSERT_TRUE(caller) << error;
    ASSERT_TRUE(caller->command("dial", "sip:erin@127.0.0.1:25060", 5s)) << caller->log_tail();
    const auto incoming =
        awaitEvent(*events, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::incomingCall; }, 10s);
    ASSERT_TRUE(incoming) << caller->log_tail();
    stack->waking([&] {
        Kelvor::retryingStackBusy([&] { Kelvor::callRing(stack->handle(), incoming->call, {}, stack->nowMs()); });
    });
    auto call = stack->takeIncomingCall(*incoming, std::nullopt, 0, false);
    const auto kindIs = [](const char* kind, bool sent, std::uint16_t port) {
        return [=](const LoopbackTap::Datagram& d) {
            return (d.fromPort == port) == sent && binding_test::sipKind(d.firstLine()) == kind;
        };
    };
    const std::uint16_t port = Kelvor::UDPSocket::parse(stack->bindAddress()).port;
    const auto invite = tap->await(kindIs("INVITE", false, port), 1s);
    const auto ringing = tap->await(kindIs("180", true, port), 3s);
    ASSERT_TRUE(invite && ringing) << LoopbackTap::describe(tap->datagrams());
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(ringing->at - invite->at);
    RecordProperty("ringing_after_us", static_cast<int>(after.count()));
    EXPECT_LT(ringing->at - invite->at, 50ms) << LoopbackTap::describe(tap->datagrams());
    const auto until = Clock::now() + 5s;
    while (!caller->saw("CALL_RINGING") && Clock::now() < until) caller->poll(20ms);
    EXPECT_TRUE(caller->saw("CALL_RINGING")) << caller->log_tail();
    EXPECT_FALSE(caller->saw("CALL_ESTABLISHED") || caller->saw("CALL_CLOSED")) << caller->log_tail();

    call->reject(603);
    const auto closedBy = Clock::now() + 5s;
    while (!caller->saw("CALL_CLOSED") && Clock::now() < closedBy) caller->poll(20ms);
    EXPECT_TRUE(caller->saw("CALL_CLOSED")) << caller->log_tail();
    call->close();
    account->unregister();
    registration(account->handle(), KelvorRegistrationState::unregistered);
}

// ---- media in application mode

namespace fs = std::filesystem;

using kelvor::interop::Wav;

std::shared_ptr<Kelvor::Media> awaitMedia(Kelvor::Call& call, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto media = call.media()) return media;
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

// `seconds` of a tone captured into `media` frame by frame as a microphone would, while
// what it plays is collected. Like a sound card's, the capture runs three frames ahead, so
// the pump's turn never finds the next frame missing for a moment of scheduling.
std::vector<std::int16_t> talkAndListen(Kelvor::Media& media, double hz, int seconds, std::size_t& captured) {
    const auto rate = media.sampleRate();
    const auto frame = media.frameSamples();
    auto heard = media.frames(500);
    std::vector<std::int16_t> played;
    media.sendAudio(binding_test::tone(hz, rate, 3 * frame, captured));
    captured += 3 * frame;
    const auto start = Clock::now();
    const auto period = std::chrono::milliseconds(frame * 1000 / rate);
    for (auto next = start; next < start + std::chrono::seconds(seconds); next += period) {
        std::this_thread::sleep_until(next);
        media.sendAudio(binding_test::tone(hz, rate, frame, captured));
        captured += frame;
        while (auto f = heard.tryNext()) played.insert(played.end(), f->begin(), f->end());
    }
    return played;
}

struct Codec {
    const char* label;
    const char* name;
};

class HostPeerMedia : public HostPeers, public ::testing::WithParamInterface<Codec> {};

TEST_P(HostPeerMedia, EachSideHearsTheOthersTone) {
    const fs::path recordings = fs::path(peersRun()) / "baresip" / "rec-answerer";
    kelvor::interop::wait_for_a_fresh_recording_name(recordings);
    const auto before = kelvor::interop::decoded_in(recordings);

    auto alice = erin("alicepw", "alice");
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@127.0.0.1:25060";
    p.codecs = GetParam().name;
    auto call = stack->placeCall(alice, p);
    auto callEvents = call->events();
    ASSERT_TRUE(awaitCallEvent(*events, call->handle(), KelvorEventKind::callConfirmed, 15s));
    auto media = awaitMedia(*call, 3s);
    ASSERT_TRUE(media);
    const auto rate = media->sampleRate();
    std::size_t captured = 0;
    const auto played = talkAndListen(*media, 1000, 4, captured);
    call->hangup();
    ASSERT_TRUE(awaitEvent(callEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded; }, 10s));
    call->close();

    // What we played: bob's 440 Hz, over its last two seconds.
    ASSERT_GE(played.size(), 2u * rate) << "samples played: " << played.size();
    EXPECT_NEAR(binding_test::medianFrequencyOf(std::span(played).last(2 * rate), rate), 440.0, 5.0);

    // What bob decoded: our 1,000 Hz.
    std::optional<fs::path> recorded;
    for (const auto end = Clock::now() + 5s; !recorded && Clock::now() < end;) {
        for (const auto& f : kelvor::interop::decoded_in(recordings)) {
            if (!before.contains(f)) recorded = f;
        }
        if (!recorded) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(recorded) << "no new recording in " << recordings;
    std::optional<Wav> wav;
    for (int i = 0; i < 20; ++i) {
        wav = kelvor::interop::read_wav(*recorded);
        if (wav && wav->rate > 0 && wav->mono.size() >= 3 * wav->rate) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(wav && wav->rate > 0) << *recorded;
    ASSERT_GE(wav->mono.size(), 3 * wav->rate) << *recorded;
    const std::span<const std::int16_t> tail(wav->mono.end() - 2 * wav->rate, wav->mono.end() - wav->rate / 4);
    EXPECT_NEAR(binding_test::medianFrequencyOf(tail, wav->rate), 1000.0, 5.0) << *recorded;
}

INSTANTIATE_TEST_SUITE_P(Codecs, HostPeerMedia,
                         ::testing::Values(Codec{"PCMU", "PCMU"}, Codec{"PCMA", "PCMA"}, Codec{"G722", "G722"},
                                           Codec{"Opus", "opus"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HostPeers, AHeldAndResumedCallCarriesAudioAgain) {
    auto alice = erin("alicepw", "alice");
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@127.0.0.1:25060";
    p.codecs = "PCMU";
    auto call = stack->placeCall(alice, p);
    auto callEvents = call->events();
    ASSERT_TRUE(awaitCallEvent(*events, call->handle(), KelvorEventKind::callConfirmed, 15s));
    auto media = awaitMedia(*call, 3s);
    ASSERT_TRUE(media);
    const auto heldHere = [&] {
        return Kelvor::retryingBusy([&] { return Kelvor::callHoldState(stack->handle(), call->handle()).first; });
    };
    const auto awaitHeld = [&](std::uint32_t wanted) {
        for (const auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
            if (heldHere() == wanted) return true;
        }
        return false;
    };
    EXPECT_EQ(heldHere(), 0u);
    call->hold();
    EXPECT_TRUE(awaitHeld(1));
    call->resume();
    EXPECT_TRUE(awaitHeld(0));
    EXPECT_FALSE(call->ended()) << "the call outlives its hold";

    std::size_t captured = 0;
    const auto played = talkAndListen(*media, 1000, 3, captured);
    ASSERT_GE(played.size(), 8000u);
    EXPECT_NEAR(binding_test::medianFrequencyOf(std::span(played).last(8000), 8000), 440.0, 5.0);
    call->hangup();
    EXPECT_TRUE(awaitEvent(callEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded; }, 10s));
    call->close();
}

// The report blocks in the reports that left the tap's port, as the tap saw them.
std::vector<kelvor::rtp::rtcp::ReportBlock> reportBlocksFrom(const binding_test::LoopbackTap& tap, std::size_t& reports) {
    namespace rtcp = kelvor::rtp::rtcp;
    std::vector<rtcp::ReportBlock> blocks;
    reports = 0;
    for (const auto& d : tap.sent()) {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(d.payload.data()), d.payload.size());
        if (!rtcp::CompoundPacket::parse(bytes)) continue;
        rtcp::PacketCursor cursor{bytes};
        while (auto p = cursor.next()) {
            const auto packet = rtcp::RtcpPacket::parse(*p);
            if (!packet) continue;
            std::span<const std::uint8_t> at;
            if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet->body)) at = sr->report_blocks;
            else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet->body)) at = rr->report_blocks;
            else continue;
            ++reports;
            for (std::size_t i = 0; i + 24 <= at.size(); i += 24) blocks.push_back(rtcp::ReportBlock::read(at.data() + i));
        }
    }
    return blocks;
}

// bob (baresip) runs RTCP on the port above its RTP port, as does this end without rtcp-mux:
// bob's reports reach this end's engine, which learns the round trip from them (the LSR and
// DLSR of the report about this end's stream), and the record of the call's end keeps it.
// Every block of ours about bob's stream, as it leaves our RTCP socket, counts nothing lost
// on this loopback, the first one too.
TEST_F(HostPeers, BobsReportsGiveTheCallItsRoundTrip) {
    using binding_test::LoopbackTap;
    auto alice = erin("alicepw", "alice");
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@127.0.0.1:25060";
    p.codecs = "PCMU";
    auto call = stack->placeCall(alice, p);
    auto callEvents = call->events();
    const auto rtcpPort = static_cast<std::uint16_t>(Kelvor::UDPSocket::parse(call->mediaAddress()).port + 1);
    std::string error;
    const auto tap = LoopbackTap::open(rtcpPort, error);
    if (!tap) GTEST_SKIP() << error;
    ASSERT_TRUE(awaitCallEvent(*events, call->handle(), KelvorEventKind::callConfirmed, 15s));
    auto media = awaitMedia(*call, 3s);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->info().rtcp, static_cast<std::uint32_t>(KELVOR_RTCP_SEPARATE));
    // Reports come about every 5 s from either end; the round trip needs one of ours answered.
    bool known = false;
    for (const auto until = Clock::now() + 20s; !known && Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        known = media->statistics().has_round_trip != 0;
    }
    EXPECT_TRUE(known) << "no round trip from bob's reports";
    // A report of ours went out for bob's to answer, with its block about bob's stream.
    std::size_t reports = 0;
    const auto blocks = reportBlocksFrom(*tap, reports);
    EXPECT_GE(reports, 1u) << LoopbackTap::describe(tap->datagrams());
    EXPECT_FALSE(blocks.empty()) << "no report of ours said anything about bob's stream";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].cumulative_lost, 0) << "block " << i << ", extended highest " << blocks[i].extended_highest;
        EXPECT_EQ(blocks[i].fraction_lost, 0) << "block " << i;
    }
    call->hangup();
    ASSERT_TRUE(awaitEvent(callEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded; }, 10s));
    auto final = call->finalStatistics();
    for (const auto until = Clock::now() + 3s; !final && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        final = call->finalStatistics();
    }
    call->close();
    ASSERT_TRUE(final) << "no statistics at the call's end";
    kelvor_stream_stats_t record{};
    std::memcpy(&record, final->bytes.data(), std::min(sizeof record, final->bytes.size()));
    // Known only from a report of bob's that answers one of ours (a block about this end's
    // stream with its LSR set). On loopback the value itself may round to 0: its unit is
    // 1/65536 s.
    EXPECT_EQ(record.has_round_trip, 1u);
    EXPECT_LT(record.round_trip_us, 1'000'000u);
    EXPECT_GT(record.packets_received, 0u);
}

}  // namespace host_peer_test
