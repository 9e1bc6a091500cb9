// Assembling requests and responses from the user agent's records.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::outbound_test {
namespace {

using K = HeaderName::Known;

TEST(Assembly, InviteFieldsValuesAndOrder) {
    Harness h;
    // The request has no Call-ID, CSeq, Max-Forwards or Via set here, so the values checked below
    // for these are the ones the endpoint fills in.
    auto built = h.ep.build_request(h.request(Method::Known::Invite)
                                        .with_route("<sip:proxy.example.com;lr>")
                                        .with_header(K::Allow, "INVITE, ACK, BYE")
                                        .with_body("application/sdp", SharedBytes("v=0\r\n")));
    ASSERT_TRUE(built) << built.error().message();
    const OwnedMessage& m = built->message;
    EXPECT_TRUE(m.bytes().starts_with("INVITE sip:bob@example.com SIP/2.0\r\n"));
    // The list is compared whole, so it pins the order and also that no other field is written.
    // The application's Allow comes after the generated fields but before the two that describe
    // the body.
    EXPECT_EQ(names(m), (std::vector<std::string>{"Via", "Route", "Max-Forwards", "From", "To", "Call-ID", "CSeq",
                                                  "Contact", "Supported", "Allow", "Content-Type",
                                                  "Content-Length"}));
    const std::string via = header(m, "Via");
    ASSERT_TRUE(via.starts_with("SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK")) << via;
    EXPECT_TRUE(via.ends_with(";rport"));
    // The branch is 39 characters long: the seven of the cookie z9hG4bK and 32 generated ones. The
    // measuring string has an empty branch, so the sum leaves room for nothing else.
    EXPECT_EQ(via.size(), std::string("SIP/2.0/UDP 192.0.2.10:5060;branch=;rport").size() + 39);
    EXPECT_EQ(header(m, "Max-Forwards"), "70");
    EXPECT_EQ(header(m, "CSeq"), "1 INVITE");
    EXPECT_EQ(header(m, "Supported"), "100rel");
    // The body "v=0" with CR and LF is five bytes; the line end counts.
    EXPECT_EQ(header(m, "Content-Length"), "5");
    // A fresh From tag and a Call-ID without a host part.
    const std::string from = header(m, "From");
    ASSERT_TRUE(from.starts_with("\"Alice\" <sip:alice@example.com>;tag=")) << from;
    // Adding 4 steps over "tag=" so that only the tag is tested. For the Call-ID the token check
    // also proves that there is no host part, since "@" is not a token character.
    EXPECT_TRUE(is_token(from.substr(from.find("tag=") + 4)));
    EXPECT_TRUE(is_token(header(m, "Call-ID")));
    EXPECT_EQ(built->destination.protocol, TransportProtocol::Udp);
    EXPECT_EQ(built->destination.transport, Harness::kUdp);
    // The decision is looked up by the Call-ID just generated, and the exact list shows that
    // building a request records the transport choice and nothing more.
    EXPECT_EQ(h.decisions(header(m, "Call-ID")), std::vector<std::string>{"transport.selected"});
}

TEST(Assembly, GivenTagCallIdCseqAndMaxForwardsStand) {
    Harness h;
    // A From that already has a tag must keep it. A second tag would make the field invalid, and a
    // new one would break the match with what the application knows.
    OutgoingRequest r = h.request(Method::Known::Options).with_from("<sip:alice@example.com>;tag=abc");
    r.call_id = SharedBytes("call-1@host");
    r.cseq = 42;
    r.max_forwards = 5;
    auto built = h.ep.build_request(r);
    ASSERT_TRUE(built);
    EXPECT_EQ(header(built->message, "From"), "<sip:alice@example.com>;tag=abc");
    EXPECT_EQ(header(built->message, "Call-ID"), "call-1@host");
    EXPECT_EQ(header(built->message, "CSeq"), "42 OPTIONS");
    EXPECT_EQ(header(built->message, "Max-Forwards"), "5");
    EXPECT_EQ(header(built->message, "Supported"), "<none>");
}

TEST(Assembly, SupportedMergedForInviteOnly) {
    // The first list holds the values the application adds, one field apiece. The second holds the
    // Supported fields the finished INVITE must have.
    struct Case {
        std::vector<std::string> supported;
        std::vector<std::string> invite;
    };
    // An INVITE ends up with one Supported field that names 100rel once. Two values are joined and
    // 100rel is added at the end; "100REL" counts as already there and keeps its spelling; the
    // trailing space in the third row is trimmed.
    const std::vector<Case> cases = {
        {{"timer", "replaces"}, {"timer, replaces, 100rel"}},
        {{"100REL"}, {"100REL"}},
        {{"timer, 100rel "}, {"timer, 100rel"}},
        {{}, {"100rel"}},
    };
    for (const auto& c : cases) {
        Harness h;
        OutgoingRequest invite = h.request(Method::Known::Invite);
        OutgoingRequest bye = h.request(Method::Known::Bye);
        for (const auto& s : c.supported) {
            invite.with_header(K::Supported, s);
            bye.with_header(K::Supported, s);
        }
        auto i = h.ep.build_request(invite);
        ASSERT_TRUE(i);
        EXPECT_EQ(headers(i->message, "Supported"), c.invite);
        auto b = h.ep.build_request(bye);
        ASSERT_TRUE(b);
        // A BYE is left alone, so the number of fields stays the same: two stay two, and none
        // stays none, with no 100rel added.
        EXPECT_EQ(headers(b->message, "Supported").size(), c.supported.size());
    }
}

// Fields that the endpoint writes itself must not come from the application, or the message could
// carry them twice. The check resolves short forms and ignores case, so "v" is reported as Via,
// "l" as Content-Length and "record-route" as Record-Route.
TEST(Assembly, ApplicationFieldsCheckedAtAssembly) {
    struct Case {
        std::string name;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"v", "cannot build the request: Via is written here and is not taken by name"},
        {"Max-Forwards", "cannot build the request: Max-Forwards is written here and is not taken by name"},
        {"l", "cannot build the request: Content-Length is written here and is not taken by name"},
        {"record-route", "cannot build the request: Record-Route is written here and is not taken by name"},
        {"X Bad", "cannot build the request: illegal value: a header field name is a token"},
    };
    for (const auto& c : cases) {
        Harness h;
        OutgoingRequest r = h.request(Method::Known::Options);
        // Appending to the list directly means the name is first judged when the request is built.
        r.headers.push_back(Extra{c.name, "x"});  // taken without a check
        auto built = h.ep.build_request(r);
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().kind, SendError::Kind::Build);
        EXPECT_EQ(built.error().message(), c.sentence);
    }
    Harness h;
    OutgoingRequest r = h.request(Method::Known::Options);
    // A name the library does not know is fine as long as it is a token, whereas "X Bad" fails
    // because of its space.
    r.headers.push_back(Extra{"X-Custom", "1"});
    auto built = h.ep.build_request(r);
    ASSERT_TRUE(built);
    EXPECT_EQ(header(built->message, "X-Custom"), "1");
}

