#pragma once
// What the application's interop tests share: the peers fixture (Kamailio on 127.0.0.1:25060,
// TLS on 25061, baresip answering 201 as bob) or a SIPp far end, the real Kelvor adapter over
// the test's store, an account that registers, and a call until it connects.
//
// The engine's test drivers read words Qt makes keyword macros of (`slots`, `signals`, ...):
// they are hidden while those headers are read, so this one may come after Qt's, as it does
// in a test target's unity batch.
#pragma push_macro("signals")
#pragma push_macro("slots")
#pragma push_macro("emit")
#pragma push_macro("foreach")
#pragma push_macro("forever")
#undef signals
#undef slots
#undef emit
#undef foreach
#undef forever
#include "peer_driver.hpp"
#pragma pop_macro("forever")
#pragma pop_macro("foreach")
#pragma pop_macro("emit")
#pragma pop_macro("slots")
#pragma pop_macro("signals")

#include "calls/kelvormanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QFile>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvane::interop {

// The folder of the peers fixture's run; none outside ctest's peers fixture.
inline const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }
inline constexpr const char* kNoPeersRun = "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";

// Kamailio's location table as kamcmd dumps it, or why it could not be read.
inline std::string userLocations() {
    using namespace std::chrono_literals;
    std::string error;
    auto out = kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.dump"}, 5s, error);
    return out ? *out : "kamcmd failed: " + error;
}

// How many REGISTER requests Kamailio has logged in this run.
inline std::size_t registersSeen() {
    QFile log(QString::fromLatin1(peersRun()) + QStringLiteral("/kamailio.log"));
    if (!log.open(QIODevice::ReadOnly)) return 0;
    return static_cast<std::size_t>(log.readAll().count("KAMAILIO-SEEN REGISTER"));
}

// Where the fixture's Kamailio takes registrations: UDP and TCP, and TLS.
inline constexpr int kKamailioPort = 25060;
inline constexpr int kKamailioTlsPort = 25061;

// An account of `user` at a registrar on the loopback (the fixture's Kamailio, a SIPp).
inline SIPAccount loopbackAccount(const QString& user, const char* password, int port,
                                  TransportType transport = TransportType::udp) {
    SIPAccount a;
    a.username = user;
    a.password = SecretText::fromUtf8(password);
    a.domain = QStringLiteral("127.0.0.1");
    a.port = port;
    a.transport = transport;
    return a;
}

// The test's own wait: runs its event loop until `done` holds; false when it still does not
// after `ms` (testsupport::within, mwtest::within).
using Wait = std::function<bool(int ms, const std::function<bool()>& done)>;

// The real Kelvor adapter over a test's store: the machine's resolver, routes and engine,
// without a pseudonym salt (a test's home keeps none).
class Engine {
public:
    struct Options {
        // The command hooks and ringtones stay off: the test starts no programs and plays nothing.
        bool quiet = true;
        // The adapter reaches the store through its neighbours too (the call history is written).
        bool neighbours = false;
        // stop() unregisters the store's accounts first and lets the registrar answer for 2 s,
        // so the next test finds no binding of this one's left at the fixture's Kamailio.
        bool unregisterAtStop = false;
        // The machine's route look-up (the local address toward a dotted address); the
        // system's when empty.
        std::function<std::optional<std::string>(const std::string& toward)> localIPv4 = {};
    };

    explicit Engine(Wait wait) : wait_(std::move(wait)) {}
    ~Engine() { stop(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Makes and starts the adapter; the engine's error when it does not start, else empty.
    std::string start(SettingsManager* settings, Options options) {
        settings_ = settings;
        options_ = options;
        KelvorEnvironment env = KelvorEnvironment::system();
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        if (options.localIPv4) env.localIPv4 = options.localIPv4;
        manager_ = std::make_unique<KelvorManager>(settings, env);
        if (options.neighbours) manager_->neighbours().settings = settings;
        if (options.quiet) {
            manager_->setCommandHooks(nullptr);
            manager_->setRingtones(nullptr);
        }
        if (manager_->initialize().has_value()) return {};
        const std::string error = manager_->currentError().value_or("").toStdString();
        return error.empty() ? std::string("the engine did not start") : error;
    }
    std::string start(SettingsManager* settings) { return start(settings, Options{}); }

    void stop() {
        if (!manager_) return;
        if (options_.unregisterAtStop && settings_) {
            for (const auto& a : settings_->accounts()) manager_->unregisterAccount(a);
            wait_(2000, [] { return false; });
        }
        manager_->shutdown();
        manager_.reset();
    }

    KelvorManager* get() const { return manager_.get(); }
    KelvorManager* operator->() const { return manager_.get(); }
    explicit operator bool() const { return manager_ != nullptr; }

    std::optional<AccountStatus> status(const QUuid& id) const {
        const auto all = manager_->accountStatuses();
        const auto it = all.find(id);
        return it == all.end() ? std::nullopt : std::optional<AccountStatus>(*it);
    }
    bool registered(const QUuid& id) const {
        const auto s = status(id);
        return s && s->state == RegistrationState::ok;
    }
    // Adds `account` to the store and registers it; whether the registrar took it within `ms`.
    bool addAndRegister(const SIPAccount& account, int ms = 10000) {
        settings_->addAccount(account);
        if (!manager_->registerAccount(account).has_value()) return false;
        return wait_(ms, [&] { return registered(account.id); });
    }
    // The first published call once it is connected; none when it is not within `ms`.
    std::optional<ActiveCall> connectedCall(int ms = 10000) {
        const bool connected = wait_(ms, [&] {
            const auto calls = manager_->activeCalls();
            return !calls.isEmpty() && calls.first().state == CallState::connected;
        });
        if (!connected) return std::nullopt;
        return manager_->activeCalls().first();
    }

private:
    Wait wait_;
    SettingsManager* settings_ = nullptr;
    Options options_;
    std::unique_ptr<KelvorManager> manager_;
};

}  // namespace talvane::interop
