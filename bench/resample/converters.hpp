// The two converters the resampler benchmarks measure side by side: ours and
// speexdsp's at quality 4 (the same 64 taps per output at the lower rate).
#pragma once
#include <speex/speex_resampler.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kelvor-media/resample/resampler.hpp"

namespace kelvor::bench::resample {

constexpr int speex_quality = 4;

// The rate pairs the engine converts between: each codec rate (8, 16 and 48 kHz,
// 48 kHz also the conference mixer's) with every other rate the engine meets:
// the application's (24 kHz), the mixer members' (32 kHz), the recordings' files
// (12 and 24 kHz), the detectors' and 44.1 kHz devices and files, both ways.
struct RatePair {
    std::uint32_t from, to;
};
inline constexpr RatePair rate_pairs[] = {
    {48000, 8000},  {8000, 48000},  {48000, 16000}, {16000, 48000}, {16000, 8000},  {8000, 16000},
    {44100, 8000},  {8000, 44100},  {44100, 16000}, {16000, 44100}, {44100, 48000}, {48000, 44100},
    {48000, 24000}, {24000, 48000}, {24000, 16000}, {16000, 24000}, {24000, 8000},  {8000, 24000},
    {48000, 32000}, {32000, 48000}, {32000, 16000}, {16000, 32000}, {32000, 8000},  {8000, 32000},
    {48000, 12000}, {12000, 48000}, {16000, 12000}, {12000, 16000}, {12000, 8000},  {8000, 12000},
};

// Converts a whole signal through a fresh converter.
using Convert = std::function<std::vector<std::int16_t>(const std::vector<std::int16_t>&)>;

inline Convert ours(std::uint32_t from, std::uint32_t to) {
    auto r = std::make_shared<kelvor::resample::Resampler>(*kelvor::resample::Resampler::create(from, to));
    return [r](const std::vector<std::int16_t>& in) {
        std::vector<std::int16_t> out(r->output_room(in.size()));
        out.resize(*r->process(in, out));
        return out;
    };
}

inline Convert speex(std::uint32_t from, std::uint32_t to) {
    int err = 0;
    std::shared_ptr<SpeexResamplerState> s(speex_resampler_init(1, from, to, speex_quality, &err),
                                           speex_resampler_destroy);
    return [s, from, to](const std::vector<std::int16_t>& in) {
        std::vector<std::int16_t> out(in.size() * to / from + 16);
        spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size());
        spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
        speex_resampler_process_int(s.get(), 0, in.data(), &in_len, out.data(), &out_len);
        out.resize(out_len);
        return out;
    };
}

}  // namespace kelvor::bench::resample
