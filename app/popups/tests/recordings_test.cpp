// The recordings block and the recording file operations: rows for present and vanished
// files, play through the application's player on the virtual sound card, the slider that
// seeks once on release, and reveal/open against a fake file manager on a private D-Bus.
#include "audio/virtual.hpp"
#include "calls/recordingplayer.hpp"
#include "calls/tests/handclock.hpp"
#include "popups/callrecordings.hpp"
#include "popups/recordingfiles.hpp"
#include "support.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <mutex>

namespace recordings_test {

namespace virt = platform::audio::virt;
using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

// Builds a complete mono 16-bit PCM file in memory: a 44-byte header, then the samples. The 32000
// samples used for a four-second recording at 8000 Hz give 64000 data bytes and a RIFF size of
// 64036.
QByteArray wav(int rate, const std::vector<std::int16_t>& samples) {
    QByteArray out;
    // Shifts the bytes out lowest first, so the file is little-endian as RIFF demands, whatever
    // the byte order of the machine running the test.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.append(char(v & 0xFF));
        out.append(char(v >> 8));
    };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.append("RIFF");
    // The RIFF size leaves out the eight bytes already begun (the tag and this field), so 36
    // header bytes remain before the samples.
    u32(36 + bytes);
    out.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(std::uint32_t(rate));
    // Bytes per second: each mono frame is one two-byte sample. This must agree with the block
    // size of 2 and the 16 bits written next.
    u32(std::uint32_t(rate * 2));
    u16(2);
    u16(16);
    out.append("data");
    u32(bytes);
    // The cast to unsigned keeps the two's complement pattern, so a sample of -1 is written as FF
    // FF.
    for (auto s : samples) u16(std::uint16_t(s));
    return out;
}

// Records every use of the desktop the file operations make.
struct DesktopLog {
    // One inner list per request, so a test can tell a single request for two files from two
    // requests for one file each.
    QList<QList<QUrl>> shown;
    QStringList openedFolders;
    QStringList alerts;
    // The button index the alert hook returns. A test sets it to 0 to take the offer to open the
    // folder.
    int answer = 1;  // "OK"
    // Read when the hook runs, not when it is installed, so a test may set or change it after
    // constructing the log.
    QString recordingsDir;
    // Initialised before the constructor body replaces the hooks, so it holds the set that the
    // destructor puts back.
    RecordingFiles::Desktop saved = RecordingFiles::desktop();

    using ShowItems = std::function<void(const QList<QUrl>&, std::function<void(bool)>)>;
    // The installed hooks capture this object's address, so it must outlive every file operation
    // that may still call them. With no argument, each request to show files is answered with
    // success.
    explicit DesktopLog(ShowItems showItems = {}) {
        RecordingFiles::Desktop& d = RecordingFiles::desktop();
        // The request is noted before it is passed on, so it is recorded even when the answer
        // comes later or reports failure. The handler given by the test then owns the duty to call
        // the completion.
        d.showItems = [this, showItems](const QList<QUrl>& files, std::function<void(bool)> done) {
            shown.push_back(files);
            if (showItems)
                showItems(files, std::move(done));
            else
                done(true);
        };
        d.openDirectory = [this](const QString& folder) { openedFolders.push_back(folder); };
        d.alert = [this](const QString& message, const QString& informative, const QStringList&) {
            // Both texts go into one string, so a single comparison checks the headline and the
            // detail, as in "Recording not found | It is no longer at ...".
            alerts.push_back(message + QStringLiteral(" | ") + informative);
            return answer;
        };
        d.recordingsDirectory = [this] { return recordingsDir; };
    }
    // The hooks are one global set; leaving these in place would let later tests call into a
    // destroyed object.
    ~DesktopLog() { RecordingFiles::desktop() = saved; }
};

