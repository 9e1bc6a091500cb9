// Against coturn on loopback (started by the interop peers fixture on 23478 with
// turnutils_peer echoing on 23480): a Binding maps a local socket, allocations
// over UDP, TCP and TLS get a relay, a permission and a channel, and the echo peer's
// answers come back through Data indications and ChannelData.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "kelvor-nat/nat/mappings.hpp"
#include "kelvor-nat/stun/binding.hpp"
#include "kelvor-nat/turn/client.hpp"

namespace kelvor::nat {
namespace {

// Sends real STUN and TURN traffic to a coturn server on loopback and checks what the client
// classes make of the answers. A Link owns one socket (UDP, TCP or TLS) and moves raw bytes. A
// Session pairs a Link with a TurnClient, which does no I/O here: its pump feeds received bytes
// in, runs due timers, supplies transaction ids, sends queued output and records events and data
// until a condition holds. The TURN tests run once per transport, while the Binding and Mappings
// tests use a bare UDP Link and their own loops. Each test is skipped when the fixture's marker
// file is absent.
constexpr std::uint16_t kTurnPort = 23478;
constexpr std::uint16_t kTlsPort = 25349;
constexpr std::uint16_t kEchoPort = 23480;

enum class Via { Udp, Tcp, Tls };

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the test
// parameter, so it has to stay in the namespace of Via.
void PrintTo(Via v, std::ostream* os) { *os << (v == Via::Udp ? "UDP" : v == Via::Tcp ? "TCP" : "TLS"); }

SocketAddr loopback(std::uint16_t port) {
    SocketAddr a;
    a.ip = IpAddr::v4(127, 0, 0, 1);
    a.port = port;
    return a;
}

// Splits the steady clock into whole seconds and the nanosecond remainder, so 1'500'000'000 ns
// becomes {1, 500'000'000}. Being monotonic, it keeps deadlines valid when the wall clock is
// changed.
Instant now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return Instant{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Ids stay distinct within the process because of the counter, not the clock. The nanosecond part
// is below 2^30, so it fills bytes 0 to 3, and the shifted counter fills bytes 4 to 7. Byte 9
// takes the low byte of the process id, and the last two bytes stay zero.
stun::TransactionId random_id() {
    static std::uint32_t counter = 0;
    stun::TransactionId id{};
    const std::uint64_t t = static_cast<std::uint64_t>(now().nanos) ^ (std::uint64_t{++counter} << 32);
    for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(t >> (8 * i));
    id[8] = static_cast<std::uint8_t>(counter);
    id[9] = static_cast<std::uint8_t>(getpid());
    return id;
}

// Looks for the fixture's marker file and does not contact the server. An unset KELVOR_PEERS_RUN
// counts as not running.
bool coturn_running() {
    const char* run = std::getenv("KELVOR_PEERS_RUN");
    return run && std::filesystem::exists(std::filesystem::path(run) / "turnserver.child");
}

// One socket to coturn: a UDP socket, a TCP connection, or TLS over TCP (the
// fixture's self-signed certificate is not checked: the test is about TURN).
class Link {
public:
    explicit Link(Via via) : stream_(via != Via::Udp) {
        fd_ = ::socket(AF_INET, stream_ ? SOCK_STREAM : SOCK_DGRAM, 0);
        // Five seconds bounds the blocking reads and writes, including those of the TLS handshake,
        // so a silent server cannot hang the test.
        timeval bound{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        sa.sin_port = htons(via == Via::Tls ? kTlsPort : kTurnPort);
        if (stream_) connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        // From here connected_ also covers the handshake: a TCP connection whose TLS setup fails
        // makes ok() false.
        if (connected_ && via == Via::Tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            connected_ = SSL_connect(ssl_) == 1;
        }
        // Overwrites sa, which held the server's address until now, with the socket's own address,
        // including the port the kernel chose.
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        local_ = loopback(ntohs(sa.sin_port));
    }
    // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it
    // and the close below is still needed.
    ~Link() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    // A copy would close the same descriptor and free the same TLS objects a second time.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool ok() const { return fd_ >= 0 && (!stream_ || connected_); }
    const SocketAddr& local() const { return local_; }
    // The stream branches insist on a full write, since a short one would cut a frame and shift
    // everything after it. A failed ASSERT returns from this function alone; the calling test goes
    // on with the failure recorded.
    void send(const std::vector<std::uint8_t>& bytes) {
        if (ssl_) {
            ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
            return;
        }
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
        // OpenSSL may have decrypted more than the last SSL_read took. Those bytes no longer make
        // the socket readable, so poll is skipped while some are pending.
        if (!(ssl_ && SSL_pending(ssl_) > 0) && ::poll(&p, 1, ms) <= 0) return {};
        // Larger than the biggest UDP payload, so a datagram is never truncated.
        std::vector<std::uint8_t> buf(70000);
        const ssize_t n = ssl_ ? SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()))
                               : ::recv(fd_, buf.data(), buf.size(), 0);
        // A timeout, an error and a closed connection all come out as an empty vector, which
        // callers treat as nothing received.
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }

private:
    int fd_ = -1;
    bool stream_;
    bool connected_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    SocketAddr local_;
};

// Drives a TURN client over a link until `done` says so, for at most `limit_ms`.
struct Session {
    turn::TurnClient client;
    Link link;
    std::vector<turn::Event> events;
    std::vector<std::vector<std::uint8_t>> data;  // application data received from peers
    // Filled by flush alone. A buffer that a test passes to link.send itself, such as the output
    // of send_to, is not recorded here.
    std::vector<std::vector<std::uint8_t>> sent;  // every request and indication sent

