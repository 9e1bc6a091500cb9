// The offer/answer examples of RFC 3264 section 10 and RFC 4317: the media plan each
// side computes, and the answer the answer writer produces from the same decisions.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/sdp/offer_answer.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-core/sdp/plan.hpp"
#include "kelvor-core/tests/sdp/rfc_examples.hpp"

namespace kelvor::sdp {
namespace {

// RFC 3264 section 10, typed in as it stands (its s= lines are empty).
namespace rfc3264 {
constexpr const char* offer_10_1 =
    "v=0\n"
    "o=alice 2890844526 2890844526 IN IP4 host.anywhere.com\n"
    "s=\n"
    "c=IN IP4 host.anywhere.com\n"
    "t=0 0\n"
    "m=audio 49170 RTP/AVP 0\n"
    "a=rtpmap:0 PCMU/8000\n"
    "m=video 51372 RTP/AVP 31\n"
    "a=rtpmap:31 H261/90000\n"
    "m=video 53000 RTP/AVP 32\n"
    "a=rtpmap:32 MPV/90000\n";
constexpr const char* answer_10_1 =
    "v=0\n"
    "o=bob 2890844730 2890844730 IN IP4 host.example.com\n"
    "s=\n"
    "c=IN IP4 host.example.com\n"
    "t=0 0\n"
    "m=audio 49920 RTP/AVP 0\n"
    "a=rtpmap:0 PCMU/8000\n"
    "m=video 0 RTP/AVP 31\n"
    "m=video 53000 RTP/AVP 32\n"
    "a=rtpmap:32 MPV/90000\n";
constexpr const char* second_offer_10_1 =
    "v=0\n"
    "o=bob 2890844730 2890844731 IN IP4 host.example.com\n"
    "s=\n"
    "c=IN IP4 host.example.com\n"
    "t=0 0\n"
    "m=audio 65422 RTP/AVP 0\n"
    "a=rtpmap:0 PCMU/8000\n"
    "m=video 0 RTP/AVP 31\n"
    "m=video 53000 RTP/AVP 32\n"
    "a=rtpmap:32 MPV/90000\n"
    "m=audio 51434 RTP/AVP 110\n"
    "a=rtpmap:110 telephone-events/8000\n"
    "a=recvonly\n";
constexpr const char* second_answer_10_1 =
    "v=0\n"
    "o=alice 2890844526 2890844527 IN IP4 host.anywhere.com\n"
    "s=\n"
    "c=IN IP4 host.anywhere.com\n"
    "t=0 0\n"
    "m=audio 49170 RTP/AVP 0\n"
    "a=rtpmap:0 PCMU/8000\n"
    "m=video 0 RTP/AVP 31\n"
    "a=rtpmap:31 H261/90000\n"
    "m=video 53000 RTP/AVP 32\n"
    "a=rtpmap:32 MPV/90000\n"
    "m=audio 53122 RTP/AVP 110\n"
    "a=rtpmap:110 telephone-events/8000\n"
    "a=sendonly\n";
constexpr const char* offer_10_2 =
    "v=0\n"
    "o=alice 2890844526 2890844526 IN IP4 host.anywhere.com\n"
    "s=\n"
    "c=IN IP4 host.anywhere.com\n"
    "t=0 0\n"
    "m=audio 62986 RTP/AVP 0 4 18\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:4 G723/8000\n"
    "a=rtpmap:18 G729/8000\n"
    "a=inactive\n";
constexpr const char* answer_10_2 =
    "v=0\n"
    "o=bob 2890844730 2890844731 IN IP4 host.example.com\n"
    "s=\n"
    "c=IN IP4 host.example.com\n"
    "t=0 0\n"
    "m=audio 54344 RTP/AVP 0 4\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:4 G723/8000\n"
    "a=inactive\n";
constexpr const char* second_offer_10_2 =
    "v=0\n"
    "o=alice 2890844526 2890844527 IN IP4 host.anywhere.com\n"
    "s=\n"
    "c=IN IP4 host.anywhere.com\n"
    "t=0 0\n"
    "m=audio 62986 RTP/AVP 4\n"
    "a=rtpmap:4 G723/8000\n"
    "a=sendrecv\n";
constexpr const char* second_answer_10_2 =
    "v=0\n"
    "o=bob 2890844730 2890844732 IN IP4 host.example.com\n"
    "s=\n"
    "c=IN IP4 host.example.com\n"
    "t=0 0\n"
    "m=audio 54344 RTP/AVP 4\n"
    "a=rtpmap:4 G723/8000\n"
    "a=sendrecv\n";
}  // namespace rfc3264

const char* rfc4317(std::string_view name) {
    for (const auto& e : fixtures::rfc4317) {
        if (name == e.name) return e.lines;
    }
    ADD_FAILURE() << "no fixture " << name;
    return "";
}

// The examples name hosts; the engine plans with addresses the host resolved before,
// so each name stands for a documentation address here. Longer names come first
// because the short ones are their suffixes.
std::string resolved(std::string_view text) {
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"placeholder.biloxi.example.com", "192.0.2.204"}, {"mediaserver.biloxi.example.com", "192.0.2.205"},
        {"otherhost.biloxi.example.com", "192.0.2.203"},   {"newhost.biloxi.example.com", "192.0.2.202"},
        {"host.biloxi.example.com", "192.0.2.201"},        {"host.atlanta.example.com", "192.0.2.101"},
        {"host.anywhere.com", "198.51.100.1"},             {"host.example.com", "198.51.100.2"},
    };
    std::string s(text);
    for (const auto& [name, ip] : names) {
        for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + ip.size())) {
            s.replace(at, name.size(), ip);
        }
    }
    return s;
}