TEST(Assembly, Refusals) {
    Harness h;
    // The constructor is used directly because requests from the harness already have a To and a
    // From and would build without error.
    OutgoingRequest no_to(Method::Known::Options, Harness::uri("sip:bob@example.com"), Harness::kUdp, Harness::peer());
    no_to.with_from("<sip:a@example.com>");
    EXPECT_EQ(h.ep.build_request(no_to).error().message(), "no To");
    OutgoingRequest no_from(Method::Known::Options, Harness::uri("sip:bob@example.com"), Harness::kUdp,
                            Harness::peer());
    no_from.with_to("<sip:b@example.com>");
    EXPECT_EQ(h.ep.build_request(no_from).error().message(), "no From");
    // No transport with id 99 was bound, so the request fails at the lookup.
    EXPECT_EQ(h.ep.build_request(h.request(Method::Known::Options, TransportId{99})).error().message(),
              "no such transport");
    OutgoingRequest bad = h.request(Method::Known::Options);
    // The spaces keep this from being a token. It must not reach the request line, where a space
    // separates the parts.
    bad.method = "NOT A METHOD";
    EXPECT_EQ(h.ep.build_request(bad).error().message(), "no method");
}

TEST(Assembly, SipsNeedsTls) {
    Harness h;
    // Secure WebSocket runs over TLS, so this transport meets the rule although its protocol is
    // not named TLS.
    h.bind(TransportId{5}, TransportProtocol::Wss, Harness::peer());
    const std::string sentence = "a sips: request goes over TLS only, and the transport it was given is not TLS";
    OutgoingRequest reg(Method::Known::Register, Harness::uri("sip:example.com"), Harness::kUdp, Harness::peer());
    // Only the To has sips: here. The Request-URI and the From use sip:, so the refusal below can
    // come only from the To of a REGISTER.
    reg.with_to("<sips:alice@example.com>").with_from("<sip:alice@example.com>");
    auto refused = h.ep.build_request(reg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), sentence);
    // Nothing but the transport changes, which shows that the rest of the request was acceptable.
    reg.transport = TransportId{5};
    EXPECT_TRUE(h.ep.build_request(reg));

    // The Request-URI, the first Route and the Contact count; a later Route does not.
    OutgoingRequest uri_sips(Method::Known::Invite, Harness::uri("sips:bob@example.com"), Harness::kUdp,
                             Harness::peer());
    uri_sips.with_to("<sips:bob@example.com>").with_from("<sip:a@example.com>");
    EXPECT_EQ(h.ep.build_request(uri_sips).error().kind, SendError::Kind::SipsNeedsTls);
    EXPECT_EQ(h.ep.build_request(h.request(Method::Known::Invite).with_route("<sips:p.example.com;lr>")).error().kind,
              SendError::Kind::SipsNeedsTls);
    EXPECT_EQ(h.ep.build_request(h.request(Method::Known::Invite).with_contact("<sips:a@example.com>")).error().kind,
              SendError::Kind::SipsNeedsTls);
    // The first Route names the next hop, and that one is sip:, so UDP is allowed. The sips: entry
    // behind it concerns a later hop.
    EXPECT_TRUE(h.ep.build_request(
        h.request(Method::Known::Invite).with_route("<sip:p.example.com;lr>").with_route("<sips:q.example.com;lr>")));
    // A To with sips: matters only for REGISTER.
    EXPECT_TRUE(h.ep.build_request(h.request(Method::Known::Options).with_to("<sips:bob@example.com>")));
}

