#include "kelvor-rtp/xr/emodel.hpp"

#include <algorithm>
#include <cmath>

namespace kelvor::rtp::emodel {

namespace {

constexpr std::uint8_t unavailable = 127;

double delay_impairment(std::uint32_t ta_ms) noexcept {
    if (ta_ms <= 100) return 0.0;
    const double x = std::log2(ta_ms / 100.0);
    return 25.0 * (std::pow(1.0 + std::pow(x, 6.0), 1.0 / 6.0) -
                   3.0 * std::pow(1.0 + std::pow(x / 3.0, 6.0), 1.0 / 6.0) + 2.0);
}

// MOS in tenths, 10..50.
std::uint8_t mos_tenths(double r) noexcept {
    double mos;
    if (r <= 0.0) {
        mos = 1.0;
    } else if (r >= 100.0) {
        mos = 4.5;
    } else {
        mos = 1.0 + 0.035 * r + r * (r - 60.0) * (100.0 - r) * 7e-6;
    }
    // std::round rounds halves away from zero.
    return static_cast<std::uint8_t>(std::clamp(std::round(mos * 10.0), 10.0, 50.0));
}

}  // namespace

Scores evaluate(const EmodelInput& input) noexcept {
    if (!input.codec_figures) return {};
    const double idd = delay_impairment(input.ta_ms);
    const double ppl = std::clamp(input.ppl, 0.0, 100.0);
    double ie_eff = input.ie;
    if (ppl > 0.0) ie_eff = input.ie + (95.0 - input.ie) * ppl / (ppl / input.burst_r + input.bpl);
    const double r = std::clamp(93.2 - idd - ie_eff, 0.0, 100.0);
    const double r_lq = std::clamp(93.2 - ie_eff, 0.0, 100.0);
    Scores s;
    s.r_factor = static_cast<std::uint8_t>(std::min(std::round(r), 255.0));
    s.ext_r_factor = unavailable;
    s.mos_lq = mos_tenths(r_lq);
    s.mos_cq = mos_tenths(r);
    return s;
}

}  // namespace kelvor::rtp::emodel
