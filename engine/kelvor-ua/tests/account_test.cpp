// Accounts: builders, the values they write into messages, the operations of the
// user agent and the ranking of an incoming request.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::ua {
namespace {

using testing::SipRequest;
using testing::UaHarness;
using testing::uri;
using testing::v4;

// Brackets come off only as a pair: a lone "<" is stored as given, "<<x>>" loses just its outer
// two, and "<>" leaves an empty string that still counts as set, not an absent id.
TEST(AccountBuilders, InstanceIdLosesOnePairOfBrackets) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"<urn:uuid:1>", "urn:uuid:1"}, {"<", "<"}, {"<>", ""}, {"urn:uuid:2", "urn:uuid:2"}, {"<<x>>", "<x>"},
    };
    for (const auto& [given, stored] : cases) {
        auto a = UaHarness::account("a").with_instance_id(given);
        EXPECT_EQ(a.instance_id, std::optional<std::string>(std::string(stored))) << given;
    }
}

// Both ends of the range, 1 s and 120 s, are allowed, and the nanoseconds count towards it: 0.5 s
// falls short and 120.5 s is too long, while 60.5 s passes, so a fraction alone is no ground for
// refusal.
TEST(AccountBuilders, KeepaliveRange) {
    const struct {
        std::uint64_t s;
        std::uint32_t ns;
        bool ok;
    } cases[] = {{1, 0, true}, {120, 0, true}, {60, 500'000'000, true}, {0, 500'000'000, false},
                 {120, 500'000'000, false}, {121, 0, false}, {0, 0, false}};
    for (const auto& c : cases) {
        auto a = UaHarness::account("a").with_keepalive(c.s, c.ns);
        EXPECT_EQ(a.has_value(), c.ok) << c.s << "." << c.ns;
        if (!a) {
            EXPECT_TRUE(a.error().is<UaError::InvalidKeepalive>());
        }
    }
}

TEST(AccountBuilders, TrustKeepsOneOfEachAddressAndHeadersKeepOrder) {
    auto a = UaHarness::account("a")
                 .with_trust(IpAddr::v4(10, 0, 0, 1))
                 .with_trust(IpAddr::v4(10, 0, 0, 1))
                 .with_trust(IpAddr::v4(10, 0, 0, 2))
                 .with_header(HeaderName::Known::Supported, "gruu")
                 .with_header(HeaderName::extension("X-Line"), "7");
    EXPECT_EQ(a.trusted_peers.size(), 2u);
    ASSERT_EQ(a.headers.size(), 2u);
    // A known header name ends up as plain text in the list, in the same form as an extension
    // name, so both compare against an Extra built from strings.
    EXPECT_EQ(a.headers[0], (Extra{"Supported", "gruu"}));
    EXPECT_EQ(a.headers[1], (Extra{"X-Line", "7"}));
    auto located = UaHarness::account("a").with_locate(uri("sip:pbx.example.org"));
    // Naming the server to look up does not by itself mark the account as located.
    EXPECT_FALSE(located.located);
}

