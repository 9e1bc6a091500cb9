#include "kelvor-core/locate/locate.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvor {
namespace {

// ---- building answers ----

IpAddr ip(std::string_view text) {
    std::string t(text);
    if (t.find(':') != std::string::npos) t = "[" + t + "]";
    auto hp = uri::parse_hostport(t);
    EXPECT_TRUE(hp.has_value()) << text;
    if (!hp) return IpAddr{};
    if (hp->host.kind == UriHost::Ipv6) return IpAddr::v6(hp->host.addr);
    return IpAddr::v4(hp->host.addr[0], hp->host.addr[1], hp->host.addr[2], hp->host.addr[3]);
}

Duration secs(std::uint64_t s) { return Duration{s, 0}; }

Record addr(std::uint64_t ttl, std::string_view text) { return Record::address(secs(ttl), ip(text)); }
Record srv(std::uint64_t ttl, std::uint16_t priority, std::uint16_t weight, std::uint16_t port, std::string_view target) {
    return Record::srv(secs(ttl), SrvRecord{priority, weight, port, target});
}
Record naptr(std::uint64_t ttl, std::uint16_t order, std::uint16_t pref, std::string_view flags, std::string_view service,
             std::string_view replacement) {
    return Record::naptr(secs(ttl), NaptrRecord{order, pref, flags, service, replacement});
}

// What the host knows: answers by (record type, name). A question it has no
// entry for has no records.
struct Entry {
    RecordType type;
    std::string name;
    LookupAnswer::Kind kind;
    std::vector<Record> records;
};
using Zone = std::vector<Entry>;

Entry has(RecordType t, std::string name, std::vector<Record> records) {
    return Entry{t, std::move(name), LookupAnswer::Records, std::move(records)};
}
Entry fails(RecordType t, std::string name) { return Entry{t, std::move(name), LookupAnswer::NoAnswer, {}}; }

constexpr RecordType N = RecordType::Naptr, S = RecordType::Srv, A = RecordType::A, AAAA = RecordType::Aaaa;

std::string type_word(RecordType t) {
    switch (t) {
        case RecordType::Naptr: return "NAPTR";
        case RecordType::Srv: return "SRV";
        case RecordType::A: return "A";
        case RecordType::Aaaa: return "AAAA";
    }
    return "?";
}

std::string target_text(const SocketAddr& s) {
    std::string host = s.ip.family == IpAddr::V6 ? "[" + s.ip.to_string() + "]" : s.ip.to_string();
    return host + ":" + std::to_string(s.port);
}

std::vector<std::string> targets_of(const Locator& l) {
    std::vector<std::string> out;
    for (const SocketAddr& s : l.targets()) out.push_back(target_text(s));
    return out;
}

// Plays the host: takes every question in order and answers it from the zone.
// Returns the questions as "TYPE name".
std::vector<std::string> drive(Locator& loc, const Zone& zone) {
    std::vector<std::string> asked;
    for (int guard = 0; guard < 100; ++guard) {
        std::optional<Query> q = loc.poll_query();
        if (!q) break;
        asked.push_back(type_word(q->record) + " " + std::string(q->name_text()));
        LookupAnswer answer = LookupAnswer::no_records();
        for (const Entry& e : zone) {
            if (e.type == q->record && e.name == q->name_text()) {
                answer.kind = e.kind;
                answer.records = e.records;
            }
        }
        EXPECT_TRUE(loc.answer(*q, answer)) << asked.back();
    }
    return asked;
}

Locator make(std::string_view uri_text, TransportProtocol p, bool want_ipv6, bool naptr, std::uint64_t seed = 1) {
    auto uri = Uri::parse(uri_text);
    EXPECT_TRUE(uri.has_value()) << uri_text;
    return Locator(uri ? *uri : Uri::from_rendered(uri_text), p, want_ipv6, naptr, seed);
}

// ---- the table ----

// RFC 3263 section 4.1's example domain, completed with SRV and address records.
// The SIPS+D2T record has the shortest time to live so a location that does not
// use it shows that records left aside do not count.
Zone example_zone() {
    return {
        has(N, "example.com",
            {naptr(3600, 100, 50, "s", "SIP+D2U", "_sip._udp.example.com."),
             naptr(10, 50, 50, "s", "SIPS+D2T", "_sips._tcp.example.com."),
             naptr(3600, 90, 50, "s", "SIP+D2T", "_sip._tcp.example.com")}),
        has(S, "_sips._tcp.example.com.",
            {srv(600, 1, 0, 5061, "tls2.example.com."), srv(600, 0, 0, 5061, "tls1.example.com.")}),
        has(S, "_sip._tcp.example.com", {srv(300, 10, 0, 5060, "tcp.example.com")}),
        has(S, "_sip._udp.example.com.",
            {srv(900, 20, 0, 5060, "backup.example.com"), srv(120, 10, 0, 5060, "udp.example.com")}),
        has(A, "tls1.example.com", {addr(700, "192.0.2.11")}),
        has(A, "tls2.example.com", {addr(600, "192.0.2.12")}),
        has(A, "tcp.example.com", {addr(3000, "192.0.2.20")}),
        has(A, "udp.example.com", {addr(300, "192.0.2.30"), addr(300, "192.0.2.31")}),
        has(A, "backup.example.com", {addr(200, "192.0.2.40")}),
        has(A, "example.com", {addr(500, "192.0.2.1")}),
        has(AAAA, "udp.example.com", {addr(1, "192.0.2.30"), addr(400, "2001:db8::30")}),
        has(AAAA, "backup.example.com", {addr(400, "2001:db8::40")}),
        has(AAAA, "example.com", {addr(400, "2001:db8::1")}),
        has(A, "proxy.example.net", {addr(50, "198.51.100.9")}),
    };
}

struct Case {
    const char* what;
    const char* uri;
    TransportProtocol protocol;
    bool want_ipv6;
    bool naptr;
    std::vector<std::string> asked;
    std::vector<std::string> targets;
    std::optional<LocateError> error;
    std::optional<std::uint64_t> ttl;
};

using P = TransportProtocol;
constexpr auto NF = LocateError::NotFound;
constexpr auto UA = LocateError::Unanswered;
constexpr auto US = LocateError::Unsupported;

void check(const Case& c, const Zone& zone) {
    SCOPED_TRACE(c.what);
    Locator loc = make(c.uri, c.protocol, c.want_ipv6, c.naptr);
    std::vector<std::string> asked = drive(loc, zone);
    EXPECT_EQ(asked, c.asked);
    ASSERT_TRUE(loc.is_finished());
    EXPECT_EQ(targets_of(loc), c.targets);
    EXPECT_EQ(loc.error(), c.error);
    std::optional<std::uint64_t> ttl;
    if (loc.ttl()) ttl = loc.ttl()->seconds;
    EXPECT_EQ(ttl, c.ttl);
    EXPECT_EQ(loc.queued(), 0u);
}

TEST(Locator, Rfc3263NaptrSrvAddress) {
    const Zone zone = example_zone();
    const std::vector<Case> cases = {
        {"UDP keeps only SIP+D2U; SRV priorities 10 before 20",
         "sip:example.com", P::Udp, false, true,
         {"NAPTR example.com", "SRV _sip._udp.example.com.", "A udp.example.com", "A backup.example.com"},
         {"192.0.2.30:5060", "192.0.2.31:5060", "192.0.2.40:5060"}, std::nullopt, 120},
        {"TCP keeps SIP+D2T",
         "sip:example.com", P::Tcp, false, true,
         {"NAPTR example.com", "SRV _sip._tcp.example.com", "A tcp.example.com"},
         {"192.0.2.20:5060"}, std::nullopt, 300},
        {"TLS keeps SIPS+D2T; trailing dots leave the SRV targets",
         "sip:example.com", P::Tls, false, true,
         {"NAPTR example.com", "SRV _sips._tcp.example.com.", "A tls1.example.com", "A tls2.example.com"},
         {"192.0.2.11:5061", "192.0.2.12:5061"}, std::nullopt, 10},
        {"a sips URI asked over UDP is located for TLS",
         "sips:example.com", P::Udp, false, true,
         {"NAPTR example.com", "SRV _sips._tcp.example.com.", "A tls1.example.com", "A tls2.example.com"},
         {"192.0.2.11:5061", "192.0.2.12:5061"}, std::nullopt, 10},
        {"IPv6 mode asks AAAA and keeps IPv6 addresses only",
         "sip:example.com", P::Udp, true, true,
         {"NAPTR example.com", "SRV _sip._udp.example.com.", "AAAA udp.example.com", "AAAA backup.example.com"},
         {"[2001:db8::30]:5060", "[2001:db8::40]:5060"}, std::nullopt, 120},
        {"without NAPTR the default SRV name is asked",
         "sip:example.com", P::Tcp, false, false,
         {"SRV _sip._tcp.example.com", "A tcp.example.com"},
         {"192.0.2.20:5060"}, std::nullopt, 300},
        {"an explicit port skips NAPTR and SRV",
         "sip:example.com:5070", P::Udp, false, true,
         {"A example.com"},
         {"192.0.2.1:5070"}, std::nullopt, 500},
        {"an explicit port in IPv6 mode",
         "sip:example.com:5070;transport=tcp", P::Tcp, true, true,
         {"AAAA example.com"},
         {"[2001:db8::1]:5070"}, std::nullopt, 400},
        {"an IPv4 literal asks nothing",
         "sip:192.0.2.7", P::Udp, false, true, {}, {"192.0.2.7:5060"}, std::nullopt, std::nullopt},
        {"an IPv4 literal for an IPv6 flow",
         "sip:192.0.2.7", P::Udp, true, true, {}, {}, NF, std::nullopt},
        {"an IPv6 literal over TLS",
         "sip:[2001:db8::7]", P::Tls, true, true, {}, {"[2001:db8::7]:5061"}, std::nullopt, std::nullopt},
        {"an IPv6 literal for an IPv4 flow",
         "sip:[2001:db8::7]:5080", P::Udp, false, true, {}, {}, NF, std::nullopt},
        {"maddr with a bracketed IPv4 address wins over the host",
         "sip:example.com;maddr=[192.0.2.99]", P::Udp, false, true, {}, {"192.0.2.99:5060"}, std::nullopt,
         std::nullopt},
        {"maddr with a name is looked up with the URI's port",
         "sip:example.com:5062;maddr=proxy.example.net", P::Udp, false, true,
         {"A proxy.example.net"}, {"198.51.100.9:5062"}, std::nullopt, 50},
        {"WebSocket without a port",
         "sip:example.com", P::Ws, false, true, {}, {}, US, std::nullopt},
        {"secure WebSocket without a port, NAPTR off",
         "sip:example.com", P::Wss, false, false, {}, {}, US, std::nullopt},
        {"WebSocket to an address literal without a port",
         "sip:192.0.2.7", P::Wss, false, true, {}, {}, US, std::nullopt},
        {"WebSocket with a port is looked up by address",
         "sip:example.com:8443", P::Wss, false, true, {"A example.com"}, {"192.0.2.1:8443"}, std::nullopt, 500},
        {"a tel URI names no server",
         "tel:+15551234567", P::Udp, false, true, {}, {}, NF, std::nullopt},
    };
    for (const Case& c : cases) check(c, zone);
}

TEST(Locator, NaptrFilteringAndSrvFallThrough) {
    // NAPTR records of the wrong service or flags are left out; "sip+d2t" and
    // flag "S" count; order decides which SRV name is asked first, and each
    // SRV name that yields nothing moves on to the next.
    const Zone zone = {
        has(N, "pbx.example",
            {naptr(100, 5, 10, "s", "SIP+D2U", "_sip._udp.pbx.example"),
             naptr(100, 20, 10, "s", "SIP+D2T", "_sip._tcp.b.pbx.example"),
             naptr(100, 10, 10, "s", "sip+d2t", "_sip._tcp.a.pbx.example"),
             naptr(100, 1, 10, "a", "SIP+D2T", "_sip._tcp.wrong-flag.pbx.example"),
             naptr(100, 1, 10, "", "SIP+D2T", "_sip._tcp.no-flag.pbx.example"),
             naptr(100, 15, 5, "S", "SIP+D2T", "_sip._tcp.c.pbx.example"),
             naptr(100, 15, 1, "sa", "SIP+D2T", "_sip._tcp.two-flags.pbx.example")}),
        fails(S, "_sip._tcp.c.pbx.example"),
        has(S, "_sip._tcp.b.pbx.example", {srv(100, 0, 0, 5080, "b-host.pbx.example")}),
        has(A, "b-host.pbx.example", {addr(100, "203.0.113.8")}),
        // An empty NAPTR answer and an answer with no usable NAPTR record.
        has(N, "empty.example", {}),
        has(N, "other.example", {naptr(100, 1, 1, "s", "SIP+D2U", "_sip._udp.other.example")}),
        has(S, "_sip._tcp.empty.example", {srv(100, 0, 0, 5060, "host.empty.example")}),
        has(A, "host.empty.example", {addr(100, "203.0.113.9")}),
        fails(N, "down.example"),
        has(A, "down.example", {addr(100, "203.0.113.10")}),
    };
    const std::vector<Case> cases = {
        {"order, then each SRV name in turn",
         "sip:pbx.example", P::Tcp, false, true,
         {"NAPTR pbx.example", "SRV _sip._tcp.a.pbx.example", "SRV _sip._tcp.c.pbx.example",
          "SRV _sip._tcp.b.pbx.example", "A b-host.pbx.example"},
         {"203.0.113.8:5080"}, std::nullopt, 100},
        {"an empty NAPTR answer falls back to the default SRV name",
         "sip:empty.example", P::Tcp, false, true,
         {"NAPTR empty.example", "SRV _sip._tcp.empty.example", "A host.empty.example"},
         {"203.0.113.9:5060"}, std::nullopt, 100},
        {"no NAPTR record of the wanted service",
         "sip:other.example", P::Tcp, false, true,
         {"NAPTR other.example", "SRV _sip._tcp.other.example", "A other.example"},
         {}, NF, std::nullopt},
        {"an unanswered NAPTR question is not a failure of its own",
         "sip:down.example", P::Udp, false, true,
         {"NAPTR down.example", "SRV _sip._udp.down.example", "A down.example"},
         {"203.0.113.10:5060"}, std::nullopt, 100},
    };
    for (const Case& c : cases) check(c, zone);
}

TEST(Locator, NotFoundVersusUnanswered) {
    const Zone zone = {
        has(S, "_sip._udp.closed.example", {srv(45, 0, 0, 5060, ".")}),
        has(S, "_sips._tcp.closed2.example", {srv(45, 0, 0, 5061, "")}),
        has(S, "_sip._udp.dots.example", {srv(45, 0, 0, 5060, "."), srv(45, 1, 0, 5060, "..")}),
        fails(S, "_sip._udp.lost.example"),
        fails(A, "lost.example"),
        fails(S, "_sip._udp.half.example"),
        has(A, "half.example", {addr(30, "192.0.2.50")}),
        fails(A, "gone.example"),
        has(S, "_sip._udp.pair.example", {srv(60, 0, 0, 5060, "one.pair.example"), srv(60, 1, 0, 5060, "two.pair.example")}),
        fails(A, "one.pair.example"),
        has(A, "two.pair.example", {addr(60, "192.0.2.60")}),
        has(S, "_sip._udp.v6only.example", {srv(60, 0, 0, 5060, "v6.v6only.example")}),
        has(A, "v6.v6only.example", {addr(60, "2001:db8::66")}),
    };
    const std::vector<Case> cases = {
        {"SRV target \".\": the service is not offered, no address question",
         "sip:closed.example", P::Udp, false, false, {"SRV _sip._udp.closed.example"}, {}, NF, std::nullopt},
        {"an empty SRV target reads as \".\"",
         "sips:closed2.example", P::Tls, false, false, {"SRV _sips._tcp.closed2.example"}, {}, NF, std::nullopt},
        {"two records that both name no target leave nothing to ask",
         "sip:dots.example", P::Udp, false, false, {"SRV _sip._udp.dots.example"}, {}, NF, std::nullopt},
        {"no records anywhere",
         "sip:nothing.example", P::Udp, false, true,
         {"NAPTR nothing.example", "SRV _sip._udp.nothing.example", "A nothing.example"}, {}, NF, std::nullopt},
        {"no answer for SRV and for the domain's own address",
         "sip:lost.example", P::Udp, false, false, {"SRV _sip._udp.lost.example", "A lost.example"}, {}, UA,
         std::nullopt},
        {"no answer for SRV, the domain's address still locates",
         "sip:half.example", P::Udp, false, false, {"SRV _sip._udp.half.example", "A half.example"},
         {"192.0.2.50:5060"}, std::nullopt, 30},
        {"no answer for the address of an explicit port",
         "sip:gone.example:5060", P::Udp, false, false, {"A gone.example"}, {}, UA, std::nullopt},
        {"one of two targets unanswered, the other locates",
         "sip:pair.example", P::Udp, false, false,
         {"SRV _sip._udp.pair.example", "A one.pair.example", "A two.pair.example"}, {"192.0.2.60:5060"},
         std::nullopt, 60},
        {"an A answer carrying only IPv6 addresses has none of the family",
         "sip:v6only.example", P::Udp, false, false, {"SRV _sip._udp.v6only.example", "A v6.v6only.example"}, {},
         NF, std::nullopt},
    };
    for (const Case& c : cases) check(c, zone);
}

TEST(Locator, RepeatedSrvTargetsAreAskedOnce) {
    const Zone zone = {
        has(S, "_sip._udp.dup.example",
            {srv(60, 0, 0, 5060, "host.dup.example"), srv(60, 1, 0, 5060, "HOST.dup.example."),
             srv(60, 2, 0, 5062, "host.dup.example"), srv(60, 3, 0, 5060, "other.dup.example")}),
        has(A, "host.dup.example", {addr(60, "192.0.2.70"), addr(60, "192.0.2.71"), addr(60, "192.0.2.70")}),
        has(A, "other.dup.example", {addr(60, "192.0.2.71")}),
    };
    check({"one question per name, each socket address once", "sip:dup.example", P::Udp, false, false,
           {"SRV _sip._udp.dup.example", "A host.dup.example", "A other.dup.example"},
           {"192.0.2.70:5060", "192.0.2.71:5060", "192.0.2.70:5062", "192.0.2.71:5062"}, std::nullopt, 60},
          zone);
}

TEST(Locator, SipsUriIsLocatedForTls) {
    Locator loc = make("sips:example.com", P::Udp, false, false);
    EXPECT_EQ(loc.protocol(), P::Tls);
    auto q = loc.poll_query();
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, Query("_sips._tcp.example.com", RecordType::Srv));
    // No SRV records: the domain itself on the TLS port.
    ASSERT_TRUE(loc.answer(*q, LookupAnswer::no_records()));
    q = loc.poll_query();
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, Query("example.com", RecordType::A));
    const std::array<Record, 1> a = {addr(5, "192.0.2.1")};
    ASSERT_TRUE(loc.answer(*q, LookupAnswer::with_records(a)));
    EXPECT_EQ(targets_of(loc), std::vector<std::string>{"192.0.2.1:5061"});

    // WebSocket stays as it is: a sips URI over WSS still needs a port.
    EXPECT_EQ(make("sips:example.com", P::Wss, false, true).error(), LocateError::Unsupported);
    EXPECT_EQ(make("sips:example.com:443", P::Wss, false, true).protocol(), P::Wss);
}

