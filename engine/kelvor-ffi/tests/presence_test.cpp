// An account's presence published and withdrawn, and pager MESSAGEs, through the C
// interface: the record's checks, the document that goes out, and the MESSAGE's handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// Gives each test a stack with one account. The helpers share the clock in now, and sent() moves
// it forward, so a call that passes now must follow them in time order.
class FfiPresence : public ::testing::Test {
protected:
    // Also called by hand from a test that needs a fresh stack. Assigning the new stack destroys
    // the old one and account is filled in again, while config, its recorded events and now carry
    // over.
    void SetUp() override {
        stack = std::make_unique<Stack>(config);
        ASSERT_NE(stack->handle, 0u) << last_error();
        // The first poll is at 1, below the starting value 10 of now, so times passed later only
        // go forward.
        ASSERT_EQ(poll(h(), 1), KELVOR_STATUS_OK);
        ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    }
    std::uint64_t h() const { return stack->handle; }

    // Moves the clock by one, polls once and empties the transmit queue into the result. What it
    // returns is gone from the stack, so a second call sees only newer messages.
    std::vector<std::string> sent() {
        EXPECT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
        std::vector<std::string> out;
        // The bound ends the loop even if the stack kept producing messages; normally the first
        // empty take ends it.
        for (int i = 0; i < 64; ++i) {
            Taken t = take_transmit(h());
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            out.push_back(t.bytes);
        }
        return out;
    }
    // Returns the first match, or an empty string if there is none. The other messages of that
    // turn are taken and dropped, so two kinds of message from one poll cannot be looked for with
    // two calls.
    std::string sent_starting(const std::string& start) {
        for (const std::string& m : sent()) {
            if (m.starts_with(start)) return m;
        }
        return {};
    }

    // The record borrows the note's characters. A note that is not empty must be a named string
    // that outlives the record; the default argument is harmless because an empty note is passed
    // as null.
    static kelvor_presence_t presence(std::uint32_t basic, std::uint32_t activity, const std::string& note = {}) {
        kelvor_presence_t p{};
        p.size = sizeof p;
        p.basic = basic;
        p.activity = activity;
        p.note = note.empty() ? nullptr : note.data();
        p.note_len = note.size();
        return p;
    }

    // Declared before the stack, so it is destroyed after it: the stack's events are recorded in
    // config.events, which has to exist as long as the stack does.
    Config config;
    std::unique_ptr<Stack> stack;
    AccountRecord record;
    std::uint64_t account = 0;
    std::uint64_t now = 10;
};

