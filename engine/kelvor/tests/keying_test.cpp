// SDES keying: which offered crypto lines this end can be held to, the lines it
// writes, and the key it answers offers and re-offers with.
#include <gtest/gtest.h>

#include <array>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor/keying/keying.hpp"

namespace kelvor::keying {
namespace {

using S = CryptoSuite;

// 30 octets of key and salt for the 128-bit counter-mode suites (RFC 4568's example).
constexpr const char* key30 = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// The seed is 32 copies of one octet, so two sources built with the same fill hand out the same
// key material. DrawKeyFor depends on this when it compares a key drawn from one source with a
// block read from another.
KeySource source(std::uint8_t fill = 7) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return KeySource(seed);
}

// The attributes keep the order of the values. That order matters because acceptable takes the
// first line that passes. The vector comes in by value so that its strings can be moved out.
std::vector<Attribute> crypto_lines(std::vector<std::string> values) {
    std::vector<Attribute> out;
    for (auto& v : values) out.push_back(Attribute::with_value("crypto", std::move(v)));
    return out;
}

// The tail is joined to the key with nothing between them. A tail starting with "|" therefore
// extends the key parameter with a lifetime or MKI, and one starting with a space begins a session
// parameter. The head must bring its own trailing space.
std::string line(std::string_view tail, std::string_view head = "1 AES_CM_128_HMAC_SHA1_80 ") {
    return std::string(head) + key30 + std::string(tail);
}

TEST(Acceptable, TermsThisEndCanBeHeldTo) {
    struct Case {
        const char* what;
        std::string value;
        bool accepted;
    };
    // An MKI value has to fit its stated length: 255 fits in 1 octet, 256 does not. The 30-octet
    // key is refused under AEAD_AES_256_GCM because that suite takes 44 octets, 32 of key and 12
    // of salt. KDR=0 is refused like KDR=10, so the mere presence of the parameter decides.
    const Case cases[] = {
        {"plain line", line(""), true},
        {"lifetime and a 4-octet MKI", line("|2^20|1:4"), true},
        {"MKI value filling its length", line("|255:1"), true},
        {"MKI value too large for its length", line("|256:1"), false},
        {"MKI of 17 octets", line("|1:17"), false},
        {"two key parameters", line("|1:1;") + key30 + "|2:1", false},
        {"KDR", line(" KDR=10"), false},
        {"KDR zero", line(" KDR=0"), false},
        {"UNENCRYPTED_SRTP", line(" UNENCRYPTED_SRTP"), false},
        {"unencrypted_srtcp in lower case", line(" unencrypted_srtcp"), false},
        {"UNAUTHENTICATED_SRTP", line(" UNAUTHENTICATED_SRTP"), false},
        {"FEC_ORDER", line(" FEC_ORDER=FEC_SRTP"), false},
        {"FEC_KEY", line(" FEC_KEY=") + key30, false},
        {"WSH of 128", line(" WSH=128"), true},
        {"WSH below 64", line(" WSH=32"), false},
        {"a parameter beginning with -", line(" -vendor=1"), true},
        {"unknown suite", line("", "1 AES_CM_999 "), false},
        {"key of the wrong length", "1 AEAD_AES_256_GCM " + std::string(key30), false},
        {"no tag", line("", "AES_CM_128_HMAC_SHA1_80 "), false},
    };
    for (const auto& c : cases) {
        auto attrs = crypto_lines({c.value});
        EXPECT_EQ(acceptable(attrs, std::nullopt).has_value(), c.accepted) << c.what;
        // The same terms must hold when the line is looked up by tag. The numbered cases carry tag
        // 1, and the line without a tag cannot be found under it.
        EXPECT_EQ(peer_line_holds(attrs, 1), c.accepted) << c.what;
    }
}

TEST(Acceptable, SkipsToTheNextLineAndHonoursTheSuiteList) {
    // The KDR in the first line rules it out, so the search has to reach tag 2. Tags 2 and 3
    // differ only in suite, which lets the suite lists below choose between them.
    auto attrs = crypto_lines({line(" KDR=1"), line("", "2 AES_CM_128_HMAC_SHA1_32 "), line("", "3 AES_CM_128_HMAC_SHA1_80 ")});
    // A crypto attribute without a value goes in front, to show that it is passed over and does
    // not end the search.
    attrs.insert(attrs.begin(), Attribute::flag("crypto"));
    auto first = acceptable(attrs, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tag, 2u);
    EXPECT_EQ(first->suite, S::AesCm128HmacSha1_32);

    const std::array<CryptoSuite, 1> gcm_only{S::AeadAes256Gcm};
    // When no line uses a listed suite the result is empty; it does not fall back to an unlisted
    // one.
    EXPECT_FALSE(acceptable(attrs, std::span<const CryptoSuite>(gcm_only)).has_value());
    const std::array<CryptoSuite, 1> cm80{S::AesCm128HmacSha1_80};
    // Tag 2 is acceptable in itself but its suite is not on the list, so the search goes on to tag
    // 3.
    EXPECT_EQ(acceptable(attrs, std::span<const CryptoSuite>(cm80))->tag, 3u);
    // The suite list is not consulted for a line the far end already agreed.
    EXPECT_TRUE(peer_line_holds(attrs, 2));
    // Tag 1 is present, yet its KDR still fails it: an agreed tag waives the suite list, not the
    // check on terms.
    EXPECT_FALSE(peer_line_holds(attrs, 1));
}

// This check is wider than acceptable. KDR and UNENCRYPTED_SRTP count as understood here, although
// a line that carries either one is refused above.
TEST(Understood, ParametersThisEndHonoursOrIgnores) {
    struct Case {
        std::vector<std::string> params;
        bool understood;
    };
    // Names match in any letter case, as "kdr=3" shows. One unknown name spoils the whole list:
    // WSH=64 passes beside "-x" but not beside LIFETIME. An empty list passes, while a list
    // holding an empty string does not.
    const Case cases[] = {{{}, true},          {{"WSH=64", "-x"}, true}, {{"kdr=3"}, true},
                          {{"UNENCRYPTED_SRTP"}, true}, {{""}, false},    {{"FEC_ORDER=SRTP_FEC"}, false},
                          {{"WSH=64", "LIFETIME"}, false}};
    for (const auto& c : cases) EXPECT_EQ(understood(c.params), c.understood);
}

TEST(OfferLines, OneLinePerSuiteInForceTaggedInOrder) {
    auto keys_from = source();
    // A default catalogue puts two suites in force, with the 256-bit GCM suite ahead of the
    // 128-bit counter-mode one.
    auto keys = draw_offer_keys(CodecCatalog{}, keys_from);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].first, S::AeadAes256Gcm);
    // 32 octets of key and 12 of salt make 44; the counter-mode key below has 16 and 14, which
    // make 30.
    EXPECT_EQ(keys[0].second.bytes().size(), 44u);
    EXPECT_EQ(keys[0].second.key_length(), 32u);
    EXPECT_EQ(keys[1].first, S::AesCm128HmacSha1_80);
    EXPECT_EQ(keys[1].second.bytes().size(), 30u);
    auto lines = offer_lines(keys);
    ASSERT_EQ(lines.size(), 2u);
    // Tags count from 1 in the order of the drawn keys, so reordering the keys would renumber the
    // lines.
    EXPECT_EQ(lines[0].tag, 1u);
    EXPECT_EQ(lines[0].suite, "AEAD_AES_256_GCM");
    EXPECT_EQ(lines[1].tag, 2u);
    EXPECT_TRUE(lines[1].session_params.empty());
    // Each written line reads back as the same key.
    EXPECT_EQ(lines[1].policy()->inlines.at(0).key_salt, keys[1].second);
}

