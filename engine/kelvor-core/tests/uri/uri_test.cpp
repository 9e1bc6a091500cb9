/*
 * Checks how SIP and other URIs are parsed, displayed, unescaped, compared and turned into request
 * URIs. Tables of input and expected parts drive three parameterised suites: SIP URIs, schemes
 * left opaque after the colon, and texts that must be refused with a given error. Each of those
 * suites parses the same text twice, as a borrowed UriRef and as an owning Uri, and expects the
 * two to agree. The plain tests after them cover the smaller readers, the parameter and header
 * iterators, the escaping helpers, equivalence and text sharing between copies. A part that is
 * absent and a part that is present but empty are kept apart throughout, which is why the helpers
 * work with optionals.
 */
#include "kelvor-core/msg/uri.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

using namespace kelvor;
using namespace std::string_view_literals;

namespace {

constexpr const char* kNone = nullptr;

// Lifts a table entry into an optional, so null compares as absent. Comparing raw pointers would
// test addresses instead of text, and building a string from null is undefined.
std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }
// Brings a parsed part to the same type as the table side. The text is copied, so the result stays
// valid after the view's source is gone.
std::optional<std::string> opt(std::optional<std::string_view> s) {
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

// Case texts hold quotes, brackets and control bytes; CTest names show them
// with only letters, digits and a few safe marks kept.
std::string safe(std::string_view text) {
    // Works byte by byte, so one multi-byte character becomes several underscores: "caf\xc3\xa9"
    // turns into "caf__".
    std::string out;
    for (char c : text) {
        // Plain range comparisons rather than isalnum, which depends on the locale and is
        // undefined for negative char values such as UTF-8 bytes.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
                    c == ':' || c == '.' || c == '-' || c == '+' || c == '=' || c == '_';
        out += keep ? c : '_';
    }
    return out;
}

// One SIP or SIPS input and the parts it must split into. The user, password, params and headers
// are expected as written, with escapes left in place: "%61lice" stays "%61lice".
struct SipCase {
    const char* text;
    const char* scheme;
    // May contain semicolons: what stands before an at sign is the user part, so "sip:h;a@b" has
    // user "h;a" and host "b", not host "h" with a parameter.
    const char* user;
    const char* password;
    const char* host;  // as displayed
    UriHost::Kind host_kind;
    // Port 0 is a legal value here ("sip:example.com.:0"), so absence needs a number outside 0 to
    // 65535.
    int port;  // -1: none
    // Holds the text between the first semicolon after the host and the question mark, without
    // either mark. Empty both when there are no parameters and when there is nothing after the
    // semicolon.
    const char* params;
    const char* headers;
};

// RFC 3261 section 19.1.3 and 19.1.4 examples, RFC 5118 IPv6 references and a
// few forms of our own.
const SipCase kSipCases[] = {
    {"sip:alice@atlanta.com", "sip", "alice", kNone, "atlanta.com", UriHost::Name, -1, "", ""},
    {"sip:alice:secretword@atlanta.com;transport=tcp", "sip", "alice", "secretword", "atlanta.com", UriHost::Name, -1,
     "transport=tcp", ""},
    {"sips:alice@atlanta.com?subject=project%20x&priority=urgent", "sips", "alice", kNone, "atlanta.com",
     UriHost::Name, -1, "", "subject=project%20x&priority=urgent"},
    {"sip:+1-212-555-1212:1234@gateway.com;user=phone", "sip", "+1-212-555-1212", "1234", "gateway.com",
     UriHost::Name, -1, "user=phone", ""},
    {"sips:1212@gateway.com", "sips", "1212", kNone, "gateway.com", UriHost::Name, -1, "", ""},
    {"sip:alice@192.0.2.4", "sip", "alice", kNone, "192.0.2.4", UriHost::Ipv4, -1, "", ""},
    {"sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com", "sip", kNone, kNone, "atlanta.com", UriHost::Name, -1,
     "method=REGISTER", "to=alice%40atlanta.com"},
    {"sip:alice;day=tuesday@atlanta.com", "sip", "alice;day=tuesday", kNone, "atlanta.com", UriHost::Name, -1, "", ""},
    {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com", "sip", kNone, kNone, "biloxi.com",
     UriHost::Name, -1, "transport=tcp;method=REGISTER", "to=sip:bob%40biloxi.com"},
    {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip", "ALICE", kNone, "AtLanTa.CoM", UriHost::Name, -1, "Transport=udp",
     ""},
    {"sip:%61lice@atlanta.com", "sip", "%61lice", kNone, "atlanta.com", UriHost::Name, -1, "", ""},
    {"sip:j%40s0n:p%3Ass@example.com:5061", "sip", "j%40s0n", "p%3Ass", "example.com", UriHost::Name, 5061, "", ""},
    {"sip:alice:@example.com", "sip", "alice", "", "example.com", UriHost::Name, -1, "", ""},
    {"sip:@example.com", "sip", "", kNone, "example.com", UriHost::Name, -1, "", ""},
    {"sip:bob@biloxi.com:6000;transport=tcp", "sip", "bob", kNone, "biloxi.com", UriHost::Name, 6000, "transport=tcp",
     ""},
    {"sip:example.com.:0", "sip", kNone, kNone, "example.com.", UriHost::Name, 0, "", ""},
    {"sip:1.2.3", "sip", kNone, kNone, "1.2.3", UriHost::Name, -1, "", ""},
    {"sip:256.1.1.1", "sip", kNone, kNone, "256.1.1.1", UriHost::Name, -1, "", ""},
    {"sip:host:65535", "sip", kNone, kNone, "host", UriHost::Name, 65535, "", ""},
    {"sip:[2001:db8::10]:5070", "sip", kNone, kNone, "[2001:db8::10]", UriHost::Ipv6, 5070, "", ""},
    {"sip:[2001:db8:::192.0.2.1]", "sip", kNone, kNone, "[2001:db8::c000:201]", UriHost::Ipv6, -1, "", ""},
    {"sip:[:::192.0.2.1]", "sip", kNone, kNone, "[::c000:201]", UriHost::Ipv6, -1, "", ""},
    {"sip:alice@[2001:DB8:0:0:0:0:0:1];transport=tcp", "sip", "alice", kNone, "[2001:db8::1]", UriHost::Ipv6, -1,
     "transport=tcp", ""},
    {"sip:[::ffff:192.0.2.1]:5060", "sip", kNone, kNone, "[::ffff:192.0.2.1]", UriHost::Ipv6, 5060, "", ""},
    {"sip:[2001:db8::9:1]", "sip", kNone, kNone, "[2001:db8::9:1]", UriHost::Ipv6, -1, "", ""},
    {"sips:[::]", "sips", kNone, kNone, "[::]", UriHost::Ipv6, -1, "", ""},
    {"sip:[1:0:0:2:0:0:0:3]", "sip", kNone, kNone, "[1:0:0:2::3]", UriHost::Ipv6, -1, "", ""},
    {"sip:[1:0:2:3:4:5:6:7]", "sip", kNone, kNone, "[1:0:2:3:4:5:6:7]", UriHost::Ipv6, -1, "", ""},
    {"sip:alice@example.com;lr;maddr=239.255.255.1;;x=", "sip", "alice", kNone, "example.com", UriHost::Name, -1,
     "lr;maddr=239.255.255.1;;x=", ""},
    {"sip:h?", "sip", kNone, kNone, "h", UriHost::Name, -1, "", ""},
    {"sip:h;a@b", "sip", "h;a", kNone, "b", UriHost::Name, -1, "", ""},
    {"sip:caf\xc3\xa9@example.com", "sip", "caf\xc3\xa9", kNone, "example.com", UriHost::Name, -1, "", ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SipCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const SipCase& c, std::ostream* os) { *os << safe(c.text); }

class SipUriTable : public ::testing::TestWithParam<SipCase> {};

// Runs once per table row and compares the borrowed parse with the table, then the owned parse
// with both the table and the borrowed one.
TEST_P(SipUriTable, PartsReadBack) {
    const SipCase& c = GetParam();
    auto parsed = UriRef::parse(std::string_view(c.text));
    // Stops the test here on failure, because the lines below dereference the result. The message
    // is built only when the check fails, which is when error() may be read.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    // Yields null for a scheme other than sip or sips, so the pointer is checked before use.
    const SipUriRef* s = parsed->sip();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->scheme.text(), c.scheme);
    EXPECT_EQ(opt(s->user), opt(c.user));
    EXPECT_EQ(opt(s->password), opt(c.password));
    EXPECT_EQ(s->host.kind, c.host_kind);
    EXPECT_EQ(s->host.to_string(), c.host);
    // Widened to int so that the absent case can be -1, which the 16-bit port cannot express.
    EXPECT_EQ(s->port ? int(*s->port) : -1, c.port);
    EXPECT_EQ(s->params, c.params);
    EXPECT_EQ(s->headers, c.headers);

    // The owned form reads back the same parts over its own copy of the text.
    auto owned = Uri::parse_str(c.text);
    ASSERT_TRUE(owned.has_value());
    // The owned text is the input unchanged, even where display would differ: "SIP:ALICE@..."
    // keeps its capitals here, while to_string() on the parts writes "sip:".
    EXPECT_EQ(owned->text(), c.text);
    auto os = owned->sip();
    ASSERT_TRUE(os.has_value());
    EXPECT_EQ(os->to_string(), s->to_string());
    EXPECT_EQ(opt(os->user), opt(c.user));
    EXPECT_EQ(opt(os->password), opt(c.password));
    EXPECT_EQ(os->host, s->host);
    EXPECT_EQ(os->port, s->port);
    EXPECT_EQ(os->params, c.params);
    EXPECT_EQ(os->headers, c.headers);
    EXPECT_EQ(owned->scheme(), s->scheme);
    // Every view of the owned form points into the owned text, not the input.
    if (os->host.kind == UriHost::Name) {
        // Together the two comparisons place the whole name, from its first byte to one past its
        // last, inside the owned text. A view left pointing at the input would dangle once the
        // input is freed.
        EXPECT_GE(os->host.name.data(), owned->text().data());
        EXPECT_LE(os->host.name.data() + os->host.name.size(), owned->text().data() + owned->text().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc3261AndOwn, SipUriTable, ::testing::ValuesIn(kSipCases));

// One URI whose body is not split further. The scheme column holds what text() returns, so "TEL:"
// is expected as "tel", and rest starts after the first colon: "urn:service:sos" leaves
// "service:sos".
struct OpaqueCase {
    const char* text;
    UriScheme::Kind kind;
    const char* scheme;
    const char* rest;
};

// RFC 3966 tel URIs and other schemes stay unparsed after the colon.
const OpaqueCase kOpaqueCases[] = {
    {"tel:+1-201-555-0123", UriScheme::Tel, "tel", "+1-201-555-0123"},
    {"tel:7042;phone-context=example.com", UriScheme::Tel, "tel", "7042;phone-context=example.com"},
    {"tel:863-1234;phone-context=+1-914-555", UriScheme::Tel, "tel", "863-1234;phone-context=+1-914-555"},
    {"TEL:+358-555-1234567;postd=pp22", UriScheme::Tel, "tel", "+358-555-1234567;postd=pp22"},
    {"tel:", UriScheme::Tel, "tel", ""},
    {"urn:service:sos", UriScheme::Other, "urn", "service:sos"},
    {"mailto:alice@example.com", UriScheme::Other, "mailto", "alice@example.com"},
    {"9x+.-:anything[]", UriScheme::Other, "9x+.-", "anything[]"},
};

void PrintTo(const OpaqueCase& c, std::ostream* os) { *os << safe(c.text); }

class OpaqueUriTable : public ::testing::TestWithParam<OpaqueCase> {};

// Checks that such URIs come back through opaque() and not through sip(), in both the borrowed and
// the owned form.
TEST_P(OpaqueUriTable, SchemeAndRest) {
    const OpaqueCase& c = GetParam();
    auto parsed = UriRef::parse_str(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    const OpaqueUriRef* o = parsed->opaque();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->scheme.kind, c.kind);
    EXPECT_EQ(o->scheme.text(), c.scheme);
    EXPECT_EQ(o->rest, c.rest);
    // The borrowed form is put together from its parts, so "TEL:+358-555-1234567;postd=pp22"
    // displays with a lower-case "tel:".
    EXPECT_EQ(parsed->to_string(), std::string(c.scheme) + ":" + c.rest);

    auto owned = Uri::parse_str(c.text);
    ASSERT_TRUE(owned.has_value());
    EXPECT_FALSE(owned->sip().has_value());
    EXPECT_EQ(owned->scheme().kind, c.kind);
    EXPECT_EQ(owned->scheme().text(), c.scheme);
    // Builds a borrowed view over the owned text, so owned has to outlive back.
    auto back = owned->as_uri_ref();
    ASSERT_NE(back.opaque(), nullptr);
    EXPECT_EQ(back.opaque()->rest, c.rest);
    // Unlike the borrowed form above, the owned form returns the text as it was given, so "TEL:"
    // stays in capitals here.
    EXPECT_EQ(owned->to_string(), c.text);
}

INSTANTIATE_TEST_SUITE_P(TelAndOther, OpaqueUriTable, ::testing::ValuesIn(kOpaqueCases));

// One text that must not parse, with the error that must come back.
struct BadCase {
    std::string_view text;
    UriError error;
};

const BadCase kBadCases[] = {
    {"", UriError::BadScheme},
    {"alice@example.com", UriError::BadScheme},
    {":alice@example.com", UriError::BadScheme},
    {"si_p:alice@example.com", UriError::BadScheme},
    {"sip alice@example.com", UriError::IllegalByte},
    {"sip:alice@example.com ", UriError::IllegalByte},
    {"<sip:alice@example.com>", UriError::IllegalByte},
    {"sip:al\"ice@example.com", UriError::IllegalByte},
    {"sip:alice@exa\tmple.com", UriError::IllegalByte},
    {"sip:alice@example.com\x7f", UriError::IllegalByte},
    {"sip:alice@example.com\r\n", UriError::IllegalByte},
    {"tel:+1 201", UriError::IllegalByte},
    {"sip:", UriError::NoHost},
    {"sip:alice@", UriError::NoHost},
    {"sip::5060", UriError::NoHost},
    {"sip:alice@:5060;lr", UriError::NoHost},
    {"sip:;lr", UriError::NoHost},
    {"sip:-bad.example.com", UriError::BadHost},
    {"sip:bad-.example.com", UriError::BadHost},
    {"sip:a..b", UriError::BadHost},
    {"sip:.", UriError::BadHost},
    {"sip:example.com..", UriError::BadHost},
    {"sip:exa_mple.com", UriError::BadHost},
    {"sip:2001:db8::1", UriError::BadHost},
    {"sip:[]", UriError::BadHost},
    {"sip:[2001:db8::g]", UriError::BadHost},
    {"sip:[fe80::1%25eth0]", UriError::BadHost},
    {"sip:[1:2:3:4:5:6:7:8:9]", UriError::BadHost},
    {"sip:[1:2:3:4:5:6:7:8::]", UriError::BadHost},
    {"sip:[1::2::3]", UriError::BadHost},
    {"sip:[1:2:3:4:5:6:::1.2.3.4]", UriError::BadHost},
    {"sip:[2001:db8:::300.0.2.1]", UriError::BadHost},
    {"sip:[12345::1]", UriError::BadHost},
    {"sip:[2001:db8::10:5070", UriError::UnclosedIpv6},
    {"sip:alice@[::1", UriError::UnclosedIpv6},
    {"sip:example.com:", UriError::BadPort},
    {"sip:example.com:65536", UriError::BadPort},
    {"sip:example.com:99999999999999999999", UriError::BadPort},
    {"sip:example.com:+5060", UriError::BadPort},
    {"sip:example.com:5060x", UriError::BadPort},
    {"sip:[::1]5060", UriError::BadPort},
    {"sip:[::1]:", UriError::BadPort},
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << safe(c.text); }

class BadUriTable : public ::testing::TestWithParam<BadCase> {};

// The borrowed and the owned parser must refuse the text for the same reason, so a caller can
// switch between them without handling different errors.
TEST_P(BadUriTable, RefusedWithTheRightError) {
    const BadCase& c = GetParam();
    auto parsed = UriRef::parse(c.text);
    // The streamed text is evaluated only if the parse wrongly succeeded, so dereferencing the
    // result there is valid.
    ASSERT_FALSE(parsed.has_value()) << c.text << " parsed as " << parsed->to_string();
    EXPECT_EQ(parsed.error(), c.error) << c.text << ": " << parsed.error().message();
    auto owned = Uri::parse(c.text);
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Refusals, BadUriTable, ::testing::ValuesIn(kBadCases));

// Pins the exact wording, so a change to a message has to be made here as well.
TEST(UriError, Sentences) {
    const std::pair<UriError, std::string_view> cases[] = {
        {UriError::BadScheme, "missing or malformed scheme"},
        {UriError::NoHost, "no host"},
        {UriError::BadHost, "malformed host"},
        {UriError::BadPort, "malformed port"},
        {UriError::UnclosedIpv6, "unclosed IPv6 reference"},
        {UriError::NotUtf8, "not UTF-8"},
        {UriError::NotSip, "not a sip: or sips: URI"},
        {UriError::TooLong, "URI too long to keep"},
        {UriError::IllegalByte, "a space, a control byte, or a quote or angle bracket, unescaped"},
    };
    for (const auto& [e, sentence] : cases) EXPECT_EQ(e.message(), sentence);
}

TEST(UriParse, BytesMustBeUtf8) {
    // One row for each way of being malformed: a byte that never occurs in UTF-8, a lead byte
    // without its continuation, an overlong slash, an encoded surrogate (U+D800), and a value just
    // past the last code point (U+110000).
    const std::string_view bad[] = {"sip:\xff@example.com", "sip:caf\xc3@example.com", "sip:\xc0\xaf@h",
                                    "sip:\xed\xa0\x80@h", "sip:\xf4\x90\x80\x80@h"};
    for (auto text : bad) {
        EXPECT_EQ(UriRef::parse(text).error(), UriError::NotUtf8);
        EXPECT_EQ(Uri::parse(text).error(), UriError::NotUtf8);
        // The byte-span overload must apply the same check. Viewing char data as unsigned bytes
        // through this cast is allowed by the aliasing rules.
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        EXPECT_EQ(UriRef::parse(bytes).error(), UriError::NotUtf8);
    }
    // The UTF-8 check comes before the byte check.
    EXPECT_EQ(UriRef::parse("sip:\xff alice"sv).error(), UriError::NotUtf8);
    // A well-formed four-byte character is accepted in the user part without being escaped.
    EXPECT_TRUE(UriRef::parse("sip:\xf0\x9f\x93\x9e@example.com"sv).has_value());
}

// This entry point takes a scheme that has already been split off and only the text behind the
// colon. It refuses a scheme that is not sip or sips before the rest can be of use.
TEST(UriParse, AfterSchemeNeedsSip) {
    EXPECT_EQ(SipUriRef::parse_after_scheme(UriScheme::tel(), "alice@example.com").error(), UriError::NotSip);
    auto s = SipUriRef::parse_after_scheme(UriScheme::sips(), "alice@example.com:5061");
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->is_sips());
    EXPECT_EQ(s->port, 5061);
}

// Splitting keeps the scheme as written, and classifying ignores case. The whole word must match:
// "sipx" starts with "sip" but is still Other and keeps its own name.
TEST(UriParse, SchemeSplitAndClassify) {
    auto split = uri::split_scheme("Sips:alice@x");
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first, "Sips");
    EXPECT_EQ(split->second, "alice@x");
    EXPECT_EQ(uri::classify_scheme("SiPs").kind, UriScheme::Sips);
    EXPECT_EQ(uri::classify_scheme("TeL").kind, UriScheme::Tel);
    EXPECT_EQ(uri::classify_scheme("sipx").kind, UriScheme::Other);
    EXPECT_EQ(uri::classify_scheme("sipx").text(), "sipx");
    // Other schemes also compare without regard to case, which equivalence of "urn:" and "URN:"
    // relies on.
    EXPECT_EQ(UriScheme::other_named("URN"), UriScheme::other_named("urn"));
    EXPECT_NE(UriScheme::sip(), UriScheme::sips());
}

// Via sent-by uses the same reader, where whitespace may surround the parts.
TEST(HostPort, WhitespaceAndForms) {
    struct Case {
        std::string_view text;
        const char* host;
        int port;
    };
    // Whitespace is accepted at both ends and on either side of the colon, including tabs, line
    // ends and, in "host:\f7", a form feed before the 7.
    const Case ok[] = {
        {" pc33.atlanta.com ", "pc33.atlanta.com", -1},
        {"pc33.atlanta.com \t: 5060\r\n", "pc33.atlanta.com", 5060},
        {"192.0.2.1:5060", "192.0.2.1", 5060},
        {"\t[2001:db8::1]:5061 ", "[2001:db8::1]", 5061},
        {"host:\f7", "host", 7},
        {"01.2.3.4", "01.2.3.4", -1},  // a leading zero keeps it from being an address
    };
    for (const auto& c : ok) {
        auto hp = uri::parse_hostport(c.text);
        ASSERT_TRUE(hp.has_value()) << c.text;
        EXPECT_EQ(hp->host.to_string(), c.host);
        EXPECT_EQ(hp->port ? int(*hp->port) : -1, c.port) << c.text;
    }
    EXPECT_EQ(uri::parse_hostport(" \t ").error(), UriError::NoHost);
    EXPECT_EQ(uri::parse_hostport(" : 5060").error(), UriError::NoHost);
    // A colon promises a port, so whitespace alone after it is an error and does not count as no
    // port. In the next check whitespace splits the digits, and "5 0" is not read as 50.
    EXPECT_EQ(uri::parse_hostport("host: ").error(), UriError::BadPort);
    EXPECT_EQ(uri::parse_hostport("host:5 0").error(), UriError::BadPort);
    EXPECT_EQ(uri::parse_hostport("192.0.2.1").value().host.kind, UriHost::Ipv4);
    EXPECT_EQ(uri::parse_hostport("192.0.2.1").value().host.ipv4_bytes(), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
}

// Splits on semicolons, then on the first equals sign only, so "maddr=a=b" has the value "a=b".
TEST(UriParams, IteratorPieces) {
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    UriParamIter it("lr;transport=tcp;x=;;maddr=a=b;");
    while (auto p = it.next()) got.emplace_back(std::string(p->name), opt(p->value));
    // The doubled semicolon gives a piece with an empty name, but the one at the very end gives
    // none. "lr" has no value, whereas "x=" has an empty one.
    const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
        {"lr", std::nullopt}, {"transport", "tcp"}, {"x", ""}, {"", std::nullopt}, {"maddr", "a=b"}};
    EXPECT_EQ(got, want);
    EXPECT_FALSE(UriParamIter("").next().has_value());
}

TEST(UriParams, Lookups) {
    auto u = UriRef::parse_str("sip:proxy.example.com;LR=on;MADDR=239.255.255.1;maddr=10.0.0.1;Transport=TLS");
    ASSERT_TRUE(u.has_value());
    const SipUriRef& s = *u->sip();
    EXPECT_TRUE(s.is_loose_route());
    EXPECT_EQ(s.maddr(), "239.255.255.1");
    EXPECT_TRUE(s.has_param("transport"));
    EXPECT_FALSE(s.has_param("trans"));
    // The name asked for is taken literally. "%6cr" would decode to "lr", but it does not find the
    // LR parameter.
    EXPECT_FALSE(s.has_param("%6cr"));

    auto bare = UriRef::parse_str("sip:h;maddr;x").value();
    // A bare maddr gives an empty value, and a missing one gives no value, as the last check
    // shows. Callers have to tell the two apart.
    EXPECT_EQ(bare.sip()->maddr(), "");
    EXPECT_FALSE(bare.sip()->is_loose_route());
    // The name has to match in full, so a longer name that begins with "lr" does not count.
    EXPECT_FALSE(UriRef::parse_str("sip:h;lrx").value().sip()->is_loose_route());
    EXPECT_FALSE(UriRef::parse_str("sip:h").value().sip()->maddr().has_value());
}

// Works like the parameter iterator with ampersands between pieces, except that a header without
// an equals sign has an empty value rather than none, as "flag" shows. Escapes are not decoded.
TEST(UriHeaders, IteratorPieces) {
    std::vector<std::pair<std::string, std::string>> got;
    UriHeaderIter it("subject=project%20x&priority=urgent&to=a=b&flag");
    while (auto h = it.next()) got.emplace_back(std::string(h->name), std::string(h->value));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"subject", "project%20x"}, {"priority", "urgent"}, {"to", "a=b"}, {"flag", ""}};
    EXPECT_EQ(got, want);
    EXPECT_FALSE(UriHeaderIter("").next().has_value());
}

