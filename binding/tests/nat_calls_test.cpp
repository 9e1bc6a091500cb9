// Calls and the stack's NAT over the fake engine: a call's media socket is mapped (and given
// a relay) before its offer goes out; what the STUN or TURN server sends to the socket once
// the call's media reads it is the stack's first; what the stack polls out for the socket
// leaves from it or on its TURN link; the call's own TURN bytes go on that link and the
// link's bytes come back to the engine; giving the socket back lets the mapping go.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/c_interface.hpp"
#include "binding/c/error.hpp"
#include "binding/events/event_records.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/fake_kelvor.hpp"
#include "binding/tests/tls_peer.hpp"

namespace nat_calls_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tls_peer::Listener;

template <class Done>
bool await(Done done, std::chrono::milliseconds limit = 3s) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
}

std::vector<fake_kelvor::Call> madeNamed(std::string_view name) {
    std::vector<fake_kelvor::Call> out;
    for (auto& c : fake_kelvor::made()) {
        if (c.name == name) out.push_back(c);
    }
    return out;
}

// What one accepted connection reads next: its bytes, or "" once the link closed it.
std::string readFrom(int fd) {
    char buffer[256];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class NatCalls : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [this](const fake_kelvor::Call& call) {
            const auto* config = call.out<kelvor_stack_config_t>(0);
            callback_ = config->event_callback;
            box_ = config->event_user_data;
            audioCallback_ = config->audio_transmit_callback;
            audioBox_ = config->audio_transmit_user_data;
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        fake_kelvor::on("kelvor_account_add", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = 5;
            return 0u;
        });
        fake_kelvor::on("kelvor_call_place", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(3) = 30;
            return 0u;
        });
        fake_kelvor::on("kelvor_call_media", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = 77;
            return 0u;
        });
        fake_kelvor::on("kelvor_media_info", [](const fake_kelvor::Call& call) {
            auto* info = call.out<kelvor_media_info_t>(1);
            info->sample_rate = 8000;
            info->frame_samples = 160;
            info->frame_ms = 20;
            return 0u;
        });
        fake_kelvor::on("kelvor_stack_turn_receive", [this](const fake_kelvor::Call& call) {
            std::lock_guard lock(mutex_);
            turnReceived_ += *call.args[2].bytes;
            return 0u;
        });
    }
    void TearDown() override {
        if (stack_) stack_->close();
        fake_kelvor::reset();
    }

    void make(std::optional<std::string> stun, std::optional<TurnServer> turn,
              KelvorStackOptions::Audio audio = KelvorStackOptions::Audio::application) {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.audio = audio;
        o.stunServer = std::move(stun);
        o.turn = std::move(turn);
        stack_ = KelvorStack::create(o);
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@192.0.2.1";
        a.registrarAddress = "192.0.2.1:5060";
        a.contact = "sip:alice@127.0.0.1:5060";
        alice_ = stack_->addAccount(a);
    }
    // A stack whose TURN server is `server` over TCP, whose calls' sockets the engine maps and
    // relays at once.
    void makeRelayed(const std::string& server,
                     KelvorStackOptions::Audio audio = KelvorStackOptions::Audio::application) {
        TurnServer turn;
        turn.address = server;
        turn.username = "u";
        turn.password = "p";
        turn.transport = KelvorTransport::tcp;
        make("192.0.2.8:3478", turn, audio);
        fake_kelvor::on("kelvor_stack_nat_map", [this](const fake_kelvor::Call& call) {
            mapping(*call.args[1].bytes, 1, "198.51.100.4:40000");
            relay(*call.args[1].bytes);
            return 0u;
        });
    }
    std::shared_ptr<Kelvor::Call> place() {
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@192.0.2.1";
        p.mediaHost = "127.0.0.1";
        return stack_->placeCall(alice_, p);
    }
    void deliver(std::uint32_t kind, const void* arm, std::size_t size, std::uint64_t call = 0) {
        kelvor_event_t e;
        std::memset(static_cast<void*>(&e), 0, sizeof e);
        e.size = sizeof e;
        e.stack = 41;
        e.kind = kind;
        e.call = call;
        std::memcpy(e.payload.bytes, arm, size);
        callback_(&e, box_);
    }
    void mapping(const std::string& local, std::uint32_t how, const std::string& seen) {
        KelvorRecords::nat_event n{how, 0, 0, 0, local.data(), local.size(), seen.data(), seen.size(), nullptr, 0};
        deliver(39, &n, sizeof n);
    }
    void relay(const std::string& local) {
        const std::string relayed = "203.0.113.9:50000";
        KelvorRecords::nat_relay_event r{1, 0, local.data(), local.size(), relayed.data(), relayed.size(),
                                         nullptr, 0, nullptr, 0};
        deliver(40, &r, sizeof r);
    }
    void askLink(std::uint32_t state, const std::string& local, const std::string& server) {
        KelvorRecords::turn_stream_event t{state, 2, local.data(), local.size(), server.data(), server.size()};
        deliver(42, &t, sizeof t);
    }
    std::shared_ptr<Kelvor::Media> started(Kelvor::Call& call) {
        kelvor_event_t e{};
        e.size = sizeof e;
        e.kind = 21;
        e.call = call.handle();
        callback_(&e, box_);
        return call.media();
    }
    // The next poll of the stack's STUN queue hands out `bytes` from `source` to `destination`.
    void queueStun(std::string bytes, std::string source, std::string destination, std::uint32_t protocol) {
        fake_kelvor::on("kelvor_stack_poll_stun",
                        [bytes, source, destination, protocol, done = std::make_shared<std::atomic<bool>>(false)](
                            const fake_kelvor::Call& call) -> std::uint32_t {
                            if (done->exchange(true)) return 0;
                            auto* t = call.out<kelvor_transmit_t>(1);
                            std::memcpy(t->data, bytes.data(), bytes.size());
                            t->len = bytes.size();
                            std::memcpy(t->destination, destination.data(), destination.size());
                            t->destination_len = destination.size();
                            std::memcpy(t->source, source.data(), source.size());
                            t->source_len = source.size();
                            t->protocol = protocol;
                            return 0;
                        });
        // The engine queues under a call or at a deadline, either of which turns the loop.
        stack_->wake();
    }
    std::string turnReceived() {
        std::lock_guard lock(mutex_);
        return turnReceived_;
    }

    KelvorEventCallback callback_ = nullptr;
    void* box_ = nullptr;
    KelvorAudioTransmitCallback audioCallback_ = nullptr;
    void* audioBox_ = nullptr;
    std::shared_ptr<KelvorStack> stack_;
    std::shared_ptr<Kelvor::Account> alice_;
    std::mutex mutex_;
    std::string turnReceived_;
};

