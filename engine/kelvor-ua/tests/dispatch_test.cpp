// The drain: which stage answers each request, in the fixed order of the stages,
// and what reaches the application.
#include <gtest/gtest.h>

#include <sstream>

#include "harness.hpp"
#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-ua/screening.hpp"

namespace kelvor::ua {
namespace {

using testing::header_of;
using testing::SipRequest;
using testing::status_of;
using testing::UaHarness;

// The whole value expected in an Allow header, compared as one string, so its order and spacing
// count as much as its methods. REGISTER and SUBSCRIBE are absent from it, and those are the two
// methods the tables below expect a 405 for when they come outside a dialog.
constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";

// Refuses any INVITE put to it with one fixed status and ignores both the source address and the
// message, so the outcome of a row depends on nothing but the number it was built with.
class Refuse : public screening::Screen {
public:
    explicit Refuse(std::uint16_t s) : status_(s) {}
    screening::Verdict on_invite(const std::optional<SocketAddr>&, const RawMessage&) override {
        ++asked;
        return screening::Verdict::refused(status_);
    }
    // Public, since the test reads it through a plain pointer after the agent has taken the object
    // over. A count of 1 shows that the screen was asked, and not asked again by a later stage.
    int asked = 0;

private:
    std::uint16_t status_;
};

// Rows fill the members by position, so a row that needs a late member spells out those before it,
// and a member added in the middle shifts the values of every row.
struct Case {
    std::string_view name;
    std::string method;
    std::string request_uri = "sip:alice@192.0.2.10";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string to = "<sip:alice@example.org>";
    // Gives the account an instance id. It decides whether a required gruu is supported: the same
    // MESSAGE gets 420 without it and 200 with it.
    bool instance_id = false;
    // Unset means that no screen is installed at all, not that one is installed and accepts.
    std::optional<std::uint16_t> screen = std::nullopt;
    // What goes out, in order (a 100 first for an INVITE), the header checked on
    // the last, and whether a call was raised.
    std::vector<std::uint16_t> statuses;
    std::optional<std::pair<std::string, std::string>> header = std::nullopt;
    bool incoming_call = false;
};

// Over UDP the answer to a request outside any call stays for its copies until timer J,
// unless the request alone decides it and it ends nothing: then nothing is kept, and a
// copy is answered afresh (its own To tag) where a kept answer is sent again as it was.
TEST(Dispatch, AnswersTheRequestAloneDecidesAreGivenAfreshAndOthersRepeated) {
    // A row is sent twice: status is expected both times, and repeated says whether the second
    // answer must be the first one again, byte for byte.
    struct Kept {
        std::string_view name;
        std::string method;
        std::string request_uri = "sip:alice@192.0.2.10";
        std::vector<std::pair<std::string, std::string>> headers = {};
        std::string to = "<sip:alice@example.org>";
        std::uint16_t status;
        bool repeated;
    };
    // Only the OPTIONS row expects a repeat. The others are refusals that leave no stored answer,
    // so the copy goes through the stages a second time and has to reach the same status.
    const Kept cases[] = {
        {"REGISTER", "REGISTER", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>", 405, false},
        {"mailto request-URI", "OPTIONS", "mailto:alice@example.org", {}, "<sip:alice@example.org>", 416, false},
        {"an unsupported extension required", "MESSAGE", "sip:alice@192.0.2.10", {{"Require", "x-one"}},
         "<sip:alice@example.org>", 420, false},
        {"BYE outside a dialog", "BYE", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>", 481, false},
        {"a To tag naming no dialog", "INFO", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>;tag=gone", 481, false},
        {"REFER outside a dialog", "REFER", "sip:alice@192.0.2.10", {{"Refer-To", "<sip:c@x>"}},
         "<sip:alice@example.org>", 403, false},
        {"extension method", "FROB", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>", 501, false},
        {"SUBSCRIBE outside a dialog", "SUBSCRIBE", "sip:alice@192.0.2.10", {{"Event", "presence"}},
         "<sip:alice@example.org>", 405, false},
        {"OPTIONS", "OPTIONS", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>", 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each row, so that the retransmission counter read at the end holds
        // what this row alone caused, 0 or 1.
        UaHarness h;
        h.ua.add_account(UaHarness::account("alice"));
        SipRequest r;
        r.method = c.method;
        r.request_uri = c.request_uri;
        r.headers = c.headers;
        r.to = c.to;
        ASSERT_TRUE(h.from_peer(r).has_value());
        auto first = h.sent();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(status_of(first[0]), c.status);
        h.events();
        // 500 ms is SIP's default T1, when a UDP client sends its first copy. It is far below
        // timer J, 64 times T1 or 32 s, so an answer that was kept is still there to be sent
        // again.
        h.advance_ms(500);
        // The request object goes in unchanged, which makes this a copy of the first request and
        // not a new one.
        ASSERT_TRUE(h.from_peer(r).has_value());
        auto again = h.sent();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(status_of(again[0]), c.status);
        // A request with a To tag is answered with that tag, fresh or repeated alike.
        if (c.to.find(";tag=") == std::string::npos) {
            EXPECT_EQ(again[0].payload.bytes() == first[0].payload.bytes(), c.repeated);
        }
        // This check also covers the row with a To tag, where the byte comparison is skipped: an
        // answer made afresh there can equal the first, and only the counter tells the two apart.
        EXPECT_EQ(h.ua.endpoint_counters().responses_retransmitted, c.repeated ? 1u : 0u);
    }
}

// Sends one request per row to a fresh agent and compares everything that comes out: the statuses
// in order, one header of the last answer, whether a call was raised and how often the screen was
// asked.
TEST(Dispatch, EachRequestMeetsTheStageThatTakesIt) {
    const std::string mailto = "mailto:alice@example.org";
    // Several rows break two rules at once, and the status shows which check runs first. REGISTER
    // with a mailto URI gets 405, not 416, so the method is judged before the URI; the mailto
    // INVITE requiring foo gets 416, not 420, so the URI is judged before Require. In the row with
    // two Require fields, 100rel and TIMER are supported, the latter whatever its case, which
    // leaves "x-one, siprec" in the order written.
    const Case cases[] = {
        {"REGISTER is refused before its URI is read", "REGISTER", mailto, {}, "<sip:alice@example.org>", false,
         std::nullopt, {405}, std::pair{std::string("Allow"), std::string(kAllow)}},
        {"mailto request-URI", "OPTIONS", mailto, {}, "<sip:alice@example.org>", false, std::nullopt, {416}},
        {"mailto INVITE after the screen let it through", "INVITE", mailto, {{"Require", "foo"}},
         "<sip:alice@example.org>", false, std::nullopt, {100, 416}},
        {"the screen comes before the URI check", "INVITE", mailto, {}, "<sip:alice@example.org>", false, 603,
         {100, 603}},
        {"screened INVITE makes no call", "INVITE", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>", false, 486,
         {100, 486}},
        {"gruu without an instance id", "MESSAGE", "sip:alice@192.0.2.10", {{"Require", "gruu"}},
         "<sip:alice@example.org>", false, std::nullopt, {420}, std::pair{std::string("Unsupported"), std::string("gruu")}},
        {"gruu with an instance id passes to the MESSAGE it is", "MESSAGE", "sip:alice@192.0.2.10", {{"Require", "gruu"}},
         "<sip:alice@example.org>", true, std::nullopt, {200}},
        {"unsupported tags listed in order", "OPTIONS", "sip:alice@192.0.2.10",
         {{"Require", "100rel, x-one"}, {"Require", "siprec,TIMER"}}, "<sip:alice@example.org>", false, std::nullopt,
         {420}, std::pair{std::string("Unsupported"), std::string("x-one, siprec")}},
        {"OPTIONS", "OPTIONS", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>", false, std::nullopt, {200},
         std::pair{std::string("Allow"), std::string(kAllow)}},
        {"BYE outside a dialog", "BYE", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>", false, std::nullopt, {481}},
        {"REFER outside a dialog", "REFER", "sip:alice@192.0.2.10", {{"Refer-To", "<sip:c@x>"}},
         "<sip:alice@example.org>", false, std::nullopt, {403}},
        {"extension method", "FROB", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>", false, std::nullopt, {501}},
        {"SUBSCRIBE outside a dialog", "SUBSCRIBE", "sip:alice@192.0.2.10", {{"Event", "presence"}},
         "<sip:alice@example.org>", false, std::nullopt, {405}, std::pair{std::string("Allow"), std::string(kAllow)}},
        {"a To tag names a dialog that does not exist", "SUBSCRIBE", "sip:alice@192.0.2.10", {{"Event", "presence"}},
         "<sip:alice@example.org>;tag=gone", false, std::nullopt, {481}},
        {"INVITE requiring an unknown extension", "INVITE", "sip:alice@192.0.2.10", {{"Require", "x-magic"}},
         "<sip:alice@example.org>", false, std::nullopt, {100, 420},
         std::pair{std::string("Unsupported"), std::string("x-magic")}},
        {"INVITE with a body this end cannot read", "INVITE", "sip:alice@192.0.2.10", {{"Content-Type", "text/plain"}},
         "<sip:alice@example.org>", false, std::nullopt, {100, 415}},
        {"INVITE that passes every check", "INVITE", "sip:alice@192.0.2.10", {}, "<sip:alice@example.org>", false,
         std::nullopt, {100}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        UaHarness h;
        auto acc = UaHarness::account("alice");
        if (c.instance_id) acc = std::move(acc).with_instance_id("<urn:uuid:1>");
        h.ua.add_account(std::move(acc));
        // Taken from the unique_ptr before the move, which leaves that pointer empty. Reading it
        // at the end of the row relies on the agent keeping the screen alive as long as the
        // harness.
        Refuse* policy = nullptr;
        if (c.screen) {
            auto p = std::make_unique<Refuse>(*c.screen);
            policy = p.get();
            h.ua.screen_with(std::move(p));
        }
        SipRequest r;
        r.method = c.method;
        r.request_uri = c.request_uri;
        r.headers = c.headers;
        r.to = c.to;
        // A Content-Type in the table stands for a body: it moves to the request's own content
        // type and a short text is attached. Only the first header is looked at and the list is
        // then emptied, so such a row can carry no other header.
        if (!r.headers.empty() && r.headers[0].first == "Content-Type") {
            r.content_type = r.headers[0].second;
            r.headers.clear();
            r.body = "hello";
        }
        ASSERT_TRUE(h.from_peer(r).has_value()) << c.name;
        auto sent = h.sent();
        std::vector<std::uint16_t> statuses;
        for (const auto& t : sent) statuses.push_back(status_of(t));
        EXPECT_EQ(statuses, c.statuses) << c.name;
        // The status comparison above does not stop the test when it fails, so the list may be
        // empty here, and back() on an empty vector is undefined.
        if (c.header && !sent.empty()) {
            EXPECT_EQ(header_of(sent.back(), c.header->first), c.header->second) << c.name;
        }
        bool called = false;
        // One IncomingCall anywhere among the events sets the flag and later events cannot clear
        // it.
        for (const auto& e : h.events()) called |= e.is<event::IncomingCall>();
        EXPECT_EQ(called, c.incoming_call) << c.name;
        if (policy) {
            EXPECT_EQ(policy->asked, 1) << c.name;
        }
    }
}

TEST(Dispatch, CancelEndsTheIncomingCall) {
    UaHarness h;
    h.add_account("alice");
    SipRequest invite;
    ASSERT_TRUE(h.from_peer(invite).has_value());
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    const CallHandle call = events[0].get_if<event::IncomingCall>()->call;
    // Takes out what the INVITE has caused so far, its 100 included, so that the statuses
    // collected below come from the CANCEL alone.
    h.sent();
    // Only the method changes. The branch, Call-ID and the rest stay those of the INVITE, and a
    // CANCEL is matched to the request it cancels by them.
    SipRequest cancel = invite;
    cancel.method = "CANCEL";
    ASSERT_TRUE(h.from_peer(cancel).has_value());
    std::vector<std::uint16_t> statuses;
    for (const auto& t : h.sent()) statuses.push_back(status_of(t));
    // Two transactions are answered: 200 goes to the CANCEL itself and 487 to the INVITE it ended.
    EXPECT_EQ(statuses, (std::vector<std::uint16_t>{200, 487}));
    events = h.events();
    ASSERT_EQ(events.size(), 1u);
    auto* ended = events[0].get_if<event::CallEnded>();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->call, call);
    EXPECT_EQ(ended->reason, CallEndReason::Cancelled);
    EXPECT_TRUE(ended->request.has_value());
    // Once the end is reported the handle names no call any more, so asking for its state gives
    // nothing.
    EXPECT_FALSE(h.ua.call_state(call).has_value());
}

// The end of a transaction that no stage tracks is the stack's own housekeeping: when
// time has run out for an answered request, nothing reaches the application, unclaimed
// or otherwise, and nothing is left due.
TEST(Dispatch, TheEndOfAnAnsweredTransactionNeverComesOutUnclaimed) {
    UaHarness h;
    h.add_account("alice", false);
    SipRequest options;
    options.method = "OPTIONS";
    ASSERT_TRUE(h.from_peer(options).has_value());
    EXPECT_EQ(h.statuses(), std::vector<std::uint16_t>{200});
    SipRequest invite;
    ASSERT_TRUE(h.from_peer(invite).has_value());
    auto calls = testing::of<event::IncomingCall>(h.events());
    ASSERT_EQ(calls.size(), 1u);
    // The peer never sends an ACK for this 486, so the INVITE transaction has to end by running
    // out of time.
    ASSERT_TRUE(h.ua.reject(calls[0].call, 486, h.now).has_value());
    // Something must be due at this point; otherwise the last check, that nothing is due, would
    // hold without any timer having run.
    ASSERT_TRUE(h.ua.poll_timeout().has_value());
    // 40 s is past 64 times the default T1, 32 s, which bounds both the kept OPTIONS answer and
    // the wait for the ACK.
    h.run_until(h.now.plus(Duration{40, 0}));
    EXPECT_TRUE(testing::of<event::Unclaimed>(h.events()).empty());
    EXPECT_FALSE(h.ua.poll_timeout().has_value());
}

TEST(Dispatch, GiveUpFailsTheRegistration) {
    UaHarness h;
    const AccountId a = h.add_account("alice");
    h.ua.give_up(a, RegistrationFailure::Unreachable, StatusCode(503), std::nullopt);
    // No account was added under this id, yet an event comes out for it as well: two are expected
    // below, and only the first is compared with the real account.
    h.ua.give_up(AccountId{9}, RegistrationFailure::Rejected, std::nullopt, std::nullopt);
    EXPECT_EQ(h.ua.registration_state(a), RegistrationState::Failed);
    auto events = h.events();
    ASSERT_EQ(events.size(), 2u);
    auto* failed = events[0].get_if<event::RegistrationFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->account, a);
    EXPECT_EQ(failed->status, StatusCode(503));
    // No retry delay was passed in, and none is made up for the event.
    EXPECT_FALSE(failed->retry_in.has_value());
    EXPECT_TRUE(events[1].is<event::RegistrationFailed>());
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

// The endpoint's refusals at its ceiling reach the application with their count;
// the refused INVITE makes no call.
TEST(Dispatch, OverloadReachesTheApplication) {
    EndpointConfig c = testing::UaHarness::config();
    // With room for two dialogs, the first two of the four INVITEs become calls and the last two
    // are refused.
    c.max_dialogs = 2;
    testing::UaHarness h(c);
    h.add_account("alice");
    std::vector<std::uint64_t> overloads;
    int calls = 0;
    for (std::uint8_t i = 0; i < 4; ++i) {
        testing::SipRequest invite;
        invite.call_id = "ceiling-" + std::to_string(i);
        invite.branch = "z9hG4bKceil" + std::to_string(i);
        ASSERT_TRUE(h.from_peer(invite, testing::v4(198, 51, 100, static_cast<std::uint8_t>(30 + i), 5060)).has_value());
        for (const auto& e : h.events()) {
            if (auto* o = e.get_if<event::Overloaded>()) overloads.push_back(o->refused);
            calls += e.is<event::IncomingCall>();
        }
    }
    EXPECT_EQ(calls, 2);
    // The count is a running total: the third INVITE reports 1 and the fourth 2, not 1 each time.
    EXPECT_EQ(overloads, (std::vector<std::uint64_t>{1, 2}));
}

TEST(UaEventNames, DebugNamesFollowTheDeclarationOrder) {
    EXPECT_EQ(debug_name(UaEvent(event::Registering{AccountId{1}})), "Registering");
    EXPECT_EQ(debug_name(UaEvent(event::Overloaded{3})), "Overloaded");
    // The wrapped endpoint event is an Overloaded too, but the name given is that of the outer
    // event.
    EXPECT_EQ(debug_name(UaEvent(event::Unclaimed{Event::Overloaded{1}})), "Unclaimed");
    std::ostringstream os;
    os << AccountId{7};
    EXPECT_EQ(os.str(), "AccountId(7)");
}

}  // namespace
}  // namespace kelvor::ua
