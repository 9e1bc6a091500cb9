// STUN servers, the network test and caller verification over the fake engine: the texts and
// records the engine receives, what the host keeps of an accepted or refused list, and the
// busy retry around each call.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "binding/calls/account.hpp"
#include "binding/c/c_interface.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/fake_kelvor.hpp"

namespace nat_settings_test {

using fake_kelvor::num;

// A stack over the fake engine (handle 41), closed however the test ends.
struct FakeStack {
    std::shared_ptr<KelvorStack> stack;
    // Owns nothing: its deleter only calls close(), while the shared_ptr above keeps the object
    // alive. A test that leaves early through a failed ASSERT still closes the stack this way.
    std::unique_ptr<KelvorStack, void (*)(KelvorStack*)> closing{nullptr, [](KelvorStack* s) { s->close(); }};

    // The fake is cleared first so that handlers and recorded calls from an earlier test cannot
    // leak in, and the create handler must be in place before KelvorStack::create asks the engine
    // for a handle.
    explicit FakeStack(std::optional<std::string> stunServer = std::nullopt) {
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.stunServer = std::move(stunServer);
        stack = KelvorStack::create(o);
        // The guard held null until here, so this reset runs no deleter; it only arms the close.
        closing.reset(stack.get());
    }
    ~FakeStack() {
        // Closing comes before the fake is reset, so whatever the stack asks of the engine while
        // closing still meets this test's handlers. The guard is null afterwards, so its own
        // destruction does not close a second time.
        closing.reset();
        fake_kelvor::reset();
    }
};

// Copies the matching calls in the order the fake lists them. A name that was not called gives an
// empty vector, so tests assert the size before they index.
std::vector<fake_kelvor::Call> callsOf(std::string_view name) {
    std::vector<fake_kelvor::Call> out;
    for (auto& c : fake_kelvor::made())
        if (c.name == name) out.push_back(c);
    return out;
}

TEST(HostStunServers, TheEngineGetsTheJoinedListAndTheFirstAcceptedEntryIsTheServerInUse) {
    // One row: the list the host is given, the single text the engine should receive, and the
    // server the stack should then report.
    struct Case {
        std::vector<std::string> servers;
        const char* sent;
        std::optional<std::string> inUse;
    };
    const Case cases[] = {
        {{"a:3478", "b:3478"}, "a:3478,b:3478", "a:3478"},
        {{"127.0.0.1:23478"}, "127.0.0.1:23478", "127.0.0.1:23478"},
        {{}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // Each row gets a new stack that already uses old:3478, so the empty row proves that a
        // server in use is cleared, not merely that none was set. The fake's reset also keeps the
        // count of sent lists at one per row.
        FakeStack f("old:3478");
        EXPECT_EQ(f.stack->stunServer(), "old:3478");
        f.stack->setStunServers(c.servers);
        const auto sent = callsOf("kelvor_stack_stun_servers");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].args[0], num(41));
        EXPECT_EQ(sent[0].args[1], fake_kelvor::text(c.sent));  // an empty list: a count of 0
        EXPECT_EQ(f.stack->stunServer(), c.inUse);
    }
}

TEST(HostStunServers, ARefusedListKeepsTheServerInUseAndABusyEngineIsAskedAgain) {
    FakeStack f("a:3478");
    // Status 1 is what the host should turn into a KelvorError carrying invalidArgument, with the
    // engine's message kept in what().
    fake_kelvor::on("kelvor_stack_stun_servers", [](const fake_kelvor::Call&) {
        return fake_kelvor::refuse(1, "a stack relaying through TURN needs a STUN server");
    });
    try {
        f.stack->setStunServers(std::vector<std::string>{});
        FAIL() << "an empty list was accepted";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::invalidArgument);
        EXPECT_EQ(std::string(e.what()).find("TURN") != std::string::npos, true) << e.what();
    }
    EXPECT_EQ(f.stack->stunServer(), "a:3478");

    int attempts = 0;
    // Replaces the refusal above. Status 6 answers attempts 1 and 2 and the third gets 0, so a
    // single setStunServers call should reach the engine three times and return without throwing.
    fake_kelvor::on("kelvor_stack_stun_servers", [&](const fake_kelvor::Call&) {
        return ++attempts < 3 ? fake_kelvor::refuse(6, "busy") : 0u;
    });
    f.stack->setStunServers(std::vector<std::string>{"b:3478"});
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(f.stack->stunServer(), "b:3478");
}

