// KelvorManager's calls against the peers fixture: our user 300 registers at Kamailio
// (127.0.0.1:25060), dials bob's extension 201 (the baresip answerer), refuses a bare name
// before anything is sent, takes calls from a baresip caller (dave) and answers, declines
// and hangs them up, and its INVITE screen refuses strangers, unknown users and calls
// while do-not-disturb is on, also when the server's name does not resolve. Transfers hand
// bob to a second plain answerer the tests start (alice) or, with a second stack of ours
// (erin) as the transferee, complete an attended transfer; the pop-up's view-model drives
// some of these calls as its buttons would. A call's statistics read after its end are the
// final record the engine reported.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "baresip_caller.hpp"
#include "peer_driver.hpp"
#include "testing/interop.hpp"

#include "audio/virtual.hpp"
#include "binding/media/call_audio.hpp"
#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/media/media.hpp"
#include "binding/c/ccall.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/loopback_tap.hpp"
#include "binding/tests/tone.hpp"
#include "baresip_recordings.hpp"
#include "calls/kelvormanager.hpp"
#include "calls/levelwatches.hpp"
#include "popups/callpopupmodel.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <atomic>

extern "C" char** environ;

namespace kelvormanager_calls_interop_test {

using namespace std::chrono_literals;
using Caller = kelvor::ua::interop_host::BaresipCaller;
using testsupport::within;
using talvane::interop::peersRun;
using talvane::interop::userLocations;

std::string kamailioLog() {
    std::ifstream in(std::string(peersRun()) + "/kamailio.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What Kamailio logged after the first `from` characters of its log.
std::string kamailioLogSince(std::size_t from) {
    const std::string all = kamailioLog();
    return from < all.size() ? all.substr(from) : std::string();
}

// Whether a line Kamailio logged after `from` starts with `what` and names `sender` ("ip:port")
// as the message's source.
bool kamailioSawFrom(std::size_t from, const std::string& what, const std::string& sender) {
    const std::string log = kamailioLogSince(from);
    const std::string tail = " from " + sender;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
        const auto end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
}

// Kamailio's PID as the fixture recorded it; its workers share its process group.
pid_t kamailioPid() {
    std::ifstream in(std::string(peersRun()) + "/kamailio.child");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// The answering baresip (bob, carol) as the fixture recorded it.
pid_t answererPid() {
    std::ifstream in(std::string(peersRun()) + "/baresip.child");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// A peer stopped for the object's life, and always let go again: Kamailio with its workers
// (its process group), or one process.
class PeerStopped {
public:
    explicit PeerStopped(pid_t pid, bool group = true) : group_(group ? -pid : pid) {
        if (pid > 1) ::kill(group_, SIGSTOP);
    }
    ~PeerStopped() {
        if (group_ != 0 && group_ != 1 && group_ != -1) ::kill(group_, SIGCONT);
    }
    PeerStopped(const PeerStopped&) = delete;
    PeerStopped& operator=(const PeerStopped&) = delete;

private:
    pid_t group_;
};

// Sends one INVITE for `user` from `fromHost` (any free port) to `to` and returns the
// status of the first final answer, or 0 when none came within 3 s.
int inviteStatus(const std::string& fromHost, const std::string& to, const std::string& user) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromHost.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string self = fromHost + ":" + std::to_string(ntohs(local.sin_port));
    const auto colon = to.rfind(':');
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1))));
    ::inet_pton(AF_INET, to.substr(0, colon).c_str(), &remote.sin_addr);
    const std::string body = "v=0\r\no=- 1 1 IN IP4 " + fromHost + "\r\ns=-\r\nc=IN IP4 " + fromHost +
                             "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    // Each INVITE its own call: two sent from different addresses may get the same port, and
    // then the same branch, tag and Call-ID would make the second a merged copy of the first
    // (refused 482), not a call of its own.
    static int sent = 0;
    const std::string nth = std::to_string(++sent);
    const std::string branch =
        "z9hG4bK" + std::to_string(::getpid()) + user + std::to_string(ntohs(local.sin_port)) + "n" + nth;
    const std::string invite = "INVITE sip:" + user + "@" + to + " SIP/2.0\r\nVia: SIP/2.0/UDP " + self +
                               ";branch=" + branch + "\r\nFrom: <sip:9999@" + self + ">;tag=screen" + user + nth +
                               "\r\nTo: <sip:" + user + "@" + to + ">\r\nCall-ID: screen-" + branch +
                               "\r\nCSeq: 1 INVITE\r\nContact: <sip:9999@" + self +
                               ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    ::sendto(fd, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (status == 0 && std::chrono::steady_clock::now() < until) {
        // The answer arrives while the adapter's main thread runs its events.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 12) continue;
        const std::string reply(buffer, static_cast<std::size_t>(n));
        if (reply.rfind("SIP/2.0 ", 0) != 0) continue;
        const int code = std::atoi(reply.substr(8, 3).c_str());
        if (code >= 200) status = code;
    }
    ::close(fd);
    return status;
}

// A second auto-answering baresip, alice: plain RTP like bob, so bob can be sent to her
// (carol takes SRTP only). Started from a configuration written here, on ports of its own
// (SIP 25076, RTP 25400-25449), sending 660 Hz and recording what it hears into a short
// folder; stopped by its PID, after which it has un-registered.
class PlainAnswerer {
public:
    static constexpr const char* kAor = "sip:alice@127.0.0.1:25060";

