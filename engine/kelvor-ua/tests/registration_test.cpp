// The REGISTER cycle: what goes out, back-off and refresh on a fake clock, answers,
// challenges and where credentials may go.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-ua/registration.hpp"

namespace kelvor::ua {
namespace {

using testing::header_of;
using testing::Parsed;
using testing::UaHarness;
using testing::of;
using testing::registers;
using testing::v4;

// The REGISTERs among the transmits.
// A registrar's answer to the REGISTER: its Via, From, Call-ID and CSeq echoed.
std::string answer(const Transmit& reg, std::uint16_t status, std::string_view extra = "") {
    // A header the request lacks turns into an empty string, so building the answer cannot fail
    // here. Nothing in it is tied to REGISTER, and the probe and INVITE tests answer OPTIONS and
    // INVITE with it too.
    auto get = [&](std::string_view n) { return header_of(reg, n).value_or(""); };
    std::string t = "SIP/2.0 " + std::to_string(status) + " X\r\n";
    // The To tag is appended to what the request carried, which works because these requests go
    // out with no tag of their own in To.
    t += "Via: " + get("Via") + "\r\nFrom: " + get("From") + "\r\nTo: " + get("To") + ";tag=reg1\r\n";
    t += "Call-ID: " + get("Call-ID") + "\r\nCSeq: " + get("CSeq") + "\r\n";
    // Content-Length follows directly, so a non-empty extra has to end its last line itself. The
    // tests write plain "\n" line ends and leave the conversion to this call.
    t += testing::crlf(extra);
    t += "Content-Length: 0\r\n\r\n";
    return t;
}

// One agent with one account, the starting point of most tests below. The harness must stay
// declared before the id: members are initialised in declaration order, and the id comes from a
// call on h.ua.
struct Registering {
    UaHarness h;
    AccountId id;
    explicit Registering(Account acc = UaHarness::account("alice")) : id(h.ua.add_account(std::move(acc))) {}

