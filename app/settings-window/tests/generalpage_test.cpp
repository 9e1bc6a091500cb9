// The General page, the update and feedback dialogs and the label editor, driven through their
// view-models and their views: what each control stores, registers and hands on, against the
// real settings store, the real log capture, a stand-in xdg-mime on PATH and the portal
// stand-in of the maintenance tests.
#include "support.hpp"

#include "maintenance/feedbackmanager.hpp"
#include "maintenance/tests/portalstandin.hpp"
#include "pbx/labelmapping.hpp"
#include "settings-window/feedbackdialogmodel.hpp"
#include "settings-window/generalpagemodel.hpp"
#include "settings-window/labeleditormodel.hpp"
#include "settings-window/relativedate.hpp"
#include "settings-window/settingswindowmodel.hpp"
#include "settings-window/testing/fakeupdatesource.hpp"
#include "settings-window/updatedialogmodel.hpp"
#include "settings-window/updatemanagersource.hpp"
#include "maintenance/updatemanager.hpp"
#include "settings/log.hpp"
#include "settings/store/defaultcallapp.hpp"
#include "defaultapp/schemehandlers.hpp"
#include "state/logfilemanager.hpp"
#include "testing/refusingport.hpp"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTcpServer>
#include <QStandardPaths>

#include <sys/stat.h>

namespace generaltest {

using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

// Collects log lines for as long as the object lives and puts the earlier sink back when it goes.
// Captures may nest, as the failed-check test does with one per row inside the fixture's own; they
// have to end in reverse order for the right sink to come back. The inner sink does not pass lines
// on, so the outer capture misses what is logged meanwhile.
class Lines {
public:
    Lines() {
        // The sink holds a plain pointer to this object, so the object must stay where it is; the
        // mutex member already rules out copying and moving. The lock lets a line arrive from
        // another thread while the test reads.
        previous_ = tvplog::setSink([this](const QString& line) {
            QMutexLocker lock(&mutex_);
            lines_.push_back(line);
        });
    }
    ~Lines() { tvplog::setSink(std::move(previous_)); }
    // Hands out a copy taken under the lock, so callers can loop or join without holding it. Lines
    // logged afterwards do not show up in a copy already taken.
    QStringList all() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }
    bool contains(const QString& line) const { return all().contains(line); }
    bool anyStartsWith(const QString& prefix) const {
        // The loop runs over one copy, which lives until the loop ends. The lock is free again
        // before the first comparison, so a line logged meanwhile does not block.
        for (const auto& l : all())
            if (l.startsWith(prefix)) return true;
        return false;
    }

private:
    mutable QMutex mutex_;
    QStringList lines_;
    tvplog::Sink previous_;
};

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because a fatal gtest assertion can be used only in such a function. A failure here
// leaves just this helper, and the calling test goes on. The bytes are flushed when the QFile goes
// out of scope, so a child process started next sees them whole.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// xdg-mime as the desktop has it: answers "query default" from a state folder, records
// "default" there, and writes each argument list, one argument a line.
// The schemes are asked about side by side: each call is recorded in one append, after it
// has done its work, so records never interleave and a counted record has had its effect.
constexpr const char* kFakeXdgMime = R"(#!/bin/sh
f="$FAKE_XDG_STATE/${3#x-scheme-handler/}"
case "$1" in
  query) status=0; [ -f "$f" ] && cat "$f" ;;
  default) status=0; printf '%s\n' "$2" > "$f" ;;
  *) status=2 ;;
esac
record=$(mktemp "$FAKE_XDG_STATE/record.XXXXXX")
printf '%s\n' "$@" --- > "$record"
cat "$record" >> "$FAKE_XDG_STATE/calls"
rm -f "$record"
exit $status
)";

// Wires one page to the store, the SIP manager and the window model that carries the
// administrator's locks, and replaces its ways out to the desktop with recorders. As members, the
// page and the log capture exist before SetUp and outlast TearDown, so lines logged during either
// are captured too.
class GeneralTest : public swtest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The recordings folder is kept in QSettings, apart from the settings store's file. It is
        // cleared before the page is wired, since an override left behind would break the tests
        // that expect the default folder.
        QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone")).remove(GeneralPageModel::kRecordingsKey);
        page_.setSettings(store_.get());
        page_.setSip(&sip_);
        page_.setWindow(&window_);
        opened_.clear();
        // Records the folder instead of opening a file manager. The opener is shared by the whole
        // process rather than held by the page; opened_ keeps the paths in the order asked, so a
        // test can compare the list as a whole.
        GeneralPageModel::folderOpener() = [this](const QUrl& url) { opened_ << url.toLocalFile(); };
        // Stands in for the restart of the application, which would end the test run. The attempt
        // is counted before the result is given, so a relaunch that fails counts too; clearing
        // relaunchWorks_ sends the page down its failure path.
        GeneralPageModel::relaunchHook() = [this] {
            ++relaunches_;
            return relaunchWorks_;
        };
        // An empty factory is how a build without the previous engine looks to the page, and it is
        // the starting point of these tests. The factory is process-wide, so it is put back in
        // TearDown as well.
        SIPManager::setFactory(SIPEngine::pjsip, {});
    }
    void TearDown() override {
        // The hook holds a pointer to this fixture and would outlive it, so it is dropped before
        // the fixture is taken apart.
        GeneralPageModel::relaunchHook() = {};
        SIPManager::setFactory(SIPEngine::pjsip, {});
        StoreTest::TearDown();
    }
    // What the settings file holds under uiSettings, as read from disk.
    QJsonObject storedUi() const {
        // Going through the file shows that a change was saved and not merely held in memory. A
        // file that is missing or does not parse gives an empty object, whose values read as false
        // or as an empty string.
        return QJsonDocument::fromJson(readAll(store_->settingsURL())).object().value("uiSettings").toObject();
    }
    static void havePreviousEngine() {
        // What makes the engine available is that a factory is set at all; this one returns null.
        // That is enough here because the relaunch is replaced, so no test gets as far as running
        // the engine.
        SIPManager::setFactory(SIPEngine::pjsip, [] { return std::unique_ptr<SIPManager>(); });
    }

    SettingsWindowModel window_;
    GeneralPageModel page_;
    Lines log_;
    QStringList opened_;
    int relaunches_ = 0;
    bool relaunchWorks_ = true;
};

// ---------------------------------------------------------------- Startup, call links

TEST_F(GeneralTest, StartupSwitchesSaveThenRegisterTheAutostartEntryAndClaimTheCallLinks) {
    const QString entry = home_.path() + "/config/autostart/talvane-phone.desktop";
    page_.setLaunchAtLogin(true);
    EXPECT_TRUE(storedUi().value("launchAtLogin").toBool()) << "not saved";
    const QByteArray text = readAll(entry);
    // The line break is part of the expected text, so the value has to end right after the
    // program's path: an argument added behind it would fail here.
    EXPECT_TRUE(text.contains("Exec=" + QCoreApplication::applicationFilePath().toUtf8() + "\n")) << text.constData();
    EXPECT_TRUE(text.contains("Type=Application\n"));
    page_.setLaunchAtLogin(false);
    EXPECT_FALSE(storedUi().value("launchAtLogin").toBool());
    // Turning the switch off takes the autostart entry away altogether, rather than leaving a file
    // marked as disabled.
    EXPECT_FALSE(QFile::exists(entry));

    // Another writer (a policy, provisioning) gets the same save and registration.
    UISettings ui = store_->uiSettings();
    // This change goes straight to the store and past the page, so the entry appears only if
    // registration hangs on the store's setter. It also leaves the setting on, which the locked
    // step below needs in order to show that nothing moved.
    ui.launchAtLogin = true;
    store_->setUiSettings(ui);
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(storedUi().value("launchAtLogin").toBool());

    // Locked by the administrator: the switch changes nothing.
    window_.setLockedNames({"app.launch_at_login"});
    // The lock is set on the window model, which the page was given in SetUp. The call goes to the
    // page's method directly, so the refusal has to come from the model and not from a disabled
    // control.
    page_.setLaunchAtLogin(false);
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(page_.launchAtLogin());
}

