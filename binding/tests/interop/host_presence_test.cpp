// Presence and STUN through the host against real peers: a SIPp notifier answers our
// presence SUBSCRIBE and its PIDF NOTIFY reaches the binding as a presence change; the peers
// fixture's coturn maps the stack's signalling socket (its request leaving once, as coturn
// sees it), and a network test probes coturn and Kamailio.
//
// A reader of the stack's events sees what is raised after it was taken. A stack made with
// its STUN server asks at once, and on loopback coturn's answer is in within a millisecond:
// before a reader taken once create has returned, whenever the test's thread waits for a core
// that long. These stacks are made without one and given coturn once their readers are taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "binding/calls/account.hpp"
#include "binding/stack/stack.hpp"
#include "binding/calls/subscriptions.hpp"
#include "sipp_process.hpp"
#include "host_events.hpp"
#include "loopback_tap.hpp"

namespace host_presence_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvor::interop::SippProcess;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

// The first event `match` accepts within `limit`.
using host_interop::awaitEvent;

// Waits up to `limit` for SIPp to end; its exit status, none when it still runs.
std::optional<int> awaitExit(SippProcess& sipp, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto status = sipp.poll_exit()) return status;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

class HostPresencePeers : public ::testing::Test {
protected:
    void TearDown() override {
        if (stack) stack->close();
    }
    std::shared_ptr<KelvorStack> stack;
};

TEST_F(HostPresencePeers, APidfNotifyFromSippReachesTheBindingAsAPresenceChange) {
    if (!SippProcess::installed()) GTEST_SKIP() << "SIPp is not installed (Debian package sip-tester)";
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    const std::string notifier = "127.0.0.1:" + std::to_string(*port);
    std::string error;
    auto sipp = SippProcess::start({"-sf", std::string(KELVOR_BINDING_SIPP_DIR) + "/presence_notifier.xml", "-i",
                                    "127.0.0.1", "-p", std::to_string(*port), "-m", "1", "-nostdin", "-timeout",
                                    "20s", "-timeout_error", "-trace_err", "-trace_msg"},
                                   error);
    ASSERT_TRUE(sipp) << error;

    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    stack = KelvorStack::create(o);
    auto events = stack->events();
    KelvorStack::AccountOptions a;
    a.aor = "sip:erin@127.0.0.1";
    a.registrarAddress = notifier;
    auto account = stack->addAccount(a);

    auto watch = account->watchPresence("sip:bob@127.0.0.1", 600, notifier);
    EXPECT_EQ(watch->package(), "presence");
    const auto change = awaitEvent(
        events,
        [&](const KelvorEvent& e) {
            return e.kind == KelvorEventKind::presenceChanged && e.presenceData &&
                   e.presenceData->subscription == watch->handle();
        },
        10s);
    ASSERT_TRUE(change) << sipp->report();
    const auto& p = *change->presenceData;
    EXPECT_EQ(p.kind, KelvorPresenceKind::watched);
    EXPECT_EQ(p.basic, KelvorBasic::open);
    EXPECT_EQ(p.activity, KelvorActivity::meeting);
    EXPECT_EQ(p.note, "In the lab");
    EXPECT_EQ(p.entity, "sip:bob@127.0.0.1");
    EXPECT_EQ(watch->state(), KelvorSubscriptionState::active);
    EXPECT_EQ(watch->conference(), std::nullopt);  // a presence subscription holds no conference

    // Ending it sends the un-SUBSCRIBE the notifier waits for; its last NOTIFY ends it here.
    watch->end();
    const auto ended = awaitEvent(
        events,
        [&](const KelvorEvent& e) {
            return e.kind == KelvorEventKind::subscriptionChanged && e.subscriptionData &&
                   e.subscriptionData->subscription == watch->handle() &&
                   e.subscriptionData->state == KelvorSubscriptionState::ended;
        },
        10s);
    EXPECT_TRUE(ended) << sipp->report();
    EXPECT_EQ(awaitExit(*sipp, 15s), 0) << sipp->report();
}

// ---- STUN through the peers fixture's coturn

bool coturnRuns() {
    const char* run = peersRun();
    return run && std::filesystem::exists(std::filesystem::path(run) / "turnserver.child");
}

