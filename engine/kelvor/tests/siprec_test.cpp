// A recording session's own keys and description.
#include <gtest/gtest.h>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor/recording/siprec.hpp"

namespace kelvor::siprec {
namespace {

using S = sdp::plan::CryptoSuite;

// Checks draw_recording_keys by the suites it returns, not by the key bytes. The comparisons are
// between vectors, so the order in which suites come back is checked as well as the set.
TEST(Siprec, RecordingKeysAreAtLeastAsStrongAsTheCallsSuite) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(4);
    KeySource keys(seed);
    // The catalog has all seven suites in force, so a suite missing from a result was dropped for
    // its strength and not for want of an offer.
    auto all = codec::CodecCatalog::with_srtp_suites(
        codec::CodecCatalog{},
        std::vector<S>{S::AesCm128HmacSha1_32, S::AesCm128HmacSha1_80, S::F8_128HmacSha1_80, S::Aes256CmHmacSha1_32,
                       S::Aes256CmHmacSha1_80, S::AeadAes128Gcm, S::AeadAes256Gcm});
    ASSERT_TRUE(all);
    auto suites_of = [](const std::vector<keying::SuiteKey>& k) {
        std::vector<S::Value> out;
        for (const auto& [suite, key] : k) out.push_back(suite.value);
        return out;
    };
    struct Case {
        std::optional<S> running;
        std::vector<S::Value> kept;
    };
    // Both key length and tag length count. A call on the 128-bit suite with an 80-bit tag drops
    // the two suites with 32-bit tags, even the one with a 256-bit key. A call on 256-bit counter
    // mode with a 32-bit tag drops the 128-bit suites, AEAD included.
    const Case cases[] = {
        {S::AesCm128HmacSha1_80,
         {S::AesCm128HmacSha1_80, S::F8_128HmacSha1_80, S::Aes256CmHmacSha1_80, S::AeadAes128Gcm, S::AeadAes256Gcm}},
        {S::AeadAes128Gcm, {S::AeadAes128Gcm, S::AeadAes256Gcm}},
        {S::Aes256CmHmacSha1_32, {S::Aes256CmHmacSha1_32, S::Aes256CmHmacSha1_80, S::AeadAes256Gcm}},
        {S::AeadAes256Gcm, {S::AeadAes256Gcm}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(suites_of(draw_recording_keys(*all, c.running, keys)), c.kept);
    }
    EXPECT_EQ(suites_of(draw_recording_keys(*all, S::AesCm128HmacSha1_32, keys)).size(), 7u);
    // Nothing in force as strong as the call: the call's own suite alone.
    auto weak = codec::CodecCatalog::with_srtp_suites(codec::CodecCatalog{}, std::vector<S>{S::AesCm128HmacSha1_32});
    EXPECT_EQ(suites_of(draw_recording_keys(*weak, S::AeadAes256Gcm, keys)), std::vector<S::Value>{S::AeadAes256Gcm});
    // With an empty catalog and no suite running on the call, two default suites come back, the
    // stronger first.
    EXPECT_EQ(suites_of(draw_recording_keys(codec::CodecCatalog{}, std::nullopt, keys)),
              (std::vector<S::Value>{S::AeadAes256Gcm, S::AesCm128HmacSha1_80}));
}

TEST(Siprec, OfferHasTwoLabelledSendOnlyStreams) {
    const SocketAddr one{IpAddr::v4(192, 0, 2, 1), 40000};
    const SocketAddr two{IpAddr::v4(192, 0, 2, 2), 40002};
    const RecordedCodec opus{"opus", 48000, "2", 96, "useinbandfec=1"};
    // No keys are passed, so the streams are plain RTP/AVP without crypto lines. The second stream
    // carries its own c= line because its address differs from the session's.
    const auto plain = offer(opus, one, two, 7, {}).to_string();
    EXPECT_EQ(plain,
              "v=0\r\no=- 7 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
              "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\na=sendonly\r\n"
              "a=label:1\r\n"
              "m=audio 40002 RTP/AVP 96\r\nc=IN IP4 192.0.2.2\r\na=rtpmap:96 opus/48000/2\r\n"
              "a=fmtp:96 useinbandfec=1\r\na=sendonly\r\na=label:2\r\n");
    std::array<std::uint8_t, 32> seed{};
    seed.fill(5);
    KeySource keys(seed);
    const auto k1 = draw_recording_keys(codec::CodecCatalog{}, S::AesCm128HmacSha1_80, keys);
    const auto k2 = draw_recording_keys(codec::CodecCatalog{}, S::AesCm128HmacSha1_80, keys);
    const auto keyed = offer(RecordedCodec{"PCMU", 8000, std::nullopt, 0, std::nullopt}, one, std::nullopt, 7, {k1, k2});
    // One address makes one stream though two key sets are given. Its crypto lines must number
    // those of k1 alone; writing both sets into it would give k1.size() + k2.size().
    ASSERT_EQ(keyed.media.size(), 1u);
    EXPECT_EQ(keyed.media[0].protocol, "RTP/SAVP");
    EXPECT_EQ(std::count_if(keyed.media[0].attributes.begin(), keyed.media[0].attributes.end(),
                            [](const sdp::Attribute& a) { return a.name == "crypto"; }),
              static_cast<std::ptrdiff_t>(k1.size()));
}

}  // namespace
}  // namespace kelvor::siprec
