// Answers to far-end offers: which streams and formats are kept, in the offer's
// order, how SRTP is answered, the DTLS setup role, and baresip's own offers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-core/sdp/plan.hpp"
#include "kelvor/describe/describe.hpp"

namespace kelvor::engine {
namespace {

using codec::CryptoSuite;
using codec::SrtpPolicy;

// answer() passes this as this end's own certificate fingerprint. DtlsOrSdesFollowsTheFingerprint
// also puts it into an offer as the far end's, which is enough there because that test looks at
// which attributes the answer has, not at whose certificate is named.
constexpr std::string_view local_fingerprint =
    "sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3C:66:F5:7D:A6:D9:AE:43:12:9C:2A:5E";
// The "inline:" prefix is part of the constant, so a test writes the tag, the suite name, a space
// and then this. The 40 base64 characters carry 30 bytes, the 16-byte key and 14-byte salt that
// the AES_CM_128 suites take.
constexpr const char* key30 = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// Wraps media sections in a fixed session header and parses the result. Tests can write plain "\n"
// line ends. session_attrs goes between t= and the first m=, the only place where SDP reads a=
// lines as belonging to the session, and each of its lines must end in a newline.
SessionDescription offer_of(std::string_view media, std::string_view session_attrs = "") {
    std::string text = "v=0\r\no=- 7 7 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n";
    text += session_attrs;
    text += media;
    std::string crlf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Adds a carriage return only where one is missing: "a=mid:0\n" becomes "a=mid:0\r\n",
        // while the header's own "\r\n" passes unchanged instead of turning into "\r\r\n".
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
        crlf += text[i];
    }
    auto parsed = sdp::parse(crlf);
    // An ASSERT cannot be used in a function that returns a value, so a bad offer is recorded as a
    // failure here and the test goes on with an empty description.
    EXPECT_TRUE(parsed.has_value()) << crlf;
    return parsed ? *parsed : SessionDescription{};
}

// Every call starts from the same seed, so no test depends on randomness from the system.
KeySource fixed_source() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    return KeySource(seed);
}

struct Answered {
    std::expected<SessionDescription, MediaError> answer;
    // The media sections only, LF-separated, for reading.
    std::string sections() const {
        // With the error's message in place of the text, a failed answer shows its reason in the
        // EXPECT_EQ output, and the error case is never dereferenced.
        if (!answer) return answer.error().message();
        std::string out;
        for (const auto& m : answer->media) out += m.to_string();
        std::string lf;
        for (char c : out) {
            if (c != '\r') lf += c;
        }
        return lf;
    }
};

// Runs the answering steps in the order they depend on each other: the SRTP keys and the DTLS
// lines are worked out from the offer first, then write_answer() puts both into the description.
// Audio is at port 40000, which is how the tests tell a kept stream from a refused one at port 0.
// Without a text address a text stream is refused. The 99 is hexadecimal 63, the number the bundle
// test expects in a=msid.
Answered answer(const CodecCatalog& c, const SessionDescription& offer, std::optional<SocketAddr> text = std::nullopt) {
    auto keys = fixed_source();
    auto key = keying::reoffer_keys(c, offer.media, std::nullopt, keys);
    auto dtls = dtls_lines(c, &offer, local_fingerprint);
    // An error from the DTLS step becomes the result itself, and write_answer() is not reached.
    if (!dtls) return {std::unexpected(dtls.error())};
    return {write_answer(c, offer, SocketAddr{IpAddr::v4(192, 0, 2, 10), 40000}, 99, 1, key, *dtls, text)};
}

// Extends a default catalogue by codec name. G729 has to be asked for this way: with a default
// catalogue the first table case offers 8 0 18 101 and expects 18 to be dropped.
CodecCatalog with(std::vector<std::string_view> names) { return *CodecCatalog::with_codecs(CodecCatalog{}, names); }
// The catalogue is taken by value, so one prepared catalogue can be used with several policies
// without the caller's copy changing.
CodecCatalog policy_catalogue(SrtpPolicy p, CodecCatalog c = {}) {
    c.srtp = p;
    return c;
}

