// SRTP protect and unprotect of one 160-byte payload (a 20 ms G.711 frame), ours beside
// libsrtp2, same keys and packets. Each iteration protects a fresh copy of the plain
// packet with the next sequence number and then unprotects it; both sides keep their
// replay windows and rollover state, as a call would.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <srtp2/srtp.h>
}

#include "kelvor-rtp/srtp/security.hpp"

namespace {

using namespace kelvor::srtp;

constexpr std::size_t kPayload = 160;

// Holds 12 bytes of RTP header, 160 of payload and 64 spare, 236 in all. The spare room is needed
// because protecting works in place and makes the packet longer.
std::vector<std::uint8_t> plain_packet() {
    std::vector<std::uint8_t> p(12 + kPayload + 64, 0);
    // 0x80 is RTP version 2 with no padding, extension or contributing sources, so the header is
    // exactly 12 bytes. The next line sets the last byte of the SSRC.
    p[0] = 0x80;
    p[11] = 0x42;
    for (std::size_t i = 0; i < kPayload; ++i) p[12 + i] = static_cast<std::uint8_t>(i);
    return p;
}

// Returns the key with the salt directly behind it, the layout libsrtp expects in policy.key. The
// bytes follow a fixed pattern, so both libraries get the same keys.
std::vector<std::uint8_t> key_salt(Suite s) {
    std::vector<std::uint8_t> k(info(s).key_length + info(s).salt_length);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return k;
}

void ours(benchmark::State& state, Suite suite) {
    auto ks = key_salt(suite);
    // Two views into one buffer: the key from the start, the salt from key_length on.
    const Master m({ks.data(), info(suite).key_length}, {ks.data() + info(suite).key_length, info(suite).salt_length});
    ProtectionParams params;
    params.suite = suite;
    Protector tx(params, m);
    Unprotector rx(params, m);
    const auto plain = plain_packet();
    std::vector<std::uint8_t> p(plain.size());
    std::uint16_t seq = 0;
    for (auto _ : state) {
        // The previous iteration changed the buffer in place, so each one starts from the plain
        // packet again. The peer makes the same copy inside its loop.
        std::memcpy(p.data(), plain.data(), plain.size());
        // The sequence number goes in with its high byte first: 258 is stored as 1, 2. It must
        // move on each time, or the receiver would refuse the packet as a replay.
        p[2] = static_cast<std::uint8_t>(seq >> 8);
        p[3] = static_cast<std::uint8_t>(seq);
        ++seq;
        auto n = tx.protect_rtp(p.data(), p.size(), 12 + kPayload);
        auto back = rx.unprotect_rtp(p.data(), *n);
        benchmark::DoNotOptimize(back);
    }
}

void libsrtp(benchmark::State& state, Suite suite) {
    // A function-local static, so the library is initialised once however often the benchmark
    // function is entered.
    static const bool ready = srtp_init() == srtp_err_status_ok;
    if (!ready) state.SkipWithError("srtp_init failed");
    auto ks = key_salt(suite);
    auto make = [&](srtp_ssrc_type_t type) {
        srtp_policy_t policy{};
        if (suite == Suite::AeadAes128Gcm) {
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        } else {
            // libsrtp's default is AES-128 counter mode with an 80-bit HMAC-SHA1 tag, the
            // counterpart of AesCm80.
            srtp_crypto_policy_set_rtp_default(&policy.rtp);
            srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        }
        policy.ssrc.type = type;
        policy.key = ks.data();
        policy.window_size = 128;
        srtp_t ctx = nullptr;
        srtp_create(&ctx, &policy);
        return ctx;
    };
    srtp_t tx = make(ssrc_any_outbound);
    srtp_t rx = make(ssrc_any_inbound);
    const auto plain = plain_packet();
    std::vector<std::uint8_t> p(plain.size());
    std::uint16_t seq = 0;
    for (auto _ : state) {
        std::memcpy(p.data(), plain.data(), plain.size());
        p[2] = static_cast<std::uint8_t>(seq >> 8);
        p[3] = static_cast<std::uint8_t>(seq);
        ++seq;
        // `len` is read and written: 172 goes in, protecting adds the tag (10 bytes with AesCm80,
        // giving 182), and unprotecting brings it back to 172.
        int len = 12 + kPayload;
        srtp_protect(tx, p.data(), &len);
        auto r = srtp_unprotect(rx, p.data(), &len);
        benchmark::DoNotOptimize(r);
    }
    srtp_dealloc(tx);
    srtp_dealloc(rx);
}

BENCHMARK_CAPTURE(ours, AesCm80, Suite::AesCm80);
BENCHMARK_CAPTURE(libsrtp, AesCm80, Suite::AesCm80);
BENCHMARK_CAPTURE(ours, AeadAes128Gcm, Suite::AeadAes128Gcm);
BENCHMARK_CAPTURE(libsrtp, AeadAes128Gcm, Suite::AeadAes128Gcm);

}  // namespace
