// Calls placed through the C interface to the baresip answerer behind Kamailio (the peers
// fixture, 127.0.0.1:25060): the proxy's challenge is answered with the account's
// password, the callee answers, and the host's hangup ends the call by BYE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace peer_calls {

using namespace call_host;

struct Callee {
    const char* label;
    const char* user;
    std::uint32_t srtp;
};

class FfiPeerCall : public ::testing::TestWithParam<Callee> {
protected:
    void SetUp() override {
        if (!std::getenv("KELVOR_PEERS_RUN")) {
            GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        }
    }
};

TEST_P(FfiPeerCall, ACallPlacedThroughTheInterfaceIsConfirmedAndEndedByTheHost) {
    const Callee& callee = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();

    AccountRecord alice;
    alice.aor = "sip:alice@127.0.0.1:25060";
    alice.registrar = "sip:127.0.0.1:25060";
    alice.contact = "sip:alice@127.0.0.1:" + std::to_string(host.port);
    alice.registrar_address = "127.0.0.1:25060";
    alice.auth_user = "alice";
    alice.auth_password = "alicepw";
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(host.h(), alice.get(), &account), KELVOR_STATUS_OK) << last_error();

    // Where this end receives media: a port nothing else here uses, never sent to by the
    // host, which plays no audio in this test.
    const auto media_port = interop::free_udp_port_pair();
    ASSERT_TRUE(media_port);
    const std::string media = "127.0.0.1:" + std::to_string(*media_port);
    const std::string target = std::string("sip:") + callee.user + "@127.0.0.1:25060";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media.data();
    c.media_address_len = media.size();
    c.srtp = callee.srtp;
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();

    bool hung_up = false;
    host.on_event = [&](const Seen& e) {
        if (e.kind == KELVOR_EVENT_KIND_CALL_CONFIRMED && e.call == call && !hung_up) {
            std::uint32_t state = 0;
            EXPECT_EQ(kelvor_call_state(host.h(), call, &state), KELVOR_STATUS_OK);
            EXPECT_EQ(state, KELVOR_CALL_STATE_CONFIRMED);
            EXPECT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
            hung_up = true;
        }
    };
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 15s)) << host.log;
    EXPECT_TRUE(hung_up) << "the call was never confirmed\n" << host.log;
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    EXPECT_EQ(ended->call, call);
    EXPECT_EQ(ended->payload.call.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_LOCAL_HANGUP))
        << host.log;
    // The proxy challenged the INVITE and the answered one carried the stack's offer.
    const auto invites = host.sent_starting("INVITE ");
    ASSERT_GE(invites.size(), 2u) << host.log;
    EXPECT_FALSE(field_of(invites.back(), "Proxy-Authorization").empty()) << invites.back();
    EXPECT_NE(invites.back().find("m=audio " + std::to_string(*media_port) + " "), std::string::npos)
        << invites.back();
    EXPECT_EQ(host.sent_starting("BYE ").size(), 1u) << host.log;
    std::uint32_t state = 0;
    EXPECT_EQ(kelvor_call_state(host.h(), call, &state), KELVOR_STATUS_STALE_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Callees, FfiPeerCall,
                         ::testing::Values(Callee{"Bob", "bob", KELVOR_SRTP_UNSPECIFIED},
                                           Callee{"CarolSdes", "carol", KELVOR_SRTP_REQUIRED}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace peer_calls
}  // namespace kelvor::ffi::test
