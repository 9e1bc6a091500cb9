// The engine host over the fake engine: the event fan-out, the configuration record a stack
// is created with, and what the host gives back when placing or answering a call fails.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/calls/account.hpp"
#include "binding/events/broadcast.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/fake_kelvor.hpp"

namespace host_fake_test {

using namespace std::chrono_literals;

// ---- the event fan-out

TEST(HostBroadcast, AReaderKeepsTheNewestValuesAndALateReaderGetsTheFinalOne) {
    auto broadcast = Kelvor::Broadcast<int>::make("test", 4096);
    auto early = broadcast->stream();
    for (int i = 1; i <= 4097; ++i) broadcast->send(i);
    broadcast->finish(4098);
    auto late = broadcast->stream();

    EXPECT_EQ(early.buffered(), 4096u);
    std::vector<int> seen;
    while (auto v = early.next(0ms)) seen.push_back(*v);
    ASSERT_EQ(seen.size(), 4096u);
    EXPECT_EQ(seen.front(), 3);  // 1 fell out to make room for 4097, 2 for the final 4098
    EXPECT_EQ(seen.back(), 4098);
    EXPECT_TRUE(early.ended());

    EXPECT_EQ(late.next(0ms), 4098);
    EXPECT_FALSE(late.next(0ms));
    EXPECT_TRUE(late.ended());
    // A second finish changes nothing for readers that come later still.
    broadcast->finish(7);
    auto later = broadcast->stream();
    EXPECT_EQ(later.next(0ms), 4098);
}

// A look that may not wait, at an empty reader, returns at once: a media pump's listener or
// a shutdown watch looks at many readers in turn, and a look that slept through the timer's
// slack each time (about 0.1 ms) made a pass over a hundred readers take over 10 ms.
TEST(HostBroadcast, ALookThatMayNotWaitReturnsAtOnceWhenNothingIsThere) {
    auto broadcast = Kelvor::Broadcast<int>::make("test", 8);
    auto reader = broadcast->stream();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) ASSERT_FALSE(i % 2 == 0 ? reader.tryNext() : reader.next(0ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    broadcast->send(3);
    EXPECT_EQ(reader.tryNext(), 3);
    // A wake asked meanwhile is spent by the next look, waiting or not.
    reader.waker()();
    EXPECT_FALSE(reader.tryNext());
    broadcast->send(4);
    EXPECT_EQ(reader.next(std::chrono::hours(24)), 4);
}

// A value sent as it goes out of the sender's hands is moved into the last reader only:
// every reader before it gets a whole copy, and so does a reader whose buffer was full.
TEST(HostBroadcast, AMovedValueReachesEveryReaderWhole) {
    auto broadcast = Kelvor::Broadcast<std::string>::make("test", 2);
    std::vector<Kelvor::Broadcast<std::string>::Reader> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(broadcast->stream());
    const std::string long1(200, 'a'), long2(300, 'b'), long3(400, 'c');
    for (const auto& text : {long1, long2, long3}) {
        std::string sent = text;
        broadcast->send(std::move(sent));
    }
    for (auto& reader : readers) {
        EXPECT_EQ(reader.next(0ms), long2);  // long1 fell out of the two kept
        EXPECT_EQ(reader.next(0ms), long3);
        EXPECT_FALSE(reader.next(0ms));
    }
}

TEST(HostBroadcast, WithoutAFinalValueTheNewest4096OfA4097FloodRemain) {
    auto broadcast = Kelvor::Broadcast<int>::make("test", 4096);
    auto reader = broadcast->stream();
    for (int i = 1; i <= 4097; ++i) broadcast->send(i);
    EXPECT_EQ(reader.next(0ms), 2);
    EXPECT_EQ(reader.buffered(), 4095u);
}

TEST(HostBroadcast, AFloodHoldsEachReaderToItsBoundAndADroppedReaderIsForgotten) {
    auto broadcast = Kelvor::Broadcast<int>::make("test", 64);
    std::vector<Kelvor::Broadcast<int>::Reader> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(broadcast->stream());
    {
        auto gone = broadcast->stream();
        EXPECT_EQ(broadcast->readerCount(), 4u);
    }
    EXPECT_EQ(broadcast->readerCount(), 3u);
    for (int i = 0; i < 200000; ++i) broadcast->send(i);
    for (auto& r : readers) {
        EXPECT_EQ(r.buffered(), 64u);
        EXPECT_EQ(r.next(0ms), 200000 - 64);
    }
    // Ids are never reused.
    EXPECT_EQ(broadcast->stream().id(), 5u);
}

// A reader that reads as values come keeps their order whatever the state of its buffer when
// the next one comes: read down to none, read from partway in when the backlog outgrows the
// room it had, or full with the oldest making way; and a buffer read empty after a flood
// takes the next values as before.
TEST(HostBroadcast, ValuesKeepTheirOrderAsTheBufferGrowsWrapsAndEmpties) {
    auto broadcast = Kelvor::Broadcast<int>::make("test", 100);
    auto reader = broadcast->stream();
    int sent = 0, expected = 0;
    auto sendSome = [&](int n) {
        for (int i = 0; i < n; ++i) broadcast->send(++sent);
    };
    auto readSome = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const auto v = reader.next(0ms);
            ASSERT_TRUE(v);
            ASSERT_EQ(*v, ++expected);
        }
    };
    // Each round leaves one value more than it read, so the oldest value sits further into
    // the buffer each time the backlog outgrows it.
    for (int round = 1; round <= 90; ++round) {
        sendSome(round % 7 + 2);
        readSome(round % 7 + 1);
        ASSERT_EQ(reader.buffered(), static_cast<std::size_t>(round));
    }
    // Full: 100 kept, the oldest dropped for each new one.
    sendSome(250);
    ASSERT_EQ(reader.buffered(), 100u);
    expected = sent - 100;
    readSome(100);
    EXPECT_FALSE(reader.next(0ms));
    for (int pass = 0; pass < 3; ++pass) {
        sendSome(5);
        readSome(5);
        EXPECT_FALSE(reader.tryNext());
    }
}

