// SRTP and SRTCP: the primitives against published vectors and OpenSSL, the protection
// rules one by one, and whole streams against libsrtp2 in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-rtp/srtp/cipher.hpp"
#include "kelvor-rtp/srtp/kdf.hpp"
#include "kelvor-rtp/srtp/security.hpp"

namespace kelvor::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = SrtpError::Kind;

// Reads two digits per byte. Comparing i + 1 with the size handles an empty string and drops an
// odd last digit instead of reading past the end.
Bytes hex(std::string_view s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

// Values wrap at a byte: with start 7, index 249 is 0 again.
Bytes seq_bytes(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

// An RTP packet with a 12-byte header and `payload` bytes, in a buffer with room for a trailer.
Bytes rtp(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload = 160, std::size_t room = 64) {
    // With room 0 the packet fills its buffer exactly, which LengthsAndBuffers uses to provoke
    // BufferTooSmall.
    Bytes p(12 + payload + room);
    p[0] = 0x80;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    const std::uint32_t ts = seq * 160u;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    // The payload follows from seq alone, so a test can build the same packet again to compare
    // with the decrypted one.
    for (std::size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<std::uint8_t>(seq + i);
    return p;
}

// A receiver report with one block, in a buffer with room for the trailer.
Bytes rtcp(std::uint32_t ssrc, std::size_t room = 64) {
    Bytes p(32 + room);
    p[0] = 0x81;
    p[1] = 201;
    // Eight 32-bit words minus one, for the 32 bytes of the report without its trailer room.
    p[3] = 7;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    for (std::size_t i = 8; i < 32; ++i) p[i] = static_cast<std::uint8_t>(i * 3);
    return p;
}

// Cuts off the trailer room, whose bytes change during protection, so that only the report itself
// is compared; b must hold at least 32 bytes.
Bytes first32(const Bytes& b) { return Bytes(b.begin(), b.begin() + 32); }

// Two seeds give two different masters, which the rekeying tests use as old and new keys. The
// lengths come from the suite, so the result fits any suite passed in.
Master master_for(Suite s, std::uint8_t seed = 1) {
    return Master(seq_bytes(info(s).key_length, seed), seq_bytes(info(s).salt_length, seed + 100));
}

ProtectionParams params(Suite s) {
    ProtectionParams p;
    p.suite = s;
    return p;
}

// --- Primitives -------------------------------------------------------------------------

TEST(SrtpPrimitives, Sha1AndHmacEqualOpenSslOnEveryLengthUpTo1500) {
    const Bytes data = seq_bytes(1500, 7);
    const Bytes key = seq_bytes(20, 40);
    // One keyed object serves all 1501 lengths, so the test also shows that computing a tag leaves
    // the keyed state as it was.
    const HmacSha1 mac(key);
    for (std::size_t n = 0; n <= 1500; ++n) {
        const std::span<const std::uint8_t> in(data.data(), n);
        Sha1 ours;
        // Split the input unevenly so buffering across blocks is exercised.
        ours.update(in.first(n / 3));
        // For n = 100 the pieces are 33 and 67 bytes: the first stays buffered and the second runs
        // across the 64-byte block edge.
        ours.update(in.subspan(n / 3));
        ASSERT_EQ(ours.finish(), crypto::sha1(in)) << n;
        std::uint8_t tag[20];
        // The message is handed over in two pieces, and the tag must equal that of the joined
        // input.
        mac.tag({in.first(n / 2), in.subspan(n / 2)}, 20, tag);
        const auto expected = crypto::hmac_sha1(key, in);
        ASSERT_EQ(0, std::memcmp(tag, expected.data(), 20)) << n;
    }
}

TEST(SrtpPrimitives, CounterKeystreamOfRfc3711AppendixB2) {
    auto c = Counter::create(hex("2B7E151628AED2A6ABF7158809CF4F3C"));
    ASSERT_TRUE(c);
    const Bytes iv = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
    // Encrypting zeros yields the bare keystream. The last block checked has index 0xff01, so
    // 0xff02 blocks of 16 bytes are needed.
    Bytes ks(0xff02 * 16, 0);
    ASSERT_TRUE(c->apply(iv.data(), ks));
    auto block = [&](std::size_t i) { return Bytes(ks.begin() + 16 * i, ks.begin() + 16 * i + 16); };
    EXPECT_EQ(block(0), hex("E03EAD0935C95E80E166B16DD92B4EB4"));
    EXPECT_EQ(block(1), hex("D23513162B02D0F72A43A2FE4A5F97AB"));
    EXPECT_EQ(block(2), hex("41E95B3BB0A2E8DD477901E4FCA894C0"));
    // From here the checks cross the step from 0xfeff to 0xff00, where the low counter byte
    // carries into the high one.
    EXPECT_EQ(block(0xfeff), hex("EC8CDF7398607CB0F2D21675EA9EA1E4"));
    EXPECT_EQ(block(0xff00), hex("362B7C3C6773516318A077D7FC5073AE"));
    EXPECT_EQ(block(0xff01), hex("6A2CC3787889374FBEB4C81B17BA6C44"));
}

TEST(SrtpPrimitives, KeyDerivationOfRfc3711AppendixB3) {
    const Master m(hex("E1F97A0D3E018BE0D64FA32C06DE4139"), hex("0EC675AD498AFEEBB6960B3AABE6"));
    // The braces hold the lengths of key, salt and authentication key in bytes. There is no
    // derivation rate, so the session keys stay those of index 0.
    auto s = kdf::session(m, std::nullopt, 0, {16, 14, 20}, kdf::kRtp);
    ASSERT_TRUE(s);
    EXPECT_EQ(Bytes(s->key.begin(), s->key.end()), hex("C61E7A93744F39EE10734AFE3FF7A087"));
    EXPECT_EQ(Bytes(s->salt.begin(), s->salt.end()), hex("30CBBC08863D8C85D49DB34A9AE1"));
    EXPECT_EQ(Bytes(s->auth.begin(), s->auth.end()), hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

// RFC 7714 sections 16 and 17. The vectors name session keys, so they are
// applied below the key derivation: the engine of one packet kind, given the
// nonce inputs the stream would give it (SSRC, ROC and sequence number for
// SRTP; SSRC, index and the E flag for SRTCP).
TEST(SrtpPrimitives, AesGcmPacketsOfRfc7714) {
    const Bytes salt = hex("517569642070726f2071756f");
    const Bytes key128 = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes key256 = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // Builds an engine straight from the published session key and salt. The authentication key is
    // left empty, since GCM makes its tag from the cipher key.
    auto engine = [&](Suite suite, const Bytes& key) {
        kdf::Session s;
        s.key.assign(key.begin(), key.end());
        s.salt.assign(salt.begin(), salt.end());
        return Engine::create(suite, s);
    };

    const Bytes rtp_plain = hex("8040f17b8041f8d35501a0b247616c6c696120657374206f6d6e69732064697669736120696e2070617274"
                                "65732074726573");
    // key is a reference to key128 or key256 above, so those must outlive the table.
    struct RtpCase {
        const char* name;
        Suite suite;
        const Bytes& key;
        Bytes sealed;
    };
    const RtpCase rtp_cases[] = {
        {"16.1.1 AEAD_AES_128_GCM", Suite::AeadAes128Gcm, key128,
         hex("8040f17b8041f8d35501a0b2f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833"
             "899d7f27beb16a9152cf765ee4390cce")},
        {"16.2.1 AEAD_AES_256_GCM", Suite::AeadAes256Gcm, key256,
         hex("8040f17b8041f8d35501a0b232b1de78a822fe12ef9f78fa332e33aab18012389a58e2f3b50b2a0276ffae0f1ba63799b87b"
             "7aa3db36dfffd6b0f9bb7878d7a76c13")},
    };
    for (const RtpCase& c : rtp_cases) {
        const auto e = engine(c.suite, c.key);
        ASSERT_TRUE(e) << c.name;
        const std::size_t payload = rtp_plain.size() - 12;
        Bytes buf = rtp_plain;
        // Sealing writes its tag behind the payload in the same buffer, so the 16 bytes have to be
        // there beforehand.
        buf.resize(rtp_plain.size() + 16);
        // The SSRC and sequence number repeat what the vector's header holds in bytes 8 to 11 and
        // 2 to 3; the engine takes them as arguments for the nonce, together with rollover counter
        // 0.
        ASSERT_TRUE(e->aead_seal_rtp(buf, 12, 0x5501a0b2, 0, 0xf17b, 12, payload)) << c.name;
        EXPECT_EQ(buf, c.sealed) << c.name;
        Bytes opened = c.sealed;
        // Opening counts the tag as part of the length, hence 16 more than sealing was given.
        ASSERT_TRUE(e->aead_open_rtp(opened, 12, 0x5501a0b2, 0, 0xf17b, 12, payload + 16)) << c.name;
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(rtp_plain.size())), rtp_plain)
            << c.name;
        opened = c.sealed;
        // Byte 20 lies in the encrypted payload; a single changed bit must make the tag fail.
        opened[20] ^= 1;
        EXPECT_FALSE(e->aead_open_rtp(opened, 12, 0x5501a0b2, 0, 0xf17b, 12, payload + 16)) << c.name;
    }

    // Sections 17.1 to 17.3: one sender report of SSRC "Mars", index 0x5d4.
    const Bytes rtcp_plain = hex("81c8000d4d6172734e5450314e545032525450200000042a0000e9304c756e61deadbeefdeadbeefdea"
                                 "dbeefdeadbeefdeadbeef");
    // The engine gets the E flag and index as an argument and does not place them in the buffer,
    // so the last 4 bytes of sealed are cut off before comparing or opening.
    struct RtcpCase {
        const char* name;
        Suite suite;
        const Bytes& key;
        bool encrypted;
        Bytes sealed;  // with the E||index word
    };
    const RtcpCase rtcp_cases[] = {
        {"17.1 AEAD_AES_128_GCM", Suite::AeadAes128Gcm, key128, true,
         hex("81c8000d4d61727363e94885dcdab67ca727d7662f6b7e997ff5c0f76c06f32dc676a5f1730d6fda4ce09b4686303ded0bb9275b"
             "c84aa45896cf4d2fc5abf87245d9eade800005d4")},
        {"17.2 AEAD_AES_256_GCM", Suite::AeadAes256Gcm, key256, true,
         hex("81c8000d4d617273d50ae4d1f5ce5d304ba297e47d470c282c3ece5dbffe0a50a2eaa5c1110555be8415f658c61de0476f1b6fad"
             "1d1eb30c4446839f57ff6f6cb26ac3be800005d4")},
        {"17.3 AEAD_AES_128_GCM, not encrypted", Suite::AeadAes128Gcm, key128, false,
         hex("81c8000d4d6172734e5450314e545032525450200000042a0000e9304c756e61deadbeefdeadbeefdeadbeefdeadbeefdeadbeef"
             "841dd9683dd78ec92ae58790125f62b3000005d4")},
    };
    constexpr std::uint32_t mars = 0x4d617273;
    constexpr std::uint32_t index = 0x5d4;
    for (const RtcpCase& c : rtcp_cases) {
        const auto e = engine(c.suite, c.key);
        ASSERT_TRUE(e) << c.name;
        // The E flag is the top bit above the index: 0x800005d4 when encrypted, 0x000005d4 when
        // not. The word is authenticated, so it must match the flag passed beside it.
        const std::uint32_t word = index | (c.encrypted ? 0x80000000u : 0u);
        // The first 8 bytes, header and SSRC, stay readable in SRTCP, so the body starts after
        // them.
        const std::size_t body = rtcp_plain.size() - 8;
        Bytes buf = rtcp_plain;
        buf.resize(rtcp_plain.size() + 16);
        ASSERT_TRUE(e->aead_seal_rtcp(buf, mars, index, word, c.encrypted, 8, body)) << c.name;
        EXPECT_EQ(buf, Bytes(c.sealed.begin(), c.sealed.end() - 4)) << c.name;
        // The word goes out with its highest byte first; this checks that the table's trailer
        // agrees with the word given to the engine.
        const Bytes trailer{static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                            static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
        EXPECT_EQ(Bytes(c.sealed.end() - 4, c.sealed.end()), trailer) << c.name;
        Bytes opened(c.sealed.begin(), c.sealed.end() - 4);
        ASSERT_TRUE(e->aead_open_rtcp(opened, mars, index, word, c.encrypted, 8, body + 16)) << c.name;
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(rtcp_plain.size())), rtcp_plain)
            << c.name;
    }
}

TEST(SrtpPrimitives, CounterLimitAndSixteenBitWrap) {
    auto c = Counter::create(seq_bytes(16));
    ASSERT_TRUE(c);
    Bytes iv(16, 0xAB);
    // One byte over the limit must be refused before anything is written, which the fill value
    // 0x5A makes visible; after pop_back exactly kMaxData bytes must pass.
    Bytes big(Counter::kMaxData + 1, 0x5A);
    EXPECT_FALSE(c->apply(iv.data(), big));
    EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](auto b) { return b == 0x5A; }));
    big.pop_back();
    EXPECT_TRUE(c->apply(iv.data(), big));

    // Block counter 0xFFFF continues at 0x0000 without carrying into byte 13.
    iv[14] = iv[15] = 0xff;
    Bytes two(32, 0);
    ASSERT_TRUE(c->apply(iv.data(), two));
    auto block = crypto::AesBlock::create(seq_bytes(16));
    Bytes next = iv;
    // The second keystream block should come from the IV with its last two bytes at zero and the
    // other fourteen unchanged. A counter that carried further would turn byte 13 from 0xAB into
    // 0xAC and give another block.
    next[14] = next[15] = 0;
    std::uint8_t expected[16];
    block->encrypt(next.data(), expected);
    // The input was zeros, so the second half of the output is the raw keystream block.
    EXPECT_EQ(0, std::memcmp(two.data() + 16, expected, 16));
}

