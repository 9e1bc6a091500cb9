// The application as users run it: the real talvane-phone process (what scripts/run starts),
// under Xvfb with a private home, session bus and Secret Service (with-keyring.sh), against the
// peers fixture's Kamailio (127.0.0.1:25060) and baresip answerer (201 is bob). alice's account
// is stored the way the settings window stores it; then:
// - a second launch with tel:201 hands the link to the running one, which (with dialling at
//   once allowed) calls bob, and bob answers;
// - SIGTERM in the middle of that call: the BYE reaches bob through Kamailio, the binding is
//   taken back, and the process is gone within 3 s;
// - the same stop with Kamailio frozen still ends within 3 s;
// - a relaunch is one instance: a plain second launch hands over and ends;
// - killed by SIGSEGV, the next launch records the crash and reports it to the portal's
//   stand-in, with the log tail and without a secret;
// - killed after it registered, the next launch withdraws the binding the killed one left, so
//   Kamailio holds one contact of alice's.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "baresip_recordings.hpp"
#include "peer_driver.hpp"

#include "calls/registeredcontacts.hpp"
#include "maintenance/crashreportmanager.hpp"
#include "maintenance/feedbackmanager.hpp"
#include "maintenance/tests/portalstandin.hpp"
#include "settings/store/callhistorystore.hpp"
#include "settings/store/files.hpp"
#include "settings/store/jsonfilestore.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/application.hpp"
#include "state/logfilemanager.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace real_process_e2e_test {

using namespace std::chrono_literals;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

std::string userLocations() {
    std::string error;
    auto out = kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.dump"}, 5s, error);
    return out ? *out : "kamcmd failed: " + error;
}

// How often Kamailio has logged `what` in this run of the fixture.
std::size_t seen(const std::string& what) {
    std::ifstream in(std::string(peersRun()) + "/kamailio.log", std::ios::binary);
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t count = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
    return count;
}

pid_t kamailioPid() {
    std::ifstream in(std::string(peersRun()) + "/kamailio.child");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// The bound of a wait for a launch of the whole program to reach a point (its registration at
// Kamailio, its launch task): above what a loaded machine takes, where one launch beside a
// parallel build took over 20 s to show its window; it only stops a hang.
constexpr auto kLaunchBound = 60s;

// An exit status as Phone::exit gives it (128 + the signal for a process a signal ended).
std::string exitText(int status) {
    if (status > 128) return "ended by signal " + std::to_string(status - 128) + " (" + ::strsignal(status - 128) + ")";
    return "exited with status " + std::to_string(status);
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// One talvane-phone process, started with the test's environment and always reaped.
class Phone {
public:
    explicit Phone(const std::vector<std::string>& args, const char* program = TALVANE_PHONE_PATH) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        if (::posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) pid_ = 0;
    }
    ~Phone() {
        if (pid_ <= 0 || exited_) return;
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, nullptr, 0);
    }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int number) const { ::kill(pid_, number); }
    // Its exit status once it ended within `limit`.
    std::optional<int> exit(std::chrono::milliseconds limit) {
        if (exited_) return status_;
        int status = 0;
        const bool ended = within(limit, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return std::nullopt;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    bool running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }

private:
    pid_t pid_ = 0;
    bool exited_ = false;
    int status_ = 0;
};

// A peer stopped for the object's life (Kamailio with its workers), always let go again.
class Frozen {
public:
    explicit Frozen(pid_t pid) : group_(-pid) {
        if (pid > 1) ::kill(group_, SIGSTOP);
    }
    ~Frozen() {
        if (group_ < -1) ::kill(group_, SIGCONT);
    }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

private:
    pid_t group_;
};

class RealProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peersRun()) << "KELVOR_PEERS_RUN is not set: the end-to-end test runs through ctest's peers "
                                   "fixture (Kamailio and baresip), and fails without them";
        ASSERT_EQ(userLocations().find("kamcmd failed"), std::string::npos) << userLocations();
        // alice as the settings window stores her: the account file and her password in the
        // Secret Service; and links from other programs dial at once.
        SettingsManager store;
        for (const auto& old : store.accounts()) store.deleteAccount(old);
        SIPAccount alice;
        alice.name = QStringLiteral("Alice");
        alice.username = QStringLiteral("alice");
        alice.password = SecretText::fromUtf8("alicepw");
        alice.domain = QStringLiteral("127.0.0.1");
        alice.port = 25060;
        alice.transport = TransportType::udp;
        store.addAccount(alice);
        QSettings().setValue(QStringLiteral("tvp_dialURLsAtOnce"), true);
        QSettings().sync();
        QTest::qWait(1500);  // the password's write to the Secret Service completes
    }

    void TearDown() override { forgetAlicesBindings(); }

    static bool aliceBound() { return userLocations().find("sip:alice@") != std::string::npos; }
    // The addresses of alice's contacts in Kamailio's location table (its AoR line names her
    // without a scheme).
    static std::vector<std::string> alicesContacts() {
        const std::string table = userLocations();
        std::vector<std::string> out;
        for (auto at = table.find("sip:alice@"); at != std::string::npos; at = table.find("sip:alice@", at + 1))
            out.push_back(table.substr(at, table.find_first_of(" \t\r\n\";>", at) - at));
        return out;
    }
    // A stop while the PBX was frozen leaves a binding its un-REGISTER could not take back.
    static void forgetAlicesBindings() {
        std::string error;
        (void)kelvor::interop::run_and_capture(
            {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.rm", "location", "alice"}, 5s,
            error);
    }
};

TEST_F(RealProcess, ATelLinkFromASecondLaunchCallsBobAndSigtermEndsTheCallWithinThreeSeconds) {
    Phone phone({});
    ASSERT_TRUE(phone.started()) << TALVANE_PHONE_PATH;
    ASSERT_TRUE(within(kLaunchBound, aliceBound)) << "alice did not register: " << userLocations();
    ASSERT_TRUE(phone.running());

    const auto recordings = std::filesystem::path(peersRun()) / "baresip" / "rec-answerer";
    within(1100ms, [] { return false; });  // bob names his recordings by the second
    const auto recordedBefore = kelvor::interop::decoded_in(recordings);
    const std::size_t invites = seen("KAMAILIO-SEEN INVITE sip:201@");
    {
        Phone link({"tel:201"});
        ASSERT_TRUE(link.started());
        EXPECT_EQ(link.exit(10s), std::optional(0)) << "the second launch did not hand the link over and end";
    }
    EXPECT_TRUE(within(10s, [&] { return seen("KAMAILIO-SEEN INVITE sip:201@") > invites; }))
        << "the running application sent no INVITE for the link";
    EXPECT_TRUE(within(10s, [&] {
        for (const auto& f : kelvor::interop::decoded_in(recordings))
            if (!recordedBefore.contains(f)) return true;
        return false;
    })) << "bob did not answer (he records every call he answers)";
    ASSERT_TRUE(phone.running());

    // SIGTERM mid-call: a bounded close that says goodbye.
    within(1s, [] { return false; });
    const std::size_t byes = seen("KAMAILIO-SEEN BYE sip:bob");
    const auto stopped = std::chrono::steady_clock::now();
    phone.signal(SIGTERM);
    const auto status = phone.exit(3s);
    EXPECT_TRUE(status.has_value()) << "still running 3 s after SIGTERM";
    // A stop by signal ends cleanly: a crash after the goodbye must not pass for one.
    if (status) {
        EXPECT_EQ(*status, 0) << exitText(*status);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3500ms);
    EXPECT_TRUE(within(2s, [&] { return seen("KAMAILIO-SEEN BYE sip:bob") > byes; })) << "no BYE reached bob";
    EXPECT_TRUE(within(2s, [] { return !aliceBound(); })) << "alice's binding stayed: " << userLocations();

    // The history the next launch reads holds the call, once, answered, with its talk time.
    appstore::AppFolder folder(appfiles::applicationFolder());
    ASSERT_FALSE(folder.prepare());
    CallHistoryStore history(folder);
    history.load();
    const QList<CallHistoryEntry> entries = history.entries();
    ASSERT_EQ(entries.size(), 1) << "the call stopped by the signal is not in the history once";
    EXPECT_EQ(entries.first().remoteAddress, QStringLiteral("201"));
    EXPECT_EQ(entries.first().direction, CallDirection::outgoing);
    EXPECT_TRUE(entries.first().wasAnswered);
    // The second above counts from bob's recording, which starts a moment before the phone
    // marks the call connected: the talk time is near a second, never nothing.
    EXPECT_GT(entries.first().duration, 0.5);
}

