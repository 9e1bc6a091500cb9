// The full agent's TURN relays: a relay lent by the media socket becomes a
// relayed candidate, its pairs wait for their permission, checks and media pass
// through the server when the direct path is blocked, and the branches of a call
// share one allocation that only the last of them deletes. The TURN server is a
// small in-memory one on the network of ice_support.hpp.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ice_support.hpp"
#include "kelvor-nat/ice/agent.hpp"
#include "kelvor-nat/stun/address.hpp"
#include "kelvor-nat/turn/client.hpp"

namespace kelvor::nat::ice {
namespace {

using test::addr;
using test::host_candidate;
using test::kPwdA;
using test::kPwdB;
using test::Network;
using test::remote_ice;
using test::secs;
using Kind = IceEvent::Kind;

IceAgent make_agent(std::string_view ufrag, std::string_view pwd, IceRole role, std::uint64_t tie_breaker,
                    bool trickle = false) {
    IceConfig config;
    config.trickle = trickle;
    return *IceAgent::create(std::move(config), *Credentials::create(ufrag, pwd), role, tie_breaker);
}

// A TURN server without authentication: one allocation per client address,
// permissions by IP, channels, Send and Data indications, and Refresh.
class FakeTurn {
public:
    FakeTurn(Network& net, SocketAddr server) : net_(net), server_(server) {}

    const SocketAddr& server() const { return server_; }
    // Where the allocation of `client` relays from.
    SocketAddr relayed_for(const SocketAddr& client) const { return allocations_.at(client).relayed; }
    std::size_t deletions = 0;
    std::size_t permission_requests = 0;
    std::set<std::string> permitted_ips;  // across every allocation

    // Takes what the network addresses to the server or to a relayed address.
    bool take(const Transmit& t) {
        if (t.destination == server_) {
            from_client(t.source, t.bytes);
            return true;
        }
        for (auto& [client, a] : allocations_) {
            if (a.relayed != t.destination) continue;
            from_peer(client, a, t.source, t.bytes);
            return true;
        }
        return false;
    }

    // Allocate requests are refused with this code.
    std::optional<std::uint16_t> refuse_allocate;
    // Answers to Allocate requests wait until `answer_held`.
    bool hold_allocates = false;
    std::size_t allocate_requests = 0;
    std::size_t binding_requests = 0;
    void answer_held() {
        auto held = std::move(held_);
        held_.clear();
        for (auto& [client, bytes] : held) send(client, std::move(bytes));
    }

    // Over a TCP or TLS connection, what the server writes to this client goes here
    // instead of onto the network.
    std::function<void(const SocketAddr& client, std::vector<std::uint8_t> bytes)> stream_to;

    // A client made here, allocated already: what a media socket's relay looks like.
    turn::TurnClient allocated_client(const SocketAddr& local, Instant now, bool stream = false) {
        turn::TurnConfig config;
        config.stream = stream;
        turn::TurnClient c{config};
        test::IdSource ids(0x7A);
        while (c.transaction_ids_wanted() > 0) c.supply_transaction_id(ids.next());
        EXPECT_TRUE(c.allocate(now));
        while (auto out = c.poll_transmit()) {
            direct_ = true;
            from_client(local, *out);
            direct_ = false;
            for (auto& answer : answers_) c.handle_input(answer, now);
            answers_.clear();
        }
        EXPECT_TRUE(c.is_allocated());
        return c;
    }

private:
    struct Allocation {
        SocketAddr relayed;
        std::set<std::string> ips;
        std::map<std::uint16_t, SocketAddr> channels;
    };

    void send(const SocketAddr& to, std::vector<std::uint8_t> bytes) {
        if (direct_) {
            answers_.push_back(std::move(bytes));
            return;
        }
        if (stream_to) {
            stream_to(to, std::move(bytes));
            return;
        }
        net_.inject(Transmit{std::move(bytes), server_, to, RelayTransport::Udp});
    }

