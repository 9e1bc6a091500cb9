// This end's offers, byte for byte, per keying policy and with ICE, trickle, IPv6,
// WebRTC and text; identifiers come from one fixed token, keys from fixed bytes.
#include <gtest/gtest.h>

#include <numeric>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor/describe/describe.hpp"

namespace kelvor::engine {
namespace {

using codec::CryptoSuite;
using codec::SrtpPolicy;

// 32 hex digits that draw cuts into the identifiers. The session id in head and the ssrc and msid
// in the WebRTC offer derive from them, so changing a digit changes the expected texts.
constexpr std::string_view token = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr std::string_view fingerprint =
    "sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3C:66:F5:7D:A6:D9:AE:43:12:9C:2A:5E";

// Expected texts are written with bare newlines, while SDP ends its lines with CR LF. Input must
// not already contain CR, or it would be doubled.
std::string crlf(std::string_view lines) {
    std::string out;
    for (char c : lines) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Both keys are cut from the same counting octets 0 to 43. The GCM key takes 0 to 31 with salt 32
// to 43, and the counter-mode key takes 0 to 15 with salt 16 to 29. Their order here gives the
// tags 1 and 2 in sdes_lines.
std::vector<keying::SuiteKey> fixed_keys() {
    std::array<std::uint8_t, 44> bytes{};
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    std::vector<keying::SuiteKey> keys;
    keys.emplace_back(CryptoSuite::AeadAes256Gcm,
                      sdp::plan::KeySalt(std::span(bytes).first(32), std::span(bytes).subspan(32, 12)));
    keys.emplace_back(CryptoSuite::AesCm128HmacSha1_80,
                      sdp::plan::KeySalt(std::span(bytes).first(16), std::span(bytes).subspan(16, 14)));
    return keys;
}

SocketAddr v4(std::uint16_t port) { return SocketAddr{IpAddr::v4(192, 0, 2, 10), port}; }

// The defaults describe a plain offer, so each case names only what it changes. Designated
// initialisers must follow the order of declaration, so moving a field breaks the cases that use
// it. Setting keys only hands keys over; the policy decides whether they are written.
struct Offer {
    CodecCatalog catalogue = {};
    SocketAddr media = v4(40000);
    bool keys = false;
    std::optional<LocalIce> ice = {};
    std::optional<SocketAddr> text = {};
};

// The steps a call's preparation runs, in its order.
std::string offered(const Offer& o) {
    const CallIds ids = draw(token);
    std::optional<std::vector<keying::SuiteKey>> sdes;
    if (o.keys) sdes = fixed_keys();
    // The result has two layers: the outer one tells failure from success, the inner one is empty
    // when the policy calls for no DTLS.
    auto dtls = dtls_lines(o.catalogue, nullptr, fingerprint);
    EXPECT_TRUE(dtls.has_value());
    auto d = write_offer(o.catalogue, o.media, ids.session_id, 1, std::move(sdes), *dtls, o.text);
    // ICE is added to a description that already exists, so this has to follow write_offer. A null
    // pointer stands for a call without ICE.
    describe_ice(d, o.ice ? &*o.ice : nullptr, nullptr);
    std::array<std::uint8_t, 32> seed{};
    // The fixed seed fixes the CNAME, which the WebRTC golden text spells out. Another fill value
    // would need a new expected string.
    seed.fill(5);
    KeySource keys(seed);
    describe_line(d, o.catalogue.webrtc, nullptr, draw_cname(keys), ids.ssrc);
    return d.to_string();
}

// Each call draws its own CNAME: nothing in it names this host or ties two calls together.
TEST(Offer, CallsGetFreshCnamesThatDoNotNameTheHost) {
    CodecCatalog webrtc;
    webrtc.webrtc = true;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    // One source serves both calls, so the second CNAME comes from later output. A source built
    // anew inside the loop would repeat the first name.
    KeySource keys(seed);
    std::vector<std::string> names;
    for (int call = 0; call < 2; ++call) {
        // The same token is used twice, so the identifiers are equal and cannot be what makes the
        // names differ.
        const CallIds ids = draw(token);
        auto dtls = dtls_lines(webrtc, nullptr, fingerprint);
        ASSERT_TRUE(dtls.has_value());
        auto d = write_offer(webrtc, v4(40000), ids.session_id, 1, std::nullopt, *dtls, std::nullopt);
        describe_line(d, true, nullptr, draw_cname(keys), ids.ssrc);
        const std::string text = d.to_string();
        const auto at = text.find(" cname:");
        ASSERT_NE(at, std::string::npos) << text;
        const auto end = text.find('\r', at);
        // " cname:" is 7 characters long, so the name starts at at + 7 and ends just before the
        // carriage return.
        names.push_back(text.substr(at + 7, end - at - 7));
        EXPECT_EQ(names.back().size(), 16u) << names.back();
        EXPECT_EQ(names.back().find("192.0.2.10"), std::string::npos);
        EXPECT_EQ(names.back().find('@'), std::string::npos);
    }
    EXPECT_NE(names[0], names[1]);
}

CodecCatalog with_policy(SrtpPolicy p) {
    CodecCatalog c;
    c.srtp = p;
    return c;
}

// The candidate repeats the address and port of v4(40000), the default media address. The complete
// flag says whether gathering has ended, which shows in the text only when trickle is on.
LocalIce host_ice(codec::TrickleMode trickle, bool complete) {
    return LocalIce{"ABCDEFGH", "abcdefghijklmnopqrstuvwx", {"1 1 UDP 2130706431 192.0.2.10 40000 typ host"},
                    false, complete, trickle};
}

// The number in the o= line is the first 16 digits of the token read as hex and written in
// decimal. Each of these raw strings ends in a newline, so the pieces can be joined directly.
constexpr std::string_view head = R"(v=0
o=- 11651590505119483672 1 IN IP4 192.0.2.10
s=-
c=IN IP4 192.0.2.10
t=0 0
)";
constexpr std::string_view maps = R"(a=rtpmap:96 opus/48000/2
a=fmtp:96 useinbandfec=1
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:97 telephone-event/48000
a=fmtp:97 0-15
a=rtpmap:98 telephone-event/8000
a=fmtp:98 0-15
)";
// These are the octets of fixed_keys in base64: 44 octets give 60 characters with one "=" of
// padding, 30 octets give 40 with none.
constexpr std::string_view sdes_lines = R"(a=crypto:1 AEAD_AES_256_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKis=
a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd
)";
const std::string dtls = "a=fingerprint:" + std::string(fingerprint) + "\na=setup:actpass\n";

