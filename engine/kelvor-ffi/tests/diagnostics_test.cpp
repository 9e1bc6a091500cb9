// The engine log, the state text, the counters and the message hook, through kelvor.h.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"

namespace kelvor::ffi::test {
namespace {

struct LogLine {
    std::uint64_t stack = 0;
    std::uint32_t level = 0;
    std::string target;
    std::string message;
    std::uint64_t suppressed = 0;
};

struct Lines {
    std::vector<LogLine> seen;
    std::function<void(const kelvor_log_record_t&)> during;

    static void callback(const kelvor_log_record_t* r, void* user) {
        auto* self = static_cast<Lines*>(user);
        self->seen.push_back(LogLine{r->stack, r->level, std::string(r->target, r->target_len),
                                     std::string(r->message, r->message_len), r->suppressed});
        if (self->during) self->during(*r);
    }
};

// A call that reaches the stack and is refused there, so it writes one "api" line.
std::uint32_t refused_call(std::uint64_t stack, std::uint64_t now_ms) {
    return kelvor_stack_stream_closed(stack, 99, now_ms);
}

std::string state_text(std::uint64_t stack) {
    std::size_t needed = 0;
    kelvor_stack_state_text(stack, nullptr, 0, &needed);
    std::string text(needed, '\0');
    if (kelvor_stack_state_text(stack, text.data(), text.size(), &needed) != KELVOR_STATUS_OK) return "<refused>";
    text.resize(needed - 1);
    return text;
}

TEST(EngineLog, BurstOf250KeepsTheFirst200AndTheNextLineCountsTheRest) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u);
    Lines lines;
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_DEBUG, &Lines::callback, &lines), KELVOR_STATUS_OK);
    for (int i = 0; i < 250; ++i) ASSERT_EQ(refused_call(stack.handle, 0), KELVOR_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(lines.seen.size(), 200u);
    for (const LogLine& l : lines.seen) EXPECT_EQ(l.suppressed, 0u);
    EXPECT_EQ(lines.seen.front().level, static_cast<std::uint32_t>(KELVOR_LOG_LEVEL_DEBUG));
    EXPECT_EQ(lines.seen.front().target, "api");
    EXPECT_EQ(lines.seen.front().stack, stack.handle);
    EXPECT_EQ(lines.seen.front().message.rfind("refused, InvalidArgument: transport 99 is not one this stack has", 0), 0u)
        << lines.seen.front().message;

    // One second of the stack's clock refills 100 tokens; the next line tells what was lost.
    ASSERT_EQ(poll(stack.handle, 1000), KELVOR_STATUS_OK);
    ASSERT_EQ(refused_call(stack.handle, 1000), KELVOR_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(lines.seen.size(), 201u);
    EXPECT_EQ(lines.seen.back().suppressed, 50u);
    EXPECT_NE(state_text(stack.handle).find("log: debug, 50 lines suppressed"), std::string::npos);
}

TEST(EngineLog, LevelIsCheckedFirstAndOffDiscardsTheQueue) {
    EXPECT_EQ(kelvor_stack_log(0xDEAD, 6, &Lines::callback, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "6 is not a log level; KELVOR_LOG_LEVEL_TRACE is 5, the most");
    Config config;
    Stack stack(config);
    Lines lines;
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_DEBUG, &Lines::callback, &lines), KELVOR_STATUS_OK);
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_OFF, &Lines::callback, &lines), KELVOR_STATUS_OK);
    refused_call(stack.handle, 0);
    EXPECT_TRUE(lines.seen.empty());
}

TEST(EngineLog, CallbackMayCallBackIntoTheStackWithoutDeadlock) {
    Config config;
    Stack stack(config);
    Lines lines;
    std::vector<std::uint32_t> inner;
    lines.during = [&](const kelvor_log_record_t&) {
        if (inner.size() >= 3) return;
        // Runs outside the stack lock: the stack answers, and the inner call's own line
        // waits for a later flush rather than re-entering this one.
        inner.push_back(refused_call(stack.handle, 0));
        kelvor_counters_t c{};
        c.size = sizeof c;
        inner.push_back(kelvor_stack_counters(stack.handle, &c));
    };
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_DEBUG, &Lines::callback, &lines), KELVOR_STATUS_OK);
    refused_call(stack.handle, 0);
    ASSERT_EQ(lines.seen.size(), 1u);
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0], KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(inner[1], KELVOR_STATUS_OK);
    refused_call(stack.handle, 0);  // its flush delivers the waiting line first
    EXPECT_GE(lines.seen.size(), 3u);
}

