// The ordered close over the fake engine: the un-REGISTER of an account that wants its
// registration is queued and sent before the engine stack is destroyed, and a close with
// nothing to send does not wait out its drain time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/fake_kelvor.hpp"
#include "binding/stack/udp_socket.hpp"

namespace closing_test {

using namespace std::chrono_literals;

class HostClose : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        fake_kelvor::on("kelvor_account_add", [this](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = ++accounts_;
            return 0u;
        });
        // The engine queues one message per un-REGISTER asked of it.
        fake_kelvor::on("kelvor_account_unregister", [this](const fake_kelvor::Call&) {
            ++queued_;
            return 0u;
        });
        fake_kelvor::on("kelvor_stack_poll_transmit", [this](const fake_kelvor::Call& call) {
            if (queued_ == 0) return 0u;
            --queued_;
            auto* t = call.out<kelvor_transmit_t>(1);
            std::memcpy(t->data, "REGISTER", 8);
            t->len = 8;
            std::memcpy(t->destination, registrar_.data(), registrar_.size());
            t->destination_len = registrar_.size();
            return 0u;
        });
    }
    void TearDown() override { fake_kelvor::reset(); }

    std::shared_ptr<Kelvor::Account> account(KelvorStack& stack) {
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@127.0.0.1";
        a.registrarAddress = registrar_;
        a.registrar = "sip:127.0.0.1";
        a.contact = "sip:alice@127.0.0.1:5060";
        return stack.addAccount(a);
    }

    Kelvor::UDPSocket server_{"127.0.0.1", 0};
    std::string registrar_ = server_.localAddress();
    std::atomic<int> queued_{0};
    std::atomic<std::uint64_t> accounts_{4};
};

TEST_F(HostClose, TheUnregisterOfAWantedRegistrationLeavesBeforeTheEngineStackGoes) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    auto stack = KelvorStack::create(o);
    auto registered = account(*stack);
    registered->registerBinding();
    auto other = account(*stack);  // never asked to register: nothing to withdraw

    const auto started = std::chrono::steady_clock::now();
    stack->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    std::optional<Kelvor::UDPSocket::Datagram> sent;
    for (int i = 0; i < 50 && !sent; ++i) {
        sent = server_.receive(100);
        if (!sent) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->data, "REGISTER");
    const auto second = server_.receive(100);
    EXPECT_FALSE(second) << second->data << " from " << second->from;
    EXPECT_EQ(fake_kelvor::count("kelvor_account_unregister"), 1u);
    // In order: the un-REGISTER asked, taken from the engine, then the engine stack destroyed.
    const auto calls = fake_kelvor::made();
    std::size_t asked = calls.size(), taken = calls.size(), destroyed = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "kelvor_account_unregister") asked = i;
        if (calls[i].name == "kelvor_stack_destroy") destroyed = i;
    }
    for (std::size_t i = asked; i < calls.size(); ++i) {
        if (calls[i].name == "kelvor_stack_poll_transmit") {
            taken = i;
            break;
        }
    }
    EXPECT_LT(asked, taken);
    EXPECT_LT(taken, destroyed);
    EXPECT_LT(destroyed, calls.size());
}

}  // namespace closing_test
