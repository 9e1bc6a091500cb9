// Events a real engine stack raises, decoded as the host decodes them inside the callback.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "binding/events/event_decoder.hpp"

namespace {

// Collects the events of one stack in the order they are raised. Each is decoded before the
// callback returns, so nothing here depends on the engine's record afterwards.
struct DecodedEvents {
    std::vector<KelvorEvent> events;
    // Static because the engine takes a plain function pointer. The user pointer must be the
    // DecodedEvents that SetUp registered, since it is cast back unchecked.
    static void callback(const kelvor_event_t* record, void* user) {
        static_cast<DecodedEvents*>(user)->events.push_back(KelvorEventDecoder::decode(record));
    }
    // Gives null when no such event came. The pointer leads into the vector, so it must not be
    // kept across a call that may raise further events.
    const KelvorEvent* first(KelvorEventKind kind) const {
        for (const KelvorEvent& e : events) {
            if (e.kind == kind) return &e;
        }
        return nullptr;
    }
};

class EngineEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixed bytes in place of random ones give each run the same input. The two arrays differ:
        // entropy counts up from 1, the seed from 0xA0.
        for (std::size_t i = 0; i < entropy.size(); ++i) {
            entropy[i] = static_cast<std::uint8_t>(i + 1);
            seed[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        kelvor_stack_config_t c{};
        c.size = sizeof c;
        c.event_callback = &DecodedEvents::callback;
        // The engine keeps this address for its callbacks, so the collector must live as long as
        // the stack does.
        c.event_user_data = &decoded;
        c.transport = KELVOR_TRANSPORT_UDP;
        c.bind_address = bind.data();
        c.bind_address_len = bind.size();
        c.entropy = entropy.data();
        c.entropy_len = entropy.size();
        c.media_seed = seed.data();
        c.media_seed_len = seed.size();
        // Zero means success; a failure here ends the setup before a test uses the stack.
        ASSERT_EQ(kelvor_stack_create(&c, &stack), 0u);
    }
    void TearDown() override {
        // The handle is still 0 when creating the stack failed. Destroying it here, before the
        // fixture's members go, means an event raised on the way out still finds its collector.
        if (stack) kelvor_stack_destroy(stack);
    }
    // Passes the bytes in as a datagram from the peer's address and returns the engine's result, 0
    // for success. The time is the caller's, and the tests let it grow from call to call.
    std::uint32_t hand_in(const std::string& bytes, std::uint64_t now_ms) {
        return kelvor_stack_receive_datagram(stack, KELVOR_TRANSPORT_MAIN,
                                             reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                             peer.data(), peer.size(), nullptr, 0, now_ms);
    }

    std::string bind = "127.0.0.1:5060";
    std::string peer = "127.0.0.1:5070";
    std::array<std::uint8_t, 32> entropy{};
    std::array<std::uint8_t, 32> seed{};
    DecodedEvents decoded;
    std::uint64_t stack = 0;
};

TEST_F(EngineEvents, TheFirstPollRaisesStartedWithoutPayload) {
    ASSERT_EQ(kelvor_stack_poll(stack, 1, nullptr), 0u);
    // The count is checked before the first event is taken by index.
    ASSERT_EQ(decoded.events.size(), 1u);
    const KelvorEvent& e = decoded.events[0];
    EXPECT_EQ(e.kind, KelvorEventKind::started);
    EXPECT_EQ(e.kindRaw, 1u);
    EXPECT_EQ(e.kindName, "started");
    EXPECT_EQ(e.stack, stack);
    EXPECT_EQ(e.call, 0u);
    EXPECT_EQ(e.payloadCount(), 0);
    EXPECT_FALSE(e.message.has_value());
}

TEST_F(EngineEvents, AnIncomingInviteDecodesWithTheCallersIdentity) {
    // Gets the started event out of the way, so the INVITE meets a running stack.
    ASSERT_EQ(kelvor_stack_poll(stack, 1, nullptr), 0u);
    // The display name carries both non-ASCII text and escaped quotes, and the two Diversion lines
    // are there to show which of them is reported.
    const std::string invite =
        "INVITE sip:me@127.0.0.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKbindinginvite\r\n"
        "Max-Forwards: 70\r\n"
        "From: \"Caf\xC3\xA9 \\\"Q\\\"\" <sip:peer@127.0.0.1:5070>;tag=bindingtag\r\n"
        "To: <sip:me@127.0.0.1:5060>\r\n"
        "Call-ID: binding-call-1\r\n"
        "CSeq: 1 INVITE\r\n"
        "Contact: <sip:peer@127.0.0.1:5070>\r\n"
        "P-Asserted-Identity: \"Boss\" <sip:boss@example.com>\r\n"
        "Diversion: <sip:desk@example.com>;reason=no-answer\r\n"
        "Diversion: <sip:front@example.com>;reason=unconditional\r\n"
        "Privacy: id\r\n"
        "Answer-Mode: Auto;require\r\n"
        "Content-Length: 0\r\n\r\n";
    ASSERT_EQ(hand_in(invite, 2), 0u);
    ASSERT_EQ(kelvor_stack_poll(stack, 3, nullptr), 0u);

    const KelvorEvent* in = decoded.first(KelvorEventKind::incomingCall);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->kindName, "incoming call");
    EXPECT_EQ(in->stack, stack);
    EXPECT_NE(in->call, 0u);
    EXPECT_EQ(in->account, 0u);
    ASSERT_TRUE(in->message.has_value());
    // The message must match what was handed in byte for byte, escapes included; the display name
    // below has its escapes removed.
    EXPECT_EQ(std::string(in->message->begin(), in->message->end()), invite);
    ASSERT_TRUE(in->callData.has_value());
    EXPECT_EQ(in->payloadCount(), 1);
    const CallEventData& c = *in->callData;
    EXPECT_EQ(c.state, KelvorCallState::incoming);
    EXPECT_EQ(c.endReason, KelvorCallEndReason::none);
    EXPECT_EQ(c.fromUri, "sip:peer@127.0.0.1:5070");
    EXPECT_EQ(c.fromDisplay, "Caf\xC3\xA9 \"Q\"");
    EXPECT_EQ(c.toUri, "sip:me@127.0.0.1:5060");
    EXPECT_EQ(c.callId, "binding-call-1");
    // An untrusted peer's asserted identity is not passed on: the From's name is shown.
    EXPECT_FALSE(c.identityTrusted);
    EXPECT_FALSE(c.assertedUri.has_value());
    EXPECT_EQ(c.callerName(), "Caf\xC3\xA9 \"Q\"");
    EXPECT_EQ(c.privacy, Kelvor::Privacy{Kelvor::Privacy::id});
    // The address and the reason come from the first Diversion line, while the count takes in
    // both.
    EXPECT_EQ(c.divertedFrom, "sip:desk@example.com");
    EXPECT_EQ(c.diversionReason, "no-answer");
    EXPECT_EQ(c.diversionCount, 2u);
    EXPECT_EQ(c.answerMode, KelvorAnswerMode::auto_);
    EXPECT_TRUE(c.answerModeRequired);
    EXPECT_FALSE(c.endCause.has_value());
}

}  // namespace