TEST(Locator, RefusesAnswersItDoesNotWaitFor) {
    Locator loc = make("sip:example.com", P::Udp, false, true);
    const std::array<Record, 1> naptrs = {naptr(60, 1, 1, "s", "SIP+D2U", "_sip._udp.example.com")};
    const auto records = LookupAnswer::with_records(naptrs);

    // Not yet polled: the answer is matched against the stage, not the queue.
    EXPECT_EQ(loc.queued(), 1u);
    EXPECT_FALSE(loc.answer(Query("example.com", RecordType::Srv), records));
    EXPECT_FALSE(loc.answer(Query("Example.com", RecordType::Naptr), records));  // byte for byte
    EXPECT_FALSE(loc.answer(Query("example.com", RecordType::A), records));
    EXPECT_EQ(loc.queued(), 1u);
    EXPECT_TRUE(loc.is_pending());
    ASSERT_TRUE(loc.answer(Query("example.com", RecordType::Naptr), records));
    EXPECT_EQ(loc.queued(), 2u);  // the NAPTR question, never taken, and the SRV one

    ASSERT_EQ(loc.poll_query(), Query("example.com", RecordType::Naptr));
    ASSERT_EQ(loc.poll_query(), Query("_sip._udp.example.com", RecordType::Srv));
    EXPECT_FALSE(loc.answer(Query("example.com", RecordType::Naptr), records));  // already taken
    EXPECT_FALSE(loc.answer(Query("_SIP._udp.example.com", RecordType::Srv), LookupAnswer::no_records()));
    const std::array<Record, 1> srvs = {srv(60, 0, 0, 5060, "Host.Example.com")};
    ASSERT_TRUE(loc.answer(Query("_sip._udp.example.com", RecordType::Srv), LookupAnswer::with_records(srvs)));
    ASSERT_EQ(loc.poll_query(), Query("Host.Example.com", RecordType::A));

    const std::array<Record, 1> a = {addr(60, "192.0.2.1")};
    EXPECT_FALSE(loc.answer(Query("host.example.com", RecordType::Aaaa), LookupAnswer::with_records(a)));
    EXPECT_FALSE(loc.answer(Query("elsewhere.example.com", RecordType::A), LookupAnswer::with_records(a)));
    EXPECT_TRUE(loc.is_pending());
    // Address names compare without regard to case.
    ASSERT_TRUE(loc.answer(Query("host.example.com", RecordType::A), LookupAnswer::with_records(a)));
    ASSERT_TRUE(loc.located());
    EXPECT_EQ(targets_of(loc), std::vector<std::string>{"192.0.2.1:5060"});

    // Finished: nothing more is taken and the outcome stays.
    EXPECT_FALSE(loc.answer(Query("host.example.com", RecordType::A), LookupAnswer::no_answer()));
    EXPECT_EQ(targets_of(loc), std::vector<std::string>{"192.0.2.1:5060"});
    EXPECT_FALSE(loc.poll_query());
}