    // Both the client's stream flag and the socket type derive from the same via, so framing and
    // transport cannot disagree.
    explicit Session(Via via, std::string_view password = "turnpass")
        : client(config(via != Via::Udp, password)), link(via) {}

    static turn::TurnConfig config(bool stream, std::string_view password) {
        turn::TurnConfig c;
        c.credentials.emplace(stun::Bytes(reinterpret_cast<const std::uint8_t*>("turnuser"), 8),
                              stun::Bytes(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
        c.stream = stream;
        return c;
    }
    // The client takes its transaction ids from a pool filled from outside. Tests call this before
    // allocate so that the first request has an id to use; pump keeps the pool filled afterwards.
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
    // The offsets in the input refer to the buffer it was parsed from, so bytes must be that same
    // buffer: the frame for a stream, the datagram for UDP. Kinds other than Data carry nothing
    // for the test and are dropped.
    void take(const std::vector<std::uint8_t>& bytes, const turn::TurnInput& in) {
        if (in.kind == turn::TurnInput::Kind::Data)
            data.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(in.start),
                              bytes.begin() + static_cast<std::ptrdiff_t>(in.end));
    }
    // Output queued before the call is sent first, then done is tested before the time limit, so a
    // condition that already holds returns true without waiting. False means that the limit
    // passed.
    bool pump(const std::function<bool()>& done, int limit_ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        top_up();
        flush();
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            // The short wait lets the loop come back to the client's deadline and the time limit
            // even when nothing arrives.
            auto bytes = link.receive(50);
            top_up();
            if (!bytes.empty()) {
                if (client.push_stream(bytes)) {
                    std::vector<std::uint8_t> frame;
                    for (;;) {
                        // A stream read does not line up with frames: one read may hold several or
                        // just part of one. Polling goes on until no whole frame is left or the
                        // framing is broken.
                        auto in = client.poll_stream(frame, now());
                        if (in.kind == turn::TurnInput::Kind::NoFrame || in.kind == turn::TurnInput::Kind::FrameBroken)
                            break;
                        take(frame, in);
                    }
                } else {
                    // Reached when push_stream does not take the bytes; they are then handled as
                    // one complete datagram.
                    take(bytes, client.handle_input(bytes, now()));
                }
            }
            if (auto d = client.deadline(); d && *d <= now()) client.handle_timeout(now());
            // Input and timers may have used up ids and queued new messages, so the pool is
            // refilled and the queue sent before done is tested again.
            top_up();
            flush();
        }
        return true;
    }
    bool saw(turn::Event::Kind kind) const {
        return std::ranges::any_of(events, [&](const turn::Event& e) { return e.kind == kind; });
    }
    // Retransmissions count too, because flush keeps every buffer it sends. An exact count in a
    // test therefore also says that nothing was repeated.
    std::size_t sent_of(std::uint16_t method) const {
        std::size_t n = 0;
        for (const auto& s : sent) {
            auto m = stun::Message::parse(s);
            if (m && m->method() == method && m->message_class() == stun::Class::Request) ++n;
        }
        return n;
    }
};

class Coturn : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override {
        if (!coturn_running()) GTEST_SKIP() << "coturn is not running (interop peers fixture)";
    }
};

TEST(CoturnBinding, ABindingMapsTheLocalSocket) {
    if (!coturn_running()) GTEST_SKIP() << "coturn is not running (interop peers fixture)";
    Link link(Via::Udp);
    stun::BindingConfig config;
    config.max_sends = 4;
    config.last_wait = 4;
    stun::BindingClient client(config);
    auto p = client.start(random_id(), now());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < until) {
        // Sends only when the previous step asked for it. After an empty 50 ms wait on_timeout
        // gets the current time, and its result decides whether the next round sends again.
        if (p.kind == stun::BindingProgress::Kind::Transmit)
            link.send(std::vector<std::uint8_t>(client.datagram().begin(), client.datagram().end()));
        if (p.kind == stun::BindingProgress::Kind::Mapped || p.kind == stun::BindingProgress::Kind::Failed) break;
        auto bytes = link.receive(50);
        p = bytes.empty() ? client.on_timeout(now()) : client.on_datagram(bytes);
    }
    ASSERT_EQ(p.kind, stun::BindingProgress::Kind::Mapped);
    // No address translation lies between two loopback sockets, so the address coturn saw must be
    // the socket's own.
    EXPECT_EQ(p.address, link.local());
}