// Push parameters go after the URI's own parameters and before its "?" part, since anything behind
// the "?" would be read as header fields. In the token "tok=en 1[x]" the "=" becomes %3D and the
// space %20, while the square brackets stay, as a URI parameter may hold them. With omit set,
// pn-prid is left out but the provider and pn-param remain; a null push adds nothing.
TEST(AccountWriters, ContactsWithPushParameters) {
    Push push("apns", "tok=en 1[x]");
    push = std::move(push).param_of("team.voip");
    Push wakes("fcm", "d");
    // The flag does not show in the bracketed URI, as the last case has no trace of it; it shows
    // further down as +sip.pnsreg, a parameter of the Contact field outside the angle brackets.
    wakes.wakes_itself = true;
    const struct {
        std::string_view contact;
        const Push* push;
        bool omit;
        std::string_view written;
    } cases[] = {
        {"sip:a@192.0.2.10;transport=tcp?x=y", &push, false,
         "<sip:a@192.0.2.10;transport=tcp;pn-provider=apns;pn-param=team.voip;pn-prid=tok%3Den%201[x]?x=y>"},
        {"sip:a@192.0.2.10;transport=tcp?x=y", &push, true,
         "<sip:a@192.0.2.10;transport=tcp;pn-provider=apns;pn-param=team.voip?x=y>"},
        {"sips:a@192.0.2.10", nullptr, false, "<sips:a@192.0.2.10>"},
        {"sip:a@192.0.2.10;transport=ws", &wakes, false, "<sip:a@192.0.2.10;transport=ws;pn-provider=fcm;pn-prid=d>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Account::bracketed_uri(c.contact, c.push, c.omit), c.written);

    auto a = Account(uri("sip:a@example.org"), uri("sip:example.org"), uri("sip:a@192.0.2.10;transport=udp"),
                     UaHarness::peer(), UaHarness::kUdp)
                 .with_instance_id("<urn:uuid:f81d4fae>")
                 .with_push(wakes);
    // The instance id was stored without its brackets, so the writer puts them back inside the
    // quotes. The push is taken from the argument, not from the account: the next check passes
    // null and gets neither pn- parameters nor +sip.pnsreg, though the account holds a push.
    EXPECT_EQ(a.contact_with(&wakes, false),
              "<sip:a@192.0.2.10;transport=udp;pn-provider=fcm;pn-prid=d>;+sip.instance=\"<urn:uuid:f81d4fae>\";"
              "+sip.pnsreg");
    EXPECT_EQ(a.contact_with(nullptr, false), "<sip:a@192.0.2.10;transport=udp>;+sip.instance=\"<urn:uuid:f81d4fae>\"");
    // The value used for removal keeps the provider but leaves out pn-prid, the instance id and
    // +sip.pnsreg.
    EXPECT_EQ(a.removal_contact_value(), "<sip:a@192.0.2.10;transport=udp;pn-provider=fcm>");
}

TEST(AccountWriters, FromValue) {
    auto plain = UaHarness::account("a");
    EXPECT_EQ(plain.sender_value(), "<sip:a@example.org>");
    auto named = UaHarness::account("a").with_display_name("Al \"Boss\" \\ Co");
    // A quote and a backslash inside a quoted string each need a backslash before them, otherwise
    // the name would end early. Without a display name, no quoted string is written at all.
    EXPECT_EQ(named.sender_value(), "\"Al \\\"Boss\\\" \\\\ Co\" <sip:a@example.org>");
}

// A URI without a port stands for its scheme's default, 5060 for sip and 5061 for sips, so
// "sip:a@[2001:db8::1]" does not name port 5061 while the sips form does. Host names are not
// resolved and never match here, and a tel URI has no host to compare.
TEST(AccountWriters, ContactNamesAnAddress) {
    SocketAddr v6;
    v6.ip = *IpAddr::parse("2001:db8::1");
    v6.port = 5061;
    const struct {
        std::string_view uri;
        SocketAddr address;
        bool names;
    } cases[] = {
        {"sip:a@192.0.2.10", v4(192, 0, 2, 10, 5060), true},
        {"sip:a@192.0.2.10", v4(192, 0, 2, 10, 5061), false},
        {"sips:a@192.0.2.10", v4(192, 0, 2, 10, 5061), true},
        {"sip:192.0.2.10:5070;transport=tcp", v4(192, 0, 2, 10, 5070), true},
        {"sips:a@[2001:db8::1]", v6, true},
        {"sips:a@[2001:db8::1]:5061", v6, true},
        {"sip:a@[2001:db8::1]", v6, false},
        {"sip:a@[2001:db8::1]", v4(192, 0, 2, 10, 5061), false},
        {"sip:a@pbx.example.org", v4(192, 0, 2, 10, 5060), false},
        {"tel:+15551234", v4(192, 0, 2, 10, 5060), false},
    };
    for (const auto& c : cases) EXPECT_EQ(contact::contact_names(uri(c.uri), c.address), c.names) << c.uri;
    EXPECT_FALSE(contact::hostport_span("mailto:a@b").has_value());
    // An empty host between "@" and ";" gives no span, just as a scheme other than SIP's does.
    EXPECT_FALSE(contact::hostport_span("sip:a@;x").has_value());
    auto span = contact::hostport_span("SIP:u@h:1;p?x");
    ASSERT_TRUE(span.has_value());
    // The span is a pair of byte offsets with the end excluded: here 6 and 9, which cuts out "h:1"
    // with its port but without the user part, parameters or headers. The upper-case scheme does
    // not matter.
    EXPECT_EQ(std::string_view("SIP:u@h:1;p?x").substr(span->first, span->second - span->first), "h:1");
}

TEST(UserAgentAccounts, AddReadChangeRemove) {
    UaHarness h;
    const AccountId a = h.add_account("alice");
    // The false makes an account that does not register, which is why its state below is
    // NotRegistering and why retargeting it fails with NoRegistrar.
    const AccountId trunk = h.add_account("trunk", false);
    EXPECT_EQ(a, AccountId{0});
    EXPECT_EQ(trunk, AccountId{1});
    EXPECT_EQ(h.ua.accounts(), (std::vector<AccountId>{a, trunk}));
    EXPECT_EQ(h.ua.registration_state(a), RegistrationState::Idle);
    EXPECT_EQ(h.ua.registration_state(trunk), RegistrationState::NotRegistering);
    ASSERT_NE(h.ua.account(a), nullptr);
    EXPECT_EQ(h.ua.account(a)->aor.text(), "sip:alice@example.org");

    // Retarget: unknown, trunk, same address, new address.
    EXPECT_TRUE(h.ua.retarget(AccountId{9}, UaHarness::peer(), h.now).error().is<UaError::NoSuchAccount>());
    EXPECT_TRUE(h.ua.retarget(trunk, UaHarness::peer(), h.now).error().is<UaError::NoRegistrar>());
    // Retargeting to the address already in use succeeds and sends nothing.
    EXPECT_TRUE(h.ua.retarget(a, UaHarness::peer(), h.now).has_value());
    EXPECT_TRUE(h.sent().empty());
    EXPECT_TRUE(h.ua.retarget(a, v4(198, 51, 100, 8, 5060), h.now).has_value());
    EXPECT_EQ(h.ua.account(a)->registrar_address, v4(198, 51, 100, 8, 5060));
    EXPECT_TRUE(h.sent().empty());  // an idle registration stays idle

    h.ua.remove_account(a);
    EXPECT_EQ(h.ua.account(a), nullptr);
    // A removed account has no state at all, which differs from the Idle state of one that has yet
    // to register.
    EXPECT_FALSE(h.ua.registration_state(a).has_value());
    EXPECT_EQ(h.ua.accounts(), std::vector<AccountId>{trunk});
    h.ua.remove_account(a);  // nothing left to forget
    // Ids only count up.
    EXPECT_EQ(h.add_account("carol"), AccountId{2});
}

TEST(UserAgentAccounts, SigningAccountGetsVersionFourOrigid) {
    UaHarness h;
    auto signing = UaHarness::account("s").with_stir_signing(StirSigning{.certificate_url = "https://cert.example/x.pem", .number = "15551234"});
    const AccountId s = h.ua.add_account(std::move(signing));
    const auto& origid = h.ua.account(s)->stir_signing->origid;
    ASSERT_TRUE(origid.has_value());
    // The marks of a random UUID: the high four bits of byte 6 hold the version, 4, and the top
    // two bits of byte 8 hold the variant, binary 10, which is 2.
    EXPECT_EQ((*origid)[6] >> 4, 4);
    EXPECT_EQ((*origid)[8] >> 6, 2);
    StirSigning given{.certificate_url = "https://cert.example/x.pem", .number = "15551234"};
    given.origid = std::array<std::uint8_t, 16>{1, 2, 3};
    const AccountId g = h.ua.add_account(UaHarness::account("g").with_stir_signing(given));
    // An origid the application supplies is kept byte for byte, even this one, whose byte 6 is
    // zero and so carries no version 4 mark.
    EXPECT_EQ(h.ua.account(g)->stir_signing->origid, given.origid);
}

TEST(UserAgentAccounts, AccessTokens) {
    UaHarness h;
    const AccountId digest = h.ua.add_account(UaHarness::account("d").with_credentials(Credentials("d", "pw")));
    const AccountId bare = h.add_account("b");
    const struct {
        std::string_view token;
        bool ok;
    } tokens[] = {{"abc.DEF-_~+/", true}, {"abc==", true}, {"", false}, {"=abc", false},
                  {"ab c", false},        {"abc=x", false}, {"ab\"c", false}};
    for (const auto& t : tokens) {
        auto r = h.ua.set_access_token(bare, t.token);
        EXPECT_EQ(r.has_value(), t.ok) << t.token;
        if (!r) {
            EXPECT_TRUE(r.error().is<UaError::InvalidAccessToken>());
        }
    }
    // The bare account holds only a token; taking it away leaves no credentials.
    ASSERT_TRUE(h.ua.account(bare)->credentials);
    // A token still stands here although the loop ended with five refused ones, so a refusal does
    // not clear an earlier token.
    EXPECT_TRUE(h.ua.account(bare)->credentials->token.has_value());
    ASSERT_TRUE(h.ua.set_access_token(bare, std::nullopt).has_value());
    EXPECT_FALSE(h.ua.account(bare)->credentials);
    // The digest account keeps its password beside the token, and without it.
    ASSERT_TRUE(h.ua.set_access_token(digest, "tok").has_value());
    EXPECT_TRUE(h.ua.account(digest)->credentials->password.has_value());
    EXPECT_TRUE(h.ua.account(digest)->credentials->token.has_value());
    ASSERT_TRUE(h.ua.set_access_token(digest, std::nullopt).has_value());
    // Here the credentials must survive the token's removal because a password remains; on the
    // bare account nothing remained, and they went altogether.
    ASSERT_TRUE(h.ua.account(digest)->credentials);
    EXPECT_FALSE(h.ua.account(digest)->credentials->token.has_value());
    // A refused token leaves what was there.
    EXPECT_FALSE(h.ua.set_access_token(digest, "bad token").has_value());
    EXPECT_TRUE(h.ua.account(digest)->credentials->password.has_value());
    EXPECT_TRUE(h.ua.set_access_token(AccountId{77}, "tok").error().is<UaError::NoSuchAccount>());
}

// Which account an incoming INVITE reaches: each case adds accounts and sends one
// INVITE, from a sender, on a transport.
TEST(UserAgentAccounts, RankingOfAnIncomingRequest) {
    // One account to add. The harness is fresh for each case and ids start at 0, so a line's
    // position in the list is also its account id, and that is what wins refers to.
    struct Line {
        std::string_view contact;
        std::string_view aor;
        TransportId transport;
        SocketAddr registrar;
    };
    const TransportId other{2};
    const SocketAddr peer = UaHarness::peer();
    const SocketAddr elsewhere = v4(203, 0, 113, 9, 5060);
    const struct {
        std::string_view name;
        std::vector<Line> lines;
        std::string_view request_uri;
        std::string_view to;
        // Empty when no account should be found.
        std::optional<std::uint32_t> wins;
    } cases[] = {
        {"contact matches", {{"sip:a@192.0.2.10", "sip:a@x", UaHarness::kUdp, peer}}, "sip:a@192.0.2.10",
         "<sip:z@y>", 0},
        {"both match, arrival transport wins",
         {{"sip:a@192.0.2.10", "sip:a@x", other, peer}, {"sip:a@192.0.2.10", "sip:b@x", UaHarness::kUdp, elsewhere}},
         "sip:a@192.0.2.10", "<sip:z@y>", 1},
        {"both on the transport, sender as registrar wins",
         {{"sip:a@192.0.2.10", "sip:a@x", UaHarness::kUdp, elsewhere}, {"sip:a@192.0.2.10", "sip:b@x", UaHarness::kUdp, peer}},
         "sip:a@192.0.2.10", "<sip:z@y>", 1},
        {"no difference, lower id",
         {{"sip:a@192.0.2.10", "sip:a@x", UaHarness::kUdp, peer}, {"sip:a@192.0.2.10", "sip:b@x", UaHarness::kUdp, peer}},
         "sip:a@192.0.2.10", "<sip:z@y>", 0},
        {"contact beats the To's address of record",
         {{"sip:q@192.0.2.10", "sip:z@y", UaHarness::kUdp, peer}, {"sip:a@192.0.2.10", "sip:b@x", other, elsewhere}},
         "sip:a@192.0.2.10", "<sip:z@y>", 1},
        {"unknown request-URI, To names the address of record",
         {{"sip:a@192.0.2.10", "sip:a@x", UaHarness::kUdp, peer}, {"sip:b@192.0.2.10", "sip:b@example.org", other, peer}},
         "sip:someone@192.0.2.99", "<sip:b@example.org>", 1},
        {"second pass: user part on the arrival transport",
         {{"sip:a@192.0.2.10", "sip:a@x", other, peer}, {"sip:7001@192.0.2.10:5070", "sip:b@x", UaHarness::kUdp, peer}},
         "sip:7001@192.0.2.10", "<sip:z@y>", 1},
        {"second pass ignores other transports", {{"sip:7001@192.0.2.10:5070", "sip:b@x", other, peer}},
         "sip:7001@192.0.2.10", "<sip:z@y>", std::nullopt},
        {"nobody", {{"sip:a@192.0.2.10", "sip:a@x", UaHarness::kUdp, peer}}, "sip:c@192.0.2.10", "<sip:c@y>",
         std::nullopt},
    };
    for (const auto& c : cases) {
        UaHarness h;
        for (const auto& l : c.lines)
            h.ua.add_account(Account(uri(l.aor), uri("sip:198.51.100.7"), uri(l.contact), l.registrar, l.transport));
        SipRequest invite;
        invite.request_uri = std::string(c.request_uri);
        invite.to = std::string(c.to);
        ASSERT_TRUE(h.from_peer(invite).has_value()) << c.name;
        auto events = h.events();
        // The call is announced even when it matches no account; the event then has an empty
        // account, and the application still hears of it.
        ASSERT_EQ(events.size(), 1u) << c.name;
        auto* call = events[0].get_if<event::IncomingCall>();
        ASSERT_NE(call, nullptr) << c.name;
        EXPECT_EQ(call->account.has_value(), c.wins.has_value()) << c.name;
        // A mismatch in presence has already been reported above; this guard only keeps the value
        // comparison from reading an empty optional.
        if (c.wins && call->account) {
            EXPECT_EQ(call->account->value, *c.wins) << c.name;
        }
    }
}

}  // namespace
}  // namespace kelvor::ua