TEST_F(GeneralTest, TheCallLinkSwitchSetsTheDesktopDefaultsForTelCalltoAndSipOnlyWhenTurnedOn) {
    const QString bin = home_.path() + "/bin", state = home_.path() + "/xdg-state";
    QDir().mkpath(bin);
    QDir().mkpath(state);
    writeAll(bin + "/xdg-mime", kFakeXdgMime);
    // The file was written without the execute bit, and the program is started directly, so the
    // bit has to be added first.
    QFile::setPermissions(bin + "/xdg-mime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ':' + path);
    qputenv("FAKE_XDG_STATE", state.toUtf8());
    auto& handlers = DefaultCallAppManager::handlers();
    // The handlers object is shared, so it is pointed at a bare program name, looked up on PATH,
    // and at an applications folder under the test's home. Otherwise the desktop entry would go to
    // another folder than the one read at the end.
    handlers.setXdgMimeProgram("xdg-mime");
    handlers.setApplicationsFolder(home_.path() + "/data/applications");
    const auto calls = [&] { return QString::fromUtf8(readAll(state + "/calls")); };

    ASSERT_TRUE(page_.setAsDefaultCallApp());  // on by default
    page_.setSetAsDefaultCallApp(false);
    EXPECT_FALSE(storedUi().value("setAsDefaultCallApp").toBool());
    // The condition is never true, so this simply waits the full 300 ms. A program started in the
    // background gets time to leave its record; looking at once would pass even if a call were on
    // its way.
    swtest::within(300, [] { return false; });
    EXPECT_EQ(calls(), "") << "turning it off changes no registration";

    // Another application already holds sip, while tel and callto have no default yet. The run
    // below therefore covers both replacing a foreign default and setting the first one.
    writeAll(state + "/sip", "org.example.Softphone.desktop\n");
    page_.setSetAsDefaultCallApp(true);
    EXPECT_TRUE(storedUi().value("setAsDefaultCallApp").toBool());
    // A record ends in one "---" line, and three schemes with one query and one default apiece
    // make 6. Waiting for the exact count also means no scheme's work is still under way when the
    // state files are read.
    ASSERT_TRUE(swtest::within(10000, [&] { return calls().count("---") == 6; })) << calls().toStdString();
    // The path goes back only after the last record is in, since the program and the tools in its
    // script are looked up through it while they run.
    qputenv("PATH", path);
    for (const char* scheme : {"tel", "callto", "sip"}) {
        SCOPED_TRACE(scheme);
        // Compares a whole run of arguments, one a line up to the closing mark. For tel that is
        // "query", "default", "x-scheme-handler/tel" and "---", so an extra argument at the end
        // would fail.
        EXPECT_TRUE(calls().contains(QStringLiteral("query\ndefault\nx-scheme-handler/%1\n---\n").arg(scheme)));
        EXPECT_TRUE(calls().contains(QStringLiteral("default\ncom.talvane.phone.desktop\nx-scheme-handler/%1\n---\n").arg(scheme)));
        EXPECT_EQ(readAll(state + '/' + scheme), "com.talvane.phone.desktop\n");
    }
    // The default is set by the desktop entry's file name, so an entry of that name has to stand
    // in the applications folder and declare the schemes it takes.
    EXPECT_TRUE(readAll(home_.path() + "/data/applications/com.talvane.phone.desktop").contains("MimeType=x-scheme-handler/tel;"));
}

// ---------------------------------------------------------------- voice engine

TEST_F(GeneralTest, TheEngineSwitchConfirmsThenStoresLogsAndRelaunchesAndCancelStoresNothing) {
    // Called after the page was wired in SetUp, so the toggle becomes available only if the page
    // asks for the factory at the time of use rather than remembering the answer.
    havePreviousEngine();
    // A snapshot of the whole support folder, compared after the cancel, catches a write to any
    // file there and not just to the engine setting.
    const auto before = swtest::snapshot_of(store_->appSupportURL());
    EXPECT_FALSE(page_.engineToggleOn());
    ASSERT_TRUE(page_.engineToggleEnabled());
    page_.switchEngine(true);
    // switchEngine only sets a pending choice and opens the alert. The toggle shows that pending
    // choice until cancelRestart drops it or restartNow stores it.
    EXPECT_TRUE(page_.engineToggleOn()) << "the toggle shows the pending engine";
    EXPECT_TRUE(page_.showSipEngineRestart());
    page_.cancelRestart();
    EXPECT_FALSE(page_.engineToggleOn());
    EXPECT_EQ(swtest::snapshot_of(store_->appSupportURL()), before);
    EXPECT_EQ(relaunches_, 0);

    page_.switchEngine(true);
    page_.restartNow();
    // The engine is chosen at start, so the choice has to be on disk for the relaunched process to
    // find it. Reading the file here rather than the store checks just that.
    EXPECT_EQ(storedUi().value("voiceEngine").toString(), "pjsip");
    EXPECT_TRUE(log_.contains(QString::fromUtf8("[Engine] Switching to pjsip at the next start \u2014 restarting")));
    EXPECT_EQ(relaunches_, 1);
    EXPECT_FALSE(page_.showRelaunchFailed());

    // Back to Kelvor; a relaunch that cannot start says so and keeps the stored choice.
    relaunchWorks_ = false;
    // The direction is reversed so that a stored "kelvor" can be told from the "pjsip" of the step
    // before. After the failed relaunch the choice stays on disk, ready for whenever the
    // application next starts.
    page_.switchEngine(false);
    page_.restartNow();
    EXPECT_EQ(storedUi().value("voiceEngine").toString(), "kelvor");
    EXPECT_TRUE(page_.showRelaunchFailed());
}

TEST_F(GeneralTest, RestartNowWithACallRingingOrActiveStoresNothing) {
    havePreviousEngine();
    ActiveCall call;
    call.id = "c1";
    call.remoteAddress = "sip:201@pbx.test";
    struct Case {
        const char* name;
        bool incoming;
    } cases[] = {{"a call rings while the alert is open", true}, {"a call is placed while the alert is open", false}};
    // The alert is opened while the line is free, and the call comes afterwards. A check made only
    // when the switch is flipped would miss it, so restartNow has to look at the calls again
    // itself. Both kinds of call are cleared first, so the second case does not inherit the
    // ringing call of the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sip_.setIncomingCall(std::nullopt);
        sip_.setActiveCalls({});
        page_.switchEngine(true);
        ASSERT_TRUE(page_.showSipEngineRestart());
        // Taken after the switch was flipped, so the comparison below covers restartNow alone.
        const auto before = swtest::snapshot_of(store_->appSupportURL());
        if (c.incoming) sip_.setIncomingCall(call);
        else sip_.setActiveCalls({call});
        EXPECT_TRUE(page_.hasCallInProgress());
        EXPECT_FALSE(page_.engineToggleEnabled());
        EXPECT_TRUE(page_.engineHelp().endsWith(" Finish your calls to switch."));
        page_.restartNow();
        EXPECT_EQ(swtest::snapshot_of(store_->appSupportURL()), before);
        EXPECT_EQ(relaunches_, 0);
        EXPECT_FALSE(log_.anyStartsWith("[Engine] Switching"));
        // The refusal also drops the pending choice and closes the alert. Nothing is left waiting
        // to switch engines when the call ends; the user has to flip the switch again.
        EXPECT_FALSE(page_.engineToggleOn()) << "the toggle shows the stored engine again";
        EXPECT_FALSE(page_.showSipEngineRestart());
    }
}

TEST_F(GeneralTest, WithoutThePreviousEngineInThisBuildTheSwitchShowsTheEngineThatRuns) {
    // SetUp left the factory empty and this test does not call havePreviousEngine, so the page
    // sees a build with one engine.
    EXPECT_FALSE(page_.engineToggleEnabled());
    EXPECT_TRUE(page_.engineHelp().contains("not included in this version"));
    // A disabled control could not send this. Calling the model directly shows that it refuses by
    // itself and opens no alert for an engine it cannot start.
    page_.switchEngine(true);
    EXPECT_FALSE(page_.showSipEngineRestart());
    EXPECT_FALSE(page_.engineToggleOn());

    // A stored choice of it (an earlier version's, or the administrator's policy) does not run
    // here: the switch shows the engine that does, and the stored choice is left as it is.
    ASSERT_EQ(sipEngineRunning(), SIPEngine::kelvor);
    // The settings are read, changed in one field and written back as a whole, so the other fields
    // keep their values. This bypasses the page, as a policy or an earlier installation would.
    UISettings ui = store_->uiSettings();
    ui.sipEngine = SIPEngine::pjsip;
    store_->setUiSettings(ui);
    (void)store_->saveSettings();
    EXPECT_FALSE(page_.engineToggleOn()) << "the switch claims the engine this build does not have";
    EXPECT_FALSE(page_.engineToggleEnabled());
    // Asking for the engine that already runs needs no restart, so no alert opens and nothing is
    // stored. Were it treated as a real switch, the stored "pjsip" would be replaced by "kelvor".
    page_.switchEngine(false);
    EXPECT_FALSE(page_.showSipEngineRestart());
    EXPECT_EQ(storedUi().value("voiceEngine").toString(), "pjsip");
}

// ---------------------------------------------------------------- logs

