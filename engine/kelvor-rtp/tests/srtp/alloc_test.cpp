// Protecting and unprotecting run on the media path once per packet: after a stream's
// first packets they must not touch the heap, whatever the suite.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "alloc_counter.hpp"
#include "kelvor-rtp/srtp/kdf.hpp"
#include "kelvor-rtp/srtp/security.hpp"

namespace kelvor::srtp {
namespace {

using kelvor::test::g_allocations;

// Key bytes count up from 1 and salt bytes from 101, so each call for a suite gives the same
// master. The arrays are upper bounds cut to the suite's own lengths; a suite with a key over 32
// bytes or a salt over 14 would need them enlarged.
Master master_for(Suite s) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 14> salt{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i + 101);
    return Master(std::span(key).first(info(s).key_length), std::span(salt).first(info(s).salt_length));
}

void write_rtp(std::array<std::uint8_t, 256>& p, std::uint16_t seq) {
    p.fill(0);
    p[0] = 0x80;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    p[11] = 5;
    // Filling up to byte 171 makes 12 header bytes plus 160 of payload, the 172 passed to
    // protect_rtp; the other 84 bytes of the buffer are room for the trailer.
    for (std::size_t i = 12; i < 172; ++i) p[i] = static_cast<std::uint8_t>(seq + i);
}

void write_rtcp(std::array<std::uint8_t, 256>& p) {
    p.fill(0);
    p[0] = 0x81;
    p[1] = 201;
    // RTCP counts its length in 32-bit words minus one, so 7 means 8 words, the 32 bytes passed to
    // protect_rtcp.
    p[3] = 7;
    p[7] = 5;
    for (std::size_t i = 8; i < 32; ++i) p[i] = static_cast<std::uint8_t>(i * 3);
}

TEST(SrtpAllocations, NoneForAThousandPacketsEachWayInEverySuite) {
    for (Suite s : {Suite::AesCm80, Suite::AesCm32, Suite::AesF8, Suite::Aes256Cm80, Suite::Aes256Cm32,
                    Suite::AeadAes128Gcm, Suite::AeadAes256Gcm}) {
        for (bool encrypt_rtcp : {true, false}) {
            ProtectionParams params;
            params.suite = s;
            params.encrypt_rtcp = encrypt_rtcp;
            Protector send(params, master_for(s));
            Unprotector receive(params, master_for(s));
            std::array<std::uint8_t, 256> p{};
            // The first packet of a source may set up its slot.
            write_rtp(p, 0);
            auto n = send.protect_rtp(p.data(), p.size(), 172);
            ASSERT_TRUE(n) << info(s).debug;
            ASSERT_TRUE(receive.unprotect_rtp(p.data(), *n)) << info(s).debug;

            // Only RTP has been warmed up at this point, so the first SRTCP packet each way falls
            // inside the measured stretch and may not allocate either.
            const long before = g_allocations.load();
            std::size_t failures = 0;
            for (std::uint16_t seq = 1; seq <= 1000; ++seq) {
                // Protection works in place, so the plain packet has to be written again on each
                // round.
                write_rtp(p, seq);
                auto sealed = send.protect_rtp(p.data(), p.size(), 172);
                // The || stops at a failed protect, so *sealed is not read without a value.
                failures += !sealed || !receive.unprotect_rtp(p.data(), *sealed);
                write_rtcp(p);
                auto report = send.protect_rtcp(p.data(), p.size(), 32);
                failures += !report || !receive.unprotect_rtcp(p.data(), *report);
            }
            // Packets refused early would skip the work being measured, so a zero allocation count
            // means something only together with zero failures.
            EXPECT_EQ(failures, 0u) << info(s).debug;
            EXPECT_EQ(g_allocations.load() - before, 0) << info(s).debug << " encrypt_rtcp " << encrypt_rtcp;
        }
    }
}

}  // namespace
}  // namespace kelvor::srtp
