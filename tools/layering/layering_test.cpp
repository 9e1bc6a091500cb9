// The tree's rooms stay stacked as rooms.txt says: no include of the engine, the binding, the
// platform layer or the application runs from a room into one on its own level or above.
#include "layering.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace layering {
namespace {

namespace fs = std::filesystem;

// Where the project's targets take their includes from (their include directories).
const std::vector<std::string> kIncludeRoots{"engine", "app", "platform", "", "engine/kelvor-ffi/include",
                                             "app/pjsip-engine", "app/pjsip-engine/bridge"};

std::vector<Room> tableRooms() {
    std::string error;
    auto rooms = readRooms(fs::path(TEST_DATA_DIR) / "rooms.txt", error);
    EXPECT_TRUE(error.empty()) << error;
    return rooms;
}

TEST(Layering, NoIncludeRunsUpFromARoom) {
    const auto rooms = tableRooms();
    ASSERT_FALSE(rooms.empty());
    for (const UpwardInclude& up : upwardIncludes(PROJECT_SOURCE_DIR, rooms, kIncludeRoots))
        ADD_FAILURE() << up.file << ": #include \"" << up.include << "\" (" << up.target << "): " << up.why;
}

TEST(Layering, EverySourceOutsideTheTestsIsInARoom) {
    for (const std::string& file : filesWithoutRoom(PROJECT_SOURCE_DIR, tableRooms()))
        ADD_FAILURE() << file << " is in no room of rooms.txt";
}

// The check itself, on a small tree: an include down, one within the room and one from a test
// pass; one up, one sideways on the same level and one into the tests are each reported with
// the file and the include as written.
TEST(Layering, AnIncludeUpSidewaysOrIntoTheTestsIsReportedWithItsFile) {
    const fs::path root = fs::temp_directory_path() / ("layering-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto write = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    write("eng/base/time.hpp", "#pragma once\n");
    write("eng/core/msg.hpp", "#include \"base/time.hpp\"\n#include \"core/other.hpp\"\n");
    write("eng/core/other.hpp", "#pragma once\n");
    write("eng/base/time.cpp", "#include \"base/time.hpp\"\n  #  include \"core/msg.hpp\" // up\n");
    write("eng/side/a.hpp", "#include \"base/time.hpp\"\n");
    write("eng/core/b.cpp", "#include \"side/a.hpp\"\n#include <vector>\n#include \"tests/helper.hpp\"\n");
    write("eng/core/tests/helper.hpp", "#pragma once\n");
    write("eng/core/tests/t.cpp", "#include \"side/a.hpp\"\n");
    write("eng/base/missing.cpp", "#include \"generated/none.hpp\"\n");
    const fs::path table = root / "rooms.txt";
    std::ofstream(table) << "# levels\n0 eng/base\n1 eng/core\n1 eng/side\n";
    std::string error;
    const auto rooms = readRooms(table, error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(rooms.size(), 3u);

    const auto found = upwardIncludes(root, rooms, {"eng"});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].file, "eng/base/time.cpp");
    EXPECT_EQ(found[0].include, "core/msg.hpp");
    EXPECT_EQ(found[0].why, "eng/base (0) includes eng/core (1)");
    EXPECT_EQ(found[1].file, "eng/core/b.cpp");
    EXPECT_EQ(found[1].include, "side/a.hpp");
    EXPECT_EQ(found[1].why, "eng/core (1) includes eng/side (1)");
    EXPECT_EQ(found[2].include, "tests/helper.hpp");
    EXPECT_EQ(found[2].why, "eng/core includes test code");

    write("eng/loose/c.cpp", "\n");
    EXPECT_EQ(filesWithoutRoom(root, rooms), std::vector<std::string>{"eng/loose/c.cpp"});

    std::ofstream(table) << "0 eng/base\nlevel eng/core\n";
    EXPECT_TRUE(readRooms(table, error).empty());
    EXPECT_EQ(error, "rooms.txt:2: no level");
    fs::remove_all(root);
}

}  // namespace
}  // namespace layering
