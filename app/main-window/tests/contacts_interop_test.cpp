// The Contacts tab over the real Kelvor adapter and the peers fixture's Kamailio: a
// double-click on Bob's row calls his extension 201 and the baresip answerer takes the call.
#include "testing/interop.hpp"

#include "audio/audio.hpp"
#include "main-window/accountpill.hpp"
#include "main-window/contactslist.hpp"
#include "main-window/contactsmanager.hpp"
#include "main-window/mainviewmodel.hpp"
#include "support.hpp"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace contactsinteroptest {

using mwtest::within;
using talvane::uitest::OffscreenView;
using namespace talvane::interop;

// Fixture for calls placed from the Contacts tab. The view passes clicks to the two models, the
// models act on the engine's manager, and the test reads the outcome back from that manager and
// from the stored call history.
class ContactsPeers : public mwtest::MainWindowTest {
protected:
    void SetUp() override {
        // GoogleTest runs TearDown after a skip too, so the resets there can meet null pointers
        // and stop() an engine that was not started.
        if (!peersRun()) GTEST_SKIP() << kNoPeersRun;
        MainWindowTest::SetUp();
        // A call needs a sound card; this machine may have none.
        platform::audio::use_virtual_card_if_none();
        ASSERT_EQ(manager_.start(settings_.get(), {.neighbours = true, .unregisterAtStop = true}), "");
    }
    void TearDown() override {
        // The view goes first because its QML holds raw pointers to both models, which were
        // themselves built on the manager that stop() ends.
        view_.reset();
        pill_.reset();
        model_.reset();
        manager_.stop();
    }

    Engine manager_{within};
    std::unique_ptr<MainViewModel> model_;
    std::unique_ptr<AccountPillModel> pill_;
    std::unique_ptr<OffscreenView> view_;
};

TEST_F(ContactsPeers, ADoubleClickOnAContactCallsItsNumberAndBobAnswers) {
    SIPAccount a = loopbackAccount(QStringLiteral("300"), "pw300", kKamailioPort);
    a.name = QStringLiteral("300");
    a.isDefault = true;
    ASSERT_TRUE(manager_.addAndRegister(a));

    model_ = std::make_unique<MainViewModel>(manager_.get(), settings_.get());
    pill_ = std::make_unique<AccountPillModel>(manager_.get(), settings_.get());
    view_ = std::make_unique<OffscreenView>(QSize(600, 640));
    ASSERT_TRUE(view_->load("import Talvane.MainWindow\nMainView {}",
                            {{"viewModel", QVariant::fromValue(model_.get())},
                             {"pillModel", QVariant::fromValue(pill_.get())}}))
        << view_->errors().toStdString();
    // A contacts folder: access granted.
    ASSERT_TRUE(QDir().mkpath(home_.path() + "/data/contacts"));
    LocalContact bob;
    bob.id = QStringLiteral("B1");
    bob.name = QStringLiteral("Bob");
    bob.phoneNumbers = {QStringLiteral("201")};
    model_->contactsManager()->addLocalContact(bob);
    model_->setSelectedTab(MainViewModel::MainTab::contacts);
    QQuickItem* rows = nullptr;
    // The list is looked up afresh on each poll, as find may return null until the tab shows. A
    // count of exactly 1 also proves that the add worked and that index 0 is Bob.
    ASSERT_TRUE(within(3000, [&] {
        rows = view_->find<QQuickItem>(QStringLiteral("contactRows"));
        return rows && rows->isVisible() && rows->property("count").toInt() == 1;
    }));
    talvane::uitest::settle(50);
    QQuickItem* row = nullptr;
    // The row stays null if the list has made no item for index 0, hence the check before its
    // geometry is used.
    QMetaObject::invokeMethod(rows, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, 0));
    ASSERT_NE(row, nullptr);
    // For a row 600 wide and 60 high this is the point (200, 30), mapped from the row to the scene
    // because the click takes window coordinates.
    const QPoint centre = row->mapToScene(QPointF(row->width() / 3, row->height() / 2)).toPoint();
    QTest::mouseDClick(&view_->window(), Qt::LeftButton, {}, centre);

    const auto connected = manager_.connectedCall();
    ASSERT_TRUE(connected) << manager_->currentError().value_or("").toStdString();
    const ActiveCall call = *connected;
    EXPECT_EQ(call.remoteAddress, "201");
    EXPECT_EQ(manager_->activeCalls().size(), 1) << "one double-click, one call";
    ASSERT_TRUE(manager_->hangup(call).has_value());
    // The history entry can arrive after hangup returns, and first() needs a list that is not
    // empty.
    ASSERT_TRUE(within(10000, [&] { return !settings_->callHistory().isEmpty(); }));
    EXPECT_TRUE(settings_->callHistory().first().wasAnswered);
}

}  // namespace contactsinteroptest
