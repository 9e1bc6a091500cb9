// Subscriptions this end makes: the SUBSCRIBE it sends, the NOTIFYs it takes or refuses,
// refresh, retry with back-off, unsubscribing and the ways a subscription ends.
#include <gtest/gtest.h>

#include <set>

#include "call_harness.hpp"
#include "harness.hpp"
#include "kelvor-ua/documents/conference.hpp"
#include "kelvor-ua/documents/dialog_info.hpp"
#include "kelvor-ua/documents/presence.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// An account whose server is the harness's peer, subscribing; the peer plays the notifier.
struct Subscriber {
    // Declared before account: members are initialised in the order of declaration, and the
    // initialiser of account already calls into this harness.
    UaHarness h;
    AccountId account;
    // Shared by the NOTIFYs that notify() builds, so numbers rise within a dialog. A test that
    // moves on to a new dialog may set it back to 1.
    std::uint32_t notify_cseq = 1;
    // Gives each NOTIFY a branch of its own, so that it is a new transaction and not taken for a
    // repeat of the one before.
    int branch = 0;
    std::set<std::string> seen;  // retransmissions are the same bytes again

    // What adding the account sent or raised is thrown away, so a test can claim that nothing was
    // sent or raised.
    explicit Subscriber(Account a = UaHarness::account("alice", false)) : account(h.ua.add_account(std::move(a))) {
        (void)h.sent();
        (void)h.events();
    }

    // A refusal is recorded as a test failure and a default handle is returned, so the test goes
    // on without reading a value that is not there. Tests that expect a refusal call
    // h.ua.subscribe themselves.
    SubscriptionHandle subscribe(const Subscribe& request) {
        auto made = h.ua.subscribe(account, request, h.now);
        EXPECT_TRUE(made.has_value());
        return made.value_or(SubscriptionHandle{});
    }
    SubscriptionHandle subscribe(std::string_view package = "dialog") {
        return subscribe(Subscribe(uri("sip:bob@example.org"), package));
    }
    // The SUBSCRIBEs sent since the last look.
    std::vector<std::string> subscribes() {
        std::vector<std::string> out;
        // Taking the sent messages empties the harness's list, and what is not a SUBSCRIBE is
        // dropped here. A test that also wants the responses has to read them first.
        for (auto& r : requests_in(h.sent(), "SUBSCRIBE"))
            if (seen.insert(r).second) out.push_back(std::move(r));
        return out;
    }
    std::string one_subscribe() {
        auto s = subscribes();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? std::string{} : s.back();
    }
    // The To tag is "n1", the same as the default notifier of notify(), so the answer and the
    // NOTIFYs that follow belong to one dialog.
    void answer(const std::string& request, std::uint16_t status,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        EXPECT_TRUE(h.from_peer(answer_to(request, status, "n1", headers)).has_value());
    }
    // A NOTIFY for the SUBSCRIBE, from the notifier whose tag is given; answered with the
    // status the agent sends back.
    std::uint16_t notify(const std::string& subscribe, std::string_view state,
                         const std::vector<std::pair<std::string, std::string>>& headers = {{"Event", "dialog"}},
                         std::string_view notifier = "n1") {
        SipRequest r;
        r.method = "NOTIFY";
        r.request_uri = "sip:alice@192.0.2.10";
        // The From tag stands for the notifier. The same Call-ID with another tag here is how the
        // tests make a second notifier appear.
        r.from = "<sip:bob@example.org>;tag=" + std::string(notifier);
        // The roles turn round: the subscriber's From, with its tag, becomes the To of the NOTIFY,
        // and together with the Call-ID it ties the NOTIFY to its SUBSCRIBE.
        r.to = *field_of(subscribe, "From");
        r.call_id = *field_of(subscribe, "Call-ID");
        r.cseq = notify_cseq++;
        r.branch = "z9hG4bKnotify" + std::to_string(++branch);
        r.headers = headers;
        r.headers.emplace_back("Contact", "<sip:bob@198.51.100.7>");
        // An empty state leaves the header out altogether. A caller that puts its own
        // Subscription-State among the headers and also gives a state sends two.
        if (!state.empty()) r.header("Subscription-State", std::string(state));
        EXPECT_TRUE(h.from_peer(r).has_value());
        // This empties the list of sent messages, so a SUBSCRIBE the agent sends while it handles
        // the NOTIFY is lost to subscribes(). A test that wants to see one feeds its NOTIFY
        // through from_peer itself.
        auto answers = responses_in(h.sent());
        return answers.empty() ? 0 : status_of_text(answers.back());
    }
    static std::uint16_t status_of_text(std::string_view t) {
        // In "SIP/2.0 200 OK" the version and the space take eight characters, so the status is
        // the three from index 8.
        return static_cast<std::uint16_t>(std::stoi(std::string(t.substr(8, 3))));
    }
    // A subscription confirmed by a 200 and an active NOTIFY; its SUBSCRIBE.
    std::pair<SubscriptionHandle, std::string> active(std::string_view state = "active;expires=600") {
        const auto s = subscribe();
        std::string sub = one_subscribe();
        // The 200 comes before the NOTIFY here; the NOTIFY table further down leaves it out and
        // covers the other order.
        answer(sub, 200, {{"Expires", "600"}});
        EXPECT_EQ(notify(sub, state), 200);
        (void)h.events();
        // The first SUBSCRIBE is handed back because notify() copies its From and Call-ID for each
        // later NOTIFY of the dialog.
        return {s, sub};
    }
    // Takes the waiting events and keeps one kind, so the others are gone afterwards. A test that
    // needs several kinds calls h.events() once and picks from the result.
    std::vector<event::SubscriptionEnded> ended() { return of<event::SubscriptionEnded>(h.events()); }
};

// The header names of a request after its request line, in order.
std::vector<std::string> field_names(std::string_view message) {
    std::vector<std::string> out;
    std::string_view head = head_of(message);
    // The first line end closes the request line, so the walk starts behind it and the request
    // line is not reported as a field.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        // A line runs from behind one line end to the next. The last one has none after it and is
        // taken to the end of the head.
        std::string_view line = head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
        out.emplace_back(line.substr(0, line.find(':')));
        at = next;
    }
    return out;
}

// ---- the SUBSCRIBE ------------------------------------------------------------------

