// KelvorManager through its public operations on a real engine stack bound to loopback,
// with a hand-fired scheduler for its retries and a table resolver: the stack record built
// from the settings, registration retries and their back-off, the engine's registration
// events turned into account statuses, the early-event buffer, the two refusals, and an
// account registered afresh against a registrar that is slow to answer its un-REGISTER.
#include "calls/kelvormanager.hpp"
#include "calls/tests/loopbackudp.hpp"

#include "audio/virtual.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/tls_peer.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <QDirIterator>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace kelvormanager_test {

using namespace std::chrono_literals;
using testsupport::within;

// Timers that fire only when the test says so; work meant for other threads runs at once.
class HandScheduler final : public KelvorScheduler {
public:
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> work;
        bool cancelled = false;
        bool fired = false;
    };
    class Handle final : public Task {
    public:
        explicit Handle(std::weak_ptr<Timer> timer) : timer_(std::move(timer)) {}
        // As with the system clock, a task nobody holds any more is cancelled.
        ~Handle() override { cancel(); }
        void cancel() override {
            if (auto t = timer_.lock()) t->cancelled = true;
        }

    private:
        std::weak_ptr<Timer> timer_;
    };

    TaskPtr startAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        timers.push_back(std::make_shared<Timer>(Timer{delay, std::move(work)}));
        return std::make_shared<Handle>(timers.back());
    }
    TaskPtr startEvery(std::chrono::milliseconds interval, std::function<void()> work) override {
        return after(interval, std::move(work));
    }
    void offMain(std::function<void()> work) override { work(); }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point{}; }

    std::vector<std::chrono::milliseconds> pending() const {
        std::vector<std::chrono::milliseconds> out;
        for (const auto& t : timers)
            if (!t->cancelled && !t->fired) out.push_back(t->delay);
        return out;
    }
    // Fires the oldest pending timer; false when there is none.
    bool fireNext() {
        for (const auto& t : timers)
            if (!t->cancelled && !t->fired) {
                t->fired = true;
                t->work();
                return true;
            }
        return false;
    }

    std::vector<std::shared_ptr<Timer>> timers;
};

KelvorEvent eventOf(KelvorEventKind kind, std::uint64_t call = 0) {
    KelvorEvent e;
    e.kind = kind;
    e.kindRaw = static_cast<std::uint32_t>(kind);
    e.call = call;
    return e;
}

KelvorBytes bytes(const char* text) { return KelvorBytes(text, text + std::strlen(text)); }

class KelvorManagerTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        scheduler = std::make_shared<HandScheduler>();
        KelvorEnvironment env = KelvorEnvironment::system();
        env.scheduler = scheduler;
        env.resolveHostIPv4 = [this](const std::string& host) {
            const auto it = names.find(host);
            return it == names.end() ? std::vector<std::string>{} : it->second;
        };
        env.localIPv4 = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        env.refuseSessionOffer = [this](KelvorStack&, std::uint64_t call, std::uint32_t status) {
            if (offerRefusal) throw KelvorError(*offerRefusal, "the engine says no");
            refusals.emplace_back("offer", call, status);
        };
        env.refuseTransfer = [this](KelvorStack&, std::uint64_t call, std::uint32_t status) {
            refusals.emplace_back("transfer", call, status);
        };
        environment = env;
        manager = std::make_unique<KelvorManager>(settings.get(), env);
    }
    void TearDown() override {
        manager.reset();
        if (silent >= 0) ::close(silent);
    }

    // An adapter with nothing of the machine's: the hand scheduler only.
    KelvorEnvironment bare() const {
        KelvorEnvironment env;
        env.scheduler = scheduler;
        return env;
    }

    void start() { ASSERT_TRUE(manager->initialize().has_value()); }

    KelvorEnvironment environment;

    // A UDP port on loopback that takes REGISTERs and never answers them.
    int silentRegistrarPort() {
        int port = 0;
        silent = loopbackUdpSocket(port);
        return port;
    }

    SIPAccount account(const QString& domain, int port = 5060) {
        SIPAccount a;
        a.username = QStringLiteral("erin");
        a.password = SecretText::fromUtf8("erinpw");
        a.domain = domain;
        a.port = port;
        settings->addAccount(a);
        return a;
    }

    std::optional<AccountStatus> status(const QUuid& id) const {
        const auto all = manager->accountStatuses();
        const auto it = all.find(id);
        return it == all.end() ? std::nullopt : std::optional<AccountStatus>(*it);
    }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::shared_ptr<HandScheduler> scheduler;
    // How the engine refuses the refusal of a session offer; none: it takes it.
    std::optional<KelvorStatus> offerRefusal;
    std::map<std::string, std::vector<std::string>> names;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint32_t>> refusals;
    std::unique_ptr<KelvorManager> manager;
    int silent = -1;
};

// ---- the stack record

TEST_F(KelvorManagerTest, StackRecordClampsKeepAliveBindPortAndRtpRangeFromTheSettings) {
    struct Row {
        int keepAlive, localPort, rtpMin, rtpMax;
        KelvorTransport transport;
        std::uint64_t keepaliveMs;
        std::uint16_t bindPort, wantMin, wantMax;
    };
    const Row rows[] = {
        {0, 5070, 10000, 20000, KelvorTransport::udp, 1000, 5070, 10000, 20000},
        {500, 70000, 20000, 10000, KelvorTransport::udp, 120000, 65535, 0, 0},
        {30, -5, 0, 20000, KelvorTransport::udp, 30000, 0, 0, 0},
        {30, 5070, 10000, 70000, KelvorTransport::tcp, 30000, 0, 0, 0},
        {120, 5070, 1, 2, KelvorTransport::tls, 120000, 0, 1, 2},
    };
    for (const auto& r : rows) {
        NetworkSettings n = settings->networkSettings();
        n.keepAliveInterval = r.keepAlive;
        n.localSipPort = r.localPort;
        n.rtpPortMin = r.rtpMin;
        n.rtpPortMax = r.rtpMax;
        settings->setNetworkSettings(n);
        const StackConfig c = manager->stackConfig(r.transport, std::nullopt, std::nullopt);
        SCOPED_TRACE(r.keepAlive);
        EXPECT_EQ(c.keepaliveMs, r.keepaliveMs);
        EXPECT_EQ(c.bindPort, r.bindPort);
        EXPECT_EQ(c.rtpPortMin, r.wantMin);
        EXPECT_EQ(c.rtpPortMax, r.wantMax);
        EXPECT_EQ(c.network.address, "127.0.0.1");
    }
}