    // Registers the account at the harness's present time and takes the REGISTER out of the send
    // queue, so a later h.sent() shows just what came after it. The checks are EXPECTs because an
    // ASSERT cannot be used in a function that returns a value; the empty Transmit keeps a failed
    // start from indexing an empty vector.
    Transmit start() {
        EXPECT_TRUE(h.ua.register_account(id, h.now).has_value());
        auto sent = registers(h.sent());
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Transmit{} : sent[0];
    }
    // Passes an answer built from the given REGISTER to the agent. It comes from the harness's
    // peer unless the test names another address, which the tests on challenge origins and on
    // located targets do.
    void reply(const Transmit& reg, std::uint16_t status, std::string_view extra = "",
               SocketAddr from = UaHarness::peer()) {
        EXPECT_TRUE(h.from_peer(answer(reg, status, extra), from).has_value());
    }
};

// ---------------------------------------------------------------------------------------
// Pure rules

TEST(RegistrationRules, BackoffWindowsGrowAndStop) {
    // The rows fit a window of 30 * 2^failures seconds, capped at 1800, with the wait being half
    // the window plus spread modulo (half + 1). For one failure the window is 60: spread 0 gives
    // 30, and 0xffffffff modulo 31 is 3, giving 33. Six failures would make 1920, so the cap
    // applies and the wait lies between 900 and 1800. The largest 32-bit failure count must still
    // land on the cap.
    struct Case {
        std::uint32_t failures;
        std::uint32_t spread;
        std::uint64_t wait;
    } cases[] = {
        {1, 0x00000000, 30},  {1, 0xffffffff, 33},   {2, 0, 60},       {2, 60, 120},  {3, 0, 120},
        {5, 0, 480},          {5, 480, 960},          {6, 0, 900},      {6, 900, 1800}, {7, 0, 900},
        {4'294'967'295u, 900, 1800},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registration::backoff_seconds(c.failures, c.spread), c.wait) << c.failures << " " << c.spread;
    // The spread is taken from the leading eight hex digits, so the "aa" after them changes
    // nothing. Upper and lower case read alike, the letters "zz" add nothing to the value, and an
    // empty text gives 0, the shortest wait of the window.
    EXPECT_EQ(registration::spread("00000000aa"), 0u);
    EXPECT_EQ(registration::spread("ffffffff"), 0xffffffffu);
    EXPECT_EQ(registration::spread("FFFFFFFF"), 0xffffffffu);
    EXPECT_EQ(registration::spread("zz1"), 1u);
    EXPECT_EQ(registration::spread(""), 0u);
}

TEST(RegistrationRules, RefreshInsideTheGrant) {
    // The rows fit the earlier of 85 % of the grant and the grant less the lead, but no earlier
    // than half the grant. 3600 with a lead of 30 gives 3060 by the percentage; with a lead of 600
    // it gives 3000 by the lead. For 40 the lead would leave 10, so half, 20, is used. A grant of
    // 1 s still waits 1 s, and 0 stays 0.
    struct Case {
        std::uint64_t granted, lead, refresh;
    } cases[] = {{3600, 30, 3060}, {60, 30, 30}, {40, 30, 20}, {2, 30, 1}, {1, 30, 1}, {0, 30, 0}, {3600, 600, 3000},
                 {600, 30, 510}};
    for (const auto& c : cases) EXPECT_EQ(registration::refresh_seconds(c.granted, c.lead), c.refresh) << c.granted;
}

TEST(RegistrationRules, RetryAfterReadsLeadingSeconds) {
    // Blanks before the number and a comment after it are passed over. A number above 32 bits is
    // treated like no number, so the caller falls back on its own wait instead of a wrapped one.
    struct Case {
        const char* value;
        std::optional<std::uint32_t> seconds;
    } cases[] = {{"120 (maintenance)", 120}, {"  5000", 5000}, {"soon", std::nullopt},
                 {"99999999999", std::nullopt}, {"4294967295", 4294967295u}};
    for (const auto& c : cases) {
        // The value is read out of a whole parsed response, so it goes through the same header
        // parsing as one from the network.
        Parsed p(testing::crlf(std::string("SIP/2.0 503 X\nRetry-After: ") + c.value + "\nContent-Length: 0\n\n"));
        EXPECT_EQ(registration::retry_after(p.raw), c.seconds) << c.value;
    }
}

TEST(RegistrationRules, GruuParameterMustBeOneQuotedSipUriWithGr) {
    using registration::Absent;
    using registration::Malformed;
    // The index tells three outcomes apart: 0 is a URI that was read, 1 a parameter that is not
    // there, 2 one that is there but unusable. The last two are kept separate because the agent
    // notes a diagnostic for an unusable GRUU and stays silent about a missing one.
    auto kind = [](std::string_view params) {
        auto o = registration::gruu_param(params, "pub-gruu");
        return o.index();
    };
    EXPECT_EQ(kind("expires=60;pub-gruu=\"sip:a@example.org;gr=urn:uuid:1\""), 0u);
    EXPECT_EQ(kind("expires=60"), 1u);
    // Parameter names compare without case, so these are two values for one parameter, and two are
    // refused even though they agree.
    EXPECT_EQ(kind("pub-gruu=\"sip:a@x;gr\";PUB-GRUU=\"sip:a@x;gr\""), 2u);
    EXPECT_EQ(kind("pub-gruu=sip:a@x"), 2u);
    EXPECT_EQ(kind("pub-gruu=\"sip:a@x\""), 2u);
    EXPECT_EQ(kind("pub-gruu=\"sip:a@x;gr?h=1\""), 2u);
    // Angle brackets inside the URI have to be refused, since a GRUU is later written between
    // angle brackets in a Contact, where a stray ">" would end the address early.
    EXPECT_EQ(kind("pub-gruu=\"sip:a@x;gr<bad>\""), 2u);
}

// The contact for a dialog is chosen from what the registrar taught. A normal call takes the
// public GRUU and an anonymous one the temporary GRUU. With just a public GRUU an anonymous call
// falls back to the account's own contact, not to the public GRUU. A null RegistrarInfo, meaning
// nothing learned, gives the account's contact as well.
TEST(RegistrationRules, DialogContactAndPrivacy) {
    const Account acc = UaHarness::account("alice");
    RegistrarInfo both;
    both.public_gruu = testing::uri("sip:pub@example.org;gr=x");
    both.temporary_gruu = testing::uri("sip:tmp@example.org;gr");
    RegistrarInfo only_public;
    only_public.public_gruu = both.public_gruu;
    EXPECT_EQ(registration::dialog_contact(acc, &both, false), "<sip:pub@example.org;gr=x>");
    EXPECT_EQ(registration::dialog_contact(acc, &both, true), "<sip:tmp@example.org;gr>");
    EXPECT_EQ(registration::dialog_contact(acc, &only_public, true), "<sip:alice@192.0.2.10>");
    EXPECT_EQ(registration::dialog_contact(acc, nullptr, false), "<sip:alice@192.0.2.10>");
    // "none" and an empty value do not ask for privacy. One other value is enough, though,
    // wherever it stands in the list, and the header name is matched without case.
    EXPECT_FALSE(registration::anonymous({{"Privacy", "none"}, {"Privacy", ""}}));
    EXPECT_TRUE(registration::anonymous({{"Privacy", "none"}, {"privacy", "id"}}));
}

// ---------------------------------------------------------------------------------------
// What goes out

TEST(RegisterRequest, CarriesTheAccountsValues) {
    // Supported is added twice with another header between, to see the two merged into one field,
    // with the agent's own "gruu" put behind the account's values.
    auto acc = UaHarness::account("alice")
                   .with_instance_id("urn:uuid:00000000-0000-0000-0000-000000000001")
                   .with_header(HeaderName::Known::Supported, "timer")
                   .with_header(HeaderName::Known::Subject, "hi")
                   .with_header(HeaderName::Known::Supported, "path");
    Registering r(std::move(acc));
    const Transmit reg = r.start();
    EXPECT_EQ(reg.destination, UaHarness::peer());
    EXPECT_TRUE(reg.payload.bytes().starts_with("REGISTER sip:198.51.100.7 SIP/2.0\r\n"));
    EXPECT_EQ(header_of(reg, "CSeq"), "1 REGISTER");
    EXPECT_EQ(header_of(reg, "Expires"), "3600");
    EXPECT_EQ(header_of(reg, "To"), "<sip:alice@example.org>");
    EXPECT_EQ(header_of(reg, "Supported"), "timer, path, gruu");
    EXPECT_EQ(header_of(reg, "Contact"),
              "<sip:alice@192.0.2.10>;+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-000000000001>\"");
    const std::string_view b = reg.payload.bytes();
    // The account added its first Supported before Subject, yet Subject goes out first: the merged
    // Supported field is written after the account's other headers.
    EXPECT_LT(b.find("Subject: hi"), b.find("Supported: "));
    EXPECT_EQ(b.find("Route:"), std::string_view::npos);
    EXPECT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Registering);
    EXPECT_EQ(of<event::Registering>(r.h.events()).size(), 1u);
}

// The last argument of build_register picks the kind of request: false names the account's own
// contact, true lists the stale contacts, with expires=0 on each. A zero duration in the first
// call makes it a removal.
TEST(RegisterRequest, RemovalAndCleanup) {
    auto acc = UaHarness::account("alice").with_push(Push("apns", "tok").param_of("p1"));
    Registration reg;
    reg.call_id = "c1";
    reg.cseq = 4;
    const auto removal = registration::build_register(acc, *acc.registrar, reg, Duration{}, false);
    // The push provider and its parameter sit inside the angle brackets, as URI parameters. The
    // push token "tok" is left out of a removal.
    EXPECT_EQ(removal.contact, "<sip:alice@192.0.2.10;pn-provider=apns;pn-param=p1>");
    // The builder uses the stored CSeq plus one, 4 to 5, and takes the registration as it is.
    EXPECT_EQ(removal.cseq, 5u);
    reg.stale_contacts = {"<sip:a@192.0.2.1>", "<sip:b@192.0.2.2>"};
    const auto cleanup = registration::build_register(acc, *acc.registrar, reg, Duration{}, true);
    EXPECT_EQ(cleanup.contact, "<sip:a@192.0.2.1>;expires=0, <sip:b@192.0.2.2>;expires=0");
    ASSERT_FALSE(cleanup.headers.empty());
    EXPECT_EQ(cleanup.headers[0].value, "0");
    // At the ceiling the builder repeats the value instead of stepping past it. Moving on to a
    // fresh Call-ID is the work of registration::send, tested further down.
    reg.cseq = registration::kMaxCseq;
    EXPECT_EQ(registration::build_register(acc, *acc.registrar, reg, Duration{}, false).cseq, registration::kMaxCseq);
}

TEST(RegisterRequest, RefusedHeaderSendsNothing) {
    // Call-ID belongs to the agent, so an account may not set it. The refusal comes back from
    // register_account as an error before anything is queued, not as an event later.
    Registering r(UaHarness::account("alice").with_header(HeaderName::Known::CallId, "x"));
    auto sent = r.h.ua.register_account(r.id, r.h.now);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().is<UaError::Header>());
    EXPECT_TRUE(r.h.sent().empty());
    // The two other refusals are told apart: an id that no account has, and an account that exists
    // but was added without a registrar.
    EXPECT_TRUE(r.h.ua.register_account(AccountId{77}, r.h.now).error().is<UaError::NoSuchAccount>());
    const AccountId trunk = r.h.add_account("trunk", false);
    EXPECT_TRUE(r.h.ua.register_account(trunk, r.h.now).error().is<UaError::NoRegistrar>());
}

// A CSeq at its ceiling moves the registration to a new Call-ID at CSeq 1.
TEST(RegisterRequest, CseqCeilingStartsANewCallId) {
    // The parts are assembled by hand here, without an agent, because the test has to plant a CSeq
    // at its ceiling in the registration, which an agent would reach by counting up from 1.
    auto ep = Endpoint::create(UaHarness::config(), UaHarness::entropy());
    ASSERT_TRUE(ep.has_value());
    // The transport has to be bound before the send, or the endpoint would have nothing to carry
    // the REGISTER.
    ASSERT_TRUE(ep->receive(TransportInput::Bound{UaHarness::kUdp, TransportProtocol{TransportProtocol::Udp},
                                                  UaHarness::local(), std::nullopt},
                            Instant{1, 0})
                    .has_value());
    std::map<AccountId, Account> accounts;
    std::map<AccountId, Registration> regs;
    std::unordered_map<AnyTransactionId, AccountId> txs;
    std::deque<UaEvent> events;
    std::map<AccountId, registration::Location> locations;
    // The desk works on these maps directly instead of on copies, which is why the checks at the
    // end can read the changed registration from regs. They must be declared before the desk and
    // outlive it.
    registration::Desk d{*ep, accounts, regs, txs, events, locations, std::nullopt, std::nullopt, {}, nullptr, nullptr};
    const AccountId id{0};
    accounts.emplace(id, UaHarness::account("alice"));
    Registration reg;
    reg.call_id = "old-call";
    reg.cseq = registration::kMaxCseq;
    regs.emplace(id, reg);
    ASSERT_TRUE(registration::send(d, id, false, Instant{1, 0}).has_value());
    auto t = ep->poll_transmit();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(header_of(*t, "CSeq"), "1 REGISTER");
    EXPECT_NE(header_of(*t, "Call-ID"), "old-call");
    // The new Call-ID has to be stored as well as sent. Otherwise the next refresh would go out on
    // the old one and the registrar would see a different binding sequence.
    EXPECT_EQ(header_of(*t, "Call-ID"), regs.at(id).call_id);
    EXPECT_EQ(regs.at(id).cseq, 1u);
}

// ---------------------------------------------------------------------------------------
// Answers

TEST(RegistrationAnswers, Table) {
    // Each row gives one answer to the first REGISTER and what must follow. The refresh times come
    // from the grant: 600 gives 510, 60 gives 30, and with no expiry in the answer the 3600 asked
    // for gives 3060. A Retry-After is used as it stands, even where 120 exceeds the first
    // back-off window or 5000 exceeds its 1800 s cap.
    struct Case {
        const char* name;
        std::uint16_t status;
        const char* extra;
        RegistrationState state;
        // No failure means a Registered event is expected. A 200 that grants zero seconds counts
        // as a rejection, since it leaves no binding to refresh.
        std::optional<RegistrationFailure> failure;
        std::optional<std::uint64_t> next_in;  // the next REGISTER, seconds from now
    } cases[] = {
        {"contact expires beats Expires", 200, "Contact: <sip:alice@192.0.2.10>;expires=600\nExpires: 3600\n",
         RegistrationState::Registered, std::nullopt, 510},
        {"Expires alone", 200, "Contact: <sip:other@192.0.2.99>\nExpires: 60\n", RegistrationState::Registered,
         std::nullopt, 30},
        {"requested lifetime", 200, "Contact: <sip:alice@192.0.2.10>\n", RegistrationState::Registered, std::nullopt,
         3060},
        {"zero grant", 200, "Contact: <sip:alice@192.0.2.10>;expires=0\n", RegistrationState::Failed,
         RegistrationFailure::Rejected, std::nullopt},
        {"redirect", 302, "Contact: <sip:x@192.0.2.50>\n", RegistrationState::Failed, RegistrationFailure::Redirected,
         std::nullopt},
        {"rejected", 404, "", RegistrationState::Failed, RegistrationFailure::Rejected, std::nullopt},
        {"423 without Min-Expires", 423, "", RegistrationState::Failed, RegistrationFailure::Rejected, std::nullopt},
        {"server error with Retry-After", 500, "Retry-After: 120\n", RegistrationState::Retrying,
         RegistrationFailure::Unreachable, 120},
        {"503 with a long Retry-After", 503, "Retry-After: 5000\n", RegistrationState::Retrying,
         RegistrationFailure::Unreachable, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registering r;
        const Transmit reg = r.start();
        // Throws away the Registering event of the start, so that the events counted below stem
        // from the answer alone.
        r.h.events();
        r.reply(reg, c.status, c.extra);
        EXPECT_EQ(r.h.ua.registration_state(r.id), c.state);
        auto events = r.h.events();
        auto failed = of<event::RegistrationFailed>(events);
        if (c.failure) {
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].reason, *c.failure);
            ASSERT_TRUE(failed[0].status.has_value());
            EXPECT_EQ(failed[0].status->code, c.status);
        } else {
            EXPECT_TRUE(failed.empty());
            ASSERT_EQ(of<event::Registered>(events).size(), 1u);
        }
        // This is the earliest of the agent's timers, not necessarily the registration's, so the
        // table checks merely that one exists and finds the REGISTER by moving the clock.
        auto next = r.h.ua.poll_timeout();
        if (c.next_in) {
            ASSERT_TRUE(next.has_value());
            // The endpoint's own timers come first; run to the REGISTER's deadline.
            r.h.run_until(r.h.now.plus(Duration{*c.next_in - 1, 0}));
            EXPECT_TRUE(registers(r.h.sent()).empty());
            // The clock stopped one second short of the deadline with nothing sent. This last
            // second must bring out exactly one REGISTER, which pins the deadline to the second
            // from both sides.
            r.h.run_until(r.h.now.plus(Duration{1, 0}));
            EXPECT_EQ(registers(r.h.sent()).size(), 1u);
        } else {
            // More than a day passes without a REGISTER, so these failures are final and not
            // merely on a long back-off.
            r.h.run_until(r.h.now.plus(Duration{100'000, 0}));
            EXPECT_TRUE(registers(r.h.sent()).empty());
        }
    }
}

TEST(RegistrationAnswers, MinExpiresRetriedOnce) {
    Registering r;
    const Transmit first = r.start();
    // The 423 is answered at once, without moving the clock: the lifetime is raised to the 1800
    // asked for, the CSeq goes up by one and the Call-ID stays.
    r.reply(first, 423, "Min-Expires: 1800\n");
    auto second = registers(r.h.sent());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(header_of(second[0], "Expires"), "1800");
    EXPECT_EQ(header_of(second[0], "CSeq"), "2 REGISTER");
    EXPECT_EQ(header_of(second[0], "Call-ID"), header_of(first, "Call-ID"));
    // A second 423 ends the attempt even though it names a usable Min-Expires. Without that limit
    // a registrar that keeps raising its minimum could hold the account in a loop.
    r.reply(second[0], 423, "Min-Expires: 3600\n");
    EXPECT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Failed);
    EXPECT_TRUE(registers(r.h.sent()).empty());
}

TEST(RegistrationAnswers, ServiceRouteKeptOrDroppedWhole) {
    // The route set is taken as a unit. One entry without the lr parameter, or nine entries,
    // leaves the account registered with no service route at all, since a route with some hops
    // missing would lead requests along another path.
    struct Case {
        std::string routes;
        std::size_t kept;
    } cases[] = {
        {"Service-Route: <sip:p1@192.0.2.60;lr>, <sip:p2@192.0.2.61;lr>\n", 2},
        {"Service-Route: <sip:p1@192.0.2.60>\n", 0},
        {[] {
             // The nine routes come in nine separate fields, so the limit has to be counted over
             // the whole answer and not per field.
             std::string s;
             for (int i = 0; i < 9; ++i) s += "Service-Route: <sip:p" + std::to_string(i) + "@192.0.2.60;lr>\n";
             return s;
         }(),
         0},
    };
    for (const auto& c : cases) {
        Registering r;
        const Transmit reg = r.start();
        r.reply(reg, 200, "Contact: <sip:alice@192.0.2.10>\n" + c.routes);
        auto got = of<event::Registered>(r.h.events());
        ASSERT_EQ(got.size(), 1u) << c.routes;
        EXPECT_EQ(got[0].info.service_route.size(), c.kept) << c.routes;
    }
}

TEST(RegistrationAnswers, RefreshAndUnregisterKeepOneCallId) {
    Registering r;
    const Transmit first = r.start();
    r.reply(first, 200, "Contact: <sip:alice@192.0.2.10>;expires=60\n");
    EXPECT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Registered);
    // What was learned holds for the transport and address it was learned at. The same question
    // with another transport id gives nothing, and passing no pair skips that comparison.
    auto learned = r.h.ua.learned_for(r.id, std::pair{UaHarness::kUdp, UaHarness::peer()}, r.h.now);
    EXPECT_TRUE(learned.has_value());
    EXPECT_FALSE(r.h.ua.learned_for(r.id, std::pair{TransportId{9}, UaHarness::peer()}, r.h.now).has_value());
    // The grant was 60 s, so at 60 s the learned values are no longer handed out, even with no
    // address to compare.
    EXPECT_FALSE(r.h.ua.learned_for(r.id, std::nullopt, r.h.now.plus(Duration{60, 0})).has_value());
    r.h.events();
    // A grant of 60 s is refreshed after 30, the time that the lead of 30 s leaves.
    r.h.run_until(r.h.now.plus(Duration{30, 0}));
    auto refresh = registers(r.h.sent());
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(header_of(refresh[0], "CSeq"), "2 REGISTER");
    EXPECT_EQ(header_of(refresh[0], "Call-ID"), header_of(first, "Call-ID"));
    EXPECT_EQ(of<event::Refreshing>(r.h.events()).size(), 1u);
    // The refresh is answered before the account unregisters, so that the removal starts from a
    // live binding with no REGISTER outstanding.
    r.reply(refresh[0], 200, "Contact: <sip:alice@192.0.2.10>;expires=60\n");
    ASSERT_TRUE(r.h.ua.unregister(r.id, r.h.now).has_value());
    auto removal = registers(r.h.sent());
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(header_of(removal[0], "Expires"), "0");
    // The same kind of 200 that means failure after a normal REGISTER means success here, because
    // the REGISTER asked for a lifetime of zero.
    r.reply(removal[0], 200);
    EXPECT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Unregistered);
    EXPECT_EQ(of<event::Unregistered>(r.h.events()).size(), 1u);
    // Unregistering must also cancel the refresh timer. One left behind would show up in this
    // stretch as a REGISTER that brings the binding back.
    r.h.run_until(r.h.now.plus(Duration{100'000, 0}));
    EXPECT_TRUE(registers(r.h.sent()).empty());
}

TEST(RegistrationAnswers, TimeoutsBackOffAndRetryForever) {
    Registering r;
    r.start();
    Instant last = r.h.now;
    // Seven rounds go one past the cap: the windows are 60, 120, 240, 480, 960, 1800 and 1800
    // seconds. The failure count has to survive from one retry to the next for them to grow.
    for (std::uint32_t n = 1; n <= 7; ++n) {
        // The transaction times out at 64 T1 with nobody answering.
        r.h.run_until(r.h.now.plus(Duration{32, 0}));
        auto failed = of<event::RegistrationFailed>(r.h.events());
        ASSERT_EQ(failed.size(), 1u) << n;
        ASSERT_TRUE(failed[0].retry_in.has_value());
        // The upper end of the window for this round. The test accepts the upper half of it, for
        // example 30 to 60 s after the first failure, because the exact wait depends on the
        // spread.
        const std::uint64_t v = std::min<std::uint64_t>(30ull << n, 1800);
        EXPECT_GE(failed[0].retry_in->seconds, v / 2) << n;
        EXPECT_LE(failed[0].retry_in->seconds, v) << n;
        EXPECT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Retrying);
        // Clears the first transmission's retransmissions out of the queue, so the count below
        // sees just the REGISTER of the retry.
        r.h.sent();
        r.h.run_until(r.h.now.plus(*failed[0].retry_in));
        EXPECT_EQ(registers(r.h.sent()).size(), 1u) << n;
        EXPECT_GT(r.h.now, last);
        last = r.h.now;
    }
}

// The account's transport is gone (its connection refused, not made again yet): registering
// is a failed attempt with a retry, each retry that finds the transport still gone waits
// longer, nothing goes out meanwhile, and the retry after a new bind sends the REGISTER.
TEST(RegistrationAnswers, ARegisterWithItsTransportGoneFailsBacksOffAndGoesOutOnceBoundAgain) {
    Registering r;
    ASSERT_TRUE(r.h.ua.receive(NetworkInput::Lost{UaHarness::kUdp, TransportFailure::Reset}, r.h.now).has_value());
    (void)r.h.events();
    // The call succeeds although nothing can be sent. The missing transport is reported as an
    // event and the state goes straight to Retrying, so the caller need not set up a retry itself.
    ASSERT_TRUE(r.h.ua.register_account(r.id, r.h.now).has_value());
    EXPECT_TRUE(r.h.sent().empty());
    EXPECT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Retrying);
    std::optional<Duration> wait;
    // The first round reads the event of the register_account call above. The later rounds read
    // the one produced by the retry that fell due at the end of the round before.
    for (std::uint32_t n = 1; n <= 3; ++n) {
        auto failed = of<event::RegistrationFailed>(r.h.events());
        ASSERT_EQ(failed.size(), 1u) << n;
        EXPECT_EQ(failed[0].reason, RegistrationFailure::Unreachable);
        // No response came, so there is no status; the reason alone says what happened.
        EXPECT_FALSE(failed[0].status.has_value());
        ASSERT_TRUE(failed[0].retry_in.has_value());
        const std::uint64_t v = std::min<std::uint64_t>(30ull << n, 1800);
        EXPECT_GE(failed[0].retry_in->seconds, v / 2) << n;
        EXPECT_LE(failed[0].retry_in->seconds, v) << n;
        wait = failed[0].retry_in;
        // Nothing more until the retry is due.
        r.h.run_until(r.h.now.plus(Duration{wait->seconds - 1, 0}));
        EXPECT_TRUE(r.h.events().empty()) << n;
        // The first two rounds step onto the deadline, and the retry fails again with the
        // transport still gone. The third stops one second short, so the transport can be bound
        // before its retry falls due.
        if (n < 3) r.h.run_until(r.h.now.plus(Duration{1, 0}));
        EXPECT_TRUE(r.h.sent().empty()) << n;
    }
    ASSERT_TRUE(r.h.ua.receive(NetworkInput::Bound{UaHarness::kUdp, UaHarness::local(),
                                                   TransportProtocol{TransportProtocol::Udp}, std::nullopt},
                               r.h.now)
                    .has_value());
    // The second left over from the third wait. The retry now finds a transport and sends the
    // REGISTER, with no new call from the application.
    r.h.run_until(r.h.now.plus(Duration{1, 0}));
    auto sent = registers(r.h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Registering);
    r.reply(sent[0], 200, "Contact: <sip:alice@192.0.2.10>\n");
    EXPECT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Registered);

