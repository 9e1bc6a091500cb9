// The host's INVITE screen and the per-source INVITE rate: what the callback reads, how
// its verdict reaches the wire, and that a refused INVITE makes no call.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

struct Screened {
    std::uint32_t verdict = 200;
    std::vector<std::string> sources;
    std::vector<std::string> messages;
    std::vector<std::uint64_t> stacks;
    std::vector<std::size_t> sizes;
    bool null_source = false;

    static std::uint32_t callback(const kelvor_screen_request_t* r, void* user) {
        auto* self = static_cast<Screened*>(user);
        self->sizes.push_back(r->size);
        self->stacks.push_back(r->stack);
        if (r->source == nullptr) self->null_source = true;
        self->sources.emplace_back(r->source ? std::string(r->source, r->source_len) : std::string());
        self->messages.emplace_back(reinterpret_cast<const char*>(r->message), r->message_len);
        return self->verdict;
    }
};

class FfiScreen : public ::testing::Test {
protected:
    void SetUp() override {
        stack = std::make_unique<Stack>(config);
        ASSERT_NE(stack->handle, 0u) << last_error();
        ASSERT_EQ(poll(h(), 1), KELVOR_STATUS_OK);
    }
    std::uint64_t h() const { return stack->handle; }

    // Hands in an INVITE from `source`; returns the first line of what the stack answered
    // (empty when it sent nothing final) and whether an incoming call came of it.
    std::pair<std::string, bool> invite(const std::string& call_id, const std::string& source) {
        config.events.seen.clear();
        EXPECT_EQ(hand_in(h(), request("INVITE", call_id), source, now), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(poll(h(), now), KELVOR_STATUS_OK);
        std::string final_line;
        for (;;) {
            Taken t = take_transmit(h());
            if (t.bytes.empty()) break;
            const std::string line = t.bytes.substr(0, t.bytes.find("\r\n"));
            if (!line.starts_with("SIP/2.0 1")) final_line = line;
        }
        return {final_line, config.events.count(KELVOR_EVENT_KIND_INCOMING_CALL) == 1};
    }

    kelvor_counters_t counters() {
        kelvor_counters_t c{};
        c.size = sizeof c;
        EXPECT_EQ(kelvor_stack_counters(h(), &c), KELVOR_STATUS_OK);
        return c;
    }

    Config config;
    std::unique_ptr<Stack> stack;
    std::uint64_t now = 10;
    int sources = 0;
    std::string next_source() { return "127.0.2." + std::to_string(++sources) + ":5070"; }
};

TEST_F(FfiScreen, TheCallbackReadsTheRequestAndItsVerdictDecides) {
    Screened screened;
    ASSERT_EQ(kelvor_stack_screen(h(), &Screened::callback, &screened), KELVOR_STATUS_OK) << last_error();

    struct Row {
        std::uint32_t verdict;
        const char* answered;  // the final response's first line; empty: a call rings
    };
    const Row rows[] = {
        {200, ""},
        {403, "SIP/2.0 403 Forbidden"},
        {404, "SIP/2.0 404 Not Found"},
        {486, "SIP/2.0 486 Busy Here"},
        {699, "SIP/2.0 699 "},
        // Verdicts that are no refusal status never let an INVITE in.
        {180, "SIP/2.0 500 Server Internal Error"},
        {202, "SIP/2.0 500 Server Internal Error"},
        {302, "SIP/2.0 500 Server Internal Error"},
        {700, "SIP/2.0 500 Server Internal Error"},
        {0x10000 + 200, "SIP/2.0 500 Server Internal Error"},  // 200 after truncation to 16 bits
        {0xFFFFFFFFu, "SIP/2.0 500 Server Internal Error"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.verdict);
        screened.verdict = row.verdict;
        const std::string source = next_source();
        const auto [answer, rang] = invite("screen" + std::to_string(n++), source);
        const std::string expected = row.answered;
        if (expected.empty()) {
            EXPECT_TRUE(rang);
            EXPECT_EQ(answer, "");
        } else {
            EXPECT_FALSE(rang);
            EXPECT_TRUE(answer.starts_with(expected)) << answer;
        }
        ASSERT_FALSE(screened.sources.empty());
        EXPECT_EQ(screened.sources.back(), source);
        EXPECT_TRUE(screened.messages.back().starts_with("INVITE sip:ffi@127.0.0.1:5060 SIP/2.0\r\n"));
        EXPECT_EQ(screened.stacks.back(), h());
        EXPECT_EQ(screened.sizes.back(), sizeof(kelvor_screen_request_t));
    }
    EXPECT_FALSE(screened.null_source);
    EXPECT_EQ(counters().screened_refused_by_policy, std::size(rows) - 1);

    // Removed, the screen is asked nothing more and INVITEs ring again.
    const std::size_t asked = screened.sources.size();
    screened.verdict = 403;
    ASSERT_EQ(kelvor_stack_screen(h(), nullptr, nullptr), KELVOR_STATUS_OK);
    EXPECT_TRUE(invite("after", next_source()).second);
    EXPECT_EQ(screened.sources.size(), asked);
}

TEST_F(FfiScreen, TheInviteRateCountsPerSourceAndRefusesBadArgumentsWithoutChangingIt) {
    struct Bad {
        std::uint64_t interval_ms;
        std::uint32_t burst;
        const char* sentence;
    };
    for (const Bad& bad : {Bad{1000, 0, "a burst of zero would refuse every call"},
                           Bad{0, 2, "an interval of zero is no limit; say Rate::unlimited"}}) {
        EXPECT_EQ(kelvor_stack_invite_limit(h(), bad.interval_ms, bad.burst), KELVOR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), bad.sentence);
    }
    EXPECT_EQ(kelvor_stack_invite_limit(0xDEAD, 1000, 2), KELVOR_STATUS_INVALID_HANDLE);

    ASSERT_EQ(kelvor_stack_invite_limit(h(), 60000, 2), KELVOR_STATUS_OK) << last_error();
    const std::string noisy = next_source();
    EXPECT_TRUE(invite("rate1", noisy).second);
    EXPECT_TRUE(invite("rate2", noisy).second);
    const auto third = invite("rate3", noisy);
    EXPECT_FALSE(third.second);
    EXPECT_TRUE(third.first.starts_with("SIP/2.0 480 ")) << third.first;
    // Another source has a bucket of its own.
    EXPECT_TRUE(invite("rate4", next_source()).second);
    EXPECT_EQ(counters().screened_refused_by_rate, 1u);
    // A minute later the noisy source has one INVITE again.
    now += 60000;
    EXPECT_TRUE(invite("rate5", noisy).second);
}

}  // namespace
}  // namespace kelvor::ffi::test
