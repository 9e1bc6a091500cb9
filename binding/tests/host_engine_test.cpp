// The engine host over the real engine on loopback: a request queued from another thread
// leaves on the loop's next turn, closing ends the loop at once, and a destination the
// socket cannot reach fails the call now rather than at its time-out.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>

#include "binding/account.hpp"
#include "binding/call.hpp"
#include "binding/error.hpp"
#include "binding/stack.hpp"
#include "binding/udp_socket.hpp"

namespace host_engine_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A datagram on `listener` within `limit`.
std::optional<Kelvor::UDPSocket::Datagram> awaitDatagram(Kelvor::UDPSocket& listener, std::chrono::milliseconds limit) {
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    return listener.receive(65536);
}

struct Loopback {
    Loopback() {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack = KelvorStack::create(o);
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@127.0.0.1";
        a.registrar = "sip:" + listener.localAddress();
        a.registrarAddress = listener.localAddress();
        account = stack->addAccount(a);
    }
    ~Loopback() { stack->close(); }

    Kelvor::UDPSocket listener{"127.0.0.1", 0};
    std::shared_ptr<KelvorStack> stack;
    std::shared_ptr<Kelvor::Account> account;
};

TEST(HostLoop, ARegistrationQueuedOffTheLoopLeavesOnItsNextTurnAndCloseEndsTheLoop) {
    Loopback host;
    // The stack derives its Contact from the address it advertises toward the registrar.
    EXPECT_EQ(host.account->contact(), "sip:alice@" + host.stack->bindAddress());
    const auto asked = Clock::now();
    host.account->registerBinding();
    const auto request = awaitDatagram(host.listener, 2s);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->data.starts_with("REGISTER sip:127.0.0.1:")) << request->data;
    EXPECT_EQ(request->from, host.stack->bindAddress());
    RecordProperty("register_left_after_ms", static_cast<int>(waited.count()));
    // One 50 ms wait and the turn around it; far below any engine timer.
    EXPECT_LT(waited, 400ms);

    const auto closing = Clock::now();
    host.stack->close();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing);
    RecordProperty("close_took_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, 1s);  // the loop ended within its turn, not at the 5 s give-up
    auto events = host.stack->events();
    EXPECT_FALSE(events.next(0ms));
    EXPECT_TRUE(events.ended());
    host.stack->close();  // a second close does nothing
}

TEST(HostLoop, AnIPv6DestinationOnAnIPv4SocketFailsTheCallAtOnce) {
    Loopback host;
    auto events = host.stack->events();
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@[::1]:5999";
    p.destination = "[::1]:5999";
    auto call = host.stack->placeCall(host.account, p);
    auto callEvents = call->events();
    std::optional<KelvorEvent> ended;
    const auto until = Clock::now() + 5s;
    while (!ended && Clock::now() < until) {
        if (auto e = callEvents.next(100ms); e && e->kind == KelvorEventKind::callEnded) ended = e;
    }
    ASSERT_TRUE(ended) << "the INVITE waited for its time-out";
    EXPECT_TRUE(call->ended());
    call->close();
    EXPECT_EQ(host.stack->callCount(), 0u);
}

}  // namespace host_engine_test
