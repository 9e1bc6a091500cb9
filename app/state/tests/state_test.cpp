// The state hub and the log capture, through their public operations, in a private home.
#include "settings/tests/support.hpp"
#include "settings/store/files.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/appstate.hpp"
#include "state/logfilemanager.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>

#include <atomic>
#include <barrier>
#include <thread>

#include <sys/stat.h>

namespace {

using testsupport::LogCapture;

// A path that cannot be read gives 0, which no expected mode equals. The mask keeps the permission
// bits and drops the file type.
unsigned modeOf(const QString& path) {
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The inode tells which file a descriptor leads to. Comparing it before and after shows whether a
// redirected descriptor is back where it was.
ino_t inodeOf(int fd) {
    struct stat st{};
    ::fstat(fd, &st);
    return st.st_ino;
}

// A file that cannot be opened reads as empty, so a check that some text is absent should stand
// beside one that other text is present.
QByteArray fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class LogCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log manager is shared by the process, so a capture left running is stopped before
        // its folder is removed.
        LogFileManager::shared().stopLogging();
        QDir(LogFileManager::logDirectory()).removeRecursively();
    }
    // This also runs when an assertion ends a test early, so stdout and stderr are not left
    // redirected for the tests that follow.
    void TearDown() override { LogFileManager::shared().stopLogging(); }
    // The file is written directly and replaced whole, which allows contents the settings store
    // itself would not write, such as text that is not JSON.
    static void writeSettings(const QByteArray& json) {
        QDir().mkpath(appfiles::applicationFolder());
        QFile f(appfiles::applicationFolder() + "/settings.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
    }
};

TEST_F(LogCaptureTest, CapturesIntoAPrivateDayFileAndStoppingGivesTheDescriptorsBack) {
    // Descriptors 1 and 2 are stdout and stderr. Capture redirects the descriptors themselves, so
    // plain `printf` output lands in the file too.
    const ino_t outBefore = inodeOf(1);
    const ino_t errBefore = inodeOf(2);
    LogFileManager& log = LogFileManager::shared();
    log.startLogging();
    log.startLogging();  // a second start changes nothing
    ASSERT_TRUE(log.isLogging());
    const QString file = log.currentFile();
    EXPECT_EQ(QFileInfo(file).fileName(),
              "talvane-" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(LogFileManager::logDirectory()), 0700u);
    // There is no flush here on purpose. The line may still sit in the buffer of stdout when
    // capture stops, and stopping has to write it out before the descriptor goes back, or it would
    // miss the file.
    std::printf("a line while capturing\n");
    std::fprintf(stderr, "an error while capturing\n");
    log.stopLogging();
    std::printf("a line after capture\n");
    // The flush pushes the line out to the restored stdout before the file is read, so its absence
    // there means something.
    std::fflush(stdout);

    EXPECT_FALSE(log.isLogging());
    EXPECT_EQ(inodeOf(1), outBefore);
    EXPECT_EQ(inodeOf(2), errBefore);
    const QByteArray text = fileText(file);
    // A count of one shows that the second start wrote no second heading.
    EXPECT_EQ(text.count("[Log] Detailed logging started at "), 1);
    EXPECT_TRUE(text.contains("[Log] App version: "));
    EXPECT_TRUE(text.contains("a line while capturing\n"));
    EXPECT_TRUE(text.contains("an error while capturing\n"));
    EXPECT_TRUE(text.contains("[Log] Detailed logging stopped at "));
    EXPECT_FALSE(text.contains("a line after capture"));
}

// The day's log never grows past its cap, and the newest lines are always written: a file at
// half the cap goes aside (the older one there is left out, and the new file says so), a
// relaunch the same day writes its first line all the same. Every line passes the same bounds.
TEST_F(LogCaptureTest, TheDaysLogKeepsItsNewestLinesUnderItsCapAndSaysWhatWasLeftOut) {
    LogFileManager& log = LogFileManager::shared();
    log.startLogging();
    const QString file = log.currentFile();
    // Dropping the four characters of ".log" and adding ".1.log" gives the name under which the
    // day's earlier half is set aside.
    const QString aside = file.chopped(4) + ".1.log";
    // A line break inside a value could pass for a log line of its own. The break, the return, the
    // tab and the Unicode separator must all come out as visible escapes on a single line.
    tvplog::line(QStringLiteral("a value\nAction: Hangup\r\tand \u2028 a separator"));
    tvplog::line(QString(tvplog::kMaxLineChars + 500, u'y'));
    {
        // The opening lines are read now, because the flood below makes the file turn twice and
        // they will be in neither file afterwards.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray head = f.read(64 * 1024);
        EXPECT_TRUE(head.contains("\na value\\nAction: Hangup\\r\\tand \\u2028 a separator\n"));
        EXPECT_FALSE(head.contains("\nAction: Hangup"));
        EXPECT_TRUE(head.contains("\n" + QByteArray(tvplog::kMaxLineChars, 'y') + " … (500 more characters)\n"));
    }
    const QString chunk(tvplog::kMaxLineChars, u'z');
    // Each line takes its characters plus a line break. Dividing the whole cap by that and adding
    // ten lines writes more than two halves, so the file goes aside twice.
    const qint64 lines = LogFileManager::kMaxFileBytes / (chunk.size() + 1) + 10;
    for (qint64 i = 0; i < lines; ++i) tvplog::line(chunk);
    tvplog::line(QStringLiteral("a line past the cap"));
    const qint64 half = LogFileManager::kMaxFileBytes / 2;
    EXPECT_LE(QFileInfo(file).size(), half);
    EXPECT_LE(QFileInfo(aside).size(), half);
    // The aside file must also be nearly full. It may fall short of half the cap by two lines and
    // 256 bytes, which rules out a turn that comes far too early.
    EXPECT_GT(QFileInfo(aside).size(), half - 2 * (chunk.size() + 1) - 256);
    EXPECT_EQ(modeOf(aside), 0600u);
    const QByteArray now = fileText(file);
    // The second turn: the first aside file (the day's first half) was left out, and said so.
    EXPECT_TRUE(now.startsWith("[Log] The day's log reached half of its limit of 64 MB: the file before this one went aside as " +
                               QFileInfo(aside).fileName().toUtf8() + "; "))
        << now.left(300).toStdString();
    EXPECT_TRUE(now.left(300).contains(" bytes of older lines that were aside before it were left out\n"));
    // The last line is in the current file, whichever turn came before it.
    EXPECT_TRUE(now.endsWith("\na line past the cap\n"));
    log.stopLogging();

    // A relaunch the same day finds the file far along: its lines are written all the same.
    for (int round = 0; round < 2; ++round) {
        log.startLogging();
        // These lines follow a start on a file that already has content, and the second round
        // starts on what the first one left. The cap must hold for the day and not just for one
        // session.
        for (int i = 0; i < 3000; ++i) tvplog::line(chunk);
        tvplog::line(QStringLiteral("the relaunch's last line"));
        log.stopLogging();
        EXPECT_LE(QFileInfo(file).size() + QFileInfo(aside).size(), LogFileManager::kMaxFileBytes);
        EXPECT_TRUE(fileText(file).contains("\nthe relaunch's last line\n")) << round;
        // The heading is looked for in both files, because a turn during this round can carry it
        // aside.
        EXPECT_TRUE(fileText(file).contains("[Log] Detailed logging started at ") || fileText(aside).contains("[Log] Detailed logging started at "));
    }
    QFile::remove(aside);
}

TEST_F(LogCaptureTest, TheLevelInTheSettingsFileDecidesWhetherCaptureStarts) {
    const struct {
        const char* settings;
        bool captures;
    } cases[] = {
        {R"({"uiSettings":{"logLevel":"trace"}})", true},
        {R"({"uiSettings":{"logLevel":"detailed"}})", true},
        {R"({"uiSettings":{"logLevel":"minimal","detailedLogging":true}})", false},
        {R"({"uiSettings":{"detailedLogging":true}})", true},
        {R"({"uiSettings":{"logLevel":5,"detailedLogging":true}})", true},
        {R"({"uiSettings":{"detailedLogging":false}})", false},
        {R"({"uiSettings":{}})", false},
        {R"({"uiSettings":"detailed"})", false},
        {R"({"logLevel":"detailed"})", false},
        {R"(not json)", false},
    };
    // A level given as text decides by itself: "minimal" wins over a true `detailedLogging`. The
    // flag counts when the level is missing or not text, as with the 5. A level outside
    // `uiSettings` is not read, and contents that cannot be used mean no capture.
    for (const auto& c : cases) {
        writeSettings(c.settings);
        LogFileManager::shared().startLoggingIfEnabled();
        EXPECT_EQ(LogFileManager::shared().isLogging(), c.captures) << c.settings;
        // Without this stop a capture begun by one case would still be running in the next, and
        // its result would be hidden.
        LogFileManager::shared().stopLogging();
    }
}

TEST_F(LogCaptureTest, FilesOlderThanSevenDaysGoAtTheNextStart) {
    // `SetUp` has removed the folder, so it is made here before the files can be put into it.
    ASSERT_TRUE(appfiles::ensurePrivateFolder(LogFileManager::logDirectory()));
    const QString dir = LogFileManager::logDirectory();
    const auto make = [&](const QString& name, int daysOld) {
        QFile f(dir + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old\n");
        // The data must be on its way before the time is set. A write that came later, when the
        // file is closed, would move the modification time back to now.
        f.flush();
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addDays(-daysOld), QFileDevice::FileModificationTime));
    };
    make("talvane-eight.log", 8);
    make("talvane-six.log", 6);
    // The suffix is compared exactly: ".LOG" and ".txt" are as old as the file that goes, but they
    // stay.
    make("talvane-eight.LOG", 8);
    make("talvane-eight.txt", 8);
    LogCapture lines;
    LogFileManager::shared().startLogging();
    LogFileManager::shared().stopLogging();
    EXPECT_FALSE(QFile::exists(dir + "/talvane-eight.log"));
    EXPECT_TRUE(lines.contains("[Log] Cleaned up old log: talvane-eight.log"));
    EXPECT_TRUE(QFile::exists(dir + "/talvane-six.log"));
    EXPECT_TRUE(QFile::exists(dir + "/talvane-eight.LOG"));
    EXPECT_TRUE(QFile::exists(dir + "/talvane-eight.txt"));
}