// Passing the previous suite and key back into reoffer_keys is what keeps a key stable across
// re-offers. The function compares suites, and only a match returns the old key.
TEST(AnswerKeys, SameSuiteKeepsTheKeyAnotherDrawsAFreshOne) {
    auto keys = source();
    CodecCatalog catalogue;
    catalogue.srtp = SrtpPolicy::Offered;
    MediaDescription offer("audio", 4000, "RTP/SAVP", {"0"});
    offer.attributes = crypto_lines({line("")});
    const std::vector<MediaDescription> offered{offer};

    // With no previous key to keep, the suite comes from the offered line and the key is drawn
    // from the source.
    auto first = reoffer_keys(catalogue, offered, std::nullopt, keys);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, S::AesCm128HmacSha1_80);
    auto again = reoffer_keys(catalogue, offered, first, keys);
    EXPECT_EQ(again->second, first->second);

    // The copy differs from the first offer in its crypto line alone, so the change of suite is
    // the only possible cause of the new key.
    MediaDescription other = offer;
    other.attributes = crypto_lines({line("", "1 AES_CM_128_HMAC_SHA1_32 ")});
    const std::vector<MediaDescription> changed{other};
    auto fresh = reoffer_keys(catalogue, changed, first, keys);
    EXPECT_EQ(fresh->first, S::AesCm128HmacSha1_32);
    // Both suites take 30 octets, so the old key would have fitted by length. It is still not
    // carried over to the other suite.
    EXPECT_FALSE(fresh->second == first->second);

    // Without an acceptable line the suite falls back to AES_CM_128_HMAC_SHA1_80.
    MediaDescription bare("audio", 4000, "RTP/SAVP", {"0"});
    const std::vector<MediaDescription> no_line{bare};
    EXPECT_EQ(reoffer_keys(catalogue, no_line, std::nullopt, keys)->first, S::AesCm128HmacSha1_80);
}