TEST_F(GeneralTest, LevelChangesStartAndStopCaptureAndTurnTheTraceOnOnlyForCallTraffic) {
    // Ties the capture to the log level before the first step; the steps themselves only pick a
    // level on the page and expect the capture to follow.
    LogFileManager::followLogLevel();
    QStringList traces;
    // The hook is process-wide and writes into a local list, so it must be removed before the test
    // returns; the reset of the neighbours further down does that.
    SettingsManager::neighbours().setSipTrace = [&](bool on) { traces << (on ? "on" : "off"); };
    // Index 2 is "trace", 1 is "detailed" and 0 is "minimal". Going from 2 to 1 shows the trace
    // stopping while the capture runs on; going to 0 stops the capture as well. The last step
    // returns to 2 so that a log file is open for the permission checks after the loop.
    struct Step {
        int index;
        bool capturing;
        const char* trace;
        bool warning;
    } steps[] = {{2, true, "on", true}, {1, true, "off", false}, {0, false, "off", false}, {2, true, "on", true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.index);
        page_.setLogLevelIndex(s.index);
        EXPECT_EQ(LogFileManager::shared().isLogging(), s.capturing);
        EXPECT_EQ(traces.last(), s.trace);
        EXPECT_EQ(page_.showTraceWarning(), s.warning);
        EXPECT_EQ(storedUi().value("logLevel").toString(), page_.logLevelIndex() == 2 ? "trace" : page_.logLevelIndex() == 1 ? "detailed" : "minimal");
    }
    // The day's file is the user's alone, in a folder only the user can enter.
    const QString file = LogFileManager::shared().currentFile();
    ASSERT_FALSE(file.isEmpty());
    struct stat st{};
    // The mode also holds the file type, so it is masked to the permission bits: a regular file
    // with octal mode 0100600 gives 0600, and the folder's 040700 gives 0700. The path is encoded
    // as the file system's bytes because stat takes no QString.
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(LogFileManager::logDirectory()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    page_.setLogLevelIndex(0);
    EXPECT_FALSE(LogFileManager::shared().isLogging());
    SettingsManager::neighbours() = {};

    // Locked: the picker changes nothing.
    window_.setLockedNames({"app.log_level"});
    // The level stands at 0 from the step above, so a lock that failed to hold would show as 1.
    page_.setLogLevelIndex(1);
    EXPECT_EQ(page_.logLevelIndex(), 0);
}

TEST_F(GeneralTest, TheLogPathOpensOnlyAnExistingFolderAndTheButtonMakesItFirst) {
    // The folder is removed first because the two ways of opening it differ only when it is
    // missing: the link does nothing, the button creates it.
    QDir(LogFileManager::logDirectory()).removeRecursively();
    page_.openLogFolderLink();
    EXPECT_TRUE(opened_.isEmpty());
    page_.openLogFolder();
    EXPECT_TRUE(QFileInfo(LogFileManager::logDirectory()).isDir());
    // Comparing the whole list, with its single entry, also confirms that the link before it
    // opened nothing.
    EXPECT_EQ(opened_, QStringList{LogFileManager::logDirectory()});
}

// ---------------------------------------------------------------- recordings

TEST_F(GeneralTest, TheRecordingsFieldStoresWhatIsCommittedAndTheDefaultAsNothing) {
    const QString fallback = GeneralPageModel::defaultRecordingsPath();
    EXPECT_EQ(page_.recordingsPathInput(), fallback) << "with nothing stored the field shows the default";
    // A row gives the text typed, the override then stored and the text the field shows after the
    // commit. Blanks and line breaks at the ends are cut, so "  /srv/calls/rec \n" is stored as
    // "/srv/calls/rec". Text that is then empty, or equal to the default, is stored as "", which
    // keeps such users on the default.
    struct Case {
        QString typed;
        QString stored;  // the override; "" is the default folder
        QString shown;
    } cases[] = {
        {"  /srv/calls/rec \n", "/srv/calls/rec", "/srv/calls/rec"},
        {"", "", fallback},
        {"   ", "", fallback},
        {fallback, "", fallback},
        {"~/rec", "~/rec", "~/rec"},  // used as typed: no tilde expansion
        {"relative/rec", "relative/rec", "relative/rec"},
        {fallback + "/", fallback + "/", fallback + "/"},  // equal as text only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Setting the text only fills the field; the commit that follows, as when Return is
        // pressed, is what trims and stores it.
        page_.setRecordingsPathInput(c.typed);
        page_.commitRecordingsPath();
        EXPECT_EQ(page_.recordingsDirOverride(), c.stored);
        EXPECT_EQ(page_.recordingsPathInput(), c.shown);
        // Call control reads the same key for the next recording.
        EXPECT_EQ(SIPManager::recordingsDirectory().toLocalFile(), c.stored.isEmpty() ? fallback : c.stored);
    }
    // Typing without Return stores nothing; the panel's choice stores at once; Reset forgets.
    page_.setRecordingsPathInput("/somewhere/else");
    // The last row left the default path with a trailing slash as the override. Finding it
    // unchanged shows that the typed text did not get through.
    EXPECT_EQ(page_.recordingsDirOverride(), fallback + "/");
    // An empty URL is what a cancelled folder panel gives, and it must not be taken as a wish to
    // go back to the default.
    page_.recordingsFolderChosen(QUrl());
    EXPECT_EQ(page_.recordingsDirOverride(), fallback + "/");
    page_.recordingsFolderChosen(QUrl::fromLocalFile(home_.path() + "/picked"));
    EXPECT_EQ(page_.recordingsDirOverride(), home_.path() + "/picked");
    // Nothing has created the picked folder so far, so its existence after this call shows that
    // the page makes it before opening it.
    page_.openRecordingsFolder();
    EXPECT_TRUE(QFileInfo(home_.path() + "/picked").isDir());
    EXPECT_EQ(opened_.last(), home_.path() + "/picked");
    // The default picked in the panel follows the same rule as the default typed in the field: it
    // is stored as no override.
    page_.recordingsFolderChosen(QUrl::fromLocalFile(fallback));
    EXPECT_EQ(page_.recordingsDirOverride(), "");
    // Puts an override back first, because the step before left none and the reset would have
    // nothing to forget.
    page_.recordingsFolderChosen(QUrl::fromLocalFile(home_.path() + "/picked"));
    page_.resetRecordingsFolder();
    EXPECT_EQ(page_.recordingsDirOverride(), "");
    EXPECT_EQ(page_.recordingsPathInput(), fallback);
}

// ---------------------------------------------------------------- export

QJsonArray readCsv(const QByteArray& csv) {
    // Reads the export with Python's csv module, so an independent parser decides where cells
    // begin and end. The result is an array of rows, each an array of strings; if Python is
    // missing, fails to start or takes too long it is empty, which the caller's row count then
    // catches.
    const QString python = QStandardPaths::findExecutable("python3");
    if (python.isEmpty()) return {};
    QProcess reader;
    reader.start(python, {"-c", "import csv, io, json, sys\n"
                                "rows = list(csv.reader(io.StringIO(sys.stdin.read(), newline='')))\n"
                                "print(json.dumps(rows))\n"});
    if (!reader.waitForStarted(10000)) return {};
    reader.write(csv);
    // The script reads its input to the end, so the channel has to be closed; without that it
    // would wait for more and the run would end in the timeout.
    reader.closeWriteChannel();
    if (!reader.waitForFinished(30000)) return {};
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).array();
}

TEST_F(GeneralTest, TheExportWritesEveryNameAsOneCellWithFormulasDefused) {
    // Checked up front because readCsv gives an empty array without Python, which further down
    // would look like a broken export.
    if (QStandardPaths::findExecutable("python3").isEmpty()) GTEST_SKIP() << "python3 is not installed";
    const QString file = home_.path() + "/export.csv";
    // An empty history: the header alone, and the count says 0.
    EXPECT_EQ(page_.historyCountText(), "0 entries");
    page_.prepareExport();
    ASSERT_TRUE(page_.exportTo(QUrl::fromLocalFile(file)));
    EXPECT_EQ(readAll(file), "Date,Time,Direction,Number,Name,Duration (s),Answered\n");
    EXPECT_TRUE(log_.contains("[Export] Call history written to " + file));

    // The first pair is what the history holds, the second what a reader should get back. A comma
    // in a name becomes a semicolon, so "Smith, John" reads "Smith; John". A cell that could start
    // a formula gets an apostrophe in front: the number "-2+3" becomes "'-2+3", while
    // "+40211234567", a plus and digits, stays a plain phone number.
    struct Row {
        QString number, name;
        QString number_cell, name_cell;  // as a spreadsheet reads them back
    } rows[] = {
        {"100", "Smith, John", "100", "Smith; John"},
        {"101", "two\nlines", "101", "two\nlines"},
        {"102", "=HYPERLINK(\"http://evil.test\",\"x\")", "102", "'=HYPERLINK(\"http://evil.test\";\"x\")"},
        {"103", "The \"Boss\"", "103", "The \"Boss\""},
        {"+40211234567", "@SUM(A1)", "+40211234567", "'@SUM(A1)"},
        {"-2+3", "+cmd|' /C calc'!A0", "'-2+3", "'+cmd|' /C calc'!A0"},
    };
    // Added from the last row to the first because the export lists the newest call first; the
    // file's rows then stand in the order of the table and can be compared by index.
    for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) {
        CallHistoryEntry e;
        e.remoteAddress = it->number;
        e.displayName = it->name;
        store_->addToHistory(e, false);
    }
    EXPECT_EQ(page_.historyCountText(), "6 entries");
    page_.prepareExport();
    ASSERT_TRUE(page_.exportTo(QUrl::fromLocalFile(file)));
    const QJsonArray parsed = readCsv(readAll(file));
    // One header and six calls make 7 rows. The name with a line break in it would add a row if it
    // were not quoted, so the count checks that too. It is fatal because the loop below indexes by
    // it.
    ASSERT_EQ(parsed.size(), 1 + static_cast<int>(std::size(rows)));
    EXPECT_EQ(parsed[0].toArray().size(), 7);
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
        const QJsonArray r = parsed[i + 1].toArray();
        SCOPED_TRACE(rows[i].name.toStdString());
        ASSERT_EQ(r.size(), 7);
        // Columns count from 0 in the header's order: Date, Time, Direction, then Number at 3 and
        // Name at 4.
        EXPECT_EQ(r[3].toString(), rows[i].number_cell);
        EXPECT_EQ(r[4].toString(), rows[i].name_cell);
    }

    // A cancelled panel writes and logs nothing.
    const QByteArray kept = readAll(file);
    // The number of log lines is kept because a cancel and a failed export both return false. A
    // cancel must leave the log as it was, where a failure adds a line.
    const int lines = log_.all().size();
    page_.prepareExport();
    EXPECT_FALSE(page_.exportTo(QUrl()));
    EXPECT_EQ(readAll(file), kept);
    EXPECT_EQ(log_.all().size(), lines);
}

