// A call's Contact, GRUU, focus marker and the checks of what it advertises.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::ua {
namespace {

using testing::SipRequest;
using testing::UaHarness;
using testing::v4;

// An incoming call from `from` to an account; its handle.
CallHandle incoming(UaHarness& h, SocketAddr from = UaHarness::peer()) {
    EXPECT_TRUE(h.from_peer(SipRequest{}, from).has_value());
    for (const auto& e : h.events())
        if (auto* c = e.get_if<event::IncomingCall>()) return c->call;
    ADD_FAILURE() << "no call";
    return CallHandle{};
}

TEST(CallContacts, FocusMarkerIsSetOnceAndClearedQuietly) {
    UaHarness h;
    h.add_account("alice");
    const CallHandle call = incoming(h);
    EXPECT_EQ(h.ua.current_contact(call, h.now), "<sip:alice@192.0.2.10>");
    ASSERT_TRUE(h.ua.set_focus(call, true).has_value());
    ASSERT_TRUE(h.ua.set_focus(call, true).has_value());
    EXPECT_EQ(h.ua.current_contact(call, h.now), "<sip:alice@192.0.2.10>;isfocus");
    ASSERT_TRUE(h.ua.set_focus(call, false).has_value());
    ASSERT_TRUE(h.ua.set_focus(call, false).has_value());
    EXPECT_EQ(h.ua.current_contact(call, h.now), "<sip:alice@192.0.2.10>");
    EXPECT_TRUE(h.ua.set_focus(CallHandle{99}, true).error().is<UaError::NoSuchCall>());
    EXPECT_EQ(h.ua.current_contact(CallHandle{99}, h.now), "");
    EXPECT_FALSE(h.ua.call_conference(call).has_value());
}

TEST(CallContacts, GruuFoldsIntoSupportedOnlyForAnInstance) {
    UaHarness plain;
    plain.add_account("alice");
    const CallHandle p = incoming(plain);
    UaHarness gruu;
    gruu.ua.add_account(UaHarness::account("alice").with_instance_id("<urn:uuid:1>"));
    const CallHandle g = incoming(gruu);
    EXPECT_FALSE(plain.ua.wants_gruu(p));
    EXPECT_TRUE(gruu.ua.wants_gruu(g));
    std::vector<Extra> fields{{"Allow", "INVITE"}, {"Supported", "timer"}, {"k", "x"}};
    plain.ua.fold_gruu(p, fields);
    EXPECT_EQ(fields[1].value, "timer");
    gruu.ua.fold_gruu(g, fields);
    EXPECT_EQ(fields[1].value, "timer, gruu");
    std::vector<Extra> none{{"Allow", "INVITE"}};
    gruu.ua.fold_gruu(g, none);
    EXPECT_EQ(none, (std::vector<Extra>{{"Allow", "INVITE"}}));
    EXPECT_EQ(gruu.ua.current_contact(g, gruu.now), "<sip:alice@192.0.2.10>;+sip.instance=\"<urn:uuid:1>\"");
}

TEST(CallContacts, AdvertisedContactAndSessionChecks) {
    UaHarness h;
    h.add_account("alice");
    const CallHandle call = incoming(h);  // from a peer that is not loopback
    const std::string loop_sdp = testing::crlf(
        "v=0\no=- 1 1 IN IP4 192.0.2.10\ns=-\nt=0 0\nm=audio 4000 RTP/AVP 0\nc=IN IP4 127.0.0.1\n");
    const struct {
        std::string_view contact;
        std::optional<std::string> sdp;
        bool ok;
    } cases[] = {
        {"\"Alice\" <sip:alice@127.0.0.1:5060>", std::nullopt, false},
        {" sip:alice@192.0.2.10 ", std::nullopt, true},
        {"<sip:alice@0.0.0.0>", std::nullopt, false},
        {"not a uri at all", std::nullopt, true},
        {"<sip:alice@192.0.2.10>", loop_sdp, false},
        {"<sip:alice@192.0.2.10>", std::string("not sdp"), true},
    };
    for (const auto& c : cases) {
        auto r = h.ua.check_advertised(call, c.contact, c.sdp ? std::optional<std::string_view>(*c.sdp) : std::nullopt);
        EXPECT_EQ(r.has_value(), c.ok) << c.contact;
        if (!r) {
            EXPECT_TRUE(r.error().is<UaError::UnreachableAddress>());
        }
    }
    EXPECT_TRUE(h.ua.check_advertised(CallHandle{77}, "<sip:a@127.0.0.1>", std::nullopt).has_value());

    UaHarness local;
    local.add_account("alice");
    const CallHandle from_loopback = incoming(local, v4(127, 0, 0, 1, 5070));
    EXPECT_TRUE(local.ua.check_advertised(from_loopback, "<sip:alice@127.0.0.1>", loop_sdp).has_value());
}

}  // namespace
}  // namespace kelvor::ua
