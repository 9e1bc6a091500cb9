// Two of our full agents over real UDP sockets on private addresses, alice's with
// the fixture's coturn (127.0.0.1:23478, turnuser/turnpass) as the TURN server of
// her configuration and no other server. The test is the host of both: it sends what
// the agents queue, hands them what their sockets read, and drops every datagram
// between the two addresses, so that only the pair from the relay alice allocated
// herself while gathering can pass. The checks, then media both ways, must cross
// coturn, and releasing alice's agent must delete her allocation there.
//
// Host candidates may not be loopback addresses: 10.200.0.11 and 10.200.0.12 are
// added to loopback, which the test does only inside a network namespace of the test
// run's own (ctest under `unshare -n`, which the peers fixture then shares);
// elsewhere it skips and says why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor-nat/ice/agent.hpp"
#include "kelvor-nat/stun/message.hpp"

namespace kelvor::nat::ice {
namespace own_relay {
namespace {

using Clock = std::chrono::steady_clock;

const SocketAddr kCoturn{IpAddr::v4(127, 0, 0, 1), 23478};

Instant clock_now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return Instant{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

stun::TransactionId next_id() {
    static std::uint64_t counter = static_cast<std::uint64_t>(clock_now().nanos) << 20;
    stun::TransactionId id{};
    const std::uint64_t n = ++counter;
    for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    id[8] = static_cast<std::uint8_t>(getpid());
    id[9] = static_cast<std::uint8_t>(getpid() >> 8);
    return id;
}

bool coturn_running() {
    const char* run = std::getenv("KELVOR_PEERS_RUN");
    return run && std::filesystem::exists(std::filesystem::path(run) / "turnserver.child");
}

// The two private addresses on loopback for the scope of the test; only those this
// lease added are taken back.
class PrivateAddresses {
public:
    PrivateAddresses() {
        struct stat self{}, init{};
        if (::stat("/proc/self/ns/net", &self) != 0) {
            why_ = "cannot read this process's network namespace";
            return;
        }
        if (::stat("/proc/1/ns/net", &init) == 0 && self.st_ino == init.st_ino) {
            why_ = "not inside a private network namespace (run ctest under unshare -n): the test adds addresses to "
                   "loopback, which it does only in a namespace of its own";
            return;
        }
        for (const char* ip : {"10.200.0.11", "10.200.0.12"}) {
            const std::string a = std::string(ip) + "/32";
            if (std::system(("ip addr add " + a + " dev lo 2>/dev/null").c_str()) == 0) {
                added_.push_back(a);
            } else if (std::system(("ip -o addr show dev lo | grep -q ' " + a + " '").c_str()) != 0) {
                why_ = "could not add 10.200.0.11 and 10.200.0.12 to loopback";
                return;
            }
        }
    }
    ~PrivateAddresses() {
        for (const auto& a : added_) (void)std::system(("ip addr del " + a + " dev lo").c_str());
    }
    const std::string& why_not() const { return why_; }

private:
    std::vector<std::string> added_;
    std::string why_;
};

SocketAddr to_addr(const sockaddr_in& sa) {
    SocketAddr a;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sa.sin_addr.s_addr);
    a.ip = IpAddr::v4(b[0], b[1], b[2], b[3]);
    a.port = ntohs(sa.sin_port);
    return a;
}

sockaddr_in to_sockaddr(const SocketAddr& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, a.ip.bytes.data(), 4);
    sa.sin_port = htons(a.port);
    return sa;
}

// One side: its socket and its agent.
struct Side {
    int fd = -1;
    SocketAddr host;
    std::optional<IceAgent> agent;
    std::vector<IceEvent> events;
    std::vector<std::vector<std::uint8_t>> media;  // payloads that arrived as media
    std::vector<Transmit> sent;                    // every datagram that left
    std::vector<std::vector<std::uint8_t>> from_coturn;