TEST(Locator, LookupsSharingANameTakeOneAnswer) {
    // Two SRV targets with one name and different ports: one question; the
    // answer fills both, and the targets keep the SRV order.
    Locator loc = make("sip:shared.example", P::Udp, false, false);
    auto q = loc.poll_query();
    ASSERT_TRUE(q);
    const std::array<Record, 2> srvs = {srv(60, 1, 0, 5070, "h.shared.example"), srv(60, 0, 0, 5060, "H.shared.example")};
    ASSERT_TRUE(loc.answer(*q, LookupAnswer::with_records(srvs)));
    q = loc.poll_query();
    ASSERT_EQ(q, Query("H.shared.example", RecordType::A));
    EXPECT_FALSE(loc.poll_query());
    const std::array<Record, 1> a = {addr(60, "192.0.2.5")};
    ASSERT_TRUE(loc.answer(*q, LookupAnswer::with_records(a)));
    EXPECT_EQ(targets_of(loc), (std::vector<std::string>{"192.0.2.5:5060", "192.0.2.5:5070"}));
}

// ---- SRV weights (RFC 2782) ----

// Orders one SRV answer with the given seed and returns the target names in
// the order the locator asks their addresses.
std::vector<std::string> srv_order(std::uint64_t seed, const std::vector<Record>& records) {
    Locator loc = make("sip:w.example", P::Udp, false, false, seed);
    auto q = loc.poll_query();
    EXPECT_TRUE(q);
    if (!q) return {};
    EXPECT_TRUE(loc.answer(*q, LookupAnswer::with_records(records)));
    std::vector<std::string> out;
    while (auto a = loc.poll_query()) out.emplace_back(a->name_text());
    return out;
}