SessionDescription parsed(std::string_view text) {
    auto sd = parse(fixtures::crlf(resolved(text)));
    EXPECT_TRUE(sd.has_value()) << (sd ? "" : sd.error().message());
    return sd ? *sd : SessionDescription{};
}

std::string summary(const SessionDescription& ours, const SessionDescription& theirs, std::size_t index) {
    auto plan = ours.media_plan(theirs, index);
    if (!plan) return plan.error().message();
    if (!*plan) return "off";
    const plan::MediaPlan& p = **plan;
    std::string s = p.codec.rtpmap.encoding + " " + std::to_string(p.local_payload_type) + "/" +
                    std::to_string(p.codec.rtpmap.payload_type) + " " + std::string(attribute_name(p.direction));
    if (p.dtmf_receive) s += " dtmf " + std::to_string(*p.dtmf_receive) + "/" + std::to_string(*p.dtmf_send);
    if (p.rtcp.is<plan::RtcpPlan::Off>()) s += " rtcp off";
    return s;
}

struct Exchange {
    const char* name;
    const char* offer;
    const char* answer;
    // Per stream, the plan as the offerer and as the answerer compute it.
    std::vector<std::string> offerer;
    std::vector<std::string> answerer;
    // Set when the answer writer refuses the example's decisions, with its sentence.
    const char* writer_refuses = nullptr;
};

void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

