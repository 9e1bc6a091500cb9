/*
 * Checks the parsed views of SIP header values: addresses, routes, Via, Event, Subscription-State
 * and authentication. A parse call takes the text of one value and gives back either a view or a
 * HeaderError, and the tests pin the exact error texts. Some parameters, such as q, rport, expires
 * on an address and stale, are read only when their accessor is called, so a value can parse well
 * and still give an error later. Results can refer to the text they were parsed from, so that text
 * has to outlive them.
 */
#include "kelvor-core/msg/views.hpp"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

// One refused input with the complete error it must give. The comparison covers the whole
// HeaderError, so not_utf8() and malformed(...) are told apart as well as the texts. Both inputs
// and texts come from string literals, which outlive the table.
struct BadCase {
    std::string_view value;
    HeaderError want;
};

TEST(NameAddr, AcceptedForms) {
    {
        // Without the C++ escaping, the display part reads "Alice \"A\" Liddell" with its outer
        // quotes. The display field keeps quotes and backslashes as written, while display_name()
        // takes both away, so the two expected strings differ.
        auto n = NameAddrRef::parse("\"Alice \\\"A\\\" Liddell\" <sip:alice@atlanta.example.com>;tag=9fxced76sl");
        ASSERT_TRUE(n) << n.error();
        EXPECT_TRUE(n->bracketed);
        EXPECT_EQ(n->display, "\"Alice \\\"A\\\" Liddell\"");
        EXPECT_EQ(n->display_name()->view(), "Alice \"A\" Liddell");
        EXPECT_EQ(n->uri_text, "sip:alice@atlanta.example.com");
        ASSERT_TRUE(n->uri.sip());
        EXPECT_EQ(n->uri.sip()->user, "alice");
        EXPECT_EQ(n->tag()->view(), "9fxced76sl");
    }
    {
        // An unquoted name is a run of tokens. The double space and the tab between the words are
        // kept, and only the space before the angle bracket is dropped.
        auto n = NameAddrRef::parse("Bob  The\tBuilder <sip:bob@b.example.com>");
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(n->display, "Bob  The\tBuilder");
        EXPECT_FALSE(n->tag());
    }
    {
        auto n = NameAddrRef::parse("<tel:+12125551212>;tag=");
        ASSERT_TRUE(n) << n.error();
        // A missing display name is an empty optional, not an empty string. The tag below is the
        // opposite case: present, with nothing in it.
        EXPECT_FALSE(n->display);
        EXPECT_FALSE(n->display_name());
        ASSERT_TRUE(n->uri.opaque());
        EXPECT_EQ(n->tag()->view(), "");  // a tag without a value is empty text
    }
    {  // a URI parameter on an address without angle brackets becomes a header parameter
        auto n = NameAddrRef::parse("sip:carol@chicago.example.com;transport=tcp");
        ASSERT_TRUE(n) << n.error();
        EXPECT_FALSE(n->bracketed);
        EXPECT_EQ(n->uri_text, "sip:carol@chicago.example.com");
        EXPECT_EQ(n->params().get("transport")->view(), "tcp");
        // The URI ends at the first semicolon here, so transport must show up in params() and must
        // not be counted a second time in the URI.
        EXPECT_TRUE(n->uri.sip()->params.empty());
    }
    {  // inside brackets the same parameter stays with the URI, and ? is fine
        auto n = NameAddrRef::parse("<sip:carol@chicago.example.com;transport=tcp?subject=x>;expires=60");
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(n->uri.sip()->params, "transport=tcp");
        EXPECT_EQ(n->uri.sip()->headers, "subject=x");
        // Decimal holds the number and how many digits were written, so "60" gives 60 and 2. The
        // extra parentheses are needed because the preprocessor does not treat braces as grouping
        // and would split the macro arguments at the comma.
        EXPECT_EQ(*n->expires(), (Decimal{60, 2}));
    }
    {  // a fold inside a quoted display name reads as one space
        auto n = NameAddrRef::parse("\"Folded\r\n   Name\" <sip:f@x.example.com>");
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(n->display_name()->view(), "Folded Name");
        auto plain = NameAddrRef::parse("\"Plain\" <sip:f@x.example.com>");
        ASSERT_TRUE(plain);
        // "Plain" stands in the input exactly as it is read, so the result can point there.
        // "Folded Name" does not, because CR, LF and three spaces became one space, and so it
        // needs storage of its own.
        EXPECT_TRUE(plain->display_name()->is_borrowed());
    }
    {  // HT and UTF-8 are allowed inside a quoted string; a comma inside quotes is fine
        // A hex escape in C++ runs on for as long as hex digits follow. These end properly because
        // r and m are not hex digits; a letter from a to f in their place would become part of the
        // escape.
        auto n = NameAddrRef::parse("\"J\xc3\xa9r\xc3\xb4me\tD, x\" <sip:j@x.example.com>");
        ASSERT_TRUE(n) << n.error();
    }
}

