// Whole streams between our SRTP and libsrtp2, both ways, for every suite both support:
// across a rollover of the sequence number, with loss and reordering, with and without an
// MKI; SRTCP with the E flag set and clear; replay verdicts on a shuffled stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <srtp2/srtp.h>
}

#include "kelvor-rtp/srtp/security.hpp"

namespace kelvor::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ties one of our suites to the libsrtp2 functions that fill the RTP and RTCP halves of a policy.
// They are separate because the 32-bit tag suites shorten the tag for SRTP only and keep 80 bits
// for SRTCP.
struct SuiteCase {
    Suite suite;
    void (*rtp)(srtp_crypto_policy_t*);
    void (*rtcp)(srtp_crypto_policy_t*);
};

// A suite prints as its name, so the test's listed name stays the same from build to build.
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << info(c.suite).debug; }

// The parameterised tests run over every row, while the replay test takes row 0 by index, so a new
// first row would change the suite it runs under. AesF8 has no row and is not compared here.
const SuiteCase kSuites[] = {
    {Suite::AesCm80, srtp_crypto_policy_set_rtp_default, srtp_crypto_policy_set_rtp_default},
    {Suite::AesCm32, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, srtp_crypto_policy_set_rtp_default},
    {Suite::Aes256Cm80, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80},
    {Suite::Aes256Cm32, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80},
    {Suite::AeadAes128Gcm, srtp_crypto_policy_set_aes_gcm_128_16_auth, srtp_crypto_policy_set_aes_gcm_128_16_auth},
    {Suite::AeadAes256Gcm, srtp_crypto_policy_set_aes_gcm_256_16_auth, srtp_crypto_policy_set_aes_gcm_256_16_auth},
};

constexpr std::uint32_t kSsrc = 0x11223344;
// These bytes must spell the same value as the 0xdeadbeef, 4 bytes long, in params_of; otherwise
// each side would refuse the other's MKI.
const std::uint8_t kMki[4] = {0xde, 0xad, 0xbe, 0xef};

// Holds one libsrtp2 session for a single direction. The four packet methods work in place on the
// buffer, take the current length in len and leave the new length in out; the session is freed
// with the object.
class LibSrtp {
public:
    // key_salt is the master key followed directly by the master salt, the layout libsrtp2
    // expects. It is not const because the policy's key pointers are not.
    LibSrtp(const SuiteCase& c, Bytes& key_salt, bool inbound, bool mki, bool encrypt_rtcp = true) {
        // A function-local static runs srtp_init once per process, however many sessions the tests
        // create.
        static const bool ready = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(ready);
        srtp_policy_t policy{};
        c.rtp(&policy.rtp);
        c.rtcp(&policy.rtcp);
        // Authentication alone leaves the SRTCP body readable and the E flag clear. This has to
        // follow c.rtcp, which sets sec_serv itself and would overwrite it.
        if (!encrypt_rtcp) policy.rtcp.sec_serv = sec_serv_auth;
        // A wildcard SSRC lets the session take up whatever source it meets, so the tests need not
        // register kSsrc; the direction has to match how the object is used.
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        key_ = {key_salt.data(), const_cast<std::uint8_t*>(kMki), 4};
        keys_[0] = &key_;
        if (mki) {
            // With an MKI the key goes in through the array of master keys; without one the plain
            // key pointer is used and policy.keys stays null from the {} initialiser.
            policy.keys = keys_;
            policy.num_master_keys = 1;
        } else {
            policy.key = key_salt.data();
        }
        // Our replay window also reaches 127 below the highest packet and refuses 128 below, so
        // the replay test can demand equal verdicts only with this size.
        policy.window_size = 128;
        mki_ = mki;
        EXPECT_EQ(srtp_create(&ctx_, &policy), srtp_err_status_ok);
    }
    ~LibSrtp() { srtp_dealloc(ctx_); }

