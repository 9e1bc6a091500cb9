// Presence publication: the PUBLISH requests a state goes out in, the entity tag that
// ties them together, and what each answer does.
#include <gtest/gtest.h>

#include <set>

#include "call_harness.hpp"
#include "harness.hpp"
#include "kelvor-ua/documents/presence.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A presence of one open tuple with that id, and the document it is written as.
Presence state(std::string_view id) {
    // The tuple's id is what tells two states apart, so a test can see from a body which change
    // was sent.
    Presence p("sip:alice@example.org");
    p.tuples.emplace_back(std::string(id), Basic::Open);
    return p;
}
// The expected body comes from the same writer, so these tests check which state was sent and
// leave the XML itself to the writer's own tests.
std::string xml(std::string_view id) { return state(id).to_xml().value(); }

// Drives one account through the harness. Declared order matters: h is built before account, whose
// initializer already uses h.ua.
struct Publisher {
    UaHarness h;
    AccountId account;
    std::set<std::string> seen;

    // Takes and drops whatever adding the account left in the queues, so the first look in a test
    // shows what publishing caused.
    explicit Publisher(Account a = UaHarness::account("alice", false)) : account(h.ua.add_account(std::move(a))) {
        (void)h.sent();
        (void)h.events();
    }
    PublicationHandle publish(std::string_view id) { return publish(state(id)); }
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. On failure an empty handle comes back and the test goes on.
    PublicationHandle publish(const Presence& presence) {
        auto made = h.ua.publish_presence(account, presence, h.now);
        EXPECT_TRUE(made.has_value());
        return made.value_or(PublicationHandle{});
    }
    // The new PUBLISHes since the last look (retransmissions left out).
    std::vector<std::string> publishes() {
        // A retransmission has the same bytes as the first sending, so the set of full message
        // texts filters it out; insert reports true just for a text not met before. A refresh or a
        // changed state differs in its text and is kept.
        std::vector<std::string> out;
        for (auto& r : requests_in(h.sent(), "PUBLISH"))
            if (seen.insert(r).second) out.push_back(std::move(r));
        return out;
    }
    // For steps where exactly one new PUBLISH is due. If none went out the check fails and an
    // empty string is returned, which avoids reading the back of an empty list.
    std::string one() {
        auto p = publishes();
        EXPECT_EQ(p.size(), 1u);
        return p.empty() ? std::string{} : p.back();
    }
    void answer(const std::string& request, std::uint16_t status, const Fields& fields) {
        EXPECT_TRUE(h.from_peer(answer_to(request, status, "", fields)).has_value());
    }
    // Takes the waiting events, so each call reports what happened since the one before.
    std::vector<PublishEvent> reported() {
        std::vector<PublishEvent> out;
        for (const auto& e : of<event::Publication>(h.events())) out.push_back(e.event);
        return out;
    }
};

// Events are compared as a whole, so the failure reason and status must also hold what a
// successful event carries, although they mean nothing here. Both times are whole seconds, with
// the nanoseconds zero.
PublishEvent published(std::string etag, std::uint64_t expires, std::uint64_t refresh_in) {
    return {PublishEvent::Kind::Published, std::move(etag), Duration{expires, 0}, Duration{refresh_in, 0},
            PublishFailure::Refused, std::nullopt};
}
// The status is left empty when the server did not refuse, as when a 200 came without a usable
// entity tag.
PublishEvent failed(PublishFailure reason, std::optional<std::uint16_t> status) {
    std::optional<StatusCode> code;
    if (status) code = StatusCode(*status);
    return {PublishEvent::Kind::Failed, {}, {}, {}, reason, code};
}

// Two changes made while the first request is unanswered return the same handle and send nothing.
// The 200 then releases "three", and "two" never goes out.
TEST(PresencePublication, ChangesWaitBehindTheRequestInFlightAndOnlyTheNewestGoes) {
    Publisher p;
    const auto h = p.publish("one");
    const std::string initial = p.one();
    EXPECT_EQ(request_line(initial), "PUBLISH sip:alice@example.org SIP/2.0");
    EXPECT_EQ(field_of(initial, "To"), "<sip:alice@example.org>");
    EXPECT_EQ(field_of(initial, "Event"), "presence");
    EXPECT_EQ(field_of(initial, "Expires"), "3600");
    // An initial request has no tag to name; its absence is how the server tells it from a modify.
    EXPECT_FALSE(field_of(initial, "SIP-If-Match").has_value());
    EXPECT_EQ(field_of(initial, "Content-Type"), "application/pidf+xml");
    EXPECT_EQ(body_of(initial), xml("one"));
    EXPECT_EQ(p.publish("two"), h);
    EXPECT_EQ(p.publish("three"), h);
    EXPECT_TRUE(p.publishes().empty());
    p.answer(initial, 200, {{"SIP-ETag", "e1"}, {"Expires", "600"}});
    // 510 is 85 percent of the 600 seconds granted.
    EXPECT_EQ(p.reported(), std::vector<PublishEvent>{published("e1", 600, 510)});
    const std::string modify = p.one();
    // The tag from the 200 ties the change to the state the server already holds.
    EXPECT_EQ(field_of(modify, "SIP-If-Match"), "e1");
    EXPECT_EQ(body_of(modify), xml("three"));
    EXPECT_EQ(p.h.ua.presence_publication(p.account), h);
}

