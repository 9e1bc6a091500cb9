// Cost of answering one digest challenge (the whole Authorization value) and of
// one key-source draw.
#include <benchmark/benchmark.h>

#include "kelvor-core/auth/digest.hpp"
#include "kelvor-core/auth/key_source.hpp"

namespace {

using kelvor::Challenge;
using kelvor::Credentials;
using kelvor::DigestAlgorithm;

Challenge rfc7616_challenge(DigestAlgorithm alg) {
    Challenge c;
    c.realm = kelvor::make_shared_text("http-auth@example.org");
    c.nonce = kelvor::make_shared_text("7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v");
    c.opaque = kelvor::make_shared_text("FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
    c.algorithm = alg;
    c.qop_auth = true;
    return c;
}

void respond(benchmark::State& state, DigestAlgorithm alg) {
    const Challenge c = rfc7616_challenge(alg);
    const Credentials creds("Mufasa", "Circle of Life");
    std::uint32_t nc = 0;
    for (auto _ : state) {
        auto value = c.respond(creds, "REGISTER", "sip:example.org", ++nc,
                               "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
        benchmark::DoNotOptimize(value);
    }
}

void BM_DigestRespondMd5(benchmark::State& state) { respond(state, DigestAlgorithm::Md5); }
void BM_DigestRespondSha256(benchmark::State& state) { respond(state, DigestAlgorithm::Sha256); }
void BM_DigestRespondSha256Sess(benchmark::State& state) { respond(state, DigestAlgorithm::Sha256Sess); }

void BM_KeySourceBlock(benchmark::State& state) {
    std::array<std::uint8_t, 32> key{};
    kelvor::KeySource source(key, state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(source.block());
}

BENCHMARK(BM_DigestRespondMd5);
BENCHMARK(BM_DigestRespondSha256);
BENCHMARK(BM_DigestRespondSha256Sess);
BENCHMARK(BM_KeySourceBlock)->Arg(0)->Arg(1);

}  // namespace