TEST(NameAddr, RefusalsWithTheirTexts) {
    // The rows also pin which check speaks first. " ;tag=1" has nothing before the semicolon, so
    // it counts as empty. A backslash before byte 0xC3 is refused with the same text as one before
    // LF. The row with CR, LF and a space has a valid fold inside its quotes, so it fails only for
    // lack of an address in brackets. Port 99999 is above 65535 and makes the whole URI invalid.
    const BadCase cases[] = {
        {"", HeaderError::malformed("empty address")},
        {" ;tag=1", HeaderError::malformed("empty address")},
        {"\"Alice <sip:a@b>", HeaderError::malformed("unterminated quoted string")},
        {"\"Alice\\", HeaderError::malformed("quoted string ends in a backslash")},
        {"\"Al\\\nice\" <sip:a@b>", HeaderError::malformed("CR and LF cannot be escaped")},
        {"\"Al\\\xc3\xa9\" <sip:a@b>", HeaderError::malformed("CR and LF cannot be escaped")},
        {"\"Al\nice\" <sip:a@b>", HeaderError::malformed("bare CR or LF in a quoted string")},
        {"\"Al\rice\" <sip:a@b>", HeaderError::malformed("bare CR or LF in a quoted string")},
        {"\"Al\r\n \" \r\n", HeaderError::malformed("a display name needs angle brackets")},
        {"\"Al\x01\" <sip:a@b>", HeaderError::malformed("control byte in a quoted string")},
        {"\"Al\x7f\" <sip:a@b>", HeaderError::malformed("control byte in a quoted string")},
        {"\"Alice\" sip:a@b", HeaderError::malformed("a display name needs angle brackets")},
        {"Al@ice <sip:a@b>", HeaderError::malformed("display name is neither a token run nor a quoted string")},
        {"sip:a@b,sip:c@d", HeaderError::malformed("an address with a comma or a question mark needs angle brackets")},
        {"sip:a@b?subject=x", HeaderError::malformed("an address with a comma or a question mark needs angle brackets")},
        {"<sip:a@b", HeaderError::malformed("name-addr has no closing >")},
        {"<sip:a@b> x", HeaderError::malformed("trailing bytes after the address")},
        {"<>", HeaderError::malformed("no address")},
        {"< sip:a@b>", HeaderError::malformed("whitespace inside the address")},
        {"<sip:a@b:99999>", HeaderError::malformed("the address is not a URI")},
        {"<sip:a@b\xff>", HeaderError::malformed("the address is not a URI")},
        {"notauri", HeaderError::malformed("the address is not a URI")},
    };
    for (const auto& c : cases) {
        auto r = NameAddrRef::parse(c.value);
        // ASSERT leaves the test at the first row that is wrongly accepted, since error() has no
        // meaning on a successful result. The comparison below uses EXPECT, so one wrong text does
        // not hide the rows after it.
        ASSERT_FALSE(r) << c.value;
        EXPECT_EQ(r.error(), c.want) << c.value << " -> " << r.error();
    }
}

