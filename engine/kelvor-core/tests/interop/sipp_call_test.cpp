// One whole call between the endpoint and SIPp over UDP on 127.0.0.1, each side
// taking its turn as caller: SIPp's built-in "uac" scenario calls our answerer,
// and our caller calls SIPp's built-in "uas" scenario. SIPp exits 0 only when
// its scenario ran to the end with every message it expected.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "loopback_driver.hpp"
#include "sipp_process.hpp"

namespace kelvor::interop {
namespace {

using namespace std::chrono_literals;

// A bound on the whole call; SIPp gives up on its own after 10 s without progress.
constexpr auto kCallLimit = 40s;
constexpr auto kReadyLimit = 5s;
constexpr auto kTurn = 20ms;

struct Expected {
    bool out;
    std::string_view prefix;
};

// Whether the expected lines appear in the wire log in this order (other lines,
// retransmissions among them, may come between).
bool in_order(const std::vector<WireLine>& wire, const std::vector<Expected>& expected) {
    std::size_t next = 0;
    for (const auto& w : wire) {
        if (next == expected.size()) break;
        if (w.out == expected[next].out && w.first_line.starts_with(expected[next].prefix)) ++next;
    }
    return next == expected.size();
}

std::string wire_text(const std::vector<WireLine>& wire) {
    std::string s;
    for (const auto& w : wire) s += (w.out ? "-> " : "<- ") + w.first_line + "\n";
    return s;
}

class SippCall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SippProcess::installed())
            GTEST_SKIP() << SippProcess::kPath << " is not installed (Debian package sip-tester); "
                         << "the SIPp interop calls cannot run";
    }

    // SIPp's own sockets: signalling on `sipp_port`, media and control ports picked
    // free as well, so that two runs side by side do not collide on its defaults.
    std::vector<std::string> sipp_args(std::vector<std::string> scenario, std::uint16_t sipp_port) {
        const auto media = free_udp_port_pair();
        const auto control = free_udp_port();
        EXPECT_TRUE(media && control) << "no free UDP ports on 127.0.0.1";
        std::vector<std::string> args = std::move(scenario);
        for (const char* a : {"-m", "1", "-nostdin", "-timeout", "10s", "-timeout_error", "-i", "127.0.0.1"})
            args.emplace_back(a);
        args.insert(args.end(), {"-p", std::to_string(sipp_port)});
        args.insert(args.end(), {"-mp", std::to_string(media.value_or(0))});
        args.insert(args.end(), {"-cp", std::to_string(control.value_or(0))});
        args.insert(args.end(), {"-trace_msg", "-message_file", "messages.log"});
        args.insert(args.end(), {"-trace_err", "-error_file", "errors.log"});
        return args;
    }

    // Pumps the driver (answering retransmissions and playing its part) until SIPp
    // exits, or until the limit; a SIPp still running then is killed.
    static std::optional<int> run_to_end(LoopbackDriver& driver, SippProcess& sipp) {
        const auto limit = Clock::now() + kCallLimit;
        std::optional<int> status;
        while (Clock::now() < limit) {
            driver.pump(kTurn);
            status = sipp.poll_exit();
            if (status) {
                // Give the driver a last moment for anything SIPp sent just before it left.
                for (int i = 0; i < 5 && !driver.done() && !driver.failed(); ++i) driver.pump(kTurn);
                break;
            }
        }
        if (!status) sipp.kill_now();
        return status;
    }

    static std::string report(const LoopbackDriver& driver, const SippProcess& sipp) {
        return "---- wire ----\n" + wire_text(driver.wire()) + "---- driver ----\n" + driver.journal() +
               sipp.report();
    }
};

