// Referrals over the fake engine: a REFER outside any call reaches the host as a referral
// event; accepting it places the referred call from a media socket of the stack's own and
// makes it one of the stack's calls, refusing answers it with the host's status, and a lapsed
// or foreign event is refused before the engine is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "binding/calls/call.hpp"
#include "binding/c/error.hpp"
#include "binding/events/event_records.hpp"
#include "binding/stack/stack.hpp"
#include "fake_kelvor.hpp"

namespace referral_test {

using namespace std::chrono_literals;
using fake_kelvor::num;

// The fixture plays the engine's part towards the stack. It keeps the event callback and user data
// the stack hands over on creation, and referral() later calls that callback with a hand-built
// event, then returns what the host's event stream made of it.
class HostReferral : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        // Must be registered before KelvorStack::create, which is where the callback is handed
        // over. The handle given back, 41, is the one events and engine calls carry below; that
        // the referral event's kind is also 41 is a coincidence of numbers.
        fake_kelvor::on("kelvor_stack_create", [this](const fake_kelvor::Call& call) {
            callback_ = call.out<kelvor_stack_config_t>(0)->event_callback;
            box_ = call.out<kelvor_stack_config_t>(0)->event_user_data;
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.referrals = true;
        stack_ = KelvorStack::create(o);
    }
    void TearDown() override {
        if (stack_) stack_->close();
        fake_kelvor::reset();
    }

    // The engine's referral event for handle 77 as the host's stream delivers it.
    KelvorEvent referral(std::uint32_t kind, std::uint32_t status) {
        // The stream is taken before the event is fired, so the event cannot pass before anyone is
        // listening.
        auto events = stack_->events();
        const std::string target = "sip:carol@127.0.0.1:5080";
        kelvor_event_t e;
        // Zeroes the payload too, so an event with a non-zero status carries a null target of
        // length 0.
        std::memset(static_cast<void*>(&e), 0, sizeof e);
        e.size = sizeof e;
        e.stack = 41;
        e.kind = kind;
        e.account = 5;
        e.call = 77;
        auto& r = *reinterpret_cast<KelvorRecords::referral_event*>(&e.payload);
        r.status_code = status;
        // Status 0 is a live referral and names its target. The text belongs to this function, so
        // the returned event can show it to the tests only if it holds its own copy.
        if (status == 0) {
            r.target = target.data();
            r.target_len = target.size();
        }
        callback_(&e, box_);
        auto seen = events.next(2s);
        EXPECT_TRUE(seen.has_value());
        // An empty event is returned on a timeout, after the failure above is recorded, because a
        // function with a result cannot use an ASSERT.
        return seen.value_or(KelvorEvent{});
    }

    KelvorEventCallback callback_ = nullptr;
    void* box_ = nullptr;
    std::shared_ptr<KelvorStack> stack_;
};

TEST_F(HostReferral, AcceptingPlacesTheReferredCallFromAMediaSocketOfTheStacks) {
    std::string media;
    fake_kelvor::on("kelvor_call_accept_transfer", [&](const fake_kelvor::Call& call) {
        const auto* c = call.out<kelvor_call_config_t>(2);
        // Copied while the engine call is still running, as the configuration is the caller's and
        // need not outlive it.
        if (c->media_address) media.assign(c->media_address, c->media_address_len);
        *call.out<std::uint64_t>(3) = 90;
        return 0u;
    });
    const KelvorEvent e = referral(41, 0);
    ASSERT_EQ(e.kind, KelvorEventKind::referral);
    ASSERT_TRUE(e.referralData);
    EXPECT_EQ(e.referralData->target, "sip:carol@127.0.0.1:5080");

    auto placed = stack_->acceptReferral(e, "127.0.0.1");
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->handle(), 90u);
    EXPECT_EQ(stack_->call(90), placed) << "the placed call is not one of the stack's calls";
    ASSERT_EQ(fake_kelvor::count("kelvor_call_accept_transfer"), 1u);
    EXPECT_TRUE(media.starts_with("127.0.0.1:")) << media;
    // Port 0 would mean the address was passed on before a socket was bound to a real port.
    EXPECT_NE(media, "127.0.0.1:0");
}

TEST_F(HostReferral, RefusingAnswersTheReferralWithTheHostsStatus) {
    const KelvorEvent e = referral(41, 0);
    stack_->rejectReferral(e, 603);
    std::vector<fake_kelvor::Call> rejected;
    for (const auto& c : fake_kelvor::made())
        if (c.name == "kelvor_call_reject_transfer") rejected.push_back(c);
    ASSERT_EQ(rejected.size(), 1u);
    // Stack handle, referral handle and status, in that order.
    EXPECT_EQ(rejected[0].args[0], num(41));
    EXPECT_EQ(rejected[0].args[1], num(77));
    EXPECT_EQ(rejected[0].args[2], num(603));
}

TEST_F(HostReferral, ALapsedOrForeignEventIsRefusedBeforeTheEngineAndARefusalKeepsNoCall) {
    struct Row {
        const char* name;
        std::uint32_t kind;
        std::uint32_t status;
    };
    // The first row has the right kind but a status saying it lapsed. The second has a live status
    // but the wrong kind. Each therefore fails on one condition alone.
    const Row rows[] = {{"lapsed", 41, 408}, {"a transfer request in a call", 10, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const KelvorEvent e = referral(r.kind, r.status);
        EXPECT_THROW(stack_->acceptReferral(e, "127.0.0.1"), KelvorError);
        EXPECT_THROW(stack_->rejectReferral(e, 603), KelvorError);
    }
    EXPECT_EQ(fake_kelvor::count("kelvor_call_accept_transfer"), 0u);
    EXPECT_EQ(fake_kelvor::count("kelvor_call_reject_transfer"), 0u);

    // The engine refuses a referral that lapsed meanwhile: no call object stays behind.
    fake_kelvor::on("kelvor_call_accept_transfer",
                    [](const fake_kelvor::Call&) { return fake_kelvor::refuse(8, "what the handle named is gone"); });
    const KelvorEvent waiting = referral(41, 0);
    // Unlike the rows above, this event is good and does reach the engine, so the failure comes
    // after the stack has begun to place the call.
    EXPECT_THROW(stack_->acceptReferral(waiting, "127.0.0.1"), KelvorError);
    EXPECT_EQ(stack_->callCount(), 0u);
}

}  // namespace referral_test