// The transport profile decides here, not the crypto line. All three sections carry the same
// acceptable line, but only the one with RTP/SAVP and a non-zero port gets a key.
TEST(AnswerKeys, NotOfferedAnswersOnlyASecureOffer) {
    auto keys = source();
    const CodecCatalog plain;
    MediaDescription avp("audio", 4000, "RTP/AVP", {"0"});
    avp.attributes = crypto_lines({line("")});
    MediaDescription savp = avp;
    savp.protocol = "RTP/SAVP";
    MediaDescription savp_off = savp;
    // Port 0 marks a section as switched off, so its secure profile does not count.
    savp_off.port = 0;
    EXPECT_FALSE(reoffer_keys(plain, std::vector{avp}, std::nullopt, keys));
    EXPECT_FALSE(reoffer_keys(plain, std::vector{savp_off}, std::nullopt, keys));
    EXPECT_TRUE(reoffer_keys(plain, std::vector{savp}, std::nullopt, keys));
}

TEST(AnswerLine, TakesTheOfferedTagAndSuiteAndRefusesAKeyOfTheWrongLength) {
    auto keys = source();
    // The offered line has a lifetime, an MKI and a window size, so the checks below can tell
    // whether any of them leaks into the answer.
    auto accepted = acceptable(crypto_lines({line("|2^20|1:4 WSH=128", "5 AES_CM_128_HMAC_SHA1_80 ")}), std::nullopt);
    ASSERT_TRUE(accepted);
    auto mine = sdp::plan::fresh_key_salt(S::AesCm128HmacSha1_80, keys);
    auto answer = answer_line(*accepted, mine);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tag, 5u);
    EXPECT_EQ(answer->suite, "AES_CM_128_HMAC_SHA1_80");
    EXPECT_TRUE(answer->session_params.empty());
    // The "|" separates lifetime and MKI from the key, so its absence shows that neither was
    // copied from the offer.
    EXPECT_EQ(answer->key_params.view().find('|'), std::string_view::npos);
    // The accepted suite needs 30 octets and this key has 44, so no answer line is written.
    EXPECT_FALSE(answer_line(*accepted, sdp::plan::fresh_key_salt(S::AeadAes256Gcm, keys)));
}