    void from_client(const SocketAddr& client, const std::vector<std::uint8_t>& bytes) {
        if (!bytes.empty() && bytes[0] >= 0x40 && bytes[0] <= 0x7F && bytes.size() >= 4) {
            auto it = allocations_.find(client);
            if (it == allocations_.end()) return;
            const std::uint16_t number = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
            const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
            auto ch = it->second.channels.find(number);
            if (ch == it->second.channels.end() || 4 + length > bytes.size()) return;
            net_.inject(Transmit{{bytes.begin() + 4, bytes.begin() + 4 + static_cast<long>(length)},
                                 it->second.relayed, ch->second, RelayTransport::Udp});
            return;
        }
        auto m = stun::Message::parse(bytes);
        if (!m) return;
        const auto id = m->transaction_id();
        auto peer_of = [&](const stun::Message& msg) -> std::optional<SocketAddr> {
            auto a = msg.locate(stun::attr::XorPeerAddress);
            if (!a) return std::nullopt;
            return stun::address::decode_xor(a->value, id);
        };
        if (m->message_class() == stun::Class::Indication && m->method() == stun::method::Send) {
            auto it = allocations_.find(client);
            auto peer = peer_of(*m);
            auto data = m->locate(stun::attr::Data);
            if (it == allocations_.end() || !peer || !data) return;
            if (!it->second.ips.contains(peer->ip.to_string())) return;
            net_.inject(Transmit{{data->value.begin(), data->value.end()}, it->second.relayed, *peer,
                                 RelayTransport::Udp});
            return;
        }
        if (m->message_class() != stun::Class::Request) return;
        if (m->method() == stun::method::Allocate) ++allocate_requests;
        if (m->method() == stun::method::Allocate && refuse_allocate) {
            stun::MessageBuilder refusal(stun::Class::Error, m->method(), id);
            (void)refusal.add_error_code(*refuse_allocate, "refused");
            (void)refusal.add_fingerprint();
            send(client, refusal.take());
            return;
        }
        stun::MessageBuilder b(stun::Class::Success, m->method(), id);
        switch (m->method()) {
        case stun::method::Binding:
            ++binding_requests;
            (void)b.add_xor_address(stun::attr::XorMappedAddress, client);
            break;
        case stun::method::Allocate: {
            Allocation& a = allocations_[client];
            a.relayed = SocketAddr{server_.ip, static_cast<std::uint16_t>(50000 + allocations_.size())};
            (void)b.add_xor_address(stun::attr::XorRelayedAddress, a.relayed);
            (void)b.add_xor_address(stun::attr::XorMappedAddress, client);
            (void)b.add(stun::attr::Lifetime, std::vector<std::uint8_t>{0, 0, 0x02, 0x58});
            break;
        }
        case stun::method::CreatePermission: {
            ++permission_requests;
            m->find_all(stun::attr::XorPeerAddress, [&](const stun::Attribute& a) {
                if (auto peer = stun::address::decode_xor(a.value, id)) {
                    allocations_[client].ips.insert(peer->ip.to_string());
                    permitted_ips.insert(peer->ip.to_string());
                }
            });
            break;
        }
        case stun::method::ChannelBind: {
            auto peer = peer_of(*m);
            auto n = m->locate(stun::attr::ChannelNumber);
            if (!peer || !n || n->value.size() < 2) return;
            Allocation& a = allocations_[client];
            a.channels[static_cast<std::uint16_t>((n->value[0] << 8) | n->value[1])] = *peer;
            a.ips.insert(peer->ip.to_string());
            break;
        }
        case stun::method::Refresh: {
            auto l = m->locate(stun::attr::Lifetime);
            const bool zero = l && l->value.size() == 4 && l->value[0] == 0 && l->value[1] == 0 && l->value[2] == 0 &&
                              l->value[3] == 0;
            if (zero) {
                ++deletions;
                allocations_.erase(client);
            }
            (void)b.add(stun::attr::Lifetime, zero ? std::vector<std::uint8_t>{0, 0, 0, 0}
                                                   : std::vector<std::uint8_t>{0, 0, 0x02, 0x58});
            break;
        }
        default: return;
        }
        (void)b.add_fingerprint();
        if (hold_allocates && m->method() == stun::method::Allocate) {
            held_.emplace_back(client, b.take());
            return;
        }
        send(client, b.take());
    }

    void from_peer(const SocketAddr& client, Allocation& a, const SocketAddr& peer,
                   const std::vector<std::uint8_t>& bytes) {
        if (!a.ips.contains(peer.ip.to_string())) return;
        for (const auto& [number, bound] : a.channels) {
            if (bound != peer) continue;
            std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number),
                                                static_cast<std::uint8_t>(bytes.size() >> 8),
                                                static_cast<std::uint8_t>(bytes.size())};
            framed.insert(framed.end(), bytes.begin(), bytes.end());
            while (framed.size() % 4 != 0) framed.push_back(0);
            send(client, std::move(framed));
            return;
        }
        stun::TransactionId id{};
        id.fill(0x5D);
        id[11] = static_cast<std::uint8_t>(++data_count_);
        stun::MessageBuilder b(stun::Class::Indication, stun::method::Data, id);
        (void)b.add_xor_address(stun::attr::XorPeerAddress, peer);
        (void)b.add(stun::attr::Data, bytes);
        (void)b.add_fingerprint();
        send(client, b.take());
    }

    Network& net_;
    SocketAddr server_;
    std::map<SocketAddr, Allocation, bool (*)(const SocketAddr&, const SocketAddr&)> allocations_{
        [](const SocketAddr& x, const SocketAddr& y) { return x.ip.to_string() + ":" + std::to_string(x.port) <
                                                              y.ip.to_string() + ":" + std::to_string(y.port); }};
    bool direct_ = false;
    std::vector<std::vector<std::uint8_t>> answers_;
    std::vector<std::pair<SocketAddr, std::vector<std::uint8_t>>> held_;
    std::uint8_t data_count_ = 0;
};

struct Relayed : ::testing::Test {
    Network net;
    FakeTurn turn{net, addr("203.0.113.1", 3478)};
    SocketAddr host_a = addr("192.0.2.1", 5000);
    SocketAddr host_b = addr("198.51.100.2", 6000);
    std::optional<IceAgent> a;
    std::optional<IceAgent> b;
    std::size_t ai = 0, bi = 0;

