// The media plan of one stream: codec pairing, telephone events, addresses, hold,
// RTCP and SRTP keying, read from this end's description and the peer's.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-core/sdp/plan.hpp"

namespace kelvor::sdp::plan {
namespace {

SessionDescription described(std::string_view session_lines, std::string_view media_lines) {
    // Session attributes belong after the t= line, the other session lines before it.
    std::string before, after;
    for (std::size_t at = 0; at < session_lines.size();) {
        const std::size_t end = session_lines.find('\n', at);
        const std::string_view line = session_lines.substr(at, end - at + 1);
        (line.starts_with("a=") ? after : before) += line;
        at = end + 1;
    }
    std::string text = "v=0\no=- 1 1 IN IP4 192.0.2.9\ns=-\n" + before + "t=0 0\n" + after;
    text += media_lines;
    auto sd = parse(text);
    EXPECT_TRUE(sd.has_value()) << (sd ? "" : sd.error().message()) << "\n" << text;
    return sd ? *sd : SessionDescription{};
}

SessionDescription ours(std::string_view media_lines, std::string_view session = "") {
    return described("c=IN IP4 192.0.2.1\n" + std::string(session), media_lines);
}
SessionDescription theirs(std::string_view media_lines, std::string_view session = "") {
    return described("c=IN IP4 192.0.2.2\n" + std::string(session), media_lines);
}

MediaPlan planned(const SessionDescription& o, const SessionDescription& t, std::size_t index = 0) {
    auto plan = o.media_plan(t, index);
    EXPECT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_TRUE(plan && plan->has_value());
    return plan && *plan ? **plan : MediaPlan{};
}

std::string failure(const SessionDescription& o, const SessionDescription& t, std::size_t index = 0) {
    auto plan = o.media_plan(t, index);
    return plan ? std::string("no failure") : plan.error().message();
}

// "<encoding> <local>/<remote>" and the telephone events and fmtp when present.
std::string codec_summary(const std::expected<std::optional<MediaPlan>, SdpError>& plan) {
    if (!plan) return plan.error().message();
    if (!*plan) return "off";
    const MediaPlan& p = **plan;
    std::string s = p.codec.rtpmap.encoding + " " + std::to_string(p.local_payload_type) + "/" +
                    std::to_string(p.codec.rtpmap.payload_type);
    if (p.dtmf_receive) s += " dtmf " + std::to_string(*p.dtmf_receive) + "/" + std::to_string(*p.dtmf_send);
    if (p.codec.fmtp) s += " fmtp " + *p.codec.fmtp;
    return s;
}

struct CodecCase {
    const char* what;
    const char* ours;
    const char* theirs;
    const char* expected;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.what; }

class Codecs : public ::testing::TestWithParam<CodecCase> {};

TEST_P(Codecs, CommonCodecAndTelephoneEvents) {
    const CodecCase& c = GetParam();
    EXPECT_EQ(codec_summary(ours(c.ours).media_plan(theirs(c.theirs), 0)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pairing, Codecs,
    ::testing::Values(
        CodecCase{"answer takes a subset", "m=audio 4000 RTP/AVP 0 8 101\na=rtpmap:101 telephone-event/8000\n",
                  "m=audio 5000 RTP/AVP 8 101\na=rtpmap:101 telephone-event/8000\n", "PCMA 8/8 dtmf 101/101"},
        CodecCase{"dynamic numbers differ", "m=audio 4000 RTP/AVP 111\na=rtpmap:111 opus/48000/2\n",
                  "m=audio 5000 RTP/AVP 96\na=rtpmap:96 opus/48000/2\n", "opus 111/96"},
        CodecCase{"channel count must agree", "m=audio 4000 RTP/AVP 111\na=rtpmap:111 opus/48000/2\n",
                  "m=audio 5000 RTP/AVP 96\na=rtpmap:96 opus/48000\n", "stream 0 settled on no codec"},
        CodecCase{"absent channel count is one", "m=audio 4000 RTP/AVP 97\na=rtpmap:97 PCMU/8000/1\n",
                  "m=audio 5000 RTP/AVP 98\na=rtpmap:98 pcmu/8000\n", "pcmu 97/98"},
        CodecCase{"same number pairs whatever it names", "m=audio 4000 RTP/AVP 96\na=rtpmap:96 opus/48000/2\n",
                  "m=audio 5000 RTP/AVP 96\na=rtpmap:96 G722/8000\n", "G722 96/96"},
        CodecCase{"comfort noise is passed over", "m=audio 4000 RTP/AVP 0 13\n", "m=audio 5000 RTP/AVP 13 0\n",
                  "PCMU 0/0"},
        CodecCase{"only telephone events", "m=audio 4000 RTP/AVP 0 101\na=rtpmap:101 telephone-event/8000\n",
                  "m=audio 5000 RTP/AVP 101\na=rtpmap:101 telephone-event/8000\n", "stream 0 settled on no codec"},
        CodecCase{"telephone events at the codec's rate",
                  "m=audio 4000 RTP/AVP 111 101 102\na=rtpmap:111 opus/48000/2\na=rtpmap:101 telephone-event/8000\n"
                  "a=rtpmap:102 telephone-event/48000\n",
                  "m=audio 5000 RTP/AVP 96 100 97\na=rtpmap:96 opus/48000/2\na=rtpmap:100 telephone-event/8000\n"
                  "a=rtpmap:97 telephone-event/48000\n",
                  "opus 111/96 dtmf 102/97"},
        CodecCase{"telephone events at another rate when none matches",
                  "m=audio 4000 RTP/AVP 111 101\na=rtpmap:111 opus/48000/2\na=rtpmap:101 telephone-event/8000\n",
                  "m=audio 5000 RTP/AVP 96 101\na=rtpmap:96 opus/48000/2\na=rtpmap:101 telephone-event/8000\n",
                  "opus 111/96 dtmf 101/101"},
        CodecCase{"their fmtp first", "m=audio 4000 RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=20\n",
                  "m=audio 5000 RTP/AVP 96\na=rtpmap:96 opus/48000/2\na=fmtp:96 useinbandfec=1\n",
                  "opus 111/96 fmtp useinbandfec=1"},
        CodecCase{"our fmtp when they give none",
                  "m=audio 4000 RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=20\n",
                  "m=audio 5000 RTP/AVP 96\na=rtpmap:96 opus/48000/2\n", "opus 111/96 fmtp minptime=20"},
        CodecCase{"a number of ours is paired once", "m=audio 4000 RTP/AVP 0\n", "m=audio 5000 RTP/AVP 0 0\n",
                  "PCMU 0/0"},
        CodecCase{"numbers above 127 never pair by name", "m=audio 4000 RTP/AVP 96\na=rtpmap:96 X/8000\n",
                  "m=audio 5000 RTP/AVP 200\na=rtpmap:200 X/8000\n", "stream 0 settled on no codec"},
        CodecCase{"G.722 written at 16 kHz keeps the 8 kHz clock and its telephone events",
                  "m=audio 4000 RTP/AVP 9 101 102\na=rtpmap:101 telephone-event/8000\n"
                  "a=rtpmap:102 telephone-event/16000\n",
                  "m=audio 5000 RTP/AVP 9 102 101\na=rtpmap:9 G722/16000/1\na=rtpmap:101 telephone-event/8000\n"
                  "a=rtpmap:102 telephone-event/16000\n",
                  "G722 9/9 dtmf 101/101"},
        CodecCase{"a number above 127 is no payload type even on both sides",
                  "m=audio 4000 RTP/AVP 200 0\na=rtpmap:200 PCMU/8000\n",
                  "m=audio 5000 RTP/AVP 200 0\na=rtpmap:200 PCMU/8000\n", "PCMU 0/0"},
        // Maps the engine could not run are unknown formats, on either side.
        CodecCase{"their clock rate 0 is passed over", "m=audio 4000 RTP/AVP 96 0\na=rtpmap:96 opus/48000/2\n",
                  "m=audio 5000 RTP/AVP 96 0\na=rtpmap:96 opus/0/2\n", "PCMU 0/0"},
        CodecCase{"clock rate 0 on a static number is not replaced by the table", "m=audio 4000 RTP/AVP 0\n",
                  "m=audio 5000 RTP/AVP 0\na=rtpmap:0 PCMU/0\n", "stream 0 settled on no codec"},
        CodecCase{"our clock rate 0", "m=audio 4000 RTP/AVP 97 8\na=rtpmap:97 opus/0/2\n",
                  "m=audio 5000 RTP/AVP 96 8\na=rtpmap:96 opus/48000/2\n", "PCMA 8/8"},
        CodecCase{"six channels", "m=audio 4000 RTP/AVP 97 8\na=rtpmap:97 L16/8000/6\n",
                  "m=audio 5000 RTP/AVP 97 8\na=rtpmap:97 L16/8000/6\n", "PCMA 8/8"},
        CodecCase{"no channels", "m=audio 4000 RTP/AVP 97 8\na=rtpmap:97 L16/8000/0\n",
                  "m=audio 5000 RTP/AVP 97 8\na=rtpmap:97 L16/8000/0\n", "PCMA 8/8"},
        CodecCase{"stereo is within the limit", "m=audio 4000 RTP/AVP 97\na=rtpmap:97 L16/8000/2\n",
                  "m=audio 5000 RTP/AVP 98\na=rtpmap:98 L16/8000/2\n", "L16 97/98"}));

TEST(MediaPlanCodec, G722RunsTheEightKilohertzClockWhateverTheRtpmapSays) {
    auto plan = planned(ours("m=audio 4000 RTP/AVP 9\n"), theirs("m=audio 5000 RTP/AVP 9\na=rtpmap:9 G722/16000/1\n"));
    EXPECT_EQ(plan.codec.rtpmap.clock_rate, 8000u);
}

TEST(MediaPlanStreams, OffStreamsMissingStreamsAndAddresses) {
    const auto o = ours("m=audio 4000 RTP/AVP 0\nm=audio 4002 RTP/AVP 0\n");
    auto off = o.media_plan(theirs("m=audio 0 RTP/AVP 0\nm=audio 5002 RTP/AVP 0\n"), 0);
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->has_value());
    EXPECT_FALSE(ours("m=audio 0 RTP/AVP 0\n").media_plan(theirs("m=audio 5000 RTP/AVP 0\n"), 0)->has_value());

    EXPECT_EQ(failure(o, theirs("m=audio 5000 RTP/AVP 0\n"), 1), "there is no stream 1");
    EXPECT_EQ(failure(o, o, 2), "there is no stream 2");

    const auto no_c = described("", "m=audio 5000 RTP/AVP 0\n");
    EXPECT_EQ(failure(ours("m=audio 4000 RTP/AVP 0\n"), no_c), "stream 0 has no connection address");
    EXPECT_EQ(failure(no_c, theirs("m=audio 5000 RTP/AVP 0\n")), "stream 0 has no connection address");
    const auto named = described("c=IN IP4 host.example.com\n", "m=audio 5000 RTP/AVP 0\n");
    EXPECT_EQ(failure(ours("m=audio 4000 RTP/AVP 0\n"), named), "stream 0 has no connection address");
    // An address failure comes before a codec failure.
    EXPECT_EQ(failure(ours("m=audio 4000 RTP/AVP 8\n"), no_c), "stream 0 has no connection address");

    const auto p = planned(ours("m=audio 4000 RTP/AVP 0\n"),
                           theirs("m=audio 5000 RTP/AVP 0\nc=IN IP6 2001:db8::7/127\n"));
    EXPECT_EQ(p.local_address, (SocketAddress{IpAddress::v4(192, 0, 2, 1), 4000}));
    EXPECT_EQ(p.remote_address, (SocketAddress{*IpAddress::parse("2001:db8::7"), 5000}));
}

TEST(MediaPlanDirection, PeerDirectionAndHoldByAddress) {
    struct Case {
        const char* what;
        const char* our_media;
        const char* their_session;
        const char* their_media;
        Direction direction;
        bool rtcp_off;
    } cases[] = {
        {"both sendrecv", "m=audio 4000 RTP/AVP 0\n", "c=IN IP4 192.0.2.2\n", "m=audio 5000 RTP/AVP 0\n",
         Direction::SendRecv, false},
        {"peer sends only", "m=audio 4000 RTP/AVP 0\n", "c=IN IP4 192.0.2.2\n", "m=audio 5000 RTP/AVP 0\na=sendonly\n",
         Direction::RecvOnly, false},
        {"peer inactive", "m=audio 4000 RTP/AVP 0\n", "c=IN IP4 192.0.2.2\n", "m=audio 5000 RTP/AVP 0\na=inactive\n",
         Direction::Inactive, false},
        {"we send only", "m=audio 4000 RTP/AVP 0\na=sendonly\n", "c=IN IP4 192.0.2.2\n", "m=audio 5000 RTP/AVP 0\n",
         Direction::SendOnly, false},
        {"peer's session direction", "m=audio 4000 RTP/AVP 0\n", "c=IN IP4 192.0.2.2\na=recvonly\n",
         "m=audio 5000 RTP/AVP 0\n", Direction::SendOnly, false},
        {"hold by address", "m=audio 4000 RTP/AVP 0\n", "c=IN IP4 0.0.0.0\n", "m=audio 5000 RTP/AVP 0\n",
         Direction::RecvOnly, true},
        {"hold by address, peer receives only", "m=audio 4000 RTP/AVP 0\n", "c=IN IP4 0.0.0.0\n",
         "m=audio 5000 RTP/AVP 0\na=recvonly\n", Direction::Inactive, true},
        {"hold by section address", "m=audio 4000 RTP/AVP 0\n", "c=IN IP4 192.0.2.2\n",
         "m=audio 5000 RTP/AVP 0\nc=IN IP6 ::\n", Direction::RecvOnly, true},
        {"without ICE on our side port 9 still holds", "m=audio 4000 RTP/AVP 0\n", "c=IN IP4 0.0.0.0\n",
         "m=audio 9 RTP/AVP 0\na=ice-ufrag:abcd\n", Direction::RecvOnly, true},
        {"trickle placeholder with ICE", "m=audio 4000 RTP/AVP 0\na=ice-ufrag:wxyz\n", "c=IN IP4 0.0.0.0\n",
         "m=audio 9 RTP/AVP 0\na=ice-ufrag:abcd\n", Direction::SendRecv, false},
        {"ICE on our side, real port", "m=audio 4000 RTP/AVP 0\na=ice-ufrag:wxyz\n", "c=IN IP4 0.0.0.0\n",
         "m=audio 5004 RTP/AVP 0\n", Direction::RecvOnly, true},
    };
    for (const auto& c : cases) {
        const auto p = planned(ours(c.our_media), described(c.their_session, c.their_media));
        EXPECT_EQ(p.direction, c.direction) << c.what;
        EXPECT_EQ(p.rtcp.is<RtcpPlan::Off>(), c.rtcp_off) << c.what;
    }
}

TEST(MediaPlanRtcp, MuxSeparateAddressesAndRefusal) {
    const SocketAddress our_rtcp{IpAddress::v4(192, 0, 2, 1), 4001};
    struct Case {
        const char* what;
        const char* our_media;
        const char* our_session;
        const char* their_media;
        RtcpPlan expected;
    } cases[] = {
        {"both multiplex", "m=audio 4000 RTP/AVP 0\na=rtcp-mux\n", "", "m=audio 5000 RTP/AVP 0\na=rtcp-mux\n",
         RtcpPlan{RtcpPlan::Muxed{}}},
        {"only we multiplex", "m=audio 4000 RTP/AVP 0\na=rtcp-mux\n", "", "m=audio 5000 RTP/AVP 0\n",
         RtcpPlan{RtcpPlan::Separate{our_rtcp, {IpAddress::v4(192, 0, 2, 2), 5001}}}},
        {"their rtcp attribute with an address", "m=audio 4000 RTP/AVP 0\n", "",
         "m=audio 5000 RTP/AVP 0\na=rtcp:53020 IN IP4 198.51.100.1\n",
         RtcpPlan{RtcpPlan::Separate{our_rtcp, {IpAddress::v4(198, 51, 100, 1), 53020}}}},
        {"their rtcp attribute with a port", "m=audio 4000 RTP/AVP 0\n", "", "m=audio 5000 RTP/AVP 0\na=rtcp:6000\n",
         RtcpPlan{RtcpPlan::Separate{our_rtcp, {IpAddress::v4(192, 0, 2, 2), 6000}}}},
        {"their rtcp port unreadable", "m=audio 4000 RTP/AVP 0\n", "", "m=audio 5000 RTP/AVP 0\na=rtcp:70000\n",
         RtcpPlan{RtcpPlan::Off{}}},
        {"their rtcp address a host name", "m=audio 4000 RTP/AVP 0\n", "",
         "m=audio 5000 RTP/AVP 0\na=rtcp:6000 IN IP4 host.example\n", RtcpPlan{RtcpPlan::Off{}}},
        {"they refuse RTCP", "m=audio 4000 RTP/AVP 0\n", "", "m=audio 5000 RTP/AVP 0\nb=RS:0\nb=RR:0\n",
         RtcpPlan{RtcpPlan::Off{}}},
        {"we refuse RTCP at session level", "m=audio 4000 RTP/AVP 0\n", "b=RS:0\nb=RR:+0\n", "m=audio 5000 RTP/AVP 0\n",
         RtcpPlan{RtcpPlan::Off{}}},
        {"section value wins over the session's", "m=audio 4000 RTP/AVP 0\nb=RS:0\nb=RR:800\n", "b=RR:0\n",
         "m=audio 5000 RTP/AVP 0\n", RtcpPlan{RtcpPlan::Separate{our_rtcp, {IpAddress::v4(192, 0, 2, 2), 5001}}}},
        {"only RS 0", "m=audio 4000 RTP/AVP 0\nb=RS:0\nb=rr:0\n", "", "m=audio 5000 RTP/AVP 0\n",
         RtcpPlan{RtcpPlan::Separate{our_rtcp, {IpAddress::v4(192, 0, 2, 2), 5001}}}},
        {"RTP on the last port", "m=audio 4000 RTP/AVP 0\n", "", "m=audio 65535 RTP/AVP 0\n",
         RtcpPlan{RtcpPlan::Off{}}},
    };
    for (const auto& c : cases) {
        const auto o = described("c=IN IP4 192.0.2.1\n" + std::string(c.our_session), c.our_media);
        EXPECT_EQ(planned(o, theirs(c.their_media)).rtcp, c.expected) << c.what;
    }
}

constexpr const char* key_a = "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
constexpr const char* key_b = "inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
constexpr const char* key_c = "inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKis=";

std::string crypto(std::string_view tag_and_suite, std::string_view key, std::string_view params = "") {
    std::string s = "a=crypto:" + std::string(tag_and_suite) + " " + std::string(key);
    if (!params.empty()) s += " " + std::string(params);
    return s + "\n";
}

std::string savp(std::string_view port, std::string_view lines) {
    return "m=audio " + std::string(port) + " RTP/SAVP 0\n" + std::string(lines);
}

TEST(MediaPlanKeying, SdesPairsByTagAndSuite) {
    const auto o = ours(savp("4000", crypto("1 AES_CM_128_HMAC_SHA1_80", key_a) +
                                         crypto("2 AEAD_AES_256_GCM", "inline:" + std::string(59, 'A'))));
    const auto p = planned(o, theirs(savp("5000", crypto("1 AES_CM_128_HMAC_SHA1_80", key_b))));
    ASSERT_TRUE(p.keying);
    const auto* sdes = p.keying->get<Keying::Sdes>();
    ASSERT_NE(sdes, nullptr);
    EXPECT_EQ(sdes->local.tag, 1u);
    EXPECT_EQ(sdes->remote.tag, 1u);
    EXPECT_EQ(sdes->local.to_crypto().key_params.view(), key_a);
    EXPECT_EQ(sdes->remote.to_crypto().key_params.view(), key_b);

    // A line whose suite differs from ours under the same tag is passed for the next.
    const auto second = planned(o, theirs(savp("5000", crypto("1 AES_CM_128_HMAC_SHA1_32", key_b) +
                                                           crypto("2 AEAD_AES_256_GCM", key_c))));
    ASSERT_TRUE(second.keying && second.keying->is<Keying::Sdes>());
    EXPECT_EQ(second.keying->get<Keying::Sdes>()->remote.tag, 2u);
    EXPECT_EQ(second.keying->get<Keying::Sdes>()->remote.suite, CryptoSuite::AeadAes256Gcm);
}

TEST(MediaPlanKeying, RefusalsWithTheirSentences) {
    const auto o = ours(savp("4000", crypto("1 AES_CM_128_HMAC_SHA1_80", key_a)));
    struct Case {
        const char* what;
        std::string their_lines;
        const char* sentence;
    } cases[] = {
        {"our key comes back", crypto("1 AES_CM_128_HMAC_SHA1_80", key_a), "stream 0 came back with a key we sent"},
        {"our key among theirs", crypto("1 AES_CM_128_HMAC_SHA1_80", std::string(key_b) + "|1:1;" + key_a + "|2:1"),
         "stream 0 came back with a key we sent"},
        {"a tag we never offered", crypto("2 AES_CM_128_HMAC_SHA1_80", key_b),
         "stream 0 names keys that were never offered"},
        {"another suite under our tag", crypto("1 AES_CM_128_HMAC_SHA1_32", key_b),
         "stream 0 names keys that were never offered"},
        // The peer may not take away protection this end's line kept.
        {"answer switches SRTP encryption off", crypto("1 AES_CM_128_HMAC_SHA1_80", key_b, "UNENCRYPTED_SRTP"),
         "stream 0 names keys that were never offered"},
        {"answer switches SRTCP encryption off", crypto("1 AES_CM_128_HMAC_SHA1_80", key_b, "UNENCRYPTED_SRTCP"),
         "stream 0 names keys that were never offered"},
        {"answer switches authentication off", crypto("1 AES_CM_128_HMAC_SHA1_80", key_b, "UNAUTHENTICATED_SRTP"),
         "stream 0 names keys that were never offered"},
        {"secured without any key", "", "stream 0 is secured and has no keys"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(o, theirs(savp("5000", c.their_lines))), c.sentence) << c.what;
    }
    EXPECT_EQ(failure(ours("m=audio 4000 RTP/AVP 0\n"), theirs(savp("5000", ""))), "stream 0 is secured and has no keys");
}

TEST(MediaPlanKeying, WeakeningOnlyWhereOurLineKeptProtection) {
    // Both ends stating the same switch is what was offered.
    const auto o = ours(savp("4000", crypto("1 AES_CM_128_HMAC_SHA1_80", key_a, "UNENCRYPTED_SRTCP")));
    const auto p = planned(o, theirs(savp("5000", crypto("1 AES_CM_128_HMAC_SHA1_80", key_b, "UNENCRYPTED_SRTCP"))));
    ASSERT_TRUE(p.keying && p.keying->is<Keying::Sdes>());
    EXPECT_TRUE(p.keying->get<Keying::Sdes>()->remote.session_params.unencrypted_srtcp);

    // Dropping a switch this end set asks for more protection, not less.
    const auto q = planned(o, theirs(savp("5000", crypto("1 AES_CM_128_HMAC_SHA1_80", key_b))));
    ASSERT_TRUE(q.keying && q.keying->is<Keying::Sdes>());
}

TEST(MediaPlanKeying, PeerReplayWindowIsCapped) {
    const auto o = ours(savp("4000", crypto("1 AES_CM_128_HMAC_SHA1_80", key_a)));
    struct Case {
        const char* wsh;
        std::uint32_t planned;
    } cases[] = {{"WSH=64", 64}, {"WSH=128", 128}, {"WSH=129", max_replay_window}, {"WSH=4294967295", max_replay_window}};
    for (const auto& c : cases) {
        const auto p = planned(o, theirs(savp("5000", crypto("1 AES_CM_128_HMAC_SHA1_80", key_b, c.wsh))));
        ASSERT_TRUE(p.keying && p.keying->is<Keying::Sdes>()) << c.wsh;
        EXPECT_EQ(p.keying->get<Keying::Sdes>()->remote.session_params.wsh, c.planned) << c.wsh;
    }
}

TEST(MediaPlanKeying, DtlsFingerprintsAndPlainRtp) {
    const auto plain = ours("m=audio 4000 RTP/AVP 0\n");
    const auto dtls = planned(ours("m=audio 4000 UDP/TLS/RTP/SAVP 0\n"),
                              theirs("m=audio 5000 UDP/TLS/RTP/SAVP 0\na=fingerprint:sha-256 AB:CD\n"
                                     "a=fingerprint:sha-1 01:02\na=setup:active\n"));
    ASSERT_TRUE(dtls.keying && dtls.keying->is<Keying::Dtls>());
    EXPECT_EQ(dtls.keying->get<Keying::Dtls>()->fingerprints,
              (std::vector<std::string>{"sha-256 AB:CD", "sha-1 01:02"}));
    EXPECT_EQ(dtls.keying->get<Keying::Dtls>()->setup, "active");

    // Fingerprint and setup from the peer's session level; our crypto lines alone do not key.
    const auto session_level =
        planned(ours(savp("4000", crypto("1 AES_CM_128_HMAC_SHA1_80", key_a))),
                theirs("m=audio 5000 UDP/TLS/RTP/SAVP 0\n", "a=fingerprint:sha-256 EE:FF\na=setup:passive\n"));
    ASSERT_TRUE(session_level.keying && session_level.keying->is<Keying::Dtls>());
    EXPECT_EQ(session_level.keying->get<Keying::Dtls>()->setup, "passive");

    const auto no_setup = planned(plain, theirs("m=audio 5000 RTP/AVP 0\na=fingerprint:sha-256 AB\na=setup\n"));
    ASSERT_TRUE(no_setup.keying && no_setup.keying->is<Keying::Dtls>());
    EXPECT_FALSE(no_setup.keying->get<Keying::Dtls>()->setup);

    EXPECT_FALSE(planned(plain, theirs("m=audio 5000 RTP/AVP 0\n")).keying);
}

TEST(MediaPlanExtras, VoipMetricsAndPlanEquality) {
    const auto o = ours("m=audio 4000 RTP/AVP 0\n");
    EXPECT_TRUE(planned(o, theirs("m=audio 5000 RTP/AVP 0\na=rtcp-xr:voip-metrics\n")).voip_metrics_xr);
    EXPECT_TRUE(planned(o, theirs("m=audio 5000 RTP/AVP 0\n", "a=rtcp-xr:voip-metrics\n")).voip_metrics_xr);
    EXPECT_FALSE(planned(o, theirs("m=audio 5000 RTP/AVP 0\na=rtcp-xr:rcvr-rtt=all\n", "a=rtcp-xr:voip-metrics\n"))
                     .voip_metrics_xr);

    // The same exchange plans equal; a renegotiated port does not.
    const auto t = theirs("m=audio 5000 RTP/AVP 0\n");
    EXPECT_EQ(planned(o, t), planned(o, t));
    EXPECT_NE(planned(o, t), planned(o, theirs("m=audio 5002 RTP/AVP 0\n")));

    NegotiatedCodec codec{*static_rtpmap(0), std::nullopt};
    EXPECT_TRUE(codec.is_encoding("pcmu"));
    EXPECT_EQ(codec.with_fmtp("x=1").fmtp, "x=1");
    EXPECT_EQ(static_rtpmap(10)->to_value(), "10 L16/44100/2");
    EXPECT_FALSE(static_rtpmap(2));
    EXPECT_FALSE(static_rtpmap(96));
}

}  // namespace
}  // namespace kelvor::sdp::plan
