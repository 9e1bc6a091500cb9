// The host's name look-ups: record data to text, answers from a fake DNS responder on
// loopback (NAPTR, SRV, A; records that would inject text left out; a silent server fails
// the look-up after 5 s), and the stack handing one answer to the engine.
#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "binding/stack/dns.hpp"
#include "binding/events/event_records.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/fake_dns.hpp"
#include "binding/tests/fake_kelvor.hpp"
#include "binding/tests/tls_peer.hpp"

namespace dns_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Takes the left side by value, so a chain such as `srv + label("pbx") + root()` leaves the named
// pieces unchanged. Bytes is only an alias of std::vector, so argument-dependent look-up would not
// search dns_test for this operator; callers must sit in this namespace or name it.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Writes one length byte, then the characters: "pbx" becomes 3, 'p', 'b', 'x'. NAPTR's flags,
// services and regexp use the same form, so this builds them too. The length is cast to one byte,
// so text over 255 characters would wrap.
Bytes label(std::string_view s) {
    Bytes out{static_cast<std::uint8_t>(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}
// The zero-length label that ends a domain name; standing alone, it is the root, which the text
// form writes as ".".
Bytes root() { return {0}; }

TEST(KelvorDnsText, RecordDataBecomesOneTextOrIsLeftOut) {
    // Priority, weight and port, each two bytes with the high byte first: 10, 60 and 0x13C5 =
    // 5061. The target name has to follow.
    const Bytes srv = {0, 10, 0, 60, 0x13, 0xC5};
    // Order 100 and preference 10. Flags, services, regexp and the replacement name follow in that
    // order.
    const Bytes naptrHead = {0, 100, 0, 10};
    struct Case {
        const char* label;
        KelvorDnsRecordType type;
        Bytes data;
        std::optional<std::string> text;
    };
    // The text is blank-separated and starts with the TTL. The NAPTR regexp is read past but not
    // written, and empty flags become "" so that the field count stays the same. Blanks split
    // fields and commas split records, so a label such as "a,300 1 1 1 b" would read as a second
    // record; data holding either yields no text. A compressed target points into the whole
    // message, which the record data alone does not hold.
    const std::vector<Case> cases = {
        {"SRV", KelvorDnsRecordType::srv, srv + label("pbx") + root(), "300 10 60 5061 pbx"},
        {"SRV to the root", KelvorDnsRecordType::srv, srv + root(), "300 10 60 5061 ."},
        {"NAPTR", KelvorDnsRecordType::naptr,
         naptrHead + label("S") + label("SIP+D2T") + label("!^.*$!sip:x@y!") + root(), "300 100 10 S SIP+D2T ."},
        {"NAPTR with empty flags", KelvorDnsRecordType::naptr,
         naptrHead + label("") + label("SIP+D2U") + label("") + label("a") + label("b") + root(),
         "300 100 10 \"\" SIP+D2U a.b"},
        {"cut short", KelvorDnsRecordType::srv, srv + label("pbx"), std::nullopt},
        {"fixed fields only", KelvorDnsRecordType::srv, srv, std::nullopt},
        {"a compressed target", KelvorDnsRecordType::srv, srv + Bytes{0xC0, 0x0C}, std::nullopt},
        {"a comma in a label", KelvorDnsRecordType::srv, srv + label("a,300 1 1 1 b") + root(), std::nullopt},
        {"a blank in a label", KelvorDnsRecordType::srv, srv + label("a b") + root(), std::nullopt},
        {"a comma in services", KelvorDnsRecordType::naptr,
         naptrHead + label("S") + label("SIP+D2U,x") + label("") + root(), std::nullopt},
        {"a quote in flags", KelvorDnsRecordType::naptr, naptrHead + label("\"") + label("SIP") + label("") + root(),
         std::nullopt},
        {"a blank in services", KelvorDnsRecordType::naptr, naptrHead + label("S") + label("SIP D2U") + label("") + root(),
         std::nullopt},
        {"not NAPTR or SRV", KelvorDnsRecordType::a, Bytes{127, 0, 0, 1}, std::nullopt},
    };
    // 300 is passed as the TTL and leads each expected text. EXPECT lets the remaining rows run
    // after a mismatch, and the label tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(KelvorDns::zoneText(c.type, c.data, 300), c.text) << c.label;
}

class KelvorDnsFake : public ::testing::Test {
protected:
    // Port 0 marks a responder that did not start. Skipping here keeps the test body from running,
    // so a machine without the responder reports a skip and not a false failure.
    void SetUp() override {
        if (responder.port() == 0) GTEST_SKIP() << "the fake DNS responder did not start";
    }
    // googletest builds a new fixture for each test, so each one gets its own responder,
    // constructed before SetUp looks at its port.
    fake_dns::Responder responder{KELVOR_FAKE_DNS};
};

TEST_F(KelvorDnsFake, NaptrSrvAndAddressAnswersComeFromTheServerAsked) {
    const auto ask = KelvorDns::servers(responder.address());
    // The three questions follow one chain: the NAPTR replacement is the SRV question, and the SRV
    // target is the address question. Each text keeps the TTL in front, here 3600, 300 and 60.
    EXPECT_EQ(ask("example.test", KelvorDnsRecordType::naptr),
              (DnsLookupAnswer{KelvorDnsAnswer::records,
                               {"3600 100 10 S SIP+D2U _sip._udp.example.test",
                                "3600 100 20 S SIP+D2T _sip._tcp.example.test"}}));
    EXPECT_EQ(ask("_sip._udp.example.test", KelvorDnsRecordType::srv),
              (DnsLookupAnswer{KelvorDnsAnswer::records, {"300 10 60 25060 pbx.example.test"}}));
    EXPECT_EQ(ask("pbx.example.test", KelvorDnsRecordType::a),
              (DnsLookupAnswer{KelvorDnsAnswer::records, {"60 127.0.0.1"}}));
    // A name that exists without this record type, a name that does not exist and the type none
    // give the same answer, nothing(). A caller cannot tell them apart.
    EXPECT_EQ(ask("pbx.example.test", KelvorDnsRecordType::aaaa), DnsLookupAnswer::nothing());
    EXPECT_EQ(ask("nowhere.example.test", KelvorDnsRecordType::srv), DnsLookupAnswer::nothing());
    EXPECT_EQ(ask("example.test", KelvorDnsRecordType::none), DnsLookupAnswer::nothing());
    // A question that is not a plain name is not asked.
    EXPECT_EQ(ask("example.test,evil", KelvorDnsRecordType::a), DnsLookupAnswer::nothing());
}

TEST_F(KelvorDnsFake, RecordsThatWouldInjectTextAreLeftOutAndTheirSiblingsKept) {
    const auto ask = KelvorDns::servers(responder.address());
    EXPECT_EQ(ask("_sip._udp.inject.example.test", KelvorDnsRecordType::srv),
              (DnsLookupAnswer{KelvorDnsAnswer::records, {"300 20 10 5060 good.example.test"}}));
    // When no usable record is left, the answer equals nothing(), not a records answer with an
    // empty list.
    EXPECT_EQ(ask("inject.example.test", KelvorDnsRecordType::naptr), DnsLookupAnswer::nothing());
}

TEST_F(KelvorDnsFake, AServerThatNeverAnswersFailsTheLookUpAfterFiveSeconds) {
    const auto ask = KelvorDns::servers(responder.address());
    // The steady clock is not moved by changes to the system time, which could otherwise spoil the
    // measured wait.
    const auto started = std::chrono::steady_clock::now();
    // Silence gives failed(), not nothing(): the server did not say that the record is absent.
    EXPECT_EQ(ask("_sip._udp.slow.example.test", KelvorDnsRecordType::srv), DnsLookupAnswer::failed());
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the look-up really waited and did not give up early; the upper
    // one leaves two seconds for a busy machine.
    EXPECT_GE(waited, 4500ms);
    EXPECT_LE(waited, 7s);
}

TEST(KelvorDnsStack, AnAskedLookUpIsAnsweredToTheEngineWithItsRecordsJoined) {
    fake_kelvor::reset();
    KelvorEventCallback callback = nullptr;
    void* box = nullptr;
    // Stands in for the engine's create call. It keeps the callback and user data the stack passes
    // in, hands back 41 as the handle and returns 0. The test then plays the engine by calling
    // that callback itself, so this must be installed before KelvorStack::create.
    fake_kelvor::on("kelvor_stack_create", [&](const fake_kelvor::Call& call) {
        callback = call.out<kelvor_stack_config_t>(0)->event_callback;
        box = call.out<kelvor_stack_config_t>(0)->event_user_data;
        *call.out<std::uint64_t>(1) = 41;
        return 0u;
    });
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    std::vector<std::string> asked;
    std::mutex mutex;
    // Logs each question as name/type before answering, so the test can check what was asked. The
    // lock lets the resolver be called from several threads at once.
    o.resolver = [&](const std::string& name, KelvorDnsRecordType type) {
        std::lock_guard lock(mutex);
        asked.push_back(name + "/" + std::to_string(static_cast<int>(type)));
        return DnsLookupAnswer{KelvorDnsAnswer::records, {"300 10 60 5060 a.example", "300 20 0 5060 b.example"}};
    };
    auto stack = KelvorStack::create(o);
    for (std::uint32_t record : {2u, 9u}) {
        // This string ends with the loop round, right after the callback returns. An answer that
        // arrives later therefore cannot rest on the event's name pointer.
        const std::string name = "_sip._udp.example.test";
        kelvor_event_t e;
        // Clears the whole record, payload included, so that fields the test does not set read as
        // zero and not as leftover stack bytes.
        std::memset(static_cast<void*>(&e), 0, sizeof e);
        e.size = sizeof e;
        e.stack = 41;
        e.kind = 55;
        e.account = 5;
        // Views the event's payload bytes as a locate_event and fills them in place; e has to stay
        // alive until the callback returns.
        auto& l = *reinterpret_cast<KelvorRecords::locate_event*>(&e.payload);
        l.record = record;
        l.name = name.data();
        l.name_len = name.size();
        callback(&e, box);
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Answers may come after the callbacks return, so this polls for both. Running out of time
    // does not fail here; the size check below reports it.
    while (fake_kelvor::count("kelvor_account_looked_up") < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    stack->close();
    std::vector<fake_kelvor::Call> answers;
    for (auto& c : fake_kelvor::made()) {
        if (c.name == "kelvor_account_looked_up") answers.push_back(c);
    }
    // Fatal on purpose: the checks below index both entries.
    ASSERT_EQ(answers.size(), 2u);
    // The two answers may come in either order. Sorting by record type puts type 2 at index 0 and
    // type 9 at index 1.
    std::sort(answers.begin(), answers.end(),
              [](const auto& a, const auto& b) { return a.args[3].number < b.args[3].number; });
    // The arguments after the handle are account, name, record type, outcome and text. Outcome 1
    // carries records and 2 means nothing was found; the flood test below also meets 3, a failed
    // look-up.
    EXPECT_EQ(answers[0].args[1], fake_kelvor::num(5));
    EXPECT_EQ(answers[0].args[2], fake_kelvor::text("_sip._udp.example.test"));
    EXPECT_EQ(answers[0].args[3], fake_kelvor::num(2));
    EXPECT_EQ(answers[0].args[4], fake_kelvor::num(1));
    // Records are joined with commas, which is why zoneText drops a record whose data contains
    // one.
    EXPECT_EQ(answers[0].args[5], fake_kelvor::text("300 10 60 5060 a.example,300 20 0 5060 b.example"));
    // A record type the host does not know is answered "nothing" without asking.
    EXPECT_EQ(answers[1].args[3], fake_kelvor::num(9));
    EXPECT_EQ(answers[1].args[4], fake_kelvor::num(2));
    EXPECT_EQ(answers[1].args[5], fake_kelvor::text(""));
    EXPECT_EQ(asked, std::vector<std::string>{"_sip._udp.example.test/2"});
    fake_kelvor::reset();
}

// Each row a dialog's next hop as the engine asks for it. A name without port or protocol
// starts from NAPTR: its TCP record, first by order, leads to a TCP target the host links to
// before it answers; a name without NAPTR falls back to UDP's SRV as before.
TEST(KelvorDnsStack, ADialogsNextHopIsResolvedAndAnsweredWithItsAddressesInPriorityOrder) {
    fake_kelvor::reset();
    KelvorEventCallback callback = nullptr;
    void* box = nullptr;
    fake_kelvor::on("kelvor_stack_create", [&](const fake_kelvor::Call& call) {
        callback = call.out<kelvor_stack_config_t>(0)->event_callback;
        box = call.out<kelvor_stack_config_t>(0)->event_user_data;
        *call.out<std::uint64_t>(1) = 41;
        return 0u;
    });
    // Its port goes into the zone below. Declared before the stack, it is destroyed after it.
    const tls_peer::Listener far;  // where the NAPTR's TCP record leads
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    std::vector<std::string> asked;
    std::mutex mutex;
    // The key just logged is also the key into the zone: /1 is NAPTR, /2 SRV, /3 A and /4 AAAA.
    o.resolver = [&](const std::string& name, KelvorDnsRecordType type) {
        std::lock_guard lock(mutex);
        asked.push_back(name + "/" + std::to_string(static_cast<int>(type)));
        // The rows are out of order on purpose. near.example stands second but has the lower
        // priority, 10. Under naptr.example, order 1 has the flag U and order 5 names SIP+D2W, and
        // neither is followed; order 10 wins although its flag and service are in lower case;
        // order 20 stays unused.
        const std::map<std::string, std::vector<std::string>> zone = {
            {"_sips._tcp.pbx.example/2", {"300 20 0 5071 far.example", "300 10 0 5061 near.example"}},
            {"near.example/3", {"60 192.0.2.10"}},
            {"near.example/4", {"60 2001:db8::10"}},
            {"far.example/3", {"60 192.0.2.20"}},
            {"edge.example/3", {"60 192.0.2.30"}},
            {"naptr.example/1",
             {"3600 20 10 S SIP+D2U _sip._udp.naptr.example", "3600 10 10 s sip+d2t _sip._tcp.naptr.example",
              "3600 5 10 S SIP+D2W _sip._ws.naptr.example", "3600 1 10 U SIP+D2U _sip._udp.naptr.example"}},
            {"_sip._tcp.naptr.example/2", {"300 10 0 " + std::to_string(far.port) + " tcp.naptr.example"}},
            {"_sip._udp.naptr.example/2", {"300 10 0 5090 udp.naptr.example"}},
            {"tcp.naptr.example/3", {"60 127.0.0.1"}},
            {"_sip._udp.plain.example/2", {"300 10 0 5080 a.plain.example"}},
            {"a.plain.example/3", {"60 192.0.2.40"}},
        };
        const auto it = zone.find(asked.back());
        return it == zone.end() ? DnsLookupAnswer::nothing() : DnsLookupAnswer{KelvorDnsAnswer::records, it->second};
    };
    auto stack = KelvorStack::create(o);
    struct Ask {
        std::uint64_t dialog;
        std::string host;
        std::uint32_t port, protocol;
    };
    // Protocol 0 leaves the choice to the host, 2 is TCP and 3 is TLS; port 0 means that none was
    // given. Since asks lives until the test ends, the host pointers put in the events stay valid.
    const Ask asks[] = {
        {71, "pbx.example", 0, 3},    // SRV over TLS, the lower priority first, both families
        {72, "edge.example", 5080, 1},  // a port of its own: the name's addresses at it
        {73, "192.0.2.9", 0, 0},      // an address needs no name server, UDP's port
        {74, "nowhere.example", 0, 2},  // nothing resolves: the engine hears the name has no address
        {75, "naptr.example", 0, 0},    // NAPTR first: its TCP record by order, over TCP
        {76, "plain.example", 0, 0},    // no NAPTR: UDP's SRV, no protocol chosen
    };
    for (const auto& a : asks) {
        kelvor_event_t e;
        std::memset(static_cast<void*>(&e), 0, sizeof e);
        e.size = sizeof e;
        e.stack = 41;
        e.kind = 29;
        e.payload.resolve.dialog = a.dialog;
        e.payload.resolve.host = a.host.data();
        e.payload.resolve.host_len = a.host.size();
        e.payload.resolve.port = a.port;
        e.payload.resolve.protocol = a.protocol;
        callback(&e, box);
    }
    // Waits for the host to connect for dialog 75; a negative result means that no link came. The
    // deadline below starts after this, so a slow link does not eat into the wait for the answers.
    const int linked = far.accept(5s);
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Six asks make five resolved calls and one unresolved, for dialog 74. Waiting for both counts
    // matters because the answers need not come in the order asked.
    while (std::chrono::steady_clock::now() < until &&
           (fake_kelvor::count("kelvor_stack_resolved") < 5 || fake_kelvor::count("kelvor_stack_unresolved") < 1))
        std::this_thread::sleep_for(5ms);
    // Gives a surplus call time to show up, such as a second unresolved for dialog 74, which must
    // be reported exactly once.
    std::this_thread::sleep_for(50ms);
    stack->close();
    // The test owns the accepted descriptor. It is closed before the first ASSERT, which could
    // leave the function early.
    if (linked >= 0) ::close(linked);
    std::map<std::uint64_t, fake_kelvor::Call> answers;
    std::optional<std::size_t> bound, answered75;  // when the link was bound and 75 answered, among the calls
    // One snapshot of the calls in the order they were made, so two positions in it can be
    // compared as earlier and later.
    const auto made = fake_kelvor::made();
    for (std::size_t i = 0; i < made.size(); ++i) {
        const auto& c = made[i];
        // emplace keeps the first answer for a dialog, so a later duplicate would not replace it.
        if (c.name == "kelvor_stack_resolved") answers.emplace(c.args[1].number, c);
        if (c.name == "kelvor_stack_transport_bind" && !bound) bound = i;
        if (c.name == "kelvor_stack_resolved" && c.args[1] == fake_kelvor::num(75)) answered75 = i;
    }
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers.at(71).args[0], fake_kelvor::num(41));
    // near.example at priority 10 gives its IPv4 and then its IPv6 address on 5061, the latter in
    // brackets to set the port apart; far.example at priority 20 follows with its own port, 5071.
    EXPECT_EQ(answers.at(71).args[2], fake_kelvor::text("192.0.2.10:5061,[2001:db8::10]:5061,192.0.2.20:5071"));
    EXPECT_EQ(answers.at(71).args[3], fake_kelvor::num(3));
    EXPECT_EQ(answers.at(72).args[2], fake_kelvor::text("192.0.2.30:5080"));
    EXPECT_EQ(answers.at(73).args[2], fake_kelvor::text("192.0.2.9:5060"));
    EXPECT_EQ(answers.at(73).args[3], fake_kelvor::num(0));
    EXPECT_FALSE(answers.contains(74));
    EXPECT_EQ(std::count_if(made.begin(), made.end(),
                            [](const auto& c) {
                                return c.name == "kelvor_stack_unresolved" && c.args[1] == fake_kelvor::num(74);
                            }),
              1);
    EXPECT_EQ(answers.at(75).args[2], fake_kelvor::text("127.0.0.1:" + std::to_string(far.port)));
    EXPECT_EQ(answers.at(75).args[3], fake_kelvor::num(2));
    // The TCP link the answer leads to was opened and bound before the engine was told.
    EXPECT_GE(linked, 0) << "no link to the NAPTR's TCP target";
    // Both positions are read through the optionals below, so a missing one has to end the test
    // here.
    ASSERT_TRUE(bound && answered75);
    EXPECT_LT(*bound, *answered75);
    // Port 5080 comes from the SRV record, not from the default 5060. The protocol goes back as 0,
    // just as it was asked.
    EXPECT_EQ(answers.at(76).args[2], fake_kelvor::text("192.0.2.40:5080"));
    EXPECT_EQ(answers.at(76).args[3], fake_kelvor::num(0));
    {
        std::lock_guard lock(mutex);
        // Dialog 73 gave a literal address, which must not show up in any question.
        for (const auto& name : asked) EXPECT_EQ(name.find("192.0.2.9"), std::string::npos) << name;
        // A named protocol or port skips NAPTR; the UDP record of a higher order is never tried.
        for (const char* skipped : {"pbx.example/1", "edge.example/1", "nowhere.example/1", "_sip._udp.naptr.example/2",
                                    "_sip._ws.naptr.example/2"})
            EXPECT_EQ(std::count(asked.begin(), asked.end(), skipped), 0) << skipped;
        // Exactly one question each. plain.example/1 shows that NAPTR was tried before the
        // fallback to UDP's SRV.
        for (const char* wanted : {"naptr.example/1", "_sip._tcp.naptr.example/2", "plain.example/1",
                                   "_sip._udp.plain.example/2"})
            EXPECT_EQ(std::count(asked.begin(), asked.end(), wanted), 1) << wanted;
    }
    fake_kelvor::reset();
}

TEST(KelvorDnsStack, AFloodOfLookUpsHoldsAtMostTheBoundAtTheNameServerAndFailsTheRestAtOnce) {
    fake_kelvor::reset();
    KelvorEventCallback callback = nullptr;
    void* box = nullptr;
    fake_kelvor::on("kelvor_stack_create", [&](const fake_kelvor::Call& call) {
        callback = call.out<kelvor_stack_config_t>(0)->event_callback;
        box = call.out<kelvor_stack_config_t>(0)->event_user_data;
        *call.out<std::uint64_t>(1) = 41;
        return 0u;
    });
    // The resolver uses these by reference from the look-ups it holds, so they are declared before
    // the stack and outlive it.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> waiting{0};
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.resolver = [&](const std::string&, KelvorDnsRecordType) {
        // Counts up and is not counted down, so it is the number of look-ups that ever reached the
        // resolver. An extra one would still show after others had finished.
        ++waiting;
        std::unique_lock lock(mutex);
        // Waiting gives up the mutex, so many look-ups can be held here together. The 10 s limit
        // lets them go even if the test ends early without releasing them.
        released.wait_for(lock, 10s, [&] { return release; });
        return DnsLookupAnswer{KelvorDnsAnswer::records, {"60 192.0.2.1"}};
    };
    auto stack = KelvorStack::create(o);
    const std::string name = "pbx.example.test";
    // Eight more than the bound, so exactly eight must be turned away while the others are held.
    const std::size_t flood = KelvorStack::maxLookupsInFlight + 8;
    for (std::size_t i = 0; i < flood; ++i) {
        kelvor_event_t e;
        std::memset(static_cast<void*>(&e), 0, sizeof e);
        e.size = sizeof e;
        e.stack = 41;
        e.kind = 55;
        e.account = 5;
        auto& l = *reinterpret_cast<KelvorRecords::locate_event*>(&e.payload);
        l.record = 3;
        l.name = name.data();
        l.name_len = name.size();
        callback(&e, box);
    }
    auto answered = [](std::uint32_t kind) {
        std::size_t n = 0;
        for (auto& c : fake_kelvor::made()) {
            if (c.name == "kelvor_account_looked_up" && c.args[4] == fake_kelvor::num(kind)) ++n;
        }
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Waits for the eight refusals and for every slot to be taken; either alone could be seen
    // before the other has settled.
    while ((answered(3) < 8 || waiting < static_cast<int>(KelvorStack::maxLookupsInFlight)) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    // Checked before the release: the refusals came while each admitted look-up was still held, so
    // they did not wait for a free slot.
    EXPECT_EQ(answered(3), 8u);
    EXPECT_EQ(waiting.load(), static_cast<int>(KelvorStack::maxLookupsInFlight));
    {
        // Set under the mutex so that a look-up between testing the flag and going to sleep cannot
        // miss the notification.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    while (answered(1) < KelvorStack::maxLookupsInFlight && std::chrono::steady_clock::now() < until + 5s) {
        std::this_thread::sleep_for(5ms);
    }
    // Each admitted look-up is answered with its records, so holding them at the bound loses none.
    EXPECT_EQ(answered(1), KelvorStack::maxLookupsInFlight);
    stack->close();
    fake_kelvor::reset();
}

}  // namespace dns_test
