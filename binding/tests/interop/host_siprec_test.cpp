// Recording a call to a server against real peers: a call to the fixture's bob is recorded
// to a SIPp recording server over a TCP recording link; the recording session's INVITE
// carries the two labelled streams (SIPp checks them), the server receives this end's and
// bob's audio on the sockets its answer names, stopping it sends the BYE, and the link is
// closed about a second after the session ended, while the server still holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "binding/stack/udp_socket.hpp"
#include "sipp_process.hpp"
#include "tone.hpp"
#include "host_events.hpp"

namespace host_siprec_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvor::interop::SippProcess;
using Kelvor::UDPSocket;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

using host_interop::awaitEvent;

template <class Done>
bool await(Done done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
}

// What the recording server took in on one of its media sockets.
struct Received {
    std::size_t packets = 0;
    std::set<std::string> sources;
    std::set<std::uint32_t> ssrcs;
    std::set<int> payloadTypes;
    std::vector<std::int16_t> audio;  // the PCMU payloads, decoded in arrival order

    void drain(UDPSocket& socket) {
        while (auto d = socket.receive(2048)) {
            ++packets;
            sources.insert(d->from);
            const auto* b = reinterpret_cast<const std::uint8_t*>(d->data.data());
            const std::size_t n = d->data.size();
            if (n < 12 || (b[0] >> 6) != 2) continue;
            std::size_t at = 12 + 4u * (b[0] & 0x0F);
            if ((b[0] & 0x10) && at + 4 <= n) at += 4 + 4u * ((b[at + 2] << 8) | b[at + 3]);
            if (at > n) continue;
            payloadTypes.insert(b[1] & 0x7F);
            ssrcs.insert(static_cast<std::uint32_t>(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11]);
            for (std::size_t i = at; i < n; ++i) audio.push_back(binding_test::ulawSample(b[i]));
        }
    }
};

class HostSiprec : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: this runs through ctest's peers fixture";
        if (!SippProcess::installed()) GTEST_SKIP() << "SIPp is not installed (Debian package sip-tester)";
    }
    void TearDown() override {
        if (stack) stack->close();
    }
    std::shared_ptr<KelvorStack> stack;
};