// A host's callback often hands the line to another thread and waits for it, and that
// thread may be inside the stack already: the callback runs with no lock held, so the
// other thread's calls finish (their own flush finds this one delivering and leaves its
// lines queued) and nothing waits forever. A callback may also replace itself.
TEST(EngineLog, CallbackThatWaitsOnAnotherThreadsStackCallsOrReplacesItselfNeverDeadlocks) {
    Config config;
    Stack stack(config);
    Lines lines;
    Lines successor;
    std::vector<std::uint32_t> other_thread;
    bool waited = false;
    lines.during = [&](const kelvor_log_record_t&) {
        if (!other_thread.empty()) return;
        auto done = std::async(std::launch::async, [&] {
            std::vector<std::uint32_t> s;
            s.push_back(refused_call(stack.handle, 0));
            s.push_back(poll(stack.handle, 0));
            s.push_back(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_DEBUG, &Lines::callback, &lines));
            return s;
        });
        waited = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (waited) other_thread = done.get();
        // The callback hands the log to another callback from inside itself.
        EXPECT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_DEBUG, &Lines::callback, &successor),
                  KELVOR_STATUS_OK);
    };
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_DEBUG, &Lines::callback, &lines), KELVOR_STATUS_OK);
    refused_call(stack.handle, 0);
    ASSERT_TRUE(waited) << "a stack call on another thread did not finish while the callback waited for it";
    EXPECT_EQ(other_thread,
              (std::vector<std::uint32_t>{KELVOR_STATUS_INVALID_ARGUMENT, KELVOR_STATUS_OK, KELVOR_STATUS_OK}));
    ASSERT_EQ(lines.seen.size(), 1u);
    // The other thread's line waited for a later flush, which goes to the successor.
    refused_call(stack.handle, 0);
    EXPECT_EQ(lines.seen.size(), 1u);
    ASSERT_EQ(successor.seen.size(), 2u);
    EXPECT_EQ(successor.seen[0].target, "api");
}

// The last stack call a host makes may come from its log callback: destroying the stack
// there returns, the flush that called it finishes, and the handle is stale afterwards.
TEST(EngineLog, CallbackMayDestroyItsOwnStack) {
    Config config;
    Stack stack(config);
    Lines lines;
    std::uint32_t destroyed = 99;
    lines.during = [&](const kelvor_log_record_t&) {
        if (destroyed == 99) destroyed = kelvor_stack_destroy(stack.handle);
    };
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_DEBUG, &Lines::callback, &lines), KELVOR_STATUS_OK);
    refused_call(stack.handle, 0);
    refused_call(stack.handle, 0);
    EXPECT_EQ(destroyed, KELVOR_STATUS_OK);
    EXPECT_EQ(lines.seen.size(), 1u);
    EXPECT_EQ(refused_call(stack.handle, 0), KELVOR_STATUS_STALE_HANDLE);
    stack.handle = 0;
}

TEST(EngineLog, TraceLinesCarryNoCredentialInEitherMode) {
    const std::string salt = "a host secret of 32 bytes, here!";
    Config config;
    config.c.pseudonym_salt = reinterpret_cast<const std::uint8_t*>(salt.data());
    config.c.pseudonym_salt_len = salt.size();
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u);
    Lines lines;
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_TRACE, &Lines::callback, &lines), KELVOR_STATUS_OK);
    std::string req = request("OPTIONS", "trace1");
    req.insert(req.find("Content-Length"),
               "Authorization: Digest username=\"peer\", realm=\"x\",\r\n response=\"5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e\"\r\n");
    ASSERT_EQ(hand_in(stack.handle, req, "127.0.0.1:5070", 0), KELVOR_STATUS_OK);
    ASSERT_EQ(kelvor_stack_diagnostic_trace(stack.handle, KELVOR_TOGGLE_ON), KELVOR_STATUS_OK);
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "trace2").insert(0, ""), "127.0.0.1:5070", 0), KELVOR_STATUS_OK);
    std::string req3 = request("OPTIONS", "trace3");
    req3.insert(req3.find("Content-Length"), "Proxy-Authorization: Digest response=\"0ddba11c0ffee0ddba11\"\r\n");
    ASSERT_EQ(hand_in(stack.handle, req3, "127.0.0.1:5070", 0), KELVOR_STATUS_OK);
    ASSERT_EQ(hand_in(stack.handle, "\x01\x02 not sip \xff", "127.0.0.1:5070", 0), KELVOR_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(kelvor_stack_diagnostic_trace(stack.handle, KELVOR_TOGGLE_OFF), KELVOR_STATUS_OK);
    ASSERT_EQ(hand_in(stack.handle, "\x01\x02 not sip \xff", "127.0.0.1:5070", 0), KELVOR_STATUS_INVALID_ARGUMENT);

    std::vector<std::string> sip;
    for (const LogLine& l : lines.seen) {
        if (l.target == "sip") sip.push_back(l.message);
        EXPECT_EQ(l.message.find("5ca1ab1e"), std::string::npos) << l.message;
        EXPECT_EQ(l.message.find("0ddba11c0ffee"), std::string::npos) << l.message;
        EXPECT_EQ(l.message.find(salt), std::string::npos) << l.message;
    }
    ASSERT_GE(sip.size(), 3u);
    // Pseudonymised: the far end's user and address are gone, its port stays.
    EXPECT_EQ(sip[0].rfind("received from ", 0), 0u) << sip[0];
    EXPECT_EQ(sip[0].find("127.0.0.1"), std::string::npos) << sip[0];
    EXPECT_EQ(sip[0].find("peer@"), std::string::npos) << sip[0];
    EXPECT_NE(sip[0].find(":5070, "), std::string::npos) << sip[0];
    EXPECT_NE(sip[0].find("Authorization: REDACTED"), std::string::npos) << sip[0];
    // With the trace switch on, people and addresses show; credentials never do.
    bool clear_seen = false;
    for (const std::string& s : sip) clear_seen |= s.find("sip:peer@127.0.0.1:5070") != std::string::npos;
    EXPECT_TRUE(clear_seen);
    bool withheld = false;
    for (const std::string& s : sip) withheld |= s.find("bytes the parser does not read, withheld") != std::string::npos;
    EXPECT_TRUE(withheld);
}

