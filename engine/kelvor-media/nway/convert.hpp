#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "kelvor-media/resample/resampler.hpp"

namespace kelvor::nway::convert {

// Converts fixed-length chunks between two rates into fixed-length frames.
class Converter {
public:
    static std::expected<Converter, resample::ResampleError> create(std::uint32_t in_rate,
                                                                    std::uint32_t out_rate,
                                                                    std::size_t chunk);

    // Resamples the chunk and right-aligns the result in `frame`, zeros before it
    // when fewer samples came out; an all-zero frame when the resampler fails.
    void run(std::span<const std::int16_t> chunk, std::span<std::int16_t> frame);

    // Forgets the filter history, as after a gap in the stream.
    void reset() { resampler_.reset(); }
    std::size_t chunk() const { return chunk_; }
    const resample::Resampler& resampler() const { return resampler_; }

private:
    Converter(resample::Resampler r, std::size_t chunk, std::size_t room)
        : resampler_(std::move(r)), buffer_(room), chunk_(chunk) {}

    resample::Resampler resampler_;
    std::vector<std::int16_t> buffer_;
    std::size_t chunk_;
};

}  // namespace kelvor::nway::convert
