// A TCP registration seen from behind a NAT: a relay in front of Kamailio takes our link and
// makes its own, so Kamailio sees another source port than the one our Via names and writes
// it back as the Via's rport (with force_rport, as a NAT-aware proxy does). The challenge
// must still be answered and erin registered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/stack/stack.hpp"
#include "peer_driver.hpp"

namespace host_nat_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs one registration through a local TCP relay and checks its outcome from two sides: the
// stack's own events and the location table Kamailio dumps. NatRelay owns a thread that accepts
// the stack's connection, opens a second one to Kamailio and copies bytes both ways until the
// destructor stops it. The test points the stack at the relay's address, registers, waits through
// awaitRegistration for a final state, then unregisters before closing. The helpers that read the
// peers' directory need KELVOR_PEERS_RUN to be set, which the test checks first.
const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

// A log that can't be opened gives an empty string, so the failure message that quotes it still
// prints.
std::string kamailioLog() {
    std::ifstream in(std::string(peersRun()) + "/kamailio.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed command comes back as text rather than as an error: the search for a binding then finds
// nothing and the assertion prints the reason.
std::string userLocations() {
    std::string error;
    auto out = kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.dump"}, 5s, error);
    return out ? *out : "kamcmd failed: " + error;
}

// One relayed TCP connection: what our end sends leaves toward Kamailio from the relay's own
// port, and from `outside` (the NAT's public address), as it would leave a NAT.
class NatRelay {
public:
    // Keeps the `outside` pointer without copying the text, so the string must outlive the relay;
    // the test passes literals.
    NatRelay(std::uint16_t upstream, const char* outside) : upstream_(upstream), outside_(outside) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel choose a free port, which getsockname reads back below for
        // address().
        sockaddr_in a = loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // Started last, once the listener and port_ are set, since run() uses the listener at
        // once.
        thread_ = std::thread([this] { run(); });
    }
    ~NatRelay() {
        // The thread must be joined before the descriptors are closed, because run() still polls
        // and assigns them. The 20 ms poll timeout lets it notice the flag even when no traffic
        // comes.
        stop_ = true;
        thread_.join();
        for (int fd : {listener_, client_, server_})
            if (fd >= 0) ::close(fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void run() {
        char buffer[65536];
        while (!stop_) {
            // poll ignores negative descriptors, so both links can stand here as -1 until a client
            // connects.
            pollfd entries[3] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}, {server_, POLLIN, 0}};
            ::poll(entries, 3, 20);
            if ((entries[0].revents & POLLIN) && client_ < 0) {
                client_ = ::accept(listener_, nullptr, nullptr);
                server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // Binding before connecting fixes the source address Kamailio sees; port 0 leaves
                // the source port to the kernel.
                sockaddr_in from = loopback(0);
                ::inet_pton(AF_INET, outside_, &from.sin_addr);
                ::bind(server_, reinterpret_cast<sockaddr*>(&from), sizeof from);
                sockaddr_in a = loopback(upstream_);
                ::connect(server_, reinterpret_cast<sockaddr*>(&a), sizeof a);
                continue;
            }
            for (auto [from, to, revents] : {std::tuple{client_, server_, entries[1].revents},
                                             std::tuple{server_, client_, entries[2].revents}}) {
                if (from < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
                // MSG_NOSIGNAL turns a write to a closed link into an error return instead of a
                // SIGPIPE that would end the test process.
                if (n > 0) ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
    }

    std::uint16_t upstream_;
    const char* outside_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Returns on failure as well as success, so a refused registration is reported at once with its
// status; other states are passed over. Gives nullopt at the limit or when the reader ends.
std::optional<KelvorEvent> awaitRegistration(Kelvor::Broadcast<KelvorEvent>::Reader& reader, std::uint64_t account,
                                             std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        auto e = reader.next(50ms);
        if (e && e->kind == KelvorEventKind::registrationChanged && e->account == account && e->registrationData &&
            (e->registrationData->state == KelvorRegistrationState::registered ||
             e->registrationData->state == KelvorRegistrationState::failed)) {
            return e;
        }
        if (reader.ended()) break;
    }
    return std::nullopt;
}

// The NAT's public address: ours (only the port differs, rport alone) or another one
// (Kamailio adds received= as well).
class HostNat : public ::testing::TestWithParam<const char*> {};

TEST_P(HostNat, ATcpRegisterWhoseViaComesBackWithAnotherPortIsAnsweredAndBound) {
    if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
    NatRelay relay(25060, GetParam());
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.signalling = KelvorTransport::tcp;
    o.signallingServer = relay.address();
    auto stack = KelvorStack::create(o);
    ASSERT_TRUE(stack->connected());
    // Taken before registerBinding, so the reader already exists when the outcome is published.
    auto events = stack->events();
    KelvorStack::AccountOptions a;
    // The identity names Kamailio's own port, while the registrar and its address name the relay,
    // so the REGISTER takes the relayed path.
    a.aor = "sip:erin@127.0.0.1:25060";
    a.registrar = "sip:" + relay.address();
    a.registrarAddress = relay.address();
    a.authUser = "erin";
    a.authPassword = "erinpw";
    auto account = stack->addAccount(a);
    account->registerBinding();

    const auto outcome = awaitRegistration(events, account->handle(), 10s);
    ASSERT_TRUE(outcome) << "no registration outcome in 10 s";
    EXPECT_EQ(outcome->registrationData->state, KelvorRegistrationState::registered)
        << "status " << outcome->registrationData->statusCode << ", failure " << outcome->registrationData->failure
        << "\n" << kamailioLog().substr(kamailioLog().size() > 4000 ? kamailioLog().size() - 4000 : 0);
    EXPECT_NE(userLocations().find("transport=tcp"), std::string::npos) << userLocations();

    account->unregister();
    // Waits up to 5 s for the unregistration to finish while the stack and relay are still
    // running; running out of time doesn't fail the test.
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        auto e = events.next(50ms);
        if (e && e->kind == KelvorEventKind::registrationChanged && e->account == account->handle() &&
            e->registrationData && e->registrationData->state == KelvorRegistrationState::unregistered)
            break;
    }
    stack->close();
}

INSTANTIATE_TEST_SUITE_P(Outside, HostNat, ::testing::Values("127.0.0.1", "127.0.0.2"),
                         [](const auto& info) { return info.index == 0 ? "SameAddress" : "OtherAddress"; });

}  // namespace host_nat_test