TEST_F(SippCall, SippUacCallsOurAnswerer) {
    std::string error;
    auto driver = LoopbackDriver::open(LoopbackDriver::Role::Answerer, error);
    ASSERT_TRUE(driver) << error;
    const auto sipp_port = free_udp_port();
    ASSERT_TRUE(sipp_port) << "no free UDP port on 127.0.0.1";

    auto sipp = SippProcess::start(
        sipp_args({"-sn", "uac", "127.0.0.1:" + std::to_string(driver->port())}, *sipp_port), error);
    ASSERT_TRUE(sipp) << error;

    const auto status = run_to_end(*driver, *sipp);
    ASSERT_TRUE(status) << "SIPp did not finish within the limit and was killed (pid " << sipp->pid() << ")\n"
                        << report(*driver, *sipp);
    EXPECT_EQ(*status, 0) << "SIPp exit status: 0 means one successful call\n" << report(*driver, *sipp);
    EXPECT_FALSE(driver->failed()) << driver->failure() << "\n" << report(*driver, *sipp);
    EXPECT_TRUE(driver->done()) << report(*driver, *sipp);

    const auto& p = driver->progress();
    EXPECT_TRUE(p.invite_received && p.ringing_sent && p.answered && p.ack_received && p.bye_received &&
                p.bye_answered)
        << report(*driver, *sipp);
    EXPECT_TRUE(in_order(driver->wire(), {{false, "INVITE "},
                                          {true, "SIP/2.0 100"},
                                          {true, "SIP/2.0 180"},
                                          {true, "SIP/2.0 200"},
                                          {false, "ACK "},
                                          {false, "BYE "},
                                          {true, "SIP/2.0 200"}}))
        << report(*driver, *sipp);
}

TEST_F(SippCall, OurCallerCallsSippUas) {
    std::string error;
    auto driver = LoopbackDriver::open(LoopbackDriver::Role::Caller, error);
    ASSERT_TRUE(driver) << error;
    const auto sipp_port = free_udp_port();
    ASSERT_TRUE(sipp_port) << "no free UDP port on 127.0.0.1";

    auto sipp = SippProcess::start(sipp_args({"-sn", "uas"}, *sipp_port), error);
    ASSERT_TRUE(sipp) << error;

    // SIPp is ready once its signalling socket is bound. Where that cannot be seen,
    // the call goes ahead after the wait anyway: the INVITE is sent again on timer A.
    const auto ready_limit = Clock::now() + kReadyLimit;
    while (!udp_port_in_use(*sipp_port) && !sipp->poll_exit() && Clock::now() < ready_limit) driver->pump(kTurn);
    ASSERT_FALSE(sipp->poll_exit()) << "SIPp ended before the call\n" << sipp->report();

    SocketAddr target;
    target.ip = IpAddr::v4(127, 0, 0, 1);
    target.port = *sipp_port;
    ASSERT_TRUE(driver->call(target, "service")) << driver->failure() << "\n" << report(*driver, *sipp);

    const auto status = run_to_end(*driver, *sipp);
    ASSERT_TRUE(status) << "SIPp did not finish within the limit and was killed (pid " << sipp->pid() << ")\n"
                        << report(*driver, *sipp);
    EXPECT_EQ(*status, 0) << "SIPp exit status: 0 means one successful call\n" << report(*driver, *sipp);
    EXPECT_FALSE(driver->failed()) << driver->failure() << "\n" << report(*driver, *sipp);
    EXPECT_TRUE(driver->done()) << report(*driver, *sipp);

    const auto& p = driver->progress();
    EXPECT_TRUE(p.invite_sent && p.ringing_received && p.established && p.ack_sent && p.bye_sent &&
                p.bye_confirmed)
        << report(*driver, *sipp);
    // SIPp's "uas" scenario sends no 100 Trying of its own.
    EXPECT_TRUE(in_order(driver->wire(), {{true, "INVITE "},
                                          {false, "SIP/2.0 180"},
                                          {false, "SIP/2.0 200"},
                                          {true, "ACK "},
                                          {true, "BYE "},
                                          {false, "SIP/2.0 200"}}))
        << report(*driver, *sipp);
}

}  // namespace
}  // namespace kelvor::interop