TEST_F(KelvorManagerTest, StackRecordTakesTheStunServersFirstAddressAndItsPortOrTheDefault) {
    names["stun.test"] = {"192.0.2.7", "192.0.2.8"};
    struct Row {
        const char* server;
        std::optional<std::string> want;
    };
    const Row rows[] = {{"stun.test", "192.0.2.7:3478"},
                        {"stun.test:19302", "192.0.2.7:19302"},
                        {"stun.test:abc", "192.0.2.7:3478"},
                        {"nowhere.test:3478", std::nullopt},
                        {"", std::nullopt}};
    testsupport::LogCapture log;
    for (const auto& r : rows) {
        NetworkSettings n = settings->networkSettings();
        n.stunEnabled = true;
        n.stunServer = QString::fromUtf8(r.server);
        settings->setNetworkSettings(n);
        EXPECT_EQ(manager->stackConfig(KelvorTransport::udp, std::nullopt, std::nullopt).stunServer, r.want) << r.server;
    }
    EXPECT_TRUE(log.contains("[Network] STUN server '' did not resolve — starting without STUN"));
}

TEST(KelvorStackOptions, StreamStacksFallBackWithoutDatagramSuitesAndUdpStacksKeepTheirs) {
    StackConfig udp;
    udp.transport = KelvorTransport::udp;
    const auto u = KelvorManager::stackOptions(udp, false);
    EXPECT_EQ(u.bindHost, "127.0.0.1");
    EXPECT_EQ(u.srtpSuites, std::vector<std::string>{"AES_CM_128_HMAC_SHA1_80"});
    EXPECT_EQ(u.datagramWithoutStreamBytes, 4096u);
    EXPECT_FALSE(u.streamFallback);
    EXPECT_EQ(u.audio, KelvorStackOptions::Audio::application);

    StackConfig tcp;
    tcp.transport = KelvorTransport::tcp;
    tcp.server = "pbx.test:5060";
    tcp.network.address = "10.1.2.3";
    const auto t = KelvorManager::stackOptions(tcp, true);
    EXPECT_EQ(t.bindHost, "10.1.2.3");
    EXPECT_TRUE(t.srtpSuites.empty());
    EXPECT_EQ(t.datagramWithoutStreamBytes, 0u);
    EXPECT_TRUE(t.streamFallback);
    EXPECT_EQ(t.signallingServer, "pbx.test:5060");
    EXPECT_EQ(t.audio, KelvorStackOptions::Audio::device);
}

