#pragma once
// The one reader of the extra header fields an application hands in as arrays of
// `kelvor_header_t`, for every function that takes them.
#include <cstddef>
#include <vector>

#include "kelvor-ffi/status.hpp"
#include "kelvor-ua/account.hpp"
#include "kelvor-ua/headers.hpp"
#include "kelvor.h"

namespace kelvor::ffi::header {

inline constexpr std::size_t most_fields = 64;

// The fields in order, or the first refusal as "headers[{i}]: {sentence}".
Checked<std::vector<ua::Extra>> supplied(const kelvor_header_t* headers, std::size_t count, ua::HeadersFor kind,
                                          bool refuse_user_agent);

}  // namespace kelvor::ffi::header