TEST_F(HostPresencePeers, CoturnMapsTheSignallingSocketAndTheNetworkTestReachesItAndKamailio) {
    if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: this runs through ctest's peers fixture";
    if (!coturnRuns()) GTEST_SKIP() << "the peers fixture runs no coturn (Debian package coturn)";
    using binding_test::LoopbackTap;
    std::string error;
    const auto tap = LoopbackTap::open(23478, error);
    if (!tap) GTEST_SKIP() << error;
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    stack = KelvorStack::create(o);
    auto events = stack->events();
    stack->setStunServers(std::vector<std::string>{"127.0.0.1:23478"});
    EXPECT_EQ(stack->stunServer(), "127.0.0.1:23478");

    // On loopback coturn sees the socket where it is bound.
    const auto mapped = awaitEvent(
        events,
        [](const KelvorEvent& e) {
            return e.kind == KelvorEventKind::natMapping && e.natData && e.natData->signalling &&
                   e.natData->mapping == KelvorNatMapping::learned;
        },
        10s);
    ASSERT_TRUE(mapped) << LoopbackTap::describe(tap->datagrams());
    EXPECT_EQ(mapped->natData->local, stack->bindAddress());
    EXPECT_EQ(mapped->natData->mapped, stack->bindAddress());
    // The signalling socket asked until it was answered, and not after: a STUN message's type
    // is its first two bytes, 0x0001 a Binding request and 0x0101 its success. On a quiet
    // machine that is one request; an answer later than the first retransmission timer (a
    // starved coturn) brings another, which the end's spacing check holds to its timer.
    const auto stunType = [](const LoopbackTap::Datagram& d) {
        return d.payload.size() < 20 ? -1 : (static_cast<unsigned char>(d.payload[0]) << 8) |
                                               static_cast<unsigned char>(d.payload[1]);
    };
    ASSERT_TRUE(tap->await([&](const auto& d) { return d.to == stack->bindAddress() && stunType(d) == 0x0101; }, 1s))
        << LoopbackTap::describe(tap->datagrams());
    // A retransmission that left as the answer came in (the loop reads its socket before it
    // runs its timers) is not one after it: the answer is given a moment.
    std::size_t asked = 0;
    std::size_t askedAfterTheAnswer = 0;
    std::size_t answered = 0;
    std::chrono::nanoseconds answeredAt{};
    for (const auto& d : tap->datagrams()) {
        const bool request = d.from == stack->bindAddress() && stunType(d) == 0x0001;
        asked += request;
        askedAfterTheAnswer += request && answered > 0 && d.at > answeredAt + 100ms;
        if (d.to == stack->bindAddress() && stunType(d) == 0x0101 && answered++ == 0) answeredAt = d.at;
    }
    EXPECT_EQ(askedAfterTheAnswer, 0u) << LoopbackTap::describe(tap->datagrams());
    EXPECT_LE(answered, asked) << LoopbackTap::describe(tap->datagrams());

    KelvorStack::AccountOptions a;
    a.aor = "sip:erin@127.0.0.1:25060";
    a.registrarAddress = "127.0.0.1:25060";
    a.registrar = "sip:127.0.0.1:25060";
    a.authUser = "erin";
    a.authPassword = "erinpw";
    auto account = stack->addAccount(a);
    // A list whose first server answers nothing: the stack names it in use, and the test
    // still reaches coturn, its fallback.
    stack->setStunServers(std::vector<std::string>{"127.0.0.1:23477", "127.0.0.1:23478"});
    EXPECT_EQ(stack->stunServer(), "127.0.0.1:23477");
    stack->setStunServers(std::vector<std::string>{"127.0.0.1:23478"});
    EXPECT_EQ(stack->stunServer(), "127.0.0.1:23478");

    const auto number = stack->networkTest(account.get(), nullptr, 0, 9000);
    const auto report = awaitEvent(
        events,
        [&](const KelvorEvent& e) {
            return e.kind == KelvorEventKind::networkTest && e.networkTestData && e.networkTestData->test == number;
        },
        15s);
    ASSERT_TRUE(report);
    const auto& t = *report->networkTestData;
    EXPECT_EQ(t.stun, KelvorNetworkProbe::succeeded);
    EXPECT_EQ(t.nat, KelvorNatKind::open);
    EXPECT_EQ(t.server, KelvorServerReach::answered);
    EXPECT_NE(t.serverStatus, 0u);
    EXPECT_EQ(t.mapped, stack->bindAddress());
    // Nothing crossed coturn's port twice sooner than a retransmission would.
    EXPECT_TRUE(LoopbackTap::repeats(tap->datagrams(), 450ms).empty()) << LoopbackTap::describe(tap->datagrams());
}

