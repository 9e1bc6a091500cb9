#include "kelvor-core/dialog/dialog.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "../endpoint/sip_text.hpp"

namespace kelvor {
namespace {

using testing::Sip;

const char* kInvite =
    "INVITE sip:bob@example.com SIP/2.0\n"
    "Via: SIP/2.0/UDP pc.example.org;branch=z9hG4bK776asdhds\n"
    "Max-Forwards: 70\n"
    "To: Bob <sip:bob@example.com>\n"
    "From: Alice <sip:alice@example.org>;tag=1928301774\n"
    "Call-ID: a84b4c76e66710@pc.example.org\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:alice@pc.example.org>\n"
    "Record-Route: <sip:a.example;lr>, <sip:b.example;lr>\n"
    "Record-Route: <sip:c.example;lr>\n"
    "Authorization: Digest username=\"alice\", realm=\"x\"\n"
    "Proxy-Authorization: Digest username=\"alice\", realm=\"p\"\n"
    "Authorization: Digest username=\"alice2\", realm=\"y\"\n"
    "Content-Length: 0\n\n";

const char* k200 =
    "SIP/2.0 200 OK\n"
    "Via: SIP/2.0/UDP pc.example.org;branch=z9hG4bK776asdhds\n"
    "To: Bob <sip:bob@example.com>;tag=a6c85cf\n"
    "From: Alice <sip:alice@example.org>;tag=1928301774\n"
    "Call-ID: a84b4c76e66710@pc.example.org\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:bob@192.0.2.4>\n"
    "Record-Route: <sip:a.example;lr>, <sip:b.example;lr>\n"
    "Record-Route: <sip:c.example;lr>\n"
    "Content-Length: 0\n\n";

std::vector<std::string> texts(const std::vector<Uri>& v) {
    std::vector<std::string> out;
    for (const auto& u : v) out.emplace_back(u.text());
    return out;
}

Dialog uas(std::uint16_t status = 200) {
    Sip inv(kInvite);
    auto d = Dialog::from_request(inv, "ourtag", status, false);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return *d;
}

Dialog uac() {
    Sip inv(kInvite), ok(k200);
    auto d = Dialog::from_response(inv, ok, false);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return *d;
}

TEST(DialogCreate, UasKeepsRecordRouteOrderUacReversesIt) {
    Dialog s = uas();
    EXPECT_EQ(texts(*s.route_set), (std::vector<std::string>{"sip:a.example;lr", "sip:b.example;lr", "sip:c.example;lr"}));
    EXPECT_EQ(s.state, DialogState::Confirmed);
    EXPECT_EQ(s.remote_seq, 314159u);
    EXPECT_FALSE(s.local_seq);
    EXPECT_EQ(s.key.local_tag.as_str(), "ourtag");
    EXPECT_EQ(s.key.remote_tag->as_str(), "1928301774");
    EXPECT_EQ(s.local_uri.text(), "sip:bob@example.com");
    EXPECT_EQ(s.remote_target.text(), "sip:alice@pc.example.org");

    Dialog c = uac();
    EXPECT_EQ(texts(*c.route_set), (std::vector<std::string>{"sip:c.example;lr", "sip:b.example;lr", "sip:a.example;lr"}));
    EXPECT_EQ(c.local_seq, 314159u);
    EXPECT_FALSE(c.remote_seq);
    EXPECT_EQ(c.key.local_tag.as_str(), "1928301774");
    EXPECT_EQ(c.key.remote_tag->as_str(), "a6c85cf");
    EXPECT_EQ(c.remote_target.text(), "sip:bob@192.0.2.4");
    EXPECT_EQ(c.remote_uri.text(), "sip:bob@example.com");
}

TEST(DialogCreate, RefusalsWithTheirSentences) {
    Sip inv(kInvite);
    auto e = Dialog::from_request(inv, "t", 100, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "response does not establish a dialog");
    EXPECT_EQ(Dialog::from_request(inv, "t", 300, false).error().kind, DialogError::Kind::NotDialogCreating);
    EXPECT_EQ(Dialog::from_request(inv, "t", 180, false)->state, DialogState::Early);

    Sip star(
        "INVITE sip:bob@example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nTo: <sip:b@x>\n"
        "From: <sip:a@x>;tag=1\nCall-ID: c\nCSeq: 1 INVITE\nContact: *\n\n");
    EXPECT_EQ(Dialog::from_request(star, "t", 200, false).error().message(), "no Contact to take the remote target from");

    Sip star_and_uri(
        "INVITE sip:bob@example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nTo: <sip:b@x>\n"
        "From: <sip:a@x>;tag=1\nCall-ID: c\nCSeq: 1 INVITE\nContact: *, <sip:a@h>\n\n");
    EXPECT_EQ(Dialog::from_request(star_and_uri, "t", 200, false).error().message(),
              "dialog field: malformed header field: Contact: * is the whole field or nothing");

    Sip two_call_ids(
        "INVITE sip:bob@example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nTo: <sip:b@x>\n"
        "From: <sip:a@x>;tag=1\nCall-ID: c\ni: d\nCSeq: 1 INVITE\nContact: <sip:a@h>\n\n");
    EXPECT_EQ(Dialog::from_request(two_call_ids, "t", 200, false).error(),
              DialogError::field(HeaderError::unexpected_repeat()));

    Sip unbracketed_rr(
        "INVITE sip:bob@example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nTo: <sip:b@x>\n"
        "From: <sip:a@x>;tag=1\nCall-ID: c\nCSeq: 1 INVITE\nContact: <sip:a@h>\nRecord-Route: sip:p.example;lr\n\n");
    EXPECT_EQ(Dialog::from_request(unbracketed_rr, "t", 200, false).error().message(),
              "dialog field: malformed header field: a route entry has to be in angle brackets");

    // A response without a From tag on the request side has no local tag.
    Sip untagged(
        "INVITE sip:bob@example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nTo: <sip:b@x>\n"
        "From: <sip:a@x>\nCall-ID: c\nCSeq: 1 INVITE\n\n");
    Sip ok(k200);
    EXPECT_EQ(Dialog::from_response(untagged, ok, false).error().message(), "no tag on our side of the dialog");
    EXPECT_EQ(Dialog::from_response(untagged, untagged, false).error().kind, DialogError::Kind::WrongKind);
}

TEST(DialogCreate, SecureOnlyWithSipsAndSecureTransport) {
    Sip sips(
        "INVITE sips:bob@example.com SIP/2.0\nVia: SIP/2.0/TLS h;branch=z9hG4bKx\nTo: <sips:b@x>\n"
        "From: <sips:a@x>;tag=1\nCall-ID: c\nCSeq: 1 INVITE\nContact: <sips:a@h>\n\n");
    EXPECT_TRUE(Dialog::from_request(sips, "t", 200, true)->secure);
    EXPECT_FALSE(Dialog::from_request(sips, "t", 200, false)->secure);
    Sip inv(kInvite);
    EXPECT_FALSE(Dialog::from_request(inv, "t", 200, true)->secure);
}

std::string in_dialog(std::string_view method, std::uint32_t cseq, std::string_view contact = "") {
    std::string s = "XX sip:bob@192.0.2.4 SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKq\n"
                    "To: <sip:bob@example.com>;tag=ourtag\nFrom: <sip:alice@example.org>;tag=1928301774\n"
                    "Call-ID: a84b4c76e66710@pc.example.org\nCSeq: ";
    s.replace(0, 2, method);
    s += std::to_string(cseq) + " " + std::string(method) + "\n";
    if (!contact.empty()) s += "Contact: " + std::string(contact) + "\n";
    return s + "\n";
}

TEST(DialogRequests, RemoteSequenceOrder) {
    Dialog d = uas();
    struct Case {
        const char* method;
        std::uint32_t cseq;
        RequestOrder order;
        std::uint32_t remote_after;
    } cases[] = {
        {"INFO", 314159, RequestOrder::InOrder, 314159},     // equal is accepted
        {"INFO", 314158, RequestOrder::OutOfOrder, 314159},  // lower is out of order
        {"ACK", 1, RequestOrder::InOrder, 314159},           // ACK changes nothing
        {"INFO", 314160, RequestOrder::InOrder, 314160},
    };
    for (const auto& c : cases) {
        Sip m(in_dialog(c.method, c.cseq));
        auto r = d.on_request(m);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.order) << c.method << " " << c.cseq;
        EXPECT_EQ(d.remote_seq, c.remote_after);
    }
}

TEST(DialogRequests, TargetRefreshAndBye) {
    Dialog d = uas();
    Sip refer(in_dialog("REFER", 314160, "<sip:moved@192.0.2.9>"));
    ASSERT_TRUE(d.on_request(refer));
    EXPECT_EQ(d.remote_target.text(), "sip:alice@pc.example.org");  // REFER is no target refresh
    Sip update(in_dialog("UPDATE", 314161, "<sip:moved@192.0.2.9>"));
    ASSERT_TRUE(d.on_request(update));
    EXPECT_EQ(d.remote_target.text(), "sip:moved@192.0.2.9");
    Sip reinvite_no_contact(in_dialog("INVITE", 314162));
    ASSERT_TRUE(d.on_request(reinvite_no_contact));
    EXPECT_EQ(d.remote_target.text(), "sip:moved@192.0.2.9");
    Sip bad_contact(in_dialog("NOTIFY", 314163, "<sip:bad host>"));
    EXPECT_FALSE(d.on_request(bad_contact));
    EXPECT_EQ(d.remote_seq, 314163u);  // stays updated
    Sip bye(in_dialog("BYE", 314164));
    ASSERT_TRUE(d.on_request(bye));
    EXPECT_EQ(d.state, DialogState::Terminated);
}

TEST(DialogRequests, LocalSequenceNumbering) {
    Dialog d = uas();
    auto first = d.next_request(Method::Known::Info);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_EQ(first->method, "INFO");
    EXPECT_EQ(first->to, "<sip:alice@example.org>;tag=1928301774");
    EXPECT_EQ(first->from, "<sip:bob@example.com>;tag=ourtag");
    EXPECT_EQ(first->call_id.as_str(), "a84b4c76e66710@pc.example.org");

    d.local_seq = 2'147'483'646;
    EXPECT_EQ(d.next_request(Method::Known::Bye)->sequence, 2'147'483'647u);
    auto exhausted = d.next_request(Method::Known::Bye);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().message(), "local sequence number exhausted");

    EXPECT_EQ(d.next_request(Method::Known::Ack).error().message(),
              "ACK and CANCEL are built from the request they answer");
    EXPECT_EQ(d.next_request(Method::Known::Cancel).error().kind, DialogError::Kind::NotItsOwnRequest);
}

TEST(DialogRouting, LooseAndStrict) {
    Dialog d = uac();
    // Loose: the lr parameter in upper case counts.
    d.route_set = std::make_shared<const std::vector<Uri>>(
        std::vector<Uri>{*Uri::parse("sip:p1.example;LR"), *Uri::parse("sip:p2.example")});
    auto [ruri, route] = d.target_and_route();
    EXPECT_EQ(ruri.text(), "sip:bob@192.0.2.4");
    EXPECT_EQ(texts(route), (std::vector<std::string>{"sip:p1.example;LR", "sip:p2.example"}));

    // Strict: the first hop is the Request-URI and the target closes the route.
    d.route_set = std::make_shared<const std::vector<Uri>>(
        std::vector<Uri>{*Uri::parse("sip:p1.example"), *Uri::parse("sip:p2.example;lr")});
    auto [sruri, sroute] = d.target_and_route();
    EXPECT_EQ(sruri.text(), "sip:p1.example");
    EXPECT_EQ(texts(sroute), (std::vector<std::string>{"sip:p2.example;lr", "sip:bob@192.0.2.4"}));

    auto req = d.next_request(Method::Known::Bye);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->route, (std::vector<std::string>{"<sip:p2.example;lr>", "<sip:bob@192.0.2.4>"}));
}