TEST(KelvorAddressing, HostPartAndLocalAddressNeverResolveNames) {
    EXPECT_EQ(KelvorManager::hostPart("10.0.0.1:5060"), "10.0.0.1");
    EXPECT_EQ(KelvorManager::hostPart("pbx"), "pbx");
    EXPECT_EQ(KelvorManager::hostPart(":"), ":");
    EXPECT_EQ(KelvorManager::hostPart("::x"), "x");
    EXPECT_EQ(KelvorManager::localIPv4("localhost"), std::nullopt);
    EXPECT_EQ(KelvorManager::localIPv4("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(KelvorManager::linkKind("utun3"), KelvorLink::tunnel);
    EXPECT_EQ(KelvorManager::linkKind("no-such-interface0"), KelvorLink::wired);
}

// ---- engine start

TEST_F(KelvorManagerTest, InitializeInstallsOnePrimaryStackAndASecondCallDoesNothing) {
    start();
    EXPECT_TRUE(manager->isInitialized());
    ASSERT_EQ(manager->installedStacks().size(), 1u);
    EXPECT_TRUE(manager->installedStacks().contains("udp"));
    const auto first = manager->installedStacks().at("udp");
    start();
    ASSERT_EQ(manager->installedStacks().size(), 1u);
    EXPECT_EQ(manager->installedStacks().at("udp"), first);
}

TEST_F(KelvorManagerTest, RegisteringBeforeTheEngineStartedIsRefused) {
    const auto result = manager->registerAccount(account("pbx.test"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SIPError::notInitialized());
    EXPECT_TRUE(manager->accountStatuses().isEmpty());
}

// ---- retries before the engine holds the account

TEST_F(KelvorManagerTest, AnUnresolvableServerIsRetriedAfter5Then10Seconds) {
    start();
    testsupport::LogCapture log;
    const SIPAccount a = account("nowhere.invalid");
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    const int delays[] = {5, 10, 20, 40, 80, 120, 120};
    int attempt = 0;
    for (int delay : delays) {
        ++attempt;
        const QString want = QStringLiteral("Cannot resolve nowhere.invalid — retrying in %1s").arg(delay);
        ASSERT_TRUE(within(2000, [&] { return status(a.id) && status(a.id)->error == want; }))
            << "attempt " << attempt << ": " << status(a.id).value_or(AccountStatus{}).error.value_or("none").toStdString();
        EXPECT_EQ(status(a.id)->state, RegistrationState::failed);
        EXPECT_EQ(manager->overallRegistrationState(), "Failed");
        EXPECT_EQ(scheduler->pending(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(delay)});
        EXPECT_TRUE(log.contains(QStringLiteral("[SIP] Account erin@nowhere.invalid: ") + want +
                                 QStringLiteral(" (attempt %1)").arg(attempt)));
        ASSERT_TRUE(scheduler->fireNext());
    }
}

TEST_F(KelvorManagerTest, ARetryForAnAccountSinceDisabledOrUnregisteredDoesNothing) {
    start();
    SIPAccount a = account("nowhere.invalid");
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(2000, [&] { return status(a.id) && status(a.id)->state == RegistrationState::failed; }));
    a.enabled = false;
    settings->updateAccount(a);
    ASSERT_TRUE(scheduler->fireNext());
    QCoreApplication::processEvents();
    EXPECT_TRUE(scheduler->pending().empty());
    EXPECT_EQ(status(a.id)->error, "Cannot resolve nowhere.invalid — retrying in 5s");

    // An unregistered account's pending retry is cancelled and its status removed.
    SIPAccount b = account("elsewhere.invalid");
    ASSERT_TRUE(manager->registerAccount(b).has_value());
    ASSERT_TRUE(within(2000, [&] { return status(b.id) && status(b.id)->state == RegistrationState::failed; }));
    manager->unregisterAccount(b);
    EXPECT_TRUE(scheduler->pending().empty());
    EXPECT_FALSE(status(b.id));
}

// ---- the engine's registration events

TEST_F(KelvorManagerTest, WithoutAMicrophoneOrSpeakerACallIsRefusedAndTheUserIsTold) {
    namespace virt = platform::audio::virt;
    virt::reset();  // the platform's audio layer reports no device at all
    std::vector<std::pair<QString, QString>> alerts;
    const auto previous = SIPManager::setNoAudioAlert(
        [&](const QString& title, const QString& message) { alerts.emplace_back(title, message); });
    start();
    names["registrar.test"] = {"127.0.0.1"};
    const SIPAccount a = account("registrar.test", silentRegistrarPort());
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(3000, [&] { return manager->engineAccountHandle(a.id).has_value(); }));

    struct Row {
        bool microphone, speaker;
        const char* kind;
    };
    const Row rows[] = {
        {false, false, "audio input AND output"},
        {false, true, "microphone (audio input)"},
        {true, false, "speakers (audio output)"},
    };
    for (const auto& row : rows) {
        virt::reset();
        if (row.microphone || row.speaker) {
            virt::DeviceSetup setup;
            setup.name = "Half a headset";
            setup.uid = "half-headset";
            setup.input_buffers = row.microphone ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{};
            setup.output_buffers = row.speaker ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{};
            virt::add_device(setup);
        }
        alerts.clear();
        manager->setCurrentError(std::nullopt);
        const auto refused = manager->makeCall(QStringLiteral("201"));
        ASSERT_FALSE(refused.has_value()) << row.kind;
        EXPECT_EQ(refused.error(), SIPError::callFailed(QStringLiteral("No usable %1 device").arg(row.kind)));
        const QString error = manager->currentError().value_or(QString());
        EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot place call: no usable %1 on ").arg(row.kind)))
            << error.toStdString();
        ASSERT_EQ(alerts.size(), 1u) << row.kind;
        EXPECT_EQ(alerts[0].first, "Cannot place call");
        EXPECT_EQ(alerts[0].second, error);
        EXPECT_TRUE(manager->activeCalls().isEmpty()) << row.kind;
    }

    // A card with both: the call is placed, and nobody is warned.
    virt::reset();
    virt::DeviceSetup card;
    card.name = "Desk headset";
    card.uid = "desk-headset";
    card.input_buffers = {1};
    virt::add_device(card);
    alerts.clear();
    const auto placed = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(placed.has_value()) << placed.error().errorDescription().toStdString();
    EXPECT_TRUE(alerts.empty());
    (void)manager->hangup(*placed);
    SIPManager::setNoAudioAlert(previous);
}

TEST_F(KelvorManagerTest, ShutdownLeavesItsWaitsAndTheStacksCloseToAThreadOfTheirOwn) {
    start();
    names["registrar.test"] = {"127.0.0.1"};
    const SIPAccount a = account("registrar.test", silentRegistrarPort());
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(3000, [&] { return manager->engineAccountHandle(a.id).has_value(); }));
    const auto stack = manager->installedStacks().at("udp");
    // The un-REGISTER is never answered: the farewells' drain alone lasts half a second,
    // and the stack's close sends for up to a second more.
    // The close cannot have happened on this thread: it takes longer than the drain that
    // precedes it, and the stack is still open when shutdown returns.
    manager->shutdown();
    EXPECT_FALSE(manager->isInitialized());
    EXPECT_FALSE(stack->closed());
    EXPECT_TRUE(within(5000, [&] { return stack->closed(); }));
    // A start right after waits for what is still closing, then binds again.
    ASSERT_TRUE(manager->initialize().has_value());
    EXPECT_EQ(manager->installedStacks().size(), 1u);
}

// A stack that rebuilds itself on the new address registers on its own, and its
// confirmation can reach the main thread before the stack's verdict does: the recovery still
// counts it and lifts the pause at once, not twelve seconds later.
TEST_F(KelvorManagerTest, RecoveryCountsARegistrationConfirmedBeforeTheStacksVerdictArrived) {
    testsupport::LogCapture log;
    start();
    names["registrar.test"] = {"127.0.0.1"};
    const SIPAccount a = account("registrar.test", silentRegistrarPort());
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(3000, [&] { return manager->engineAccountHandle(a.id).has_value(); }));

    manager->pauseForNetworkLoss();
    bool finished = false;
    manager->handleNetworkRecovery([&] { finished = true; });
    // The stacks took the change off the main thread; their verdict waits in its queue, and
    // the registration the stack made meanwhile is confirmed ahead of it.
    KelvorEvent confirmed = eventOf(KelvorEventKind::registrationChanged);
    confirmed.account = *manager->engineAccountHandle(a.id);
    confirmed.registrationData = RegistrationEventData{};
    confirmed.registrationData->state = KelvorRegistrationState::registered;
    confirmed.registrationData->stateRaw = static_cast<std::uint32_t>(KelvorRegistrationState::registered);
    confirmed.registrationData->statusCode = 200;
    confirmed.message = bytes("SIP/2.0 200 OK\r\n");
    manager->handleEngineEvent(confirmed, "udp");
    ASSERT_FALSE(finished);

    EXPECT_TRUE(within(5000, [&] { return finished; })) << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(manager->pausedForNetwork());
    EXPECT_TRUE(log.contains(QStringLiteral("[SIP] Registration confirmed — reading BLF lamps again")))
        << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(log.contains(
        QStringLiteral("\uFE0F [SIP] Registration not confirmed within 12s — KELVOR keeps retrying on its own")));
}