    // Other refusals still come back to the caller and change nothing.
    Registering trunk(UaHarness::account("bob", false));
    EXPECT_TRUE(trunk.h.ua.register_account(trunk.id, trunk.h.now).error().is<UaError::NoRegistrar>());
    EXPECT_TRUE(trunk.h.events().empty());
}

// ---------------------------------------------------------------------------------------
// Challenges

constexpr std::string_view kChallenge = "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"abc\", algorithm=MD5\n";

TEST(RegistrationChallenges, AnsweredOnceWithTheSameCallId) {
    Registering r(UaHarness::account("alice").with_credentials(Credentials("alice", "secret")));
    const Transmit first = r.start();
    // The challenge is dealt with inside the agent: the REGISTER is repeated with an Authorization
    // and the next CSeq on the same Call-ID, and the application sees no failure event yet.
    r.reply(first, 401, kChallenge);
    auto retry = registers(r.h.sent());
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(header_of(retry[0], "CSeq"), "2 REGISTER");
    EXPECT_EQ(header_of(retry[0], "Call-ID"), header_of(first, "Call-ID"));
    EXPECT_TRUE(header_of(retry[0], "Authorization").has_value());
    EXPECT_TRUE(of<event::RegistrationFailed>(r.h.events()).empty());
    // A wrong password: the second 401 ends it, and nothing more goes out.
    r.reply(retry[0], 401, "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"def\", algorithm=MD5\n");
    EXPECT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Failed);
    auto failed = of<event::RegistrationFailed>(r.h.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, RegistrationFailure::BadCredentials);
    // No retry time marks the failure as final. Trying again with the same password could not
    // succeed, unlike the unreachable case, where a wait is given.
    EXPECT_FALSE(failed[0].retry_in.has_value());
    r.h.run_until(r.h.now.plus(Duration{100'000, 0}));
    EXPECT_TRUE(registers(r.h.sent()).empty());
}

// A registrar that mints its nonces from the clock repeats one within a second. The account
// put in place of one whose password was refused answers that nonce with its own password.
TEST(RegistrationChallenges, ANewAccountForTheSameAddressAnswersTheNonceTheOldOneWasRefusedAt) {
    Registering r(UaHarness::account("alice").with_credentials(Credentials("alice", "wrong")));
    const Transmit first = r.start();
    r.reply(first, 401, kChallenge);
    auto retry = registers(r.h.sent());
    ASSERT_EQ(retry.size(), 1u);
    // The same nonce is sent again on purpose. The agent now has it down as one that this
    // account's credentials failed at, and that memory must not outlive the account.
    r.reply(retry[0], 401, kChallenge);
    ASSERT_EQ(r.h.ua.registration_state(r.id), RegistrationState::Failed);
    (void)r.h.events();
    r.h.ua.remove_account(r.id);

    const AccountId corrected =
        r.h.ua.add_account(UaHarness::account("alice").with_credentials(Credentials("alice", "secret")));
    ASSERT_TRUE(r.h.ua.register_account(corrected, r.h.now).has_value());
    auto sent = registers(r.h.sent());
    ASSERT_EQ(sent.size(), 1u);
    Transmit answered = sent[0];
    // Two courses are accepted: the first REGISTER may already carry an answer to the known nonce,
    // or it goes out plain and is challenged again. What must not happen is that the challenge is
    // left unanswered because of the earlier refusal.
    if (!header_of(answered, "Authorization")) {
        // Not answered ahead: the challenge with the same nonce is answered now.
        r.reply(answered, 401, kChallenge);
        auto retry = registers(r.h.sent());
        ASSERT_EQ(retry.size(), 1u) << "the nonce was taken for refused";
        answered = retry[0];
    }
    // Checks that the answer really uses the repeated nonce, whichever of the two courses led
    // here.
    EXPECT_NE(header_of(answered, "Authorization").value_or("").find("nonce=\"abc\""), std::string::npos);
    EXPECT_TRUE(of<event::RegistrationFailed>(r.h.events()).empty());
    r.reply(answered, 200, "Contact: <sip:alice@192.0.2.10>\n");
    EXPECT_EQ(r.h.ua.registration_state(corrected), RegistrationState::Registered);
}

TEST(RegistrationChallenges, WithoutCredentialsFailsInTheSameDrain) {
    Registering r;
    // The account has no credentials, so there is nothing to try. The failure must be among the
    // events right after the answer, without moving the clock.
    r.reply(r.start(), 401, kChallenge);
    auto failed = of<event::RegistrationFailed>(r.h.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, RegistrationFailure::BadCredentials);
    EXPECT_EQ(failed[0].status->code, 401);
}

// A challenge from anywhere but where the account sends is declined, port included.
TEST(RegistrationChallenges, UnplacedOriginIsDeclined) {
    // The first address differs in its last octet, the second just in its port. The answers are
    // otherwise well formed and match the REGISTER, so the origin is the one thing that can cause
    // the refusal.
    const SocketAddr origins[] = {v4(198, 51, 100, 8, 5060), v4(198, 51, 100, 7, 5070)};
    for (const auto& from : origins) {
        Registering r(UaHarness::account("alice").with_credentials(Credentials("alice", "secret")));
        r.reply(r.start(), 401, kChallenge, from);
        // Nothing goes out, so no digest made from the password reaches an address the account
        // does not send to.
        EXPECT_TRUE(registers(r.h.sent()).empty()) << from.port;
        auto events = r.h.events();
        // The application gets two events: this one says who asked, for which realm and why it was
        // declined, and a RegistrationFailed reports that the attempt is over.
        auto declined = of<event::ChallengeDeclined>(events);
        ASSERT_EQ(declined.size(), 1u);
        EXPECT_EQ(declined[0].from, from);
        EXPECT_EQ(declined[0].why, ChallengeRefusal::NotTheAccountsServer);
        EXPECT_EQ(declined[0].realms, std::vector<std::string>{"example.org"});
        EXPECT_EQ(of<event::RegistrationFailed>(events).size(), 1u);
    }
}

TEST(RegistrationChallenges, RealmOutsideTheConfiguredListIsDeclined) {
    // The challenge comes from the right address and the account has credentials, but the realm is
    // example.org while the list holds corp.example. The list therefore narrows what the address
    // check lets through.
    Registering r(UaHarness::account("alice")
                      .with_credentials(Credentials("alice", "secret"))
                      .with_realms({"corp.example"}));
    r.reply(r.start(), 401, kChallenge);
    EXPECT_TRUE(registers(r.h.sent()).empty());
    auto declined = of<event::ChallengeDeclined>(r.h.events());
    ASSERT_EQ(declined.size(), 1u);
    EXPECT_EQ(declined[0].why, ChallengeRefusal::NotTheAccountsRealm);
}

// Both accounts share one transport, but just the first is registered. When the transport closes,
// the first loses its binding and goes to Retrying. The second had none, so it stays Idle and
// causes no event.
TEST(RegistrationChallenges, FlowFailureBacksOffOnlyRegisteredAccounts) {
    UaHarness h;
    const AccountId a = h.add_account("alice");
    const AccountId b = h.add_account("bob");
    ASSERT_TRUE(h.ua.register_account(a, h.now).has_value());
    auto sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(h.from_peer(answer(sent[0], 200, "Contact: <sip:alice@192.0.2.10>\n")).has_value());
    h.events();
    ASSERT_TRUE(h.ua.receive(NetworkInput::Closed{UaHarness::kUdp}, h.now).has_value());
    EXPECT_EQ(h.ua.registration_state(a), RegistrationState::Retrying);
    EXPECT_EQ(h.ua.registration_state(b), RegistrationState::Idle);
    auto events = h.events();
    EXPECT_EQ(of<event::RegistrationFailed>(events).size(), 1u);
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

using testing::UaHarness;

// Copies the characters without a terminating zero, so the length matches the text.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A registered account frozen with 3 000 s left.
struct Frozen {
    Registering r;
    std::vector<std::uint8_t> snapshot;
    Frozen() {
        const Transmit reg = r.start();
        r.reply(reg, 200, "Contact: <sip:alice@192.0.2.10>;expires=3600\n");
        r.h.events();
        // The freeze is told a time 600 s ahead, which leaves 3000 of the 3600 s granted. The
        // harness clock itself stays where it was.
        auto s = r.h.ua.freeze_registration(r.id, r.h.now.plus(Duration{600, 0}));
        EXPECT_TRUE(s.has_value());
        // A failed freeze leaves the snapshot empty, and the tests that use it then fail on their
        // first check of it.
        if (s) snapshot = *s;
    }
};

TEST(RegistrationSnapshots, RoundTripContinuesTheBinding) {
    Frozen f;
    // Guards the reads of bytes 18 and 19 and the ranges below.
    ASSERT_GE(f.snapshot.size(), 22u);
    // The Call-ID's length is stored in two bytes, high byte first. The shift binds tighter than
    // the "or", and the bytes are widened to int before it, so no bits are lost.
    const std::size_t n = static_cast<std::size_t>(f.snapshot[18] << 8 | f.snapshot[19]);
    // Besides the Call-ID and the address of record a snapshot has 22 fixed bytes. The time left
    // stands in bytes 14 to 17, high byte first: 0x0BB8 is 3000.
    EXPECT_EQ(f.snapshot.size(), 22 + n + std::string_view("sip:alice@example.org").size());
    EXPECT_EQ(std::vector<std::uint8_t>(f.snapshot.begin() + 14, f.snapshot.begin() + 18),
              (std::vector<std::uint8_t>{0, 0, 0x0B, 0xB8}));  // 3 000 s left
    // A new agent wakes with the snapshot after 1 000 s of sleep.
    Registering woke;
    const Instant now = woke.h.now;
    // The time asleep is taken off what was left: 3000 less 1000 gives the 2000 s seen in the
    // second freeze. The waking agent has a clock of its own, so the sleep has to be passed in.
    ASSERT_TRUE(woke.h.ua.thaw_registration(woke.id, f.snapshot, Duration{1000, 0}, now).has_value());
    EXPECT_EQ(woke.h.ua.registration_state(woke.id), RegistrationState::Restored);
    // Thawing is silent: no REGISTER and no event until the refresh falls due, since the registrar
    // is expected to hold the binding still.
    EXPECT_TRUE(woke.h.sent().empty());
    EXPECT_TRUE(woke.h.events().empty());
    auto again = woke.h.ua.freeze_registration(woke.id, now);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(again->begin() + 14, again->begin() + 18),
              (std::vector<std::uint8_t>{0, 0, 0x07, 0xD0}));  // 2 000 s left
    // The refresh is computed from the 2000 s that remain and not from the original grant: 85 % of
    // 2000 is 1700.
    EXPECT_EQ(woke.h.ua.poll_timeout(), now.plus(Duration{1700, 0}));
    woke.h.run_until(now.plus(Duration{1700, 0}));
    auto sent = registers(woke.h.sent());
    ASSERT_EQ(sent.size(), 1u);
    // The frozen account had sent CSeq 1, so the thawed one goes on with 2 on the same Call-ID. To
    // the registrar it is one unbroken sequence.
    EXPECT_EQ(header_of(sent[0], "CSeq"), "2 REGISTER");
    // The first REGISTER after a thaw is announced as Registering, not as Refreshing, as the
    // refresh of a binding granted in the same run is.
    EXPECT_EQ(of<event::Registering>(woke.h.events()).size(), 1u);
    const std::string call_id(reinterpret_cast<const char*>(f.snapshot.data()) + 20,
                              f.snapshot[18] << 8 | f.snapshot[19]);
    EXPECT_EQ(header_of(sent[0], "Call-ID"), call_id);
}

TEST(RegistrationSnapshots, LapsedBindingRefreshesAtOnce) {
    Frozen f;
    Registering woke;
    // The sleep of 5000 s is longer than the 3000 s left. That is no error: the time left counts
    // as zero and the refresh is due at once.
    ASSERT_TRUE(woke.h.ua.thaw_registration(woke.id, f.snapshot, Duration{5000, 0}, woke.h.now).has_value());
    EXPECT_EQ(woke.h.ua.poll_timeout(), woke.h.now);
}

TEST(RegistrationSnapshots, CeilingCseqThawsOntoANewCallId) {
    // The fields are the last CSeq used, the lifetime asked for, the seconds left, the Call-ID and
    // the address of record. The sleep below uses up the 3000 s, so the refresh is due without
    // moving the clock.
    auto snap = snapshot::write({registration::kMaxCseq, 3600, 3000, "old-call", "sip:alice@example.org"});
    ASSERT_TRUE(snap.has_value());
    Registering woke;
    ASSERT_TRUE(woke.h.ua.thaw_registration(woke.id, *snap, Duration{3000, 0}, woke.h.now).has_value());
    woke.h.run_until(woke.h.now);
    auto sent = registers(woke.h.sent());
    ASSERT_EQ(sent.size(), 1u);
    // Continuing at the ceiling would need a CSeq above it, so the refresh starts over at 1 under
    // a Call-ID of its own.
    EXPECT_EQ(header_of(sent[0], "CSeq"), "1 REGISTER");
    EXPECT_NE(header_of(sent[0], "Call-ID"), "old-call");
}

TEST(RegistrationSnapshots, RefusalsWithTheirSentences) {
    // One valid snapshot from which the damaged ones are made by a single change, so that each
    // sentence has one cause.
    const auto good = *snapshot::write({5, 3600, 3000, "c1", "sip:alice@example.org"});
    auto with_version = [&](std::uint8_t v) {
        auto b = good;
        // Byte 5 holds the version. A higher one gets its own message, because the bytes after it
        // may be laid out differently and cannot be checked.
        b[5] = v;
        return b;
    };
    auto longer = good;
    longer.push_back(0);
    auto shorter = good;
    shorter.pop_back();
    const auto bob = *snapshot::write({5, 3600, 3000, "c1", "sip:bob@example.org"});
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool registers;
        const char* sentence;
    } cases[] = {
        {std::vector<std::uint8_t>(19, 'K'), true, "not a registration snapshot"},
        {bytes_of("XLVR0000000000000000000000"), true, "not a registration snapshot"},
        {with_version(2), true, "snapshot version 2 is newer than this build"},
        {longer, true, "the snapshot is truncated or has trailing bytes"},
        {shorter, true, "the snapshot is truncated or has trailing bytes"},
        {bob, true, "the snapshot belongs to another address of record"},
        {good, false, "the account never registers, so there is no binding to restore"},
    };
    for (const auto& c : cases) {
        UaHarness h;
        // The last row uses a valid snapshot on an account without a registrar, so the refusal
        // comes from the account and not from the bytes.
        const AccountId id = h.ua.add_account(UaHarness::account("alice", c.registers));
        auto r = h.ua.thaw_registration(id, c.bytes, Duration{}, h.now);
        ASSERT_FALSE(r.has_value()) << c.sentence;
        EXPECT_EQ(r.error().message(), c.sentence);
        EXPECT_NE(h.ua.registration_state(id), RegistrationState::Restored);
    }
    UaHarness h;
    // An id that no account has is reported as a foreign address of record, since the snapshot
    // error is the kind this call returns.
    auto r = h.ua.thaw_registration(AccountId{5}, good, Duration{}, h.now);
    EXPECT_TRUE(r.error().is<SnapshotError::OtherAddressOfRecord>());
}

TEST(RegistrationSnapshots, OnlyLiveBindingsFreeze) {
    // Tried before registering, while the REGISTER is still unanswered, and for an unknown
    // account. In none of them has a registrar granted anything, so there is no binding to carry
    // over.
    Registering r;
    EXPECT_FALSE(r.h.ua.freeze_registration(r.id, r.h.now).has_value());
    r.start();
    EXPECT_FALSE(r.h.ua.freeze_registration(r.id, r.h.now).has_value());
    EXPECT_FALSE(r.h.ua.freeze_registration(AccountId{9}, r.h.now).has_value());
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

using testing::UaHarness;

// An account that finds its registrar through the host's DNS answers.
struct Locating {
    Registering r{UaHarness::account("alice").with_locate(testing::uri("sip:pbx.example.org"))};

    std::vector<UaEvent> others;  // what came with the questions

    // Takes out the look-up requests and sets the other events aside. Draining the queue removes
    // them for good, so a failure event that came along with a question would be lost to the test
    // if it were not kept.
    std::vector<Query> questions() {
        std::vector<Query> out;
        for (auto& e : r.h.events()) {
            if (auto* w = e.get_if<event::LookupWanted>()) out.push_back(w->query);
            else others.push_back(std::move(e));
        }
        return out;
    }
    // The events set aside earlier come first, then the new ones, so the order in which they
    // happened is kept. The list is cleared because a moved-from vector may hold anything.
    std::vector<UaEvent> events() {
        auto out = std::move(others);
        others.clear();
        for (auto& e : r.h.events()) out.push_back(std::move(e));
        return out;
    }
    // Answers every question: no SRV records, and the given addresses for the host.
    void answer(const std::vector<IpAddr>& addresses, Duration ttl = Duration{300, 0}) {
        // An answer can lead to new questions, such as the address look-up after an empty SRV
        // answer, so the drain is repeated until none are left. The limit of four rounds keeps an
        // agent that goes on asking from hanging the test.
        for (int round = 0; round < 4; ++round) {
            auto qs = questions();
            if (qs.empty()) return;
            for (const auto& q : qs) {
                std::vector<Record> records;
                // Address records go to A questions alone. Other questions, and A questions when
                // the list is empty, are told that there are no records.
                if (q.record == RecordType::A)
                    for (const auto& a : addresses) records.push_back(Record::address(ttl, a));
                const LookupAnswer ans =
                    records.empty() ? LookupAnswer::no_records() : LookupAnswer::with_records(records);
                ASSERT_TRUE(r.h.ua.looked_up(r.id, q, ans, r.h.now).has_value());
            }
        }
    }
};

TEST(RegistrationLocation, RegisterWaitsForTheAnswerThenGoesToTheFirstTarget) {
    Locating l;
    ASSERT_TRUE(l.r.h.ua.register_account(l.r.id, l.r.h.now).has_value());
    EXPECT_TRUE(registers(l.r.h.sent()).empty());
    // The state is already Registering while the look-up runs, although no REGISTER has left yet.
    EXPECT_EQ(l.r.h.ua.registration_state(l.r.id), RegistrationState::Registering);
    l.answer({IpAddr::v4(198, 51, 100, 7)}, Duration{5, 0});
    auto sent = registers(l.r.h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, UaHarness::peer());
    EXPECT_EQ(l.r.h.ua.located_targets(l.r.id), std::vector<SocketAddr>{UaHarness::peer()});
    // A time to live of 5 s is looked up again after 60 s.
    l.r.reply(sent[0], 200, "Contact: <sip:alice@192.0.2.10>\n");
    l.r.h.events();
    // The records live for 5 s, but the next look-up comes at 60 s: nothing is asked at 59 and
    // something is at 60. A very short time to live therefore cannot make the agent ask without
    // pause.
    l.r.h.run_until(l.r.h.now.plus(Duration{59, 0}));
    EXPECT_TRUE(l.questions().empty());
    l.r.h.run_until(l.r.h.now.plus(Duration{1, 0}));
    EXPECT_FALSE(l.questions().empty());
}

TEST(RegistrationLocation, ThreeTimeoutsWalkThreeTargetsThenBackOff) {
    Locating l;
    ASSERT_TRUE(l.r.h.ua.register_account(l.r.id, l.r.h.now).has_value());
    // The order matters: the agent tries the addresses in the order of the answer, and the list is
    // compared with the walk at the end.
    const std::vector<IpAddr> addrs = {IpAddr::v4(198, 51, 100, 7), IpAddr::v4(198, 51, 100, 8),
                                       IpAddr::v4(198, 51, 100, 9)};
    l.answer(addrs);
    std::vector<IpAddr> walked;
    auto sent = registers(l.r.h.sent());
    for (int i = 0; i < 3; ++i) {
        // The REGISTER to the next target follows the retransmissions to the last one.
        ASSERT_FALSE(sent.empty()) << i;
        // The queue may still hold retransmissions to the last target in front of it, so the
        // newest entry is the one that shows where the agent went next.
        const Transmit reg = sent.back();
        ASSERT_TRUE(walked.empty() || walked.back() != reg.destination.ip) << i;
        walked.push_back(reg.destination.ip);
        // The list is turned so that the target in use is at the front.
        EXPECT_EQ(l.r.h.ua.located_targets(l.r.id).front().ip, reg.destination.ip);
        // Moving from one target to the next is not a failure to the application; it hears of one
        // when the last target has timed out too.
        EXPECT_TRUE(of<event::RegistrationFailed>(l.events()).empty()) << i;
        l.r.h.run_until(l.r.h.now.plus(Duration{32, 0}));
        sent = registers(l.r.h.sent());
    }
    EXPECT_EQ(walked, addrs);
    // Only retransmissions to the third target went out.
    for (const auto& t : sent) EXPECT_EQ(t.destination.ip, addrs[2]);
    auto events = l.events();
    auto failed = of<event::RegistrationFailed>(events);
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_TRUE(failed[0].retry_in.has_value());
    EXPECT_EQ(l.r.h.ua.registration_state(l.r.id), RegistrationState::Retrying);
    // The addresses are forgotten after the full walk, which is why the retry has to ask DNS again
    // instead of going round the same three.
    EXPECT_TRUE(l.r.h.ua.located_targets(l.r.id).empty());
    // The retry starts with a new look-up.
    l.r.h.run_until(l.r.h.now.plus(*failed[0].retry_in));
    EXPECT_FALSE(l.questions().empty());
}

TEST(RegistrationLocation, EmptyAnswerBacksOffWithAnEvent) {
    Locating l;
    ASSERT_TRUE(l.r.h.ua.register_account(l.r.id, l.r.h.now).has_value());
    l.answer({});
    auto events = l.events();
    auto located = of<event::LocateFailed>(events);
    ASSERT_EQ(located.size(), 1u);
    // An empty answer waits as long as a first failed attempt does, 30 to 60 s, and is reported as
    // LocateFailed.
    EXPECT_GE(located[0].retry_in, (Duration{30, 0}));
    EXPECT_LE(located[0].retry_in, (Duration{60, 0}));
    EXPECT_EQ(l.r.h.ua.registration_state(l.r.id), RegistrationState::Retrying);
    EXPECT_TRUE(l.r.h.ua.poll_timeout().has_value());
}

TEST(RegistrationLocation, AnswerNobodyAskedForIsDropped) {
    Locating l;
    // An answer to a question that is not open is accepted and has no effect, so a late or doubled
    // answer does no harm to the caller. An unknown account is still an error.
    EXPECT_TRUE(l.r.h.ua.looked_up(l.r.id, Query("pbx.example.org", RecordType::A), LookupAnswer::no_records(),
                                   l.r.h.now)
                    .has_value());
    EXPECT_TRUE(l.r.h.ua.looked_up(AccountId{42}, Query(), LookupAnswer::no_records(), l.r.h.now)
                    .error()
                    .is<UaError::NoSuchAccount>());
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

TEST(RegistrationLocation, ServiceUnavailableMovesToTheNextTarget) {
    Locating l;
    ASSERT_TRUE(l.r.h.ua.register_account(l.r.id, l.r.h.now).has_value());
    l.answer({IpAddr::v4(198, 51, 100, 7), IpAddr::v4(198, 51, 100, 8)});
    auto first = registers(l.r.h.sent());
    ASSERT_EQ(first.size(), 1u);
    // The answer has to come from the address the REGISTER went to. A 503 moves on at once,
    // without the wait that an account with a single address would go through.
    l.r.reply(first[0], 503, "", first[0].destination);
    auto second = registers(l.r.h.sent());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].destination.ip, IpAddr::v4(198, 51, 100, 8));
    EXPECT_TRUE(of<event::RegistrationFailed>(l.events()).empty());
    // The second target grants the binding and is the one in use.
    l.r.reply(second[0], 200, "Contact: <sip:alice@192.0.2.10>\n", second[0].destination);
    EXPECT_EQ(l.r.h.ua.registration_state(l.r.id), RegistrationState::Registered);
    // The target that granted the binding moves to the front, and the one that refused is kept
    // behind it as a fallback instead of being dropped.
    EXPECT_EQ(l.r.h.ua.located_targets(l.r.id),
              (std::vector<SocketAddr>{v4(198, 51, 100, 8, 5060), v4(198, 51, 100, 7, 5060)}));
}

TEST(RegistrationLocation, ChallengeFromTheLocatedTargetIsAnswered) {
    Locating l;
    // The helper's account has no credentials, so it is replaced. The id inside the helper is
    // replaced with it, because answer() passes that id along with each look-up.
    l.r.h.ua.remove_account(l.r.id);
    l.r.id = l.r.h.ua.add_account(UaHarness::account("alice")
                                      .with_locate(testing::uri("sip:pbx.example.org"))
                                      .with_credentials(Credentials("alice", "secret")));
    ASSERT_TRUE(l.r.h.ua.register_account(l.r.id, l.r.h.now).has_value());
    // This address differs from the harness's usual peer. The challenge below is answered because
    // DNS named it as the account's server.
    l.answer({IpAddr::v4(203, 0, 113, 5)});
    auto first = registers(l.r.h.sent());
    ASSERT_EQ(first.size(), 1u);
    l.r.reply(first[0], 401, kChallenge, v4(203, 0, 113, 5, 5060));
    auto retry = registers(l.r.h.sent());
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_TRUE(header_of(retry[0], "Authorization").has_value());
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

TEST(ServerProbe, AnsweredTimedOutTransportFailedAndNotLocated) {
    Registering r;
    // The probe returns an id at once, and the outcome follows as an event with that id. It needs
    // no registration; the account here has not registered.
    auto first = r.h.ua.probe_server(r.id, r.h.now);
    ASSERT_TRUE(first.has_value());
    auto sent = r.h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].payload.bytes().starts_with("OPTIONS sip:198.51.100.7 SIP/2.0"));
    EXPECT_FALSE(header_of(sent[0], "Authorization").has_value());
    // The 40 ms between sending and answering must come back exactly as the round trip.
    r.h.advance_ms(40);
    ASSERT_TRUE(r.h.from_peer(answer(sent[0], 200)).has_value());
    auto probed = of<event::ServerProbed>(r.h.events());
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(probed[0].probe, *first);
    EXPECT_EQ(probed[0].outcome.kind, ProbeOutcome::Kind::Answered);
    EXPECT_EQ(probed[0].outcome.status.code, 200);
    EXPECT_EQ(probed[0].outcome.round_trip, Duration::from_millis(40));

    auto second = r.h.ua.probe_server(r.id, r.h.now);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->value, first->value + 1);
    // Longer than the 32 s after which an unanswered transaction ends.
    r.h.run_until(r.h.now.plus(Duration{40, 0}));
    probed = of<event::ServerProbed>(r.h.events());
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(probed[0].outcome.kind, ProbeOutcome::Kind::TimedOut);