// The pieces follow the order of an SDP text: session lines, media line, then the attributes
// around the codec maps. CR is added once at the end, so callers must pass bare newlines.
std::string golden(std::string_view session_attrs, std::string_view m_line, std::string_view before_maps,
                   std::string_view after_maps) {
    return crlf(std::string(head) + std::string(session_attrs) + std::string(m_line) + std::string(before_maps) +
                std::string(maps) + std::string(after_maps));
}

TEST(Identifiers, SlicedFromTheToken) {
    // Digits 1 to 8 give the SSRC, 9 to 16 the timestamp, 17 to 20 the sequence number and the
    // last 12 the seed. The session id spans the first 16, so it overlaps the SSRC and the
    // timestamp.
    const CallIds ids = draw(token);
    EXPECT_EQ(ids.ssrc, 0xa1b2c3d4u);
    EXPECT_EQ(ids.first_timestamp, 0xe5f60718u);
    EXPECT_EQ(ids.first_sequence, 0x293a);
    EXPECT_EQ(ids.seed, 0x4b5c6d7e8f90u);
    EXPECT_EQ(ids.session_id, 0xa1b2c3d4e5f60718u);
    // Upper-case hex must give the same identifiers.
    EXPECT_EQ(draw("A1B2C3D4E5F60718293A4B5C6D7E8F90"), ids);
}