TEST_F(RealProcess, SigtermWithThePbxFrozenStillEndsWithinThreeSecondsAndARelaunchIsOneInstance) {
    {
        Phone phone({});
        ASSERT_TRUE(phone.started());
        ASSERT_TRUE(within(kLaunchBound, aliceBound)) << userLocations();
        std::optional<int> status;
        std::chrono::steady_clock::duration took{};
        {
            Frozen pbx(kamailioPid());
            const auto stopped = std::chrono::steady_clock::now();
            phone.signal(SIGTERM);
            status = phone.exit(5s);
            took = std::chrono::steady_clock::now() - stopped;
        }
        EXPECT_TRUE(status.has_value()) << "still running 5 s after SIGTERM with the PBX frozen";
        if (status) {
            EXPECT_EQ(*status, 0) << exitText(*status);
        }
        EXPECT_LT(took, 3500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    forgetAlicesBindings();
    // The relaunch takes the instance; a plain second launch hands over and ends, the first runs on.
    Phone again({});
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(within(kLaunchBound, aliceBound)) << "the relaunch did not register: " << userLocations();
    {
        Phone second({});
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.exit(10s), std::optional(0)) << "a second instance kept running";
    }
    EXPECT_TRUE(again.running());
    again.signal(SIGTERM);
    EXPECT_EQ(again.exit(5s), std::optional(0)) << "did not end cleanly within 5 s of SIGTERM";
    EXPECT_TRUE(within(3s, [] { return !aliceBound(); })) << userLocations();
}

// Runs this thread's events (the portal stand-in's) until `done` holds; bounded.
bool withEvents(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

QString todaysLog() {
    return LogFileManager::logDirectory() + QStringLiteral("/talvane-") +
           QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
}
QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST_F(RealProcess, KilledBySigsegvTheNextLaunchReportsTheCrashToThePortalWithoutASecret) {
    // Detailed logging, and a log that already holds secrets of the kinds the redaction takes.
    SettingsManager store;
    UISettings ui = store.uiSettings();
    ui.logLevel = LogLevel::detailed;
    store.setUiSettings(ui);
    store.saveSettings();
    QDir(CrashReportManager::crashReportsDir()).removeRecursively();
    QFile::remove(CrashReportManager::sentinelPath());
    QFile::remove(FeedbackManager::queueFileURL());
    QDir().mkpath(LogFileManager::logDirectory());
    {
        QFile log(todaysLog());
        ASSERT_TRUE(log.open(QIODevice::Append));
        log.write("[Provision] Link received: talvane-phone://provision?token=E2ETOKENSECRETVALUE42\n"
                  "[Integrations] HubSpot api_key=hubspot-secret-e2e-1234 access_token=pat-e2e-secret-5678\n"
                  "[SIP] Authorization: Digest username=\"alice\", response=\"9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d\"\n"
                  "[Settings] password=alicepw\n");
    }
    const auto pki = maintenancetest::TestPki::make(QStringLiteral(TALVANE_PORTAL_PKI));
    ASSERT_TRUE(pki.ok) << "openssl could not make the portal's test certificates";
    maintenancetest::PortalStandIn portal(pki, TALVANE_PORTAL_PORT);
    ASSERT_TRUE(portal.listening()) << "port " << TALVANE_PORTAL_PORT << " is taken";

    {
        Phone phone({}, TALVANE_PHONE_PORTAL_PATH);
        ASSERT_TRUE(phone.started());
        // Up: the launch has gone past the crash handlers. Killed well within ten seconds of
        // its start, so it does not start itself again.
        ASSERT_TRUE(within(kLaunchBound, [] { return readAll(todaysLog()).contains("[App] Launch: launch task created"); }));
        phone.signal(SIGSEGV);
        EXPECT_EQ(phone.exit(10s), std::optional(128 + SIGSEGV));
    }
    const QString marker = readAll(CrashReportManager::crashReportsDir() + "/signal-crash.marker");
    EXPECT_TRUE(marker.contains("\nsignal: SIGSEGV\nstack:\n")) << marker.toStdString();
    EXPECT_TRUE(portal.requests.isEmpty());
    forgetAlicesBindings();

    Phone next({}, TALVANE_PHONE_PORTAL_PATH);
    ASSERT_TRUE(next.started());
    ASSERT_TRUE(withEvents(60s, [&] { return !portal.requests.isEmpty(); }))
        << "no report reached the portal; the log:\n" << readAll(todaysLog()).right(4000).toStdString();
    const QString log = readAll(todaysLog());
    EXPECT_TRUE(log.contains("[CrashReport] Previous session was killed by SIGSEGV — recorded for automatic reporting."));
    EXPECT_TRUE(withEvents(10s, [] { return readAll(todaysLog()).contains("[CrashReport] Accepted by the server — crash "); }));
    ASSERT_EQ(portal.requests.size(), 1);
    const QByteArray raw = portal.requests.front().body;
    const QJsonObject report = QJsonDocument::fromJson(raw).object();
    EXPECT_EQ(report.value("subject").toString(), "[auto-crash] SIGSEGV");
    EXPECT_EQ(report.value("category").toString(), "crash");
    const QString snippet = report.value("log_snippet").toString();
    EXPECT_TRUE(snippet.startsWith("[Engine] kelvor\n")) << snippet.left(200).toStdString();
    EXPECT_TRUE(snippet.contains("[App] Launch: launch task created"));
    EXPECT_TRUE(snippet.contains("talvane-phone://provision?token=E2ETOKEN…"));
    for (const char* secret : {"E2ETOKENSECRETVALUE42", "hubspot-secret-e2e-1234", "pat-e2e-secret-5678",
                               "9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d", "alicepw"})
        EXPECT_FALSE(raw.contains(secret)) << secret;
    EXPECT_FALSE(QRegularExpression("response=\\\\?\"?[0-9a-f]{32}").match(QString::fromUtf8(raw)).hasMatch());
    next.signal(SIGTERM);
    EXPECT_EQ(next.exit(5s), std::optional(0)) << "did not end cleanly within 5 s of SIGTERM";
}

// A run killed after it registered never takes its binding back, and the next registers from
// another port: without the withdrawal Kamailio would fork alice's calls to the dead Contact too
// until it expired.
TEST_F(RealProcess, KilledAfterRegisteringTheNextLaunchLeavesKamailioOneContactOfAlices) {
    std::vector<std::string> killed;
    {
        Phone phone({});
        ASSERT_TRUE(phone.started());
        ASSERT_TRUE(within(kLaunchBound, aliceBound)) << userLocations();
        killed = alicesContacts();
        ASSERT_EQ(killed.size(), 1u) << userLocations();
        // The registration is noted for the next run as it is answered.
        ASSERT_TRUE(within(5s, [&] {
            return readAll(RegisteredContacts::defaultFile()).contains(QString::fromStdString(killed.front()));
        })) << readAll(RegisteredContacts::defaultFile()).toStdString();
        phone.signal(SIGKILL);
        EXPECT_EQ(phone.exit(10s), std::optional(128 + SIGKILL));
    }
    ASSERT_EQ(alicesContacts(), killed) << "the killed run's binding stands until it expires";

    Phone next({});
    ASSERT_TRUE(next.started());
    const auto moved = [&] {
        const auto now = alicesContacts();
        return std::any_of(now.begin(), now.end(), [&](const std::string& c) { return c != killed.front(); });
    };
    ASSERT_TRUE(within(kLaunchBound, moved)) << "the next launch did not register: " << userLocations();
    // Its REGISTER took the killed run's binding first; nothing brings it back later.
    std::this_thread::sleep_for(1s);
    const auto now = alicesContacts();
    EXPECT_EQ(now.size(), 1u) << userLocations();
    EXPECT_EQ(std::count(now.begin(), now.end(), killed.front()), 0) << userLocations();
    next.signal(SIGTERM);
    EXPECT_EQ(next.exit(5s), std::optional(0)) << "did not end cleanly within 5 s of SIGTERM";
}

TEST_F(RealProcess, ALaunchHandingOverToACopyThatDiesMeanwhileBecomesTheOneInstance) {
    Phone dying({});
    ASSERT_TRUE(dying.started());
    ASSERT_TRUE(within(kLaunchBound, aliceBound)) << userLocations();
    // Frozen, as a crashed copy is while the kernel writes its core: it holds the instance
    // but answers nobody.
    dying.signal(SIGSTOP);
    Phone next({});
    ASSERT_TRUE(next.started());
    std::this_thread::sleep_for(3s);  // the new launch is handing over to the frozen copy
    dying.signal(SIGKILL);
    EXPECT_TRUE(dying.exit(5s).has_value());
    forgetAlicesBindings();
    EXPECT_TRUE(within(kLaunchBound, aliceBound)) << "the new launch did not take over: " << userLocations();
    EXPECT_TRUE(next.running());
    next.signal(SIGTERM);
    EXPECT_EQ(next.exit(5s), std::optional(0)) << "did not end cleanly within 5 s of SIGTERM";
}

// The processes this one has become the parent of because their own parent ended.
std::vector<pid_t> adoptedChildren() {
    std::vector<pid_t> out;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const QString& pid : readAll("/proc/self/task/" + task + "/children").split(' ', Qt::SkipEmptyParts))
            out.push_back(static_cast<pid_t>(pid.toInt()));
    }
    return out;
}

