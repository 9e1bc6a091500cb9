// The accounts page, its editor and the add sheet against the real Kelvor adapter and the
// peers fixture's Kamailio (127.0.0.1:25060): adding alice registers her (the lamp turns
// green and Kamailio's location table holds her), removing her unregisters her, and a wrong
// password shows the registrar's refusal in the editor's header.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "testing/interop.hpp"

#include "settings-window/accounteditormodel.hpp"
#include "settings-window/accountspagemodel.hpp"
#include "settings-window/addaccountmodel.hpp"
#include "settings-window/networkpagemodel.hpp"
#include "settings-window/settingswindowmodel.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

namespace settingswindow_interop_test {

using testsupport::within;
using namespace talvane::interop;

class AccountsPeers : public testsupport::HomeTest {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << kNoPeersRun;
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        ASSERT_EQ(manager.start(settings.get(), {.quiet = false}), "");
        for (PageModel* page : std::initializer_list<PageModel*>{&accounts, &sheet, &editor}) {
            page->setSettings(settings.get());
            page->setSip(manager.get());
        }
        accounts.setWindow(&window);
        editor.setWindow(&window);
    }
    void TearDown() override { manager.stop(); }
    QString lamp(int row) { return accounts.accounts()->data(accounts.accounts()->index(row), AccountsListModel::LampRole).toString(); }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    Engine manager{within};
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

// Kamailio's TLS port shows a self-signed certificate made fresh for each run: the phone
// refuses it until the network page adds it, as a CA or as a pin, and then alice registers.
// Refused, the account turns red at once with the refusal's words, and no REGISTER leaves.
TEST_F(AccountsPeers, AliceOverTLSRegistersOnlyOnceThePBXsCertificateIsTrusted) {
    const QString certificate = QString::fromLatin1(peersRun()) + QStringLiteral("/tls/server.crt");
    QFile pemFile(certificate);
    ASSERT_TRUE(pemFile.open(QIODevice::ReadOnly)) << certificate.toStdString();
    QByteArray base64;
    for (const QByteArray& line : pemFile.readAll().split('\n'))
        if (!line.startsWith("-----")) base64 += line.trimmed();
    const QString fingerprint =
        QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromBase64(base64), QCryptographicHash::Sha256).toHex(':'));
    manager.stop();

    const struct {
        const char* name;
        std::function<bool(NetworkPageModel&)> trust;
        bool registers;
    } rows[] = {
        {"nothing added", [](NetworkPageModel&) { return true; }, false},
        {"a pin", [&](NetworkPageModel& page) { return page.pinCertificate(fingerprint); }, true},
        {"a CA", [&](NetworkPageModel& page) { return page.addTrustedAuthority(certificate); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NetworkPageModel page;
        page.setSettings(settings.get());
        page.setWindow(&window);
        page.load();
        page.removeTrust();
        ASSERT_TRUE(row.trust(page)) << page.trustError().toStdString();
        window.apply();
        ASSERT_TRUE(within(2000, [&] {
            const NetworkSettings n = settings->networkSettings();
            return n.tlsPinnedCertificate.value_or("") == page.pinnedCertificate() &&
                   n.tlsTrustedAuthority.has_value() == !page.trustedAuthority().isEmpty();
        }));
        EXPECT_TRUE(settings->networkSettings().tlsVerifyCertificate);

        // A fresh adapter, so its TLS link is made with the stored trust.
        testsupport::LogCapture log;
        Engine tls{within};
        ASSERT_EQ(tls.start(settings.get(), {.quiet = false}), "");
        const SIPAccount alice = loopbackAccount(QStringLiteral("alice"), "alicepw", kKamailioTlsPort, TransportType::tls);
        settings->addAccount(alice);
        const std::size_t registersBefore = registersSeen();
        ASSERT_TRUE(tls->registerAccount(alice).has_value());
        const auto state = [&] {
            const auto all = tls->accountStatuses();
            const auto it = all.find(alice.id);
            return it == all.end() ? RegistrationState::none : it->state;
        };
        if (row.registers) {
            EXPECT_TRUE(within(15000, [&] { return state() == RegistrationState::ok; }))
                << "state " << int(state()) << "; " << userLocations();
            EXPECT_NE(userLocations().find("alice"), std::string::npos) << userLocations();
            tls->unregisterAccount(alice);
            within(3000, [&] { return userLocations().find("alice") == std::string::npos; });
        } else {
            EXPECT_TRUE(within(10000, [&] { return log.contains(QStringLiteral("[KELVOR] Stack 'tls:127.0.0.1:25061' transport failed: self-signed certificate")); }));
            AccountEditorModel shown;
            shown.setSettings(settings.get());
            shown.setSip(tls.get());
            shown.setWindow(&window);
            shown.setAccountId(alice.id);
            EXPECT_TRUE(within(3000, [&] { return state() == RegistrationState::failed; })) << "state " << int(state());
            EXPECT_EQ(shown.statusLamp(), "red");
            EXPECT_EQ(shown.statusTitle(), "Registration failed");
            EXPECT_EQ(shown.statusDetail(), "Server certificate not trusted: self-signed certificate (retrying)");
            // The link's back-off goes on (1 s, then 2 s more) with no REGISTER let through.
            within(3500, [] { return false; });
            EXPECT_EQ(state(), RegistrationState::failed);
            EXPECT_EQ(registersSeen(), registersBefore);
            EXPECT_EQ(userLocations().find("alice"), std::string::npos) << userLocations();
        }
        tls.stop();
        settings->deleteAccount(alice);
    }
}

}  // namespace settingswindow_interop_test