// Adds to the pop-up fixture a virtual output device, a player on a hand-moved clock and two
// recordings on disk. A test calls show() before it uses the helpers that look into the view.
class RecordingsTest : public poptest::PopupTest {
protected:
    void SetUp() override {
        PopupTest::SetUp();
        virt::reset();
        virt::DeviceSetup speakers;
        speakers.name = "Speakers";
        speakers.output_buffers = {1};
        // The same rate as the test recordings, so advancing the card by 8000 frames plays exactly
        // one second.
        speakers.rate = 8000.0;
        speakersId = virt::add_device(speakers);
        // The tests never name a device to the player, so it has to find this one as the default.
        virt::set_default(true, speakersId);
        clock = std::make_shared<testsupport::HandClock>();
        player = std::make_unique<RecordingPlayer>(clock);
        // Sample counts are rate times seconds: this file lasts four seconds and the next one two.
        // The slider and time label checks rely on the four.
        a = write("20260301-120000-201-in.wav", 8000 * 4);
        b = write("20260301-121500-201-in.wav", 8000 * 2);
    }
    // Releases in reverse order of use: the view refers to the model and the model to the player,
    // both through plain pointers. The virtual devices go last, once the player that may have one
    // open is destroyed.
    void TearDown() override {
        view.reset();
        model.reset();
        player.reset();
        virt::reset();
    }
    // Writes a constant tone level of 1000 into the private home and returns the file's URL. The
    // data is flushed when the QFile goes out of scope, before the caller can use the file.
    QUrl write(const QString& name, int samples) {
        QFile f(home_.path() + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(wav(8000, std::vector<std::int16_t>(std::size_t(samples), 1000)));
        return QUrl::fromLocalFile(f.fileName());
    }
    // Fills the model before the view loads, so the first layout already has its rows and error
    // text.
    void show(const QList<QUrl>& files, const QString& error = {}) {
        model = std::make_unique<CallRecordingsModel>(player.get());
        model->setRecordings(files, error);
        view = std::make_unique<OffscreenView>(QSize(360, 200));
        ASSERT_TRUE(view->load("import Talvane.Popups\nCallRecordingsView { width: 360 }", {{"model", QVariant::fromValue(model.get())}}))
            << view->errors().toStdString();
        settle(30);
    }
    // Walks the visual tree depth first and keeps visible matches. It goes on below a match as
    // well, and isVisible() is already false for an item under a hidden parent, so hidden rows are
    // left out.
    static void collect(QQuickItem* at, const QString& name, QList<QQuickItem*>& out) {
        for (QQuickItem* c : at->childItems()) {
            if (c->objectName() == name && c->isVisible()) out.push_back(c);
            collect(c, name, out);
        }
    }
    QList<QQuickItem*> rows() {
        QList<QQuickItem*> out;
        collect(view->root(), QStringLiteral("recordingRow"), out);
        // Child order need not be screen order, so the rows are sorted from top to bottom; r[0] is
        // then the upper row. Since y is relative to the parent, this holds for rows that share
        // one.
        std::sort(out.begin(), out.end(), [](QQuickItem* x, QQuickItem* y) { return x->y() < y->y(); });
        return out;
    }
    QQuickItem* in(QQuickItem* row, const char* name) { return poptest::descendant(row, QString::fromLatin1(name)); }
    void click(QQuickItem* i) {
        ASSERT_NE(i, nullptr);
        // Sends a window event at the item's centre, mapped to the scene, instead of calling a
        // handler. The click therefore takes the same delivery path as a user's and needs the item
        // to be reachable there.
        QTest::mouseClick(&view->window(), Qt::LeftButton, {}, i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
        settle(20);
    }

    platform::audio::ObjectId speakersId = 0;
    // Shared with the player. Time moves only when a test advances it, so ticks do not depend on
    // how fast the test runs.
    std::shared_ptr<testsupport::HandClock> clock;
    std::unique_ptr<RecordingPlayer> player;
    std::unique_ptr<CallRecordingsModel> model;
    std::unique_ptr<OffscreenView> view;
    QUrl a, b;
};

TEST_F(RecordingsTest, RowsShowWhatIsThereAndWhatHasGone) {
    DesktopLog desktop;
    show({});
    EXPECT_FALSE(view->root()->isVisible());  // no rows and no error: the block takes no space

    // The file is removed after its URL was taken, so the model receives a path that no longer
    // exists.
    ASSERT_TRUE(QFile::remove(b.toLocalFile()));
    show({a, b}, QStringLiteral("Recording failed: disk full"));
    const auto r = rows();
    ASSERT_EQ(r.size(), 2);
    EXPECT_TRUE(in(r[0], "playButton")->isVisible());
    EXPECT_TRUE(in(r[0], "revealButton")->isVisible());
    // The file manager of a Linux desktop, not macOS's Finder, shows the file.
    EXPECT_EQ(in(r[0], "revealButton")->property("text").toString(), QStringLiteral("Show in Folder"));
    EXPECT_FALSE(in(r[0], "openFolderButton")->isVisible());
    // The recordings lie directly in the private home, which is the home directory for the test,
    // so the whole folder path shortens to a tilde.
    EXPECT_EQ(in(r[0], "recordingFolder")->property("text").toString(), QStringLiteral("~"));
    EXPECT_EQ(in(r[1], "recordingFolder")->property("text").toString(), QStringLiteral("Moved or deleted"));
    EXPECT_FALSE(in(r[1], "playButton")->isVisible());
    EXPECT_FALSE(in(r[1], "revealButton")->isVisible());
    EXPECT_TRUE(in(r[1], "openFolderButton")->isVisible());
    EXPECT_FALSE(in(r[0], "positionRow")->isVisible());  // nothing loaded yet
    view->save(QStringLiteral("popups"), QStringLiteral("recordings-one-gone"));

    // The file in this row is gone but its folder is still there, so that folder is opened and not
    // a fallback.
    click(in(r[1], "openFolderButton"));
    EXPECT_EQ(desktop.openedFolders, QStringList{home_.path()});  // the folder, never the file
    click(in(r[0], "revealButton"));
    EXPECT_EQ(desktop.shown, QList<QList<QUrl>>{{a}});
}

TEST_F(RecordingsTest, PlayRunsOnTheVirtualCardAndOnlyTheLoadedRowHasTheSlider) {
    DesktopLog desktop;
    show({a, b});
    ASSERT_EQ(rows().size(), 2);
    click(in(rows()[0], "playButton"));
    ASSERT_TRUE(player->isPlaying()) << player->error().value_or(QString()).toStdString();
    // Compares through an optional int, so having no device at all fails the check just as a wrong
    // device does.
    EXPECT_EQ(player->device(), std::optional<int>(int(speakersId)));
    // Two sources of time are moved by hand: the card plays 8000 frames, one second at 8000 Hz,
    // and the clock then passes one tick interval. The label checked below reads "0:01 / 0:04" as
    // a result.
    virt::advance(8000);
    clock->advance(RecordingPlayer::tickInterval);
    settle(20);
    auto r = rows();
    EXPECT_EQ(in(r[0], "playButton")->property("text").toString(), QStringLiteral("Pause"));
    EXPECT_EQ(in(r[1], "playButton")->property("text").toString(), QStringLiteral("Play"));
    EXPECT_TRUE(in(r[0], "positionRow")->isVisible());
    EXPECT_FALSE(in(r[1], "positionRow")->isVisible());
    EXPECT_EQ(in(r[0], "positionText")->property("text").toString(), QStringLiteral("0:01 / 0:04"));
    view->save(QStringLiteral("popups"), QStringLiteral("recordings-playing"));
    // The same button now reads Pause, so a second click on it must stop playback.
    click(in(r[0], "playButton"));
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(RecordingsTest, ADragSeeksOnceOnReleaseAndAClickSeeksToo) {
    DesktopLog desktop;
    show({a});
    // Playing loads the file, which brings up the slider; pausing then holds the position still,
    // so that a later position signal comes from a seek and not from playback.
    player->play(a);
    player->pause();
    settle(20);
    ASSERT_EQ(rows().size(), 1);
    QQuickItem* slider = in(rows()[0], "positionSlider");
    ASSERT_NE(slider, nullptr);
    ASSERT_TRUE(slider->isVisible());
    // Created after play and pause so that their own signals are not counted.
    QSignalSpy seeks(player.get(), &RecordingPlayer::positionChanged);
    const auto at = [&](double fraction) {
        return slider->mapToScene(QPointF(slider->width() * fraction, slider->height() / 2)).toPoint();
    };
    QTest::mousePress(&view->window(), Qt::LeftButton, {}, at(0.2));
    // Several steps make this a real drag instead of a jump from press to release, giving the
    // slider repeated chances to seek too early.
    for (double f : {0.3, 0.4, 0.5, 0.6, 0.7}) QTest::mouseMove(&view->window(), at(f));
    settle(20);
    EXPECT_EQ(seeks.count(), 0);  // the drag holds its own value
    EXPECT_TRUE(model->scrubbing());
    // The pointer rests at 0.7 of a four-second file, about 2.8, so a value above 2.0 shows the
    // slider following the drag while the player has not moved.
    EXPECT_GT(model->sliderValue(), 2.0);
    QTest::mouseRelease(&view->window(), Qt::LeftButton, {}, at(0.7));
    settle(20);
    EXPECT_EQ(seeks.count(), 1);
    // Expects 2.8 seconds. The tolerance of 0.4 allows for the pointer's place on the track not
    // matching the value exactly.
    EXPECT_NEAR(player->position(), 4.0 * 0.7, 0.4);
    EXPECT_FALSE(model->scrubbing());

    // Without a drag in progress a new value goes straight to the player.
    model->sliderMoved(1.0);
    EXPECT_EQ(seeks.count(), 2);
    EXPECT_DOUBLE_EQ(player->position(), 1.0);
    // A press and release that set no value seek nowhere.
    model->editingChanged(true);
    // Ending an edit must seek only if a value was set during it. The count staying at 2 shows
    // that the earlier value is not sent again.
    model->editingChanged(false);
    EXPECT_EQ(seeks.count(), 2);
}

TEST(RecordingsClock, AnUnknownDurationStillGivesTheSliderARange) {
    // The model must work with no player at all. The maximum of 0.1 keeps the slider's range from
    // being empty while the length is unknown.
    CallRecordingsModel idle(nullptr);
    EXPECT_DOUBLE_EQ(idle.sliderMax(), 0.1);
    EXPECT_EQ(idle.timeText(), QStringLiteral("0:00 / 0:00"));
}

// ---------------------------------------------------------------- the file manager over D-Bus

// org.freedesktop.FileManager1 on its own connection and thread, noting what it was asked.
class FakeFileManager : public QDBusVirtualObject {
public:
    // Guards the list below: messages are handled on the bus thread while the test reads the calls
    // from its own.
    std::mutex lock;
    // One entry per ShowItems call, holding the URIs in the order they were sent.
    QList<QStringList> calls;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false tells Qt D-Bus that the message was not handled, so it answers other
        // members with an error itself.
        if (message.member() != QLatin1String("ShowItems")) return false;
        {
            std::lock_guard<std::mutex> g(lock);
            // The first argument is the array of URIs. A message without arguments yields an empty
            // list here instead of an out-of-range access.
            calls.push_back(message.arguments().value(0).toStringList());
        }
        // The empty reply completes the caller's request. Without it the caller would learn of the
        // outcome only when its call timed out.
        QDBusConnection(connection).send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
                              "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/></method></interface>");
    }
};

// Runs a dbus-daemon as a child process on a fresh address, apart from the desktop's own session
// bus. A test must check that address() is not empty before it connects.
class PrivateBus {
public:
    // If the daemon is missing or prints nothing within the time allowed, the constructor returns
    // early and leaves the address empty, which the tests report as a failed precondition.
    PrivateBus() {
        // Staying in the foreground keeps the daemon as this object's child, so the destructor can
        // end it. The address is printed on descriptor 1, the standard output that is read below.
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address=1"),
                                                      QStringLiteral("--address=unix:tmpdir=") + QDir::tempPath()});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) return;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        // Connections are dropped first, then the serving thread is stopped, and the daemon goes
        // last, so nothing is still being served when the bus disappears.
        QDBusConnection::disconnectFromBus(QStringLiteral("fm"));
        QDBusConnection::disconnectFromBus(QStringLiteral("app"));
        thread_.quit();
        thread_.wait(5000);
        daemon_.terminate();  // this process's own child, by its handle
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
    }
    QString address() const { return address_; }
    QDBusConnection connect(const QString& name) { return QDBusConnection::connectToBus(address_, name); }
    // Puts a file manager on the bus, served from its own thread.
    bool addFileManager(FakeFileManager* fm) {
        QDBusConnection bus = connect(QStringLiteral("fm"));
        // Moved before registration, so that no message is handled on the test's thread. The
        // object stays owned by the caller and must have no parent, or Qt refuses the move.
        fm->moveToThread(&thread_);
        thread_.start();
        // The object is registered before the name is claimed, so a client that finds the service
        // also finds the path. A failure of either step returns false.
        return bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), fm) &&
               bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
    }

