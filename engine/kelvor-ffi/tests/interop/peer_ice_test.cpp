// Two of our stacks call each other through Kamailio with ICE, each with a real media
// socket of its own on a private address (10.200.0.1 and 10.200.0.2 on loopback: host
// candidates are never loopback addresses). The addresses may only be added inside a
// network namespace of the test run's own (ctest run under `unshare -n`); elsewhere the
// test skips and says why. Both sides must select the direct host pair and hear the
// other's tone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../media_harness.hpp"
#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace peer_ice {

using namespace call_host;

// 10.200.0.1 and 10.200.0.2 on loopback for the scope of a test. Only the addresses this
// lease added are taken back, so that a later test on the same network (another test's
// namespace, a veth to a second namespace) does not find them still claimed by loopback.
class PrivateAddresses {
public:
    PrivateAddresses() {
        struct stat self{}, init{};
        if (::stat("/proc/self/ns/net", &self) != 0) {
            why_ = "cannot read this process's network namespace";
            return;
        }
        // A network namespace is known by the inode of its /proc entry, so the same inode as
        // process 1 means this process still shares the machine's own network and must not touch
        // its loopback.
        if (::stat("/proc/1/ns/net", &init) == 0 && self.st_ino == init.st_ino) {
            why_ = "not inside a private network namespace (run ctest under unshare -n): the test adds addresses to "
                   "loopback, which it does only in a namespace of its own";
            return;
        }
        for (const char* ip : {"10.200.0.1", "10.200.0.2"}) {
            const std::string a = std::string(ip) + "/32";
            // Exit status 0 means the address is new here, and only then is it recorded for
            // removal. An add also fails when the address is already present. The grep then finds
            // it, and the lease uses it without recording it, so the destructor leaves it in
            // place.
            if (std::system(("ip addr add " + a + " dev lo 2>/dev/null").c_str()) == 0) {
                added_.push_back(a);
            } else if (std::system(("ip -o addr show dev lo | grep -q ' " + a + " '").c_str()) != 0) {
                why_ = "could not add 10.200.0.1 and 10.200.0.2 to loopback";
                return;
            }
        }
    }
    ~PrivateAddresses() {
        for (const auto& a : added_) (void)std::system(("ip addr del " + a + " dev lo").c_str());
    }
    // Empty when both addresses are on loopback. Otherwise it is the text the tests skip with, and
    // no socket may be bound to the addresses.
    const std::string& why_not() const { return why_; }

private:
    std::vector<std::string> added_;
    std::string why_;
};