// The offer goes out only once the socket's mapping has settled, and with a TURN server
// its relay too; an unanswered mapping settles it as well, with no public address.
TEST_F(NatCalls, APlacedCallsOfferWaitsForItsSocketsMappingAndRelay) {
    struct Row {
        const char* name;
        bool turn;
        std::uint32_t mapping;  // 1 learned, 3 unanswered
        bool relays;
    };
    const Row rows[] = {
        {"learned", false, 1, false},
        {"unanswered", false, 3, false},
        {"learned and relayed", true, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<TurnServer> turn;
        if (row.turn) {
            turn = TurnServer{};
            turn->address = "192.0.2.9:3478";
            turn->username = "u";
            turn->password = "p";
        }
        make("192.0.2.8:3478", turn);
        std::atomic<bool> settled{false};
        std::atomic<bool> placedSettled{false};
        std::thread answers;
        fake_kelvor::on("kelvor_stack_nat_map", [&](const fake_kelvor::Call& call) {
            const std::string local = *call.args[1].bytes;
            answers = std::thread([&, local] {
                std::this_thread::sleep_for(150ms);
                // Settled just before the event that settles it, which may place at once.
                if (!row.relays) settled = true;
                mapping(local, row.mapping, row.mapping == 1 ? "198.51.100.4:40000" : "");
                if (row.relays) {
                    std::this_thread::sleep_for(150ms);
                    EXPECT_EQ(fake_kelvor::count("kelvor_call_place"), 0u) << "placed on the mapping alone";
                    settled = true;
                    relay(local);
                }
            });
            return 0u;
        });
        fake_kelvor::on("kelvor_call_place", [&](const fake_kelvor::Call& call) {
            placedSettled = settled.load();
            *call.out<std::uint64_t>(3) = 30;
            return 0u;
        });
        const auto before = Clock::now();
        auto call = place();
        answers.join();
        EXPECT_TRUE(placedSettled);
        EXPECT_LT(Clock::now() - before, 3s);
        const auto maps = madeNamed("kelvor_stack_nat_map");
        ASSERT_EQ(maps.size(), 1u);
        EXPECT_EQ(*maps[0].args[1].bytes, call->mediaAddress());
        call->close();
        stack_->close();
        stack_.reset();
        fake_kelvor::reset();
        SetUp();
    }
}

TEST_F(NatCalls, ARefusedMappingGivesTheSocketBackAndPlacesNothing) {
    make("192.0.2.8:3478", std::nullopt);
    std::string local;
    fake_kelvor::on("kelvor_stack_nat_map", [&](const fake_kelvor::Call& call) {
        local = *call.args[1].bytes;
        return fake_kelvor::refuse(9, "this stack asks no STUN server");
    });
    EXPECT_THROW(place(), KelvorError);
    EXPECT_EQ(fake_kelvor::count("kelvor_call_place"), 0u);
    ASSERT_FALSE(local.empty());
    // Free once the loop's wait on the closed socket ends, within one turn.
    EXPECT_TRUE(await([&] {
        try {
            Kelvor::UDPSocket("127.0.0.1", Kelvor::UDPSocket::parse(local).port);
            return true;
        } catch (const KelvorBindingError&) {
            return false;
        }
    }, 1s));
}

// Once the call's media reads the socket, what the STUN server sends to it is offered to
// the stack first; what the stack does not take, and anything from elsewhere, is the call's.
// What the stack polls out for the socket still leaves from it, and giving it back unmaps it.
TEST_F(NatCalls, ATakenSocketsNatTrafficStillCrossesTheStack) {
    Kelvor::UDPSocket server("127.0.0.1", 0);
    Kelvor::UDPSocket peer("127.0.0.1", 0);
    make(server.localAddress(), std::nullopt);
    fake_kelvor::on("kelvor_stack_nat_map", [&](const fake_kelvor::Call& call) {
        mapping(*call.args[1].bytes, 1, "198.51.100.4:40000");
        return 0u;
    });
    std::atomic<bool> stackTakes{true};
    fake_kelvor::on("kelvor_stack_receive_stun", [&](const fake_kelvor::Call&) {
        return stackTakes ? 0u : fake_kelvor::refuse(1, "not an answer from the STUN or TURN server");
    });
    auto call = place();
    auto media = started(*call);
    ASSERT_TRUE(media);
    const std::string local = call->mediaAddress();

    const std::uint8_t answer[] = {0x01, 0x01, 0x00, 0x00};
    ASSERT_TRUE(server.send(answer, local));
    ASSERT_TRUE(await([] { return fake_kelvor::count("kelvor_stack_receive_stun") == 1; }));
    const auto offered = madeNamed("kelvor_stack_receive_stun")[0];
    EXPECT_EQ(*offered.args[1].bytes, std::string(reinterpret_cast<const char*>(answer), sizeof answer));
    EXPECT_EQ(*offered.args[2].bytes, server.localAddress());
    EXPECT_EQ(*offered.args[3].bytes, local);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fake_kelvor::count("kelvor_media_receive"), 0u);

    stackTakes = false;
    ASSERT_TRUE(server.send(answer, local));
    EXPECT_TRUE(await([] { return fake_kelvor::count("kelvor_media_receive") == 1; }));
    const std::uint8_t rtp[] = {0x80, 0x00, 0x00, 0x01};
    ASSERT_TRUE(peer.send(rtp, local));
    EXPECT_TRUE(await([] { return fake_kelvor::count("kelvor_media_receive") == 2; }));
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_receive_stun"), 2u);
    EXPECT_EQ(media->remoteAddress(), peer.localAddress());

    // A refresh the engine queues for the socket leaves from it.
    queueStun("REFRESH", local, server.localAddress(), 1);
    pollfd entry{server.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    const auto got = server.receive(100);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "REFRESH");
    EXPECT_EQ(got->from, local);

    call->close();
    const auto unmaps = madeNamed("kelvor_stack_nat_unmap");
    ASSERT_EQ(unmaps.size(), 1u);
    EXPECT_EQ(*unmaps[0].args[1].bytes, local);
}

