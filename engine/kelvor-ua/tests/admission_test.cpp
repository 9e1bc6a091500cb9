// Application header fields, body admission and the addresses this end advertises.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-ua/admission.hpp"
#include "kelvor-ua/headers.hpp"

namespace kelvor::ua {
namespace {

using testing::Parsed;
using testing::SipRequest;
using testing::uri;
using testing::v4;

// The name is judged before the value, so "Bad Name" with a line feed in its value is reported as
// a bad name. Names match without regard to case and in their compact forms, and the refusal gives
// the full name: "i" comes back as Call-ID, "m" as Contact. What is refused depends on the
// request: Supported is allowed on REGISTER but not on a call, Expires the other way round.
TEST(HeadersForCheck, RefusalsByKind) {
    using R = HeaderRefused;
    const struct {
        HeadersFor kind;
        // The offset in a control byte refusal counts from the start of the value, so "12345\n"
        // gives 5. Tab and bytes from 0x80 up pass. The value with a NUL is built with an explicit
        // length, as a view made from the bare literal would stop at the NUL and hide it.
        std::string_view name;
        std::string_view value;
        std::optional<R> refused;
    } cases[] = {
        {HeadersFor::call(), "X-Line", "7\tok\x80", std::nullopt},
        {HeadersFor::call(), "i", "x", R::written_by_the_stack("Call-ID")},
        {HeadersFor::register_(), "Call-ID", "x", R::written_by_the_stack("Call-ID")},
        {HeadersFor::call(), "X-Bad", "12345\nInjected: yes", R::control_byte(5)},
        {HeadersFor::call(), "X-Bad", std::string_view("ab\0c", 4), R::control_byte(2)},
        {HeadersFor::call(), "X-Bad", "del\x7f", R::control_byte(3)},
        {HeadersFor::call(), "Bad Name", "x\n", R::not_a_name()},
        {HeadersFor::call(), "", "x", R::not_a_name()},
        {HeadersFor::register_(), "Supported", "gruu", std::nullopt},
        {HeadersFor::call(), "Supported", "gruu", R::written_by_the_stack("Supported")},
        {HeadersFor::call(), "Expires", "60", std::nullopt},
        {HeadersFor::register_(), "Expires", "60", R::written_by_the_stack("Expires")},
        {HeadersFor::register_(), "proxy-authorization", "x", R::written_by_the_stack("Proxy-Authorization")},
        {HeadersFor::call(), "Session-Expires", "90", R::written_by_the_stack("Session-Expires")},
        {HeadersFor::register_(), "Session-Expires", "90", std::nullopt},
        {HeadersFor::register_(), "m", "<sip:x>", R::written_by_the_stack("Contact")},
        {HeadersFor::call(), "User-Agent", "phone", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = c.kind.check(c.name, c.value);
        if (c.refused) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.refused) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name;
        }
    }
}

TEST(BodyRefusal, The415Table) {
    const std::string sdp = "v=0\no=- 1 1 IN IP4 198.51.100.7\ns=-\nt=0 0\n";
    const std::string multipart_ok =
        "--b\nContent-Type: application/sdp\n\n" + sdp + "\n--b\nContent-Type: application/isup;version=itu-t92+\n\nxx\n--b--\n";
    // Differs from the accepted body only in the ISUP version, so the refusal it meets comes from
    // that one part: a single part that is not understood refuses the whole multipart.
    const std::string multipart_ansi =
        "--b\nContent-Type: application/sdp\n\n" + sdp + "\n--b\nContent-Type: application/isup;version=ansi00\n\nxx\n--b--\n";
    const std::string accept = "application/sdp, application/isup, multipart/mixed";
    // An empty body is never refused, whatever its Content-Type says. A coding other than
    // identity, even listed after identity, is answered with Accept-Encoding; an unsuitable type
    // with Accept. Handling marked optional in Content-Disposition lifts either refusal, in any
    // letter case, but not when the word is quoted. ISUP passes without a version and is refused
    // for version ansi00 or base ttc.
    const struct {
        std::string_view name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string type;
        std::string body;
        std::optional<std::pair<std::string, std::string>> refusal;  // header name and value of the 415
    } cases[] = {
        {"BYE without body", "BYE", {{"Content-Type", "text/plain"}}, "", "", std::nullopt},
        {"SDP", "INVITE", {}, "application/sdp", sdp, std::nullopt},
        {"SDP with gzip", "INVITE", {{"Content-Encoding", "gzip"}}, "application/sdp", sdp,
         std::pair{std::string("Accept-Encoding"), std::string("identity")}},
        {"SDP with identity, gzip", "INVITE", {{"Content-Encoding", " identity , gzip"}}, "application/sdp", sdp,
         std::pair{std::string("Accept-Encoding"), std::string("identity")}},
        {"SDP with identity", "INVITE", {{"Content-Encoding", "IDENTITY"}}, "application/sdp", sdp, std::nullopt},
        {"optional gzip", "INVITE",
         {{"Content-Encoding", "gzip"}, {"Content-Disposition", "session;handling=optional"}}, "application/sdp", sdp,
         std::nullopt},
        {"quoted optional does not count", "INVITE", {{"Content-Disposition", "render;handling=\"optional\""}},
         "text/plain", "hi", std::pair{std::string("Accept"), accept}},
        {"plain text", "INVITE", {}, "text/plain", "hi", std::pair{std::string("Accept"), accept}},
        {"plain text, optional", "MESSAGE", {{"Content-Disposition", "render;HANDLING=Optional"}}, "text/plain", "hi",
         std::nullopt},
        {"two content types", "INVITE", {{"Content-Type", "application/sdp"}}, "application/sdp", sdp,
         std::pair{std::string("Accept"), accept}},
        {"no content type", "INVITE", {}, "", "body", std::pair{std::string("Accept"), accept}},
        {"isup itu", "INVITE", {}, "application/isup;version=itu-t92+", "xx", std::nullopt},
        {"isup without version", "INVITE", {}, "application/isup", "xx", std::nullopt},
        {"isup ansi", "INVITE", {}, "application/isup;version=ansi00", "xx", std::pair{std::string("Accept"), accept}},
        {"isup ttc by base", "INVITE", {}, "application/isup;base=ttc", "xx", std::pair{std::string("Accept"), accept}},
        {"multipart understood", "INVITE", {}, "multipart/mixed;boundary=b", multipart_ok, std::nullopt},
        {"multipart with ansi part", "INVITE", {}, "multipart/mixed;boundary=b", multipart_ansi,
         std::pair{std::string("Accept"), accept}},
        {"multipart unreadable", "INVITE", {}, "multipart/mixed;boundary=zz", "no parts here",
         std::pair{std::string("Accept"), accept}},
    };
    for (const auto& c : cases) {
        SipRequest r;
        r.method = c.method;
        // The "two content types" case relies on this list adding a Content-Type beside the one
        // set through content_type, so that the message carries the field twice.
        r.headers = c.headers;
        r.content_type = c.type;
        r.body = c.body;
        Parsed p(r.text());
        auto refusal = admission::body_refusal(p.raw);
        // Stops the test on a mismatch, since the lines below read the expected pair and would
        // otherwise reach into an empty optional.
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << c.name;
        if (!refusal) continue;
        EXPECT_EQ(refusal->status.code, 415) << c.name;
        // The answer carries just one field, so a body refused for its coding does not list the
        // accepted types as well.
        ASSERT_EQ(refusal->headers.size(), 1u) << c.name;
        EXPECT_EQ(refusal->headers[0].name, c.refusal->first) << c.name;
        EXPECT_EQ(refusal->headers[0].value, c.refusal->second) << c.name;
    }
}

TEST(Advertise, ContactAddresses) {
    SocketAddr v6_peer;
    v6_peer.ip = *IpAddr::parse("2001:db8::5");
    v6_peer.port = 5060;
    const struct {
        std::string_view contact;
        SocketAddr peer;
        // The address the error should name, or empty when the Contact is accepted.
        std::optional<std::string_view> advertised;
    } cases[] = {
        {"sip:a@127.0.0.1", v4(203, 0, 113, 5, 5060), "127.0.0.1"},
        {"sip:a@127.0.0.1", v4(127, 0, 0, 1, 5060), std::nullopt},
        {"sip:a@127.9.9.9", v4(127, 0, 0, 1, 5060), std::nullopt},
        {"sip:a@0.0.0.0", v4(127, 0, 0, 1, 5060), "0.0.0.0"},
        {"sip:a@[::]", v6_peer, "::"},
        {"sip:a@[::1]", v6_peer, "::1"},
        {"sip:a@[::ffff:127.0.0.1]", v6_peer, "::ffff:127.0.0.1"},
        {"sip:a@pbx.example.org", v4(203, 0, 113, 5, 5060), std::nullopt},
        {"sip:a@192.0.2.10", v4(203, 0, 113, 5, 5060), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = advertise::check_contact(uri(c.contact), c.peer);
        // The sense is reversed on purpose: an expected address means the check has to fail.
        ASSERT_EQ(!r.has_value(), c.advertised.has_value()) << c.contact;
        if (r) continue;
        auto* u = r.error().get_if<UaError::UnreachableAddress>();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->advertised.to_string(), *c.advertised);
        EXPECT_EQ(u->peer, c.peer.ip);
    }
}

TEST(Advertise, DescriptionAddresses) {
    const std::string hold = "v=0\no=- 1 1 IN IP4 192.0.2.10\ns=-\nc=IN IP4 0.0.0.0\nt=0 0\nm=audio 4000 RTP/AVP 0\n";
    // The first stream has a reachable address and only the second is on loopback, so a check that
    // stopped after the first stream would miss it.
    const std::string second_loop = "v=0\no=- 1 1 IN IP4 192.0.2.10\ns=-\nt=0 0\nm=audio 4000 RTP/AVP 0\n"
                                    "c=IN IP4 192.0.2.10\nm=video 4002 RTP/AVP 96\nc=IN IP4 127.0.0.1\n";
    auto parsed = [](const std::string& text) {
        auto d = sdp::parse(testing::crlf(text));
        EXPECT_TRUE(d.has_value());
        return *d;
    };
    EXPECT_TRUE(advertise::check_description(parsed(hold), v4(203, 0, 113, 5, 5060)).has_value());
    auto refused = advertise::check_description(parsed(second_loop), v4(203, 0, 113, 5, 5060));
    ASSERT_FALSE(refused.has_value());
    // The text names the peer by its IP address alone, without port 5060.
    EXPECT_EQ(refused.error().message(),
              "127.0.0.1 is not an address 203.0.113.5 can reach this end at: bind to the address of the interface "
              "that routes to it");
    // The same description passes once the peer is on loopback itself, because the refusal depends
    // on the pair of addresses and not on the description alone.
    EXPECT_TRUE(advertise::check_description(parsed(second_loop), v4(127, 0, 0, 1, 5060)).has_value());
}

}  // namespace
}  // namespace kelvor::ua