TEST(Context, SplitsTheMasterKeyAndRefusesWhatItCannotHonour) {
    // The MKI here has the value 7 in 2 octets, and the 2 is what the second member of the pair
    // holds below.
    auto policy = acceptable(crypto_lines({line("|2^20|7:2")}), std::nullopt);
    ASSERT_TRUE(policy);
    auto ctx = context(*policy);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->master.key().size(), 16u);
    EXPECT_EQ(ctx->master.salt().size(), 14u);
    // 2^20 in the line becomes the number 1,048,576.
    EXPECT_EQ(ctx->lifetime, std::uint64_t{1} << 20);
    ASSERT_TRUE(ctx->mki);
    EXPECT_EQ(ctx->mki->second, 2u);
    EXPECT_TRUE(ctx->rtp_encrypted && ctx->rtcp_encrypted && ctx->rtp_authenticated);

    // The policy is edited after parsing because acceptable would already have turned away a line
    // with a KDR. This way the refusal made by context itself is reached.
    auto kdr = *policy;
    kdr.session_params.kdr = 0;
    EXPECT_EQ(context(kdr).error().kind, MediaError::Kind::UnusableKeying);
}

// Drawing a key uses up whole blocks of the source, so the counter shows how much was taken. A
// 16-octet key and its 14-octet salt share one block; a 32-octet key needs a second block for its
// salt.
TEST(DrawKeyFor, KeyAndSaltLengthsAndBlocksDrawn) {
    struct Case {
        CryptoSuite suite;
        std::size_t key, total;
        std::uint64_t blocks;
    };
    const Case cases[] = {{S::AesCm128HmacSha1_80, 16, 30, 1}, {S::AesCm128HmacSha1_32, 16, 30, 1},
                          {S::F8_128HmacSha1_80, 16, 30, 1},   {S::AeadAes128Gcm, 16, 28, 1},
                          {S::Aes256CmHmacSha1_80, 32, 46, 2}, {S::AeadAes256Gcm, 32, 44, 2}};
    for (const auto& c : cases) {
        auto keys = source();
        // The reference block comes from a separate source with the same seed, so that reading it
        // does not move the counter checked below.
        const auto first = keys.block();
        auto again = source();
        auto k = draw_key_for(c.suite, again);
        EXPECT_EQ(k.key_length(), c.key);
        EXPECT_EQ(k.bytes().size(), c.total);
        EXPECT_EQ(again.counter(), c.blocks);
        // The key opens the first block; a 16-octet key's salt follows it in that block.
        EXPECT_TRUE(std::equal(k.key().begin(), k.key().end(), first.begin()));
        // Where two blocks are drawn the position of the salt is left unchecked; only the lengths
        // and the block count are pinned.
        if (c.blocks == 1) {
            EXPECT_TRUE(std::equal(k.salt().begin(), k.salt().end(), first.begin() + 16));
        }
    }
}

