// TURN links against the peers fixture's coturn: a media socket the host maps gets its public
// address by STUN over UDP and a relay allocated over a TCP or TLS link the host opened for
// it (TLS checked against the run's own test certificate), and a link whose certificate names
// another server never carries an allocation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "binding/stack/stack.hpp"
#include "binding/stack/udp_socket.hpp"
#include "host_events.hpp"

namespace host_turn_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using host_interop::awaitEvent;

struct Row {
    const char* name;
    KelvorTransport over;
    const char* address;
    const char* serverName;
    bool allocates;
};

class HostTurn : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        const char* run = peersRun();
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: this runs through ctest's peers fixture";
        if (!std::filesystem::exists(std::filesystem::path(run) / "turnserver.child"))
            GTEST_SKIP() << "the peers fixture runs no coturn (Debian package coturn)";
    }
    void TearDown() override {
        if (stack) {
            if (media) stack->giveBackMediaSocket(*media);
            stack->close();
        }
    }
    std::shared_ptr<KelvorStack> stack;
    std::unique_ptr<Kelvor::UDPSocket> media;
};

TEST_P(HostTurn, AMappedMediaSocketGetsARelayOverItsOwnLink) {
    const Row& row = GetParam();
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.stunServer = "127.0.0.1:23478";
    TurnServer turn;
    turn.address = row.address;
    turn.username = "turnuser";
    turn.password = "turnpass";
    turn.transport = row.over;
    if (row.serverName) turn.serverName = row.serverName;
    turn.trust = TLSTrust::onlyAuthority(fileBytes(std::string(peersRun()) + "/tls/server.crt"));
    o.turn = turn;
    stack = KelvorStack::create(o);
    auto events = stack->events();

    media = stack->openMediaSocket("127.0.0.1", 0);
    const std::string local = media->localAddress();
    const auto before = Clock::now();
    const auto mapped = stack->mapMediaSocket(*media);
    // On loopback coturn sees the socket where it is bound.
    EXPECT_EQ(mapped, local);
    const auto relay = awaitEvent(
        events, [&](const KelvorEvent& e) { return e.kind == KelvorEventKind::natRelay && e.relayData && e.relayData->local == local; },
        row.allocates ? 10s : 20s);
    ASSERT_TRUE(relay);
    if (row.allocates) {
        EXPECT_EQ(relay->relayData->outcome, KelvorNatRelay::allocated) << relay->relayData->reason.value_or("");
        ASSERT_TRUE(relay->relayData->relayed);
        EXPECT_EQ(relay->relayData->relayed->rfind("127.0.0.1:235", 0), 0u) << *relay->relayData->relayed;
        EXPECT_EQ(stack->turnLinkCount(), 1u);
        EXPECT_LT(Clock::now() - before, 10s);
    } else {
        EXPECT_EQ(relay->relayData->outcome, KelvorNatRelay::failed);
        EXPECT_EQ(stack->turnLinkCount(), 0u);
    }
    // Giving the socket back lets the relay and its link go.
    stack->giveBackMediaSocket(*media);
    media.reset();
    const auto until = Clock::now() + 5s;
    while (stack->turnLinkCount() != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stack->turnLinkCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, HostTurn,
                         ::testing::Values(Row{"Tcp", KelvorTransport::tcp, "127.0.0.1:23478", nullptr, true},
                                           Row{"Tls", KelvorTransport::tls, "127.0.0.1:25349", "localhost", true},
                                           Row{"TlsWrongName", KelvorTransport::tls, "127.0.0.1:25349",
                                               "wrong.example", false}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace host_turn_test