    bool protect(Bytes& p, int len, int& out) {
        // libsrtp2 reads the packet length through this argument and writes the new one back, so
        // it must be set before each call. The last argument below, 0, picks the first and only
        // master key.
        out = len;
        return srtp_protect_mki(ctx_, p.data(), &out, mki_, 0) == srtp_err_status_ok;
    }
    bool unprotect(Bytes& p, int len, int& out) {
        out = len;
        const auto status = srtp_unprotect_mki(ctx_, p.data(), &out, mki_);
        last_status = status;
        return status == srtp_err_status_ok;
    }
    bool protect_rtcp(Bytes& p, int len, int& out) {
        out = len;
        return srtp_protect_rtcp_mki(ctx_, p.data(), &out, mki_, 0) == srtp_err_status_ok;
    }
    bool unprotect_rtcp(Bytes& p, int len, int& out) {
        out = len;
        return srtp_unprotect_rtcp_mki(ctx_, p.data(), &out, mki_) == srtp_err_status_ok;
    }

private:
    srtp_t ctx_ = nullptr;
    srtp_master_key_t key_{};
    srtp_master_key_t* keys_[1] = {};
    unsigned mki_ = 0;

public:
    // Keeps the status of the latest unprotect call, so a failed assertion can print why libsrtp2
    // refused the packet.
    int last_status = 0;
};

Bytes key_salt(Suite s) {
    Bytes b(info(s).key_length + info(s).salt_length);
    // A fixed pattern that wraps at a byte: i = 1 gives 56, i = 6 gives 301, stored as 45.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x31 * i + 7);
    return b;
}

// Cuts the same buffer at the key length, so our side starts from exactly the key and salt that
// LibSrtp reads as one run.
Master master_of(Suite s, const Bytes& ks) {
    const std::size_t k = info(s).key_length;
    return Master({ks.data(), k}, {ks.data() + k, ks.size() - k});
}

ProtectionParams params_of(Suite s, bool mki, bool encrypt_rtcp = true) {
    ProtectionParams p;
    p.suite = s;
    if (mki) p.mki = Mki::create(0xdeadbeef, 4);
    p.encrypt_rtcp = encrypt_rtcp;
    return p;
}

// The content depends only on seq and payload, so the tests call this again to get the expected
// plaintext instead of keeping a copy. The 64 spare bytes at the end leave room for tag and MKI.
Bytes packet(std::uint16_t seq, std::size_t payload = 160) {
    Bytes p(12 + payload + 64);
    p[0] = 0x80;
    p[1] = 0x08;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    p[7] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i));
    for (std::size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<std::uint8_t>(seq * 7 + i);
    return p;
}

// 70,000 sequence numbers from 60,000 (so the rollover counter moves), 5 % lost and
// neighbours swapped now and then.
std::vector<std::uint32_t> stream_order() {
    // mt19937 gives the same numbers for a seed on every platform, so loss and reordering repeat
    // exactly from run to run. The entries are offsets from the first packet, not sequence
    // numbers; 70,000 would not fit in 16 bits.
    std::mt19937 rng(42);
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < 70000; ++i) {
        if (rng() % 100 < 5) continue;
        order.push_back(i);
    }
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        // A packet pushed back by one swap is order[i] on the next step and can be pushed again,
        // so a few packets arrive more than one place late.
        if (rng() % 50 == 0) std::swap(order[i], order[i + 1]);
    }
    return order;
}

// The parameter is the suite and whether an MKI is used.
class SrtpAgainstLibsrtp : public ::testing::TestWithParam<std::tuple<SuiteCase, bool>> {};

