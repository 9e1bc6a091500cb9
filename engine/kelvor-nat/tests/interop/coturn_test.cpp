// Against coturn on loopback (started by the interop peers fixture on 23478 with
// turnutils_peer echoing on 23480): a Binding maps a local socket, allocations
// over UDP and TCP get a relay, a permission and a channel, and the echo peer's
// answers come back through Data indications and ChannelData.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "kelvor-nat/stun/binding.hpp"
#include "kelvor-nat/turn/client.hpp"

namespace kelvor::nat {
namespace {

constexpr std::uint16_t kTurnPort = 23478;
constexpr std::uint16_t kEchoPort = 23480;

SocketAddr loopback(std::uint16_t port) {
    SocketAddr a;
    a.ip = IpAddr::v4(127, 0, 0, 1);
    a.port = port;
    return a;
}

Instant now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return Instant{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

stun::TransactionId random_id() {
    static std::uint32_t counter = 0;
    stun::TransactionId id{};
    const std::uint64_t t = static_cast<std::uint64_t>(now().nanos) ^ (std::uint64_t{++counter} << 32);
    for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(t >> (8 * i));
    id[8] = static_cast<std::uint8_t>(counter);
    id[9] = static_cast<std::uint8_t>(getpid());
    return id;
}

bool coturn_running() {
    const char* run = std::getenv("KELVOR_PEERS_RUN");
    return run && std::filesystem::exists(std::filesystem::path(run) / "turnserver.child");
}

// One socket to coturn: a UDP socket, or a TCP connection.
class Link {
public:
    explicit Link(bool stream) : stream_(stream) {
        fd_ = ::socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        sa.sin_port = htons(kTurnPort);
        if (stream) connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        local_ = loopback(ntohs(sa.sin_port));
    }
    ~Link() { ::close(fd_); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool ok() const { return fd_ >= 0 && (!stream_ || connected_); }
    const SocketAddr& local() const { return local_; }
    void send(const std::vector<std::uint8_t>& bytes) {
        if (stream_) {
            ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(kTurnPort);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // What arrives within `ms` milliseconds (empty: nothing).
    std::vector<std::uint8_t> receive(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        std::vector<std::uint8_t> buf(70000);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }

private:
    int fd_ = -1;
    bool stream_;
    bool connected_ = false;
    SocketAddr local_;
};

// Drives a TURN client over a link until `done` says so, for at most `limit_ms`.
struct Session {
    turn::TurnClient client;
    Link link;
    std::vector<turn::Event> events;
    std::vector<std::vector<std::uint8_t>> data;  // application data received from peers
    std::vector<std::vector<std::uint8_t>> sent;  // every request and indication sent

    explicit Session(bool stream, std::string_view password = "turnpass") : client(config(stream, password)), link(stream) {}

    static turn::TurnConfig config(bool stream, std::string_view password) {
        turn::TurnConfig c;
        c.credentials.emplace(stun::Bytes(reinterpret_cast<const std::uint8_t*>("turnuser"), 8),
                              stun::Bytes(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
        c.stream = stream;
        return c;
    }
    void top_up() {
        while (client.transaction_ids_wanted() > 0) client.supply_transaction_id(random_id());
    }
    void flush() {
        while (auto b = client.poll_transmit()) {
            sent.push_back(*b);
            link.send(*b);
        }
        while (auto e = client.poll_event()) events.push_back(*e);
    }
    void take(const std::vector<std::uint8_t>& bytes, const turn::TurnInput& in) {
        if (in.kind == turn::TurnInput::Kind::Data)
            data.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(in.start),
                              bytes.begin() + static_cast<std::ptrdiff_t>(in.end));
    }
    bool pump(const std::function<bool()>& done, int limit_ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        top_up();
        flush();
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            auto bytes = link.receive(50);
            top_up();
            if (!bytes.empty()) {
                if (client.push_stream(bytes)) {
                    std::vector<std::uint8_t> frame;
                    for (;;) {
                        auto in = client.poll_stream(frame, now());
                        if (in.kind == turn::TurnInput::Kind::NoFrame || in.kind == turn::TurnInput::Kind::FrameBroken)
                            break;
                        take(frame, in);
                    }
                } else {
                    take(bytes, client.handle_input(bytes, now()));
                }
            }
            if (auto d = client.deadline(); d && *d <= now()) client.handle_timeout(now());
            top_up();
            flush();
        }
        return true;
    }
    bool saw(turn::Event::Kind kind) const {
        return std::ranges::any_of(events, [&](const turn::Event& e) { return e.kind == kind; });
    }
    std::size_t sent_of(std::uint16_t method) const {
        std::size_t n = 0;
        for (const auto& s : sent) {
            auto m = stun::Message::parse(s);
            if (m && m->method() == method && m->message_class() == stun::Class::Request) ++n;
        }
        return n;
    }
};

class Coturn : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!coturn_running()) GTEST_SKIP() << "coturn is not running (interop peers fixture)";
    }
};

TEST(CoturnBinding, ABindingMapsTheLocalSocket) {
    if (!coturn_running()) GTEST_SKIP() << "coturn is not running (interop peers fixture)";
    Link link(false);
    stun::BindingConfig config;
    config.max_sends = 4;
    config.last_wait = 4;
    stun::BindingClient client(config);
    auto p = client.start(random_id(), now());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < until) {
        if (p.kind == stun::BindingProgress::Kind::Transmit)
            link.send(std::vector<std::uint8_t>(client.datagram().begin(), client.datagram().end()));
        if (p.kind == stun::BindingProgress::Kind::Mapped || p.kind == stun::BindingProgress::Kind::Failed) break;
        auto bytes = link.receive(50);
        p = bytes.empty() ? client.on_timeout(now()) : client.on_datagram(bytes);
    }
    ASSERT_EQ(p.kind, stun::BindingProgress::Kind::Mapped);
    EXPECT_EQ(p.address, link.local());
}

TEST_P(Coturn, AnAllocationRelaysToTheEchoPeerBeforeAndAfterItsChannel) {
    Session s(GetParam());
    ASSERT_TRUE(s.link.ok());
    s.top_up();
    ASSERT_TRUE(s.client.allocate(now()));
    ASSERT_TRUE(s.pump([&] { return s.client.is_allocated() || s.saw(turn::Event::Kind::Closed); }));
    ASSERT_TRUE(s.client.is_allocated()) << (s.events.empty() ? "" : s.events.back().error.message());
    ASSERT_FALSE(s.client.relayed_addresses().empty());
    EXPECT_EQ(s.client.relayed_addresses()[0].ip, IpAddr::v4(127, 0, 0, 1));
    if (!GetParam()) {
        EXPECT_EQ(s.client.mapped_address(), s.link.local());
    }

    const SocketAddr echo = loopback(kEchoPort);
    s.client.permit(echo.ip, now());
    ASSERT_TRUE(s.pump([&] { return s.client.has_permission(echo.ip); }));
    // Before any channel: a Send indication out, a Data indication back.
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(s.client.send_to(echo, hello, out));
    EXPECT_EQ(stun::Message::parse(out)->method(), stun::method::Send);
    s.link.send(out);
    ASSERT_TRUE(s.pump([&] { return !s.data.empty(); }));
    EXPECT_EQ(s.data.back(), hello);

    ASSERT_EQ(s.client.bind_channel(echo, now()), turn::kFirstChannel);
    ASSERT_TRUE(s.pump([&] { return s.client.channel(echo).has_value(); }));
    out.clear();
    const std::vector<std::uint8_t> odd{'c', 'h', 'a', 'n', 'n', 'e', 'l'};
    ASSERT_TRUE(s.client.send_to(echo, odd, out));
    EXPECT_EQ(out[0], 0x40);
    s.link.send(out);
    const std::size_t before = s.data.size();
    ASSERT_TRUE(s.pump([&] { return s.data.size() > before; }));
    EXPECT_EQ(s.data.back(), odd);

    ASSERT_TRUE(s.client.delete_allocation(now()));
    ASSERT_TRUE(s.pump([&] { return s.saw(turn::Event::Kind::Released) || s.saw(turn::Event::Kind::Closed); }));
    EXPECT_TRUE(s.saw(turn::Event::Kind::Released));
    EXPECT_FALSE(s.saw(turn::Event::Kind::Closed));
}

TEST_P(Coturn, AStaleNonceIsFollowed) {
    Session s(GetParam());
    ASSERT_TRUE(s.link.ok());
    s.top_up();
    ASSERT_TRUE(s.client.allocate(now()));
    ASSERT_TRUE(s.pump([&] { return s.client.is_allocated() || s.saw(turn::Event::Kind::Closed); }));
    ASSERT_TRUE(s.client.is_allocated());
    // The fixture's nonces go stale after 3 s: the Refresh after 4 s is answered 438 first.
    ASSERT_FALSE(s.pump([] { return false; }, 4000));
    ASSERT_TRUE(s.client.delete_allocation(now()));
    ASSERT_TRUE(s.pump([&] { return s.saw(turn::Event::Kind::Released) || s.saw(turn::Event::Kind::Closed); }));
    EXPECT_TRUE(s.saw(turn::Event::Kind::Released));
    EXPECT_EQ(s.sent_of(stun::method::Refresh), 2u);
}

TEST_P(Coturn, AWrongPasswordIsRefusedWithItsText) {
    Session s(GetParam(), "not-the-password");
    ASSERT_TRUE(s.link.ok());
    s.top_up();
    ASSERT_TRUE(s.client.allocate(now()));
    ASSERT_TRUE(s.pump([&] { return s.saw(turn::Event::Kind::Closed) || s.client.is_allocated(); }));
    ASSERT_TRUE(s.saw(turn::Event::Kind::Closed));
    EXPECT_EQ(s.events.back().error.message(), "the server refused the credentials");
    EXPECT_EQ(s.sent_of(stun::method::Allocate), 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Coturn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Udp"; });

}  // namespace
}  // namespace kelvor::nat