    // The far end refused the OPTIONS's transport: a transport failure, not a time-out.
    auto third = r.h.ua.probe_server(r.id, r.h.now);
    ASSERT_TRUE(third.has_value());
    r.h.sent();
    ASSERT_TRUE(r.h.ua.receive(NetworkInput::Lost{UaHarness::kUdp, TransportFailure::Refused}, r.h.now).has_value());
    probed = of<event::ServerProbed>(r.h.events());
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(probed[0].probe, *third);
    EXPECT_EQ(probed[0].outcome.kind, ProbeOutcome::Kind::TransportFailed);

    Locating l;
    // With no address found yet there is nowhere to send, so the call itself fails and no event
    // follows.
    auto refused = l.r.h.ua.probe_server(l.r.id, l.r.h.now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "the account's server has not been located yet: no DNS answer has named an address");
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

// A new server address makes a live registration send a REGISTER there at once, going on with the
// next CSeq. An idle account just stores the address for its next registration.
TEST(RegistrationRetarget, LiveRegistrationFollowsIdleOneWaits) {
    Registering r;
    const Transmit first = r.start();
    r.reply(first, 200, "Contact: <sip:alice@192.0.2.10>\n");
    const SocketAddr moved = v4(198, 51, 100, 20, 5060);
    ASSERT_TRUE(r.h.ua.retarget(r.id, moved, r.h.now).has_value());
    auto sent = registers(r.h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, moved);
    EXPECT_EQ(header_of(sent[0], "CSeq"), "2 REGISTER");

    Registering idle;
    ASSERT_TRUE(idle.h.ua.retarget(idle.id, moved, idle.h.now).has_value());
    EXPECT_TRUE(idle.h.sent().empty());
    EXPECT_EQ(idle.h.ua.account(idle.id)->registrar_address, moved);
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

// ---------------------------------------------------------------------------------------
// What a 2xx teaches beyond the grant: GRUUs, associated URIs and the push echo, with
// the diagnostics that name a part dropped whole.

constexpr std::string_view kInstance = "urn:uuid:00000000-0000-0000-0000-000000000001";

std::size_t mentions(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    // The search goes on one character after each hit. The tests pass the name with its quotation
    // marks, so a longer name that contains it is not counted.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(RegistrationLearned, GruusFromTheContactOfThisInstance) {
    const std::string mine = "<sip:alice@192.0.2.10>;+sip.instance=\"<" + std::string(kInstance) + ">\"";
    const std::string pub = ";pub-gruu=\"sip:alice@example.org;gr=abc\"";
    const std::string temp = ";temp-gruu=\"sip:tgruu.7hs==jd7vnzga5w7fajsc7-ajd6fabz0f8g5@example.org;gr\"";
    struct Case {
        const char* name;
        std::string contacts;
        // The two GRUUs stand or fall separately: a bad public one is dropped and noted while a
        // good temporary one is kept. A contact of another instance, or one with expires=0, is not
        // this account's live binding, so what it carries is ignored without a note.
        bool has_public, has_temporary, noted;
    } cases[] = {
        {"both read", "Contact: " + mine + pub + temp + "\n", true, true, false},
        {"pub-gruu twice: the temporary one still read", "Contact: " + mine + pub + pub + temp + "\n", false, true,
         true},
        {"unquoted", "Contact: " + mine + ";pub-gruu=sip:alice@example.org;gr=abc" + temp + "\n", false, true, true},
        {"no gr parameter", "Contact: " + mine + ";pub-gruu=\"sip:alice@example.org\"" + temp + "\n", false, true,
         true},
        {"URI headers", "Contact: " + mine + ";pub-gruu=\"sip:alice@example.org;gr?Subject=x\"\n", false, false,
         true},
        {"another instance", "Contact: <sip:alice@192.0.2.10>;+sip.instance=\"<urn:uuid:99>\"" + pub + "\n", false,
         false, false},
        {"the instance compares without case in the uuid namespace",
         "Contact: <sip:alice@192.0.2.10>;+sip.instance=\"<URN:UUID:00000000-0000-0000-0000-000000000001>\"" + pub +
             "\n",
         true, false, false},
        {"a removed binding is passed over",
         "Contact: <sip:alice@192.0.2.99>;+sip.instance=\"<" + std::string(kInstance) + ">\";expires=0" + pub +
             ", " + mine + temp + ";expires=600\n",
         false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registering r(UaHarness::account("alice").with_instance_id(kInstance));
        const Transmit reg = r.start();
        r.reply(reg, 200, c.contacts);
        auto got = of<event::Registered>(r.h.events());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].info.public_gruu.has_value(), c.has_public);
        EXPECT_EQ(got[0].info.temporary_gruu.has_value(), c.has_temporary);
        if (c.has_public) {
            EXPECT_EQ(got[0].info.public_gruu->text(), "sip:alice@example.org;gr=abc");
        }
        // What the agent keeps is what the event told.
        auto learned = r.h.ua.learned_for(r.id, std::nullopt, r.h.now);
        ASSERT_TRUE(learned.has_value());
        EXPECT_EQ(learned->public_gruu.has_value(), c.has_public);
        EXPECT_EQ(mentions(r.h.ua.diagnostics_json(), "\"registration.gruu.ignored\""), c.noted ? 1u : 0u)
            << r.h.ua.diagnostics_json();
    }
}

TEST(RegistrationLearned, AssociatedUrisKeptOrDroppedWhole) {
    // Puts each URI in a field of its own, so the limit is counted over all the fields of the
    // answer.
    auto many = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "P-Associated-URI: <sip:a" + std::to_string(i) + "@example.org>\n";
        return s;
    };
    struct Case {
        const char* name;
        std::string fields;
        // The list is kept whole or not at all: 32 entries pass, 33 leave none. One that is
        // unreadable, without angle brackets or above 512 bytes takes the good ones down with it,
        // and the drop is noted once.
        std::size_t kept;
        bool noted;
    } cases[] = {
        {"two in order", "P-Associated-URI: <sip:alice@example.org>, <tel:+15551234>\n", 2, false},
        {"thirty-two", many(32), 32, false},
        {"thirty-three", many(33), 0, true},
        {"not in angle brackets", "P-Associated-URI: sip:alice@example.org\n", 0, true},
        {"one unreadable drops the good ones too", "P-Associated-URI: <sip:alice@example.org>, <sip:[x>\n", 0, true},
        {"longer than 512 bytes", "P-Associated-URI: <sip:" + std::string(520, 'a') + "@example.org>\n", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registering r;
        const Transmit reg = r.start();
        r.reply(reg, 200, "Contact: <sip:alice@192.0.2.10>\n" + c.fields);
        auto got = of<event::Registered>(r.h.events());
        ASSERT_EQ(got.size(), 1u);
        // An ASSERT, because the two elements are indexed below and a shorter list must end the
        // test first.
        ASSERT_EQ(got[0].info.associated.size(), c.kept);
        if (c.kept == 2) {
            EXPECT_EQ(got[0].info.associated[0].text(), "sip:alice@example.org");
            EXPECT_EQ(got[0].info.associated[1].text(), "tel:+15551234");
        }
        EXPECT_EQ(mentions(r.h.ua.diagnostics_json(), "\"registration.associated_uri.ignored\""), c.noted ? 1u : 0u);
    }
}

// Each part dropped is named once, in the order Service-Route, GRUU, associated URIs.
TEST(RegistrationLearned, DiagnosticsOfOneAnswerInOrder) {
    Registering r(UaHarness::account("alice").with_instance_id(kInstance));
    const Transmit reg = r.start();
    // In the answer the GRUU stands before the Service-Route, yet the diagnostics name the route
    // first. The order is therefore the agent's and not that of the header fields.
    r.reply(reg, 200,
            "Contact: <sip:alice@192.0.2.10>;+sip.instance=\"<" + std::string(kInstance) +
                ">\";pub-gruu=\"x\"\nService-Route: <sip:p1@192.0.2.60>\nP-Associated-URI: nobody\n");
    ASSERT_EQ(of<event::Registered>(r.h.events()).size(), 1u);
    const std::string json = r.h.ua.diagnostics_json();
    const auto route = json.find("\"registration.service_route.ignored\"");
    const auto gruu = json.find("\"registration.gruu.ignored\"");
    const auto associated = json.find("\"registration.associated_uri.ignored\"");
    // A name that is missing gives npos, the largest value there is, and would pass as coming
    // last. These three checks have to stand before the comparisons.
    ASSERT_NE(route, std::string::npos) << json;
    ASSERT_NE(gruu, std::string::npos) << json;
    ASSERT_NE(associated, std::string::npos) << json;
    EXPECT_LT(route, gruu);
    EXPECT_LT(gruu, associated);
}

TEST(RegistrationLearned, FeatureCapsPushEcho) {
    struct Case {
        const char* name;
        const char* caps;
        std::optional<PushEcho> echo;
        // A lead of 600 s moves the refresh to 3000. A lead of 10 leaves it at 3060, the 85 %
        // point, while the echo still reports the 10 that the registrar sent.
        std::uint64_t refresh_in;  // of a 3 600 s grant
        // The last row turns this off: without a push binding the same field is ignored, and its
        // 600 s does not shift the refresh.
        bool push = true;
    } cases[] = {
        {"provider named", "Feature-Caps: *;+sip.pns=\"APNS\"\n", PushEcho{true, std::nullopt}, 3060},
        {"another provider", "Feature-Caps: *;+sip.pns=\"fcm\"\n", PushEcho{false, std::nullopt}, 3060},
        {"lead of 600 s", "Feature-Caps: *;+sip.pns=\"apns\";+sip.pnsreg=\"600\"\n", PushEcho{true, 600}, 3000},
        {"a lead shorter than 30 s leaves 30 s", "Feature-Caps: *;+sip.pnsreg=\"10\"\n", PushEcho{false, 10}, 3060},
        {"the last readable lead wins", "Feature-Caps: *;+sip.pnsreg=\"600\"\nFeature-Caps: *;+sip.pnsreg=\"x\"\n",
         PushEcho{false, 600}, 3000},
        {"nothing without a push binding", "Feature-Caps: *;+sip.pns=\"apns\";+sip.pnsreg=\"600\"\n", std::nullopt,
         3060, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Account acc = UaHarness::account("alice");
        if (c.push) acc = std::move(acc).with_push(Push("apns", "tok"));
        Registering r(std::move(acc));
        const Transmit reg = r.start();
        // The contact is echoed exactly as it went out, push parameters included, so that the
        // answer names this account's own binding.
        const std::string contact(header_of(reg, "Contact").value_or(""));
        r.reply(reg, 200, "Contact: " + contact + ";expires=3600\n" + c.caps);
        auto got = of<event::Registered>(r.h.events());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].refresh_in, (Duration{c.refresh_in, 0}));
        EXPECT_EQ(r.h.ua.push_echo(r.id), c.echo);
    }
}

