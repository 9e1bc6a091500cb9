#pragma once
// Option tags: which Require tags this end does not support, and whether a field lists 100rel.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor::ua::reliable {

// What this end may promise beyond the tags it always supports.
struct Support {
    bool gruu = false;
    bool siprec = false;
    bool trickle_ice = false;
};

// The Require tags this end does not support, in the order they appear.
std::vector<std::string> unsupported(const RawMessage& request, Support support);
// The tags joined by ", ".
std::string listed(std::span<const std::string> tags);
// Whether a field of that name lists "100rel".
bool lists(const RawMessage& message, const HeaderName& name);

}  // namespace kelvor::ua::reliable
