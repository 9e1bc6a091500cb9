// REFERs outside any call through kelvor.h: with referrals on, the account's server asks this
// end to call someone; the host sees the referral event and settles it by accepting (the
// stack places the call) or refusing, or lets it lapse. A settled referral's handle is stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace referral {

// A referral event as the host saw it during the callback, its texts copied.
struct Offered {
    std::uint64_t account = 0;
    std::uint64_t handle = 0;
    // 0 while the referral is on offer, 408 once it has lapsed.
    std::uint32_t status_code = 0;
    std::uint32_t attended = 0;
    // Kept beside the text because a null pointer in the event and an empty string would otherwise
    // look the same after copying.
    bool has_target = false;
    std::string target;
    bool has_referred_by = false;
    std::string referred_by;
    std::string message;
};

// The SDP for the call that accepting a referral places. The call config takes a pointer and a
// length, and a constant at namespace scope outlives the calls made with it.
const std::string kOffer =
    "v=0\r\no=ffi 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

class FfiReferral : public ::testing::Test {
protected:
    // The toggle and the callback are set before the stack is built from the config. Every event
    // of another kind is passed over, so `offered` holds offers and lapses in the order they
    // arrived.
    void SetUp() override {
        config.c.referrals = KELVOR_TOGGLE_ON;
        config.events.during = [this](const kelvor_event_t& e) {
            if (e.kind != KELVOR_EVENT_KIND_REFERRAL) return;
            kelvor_referral_event_t r;
            // Copied out of the payload's raw bytes instead of cast, so the read does not depend
            // on their alignment.
            std::memcpy(&r, e.payload.bytes, sizeof r);
            Offered o;
            o.account = e.account;
            o.handle = e.call;
            o.status_code = r.status_code;
            o.attended = r.attended;
            o.has_target = r.target != nullptr;
            if (r.target) o.target.assign(r.target, r.target_len);
            o.has_referred_by = r.referred_by != nullptr;
            if (r.referred_by) o.referred_by.assign(r.referred_by, r.referred_by_len);
            if (e.message) o.message.assign(reinterpret_cast<const char*>(e.message), e.message_len);
            offered.push_back(std::move(o));
        };
        stack = std::make_unique<Stack>(config);
        ASSERT_NE(h(), 0u) << last_error();
        ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
    }
    std::uint64_t h() const { return stack->handle; }

