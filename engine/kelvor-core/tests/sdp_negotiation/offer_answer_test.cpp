// Writing offers from capabilities and answers from an offer and per-stream decisions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvor-core/sdp/offer_answer.hpp"
#include "kelvor-core/sdp/parse.hpp"

namespace kelvor::sdp {
namespace {

plan::NegotiatedCodec codec(std::string_view rtpmap_value, std::optional<std::string> fmtp = std::nullopt) {
    return plan::NegotiatedCodec{RtpMap::parse(rtpmap_value).value(), std::move(fmtp)};
}

std::vector<std::string> lines_of(const MediaDescription& m) {
    std::vector<std::string> out;
    std::string all = m.to_string();
    std::size_t at = 0;
    while (at < all.size()) {
        const auto end = all.find("\r\n", at);
        out.push_back(all.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

TEST(Offer, CodecsTelephoneEventsAndDirection) {
    MediaCapabilities caps;
    caps.codecs = {codec("0 PCMU/8000"), codec("8 PCMA/8000"), codec("111 opus/48000/2", "minptime=10")};
    caps.dtmf = true;
    EXPECT_EQ(caps.dtmf_payloads(),
              (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{96, 8000}, {97, 48000}}));
    EXPECT_EQ(lines_of(caps.offer("audio", 49170, Direction::SendRecv)),
              (std::vector<std::string>{"m=audio 49170 RTP/AVP 0 8 111 96 97", "a=rtpmap:0 PCMU/8000",
                                        "a=rtpmap:8 PCMA/8000", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10",
                                        "a=rtpmap:96 telephone-event/8000", "a=fmtp:96 0-15",
                                        "a=rtpmap:97 telephone-event/48000", "a=fmtp:97 0-15", "a=sendrecv"}));
}

TEST(Offer, TelephoneEventNumbering) {
    auto payloads = [](std::vector<plan::NegotiatedCodec> codecs) {
        MediaCapabilities caps;
        caps.codecs = std::move(codecs);
        caps.dtmf = true;
        return caps.dtmf_payloads();
    };
    using List = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
    EXPECT_EQ(payloads({codec("96 opus/48000/2"), codec("0 PCMU/8000")}), (List{{97, 48000}, {98, 8000}}));
    EXPECT_EQ(payloads({}), (List{{96, 8000}}));

    std::vector<plan::NegotiatedCodec> every;
    for (int pt = 96; pt <= 127; ++pt) every.push_back(codec(std::to_string(pt) + " X/8000"));
    EXPECT_EQ(payloads(every), List{});

    // 127 is the last number handed out; a later clock rate gets none.
    std::vector<plan::NegotiatedCodec> near_end;
    for (int pt = 96; pt <= 125; ++pt) near_end.push_back(codec(std::to_string(pt) + " X/8000"));
    near_end.push_back(codec("0 Y/16000"));
    near_end.push_back(codec("8 Z/32000"));
    EXPECT_EQ(payloads(near_end), (List{{126, 8000}, {127, 16000}}));
    near_end.push_back(codec("127 W/8000"));
    EXPECT_EQ(payloads(near_end), (List{{126, 8000}}));

    MediaCapabilities off;
    off.codecs = {codec("0 PCMU/8000")};
    EXPECT_TRUE(off.dtmf_payloads().empty());
    EXPECT_EQ(lines_of(off.offer("audio", 4000, Direction::Inactive)),
              (std::vector<std::string>{"m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=inactive"}));
}

TEST(Offer, ProtectionMultiplexingAndReports) {
    plan::Crypto line = plan::Crypto::parse("1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR").value();
    MediaCapabilities caps;
    caps.codecs = {codec("8 PCMA/8000")};
    caps.rtcp_mux = true;
    caps.voip_metrics_xr = true;

    const auto sdes = caps.with_srtp(SrtpSupport{SrtpSupport::Sdes{{line}}}).offer("audio", 4000, Direction::SendOnly);
    EXPECT_EQ(lines_of(sdes),
              (std::vector<std::string>{"m=audio 4000 RTP/SAVP 8", "a=rtpmap:8 PCMA/8000", "a=rtcp-mux",
                                        "a=rtcp-xr:voip-metrics",
                                        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR",
                                        "a=sendonly"}));

    const auto on_avp = caps.with_srtp(SrtpSupport{SrtpSupport::SdesOnAvp{{line}}}).offer("audio", 4000, Direction::SendRecv);
    EXPECT_EQ(on_avp.protocol, "RTP/AVP");
    EXPECT_TRUE(on_avp.has_flag("crypto"));

    const auto dtls = std::move(caps)
                          .with_srtp(SrtpSupport{SrtpSupport::Dtls{"sha-256 AB:CD", "actpass"}})
                          .offer("audio", 4000, Direction::RecvOnly);
    EXPECT_EQ(lines_of(dtls), (std::vector<std::string>{"m=audio 4000 UDP/TLS/RTP/SAVP 8", "a=rtpmap:8 PCMA/8000",
                                                        "a=rtcp-mux", "a=rtcp-xr:voip-metrics",
                                                        "a=fingerprint:sha-256 AB:CD", "a=setup:actpass",
                                                        "a=recvonly"}));
}

SessionDescription offer_of(std::string_view media, std::string_view timing = "t=0 0\n") {
    auto sd = parse("v=0\no=alice 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\n" + std::string(timing) +
                    std::string(media));
    EXPECT_TRUE(sd.has_value());
    return *sd;
}

const Origin bob(7, 7, IpAddress::v4(192, 0, 2, 2));

TEST(Answer, StreamCountAndNoCommonFormat) {
    const auto offer = offer_of("m=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 31\n");
    auto r = offer.answer(bob, std::nullopt, {StreamAnswer::refused()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SdpError(SdpError::StreamCount{2, 1}));
    EXPECT_EQ(r.error().message(), "the offer has 2 streams and the answer 1");

    const std::vector<std::string> nothing_offered{"18"};
    auto none = offer.answer(
        bob, std::nullopt,
        {StreamAnswer::refused(), StreamAnswer::accepted(AcceptedStream::in_offer_order(5002, offer.media[1], nothing_offered))});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "stream 1 was accepted with no offered format");

    AcceptedStream foreign;
    foreign.port = 5000;
    foreign.formats = {"9"};
    EXPECT_EQ(offer.answer(bob, std::nullopt, {StreamAnswer::accepted(foreign), StreamAnswer::refused()}).error().message(),
              "stream 0 was accepted with no offered format");
    EXPECT_EQ(offer_of("m=audio 4000 RTP/AVP\nm=video 4002 RTP/AVP 31\n")
                  .answer(bob, std::nullopt, {StreamAnswer::accepted(foreign), StreamAnswer::refused()})
                  .error()
                  .message(),
              "stream 0 was accepted with no offered format");
}

TEST(Answer, RefusedAndAcceptedSections) {
    const auto offer = offer_of(
        "m=audio 4000 RTP/AVP 0 8 101\na=rtpmap:0 PCMU/8000\na=rtpmap:+8 PCMA/8000\na=rtpmap:101 telephone-event/8000\n"
        "a=fmtp:101 0-15\na=ptime:20\n"
        "m=audio 4002 RTP/AVP 0 8 101\na=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\na=sendonly\n"
        "m=audio 4004 RTP/AVP 0 8 101\n");
    const std::vector<std::string> taken{"101", "8"};
    auto accepted = AcceptedStream::in_offer_order(5000, offer.media[0], taken);
    EXPECT_EQ(accepted.formats, (std::vector<std::string>{"8", "101"}));
    EXPECT_EQ(accepted.direction, Direction::SendRecv);

    auto own = AcceptedStream::in_offer_order(5002, offer.media[1], taken)
                   .with_attribute(Attribute::with_value("fmtp", "101 0-11"))
                   .with_attribute(Attribute::flag("recvonly"))
                   .with_attribute(Attribute::with_value("crypto", "1 X inline:Y"));
    own.connection = Connection(IpAddress::v4(198, 51, 100, 7));

    auto answer = offer.answer(bob, Connection(IpAddress::v4(192, 0, 2, 2)),
                               {StreamAnswer::accepted(accepted), StreamAnswer::accepted(own), StreamAnswer::refused()});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->to_string(),
              "v=0\r\n"
              "o=- 7 7 IN IP4 192.0.2.2\r\n"
              "s=-\r\n"
              "c=IN IP4 192.0.2.2\r\n"
              "t=0 0\r\n"
              "m=audio 5000 RTP/AVP 8 101\r\n"
              "a=rtpmap:8 PCMA/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-15\r\n"
              "a=sendrecv\r\n"
              "m=audio 5002 RTP/AVP 8 101\r\n"
              "c=IN IP4 198.51.100.7\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=recvonly\r\n"
              "a=fmtp:101 0-11\r\n"
              "a=crypto:1 X inline:Y\r\n"
              "m=audio 0 RTP/AVP 0\r\n");
}

TEST(Answer, DirectionFollowsTheOffer) {
    struct Case {
        const char* offered;
        Direction wish;
        const char* written;
    } cases[] = {
        {"a=sendonly\n", Direction::SendRecv, "a=recvonly"}, {"a=sendonly\n", Direction::SendOnly, "a=inactive"},
        {"a=recvonly\n", Direction::SendRecv, "a=sendonly"}, {"a=recvonly\n", Direction::RecvOnly, "a=inactive"},
        {"a=inactive\n", Direction::SendRecv, "a=inactive"}, {"", Direction::RecvOnly, "a=recvonly"},
        {"", Direction::SendRecv, "a=sendrecv"},
    };
    for (const auto& c : cases) {
        const auto offer = offer_of("m=audio 4000 RTP/AVP 0\n" + std::string(c.offered));
        AcceptedStream s;
        s.port = 5000;
        s.formats = {"0"};
        s.direction = c.wish;
        auto answer = offer.answer(bob, std::nullopt, {StreamAnswer::accepted(s)});
        ASSERT_TRUE(answer);
        EXPECT_EQ(lines_of(answer->media[0]), (std::vector<std::string>{"m=audio 5000 RTP/AVP 0", c.written}))
            << c.offered;
    }
    // An accepted a=inactive is not written twice: the computed direction stands in for it.
    const auto offer = offer_of("m=audio 4000 RTP/AVP 0\n");
    auto s = AcceptedStream::in_offer_order(5000, offer.media[0], std::vector<std::string>{"0"})
                 .with_attribute(Attribute::flag("inactive"));
    s.direction = Direction::Inactive;
    EXPECT_EQ(lines_of(offer.answer(bob, std::nullopt, {StreamAnswer::accepted(s)})->media[0]),
              (std::vector<std::string>{"m=audio 5000 RTP/AVP 0", "a=inactive"}));
}

TEST(Answer, RepeatsTheOffersTimings) {
    const auto offer = offer_of("m=audio 4000 RTP/AVP 0\n", "t=2873397496 2873404696\nr=7d 1h 0 25h\nt=3 4\n");
    auto answer = offer.answer(bob, std::nullopt, {StreamAnswer::refused()});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->timings, offer.timings);
    EXPECT_TRUE(answer->attributes.empty());
    EXPECT_EQ(parse(answer->to_string()).value(), *answer);
}

}  // namespace
}  // namespace kelvor::sdp