TEST(GoldenOffers, PerKeyingPolicy) {
    struct Case {
        const char* what;
        Offer offer;
        std::string expected;
    };
    CodecCatalog feedback = with_policy(SrtpPolicy::Offered);
    feedback.feedback = true;
    // The policy sets both the profile and the keying lines. BestEffort keeps RTP/AVP although it
    // lists crypto lines, and DtlsOrSdes uses RTP/SAVP with a fingerprint and crypto lines side by
    // side. Both DTLS policies also bring a=rtcp-mux, which the SDES ones lack.
    const Case cases[] = {
        {"plain", {}, golden("", "m=audio 40000 RTP/AVP 96 9 0 8 97 98\n", "", "a=rtcp-xr:voip-metrics\na=sendrecv\n")},
        {"keys given but not offered", {.keys = true},
         golden("", "m=audio 40000 RTP/AVP 96 9 0 8 97 98\n", "", "a=rtcp-xr:voip-metrics\na=sendrecv\n")},
        {"SDES", {.catalogue = with_policy(SrtpPolicy::Offered), .keys = true},
         golden("", "m=audio 40000 RTP/SAVP 96 9 0 8 97 98\n", "",
                "a=rtcp-xr:voip-metrics\n" + std::string(sdes_lines) + "a=sendrecv\n")},
        {"SDES required", {.catalogue = with_policy(SrtpPolicy::Required), .keys = true},
         golden("", "m=audio 40000 RTP/SAVP 96 9 0 8 97 98\n", "",
                "a=rtcp-xr:voip-metrics\n" + std::string(sdes_lines) + "a=sendrecv\n")},
        {"SDES best effort on the plain profile", {.catalogue = with_policy(SrtpPolicy::BestEffort), .keys = true},
         golden("", "m=audio 40000 RTP/AVP 96 9 0 8 97 98\n", "",
                "a=rtcp-xr:voip-metrics\n" + std::string(sdes_lines) + "a=sendrecv\n")},
        {"SDES with feedback", {.catalogue = feedback, .keys = true},
         golden("", "m=audio 40000 RTP/SAVPF 96 9 0 8 97 98\n", "",
                "a=rtcp-xr:voip-metrics\n" + std::string(sdes_lines) + "a=rtcp-fb:* nack\na=rtcp-rsize\na=sendrecv\n")},
        {"DTLS-SRTP, drawn keys dropped", {.catalogue = with_policy(SrtpPolicy::DtlsOffered), .keys = true},
         golden("", "m=audio 40000 UDP/TLS/RTP/SAVP 96 9 0 8 97 98\n", "",
                "a=rtcp-mux\na=rtcp-xr:voip-metrics\n" + dtls + "a=sendrecv\n")},
        {"DTLS-SRTP or SDES", {.catalogue = with_policy(SrtpPolicy::DtlsOrSdes), .keys = true},
         golden("", "m=audio 40000 RTP/SAVP 96 9 0 8 97 98\n", "",
                "a=rtcp-mux\na=rtcp-xr:voip-metrics\n" + dtls + std::string(sdes_lines) + "a=sendrecv\n")},
    };
    // The whole text is compared, so a change in the order of lines fails just as a missing line
    // does.
    for (const auto& c : cases) EXPECT_EQ(offered(c.offer), c.expected) << c.what;
}

