// Cost of writing the two messages every call starts with: the INVITE (fields added,
// written in order, re-read strictly, kept as shared bytes) and the 200 OK answering it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelvor-core/msg/builder.hpp"

namespace {

using kelvor::HeaderName;
using kelvor::Method;
using kelvor::Value;
using HK = HeaderName::Known;

const std::string kSdp =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=sendrecv\r\n";

kelvor::RequestBuilder typical_invite() {
    kelvor::RequestBuilder b(Method::Known::Invite, "sip:bob@example.com");
    b.add(HK::Via, Value::text("SIP/2.0/UDP 192.0.2.10:5060;rport;branch=z9hG4bK74bf9"))
        .max_forwards(70)
        .add(HK::From, Value::tagged("\"Alice\" <sip:alice@example.com>", "9fxced76sl"))
        .add(HK::To, Value::text("<sip:bob@example.com>"))
        .add(HK::CallId, Value::text("3848276298220188511@192.0.2.10"))
        .add(HK::CSeq, Value::sequence(1, Method::Known::Invite))
        .add(HK::Contact, Value::text("<sip:alice@192.0.2.10:5060;transport=udp>"))
        .add(HK::Allow, Value::text("INVITE, ACK, CANCEL, BYE, OPTIONS, PRACK, UPDATE, REFER, NOTIFY, INFO"))
        .add(HK::Supported, Value::text("100rel, timer, replaces"))
        .add(HK::UserAgent, Value::text("Talvane Phone"));
    b.fields.content_type = "application/sdp";
    b.fields.body = kSdp;
    return b;
}

void BM_BuildInvite(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto b = typical_invite();
        auto m = b.build();
        if (!m) state.SkipWithError(m.error().message().c_str());
        bytes = m->bytes().size();
        benchmark::DoNotOptimize(m);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildInvite);

// Only the write: the builder already holds its fields.
void BM_BuildInviteFromFilledBuilder(benchmark::State& state) {
    const auto b = typical_invite();
    for (auto _ : state) {
        auto m = b.build();
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_BuildInviteFromFilledBuilder);

void BM_Build200Ok(benchmark::State& state) {
    const auto invite = typical_invite().build();
    const kelvor::RawMessage request = invite->raw();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto b = kelvor::ResponseBuilder::for_request(request, kelvor::StatusCode(200));
        b.to_tag("a6c85cf");
        b.add(HK::Contact, Value::text("<sip:bob@192.0.2.20:5060>"));
        b.fields.content_type = "application/sdp";
        b.fields.body = kSdp;
        auto m = b.build();
        if (!m) state.SkipWithError(m.error().message().c_str());
        bytes = m->bytes().size();
        benchmark::DoNotOptimize(m);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Build200Ok);

}  // namespace