// The panels' answers as Qt's own file panels give them: a file URL, or (a name typed into
// the non-native save panel) a path with no scheme; anything else names no file here.
TEST_F(GeneralTest, PanelAnswersAreReadAsLocalPathsAndTheExportSaysWhereItWentOrWhyNot) {
    // A typed name has been through QUrl's parser, which takes "#" as the start of a fragment and
    // "%20" as a blank. "/home/u/calls #2?.csv" is thus split into the path "/home/u/calls " and
    // the fragment "2?.csv", and has to be put together again. A relative name or a web address
    // gives an empty path.
    const struct {
        QUrl url;
        QString path;
    } answers[] = {
        {QUrl::fromLocalFile("/home/u/Documents/a b.csv"), "/home/u/Documents/a b.csv"},
        {QUrl("/home/u/Documents/typed.csv"), "/home/u/Documents/typed.csv"},
        {QUrl("/home/u/Documents/a b%20c.csv"), "/home/u/Documents/a b c.csv"},
        {QUrl("/home/u/calls #2?.csv"), "/home/u/calls #2?.csv"},
        {QUrl("typed.csv"), ""},
        {QUrl("https://example.test/x.csv"), ""},
        {QUrl(), ""},
    };
    for (const auto& a : answers) EXPECT_EQ(GeneralPageModel::localPathOf(a.url), a.path) << a.url.toString().toStdString();

    CallHistoryEntry e;
    e.remoteAddress = "201";
    e.displayName = "Bob";
    store_->addToHistory(e, false);
    EXPECT_TRUE(page_.exportMessage().isEmpty());
    // A name typed into the panel arrives without a scheme, and is written where it names.
    const QString typed = home_.path() + "/typed name.csv";
    page_.prepareExport();
    // Built from the bare string and not with fromLocalFile, so the URL has no scheme, just as the
    // panel delivers a typed name.
    ASSERT_TRUE(page_.exportTo(QUrl(typed)));
    EXPECT_TRUE(readAll(typed).startsWith("Date,Time,Direction,Number,Name,Duration (s),Answered\n"));
    EXPECT_TRUE(log_.contains("[Export] Call history written to " + typed));
    // The count in the message is written in the singular for one call; the history here holds
    // exactly one.
    EXPECT_EQ(page_.exportMessage(), "Exported 1 call to " + typed);
    EXPECT_FALSE(page_.exportFailed());
    // A place no file can be written (a file stands where its folder would): the page says
    // why, and so does the log.
    const QString blocked = home_.path() + "/not-a-folder";
    // A regular file in the place of a folder blocks the write for any user. A folder without
    // write permission would not stop a test run as root.
    writeAll(blocked, "x");
    page_.prepareExport();
    EXPECT_FALSE(page_.exportTo(QUrl::fromLocalFile(blocked + "/x.csv")));
    EXPECT_TRUE(page_.exportFailed());
    // Compared only up to the colon, because the reason behind it comes with the failure and is
    // not fixed by this test.
    EXPECT_TRUE(page_.exportMessage().startsWith("The call history was not exported to " + blocked + "/x.csv: "))
        << page_.exportMessage().toStdString();
    EXPECT_TRUE(log_.anyStartsWith("[Export] Failed: "));
    // An answer that names no file here is a failure the page shows, not a silent nothing.
    page_.prepareExport();
    // A relative name gives an empty local path, and so does the empty URL of a cancelled panel.
    // The export therefore has to tell the two apart by the URL: the empty one is a silent cancel,
    // this one an error to show.
    EXPECT_FALSE(page_.exportTo(QUrl("relative.csv")));
    EXPECT_TRUE(page_.exportFailed());

    // The folder panel's answer without a scheme is the folder chosen too.
    page_.recordingsFolderChosen(QUrl(home_.path() + "/chosen"));
    EXPECT_EQ(page_.recordingsDirOverride(), home_.path() + "/chosen");
    // The panel opens where the recordings go, or at the nearest folder that exists.
    EXPECT_EQ(page_.recordingsPanelFolder(), QUrl::fromLocalFile(home_.path()));
    ASSERT_TRUE(QDir().mkpath(home_.path() + "/chosen"));
    EXPECT_EQ(page_.recordingsPanelFolder(), QUrl::fromLocalFile(home_.path() + "/chosen"));
}

