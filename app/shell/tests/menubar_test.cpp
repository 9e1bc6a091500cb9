// The tray menu: its decisions through the view-model, and the real panel rendered offscreen
// to PNG for people to look at (assertions are on the object tree, never on pixels).
#include "shell/menubarviewmodel.hpp"
#include "shell/tests/support.hpp"

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

using shelltest::within;

// Hands MenuBarInput snapshots to a MenuBarViewModel and reads back the texts, colours, counts and
// icon names it derives from them. The first tests stay on the view-model; the MenuBarScreenshot
// ones load MenuBarView.qml over such a model, save a picture and look items up by object name.
// What the menu asks for leaves through the MenuBarActions callbacks, which write into a Recorded.
// Tests that check a running duration give the model kNow as its clock before the input, since
// call() sets connect times relative to it.
const QDateTime kNow = QDateTime(QDate(2026, 12, 15), QTime(10, 0, 0));

// Without a user name the lower-cased name is used, so "Office" gets "office". The tests key
// registration states by the account's id, so they keep the account, or read it back from the
// list, to set its state.
SIPAccount account(const QString& name, const QString& username = QString()) {
    SIPAccount a;
    a.name = name;
    a.username = username.isEmpty() ? name.toLower() : username;
    return a;
}

// A negative secondsConnected leaves connectTime unset, as for a call not yet answered. With 75
// the connect time is 09:58:45, which a model whose clock stands at kNow shows as 01:15.
MenuBarCall call(CallState state, bool incoming, int secondsConnected = -1) {
    MenuBarCall c;
    c.state = state;
    c.incoming = incoming;
    c.displayName = QStringLiteral("Bob Marsh");
    c.remoteAddress = QStringLiteral("sip:201@pbx.example");
    if (secondsConnected >= 0) c.connectTime = kNow.addSecs(-secondsConnected);
    return c;
}

struct Recorded {
    QStringList actions;
    QStringList dialled;
};

// The callbacks hold a reference to r, so the Recorded must outlive the view-model; the tests
// declare it first, which destroys it last.
MenuBarActions recording(Recorded& r) {
    MenuBarActions a;
    a.answer = [&r] { r.actions << "answer"; };
    a.hangup = [&r] { r.actions << "hangup"; };
    a.toggleMute = [&r] { r.actions << "mute"; };
    a.hold = [&r] { r.actions << "hold"; };
    a.resume = [&r] { r.actions << "resume"; };
    a.makeCall = [&r](const QString& n) { r.dialled << n; };
    a.quit = [&r] { r.actions << "quit"; };
    return a;
}

TEST(MenuBarTest, HeaderAndAccountRowsFollowTheRegistrations) {
    Recorded r;
    MenuBarViewModel m(recording(r), "1.2.3");
    m.setNow(kNow);
    const SIPAccount a = account("Office"), b = account("", "home201");
    // One registered account is enough for green, and the text then gives the ratio, 1/2, until
    // all are registered. Red covers both no accounts at all and accounts of which none
    // registered, so the text has to tell these apart.
    const struct {
        const char* what;
        QHash<QUuid, RegistrationState> statuses;
        QList<SIPAccount> accounts;
        const char* color;
        const char* text;
    } cases[] = {
        {"none", {}, {}, "red", "No accounts configured"},
        {"one of two", {{a.id, RegistrationState::ok}, {b.id, RegistrationState::progress}}, {a, b}, "green", "1/2 accounts registered"},
        {"all", {{a.id, RegistrationState::ok}, {b.id, RegistrationState::ok}}, {a, b}, "green", "All accounts registered"},
        {"all failed", {{a.id, RegistrationState::failed}, {b.id, RegistrationState::failed}}, {a, b}, "red", "No accounts registered"},
    };
    for (const auto& c : cases) {
        MenuBarInput in;
        in.accountStatuses = c.statuses;
        in.accounts = c.accounts;
        // One model takes all rows in turn, so anything left over from an earlier input would show
        // up as a failure in a later row.
        m.setInput(in);
        EXPECT_EQ(m.statusColor(), c.color) << c.what;
        EXPECT_EQ(m.statusText(), c.text) << c.what;
        EXPECT_EQ(m.accountRows().size(), c.accounts.size()) << c.what;
    }
    MenuBarInput in;
    in.accounts = {a, b};
    // The second account has no entry here on purpose: a missing state must read as "Disabled" in
    // gray, not as registering or failed.
    in.accountStatuses = {{a.id, RegistrationState::progress}};
    m.setInput(in);
    const QVariantList rows = m.accountRows();
    EXPECT_EQ(rows[0].toMap()["label"], "Registering...");
    EXPECT_EQ(rows[0].toMap()["color"], "orange");
    EXPECT_EQ(rows[1].toMap()["name"], "home201");  // no name: the user name
    EXPECT_EQ(rows[1].toMap()["label"], "Disabled");
    EXPECT_EQ(rows[1].toMap()["color"], "gray");
    EXPECT_EQ(m.versionText(), "v1.2.3");
    // An empty version gives "v?". No action is triggered on this model, so it can do with empty
    // callbacks.
    EXPECT_EQ(MenuBarViewModel(MenuBarActions{}, "").versionText(), "v?");
}