// A reader that waits without a limit is still stopped: its waker ends the wait with no
// value, from another thread or before the wait, and the values sent later still arrive.
TEST(HostBroadcast, AWakerEndsAReadersUnlimitedWaitWithoutAValue) {
    auto broadcast = Kelvor::Broadcast<int>::make("test", 8);
    auto reader = broadcast->stream();
    const auto wake = reader.waker();
    std::optional<int> got = 1;
    std::thread waiting([&] { got = reader.next(std::chrono::hours(24)); });
    std::this_thread::sleep_for(20ms);  // most likely inside the wait; either way it ends
    wake();
    waiting.join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(reader.ended());
    wake();
    EXPECT_FALSE(reader.next(std::chrono::hours(24)));  // a wake before the wait ends it too
    broadcast->send(5);
    EXPECT_EQ(reader.next(std::chrono::hours(24)), 5);
    // A waker outliving its reader does nothing.
    std::function<void()> orphan;
    {
        auto gone = broadcast->stream();
        orphan = gone.waker();
    }
    orphan();
}

// A poll loop holds its readers' wakes for the length of a turn: what it sends meanwhile
// is in the buffers at once but wakes a waiting reader only as the hold ends; a value from
// any other thread still wakes it at once.
TEST(HostBroadcast, AHoldersValuesWakeAWaitingReaderAsTheHoldEndsAndOtherThreadsValuesAtOnce) {
    auto broadcast = Kelvor::Broadcast<int>::make("test", 8);
    auto reader = broadcast->stream();
    auto waitFor = [](const std::atomic<bool>& flag) {
        for (auto until = std::chrono::steady_clock::now() + 2s; !flag && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        return flag.load();
    };
    {
        std::optional<int> got;
        std::atomic<bool> returned{false};
        std::thread waiting([&] {
            got = reader.next(std::chrono::hours(24));
            returned = true;
        });
        std::this_thread::sleep_for(20ms);  // most likely inside the wait
        {
            const Kelvor::Broadcast<int>::Hold hold(*broadcast);
            broadcast->send(1);
            broadcast->send(2);
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(returned) << "woken before the hold ended";
            EXPECT_EQ(reader.buffered(), 2u);
        }
        EXPECT_TRUE(waitFor(returned));
        waiting.join();
        EXPECT_EQ(got, 1);
        EXPECT_EQ(reader.next(0ms), 2);
    }
    {
        std::optional<int> got;
        std::atomic<bool> returned{false};
        std::thread waiting([&] {
            got = reader.next(std::chrono::hours(24));
            returned = true;
        });
        std::this_thread::sleep_for(20ms);
        const Kelvor::Broadcast<int>::Hold hold(*broadcast);
        std::thread([&] { broadcast->send(3); }).join();
        EXPECT_TRUE(waitFor(returned)) << "another thread's value waited for the hold";
        waiting.join();
        EXPECT_EQ(got, 3);
    }
    // Outside a hold the holder's thread is told at once again.
    broadcast->send(4);
    EXPECT_EQ(reader.next(0ms), 4);
}

// ---- datagram sockets

TEST(HostUdpSocket, AddressesSplitAtTheLastColonAndABadPortReadsAsZero) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"192.0.2.1:5060", "192.0.2.1", 5060}, Case{"192.0.2.1", "192.0.2.1", 0},
                          Case{"192.0.2.1:", "192.0.2.1", 0}, Case{"host:65536", "host", 0},
                          Case{"host:50a", "host", 0}, Case{"[2001:db8::1]:5070", "[2001:db8::1]", 5070}}) {
        const auto split = Kelvor::UDPSocket::parse(c.text);
        EXPECT_EQ(split.host, c.host) << c.text;
        EXPECT_EQ(split.port, c.port) << c.text;
    }
}

TEST(HostUdpSocket, AnIPv6SocketCarriesDatagramsAndAnIPv4SocketRefusesAnIPv6Target) {
    std::unique_ptr<Kelvor::UDPSocket> a, b;
    try {
        a = std::make_unique<Kelvor::UDPSocket>("::1", 0);
        b = std::make_unique<Kelvor::UDPSocket>("[::1]", 0);
    } catch (const KelvorBindingError& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    EXPECT_TRUE(a->localAddress().starts_with("[::1]:")) << a->localAddress();
    const std::uint8_t hello[] = {'h', 'i'};
    ASSERT_TRUE(a->send(hello, b->localAddress()));
    std::optional<Kelvor::UDPSocket::Datagram> got;
    for (int i = 0; i < 100 && !got; ++i) {
        got = b->receive(100);
        if (!got) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "hi");
    EXPECT_EQ(got->from, a->localAddress());
    Kelvor::UDPSocket v4("127.0.0.1", 0);
    EXPECT_FALSE(v4.send(hello, b->localAddress()));
    EXPECT_FALSE(a->send(hello, v4.localAddress()));
    // Closing twice closes once.
    a->close();
    a->close();
    EXPECT_EQ(a->fd(), -1);
}

// ---- a stack over the fake engine

// How many descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// The sockets this process holds. A count of every descriptor would also catch one that
// another thread of the stack holds open for a moment (seen gone again before its name
// could be read), so tests about sockets and ports count these alone.
std::size_t openSockets() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
        }
        ::closedir(d);
    }
    return n;
}

