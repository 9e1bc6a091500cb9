#pragma once
#include <string_view>

namespace kelvor {
// The engine's own version string, for diagnostics and the C interface.
std::string_view core_version() noexcept;
}  // namespace kelvor