// A qvalue is returned in thousandths, which avoids floating point: 0.5 becomes 500, 0.125 becomes
// 125 and 1 becomes 1000.
TEST(NameAddr, QValuesAndExpires) {
    // An empty error text marks a row that must succeed. In such a row an empty want means that
    // the address has no q at all.
    struct Q { std::string_view param; std::optional<std::uint16_t> want; std::string_view error; };
    // The limits are three decimals and a top value of 1.000, so 1.001 and 0.1234 fail with
    // different texts. "1." passes with no decimals after the dot, but ".5" fails because the
    // leading digit is required. A quoted value is read without its quotes.
    const Q cases[] = {
        {"", std::nullopt, ""}, {";q=0", 0, ""}, {";q=0.5", 500, ""}, {";q=0.125", 125, ""},
        {";q=\"0.25\"", 250, ""}, {";q=1", 1000, ""}, {";q=1.", 1000, ""}, {";q=1.000", 1000, ""},
        {";q=1.001", std::nullopt, "qvalue is at most 1.000"}, {";q=2", std::nullopt, "qvalue is 0 or 1"},
        {";q=0.1234", std::nullopt, "qvalue takes at most three decimals"},
        {";q=0.x", std::nullopt, "qvalue takes at most three decimals"},
        {";q=", std::nullopt, "qvalue is 0 or 1"}, {";q", std::nullopt, "qvalue is 0 or 1"},
        {";q=.5", std::nullopt, "qvalue is 0 or 1"},
    };
    for (const auto& c : cases) {
        // The text is kept in a named string because n may point into it and is still used further
        // down. A temporary passed straight to parse would be gone by then.
        const std::string v = "<sip:a@b.example.com>" + std::string(c.param);
        auto n = NameAddrRef::parse(v);
        // The address must parse even in the rows with a bad q, because the error is expected from
        // q() alone.
        ASSERT_TRUE(n);
        auto q = n->q();
        if (c.error.empty()) {
            ASSERT_TRUE(q) << v;
            // Two layers are at work: q says whether reading succeeded, and *q is an optional that
            // is empty when the parameter is absent.
            EXPECT_EQ(*q, c.want) << v;
        } else {
            ASSERT_FALSE(q) << v;
            EXPECT_EQ(q.error(), HeaderError::malformed(c.error)) << v;
        }
    }
    auto n = NameAddrRef::parse("<sip:a@b>;expires;x=1");
    ASSERT_TRUE(n);
    // The parameter is there but has no value, which is an error. Leaving expires out altogether
    // gives a successful empty result, as checked two lines below.
    EXPECT_EQ(n->expires().error(), HeaderError::malformed("expected digits"));
    EXPECT_EQ(NameAddrRef::parse("<sip:a@b>;expires=soon")->expires().error(), HeaderError::malformed("expected digits"));
    EXPECT_EQ(*NameAddrRef::parse("<sip:a@b>")->expires(), std::nullopt);
    // Eleven digits are well formed, so this is no error. The number is too large to be held and
    // is left empty, while the digit count 11 still tells the caller that something was written.
    EXPECT_EQ(*NameAddrRef::parse("<sip:a@b>;expires=99999999999")->expires(), (Decimal{std::nullopt, 11}));
}

// Brackets matter here because parameters after a bare address belong to the header. In
// "sip:p1.example.com;lr" the lr would leave the URI, and is_loose_route() could not find it
// there.
TEST(Route, NeedsAngleBrackets) {
    auto r = RouteRef::parse("<sip:p1.example.com;lr>");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->uri.sip()->is_loose_route());
    auto bare = RouteRef::parse("sip:p1.example.com;lr");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), HeaderError::malformed("a route entry has to be in angle brackets"));
    // An empty value keeps the general address error; the bracket rule does not replace it.
    EXPECT_EQ(RouteRef::parse("").error(), HeaderError::malformed("empty address"));
}

