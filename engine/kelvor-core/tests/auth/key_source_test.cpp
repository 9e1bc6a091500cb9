/*
 * Draws blocks from a KeySource and compares them with SHA-256 digests made directly by OpenSSL
 * over messages laid out by hand. A plain source hashes key and counter; a ratcheting one puts a
 * tag byte in front and replaces its key after each block. The helpers build these messages, so
 * the tests can follow the key and counter step by step, through rekeying, a move and destruction.
 */
#include "kelvor-core/auth/key_source.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace kelvor {
namespace {

using Block = KeySource::Block;

// Computed straight with OpenSSL, apart from the code under test.
Block reference_sha256(const std::vector<std::uint8_t>& msg) {
    Block out{};
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(len, 32u);
    return out;
}

// Lays out an optional tag byte, the 32-byte key and the counter with its high byte first. For n =
// 256 the last two counter bytes are 1 and 0, because the shift is 8 for i = 6 and 0 for i = 7.
std::vector<std::uint8_t> message(std::optional<std::uint8_t> prefix, const Block& key, std::uint64_t n) {
    const std::size_t p = prefix ? 1 : 0;
    std::vector<std::uint8_t> m(p + 40);
    if (prefix) m[0] = *prefix;
    std::memcpy(m.data() + p, key.data(), 32);
    for (std::size_t i = 0; i < 8; ++i) m[p + 32 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    return m;
}

Block test_key(std::uint8_t seed) {
    Block k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return k;
}

TEST(KeySourceBlocks, PlainBlocksAreSha256OfKeyAndBigEndianCounter) {
    const Block key = test_key(1);
    KeySource source(key);
    for (std::uint64_t n = 0; n < 4; ++n) {
        const auto msg = message(std::nullopt, key, n);
        ASSERT_EQ(msg.size(), 40u);
        EXPECT_EQ(source.block(), reference_sha256(msg)) << n;
        EXPECT_EQ(source.counter(), n + 1);
    }
    // the counter's high bytes land first
    KeySource other(key);
    // These draws use up counters 0 to 255, so the next block is the first with a counter longer
    // than one byte. Smaller counters would not show a wrong order among the upper bytes.
    for (int i = 0; i < 256; ++i) other.block();
    EXPECT_EQ(other.block(), reference_sha256(message(std::nullopt, key, 256)));
}

TEST(KeySourceBlocks, RatchetHashesTaggedMessagesAndReplacesTheKey) {
    Block key = test_key(9);
    KeySource source(key, true);
    for (std::uint64_t n = 0; n < 4; ++n) {
        const auto block_msg = message(0x00, key, n);
        const auto key_msg = message(0x01, key, n);
        ASSERT_EQ(block_msg.size(), 41u);
        EXPECT_EQ(source.block(), reference_sha256(block_msg)) << n;
        // The next key comes from the old key and the same counter, under tag 1. The counter runs
        // on across key changes.
        key = reference_sha256(key_msg);
    }
}

TEST(KeySourceBlocks, SameKeySameSequenceAndRatchetDiffers) {
    const Block key = test_key(3);
    KeySource a(key), b(key), r(key, true);
    const Block first = a.block();
    EXPECT_EQ(first, b.block());
    EXPECT_EQ(a.block(), b.block());
    EXPECT_NE(r.block(), first);
}

TEST(KeySourceBlocks, RekeyStartsAgainFromCounterZero) {
    KeySource token(test_key(5));
    KeySource master(test_key(6));
    token.block();
    token.block();
    const Block fresh = master.block();
    token.rekey(fresh);
    EXPECT_EQ(token.counter(), 0u);
    EXPECT_EQ(token.block(), reference_sha256(message(std::nullopt, fresh, 0)));
}

TEST(KeySourceWipe, DestructionAndMoveLeaveZeroKeys) {
    const Block key = test_key(0x40);
    // Placement in a local buffer keeps the bytes readable after the destructor has run. The
    // source is a plain one, so its key is still the original after a draw and can be searched
    // for.
    alignas(KeySource) unsigned char storage[sizeof(KeySource)];
    auto* source = new (storage) KeySource(key);
    source->block();
    // the key bytes sit somewhere in the record; find them before destruction
    const auto* at = std::search(storage, storage + sizeof storage, key.begin(), key.end());
    ASSERT_NE(at, storage + sizeof storage);
    const std::size_t offset = static_cast<std::size_t>(at - storage);
    source->~KeySource();
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[offset + i], 0) << i;

    KeySource from(test_key(0x11), true);
    // The twin draws twice, so the expected value is the second block: the moved-to source must
    // take over the changed key and the counter, not just the starting key.
    const Block expected = [] {
        KeySource twin(test_key(0x11), true);
        twin.block();
        return twin.block();
    }();
    from.block();
    KeySource to(std::move(from));
    EXPECT_EQ(to.block(), expected);
    // The source left behind holds no key and will not draw from a zero one;
    // a new key brings it back.
    EXPECT_DEATH(from.block(), "");
    from.rekey(test_key(0x11));
    // Tag 0 and counter 0 show that the source is still in ratchet mode after the move and the
    // rekey, and counts from the start again.
    EXPECT_EQ(from.block(), reference_sha256(message(0x00, test_key(0x11), 0)));
}

}  // namespace
}  // namespace kelvor