TEST_F(FfiPresence, TheRecordIsCheckedAndTheDocumentCarriesWhatItSays) {
    struct Bad {
        std::uint32_t basic;
        std::uint32_t activity;
        const char* sentence;
    };
    // Each row breaks one field: the first two have a basic outside 1 and 2, the last two keep
    // basic at 1 and give an activity that is not accepted. The sentence must repeat the refused
    // number.
    for (const Bad& bad : {Bad{0, 0, "basic is 0, and a published presence is open (1) or closed (2)"},
                           Bad{3, 0, "basic is 3, and a published presence is open (1) or closed (2)"},
                           Bad{1, 6, "activity is 6, which is not one this ABI can publish"},
                           Bad{1, 99, "activity is 99, which is not one this ABI can publish"}}) {
        const kelvor_presence_t p = presence(bad.basic, bad.activity);
        EXPECT_EQ(kelvor_account_publish_presence(h(), account, &p, now), KELVOR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), bad.sentence);
    }
    EXPECT_EQ(kelvor_account_publish_presence(h(), account, nullptr, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "kelvor_presence is null");
    // Polls the stack to show that none of the refused records above left a PUBLISH behind.
    EXPECT_TRUE(sent_starting("PUBLISH ").empty());

    EXPECT_EQ(kelvor_account_unpublish_presence(h(), account, now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "this account has published no presence");

    // No activity: a tuple with the note and no person at all.
    const std::string note = "at lunch & back <soon>";
    const kelvor_presence_t open = presence(KELVOR_BASIC_OPEN, KELVOR_ACTIVITY_NONE, note);
    ASSERT_EQ(kelvor_account_publish_presence(h(), account, &open, now), KELVOR_STATUS_OK) << last_error();
    // The publish call only queues the request; the poll inside this helper brings it out.
    const std::string publish = sent_starting("PUBLISH ");
    ASSERT_FALSE(publish.empty());
    EXPECT_NE(publish.find("entity=\"sip:alice@127.0.0.1\""), std::string::npos) << publish;
    EXPECT_NE(publish.find("<tuple id=\"t1\">"), std::string::npos) << publish;
    EXPECT_NE(publish.find("<basic>open</basic>"), std::string::npos) << publish;
    // The note goes into XML, so the ampersand and the angle brackets must be escaped, or the
    // document would no longer parse.
    EXPECT_NE(publish.find("at lunch &amp; back &lt;soon&gt;"), std::string::npos) << publish;
    EXPECT_EQ(publish.find("person"), std::string::npos) << publish;
}

TEST_F(FfiPresence, AnActivityPublishesAPerson) {
    const kelvor_presence_t busy = presence(KELVOR_BASIC_CLOSED, KELVOR_ACTIVITY_ON_THE_PHONE);
    ASSERT_EQ(kelvor_account_publish_presence(h(), account, &busy, now), KELVOR_STATUS_OK) << last_error();
    const std::string publish = sent_starting("PUBLISH ");
    EXPECT_NE(publish.find("<basic>closed</basic>"), std::string::npos) << publish;
    // With an activity given, the document gains an element with an id of its own beside the
    // tuple, the one whose absence the test above checks for a record without an activity.
    EXPECT_NE(publish.find("id=\"p1\""), std::string::npos) << publish;
    EXPECT_NE(publish.find("on-the-phone"), std::string::npos) << publish;
    // Published, it can be withdrawn.
    EXPECT_EQ(kelvor_account_unpublish_presence(h(), account, now), KELVOR_STATUS_OK) << last_error();
}

TEST_F(FfiPresence, ThePresenceServersAnswerIsReportedAsAPublicationChange) {
    struct Row {
        const char* status;
        const char* extra;
        std::uint32_t state;
        std::uint32_t failure;
        std::uint32_t code;  // a failure's status; the engine keeps none for a success
        std::uint64_t expiresMs;
    };
    // The server's Expires of 600 seconds is reported as 600000 milliseconds. The refusal has no
    // expiry and reports 0, with its SIP status 403 as the code.
    for (const Row& row : {Row{"200 OK", "SIP-ETag: e1\r\nExpires: 600\r\n", 1, 0, 0, 600000},
                           Row{"403 Forbidden", "", 4, 4, 403, 0}}) {
        SCOPED_TRACE(row.status);
        // Each row starts on a new stack and account, so the publication accepted in the first row
        // cannot affect the refused one.
        SetUp();
        const kelvor_presence_t open = presence(KELVOR_BASIC_OPEN, KELVOR_ACTIVITY_NONE);
        ASSERT_EQ(kelvor_account_publish_presence(h(), account, &open, now), KELVOR_STATUS_OK) << last_error();
        const std::string publish = sent_starting("PUBLISH ");
        ASSERT_FALSE(publish.empty());
        // config outlives the stacks of the rows, so events from earlier steps are removed here;
        // otherwise the count of exactly one below would include them.
        config.events.seen.clear();
        ASSERT_EQ(hand_in(h(), answer(publish, row.status, row.extra), "127.0.0.1:5070", ++now), KELVOR_STATUS_OK)
            << last_error();
        ASSERT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
        ASSERT_EQ(config.events.count(KELVOR_EVENT_KIND_PRESENCE_CHANGED), 1u);
        for (const Seen& s : config.events.seen) {
            if (s.kind != KELVOR_EVENT_KIND_PRESENCE_CHANGED) continue;
            // The payload is read as a presence event only once the kind has been matched above.
            const kelvor_presence_event_t& arm = s.payload.presence;
            EXPECT_EQ(s.account, account);
            EXPECT_EQ(arm.kind, 2u);
            EXPECT_EQ(arm.subscription, 0u);
            EXPECT_EQ(arm.publication_state, row.state);
            EXPECT_EQ(arm.failure, row.failure);
            EXPECT_EQ(arm.status_code, row.code);
            EXPECT_EQ(arm.expires_ms, row.expiresMs);
        }
    }
}

TEST_F(FfiPresence, AMessageIsCheckedBeforeTheStackAndOnePerTargetWaits) {
    std::uint64_t message = 0;
    // Every pointer is null and the stack handle is made up, yet the answer names out_message: it
    // is checked before the other arguments and before the handle is looked up.
    EXPECT_EQ(kelvor_account_message(0xDEAD, account, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, now),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_message is null");
    const std::string bad = "bob";
    const std::string type = "text/plain";
    // With out_message and the content type in order, the bad target is now reported, still ahead
    // of the unknown stack handle.
    EXPECT_EQ(kelvor_account_message(0xDEAD, account, bad.data(), bad.size(), type.data(), type.size(), nullptr, 0,
                                     &message, now),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "target is \"bob\", which is not a URI");
    const std::string target = "sip:bob@127.0.0.1:5070";
    EXPECT_EQ(kelvor_account_message(h(), account, target.data(), target.size(), nullptr, 0, nullptr, 0, &message,
                                     now),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "content_type is required and was not given");

    // A null body sends an empty one.
    ASSERT_EQ(kelvor_account_message(h(), account, target.data(), target.size(), type.data(), type.size(), nullptr, 0,
                                     &message, now),
              KELVOR_STATUS_OK)
        << last_error();
    // Zero is never the handle of an accepted message, which is what lets the zero in second mean
    // none below.
    EXPECT_NE(message, 0u);
    const std::string sent_message = sent_starting("MESSAGE " + target);
    ASSERT_FALSE(sent_message.empty());
    EXPECT_NE(sent_message.find("Content-Length: 0\r\n"), std::string::npos) << sent_message;

    const std::string body = "hello";
    std::uint64_t second = 0;
    // No answer to the first MESSAGE has been handed in, so it is still under way and a second one
    // to the same target is refused. The refusal leaves second at 0.
    EXPECT_EQ(kelvor_account_message(h(), account, target.data(), target.size(), type.data(), type.size(),
                                     reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &second, now),
              KELVOR_STATUS_BUSY);
    EXPECT_EQ(second, 0u);
}

}  // namespace
}  // namespace kelvor::ffi::test
