// Registration of a user agent at Kamailio on 127.0.0.1: refreshes, removal and a
// wrong password.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvor-ua/agent.hpp"
#include "peer_driver.hpp"
#include "ua_host.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop::UdpSocket;
using interop_host::UaHost;

// Each test gets a new host on a port the system picks, so its contact address tells its binding
// apart from others in Kamailio's table.
class UaRegister : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        // The skip leaves SetUp at once and the test body does not run, so `host_` is never used
        // while null.
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        run_ = run;
        std::string error;
        auto s = UdpSocket::bind(0, error);
        ASSERT_TRUE(s.has_value()) << error;
        host_ = std::make_unique<UaHost>(std::move(*s));
    }
    AccountId add(std::string_view user, std::string_view password, std::uint64_t expires = 60) {
        const SocketAddr k = interop::kamailio_address();
        const std::string port = std::to_string(host_->local().port);
        Account a(Uri::parse("sip:" + std::string(user) + "@127.0.0.1:25060").value(),
                  Uri::parse("sip:127.0.0.1:25060").value(),
                  Uri::parse("sip:" + std::string(user) + "@127.0.0.1:" + port).value(), k, UaHost::kUdp);
        // Set before the account is moved into the agent. The default of 60 s puts the refresh at
        // about 30 s.
        a.expires = Duration{expires, 0};
        return host_->ua().add_account(std::move(a).with_credentials(Credentials(user, password)));
    }
    std::string dump() {
        std::string error;
        auto out = interop::run_and_capture({"/usr/sbin/kamcmd", "-s", interop::kamailio_control(run_), "ul.dump"},
                                            5s, error);
        // A failed command returns empty text, in which no contact would be found. The failure
        // recorded here keeps the check after unregistering from passing on that alone.
        EXPECT_TRUE(out) << error;
        return out.value_or("");
    }
    template <class T>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : host_->events) n += e.is<T>() ? 1 : 0;
        return n;
    }
    std::size_t registers() const {
        std::size_t n = 0;
        // Counts each REGISTER sent, repeats included, so the exact numbers in the tests hold only
        // while Kamailio answers before a retransmission is due.
        for (const auto& l : host_->sent) n += l.starts_with("REGISTER ") ? 1 : 0;
        return n;
    }
    std::string run_;
    std::unique_ptr<UaHost> host_;
};

TEST_F(UaRegister, UdpRegistersRefreshesAndUnregisters) {
    const AccountId id = add("alice", "alicepw");
    const std::string contact = "sip:alice@127.0.0.1:" + std::to_string(host_->local().port);
    ASSERT_TRUE(host_->ua().register_account(id, host_->now()).has_value());
    // A failure ends the wait too, so a refused registration shows at once and not after 5 s.
    ASSERT_TRUE(host_->run_until([&] { return count<event::Registered>() == 1 || count<event::RegistrationFailed>(); },
                                 5s));
    EXPECT_EQ(count<event::Registered>(), 1u);
    EXPECT_EQ(registers(), 2u);  // the challenged one and its answer
    std::string d = dump();
    EXPECT_NE(d.find(contact), std::string::npos) << d;
    // Refresh at half the 60 s grant: still one binding.
    host_->jump_until_sent();
    // The agent's clock was moved on to the refresh, so only Kamailio's answer takes real time.
    ASSERT_TRUE(host_->run_until([&] { return count<event::Registered>() == 2; }, 5s));
    d = dump();
    std::size_t bindings = 0;
    // Starting again one character further finds every occurrence; a refresh that added a binding
    // instead of renewing it would give 2.
    for (auto at = d.find(contact); at != std::string::npos; at = d.find(contact, at + 1)) ++bindings;
    EXPECT_EQ(bindings, 1u) << d;
    ASSERT_TRUE(host_->ua().unregister(id, host_->now()).has_value());
    ASSERT_TRUE(host_->run_until([&] { return count<event::Unregistered>() == 1; }, 5s));
    d = dump();
    EXPECT_EQ(d.find(contact), std::string::npos) << d;
}

TEST_F(UaRegister, UdpWrongPasswordStopsAfterTwo) {
    const AccountId id = add("bob", "not-the-password");
    ASSERT_TRUE(host_->ua().register_account(id, host_->now()).has_value());
    ASSERT_TRUE(host_->run_until([&] { return count<event::RegistrationFailed>() == 1; }, 5s));
    // The first goes without credentials and is challenged, the second carries the wrong password.
    // A third would only repeat the same answer.
    EXPECT_EQ(registers(), 2u);
    EXPECT_EQ(host_->ua().registration_state(id), RegistrationState::Failed);
    host_->jump_until_sent();
    // After the clock jump a scheduled retry would have been sent, and 300 ms leaves time for its
    // answer. Unchanged counts show there was none.
    host_->run_until([] { return false; }, 300ms);
    EXPECT_EQ(registers(), 2u);
    EXPECT_EQ(count<event::RegistrationFailed>(), 1u);
}

}  // namespace
}  // namespace kelvor::ua
