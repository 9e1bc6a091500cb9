// The host's stream links over the fake engine: the transport-number pool, and a wanted stream
// opened once, bound, carried both ways and reported closed once; the refusals the engine is
// told of (no fallback, a refused port), each with its sentence.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "binding/stack/stack.hpp"
#include "binding/tests/fake_kelvor.hpp"
#include "binding/tests/tls_peer.hpp"

namespace host_stream_links_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HostStreamLinks, NumbersStartAt64SkipThoseInUseAndWrapPastZero) {
    struct Case {
        std::uint32_t next;
        std::set<std::uint32_t> taken;
        std::uint32_t number;
        std::uint32_t after;
    };
    for (const Case& c : {Case{64, {}, 64, 65}, Case{64, {64, 65}, 66, 67}, Case{4294967295u, {}, 4294967295u, 0},
                          Case{0, {}, 1, 2}, Case{4294967295u, {4294967295u, 1}, 2, 3}}) {
        std::uint32_t next = c.next;
        EXPECT_EQ(KelvorStack::takeLinkId(next, c.taken), c.number) << c.next;
        EXPECT_EQ(next, c.after) << c.next;
    }
}

using tls_peer::Listener;
using tls_peer::RefusingPort;

class HostStreamLinkStack : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [this](const fake_kelvor::Call& call) {
            const auto* config = call.out<kelvor_stack_config_t>(0);
            callback_ = config->event_callback;
            box_ = config->event_user_data;
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        // One queued message for transport `sendOn`, once.
        fake_kelvor::on("kelvor_stack_poll_transmit", [this](const fake_kelvor::Call& call) {
            if (!queued_.exchange(false)) return 0u;
            auto* t = call.out<kelvor_transmit_t>(1);
            std::memcpy(t->data, "OPTIONS", 7);
            t->len = 7;
            t->transport = sendOn_;
            return 0u;
        });
        fake_kelvor::on("kelvor_stack_transport_failed_with", [this](const fake_kelvor::Call& call) {
            const auto* f = call.out<kelvor_transport_failure_t>(1);
            std::lock_guard lock(mutex_);
            failures_.push_back({f->transport, f->error, f->tls, std::string(f->detail, f->detail_len)});
            return 0u;
        });
    }
    void TearDown() override {
        if (stack_) stack_->close();
        fake_kelvor::reset();
    }

    void want(std::uint32_t protocol, const std::string& destination, std::size_t requestBytes = 0,
              std::uint32_t limitBytes = 0) {
        kelvor_event_t e;
        std::memset(static_cast<void*>(&e), 0, sizeof e);
        e.size = sizeof e;
        e.stack = 41;
        e.kind = 18;
        e.payload.transport_wanted.protocol = protocol;
        e.payload.transport_wanted.destination = destination.data();
        e.payload.transport_wanted.destination_len = destination.size();
        e.payload.transport_wanted.request_bytes = requestBytes;
        e.payload.transport_wanted.limit_bytes = limitBytes;
        callback_(&e, box_);
    }
    template <class Done>
    static bool await(Done done, std::chrono::milliseconds limit = 5s) {
        const auto until = Clock::now() + limit;
        while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
        return done();
    }
    std::vector<fake_kelvor::Call> made(std::string_view name) {
        std::vector<fake_kelvor::Call> out;
        for (auto& c : fake_kelvor::made()) {
            if (c.name == name) out.push_back(c);
        }
        return out;
    }

    struct Failure {
        std::uint32_t transport, error, tls;
        std::string detail;
    };
    std::vector<Failure> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

    KelvorEventCallback callback_ = nullptr;
    void* box_ = nullptr;
    std::shared_ptr<KelvorStack> stack_;
    std::atomic<bool> queued_{false};
    std::atomic<std::uint32_t> sendOn_{0};
    std::mutex mutex_;
    std::vector<Failure> failures_;
};