TEST(SrvWeights, SeededDrawIsReproducible) {
    // Priorities 10, 10, 20, 10: the three priority-10 records in an order drawn
    // by weight, the priority-20 record last. Expected orders follow from the
    // xorshift (13, 7, 17) sequence of each seed.
    const std::vector<Record> mixed = {srv(60, 10, 60, 5060, "a"), srv(60, 10, 30, 5060, "b"),
                                       srv(60, 20, 50, 5060, "c"), srv(60, 10, 10, 5060, "d")};
    struct Draw {
        std::uint64_t seed;
        std::vector<std::string> order;
    };
    const std::vector<Draw> draws = {
        {0x9e3779b97f4a7c15, {"d", "b", "a", "c"}},
        {0x9e3779b97f4a7c17, {"a", "b", "d", "c"}},
        {0x9e3779b97f4a7c1b, {"b", "a", "d", "c"}},
        {0x9e3779b97f4a7c39, {"d", "a", "b", "c"}},
        {0x9e3779b97f4a7c38, {"d", "a", "b", "c"}},  // the lowest bit is always set
        {1, {"a", "b", "d", "c"}},
        {0, {"a", "b", "d", "c"}},  // seed 0 runs as seed 1
    };
    for (const Draw& d : draws) EXPECT_EQ(srv_order(d.seed, mixed), d.order) << d.seed;

    // Zero-weight records stand first in the draw, so they are picked only on
    // r = 0.
    const std::vector<Record> zeros = {srv(60, 0, 0, 5060, "z1"), srv(60, 0, 5, 5060, "p"),
                                       srv(60, 0, 0, 5060, "z2"), srv(60, 0, 95, 5060, "q")};
    const std::vector<Draw> zero_draws = {
        {0x9e3779b97f4a7c15, {"q", "z1", "z2", "p"}},
        {0x9e3779b97f4a7c1d, {"p", "q", "z1", "z2"}},
        {0x9e3779b97f4a7ce7, {"z1", "q", "p", "z2"}},
        {0x9e3779b97f4a8007, {"z1", "z2", "q", "p"}},
    };
    for (const Draw& d : zero_draws) EXPECT_EQ(srv_order(d.seed, zeros), d.order) << d.seed;

    // A group whose weights are all zero keeps the answer's order, whatever the seed.
    const std::vector<Record> flat = {srv(60, 5, 0, 5060, "x"), srv(60, 5, 0, 5060, "y"), srv(60, 5, 0, 5060, "w")};
    for (std::uint64_t seed : {1ull, 2ull, 0xffffffffffffffffull, 0x9e3779b97f4a7c15ull}) {
        EXPECT_EQ(srv_order(seed, flat), (std::vector<std::string>{"x", "y", "w"})) << seed;
    }
}

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

