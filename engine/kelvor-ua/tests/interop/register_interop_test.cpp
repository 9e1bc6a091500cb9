// A test-only host around one UserAgent against Kamailio on 127.0.0.1: UDP as
// transport 0, the steady clock, and a jump to the agent's next deadline while no
// peer transaction is waiting, so refreshes and back-off run in seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvor-ua/agent.hpp"
#include "peer_driver.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop::UdpSocket;

class UaHost {
public:
    static constexpr TransportId kUdp{0};

    explicit UaHost(UdpSocket s) : socket_(std::move(s)), ua_(make()) {
        (void)ua_.receive(NetworkInput::Bound{kUdp, socket_.local(), TransportProtocol{TransportProtocol::Udp},
                                              std::nullopt},
                          now());
    }
    UserAgent& ua() { return ua_; }
    const SocketAddr& local() const { return socket_.local(); }
    Instant now() const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        return Instant{static_cast<std::uint64_t>(ns) / 1'000'000'000 + skipped_,
                       static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) % 1'000'000'000)};
    }
    // Moves the clock to the agent's next deadline at once and runs it.
    void jump() {
        auto next = ua_.poll_timeout();
        const Instant n = now();
        if (next && *next > n) skipped_ += next->since(n).seconds + 1;
        ua_.handle_timeout(now());
        flush();
    }
    // Jumps from deadline to deadline (transaction timers first) until something is sent.
    void jump_until_sent(int limit = 10) {
        const std::size_t before = sent.size();
        for (int i = 0; i < limit && sent.size() == before; ++i) jump();
    }
    // Pumps for at most `limit` of real time until `done`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            flush();
            if (done()) return true;
            if (auto d = socket_.receive_within(20ms)) {
                const std::string_view bytes(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
                (void)ua_.receive(NetworkInput::Datagram{d->from, socket_.local(), kUdp, bytes}, now());
            }
            if (auto next = ua_.poll_timeout(); next && *next <= now()) ua_.handle_timeout(now());
        }
        flush();
        return done();
    }
    std::vector<UaEvent> events;
    std::vector<std::string> sent;  // first lines with their CSeq and Call-ID

private:
    void flush() {
        while (auto t = ua_.poll_transmit()) {
            const std::string_view b = t->payload.bytes();
            sent.emplace_back(b.substr(0, b.find("\r\n")));
            (void)interop::send_datagram(socket_.fd(), kUdp, *t);
        }
        while (auto e = ua_.poll_event()) events.push_back(std::move(*e));
    }
    static UserAgent make() {
        std::array<std::uint8_t, 32> entropy{};
        for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(i * 13 + 5);
        EndpointConfig c;
        c.keepalive_interval.reset();
        auto made = UserAgent::create(c, entropy);
        if (!made) std::abort();
        return std::move(*made);
    }
    UdpSocket socket_;
    UserAgent ua_;
    std::uint64_t skipped_ = 0;
};

class UaRegister : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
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
        a.expires = Duration{expires, 0};
        return host_->ua().add_account(std::move(a).with_credentials(Credentials(user, password)));
    }
    std::string dump() {
        std::string error;
        auto out = interop::run_and_capture({"/usr/sbin/kamcmd", "-s", "unix:" + run_ + "/kamailio_ctl", "ul.dump"},
                                            5s, error);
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
    ASSERT_TRUE(host_->run_until([&] { return count<event::Registered>() == 1 || count<event::RegistrationFailed>(); },
                                 5s));
    EXPECT_EQ(count<event::Registered>(), 1u);
    EXPECT_EQ(registers(), 2u);  // the challenged one and its answer
    std::string d = dump();
    EXPECT_NE(d.find(contact), std::string::npos) << d;
    // Refresh at half the 60 s grant: still one binding.
    host_->jump_until_sent();
    ASSERT_TRUE(host_->run_until([&] { return count<event::Registered>() == 2; }, 5s));
    d = dump();
    std::size_t bindings = 0;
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
    EXPECT_EQ(registers(), 2u);
    EXPECT_EQ(host_->ua().registration_state(id), RegistrationState::Failed);
    host_->jump_until_sent();
    host_->run_until([] { return false; }, 300ms);
    EXPECT_EQ(registers(), 2u);
    EXPECT_EQ(count<event::RegistrationFailed>(), 1u);
}

}  // namespace
}  // namespace kelvor::ua
