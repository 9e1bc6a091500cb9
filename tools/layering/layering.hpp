#pragma once
// The check that no include runs up the tree's rooms (rooms.txt): the table's reader, and the
// walk over a tree's sources that reports each include from a room into one on its own level
// or above, with the file and the include as written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace layering {

struct Room {
    std::string prefix;  // a path under the tree's root: "engine/kelvor-core", "app/calls"
    int level = 0;
};

// The rooms of a table: one "<level> <prefix>" a line; '#' starts a comment. A line that does
// not read is named in `error`.
std::vector<Room> readRooms(const std::filesystem::path& table, std::string& error);

// The room of a path under the root ("app/calls/dialing.cpp"): the longest prefix that
// matches it whole folders at a time; none outside every room.
const Room* roomOf(const std::vector<Room>& rooms, const std::string& relative);

struct UpwardInclude {
    std::string file;     // the including file, relative to the root
    std::string include;  // as written between the quotes
    std::string target;   // the file it names, relative to the root
    std::string why;      // "app/calls (10) includes app/state (11)"
};

// Every quoted include of the sources under the rooms (tests, fuzz targets and test helpers
// left out) that names a file of another room on the same level or above, test code, or a
// file in no room. An include is looked up beside its file, then under each include root, as the
// compiler does; one that names no file there (generated code, a test driver) is skipped.
std::vector<UpwardInclude> upwardIncludes(const std::filesystem::path& root, const std::vector<Room>& rooms,
                                          const std::vector<std::string>& includeRoots);

// Source files under the rooms' top folders that are in no room, relative to the root.
std::vector<std::string> filesWithoutRoom(const std::filesystem::path& root, const std::vector<Room>& rooms);

}  // namespace layering
