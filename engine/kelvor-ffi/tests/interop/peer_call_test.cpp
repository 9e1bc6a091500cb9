// Calls through the C interface and Kamailio (the peers fixture, 127.0.0.1:25060): placed
// to the baresip answerer, the proxy's challenge answered with the account's password and
// the call ended by the host's BYE; and a call from the baresip caller to the host,
// registered as erin, rung, answered with a description the stack writes, and ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "baresip_caller.hpp"
#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace peer_calls {

using namespace call_host;

// One row of the parameterised test. `label` becomes the last part of the test's name, so it must
// be unique and hold only letters, digits or underscores; `user` goes into the target URI and
// `srtp` unchanged into the call's config.
struct Callee {
    const char* label;
    const char* user;
    std::uint32_t srtp;
};

class FfiPeerCall : public ::testing::TestWithParam<Callee> {
protected:
    // A skip raised here also keeps the test body from running, so the body need not look at the
    // environment again.
    void SetUp() override {
        if (!std::getenv("KELVOR_PEERS_RUN")) {
            GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        }
    }
};

// The call is driven from the event handler, which hangs up on the confirmed event. Everything
// after the wait reads what the host recorded on the way: events, received messages and sent
// messages.
TEST_P(FfiPeerCall, ACallPlacedThroughTheInterfaceIsConfirmedAndEndedByTheHost) {
    const Callee& callee = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();

    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();

    // Where this end receives media: a port nothing else here uses, never sent to by the
    // host, which plays no audio in this test.
    const auto media_port = interop::free_udp_port_pair();
    ASSERT_TRUE(media_port);
    const std::string media = "127.0.0.1:" + std::to_string(*media_port);
    const std::string target = std::string("sip:") + callee.user + "@127.0.0.1:25060";
    // Zeroed first, so each field not set below stays null or 0. The config holds bare pointers
    // and lengths, which is why the media address and the target are named strings that live to
    // the end of the test, not temporaries.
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
        // `hung_up` lets one hangup through however often the event comes, which the count of
        // exactly one BYE below relies on.
        if (e.kind == KELVOR_EVENT_KIND_CALL_CONFIRMED && e.call == call && !hung_up) {
            std::uint32_t state = 0;
            EXPECT_EQ(kelvor_call_state(host.h(), call, &state), KELVOR_STATUS_OK);
            EXPECT_EQ(state, KELVOR_CALL_STATE_CONFIRMED);
            EXPECT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
            hung_up = true;
        }
    };
    // Waiting for the end, not for the confirmation, means a refused call stops the loop at once.
    // It then fails on `hung_up`, with the log, and not after the full 15 seconds.
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 15s)) << host.log;
    EXPECT_TRUE(hung_up) << "the call was never confirmed\n" << host.log;
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    EXPECT_EQ(ended->call, call);
    EXPECT_EQ(ended->payload.call.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_LOCAL_HANGUP))
        << host.log;
    // The callee's answer reaches the host as the confirmed event's message, as it arrived;
    // the payload carries no description of its own.
    std::string answered;
    // A 200 may also answer the BYE, so the CSeq method decides: "2 INVITE" passes, "3 BYE" does
    // not. The loop runs on without a break and keeps the last match.
    for (const std::string& m : host.received)
        if (m.starts_with("SIP/2.0 200 ") && field_of(m, "CSeq").ends_with(" INVITE")) answered = m;
    // The blank line ends the headers, so this finds a body that begins with a session
    // description. It also fails when no 200 to the INVITE was found, since `answered` is then
    // still empty.
    ASSERT_NE(answered.find("\r\n\r\nv=0\r\n"), std::string::npos) << host.log;
    const Seen* confirmed = host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED);
    ASSERT_NE(confirmed, nullptr);
    EXPECT_EQ(confirmed->message, answered);
    EXPECT_EQ(confirmed->payload.call.remote_sdp, nullptr);
    EXPECT_EQ(confirmed->payload.call.remote_sdp_len, 0u);
    // The proxy challenged the INVITE and the answered one carried the stack's offer.
    const auto invites = host.sent_starting("INVITE ");
    // One INVITE without credentials and one with them make two. A retransmission may add more,
    // hence "at least", and the checks below look at the last one sent.
    ASSERT_GE(invites.size(), 2u) << host.log;
    EXPECT_FALSE(field_of(invites.back(), "Proxy-Authorization").empty()) << invites.back();
    // The space after the port makes the match exact: "m=audio 4000 " is not found in "m=audio
    // 40002 RTP/AVP".
    EXPECT_NE(invites.back().find("m=audio " + std::to_string(*media_port) + " "), std::string::npos)
        << invites.back();
    EXPECT_EQ(host.sent_starting("BYE ").size(), 1u) << host.log;
    std::uint32_t state = 0;
    // Once the ended event is out the handle is retired: asking for its state gives a stale
    // handle, not an "ended" state.
    EXPECT_EQ(kelvor_call_state(host.h(), call, &state), KELVOR_STATUS_STALE_HANDLE);
}