TEST(MenuBarTest, TheFirstCallDecidesTheStatusTheDurationAndTheButtons) {
    Recorded r;
    MenuBarViewModel m(recording(r), "1.0");
    m.setNow(kNow);
    // Minutes are not carried into hours: 3903 s is 65 times 60 plus 3 and reads 65:03. The icon
    // follows the call's direction alone, so the outgoing ringing row has the outgoing arrow
    // beside "Incoming call...". A call without a connect time shows 00:00.
    const struct {
        MenuBarCall call;
        const char* text;
        const char* duration;
        const char* buttons;
        const char* icon;
    } cases[] = {
        {call(CallState::connected, false, 75), "In call - 01:15", "01:15", "controls", "phone.arrow.up.right"},
        {call(CallState::connected, true, 3903), "In call - 65:03", "65:03", "controls", "phone.arrow.down.left"},
        {call(CallState::held, false, 10), "On Hold", "00:10", "controls", "phone.arrow.up.right"},
        {call(CallState::incoming, true), "Incoming call...", "00:00", "answer", "phone.arrow.down.left"},
        {call(CallState::ringing, false), "Incoming call...", "00:00", "answer", "phone.arrow.up.right"},
        {call(CallState::dialing, false), "Calling...", "00:00", "none", "phone.arrow.up.right"},
        {call(CallState::earlyMedia, false), "Active", "00:00", "none", "phone.arrow.up.right"},
    };
    for (const auto& c : cases) {
        MenuBarInput in;
        in.activeCalls = {c.call};
        m.setInput(in);
        EXPECT_EQ(m.statusColor(), "orange") << c.text;
        EXPECT_EQ(m.statusText(), c.text);
        EXPECT_EQ(m.callDuration(), c.duration) << c.text;
        EXPECT_EQ(m.callButtons(), c.buttons) << c.text;
        EXPECT_EQ(m.callIcon(), c.icon) << c.text;
    }
    MenuBarInput in;
    in.activeCalls = {call(CallState::held, false, 10)};
    m.setInput(in);
    EXPECT_EQ(m.holdIcon(), "play.fill");
    // toggleHold chooses by the state of the call in the current input: held asks for resume,
    // connected for hold. The recording callbacks change no call, so the test has to supply the
    // next state itself.
    m.toggleHold();
    in.activeCalls = {call(CallState::connected, false, 10)};
    in.activeCalls[0].isMuted = true;
    m.setInput(in);
    EXPECT_EQ(m.holdIcon(), "pause.fill");
    EXPECT_EQ(m.muteIcon(), "mic.slash.fill");
    m.toggleHold();
    EXPECT_EQ(r.actions, (QStringList{"resume", "hold"}));
}

