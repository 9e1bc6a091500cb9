// This end's hold and resume on a call placed through kelvor.h to the baresip answerer
// behind Kamailio: each re-offer is answered and the hold flags follow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace peer_incall {

namespace fs = std::filesystem;
using namespace call_host;
using namespace std::chrono_literals;

// Places one call and takes it through confirmed, held, resumed and ended, checking the status of
// each request first and then polling the engine's own flag until the effect shows. The fixture
// skips the test unless `KELVOR_PEERS_RUN` names a directory that holds a `ready` file. The order
// matters: hold is asked for only once the call is confirmed and its flag reads 0.
class FfiPeerInCall : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        if (!fs::exists(fs::path(run) / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
    }
};

TEST_F(FfiPeerInCall, BobAnswersHoldAndResumeAndTheFlagsFollow) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();

    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();

    // Nothing listens on the media address: the test follows the call's signalling only.
    const std::string media_address = "127.0.0.1:40000";
    const std::string target = "sip:bob@127.0.0.1:25060";
    const std::string codecs = "PCMU";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media_address.data();
    c.media_address_len = media_address.size();
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    // The wait ends on either event, so a refused call fails at once instead of using up the 15 s;
    // the next assertion tells the two apart.
    ASSERT_TRUE(host.run_until(
        [&] { return host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) || host.last(KELVOR_EVENT_KIND_CALL_ENDED); }, 15s))
        << host.log;
    ASSERT_TRUE(host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << host.log;

    auto held_here = [&]() -> std::uint32_t {
        // 7 is neither 0 nor 1, the two values waited for, so a query that fails cannot pass for a
        // held or a resumed call.
        std::uint32_t here = 7;
        if (kelvor_call_hold_state(host.h(), call, &here, nullptr) != KELVOR_STATUS_OK) return 7;
        return here;
    };
    ASSERT_EQ(held_here(), 0u) << last_error();

    ASSERT_EQ(kelvor_call_hold(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    EXPECT_TRUE(host.run_until([&] { return held_here() == 1u; }, 10s)) << host.log;
    ASSERT_EQ(kelvor_call_resume(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    EXPECT_TRUE(host.run_until([&] { return held_here() == 0u; }, 10s)) << host.log;
    // Looked up before the hangup, because after it an ended event is what the test expects.
    EXPECT_EQ(host.last(KELVOR_EVENT_KIND_CALL_ENDED), nullptr) << "the call outlives its hold";

    ASSERT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 10s)) << host.log;
}

}  // namespace peer_incall
}  // namespace kelvor::ffi::test