// A refused stream stays in the answer at its place, because SDP matches answer to offer by
// position. It is written with port 0, the first offered format only and no attributes: "m=video
// 5008 RTP/AVP 31 34" gives "m=video 0 RTP/AVP 31".
TEST(Answers, StreamsAndFormatsOfferToAnswer) {
    CodecCatalog g729 = with({"PCMU", "PCMA", "G729"});
    CodecCatalog mux;
    mux.offer_rtcp_mux = true;
    CodecCatalog no_dtmf;
    no_dtmf.offer_dtmf = false;
    CodecCatalog no_metrics;
    // Metrics are on by default and add a=rtcp-xr:voip-metrics to a kept audio stream. Cases about
    // something else use this catalogue to keep that line out of their expected text.
    no_metrics.voip_metrics = false;
    struct Case {
        const char* what;
        CodecCatalog catalogue;
        std::string offer;
        // The whole text is compared, so the order of the attribute lines counts as well as their
        // presence.
        std::string expected;
    };
    // One telephone-event format is kept, picked by the clock of the first codec kept. With
    // opus/48000 first and events 101 at 8000, 102 and 103 at 48000, the answer takes 102, the
    // first at 48000. If no event has that clock, the first offered one is taken: opus with 101
    // and 102, both at 8000, gives 101. Events and comfort noise (13) do not carry a stream by
    // themselves, so "101 13" is refused. Formats without an a=rtpmap in the offer get none in the
    // answer.
    const Case cases[] = {
        {"offer order kept, unsupported codec dropped", {},
         "m=audio 5004 RTP/AVP 8 0 18 101\na=rtpmap:101 telephone-event/8000\n",
         "m=audio 40000 RTP/AVP 8 0 101\na=rtpmap:101 telephone-event/8000\na=sendrecv\na=rtcp-xr:voip-metrics\n"},
        {"this end's preference plays no part", {},
         "m=audio 5004 RTP/AVP 0 96 9\na=rtpmap:96 opus/48000/2\n",
         "m=audio 40000 RTP/AVP 0 96 9\na=rtpmap:96 opus/48000/2\na=sendrecv\na=rtcp-xr:voip-metrics\n"},
        {"G.729 Annex B refused by the offer", g729, "m=audio 5004 RTP/AVP 18 0\na=fmtp:18 annexb=no\n",
         "m=audio 40000 RTP/AVP 18 0\na=sendrecv\na=fmtp:18 annexb=no\na=rtcp-xr:voip-metrics\n"},
        {"G.729 Annex B by default", g729, "m=audio 5004 RTP/AVP 18\n",
         "m=audio 40000 RTP/AVP 18\na=sendrecv\na=fmtp:18 annexb=yes\na=rtcp-xr:voip-metrics\n"},
        {"telephone events and comfort noise alone", {},
         "m=audio 5004 RTP/AVP 101 13\na=rtpmap:101 telephone-event/8000\n", "m=audio 0 RTP/AVP 101\n"},
        {"telephone events not taken without DTMF", no_dtmf,
         "m=audio 5004 RTP/AVP 0 13 101\na=rtpmap:101 telephone-event/8000\n",
         "m=audio 40000 RTP/AVP 0 13\na=sendrecv\na=rtcp-xr:voip-metrics\n"},
        {"only the telephone event at the codec's clock", no_metrics,
         "m=audio 5004 RTP/AVP 0 99 100 101\na=rtpmap:99 telephone-event/48000\na=rtpmap:100 telephone-event/16000\n"
         "a=rtpmap:101 telephone-event/8000\n",
         "m=audio 40000 RTP/AVP 0 101\na=rtpmap:101 telephone-event/8000\na=sendrecv\n"},
        {"events at 8 kHz beside a wideband codec: the first offered", no_metrics,
         "m=audio 5004 RTP/AVP 96 0 101 102\na=rtpmap:96 opus/48000/2\na=rtpmap:101 telephone-event/8000\n"
         "a=rtpmap:102 telephone-event/8000\n",
         "m=audio 40000 RTP/AVP 96 0 101\na=rtpmap:96 opus/48000/2\na=rtpmap:101 telephone-event/8000\na=sendrecv\n"},
        {"the clock of the first codec kept decides", no_metrics,
         "m=audio 5004 RTP/AVP 96 0 101 102 103\na=rtpmap:96 opus/48000/2\na=rtpmap:101 telephone-event/8000\n"
         "a=rtpmap:102 telephone-event/48000\na=rtpmap:103 telephone-event/48000\n",
         "m=audio 40000 RTP/AVP 96 0 102\na=rtpmap:96 opus/48000/2\na=rtpmap:102 telephone-event/48000\na=sendrecv\n"},
        {"a second audio stream is refused", no_metrics, "m=audio 5004 RTP/AVP 0\nm=audio 5006 RTP/AVP 0\n",
         "m=audio 40000 RTP/AVP 0\na=sendrecv\nm=audio 0 RTP/AVP 0\n"},
        {"the second audio stream when the first has nothing in common", no_metrics,
         "m=audio 5004 RTP/AVP 3\nm=audio 5006 RTP/AVP 8\n", "m=audio 0 RTP/AVP 3\nm=audio 40000 RTP/AVP 8\na=sendrecv\n"},
        {"video is refused", no_metrics, "m=video 5008 RTP/AVP 31 34\nm=audio 5004 RTP/AVP 0\n",
         "m=video 0 RTP/AVP 31\nm=audio 40000 RTP/AVP 0\na=sendrecv\n"},
        {"a number above 127 is no payload type", no_metrics, "m=audio 5004 RTP/AVP 200 8\na=rtpmap:200 PCMU/8000\n",
         "m=audio 40000 RTP/AVP 8\na=sendrecv\n"},
        {"direction answered", no_metrics, "m=audio 5004 RTP/AVP 0\na=sendonly\n", "m=audio 40000 RTP/AVP 0\na=recvonly\n"},
        {"RTCP multiplexing not asked for", no_metrics, "m=audio 5004 RTP/AVP 0\na=rtcp-mux\n",
         "m=audio 40000 RTP/AVP 0\na=sendrecv\n"},
        {"RTCP multiplexing asked for", mux, "m=audio 5004 RTP/AVP 0\na=rtcp-mux\n",
         "m=audio 40000 RTP/AVP 0\na=sendrecv\na=rtcp-mux\na=rtcp-xr:voip-metrics\n"},
        {"RTCP multiplexing only", no_metrics, "m=audio 5004 RTP/AVP 0\na=rtcp-mux\na=rtcp-mux-only\n",
         "m=audio 40000 RTP/AVP 0\na=sendrecv\na=rtcp-mux\n"},
        {"ICE lines only when offered, whatever this end wants", policy_catalogue(SrtpPolicy::NotOffered, no_metrics),
         "m=audio 5004 RTP/AVP 0\n", "m=audio 40000 RTP/AVP 0\na=sendrecv\n"},
    };
    // All rows fail on this same line, so the message has to name the row.
    for (const auto& c : cases) EXPECT_EQ(answer(c.catalogue, offer_of(c.offer)).sections(), c.expected) << c.what;
}

