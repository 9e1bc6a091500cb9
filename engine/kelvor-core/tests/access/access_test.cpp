#include "kelvor-core/msg/access.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvor {
namespace {

using Known = HeaderName::Known;

// A parsed message together with the bytes and slots it borrows.
struct Msg {
    std::string bytes;
    std::vector<HeaderSlot> slots;
    RawMessage m;
};

std::unique_ptr<Msg> msg(std::string_view start, const std::vector<std::string>& headers, std::string_view body = {},
                         const ParseLimits& limits = DEFAULT_PARSE_LIMITS) {
    auto out = std::make_unique<Msg>();
    out->bytes = std::string(start) + "\r\n";
    for (const auto& h : headers) out->bytes += h + "\r\n";
    out->bytes += "\r\n";
    out->bytes += body;
    auto r = parse_with_limits(out->bytes, out->slots, false, limits);
    EXPECT_TRUE(r) << r.error() << "\n" << out->bytes;
    if (r) out->m = *r;
    return out;
}

std::vector<std::string> collect(auto&& range) {
    std::vector<std::string> out;
    for (auto v : range) out.emplace_back(v);
    return out;
}

// RFC 3665 section 3.1, message F1 (without its body).
const std::vector<std::string> kInvite = {
    "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds",
    "Max-Forwards: 70",
    "To: Bob <sip:bob@biloxi.example.com>",
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774",
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com",
    "CSeq: 314159 INVITE",
    "Contact: <sip:alice@pc33.atlanta.example.com>",
    "Content-Type: application/sdp",
    "Content-Length: 0",
};
const std::string kInviteLine = "INVITE sip:bob@biloxi.example.com SIP/2.0";

// The INVITE with the fields named in `drop` removed (by their exact text prefix) and
// `add` appended.
std::vector<std::string> invite_with(std::vector<std::string> add, std::vector<std::string_view> drop = {}) {
    std::vector<std::string> out;
    for (const auto& h : kInvite) {
        bool dropped = false;
        for (auto d : drop) dropped = dropped || std::string_view(h).starts_with(d);
        if (!dropped) out.push_back(h);
    }
    for (auto& a : add) out.push_back(std::move(a));
    return out;
}

// ---------------------------------------------------------------------------------------
// validate

struct ValidateCase {
    std::string name;
    std::string start;
    std::vector<std::string> headers;
    std::optional<InvalidField> error;  // none: passes
    std::string sentence;
};

std::optional<InvalidField> bad(std::string_view field, HeaderError e) { return InvalidField{e, field}; }
HeaderError malformed(std::string_view t) { return HeaderError::malformed(t); }

TEST(Validate, EachRulePassesAndFails) {
    const HeaderError missing = HeaderError::missing();
    const HeaderError repeat = HeaderError::unexpected_repeat();
    const std::string reg = "REGISTER sip:registrar.biloxi.example.com SIP/2.0";
    const std::vector<std::string> reg_headers = {
        "Via: SIP/2.0/UDP bobspc.biloxi.example.com:5060;branch=z9hG4bKnashds7",
        "To: Bob <sip:bob@biloxi.example.com>",
        "From: Bob <sip:bob@biloxi.example.com>;tag=456248",
        "Call-ID: 843817637684230@998sdasdh09",
        "CSeq: 1826 REGISTER",
    };
    auto reg_with = [&](std::vector<std::string> more) {
        auto h = reg_headers;
        for (auto& m : more) h.push_back(std::move(m));
        return h;
    };

    const std::vector<ValidateCase> cases = {
        {"whole INVITE", kInviteLine, kInvite, std::nullopt, ""},
        // 1. Request-URI
        {"tel Request-URI", "INVITE tel:+15551234567 SIP/2.0", kInvite, std::nullopt, ""},
        {"unreadable Request-URI", "INVITE sip:bob@ SIP/2.0", kInvite, bad("Request-URI", malformed("URI")),
         "Request-URI: malformed header field: URI"},
        {"Request-URI with headers", "INVITE sip:bob@biloxi.example.com?subject=hi SIP/2.0", kInvite,
         bad("Request-URI", malformed("a Request-URI carries no headers")),
         "Request-URI: malformed header field: a Request-URI carries no headers"},
        {"Request-URI with an empty header part", "INVITE sips:bob@biloxi.example.com;transport=tcp? SIP/2.0", kInvite,
         bad("Request-URI", malformed("a Request-URI carries no headers")),
         "Request-URI: malformed header field: a Request-URI carries no headers"},
        {"question mark in the user part", "INVITE sip:b?ob@biloxi.example.com SIP/2.0", kInvite, std::nullopt, ""},
        // 2. Via
        {"three Via values", kInviteLine,
         invite_with({"v: SIP/2.0/TCP p1.example.com;branch=z9hG4bK2, SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK3"}),
         std::nullopt, ""},
        {"no Via", kInviteLine, invite_with({}, {"Via"}), bad("Via", missing), "Via: header field is absent"},
        {"empty Via", kInviteLine, invite_with({"Via:"}), bad("Via", malformed("Via has no sent-protocol")),
         "Via: malformed header field: Via has no sent-protocol"},
        {"empty Via item", kInviteLine, invite_with({"Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK4,"}),
         bad("Via", malformed("Via has no sent-protocol")), "Via: malformed header field: Via has no sent-protocol"},
        // 3. Call-ID
        {"no Call-ID", kInviteLine, invite_with({}, {"Call-ID"}), bad("Call-ID", missing),
         "Call-ID: header field is absent"},
        {"Call-ID and i", kInviteLine, invite_with({"i: other@host"}), bad("Call-ID", repeat),
         "Call-ID: header field appears more than once"},
        // 4. CSeq
        {"no CSeq", kInviteLine, invite_with({}, {"CSeq"}), bad("CSeq", missing), "CSeq: header field is absent"},
        {"two CSeq", kInviteLine, invite_with({"CSeq: 314159 INVITE"}), bad("CSeq", repeat),
         "CSeq: header field appears more than once"},
        {"CSeq without a number", kInviteLine, invite_with({"CSeq: x INVITE"}, {"CSeq"}),
         bad("CSeq", malformed("expected digits")), "CSeq: malformed header field: expected digits"},
        {"CSeq of another method", kInviteLine, invite_with({"CSeq: 314159 OPTIONS"}, {"CSeq"}),
         bad("CSeq", malformed("CSeq names a different method than the start line")),
         "CSeq: malformed header field: CSeq names a different method than the start line"},
        {"extension method byte for byte", "FOO sip:bob@biloxi.example.com SIP/2.0",
         invite_with({"CSeq: 1 FOO"}, {"CSeq"}), std::nullopt, ""},
        {"extension method in another case", "FOO sip:bob@biloxi.example.com SIP/2.0",
         invite_with({"CSeq: 1 foo"}, {"CSeq"}),
         bad("CSeq", malformed("CSeq names a different method than the start line")),
         "CSeq: malformed header field: CSeq names a different method than the start line"},
        // 5. From
        {"no From", kInviteLine, invite_with({}, {"From"}), bad("From", missing), "From: header field is absent"},
        {"From tag with an at sign", kInviteLine, invite_with({"f: <sip:alice@atlanta.example.com>;tag=a@b"}, {"From"}),
         bad("From", malformed("a tag is a token")), "From: malformed header field: a tag is a token"},
        {"From not an address", kInviteLine, invite_with({"From: Alice <sip:alice@atlanta.example.com"}, {"From"}),
         bad("From", malformed("name-addr has no closing >")),
         "From: malformed header field: name-addr has no closing >"},
        // 6. To
        {"To with a tag", kInviteLine, invite_with({"To: <sip:bob@biloxi.example.com>;tag=a6c85cf"}, {"To"}),
         std::nullopt, ""},
        {"no To", kInviteLine, invite_with({}, {"To"}), bad("To", missing), "To: header field is absent"},
        {"To tag without a value", kInviteLine, invite_with({"t: <sip:bob@biloxi.example.com>;tag"}, {"To"}),
         bad("To", malformed("a tag is a token")), "To: malformed header field: a tag is a token"},
        {"To tag empty", kInviteLine, invite_with({"To: <sip:bob@biloxi.example.com>;tag="}, {"To"}),
         bad("To", malformed("a tag is a token")), "To: malformed header field: a tag is a token"},
        // 7. Contact
        {"wildcard Contact", reg, reg_with({"Contact: *", "Expires: 0"}), std::nullopt, ""},
        {"two Contact entries", reg, reg_with({"m: <sip:bob@192.0.2.4>;expires=60, \"Bob\" <sip:bob@h.example.com>"}),
         std::nullopt, ""},
        {"wildcard beside an entry", reg, reg_with({"Contact: *", "Contact: <sip:bob@192.0.2.4>"}),
         bad("Contact", malformed("Contact: * is the whole field or nothing")),
         "Contact: malformed header field: Contact: * is the whole field or nothing"},
        {"Contact not an address", kInviteLine, invite_with({"Contact: <sip:alice@pc33.atlanta.example.com"}, {"Contact"}),
         bad("Contact", malformed("name-addr has no closing >")),
         "Contact: malformed header field: name-addr has no closing >"},
        {"empty Contact item", kInviteLine, invite_with({"Contact: <sip:a@pc33.atlanta.example.com>,"}, {"Contact"}),
         bad("Contact", malformed("empty address")), "Contact: malformed header field: empty address"},
        // 8. Route, Record-Route
        {"bracketed routes", kInviteLine,
         invite_with({"Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>",
                      "Record-Route: <sip:p3.example.com;lr>"}),
         std::nullopt, ""},
        {"bare Route", kInviteLine, invite_with({"Route: sip:p1.example.com;lr"}),
         bad("Route", malformed("a route entry has to be in angle brackets")),
         "Route: malformed header field: a route entry has to be in angle brackets"},
        {"bare Record-Route", kInviteLine, invite_with({"Record-Route: <sip:p1.example.com;lr>, sip:p2.example.com"}),
         bad("Record-Route", malformed("a route entry has to be in angle brackets")),
         "Record-Route: malformed header field: a route entry has to be in angle brackets"},
        {"Route before Record-Route", kInviteLine,
         invite_with({"Record-Route: sip:p2.example.com", "Route: <sip:p1.example.com"}),
         bad("Route", malformed("name-addr has no closing >")),
         "Route: malformed header field: name-addr has no closing >"},
        // 9. Authorization fields
        {"credentials", kInviteLine,
         invite_with({"Authorization: Digest username=\"alice\", realm=\"atlanta.example.com\", "
                      "nonce=\"84a4cc6f3082121f32b42a2187831a9e\", uri=\"sip:bob@biloxi.example.com\", "
                      "response=\"7587245234b3434cc3412213e5f113a5432\"",
                      "Proxy-Authorization: Bearer token=abc"}),
         std::nullopt, ""},
        {"bad WWW-Authenticate", kInviteLine, invite_with({"WWW-Authenticate: Digest"}),
         bad("WWW-Authenticate", malformed("auth scheme is not followed by a parameter")),
         "WWW-Authenticate: malformed header field: auth scheme is not followed by a parameter"},
        {"bad Proxy-Authenticate", kInviteLine, invite_with({"Proxy-Authenticate: Digest realm"}),
         bad("Proxy-Authenticate", malformed("auth parameter needs a value")),
         "Proxy-Authenticate: malformed header field: auth parameter needs a value"},
        {"bad Authorization", kInviteLine, invite_with({"Authorization: Digest a=b", "Authorization: Dig@st a=b"}),
         bad("Authorization", malformed("auth-scheme is a token")),
         "Authorization: malformed header field: auth-scheme is a token"},
        {"bad Proxy-Authorization", kInviteLine, invite_with({"Proxy-Authorization: Digest a=b c"}),
         bad("Proxy-Authorization", malformed("auth parameter value is a token or a quoted string")),
         "Proxy-Authorization: malformed header field: auth parameter value is a token or a quoted string"},
        // 10. Optional single-valued fields
        {"huge Max-Forwards is not bounded", kInviteLine, invite_with({"Max-Forwards: 99999999999"}, {"Max-Forwards"}),
         std::nullopt, ""},
        {"Max-Forwards word", kInviteLine, invite_with({"Max-Forwards: seventy"}, {"Max-Forwards"}),
         bad("Max-Forwards", malformed("expected digits")), "Max-Forwards: malformed header field: expected digits"},
        {"Expires word", kInviteLine, invite_with({"Expires: soon"}), bad("Expires", malformed("expected digits")),
         "Expires: malformed header field: expected digits"},
        {"two Expires", kInviteLine, invite_with({"Expires: 1", "Expires: 2"}), bad("Expires", repeat),
         "Expires: header field appears more than once"},
        {"two Content-Length", kInviteLine, invite_with({"l: 0"}), bad("Content-Length", repeat),
         "Content-Length: header field appears more than once"},
        {"Content-Type without subtype", kInviteLine, invite_with({"c: sdp"}, {"Content-Type"}),
         bad("Content-Type", malformed("media type has no subtype")),
         "Content-Type: malformed header field: media type has no subtype"},
        {"good Date", kInviteLine, invite_with({"Date: Sat, 13 Nov 2010 23:29:00 GMT"}), std::nullopt, ""},
        {"bad Date", kInviteLine, invite_with({"Date: yesterday"}), bad("Date", malformed("Date is too short")),
         "Date: malformed header field: Date is too short"},
        // Fields outside the table are not read.
        {"bad Event is not checked", kInviteLine, invite_with({"Event: ", "RSeq: 0"}), std::nullopt, ""},
        // Responses: no Request-URI and no method to compare.
        {"bare response", "SIP/2.0 200 OK",
         {"Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds",
          "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf",
          "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774", "Call-ID: a84b4c76e66710",
          "CSeq: 314159 BYE"},
         std::nullopt, ""},
        {"response without To", "SIP/2.0 180 Ringing", invite_with({}, {"To"}), bad("To", missing),
         "To: header field is absent"},
    };
    for (const ValidateCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = msg(c.start, c.headers);
        // Slots made other than by the parser carry no id and are looked up by their
        // names' text: validation reads the same fields in them.
        std::vector<HeaderSlot> unclassified(m->m.slots.begin(), m->m.slots.end());
        for (HeaderSlot& slot : unclassified) slot.id = HeaderId::Unclassified;
        RawMessage by_name = m->m;
        by_name.slots = unclassified;
        for (const RawMessage* read : {&m->m, &by_name}) {
            auto r = validate(*read);
            if (!c.error) {
                EXPECT_TRUE(r) << r.error();
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), *c.error);
                EXPECT_EQ(r.error().message(), c.sentence);
            }
        }
    }
}

