#include <gtest/gtest.h>

#include "kelvor-core/sdp/parse.hpp"

namespace kelvor::sdp {
namespace {

IpAddress v6(std::initializer_list<std::uint8_t> b) {
    std::array<std::uint8_t, 16> a{};
    std::size_t i = 0;
    for (auto x : b) a[i++] = x;
    return IpAddress::v6(a);
}

TEST(Constructors, NewDescriptionHasOnlyOriginConnectionNameAndOneTiming) {
    SessionDescription sd(Origin(42, 7, IpAddress::v4(192, 0, 2, 1)), Connection(IpAddress::v4(192, 0, 2, 1)));
    EXPECT_EQ(sd.to_string(),
              "v=0\r\n"
              "o=- 42 7 IN IP4 192.0.2.1\r\n"
              "s=-\r\n"
              "c=IN IP4 192.0.2.1\r\n"
              "t=0 0\r\n");
    SessionDescription bare(Origin(1, 1, IpAddress::v4(10, 0, 0, 1)), std::nullopt);
    EXPECT_EQ(bare.to_string(), "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n");
    auto back = parse(bare.to_bytes());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bare);
}

TEST(Constructors, AddressesPrintInTheirStandardTextForm) {
    struct Case {
        IpAddress ip;
        const char* type;
        const char* text;
    };
    const Case cases[] = {
        {IpAddress::v4(0, 0, 0, 0), "IP4", "0.0.0.0"},
        {IpAddress::v4(255, 1, 20, 3), "IP4", "255.1.20.3"},
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "IP6", "2001:db8::1"},
        {v6({}), "IP6", "::"},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "IP6", "::1"},
        // A single zero word is not shortened; of two equal runs the first is.
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "IP6", "2001:db8:0:1:1:1:1:1"},
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), "IP6", "2001:db8::1:0:0:1"},
        {v6({0x20, 0x01, 0x0d, 0xb8, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "IP6", "2001:db8:abcd::"},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}), "IP6", "::ffff:192.0.2.1"},
    };
    for (const auto& c : cases) {
        Origin o(5, 6, c.ip);
        EXPECT_EQ(o.username, "-");
        EXPECT_EQ(o.network_type, "IN");
        EXPECT_EQ(o.address_type, c.type);
        EXPECT_EQ(o.address, c.text);
        Connection conn(c.ip);
        EXPECT_EQ(conn.to_string(), std::string("c=IN ") + c.type + " " + c.text + "\r\n");
        // What is printed reads back as the same address.
        EXPECT_EQ(IpAddress::parse(c.text), c.ip) << c.text;
    }
}

TEST(Constructors, WrittenConnectionKeepsItsTextsUntested) {
    auto c = Connection::written("XX", "weird", "not an address/5");
    EXPECT_EQ(c.to_string(), "c=XX weird not an address/5\r\n");
}

TEST(Writer, MediaSectionPrintsOnlyItsOwnLinesInOrder) {
    MediaDescription m("audio", 49170, "RTP/SAVP", {"0", "101"});
    EXPECT_EQ(m.to_string(), "m=audio 49170 RTP/SAVP 0 101\r\n");
    m.attributes.push_back(Attribute::with_value("rtpmap", "101 telephone-event/8000"));
    m.attributes.push_back(Attribute::flag("sendrecv"));
    m.attributes.push_back(Attribute::with_value("label", ""));
    m.key = KeyLine{"prompt"};
    m.bandwidths.push_back("AS:64");
    m.connection = Connection::written("IN", "IP4", "192.0.2.9");
    m.info = "voice";
    m.port_count = 2;
    EXPECT_EQ(m.to_string(),
              "m=audio 49170/2 RTP/SAVP 0 101\r\n"
              "i=voice\r\n"
              "c=IN IP4 192.0.2.9\r\n"
              "b=AS:64\r\n"
              "k=prompt\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=sendrecv\r\n"
              "a=label:\r\n");
}

TEST(Writer, EmptyFormatListLeavesTheProtocolLast) {
    MediaDescription m("audio", 0, "RTP/AVP", {});
    EXPECT_EQ(m.to_string(), "m=audio 0 RTP/AVP\r\n");
}

TEST(Writer, SessionLinesFollowRfc4566Order) {
    // Fields filled in reverse of their printing order still print in RFC order.
    SessionDescription sd(Origin(1, 2, IpAddress::v4(192, 0, 2, 1)), std::nullopt);
    sd.media.emplace_back("audio", 5004, "RTP/AVP", std::vector<std::string>{"0"});
    sd.attributes.push_back(Attribute::flag("sendonly"));
    sd.key = KeyLine{"clear:x"};
    sd.zone = "0 -1h";
    sd.timings[0].repeats.push_back("1d 1h 0");
    sd.bandwidths.push_back("CT:1");
    sd.connection = Connection::written("IN", "IP4", "192.0.2.2");
    sd.phones.push_back("+1 555");
    sd.emails.push_back("a@b");
    sd.uri = "http://x";
    sd.info = "info";
    sd.session_name = "name";
    const std::string expected =
        "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=name\r\ni=info\r\nu=http://x\r\ne=a@b\r\np=+1 555\r\n"
        "c=IN IP4 192.0.2.2\r\nb=CT:1\r\nt=0 0\r\nr=1d 1h 0\r\nz=0 -1h\r\nk=clear:x\r\na=sendonly\r\n"
        "m=audio 5004 RTP/AVP 0\r\n";
    EXPECT_EQ(sd.to_string(), expected);
    auto back = parse(expected);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, sd);
}

TEST(Writer, PartsPrintTheirOwnLines) {
    Timing t{10, 20, {"7d 1h 0 25h"}};
    EXPECT_EQ(t.to_string(), "t=10 20\r\nr=7d 1h 0 25h\r\n");
    EXPECT_EQ(Attribute::flag("rtcp-mux").to_string(), "a=rtcp-mux\r\n");
    EXPECT_EQ(Attribute::with_value("fmtp", "101 0-15").to_string(), "a=fmtp:101 0-15\r\n");
    EXPECT_EQ(Origin(3, 4, IpAddress::v4(1, 2, 3, 4)).to_string(), "o=- 3 4 IN IP4 1.2.3.4\r\n");
}

TEST(Copies, AreDeep) {
    SessionDescription a(Origin(1, 1, IpAddress::v4(1, 1, 1, 1)), std::nullopt);
    SessionDescription b = a;
    b.origin.username = "changed";
    b.session_name = "other";
    EXPECT_EQ(a.origin.username, "-");
    EXPECT_EQ(a.session_name, "-");
}

}  // namespace
// The wiping form is the same text, every line kind included.
TEST(Writing, WipingTextIsTheSameText) {
    const std::string_view body =
        "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\ni=info\r\nc=IN IP4 192.0.2.1\r\nb=AS:64\r\nt=0 0\r\n"
        "a=group:BUNDLE 0\r\nm=audio 49170/2 RTP/SAVP 0 101\r\ni=voice\r\nb=TIAS:64000\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n"
        "a=rtcp-mux\r\nm=video 0 RTP/AVP 96\r\n";
    auto d = parse(body);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(std::string_view(d->to_wiping_text()), d->to_string());
    EXPECT_EQ(d->to_string(), body);
}

}  // namespace kelvor::sdp