// A hook that holds the stack and asks from inside it.
struct Hooking {
    std::uint64_t stack = 0;
    std::uint32_t verdict = KELVOR_HOOK_KEEP;
    std::string replacement = {};
    std::vector<std::uint32_t> inner_status = {};
    std::string busy_text = {};
    std::uint32_t replace_status = 0;
    std::string replace_error = {};
    std::size_t calls = 0;

    static std::uint32_t callback(const kelvor_hooked_message_t* m, void* user) {
        auto* self = static_cast<Hooking*>(user);
        ++self->calls;
        kelvor_counters_t c{};
        c.size = sizeof c;
        self->inner_status.push_back(kelvor_stack_counters(self->stack, &c));
        self->busy_text = state_text(self->stack);
        if (!self->replacement.empty()) {
            self->replace_status = kelvor_hooked_message_replace(
                reinterpret_cast<const std::uint8_t*>(self->replacement.data()), self->replacement.size());
            self->replace_error = last_error();
        }
        (void)m;
        return self->verdict;
    }
};

TEST(MessageHook, RunsUnderTheLockSoCallsBackAreBusyAndStateTextUsesTheSnapshot) {
    Config config;
    Stack stack(config);
    Hooking hook{stack.handle};
    ASSERT_EQ(kelvor_stack_message_hook(stack.handle, &Hooking::callback, &hook), KELVOR_STATUS_OK);
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "busy1"), "127.0.0.1:5070", 0), KELVOR_STATUS_OK);
    ASSERT_EQ(hook.calls, 1u);
    EXPECT_EQ(hook.inner_status.front(), KELVOR_STATUS_BUSY);
    EXPECT_EQ(hook.busy_text, "stack " + std::to_string(stack.handle) +
                                  " was in use when asked, and no poll has kept a snapshot yet\n");
    EXPECT_EQ(kelvor_hooked_message_replace(reinterpret_cast<const std::uint8_t*>("x"), 1), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "no message hook is running on this thread");
}

TEST(MessageHook, DropSendsNothingAndAnOversizeReplacementIsRefused) {
    Config config;
    Stack stack(config);
    Hooking hook{stack.handle};
    ASSERT_EQ(kelvor_stack_message_hook(stack.handle, &Hooking::callback, &hook), KELVOR_STATUS_OK);
    // The OPTIONS is answered: the answer goes through the hook on its way out.
    hook.verdict = KELVOR_HOOK_DROP;
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "drop1"), "127.0.0.1:5070", 0), KELVOR_STATUS_OK);
    // Incoming dropped: nothing processed, nothing answered.
    EXPECT_EQ(take_transmit(stack.handle).bytes, "");

    hook.verdict = KELVOR_HOOK_KEEP;
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "drop2"), "127.0.0.1:5070", 1), KELVOR_STATUS_OK);
    hook.verdict = KELVOR_HOOK_DROP;
    EXPECT_EQ(take_transmit(stack.handle).bytes, "");  // the answer was dropped on its way out

    // A replacement longer than the ABI takes is refused inside the hook, where the host
    // can see it, and the answer goes as the stack wrote it.
    for (const std::size_t size : {std::size_t{65537}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        hook.verdict = KELVOR_HOOK_KEEP;
        hook.replacement.clear();
        ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "big" + std::to_string(size)), "127.0.0.1:5070", 2),
                  KELVOR_STATUS_OK);
        hook.verdict = KELVOR_HOOK_REPLACE;
        const std::string head = "SIP/2.0 200 OK\r\nX-Big: ";
        const std::string tail = "\r\nContent-Length: 0\r\n\r\n";
        hook.replacement = head + std::string(size - head.size() - tail.size(), 'a') + tail;
        ASSERT_EQ(hook.replacement.size(), size);
        const Taken big = take_transmit(stack.handle, 80000);
        EXPECT_EQ(hook.replace_status, KELVOR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(hook.replace_error,
                  "bytes says it is " + std::to_string(size) + " bytes, which is longer than this ABI accepts");
        EXPECT_LT(big.bytes.size(), 65536u);
        EXPECT_EQ(big.bytes.rfind("SIP/2.0 200", 0), 0u);
        EXPECT_EQ(big.bytes.find("X-Big"), std::string::npos);
    }

    hook.verdict = KELVOR_HOOK_KEEP;
    hook.replacement.clear();
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "small1"), "127.0.0.1:5070", 3), KELVOR_STATUS_OK);
    hook.verdict = KELVOR_HOOK_REPLACE;
    hook.replacement = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKx\r\nX-Replaced: yes\r\n"
                       "Content-Length: 0\r\n\r\n";
    EXPECT_NE(take_transmit(stack.handle).bytes.find("X-Replaced: yes"), std::string::npos);
}