// ---------------------------------------------------------------------------------------
// Bearer challenges: a token is asked for only where one could leave safely.

TEST(RegistrationChallenges, TokenRequiredOnlyOverTls) {
    // An id apart from the harness's UDP transport, so the two cannot be mixed up.
    constexpr TransportId kTls{7};
    struct Case {
        const char* name;
        // TLS decides whether the application is asked for a token. Over UDP the same challenge
        // just fails the registration, without a TokenRequired event.
        bool tls;
        std::optional<std::string_view> token;
        bool required;
        bool answered;
    } cases[] = {
        {"TLS without a token", true, std::nullopt, true, false},
        {"UDP without a token", false, std::nullopt, false, false},
        {"TLS with a token", true, "tok.en-1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UaHarness h;
        Account acc = UaHarness::account("alice");
        if (c.tls) {
            acc.stream_protocol = TransportProtocol::Tls;
            // The stream is announced before it is bound, and both have to happen before the
            // account registers, or its REGISTER would have no TLS connection to go out on.
            h.ua.stream_opening(kTls, TransportProtocol::Tls, UaHarness::peer(), StreamIdentity{});
            ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{kTls, v4(192, 0, 2, 10, 40007), TransportProtocol::Tls,
                                                         UaHarness::peer()},
                                     h.now)
                            .has_value());
        }
        const AccountId id = h.ua.add_account(std::move(acc));
        if (c.token) {
            ASSERT_TRUE(h.ua.set_access_token(id, *c.token).has_value());
        }
        ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
        auto sent = registers(h.sent());
        ASSERT_EQ(sent.size(), 1u);
        const std::string challenge = answer(sent[0], 401, "WWW-Authenticate: Bearer realm=\"tokens.example.org\"\n");
        // Over TLS the answer arrives as bytes of the stream, over UDP as a datagram from the
        // peer.
        if (c.tls) ASSERT_TRUE(h.ua.receive(NetworkInput::Stream{kTls, challenge}, h.now).has_value());
        else ASSERT_TRUE(h.from_peer(challenge).has_value());
        const auto events = h.events();
        const auto required = of<event::TokenRequired>(events);
        ASSERT_EQ(required.size(), c.required ? 1u : 0u);
        if (c.required) {
            EXPECT_EQ(required[0].account, id);
            EXPECT_EQ(required[0].from, UaHarness::peer());
            EXPECT_EQ(std::string_view(*required[0].challenge.realm), "tokens.example.org");
        }
        const auto retry = registers(h.sent());
        if (c.answered) {
            ASSERT_EQ(retry.size(), 1u);
            EXPECT_EQ(header_of(retry[0], "Authorization"), "Bearer tok.en-1");
            EXPECT_TRUE(of<event::RegistrationFailed>(events).empty());
        } else {
            EXPECT_TRUE(retry.empty());
            // Asking for a token does not hold the attempt open: the registration fails with
            // BadCredentials as well, and the TLS row sees both events.
            const auto failed = of<event::RegistrationFailed>(events);
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].reason, RegistrationFailure::BadCredentials);
        }
    }
}

