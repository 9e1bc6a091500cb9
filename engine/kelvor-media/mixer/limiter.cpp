#include "kelvor-media/mixer/limiter.hpp"

#include <algorithm>

namespace kelvor::nway::limiter {

std::int16_t limit(std::int64_t& envelope, std::int64_t attack, std::int64_t release, std::int32_t x) {
    constexpr std::int64_t knee = 24576;
    constexpr std::int64_t ceiling = knee * 256;
    std::int64_t v = x;
    const std::int64_t e = (v < 0 ? -v : v) * 256;
    if (envelope < e)
        envelope += (e - envelope + attack - 1) / attack;
    else
        envelope -= (envelope - e) / release;
    if (envelope > ceiling) v = v * ceiling / envelope;
    const std::int64_t m = v < 0 ? -v : v;
    if (m > knee) {
        const std::int64_t soft = knee + (8191 * m - 201'302'016) / (m - 16385);
        v = v < 0 ? -soft : soft;
    }
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

std::int16_t Limiter::process(std::int32_t x) { return limit(envelope_, attack_, release_, x); }

}  // namespace kelvor::nway::limiter