TEST_F(HostStreamLinkStack, AWantedStreamIsOpenedOnceBoundCarriedBothWaysAndReportedClosedOnce) {
    Listener peer;
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    stack_ = KelvorStack::create(o);
    // Two asks for one target between two turns open one connection.
    want(4, peer.address());
    want(4, peer.address());
    const int accepted = peer.accept(5s);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(await([&] { return fake_kelvor::count("kelvor_stack_transport_bind") == 1; }));
    const auto opening = made("kelvor_stack_stream_opening");
    ASSERT_EQ(opening.size(), 1u);
    const auto bind = made("kelvor_stack_transport_bind").front();
    EXPECT_EQ(bind.args[1], fake_kelvor::num(64));
    EXPECT_EQ(bind.args[2], fake_kelvor::num(4));  // WS over plain TCP, bound as WS
    EXPECT_EQ(bind.args[4], fake_kelvor::text(peer.address()));
    EXPECT_EQ(stack_->streamLinkCount(), 1u);
    want(4, peer.address());  // a target already linked is not opened again
    EXPECT_EQ(peer.accept(300ms), -1);

    ASSERT_EQ(::send(accepted, "SIP/2.0 200 OK", 14, 0), 14);
    ASSERT_TRUE(await([&] { return fake_kelvor::count("kelvor_stack_receive_stream") >= 1; }));
    const auto received = made("kelvor_stack_receive_stream").front();
    EXPECT_EQ(received.args[1], fake_kelvor::num(64));
    EXPECT_EQ(received.args[2], fake_kelvor::text("SIP/2.0 200 OK"));

    sendOn_ = 64;
    queued_ = true;
    stack_->wake();  // as the call that queued it would
    char buffer[16] = {};
    EXPECT_EQ(::recv(accepted, buffer, sizeof buffer, 0), 7);
    EXPECT_STREQ(buffer, "OPTIONS");

    ::close(accepted);
    ASSERT_TRUE(await([&] { return fake_kelvor::count("kelvor_stack_stream_closed") == 1; }));
    EXPECT_EQ(made("kelvor_stack_stream_closed").front().args[1], fake_kelvor::num(64));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_stream_closed"), 1u);
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(stack_->streamLinkCount(), 0u);
}

TEST_F(HostStreamLinkStack, TheEngineIsToldWhyAStreamWasNotTriedOrWasRefused) {
    const RefusingPort gone;
    const std::string closedPort = gone.address();
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    stack_ = KelvorStack::create(o);
    want(2, "192.0.2.1:5060", 1800, 1300);
    want(2, closedPort);
    ASSERT_TRUE(await([&] { return failures().size() == 2; }));
    auto f = failures();
    std::sort(f.begin(), f.end(), [](const Failure& a, const Failure& b) { return a.transport < b.transport; });
    EXPECT_EQ(f[0].transport, 64u);
    EXPECT_EQ(f[0].error, 1u);  // connectionRefused
    EXPECT_EQ(f[0].detail, "TCP to 192.0.2.1:5060 not tried: streamFallback is off");
    EXPECT_EQ(f[1].transport, 65u);
    EXPECT_EQ(f[1].error, 1u);
    EXPECT_EQ(f[1].tls, 0u);
    EXPECT_TRUE(f[1].detail.starts_with("TCP to " + closedPort + " refused: ")) << f[1].detail;
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_transport_bind"), 0u);
    EXPECT_EQ(stack_->streamLinkCount(), 0u);
}

TEST_F(HostStreamLinkStack, TheConfiguredServerNameNamesOnlyTheConfiguredServersTlsLinks) {
    const tls_peer::Certificate certificate("IP:127.0.0.1", 0, 86400);
    tls_peer::TlsServer server(certificate);
    // The engine's domain check accepts only the name the link's own destination gives.
    fake_kelvor::on("kelvor_certificate_check_domain_in_chain", [](const fake_kelvor::Call& call) {
        if (call.args[2].bytes == "127.0.0.1") return 0u;
        return fake_kelvor::refuse(25, "not this server's certificate");
    });
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.signallingServer = "192.0.2.7:5061";
    o.tlsServerName = "pbx.example";
    o.tlsTrust = TLSTrust::onlyAuthority(certificate.der());
    stack_ = KelvorStack::create(o);
    want(3, server.address());
    ASSERT_TRUE(await([&] { return fake_kelvor::count("kelvor_stack_transport_bind") == 1 || !failures().empty(); }));
    for (const auto& f : failures()) ADD_FAILURE() << f.detail;
    // The client may finish its side of the handshake before the server's thread counts it.
    EXPECT_TRUE(await([&] { return server.handshakes() == 1; })) << server.handshakes();
    EXPECT_EQ(made("kelvor_stack_transport_bind").front().args[2], fake_kelvor::num(3));
}

}  // namespace host_stream_links_test
