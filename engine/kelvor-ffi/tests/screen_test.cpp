// The INVITE screen through kelvor.h: what the host's callback reads and how its verdict
// is answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"

namespace kelvor::ffi::test {
namespace {

// Plays the host's side of screening: the callback gets this object back through `user`, copies
// what the request carried and answers with the verdict a test has set beforehand. One call
// appends one entry to each of the three lists, so the same index describes the same request in
// all of them.
struct Screening {
    std::uint32_t verdict = 200;
    std::vector<std::uint64_t> stacks;
    std::vector<std::string> sources;
    std::vector<std::string> messages;

    static std::uint32_t callback(const kelvor_screen_request_t* request, void* user) {
        auto* self = static_cast<Screening*>(user);
        self->stacks.push_back(request->stack);
        self->sources.push_back(request->source ? std::string(request->source, request->source_len) : "<none>");
        self->messages.push_back(std::string(reinterpret_cast<const char*>(request->message), request->message_len));
        return self->verdict;
    }
};

std::size_t incomingCalls(const Config& config) {
    std::size_t n = 0;
    for (const Seen& s : config.events.seen)
        if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) ++n;
    return n;
}

// A failed read is recorded as a test failure but does not end the calling test, which goes on to
// compare the value returned here.
std::uint64_t refusedByPolicy(std::uint64_t stack) {
    kelvor_counters_t c{};
    c.size = sizeof c;
    EXPECT_EQ(kelvor_stack_counters(stack, &c), KELVOR_STATUS_OK);
    return c.screened_refused_by_policy;
}

TEST(InviteScreen, VerdictsAreAnsweredAndOnlyAnAdmittedInviteRings) {
    struct Case {
        std::uint32_t verdict;
        const char* answer;  // the status line's start; nullptr: the call rings
    };
    // 486 and 403 go out as they stand, while 302, 180 and 70000 are each expected to be answered
    // with 500: a verdict that neither admits nor names an accepted refusal must still not ring.
    const Case cases[] = {{486, "SIP/2.0 486 "}, {403, "SIP/2.0 403 "}, {302, "SIP/2.0 500 "}, {180, "SIP/2.0 500 "},
                          {70000, "SIP/2.0 500 "}, {200, nullptr}};
    Config config;
    Stack stack(config);
    ASSERT_EQ(poll(stack.handle, 1), KELVOR_STATUS_OK);
    Screening screening;
    ASSERT_EQ(kelvor_stack_screen(stack.handle, &Screening::callback, &screening), KELVOR_STATUS_OK);
    int n = 0;
    std::uint64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        ++n;
        screening.verdict = c.verdict;
        // Clearing the events lets the incoming-call count speak for this case alone. The
        // screening lists are kept, so after case n they must hold exactly n entries.
        config.events.seen.clear();
        const std::string source = "127.0.2." + std::to_string(n) + ":5070";
        const std::string invite = request("INVITE", "screen" + std::to_string(n));
        ASSERT_EQ(hand_in(stack.handle, invite, source, 10), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(poll(stack.handle, 10), KELVOR_STATUS_OK);
        ASSERT_EQ(screening.sources.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(screening.sources.back(), source);
        EXPECT_EQ(screening.messages.back(), invite);
        EXPECT_EQ(screening.stacks.back(), stack.handle);
        if (c.answer) {
            // A 100 Trying may go first; the final answer follows it.
            std::string answer;
            // At most four messages are taken, so a stack that sends nothing ends the loop with an
            // empty answer and fails the check below instead of hanging.
            for (int i = 0; i < 4 && (answer.empty() || answer.starts_with("SIP/2.0 100 ")); ++i)
                answer = take_transmit(stack.handle).bytes;
            // Searching backwards from position 0 can match only at the very start, so a result of
            // 0 means the answer begins with the expected text.
            EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
            EXPECT_EQ(incomingCalls(config), 0u);
            // The stack's counter is cumulative, so the expected value climbs with each refusal
            // and stands at 5 when the admitted case compares it unchanged.
            EXPECT_EQ(refusedByPolicy(stack.handle), ++refused);
        } else {
            EXPECT_EQ(incomingCalls(config), 1u);
            EXPECT_EQ(refusedByPolicy(stack.handle), refused);
        }
    }
}

TEST(InviteScreen, ANullCallbackRemovesTheScreen) {
    Config config;
    Stack stack(config);
    ASSERT_EQ(poll(stack.handle, 1), KELVOR_STATUS_OK);
    Screening screening;
    // With a refusing verdict, a screen left in place would show twice below: in the recorded
    // sources and in a call that does not ring.
    screening.verdict = 403;
    ASSERT_EQ(kelvor_stack_screen(stack.handle, &Screening::callback, &screening), KELVOR_STATUS_OK);
    ASSERT_EQ(kelvor_stack_screen(stack.handle, nullptr, nullptr), KELVOR_STATUS_OK);
    config.events.seen.clear();
    ASSERT_EQ(hand_in(stack.handle, request("INVITE", "unscreened"), "127.0.3.1:5070", 10), KELVOR_STATUS_OK);
    ASSERT_EQ(poll(stack.handle, 10), KELVOR_STATUS_OK);
    EXPECT_TRUE(screening.sources.empty());
    EXPECT_EQ(incomingCalls(config), 1u);
    // Removing a screen still checks the handle first, so a null callback does not turn a bad
    // handle into a success.
    EXPECT_EQ(kelvor_stack_screen(0xDEAD, nullptr, nullptr), KELVOR_STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace kelvor::ffi::test