std::vector<Exchange> exchanges() {
    const std::string both_video = "MPV 32/32 sendrecv";
    return {
        {"RFC 3264 10.1", rfc3264::offer_10_1, rfc3264::answer_10_1,
         {"PCMU 0/0 sendrecv", "off", both_video},
         {"PCMU 0/0 sendrecv", "off", both_video}},
        // The example writes "telephone-events", which is no telephone-event format:
        // the stream's one format is its codec.
        {"RFC 3264 10.1 second", rfc3264::second_offer_10_1, rfc3264::second_answer_10_1,
         {"PCMU 0/0 sendrecv", "off", both_video, "telephone-events 110/110 recvonly"},
         {"PCMU 0/0 sendrecv", "off", both_video, "telephone-events 110/110 sendonly"}},
        {"RFC 3264 10.2", rfc3264::offer_10_2, rfc3264::answer_10_2, {"PCMU 0/0 inactive"}, {"PCMU 0/0 inactive"}},
        {"RFC 3264 10.2 second", rfc3264::second_offer_10_2, rfc3264::second_answer_10_2, {"G723 4/4 sendrecv"},
         {"G723 4/4 sendrecv"}},
        {"RFC 4317 2.1", rfc4317("RFC 4317 2.1 offer"), rfc4317("RFC 4317 2.1 answer"),
         {"PCMU 0/0 sendrecv", both_video},
         {"PCMU 0/0 sendrecv", both_video}},
        {"RFC 4317 2.2", rfc4317("RFC 4317 2.1 offer"), rfc4317("RFC 4317 2.2 answer"),
         {"PCMU 0/0 sendrecv", "off"},
         {"PCMU 0/0 sendrecv", "off"}},
        {"RFC 4317 2.2 second", rfc4317("RFC 4317 2.2 second offer"), rfc4317("RFC 4317 2.2 second answer"),
         {"PCMU 0/0 sendrecv", "off"},
         {"PCMU 0/0 sendrecv", "off"}},
        // The example's answerer renumbers iLBC; the answer writer keeps the offer's
        // numbers, so it takes no audio format the offer did not list.
        {"RFC 4317 2.3", rfc4317("RFC 4317 2.1 offer"), rfc4317("RFC 4317 2.3 answer"),
         {"iLBC 97/99 sendrecv", "H261 31/31 sendrecv"},
         {"iLBC 99/97 sendrecv", "H261 31/31 sendrecv"},
         "stream 0 was accepted with no offered format"},
        // The second stream carries only telephone events, and no codec to plan with.
        {"RFC 4317 2.4", rfc4317("RFC 4317 2.4 offer"), rfc4317("RFC 4317 2.4 answer"),
         {"iLBC 97/97 sendrecv", "stream 1 settled on no codec"},
         {"iLBC 97/97 sendrecv", "stream 1 settled on no codec"}},
        {"RFC 4317 2.5", rfc4317("RFC 4317 2.5 offer"), rfc4317("RFC 4317 2.5 answer"),
         {"iLBC 97/97 sendrecv", "H261 31/31 sendrecv"},
         {"iLBC 97/97 sendrecv", "H261 31/31 sendrecv"}},
        {"RFC 4317 2.6", rfc4317("RFC 4317 2.6 offer"), rfc4317("RFC 4317 2.6 answer"),
         {"off", "iLBC 97/97 sendrecv dtmf 101/101"},
         {"off", "iLBC 97/97 sendrecv dtmf 101/101"}},
        {"RFC 4317 2.7", rfc4317("RFC 4317 2.7 offer"), rfc4317("RFC 4317 2.7 answer"),
         {"iLBC 99/99 sendrecv", "H261 31/31 sendrecv"},
         {"iLBC 99/99 sendrecv", "H261 31/31 sendrecv"}},
        {"RFC 4317 2.7 second", rfc4317("RFC 4317 2.7 second offer"), rfc4317("RFC 4317 2.7 second answer"),
         {"iLBC 99/99 sendrecv", "H261 31/31 sendrecv"},
         {"iLBC 99/99 sendrecv", "H261 31/31 sendrecv"}},
        {"RFC 4317 2.8", rfc4317("RFC 4317 2.1 offer"), rfc4317("RFC 4317 2.8 answer"),
         {"PCMU 0/0 sendrecv", both_video},
         {"PCMU 0/0 sendrecv", both_video}},
        {"RFC 4317 3.1", rfc4317("RFC 4317 3.1 offer"), rfc4317("RFC 4317 3.1 answer"), {"iLBC 97/97 recvonly"},
         {"iLBC 97/97 sendonly"}},
        {"RFC 4317 3.1 second", rfc4317("RFC 4317 3.1 second offer"), rfc4317("RFC 4317 3.1 second answer"),
         {"iLBC 97/97 sendrecv"},
         {"iLBC 97/97 sendrecv"}},
        {"RFC 4317 3.2 second", rfc4317("RFC 4317 3.2 second offer"), rfc4317("RFC 4317 3.2 second answer"),
         {"iLBC 97/97 sendonly", "stream 1 settled on no codec"},
         {"iLBC 97/97 recvonly", "stream 1 settled on no codec"}},
        {"RFC 4317 4.1 second", rfc4317("RFC 4317 4.1 second offer"), rfc4317("RFC 4317 4.1 second answer"),
         {"iLBC 97/97 sendrecv", "stream 1 settled on no codec"},
         {"iLBC 97/97 sendrecv", "stream 1 settled on no codec"}},
        {"RFC 4317 4.2", rfc4317("RFC 4317 4.2 offer"), rfc4317("RFC 4317 4.2 answer"), {"PCMU 0/0 sendrecv"},
         {"PCMU 0/0 sendrecv"}},
        {"RFC 4317 4.2 second", rfc4317("RFC 4317 4.2 second offer"), rfc4317("RFC 4317 4.2 second answer"),
         {"PCMU 0/0 sendrecv", "H261 31/31 sendrecv"},
         {"PCMU 0/0 sendrecv", "H261 31/31 sendrecv"}},
        {"RFC 4317 4.3 second", rfc4317("RFC 4317 4.3 second offer"), rfc4317("RFC 4317 4.3 second answer"),
         {"iLBC 97/97 sendrecv", "off"},
         {"iLBC 97/97 sendrecv", "off"}},
        {"RFC 4317 5.1", rfc4317("RFC 4317 5.1 offer"), rfc4317("RFC 4317 5.1 answer"), {}, {}},
        {"RFC 4317 5.1 second", rfc4317("RFC 4317 5.1 second offer"), rfc4317("RFC 4317 5.1 second answer"),
         {"iLBC 97/97 sendrecv"},
         {"iLBC 97/97 sendrecv"}},
        // A connection address of 0.0.0.0 holds: its side receives nothing and RTCP is off.
        {"RFC 4317 5.2", rfc4317("RFC 4317 5.2 offer"), rfc4317("RFC 4317 5.2 answer"), {"iLBC 97/97 sendrecv"},
         {"iLBC 97/97 recvonly rtcp off"}},
        {"RFC 4317 5.3", rfc4317("RFC 4317 5.3 offer"), rfc4317("RFC 4317 5.3 answer"),
         {"iLBC 97/97 recvonly rtcp off"},
         {"iLBC 97/97 sendrecv"}},
    };
}