std::string response(int code, std::string_view method, std::string_view contact = "",
                     std::string_view rr = "") {
    std::string s = "SIP/2.0 " + std::to_string(code) + " X\nVia: SIP/2.0/UDP h;branch=z9hG4bKq\n"
                    "To: <sip:bob@example.com>;tag=a6c85cf\nFrom: <sip:alice@example.org>;tag=1928301774\n"
                    "Call-ID: a84b4c76e66710@pc.example.org\nCSeq: 2 " + std::string(method) + "\n";
    if (!contact.empty()) s += "Contact: " + std::string(contact) + "\n";
    if (!rr.empty()) s += "Record-Route: " + std::string(rr) + "\n";
    return s + "\n";
}

TEST(DialogResponses, StateTransitions) {
    struct Case {
        DialogState before;
        int code;
        const char* method;
        DialogState after;
    } cases[] = {
        {DialogState::Early, 180, "INVITE", DialogState::Early},
        {DialogState::Early, 200, "INVITE", DialogState::Confirmed},
        {DialogState::Early, 486, "INVITE", DialogState::Terminated},
        {DialogState::Early, 486, "UPDATE", DialogState::Early},
        {DialogState::Confirmed, 404, "BYE", DialogState::Terminated},
        {DialogState::Confirmed, 200, "BYE", DialogState::Terminated},
        {DialogState::Confirmed, 408, "INFO", DialogState::Terminated},
        {DialogState::Confirmed, 481, "OPTIONS", DialogState::Terminated},
        {DialogState::Confirmed, 488, "INVITE", DialogState::Confirmed},
        {DialogState::Terminated, 200, "INVITE", DialogState::Terminated},
    };
    for (const auto& c : cases) {
        Dialog d = uac();
        d.state = c.before;
        Sip r(response(c.code, c.method));
        auto s = d.on_response(r);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(*s, c.after) << c.code << " " << c.method;
        EXPECT_EQ(d.state, c.after);
    }
    Dialog d = uac();
    Sip req(in_dialog("INFO", 1));
    EXPECT_EQ(d.on_response(req).error().kind, DialogError::Kind::WrongKind);
}

