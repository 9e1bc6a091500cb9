// Crashes end to end: a program with the crash handlers installed is killed by a signal or
// throws, and its next launch judges what happened; pending reports go out to the portal
// stand-in within their limits.
#include "maintenance/crashreportmanager.hpp"
#include "maintenance/feedbackmanager.hpp"
#include "maintenance/tests/portalstandin.hpp"
#include "settings/tests/support.hpp"
#include "state/logfilemanager.hpp"
#include "state/tests/support.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

namespace {

using maintenancetest::PortalStandIn;
using maintenancetest::TestPki;
using testsupport::within;

struct ChildResult {
    bool crashed = false;
    int code = -1;  // exit code, or the signal when crashed
    QStringList lines;
};

class Crashes : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        qputenv("XDG_STATE_HOME", (home_.path() + "/state").toUtf8());
    }
    void TearDown() override {
        qunsetenv("XDG_STATE_HOME");
        HomeTest::TearDown();
    }

    // Runs the crash child with `args` and this test's home; bounded.
    ChildResult child(const QStringList& args, const QByteArray& mark = "-") {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TVP_CHILD_MARK", QString::fromLatin1(mark));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TALVANE_CRASH_CHILD), args);
        ChildResult r;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(5000);
            ADD_FAILURE() << "the crash child did not end";
            return r;
        }
        r.crashed = p.exitStatus() == QProcess::CrashExit;
        r.code = p.exitCode();
        if (r.crashed) {
            // QProcess does not say which signal; the state folder's starts and files tell the rest.
            r.code = -1;
        }
        r.lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        return r;
    }
    // The judgement of a launch at `now`, its lines.
    QStringList judge(const QDateTime& now = QDateTime::currentDateTimeUtc()) {
        return child({"judge", now.toString(Qt::ISODate)}).lines;
    }
    static QStringList pending() {
        return QDir(CrashReportManager::pendingDir()).entryList({"*.json"}, QDir::Files, QDir::Name);
    }
    static QJsonObject artefact(const QString& name) {
        QFile f(CrashReportManager::pendingDir() + "/" + name);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }
    static QStringList starts() {
        QFile f(CrashReportManager::stateFolder() + "/starts.txt");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                           : QStringList();
    }
    static QString marker() { return CrashReportManager::crashReportsDir() + "/signal-crash.marker"; }
    static int mode(const QString& path) {
        struct stat st{};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }
    static void writeSentinel(const QString& text) {
        QDir().mkpath(CrashReportManager::stateFolder());
        writeAll(CrashReportManager::sentinelPath(), text.toUtf8());
    }
};

// Processes that lose their parent come to this one, so a relaunch can be waited for.
bool becomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// Reaps every orphan the crash left here; their number.
int reapOrphans() {
    int n = 0;
    int status = 0;
    while (::waitpid(-1, &status, 0) > 0) ++n;
    return n;
}

