// Refusing the far end's REFER through kelvor.h: the waiting REFER gets this end's final
// status, once; a status that is not a final refusal and a call with no REFER waiting are
// refused without a word on the wire.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

class TransferRefusal : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(call.start()); }

    std::uint64_t h() const { return call.stack->handle; }

    // The far end's REFER in the call, asking this end to call `target`.
    void refer(const std::string& target) {
        const std::string request = "REFER sip:ffi@127.0.0.1:5060 SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKrefer1\r\n"
                                    "Max-Forwards: 70\r\n"
                                    "From: <sip:peer@127.0.0.1:5070>;tag=" + call.call_id + "\r\n"
                                    "To: " + call.answered_to + "\r\n"
                                    "Call-ID: " + call.call_id + "\r\n"
                                    "CSeq: 2 REFER\r\n"
                                    "Contact: <sip:peer@127.0.0.1:5070>\r\n"
                                    "Refer-To: <" + target + ">\r\n"
                                    "Content-Length: 0\r\n\r\n";
        call.now += 20;
        ASSERT_EQ(hand_in(h(), request, "127.0.0.1:5070", call.now), 0u) << last_error();
        poll(h(), call.now);
    }

    // The responses to REFER the stack has sent since the last look.
    std::vector<std::string> referAnswers() {
        poll(h(), call.now);
        std::vector<std::string> out;
        for (const Taken& t : call.drain())
            if (t.bytes.starts_with("SIP/2.0 ") && field_of(t.bytes, "CSeq") == "2 REFER") out.push_back(t.bytes);
        return out;
    }

    bool transferRequested() const {
        for (const auto& s : call.config.events.seen)
            if (s.kind == KELVOR_EVENT_KIND_TRANSFER_REQUESTED && s.call == call.call) return true;
        return false;
    }

    AnsweredCall call;
};

TEST_F(TransferRefusal, TheWaitingReferIsDeclinedOnceWithTheGivenStatus) {
    refer("sip:carol@127.0.0.1:5080");
    ASSERT_TRUE(transferRequested());
    EXPECT_TRUE(referAnswers().empty()) << "the REFER waits for the application";

    call.now += 20;
    ASSERT_EQ(kelvor_call_reject_transfer(h(), call.call, 603, call.now), KELVOR_STATUS_OK) << last_error();
    const auto answers = referAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("SIP/2.0 603 ")) << answers[0];

    call.now += 20;
    EXPECT_EQ(kelvor_call_reject_transfer(h(), call.call, 603, call.now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_TRUE(referAnswers().empty());
}

TEST_F(TransferRefusal, OnlyAFinalRefusalOfAKnownCallIsTaken) {
    refer("sip:carol@127.0.0.1:5080");
    ASSERT_TRUE(transferRequested());
    for (std::uint32_t status : {0u, 200u, 299u, 700u}) {
        EXPECT_EQ(kelvor_call_reject_transfer(h(), call.call, status, call.now), KELVOR_STATUS_INVALID_ARGUMENT)
            << status;
    }
    EXPECT_NE(kelvor_call_reject_transfer(h(), call.call + 1000, 603, call.now), KELVOR_STATUS_OK);
    EXPECT_TRUE(referAnswers().empty());
}

}  // namespace
}  // namespace kelvor::ffi::test
