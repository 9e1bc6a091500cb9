// The busy-lamp grid of the main window over the real Kelvor adapter, with SIPp as the
// presence notifier (no server between them): its NOTIFYs turn the key green, red, then
// grey, and while it is red the key's menu offers pickup, listen, whisper and barge-in.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "sipp_process.hpp"
#include "testing/interop.hpp"

#include "main-window/accountpill.hpp"
#include "main-window/blfgrid.hpp"
#include "main-window/mainviewmodel.hpp"
#include "support.hpp"

#include <QColor>
#include <QFile>
#include <QQuickItem>

namespace blfinteroptest {

using kelvor::interop::SippProcess;
using mwtest::within;
using talvane::uitest::OffscreenView;

class BLFSipp : public mwtest::MainWindowTest {
protected:
    void SetUp() override {
        if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
        MainWindowTest::SetUp();
        ASSERT_EQ(manager_.start(settings_.get()), "");
    }
    void TearDown() override {
        view_.reset();
        pill_.reset();
        model_.reset();
        manager_.stop();
    }

    talvane::interop::Engine manager_{within};
    std::unique_ptr<MainViewModel> model_;
    std::unique_ptr<AccountPillModel> pill_;
    std::unique_ptr<OffscreenView> view_;
};

TEST_F(BLFSipp, ASippNotifyTurnsTheLampRedAndTheMenuGainsItsItems) {
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto sipp = SippProcess::start({"-sf", std::string(SIPP_SCENARIOS) + "/presence_notifier.xml", "-i", "127.0.0.1",
                                    "-p", std::to_string(*port), "-nostdin", "-timeout", "60s", "-trace_msg",
                                    "-message_file", "messages.log"},
                                   error);
    ASSERT_TRUE(sipp) << error;

    BLFEntry key;
    key.extension_ = QStringLiteral("201");
    key.displayName = QStringLiteral("Bob");
    settings_->setBlfEntries({key});
    const QString id = key.id.toString(QUuid::WithoutBraces);
    model_ = std::make_unique<MainViewModel>(manager_.get(), settings_.get());
    pill_ = std::make_unique<AccountPillModel>(manager_.get(), settings_.get());
    view_ = std::make_unique<OffscreenView>(QSize(600, 640));
    ASSERT_TRUE(view_->load("import Talvane.MainWindow\nMainView {}",
                            {{"viewModel", QVariant::fromValue(model_.get())},
                             {"pillModel", QVariant::fromValue(pill_.get())}}))
        << view_->errors().toStdString();
    BLFGridModel* grid = model_->blfGrid();
    ASSERT_NE(grid, nullptr);

    // Every lamp state the grid publishes, with the menu it offers in that state.
    QStringList states;
    QMap<QString, QStringList> menus;
    const auto look = [&] {
        const QVariantList keys = grid->keys();
        if (keys.isEmpty()) return;
        const QString state = keys[0].toMap().value("status").toString();
        if (states.isEmpty() && state == u"unknown") return;  // before the first NOTIFY
        if (states.isEmpty() || states.last() != state) states << state;
        QStringList texts;
        for (const QVariant& item : grid->menu(id)) texts << item.toMap().value("text").toString();
        menus[state] = texts;
    };
    QObject::connect(grid, &BLFGridModel::keysChanged, grid, look);

    SIPAccount a = account(QStringLiteral("300"), QStringLiteral("300"));
    a.port = *port;
    a.password = SecretText::fromUtf8("pw300");
    settings_->addAccount(a);
    ASSERT_TRUE(manager_->registerAccount(a).has_value());
    const bool red = within(20000, [&] { return states.contains("busy"); });
    ASSERT_TRUE(red) << states.join(",").toStdString() << "\n" << sipp->report();
    // The window shows the red lamp while the notifier holds it busy.
    talvane::uitest::settle(50);
    QQuickItem* shown = view_->find<QQuickItem>(QStringLiteral("blfKey_201"));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->property("lamp").value<QColor>(), QColor("#ff3b30"));
    EXPECT_FALSE(view_->save("main-window", "blf-sipp-busy").isEmpty());

    EXPECT_TRUE(within(20000, [&] { return states.contains("offline"); })) << sipp->report();
    EXPECT_EQ(states, (QStringList{"available", "busy", "offline"}));
    EXPECT_EQ(menus.value("available"), QStringList{"Call 201"});
    EXPECT_EQ(menus.value("busy"), (QStringList{"Call 201", "", "Pickup Call", "Listen", "Whisper", "Barge in"}));
    EXPECT_EQ(menus.value("offline"), QStringList{"Call 201"});
    sipp->kill_now();
}

