// A page through kelvor.h to the baresip answerer behind Kamailio: the proxy's challenge
// is answered with the account's password and baresip's 200 comes back as the message's
// MESSAGE_SENT, naming the handle the send gave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace peer_pager {

namespace fs = std::filesystem;
using namespace call_host;

TEST(FfiPeerPager, AMessageToBobIsAcceptedByBaresip) {
    const char* run = std::getenv("KELVOR_PEERS_RUN");
    if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
    if (!fs::exists(fs::path(run) / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();

    const std::string target = "sip:bob@127.0.0.1:25060";
    const std::string type = "text/plain;charset=UTF-8";
    const std::string body = "Hello bob, from a host of kelvor.h";
    std::uint64_t message = 0;
    ASSERT_EQ(kelvor_account_message(host.h(), account, target.data(), target.size(), type.data(), type.size(),
                                     reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &message,
                                     host.now_ms()),
              KELVOR_STATUS_OK)
        << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_MESSAGE_SENT) != nullptr; }, 10s)) << host.log;
    const Seen* sent = host.last(KELVOR_EVENT_KIND_MESSAGE_SENT);
    EXPECT_EQ(sent->payload.message.message, message);
    EXPECT_EQ(sent->payload.message.status_code, 200u) << host.log;
    // The proxy challenged the first MESSAGE; the second carried the text and the answer.
    const auto messages = host.sent_starting("MESSAGE " + target);
    ASSERT_EQ(messages.size(), 2u) << host.log;
    EXPECT_FALSE(field_of(messages.back(), "Proxy-Authorization").empty()) << messages.back();
    EXPECT_TRUE(messages.back().ends_with("\r\n\r\n" + body)) << messages.back();
}

}  // namespace peer_pager
}  // namespace kelvor::ffi::test
