// Push announcements through the C interface: an announcement for a call already here names
// the call, one for a call still to come is remembered and can be forgotten once, and the
// push echo of an account that never asked for push is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

class FfiAnnounce : public ::testing::Test {
protected:
    void SetUp() override {
        stack = std::make_unique<Stack>(config);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against handle
        // 0.
        ASSERT_NE(stack->handle, 0u) << last_error();
        ASSERT_EQ(poll(h(), 1), KELVOR_STATUS_OK);
        record.aor = "sip:ffi@127.0.0.1";
        record.contact = "sip:ffi@127.0.0.1:5060";
        record.auth_user = "ffi";
        ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    }
    std::uint64_t h() const { return stack->handle; }

    Config config;
    std::unique_ptr<Stack> stack;
    AccountRecord record;
    std::uint64_t account = 0;
    std::uint64_t now = 10;
};

TEST_F(FfiAnnounce, ArgumentsAreCheckedBeforeTheStack) {
    std::uint64_t announcement = 7;
    std::uint64_t call = 7;
    const std::string caller = "sip:peer@127.0.0.1:5070";
    // 0xDEAD stands in for a stack. With out_call null the answer is about the argument and not
    // about the handle, which shows the order of the checks.
    EXPECT_EQ(kelvor_account_announce(0xDEAD, account, caller.data(), caller.size(), &announcement, nullptr, now),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_announcement and out_call are both written and neither may be null");
    const std::string bad = "peer";
    EXPECT_EQ(kelvor_account_announce(0xDEAD, account, bad.data(), bad.size(), &announcement, &call, now),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "caller is \"peer\", which is not a URI");
    // A null pointer with length 0 counts as a caller that was not given, a different sentence
    // from the one for text that is present but is no URI.
    EXPECT_EQ(kelvor_account_announce(h(), account, nullptr, 0, &announcement, &call, now),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "caller is required and was not given");
    // Both outputs were preset to 7 and still hold it: a refused announcement writes neither.
    EXPECT_EQ(announcement, 7u);
    EXPECT_EQ(call, 7u);

    kelvor_push_echo_t echo{};
    echo.size = sizeof echo;
    EXPECT_EQ(kelvor_account_push_echo(h(), account, &echo), KELVOR_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(last_error().starts_with("this account has no answer about push")) << last_error();
}

TEST_F(FfiAnnounce, ACallAlreadyHereIsNamedAndAnotherIsWaitedFor) {
    // Drops what setup recorded, so the search below can only find the call handed in here.
    config.events.seen.clear();
    ASSERT_EQ(hand_in(h(), request("INVITE", "pushed"), "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
    std::uint64_t arrived = 0;
    for (const Seen& s : config.events.seen) {
        // arrived stays 0 when no incoming call was reported, and the assertion after the loop
        // stops the test there.
        if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) arrived = s.call;
    }
    ASSERT_NE(arrived, 0u);

    std::uint64_t announcement = 7;
    std::uint64_t call = 7;
    const std::string caller = "sip:peer@127.0.0.1:5070";
    const std::string call_id = "pushed";
    // The INVITE with this Call-ID came first, so the announcement has nothing to wait for. Both
    // outputs start at 7, so the 0 read from announcement has to have been written by this call.
    ASSERT_EQ(kelvor_account_announce_call(h(), account, caller.data(), caller.size(), call_id.data(), call_id.size(),
                                           &announcement, &call, now),
              KELVOR_STATUS_OK)
        << last_error();
    EXPECT_EQ(call, arrived);
    EXPECT_EQ(announcement, 0u);

    // Nothing by that Call-ID is here yet: the announcement is remembered, and forgotten once.
    const std::string later = "not-yet";
    // This form takes a Call-ID and no caller. The outputs change places: call goes to 0 and
    // announcement becomes a handle that can be forgotten.
    ASSERT_EQ(kelvor_account_announce_any(h(), account, later.data(), later.size(), &announcement, &call, now),
              KELVOR_STATUS_OK)
        << last_error();
    EXPECT_EQ(call, 0u);
    ASSERT_NE(announcement, 0u);
    EXPECT_EQ(kelvor_announcement_forget(h(), announcement), KELVOR_STATUS_OK) << last_error();
    // No poll runs between the two calls, and the second one still gets WRONG_STATE. After a poll
    // has reported the ending, the next test gets STALE_HANDLE instead.
    EXPECT_EQ(kelvor_announcement_forget(h(), announcement), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "this announcement had already been answered by a call or had already run out of time");
}

// An announcement's handle goes with its ending event, whether its call came or it ran
// out of time: pushes announced all day must not fill the stack's table of names.
TEST_F(FfiAnnounce, AnAnnouncementsHandleGoesStaleOnceItsCallCameOrItRanOut) {
    // Two announcements that differ in their Call-ID: an INVITE will follow for claimed, and
    // lapsed is left to time out.
    std::uint64_t claimed = 0, lapsed = 0, call = 7;
    const std::string claimed_id = "announced-then-came", lapsed_id = "announced-never-came";
    ASSERT_EQ(kelvor_account_announce_any(h(), account, claimed_id.data(), claimed_id.size(), &claimed, &call, now),
              KELVOR_STATUS_OK)
        << last_error();
    ASSERT_EQ(kelvor_account_announce_any(h(), account, lapsed_id.data(), lapsed_id.size(), &lapsed, &call, now),
              KELVOR_STATUS_OK)
        << last_error();
    ASSERT_NE(claimed, 0u);
    ASSERT_NE(lapsed, 0u);

    config.events.seen.clear();
    // The clock goes from 10 to 11 for the INVITE and to 12 for the poll that reports it.
    ASSERT_EQ(hand_in(h(), request("INVITE", claimed_id), "127.0.0.1:5070", ++now), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
    // Exactly one: the INVITE must not also use up the announcement for the other Call-ID.
    ASSERT_EQ(config.events.count(KELVOR_EVENT_KIND_CALL_ANNOUNCED), 1u);
    for (const Seen& e : config.events.seen) {
        if (e.kind == KELVOR_EVENT_KIND_CALL_ANNOUNCED) {
            EXPECT_EQ(e.payload.announce.announcement, claimed);
        }
    }
    EXPECT_EQ(kelvor_announcement_forget(h(), claimed), KELVOR_STATUS_STALE_HANDLE);

    // Still waiting: its handle stands until the wait is over.
    EXPECT_EQ(config.events.count(KELVOR_EVENT_KIND_ANNOUNCED_CALL_MISSING), 0u);
    // Moves the clock from 12 to 21012 without any real waiting. lapsed was announced at 10, so
    // this poll comes 21002 ms later and reports the missing call.
    now += 21'000;
    ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
    // The list was not cleared since the INVITE, so this count covers both polls, and claimed must
    // not be reported missing either.
    ASSERT_EQ(config.events.count(KELVOR_EVENT_KIND_ANNOUNCED_CALL_MISSING), 1u);
    for (const Seen& e : config.events.seen) {
        if (e.kind == KELVOR_EVENT_KIND_ANNOUNCED_CALL_MISSING) {
            EXPECT_EQ(e.payload.announce.announcement, lapsed);
        }
    }
    EXPECT_EQ(kelvor_announcement_forget(h(), lapsed), KELVOR_STATUS_STALE_HANDLE);
}

}  // namespace
}  // namespace kelvor::ffi::test