TEST(HostNetworkTest, TheRecordNamesTheAccountTheEchoCallAndTheDurationsOrHoldsZeros) {
    FakeStack f;
    fake_kelvor::on("kelvor_account_add", [](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(2) = 5;
        return 0u;
    });
    KelvorStack::AccountOptions a;
    a.aor = "sip:erin@127.0.0.1:25060";
    a.registrarAddress = "127.0.0.1:25060";
    auto account = f.stack->addAccount(a);
    // Built directly around handle 9, with no call placed, since the network test needs only the
    // handle. It refers to the stack, and being declared after f it is destroyed before the stack
    // closes.
    Kelvor::Call echo(*f.stack, 9, nullptr, std::nullopt, nullptr);

    // Records are copied inside the handler, because the engine only gets a pointer to one and the
    // checks run after the call has returned.
    std::vector<kelvor_network_test_config_t> seen;
    // The ids go out through the fourth argument, 7 and then 8, so each result can be matched to
    // its own request.
    std::uint32_t next = 7;
    fake_kelvor::on("kelvor_stack_network_test", [&](const fake_kelvor::Call& call) {
        seen.push_back(*call.out<const kelvor_network_test_config_t>(1));
        *call.out<std::uint32_t>(3) = next++;
        return 0u;
    });
    EXPECT_EQ(f.stack->networkTest(nullptr, nullptr, 0, 0), 7u);
    EXPECT_EQ(f.stack->networkTest(account.get(), &echo, 3000, 12000), 8u);
    ASSERT_EQ(seen.size(), 2u);

    EXPECT_EQ(seen[0].size, 48u);
    // A null account and a null echo call are sent as handle 0.
    EXPECT_EQ(seen[0].account, 0u);
    EXPECT_EQ(seen[0].probe_socket, nullptr);
    EXPECT_EQ(seen[0].probe_socket_len, 0u);
    EXPECT_EQ(seen[0].echo_call, 0u);
    EXPECT_EQ(seen[0].echo_ms, 0u);
    EXPECT_EQ(seen[0].timeout_ms, 0u);

    EXPECT_EQ(seen[1].account, 5u);
    EXPECT_EQ(seen[1].probe_socket, nullptr);
    EXPECT_EQ(seen[1].echo_call, 9u);
    EXPECT_EQ(seen[1].echo_ms, 3000u);
    EXPECT_EQ(seen[1].timeout_ms, 12000u);
}

TEST(HostStir, TheVerificationRecordTakesTheAnchorsTheClockAndTheFlagAsGiven) {
    FakeStack f;
    // The anchors are kept as a separate string because the pointer in the copied record may
    // dangle once the call returns; only the string is read later.
    struct Seen {
        kelvor_stir_config_t record;
        std::string anchors;
    };
    std::vector<Seen> seen;
    fake_kelvor::on("kelvor_stack_stir", [&](const fake_kelvor::Call& call) {
        const auto& r = *call.out<const kelvor_stir_config_t>(1);
        // The marker text tells a null pointer apart from a non-null one with length 0, which
        // would give an empty string.
        seen.push_back({r, r.anchors ? std::string(reinterpret_cast<const char*>(r.anchors), r.anchors_len) : "<null>"});
        return 0u;
    });
    const std::vector<std::uint8_t> pem{'-', '-', '-', '-', '-'};
    // The same clock the stack reads: time() may run on the coarse clock, a tick behind.
    const auto wallSeconds = [] {
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        return static_cast<std::uint64_t>(wall.tv_sec);
    };
    // Bracketing the call keeps the check exact across a tick: if the second turns from 100 to 101
    // meanwhile, either value passes.
    const auto before = wallSeconds();
    f.stack->stir(std::nullopt, 0, 0, std::nullopt, false);
    const auto after = wallSeconds();
    f.stack->stir(std::vector<std::uint8_t>{}, 90, 2500, 0, true);
    f.stack->stir(pem, 0, 0, 1'700'000'000, false);
    ASSERT_EQ(seen.size(), 3u);

    // Absent: the wall clock's current second, no anchors, the flag off (0, never 2).
    EXPECT_EQ(seen[0].record.size, 56u);
    EXPECT_GE(seen[0].record.unix_seconds, before);
    EXPECT_LE(seen[0].record.unix_seconds, after);
    EXPECT_EQ(seen[0].anchors, "<null>");
    EXPECT_EQ(seen[0].record.anchors_len, 0u);
    EXPECT_EQ(seen[0].record.accept_service_provider_codes, 0u);
    // Empty anchors are none; 0 seconds is passed as 0, so the engine keeps its clock.
    EXPECT_EQ(seen[1].anchors, "<null>");
    EXPECT_EQ(seen[1].record.anchors_len, 0u);
    EXPECT_EQ(seen[1].record.unix_seconds, 0u);
    EXPECT_EQ(seen[1].record.freshness_seconds, 90u);
    EXPECT_EQ(seen[1].record.certificate_wait_ms, 2500u);
    EXPECT_EQ(seen[1].record.accept_service_provider_codes, 1u);
    EXPECT_EQ(seen[1].record.reserved, 0u);
    EXPECT_EQ(seen[2].anchors, "-----");
    EXPECT_EQ(seen[2].record.unix_seconds, 1'700'000'000u);
}

TEST(HostStir, ACertificateChainOrNoneReachesTheEngineForTheNamedCall) {
    FakeStack f;
    // No handler is set for this call, so the test relies on the fake's default answer and reads
    // only the recorded arguments.
    f.stack->stirCertificate(12, std::nullopt);
    f.stack->stirCertificate(13, std::vector<std::uint8_t>{'D', 'E', 'R'});
    const auto sent = callsOf("kelvor_call_stir_certificate");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].args[1], num(12));
    EXPECT_EQ(sent[0].args[2], fake_kelvor::text(""));  // a valid pointer and a count of 0
    EXPECT_EQ(sent[1].args[1], num(13));
    EXPECT_EQ(sent[1].args[2], fake_kelvor::text("DER"));
}

}  // namespace nat_settings_test
