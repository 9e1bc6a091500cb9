#pragma once
// Extra header fields an application hands in as a `kelvor_header_t` array: one reader
// for every request that takes them.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kelvor-ffi/status.hpp"
#include "kelvor-ua/headers.hpp"

struct kelvor_header_t;

namespace kelvor::ffi::header {

inline constexpr std::size_t max_fields = 64;

// The fields as name and value, in order; the name in the form the stack writes it.
// `refuse_user_agent`: the stack writes a User-Agent of its own.
Checked<std::vector<std::pair<std::string, std::string>>> supplied(const kelvor_header_t* headers, std::size_t count,
                                                                   ua::HeadersFor kind, bool refuse_user_agent);

}  // namespace kelvor::ffi::header