TEST_F(RealProcess, KilledBySigsegvAfterTenSecondsItStartsItselfAgainAndThatLaunchRunsAndReports) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QDir(CrashReportManager::crashReportsDir()).removeRecursively();
    QFile::remove(CrashReportManager::sentinelPath());
    QFile::remove(FeedbackManager::queueFileURL());
    const auto pki = maintenancetest::TestPki::make(QStringLiteral(TALVANE_PORTAL_PKI));
    ASSERT_TRUE(pki.ok);
    maintenancetest::PortalStandIn portal(pki, TALVANE_PORTAL_PORT);
    ASSERT_TRUE(portal.listening()) << "port " << TALVANE_PORTAL_PORT << " is taken";
    {
        Phone phone({}, TALVANE_PHONE_PORTAL_PATH);
        ASSERT_TRUE(phone.started());
        ASSERT_TRUE(within(kLaunchBound, aliceBound)) << userLocations();
        // The relaunch follows only a crash more than ten seconds after the start.
        std::this_thread::sleep_for(11s);
        forgetAlicesBindings();
        phone.signal(SIGSEGV);
        EXPECT_EQ(phone.exit(10s), std::optional(128 + SIGSEGV));
    }
    // Adopted are the relaunched application and whatever the crashed one still had running
    // (a desktop query it had started, on a slow machine): the application is the one child
    // that runs its program.
    const QString program = QFileInfo(QStringLiteral(TALVANE_PHONE_PORTAL_PATH)).canonicalFilePath();
    std::vector<pid_t> relaunches;
    for (const pid_t child : adoptedChildren())
        if (QFileInfo(QString("/proc/%1/exe").arg(child)).symLinkTarget() == program) relaunches.push_back(child);
    ASSERT_EQ(relaunches.size(), 1u) << "the crashed application did not start itself again, or more than once";
    const pid_t relaunched = relaunches.front();
    // It runs as the only instance (the crashed one is gone), registers, and reports the crash.
    EXPECT_TRUE(within(kLaunchBound, aliceBound)) << userLocations();
    EXPECT_TRUE(withEvents(60s, [&] { return !portal.requests.isEmpty(); }));
    EXPECT_EQ(QJsonDocument::fromJson(portal.requests.value(0).body).object().value("subject").toString(),
              "[auto-crash] SIGSEGV");
    ::kill(relaunched, SIGTERM);
    int status = 0;
    const bool ended = within(5s, [&] { return ::waitpid(relaunched, &status, WNOHANG) == relaunched; });
    EXPECT_TRUE(ended) << "the relaunched application did not end on SIGTERM";
    if (ended) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the relaunched application ended by "
                                                                               << (WIFSIGNALED(status) ? "a signal" : "a failure");
    }
    if (!ended) {
        ::kill(relaunched, SIGKILL);
        (void)::waitpid(relaunched, nullptr, 0);
    }
    // The crashed application's leftovers end on their own; none is left a zombie.
    (void)within(5s, [] { return ::waitpid(-1, nullptr, WNOHANG) <= 0 && adoptedChildren().empty(); });
}

}  // namespace real_process_e2e_test

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    Application::nameProcess();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
