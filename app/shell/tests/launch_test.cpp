// The real application, started as users start it: the launch in its order, one instance per
// user with the hand-over of a later launch's URL, and the end on SIGTERM.
#include "shell/tests/support.hpp"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <csignal>

namespace {

using shelltest::within;

// One started program, its output gathered as lines; stopped by its own PID at the end.
class Started {
public:
    explicit Started(const QString& program, QStringList arguments, const QString& home,
                     const QStringList& extraEnvironment = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_STATE_HOME", home + "/state");
        env.insert("XDG_RUNTIME_DIR", home + "/run");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        for (const QString& e : extraEnvironment) env.insert(e.section('=', 0, 0), e.section('=', 1));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(program, arguments);
    }
    ~Started() {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
            process_.waitForFinished(3000);
        }
    }
    QStringList lines() {
        output_ += process_.readAll();
        return QString::fromUtf8(output_).split('\n', Qt::SkipEmptyParts);
    }
    bool waitForLine(const QString& line, int ms) {
        return within(ms, [&] { return lines().contains(line); });
    }
    bool waitForEnd(int ms) {
        return within(ms, [&] { return process_.state() == QProcess::NotRunning; });
    }
    void signal(int signo) { ::kill(static_cast<pid_t>(process_.processId()), signo); }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QByteArray output_;
};

// How long a test waits for a launch to come up before it calls it hung. No figure of the
// program's: a launch of the whole application on a loaded machine (two shared cores, other
// tests beside it) takes what it takes, and the waits end on the launch's own lines.
constexpr int kLaunchGuardMs = 60000;

const QString kInitComplete =
    QString::fromUtf8("[Provision] App init complete — URL/pending-token consume is now safe to run.");

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        ASSERT_TRUE(QDir().mkpath(home_.path() + "/run"));
        QFile::setPermissions(home_.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QTemporaryDir home_;
};

TEST_F(LaunchTest, ARealLaunchLogsItsStepsInOrderAndEndsOnSigtermWithinThreeSeconds) {
    Started app(TALVANE_PHONE_BINARY, {}, home_.path());
    ASSERT_TRUE(app.waitForLine(kInitComplete, kLaunchGuardMs)) << app.lines().join('\n').toStdString();
    const QStringList expected = {
        "[App] Launch: log capture off",
        "[App] Launch: Talvane Phone version " TALVANE_VERSION,
        "[App] Launch: launch task created",
        "[App] Launch: signal handlers installed (SIGTERM, SIGINT)",
        "[App] Launch: URL handler ready (tel, sip, callto, talvane, talvane-phone)",
        "[Network] Monitor started",
        "[App] Application state created",
        "[Usage] Manager started (daily aggregate telemetry)",
        "[Presence] Startup — connecting",
        "[PBX] Connection mode: disabled",
        kInitComplete,
    };
    const QStringList lines = app.lines();
    qsizetype at = -1;
    for (const QString& step : expected) {
        const qsizetype found = lines.indexOf(step, at + 1);
        EXPECT_GT(found, at) << "out of order or missing: " << step.toStdString();
        if (found > at) at = found;
    }
    // The settings store reads what is stored once, when the launch makes it.
    EXPECT_EQ(lines.count("[Settings] loadSettings() called"), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression("\\[Mesvani\\] (Loaded SMS settings|No saved SMS settings)")).size(), 1);
    QElapsedTimer clock;
    clock.start();
    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForEnd(3000)) << "still running 3 s after SIGTERM";
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0);
    EXPECT_TRUE(app.lines().contains("[Signal] SIGTERM received - emergency hangup"));
}

// Nothing slow runs before the window's first frame: the presence channel (TLS, a name look-up
// and a socket) first connects from the launch task, once the frame is painted, and the
// network watch's first look, which is no change, does not connect it a second time.
TEST_F(LaunchTest, ThePresenceChannelConnectsOnceAndOnlyAfterTheFirstFrame) {
    Started app(TALVANE_PHONE_BINARY, {}, home_.path());
    ASSERT_TRUE(app.waitForLine(kInitComplete, kLaunchGuardMs)) << app.lines().join('\n').toStdString();
    ASSERT_TRUE(app.waitForLine("[App] First frame painted", kLaunchGuardMs)) << app.lines().join('\n').toStdString();
    const QStringList lines = app.lines();
    const qsizetype painted = lines.indexOf("[App] First frame painted");
    qsizetype firstConnect = -1;
    for (qsizetype i = 0; i < lines.size() && firstConnect < 0; ++i)
        if (lines[i].startsWith("[Presence] Connecting to ")) firstConnect = i;
    ASSERT_GE(firstConnect, 0) << lines.join('\n').toStdString();
    EXPECT_GT(firstConnect, painted) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter("[Presence] ensureConnected").size(), 0) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.count("[Presence] Startup — connecting"), 1);
}

