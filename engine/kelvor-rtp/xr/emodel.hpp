#pragma once
// The simplified ITU-T G.107 E-model behind the R factor and MOS a VoIP
// Metrics block reports.
#include <cstdint>

namespace kelvor::rtp::emodel {

struct EmodelInput {
    // Only codecs with known figures (G.711 today) get a score.
    bool codec_figures = false;
    double ie = 0.0;       // equipment impairment
    double bpl = 0.0;      // packet-loss robustness
    double ppl = 0.0;      // packet loss, percent
    double burst_r = 1.0;
    std::uint32_t ta_ms = 0;  // one-way delay
};

// As the block carries them; 127 where unavailable.
struct Scores {
    std::uint8_t r_factor = 127;
    std::uint8_t ext_r_factor = 127;
    std::uint8_t mos_lq = 127;  // tenths
    std::uint8_t mos_cq = 127;  // tenths
    friend bool operator==(const Scores&, const Scores&) = default;
};

Scores evaluate(const EmodelInput& input) noexcept;

}  // namespace kelvor::rtp::emodel