TEST(Validate, StopsAtTheFirstFailureInOrder) {
    // Everything is wrong; the Request-URI is checked first, then Via, and so on.
    std::vector<std::string> headers = {"Via:", "CSeq: 1 OPTIONS", "To: <sip:b@x>;tag=@", "Expires: x"};
    auto m = msg("INVITE sip:b@x?h=1 SIP/2.0", headers);
    EXPECT_EQ(validate(m->m).error().field, "Request-URI");
    m = msg("INVITE sip:b@x SIP/2.0", headers);
    EXPECT_EQ(validate(m->m).error().field, "Via");
    headers[0] = "Via: SIP/2.0/UDP x;branch=z9hG4bK1";
    m = msg("INVITE sip:b@x SIP/2.0", headers);
    EXPECT_EQ(validate(m->m).error().field, "Call-ID");
    headers.push_back("Call-ID: c");
    m = msg("INVITE sip:b@x SIP/2.0", headers);
    EXPECT_EQ(validate(m->m).error().field, "CSeq");
    headers[1] = "CSeq: 1 INVITE";
    m = msg("INVITE sip:b@x SIP/2.0", headers);
    EXPECT_EQ(validate(m->m).error().field, "From");
    headers.push_back("From: <sip:a@x>;tag=1");
    m = msg("INVITE sip:b@x SIP/2.0", headers);
    EXPECT_EQ(validate(m->m).error().field, "To");
    headers[2] = "To: <sip:b@x>";
    m = msg("INVITE sip:b@x SIP/2.0", headers);
    EXPECT_EQ(validate(m->m).error().field, "Expires");
}