    void SetUp() override {
        net.service = [this](const Transmit& t) { return turn.take(t); };
    }
    void start(bool trickle = false) {
        a.emplace(make_agent("alice", kPwdA, IceRole::Controlling, 20, trickle));
        b.emplace(make_agent("bobby", kPwdB, IceRole::Controlled, 10, trickle));
        ai = net.add(*a, {host_a});
        bi = net.add(*b, {host_b});
        ASSERT_TRUE(a->add_stream({{1, host_a}}));
        ASSERT_TRUE(b->add_stream({{1, host_b}}));
        ASSERT_TRUE(a->gather(net.now));
        ASSERT_TRUE(b->gather(net.now));
    }
    full::shared::SharedRelay lend(const SocketAddr& local) {
        return full::shared::SharedRelay(turn.allocated_client(local, net.now), turn.server(), RelayTransport::Udp);
    }
    RemoteIce describe(const IceAgent& x) {
        return remote_ice(x.local_credentials().ufrag(), x.local_credentials().pwd(), x.local_candidates(0));
    }
    void exchange() {
        ASSERT_TRUE(a->set_remote(0, describe(*b), net.now));
        ASSERT_TRUE(b->set_remote(0, describe(*a), net.now));
    }
    bool both_selected() {
        return net.has_event(ai, Kind::Completed) && net.has_event(bi, Kind::Completed);
    }
    void TearDown() override { EXPECT_EQ(net.stalls, 0u); }
};

// With the hosts unable to reach each other, the relay pair is the one that
// passes, and media crosses the relay both ways with its bytes intact.
TEST_F(Relayed, DirectPathBlockedSelectsTheRelayPairAndMediaFlows) {
    start();
    ASSERT_TRUE(a->add_shared_relay(0, 1, host_a, lend(host_a), net.now));
    const SocketAddr relayed = turn.relayed_for(host_a);
    std::size_t checks_before_permission = 0;
    net.filter = [&](Transmit& t) {
        const bool direct = (t.source == host_a && t.destination == host_b) ||
                            (t.source == host_b && t.destination == host_a);
        if (t.source == relayed && turn.permitted_ips.empty()) ++checks_before_permission;
        return !direct;
    };
    std::vector<CandidateType> kinds;
    for (const Candidate& c : a->local_candidates(0)) kinds.push_back(c.kind);
    EXPECT_EQ(kinds, (std::vector<CandidateType>{CandidateType::Host, CandidateType::Relayed}));
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(30)));
    EXPECT_EQ(checks_before_permission, 0u);
    EXPECT_EQ(turn.permitted_ips, (std::set<std::string>{"198.51.100.2"}));

    auto pa = a->selected_pair(0, 1);
    auto pb = b->selected_pair(0, 1);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->local, relayed);
    EXPECT_EQ(pa->local_type, CandidateType::Relayed);
    EXPECT_EQ(pa->remote, host_b);
    EXPECT_EQ(pb->remote, relayed);
    ASSERT_EQ(a->relay_report().size(), 1u);
    EXPECT_EQ(a->relay_report()[0].outcome, report::RelayOutcome::Selected);

    const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0xAB, 0xCD, 0xEF};
    // Several packets each way: the first go as Send indications, later ones on the
    // channel bound for the selected peer.
    for (int round = 0; round < 3; ++round) {
        net.media.clear();
        std::vector<std::uint8_t> out;
        auto path = a->send(0, 1, rtp, out, net.now);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->source, host_a);
        EXPECT_EQ(path->destination, turn.server());
        net.inject(Transmit{out, path->source, path->destination, path->transport});
        out.clear();
        auto back = b->send(0, 1, rtp, out, net.now);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->destination, relayed);
        net.inject(Transmit{out, back->source, back->destination, back->transport});
        ASSERT_EQ(net.media.size(), 2u) << "round " << round;
        EXPECT_EQ(net.media[0].to, bi);
        EXPECT_EQ(net.media[0].source, relayed);
        EXPECT_EQ(net.media[0].bytes, rtp);
        EXPECT_EQ(net.media[1].to, ai);
        net.pump();
        net.run_for(Duration::from_millis(200));
    }
    EXPECT_EQ(a->dropped_media(), 0u);
}

// The payload a relayed datagram delivers is the peer's bytes, not the TURN framing.
TEST_F(Relayed, RelayedMediaArrivesUnwrapped) {
    start();
    ASSERT_TRUE(a->add_shared_relay(0, 1, host_a, lend(host_a), net.now));
    net.filter = [&](Transmit& t) { return !(t.source == host_a && t.destination == host_b) &&
                                          !(t.source == host_b && t.destination == host_a); };
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(30)));
    const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3};
    std::vector<std::uint8_t> out;
    auto back = b->send(0, 1, rtp, out, net.now);
    ASSERT_TRUE(back);
    // Played by hand so the arrival's payload can be read.
    std::optional<std::vector<std::uint8_t>> seen;
    net.service = [&](const Transmit& t) {
        if (t.destination == host_a && t.source == turn.server()) {
            auto arrival = a->handle_datagram(host_a, t.source, t.bytes, net.now);
            if (arrival.kind == Arrival::Kind::Media) seen.emplace(arrival.payload.begin(), arrival.payload.end());
            return true;
        }
        return turn.take(t);
    };
    net.inject(Transmit{out, back->source, back->destination, back->transport});
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, rtp);
}

