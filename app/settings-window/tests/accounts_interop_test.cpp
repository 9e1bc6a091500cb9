// The accounts page, its editor and the add sheet against the real Kelvor adapter and the
// peers fixture's Kamailio (127.0.0.1:25060): adding alice registers her (the lamp turns
// green and Kamailio's location table holds her), removing her unregisters her, and a wrong
// password shows the registrar's refusal in the editor's header.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "peer_driver.hpp"

#include "calls/kelvormanager.hpp"
#include "settings-window/accounteditormodel.hpp"
#include "settings-window/accountspagemodel.hpp"
#include "settings-window/addaccountmodel.hpp"
#include "settings-window/settingswindowmodel.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace settingswindow_interop_test {

using namespace std::chrono_literals;
using testsupport::within;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

std::string userLocations() {
    std::string error;
    auto out = kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.dump"}, 5s, error);
    return out ? *out : "kamcmd failed: " + error;
}

class AccountsPeers : public testsupport::HomeTest {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        KelvorEnvironment env = KelvorEnvironment::system();
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        manager = std::make_unique<KelvorManager>(settings.get(), env);
        ASSERT_TRUE(manager->initialize().has_value()) << manager->currentError().value_or("").toStdString();
        for (PageModel* page : std::initializer_list<PageModel*>{&accounts, &sheet, &editor}) {
            page->setSettings(settings.get());
            page->setSip(manager.get());
        }
        accounts.setWindow(&window);
        editor.setWindow(&window);
    }
    void TearDown() override {
        if (manager) manager->shutdown();
        manager.reset();
    }
    QString lamp(int row) { return accounts.accounts()->data(accounts.accounts()->index(row), AccountsListModel::LampRole).toString(); }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<KelvorManager> manager;
    SettingsWindowModel window;
    AccountsPageModel accounts;
    AddAccountModel sheet;
    AccountEditorModel editor;
};

TEST_F(AccountsPeers, AliceAddedWithKamailiosAddressRegistersRemovingUnregistersAndAWrongPasswordFails) {
    auto addAlice = [&] {
        sheet.setName("Alice");
        sheet.setUsername("alice");
        sheet.setPassword("alicepw");
        sheet.setDomain("127.0.0.1:25060");
        ASSERT_TRUE(sheet.canAdd());
        sheet.add();
    };
    addAlice();
    ASSERT_EQ(settings->accounts().size(), 1);
    QUuid id = settings->accounts()[0].id;
    EXPECT_EQ(settings->accounts()[0].port, 25060);
    ASSERT_TRUE(within(10000, [&] { return lamp(0) == "green"; })) << lamp(0).toStdString();
    EXPECT_NE(userLocations().find("alice"), std::string::npos) << userLocations();

    accounts.setSelectedAccountId(id.toString());
    accounts.deleteSelected();
    EXPECT_TRUE(settings->accounts().isEmpty());
    EXPECT_TRUE(within(5000, [&] { return userLocations().find("alice") == std::string::npos; })) << userLocations();

    // Added again, then the password edited to a wrong one: Apply saves and registers
    // again, and the header shows the registrar's refusal.
    addAlice();
    ASSERT_EQ(settings->accounts().size(), 1);
    id = settings->accounts()[0].id;
    ASSERT_TRUE(within(10000, [&] { return lamp(0) == "green"; })) << lamp(0).toStdString();
    editor.setAccountId(id);
    EXPECT_EQ(editor.statusTitle(), "Registered");
    EXPECT_EQ(editor.statusDetail(), "Registered as alice@127.0.0.1");
    editor.setPassword("not-alicepw");
    window.apply();
    ASSERT_TRUE(within(10000, [&] { return editor.statusLamp() == "red"; })) << editor.statusTitle().toStdString();
    EXPECT_EQ(lamp(0), "red");
    EXPECT_EQ(editor.statusTitle(), "Registration failed");
    EXPECT_EQ(editor.statusDetail(), "Auth failed: Unauthorized");
    accounts.setSelectedAccountId(id.toString());
    accounts.deleteSelected();
}

}  // namespace settingswindow_interop_test