// The non-native save panel joins whatever is typed to its folder: a full path typed there is
// written where it names, "~/" from the home folder, and a name or a path below the folder
// stays in the folder. Where the answer does not come from the folder, it stands.
TEST_F(GeneralTest, AFullPathOrAHomePathTypedIntoTheSavePanelIsWrittenWhereItNames) {
    CallHistoryEntry e;
    e.remoteAddress = "201";
    store_->addToHistory(e, false);
    const QString folder = home_.path() + "/panel/kr";
    const QString elsewhere = home_.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(folder + "/sub"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The panel puts its folder and a slash before whatever was typed, so a typed "/x/out.csv"
    // arrives as "folder//x/out.csv". With the folder and one slash taken off, a rest that starts
    // with "/" or "~/" is a path of its own. In "a~/b.csv" the tilde is not at the start, so the
    // name stays below the folder. An answer from outside the folder, or with no folder known, is
    // taken as it is.
    const struct {
        QString answer;  // the panel's selected file
        QString folder;  // its current folder
        QString written;
    } cases[] = {
        {folder + "/" + elsewhere + "/out-abs.csv", folder, elsewhere + "/out-abs.csv"},
        {folder + "/" + elsewhere + "/out-abs.csv", folder + "/", elsewhere + "/out-abs.csv"},
        {folder + "/~/out-home.csv", folder, home_.path() + "/out-home.csv"},
        {folder + "/name.csv", folder, folder + "/name.csv"},
        {folder + "/sub/name.csv", folder, folder + "/sub/name.csv"},
        {folder + "/a~/b.csv", folder, folder + "/a~/b.csv"},
        {elsewhere + "/native.csv", folder, elsewhere + "/native.csv"},
        {folder + "/no-folder.csv", QString(), folder + "/no-folder.csv"},
    };
    // The folder has to be there beforehand because an export into a missing folder fails, as the
    // last step of this test shows.
    ASSERT_TRUE(QDir().mkpath(folder + "/a~"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        // The first two rows write the same file. Without the removal, what the first one left
        // would satisfy the check of the second.
        QFile::remove(c.written);
        page_.prepareExport();
        // An empty folder in the table stands for a panel whose current folder is not known,
        // passed on as an empty URL.
        ASSERT_TRUE(page_.exportTo(QUrl::fromLocalFile(c.answer), c.folder.isEmpty() ? QUrl() : QUrl::fromLocalFile(c.folder)))
            << page_.exportMessage().toStdString();
        EXPECT_TRUE(readAll(c.written).startsWith("Date,Time,Direction,Number,Name,Duration (s),Answered\n"));
        EXPECT_EQ(page_.exportMessage(), "Exported 1 call to " + c.written);
    }
    // A typed full path into a folder that is not there fails naming that path, not the join.
    page_.prepareExport();
    // The joined path lies inside the panel's folder, which exists; the typed one points into a
    // folder that does not. The message has to name the path the user typed.
    EXPECT_FALSE(page_.exportTo(QUrl::fromLocalFile(folder + "/" + home_.path() + "/none/x.csv"), QUrl::fromLocalFile(folder)));
    EXPECT_TRUE(page_.exportMessage().startsWith("The call history was not exported to " + home_.path() + "/none/x.csv: "))
        << page_.exportMessage().toStdString();
}

// ---------------------------------------------------------------- updates

TEST_F(GeneralTest, TheUpdatesBoxFollowsTheServiceState) {
    FakeUpdateSource source;
    page_.setUpdates(&source);
    const QDateTime now = QDateTime::fromString("2026-03-02T12:00:00Z", Qt::ISODate);
    // The clock is fixed so that "5 min. ago" depends on the table alone and not on how long the
    // test takes.
    page_.setNow([now] { return now; });
    using Note = UpdateSource::ReleaseNote;
    // Read together, the rows give an order of precedence for the status line: a running check
    // comes first, then a standing offer, then the last error, and "App is up to date" only when
    // none of these holds. The percentage is cut and not rounded, so 0.999 shows as 99% and 100%
    // appears only when the download is complete.
    struct Case {
        const char* name;
        std::function<void(FakeUpdateSource::State&)> set;
        QString status, includes, lastChecked, action, percent;
        bool checkEnabled;
    } cases[] = {
        {"never checked", [](auto&) {}, "App is up to date", "", "", "check", "0%", true},
        {"checking", [](auto& s) { s.isChecking = true; }, "Checking for updates...", "", "", "check", "0%", false},
        {"checked 5 minutes ago", [now](auto& s) { s.lastCheckedAt = now.addSecs(-300); },
         "App is up to date", "", "Last checked: 5 min. ago", "check", "0%", true},
        {"one version offered",
         [](auto& s) { s.updateAvailable = true; s.latestVersion = "2.4.0"; s.releaseNotesByVersion = {Note{"2.4.0", "x"}}; },
         "New version available: 2.4.0", "", "", "update", "0%", true},
        {"two versions, a downgrade",
         [](auto& s) {
             // A downgrade changes the wording of the status but not the button, which stays
             // "update". The two release notes are what brings up the line about the changes of 2
             // versions; with a single note it stays empty.
             s.updateAvailable = true; s.latestVersion = "2.3.1"; s.updateAction = "downgrade";
             s.releaseNotesByVersion = {Note{"2.3.1", "a"}, Note{"2.3.0", "b"}};
         },
         "Downgrade required: 2.3.1", QString::fromUtf8("Includes the changes of 2 versions \u2014 all listed in the update window."),
         "", "update", "0%", true},
        {"downloading", [](auto& s) { s.updateAvailable = true; s.latestVersion = "2.4.0"; s.isDownloading = true; s.downloadProgress = 0.999; },
         "New version available: 2.4.0", "", "", "downloading", "99%", true},
        {"applying", [](auto& s) { s.updateAvailable = true; s.latestVersion = "2.4.0"; s.isApplying = true; s.downloadProgress = 1.0; },
         "New version available: 2.4.0", "", "", "applying", "100%", true},
        // A check that failed found nothing out: never "up to date", whenever the last answer came.
        {"the last check failed", [now](auto& s) { s.checkError = "The update server could not be reached."; s.lastCheckedAt = now.addSecs(-7200); },
         "Could not check for updates. The update server could not be reached.", "", "Last checked: 2 hr. ago", "check", "0%", true},
        {"checking again after a failure", [](auto& s) { s.checkError = "x"; s.isChecking = true; },
         "Checking for updates...", "", "", "check", "0%", false},
        {"an offer stands, then a check fails", [](auto& s) { s.updateAvailable = true; s.latestVersion = "2.4.0"; s.checkError = "x"; },
         "New version available: 2.4.0", "", "", "update", "0%", true},
        // A build that is not installed checks nothing: nothing reads as the answer of a check.
        {"not an installed build", [](auto& s) { s.checksForUpdates = false; },
         "Updates are checked only in an installed build of Talvane Phone.", "", "", "check", "0%", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state starts from its defaults for each row, so a flag set by one does not reach the
        // next. Changing the fields alone tells the page nothing; publish announces the new state.
        source.state = {};
        c.set(source.state);
        source.publish();
        EXPECT_EQ(page_.statusText(), c.status);
        EXPECT_EQ(page_.includesText(), c.includes);
        EXPECT_EQ(page_.lastCheckedLine(), c.lastChecked);
        EXPECT_EQ(page_.actionKind(), c.action);
        EXPECT_EQ(page_.downloadPercentText(), c.percent);
        EXPECT_EQ(page_.checkEnabled(), c.checkEnabled);
    }
    // The buttons and the pickers ask the service; a locked channel stays as it is.
    source.state = {};
    source.publish();
    page_.checkForUpdates();
    page_.pickChannel(1);
    EXPECT_TRUE(page_.showTestingNote());
    page_.switchAutoUpdate(false);
    EXPECT_FALSE(page_.autoUpdate());
    window_.setLockedNames({"updates.channel", "updates.auto_update"});
    // These two calls come after the lock and ask for the opposite of the current values, so a
    // request that slipped through would add an entry to the list compared below.
    page_.pickChannel(0);
    page_.switchAutoUpdate(true);
    EXPECT_EQ(page_.channelIndex(), 1);
    // The exact list shows three requests from five calls: the locked channel and the locked
    // switch sent nothing. A check started by the button is marked as forced, and the choices are
    // marked as the user's.
    EXPECT_EQ(source.requests, (QStringList{"checkForUpdates forced", "setChannel testing user", "setAutoUpdate off user"}));
    // Emptied so that the check below sees only what is asked after the build stopped checking for
    // updates.
    source.requests.clear();
    source.state.checksForUpdates = false;
    source.publish();
    page_.checkForUpdates();
    EXPECT_TRUE(source.requests.isEmpty()) << "a check asked of a build that checks nothing";
}

TEST(RelativeDate, ShortEnglishWholeUnits) {
    // Whole units are counted and the rest is dropped: 7199 seconds are one second short of two
    // hours and read "1 hr. ago", and 15 days read "2 wk. ago". A time in the future turns the
    // wording around, so -120 gives "in 2 min.". Days have a plural form, the abbreviated units do
    // not.
    const QDateTime now = QDateTime::fromString("2026-03-02T12:00:00Z", Qt::ISODate);
    struct Case {
        qint64 secondsAgo;
        const char* text;
    } cases[] = {{0, "0 sec. ago"}, {59, "59 sec. ago"}, {60, "1 min. ago"}, {7199, "1 hr. ago"}, {86400, "1 day ago"},
                 {3 * 86400, "3 days ago"}, {15 * 86400, "2 wk. ago"}, {400 * 86400, "1 yr. ago"}, {-120, "in 2 min."}};
    for (const Case& c : cases) EXPECT_EQ(relativeDateText(now.addSecs(-c.secondsAgo), now), c.text) << c.secondsAgo;
}

TEST(UpdateDialog, WhatEachStateOfTheServiceShows) {
    FakeUpdateSource source;
    UpdateDialogModel dialog;
    dialog.setSource(&source);
    // The badge stands for a critical update, which also makes the dialog impossible to dismiss.
    // The reminder is offered only when the update is neither critical nor in progress. Waiting
    // for a call leaves the main button enabled and shows a separate notice.
    struct Case {
        const char* name;
        std::function<void(FakeUpdateSource::State&)> set;
        bool badge, remind;
        QString progress, percent, button;
        bool enabled, waiting;
        QString error;
    } cases[] = {
        {"idle", [](auto&) {}, false, true, "none", "0% downloaded", "Update now", true, false, ""},
        {"critical", [](auto& s) { s.isCritical = true; }, true, false, "none", "0% downloaded", "Update now", true, false, ""},
        {"critical, waiting for the call", [](auto& s) { s.isCritical = true; s.waitingForCallEnd = true; },
         true, false, "none", "0% downloaded", "Update now", true, true, ""},
        {"downloading", [](auto& s) { s.isDownloading = true; s.downloadProgress = 0.999; },
         false, false, "downloading", "99% downloaded", "Downloading...", false, false, ""},
        {"installing", [](auto& s) { s.isCritical = true; s.isApplying = true; s.downloadProgress = 1; },
         true, false, "applying", "100% downloaded", "Applying update...", false, false, ""},
        {"after a failure", [](auto& s) { s.downloadError = "Integrity check failed. Download again."; },
         false, true, "none", "0% downloaded", "Update now", true, false, "Integrity check failed. Download again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source.state = {};
        source.state.latestVersion = "2.4.0";
        c.set(source.state);
        source.publish();
        EXPECT_EQ(dialog.isCritical(), c.badge);
        EXPECT_EQ(dialog.dismissible(), !c.badge);
        EXPECT_EQ(dialog.showRemind(), c.remind);
        EXPECT_EQ(dialog.progressKind(), c.progress);
        EXPECT_EQ(dialog.percentLine(), c.percent);
        EXPECT_EQ(dialog.mainButtonText(), c.button);
        EXPECT_EQ(dialog.mainButtonEnabled(), c.enabled);
        EXPECT_EQ(dialog.showWaiting(), c.waiting);
        EXPECT_EQ(dialog.errorText(), c.error);
        EXPECT_EQ(dialog.versionLine(), "New version: 2.4.0");
        // One source serves the whole table, so requests left from the row before are cleared
        // first.
        source.requests.clear();
        // Both actions are called whether or not their buttons would be shown, so the model has to
        // refuse by itself. When idle, both requests go out. For a critical update waiting for a
        // call neither does: the reminder is hidden, and the update is already due once the call
        // ends.
        dialog.remindTomorrow();
        dialog.updateNow();
        QStringList asked;
        if (c.remind) asked << "dismissDialog";
        if (c.enabled && !c.waiting) asked << "downloadAndApply";
        EXPECT_EQ(source.requests, asked);
    }
    // Notes: one entry without a heading in a box up to 200 high; two with headings, up to 320.
    source.state = {};
    source.state.releaseNotesByVersion = {{"2.4.0", "Faster start"}};
    source.publish();
    ASSERT_EQ(dialog.notes().size(), 1);
    EXPECT_EQ(dialog.notes()[0].toMap()["heading"].toString(), "");
    EXPECT_EQ(dialog.notesMaxHeight(), 200);
    source.state.releaseNotesByVersion = {{"2.4.0", "Faster start"}, {"2.3.0", ""}};
    source.publish();
    ASSERT_EQ(dialog.notes().size(), 2);
    // Headings appear once there is more than one version to tell apart, and the entries keep the
    // order the service gave. A version with empty notes gets a sentence instead of a blank space.
    EXPECT_EQ(dialog.notes()[0].toMap()["heading"].toString(), "Version 2.4.0");
    EXPECT_EQ(dialog.notes()[1].toMap()["notes"].toString(), "No notes for this version.");
    EXPECT_EQ(dialog.notesMaxHeight(), 320);
}

// ---------------------------------------------------------------- label editor

class LabelsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    // Makes a new manager over the same file at each call, so a second one can show what was
    // really stored. The file name is captured by value, which keeps the factory usable after this
    // function has returned.
    std::unique_ptr<LabelMappingManager> openStore() {
        const QString file = dir_.path() + "/defaults.ini";
        return std::make_unique<LabelMappingManager>([file] { return std::make_unique<QSettings>(file, QSettings::IniFormat); });
    }
    // Flattens the rows to "key=label" in the order shown, so one comparison covers the keys, the
    // labels and the sorting.
    static QStringList keys(const LabelEditorModel& editor) {
        QStringList out;
        for (const QVariant& row : editor.rows()) out << row.toMap()["key"].toString() + "=" + row.toMap()["label"].toString();
        return out;
    }
    QTemporaryDir dir_;
};

TEST_F(LabelsTest, AddEditAndDeleteAreStoredAndReadBackSorted) {
    auto store = openStore();
    LabelEditorModel editor;
    editor.setStore(store.get());
    EXPECT_TRUE(editor.rows().isEmpty());
    EXPECT_EQ(editor.emptyText(), "No IVR labels configured");
    // The keys are added out of order on purpose. They are sorted as text, where "1" comes before
    // "2", so "ivr-10" stands ahead of "ivr-2". After each add both fields are empty again, ready
    // for the next entry.
    for (const auto& [key, label] : {std::pair{"ivr-4", "Sales"}, {"ivr-10", "Support"}, {"ivr-2", "Billing"}}) {
        editor.setNewKey(key);
        editor.setNewLabel(label);
        ASSERT_TRUE(editor.canAdd());
        editor.add();
        EXPECT_EQ(editor.newKey(), "");
        EXPECT_EQ(editor.newLabel(), "");
    }
    EXPECT_EQ(keys(editor), (QStringList{"ivr-10=Support", "ivr-2=Billing", "ivr-4=Sales"}));
    editor.setLabel("ivr-10", "Help desk");
    // Clearing a label in its row is an edit and keeps the key with an empty label. Adding a blank
    // label for an existing key, as happens next, removes it.
    editor.setLabel("ivr-2", "");  // cleared: the row stays
    editor.remove("ivr-4");
    // A blank label added for an existing key removes it; a trailing blank makes another key.
    editor.setNewKey("ivr-10");
    editor.setNewLabel("   ");
    editor.add();
    editor.setNewKey("ivr-2 ");
    editor.setNewLabel("Spaced");
    editor.add();
    // The tab is chosen before the fields are filled, because the new key and label belong to the
    // tab shown at the time.
    editor.setSelectedTab(2);
    editor.setNewKey("+4930123");
    editor.setNewLabel("Berlin line");
    editor.add();

    // A second manager and a fresh editor take nothing from the first editor's memory, so the rows
    // they show come from the stored settings.
    auto reread = openStore();
    LabelEditorModel again;
    again.setStore(reread.get());
    // Of the three first entries, "ivr-4" was removed and "ivr-10" went with its blank label.
    // "ivr-2" is left with an empty label, and "ivr-2 " follows as its own key, since keys are
    // compared with their trailing blank.
    EXPECT_EQ(keys(again), (QStringList{"ivr-2=", "ivr-2 =Spaced"}));
    again.setSelectedTab(2);
    EXPECT_EQ(keys(again), QStringList{"+4930123=Berlin line"});
    again.setSelectedTab(1);
    EXPECT_EQ(again.emptyText(), "No Queue labels configured");
    EXPECT_TRUE(again.rows().isEmpty());
}

TEST_F(LabelsTest, EachTabKeepsItsOwnAddRow) {
    auto store = openStore();
    LabelEditorModel editor;
    editor.setStore(store.get());
    // A key is typed and not added before the tab changes. It must not show up on the other tab,
    // and it must still be there on the way back.
    editor.setSelectedTab(1);
    editor.setNewKey("sales-q");
    editor.setSelectedTab(2);
    EXPECT_EQ(editor.newKey(), "");
    EXPECT_FALSE(editor.canAdd());
    EXPECT_EQ(editor.keyColumnWidth(), 120);
    editor.setSelectedTab(1);
    EXPECT_EQ(editor.newKey(), "sales-q");
    EXPECT_FALSE(editor.canAdd()) << "a label is needed too";
}

// ---------------------------------------------------------------- feedback

TEST(FeedbackForm, LimitsCountCharactersAsPeopleSeeThem) {
    FeedbackDialogModel form;
    const QString thumb = QString::fromUtf8("\U0001F44D\U0001F3FD");  // one character, four UTF-16 units
    // Three emoji of two UTF-16 units, held together by two joiners, take 8 units and still count
    // as one character. The same goes for a letter followed by a combining accent.
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    EXPECT_EQ(FeedbackDialogModel::characterCount(thumb), 1);
    EXPECT_EQ(FeedbackDialogModel::characterCount(family), 1);
    EXPECT_EQ(FeedbackDialogModel::characterCount(QString::fromUtf8("e\u0301")), 1);
    // The limits are 255 characters for the subject and 5000 for the details, tried at the limit
    // and one past it. 5000 family emoji are 40000 UTF-16 units and still fit. Red marks excess
    // length only, so a blank subject is invalid without turning red. Line breaks alone pass as
    // details, while blanks and tabs alone do not.
    struct Case {
        QString subject, details;
        bool valid;
        QString subjectCounter;
        bool subjectRed, detailsRed;
    } cases[] = {
        {thumb.repeated(255), "x", true, "255/255", false, false},
        {thumb.repeated(256), "x", false, "256/255", true, false},
        {QString(255, 'a'), QString(5000, 'b'), true, "255/255", false, false},
        {"s", QString(5001, 'b'), false, "1/255", false, true},
        {"s", family.repeated(5000), true, "1/255", false, false},
        {"   \t", "x", false, "4/255", false, false},
        {"s", "\n\n", true, "1/255", false, false},
        {"s", " \t ", false, "1/255", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subjectCounter.toStdString() + " " + std::to_string(c.details.size()));
        form.setSubject(c.subject);
        form.setDetails(c.details);
        EXPECT_EQ(form.isValid(), c.valid);
        EXPECT_EQ(form.subjectCounter(), c.subjectCounter);
        EXPECT_EQ(form.subjectTooLong(), c.subjectRed);
        EXPECT_EQ(form.detailsTooLong(), c.detailsRed);
        EXPECT_EQ(form.subject(), c.subject) << "nothing is cut";
    }
}

// Sends reports from the real feedback service to a local portal with certificates made for the
// test. The service is a shared object, so its address and its queue are set anew before each
// test.
class FeedbackPortal : public swtest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        pki_ = maintenancetest::TestPki::make(home_.path() + "/pki");
        if (!pki_.ok) GTEST_SKIP() << "openssl could not make the test certificates";
        portal_ = std::make_unique<maintenancetest::PortalStandIn>(pki_);
        ASSERT_TRUE(portal_->listening());
        FeedbackManager::shared().setPortal(portal_->url(), pki_.authorities());
        // A report still queued from an earlier run could be sent to this portal too and be taken
        // for the one under test.
        QFile::remove(FeedbackManager::queueFileURL());
    }
    // Declared before the portal built from it, so the certificates are destroyed after the
    // portal.
    maintenancetest::TestPki pki_;
    std::unique_ptr<maintenancetest::PortalStandIn> portal_;
};

// With the status line shown under the form, every control of the sheet is still whole on
// screen: none is cut by the scrolling form it sits in, none lies under the status line.
TEST_F(FeedbackPortal, TheAttachLogBoxStaysWholeOnceTheStatusLineShows) {
    QDir().mkpath(LogFileManager::logDirectory());
    writeAll(LogFileManager::logDirectory() + "/talvane-2026-03-02.log", "[Log] Detailed logging started\n");
    FeedbackManager::shared().openDialog(FeedbackType::bug);
    OffscreenView view({520, 500});
    ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nFeedbackDialog {}")) << view.errors().toStdString();
    auto* form = view.root()->property("model").value<FeedbackDialogModel*>();
    ASSERT_NE(form, nullptr);
    form->setSubject("Calls drop after 30 s");
    form->setDetails(QString("Every call ends.\n").repeated(12));
    // Both answers drop the connection without a reply, the second being there for a retry by the
    // client. The report then ends up queued, which brings up the long status line this test
    // needs.
    portal_->script = {{0, {}, true}, {0, {}, true}};
    form->send();
    // Waits for a status text as well, because "not sending" alone would also hold for a form that
    // has not begun.
    ASSERT_TRUE(swtest::within(20000, [&] { return !form->isSending() && !form->statusText().isEmpty(); }));
    settle(100);
    auto* box = qobject_cast<QQuickItem*>(view.findObject("attachLog"));
    auto* status = qobject_cast<QQuickItem*>(view.findObject("feedbackStatus"));
    ASSERT_NE(box, nullptr);
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(box->isVisible());
    ASSERT_TRUE(status->isVisible());
    // The box and the status line sit under different parents, so their positions are compared in
    // scene coordinates. Half a pixel is allowed throughout for rounding in the layout.
    const QRectF shown = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    EXPECT_GE(box->height(), box->implicitHeight() - 0.5);
    EXPECT_LE(shown.bottom(), status->mapToScene({0, 0}).y() + 0.5);
    // Only ancestors that clip can cut the box off, so the others are skipped. The box has to lie
    // inside the area of each clipping ancestor up to the root, since one of them is enough to
    // hide part of it.
    for (QQuickItem* up = box->parentItem(); up; up = up->parentItem()) {
        if (!up->clip()) continue;
        const QRectF room = up->mapRectToScene(QRectF(0, 0, up->width(), up->height()));
        EXPECT_TRUE(room.adjusted(-0.5, -0.5, 0.5, 0.5).contains(shown))
            << up->objectName().toStdString() << " cuts the box: " << shown.y() << "+" << shown.height() << " in " << room.y()
            << "+" << room.height();
    }
    // Its sentence whole, wrapped rather than cut off with an ellipsis.
    auto* sentence = qobject_cast<QQuickItem*>(view.findObject("attachLogText"));
    ASSERT_NE(sentence, nullptr);
    // The two checks belong together: the text is whole, and it took more than one line to be so.
    EXPECT_FALSE(sentence->property("truncated").toBool());
    EXPECT_GT(sentence->property("lineCount").toInt(), 1);
    EXPECT_FALSE(view.save("settings-window", "feedback-dialog-queued").isEmpty());
    portal_->script.clear();
    form->cancel();
    QDir(LogFileManager::logDirectory()).removeRecursively();
}

TEST_F(FeedbackPortal, EachOutcomeShowsItsStatusLineAndOnlyAnAcceptedReportCloses) {
    // The day's log holds credentials; what leaves the machine does not.
    QDir().mkpath(LogFileManager::logDirectory());
    // The log carries one harmless line and two secrets, a digest response and a password inside a
    // SIP address. The first must reach the portal and the other two must not.
    writeAll(LogFileManager::logDirectory() + "/talvane-2026-03-02.log",
             "[SIP] REGISTER sip:pbx.test\nAuthorization: Digest username=\"alice\", realm=\"pbx\", "
             "nonce=\"abc\", response=\"5f3c0ffee5f3c0ffee5f3c0ffee5f3c0\"\nsip:alice:hunter2secret@pbx.test\n");
    // An answer gives the HTTP status, the body and whether the connection is dropped instead. The
    // wait of 600 seconds is told as 10 minutes. The empty status listed for the 422 is not
    // compared; that case is checked separately below.
    struct Case {
        const char* name;
        maintenancetest::PortalStandIn::Answer answer;
        bool closes;
        QString status;
        bool queued;
    } cases[] = {
        {"201", {201, R"({"feedback_id":7})", false}, true, "", false},
        {"dropped", {0, {}, true}, false,
         "Could not reach server. Your feedback has been saved and will be sent automatically.", true},
        {"429", {429, R"({"retry_after":600})", false}, false, "Too many submissions. Please try again in 10 minutes.", false},
        {"422", {422, R"({"errors":{"subject":["Subject is too vague."]}})", false}, false, "", false},
        {"500", {500, "{}", false}, false, "Server error (HTTP 500).", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedbackManager::shared().openDialog(FeedbackType::bug);
        FeedbackDialogModel form;
        form.setEngine("kelvor");
        bool closed = false;
        QObject::connect(&form, &FeedbackDialogModel::closeRequested, [&] { closed = true; });
        form.setSubject("  Calls drop after 30 s\t");
        // Each report differs: the stand-in takes a repeat of a dropped body for the client's own retry.
        form.setDetails(QStringLiteral("Every call ends.\nSince %1.  ").arg(c.name));
        form.setSeverityIndex(2);
        portal_->script = {c.answer, c.answer};  // a 422 may be tried again with a shorter log
        // The portal keeps the requests of earlier cases, so the count before sending is also the
        // index of this case's first request.
        const qsizetype before = portal_->requests.size();
        form.send();
        // The form may report that it is not sending before anything has gone out, so a new
        // request must have arrived as well. The service is then waited for on its own, so that
        // the next case starts with it idle.
        ASSERT_TRUE(swtest::within(20000, [&] { return !form.isSending() && portal_->requests.size() > before; }));
        ASSERT_TRUE(swtest::within(5000, [&] { return !FeedbackManager::shared().isSending(); }));
        EXPECT_EQ(closed, c.closes);
        if (QString(c.name) == "422") EXPECT_FALSE(form.statusText().isEmpty());
        else EXPECT_EQ(form.statusText(), c.status);
        EXPECT_EQ(form.statusIsQueued(), c.queued);
        EXPECT_EQ(form.subject(), "  Calls drop after 30 s\t") << "the fields stay as they were";

        const QJsonObject sent = QJsonDocument::fromJson(portal_->requests[before].body).object();
        const QString body = QString::fromUtf8(portal_->requests[before].body);
        // Blanks at both ends are cut only in what is sent; the field above keeps them. The line
        // break inside the details survives the cut.
        EXPECT_EQ(sent.value("subject").toString(), "Calls drop after 30 s");
        EXPECT_EQ(sent.value("body").toString(), QStringLiteral("Every call ends.\nSince %1.").arg(c.name));
        EXPECT_EQ(sent.value("severity").toString(), "high");
        EXPECT_TRUE(body.contains("[Engine] kelvor")) << body.toStdString();
        EXPECT_TRUE(body.contains("REGISTER sip:pbx.test")) << "the log goes along";
        // The search runs over the raw request and not over one field of it, so a credential is
        // found wherever in the report it sits.
        EXPECT_FALSE(body.contains("5f3c0ffee")) << body.toStdString();
        EXPECT_FALSE(body.contains("hunter2secret")) << body.toStdString();
        portal_->script.clear();
    }
}

// ---------------------------------------------------------------- views

class GeneralViews : public GeneralTest {
protected:
    // The function returns a value, so it cannot use a fatal assertion: it reports the missing
    // object by name and still returns null. Callers that go on to use the result in several steps
    // check it themselves.
    QObject* find(OffscreenView& view, const char* name) {
        QObject* o = view.findObject(QString::fromLatin1(name));
        EXPECT_NE(o, nullptr) << "no object " << name;
        return o;
    }
};

TEST_F(GeneralViews, TheGeneralPageShowsItsEightBoxesInOrderAndEverySidebarEntryWeBuiltIsEnabled) {
    FakeUpdateSource source;
    // 600 seconds give the "10 min. ago" expected below. The page uses the real clock here, and as
    // whole minutes are counted, the text holds for just under a minute after this line.
    source.state.lastCheckedAt = QDateTime::currentDateTimeUtc().addSecs(-600);
    OffscreenView view({900, 1900});
    ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nSettingsView {}",
                          {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                           {"sipManager", QVariant::fromValue<QObject*>(&sip_)},
                           {"updateManager", QVariant::fromValue<QObject*>(&source)}}))
        << view.errors().toStdString();
    auto* windowModel = view.root()->property("windowModel").value<SettingsWindowModel*>();
    ASSERT_NE(windowModel, nullptr);
    for (const QVariant& entry : windowModel->pages()) {
        const QVariantMap e = entry.toMap();
        if (e["title"] == "General") {
            EXPECT_TRUE(e["built"].toBool());
        }
    }
    windowModel->setSelectedTab("General");
    settle(200);
    ASSERT_NE(find(view, "generalPage"), nullptr);
    const char* boxes[] = {"aboutBox", "startupBox", "defaultAppBox", "updatesBox", "logsBox", "automationBox", "exportBox", "feedbackBox"};
    // Starts below zero so that a first box at the very top still counts as lower. The comparison
    // is strict, so two boxes at the same height fail.
    qreal lastY = -1;
    for (const char* name : boxes) {
        auto* item = qobject_cast<QQuickItem*>(find(view, name));
        ASSERT_NE(item, nullptr);
        const qreal y = item->mapToScene({0, 0}).y();
        EXPECT_GT(y, lastY) << name << " is out of order";
        lastY = y;
    }
    EXPECT_EQ(find(view, "versionLabel")->property("text").toString(), "Version " + page_.appVersion());
    EXPECT_EQ(find(view, "lastChecked")->property("text").toString(), "Last checked: 10 min. ago");
    // The fixture's empty engine factory reaches the view as a switch that cannot be used.
    EXPECT_FALSE(find(view, "engineSwitch")->property("enabled").toBool());
    EXPECT_FALSE(view.save("settings-window", "general-page").isEmpty());

    // The call-traffic level shows its warning at once.
    auto* trace = find(view, "logLevel-2");
    QMetaObject::invokeMethod(trace, "clicked");
    settle(50);
    EXPECT_TRUE(find(view, "traceWarning")->property("visible").toBool());
    // The click changed the log level for the whole process, not just for this page, so it is put
    // back to the quietest level for the tests that follow.
    SettingsManager::applyLogLevel(LogLevel::minimal);
}