TEST(DialogResponses, RefreshAndRouteRecompute) {
    // A 2xx to a re-INVITE of a confirmed dialog refreshes the target, keeps the routes.
    Dialog d = uac();
    auto routes_before = texts(*d.route_set);
    Sip reinvite_ok(response(200, "INVITE", "<sip:bob@198.51.100.7>", "<sip:z.example;lr>"));
    ASSERT_TRUE(d.on_response(reinvite_ok));
    EXPECT_EQ(d.remote_target.text(), "sip:bob@198.51.100.7");
    EXPECT_EQ(texts(*d.route_set), routes_before);

    // An early dialog confirmed by a 2xx takes that 2xx's Record-Route, reversed.
    Dialog e = uac();
    e.state = DialogState::Early;
    Sip ok(response(200, "INVITE", "", "<sip:x.example;lr>, <sip:y.example;lr>"));
    ASSERT_EQ(*e.on_response(ok), DialogState::Confirmed);
    EXPECT_EQ(texts(*e.route_set), (std::vector<std::string>{"sip:y.example;lr", "sip:x.example;lr"}));
    EXPECT_EQ(e.remote_target.text(), "sip:bob@192.0.2.4");  // no Contact keeps it
}

TEST(DialogAck, CarriesInviteCSeqAndCredentials) {
    Dialog d = uac();
    d.local_seq = 314170;
    Sip inv(kInvite);
    auto ack = d.ack_2xx(inv);
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(ack->method, "ACK");
    EXPECT_EQ(ack->sequence, 314159u);
    EXPECT_EQ(d.local_seq, 314170u);
    ASSERT_EQ(ack->extra.size(), 3u);
    EXPECT_EQ(ack->extra[0].first, HeaderName(HeaderName::Known::Authorization));
    EXPECT_EQ(ack->extra[0].second, "Digest username=\"alice\", realm=\"x\"");
    EXPECT_EQ(ack->extra[1].second, "Digest username=\"alice2\", realm=\"y\"");
    EXPECT_EQ(ack->extra[2].first, HeaderName(HeaderName::Known::ProxyAuthorization));
    EXPECT_EQ(ack->request_uri.text(), "sip:bob@192.0.2.4");

    // The builder writes the skeleton; the assembler adds Via and Max-Forwards.
    RequestBuilder b = ack->builder();
    b.add(HeaderName::Known::Via, Value::text("SIP/2.0/UDP pc.example.org;branch=z9hG4bKack"));
    b.max_forwards(70);
    auto built = b.build();
    ASSERT_TRUE(built) << built.error().message();
    const std::string_view text = built->bytes();
    EXPECT_TRUE(text.starts_with("ACK sip:bob@192.0.2.4 SIP/2.0\r\n")) << text;
    EXPECT_NE(text.find("\r\nRoute: <sip:c.example;lr>\r\nRoute: <sip:b.example;lr>\r\nRoute: <sip:a.example;lr>\r\n"),
              std::string_view::npos) << text;
    EXPECT_NE(text.find("\r\nCSeq: 314159 ACK\r\n"), std::string_view::npos) << text;
    EXPECT_NE(text.find("\r\nFrom: <sip:alice@example.org>;tag=1928301774\r\n"), std::string_view::npos) << text;
    EXPECT_NE(text.find("\r\nTo: <sip:bob@example.com>;tag=a6c85cf\r\n"), std::string_view::npos) << text;
    EXPECT_NE(text.find("\r\nProxy-Authorization: Digest username=\"alice\", realm=\"p\"\r\n"), std::string_view::npos);
}

