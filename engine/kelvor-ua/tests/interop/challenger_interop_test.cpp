// A digest challenge from a host the account does not send to: SIPp on 127.0.0.2
// sees each REGISTER the agent sends to its (silent) registrar on 127.0.0.1 and
// answers first with a 401. The agent declines it and no credentials leave.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kelvor-ua/agent.hpp"
#include "loopback_driver.hpp"
#include "peer_driver.hpp"
#include "sipp_process.hpp"
#include "stream_host.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop::SippProcess;
using interop::UdpSocket;
using interop_host::StreamHost;

// Whether a UDP socket is bound to 127.0.0.2:`port`, read from /proc/net/udp.
bool bound_on_second_loopback(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0200007F:%04X", port);
    for (std::string line; std::getline(in, line);)
        if (line.find(wanted) != std::string::npos) return true;
    return false;
}

TEST(UaChallenger, ChallengeFromAnotherLoopbackAddressIsDeclined) {
    if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed (Debian package sip-tester)";
    std::string error;
    // Held to the end of the test so that its port stays bound. Nothing reads from it, so the only
    // answer the agent can get is the one from 127.0.0.2.
    auto registrar = UdpSocket::bind(0, error);  // never answers
    ASSERT_TRUE(registrar) << error;
    auto udp = UdpSocket::bind(0, error);
    ASSERT_TRUE(udp) << error;
    StreamHost host(std::move(*udp), "");

    // A port free on 127.0.0.1 a moment ago is as good as any on 127.0.0.2.
    const auto port = interop::free_udp_port();
    const auto media = interop::free_udp_port_pair();
    const auto control = interop::free_udp_port();
    ASSERT_TRUE(port && media && control) << "no free UDP ports";
    // With "-m 1" SIPp ends after one call, and "-timeout_error" turns a run longer than 10 s into
    // a failing exit status, which the check on `status` then reports.
    std::vector<std::string> args = {"-sf", KELVOR_UA_INTEROP_DIR "/sipp/challenger.xml", "-i", "127.0.0.2",
                                     "-p", std::to_string(*port), "-mp", std::to_string(*media),
                                     "-cp", std::to_string(*control), "-m", "1", "-nostdin", "-timeout", "10s",
                                     "-timeout_error", "-trace_msg", "-message_file", "messages.log",
                                     "-trace_err", "-error_file", "errors.log"};
    auto sipp = SippProcess::start(args, error);
    ASSERT_TRUE(sipp) << error;
    const auto ready = std::chrono::steady_clock::now() + 5s;
    while (!bound_on_second_loopback(*port) && !sipp->poll_exit() && std::chrono::steady_clock::now() < ready)
        host.run_until([] { return false; }, 20ms);
    ASSERT_TRUE(bound_on_second_loopback(*port)) << "SIPp did not bind 127.0.0.2:" << *port << "\n" << sipp->report();

    SocketAddr challenger;
    challenger.ip = IpAddr::v4(127, 0, 0, 2);
    challenger.port = *port;
    const int fd = host.udp_fd();
    // Set before register_account so that the first REGISTER is copied too. The copy leaves
    // through the agent's own socket, so SIPp sees the agent's address as the source and its 401
    // comes back to the agent. Only the destination changes; the message stays the same.
    host.on_udp_sent = [&](const Transmit& t) {
        if (!t.payload.bytes().starts_with("REGISTER ")) return;
        Transmit copy = t;
        copy.destination = challenger;
        (void)interop::send_datagram(fd, StreamHost::kUdp, copy);
    };

    const std::string server = "127.0.0.1:" + std::to_string(registrar->local().port);
    Account a(Uri::parse("sip:alice@127.0.0.1").value(), Uri::parse("sip:" + server).value(),
              Uri::parse("sip:alice@127.0.0.1:" + std::to_string(host.local().port)).value(), registrar->local(),
              StreamHost::kUdp);
    // The account holds credentials, so the agent has something to answer a challenge with, and a
    // missing Authorization field is a refusal and not a lack of a password.
    const AccountId id = host.ua().add_account(std::move(a).with_credentials(Credentials("alice", "alicepw")));
    ASSERT_TRUE(host.ua().register_account(id, host.now()).has_value());

    std::optional<int> status;
    // Longer than SIPp's own 10 s timeout, so a stuck scenario normally ends by itself with a
    // status and a report, and the kill is the last resort.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!status && std::chrono::steady_clock::now() < end) {
        host.run_until([] { return false; }, 50ms);
        status = sipp->poll_exit();
    }
    if (!status) sipp->kill_now();
    ASSERT_TRUE(status) << "SIPp did not end and was killed (pid " << sipp->pid() << ")\n" << sipp->report();
    EXPECT_EQ(*status, 0) << "SIPp saw something other than one REGISTER\n" << sipp->report();

    std::vector<event::ChallengeDeclined> declined;
    std::size_t failed = 0;
    for (const auto& e : host.events) {
        if (auto* d = e.get_if<event::ChallengeDeclined>()) declined.push_back(*d);
        // The one refusal shows twice in the events: as the declined challenge with its details,
        // and as the failed registration it leads to.
        if (auto* f = e.get_if<event::RegistrationFailed>()) {
            ++failed;
            EXPECT_EQ(f->reason, RegistrationFailure::BadCredentials);
        }
    }
    ASSERT_EQ(declined.size(), 1u) << sipp->report();
    EXPECT_EQ(declined[0].from, challenger);
    EXPECT_EQ(declined[0].why, ChallengeRefusal::NotTheAccountsServer);
    // The realm is the account's own host, so a matching realm alone does not make the agent
    // answer; the sender's address decides.
    EXPECT_EQ(declined[0].realms, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(failed, 1u);
    // Without a recorded message the loop below would pass without checking anything. Its search
    // text is also the end of "Proxy-Authorization:", so both fields are covered.
    ASSERT_FALSE(host.messages.empty());
    for (const auto& m : host.messages) EXPECT_EQ(m.find("Authorization:"), std::string::npos) << m;
    EXPECT_EQ(host.ua().registration_state(id), RegistrationState::Failed);
}

}  // namespace
}  // namespace kelvor::ua