    // The account's server REFERs alice, outside any dialog, with the given extra lines.
    void refer(const std::string& id, const std::string& lines) {
        // The id goes into the branch, the From tag and the Call-ID, so each one makes a new
        // request; a repeated id would look like a retransmission of the earlier REFER. The extra
        // lines must end in CRLF because Content-Length follows directly.
        const std::string request = "REFER sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + id + "\r\n"
                                    "Max-Forwards: 70\r\n"
                                    "From: <sip:pbx@127.0.0.1:5070>;tag=" + id + "\r\n"
                                    "To: <sip:alice@127.0.0.1>\r\n"
                                    "Call-ID: " + id + "\r\n"
                                    "CSeq: 7 REFER\r\n"
                                    "Contact: <sip:pbx@127.0.0.1:5070>\r\n" + lines +
                                    "Content-Length: 0\r\n\r\n";
        now += 10;
        ASSERT_EQ(hand_in(h(), request, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        // The poll runs the callback, so `offered` is up to date when refer returns.
        ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK) << last_error();
    }

    // What the stack sent since the last look, first lines and destinations.
    std::vector<Taken> sent() {
        // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
        EXPECT_EQ(poll(h(), now), KELVOR_STATUS_OK) << last_error();
        std::vector<Taken> out;
        // Taking messages empties the queue, so a later look sees just what is new. The cap of 64
        // keeps a stack that goes on sending from hanging the test.
        for (int i = 0; i < 64; ++i) {
            Taken t = take_transmit(h());
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            out.push_back(std::move(t));
        }
        return out;
    }
    // A message without CRLF is returned whole, since substr takes npos as the rest of the string.
    static std::vector<std::string> first_lines(const std::vector<Taken>& taken) {
        std::vector<std::string> out;
        for (const Taken& t : taken) out.push_back(t.bytes.substr(0, t.bytes.find("\r\n")));
        return out;
    }

    // Declared ahead of the stack, so it is destroyed after it.
    Config config;
    std::unique_ptr<Stack> stack;
    AccountRecord record;
    std::uint64_t account = 0;
    // The clock in milliseconds handed to each call. Tests move it forward by hand, so no real
    // time passes.
    std::uint64_t now = 100;
    std::vector<Offered> offered;
};

TEST_F(FfiReferral, AReferOutsideACallIsOfferedWithItsTargetAndWhoReferred) {
    // The target is compared as a prefix, so text after the address is allowed. Who referred must
    // match in full, and null there means that the event has to carry none.
    struct Row {
        const char* name;
        const char* lines;
        std::uint32_t attended;
        const char* target;
        const char* referred_by;  // null: none in the event
    };
    // A Replaces header inside the Refer-To address is what makes a referral attended. Its %3B and
    // %3D are an escaped semicolon and equals sign, so the value reads abc;to-tag=1;from-tag=2 and
    // stays part of the address.
    const Row rows[] = {
        {"blind, referred by the operator",
         "Refer-To: <sip:carol@127.0.0.1:5080>\r\nReferred-By: <sip:operator@127.0.0.1>\r\n", 0,
         "sip:carol@127.0.0.1:5080", "<sip:operator@127.0.0.1>"},
        {"attended", "Refer-To: <sip:dave@127.0.0.1:5081?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n", 1,
         "sip:dave@127.0.0.1:5081", nullptr},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Drops the previous row's event, so the count of one and index 0 refer to this row.
        offered.clear();
        refer("referral" + std::to_string(++n), r.lines);
        ASSERT_EQ(offered.size(), 1u);
        const Offered& o = offered[0];
        EXPECT_EQ(o.account, account);
        EXPECT_NE(o.handle, 0u);
        EXPECT_EQ(o.status_code, 0u);
        EXPECT_EQ(o.attended, r.attended);
        EXPECT_EQ(o.target.rfind(r.target, 0), 0u) << o.target;
        EXPECT_EQ(o.has_referred_by, r.referred_by != nullptr);
        if (r.referred_by) {
            EXPECT_EQ(o.referred_by, r.referred_by);
        }
        EXPECT_TRUE(o.message.starts_with("REFER sip:alice@")) << o.message;
        // Nothing is answered until the host decides.
        for (const std::string& line : first_lines(sent())) EXPECT_FALSE(line.starts_with("SIP/2.0 ")) << line;
    }
}

TEST_F(FfiReferral, ASettledReferralIsAnsweredOnceAndItsHandleGoesStale) {
    // Refused: the REFER gets the host's status.
    refer("refused", "Refer-To: <sip:carol@127.0.0.1:5080>\r\n");
    ASSERT_EQ(offered.size(), 1u);
    const std::uint64_t refused = offered[0].handle;
    now += 10;
    ASSERT_EQ(kelvor_call_reject_transfer(h(), refused, 603, now), KELVOR_STATUS_OK) << last_error();
    // The whole list is compared, so a second answer or any other message sent along with it would
    // fail here.
    EXPECT_EQ(first_lines(sent()), std::vector<std::string>{"SIP/2.0 603 Decline"});
    EXPECT_EQ(kelvor_call_reject_transfer(h(), refused, 603, now), KELVOR_STATUS_STALE_HANDLE);

    // Accepted: 202 and the INVITE to the target; the referral's handle is not the call's.
    refer("accepted", "Refer-To: <sip:carol@127.0.0.1:5080>\r\n");
    // `offered` is not cleared in this test: the refused referral is still at index 0 and the new
    // one is at 1.
    ASSERT_EQ(offered.size(), 2u);
    const std::uint64_t taken = offered[1].handle;
    // Only the stack places what a referral asks for.
    EXPECT_EQ(kelvor_call_accept_transfer_placed(h(), taken, taken, now), KELVOR_STATUS_WRONG_STATE);
    // Being refused this way does not settle the referral, as the same handle is accepted just
    // below.
    EXPECT_EQ(last_error(),
              "a referral asks this end to place the call it names: take it with kelvor_call_accept_transfer");
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.sdp = reinterpret_cast<const std::uint8_t*>(kOffer.data());
    c.sdp_len = kOffer.size();
    std::uint64_t placed = 0;
    now += 10;
    ASSERT_EQ(kelvor_call_accept_transfer(h(), taken, &c, &placed, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_NE(placed, 0u);
    EXPECT_NE(placed, taken);
    std::vector<std::string> lines;
    std::string invite_to;
    // One look has to serve both checks, because sent() empties the queue. The answer and the
    // INVITE are searched for without regard to their order.
    for (const Taken& t : sent()) {
        lines.push_back(t.bytes.substr(0, t.bytes.find("\r\n")));
        if (t.bytes.starts_with("INVITE ")) invite_to = t.destination;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SIP/2.0 202 Accepted"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INVITE sip:carol@127.0.0.1:5080 SIP/2.0"), lines.end());
    EXPECT_EQ(kelvor_call_reject_transfer(h(), taken, 603, now), KELVOR_STATUS_STALE_HANDLE);
    // Hanging up through the new handle shows that it names a live call, while the referral's
    // handle is already stale.
    EXPECT_EQ(kelvor_call_hangup(h(), placed, now), KELVOR_STATUS_OK) << last_error();
}

TEST_F(FfiReferral, AnUndecidedReferralLapsesWith408AndOnlyItsHandle) {
    refer("lapsing", "Refer-To: <sip:carol@127.0.0.1:5080>\r\n");
    ASSERT_EQ(offered.size(), 1u);
    const std::uint64_t handle = offered[0].handle;
    std::vector<std::string> lines;
    // Moves on in steps of one second for at most 70 seconds and stops when the second event
    // arrives. Each sent() polls at the new time, which lets the timeout fire, and keeps what was
    // sent along the way.
    for (int i = 0; i < 70 && offered.size() < 2; ++i) {
        now += 1000;
        for (auto& line : first_lines(sent())) lines.push_back(line);
    }
    ASSERT_EQ(offered.size(), 2u);
    const Offered& lapse = offered[1];
    EXPECT_EQ(lapse.handle, handle);
    EXPECT_EQ(lapse.status_code, 408u);
    // The lapse names the referral by its handle and status alone; account, target, referrer and
    // message are left empty, so a host has to remember them from the offer.
    EXPECT_EQ(lapse.account, 0u);
    EXPECT_EQ(lapse.attended, 0u);
    EXPECT_FALSE(lapse.has_target);
    EXPECT_FALSE(lapse.has_referred_by);
    EXPECT_TRUE(lapse.message.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SIP/2.0 408 Request Timeout"), lines.end());
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.sdp = reinterpret_cast<const std::uint8_t*>(kOffer.data());
    c.sdp_len = kOffer.size();
    std::uint64_t placed = 0;
    // The config is complete, so the stale handle is what gets this refused.
    EXPECT_EQ(kelvor_call_accept_transfer(h(), handle, &c, &placed, now), KELVOR_STATUS_STALE_HANDLE);
}

TEST_F(FfiReferral, WithReferralsOffNoReferralIsOffered) {
    // The referrals toggle is left untouched, so the test also pins down that the default is off.
    Config off;
    // The fixture's stack is still running, so this one gets a port of its own.
    off.bind = "127.0.0.1:5062";
    Stack quiet(off);
    ASSERT_NE(quiet.handle, 0u) << last_error();
    std::uint64_t alice = 0;
    ASSERT_EQ(kelvor_account_add(quiet.handle, record.get(), &alice), KELVOR_STATUS_OK) << last_error();
    // Written out because refer() hands its request to the fixture's stack, not to this one.
    const std::string request = "REFER sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKoff\r\n"
                                "Max-Forwards: 70\r\n"
                                "From: <sip:pbx@127.0.0.1:5070>;tag=off\r\n"
                                "To: <sip:alice@127.0.0.1>\r\n"
                                "Call-ID: off\r\n"
                                "CSeq: 7 REFER\r\n"
                                "Refer-To: <sip:carol@127.0.0.1:5080>\r\n"
                                "Content-Length: 0\r\n\r\n";
    ASSERT_EQ(hand_in(quiet.handle, request, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(quiet.handle, now), KELVOR_STATUS_OK);
    EXPECT_EQ(off.events.count(KELVOR_EVENT_KIND_REFERRAL), 0u);
}

}  // namespace referral
}  // namespace kelvor::ffi::test