TEST_P(Coturn, AnAllocationRelaysToTheEchoPeerBeforeAndAfterItsChannel) {
    Session s(GetParam());
    ASSERT_TRUE(s.link.ok());
    s.top_up();
    ASSERT_TRUE(s.client.allocate(now()));
    // Closed also ends the wait, so a refusal shows up at once with its error text in the next
    // assertion instead of after the full limit.
    ASSERT_TRUE(s.pump([&] { return s.client.is_allocated() || s.saw(turn::Event::Kind::Closed); }));
    ASSERT_TRUE(s.client.is_allocated()) << (s.events.empty() ? "" : s.events.back().error.message());
    ASSERT_FALSE(s.client.relayed_addresses().empty());
    EXPECT_EQ(s.client.relayed_addresses()[0].ip, IpAddr::v4(127, 0, 0, 1));
    if (GetParam() == Via::Udp) {
        EXPECT_EQ(s.client.mapped_address(), s.link.local());
    }

    const SocketAddr echo = loopback(kEchoPort);
    // A TURN server relays nothing from a peer without a permission for its IP address, so the
    // echo could not come back before this is confirmed.
    s.client.permit(echo.ip, now());
    ASSERT_TRUE(s.pump([&] { return s.client.has_permission(echo.ip); }));
    // Before any channel: a Send indication out, a Data indication back.
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    // send_to writes the message into out instead of the client's transmit queue, so the test has
    // to put it on the link itself.
    ASSERT_TRUE(s.client.send_to(echo, hello, out));
    EXPECT_EQ(stun::Message::parse(out)->method(), stun::method::Send);
    s.link.send(out);
    ASSERT_TRUE(s.pump([&] { return !s.data.empty(); }));
    EXPECT_EQ(s.data.back(), hello);

    ASSERT_EQ(s.client.bind_channel(echo, now()), turn::kFirstChannel);
    ASSERT_TRUE(s.pump([&] { return s.client.channel(echo).has_value(); }));
    out.clear();
    // Seven bytes are not a multiple of four, so over TCP and TLS the ChannelData message is
    // padded to eight. The echo must come back without the pad byte.
    const std::vector<std::uint8_t> odd{'c', 'h', 'a', 'n', 'n', 'e', 'l'};
    ASSERT_TRUE(s.client.send_to(echo, odd, out));
    // ChannelData starts with the channel number in network byte order, and channel numbers begin
    // at 0x4000. A STUN message starts with two zero bits, so this byte shows that the channel
    // replaced the Send indication.
    EXPECT_EQ(out[0], 0x40);
    s.link.send(out);
    // The earlier hello is still in data, so the wait needs growth past this count; a test for
    // non-empty would succeed at once.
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
    // Deleting the allocation is itself a Refresh. The first carries the stale nonce, the second
    // repeats it with the nonce from the 438 answer.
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
    // The first Allocate draws the server's challenge and the second answers it with the
    // credentials. A third would mean that the client kept trying after the refusal.
    EXPECT_EQ(s.sent_of(stun::method::Allocate), 2u);
}