// --- Protection rules -------------------------------------------------------------------

TEST(SrtpRules, WrongKeyLengthRefusesEverything) {
    Master bad(seq_bytes(16), seq_bytes(14));  // GCM needs a 12-byte salt
    // The constructor gives no error for a salt of the wrong length; it shows up as NoSessionKeys
    // on each later call, in both directions and for both packet kinds.
    Security sec(params(Suite::AeadAes128Gcm), bad, params(Suite::AeadAes128Gcm), bad);
    // The same RTP packet also serves the RTCP calls, because the missing keys are reported before
    // the contents matter.
    Bytes p = rtp(1, 9);
    EXPECT_EQ(sec.protect_rtp(p.data(), p.size(), 172).error().kind, Kind::NoSessionKeys);
    EXPECT_EQ(sec.protect_rtcp(p.data(), p.size(), 32).error().kind, Kind::NoSessionKeys);
    EXPECT_EQ(sec.unprotect_rtp(p.data(), 172).error().kind, Kind::NoSessionKeys);
    EXPECT_EQ(sec.unprotect_rtcp(p.data(), 60).error().kind, Kind::NoSessionKeys);
}

TEST(SrtpRules, SendingSequenceMustAdvance) {
    struct Case {
        std::uint16_t first, second;
        bool ok;
        std::uint32_t roc;
    };
    // The step is judged in 16 bits: 10 to 32777 is 32767 ahead, the largest that counts as
    // forward, while 32778 is 32768 ahead and is refused. 65535 to 0 is one step forward and
    // raises the rollover counter to 1.
    const Case cases[] = {{65535, 0, true, 1}, {10, 11, true, 0}, {10, 10, false, 0},
                          {10, 9, false, 0},   {10, 32778, false, 0}, {10, 32777, true, 0}};
    for (const auto& c : cases) {
        Protector pr(params(Suite::AesCm80), master_for(Suite::AesCm80));
        Bytes a = rtp(c.first, 1), b = rtp(c.second, 1);
        ASSERT_TRUE(pr.protect_rtp(a.data(), a.size(), 172));
        auto r = pr.protect_rtp(b.data(), b.size(), 172);
        EXPECT_EQ(r.has_value(), c.ok) << c.first << "->" << c.second;
        if (!r) {
            EXPECT_EQ(r.error().kind, Kind::SequenceNotAdvancing);
        }
        EXPECT_EQ(pr.roc(), c.roc);
        // A refused packet is not counted, and the check above shows that it leaves the rollover
        // counter alone too.
        EXPECT_EQ(pr.rtp_count(), c.ok ? 2u : 1u);
    }
}

