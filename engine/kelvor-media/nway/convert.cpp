#include "kelvor-media/nway/convert.hpp"

#include <algorithm>

namespace kelvor::nway::convert {

std::expected<Converter, resample::ResampleError> Converter::create(std::uint32_t in_rate,
                                                                    std::uint32_t out_rate,
                                                                    std::size_t chunk) {
    auto r = resample::Resampler::create(in_rate, out_rate);
    if (!r) return std::unexpected(r.error());
    const std::size_t room = static_cast<std::size_t>(
        static_cast<unsigned __int128>(chunk) * out_rate / in_rate + 1);
    return Converter(std::move(*r), chunk, room);
}

void Converter::run(std::span<const std::int16_t> chunk, std::span<std::int16_t> frame) {
    const auto produced = resampler_.process(chunk, buffer_);
    if (!produced) {
        std::fill(frame.begin(), frame.end(), std::int16_t{0});
        return;
    }
    // When more came out than the frame holds, the newest samples are kept.
    const std::size_t n = std::min(*produced, frame.size());
    const std::size_t lead = frame.size() - n;
    std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(lead), std::int16_t{0});
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(*produced - n),
              buffer_.begin() + static_cast<std::ptrdiff_t>(*produced),
              frame.begin() + static_cast<std::ptrdiff_t>(lead));
}

}  // namespace kelvor::nway::convert
