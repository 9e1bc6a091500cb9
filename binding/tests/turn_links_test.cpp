// TURN links over the fake engine, against a TCP listener that stands for the TURN server:
// an engine's open makes one connection per media socket, carried both ways and reported
// up or gone once; a second open for the same socket closes the first, whose end is then
// never reported; the engine's own close and a stream the engine cannot read are not
// reported back to it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "binding/c/c_interface.hpp"
#include "binding/events/event_records.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/fake_kelvor.hpp"
#include "binding/tests/tls_peer.hpp"

namespace turn_links_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port in the server text counts only if it is a usable number. A missing, empty, zero or
// non-numeric port falls back to the default of the transport: "turn.example.com:0" over TCP
// becomes port 3478, "turn.example.com:x" over TLS port 5349. The brackets of an IPv6 address
// stay, and the colons inside them are not taken for a port separator.
TEST(HostTurnLinks, TheServerTextsOwnPortIsUsedElse3478OrOverTls5349) {
    struct Case {
        const char* server;
        KelvorTransport over;
        const char* destination;
    };
    const Case cases[] = {
        {"127.0.0.1:23478", KelvorTransport::tcp, "127.0.0.1:23478"},
        {"127.0.0.1:25349", KelvorTransport::tls, "127.0.0.1:25349"},
        {"turn.example.com", KelvorTransport::tcp, "turn.example.com:3478"},
        {"turn.example.com", KelvorTransport::tls, "turn.example.com:5349"},
        {"turn.example.com:", KelvorTransport::tls, "turn.example.com:5349"},
        {"turn.example.com:0", KelvorTransport::tcp, "turn.example.com:3478"},
        {"turn.example.com:x", KelvorTransport::tls, "turn.example.com:5349"},
        {"[::1]", KelvorTransport::tls, "[::1]:5349"},
        {"[::1]:3479", KelvorTransport::tcp, "[::1]:3479"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KelvorStack::turnDestination(c.server, c.over), c.destination) << c.server;
    }
}

using tls_peer::Listener;
using tls_peer::RefusingPort;