TEST(SrtpRules, LengthsAndBuffers) {
    Protector pr(params(Suite::AesCm80), master_for(Suite::AesCm80));
    Bytes p = rtp(1, 1, 160, 0);
    // A length beyond the buffer is reported as a bad length, not as a buffer too small; that
    // error is for a valid packet whose trailer does not fit.
    EXPECT_EQ(pr.protect_rtp(p.data(), p.size(), p.size() + 1).error(), (SrtpError{Kind::BadPacketLength, p.size() + 1}));
    EXPECT_EQ(pr.protect_rtp(p.data(), p.size(), 0).error(), (SrtpError{Kind::BadPacketLength, 0}));
    auto small = pr.protect_rtp(p.data(), p.size(), p.size()).error();
    EXPECT_EQ(small.kind, Kind::BufferTooSmall);
    // The 80-bit tag adds 10 bytes, so 182 are needed where the buffer has 172.
    EXPECT_EQ(small.needed, p.size() + 10);
    EXPECT_EQ(small.capacity, p.size());
    Bytes bad = rtp(2, 1);
    // Fifteen CSRCs make the header 12 + 15 * 4 = 72 bytes, more than the 40 passed as length.
    bad[0] = 0x8f;  // 15 CSRCs do not fit
    EXPECT_EQ(pr.protect_rtp(bad.data(), bad.size(), 40).error().kind, Kind::MalformedHeader);
    // An RTCP packet needs at least 8 bytes for its header and sender SSRC, so 7 is the longest
    // length refused.
    EXPECT_EQ(pr.protect_rtcp(p.data(), p.size(), 7).error(), (SrtpError{Kind::BadPacketLength, 7}));
    EXPECT_EQ(pr.rtp_count(), 0u);
}