TEST_F(HostSiprec, ACallToBobIsRecordedToSippOverTcpAndTheLinkClosesASecondAfterTheSession) {
    const auto port = kelvor::interop::free_udp_port();
    const auto sippMedia = kelvor::interop::free_udp_port_pair();
    ASSERT_TRUE(port && sippMedia);
    const std::string server = "127.0.0.1:" + std::to_string(*port);
    // The server's answer points its two streams at these sockets.
    UDPSocket thisEndIn("127.0.0.1", 0), farEndIn("127.0.0.1", 0);
    std::string error;
    auto sipp = SippProcess::start({"-sf", std::string(KELVOR_BINDING_SIPP_DIR) + "/recording_server.xml", "-t", "t1",
                                    "-i", "127.0.0.1", "-p", std::to_string(*port), "-mp", std::to_string(*sippMedia),
                                    "-key", "this_end_port", std::to_string(thisEndIn.port()), "-key", "far_end_port",
                                    std::to_string(farEndIn.port()), "-m", "1", "-nostdin", "-timeout", "30s",
                                    "-timeout_error", "-trace_err"},
                                   error);
    ASSERT_TRUE(sipp) << error;

    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    stack = KelvorStack::create(o);
    auto events = stack->events();
    KelvorStack::AccountOptions a;
    a.aor = "sip:alice@127.0.0.1:25060";
    a.registrar = "sip:127.0.0.1:25060";
    a.registrarAddress = "127.0.0.1:25060";
    a.authUser = "alice";
    a.authPassword = "alicepw";
    auto alice = stack->addAccount(a);
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@127.0.0.1:25060";
    p.codecs = "PCMU";
    auto call = stack->placeCall(alice, p);
    ASSERT_TRUE(awaitEvent(events, [&](const KelvorEvent& e) {
        return e.kind == KelvorEventKind::callConfirmed && e.call == call->handle();
    }, 15s));
    ASSERT_TRUE(await([&] { return call->media() != nullptr; }, 5s));
    const auto media = call->media();

    // SIPp may still be starting: its listener must be up before the link is opened.
    ASSERT_TRUE(await([&] { return kelvor::interop::tcp_listening(*port); }, 10s)) << sipp->report();
    const auto session = call->record("sip:srs@" + server, server, "127.0.0.1");
    EXPECT_EQ(stack->recordingLinkCount(), 1u);
    // Two seconds of this end's 1,000 Hz, captured frame by frame as a microphone would,
    // while bob sends his 440 Hz; the server takes in both legs meanwhile.
    Received thisEnd, farEnd;
    {
        const auto rate = media->sampleRate();
        const auto frame = media->frameSamples();
        std::size_t captured = 0;
        media->sendAudio(binding_test::tone(1000, rate, 3 * frame, captured));
        captured += 3 * frame;
        const auto start = Clock::now();
        const auto period = std::chrono::milliseconds(frame * 1000 / rate);
        for (auto next = start; next < start + 2s; next += period) {
            std::this_thread::sleep_until(next);
            media->sendAudio(binding_test::tone(1000, rate, frame, captured));
            captured += frame;
            thisEnd.drain(thisEndIn);
            farEnd.drain(farEndIn);
        }
    }
    // Stopping the recording sends its BYE.
    call->stopRecordingToServer();
    const auto ended = awaitEvent(
        events, [&](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded && e.call == session.handle; },
        10s);
    ASSERT_TRUE(ended) << sipp->report();
    const auto endedAt = Clock::now();
    thisEnd.drain(thisEndIn);
    farEnd.drain(farEndIn);
    ASSERT_TRUE(await([&] { return stack->recordingLinkCount() == 0; }, 5s));
    const auto linger = Clock::now() - endedAt;
    EXPECT_GE(linger, 800ms);
    EXPECT_LE(linger, 2500ms);

    // Each leg left its own socket of the session with one SSRC of PCMU, about 50 packets a
    // second for the two seconds and a little more, and carries its side's tone; nothing
    // came in the second the link lingered after the session ended.
    const struct {
        const char* leg;
        Received& got;
        const std::string& from;
        double hz;
    } legs[] = {{"this end", thisEnd, session.thisEnd, 1000}, {"far end", farEnd, session.farEnd, 440}};
    for (const auto& leg : legs) {
        SCOPED_TRACE(leg.leg);
        EXPECT_GE(leg.got.packets, 60u);
        EXPECT_LE(leg.got.packets, 150u);
        EXPECT_EQ(leg.got.sources, std::set<std::string>{leg.from});
        EXPECT_EQ(leg.got.ssrcs.size(), 1u);
        EXPECT_EQ(leg.got.payloadTypes, std::set<int>{0});
        ASSERT_GE(leg.got.audio.size(), 8000u);
        EXPECT_NEAR(binding_test::medianFrequencyOf(std::span(leg.got.audio).last(8000), 8000), leg.hz, 5.0);
    }
    EXPECT_NE(thisEnd.ssrcs, farEnd.ssrcs);
    Received after;
    after.drain(thisEndIn);
    after.drain(farEndIn);
    EXPECT_EQ(after.packets, 0u) << "copies sent after the session ended";

    // SIPp took the INVITE (its checks passed, or it would not have answered), the ACK, the BYE,
    // and was in its closing pause when our link went: that close is the one SIPp counts
    // as its call's failure.
    ASSERT_TRUE(await([&] { return sipp->poll_exit().has_value(); }, 15s)) << sipp->report();
    const std::string screen = sipp->report();
    EXPECT_TRUE(std::regex_search(screen, std::regex("----------> BYE +1 ")) ) << screen;
    EXPECT_TRUE(std::regex_search(screen, std::regex("Pause +1 "))) << screen;
    call->hangup();
}

}  // namespace host_siprec_test
