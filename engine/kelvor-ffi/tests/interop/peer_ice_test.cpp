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
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../media_harness.hpp"
#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace peer_ice {

using namespace call_host;

// Why this process may not give loopback its own addresses, empty when it may.
std::string why_no_private_addresses() {
    struct stat self{}, init{};
    if (::stat("/proc/self/ns/net", &self) != 0) return "cannot read this process's network namespace";
    if (::stat("/proc/1/ns/net", &init) == 0 && self.st_ino == init.st_ino) {
        return "not inside a private network namespace (run ctest under unshare -n): the test adds addresses to "
               "loopback, which it does only in a namespace of its own";
    }
    if (std::system("ip addr replace 10.200.0.1/32 dev lo && ip addr replace 10.200.0.2/32 dev lo") != 0) {
        return "could not add 10.200.0.1 and 10.200.0.2 to loopback";
    }
    return {};
}

// A media socket on one of the private addresses.
struct MediaSocket {
    int fd = -1;
    std::string address;
    explicit MediaSocket(const char* ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        socklen_t len = sizeof a;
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
        if (p.p.len == 0) return;
        const std::string to = p.destination();
        const auto colon = to.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, to.substr(0, colon).c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1))));
        ::sendto(fd, p.data.data(), p.p.len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    void receive_into(std::uint64_t media, std::uint64_t now_ms) const {
        std::uint8_t buffer[8192];
        sockaddr_in from{};
        socklen_t len = sizeof from;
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

struct Party {
    const char* user;
    const char* password;
    const char* ip;
    double hz;
};

struct Side {
    explicit Side(const Party& p) : party(p), socket(p.ip) {}
    Party party;
    Host host;
    MediaSocket socket;
    std::uint64_t account = 0;
    std::uint64_t call = 0;
    std::uint64_t media = 0;
    std::size_t captured = 0;
    std::vector<std::int16_t> played;
};

bool registered(const Host& host, std::uint32_t state) {
    const Seen* r = host.last(KELVOR_EVENT_KIND_REGISTRATION_CHANGED);
    return r != nullptr && r->payload.registration.state == state;
}

struct Trickle {
    const char* label;
    std::uint32_t ice_trickle;  // the call records' value
};

class FfiPeerIce : public ::testing::TestWithParam<Trickle> {};

TEST_P(FfiPeerIce, TwoStacksThroughKamailioSelectTheDirectPairAndHearEachOthersTone) {
    const Trickle& trickle = GetParam();
    if (!std::getenv("KELVOR_PEERS_RUN")) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: run through ctest's peers fixture";
    if (const std::string why = why_no_private_addresses(); !why.empty()) GTEST_SKIP() << why;

    Side a(Party{"alice", "alicepw", "10.200.0.1", 1000});
    Side b(Party{"erin", "erinpw", "10.200.0.2", 440});
    for (Side* s : {&a, &b}) {
        ASSERT_TRUE(s->host.ready()) << last_error();
        ASSERT_FALSE(s->socket.address.empty());
        AccountRecord account;
        account.aor = std::string("sip:") + s->party.user + "@127.0.0.1:25060";
        account.registrar = "sip:127.0.0.1:25060";
        account.contact = std::string("sip:") + s->party.user + "@127.0.0.1:" + std::to_string(s->host.port);
        account.registrar_address = "127.0.0.1:25060";
        account.auth_user = s->party.user;
        account.auth_password = s->party.password;
        ASSERT_EQ(kelvor_account_add(s->host.h(), account.get(), &s->account), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(kelvor_account_register(s->host.h(), s->account, s->host.now_ms()), KELVOR_STATUS_OK)
            << last_error();
        ASSERT_TRUE(s->host.run_until([&] { return registered(s->host, KELVOR_REGISTRATION_STATE_REGISTERED); }, 10s))
            << s->host.log;
    }

    b.host.on_event = [&](const Seen& e) {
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
    const auto end = Clock::now() + 4s;
    while (Clock::now() < end) {
        for (Side* s : {&a, &b}) {
            s->host.turn();
            s->socket.receive_into(s->media, s->host.now_ms());
            for (int i = 0; i < 16; ++i) {
                Packet p;
                ASSERT_EQ(kelvor_media_poll_transmit(s->media, s->host.now_ms(), &p.p), KELVOR_STATUS_OK);
                if (p.p.len == 0) break;
                s->socket.send(p);
            }
        }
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
                if (source == KELVOR_PLAYBACK_PACKET) s->played.insert(s->played.end(), out.begin(), out.end());
            }
        }
    }

    for (Side* s : {&a, &b}) {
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
            if (p.outcome != KELVOR_PATH_OUTCOME_SELECTED) continue;
            EXPECT_EQ(std::string(local.data(), p.local_len), s->socket.address);
            EXPECT_EQ(std::string(remote.data(), p.remote_len), other.socket.address);
            EXPECT_EQ(p.local_kind, static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_HOST));
            EXPECT_EQ(p.remote_kind, static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_HOST));
            direct = true;
        }
        EXPECT_TRUE(direct) << s->party.user << " selected no pair out of " << count;
        ASSERT_GE(s->played.size(), 2u * 8000) << s->party.user;
        EXPECT_NEAR(frequency_of(std::span(s->played).last(2 * 8000), 8000), other.party.hz, 5.0) << s->party.user;
    }

    // A trickling call's INFO crossed Kamailio.
    const bool info_crossed = b.host.log.find("<- INFO ") != std::string::npos;
    EXPECT_EQ(info_crossed, trickle.ice_trickle != 1) << a.host.log << b.host.log;

    ASSERT_EQ(kelvor_call_hangup(a.host.h(), a.call, a.host.now_ms()), KELVOR_STATUS_OK) << last_error();
    const auto hung = Clock::now() + 5s;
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

INSTANTIATE_TEST_SUITE_P(Trickles, FfiPeerIce,
                         ::testing::Values(Trickle{"Off", 1}, Trickle{"Half", 2}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace peer_ice
}  // namespace kelvor::ffi::test