// A sender and a receiver with the same master, so what one protects the other can open unless a
// test gives them different parameters.
struct Pair {
    // The comma expressions write the suite into the local copies before they are passed on, so a
    // caller sets only the fields it cares about and cannot end up with two different suites.
    explicit Pair(Suite s, ProtectionParams tx = {}, ProtectionParams rx = {})
        : send((tx.suite = s, tx), master_for(s)), receive((rx.suite = s, rx), master_for(s)) {}
    Protector send;
    Unprotector receive;

    // Returns the packet cut to its protected length, as take expects, since that uses the
    // vector's size. Sequence numbers must rise from call to call, as the sender refuses any that
    // do not advance.
    Bytes sent(std::uint16_t seq, std::uint32_t ssrc = 5) {
        Bytes p = rtp(seq, ssrc);
        auto n = send.protect_rtp(p.data(), p.size(), 172);
        EXPECT_TRUE(n);
        p.resize(*n);
        return p;
    }
    // Decrypts in place without shortening p: on success the result is the plain length, and the
    // old trailer bytes still follow it.
    std::expected<std::size_t, SrtpError> take(Bytes& p) { return receive.unprotect_rtp(p.data(), p.size()); }
    // Lets a fresh packet be passed directly. A named p is an lvalue, so the call goes to the
    // overload above and does not recurse.
    std::expected<std::size_t, SrtpError> take(Bytes&& p) { return take(p); }
};