TEST_F(Crashes, ASegfaultLeavesAPrivateMarkerAndTheNextLaunchMakesOneSignalArtefactOfIt) {
    ASSERT_TRUE(becomeSubreaper());
    const ChildResult crashed = child({"segv", "0"});
    EXPECT_TRUE(crashed.crashed);
    // Within the first ten seconds: no relaunch.
    EXPECT_EQ(reapOrphans(), 0);
    EXPECT_EQ(starts(), QStringList({"segv -"}));
    QFile m(marker());
    ASSERT_TRUE(m.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(m.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines[0], "version: 1.2.3");
    EXPECT_TRUE(lines[1].startsWith("os: "));
    EXPECT_EQ(lines[2], "engine: kelvor");
    EXPECT_EQ(lines[3], "signal: SIGSEGV");
    EXPECT_EQ(lines[4], "stack:");
    EXPECT_EQ(mode(marker()), 0600);
    EXPECT_EQ(mode(CrashReportManager::crashReportsDir()), 0700);
    EXPECT_TRUE(pending().isEmpty());

    const QStringList next = judge();
    EXPECT_EQ(next, QStringList({"[CrashReport] Previous session was killed by SIGSEGV — recorded for automatic "
                                 "reporting."}));
    ASSERT_EQ(pending().size(), 1);
    const QJsonObject a = artefact(pending().front());
    EXPECT_EQ(a.value("kind").toString(), "signal");
    EXPECT_EQ(a.value("exception_type").toString(), "SIGSEGV");
    EXPECT_EQ(a.value("message").toString(), "The process was terminated by SIGSEGV.");
    EXPECT_EQ(a.value("app_version").toString(), "1.2.3");
    EXPECT_EQ(a.value("engine").toString(), "kelvor");
    EXPECT_EQ(a.value("platform").toString(), "linux");
    EXPECT_EQ(a.value("stack").toString().split('\n').size(), lines.size() - 5);
    EXPECT_EQ(a.value("fingerprint").toString().size(), 16);
    EXPECT_TRUE(pending().front().endsWith("-" + a.value("fingerprint").toString() + ".json"));
    EXPECT_EQ(mode(CrashReportManager::pendingDir() + "/" + pending().front()), 0600);
    EXPECT_FALSE(QFile::exists(marker()));
    // Explained by the signal: not counted as an unexplained ending.
    EXPECT_FALSE(QFile::exists(CrashReportManager::crashReportsDir() + "/unexplained_endings.log"));
    // The launch that judged ended without removing its sentinel: the third launch counts
    // that, and makes nothing more of the crash.
    const QStringList third = judge();
    ASSERT_EQ(third.size(), 1);
    EXPECT_TRUE(third[0].contains("— 1 such ending(s)"));
    EXPECT_EQ(pending().size(), 1);
}

TEST_F(Crashes, ASegfaultAfterTenSecondsRelaunchesTheProgramWithItsArgumentsAndEnvironment) {
    ASSERT_TRUE(becomeSubreaper());
    const ChildResult crashed = child({"segv", "11"}, "carried-through");
    EXPECT_TRUE(crashed.crashed);
    EXPECT_EQ(reapOrphans(), 1);
    // The relaunch took the same arguments (it came back as "segv") and the same environment.
    EXPECT_EQ(starts(), QStringList({"segv carried-through", "relaunch carried-through"}));
}

// At a second's start the kernel's coarse copy of the time may still give the second before;
// a launch eleven seconds back is relaunched all the same.
TEST_F(Crashes, ASegfaultAsASecondBeginsElevenSecondsInStillRelaunches) {
    ASSERT_TRUE(becomeSubreaper());
    const ChildResult crashed = child({"segv-at-second"}, "edge");
    EXPECT_TRUE(crashed.crashed);
    EXPECT_EQ(reapOrphans(), 1);
    EXPECT_EQ(starts(), QStringList({"segv-at-second edge", "relaunch edge"}));
}

TEST_F(Crashes, AnUncaughtExceptionWritesOneArtefactAtOnceAndNoMarker) {
    LogFileManager::logDirectory();
    QDir().mkpath(LogFileManager::logDirectory());
    writeAll(LogFileManager::logDirectory() + "/talvane-2026-01-01.log", "[Provision] token=abcdefghijkl\nlast\n");
    ASSERT_TRUE(becomeSubreaper());
    const ChildResult crashed = child({"terminate"});
    EXPECT_TRUE(crashed.crashed);
    EXPECT_EQ(reapOrphans(), 0);
    EXPECT_FALSE(QFile::exists(marker()));
    ASSERT_EQ(pending().size(), 1);
    const QJsonObject a = artefact(pending().front());
    EXPECT_EQ(a.value("kind").toString(), "nsexception");
    EXPECT_EQ(a.value("exception_type").toString(), "std::runtime_error");
    EXPECT_EQ(a.value("message").toString(), "the reason");
    EXPECT_FALSE(a.value("stack").toString().isEmpty());
    EXPECT_EQ(a.value("log_tail").toString(), "[Provision] token=abcdefgh…\nlast\n");
    // The next launch finds the sentinel but no marker: no second artefact of the crash.
    judge();
    EXPECT_EQ(pending().size(), 1);
}

TEST_F(Crashes, TheLaunchTellsACrashFromARebootARunningCopyAndEndingsFromOutside) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString justNow = (now.addSecs(-60)).toString(Qt::ISODate);
    auto sentinel = [&](const QString& started) {
        return QString("pid=999999 started=%1 version=0.9 engine=kelvor").arg(started);
    };
    // First launch: nothing to judge.
    EXPECT_TRUE(judge(now).isEmpty());
    EXPECT_TRUE(QFile::exists(CrashReportManager::sentinelPath()));
    EXPECT_EQ(mode(CrashReportManager::sentinelPath()), 0600);

    // The machine booted after the session started: not counted.
    writeSentinel(sentinel("2000-01-01T00:00:00Z"));
    EXPECT_EQ(judge(now), QStringList({"[CrashReport] Previous session ended with the computer (it booted after that "
                                       "session started) — not a crash, not reported. Sentinel: " +
                                       sentinel("2000-01-01T00:00:00Z")}));

    // A copy still running (the same program, alive at the sentinel's process id); it was
    // itself launched after a clean ending.
    QFile::remove(CrashReportManager::sentinelPath());
    QProcess holder;
    holder.start(QStringLiteral(TALVANE_CRASH_CHILD), {"hold"});
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    const QString held = QString::fromUtf8(
        [] {
            QFile f(CrashReportManager::sentinelPath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }());
    EXPECT_TRUE(held.startsWith(QString("pid=%1 ").arg(holder.processId())));
    EXPECT_EQ(judge(now), QStringList({"[CrashReport] The session in the sentinel is still running (another copy of "
                                       "the app) — not a crash, nothing to report. Sentinel: " +
                                       held}));
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(30000));
    // A process that is not this program at that id is no copy.
    QProcess other;
    other.start("cat", {});
    ASSERT_TRUE(other.waitForStarted(30000));
    writeSentinel(QString("pid=%1 started=%2 version=0.9 engine=kelvor").arg(other.processId()).arg(justNow));
    const QStringList notACopy = judge(now);
    other.closeWriteChannel();
    other.waitForFinished(30000);
    ASSERT_EQ(notACopy.size(), 1) << notACopy.join("\n").toStdString();
    EXPECT_TRUE(notACopy[0].startsWith("[CrashReport] Previous session was ended from outside (no signal, same "
                                       "boot) — 1 such ending(s) in the last 7 days; reported from 3."))
        << notACopy[0].toStdString();

    // The second ending from outside, then the third: an artefact.
    writeSentinel(sentinel(justNow));
    EXPECT_TRUE(judge(now).value(0).contains("— 2 such ending(s)"));
    EXPECT_TRUE(pending().isEmpty());
    writeSentinel(sentinel(justNow));
    EXPECT_EQ(judge(now), QStringList({"[CrashReport] Previous session ended UNEXPECTEDLY (no clean shutdown, no "
                                       "exception recorded) — recorded for automatic reporting. Sentinel: " +
                                       sentinel(justNow)}));
    ASSERT_EQ(pending().size(), 1);
    const QJsonObject a = artefact(pending().front());
    EXPECT_EQ(a.value("kind").toString(), "unclean_shutdown");
    EXPECT_EQ(a.value("exception_type").toString(), "UncleanShutdown");
    EXPECT_EQ(a.value("app_version").toString(), "0.9");
    EXPECT_TRUE(a.value("message").toString().contains("— 3 such endings in the last 7 days, this one included."));
    EXPECT_DOUBLE_EQ(a.value("uptime_seconds").toDouble(), 60.0);

    // A week later only endings of the last 7 days count.
    const QDateTime later = now.addDays(7).addSecs(3600);
    writeAll(CrashReportManager::crashReportsDir() + "/unexplained_endings.log",
             (now.toString(Qt::ISODate) + "\n" + later.addDays(-6).toString(Qt::ISODate) + "\nnot a date").toUtf8());
    writeSentinel("pid=999999 version=0.9");  // no start: cannot show a reboot
    EXPECT_TRUE(judge(later).value(0).contains("— 2 such ending(s) in the last 7 days"));
}