// The order matters: erin registers first, so that the proxy has a binding to route to, then
// baresip starts, the handler is set, and only then does baresip dial.
TEST(FfiPeerCallIn, BaresipCallsTheHostWhichRingsAnswersWithAMediaAddressAndHangsUp) {
    using interop_host = kelvor::ua::interop_host::BaresipCaller;
    const char* run = std::getenv("KELVOR_PEERS_RUN");
    if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
    if (!interop_host::installed()) GTEST_SKIP() << interop_host::kPath << " is not installed";
    // A taken port is a failure and not a skip, and it is checked before the host or baresip
    // starts.
    ASSERT_FALSE(interop::udp_port_in_use(interop_host::kSipPort))
        << "UDP port " << interop_host::kSipPort << " is taken by something this test did not start";
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();

    AccountRecord erin;
    erin.aor = "sip:erin@127.0.0.1:25060";
    erin.registrar = "sip:127.0.0.1:25060";
    erin.contact = "sip:erin@127.0.0.1:" + std::to_string(host.port);
    erin.registrar_address = "127.0.0.1:25060";
    erin.auth_user = "erin";
    erin.auth_password = "erinpw";
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(host.h(), erin.get(), &account), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_account_register(host.h(), account, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    // `last` gives null until the first registration event, so null is tested before the payload
    // is read. Only the latest event counts.
    auto registered = [&] {
        const Seen* r = host.last(KELVOR_EVENT_KIND_REGISTRATION_CHANGED);
        return r != nullptr && r->payload.registration.state == KELVOR_REGISTRATION_STATE_REGISTERED;
    };
    ASSERT_TRUE(host.run_until(registered, 10s)) << host.log;

    std::string error;
    auto caller = interop_host::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", run, error);
    ASSERT_TRUE(caller) << error;

    const auto media_port = interop::free_udp_port_pair();
    ASSERT_TRUE(media_port);
    const std::string media = "127.0.0.1:" + std::to_string(*media_port);
    // 0 stands for "no call yet": the handler takes the first incoming call and neither rings nor
    // answers a later one.
    std::uint64_t call = 0;
    bool hung_up = false;
    host.on_event = [&](const Seen& e) {
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL && call == 0) {
            call = e.call;
            EXPECT_EQ(e.account, account);
            EXPECT_EQ(kelvor_call_ring(host.h(), call, nullptr, 0, host.now_ms()), KELVOR_STATUS_OK) << last_error();
            // Ringing comes first, then the answer within the same event. Only an address and port
            // are passed, and the check for the media line further down shows that they reached
            // the description sent.
            EXPECT_EQ(kelvor_call_answer_media(host.h(), call, media.data(), media.size(), host.now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        }
        if (e.kind == KELVOR_EVENT_KIND_CALL_CONFIRMED && e.call == call && !hung_up) {
            EXPECT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
            hung_up = true;
        }
    };
    ASSERT_TRUE(caller->command("dial", "sip:erin@127.0.0.1:25060", 5s)) << caller->log_tail();
    // Both ends must see the call close. `poll(0ms)` takes in baresip's output without waiting, so
    // the host keeps turning between looks.
    const bool ended = host.run_until(
        [&] {
            caller->poll(0ms);
            return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr && caller->saw("CALL_CLOSED");
        },
        15s);
    EXPECT_TRUE(ended) << host.log << caller->log_tail();
    EXPECT_TRUE(hung_up) << host.log;
    EXPECT_TRUE(caller->saw("CALL_ESTABLISHED")) << caller->log_tail();
    // The wait above may have run out without failing the test on the spot, so the pointer is
    // checked before use.
    const Seen* end = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(end, nullptr) << host.log;
    EXPECT_EQ(end->call, call);
    EXPECT_EQ(end->payload.call.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_LOCAL_HANGUP));
    const auto ok = host.sent_starting("SIP/2.0 200 ");
    bool described = false;
    // Other 200 responses may have been sent too, so one that carries the media port is enough.
    for (const std::string& m : ok) described = described || m.find("m=audio " + std::to_string(*media_port) + " ") != std::string::npos;
    EXPECT_TRUE(described) << host.log;

    // The binding goes, so that no later test's call to erin is forked to this socket.
    ASSERT_EQ(kelvor_account_unregister(host.h(), account, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    // The host has to keep turning for the unregistration to complete. The result is not checked:
    // running out the 10 seconds does not fail the test.
    host.run_until(
        [&] {
            const Seen* r = host.last(KELVOR_EVENT_KIND_REGISTRATION_CHANGED);
            return r != nullptr && r->payload.registration.state == KELVOR_REGISTRATION_STATE_UNREGISTERED;
        },
        10s);
}

// The lambda turns each label into the name's ending, as in Callees/FfiPeerCall.<test>/Bob. Bob's
// call leaves SRTP unspecified, while carol's requires it.
INSTANTIATE_TEST_SUITE_P(Callees, FfiPeerCall,
                         ::testing::Values(Callee{"Bob", "bob", KELVOR_SRTP_UNSPECIFIED},
                                           Callee{"CarolSdes", "carol", KELVOR_SRTP_REQUIRED}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace peer_calls
}  // namespace kelvor::ffi::test
