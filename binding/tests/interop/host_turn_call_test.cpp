// Calls whose media can only cross a TURN relay: alice's media socket lives in a network
// namespace of its own (10.210.0.2, joined to the test's namespace by a veth pair whose
// other end, 10.210.0.1, carries a coturn the test starts), and erin answers from
// 10.211.0.1, an address alice's namespace has no route to. Both stacks run ICE through
// the fixture's Kamailio; only the pair through the relay coturn allocated for alice's
// socket can pass its checks, so each side hearing the other's tone means the media went
// through coturn: over UDP from the socket, or over the TCP or TLS link the host opened for
// it. When such a call ends, its allocation is deleted from the socket it was made on, as
// what arrives from alice's namespace at coturn and coturn's own log show. The test adds
// addresses and links only inside a network namespace of the run's own (ctest under
// `unshare -n`); elsewhere it skips and says why.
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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/loopback_tap.hpp"
#include "tone.hpp"
#include "host_events.hpp"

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

using host_interop::awaitEvent;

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
    // `more` is added to the configuration as it is.
    std::string start(const fs::path& folder, const fs::path& tls, const std::string& more = {}) {
        fs::create_directories(folder);
        const fs::path conf = folder / "turnserver.conf";
        std::ofstream(conf) << "listening-ip=" << insideAddress << "\nrelay-ip=" << insideAddress
                            << "\nlistening-port=" << turnPort << "\ntls-listening-port=" << turnTlsPort
                            << "\nmin-port=24500\nmax-port=24599\nrelay-threads=1\nlt-cred-mech\n"
                               "user=turnuser:turnpass\nrealm=test.local\nfingerprint\nno-multicast-peers\n"
                               "no-tcp-relay\nno-cli\nlog-file=stdout\nsimple-log\nno-software-attribute\n"
                            << "cert=" << (tls / "server.crt").string() << "\npkey=" << (tls / "server.key").string()
                            << "\nuserdb=" << (folder / "turndb").string()
                            << "\npidfile=" << (folder / "turnserver.pid").string() << "\n"
                            << more;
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

// Alice's namespace, the test's coturn and the two stacks; `call` has alice place a call to
// erin with her media socket relayed by coturn, answered from erin's address.
template <class Param>
class TurnCallTest : public ::testing::TestWithParam<Param> {
protected:
    // The folder coturn keeps its files in, and what its configuration adds.
    virtual std::string folder() const = 0;
    virtual std::string coturnMore() const { return {}; }

    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: this runs through ctest's peers fixture";
        if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed (Debian package coturn)";
        if (const std::string why = alice.make(); !why.empty()) GTEST_SKIP() << why;
        const std::string why =
            coturn.start(fs::path(peersRun()) / folder(), fs::path(peersRun()) / "tls", coturnMore());
        ASSERT_TRUE(why.empty()) << why;
    }
    void TearDown() override {
        // A case that stopped half-way still takes erin's binding back from the shared registrar.
        if (erin && this->HasFailure()) {
            try {
                erin->unregister();
            } catch (const std::exception&) {
            }
        }
        for (auto* s : {&caller, &callee}) {
            if (*s) (*s)->close();
        }
    }

    // `rtcpApart`: erin's answers go out without their rtcp-mux line (and with their length
    // put right), so alice keeps RTCP on the port above her RTP port, as with a far end that
    // does ICE but not rtcp-mux.
    void call(KelvorTransport over, int port, bool rtcpApart) {
        const std::string turnAt = std::string(insideAddress) + ":" + std::to_string(turnPort);
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.codecs = "PCMU";
        o.ice = KelvorIce::offered;
        o.iceTrickle = KelvorIceTrickle::off;
        callee = KelvorStack::create(o);
        if (rtcpApart) {
            callee->setMessageHook([this](bool outgoing, std::span<const std::uint8_t> message, const std::string&) {
                KelvorStack::HookVerdict verdict;
                std::string text(message.begin(), message.end());
                if (!outgoing || !text.starts_with("SIP/2.0 200") || !withoutRtcpMux(text)) return verdict;
                ++answersWithoutMux;
                verdict.kind = KelvorStack::HookVerdict::Kind::replace;
                verdict.bytes.assign(text.begin(), text.end());
                return verdict;
            });
        }
        o.stunServer = turnAt;
        TurnServer turn;
        turn.address = std::string(insideAddress) + ":" + std::to_string(port);
        turn.username = "turnuser";
        turn.password = "turnpass";
        turn.transport = over;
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
                                   return e.kind == KelvorEventKind::registrationChanged &&
                                          e.account == erin->handle() && e.registrationData &&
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
        placed = alice.inside([&] { return caller->placeCall(aliceAccount, p); });
        placedEvents.emplace(placed->events());
        if (over != KelvorTransport::udp) {
            EXPECT_EQ(caller->turnLinkCount(), 1u);
        }

        const auto incoming =
            awaitEvent(erinEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::incomingCall; }, 15s);
        ASSERT_TRUE(incoming) << coturn.log();
        answered = callee->answerCall(*incoming, erinAddress, 0, false, std::nullopt, false, false);
        ASSERT_TRUE(awaitEvent(*placedEvents,
                               [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callConfirmed; }, 15s));
        here = awaitMedia(*placed, 5s);
        there = awaitMedia(*answered, 5s);
        ASSERT_TRUE(here && there);
    }

    // Each side talks for `length` while it listens; what each played is kept.
    void talk(std::chrono::milliseconds length) {
        const std::uint32_t rate = here->sampleRate();
        const std::size_t frame = here->frameSamples();
        auto heardHere = here->frames(500);
        auto heardThere = there->frames(500);
        std::size_t captured = 0;
        const auto start = Clock::now();
        const auto period = std::chrono::milliseconds(frame * 1000 / rate);
        here->sendAudio(binding_test::tone(1000, rate, 3 * frame, captured));
        there->sendAudio(binding_test::tone(440, rate, 3 * frame, captured));
        captured += 3 * frame;
        for (auto next = start; next < start + length; next += period) {
            std::this_thread::sleep_until(next);
            here->sendAudio(binding_test::tone(1000, rate, frame, captured));
            there->sendAudio(binding_test::tone(440, rate, frame, captured));
            captured += frame;
            while (auto f = heardHere.tryNext()) playedHere.insert(playedHere.end(), f->begin(), f->end());
            while (auto f = heardThere.tryNext()) playedThere.insert(playedThere.end(), f->begin(), f->end());
        }
    }

    AliceNamespace alice;
    Coturn coturn;
    std::shared_ptr<KelvorStack> caller;
    std::shared_ptr<KelvorStack> callee;
    std::shared_ptr<Kelvor::Account> erin;
    std::shared_ptr<Kelvor::Call> placed;
    std::shared_ptr<Kelvor::Call> answered;
    std::optional<Kelvor::Broadcast<KelvorEvent>::Reader> placedEvents;
    std::shared_ptr<Kelvor::Media> here;
    std::shared_ptr<Kelvor::Media> there;
    std::vector<std::int16_t> playedHere, playedThere;
    std::atomic<int> answersWithoutMux{0};