// Lending refuses what cannot be a relayed candidate here, and a relayed address
// that is a host address gives none.
TEST_F(Relayed, LendingRefusals) {
    start(true);
    EXPECT_EQ(a->add_shared_relay(0, 1, addr("192.0.2.99", 1), lend(host_a), net.now).error(), IceError::UnknownBase);
    EXPECT_EQ(a->add_shared_relay(3, 1, host_a, lend(host_a), net.now).error(), IceError::UnknownStream);
    turn::TurnClient fresh{turn::TurnConfig{}};
    EXPECT_EQ(a->add_shared_relay(0, 1, host_a, full::shared::SharedRelay(std::move(fresh), turn.server(),
                                                                          RelayTransport::Udp),
                                  net.now)
                  .error(),
              IceError::NotAllocated);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(a->add_shared_relay(0, 1, host_a, lend(host_a), net.now)) << i;
    EXPECT_EQ(a->add_shared_relay(0, 1, host_a, lend(host_a), net.now).error(), IceError::TooMany);
    // No trickle, and the peer described: too late for new candidates.
    IceAgent c = make_agent("carol", kPwdA, IceRole::Controlling, 3);
    ASSERT_TRUE(c.add_stream({{1, host_a}}));
    ASSERT_TRUE(c.gather(net.now));
    ASSERT_TRUE(c.set_remote(0, remote_ice("peer", kPwdB, {host_candidate("198.51.100.2", 6000, 1000)}), net.now));
    EXPECT_EQ(c.add_shared_relay(0, 1, host_a, lend(host_a), net.now).error(), IceError::AlreadyPaired);
}

// The agents of two branches share one allocation: only the last holder's
// release deletes it; an agent whose relay another branch holds hands back
// nothing, and the last one hands back the live client.
TEST_F(Relayed, BranchesShareOneAllocation) {
    struct Case {
        const char* label;
        bool release_first;   // the first branch releases (else it is dropped)
        bool release_second;
        std::size_t deletions;
        std::size_t handed_back;  // by the second branch's into_relays
    };
    const Case cases[] = {
        {"both release", true, true, 1, 0},
        {"first releases, second hands back", true, false, 0, 1},
        {"first dropped, second hands back", false, false, 0, 1},
        {"first dropped, second releases", false, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Network local;
        FakeTurn server(local, addr("203.0.113.1", 3478));
        local.service = [&](const Transmit& t) { return server.take(t); };
        IceAgent one = make_agent("first", kPwdA, IceRole::Controlling, 1);
        IceAgent two = make_agent("second", kPwdA, IceRole::Controlling, 2);
        local.add(one, {host_a});
        local.add(two, {host_a});
        for (IceAgent* x : {&one, &two}) {
            ASSERT_TRUE(x->add_stream({{1, host_a}}));
            ASSERT_TRUE(x->gather(local.now));
        }
        ASSERT_TRUE(one.add_shared_relay(
            0, 1, host_a,
            full::shared::SharedRelay(server.allocated_client(host_a, local.now), server.server(), RelayTransport::Udp),
            local.now));
        auto shared = one.shared_relays();
        ASSERT_EQ(shared.size(), 1u);
        ASSERT_TRUE(two.add_shared_relay(0, 1, host_a, shared[0], local.now));
        EXPECT_EQ(shared[0].holders(), 2u);
        shared.clear();
        ASSERT_TRUE(one.set_remote(0, remote_ice("peer1", kPwdB, {host_candidate("198.51.100.7", 7000, 1000)}), local.now));
        ASSERT_TRUE(two.set_remote(0, remote_ice("peer2", kPwdB, {host_candidate("198.51.100.8", 8000, 1000)}), local.now));
        local.pump();

        if (c.release_first) {
            one.release_relays(local.now);
        } else {
            EXPECT_TRUE(std::move(one).into_relays().empty());
        }
        local.pump();
        EXPECT_EQ(server.deletions, 0u);
        std::size_t back = 0;
        if (c.release_second) {
            two.release_relays(local.now);
        } else {
            auto relays = std::move(two).into_relays();
            back = relays.size();
            if (back == 1) {
                EXPECT_TRUE(relays[0].client.is_allocated());
                EXPECT_EQ(relays[0].server, server.server());
            }
        }
        local.pump();
        EXPECT_EQ(server.deletions, c.deletions);
        EXPECT_EQ(back, c.handed_back);
    }
}

// On the socket two branches share, what the relay carries belongs to the branch
// whose peer sent it, and the server's own answers to every branch holding the relay.
TEST_F(Relayed, RelayedDataIsClaimedByTheBranchWhosePeerSentIt) {
    IceAgent one = make_agent("first", kPwdA, IceRole::Controlling, 1);
    IceAgent two = make_agent("second", kPwdA, IceRole::Controlling, 2);
    net.add(one, {host_a});
    for (IceAgent* x : {&one, &two}) {
        ASSERT_TRUE(x->add_stream({{1, host_a}}));
        ASSERT_TRUE(x->gather(net.now));
    }
    ASSERT_TRUE(one.add_shared_relay(0, 1, host_a, lend(host_a), net.now));
    ASSERT_TRUE(two.add_shared_relay(0, 1, host_a, one.shared_relays().at(0), net.now));
    const SocketAddr peer_one = addr("198.51.100.7", 7000);
    const SocketAddr peer_two = addr("198.51.100.8", 8000);
    ASSERT_TRUE(one.set_remote(0, remote_ice("peer1", kPwdB, {host_candidate("198.51.100.7", 7000, 1000)}), net.now));
    ASSERT_TRUE(two.set_remote(0, remote_ice("peer2", kPwdB, {host_candidate("198.51.100.8", 8000, 1000)}), net.now));
    // Both agents' permission requests reach the server (the network knows only one).
    while (auto t = two.poll_transmit()) net.inject(std::move(*t));
    net.pump();
    std::vector<std::vector<std::uint8_t>> to_host;
    net.service = [&](const Transmit& t) {
        if (t.destination == host_a && t.source == turn.server()) {
            to_host.push_back(t.bytes);
            return true;
        }
        return turn.take(t);
    };
    const SocketAddr relayed = turn.relayed_for(host_a);
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const SocketAddr& from : {peer_one, peer_two}) net.inject(Transmit{rtp, from, relayed, RelayTransport::Udp});
    ASSERT_EQ(to_host.size(), 2u);
    EXPECT_EQ(one.claims(host_a, turn.server(), to_host[0]), Claim::Mine);
    EXPECT_EQ(two.claims(host_a, turn.server(), to_host[0]), Claim::NotMine);
    EXPECT_EQ(one.claims(host_a, turn.server(), to_host[1]), Claim::NotMine);
    EXPECT_EQ(two.claims(host_a, turn.server(), to_host[1]), Claim::Mine);
    // An answer of the server's (to a Refresh) is the relay's, whoever takes it.
    stun::MessageBuilder answer(stun::Class::Success, stun::method::Refresh, stun::TransactionId{});
    (void)answer.add_fingerprint();
    const auto refresh = answer.take();
    EXPECT_EQ(one.claims(host_a, turn.server(), refresh), Claim::RelayControl);
    EXPECT_EQ(two.claims(host_a, turn.server(), refresh), Claim::RelayControl);
}

