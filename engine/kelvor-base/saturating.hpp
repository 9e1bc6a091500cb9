#pragma once
// Counters that stop at their largest value instead of wrapping.

#include <concepts>
#include <limits>

namespace kelvor {

template <std::unsigned_integral T>
constexpr void saturating_inc(T& n) noexcept {
    if (n != std::numeric_limits<T>::max()) ++n;
}

// a + b, held at T's largest value.
template <std::unsigned_integral T, std::unsigned_integral U>
constexpr T saturating_add(T a, U b) noexcept {
    constexpr T kMax = std::numeric_limits<T>::max();
    if (b > kMax || static_cast<T>(b) > kMax - a) return kMax;
    return static_cast<T>(a + static_cast<T>(b));
}

}  // namespace kelvor