TEST(Via, AcceptedForms) {
    auto v = ViaRef::parse("SIP/2.0/UDP pc33.atlanta.example.com:5066;branch=z9hG4bK776asdhds;received=192.0.2.1");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->protocol, "SIP");
    EXPECT_EQ(v->version, "2.0");
    EXPECT_EQ(v->transport, "UDP");
    EXPECT_EQ(v->host.kind, UriHost::Name);
    EXPECT_EQ(v->host.name, "pc33.atlanta.example.com");
    EXPECT_EQ(v->port, 5066);
    EXPECT_EQ(v->branch()->view(), "z9hG4bK776asdhds");
    EXPECT_FALSE(v->maddr());
    // A missing rport is a successful result with its own state, so the value is dereferenced and
    // compared with absent().
    EXPECT_EQ(*v->rport(), Rport::absent());

    auto tab = ViaRef::parse("SIP/2.0/TCP\thost.example.com");
    ASSERT_TRUE(tab) << tab.error();
    // The port stays empty when none is written. The view fills in no default such as 5060, so
    // callers can tell the two apart.
    EXPECT_FALSE(tab->port);

    // Whitespace is allowed around the slashes, before the semicolon and around the equals sign,
    // and none of it may end up in the fields.
    auto spaced = ViaRef::parse("SIP  /   2.0  / TCP     spindle.example.com   ;branch  =   z9hG4bK9ikj8");
    ASSERT_TRUE(spaced) << spaced.error();
    EXPECT_EQ(spaced->version, "2.0");
    EXPECT_EQ(spaced->transport, "TCP");
    EXPECT_EQ(spaced->branch()->view(), "z9hG4bK9ikj8");

    // The brackets separate the colons of the address from the one before the port: "9:1" stays in
    // the host, and 6050 after the closing bracket is the port.
    auto v6 = ViaRef::parse("SIP/2.0/UDP [2001:db8::9:1]:6050;branch=z9hG4bKas3-111;maddr=239.1.1.1");
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->host.kind, UriHost::Ipv6);
    EXPECT_EQ(v6->port, 6050);
    EXPECT_EQ(v6->maddr()->view(), "239.1.1.1");

    // Texts are kept as written, not judged.
    auto odd = ViaRef::parse("XYZ/9.9/CARRIER-PIGEON host");
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(odd->transport, "CARRIER-PIGEON");
}

TEST(Via, RefusalsWithTheirTexts) {
    // "SIP/2.0 host" has only one slash, so the transport is missing. In "SIP/2.0/UDPhost:5060" no
    // whitespace ends the transport, which leaves nothing for the sent-by. A port above 65535, an
    // underscore in the host and an unclosed bracket share one text. The byte 0xFF gives
    // not_utf8(), a different error from malformed().
    const BadCase cases[] = {
        {"SIP", HeaderError::malformed("Via has no sent-protocol")},
        {"SIP/2.0 host", HeaderError::malformed("Via has no transport")},
        {"SIP/2.0/ ", HeaderError::malformed("Via has no transport")},
        {"/2.0/UDP host", HeaderError::malformed("Via sent-protocol is incomplete")},
        {"SIP//UDP host", HeaderError::malformed("Via sent-protocol is incomplete")},
        {"SIP/2.0/UDPhost:5060", HeaderError::malformed("Via has no sent-by")},
        {"SIP/2.0/UDP ;branch=1", HeaderError::malformed("Via has no sent-by")},
        {"SIP/2.0/UDP host:99999", HeaderError::malformed("Via sent-by")},
        {"SIP/2.0/UDP bad_host", HeaderError::malformed("Via sent-by")},
        {"SIP/2.0/UDP [2001:db8::1", HeaderError::malformed("Via sent-by")},
        {"SIP/2.\xff/UDP host", HeaderError::not_utf8()},
    };
    for (const auto& c : cases) {
        auto r = ViaRef::parse(c.value);
        ASSERT_FALSE(r) << c.value;
        EXPECT_EQ(r.error(), c.want) << c.value << " -> " << r.error();
    }
}

