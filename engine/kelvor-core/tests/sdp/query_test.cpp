/*
 * Checks the questions that can be put to a session description once it exists: direction, ICE,
 * hold, metrics reports, bundling, mids, header extensions, payload maps and transport security.
 * Where the session level matters, text goes through must_parse so that the parser decides which
 * level a line belongs to. Where one section is enough, section builds it directly and no parsing
 * is involved. Two themes recur: when a section falls back to its session, and which of several
 * attributes with one name decides. The answer differs between queries, so each test pins its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvor-core/sdp/parse.hpp"

namespace kelvor::sdp {
namespace {

// A complete session to which tests append a= and m= lines. A session-level c= cannot be appended,
// since SDP places it before t=; the cases that need one spell out the whole body.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n";

// The check is non-fatal because GoogleTest's fatal assertions need a function returning void. A
// failed parse is thus recorded, and the caller goes on with a default description.
SessionDescription must_parse(const std::string& body) {
    auto sd = parse(body);
    EXPECT_TRUE(sd.has_value()) << sd.error().message();
    return sd ? *sd : SessionDescription{};
}

// Builds an audio section with the single format 0. Attributes keep the order given, which matters
// to the tests on which of several decides.
MediaDescription section(std::initializer_list<Attribute> attributes, std::uint16_t port = 5004,
                         std::string protocol = "RTP/AVP") {
    MediaDescription m("audio", port, std::move(protocol), {"0"});
    m.attributes.assign(attributes);
    return m;
}

// The section's own direction wins, then the session's, then SendRecv. The default belongs to
// direction_of alone: direction() stays empty when the session names none.
TEST(Direction, SectionThenSessionThenSendRecv) {
    auto sd = must_parse(kHead + "a=recvonly\r\nm=audio 1 RTP/AVP 0\r\na=sendonly\r\nm=audio 2 RTP/AVP 0\r\n");
    EXPECT_EQ(sd.direction(), Direction::RecvOnly);
    EXPECT_EQ(sd.direction_of(sd.media[0]), Direction::SendOnly);
    EXPECT_EQ(sd.direction_of(sd.media[1]), Direction::RecvOnly);

    auto plain = must_parse(kHead + "m=audio 1 RTP/AVP 0\r\n");
    EXPECT_FALSE(plain.direction().has_value());
    EXPECT_EQ(plain.direction_of(plain.media[0]), Direction::SendRecv);
}

TEST(Direction, ValuedAttributeCountsInASectionButNotInTheSession) {
    auto sd = must_parse(kHead + "a=sendonly:x\r\na=inactive\r\nm=audio 1 RTP/AVP 0\r\na=recvonly:y\r\na=sendonly\r\n"
                                 "m=audio 2 RTP/AVP 0\r\n");
    EXPECT_EQ(sd.direction(), Direction::Inactive);  // the valued sendonly is passed over
    EXPECT_EQ(sd.direction_of(sd.media[0]), Direction::RecvOnly);  // first named one, value or not
    // This section has no direction of its own, so it takes the session's, which is inactive
    // because a=sendonly:x does not count there.
    EXPECT_EQ(sd.direction_of(sd.media[1]), Direction::Inactive);
    // On a single attribute, a value rules a direction out and the name must match in lower case.
    EXPECT_FALSE(Attribute::with_value("sendonly", "x").direction().has_value());
    EXPECT_EQ(Attribute::flag("inactive").direction(), Direction::Inactive);
    EXPECT_FALSE(Attribute::flag("SENDONLY").direction().has_value());
}

// ice-ufrag is the marker, in the section or in the session. ice-pwd alone does not count as ICE.
TEST(Ice, UfragAtEitherLevel) {
    auto session_level = must_parse(kHead + "a=ice-ufrag:abcd\r\nm=audio 9 RTP/AVP 0\r\n");
    EXPECT_TRUE(session_level.carries_ice(session_level.media[0]));
    auto media_level = must_parse(kHead + "m=audio 9 RTP/AVP 0\r\na=ice-ufrag:abcd\r\n");
    EXPECT_TRUE(media_level.carries_ice(media_level.media[0]));
    auto none = must_parse(kHead + "m=audio 9 RTP/AVP 0\r\na=ice-pwd:x\r\n");
    EXPECT_FALSE(none.carries_ice(none.media[0]));
}

TEST(HoldByAddress, BlackHoleUnlessItIsTheTrickleIcePlaceholder) {
    struct Case {
        const char* what;
        std::string body;
        bool holds;
    };
    const Case cases[] = {
        {"ice placeholder", kHead + "a=ice-ufrag:u\r\nm=audio 9 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n", false},
        {"no ice, port 9", kHead + "m=audio 9 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n", true},
        {"ice, other port", kHead + "a=ice-ufrag:u\r\nm=audio 5004 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n", true},
        {"ipv6 unspecified", kHead + "m=audio 5004 RTP/AVP 0\r\nc=IN IP6 ::\r\n", true},
        {"session connection",
         "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\n", true},
        {"section overrides session",
         "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\nc=IN IP4 "
         "192.0.2.5\r\n",
         false},
        {"host name", kHead + "m=audio 5004 RTP/AVP 0\r\nc=IN IP4 host.example.com\r\n", false},
        {"no connection", kHead + "m=audio 5004 RTP/AVP 0\r\n", false},
        {"real address", kHead + "m=audio 5004 RTP/AVP 0\r\nc=IN IP4 192.0.2.7\r\n", false},
    };
    for (const auto& c : cases) {
        auto sd = must_parse(c.body);
        ASSERT_EQ(sd.media.size(), 1u) << c.what;
        EXPECT_EQ(sd.holds_by_address(sd.media[0]), c.holds) << c.what;
    }
}

// Connection::written takes the address as given, so texts such as an empty string or one with a
// leading space can be tried without passing through the parser.
TEST(ConnectionIp, CutsAtTheFirstSlashAndReadsTheWholeAddress) {
    struct Case {
        const char* address;
        std::optional<IpAddress> ip;
    };
    std::array<std::uint8_t, 16> db8{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // An IPv4-mapped address stays a 16-byte IPv6 value and is not reduced to 10.0.0.1.
    std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    // Everything before the slash has to be an address: a trailing letter, a missing or oversized
    // part, a leading space or a zone suffix gives no value. In FF15::101 the last group is
    // 0x0101, hence the two final bytes of 1.
    const Case cases[] = {
        {"224.2.1.1/127/3", IpAddress::v4(224, 2, 1, 1)},
        {"192.0.2.1", IpAddress::v4(192, 0, 2, 1)},
        {"2001:DB8:0:0::1", IpAddress::v6(db8)},
        {"::ffff:10.0.0.1", IpAddress::v6(mapped)},
        {"FF15::101/3", IpAddress::v6({0xff, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01})},
        {"host.example.com", std::nullopt},
        {"192.0.2.1x", std::nullopt},
        {"192.0.2", std::nullopt},
        {"192.0.2.256", std::nullopt},
        {" 192.0.2.1", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto conn = Connection::written("IN", "IP4", c.address);  // the address type is not consulted
        EXPECT_EQ(conn.ip(), c.ip) << c.address;
    }
    EXPECT_TRUE(Connection::written("IN", "IP6", "0.0.0.0").is_black_hole());
    EXPECT_TRUE(Connection::written("IN", "IP6", "::/2").is_black_hole());
    EXPECT_FALSE(Connection::written("IN", "IP4", "0.0.0.1").is_black_hole());
    EXPECT_FALSE(Connection::written("IN", "IP4", "zero").is_black_hole());
}

// A section with an rtcp-xr line of its own is judged by that alone: the first one lists another
// format, so the session's voip-metrics does not help it. The second has none and falls back to
// the session.
TEST(VoipMetricsXr, SectionAttributeDecidesAloneElseAnySessionAttribute) {
    auto sd = must_parse(kHead + "a=rtcp-xr:voip-metrics\r\nm=audio 1 RTP/AVP 0\r\na=rtcp-xr:rcvr-rtt=all\r\n"
                                 "m=audio 2 RTP/AVP 0\r\n");
    EXPECT_FALSE(sd.wants_voip_metrics_xr(sd.media[0]));
    EXPECT_TRUE(sd.wants_voip_metrics_xr(sd.media[1]));

    auto own = must_parse(kHead + "m=audio 1 RTP/AVP 0\r\na=rtcp-xr:rcvr-rtt=all\xE2\x80\x83voip-metrics\r\n"
                                  "a=rtcp-xr:other\r\n");
    EXPECT_TRUE(own.wants_voip_metrics_xr(own.media[0]));  // U+2003 separates words too

    // At session level a later attribute can supply the format, and white space around the word is
    // ignored.
    auto second_session = must_parse(kHead + "a=rtcp-xr:stat-summary\r\na=rtcp-xr: voip-metrics \r\n"
                                             "m=audio 1 RTP/AVP 0\r\n");
    EXPECT_TRUE(second_session.wants_voip_metrics_xr(second_session.media[0]));

    // The format must be a whole word, so "voip-metrics=1" does not match, and the attribute name
    // must be exact.
    EXPECT_FALSE(Attribute::with_value("rtcp-xr", "voip-metrics=1").requests_xr_format("voip-metrics"));
    EXPECT_FALSE(Attribute::flag("rtcp-xr").requests_xr_format("voip-metrics"));
    EXPECT_FALSE(Attribute::with_value("rtcp-xr2", "voip-metrics").requests_xr_format("voip-metrics"));
}

TEST(Bundle, FirstBundleGroupGivesItsTokenTags) {
    struct Case {
        const char* attributes;
        // nullopt means no usable group, while an empty list means a BUNDLE group that names no
        // tags. The views do not own their characters, so sd has to outlive the comparison.
        std::optional<std::vector<std::string_view>> tags;
    };
    using V = std::vector<std::string_view>;
    // Groups of other kinds and a bare a=group are passed over until a BUNDLE is met. The keyword
    // is case-sensitive, and "a,b" fails because a comma is not a token character.
    const Case cases[] = {
        {"a=group:LS 1 2\r\na=group:BUNDLE audio text\r\n", V{"audio", "text"}},
        {"a=group:BUNDLE  a   b \r\na=x\r\n", V{"a", "b"}},
        {"a=group:BUNDLE\r\n", V{}},
        {"a=group:BUNDLE a,b\r\n", std::nullopt},
        {"a=group:bundle a\r\n", std::nullopt},
        {"a=group\r\na=group:BUNDLE z\r\n", V{"z"}},
        {"a=group:BUNDLEx a\r\n", std::nullopt},
        {"a=group:BUNDLE a\r\na=group:BUNDLE b\r\n", V{"a"}},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto sd = must_parse(kHead + c.attributes);
        EXPECT_EQ(sd.bundle_group(), c.tags) << c.attributes;
    }
}

TEST(Mid, FirstMidAttributeDecides) {
    EXPECT_EQ(section({Attribute::with_value("mid", "audio")}).mid(), "audio");
    EXPECT_FALSE(section({Attribute::with_value("mid", "")}).mid().has_value());
    EXPECT_FALSE(section({Attribute::flag("mid")}).mid().has_value());
    EXPECT_FALSE(section({Attribute::with_value("mid", "a b")}).mid().has_value());
    // The first mid settles it even when unusable: the empty one hides the valid "v" behind it.
    EXPECT_FALSE(section({Attribute::with_value("mid", ""), Attribute::with_value("mid", "v")}).mid().has_value());
    EXPECT_FALSE(section({}).mid().has_value());
}

TEST(Extmap, IdOfTheWantedUri) {
    const std::string uri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
    struct Case {
        std::vector<std::string> values;
        std::optional<std::uint8_t> id;
    };
    // Ids run from 1 to 255, so 0 and 256 are skipped and the search goes on, which is how 5 is
    // found after a 0. A direction after the slash and text after the URI are ignored. A plus sign
    // is refused here, although payload numbers accept one.
    const Case cases[] = {
        {{"3/sendrecv " + uri}, 3},
        {{"1 " + uri + " vad=on"}, 1},
        {{"2 urn:other", "7 " + uri}, 7},
        {{"0 " + uri, "256 " + uri}, std::nullopt},
        {{"0 " + uri, "5 " + uri}, 5},
        {{"+4 " + uri}, std::nullopt},
        {{"/recvonly " + uri}, std::nullopt},
        {{"4" + uri}, std::nullopt},
        {{"4 " + uri + "x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        MediaDescription m = section({});
        for (const auto& v : c.values) m.attributes.push_back(Attribute::with_value("extmap", v));
        EXPECT_EQ(m.extmap_id(uri), c.id) << c.values[0];
    }
}

TEST(PayloadMaps, RtpmapAndFmtpOfAPayloadType) {
    auto m = section({Attribute::with_value("rtpmap", "bad"), Attribute::flag("rtpmap"),
                      Attribute::with_value("rtpmap", "101 telephone-event/8000"),
                      Attribute::with_value("rtpmap", "101 other/16000"), Attribute::with_value("fmtp", "101"),
                      Attribute::with_value("fmtp", "+101 0-15 "), Attribute::with_value("fmtp", "101 0-16"),
                      Attribute::with_value("fmtp", "96 a=b")});
    // The malformed value and the bare flag are skipped, then the first entry for 101 wins over
    // the later one. Nothing follows the rate, so the last field is empty.
    EXPECT_EQ(m.rtpmap(101), (RtpMap{101, "telephone-event", 8000, std::nullopt}));
    EXPECT_FALSE(m.rtpmap(0).has_value());
    // "101" without parameters is skipped, "+101 0-15 " is the first match, and its trailing space
    // is kept.
    EXPECT_EQ(m.fmtp(101), "0-15 ");
    EXPECT_EQ(m.fmtp(96), "a=b");
    EXPECT_FALSE(m.fmtp(8).has_value());
    EXPECT_FALSE(section({Attribute::with_value("fmtp", "101")}).fmtp(101).has_value());
}

// Numeric formats up to 127 are returned in order. 128 and 200 would fit a byte but are left out,
// as are t140 and the empty text, while +9 is read as 9.
TEST(PayloadMaps, PayloadTypesAreTheNumericFormats) {
    MediaDescription m("audio", 1, "RTP/AVP", {"0", "8", "101", "t140", "256", "+9", "", "127", "128", "200"});
    EXPECT_EQ(m.payload_types(), (std::vector<std::uint8_t>{0, 8, 101, 9, 127}));
}

// Lookups compare names exactly, including case, and ignore whether there is a value, so
// rtcp-mux:x still counts as rtcp-mux. With duplicates the first is returned, and a missing name
// gives a null pointer.
TEST(Flags, AttributeLookupsByExactName) {
    auto m = section({Attribute::with_value("rtcp-mux", "x"), Attribute::flag("RTCP-MUX-ONLY")});
    EXPECT_TRUE(m.has_rtcp_mux());
    EXPECT_FALSE(m.has_rtcp_mux_only());
    EXPECT_TRUE(m.has_flag("rtcp-mux"));
    EXPECT_EQ(m.attribute("rtcp-mux")->value, "x");
    EXPECT_EQ(m.attribute("absent"), nullptr);
    auto sd = must_parse(kHead + "a=tool:one\r\na=tool:two\r\n");
    EXPECT_EQ(sd.attribute("tool")->value, "one");
    EXPECT_EQ(sd.attribute("Tool"), nullptr);
}

// The protocol is compared part by part between slashes, so SAVPX does not pass for SAVP.
TEST(Secured, SavpOrSavpfPartOfTheProtocolIgnoringCase) {
    struct Case {
        const char* protocol;
        bool secured;
    };
    const Case cases[] = {{"RTP/SAVP", true},         {"RTP/SAVPF", true},  {"UDP/TLS/RTP/SAVP", true},
                          {"rtp/savp", true},         {"RTP/AVP", false},   {"RTP/AVPF", false},
                          {"UDP/TLS/RTP/SAVPX", false}, {"SAVP", true},     {"", false}};
    for (const auto& c : cases) EXPECT_EQ(section({}, 1, c.protocol).is_secured(), c.secured) << c.protocol;
}

// Each setup line turns into setup:actpass in place, the bare flag included, so the indexes below
// still hold. Without a fingerprint the section is left as it was.
TEST(OfferRolesAgain, ResetsSetupOnlyWithAFingerprint) {
    auto dtls = section({Attribute::with_value("fingerprint", "sha-256 AB:CD"), Attribute::with_value("setup", "active"),
                         Attribute::flag("setup")});
    dtls.offer_roles_again();
    EXPECT_EQ(dtls.attributes[1], Attribute::with_value("setup", "actpass"));
    EXPECT_EQ(dtls.attributes[2], Attribute::with_value("setup", "actpass"));

    auto plain = section({Attribute::with_value("setup", "active")});
    plain.offer_roles_again();
    EXPECT_EQ(plain.attributes[0], Attribute::with_value("setup", "active"));
}

}  // namespace
}  // namespace kelvor::sdp