TEST(PresencePublication, TheGrantSetsTheRefreshAndTheLapse) {
    // The first two rows grant less than the 3600 asked for. Without an Expires in the answer the
    // requested time stands, and its refresh is due after 3060. A grant of 40 is refreshed at half
    // its time, 20, and not at 85 percent.
    struct Case {
        std::optional<std::string> expires;
        std::uint64_t granted, refresh_in;
    } const cases[] = {{"600", 600, 510}, {"40", 40, 20}, {std::nullopt, 3600, 3060}};
    for (const auto& c : cases) {
        Publisher p;
        p.publish("t");
        Fields fields{{"SIP-ETag", "tag-1"}};
        if (c.expires) fields.emplace_back("Expires", *c.expires);
        p.answer(p.one(), 200, fields);
        EXPECT_EQ(p.reported(), std::vector<PublishEvent>{published("tag-1", c.granted, c.refresh_in)});
        // One second before the refresh is due nothing may go out; the next step moves that last
        // second.
        p.h.run_until(p.h.now.plus(Duration{c.refresh_in - 1, 0}));
        EXPECT_TRUE(p.publishes().empty()) << c.granted;
        p.h.run_until(p.h.now.plus(Duration{1, 0}));
        const std::string refresh = p.one();
        EXPECT_EQ(field_of(refresh, "SIP-If-Match"), "tag-1");
        // A refresh has no body: the state is unchanged and the tag alone names it.
        EXPECT_EQ(body_of(refresh), "");
        // Unanswered, the state lapses at the end of the grant.
        p.h.run_until(p.h.now.plus(Duration{c.granted - c.refresh_in, 0}));
        // Searched instead of compared whole, because the unanswered refresh may report events of
        // its own before the lapse. With 600 granted and the refresh at 510, the lapse is 90
        // seconds later.
        auto events = p.reported();
        ASSERT_FALSE(events.empty()) << c.granted;
        EXPECT_TRUE(std::find(events.begin(), events.end(), PublishEvent{PublishEvent::Kind::Expired}) != events.end())
            << c.granted;
    }
}