struct Captured {
    std::vector<std::uint8_t> bytes;
    std::map<std::size_t, std::optional<std::string>> texts;  // by the pointer's offset

    std::uint64_t u64(std::size_t at) const {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    }
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }
};

class HostStack : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [this](const fake_kelvor::Call& call) {
            const auto* config = call.out<kelvor_stack_config_t>(0);
            const auto* raw = reinterpret_cast<const std::uint8_t*>(config);
            config_.bytes.assign(raw, raw + sizeof(kelvor_stack_config_t));
            for (std::size_t at : {32, 48, 104, 192, 216, 232, 248, 344, 368}) {
                const char* p = nullptr;
                std::memcpy(&p, raw + at, sizeof p);
                config_.texts[at] = p ? std::optional(std::string(p, config_.u64(at + 8))) : std::nullopt;
            }
            callback_ = config->event_callback;
            box_ = config->event_user_data;
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
    }
    void TearDown() override {
        if (stack_) stack_->close();
        fake_kelvor::reset();
    }

    std::shared_ptr<KelvorStack> make(KelvorStackOptions options) {
        stack_ = KelvorStack::create(options);
        return stack_;
    }

    std::shared_ptr<Kelvor::Account> account() {
        fake_kelvor::on("kelvor_account_add", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = 5;
            return 0u;
        });
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@192.0.2.1";
        a.registrarAddress = "192.0.2.1:5060";
        a.registrar = "sip:192.0.2.1";
        a.contact = "sip:alice@10.0.0.1:5060";
        return stack_->addAccount(a);
    }

    Captured config_;
    KelvorEventCallback callback_ = nullptr;
    void* box_ = nullptr;
    std::shared_ptr<KelvorStack> stack_;
};

struct ConfigCase {
    const char* label;
    KelvorStackOptions options;
    // (offset, width 4 or 8, value)
    std::vector<std::tuple<std::size_t, int, std::uint64_t>> numbers;
    std::map<std::size_t, std::optional<std::string>> texts;
};

std::vector<ConfigCase> configCases() {
    std::vector<ConfigCase> out;
    {
        ConfigCase c{"Defaults", {}, {}, {}};
        c.options.bindHost = "127.0.0.1";
        c.numbers = {{0, 8, 440}, {24, 4, 1}, {72, 8, 32}, {120, 4, 0}, {124, 4, 0}, {168, 8, 32}, {176, 4, 0},
                     {180, 4, 0}, {184, 4, 0}, {208, 4, 0}, {264, 4, 0}, {280, 4, 0}, {284, 4, 0}, {296, 8, 0},
                     {304, 8, 0}, {360, 4, 0}, {364, 4, 0}, {400, 8, 0}, {424, 4, 0}, {432, 4, 0}};
        c.texts = {{48, std::nullopt}, {104, std::nullopt}, {192, std::nullopt}, {216, std::nullopt},
                   {344, std::nullopt}, {368, std::nullopt}};
        out.push_back(c);
    }
    {
        ConfigCase c{"TogglesAndPolicies", {}, {}, {}};
        c.options.bindHost = "127.0.0.1";
        c.options.userAgent = "Talvane";
        c.options.codecs = "opus,PCMU";
        c.options.frameMs = 30;
        c.options.offerDtmf = true;
        c.options.g729AnnexB = false;
        c.options.srtp = KelvorSrtp::bestEffort;
        c.options.ice = KelvorIce::lite;
        c.options.iceTrickle = KelvorIceTrickle::full;
        c.options.referrals = false;
        c.options.registrarKeepalive = true;
        c.options.registrarKeepaliveMs = 15000;
        c.options.heldAudio = KelvorHeldAudio::silence;
        c.options.dtmfDetection = KelvorDtmfDetection::always;
        c.options.diagnosticTrace = true;
        c.options.systemEchoCancellation = false;
        c.numbers = {{120, 4, 30}, {124, 4, 1}, {176, 4, 7},     {180, 4, 4}, {208, 4, 2},
                     {264, 4, 2},  {268, 4, 1}, {272, 8, 15000}, {340, 4, 2}, {408, 4, 1},
                     {416, 4, 2},  {424, 4, 1}, {432, 4, 3}};
        c.texts = {{48, "Talvane"}, {104, "opus,PCMU"}};
        out.push_back(c);
    }
    {
        ConfigCase c{"StunTurnAndLists", {}, {}, {}};
        c.options.bindHost = "127.0.0.1";
        c.options.stunServer = "192.0.2.7:3478";
        TurnServer turn;
        turn.address = "192.0.2.8:3478";
        turn.username = "user";
        turn.password = "secret";
        turn.transport = KelvorTransport::tls;
        c.options.turn = turn;
        c.options.stunFallbacks = {"a:3478", "b:3478"};
        c.options.srtpSuites = {"AES_CM_128_HMAC_SHA1_80", "AEAD_AES_128_GCM"};
        c.options.pseudonymSalt = std::vector<std::uint8_t>{};
        c.numbers = {{184, 4, 2}, {280, 4, 3}, {392, 8, 0}, {400, 8, 0}};
        c.texts = {{192, "192.0.2.7:3478"},
                   {216, "192.0.2.8:3478"},
                   {232, "user"},
                   {248, "secret"},
                   {344, "a:3478,b:3478"},
                   {368, "AES_CM_128_HMAC_SHA1_80,AEAD_AES_128_GCM"}};
        out.push_back(c);
    }
    {
        ConfigCase c{"DeviceModeAndLimits", {}, {}, {}};
        c.options.bindHost = "127.0.0.1";
        c.options.audio = KelvorStackOptions::Audio::device;
        c.options.activation = KelvorAudioActivation::manual;
        c.options.audioProbeMs = 2500;
        c.options.audioDeviceRateHz = 16000;
        c.options.maxDialogs = 9;
        c.options.maxServerTransactions = 17;
        c.options.diagnosticDecisions = 3;
        c.options.diagnosticRecords = 4;
        c.options.rtpPortMin = 20000;
        c.options.rtpPortMax = 20999;
        c.options.pathMtu = 1280;
        c.options.datagramWithoutStreamBytes = 1300;
        c.numbers = {{284, 4, 1},   {288, 4, 1},     {312, 8, 2500}, {320, 4, 16000}, {324, 4, 9},   {328, 4, 17},
                     {332, 4, 3},   {336, 4, 4},     {360, 4, 20000}, {364, 4, 20999}, {384, 4, 1280}, {388, 4, 1300}};
        out.push_back(c);
    }
    return out;
}

