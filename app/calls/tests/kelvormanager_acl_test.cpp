// The access list KelvorManager keeps for the INVITE screen as the accounts change: the
// look-ups run when the test says and in the order it says, so slow and failing name
// resolution can be played out exactly.
#include "calls/kelvormanager.hpp"

#include "calls/tests/handclock.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kelvormanager_acl_test {

using testsupport::within;

class KelvorAccessListTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        scheduler = std::make_shared<testsupport::HandClock>();
        scheduler->holdOffMain = true;
        KelvorEnvironment env = KelvorEnvironment::system();
        env.scheduler = scheduler;
        env.resolveHostIPv4 = [this](const std::string& host) {
            std::lock_guard guard(namesLock);
            const auto it = names.find(host);
            return it == names.end() ? std::vector<std::string>{} : it->second;
        };
        env.localIPv4 = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        manager = std::make_unique<KelvorManager>(settings.get(), env);
        ASSERT_TRUE(manager->initialize().has_value());
        scheduler->runAllHeld();
        settle();
    }
    void TearDown() override { manager.reset(); }

    void resolves(const std::string& host, std::vector<std::string> addresses) {
        std::lock_guard guard(namesLock);
        names[host] = std::move(addresses);
    }
    SIPAccount add(const QString& user, const QString& domain) {
        SIPAccount a;
        a.username = user;
        a.domain = domain;
        settings->addAccount(a);
        return a;
    }
    // Lets the results the look-ups posted reach the main thread.
    static void settle() { within(50, [] { return false; }); }

    std::uint32_t verdict(const std::string& source, const std::string& user) const {
        InviteScreenPolicy policy;
        policy.replace(manager->inviteAccessList());
        return policy.screen(source, "INVITE sip:" + user + "@me SIP/2.0\r\n\r\n");
    }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::shared_ptr<testsupport::HandClock> scheduler;
    std::mutex namesLock;
    std::map<std::string, std::vector<std::string>> names;
    std::unique_ptr<KelvorManager> manager;
};

TEST_F(KelvorAccessListTest, ANameThatStopsResolvingKeepsItsLastAddressesUntilItsAccountGoes) {
    resolves("pbx.example", {"192.0.2.1"});
    const SIPAccount pbx = add("300", "pbx.example:5060");
    scheduler->runAllHeld();
    settle();
    ASSERT_EQ(verdict("192.0.2.1:5060", "300"), 200u);

    // The resolver fails for the next rebuild: the PBX keeps its address, strangers stay out.
    resolves("pbx.example", {});
    add("301", "198.51.100.7");
    scheduler->runAllHeld();
    settle();
    const struct {
        const char* source;
        const char* user;
        std::uint32_t status;
    } rows[] = {
        {"192.0.2.1:5060", "300", 200},
        {"198.51.100.7:5060", "301", 200},
        {"203.0.113.9:5060", "300", 403},
    };
    for (const auto& row : rows) EXPECT_EQ(verdict(row.source, row.user), row.status) << row.source;

    // Once its account is gone the remembered address goes with it, at once: not only when
    // the next look-up answers (it may hang, or never come back).
    settings->deleteAccount(pbx);
    EXPECT_EQ(verdict("192.0.2.1:5060", "301"), 403u) << "while the look-up runs";
    EXPECT_EQ(verdict("198.51.100.7:5060", "301"), 200u) << "while the look-up runs";
    scheduler->runAllHeld();
    settle();
    EXPECT_EQ(verdict("192.0.2.1:5060", "301"), 403u);
    EXPECT_EQ(verdict("198.51.100.7:5060", "301"), 200u);
}

TEST_F(KelvorAccessListTest, BeforeAnyLookupSucceedsOnlyLiteralServersPass) {
    add("300", "pbx.example");
    add("301", "198.51.100.7:5060");
    // The look-up has not answered yet, then answers with nothing.
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "after a failed look-up" : "while the look-up runs");
        if (answered) scheduler->runAllHeld();
        settle();
        EXPECT_EQ(verdict("198.51.100.7:5060", "300"), 200u);
        EXPECT_EQ(verdict("192.0.2.1:5060", "300"), 403u);
        EXPECT_EQ(verdict("127.0.0.1:5060", "300"), 403u);
    }
}

TEST_F(KelvorAccessListTest, OfRacingRebuildsTheLastStartedWinsWhateverOrderTheyFinishIn) {
    testsupport::LogCapture log;
    resolves("old.example", {"192.0.2.1"});
    resolves("new.example", {"192.0.2.2"});
    add("300", "old.example");
    const std::size_t first = scheduler->held.size() - 1;
    SIPAccount second;
    second.username = QStringLiteral("400");
    second.domain = QStringLiteral("new.example");
    QList<SIPAccount> replaced{second};
    settings->setAccounts(replaced);
    ASSERT_EQ(scheduler->held.size(), first + 2);
    // The later rebuild answers first, the earlier one after it.
    scheduler->runHeld(first + 1);
    settle();
    scheduler->runHeld(first);
    settle();
    EXPECT_EQ(manager->inviteAccessList().extensions, std::set<std::string>{"400"});
    EXPECT_EQ(manager->inviteAccessList().serverIPs, (std::set<std::string>{"192.0.2.2", "new.example"}));
    EXPECT_EQ(verdict("192.0.2.1:5060", "400"), 403u);
    EXPECT_EQ(verdict("192.0.2.2:5060", "400"), 200u);
    int screening = 0;
    for (const auto& line : log.lines())
        if (line.startsWith(QStringLiteral("[ACL] Screening INVITEs:"))) {
            ++screening;
            EXPECT_EQ(line, QStringLiteral("[ACL] Screening INVITEs: extensions=[400] ips=[192.0.2.2,new.example]"));
        }
    EXPECT_EQ(screening, 1);
}

}  // namespace kelvormanager_acl_test
