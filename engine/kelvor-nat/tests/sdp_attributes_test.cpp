// The ICE lines of session descriptions: what this end writes into a media
// description, what is read from the peer's (credentials and options at either
// level, candidates, pacing), and when the peer's default destination counts as
// missing from its candidates.
#include <gtest/gtest.h>

#include <string>

#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-nat/ice/sdp_attributes.hpp"
#include "support.hpp"

namespace kelvor::nat::ice {
namespace {

using test::addr;
namespace model = ::kelvor::sdp;

// A description with the given session-level lines (after t=) and one audio
// section on `port` with the given lines after its m= line.
model::SessionDescription described(const std::string& session_lines, const std::string& media_lines,
                                    std::uint16_t port = 5000) {
    // The preamble holds v=, o= and s=, which the SDP grammar puts ahead of the optional c= and b=
    // lines and of t=. Callers pass only the lines under test, separated by a bare \n, and the
    // CRLF endings are added here.
    std::string body = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";
    std::string after_t;
    // b= and c= lines belong before t=; everything else after it.
    std::string before_t;
    std::size_t start = 0;
    while (start < session_lines.size()) {
        auto end = session_lines.find('\n', start);
        std::string line = session_lines.substr(start, end - start);
        (line.starts_with("c=") || line.starts_with("b=") ? before_t : after_t) += line + "\r\n";
        // Text ending in \n leaves start equal to the size, so the loop stops without adding an
        // empty line. That lets cases pass strings such as creds with or without more lines after
        // them.
        start = end == std::string::npos ? session_lines.size() : end + 1;
    }
    body += before_t + "t=0 0\r\n" + after_t;
    body += "m=audio " + std::to_string(port) + " RTP/AVP 0\r\n";
    start = 0;
    while (start < media_lines.size()) {
        auto end = media_lines.find('\n', start);
        body += media_lines.substr(start, end - start) + "\r\n";
        start = end == std::string::npos ? media_lines.size() : end + 1;
    }
    // Going through the real parser means the tests read what a peer's body would give, not a
    // hand-built model. The check is EXPECT because gtest's ASSERT macros return without a value
    // and don't compile in a function that returns one. A failed parse prints the body and yields
    // an empty description.
    auto parsed = model::parse(body);
    EXPECT_TRUE(parsed.has_value()) << body;
    return parsed ? *parsed : model::SessionDescription{};
}

// Both the description and its first section are handed over because credentials and options may
// stand at either level. A description without a section throws at at(0).
std::optional<RemoteIce> remote_of(const model::SessionDescription& d) { return sdp::parse_remote(d, d.media.at(0)); }

// Each attribute renders with its closing CRLF. Dropping the last two characters lets the expected
// lists be written as plain lines, in attribute order.
std::vector<std::string> lines_of(const model::MediaDescription& m) {
    std::vector<std::string> out;
    for (const auto& a : m.attributes) {
        std::string s = a.to_string();
        out.push_back(s.substr(0, s.size() - 2));
    }
    return out;
}

// With the top local preference 65535, a host on component 1 gets 126 * 2^24 + 65535 * 256 + 255 =
// 2130706431, and component 2 gets one less. The writer test spells out these numbers. The
// foundation must be one that Foundation::parse accepts, as the result is dereferenced at once.
Candidate host(const char* foundation, ComponentId component, SocketAddr address) {
    Candidate c;
    c.foundation = *Foundation::parse(foundation);
    c.component = component;
    c.priority = candidate_priority(CandidateType::Host, 65535, component);
    c.address = address;
    return c;
}

TEST(IceSdpWriters, StreamLinesInOrderAndTrickleDeclaredAfterThePassword) {
    model::MediaDescription m("audio", 5000, "RTP/AVP", {"0"});
    // An attribute that is already there shows that write_lines appends after what it finds and
    // neither replaces nor reorders it.
    m.attributes.push_back(model::Attribute::flag("sendrecv"));
    const std::vector<Candidate> cands = {host("1", 1, addr("192.0.2.1", 5000)), host("1", 2, addr("192.0.2.1", 5001))};
    sdp::write_lines(m, "abcd", "0123456789abcdefghijkl", cands);
    EXPECT_EQ(lines_of(m), (std::vector<std::string>{
                               "a=sendrecv",
                               "a=ice-ufrag:abcd",
                               "a=ice-pwd:0123456789abcdefghijkl",
                               "a=ice-options:ice2",
                               "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host",
                               "a=candidate:1 2 UDP 2130706430 192.0.2.1 5001 typ host",
                           }));

    // An earlier options line of any case goes; exactly one stands after ice-pwd.
    m.attributes.insert(m.attributes.begin(), model::Attribute::with_value("ICE-Options", "renomination"));
    // The description now holds two options lines, ICE-Options at the front and ice2 from
    // write_lines. Both must go, and the single replacement names trickle as well as ice2. Passing
    // true also adds end-of-candidates, which has to follow the candidates it closes.
    sdp::declare_trickle(m, true);
    EXPECT_EQ(lines_of(m), (std::vector<std::string>{
                               "a=sendrecv",
                               "a=ice-ufrag:abcd",
                               "a=ice-pwd:0123456789abcdefghijkl",
                               "a=ice-options:trickle ice2",
                               "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host",
                               "a=candidate:1 2 UDP 2130706430 192.0.2.1 5001 typ host",
                               "a=end-of-candidates",
                           }));

    // Without a password line the options go last; no end-of-candidates unless asked.
    model::MediaDescription bare("audio", 9, "RTP/AVP", {"0"});
    bare.attributes.push_back(model::Attribute::with_value("ice-options", "ice2"));
    bare.attributes.push_back(model::Attribute::flag("rtcp-mux"));
    // With no ice-pwd to stand behind, the new options line lands after rtcp-mux, although the old
    // one was ahead of it. This shows that the line is removed and added again rather than edited
    // in place.
    sdp::declare_trickle(bare, false);
    EXPECT_EQ(lines_of(bare), (std::vector<std::string>{"a=rtcp-mux", "a=ice-options:trickle ice2"}));
}

TEST(IceSdpWriters, LiteAndPacingAtSessionLevel) {
    struct Case {
        Duration pacing;
        const char* value;
    };
    // Pacing is written in whole milliseconds, rounded down: 1 s and 500,999,999 ns is 1500.999999
    // ms and gives 1500, while 999,999 ns gives 0. The largest duration has 2^64 - 1 seconds, so
    // its milliseconds, 18446744073709551615 followed by 999, no longer fit in 64 bits and must
    // not wrap.
    const Case cases[] = {
        {Duration::from_millis(50), "50"},
        {Duration{1, 500'999'999}, "1500"},
        {Duration{0, 999'999}, "0"},
        {Duration::max(), "18446744073709551615999"},
    };
    for (const auto& c : cases) {
        model::SessionDescription s;
        sdp::write_pacing(s, c.pacing);
        ASSERT_EQ(s.attributes.size(), 1u);
        EXPECT_EQ(s.attributes[0].to_string(), std::string("a=ice-pacing:") + c.value + "\r\n");
    }
    model::SessionDescription s;
    sdp::write_session(s);
    ASSERT_EQ(s.attributes.size(), 1u);
    EXPECT_EQ(s.attributes[0].to_string(), "a=ice-lite\r\n");
}

TEST(IceSdpReader, CredentialsAndOptionsAtEitherLevel) {
    struct Case {
        const char* name;
        std::string session;
        std::string media;
        bool found;
        const char* ufrag;
        bool trickle, complete, ice2, lite, mismatch;
    };
    // Fragment and password are looked up separately, media level first, so a media fragment can
    // pair with the session's password. Without both there is no result at all. Option words add
    // up over the two levels: trickle at the session and ice2 at the media set both flags. A peer
    // that doesn't trickle is complete from the start, while one that does needs end-of-candidates
    // at either level. ice-lite counts with or without a value.
    const std::vector<Case> cases = {
        {"UfragAtSessionPwdAtMedia", "a=ice-ufrag:sess", "a=ice-pwd:pppppppppppppppppppppp", true, "sess", false, true,
         false, false, false},
        {"MediaUfragWins", "a=ice-ufrag:sess\na=ice-pwd:pppppppppppppppppppppp", "a=ice-ufrag:medi", true, "medi",
         false, true, false, false, false},
        {"NoPassword", "a=ice-ufrag:sess", "", false, "", false, false, false, false, false},
        {"NoFragment", "", "a=ice-pwd:pppppppppppppppppppppp", false, "", false, false, false, false, false},
        // A media-level attribute without a value hides the session's.
        {"ValuelessMediaFragment", "a=ice-ufrag:sess\na=ice-pwd:pppppppppppppppppppppp", "a=ice-ufrag", false, "",
         false, false, false, false, false},
        {"TrickleOnlyAtSession", "a=ice-options:trickle",
         "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp\na=ice-options:ice2", true, "medi", true, false, true,
         false, false},
        {"TrickleWithMediaEnd", "a=ice-options:ice2 trickle",
         "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp\na=end-of-candidates", true, "medi", true, true, true,
         false, false},
        {"TrickleWithSessionEnd", "a=ice-options:trickle\na=end-of-candidates",
         "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp", true, "medi", true, true, false, false, false},
        // Options are whole, case-sensitive words of the first options line of a level.
        {"OptionWordsExact", "a=ice-options:Trickle ice22",
         "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp\na=ice-options:xtrickle\na=ice-options:trickle", true,
         "medi", false, true, false, false, false},
        {"LiteAndMismatch", "a=ice-lite:anything",
         "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp\na=ice-mismatch", true, "medi", false, true, false, true,
         true},
        {"SessionMismatchIgnored", "a=ice-mismatch", "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp", true, "medi",
         false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = described(c.session, c.media);
        auto r = remote_of(d);
        ASSERT_EQ(r.has_value(), c.found);
        // Rows that expect no result have nothing further to compare, so their remaining columns
        // are only fillers.
        if (!r) continue;
        EXPECT_EQ(r->ufrag, c.ufrag);
        // All rows that are found use the same password, whichever level it stands on, so one
        // literal checks them all.
        EXPECT_EQ(std::string_view(r->pwd), "pppppppppppppppppppppp");
        EXPECT_EQ(r->trickle, c.trickle);
        EXPECT_EQ(r->complete, c.complete);
        EXPECT_EQ(r->ice2, c.ice2);
        EXPECT_EQ(r->lite, c.lite);
        EXPECT_EQ(r->mismatch, c.mismatch);
    }
}

TEST(IceSdpReader, PacingTakesOneToTenDigitsAtSessionLevel) {
    struct Case {
        std::string session;
        std::string media;
        std::optional<std::uint64_t> ms;
    };
    // A leading zero is harmless, so 050 reads as 50. The ten-digit maximum 9999999999 is beyond
    // 32 bits and needs the 64-bit type. Signs, spaces on either side and trailing letters refuse
    // the value rather than being trimmed or cut. The last row puts a good value at media level,
    // where it isn't read.
    const std::vector<Case> cases = {
        {"a=ice-pacing:50", "", 50},
        {"a=ice-pacing:050", "", 50},
        {"a=ice-pacing:9999999999", "", 9999999999ull},
        {"a=ice-pacing:0", "", 0},
        {"a=ice-pacing:+50", "", {}},
        {"a=ice-pacing:-50", "", {}},
        {"a=ice-pacing: 50", "", {}},
        {"a=ice-pacing:50 ", "", {}},
        {"a=ice-pacing:12345678901", "", {}},
        {"a=ice-pacing:", "", {}},
        {"a=ice-pacing", "", {}},
        {"a=ice-pacing:5x", "", {}},
        {"", "a=ice-pacing:50", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session + "|" + c.media);
        // Credentials are added because parse_remote gives nothing without them. With them in
        // place, a refused pacing line leaves only the pacing empty and the rest of the result
        // stands.
        auto d = described(c.session, "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp\n" + c.media);
        auto r = remote_of(d);
        ASSERT_TRUE(r);
        if (c.ms) {
            ASSERT_TRUE(r->pacing);
            EXPECT_EQ(*r->pacing, Duration::from_millis(*c.ms));
        } else {
            EXPECT_FALSE(r->pacing);
        }
    }
}

TEST(IceSdpReader, CandidatesOfTheMediaDescriptionOnlyRefusedOnesSkipped) {
    // Only two of these lines may survive. The session-level candidate is left out, the TCP one
    // and the valueless one are skipped without spoiling the rest, and a=Candidate isn't matched
    // because attribute names are compared by case here. The transport word is not: lower-case udp
    // is accepted.
    auto d = described("a=candidate:9 1 UDP 1 192.0.2.9 9 typ host",
                       "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp\n"
                       "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host\n"
                       "a=candidate:2 1 TCP 2130706431 192.0.2.1 5000 typ host tcptype active\n"
                       "a=candidate\n"
                       "a=Candidate:3 1 UDP 2130706431 192.0.2.3 5000 typ host\n"
                       "a=candidate:4 2 udp 1694498814 198.51.100.7 4001 typ srflx raddr 10.0.0.1 rport 5001\n");
    auto r = remote_of(d);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->candidates.size(), 2u);
    // Checking by index also pins the order, which is that of the lines in the section.
    EXPECT_EQ(r->candidates[0].address, addr("192.0.2.1", 5000));
    EXPECT_EQ(r->candidates[1].address, addr("198.51.100.7", 4001));
    EXPECT_EQ(r->candidates[1].related, addr("10.0.0.1", 5001));
}

TEST(IceSdpReader, WrittenStreamReadsBackThroughTheBody) {
    model::SessionDescription out = described("", "");
    auto& m = out.media[0];
    std::vector<Candidate> cands = {host("1", 1, addr("192.0.2.1", 5000)), host("2", 1, addr("2001:db8::1", 5000))};
    // The relay starts as a host candidate and keeps the host priority when its kind changes. That
    // doesn't matter here, since the priority is carried as written and not worked out again on
    // reading.
    Candidate relay = host("3", 1, addr("203.0.113.1", 40000));
    relay.kind = CandidateType::Relayed;
    relay.related = addr("::", 9);
    cands.push_back(relay);
    sdp::write_lines(m, "ufrg", "0123456789abcdefghijkl", cands);
    // write_lines has to come first: declare_trickle places its line behind the password and
    // closes the candidate list, so both must already be there.
    sdp::declare_trickle(m, true);
    sdp::write_pacing(out, Duration::from_millis(20));
    auto again = model::parse(out.to_string());
    ASSERT_TRUE(again);
    auto r = remote_of(*again);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ufrag, "ufrg");
    // Whole candidates are compared, so foundation, priority, kind and related address must
    // survive the text form, for the IPv6 host and for the relay with its :: port 9 related
    // address too.
    EXPECT_EQ(r->candidates, cands);
    EXPECT_TRUE(r->trickle && r->complete && r->ice2);
    EXPECT_EQ(r->pacing, Duration::from_millis(20));
}

// A peer's description is bounded by the SDP reader, but descriptions built or
// merged in memory are not: the candidate list stops at its own bound.
TEST(IceSdpReader, CandidateFloodIsCutAtTheBound) {
    model::SessionDescription d = described("", "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp");
    auto& m = d.media[0];
    // Ports run from 1000 to 5999, all distinct and within 16 bits, so the port of a kept
    // candidate tells which line it came from.
    for (int i = 0; i < 5000; ++i)
        m.attributes.push_back(host("1", 1, addr("192.0.2.1", static_cast<std::uint16_t>(1000 + i))).to_attribute());
    // The changed description goes straight to parse_remote. Rendering and parsing it again would
    // bring in the parser's own limits and hide the one tested here.
    auto r = sdp::parse_remote(d, m);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->candidates.size(), sdp::kMaxRemoteCandidates);
    EXPECT_EQ(r->candidates.front().address.port, 1000);
    // The first candidates are kept and later ones dropped. The last port is therefore 1000 plus
    // the bound, less one.
    EXPECT_EQ(r->candidates.back().address.port, 1000 + sdp::kMaxRemoteCandidates - 1);
}

TEST(IceSdpMismatch, DefaultDestinationAgainstTheCandidates) {
    const std::string creds = "a=ice-ufrag:medi\na=ice-pwd:pppppppppppppppppppppp\n";
    const std::string rtp = "a=candidate:1 1 UDP 1 192.0.2.1 5000 typ host\n";
    const std::string rtcp = "a=candidate:1 2 UDP 1 192.0.2.1 5001 typ host\n";
    struct Case {
        const char* name;
        std::string session;
        std::string media;
        std::uint16_t port;
        // When set, only the RTP destination is checked. The same candidates can then pass with it
        // and fail without it, as RtcpMissing and RtcpMissingRtpOnly show.
        bool rtp_only;
        bool mismatch;
    };
    // The default for RTP is the c= address with the m= port, on component 1; for RTCP it is the
    // next port on component 2, unless a=rtcp names another port or address. Port 5000 thus needs
    // 5000 and 5001 listed. RTCP is off only when RS and RR are both zero, each taken from the
    // media level first: a session RR:0 under a media RR:1 leaves it on.
    const std::vector<Case> cases = {
        {"BothListed", "c=IN IP4 192.0.2.1", creds + rtp + rtcp, 5000, false, false},
        {"RtpMissing", "c=IN IP4 192.0.2.1", creds + "a=candidate:1 1 UDP 1 192.0.2.1 6000 typ host\n" + rtcp, 5000,
         false, true},
        {"RtpOnComponentTwoOnly", "c=IN IP4 192.0.2.1", creds + "a=candidate:1 2 UDP 1 192.0.2.1 5000 typ host\n",
         5000, true, true},
        {"RtcpMissing", "c=IN IP4 192.0.2.1", creds + rtp, 5000, false, true},
        {"RtcpMissingRtpOnly", "c=IN IP4 192.0.2.1", creds + rtp, 5000, true, false},
        {"RtcpOffByBandwidth", "c=IN IP4 192.0.2.1\nb=RR:0", "b=RS: 0 \n" + creds + rtp, 5000, false, false},
        {"OnlyRsZero", "c=IN IP4 192.0.2.1\nb=RR:5", "b=RS:0\n" + creds + rtp, 5000, false, true},
        {"MediaBandwidthFirst", "c=IN IP4 192.0.2.1\nb=RS:0\nb=RR:0", "b=RR:1\n" + creds + rtp, 5000, false, true},
        {"MediaConnectionWins", "c=IN IP4 198.51.100.1", "c=IN IP4 192.0.2.1\n" + creds + rtp + rtcp, 5000, false,
         false},
        {"TricklePlaceholder", "c=IN IP4 0.0.0.0", creds + "a=ice-options:trickle\na=end-of-candidates", 9, true,
         false},
        {"TricklePlaceholderV6", "c=IN IP6 ::", creds + "a=end-of-candidates", 9, true, false},
        {"TrickleStillComing", "c=IN IP4 192.0.2.1", creds + "a=ice-options:trickle", 5000, false, false},
        {"HostNameConnection", "c=IN IP4 pbx.example", creds + rtp, 5000, false, false},
        {"RtcpPortOnly", "c=IN IP4 192.0.2.1", creds + rtp + "a=rtcp:7000\na=candidate:1 2 UDP 1 192.0.2.1 7000 typ host",
         5000, false, false},
        {"RtcpPortOnlyMissing", "c=IN IP4 192.0.2.1", creds + rtp + rtcp + "a=rtcp:7000", 5000, false, true},
        {"RtcpWithAddress", "c=IN IP4 192.0.2.1",
         creds + rtp + "a=rtcp:7000 IN IP4 198.51.100.9\na=candidate:1 2 UDP 1 198.51.100.9 7000 typ host", 5000,
         false, false},
        {"RtcpBadPort", "c=IN IP4 192.0.2.1", creds + rtp + "a=rtcp:x", 5000, false, false},
        {"RtcpBadAddress", "c=IN IP4 192.0.2.1", creds + rtp + "a=rtcp:7000 IN IP4 pbx.example", 5000, false, false},
        {"LastPort", "c=IN IP4 192.0.2.1", creds + "a=candidate:1 1 UDP 1 192.0.2.1 65535 typ host\n", 65535, false,
         false},
    };
    // Several rows expect no mismatch because there is nothing to compare: a host name instead of
    // an address, an a=rtcp that can't be read, or RTP on port 65535, which leaves no next port
    // for RTCP. A trickling peer that hasn't ended its candidates isn't judged yet either.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = described(c.session, c.media, c.port);
        auto r = remote_of(d);
        ASSERT_TRUE(r);
        EXPECT_EQ(sdp::ice_mismatch(d, d.media[0], *r, c.rtp_only), c.mismatch);
    }
}

TEST(IceSdpMismatch, ListedComparesComponentFamilyAndPort) {
    RemoteIce r;
    r.candidates = {host("1", 1, addr("192.0.2.1", 5000)), host("1", 2, addr("2001:db8::1", 5001))};
    EXPECT_TRUE(sdp::listed(r, 1, addr("192.0.2.1", 5000)));
    EXPECT_FALSE(sdp::listed(r, 2, addr("192.0.2.1", 5000)));
    // An IPv4-mapped IPv6 address is a different family from the plain IPv4 one, so the two don't
    // match even with the same port.
    EXPECT_FALSE(sdp::listed(r, 1, addr("::ffff:192.0.2.1", 5000)));
    EXPECT_TRUE(sdp::listed(r, 2, addr("2001:db8::1", 5001)));
    // The unspecified address with port 9 is what a trickling peer writes before it has a real
    // default. It counts as listed for any component, even 7, which has no candidate. Port 10
    // below shows that both address and port must fit.
    EXPECT_TRUE(sdp::listed(r, 7, addr("0.0.0.0", 9)));
    EXPECT_TRUE(sdp::listed(r, 1, addr("::", 9)));
    EXPECT_FALSE(sdp::listed(r, 1, addr("0.0.0.0", 10)));
}

}  // namespace
}  // namespace kelvor::nat::ice
