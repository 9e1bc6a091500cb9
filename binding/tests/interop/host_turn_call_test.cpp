// A call whose media can only cross a TURN relay: alice's media socket lives in a network
// namespace of its own (10.210.0.2, joined to the test's namespace by a veth pair whose
// other end, 10.210.0.1, carries a coturn the test starts), and erin answers from
// 10.211.0.1, an address alice's namespace has no route to. Both stacks run ICE through
// the fixture's Kamailio; only the pair through the relay coturn allocated for alice's
// socket can pass its checks, so each side hearing the other's tone means the media went
// through coturn: over UDP from the socket, or over the TCP or TLS link the host opened for
// it. The test adds addresses and links only inside a network namespace of the run's own
// (ctest under `unshare -n`); elsewhere it skips and says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "tone.hpp"

extern char** environ;

namespace host_turn_call_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

constexpr const char* insideAddress = "10.210.0.1";   // the test's end of the veth pair: coturn
constexpr const char* aliceAddress = "10.210.0.2";    // alice's media, in her own namespace
constexpr const char* erinAddress = "10.211.0.1";     // erin's media: no route to it from alice's
constexpr int turnPort = 24478;
constexpr int turnTlsPort = 24349;

std::optional<KelvorEvent> awaitEvent(Kelvor::Broadcast<KelvorEvent>::Reader& reader,
                                      const std::function<bool(const KelvorEvent&)>& match,
                                      std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto e = reader.next(50ms); e && match(*e)) return e;
        if (reader.ended()) break;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Alice's namespace, joined to this one by a veth pair; the calling thread can step into it
// to open a socket there and back. What it added here goes with it: the veth pair with alice's
// namespace, erin's address from loopback by hand, so no later test finds them claimed.
class AliceNamespace {
public:
    // Why it cannot be made; empty when it was.
    std::string make() {
        struct stat self{}, init{};
        if (::stat("/proc/self/ns/net", &self) != 0) return "cannot read this process's network namespace";
        if (::stat("/proc/1/ns/net", &init) == 0 && self.st_ino == init.st_ino) {
            return "not inside a private network namespace (run ctest under unshare -n): the test adds links and "
                   "addresses, which it does only in a namespace of its own";
        }
        here_ = ::open("/proc/thread-self/ns/net", O_RDONLY);
        if (here_ < 0) return "cannot open this thread's network namespace";
        if (::unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
        alice_ = ::open("/proc/thread-self/ns/net", O_RDONLY);
        const std::string there = "ip link set lo up && ip link add tvc1 type veth peer name tvc0 netns /proc/" +
                                  std::to_string(::getpid()) + "/fd/" + std::to_string(here_) + " && ip addr add " +
                                  aliceAddress + "/24 dev tvc1 && ip link set tvc1 up";
        const bool madeThere = std::system(there.c_str()) == 0;
        if (::setns(here_, CLONE_NEWNET) != 0) return "cannot step back into the test's network namespace";
        if (!madeThere || alice_ < 0) return "could not make alice's side of the veth pair";
        const std::string here = std::string("ip addr replace ") + insideAddress + "/24 dev tvc0 && ip link set tvc0 up";
        if (std::system(here.c_str()) != 0) return "could not give the veth pair its address";
        const std::string erin = std::string("ip addr add ") + erinAddress + "/32 dev lo";
        erinAdded_ = std::system(erin.c_str()) == 0;
        if (!erinAdded_ && std::system(("ip -o addr show dev lo | grep -q ' " + std::string(erinAddress) + "/32 '").c_str()) != 0)
            return "could not give loopback erin's address";
        return {};
    }
    ~AliceNamespace() {
        if (erinAdded_) (void)std::system((std::string("ip addr del ") + erinAddress + "/32 dev lo").c_str());
        if (alice_ >= 0) ::close(alice_);  // the namespace and its veth end go with its last socket
        if (here_ >= 0) ::close(here_);
    }
    // Runs `work` on this thread inside alice's namespace.
    template <class Work>
    auto inside(Work&& work) {
        if (::setns(alice_, CLONE_NEWNET) != 0) throw std::runtime_error("cannot step into alice's namespace");
        struct Back {
            int to;
            ~Back() { ::setns(to, CLONE_NEWNET); }
        } back{here_};
        return work();
    }

private:
    int here_ = -1;
    int alice_ = -1;
    bool erinAdded_ = false;
};

// A coturn of the test's own, reached at 10.210.0.1 and relaying from there; stopped by its PID.
class Coturn {
public:
    std::string start(const fs::path& folder, const fs::path& tls) {
        fs::create_directories(folder);
        const fs::path conf = folder / "turnserver.conf";
        std::ofstream(conf) << "listening-ip=" << insideAddress << "\nrelay-ip=" << insideAddress
                            << "\nlistening-port=" << turnPort << "\ntls-listening-port=" << turnTlsPort
                            << "\nmin-port=24500\nmax-port=24599\nrelay-threads=1\nlt-cred-mech\n"
                               "user=turnuser:turnpass\nrealm=test.local\nfingerprint\nno-multicast-peers\n"
                               "no-tcp-relay\nno-cli\nlog-file=stdout\nsimple-log\nno-software-attribute\n"
                            << "cert=" << (tls / "server.crt").string() << "\npkey=" << (tls / "server.key").string()
                            << "\nuserdb=" << (folder / "turndb").string()
                            << "\npidfile=" << (folder / "turnserver.pid").string() << "\n";
        log_ = folder / "turnserver.log";
        std::vector<std::string> args = {"turnserver", "-c", conf.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, "/usr/bin/turnserver", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) return "coturn did not start";
        for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
            if (listening(turnPort) && listening(turnTlsPort)) return {};
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return "coturn ended at once: " + fileText(log_);
            }
        }
        return "coturn did not listen within 10 s: " + fileText(log_);
    }
    ~Coturn() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string log() const { return fileText(log_); }