TEST(GoldenOffers, IceTrickleIpv6TextAndWebrtc) {
    CodecCatalog ice;
    ice.ice = codec::IceMode::Offered;
    ice.ice_trickle = codec::TrickleMode::Half;
    // Half and full trickle write the same ICE lines; what separates the two cases below is
    // whether gathering has ended.
    const std::string ice_half = "a=ice-ufrag:ABCDEFGH\na=ice-pwd:abcdefghijklmnopqrstuvwx\n"
                                 "a=ice-options:trickle ice2\n"
                                 "a=candidate:1 1 UDP 2130706431 192.0.2.10 40000 typ host\n";
    // All candidates are known, so the offer closes the list with a=end-of-candidates.
    EXPECT_EQ(offered({.catalogue = ice, .ice = host_ice(codec::TrickleMode::Half, true)}),
              golden("a=ice-pacing:50\n", "m=audio 40000 RTP/AVP 96 9 0 8 97 98\n", "",
                     "a=rtcp-mux\na=rtcp-xr:voip-metrics\na=sendrecv\n" + ice_half + "a=mid:0\na=end-of-candidates\n"));
    // Gathering is still running, so the end marker must be absent: it would tell the peer to
    // expect no more candidates.
    EXPECT_EQ(offered({.catalogue = ice, .ice = host_ice(codec::TrickleMode::Full, false)}),
              golden("a=ice-pacing:50\n", "m=audio 40000 RTP/AVP 96 9 0 8 97 98\n", "",
                     "a=rtcp-mux\na=rtcp-xr:voip-metrics\na=sendrecv\n" + ice_half + "a=mid:0\n"));
    // With trickle off, the trickle option, a=mid and the end marker all disappear, even though
    // gathering is complete.
    EXPECT_EQ(offered({.catalogue = ice, .ice = host_ice(codec::TrickleMode::Off, true)}),
              golden("a=ice-pacing:50\n", "m=audio 40000 RTP/AVP 96 9 0 8 97 98\n", "",
                     "a=rtcp-mux\na=rtcp-xr:voip-metrics\na=sendrecv\na=ice-ufrag:ABCDEFGH\n"
                     "a=ice-pwd:abcdefghijklmnopqrstuvwx\na=ice-options:ice2\n"
                     "a=candidate:1 1 UDP 2130706431 192.0.2.10 40000 typ host\n"));
    LocalIce lite = host_ice(codec::TrickleMode::Off, true);
    lite.lite = true;
    // a=ice-lite belongs to the session, so it has to stand before the first media line. The
    // search text uses CR LF because the offer is already in wire form.
    EXPECT_NE(offered({.catalogue = ice, .ice = lite}).find("t=0 0\r\na=ice-lite\r\nm=audio"), std::string::npos);

    auto v6 = IpAddr::parse("2001:db8::10");
    // The expected text is built without golden, because head contains the IPv4 address. Both the
    // o= and c= lines have to switch to IP6.
    EXPECT_EQ(offered({.media = SocketAddr{*v6, 40000}}),
              crlf("v=0\no=- 11651590505119483672 1 IN IP6 2001:db8::10\ns=-\nc=IN IP6 2001:db8::10\nt=0 0\n"
                   "m=audio 40000 RTP/AVP 96 9 0 8 97 98\n" +
                   std::string(maps) + "a=rtcp-xr:voip-metrics\na=sendrecv\n"));

    // Payload 98 means t140 here and telephone-event in the audio section; payload numbers are
    // mapped per media section, so they do not clash. The red format lists 98 three times, for the
    // current text and two earlier generations.
    EXPECT_EQ(offered({.text = v4(40002)}),
              golden("", "m=audio 40000 RTP/AVP 96 9 0 8 97 98\n", "",
                     "a=rtcp-xr:voip-metrics\na=sendrecv\nm=text 40002 RTP/AVP 100 98\nb=RS:0\nb=RR:0\n"
                     "a=rtpmap:98 t140/1000\na=rtpmap:100 red/1000\na=fmtp:100 98/98/98\na=sendrecv\n"));
    // Text goes only with plain RTP and no ICE.
    for (const CodecCatalog& c : {with_policy(SrtpPolicy::Offered), ice}) {
        EXPECT_EQ(offered({.catalogue = c, .keys = true, .text = v4(40002)}).find("m=text"), std::string::npos);
    }

    // WebRTC is switched on with the SRTP policy left at its default, and the offer still goes out
    // with DTLS keying and the feedback profile. The keys handed in are dropped.
    CodecCatalog webrtc = ice;
    webrtc.webrtc = true;
    // Here a=mid:0 stands ahead of the codec maps, where the BUNDLE group can refer to it, and the
    // ICE lines do not add a second one.
    EXPECT_EQ(offered({.catalogue = webrtc, .keys = true, .ice = host_ice(codec::TrickleMode::Half, true)}),
              golden("a=group:BUNDLE 0\na=ice-pacing:50\n", "m=audio 40000 UDP/TLS/RTP/SAVPF 96 9 0 8 97 98\n",
                     "a=mid:0\n",
                     "a=rtcp-mux\na=rtcp-mux-only\na=rtcp-xr:voip-metrics\n" + dtls +
                         "a=rtcp-fb:* nack\na=rtcp-rsize\na=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\n"
                         "a=msid:a1b2c3d4e5f60718 audio\na=ssrc:2712847316 cname:12/EH8GZ9y0PMfMj\na=sendrecv\n" +
                         ice_half + "a=end-of-candidates\n"));
}

