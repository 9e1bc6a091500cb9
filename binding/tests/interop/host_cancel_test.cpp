// A call hung up while ringing, to a SIPp far end that then
// answers nothing, neither the CANCEL nor the INVITE: the call still ends, as
// unreachable, 64*T1 (32 s) after the CANCEL.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/stack/stack.hpp"
#include "sipp_process.hpp"
#include "host_events.hpp"

namespace host_cancel_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvor::interop::SippProcess;

using host_interop::awaitEvent;

class HostCancel : public ::testing::Test {
protected:
    void TearDown() override {
        if (stack) stack->close();
    }
    std::shared_ptr<KelvorStack> stack;
};

TEST_F(HostCancel, ACancelNobodyAnswersEndsTheCallUnreachableThirtyTwoSecondsLater) {
    if (!SippProcess::installed()) GTEST_SKIP() << "SIPp is not installed (Debian package sip-tester)";
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    const std::string farEnd = "127.0.0.1:" + std::to_string(*port);
    std::string error;
    auto sipp = SippProcess::start({"-sf", std::string(KELVOR_BINDING_SIPP_DIR) + "/uas_cancel_unanswered.xml", "-i",
                                    "127.0.0.1", "-p", std::to_string(*port), "-m", "1", "-nostdin", "-timeout",
                                    "80s", "-default_behaviors", "none", "-trace_err"},
                                   error);
    ASSERT_TRUE(sipp) << error;

    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    stack = KelvorStack::create(o);
    auto events = stack->events();
    KelvorStack::AccountOptions a;
    a.aor = "sip:erin@127.0.0.1";
    a.registrarAddress = farEnd;
    auto account = stack->addAccount(a);
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@" + farEnd;
    p.codecs = "PCMU";
    auto call = stack->placeCall(account, p);
    // SIPp may still be starting: the INVITE is repeated until it rings.
    ASSERT_TRUE(awaitEvent(events, [&](const KelvorEvent& e) {
        return e.kind == KelvorEventKind::callProgress && e.call == call->handle();
    }, 15s)) << sipp->report();
    call->hangup();
    const auto cancelled = Clock::now();
    const auto ended = awaitEvent(
        events, [&](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded && e.call == call->handle(); },
        40s);
    ASSERT_TRUE(ended) << sipp->report();
    // The far end is still there, silent: the end did not come from SIPp giving up the call.
    EXPECT_FALSE(sipp->poll_exit().has_value()) << sipp->report();
    const auto after = Clock::now() - cancelled;
    EXPECT_GE(after, 31s);
    EXPECT_LE(after, 36s);
    ASSERT_TRUE(ended->callData && ended->callData->endReason);
    EXPECT_EQ(*ended->callData->endReason, KelvorCallEndReason::unreachable);
}

}  // namespace host_cancel_test