TEST_F(HostStack, TheConfigurationRecordCarriesEachArgumentAtItsOffset) {
    for (const ConfigCase& c : configCases()) {
        SCOPED_TRACE(c.label);
        auto stack = make(c.options);
        ASSERT_EQ(config_.bytes.size(), 440u);
        for (const auto& [at, width, value] : c.numbers) {
            EXPECT_EQ(width == 8 ? config_.u64(at) : config_.u32(at), value) << "offset " << at;
        }
        for (const auto& [at, text] : c.texts) EXPECT_EQ(config_.texts[at], text) << "offset " << at;
        // Every stack: the callback context, a bind address the socket really has, two
        // different 32-byte random values, the wall clock.
        EXPECT_NE(config_.u64(8), 0u);
        EXPECT_NE(config_.u64(16), 0u);
        EXPECT_EQ(config_.texts[32], stack->bindAddress());
        EXPECT_TRUE(stack->bindAddress().starts_with("127.0.0.1:"));
        EXPECT_GT(config_.u64(152), 1'700'000'000u);
        const bool device = c.options.audio == KelvorStackOptions::Audio::device;
        EXPECT_EQ(config_.u64(296) != 0, device);
        EXPECT_EQ(config_.u64(304), device ? config_.u64(16) : 0u);
        for (std::size_t at : {28, 140, 188, 212, 292, 412, 420, 428, 436}) EXPECT_EQ(config_.u32(at), 0u) << at;
        for (std::size_t at : {80, 88, 96, 144}) EXPECT_EQ(config_.u64(at), 0u) << at;
        stack->close();
        stack_.reset();
    }
}

TEST_F(HostStack, RefusedArgumentsOpenNoDescriptorAndReachNoEngine) {
    struct Bad {
        KelvorTransport signalling;
        std::optional<std::string> server;
        const char* message;
    };
    for (const Bad& bad : {Bad{KelvorTransport::ws, std::nullopt, "signalling is .udp, .tcp or .tls"},
                           Bad{KelvorTransport::wss, std::string("192.0.2.1:443"), "signalling is .udp, .tcp or .tls"},
                           Bad{KelvorTransport::tls, std::nullopt, "SIP over TCP or TLS needs signallingServer, host:port"},
                           Bad{KelvorTransport::tcp, std::nullopt, "SIP over TCP or TLS needs signallingServer, host:port"}}) {
        const std::size_t before = openDescriptors();
        KelvorStackOptions o;
        o.signalling = bad.signalling;
        o.signallingServer = bad.server;
        try {
            KelvorStack::create(o);
            ADD_FAILURE() << "created";
        } catch (const KelvorError& e) {
            EXPECT_EQ(e.status(), KelvorStatus::invalidArgument);
            EXPECT_EQ(e.message(), bad.message);
        }
        EXPECT_EQ(openDescriptors(), before);
    }
    // A host that cannot be bound throws the socket's error with no descriptor left open.
    const std::size_t before = openDescriptors();
    KelvorStackOptions o;
    o.bindHost = "no.such.host";
    EXPECT_THROW(KelvorStack::create(o), KelvorBindingError);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_create"), 0u);
}

TEST_F(HostStack, AFailedPlaceGivesBackItsSocketAndPort) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.rtpPortMin = 41000;
    o.rtpPortMax = 41099;
    make(o);
    auto alice = account();
    const std::size_t before = openSockets();
    fake_kelvor::on("kelvor_call_place", [](const fake_kelvor::Call&) {
        return fake_kelvor::refuse(16, "the stack holds as many calls as it may");
    });
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@192.0.2.1";
    p.mediaHost = "127.0.0.1";
    p.text = true;
    EXPECT_THROW(stack_->placeCall(alice, p), KelvorError);
    EXPECT_EQ(stack_->reservedPorts(), 0u);
    EXPECT_EQ(stack_->callCount(), 0u);
    EXPECT_EQ(openSockets(), before);

    // The same place accepted holds one port of the range, an even one.
    fake_kelvor::on("kelvor_call_place", [](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(3) = 9;
        return 0u;
    });
    auto call = stack_->placeCall(alice, p);
    EXPECT_EQ(stack_->reservedPorts(), 1u);
    const auto port = Kelvor::UDPSocket::parse(call->mediaAddress()).port;
    EXPECT_GE(port, 41000);
    EXPECT_EQ(port % 2, 0);
    call->close();
    EXPECT_EQ(stack_->reservedPorts(), 0u);
    EXPECT_EQ(openSockets(), before);
}