TEST(Withdraw, IceLinesGoEverythingElseStays) {
    CodecCatalog ice;
    ice.ice = codec::IceMode::Offered;
    ice.ice_trickle = codec::TrickleMode::Half;
    auto d = write_offer(ice, v4(40000), 1, 1, std::nullopt, std::nullopt, std::nullopt);
    // The text is taken before ICE is described, so the comparison below shows exactly what
    // withdrawal leaves behind.
    const std::string before = d.to_string();
    const LocalIce l = host_ice(codec::TrickleMode::Half, true);
    describe_ice(d, &l, nullptr);
    withdraw_ice(d);
    // The a=mid trickle added stays: it names the stream, not the ICE session.
    EXPECT_EQ(d.to_string(), before.substr(0, before.size()) + "a=mid:0\r\n");
}

TEST(Feedback, ProfileTakesOneF) {
    // The test looks at the end of the profile and ignores letter case; "AVPF/RTP" below fails
    // because the F is not in the last component.
    for (const char* p : {"RTP/AVPF", "RTP/SAVPF", "udp/tls/rtp/savpf"}) EXPECT_TRUE(feedback::has_feedback(p));
    for (const char* p : {"RTP/AVP", "RTP/SAVP", "AVPF/RTP"}) EXPECT_FALSE(feedback::has_feedback(p));
}

TEST(DtlsLines, SuitesWithoutAProfileAndNoIdentityAreRefused) {
    CodecCatalog c = with_policy(SrtpPolicy::DtlsOffered);
    // The F8 suite has no DTLS-SRTP protection profile, so a list holding nothing else leaves
    // nothing to offer.
    c.srtp_suites = std::vector<CryptoSuite>{CryptoSuite::F8_128HmacSha1_80};
    EXPECT_EQ(dtls_lines(c, nullptr, fingerprint).error().kind, MediaError::Kind::DtlsProfile);
    // An empty fingerprint means there is no certificate to present, and this is reported under
    // its own kind.
    EXPECT_EQ(dtls_lines(with_policy(SrtpPolicy::DtlsOffered), nullptr, "").error().kind,
              MediaError::Kind::DtlsIdentity);
    // An SDES policy is no error: the call succeeds and the inner optional is empty.
    EXPECT_FALSE(dtls_lines(with_policy(SrtpPolicy::Offered), nullptr, fingerprint)->has_value());
}

TEST(KeysInClear, RefusedOnlyWhenTlsOnlyAndSignallingIsPlain) {
    std::vector<MediaDescription> keyed{MediaDescription("audio", 4000, "RTP/SAVP", {"0"})};
    // The upper-case name must still be recognised, and the value is not a valid crypto line, so
    // the attribute's name alone counts as carrying a key.
    keyed[0].attributes.push_back(sdp::Attribute::with_value("CRYPTO", "1 x"));
    std::vector<MediaDescription> off = keyed;
    off[0].port = 0;
    // The first argument demands TLS and the last says whether signalling is protected. True
    // reports that keys will travel in clear, which is permitted here because TLS is not demanded.
    EXPECT_EQ(sdes_in_clear(false, keyed, false), true);
    EXPECT_EQ(sdes_in_clear(false, keyed, true), false);
    EXPECT_EQ(sdes_in_clear(true, keyed, true), false);
    EXPECT_EQ(sdes_in_clear(true, keyed, false).error().kind, MediaError::Kind::KeysWouldTravelInClear);
    // A section with port 0 carries no usable key, so even the strict setting neither refuses it
    // nor reports exposure.
    EXPECT_EQ(sdes_in_clear(true, off, false), false);
}

}  // namespace
}  // namespace kelvor::engine
