// Recording links over the fake engine, against a TCP listener standing for the recording
// server: a link is bound under a number of the stream links' pool, carries both ways, and is
// closed about a second after its session's call ended, with the engine told once; a server
// that cannot be reached is named in the refusal; recording in clear is warned about once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "binding/c/c_interface.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/fake_kelvor.hpp"
#include "binding/tests/tls_peer.hpp"

namespace recording_links_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tls_peer::Listener;
using tls_peer::RefusingPort;

template <class Done>
bool await(Done done, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
}

class HostRecordingLinks : public ::testing::Test {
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
        fake_kelvor::on("kelvor_stack_transport_bind", [this](const fake_kelvor::Call& call) {
            std::lock_guard lock(mutex_);
            bound_.push_back({static_cast<std::uint32_t>(call.args[1].number),
                              static_cast<std::uint32_t>(call.args[2].number), *call.args[4].bytes});
            *call.out<std::uint32_t>(6) = static_cast<std::uint32_t>(call.args[1].number);
            return 0u;
        });
        fake_kelvor::on("kelvor_stack_stream_closed", [this](const fake_kelvor::Call& call) {
            std::lock_guard lock(mutex_);
            closed_.push_back({static_cast<std::uint32_t>(call.args[1].number), Clock::now()});
            return 0u;
        });
        fake_kelvor::on("kelvor_stack_receive_stream", [this](const fake_kelvor::Call& call) {
            std::lock_guard lock(mutex_);
            received_ += *call.args[2].bytes;
            return 0u;
        });
        // One message the engine queued for transport `sendOn_`, once.
        fake_kelvor::on("kelvor_stack_poll_transmit", [this](const fake_kelvor::Call& call) {
            if (!queued_.exchange(false)) return 0u;
            auto* t = call.out<kelvor_transmit_t>(1);
            std::memcpy(t->data, "INVITE", 6);
            t->len = 6;
            t->transport = sendOn_;
            return 0u;
        });
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack_ = KelvorStack::create(o);
    }
    void TearDown() override {
        if (stack_) stack_->close();
        fake_kelvor::reset();
    }
    void callEnded(std::uint64_t call) {
        kelvor_event_t e;
        std::memset(static_cast<void*>(&e), 0, sizeof e);
        e.size = sizeof e;
        e.stack = 41;
        e.kind = 14;
        e.call = call;
        callback_(&e, box_);
    }
    struct Bound {
        std::uint32_t number, protocol;
        std::string remote;
    };
    struct Closed {
        std::uint32_t number;
        Clock::time_point at;
    };
    std::vector<Closed> closedReports() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::shared_ptr<KelvorStack> stack_;
    KelvorEventCallback callback_ = nullptr;
    void* box_ = nullptr;
    std::mutex mutex_;
    std::vector<Bound> bound_;
    std::vector<Closed> closed_;
    std::string received_;
    std::atomic<bool> queued_{false};
    std::atomic<std::uint32_t> sendOn_{0};
};

TEST_F(HostRecordingLinks, ALinkCarriesTheSessionAndClosesAboutASecondAfterItsCallEnded) {
    Listener server;
    std::vector<std::string> warnings;
    stack_->setLog(KelvorLogLevel::warn, [&](KelvorLogLevel, const std::string&, const std::string& m, std::uint64_t) {
        warnings.push_back(m);
    });
    const auto first = stack_->openRecordingLink(server.address());
    const int accepted = server.accept();
    ASSERT_GE(accepted, 0);
    const auto second = stack_->openRecordingLink(server.address());
    const int other = server.accept();
    ASSERT_GE(other, 0);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(stack_->recordingLinkCount(), 2u);
    ASSERT_EQ(bound_.size(), 2u);
    EXPECT_EQ(bound_[0].number, first);
    EXPECT_EQ(bound_[0].protocol, 2u);  // TCP
    EXPECT_EQ(bound_[0].remote, server.address());
    // In clear: one warning, whatever the number of links.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(server.address()), std::string::npos) << warnings[0];

    // What the engine queues for the link leaves on it; what the server sends comes back.
    sendOn_ = first;
    queued_ = true;
    stack_->wake();  // as the call that queued it would
    char buffer[16] = {};
    ASSERT_EQ(::recv(accepted, buffer, sizeof buffer, 0), 6);
    EXPECT_EQ(std::string(buffer, 6), "INVITE");
    ASSERT_EQ(::send(accepted, "SIP/2.0 200 OK", 14, MSG_NOSIGNAL), 14);
    EXPECT_TRUE(await([&] {
        std::lock_guard lock(mutex_);
        return received_ == "SIP/2.0 200 OK";
    }));

    stack_->recordingStarted(900, nullptr, first);
    callEnded(901);  // an ordinary call: nothing happens
    const auto ended = Clock::now();
    callEnded(900);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(closedReports().empty());  // the session's last answers still come in
    ASSERT_TRUE(await([&] { return !closedReports().empty(); }));
    const auto report = closedReports().front();
    EXPECT_EQ(report.number, first);
    EXPECT_GE(report.at - ended, 900ms);
    EXPECT_EQ(::recv(accepted, buffer, sizeof buffer, 0), 0);  // shut
    EXPECT_EQ(stack_->recordingLinkCount(), 1u);

    // A link closed by the host and then lost reports nothing more.
    stack_->closeRecordingLink(second);
    stack_->closeRecordingLink(second);
    ::close(other);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(closedReports().size(), 2u);
    ::close(accepted);
}

TEST_F(HostRecordingLinks, AServerThatCannotBeReachedIsNamedInTheRefusal) {
    const RefusingPort gone;
    const std::string nobody = gone.address();
    try {
        stack_->openRecordingLink(nobody);
        FAIL() << "a link to nobody opened";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::transportDown);
        EXPECT_EQ(e.message().rfind("the recording server " + nobody + ": ", 0), 0u) << e.message();
    }
    EXPECT_EQ(stack_->recordingLinkCount(), 0u);
    EXPECT_TRUE(bound_.empty());
}

}  // namespace recording_links_test
