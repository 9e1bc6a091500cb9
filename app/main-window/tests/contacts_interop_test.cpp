// The Contacts tab over the real Kelvor adapter and the peers fixture's Kamailio: a
// double-click on Bob's row calls his extension 201 and the baresip answerer takes the call.
#include "audio/audio.hpp"
#include "calls/kelvormanager.hpp"
#include "main-window/accountpill.hpp"
#include "main-window/contactslist.hpp"
#include "main-window/contactsmanager.hpp"
#include "main-window/mainviewmodel.hpp"
#include "support.hpp"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdlib>

namespace contactsinteroptest {

using mwtest::within;
using talvane::uitest::OffscreenView;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

class ContactsPeers : public mwtest::MainWindowTest {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        MainWindowTest::SetUp();
        // A call needs a sound card; this machine may have none.
        platform::audio::use_virtual_card_if_none();
        KelvorEnvironment env = KelvorEnvironment::system();
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        manager_ = std::make_unique<KelvorManager>(settings_.get(), env);
        manager_->neighbours().settings = settings_.get();
        manager_->setCommandHooks(nullptr);
        manager_->setRingtones(nullptr);
        ASSERT_TRUE(manager_->initialize().has_value()) << manager_->currentError().value_or("").toStdString();
    }
    void TearDown() override {
        view_.reset();
        pill_.reset();
        model_.reset();
        if (manager_) {
            for (const auto& a : settings_->accounts()) manager_->unregisterAccount(a);
            within(2000, [] { return false; });
            manager_->shutdown();
        }
        manager_.reset();
    }

    std::unique_ptr<KelvorManager> manager_;
    std::unique_ptr<MainViewModel> model_;
    std::unique_ptr<AccountPillModel> pill_;
    std::unique_ptr<OffscreenView> view_;
};

TEST_F(ContactsPeers, ADoubleClickOnAContactCallsItsNumberAndBobAnswers) {
    SIPAccount a = account(QStringLiteral("300"), QStringLiteral("300"), true);
    a.port = 25060;
    a.password = SecretText::fromUtf8("pw300");
    settings_->addAccount(a);
    ASSERT_TRUE(manager_->registerAccount(a).has_value());
    ASSERT_TRUE(within(10000, [&] {
        const auto all = manager_->accountStatuses();
        const auto it = all.find(a.id);
        return it != all.end() && it->state == RegistrationState::ok;
    }));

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
    ASSERT_TRUE(within(3000, [&] {
        rows = view_->find<QQuickItem>(QStringLiteral("contactRows"));
        return rows && rows->isVisible() && rows->property("count").toInt() == 1;
    }));
    talvane::uitest::settle(50);
    QQuickItem* row = nullptr;
    QMetaObject::invokeMethod(rows, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, 0));
    ASSERT_NE(row, nullptr);
    const QPoint centre = row->mapToScene(QPointF(row->width() / 3, row->height() / 2)).toPoint();
    QTest::mouseDClick(&view_->window(), Qt::LeftButton, {}, centre);

    ASSERT_TRUE(within(10000, [&] {
        const auto calls = manager_->activeCalls();
        return !calls.isEmpty() && calls.first().state == CallState::connected;
    })) << manager_->currentError().value_or("").toStdString();
    const ActiveCall call = manager_->activeCalls().first();
    EXPECT_EQ(call.remoteAddress, "201");
    EXPECT_EQ(manager_->activeCalls().size(), 1) << "one double-click, one call";
    ASSERT_TRUE(manager_->hangup(call).has_value());
    ASSERT_TRUE(within(10000, [&] { return !settings_->callHistory().isEmpty(); }));
    EXPECT_TRUE(settings_->callHistory().first().wasAnswered);
}

}  // namespace contactsinteroptest