    static std::unique_ptr<PlainAnswerer> start(const std::string& run, std::string& error) {
        namespace fs = std::filesystem;
        const fs::path dir = fs::path(run) / "baresip-alice";
        const fs::path recordings = fs::path(kelvor::interop::short_folder(run)) / "rec-alice";
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(recordings, ec);
        fs::create_directories(dir, ec);
        fs::create_directories(recordings, ec);
        if (ec) {
            error = "cannot make " + dir.string() + ": " + ec.message();
            return nullptr;
        }
        std::ofstream(dir / "accounts")
            << "<sip:alice@127.0.0.1:25060;transport=udp>;auth_pass=alicepw;answermode=auto;regint=600;"
               "audio_codecs=opus/48000/2,G722/16000/1,PCMU,PCMA\n";
        std::ofstream(dir / "contacts") << "";
        std::ofstream(dir / "config") << "poll_method\tepoll\n"
                                         "sip_listen\t127.0.0.1:25076\n"
                                         "net_interface\t127.0.0.1\n"
                                         "dns_server\t127.0.0.1:53\n"
                                         "call_local_timeout\t120\n"
                                         "call_max_calls\t8\n"
                                         "audio_source\tausine,660\n"
                                         "audio_player\taubridge,sink\n"  // nothing pulls from it: no core spent
                                         "audio_alert\taubridge,sink\n"
                                         "ausrc_srate\t48000\n"
                                         "ausrc_channels\t2\n"
                                         "auplay_srate\t48000\n"
                                         "auplay_channels\t1\n"
                                         "audio_level\tno\n"
                                         "audio_buffer\t20-160\n"
                                         "rtp_tos\t184\n"
                                         "rtp_ports\t25400-25449\n"
                                         "rtcp_mux\tno\n"
                                         "jitter_buffer_delay\t5-10\n"
                                         "rtp_timeout\t30\n"
                                         "module_path\t/usr/lib/baresip/modules\n"
                                         "module\topus.so\n"
                                         "module\tg722.so\n"
                                         "module\tg711.so\n"
                                         "module\tsndfile.so\n"
                                         "module\tausine.so\n"
                                         "module\taubridge.so\n"
                                         "module_tmp\taccount.so\n"
                                         "module_app\tcontact.so\n"
                                         "module_app\tmenu.so\n"
                                         "statmode_default\toff\n"
                                         "opus_bitrate\t28000\n"
                                         "snd_path\t"
                                      << recordings.string() << "\n";
        std::unique_ptr<PlainAnswerer> a(new PlainAnswerer(dir / "baresip.log", recordings));
        a->pid_ = spawn({Caller::kPath, "-f", dir.string(), "-n", "127.0.0.1", "-t", "600"}, a->log_);
        if (a->pid_ <= 0) {
            error = "baresip did not start";
            return nullptr;
        }
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < until && !a->saw("200 OK (kamailio")) {
            if (::waitpid(a->pid_, nullptr, WNOHANG) == a->pid_) {
                a->pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (!a->saw("200 OK (kamailio")) {
            error = "alice's baresip did not register:\n" + a->logText();
            return nullptr;
        }
        return a;
    }
    ~PlainAnswerer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // It un-registers first: a few seconds at most.
        const auto until = std::chrono::steady_clock::now() + 8s;
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PlainAnswerer(const PlainAnswerer&) = delete;
    PlainAnswerer& operator=(const PlainAnswerer&) = delete;

    std::string logText() const {
        std::ifstream in(log_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool saw(const std::string& what) const { return logText().find(what) != std::string::npos; }
    const std::filesystem::path& recordings() const { return recordings_; }
    // The decoded recording of alice's newest call, once it holds `seconds` of sound
    // (waits at most 5 s past that).
    std::optional<kelvor::interop::Wav> newestRecording(double seconds) const {
        std::optional<kelvor::interop::Wav> wav;
        within(static_cast<int>(seconds * 1000) + 5000, [&] {
            const auto all = kelvor::interop::decoded_in(recordings_);
            if (all.empty()) return false;
            wav = kelvor::interop::read_wav(*all.rbegin());
            return wav && wav->rate > 0 && static_cast<double>(wav->mono.size()) >= seconds * wav->rate;
        });
        if (wav && wav->rate > 0 && static_cast<double>(wav->mono.size()) >= seconds * wav->rate) return wav;
        return std::nullopt;
    }

private:
    PlainAnswerer(std::filesystem::path log, std::filesystem::path recordings)
        : log_(std::move(log)), recordings_(std::move(recordings)) {}
    static pid_t spawn(std::vector<std::string> all, const std::filesystem::path& log) {
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    std::filesystem::path log_;
    std::filesystem::path recordings_;
    pid_t pid_ = -1;
};

class ErinStack;

class KelvorCallsPeers : public testsupport::HomeTest {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << talvane::interop::kNoPeersRun;
        HomeTest::SetUp();
        // A call needs a microphone and a speaker: the application's virtual card where the
        // machine has none (a test that brings its own cards resets the driver first).
        platform::audio::use_virtual_card_if_none();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        KelvorEnvironment env = KelvorEnvironment::system();
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        // The machine's address, unless a test asked for one it does not have (once).
        env.localIPv4 = [system = env.localIPv4, misplaced = misplaceNextAddress](const std::string& toward) {
            if (misplaced->exchange(false)) return std::optional<std::string>("192.0.2.1");
            return system(toward);
        };
        manager = std::make_unique<KelvorManager>(settings.get(), env);
        manager->neighbours().settings = settings.get();
        ASSERT_TRUE(manager->initialize().has_value()) << manager->currentError().value_or("").toStdString();
    }
    void TearDown() override {
        if (manager) {
            for (const auto& a : settings->accounts()) manager->unregisterAccount(a);
            // The next test meets Kamailio without 300's bindings: the wait ends as soon as
            // the un-REGISTERs are answered (a look every 50 ms, kamcmd is a process each).
            // A binding still there after 3 s stays, as it did after the former fixed 2 s.
            const auto until = std::chrono::steady_clock::now() + 3s;
            while (userLocations().find("AoR: 300") != std::string::npos && std::chrono::steady_clock::now() < until)
                within(50, [] { return false; });
            manager->shutdown();
        }
        manager.reset();
    }

    SIPAccount us(const QString& domain = QStringLiteral("127.0.0.1")) {
        SIPAccount a;
        a.username = QStringLiteral("300");
        a.password = SecretText::fromUtf8("pw300");
        a.domain = domain;
        a.port = 25060;
        a.transport = TransportType::udp;
        settings->addAccount(a);
        return a;
    }
    bool registered(const SIPAccount& a) {
        return within(10000, [&] {
            const auto all = manager->accountStatuses();
            const auto it = all.find(a.id);
            return it != all.end() && it->state == RegistrationState::ok;
        });
    }
    // Our account registers and calls erin, who answers: the call once connected, or none
    // with the step that failed reported.
    std::optional<ActiveCall> connectedToErin(ErinStack& erin);
    std::string stackAddress() { return manager->installedStacks().begin()->second->bindAddress(); }
    std::optional<ActiveCall> published(const QString& id) {
        for (const auto& c : manager->activeCalls())
            if (c.id == id) return c;
        return std::nullopt;
    }
    bool stateIs(const QString& id, CallState state, int ms = 10000) {
        return within(ms, [&] { return published(id) && published(id)->state == state; });
    }
    // A virtual sound card with one microphone and one speaker.
    // The test drives it by hand: the virtual card's own clock (see SetUp) stops.
    static platform::audio::ObjectId addCard(const char* name, const char* uid) {
        platform::audio::virt::stop_clock();
        platform::audio::virt::DeviceSetup setup;
        setup.name = name;
        setup.uid = uid;
        setup.input_buffers = {1};
        setup.output_buffers = {1};
        return platform::audio::virt::add_device(setup);
    }
    // Whether the call's sound card runs within 3 s; when not, how far it got: no call audio at
    // all, or its state and every transition it went through.
    ::testing::AssertionResult callAudioRuns(const QString& id) {
        if (within(3000, [&] {
                auto audio = manager->callAudio(id);
                return audio && audio->state() == Kelvor::CallAudioState::running;
            }))
            return ::testing::AssertionSuccess();
        const auto audio = manager->callAudio(id);
        if (!audio) return ::testing::AssertionFailure() << "the adapter holds no call audio for the call";
        static constexpr const char* states[] = {"idle", "running", "paused", "recovering", "stopped"};
        static constexpr const char* kinds[] = {"paused", "interruptionEnded", "routeChanged", "muteChanged",
                                                "deviceFailed", "deviceRestored", "started", "resumed",
                                                "mediaServicesLost", "mediaServicesReset", "stopped"};
        auto failure = ::testing::AssertionFailure() << "its call audio is " << states[int(audio->state())] << " after:";
        for (const auto& t : audio->history()) failure << ' ' << kinds[int(t.kind)] << (t.text.empty() ? "" : " (" + t.text + ")");
        return failure;
    }
    // The virtual card's clock for `span`, one 20 ms cycle at a time at `rate`, with the main
    // thread's events kept moving; `each` runs after every cycle.
    static void runCard(std::uint32_t rate, std::chrono::milliseconds span, const std::function<void()>& each = {}) {
        const auto start = std::chrono::steady_clock::now();
        for (auto next = start; next < start + span; next += 20ms) {
            std::this_thread::sleep_until(next);
            platform::audio::virt::advance(rate / 50);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (each) each();
        }
    }
    std::unique_ptr<Caller> startCaller() {
        std::string error;
        auto caller = Caller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", peersRun(), error);
        EXPECT_TRUE(caller) << error;
        return caller;
    }
    bool callerSaw(Caller& caller, const char* what, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!caller.saw(what) && std::chrono::steady_clock::now() < until) {
            caller.poll(20ms);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return caller.saw(what);
    }

    // Registers 300 and places a call to bob (extension 201), answered by baresip.
    std::optional<QString> connectedToBob() {
        const SIPAccount a = us();
        EXPECT_TRUE(manager->registerAccount(a).has_value());
        if (!registered(a)) return std::nullopt;
        const auto call = manager->makeCall(QStringLiteral("201"));
        EXPECT_TRUE(call.has_value());
        if (!call || !stateIs(call->id, CallState::connected)) return std::nullopt;
        return call->id;
    }

    std::unique_ptr<PlainAnswerer> startAlice() {
        if (!Caller::installed()) return nullptr;
        std::string error;
        auto alice = PlainAnswerer::start(peersRun(), error);
        EXPECT_TRUE(alice) << error;
        return alice;
    }
    // Whether the last two seconds of alice's newest recording are mostly `hz`.
    static ::testing::AssertionResult aliceHears(PlainAnswerer& alice, double hz) {
        const auto heard = alice.newestRecording(3.0);
        if (!heard) return ::testing::AssertionFailure() << "alice recorded nothing\n" << alice.logText();
        const std::span<const std::int16_t> tail(heard->mono.end() - 2 * heard->rate, heard->mono.end());
        const double share = kelvor::interop::share_of(tail, hz, heard->rate);
        if (share > 0.6) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "alice hears " << hz << " Hz in only " << share << " of her recording";
    }
    // The published call other than `id`, once there is one (at most 10 s).
    std::optional<ActiveCall> otherThan(const QString& id) {
        std::optional<ActiveCall> found;
        within(10000, [&] {
            for (const auto& c : manager->activeCalls())
                if (c.id != id) found = c;
            return found.has_value();
        });
        return found;
    }

    std::shared_ptr<std::atomic<bool>> misplaceNextAddress = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<KelvorManager> manager;
};

// A second engine stack of ours, registered as erin, that answers the first call it is
// offered and keeps the digits that call receives.
class ErinStack {
public:
    ErinStack() {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack = KelvorStack::create(o);
        events.emplace(stack->events());
        KelvorStack::AccountOptions a;
        a.aor = "sip:erin@127.0.0.1:25060";
        a.registrar = "sip:127.0.0.1:25060";
        a.registrarAddress = "127.0.0.1:25060";
        a.authUser = "erin";
        a.authPassword = "erinpw";
        account = stack->addAccount(a);
        account->registerBinding();
    }
    ~ErinStack() {
        if (transferred) transferred->close();
        if (call) call->close();
        try {
            account->unregister();
            await([&](const KelvorEvent& e) { return e.kind == KelvorEventKind::registrationChanged; }, 2s);
        } catch (const std::exception&) {
        }
        stack->close();
    }
    bool registered() {
        return await(
            [&](const KelvorEvent& e) {
                return e.kind == KelvorEventKind::registrationChanged && e.registrationData &&
                       e.registrationData->state == KelvorRegistrationState::registered;
            },
            10s).has_value();
    }
    // Answers the first incoming call within 10 s while the adapter's main thread runs.
    bool answer() {
        const auto offered =
            await([](const KelvorEvent& e) { return e.kind == KelvorEventKind::incomingCall; }, 10s);
        if (!offered) return false;
        call = stack->answerCall(*offered, std::nullopt, 0, false, std::nullopt, false, false);
        digits.emplace(call->dtmf());
        return true;
    }
    // Follows the REFER its call receives within 10 s, as a transferee does: places the call
    // the REFER names (a Replaces header included) from this stack. The offer carries one
    // codec: this stack has no stream transport, and a challenged INVITE with Replaces and a
    // full offer can outgrow a datagram, which the engine rightly gives up with 513.
    bool followTransfer() {
        const auto asked =
            await([](const KelvorEvent& e) { return e.kind == KelvorEventKind::transferRequested; }, 10s);
        if (!asked) return false;
        auto media = stack->openMediaSocket("127.0.0.1", 0);
        const std::string local = media->localAddress();
        auto c = Kelvor::sized<kelvor_call_config_t>();
        c.media_address = local.data();
        c.media_address_len = local.size();
        const std::string codecs = "PCMU";
        c.codecs = codecs.data();
        c.codecs_len = codecs.size();
        const std::uint64_t placed = Kelvor::retryingBusy(
            [&] { return Kelvor::callAcceptTransfer(stack->handle(), asked->call, c, {}, stack->nowMs()); });
        transferred = std::make_shared<Kelvor::Call>(*stack, placed, std::move(media), std::nullopt, nullptr);
        stack->registerCall(transferred);
        return true;
    }
    // Whether the call placed for the transfer was answered within 10 s.
    bool transferredCallAnswered() {
        if (!transferred) return false;
        const std::uint64_t handle = transferred->handle();
        return await([&](const KelvorEvent& e) { return e.kind == KelvorEventKind::callConfirmed && e.call == handle; },
                     10s)
            .has_value();
    }
    // Erin's voice in the transferred call: the call's sound through a (virtual) card of her
    // own, once the call's media exists; none before.
    std::shared_ptr<Kelvor::CallAudio> speakThrough(platform::audio::ObjectId card) {
        auto media = transferred ? transferred->media() : nullptr;
        if (!media) return nullptr;
        auto device = KelvorEnvironment::system().callAudioDevice(static_cast<int>(card), static_cast<int>(card));
        if (!device) return nullptr;
        auto audio = Kelvor::CallAudio::make(media, std::move(device));
        audio->start();
        return audio;
    }
    // The digits received until `count` arrived or 5 s passed.
    std::string received(std::size_t count) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (got.size() < count && std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (auto d = digits->next(20ms)) got.push_back(*d);
        }
        return got;
    }

    std::shared_ptr<KelvorStack> stack;
    std::shared_ptr<Kelvor::Account> account;
    std::shared_ptr<Kelvor::Call> call;
    std::shared_ptr<Kelvor::Call> transferred;

private:
    std::optional<KelvorEvent> await(const std::function<bool(const KelvorEvent&)>& match,
                                     std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (auto e = events->next(20ms); e && match(*e)) return e;
        }
        return std::nullopt;
    }
    std::optional<Kelvor::Broadcast<KelvorEvent>::Reader> events;
    std::optional<Kelvor::Broadcast<char>::Reader> digits;
};

std::optional<ActiveCall> KelvorCallsPeers::connectedToErin(ErinStack& erin) {
    if (!erin.registered()) return ADD_FAILURE() << "erin did not register", std::nullopt;
    const SIPAccount a = us();
    if (!manager->registerAccount(a).has_value() || !registered(a))
        return ADD_FAILURE() << "our account did not register", std::nullopt;
    const auto call = manager->makeCall(QStringLiteral("sip:erin@127.0.0.1:25060"));
    if (!call) return ADD_FAILURE() << call.error().errorDescription().toStdString(), std::nullopt;
    if (!erin.answer()) return ADD_FAILURE() << "erin did not answer", std::nullopt;
    if (!stateIs(call->id, CallState::connected)) return ADD_FAILURE() << "the call did not connect", std::nullopt;
    return *call;
}

TEST_F(KelvorCallsPeers, Extension201IsAnsweredByBobAndTheHistoryKeepsItsDuration) {
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const auto call = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    EXPECT_EQ(call->remoteAddress, "201");
    EXPECT_EQ(call->state, CallState::dialing);
    ASSERT_TRUE(stateIs(call->id, CallState::connected)) << manager->currentError().value_or("").toStdString();
    within(1500, [] { return false; });
    ASSERT_TRUE(manager->hangup(published(call->id)).has_value());
    ASSERT_TRUE(within(10000, [&] { return !settings->callHistory().isEmpty(); }));
    const CallHistoryEntry entry = settings->callHistory().first();
    EXPECT_EQ(entry.remoteAddress, "201");
    EXPECT_EQ(entry.direction, CallDirection::outgoing);
    EXPECT_TRUE(entry.wasAnswered);
    EXPECT_GE(entry.duration, 1.0);
    EXPECT_LT(entry.duration, 30.0);
    // The ended call leaves the list a second after its end.
    EXPECT_TRUE(within(5000, [&] { return !published(call->id); }));
}

TEST_F(KelvorCallsPeers, AWholeCallWithTheTraceOnLeavesTheEnginesLinesInTheApplicationsLog) {
    testsupport::LogCapture log;
    manager->setSipTrace(true);
    const auto id = connectedToBob();
    ASSERT_TRUE(id) << manager->currentError().value_or("").toStdString();
    ASSERT_TRUE(manager->hangup(published(*id)).has_value());
    ASSERT_TRUE(within(10000, [&] { return !settings->callHistory().isEmpty(); }));
    const auto traced = [&](const QString& what) {
        for (const auto& line : log.lines())
            if (line.startsWith(QStringLiteral("[KELVOR] trace sip: sent to ")) && line.contains(what)) return true;
        return false;
    };
    // A message's line breaks are escaped: what a peer sent cannot start a line of the log.
    EXPECT_TRUE(within(3000, [&] { return traced(QStringLiteral("\\nBYE sip:")); }))
        << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(traced(QStringLiteral("\\nREGISTER sip:")));
    EXPECT_TRUE(traced(QStringLiteral("\\nINVITE sip:201@")));
    for (const auto& line : log.lines()) EXPECT_FALSE(line.contains(u'\n')) << line.toStdString();
    // What the engine says at info and above comes too, in the same form.
    const QStringList lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("[KELVOR] info ")) || line.startsWith(QStringLiteral("[KELVOR] warn "));
    }));
}

TEST_F(KelvorCallsPeers, ABareNameIsRefusedAndNoInviteLeaves) {
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const std::size_t invitesBefore = count(kamailioLog(), "KAMAILIO-SEEN INVITE");
    for (const char* destination : {"bob", "", "-()-"}) {
        const auto refused = manager->makeCall(QString::fromUtf8(destination));
        ASSERT_FALSE(refused.has_value()) << destination;
        EXPECT_EQ(refused.error().kind, SIPError::Kind::callFailed);
        EXPECT_FALSE(refused.error().errorDescription().isEmpty());
    }
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    within(1000, [] { return false; });
    const std::string log = kamailioLog();
    EXPECT_EQ(count(log, "KAMAILIO-SEEN INVITE"), invitesBefore);
    EXPECT_EQ(log.find("INVITE sip:@"), std::string::npos);
}

