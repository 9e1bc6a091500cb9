#include "kelvor-base/handles.hpp"
#include "kelvor-base/timer_config.hpp"
#include "kelvor-base/transport_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <unordered_set>

namespace kelvor {

// Reaches a slot's generation so the end of the generation range can be tested
// without four billion removals.
template <>
struct SlabInspector<std::string> {
    static void set_generation(Slab<std::string>& slab, std::uint32_t slot, std::uint32_t generation) {
        slab.entries_[slot].generation = generation;
    }
};

namespace {

TEST(Slab, StaleAndUnknownHandlesAreRefused) {
    Slab<std::string> slab;
    Raw a = slab.insert("a");
    Raw b = slab.insert("b");
    EXPECT_EQ(a, (Raw{0, 0}));
    EXPECT_EQ(b, (Raw{1, 0}));
    EXPECT_EQ(slab.len(), 2u);

    EXPECT_EQ(slab.get(Raw{7, 0}), nullptr);  // beyond the slab
    EXPECT_EQ(slab.get(Raw{0, 1}), nullptr);  // a generation the slot never had
    EXPECT_FALSE(slab.remove(Raw{7, 0}).has_value());
    EXPECT_FALSE(slab.remove(Raw{1, 5}).has_value());
    EXPECT_EQ(slab.len(), 2u);

    EXPECT_EQ(slab.remove(a), "a");
    EXPECT_EQ(slab.get(a), nullptr);
    EXPECT_FALSE(slab.remove(a).has_value());  // a second remove finds nothing
    EXPECT_EQ(slab.len(), 1u);

    Raw c = slab.insert("c");  // same slot, next generation
    EXPECT_EQ(c, (Raw{0, 1}));
    EXPECT_EQ(slab.get(a), nullptr);  // the old handle does not reach the new value
    ASSERT_NE(slab.get(c), nullptr);
    EXPECT_EQ(*slab.get(c), "c");
    *slab.get_mut(b) = "B";
    EXPECT_EQ(*static_cast<const Slab<std::string>&>(slab).get(b), "B");
}

TEST(Slab, ReusesTheSlotFreedLast) {
    Slab<std::string> slab;
    Raw a = slab.insert("a");
    Raw b = slab.insert("b");
    Raw c = slab.insert("c");
    ASSERT_TRUE(slab.remove(a));
    ASSERT_TRUE(slab.remove(c));
    Raw d = slab.insert("d");
    EXPECT_EQ(d, (Raw{c.slot, c.generation + 1}));
    Raw e = slab.insert("e");
    EXPECT_EQ(e, (Raw{a.slot, a.generation + 1}));
    EXPECT_FALSE(slab.contains(a));
    EXPECT_FALSE(slab.contains(c));
    EXPECT_TRUE(slab.contains(b));
    EXPECT_EQ(slab.len(), 3u);

    std::string order;
    slab.for_each([&](Raw, std::string& v) { order += v; });
    EXPECT_EQ(order, "ebd");  // slot order
}

TEST(Slab, ExhaustedGenerationRetiresTheSlot) {
    Slab<std::string> slab;
    Raw a = slab.insert("a");
    ASSERT_TRUE(slab.remove(a));
    SlabInspector<std::string>::set_generation(slab, a.slot, Slab<std::string>::kMaxGeneration - 1);
    // The slot is on the free list with generation max-1: one more life, then retired.
    Raw b = slab.insert("b");
    EXPECT_EQ(b, (Raw{0, Slab<std::string>::kMaxGeneration - 1}));
    ASSERT_TRUE(slab.remove(b));
    Raw c = slab.insert("c");
    EXPECT_EQ(c, (Raw{0, Slab<std::string>::kMaxGeneration}));
    ASSERT_TRUE(slab.remove(c));
    EXPECT_FALSE(slab.contains(c));
    Raw d = slab.insert("d");
    EXPECT_EQ(d.slot, 1u);  // slot 0 is never used again
    Raw e = slab.insert("e");
    EXPECT_EQ(e.slot, 2u);
    EXPECT_EQ(slab.get(c), nullptr);
    EXPECT_EQ(slab.len(), 2u);
}

TEST(Handles, DebugTexts) {
    EXPECT_EQ(TransactionId<InviteClient>(Raw{3, 0}).debug(), "INVITE client#3.0");
    EXPECT_EQ(TransactionId<NonInviteClient>(Raw{1, 2}).debug(), "non-INVITE client#1.2");
    EXPECT_EQ(TransactionId<InviteServer>(Raw{0, 9}).debug(), "INVITE server#0.9");
    EXPECT_EQ(TransactionId<NonInviteServer>(Raw{4294967295u, 4294967295u}).debug(),
              "non-INVITE server#4294967295.4294967295");
    EXPECT_EQ(AnyTransactionId(TransactionId<InviteServer>(Raw{2, 1})).debug(), "InviteServer(INVITE server#2.1)");
    EXPECT_EQ(DialogId(Raw{5, 6}).debug(), "dialog#5.6");
    EXPECT_EQ((ProvisionalResponseId{DialogId(Raw{1, 0}), 0, 0, 5}).debug(), "dialog#1.0 rseq 5");
}

TEST(Handles, KindsAndValueEquality) {
    AnyTransactionId any = TransactionId<NonInviteServer>(Raw{3, 1});
    EXPECT_EQ(static_cast<int>(any.kind), 3);
    EXPECT_EQ(any.as<NonInviteServer>(), TransactionId<NonInviteServer>(Raw{3, 1}));
    EXPECT_FALSE(any.as<InviteServer>().has_value());
    // The same pair under another kind is another transaction.
    EXPECT_NE(any, AnyTransactionId(TransactionId<NonInviteClient>(Raw{3, 1})));
    std::unordered_set<AnyTransactionId> set{any, AnyTransactionId(TransactionKind::NonInviteServer, Raw{3, 1})};
    EXPECT_EQ(set.size(), 1u);
}

TEST(TimerConfig, DefaultsAndSixtyFourT1) {
    TimerConfig t;
    EXPECT_EQ(t.t1, (Duration{0, 500'000'000}));
    EXPECT_EQ(t.t2, (Duration{4, 0}));
    EXPECT_EQ(t.t4, (Duration{5, 0}));
    EXPECT_EQ(t.sixty_four_t1(), (Duration{32, 0}));
    t.t1 = Duration{1, 999'999'999};
    EXPECT_EQ(t.sixty_four_t1(), (Duration{127, 999'999'936}));
    t.t1 = Duration{(std::uint64_t{1} << 58) - 1, 999'999'999};
    EXPECT_EQ(t.sixty_four_t1(), (Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'936}));
    t.t1 = Duration{std::uint64_t{1} << 58, 0};
    EXPECT_EQ(t.sixty_four_t1(), Duration::max());
}

TEST(TransportProtocol, Tokens) {
    const std::pair<std::string_view, TransportProtocol> ok[] = {
        {"udp", TransportProtocol::Udp}, {"TCP", TransportProtocol::Tcp}, {"Tls", TransportProtocol::Tls},
        {"ws", TransportProtocol::Ws},   {"WSS", TransportProtocol::Wss}, {"wSs", TransportProtocol::Wss},
    };
    for (const auto& [token, p] : ok) EXPECT_EQ(TransportProtocol::from_token(token), p) << token;
    for (std::string_view bad : {"SCTP", "W", "", "UDP ", "wsss", "TL"}) {
        EXPECT_FALSE(TransportProtocol::from_token(bad).has_value()) << bad;
    }
    EXPECT_EQ(TransportProtocol(TransportProtocol::Wss).token(), "WSS");
    EXPECT_EQ(TransportProtocol(TransportProtocol::Ws).debug_name(), "Ws");
    EXPECT_TRUE(TransportProtocol(TransportProtocol::Tls).is_framed_stream());
    EXPECT_FALSE(TransportProtocol(TransportProtocol::Ws).is_framed_stream());
    EXPECT_TRUE(TransportProtocol(TransportProtocol::Udp).is_unreliable());
    EXPECT_FALSE(TransportProtocol(TransportProtocol::Wss).is_unreliable());
    EXPECT_LT(TransportProtocol(TransportProtocol::Udp), TransportProtocol(TransportProtocol::Wss));
}

TEST(Host, TextForms) {
    std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    EXPECT_EQ(Host::ip(IpAddr::v6(v6)).to_string(), "[2001:db8::1]");
    EXPECT_EQ(Host::ip(IpAddr::v6(v6)).debug(), "Ip(2001:db8::1)");
    EXPECT_EQ(Host::ip(IpAddr::v4(192, 0, 2, 1)).to_string(), "192.0.2.1");
    EXPECT_EQ(Host::name("Proxy.Example.COM").to_string(), "Proxy.Example.COM");
    EXPECT_EQ(Host::name("Proxy.Example.COM").debug(), "Name(\"Proxy.Example.COM\")");
    EXPECT_NE(Host::name("a.example"), Host::name("A.example"));
    EXPECT_EQ(Host::ip(IpAddr::v4(10, 0, 0, 1)), Host::ip(IpAddr::v4(10, 0, 0, 1)));
    EXPECT_NE(Host::name("10.0.0.1"), Host::ip(IpAddr::v4(10, 0, 0, 1)));

    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 1;
    EXPECT_EQ(IpAddr::v6(mapped).to_string(), "::ffff:192.0.2.1");
    std::array<std::uint8_t, 16> runs{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(IpAddr::v6(runs).to_string(), "1:0:0:2::3");
    EXPECT_EQ(IpAddr::v6({}).to_string(), "::");
}

TEST(SocketAddr, EqualityIncludesIpv6FlowAndScope) {
    SocketAddr a{IpAddr::v4(192, 0, 2, 1), 5060, 7, 9};
    SocketAddr b{IpAddr::v4(192, 0, 2, 1), 5060, 0, 0};
    EXPECT_EQ(a, b);  // IPv4 has no flow label or scope
    b.port = 5061;
    EXPECT_NE(a, b);
    std::array<std::uint8_t, 16> v6{};
    v6[15] = 1;
    SocketAddr c{IpAddr::v6(v6), 5060, 0, 0};
    SocketAddr d = c;
    EXPECT_EQ(c, d);
    d.scope_id = 2;
    EXPECT_NE(c, d);
    d = c;
    d.flowinfo = 1;
    EXPECT_NE(c, d);

    Flow f{c, std::nullopt, TransportId{4}, TransportProtocol::Tcp};
    Flow g = f;
    EXPECT_EQ(f, g);
    g.source = b;
    EXPECT_NE(f, g);
}

// A table a burst grew gives its slots back once empty, and no handle from before
// comes alive in the slots made afterwards.
TEST(Slab, EntriesStayPutAsTheTableGrows) {
    Slab<std::string> slab;
    const Raw first = slab.insert("first");
    const std::string* at = slab.get(first);
    std::vector<Raw> more;
    for (int i = 0; i < 5000; ++i) more.push_back(slab.insert(std::to_string(i)));
    EXPECT_EQ(slab.get(first), at);
    EXPECT_EQ(*at, "first");
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(*slab.get(more[static_cast<std::size_t>(i)]), std::to_string(i));
    // Slots freed anywhere are taken again before the table grows.
    ASSERT_TRUE(slab.remove(more[1234]));
    EXPECT_EQ(slab.insert("again").slot, more[1234].slot);
}

TEST(Slab, EmptiedTableShrinksWithoutReviving) {
    Slab<std::string> slab;
    std::vector<Raw> old;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 500; ++i) old.push_back(slab.insert("x"));
        for (std::size_t i = old.size() - 500; i < old.size(); ++i) ASSERT_TRUE(slab.remove(old[i]));
        EXPECT_EQ(slab.len(), 0u);
    }
    for (int i = 0; i < 500; ++i) {
        const Raw fresh = slab.insert("y");
        EXPECT_EQ(std::count(old.begin(), old.end(), fresh), 0) << fresh.slot << "." << fresh.generation;
    }
    for (const Raw& r : old) EXPECT_FALSE(slab.contains(r));
    EXPECT_EQ(slab.len(), 500u);
}

}  // namespace
}  // namespace kelvor