// SIPp as registrar and presence server refusing 298 with 403, and 201 too on its first run,
// each asked once. With the online-only filter on, the pane hides both, as keys without a
// state, and says why it is blank; with it off both show unknown. Subscribed again (the BLF
// page's refresh) against a run that takes 201: 201 lights up green and shows under the
// filter, 298 is refused again and stays out of it.
TEST_F(BLFSipp, KeysRefused403AreLeftOutByTheOnlineFilterAndOneTakenOnTheNextTryLightsUp) {
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    const auto server = [&](const char* accept, std::string& error) {
        return SippProcess::start({"-sf", std::string(SIPP_SCENARIOS) + "/presence_refuser.xml", "-key", "accept", accept,
                                   "-i", "127.0.0.1", "-p", std::to_string(*port), "-nostdin", "-timeout", "60s",
                                   "-trace_msg", "-message_file", "messages.log"},
                                  error);
    };
    std::string error;
    auto sipp = server("0", error);
    ASSERT_TRUE(sipp) << error;
    mwtest::Lines log;

    QList<BLFEntry> keys;
    for (const auto& [ext, name] : {std::pair{"201", "Bob"}, std::pair{"298", "Nobody"}}) {
        BLFEntry e;
        e.extension_ = QString::fromLatin1(ext);
        e.displayName = QString::fromLatin1(name);
        keys.push_back(e);
    }
    settings_->setBlfEntries(keys);
    UISettings ui = settings_->uiSettings();
    ui.hideOfflineBLF = true;
    settings_->setUiSettings(ui);
    model_ = std::make_unique<MainViewModel>(manager_.get(), settings_.get());
    pill_ = std::make_unique<AccountPillModel>(manager_.get(), settings_.get());
    view_ = std::make_unique<OffscreenView>(QSize(380, 600));
    ASSERT_TRUE(view_->load("import Talvane.MainWindow\nMainView {}",
                            {{"viewModel", QVariant::fromValue(model_.get())},
                             {"pillModel", QVariant::fromValue(pill_.get())}}))
        << view_->errors().toStdString();

    SIPAccount a = account(QStringLiteral("300"), QStringLiteral("300"));
    a.port = *port;
    a.password = SecretText::fromUtf8("pw300");
    settings_->addAccount(a);
    ASSERT_TRUE(manager_->registerAccount(a).has_value());
    const auto refusals = [&](const char* ext) {
        return log.count(QStringLiteral("[BLF] Subscription for ") + ext + QStringLiteral(" ended (refused, SIP 403)"));
    };
    ASSERT_TRUE(within(20000, [&] { return refusals("201") == 1 && refusals("298") == 1; }))
        << refusals("201") << " " << refusals("298") << "\n" << sipp->report();
    const auto shownNamed = [&](const QString& name) {
        QQuickItem* item = view_->find<QQuickItem>(name);
        return item && item->isVisible() && item->width() > 0;
    };
    const auto keyShown = [&](const char* ext) { return shownNamed(QStringLiteral("blfKey_") + ext); };
    const auto statusOf = [&](int index) { return model_->blfGrid()->keys().value(index).toMap().value("status").toString(); };
    ASSERT_TRUE(within(5000, [&] { return shownNamed(QStringLiteral("blfAllHidden")); }))
        << "the filter left the pane blank without saying why";
    EXPECT_FALSE(keyShown("201") || keyShown("298")) << "a key without a state shows under the online-only filter";
    EXPECT_FALSE(shownNamed(QStringLiteral("blfEmptyState")));
    EXPECT_FALSE(view_->save("main-window", "blf-sipp-refused-filtered").isEmpty());

    // The filter off: both keys, unknown.
    ui.hideOfflineBLF = false;
    settings_->setUiSettings(ui);
    ASSERT_TRUE(within(5000, [&] { return keyShown("201") && keyShown("298"); }));
    EXPECT_FALSE(shownNamed(QStringLiteral("blfAllHidden")));
    EXPECT_EQ(statusOf(0), QStringLiteral("unknown"));
    EXPECT_EQ(statusOf(1), QStringLiteral("unknown"));
    EXPECT_FALSE(view_->save("main-window", "blf-sipp-refused").isEmpty());

    // Nothing asked again meanwhile: each key was asked once.
    sipp->kill_now();
    const auto subscribes = [&](const SippProcess& p) {
        QFile file(QString::fromStdString(p.directory() + "/messages.log"));
        if (!file.open(QIODevice::ReadOnly)) return -1;
        return static_cast<int>(file.readAll().count("\nSUBSCRIBE sip:"));
    };
    EXPECT_EQ(subscribes(*sipp), 2) << sipp->report();
    sipp.reset();

    // The next try, with the filter on again: 201 taken, 298 refused a second time.
    ui.hideOfflineBLF = true;
    settings_->setUiSettings(ui);
    sipp = server("1", error);
    ASSERT_TRUE(sipp) << error;
    manager_->subscribeBLF(settings_->blfEntries());
    ASSERT_TRUE(within(20000, [&] {
        return refusals("298") == 2 && manager_->blfStatuses().value("201") == BLFStatus::available;
    })) << refusals("298") << "\n" << sipp->report();
    ASSERT_TRUE(within(5000, [&] { return keyShown("201"); }));
    EXPECT_FALSE(keyShown("298"));
    EXPECT_FALSE(shownNamed(QStringLiteral("blfAllHidden")));
    EXPECT_EQ(statusOf(0), QStringLiteral("available"));
    EXPECT_EQ(model_->blfGrid()->keys().size(), 1);
    EXPECT_FALSE(view_->save("main-window", "blf-sipp-taken-on-retry").isEmpty());
    sipp->kill_now();
    // One SUBSCRIBE each on the next try, and 201's was not refused.
    EXPECT_EQ(subscribes(*sipp), 2) << sipp->report();
    EXPECT_EQ(refusals("201"), 1);
}

}  // namespace blfinteroptest
