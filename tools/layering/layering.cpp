#include "layering.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace layering {

namespace fs = std::filesystem;

namespace {

bool isSource(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".c" || ext == ".cc";
}

// Tests, fuzz targets, the end-to-end tests and the helpers they share: they may drive the
// rooms above their own.
bool isTestCode(const std::string& relative) {
    std::istringstream parts(relative);
    for (std::string part; std::getline(parts, part, '/');)
        if (part == "tests" || part == "fuzz" || part == "testing" || part == "e2e") return true;
    return false;
}

std::string relativeTo(const fs::path& root, const fs::path& p) {
    return fs::path(p).lexically_normal().lexically_relative(root).generic_string();
}

// The text between the quotes of an `#include "..."` line; none for any other line.
std::optional<std::string> quotedInclude(const std::string& line) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return std::nullopt;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return std::nullopt;
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') return std::nullopt;
    const std::size_t end = line.find('"', i + 1);
    if (end == std::string::npos) return std::nullopt;
    return line.substr(i + 1, end - i - 1);
}

std::set<std::string> topFolders(const std::vector<Room>& rooms) {
    std::set<std::string> out;
    for (const Room& r : rooms) out.insert(r.prefix.substr(0, r.prefix.find('/')));
    return out;
}

template <class Visit>
void eachSource(const fs::path& root, const std::vector<Room>& rooms, Visit visit) {
    for (const std::string& top : topFolders(rooms)) {
        if (!fs::is_directory(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file() || !isSource(entry.path())) continue;
            const std::string relative = relativeTo(root, entry.path());
            if (!isTestCode(relative)) visit(entry.path(), relative);
        }
    }
}

}  // namespace

std::vector<Room> readRooms(const fs::path& table, std::string& error) {
    std::ifstream in(table);
    if (!in) {
        error = "cannot read " + table.string();
        return {};
    }
    std::vector<Room> rooms;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        Room room;
        if (!(fields >> room.level)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            error = table.filename().string() + ":" + std::to_string(number) + ": no level";
            return {};
        }
        std::string rest;
        if (!(fields >> room.prefix) || (fields >> rest)) {
            error = table.filename().string() + ":" + std::to_string(number) + ": not \"<level> <path>\"";
            return {};
        }
        rooms.push_back(room);
    }
    return rooms;
}

const Room* roomOf(const std::vector<Room>& rooms, const std::string& relative) {
    const Room* best = nullptr;
    for (const Room& r : rooms) {
        const bool inside = relative == r.prefix ||
                            (relative.size() > r.prefix.size() && relative.compare(0, r.prefix.size(), r.prefix) == 0 &&
                             (relative[r.prefix.size()] == '/' || relative[r.prefix.size()] == '.'));
        if (inside && (!best || r.prefix.size() > best->prefix.size())) best = &r;
    }
    return best;
}

std::vector<UpwardInclude> upwardIncludes(const fs::path& root, const std::vector<Room>& rooms,
                                          const std::vector<std::string>& includeRoots) {
    std::vector<UpwardInclude> out;
    eachSource(root, rooms, [&](const fs::path& path, const std::string& relative) {
        const Room* own = roomOf(rooms, relative);
        if (!own) return;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            const auto include = quotedInclude(line);
            if (!include) continue;
            std::optional<fs::path> found;
            if (fs::is_regular_file(path.parent_path() / *include)) found = path.parent_path() / *include;
            for (std::size_t i = 0; !found && i < includeRoots.size(); ++i)
                if (fs::is_regular_file(root / includeRoots[i] / *include)) found = root / includeRoots[i] / *include;
            if (!found) continue;
            const std::string target = relativeTo(root, *found);
            const Room* theirs = isTestCode(target) ? nullptr : roomOf(rooms, target);
            if (theirs == own) continue;
            if (!theirs) {
                out.push_back({relative, *include, target,
                               own->prefix + (isTestCode(target) ? " includes test code" : " includes a file in no room")});
            } else if (theirs->level >= own->level) {
                out.push_back({relative, *include, target,
                               own->prefix + " (" + std::to_string(own->level) + ") includes " + theirs->prefix + " (" +
                                   std::to_string(theirs->level) + ")"});
            }
        }
    });
    std::sort(out.begin(), out.end(), [](const UpwardInclude& a, const UpwardInclude& b) {
        return std::tie(a.file, a.include) < std::tie(b.file, b.include);
    });
    return out;
}

std::vector<std::string> filesWithoutRoom(const fs::path& root, const std::vector<Room>& rooms) {
    std::vector<std::string> out;
    eachSource(root, rooms, [&](const fs::path&, const std::string& relative) {
        if (!roomOf(rooms, relative)) out.push_back(relative);
    });
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace layering
