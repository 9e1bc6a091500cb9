// Cutting a TURN server's TCP or TLS byte stream into frames: every split of the
// stream gives the same frames, padding is skipped, and a bad frame breaks the
// stream for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kelvor-nat/stun/message.hpp"
#include "kelvor-nat/turn/framing.hpp"
#include "support.hpp"

namespace kelvor::nat::turn {
namespace {

using test::hex;
using Frames = std::vector<std::vector<std::uint8_t>>;

// Encodes one ChannelData message with a payload of `size` bytes. With `stream` set the result is
// padded with zeros to a multiple of four, so its size can exceed the frame that `StreamFraming`
// later returns.
std::vector<std::uint8_t> channel(std::uint16_t number, std::size_t size, bool stream) {
    std::vector<std::uint8_t> data(size);
    // A payload that changes from byte to byte, starting 01 08 0f 16, so that a frame cut at the
    // wrong offset cannot compare equal by chance as it could with zeros.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(channel_data::encode(number, data, stream, out));
    return out;
}

// A STUN message of 36 bytes: the 20-byte header and two attributes of 8 bytes each. Its length
// field therefore holds 16, which matters to the test that overwrites it.
std::vector<std::uint8_t> stun_message() {
    stun::MessageBuilder b(stun::Class::Success, stun::method::Allocate, stun::TransactionId{1, 2, 3});
    (void)b.add(stun::attr::Lifetime, hex("00000258"));
    (void)b.add_fingerprint();
    return b.take();
}

// Pushes the pieces, draining frames after each push as a client does.
std::expected<Frames, FrameError> cut(std::initializer_list<Bytes> pieces) {
    StreamFraming f;
    Frames frames;
    for (Bytes piece : pieces) {
        f.push(piece);
        for (;;) {
            // There are three outcomes: an error, which ends the cutting and drops the frames
            // gathered so far; an empty optional, which means more bytes are needed; and a frame.
            // The inner loop must run until the empty optional, because one piece can complete
            // several frames.
            auto next = f.next_frame();
            if (!next) return std::unexpected(next.error());
            if (!*next) break;
            frames.emplace_back((*next)->begin(), (*next)->end());
        }
    }
    return frames;
}

TEST(StreamFraming, EverySplitOfTheStreamGivesTheSameFrames) {
    const auto cd5 = channel(0x4000, 5, true);   // 9 bytes and 3 of padding
    const auto cd0 = channel(0x4001, 0, true);   // 4 bytes
    const auto cd8 = channel(0x4FFF, 8, true);   // no padding needed
    const auto stun = stun_message();
    std::vector<std::uint8_t> stream;
    for (const auto* part : {&cd5, &stun, &cd0, &cd8, &cd0})
        stream.insert(stream.end(), part->begin(), part->end());
    // The first frame is expected without its three padding bytes, 9 of the 12 in the stream. The
    // other parts are already multiples of four and come back whole.
    const Frames expected = {{cd5.begin(), cd5.begin() + 9}, stun, cd0, cd8, cd0};
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        // Stepping the second cut by 5 keeps the number of runs down, and as 5 is not a multiple
        // of four the cut still falls on every alignment. Equal cuts push an empty piece, which
        // must change nothing.
        for (std::size_t second = split; second <= stream.size(); second += 5) {
            const Bytes all(stream);
            auto frames = cut({all.first(split), all.subspan(split, second - split), all.subspan(second)});
            ASSERT_TRUE(frames) << split;
            EXPECT_EQ(*frames, expected) << "split at " << split << " and " << second;
        }
    }
}

TEST(StreamFraming, AFrameWaitsForItsPaddingAndTheLargestFrameFits) {
    const auto cd5 = channel(0x4000, 5, true);
    // Header and data are complete at 9 bytes, but only 11 of the 12 bytes arrive. The frame is
    // held back until its last padding byte, so padding cannot be mistaken for the start of the
    // next frame.
    auto waiting = cut({Bytes(cd5).first(9), Bytes(cd5).subspan(9, 2)});
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->empty());