    explicit Side(const char* ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &sa.sin_addr);
        socklen_t len = sizeof sa;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            host = to_addr(sa);
    }
    ~Side() {
        if (fd >= 0) ::close(fd);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    bool has(IceEvent::Kind kind) const {
        for (const IceEvent& e : events)
            if (e.kind == kind) return true;
        return false;
    }
};

class CoturnOwnRelay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!coturn_running()) GTEST_SKIP() << "coturn is not running (interop peers fixture)";
        if (!addresses.why_not().empty()) GTEST_SKIP() << addresses.why_not();
    }

    // Before the sockets, which bind to its addresses.
    const PrivateAddresses addresses;
    Side a{"10.200.0.11"};
    Side b{"10.200.0.12"};
    std::size_t dropped = 0;

    bool direct(const SocketAddr& from, const SocketAddr& to) const {
        return (from.ip == a.host.ip && to.ip == b.host.ip) || (from.ip == b.host.ip && to.ip == a.host.ip);
    }
    void flush(Side& s) {
        while (s.agent->transaction_ids_wanted() > 0) s.agent->supply_transaction_id(next_id());
        while (auto t = s.agent->poll_transmit()) {
            ASSERT_EQ(t->transport, RelayTransport::Udp);
            ASSERT_EQ(t->source, s.host);
            s.sent.push_back(*t);
            if (direct(t->source, t->destination)) {
                ++dropped;
                continue;
            }
            const sockaddr_in to = to_sockaddr(t->destination);
            ::sendto(s.fd, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        while (auto e = s.agent->poll_event()) s.events.push_back(*e);
    }
    // One turn of a side: its timer when due, what its socket holds, what it queued.
    void turn(Side& s) {
        flush(s);
        if (auto d = s.agent->deadline(); d && *d <= clock_now()) s.agent->handle_timeout(clock_now());
        flush(s);
        std::uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        for (ssize_t n; (n = ::recvfrom(s.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
             len = sizeof from) {
            const SocketAddr source = to_addr(from);
            if (direct(source, s.host)) {
                ++dropped;
                continue;
            }
            if (source == kCoturn) s.from_coturn.emplace_back(buffer, buffer + n);
            const Arrival arrival =
                s.agent->handle_datagram(s.host, source, stun::Bytes(buffer, static_cast<std::size_t>(n)), clock_now());
            if (arrival.kind == Arrival::Kind::Media) s.media.emplace_back(arrival.payload.begin(), arrival.payload.end());
            flush(s);
        }
    }
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        for (const auto until = Clock::now() + limit; Clock::now() < until;) {
            if (done()) return true;
            turn(a);
            turn(b);
            ::usleep(2000);
        }
        return done();
    }
    static RemoteIce describe(const IceAgent& x) {
        RemoteIce r;
        r.ufrag = std::string(x.local_credentials().ufrag());
        r.pwd = std::string(x.local_credentials().pwd());
        r.candidates = x.local_candidates(0);
        r.complete = true;
        return r;
    }
};

TEST_F(CoturnOwnRelay, DirectPathBlockedTheAgentsOwnRelayCarriesChecksAndMedia) {
    ASSERT_NE(a.host.port, 0) << "no socket on 10.200.0.11";
    ASSERT_NE(b.host.port, 0) << "no socket on 10.200.0.12";

    IceConfig with_turn;
    TurnServer server;
    server.address = kCoturn;
    server.username = "turnuser";
    server.password = crypto::SecureBuffer(std::string_view("turnpass"));
    with_turn.turn_servers.push_back(std::move(server));
    a.agent.emplace(*IceAgent::create(std::move(with_turn), *Credentials::create("alice", "AlicePasswordAlice2222"),
                                      IceRole::Controlling, 20));
    b.agent.emplace(*IceAgent::create({}, *Credentials::create("erinn", "ErinPasswordErinErin22"),
                                      IceRole::Controlled, 10));
    for (Side* s : {&a, &b}) {
        ASSERT_TRUE(s->agent->add_stream({{1, s->host}}));
        ASSERT_TRUE(s->agent->gather(clock_now()));
    }
    ASSERT_EQ(a.agent->allocations().size(), 1u);

    // Gathering waits for coturn's allocation (through its 401 challenge).
    ASSERT_TRUE(run_until([&] { return a.has(IceEvent::Kind::GatheringComplete); }, std::chrono::seconds(8)));
    ASSERT_EQ(a.agent->relay_report().size(), 1u);
    const report::RelayReport gathered = a.agent->relay_report()[0];
    ASSERT_EQ(gathered.outcome, report::RelayOutcome::Standby)
        << (gathered.error ? gathered.error->message() : std::string("unsettled"));
    ASSERT_TRUE(gathered.relayed);
    EXPECT_EQ(gathered.relayed->ip, kCoturn.ip);
    EXPECT_EQ(gathered.server, kCoturn);
    std::optional<Candidate> relayed;
    for (const Candidate& c : a.agent->local_candidates(0))
        if (c.kind == CandidateType::Relayed) relayed = c;
    ASSERT_TRUE(relayed) << "alice offers no relayed candidate";
    EXPECT_EQ(relayed->address, *gathered.relayed);
    EXPECT_EQ(relayed->related, a.host);  // coturn saw her host address: there is no NAT here

    ASSERT_TRUE(a.agent->set_remote(0, describe(*b.agent), clock_now()));
    ASSERT_TRUE(b.agent->set_remote(0, describe(*a.agent), clock_now()));
    ASSERT_TRUE(run_until([&] { return a.has(IceEvent::Kind::Completed) && b.has(IceEvent::Kind::Completed); },
                          std::chrono::seconds(20)))
        << "dropped " << dropped << (a.has(IceEvent::Kind::Failed) ? ", alice failed" : "")
        << (b.has(IceEvent::Kind::Failed) ? ", erin failed" : "");
    EXPECT_GT(dropped, 0u) << "the direct path was never tried";
    auto pa = a.agent->selected_pair(0, 1);
    auto pb = b.agent->selected_pair(0, 1);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->local, relayed->address);
    EXPECT_EQ(pa->local_type, CandidateType::Relayed);
    EXPECT_EQ(pa->remote, b.host);
    EXPECT_EQ(pb->local, b.host);
    EXPECT_EQ(pb->remote, relayed->address);
    EXPECT_EQ(a.agent->relay_report()[0].outcome, report::RelayOutcome::Selected);

    // Fifty packets each way, 20 ms apart: the first leave alice in Send indications,
    // the rest on the channel her agent binds.
    const std::size_t media_before = a.sent.size();
    for (std::uint8_t i = 0; i < 50; ++i) {
        const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, i, 0, 0, 0, i, 0, 0, 0, 1, 0xA1, i, 0x5E};
        for (Side* s : {&a, &b}) {
            std::vector<std::uint8_t> out;
            auto path = s->agent->send(0, 1, rtp, out, clock_now());
            ASSERT_TRUE(path) << (s == &a ? "alice" : "erin") << " packet " << int{i};
            s->agent->queue(Transmit{std::move(out), path->source, path->destination, path->transport});
        }
        run_until([] { return false; }, std::chrono::milliseconds(20));
    }
    run_until([&] { return a.media.size() >= 50 && b.media.size() >= 50; }, std::chrono::seconds(2));
    EXPECT_GE(a.media.size(), 45u);
    EXPECT_GE(b.media.size(), 45u);
    for (const Side* s : {&a, &b}) {
        for (const auto& payload : s->media) {
            ASSERT_EQ(payload.size(), 15u);
            EXPECT_EQ(payload[12], 0xA1);
            EXPECT_EQ(payload[13], payload[3]);
        }
    }
    std::size_t to_coturn = 0;
    for (std::size_t i = media_before; i < a.sent.size(); ++i) to_coturn += a.sent[i].destination == kCoturn;
    EXPECT_GE(to_coturn, 50u) << "alice's media did not go to coturn";

    // Released, alice's allocation is deleted: a Refresh with LIFETIME 0, which coturn answers.
    const std::size_t before_release = a.sent.size();
    a.agent->release_relays(clock_now());
    flush(a);
    EXPECT_EQ(a.agent->relay_report()[0].outcome, report::RelayOutcome::Freed);
    bool deleted = false;
    for (std::size_t i = before_release; i < a.sent.size(); ++i) {
        auto m = stun::Message::parse(a.sent[i].bytes);
        if (!m || m->method() != stun::method::Refresh || m->message_class() != stun::Class::Request) continue;
        auto lifetime = m->locate(stun::attr::Lifetime);
        deleted = deleted || (lifetime && lifetime->value.size() == 4 && lifetime->value[0] == 0 &&
                              lifetime->value[1] == 0 && lifetime->value[2] == 0 && lifetime->value[3] == 0);
    }
    EXPECT_TRUE(deleted) << "no Refresh with LIFETIME 0 left alice";
    const std::size_t heard = a.from_coturn.size();
    auto answered = [&] {
        for (std::size_t i = heard; i < a.from_coturn.size(); ++i) {
            auto m = stun::Message::parse(a.from_coturn[i]);
            if (m && m->method() == stun::method::Refresh && m->message_class() == stun::Class::Success) return true;
        }
        return false;
    };
    // The answer goes to alice's agent: a stale nonce is followed by the request again.
    run_until(answered, std::chrono::seconds(3));
    EXPECT_TRUE(answered()) << "coturn did not confirm the deletion";
}

}  // namespace
}  // namespace own_relay
}  // namespace kelvor::nat::ice