TEST_F(KelvorCallsPeers, ACallFromBaresipRingsIsAnsweredAndHungUp) {
    if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    auto caller = startCaller();
    ASSERT_TRUE(caller);
    const std::size_t before = kamailioLog().size();
    ASSERT_TRUE(caller->command("dial", "sip:300@127.0.0.1:25060", 5s)) << caller->log_tail();
    ASSERT_TRUE(within(10000, [&] { return manager->incomingCall().has_value(); })) << caller->log_tail();
    const ActiveCall ringing = *manager->incomingCall();
    EXPECT_EQ(ringing.state, CallState::incoming);
    EXPECT_EQ(ringing.remoteAddress, "dave");
    ASSERT_TRUE(callerSaw(*caller, "CALL_RINGING")) << caller->log_tail();
    // The ringing the caller heard is ours, not the PBX's own.
    EXPECT_TRUE(within(5000, [&] { return kamailioSawFrom(before, "KAMAILIO-SEEN reply 180 ", stackAddress()); }))
        << kamailioLogSince(before);
    ASSERT_TRUE(manager->answerCall().has_value());
    ASSERT_TRUE(callerSaw(*caller, "CALL_ESTABLISHED")) << caller->log_tail();
    EXPECT_FALSE(manager->incomingCall());
    EXPECT_EQ(published(ringing.id)->state, CallState::connected);
    const std::size_t beforeHangup = kamailioLog().size();
    ASSERT_TRUE(manager->hangup().has_value());
    EXPECT_TRUE(callerSaw(*caller, "CALL_CLOSED")) << caller->log_tail();
    EXPECT_TRUE(within(5000, [&] { return kamailioSawFrom(beforeHangup, "KAMAILIO-SEEN BYE ", stackAddress()); }))
        << kamailioLogSince(beforeHangup);
    EXPECT_TRUE(stateIs(ringing.id, CallState::ended, 5000) || !published(ringing.id));
    EXPECT_FALSE(manager->currentError()) << manager->currentError()->toStdString();
}

TEST_F(KelvorCallsPeers, ADeclinedCallIsRefusedWith603) {
    if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    auto caller = startCaller();
    ASSERT_TRUE(caller);
    ASSERT_TRUE(caller->command("dial", "sip:300@127.0.0.1:25060", 5s)) << caller->log_tail();
    ASSERT_TRUE(within(10000, [&] { return manager->incomingCall().has_value(); })) << caller->log_tail();
    const QString id = manager->incomingCall()->id;
    const std::size_t before = kamailioLog().size();
    ASSERT_TRUE(manager->declineCall().has_value());
    ASSERT_TRUE(callerSaw(*caller, "CALL_CLOSED")) << caller->log_tail();
    // The refusal leaves here as 603 and the caller's call closes on it.
    EXPECT_TRUE(within(5000, [&] { return kamailioSawFrom(before, "KAMAILIO-SEEN reply 603 ", stackAddress()); }))
        << kamailioLogSince(before);
    bool closedOn603 = false;
    for (const auto& m : caller->messages())
        closedOn603 = closedOn603 || (m.find("\"CALL_CLOSED\"") != std::string::npos &&
                                      m.find("\"param\":\"603 ") != std::string::npos);
    EXPECT_TRUE(closedOn603) << caller->log_tail();
    ASSERT_TRUE(within(10000, [&] { return !settings->callHistory().isEmpty(); }));
    EXPECT_FALSE(settings->callHistory().first().wasAnswered);
    EXPECT_TRUE(within(5000, [&] { return !published(id); }));
}

TEST_F(KelvorCallsPeers, TheInviteScreenRefusesStrangersUnknownUsersAndDoNotDisturb) {
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    ASSERT_TRUE(within(5000, [&] { return !manager->inviteAccessList().extensions.empty(); }));
    const std::string stack = stackAddress();
    struct Case {
        const char* name;
        const char* from;
        const char* user;
        bool dnd;
        int status;
    };
    const Case cases[] = {
        {"a source that is not the PBX", "127.0.0.2", "300", false, 403},
        {"a user that is not ours", "127.0.0.1", "999", false, 404},
        {"do-not-disturb", "127.0.0.1", "300", true, 486},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings->setDndAccounts(c.dnd ? UuidSet{a.id} : UuidSet{});
        EXPECT_EQ(inviteStatus(c.from, stack, c.user), c.status);
    }
    EXPECT_TRUE(manager->activeCalls().isEmpty());
    EXPECT_FALSE(manager->incomingCall());
}

TEST_F(KelvorCallsPeers, TheScreenStaysShutWhenTheServersNameDoesNotResolve) {
    const SIPAccount a = us(QStringLiteral("pbx.invalid"));
    (void)manager->registerAccount(a);
    // Whatever the registration does, the screen knows servers are configured at once.
    ASSERT_TRUE(within(5000, [&] { return manager->inviteAccessList().screensSources; }));
    within(1000, [] { return false; });
    EXPECT_EQ(inviteStatus("127.0.0.1", stackAddress(), "300"), 403);
    EXPECT_EQ(inviteStatus("127.0.0.2", stackAddress(), "300"), 403);
    EXPECT_TRUE(manager->activeCalls().isEmpty());
}

TEST_F(KelvorCallsPeers, HoldAndResumeOfferSendonlyThenSendrecv) {
    const auto id = connectedToBob();
    ASSERT_TRUE(id) << manager->currentError().value_or("").toStdString();
    const std::size_t beforeHold = kamailioLog().size();
    ASSERT_TRUE(manager->hold().has_value());
    EXPECT_EQ(published(*id)->state, CallState::held);
    EXPECT_TRUE(published(*id)->isHeld);
    EXPECT_EQ(manager->currentCall()->state, CallState::held);
    ASSERT_TRUE(within(5000, [&] {
        return kamailioLogSince(beforeHold).find("KAMAILIO-SDP re-INVITE sendonly") != std::string::npos;
    })) << kamailioLogSince(beforeHold);
    // The engine's own report of the accepted hold keeps the mark.
    within(500, [] { return false; });
    EXPECT_TRUE(published(*id)->isHeld);

    const std::size_t beforeResume = kamailioLog().size();
    ASSERT_TRUE(manager->resume().has_value());
    EXPECT_EQ(published(*id)->state, CallState::connected);
    EXPECT_FALSE(published(*id)->isHeld);
    ASSERT_TRUE(within(5000, [&] {
        return kamailioLogSince(beforeResume).find("KAMAILIO-SDP re-INVITE sendrecv") != std::string::npos;
    })) << kamailioLogSince(beforeResume);
    EXPECT_EQ(kamailioLogSince(beforeResume).find("re-INVITE sendonly"), std::string::npos);
    within(500, [] { return false; });
    EXPECT_FALSE(published(*id)->isHeld);
    EXPECT_FALSE(manager->currentError()) << manager->currentError()->toStdString();
    ASSERT_TRUE(manager->hangup().has_value());
    EXPECT_TRUE(stateIs(*id, CallState::ended, 5000) || !published(*id));
}