TEST_P(SrtpAgainstLibsrtp, StreamsAcrossARolloverBothWays) {
    const auto [c, mki] = GetParam();
    Bytes ks = key_salt(c.suite);
    const Master m = master_of(c.suite, ks);
    const auto order = stream_order();

    // Ours sends (in order; the network reorders), libsrtp2 receives.
    {
        Protector ours(params_of(c.suite, mki), m);
        LibSrtp theirs(c, ks, true, mki);
        std::vector<Bytes> wire(70000);
        for (std::uint32_t i = 0; i < 70000; ++i) {
            // The cast produces the rollover: i = 5536 gives 65536, sent as 0. The last offset
            // gives 129999, sent as 64463, so the stream crosses exactly one rollover.
            const auto seq = static_cast<std::uint16_t>(60000 + i);
            Bytes p = packet(seq);
            auto n = ours.protect_rtp(p.data(), p.size(), 172);
            ASSERT_TRUE(n) << seq;
            // The buffer is cut to the protected length, because the receiving loop takes the
            // vector's size as the packet length.
            p.resize(*n);
            wire[i] = std::move(p);
        }
        for (auto i : order) {
            const auto seq = static_cast<std::uint16_t>(60000 + i);
            // Unprotecting overwrites its buffer, so it gets a copy and wire stays as sent.
            Bytes p = wire[i];
            const int len = static_cast<int>(p.size());
            int out = 0;
            ASSERT_TRUE(theirs.unprotect(p, len, out)) << "seq " << seq << " status " << theirs.last_status;
            ASSERT_EQ(out, 172);
            Bytes plain = packet(seq);
            ASSERT_EQ(0, std::memcmp(p.data(), plain.data(), 172)) << seq;
        }
    }
    // libsrtp2 sends, ours receives.
    {
        LibSrtp theirs(c, ks, false, mki);
        Unprotector ours(params_of(c.suite, mki), m);
        std::vector<Bytes> wire(70000);
        for (std::uint32_t i = 0; i < 70000; ++i) {
            const auto seq = static_cast<std::uint16_t>(60000 + i);
            Bytes p = packet(seq);
            int out = 0;
            ASSERT_TRUE(theirs.protect(p, 172, out));
            p.resize(static_cast<std::size_t>(out));
            wire[i] = std::move(p);
        }
        for (auto i : order) {
            const auto seq = static_cast<std::uint16_t>(60000 + i);
            Bytes p = wire[i];
            auto n = ours.unprotect_rtp(p.data(), p.size());
            ASSERT_TRUE(n) << "seq " << seq << " error " << static_cast<int>(n.error().kind);
            ASSERT_EQ(*n, 172u);
            Bytes plain = packet(seq);
            ASSERT_EQ(0, std::memcmp(p.data(), plain.data(), 172)) << seq;
        }
        // A flipped byte fails here as it does there.
        Bytes p = wire.back();
        p[40] ^= 0x10;
        // Replayed, not AuthenticationFailed: the stream above already delivered this sequence
        // number, and the replay check answers before the tag is looked at. This counts on the
        // fixed seed not dropping the last offset.
        EXPECT_EQ(ours.unprotect_rtp(p.data(), p.size()).error().kind, SrtpError::Kind::Replayed);
    }
}

TEST_P(SrtpAgainstLibsrtp, SrtcpWithTheEncryptionFlagSetAndClear) {
    const auto [c, mki] = GetParam();
    if (mki && info(c.suite).rtp_tag == 4) {
        // libsrtp2 looks for the SRTCP MKI by the SRTP tag length (4), but SRTCP's tag is
        // 10 bytes under these suites, so it cannot read a correct packet.
        GTEST_SKIP() << "libsrtp2 misplaces the SRTCP MKI of the 32-bit tag suites";
    }
    Bytes ks = key_salt(c.suite);
    const Master m = master_of(c.suite, ks);
    // The E flag and index follow the 28-byte report directly in the HMAC suites, but come after
    // the 16-byte tag in the AEAD ones, so the word starts at 28 or 44.
    const std::size_t word_at = 28 + (info(c.suite).aead ? 16 : 0);
    for (bool encrypt : {true, false}) {
        Protector ours_tx(params_of(c.suite, mki, encrypt), m);
        Unprotector ours_rx(params_of(c.suite, mki, encrypt), m);
        LibSrtp their_rx(c, ks, true, mki, encrypt);
        LibSrtp their_tx(c, ks, false, mki, encrypt);
        for (int i = 0; i < 5; ++i) {
            Bytes plain(96, 0);
            plain[0] = 0x80;
            plain[1] = 200;
            // Seven 32-bit words minus one, for a report of 28 bytes; the rest of the 96 is
            // trailer room.
            plain[3] = 6;
            for (int k = 0; k < 4; ++k) plain[4 + k] = static_cast<std::uint8_t>(kSsrc >> (24 - 8 * k));
            for (std::size_t k = 8; k < 28; ++k) plain[k] = static_cast<std::uint8_t>(k + i);

            Bytes a = plain;
            auto n = ours_tx.protect_rtcp(a.data(), a.size(), 28);
            ASSERT_TRUE(n);
            int out = 0;
            ASSERT_TRUE(their_rx.unprotect_rtcp(a, static_cast<int>(*n), out)) << "encrypt " << encrypt;
            EXPECT_EQ(out, 28);
            EXPECT_EQ(0, std::memcmp(a.data(), plain.data(), 28));

            Bytes b = plain;
            ASSERT_TRUE(their_tx.protect_rtcp(b, 28, out));
            // The top bit of the word is the E flag, and it must follow the policy's sec_serv
            // setting.
            EXPECT_EQ((b[word_at] & 0x80) != 0, encrypt);
            Bytes flipped = b;
            flipped[12] ^= 1;
            // The damaged copy goes first on purpose: it carries the same index as the genuine
            // packet, which passes next only if a failed check leaves the replay state alone.
            EXPECT_FALSE(ours_rx.unprotect_rtcp(flipped.data(), static_cast<std::size_t>(out)));
            auto back = ours_rx.unprotect_rtcp(b.data(), static_cast<std::size_t>(out));
            ASSERT_TRUE(back) << "encrypt " << encrypt << " error " << static_cast<int>(back.error().kind);
            EXPECT_EQ(*back, 28u);
            EXPECT_EQ(0, std::memcmp(b.data(), plain.data(), 28));
        }
    }
}