TEST(SrvWeights, FirstPickFollowsTheWeightsOverManySeeds) {
    // With weights 10, 20, 70 the first pick is r in [0, 100] uniformly: the
    // first record wins on r <= 10, the second on 11..30, the third on 31..100.
    const std::vector<Record> records = {srv(60, 0, 10, 5060, "ten"), srv(60, 0, 20, 5060, "twenty"),
                                         srv(60, 0, 70, 5060, "seventy")};
    constexpr int kRuns = 20000;
    int ten = 0, twenty = 0, seventy = 0;
    std::uint64_t state = 7;
    for (int i = 0; i < kRuns; ++i) {
        std::vector<std::string> order = srv_order(splitmix(state), records);
        ASSERT_EQ(order.size(), 3u);
        if (order[0] == "ten") ++ten;
        if (order[0] == "twenty") ++twenty;
        if (order[0] == "seventy") ++seventy;
    }
    EXPECT_NEAR(ten / double(kRuns), 11.0 / 101, 0.015);
    EXPECT_NEAR(twenty / double(kRuns), 20.0 / 101, 0.015);
    EXPECT_NEAR(seventy / double(kRuns), 70.0 / 101, 0.015);

    // A zero-weight record beside a weight-100 one comes first once in 101 draws.
    const std::vector<Record> with_zero = {srv(60, 0, 100, 5060, "heavy"), srv(60, 0, 0, 5060, "zero")};
    int zero_first = 0;
    for (int i = 0; i < kRuns; ++i) {
        if (srv_order(splitmix(state), with_zero).front() == "zero") ++zero_first;
    }
    EXPECT_NEAR(zero_first / double(kRuns), 1.0 / 101, 0.005);
}