private:
    QProcess daemon_;
    QString address_;
    QThread thread_;
};

TEST_F(RecordingsTest, RevealSelectsTheFilesLeftAndAlertsOnceWhenAllHaveGone) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "no dbus-daemon";
    FakeFileManager fm;
    ASSERT_TRUE(bus.addFileManager(&fm));
    // A second connection, separate from the file manager's, so the request really crosses the
    // bus.
    const QDBusConnection app = bus.connect(QStringLiteral("app"));
    int answered = 0;
    DesktopLog desktop([&](const QList<QUrl>& files, std::function<void(bool)> done) {
        // Wraps the completion to count answers, then passes the result on so that any fallback
        // still runs.
        RecordingFiles::showItemsOverDBus(app, files, [&answered, done = std::move(done)](bool ok) {
            ++answered;
            done(ok);
        });
    });

    ASSERT_TRUE(QFile::remove(a.toLocalFile()));
    RecordingFiles::reveal({a, b});
    // Waits by running the event loop, which the asynchronous reply needs in order to arrive.
    QTRY_COMPARE_WITH_TIMEOUT(answered, 1, 5000);
    {
        std::lock_guard<std::mutex> g(fm.lock);
        ASSERT_EQ(fm.calls.size(), 1);
        // Only the surviving file is requested, and as a fully encoded URI instead of a plain
        // path.
        EXPECT_EQ(fm.calls[0], QStringList{b.toString(QUrl::FullyEncoded)});
    }
    EXPECT_TRUE(desktop.alerts.isEmpty());
    EXPECT_TRUE(desktop.openedFolders.isEmpty());

    ASSERT_TRUE(QFile::remove(b.toLocalFile()));
    desktop.answer = 0;  // "Open Recordings Folder"
    RecordingFiles::reveal({a, b});
    // Checked without waiting: with no file left there is nothing to ask the bus, and the alert
    // has already been raised when reveal() returns.
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0], QStringLiteral("Recording not found | It is no longer at ") + a.toLocalFile() +
                                     QStringLiteral(". It was moved, renamed or deleted."));
    EXPECT_EQ(desktop.openedFolders, QStringList{home_.path()});
    // Two files are missing, yet one log line and one alert cover the whole request, and the alert
    // names the first file.
    EXPECT_EQ(log_.count(QStringLiteral("[Recording] Not found: ")), 1);
    std::lock_guard<std::mutex> g(fm.lock);
    EXPECT_EQ(fm.calls.size(), 1);

    // An empty request is not the same as one whose files have all gone: it must raise no alert.
    RecordingFiles::reveal({});
    EXPECT_EQ(desktop.alerts.size(), 1);
}

