// RTP packet parse and write, and the stream's send and receive paths.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kelvor-rtp/endpoint/rtp_session.hpp"

using namespace kelvor::rtp;

namespace {

std::vector<std::uint8_t> sample_packet(bool extension_and_csrcs) {
    const std::vector<std::uint8_t> payload(160, 0xFF);
    const std::array<std::uint32_t, 2> csrcs{1, 2};
    const std::array<std::uint8_t, 8> ext{0x34, 'a', 'u', 'd', 'i', 'o', 0, 0};
    PacketBuilder b;
    b.payload = payload;
    b.sequence = 1;
    b.timestamp = 160;
    b.ssrc = 0x1234;
    if (extension_and_csrcs) {
        b.csrcs = csrcs;
        b.extension = wire::HeaderExtension{0xBEDE, ext};
    }
    std::vector<std::uint8_t> out(b.encoded_len());
    b.write(out);
    return out;
}

void BM_PacketParse(benchmark::State& state) {
    const auto bytes = sample_packet(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(RtpPacket::parse(bytes));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PacketParse)->Arg(0)->Arg(1);

void BM_PacketWrite(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(160, 0xFF);
    const std::array<std::uint32_t, 2> csrcs{1, 2};
    const std::array<std::uint8_t, 8> ext{0x34, 'a', 'u', 'd', 'i', 'o', 0, 0};
    PacketBuilder b;
    b.payload = payload;
    b.ssrc = 0x1234;
    if (state.range(0) != 0) {
        b.csrcs = csrcs;
        b.extension = wire::HeaderExtension{0xBEDE, ext};
    }
    std::vector<std::uint8_t> out(1500);
    for (auto _ : state) {
        ++b.sequence;
        b.timestamp += 160;
        benchmark::DoNotOptimize(b.write(out));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketWrite)->Arg(0)->Arg(1);

RtpConfig stream_config() {
    RtpConfig c;
    c.remote = kelvor::SocketAddr{kelvor::IpAddr::v4(192, 0, 2, 1), 4000};
    c.accepted_payload_types.insert(0);
    c.rtcp_bandwidth = 500.0;
    c.ssrc = 0x5EED;
    c.jitter_buffer = {160, 100, 1, 2, 25};
    return c;
}

void BM_SessionSend(benchmark::State& state) {
    RtpSession s(stream_config(), 0.5);
    const std::vector<std::uint8_t> payload(160, 0xFF);
    std::vector<std::uint8_t> out(1500);
    for (auto _ : state) benchmark::DoNotOptimize(s.send(payload, 160, out));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionSend);

// One received datagram through validation and the jitter buffer, then one pull.
void BM_SessionReceivePull(benchmark::State& state) {
    const auto config = stream_config();
    RtpSession s(config, 0.5);
    auto bytes = sample_packet(false);
    std::uint16_t seq = 1;
    std::uint32_t ts = 160;
    std::uint64_t now_ns = 0;
    for (auto _ : state) {
        bytes[2] = static_cast<std::uint8_t>(seq >> 8);
        bytes[3] = static_cast<std::uint8_t>(seq);
        bytes[4] = static_cast<std::uint8_t>(ts >> 24);
        bytes[5] = static_cast<std::uint8_t>(ts >> 16);
        bytes[6] = static_cast<std::uint8_t>(ts >> 8);
        bytes[7] = static_cast<std::uint8_t>(ts);
        ++seq;
        ts += 160;
        now_ns += 20'000'000;
        benchmark::DoNotOptimize(s.receive(bytes, config.remote, kelvor::Instant{}.plus_nanos(now_ns)));
        benchmark::DoNotOptimize(s.pull(false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionReceivePull);

}  // namespace