private:
    // Drops every a=rtcp-mux line of the message's body and gives Content-Length the
    // body's new length; false when there was none.
    static bool withoutRtcpMux(std::string& message) {
        const std::string line = "a=rtcp-mux\r\n";
        const auto body = message.find("\r\n\r\n");
        if (body == std::string::npos) return false;
        std::string rest = message.substr(body + 4);
        bool dropped = false;
        for (auto at = rest.find(line); at != std::string::npos; at = rest.find(line)) {
            rest.erase(at, line.size());
            dropped = true;
        }
        if (!dropped) return false;
        std::string head = message.substr(0, body + 2);
        static const std::regex length(R"((^|\r\n)(Content-Length|l) *: *\d+\r\n)", std::regex::icase);
        head = std::regex_replace(head, length, "$1Content-Length: " + std::to_string(rest.size()) + "\r\n",
                                  std::regex_constants::format_first_only);
        message = head + "\r\n" + rest;
        return true;
    }
};

struct Row {
    const char* name;
    KelvorTransport over;
    int port;
};

class HostTurnCall : public TurnCallTest<Row> {
protected:
    std::string folder() const override { return std::string("turn-call-") + GetParam().name; }
};

TEST_P(HostTurnCall, OnlyTheRelayJoinsAliceAndErinAndEachHearsTheOthersTone) {
    const Row& row = GetParam();
    call(row.over, row.port, false);
    if (HasFatalFailure()) return;
    talk(6s);
    // Erin's media came from the relay coturn allocated for alice's socket.
    const auto from = there->remoteAddress();
    ASSERT_TRUE(from);
    EXPECT_EQ(from->rfind(std::string(insideAddress) + ":245", 0), 0u) << *from;
    if (row.over != KelvorTransport::udp) {
        EXPECT_EQ(caller->turnLinkCount(), 1u);
    }

    placed->hangup();
    EXPECT_TRUE(awaitEvent(
        *placedEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded; }, 10s));
    placed->close();
    answered->close();
    erin->unregister();

    const std::uint32_t rate = here->sampleRate();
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