// A media socket on one of the private addresses.
struct MediaSocket {
    int fd = -1;
    // The bound address as ip:port, in the form the call records and the media calls take. It
    // stays empty when the socket could not be made or bound, which register_at_kamailio checks
    // before it goes on.
    std::string address;
    explicit MediaSocket(const char* ip) {
        // Non-blocking, because one thread serves both sides: receive_into and the relay test's
        // pump read until nothing is left, and a blocking read would stop both stacks there.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        socklen_t len = sizeof a;
        // sin_port is still zero, so the kernel picks a free port and getsockname writes it back
        // into the same record. After a failed bind the descriptor stays in fd for the destructor
        // to close.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        address = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    ~MediaSocket() {
        if (fd >= 0) ::close(fd);
    }
    void send(const Packet& p) const {
        // A length of zero is how the library says it has nothing to send, so callers may pass on
        // the result of a capture or a poll without looking at it.
        if (p.p.len == 0) return;
        const std::string to = p.destination();
        const auto colon = to.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, to.substr(0, colon).c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1))));
        ::sendto(fd, p.data.data(), p.p.len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Hands every waiting datagram to the call's media together with its sender's address, which
    // ICE needs to tell the pairs apart. It ends when the socket is empty. The status of each
    // receive is dropped, so a datagram the media refuses does not fail the test by itself.
    void receive_into(std::uint64_t media, std::uint64_t now_ms) const {
        std::uint8_t buffer[8192];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // recvfrom overwrites len with the size of the sender's address, so it is set back to the
        // full size before each further read.
        for (ssize_t n; (n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
             len = sizeof from) {
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const std::string sender = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
            kelvor_media_receive(media, buffer, static_cast<std::size_t>(n), sender.data(), sender.size(), now_ms,
                                 nullptr);
        }
    }
};

// One caller's identity at Kamailio, the private address its media socket binds to, and the
// frequency of the tone it sends. The other side must hear that frequency.
struct Party {
    const char* user;
    const char* password;
    const char* ip;
    double hz;
};

// Everything one end of the call needs. The socket binds as the Side is built, so the private
// addresses must be in place first. The handles stay 0 until the library fills them in, and the
// relay test reads 0 as not there yet.
struct Side {
    explicit Side(const Party& p) : party(p), socket(p.ip) {}
    Party party;
    Host host;
    MediaSocket socket;
    std::uint64_t account = 0;
    std::uint64_t call = 0;
    std::uint64_t media = 0;
    // Samples sent so far, given to tone as the position of the next frame so that the tone runs
    // on across frames: 0, 160, 320 and so on.
    std::size_t captured = 0;
    // Only samples that playback drew from a received packet, so its size also tells how much of
    // the other's audio arrived.
    std::vector<std::int16_t> played;
};

// Looks at the latest registration event alone, so an earlier REGISTERED does not count once the
// state has changed. False before the first such event.
bool registered(const Host& host, std::uint32_t state) {
    const Seen* r = host.last(KELVOR_EVENT_KIND_REGISTRATION_CHANGED);
    return r != nullptr && r->payload.registration.state == state;
}

// Adds the account to the stack the host holds now, so a test that rebuilds its stack must do so
// before this call. A failed ASSERT leaves only this function, which is why the callers test
// HasFatalFailure after it.
void register_at_kamailio(Side& s) {
    ASSERT_TRUE(s.host.ready()) << last_error();
    ASSERT_FALSE(s.socket.address.empty());
    AccountRecord account;
    account.aor = std::string("sip:") + s.party.user + "@127.0.0.1:25060";
    account.registrar = "sip:127.0.0.1:25060";
    account.contact = std::string("sip:") + s.party.user + "@127.0.0.1:" + std::to_string(s.host.port);
    account.registrar_address = "127.0.0.1:25060";
    account.auth_user = s.party.user;
    account.auth_password = s.party.password;
    ASSERT_EQ(kelvor_account_add(s.host.h(), account.get(), &s.account), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_account_register(s.host.h(), s.account, s.host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(s.host.run_until([&] { return registered(s.host, KELVOR_REGISTRATION_STATE_REGISTERED); }, 10s))
        << s.host.log;
}

// The pair a call's media selected: local and remote address and their kinds.
struct Chosen {
    std::string local;
    std::string remote;
    std::uint32_t local_kind = 0;
    std::uint32_t remote_kind = 0;
    std::size_t tried = 0;
};
// Returns the first pair whose outcome is SELECTED, with tried set to the number of pairs listed.
// Empty when no pair was selected or when the library refuses one of the calls.
std::optional<Chosen> chosen_pair(std::uint64_t media) {
    Chosen out;
    if (kelvor_media_path_candidate_count(media, &out.tried) != KELVOR_STATUS_OK) return std::nullopt;
    for (std::size_t i = 0; i < out.tried; ++i) {
        // The library writes the addresses into these buffers and reports their lengths in the
        // record, so the strings are built from pointer and length and do not count on a
        // terminating zero.
        std::array<char, KELVOR_ADDRESS_BYTES> local{}, remote{};
        kelvor_path_candidate_t p{};
        p.size = sizeof p;
        p.local = local.data();
        p.local_capacity = local.size();
        p.remote = remote.data();
        p.remote_capacity = remote.size();
        if (kelvor_media_path_candidate_at(media, i, &p) != KELVOR_STATUS_OK) return std::nullopt;
        if (p.outcome != KELVOR_PATH_OUTCOME_SELECTED) continue;
        out.local = std::string(local.data(), p.local_len);
        out.remote = std::string(remote.data(), p.remote_len);
        out.local_kind = p.local_kind;
        out.remote_kind = p.remote_kind;
        return out;
    }
    return std::nullopt;
}

struct Trickle {
    const char* label;
    // 1 for Off and 2 for Half, as the suite below names them. Both sides of the call get the same
    // value.
    std::uint32_t ice_trickle;  // the call records' value
};

class FfiPeerIce : public ::testing::TestWithParam<Trickle> {};

// One thread drives both stacks by turns, through registration, call, four seconds of tone and
// hangup. Neither host moves on unless its turn is called, so each wait that needs both sides
// turns both.
TEST_P(FfiPeerIce, TwoStacksThroughKamailioSelectTheDirectPairAndHearEachOthersTone) {
    const Trickle& trickle = GetParam();
    if (!std::getenv("KELVOR_PEERS_RUN")) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: run through ctest's peers fixture";
    // Must come before the Sides, whose sockets bind to these addresses. Being declared first it
    // is also destroyed last, after those sockets are closed.
    const PrivateAddresses addresses;
    if (!addresses.why_not().empty()) GTEST_SKIP() << addresses.why_not();

    // The two frequencies differ widely, so a side that got its own tone back would fail the check
    // for the other's.
    Side a(Party{"alice", "alicepw", "10.200.0.1", 1000});
    Side b(Party{"erin", "erinpw", "10.200.0.2", 440});
    for (Side* s : {&a, &b}) {
        register_at_kamailio(*s);
        // The ASSERTs inside register_at_kamailio end only that function, so the test has to stop
        // itself here.
        if (::testing::Test::HasFatalFailure()) return;
    }

    b.host.on_event = [&](const Seen& e) {
        // Only the first incoming call is answered. A nonzero b.call marks it as taken, and any
        // later one is left alone.
        if (e.kind != KELVOR_EVENT_KIND_INCOMING_CALL || b.call != 0) return;
        b.call = e.call;
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.media_address = b.socket.address.data();
        c.media_address_len = b.socket.address.size();
        c.ice = 2;
        c.ice_trickle = trickle.ice_trickle;
        EXPECT_EQ(kelvor_call_answer_with(b.host.h(), b.call, &c, b.host.now_ms()), KELVOR_STATUS_OK) << last_error();
    };
    const std::string target = "sip:erin@127.0.0.1:25060";
    // PCMU runs at 8000 samples a second, so a 20 ms frame is 8000 * 0.02 = 160 samples, the size
    // used for capture and playback below.
    const std::string codecs = "PCMU";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = a.socket.address.data();
    c.media_address_len = a.socket.address.size();
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    c.ice = 2;
    c.ice_trickle = trickle.ice_trickle;
    ASSERT_EQ(kelvor_call_place(a.host.h(), a.account, &c, &a.call, a.host.now_ms()), KELVOR_STATUS_OK)
        << last_error();
    const auto until = Clock::now() + 10s;
    // Stops at the deadline as well as on success, so the ASSERTs after it are what decide.
    while (Clock::now() < until && !(a.host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) &&
                                     b.host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED))) {
        a.host.turn();
        b.host.turn();
    }
    ASSERT_TRUE(a.host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << a.host.log;
    ASSERT_TRUE(b.host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << b.host.log;
    for (Side* s : {&a, &b}) {
        ASSERT_EQ(kelvor_call_media(s->host.h(), s->call, &s->media), KELVOR_STATUS_OK) << last_error();
    }

    // Four seconds of 20 ms frames each way, on the hosts' clocks.
    std::uint64_t next_frame = a.host.now_ms();
    // Four seconds make about 200 frames a side, or 32000 samples. The check at the end needs the
    // last 16000 of what was heard, which leaves up to two seconds for the pair to be selected.
    const auto end = Clock::now() + 4s;
    while (Clock::now() < end) {
        for (Side* s : {&a, &b}) {
            s->host.turn();
            s->socket.receive_into(s->media, s->host.now_ms());
            // Sends what the media has ready, such as connectivity checks, and stops at the first
            // empty packet. The limit of 16 gives the other side and the frame clock their turn
            // even when one media always has more.
            for (int i = 0; i < 16; ++i) {
                Packet p;
                ASSERT_EQ(kelvor_media_poll_transmit(s->media, s->host.now_ms(), &p.p), KELVOR_STATUS_OK);
                if (p.p.len == 0) break;
                s->socket.send(p);
            }
        }
        // A loop and not a single test, so that a slow round is caught up. With next_frame at 1000
        // and the clock at 1050, three frames go out, for 1000, 1020 and 1040, and the next is due
        // at 1060.
        while (a.host.now_ms() >= next_frame) {
            next_frame += 20;
            for (Side* s : {&a, &b}) {
                Packet p;
                const auto frame = tone(s->party.hz, 8000, 160, s->captured);
                s->captured += 160;
                ASSERT_EQ(kelvor_media_capture(s->media, s->host.now_ms(), frame.data(), frame.size(), &p.p),
                          KELVOR_STATUS_OK)
                    << last_error();
                s->socket.send(p);
                std::vector<std::int16_t> out(160);
                std::uint32_t source = 0;
                ASSERT_EQ(kelvor_media_playback(s->media, out.data(), out.size(), nullptr, &source), KELVOR_STATUS_OK);
                // Playback is asked for a frame every 20 ms whether or not audio came. Frames from
                // any other source are left out, as they would distort the measured frequency.
                if (source == KELVOR_PLAYBACK_PACKET) s->played.insert(s->played.end(), out.begin(), out.end());
            }
        }
    }

    for (Side* s : {&a, &b}) {
        // What a side received is judged by the other's address and tone, so the two are paired up
        // here.
        const Side& other = s == &a ? b : a;
        std::size_t count = 0;
        ASSERT_EQ(kelvor_media_path_candidate_count(s->media, &count), KELVOR_STATUS_OK);
        bool direct = false;
        for (std::size_t i = 0; i < count; ++i) {
            std::array<char, KELVOR_ADDRESS_BYTES> local{}, remote{};
            kelvor_path_candidate_t p{};
            p.size = sizeof p;
            p.local = local.data();
            p.local_capacity = local.size();
            p.remote = remote.data();
            p.remote_capacity = remote.size();
            ASSERT_EQ(kelvor_media_path_candidate_at(s->media, i, &p), KELVOR_STATUS_OK);
            // Pairs that were tried without being selected are passed over. Each selected one must
            // join the two sockets' own addresses as host candidates, which rules out a path
            // through anything in between.
            if (p.outcome != KELVOR_PATH_OUTCOME_SELECTED) continue;
            EXPECT_EQ(std::string(local.data(), p.local_len), s->socket.address);
            EXPECT_EQ(std::string(remote.data(), p.remote_len), other.socket.address);
            EXPECT_EQ(p.local_kind, static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_HOST));
            EXPECT_EQ(p.remote_kind, static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_HOST));
            direct = true;
        }
        EXPECT_TRUE(direct) << s->party.user << " selected no pair out of " << count;
        // 2 * 8000 samples are two seconds. This must be an ASSERT, because taking the last 16000
        // elements of a shorter span is undefined.
        ASSERT_GE(s->played.size(), 2u * 8000) << s->party.user;
        // Only the last two seconds are measured, so the start of the call does not count. The 5
        // Hz margin is far smaller than the gap between 440 and 1000.
        EXPECT_NEAR(median_frequency_of(std::span(s->played).last(2 * 8000), 8000), other.party.hz, 5.0) << s->party.user;
    }

    // A trickling call's INFO crossed Kamailio.
    const bool info_crossed = b.host.log.find("<- INFO ") != std::string::npos;
    // Checked both ways: with Off no INFO may reach erin, and with Half one must.
    EXPECT_EQ(info_crossed, trickle.ice_trickle != 1) << a.host.log << b.host.log;

    ASSERT_EQ(kelvor_call_hangup(a.host.h(), a.call, a.host.now_ms()), KELVOR_STATUS_OK) << last_error();
    const auto hung = Clock::now() + 5s;
    // Both hosts are turned so that alice's hangup can go out and erin can answer it. Running into
    // the five seconds fails nothing.
    while (Clock::now() < hung && !b.host.last(KELVOR_EVENT_KIND_CALL_ENDED)) {
        a.host.turn();
        b.host.turn();
    }
    for (Side* s : {&a, &b}) {
        kelvor_media_release(s->media);
        // The bindings go, so that no later call to these users is forked to these sockets.
        kelvor_account_unregister(s->host.h(), s->account, s->host.now_ms());
        s->host.run_until([&] { return registered(s->host, KELVOR_REGISTRATION_STATE_UNREGISTERED); }, 5s);
    }
}

// The fixture's coturn relays for alice's media socket; the hosts drop every datagram
// between the two private addresses, so only the relay pair can pass its checks.
// The relayed candidate comes from the socket's relay, which the stack allocated before
// the call or handed the call while it waited; the tone crosses the relay both ways.
// Over TCP the host opens alice's connection to coturn when the stack asks for it, writes
// what the stack and the call leave for it on that connection, and hands the stack what it
// reads from it.
// When alice places her call: once her media socket's relay is allocated, or at once,
// trickling in full, so that the relay reaches the call while it waits for the answer.
struct RelayCase {
    const char* label;
    // How alice's stack reaches the TURN server, as a KELVOR_TRANSPORT value. Signalling and
    // erin's media are not affected by it.
    std::uint32_t transport;
    bool before_the_relay;
};

class FfiPeerIceRelay : public ::testing::TestWithParam<RelayCase> {};

// A TCP connection to the TURN server, as a host keeps one for a media socket.
struct TurnLink {
    int fd = -1;
    // Connects at once and blocks until that succeeds or fails. fd is -1 after either kind of
    // failure, and the test checks it before telling the stack that the connection stands.
    explicit TurnLink(const std::string& server) {
        const auto colon = server.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, server.substr(0, colon).c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))));
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~TurnLink() {
        if (fd >= 0) ::close(fd);
    }
    // send may take only part of the data, so it goes on from where it stopped: if 60 of 100 bytes
    // are taken, the next round sends the other 40. MSG_NOSIGNAL turns a connection closed by the
    // server into a false return, where SIGPIPE would end the whole test process.
    bool write(const std::uint8_t* data, std::size_t len) const {
        while (len > 0) {
            const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            len -= static_cast<std::size_t>(n);
        }
        return true;
    }
};