TEST(UriDisplay, SipAndOpaque) {
    // Display lowers the sip, sips and tel schemes and rewrites IPv6 addresses, but leaves user,
    // host name and other schemes as written. An empty password keeps its colon, while empty
    // parameters and headers lose their marks, so "sip:h;?" becomes "sip:h".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"SIP:Alice@[2001:DB8:0::1]:5060;lr?h=v", "sip:Alice@[2001:db8::1]:5060;lr?h=v"},
        {"sips:a:b@EXAMPLE.com;x", "sips:a:b@EXAMPLE.com;x"},
        {"sip:a:@h", "sip:a:@h"},
        {"sip:h;?", "sip:h"},
        {"sip:[2001:db8:::192.0.2.1]", "sip:[2001:db8::c000:201]"},
        {"Tel:+1-201-555-0123", "tel:+1-201-555-0123"},
        {"URN:service:sos", "URN:service:sos"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(UriRef::parse_str(in).value().to_string(), out);
}

TEST(Escaping, Unescape) {
    auto plain = uri::unescape("alice");
    // With nothing to decode, the result refers to the input and makes no copy, so the input must
    // outlive it.
    EXPECT_TRUE(plain.borrowed());
    EXPECT_EQ(plain.text(), "alice");
    EXPECT_EQ(uri::unescape("%61lice%2B1%2b").text(), "alice+1+");
    // Malformed escapes pass through unchanged instead of failing: "%zz" is not hex, and "%4%" and
    // the final "%" are too short.
    EXPECT_EQ(uri::unescape("%zz%4%").text(), "%zz%4%");
    // The expected string needs its explicit length of 3, since a plain literal would end at the
    // NUL that "%00" decodes to.
    EXPECT_EQ(uri::unescape("a%00b").text(), std::string("a\0b", 3));
    EXPECT_FALSE(uri::unescape("%41").borrowed());
}

// The form used for comparing decodes only escapes of unreserved characters. Others stay escaped
// with upper-case hex, so "%3b" becomes "%3B" and never equals a plain ";". A stray percent sign
// becomes "%25".
TEST(Escaping, ComparisonForm) {
    EXPECT_EQ(uri::decode_unreserved("%61lice"), "alice");
    EXPECT_EQ(uri::decode_unreserved("%3b%3B;"), "%3B%3B;");
    EXPECT_EQ(uri::decode_unreserved("100%"), "100%25");
    EXPECT_EQ(uri::decode_unreserved("%4"), "%254");
    EXPECT_EQ(uri::decode_unreserved("%7e%2D%5f"), "~-_");
    EXPECT_TRUE(uri::text_matches("%61lice", "alice", false));
    EXPECT_TRUE(uri::text_matches("%3b", "%3B", false));
    EXPECT_FALSE(uri::text_matches("%3b", ";", false));
    EXPECT_FALSE(uri::text_matches("Alice", "alice", false));
    // The last argument set to true ignores letter case; with false, as above, "Alice" and "alice"
    // differ.
    EXPECT_TRUE(uri::text_matches("TCP", "tcp", true));
    // Both sides end up as "100%25": the left has its stray percent sign escaped, and the right
    // already holds an escape that is kept.
    EXPECT_TRUE(uri::text_matches("100%", "100%25", false));
}

// Two URIs to compare. The table a pair stands in says whether they must be equivalent.
struct PairCase {
    const char* a;
    const char* b;
};

// RFC 3261 section 19.1.4: the pairs listed as equivalent.
const PairCase kEquivalent[] = {
    {"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp"},
    {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5"},
    {"sip:carol@chicago.com", "sip:carol@chicago.com;security=on"},
    {"sip:carol@chicago.com;newparam=5", "sip:carol@chicago.com;security=on"},
    {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
     "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com"},
    {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
     "sip:alice@atlanta.com?priority=urgent&subject=project%20x"},
    // Our own: case-blind scheme and parameter names, escaped parameter names,
    // addresses by value, a bare parameter against an empty value.
    {"SIP:alice@example.com", "sip:alice@example.com"},
    {"sip:alice@example.com;%6Cr", "sip:alice@example.com;LR="},
    {"sip:[2001:db8::1]:5060", "sip:[2001:DB8:0:0::1]:5060"},
    {"sip:[2001:db8:::192.0.2.1]", "sip:[2001:db8::c000:201]"},
    {"sip:alice@example.com?Subject=a&subject=b", "sip:alice@example.com?subject=a&SUBJECT=b"},
    {"sip:alice@example.com?%73ubject=%61", "sip:alice@example.com?subject=a"},
    {"tel:+1-201-555-0123", "TEL:+1-201-555-0123"},
    {"urn:service:sos", "URN:service:sos"},
    // A repeated parameter pairs occurrence by occurrence: a URI matches itself.
    {"sip:alice@example.com;transport=tcp;transport=udp", "sip:alice@example.com;transport=tcp;transport=udp"},
    {"sip:alice@example.com;x=1;x=2", "sip:alice@example.com;X=1;x=2"},
};

// RFC 3261 section 19.1.4: the pairs listed as not equivalent, and our own.
const PairCase kNotEquivalent[] = {
    {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP"},
    {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060"},
    {"sip:bob@biloxi.com", "sip:bob@biloxi.com;transport=udp"},
    {"sip:bob@biloxi.com", "sip:bob@biloxi.com:6000;transport=tcp"},
    {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting"},
    {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4"},
    {"sip:carol@chicago.com;security=on", "sip:carol@chicago.com;security=off"},
    {"sip:alice@example.com", "sips:alice@example.com"},
    {"sip:alice@example.com", "tel:alice@example.com"},
    {"sip:alice@example.com", "sip:alice@example.com."},
    {"sip:alice@example.com", "sip:alice:@example.com"},
    {"sip:alice:pw@example.com", "sip:alice:PW@example.com"},
    {"sip:example.com", "sip:@example.com"},
    {"sip:alice@example.com;user=phone", "sip:alice@example.com"},
    {"sip:alice@example.com;ttl=1", "sip:alice@example.com"},
    {"sip:alice@example.com;method=INVITE", "sip:alice@example.com"},
    {"sip:alice@example.com;maddr=10.0.0.1", "sip:alice@example.com"},
    {"sip:alice@example.com;%75ser=phone", "sip:alice@example.com"},
    {"sip:a%3bb@example.com", "sip:a;b@example.com"},
    {"sip:alice@example.com?subject=a&subject=b", "sip:alice@example.com?subject=b&subject=a"},
    {"sip:alice@example.com?subject=a&subject=a", "sip:alice@example.com?subject=a"},
    {"sip:alice@example.com?subject=A", "sip:alice@example.com?subject=a"},
    {"sip:192.0.2.1", "sip:[::ffff:192.0.2.1]"},
    {"tel:+1-201-555-0123", "tel:+12015550123"},
    {"tel:%2B1", "tel:+1"},
    {"sip:alice@example.com;transport=tcp;transport=udp", "sip:alice@example.com;transport=udp;transport=tcp"},
};

// Compares each pair in both directions, because a parameter or header that only one side has must
// be noticed whichever side it is on.
TEST(UriEquivalence, Rfc3261PairsAndOwn) {
    for (const auto& c : kEquivalent) {
        auto a = Uri::parse_str(c.a).value();
        auto b = Uri::parse_str(c.b).value();
        EXPECT_TRUE(a.equivalent(b)) << c.a << " vs " << c.b;
        EXPECT_TRUE(b.equivalent(a)) << c.b << " vs " << c.a;
    }
    // A parameter on one side only is ignored in pairs such as newparam=5 against security=on, but
    // not if it is user, ttl, method, maddr or transport. The name is decoded first, so
    // "%75ser=phone" counts as user. Headers have to be present on both sides. A tel URI is
    // compared without decoding, so "%2B1" differs from "+1".
    for (const auto& c : kNotEquivalent) {
        auto a = Uri::parse_str(c.a).value();
        auto b = Uri::parse_str(c.b).value();
        EXPECT_FALSE(a.equivalent(b)) << c.a << " vs " << c.b;
        EXPECT_FALSE(b.equivalent(a)) << c.b << " vs " << c.a;
    }
}

// The request form drops the method parameter and the headers and keeps the port and the other
// parameters.
TEST(UriOwned, RequestUriForm) {
    auto u = Uri::parse_str("sip:alice@example.com:5070;method=INVITE;lr?subject=x").value();
    auto r = u.as_request_uri();
    EXPECT_EQ(r.text(), "sip:alice@example.com:5070;lr");
    // Something was removed, so the result needs text of its own, and the original is left as it
    // was.
    EXPECT_FALSE(r.shares_text_with(u));
    ASSERT_TRUE(r.sip().has_value());
    EXPECT_TRUE(r.sip()->is_loose_route());

    auto lr = Uri::parse_str("sip:alice@example.com;lr").value();
    auto same = lr.as_request_uri();
    EXPECT_EQ(same.text(), lr.text());
    // With nothing to drop, no new text is built and both objects refer to the same one.
    EXPECT_TRUE(same.shares_text_with(lr));

    // The method name is matched without regard to case. Since the text is rebuilt, the scheme and
    // IPv6 address come out in display form, while "x=" keeps its equals sign and "y" stays bare.
    EXPECT_EQ(Uri::parse_str("SIPS:Bob:pw@[2001:DB8::1];METHOD=REGISTER;x=;y").value().as_request_uri().text(),
              "sips:Bob:pw@[2001:db8::1];x=;y");
    EXPECT_EQ(Uri::parse_str("sip:h?a=b").value().as_request_uri().text(), "sip:h");

    // "method" has no meaning outside sip and sips, so a tel URI comes back untouched.
    auto tel = Uri::parse_str("tel:+1-201-555-0123;method=x").value();
    EXPECT_TRUE(tel.as_request_uri().shares_text_with(tel));
}

TEST(UriOwned, RenderedAndAnonymous) {
    // Takes text without requiring it to parse. What is not a URI is kept whole as the opaque rest
    // under a nameless scheme, so it still prints as given.
    auto odd = Uri::from_rendered("not a uri");
    EXPECT_EQ(odd.to_string(), "not a uri");
    EXPECT_EQ(odd.scheme().kind, UriScheme::Other);
    EXPECT_EQ(odd.scheme().text(), "");
    ASSERT_NE(odd.as_uri_ref().opaque(), nullptr);
    EXPECT_EQ(odd.as_uri_ref().opaque()->rest, "not a uri");
    EXPECT_FALSE(odd.sip().has_value());

    auto anon = Uri::anonymous();
    EXPECT_EQ(anon.text(), "sip:anonymous@anonymous.invalid");
    ASSERT_TRUE(anon.sip().has_value());
    EXPECT_EQ(anon.sip()->user, "anonymous");
    EXPECT_EQ(anon.sip()->host.name, "anonymous.invalid");

    // Copying shares the text instead of duplicating it.
    auto copy = anon;
    EXPECT_TRUE(copy.shares_text_with(anon));
    EXPECT_EQ(copy, anon);
}

TEST(UriOwned, Debug) {
    EXPECT_EQ(Uri::parse_str("sip:a@b").value().debug(), "Uri(\"sip:a@b\")");
    EXPECT_EQ(Uri::from_rendered("a\"b\\c\nd\x01").debug(), "Uri(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

// Parts can be taken only relative to the text that the views point into. The copy has equal
// content but its own storage, so offsets worked out against it would be meaningless.
TEST(UriOwned, PartsOfForeignViewsRefused) {
    std::string text = "sip:alice@example.com";
    auto u = UriRef::parse_str(text).value();
    std::string other = text;
    EXPECT_FALSE(uri::Parts::of(u, other).has_value());
    EXPECT_TRUE(uri::Parts::of(u, text).has_value());
}

}  // namespace
