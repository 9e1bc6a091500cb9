// Parse and print of a typical secured audio offer: PCMU, PCMA, G722, opus,
// telephone-event and an SDES crypto line.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvor-core/sdp/parse.hpp"

namespace {

const std::string kOffer =
    "v=0\r\n"
    "o=- 3912445503 3912445504 IN IP4 192.168.1.23\r\n"
    "s=-\r\n"
    "c=IN IP4 192.168.1.23\r\n"
    "t=0 0\r\n"
    "m=audio 40012 RTP/SAVP 0 8 9 111 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=maxptime:150\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^31\r\n"
    "a=rtcp-mux\r\n"
    "a=sendrecv\r\n";

void BM_ParseAudioOffer(benchmark::State& state) {
    for (auto _ : state) {
        auto sd = kelvor::sdp::parse(kOffer);
        benchmark::DoNotOptimize(sd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kOffer.size()));
}
BENCHMARK(BM_ParseAudioOffer);

void BM_WriteAudioOffer(benchmark::State& state) {
    auto sd = kelvor::sdp::parse(kOffer);
    if (!sd || sd->to_string() != kOffer) {
        state.SkipWithError("offer does not round-trip");
        return;
    }
    for (auto _ : state) {
        auto bytes = sd->to_bytes();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_WriteAudioOffer);

void BM_ParseAndWriteAudioOffer(benchmark::State& state) {
    for (auto _ : state) {
        auto sd = kelvor::sdp::parse(kOffer);
        auto text = sd->to_string();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ParseAndWriteAudioOffer);

}  // namespace