// ---- errors and target hosts ----

TEST(LocateError, Sentences) {
    EXPECT_EQ(LocateError(LocateError::NotFound).message(), "no address found");
    EXPECT_EQ(LocateError(LocateError::Unanswered).message(), "some look-up on the way got no answer");
    EXPECT_EQ(LocateError(LocateError::Unsupported).message(),
              "the protocol cannot be located: WebSocket without an explicit port");
}

TEST(TargetHost, MaddrThenHost) {
    struct Row {
        const char* uri;
        const char* host;  // Host::debug
    };
    const std::vector<Row> rows = {
        {"sip:alice@Example.COM", "Name(\"Example.COM\")"},
        {"sip:alice@192.0.2.4:5070", "Ip(192.0.2.4)"},
        {"sip:[2001:db8::4]", "Ip(2001:db8::4)"},
        {"sip:example.com;maddr=192.0.2.9", "Ip(192.0.2.9)"},
        {"sip:example.com;maddr=[192.0.2.9]", "Ip(192.0.2.9)"},
        {"sip:example.com;maddr=[2001:db8::9]", "Ip(2001:db8::9)"},
        {"sip:example.com;maddr=2001:db8::9", "Ip(2001:db8::9)"},
        {"sip:example.com;maddr=[[Proxy.Example.net]]", "Name(\"Proxy.Example.net\")"},
        {"sip:example.com;MADDR=192.0.2.300", "Name(\"192.0.2.300\")"},
        {"sip:example.com;maddr", "Name(\"example.com\")"},
        {"sip:example.com;maddr=[]", "Name(\"example.com\")"},
    };
    for (const Row& r : rows) {
        auto uri = UriRef::parse(r.uri);
        ASSERT_TRUE(uri.has_value()) << r.uri;
        ASSERT_NE(uri->sip(), nullptr) << r.uri;
        EXPECT_EQ(target_host(*uri->sip()).debug(), r.host) << r.uri;
    }
}

}  // namespace
}  // namespace kelvor