// The mappings' primary is a loopback port nobody answers on, the fallback is
// coturn. Time is a fake clock; only coturn's answers travel for real.
TEST(CoturnMappings, TheSilentPrimaryFailsOverToCoturnAndIsSkippedLongerEachTime) {
    if (!coturn_running()) GTEST_SKIP() << "coturn is not running (interop peers fixture)";
    const SocketAddr silent = loopback(23490);
    const SocketAddr coturn = loopback(kTurnPort);
    Link link(Via::Udp);
    std::array<std::uint8_t, 32> seed{};
    seed[0] = static_cast<std::uint8_t>(getpid());
    Mappings m(silent, seed);
    std::vector<MappingEvent> events;
    std::vector<std::pair<std::uint64_t, SocketAddr>> asked;  // fake second, server
    Instant t{};
    // Sends what the mappings queued and feeds answers back at the same fake time t, so the real
    // wait for coturn costs no fake time.
    auto exchange = [&] {
        while (auto d = m.poll_transmit()) {
            ASSERT_EQ(d->socket, link.local());
            // Times are kept in tenths of a second: 30 s and 500'000'000 ns become 305.
            asked.emplace_back(t.seconds * 10 + t.nanos / 100'000'000, d->server);
            // Requests to the silent server are noted but never put on the wire; the fake clock
            // alone makes them time out.
            if (!(d->server == coturn)) continue;
            link.send(d->bytes);
            auto answer = link.receive(2000);
            ASSERT_FALSE(answer.empty()) << "coturn did not answer within 2 s";
            EXPECT_TRUE(m.receive(link.local(), coturn, answer, t));
        }
        while (auto e = m.poll_event()) events.push_back(*e);
    };
    // Jumps from deadline to deadline up to and including the given tenth. Afterwards t stands at
    // the last deadline that fired, not at the limit. The guard ends the loop if deadlines stop
    // advancing.
    auto run_to = [&](std::uint64_t tenths) {
        for (int guard = 0; guard < 1000; ++guard) {
            auto d = m.poll_timeout();
            if (!d || d->seconds * 10 + d->nanos / 100'000'000 > tenths) break;
            t = *d;
            m.handle_timeout(t);
            exchange();
        }
    };
    m.map(link.local(), false, t);
    exchange();
    run_to(55);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, MappingEvent::Kind::AllFailed);
    EXPECT_EQ(events[0].server, silent);
    EXPECT_EQ(events[1].kind, MappingEvent::Kind::Unanswered);

    m.add(coturn);
    // Cleared before each stage, so that front and back describe that stage alone.
    asked.clear();
    run_to(305);  // the refresh at 30.5 s: the primary is skipped until 35.5 s
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), std::make_pair(std::uint64_t{305}, coturn));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].kind, MappingEvent::Kind::ServerChanged);
    EXPECT_EQ(events[2].previous, silent);
    EXPECT_EQ(events[2].now, coturn);
    EXPECT_EQ(events[3].kind, MappingEvent::Kind::Learned);
    EXPECT_EQ(events[3].public_address, link.local());

    // 55.5 s: back to the primary, which fails at 61 s and is skipped 60 s (to 121 s);
    // the request moves to coturn at once.
    asked.clear();
    run_to(610);
    ASSERT_GE(asked.size(), 5u);
    EXPECT_EQ(asked.front(), std::make_pair(std::uint64_t{555}, silent));
    EXPECT_EQ(asked.back(), std::make_pair(std::uint64_t{610}, coturn));
    asked.clear();
    run_to(1110);  // refreshes at 86 and 111 s stay on coturn
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].second, coturn);
    EXPECT_EQ(asked[1].second, coturn);
    asked.clear();
    run_to(1415);  // 136 s: the primary again; failing at 141.5 s it is skipped 120 s
    EXPECT_EQ(asked.front(), std::make_pair(std::uint64_t{1360}, silent));
    EXPECT_EQ(asked.back(), std::make_pair(std::uint64_t{1415}, coturn));
    asked.clear();
    // Refreshes follow every 25 s after 141.5 s, so the last one in this range falls at 241.5 s,
    // still inside the skip period.
    run_to(2415);
    for (const auto& [when, server] : asked) EXPECT_EQ(server, coturn) << when;  // skipped until 261.5 s
    // The later moves to the primary and back, at 55.5, 61, 136 and 141.5 s, add no ServerChanged
    // either.
    EXPECT_EQ(events.size(), 4u);  // AllFailed and Unanswered were reported once each
    EXPECT_EQ(m.public_address(link.local()), link.local());
}

INSTANTIATE_TEST_SUITE_P(Transports, Coturn, ::testing::Values(Via::Udp, Via::Tcp, Via::Tls),
                         [](const ::testing::TestParamInfo<Via>& i) {
                             // GoogleTest appends this to each test name, so the names must be
                             // unique and made of letters, digits or underscores.
                             return i.param == Via::Udp ? "Udp" : i.param == Via::Tcp ? "Tcp" : "Tls";
                         });

}  // namespace
}  // namespace kelvor::nat
