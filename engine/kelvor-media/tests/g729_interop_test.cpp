// G.729 against bcg729 in the same process: each side decodes the other's
// frames about as well as its own, our decoder plays bcg729's streams as
// bcg729 does, comfort noise agrees in level, and the Annex B speech/silence
// decisions follow bcg729's frame by frame, and no more of a talk goes out as
// silence than bcg729 sends so.
#include <gtest/gtest.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "g729_signals.hpp"
#include "kelvor-media/g729/decoder.hpp"
#include "kelvor-media/g711/law.hpp"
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
    Block conceal() {
        Block out{};
        bcg729Decoder(ctx.get(), nullptr, 0, 1, 0, 0, out.data());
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

// The A-law speech of the recording SIPp ships, as linear samples; empty when
// the package is not installed.
std::vector<std::int16_t> recorded_speech() {
    std::ifstream in("/usr/share/sip-tester/g711a.pcap", std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::uint8_t> alaw;
    // Little-endian capture of Ethernet frames carrying IPv4/UDP/RTP.
    for (std::size_t at = 24; at + 16 <= file.size();) {
        const std::size_t length = file[at + 8] | file[at + 9] << 8 | file[at + 10] << 16 | std::size_t{file[at + 11]} << 24;
        const std::size_t frame = at + 16;
        at = frame + length;
        if (at > file.size() || length < 14 + 20 + 8 + 12 || file[frame + 12] != 0x08 || file[frame + 13] != 0) continue;
        const std::size_t ip = frame + 14;
        const std::size_t rtp = ip + (file[ip] & 15) * 4 + 8;
        if (file[ip + 9] != 17 || rtp + 12 > at || (file[rtp + 1] & 0x7f) != 8) continue;
        alaw.insert(alaw.end(), file.begin() + static_cast<std::ptrdiff_t>(rtp + 12 + 4 * (file[rtp] & 15)),
                    file.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::vector<std::int16_t> pcm(alaw.size());
    kelvor::g711::Law(kelvor::g711::Law::A).decode_into(alaw, pcm);
    pcm.resize(pcm.size() / 80 * 80);
    return pcm;
}

// The recording opens with 0.6 s of near-silence, so the detector learns the
// background from the talker's first words; its quiet syllables must still go
// out as speech, and frame by frame the decisions follow the peer's.
TEST(G729Interop, RecordedSpeechGoesOutAsSpeechFrameByFrameLikeThePeer) {
    const auto speech = recorded_speech();
    if (speech.size() < 8000 * 5) GTEST_SKIP() << "the SIPp recording is not installed";
    PeerEncoder peer_enc(true);
    auto our_enc = Encoder::with_dtx();
    const auto ours = encode_all(our_enc, speech);
    const auto peer = encode_all(peer_enc, speech);
    ASSERT_EQ(ours.size(), peer.size());
    std::size_t audible = 0;
    std::size_t audible_silenced = 0;
    std::size_t agree = 0;
    std::string table;
    for (std::size_t f = 0; f < ours.size(); ++f) {
        const double level = g729_test::rms(speech.data() + f * 80, 80);
        const bool our_speech = ours[f].size == 10;
        const bool peer_speech = peer[f].size == 10;
        if (level >= 100) {
            ++audible;
            if (!our_speech) ++audible_silenced;
        }
        if (our_speech == peer_speech) {
            ++agree;
        } else {
            table += "\n  frame " + std::to_string(f) + " rms " + std::to_string(static_cast<int>(level)) +
                     ": ours " + std::to_string(ours[f].size) + " bytes, peer " + std::to_string(peer[f].size);
        }
    }
    SCOPED_TRACE(testing::Message() << agree << " of " << ours.size() << " decisions agree; frames that differ:"
                                    << table);
    EXPECT_GT(audible, ours.size() / 2);
    EXPECT_EQ(audible_silenced, 0u) << "of " << audible << " frames at rms >= 100";
    EXPECT_GE(agree * 100, ours.size() * 98);
}

// The recording twice over, after 2 s of white noise at -61 dBFS, and 10 dB
// quieter with that noise under it too: the frames where the talker speaks
// (rms 100 and up in the recording) must not go out as silence more often
// than bcg729 sends them so on the same input, by more than 0.5 % of them.
// After digital silence instead of the noise both keep nearly all of them. A
// frame near the threshold tips one way or the other on the last bit of the
// analysis, so the counts are summed over eight draws of the noise.
TEST(G729Interop, FaintNoiseBeforeTheTalkSilencesNoMoreOfItThanThePeer) {
    const auto recording = recorded_speech();
    if (recording.size() < 8000 * 5) GTEST_SKIP() << "the SIPp recording is not installed";
    auto talk = recording;
    talk.insert(talk.end(), recording.begin(), recording.end());
    constexpr std::size_t lead = 8000 * 2;
    const struct {
        const char* name;
        double talk_db;
        bool noise;
        bool noise_under_talk;
    } cases[] = {
        {"talk after 2 s of noise", 0, true, false},
        {"talk 10 dB quieter, the noise under it too", -10, true, true},
        {"talk after 2 s of digital silence", 0, false, false},
        {"talk 10 dB quieter after 2 s of digital silence", -10, false, false},
    };
    for (const auto& c : cases) {
        std::size_t spoken = 0;
        std::size_t ours_silenced = 0;
        std::size_t peer_silenced = 0;
        std::string draws;
        for (unsigned seed = 1; seed <= (c.noise ? 8u : 1u); ++seed) {
            const auto n = g729_test::white_noise(lead + talk.size(), seed, -61);
            std::vector<std::int16_t> pcm(lead + talk.size());
            const double gain = std::pow(10, c.talk_db / 20);
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                double v = c.noise && (i < lead || c.noise_under_talk) ? n[i] : 0;
                if (i >= lead) v += talk[i - lead] * gain;
                pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
            }
            PeerEncoder peer_enc(true);
            auto our_enc = Encoder::with_dtx();
            const auto ours = encode_all(our_enc, pcm);
            const auto peer = encode_all(peer_enc, pcm);
            std::size_t o = 0;
            std::size_t p = 0;
            for (std::size_t f = 0; f < talk.size() / 80; ++f) {
                if (g729_test::rms(talk.data() + f * 80, 80) < 100) continue;
                ++spoken;
                o += ours[lead / 80 + f].size != 10 ? 1 : 0;
                p += peer[lead / 80 + f].size != 10 ? 1 : 0;
            }
            ours_silenced += o;
            peer_silenced += p;
            draws += " " + std::to_string(o) + "/" + std::to_string(p);
        }
        SCOPED_TRACE(testing::Message() << c.name << ": of " << spoken << " spoken frames ours sent " << ours_silenced
                                        << " as silence, the peer " << peer_silenced << " (ours/peer per draw:"
                                        << draws << ")");
        EXPECT_LE(ours_silenced * 1000, peer_silenced * 1000 + spoken * 5);
    }
}

// bcg729 encodes each signal at test time and both decoders play its frames,
// every seventh one lost in some cases. The two decoders do not agree sample
// for sample, so they are compared by what they play: the segmental SNR of
// our output against the peer's, and the level. The
// full-scale square wave drives the synthesis filter into overflow, where the
// two part ways most; its level must still agree.
TEST(G729Interop, OurDecoderPlaysThePeersStreamsAsThePeerDoes) {
    const auto speech = recorded_speech();
    if (speech.size() < 8000 * 5) GTEST_SKIP() << "the SIPp recording is not installed";
    std::vector<std::int16_t> square(8000);
    for (std::size_t i = 0; i < square.size(); ++i) {
        square[i] = (i / 20) % 2 == 0 ? std::int16_t{-32768} : std::int16_t{32767};
    }
    auto speech_then_noise = speech;
    const auto n = g729_test::noise(8000 * 4, 7, 300);
    speech_then_noise.insert(speech_then_noise.end(), n.begin(), n.end());
    const auto voiced = g729_test::voiced(8000 * 3, 5);
    const struct {
        const char* name;
        const std::vector<std::int16_t>& pcm;
        bool dtx;
        std::size_t lose_every;
        double min_snr;
        double level_db;
    } cases[] = {
        {"recorded speech", speech, false, 0, 25, 1},
        {"recorded speech, every 7th frame lost", speech, false, 7, 24, 1},
        {"voiced", voiced, false, 0, 20, 1},
        {"full-scale square", square, false, 0, 3, 3},
        {"speech then noise with descriptors, every 7th frame lost", speech_then_noise, true, 7, 25, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerEncoder enc(c.dtx);
        const auto frames = encode_all(enc, c.pcm);
        Decoder ours;
        PeerDecoder peer;
        std::vector<std::int16_t> our_out;
        std::vector<std::int16_t> peer_out;
        std::size_t descriptors = 0;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            const bool lost = c.lose_every != 0 && f % c.lose_every == c.lose_every - 1;
            const Block a = lost ? ours.conceal() : decode_ours(ours, frames[f]);
            const Block b = lost ? peer.conceal() : peer.decode(frames[f]);
            our_out.insert(our_out.end(), a.begin(), a.end());
            peer_out.insert(peer_out.end(), b.begin(), b.end());
            descriptors += frames[f].size == 2 ? 1 : 0;
        }
        if (c.dtx) {
            EXPECT_GT(descriptors, 0u);
        }
        const double snr = g729_test::segmental_snr(peer_out, our_out, 0);
        const double level = g729_test::db(g729_test::rms(our_out.data(), our_out.size()) /
                                           g729_test::rms(peer_out.data(), peer_out.size()));
        EXPECT_GE(snr, c.min_snr);
        EXPECT_NEAR(level, 0.0, c.level_db);
    }
}

TEST(G729Interop, RecordedSpeechThenSteadyNoiseGoesSilentLikeThePeer) {
    const auto speech = recorded_speech();
    if (speech.size() < 8000 * 5) GTEST_SKIP() << "the SIPp recording is not installed";
    for (double amplitude : {300.0, 3000.0}) {
        SCOPED_TRACE(testing::Message() << "noise amplitude " << amplitude);
        auto pcm = speech;
        const auto n = g729_test::noise(8000 * 10, 5, amplitude);
        pcm.insert(pcm.end(), n.begin(), n.end());
        PeerEncoder peer_enc(true);
        auto our_enc = Encoder::with_dtx();
        const auto peer_frames = encode_all(peer_enc, pcm);
        const auto our_frames = encode_all(our_enc, pcm);
        const std::size_t noise_from = speech.size() / 80;
        auto silent = [&](const std::vector<Frame>& frames) {
            std::size_t count = 0;
            for (std::size_t f = noise_from; f < frames.size(); ++f) count += frames[f].size != 10 ? 1 : 0;
            return count;
        };
        const std::size_t ours = silent(our_frames);
        const std::size_t peer = silent(peer_frames);
        SCOPED_TRACE(testing::Message() << "silent frames in the noise: ours " << ours << ", peer's " << peer << " of "
                                        << our_frames.size() - noise_from);
        EXPECT_GE(ours, peer * 9 / 10);

        // The peer plays our description of the noise at the level it plays
        // its own, over the last eight seconds.
        const auto from_us = decode_with_peer(our_frames);
        const auto from_peer = decode_with_peer(peer_frames);
        const std::size_t tail = pcm.size() - 8000 * 8;
        const double ours_level = g729_test::rms(from_us.data() + tail, 8000 * 8);
        const double peer_level = g729_test::rms(from_peer.data() + tail, 8000 * 8);
        EXPECT_NEAR(g729_test::db(ours_level / peer_level), 0.0, 1.5);
        EXPECT_NEAR(g729_test::db(ours_level / g729_test::rms(pcm.data() + tail, 8000 * 8)), 0.0, 1.5);
    }
}

}  // namespace
