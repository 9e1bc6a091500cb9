#pragma once
// Readers of an incoming call's auto-answer values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-core/msg/grammar.hpp"

namespace kelvor::ua::answering {

// A delay in whole seconds: digits with an optional leading '+', blanks around them.
std::optional<std::uint64_t> seconds(std::string_view text);
// The parameters as owned (name, optional value) pairs, in order.
std::vector<std::pair<std::string, std::optional<std::string>>> owned(const Params& params);

}  // namespace kelvor::ua::answering