// An outgoing replacement is read before it goes: one that is no message, carries bytes
// past its message or outgrows a datagram goes nowhere, the message goes as the stack
// wrote it, and the log says why.
TEST(MessageHook, AnOutgoingReplacementThatCannotGoLeavesTheMessageAsItWas) {
    const std::string head = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKx\r\nX-Replaced: yes\r\n";
    const std::string tail = "Content-Length: 0\r\n\r\n";
    // 65,520 bytes: a message by size, but more than one UDP datagram carries.
    const std::string fields = [&] {
        std::string f;
        for (int i = 0; i < 5; ++i) f += "X-Big-" + std::to_string(i) + ": " + std::string(13000, 'a') + "\r\n";
        const std::size_t rest = 65520 - head.size() - f.size() - tail.size() - std::string("X-Pad: \r\n").size();
        return f + "X-Pad: " + std::string(rest, 'p') + "\r\n";
    }();
    struct Row {
        const char* name;
        std::string replacement;
        std::string why;
    } const rows[] = {
        {"over a datagram", head + fields + tail, "it is 65520 bytes, and one UDP datagram carries at most 65507"},
        {"not a message", "X-Replaced: yes, and nothing else", "it is not a SIP message: "},
        {"bytes past its end", head + tail + "X-Replaced: yes", "bytes follow the end of its message"},
    };
    Config config;
    Stack stack(config);
    Lines lines;
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_WARN, &Lines::callback, &lines), KELVOR_STATUS_OK);
    Hooking hook{stack.handle};
    ASSERT_EQ(kelvor_stack_message_hook(stack.handle, &Hooking::callback, &hook), KELVOR_STATUS_OK);
    std::uint64_t now = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hook.verdict = KELVOR_HOOK_KEEP;
        hook.replacement.clear();
        ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "unfit" + std::to_string(now)), "127.0.0.1:5070", now),
                  KELVOR_STATUS_OK);
        hook.verdict = KELVOR_HOOK_REPLACE;
        hook.replacement = row.replacement;
        lines.seen.clear();
        const Taken sent = take_transmit(stack.handle, 80000);
        EXPECT_EQ(hook.replace_status, KELVOR_STATUS_OK);
        EXPECT_TRUE(sent.bytes.starts_with("SIP/2.0 200")) << sent.bytes.substr(0, 80);
        EXPECT_EQ(sent.bytes.find("X-Replaced"), std::string::npos);
        ASSERT_EQ(lines.seen.size(), 1u);
        EXPECT_TRUE(lines.seen[0].message.starts_with("the message hook's replacement was not sent")) << lines.seen[0].message;
        EXPECT_NE(lines.seen[0].message.find(row.why), std::string::npos) << lines.seen[0].message;
        ++now;
    }
}