// An incoming-call event as the engine raises it, through the stack's own callback.
void raiseEvent(KelvorEventCallback callback, void* box, std::uint32_t kind, std::uint64_t account, std::uint64_t call) {
    kelvor_event_t e{};
    e.size = sizeof e;
    e.kind = kind;
    e.account = account;
    e.call = call;
    callback(&e, box);
}

TEST_F(HostStack, AFailedAnswerRefusesTheCallAndLeavesNoneRegistered) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.rtpPortMin = 41100;
    o.rtpPortMax = 41199;
    make(o);
    auto alice = account();
    auto events = stack_->events();
    raiseEvent(callback_, box_, 3, alice->handle(), 12);
    const auto incoming = events.next(2s);
    ASSERT_TRUE(incoming);
    ASSERT_EQ(incoming->call, 12u);

    const std::size_t before = openSockets();
    fake_kelvor::on("kelvor_call_answer_media", [](const fake_kelvor::Call&) {
        return fake_kelvor::refuse(20, "no codec in common");
    });
    EXPECT_THROW(stack_->answerCall(*incoming, "127.0.0.1", 0, false, std::nullopt, false, false), KelvorError);
    EXPECT_EQ(stack_->callCount(), 0u);
    EXPECT_EQ(stack_->reservedPorts(), 0u);
    EXPECT_EQ(openSockets(), before);
    const auto made = fake_kelvor::made();
    const bool refused = std::any_of(made.begin(), made.end(), [](const fake_kelvor::Call& c) {
        return c.name == "kelvor_call_reject" && c.args.at(1) == fake_kelvor::num(12);
    });
    EXPECT_TRUE(refused);
}

TEST_F(HostStack, AnAnswerThatFindsTheStackHeldIsMadeAgainUntilItGoesIn) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    make(o);
    auto alice = account();
    auto events = stack_->events();
    raiseEvent(callback_, box_, 3, alice->handle(), 13);
    const auto incoming = events.next(2s);
    ASSERT_TRUE(incoming);
    int attempts = 0;
    fake_kelvor::on("kelvor_call_answer_media", [&](const fake_kelvor::Call&) -> std::uint32_t {
        if (++attempts <= 2) return fake_kelvor::refuse(6, "held by another thread");
        return 0;
    });
    auto call = stack_->answerCall(*incoming, "127.0.0.1", 0, false, std::nullopt, false, false);
    ASSERT_TRUE(call);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(stack_->callCount(), 1u);
    EXPECT_EQ(fake_kelvor::count("kelvor_call_reject"), 0u);
    call->close();
}

TEST_F(HostStack, ASecondCloseLeavesAnotherCallsSocketAndPortAlone) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.rtpPortMin = 41200;
    o.rtpPortMax = 41203;  // two pairs
    make(o);
    auto alice = account();
    std::uint64_t next = 20;
    fake_kelvor::on("kelvor_call_place", [&](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(3) = ++next;
        return 0u;
    });
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@192.0.2.1";
    p.mediaHost = "127.0.0.1";
    auto first = stack_->placeCall(alice, p);
    first->close();
    auto second = stack_->placeCall(alice, p);
    auto third = stack_->placeCall(alice, p);
    first->close();
    EXPECT_EQ(stack_->reservedPorts(), 2u);
    EXPECT_EQ(stack_->callCount(), 2u);
    EXPECT_EQ(fake_kelvor::count("kelvor_call_hangup"), 1u);
    // Both live calls still own working sockets.
    for (auto& call : {second, third}) {
        Kelvor::UDPSocket probe("127.0.0.1", 0);
        const std::uint8_t byte = 1;
        EXPECT_TRUE(probe.send({&byte, 1}, call->mediaAddress()));
    }
    EXPECT_THROW(stack_->placeCall(alice, p), KelvorError);  // the range is full
    EXPECT_EQ(stack_->reservedPorts(), 2u);
}

TEST_F(HostStack, MovingMediaGivesTheOldPortPairBack) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.rtpPortMin = 41300;
    o.rtpPortMax = 41303;
    make(o);
    auto alice = account();
    fake_kelvor::on("kelvor_call_place", [&](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(3) = 30;
        return 0u;
    });
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@192.0.2.1";
    p.mediaHost = "127.0.0.1";
    auto call = stack_->placeCall(alice, p);
    auto events = call->events();
    raiseEvent(callback_, box_, 21, alice->handle(), 30);  // media started
    ASSERT_TRUE(events.next(2s));
    // Each move takes a pair and gives the old one back, so a range of two pairs allows any
    // number of moves.
    for (int i = 0; i < 5; ++i) {
        const std::string before = call->mediaAddress();
        call->moveMedia("127.0.0.1", 0);
        EXPECT_NE(call->mediaAddress(), before);
        EXPECT_EQ(stack_->reservedPorts(), 1u);
    }
    // A refused move keeps the old socket and gives the new one back.
    fake_kelvor::on("kelvor_call_media_readdress", [](const fake_kelvor::Call&) {
        return fake_kelvor::refuse(9, "the call is not up");
    });
    const std::string kept = call->mediaAddress();
    EXPECT_THROW(call->moveMedia("127.0.0.1", 0), KelvorError);
    EXPECT_EQ(call->mediaAddress(), kept);
    EXPECT_EQ(stack_->reservedPorts(), 1u);
}