// A TURN request as it arrived at coturn: its method, and its LIFETIME and NONCE when it has them.
struct TurnRequest {
    std::uint16_t method = 0;
    std::optional<std::uint32_t> lifetime;
    std::string nonce;
};

std::optional<TurnRequest> turnRequest(std::string_view b) {
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
    if (b.size() < 20 || at(4) != 0x21 || at(5) != 0x12 || at(6) != 0xA4 || at(7) != 0x42) return std::nullopt;
    const std::uint16_t type = static_cast<std::uint16_t>(at(0) << 8 | at(1));
    if ((type & 0x0110) != 0) return std::nullopt;  // requests only
    TurnRequest r;
    r.method = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    for (std::size_t i = 20; i + 4 <= b.size();) {
        const std::uint16_t kind = static_cast<std::uint16_t>(at(i) << 8 | at(i + 1));
        const std::size_t length = static_cast<std::size_t>(at(i + 2) << 8 | at(i + 3));
        if (i + 4 + length > b.size()) break;
        if (kind == 0x000D && length == 4)
            r.lifetime = std::uint32_t{at(i + 4)} << 24 | std::uint32_t{at(i + 5)} << 16 |
                         std::uint32_t{at(i + 6)} << 8 | at(i + 7);
        if (kind == 0x0015) r.nonce = std::string(b.substr(i + 4, length));
        i += 4 + (length + 3) / 4 * 4;
    }
    return r;
}

// What coturn's log says of its allocations: those made, and those it deleted (which it
// does a moment after it took a Refresh with a lifetime of 0, or when the lifetime ran out).
struct Sessions {
    std::set<std::string> made;
    std::set<std::string> deleted;
    std::size_t staleNonces = 0;
};

Sessions sessionsIn(const std::string& log) {
    Sessions s;
    static const std::regex made(R"(session (\d+): new, realm=)");
    static const std::regex deleted(R"(session (\d+): delete: realm=)");
    static const std::regex stale(R"(session \d+: .*error 438)");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, made)) s.made.insert(m[1]);
        if (std::regex_search(line, m, deleted)) s.deleted.insert(m[1]);
        if (std::regex_search(line, stale)) ++s.staleNonces;
    }
    return s;
}

struct ReleaseRow {
    const char* name;
    bool rtcpApart;
    // coturn's nonce lifetime in seconds; 0 leaves its own (600 s).
    int staleNonceS;
};

class HostTurnRelease : public TurnCallTest<ReleaseRow> {
protected:
    std::string folder() const override { return std::string("turn-release-") + GetParam().name; }
    std::string coturnMore() const override {
        std::string more = "verbose\n";
        if (GetParam().staleNonceS > 0) more += "stale-nonce=" + std::to_string(GetParam().staleNonceS) + "\n";
        return more;
    }
};

