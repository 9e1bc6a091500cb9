// The cases every engine adapter shares, run against PJSIPManager over the fake bridge: the
// bridge raises the engine's events on its own thread and the hand clock fires every timer.
#include "pjsipmanager.hpp"

#include "audio/virtual.hpp"
#include "calls/tests/adaptercases.hpp"
#include "testing/fakebridge.hpp"

#include <QCoreApplication>
#include <QTimeZone>

#include <string>

namespace pjsipmanager_shared_test {

using fakebridge::FakeBridge;

class PJSIPDriver {
public:
    static constexpr const char* engineName = "PJSIP";

    PJSIPDriver(SettingsManager& store, std::shared_ptr<testsupport::HandClock> clock) : settings(store) {
        platform::audio::virt::reset();
        FakeBridge::get().reset();
        PJSIPEnvironment env;
        env.scheduler = clock;
        const QDateTime epoch(QDate(2026, 3, 2), QTime(9, 0), QTimeZone::utc());
        env.now = [clock, epoch] {
            return epoch.addMSecs(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
        };
        env.resolveHostIPv4 = [](const std::string&) { return std::vector<std::string>{}; };
        env.version = QStringLiteral("9.9.9");
        adapter = std::make_unique<PJSIPManager>(&store, env);
        adapter->setCommandHooks(nullptr);
        adapter->setRingtones(nullptr);
    }

    SIPManager& manager() { return *adapter; }
    // The engine holds the first account from the start, under index 0.
    void start() {
        ASSERT_TRUE(adapter->initialize().has_value());
        ASSERT_TRUE(adapter->registerAccount(settings.accounts().first()).has_value());
        ASSERT_EQ(adapter->engineAccount(settings.accounts().first().id), 0);
    }
    void holdAccount() {}

    // Each event is posted to the main thread before the bridge's call returns.
    void offer(int handle, const char* uri, const char* display) {
        FakeBridge::get().incoming(handle, 0, uri, display ? display : "");
        QCoreApplication::processEvents();
    }
    void end(int handle, const adaptercases::Ending& ending) {
        std::string reason = ending.phrase ? ending.phrase : "";
        if (ending.sipCause)
            reason += ";cause=" + std::to_string(*ending.sipCause) +
                      (ending.causeText ? ";text=\"" + std::string(ending.causeText) + "\"" : std::string());
        FakeBridge::get().callState(handle, PJ_BRIDGE_INV_DISCONNECTED, "DISCONNCTD", ending.status, reason);
        QCoreApplication::processEvents();
    }
    void registration(int code, const char* phrase) {
        FakeBridge::get().registration(0, code, phrase ? phrase : "");
        QCoreApplication::processEvents();
    }

private:
    SettingsManager& settings;
    std::unique_ptr<PJSIPManager> adapter;
};

}  // namespace pjsipmanager_shared_test

namespace adaptercases {
INSTANTIATE_TYPED_TEST_SUITE_P(PJSIP, AdapterCases, pjsipmanager_shared_test::PJSIPDriver);
}  // namespace adaptercases