TEST(Assembly, ViaOnStreamsNamesAndRport) {
    EndpointConfig c = Harness::quiet();
    // With the setting off, the Via must end right after the branch. The length check below shows
    // it, using the same 39 characters as for the INVITE but no ";rport".
    c.add_rport = false;
    Harness h(c);
    auto built = h.ep.build_request(h.request(Method::Known::Options, Harness::kTcp));
    ASSERT_TRUE(built);
    const std::string via = header(built->message, "Via");
    EXPECT_TRUE(via.starts_with("SIP/2.0/TCP 192.0.2.10:5060;branch=z9hG4bK")) << via;
    EXPECT_EQ(via.size(), std::string("SIP/2.0/TCP 192.0.2.10:5060;branch=").size() + 39);

    ASSERT_TRUE(h.ep.advertise_name(Harness::kTcp, "edge.example.com"));
    built = h.ep.build_request(h.request(Method::Known::Options, Harness::kTcp));
    // The name replaces both address and port: ";branch=" follows it directly, so 5060 is gone.
    // The endpoint is the same one as before, so the new name applies to requests built after the
    // call.
    EXPECT_TRUE(header(built->message, "Via").starts_with("SIP/2.0/TCP edge.example.com;branch="));
}

// A zone id names a network interface and has meaning only on the machine that uses it, so it must
// not be sent to a peer.
TEST(Assembly, NoZoneIdInViaOrContact) {
    Harness h;
    SocketAddr v6;
    // The elements not listed are set to zero, so with the last byte set to 1 the address is
    // fe80::1.
    std::array<std::uint8_t, 16> a{0xfe, 0x80};
    a[15] = 1;
    v6.ip = IpAddr::v6(a);
    v6.port = 5062;
    v6.scope_id = 3;
    h.bind(TransportId{6}, TransportProtocol::Udp, std::nullopt, v6);
    // In a URI the percent sign before the zone is itself escaped as %25. The cut runs from the
    // percent sign to the closing bracket, so "%25eth0" goes as a whole.
    OutgoingRequest r = h.request(Method::Known::Options, TransportId{6}).with_contact("<sip:alice@[fe80::1%25eth0]:5062>");
    auto built = h.ep.build_request(r);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_TRUE(header(built->message, "Via").starts_with("SIP/2.0/UDP [fe80::1]:5062;branch="));
    EXPECT_EQ(header(built->message, "Contact"), "<sip:alice@[fe80::1]:5062>");
    // The function works on plain text and not on parsed addresses, so "[1%2]" is shortened to
    // "[1]" although it is no address. It also takes the unescaped percent form.
    EXPECT_EQ(without_zone_ids("<sip:a@[fe80::1%eth0]>;x=[1%2]"), "<sip:a@[fe80::1]>;x=[1]");
    EXPECT_EQ(without_zone_ids("<sip:a@[::1]>, <sip:b@h>"), "<sip:a@[::1]>, <sip:b@h>");
    // With no closing bracket there is no end to cut to, so the text comes back unchanged.
    EXPECT_EQ(without_zone_ids("[%"), "[%");
}