class Exchanges : public ::testing::TestWithParam<Exchange> {};

TEST_P(Exchanges, EachSidePlansWhatWasAgreed) {
    const Exchange& e = GetParam();
    const auto offer = parsed(e.offer);
    const auto answer = parsed(e.answer);
    ASSERT_EQ(offer.media.size(), e.offerer.size());
    for (std::size_t i = 0; i < e.offerer.size(); ++i) {
        EXPECT_EQ(summary(offer, answer, i), e.offerer[i]) << "offerer, stream " << i;
        EXPECT_EQ(summary(answer, offer, i), e.answerer[i]) << "answerer, stream " << i;
    }
    EXPECT_EQ(summary(offer, answer, e.offerer.size()), "there is no stream " + std::to_string(e.offerer.size()));
}

// The answer writer, given the decisions the example's answerer made (ports,
// formats, directions, connection), writes the example's answer: its m= lines, its
// direction, the offer's rtpmap for every payload type it took, and the offer's t=.
TEST_P(Exchanges, AnswerWriterReproducesTheAnswer) {
    const Exchange& e = GetParam();
    const auto offer = parsed(e.offer);
    const auto expected = parsed(e.answer);
    ASSERT_EQ(offer.media.size(), expected.media.size());

    std::vector<StreamAnswer> decisions;
    for (const auto& m : expected.media) {
        if (m.port == 0) {
            decisions.push_back(StreamAnswer::refused());
            continue;
        }
        AcceptedStream s;
        s.port = m.port;
        s.formats = m.formats;
        s.connection = m.connection;
        s.direction = expected.direction_of(m);
        decisions.push_back(StreamAnswer::accepted(std::move(s)));
    }
    auto written = offer.answer(expected.origin, expected.connection, decisions);
    if (e.writer_refuses) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message(), e.writer_refuses);
        return;
    }
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(written->timings, offer.timings);
    EXPECT_EQ(written->origin, expected.origin);
    EXPECT_EQ(written->connection, expected.connection);

    for (std::size_t i = 0; i < expected.media.size(); ++i) {
        const MediaDescription& ours = written->media[i];
        const MediaDescription& theirs = expected.media[i];
        EXPECT_EQ(ours.media, theirs.media) << i;
        EXPECT_EQ(ours.port, theirs.port) << i;
        EXPECT_EQ(ours.protocol, theirs.protocol) << i;
        EXPECT_EQ(ours.formats, theirs.formats) << i;
        EXPECT_EQ(ours.connection, theirs.connection) << i;
        if (theirs.port == 0) {
            EXPECT_TRUE(ours.attributes.empty()) << i;
            continue;
        }
        for (std::uint8_t pt : theirs.payload_types()) {
            if (offer.media[i].rtpmap(pt)) {
                EXPECT_EQ(ours.rtpmap(pt), theirs.rtpmap(pt)) << i << " pt " << int(pt);
            }
        }
        // RFC 4317 3.2 answers a sendonly stream without a direction attribute; an
        // answer to sendonly is recvonly (RFC 3264 section 6.1), which is what is written.
        const bool omitted = std::string_view(e.name) == "RFC 4317 3.2 second" && i == 0;
        EXPECT_EQ(written->direction_of(ours), omitted ? Direction::RecvOnly : expected.direction_of(theirs)) << i;
    }
    EXPECT_EQ(parse(written->to_string()).value(), *written);
}

