#pragma once
// Engine texts arrive as bytes that ought to be UTF-8. Reading them never fails: every
// ill-formed sequence becomes one U+FFFD for each maximal subpart, as Unicode recommends.
#include <cstddef>
#include <string>

std::string kelvor_repaired_utf8(const char* data, std::size_t size);