// A peer that trickles candidates from ever new addresses gets permissions asked
// for a bounded number of them.
TEST_F(Relayed, PermissionsForTrickledPeersAreBounded) {
    start(true);
    ASSERT_TRUE(a->add_shared_relay(0, 1, host_a, lend(host_a), net.now));
    const Credentials peer = *Credentials::create("bobby", kPwdB);
    RemoteIce first = remote_ice("bobby", kPwdB, {});
    first.trickle = true;
    first.complete = false;
    ASSERT_TRUE(a->set_remote(0, first, net.now));
    for (int round = 0; round < 40; ++round) {
        std::vector<Candidate> more;
        for (int i = 0; i < 10; ++i) {
            more.push_back(host_candidate("10." + std::to_string(round) + "." + std::to_string(i) + ".1",
                                          static_cast<std::uint16_t>(4000 + i), 1000));
        }
        ASSERT_TRUE(a->trickle_remote(0, peer, more, false, net.now));
        net.pump();
        net.run_for(Duration::from_millis(100));
    }
    EXPECT_GT(turn.permitted_ips.size(), 0u);
    EXPECT_LE(turn.permitted_ips.size(), full::shared::kHolderPeers);
}

// A relay over the media socket's TCP connection to the server: the connection's bytes
// come in cut anywhere, checks and media pass through the relay both ways, and the
// relay is lost when the connection breaks or closes.
struct StreamRelayed : Relayed {
    std::vector<std::vector<std::uint8_t>> media_at_a;
    std::size_t cut = 7;
    bool broken = false;

    void SetUp() override {
        Relayed::SetUp();
        turn.stream_to = [this](const SocketAddr& client, std::vector<std::uint8_t> bytes) {
            ASSERT_EQ(client, host_a);
            // Written on the connection in two pieces, the first ending mid-frame.
            const std::size_t at = std::min(cut, bytes.size());
            hand_in(stun::Bytes(bytes).first(at));
            hand_in(stun::Bytes(bytes).subspan(at));
        };
    }
    void hand_in(stun::Bytes bytes) {
        if (bytes.empty()) return;
        ASSERT_TRUE(a->push_stream(host_a, turn.server(), bytes));
        std::vector<std::uint8_t> frame;
        for (;;) {
            auto next = a->next_stream_frame(host_a, turn.server(), frame, net.now);
            if (!next) {
                broken = true;
                return;
            }
            if (!*next) return;
            EXPECT_NE(a->claims_stream_frame(host_a, turn.server(), frame), Claim::NotMine);
            auto arrival = a->take_stream_frame(host_a, turn.server(), frame, net.now);
            if (arrival.kind == Arrival::Kind::Media) media_at_a.emplace_back(arrival.payload.begin(), arrival.payload.end());
        }
    }
    full::shared::SharedRelay lend_stream() {
        return full::shared::SharedRelay(turn.allocated_client(host_a, net.now, true), turn.server(),
                                         RelayTransport::Tcp);
    }
    void select_relay_pair() {
        start();
        ASSERT_TRUE(a->add_shared_relay(0, 1, host_a, lend_stream(), net.now));
        net.filter = [&](Transmit& t) { return !(t.source == host_a && t.destination == host_b) &&
                                              !(t.source == host_b && t.destination == host_a); };
        exchange();
        ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(30)));
    }
};