// gtest needs a distinct name for each parameter, and the suite's name alone would occur twice,
// with and without an MKI.
std::string name(const ::testing::TestParamInfo<std::tuple<SuiteCase, bool>>& p) {
    return std::string(info(std::get<0>(p.param).suite).debug) + (std::get<1>(p.param) ? "_Mki" : "");
}

// Six suites times two MKI settings make twelve runs of each TEST_P.
INSTANTIATE_TEST_SUITE_P(Suites, SrtpAgainstLibsrtp,
                         ::testing::Combine(::testing::ValuesIn(kSuites), ::testing::Bool()), name);

TEST(SrtpReplayAgainstLibsrtp, SameVerdictsOnAShuffledStreamWithRepeats) {
    const SuiteCase& c = kSuites[0];
    Bytes ks = key_salt(c.suite);
    Protector tx(params_of(c.suite, false), master_of(c.suite, ks));
    std::vector<Bytes> wire;
    for (std::uint16_t s = 0; s < 600; ++s) {
        // This stream crosses a rollover as well: s = 336 gives 65536, sent as 0.
        Bytes p = packet(static_cast<std::uint16_t>(65200 + s));
        p.resize(*tx.protect_rtp(p.data(), p.size(), 172));
        wire.push_back(std::move(p));
    }
    std::mt19937 rng(7);
    std::vector<std::size_t> picks;
    for (int i = 0; i < 3000; ++i) {
        // The base moves up one packet every five picks, from 0 to 599, so the 3000 picks drift
        // through the whole stream.
        const std::size_t base = std::min<std::size_t>(599, static_cast<std::size_t>(i / 5));
        // Steps back of up to 199 reach past the 128-packet window, mixing new packets, repeats
        // and ones too old to judge.
        const std::size_t back = rng() % 200;
        // Near the start a step back could pass packet 0 and wrap the unsigned value; with base 3
        // and back 10 the pick is simply packet 3.
        picks.push_back(back > base ? base : base - back);
    }
    Unprotector ours(params_of(c.suite, false), master_of(c.suite, ks));
    LibSrtp theirs(c, ks, true, false);
    int accepted = 0;
    for (std::size_t k : picks) {
        Bytes a = wire[k], b = wire[k];
        const bool our_verdict = ours.unprotect_rtp(a.data(), a.size()).has_value();
        int out = 0;
        const bool their_verdict = theirs.unprotect(b, static_cast<int>(b.size()), out);
        ASSERT_EQ(our_verdict, their_verdict) << "packet " << k;
        accepted += our_verdict;
    }
    // Equal verdicts would also hold if both sides refused everything; this lower bound rules that
    // out.
    EXPECT_GT(accepted, 300);
}

}  // namespace
}  // namespace kelvor::srtp