TEST_F(KelvorManagerTest, TheEngineLogReachesTheApplicationsLogAtTheTraceLevelTheSettingAsks) {
    testsupport::LogCapture log;
    start();
    const auto engineLines = [&](const QString& level) {
        int n = 0;
        for (const auto& line : log.lines()) n += line.startsWith(QStringLiteral("[KELVOR] ") + level + u' ') ? 1 : 0;
        return n;
    };
    names["registrar.test"] = {"127.0.0.1"};
    const SIPAccount a = account("registrar.test", silentRegistrarPort());
    // Off: the engine's lines come at info and above, none at trace.
    manager->setSipTrace(false);
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(3000, [&] { return manager->engineAccountHandle(a.id).has_value(); }));
    within(300, [] { return false; });
    EXPECT_EQ(engineLines(QStringLiteral("trace")), 0);

    // On, for the stack that exists already: what it sends is traced from now on.
    manager->setSipTrace(true);
    EXPECT_TRUE(log.contains(QStringLiteral("[KELVOR] SIP trace on")));
    manager->unregisterAccount(a);
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    EXPECT_TRUE(within(5000, [&] { return engineLines(QStringLiteral("trace")) > 0; }))
        << log.lines().join(u'\n').toStdString();
    // Each line names its level and category: "[KELVOR] trace <category>: <line>".
    for (const auto& line : log.lines()) {
        if (!line.startsWith(QStringLiteral("[KELVOR] trace "))) continue;
        EXPECT_GT(line.indexOf(QStringLiteral(": "), 15), 15) << line.toStdString();
    }

    manager->setSipTrace(false);
    within(200, [] { return false; });
    log.clear();
    manager->unregisterAccount(a);
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    within(1000, [] { return false; });
    EXPECT_EQ(engineLines(QStringLiteral("trace")), 0);
}


TEST_F(KelvorManagerTest, RegistrationEventsSetTheAccountStatusAndTheOverallText) {
    start();
    names["registrar.test"] = {"127.0.0.1"};
    const SIPAccount a = account("registrar.test", silentRegistrarPort());
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(3000, [&] { return manager->engineAccountHandle(a.id).has_value(); }));
    EXPECT_EQ(manager->overallRegistrationState(), "Registering...");
    const auto handle = *manager->engineAccountHandle(a.id);

    struct Row {
        KelvorRegistrationState state;
        std::uint32_t failure, statusCode;
        const char* message;
        std::optional<RegistrationState> want;
        std::optional<QString> error;
        QString overall;
    };
    using S = KelvorRegistrationState;
    const Row rows[] = {
        {S::registered, 0, 200, "SIP/2.0 200 OK\r\n", RegistrationState::ok, std::nullopt, "Registered"},
        {S::failed, 0, 401, "\r\nSIP/2.0 401 Unauthorized\r\nVia: x\r\n", RegistrationState::failed,
         "Auth failed: Unauthorized", "Auth Failed"},
        {S::failed, 2, 0, nullptr, RegistrationState::failed, "Auth failed (check username/password)", "Auth Failed"},
        {S::retrying, 0, 503, "SIP/2.0 503 Service  Unavailable \r\n", RegistrationState::failed,
         "503 Service  Unavailable (retrying)", "Failed"},
        {S::failed, 0, 403, "SIP/2.0 403\r\n", RegistrationState::failed, "Error 403", "Failed"},
        {S::failed, 3, 0, nullptr, RegistrationState::failed, "Server unreachable", "Failed"},
        {S::unverified, 1, 0, nullptr, RegistrationState::failed, "Registration failed", "Failed"},
        {S::registering, 0, 0, nullptr, RegistrationState::progress, std::nullopt, "Registering..."},
        {S::refreshing, 0, 200, nullptr, RegistrationState::ok, std::nullopt, "Registered"},
        {S::unregistered, 0, 200, nullptr, std::nullopt, std::nullopt, "Unregistered"},
    };
    for (const auto& r : rows) {
        KelvorEvent e = eventOf(KelvorEventKind::registrationChanged);
        e.account = handle;
        e.registrationData = RegistrationEventData{};
        e.registrationData->state = r.state;
        e.registrationData->stateRaw = static_cast<std::uint32_t>(r.state);
        e.registrationData->failure = r.failure;
        e.registrationData->statusCode = r.statusCode;
        if (r.message) e.message = bytes(r.message);
        manager->handleEngineEvent(e, "udp");
        SCOPED_TRACE(static_cast<int>(r.state));
        const auto s = status(a.id);
        ASSERT_EQ(s.has_value(), r.want.has_value());
        if (s) {
            EXPECT_EQ(s->state, *r.want);
            EXPECT_EQ(s->error, r.error);
        }
        EXPECT_EQ(manager->overallRegistrationState(), r.overall);
    }
}

// What a registrar or the far end wrote reaches the log with its control characters
// escaped: a reason phrase of a refused registration, the target of a refused transfer and
// the detail of a failed transport.
TEST_F(KelvorManagerTest, PeerTextOfRegistrationTransferAndTransportEventsIsLoggedEscaped) {
    start();
    names["registrar.test"] = {"127.0.0.1"};
    const SIPAccount a = account("registrar.test", silentRegistrarPort());
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(3000, [&] { return manager->engineAccountHandle(a.id).has_value(); }));
    testsupport::LogCapture log;

    using S = KelvorRegistrationState;
    const struct {
        S state;
        std::uint32_t statusCode;
    } refusals[] = {{S::failed, 401}, {S::failed, 503}, {S::retrying, 480}};
    for (const auto& r : refusals) {
        KelvorEvent e = eventOf(KelvorEventKind::registrationChanged);
        e.account = *manager->engineAccountHandle(a.id);
        e.registrationData = RegistrationEventData{};
        e.registrationData->state = r.state;
        e.registrationData->stateRaw = static_cast<std::uint32_t>(r.state);
        e.registrationData->statusCode = r.statusCode;
        e.message = bytes("SIP/2.0 401 No\x1b[2J\x07pe\r\nVia: x\r\n");
        manager->handleEngineEvent(e, "udp");
    }
    KelvorEvent refer = eventOf(KelvorEventKind::transferRequested, 79);
    refer.transferData = TransferEventData{};
    refer.transferData->target = "sip:carol@pbx.test\x1b[2J";
    manager->handleEngineEvent(refer, "udp");
    KelvorEvent failed = eventOf(KelvorEventKind::transportFailed);
    failed.transportFailedData = TransportFailedEventData{};
    failed.transportFailedData->detail = "peer said \x1b]0;owned\x07";
    manager->handleEngineEvent(failed, "udp");

    int withPeerText = 0;
    for (const QString& line : log.lines()) {
        for (const QChar c : line)
            EXPECT_FALSE(c.category() == QChar::Other_Control) << "raw control character in: " << line.toStdString();
        withPeerText += line.contains(QStringLiteral("No\\x1B[2J\\x07pe")) || line.contains(QStringLiteral("pbx.test\\x1B[2J")) ||
                        line.contains(QStringLiteral("peer said \\x1B]0;owned\\x07"));
    }
    EXPECT_GE(withPeerText, 8) << log.lines().join(u'\n').toStdString();
}