// The updates box of the real page over the real update service: a check that got no answer,
// or one it could not use, says it failed; it never reads "App is up to date". A portal that
// trickles its answer or falls silent after its headers is given up at the check's 10 s in all,
// and "Check for Updates" comes back then; a cut answer is logged as cut.
TEST_F(GeneralViews, AFailedUpdateCheckSaysItFailedOnTheGeneralPage) {
    const maintenancetest::TestPki pki = maintenancetest::TestPki::make(home_.path() + "/pki");
    if (!pki.ok) GTEST_SKIP() << "openssl could not make the test certificates";
    maintenancetest::PortalStandIn portal(pki);
    ASSERT_TRUE(portal.listening());
    // Kept for the whole test, so that the address used for "nobody listens" goes on refusing
    // connections while the rows run.
    const testsupport::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const quint16 nobody = closed.port();
    // Gives the update service its surroundings by hand: folders under the test's home, no running
    // calls, no locks and a fixed day. Only the server's address differs between the rows, so a
    // different outcome comes from the server's side.
    const auto environment = [&](const QUrl& base) {
        UpdateManager::Environment e;
        e.serverBaseURL = base;
        e.authorities = pki.authorities();
        e.currentVersion = "2.0.0";
        e.installRoot = home_.path() + "/install/TalvanePhone";
        e.cacheDirectory = home_.path() + "/cache";
        e.calls = [] { return nullptr; };
        e.lockedNames = [] { return QStringList(); };
        e.now = [] { return QDateTime::currentDateTimeUtc(); };
        e.today = [] { return QStringLiteral("2026-11-05"); };
        return e;
    };
    struct Row {
        const char* name;
        QUrl base;
        maintenancetest::PortalStandIn::Answer answer;
        const char* logged;  // the line's start
        QString shown;
        bool slow = false;  // ends at the check's bound
    };
    // The fixed text is 45 bytes long, and 155 more make 200. One row declares a length of 250 and
    // expects the log to say the answer was cut off after 200 bytes. At one byte a second the
    // whole answer would take 200 seconds, far past the 10 allowed.
    const QByteArray noUpdate = R"({"update_available":false,"release_notes":")" + QByteArray(155, 'x') + R"("})";
    // Starts from a complete answer with status 200 and lets the row change one trait of its
    // delivery, so the failure comes from how the answer arrives and not from a malformed body.
    const auto hostile = [&](auto change) {
        maintenancetest::PortalStandIn::Answer a{200, noUpdate, false};
        change(a);
        return a;
    };
    const QString unusable = "Could not check for updates. The update server's answer could not be used.";
    const Row rows[] = {
        {"nobody listens", QUrl("https://127.0.0.1:" + QString::number(nobody)), {}, "[Update] Check failed: ConnectionRefusedError",
         "Could not check for updates. The update server could not be reached."},
        {"the portal fails", portal.url(), {500, "{}", false}, "[Update] Check returned HTTP 500",
         "Could not check for updates. The update server's answer could not be used."},
        {"the portal answers unsigned", portal.url(), {200, R"({"update_available":false})", false},
         "[Update] Check answer refused: unsigned", "Could not check for updates. The update server's answer could not be used."},
        {"the portal trickles its answer, a byte a second", portal.url(), hostile([](auto& a) { a.trickleMs = 1000; }),
         "[Update] Check failed: timed out: no whole answer within 10 s", unusable, true},
        // Its 10 s in all and its 10 s of silence run out together: either tells it.
        {"the portal falls silent after its headers", portal.url(), hostile([](auto& a) { a.silentAfterHeaders = true; }),
         "[Update] Check failed: timed out: ", unusable, true},
        {"the answer is cut short of its Content-Length", portal.url(),
         hostile([&](auto& a) { a.declaredLength = noUpdate.size() + 50; }),
         "[Update] Check failed: answer cut off after 200 bytes", unusable},
        {"the answer's closing chunk is cut", portal.url(), hostile([](auto& a) { a.chunked = true; }),
         "[Update] Check failed: answer cut off after", unusable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A capture of its own for each row, so a line logged by an earlier row cannot satisfy
        // this one.
        Lines log;
        portal.script = {row.answer};
        // The view uses the source and the source uses the service. Declared in this order they
        // are destroyed the other way round, so none is left pointing at something already gone.
        UpdateManager updates(environment(row.base));
        UpdateManagerSource source(updates);
        OffscreenView view({900, 1900});
        ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nSettingsView {}",
                              {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                               {"sipManager", QVariant::fromValue<QObject*>(&sip_)},
                               {"updateManager", QVariant::fromValue<QObject*>(&source)}}))
            << view.errors().toStdString();
        view.root()->property("windowModel").value<SettingsWindowModel*>()->setSelectedTab("General");
        settle(100);
        QObject* status = find(view, "updateStatus");
        ASSERT_NE(status, nullptr);
        bool finished = false;
        QObject::connect(&updates, &UpdateManager::checkFinished, [&] { finished = true; });
        QElapsedTimer took;
        took.start();
        QMetaObject::invokeMethod(find(view, "checkButton"), "clicked");
        if (row.slow) {
            const qsizetype asked = portal.requests.size();
            // Waits for the request to arrive or for the check to end. An early end is thus
            // noticed at once and fails just below, rather than using up the 20 seconds.
            ASSERT_TRUE(swtest::within(20000, [&] { return portal.requests.size() > asked || finished; }));
            settle(50);
            EXPECT_FALSE(finished);
            EXPECT_EQ(status->property("text").toString(), "Checking for updates...");
            EXPECT_FALSE(find(view, "checkButton")->property("enabled").toBool());
        }
        // The check's 10 s, and room for a busy machine.
        ASSERT_TRUE(swtest::within(30000, [&] { return finished; }));
        if (row.slow) {
            // The lower bound shows that the check ran to its limit and did not fail early for
            // another reason; 500 ms are allowed for timer inaccuracy. With the limit of 10
            // seconds, the upper bound is 25.
            EXPECT_GE(took.elapsed(), UpdateManager::checkTimeoutMs - 500);
            EXPECT_LT(took.elapsed(), UpdateManager::checkTimeoutMs + 15000) << "past the bound and its slack";
        }
        settle(50);
        EXPECT_TRUE(log.anyStartsWith(row.logged)) << log.all().join("\n").toStdString();
        EXPECT_EQ(status->property("text").toString(), row.shown);
        // The button has to come back after a failure, or the user could not try again without
        // reopening the page.
        EXPECT_TRUE(find(view, "checkButton")->property("enabled").toBool());
        if (row.base == portal.url()) {
            EXPECT_FALSE(view.save("settings-window", "general-page-update-check-failed").isEmpty());
        }
    }
}