// With a TURN server over TCP the call's relayed media rides its socket's link: what the
// media loop and the stack's STUN queue give for the link goes on it, what the link brings
// goes back to the engine under the socket's name, and its loss is reported once.
TEST_F(NatCalls, ACallsRelayedBytesRideItsSocketsTurnLinkBothWays) {
    Listener turnServer;
    TurnServer turn;
    turn.address = turnServer.address();
    turn.username = "u";
    turn.password = "p";
    turn.transport = KelvorTransport::tcp;
    make("192.0.2.8:3478", turn);
    std::atomic<int> connected{0};
    std::atomic<int> closedReports{0};
    fake_kelvor::on("kelvor_stack_turn_connected", [&](const fake_kelvor::Call&) {
        ++connected;
        return 0u;
    });
    fake_kelvor::on("kelvor_stack_turn_closed", [&](const fake_kelvor::Call&) {
        ++closedReports;
        return 0u;
    });
    // The engine asks for the socket's link when it is mapped, and the relay follows once
    // the link is up.
    fake_kelvor::on("kelvor_stack_nat_map", [&](const fake_kelvor::Call& call) {
        const std::string local = *call.args[1].bytes;
        mapping(local, 1, local);
        askLink(1, local, turnServer.address());
        return 0u;
    });
    std::thread relays([&] {
        (void)await([&] { return connected.load() == 1; });
        for (auto& c : madeNamed("kelvor_stack_nat_map")) relay(*c.args[1].bytes);
    });
    auto call = place();
    relays.join();
    const std::string local = call->mediaAddress();
    const int link = turnServer.accept();
    ASSERT_GE(link, 0);
    ASSERT_EQ(connected.load(), 1);

    std::atomic<int> polls{0};
    fake_kelvor::on("kelvor_media_poll_transmit", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        if (++polls > 1) return 0;
        auto* packet = c.out<kelvor_media_packet_t>(2);
        std::memcpy(packet->data, "RELAYED", 7);
        packet->len = 7;
        const std::string to = "198.51.100.7:5004";
        std::memcpy(packet->destination, to.data(), to.size());
        packet->destination_len = to.size();
        packet->protocol = 2;
        return 0;
    });
    auto media = started(*call);
    ASSERT_TRUE(media);
    EXPECT_EQ(readFrom(link), "RELAYED");
    queueStun("PERMIT", local, turnServer.address(), 2);
    EXPECT_EQ(readFrom(link), "PERMIT");

    ASSERT_EQ(::send(link, "FROMPEER", 8, MSG_NOSIGNAL), 8);
    EXPECT_TRUE(await([&] { return turnReceived() == "FROMPEER"; })) << turnReceived();
    const auto received = madeNamed("kelvor_stack_turn_receive");
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(*received[0].args[1].bytes, local);

    ::close(link);
    EXPECT_TRUE(await([&] { return closedReports.load() == 1; }));
    EXPECT_TRUE(await([&] { return stack_->turnLinkCount() == 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(closedReports.load(), 1);
}

// In device mode the engine's audio thread hands each encoded packet over: a datagram leaves
// from the call's media socket, TCP or TLS bytes go on the socket's TURN link.
TEST_F(NatCalls, TheAudioThreadsPacketsLeaveFromTheCallsSocketOrOnItsLink) {
    Listener turnServer;
    Kelvor::UDPSocket far("127.0.0.1", 0);
    makeRelayed(turnServer.address(), KelvorStackOptions::Audio::device);
    ASSERT_NE(audioCallback_, nullptr);
    auto call = place();
    const std::string local = call->mediaAddress();

    auto hand = [&](std::uint32_t protocol, std::string_view body, const std::string& to, std::uint64_t handle) {
        const std::string payload(body);
        kelvor_audio_transmit_t t{};
        t.size = sizeof t;
        t.call = handle;
        t.protocol = protocol;
        t.destination = to.data();
        t.destination_len = to.size();
        t.payload = reinterpret_cast<const std::uint8_t*>(payload.data());
        t.payload_len = payload.size();
        audioCallback_(&t, audioBox_);
    };
    hand(1, "AUDIO", far.localAddress(), call->handle());
    pollfd entry{far.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    const auto got = far.receive(100);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "AUDIO");
    EXPECT_EQ(got->from, local);
    hand(1, "NOBODY", far.localAddress(), 999);  // a call the stack does not know
    hand(2, "NOLINK", far.localAddress(), call->handle());  // no link yet: dropped, never a datagram
    EXPECT_EQ(::poll(&entry, 1, 100), 0);

    askLink(1, local, turnServer.address());
    const int link = turnServer.accept();
    ASSERT_GE(link, 0);
    ASSERT_TRUE(await([] { return fake_kelvor::count("kelvor_stack_turn_connected") == 1; }));
    hand(2, "OVERLINK", far.localAddress(), call->handle());
    EXPECT_EQ(readFrom(link), "OVERLINK");
    EXPECT_EQ(::poll(&entry, 1, 50), 0);
    ::close(link);
}

// The RTCP goodbyes the engine queues for ended calls leave on the loop's turns: from the
// call's media socket to the address they name, on the socket's TURN link for TCP or TLS,
// and nowhere for a call the stack does not know or one with no address and no media.
TEST_F(NatCalls, TheEnginesGoodbyesLeaveFromTheCallsSocketOrOnItsLink) {
    Listener turnServer;
    Kelvor::UDPSocket far("127.0.0.1", 0);
    makeRelayed(turnServer.address());
    auto call = place();
    const std::string local = call->mediaAddress();

    struct Goodbye {
        std::uint64_t call;
        std::uint32_t protocol;
        std::string body, to;
    };
    std::mutex lock;
    std::deque<Goodbye> queued;
    std::atomic<bool> buffersRight{true};
    fake_kelvor::on("kelvor_stack_poll_farewell", [&](const fake_kelvor::Call& c) {
        auto* packet = c.out<kelvor_media_packet_t>(2);
        if (packet->capacity != 1500 || packet->destination_capacity != 128) buffersRight = false;
        std::lock_guard guard(lock);
        packet->len = 0;
        if (queued.empty()) return 0u;
        const Goodbye g = std::move(queued.front());
        queued.pop_front();
        *c.out<std::uint64_t>(1) = g.call;
        std::memcpy(packet->data, g.body.data(), g.body.size());
        packet->len = g.body.size();
        std::memcpy(packet->destination, g.to.data(), g.to.size());
        packet->destination_len = g.to.size();
        packet->protocol = g.protocol;
        return 0u;
    });
    auto queue = [&](Goodbye g) {
        {
            std::lock_guard guard(lock);
            queued.push_back(std::move(g));
        }
        stack_->wake();  // as the call's end that queued it would
    };

    queue({call->handle(), 1, "BYE", far.localAddress()});
    pollfd entry{far.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    const auto got = far.receive(100);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "BYE");
    EXPECT_EQ(got->from, local);
    queue({999, 1, "NOBODY", far.localAddress()});      // a call the stack does not know
    queue({call->handle(), 1, "NOWHERE", ""});          // no address, and no media to ask
    queue({call->handle(), 2, "NOLINK", ""});           // no link yet: dropped, never a datagram
    EXPECT_EQ(::poll(&entry, 1, 300), 0);

    askLink(1, local, turnServer.address());
    const int link = turnServer.accept();
    ASSERT_GE(link, 0);
    ASSERT_TRUE(await([] { return fake_kelvor::count("kelvor_stack_turn_connected") == 1; }));
    queue({call->handle(), 2, "OVERLINK", ""});
    EXPECT_EQ(readFrom(link), "OVERLINK");
    EXPECT_EQ(::poll(&entry, 1, 50), 0);
    EXPECT_TRUE(buffersRight);
    ::close(link);
}

}  // namespace nat_calls_test