// The engine raises events from the loop's poll, outside its lock: a quick answer's can come
// while placeCall is still inside the engine's place (its log lines go out after the lock),
// before the stack has the call's handle. Each reaches the call, in the order raised and
// before any later one, and the call is driven from the loop's thread only: its media is
// taken there, never on the placing thread while the loop goes on.
TEST_F(HostStack, EventsOfACallRaisedWhileItIsPlacedReachItInOrderOnTheLoopsThread) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    make(o);
    auto alice = account();

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint32_t> queued;  // kinds the loop's next poll raises for call 30
    std::size_t raised = 0;
    bool holdAfterRaising = false;  // the poll then waits for `released`
    bool held = false;
    bool released = false;
    std::thread::id loop;
    std::thread::id mediaTaken;
    const auto release = [&] {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    };
    // The loop stops before what its scripts use goes, whatever way the test ends.
    struct Stopping {
        std::function<void()> stop;
        ~Stopping() { stop(); }
    } stopping{[&] {
        release();
        stack_->close();
    }};
    fake_kelvor::on("kelvor_stack_poll", [&](const fake_kelvor::Call&) {
        std::vector<std::uint32_t> kinds;
        bool hold = false;
        {
            std::lock_guard guard(lock);
            loop = std::this_thread::get_id();
            kinds.swap(queued);
            hold = holdAfterRaising && !kinds.empty();
        }
        for (const std::uint32_t kind : kinds) raiseEvent(callback_, box_, kind, alice->handle(), 30);
        std::unique_lock guard(lock);
        raised += kinds.size();
        held = hold;
        changed.notify_all();
        if (hold) changed.wait_for(guard, 5s, [&] { return released; });
        held = false;
        return 0u;
    });
    fake_kelvor::on("kelvor_call_place", [&](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(3) = 30;
        // Progress, the answer and media: the loop raises them before the place returns, and
        // then stays in that turn while the call registers.
        std::unique_lock guard(lock);
        queued = {4, 6, 21};
        holdAfterRaising = true;
        guard.unlock();
        stack_->wake();
        guard.lock();
        changed.wait_for(guard, 5s, [&] { return raised == 3 && held; });
        return 0u;
    });
    fake_kelvor::on("kelvor_call_media", [&](const fake_kelvor::Call& call) {
        {
            std::lock_guard guard(lock);
            mediaTaken = std::this_thread::get_id();
        }
        *call.out<std::uint64_t>(2) = 77;
        return 0u;
    });

    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@192.0.2.1";
    p.mediaHost = "127.0.0.1";
    auto call = stack_->placeCall(alice, p);
    auto events = call->events();
    {
        std::lock_guard guard(lock);
        queued = {22};  // a later event: media changed
        holdAfterRaising = false;
    }
    release();
    stack_->wake();

    std::vector<KelvorEventKind> seen;
    while (seen.size() < 4) {
        const auto event = events.next(2s);
        if (!event) break;
        if (event->kind) seen.push_back(*event->kind);
    }
    const std::vector<KelvorEventKind> expected{KelvorEventKind::callProgress, KelvorEventKind::callConfirmed,
                                                KelvorEventKind::mediaStarted, KelvorEventKind::mediaChanged};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(call->mediaStarted());
    std::lock_guard guard(lock);
    EXPECT_NE(loop, std::thread::id());
    EXPECT_EQ(mediaTaken, loop) << "the call's media was taken off the loop's thread";
}

TEST_F(HostStack, RebindReplacesTheContactsHostOnlyWhereItIsTheWholeHost) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    make(o);
    struct Case {
        const char* contact;
        const char* previous;
        const char* expected;
    };
    const Case cases[] = {
        {"sip:alice@10.0.0.12:5060", "10.0.0.1", "sip:alice@10.0.0.12:5060"},
        {"sip:alice@10.0.0.1:5060", "10.0.0.1", "sip:alice@192.0.2.9:5060"},
        {"<sip:alice@10.0.0.1;transport=udp>", "10.0.0.1", "<sip:alice@192.0.2.9;transport=udp>"},
        {"sip:alice@110.0.0.1:5060", "10.0.0.1", "sip:alice@110.0.0.1:5060"},
        {"sip:10.0.0.1@10.0.0.1", "10.0.0.1", "sip:192.0.2.9@192.0.2.9"},
    };
    std::uint64_t next = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contact);
        fake_kelvor::on("kelvor_account_add", [&](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = ++next;
            return 0u;
        });
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@192.0.2.1";
        a.registrarAddress = "192.0.2.1:5060";
        a.contact = c.contact;
        auto account = stack_->addAccount(a);
        std::string sent;
        fake_kelvor::on("kelvor_account_rebind", [&](const fake_kelvor::Call& call) {
            sent = *call.args.at(4).bytes;
            return 0u;
        });
        account->rebind("192.0.2.9:5060", std::string(c.previous));
        EXPECT_EQ(sent, c.expected);
        EXPECT_EQ(account->contact(), c.expected);
    }
}