TEST(SrtpRules, ReplayWindowAndForgeries) {
    Pair pair(Suite::AesCm80);
    std::vector<Bytes> kept;
    for (std::uint16_t s = 0; s <= 200; ++s) kept.push_back(pair.sent(s));
    ASSERT_TRUE(pair.take(kept[200]));
    // The buffer was already decrypted by the first take, yet the error is Replayed: the replay
    // check comes before the tag check.
    EXPECT_EQ(pair.take(kept[200]).error().kind, Kind::Replayed);
    EXPECT_TRUE(pair.take(kept[73]));  // 127 below: checked against its bit
    EXPECT_EQ(pair.take(kept[73]).error().kind, Kind::Replayed);
    // 200 - 72 = 128 puts this packet just below the window. It is refused although it was not
    // received before, since the window can no longer tell.
    EXPECT_EQ(pair.take(kept[72]).error().kind, Kind::Replayed);  // 128 below

    Bytes forged = pair.sent(201);
    forged[20] ^= 1;
    EXPECT_EQ(pair.take(forged).error().kind, Kind::AuthenticationFailed);
    // Only packets 200 and 73 have been accepted; replays and the forgery do not count.
    EXPECT_EQ(pair.receive.rtp_count(), 2u);
    // Flipping the bit back restores the packet only because the tag is checked before anything is
    // decrypted, which leaves a refused buffer as it came.
    forged[20] ^= 1;
    EXPECT_TRUE(pair.take(forged));  // the forgery moved nothing
}