// ---- reporting ------------------------------------------------------------------------------

class Reports : public Crashes {
protected:
    static void SetUpTestSuite() {
        pkiDir_ = new QTemporaryDir;
        pki_ = new TestPki(TestPki::make(pkiDir_->path()));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete pkiDir_;
    }
    void SetUp() override {
        Crashes::SetUp();
        ASSERT_TRUE(pki_->ok);
        portal_ = std::make_unique<PortalStandIn>(*pki_);
        FeedbackManager::shared().setPortal(portal_->url(), pki_->authorities());
        clock_.at = QDateTime::currentDateTimeUtc();
        CrashReportManager::shared().setClock(clock_.fn());
    }
    void TearDown() override {
        CrashReportManager::shared().setClock({});
        Crashes::TearDown();
    }

    // One pending artefact whose file was modified `age` seconds ago.
    void artefactOf(const QString& type, qint64 age = 60, const QString& logTail = {}) {
        CrashArtifact a;
        a.kind = "signal";
        a.crashedAt = "2026-03-01T09:00:00Z";
        a.exceptionType = type;
        a.message = "The process was terminated by " + type + ".";
        a.stack = "talvane-phone(crashHere)";
        a.appVersion = "1.2.3";
        a.platform = "linux";
        a.logTail = logTail;
        a.engine = "kelvor";
        a.fingerprint = CrashReportManager::computeFingerprint(type, a.stack, a.appVersion, 5);
        const QStringList before = pending();
        CrashReportManager::shared().writePendingArtifact(a);
        for (const QString& name : pending()) {
            if (before.contains(name)) continue;
            const time_t t = ::time(nullptr) - age;
            struct utimbuf times{t, t};
            ::utime(QFile::encodeName(CrashReportManager::pendingDir() + "/" + name).constData(), &times);
        }
    }
    void process() {
        bool done = false;
        CrashReportManager::shared().processPendingCrashes([&] { done = true; });
        ASSERT_TRUE(within(60000, [&] { return done; }));
    }
    QJsonObject body(int i) const { return QJsonDocument::fromJson(portal_->requests.value(i).body).object(); }
    CrashLedgerEntry entry(const QString& type) const {
        const auto ledger = CrashReportManager::shared().loadLedger();
        const auto it = ledger.find(CrashReportManager::computeFingerprint(type, "talvane-phone(crashHere)", "1.2.3", 5));
        return it == ledger.end() ? CrashLedgerEntry{} : it->second;
    }

