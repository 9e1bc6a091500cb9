#pragma once
// Every heap block handed back is searched for a marker before it is freed: a
// credential or key that went through plain storage shows up as a block that still
// holds it. Wiping storage overwrites its bytes first, so a sound path leaves none.
// Link release_scan.cpp into an executable of its own: it replaces operator delete.
#include <atomic>

namespace kelvor::test {

extern std::atomic<const char*> g_release_marker;
extern std::atomic<long> g_release_found;

// Counts the blocks freed with `marker` (at least 16 bytes, so no short-string buffer
// inside an object holds it) still in them while `body` runs.
template <class F>
long leaked_copies(const char* marker, F body) {
    g_release_found = 0;
    g_release_marker = marker;
    body();
    g_release_marker = nullptr;
    return g_release_found.load();
}

}  // namespace kelvor::test