TEST_F(HostStack, AnEngineThatNeverRunsDryOfMessagesStillLetsTheLoopTurn) {
    Kelvor::UDPSocket listener("127.0.0.1", 0);
    const std::string to = listener.localAddress();
    // Every drain finds another message waiting: one turn takes a bounded number and the
    // loop goes back to the network and the engine's timers.
    fake_kelvor::on("kelvor_stack_poll_transmit", [to](const fake_kelvor::Call& call) {
        auto* t = call.out<kelvor_transmit_t>(1);
        std::memcpy(t->data, "OPTIONS", 7);
        t->len = 7;
        std::memcpy(t->destination, to.data(), to.size());
        t->destination_len = to.size();
        return 0u;
    });
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    make(o);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (fake_kelvor::count("kelvor_stack_poll") < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(fake_kelvor::count("kelvor_stack_poll"), 3u);
    EXPECT_LE(fake_kelvor::count("kelvor_stack_poll_transmit"),
              (fake_kelvor::count("kelvor_stack_poll") + 1) * KelvorStack::transmitsPerTurn);
    const auto first = listener.receive(100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "OPTIONS");
    EXPECT_EQ(first->from, stack_->bindAddress());
}

// The loop keeps its last destination parsed; each message still leaves for the one the
// engine named with it, as the engine moves between far ends, and a destination this socket
// cannot reach fails its transaction at once without holding up the messages after it.
TEST_F(HostStack, EachMessageLeavesForTheDestinationTheEngineNamedAsItChanges) {
    Kelvor::UDPSocket a("127.0.0.1", 0), b("127.0.0.1", 0);
    struct Message {
        std::string body, to;
    };
    const std::vector<Message> messages = {{"1", a.localAddress()}, {"2", a.localAddress()},
                                           {"3", b.localAddress()}, {"x", "[::1]:5060"},
                                           {"4", a.localAddress()}, {"y", "not an address"},
                                           {"5", b.localAddress()}, {"6", b.localAddress()}};
    std::atomic<std::size_t> next{0};
    fake_kelvor::on("kelvor_stack_poll_transmit", [&](const fake_kelvor::Call& call) {
        const std::size_t i = next.fetch_add(1);
        if (i >= messages.size()) return 0u;
        auto* t = call.out<kelvor_transmit_t>(1);
        std::memcpy(t->data, messages[i].body.data(), messages[i].body.size());
        t->len = messages[i].body.size();
        std::memcpy(t->destination, messages[i].to.data(), messages[i].to.size());
        t->destination_len = messages[i].to.size();
        return 0u;
    });
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    make(o);
    const auto receivedBy = [](Kelvor::UDPSocket& socket, std::size_t count) {
        std::string got;
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             got.size() < count && std::chrono::steady_clock::now() < until;) {
            if (auto d = socket.receive(100)) got += d->data;
            else std::this_thread::sleep_for(5ms);
        }
        return got;
    };
    EXPECT_EQ(receivedBy(a, 3), "124");
    EXPECT_EQ(receivedBy(b, 3), "356");
    // The IPv6 peer on an IPv4 socket is unreachable; text that is no address is dropped.
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_transport_failed"), 1u);
}