TEST(Answers, SrtpByPolicy) {
    CodecCatalog listed;
    listed.voip_metrics = false;
    // Narrowing the list to these two makes AES_CM_128_HMAC_SHA1_32 the foreign suite that savp32
    // offers.
    listed.srtp_suites = std::vector<CryptoSuite>{CryptoSuite::AeadAes256Gcm, CryptoSuite::AesCm128HmacSha1_80};
    const std::string savp32 = "m=audio 5004 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_32 " + std::string(key30) + "\n";
    // The tags 3 here and 2 in avp80 are deliberately not 1: the answer must repeat the tag of the
    // crypto line it accepts, and its own numbering from 1 would show up as a mismatch.
    const std::string savp80 = "m=audio 5004 RTP/SAVP 0\na=crypto:3 AES_CM_128_HMAC_SHA1_80 " + std::string(key30) + "\n";
    const std::string avp80 = "m=audio 5004 RTP/AVP 0\na=crypto:2 AES_CM_128_HMAC_SHA1_80 " + std::string(key30) + "\n";
    // Same suite and tag as avp80. The KDR session parameter alone makes the key unusable.
    const std::string avp_kdr =
        "m=audio 5004 RTP/AVP 0\na=crypto:2 AES_CM_128_HMAC_SHA1_80 " + std::string(key30) + " KDR=1\n";
    struct Case {
        const char* what;
        SrtpPolicy policy;
        std::string offer;
        // The answer's m= line and, when SDES was answered, the crypto line's tag and suite.
        std::string m_line;
        // Empty means the answer must have no crypto line, either because the stream is refused or
        // because it is answered in plain RTP.
        std::string crypto;
    };
    // On RTP/SAVP no policy may fall back to plain media, so an unknown suite gives port 0 under
    // all four. On RTP/AVP the policy decides what a crypto line means: Offered ignores it and
    // answers without keys, BestEffort takes it. BestEffort with keys it cannot use refuses the
    // stream instead of quietly answering in the clear.
    const Case cases[] = {
        {"foreign suite refused, not offering", SrtpPolicy::NotOffered, savp32, "m=audio 0 RTP/SAVP 0", ""},
        {"foreign suite refused, offering", SrtpPolicy::Offered, savp32, "m=audio 0 RTP/SAVP 0", ""},
        {"foreign suite refused, required", SrtpPolicy::Required, savp32, "m=audio 0 RTP/SAVP 0", ""},
        {"foreign suite refused, best effort", SrtpPolicy::BestEffort, savp32, "m=audio 0 RTP/SAVP 0", ""},
        {"secure offer answered with SDES when not offering", SrtpPolicy::NotOffered, savp80,
         "m=audio 40000 RTP/SAVP 0", "3 AES_CM_128_HMAC_SHA1_80"},
        {"keys on the plain profile, best effort", SrtpPolicy::BestEffort, avp80, "m=audio 40000 RTP/AVP 0",
         "2 AES_CM_128_HMAC_SHA1_80"},
        {"keys on the plain profile ignored when offering", SrtpPolicy::Offered, avp80, "m=audio 40000 RTP/AVP 0", ""},
        {"unusable keys on the plain profile, best effort", SrtpPolicy::BestEffort, avp_kdr, "m=audio 0 RTP/AVP 0", ""},
    };
    for (const auto& c : cases) {
        auto a = answer(policy_catalogue(c.policy, listed), offer_of(c.offer));
        // Refusing a stream is not an error: the answer still has a value, with port 0 in its m=
        // line. Only a failure to write any answer stops the test here.
        ASSERT_TRUE(a.answer) << c.what;
        const auto& m = a.answer->media.at(0);
        const std::string text = m.to_string();
        EXPECT_EQ(text.substr(0, text.find("\r\n")), c.m_line) << c.what;
        const auto* line = m.attribute("crypto");
        // Cuts "3 AES_CM_128_HMAC_SHA1_80 inline:..." before the key, since the key is this end's
        // own and not part of the expectation. A missing attribute comes back as a null pointer
        // and is compared as empty text. The view points into a.answer, which outlives the
        // comparison.
        EXPECT_EQ(line ? std::string_view(*line->value).substr(0, line->value->find(" inline:")) : std::string_view(), c.crypto) << c.what;
    }
    // True needs both the BestEffort policy and keys that cannot be used. The next two checks
    // change one of these each: usable keys, then a policy that ignores keys on the plain profile.
    EXPECT_TRUE(best_effort_refuses(policy_catalogue(SrtpPolicy::BestEffort, listed), offer_of(avp_kdr)));
    EXPECT_FALSE(best_effort_refuses(policy_catalogue(SrtpPolicy::BestEffort, listed), offer_of(avp80)));
    EXPECT_FALSE(best_effort_refuses(policy_catalogue(SrtpPolicy::Offered, listed), offer_of(avp_kdr)));
}