// A header's value in a SIP message as it crossed the wire (full or compact name); "" when absent.
std::string headerIn(const std::string& message, const char* name, const char* compact) {
    for (const std::string& key : {std::string(name), std::string(compact)}) {
        for (auto at = message.find("\r\n" + key + ":"); at != std::string::npos;
             at = message.find("\r\n" + key + ":", at + 1)) {
            const auto from = at + 2 + key.size() + 1;
            const auto end = message.find("\r\n", from);
            std::string value = message.substr(from, end == std::string::npos ? std::string::npos : end - from);
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    }
    return {};
}

// Taking a second call holds the first as a desk phone does, as a tap on our signalling port
// sees it: dialling alice while bob talks first sends bob a re-INVITE offering sendonly, and
// the INVITE to alice leaves only after bob's 200 answers it; answering dave, who calls while
// alice talks, holds alice the same way before our 200 to dave leaves. The held call's sound
// card stops at once. Ending the new call resumes nobody; resuming bob while alice talks holds
// alice first.
TEST_F(KelvorCallsPeers, ASecondCallHoldsTheFirstBeforeItsSoundStarts) {
    using binding_test::LoopbackTap;
    if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
    auto alice = startAlice();
    ASSERT_TRUE(alice);
    const auto bob = connectedToBob();
    ASSERT_TRUE(bob) << manager->currentError().value_or("").toStdString();
    const std::string address = stackAddress();
    const auto port = static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
    std::string error;
    const auto tap = LoopbackTap::open(port, error);
    ASSERT_TRUE(tap) << error;
    // The first datagram `match` picks, the main thread turning meanwhile (what the adapter
    // sends next waits for it), at most `ms`.
    const auto seen = [&](const std::function<bool(const LoopbackTap::Datagram&)>& match, int ms) {
        std::optional<LoopbackTap::Datagram> found;
        within(ms, [&] { return (found = tap->await(match, 1ms)).has_value(); });
        return found;
    };
    // The hold of `held` (its sendonly re-INVITE) and the final answer to it; then the first
    // datagram `next` picks, which must come after that answer.
    struct Order {
        std::optional<LoopbackTap::Datagram> hold, answer, next;
    };
    const auto order = [&](std::chrono::nanoseconds since, const std::function<bool(const LoopbackTap::Datagram&)>& next) {
        Order o;
        o.hold = seen(
            [&](const LoopbackTap::Datagram& d) {
                return d.fromPort == port && d.at >= since && binding_test::sipKind(d.firstLine()) == "INVITE" &&
                       d.payload.find("a=sendonly") != std::string::npos;
            },
            5000);
        if (!o.hold) return o;
        const std::string callId = headerIn(o.hold->payload, "Call-ID", "i");
        o.answer = seen(
            [&](const LoopbackTap::Datagram& d) {
                return d.toPort == port && d.at >= o.hold->at && d.firstLine().starts_with("SIP/2.0 2") &&
                       headerIn(d.payload, "Call-ID", "i") == callId &&
                       headerIn(d.payload, "CSeq", "CSeq").find("INVITE") != std::string::npos;
            },
            5000);
        o.next = seen([&](const LoopbackTap::Datagram& d) { return d.at >= since && next(d); }, 10000);
        return o;
    };
    const auto now = [] { return std::chrono::system_clock::now().time_since_epoch(); };
    const auto audioState = [&](const QString& id) {
        const auto audio = manager->callAudio(id);
        return audio ? std::optional<Kelvor::CallAudioState>(audio->state()) : std::nullopt;
    };

    // Dialling alice while bob talks.
    const auto dialled = now();
    const auto toAlice = manager->makeCall(QString::fromUtf8(PlainAnswerer::kAor));
    ASSERT_TRUE(toAlice.has_value()) << toAlice.error().errorDescription().toStdString();
    EXPECT_TRUE(published(*bob)->isHeld) << "bob is not held while alice is dialled";
    EXPECT_NE(audioState(*bob), Kelvor::CallAudioState::running) << "bob still hears this end";
    const Order first = order(dialled, [&](const LoopbackTap::Datagram& d) {
        return d.fromPort == port && d.firstLine().starts_with("INVITE sip:alice@");
    });
    ASSERT_TRUE(first.hold) << "no sendonly re-INVITE reached bob\n" << LoopbackTap::describe(tap->datagrams());
    ASSERT_TRUE(first.answer) << "bob did not answer the hold\n" << LoopbackTap::describe(tap->datagrams());
    ASSERT_TRUE(first.next) << "no INVITE to alice\n" << LoopbackTap::describe(tap->datagrams());
    EXPECT_GT(first.next->at, first.answer->at) << "alice's INVITE left before bob's hold was answered\n"
                                                << LoopbackTap::describe(tap->datagrams());
    ASSERT_TRUE(stateIs(toAlice->id, CallState::connected)) << alice->logText();
    EXPECT_TRUE(published(*bob)->isHeld);

    // dave calls while alice talks; answering him holds alice first.
    auto dave = startCaller();
    ASSERT_TRUE(dave);
    ASSERT_TRUE(dave->command("dial", "sip:300@127.0.0.1:25060", 5s)) << dave->log_tail();
    ASSERT_TRUE(within(10000, [&] { return manager->incomingCall().has_value(); })) << dave->log_tail();
    const ActiveCall ringing = *manager->incomingCall();
    ASSERT_TRUE(callerSaw(*dave, "CALL_RINGING")) << dave->log_tail();
    const auto invite = seen(
        [&](const LoopbackTap::Datagram& d) { return d.toPort == port && d.firstLine().starts_with("INVITE sip:300@"); },
        3000);
    ASSERT_TRUE(invite) << LoopbackTap::describe(tap->datagrams());
    const std::string daveCallId = headerIn(invite->payload, "Call-ID", "i");
    const auto answered = now();
    ASSERT_TRUE(manager->answerCall(ringing).has_value());
    EXPECT_TRUE(published(toAlice->id)->isHeld) << "alice is not held while dave is answered";
    const Order second = order(answered, [&](const LoopbackTap::Datagram& d) {
        return d.fromPort == port && d.firstLine().starts_with("SIP/2.0 200") && headerIn(d.payload, "Call-ID", "i") == daveCallId;
    });
    ASSERT_TRUE(second.hold) << "no sendonly re-INVITE reached alice\n" << LoopbackTap::describe(tap->datagrams());
    EXPECT_NE(headerIn(second.hold->payload, "Call-ID", "i"), headerIn(first.hold->payload, "Call-ID", "i"))
        << "bob was held again instead of alice";
    ASSERT_TRUE(second.answer) << "alice did not answer the hold\n" << LoopbackTap::describe(tap->datagrams());
    ASSERT_TRUE(second.next) << "dave got no 200\n" << LoopbackTap::describe(tap->datagrams());
    EXPECT_GT(second.next->at, second.answer->at) << "dave's 200 left before alice's hold was answered\n"
                                                  << LoopbackTap::describe(tap->datagrams());
    ASSERT_TRUE(callerSaw(*dave, "CALL_ESTABLISHED")) << dave->log_tail();

    // Ending dave's call resumes nobody: both stay held, and no sendrecv re-offer leaves.
    const auto hungUp = now();
    ASSERT_TRUE(manager->hangup(*published(ringing.id)).has_value());
    EXPECT_TRUE(callerSaw(*dave, "CALL_CLOSED")) << dave->log_tail();
    within(1500, [] { return false; });
    EXPECT_TRUE(published(*bob)->isHeld);
    EXPECT_TRUE(published(toAlice->id)->isHeld);
    for (const auto& d : tap->sent())
        if (d.at >= hungUp && binding_test::sipKind(d.firstLine()) == "INVITE")
            ADD_FAILURE() << "an INVITE left after dave's call ended:\n" << d.payload;

    // Resuming bob while nobody talks holds nobody; resuming alice then holds bob first.
    ASSERT_TRUE(manager->resume(*published(*bob)).has_value());
    ASSERT_TRUE(within(5000, [&] { return !published(*bob)->isHeld; }));
    within(1000, [] { return false; });
    const auto swapped = now();
    ASSERT_TRUE(manager->resume(*published(toAlice->id)).has_value());
    const std::string aliceCallId = headerIn(first.next->payload, "Call-ID", "i");
    const Order swap = order(swapped, [&](const LoopbackTap::Datagram& d) {
        return d.fromPort == port && binding_test::sipKind(d.firstLine()) == "INVITE" &&
               headerIn(d.payload, "Call-ID", "i") == aliceCallId && d.payload.find("a=sendrecv") != std::string::npos;
    });
    ASSERT_TRUE(swap.hold && swap.answer && swap.next) << LoopbackTap::describe(tap->datagrams());
    EXPECT_EQ(headerIn(swap.hold->payload, "Call-ID", "i"), headerIn(first.hold->payload, "Call-ID", "i"));
    EXPECT_GT(swap.next->at, swap.answer->at) << LoopbackTap::describe(tap->datagrams());
    EXPECT_TRUE(within(5000, [&] { return published(*bob)->isHeld && !published(toAlice->id)->isHeld; }));
    EXPECT_EQ(manager->currentCall()->id, toAlice->id) << "the resumed call is not the current one";
    (void)manager->hangupAll();
    EXPECT_TRUE(within(10000, [&] {
        const auto calls = manager->activeCalls();
        return std::all_of(calls.begin(), calls.end(), [](const ActiveCall& c) { return c.state == CallState::ended; });
    }));
}

// A far end that never answers the hold (bob's baresip stopped) keeps the second call
// waiting at most the adapter's bound: alice's INVITE leaves within it, and bob's sound on
// this phone is off from the moment the hold is asked for.
TEST_F(KelvorCallsPeers, AHoldThatIsNeverAnsweredDelaysTheSecondCallOnlyUpToItsBound) {
    using binding_test::LoopbackTap;
    auto alice = startAlice();
    ASSERT_TRUE(alice);
    const auto bob = connectedToBob();
    ASSERT_TRUE(bob) << manager->currentError().value_or("").toStdString();
    const std::string address = stackAddress();
    const auto port = static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
    std::string error;
    const auto tap = LoopbackTap::open(port, error);
    ASSERT_TRUE(tap) << error;
    std::optional<LoopbackTap::Datagram> hold, inviteToAlice;
    {
        PeerStopped frozen(answererPid(), false);
        const auto dialled = std::chrono::system_clock::now().time_since_epoch();
        const auto toAlice = manager->makeCall(QString::fromUtf8(PlainAnswerer::kAor));
        ASSERT_TRUE(toAlice.has_value());
        EXPECT_TRUE(published(*bob)->isHeld);
        const auto audio = manager->callAudio(*bob);
        EXPECT_TRUE(!audio || audio->state() != Kelvor::CallAudioState::running) << "bob still hears this end";
        hold = tap->await(
            [&](const LoopbackTap::Datagram& d) {
                return d.fromPort == port && d.at >= dialled && binding_test::sipKind(d.firstLine()) == "INVITE" &&
                       d.payload.find("a=sendonly") != std::string::npos;
            },
            5s);
        ASSERT_TRUE(hold) << LoopbackTap::describe(tap->datagrams());
        // The main thread keeps turning while the INVITE waits.
        inviteToAlice = tap->await(
            [&](const LoopbackTap::Datagram& d) { return d.fromPort == port && d.firstLine().starts_with("INVITE sip:alice@"); },
            1ms);
        EXPECT_FALSE(inviteToAlice) << "alice's INVITE did not wait for bob's hold";
        within(int(KelvorCallWaiting::holdAnswerWait.count()) + 5000, [&] {
            inviteToAlice = tap->await(
                [&](const LoopbackTap::Datagram& d) { return d.fromPort == port && d.firstLine().starts_with("INVITE sip:alice@"); },
                1ms);
            return inviteToAlice.has_value();
        });
        ASSERT_TRUE(inviteToAlice) << LoopbackTap::describe(tap->datagrams());
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(inviteToAlice->at - hold->at);
        EXPECT_GE(waited, KelvorCallWaiting::holdAnswerWait - 100ms);
        EXPECT_LT(waited, KelvorCallWaiting::holdAnswerWait + 3s);
        ASSERT_TRUE(stateIs(toAlice->id, CallState::connected)) << alice->logText();
    }
    (void)manager->hangupAll();
    EXPECT_TRUE(within(15000, [&] {
        const auto calls = manager->activeCalls();
        return std::all_of(calls.begin(), calls.end(), [](const ActiveCall& c) { return c.state == CallState::ended; });
    }));
}

// The pop-up of a call to bob counts its duration while connected, stands still while the
// call is held and jumps to the true elapsed time on resume.
TEST_F(KelvorCallsPeers, ThePopupsDurationStandsStillWhileTheCallIsHeld) {
    const auto id = connectedToBob();
    ASSERT_TRUE(id) << manager->currentError().value_or("").toStdString();
    CallPopupModel popup(*id, manager.get(), settings.get());
    popup.start(false);
    within(2200, [] { return false; });
    popup.tick();
    const double talked = popup.callDuration();
    EXPECT_GE(talked, 2.0);

    ASSERT_TRUE(manager->hold(published(*id)).has_value());
    ASSERT_TRUE(stateIs(*id, CallState::held, 5000));
    popup.tick();
    const double atHold = popup.callDuration();
    within(2500, [] { return false; });
    popup.checkCall();
    popup.tick();
    EXPECT_EQ(popup.callDuration(), atHold) << "the duration moved while on hold";
    EXPECT_EQ(popup.stateText(), QStringLiteral("On Hold"));

    ASSERT_TRUE(manager->resume(published(*id)).has_value());
    ASSERT_TRUE(stateIs(*id, CallState::connected, 5000));
    popup.tick();
    EXPECT_GE(popup.callDuration(), atHold + 2.4);  // the held seconds count again
    ASSERT_TRUE(manager->hangup().has_value());
}

TEST_F(KelvorCallsPeers, DigitsReachASecondStackByRtpEventsAndByInfo) {
    ErinStack erin;
    const auto call = connectedToErin(erin);
    ASSERT_TRUE(call);
    within(500, [] { return false; });  // both ends' media runs
    struct Case {
        const char* name;
        SIPManager::DTMFMethod method;
        const char* digits;
        bool asInfo;
    };
    const Case cases[] = {
        {"RTP telephone events", SIPManager::DTMFMethod::rfc2833, "12#", false},
        {"SIP INFO", SIPManager::DTMFMethod::sipInfo, "4*9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->setDtmfMethod(c.method);
        const std::size_t before = kamailioLog().size();
        ASSERT_TRUE(manager->sendDTMF(QString::fromUtf8(c.digits)).has_value());
        EXPECT_EQ(erin.received(std::strlen(c.digits)), c.digits);
        within(300, [] { return false; });
        EXPECT_EQ(kamailioLogSince(before).find("KAMAILIO-SEEN INFO") != std::string::npos, c.asInfo)
            << kamailioLogSince(before);
    }
    ASSERT_TRUE(manager->hangup().has_value());
    EXPECT_TRUE(stateIs(call->id, CallState::ended, 5000) || !published(call->id));
}

// The statistics of a real call, read after it ended, are its final record: erin (a second
// stack of ours) hears our tone until we hang up, and her call's media then still answers
// with every packet she received, as the engine's last report gave them, not a refusal.
TEST_F(KelvorCallsPeers, AnEndedCallsStatisticsAreItsFinalRecord) {
    namespace virt = platform::audio::virt;
    virt::reset();
    const auto card = addCard("Virtual headset", "headset");
    virt::set_default(false, card);
    virt::set_default(true, card);
    ErinStack erin;
    const auto call = connectedToErin(erin);
    ASSERT_TRUE(call);
    ASSERT_TRUE(callAudioRuns(call->id)) << "the connected call got no sound card";
    const std::uint32_t rate = manager->callAudio(call->id)->sampleRate();
    virt::capture_tone(card, 1000, 8000, rate);
    std::shared_ptr<Kelvor::Media> media;
    std::uint64_t live = 0;
    runCard(rate, 2000ms, [&] {
        if (!media) media = erin.call->media();
        if (media) live = media->statistics().packets_received;
    });
    ASSERT_TRUE(media) << "erin's call has no media";
    ASSERT_GT(live, 50u) << "erin received nothing while the call ran";

    ASSERT_TRUE(manager->hangup(published(call->id)).has_value());
    ASSERT_TRUE(within(5000, [&] { return erin.call->ended() && erin.call->finalStatistics().has_value(); }))
        << "erin's call did not end with a final record";
    virt::reset();
    kelvor_stream_stats_t reported{};
    const StreamStatistics last = *erin.call->finalStatistics();
    std::memcpy(&reported, last.bytes.data(), std::min(sizeof reported, last.bytes.size()));
    kelvor_stream_stats_t after{};
    ASSERT_NO_THROW(after = media->statistics()) << "the ended call's statistics were refused";
    EXPECT_GE(after.packets_received, live);
    EXPECT_EQ(after.packets_received, reported.packets_received);
    EXPECT_EQ(after.packets_sent, reported.packets_sent);
    EXPECT_EQ(after.packets_lost, reported.packets_lost);
}

TEST_F(KelvorCallsPeers, ABlindTransferSendsBobOnAndReportsARefusedTarget) {
    ErinStack erin;
    ASSERT_TRUE(erin.registered());
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    // The test PBX listens on a port of its own: the targets name it. Nobody is registered
    // as "nobody": the PBX refuses bob with 404, and the transfer fails. (Carol, who takes
    // only SRTP, is no sure refusal: baresip at times takes her answer and only then drops.)
    struct Case {
        const char* name;
        const char* target;
        const char* inviteSeen;
        bool succeeds;
    };
    const Case cases[] = {
        {"the PBX refuses bob", "sip:nobody@127.0.0.1:25060",
         "KAMAILIO-SEEN INVITE sip:nobody@127.0.0.1:25060 from 127.0.0.1:25070", false},
        {"a second stack of ours takes bob", "sip:erin@127.0.0.1:25060",
         "KAMAILIO-SEEN INVITE sip:erin@127.0.0.1:25060 from 127.0.0.1:25070", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->setCurrentError(std::nullopt);
        const auto call = manager->makeCall(QStringLiteral("201"));
        ASSERT_TRUE(call.has_value());
        ASSERT_TRUE(stateIs(call->id, CallState::connected));
        const std::size_t before = kamailioLog().size();
        ASSERT_TRUE(manager->blindTransfer(QString::fromUtf8(c.target)).has_value());
        ASSERT_TRUE(within(10000, [&] {
            const std::string log = kamailioLogSince(before);
            return log.find("KAMAILIO-SEEN REFER") != std::string::npos && log.find(c.inviteSeen) != std::string::npos;
        })) << kamailioLogSince(before);
        if (c.succeeds) {
            ASSERT_TRUE(erin.answer());
            // Bob leaves our call once the transfer went through.
            EXPECT_TRUE(stateIs(call->id, CallState::ended, 10000) || !published(call->id)) << kamailioLogSince(before);
            EXPECT_FALSE(manager->currentError()) << manager->currentError()->toStdString();
        } else {
            EXPECT_TRUE(within(10000, [&] {
                return manager->currentError() == QStringLiteral("Transfer failed: the PBX answered 404");
            })) << manager->currentError().value_or("").toStdString();
            ASSERT_TRUE(manager->hangup(published(call->id)).has_value());
            EXPECT_TRUE(stateIs(call->id, CallState::ended, 5000) || !published(call->id));
        }
        within(1500, [] { return false; });
    }
}

TEST_F(KelvorCallsPeers, EveryWayOutSaysByeAndUnregisters) {
    if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
    enum class Way { shutdown, closeEngine, emergencyStop };
    const std::pair<const char*, Way> ways[] = {
        {"shutdown", Way::shutdown}, {"quit", Way::closeEngine}, {"termination signal", Way::emergencyStop}};
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        if (!manager->isInitialized()) {
            ASSERT_TRUE(manager->initialize().has_value());
        }
        for (const auto& old : settings->accounts()) settings->deleteAccount(old);
        const SIPAccount a = us();
        ASSERT_TRUE(manager->registerAccount(a).has_value());
        ASSERT_TRUE(registered(a));
        const std::string binding = stackAddress();
        ASSERT_NE(userLocations().find(binding), std::string::npos) << userLocations();
        auto caller = startCaller();
        ASSERT_TRUE(caller);
        ASSERT_TRUE(caller->command("dial", "sip:300@127.0.0.1:25060", 5s)) << caller->log_tail();
        ASSERT_TRUE(within(10000, [&] { return manager->incomingCall().has_value(); })) << caller->log_tail();
        ASSERT_TRUE(manager->answerCall().has_value());
        ASSERT_TRUE(callerSaw(*caller, "CALL_ESTABLISHED")) << caller->log_tail();

        bool finished = false;
        switch (way) {
        case Way::shutdown:
            manager->shutdown();
            finished = true;
            break;
        case Way::closeEngine: manager->closeEngine(2.0, [&] { finished = true; }); break;
        case Way::emergencyStop: {
            auto done = std::make_shared<std::atomic<bool>>(false);
            manager->emergencyStop(1.0, [done] { done->store(true); });
            finished = within(3000, [&] { return done->load(); });
            break;
        }
        }
        EXPECT_TRUE(callerSaw(*caller, "CALL_CLOSED", 2s)) << caller->log_tail();
        EXPECT_TRUE(within(2000, [&] { return userLocations().find(binding) == std::string::npos; }))
            << userLocations();
        EXPECT_TRUE(finished || within(3000, [&] { return finished; }));
        if (way == Way::emergencyStop) manager->shutdown();
        EXPECT_FALSE(manager->isInitialized());
    }
}

// A teardown hangs up the calls that are up and stops reading the stacks' events: each call
// still gets its history entry there, once, as a call this end hung up, with its duration.
TEST_F(KelvorCallsPeers, EveryCallUpWhenTheEngineIsTornDownIsInTheHistoryOnce) {
    enum class Way { shutdown, closeEngine };
    const std::pair<const char*, Way> ways[] = {{"shutdown", Way::shutdown}, {"quit", Way::closeEngine}};
    ErinStack erin;
    ASSERT_TRUE(erin.registered());
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        if (!manager->isInitialized()) {
            ASSERT_TRUE(manager->initialize().has_value());
        }
        for (const auto& old : settings->accounts()) settings->deleteAccount(old);
        const SIPAccount a = us();
        ASSERT_TRUE(manager->registerAccount(a).has_value());
        ASSERT_TRUE(registered(a));
        const auto talking = manager->makeCall(QStringLiteral("201"));
        ASSERT_TRUE(talking.has_value());
        ASSERT_TRUE(stateIs(talking->id, CallState::connected));
        const auto ringing = manager->makeCall(QStringLiteral("sip:erin@127.0.0.1:25060"));
        ASSERT_TRUE(ringing.has_value());
        // Erin does not answer; the first call talks for over a second meanwhile.
        within(1200, [] { return false; });
        ASSERT_TRUE(published(ringing->id));
        ASSERT_FALSE(published(ringing->id)->connectTime);
        ASSERT_NE(published(ringing->id)->state, CallState::ended);
        const auto kept = settings->callHistory().size();

        bool finished = false;
        if (way == Way::shutdown) {
            manager->shutdown();
            KelvorManager::awaitClosing();
            finished = true;
        } else {
            manager->closeEngine(2.0, [&] { finished = true; });
        }
        EXPECT_TRUE(within(5000, [&] { return finished; }));
        // Whatever the stacks still had to say arrives, if at all, by now.
        within(500, [] { return false; });
        const QList<CallHistoryEntry> history = settings->callHistory();
        ASSERT_EQ(history.size(), kept + 2);
        const auto entryTo = [&](const QString& remote) {
            std::vector<CallHistoryEntry> found;
            for (qsizetype i = 0; i < 2; ++i)
                if (history[i].remoteAddress == remote) found.push_back(history[i]);
            return found;
        };
        const auto toBob = entryTo(talking->remoteAddress);
        const auto toErin = entryTo(ringing->remoteAddress);
        ASSERT_EQ(toBob.size(), 1u);
        ASSERT_EQ(toErin.size(), 1u);
        EXPECT_EQ(toBob[0].direction, CallDirection::outgoing);
        EXPECT_TRUE(toBob[0].wasAnswered);
        EXPECT_GE(toBob[0].duration, 1.0);
        EXPECT_LT(toBob[0].duration, 10.0);
        EXPECT_FALSE(toErin[0].wasAnswered);
        EXPECT_EQ(toErin[0].duration, 0.0);
        EXPECT_FALSE(manager->isInitialized());
        EXPECT_TRUE(manager->activeCalls().isEmpty());
    }
}

TEST_F(KelvorCallsPeers, TheCloseIsBoundedWhileThePbxIsFrozen) {
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    {
        PeerStopped frozen(kamailioPid());
        const auto start = std::chrono::steady_clock::now();
        manager->shutdown();
        // The waits are not the caller's: with the PBX frozen the drain lasts its whole
        // span, so a caller that waited for it would be back no sooner than that.
        const auto returned = std::chrono::steady_clock::now() - start;
        EXPECT_LT(returned, KelvorManager::shutdownDrain)
            << std::chrono::duration_cast<std::chrono::milliseconds>(returned).count() << " ms";
        KelvorManager::awaitClosing();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // The drain waited for an answer that could not come.
        EXPECT_GE(took, KelvorManager::shutdownDrain);
    }
    EXPECT_FALSE(manager->isInitialized());
    // The un-REGISTER left before the close: the thawed PBX drops the binding.
    ASSERT_TRUE(manager->initialize().has_value());
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const std::string binding = stackAddress();
    {
        PeerStopped frozen(kamailioPid());
        bool closed = false;
        const auto start = std::chrono::steady_clock::now();
        manager->closeEngine(1.0, [&] { closed = true; });
        EXPECT_TRUE(within(4000, [&] { return closed; }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
}

TEST_F(KelvorCallsPeers, AFrozenFarEndIsReofferedOnceAndTheFlagClearsWhenItResumes) {
    const auto id = connectedToBob();
    ASSERT_TRUE(id) << manager->currentError().value_or("").toStdString();
    ASSERT_TRUE(within(5000, [&] { return manager->mosScore() > 0; })) << "no media statistics from the call";
    const std::size_t before = kamailioLog().size();
    {
        PeerStopped bob(answererPid(), false);
        // Thirty polls without a packet, one a second.
        ASSERT_TRUE(within(40000, [&] { return manager->mediaFrozenDetected(); }));
        within(2000, [] { return false; });
        EXPECT_EQ(manager->mediaRenegotiationCount(), 1);
        EXPECT_NE(kamailioLogSince(before).find("KAMAILIO-SDP re-INVITE sendrecv"), std::string::npos)
            << kamailioLogSince(before);
    }
    EXPECT_TRUE(within(15000, [&] { return !manager->mediaFrozenDetected(); }));
    EXPECT_EQ(manager->mediaRenegotiationCount(), 1);
    ASSERT_TRUE(manager->hangup().has_value());
    EXPECT_TRUE(stateIs(*id, CallState::ended, 5000) || !published(*id));
}

TEST_F(KelvorCallsPeers, APauseRefusesCallsAndRecoveryRegistersAgainWithinTwelveSeconds) {
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    manager->pauseForNetworkLoss();
    const auto refused = manager->makeCall(QStringLiteral("201"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SIPError::callFailed(QStringLiteral("Network recovering, please wait...")));
    const std::size_t before = kamailioLog().size();
    bool finished = false;
    manager->handleNetworkRecovery([&] { finished = true; });
    ASSERT_TRUE(within(13000, [&] { return finished; }));
    EXPECT_FALSE(manager->pausedForNetwork());
    EXPECT_NE(kamailioLogSince(before).find("KAMAILIO-SEEN REGISTER"), std::string::npos) << kamailioLogSince(before);
    EXPECT_TRUE(registered(a));
    EXPECT_NE(userLocations().find(stackAddress()), std::string::npos) << userLocations();
    // Calls go again.
    const auto call = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    ASSERT_TRUE(stateIs(call->id, CallState::connected));
    ASSERT_TRUE(manager->hangup(published(call->id)).has_value());
}

TEST_F(KelvorCallsPeers, AnAttendedTransferAcrossTwoConnectionsIsRefusedWithoutTraffic) {
    SIPAccount overUdp = us();
    SIPAccount overTcp = us();
    overTcp.transport = TransportType::tcp;
    settings->updateAccount(overTcp);
    for (const SIPAccount& a : {overUdp, overTcp}) {
        ASSERT_TRUE(manager->registerAccount(a).has_value());
        ASSERT_TRUE(registered(a)) << static_cast<int>(a.transport);
    }
    ASSERT_EQ(manager->installedStacks().size(), 2u);
    const auto first = manager->makeCall(QStringLiteral("201"), overUdp);
    const auto second = manager->makeCall(QStringLiteral("201"), overTcp);
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(stateIs(first->id, CallState::connected) && stateIs(second->id, CallState::connected));
    const std::size_t before = kamailioLog().size();
    const auto refused = manager->attendedTransfer(*published(second->id), published(first->id));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              SIPError::transferFailed(QStringLiteral("The two calls are on different connections (another PBX or "
                                                      "transport). Use a blind transfer instead.")));
    within(1000, [] { return false; });
    EXPECT_EQ(kamailioLogSince(before).find("REFER"), std::string::npos) << kamailioLogSince(before);
    EXPECT_EQ(published(first->id)->state, CallState::connected);
    EXPECT_EQ(published(second->id)->state, CallState::connected);
    (void)manager->hangupAll();
}

// baresip 1.0 dials a Refer-To URI whole, Replaces header included, and refuses its own
// request (400): the attended transfer is shown reaching bob and his refusal reaching the user.
TEST_F(KelvorCallsPeers, AnAttendedTransferReachesBobAndHisRefusalIsShown) {
    ErinStack erin;
    ASSERT_TRUE(erin.registered());
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const auto held = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(stateIs(held->id, CallState::connected));
    ASSERT_TRUE(manager->hold(published(held->id)).has_value());
    const auto consulted = manager->makeCall(QStringLiteral("sip:erin@127.0.0.1:25060"));
    ASSERT_TRUE(consulted.has_value());
    ASSERT_TRUE(erin.answer());
    ASSERT_TRUE(stateIs(consulted->id, CallState::connected));
    const std::size_t before = kamailioLog().size();
    ASSERT_TRUE(manager->attendedTransfer(*published(consulted->id), published(held->id)).has_value());
    EXPECT_TRUE(within(10000, [&] { return kamailioLogSince(before).find("KAMAILIO-SEEN REFER") != std::string::npos; }))
        << kamailioLogSince(before);
    EXPECT_TRUE(within(10000, [&] {
        return manager->currentError() == QStringLiteral("Transfer failed: the PBX answered 400");
    })) << manager->currentError().value_or("").toStdString();
    // A refused transfer leaves both calls as they were.
    EXPECT_EQ(published(held->id)->state, CallState::held);
    EXPECT_EQ(published(consulted->id)->state, CallState::connected);
    (void)manager->hangupAll();
}

}  // namespace kelvormanager_calls_interop_test

namespace kelvormanager_calls_interop_test {

namespace fs = std::filesystem;

using kelvor::interop::Wav;

// A call placed through the adapter has sound both ways on the machine's sound card (the
// virtual one here): the 1 kHz tone its microphone hears is what bob records, and bob's
// 440 Hz tone is what its speaker plays.
TEST_F(KelvorCallsPeers, ACallToBobCarriesSoundBothWaysThroughTheSoundCard) {
    namespace virt = platform::audio::virt;
    virt::reset();
    const auto card = addCard("Virtual headset", "headset");
    virt::set_default(false, card);
    virt::set_default(true, card);
    const fs::path recordings = fs::path(peersRun()) / "baresip" / "rec-answerer";
    // baresip names its recordings by the second: wait for a second no recording has.
    within(1100, [] { return false; });
    const auto before = kelvor::interop::decoded_in(recordings);

    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const auto call = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    ASSERT_TRUE(stateIs(call->id, CallState::connected)) << manager->currentError().value_or("").toStdString();
    ASSERT_TRUE(callAudioRuns(call->id)) << "the connected call got no sound card";

    // The meters are read while a view shows them, as the pop-up does while the call is up.
    auto shown = LevelWatches::shared().watch();
    // Four seconds of the card's clock, one 20 ms cycle at a time, at the call's rate.
    const std::uint32_t rate = manager->callAudio(call->id)->sampleRate();
    virt::capture_tone(card, 1000, 8000, rate);
    (void)virt::take_recorded(card);
    std::vector<std::int16_t> played;
    double loudestMic = 0, loudestSpeaker = 0;
    runCard(rate, 4s, [&] {
        loudestMic = std::max(loudestMic, manager->micLevel());
        loudestSpeaker = std::max(loudestSpeaker, manager->speakerLevel());
    });
    played = virt::take_recorded(card);
    // The published meters follow the tones: ours at 8000 of 32767, bob's well above silence.
    EXPECT_NEAR(loudestMic, 8000 / 32767.0, 0.02);
    EXPECT_GT(loudestSpeaker, 0.05);
    ASSERT_TRUE(manager->hangup(published(call->id)).has_value());
    EXPECT_TRUE(within(5000, [&] { return !manager->callAudio(call->id); })) << "the ended call kept its sound card";
    EXPECT_TRUE(within(3000, [&] { return manager->micLevel() == 0 && manager->speakerLevel() == 0; }))
        << "the meters kept a level after the call";

    ASSERT_GE(played.size(), 2u * rate);
    EXPECT_NEAR(binding_test::medianFrequencyOf(std::span(played).last(2 * rate), rate), 440.0, 5.0);

    std::optional<fs::path> recorded;
    within(5000, [&] {
        for (const auto& f : kelvor::interop::decoded_in(recordings))
            if (!before.contains(f)) recorded = f;
        return recorded.has_value();
    });
    ASSERT_TRUE(recorded) << "no new recording in " << recordings;
    std::optional<Wav> wav;
    within(2000, [&] {
        wav = kelvor::interop::read_wav(*recorded);
        return wav && wav->rate > 0 && wav->mono.size() >= 3 * wav->rate;
    });
    ASSERT_TRUE(wav && wav->rate > 0) << *recorded;
    ASSERT_GE(wav->mono.size(), 3 * wav->rate) << *recorded;
    const std::span<const std::int16_t> tail(wav->mono.end() - 2 * wav->rate, wav->mono.end() - wav->rate / 4);
    EXPECT_NEAR(binding_test::medianFrequencyOf(tail, wav->rate), 1000.0, 5.0) << *recorded;
    virt::reset();
}

// The microphone and speaker chosen in the settings carry the call, not the system's
// default card; choosing another speaker during the call moves bob's voice there at once.
TEST_F(KelvorCallsPeers, TheChosenDevicesCarryTheCallAndASwitchMidCallMovesTheSound) {
    namespace virt = platform::audio::virt;
    virt::reset();
    const auto builtIn = addCard("Built-in audio", "builtin");
    const auto headset = addCard("USB headset", "headset");
    virt::set_default(false, builtIn);
    virt::set_default(true, builtIn);
    manager->refreshAudioDevices();
    manager->setAudioDevices(static_cast<int>(headset), static_cast<int>(headset));
    ASSERT_EQ(manager->chosenOutputDevice().value_or(AudioDevice{}).id, static_cast<int>(headset));

    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const auto call = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    ASSERT_TRUE(stateIs(call->id, CallState::connected)) << manager->currentError().value_or("").toStdString();
    ASSERT_TRUE(callAudioRuns(call->id)) << "the connected call got no sound card";
    const std::uint32_t rate = manager->callAudio(call->id)->sampleRate();
    const auto listen = [&](std::chrono::milliseconds span) {
        (void)virt::take_recorded(builtIn);
        (void)virt::take_recorded(headset);
        runCard(rate, span);
        return std::pair{virt::take_recorded(headset), virt::take_recorded(builtIn)};
    };
    const auto loud = [&](const std::vector<std::int16_t>& samples) {
        if (samples.size() < rate) return false;
        const std::span<const std::int16_t> tail = std::span(samples).last(rate);
        return std::ranges::any_of(tail, [](std::int16_t v) { return v > 1000 || v < -1000; }) &&
               std::abs(binding_test::medianFrequencyOf(tail, rate) - 440.0) < 5.0;
    };
    {
        const auto [onHeadset, onBuiltIn] = listen(2500ms);
        EXPECT_TRUE(loud(onHeadset)) << "bob is not heard on the chosen headset";
        EXPECT_FALSE(loud(onBuiltIn)) << "bob is heard on the default card";
    }
    manager->setAudioDevices(static_cast<int>(headset), static_cast<int>(builtIn));
    ASSERT_TRUE(callAudioRuns(call->id)) << "the switch left the call without a sound card";
    {
        const auto [onHeadset, onBuiltIn] = listen(2500ms);
        EXPECT_TRUE(loud(onBuiltIn)) << "bob did not follow the switch to the built-in speaker";
        EXPECT_FALSE(loud(onHeadset)) << "the headset still plays bob after the switch";
    }
    ASSERT_TRUE(manager->hangup(published(call->id)).has_value());
    EXPECT_TRUE(within(5000, [&] { return !manager->callAudio(call->id); }));
    virt::reset();
}

// Rec during a call to bob writes a real WAV into the recordings folder: private, 16 kHz,
// one channel, as long as the recording ran, with our 1 kHz and bob's 440 Hz mixed in it;
// a quick second recording gets a file of its own.
TEST_F(KelvorCallsPeers, ARecordingOfACallToBobHoldsBothTones) {
    namespace virt = platform::audio::virt;
    virt::reset();
    const auto card = addCard("Virtual headset", "headset");
    virt::set_default(false, card);
    virt::set_default(true, card);

    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const auto call = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    ASSERT_TRUE(stateIs(call->id, CallState::connected)) << manager->currentError().value_or("").toStdString();
    ASSERT_TRUE(callAudioRuns(call->id)) << "the connected call got no sound card";
    const std::uint32_t rate = manager->callAudio(call->id)->sampleRate();
    virt::capture_tone(card, 1000, 8000, rate);
    auto run = [&](std::chrono::milliseconds span) { runCard(rate, span); };
    // Past the jitter buffer's start, so both tones run through the whole recording.
    run(1000ms);
    const auto started = manager->startRecording(call->id);
    ASSERT_TRUE(started.has_value()) << started.error().errorDescription().toStdString();
    EXPECT_TRUE(manager->isRecording(call->id));
    run(3000ms);
    ASSERT_TRUE(manager->stopRecording(call->id).has_value());
    EXPECT_FALSE(manager->isRecording(call->id));
    // A second recording straight after is a second file.
    ASSERT_TRUE(manager->startRecording(call->id).has_value());
    run(500ms);
    ASSERT_TRUE(manager->stopRecording(call->id).has_value());
    ASSERT_TRUE(manager->hangup(published(call->id)).has_value());
    virt::reset();

    const QList<QUrl> files = manager->savedRecordings(call->id);
    ASSERT_EQ(files.size(), 2);
    EXPECT_NE(files[0], files[1]);
    const fs::path first = files[0].toLocalFile().toStdString();
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string error;
    const auto soxi = kelvor::interop::run_and_capture({"/usr/bin/soxi", first.string()}, 5s, error);
    ASSERT_TRUE(soxi) << error;
    EXPECT_NE(soxi->find("Sample Rate    : 16000"), std::string::npos) << *soxi;
    EXPECT_NE(soxi->find("Channels       : 1"), std::string::npos) << *soxi;
    const auto wav = kelvor::interop::read_wav(first);
    ASSERT_TRUE(wav && wav->rate == 16000u) << first;
    EXPECT_NEAR(static_cast<double>(wav->mono.size()) / wav->rate, 3.0, 0.3) << "as long as the recording ran";
    const auto tail = std::span<const std::int16_t>(wav->mono).last(wav->rate);
    // The two sides arrive at their own levels: each tone holds a clear part of the mix, and
    // together nearly all of it.
    const double ours = kelvor::interop::share_of(tail, 1000, wav->rate);
    const double bobs = kelvor::interop::share_of(tail, 440, wav->rate);
    EXPECT_GT(ours, 0.1) << "our tone";
    EXPECT_GT(bobs, 0.1) << "bob's tone";
    EXPECT_GT(ours + bobs, 0.6);
    EXPECT_TRUE(kelvor::interop::read_wav(files[1].toLocalFile().toStdString()).has_value());
}


// A call the engine cannot take (the only RTP pair of the chosen range is held by someone
// else) or cannot answer (no codec of the caller's offer is one we allow) is refused at the
// engine, so the caller is not left ringing: 480 for the take, whose error is shown once and
// whose call ends once, into the history; an offer with no codec in common is refused 488
// before it is ever presented, so it neither rings nor leaves an error or a history entry.
TEST_F(KelvorCallsPeers, ACallThatCannotBeTakenOrAnsweredIsRefusedAndTheErrorShownOnce) {
    if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in held{};
    held.sin_family = AF_INET;
    held.sin_port = htons(25450);
    // On every address: the stack binds its media where its signalling is, which is not
    // loopback on a machine with a network.
    held.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0) << "port 25450 is taken";
    const NetworkSettings usual = settings->networkSettings();
    const AudioSettings usualAudio = settings->audioSettings();
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool answer;
        const char* status;
        const char* error;  // the error shown once; none for a call never presented
    };
    const Case cases[] = {
        {"no RTP port left",
         [&] {
             NetworkSettings n = usual;
             n.rtpPortMin = 25450;
             n.rtpPortMax = 25451;
             settings->setNetworkSettings(n);
             settings->setAudioSettings(usualAudio);
         },
         false, "480", "Could not take the call: "},
        {"no codec in common",
         [&] {
             settings->setNetworkSettings(usual);
             AudioSettings a = usualAudio;
             a.preferredCodecs = {QStringLiteral("opus")};  // dave offers G.711 only
             settings->setAudioSettings(a);
         },
         false, "488", nullptr},
    };
    const SIPAccount a = us();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->shutdown();
        c.setUp();
        ASSERT_TRUE(manager->initialize().has_value());
        ASSERT_TRUE(manager->registerAccount(a).has_value());
        ASSERT_TRUE(registered(a));
        QStringList errors;
        const auto watch = QObject::connect(manager.get(), &SIPManager::currentErrorChanged, manager.get(), [&] {
            if (manager->currentError()) errors << *manager->currentError();
        });
        const auto kept = settings->callHistory().size();
        testsupport::LogCapture log;
        auto caller = startCaller();
        ASSERT_TRUE(caller);
        const std::size_t before = kamailioLog().size();
        ASSERT_TRUE(caller->command("dial", "sip:300@127.0.0.1:25060", 5s)) << caller->log_tail();
        if (c.answer) {
            ASSERT_TRUE(within(10000, [&] { return manager->incomingCall().has_value(); })) << caller->log_tail();
            ASSERT_TRUE(manager->answerCall().has_value());
        }
        // Our refusal as the PBX relays it: a registration of 300 that another run left behind
        // would make the PBX wait for that branch too before it answers the caller.
        const std::string refusal = std::string("KAMAILIO-SEEN reply ") + c.status + " ";
        const std::string from = " from " + stackAddress();
        EXPECT_TRUE(within(10000, [&] {
            const std::string log = kamailioLogSince(before);
            for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1))
                if (log.compare(log.find('\n', at) - from.size(), from.size(), from) == 0) return true;
            return false;
        })) << kamailioLogSince(before);
        if (!c.error) {
            within(1000, [] { return false; });
            QObject::disconnect(watch);
            EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
            EXPECT_EQ(settings->callHistory().size(), kept);
            EXPECT_FALSE(manager->incomingCall());
            EXPECT_TRUE(manager->activeCalls().isEmpty());
            continue;
        }
        ASSERT_TRUE(within(5000, [&] { return settings->callHistory().size() == kept + 1; }));
        within(1000, [] { return false; });
        QObject::disconnect(watch);
        ASSERT_EQ(errors.size(), 1) << errors.join(u'|').toStdString();
        EXPECT_TRUE(errors.first().startsWith(QString::fromUtf8(c.error))) << errors.first().toStdString();
        // The call's end names the status that went to the caller, not one nobody sent.
        QStringList ends;
        for (const QString& line : log.lines())
            if (line.startsWith(QStringLiteral("[CallState] ")) && line.contains(QStringLiteral(" → ended "))) ends << line;
        ASSERT_FALSE(ends.isEmpty());
        for (const QString& line : ends)
            EXPECT_TRUE(line.contains(QStringLiteral(" → ended sip=") + QString::fromUtf8(c.status) + u' '))
                << line.toStdString();
        EXPECT_EQ(settings->callHistory().size(), kept + 1);
        EXPECT_FALSE(manager->incomingCall());
        EXPECT_TRUE(within(3000, [&] { return manager->activeCalls().isEmpty(); }));
        manager->setCurrentError(std::nullopt);
    }
    ::close(holder);
    settings->setNetworkSettings(usual);
    settings->setAudioSettings(usualAudio);
}