TEST(Via, Rport) {
    // Rport has three good states: absent, a bare flag and a number. In rows with an error text,
    // want is only a filler and is not compared.
    struct R { std::string_view params; Rport want; std::string_view error; };
    // 65535 is the largest 16-bit value and 65536 the first one refused. A far longer run of
    // digits also counts as not fitting, not as a non-port. Zero is accepted, and the parameter
    // name is matched without regard to case.
    const R cases[] = {
        {"", Rport::absent(), ""},
        {";rport", Rport::flag(), ""},
        {";rport;RPORT=5060", Rport::of(5060), ""},  // the last one wins
        {";rport=0", Rport::of(0), ""},
        {";rport=65535", Rport::of(65535), ""},
        {";rport=65536", {}, "rport does not fit"},
        {";rport=99999999999999", {}, "rport does not fit"},
        {";rport=abc", {}, "rport is not a port"},
        {";rport=", {}, "rport is not a port"},
    };
    for (const auto& c : cases) {
        const std::string v = "SIP/2.0/UDP h" + std::string(c.params);
        auto via = ViaRef::parse(v);
        ASSERT_TRUE(via);
        auto r = via->rport();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << v;
            EXPECT_EQ(*r, c.want) << v;
        } else {
            ASSERT_FALSE(r) << v;
            EXPECT_EQ(r.error(), HeaderError::malformed(c.error)) << v;
        }
    }
}

TEST(EventTest, ParseAndMatch) {
    auto a = EventRef::parse("presence");
    auto b = EventRef::parse(" presence ;foo=bar");
    ASSERT_TRUE(a && b);
    // Parameters other than id play no part in matching, so foo=bar changes nothing, and the
    // spaces around the type are dropped.
    EXPECT_TRUE(a->matches(*b));
    auto id1 = EventRef::parse("refer;id=1");
    auto id01 = EventRef::parse("refer;id=01");
    auto id1q = EventRef::parse("refer;id=\"1\"");
    ASSERT_TRUE(id1 && id01 && id1q);
    // Ids are compared as text and not as numbers, so 1 and 01 differ. Quotes are removed first,
    // which is why the quoted "1" matches on the next line.
    EXPECT_FALSE(id1->matches(*id01));
    EXPECT_TRUE(id1->matches(*id1q));
    EXPECT_FALSE(id1->matches(*EventRef::parse("refer")));
    // The event type is compared with regard to case, unlike the state names in the next test.
    EXPECT_FALSE(a->matches(*EventRef::parse("Presence")));
    auto winfo = EventRef::parse("presence.winfo");
    ASSERT_TRUE(winfo);
    EXPECT_EQ(winfo->event_type, "presence.winfo");
    EXPECT_EQ(EventRef::parse(" ;id=1").error(), HeaderError::malformed("Event names no package"));
    EXPECT_EQ(EventRef::parse("pres ence").error(), HeaderError::malformed("Event is not an event-type"));
    EXPECT_EQ(EventRef::parse("pres/ence").error(), HeaderError::malformed("Event is not an event-type"));
}

TEST(SubscriptionState, StatesAndParameters) {
    auto t = SubscriptionStateRef::parse("Terminated;reason=timeout;expires=abc;retry-after=30");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->state.kind, StateValue::Kind::Terminated);
    EXPECT_EQ(t->reason()->view(), "timeout");
    // Here an unreadable expires gives an empty result. The accessor of the same name on an
    // address reports an error instead.
    EXPECT_FALSE(t->expires());
    EXPECT_EQ(t->retry_after(), (Decimal{30, 2}));
    auto a = SubscriptionStateRef::parse("active;expires=3600");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->state.kind, StateValue::Kind::Active);
    EXPECT_EQ(a->expires(), (Decimal{3600, 4}));
    EXPECT_FALSE(a->reason());
    EXPECT_EQ(SubscriptionStateRef::parse("PENDING")->state.kind, StateValue::Kind::Pending);
    auto other = SubscriptionStateRef::parse("waiting");
    // An unknown state is not refused. It becomes Other and carries its text, so the caller can
    // still see what was sent.
    EXPECT_EQ(other->state, (StateValue{StateValue::Kind::Other, "waiting"}));
    EXPECT_EQ(SubscriptionStateRef::parse(";expires=1").error(), HeaderError::malformed("Subscription-State names no state"));
}