// At most five accounts get a row and the rest are only counted: seven give five rows and "+2
// more", while exactly five give an empty text.
TEST(MenuBarTest, AccountsBeyondFiveAndBlfCountsAreSummarised) {
    MenuBarViewModel m(MenuBarActions{}, "1.0");
    MenuBarInput in;
    for (int i = 0; i < 7; ++i) in.accounts << account(QStringLiteral("Line %1").arg(i));
    // Extension 206 has no status and 205 is offline; neither may enter a count, so six keys add
    // up to only three available and one busy.
    in.blfExtensions = {"201", "202", "203", "204", "205", "206"};
    in.blfStatuses = {{"201", BLFStatus::available}, {"202", BLFStatus::available}, {"203", BLFStatus::available},
                      {"204", BLFStatus::busy}, {"205", BLFStatus::offline}};
    m.setInput(in);
    EXPECT_EQ(m.accountRows().size(), 5);
    EXPECT_EQ(m.moreAccounts(), "+2 more");
    EXPECT_EQ(m.blfAvailable(), 3);
    EXPECT_EQ(m.blfBusy(), 1);
    EXPECT_EQ(m.blfRinging(), 0);
    in.accounts = in.accounts.mid(0, 5);
    m.setInput(in);
    EXPECT_EQ(m.moreAccounts(), "");
}

// Submitting an empty field leaves the quick dial open. A number goes out with its plus and blanks
// untouched, and after that the field is empty and hidden.
TEST(MenuBarTest, QuickDialDialsAsTypedThenClearsAndHides) {
    Recorded r;
    MenuBarViewModel m(recording(r), "1.0");
    m.toggleQuickDial();
    EXPECT_TRUE(m.showQuickDial());
    EXPECT_FALSE(m.canQuickDial());
    m.submitQuickDial();  // empty: nothing
    EXPECT_TRUE(r.dialled.isEmpty());
    EXPECT_TRUE(m.showQuickDial());
    m.setQuickDialNumber("+44 20 7946");
    EXPECT_TRUE(m.canQuickDial());
    m.submitQuickDial();
    EXPECT_EQ(r.dialled, QStringList{"+44 20 7946"});
    EXPECT_EQ(m.quickDialNumber(), "");
    EXPECT_FALSE(m.showQuickDial());
}

// The real panel, rendered offscreen for each state a user meets.
class MenuBarScreenshot : public ::testing::Test {
protected:
    // The modules as the application's engine finds them (Theme among them), and every
    // warning the view's scripts give while it is drawn.
    MenuBarScreenshot() {
        engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Connected before a component is loaded, so warnings from loading are gathered as well as
        // those from drawing.
        QObject::connect(&engine_, &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
            for (const QQmlError& e : list) warnings_ << e.toString();
        });
    }
    // A panel drawn with script errors (a missing theme: no icons, no tints) is no picture of it.
    void TearDown() override { EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join(QLatin1Char('\n')).toStdString(); }
    // The window owns the panel, so root is valid only while the Shot lives. It is null when the
    // panel could not be created.
    struct Shot {
        std::unique_ptr<QQuickWindow> window;
        QQuickItem* root = nullptr;
    };
    // Shows the panel over the model, waits for it to settle and saves it as a PNG whose name
    // starts with "tray-". The panel keeps a pointer to the model, so the model must outlive the
    // Shot; the tests get this by declaring it first.
    Shot render(MenuBarViewModel& model, const QString& name) {
        Shot s;
        QQmlComponent component(&engine_, QUrl("qrc:/qt/qml/Talvane/Shell/qml/MenuBarView.qml"));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        // As an initial property the model is in place before the view's bindings are first
        // evaluated; set afterwards, they would first run without it and could give warnings that
        // fail the test.
        QObject* object = component.createWithInitialProperties({{"menu", QVariant::fromValue<QObject*>(&model)}});
        EXPECT_NE(object, nullptr) << component.errorString().toStdString();
        // EXPECT records the failure but goes on, and an ASSERT cannot stand in a function that
        // returns a value, so this return keeps the null from being used below.
        if (!object) return s;
        s.window = std::make_unique<QQuickWindow>();
        s.root = qobject_cast<QQuickItem*>(object);
        // Qt Quick has two kinds of parent: the parent item puts the panel into the window's scene
        // so that it is drawn, and the object parent set next makes the window delete it.
        s.root->setParentItem(s.window->contentItem());
        object->setParent(s.window.get());
        s.window->resize(static_cast<int>(s.root->width()), static_cast<int>(s.root->implicitHeight()));
        s.window->show();
        // The condition never holds, so this is simply a wait for the full time.
        within(200, [] { return false; });
        // The implicit height may change once the layout has settled, so the window is fitted
        // again; the second wait leaves time for a frame at the new size before it is grabbed.
        s.window->resize(static_cast<int>(s.root->width()), static_cast<int>(s.root->implicitHeight()));
        within(100, [] { return false; });
        const QString folder = QStringLiteral(SCREENSHOT_DIR);
        QDir().mkpath(folder);
        const QImage image = s.window->grabWindow();
        EXPECT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(folder + "/tray-" + name + ".png")) << folder.toStdString();
        return s;
    }
    // Searches the whole object tree below the root by object name. The result is null when
    // nothing of that name and type exists or the panel was not created, so callers check it.
    template <class T = QQuickItem>
    static T* child(const Shot& s, const char* name) {
        return s.root ? s.root->findChild<T*>(name) : nullptr;
    }
    // The marker keeps a missing object from passing as one whose text is empty.
    static QString textOf(const Shot& s, const char* name) {
        QObject* o = child<QObject>(s, name);
        return o ? o->property("text").toString() : QStringLiteral("<missing>");
    }
    // isVisible also takes the parents into account, so an item inside a hidden row counts as not
    // shown, and so does a missing one.
    static bool shown(const Shot& s, const char* name) {
        auto* item = child(s, name);
        return item && item->isVisible();
    }

    QQmlEngine engine_;
    QStringList warnings_;
};

