#pragma once
// A hash table keeps the bucket array of its largest size after its entries are gone;
// a table a burst of calls grew gives it back once it is empty again.

#include <cstddef>

namespace kelvor {

inline constexpr std::size_t kBucketsKeptWhenEmpty = 64;

template <class Table>
void release_if_drained(Table& table) {
    if (table.empty() && table.bucket_count() > kBucketsKeptWhenEmpty) table = Table();
}

}  // namespace kelvor
