// G.729 against bcg729 in the same process: each side decodes the other's
// frames about as well as its own, and comfort noise agrees in level.
#include <gtest/gtest.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "g729_signals.hpp"
#include "kelvor-media/g729/decoder.hpp"
#include "kelvor-media/g729/encoder.hpp"

namespace {

using kelvor::g729::Block;
using kelvor::g729::Decoder;
using kelvor::g729::encoder::Encoder;
using kelvor::g729::encoder::Frame;

struct PeerEncoder {
    std::unique_ptr<bcg729EncoderChannelContextStruct, void (*)(bcg729EncoderChannelContextStruct*)> ctx;
    explicit PeerEncoder(bool vad) : ctx(initBcg729EncoderChannel(vad ? 1 : 0), closeBcg729EncoderChannel) {}
    Frame encode(const std::int16_t* pcm) {
        Frame f;
        bcg729Encoder(ctx.get(), pcm, f.bytes.data(), &f.size);
        return f;
    }
};

struct PeerDecoder {
    std::unique_ptr<bcg729DecoderChannelContextStruct, void (*)(bcg729DecoderChannelContextStruct*)> ctx;
    PeerDecoder() : ctx(initBcg729DecoderChannel(), closeBcg729DecoderChannel) {}
    Block decode(const Frame& f) {
        Block out{};
        std::array<std::uint8_t, 10> bits = f.bytes;
        // bcg729 takes an untransmitted frame as a descriptor frame without bits.
        bcg729Decoder(ctx.get(), f.size == 0 ? nullptr : bits.data(), f.size, 0, f.size == 10 ? 0 : 1, 0, out.data());
        return out;
    }
};

Block decode_ours(Decoder& d, const Frame& f) {
    if (f.size == 10) return d.decode(f.view());
    if (f.size == 2) return d.noise(std::array<std::uint8_t, 2>{f.bytes[0], f.bytes[1]});
    return d.untransmitted();
}

template <typename Enc>
std::vector<Frame> encode_all(Enc& e, const std::vector<std::int16_t>& pcm) {
    std::vector<Frame> frames;
    for (std::size_t at = 0; at + 80 <= pcm.size(); at += 80) {
        if constexpr (std::is_same_v<Enc, Encoder>) {
            frames.push_back(e.encode(std::span<const std::int16_t>(pcm).subspan(at, 80)));
        } else {
            frames.push_back(e.encode(pcm.data() + at));
        }
    }
    return frames;
}

std::vector<std::int16_t> decode_with_ours(const std::vector<Frame>& frames) {
    Decoder d;
    std::vector<std::int16_t> out;
    for (const auto& f : frames) {
        const Block b = decode_ours(d, f);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::vector<std::int16_t> decode_with_peer(const std::vector<Frame>& frames) {
    PeerDecoder d;
    std::vector<std::int16_t> out;
    for (const auto& f : frames) {
        const Block b = d.decode(f);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

TEST(G729Interop, EachSideDecodesTheOthersFramesAsWellAsItsOwn) {
    for (unsigned seed : {3u, 17u}) {
        const auto pcm = g729_test::voiced(8000 * 4, seed);
        PeerEncoder peer_enc(false);
        Encoder our_enc;
        const auto peer_frames = encode_all(peer_enc, pcm);
        const auto our_frames = encode_all(our_enc, pcm);

        const auto peer_loop = decode_with_peer(peer_frames);
        const auto our_loop = decode_with_ours(our_frames);
        const auto peer_to_us = decode_with_ours(peer_frames);
        const auto us_to_peer = decode_with_peer(our_frames);

        const int lag = g729_test::best_lag(pcm, peer_loop);
        const double peer_snr = g729_test::segmental_snr(pcm, peer_loop, lag);
        const double our_snr = g729_test::segmental_snr(pcm, our_loop, lag);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " lag " << lag << ": peer loop " << peer_snr
                                        << " dB, our loop " << our_snr << " dB");
        EXPECT_GT(peer_snr, 5.0);
        EXPECT_NEAR(our_snr, peer_snr, 1.0);
        EXPECT_NEAR(g729_test::segmental_snr(pcm, peer_to_us, lag), peer_snr, 1.0);
        EXPECT_NEAR(g729_test::segmental_snr(pcm, us_to_peer, lag), our_snr, 1.0);
        // The two decoders hear the same frames nearly alike.
        EXPECT_GT(g729_test::segmental_snr(peer_loop, peer_to_us, 0), 15.0);
    }
}

TEST(G729Interop, FullScaleInputKeepsItsLevel) {
    // A clipped square wave whose negative half is -32768: every energy of
    // the analysis reaches the top of the 32-bit range.
    std::vector<std::int16_t> pcm(8000 * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = (i / 20) % 2 == 0 ? std::int16_t{-32768} : std::int16_t{32767};
    PeerEncoder peer_enc(false);
    Encoder our_enc;
    const double ours = g729_test::rms(decode_with_peer(encode_all(our_enc, pcm)).data(), pcm.size());
    const double peer = g729_test::rms(decode_with_peer(encode_all(peer_enc, pcm)).data(), pcm.size());
    SCOPED_TRACE(testing::Message() << "rms: ours " << ours << ", peer's " << peer);
    EXPECT_NEAR(g729_test::db(ours / peer), 0.0, 3.0);
}

struct NoiseLevels {
    double ours_sid = 0, peer_sid = 0, ours_empty = 0, peer_empty = 0;
    int sids = 0, empties = 0;
};

NoiseLevels compare_comfort_noise(const std::vector<Frame>& frames) {
    Decoder ours;
    PeerDecoder peer;
    NoiseLevels l;
    for (const auto& f : frames) {
        const Block a = decode_ours(ours, f);
        const Block b = peer.decode(f);
        const double ra = g729_test::rms(a.data(), a.size());
        const double rb = g729_test::rms(b.data(), b.size());
        if (f.size == 2) {
            l.ours_sid += ra;
            l.peer_sid += rb;
            ++l.sids;
        } else if (f.size == 0) {
            l.ours_empty += ra;
            l.peer_empty += rb;
            ++l.empties;
        }
    }
    return l;
}

std::vector<std::int16_t> talk_then_noise(unsigned seed, double noise_amplitude) {
    auto pcm = g729_test::voiced(8000, seed, 2000);
    const auto n = g729_test::noise(8000 * 4, seed + 1, noise_amplitude);
    pcm.insert(pcm.end(), n.begin(), n.end());
    return pcm;
}

TEST(G729Interop, ComfortNoiseFromEitherSidesDescriptorsAgreesInLevel) {
    for (double amplitude : {100.0, 1000.0}) {
        const auto pcm = talk_then_noise(21, amplitude);
        PeerEncoder peer_enc(true);
        auto our_enc = Encoder::with_dtx();
        const struct {
            const char* name;
            std::vector<Frame> frames;
        } streams[] = {
            {"peer's descriptors", encode_all(peer_enc, pcm)},
            {"our descriptors", encode_all(our_enc, pcm)},
        };
        for (const auto& s : streams) {
            SCOPED_TRACE(testing::Message() << s.name << ", noise amplitude " << amplitude);
            const NoiseLevels l = compare_comfort_noise(s.frames);
            ASSERT_GT(l.sids, 0);
            ASSERT_GT(l.empties, 0);
            EXPECT_GT(l.peer_sid, 0.0) << "the peer heard nothing from the descriptors";
            EXPECT_NEAR(g729_test::db(l.ours_sid / l.peer_sid), 0.0, 3.0);
            EXPECT_NEAR(g729_test::db(l.ours_empty / l.peer_empty), 0.0, 3.0);
        }
    }
}

TEST(G729Interop, OurDescriptorsCarryTheNoiseLevelToThePeer) {
    const double quiet = [] {
        auto e = Encoder::with_dtx();
        const NoiseLevels l = compare_comfort_noise(encode_all(e, talk_then_noise(31, 100)));
        return l.peer_empty / l.empties;
    }();
    const double loud = [] {
        auto e = Encoder::with_dtx();
        const NoiseLevels l = compare_comfort_noise(encode_all(e, talk_then_noise(31, 1000)));
        return l.peer_empty / l.empties;
    }();
    // Ten times the amplitude is 20 dB.
    EXPECT_NEAR(g729_test::db(loud / quiet), 20.0, 4.0);
}

}  // namespace