TEST(SubscriptionRequest, CarriesItsFieldsInOrder) {
    struct Case {
        std::string_view name;
        bool instance_id;
        std::vector<std::string> want;
    } const cases[] = {
        {"with an instance id, Supported gruu",
         true,
         {"Via", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "Contact", "Event", "Expires", "Supported", "Accept",
          "X-Line", "Content-Length"}},
        {"without one, no Supported",
         false,
         {"Via", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "Contact", "Event", "Expires", "Accept", "X-Line",
          "Content-Length"}},
    };
    for (const auto& c : cases) {
        Account a = UaHarness::account("alice", false);
        // The instance id is the one difference between the two rows, and the Supported field is
        // the one difference in the expected lists.
        if (c.instance_id) a = std::move(a).with_instance_id("<urn:uuid:00000000-0000-0000-0000-000000000001>");
        Subscriber t(std::move(a));
        Subscribe req = Subscribe(uri("sip:bob@example.org"), "dialog").accept("application/dialog-info+xml");
        req.expires = Duration{1200, 0};
        // A header whose name is not valid is left out and the request still goes, so X-Line alone
        // appears in the expected order. A bad value is handled otherwise: the next test expects
        // the whole call to be refused.
        req.headers = {{"X-Line", "7"}, {"bad name", "dropped"}, {"", "dropped too"}};
        t.subscribe(req);
        const std::string sub = t.one_subscribe();
        // The full list is compared, so a field that is absent, added, repeated or moved fails
        // here.
        EXPECT_EQ(field_names(sub), c.want) << c.name;
        EXPECT_EQ(request_line(sub), "SUBSCRIBE sip:bob@example.org SIP/2.0") << c.name;
        EXPECT_EQ(field_of(sub, "To"), "<sip:bob@example.org>") << c.name;
        EXPECT_EQ(field_of(sub, "CSeq"), "1 SUBSCRIBE") << c.name;
        EXPECT_EQ(field_of(sub, "Event"), "dialog") << c.name;
        EXPECT_EQ(field_of(sub, "Expires"), "1200") << c.name;
        EXPECT_EQ(field_of(sub, "Accept"), "application/dialog-info+xml") << c.name;
        EXPECT_EQ(field_of(sub, "Max-Forwards"), "70") << c.name;
        EXPECT_EQ(tag_of(*field_of(sub, "From")).size(), 32u) << c.name;
        EXPECT_EQ(field_of(sub, "Call-ID")->size(), 32u) << c.name;
        if (c.instance_id) {
            EXPECT_EQ(field_of(sub, "Supported"), "gruu");
        }
        auto events = t.h.events();
        // The handle is read from the event and not from the return value, which shows that the
        // event names a subscription the agent can look up.
        ASSERT_EQ(of<event::Subscribing>(events).size(), 1u) << c.name;
        EXPECT_EQ(t.h.ua.subscription_state(of<event::Subscribing>(events)[0].subscription),
                  SubscriptionState::Requesting);
    }
}

TEST(SubscriptionRequest, RefusedOrEndedBeforeAnythingIsSent) {
    // Values that would split the request apart are refused, whatever field they are in.
    struct Case {
        std::string_view name;
        Subscribe request;
    };
    std::vector<Case> cases;
    // The third value is given its length because it holds a zero byte: built from the bare
    // literal it would end at "a" and be an acceptable value. Three values in three places make
    // nine cases.
    for (std::string_view bad : {std::string_view("a\r\nVia: x"), std::string_view("a\nb"), std::string_view("a\0b", 3)}) {
        Subscribe in_header(uri("sip:bob@example.org"), "dialog");
        in_header.headers = {{"X-Note", std::string(bad)}};
        cases.push_back({"an application field", in_header});
        cases.push_back({"the Accept text", Subscribe(uri("sip:bob@example.org"), "dialog").accept(bad)});
        cases.push_back({"the package", Subscribe(uri("sip:bob@example.org"), bad)});
    }
    for (const auto& c : cases) {
        // A new subscriber for each case, so that the two emptiness checks below speak of this one
        // refused call.
        Subscriber t;
        auto made = t.h.ua.subscribe(t.account, c.request, t.h.now);
        ASSERT_FALSE(made.has_value()) << c.name;
        EXPECT_TRUE(made.error().is<UaError::Header>()) << c.name;
        EXPECT_TRUE(t.h.sent().empty()) << c.name;
        EXPECT_TRUE(t.h.events().empty()) << c.name;
    }
    {
        Subscriber t;
        // The harness has one account, and 99 is not its id. The refusal comes back as the result,
        // without an event.
        auto made = t.h.ua.subscribe(AccountId{99}, Subscribe(uri("sip:bob@example.org"), "dialog"), t.h.now);
        ASSERT_FALSE(made.has_value());
        EXPECT_TRUE(made.error().is<UaError::NoSuchAccount>());
        EXPECT_TRUE(t.h.events().empty());
    }
    {
        // No located server and no destination: it ends at once, unsent.
        Account a = UaHarness::account("alice", false);
        a.located = false;
        Subscriber t(std::move(a));
        // The call itself succeeds and gives a handle; the failure is told by an event. A caller
        // therefore cannot take a good result to mean that a request went out.
        const auto s = t.subscribe();
        EXPECT_TRUE(t.subscribes().empty());
        auto ended = t.ended();
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].subscription, s);
        EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unreachable);
        // No status, because no response was received: nothing was sent that could be answered.
        EXPECT_FALSE(ended[0].status.has_value());
        // The handle is forgotten at once and no retry is kept for it.
        EXPECT_FALSE(t.h.ua.subscription_state(s).has_value());
    }
}

// ---- NOTIFY -----------------------------------------------------------------------------

TEST(SubscriptionNotify, EachNotifyGetsItsAnswerAndMove) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view name;
        Fields fields;
        // notify() adds this after the case's own fields. An empty one gives the row without
        // Subscription-State, and the last row gets its second one this way.
        std::string_view state;
        // A trouble with Event gives 489: absent, of another package, or given twice even when
        // both agree. A trouble with Subscription-State gives 400.
        std::uint16_t status;
        std::optional<SubscriptionState> moved_to;  // Subscribed raised with it
    } const cases[] = {
        {"active before the 200 opens the dialog", {{"Event", "dialog"}}, "active;expires=600", 200,
         SubscriptionState::Active},
        {"Pending in capitals", {{"Event", "dialog"}}, "Pending", 200, SubscriptionState::Pending},
        {"an unregistered state counts as active", {{"Event", "dialog"}}, "frozen", 200, SubscriptionState::Active},
        {"two Event fields", {{"Event", "dialog"}, {"Event", "dialog"}}, "active", 489, std::nullopt},
        {"another package", {{"Event", "presence"}}, "active", 489, std::nullopt},
        {"no Event", {}, "active", 489, std::nullopt},
        {"no Subscription-State", {{"Event", "dialog"}}, "", 400, std::nullopt},
        {"two Subscription-State fields", {{"Event", "dialog"}, {"Subscription-State", "active"}}, "active", 400,
         std::nullopt},
    };
    for (const auto& c : cases) {
        Subscriber t;
        const auto s = t.subscribe();
        // Reading the SUBSCRIBE and then dropping the events leaves nothing behind, which the
        // check for no events in the refused rows relies on.
        const std::string sub = t.one_subscribe();
        (void)t.h.events();
        // The SUBSCRIBE has not been answered at this point, so the state that follows rests on
        // the NOTIFY alone.
        EXPECT_EQ(t.notify(sub, c.state, c.fields), c.status) << c.name;
        auto events = t.h.events();
        auto moved = of<event::Subscribed>(events);
        // A NOTIFY that is taken raises Subscribed, when the state moves, and Notified beside it.
        if (c.moved_to) {
            ASSERT_EQ(moved.size(), 1u) << c.name;
            EXPECT_EQ(moved[0].state, *c.moved_to) << c.name;
            EXPECT_EQ(t.h.ua.subscription_state(s), *c.moved_to) << c.name;
            EXPECT_EQ(of<event::Notified>(events).size(), 1u) << c.name;
        } else {
            // A refused NOTIFY leaves no trace: no event, and the subscription still waits in
            // Requesting for a proper one.
            EXPECT_TRUE(events.empty()) << c.name;
            EXPECT_EQ(t.h.ua.subscription_state(s), SubscriptionState::Requesting) << c.name;
        }
    }
}