// Runs in a fixed order: configure the stacks, register, ask for the relay, place the call, let
// erin answer once the relay exists, then exchange tones. The lambdas below share the two Sides
// and the link, and all media traffic passes through send and pump, which is where the direct path
// is cut.
TEST_P(FfiPeerIceRelay, DirectPathBlockedSelectsTheRelayPairAndTheToneCrosses) {
    const RelayCase& placing = GetParam();
    if (!std::getenv("KELVOR_PEERS_RUN")) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: run through ctest's peers fixture";
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed: the fixture has no TURN server";
    const PrivateAddresses addresses;
    if (!addresses.why_not().empty()) GTEST_SKIP() << addresses.why_not();
    // The stack's config holds pointers and lengths into these strings and not copies, so they
    // have to outlive its use. Static storage keeps them valid for the whole run.
    static const std::string turn_at = "127.0.0.1:23478";
    static const std::string turn_user = "turnuser";
    static const std::string turn_password = "turnpass";

    Side a(Party{"alice", "alicepw", "10.200.0.1", 1000});
    Side b(Party{"erin", "erinpw", "10.200.0.2", 440});
    // Alice's stack asks the fixture's coturn for her media socket's mapping and relay.
    a.host.stack.reset();
    a.host.config.c.nat = KELVOR_NAT_STUN;
    a.host.config.c.stun_server = turn_at.data();
    a.host.config.c.stun_server_len = turn_at.size();
    a.host.config.c.turn_server = turn_at.data();
    a.host.config.c.turn_server_len = turn_at.size();
    a.host.config.c.turn_username = turn_user.data();
    a.host.config.c.turn_username_len = turn_user.size();
    a.host.config.c.turn_password = reinterpret_cast<const std::uint8_t*>(turn_password.data());
    a.host.config.c.turn_password_len = turn_password.size();
    a.host.config.c.turn_transport = GetParam().transport;
    // The new stack is built from the changed config, and before register_at_kamailio, so that the
    // account is added to this stack and not to the one it replaces.
    a.host.stack = std::make_unique<Stack>(a.host.config);
    if (placing.before_the_relay) {
        // Alice's INVITE requires trickle ICE, which erin's stack must take.
        b.host.stack.reset();
        b.host.config.c.ice_trickle = 2;
        b.host.stack = std::make_unique<Stack>(b.host.config);
    }
    // Stays null over UDP, and over TCP until the stack has asked for the connection.
    std::unique_ptr<TurnLink> link;
    for (Side* s : {&a, &b}) {
        register_at_kamailio(*s);
        if (::testing::Test::HasFatalFailure()) return;
    }

    const std::string a_ip = "10.200.0.1:";
    const std::string b_ip = "10.200.0.2:";
    auto blocked = [&](const std::string& from, const std::string& to) {
        return (from.starts_with(a_ip) && to.starts_with(b_ip)) || (from.starts_with(b_ip) && to.starts_with(a_ip));
    };
    // Counts datagrams cut on sending and on arrival. It must end above zero, or the relay would
    // have been selected without the direct path ever being tried.
    std::size_t dropped = 0;
    std::size_t on_link = 0;
    // A media packet: on alice's connection to coturn when the call says so, else a datagram.
    auto send = [&](const Side& s, const Packet& p) {
        if (p.p.len == 0) return;
        if (p.p.protocol == KELVOR_TRANSPORT_TCP) {
            // Only alice has a connection to coturn, so a TCP packet from erin's call is an error.
            // A failed ASSERT in this lambda marks the test as failed but leaves only the lambda.
            ASSERT_TRUE(&s == &a && link && link->write(p.data.data(), p.p.len)) << "a relayed packet with no link";
            ++on_link;
            return;
        }
        if (blocked(s.socket.address, p.destination())) {
            ++dropped;
            return;
        }
        s.socket.send(p);
    };
    // One turn of a side's media socket: STUN and TURN for the stack, the rest for the call.
    auto pump = [&](Side& s) {
        // The order within a turn is signalling, then the stack's own STUN and TURN packets, then
        // whatever arrived on the link and the socket, and last what the call's media wants to
        // send, so that replies to packets just read leave in the same turn.
        s.host.turn();
        // Only alice's stack was given STUN and TURN servers, so the loop does not run for erin.
        // It ends at the first empty packet, or after 64.
        for (int i = 0; i < 64 && &s == &a; ++i) {
            std::vector<std::uint8_t> data(2048);
            std::array<char, KELVOR_ADDRESS_BYTES> to{}, from{};
            kelvor_transmit_t t{};
            t.size = sizeof t;
            t.data = data.data();
            t.capacity = data.size();
            t.destination = to.data();
            t.destination_capacity = to.size();
            t.source = from.data();
            t.source_capacity = from.size();
            ASSERT_EQ(kelvor_stack_poll_stun(s.host.h(), &t), KELVOR_STATUS_OK) << last_error();
            if (t.len == 0) break;
            if (t.protocol == KELVOR_TRANSPORT_TCP) {
                ASSERT_TRUE(link && link->write(data.data(), t.len)) << "no connection to coturn to write on";
                continue;
            }
            Packet p;
            // Copied into a Packet because MediaSocket::send takes its bytes, length and
            // destination from one.
            std::memcpy(p.data.data(), data.data(), t.len);
            p.p.len = t.len;
            std::memcpy(p.to.data(), to.data(), t.destination_len);
            p.p.destination_len = t.destination_len;
            s.socket.send(p);
        }
        std::uint8_t buffer[8192];
        if (&s == &a && link) {
            // The link's socket blocks, so MSG_DONTWAIT is what ends this loop. TCP keeps no
            // message boundaries: a read may hold part of a TURN message or several, and the bytes
            // are passed on just as they come.
            for (ssize_t n; (n = ::recv(link->fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
                ASSERT_EQ(kelvor_stack_turn_receive(s.host.h(), s.socket.address.data(), s.socket.address.size(), buffer,
                                                    static_cast<std::size_t>(n), s.host.now_ms()),
                          KELVOR_STATUS_OK)
                    << last_error();
            }
        }
        sockaddr_in from{};
        socklen_t len = sizeof from;
        for (ssize_t n; (n = ::recvfrom(s.socket.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
             len = sizeof from) {
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const std::string sender = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
            // The same rule as in send, applied again on arrival, so that a datagram between the
            // two private addresses is dropped whichever path sent it.
            if (blocked(sender, s.socket.address)) {
                ++dropped;
                continue;
            }
            const auto size = static_cast<std::size_t>(n);
            // A datagram from coturn is offered to the stack first. When the stack does not accept
            // it, it falls through to the call's media below.
            if (&s == &a && sender == turn_at &&
                kelvor_stack_receive_stun(s.host.h(), buffer, size, sender.data(), sender.size(),
                                          s.socket.address.data(), s.socket.address.size(),
                                          s.host.now_ms()) == KELVOR_STATUS_OK) {
                continue;
            }
            // Until the call is confirmed there is no media handle, and what arrives for the call
            // is discarded.
            if (s.media != 0) kelvor_media_receive(s.media, buffer, size, sender.data(), sender.size(), s.host.now_ms(), nullptr);
        }
        if (s.media == 0) return;
        for (int i = 0; i < 16; ++i) {
            Packet p;
            ASSERT_EQ(kelvor_media_poll_transmit(s.media, s.host.now_ms(), &p.p), KELVOR_STATUS_OK);
            if (p.p.len == 0) break;
            send(s, p);
        }
    };

    // Asks for the mapping and the relay of this one socket, named by its address. The results
    // come later as events while the host is turned.
    ASSERT_EQ(kelvor_stack_nat_map(a.host.h(), a.socket.address.data(), a.socket.address.size(), a.host.now_ms()),
              KELVOR_STATUS_OK)
        << last_error();
    if (GetParam().transport == KELVOR_TRANSPORT_TCP) {
        auto asked = [&] {
            // Searches every event seen so far, since others may have followed the one wanted. The
            // payload is copied out of its bytes into a typed record before it is read.
            for (const Seen& e : a.host.config.events.seen) {
                if (e.kind != KELVOR_EVENT_KIND_TURN_STREAM) continue;
                kelvor_turn_stream_event_t t;
                std::memcpy(&t, e.payload.bytes, sizeof t);
                if (t.state == KELVOR_TURN_STREAM_OPEN) return true;
            }
            return false;
        };
        // Turns the host without pump, because pump would take the stack's TCP packets and fail
        // for want of a link to write them on.
        for (auto until = Clock::now() + 5s; Clock::now() < until && !asked();) a.host.turn();
        ASSERT_TRUE(asked()) << "the stack asked for no connection to coturn";
        link = std::make_unique<TurnLink>(turn_at);
        ASSERT_GE(link->fd, 0) << "coturn took no TCP connection at " << turn_at;
        // Comes after the connect has succeeded. From here on pump can carry the stack's bytes
        // both ways on the link.
        ASSERT_EQ(kelvor_stack_turn_connected(a.host.h(), a.socket.address.data(), a.socket.address.size(),
                                              a.host.now_ms()),
                  KELVOR_STATUS_OK)
            << last_error();
    }
    // Looks through the whole history, so once the relay has been allocated this stays true.
    auto relay_ready = [&] {
        for (const Seen& e : a.host.config.events.seen) {
            if (e.kind != KELVOR_EVENT_KIND_NAT_RELAY) continue;
            kelvor_nat_relay_event_t r;
            std::memcpy(&r, e.payload.bytes, sizeof r);
            if (r.outcome == KELVOR_NAT_RELAY_ALLOCATED) return true;
        }
        return false;
    };
    if (!placing.before_the_relay) {
        // Needs pump and not just the host's turn, as the allocation is negotiated over alice's
        // media socket or her link to coturn.
        for (auto until = Clock::now() + 10s; Clock::now() < until && !relay_ready();) pump(a);
        ASSERT_TRUE(relay_ready()) << "coturn allocated no relay for " << a.socket.address;
    }

    // Erin answers once alice has her relay, so that a call placed before it has been
    // handed it by then.
    bool answered = false;
    auto answer = [&] {
        // Called on every round of the loop below and not from the event handler, because the
        // relay may come after the call does. The flag keeps it to a single answer.
        if (answered || b.call == 0 || !relay_ready()) return;
        answered = true;
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.media_address = b.socket.address.data();
        c.media_address_len = b.socket.address.size();
        c.ice = 2;
        c.ice_trickle = placing.before_the_relay ? 2 : 0;
        EXPECT_EQ(kelvor_call_answer_with(b.host.h(), b.call, &c, b.host.now_ms()), KELVOR_STATUS_OK) << last_error();
    };
    b.host.on_event = [&](const Seen& e) {
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL && b.call == 0) b.call = e.call;
    };
    const std::string target = "sip:erin@127.0.0.1:25060";
    const std::string codecs = "PCMU";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = a.socket.address.data();
    c.media_address_len = a.socket.address.size();
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    c.ice = 2;
    // Left at zero in the other cases, where the relay is already there when the call is placed.
    if (placing.before_the_relay) c.ice_trickle = 3;
    ASSERT_EQ(kelvor_call_place(a.host.h(), a.account, &c, &a.call, a.host.now_ms()), KELVOR_STATUS_OK)
        << last_error();
    if (placing.before_the_relay) {
        // Guards the premise of the CallFirst case. Nothing has pumped alice's socket since the
        // mapping was requested, so the relay can only arrive once the loop below runs.
        ASSERT_FALSE(relay_ready()) << "the relay was there before the call";
    }
    for (auto until = Clock::now() + 10s; Clock::now() < until && !(a.host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) &&
                                                                 b.host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED));) {
        pump(a);
        pump(b);
        answer();
    }
    // The message tells the two causes apart: a call that never reached erin, and a relay that
    // never came.
    ASSERT_TRUE(answered) << (b.call == 0 ? "erin heard no call" : "alice's relay never came") << a.host.log;
    ASSERT_TRUE(a.host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << a.host.log;
    ASSERT_TRUE(b.host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << b.host.log;
    // From here pump also feeds and drains the call's media, since it does so only for a nonzero
    // handle.
    for (Side* s : {&a, &b}) {
        ASSERT_EQ(kelvor_call_media(s->host.h(), s->call, &s->media), KELVOR_STATUS_OK) << last_error();
    }

    std::uint64_t next_frame = a.host.now_ms();
    // Six seconds make about 300 frames a side. The check needs 100 of them heard, so the relay
    // pair has nearly four seconds to come up.
    const auto end = Clock::now() + 6s;
    while (Clock::now() < end) {
        pump(a);
        pump(b);
        while (a.host.now_ms() >= next_frame) {
            next_frame += 20;
            for (Side* s : {&a, &b}) {
                Packet p;
                const auto frame = tone(s->party.hz, 8000, 160, s->captured);
                s->captured += 160;
                ASSERT_EQ(kelvor_media_capture(s->media, s->host.now_ms(), frame.data(), frame.size(), &p.p),
                          KELVOR_STATUS_OK)
                    << last_error();
                // Goes through the send lambda and not the socket, so that tone packets too meet
                // the block and, over TCP, take the link.
                send(*s, p);
                std::vector<std::int16_t> out(160);
                std::uint32_t source = 0;
                ASSERT_EQ(kelvor_media_playback(s->media, out.data(), out.size(), nullptr, &source), KELVOR_STATUS_OK);
                if (source == KELVOR_PLAYBACK_PACKET) s->played.insert(s->played.end(), out.begin(), out.end());
            }
        }
    }

    EXPECT_GT(dropped, 0u) << "the direct path was never tried";
    if (GetParam().transport == KELVOR_TRANSPORT_TCP) {
        // on_link counts the call's packets and not the stack's own TURN traffic. With some 300
        // frames sent, more than 100 shows that the tone itself took the connection.
        EXPECT_GT(on_link, 100u) << "the call sent little on the link";
    }
    auto pa = chosen_pair(a.media);
    auto pb = chosen_pair(b.media);
    // Used for the failure message alone. GoogleTest evaluates the streamed text only when the
    // assertion fails.
    auto all_pairs = [](std::uint64_t media) {
        std::string out;
        std::size_t n = 0;
        kelvor_media_path_candidate_count(media, &n);
        for (std::size_t i = 0; i < n; ++i) {
            std::array<char, KELVOR_ADDRESS_BYTES> local{}, remote{};
            kelvor_path_candidate_t p{};
            p.size = sizeof p;
            p.local = local.data();
            p.local_capacity = local.size();
            p.remote = remote.data();
            p.remote_capacity = remote.size();
            kelvor_media_path_candidate_at(media, i, &p);
            out += std::string(local.data(), p.local_len) + " -> " + std::string(remote.data(), p.remote_len) +
                   " outcome " + std::to_string(p.outcome) + "\n";
        }
        return out;
    };
    ASSERT_TRUE(pa) << "alice selected no pair:\n" << all_pairs(a.media) << "erin:\n" << all_pairs(b.media) << a.host.log;
    ASSERT_TRUE(pb) << "erin selected no pair";
    EXPECT_EQ(pa->local_kind, static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_RELAYED));
    EXPECT_EQ(pa->remote, b.socket.address);
    EXPECT_TRUE(pb->remote.starts_with("127.0.0.1:")) << pb->remote;
    EXPECT_EQ(pb->remote, pa->local);
    for (Side* s : {&a, &b}) {
        const Side& other = s == &a ? b : a;
        ASSERT_GE(s->played.size(), 2u * 8000) << s->party.user;
        EXPECT_NEAR(median_frequency_of(std::span(s->played).last(2 * 8000), 8000), other.party.hz, 5.0) << s->party.user;
    }

    ASSERT_EQ(kelvor_call_hangup(a.host.h(), a.call, a.host.now_ms()), KELVOR_STATUS_OK) << last_error();
    for (auto hung = Clock::now() + 5s; Clock::now() < hung && !b.host.last(KELVOR_EVENT_KIND_CALL_ENDED);) {
        // Only signalling is left to carry, so the hosts are turned without pumping the media.
        a.host.turn();
        b.host.turn();
    }
    for (Side* s : {&a, &b}) {
        kelvor_media_release(s->media);
        kelvor_account_unregister(s->host.h(), s->account, s->host.now_ms());
        s->host.run_until([&] { return registered(s->host, KELVOR_REGISTRATION_STATE_UNREGISTERED); }, 5s);
    }
}

// The label becomes part of the test's name, so each must be unique within its suite and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Relays, FfiPeerIceRelay,
                         ::testing::Values(RelayCase{"RelayFirst", KELVOR_TRANSPORT_UDP, false},
                                           RelayCase{"CallFirst", KELVOR_TRANSPORT_UDP, true},
                                           RelayCase{"Tcp", KELVOR_TRANSPORT_TCP, false}),
                         [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Trickles, FfiPeerIce,
                         ::testing::Values(Trickle{"Off", 1}, Trickle{"Half", 2}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace peer_ice
}  // namespace kelvor::ffi::test