// The host's hook and the trace level each turn the reading of messages on and off
// while the stack runs: whichever was turned on later, or is left on when the other goes,
// sees the OPTIONS handed in and its answer, and with both off nobody does.
TEST(MessageHook, AHookOrTraceTurnedOnLaterOrLeftOnSeesEveryMessage) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u);
    Lines lines;
    Hooking hook{stack.handle};
    struct Row {
        const char* name;
        bool hook;
        std::uint32_t level;
    } const rows[] = {
        {"neither", false, KELVOR_LOG_LEVEL_OFF},
        {"trace turned on", false, KELVOR_LOG_LEVEL_TRACE},
        {"hook turned on beside the trace", true, KELVOR_LOG_LEVEL_TRACE},
        {"trace turned down, hook left", true, KELVOR_LOG_LEVEL_DEBUG},
        {"hook gone, log below trace", false, KELVOR_LOG_LEVEL_DEBUG},
        {"hook on again", true, KELVOR_LOG_LEVEL_DEBUG},
        {"hook gone, trace on again", false, KELVOR_LOG_LEVEL_TRACE},
        {"both off", false, KELVOR_LOG_LEVEL_OFF},
    };
    std::uint64_t now = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(kelvor_stack_message_hook(stack.handle, row.hook ? &Hooking::callback : nullptr, &hook),
                  KELVOR_STATUS_OK);
        ASSERT_EQ(kelvor_stack_log(stack.handle, row.level, &Lines::callback, &lines), KELVOR_STATUS_OK);
        hook.calls = 0;
        lines.seen.clear();
        ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "later" + std::to_string(now)), "127.0.0.1:5070", now),
                  KELVOR_STATUS_OK);
        EXPECT_TRUE(take_transmit(stack.handle).bytes.starts_with("SIP/2.0 200"));
        EXPECT_EQ(hook.calls, row.hook ? 2u : 0u);
        std::vector<std::string> sip;
        for (const LogLine& l : lines.seen) {
            if (l.target == "sip") sip.push_back(l.message);
        }
        if (row.level == KELVOR_LOG_LEVEL_TRACE) {
            ASSERT_EQ(sip.size(), 2u);
            EXPECT_TRUE(sip[0].starts_with("received from ")) << sip[0];
            EXPECT_TRUE(sip[1].starts_with("sent to ")) << sip[1];
        } else {
            EXPECT_TRUE(sip.empty()) << sip.front();
        }
        ++now;
    }
}

TEST(StateText, NeverLongerThanItsBudgetAndListsTheLastEightRefusals) {
    Config config;
    config.c.rtp_port_min = 10000;
    config.c.rtp_port_max = 20000;
    Stack stack(config);
    for (int i = 0; i < 9; ++i) refused_call(stack.handle, static_cast<std::uint64_t>(i));
    const std::string text = state_text(stack.handle);
    EXPECT_EQ(text.rfind("stack " + std::to_string(stack.handle) + ", taken at 0 ms with the stack held\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("rtp ports: 10000..20000, 5000 pairs, 0 reserved\n"), std::string::npos) << text;
    EXPECT_NE(text.find("last errors: 8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  at 0 ms, InvalidArgument: transport 99"), std::string::npos) << text;
    EXPECT_LE(text.size(), 16383u);

    std::size_t needed = 0;
    EXPECT_EQ(kelvor_stack_state_text(stack.handle, nullptr, 4, &needed), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kelvor_stack_state_text(stack.handle, nullptr, 0, &needed), KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, text.size() + 1);
}

// Nine refusals at nine instants: the ninth pushes the first out, and the eight left are
// listed oldest first with the stack's time of each.
TEST(StateText, TheLastEightRefusalsAreTheNewestListedOldestFirst) {
    Config config;
    Stack stack(config);
    for (std::uint64_t i = 0; i < 9; ++i) {
        ASSERT_EQ(poll(stack.handle, 10 * i), KELVOR_STATUS_OK);
        ASSERT_EQ(kelvor_stack_stream_closed(stack.handle, 100 + i, 10 * i), KELVOR_STATUS_INVALID_ARGUMENT);
    }
    const std::string text = state_text(stack.handle);
    const auto list = text.find("last errors: 8\n");
    ASSERT_NE(list, std::string::npos) << text;
    EXPECT_EQ(text.find("transport 100 "), std::string::npos) << text;
    std::size_t at = list;
    for (std::uint64_t i = 1; i < 9; ++i) {
        const std::string line =
            "  at " + std::to_string(10 * i) + " ms, InvalidArgument: transport " + std::to_string(100 + i) + " ";
        const auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
}

// The RTP line counts the range's pairs and the ports the application holds right now.
TEST(StateText, TheRtpLineCountsPairsAndThePortsReservedNow) {
    struct Row {
        std::uint32_t min;
        std::uint32_t max;
        int reserve;
        int release;
        const char* line;
    } const rows[] = {
        {10000, 20000, 0, 0, "rtp ports: 10000..20000, 5000 pairs, 0 reserved\n"},
        {10001, 10003, 1, 0, "rtp ports: 10001..10003, 1 pairs, 1 reserved\n"},
        {10000, 10010, 3, 1, "rtp ports: 10000..10010, 5 pairs, 2 reserved\n"},
        {0, 0, 0, 0, "rtp ports: any, chosen by the application\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        Config config;
        config.c.rtp_port_min = row.min;
        config.c.rtp_port_max = row.max;
        Stack stack(config);
        std::vector<std::uint32_t> held;
        for (int i = 0; i < row.reserve; ++i) {
            std::uint32_t port = 0;
            ASSERT_EQ(kelvor_stack_rtp_port_reserve(stack.handle, &port), KELVOR_STATUS_OK) << last_error();
            held.push_back(port);
        }
        for (int i = 0; i < row.release; ++i) {
            ASSERT_EQ(kelvor_stack_rtp_port_release(stack.handle, held[static_cast<std::size_t>(i)]), KELVOR_STATUS_OK);
        }
        const std::string text = state_text(stack.handle);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
    }
}

// The kept snapshot is rendered and redacted when it is read: the busy answer names the
// account by its pseudonym, as the text read with the lock does.
TEST(StateText, WhileBusyAnswersWithTheKeptSnapshotUnderItsOwnFirstLine) {
    Config config;
    Stack stack(config);
    AccountRecord r;
    r.aor = "sip:alice.liddell@atlanta.example.com";
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(stack.handle, r.get(), &account), KELVOR_STATUS_OK) << last_error();
    for (int i = 0; i < 3; ++i) refused_call(stack.handle, 0);
    const std::string kept = state_text(stack.handle);  // rendered with the lock, and kept
    ASSERT_NE(kept.find("@atlanta.example.com"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("alice.liddell"), std::string::npos) << kept;
    Hooking hook{stack.handle};
    ASSERT_EQ(kelvor_stack_message_hook(stack.handle, &Hooking::callback, &hook), KELVOR_STATUS_OK);
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "busy2"), "127.0.0.1:5070", 0), KELVOR_STATUS_OK);
    EXPECT_EQ(hook.busy_text, "stack " + std::to_string(stack.handle) +
                                  " was in use when asked; this is the snapshot the last poll kept at 0 ms\n" +
                                  kept.substr(kept.find('\n') + 1));
    EXPECT_LE(hook.busy_text.size(), 16383u);
}

// A poll that delivers keeps a fresh snapshot once the stack's latest reading is a second
// past the kept one, though the poll's own reading may trail the latest by up to 50 ms.
TEST(StateText, APollKeepsItsSnapshotBySecondsOfTheStacksLatestReading) {
    struct Row {
        std::uint64_t second_in;
        std::uint64_t second_poll;
        const char* kept;
    } const rows[] = {
        {2000, 1960, "kept at 2000 ms\n"},  // the poll trails the receive that made it a second
        {1990, 1990, "kept at 1000 ms\n"},  // under a second: the snapshot stays
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kept);
        Config config;
        Stack stack(config);
        ASSERT_EQ(hand_in(stack.handle, request("INVITE", "snap1"), "127.0.0.1:5070", 1000), KELVOR_STATUS_OK);
        ASSERT_EQ(poll(stack.handle, 1000), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(hand_in(stack.handle, request("INVITE", "snap2"), "127.0.0.1:5070", row.second_in),
                  KELVOR_STATUS_OK);
        ASSERT_EQ(poll(stack.handle, row.second_poll), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(config.events.count(KELVOR_EVENT_KIND_INCOMING_CALL), 2u);
        Hooking hook{stack.handle};
        ASSERT_EQ(kelvor_stack_message_hook(stack.handle, &Hooking::callback, &hook), KELVOR_STATUS_OK);
        ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "snap3"), "127.0.0.1:5070", row.second_in),
                  KELVOR_STATUS_OK);
        EXPECT_NE(hook.busy_text.find(std::string("this is the snapshot the last poll ") + row.kept),
                  std::string::npos)
            << hook.busy_text.substr(0, 200);
    }
}

