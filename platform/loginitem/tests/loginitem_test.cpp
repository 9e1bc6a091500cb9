#include "loginitem/desktopentry.hpp"
#include "loginitem/loginitem.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace li = platform::loginitem;
namespace fs = std::filesystem;

namespace {

class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tvp-login-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path root_;
};

TEST_F(LoginItemTest, RegisterWritesAnAutostartEntryAndUnregisterRemovesIt) {
    li::LoginItem item("com.talvane.phone", "Talvane Phone", "/opt/talvane phone/bin/talvane-phone",
                       root_ / "autostart");
    EXPECT_FALSE(item.isRegistered());
    ASSERT_TRUE(item.registerItem().ok);
    EXPECT_TRUE(item.isRegistered());
    const std::string text = slurp(root_ / "autostart" / "com.talvane.phone.desktop");
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"/opt/talvane phone/bin/talvane-phone\"\n"), std::string::npos);
    // Registering twice leaves one entry.
    ASSERT_TRUE(item.registerItem().ok);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "autostart")) ++entries;
    EXPECT_EQ(entries, 1);

    ASSERT_TRUE(item.unregisterItem().ok);
    EXPECT_FALSE(item.isRegistered());
    EXPECT_TRUE(item.unregisterItem().ok);  // already gone
}

// The desktop's own reader (GLib, through gio) starts the entry: a program in a folder whose
// name holds blanks, quotes and "$(...)" runs, and nothing in its path is run as a command.
TEST_F(LoginItemTest, TheDesktopStartsTheEntryOfAProgramWithAHostilePath) {
    const char* gio = "/usr/bin/gio";
    if (::access(gio, X_OK) != 0) GTEST_SKIP() << "gio is not installed";
    // (GLib looks for the program before it reads "%%" as "%", so a "%" in the path is left out.)
    const fs::path folder = root_ / "it's \"my\" $(touch pwned) `touch pwned2`; dir & more";
    fs::create_directories(folder);
    const fs::path ran = root_ / "ran";
    const fs::path program = folder / "talvane phone";
    {
        std::ofstream out(program);
        out << "#!/bin/sh\nprintf '%s' \"$0\" > '" << ran.string() << "'\n";
    }
    ::chmod(program.c_str(), 0700);
    li::LoginItem item("talvane-phone", "Talvane Phone", program.string(), root_ / "autostart");
    ASSERT_TRUE(item.registerItem().ok);

    const std::string entry = item.entryPath().string();
    char* argv[] = {const_cast<char*>(gio), const_cast<char*>("launch"), const_cast<char*>(entry.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, gio, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(item.entryPath());
    // The file exists as soon as the shell opens it, before printf has written: wait for the text.
    for (int i = 0; i < 100 && slurp(ran).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slurp(ran), program.string()) << slurp(item.entryPath());
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(LoginItemTest, RefusesExecutablesThatWouldBreakTheEntry) {
    const char* bad[] = {"relative/path", "/bin/app\nExec=/bin/evil", ""};
    for (const char* exe : bad) {
        li::LoginItem item("com.talvane.phone", "Talvane Phone", exe, root_ / "autostart");
        EXPECT_FALSE(item.registerItem().ok) << exe;
        EXPECT_FALSE(item.isRegistered());
    }
    li::LoginItem traversal("../escape", "Talvane Phone", "/bin/app", root_ / "autostart");
    EXPECT_FALSE(traversal.registerItem().ok);
}

TEST(DesktopEntryQuoting, ExecArgumentsFollowTheDesktopEntryRules) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"/usr/bin/app", "/usr/bin/app"},
        {"/a b/app", "\"/a b/app\""},
        {"/a$b/app", "\"/a\\$b/app\""},
        {"/a\"b", "\"/a\\\"b\""},
        {"/50%/app", "/50%%/app"},
        {"/x\\y", "\"/x\\\\y\""},
    };
    for (const auto& c : cases) {
        const auto q = platform::desktop::quoteExecArgument(c.in);
        ASSERT_TRUE(q.has_value()) << c.in;
        EXPECT_EQ(*q, c.out) << c.in;
    }
    EXPECT_FALSE(platform::desktop::quoteExecArgument("/a\tb").has_value());
}

}  // namespace