TEST(SrtpRules, PlainTextComesBackForEverySuite) {
    for (Suite s : {Suite::AesCm80, Suite::AesCm32, Suite::AesF8, Suite::Aes256Cm80, Suite::Aes256Cm32,
                    Suite::AeadAes128Gcm, Suite::AeadAes256Gcm}) {
        Pair pair(s);
        Bytes p = pair.sent(7);
        // 172 is the 12-byte header plus 160 of payload; without an MKI the tag is the only
        // growth.
        EXPECT_EQ(p.size(), 172u + info(s).rtp_tag) << info(s).debug;
        auto n = pair.take(p);
        ASSERT_TRUE(n) << info(s).debug;
        p.resize(*n);
        Bytes plain = rtp(7, 5);
        plain.resize(172);
        EXPECT_EQ(p, plain) << info(s).debug;

        Bytes c = rtcp(5);
        auto m = pair.send.protect_rtcp(c.data(), c.size(), 32);
        ASSERT_TRUE(m);
        // SRTCP also carries the 4-byte word with E flag and index, and its tag length is a
        // separate entry from the RTP one.
        EXPECT_EQ(*m, 32u + 4 + info(s).rtcp_tag) << info(s).debug;
        auto back = pair.receive.unprotect_rtcp(c.data(), *m);
        ASSERT_TRUE(back) << info(s).debug;
        // The returned length must drop both the word and the tag.
        EXPECT_EQ(*back, 32u);
        EXPECT_EQ(first32(c), first32(rtcp(5)));
    }
}

TEST(SrtpRules, NinthSourceEvictsTheLeastRecentAndItsHistoryStaysRefused) {
    // Each source has its own sender so their sequence numbers stay apart.
    Pair many(Suite::AesCm80);
    std::vector<Bytes> old_of_1;
    for (std::uint32_t ssrc = 1; ssrc <= 9; ++ssrc) {
        Protector tx(params(Suite::AesCm80), master_for(Suite::AesCm80));
        for (std::uint16_t s = 100; s < 103; ++s) {
            Bytes p = rtp(s, ssrc);
            auto n = tx.protect_rtp(p.data(), p.size(), 172);
            p.resize(*n);
            // The copy has to be taken before take decrypts p in place.
            if (ssrc == 1) old_of_1.push_back(p);
            // Source 1 therefore stops at 101 as its highest accepted packet, and 102 remains a
            // valid newer one for the end of the test.
            if (ssrc == 1 && s == 102) continue;  // kept back for later
            ASSERT_TRUE(many.take(p)) << ssrc << " " << s;
        }
    }
    // Source 1 was pushed out by source 9: its accepted packets stay refused, a newer one passes.
    EXPECT_EQ(many.take(old_of_1[0]).error().kind, Kind::Replayed);
    // 102 is above the 101 remembered for source 1, so it passes even though its slot was given
    // away.
    EXPECT_TRUE(many.take(old_of_1[2]));
}