TEST(Assembly, BodyNeedsItsContentType) {
    Harness h;
    OutgoingRequest r = h.request(Method::Known::Message);
    // Setting the field directly leaves the body without a type, whereas with_body() takes both
    // together. Without a type the body is left out, and Content-Length must then be 0 and not 5,
    // or the receiver would wait for bytes that never come.
    r.body = SharedBytes("hello");
    auto built = h.ep.build_request(r);
    ASSERT_TRUE(built);
    EXPECT_EQ(header(built->message, "Content-Length"), "0");
    EXPECT_EQ(header(built->message, "Content-Type"), "<none>");
    EXPECT_TRUE(built->message.raw().body().empty());
}

// ---------------------------------------------------------------------------------------
// Responses

const char* kInvite =
    "INVITE sip:bob@192.0.2.10 SIP/2.0\n"
    "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKabc\n"
    "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKdef\n"
    "Record-Route: <sip:p1.example.com;lr>\n"
    "Record-Route: <sip:p2.example.com;lr>\n"
    "From: <sip:carol@example.com>;tag=c1\n"
    "To: <sip:bob@example.com>\n"
    "Call-ID: resp-1\n"
    "CSeq: 7 INVITE\n"
    "Max-Forwards: 70\n"
    "Content-Length: 0\n\n";

TEST(ResponseAssembly, RecordRouteTagsAndReason) {
    Sip invite(kInvite);
    // The last argument is the tag to put on the To, which has none in this request. No reason is
    // given, so "Ringing" comes from the status code.
    auto ringing = build_response(invite.raw(), OutgoingResponse(StatusCode(180)).with_contact("<sip:bob@192.0.2.10>"),
                                  "t1");
    ASSERT_TRUE(ringing);
    // The order of the Record-Route fields matters as well as their values, because the caller
    // builds its route set from it.
    EXPECT_EQ(headers(*ringing, "Record-Route"),
              (std::vector<std::string>{"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"}));
    EXPECT_EQ(headers(*ringing, "Via").size(), 2u);
    EXPECT_EQ(header(*ringing, "To"), "<sip:bob@example.com>;tag=t1");
    EXPECT_EQ(header(*ringing, "Contact"), "<sip:bob@192.0.2.10>");
    EXPECT_TRUE(ringing->bytes().starts_with("SIP/2.0 180 Ringing\r\n"));

    auto busy = build_response(invite.raw(), OutgoingResponse(StatusCode(486)).with_reason("Not Now"), "t1");
    ASSERT_TRUE(busy);
    // A 486 sets up no dialog, so it needs no Record-Route, though the same request gave two of
    // them for the 180.
    EXPECT_TRUE(headers(*busy, "Record-Route").empty());
    EXPECT_TRUE(busy->bytes().starts_with("SIP/2.0 486 Not Now\r\n"));

    auto trying = build_response(invite.raw(), OutgoingResponse(StatusCode(100)), "t1");
    ASSERT_TRUE(trying);
    // The tag passed in is not used for a 100, yet the Record-Route fields are still copied, so
    // the two rules do not go together.
    EXPECT_EQ(header(*trying, "To"), "<sip:bob@example.com>");
    EXPECT_EQ(headers(*trying, "Record-Route").size(), 2u);
}

