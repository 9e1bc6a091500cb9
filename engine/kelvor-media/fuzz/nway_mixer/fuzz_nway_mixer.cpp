// Conference mixing of the audio calls bring: participants at any of the mixer's
// rates join and leave, push whatever their far ends sent (any length, any samples),
// pull what they hear into buffers of any size, change their gains and mutes, while
// the mix runs and records; and the two-call join's frame sums over inputs of unequal
// lengths. What comes out must stay within the buffers and the mixer's bounds.
//
// Input: one byte of capacity, then operations of one byte and their arguments.
//   op % 8 == 0: a participant joins: rate index byte, frame byte (bit 7 of op: the
//                frame that rate's 20 ms take; else any frame the byte says)
//   op % 8 == 1: participant (next byte) leaves
//   op % 8 == 2: participant (next byte) pushes a chunk: two length bytes, samples
//   op % 8 == 3: participant (next byte) pulls into a buffer of the next byte × 8
//   op % 8 == 4: the mix runs the next byte % 8 + 1 rounds
//   op % 8 == 5: participant (next byte) gets gains in and out (two bytes each) and
//                mutes (bits 3-4 of op)
//   op % 8 == 6: recording starts at a rate index byte (bit 3), stops (bit 4), or is read
//   op % 8 == 7: a frame sum: two chunks of samples, two gain bytes
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "../../../kelvor-core/fuzz/common/input.hpp"
#include "kelvor-media/mixer/mix.hpp"
#include "kelvor-media/mixer/mixer.hpp"

namespace {

using namespace kelvor::nway;

using kelvor::fuzz::Reader;

// Two length bytes, then at most that many little-endian samples.
std::vector<std::int16_t> samples(Reader& in) {
    std::size_t len = static_cast<std::size_t>(in.byte()) << 8;
    len |= in.byte();
    len = std::min(len, in.n / 2);
    std::vector<std::int16_t> out(len);
    for (auto& s : out) {
        const std::uint8_t lo = in.byte();
        s = static_cast<std::int16_t>(lo | (in.byte() << 8));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    auto made = mixer::Mixer::create(in.byte() % 10);
    if (!made) return 0;
    mixer::Mixer m = std::move(*made);
    std::vector<mixer::ParticipantId> ids;
    std::vector<std::int16_t> out;
    auto pick = [&](std::uint8_t b) -> mixer::ParticipantId {
        // Now and then an id that was never handed out, or one that has left.
        if (ids.empty() || b >= 250) return mixer::ParticipantId{b, b};
        return ids[b % ids.size()];
    };
    int steps = 0;
    while (!in.empty() && ++steps < 256) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0: {
                const std::uint8_t rate = in.byte() % 5;
                const std::uint8_t f = in.byte();
                std::size_t frame = f * 4;
                if ((op & 128) && rate < 4) frame = mixer::rates[rate] / 50;
                if (auto id = m.join(frame, rate)) ids.push_back(*id);
                CHECK(m.participants() <= m.capacity());
                break;
            }
            case 1: {
                const auto id = pick(in.byte());
                (void)m.leave(id);
                break;
            }
            case 2: {
                const auto id = pick(in.byte());
                const auto said = samples(in);
                (void)m.push(id, said);
                break;
            }
            case 3: {
                const auto id = pick(in.byte());
                out.assign(std::size_t{in.byte()} * 8, 0);
                if (auto n = m.pull(id, out)) CHECK(*n <= out.size());
                (void)m.available(id);
                (void)m.is_talking(id);
                (void)m.counters(id);
                (void)m.controls(id);
                break;
            }
            case 4: {
                const int rounds = in.byte() % 8 + 1;
                for (int i = 0; i < rounds; ++i) m.mix();
                CHECK(m.talkers().size() <= m.participants());
                break;
            }
            case 5: {
                const auto id = pick(in.byte());
                std::uint32_t g_in = static_cast<std::uint32_t>(in.byte()) << 8;
                g_in |= in.byte();
                std::uint32_t g_out = static_cast<std::uint32_t>(in.byte()) << 8;
                g_out |= in.byte();
                (void)m.set_gain_in(id, g_in * 4);
                (void)m.set_gain_out(id, g_out * 4);
                (void)m.set_mute_in(id, op & 8);
                (void)m.set_mute_out(id, op & 16);
                break;
            }
            case 6:
                if (op & 8) {
                    (void)m.start_recording(in.byte() % 5);
                } else if (op & 16) {
                    m.stop_recording();
                } else {
                    out.assign(std::size_t{in.byte()} * 8, 0);
                    CHECK(m.read_recording(out) <= out.size());
                }
                break;
            default: {
                const auto a = samples(in);
                const auto b = samples(in);
                const std::array<std::uint32_t, 2> gains = {std::uint32_t{in.byte()} << 8, std::uint32_t{in.byte()} << 9};
                const std::array<std::span<const std::int16_t>, 2> inputs = {a, b};
                std::vector<std::int16_t> sum(std::max(a.size(), b.size()) + (op >> 3));
                const auto c = mix::sum_scaled_into(sum, inputs, std::span(gains).first(op & 8 ? 1 : 2));
                CHECK(c.clipped <= sum.size());
                std::vector<std::int16_t> into(a);
                const auto d = mix::add_into(into, b);
                CHECK(d.clipped <= into.size());
                break;
            }
        }
    }
    return 0;
}
