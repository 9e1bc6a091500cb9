// The catalogue seen through session descriptions: numbering of offered codecs and
// telephone events, codecs read from rtpmap entries, candidates and the payload
// registry.
#include <gtest/gtest.h>

#include "kelvor-core/sdp/parse.hpp"
#include "kelvor/codec/catalog.hpp"

namespace kelvor::codec {
namespace {

sdp::MediaDescription section(std::vector<std::string> formats, std::vector<std::string> rtpmaps = {},
                              std::string media = "audio", std::uint16_t port = 5004) {
    sdp::MediaDescription m(std::move(media), port, "RTP/AVP", std::move(formats));
    for (auto& r : rtpmaps) m.attributes.push_back(sdp::Attribute::with_value("rtpmap", std::move(r)));
    return m;
}

CodecCatalog catalogue(std::vector<std::string_view> names) {
    auto c = CodecCatalog::with_codecs(CodecCatalog{}, names);
    EXPECT_TRUE(c.has_value());
    return *c;
}

// "pt encoding/clock[/ch] [fmtp]" per codec, then "te:pt/rate" per telephone event.
std::string numbering(const CodecCatalog& c) {
    const auto caps = capabilities(c);
    std::string out;
    for (const auto& n : caps.codecs) {
        if (!out.empty()) out += ", ";
        out += n.rtpmap.to_value();
        if (n.fmtp) out += " [" + *n.fmtp + "]";
    }
    for (auto [pt, rate] : caps.dtmf_payloads()) out += ", te:" + std::to_string(pt) + "/" + std::to_string(rate);
    return out;
}

TEST(Numbering, StaticTypesDynamicInCatalogueOrderAndOneTelephoneEventPerRate) {
    struct Case {
        std::vector<std::string_view> names;
        bool dtmf;
        const char* expected;
    };
    const Case cases[] = {
        {{"opus", "G722", "PCMU", "PCMA"},
         true,
         "96 opus/48000/2 [useinbandfec=1], 9 G722/8000, 0 PCMU/8000, 8 PCMA/8000, te:97/48000, te:98/8000"},
        {{"PCMU", "L16/16000", "opus"},
         true,
         "0 PCMU/8000, 96 L16/16000, 97 opus/48000/2 [useinbandfec=1], te:98/8000, te:99/16000, te:100/48000"},
        {{"G729", "L16/8000"}, true, "18 G729/8000 [annexb=yes], 96 L16/8000, te:97/8000"},
        {{"PCMA"}, false, "8 PCMA/8000"},
        // G.722 samples at 16 kHz but runs the 8 kHz RTP clock: one telephone event serves both.
        {{"G722", "PCMU"}, true, "9 G722/8000, 0 PCMU/8000, te:96/8000"},
    };
    for (const auto& c : cases) {
        CodecCatalog cat = catalogue(c.names);
        cat.offer_dtmf = c.dtmf;
        EXPECT_EQ(numbering(cat), c.expected);
    }
    CodecCatalog no_annex_b = catalogue({"G729"});
    no_annex_b.g729_annex_b = false;
    EXPECT_EQ(numbering(no_annex_b), "18 G729/8000 [annexb=no], te:96/8000");
}

TEST(Numbering, FlagsOfTheDefaultCatalogueAndWhatForcesMultiplexing) {
    const auto caps = capabilities(CodecCatalog{});
    EXPECT_TRUE(caps.dtmf);
    EXPECT_FALSE(caps.rtcp_mux);
    EXPECT_TRUE(caps.voip_metrics_xr);
    EXPECT_TRUE(std::holds_alternative<sdp::SrtpSupport::Off>(caps.srtp.value));
    for (auto change : {+[](CodecCatalog& c) { c.offer_rtcp_mux = true; }, +[](CodecCatalog& c) { c.webrtc = true; },
                        +[](CodecCatalog& c) { c.ice = IceMode::Lite; }}) {
        CodecCatalog c;
        change(c);
        EXPECT_TRUE(capabilities(c).rtcp_mux);
    }
}

TEST(CodecOf, NamesAndClocks) {
    struct Case {
        const char* rtpmap;
        std::optional<Codec> expected;
    };
    const Case cases[] = {
        {"96 OPUS/16000/1", Codec::Opus},   {"0 PCMU/16000", Codec::Pcmu},        {"9 g722/16000/1", Codec::G722},
        {"18 g729/8000", Codec::G729},      {"97 L16/16000", Codec::L16Wideband}, {"97 L16/8000/ 1 ", Codec::L16Narrowband},
        {"97 L16/44100", std::nullopt},     {"97 L16/8000/2", std::nullopt},      {"97 speex/8000", std::nullopt},
        {"97 opusx/48000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(codec_of(*sdp::RtpMap::parse(c.rtpmap)), c.expected) << c.rtpmap;
    // Whatever the far end's rtpmap says, G.722's RTP clock is the 8 kHz one.
    EXPECT_EQ(clock_rate(*codec_of(*sdp::RtpMap::parse("9 G722/16000/1"))), 8000u);
}

TEST(NamedIn, FormatOrderStaticEntriesAndSkippedFormats) {
    auto m = section({"+0", "97", "256", "-1", "", "+", "x", "200", "9", "0", "13", "101"},
                     {"97 opus/48000/2", "200 PCMA/8000", "101 telephone-event/8000"});
    EXPECT_EQ(named_in(m), (std::vector<Codec>{Codec::Pcmu, Codec::Opus, Codec::G722, Codec::Pcmu}));
    EXPECT_EQ(format_number("+0"), 0);
    EXPECT_EQ(format_number("127"), 127);
    EXPECT_EQ(format_number("128"), std::nullopt);
}

TEST(Candidates, ChosenOutrankedOrNotNamed) {
    const std::vector<Codec> ours{Codec::Opus, Codec::G722, Codec::Pcmu, Codec::Pcma};
    auto far = section({"8", "0"});
    using O = Candidate::Outcome;
    EXPECT_EQ(candidates(ours, far, Codec::Pcma),
              (std::vector<Candidate>{{Codec::Opus, O::NotNamed, std::nullopt},
                                      {Codec::G722, O::NotNamed, std::nullopt},
                                      {Codec::Pcmu, O::Outranked, Codec::Pcma},
                                      {Codec::Pcma, O::Chosen, std::nullopt}}));
}

TEST(CodecNames, DebugAndDisplayFormsAndTheOrderOfNames) {
    EXPECT_EQ(debug_name(Codec::L16Wideband), "L16Wideband");
    EXPECT_EQ(display_name(Codec::L16Wideband), "L16/16000");
    const std::vector<std::string_view> names{"l16/16000", "OPUS"};
    EXPECT_EQ(with_order(names)->codecs, (std::vector<Codec>{Codec::L16Wideband, Codec::Opus}));
    const std::vector<std::string_view> l16{"L16"};
    EXPECT_EQ(with_order(l16).error(), error::MediaError::unsupported_codec("L16"));
}

TEST(AnnexB, OnlyAnExplicitNoRefuses) {
    struct Case {
        std::optional<std::string_view> fmtp;
        bool allowed;
    };
    const Case cases[] = {{std::nullopt, true},       {"annexb = NO", false}, {"mode=30; annexb=no", false},
                          {"annexb=maybe", true},     {"annexb", true},       {"annexb=yes", true},
                          {";;annexb=no;", false},    {"xannexb=no", true}};
    for (const auto& c : cases) EXPECT_EQ(annex_b_allowed(c.fmtp), c.allowed) << c.fmtp.value_or("(none)");
}

TEST(Payloads, FirstMeaningStaysAndOnlyDynamicOwnMapsCount) {
    Payloads p;
    std::vector<sdp::MediaDescription> first{section({"0"}, {}, "video"),
                                             section({"96", "0", "8", "97", "101", "200"},
                                                     {"96 OPUS/48000/2", "0 PCMU/8000", "97 L16/8000/1",
                                                      "101 telephone-event/8000", "200 x/8000"})};
    p.note(first);
    std::vector<sdp::MediaDescription> second{section({"96", "98"}, {"96 PCMU/8000", "98 G722/8000"})};
    p.note(second);
    ASSERT_NE(p.meaning(96), nullptr);
    EXPECT_EQ(*p.meaning(96), (Meaning{"opus", 48000, "2"}));
    EXPECT_EQ(*p.meaning(97), (Meaning{"l16", 8000, std::nullopt}));
    EXPECT_NE(p.meaning(98), nullptr);
    EXPECT_EQ(p.meaning(0), nullptr);
    EXPECT_EQ(p.size(), 4u);  // 96, 97, 98, 101; never 200
    Payloads none;
    std::vector<sdp::MediaDescription> off{section({"96"}, {"96 opus/48000/2"}, "audio", 0)};
    none.note(off);
    EXPECT_EQ(none.size(), 0u);
}

TEST(TextPayloads, T140AndRedundancyOverIt) {
    auto m = section({"100", "98"}, {"98 t140/1000", "100 red/1000"}, "text");
    m.attributes.push_back(sdp::Attribute::with_value("fmtp", "100 98/98/98"));
    EXPECT_EQ(text::payload_named(m, "T140"), 98);
    EXPECT_EQ(text::red_over(m, 98), (std::pair<std::uint8_t, std::uint32_t>{100, 2}));
    m.attributes.back() = sdp::Attribute::with_value("fmtp", "100 98/99/98");
    EXPECT_EQ(text::red_over(m, 98), std::nullopt);
}

TEST(SrtpSuites, RefusedListsAndTheBuildOrder) {
    using S = CryptoSuite;
    EXPECT_EQ(CodecCatalog{}.srtp_suites_in_force(), (std::vector<CryptoSuite>{S::AeadAes256Gcm, S::AesCm128HmacSha1_80}));
    const std::vector<CryptoSuite> twice{S::AesCm128HmacSha1_80, S::AesCm128HmacSha1_80};
    EXPECT_EQ(CodecCatalog::with_srtp_suites(CodecCatalog{}, twice).error().kind, error::MediaError::Kind::NoSrtpSuite);
    EXPECT_FALSE(CodecCatalog::with_srtp_suites(CodecCatalog{}, {}).has_value());
    const std::vector<CryptoSuite> one{S::AesCm128HmacSha1_32};
    EXPECT_EQ(CodecCatalog::with_srtp_suites(CodecCatalog{}, one)->srtp_suites_in_force(), one);
}

}  // namespace
}  // namespace kelvor::codec