// Bob, sent on by a blind transfer to alice (plain RTP like him), talks with her: what she
// hears of that call is bob's 440 Hz tone, and our call with bob ends without an error.
TEST_F(KelvorCallsPeers, ABlindTransferHandsBobToAliceWhoHearsHisTone) {
    auto alice = startAlice();
    if (!alice) GTEST_SKIP() << "no second answerer";
    const auto id = connectedToBob();
    ASSERT_TRUE(id) << manager->currentError().value_or("").toStdString();
    const std::size_t before = kamailioLog().size();
    ASSERT_TRUE(manager->blindTransfer(QString::fromUtf8(PlainAnswerer::kAor)).has_value());
    EXPECT_TRUE(stateIs(*id, CallState::ended, 10000) || !published(*id)) << kamailioLogSince(before);
    EXPECT_NE(kamailioLogSince(before).find("KAMAILIO-SEEN INVITE sip:alice@127.0.0.1:25060 from 127.0.0.1:25070"),
              std::string::npos)
        << kamailioLogSince(before);
    EXPECT_TRUE(aliceHears(*alice, 440)) << "alice does not hear bob";
    EXPECT_FALSE(manager->currentError()) << manager->currentError()->toStdString();
}

// baresip 1.0 cannot be the transferee of an attended transfer (it dials the Refer-To URI
// whole, Replaces header included, and refuses its own request): a second stack of ours,
// erin, is the transferee here. We call erin and hold her, consult alice, and complete:
// erin calls alice at the address of our consultation, alice answers her and hears erin's
// 700 Hz, and the transfer's success ends our call with erin. (baresip 1.0 takes the
// replacing INVITE as a second call instead of ending ours, so the consultation is hung up
// here.)
TEST_F(KelvorCallsPeers, AnAttendedTransferHandsErinToAlice) {
    auto alice = startAlice();
    if (!alice) GTEST_SKIP() << "no second answerer";
    namespace virt = platform::audio::virt;
    virt::reset();
    const auto ours = addCard("Built-in audio", "builtin");
    virt::set_default(false, ours);
    virt::set_default(true, ours);
    const auto erinsCard = addCard("Erin's headset", "erin");
    ErinStack erin;
    ASSERT_TRUE(erin.registered());
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const auto held = manager->makeCall(QStringLiteral("sip:erin@127.0.0.1:25060"));
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(erin.answer());
    ASSERT_TRUE(stateIs(held->id, CallState::connected));
    ASSERT_TRUE(manager->hold(published(held->id)).has_value());
    const auto consulted = manager->makeCall(QString::fromUtf8(PlainAnswerer::kAor));
    ASSERT_TRUE(consulted.has_value());
    ASSERT_TRUE(stateIs(consulted->id, CallState::connected)) << alice->logText();
    // baresip names its recordings by the second: erin's call gets a file of its own.
    kelvor::interop::wait_for_a_fresh_recording_name(alice->recordings());
    const std::size_t before = kamailioLog().size();
    ASSERT_TRUE(manager->attendedTransfer(*published(consulted->id), published(held->id)).has_value());
    ASSERT_TRUE(erin.followTransfer()) << kamailioLogSince(before);
    ASSERT_TRUE(erin.transferredCallAnswered()) << kamailioLogSince(before) << alice->logText();
    std::shared_ptr<Kelvor::CallAudio> voice;
    ASSERT_TRUE(within(3000, [&] { return (voice = erin.speakThrough(erinsCard)) != nullptr; }));
    virt::capture_tone(erinsCard, 700, 8000, voice->sampleRate());
    runCard(voice->sampleRate(), 3500ms);
    EXPECT_TRUE(aliceHears(*alice, 700)) << "alice does not hear erin";
    voice.reset();
    EXPECT_NE(kamailioLogSince(before).find("KAMAILIO-SEEN INVITE sip:alice-"), std::string::npos)
        << kamailioLogSince(before);
    EXPECT_TRUE(within(3000, [&] { return alice->saw("Call established: sip:erin@"); })) << alice->logText();
    EXPECT_TRUE(stateIs(held->id, CallState::ended, 5000) || !published(held->id)) << kamailioLogSince(before);
    EXPECT_FALSE(manager->currentError()) << manager->currentError()->toStdString();
    (void)manager->hangupAll();
    virt::reset();
}