// The session's sentinel lives exactly as long as the session: a clean end removes it, a kill
// leaves it, and the next launch counts that ending.
TEST_F(LaunchTest, AStopOnSigtermIsNoCrashButAKilledSessionIsCountedAtTheNextLaunch) {
    const QString sentinel = home_.path() + "/state/TalvanePhone/session.lock";
    {
        Started app(TALVANE_PHONE_BINARY, {}, home_.path());
        ASSERT_TRUE(app.waitForLine(kInitComplete, kLaunchGuardMs)) << app.lines().join('\n').toStdString();
        QFile f(sentinel);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(text.startsWith(QString("pid=%1 started=").arg(app.process().processId()))) << text.toStdString();
        EXPECT_TRUE(text.endsWith(" version=" TALVANE_VERSION " engine=kelvor")) << text.toStdString();
        app.signal(SIGTERM);
        ASSERT_TRUE(app.waitForEnd(3000));
        EXPECT_FALSE(QFile::exists(sentinel));
    }
    {
        Started app(TALVANE_PHONE_BINARY, {}, home_.path());
        ASSERT_TRUE(app.waitForLine(kInitComplete, kLaunchGuardMs));
        EXPECT_TRUE(app.lines().filter("[CrashReport]").isEmpty()) << app.lines().join('\n').toStdString();
        app.signal(SIGKILL);
        ASSERT_TRUE(app.waitForEnd(3000));
        EXPECT_TRUE(QFile::exists(sentinel));
    }
    Started app(TALVANE_PHONE_BINARY, {}, home_.path());
    ASSERT_TRUE(app.waitForLine(kInitComplete, kLaunchGuardMs));
    EXPECT_EQ(app.lines().filter("[CrashReport] Previous session was ended from outside (no signal, same boot) — 1 "
                                 "such ending(s) in the last 7 days; reported from 3. Sentinel: pid=").size(),
              1)
        << app.lines().join('\n').toStdString();
    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForEnd(3000));
}

// The contacts service is part of the launch, over the user's address book, before the
// application state is reported made; nothing says it was skipped.
TEST_F(LaunchTest, TheLaunchMakesTheContactsServiceOverTheAddressBook) {
    const QString folder = home_.path() + "/data/TalvanePhone";
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile book(folder + "/address_book.json");
    ASSERT_TRUE(book.open(QIODevice::WriteOnly));
    book.write(R"([{"id":"b1","name":"Local Bob","phoneNumbers":["201"],"emails":[]},
                   {"id":"c1","name":"Carol","phoneNumbers":["202"],"emails":[]}])");
    book.close();
    Started app(TALVANE_PHONE_BINARY, {}, home_.path());
    ASSERT_TRUE(app.waitForLine(kInitComplete, kLaunchGuardMs)) << app.lines().join('\n').toStdString();
    const QStringList lines = app.lines();
    const qsizetype made = lines.indexOf(QStringLiteral("[App] Contacts manager created: 2 local contacts"));
    EXPECT_GE(made, 0) << lines.join('\n').toStdString();
    EXPECT_LT(made, lines.indexOf(QStringLiteral("[App] Application state created")));
    EXPECT_FALSE(lines.contains(QStringLiteral("[App] Contacts manager is not part of this build — skipped")));
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitForEnd(3000));
}

// The messaging gateway client is made with the launch; with no messaging settings stored it
// stays idle.
TEST_F(LaunchTest, TheLaunchMakesTheMessagingClientIdleWithoutSettings) {
    Started app(TALVANE_PHONE_BINARY, {}, home_.path());
    ASSERT_TRUE(app.waitForLine(kInitComplete, kLaunchGuardMs)) << app.lines().join('\n').toStdString();
    const QStringList lines = app.lines();
    const qsizetype made = lines.indexOf(QStringLiteral("[App] Messaging gateway client created"));
    EXPECT_GE(made, 0) << lines.join('\n').toStdString();
    EXPECT_LT(made, lines.indexOf(QStringLiteral("[App] Application state created")));
    EXPECT_FALSE(lines.contains(QStringLiteral("[App] Messaging gateway client is not part of this build — skipped")));
    EXPECT_TRUE(lines.filter(QStringLiteral("[Mesvani] Polling started")).isEmpty());
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitForEnd(3000));
}