// ---------------------------------------------------------------------------------------
// Lookups by name

TEST(Lookup, CompactAndLongNamesMatch) {
    auto m = msg("INVITE sip:b@x SIP/2.0",
                 {"Via: SIP/2.0/UDP a;branch=z9hG4bK1", "X-Custom: one", "v: SIP/2.0/UDP b;branch=z9hG4bK2,"
                  " SIP/2.0/UDP c;branch=z9hG4bK3",
                  "x-custom: two, three", "Supported: timer, , 100rel", "k: path"});
    const RawMessage& r = m->m;
    EXPECT_EQ(header_count(r, Known::Via), 2u);
    EXPECT_EQ(header(r, Known::Via), "SIP/2.0/UDP a;branch=z9hG4bK1");
    EXPECT_EQ(collect(header_values(r, Known::Via)),
              (std::vector<std::string>{"SIP/2.0/UDP a;branch=z9hG4bK1",
                                        "SIP/2.0/UDP b;branch=z9hG4bK2, SIP/2.0/UDP c;branch=z9hG4bK3"}));
    EXPECT_EQ(collect(field_values(r, Known::Via)),
              (std::vector<std::string>{"SIP/2.0/UDP a;branch=z9hG4bK1", "SIP/2.0/UDP b;branch=z9hG4bK2",
                                        "SIP/2.0/UDP c;branch=z9hG4bK3"}));
    // Extension names match without regard to case.
    EXPECT_EQ(header_count(r, HeaderName::extension("X-CUSTOM")), 2u);
    EXPECT_EQ(collect(field_values(r, HeaderName::extension("x-Custom"))),
              (std::vector<std::string>{"one", "two", "three"}));
    // Empty items are values; tokens skip them.
    EXPECT_EQ(collect(field_values(r, Known::Supported)), (std::vector<std::string>{"timer", "", "100rel", "path"}));
    EXPECT_EQ(collect(tokens(r, Known::Supported)), (std::vector<std::string>{"timer", "100rel", "path"}));
    EXPECT_TRUE(tokens(r, Known::Supported).has("100REL"));
    EXPECT_FALSE(tokens(r, Known::Supported).has("replaces"));
    EXPECT_FALSE(tokens(r, Known::Require).has("100rel"));
    EXPECT_EQ(header(r, Known::Require), std::nullopt);
    EXPECT_EQ(header_count(r, Known::Require), 0u);

    std::vector<std::pair<std::string, std::string>> raw;
    for (auto [n, v] : raw_headers(r)) raw.emplace_back(n, v);
    ASSERT_EQ(raw.size(), 6u);
    EXPECT_EQ(raw[2].first, "v");
    EXPECT_EQ(raw[5], (std::pair<std::string, std::string>{"k", "path"}));
}

