// Event records as the host reads them: the call payload's identity and causes, the
// message payload, and what a huge configured number does to the stack's timers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// Drives a stack through the C interface with SIP requests built as text and a clock the tests
// choose, then checks what its event callback received. hand_in feeds one datagram in, and a later
// poll delivers the resulting events to the collector in Config, which copies them into `seen`.
// Tests then look records up by kind, or read borrowed texts inside the callback through `during`.
// Config must outlive the Stack made from it, because the stack is given a pointer to the
// collector. The times passed in never go backwards within a test.
std::string text(const char* p, std::size_t n) { return p ? std::string(p, n) : std::string(); }

// `request` with extra header lines before its Content-Length, and a body.
std::string with(std::string message, const std::string& lines, const std::string& body = "") {
    // The message must still hold a zero Content-Length, as request() writes it: without that text
    // `at` is npos and replace throws std::out_of_range.
    const auto at = message.find("Content-Length: 0");
    // Everything from Content-Length to the end is rewritten, so each extra line must bring its
    // own CRLF. A body of "v=0" gives "Content-Length: 3", the blank line and then the three
    // bytes.
    message.replace(at, std::string::npos, lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return message;
}

// A running stack per test, with its start-up event already consumed. A failed ASSERT in SetUp
// keeps the test body from running.
class FfiEvents : public ::testing::Test {
protected:
    void SetUp() override {
        stack = std::make_unique<Stack>(config);
        ASSERT_NE(stack->handle, 0u) << last_error();
        // The first poll delivers one event of the stack's own. Clearing it afterwards leaves
        // `seen` with nothing but what the test causes.
        ASSERT_EQ(poll(h(), 1), KELVOR_STATUS_OK);
        config.events.seen.clear();
    }
    std::uint64_t h() const { return stack->handle; }
    // Returns the oldest record of that kind, or null. The pointer leads into the vector, so a
    // later poll that adds events, or a clear, can leave it dangling.
    const Seen* first(std::uint32_t kind) const {
        for (const Seen& s : config.events.seen) {
            if (s.kind == kind) return &s;
        }
        return nullptr;
    }
    // Declared before `stack` so that it is destroyed after it: the stack holds the address of
    // config.events.
    Config config;
    std::unique_ptr<Stack> stack;
};

TEST_F(FfiEvents, ACancelledCallCarriesItsIdentityAndTheReasonsItEndedFor) {
    // Two Diversion lines and one each of the other fields, so that a count, a flag and a mode can
    // be told apart in the record.
    const std::string invite =
        with(request("INVITE", "causes"),
             "P-Asserted-Identity: \"Asserted\" <sip:boss@example.com>\r\n"
             "Diversion: <sip:desk@example.com>;reason=no-answer\r\n"
             "Diversion: <sip:front@example.com>;reason=unconditional\r\n"
             "Privacy: id\r\n"
             "Answer-Mode: Auto;require\r\n");
    ASSERT_EQ(hand_in(h(), invite, "127.0.0.1:5070", 2), KELVOR_STATUS_OK) << last_error();
    // Each event shows the call's state when its poll drained it: poll before the CANCEL.
    ASSERT_EQ(poll(h(), 3), KELVOR_STATUS_OK);
    std::string cancel = request("CANCEL", "causes");
    // The CANCEL carries the INVITE's branch and CSeq number.
    const auto branch = cancel.find("branch=z9hG4bKcausesCANCEL");
    // request() ends the branch with the method name, which would make the CANCEL a transaction of
    // its own. The CSeq number needs no change, as both requests default to 1.
    cancel.replace(branch, std::strlen("branch=z9hG4bKcausesCANCEL"), "branch=z9hG4bKcausesINVITE");
    cancel = with(cancel, "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n"
                          "Reason: Q.850;cause=16\r\n");
    ASSERT_EQ(hand_in(h(), cancel, "127.0.0.1:5070", 3), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(h(), 4), KELVOR_STATUS_OK);

    // Looked up after the last poll, so neither pointer is invalidated by a growing vector.
    const Seen* incoming = first(KELVOR_EVENT_KIND_INCOMING_CALL);
    const Seen* ended = first(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(incoming, nullptr);
    ASSERT_NE(ended, nullptr);
    EXPECT_NE(incoming->call, KELVOR_HANDLE_NONE);
    EXPECT_EQ(ended->call, incoming->call);
    EXPECT_EQ(incoming->account, KELVOR_HANDLE_NONE) << "no account was added";

    // The payload was copied member by member, not the texts it points to. From here on its
    // numbers may be compared and a pointer tested for null, but a text pointer must not be
    // followed.
    const kelvor_call_event_t& in = incoming->payload.call;
    EXPECT_EQ(in.state, KELVOR_CALL_STATE_INCOMING);
    EXPECT_EQ(in.end_reason, 0u);
    // An untrusted peer's asserted identity is not passed on.
    EXPECT_EQ(in.identity_trusted, 0u);
    EXPECT_EQ(in.asserted_uri, nullptr);
    EXPECT_EQ(in.verstat, 0u);
    EXPECT_EQ(in.privacy, static_cast<std::uint32_t>(KELVOR_PRIVACY_ID));
    EXPECT_EQ(in.diversion_count, 2u);
    EXPECT_EQ(in.answer_mode, static_cast<std::uint32_t>(KELVOR_ANSWER_MODE_AUTO));
    // "Auto;require" is split in two: the mode goes into answer_mode and the parameter into this
    // flag.
    EXPECT_EQ(in.answer_mode_required, 1u);

    const kelvor_call_event_t& out = ended->payload.call;
    EXPECT_EQ(out.state, KELVOR_CALL_STATE_TERMINATED);
    EXPECT_EQ(out.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_CANCELLED));
    // The two Reason lines of the CANCEL land in separate fields by protocol: SIP gives 200 and
    // Q.850 gives 16.
    EXPECT_EQ(out.cause_sip, 200u);
    EXPECT_EQ(out.cause_q850, 16u);
    // The collector copied the message bytes into a string, so this text, unlike those of the
    // payload, can be read after the callback.
    EXPECT_TRUE(ended->message.starts_with("CANCEL ")) << ended->message;

    // Both records were copied inside the callbacks; the pointers below are checked there.
    EXPECT_EQ(config.events.count(KELVOR_EVENT_KIND_CALL_ENDED), 1u);
}

// Texts of an event point into storage the library keeps for the callback: read them there.
TEST_F(FfiEvents, TextsAreReadableDuringTheCallback) {
    std::vector<std::string> seen;
    // Set before the INVITE is handed in, so that it is in place for the poll that delivers the
    // events.
    config.events.during = [&](const kelvor_event_t& e) {
        // Other kinds leave before payload.call is read, so `seen` gets one line per call event.
        if (e.kind != KELVOR_EVENT_KIND_INCOMING_CALL && e.kind != KELVOR_EVENT_KIND_CALL_ENDED) return;
        const kelvor_call_event_t& c = e.payload.call;
        // Seven texts joined by bars. An absent one becomes an empty string through text(), which
        // keeps the positions fixed: the incoming call has no cause text, so its line ends in
        // "no-answer|".
        seen.push_back(text(c.from_uri, c.from_uri_len) + "|" + text(c.from_display, c.from_display_len) + "|" +
                       text(c.to_uri, c.to_uri_len) + "|" + text(c.call_id, c.call_id_len) + "|" +
                       text(c.diverted_from, c.diverted_from_len) + "|" +
                       text(c.diversion_reason, c.diversion_reason_len) + "|" +
                       text(c.cause_text, c.cause_text_len));
    };
    std::string invite = request("INVITE", "texts");
    // The 7 is the length of "From: <". The display name goes in with escaped quotes and is
    // expected back without the backslashes, as Peer "Q".
    invite.replace(invite.find("From: <"), 7, "From: \"Peer \\\"Q\\\"\" <");
    invite = with(invite, "Diversion: <sip:desk@example.com>;reason=no-answer\r\n");
    ASSERT_EQ(hand_in(h(), invite, "127.0.0.1:5070", 2), KELVOR_STATUS_OK) << last_error();
    std::string cancel = request("CANCEL", "texts");
    cancel.replace(cancel.find("branch=z9hG4bKtextsCANCEL"), std::strlen("branch=z9hG4bKtextsCANCEL"),
                   "branch=z9hG4bKtextsINVITE");
    cancel = with(cancel, "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n");
    ASSERT_EQ(hand_in(h(), cancel, "127.0.0.1:5070", 3), KELVOR_STATUS_OK) << last_error();
    // One poll after both messages delivers both events, the incoming call first. The call's state
    // is not compared here, since it would be the one at this poll.
    ASSERT_EQ(poll(h(), 4), KELVOR_STATUS_OK);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0],
              "sip:peer@127.0.0.1:5070|Peer \"Q\"|sip:ffi@127.0.0.1:5060|texts|sip:desk@example.com|no-answer|");
    EXPECT_EQ(seen[1], "sip:peer@127.0.0.1:5070|Peer \"Q\"|sip:ffi@127.0.0.1:5060|texts|sip:desk@example.com|"
                       "no-answer|Call completed elsewhere");
}