    static QTemporaryDir* pkiDir_;
    static TestPki* pki_;
    std::unique_ptr<PortalStandIn> portal_;
    statetest::HandClock clock_;
};
QTemporaryDir* Reports::pkiDir_ = nullptr;
TestPki* Reports::pki_ = nullptr;

TEST_F(Reports, AtMostTwoGoOutPerLaunchOldestFirstAndTheRestWait) {
    artefactOf("SIGSEGV", 400);
    artefactOf("SIGBUS", 300);
    artefactOf("SIGFPE", 200);
    artefactOf("SIGILL", 100);
    artefactOf("SIGTRAP", 15 * 86400);  // older than 14 days: never sent
    process();
    ASSERT_EQ(portal_->requests.size(), 2);
    EXPECT_EQ(body(0).value("subject").toString(), "[auto-crash] SIGSEGV");
    EXPECT_EQ(body(1).value("subject").toString(), "[auto-crash] SIGBUS");
    EXPECT_EQ(body(0).value("category").toString(), "crash");
    EXPECT_EQ(body(0).value("severity").toString(), "critical");
    EXPECT_EQ(pending().size(), 2);
    EXPECT_TRUE(log_.contains("[CrashReport] Per-launch cap of 2 report(s) reached — the rest stay on disk for the "
                              "next start."));
    EXPECT_TRUE(log_.anyStartsWith("[CrashReport] Discarding ") &&
                log_.lines().filter("older than 14 days and never sent.").size() == 1);
    // The next launch sends the other two.
    portal_->requests.clear();
    process();
    EXPECT_EQ(portal_->requests.size(), 2);
    EXPECT_TRUE(pending().isEmpty());
}

TEST_F(Reports, ARepeatWithin24HoursIsCountedNotSentAndAFingerprintGoesOutThreeTimesAtMost) {
    artefactOf("SIGSEGV", 200);
    artefactOf("SIGSEGV", 100);
    process();
    EXPECT_EQ(portal_->requests.size(), 1);
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(log_.lines().filter("was already reported 0.0h ago — counted locally (1 since), not reported again "
                                  "within 24h.").size(),
              1);
    CrashLedgerEntry e = entry("SIGSEGV");
    EXPECT_EQ(e.sentCount, 1);
    EXPECT_EQ(e.suppressedCount, 1);
    EXPECT_EQ(e.totalCount, 2);

    clock_.advance(23 * 3600);
    artefactOf("SIGSEGV");
    process();
    EXPECT_EQ(portal_->requests.size(), 1);
    clock_.advance(2 * 3600);  // 25 h after the send
    artefactOf("SIGSEGV");
    process();
    ASSERT_EQ(portal_->requests.size(), 2);
    EXPECT_TRUE(body(1).value("body").toString().contains(
        "Occurrence:   #4 of this exact crash on this machine (2 occurred since the last report)"));
    EXPECT_EQ(entry("SIGSEGV").suppressedCount, 0);

    clock_.advance(25 * 3600);
    artefactOf("SIGSEGV");
    process();
    EXPECT_EQ(portal_->requests.size(), 3);
    clock_.advance(25 * 3600);
    artefactOf("SIGSEGV");
    process();
    EXPECT_EQ(portal_->requests.size(), 3);  // sent three times: never again
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(log_.lines().filter("already reported 3x for v1.2.3 — not reporting again (seen 6x in total on this "
                                  "machine).").size(),
              1);
}

