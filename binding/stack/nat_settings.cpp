// What the engine does about NAT and caller verification after the stack was made: the STUN
// server list, a network test, and the trust anchors and chains of caller verification. Each
// is one engine call under the busy retry; the host keeps only the STUN server in use.
#include <ctime>

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/stack/stack.hpp"
#include "binding/c/text.hpp"

void KelvorStack::setStunServers(std::span<const std::string> servers) {
    std::string joined;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (i != 0) joined += ',';
        joined += servers[i];
    }
    command([&] {
        Kelvor::call(kelvor_stack_stun_servers, handle_, joined.empty() ? "" : joined.data(), joined.size(), nowMs());
    });
    std::optional<std::string> first;
    if (!servers.empty()) first = servers.front();
    noteNatServers(first, servers.empty() ? servers : servers.subspan(1));
    natQueue_.sync([&] {
        stunServer_ = std::move(first);
        stunInUse_.store(stunServer_.has_value(), std::memory_order_release);
    });
}

std::optional<std::string> KelvorStack::stunServer() {
    return natQueue_.sync([&] { return stunServer_; });
}

void KelvorStack::stir(const std::optional<std::vector<std::uint8_t>>& anchors, std::uint64_t freshnessSeconds,
                       std::uint64_t certificateWaitMs, std::optional<std::uint64_t> unixSeconds,
                       bool acceptServiceProviderCodes) {
    if (!unixSeconds) {
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        unixSeconds = static_cast<std::uint64_t>(wall.tv_sec);
    }
    auto config = Kelvor::sized<kelvor_stir_config_t>();
    if (anchors && !anchors->empty()) {
        config.anchors = anchors->data();
        config.anchors_len = anchors->size();
    }
    config.freshness_seconds = freshnessSeconds;
    config.certificate_wait_ms = certificateWaitMs;
    config.unix_seconds = *unixSeconds;
    config.accept_service_provider_codes = acceptServiceProviderCodes ? 1u : 0u;
    command([&] { Kelvor::call(kelvor_stack_stir, handle_, &config, nowMs()); });
}

void KelvorStack::stirCertificate(std::uint64_t call, const std::optional<std::vector<std::uint8_t>>& chain) {
    const std::uint8_t* bytes = Kelvor::lent(chain ? std::span<const std::uint8_t>(*chain) : std::span<const std::uint8_t>());
    const std::size_t count = chain ? chain->size() : 0;
    command(
        [&] { Kelvor::call(kelvor_call_stir_certificate, handle_, call, bytes, count, nowMs()); });
}
