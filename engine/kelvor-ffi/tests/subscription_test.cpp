// Subscriptions through the C interface: the config's checks, the SUBSCRIBE that leaves,
// and the reads of a busy-lamp and a conference subscription after their NOTIFYs.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// Plays the far end of a subscription against a stack driven through the C interface. The fixture
// takes the SUBSCRIBE out of the stack, answers it and hands in one NOTIFY with one of the XML
// bodies below; the tests then read the result back by subscription handle. Those bodies are the
// source of the expected phases, counts and names, so a change to one has to be followed in the
// checks that read it. Draining messages also polls, which moves the shared clock and brings new
// events into config.events.seen, so checks on events come after a drain.
const std::string kTwoDialogs =
    "<?xml version=\"1.0\"?>\r\n"
    "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" state=\"full\" "
    "entity=\"sip:201@127.0.0.1\">\r\n"
    "<dialog id=\"a1\" call-id=\"c1\" direction=\"recipient\"><state>early</state>"
    "<remote><identity display=\"Carol\">sip:202@127.0.0.1</identity></remote></dialog>\r\n"
    "<dialog id=\"a2\" direction=\"initiator\"><state event=\"rejected\" code=\"486\">confirmed</state>"
    "<duration>7</duration></dialog>\r\n"
    "</dialog-info>\r\n";

// One dialog is listed but it is terminated, so the lamp has to come out idle from a table that is
// not empty.
const std::string kEndedDialogs =
    "<?xml version=\"1.0\"?>\r\n"
    "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" state=\"full\" "
    "entity=\"sip:201@127.0.0.1\">\r\n"
    "<dialog id=\"a1\"><state>terminated</state></dialog>\r\n"
    "</dialog-info>\r\n";

// Version 3 in the first and only NOTIFY lets a test tell the document's own version from a count
// of NOTIFYs. There is deliberately no conference-state element, and the single endpoint carries
// two media.
const std::string kConference =
    "<?xml version=\"1.0\"?>\r\n"
    "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"sip:room@127.0.0.1\" "
    "state=\"full\" version=\"3\">\r\n"
    "<conference-description><subject>Weekly</subject></conference-description>\r\n"
    "<users><user entity=\"sip:201@127.0.0.1\"><display-text>Bob</display-text>"
    "<endpoint entity=\"sip:201@10.0.0.2\"><status>connected</status><media id=\"1\"/><media id=\"2\"/></endpoint>"
    "</user></users>\r\n"
    "</conference-info>\r\n";

// Each test gets a fresh stack with one account. The helpers share the clock, the NOTIFY counter
// and the stored texts, so calling them several times in one test is fine.
class FfiSubscription : public ::testing::Test {
protected:
    // A handle of 0 means the stack was not created, so that is checked before the handle is used.
    // A failed ASSERT here keeps the test body from running without a stack or an account.
    void SetUp() override {
        stack = std::make_unique<Stack>(config);
        ASSERT_NE(stack->handle, 0u) << last_error();
        ASSERT_EQ(poll(h(), 1), KELVOR_STATUS_OK);
        ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    }
    std::uint64_t h() const { return stack->handle; }

    // Moves time on by one, polls, and takes out what is waiting. Messages returned here are gone
    // from the stack, so a caller that needs one has to look for it in this result.
    std::vector<std::string> sent() {
        EXPECT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
        std::vector<std::string> out;
        // The bound of 64 keeps a stack that never runs dry from hanging the test.
        for (int i = 0; i < 64; ++i) {
            Taken t = take_transmit(h());
            // An empty queue is reported as OK with no bytes, so the status alone would not end
            // the loop.
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            out.push_back(t.bytes);
        }
        return out;
    }

    // Builds a config that points at text owned by the fixture, so the record can be returned by
    // value and used for the rest of the test.
    kelvor_subscribe_config_t subscribe_config(const std::string& target, const std::string& package) {
        // Each string sits in its own heap object. Stored directly in the vector, a short string's
        // characters could move when the vector grows, and configs made earlier would be left with
        // dangling pointers.
        texts.push_back(std::make_unique<std::string>(target));
        texts.push_back(std::make_unique<std::string>(package));
        kelvor_subscribe_config_t c{};
        // The record states its own size, as the other records passed to this interface do.
        c.size = sizeof c;
        // The target was pushed second to last and the package last, so these two indexes depend
        // on the order of the pushes above.
        c.target = texts[texts.size() - 2]->data();
        c.target_len = target.size();
        c.package = texts.back()->data();
        c.package_len = package.size();
        return c;
    }

