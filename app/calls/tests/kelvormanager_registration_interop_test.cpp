// KelvorManager against the peers fixture's Kamailio (127.0.0.1:25060, TLS on 25061): erin
// registers over UDP, TCP and TLS and Kamailio's location table holds her, unregistering
// empties it again, a wrong password ends in the registrar's own words, and a corrected
// password registers without a restart.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "testing/interop.hpp"

#include "binding/stack/stack.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

namespace kelvormanager_interop_test {

using testsupport::within;
using namespace talvane::interop;

class KelvorRegistrationPeers : public testsupport::HomeTest {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << kNoPeersRun;
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        ASSERT_EQ(manager.start(settings.get(), {.quiet = false}), "");
    }
    void TearDown() override { manager.stop(); }

    SIPAccount erin(const char* password, TransportType transport = TransportType::udp) {
        const SIPAccount a = loopbackAccount(QStringLiteral("erin"), password,
                                             transport == TransportType::tls ? kKamailioTlsPort : kKamailioPort, transport);
        settings->addAccount(a);
        return a;
    }

    // This manager's own binding in the location table: other tests register erin too, and a
    // binding of theirs still standing must not be taken for ours.
    std::string ours() const {
        const auto& stacks = manager->installedStacks();
        if (stacks.empty()) return "no stack";
        return "erin@" + stacks.begin()->second->bindAddress();
    }

    std::optional<AccountStatus> status(const QUuid& id) const { return manager.status(id); }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    Engine manager{within};
};

TEST_F(KelvorRegistrationPeers, ErinRegistersOverUdpAndUnregisteringEmptiesTheLocationTable) {
    const SIPAccount a = erin("erinpw");
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(10000, [&] { return status(a.id) && status(a.id)->state == RegistrationState::ok; }))
        << status(a.id).value_or(AccountStatus{}).error.value_or("no error").toStdString();
    EXPECT_EQ(manager->overallRegistrationState(), "Registered");
    EXPECT_NE(userLocations().find(ours()), std::string::npos) << ours() << "\n" << userLocations();

    manager->unregisterAccount(a);
    EXPECT_FALSE(status(a.id));
    EXPECT_EQ(manager->overallRegistrationState(), "Unregistered");
    const std::string binding = ours();
    EXPECT_TRUE(within(5000, [&] { return userLocations().find(binding) == std::string::npos; })) << userLocations();
}

TEST_F(KelvorRegistrationPeers, AWrongPasswordIsShownInTheRegistrarsWords) {
    const SIPAccount a = erin("not-erinpw");
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(10000, [&] { return status(a.id) && status(a.id)->state == RegistrationState::failed; }));
    EXPECT_EQ(status(a.id)->error, "Auth failed: Unauthorized");
    EXPECT_EQ(manager->overallRegistrationState(), "Auth Failed");
    EXPECT_EQ(userLocations().find(ours()), std::string::npos);
    manager->unregisterAccount(a);
}

// The settings window saves the corrected password and registers the account again, at once
// and again a moment later: each time the new password must be the one the registrar sees.
TEST_F(KelvorRegistrationPeers, TheCorrectedPasswordRegistersWithoutARestart) {
    const SIPAccount wrong = erin("not-erinpw");
    ASSERT_TRUE(manager->registerAccount(wrong).has_value());
    ASSERT_TRUE(within(10000, [&] { return status(wrong.id) && status(wrong.id)->state == RegistrationState::failed; }));

    for (const char* password : {"still-not-erinpw", "erinpw"}) {
        SCOPED_TRACE(password);
        SIPAccount edited = wrong;
        edited.password = SecretText::fromUtf8(password);
        settings->updateAccount(edited);
        ASSERT_TRUE(manager->registerAccount(edited).has_value());
        const RegistrationState expected =
            std::string(password) == "erinpw" ? RegistrationState::ok : RegistrationState::failed;
        EXPECT_TRUE(within(10000, [&] { return status(edited.id) && status(edited.id)->state == expected; }))
            << status(edited.id).value_or(AccountStatus{}).error.value_or("no error").toStdString();
    }
    EXPECT_EQ(manager->overallRegistrationState(), "Registered");
    EXPECT_NE(userLocations().find(ours()), std::string::npos) << ours() << "\n" << userLocations();
    manager->unregisterAccount(wrong);
}

// The stream rows: the account's transport picks a stack with its own link to the server,
// and the location table names the transport. The TLS link trusts the platform's roots,
// which for this process are the run's own certificate.
struct StreamRow {
    const char* name;
    TransportType transport;
    const char* listed;  // how ul.dump writes the transport
};

class KelvorStreamRegistration : public KelvorRegistrationPeers, public ::testing::WithParamInterface<StreamRow> {
protected:
    void SetUp() override {
        if (peersRun()) ::setenv("SSL_CERT_FILE", (std::string(peersRun()) + "/tls/server.crt").c_str(), 1);
        KelvorRegistrationPeers::SetUp();
    }
};

TEST_P(KelvorStreamRegistration, ErinRegistersAndUnregisteringEmptiesTheLocationTable) {
    const SIPAccount a = erin("erinpw", GetParam().transport);
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(10000, [&] { return status(a.id) && status(a.id)->state == RegistrationState::ok; }))
        << status(a.id).value_or(AccountStatus{}).error.value_or("no error").toStdString();
    EXPECT_EQ(manager->overallRegistrationState(), "Registered");
    const std::string binding = ours();
    const std::string table = userLocations();
    const auto at = table.find(binding);
    ASSERT_NE(at, std::string::npos) << binding << "\n" << table;
    EXPECT_NE(table.find(GetParam().listed, at), std::string::npos) << table;
    std::shared_ptr<KelvorStack> link;
    for (const auto& [key, stack] : manager->installedStacks())
        if (stack->signalling() != KelvorTransport::udp) link = stack;
    ASSERT_TRUE(link);

    testsupport::LogCapture log;
    manager->unregisterAccount(a);
    EXPECT_FALSE(status(a.id));
    EXPECT_EQ(manager->overallRegistrationState(), "Unregistered");
    EXPECT_TRUE(within(5000, [&] { return userLocations().find(binding) == std::string::npos; })) << userLocations();
    // The account was its stack's last: the stack is closed, and its link is never tried again.
    // A closing stack says closed once its loop is told to stop, and drops its link just after.
    EXPECT_TRUE(within(5000, [&] { return link->closed() && !link->connected(); }))
        << "closed " << link->closed() << ", connected " << link->connected();
    // The stack was taken out to be closed before the un-REGISTER left; its answer was still
    // heard there, and the account left at once, not after the wait ran out.
    EXPECT_FALSE(log.anyStartsWith(QStringLiteral("[SIP] Un-REGISTER not confirmed"))) << log.lines().join(u'\n').toStdString();
    for (const auto& [key, stack] : manager->installedStacks())
        EXPECT_EQ(stack->signalling(), KelvorTransport::udp) << key.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Streams, KelvorStreamRegistration,
                         ::testing::Values(StreamRow{"Tcp", TransportType::tcp, "transport=tcp"},
                                           StreamRow{"Tls", TransportType::tls, "transport=tls"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace kelvormanager_interop_test