TEST(AuthTest, DigestChallenge) {
    // The value is folded over two lines and has a comma inside the quoted qop. Splitting at plain
    // commas would cut qop in two.
    auto c = ChallengeRef::parse(
        "Digest realm=\"atlanta.example.com\", nonce=\"84f1c1ae6cbe5ua9c8e88dfa3ecm3459\",\r\n"
        "  algorithm=MD5, qop=\"auth,auth-int\", opaque=\"\", stale=FALSE");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->scheme, "Digest");
    // param_raw() finds names without regard to case and returns the value with its quotes;
    // accessors such as opaque() return it without them.
    EXPECT_EQ(c->param_raw("REALM"), "\"atlanta.example.com\"");
    EXPECT_EQ(c->param_raw("algorithm"), "MD5");
    EXPECT_EQ(c->param_raw("qop"), "\"auth,auth-int\"");
    EXPECT_EQ(c->opaque()->view(), "");
    EXPECT_EQ(*c->stale(), false);
    EXPECT_FALSE(c->param_raw("domain"));
    EXPECT_EQ(*ChallengeRef::parse("Digest stale=\"true\"")->stale(), true);
    // An absent stale is an empty optional within a successful result, so it can be told from a
    // plain false, while "yes" is an error.
    EXPECT_EQ(*ChallengeRef::parse("Digest realm=x")->stale(), std::nullopt);
    EXPECT_EQ(ChallengeRef::parse("Digest stale=yes")->stale().error(), HeaderError::malformed("stale is true or false"));

    auto cred = CredentialsRef::parse("Bearer access_token=abc.def");
    ASSERT_TRUE(cred) << cred.error();
    EXPECT_EQ(cred->scheme, "Bearer");
    // RFC 6750's own form: one token68, padding "=" included.
    for (const char* token : {"Bearer eyJhbGciOi.eyJzdWIiOiIx.c2ln", "bearer mF_9.B5f-4.1JqM", "Bearer YWJj+/=="}) {
        auto t = CredentialsRef::parse(token);
        ASSERT_TRUE(t) << token << ": " << t.error();
        // "Bearer " is seven characters long, so params must be all that follows it, with nothing
        // cut from the token or its padding.
        EXPECT_EQ(t->params, std::string_view(token).substr(7));
    }
    // A search stops at the first item without "=".
    EXPECT_EQ(Auth::param_raw("a=1, junk, b=2", "b"), std::nullopt);
}

TEST(AuthTest, RefusalsWithTheirTexts) {
    // The scheme decides whether a lone token is allowed: Basic with one is refused, while Bearer
    // takes it in the test above. "Bearer eyJ.a b" fails because of the second word. A trailing
    // comma leaves an empty last item, which has no value either.
    const BadCase cases[] = {
        {"", HeaderError::malformed("auth scheme is not followed by a parameter")},
        {"  Digest  ", HeaderError::malformed("auth scheme is not followed by a parameter")},
        {"Dig:est realm=x", HeaderError::malformed("auth-scheme is a token")},
        {"Digest realm=x,", HeaderError::malformed("auth parameter needs a value")},
        {"Basic eyJhbGciOi", HeaderError::malformed("auth parameter needs a value")},
        {"Bearer eyJ.a b", HeaderError::malformed("auth parameter needs a value")},
        {"Digest =x", HeaderError::malformed("auth parameter name is a token")},
        {"Digest re alm=x", HeaderError::malformed("auth parameter name is a token")},
        {"Digest realm=a b", HeaderError::malformed("auth parameter value is a token or a quoted string")},
        {"Digest realm=\"a\"b", HeaderError::malformed("auth parameter value is a token or a quoted string")},
    };
    for (const auto& c : cases) {
        auto r = Auth::parse(c.value);
        ASSERT_FALSE(r) << c.value;
        EXPECT_EQ(r.error(), c.want) << c.value << " -> " << r.error();
    }
    EXPECT_TRUE(Auth::parse("Digest realm="));  // an empty value passes
}

}  // namespace
}  // namespace kelvor