TEST_F(StreamRelayed, ChecksAndMediaCrossTheConnection) {
    select_relay_pair();
    const SocketAddr relayed = turn.relayed_for(host_a);
    EXPECT_EQ(a->selected_pair(0, 1)->local, relayed);
    EXPECT_EQ(b->selected_pair(0, 1)->remote, relayed);
    EXPECT_FALSE(broken);
    const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0xAB, 0xCD, 0xEF};
    for (int round = 0; round < 3; ++round) {
        net.media.clear();
        media_at_a.clear();
        std::vector<std::uint8_t> out;
        auto path = a->send(0, 1, rtp, out, net.now);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->transport, RelayTransport::Tcp);
        EXPECT_EQ(path->destination, turn.server());
        net.inject(Transmit{out, path->source, path->destination, path->transport});
        out.clear();
        auto back = b->send(0, 1, rtp, out, net.now);
        ASSERT_TRUE(back);
        net.inject(Transmit{out, back->source, back->destination, back->transport});
        ASSERT_EQ(net.media.size(), 1u) << "round " << round;
        EXPECT_EQ(net.media[0].bytes, rtp);
        ASSERT_EQ(media_at_a.size(), 1u) << "round " << round;
        EXPECT_EQ(media_at_a[0], rtp);
        net.pump();
        net.run_for(Duration::from_millis(200));
    }
    ASSERT_EQ(a->relay_report().size(), 1u);
    EXPECT_EQ(a->relay_report()[0].outcome, report::RelayOutcome::Selected);
    // Another socket's connection, or another server's, is not this relay's.
    EXPECT_FALSE(a->push_stream(addr("192.0.2.1", 5002), turn.server(), rtp));
    EXPECT_FALSE(a->push_stream(host_a, addr("203.0.113.9", 3478), rtp));
}