// A snapshot is read into the room of the one kept two snapshots before: one taken after
// accounts and refusals went shows only what is left, with the lock and on the busy path.
TEST(StateText, ASnapshotTakenAfterAccountsWentNamesOnlyThoseLeft) {
    Config config;
    Stack stack(config);
    std::vector<std::uint64_t> accounts;
    for (const char* domain : {"one.example", "two.example", "three.example"}) {
        AccountRecord r;
        r.aor = std::string("sip:alice@") + domain;
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(stack.handle, r.get(), &account), KELVOR_STATUS_OK) << last_error();
        accounts.push_back(account);
    }
    refused_call(stack.handle, 0);
    const std::string full = state_text(stack.handle);
    ASSERT_NE(full.find("@three.example"), std::string::npos) << full;
    ASSERT_NE(full.find("last errors: 1\n"), std::string::npos) << full;
    state_text(stack.handle);
    for (std::size_t i = 1; i < accounts.size(); ++i) {
        ASSERT_EQ(kelvor_account_remove(stack.handle, accounts[i]), KELVOR_STATUS_OK) << last_error();
    }
    const std::string left = state_text(stack.handle);
    EXPECT_NE(left.find("@one.example"), std::string::npos) << left;
    EXPECT_EQ(left.find("@two.example"), std::string::npos) << left;
    EXPECT_EQ(left.find("@three.example"), std::string::npos) << left;
    EXPECT_NE(left.find("last errors: 1\n"), std::string::npos) << left;

    Hooking hook{stack.handle};
    ASSERT_EQ(kelvor_stack_message_hook(stack.handle, &Hooking::callback, &hook), KELVOR_STATUS_OK);
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "busy4"), "127.0.0.1:5070", 0), KELVOR_STATUS_OK);
    EXPECT_EQ(hook.busy_text, "stack " + std::to_string(stack.handle) +
                                  " was in use when asked; this is the snapshot the last poll kept at 0 ms\n" +
                                  left.substr(left.find('\n') + 1));
}

