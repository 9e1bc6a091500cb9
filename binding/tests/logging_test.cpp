// The engine's log, message hook and readers over the fake engine: log lines reach the
// application's own owner-only file one line each; a hook's verdict becomes the engine's
// number, a replacement handed over first; the diagnostics buffer grows until it fits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "binding/c/c_interface.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/fake_kelvor.hpp"

namespace logging_test {

// The stack registers its log and message callbacks with the fake engine, and the fixture keeps
// those function pointers with their user data. The tests then call them through `line` and
// `hooked`, standing in for the engine, and look at the file written, the verdict returned or the
// calls recorded. Both pointers start null, so a test has to register a log or hook on the stack
// before it uses the matching helper. Each test has its own stack, under handle 41, and its own
// temporary folder.
class HostLogging : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        // Argument 1 is the level, 2 the callback and 3 its user data. Turning the log off comes
        // through here too and leaves `log_` null, so `line` can't be used after that.
        fake_kelvor::on("kelvor_stack_log", [this](const fake_kelvor::Call& call) {
            log_ = reinterpret_cast<KelvorLogCallback>(const_cast<void*>(call.args[2].pointer));
            logData_ = const_cast<void*>(call.args[3].pointer);
            return 0u;
        });
        fake_kelvor::on("kelvor_stack_message_hook", [this](const fake_kelvor::Call& call) {
            hook_ = reinterpret_cast<KelvorMessageHookCallback>(const_cast<void*>(call.args[1].pointer));
            hookData_ = const_cast<void*>(call.args[2].pointer);
            return 0u;
        });
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack_ = KelvorStack::create(o);
        // `mkdtemp` writes the chosen name over the X's, so it needs a writable array; `folder_`
        // keeps a copy that outlives it.
        char folder[] = "/tmp/kelvor-log-XXXXXX";
        folder_ = ::mkdtemp(folder);
    }
    void TearDown() override {
        stack_->close();
        std::system(("rm -rf " + folder_).c_str());
        // The handlers capture this fixture, so they are reset before it is destroyed.
        fake_kelvor::reset();
    }

    // Text is passed as pointer and length, and the record lives only for this call, so the
    // callback has to copy whatever it keeps.
    void line(std::uint32_t level, std::string_view target, std::string_view message, std::uint64_t suppressed) {
        kelvor_log_record_t r{};
        r.size = sizeof r;
        r.stack = 41;
        r.level = level;
        r.target = target.data();
        r.target_len = target.size();
        r.message = message.data();
        r.message_len = message.size();
        r.suppressed = suppressed;
        log_(&r, logData_);
    }
    // Direction 1 reaches the hook as outgoing and 2 as incoming. The result is 0 to keep the
    // message, 1 to replace it and 2 to drop it.
    std::uint32_t hooked(std::uint32_t direction, std::string_view message) {
        kelvor_hooked_message_t m{};
        m.size = sizeof m;
        m.stack = 41;
        m.direction = direction;
        m.remote = "192.0.2.1:5060";
        m.remote_len = 14;
        m.message = reinterpret_cast<const std::uint8_t*>(message.data());
        m.message_len = message.size();
        return hook_(&m, hookData_);
    }

    std::shared_ptr<KelvorStack> stack_;
    std::string folder_;
    KelvorLogCallback log_ = nullptr;
    void* logData_ = nullptr;
    KelvorMessageHookCallback hook_ = nullptr;
    void* hookData_ = nullptr;
};