TEST(Lookup, OwnedMessageByNameText) {
    auto m = msg("OPTIONS sip:b@x SIP/2.0", {"Call-ID: abc", "v: SIP/2.0/UDP a, SIP/2.0/UDP b", "Via: SIP/2.0/TCP c"});
    const OwnedMessage owned = m->m.to_owned();
    m.reset();  // the owned message keeps its own bytes

    EXPECT_EQ(header_values(owned, "via"),
              (std::vector<std::string_view>{"SIP/2.0/UDP a, SIP/2.0/UDP b", "SIP/2.0/TCP c"}));
    EXPECT_EQ(header_values(owned, "V").size(), 2u);
    EXPECT_EQ(header(owned, "i"), "abc");
    EXPECT_EQ(header(owned, "Call-ID"), "abc");
    EXPECT_TRUE(header_values(owned, "Not A Name").empty());
    EXPECT_EQ(header(owned, ""), std::nullopt);
    EXPECT_EQ(header(owned, "X-Absent"), std::nullopt);
    // Every accessor through the raw view.
    EXPECT_EQ(call_id(owned), "abc");
    EXPECT_EQ(header_count(owned, Known::Via), 2u);
    EXPECT_EQ(collect(field_values(owned, Known::Via)).size(), 3u);
    EXPECT_EQ(cseq(owned).error(), HeaderError::missing());
}