// The same offer is answered twice, the second time with a fingerprint and setup line added. Its
// crypto line is still there, so the second answer shows that DTLS wins when both are offered and
// that the two kinds of keying are not mixed in one answer.
TEST(Answers, DtlsOrSdesFollowsTheFingerprint) {
    CodecCatalog c = policy_catalogue(SrtpPolicy::DtlsOrSdes);
    const std::string sdes = "m=audio 5004 RTP/SAVP 0\na=rtcp-mux\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " +
                             std::string(key30) + "\n";
    auto by_sdes = answer(c, offer_of(sdes));
    ASSERT_TRUE(by_sdes.answer);
    EXPECT_NE(by_sdes.answer->media[0].attribute("crypto"), nullptr);
    EXPECT_EQ(by_sdes.answer->media[0].attribute("fingerprint"), nullptr);
    auto by_dtls = answer(c, offer_of(sdes + "a=fingerprint:" + std::string(local_fingerprint) + "\na=setup:actpass\n"));
    ASSERT_TRUE(by_dtls.answer);
    EXPECT_EQ(by_dtls.answer->media[0].attribute("crypto"), nullptr);
    EXPECT_EQ(by_dtls.answer->media[0].attribute("setup")->value, "active");
    // The catalogue does not ask for RTCP multiplexing, and the plain audio case with a=rtcp-mux
    // expects it left out. With DTLS keying the offered multiplexing is accepted all the same.
    EXPECT_TRUE(by_dtls.answer->media[0].has_rtcp_mux());
}