// What leaves our signalling socket through a blind and an attended transfer, as a tap on
// its port sees it: bob is sent on to alice, then erin, held, is handed to alice after a
// consultation. Each REFER leaves within 50 ms of the transfer being asked for, and no
// datagram leaves twice byte for byte less than T1/2 (250 ms) after itself: only a
// retransmission timer repeats one, T1 or more later.
TEST_F(KelvorCallsPeers, ABlindAndAnAttendedTransferSendNoDatagramTwice) {
    using binding_test::LoopbackTap;
    auto alice = startAlice();
    if (!alice) GTEST_SKIP() << "no second answerer";
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const std::string address = stackAddress();
    const auto port = static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
    std::string error;
    const auto tap = LoopbackTap::open(port, error);
    if (!tap) GTEST_SKIP() << error;
    const auto referAfter = [&](std::chrono::nanoseconds asked) -> std::optional<std::chrono::nanoseconds> {
        const auto refer = tap->await(
            [&](const LoopbackTap::Datagram& d) {
                return d.fromPort == port && d.at >= asked && binding_test::sipKind(d.firstLine()) == "REFER";
            },
            3s);
        if (!refer) return std::nullopt;
        return refer->at - asked;
    };
    const auto now = [] { return std::chrono::system_clock::now().time_since_epoch(); };

    const auto bob = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(bob.has_value());
    ASSERT_TRUE(stateIs(bob->id, CallState::connected));
    // A moment of talk first: the loop has nothing to do and sleeps until its next deadline.
    within(1500, [] { return false; });
    const auto blindAsked = now();
    ASSERT_TRUE(manager->blindTransfer(QString::fromUtf8(PlainAnswerer::kAor)).has_value());
    const auto blind = referAfter(blindAsked);
    ASSERT_TRUE(blind) << LoopbackTap::describe(tap->sent());
    EXPECT_LT(*blind, 50ms) << LoopbackTap::describe(tap->sent());
    EXPECT_TRUE(stateIs(bob->id, CallState::ended, 10000) || !published(bob->id));

    ErinStack erin;
    ASSERT_TRUE(erin.registered());
    const auto held = manager->makeCall(QStringLiteral("sip:erin@127.0.0.1:25060"));
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(erin.answer());
    ASSERT_TRUE(stateIs(held->id, CallState::connected));
    ASSERT_TRUE(manager->hold(published(held->id)).has_value());
    const auto consulted = manager->makeCall(QString::fromUtf8(PlainAnswerer::kAor));
    ASSERT_TRUE(consulted.has_value());
    ASSERT_TRUE(stateIs(consulted->id, CallState::connected)) << alice->logText();
    within(1500, [] { return false; });
    const auto attendedAsked = now();
    ASSERT_TRUE(manager->attendedTransfer(*published(consulted->id), published(held->id)).has_value());
    const auto attended = referAfter(attendedAsked);
    ASSERT_TRUE(attended) << LoopbackTap::describe(tap->sent());
    EXPECT_LT(*attended, 50ms) << LoopbackTap::describe(tap->sent());
    ASSERT_TRUE(erin.followTransfer());
    ASSERT_TRUE(erin.transferredCallAnswered()) << alice->logText();
    EXPECT_TRUE(stateIs(held->id, CallState::ended, 5000) || !published(held->id));
    (void)manager->hangupAll();
    ASSERT_TRUE(within(10000, [&] {
        const auto calls = manager->activeCalls();
        return std::all_of(calls.begin(), calls.end(), [](const ActiveCall& c) { return c.state == CallState::ended; });
    }));
    // The BYEs' answers and the transfers' last NOTIFYs come in and are answered.
    within(1500, [] { return false; });

    const auto sent = tap->sent();
    RecordProperty("datagrams_sent", static_cast<int>(sent.size()));
    EXPECT_EQ(tap->dropped(), 0u);
    std::string twice;
    for (const auto& [first, again] : LoopbackTap::repeats(sent, 250ms))
        twice += std::string(first.firstLine()) + " left again after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(again.at - first.at).count()) +
                 " us\n";
    EXPECT_TRUE(twice.empty()) << twice << LoopbackTap::describe(sent);
}

