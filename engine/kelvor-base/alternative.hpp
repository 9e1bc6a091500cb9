#pragma once
// Whether T is one of a variant's alternatives. A plain membership test: far cheaper for
// the compiler than asking the variant whether it can be built from T, which resolves an
// overload set over every alternative for each T asked about.

#include <type_traits>
#include <variant>

namespace kelvor {

template <class T, class Variant>
inline constexpr bool is_alternative_v = false;
template <class T, class... Alternatives>
inline constexpr bool is_alternative_v<T, std::variant<Alternatives...>> = (std::is_same_v<T, Alternatives> || ...);

}  // namespace kelvor
