// Network changes over the fake engine: a stack bound to one loopback address moves its main
// socket to another, binds it in the engine, reports the change and rebinds its account with
// a Contact on the new address.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/fake_kelvor.hpp"

namespace network_test {

TEST(HostNetwork, AMoveTo127002RebindsTheSocketTellsTheEngineAndGivesTheAccountANewContact) {
    fake_kelvor::reset();
    fake_kelvor::on("kelvor_stack_create", [](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(1) = 41;
        return 0u;
    });
    fake_kelvor::on("kelvor_account_add", [](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(2) = 5;
        return 0u;
    });
    fake_kelvor::on("kelvor_stack_network_changed", [](const fake_kelvor::Call& call) {
        *call.out<std::uint32_t>(10) = 2;  // re-register
        return 0u;
    });
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    auto stack = KelvorStack::create(o);
    // Closed however the test ends, so its loop never outlives it.
    const std::unique_ptr<KelvorStack, void (*)(KelvorStack*)> closing(stack.get(), [](KelvorStack* s) { s->close(); });
    KelvorStack::AccountOptions a;
    a.aor = "sip:erin@127.0.0.1:25060";
    a.registrarAddress = "127.0.0.1:25060";
    a.registrar = "sip:127.0.0.1:25060";
    auto account = stack->addAccount(a);
    const auto port = Kelvor::UDPSocket::parse(stack->bindAddress()).port;

    const auto verdict = stack->networkChanged({KelvorLink::wired, "127.0.0.2", "lo", true});
    EXPECT_EQ(verdict, KelvorRecovery::reregister);
    EXPECT_EQ(stack->bindAddress(), "127.0.0.2:" + std::to_string(port));  // the port is kept
    EXPECT_EQ(account->contact(), "sip:erin@127.0.0.2:" + std::to_string(port));

    std::vector<std::string> order;
    for (const auto& c : fake_kelvor::made()) {
        if (c.name == "kelvor_stack_transport_bind") {
            EXPECT_EQ(c.args[1], fake_kelvor::num(0));
            EXPECT_EQ(c.args[3], fake_kelvor::text(stack->bindAddress()));
        }
        if (c.name == "kelvor_stack_network_changed") {
            EXPECT_EQ(c.args[2], fake_kelvor::text("127.0.0.1"));
            EXPECT_EQ(c.args[6], fake_kelvor::text("127.0.0.2"));
            EXPECT_EQ(c.args[7], fake_kelvor::text("lo"));
        }
        if (c.name == "kelvor_account_rebind") {
            EXPECT_EQ(c.args[4], fake_kelvor::text(account->contact()));
        }
        if (c.name == "kelvor_stack_transport_bind" || c.name == "kelvor_stack_network_changed" ||
            c.name == "kelvor_account_rebind") {
            order.push_back(c.name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"kelvor_stack_transport_bind", "kelvor_stack_network_changed",
                                               "kelvor_account_rebind"}));
    // The same path again touches nothing and rebinds no one.
    stack->networkChanged({KelvorLink::wired, "127.0.0.2", "lo", true});
    EXPECT_EQ(fake_kelvor::count("kelvor_account_rebind"), 1u);
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_transport_bind"), 1u);
    fake_kelvor::reset();
}

// A move onto an address where the old socket holds the port (a wildcard bind holds it on
// every address; a quick move back may find the socket it left still open) frees the port
// and keeps it, and the loop reads what reaches the new socket after each move.
TEST(HostNetwork, AMoveWhereTheOldSocketHoldsThePortKeepsItAndTheLoopReadsTheNewSocket) {
    struct Case {
        const char* bind;
        std::vector<std::string> moves;
    };
    const Case cases[] = {{"0.0.0.0", {"127.0.0.2"}}, {"127.0.0.1", {"127.0.0.2", "127.0.0.1", "127.0.0.2"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind);
        fake_kelvor::reset();
        std::mutex guard;
        std::vector<std::string> received;
        fake_kelvor::on("kelvor_stack_create", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        fake_kelvor::on("kelvor_stack_receive_datagram", [&](const fake_kelvor::Call& call) {
            std::lock_guard lock(guard);
            received.push_back(call.args.at(2).bytes.value_or(""));
            return 0u;
        });
        KelvorStackOptions o;
        o.bindHost = c.bind;
        auto stack = KelvorStack::create(o);
        const std::unique_ptr<KelvorStack, void (*)(KelvorStack*)> closing(stack.get(), [](KelvorStack* s) { s->close(); });
        const auto port = Kelvor::UDPSocket::parse(stack->bindAddress()).port;
        for (const std::string& to : c.moves) {
            SCOPED_TRACE(to);
            stack->networkChanged({KelvorLink::wired, to, "lo", true});
            const std::string at = to + ":" + std::to_string(port);
            ASSERT_EQ(stack->bindAddress(), at);
            const std::string probe = "OPTIONS to " + at;
            Kelvor::UDPSocket far("127.0.0.1", 0);
            ASSERT_TRUE(far.send({reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size()}, at));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool seen = false;
            while (!seen && std::chrono::steady_clock::now() < until) {
                {
                    std::lock_guard lock(guard);
                    seen = std::ranges::find(received, probe) != received.end();
                }
                if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(seen);
        }
        stack->close();
        fake_kelvor::reset();
    }
}

}  // namespace network_test