// A TLS account whose server's certificate the stack refuses: the account turns failed at
// once with the refusal's class and the platform's words, retrying as the link backs off;
// a certificate the stack trusts shows no such reason while its REGISTER waits for an answer.
TEST_F(KelvorManagerTest, ATlsAccountWhoseServerCertificateIsRefusedShowsFailedWithWhy) {
    const tls_peer::Certificate forUs("IP:127.0.0.1", 0, 86400);
    const tls_peer::Certificate forAnother("DNS:other.example", 0, 86400);
    const auto pem = [](const tls_peer::Certificate& c) {
        const auto bytes = c.pem();
        return QString::fromLatin1(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    };
    const struct {
        const char* name;
        const tls_peer::Certificate& shown;
        std::optional<QString> authority, pin;
        std::optional<QString> heading;
    } rows[] = {
        {"nothing trusted", forUs, std::nullopt, std::nullopt, QStringLiteral("Server certificate not trusted: ")},
        {"the authority of another name", forAnother, pem(forAnother), std::nullopt,
         QStringLiteral("Server certificate is for another name: ")},
        {"its pin", forUs, std::nullopt, QString::fromStdString(forUs.fingerprint()), std::nullopt},
    };
    start();
    names["127.0.0.1"] = {"127.0.0.1"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tls_peer::TlsServer server(row.shown);
        NetworkSettings n = settings->networkSettings();
        n.tlsTrustedAuthority = row.authority;
        n.tlsPinnedCertificate = row.pin;
        settings->setNetworkSettings(n);
        SIPAccount a = account(QStringLiteral("127.0.0.1"), std::stoi(server.address().substr(10)));
        a.transport = TransportType::tls;
        settings->updateAccount(a);
        ASSERT_TRUE(manager->registerAccount(a).has_value());
        if (row.heading) {
            ASSERT_TRUE(within(3000, [&] { return status(a.id) && status(a.id)->state == RegistrationState::failed; }))
                << (status(a.id) ? static_cast<int>(status(a.id)->state) : -1);
            const QString error = status(a.id)->error.value_or(QString());
            EXPECT_TRUE(error.startsWith(*row.heading)) << error.toStdString();
            EXPECT_TRUE(error.endsWith(QStringLiteral(" (retrying)"))) << error.toStdString();
            EXPECT_GT(error.size(), row.heading->size() + 11) << "no words from the refusal";
            EXPECT_EQ(manager->overallRegistrationState(), "Failed");
            EXPECT_EQ(server.handshakes(), 0);
        } else {
            ASSERT_TRUE(within(3000, [&] { return server.handshakes() == 1; }));
            within(1000, [] { return false; });
            ASSERT_TRUE(status(a.id));
            EXPECT_EQ(status(a.id)->state, RegistrationState::progress) << status(a.id)->error.value_or("").toStdString();
        }
        manager->unregisterAccount(a);
        settings->deleteAccount(a);
    }
}

TEST_F(KelvorManagerTest, ASecondRegistrationSupersedesTheFirstAndOnlyItReachesTheEngine) {
    start();
    names["registrar.test"] = {"127.0.0.1"};
    const SIPAccount a = account("registrar.test", silentRegistrarPort());
    testsupport::LogCapture log;
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(3000, [&] { return manager->engineAccountHandle(a.id).has_value(); }));
    QCoreApplication::processEvents();
    int added = 0;
    for (const auto& line : log.lines()) added += line.startsWith("Account added on KELVOR stack 'udp'") ? 1 : 0;
    EXPECT_EQ(added, 1);
}

// A registrar on loopback that binds at once and answers an un-REGISTER only after
// `unbindDelay`, noting what it took and answered in order.
class SlowUnbindingRegistrar {
public:
    explicit SlowUnbindingRegistrar(std::chrono::milliseconds unbindDelay)
        : delay(unbindDelay.count()), fd(loopbackUdpSocket(port)), worker([this] { run(); }) {}
    void setUnbindDelay(std::chrono::milliseconds d) { delay = d.count(); }
    ~SlowUnbindingRegistrar() {
        stop = true;
        worker.join();
        ::close(fd);
    }
    // "REGISTER <Call-ID>", "un-REGISTER <Call-ID>" and "answered un-REGISTER <Call-ID>".
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex);
        return notes;
    }
    int port = 0;