TEST_F(LogCaptureTest, AChangeOfTheLoggingLevelStartsAndStopsCapture) {
    // From here on the level drives the capture. The steps below speak to the settings alone and
    // never start or stop the log themselves.
    LogFileManager::followLogLevel();
    SettingsManager::applyLogLevel(LogLevel::trace);
    EXPECT_TRUE(LogFileManager::shared().isLogging());
    // Both levels capture, so going from trace to detailed must not end a running capture.
    SettingsManager::applyLogLevel(LogLevel::detailed);
    EXPECT_TRUE(LogFileManager::shared().isLogging());
    SettingsManager::applyLogLevel(LogLevel::minimal);
    EXPECT_FALSE(LogFileManager::shared().isLogging());
}

// Eight threads that use the hub at the same moment; the count of failures.
int concurrentFirstUses() {
    LogCapture lines;
    constexpr int kThreads = 8;
    // The barrier holds each thread until all eight have arrived, so that their first calls fall
    // as close together as possible.
    std::barrier start(kThreads);
    std::atomic<AppState*> seen[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &AppState::shared();
        });
    // The joins come before the results are read. Meanwhile this thread handles no events, so
    // creating the hub must not wait for the main event loop, or the case would hang.
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i].load(), seen[0].load());
    EXPECT_EQ(&AppState::shared(), seen[0].load());
    EXPECT_EQ(lines.count("[App] Application state created"), 1);
    // A worker may have made the first call, yet the objects must belong to the application's
    // thread, because that is where Qt delivers their queued signals and events.
    EXPECT_EQ(AppState::shared().thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(AppState::shared().settingsManager().thread(), QCoreApplication::instance()->thread());
    // Failed expectations in this process are unknown to the one that started it, so they travel
    // as the exit code.
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The hub is made once per process and never destroyed: the first uses are those of a
// process of this case's own (the binary again, running this case alone), whatever ran before.
TEST(AppStateTest, ConcurrentFirstUsesGetOneHubOnTheMainThread) {
    // The "fast" style would merely fork this process, with any hub that earlier cases had already
    // made. The child then ends with `_Exit`, which flushes nothing, hence the explicit flush
    // before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process ends there, its statics and the Qt application left as they are.
    EXPECT_EXIT(
        {
            const int failures = concurrentFirstUses();
            std::fflush(nullptr);
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

SIPAccount account(const char* name, bool enabled, bool provisioned) {
    SIPAccount a;
    a.name = name;
    a.username = name;
    a.domain = "pbx.example";
    a.enabled = enabled;
    a.isProvisioned = provisioned;
    return a;
}

TEST(AppStateTest, AccountsRegisterEnabledOnlyProvisionedFirstInStoredOrder) {
    const QList<SIPAccount> stored = {account("m1", true, false), account("p1", true, true),
                                      account("off", false, true), account("m2", true, false),
                                      account("p2", true, true)};
    QStringList order;
    // Stored are m1, p1, off, m2 and p2. The disabled one drops out even though it is provisioned,
    // p1 and p2 move to the front, and each group keeps its stored order.
    for (const auto& a : AppState::accountsToRegister(stored)) order << a.name;
    EXPECT_EQ(order, (QStringList{"p1", "p2", "m1", "m2"}));
}

// The call engine block stops at its first failure, and the rest of the sequence runs anyway.
TEST(AppStateTest, TheEngineBlockStopsAtItsFirstFailure) {
    AppState& state = AppState::shared();
    SettingsManager& store = state.settingsManager();
    // The store belongs to the shared hub, so accounts from other cases would turn up among the
    // registered ones.
    for (const auto& a : store.accounts()) store.deleteAccount(a);
    store.addAccount(account("first", true, false));
    store.addAccount(account("second", true, false));
    store.addAccount(account("third", true, false));
    ASSERT_EQ(store.accounts().size(), 3);

    // The expected values follow from the order of the block: engine, audio, accounts, BLF. When
    // the second account is refused, audio has been applied, the first account stays registered,
    // the third is not tried and BLF is not subscribed.
    struct Case {
        const char* what;
        bool engineFails;
        QString failingAccount;
        QStringList registered;
        bool audioApplied;
        bool blfSubscribed;
    } cases[] = {
        {"all succeed", false, "", {"first", "second", "third"}, true, true},
        {"second refused", false, "second", {"first", "second"}, true, false},
        {"engine fails", true, "", {}, false, false},
    };
    for (const Case& c : cases) {
        QStringList registered;
        bool audio = false, blf = false;
        state.setCallEngine({
            [&]() -> std::expected<void, QString> {
                if (c.engineFails) return std::unexpected(QStringLiteral("no audio"));
                return {};
            },
            [&] { audio = true; },
            [&](const SIPAccount& a) -> std::expected<void, QString> {
                // The name is noted before the refusal, so `registered` lists the attempts. That
                // is why "second" appears in the case where it fails.
                registered << a.name;
                if (a.name == c.failingAccount) return std::unexpected(QStringLiteral("refused"));
                return {};
            },
            [&](const QList<BLFEntry>&) { blf = true; },
            {},  // no watchers of the calls
        });
        LogCapture lines;
        bool done = false;
        state.initialize([&] { done = true; });
        // The callback has to have run by the time `initialize` returns, as nothing here waits for
        // it.
        EXPECT_TRUE(done) << c.what;
        // A failed engine does not leave the hub uninitialised: the failure is logged and the
        // start is completed.
        EXPECT_TRUE(state.isInitialized()) << c.what;
        EXPECT_EQ(registered, c.registered) << c.what;
        EXPECT_EQ(audio, c.audioApplied) << c.what;
        EXPECT_EQ(blf, c.blfSubscribed) << c.what;
        const bool failed = c.engineFails || !c.failingAccount.isEmpty();
        // One failure gives one line, since the block ends there and later steps have no chance to
        // report their own.
        int failures = 0;
        for (const auto& l : lines.lines()) failures += l.startsWith("SIP init failed: ");
        EXPECT_EQ(failures, failed ? 1 : 0) << c.what;
        // The PBX and AMI lines are expected in the failing cases as well, which shows that the
        // sequence went on after the block.
        EXPECT_TRUE(lines.contains("[PBX] Connection mode: disabled")) << c.what;
        EXPECT_TRUE(lines.contains("[AMI] Settings: enabled=false host= port=5038 tls=false")) << c.what;
    }
    // The functions refer to variables of the loop that no longer exist, so the hub must not keep
    // them.
    state.setCallEngine({});
}

// Accounts the store could read only once the keyring answered (after the launch read none)
// are registered then, and only once the engine is up; before that, the init sequence does it.
TEST(AppStateTest, AccountsReadOnceTheKeyCameAreRegisteredWhenTheEngineIsUp) {
    AppState& state = AppState::shared();
    SettingsManager& store = state.settingsManager();
    // The store has to be empty, so that the launch below finds nothing to register and the late
    // signal is what brings the accounts.
    for (const auto& a : store.accounts()) store.deleteAccount(a);
    QStringList registered;
    AppState::CallEngine engine;
    // Just these two functions are set. Audio, BLF and the watchers stay empty, and the init
    // sequence has to run without them.
    engine.initialize = []() -> std::expected<void, QString> { return {}; };
    engine.registerAccount = [&](const SIPAccount& a) -> std::expected<void, QString> {
        registered << a.name;
        return {};
    };
    state.setCallEngine(engine);
    emit store.accountsLoadedLate();  // before the init sequence: it registers them itself
    EXPECT_TRUE(registered.isEmpty());
    state.initialize();
    ASSERT_TRUE(registered.isEmpty()) << "the launch read no accounts";

    store.addAccount(account("late", true, false));
    store.addAccount(account("off", false, false));
    LogCapture lines;
    emit store.accountsLoadedLate();
    // A single "late" shows that adding the account to the store registered nothing by itself and
    // that the signal did it once. The disabled account is left out here as at launch, so the log
    // line counts one.
    EXPECT_EQ(registered, QStringList{"late"});
    EXPECT_TRUE(lines.contains("[App] Accounts read once the key came: registering 1"));
    // `registered` ends with this test, so the engine that refers to it is taken out of the hub.
    state.setCallEngine({});
}

}  // namespace