// ---------------------------------------------------------------------------------------
// A probe of a removed account reports nothing.

TEST(ServerProbe, RemovedAccountsProbesAreDropped) {
    struct Case {
        const char* name;
        bool answer;  // else the OPTIONS times out
    } cases[] = {{"answered", true}, {"timed out", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UaHarness h;
        const AccountId gone = h.add_account("alice");
        const AccountId kept = h.add_account("bob");
        ASSERT_TRUE(h.ua.probe_server(gone, h.now).has_value());
        // The second account's probe is the control: it shows that the silence about the first
        // comes from the removal and not from probes failing to report.
        auto kept_probe = h.ua.probe_server(kept, h.now);
        ASSERT_TRUE(kept_probe.has_value());
        const auto sent = h.sent();
        ASSERT_EQ(sent.size(), 2u);
        // Both OPTIONS are already out, so the agent has to cope with answers and time-outs for an
        // account it no longer has.
        h.ua.remove_account(gone);
        if (c.answer) {
            for (const auto& t : sent) ASSERT_TRUE(h.from_peer(answer(t, 200)).has_value());
        } else {
            h.run_until(h.now.plus(Duration{40, 0}));
        }
        const auto probed = of<event::ServerProbed>(h.events());
        // The answer to the removed account's probe is taken without an error, yet produces no
        // event.
        ASSERT_EQ(probed.size(), 1u);
        EXPECT_EQ(probed[0].account, kept);
        EXPECT_EQ(probed[0].probe, *kept_probe);
    }
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

// A snapshot whose Call-ID the endpoint could not put on the wire would thaw into a
// binding whose every refresh fails: it is refused like a damaged snapshot, and the
// registration is left as it was.
TEST(RegistrationSnapshots, UnsendableCallIdIsRefused) {
    // The Call-ID has to be one word, or two joined by a single at sign. A line break would end
    // the field and turn the rest into a header of its own.
    struct Case {
        const char* name;
        std::string call_id;
        bool thaws;
    } cases[] = {
        {"a token", "c1", true},
        {"word at word", "a1b2-c3@host.example", true},
        {"empty", "", false},
        {"a blank inside", "two words", false},
        {"a line break", "c1\r\nX-Injected: 1", false},
        {"two at signs", "a@b@c", false},
        {"nothing after the at sign", "a@", false},
        {"a byte above ASCII", "caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing does not check the Call-ID, so each row gets a snapshot, and the refusal is the
        // work of the thaw.
        auto snap = snapshot::write({5, 3600, 3000, c.call_id, "sip:alice@example.org"});
        ASSERT_TRUE(snap.has_value());
        Registering woke;
        auto thawed = woke.h.ua.thaw_registration(woke.id, *snap, Duration{}, woke.h.now);
        EXPECT_EQ(thawed.has_value(), c.thaws);
        if (!c.thaws) {
            EXPECT_EQ(thawed.error().message(), "the snapshot is truncated or has trailing bytes");
            EXPECT_EQ(woke.h.ua.registration_state(woke.id), RegistrationState::Idle);
            continue;
        }
        // The refresh falls due at 2550 s, 85 % of 3000, so it has been sent by now.
        // Retransmissions may have followed it, hence the check that there is at least one and not
        // exactly one.
        woke.h.run_until(woke.h.now.plus(Duration{3000, 0}));
        auto sent = registers(woke.h.sent());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(header_of(sent[0], "Call-ID"), c.call_id);
    }
}

// A snapshot that could not be continued (a Call-ID too long for the REGISTER's
// datagram, an address of record no header field could hold, no REGISTER sent
// yet, no lifetime asked for) is refused and changes nothing: the account then
// registers afresh on its own Call-ID, from CSeq 1, and nothing fails.
TEST(RegistrationSnapshots, UnusableSnapshotsAreRefusedAndTheAccountRegistersAfresh) {
    // This address is 21 bytes long and ";x=" adds 3, which is the 24 taken off in the rows that
    // build an address of an exact size.
    const std::string aor = "sip:alice@example.org";
    struct Case {
        const char* name;
        // A snapshot can hold texts of 60,000 bytes, so fitting the format is not enough. The
        // Call-ID is accepted up to 255 characters, and 256 is already refused.
        snapshot::Fields fields;
        bool thaws;
    } cases[] = {
        {"a Call-ID of 255 characters", {5, 3600, 3000, std::string(255, 'c'), aor}, true},
        {"a Call-ID of 256 characters", {5, 3600, 3000, std::string(256, 'c'), aor}, false},
        {"a Call-ID of 9,000 characters", {5, 3600, 3000, std::string(9000, 'c'), aor}, false},
        {"a Call-ID of 60,000 characters", {5, 3600, 3000, std::string(60000, 'c'), aor}, false},
        {"a word-at-word Call-ID of 9,000 characters",
         {5, 3600, 3000, std::string(4000, 'a') + "@" + std::string(4999, 'b'), aor}, false},
        {"an address of record of 16,385 bytes", {5, 3600, 3000, "c1", aor + ";x=" + std::string(16385 - 24, 'x')},
         false},
        {"an address of record of 60,000 bytes", {5, 3600, 3000, "c1", aor + ";x=" + std::string(60000 - 24, 'x')},
         false},
        {"CSeq 0", {0, 3600, 3000, "c1", aor}, false},
        {"no lifetime asked for", {5, 0, 3000, "c1", aor}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snap = snapshot::write(c.fields);
        ASSERT_TRUE(snap.has_value());
        Registering woke;
        auto thawed = woke.h.ua.thaw_registration(woke.id, *snap, Duration{}, woke.h.now);
        ASSERT_EQ(thawed.has_value(), c.thaws);
        if (c.thaws) {
            const auto refresh = woke.h.ua.poll_timeout();
            ASSERT_TRUE(refresh.has_value());
            woke.h.run_until(*refresh);
            auto sent = registers(woke.h.sent());
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(header_of(sent[0], "Call-ID"), c.fields.call_id);
            // The snapshot says 5 was the last CSeq used, so the refresh goes out with 6.
            EXPECT_EQ(header_of(sent[0], "CSeq"), "6 REGISTER");
            woke.reply(sent[0], 200, "Contact: <sip:alice@192.0.2.10>;expires=3600\n");
            EXPECT_EQ(woke.h.ua.registration_state(woke.id), RegistrationState::Registered);
            EXPECT_TRUE(of<event::RegistrationFailed>(woke.h.events()).empty());
            continue;
        }
        EXPECT_EQ(thawed.error().message(), "the snapshot is truncated or has trailing bytes");
        EXPECT_EQ(woke.h.ua.registration_state(woke.id), RegistrationState::Idle);
        EXPECT_TRUE(woke.h.sent().empty());
        // The account must work as if the thaw had not been tried: it starts at CSeq 1 with a
        // Call-ID of its own, 32 characters long, and nothing from the refused snapshot.
        const Transmit reg = woke.start();
        EXPECT_NE(header_of(reg, "Call-ID"), c.fields.call_id);
        EXPECT_EQ(header_of(reg, "Call-ID").value_or("").size(), 32u);
        EXPECT_EQ(header_of(reg, "CSeq"), "1 REGISTER");
        woke.reply(reg, 200, "Contact: <sip:alice@192.0.2.10>;expires=3600\n");
        EXPECT_EQ(woke.h.ua.registration_state(woke.id), RegistrationState::Registered);
        EXPECT_TRUE(of<event::RegistrationFailed>(woke.h.events()).empty());
    }
}

// A snapshot thawed while a REGISTER is out takes the binding over at once: the
// REGISTER it replaces is not retransmitted on its old Call-ID any more.
TEST(RegistrationSnapshots, ThawEndsTheRegisterItReplaces) {
    Registering woke;
    const Transmit before = woke.start();
    const std::string old_call_id = header_of(before, "Call-ID").value_or("");
    auto snap = snapshot::write({5, 3600, 3000, "c1", "sip:alice@example.org"});
    ASSERT_TRUE(snap.has_value());
    ASSERT_TRUE(woke.h.ua.thaw_registration(woke.id, *snap, Duration{}, woke.h.now).has_value());
    // With T1 at 500 ms the replaced REGISTER would have been repeated at 0.5, 1.5, 3.5 and 7.5 s,
    // so 8 s covers four chances. The thawed binding's own refresh is due much later, at 2550 s,
    // so an empty queue is the normal result.
    woke.h.run_until(woke.h.now.plus(Duration{8, 0}));
    for (const auto& t : registers(woke.h.sent())) EXPECT_NE(header_of(t, "Call-ID"), old_call_id);
}

// A probe's challenge is nobody's to answer: the probe reports the status, the
// challenge is let go, and nothing reaches the application as unclaimed.
TEST(ServerProbe, ChallengedProbeIsReportedAndItsChallengeDropped) {
    for (std::uint16_t status : {401, 407}) {
        SCOPED_TRACE(status);
        // The account has credentials that would fit the challenge, so the silence is a choice and
        // not a lack of a password.
        Registering r{UaHarness::account("alice").with_credentials(Credentials("alice", "secret"))};
        auto probe = r.h.ua.probe_server(r.id, r.h.now);
        ASSERT_TRUE(probe.has_value());
        auto sent = r.h.sent();
        ASSERT_EQ(sent.size(), 1u);
        // A 401 carries its challenge in one field and a 407 in the other, and both kinds have to
        // be let go alike.
        const std::string field = status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
        ASSERT_TRUE(r.h.from_peer(answer(sent[0], status,
                                         field + ": Digest realm=\"example.org\", nonce=\"abc\", algorithm=MD5\n"))
                        .has_value());
        const auto events = r.h.events();
        const auto probed = of<event::ServerProbed>(events);
        ASSERT_EQ(probed.size(), 1u);
        EXPECT_EQ(probed[0].probe, *probe);
        EXPECT_EQ(probed[0].outcome.kind, ProbeOutcome::Kind::Answered);
        EXPECT_EQ(probed[0].outcome.status.code, status);
        // The exact count matters: the challenge must not surface under another event beside the
        // probe's.
        EXPECT_EQ(events.size(), 1u) << "nothing else, no Unclaimed challenge";
        EXPECT_TRUE(r.h.sent().empty()) << "the challenge is not answered";
        // The transaction's end later is the stack's own business too.
        r.h.run_until(r.h.now.plus(Duration{40, 0}));
        EXPECT_TRUE(of<event::Unclaimed>(r.h.events()).empty());
    }
}

// The server named by DNS again during a recovery that waits for an address: the
// recovery moves on at once, and when it gives up later the address is not what was missing.
TEST(RegistrationLocation, AnAddressFoundDuringARecoveryMovesTheLadderOn) {
    Locating l;
    l.r.h.ua.remove_account(l.r.id);
    // The harness's ready-made account is not used here; this one has the host name as its
    // registrar, the same name that is looked up.
    l.r.id = l.r.h.ua.add_account(Account(testing::uri("sip:alice@example.org"), testing::uri("sip:pbx.example.org"),
                                          testing::uri("sip:alice@192.0.2.10"), UaHarness::peer(), UaHarness::kUdp)
                                      .with_locate(testing::uri("sip:pbx.example.org")));
    ASSERT_TRUE(l.r.h.ua.register_account(l.r.id, l.r.h.now).has_value());
    l.answer({IpAddr::v4(198, 51, 100, 7)});
    auto first = registers(l.r.h.sent());
    ASSERT_EQ(first.size(), 1u);
    l.r.reply(first[0], 200, "Contact: <sip:alice@192.0.2.10>\n");
    ASSERT_EQ(l.r.h.ua.registration_state(l.r.id), RegistrationState::Registered);
    (void)l.events();

    // The binding is not dropped but doubted. The agent asks for the address again and holds the
    // REGISTER back until an answer has come.
    l.r.h.ua.name_resolution_lost(l.r.h.now);
    EXPECT_EQ(l.r.h.ua.registration_state(l.r.id), RegistrationState::Unverified);
    EXPECT_TRUE(registers(l.r.h.sent()).empty());
    // The same address as before is enough: the recovery waits for an answer, not for a change.
    l.answer({IpAddr::v4(198, 51, 100, 7)});
    EXPECT_EQ(registers(l.r.h.sent()).size(), 1u) << "the REGISTER of the next rung goes with the answer";
    std::vector<Rung> rungs;
    for (const auto& e : of<event::Lifecycle>(l.events()))
        if (e.rung) rungs.push_back(*e.rung);
    EXPECT_EQ(rungs, (std::vector<Rung>{Rung::Distrust, Rung::WantAddress, Rung::Reregister}));

    // Nothing answers any more: the ladder ends, and not for want of an address.
    l.r.h.run_until(l.r.h.now.plus(Duration{300, 0}));
    const auto gave_up = of<event::RecoveryGaveUp>(l.events());
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_EQ(gave_up[0].reason, RecoveryFailure::Unreachable);
}

// A call's INVITE that the first located server refuses with 503 or never answers goes
// to the next located server, under the same call.
TEST(RegistrationLocation, AnInviteTheFirstTargetFailsGoesToTheNext) {
    for (const bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "no answer" : "503");
        Locating l;
        ASSERT_TRUE(l.r.h.ua.register_account(l.r.id, l.r.h.now).has_value());
        // Both servers are named up front because the answers have to come from the one the
        // request was sent to, and the order of the two is compared later.
        const SocketAddr one = v4(198, 51, 100, 7, 5060), two = v4(198, 51, 100, 8, 5060);
        l.answer({one.ip, two.ip});
        auto reg = registers(l.r.h.sent());
        ASSERT_EQ(reg.size(), 1u);
        l.r.reply(reg[0], 200, "Contact: <sip:alice@192.0.2.10>\n", one);
        (void)l.events();

        auto outgoing = OutgoingCall::to("sip:bob@example.org");
        ASSERT_TRUE(outgoing.has_value());
        auto call = l.r.h.ua.call(l.r.id, *outgoing, l.r.h.now);
        ASSERT_TRUE(call.has_value());
        auto sent = l.r.h.sent();
        ASSERT_EQ(sent.size(), 1u);
        const Transmit invite = sent[0];
        ASSERT_TRUE(invite.payload.bytes().starts_with("INVITE "));
        EXPECT_EQ(invite.destination, one);
        // The two ways to fail: 32 s of silence ends the transaction, or the first server refuses
        // with 503.
        if (timeout) l.r.h.run_until(l.r.h.now.plus(Duration{32, 0}));
        else ASSERT_TRUE(l.r.h.from_peer(answer(invite, 503), one).has_value());

        // In the time-out case the queue also holds repeats to the first server. The list keeps
        // the order of sending, so its last entry is the INVITE that moved.
        std::vector<Transmit> moved;
        for (const auto& t : l.r.h.sent())
            if (t.payload.bytes().starts_with("INVITE ")) moved.push_back(t);
        ASSERT_FALSE(moved.empty());
        EXPECT_EQ(moved.back().destination, two);
        EXPECT_EQ(header_of(moved.back(), "Call-ID"), header_of(invite, "Call-ID"));
        // It is the same request sent elsewhere, so Call-ID and CSeq stay. The Via differs because
        // the new attempt is a transaction of its own, and its answers must not be taken for those
        // of the first.
        EXPECT_EQ(header_of(moved.back(), "CSeq"), header_of(invite, "CSeq"));
        EXPECT_NE(header_of(moved.back(), "Via"), header_of(invite, "Via"));
        const auto events = l.events();
        EXPECT_TRUE(of<event::CallEnded>(events).empty());
        const auto located = of<event::Located>(events);
        ASSERT_EQ(located.size(), 1u);
        // The working server moves to the front and the failed one stays in the list. The
        // account's address follows, so later requests start at the second server.
        EXPECT_EQ(located[0].targets, (std::vector<SocketAddr>{two, one}));
        EXPECT_EQ(l.r.h.ua.account(l.r.id)->registrar_address, two);

        // The second server's answers belong to the same call.
        ASSERT_TRUE(l.r.h.from_peer(answer(moved.back(), 180, "Contact: <sip:bob@198.51.100.8>\n"), two).has_value());
        const auto progress = of<event::CallProgress>(l.events());
        ASSERT_EQ(progress.size(), 1u);
        // The call id handed out before the move still holds, so the application does not notice
        // that another server took over.
        EXPECT_EQ(progress[0].call, *call);
        EXPECT_EQ(progress[0].status.code, 180);
    }
}

}  // namespace
}  // namespace kelvor::ua