TEST(DialogKeys, EqualityAndHash) {
    auto key = [](std::string_view cid, std::string_view local, std::optional<std::string_view> remote) {
        DialogKey k{CallId(cid), Tag(local), std::nullopt};
        if (remote) k.remote_tag = Tag(*remote);
        return k;
    };
    const DialogKey a = key("abc@h", "TagA", "TagB");
    const DialogKey b = key("abc@h", "taga", "TAGB");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, key("ABC@h", "TagA", "TagB"));
    EXPECT_NE(a, key("abc@h", "TagA", std::nullopt));
    EXPECT_EQ(key("abc@h", "t", std::nullopt), key("abc@h", "T", std::nullopt));
    std::unordered_set<DialogKey> set{a};
    EXPECT_TRUE(set.contains(b));

    Sip inv(kInvite), ok(k200);
    auto uac_key = DialogKey::as_uac(ok);
    ASSERT_TRUE(uac_key);
    EXPECT_EQ(*uac_key, uac().key);
    Sip bye(in_dialog("BYE", 5));
    auto uas_key = DialogKey::as_uas(bye);
    ASSERT_TRUE(uas_key);
    EXPECT_EQ(*uas_key, uas().key);
    EXPECT_EQ(DialogKey::as_uas(inv).error().kind, DialogError::Kind::MissingTag);
}

TEST(DialogHelpers, AddrWithTagAndUriOf) {
    EXPECT_EQ(addr_with_tag("sip:a@b", std::nullopt), "<sip:a@b>");
    EXPECT_EQ(addr_with_tag("sip:a@b", "x1"), "<sip:a@b>;tag=x1");
    EXPECT_EQ(uri_of("sip:\xff@b").error().message(), "dialog URI: " + UriError(UriError::NotUtf8).message());
}

}  // namespace
}  // namespace kelvor
