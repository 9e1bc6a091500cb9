// Placing calls: the INVITE `call` writes, privacy and asserted identity, and what a
// call that fails to start leaves behind.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-stir/sign.hpp"
#include "kelvor-ua/siprec_meta.hpp"

namespace kelvor::ua {
namespace {

using testing::UaHarness;
using testing::v4;

// The header lines of a sent message, without the request line and body.
std::vector<std::string> lines_of(const Transmit& t) {
    std::string_view b = t.payload.bytes();
    // Cuts the message at the blank line. Without one, find gives npos and the whole text is kept.
    b = b.substr(0, b.find("\r\n\r\n"));
    std::vector<std::string> out;
    std::size_t at = b.find("\r\n");
    // The request line goes in as element 0, before the header lines; the golden comparison
    // expects it there.
    out.emplace_back(b.substr(0, at));
    // `at` stands on the line break before the next line, so each line starts two characters
    // further on. For "A\r\nB" it starts at 1, finds no further break, adds "B" and ends the loop.
    while (at != std::string_view::npos) {
        const std::size_t next = b.find("\r\n", at + 2);
        out.emplace_back(b.substr(at + 2, next == std::string_view::npos ? b.npos : next - at - 2));
        at = next;
    }
    return out;
}

// For targets that must be accepted, as the result is unwrapped right away. Tests that expect a
// refusal call OutgoingCall::to themselves and look at its error.
OutgoingCall to(std::string_view target) {
    auto c = OutgoingCall::to(target);
    EXPECT_TRUE(c.has_value()) << target;
    return std::move(*c);
}

// A recording session to a recording server carries the offer and the metadata in one
// multipart body and requires siprec; a document that cannot be written places nothing.
TEST(PlacingCalls, RecordingSessionSendsOfferAndMetadataTogether) {
    UaHarness h;
    const AccountId id = h.ua.add_account(UaHarness::account("alice", false));
    // The a=label:1 line pairs with the "1" in the stream of the metadata below; the label is how
    // a recording server finds the media line that a described stream belongs to.
    const std::string sdp = testing::crlf("v=0\no=- 1 1 IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\nm=audio 4000 RTP/AVP 0\na=label:1\n");
    siprec::RecordingMetadata m;
    m.partial = true;
    m.streams.push_back(siprec::Stream{"c3RyZWFtMQ==", "c2Vzc2lvbjE=", "1"});
    // The offer is set first, then the metadata is added to it. recording_session returns a result
    // that can fail, so a bad document is caught while the call is being described, before the
    // agent sees it.
    auto outgoing = to("sip:srs@example.org").with_offer(sdp).recording_session(m);
    ASSERT_TRUE(outgoing.has_value()) << outgoing.error().message();
    auto placed = h.ua.call(id, std::move(*outgoing), h.now);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string_view bytes = sent[0].payload.bytes();
    EXPECT_EQ(testing::header_of(sent[0], "Require").value_or(""), "siprec");
    // Only the start is compared, which leaves the boundary value itself free. The searches below
    // then look for the offer and the metadata in the same message.
    EXPECT_TRUE(testing::header_of(sent[0], "Content-Type").value_or("").starts_with("multipart/mixed;boundary="));
    EXPECT_NE(bytes.find("m=audio 4000 RTP/AVP 0"), std::string_view::npos);
    EXPECT_NE(bytes.find("application/rs-metadata+xml"), std::string_view::npos);
    EXPECT_NE(bytes.find("c3RyZWFtMQ=="), std::string_view::npos);

    siprec::RecordingMetadata bad;
    bad.partial = true;
    // The byte 0xFF never occurs in valid UTF-8, so this id cannot be written into the XML
    // document.
    bad.streams.push_back(siprec::Stream{"\xff", "c2Vzc2lvbjE=", std::nullopt});
    auto refused = to("sip:srs@example.org").with_offer(sdp).recording_session(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<UaError::Recording>(refused.error().value)) << refused.error().message();
}

// A signing account's INVITE carries its PASSporT as Identity, with the Date of the same
// wall-clock second unless the application gave its own; without a wall clock nothing goes.
TEST(PlacingCalls, SignedCallsCarryIdentityAndDate) {
    std::array<std::uint8_t, 32> scalar{};
    // An ES256 private key is a number from 1 up to just below the order of the curve. Setting a
    // single byte to 7 gives a valid one.
    scalar[31] = 7;
    auto signer = sign::Signer::create(scalar, "https://cert.example/sp.pem");
    ASSERT_TRUE(signer.has_value());
    StirSigning signing;
    // One signer behind a shared pointer to const serves the account of every case in the loop
    // below.
    signing.signer = std::make_shared<const sign::Signer>(*signer);
    signing.certificate_url = "https://cert.example/sp.pem";
    signing.number = "+1 555 123 4567";
    struct Case {
        std::string_view name;
        bool clock;
        std::optional<std::string_view> app_date;
        bool placed;
        std::optional<std::string_view> date;
    };
    const Case cases[] = {
        {"no wall clock", false, std::nullopt, false, std::nullopt},
        {"dated by the agent", true, std::nullopt, true, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {"the application's Date", true, "Mon, 13 Nov 2023 00:00:00 GMT", true, "Mon, 13 Nov 2023 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        UaHarness h;
        const AccountId id = h.ua.add_account(UaHarness::account("alice", false).with_stir_signing(signing));
        // Ties a wall-clock second to an instant of the harness clock. 1,700,000,000 seconds after
        // the Unix epoch is 14 November 2023, 22:13:20 GMT, the Date expected in the second case.
        if (c.clock) h.ua.set_stir(1'700'000'000, h.now);
        // The call is placed 0.9 seconds after the clock was set, and the expected Date still ends
        // in :20. The fraction is therefore dropped, since rounding would give :21.
        h.now = h.now.plus(Duration{0, 900'000'000});  // less than a whole second later
        auto outgoing = to("tel:+15557654321");
        if (c.app_date) outgoing = std::move(outgoing).with_header(HeaderName::extension("Date"), *c.app_date);
        auto placed = h.ua.call(id, outgoing, h.now);
        ASSERT_EQ(placed.has_value(), c.placed) << c.name;
        // The refusal must come before anything is stored or sent, so both the list of calls and
        // the outgoing messages are checked as well as the error.
        if (!c.placed) {
            EXPECT_TRUE(std::holds_alternative<UaError::NoWallClock>(placed.error().value)) << c.name;
            EXPECT_TRUE(h.sent().empty()) << c.name;
            EXPECT_TRUE(h.ua.calls().empty()) << c.name;
            continue;
        }
        const auto sent = h.sent();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        const auto lines = lines_of(sent[0]);
        // Gathers every Date line, not just the first, so an agent's Date added beside the
        // application's would fail the size check.
        std::vector<std::string> dates;
        std::string identity;
        for (const auto& l : lines) {
            if (l.starts_with("Date: ")) dates.push_back(l.substr(6));
            if (l.starts_with("Identity: ")) identity = l.substr(10);
        }
        ASSERT_EQ(dates.size(), 1u) << c.name;
        EXPECT_EQ(dates[0], *c.date) << c.name;
        EXPECT_TRUE(identity.ends_with(";info=<https://cert.example/sp.pem>;alg=ES256;ppt=shaken")) << identity;
        // The token ends at the first semicolon, where the parameters begin. A compact JWS is
        // header, payload and signature in base64url joined by dots, and that alphabet has no dot,
        // so there must be exactly two.
        const std::string jws = identity.substr(0, identity.find(';'));
        EXPECT_EQ(std::count(jws.begin(), jws.end(), '.'), 2) << c.name << ": a compact JWS";
    }
}

TEST(PlacingCalls, TypicalInviteMatchesTheGoldenMessage) {
    UaHarness h;
    const AccountId id = h.ua.add_account(UaHarness::account("alice", false).with_display_name("Alice"));
    const std::string sdp = testing::crlf("v=0\no=- 1 1 IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    auto placed = h.ua.call(id, to("sip:bob@example.org").with_offer(sdp).with_header(HeaderName::extension("X-Desk"), "7"), h.now);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The call names no hop of its own, so it has to go to the account's own server and not to an
    // address taken from the target's domain.
    EXPECT_EQ(sent[0].destination, UaHarness::peer());
    auto lines = lines_of(sent[0]);
    for (auto& l : lines) {  // the endpoint's own tokens vary by entropy: mask them
        for (std::string_view key : {";branch=", ";tag=", "Call-ID: "}) {
            auto at = l.find(key);
            if (at == std::string::npos) continue;
            // Masks from the end of the key to the next ";" or ">", or to the end of the line if
            // neither follows. In this way ";branch=abc;rport" becomes ";branch=*;rport", and the
            // parameters after the token are still compared.
            at += key.size();
            const auto end = l.find_first_of(";>", at);
            l.replace(at, end == std::string::npos ? l.npos : end - at, "*");
        }
    }
    // The comparison is exact, so a header that is added, lost or moved fails it. To has no tag
    // because the far end has not answered yet, and the application's X-Desk comes after the
    // agent's own headers but before those of the body.
    const std::vector<std::string> golden = {
        "INVITE sip:bob@example.org SIP/2.0",
        "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=*;rport",
        "Max-Forwards: 70",
        "From: \"Alice\" <sip:alice@example.org>;tag=*",
        "To: <sip:bob@example.org>",
        "Call-ID: *",
        "CSeq: 1 INVITE",
        "Contact: <sip:alice@192.0.2.10>",
        "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO",
        // The endpoint merges its own 100rel into our Supported, where ours stood.
        "Supported: timer, replaces, 100rel",
        "Session-Expires: 1800",
        "X-Desk: 7",
        "Content-Type: application/sdp",
        "Content-Length: " + std::to_string(sdp.size()),
    };
    EXPECT_EQ(lines, golden);
    EXPECT_EQ(h.ua.call_state(*placed), CallState::Calling);
    // The result is optional: false is the value for a call placed from here, which is different
    // from no value at all.
    EXPECT_EQ(h.ua.call_direction(*placed), false);
    EXPECT_EQ(h.ua.call_account(*placed), id);
    EXPECT_EQ(h.ua.calls(), std::vector<CallHandle>{*placed});
    auto who = h.ua.call_identity(*placed);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->from_uri, "sip:alice@example.org");
    EXPECT_EQ(who->from_display, "Alice");
    EXPECT_EQ(who->to_uri, "sip:bob@example.org");
    EXPECT_FALSE(who->call_id.empty());
    EXPECT_FALSE(who->caller.trusted);
    // An unknown handle gives an empty result, not an error.
    EXPECT_FALSE(h.ua.call_identity(CallHandle{999}));
}

TEST(PlacingCalls, PrivacyAndAssertedIdentityFollowTheHop) {
    const struct {
        bool trust_hop;
        // Without a list the account trusts no address explicitly. With one, trust_hop decides
        // whether it names the server the INVITE goes to or the unrelated 203.0.113.1.
        bool trust_list;
        std::vector<std::pair<std::string, std::string>> app;
        // No value means that the header must be absent. In the fourth case the hop is trusted,
        // but the application's P-Preferred-Identity keeps the agent from adding an assertion of
        // its own.
        std::optional<std::string> privacy, pai;
    } cases[] = {
        {true, true, {}, "id", "\"Alice\" <sip:alice@example.org>"},
        {false, true, {}, "id", std::nullopt},
        {true, true, {{"Privacy", "user"}}, "user", "\"Alice\" <sip:alice@example.org>"},
        {true, true, {{"P-Preferred-Identity", "<sip:x@y>"}}, "id", std::nullopt},
        // An untrusted hop drops the application's own assertion; an empty list lets it pass.
        {false, true, {{"P-Asserted-Identity", "<sip:boss@y>"}}, "id", std::nullopt},
        {false, false, {{"P-Asserted-Identity", "<sip:boss@y>"}}, "id", "<sip:boss@y>"},
    };
    for (const auto& c : cases) {
        UaHarness h;
        Account a = UaHarness::account("alice", false).with_display_name("Alice");
        // Set in every case, so From must be anonymous throughout, even where the application's
        // Privacy value "user" replaces the agent's "id".
        a.privacy.id = true;
        if (c.trust_list) a = std::move(a).with_trust(c.trust_hop ? UaHarness::peer().ip : IpAddr::v4(203, 0, 113, 1));
        const AccountId id = h.ua.add_account(std::move(a));
        OutgoingCall call = to("tel:+4930123");
        for (const auto& [n, v] : c.app) call.headers.push_back({n, v});
        ASSERT_TRUE(h.ua.call(id, call, h.now).has_value());
        const auto sent = h.sent();
        ASSERT_EQ(sent.size(), 1u);
        // Only the start is compared, because the tag that follows differs from call to call. The
        // real identity may then appear only in P-Asserted-Identity.
        EXPECT_EQ(testing::header_of(sent[0], "From")->substr(0, place::kAnonymousFrom.size()), place::kAnonymousFrom);
        EXPECT_EQ(testing::header_of(sent[0], "Privacy"), c.privacy);
        EXPECT_EQ(testing::header_of(sent[0], "P-Asserted-Identity"), c.pai);
    }
}

TEST(PlacingCalls, RefusalsLeaveNoRecord) {
    UaHarness h;
    const AccountId id = h.add_account("alice", false);
    EXPECT_TRUE(h.ua.call(AccountId{99}, to("sip:bob@example.org"), h.now).error().is<UaError::NoSuchAccount>());
    OutgoingCall bad = to("sip:bob@example.org");
    // Written out as it is, the line break would end this header and start a Via line, so the
    // value is refused with a Header error before anything is sent.
    bad.headers.push_back({"X-Evil", "a\r\nVia: x"});
    EXPECT_TRUE(h.ua.call(id, bad, h.now).error().is<UaError::Header>());
    Account unlocated = UaHarness::account("carol", false);
    // Everything else about this account is as usual, so the flag alone must bring the NotLocated
    // error.
    unlocated.located = false;
    const AccountId lost = h.ua.add_account(std::move(unlocated));
    EXPECT_TRUE(h.ua.call(lost, to("sip:bob@example.org"), h.now).error().is<UaError::NotLocated>());
    // The endpoint refuses a hop on a transport it does not have: the record goes too.
    OutgoingCall nowhere = to("sip:bob@example.org");
    nowhere.destination = NextHop{TransportId{42}, v4(198, 51, 100, 9, 5060)};
    auto r = h.ua.call(id, nowhere, h.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<UaError::Send>()) << r.error().message();
    // Checked once after all four refusals, so a record left behind by any of them shows up here.
    EXPECT_TRUE(h.ua.calls().empty());
    EXPECT_TRUE(h.sent().empty());
    // The next call still works and gets a fresh handle.
    EXPECT_TRUE(h.ua.call(id, to("sip:bob@example.org"), h.now).has_value());
    EXPECT_EQ(h.ua.calls().size(), 1u);
}

TEST(PlacingCalls, TrickleAndFocusOptions) {
    UaHarness h;
    const AccountId id = h.add_account("alice", false);
    OutgoingCall c = to("sip:bob@example.org");
    // Set on the call itself, with no set_trickle_ice on the agent. The token must then appear in
    // Supported, Recv-Info and Require, the last of which obliges the far end to understand it or
    // refuse.
    c.require_trickle = true;
    c.focus = true;
    auto placed = h.ua.call(id, c, h.now);
    ASSERT_TRUE(placed.has_value());
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testing::header_of(sent[0], "Supported"), "timer, replaces, trickle-ice, 100rel");
    EXPECT_EQ(testing::header_of(sent[0], "Recv-Info"), "trickle-ice");
    EXPECT_EQ(testing::header_of(sent[0], "Require"), "trickle-ice");
    // isfocus stands after the closing bracket, which makes it a parameter of the Contact header
    // and not a part of the URI.
    EXPECT_EQ(testing::header_of(sent[0], "Contact"), "<sip:alice@192.0.2.10>;isfocus");
}

// Descriptions with SDES keys are the ones whose messages must be written into wiping
// storage; every description the agent sends is held through this one rule.
TEST(PlacingCalls, DescriptionsWithKeysAreHeldAsSecrets) {
    const struct {
        std::string_view sdp;
        // The key in an a=crypto line decides, not the profile name. The third description also
        // says SAVP, but it carries only a certificate fingerprint, which is public, since DTLS
        // agrees on the keys later.
        bool secret;
    } cases[] = {
        {"v=0\r\nm=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"
         "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzcyAoc2VxdWVuY2U=\r\n",
         true},
        {"v=0\r\nm=audio 4000 RTP/AVP 0\r\n", false},
        {"v=0\r\nm=audio 4000 UDP/TLS/RTP/SAVP 0\r\na=fingerprint:sha-256 AB:CD\r\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(description_bytes(c.sdp).is_secret(), c.secret) << c.sdp;
        auto call = OutgoingCall::to("sip:bob@example.com");
        ASSERT_TRUE(call.has_value());
        // Tests the second way in: with_offer must mark the stored description just as
        // description_bytes does when called directly, or keys could end up in ordinary storage.
        auto placed = std::move(*call).with_offer(c.sdp);
        ASSERT_TRUE(placed.offer.has_value());
        EXPECT_EQ(placed.offer->is_secret(), c.secret) << c.sdp;
    }
}

TEST(PlacingCalls, TargetIsCheckedWhenTheCallIsDescribed) {
    // A maddr parameter would send the request to a different address from the host the URI shows.
    // It is refused here with no agent or account involved, so such a target never becomes an
    // OutgoingCall.
    EXPECT_EQ(OutgoingCall::to("sip:bob@x;maddr=203.0.113.1").error().kind, call::TargetRefused::Kind::Maddr);
    EXPECT_EQ(OutgoingCall::to("javascript:alert(1)").error().kind, call::TargetRefused::Kind::Scheme);
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

TEST(PlacingCalls, AFinalRefusalEndsTheCallWithItsStatusAndReasons) {
    UaHarness h;
    const AccountId id = h.add_account("alice", false);
    auto placed = h.ua.call(id, OutgoingCall::to("sip:bob@example.org").value(), h.now);
    ASSERT_TRUE(placed.has_value());
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    std::string_view invite = sent[0].payload.bytes();
    // Copies a header value out of the INVITE. The answer has to repeat Via with its branch, the
    // From tag and the Call-ID, or it would not be matched to the call. It works only for headers
    // that the INVITE really carries.
    auto field = [&](std::string_view name) {
        const std::string needle = "\r\n" + std::string(name) + ": ";
        auto at = invite.find(needle) + needle.size();
        return std::string(invite.substr(at, invite.find("\r\n", at) - at));
    };
    // The tag "far" is added to To, as the answering side has to do. The Reason header carries a
    // cause of its own beside the status, and the two must arrive separately in the event: 486 as
    // the status and 17 in the causes.
    const std::string busy = testing::crlf("SIP/2.0 486 Busy Here\nVia: " + field("Via") + "\nFrom: " + field("From") +
                                           "\nTo: " + field("To") + ";tag=far\nCall-ID: " + field("Call-ID") +
                                           "\nCSeq: 1 INVITE\nReason: Q.850;cause=17\nContent-Length: 0\n\n");
    ASSERT_TRUE(h.from_peer(busy).has_value());
    const event::CallEnded* ended = nullptr;
    const auto events = h.events();
    for (const auto& e : events)
        if (auto* c = e.get_if<event::CallEnded>()) ended = c;
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->call, *placed);
    EXPECT_EQ(ended->reason, CallEndReason::Refused);
    EXPECT_EQ(ended->status, StatusCode(486));
    ASSERT_EQ(ended->causes.size(), 1u);
    EXPECT_EQ(ended->causes[0].cause, 17);
    // By the time the event can be read, the record is already gone, so an application can learn
    // the outcome only from the event and not by asking for the call's state.
    EXPECT_TRUE(h.ua.calls().empty());
    EXPECT_FALSE(h.ua.call_state(*placed));
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

TEST(PlacingCalls, UnreachableContactOrOfferIsRefusedBeforeAnythingIsStored) {
    UaHarness h;
    // The address of record and the server are ordinary; only the contact is on the loopback
    // address, where the far end could not reach the agent.
    Account loop(testing::uri("sip:alice@example.org"), std::nullopt, testing::uri("sip:alice@127.0.0.1"),
                 UaHarness::peer(), UaHarness::kUdp);
    const AccountId looped = h.ua.add_account(std::move(loop));
    auto r = h.ua.call(looped, OutgoingCall::to("sip:bob@example.org").value(), h.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<UaError::UnreachableAddress>()) << r.error().message();

    const AccountId id = h.add_account("alice", false);
    // The o= line keeps a reachable address and only c= is on loopback, so the refusal must come
    // from the address the media would be sent to.
    const std::string loop_sdp = testing::crlf(
        "v=0\no=- 1 1 IN IP4 192.0.2.10\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    r = h.ua.call(id, OutgoingCall::to("sip:bob@example.org").value().with_offer(loop_sdp), h.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<UaError::UnreachableAddress>());
    // An offer that does not parse is not checked here; it goes out as it is.
    EXPECT_TRUE(h.ua.call(id, OutgoingCall::to("sip:bob@example.org").value().with_offer("not sdp"), h.now));
    // Only the call with the offer that does not parse is counted, so neither of the two refused
    // calls has left a record.
    EXPECT_EQ(h.ua.calls().size(), 1u);
}

TEST(PlacingCalls, PlacingSecurelyFollowsTheFirstHopsTransport) {
    UaHarness h;
    const AccountId id = h.add_account("alice", false);
    // Announces a second transport, number 7, as TLS beside the harness's UDP one. Its remote
    // address is the same peer, so in the checks below only the transport can make the difference.
    ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{TransportId{7}, UaHarness::local(),
                                                 TransportProtocol{TransportProtocol::Tls}, UaHarness::peer()},
                             h.now));
    OutgoingCall plain = OutgoingCall::to("sip:bob@example.org").value();
    EXPECT_EQ(h.ua.placing_securely(id, plain), false);
    OutgoingCall tls = plain;
    tls.destination = NextHop{TransportId{7}, UaHarness::peer()};
    EXPECT_EQ(h.ua.placing_securely(id, tls), true);
    OutgoingCall unknown = plain;
    // Transport 9 was never bound, so there is no answer at all. That must stay distinct from
    // false, which says that the hop is known and is not secure; an unknown account is treated in
    // the same way.
    unknown.destination = NextHop{TransportId{9}, UaHarness::peer()};
    EXPECT_FALSE(h.ua.placing_securely(id, unknown).has_value());
    EXPECT_FALSE(h.ua.placing_securely(AccountId{99}, plain).has_value());
}

}  // namespace
}  // namespace kelvor::ua