// The call's end deletes the allocation of alice's media socket from that socket, whether
// RTCP runs on the RTP port or on its own, and answers coturn's stale nonce once with the
// nonce it brought: coturn takes the deletion within a few seconds of the hangup. Closing
// the call does not wait for it, and the socket the host kept open for the answer goes
// once it came.
TEST_P(HostTurnRelease, EveryAllocationOfTheCallIsDeletedFromItsOwnSocketSoonAfterItEnds) {
    const ReleaseRow& row = GetParam();
    std::string why;
    auto tap = binding_test::LoopbackTap::open(turnPort, why, "tvc0");
    if (!tap) GTEST_SKIP() << why;
    call(KelvorTransport::udp, turnPort, row.rtcpApart);
    if (HasFatalFailure()) return;
    if (row.rtcpApart) {
        ASSERT_GE(answersWithoutMux.load(), 1) << "erin's answer kept its rtcp-mux";
    }
    const std::string media = placed->mediaAddress();
    // Longer than coturn's nonce lives, when it is short: the deletion meets a stale one.
    talk(std::chrono::milliseconds(std::max(3000, 2000 * row.staleNonceS)));
    const auto from = there->remoteAddress();
    ASSERT_TRUE(from);
    ASSERT_EQ(from->rfind(std::string(insideAddress) + ":245", 0), 0u)
        << "the media did not cross the relay: " << *from;
    const Sessions during = sessionsIn(coturn.log());
    ASSERT_FALSE(during.made.empty()) << coturn.log();
    EXPECT_TRUE(during.deleted.empty());

    placed->hangup();
    ASSERT_TRUE(awaitEvent(
        *placedEvents, [](const KelvorEvent& e) { return e.kind == KelvorEventKind::callEnded; }, 10s));
    const auto closing = Clock::now();
    placed->close();
    answered->close();
    EXPECT_LT(Clock::now() - closing, 1s) << "closing the call waited for its relay's deletion";

    Sessions after;
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        after = sessionsIn(coturn.log());
        if (!after.made.empty() && after.made == after.deleted) break;
    }
    EXPECT_EQ(after.deleted, after.made) << "coturn still holds an allocation of the call 10 s after it ended:\n"
                                         << coturn.log();

    // Every deletion that reached coturn came from the media socket itself, never from its
    // RTCP socket (the port above); after a stale nonce it came again with the new one.
    std::vector<TurnRequest> deletions;
    for (const auto& d : tap->datagrams()) {
        const auto r = turnRequest(d.payload);
        if (!r || r->method != 0x004 || r->lifetime != 0u) continue;
        EXPECT_EQ(d.from, media) << "a deletion left from another socket than the allocation's";
        deletions.push_back(*r);
    }
    ASSERT_FALSE(deletions.empty()) << "no deletion reached coturn";
    if (row.staleNonceS > 0) {
        EXPECT_GT(after.staleNonces, during.staleNonces) << "the deletion met no stale nonce:\n" << coturn.log();
        ASSERT_GE(deletions.size(), 2u);
        EXPECT_NE(deletions.front().nonce, deletions.back().nonce)
            << "the deletion was not sent again with the new nonce";
    } else {
        // One deletion (repeated only if its answer was slow), never one with another nonce.
        for (const TurnRequest& r : deletions) EXPECT_EQ(r.nonce, deletions.front().nonce);
    }
    const auto until = Clock::now() + 5s;
    while (caller->lingeringSockets() != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(caller->lingeringSockets(), 0u) << "the socket stayed open after the deletion was answered";
    erin->unregister();
}

INSTANTIATE_TEST_SUITE_P(Releases, HostTurnRelease,
                         ::testing::Values(ReleaseRow{"RtcpMux", false, 0}, ReleaseRow{"RtcpApart", true, 0},
                                           ReleaseRow{"StaleNonce", false, 2}),
                         [](const ::testing::TestParamInfo<ReleaseRow>& info) { return std::string(info.param.name); });

}  // namespace host_turn_call_test