TEST(SubscriptionNotify, LaterNotifiesFollowTheDialogAndStrangersAreRefused) {
    Subscriber t;
    auto [s, sub] = t.active();
    // The same state again moves nothing; pending then does.
    EXPECT_EQ(t.notify(sub, "active;expires=600"), 200);
    auto again = t.h.events();
    EXPECT_TRUE(of<event::Subscribed>(again).empty());
    // Notified is raised for a NOTIFY that is taken even when the state stays the same, so it can
    // come without Subscribed.
    EXPECT_EQ(of<event::Notified>(again).size(), 1u);
    EXPECT_EQ(t.notify(sub, "pending;expires=600"), 200);
    EXPECT_EQ(of<event::Subscribed>(t.h.events()).size(), 1u);
    // A NOTIFY of a subscription nobody made, with or without a To tag.
    SipRequest stranger;
    stranger.method = "NOTIFY";
    // The tag belongs to no dialog of this agent, so the answer is 481 and the application hears
    // nothing.
    stranger.to = "<sip:alice@example.org>;tag=nobody";
    stranger.header("Event", "dialog").header("Subscription-State", "active");
    ASSERT_TRUE(t.h.from_peer(stranger).has_value());
    EXPECT_EQ(t.h.statuses(), std::vector<std::uint16_t>{481});
    EXPECT_TRUE(t.h.events().empty());
}

TEST(SubscriptionNotify, ASecondNotifierForksOnlyInsideTheWindowAndOnlySoOften) {
    {
        Subscriber t;
        const auto s = t.subscribe();
        const std::string sub = t.one_subscribe();
        ASSERT_EQ(t.notify(sub, "active;expires=600", {{"Event", "dialog"}}, "n1"), 200);
        (void)t.h.events();
        // The window is counted from the SUBSCRIBE. At 31 s the second notifier is still inside
        // it; the two seconds added later make 33 s, past the 32 s limit.
        t.h.advance(Duration{31, 0});
        // The From and Call-ID of the SUBSCRIBE are met again with the tag "n2", so this is a
        // second dialog made by the same request and not a NOTIFY of the first.
        ASSERT_EQ(t.notify(sub, "active;expires=600", {{"Event", "dialog"}}, "n2"), 200);
        auto events = t.h.events();
        auto forked = of<event::SubscriptionForked>(events);
        ASSERT_EQ(forked.size(), 1u);
        EXPECT_EQ(forked[0].subscription, s);
        auto moved = of<event::Subscribed>(events);
        ASSERT_EQ(moved.size(), 1u);
        // Subscribed is raised for the sibling and not for the subscription first made, so an
        // application has to match it through SubscriptionForked.
        EXPECT_EQ(moved[0].subscription, forked[0].sibling);
        EXPECT_EQ(t.h.ua.subscription_state(forked[0].sibling), SubscriptionState::Active);
        // Past 32 s a third notifier is a stranger.
        t.h.advance(Duration{2, 0});
        EXPECT_EQ(t.notify(sub, "active;expires=600", {{"Event", "dialog"}}, "n3"), 481);
        EXPECT_TRUE(of<event::SubscriptionForked>(t.h.events()).empty());
    }
    {
        // A flood of notifiers inside the window makes a bounded number of siblings.
        Subscriber t;
        t.subscribe();
        const std::string sub = t.one_subscribe();
        ASSERT_EQ(t.notify(sub, "active;expires=600", {{"Event", "dialog"}}, "first"), 200);
        std::size_t refused = 0;
        // The clock stands still here, so the window stays open and a 481 can only come from the
        // limit on siblings. The tags f0 to f199 differ from one another and from "first".
        for (int i = 0; i < 200; ++i) {
            if (t.notify(sub, "active;expires=600", {{"Event", "dialog"}}, "f" + std::to_string(i)) == 481) ++refused;
        }
        EXPECT_EQ(of<event::SubscriptionForked>(t.h.events()).size(), subscription::kMaxForks);
        // The notifier called "first" opened the subscription's own dialog and does not count as a
        // sibling, so exactly kMaxForks of the 200 get through.
        EXPECT_EQ(refused, 200 - subscription::kMaxForks);
    }
}

// ---- NOTIFY bodies --------------------------------------------------------------------

std::string lamp(std::uint32_t version, std::string_view phase) {
    // The version and the phase alone vary. The dialog id stays "d1", so a later document speaks
    // of the same dialog, and state="full" means that it needs no earlier one.
    return "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
           std::to_string(version) + "\" state=\"full\" entity=\"sip:bob@example.org\"><dialog id=\"d1\"><state>" +
           std::string(phase) + "</state></dialog></dialog-info>";
}
const std::string kPidf =
    "<?xml version='1.0'?><presence xmlns='urn:ietf:params:xml:ns:pidf' entity='sip:bob@example.org'>"
    "<tuple id='t1'><status><basic>open</basic></status></tuple></presence>";
const std::string kSummary = "Messages-Waiting: yes\r\nMessage-Account: sip:vm@example.org\r\nVoice-Message: 2/8 (1/0)\r\n";