// Through the pop-up's transfer panel: a blind transfer sends bob to alice, who then hears
// him; "##" and 201 keyed as a feature-code transfer reach the far end as digits in order.
// A transfer target typed as the dial field takes it, user@host, leaves as that address: the
// REFER our socket sends names sip:1002@127.0.0.1, with no second host after it. A target with
// two servers is refused in the pop-up's transfer panel in the user's words, before anything
// reaches the engine: no REFER leaves for it.
TEST_F(KelvorCallsPeers, ATransferToUserAtHostRefersToThatAddressAndAMalformedOneIsRefusedInTheUsersWords) {
    using binding_test::LoopbackTap;
    FeatureCodes codes = settings->featureCodes();
    codes.transferMethod = TransferMethod::sipRefer;
    settings->setFeatureCodes(codes);
    const auto id = connectedToBob();
    ASSERT_TRUE(id) << manager->currentError().value_or("").toStdString();
    const std::string address = stackAddress();
    const auto port = static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
    std::string error;
    const auto tap = LoopbackTap::open(port, error);
    ASSERT_TRUE(tap) << error;
    const auto isRefer = [&](const LoopbackTap::Datagram& d) {
        return d.fromPort == port && binding_test::sipKind(d.firstLine()) == "REFER";
    };
    CallPopupModel popup(*id, manager.get(), settings.get());
    popup.start(false);
    popup.toggleTransfer();
    ASSERT_TRUE(popup.transferShown());

    popup.setTransferTarget(QStringLiteral("1002@127.0.0.1@127.0.0.1"));
    popup.performBlindTransfer();
    EXPECT_EQ(popup.transferError(), QStringLiteral("Transfer failed: Cannot transfer to '1002@127.0.0.1@127.0.0.1': it "
                                                    "names more than one server (one @ only: user@server)."));
    EXPECT_FALSE(popup.transferError().contains(QStringLiteral("invalidArgument")));
    within(1000, [] { return false; });
    EXPECT_FALSE(tap->await(isRefer, 1ms)) << "a REFER left for a refused target\n" << LoopbackTap::describe(tap->sent());
    EXPECT_TRUE(stateIs(*id, CallState::connected, 100)) << "the refused transfer touched the call";

    popup.setTransferTarget(QStringLiteral("1002@127.0.0.1"));
    popup.performBlindTransfer();
    EXPECT_EQ(popup.transferError(), QString());
    const auto refer = tap->await(isRefer, 5s);
    ASSERT_TRUE(refer) << LoopbackTap::describe(tap->sent());
    const std::string referTo = headerIn(refer->payload, "Refer-To", "r");
    EXPECT_TRUE(referTo == "<sip:1002@127.0.0.1>" || referTo == "sip:1002@127.0.0.1") << referTo;
    EXPECT_EQ(refer->payload.find("@127.0.0.1@"), std::string::npos) << refer->payload;
    (void)manager->hangupAll();
    EXPECT_TRUE(within(10000, [&] { return !published(*id) || published(*id)->state == CallState::ended; }));
}

