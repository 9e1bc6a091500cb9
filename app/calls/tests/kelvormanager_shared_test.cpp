// The cases every engine adapter shares, run against KelvorManager on a real engine stack
// bound to loopback: the engine's events are made by the test and handed to the adapter as
// its pumps would, and the hand clock fires every timer.
#include "binding/c/c_interface.hpp"
#include "calls/kelvormanager.hpp"
#include "calls/tests/adaptercases.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kelvormanager_shared_test {

using testsupport::within;

KelvorBytes bytes(const std::string& text) { return KelvorBytes(text.begin(), text.end()); }

class KelvorDriver {
public:
    static constexpr const char* engineName = "KELVOR";

    KelvorDriver(SettingsManager& store, std::shared_ptr<testsupport::HandClock> clock) : settings(store) {
        KelvorEnvironment env = KelvorEnvironment::system();
        env.scheduler = std::move(clock);
        env.resolveHostIPv4 = [](const std::string& host) {
            return host == "pbx.example.com" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
        };
        env.localIPv4 = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        adapter = std::make_unique<KelvorManager>(&store, env);
        adapter->setCommandHooks(nullptr);
        adapter->setRingtones(nullptr);
    }
    ~KelvorDriver() {
        adapter.reset();
        if (registrar >= 0) ::close(registrar);
    }

    SIPManager& manager() { return *adapter; }
    void start() { ASSERT_TRUE(adapter->initialize().has_value()); }

    void offer(int handle, const char* uri, const char* display) {
        KelvorEvent e;
        e.kind = KelvorEventKind::incomingCall;
        e.kindRaw = static_cast<std::uint32_t>(KelvorEventKind::incomingCall);
        e.call = static_cast<std::uint64_t>(handle);
        CallEventData data;
        data.fromUri = uri;
        if (display) data.fromDisplay = display;
        e.callData = data;
        adapter->handleEngineEvent(e, QStringLiteral("udp"));
    }

    void end(int handle, const adaptercases::Ending& ending) {
        KelvorEvent e;
        e.kind = KelvorEventKind::callEnded;
        e.kindRaw = static_cast<std::uint32_t>(KelvorEventKind::callEnded);
        e.kindName = "callEnded";
        e.call = static_cast<std::uint64_t>(handle);
        CallEventData data;
        data.statusCode = static_cast<std::uint32_t>(ending.status);
        if (ending.sipCause || ending.causeText) {
            EndCause cause;
            if (ending.sipCause) cause.sip = static_cast<std::uint32_t>(*ending.sipCause);
            if (ending.causeText) cause.text = ending.causeText;
            data.endCause = cause;
        }
        e.callData = data;
        if (ending.status)
            e.message = bytes("SIP/2.0 " + std::to_string(ending.status) +
                              (ending.phrase ? std::string(" ") + ending.phrase : std::string()) + "\r\n\r\n");
        adapter->handleEngineEvent(e, QStringLiteral("udp"));
    }

    // The account registers with a loopback port that takes REGISTERs and never answers them,
    // so only the outcomes the test reports reach the adapter.
    void holdAccount() {
        registrar = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(registrar, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(registrar, reinterpret_cast<sockaddr*>(&a), &len);
        SIPAccount account = settings.accounts().first();
        account.port = ntohs(a.sin_port);
        settings.setAccounts({account});
        ASSERT_TRUE(adapter->registerAccount(account).has_value());
        ASSERT_TRUE(within(3000, [&] { return adapter->engineAccountHandle(account.id).has_value(); }));
    }

    void registration(int code, const char* phrase) {
        KelvorEvent e;
        e.kind = KelvorEventKind::registrationChanged;
        e.kindRaw = static_cast<std::uint32_t>(KelvorEventKind::registrationChanged);
        e.account = *adapter->engineAccountHandle(settings.accounts().first().id);
        RegistrationEventData data;
        data.state = code == 200 ? KelvorRegistrationState::registered : KelvorRegistrationState::failed;
        data.stateRaw = static_cast<std::uint32_t>(*data.state);
        data.statusCode = static_cast<std::uint32_t>(code);
        e.registrationData = data;
        e.message = bytes("SIP/2.0 " + std::to_string(code) + (phrase ? std::string(" ") + phrase : std::string()) +
                          "\r\n");
        adapter->handleEngineEvent(e, QStringLiteral("udp"));
    }

private:
    SettingsManager& settings;
    std::unique_ptr<KelvorManager> adapter;
    int registrar = -1;
};

}  // namespace kelvormanager_shared_test

namespace adaptercases {
INSTANTIATE_TYPED_TEST_SUITE_P(Kelvor, AdapterCases, kelvormanager_shared_test::KelvorDriver);
}  // namespace adaptercases