TEST(SubscriptionNotify, TheBodyGoesToTheDocumentOfItsType) {
    {
        // Busy lamp: a newer document moves the lamp and rides on Notified; an older one does not.
        Subscriber t;
        const auto s = t.subscribe();
        const std::string sub = t.one_subscribe();
        // No pointer until a dialog-info document has been read for this subscription.
        EXPECT_EQ(t.h.ua.dialog_info(s), nullptr);
        // This NOTIFY names the type but has no body, and it is still answered with 200.
        ASSERT_EQ(t.notify(sub, "active;expires=600",
                           {{"Event", "dialog"}, {"Content-Type", "application/dialog-info+xml"}}, "n1"),
                  200);
        (void)t.h.events();
        SipRequest r;
        auto send = [&](std::uint32_t version, std::string_view phase) {
            r.method = "NOTIFY";
            r.request_uri = "sip:alice@192.0.2.10";
            r.from = "<sip:bob@example.org>;tag=n1";
            r.to = *field_of(sub, "From");
            r.call_id = *field_of(sub, "Call-ID");
            // The CSeq goes up while the document version later goes down from 5 to 4. The older
            // document therefore arrives in a NOTIFY that is in order, and its version is what
            // decides.
            r.cseq = t.notify_cseq++;
            r.branch = "z9hG4bKlamp" + std::to_string(version) + std::string(phase);
            r.headers = {{"Event", "dialog"}, {"Subscription-State", "active;expires=600"}};
            r.with_body("application/dialog-info+xml", lamp(version, phase));
            EXPECT_TRUE(t.h.from_peer(r).has_value());
            // An outdated document is no fault of the NOTIFY, so both calls expect 200.
            EXPECT_EQ(t.h.statuses(), std::vector<std::uint16_t>{200});
            auto notified = of<event::Notified>(t.h.events());
            EXPECT_EQ(notified.size(), 1u);
            // The info is set when the document moved the lamp and null when it did not, and the
            // callers test for just that.
            return notified.empty() ? nullptr : notified[0].info;
        };
        EXPECT_NE(send(5, "confirmed"), nullptr);
        ASSERT_NE(t.h.ua.dialog_info(s), nullptr);
        EXPECT_EQ(t.h.ua.dialog_info(s)->phase(), DialogPhase::Confirmed);
        // Version 4 after version 5: the event has no info and the lamp stays at Confirmed instead
        // of going to early.
        EXPECT_EQ(send(4, "early"), nullptr);
        EXPECT_EQ(t.h.ua.dialog_info(s)->phase(), DialogPhase::Confirmed);
    }
    struct Case {
        std::string_view name;
        std::string package, type, body;
        // How many events the body raises. A summary is read on a presence subscription too, so
        // its type is enough; pidf raises PresenceChanged on the presence subscription but not on
        // the dialog one, so there the package counts as well.
        std::size_t waiting, presence;
    } const cases[] = {
        {"a summary on a presence subscription", "presence", "application/simple-message-summary", kSummary, 1, 0},
        {"pidf on a presence subscription", "presence", "application/pidf+xml", kPidf, 0, 1},
        {"pidf on a dialog subscription", "dialog", "application/pidf+xml", kPidf, 0, 0},
        {"a summary that does not read", "message-summary", "application/simple-message-summary", "garbage", 0, 0},
    };
    for (const auto& c : cases) {
        Subscriber t;
        t.subscribe(c.package);
        const std::string sub = t.one_subscribe();
        SipRequest r;
        r.method = "NOTIFY";
        r.request_uri = "sip:alice@192.0.2.10";
        r.from = "<sip:bob@example.org>;tag=n1";
        r.to = *field_of(sub, "From");
        r.call_id = *field_of(sub, "Call-ID");
        r.headers = {{"Event", c.package}, {"Subscription-State", "active;expires=600"}};
        r.with_body(c.type, c.body);
        ASSERT_TRUE(t.h.from_peer(r).has_value()) << c.name;
        // The body that does not read is also answered with 200 and still raises Notified below:
        // the state was taken although the document was not.
        EXPECT_EQ(t.h.statuses(), std::vector<std::uint16_t>{200}) << c.name;
        auto events = t.h.events();
        auto waiting = of<event::MessagesWaiting>(events);
        EXPECT_EQ(waiting.size(), c.waiting) << c.name;
        if (!waiting.empty()) {
            EXPECT_TRUE(waiting[0].waiting);
            EXPECT_EQ(waiting[0].account, "sip:vm@example.org");
            EXPECT_EQ(std::tie(waiting[0].new_, waiting[0].old, waiting[0].urgent_new, waiting[0].urgent_old),
                      std::make_tuple(2u, 8u, 1u, 0u));
        }
        auto presence = of<event::PresenceChanged>(events);
        EXPECT_EQ(presence.size(), c.presence) << c.name;
        if (!presence.empty()) {
            EXPECT_TRUE(presence[0].presence->is_open());
        }
        EXPECT_EQ(of<event::Notified>(events).size(), 1u) << c.name;
    }
}

TEST(SubscriptionNotify, AConferenceThatEndsIsUnsubscribed) {
    Subscriber t;
    const auto s = t.subscribe("conference");
    const std::string sub = t.one_subscribe();
    auto conference = [&](std::uint32_t version, std::string_view state) {
        SipRequest r;
        r.method = "NOTIFY";
        r.request_uri = "sip:alice@192.0.2.10";
        r.from = "<sip:bob@example.org>;tag=n1";
        r.to = *field_of(sub, "From");
        r.call_id = *field_of(sub, "Call-ID");
        // The document version serves as CSeq too, so the second NOTIFY comes after the first in
        // the dialog.
        r.cseq = version;
        r.branch = "z9hG4bKconf" + std::to_string(version);
        r.headers = {{"Event", "conference"}, {"Subscription-State", "active;expires=600"},
                     {"Contact", "<sip:conf@198.51.100.7>"}};
        r.with_body("application/conference-info+xml",
                    "<conference-info xmlns='urn:ietf:params:xml:ns:conference-info' entity='sip:conf@example.org' "
                    "version='" + std::to_string(version) + "' state='" + std::string(state) + "'/>");
        EXPECT_TRUE(t.h.from_peer(r).has_value());
        // The events are taken but the sent messages are left alone. That matters for the second
        // call, because the SUBSCRIBE that the agent sends in response is read afterwards with
        // one_subscribe().
        return of<event::ConferenceChanged>(t.h.events());
    };
    // Nothing to read until a full document names the conference.
    EXPECT_EQ(t.h.ua.conference(s), nullptr);
    auto first = conference(1, "full");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].update, ConferenceUpdate::Applied);
    const Conference* read = t.h.ua.conference(s);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->entity(), "sip:conf@example.org");
    EXPECT_EQ(read->version(), 1u);
    auto ended = conference(2, "deleted");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].update, ConferenceUpdate::Ended);
    // The test has not called unsubscribe: the "deleted" document alone made the agent send a
    // SUBSCRIBE with Expires 0.
    const std::string bye = t.one_subscribe();
    EXPECT_EQ(field_of(bye, "Expires"), "0");
    // Sending the unsubscribe does not end the subscription. It is still Active here because the
    // notifier has neither answered nor sent a terminating NOTIFY.
    EXPECT_EQ(t.h.ua.subscription_state(s), SubscriptionState::Active);
}