TEST(SetupRole, AnsweringAnOffer) {
    struct Case {
        const char* offered;  // nullptr: no a=setup
        // This end's own role from an earlier exchange: Server goes with "passive" and Client with
        // "active". Empty on a first offer.
        std::optional<DtlsRole> settled;
        const char* answer;   // nullptr: refused
        // Read only in rows where answer is null. Rows that break a settled role name
        // DtlsRoleChanged, and an unknown value keeps this default.
        MediaError::Kind refusal = MediaError::Kind::DtlsRole;
    };
    // "actpass" leaves the choice here: active on a first offer, the settled role afterwards.
    // "active" against a settled Client would make both ends clients, and "passive" against a
    // settled Server would leave both waiting, so both are refused. Values match in any letter
    // case, and a missing a=setup is answered like "active", with "passive".
    const Case cases[] = {
        {"active", std::nullopt, "passive"},
        {"passive", std::nullopt, "active"},
        {"ACTPASS", std::nullopt, "active"},
        {"holdconn", std::nullopt, "holdconn"},
        {nullptr, std::nullopt, "passive"},
        {"bogus", std::nullopt, nullptr},
        {"actpass", DtlsRole::Server, "passive"},
        {"actpass", DtlsRole::Client, "active"},
        {"passive", DtlsRole::Client, "active"},
        {"active", DtlsRole::Client, nullptr, MediaError::Kind::DtlsRoleChanged},
        {"passive", DtlsRole::Server, nullptr, MediaError::Kind::DtlsRoleChanged},
        {"bogus", DtlsRole::Server, nullptr},
    };
    for (const auto& c : cases) {
        const std::string setup = c.offered ? "a=setup:" + std::string(c.offered) + "\n" : "";
        auto got = setup_answer(offer_of("m=audio 5004 UDP/TLS/RTP/SAVP 0\n" + setup), c.settled);
        if (c.answer) {
            // value_or turns an unexpected refusal into a readable mismatch instead of reading a
            // value that is not there.
            EXPECT_EQ(got.value_or("refused"), c.answer) << (c.offered ? c.offered : "none");
        } else {
            ASSERT_FALSE(got.has_value()) << c.offered;
            EXPECT_EQ(got.error().kind, c.refusal) << c.offered;
        }
    }
    // The first section's value wins over the session's.
    EXPECT_EQ(setup_answer(offer_of("m=audio 5004 UDP/TLS/RTP/SAVP 0\na=setup:passive\n", "a=setup:active\n")),
              "active");
    EXPECT_EQ(setup_answer(offer_of("m=audio 5004 UDP/TLS/RTP/SAVP 0\n", "a=setup:active\n")), "passive");
}

