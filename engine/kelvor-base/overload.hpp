#pragma once
// One visitor out of several lambdas, for std::visit.

namespace kelvor {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace kelvor