TEST(SubscriptionNotify, AnUnaskedSummaryIsTakenOnlyFromTheAccountsServer) {
    struct Case {
        std::string_view name;
        bool enabled;
        SocketAddr from;
        // A parameter such as id=1 does not get in the way of the package name. Two Event fields
        // are refused although the first would do.
        std::vector<std::pair<std::string, std::string>> events;
        std::string type;
        std::uint16_t status;
        // Kept apart from the status: with a text/plain body the NOTIFY is accepted with 200, but
        // there is no summary to raise.
        bool raised;
    } const cases[] = {
        {"from the server", true, UaHarness::peer(), {{"Event", "message-summary"}},
         "application/simple-message-summary", 200, true},
        {"another port of the server", true, v4(198, 51, 100, 7, 5999), {{"Event", "message-summary;id=1"}},
         "application/simple-message-summary", 200, true},
        {"another body type", true, UaHarness::peer(), {{"Event", "message-summary"}}, "text/plain", 200, false},
        {"from another address", true, v4(203, 0, 113, 9, 5060), {{"Event", "message-summary"}},
         "application/simple-message-summary", 481, false},
        {"the option off", false, UaHarness::peer(), {{"Event", "message-summary"}},
         "application/simple-message-summary", 481, false},
        {"two Event fields", true, UaHarness::peer(), {{"Event", "message-summary;id=1"}, {"Event", "dialog"}},
         "application/simple-message-summary", 481, false},
        {"another package", true, UaHarness::peer(), {{"Event", "presence"}}, "application/simple-message-summary",
         481, false},
    };
    for (const auto& c : cases) {
        Account a = UaHarness::account("alice", false);
        // The option belongs to the account; when it is off, the same NOTIFY from the server is
        // answered like one for a subscription that nobody made.
        a.unsolicited_mwi = c.enabled;
        Subscriber t(std::move(a));
        SipRequest r;
        r.method = "NOTIFY";
        r.request_uri = "sip:alice@192.0.2.10";
        // There is no tag and no subscription was made, so no dialog can match and only the rule
        // for unasked summaries can let this NOTIFY in.
        r.to = "<sip:alice@example.org>";
        r.headers = c.events;
        r.header("Subscription-State", "active");
        r.with_body(c.type, kSummary);
        ASSERT_TRUE(t.h.from_peer(r, c.from).has_value()) << c.name;
        EXPECT_EQ(t.h.statuses(), std::vector<std::uint16_t>{c.status}) << c.name;
        auto unasked = of<event::MessagesWaitingUnasked>(t.h.events());
        ASSERT_EQ(unasked.size(), c.raised ? 1u : 0u) << c.name;
        if (c.raised) {
            EXPECT_EQ(unasked[0].account, t.account);
            EXPECT_EQ(unasked[0].new_, 2u);
            EXPECT_EQ(unasked[0].old, 8u);
        }
    }
}

// ---- refresh ------------------------------------------------------------------------

TEST(SubscriptionRefresh, FallsDueByTheGrantAndGoesInTheDialog) {
    struct Case {
        std::string state;
        // The rows agree with a refresh that comes 15 percent early, but at least 30 s and at most
        // half the grant. 3,600 less 540 is 3,060; 300 less 45 is 255; 100 less 30 is 70; 20 less
        // 10 is 10.
        std::uint64_t expires, refresh_in;
    } const cases[] = {
        {"active;expires=3600", 3600, 3060}, {"active;expires=300", 300, 255}, {"active;expires=100", 100, 70},
        {"active;expires=60", 60, 30},       {"active;expires=20", 20, 10},    {"active;expires=1", 1, 1},
        // Zero or no number: the asked 3,600 s.
        {"active;expires=0", 3600, 3060},    {"active", 3600, 3060},
    };
    for (const auto& c : cases) {
        Subscriber t;
        t.subscribe();
        const std::string sub = t.one_subscribe();
        // The 200 carries no Expires, so the granted time has to come from the NOTIFY or, where
        // that gives none, from what was asked.
        t.answer(sub, 200);
        ASSERT_EQ(t.notify(sub, c.state), 200) << c.state;
        auto moved = of<event::Subscribed>(t.h.events());
        ASSERT_EQ(moved.size(), 1u) << c.state;
        EXPECT_EQ(moved[0].expires, (Duration{c.expires, 0})) << c.state;
        EXPECT_EQ(moved[0].refresh_in, (Duration{c.refresh_in, 0})) << c.state;
        // A grant of 1 s lapses at the instant its refresh falls due, and lapsing comes first.
        if (c.refresh_in == c.expires) continue;
        // Worked out before the clock moves, so that the two steps meet the exact instant: nothing
        // one second before it, one SUBSCRIBE at it.
        const Instant due = t.h.now.plus(Duration{c.refresh_in, 0});
        t.h.run_until(t.h.now.plus(Duration{c.refresh_in - 1, 0}));
        EXPECT_TRUE(t.subscribes().empty()) << c.state << ": before the refresh time";
        t.h.run_until(due);
        auto refresh = t.subscribes();
        ASSERT_EQ(refresh.size(), 1u) << c.state;
        // The refresh goes to the Contact the notifier gave and not to the address first
        // subscribed to; one sent there would be outside the dialog's route.
        EXPECT_EQ(request_line(refresh[0]), "SUBSCRIBE sip:bob@198.51.100.7 SIP/2.0") << c.state;
        EXPECT_EQ(field_of(refresh[0], "CSeq"), "2 SUBSCRIBE") << c.state;
        // The refresh asks for the full 3,600 s again, even where the notifier granted less.
        EXPECT_EQ(field_of(refresh[0], "Expires"), "3600") << c.state;
        // The notifier's tag and the CSeq of 2 show a request within the dialog; a new
        // subscription would have no tag and start from 1.
        EXPECT_EQ(tag_of(*field_of(refresh[0], "To")), "n1") << c.state;
    }
}

// ---- endings and retries ------------------------------------------------------------