TEST(Lookup, OddSpansMatchNothing) {
    const std::string bytes = "OPTIONS sip:b@x SIP/2.0\r\nCall-ID: a\r\n\r\n";
    const std::vector<HeaderSlot> slots = {
        {{25, 32}, {34, 35}},      // Call-ID: a
        {{200, 207}, {34, 35}},    // name outside the bytes: empty, not a field name
        {{25, 32}, {300, 400}},    // a second Call-ID whose value lies outside the bytes
        {{32, 25}, {0, 0}},        // reversed span
    };
    RawMessage m;
    m.bytes = bytes;
    m.slots = slots;
    m.body_start = static_cast<std::uint32_t>(bytes.size());
    m.message_end = m.body_start;
    m.start_line = RequestLine{{0, 7}, {8, 15}};
    EXPECT_EQ(header_count(m, Known::CallId), 2u);
    EXPECT_EQ(collect(header_values(m, Known::CallId)), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(call_id(m).error(), HeaderError::unexpected_repeat());
    std::size_t n = 0;
    for (auto [name, value] : raw_headers(m)) n += name.size() + value.size();
    EXPECT_EQ(n, (7u + 1u) + 1u + 7u);  // the second slot keeps its value, the fourth reads as empty
}

// ---------------------------------------------------------------------------------------
// Single-valued accessors

TEST(Accessors, PresentValues) {
    auto m = msg("SUBSCRIBE sip:b@x SIP/2.0",
                 {"i:  f81d4fae-7dec-11d0-a765-00a0c91e6bf6@foo.bar.com  ", "CSeq: 4711 SUBSCRIBE",
                  "f: \"A. G. Bell\" <sip:agb@bell-telephone.com> ;tag=a48s", "t: sip:watson@x",
                  "Max-Forwards: 70", "Expires: 4294967296", "Content-Length: 0",
                  "c: application/pidf+xml;charset=utf-8", "o: presence;id=1", "Subscription-State: active;expires=60",
                  "Date: Sat, 13 Nov 2010 23:29:00 GMT", "RSeq:  988789 "});
    const RawMessage& r = m->m;
    EXPECT_EQ(call_id(r), "f81d4fae-7dec-11d0-a765-00a0c91e6bf6@foo.bar.com");
    EXPECT_EQ(cseq(r), (CSeq{4711, Method::Known::Subscribe}));
    auto f = from(r);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->display_name()->view(), "A. G. Bell");
    EXPECT_EQ(f->tag()->view(), "a48s");
    auto t = to(r);
    ASSERT_TRUE(t) << t.error();
    EXPECT_FALSE(t->tag());
    EXPECT_EQ(t->uri_text, "sip:watson@x");
    EXPECT_EQ(max_forwards(r)->value, 70u);
    // Above 32 bits: a Decimal without value, not an error.
    auto e = expires(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, std::nullopt);
    EXPECT_EQ(e->digit_count, 10u);
    EXPECT_EQ(content_length(r)->value, 0u);
    EXPECT_TRUE(content_type(r)->is("application", "PIDF+XML"));
    EXPECT_EQ(event(r)->event_type, "presence");
    EXPECT_EQ(subscription_state(r)->state.kind, StateValue::Kind::Active);
    EXPECT_EQ(date(r)->year, 2010);
    EXPECT_EQ(rseq(r), 988789u);
}