TEST_F(HostLogging, EngineLinesGoToTheApplicationsOwnFileOneLineEachAndOnlyItsOwnerReadsIt) {
    const std::string path = folder_ + "/engine.log";
    { std::ofstream(path) << "earlier\n"; }
    ::chmod(path.c_str(), 0644);
    // The file already exists with a line in it and mode 0644, so this covers appending to old
    // content as well as narrowing the mode to 0600.
    stack_->logTo(path, KelvorLogLevel::info);
    ASSERT_NE(log_, nullptr);
    // Written as it stands, the line break would let the rest of the message pass for an entry of
    // its own; a space is expected in its place.
    line(2, "transport", "a line\nFORGED error line", 0);
    line(9, "sip", "after a flood", 3);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    // Only text closed by a line break counts as a line, so finding three also shows that the last
    // entry was ended properly.
    for (std::size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1) {
        lines.push_back(text.substr(at, next - at));
    }
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], "earlier");
    // Only the end is compared, because what comes before the level is not fixed by this test.
    EXPECT_TRUE(lines[1].ends_with(" warn transport: a line FORGED error line")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" debug sip: after a flood (3 lines turned away before this one)")) << lines[2];

    // Off tells the engine to stop, with no callback left behind.
    stack_->setLog(KelvorLogLevel::off, nullptr);
    const auto calls = fake_kelvor::made();
    // `logTo` registered through the same engine function earlier, so the search runs from the
    // newest call backwards.
    const auto last = std::find_if(calls.rbegin(), calls.rend(), [](auto& c) { return c.name == "kelvor_stack_log"; });
    EXPECT_EQ(last->args[1], fake_kelvor::num(0));
    EXPECT_EQ(last->args[2], fake_kelvor::null());
}

TEST_F(HostLogging, AHooksVerdictIsTheEnginesNumberAndAReplacementIsHandedOverFirst) {
    std::vector<std::string> seen;
    stack_->setMessageHook([&](bool outgoing, std::span<const std::uint8_t> message, const std::string& remote) {
        const std::string text(message.begin(), message.end());
        seen.push_back(std::string(outgoing ? "out " : "in ") + text + " " + remote);
        if (text == "DROP") return KelvorStack::HookVerdict{KelvorStack::HookVerdict::Kind::drop, {}};
        if (text == "THROW") throw std::runtime_error("no");
        if (text == "REPLACE") return KelvorStack::HookVerdict{KelvorStack::HookVerdict::Kind::replace, {'N', 'E', 'W'}};
        return KelvorStack::HookVerdict{};
    });
    ASSERT_NE(hook_, nullptr);
    EXPECT_EQ(hooked(1, "KEEP"), 0u);
    EXPECT_EQ(hooked(2, "DROP"), 2u);
    // An exception from the hook must not cross the C callback; it ends as 0 and the message is
    // kept.
    EXPECT_EQ(hooked(1, "THROW"), 0u);
    EXPECT_EQ(hooked(1, "REPLACE"), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"out KEEP 192.0.2.1:5060", "in DROP 192.0.2.1:5060",
                                              "out THROW 192.0.2.1:5060", "out REPLACE 192.0.2.1:5060"}));
    // Four messages went through the hook, but only the replace verdict may hand bytes to the
    // engine.
    ASSERT_EQ(fake_kelvor::count("kelvor_hooked_message_replace"), 1u);
    // A replacement the engine refuses leaves the original.
    fake_kelvor::on("kelvor_hooked_message_replace", [](const fake_kelvor::Call&) { return 1u; });
    EXPECT_EQ(hooked(1, "REPLACE"), 0u);
}

TEST_F(HostLogging, TheDiagnosticsBufferGrowsFourfoldUntilTheDocumentFits) {
    std::vector<std::uint64_t> capacities;
    fake_kelvor::on("kelvor_stack_diagnostics_json", [&](const fake_kelvor::Call& call) {
        capacities.push_back(call.args[2].number);
        // 4096 and 16384 are refused and 65536 is accepted, so three attempts are recorded.
        if (call.args[2].number < 65536) return fake_kelvor::refuse(5, "buffer too small");
        // Nine bytes are eight characters and the NUL, and the size reported counts both; the
        // string returned must come without the NUL.
        std::memcpy(call.out<char>(1), "{\"ok\":1}", 9);
        *call.out<std::size_t>(3) = 9;
        return 0u;
    });
    EXPECT_EQ(stack_->diagnosticsJson(), "{\"ok\":1}");
    EXPECT_EQ(capacities, (std::vector<std::uint64_t>{4096, 16384, 65536}));
}

}  // namespace logging_test