private:
    static bool listening(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, insideAddress, &a.sin_addr);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return up;
    }
    pid_t pid_ = -1;
    fs::path log_;
};

std::shared_ptr<Kelvor::Media> awaitMedia(Kelvor::Call& call, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto media = call.media()) return media;
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

struct Row {
    const char* name;
    KelvorTransport over;
    int port;
};

class HostTurnCall : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: this runs through ctest's peers fixture";
        if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed (Debian package coturn)";
        if (const std::string why = alice.make(); !why.empty()) GTEST_SKIP() << why;
        const std::string why = coturn.start(fs::path(peersRun()) / (std::string("turn-call-") + GetParam().name),
                                             fs::path(peersRun()) / "tls");
        ASSERT_TRUE(why.empty()) << why;
    }
    void TearDown() override {
        // A case that stopped half-way still takes erin's binding back from the shared registrar.
        if (erin && HasFailure()) {
            try {
                erin->unregister();
            } catch (const std::exception&) {
            }
        }
        for (auto* s : {&caller, &callee}) {
            if (*s) (*s)->close();
        }
    }

    AliceNamespace alice;
    Coturn coturn;
    std::shared_ptr<KelvorStack> caller;
    std::shared_ptr<KelvorStack> callee;
    std::shared_ptr<Kelvor::Account> erin;
};

