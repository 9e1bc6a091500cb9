#pragma once
// Reading the DNS records a host hands back as text for an account's look-up.
#include <cstddef>
#include <string_view>
#include <vector>

#include "kelvor-core/locate/locate.hpp"
#include "kelvor-ffi/status.hpp"

namespace kelvor::ffi {

inline constexpr std::size_t max_answer_records = 64;

// One record per comma-separated entry, fields separated by spaces, in the order written.
// The records' texts are views into `text`.
Checked<std::vector<Record>> read_dns_records(RecordType type, std::string_view text);

}  // namespace kelvor::ffi