TEST_F(RecordingsTest, WithoutAFileManagerTheFolderOpensNeverTheFile) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "no dbus-daemon";
    // No file manager is registered on this bus, so the request should fail and report false to
    // its completion.
    const QDBusConnection app = bus.connect(QStringLiteral("app"));
    DesktopLog desktop([&](const QList<QUrl>& files, std::function<void(bool)> done) {
        RecordingFiles::showItemsOverDBus(app, files, std::move(done));
    });
    RecordingFiles::reveal({a});
    EXPECT_TRUE(desktop.openedFolders.isEmpty());  // the caller does not wait for the bus
    // The folder opens only after the failed reply has been processed, so the check has to keep
    // the event loop running.
    QTRY_COMPARE_WITH_TIMEOUT(desktop.openedFolders, QStringList{home_.path()}, 5000);
}

TEST_F(RecordingsTest, OpenFolderFallsBackToTheRecordingsFolderAndMakesIt) {
    DesktopLog desktop;
    desktop.recordingsDir = home_.path() + "/Documents/TalvanePhone/Recordings";
    RecordingFiles::openFolder(std::nullopt);
    // The directory did not exist before, nor did its parents, so opening it has to create the
    // whole path.
    EXPECT_TRUE(QFileInfo(desktop.recordingsDir).isDir());
    // A recording whose own folder is gone falls back to the same directory, hence two equal
    // entries.
    RecordingFiles::openFolder(QUrl::fromLocalFile(home_.path() + "/gone/x.wav"));
    EXPECT_EQ(desktop.openedFolders, (QStringList{desktop.recordingsDir, desktop.recordingsDir}));

    // A regular file in the middle of the path makes creating the directory below it impossible,
    // which forces the failure branch.
    QFile blocker(home_.path() + "/file-not-folder");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    desktop.recordingsDir = blocker.fileName() + "/Recordings";
    RecordingFiles::openFolder(std::nullopt);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_TRUE(desktop.alerts[0].startsWith(QStringLiteral("Cannot open the recordings folder | ") + desktop.recordingsDir +
                                             QStringLiteral("\n\n")));
    // Still the two entries from before: a folder that could not be made is not opened.
    EXPECT_EQ(desktop.openedFolders.size(), 2);
}

}  // namespace recordings_test