// A response that reaches the signalling socket while another thread holds the stack (an
// account or call operation) waits until the stack is free: it is not dropped, which would
// leave the transaction to retransmit and the far end to see a request it already answered.
TEST_F(HostStack, ADatagramReadWhileTheStackIsBusyGoesInOnceTheStackIsFree) {
    std::atomic<int> refused{0};
    std::atomic<int> taken{0};
    std::string received;
    std::mutex guard;
    fake_kelvor::on("kelvor_stack_receive_datagram", [&](const fake_kelvor::Call& call) {
        if (refused.load() < 20) {
            ++refused;
            return fake_kelvor::refuse(6, "this stack is in use by a call on another thread");
        }
        std::lock_guard lock(guard);
        received = call.args.at(2).bytes.value_or("");
        ++taken;
        return 0u;
    });
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    make(o);
    Kelvor::UDPSocket far("127.0.0.1", 0);
    const std::string response = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(far.send({reinterpret_cast<const std::uint8_t*>(response.data()), response.size()},
                         stack_->bindAddress()));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (taken.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(refused.load(), 20);
    ASSERT_EQ(taken.load(), 1);
    std::lock_guard lock(guard);
    EXPECT_EQ(received, response);
}

// A flood of datagrams the engine refuses (garbage from one address) is dropped datagram by
// datagram as the engine answers: no refusal is turned into an error carrying the engine's
// sentence, and the loop still takes the message that follows the flood.
TEST_F(HostStack, AFloodOfRefusedDatagramsIsDroppedWithoutReadingARefusalAndTheNextMessageGoesIn) {
    std::atomic<int> refused{0};
    std::atomic<int> taken{0};
    fake_kelvor::on("kelvor_stack_receive_datagram", [&](const fake_kelvor::Call& call) {
        if (call.args.at(2).bytes.value_or("").starts_with("OPTIONS")) {
            ++taken;
            return 0u;
        }
        ++refused;
        return fake_kelvor::refuse(1, "no SIP message starts this datagram");
    });
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    make(o);
    Kelvor::UDPSocket flood("127.0.0.1", 0);
    const std::uint8_t garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    // In bursts the socket's buffer holds, each read before the next, so every one reaches
    // the engine.
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int burst = 1; burst <= 20; ++burst) {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(flood.send(garbage, stack_->bindAddress()));
        while (refused.load() < burst * 100 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(refused.load(), 2000);
    const std::string options = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(options.data()), options.size());
    ASSERT_TRUE(flood.send(message, stack_->bindAddress()));
    while (taken.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(taken.load(), 1);
    EXPECT_EQ(fake_kelvor::count("kelvor_last_error_message"), 0u);
    // The loop goes on reading after the flood.
    ASSERT_TRUE(flood.send(message, stack_->bindAddress()));
    while (taken.load() == 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(taken.load(), 2);
}

// An idle stack's loop turns at the engine's deadlines, for a datagram and for a wake, and
// at no other time: the turns are counted over a stretch of idleness, not timed. A wake
// that meets a wait ending within the timer slack lets that wait end it; these waits are
// longer, so each wake is a turn at once.
TEST_F(HostStack, AnIdleLoopTurnsOnlyAtTheEnginesDeadlinesAndWhenWoken) {
    struct Case {
        const char* label;
        std::uint64_t deadlineMs;  // 0: the engine has none
        std::chrono::milliseconds idle;
        std::size_t most;  // polls over the idle stretch, at most
    };
    const Case cases[] = {
        {"no deadline", 0, 600ms, 1},
        {"a deadline every 250 ms", 250, 1000ms, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fake_kelvor::on("kelvor_stack_poll", [deadline = c.deadlineMs](const fake_kelvor::Call& call) {
            auto* r = call.out<kelvor_poll_result_t>(2);
            r->has_deadline = deadline != 0 ? 1 : 0;
            r->next_poll_in_ms = deadline;
            return 0u;
        });
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        make(o);
        auto polls = [] { return fake_kelvor::count("kelvor_stack_poll"); };
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (polls() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        // The turn that creation asked for is over once the drains after its poll ran.
        while (fake_kelvor::count("kelvor_stack_poll_farewell") == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        const std::size_t before = polls();
        std::this_thread::sleep_for(c.idle);
        EXPECT_LE(polls() - before, c.most);
        // A wake is a turn at once, deadline or none: long before the deadline would bring one.
        const std::size_t woken = polls();
        const auto wokenAt = std::chrono::steady_clock::now();
        stack_->wake();
        while (polls() == woken && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_GT(polls(), woken);
        EXPECT_LT(std::chrono::steady_clock::now() - wokenAt, 100ms);
        stack_->close();
        stack_.reset();
        fake_kelvor::reset();
        SetUp();
    }
}

TEST_F(HostStack, APlacedCallsRecordAndARedirectCarryWhatTheEngineReads) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    make(o);
    auto alice = account();
    struct Seen {
        std::optional<std::string> media, text, destination, codecs;
        std::uint32_t srtp = 9, ice = 9, trickle = 9, feedback = 9, focus = 9, follow = 9;
        bool headers = true;
        std::size_t size = 0;
    } seen;
    auto take = [](const char* p, std::size_t n) { return p ? std::optional(std::string(p, n)) : std::nullopt; };
    fake_kelvor::on("kelvor_call_place", [&](const fake_kelvor::Call& call) {
        const auto* c = call.out<kelvor_call_config_t>(2);
        seen = {take(c->media_address, c->media_address_len), take(c->text_address, c->text_address_len),
                take(c->destination, c->destination_len), take(c->codecs, c->codecs_len), c->srtp, c->ice,
                c->ice_trickle, c->feedback, c->focus, c->follow_redirects, c->headers != nullptr, c->size};
        *call.out<std::uint64_t>(3) = 60;
        return 0u;
    });
    KelvorStack::PlaceOptions plain;
    plain.target = "sip:bob@192.0.2.1";
    plain.mediaHost = "127.0.0.1";
    auto first = stack_->placeCall(alice, plain);
    EXPECT_EQ(seen.size, sizeof(kelvor_call_config_t));
    EXPECT_EQ(seen.media, first->mediaAddress());
    EXPECT_EQ(seen.text, std::nullopt);
    EXPECT_EQ(seen.destination, std::nullopt);
    EXPECT_EQ(seen.codecs, std::nullopt);
    for (std::uint32_t policy : {seen.srtp, seen.ice, seen.trickle, seen.feedback, seen.focus, seen.follow}) {
        EXPECT_EQ(policy, 0u);
    }
    EXPECT_FALSE(seen.headers);
    first->close();

    KelvorStack::PlaceOptions full = plain;
    full.destination = "192.0.2.1:5080";
    full.codecs = "PCMA";
    full.text = true;
    full.srtp = KelvorSrtp::required;
    full.ice = KelvorIce::offered;
    full.iceTrickle = KelvorIceTrickle::half;
    full.feedback = full.focus = full.followRedirects = true;
    full.headers = {{"X-Case", "1"}};
    auto second = stack_->placeCall(alice, full);
    EXPECT_EQ(seen.destination, "192.0.2.1:5080");
    EXPECT_EQ(seen.codecs, "PCMA");
    ASSERT_TRUE(seen.text);
    EXPECT_TRUE(seen.text->starts_with("127.0.0.1:"));
    EXPECT_NE(*seen.text, second->mediaAddress());
    EXPECT_EQ(seen.srtp, 3u);
    EXPECT_EQ(seen.ice, 2u);
    EXPECT_EQ(seen.trickle, 2u);
    EXPECT_EQ(seen.feedback + seen.focus + seen.follow, 3u);
    EXPECT_TRUE(seen.headers);

    std::string targets;
    std::optional<std::string> reason;
    fake_kelvor::on("kelvor_call_redirect", [&](const fake_kelvor::Call& call) {
        targets = *call.args.at(3).bytes;
        reason = call.args.at(4).bytes;
        EXPECT_EQ(call.args.at(4).number, 0u);
        return 0u;
    });
    const std::string to[] = {"sip:a@192.0.2.2", "sip:b@192.0.2.3"};
    stack_->redirect(60, to, 302, std::nullopt);
    EXPECT_EQ(targets, "sip:a@192.0.2.2,sip:b@192.0.2.3");
}

}  // namespace host_fake_test