// The agent learns of the loss: its relay is reported lost and media no longer leaves on it.
void expect_lost(IceAgent& a) {
    ASSERT_EQ(a.relay_report().size(), 1u);
    EXPECT_EQ(a.relay_report()[0].outcome, report::RelayOutcome::Lost);
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(a.send(0, 1, std::vector<std::uint8_t>{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, out, Instant{2000, 0}));
}

TEST_F(StreamRelayed, BytesNoFrameStartsWithLoseTheRelay) {
    select_relay_pair();
    hand_in(test::hex("17 03 03 00 10"));
    EXPECT_TRUE(broken);
    EXPECT_FALSE(a->push_stream(host_a, turn.server(), test::hex("00 01 00 00")));
    expect_lost(*a);
}

TEST_F(StreamRelayed, AClosedConnectionLosesTheRelay) {
    select_relay_pair();
    a->stream_closed(host_a, turn.server(), net.now);
    expect_lost(*a);
}

// The agent's own allocations, made while gathering for the TURN server of its
// configuration (which also answers Binding requests). Alice sits behind a NAT
// that maps her host address to `public_a`; with `blocked`, nothing passes between
// her and bob directly.
struct OwnRelay : Relayed {
    SocketAddr public_a = addr("203.0.113.77", 7000);
    bool blocked = false;
    std::size_t dropped = 0;
    std::vector<Instant> keepalives;  // Binding indications alice sent the server

    void SetUp() override {
        Relayed::SetUp();
        net.forwards.push_back({public_a, host_a});
        net.filter = [this](Transmit& t) {
            if (t.source == host_a && t.destination == turn.server()) {
                auto m = stun::Message::parse(t.bytes);
                if (m && m->message_class() == stun::Class::Indication && m->method() == stun::method::Binding)
                    keepalives.push_back(net.now);
            }
            const bool a_to_b = t.source == host_a && t.destination == host_b;
            const bool b_to_a = t.source == host_b && (t.destination == host_a || t.destination == public_a);
            if (blocked && (a_to_b || b_to_a)) {
                ++dropped;
                return false;
            }
            if (t.source == host_a) t.source = public_a;
            return true;
        };
    }
    // Alice asks the TURN server for an allocation and, with `stun`, for her mapping
    // (of `stun_server` when given: nobody answers there).
    void start_own(bool trickle, bool stun, std::optional<SocketAddr> stun_server = std::nullopt) {
        IceConfig config;
        config.trickle = trickle;
        if (stun) config.stun_servers.push_back(stun_server.value_or(turn.server()));
        TurnServer server;
        server.address = turn.server();
        config.turn_servers.push_back(std::move(server));
        a.emplace(*IceAgent::create(std::move(config), *Credentials::create("alice", kPwdA), IceRole::Controlling, 20));
        b.emplace(make_agent("bobby", kPwdB, IceRole::Controlled, 10, trickle));
        ai = net.add(*a, {host_a});
        bi = net.add(*b, {host_b});
        ASSERT_TRUE(a->add_stream({{1, host_a}}));
        ASSERT_TRUE(b->add_stream({{1, host_b}}));
        ASSERT_TRUE(a->gather(net.now));
        ASSERT_TRUE(b->gather(net.now));
    }
    std::vector<CandidateType> kinds() const {
        std::vector<CandidateType> out;
        for (const Candidate& c : a->local_candidates(0)) out.push_back(c.kind);
        return out;
    }
    std::optional<Candidate> candidate_of(CandidateType kind) const {
        for (const Candidate& c : a->local_candidates(0))
            if (c.kind == kind) return c;
        return std::nullopt;
    }
    bool gathered() const { return net.has_event(ai, Kind::GatheringComplete); }
};

// With one STUN and one TURN server, gathering sends the Binding request first and
// the Allocate on the next tick, waits for the allocation, and offers its relayed
// candidate; a trickling agent announces each new candidate.
struct OwnRelayGathering : OwnRelay, ::testing::WithParamInterface<bool> {};

TEST_P(OwnRelayGathering, AnAllocationIsMadeAndItsRelayedCandidateOffered) {
    const bool trickle = GetParam();
    turn.hold_allocates = true;
    start_own(trickle, true);
    ASSERT_EQ(a->allocations().size(), 1u);
    EXPECT_EQ(a->allocations()[0].state, AllocationState::Unstarted);
    EXPECT_EQ(a->relay_report()[0].outcome, report::RelayOutcome::Unsettled);
    ASSERT_TRUE(net.run_until([&] { return turn.allocate_requests > 0; }, secs(1)));
    EXPECT_EQ(turn.binding_requests, 1u);
    EXPECT_EQ(a->allocations()[0].state, AllocationState::Allocating);
    EXPECT_FALSE(gathered());
    EXPECT_EQ(kinds(), (std::vector<CandidateType>{CandidateType::Host, CandidateType::ServerReflexive}));

    turn.answer_held();
    net.pump();
    EXPECT_EQ(a->allocations()[0].state, AllocationState::Settled);
    EXPECT_EQ(net.count_events(ai, Kind::GatheringComplete), 1u);
    ASSERT_EQ(kinds(), (std::vector<CandidateType>{CandidateType::Host, CandidateType::ServerReflexive,
                                                   CandidateType::Relayed}));
    // N = 1 + 2 x 1 + 1: the relayed candidate's local preference is 65535 - 2.
    const Candidate relayed = *candidate_of(CandidateType::Relayed);
    EXPECT_EQ(relayed.address, turn.relayed_for(public_a));
    EXPECT_EQ(relayed.related, public_a);
    EXPECT_EQ(relayed.priority, candidate_priority(CandidateType::Relayed, 65533, 1));
    EXPECT_EQ(candidate_of(CandidateType::ServerReflexive)->priority,
              candidate_priority(CandidateType::ServerReflexive, 65534, 1));
    ASSERT_EQ(a->relay_report().size(), 1u);
    EXPECT_EQ(a->relay_report()[0].outcome, report::RelayOutcome::Standby);
    EXPECT_EQ(a->relay_report()[0].server, turn.server());
    EXPECT_EQ(a->relay_report()[0].relayed, relayed.address);
    EXPECT_EQ(net.count_events(ai, Kind::LocalCandidates), trickle ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Trickle, OwnRelayGathering, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Trickling" : "NotTrickling"; });

// With the direct path blocked, only the pair from alice's own relay passes: the
// peer described after gathering, or (trickling) while the allocation is under way
// and gathering goes on (a STUN server that never answers), so that its permission
// is asked for as soon as the relay exists. Media crosses the relay both ways, and
// releasing the agent deletes the allocation.
struct OwnRelayCall : OwnRelay, ::testing::WithParamInterface<bool> {};

TEST_P(OwnRelayCall, DirectPathBlockedTheOwnRelayCarriesChecksAndMedia) {
    const bool early = GetParam();
    blocked = true;
    start_own(early, early, addr("203.0.113.99", 3478));
    if (early) {
        turn.hold_allocates = true;
        ASSERT_TRUE(net.run_until([&] { return turn.allocate_requests > 0; }, secs(1)));
        RemoteIce of_a = describe(*a);
        of_a.trickle = true;
        of_a.complete = false;
        RemoteIce of_b = describe(*b);
        of_b.trickle = true;
        ASSERT_TRUE(a->set_remote(0, of_b, net.now));
        ASSERT_TRUE(b->set_remote(0, of_a, net.now));
        turn.hold_allocates = false;
        turn.answer_held();
        net.pump();
        ASSERT_TRUE(net.has_event(ai, Kind::LocalCandidates));
        EXPECT_FALSE(gathered());
        EXPECT_EQ(turn.permitted_ips, (std::set<std::string>{"198.51.100.2"}));
        ASSERT_TRUE(b->trickle_remote(0, a->local_credentials(), a->local_candidates(0), true, net.now));
    } else {
        ASSERT_TRUE(net.run_until([&] { return gathered(); }, secs(6)));
        exchange();
    }
    const SocketAddr relayed = turn.relayed_for(public_a);
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(30)));
    EXPECT_GT(dropped, 0u);
    auto pa = a->selected_pair(0, 1);
    auto pb = b->selected_pair(0, 1);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->local, relayed);
    EXPECT_EQ(pa->local_type, CandidateType::Relayed);
    EXPECT_EQ(pa->remote, host_b);
    EXPECT_EQ(pb->remote, relayed);
    ASSERT_EQ(a->relay_report().size(), 1u);
    EXPECT_EQ(a->relay_report()[0].outcome, report::RelayOutcome::Selected);

    const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0xAB, 0xCD, 0xEF};
    net.media.clear();
    std::vector<std::uint8_t> out;
    auto path = a->send(0, 1, rtp, out, net.now);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->destination, turn.server());
    net.inject(Transmit{out, path->source, path->destination, path->transport});
    out.clear();
    auto back = b->send(0, 1, rtp, out, net.now);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->destination, relayed);
    net.inject(Transmit{out, back->source, back->destination, back->transport});
    ASSERT_EQ(net.media.size(), 2u);
    EXPECT_EQ(net.media[0].to, bi);
    EXPECT_EQ(net.media[0].bytes, rtp);
    EXPECT_EQ(net.media[1].to, ai);

    a->release_relays(net.now);
    net.pump();
    EXPECT_EQ(turn.deletions, 1u);
    EXPECT_EQ(a->relay_report()[0].outcome, report::RelayOutcome::Freed);
    EXPECT_FALSE(candidate_of(CandidateType::Relayed)) << "a freed relay is still offered";
}

