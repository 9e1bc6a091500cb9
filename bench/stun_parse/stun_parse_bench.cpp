// STUN message reading beside libre's stun_msg_decode, on the work a receiver does
// with every answer, for the RFC 5769 samples:
//   StunVerify_*    read the message and list unknown comprehension-required
//                   attributes, check MESSAGE-INTEGRITY with the key and FINGERPRINT
//                   (when present), then read the attribute the caller wants
//                   (XOR-MAPPED-ADDRESS of a response, USERNAME of a request).
//                   Ours walks the attributes again for each look-up and decodes only
//                   what is asked; libre's stun_msg_decode decodes every attribute
//                   into its list while reading (and allocates it), then
//                   stun_msg_chk_mi, stun_msg_chk_fingerprint and stun_msg_attr do
//                   the same checks and look-up.
// Time per iteration is the cost of one message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-nat/stun/message.hpp"

#include <re.h>

namespace {

namespace stun = kelvor::nat::stun;

std::vector<std::uint8_t> hex(const char* text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (const char* p = text; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

const auto kRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");
const auto kV4Response = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
const auto kV6Response = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");
const std::string kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

void ours(benchmark::State& state, const std::vector<std::uint8_t>& bytes, bool response) {
    const auto key = kelvor::crypto::as_bytes(kPassword);
    for (auto _ : state) {
        auto m = stun::Message::parse(bytes);
        if (!m || m->check_comprehension() || m->verify_integrity(key) != stun::Verification::Valid ||
            m->verify_fingerprint() != stun::Verification::Valid) {
            state.SkipWithError("the sample did not verify");
            break;
        }
        if (response) {
            auto a = m->xor_mapped_address();
            benchmark::DoNotOptimize(a);
        } else {
            auto u = m->username();
            benchmark::DoNotOptimize(u);
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void libre(benchmark::State& state, const std::vector<std::uint8_t>& bytes, bool response) {
    struct mbuf* mb = mbuf_alloc(bytes.size());
    mbuf_write_mem(mb, bytes.data(), bytes.size());
    for (auto _ : state) {
        mb->pos = 0;
        struct stun_msg* msg = nullptr;
        struct stun_unknown_attr ua{};
        if (stun_msg_decode(&msg, mb, &ua) != 0 || ua.typec != 0 ||
            stun_msg_chk_mi(msg, reinterpret_cast<const uint8_t*>(kPassword.data()), kPassword.size()) != 0 ||
            stun_msg_chk_fingerprint(msg) != 0) {
            state.SkipWithError("libre did not verify the sample");
            mem_deref(msg);
            break;
        }
        struct stun_attr* a = stun_msg_attr(msg, response ? STUN_ATTR_XOR_MAPPED_ADDR : STUN_ATTR_USERNAME);
        benchmark::DoNotOptimize(a);
        mem_deref(msg);
    }
    mem_deref(mb);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

#define KELVOR_STUN_CASES(Msg, bytes, response)                                                     \
    void BM_StunVerify_##Msg##_Ours(benchmark::State& s) { ours(s, bytes, response); }              \
    void BM_StunVerify_##Msg##_Libre(benchmark::State& s) { libre(s, bytes, response); }            \
    BENCHMARK(BM_StunVerify_##Msg##_Ours);                                                          \
    BENCHMARK(BM_StunVerify_##Msg##_Libre);

KELVOR_STUN_CASES(Request, kRequest, false)
KELVOR_STUN_CASES(V4Response, kV4Response, true)
KELVOR_STUN_CASES(V6Response, kV6Response, true)

}  // namespace