TEST(DialogViews, TheUpdateDialogTheFeedbackDialogAndTheLabelEditorAsShown) {
    FakeUpdateSource source;
    source.state.latestVersion = "2.4.0";
    // Critical and downloading at once covers several rules in a single view: the badge shows, the
    // reminder is hidden, the main button is disabled, and 0.999 reads as 99%.
    source.state.isCritical = true;
    source.state.isDownloading = true;
    source.state.downloadProgress = 0.999;
    source.state.fileSize = "48.2 MB";
    source.state.releaseNotesByVersion = {{"2.4.0", "Calls reconnect after a network change.\nFaster start."},
                                          {"2.3.2", ""}};
    {
        OffscreenView view({450, 520});
        ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nUpdateDialog {}",
                              {{"updateManager", QVariant::fromValue<QObject*>(&source)}}))
            << view.errors().toStdString();
        settle(100);
        EXPECT_TRUE(view.findObject("criticalBadge")->property("visible").toBool());
        EXPECT_EQ(view.findObject("updatePercent")->property("text").toString(), "99% downloaded");
        EXPECT_FALSE(view.findObject("remindTomorrow")->property("visible").toBool());
        EXPECT_FALSE(view.findObject("updateNow")->property("enabled").toBool());
        EXPECT_FALSE(view.save("settings-window", "update-dialog-downloading").isEmpty());
    }
    {
        // Opened through the service, so that the service is asking for the sheet; the last step
        // of this block checks that cancelling withdraws that request.
        FeedbackManager::shared().openDialog(FeedbackType::bug);
        OffscreenView view({520, 500});
        ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nFeedbackDialog {}")) << view.errors().toStdString();
        auto* form = view.root()->property("model").value<FeedbackDialogModel*>();
        ASSERT_NE(form, nullptr);
        // One character over the limit of 255. The details are filled in properly, so the subject
        // alone keeps the send button disabled.
        form->setSubject(QString(256, 'a'));
        form->setDetails("The ringtone plays twice on every incoming call.");
        settle(100);
        EXPECT_FALSE(view.findObject("feedbackSend")->property("enabled").toBool());
        EXPECT_EQ(view.findObject("subjectCounter")->property("text").toString(), "256/255");
        // No log is kept (the Minimal level): the sheet says the report names only the engine,
        // and offers no log to attach; with a log kept, it offers its last 3,500 lines.
        QDir(LogFileManager::logDirectory()).removeRecursively();
        // The form was loaded before the log folder was removed. reset makes it look for a log
        // again, and it also empties the fields, which is why they are filled in once more after
        // the second reset.
        form->reset();
        settle(50);
        EXPECT_FALSE(form->logAvailable());
        EXPECT_FALSE(view.findObject("attachLog")->property("visible").toBool());
        EXPECT_TRUE(view.findObject("noLogNote")->property("visible").toBool());
        EXPECT_TRUE(view.findObject("noLogNote")->property("text").toString().startsWith("No log to attach"));
        QDir().mkpath(LogFileManager::logDirectory());
        writeAll(LogFileManager::logDirectory() + "/talvane-2026-03-02.log", "[Log] Detailed logging started\n");
        form->reset();
        form->setSubject(QString(256, 'a'));
        form->setDetails("The ringtone plays twice on every incoming call.");
        settle(100);
        EXPECT_TRUE(form->logAvailable());
        EXPECT_TRUE(view.findObject("attachLog")->property("visible").toBool());
        EXPECT_FALSE(view.findObject("noLogNote")->property("visible").toBool());
        EXPECT_TRUE(view.findObject("attachLog")->property("text").toString().contains("3,500 lines"));
        EXPECT_FALSE(view.save("settings-window", "feedback-dialog-too-long").isEmpty());
        QDir(LogFileManager::logDirectory()).removeRecursively();
        // Cancel closes the sheet for good: the service no longer asks for it.
        ASSERT_TRUE(FeedbackManager::shared().showFeedbackDialog());
        form->cancel();
        EXPECT_FALSE(FeedbackManager::shared().showFeedbackDialog());
    }
    {
        // Declared before the store, so the folder with its file is removed only after the store
        // is gone.
        QTemporaryDir dir;
        const QString file = dir.path() + "/defaults.ini";
        LabelMappingManager store([file] { return std::make_unique<QSettings>(file, QSettings::IniFormat); });
        store.setIVRLabel("ivr-4", "Sales");
        store.setIVRLabel("ivr-10", "Support");
        store.setIVRLabel("ivr-2", "Billing");
        OffscreenView view({560, 360});
        ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nLabelEditor {}")) << view.errors().toStdString();
        auto* editor = view.root()->property("model").value<LabelEditorModel*>();
        ASSERT_NE(editor, nullptr);
        // The view creates its own model, so the store is handed over after loading; the pause
        // that follows lets the rows be built before they are looked up.
        editor->setStore(&store);
        settle(100);
        // The number in the name is the position of the row on screen and not the order of adding.
        // "ivr-10" was added second and stands at 0.
        auto* first = qobject_cast<QQuickItem*>(view.findObject("labelField-0"));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->property("text").toString(), "Support") << "ivr-10 comes first";
        EXPECT_FALSE(view.save("settings-window", "label-editor").isEmpty());
    }
}

}  // namespace generaltest