private:
    static std::string header(const std::string& m, const std::string& name) {
        const auto at = m.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        const auto from = at + name.size() + 4;
        return m.substr(from, m.find("\r\n", from) - from);
    }
    void note(std::string line) {
        std::lock_guard lock(mutex);
        notes.push_back(std::move(line));
    }
    void run() {
        struct Owed {
            std::chrono::steady_clock::time_point at;
            std::string reply, callId;
            sockaddr_in to;
        };
        std::vector<Owed> owed;
        char buffer[8192];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) == 1) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const auto n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
                const std::string m(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
                if (!m.starts_with("REGISTER ")) continue;
                const std::string callId = header(m, "Call-ID");
                const std::string contact = header(m, "Contact");
                const bool unbind = header(m, "Expires") == "0" || contact.find("expires=0") != std::string::npos;
                std::string reply = "SIP/2.0 200 OK\r\nVia: " + header(m, "Via") + "\r\nFrom: " + header(m, "From") +
                                    "\r\nTo: " + header(m, "To") + ";tag=slow\r\nCall-ID: " + callId +
                                    "\r\nCSeq: " + header(m, "CSeq") + "\r\n";
                if (!unbind) reply += "Contact: " + contact + ";expires=3600\r\n";
                reply += "Content-Length: 0\r\n\r\n";
                const auto wait = unbind ? std::chrono::milliseconds(delay.load()) : 0ms;
                // Retransmissions of an un-REGISTER waiting for its answer get the one answer.
                if (unbind && std::ranges::any_of(owed, [&](const Owed& o) { return o.callId == callId; })) continue;
                note((unbind ? "un-REGISTER " : "REGISTER ") + callId);
                owed.push_back({std::chrono::steady_clock::now() + wait, reply, unbind ? callId : "", from});
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto it = owed.begin(); it != owed.end();) {
                if (it->at > now) {
                    ++it;
                    continue;
                }
                ::sendto(fd, it->reply.data(), it->reply.size(), 0, reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
                if (!it->callId.empty()) note("answered un-REGISTER " + it->callId);
                it = owed.erase(it);
            }
        }
    }
    std::atomic<std::chrono::milliseconds::rep> delay;
    int fd = -1;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::vector<std::string> notes;
    std::thread worker;
};