// A call that arrives as the one before it ends takes over what the stack kept of the
// last: each call still has a handle of its own, its own caller and nothing of the last's,
// and an ended call's handle stays refused.
TEST_F(FfiEvents, CallsArrivingOneAfterAnotherEachKeepTheirOwnHandleAndIdentity) {
    std::vector<std::uint64_t> handles;
    // Continues after the fixture's poll at 1. The first round hands in at 2, polls at 3 and 4 and
    // ends at 2104, where the second begins.
    std::uint64_t now = 2;
    for (int i = 1; i <= 4; ++i) {
        const std::string id = "succession" + std::to_string(i);
        const std::string desk = "sip:desk" + std::to_string(i) + "@example.com";
        // first() returns the oldest match, so without this it would find the call of an earlier
        // round.
        config.events.seen.clear();
        ASSERT_EQ(hand_in(h(), with(request("INVITE", id), "Diversion: <" + desk + ">;reason=no-answer\r\n"),
                          "127.0.0.1:5070", now),
                  KELVOR_STATUS_OK)
            << last_error();
        ASSERT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
        const Seen* incoming = first(KELVOR_EVENT_KIND_INCOMING_CALL);
        ASSERT_NE(incoming, nullptr) << id;
        // Copied out because `incoming` points into `seen`, which grows at the next poll.
        const std::uint64_t call = incoming->call;
        ASSERT_NE(call, KELVOR_HANDLE_NONE) << id;
        // Empty in the first round; by the fourth, three ended calls are asked for while a new one
        // is live.
        for (std::uint64_t earlier : handles) {
            EXPECT_NE(call, earlier) << id;
            std::uint32_t count = 0;
            EXPECT_EQ(kelvor_call_identity_count(h(), earlier, KELVOR_IDENTITY_TEXT_DIVERSION, &count),
                      KELVOR_STATUS_STALE_HANDLE)
                << id;
        }
        std::uint32_t count = 0;
        // The same query succeeds on the live handle, so the refusals above come from the handles
        // and not from the query. A count of 2 would mean that an earlier call's Diversion had
        // stayed behind.
        ASSERT_EQ(kelvor_call_identity_count(h(), call, KELVOR_IDENTITY_TEXT_DIVERSION, &count), KELVOR_STATUS_OK)
            << last_error();
        ASSERT_EQ(count, 1u) << id;
        std::array<char, 64> buffer{};
        std::size_t len = 0;
        ASSERT_EQ(kelvor_call_identity_text(h(), call, 0, KELVOR_IDENTITY_TEXT_DIVERSION, buffer.data(), buffer.size(),
                                            &len),
                  KELVOR_STATUS_OK)
            << last_error();
        EXPECT_EQ(len, desk.size() + 1) << id;
        EXPECT_EQ(std::string(buffer.data()), desk);
        handles.push_back(call);

        std::string cancel = request("CANCEL", id);
        const std::string own = "branch=z9hG4bK" + id + "CANCEL";
        cancel.replace(cancel.find(own), own.size(), "branch=z9hG4bK" + id + "INVITE");
        ASSERT_EQ(hand_in(h(), cancel, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
        const Seen* ended = first(KELVOR_EVENT_KIND_CALL_ENDED);
        ASSERT_NE(ended, nullptr) << id;
        EXPECT_EQ(ended->call, call) << id;
        // The INVITE rate limit lets one call in every two seconds once the burst is used.
        now += 2100;
    }
}

TEST_F(FfiEvents, TheWholePayloadOfAnEventWithoutOneIsZero) {
    // A separate configuration and stack, because the fixture has already thrown away its own
    // first event.
    Config fresh;
    Stack other(fresh);
    ASSERT_EQ(poll(other.handle, 1), KELVOR_STATUS_OK);
    ASSERT_EQ(fresh.events.seen.size(), 1u);
    const kelvor_event_payload_t zero{};
    // Compares the raw bytes of the whole payload, so a stray value in a member that belongs to
    // another kind of event would show too.
    EXPECT_EQ(std::memcmp(&fresh.events.seen[0].payload, &zero, sizeof zero), 0);
    EXPECT_EQ(fresh.events.seen[0].call, 0u);
    EXPECT_EQ(fresh.events.seen[0].message, "");
}

// Numbers the configuration does not bound saturate inside the engine instead of wrapping.
TEST(FfiStackLimits, HugeTimersAndLimitsRunWithoutWrapping) {
    Config config;
    // The largest 64-bit value, where any wrapping sum turns small: added to the INVITE's time of
    // 10 it would give 9, a deadline already past at the poll at 20.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    config.c.timer_t1_ms = most;
    config.c.timer_t2_ms = most;
    config.c.timer_t4_ms = most;
    config.c.media_stall_ms = most;
    config.c.max_dialogs = std::numeric_limits<std::uint32_t>::max();
    config.c.max_server_transactions = std::numeric_limits<std::uint32_t>::max();
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    kelvor_stack_settings_t s{};
    s.size = sizeof s;
    ASSERT_EQ(kelvor_stack_settings(stack.handle, &s), KELVOR_STATUS_OK);
    // The settings report the number as configured; saturation does not show up as a changed value
    // here.
    EXPECT_EQ(s.timer_t1_ms, most);
    EXPECT_EQ(s.max_dialogs, std::numeric_limits<std::uint32_t>::max());

    ASSERT_EQ(hand_in(stack.handle, request("INVITE", "huge"), "127.0.0.1:5070", 10), KELVOR_STATUS_OK)
        << last_error();
    kelvor_poll_result_t r{};
    r.size = sizeof r;
    ASSERT_EQ(poll(stack.handle, 20, &r), KELVOR_STATUS_OK) << last_error();
    // Having no deadline is accepted as well. If there is one, a wait of 0 would mean that a timer
    // had wrapped into the past.
    if (r.has_deadline) {
        EXPECT_GT(r.next_poll_in_ms, 0u) << "no timer is due at once";
    }
    const Taken trying = take_transmit(stack.handle);
    EXPECT_TRUE(trying.bytes.starts_with("SIP/2.0 100")) << trying.bytes;
    // The clock may go as far as a host's clock reaches.
    EXPECT_EQ(poll(stack.handle, most / 2, &r), KELVOR_STATUS_OK) << last_error();
    // At the last possible clock value, adding any interval to the present time would wrap.
    EXPECT_EQ(poll(stack.handle, most, &r), KELVOR_STATUS_OK) << last_error();
}

}  // namespace
}  // namespace kelvor::ffi::test