TEST(Accessors, AbsentAndRepeated) {
    auto empty = msg("OPTIONS sip:b@x SIP/2.0", {});
    auto twice = msg("OPTIONS sip:b@x SIP/2.0",
                     {"Call-ID: a", "i: b", "CSeq: 1 OPTIONS", "CSeq: 2 OPTIONS", "From: <sip:a@x>", "f: <sip:a@x>",
                      "To: <sip:a@x>", "t: <sip:a@x>", "Max-Forwards: 1", "Max-Forwards: 1", "Expires: 1", "Expires: 1",
                      "Content-Length: 0", "l: 0", "Content-Type: a/b", "c: a/b", "Event: x", "o: x",
                      "Subscription-State: active", "Subscription-State: active",
                      "Date: Sat, 13 Nov 2010 23:29:00 GMT", "Date: Sat, 13 Nov 2010 23:29:00 GMT", "RSeq: 1",
                      "RSeq: 2"});
    const auto check = [](const RawMessage& r, HeaderError want) {
        EXPECT_EQ(call_id(r).error(), want);
        EXPECT_EQ(cseq(r).error(), want);
        EXPECT_EQ(from(r).error(), want);
        EXPECT_EQ(to(r).error(), want);
        EXPECT_EQ(max_forwards(r).error(), want);
        EXPECT_EQ(expires(r).error(), want);
        EXPECT_EQ(content_length(r).error(), want);
        EXPECT_EQ(content_type(r).error(), want);
        EXPECT_EQ(event(r).error(), want);
        EXPECT_EQ(subscription_state(r).error(), want);
        EXPECT_EQ(date(r).error(), want);
        EXPECT_EQ(rseq(r).error(), want);
    };
    check(empty->m, HeaderError::missing());
    check(twice->m, HeaderError::unexpected_repeat());
}