// Two real crashes at the same place: glibc's frames carry the run's load addresses, which
// must not reach the fingerprint, or no repeat is ever recognised.
TEST_F(Reports, TwoRealCrashesAtOnePlaceShareAFingerprintAndTheSecondIsHeldBack) {
    ASSERT_TRUE(becomeSubreaper());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(child({"segv", "0"}).crashed);
        EXPECT_EQ(reapOrphans(), 0);
        judge();
    }
    const QStringList files = pending();
    ASSERT_EQ(files.size(), 2);
    const QJsonObject first = artefact(files[0]), second = artefact(files[1]);
    EXPECT_EQ(first.value("kind").toString(), "signal");
    EXPECT_TRUE(first.value("stack").toString().contains("[0x")) << first.value("stack").toString().toStdString();
    EXPECT_EQ(first.value("fingerprint").toString(), second.value("fingerprint").toString());
    process();
    EXPECT_EQ(portal_->requests.size(), 1);
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(log_.lines().filter("not reported again within 24h.").size(), 1);
}

TEST_F(Reports, ARefusedReportStaysForThreeAttemptsAndARateLimitStopsTheRun) {
    artefactOf("SIGABRT", 200);
    portal_->otherwise = {500, "{}", false};
    process();
    process();
    ASSERT_EQ(pending().size(), 1);
    EXPECT_EQ(artefact(pending().front()).value("attempts").toInt(), 2);
    EXPECT_TRUE(log_.contains(
        QString("[CrashReport] Server refused the report (serverError) — crash %1 stays on disk (attempt 2/3).")
            .arg(CrashReportManager::computeFingerprint("SIGABRT", "talvane-phone(crashHere)", "1.2.3", 5))));
    process();
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(portal_->requests.size(), 3);
    EXPECT_EQ(log_.lines().filter("times (serverError) — giving up on it.").size(), 1);

    // A rate limit ends the run at once; both stay.
    artefactOf("SIGBUS", 200);
    artefactOf("SIGFPE", 100);
    portal_->requests.clear();
    portal_->otherwise = {429, R"({"retry_after":60})", false};
    process();
    EXPECT_EQ(portal_->requests.size(), 1);
    EXPECT_EQ(pending().size(), 2);
    // The portal unreachable: handed to the offline queue and counted as sent.
    portal_->otherwise = {0, {}, true};
    portal_->requests.clear();
    process();
    EXPECT_EQ(portal_->requests.size(), 2);
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(FeedbackManager::loadQueue().size(), 2);
    EXPECT_EQ(entry("SIGBUS").sentCount, 1);
}

TEST_F(Reports, TheReportCarriesItsLogRedactedBehindTheEngineLineAndNoSecret) {
    artefactOf("SIGSEGV", 100,
               "[SIP] REGISTER 200\nAuthorization: Digest username=\"100\", response=\"0123456789abcdef0123456789abcdef\"\n"
               "[Provision] talvane-phone://provision?token=SECRETSECRETSECRET\npassword=hunter2\n");
    process();
    ASSERT_EQ(portal_->requests.size(), 1);
    const QByteArray raw = portal_->requests.front().body;
    for (const char* secret : {"0123456789abcdef0123456789abcdef", "SECRETSECRETSECRET", "hunter2"})
        EXPECT_FALSE(raw.contains(secret)) << secret;
    const QJsonObject b = body(0);
    EXPECT_TRUE(b.value("log_snippet").toString().startsWith("[Engine] kelvor\n[SIP] REGISTER 200\n"));
    EXPECT_TRUE(b.value("body").toString().contains("Kind:         fatal signal (process terminated)\n"));
    EXPECT_TRUE(b.value("body").toString().contains("Engine:       engine=kelvor\n"));
    EXPECT_FALSE(b.value("machine_id").toString().isEmpty());
}

}  // namespace