INSTANTIATE_TEST_SUITE_P(Rfc3264AndRfc4317, Exchanges, ::testing::ValuesIn(exchanges()),
                         [](const ::testing::TestParamInfo<Exchange>& info) {
                             std::string n;
                             for (char c : std::string_view(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return n;
                         });

TEST(Rfc4317Addresses, SectionConnectionAndUnresolvedNames) {
    const auto offer = parsed(rfc4317("RFC 4317 2.1 offer"));
    const auto answer = parsed(rfc4317("RFC 4317 2.8 answer"));
    auto video = offer.media_plan(answer, 1);
    ASSERT_TRUE(video && *video);
    EXPECT_EQ((*video)->remote_address, (plan::SocketAddress{IpAddress::v4(192, 0, 2, 203), 49172}));
    EXPECT_EQ((*video)->local_address, (plan::SocketAddress{IpAddress::v4(192, 0, 2, 101), 51372}));
    auto audio = offer.media_plan(answer, 0);
    ASSERT_TRUE(audio && *audio);
    EXPECT_EQ((*audio)->remote_address, (plan::SocketAddress{IpAddress::v4(192, 0, 2, 201), 49174}));
    EXPECT_EQ((*audio)->rtcp, (plan::RtcpPlan{plan::RtcpPlan::Separate{{IpAddress::v4(192, 0, 2, 101), 49171},
                                                                       {IpAddress::v4(192, 0, 2, 201), 49175}}}));

    // Left as host names, the texts give no address to send to.
    auto raw_offer = parse(fixtures::crlf(rfc4317("RFC 4317 2.1 offer")));
    auto raw_answer = parse(fixtures::crlf(rfc4317("RFC 4317 2.1 answer")));
    ASSERT_TRUE(raw_offer && raw_answer);
    EXPECT_EQ(raw_offer->media_plan(*raw_answer, 0).error().message(), "stream 0 has no connection address");
}

}  // namespace
}  // namespace kelvor::sdp
