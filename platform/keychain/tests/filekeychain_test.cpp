#include "keychain/filekeychain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kc = platform::keychain;
namespace fs = std::filesystem;

namespace {

class FileKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tvp-keychain-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    fs::path root_;
};

const std::vector<std::uint8_t> kKey(32, 0x5a);

TEST_F(FileKeychainTest, AddThenReadGivesTheValueInPrivateFiles) {
    kc::FileKeychain chain(root_ / "config" / "TalvanePhone-keychain");
    EXPECT_EQ(chain.copyMatching("TalvanePhone", "encryptionKey").status, kc::kStatusItemNotFound);
    ASSERT_EQ(chain.add("TalvanePhone", "encryptionKey", kKey), kc::kStatusSuccess);

    const auto read = chain.copyMatching("TalvanePhone", "encryptionKey");
    EXPECT_EQ(read.status, kc::kStatusSuccess);
    EXPECT_EQ(read.value, kKey);

    EXPECT_EQ(modeOf(chain.folder()), 0700u);
    EXPECT_EQ(modeOf(chain.itemPath("TalvanePhone", "encryptionKey")), 0600u);
    // Nothing but the item is left behind (no temporary files).
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(chain.folder())) ++files;
    EXPECT_EQ(files, 1);
    // Another account of the same service is another item.
    EXPECT_EQ(chain.copyMatching("TalvanePhone", "other").status, kc::kStatusItemNotFound);
}

TEST_F(FileKeychainTest, SecondAddIsADuplicateAndKeepsTheFirstValue) {
    kc::FileKeychain chain(root_ / "kc");
    ASSERT_EQ(chain.add("TalvanePhone", "encryptionKey", kKey), kc::kStatusSuccess);
    const std::vector<std::uint8_t> other(32, 0x11);
    EXPECT_EQ(chain.add("TalvanePhone", "encryptionKey", other), kc::kStatusDuplicateItem);
    EXPECT_EQ(chain.copyMatching("TalvanePhone", "encryptionKey").value, kKey);
}

TEST_F(FileKeychainTest, RemoveReportsFoundAndNotFound) {
    kc::FileKeychain chain(root_ / "kc");
    ASSERT_EQ(chain.add("s", "a", kKey), kc::kStatusSuccess);
    EXPECT_EQ(chain.remove("s", "a"), kc::kStatusSuccess);
    EXPECT_EQ(chain.remove("s", "a"), kc::kStatusItemNotFound);
    EXPECT_EQ(chain.copyMatching("s", "a").status, kc::kStatusItemNotFound);
}

TEST_F(FileKeychainTest, LooseExistingFolderIsClosedDown) {
    const auto folder = root_ / "kc";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    kc::FileKeychain chain(folder);
    ASSERT_EQ(chain.add("s", "a", kKey), kc::kStatusSuccess);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(FileKeychainTest, FailuresAreNotReportedAsNotFound) {
    // The folder's place is taken by a plain file.
    {
        const auto blocker = root_ / "blocked";
        std::ofstream(blocker) << "x";
        kc::FileKeychain chain(blocker);
        EXPECT_EQ(chain.copyMatching("s", "a").status, kc::kStatusIO);
        EXPECT_EQ(chain.add("s", "a", kKey), kc::kStatusIO);
    }
    // The item is a symbolic link (never followed) or a folder.
    {
        kc::FileKeychain chain(root_ / "kc");
        ASSERT_EQ(chain.add("s", "seed", kKey), kc::kStatusSuccess);
        const auto target = root_ / "elsewhere";
        std::ofstream(target) << std::string(32, 'k');
        ASSERT_EQ(::symlink(target.c_str(), chain.itemPath("s", "link").c_str()), 0);
        EXPECT_EQ(chain.copyMatching("s", "link").status, kc::kStatusIO);
        ASSERT_EQ(::mkdir(chain.itemPath("s", "dir").c_str(), 0700), 0);
        EXPECT_EQ(chain.copyMatching("s", "dir").status, kc::kStatusIO);
        // A FIFO is refused at once, not waited on for a writer.
        ASSERT_EQ(::mkfifo(chain.itemPath("s", "fifo").c_str(), 0600), 0);
        auto read = std::async(std::launch::async, [&] { return chain.copyMatching("s", "fifo").status; });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "reading a FIFO item blocked";
            std::_Exit(1);
        }
        EXPECT_EQ(read.get(), kc::kStatusIO);
    }
    // Empty names are refused.
    kc::FileKeychain chain(root_ / "kc2");
    EXPECT_EQ(chain.add("", "a", kKey), kc::kStatusParam);
}

TEST_F(FileKeychainTest, DefaultFolderFollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string savedValue = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    EXPECT_EQ(kc::FileKeychain::defaultFolder(), root_ / "TalvanePhone-keychain");
    if (saved) ::setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