// Registered again (an Apply of the account's settings), taken off and put back (turned off
// and on), or removed and added again as a new account with the same details, an account's
// new REGISTER carries the same Contact as the binding its un-REGISTER takes back: it goes
// out only once that un-REGISTER is answered, however late (its retransmissions end with
// its transaction), so a registrar cannot take the two in the wrong order and leave the
// account with no binding while the phone shows it registered.
TEST_F(KelvorManagerTest, AnAccountRegisteredAfreshSendsItsNewRegisterOnlyOnceItsUnregisterIsAnswered) {
    // The adapter's own scheduler, as in the application: its work off the main thread
    // runs there, not inline.
    environment.scheduler = KelvorEnvironment::system().scheduler;
    manager = std::make_unique<KelvorManager>(settings.get(), environment);
    start();
    SlowUnbindingRegistrar registrar(400ms);
    names["registrar.test"] = {"127.0.0.1"};
    SIPAccount a = account("registrar.test", registrar.port);
    const auto registered = [&] { return status(a.id) && status(a.id)->state == RegistrationState::ok; };
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(5000, registered));

    const struct {
        const char* name;
        std::chrono::milliseconds answerAfter;
        std::function<void()> again;
    } rows[] = {
        {"registered again", 400ms, [&] { ASSERT_TRUE(manager->registerAccount(a).has_value()); }},
        {"taken off and put back", 400ms, [&] {
             manager->unregisterAccount(a);
             ASSERT_TRUE(manager->registerAccount(a).has_value());
         }},
        {"removed and added again as a new account", 400ms, [&] {
             manager->unregisterAccount(a);
             settings->deleteAccount(a);
             a = account("registrar.test", registrar.port);
             ASSERT_TRUE(manager->registerAccount(a).has_value());
         }},
        // Past the 3 s the removal gives an un-REGISTER before it says so in the log.
        {"registered again, the un-REGISTER answered after 4 s", 4000ms,
         [&] { ASSERT_TRUE(manager->registerAccount(a).has_value()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        registrar.setUnbindDelay(row.answerAfter);
        const std::size_t before = registrar.seen().size();
        const auto handle = manager->engineAccountHandle(a.id);
        row.again();
        ASSERT_TRUE(within(10000, [&] { return registered() && manager->engineAccountHandle(a.id) != handle; }));
        const auto all = registrar.seen();
        const std::vector<std::string> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // The un-REGISTER, its answer, then the new binding's REGISTER.
        ASSERT_EQ(seen.size(), 3u) << testing::PrintToString(seen);
        EXPECT_TRUE(seen[0].starts_with("un-REGISTER ")) << testing::PrintToString(seen);
        EXPECT_EQ(seen[1], "answered " + seen[0]) << testing::PrintToString(seen);
        EXPECT_TRUE(seen[2].starts_with("REGISTER ") && seen[2].substr(9) != seen[0].substr(12))
            << testing::PrintToString(seen);
    }
    registrar.setUnbindDelay(0ms);
    manager->unregisterAccount(a);
    within(2000, [&] { return registrar.seen().back().starts_with("answered "); });
}

// An un-REGISTER never answered keeps its engine account for as long as the engine may still
// resend it. No worker is held for that (a small machine's pool has one or two: another
// account's registration, which resolves its server on one, would wait behind it), and the
// adapter's end does not wait for it either.
TEST_F(KelvorManagerTest, AnUnregisterNeverAnsweredHoldsNoWorkerAndTheAdaptersEndDoesNotWaitForIt) {
    // One worker, restored whatever the test's end.
    struct OneWorker {
        int workers = QThreadPool::globalInstance()->maxThreadCount();
        OneWorker() { QThreadPool::globalInstance()->setMaxThreadCount(1); }
        ~OneWorker() { QThreadPool::globalInstance()->setMaxThreadCount(workers); }
    } oneWorker;
    environment.scheduler = KelvorEnvironment::system().scheduler;
    manager = std::make_unique<KelvorManager>(settings.get(), environment);
    start();
    SlowUnbindingRegistrar silent(std::chrono::hours(1)), other(0ms);
    names["registrar.test"] = {"127.0.0.1"};
    names["other.test"] = {"127.0.0.1"};
    const SIPAccount a = account("registrar.test", silent.port);
    const auto registered = [&](const SIPAccount& x) { return status(x.id) && status(x.id)->state == RegistrationState::ok; };
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(5000, [&] { return registered(a); }));
    testsupport::LogCapture log;
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    // Past the removal's 3 s: the un-REGISTER is still unanswered and her new REGISTER waits.
    ASSERT_TRUE(within(5000, [&] { return log.anyStartsWith(QStringLiteral("[SIP] Un-REGISTER not confirmed")); }));

    SIPAccount b = account("other.test", other.port);
    b.username = QStringLiteral("dave");
    settings->updateAccount(b);
    ASSERT_TRUE(manager->registerAccount(b).has_value());
    EXPECT_TRUE(within(2000, [&] { return registered(b); }));
    EXPECT_EQ(silent.seen().back().substr(0, 12), "un-REGISTER ") << testing::PrintToString(silent.seen());

    // The adapter holds the only scheduler now: its end waits, up to 8 s, for the work it
    // handed to other threads, and says so when some is still running.
    environment.scheduler.reset();
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(log.lines().join(u'\n').contains(QStringLiteral("background task"))) << log.lines().join(u'\n').toStdString();
}

TEST_F(KelvorManagerTest, AStreamStackTheEngineCannotMakeIsRetriedForEveryAccountWaitingForIt) {
    // A host whose stream stacks cannot be made (no route to the server, a refused link).
    environment.createStack = [made = environment.createStack](const StackConfig& config) {
        if (config.transport != KelvorTransport::udp) throw std::runtime_error("no stream link to the server");
        return made(config);
    };
    manager = std::make_unique<KelvorManager>(settings.get(), environment);
    start();
    names["pbx.test"] = {"127.0.0.1"};
    SIPAccount first = account("pbx.test");
    first.transport = TransportType::tcp;
    SIPAccount second = account("pbx.test");
    second.transport = TransportType::tcp;
    second.username = QStringLiteral("dave");
    ASSERT_TRUE(manager->registerAccount(first).has_value());
    ASSERT_TRUE(manager->registerAccount(second).has_value());
    for (const auto& a : {first, second}) {
        ASSERT_TRUE(within(3000, [&] { return status(a.id) && status(a.id)->state == RegistrationState::failed; }));
        EXPECT_TRUE(status(a.id)->error->endsWith(" — retrying in 5s")) << status(a.id)->error->toStdString();
    }
    EXPECT_FALSE(manager->installedStacks().contains("tcp:pbx.test:5060"));
}

TEST(KelvorBusyLamps, PresenceGivesRingingBeforeBusyBeforeTheBasicState) {
    using A = KelvorActivity;
    using B = KelvorBasic;
    struct Row {
        std::optional<std::string> note;
        std::optional<A> activity;
        std::optional<B> basic;
        BLFStatus want;
    };
    const Row rows[] = {
        {"RINGING", A::busy, B::closed, BLFStatus::ringing},
        {"On the Phone", std::nullopt, B::open, BLFStatus::busy},
        {"in a Call", std::nullopt, B::open, BLFStatus::busy},
        {std::nullopt, A::onThePhone, B::open, BLFStatus::busy},
        {std::nullopt, A::busy, std::nullopt, BLFStatus::busy},
        {"lunch", A::away, B::open, BLFStatus::available},
        {std::nullopt, std::nullopt, B::closed, BLFStatus::offline},
        {std::nullopt, std::nullopt, B::unknown, BLFStatus::unknown},
        {std::nullopt, std::nullopt, std::nullopt, BLFStatus::unknown},
    };
    for (const auto& r : rows)
        EXPECT_EQ(KelvorManager::presenceLamp(r.note, r.activity, r.basic), r.want) << r.note.value_or("-");
}

TEST(KelvorBusyLamps, OnlyAFinalRefusalEndsTheWatchForGood) {
    using E = KelvorSubscriptionEnd;
    for (E e : {E::rejected, E::noResource, E::invariant, E::unsubscribed, E::badEvent, E::refused, E::redirected})
        EXPECT_FALSE(KelvorManager::resubscribesAfter(e)) << static_cast<int>(e);
    for (E e : {E::timeout, E::gaveUp, E::deactivated, E::probation, E::unstated, E::unreachable, E::noNotify,
                E::expired, E::unknown})
        EXPECT_TRUE(KelvorManager::resubscribesAfter(e)) << static_cast<int>(e);
    EXPECT_TRUE(KelvorManager::resubscribesAfter(std::nullopt));
}

TEST(KelvorReasonPhrase, OnlyAStatusLineWithAPhraseGivesOne) {
    const std::pair<const char*, std::optional<QString>> rows[] = {
        {"SIP/2.0 401 Unauthorized\r\n", "Unauthorized"},
        {"\n\r\nSIP/2.0 486 Busy Here\r\n", "Busy Here"},
        {"SIP/2.0 200\r\n", std::nullopt},
        {"REGISTER sip:x SIP/2.0\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : rows)
        EXPECT_EQ(KelvorManager::reasonPhrase(bytes(text)), want) << text;
    EXPECT_EQ(KelvorManager::reasonPhrase(std::nullopt), std::nullopt);
}

// ---- dispatch: early events and refusals

TEST_F(KelvorManagerTest, EarlyCallEventsKeepTheNewest32HandlesAndABoundedListEach) {
    struct Row {
        int handles;
        std::uint64_t gone;      // 0: none dropped
        std::size_t buffered;
    };
    const Row rows[] = {{1, 0, 1}, {32, 0, 32}, {33, 1, 32}, {40, 8, 32}};
    for (const auto& r : rows) {
        KelvorManager m(settings.get(), bare());
        for (int h = 1; h <= r.handles; ++h) m.handleEngineEvent(eventOf(KelvorEventKind::callProgress, h), "udp");
        SCOPED_TRACE(r.handles);
        EXPECT_EQ(m.bufferedEarlyHandles(), r.buffered);
        if (r.gone) {
            EXPECT_EQ(m.bufferedEarlyEvents(r.gone), 0u);
        }
        EXPECT_EQ(m.bufferedEarlyEvents(static_cast<std::uint64_t>(r.handles)), 1u);
    }

    // An event without a handle is not kept, a known handle's events keep their order, and a
    // flood on one handle keeps only its newest events.
    KelvorManager m(settings.get(), bare());
    m.handleEngineEvent(eventOf(KelvorEventKind::callConfirmed, 0), "udp");
    EXPECT_EQ(m.bufferedEarlyHandles(), 0u);
    for (int i = 0; i < 1000; ++i) m.handleEngineEvent(eventOf(KelvorEventKind::mediaChanged, 9), "udp");
    EXPECT_EQ(m.bufferedEarlyHandles(), 1u);
    EXPECT_EQ(m.bufferedEarlyEvents(9), KelvorManager::earlyEventsPerHandle);
}

TEST_F(KelvorManagerTest, SessionOffersAreRefusedWith488AndTransfersWith603AndTheBannerNamesTheTarget) {
    start();
    manager->handleEngineEvent(eventOf(KelvorEventKind::sessionOffered, 77), "udp");
    manager->handleEngineEvent(eventOf(KelvorEventKind::sessionOffered, 78), "tcp:gone.test:5060");

    KelvorEvent refer = eventOf(KelvorEventKind::transferRequested, 79);
    refer.transferData = TransferEventData{};
    refer.transferData->target = "sip:carol@pbx.test";
    manager->handleEngineEvent(refer, "udp");
    EXPECT_EQ(manager->currentError(),
              "The other party asked to transfer this call to sip:carol@pbx.test; Talvane Phone does not follow "
              "such requests.");
    refer.call = 80;
    refer.transferData->target.reset();
    manager->handleEngineEvent(refer, "udp");
    EXPECT_EQ(manager->currentError(),
              "The other party asked to transfer this call to ?; Talvane Phone does not follow such requests.");

    using R = std::tuple<std::string, std::uint64_t, std::uint32_t>;
    EXPECT_EQ(refusals, (std::vector<R>{{"offer", 77, 488}, {"transfer", 79, 603}, {"transfer", 80, 603}}));
}

// The media engine answers the offers of calls with media before the event reaches the
// adapter: the refusal then finds no offer waiting, which is no failure to report.
TEST_F(KelvorManagerTest, AnOfferTheMediaEngineAnsweredIsNotLoggedAsAFailedRefusal) {
    start();
    testsupport::LogCapture log;
    const struct {
        KelvorStatus status;
        const char* line;
    } cases[] = {
        {KelvorStatus::wrongState, "[CallState] call handle 81: session offer answered by the media engine"},
        {KelvorStatus::invalidHandle, "[CallState] call handle 81: refusing the session offer failed: invalidHandle"},
    };
    for (const auto& c : cases) {
        offerRefusal = c.status;
        manager->handleEngineEvent(eventOf(KelvorEventKind::sessionOffered, 81), "udp");
        QStringList seen;
        for (const QString& line : log.lines())
            if (line.startsWith(QStringLiteral("[CallState] call handle 81: "))) seen << line;
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_TRUE(seen.last().startsWith(QString::fromLatin1(c.line))) << seen.last().toStdString();
    }
}

}  // namespace kelvormanager_test

namespace kelvormanager_codec_test {

TEST(KelvorCodecOrder, PreferredNamesMatchEngineNamesByPrefixEachOnceInTheUsersOrder) {
    const QStringList engine = {"opus", "G722", "PCMU", "PCMA"};
    const struct {
        QStringList preferred;
        std::optional<std::string> order;
    } cases[] = {
        {{"pcma", "pcmu"}, "PCMA,PCMU"},
        {{"g7", "G722", "PCMU"}, "G722,PCMU"},  // a prefix matches; the same codec twice is kept once
        {{"g722.1", "OPUS"}, "G722,opus"},      // the engine's name may be the prefix; its spelling is kept
        {{"silk", "pcmu"}, "PCMU"},             // a name the engine lacks is dropped
        {{"silk"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KelvorManager::codecOrderString(c.preferred, engine), c.order) << c.preferred.join(',').toStdString();
}

TEST(KelvorCodecOrder, TheEngineNamesItsCodecsOnceEach) {
    const QStringList names = KelvorManager::availableCodecNames();
    EXPECT_TRUE(names.contains("PCMU") && names.contains("PCMA")) << names.join(',').toStdString();
    EXPECT_EQ(names.size(), QSet<QString>(names.begin(), names.end()).size());
}

}  // namespace kelvormanager_codec_test

namespace kelvormanager_test {

TEST_F(KelvorManagerTest, TheCodecOrderComesFromTheSettingsAndAppliesOnlyOnceStartedToStacksMadeAfter) {
    manager->applyCodecPriorities({"pcmu"});  // before the start: nothing
    EXPECT_TRUE(manager->availableCodecs().isEmpty());
    AudioSettings audio = settings->audioSettings();
    audio.preferredCodecs = {"pcma", "pcmu"};
    settings->setAudioSettings(audio);
    std::vector<std::optional<std::string>> made;
    KelvorEnvironment env = environment;
    env.createStack = [&made, make = environment.createStack](const StackConfig& c) {
        made.push_back(c.codecs);
        return make(c);
    };
    manager = std::make_unique<KelvorManager>(settings.get(), env);
    start();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], std::optional<std::string>("PCMA,PCMU"));
    EXPECT_FALSE(manager->availableCodecs().isEmpty());
    manager->applyCodecPriorities({"PCMU"});
    EXPECT_EQ(manager->stackConfig(KelvorTransport::tcp, std::nullopt, std::nullopt).codecs, std::optional<std::string>("PCMU"));
}

}  // namespace kelvormanager_test

// ---- the engine's pseudonym salt

// The salt the engine keys its log pseudonyms with is 16 random bytes kept sealed in the
// secure store: every start in this installation gets the same bytes, and no file of the
// application's holds them in clear.
TEST(KelvorPseudonymSalt, IsRandomSealedInTheSecureStoreAndTheSameAtEveryStart) {
    const auto salt = KelvorEnvironment::system().pseudonymSalt;
    ASSERT_TRUE(salt);
    const auto first = salt();
    ASSERT_TRUE(first) << "the secure store did not keep a salt";
    ASSERT_EQ(first->size(), 16u);
    EXPECT_NE(*first, std::vector<std::uint8_t>(16, 0));
    const auto again = salt();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    const QByteArray bytes(reinterpret_cast<const char*>(first->data()), static_cast<qsizetype>(first->size()));
    EXPECT_EQ(KeychainManager::shared().decryptData(QStringLiteral("kelvor_pseudonym_salt")), std::optional(bytes));
    QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int read = 0;
    while (files.hasNext()) {
        QFile f(files.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        EXPECT_FALSE(f.readAll().contains(bytes)) << "the salt in clear in " << f.fileName().toStdString();
        ++read;
    }
    EXPECT_GT(read, 0) << "nothing was stored under the home folder";
}
