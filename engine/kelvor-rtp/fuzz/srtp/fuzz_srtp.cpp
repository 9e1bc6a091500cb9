// SRTP and SRTCP with keys and packets from the input: byte 0 picks the suite and the
// options, bytes 8–39 are the key and 40–53 the salt, the rest is a stream of packets, each
// prefixed by a one-byte length. Every packet is offered to unprotect as SRTP and as
// SRTCP, and protected again, on buffers exactly as long as the packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvor-rtp/srtp/security.hpp"

using namespace kelvor::srtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 54) return 0;
    const Suite suite = static_cast<Suite>(data[0] % 7);
    ProtectionParams params;
    params.suite = suite;
    params.authenticate_rtp = (data[0] & 0x08) == 0;
    params.encrypt_rtcp = (data[0] & 0x10) == 0;
    if (data[0] & 0x20) params.mki = Mki::create(data[1], 1 + data[2] % 16);
    if (data[0] & 0x40) params.key_derivation_rate = data[3];
    if (data[0] & 0x80) params.lifetime = data[4] % 8;
    const SuiteInfo& si = info(suite);
    // A wrong key length now and then, so the keyless path runs too.
    const std::size_t key_length = (data[5] & 1) ? si.key_length : 16 + (data[5] >> 1) % 17;
    const Master master({data + 8, key_length}, {data + 40, si.salt_length});
    Security security(params, master, params, master);

    std::size_t at = 54;
    std::vector<std::uint8_t> buffer;
    while (at < size) {
        const std::size_t n = data[at++];
        if (n > size - at) break;
        buffer.assign(data + at, data + at + n);
        (void)security.unprotect_rtp(buffer.data(), buffer.size());
        buffer.assign(data + at, data + at + n);
        (void)security.unprotect_rtcp(buffer.data(), buffer.size());
        buffer.assign(data + at, data + at + n);
        buffer.resize(n + 64);
        auto protected_length = security.protect_rtp(buffer.data(), buffer.size(), n);
        if (protected_length) {
            buffer.resize(*protected_length);
            (void)security.unprotect_rtp(buffer.data(), buffer.size());
        }
        buffer.assign(data + at, data + at + n);
        buffer.resize(n + 64);
        (void)security.protect_rtcp(buffer.data(), n + 10, n);
        at += n;
    }
    return 0;
}