TEST(SrtpRules, LifetimeThreeAllowsTwoPackets) {
    ProtectionParams p = params(Suite::AesCm80);
    p.lifetime = 3;
    Protector pr(p, master_for(Suite::AesCm80));
    for (std::uint16_t s = 1; s <= 3; ++s) {
        Bytes b = rtp(s, 1);
        auto r = pr.protect_rtp(b.data(), b.size(), 172);
        // The count has to stay below the lifetime: packets 1 and 2 pass, the third would reach 3
        // and is refused with KeyExhausted.
        EXPECT_EQ(r.has_value(), s < 3);
        if (!r) {
            EXPECT_EQ(r.error().kind, Kind::KeyExhausted);
        }
    }
}

TEST(SrtpRules, MkiValuesAndMismatch) {
    // All 128 bits set is the largest value and fits 16 bytes exactly. Two bytes end at 65535, so
    // 65536 fails, and the lengths 0 and 17 lie just outside the range of 1 to 16.
    EXPECT_TRUE(Mki::create(~static_cast<unsigned __int128>(0), 16));
    EXPECT_FALSE(Mki::create(65536, 2));
    EXPECT_TRUE(Mki::create(65535, 2));
    EXPECT_FALSE(Mki::create(1, 0));
    EXPECT_FALSE(Mki::create(1, 17));

    ProtectionParams tx, rx;
    tx.mki = Mki::create(0x0102, 2);
    // Both ends share the same master and differ in nothing but the MKI, so that alone causes the
    // refusal.
    rx.mki = Mki::create(0x0103, 2);
    Pair pair(Suite::AesCm80, tx, rx);
    auto e = pair.take(pair.sent(1)).error();
    EXPECT_EQ(e.kind, Kind::UnknownMki);
    EXPECT_EQ(e.mki_length, 2);
    // The error carries the MKI read from the packet, 01 02, not the receiver's own, which ends in
    // 03.
    EXPECT_EQ(e.mki[1], 0x02);
}

TEST(SrtpRules, ShortTagSuitesKeepTenBytesForSrtcp) {
    Pair pair(Suite::AesCm32);
    EXPECT_EQ(pair.sent(1).size(), 172u + 4);
    Bytes c = rtcp(5);
    // The SRTP tag above is 4 bytes, but SRTCP keeps 10: 32 + 4 + 10 = 46.
    EXPECT_EQ(*pair.send.protect_rtcp(c.data(), c.size(), 32), 32u + 4 + 10);
}

TEST(SrtpRules, SrtcpWithEncryptionOffIsAcceptedByAnEncryptingReceiver) {
    for (Suite s : {Suite::AesCm80, Suite::AeadAes128Gcm}) {
        ProtectionParams tx;
        // Only the sender's setting changes. The receiver has to go by the E flag in each packet,
        // not by its own parameter.
        tx.encrypt_rtcp = false;
        Pair pair(s, tx);
        Bytes c = rtcp(5);
        const auto n = *pair.send.protect_rtcp(c.data(), c.size(), 32);
        EXPECT_EQ(first32(c), first32(rtcp(5)));  // readable
        Bytes tampered = c;
        // This byte travels unencrypted but is still covered by the tag, so changing it must fail
        // in the HMAC and the AEAD suite alike.
        tampered[20] ^= 1;
        EXPECT_EQ(pair.receive.unprotect_rtcp(tampered.data(), n).error().kind, Kind::AuthenticationFailed);
        EXPECT_EQ(*pair.receive.unprotect_rtcp(c.data(), n), 32u);
    }
}