TEST(Answers, TextBundleAndWebrtcLines) {
    CodecCatalog c;
    c.voip_metrics = false;
    // The red format 100 lists 98/98/98 as the formats it carries, and 98 is the offered t140, so
    // both are kept in the offer's order. The offer's b=AS:2 is not repeated; the answer has its
    // own b=RS:0 and b=RR:0, which turn RTCP off for the stream.
    const std::string text = "m=audio 5004 RTP/AVP 0\nm=text 5010 RTP/AVP 100 98\nb=AS:2\n"
                             "a=rtpmap:98 t140/1000\na=rtpmap:100 red/1000\na=fmtp:100 98/98/98\n";
    EXPECT_EQ(answer(c, offer_of(text), SocketAddr{IpAddr::v4(192, 0, 2, 10), 40002}).sections(),
              "m=audio 40000 RTP/AVP 0\na=sendrecv\nm=text 40002 RTP/AVP 100 98\nb=RS:0\nb=RR:0\n"
              "a=rtpmap:100 red/1000\na=fmtp:100 98/98/98\na=rtpmap:98 t140/1000\na=sendrecv\n");
    // Here red refers to 97, which is not the t140 format on offer. Red is dropped and t140 is
    // kept alone.
    const std::string other_red = "m=text 5010 RTP/AVP 100 98\na=rtpmap:98 t140/1000\na=rtpmap:100 red/1000\n"
                                  "a=fmtp:100 97/97\n";
    EXPECT_EQ(answer(c, offer_of(other_red), SocketAddr{IpAddr::v4(192, 0, 2, 10), 40002}).sections(),
              "m=text 40002 RTP/AVP 98\nb=RS:0\nb=RR:0\na=rtpmap:98 t140/1000\na=sendrecv\n");
    // The same offer without a text address: only the text stream is refused, and the audio is
    // answered as before.
    EXPECT_EQ(answer(c, offer_of(text)).sections(), "m=audio 40000 RTP/AVP 0\na=sendrecv\nm=text 0 RTP/AVP 100\n");
    // Text on RTP/AVP brings no keys, so Required refuses it even though a text address is given.
    // The audio section is rewritten with a usable key, which keeps the refusal down to the text
    // stream at index 1.
    EXPECT_EQ(answer(policy_catalogue(SrtpPolicy::Required, c),
                     offer_of("m=audio 5004 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + std::string(key30) +
                              "\n" + text.substr(text.find("m=text"))),
                     SocketAddr{IpAddr::v4(192, 0, 2, 10), 40002})
                  .answer->media[1]
                  .port,
              0);

    const std::string bundle = "m=audio 5004 RTP/AVP 0\na=mid:0\na=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\n"
                               "a=rtcp-mux\na=rtcp-mux-only\nm=video 5006 RTP/AVP 96\na=mid:1\n";
    auto offer = offer_of(bundle, "a=group:BUNDLE 0 1\n");
    auto a = answer(c, offer);
    ASSERT_TRUE(a.answer);
    // Adds the lines that write_answer() leaves out, using the offer to see what was asked for.
    // The name and 1234 come back in the a=ssrc line.
    describe_line(*a.answer, false, &offer, "me@example.test", 1234);
    const std::string got = a.answer->to_string();
    // The video stream with mid 1 is refused, so the group shrinks from "0 1" to "0". The
    // surrounding lines in the search text pin it to the session part, before the first m=.
    EXPECT_NE(got.find("t=0 0\r\na=group:BUNDLE 0\r\nm=audio"), std::string::npos) << got;
    EXPECT_NE(got.find("m=audio 40000 RTP/AVP 0\r\na=mid:0\r\na=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                       "a=msid:0000000000000063 audio\r\na=ssrc:1234 cname:me@example.test\r\na=sendrecv\r\n"
                       "a=rtcp-mux\r\na=rtcp-mux-only\r\n"),
              std::string::npos)
        << got;
}

TEST(Answers, IceInTheAnswerOnlyWhenOffered) {
    CodecCatalog c;
    // This end insists on ICE, yet the first answer below must have no ICE lines, because an
    // answer may use ICE only when the offer did.
    c.ice = codec::IceMode::Required;
    c.ice_trickle = codec::TrickleMode::Half;
    // The candidate is stored without its "a=candidate:" prefix, which appears only in the written
    // answer.
    const LocalIce mine{"ABCDEFGH", "abcdefghijklmnopqrstuvwx", {"1 1 UDP 1 192.0.2.10 40000 typ host"}, false, true,
                        codec::TrickleMode::Half};
    auto plain = offer_of("m=audio 5004 RTP/AVP 0\n");
    auto a = answer(c, plain);
    describe_ice(*a.answer, &mine, &plain);
    EXPECT_EQ(a.answer->media[0].attribute("ice-ufrag"), nullptr);

    // The credentials are as short as ICE allows, 4 characters for the ufrag and 22 for the
    // password.
    auto trickling = offer_of("m=audio 5004 RTP/AVP 0\na=mid:audio\na=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n"
                              "a=ice-options:trickle\n");
    auto b = answer(c, trickling);
    describe_ice(*b.answer, &mine, &trickling);
    // One unbroken run of lines is searched for, so this checks their order too, with
    // end-of-candidates after the candidate it closes.
    EXPECT_NE(b.answer->to_string().find("a=ice-ufrag:ABCDEFGH\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                                         "a=ice-options:trickle ice2\r\na=candidate:1 1 UDP 1 192.0.2.10 40000 typ "
                                         "host\r\na=mid:audio\r\na=end-of-candidates\r\n"),
              std::string::npos)
        << b.answer->to_string();
    EXPECT_TRUE(peer_trickles(trickling));
    EXPECT_FALSE(peer_trickles(plain));
}