TEST(Accessors, MalformedValues) {
    auto m = msg("OPTIONS sip:b@x SIP/2.0",
                 {"CSeq: 1", "From: <sip:a@x>;tag=\"quoted\"", "To: a b <sip:a@x>;tag=@", "Max-Forwards: -1",
                  "Expires: 1 2", "Content-Type: text", "Event: a b", "Subscription-State: ;expires=1",
                  "Date: Sat, 13 Nov 2010 23:29:00 UTC", "Call-ID:"});
    const RawMessage& r = m->m;
    EXPECT_EQ(cseq(r).error(), HeaderError::malformed("CSeq is a number and a method"));
    EXPECT_EQ(from(r).error(), HeaderError::malformed("a tag is a token"));
    EXPECT_EQ(to(r).error(), HeaderError::malformed("a tag is a token"));
    EXPECT_EQ(max_forwards(r).error(), HeaderError::malformed("expected digits"));
    EXPECT_EQ(expires(r).error(), HeaderError::malformed("expected digits"));
    EXPECT_EQ(content_type(r).error(), HeaderError::malformed("media type has no subtype"));
    EXPECT_EQ(event(r).error(), HeaderError::malformed("Event is not an event-type"));
    EXPECT_EQ(subscription_state(r).error(), HeaderError::malformed("Subscription-State names no state"));
    EXPECT_EQ(date(r).error(), HeaderError::malformed("Date is GMT or nothing"));
    // Call-ID is not checked beyond trimming.
    EXPECT_EQ(call_id(r), "");
}

TEST(Accessors, RSeqRange) {
    struct Case {
        std::string value;
        std::expected<std::uint32_t, HeaderError> want;
    };
    const std::vector<Case> cases = {
        {"1", 1u},
        {" 42 ", 42u},
        {"4294967295", 4294967295u},
        {"0", std::unexpected(HeaderError::out_of_range())},
        {"4294967296", std::unexpected(HeaderError::out_of_range())},
        {"99999999999999999999", std::unexpected(HeaderError::out_of_range())},
        {"+1", std::unexpected(HeaderError::malformed("expected digits"))},
        {"1 2", std::unexpected(HeaderError::malformed("expected digits"))},
    };
    for (const Case& c : cases) {
        auto m = msg("PRACK sip:b@x SIP/2.0", {"RSeq: " + c.value});
        EXPECT_EQ(rseq(m->m), c.want) << c.value;
    }
}

TEST(Accessors, TaggedByAToken) {
    struct Case {
        std::string value;
        bool ok;
    };
    const Case cases[] = {
        {"<sip:a@x>", true},
        {"<sip:a@x>;tag=abc-123.!%*_+`'~", true},
        {"<sip:a@x>;TAG=abc", true},
        {"<sip:a@x>;tag=a@b", false},
        {"<sip:a@x>;tag", false},
        {"<sip:a@x>;tag=", false},
        {"<sip:a@x>;tag=\"abc\"", false},
    };
    for (const Case& c : cases) {
        auto r = tagged_by_a_token(NameAddrRef::parse(c.value));
        EXPECT_EQ(r.has_value(), c.ok) << c.value;
        if (!c.ok) {
            EXPECT_EQ(r.error(), HeaderError::malformed("a tag is a token"));
        }
    }
    // An address that does not parse keeps its own error.
    EXPECT_EQ(tagged_by_a_token(NameAddrRef::parse("")).error(), HeaderError::malformed("empty address"));
}

TEST(Accessors, Contacts) {
    auto star = msg("REGISTER sip:x SIP/2.0", {"Contact:  * "});
    auto c = contact(star->m);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->is_wildcard());
    EXPECT_FALSE(c->entries.next());

    auto mixed = msg("REGISTER sip:x SIP/2.0", {"m: <sip:a@x>, *"});
    EXPECT_EQ(contact(mixed->m).error(), HeaderError::malformed("Contact: * is the whole field or nothing"));

    auto entries = msg("REGISTER sip:x SIP/2.0", {"Contact: <sip:a@x>;q=0.7, \"B\" <sip:b@y>", "m: <sip:c@z", "m: sip:d@w"});
    auto e = contact(entries->m);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->is_wildcard());
    std::vector<std::string> seen;
    for (const auto& entry : e->entries)
        seen.push_back(entry ? std::string(entry->uri_text) : "error: " + entry.error().message());
    EXPECT_EQ(seen, (std::vector<std::string>{"sip:a@x", "sip:b@y", "error: malformed header field: name-addr has no closing >",
                                              "sip:d@w"}));

    auto none = msg("REGISTER sip:x SIP/2.0", {});
    auto n = contact(none->m);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->is_wildcard());
    EXPECT_FALSE(n->entries.next());
}