TEST(PresencePublication, EachRefusalReportsAndRecoversByItsStatus) {
    // A row without resent_expires expects no further request. The others expect the state to go
    // again at once and without an event, either with the tag kept, as after a 423 whose floor is
    // above the 3600 asked, or without it, as after a 412. A floor of 1800 gives no reason to ask
    // for longer, so it is reported as a failure.
    struct Case {
        std::string_view name;
        std::uint16_t status;
        Fields fields;
        std::vector<PublishEvent> events;
        std::optional<std::string> resent_expires = {};  // sent again at once with this Expires
        // Looked at only when resent_expires is set.
        bool resent_with_tag = false;
    } const cases[] = {
        {"2xx without an entity tag", 200, {}, {failed(PublishFailure::NoEntityTag, std::nullopt)}},
        {"an entity tag of 129 bytes", 200, {{"SIP-ETag", std::string(129, 'e')}},
         {failed(PublishFailure::NoEntityTag, std::nullopt)}},
        {"an entity tag with a space", 200, {{"SIP-ETag", "a b"}}, {failed(PublishFailure::NoEntityTag, std::nullopt)}},
        {"an entity tag with a quote", 200, {{"SIP-ETag", "\"ab\""}},
         {failed(PublishFailure::NoEntityTag, std::nullopt)}},
        {"an entity tag of 128 bytes", 200, {{"SIP-ETag", std::string(128, 'e')}},
         {published(std::string(128, 'e'), 3600, 3060)}},
        {"423 with a higher floor", 423, {{"Min-Expires", "7200"}}, {}, "7200", true},
        {"423 with a lower floor", 423, {{"Min-Expires", "1800"}}, {failed(PublishFailure::IntervalTooBrief, 423)}},
        {"423 without a floor", 423, {}, {failed(PublishFailure::IntervalTooBrief, 423)}},
        {"412 to a modify starts over", 412, {}, {}, "3600", false},
        {"489", 489, {}, {failed(PublishFailure::BadEvent, 489)}},
        {"403", 403, {}, {failed(PublishFailure::Refused, 403)}},
    };
    for (const auto& c : cases) {
        Publisher p;
        p.publish("one");
        std::string request = p.one();
        // Rows with status 200 test the tag in the first answer, so they answer the initial
        // request itself.
        if (c.status != 200) {
            // The refusal answers a modify, so there is a tag for it to keep or lose.
            p.answer(request, 200, {{"SIP-ETag", "e1"}});
            (void)p.reported();
            p.publish("two");
            request = p.one();
        }
        p.answer(request, c.status, c.fields);
        // An empty list is a real expectation: a recovery by resending stays silent.
        EXPECT_EQ(p.reported(), c.events) << c.name;
        auto again = p.publishes();
        if (!c.resent_expires) {
            EXPECT_TRUE(again.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(again.size(), 1u) << c.name;
        EXPECT_EQ(field_of(again[0], "Expires"), *c.resent_expires) << c.name;
        EXPECT_EQ(field_of(again[0], "SIP-If-Match").has_value(), c.resent_with_tag) << c.name;
        // The whole state is sent again. After a 412 the server holds nothing that a request
        // without a body could refresh.
        EXPECT_EQ(body_of(again[0]), xml("two")) << c.name;
    }
    {
        // After a 2xx without a tag the next change starts over as an initial request.
        Publisher p;
        // The server may have taken the state, but without a tag it cannot be named, so the next
        // change cannot be a modify.
        p.publish("one");
        p.answer(p.one(), 200, {});
        p.publish("two");
        EXPECT_FALSE(field_of(p.one(), "SIP-If-Match").has_value());
    }
}

TEST(PresencePublication, UnpublishingRemovesWhatTheServerHolds) {
    {
        // Nothing was ever accepted: removed at once, unsent.
        Publisher p;
        const auto h = p.publish("t");
        // The 403 leaves the publication in place but without a tag, so the server has nothing to
        // remove.
        p.answer(p.one(), 403, {});
        (void)p.reported();
        ASSERT_TRUE(p.h.ua.unpublish(h, p.h.now).has_value());
        EXPECT_TRUE(p.publishes().empty());
        EXPECT_EQ(p.reported(), std::vector<PublishEvent>{PublishEvent{PublishEvent::Kind::Removed}});
        // The account's publication is gone at once, and using its handle again is an error and
        // not a silent success.
        EXPECT_FALSE(p.h.ua.presence_publication(p.account).has_value());
        auto again = p.h.ua.unpublish(h, p.h.now);
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().is<UaError::NoSuchPublication>());
    }
    {
        Publisher p;
        const auto h = p.publish("t");
        p.answer(p.one(), 200, {{"SIP-ETag", "e9"}});
        (void)p.reported();
        ASSERT_TRUE(p.h.ua.unpublish(h, p.h.now).has_value());
        const std::string remove = p.one();
        // A removal is a PUBLISH with an Expires of 0 that names the tag and carries no state.
        EXPECT_EQ(field_of(remove, "Expires"), "0");
        EXPECT_EQ(field_of(remove, "SIP-If-Match"), "e9");
        EXPECT_EQ(body_of(remove), "");
        // This 200 has no entity tag, which would be a failure after any other request but is fine
        // after a removal.
        p.answer(remove, 200, {{"Expires", "0"}});
        EXPECT_EQ(p.reported(), std::vector<PublishEvent>{PublishEvent{PublishEvent::Kind::Removed}});
        EXPECT_FALSE(p.h.ua.presence_publication(p.account).has_value());
    }
}

// A state that fits a datagram until the answer to a challenge adds its credentials.
Presence bulky() {
    Presence p = state("big");
    // The note's length is chosen together with the nonce below: the first request must still fit
    // a datagram, and the retry must not. Changing either length, or the size limit, can break the
    // tests that use them.
    p.notes.emplace_back(std::string(550, 'n'));
    return p;
}
// Digest credentials repeat the nonce, so its 160 characters make the retry that much longer.
const std::string kLongChallenge = "Digest realm=\"example.org\", nonce=\"" + std::string(160, 'n') + "\", algorithm=MD5";

// Adds credentials, without which the 401 would not lead to a retry at all.
struct HeldPublisher : Publisher {
    HeldPublisher() : Publisher(UaHarness::account("alice", false).with_credentials(Credentials("alice", "secret"))) {}
    // Publishes the bulky state and challenges it; the answer waits for a stream.
    PublicationHandle challenged() {
        // Leaves the publication with its retry built but held, and nothing on the wire. The check
        // on the body shows that the first request did go out in full.
        const auto h = publish(bulky());
        const std::string first = one();
        EXPECT_EQ(body_of(first), bulky().to_xml().value());
        answer(first, 401, {{"WWW-Authenticate", kLongChallenge}});
        EXPECT_TRUE(publishes().empty()) << "the answer to the challenge should not fit a datagram";
        return h;
    }
};

// The held retry is sent by the arrival of a bound stream, with no new call to publish.
TEST(PresencePublication, ARetryTooLargeForADatagramGoesWhenAStreamIsBound) {
    HeldPublisher p;
    p.challenged();
    // Waiting is not a failure, so nothing is reported yet; the agent only says that it wants a
    // stream.
    EXPECT_TRUE(p.reported().empty());
    EXPECT_TRUE(p.h.ua.waiting_for_a_stream());
    constexpr TransportId kTcp{4};
    ASSERT_TRUE(p.h.ua.receive(NetworkInput::Bound{kTcp, testing::v4(192, 0, 2, 10, 40004),
                                                   TransportProtocol{TransportProtocol::Tcp}, UaHarness::peer()},
                               p.h.now)
                    .has_value());
    // Kept in a variable because both the text of the request and the transport it was sent on are
    // checked, and taking the queue empties it.
    const auto sent = p.h.sent();
    auto retried = requests_in(sent, "PUBLISH");
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(sent.back().transport, kTcp);
    EXPECT_TRUE(field_of(retried[0], "Authorization").has_value());
    // The retry is a new request with the next sequence number, not a repeat of the first.
    EXPECT_EQ(field_of(retried[0], "CSeq"), "2 PUBLISH");
    EXPECT_EQ(body_of(retried[0]), bulky().to_xml().value());
    EXPECT_FALSE(p.h.ua.waiting_for_a_stream());
    // The answer to the retry is the publication's, not a stray.
    const std::string ok = answer_to(retried[0], 200, "", {{"SIP-ETag", "e1"}, {"Expires", "600"}});
    ASSERT_TRUE(p.h.ua.receive(NetworkInput::Stream{kTcp, ok}, p.h.now).has_value());
    EXPECT_EQ(p.reported(), std::vector<PublishEvent>{published("e1", 600, 510)});
    // Twenty seconds is past the ten after which a held retry is given up, so that time limit no
    // longer applies once the retry has gone.
    p.h.run_until(p.h.now.plus(Duration{20, 0}));
    EXPECT_TRUE(p.reported().empty());
}

TEST(PresencePublication, ARetryTooLargeForADatagramFailsWith513WhenNoStreamComes) {
    {
        // After ten seconds it is given up; the change queued meanwhile then goes.
        HeldPublisher p;
        // The clock does not move in challenged(), so the ten seconds can be counted from here.
        const Instant start = p.h.now;
        const auto h = p.challenged();
        // Queues behind the held retry as it would behind a request in flight.
        EXPECT_EQ(p.publish("small"), h);
        EXPECT_TRUE(p.publishes().empty());
        // One nanosecond before the limit the retry is still held.
        p.h.run_until(start.plus(Duration{9, 999'999'999}));
        EXPECT_TRUE(p.reported().empty());
        EXPECT_TRUE(p.h.ua.waiting_for_a_stream());
        p.h.run_until(start.plus(Duration{10, 0}));
        // No server sent this 513; the agent reports it itself for a request that found no way
        // out.
        EXPECT_EQ(p.reported(), std::vector<PublishEvent>{failed(PublishFailure::Unreachable, 513)});
        EXPECT_FALSE(p.h.ua.waiting_for_a_stream());
        // Nothing was ever accepted, so the queued change goes as an initial request, and it is
        // small enough for a datagram.
        const std::string next = p.one();
        EXPECT_FALSE(field_of(next, "SIP-If-Match").has_value());
        EXPECT_EQ(body_of(next), xml("small"));
    }
    {
        // The host says no stream will come: given up at once.
        HeldPublisher p;
        p.challenged();
        p.h.ua.stream_unavailable(p.h.now);
        EXPECT_EQ(p.reported(), std::vector<PublishEvent>{failed(PublishFailure::Unreachable, 513)});
        EXPECT_FALSE(p.h.ua.waiting_for_a_stream());
        // No change was queued here, and the failed state is not tried again by itself.
        EXPECT_TRUE(p.publishes().empty());
    }
}

}  // namespace
}  // namespace kelvor::ua