// Binary mode keeps the line ends as they are in the file. A file that cannot be opened gives an
// empty string, not an error at this point.
std::string fixture(const char* name) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/fixtures/baresip/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Baresip, ItsOffersAreAnsweredAndSettle) {
    struct Case {
        const char* file;
        SrtpPolicy policy;
        const char* m_line;
        // Null when the stream is expected to be refused. The loop then stops before it would
        // compare codec or keying.
        const char* codec;
        const char* keying;  // "none", "sdes", "dtls"
    };
    // The first format in the m= line is the codec both ends settle on: 96 is opus, and in the
    // sdesopt offer 8 is PCMA. That offer appears under two policies because its keys are on the
    // plain profile: BestEffort uses them, Offered answers without.
    const Case cases[] = {
        {"offer-plain.sdp", SrtpPolicy::NotOffered, "m=audio 40000 RTP/AVP 96 9 0 8 101", "opus", "none"},
        {"offer-plain.sdp", SrtpPolicy::Offered, "m=audio 40000 RTP/AVP 96 9 0 8 101", "opus", "none"},
        {"offer-sdes.sdp", SrtpPolicy::NotOffered, "m=audio 40000 RTP/SAVP 96 9 0 8 101", "opus", "sdes"},
        {"offer-sdes.sdp", SrtpPolicy::Required, "m=audio 40000 RTP/SAVP 96 9 0 8 101", "opus", "sdes"},
        {"offer-sdesopt.sdp", SrtpPolicy::BestEffort, "m=audio 40000 RTP/AVP 8 0 9 101", "PCMA", "sdes"},
        {"offer-sdesopt.sdp", SrtpPolicy::Offered, "m=audio 40000 RTP/AVP 8 0 9 101", "PCMA", "none"},
        {"offer-dtls.sdp", SrtpPolicy::DtlsOffered, "m=audio 40000 UDP/TLS/RTP/SAVPF 96 9 0 8 101", "opus", "dtls"},
        // Without DTLS of its own this end has no keys for that profile and refuses the stream.
        {"offer-dtls.sdp", SrtpPolicy::NotOffered, "m=audio 0 UDP/TLS/RTP/SAVPF 96", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The body goes straight to the parser and not through offer_of(), so the recorded bytes
        // are tested without a new header or changed line ends.
        const std::string body = fixture(c.file);
        auto offer = sdp::parse(body);
        ASSERT_TRUE(offer) << c.file;
        auto a = answer(policy_catalogue(c.policy), *offer);
        ASSERT_TRUE(a.answer) << c.file << ": " << a.answer.error().message();
        const std::string text = a.answer->to_string();
        EXPECT_EQ(text.substr(text.find("m="), text.find("\r\n", text.find("m=")) - text.find("m=")), c.m_line)
            << c.file;
        // What comes back parses, and both ends settle on the same stream.
        auto reparsed = sdp::parse(text);
        ASSERT_TRUE(reparsed) << text;
        // The plan has two layers: an error if the two descriptions do not fit together, and
        // otherwise a value that is empty when the stream was refused.
        auto plan = reparsed->media_plan(*offer, 0);
        if (!c.codec) {
            EXPECT_TRUE(plan && !*plan) << c.file;
            continue;
        }
        ASSERT_TRUE(plan && *plan) << c.file << " " << (plan ? "" : plan.error().message()) << "\n" << text;
        EXPECT_EQ((*plan)->codec.rtpmap.encoding, c.codec);
        const auto& keying = (*plan)->keying;
        // No keying means plain RTP. Whatever is keyed but not by SDES is labelled "dtls".
        const char* kind = !keying ? "none" : keying->is<sdp::plan::Keying::Sdes>() ? "sdes" : "dtls";
        EXPECT_STREQ(kind, c.keying) << c.file;
        // Each m= line that gets this far keeps 101, so there must be a format to send DTMF with.
        EXPECT_TRUE((*plan)->dtmf_send.has_value());
        // Both sides are character pointers as written, and == on those would compare addresses;
        // the string_view makes it compare the text.
        if (std::string_view(c.keying) == "dtls") {
            EXPECT_EQ(a.answer->media[0].attribute("setup")->value, "active");
            // baresip offered no a=rtcp-mux: the answer does not claim it.
            EXPECT_FALSE(a.answer->media[0].has_rtcp_mux());
        }
    }
}

}  // namespace
}  // namespace kelvor::engine