TEST(SrtpRules, RemoteRekeyKeepsOldKeysUntilTheNewOnesWork) {
    for (Suite s : {Suite::AesCm80, Suite::AeadAes128Gcm}) {
        const Master a = master_for(s, 1), b = master_for(s, 2);
        Security sec(params(s), a, params(s), a);
        Protector old_tx(params(s), a), new_tx(params(s), b);
        // Both senders use SSRC 5, and the sequence numbers rise across them, so the receiver sees
        // one continuous source and no packet can fail as a replay.
        auto make = [](Protector& tx, std::uint16_t seq) {
            Bytes p = rtp(seq, 5);
            p.resize(*tx.protect_rtp(p.data(), p.size(), 172));
            return p;
        };
        Bytes p0 = make(old_tx, 1);
        ASSERT_TRUE(sec.unprotect_rtp(p0.data(), p0.size()));
        sec.rekey_remote(params(s), b, false);
        ASSERT_NE(sec.previous(), nullptr);
        Bytes p1 = make(old_tx, 2);
        EXPECT_TRUE(sec.unprotect_rtp(p1.data(), p1.size())) << info(s).debug;
        // A packet that opens only under the old keys is accepted but uses up one unit of grace.
        EXPECT_EQ(sec.grace(), Security::kGrace - 1);
        Bytes p2 = make(new_tx, 3);
        EXPECT_TRUE(sec.unprotect_rtp(p2.data(), p2.size()));
        // The first packet that authenticates under the new keys ends the changeover at once, with
        // most of the grace unused.
        EXPECT_EQ(sec.previous(), nullptr);
        Bytes p3 = make(old_tx, 4);
        // Sequence number 4 is new, so the refusal comes from the dropped keys and not from the
        // replay window.
        EXPECT_EQ(sec.unprotect_rtp(p3.data(), p3.size()).error().kind, Kind::AuthenticationFailed);
    }
}

TEST(SrtpRules, GraceRunsOutAfter250FailuresUnderTheNewKeys) {
    const Master a = master_for(Suite::AesCm80, 1), b = master_for(Suite::AesCm80, 2);
    Security sec(params(Suite::AesCm80), a, params(Suite::AesCm80), a);
    sec.rekey_remote(params(Suite::AesCm80), b, false);
    Protector old_tx(params(Suite::AesCm80), a);
    // Every packet comes from the old sender, fails under the new keys and costs one unit of
    // grace; 250 get through and number 251 finds no old keys left.
    for (int i = 1; i <= 251; ++i) {
        Bytes p = rtp(static_cast<std::uint16_t>(i), 5);
        p.resize(*old_tx.protect_rtp(p.data(), p.size(), 172));
        EXPECT_EQ(sec.unprotect_rtp(p.data(), p.size()).has_value(), i <= 250) << i;
    }
}

TEST(SrtpRules, KeyDerivationRateChangesKeysOnlyAfterAuthentication) {
    ProtectionParams p = params(Suite::AesCm80);
    p.key_derivation_rate = 16;
    Pair pair(Suite::AesCm80, p, p);
    // With a rate of 16 the session keys change at multiples of 16 in the packet index. The twelve
    // packets cross 65536, which is both such a multiple and the rollover, so sender and receiver
    // must change keys by the full index and not by the 16-bit sequence number.
    for (std::uint32_t s = 65530; s < 65542; ++s) {
        Bytes pkt = pair.sent(static_cast<std::uint16_t>(s));
        if (s == 65537) {
            // The forgery is a separate copy sent just after the change of keys; the genuine
            // packet with the same index follows and must still be accepted.
            Bytes forged = pkt;
            forged[30] ^= 1;
            EXPECT_EQ(pair.take(forged).error().kind, Kind::AuthenticationFailed);
        }
        ASSERT_TRUE(pair.take(pkt)) << s;
    }
    // Without a rate no candidate is ever derived.
    Derived d(Suite::AesCm80, std::nullopt, master_for(Suite::AesCm80));
    // The outer value says that the call succeeded, the inner one that there is no candidate, even
    // for an index as far on as 2^40.
    EXPECT_FALSE(d.rtp_candidate(std::uint64_t{1} << 40).value().has_value());
}

}  // namespace
}  // namespace kelvor::srtp