TEST(SubscriptionEnding, ATerminatingNotifyEndsOrRetriesByItsReason) {
    struct Case {
        std::string state;
        // Reasons are compared without regard to case, as "Rejected" shows. An unknown reason and
        // an absent one both give Unstated and wait 30 to 60 s like giveup.
        SubscriptionEnd reason;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> retry_in;  // none: ended for good
    } const cases[] = {
        {"terminated;reason=deactivated", SubscriptionEnd::Deactivated, std::pair{0, 0}},
        {"terminated;reason=deactivated;retry-after=20", SubscriptionEnd::Deactivated, std::pair{20, 20}},
        {"terminated;reason=timeout", SubscriptionEnd::Timeout, std::pair{0, 0}},
        {"terminated;reason=probation;retry-after=600", SubscriptionEnd::Probation, std::pair{600, 600}},
        {"terminated;reason=probation", SubscriptionEnd::Probation, std::pair{30, 60}},
        {"terminated;reason=giveup", SubscriptionEnd::GaveUp, std::pair{30, 60}},
        {"terminated;reason=frobbed", SubscriptionEnd::Unstated, std::pair{30, 60}},
        {"terminated", SubscriptionEnd::Unstated, std::pair{30, 60}},
        {"terminated;reason=Rejected", SubscriptionEnd::Rejected, std::nullopt},
        {"terminated;reason=noresource", SubscriptionEnd::NoResource, std::nullopt},
        {"terminated;reason=invariant", SubscriptionEnd::Invariant, std::nullopt},
    };
    for (const auto& c : cases) {
        Subscriber t;
        auto [s, sub] = t.active();
        EXPECT_EQ(t.notify(sub, c.state), 200) << c.state;
        auto ended = t.ended();
        ASSERT_EQ(ended.size(), 1u) << c.state;
        EXPECT_EQ(ended[0].reason, c.reason) << c.state;
        // The end came with a NOTIFY, which is a request, so there is no response status to
        // report.
        EXPECT_FALSE(ended[0].status.has_value()) << c.state;
        if (!c.retry_in) {
            EXPECT_FALSE(ended[0].retry_in.has_value()) << c.state;
            EXPECT_FALSE(t.h.ua.subscription_state(s).has_value()) << c.state;
            // Two hours is longer than the waits in this table, so a retry that was wrongly
            // planned would show up as a SUBSCRIBE.
            t.h.run_until(t.h.now.plus(Duration{7200, 0}));
            EXPECT_TRUE(t.subscribes().empty()) << c.state;
            continue;
        }
        ASSERT_TRUE(ended[0].retry_in.has_value()) << c.state;
        // The wait is drawn from a range where the notifier names none, so the test reads the
        // actual one from the event. Rows with equal bounds pin it: retry-after=20 gives exactly
        // 20.
        const std::uint64_t wait = ended[0].retry_in->seconds;
        EXPECT_GE(wait, c.retry_in->first) << c.state;
        EXPECT_LE(wait, c.retry_in->second) << c.state;
        // The handle outlives this kind of end. The application keeps it through the wait and
        // finds it in Requesting when the new SUBSCRIBE goes out.
        EXPECT_EQ(t.h.ua.subscription_state(s), SubscriptionState::Retrying) << c.state;
        // It starts over from scratch: a fresh Call-ID and tag, CSeq 1, no To tag.
        t.h.run_until(t.h.now.plus(Duration{wait, 0}));
        auto again = t.subscribes();
        ASSERT_EQ(again.size(), 1u) << c.state;
        EXPECT_NE(field_of(again[0], "Call-ID"), field_of(sub, "Call-ID")) << c.state;
        EXPECT_NE(tag_of(*field_of(again[0], "From")), tag_of(*field_of(sub, "From"))) << c.state;
        EXPECT_EQ(field_of(again[0], "CSeq"), "1 SUBSCRIBE") << c.state;
        EXPECT_EQ(field_of(again[0], "To"), "<sip:bob@example.org>") << c.state;
        EXPECT_EQ(t.h.ua.subscription_state(s), SubscriptionState::Requesting) << c.state;
    }
}

TEST(SubscriptionEnding, ASecondDeactivationInARowBacksOff) {
    Subscriber t;
    auto [s, sub] = t.active();
    ASSERT_EQ(t.notify(sub, "terminated;reason=deactivated"), 200);
    ASSERT_EQ(t.ended()[0].retry_in, (Duration{0, 0}));
    // A wait of zero still goes through the clock, and a step of less than a second is enough to
    // bring out the new SUBSCRIBE.
    t.h.advance(Duration{0, 1});
    const std::string again = t.one_subscribe();
    // The new SUBSCRIBE has its own Call-ID and so opens a new dialog, in which the notifier's
    // numbering starts again.
    t.notify_cseq = 1;
    // The NOTIFY is built from the second SUBSCRIBE; built from the first, it would speak of a
    // dialog that is over.
    ASSERT_EQ(t.notify(again, "terminated;reason=deactivated"), 200);
    auto ended = t.ended();
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_TRUE(ended[0].retry_in.has_value());
    // This is the range of a second failure, as in the table of the next test. The first
    // deactivation was retried at once, but it still counted.
    EXPECT_GE(ended[0].retry_in->seconds, 60u);
    EXPECT_LE(ended[0].retry_in->seconds, 120u);
}

TEST(SubscriptionEnding, NoNotifyBacksOffFurtherEachTimeUpToTheCap) {
    Subscriber t;
    const auto s = t.subscribe();
    EXPECT_EQ(t.subscribes().size(), 1u);
    // The range doubles from 30 to 60 s up to 480 to 960 s. Doubling again would give 960 to 1,920
    // s, but the cap holds it at 900 to 1,800 s, and the last row shows that it stays there.
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{30, 60},   {60, 120},   {120, 240}, {240, 480},
                                                              {480, 960}, {900, 1800}, {900, 1800}};
    for (std::size_t i = 0; i < std::size(ranges); ++i) {
        // Each round starts with a SUBSCRIBE just sent, and 32 s without a NOTIFY end it. It is
        // sent again during that time, but subscribes() drops the copies.
        t.h.run_until(t.h.now.plus(Duration{32, 0}));
        auto ended = t.ended();
        ASSERT_EQ(ended.size(), 1u) << "failure " << i + 1;
        EXPECT_EQ(ended[0].reason, SubscriptionEnd::NoNotify);
        ASSERT_TRUE(ended[0].retry_in.has_value());
        EXPECT_GE(ended[0].retry_in->seconds, ranges[i].first) << "failure " << i + 1;
        EXPECT_LE(ended[0].retry_in->seconds, ranges[i].second) << "failure " << i + 1;
        EXPECT_EQ(t.h.ua.subscription_state(s), SubscriptionState::Retrying);
        // The whole wait is added and not just its seconds, so the clock reaches the instant of
        // the retry even if the wait has a fraction.
        t.h.run_until(t.h.now.plus(*ended[0].retry_in));
        // Left unanswered: nothing resets the count of failures in a row.
        EXPECT_EQ(t.subscribes().size(), 1u) << "failure " << i + 1;
    }
}