TEST_P(HostTurnCall, OnlyTheRelayJoinsAliceAndErinAndEachHearsTheOthersTone) {
    const Row& row = GetParam();
    const std::string turnAt = std::string(insideAddress) + ":" + std::to_string(turnPort);
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.codecs = "PCMU";
    o.ice = KelvorIce::offered;
    o.iceTrickle = KelvorIceTrickle::off;
    callee = KelvorStack::create(o);
    o.stunServer = turnAt;
    TurnServer turn;
    turn.address = std::string(insideAddress) + ":" + std::to_string(row.port);
    turn.username = "turnuser";
    turn.password = "turnpass";
    turn.transport = row.over;
    turn.serverName = "localhost";
    turn.trust = TLSTrust::onlyAuthority(fileBytes(fs::path(peersRun()) / "tls" / "server.crt"));
    o.turn = turn;
    caller = KelvorStack::create(o);

    KelvorStack::AccountOptions a;
    a.registrar = "sip:127.0.0.1:25060";
    a.registrarAddress = "127.0.0.1:25060";
    a.aor = "sip:erin@127.0.0.1:25060";
    a.authUser = "erin";
    a.authPassword = "erinpw";
    erin = callee->addAccount(a);
    auto erinEvents = callee->events();
    erin->registerBinding();
    ASSERT_TRUE(awaitEvent(erinEvents,
                           [&](const KelvorEvent& e) {
                               return e.kind == KelvorEventKind::registrationChanged && e.account == erin->handle() &&
                                      e.registrationData &&
                                      e.registrationData->state == KelvorRegistrationState::registered;
                           },
                           10s));
    a.aor = "sip:alice@127.0.0.1:25060";
    a.authUser = "alice";
    a.authPassword = "alicepw";
    auto aliceAccount = caller->addAccount(a);

    // Alice's media socket is opened, mapped and relayed from inside her namespace.
    KelvorStack::PlaceOptions p;
    p.target = "sip:erin@127.0.0.1:25060";
    p.mediaHost = aliceAddress;
    auto placed = alice.inside([&] { return caller->placeCall(aliceAccount, p); });
    auto placedEvents = placed->events();
    if (row.over != KelvorTransport::udp) EXPECT_EQ(caller->turnLinkCount(), 1u);

    const auto incoming =
        awaitEvent(erinEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::incomingCall; }, 15s);
    ASSERT_TRUE(incoming) << coturn.log();
    auto answered = callee->answerCall(*incoming, erinAddress, 0, false, std::nullopt, false, false);
    ASSERT_TRUE(awaitEvent(placedEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callConfirmed; },
                           15s));
    auto here = awaitMedia(*placed, 5s);
    auto there = awaitMedia(*answered, 5s);
    ASSERT_TRUE(here && there);

    // Each side talks for five seconds while it listens; the tones cross once ICE found the relay.
    const std::uint32_t rate = here->sampleRate();
    const std::size_t frame = here->frameSamples();
    auto heardHere = here->frames(500);
    auto heardThere = there->frames(500);
    std::vector<std::int16_t> playedHere, playedThere;
    std::size_t captured = 0;
    const auto start = Clock::now();
    const auto period = std::chrono::milliseconds(frame * 1000 / rate);
    here->sendAudio(binding_test::tone(1000, rate, 3 * frame, captured));
    there->sendAudio(binding_test::tone(440, rate, 3 * frame, captured));
    captured += 3 * frame;
    for (auto next = start; next < start + 6s; next += period) {
        std::this_thread::sleep_until(next);
        here->sendAudio(binding_test::tone(1000, rate, frame, captured));
        there->sendAudio(binding_test::tone(440, rate, frame, captured));
        captured += frame;
        while (auto f = heardHere.tryNext()) playedHere.insert(playedHere.end(), f->begin(), f->end());
        while (auto f = heardThere.tryNext()) playedThere.insert(playedThere.end(), f->begin(), f->end());
    }
    // Erin's media came from the relay coturn allocated for alice's socket.
    const auto from = there->remoteAddress();
    ASSERT_TRUE(from);
    EXPECT_EQ(from->rfind(std::string(insideAddress) + ":245", 0), 0u) << *from;
    if (row.over != KelvorTransport::udp) EXPECT_EQ(caller->turnLinkCount(), 1u);

    placed->hangup();
    EXPECT_TRUE(awaitEvent(placedEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded; }, 10s));
    placed->close();
    answered->close();
    erin->unregister();

    ASSERT_GE(playedHere.size(), 2u * rate);
    ASSERT_GE(playedThere.size(), 2u * rate);
    EXPECT_NEAR(binding_test::medianFrequencyOf(std::span(playedHere).last(2 * rate), rate), 440.0, 5.0);
    EXPECT_NEAR(binding_test::medianFrequencyOf(std::span(playedThere).last(2 * rate), rate), 1000.0, 5.0);
    // Giving the socket back lets its relay and link go.
    if (row.over != KelvorTransport::udp) {
        const auto until = Clock::now() + 5s;
        while (caller->turnLinkCount() != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(caller->turnLinkCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Relays, HostTurnCall,
                         ::testing::Values(Row{"Udp", KelvorTransport::udp, turnPort},
                                           Row{"Tcp", KelvorTransport::tcp, turnPort},
                                           Row{"Tls", KelvorTransport::tls, turnTlsPort}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace host_turn_call_test