    // Subscribes, answers the SUBSCRIBE 200 and hands in one NOTIFY carrying `body`.
    std::uint64_t subscribed(const std::string& package, const std::string& content_type, const std::string& body) {
        kelvor_subscribe_config_t c = subscribe_config("sip:201@127.0.0.1", package);
        std::uint64_t subscription = 0;
        EXPECT_EQ(kelvor_account_subscribe(h(), account, &c, &subscription, now), KELVOR_STATUS_OK) << last_error();
        std::string subscribe;
        // The last SUBSCRIBE wins. If an earlier subscription's SUBSCRIBE is still waiting, both
        // come out of this one drain and the later one belongs to the subscription just made.
        for (const std::string& m : sent()) {
            if (m.starts_with("SUBSCRIBE ")) subscribe = m;
        }
        EXPECT_FALSE(subscribe.empty());
        // Guards against answering some other package's SUBSCRIBE, which would make the later
        // reads fail for a confusing reason.
        EXPECT_EQ(field_of(subscribe, "Event"), package);
        // The Contact names the address that the NOTIFY below is also sent from.
        std::string ok = answer(subscribe, "200 OK", "Expires: 3600\r\nContact: <sip:201@127.0.0.1:5070>\r\n");
        EXPECT_EQ(hand_in(h(), ok, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        // Taken from the 200 and not from the SUBSCRIBE, because the answering side adds its tag
        // to To, and the NOTIFY has to carry that tag to belong to the same dialog.
        const std::string to = field_of(ok, "To");
        // A NOTIFY runs against the direction of the SUBSCRIBE, so From and To change places while
        // the Call-ID stays. The counter gives each NOTIFY its own branch; a repeated branch would
        // look like a retransmission. Content-Length is computed from the body, so bodies can be
        // edited freely.
        const std::string notify =
            "NOTIFY sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKnotify" + std::to_string(++notifies) + "\r\n"
            "Max-Forwards: 70\r\n"
            "From: " + to + "\r\n"
            "To: " + field_of(subscribe, "From") + "\r\n"
            "Call-ID: " + field_of(subscribe, "Call-ID") + "\r\n"
            "CSeq: 1 NOTIFY\r\n"
            "Contact: <sip:201@127.0.0.1:5070>\r\n"
            "Event: " + package + "\r\n"
            "Subscription-State: active;expires=3600\r\n"
            "Content-Type: " + content_type + "\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(hand_in(h(), notify, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        // Throws away the answer to the NOTIFY and polls, so events it caused are already recorded
        // and the next drain starts empty.
        sent();
        return subscription;
    }

    // Declared before the stack, so it is destroyed after it. The events the tests inspect are
    // collected in here.
    Config config;
    std::unique_ptr<Stack> stack;
    AccountRecord record;
    std::uint64_t account = 0;
    // Starts above the time 1 used for the poll in SetUp, so time never runs backwards.
    std::uint64_t now = 10;
    int notifies = 0;
    std::vector<std::unique_ptr<std::string>> texts;
};

// Each refusal is checked by its sentence as well as its status, because all of them share one
// status.
TEST_F(FfiSubscription, TheConfigIsCheckedAndTheStateOfNothingIsZero) {
    std::uint64_t subscription = 0;
    struct Bad {
        const char* what;
        kelvor_subscribe_config_t config;
        const char* sentence;
    };
    // Three configs with one thing wrong in each: a space inside the package, a target with no
    // scheme, and a transport set while destination is left empty.
    auto blank = subscribe_config("sip:201@127.0.0.1", "dia log");
    auto no_uri = subscribe_config("201", "dialog");
    auto stray_transport = subscribe_config("sip:201@127.0.0.1", "dialog");
    stray_transport.transport = 2;
    const Bad bads[] = {
        {"a blank in the package", blank, "package is \"dia log\", and an event package is one token"},
        {"not a URI", no_uri, "target is \"201\", which is not a URI"},
        {"a transport without a destination", stray_transport,
         "transport is read together with destination; a subscription with no destination override already goes "
         "out on its account's own transport"},
    };
    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.what);
        // The same subscription variable is passed each time; the calls are expected to fail, so
        // no handle is read from it.
        EXPECT_EQ(kelvor_account_subscribe(h(), account, &bad.config, &subscription, now),
                  KELVOR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), bad.sentence);
    }
    // This config also has the bad package, yet the sentence is about the null pointer: the out
    // parameter is checked before the package is.
    EXPECT_EQ(kelvor_account_subscribe(h(), account, &blank, nullptr, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_subscription is null");
    // A refused config must not leave a request behind. Other messages are let through, as this
    // looks at SUBSCRIBE alone.
    for (const std::string& m : sent()) EXPECT_FALSE(m.starts_with("SUBSCRIBE ")) << m;

    // Starts at 99 so that a call which returned OK without writing the state would be caught. A
    // handle this stack never gave out is answered with a state, not with an error.
    std::uint32_t state = 99;
    EXPECT_EQ(kelvor_subscription_state(h(), 0x123456789ull, &state), KELVOR_STATUS_OK);
    EXPECT_EQ(state, KELVOR_SUBSCRIPTION_STATE_UNKNOWN);
}

TEST_F(FfiSubscription, ABusyLampReadsTheHighestPhaseAndEachDialog) {
    // The first dialog is early and the second confirmed, so the lamp reads confirmed although
    // that dialog comes later in the list.
    const std::uint64_t lamp = subscribed("dialog", "application/dialog-info+xml", kTwoDialogs);
    std::uint32_t state = 0;
    ASSERT_EQ(kelvor_subscription_state(h(), lamp, &state), KELVOR_STATUS_OK);
    EXPECT_EQ(state, KELVOR_SUBSCRIPTION_STATE_ACTIVE);

    std::uint32_t phase = 99;
    ASSERT_EQ(kelvor_subscription_lamp(h(), lamp, &phase), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(phase, KELVOR_DIALOG_PHASE_CONFIRMED);
    std::size_t count = 0;
    ASSERT_EQ(kelvor_subscription_dialog_count(h(), lamp, &count), KELVOR_STATUS_OK);
    ASSERT_EQ(count, 2u);

    // One record is reused for both dialogs; its size is set once and has to stay set for the
    // later calls.
    kelvor_watched_dialog_t d{};
    d.size = sizeof d;
    ASSERT_EQ(kelvor_subscription_dialog_at(h(), lamp, 0, &d), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(d.phase, KELVOR_DIALOG_PHASE_EARLY);
    // Direction is told from the watched party's side: recipient reads as REMOTELY, and initiator,
    // below, as LOCALLY.
    EXPECT_EQ(d.direction, KELVOR_DIALOG_DIRECTION_REMOTELY);
    // The first state element has no event attribute, so no reason for an ending is reported.
    EXPECT_EQ(d.ended, 0u);
    ASSERT_EQ(kelvor_subscription_dialog_at(h(), lamp, 1, &d), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(d.direction, KELVOR_DIALOG_DIRECTION_LOCALLY);
    // The reason and the code come from the event and code attributes, and are read even though
    // this dialog's state says confirmed.
    EXPECT_EQ(d.ended, KELVOR_DIALOG_ENDED_REJECTED);
    EXPECT_EQ(d.status_code, 486u);
    // The document gives the duration in seconds and the record in milliseconds: 7 becomes 7000.
    EXPECT_EQ(d.duration_ms, 7000u);
    // Indexes start at 0, so with two dialogs 2 is the first one out of range.
    EXPECT_EQ(kelvor_subscription_dialog_at(h(), lamp, 2, &d), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "there is no dialog 2; this subscription has been told about 2");

    std::array<char, 64> text{};
    std::size_t needed = 0;
    ASSERT_EQ(kelvor_subscription_dialog_text(h(), lamp, 0, KELVOR_DIALOG_TEXT_REMOTE_DISPLAY, text.data(),
                                              text.size(), &needed),
              KELVOR_STATUS_OK);
    EXPECT_STREQ(text.data(), "Carol");
    // The second dialog has no call-id attribute. Asking for a text the document left out still
    // returns OK.
    ASSERT_EQ(kelvor_subscription_dialog_text(h(), lamp, 1, KELVOR_DIALOG_TEXT_CALL_ID, text.data(), text.size(),
                                              &needed),
              KELVOR_STATUS_OK);
    EXPECT_STREQ(text.data(), "");
    // A null buffer with no room is the way to ask for the length. It counts the terminator: 17
    // characters give 18.
    EXPECT_EQ(kelvor_subscription_dialog_text(h(), lamp, 0, KELVOR_DIALOG_TEXT_REMOTE_IDENTITY, nullptr, 0, &needed),
              KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, std::string("sip:202@127.0.0.1").size() + 1);
    // Both the handle and the selector are wrong here, and the selector is the one named, so it is
    // checked before the handle is looked up.
    EXPECT_EQ(kelvor_subscription_dialog_text(0xDEAD, lamp, 0, 9, text.data(), text.size(), &needed),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "9 is not a piece of text a watched dialog has");

    // A lamp subscription holds no conference.
    kelvor_conference_t conference{};
    conference.size = sizeof conference;
    EXPECT_EQ(kelvor_subscription_conference(h(), lamp, &conference), KELVOR_STATUS_NOT_SUPPORTED);
}

// Three things that look alike from outside are kept apart: a lamp that is idle, a subscription
// that has no lamp at all, and a handle that is no longer held.
TEST_F(FfiSubscription, OnlyTerminatedDialogsLightNoLampAndAPresenceSubscriptionHasNone) {
    const std::uint64_t lamp = subscribed("dialog", "application/dialog-info+xml", kEndedDialogs);
    std::uint32_t phase = 99;
    ASSERT_EQ(kelvor_subscription_lamp(h(), lamp, &phase), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(phase, KELVOR_DIALOG_PHASE_IDLE);

    kelvor_subscribe_config_t c = subscribe_config("sip:202@127.0.0.1", "presence");
    std::uint64_t buddy = 0;
    ASSERT_EQ(kelvor_account_subscribe(h(), account, &c, &buddy, now), KELVOR_STATUS_OK) << last_error();
    // Refused because of the package, before any answer has arrived; the lamp above gave OK with
    // idle instead.
    EXPECT_EQ(kelvor_subscription_lamp(h(), buddy, &phase), KELVOR_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(last_error().starts_with("this subscription has no dialog state")) << last_error();

    // A subscription never answered ends at once; once its ending event is out, its handle
    // is released, so subscriptions made and ended for days never fill the table.
    config.events.seen.clear();
    ASSERT_EQ(kelvor_subscription_end(h(), buddy, now), KELVOR_STATUS_OK) << last_error();
    // The ending event is delivered by the poll inside this call, so the search below would find
    // nothing without it.
    sent();
    bool ended = false;
    // Kind, state and handle all have to match, because the lamp's subscription is still alive and
    // its events land in the same list.
    for (const Seen& e : config.events.seen) {
        ended = ended || (e.kind == KELVOR_EVENT_KIND_SUBSCRIPTION_CHANGED &&
                          e.payload.subscription.state == KELVOR_SUBSCRIPTION_STATE_ENDED &&
                          e.payload.subscription.subscription == buddy);
    }
    EXPECT_TRUE(ended);
    // The two calls treat a released handle differently: reading the lamp reports it as stale,
    // while asking for the state succeeds and says unknown.
    EXPECT_EQ(kelvor_subscription_lamp(h(), buddy, &phase), KELVOR_STATUS_STALE_HANDLE);
    std::uint32_t state = 99;
    EXPECT_EQ(kelvor_subscription_state(h(), buddy, &state), KELVOR_STATUS_OK);
    EXPECT_EQ(state, KELVOR_SUBSCRIPTION_STATE_UNKNOWN);

    // Ended, the lamp's table is no evidence any more.
    ASSERT_EQ(kelvor_subscription_end(h(), lamp, now), KELVOR_STATUS_OK) << last_error();
    bool unsubscribed = false;
    // This subscription was answered, so ending it has to tell the far end. Expires 0 is what
    // marks a SUBSCRIBE as an unsubscribe and not a refresh.
    for (const std::string& m : sent()) {
        unsubscribed = unsubscribed || (m.starts_with("SUBSCRIBE ") && field_of(m, "Expires") == "0");
    }
    EXPECT_TRUE(unsubscribed);
}

TEST_F(FfiSubscription, AConferenceReadsItsStateUsersAndTexts) {
    // Left unanswered on purpose: the package is conference, but until a document has arrived
    // there is nothing to read and the call is refused.
    kelvor_subscribe_config_t c = subscribe_config("sip:room@127.0.0.1", "conference");
    std::uint64_t early = 0;
    ASSERT_EQ(kelvor_account_subscribe(h(), account, &c, &early, now), KELVOR_STATUS_OK) << last_error();
    kelvor_conference_t conference{};
    conference.size = sizeof conference;
    EXPECT_EQ(kelvor_subscription_conference(h(), early, &conference), KELVOR_STATUS_NOT_SUPPORTED);

    // The SUBSCRIBE made above is still waiting and leaves in the same drain. The helper answers
    // the later one, so the NOTIFY belongs to this subscription and not to the earlier one.
    const std::uint64_t room = subscribed("conference", "application/conference-info+xml", kConference);
    ASSERT_EQ(kelvor_subscription_conference(h(), room, &conference), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(conference.version, 3u);
    EXPECT_EQ(conference.users, 1u);
    // The NOTIFY that changed the picture was announced, with the picture's version and size.
    std::vector<kelvor_conference_event_t> changed;
    for (const Seen& seen : config.events.seen)
        if (seen.kind == KELVOR_EVENT_KIND_CONFERENCE_CHANGED) changed.push_back(seen.payload.conference);
    // Asserted before indexing, and it also shows that the unanswered subscription announced no
    // picture.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].subscription, room);
    EXPECT_EQ(changed[0].update, static_cast<std::uint32_t>(KELVOR_CONFERENCE_UPDATE_APPLIED));
    EXPECT_EQ(changed[0].version, 3u);
    EXPECT_EQ(changed[0].users, 1u);
    // No conference-state element: nothing said.
    EXPECT_EQ(conference.has_user_count, 0u);
    EXPECT_EQ(conference.active, 0u);
    EXPECT_EQ(conference.locked, 0u);

    kelvor_conference_user_t user{};
    user.size = sizeof user;
    ASSERT_EQ(kelvor_subscription_conference_user_at(h(), room, 0, &user), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(user.endpoints, 1u);
    EXPECT_EQ(user.status, KELVOR_ENDPOINT_STATUS_CONNECTED);
    // Both media elements of the user's one endpoint are counted.
    EXPECT_EQ(user.media, 2u);
    EXPECT_EQ(kelvor_subscription_conference_user_at(h(), room, 1, &user), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "there is no user 1; the conference holds 1");

    struct Text {
        std::uint32_t which;
        const char* expected;
    };
    // Index 0 is passed for each row, though the first three texts belong to the conference and
    // the last three to its user.
    for (const Text& t : {Text{KELVOR_CONFERENCE_TEXT_ENTITY, "sip:room@127.0.0.1"},
                          Text{KELVOR_CONFERENCE_TEXT_SUBJECT, "Weekly"},
                          Text{KELVOR_CONFERENCE_TEXT_DISPLAY_TEXT, ""},
                          Text{KELVOR_CONFERENCE_TEXT_USER_ENTITY, "sip:201@127.0.0.1"},
                          Text{KELVOR_CONFERENCE_TEXT_USER_DISPLAY_TEXT, "Bob"},
                          Text{KELVOR_CONFERENCE_TEXT_USER_ENDPOINT, "sip:201@10.0.0.2"}}) {
        std::array<char, 64> text{};
        // The pointer for the needed length may be null when the caller does not want it.
        ASSERT_EQ(kelvor_subscription_conference_text(h(), room, 0, t.which, text.data(), text.size(), nullptr),
                  KELVOR_STATUS_OK)
            << t.which << ": " << last_error();
        EXPECT_STREQ(text.data(), t.expected) << t.which;
    }
    // With no buffer at all this could have been reported as too small; the unknown selector is
    // reported first.
    EXPECT_EQ(kelvor_subscription_conference_text(h(), room, 0, 7, nullptr, 0, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "7 is not a piece of text a conference has");
}

}  // namespace
}  // namespace kelvor::ffi::test
