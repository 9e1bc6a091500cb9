// The engine host against Kamailio (the peers fixture, 127.0.0.1:25060) and baresip: erin
// registers and unregisters, a wrong password is refused as bad credentials, a call to
// the bob answerer is confirmed and ended by our hang-up, and the baresip caller's call to
// erin is answered by the host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "baresip_caller.hpp"
#include "binding/account.hpp"
#include "binding/call.hpp"
#include "binding/stack.hpp"
#include "peer_driver.hpp"

namespace host_peer_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

// The first event on `reader` that `match` accepts, waiting at most `limit` in all.
std::optional<KelvorEvent> awaitEvent(Kelvor::Broadcast<KelvorEvent>::Reader& reader,
                                      const std::function<bool(const KelvorEvent&)>& match,
                                      std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto e = reader.next(50ms); e && match(*e)) return e;
        if (reader.ended()) break;
    }
    return std::nullopt;
}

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
    ASSERT_TRUE(awaitEvent(callEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callConfirmed; },
                           15s));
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
    ASSERT_TRUE(awaitEvent(callEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callConfirmed; },
                           10s));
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

}  // namespace host_peer_test