// A refusal turns on policy, profile, port and crypto line together, and an empty result means the
// offer may go ahead.
TEST(Refusal, StrictPoliciesNeedASecureOfferAndBestEffortAnAcceptableLine) {
    MediaDescription avp("audio", 4000, "RTP/AVP", {"0"});
    MediaDescription savp("audio", 4000, "RTP/SAVP", {"0"});
    MediaDescription avp_kdr = avp;
    avp_kdr.attributes = crypto_lines({line(" KDR=1")});
    MediaDescription avp_key = avp;
    avp_key.attributes = crypto_lines({line("")});
    MediaDescription savp_off = savp;
    savp_off.port = 0;
    using P = SrtpPolicy;
    using K = MediaError::Kind;
    struct Case {
        P policy;
        bool webrtc;
        MediaDescription offer;
        std::optional<K> refused;
    };
    // Required lets RTP/SAVP through even without a crypto line, while DtlsOrSdes refuses RTP/AVP
    // that has one. BestEffort refuses a plain offer only if it has crypto lines and none is
    // acceptable; with no line at all it passes. WebRTC demands a secure profile whatever the
    // policy, and for BestEffort that refusal takes the place of UnusableKeying.
    const Case cases[] = {
        {P::Required, false, avp, K::SrtpRequired},      {P::Required, false, savp, std::nullopt},
        {P::DtlsRequired, false, savp_off, K::SrtpRequired}, {P::DtlsOrSdes, false, avp_key, K::SrtpRequired},
        {P::NotOffered, true, avp, K::SrtpRequired},     {P::BestEffort, false, avp_kdr, K::UnusableKeying},
        {P::BestEffort, false, avp_key, std::nullopt},   {P::BestEffort, false, avp, std::nullopt},
        {P::BestEffort, true, avp_kdr, K::SrtpRequired}, {P::Offered, false, avp_kdr, std::nullopt},
    };
    for (const auto& c : cases) {
        CodecCatalog cat;
        cat.srtp = c.policy;
        cat.webrtc = c.webrtc;
        auto got = refusal(cat, std::vector{c.offer});
        // Reducing the error to its kind lets one comparison cover both the refused and the
        // permitted cases.
        EXPECT_EQ(got ? std::optional(got->kind) : std::nullopt, c.refused) << codec::debug_name(c.policy);
    }
}

TEST(Profiles, SecureOnlyWithSavpOrSavpf) {
    // Letter case is ignored, and the transport in front of the last component makes no
    // difference.
    for (const char* p : {"RTP/SAVP", "RTP/SAVPF", "UDP/TLS/RTP/SAVP", "UDP/TLS/RTP/SAVPF", "rtp/savp"}) {
        EXPECT_TRUE(is_secure(p)) << p;
    }
    // The last component must match as a whole: "SAVPX" and "RTP/SAVP2" contain SAVP but do not
    // count.
    for (const char* p : {"RTP/AVP", "RTP/AVPF", "SAVPX", "", "RTP/SAVP2"}) EXPECT_FALSE(is_secure(p)) << p;
}

TEST(FreshKeyLine, ReplacesEveryCryptoLineWhereTheFirstStood) {
    auto keys = source();
    MediaDescription audio("audio", 4000, "RTP/SAVP", {"0"});
    // The two crypto lines are separated by sendrecv, so the test can see both that the second is
    // removed and that the first one's position is kept.
    audio.attributes = {Attribute::with_value("rtpmap", "0 PCMU/8000"), Attribute::with_value("crypto", line("")),
                        Attribute::flag("sendrecv"), Attribute::with_value("crypto", line("", "2 AES_CM_128_HMAC_SHA1_32 "))};
    // The video section comes first with port 0, and the line has to be replaced in the audio
    // section behind it.
    std::vector<MediaDescription> sections{MediaDescription("video", 0, "RTP/AVP", {"31"}), audio};
    ASSERT_TRUE(fresh_key_line(sections, S::AesCm128HmacSha1_80, 1, keys));
    const auto& attrs = sections[1].attributes;
    // Four attributes less two crypto lines plus one new line leaves three.
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[1].name, "crypto");
    EXPECT_EQ(attrs[2].name, "sendrecv");
    auto now = acceptable(attrs, std::nullopt);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->tag, 1u);
    ASSERT_TRUE(attrs[1].value);
    // The key must be newly drawn; writing the old line again with the same tag would pass the
    // checks above.
    EXPECT_NE(std::string_view(*attrs[1].value), line(""));

    // The only section is switched off, so there is nowhere to put a key and the call reports
    // false.
    std::vector<MediaDescription> none{MediaDescription("audio", 0, "RTP/SAVP", {"0"})};
    EXPECT_FALSE(fresh_key_line(none, S::AesCm128HmacSha1_80, 1, keys));
}

}  // namespace
}  // namespace kelvor::keying