// A snapshot cut to the budget under its own first line is cut again under the longer
// line of the busy answer, so the busy answer fits a 16,384-byte buffer too.
TEST(StateText, ASnapshotCutToTheBudgetIsCutAgainUnderTheBusyLine) {
    Config config;
    Stack stack(config);
    for (int i = 0; i < 40; ++i) {
        AccountRecord r;
        r.aor = "sip:alice@" + std::string(1000, 'h') + std::to_string(i) + ".example";
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(stack.handle, r.get(), &account), KELVOR_STATUS_OK) << last_error();
    }
    const std::string held = state_text(stack.handle);
    ASSERT_TRUE(held.ends_with("\n[truncated]\n")) << held.size();
    EXPECT_LE(held.size(), 16383u);

    Hooking hook{stack.handle};
    ASSERT_EQ(kelvor_stack_message_hook(stack.handle, &Hooking::callback, &hook), KELVOR_STATUS_OK);
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "busy3"), "127.0.0.1:5070", 0), KELVOR_STATUS_OK);
    const std::string busy = hook.busy_text;
    EXPECT_TRUE(busy.starts_with("stack " + std::to_string(stack.handle) + " was in use when asked; this is"))
        << busy.substr(0, 120);
    EXPECT_TRUE(busy.ends_with("\n[truncated]\n"));
    EXPECT_LE(busy.size(), 16383u);
    EXPECT_GT(busy.size(), 16000u);
}

TEST(Counters, ReadsTheOutboxDropsAndZeroesWhatTheCallerDeclaredBeyond) {
    Config config;
    Stack stack(config);
    std::array<std::uint8_t, 240> raw{};
    raw.fill(0xEE);
    const std::size_t declared = 240;
    std::memcpy(raw.data(), &declared, sizeof declared);
    ASSERT_EQ(kelvor_stack_counters(stack.handle, reinterpret_cast<kelvor_counters_t*>(raw.data())), KELVOR_STATUS_OK);
    kelvor_counters_t c{};
    std::memcpy(&c, raw.data(), sizeof c);
    EXPECT_EQ(c.size, 232u);
    EXPECT_EQ(c.events_dropped, 0u);
    EXPECT_EQ(c.requests_retransmitted, 0u);
    for (std::size_t i = 232; i < 240; ++i) EXPECT_EQ(raw[i], 0u);
    EXPECT_EQ(kelvor_stack_counters(stack.handle, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
}


// Balanced outside its strings, closed exactly at its last byte, every string closed.
bool one_json_document(const std::string& text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            else if (static_cast<unsigned char>(c) < 0x20) return false;
            continue;
        }
        if (c == '"') in_string = true;
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (--depth < 0) return false;
            if (depth == 0 && i + 1 != text.size()) return false;
        }
    }
    return !in_string && depth == 0 && !text.empty();
}

// A peer chooses its Call-ID, and a Call-ID may hold what reads as a key: each value a
// peer wrote is redacted on its own, so the document stays whole and names no address.
TEST(DiagnosticsJsonOfAStack, EachPeerTextIsRedactedAndTheDocumentStaysWhole) {
    Config config;
    Stack stack(config);
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "inline:c2VjcmV0a2V5@192.0.2.7"), "192.0.2.7:5070", 0),
              KELVOR_STATUS_OK);
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "second-call@198.51.100.9"), "198.51.100.9:5070", 0),
              KELVOR_STATUS_OK);
    std::size_t needed = 0;
    ASSERT_EQ(kelvor_stack_diagnostics_json(stack.handle, nullptr, 0, &needed), KELVOR_STATUS_BUFFER_TOO_SMALL);
    std::string json(needed, '\0');
    ASSERT_EQ(kelvor_stack_diagnostics_json(stack.handle, json.data(), json.size(), &needed), KELVOR_STATUS_OK);
    json.resize(needed - 1);
    EXPECT_TRUE(one_json_document(json)) << json;
    EXPECT_NE(json.find("\"call_id\":\"inline:REDACTED\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"call_id\":\"second-call@"), std::string::npos) << json;
    for (const char* gone : {"c2VjcmV0a2V5", "192.0.2.7", "198.51.100.9"}) {
        EXPECT_EQ(json.find(gone), std::string::npos) << gone << " in " << json;
    }
}

