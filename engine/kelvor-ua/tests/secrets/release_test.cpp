// Our SDES key goes out again in the descriptions of a call's changes: our answer to the
// far end's hold and the hold offer the agent writes from the call's description. Those
// copies leave no freed block holding the key (release_scan.hpp says how that is seen).
#include <gtest/gtest.h>

#include <string>

#include "../call_harness.hpp"
#include "release_scan.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// One constant feeds three places: the answer that carries the key, the search of the sent
// payloads and the scan for freed copies. Spelled separately they could drift apart, and the scan
// would look for text nobody wrote.
constexpr const char* kOurKey = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVowMTIzNDU2";

// An empty extra gives origin version 1, anything else gives 2, because a changed description in
// the same session must raise its version. The extra text lands after the m= line, so a=sendonly
// applies to the audio stream.
std::string far_offer(std::string_view extra = {}) {
    return "v=0\no=- 1 " + std::string(extra.empty() ? "1" : "2") +
           " IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\nm=audio 5004 RTP/SAVP 0\n"
           "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n" +
           std::string(extra);
}

// Being static, the string is built at the first call, which is the answer to the INVITE and so
// comes before the measured part. It is not freed while the scan runs.
const std::string& our_answer() {
    static const std::string sdp = crlf(
        "v=0\no=- 2 2 IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\nm=audio 4000 RTP/SAVP 0\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kOurKey) + "\n");
    return sdp;
}

enum class Change { FarEndHolds, WeHold };

TEST(AgentSecretRelease, DescriptionsWrittenInsideACallAreWiped) {
    for (const Change change : {Change::FarEndHolds, Change::WeHold}) {
        SCOPED_TRACE(change == Change::FarEndHolds ? "the far end holds" : "we hold");
        UaHarness h;
        h.ua.add_account(UaHarness::account("alice", false));
        SipRequest invite;
        invite.with_body("application/sdp", far_offer());
        ASSERT_TRUE(h.from_peer(invite).has_value());
        CallHandle call{};
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) call = c->call;
        ASSERT_TRUE(h.ua.answer(call, our_answer(), h.now).has_value());
        std::string our_tag;
        for (const auto& r : responses_in(h.sent()))
            if (r.starts_with("SIP/2.0 200")) our_tag = tag_of(field_of(r, "To").value_or(""));
        ASSERT_FALSE(our_tag.empty());
        ASSERT_TRUE(h.from_peer(in_dialog_of(invite, "ACK", 1, our_tag)).has_value());
        h.events();

        // Built before the measured part and alive until after it, so the test's own copy of the
        // key is not among the blocks freed during the scan.
        const std::string held_answer = our_answer() + "a=recvonly\r\n";
        bool key_sent = false;
        const long leaked = test::leaked_copies(kOurKey, [&] {
            if (change == Change::FarEndHolds) {
                SipRequest re = in_dialog_of(invite, "INVITE", 2, our_tag);
                re.header("Contact", "<sip:bob@198.51.100.7:5060>");
                re.with_body("application/sdp", far_offer("a=sendonly\n"));
                ASSERT_TRUE(h.from_peer(re).has_value());
                // A keyed offer is the application's to answer.
                if (!events_of<event::Reoffer>(h.events()).empty()) {
                    ASSERT_TRUE(h.ua.accept_reoffer(call, held_answer, h.now).has_value());
                }
            } else {
                ASSERT_TRUE(h.ua.hold(call, h.now).has_value());
            }
            // Without this check the test could pass emptily: a change that sent no description
            // would also leave zero copies behind.
            for (const auto& t : h.sent())
                key_sent |= t.payload.bytes().find(kOurKey) != std::string_view::npos;
            h.events();
        });
        EXPECT_TRUE(key_sent) << "the change carried no description with our key";
        EXPECT_EQ(leaked, 0);
    }
}

}  // namespace
}  // namespace kelvor::ua