TEST(ResponseAssembly, Refusals) {
    Sip invite(kInvite);
    OutgoingResponse r(StatusCode(200));
    // "t" is the short form of To, and the refusal names the field in full, as it does for
    // requests.
    r.headers.push_back(Extra{"t", "x"});
    // The build error holds only the reason; wrapping it in a RespondError puts "cannot build the
    // response:" in front. The missing Call-ID below is read without the wrapper and so has no
    // such prefix.
    EXPECT_EQ(RespondError::build_error(build_response(invite.raw(), r, "t").error()).message(),
              "cannot build the response: To is written here and is not taken by name");
    Sip no_callid(
        "OPTIONS sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\n"
        "CSeq: 1 OPTIONS\nContent-Length: 0\n\n");
    auto missing = build_response(no_callid.raw(), OutgoingResponse(StatusCode(200)), "t");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Call-ID is required");
}

// ---------------------------------------------------------------------------------------
// In-dialog requests

TEST(InDialogAssembly, AckCarriesSdpAndRequestFields) {
    Harness h;
    // An in-dialog request arrives with its target, route set, tagged addresses, Call-ID and
    // sequence number already settled. The endpoint writes them out and does not make new ones, so
    // the 4 must appear unchanged in the CSeq.
    InDialogRequest ack(Method::Known::Ack, Harness::uri("sip:bob@198.51.100.7"),
                        {Harness::uri("sip:p1.example.com;lr")}, "<sip:bob@example.com>;tag=b",
                        "<sip:alice@example.com>;tag=a", CallId("c-9"), 4);
    // No extra fields are passed, only the SDP bytes. This path supplies Content-Type itself, so
    // the body is not dropped as it is for a plain request without a type.
    auto built = h.ep.build_in_dialog(ack, Flow{Harness::peer(), std::nullopt, Harness::kUdp, TransportProtocol::Udp},
                                      nullptr, SharedBytes("v=0\r\n"));
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(header(built->message, "Content-Type"), "application/sdp");
    EXPECT_EQ(header(built->message, "CSeq"), "4 ACK");
    EXPECT_EQ(header(built->message, "Max-Forwards"), "70");
    EXPECT_EQ(header(built->message, "Route"), "<sip:p1.example.com;lr>");

    InDialogRequest info(Method::Known::Info, Harness::uri("sip:bob@198.51.100.7"), {}, "<sip:b@h>;tag=b",
                         "<sip:a@h>;tag=a", CallId("c-9"), 5);
    OutgoingInDialogRequest extra(Method::Known::Info);
    extra.with_header(K::Supported, "timer").with_contact("<sip:a@192.0.2.10>");
    // A limit set here replaces the 70 that the ACK above received when no extras were given.
    extra.max_forwards = 9;
    built = h.ep.build_in_dialog(info, Flow{Harness::peer(), std::nullopt, Harness::kUdp, TransportProtocol::Udp},
                                 &extra, std::nullopt);
    ASSERT_TRUE(built);
    EXPECT_EQ(header(built->message, "Supported"), "timer");
    EXPECT_EQ(header(built->message, "Max-Forwards"), "9");
    EXPECT_EQ(header(built->message, "Contact"), "<sip:a@192.0.2.10>");
    // The same request and extras are used again with transport id 77, which was not bound, so the
    // transport is the only reason left for the refusal.
    EXPECT_EQ(h.ep.build_in_dialog(info, Flow{Harness::peer(), std::nullopt, TransportId{77}, TransportProtocol::Udp},
                                   &extra, std::nullopt)
                  .error()
                  .kind,
              SendError::Kind::UnknownTransport);
}

}  // namespace
}  // namespace kelvor::outbound_test