// Each counter is read from the part that counts it into its own field: a granted and a
// refused registration and a retransmitted request's repeated answer move exactly theirs.
TEST(Counters, EachEventMovesItsOwnFieldAndNoOther) {
    Config config;
    Stack stack(config);
    std::uint64_t now = 0;
    auto register_answered = [&](const std::string& user, const std::string& status) {
        AccountRecord r;
        r.aor = "sip:" + user + "@127.0.0.1";
        r.contact = "sip:" + user + "@127.0.0.1:5060";
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(stack.handle, r.get(), &account), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(kelvor_account_register(stack.handle, account, now), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(poll(stack.handle, now), KELVOR_STATUS_OK);
        const Taken reg = take_transmit(stack.handle);
        ASSERT_TRUE(reg.bytes.starts_with("REGISTER ")) << reg.bytes;
        const std::string extra = "Contact: " + field_of(reg.bytes, "Contact") + ";expires=3600\r\n";
        now += 10;
        ASSERT_EQ(hand_in(stack.handle, answer(reg.bytes, status, extra), "127.0.0.1:5070", now), KELVOR_STATUS_OK);
        ASSERT_EQ(poll(stack.handle, now), KELVOR_STATUS_OK);
        while (!take_transmit(stack.handle).bytes.empty()) {}
    };
    register_answered("alice", "200 OK");
    register_answered("bob", "403 Forbidden");
    const std::string options = request("OPTIONS", "twice");
    ASSERT_EQ(hand_in(stack.handle, options, "127.0.0.1:5070", now), KELVOR_STATUS_OK);
    ASSERT_FALSE(take_transmit(stack.handle).bytes.empty());
    ASSERT_EQ(hand_in(stack.handle, options, "127.0.0.1:5070", now + 5), KELVOR_STATUS_OK);
    EXPECT_TRUE(take_transmit(stack.handle).bytes.starts_with("SIP/2.0 200"));

    kelvor_counters_t c{};
    c.size = sizeof c;
    ASSERT_EQ(kelvor_stack_counters(stack.handle, &c), KELVOR_STATUS_OK);
    const std::pair<const char*, std::uint64_t> fields[] = {
        {"registrations_attempted", c.registrations_attempted},
        {"registrations_succeeded", c.registrations_succeeded},
        {"registrations_failed_rejected", c.registrations_failed_rejected},
        {"responses_retransmitted", c.responses_retransmitted},
    };
    const std::uint64_t expected[] = {2, 1, 1, 1};
    for (std::size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(fields[i].second, expected[i]) << fields[i].first;
    // The other 24 fields stay at zero.
    std::uint64_t others = 0;
    const auto* all = reinterpret_cast<const std::uint64_t*>(reinterpret_cast<const std::uint8_t*>(&c) + sizeof c.size);
    for (std::size_t i = 0; i < 28; ++i) others += all[i];
    EXPECT_EQ(others, 5u) << "a field beside the four moved";
}

// The same for one call's record: a caller whose Call-ID reads as a key gets it redacted
// as one value, and the record keeps its decisions after it.
TEST(DiagnosticsJsonOfAStack, ACallsRecordRedactsItsCallIdAsOneValue) {
    Config config;
    Stack stack(config);
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 30000 RTP/AVP 0\r\n";
    const std::string invite = "INVITE sip:ffi@127.0.0.1:5060 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKrec1\r\n"
                               "Max-Forwards: 70\r\n"
                               "From: <sip:peer@127.0.0.1:5070>;tag=rec1\r\n"
                               "To: <sip:ffi@127.0.0.1:5060>\r\n"
                               "Call-ID: inline:c2VjcmV0a2V5@192.0.2.7\r\n"
                               "CSeq: 1 INVITE\r\n"
                               "Contact: <sip:peer@127.0.0.1:5070>\r\n"
                               "Content-Type: application/sdp\r\n"
                               "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    ASSERT_EQ(hand_in(stack.handle, invite, "127.0.0.1:5070", 0), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(stack.handle, 0), KELVOR_STATUS_OK);
    std::uint64_t call = 0;
    for (const auto& seen : config.events.seen) {
        if (seen.kind == KELVOR_EVENT_KIND_INCOMING_CALL) call = seen.call;
    }
    ASSERT_NE(call, 0u);
    std::size_t needed = 0;
    ASSERT_EQ(kelvor_call_record_json(stack.handle, call, nullptr, 0, &needed), KELVOR_STATUS_BUFFER_TOO_SMALL);
    std::string json(needed, '\0');
    ASSERT_EQ(kelvor_call_record_json(stack.handle, call, json.data(), json.size(), &needed), KELVOR_STATUS_OK);
    json.resize(needed - 1);
    EXPECT_TRUE(one_json_document(json)) << json;
    EXPECT_TRUE(json.starts_with("{\"call_id\":\"inline:REDACTED\",\"dropped\":0,\"decisions\":[{")) << json;
    EXPECT_EQ(json.find("c2VjcmV0a2V5"), std::string::npos) << json;
}

}  // namespace
}  // namespace kelvor::ffi::test