TEST(SubscriptionEnding, FailureAnswersEndRetryOrTryAgainByTheTable) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The same status is weighed differently inside a dialog. A 403 ends an initial subscription
    // for good, but after a refresh the grant is still running and the refresh is simply tried
    // again; 481 and 489 end it there too.
    struct Case {
        std::string_view name;
        bool refresh;  // the answer is to a refresh inside the dialog
        std::uint16_t status;
        Fields fields;
        std::optional<SubscriptionEnd> reason;  // none: silently tried again before it lapses
        // For a row with a reason this is the range of the wait that the event reports. For a
        // silent row it is the time in which the next refresh has to go out.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> retry_in;
    } const cases[] = {
        {"503 with Retry-After to the initial", false, 503, {{"Retry-After", "120"}}, SubscriptionEnd::Unreachable,
         std::pair{120, 120}},
        {"500 to the initial", false, 500, {}, SubscriptionEnd::Unreachable, std::pair{30, 60}},
        {"302 to the initial", false, 302, {{"Contact", "<sip:x@example.org>"}}, SubscriptionEnd::Redirected,
         std::nullopt},
        {"489 to the initial", false, 489, {}, SubscriptionEnd::BadEvent, std::nullopt},
        {"403 to the initial", false, 403, {}, SubscriptionEnd::Refused, std::nullopt},
        {"603 to the initial", false, 603, {}, SubscriptionEnd::Refused, std::nullopt},
        {"481 to a refresh", true, 481, {}, SubscriptionEnd::Refused, std::nullopt},
        {"489 to a refresh", true, 489, {}, SubscriptionEnd::BadEvent, std::nullopt},
        {"501 to a refresh", true, 501, {}, SubscriptionEnd::Unreachable, std::pair{30, 60}},
        {"503 to a refresh", true, 503, {}, std::nullopt, std::pair{30, 60}},
        {"403 to a refresh", true, 403, {}, std::nullopt, std::pair{30, 60}},
        {"302 to a refresh", true, 302, {{"Contact", "<sip:x@example.org>"}}, std::nullopt, std::pair{30, 60}},
    };
    for (const auto& c : cases) {
        Subscriber t;
        SubscriptionHandle s;
        std::string request;
        if (c.refresh) {
            s = t.active("active;expires=3600").first;
            // A grant of 3,600 s is refreshed after 3,060 s, as the refresh table has it. That
            // leaves 540 s, enough for the next try within the grant.
            t.h.run_until(t.h.now.plus(Duration{3060, 0}));
            request = t.one_subscribe();
        } else {
            s = t.subscribe();
            request = t.one_subscribe();
        }
        (void)t.h.events();
        t.answer(request, c.status, c.fields);
        auto ended = t.ended();
        if (!c.reason) {
            // A failed refresh raises no event here and the state stays Active, so the application
            // does not see the trouble while the grant lasts.
            EXPECT_TRUE(ended.empty()) << c.name;
            EXPECT_EQ(t.h.ua.subscription_state(s), SubscriptionState::Active) << c.name;
            // With a range of 30 to 60 s this is 29 s without a SUBSCRIBE, and the 31 s of the
            // next step end at 60 s, by which time one has to have gone out.
            t.h.run_until(t.h.now.plus(Duration{c.retry_in->first - 1, 0}));
            EXPECT_TRUE(t.subscribes().empty()) << c.name;
            t.h.run_until(t.h.now.plus(Duration{c.retry_in->second - c.retry_in->first + 1, 0}));
            auto again = t.subscribes();
            ASSERT_EQ(again.size(), 1u) << c.name;
            EXPECT_EQ(tag_of(*field_of(again[0], "To")), "n1") << c.name << ": still in the dialog";
            continue;
        }
        ASSERT_EQ(ended.size(), 1u) << c.name;
        EXPECT_EQ(ended[0].reason, *c.reason) << c.name;
        EXPECT_EQ(ended[0].status, StatusCode(c.status)) << c.name;
        // The response goes with the event, so the application can read what the status alone does
        // not say, such as the Contact of a 302.
        EXPECT_TRUE(ended[0].response.has_value()) << c.name;
        if (c.retry_in) {
            ASSERT_TRUE(ended[0].retry_in.has_value()) << c.name;
            EXPECT_GE(ended[0].retry_in->seconds, c.retry_in->first) << c.name;
            EXPECT_LE(ended[0].retry_in->seconds, c.retry_in->second) << c.name;
        } else {
            EXPECT_FALSE(ended[0].retry_in.has_value()) << c.name;
            EXPECT_FALSE(t.h.ua.subscription_state(s).has_value()) << c.name;
        }
    }
}

TEST(SubscriptionEnding, LosingTheAccountsFlowStartsItOver) {
    constexpr TransportId kStream{2};
    Account a = UaHarness::account("alice", false);
    a.stream_protocol = TransportProtocol::Tcp;
    a.transport = kStream;
    Subscriber t(std::move(a));
    // The connection is announced before the subscription is made, because the account's requests
    // are to leave over this stream.
    ASSERT_TRUE(t.h.ua.receive(NetworkInput::Bound{kStream, UaHarness::local(), TransportProtocol::Tcp, UaHarness::peer()},
                               t.h.now)
                    .has_value());
    const auto s = t.subscribe();
    const std::string sub = t.one_subscribe();
    // The answer is given as stream bytes, where answer() would hand it to from_peer.
    const std::string ok = answer_to(sub, 200, "n1");
    ASSERT_TRUE(t.h.ua.receive(NetworkInput::Stream{kStream, ok}, t.h.now).has_value());
    ASSERT_EQ(t.notify(sub, "active;expires=600"), 200);
    (void)t.h.events();
    // The subscription was active with most of its 600 s left; the loss of the connection alone
    // ends it, without waiting for the refresh.
    ASSERT_TRUE(t.h.ua.receive(NetworkInput::Closed{kStream}, t.h.now).has_value());
    auto ended = t.ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].subscription, s);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unreachable);
    ASSERT_TRUE(ended[0].retry_in.has_value());
    // The first step of the back-off, the same 30 to 60 s as for other failures that may pass.
    EXPECT_GE(ended[0].retry_in->seconds, 30u);
    EXPECT_LE(ended[0].retry_in->seconds, 60u);
    EXPECT_EQ(t.h.ua.subscription_state(s), SubscriptionState::Retrying);
}

TEST(SubscriptionEnding, A423RaisesTheExpiryOnceAndASecondOneFails) {
    Subscriber t;
    const auto s = t.subscribe();
    // The 423 asks for more than the 3,600 s first requested. The agent repeats the request with
    // 7,200 s and raises no end, so the application does not notice.
    t.answer(t.one_subscribe(), 423, {{"Min-Expires", "7200"}});
    const std::string raised = t.one_subscribe();
    EXPECT_EQ(field_of(raised, "Expires"), "7200");
    EXPECT_TRUE(t.ended().empty());
    // A notifier that raises its minimum again could keep the agent asking for ever, so the second
    // 423 is final: no new SUBSCRIBE, and no wait for a retry.
    t.answer(raised, 423, {{"Min-Expires", "14400"}});
    EXPECT_TRUE(t.subscribes().empty());
    auto ended = t.ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].subscription, s);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Refused);
    EXPECT_EQ(ended[0].status, StatusCode(423));
    EXPECT_FALSE(ended[0].retry_in.has_value());
}

TEST(SubscriptionEnding, AChallengeIsAnsweredWithTheAccountsCredentialsOrEndsIt) {
    const std::string challenge = "Digest realm=\"example.org\", nonce=\"abc\", algorithm=MD5";
    {
        Subscriber t(UaHarness::account("alice", false).with_credentials(Credentials("alice", "secret")));
        const auto s = t.subscribe();
        t.answer(t.one_subscribe(), 401, {{"WWW-Authenticate", challenge}});
        const std::string retried = t.one_subscribe();
        EXPECT_TRUE(field_of(retried, "Authorization").has_value());
        // The answer to the challenge continues the numbering, unlike a start from scratch, which
        // goes back to CSeq 1.
        EXPECT_EQ(field_of(retried, "CSeq"), "2 SUBSCRIBE");
        EXPECT_TRUE(t.ended().empty());
        EXPECT_EQ(t.notify(retried, "active;expires=600"), 200);
        EXPECT_EQ(t.h.ua.subscription_state(s), SubscriptionState::Active);
    }
    {
        // This account has no credentials, so the challenge cannot be answered. The 401 is handed
        // to the application and no second request is tried.
        Subscriber t;
        const auto s = t.subscribe();
        t.answer(t.one_subscribe(), 401, {{"WWW-Authenticate", challenge}});
        auto ended = t.ended();
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].subscription, s);
        EXPECT_EQ(ended[0].reason, SubscriptionEnd::Refused);
        EXPECT_EQ(ended[0].status, StatusCode(401));
        EXPECT_TRUE(ended[0].response.has_value());
    }
}

