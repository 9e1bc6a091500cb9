#pragma once
// Asking the core for cache lines ahead of their use. A media host reaches each of its
// calls once a frame, and by then the lines a call's frame works in have left the cache;
// read one after another as the work comes to them, each costs a trip to memory of its
// own. Asked for together at the start of the work, they come in side by side. Only a
// hint: nothing is read, a line asked for twice costs next to nothing, and one asked for
// and not used costs a little bandwidth.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvor {

inline constexpr std::size_t cache_line = 64;

// The lines of [first, last).
inline void prefetch_lines(const void* first, const void* last) noexcept {
    const auto end = reinterpret_cast<std::uintptr_t>(last);
    for (auto at = reinterpret_cast<std::uintptr_t>(first) & ~(cache_line - 1); at < end; at += cache_line)
        __builtin_prefetch(reinterpret_cast<const void*>(at), 1, 3);
}

// The lines of one object.
template <class T>
inline void prefetch_object(const T& object) noexcept {
    prefetch_lines(&object, &object + 1);
}

// The line holding whether an optional is engaged: its last bytes, past a value that
// may be lines long.
template <class T>
inline void prefetch_engaged(const std::optional<T>& maybe) noexcept {
    __builtin_prefetch(reinterpret_cast<const char*>(&maybe + 1) - 1, 0, 3);
}

}  // namespace kelvor