INSTANTIATE_TEST_SUITE_P(Described, OwnRelayCall, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WhileAllocating" : "AfterGathering"; });

// An Allocate refused for quota or capacity during gathering still asks the server
// for the mapping, with the local preference the allocation's own server-reflexive
// candidate would have had; any other refusal does not. The report keeps the error.
struct Refusal {
    const char* label;
    std::uint16_t code;
    turn::TurnError::Kind error;
    bool asks_mapping;
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.label << " (" << r.code << ")"; }

struct OwnRelayRefused : OwnRelay, ::testing::WithParamInterface<Refusal> {};

TEST_P(OwnRelayRefused, QuotaAndCapacityFallBackToTheMapping) {
    const Refusal& r = GetParam();
    turn.refuse_allocate = r.code;
    start_own(false, false);
    EXPECT_TRUE(a->gatherers().empty());
    ASSERT_TRUE(net.run_until([&] { return gathered(); }, secs(6)));
    EXPECT_EQ(net.count_events(ai, Kind::GatheringComplete), 1u);
    ASSERT_EQ(a->relay_report().size(), 1u);
    EXPECT_EQ(a->relay_report()[0].outcome, report::RelayOutcome::RelayRefused);
    ASSERT_TRUE(a->relay_report()[0].error);
    EXPECT_EQ(a->relay_report()[0].error->kind, r.error);
    EXPECT_EQ(a->allocations()[0].state, AllocationState::Settled);
    EXPECT_EQ(turn.binding_requests, r.asks_mapping ? 1u : 0u);
    if (!r.asks_mapping) {
        EXPECT_TRUE(a->gatherers().empty());
        EXPECT_EQ(kinds(), std::vector<CandidateType>{CandidateType::Host});
        return;
    }
    ASSERT_EQ(a->gatherers().size(), 1u);
    EXPECT_EQ(a->gatherers()[0].server, turn.server());
    // N = 0 + 2 x 1 + 1: the allocation's server-reflexive preference is 65535 - 2.
    EXPECT_EQ(a->gatherers()[0].local_preference, 65533);
    ASSERT_EQ(kinds(), (std::vector<CandidateType>{CandidateType::Host, CandidateType::ServerReflexive}));
    const Candidate srflx = *candidate_of(CandidateType::ServerReflexive);
    EXPECT_EQ(srflx.address, public_a);
    EXPECT_EQ(srflx.priority, candidate_priority(CandidateType::ServerReflexive, 65533, 1));
}

INSTANTIATE_TEST_SUITE_P(Refusals, OwnRelayRefused,
                         ::testing::Values(Refusal{"Quota", 486, turn::TurnError::Kind::Quota, true},
                                           Refusal{"Capacity", 508, turn::TurnError::Kind::Capacity, true},
                                           Refusal{"Forbidden", 403, turn::TurnError::Kind::Forbidden, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// An allocation made after the gathering time-out is not wanted any more: the agent
// deletes it on the server at once, offers no candidate from it and reports it freed.
TEST_F(OwnRelay, AnAllocationMadeAfterGatheringEndedIsDeleted) {
    turn.hold_allocates = true;
    start_own(false, false);
    ASSERT_TRUE(net.run_until([&] { return turn.allocate_requests > 0; }, secs(1)));
    EXPECT_EQ(a->allocations()[0].state, AllocationState::Allocating);
    ASSERT_TRUE(net.run_until([&] { return gathered(); }, secs(6)));
    EXPECT_EQ(a->allocations()[0].state, AllocationState::Settled);
    EXPECT_EQ(turn.deletions, 0u);

    turn.answer_held();
    net.pump();
    EXPECT_EQ(turn.deletions, 1u);
    EXPECT_EQ(a->allocations()[0].state, AllocationState::Freed);
    EXPECT_EQ(a->relay_report()[0].outcome, report::RelayOutcome::Freed);
    EXPECT_FALSE(a->relay_report()[0].relayed);
    EXPECT_EQ(kinds(), std::vector<CandidateType>{CandidateType::Host});
    EXPECT_TRUE(a->shared_relays().empty());
    net.run_for(secs(60));
    EXPECT_EQ(turn.deletions, 1u);
}

// Until the agent concludes, its relay sends the server a Binding indication every
// keep-alive interval; once a pair is selected on it, consent checks keep it open.
TEST_F(OwnRelay, ARelayIsKeptAliveUntilTheAgentConcludes) {
    blocked = true;
    start_own(false, false);
    ASSERT_TRUE(net.run_until([&] { return gathered(); }, secs(6)));
    const Instant settled = net.now;
    net.run_for(secs(31));
    EXPECT_EQ(keepalives, (std::vector<Instant>{settled.plus(secs(15)), settled.plus(secs(30))}));
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(30)));
    EXPECT_EQ(a->selected_pair(0, 1)->local_type, CandidateType::Relayed);
    keepalives.clear();
    net.run_for(secs(60));
    EXPECT_TRUE(keepalives.empty());
    EXPECT_EQ(a->relay_report()[0].outcome, report::RelayOutcome::Selected);
}

}  // namespace
}  // namespace kelvor::nat::ice