TEST(SubscriptionEnding, TheGrantLapsesWhenNoRefreshIsAnswered) {
    Subscriber t;
    // With a grant of 100 s the refresh falls due at 70 s, so 30 s are left for tries before the
    // grant lapses.
    const auto s = t.active("active;expires=100").first;
    // The refresh at 70 s, and every retry of it, goes unanswered until the grant is over.
    t.h.run_until(t.h.now.plus(Duration{100, 0}));
    auto ended = t.ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].subscription, s);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Expired);
    // Lapsing is final here: the subscription is dropped, where an initial SUBSCRIBE that brings
    // no NOTIFY is put in Retrying.
    EXPECT_FALSE(t.h.ua.subscription_state(s).has_value());
}

// ---- unsubscribing ------------------------------------------------------------------

// A network change leaves a subscription's last NOTIFY proving nothing: the recovery starts
// it again as a new subscription (fresh Call-ID and tag) beside the re-REGISTER, and one
// being taken down ends instead of coming back.
TEST(SubscriptionRecovery, ANetworkChangeStartsLiveSubscriptionsAgainAndEndsLeavingOnes) {
    Subscriber t;
    // Two subscriptions of one account with different Call-IDs, one to be kept and one to be on
    // its way out when the network changes.
    const auto [kept, first] = t.active();
    const auto [leaving, second] = t.active();
    ASSERT_TRUE(t.h.ua.unsubscribe(leaving, t.h.now).has_value());
    // Taking the unsubscribe out now leaves the later subscribes() with what the recovery itself
    // sends.
    const std::string bye = t.one_subscribe();
    EXPECT_EQ(field_of(bye, "Expires"), "0");
    (void)t.h.events();

    lifecycle::Network before;
    before.with_interface("eth0");
    before.link = 1;
    before.address = IpAddr::v4(192, 0, 2, 10);
    lifecycle::Network after = before;
    // The link is the one thing that differs; interface and address are the same. That is already
    // enough for the recovery to register again.
    after.link = 2;
    ASSERT_EQ(t.h.ua.network_changed(before, after, t.h.now), lifecycle::RecoveryKind::Reregister);

    const auto again = t.subscribes();
    ASSERT_EQ(again.size(), 1u) << "only the kept subscription starts again";
    EXPECT_NE(field_of(again[0], "Call-ID"), field_of(first, "Call-ID"));
    EXPECT_NE(field_of(again[0], "From"), field_of(first, "From"));
    EXPECT_EQ(field_of(again[0], "To")->find("tag="), std::string::npos) << "outside the old dialog";
    EXPECT_EQ(t.h.ua.subscription_state(kept), SubscriptionState::Requesting);
    // The events are taken once and then filtered. The one end among them belongs to the leaving
    // subscription, so the kept one starts over without being reported as ended.
    const auto events = t.h.events();
    const auto ended = of<event::SubscriptionEnded>(events);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].subscription, leaving);
    // The reason is the one the application asked for, and not a failure, although the notifier
    // had not confirmed it.
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unsubscribed);
    EXPECT_FALSE(t.h.ua.subscription_state(leaving).has_value());

    // The notifier takes the new subscription and the lamp is live again.
    t.answer(again[0], 200, {{"Expires", "600"}});
    EXPECT_EQ(t.notify(again[0], "active;expires=600"), 200);
    EXPECT_EQ(t.h.ua.subscription_state(kept), SubscriptionState::Active);
}

TEST(SubscriptionUnsubscribe, EndsOnceAndNeverSubscribesAgain) {
    // What the notifier does once the unsubscribe has been sent. The five ways have to lead to the
    // same single end.
    enum class After { TerminatedRejected, NoNotify, ActiveNotify, Refused, Timeout };
    struct Case {
        std::string_view name;
        After after;
    } const cases[] = {
        {"the terminating NOTIFY ends it whatever its reason", After::TerminatedRejected},
        {"no NOTIFY after the 200", After::NoNotify},
        {"a NOTIFY that still says active", After::ActiveNotify},
        {"the unsubscribe refused", After::Refused},
        {"the unsubscribe unanswered", After::Timeout},
    };
    for (const auto& c : cases) {
        Subscriber t;
        auto [s, sub] = t.active();
        ASSERT_TRUE(t.h.ua.unsubscribe(s, t.h.now).has_value()) << c.name;
        const std::string bye = t.one_subscribe();
        EXPECT_EQ(field_of(bye, "Expires"), "0") << c.name;
        EXPECT_EQ(tag_of(*field_of(bye, "To")), "n1") << c.name;
        switch (c.after) {
            case After::TerminatedRejected:
                t.answer(bye, 200, {{"Expires", "0"}});
                // Outside an unsubscribe this reason would be reported as Rejected; here the end
                // is reported as Unsubscribed.
                EXPECT_EQ(t.notify(sub, "terminated;reason=rejected"), 200) << c.name;
                break;
            case After::NoNotify: t.answer(bye, 200, {{"Expires", "0"}}); break;
            case After::ActiveNotify:
                t.answer(bye, 200, {{"Expires", "0"}});
                EXPECT_EQ(t.notify(sub, "active;expires=600"), 200) << c.name;
                break;
            // A 500 to an initial SUBSCRIBE is retried after a wait. To an unsubscribe it has to
            // end the matter, as a retry would bring back what the application gave up.
            case After::Refused: t.answer(bye, 500); break;
            case After::Timeout: break;
        }
        // Two hours go past the 600 s grant and the longest back-off of 1,800 s, so a refresh or a
        // retry still pending would have fired by now.
        t.h.run_until(t.h.now.plus(Duration{7200, 0}));
        auto ended = t.ended();
        // Exactly one end, also where both an answer and a NOTIFY arrive and each could have
        // raised it.
        ASSERT_EQ(ended.size(), 1u) << c.name;
        EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unsubscribed) << c.name;
        EXPECT_FALSE(ended[0].retry_in.has_value()) << c.name;
        EXPECT_FALSE(t.h.ua.subscription_state(s).has_value()) << c.name;
        EXPECT_TRUE(t.subscribes().empty()) << c.name << ": subscribed again";
    }
    {
        // Without a dialog yet it ends at once and sends nothing.
        Subscriber t;
        // Neither a 200 nor a NOTIFY has come, so no notifier's tag is known and there is no
        // dialog to send an unsubscribe in.
        const auto s = t.subscribe();
        (void)t.one_subscribe();
        (void)t.h.events();
        ASSERT_TRUE(t.h.ua.unsubscribe(s, t.h.now).has_value());
        EXPECT_TRUE(t.subscribes().empty());
        auto ended = t.ended();
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unsubscribed);
        // The first call removed the subscription, so the same handle is now unknown and a
        // repeated call is an error and not a quiet success.
        auto again = t.h.ua.unsubscribe(s, t.h.now);
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().is<UaError::NoSuchSubscription>());
    }
}

}  // namespace
}  // namespace kelvor::ua