TEST_F(MenuBarScreenshot, NoAccount) {
    MenuBarViewModel m(MenuBarActions{}, "0.1.0");
    m.setInput({});
    const Shot s = render(m, "no-account");
    EXPECT_EQ(textOf(s, "statusText"), "No accounts configured");
    EXPECT_FALSE(shown(s, "callControls"));
    EXPECT_EQ(textOf(s, "versionText"), "v0.1.0");
}

TEST_F(MenuBarScreenshot, OneOfTwoRegistered) {
    MenuBarViewModel m(MenuBarActions{}, "0.1.0");
    MenuBarInput in;
    const SIPAccount a = account("Office 201"), b = account("Home line");
    in.accounts = {a, b};
    // The failed account still counts in the total, which gives 1/2 rather than 1/1.
    in.accountStatuses = {{a.id, RegistrationState::ok}, {b.id, RegistrationState::failed}};
    in.amiEnabled = true;
    in.amiConnected = true;
    m.setInput(in);
    const Shot s = render(m, "one-of-two-registered");
    EXPECT_EQ(textOf(s, "statusText"), "1/2 accounts registered");
}

TEST_F(MenuBarScreenshot, ConnectedOneFifteen) {
    MenuBarViewModel m(MenuBarActions{}, "0.1.0");
    // The call was connected 75 s before kNow, so the model needs this clock for both texts to
    // read 01:15.
    m.setNow(kNow);
    MenuBarInput in;
    const SIPAccount a = account("Office 201");
    in.accounts = {a};
    in.accountStatuses = {{a.id, RegistrationState::ok}};
    in.activeCalls = {call(CallState::connected, false, 75)};
    in.blfExtensions = {"202", "203", "204"};
    in.blfStatuses = {{"202", BLFStatus::available}, {"203", BLFStatus::busy}, {"204", BLFStatus::ringing}};
    m.setInput(in);
    const Shot s = render(m, "connected-01-15");
    EXPECT_EQ(textOf(s, "statusText"), "In call - 01:15");
    EXPECT_EQ(textOf(s, "callDuration"), "01:15");
    EXPECT_EQ(textOf(s, "callName"), "Bob Marsh");
    EXPECT_TRUE(shown(s, "callControls"));
    EXPECT_TRUE(shown(s, "hangupButton"));
    EXPECT_FALSE(shown(s, "answerControls"));
}

