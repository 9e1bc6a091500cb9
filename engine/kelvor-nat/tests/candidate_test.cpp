// ICE candidates: the grammar of a peer's candidate line (what is accepted, what
// refuses the candidate, what is ignored), the line this end writes, and the
// priority, local preference and foundation numbers of this end's candidates.
#include <gtest/gtest.h>

#include <string>

#include "kelvor-core/sdp/description.hpp"
#include "kelvor-nat/ice/candidate.hpp"
#include "support.hpp"

namespace kelvor::nat::ice {
namespace {

using test::addr;
using T = CandidateType;

// One row of the table: a candidate line and the value expected in each parsed field. Rows are
// filled by position, so the order of these members must match them. `ip` and `port` are joined
// through `addr` for the comparison, and `related` stays empty where the line gives no complete,
// readable raddr and rport pair.
struct AcceptedLine {
    const char* line;
    const char* foundation;
    ComponentId component;
    std::uint32_t priority;
    const char* ip;
    std::uint16_t port;
    T kind;
    std::optional<SocketAddr> related;
};

// The rows sit on the edges of the accepted ranges: components 1 and 256, priorities 1 and
// 4294967295, ports 0 and 65535, a foundation of 32 characters. Numbers may carry one leading
// plus, and the transport word is read in any case. A tail that spoils the related address, such
// as rport 65536, costs only that address and not the candidate.
TEST(CandidateGrammar, AcceptedLinesReadEveryField) {
    const std::vector<AcceptedLine> cases = {
        {"1 1 UDP 2130706431 192.0.2.1 5000 typ host", "1", 1, 2130706431, "192.0.2.1", 5000, T::Host, {}},
        {"a+/Z9 2 udp 1 192.0.2.1 0 typ srflx", "a+/Z9", 2, 1, "192.0.2.1", 0, T::ServerReflexive, {}},
        {"f 256 uDp 4294967295 192.0.2.1 65535 typ prflx", "f", 256, 4294967295u, "192.0.2.1", 65535, T::PeerReflexive,
         {}},
        {"f +1 UDP +7 192.0.2.1 +9 typ relay", "f", 1, 7, "192.0.2.1", 9, T::Relayed, {}},
        {"abcdefghijklmnopqrstuvwxyz012345 1 UDP 1 192.0.2.1 1 typ host", "abcdefghijklmnopqrstuvwxyz012345", 1, 1,
         "192.0.2.1", 1, T::Host, {}},
        // Runs of spaces and tabs separate words as one space does.
        {"  7\t 1  UDP 5 192.0.2.1   6 typ    host  ", "7", 1, 5, "192.0.2.1", 6, T::Host, {}},
        {"2 1 UDP 100 2001:db8::1 4000 typ host", "2", 1, 100, "2001:db8::1", 4000, T::Host, {}},
        {"2 1 UDP 100 fe80::1 4000 typ host", "2", 1, 100, "fe80::1", 4000, T::Host, {}},
        // The related address, in full, and the tails that leave it out.
        {"3 1 UDP 9 198.51.100.7 4000 typ srflx raddr 10.0.0.1 rport 5000", "3", 1, 9, "198.51.100.7", 4000,
         T::ServerReflexive, addr("10.0.0.1", 5000)},
        {"3 1 UDP 9 2001:db8::7 4000 typ relay raddr :: rport 9", "3", 1, 9, "2001:db8::7", 4000, T::Relayed,
         addr("::", 9)},
        {"3 1 UDP 9 198.51.100.7 4000 typ srflx raddr 0.0.0.0 rport 0", "3", 1, 9, "198.51.100.7", 4000,
         T::ServerReflexive, addr("0.0.0.0", 0)},
        {"3 1 UDP 9 198.51.100.7 4000 typ srflx raddr 10.0.0.1", "3", 1, 9, "198.51.100.7", 4000, T::ServerReflexive,
         {}},
        {"3 1 UDP 9 198.51.100.7 4000 typ srflx raddr 10.0.0.1 rport", "3", 1, 9, "198.51.100.7", 4000,
         T::ServerReflexive, {}},
        {"3 1 UDP 9 198.51.100.7 4000 typ srflx raddr host.example rport 5000", "3", 1, 9, "198.51.100.7", 4000,
         T::ServerReflexive, {}},
        {"3 1 UDP 9 198.51.100.7 4000 typ srflx raddr 10.0.0.1 rport 65536", "3", 1, 9, "198.51.100.7", 4000,
         T::ServerReflexive, {}},
        {"3 1 UDP 9 198.51.100.7 4000 typ srflx raddr 10.0.0.1 RPORT 5000", "3", 1, 9, "198.51.100.7", 4000,
         T::ServerReflexive, {}},
        // Extension attributes are read over and dropped.
        {"4 1 UDP 9 192.0.2.1 4000 typ host generation 0 network-id 1", "4", 1, 9, "192.0.2.1", 4000, T::Host, {}},
        {"4 1 UDP 9 192.0.2.1 4000 typ srflx raddr 10.0.0.1 rport 5000 generation 0", "4", 1, 9, "192.0.2.1", 4000,
         T::ServerReflexive, addr("10.0.0.1", 5000)},
        {"4 1 UDP 9 192.0.2.1 4000 typ host tcptype passive", "4", 1, 9, "192.0.2.1", 4000, T::Host, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = Candidate::parse(c.line);
        // This has to be an ASSERT, because the checks below dereference the result. A refused
        // line therefore ends the whole test, and the rows after it are not run.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->foundation.text(), c.foundation);
        EXPECT_EQ(parsed->component, c.component);
        EXPECT_EQ(parsed->priority, c.priority);
        EXPECT_EQ(parsed->address, addr(c.ip, c.port));
        EXPECT_EQ(parsed->kind, c.kind);
        EXPECT_EQ(parsed->related, c.related);
    }
}

// Most rows spoil one word of an otherwise acceptable line, so a row that starts to parse points
// at the rule that was lost. Several catch a number cut down before its range check: component
// 65537 would become 1 in 16 bits and port 65536 would become 0, and both of those are accepted
// values.
TEST(CandidateGrammar, RefusedLinesGiveNothing) {
    const char* cases[] = {
        "",
        "1 1 UDP 2130706431 192.0.2.1 5000 typ",
        "1 1 UDP 2130706431 192.0.2.1 5000",
        "1 1 UDP 2130706431 192.0.2.1",
        // Foundation: 33 characters, a character outside the set.
        "abcdefghijklmnopqrstuvwxyz0123456 1 UDP 1 192.0.2.1 1 typ host",
        "a-b 1 UDP 1 192.0.2.1 1 typ host",
        "a=b 1 UDP 1 192.0.2.1 1 typ host",
        // Component: 0, 257, beyond 16 bits, signs alone, a minus.
        "1 0 UDP 1 192.0.2.1 1 typ host",
        "1 257 UDP 1 192.0.2.1 1 typ host",
        "1 65537 UDP 1 192.0.2.1 1 typ host",
        "1 + UDP 1 192.0.2.1 1 typ host",
        "1 - UDP 1 192.0.2.1 1 typ host",
        "1 -1 UDP 1 192.0.2.1 1 typ host",
        // Transport: anything but UDP, in any case, whatever follows.
        "1 1 TCP 1 192.0.2.1 1 typ host tcptype active",
        "1 1 tcp 1 192.0.2.1 9 typ host tcptype active",
        "1 1 UDPX 1 192.0.2.1 1 typ host",
        "1 1 DTLS 1 192.0.2.1 1 typ host",
        // Priority: 0 and one past 32 bits.
        "1 1 UDP 0 192.0.2.1 1 typ host",
        "1 1 UDP 4294967296 192.0.2.1 1 typ host",
        "1 1 UDP ++1 192.0.2.1 1 typ host",
        // Connection address: host names, brackets, zones, a truncated address.
        "1 1 UDP 1 host.example 1 typ host",
        "1 1 UDP 1 3f1a2b-c.local 1 typ host",
        "1 1 UDP 1 [2001:db8::1] 1 typ host",
        "1 1 UDP 1 fe80::1%eth0 1 typ host",
        "1 1 UDP 1 192.0.2 1 typ host",
        // Port beyond 16 bits.
        "1 1 UDP 1 192.0.2.1 65536 typ host",
        // "typ" and the type word compare exactly.
        "1 1 UDP 1 192.0.2.1 1 TYP host",
        "1 1 UDP 1 192.0.2.1 1 typ Host",
        "1 1 UDP 1 192.0.2.1 1 typ HOST",
        "1 1 UDP 1 192.0.2.1 1 typ relayed",
        "1 1 UDP 1 192.0.2.1 1 type host",
    };
    for (const char* line : cases) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(Candidate::parse(line).has_value());
    }
}

// Builds a candidate the way this end numbers its own, with the priority worked out from kind and
// component. `foundation` must be valid foundation text, since the result of parsing it is
// dereferenced directly.
Candidate made(const char* foundation, ComponentId component, T kind, SocketAddr address,
               std::optional<SocketAddr> related) {
    Candidate c;
    c.foundation = *Foundation::parse(foundation);
    c.component = component;
    c.kind = kind;
    // The local preference is fixed at 65535, the highest, so expected priorities can be worked
    // out by hand. A host with component 1 gets 126 * 2^24 + 65535 * 256 + 255 = 2130706431.
    c.priority = candidate_priority(kind, 65535, component);
    c.address = address;
    c.related = related;
    return c;
}

TEST(CandidateGrammar, WrittenLinesReadBackAsTheSameCandidate) {
    // A link-local address with non-zero flow information and scope, kept out of the table because
    // it cannot survive the round trip: the written line has no place for either value.
    SocketAddr scoped = addr("fe80::1", 4000);
    scoped.flowinfo = 7;
    scoped.scope_id = 3;
    struct Case {
        Candidate candidate;
        const char* written;
    };
    // The priorities come from `made`: for the server-reflexive row, 100 * 2^24 + 65535 * 256 +
    // 254 = 1694498814, where component 2 lowers the last term from 255 to 254. The relayed row
    // also fixes the short address form, as 2001:db8:0:0:0:0:0:7 must be written 2001:db8::7.
    const std::vector<Case> cases = {
        {made("1", 1, T::Host, addr("192.0.2.1", 5000), {}), "1 1 UDP 2130706431 192.0.2.1 5000 typ host"},
        {made("2", 2, T::ServerReflexive, addr("198.51.100.7", 4000), addr("10.0.0.1", 5000)),
         "2 2 UDP 1694498814 198.51.100.7 4000 typ srflx raddr 10.0.0.1 rport 5000"},
        {made("3", 1, T::Relayed, addr("2001:db8:0:0:0:0:0:7", 49152), addr("::", 9)),
         "3 1 UDP 16777215 2001:db8::7 49152 typ relay raddr :: rport 9"},
        {made("12", 1, T::PeerReflexive, addr("203.0.113.9", 0), {}), "12 1 UDP 1862270975 203.0.113.9 0 typ prflx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(c.candidate.to_value(), c.written);
        auto attribute = c.candidate.to_attribute();
        // `to_value` gives only the text after the colon. The attribute adds the "a=candidate:"
        // prefix and the line ending, so the two forms are not interchangeable.
        EXPECT_EQ(attribute.to_string(), std::string("a=candidate:") + c.written + "\r\n");
        // Compares an optional with a plain candidate, so a line that this end writes but its own
        // parser refuses fails here as well as one that reads back differently.
        EXPECT_EQ(Candidate::parse(c.candidate.to_value()), c.candidate);
    }
    // Flow information and scope are not written, so they read back as 0.
    auto link_local = made("4", 1, T::Host, scoped, {});
    auto again = Candidate::parse(link_local.to_value());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address, addr("fe80::1", 4000));
    // The candidate read back has flow information and scope 0 while the original has 7 and 3, and
    // `same_as` compares the full address. Code that matches a link-local candidate against its
    // own written form must expect a mismatch.
    EXPECT_FALSE(again->same_as(link_local));
}

// `same_as` is narrower than ==: foundation, kind, priority and related address may all differ, as
// they do between `a` and `b`, while a change of component, port or address form makes another
// candidate.
TEST(CandidateGrammar, SameCandidateMeansSameComponentAndAddress) {
    auto a = made("1", 1, T::Host, addr("192.0.2.1", 5000), {});
    auto b = made("9", 1, T::Relayed, addr("192.0.2.1", 5000), addr("10.0.0.1", 1));
    b.priority = 1;
    EXPECT_TRUE(a.same_as(b));
    EXPECT_FALSE(a.same_as(made("1", 2, T::Host, addr("192.0.2.1", 5000), {})));
    EXPECT_FALSE(a.same_as(made("1", 1, T::Host, addr("192.0.2.1", 5001), {})));
    // The IPv4-mapped IPv6 form names the same IPv4 host but is a different address here; nothing
    // is normalised before comparing.
    EXPECT_FALSE(a.same_as(made("1", 1, T::Host, addr("::ffff:192.0.2.1", 5000), {})));
}

TEST(CandidateTypeWords, ReadAndWrittenExactly) {
    // Feeding the written word back to the parser keeps the two functions in step: a type added to
    // one and not the other would break the round trip once it is listed here.
    for (T kind : {T::Host, T::ServerReflexive, T::PeerReflexive, T::Relayed})
        EXPECT_EQ(parse_candidate_type(to_string(kind)), kind);
    EXPECT_FALSE(parse_candidate_type("Host"));
    EXPECT_FALSE(parse_candidate_type("relayed"));
    EXPECT_FALSE(parse_candidate_type(""));
}

// The priority packs three numbers: type preference * 2^24, plus local preference * 2^8, plus 256
// minus the component. With components from 1 to 256 the last term stays between 0 and 255 and
// cannot spill into the local preference. Component 256 with local preference 0 leaves just the
// type part, 126 * 2^24 for a host.
TEST(CandidatePriority, TypePreferenceLocalPreferenceAndComponent) {
    struct Case {
        T kind;
        std::uint16_t local_preference;
        ComponentId component;
        std::uint32_t priority;
    };
    const Case cases[] = {
        {T::Host, 65535, 1, 2130706431},
        {T::Host, 65535, 2, 2130706430},
        {T::Host, 0, 256, 126u << 24},
        {T::PeerReflexive, 65535, 1, (110u << 24) + (65535u << 8) + 255},
        {T::ServerReflexive, 65534, 1, (100u << 24) + (65534u << 8) + 255},
        {T::Relayed, 65535, 1, 16777215},
        {T::Relayed, 0, 1, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << to_string(c.kind) << " " << c.local_preference << " " << c.component);
        EXPECT_EQ(candidate_priority(c.kind, c.local_preference, c.component), c.priority);
    }
    // The type preference outweighs the other two parts together, so by these values a host
    // candidate beats a peer-reflexive one, then a server-reflexive one, then a relayed one,
    // whatever their local preferences.
    EXPECT_EQ(type_preference(T::Host), 126);
    EXPECT_EQ(type_preference(T::PeerReflexive), 110);
    EXPECT_EQ(type_preference(T::ServerReflexive), 100);
    EXPECT_EQ(type_preference(T::Relayed), 0);
}

// The step N between neighbouring host addresses is 1 + STUN servers + 2 * TURN servers, one place
// for the host itself, one per STUN server and two per TURN server. Within a step the order below
// the host is STUN results, relayed addresses, then addresses mapped by TURN servers. Server
// positions count from 1 and host positions from 0.
TEST(CandidatePriority, LocalPreferencesSpaceHostsAndStopAtZero) {
    // One STUN and one TURN server: N = 4.
    LocalPreferences one_each(1, 1);
    EXPECT_EQ(one_each.step(), 4);
    EXPECT_EQ(one_each.host(0), 65535);
    EXPECT_EQ(one_each.host(1), 65531);
    EXPECT_EQ(one_each.from_stun(65535, 1), 65534);
    EXPECT_EQ(one_each.relayed(65535, 1), 65533);
    EXPECT_EQ(one_each.relay_mapped(65535, 1), 65532);
    // Handed-in candidates sit a full step below the host, 65535 - 4 = 65531, which is the same
    // value as the next host address; the shared mapped one comes one lower.
    EXPECT_EQ(one_each.handed_in(65535), 65531);
    EXPECT_EQ(one_each.shared_relay_mapped(65535), 65530);

    // Two STUN, three TURN: N = 9; what the configured servers give stays above the
    // next host address.
    LocalPreferences many(2, 3);
    EXPECT_EQ(many.step(), 9);
    EXPECT_EQ(many.from_stun(65535, 2), 65533);
    EXPECT_EQ(many.relayed(65535, 3), 65530);
    EXPECT_EQ(many.relay_mapped(65535, 3), 65527);
    EXPECT_EQ(many.handed_in(65535), 65526);
    // The closest case: the last TURN server's mapped address gets 65535 - 2 - 3 - 3 = 65527, and
    // the next host gets 65535 - 9 = 65526. A smaller step would let the two ranges overlap.
    EXPECT_GT(many.relay_mapped(many.host(0), 3), many.host(1));

    // No servers: hosts one apart; subtractions that would go below 0 give 0.
    LocalPreferences none(0, 0);
    EXPECT_EQ(none.step(), 1);
    EXPECT_EQ(none.host(65535), 0);
    EXPECT_EQ(none.host(65536), 0);
    EXPECT_EQ(one_each.host(16384), 0);
    // 16383 steps of 4 take away 65532 and leave 3; one more step would take away 65536, more than
    // there is, and is held at 0.
    EXPECT_EQ(one_each.host(16383), 3);
    EXPECT_EQ(none.handed_in(0), 0);
    EXPECT_EQ(reduced_preference(5, 6), 0);
    EXPECT_EQ(reduced_preference(5, 5), 0);
    // The low 16 and 32 bits of 2^40 are zero, so narrowing the reduction before comparing it
    // would subtract nothing and give 65535.
    EXPECT_EQ(reduced_preference(65535, std::uint64_t{1} << 40), 0);

    // A step that would exceed 16 bits is held at 65535.
    LocalPreferences huge(1, 40000);
    // The plain sum is 1 + 1 + 2 * 40000 = 80002. Cut to 16 bits it would be 14466, and later
    // hosts would get preferences that look ordinary but overlap.
    EXPECT_EQ(huge.step(), 65535);
    EXPECT_EQ(huge.host(1), 0);
}

TEST(CandidateFoundation, NumberedInTheOrderNewKeysOccur) {
    const IpAddr host = *IpAddr::parse("10.0.0.1");
    const IpAddr other = *IpAddr::parse("10.0.0.2");
    const IpAddr stun = *IpAddr::parse("198.51.100.1");
    const IpAddr turn = *IpAddr::parse("198.51.100.2");
    const IpAddr relayed = *IpAddr::parse("203.0.113.5");
    FoundationTable table;
    struct Step {
        FoundationKey key;
        const char* foundation;
    };
    // The order of the steps is part of the test, since a number depends on how many different
    // keys came before. Type, address, server and the transport to the TURN server each make a key
    // distinct, and a missing STUN server is a key of its own. Asking again for a known key
    // returns its first number.
    const std::vector<Step> steps = {
        {FoundationKey::host(host), "1"},
        {FoundationKey::host(other), "2"},
        {FoundationKey::server_reflexive(host, stun), "3"},
        {FoundationKey::host(host), "1"},
        {FoundationKey::server_reflexive(host, std::nullopt), "4"},
        {FoundationKey::server_reflexive(host, turn), "5"},
        {FoundationKey::relayed(relayed, turn, RelayTransport::Udp), "6"},
        {FoundationKey::relayed(relayed, turn, RelayTransport::Tcp), "7"},
        {FoundationKey::relayed(relayed, turn, RelayTransport::Udp), "6"},
        {FoundationKey::peer_reflexive(host), "8"},
        {FoundationKey::server_reflexive(other, stun), "9"},
        {FoundationKey::server_reflexive(host, stun), "3"},
        {FoundationKey::peer_reflexive(other), "10"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.foundation);
        EXPECT_EQ(table.foundation(s.key).text(), s.foundation);
    }
    // Thirteen lookups with three repeats leave ten keys, so a repeated lookup must not add an
    // entry.
    EXPECT_EQ(table.size(), 10u);
}

TEST(CandidateFoundation, TextShape) {
    // The text is plain decimal without padding. Zero is valid text even though the table hands
    // out numbers from 1.
    EXPECT_EQ(Foundation::number(0).text(), "0");
    EXPECT_EQ(Foundation::number(4294967295u).text(), "4294967295");
    EXPECT_TRUE(Foundation::parse(std::string(32, 'x')));
    EXPECT_FALSE(Foundation::parse(std::string(33, 'x')));
    EXPECT_FALSE(Foundation::parse(""));
    EXPECT_FALSE(Foundation::parse("a b"));
    EXPECT_FALSE(Foundation::parse("\xc3\xa9"));
    EXPECT_EQ(*Foundation::parse("A+/1"), *Foundation::parse("A+/1"));
    // Foundations compare by exact characters, so case matters here although it does not in the
    // transport word.
    EXPECT_NE(*Foundation::parse("a"), *Foundation::parse("A"));
}

}  // namespace
}  // namespace kelvor::nat::ice