    const auto big = channel(0x4000, 65535, true);
    ASSERT_EQ(big.size(), kMaxFrame);
    // The cuts fall inside the channel number, inside the length, right after the header, within
    // the data, one byte before the data ends, at its end with the padding still to come, and
    // after everything. The frame is 4 + 65535 = 65539 bytes, and one padding byte brings it to
    // `kMaxFrame`.
    for (std::size_t split : {1u, 3u, 4u, 5u, 32768u, 65538u, 65539u, 65540u}) {
        auto frames = cut({Bytes(big).first(split), Bytes(big).subspan(split)});
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), 1u) << split;
        EXPECT_EQ((*frames)[0].size(), 65539u);
    }
    std::vector<std::uint8_t> too_big;
    // 65536 bytes do not fit the 16-bit length field. The encoder refuses and leaves the output
    // empty rather than writing a header without its data.
    EXPECT_FALSE(channel_data::encode(0x4000, std::vector<std::uint8_t>(65536), true, too_big));
    EXPECT_TRUE(too_big.empty());
}

TEST(StreamFraming, AFloodOfEmptyFramesKeepsNothingBehind) {
    const auto cd0 = channel(0x4000, 0, true);
    std::vector<std::uint8_t> flood;
    for (int i = 0; i < 20000; ++i) flood.insert(flood.end(), cd0.begin(), cd0.end());
    StreamFraming f;
    std::size_t frames = 0;
    for (int round = 0; round < 5; ++round) {
        f.push(flood);
        EXPECT_LE(f.buffered(), flood.size());
        // The loop condition fails on an error and the break handles an empty optional. An early
        // error would still show, in the leftover bytes or in the final count of 5 * 20000 frames.
        while (auto next = f.next_frame()) {
            if (!*next) break;
            EXPECT_EQ((*next)->size(), 4u);
            ++frames;
        }
        EXPECT_EQ(f.buffered(), 0u);
    }
    EXPECT_EQ(frames, 100000u);
}

TEST(StreamFraming, ABadFrameBreaksTheStreamForGood) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        FrameError error;
        const char* text;
    };
    auto unaligned = stun_message();
    // Lowers the length from 16 to 6. STUN attributes are padded to four bytes, so no valid
    // message has such a length.
    unaligned[3] = 6;
    // The row with the single byte ff shows that a bad first byte is reported at once, without
    // waiting for the rest of a header.
    const std::vector<Case> cases = {
        {"TlsRecord", hex("16 03 01 00 05"), {FrameError::Kind::BadFirstByte, 0x16}, "a frame starting with 0x16"},
        {"HighByte", hex("ff"), {FrameError::Kind::BadFirstByte, 0xff}, "a frame starting with 0xff"},
        {"UnalignedStun", unaligned, {FrameError::Kind::UnalignedLength, 6}, "length 6 is not a multiple of four"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFraming f;
        const auto cd = channel(0x4000, 3, true);
        f.push(cd);
        f.push(c.bytes);
        // The good frame ahead of the bad one must still be delivered; the error comes only when
        // the reader reaches the bad bytes.
        ASSERT_TRUE(f.next_frame().value());
        auto broken = f.next_frame();
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error(), c.error);
        EXPECT_EQ(broken.error().message(), c.text);
        // Even a well-formed frame pushed afterwards yields the first error again. Once the frame
        // boundary is lost, there is no reliable place to resume.
        f.push(cd);
        EXPECT_EQ(f.next_frame().error(), c.error);
        EXPECT_TRUE(f.broken());
    }
}

TEST(ChannelData, DatagramsAreUnpaddedAndStreamsPadToFour) {
    EXPECT_EQ(channel(0x4000, 5, false), hex("4000 0005 01 08 0f 16 1d"));
    // The length field stays 5, the size of the data alone; 4 + 5 = 9 bytes are then filled up to
    // 12.
    EXPECT_EQ(channel(0x4000, 5, true), hex("4000 0005 01 08 0f 16 1d 000000"));
    EXPECT_EQ(channel(0x4ABC, 0, true), hex("4ABC 0000"));
}

}  // namespace
}  // namespace kelvor::nat::turn