TEST(Accessors, TransactionLookupMethod) {
    struct Case {
        std::string start;
        std::vector<std::string> headers;
        std::expected<Method, HeaderError> want;
    };
    const std::vector<Case> cases = {
        {"ACK sip:b@x SIP/2.0", {"CSeq: 1 ACK"}, Method(Method::Known::Invite)},
        {"CANCEL sip:b@x SIP/2.0", {"CSeq: 1 CANCEL"}, Method(Method::Known::Cancel)},
        {"INVITE sip:b@x SIP/2.0", {}, Method(Method::Known::Invite)},
        {"FOO sip:b@x SIP/2.0", {}, Method::extension("FOO")},
        {"SIP/2.0 200 OK", {"CSeq: 1 CANCEL"}, Method(Method::Known::Cancel)},
        {"SIP/2.0 487 Request Terminated", {"CSeq: 1 INVITE"}, Method(Method::Known::Invite)},
        {"SIP/2.0 200 OK", {"CSeq: 1 ACK"}, Method(Method::Known::Ack)},
        {"SIP/2.0 200 OK", {}, std::unexpected(HeaderError::missing())},
        {"SIP/2.0 200 OK", {"CSeq: 1 BYE", "CSeq: 1 BYE"}, std::unexpected(HeaderError::unexpected_repeat())},
        {"SIP/2.0 200 OK", {"CSeq: BYE"}, std::unexpected(HeaderError::malformed("CSeq is a number and a method"))},
    };
    for (const Case& c : cases) {
        auto m = msg(c.start, c.headers);
        EXPECT_EQ(transaction_lookup_method(m->m), c.want) << c.start;
    }
}

// ---------------------------------------------------------------------------------------
// Session body

TEST(SessionBody, FindsTheSessionDescription) {
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";
    const std::string mixed = "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                              "--b\r\nContent-Type: application/SDP\r\n\r\n" + sdp + "\r\n--b--\r\n";
    const std::string nested = "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
                               "--i\r\nContent-Type: text/html\r\n\r\n<p>\r\n"
                               "--i\r\nContent-Type: application/sdp\r\n\r\n" + sdp + "\r\n--i--\r\n--o--";
    struct Case {
        std::string name;
        std::vector<std::string> headers;
        std::string body;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"application/sdp", {"Content-Type: Application/Sdp"}, sdp, sdp},
        {"no Content-Type", {}, sdp, sdp},
        {"two Content-Type", {"c: application/sdp", "Content-Type: text/plain"}, "x", "x"},
        {"unreadable Content-Type", {"Content-Type: sdp"}, "x", "x"},
        {"text/plain", {"Content-Type: text/plain"}, "hello", ""},
        {"multipart/mixed", {"Content-Type: multipart/mixed; boundary=b"}, mixed, sdp},
        {"multipart/alternative", {"Content-Type: MULTIPART/alternative; boundary=b"}, mixed, sdp},
        {"nested", {"Content-Type: multipart/mixed; boundary=o"}, nested, sdp},
        {"multipart without sdp", {"Content-Type: multipart/mixed; boundary=b"},
         "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b--", ""},
        {"broken multipart", {"Content-Type: multipart/mixed; boundary=b"}, "--b\r\n\r\nhello\r\n", ""},
        {"multipart without boundary", {"Content-Type: multipart/mixed"}, mixed, ""},
        {"empty body", {"Content-Type: application/sdp"}, "", ""},
    };
    for (const Case& c : cases) {
        auto m = msg("INVITE sip:b@x SIP/2.0", c.headers, c.body);
        EXPECT_EQ(session_body(m->m), c.want) << c.name;
    }
}

TEST(SessionBody, LargeMultipartGivesNothing) {
    std::string body = "--b\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n--b--\r\n";
    auto fits = msg("INVITE sip:b@x SIP/2.0", {"Content-Type: multipart/mixed; boundary=b"}, body);
    EXPECT_EQ(session_body(fits->m), "v=0");
    body += std::string(65536 - body.size(), 'e');  // an epilogue up to 65,536 bytes
    ParseLimits roomy;
    roomy.max_message_bytes = 1 << 20;
    auto big = msg("INVITE sip:b@x SIP/2.0", {"Content-Type: multipart/mixed; boundary=b"}, body, roomy);
    ASSERT_EQ(big->m.body().size(), 65536u);
    EXPECT_EQ(session_body(big->m), "");
}

}  // namespace
}  // namespace kelvor
