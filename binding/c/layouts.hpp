#pragma once
// The sizes of the engine's C records: what this binding was built against and what each
// record measures on 64-bit platforms and on the two 32-bit alignments.
#include <array>
#include <cstddef>
#include <string_view>

namespace Kelvor {

struct RecordLayout {
    std::string_view name;
    std::size_t imported;  // the size of kelvor.h's declaration in this build
    std::size_t p64;
    std::size_t p32a4;
    std::size_t p32a8;
};

extern const std::array<RecordLayout, 74> recordLayouts;

}  // namespace Kelvor