TEST_F(KelvorCallsPeers, ThePopupsTransferPanelSendsBobOnAndKeysFeatureCodesInOrder) {
    auto alice = startAlice();
    if (!alice) GTEST_SKIP() << "no second answerer";
    FeatureCodes codes = settings->featureCodes();
    codes.transferMethod = TransferMethod::sipRefer;
    settings->setFeatureCodes(codes);
    const auto id = connectedToBob();
    ASSERT_TRUE(id) << manager->currentError().value_or("").toStdString();
    {
        CallPopupModel popup(*id, manager.get(), settings.get());
        popup.start(false);
        popup.toggleTransfer();
        ASSERT_TRUE(popup.transferShown());
        popup.setTransferTarget(QString::fromUtf8(PlainAnswerer::kAor));
        popup.performBlindTransfer();
        EXPECT_EQ(popup.transferError(), QString());
        EXPECT_FALSE(popup.transferShown());
        EXPECT_TRUE(stateIs(*id, CallState::ended, 10000) || !published(*id));
        EXPECT_TRUE(aliceHears(*alice, 440)) << "alice does not hear bob";
    }

    ErinStack erin;
    ASSERT_TRUE(erin.registered());
    codes.transferMethod = TransferMethod::featureCodes;
    codes.blindTransfer = QStringLiteral("##");
    settings->setFeatureCodes(codes);
    const auto call = manager->makeCall(QStringLiteral("sip:erin@127.0.0.1:25060"));
    ASSERT_TRUE(call.has_value());
    ASSERT_TRUE(erin.answer());
    ASSERT_TRUE(stateIs(call->id, CallState::connected));
    within(500, [] { return false; });  // both ends' media runs
    CallPopupModel popup(call->id, manager.get(), settings.get());
    popup.start(false);
    popup.toggleTransfer();
    popup.setTransferTarget(QStringLiteral("201"));
    popup.performBlindTransfer();
    EXPECT_EQ(popup.transferError(), QString());
    EXPECT_EQ(erin.received(5), "##201");
    ASSERT_TRUE(manager->hangup(published(call->id)).has_value());
}

// A feature-code transfer keyed through the pop-up reaches bob (baresip) as telephone events,
// every digit once and in order: "##" and the target 202.
TEST_F(KelvorCallsPeers, ThePopupsFeatureCodeTransferReachesBobDigitByDigit) {
    FeatureCodes codes = settings->featureCodes();
    codes.transferMethod = TransferMethod::featureCodes;
    codes.blindTransfer = QStringLiteral("##");
    settings->setFeatureCodes(codes);
    const auto bobsLog = [] {
        std::ifstream in(std::string(peersRun()) + "/baresip.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    const std::size_t before = bobsLog().size();
    // The digits bob logged since `before`, one per finished telephone event.
    const auto bobsDigits = [&] {
        const std::string log = bobsLog().substr(std::min(before, bobsLog().size()));
        const std::string mark = "received event: '";
        std::string digits;
        for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            if (log.compare(at + mark.size() + 1, 9, "' (end=1)") == 0) digits.push_back(log[at + mark.size()]);
        return digits;
    };
    const auto id = connectedToBob();
    ASSERT_TRUE(id) << manager->currentError().value_or("").toStdString();
    within(500, [] { return false; });  // both ends' media runs
    CallPopupModel popup(*id, manager.get(), settings.get());
    popup.start(false);
    popup.toggleTransfer();
    popup.setTransferTarget(QStringLiteral("202"));
    popup.performBlindTransfer();
    EXPECT_EQ(popup.transferError(), QString());
    EXPECT_TRUE(within(5000, [&] { return bobsDigits().size() >= 5; })) << bobsLog().substr(before);
    within(500, [] { return false; });
    EXPECT_EQ(bobsDigits(), "##202") << bobsLog().substr(before);
    ASSERT_TRUE(manager->hangup(published(*id)).has_value());
}

// Through the pop-up: Xfer, alice as the target and Attended consult her while erin waits
// on hold; Complete hands erin to alice, who hears erin's 700 Hz.
TEST_F(KelvorCallsPeers, ThePopupsAttendedTransferConsultsAndCompletes) {
    auto alice = startAlice();
    if (!alice) GTEST_SKIP() << "no second answerer";
    namespace virt = platform::audio::virt;
    virt::reset();
    const auto ours = addCard("Built-in audio", "builtin");
    virt::set_default(false, ours);
    virt::set_default(true, ours);
    const auto erinsCard = addCard("Erin's headset", "erin");
    FeatureCodes codes = settings->featureCodes();
    codes.transferMethod = TransferMethod::sipRefer;
    settings->setFeatureCodes(codes);
    ErinStack erin;
    const auto call = connectedToErin(erin);
    ASSERT_TRUE(call);
    CallPopupModel popup(call->id, manager.get(), settings.get());
    popup.start(false);
    popup.toggleTransfer();
    popup.setTransferTarget(QString::fromUtf8(PlainAnswerer::kAor));
    popup.performAttendedTransfer();
    ASSERT_TRUE(popup.consulting()) << popup.transferError().toStdString();
    EXPECT_TRUE(stateIs(call->id, CallState::held, 5000));
    const auto consultation = otherThan(call->id);
    ASSERT_TRUE(consultation);
    ASSERT_TRUE(stateIs(consultation->id, CallState::connected)) << alice->logText();
    // baresip names its recordings by the second: erin's call gets a file of its own.
    kelvor::interop::wait_for_a_fresh_recording_name(alice->recordings());
    const std::size_t before = kamailioLog().size();
    popup.completeAttendedTransfer();
    EXPECT_EQ(popup.transferError(), QString());
    EXPECT_FALSE(popup.consulting());
    ASSERT_TRUE(erin.followTransfer()) << kamailioLogSince(before);
    ASSERT_TRUE(erin.transferredCallAnswered()) << kamailioLogSince(before) << alice->logText();
    EXPECT_TRUE(within(3000, [&] { return alice->saw("Call established: sip:erin@"); })) << alice->logText();
    std::shared_ptr<Kelvor::CallAudio> voice;
    ASSERT_TRUE(within(3000, [&] { return (voice = erin.speakThrough(erinsCard)) != nullptr; }));
    virt::capture_tone(erinsCard, 700, 8000, voice->sampleRate());
    runCard(voice->sampleRate(), 3500ms);
    EXPECT_TRUE(aliceHears(*alice, 700)) << "alice does not hear erin";
    voice.reset();
    EXPECT_TRUE(stateIs(call->id, CallState::ended, 5000) || !published(call->id)) << kamailioLogSince(before);
    EXPECT_FALSE(manager->currentError()) << manager->currentError()->toStdString();
    (void)manager->hangupAll();
    virt::reset();
}

// An address the machine does not have, reported for a network change, leaves the stack
// unable to move: the engine is closed and started again, and the account registers anew
// on the new stack; calls go again.
TEST_F(KelvorCallsPeers, AStackThatCannotTakeTheNetworkChangeIsRebuiltAndRegistersAgain) {
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    const std::weak_ptr<KelvorStack> old = manager->installedStacks().begin()->second;
    const std::string oldBinding = stackAddress();
    manager->pauseForNetworkLoss();
    const std::size_t before = kamailioLog().size();
    misplaceNextAddress->store(true);
    bool finished = false;
    manager->handleNetworkRecovery([&] { finished = true; });
    ASSERT_TRUE(within(13000, [&] { return finished; }));
    EXPECT_FALSE(manager->pausedForNetwork());
    EXPECT_FALSE(misplaceNextAddress->load()) << "the recovery never asked for the address";
    ASSERT_FALSE(manager->installedStacks().empty());
    EXPECT_NE(manager->installedStacks().begin()->second, old.lock()) << "the stack was not rebuilt";
    EXPECT_TRUE(registered(a));
    EXPECT_NE(kamailioLogSince(before).find("KAMAILIO-SEEN REGISTER"), std::string::npos) << kamailioLogSince(before);
    EXPECT_NE(userLocations().find(stackAddress()), std::string::npos) << userLocations();
    // The old stack's binding does not linger at the PBX to take calls into nowhere.
    EXPECT_EQ(userLocations().find(oldBinding), std::string::npos) << oldBinding << "\n" << userLocations();
    const auto call = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    ASSERT_TRUE(stateIs(call->id, CallState::connected));
    ASSERT_TRUE(manager->hangup(published(call->id)).has_value());
}


// The pop-up's own buttons on calls from a baresip caller: Answer connects and Hang up
// ends the call at the caller; Reject refuses the next one with 603.
TEST_F(KelvorCallsPeers, ThePopupsButtonsAnswerHangUpAndRejectACallFromBaresip) {
    if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
    const SIPAccount a = us();
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(registered(a));
    auto caller = startCaller();
    ASSERT_TRUE(caller);
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered and hung up" : "rejected");
        caller->forget_events();
        ASSERT_TRUE(caller->command("dial", "sip:300@127.0.0.1:25060", 5s)) << caller->log_tail();
        ASSERT_TRUE(within(10000, [&] { return manager->incomingCall().has_value(); })) << caller->log_tail();
        CallPopupModel popup(manager->incomingCall()->id, manager.get(), settings.get());
        popup.start(false);
        ASSERT_TRUE(callerSaw(*caller, "CALL_RINGING")) << caller->log_tail();
        if (answer) {
            popup.answerCall();
            ASSERT_TRUE(callerSaw(*caller, "CALL_ESTABLISHED")) << caller->log_tail();
            EXPECT_EQ(popup.callError(), QString());
            popup.hangupCall();
        } else {
            popup.rejectCall();
        }
        ASSERT_TRUE(callerSaw(*caller, "CALL_CLOSED")) << caller->log_tail();
        // The caller's call closed on a 603 only when refused. Its messages carry call ids and
        // times whose digits may hold "603" anywhere, so only the closing reason is read.
        bool closedOn603 = false;
        for (const auto& m : caller->messages())
            closedOn603 = closedOn603 || (m.find("\"CALL_CLOSED\"") != std::string::npos &&
                                          m.find("\"param\":\"603 ") != std::string::npos);
        EXPECT_EQ(closedOn603, !answer) << caller->log_tail();
        EXPECT_TRUE(within(5000, [&] { return manager->activeCalls().isEmpty(); }));
    }
}

// The pop-up's pad and Mute in a call to bob: "#" reaches him (baresip logs the digit), and
// after Mute his recording of our 1 kHz falls silent.
TEST_F(KelvorCallsPeers, ThePopupsPadReachesBobAndMuteSilencesHisRecording) {
    namespace virt = platform::audio::virt;
    virt::reset();
    const auto card = addCard("Virtual headset", "headset");
    virt::set_default(false, card);
    virt::set_default(true, card);
    const fs::path recordings = fs::path(peersRun()) / "baresip" / "rec-answerer";
    kelvor::interop::wait_for_a_fresh_recording_name(recordings);
    const auto before = kelvor::interop::decoded_in(recordings);
    const std::size_t logBefore = [] {
        std::ifstream in(std::string(peersRun()) + "/baresip.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str().size();
    }();
    const auto id = connectedToBob();
    ASSERT_TRUE(id) << manager->currentError().value_or("").toStdString();
    ASSERT_TRUE(callAudioRuns(*id)) << "the connected call got no sound card";
    const std::uint32_t rate = manager->callAudio(*id)->sampleRate();
    virt::capture_tone(card, 1000, 8000, rate);
    CallPopupModel popup(*id, manager.get(), settings.get());
    popup.start(false);
    runCard(rate, 2500ms);
    popup.toggleDTMF();
    popup.pressKey(QStringLiteral("#"));
    popup.toggleMute();
    EXPECT_TRUE(manager->isMuted());
    runCard(rate, 2500ms);
    popup.hangupCall();
    virt::reset();
    manager->toggleMute();  // the mute is process-wide: leave it as it was

    std::ifstream in(std::string(peersRun()) + "/baresip.log");
    std::stringstream all;
    all << in.rdbuf();
    const std::string bobsLog = all.str().substr(std::min(logBefore, all.str().size()));
    EXPECT_NE(bobsLog.find("'#'"), std::string::npos) << bobsLog;

    std::optional<fs::path> recorded;
    within(5000, [&] {
        for (const auto& f : kelvor::interop::decoded_in(recordings))
            if (!before.contains(f)) recorded = f;
        return recorded.has_value();
    });
    ASSERT_TRUE(recorded) << "no new recording in " << recordings;
    // Its end is read: what baresip has not written yet would shift the muted stretch back.
    const auto wav = kelvor::interop::finished_wav(*recorded, 4);
    ASSERT_TRUE(wav && wav->rate > 0 && wav->mono.size() >= 4 * wav->rate) << *recorded;
    const auto end = wav->mono.end();
    const std::span<const std::int16_t> talking(end - 4 * wav->rate, end - 3 * wav->rate);
    const std::span<const std::int16_t> muted(end - 3 * wav->rate / 2, end);
    EXPECT_GT(kelvor::interop::share_of(talking, 1000, wav->rate), 0.5) << "bob did not hear us before the mute";
    const auto loudest = std::ranges::max(muted, {}, [](std::int16_t v) { return std::abs(v); });
    EXPECT_LT(std::abs(loudest), 300) << "bob still hears us after the mute";
}


}  // namespace kelvormanager_calls_interop_test