// An account registers at Kamailio while the signalling socket's mapping is learned: coturn
// answering at once (the answer meeting the REGISTER, its challenge or its 200), or only after
// the 200 (a first server that answers nothing, coturn its fallback). On loopback the mapping
// is the socket's own address and the Contact stays as it was: Kamailio's port sees the
// REGISTER and the authenticated one, each sent once the one before has its answer, and
// nothing more.
TEST_F(HostPresencePeers, ASignallingMappingThatKeepsTheContactSendsNoSecondRegister) {
    if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: this runs through ctest's peers fixture";
    if (!coturnRuns()) GTEST_SKIP() << "the peers fixture runs no coturn (Debian package coturn)";
    using binding_test::LoopbackTap;
    struct Row {
        const char* what;
        const char* server;
        std::vector<std::string> fallbacks;
    };
    const Row rows[] = {
        {"coturn answers at once", "127.0.0.1:23478", {}},
        {"coturn answers after the 200", "127.0.0.1:23477", {"127.0.0.1:23478"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string error;
        const auto tap = LoopbackTap::open(25060, error);
        if (!tap) GTEST_SKIP() << error;
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack = KelvorStack::create(o);
        auto registrations = stack->events();
        auto mappings = stack->events();
        std::vector<std::string> servers{row.server};
        servers.insert(servers.end(), row.fallbacks.begin(), row.fallbacks.end());
        stack->setStunServers(servers);
        KelvorStack::AccountOptions a;
        a.aor = "sip:erin@127.0.0.1:25060";
        a.registrarAddress = "127.0.0.1:25060";
        a.registrar = "sip:127.0.0.1:25060";
        a.authUser = "erin";
        a.authPassword = "erinpw";
        auto account = stack->addAccount(a);
        account->registerBinding();
        const auto registered = awaitEvent(
            registrations,
            [&](const KelvorEvent& e) {
                return e.kind == KelvorEventKind::registrationChanged && e.account == account->handle() &&
                       e.registrationData && e.registrationData->state == KelvorRegistrationState::registered;
            },
            10s);
        ASSERT_TRUE(registered) << LoopbackTap::describe(tap->datagrams());
        const auto mapped = awaitEvent(
            mappings,
            [](const KelvorEvent& e) {
                return e.kind == KelvorEventKind::natMapping && e.natData && e.natData->signalling &&
                       e.natData->mapping == KelvorNatMapping::learned;
            },
            10s);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->natData->mapped, stack->bindAddress());
        // A REGISTER the mapping set off leaves at once: a second is far more than it needs.
        const auto third = [&, seen = std::size_t{0}](const LoopbackTap::Datagram& d) mutable {
            return d.from == stack->bindAddress() && d.firstLine().starts_with("REGISTER ") && ++seen == 3;
        };
        (void)tap->await(third, 1s);

        const auto all = tap->datagrams();
        std::size_t sent = 0;
        std::size_t in_flight = 0;
        std::size_t most_in_flight = 0;
        std::vector<std::string> requests;  // a retransmission is the same bytes again
        for (const auto& d : all) {
            const bool register_answer = d.payload.find(" REGISTER\r\n") != std::string::npos;
            if (d.from == stack->bindAddress() && d.firstLine().starts_with("REGISTER ") &&
                std::find(requests.begin(), requests.end(), d.payload) == requests.end()) {
                requests.push_back(d.payload);
                ++sent;
                most_in_flight = std::max(most_in_flight, ++in_flight);
            } else if (d.to == stack->bindAddress() && register_answer && d.firstLine().starts_with("SIP/2.0 ") &&
                       !d.firstLine().starts_with("SIP/2.0 1") && in_flight > 0) {
                --in_flight;
            }
        }
        EXPECT_EQ(sent, 2u) << LoopbackTap::describe(all);
        EXPECT_EQ(most_in_flight, 1u) << LoopbackTap::describe(all);

        account->unregister();
        (void)awaitEvent(
            registrations,
            [&](const KelvorEvent& e) {
                return e.kind == KelvorEventKind::registrationChanged && e.account == account->handle() &&
                       e.registrationData && e.registrationData->state == KelvorRegistrationState::unregistered;
            },
            5s);
        stack->close();
        stack.reset();
    }
}

}  // namespace host_presence_test