TEST_F(LaunchTest, WithDetailedLoggingTheLaunchGoesToAPrivateDayFile) {
    const QString folder = home_.path() + "/data/TalvanePhone";
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile settings(folder + "/settings.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"uiSettings":{"logLevel":"detailed"}})");
    settings.close();
    Started app(TALVANE_PHONE_BINARY, {}, home_.path());
    const QString log = folder + "/logs/talvane-" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
    const auto logText = [&] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    ASSERT_TRUE(within(kLaunchGuardMs, [&] { return logText().contains(kInitComplete); })) << app.lines().join('\n').toStdString();
    EXPECT_TRUE(logText().contains("[Log] Detailed logging started at "));
    EXPECT_TRUE(logText().contains("[App] Launch: log capture on"));
    EXPECT_FALSE(app.lines().contains(kInitComplete));  // standard output went to the file
    EXPECT_EQ(QFile::permissions(log) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(QFile::permissions(folder + "/logs") & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForEnd(3000));
    EXPECT_TRUE(logText().contains("[Signal] SIGTERM received - emergency hangup"));
}

TEST_F(LaunchTest, ASecondLaunchHandsItsUrlToTheRunningOneAndEnds) {
    Started first(TALVANE_PHONE_BINARY, {}, home_.path());
    ASSERT_TRUE(first.waitForLine(kInitComplete, kLaunchGuardMs));
    Started second(TALVANE_PHONE_BINARY, {"tel:201"}, home_.path());
    ASSERT_TRUE(second.waitForEnd(10000));
    EXPECT_EQ(second.process().exitCode(), 0) << second.lines().join('\n').toStdString();
    EXPECT_FALSE(second.lines().contains("[App] Launch: launch task created"));  // never started its own
    EXPECT_TRUE(first.waitForLine("[AppDelegate] URL Scheme received: tel", 5000));
    EXPECT_TRUE(first.waitForLine("[AppDelegate] Click-to-call number in the dial field: 201", 5000));
    first.signal(SIGINT);
    ASSERT_TRUE(first.waitForEnd(3000));
    EXPECT_TRUE(first.lines().contains("[Signal] SIGINT received - emergency hangup"));
}

// Launches at the same moment, and a launch right after an instance was killed: always one.
TEST_F(LaunchTest, LaunchesTogetherGiveOneInstanceAndAKilledOneLeavesNoStaleLock) {
    {
        Started a(TALVANE_PHONE_BINARY, {}, home_.path());
        Started b(TALVANE_PHONE_BINARY, {}, home_.path());
        Started c(TALVANE_PHONE_BINARY, {}, home_.path());
        Started* all[] = {&a, &b, &c};
        ASSERT_TRUE(within(kLaunchGuardMs, [&] {
            int ended = 0, ready = 0;
            for (Started* s : all) {
                ended += s->process().state() == QProcess::NotRunning;
                ready += s->lines().contains(kInitComplete);
            }
            return ended == 2 && ready == 1;
        })) << [&] {
            std::string out;
            for (Started* s : all)
                out += (s->process().state() == QProcess::NotRunning ? "--- ended " + std::to_string(s->process().exitCode())
                                                                     : std::string("--- running")) +
                       "\n" + s->lines().join('\n').toStdString() + "\n";
            return out;
        }();
        for (Started* s : all)
            if (s->process().state() == QProcess::NotRunning) {
                EXPECT_EQ(s->process().exitCode(), 0) << s->lines().join('\n').toStdString();
            }
        for (Started* s : all)
            if (s->process().state() != QProcess::NotRunning) s->signal(SIGKILL);  // no clean-up at all
        for (Started* s : all) ASSERT_TRUE(s->waitForEnd(3000));
    }
    Started again(TALVANE_PHONE_BINARY, {}, home_.path());
    EXPECT_TRUE(again.waitForLine(kInitComplete, kLaunchGuardMs)) << again.lines().join('\n').toStdString();
    again.signal(SIGTERM);
    EXPECT_TRUE(again.waitForEnd(3000));
}

// A provisioning link given with the launch arrives before the state is ready: it is kept in
// a private file and asked about once, after initialisation. Its token is in no output line.
TEST_F(LaunchTest, AnEarlyProvisioningLinkGivesOnePrivatePendingFileAndOneDialog) {
    const QString token = "LAUNCHTOKEN0123456789";
    Started app(TALVANE_PHONE_BINARY, {"talvane-phone://provision?token=" + token}, home_.path());
    ASSERT_TRUE(app.waitForLine("[Provision] Asking the user before the provisioning link is applied", kLaunchGuardMs))
        << app.lines().join('\n').toStdString();
    const QString file = home_.path() + "/data/TalvanePhone/pending_provision.token";
    ASSERT_TRUE(QFile::exists(file));
    EXPECT_EQ(QFile::permissions(file) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_TRUE(QFile(file).open(QIODevice::ReadOnly));
    const QStringList lines = app.lines();
    const auto at = [&](const QString& prefix) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(prefix)) return i;
        return qsizetype(-1);
    };
    const qsizetype kept = at(QString::fromUtf8("[Provision] App not yet fully initialized"));
    const qsizetype found = at("[Provision] pending_provision.token found at startup");
    EXPECT_GE(kept, 0);
    EXPECT_GT(found, kept);
    EXPECT_GT(at(kInitComplete), kept);
    // The portal's queued commands come first (here the portal cannot be reached: the wait's bound).
    const qsizetype waited = at("[Presence] Pending commands not settled after 10s — consume goes ahead");
    EXPECT_GT(waited, found);
    EXPECT_LT(waited, at("[Provision] Asking the user before the provisioning link is applied"));
    EXPECT_EQ(lines.count("[Provision] Asking the user before the provisioning link is applied"), 1);
    for (const QString& line : lines) EXPECT_FALSE(line.contains(token.left(6))) << line.toStdString();
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitForEnd(3000));
}