TEST_F(MenuBarScreenshot, Incoming) {
    Recorded r;
    MenuBarViewModel m(recording(r), "0.1.0");
    MenuBarInput in;
    const SIPAccount a = account("Office 201");
    in.accounts = {a};
    in.accountStatuses = {{a.id, RegistrationState::ok}};
    in.activeCalls = {call(CallState::incoming, true)};
    m.setInput(in);
    const Shot s = render(m, "incoming");
    EXPECT_EQ(textOf(s, "statusText"), "Incoming call...");
    EXPECT_TRUE(shown(s, "answerButton"));
    EXPECT_TRUE(shown(s, "declineButton"));
    EXPECT_FALSE(shown(s, "callControls"));
    // Emits the button's own signal by name, which tests the path from the view's handler through
    // the model to the answer callback without placing a mouse event.
    QMetaObject::invokeMethod(child<QObject>(s, "answerButton"), "clicked");
    EXPECT_EQ(r.actions, QStringList{"answer"});
}

TEST_F(MenuBarScreenshot, TwoMore) {
    MenuBarViewModel m(MenuBarActions{}, "0.1.0");
    MenuBarInput in;
    const char* names[] = {"Office 201", "Sales queue", "Support desk with a rather long name", "Home line",
                           "Warehouse", "Night line", "Backup trunk"};
    for (const char* n : names) in.accounts << account(n);
    // Accounts 0, 2, 4 and 6 are registered, 1 is registering, and 3 and 5 have no state, so the
    // five visible rows show three different states in one picture.
    for (int i = 0; i < in.accounts.size(); i += 2) in.accountStatuses[in.accounts[i].id] = RegistrationState::ok;
    in.accountStatuses[in.accounts[1].id] = RegistrationState::progress;
    m.setInput(in);
    // Opened with no number typed: the field must be visible while its button stays disabled.
    m.toggleQuickDial();
    const Shot s = render(m, "two-more");
    EXPECT_EQ(textOf(s, "moreAccounts"), "+2 more");
    EXPECT_TRUE(shown(s, "moreAccounts"));
    EXPECT_TRUE(shown(s, "quickDialField"));
    auto* button = child(s, "quickDialButton");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isEnabled());
}

// The BLF row stands only over a count: with no keys, or with keys none of which is
// available, busy or ringing (offline, not reported yet, or refused by the server), the panel
// has no "BLF" heading with nothing beside it, and no divider for it.
TEST_F(MenuBarScreenshot, TheBlfRowStandsOnlyOverACount) {
    struct Case {
        const char* name;
        QStringList keys;
        QHash<QString, BLFStatus> lamps;
        bool row;
        // The expected counts of available, busy and ringing keys, in that order.
        int green, red, orange;
    };
    // Counts go by key and not by lamp: extension 201 on two keys with one busy lamp counts as
    // two. A single ringing key is enough for the row even when the other key is unknown.
    const Case cases[] = {
        {"no-keys", {}, {}, false, 0, 0, 0},
        {"keys-unreported", {"201", "298"}, {}, false, 0, 0, 0},
        {"keys-offline-and-unknown", {"201", "298"}, {{"201", BLFStatus::offline}, {"298", BLFStatus::unknown}}, false, 0, 0, 0},
        {"one-ringing", {"201", "298"}, {{"201", BLFStatus::ringing}, {"298", BLFStatus::unknown}}, true, 0, 0, 1},
        {"same-extension-twice", {"201", "201"}, {{"201", BLFStatus::busy}}, true, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MenuBarViewModel m(MenuBarActions{}, "0.1.0");
        MenuBarInput in;
        in.accounts = {account("Office 201")};
        in.blfExtensions = c.keys;
        in.blfStatuses = c.lamps;
        m.setInput(in);
        // The case name becomes part of the picture's file name, so it has to be unique or a later
        // case overwrites the earlier picture.
        const Shot s = render(m, QStringLiteral("blf-") + c.name);
        // Row, heading and divider are checked separately, because a heading or divider left
        // standing alone is just what must not happen.
        EXPECT_EQ(shown(s, "blfRow"), c.row);
        EXPECT_EQ(shown(s, "blfHeading"), c.row);
        EXPECT_EQ(shown(s, "blfDivider"), c.row);
        EXPECT_EQ(m.blfAvailable(), c.green);
        EXPECT_EQ(m.blfBusy(), c.red);
        EXPECT_EQ(m.blfRinging(), c.orange);
    }
}

}  // namespace
