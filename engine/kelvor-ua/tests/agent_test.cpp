// The user agent's construction, poll cycle, wire recording and cold start.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-core/replay/recording.hpp"

namespace kelvor::ua {
namespace {

using testing::SipRequest;
using testing::UaHarness;

TEST(UserAgentCreate, ZeroTimerGivesItsSentenceAndNoAgent) {
    // The pointer to member zeroes one timer at a time in a fresh config, so t1 and t2 must each
    // be refused alone while the other keeps its default.
    for (auto t : {&TimerConfig::t1, &TimerConfig::t2}) {
        EndpointConfig c;
        c.timers.*t = Duration{};
        auto made = UserAgent::create(c, UaHarness::entropy());
        ASSERT_FALSE(made.has_value());
        TimerConfigError expected;
        expected.kind = TimerConfigError::Kind::ZeroTimer;
        EXPECT_EQ(made.error().message(), expected.message());
        // Without this check two empty sentences would compare equal above and the test would pass
        // with nothing to show the user.
        EXPECT_FALSE(made.error().message().empty());
    }
}

TEST(UserAgentPollCycle, FreshAgentHasNothingToSay) {
    UaHarness h;
    // Events, outgoing datagrams and the next deadline are polled separately, so each must be
    // empty by itself.
    EXPECT_FALSE(h.ua.poll_event().has_value());
    EXPECT_FALSE(h.ua.poll_transmit().has_value());
    EXPECT_FALSE(h.ua.poll_timeout().has_value());
}

TEST(UserAgentPollCycle, InviteInBecomesCallAndTransmits) {
    UaHarness h;
    const AccountId alice = h.add_account("alice");
    SipRequest invite;
    invite.with_body("application/sdp", "v=0\no=- 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n"
                                        "m=audio 4000 RTP/AVP 0\n");
    ASSERT_TRUE(h.from_peer(invite).has_value());
    // get_if returns a pointer into the element, so the vector must stay alive in a local for as
    // long as call is used.
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    auto* call = events[0].get_if<event::IncomingCall>();
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(call->account.has_value());
    EXPECT_EQ(*call->account, alice);
    ASSERT_TRUE(call->identity);
    // The test sets neither value on the request; they are the defaults that SipRequest carries.
    EXPECT_EQ(call->identity->call_id, "call-1@198.51.100.7");
    EXPECT_EQ(call->identity->from_uri, "sip:bob@198.51.100.7");
    EXPECT_EQ(h.ua.call_state(call->call), CallState::Incoming);
    // The endpoint's 100 goes out.
    EXPECT_EQ(h.statuses(), std::vector<std::uint16_t>{100});
}

TEST(UserAgentPollCycle, IncomingCallForUnownedRequestUriHasNoAccount) {
    UaHarness h;
    // An account exists on purpose, so the missing match comes from the address and not from an
    // empty account table.
    h.add_account("alice");
    SipRequest invite;
    invite.request_uri = "sip:nobody@192.0.2.10";
    invite.to = "<sip:nobody@example.net>";
    ASSERT_TRUE(h.from_peer(invite).has_value());
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    auto* call = events[0].get_if<event::IncomingCall>();
    ASSERT_NE(call, nullptr);
    // The call is still raised; an empty account is how the application learns that nobody here
    // owns the address.
    EXPECT_FALSE(call->account.has_value());
}

TEST(UserAgentPollCycle, RefusedBytesStillDrain) {
    UaHarness h;
    auto r = h.from_peer(std::string_view("this is not SIP\r\n\r\n"));
    EXPECT_FALSE(r.has_value());
    // Nothing was raised before the refusal, and nothing is left behind.
    EXPECT_TRUE(h.events().empty());
    // Transport 99 was never bound on this agent, so stream bytes for it are an error even before
    // they are parsed as SIP.
    auto unknown = h.ua.receive(NetworkInput::Stream{TransportId{99}, "x"}, h.now);
    EXPECT_FALSE(unknown.has_value());
}

TEST(UserAgentRecording, StopKeepsClearsAndRestarts) {
    UaHarness h;
    // The result has two layers: the outer one is empty when there is no recording to give, the
    // inner one is checked before the recording itself is read.
    EXPECT_FALSE(h.ua.stop_recording().has_value());
    h.ua.start_recording("first run");
    ASSERT_TRUE(h.from_peer(SipRequest{}).has_value());
    h.advance_ms(10);
    auto first = h.ua.stop_recording();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->frames.size(), 2u);  // the datagram and the wake-up
    EXPECT_EQ((*first)->note, std::optional<std::string>("first run"));
    // Stopping again without a start hands back the kept recording with the same frames, until
    // clear_stopped_recording drops it.
    auto again = h.ua.stop_recording();
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ((*again)->frames, (*first)->frames);
    h.ua.clear_stopped_recording();
    EXPECT_FALSE(h.ua.stop_recording().has_value());
    // A new recording drops a kept one.
    h.ua.start_recording();
    // Stopped straight after its start, this recording exists but has no frames, which differs
    // from having no recording.
    auto kept = h.ua.stop_recording();
    h.ua.start_recording();
    // The wake-up is the single input after the second start, hence one frame. A frame count of
    // one also shows that nothing leaked in from before.
    h.advance_ms(1);
    auto fresh = h.ua.stop_recording();
    ASSERT_TRUE(kept && fresh && kept->has_value() && fresh->has_value());
    EXPECT_TRUE((*kept)->frames.empty());
    EXPECT_EQ((*fresh)->frames.size(), 1u);
}

// What a recording keeps leaves the process: keys and credentials in received
// messages are taken out as they are recorded.
TEST(UserAgentRecording, SecretsInReceivedMessagesAreRedacted) {
    UaHarness h;
    h.ua.start_recording();
    SipRequest invite;
    // Three kinds of secret go in: a digest response, a bearer token and an SDP media key. Each is
    // searched for separately below, since they sit in different places of the message.
    invite.header("Authorization", "Digest username=\"bob\", realm=\"x\", nonce=\"n\", uri=\"sip:a\", "
                                   "response=\"0123456789abcdef0123456789abcdef\"")
        .header("Proxy-Authorization", "Bearer c2VjcmV0LXRva2Vu")
        .with_body("application/sdp",
                   "v=0\no=- 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n"
                   "m=audio 4000 RTP/SAVP 0\n"
                   "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n");
    ASSERT_TRUE(h.from_peer(invite).has_value());
    auto recording = h.ua.stop_recording();
    ASSERT_TRUE(recording && recording->has_value());
    const std::string text = (*recording)->to_text();
    EXPECT_EQ(text.find("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string::npos);
    EXPECT_EQ(text.find("0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.find("c2VjcmV0LXRva2Vu"), std::string::npos);
    // The marker proves that the fields were rewritten in place. If the recording had merely lost
    // the message, the three searches above would pass as well.
    EXPECT_NE(text.find("REDACTED"), std::string::npos);
    // The crypto line keeps its tag and suite, so the recording still shows what was offered once
    // the key is gone.
    EXPECT_NE(text.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80"), std::string::npos);
}

TEST(UserAgentColdStart, NothingBeforeAColdStartOrARegistration) {
    UaHarness h;
    const AccountId alice = h.add_account("alice");
    EXPECT_FALSE(h.ua.time_to_ready(alice).has_value());
    // The account never registers here, so a cold start by itself yields no time, and an unknown
    // account id gives the same empty result instead of an error.
    h.ua.cold_start(h.now);
    EXPECT_FALSE(h.ua.time_to_ready(alice).has_value());
    EXPECT_FALSE(h.ua.time_to_ready(AccountId{42}).has_value());
}

}  // namespace
}  // namespace kelvor::ua