// The forced exit bounds a stop whatever holds it up: an engine that never finishes stopping,
// or a main thread that never gets to the signal at all. Either way the end is no crash: the
// session's sentinel is gone.
TEST_F(LaunchTest, AStopThatNeverFinishesIsCutAtThreeSeconds) {
    struct Case {
        const char* name;
        QStringList environment;
        QString readyLine;
    } cases[] = {
        {"the engine never stops", {}, kInitComplete},
        {"the main thread is stuck", {"TVP_STALL_MAIN=1"}, QStringLiteral("[Test] main thread stalled")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started app(SHELL_TEST_APP, {}, home_.path(), c.environment);
        ASSERT_TRUE(app.waitForLine(c.readyLine, kLaunchGuardMs)) << app.lines().join('\n').toStdString();
        const QString sentinel = home_.path() + "/state/TalvanePhone/session.lock";
        ASSERT_TRUE(QFile::exists(sentinel));
        QElapsedTimer clock;
        clock.start();
        app.signal(SIGTERM);
        ASSERT_TRUE(app.waitForEnd(4500)) << "the forced exit did not come";
        EXPECT_GE(clock.elapsed(), 2000);  // it was the bound, not the stop, that ended it
        EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.process().exitCode(), 0);
        EXPECT_TRUE(app.lines().contains("[Signal] SIGTERM received - emergency hangup"))
            << app.lines().join('\n').toStdString();
        EXPECT_FALSE(QFile::exists(sentinel)) << "the next launch would take the stop for a crash";
    }
}

// The relaunch helper (this same program in its helper mode) waits for this process to end,
// then starts the program again: one new process, once the old one is gone. It runs the program
// by its path with no shell, so a folder named with blanks, quotes and "$(...)" is only a name.
TEST_F(LaunchTest, ARelaunchStartsTheProgramAgainOnceThisProcessHasEnded) {
    struct Case {
        const char* name;
        QString folder;  // where a copy of the program runs from; empty: where it was built
    } cases[] = {
        {"as built", {}},
        {"a hostile folder", home_.path() + "/it's \"my\" $(touch pwned) `touch pwned2`; dir & more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString program = SHELL_TEST_APP;
        if (!c.folder.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(c.folder));
            program = c.folder + "/talvane test app";
            QFile::remove(program);
            ASSERT_TRUE(QFile::copy(SHELL_TEST_APP, program));
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        const QString marker = home_.path() + "/relaunch-marker-" + QString::number(&c - cases);
        Started app(program, {}, home_.path(), {"TVP_RELAUNCH_MARKER=" + marker});
        ASSERT_TRUE(app.waitForEnd(kLaunchGuardMs));
        EXPECT_EQ(app.process().exitCode(), 0);
        const auto pids = [&] {
            QFile f(marker);
            return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                               : QStringList();
        };
        EXPECT_TRUE(app.lines().contains(QStringLiteral("[App] Relaunching ") + program)) << app.lines().join('\n').toStdString();
        ASSERT_TRUE(within(15000, [&] { return pids().size() == 2; })) << pids().join(' ').toStdString();
        const QStringList started = pids();
        EXPECT_NE(started[0], started[1]);
        within(500, [] { return false; });
        EXPECT_EQ(pids().size(), 2);  // one new process, not more
        const pid_t second = static_cast<pid_t>(started[1].toLongLong());
        ASSERT_GT(second, 1);
        // The program itself came back, from its own folder; nothing in the name was run.
        EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(second)).symLinkTarget(), QFileInfo(program).canonicalFilePath());
        for (const QString& where : {home_.path(), QDir::currentPath(), c.folder}) {
            EXPECT_FALSE(QFile::exists(where + "/pwned"));
            EXPECT_FALSE(QFile::exists(where + "/pwned2"));
        }
        // The relaunched process is this test's to end: by its id.
        ::kill(second, SIGTERM);
        // Gone, or a zombie its new parent has not reaped yet.
        const auto running = [second] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(second));
            if (!stat.open(QIODevice::ReadOnly)) return false;
            const QByteArray text = stat.readAll();
            const qsizetype close = text.lastIndexOf(')');
            return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z';
        };
        EXPECT_TRUE(within(4000, [&] { return !running(); }));
    }
}

}  // namespace
