#include "kelvor-core/version.hpp"

namespace kelvor {
std::string_view core_version() noexcept { return "0.1.0"; }
}  // namespace kelvor
