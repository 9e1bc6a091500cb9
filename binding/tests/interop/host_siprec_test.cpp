// Recording a call to a server against real peers: a call to the fixture's bob is recorded
// to a SIPp recording server over a TCP recording link; the recording session's INVITE
// carries the two labelled streams (SIPp checks them), stopping it sends the BYE, and the
// link is closed about a second after the session ended, while the server still holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "binding/account.hpp"
#include "binding/call.hpp"
#include "binding/stack.hpp"
#include "sipp_process.hpp"

namespace host_siprec_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvor::interop::SippProcess;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

std::optional<KelvorEvent> awaitEvent(Kelvor::Broadcast<KelvorEvent>::Reader& reader,
                                      const std::function<bool(const KelvorEvent&)>& match,
                                      std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && !reader.ended()) {
        if (auto e = reader.next(50ms); e && match(*e)) return e;
    }
    return std::nullopt;
}

template <class Done>
bool await(Done done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
}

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
    ASSERT_TRUE(port);
    const std::string server = "127.0.0.1:" + std::to_string(*port);
    std::string error;
    auto sipp = SippProcess::start({"-sf", std::string(KELVOR_BINDING_SIPP_DIR) + "/recording_server.xml", "-t", "t1",
                                    "-i", "127.0.0.1", "-p", std::to_string(*port), "-m", "1", "-nostdin", "-timeout",
                                    "30s", "-timeout_error", "-trace_err"},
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
    auto call = stack->placeCall(alice, p);
    ASSERT_TRUE(awaitEvent(events, [&](const KelvorEvent& e) {
        return e.kind == KelvorEventKind::callConfirmed && e.call == call->handle();
    }, 15s));
    ASSERT_TRUE(await([&] { return call->media() != nullptr; }, 5s));

    const auto session = call->record("sip:srs@" + server, server, "127.0.0.1");
    EXPECT_EQ(stack->recordingLinkCount(), 1u);
    // The server answers; stopping the recording sends its BYE.
    std::this_thread::sleep_for(1s);
    call->stopRecordingToServer();
    const auto ended = awaitEvent(
        events, [&](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded && e.call == session.handle; },
        10s);
    ASSERT_TRUE(ended) << sipp->report();
    const auto endedAt = Clock::now();
    ASSERT_TRUE(await([&] { return stack->recordingLinkCount() == 0; }, 5s));
    const auto linger = Clock::now() - endedAt;
    EXPECT_GE(linger, 800ms);
    EXPECT_LE(linger, 2500ms);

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