// What one accepted connection reads next: its bytes, or "" once the link closed it.
std::string readFrom(int fd) {
    // Connections from Listener::accept carry a 5 second receive timeout, so this cannot block for
    // good; a timeout also gives an empty text.
    char buffer[256];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Polls every 5 ms, as the links work on threads of their own. The condition is asked once more
// after the deadline, so a change during the last sleep still counts. It runs many times and
// should have no side effects.
template <class Done>
bool await(Done done, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
}

// Runs a real KelvorStack against the fake engine. The stack's create call hands over its event
// callback, ask() plays the engine by calling it, and the handlers record what the stack reports
// back. Those records are shared with link threads, so they are read through the locking
// accessors.
class HostTurnLinkStack : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        // Stands in for the engine's create call: keeps the callback and its user data for ask(),
        // and hands out 41 as the stack's handle. Returning 0 means success.
        fake_kelvor::on("kelvor_stack_create", [this](const fake_kelvor::Call& call) {
            const auto* config = call.out<kelvor_stack_config_t>(0);
            callback_ = config->event_callback;
            box_ = config->event_user_data;
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        for (const char* name : {"kelvor_stack_turn_connected", "kelvor_stack_turn_closed"}) {
            fake_kelvor::on(name, [this, name](const fake_kelvor::Call& call) {
                std::lock_guard lock(mutex_);
                reports_.push_back(std::string(name == std::string("kelvor_stack_turn_closed") ? "closed " : "up ") +
                                   *call.args[1].bytes);
                return 0u;
            });
        }
        fake_kelvor::on("kelvor_stack_turn_receive", [this](const fake_kelvor::Call& call) {
            std::lock_guard lock(mutex_);
            received_ += *call.args[2].bytes;
            // The bytes are recorded even when refused. With brokenStream_ set, the engine answers
            // as if it could not read the stream, which should make the host drop the link.
            return brokenStream_ ? fake_kelvor::refuse(12, "bytes that start no TURN message") : 0u;
        });
    }
    void TearDown() override {
        // The stack closes before the fake is reset, so its links end while the handlers they call
        // are still in place. stack_ is null when a test never made one.
        if (stack_) stack_->close();
        fake_kelvor::reset();
    }

    // Passing nullopt makes a stack with no TURN server, which must ignore requests for links.
    void make(std::optional<TurnServer> turn) {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.turn = std::move(turn);
        stack_ = KelvorStack::create(o);
    }
    // The engine asks for (or lets go of) the link of media socket `local`.
    void ask(std::uint32_t state, const std::string& local, const std::string& server) {
        // Zeroed first, so that the fields not set below hold no stray values.
        kelvor_event_t e;
        std::memset(static_cast<void*>(&e), 0, sizeof e);
        e.size = sizeof e;
        // The same handle the fake create call gave out, so the event names this fixture's stack.
        e.stack = 41;
        e.kind = 42;
        // State 1 asks for a link and 2 lets it go. The two texts are only pointed at, so the
        // caller's strings must live through the callback, which runs on the calling thread.
        KelvorRecords::turn_stream_event t{state, 2, local.data(), local.size(), server.data(), server.size()};
        std::memcpy(e.payload.bytes, &t, sizeof t);
        callback_(&e, box_);
    }
    std::vector<std::string> reports() {
        // Returns a copy made under the lock, so a test can compare it while link threads go on
        // adding entries.
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    static TurnServer overTcp(const std::string& address) {
        TurnServer t;
        t.address = address;
        t.transport = KelvorTransport::tcp;
        return t;
    }

    std::shared_ptr<KelvorStack> stack_;
    KelvorEventCallback callback_ = nullptr;
    void* box_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> reports_;
    std::string received_;
    // Atomic because the test sets it while link threads may be reading it in the receive handler.
    std::atomic<bool> brokenStream_{false};
};

// Nothing here binds this address. It serves as the key that names a link in requests, writes and
// reports.
const std::string local = "127.0.0.1:40000";
const std::uint8_t allocate[] = {'A', 'L', 'L', 'O', 'C'};

TEST_F(HostTurnLinkStack, AnOpenedLinkCarriesBothWaysAndItsLossIsReportedOnce) {
    Listener server;
    make(overTcp(server.address()));
    ask(1, local, server.address());
    const int accepted = server.accept();
    ASSERT_GE(accepted, 0);
    // The connection is made in the background, so an accepted socket does not yet mean the stack
    // has reported the link up. Waiting for the report comes before any use of the link.
    ASSERT_TRUE(await([&] { return reports().size() == 1; }));
    EXPECT_EQ(reports()[0], "up " + local);
    EXPECT_EQ(stack_->turnLinkCount(), 1u);

    stack_->writeTurn(local, allocate);
    EXPECT_EQ(readFrom(accepted), "ALLOC");
    stack_->writeTurn("127.0.0.1:40002", allocate);  // no link: dropped
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the whole test program.
    ASSERT_EQ(::send(accepted, "ANSWER", 6, MSG_NOSIGNAL), 6);
    // TCP may deliver the bytes in pieces. received_ gathers them, so the wait is for the full
    // text.
    EXPECT_TRUE(await([&] { return received() == "ANSWER"; })) << received();

    ::close(accepted);
    ASSERT_TRUE(await([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports()[1], "closed " + local);
    // Checked without waiting: by the time the loss is reported, the link must already be out of
    // the count.
    EXPECT_EQ(stack_->turnLinkCount(), 0u);
    // Leaves time for a second report of the same loss to turn up before the count is checked
    // again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reports().size(), 2u);  // once
}

// Links are keyed by media socket, so the second request replaces the first. Reporting the old
// link's end would tell the engine that this socket's link is gone while the new one is up.
TEST_F(HostTurnLinkStack, ASecondOpenForTheSameSocketClosesTheFirstWhoseEndIsNeverReported) {
    Listener server;
    make(overTcp(server.address()));
    ask(1, local, server.address());
    const int first = server.accept();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(await([&] { return reports().size() == 1; }));

    ask(1, local, server.address());
    const int second = server.accept();
    ASSERT_GE(second, 0);
    // Blocks until the stack shuts the first connection, so the checks below run with the
    // replacement under way.
    EXPECT_EQ(readFrom(first), "");  // the old link was shut
    ASSERT_TRUE(await([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports()[1], "up " + local);
    EXPECT_EQ(stack_->turnLinkCount(), 1u);

    // What the engine sends now goes to the new link alone.
    stack_->writeTurn(local, allocate);
    EXPECT_EQ(readFrom(second), "ALLOC");
    // The old link's thread gets time to end, so that a wrong "closed" entry would be in the list
    // by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reports(), (std::vector<std::string>{"up " + local, "up " + local}));
    ::close(first);
    ::close(second);
}

// In both cases the engine already knows that the link is finished: it asked for the close itself,
// or refused the bytes. A "closed" report would only repeat this, so the list must hold nothing
// but the two "up" entries.
TEST_F(HostTurnLinkStack, TheEnginesCloseAndAStreamItCannotReadEndTheLinkUnreported) {
    Listener server;
    make(overTcp(server.address()));
    ask(2, "127.0.0.1:40008", server.address());  // a close for a link never opened: nothing happens

    ask(1, local, server.address());
    int accepted = server.accept();
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(await([&] { return reports().size() == 1; }));
    ask(2, local, server.address());
    EXPECT_EQ(readFrom(accepted), "");
    // The peer can see the shutdown before the stack has finished removing the link, so the count
    // is awaited instead of checked at once.
    EXPECT_TRUE(await([&] { return stack_->turnLinkCount() == 0; }));
    ::close(accepted);

    // Set before the link opens, so the first bytes to arrive on it are already refused.
    brokenStream_ = true;
    ask(1, local, server.address());
    accepted = server.accept();
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(await([&] { return reports().size() == 2; }));
    ASSERT_EQ(::send(accepted, "GARBAGE", 7, MSG_NOSIGNAL), 7);
    EXPECT_EQ(readFrom(accepted), "");  // the host shut the link
    EXPECT_TRUE(await([&] { return stack_->turnLinkCount() == 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reports(), (std::vector<std::string>{"up " + local, "up " + local}));
    ::close(accepted);
}

TEST_F(HostTurnLinkStack, ARefusedConnectionIsReportedClosedAndAStackWithoutTurnOpensNothing) {
    // Kept alive through the test, so the port stays taken and keeps refusing connections.
    const RefusingPort gone;
    const std::string nobody = gone.address();
    make(overTcp(nobody));
    ask(1, local, nobody);
    // A connection that never came up gives a single "closed" and no "up" before it, so the engine
    // still learns the outcome of its request.
    ASSERT_TRUE(await([&] { return reports().size() == 1; }));
    EXPECT_EQ(reports()[0], "closed " + local);
    EXPECT_EQ(stack_->turnLinkCount(), 0u);
    stack_->close();

    // Cleared without the lock, which relies on the close above having ended the first stack's
    // link threads.
    reports_.clear();
    Listener server;
    make(std::nullopt);
    ask(1, local, server.address());
    // Absence can only be shown by waiting: 300 ms pass without a connection, and accept gives -1.
    EXPECT_EQ(server.accept(300ms), -1);
    EXPECT_EQ(stack_->turnLinkCount(), 0u);
    EXPECT_TRUE(reports().empty());
}

TEST_F(HostTurnLinkStack, ALossTheLinkIsReportingWhenTheStackClosesEndsBeforeTheCloseReturns) {
    Listener server;
    make(overTcp(server.address()));
    // The engine takes a while over the link's end: the close must wait for that call, and
    // no link thread may reach the engine once the close has returned.
    std::atomic<int> inside{0};
    // Counts calls that begin after close() has returned; it must stay 0.
    std::atomic<int> afterClose{0};
    std::atomic<bool> closed{false};
    fake_kelvor::on("kelvor_stack_turn_closed", [&](const fake_kelvor::Call&) {
        if (closed) ++afterClose;
        ++inside;
        // Holds the link's thread inside the engine long enough for close() to be called in the
        // meantime.
        std::this_thread::sleep_for(300ms);
        --inside;
        return 0u;
    });
    ask(1, local, server.address());
    const int accepted = server.accept();
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(await([&] { return reports().size() == 1; }));
    ::close(accepted);
    // Makes sure the report is in progress before close() is called; otherwise the two might not
    // overlap and the test would prove nothing.
    ASSERT_TRUE(await([&] { return inside.load() == 1; }));
    stack_->close();
    // Set only after close() has returned, so a call already running is not counted as late.
    closed = true;
    // Zero here shows that close() waited for the 300 ms call to finish instead of returning over
    // it.
    EXPECT_EQ(inside.load(), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(afterClose.load(), 0);
}

}  // namespace turn_links_test
