// Changes to a live call through kelvor.h: this end's hold and its re-offers on the wire,
// keypad digits in the media and by INFO with their refusals, the header fields this end
// sends, and the far end's conference focus.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// The far end's answer to a request the stack sent it, with a body when given.
std::string far_answer(const std::string& request, const std::string& sdp = {}) {
    // A request inside the dialog already carries the far end's tag in To, and it is copied
    // unchanged. ";tag=far" is added just when there is none, because a 200 needs a To tag. Via,
    // From, Call-ID and CSeq are echoed as received, since a SIP stack matches an answer to its
    // request by them.
    std::string to = field_of(request, "To");
    if (to.find(";tag=") == std::string::npos) to += ";tag=far";
    std::string out = "SIP/2.0 200 OK\r\n"
                      "Via: " + field_of(request, "Via") + "\r\n"
                      "From: " + field_of(request, "From") + "\r\n"
                      "To: " + to + "\r\n"
                      "Call-ID: " + field_of(request, "Call-ID") + "\r\n"
                      "CSeq: " + field_of(request, "CSeq") + "\r\n"
                      "Contact: <sip:peer@127.0.0.1:5070>\r\n";
    // Content-Type goes in only with a body, while Content-Length is written either way: an answer
    // to INFO, which passes no SDP, ends with "Content-Length: 0" and the blank line.
    if (!sdp.empty()) out += "Content-Type: application/sdp\r\n";
    return out + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The session id stays 1 and the version goes in the o= line, so a test raises it for each new
// description, such as 2 for the answer to a hold and 3 for the resume. The direction is seen from
// the describing side. Payload type 101 is the one telephone_events looks for.
std::string peer_sdp(int version, const std::string& direction) {
    return "v=0\r\n"
           "o=peer 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "c=IN IP4 127.0.0.1\r\n"
           "t=0 0\r\n"
           "m=audio 30000 RTP/AVP 0 101\r\n"
           "a=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\n"
           "a=fmtp:101 0-15\r\n"
           "a=" + direction + "\r\n";
}

// The pointer borrows the string's own storage, so the string has to stay alive and unchanged
// while it is in use. That is why the answer in AppCall is a named variable.
const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Runs its tests on a call that start() has already brought up. Time is a number the tests raise
// themselves in call.now and pass to the library, so nothing here waits on a real clock.
class InCall : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests may use the call's handles
    // without checking them again.
    void SetUp() override { ASSERT_TRUE(call.start()); }

    std::uint64_t h() const { return call.stack->handle; }

    // The requests of `method` the stack has sent since the last look.
    std::vector<std::string> sent(const std::string& method) {
        // The drain takes everything that is waiting, and requests of other methods are dropped
        // with it. Asking for "INVITE" and then "ACK" after one step would lose the ACK, so look
        // once per step, for the method that step should produce.
        poll(h(), call.now);
        std::vector<std::string> out;
        for (const Taken& t : call.drain()) {
            // The trailing space ties the match to the whole method at the start of the request
            // line. Answers start with "SIP/2.0" and never match.
            if (t.bytes.starts_with(method + " ")) out.push_back(t.bytes);
        }
        return out;
    }

    // This end's hold as the stack reports it.
    std::uint32_t held_here() {
        // Both start at 7, which is neither flag value, so a call that reported success without
        // writing its result would not pass for 0 or 1.
        std::uint32_t here = 7, there = 7;
        EXPECT_EQ(kelvor_call_hold_state(h(), call.call, &here, &there), KELVOR_STATUS_OK) << last_error();
        return here;
    }

    // The RTP packets a second of captured audio sends.
    std::vector<std::vector<std::uint8_t>> captured_second() {
        std::vector<std::vector<std::uint8_t>> out;
        // A frame is 160 samples, 20 ms at 8000 Hz, and 50 of them make the second. The clock
        // moves by the same 20 ms a frame, keeping call.now in step with the audio.
        for (int i = 0; i < 50; ++i) {
            const auto frame = tone(1000, 8000, 160, captured_);
            captured_ += 160;
            call.now += 20;
            Packet p;
            EXPECT_EQ(kelvor_media_capture(call.media, call.now, frame.data(), frame.size(), &p.p), 0u) << last_error();
            // A capture may give no packet, which shows as length 0 and is left out. The bytes are
            // copied because the Packet ends with this turn of the loop.
            if (p.p.len > 0) out.emplace_back(p.bytes().begin(), p.bytes().end());
        }
        return out;
    }

    AnsweredCall call;
    // Samples captured so far, kept across calls so that a second captured_second() goes on from
    // the count where the first stopped.
    std::size_t captured_ = 0;
};

TEST_F(InCall, HoldAndResumeReofferSendonlyThenSendrecvAndTheFlagsFollowTheAnswers) {
    ASSERT_EQ(held_here(), 0u);
    call.now += 20;
    ASSERT_EQ(kelvor_call_hold(h(), call.call, call.now), KELVOR_STATUS_OK) << last_error();
    // Taking the INVITE here also empties the queue, so the later check after the second hold sees
    // new requests only.
    auto invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_NE(invites[0].find("a=sendonly\r\n"), std::string::npos) << invites[0];
    EXPECT_EQ(held_here(), 0u) << "the flag changes only once the far end answered";

    // A second hold while the first is out waits for nothing and sends nothing more.
    ASSERT_EQ(kelvor_call_hold(h(), call.call, call.now), KELVOR_STATUS_OK) << last_error();
    EXPECT_TRUE(sent("INVITE").empty());

    call.now += 20;
    // A sendonly offer is answered with recvonly: the held side still listens but sends nothing.
    // This answer, not the call to hold, turns the flag from 0 to 1.
    ASSERT_EQ(hand_in(h(), far_answer(invites[0], peer_sdp(2, "recvonly")), "127.0.0.1:5070", call.now), 0u)
        << last_error();
    EXPECT_EQ(sent("ACK").size(), 1u);
    EXPECT_EQ(held_here(), 1u);

    call.now += 20;
    ASSERT_EQ(kelvor_call_resume(h(), call.call, call.now), KELVOR_STATUS_OK) << last_error();
    invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_NE(invites[0].find("a=sendrecv\r\n"), std::string::npos) << invites[0];
    // Finding sendrecv alone would also pass for a description that still carried the old sendonly
    // line, so its absence is checked too.
    EXPECT_EQ(invites[0].find("a=sendonly"), std::string::npos) << invites[0];
    call.now += 20;
    ASSERT_EQ(hand_in(h(), far_answer(invites[0], peer_sdp(3, "sendrecv")), "127.0.0.1:5070", call.now), 0u)
        << last_error();
    EXPECT_EQ(sent("ACK").size(), 1u);
    EXPECT_EQ(held_here(), 0u);

    // Resuming a call that is not held asks for nothing.
    ASSERT_EQ(kelvor_call_resume(h(), call.call, call.now), KELVOR_STATUS_OK) << last_error();
    EXPECT_TRUE(sent("INVITE").empty());
}

// A codec change the user agent itself refuses (an offer of this end's is still out) is
// reported with the agent's status and sentence, not as a generic media refusal.
TEST_F(InCall, ACodecChangeTheAgentRefusesCarriesTheAgentsStatus) {
    // The hold's INVITE is deliberately left unanswered, which keeps the offer out while the codec
    // change is tried. Reading it with sent() also removes it, so the last check counts what the
    // refused change sent.
    call.now += 20;
    ASSERT_EQ(kelvor_call_hold(h(), call.call, call.now), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(sent("INVITE").size(), 1u);
    EXPECT_EQ(kelvor_call_change_codecs(h(), call.call, "PCMU", 4, call.now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "a session change is already running");
    EXPECT_TRUE(sent("INVITE").empty());
}

TEST_F(InCall, DigitsAreCheckedWholeBeforeAnyIsQueued) {
    struct Case {
        const char* name;
        std::string digits;
        std::uint32_t via;
        std::uint32_t duration;
        std::uint32_t status;
        std::string sentence;
    };
    const std::string ways =
        " is not a way to send a digit; they are 1 for the media, 2 for INFO with application/dtmf-relay, 3 for INFO "
        "with application/dtmf and 4 for the tones in the audio";
    // Status 1 is KELVOR_STATUS_INVALID_ARGUMENT, as the via 0 check after the loop shows.
    // Positions in the sentences count bytes from zero: in "12 3" the space is digit 2, and the
    // accented e is two UTF-8 bytes, of which the first, at 0, is refused. A duration of 0 asks
    // for the default, so those rows fail for their digits or way alone.
    const std::vector<Case> cases = {
        {"via 0", "1", 0, 0, 1, "0" + ways},
        {"via 5", "1", 5, 0, 1, "5" + ways},
        {"no digits", "", 1, 0, 1, "digits is required and was not given"},
        {"a letter past d", "1x", 1, 0, 1, "digit 1 is not one of the sixteen a keypad has"},
        {"e with an acute accent", "\xc3\xa9", 1, 0, 1, "digit 0 is not one of the sixteen a keypad has"},
        {"a space", "12 3", 1, 0, 1, "digit 2 is not one of the sixteen a keypad has"},
        {"39 ms", "1", 1, 39, 1, "a tone of 39 ms is shorter than the 40 ms equipment recognises"},
        {"10001 ms", "1", 1, 10001, 1, "a tone of 10001 ms is longer than any key is held"},
        {"33 digits at once", std::string(33, '1'), 1, 0, 7, "too many digits are already waiting to be sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        call.now += 1;
        EXPECT_EQ(kelvor_call_send_dtmf(h(), call.call, c.digits.data(), c.digits.size(), c.via, c.duration, call.now),
                  c.status);
        EXPECT_EQ(last_error(), c.sentence);
        std::uint32_t dialling = 7;
        std::size_t waiting = 7;
        // The queue is read after each refusal because "1x" and "12 3" begin with good digits,
        // which would be waiting here if digits were queued as they were checked.
        ASSERT_EQ(kelvor_media_dialling(call.media, &dialling, &waiting), 0u) << last_error();
        EXPECT_EQ(waiting, 0u) << "a refused string queues no digit";
    }
    // The way is checked before the stack is looked at.
    EXPECT_EQ(kelvor_call_send_dtmf(0, 0, "1", 1, 0, 0, call.now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "0" + ways);

    // The bounds themselves are taken; lower-case a to d are the capitals.
    for (std::uint32_t duration : {40u, 10000u}) {
        EXPECT_EQ(kelvor_call_send_dtmf(h(), call.call, "12ab#", 5, KELVOR_DTMF_IN_BAND, duration, call.now),
                  KELVOR_STATUS_OK)
            << last_error();
    }
    std::size_t waiting = 0;
    // Passing null for the first result is allowed when just the count is wanted. Two rounds of
    // five digits make 10, and all still wait because no audio has been captured since they were
    // queued.
    ASSERT_EQ(kelvor_media_dialling(call.media, nullptr, &waiting), 0u) << last_error();
    EXPECT_EQ(waiting, 10u);
}

// The events of one RTP 4733 stream as (event, end bit, duration) of each packet.
struct TelephoneEvent {
    std::uint8_t event;
    bool end;
    std::uint16_t duration;
};
std::vector<TelephoneEvent> telephone_events(const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<TelephoneEvent> out;
    for (const auto& p : packets) {
        // 16 is the 12-byte RTP header plus the 4-byte event payload. Masking with 0x7f removes
        // the marker bit, which shares its byte with the payload type. The fixed offsets hold for
        // headers without contributing sources or an extension.
        if (p.size() < 16 || (p[1] & 0x7f) != 101) continue;
        // The duration is big-endian and counts timestamp units: bytes 0x03 0x20 give 3 * 256 + 32
        // = 800. The end bit is the top bit of the byte after the event, whose lower bits hold the
        // volume.
        out.push_back({p[12], (p[13] & 0x80) != 0, static_cast<std::uint16_t>(p[14] << 8 | p[15])});
    }
    return out;
}

TEST_F(InCall, DigitsInTheMediaAreTelephoneEventsOfTheirDuration) {
    call.now += 20;
    ASSERT_EQ(kelvor_call_send_dtmf(h(), call.call, "1", 1, KELVOR_DTMF_MEDIA, 0, call.now), KELVOR_STATUS_OK)
        << last_error();
    ASSERT_EQ(kelvor_call_send_dtmf(h(), call.call, "d", 1, KELVOR_DTMF_MEDIA, 200, call.now), KELVOR_STATUS_OK)
        << last_error();
    // One second leaves room for both tones, 100 ms and 200 ms, with their end packets.
    const auto events = telephone_events(captured_second());
    std::vector<std::pair<std::uint8_t, std::uint16_t>> ended;
    for (const auto& e : events) {
        // RFC 4733 senders repeat the end packet, so a run with the same event counts once. Two
        // equal digits in a row would merge into one here, which is why the test dials different
        // ones.
        if (e.end && (ended.empty() || ended.back().first != e.event)) ended.emplace_back(e.event, e.duration);
    }
    // 100 ms by default and 200 ms given, at 8 kHz; D is event 15.
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> want = {{1, 800}, {15, 1600}};
    EXPECT_EQ(ended, want);
}

TEST_F(InCall, DigitsByInfoGoOneAtATimeWithTheirContentType) {
    struct Case {
        std::uint32_t via;
        std::string type;
        std::string first_body;
    };
    const std::vector<Case> cases = {
        {KELVOR_DTMF_INFO_RELAY, "application/dtmf-relay", "Signal=5"},
        {KELVOR_DTMF_INFO, "application/dtmf", "#"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Two digits per way are needed to see that the second is kept back. The lower-case c must
        // come out as "Signal=C", the same folding to capitals as in the media.
        const std::string digits = c.via == KELVOR_DTMF_INFO ? "#*" : "5c";
        call.now += 20;
        ASSERT_EQ(kelvor_call_send_dtmf(h(), call.call, digits.data(), digits.size(), c.via, 0, call.now),
                  KELVOR_STATUS_OK)
            << last_error();
        auto infos = sent("INFO");
        ASSERT_EQ(infos.size(), 1u) << "one INFO in flight at a time";
        EXPECT_EQ(field_of(infos[0], "Content-Type"), c.type);
        // The blank line in front ties the match to the start of the body, and whatever follows
        // the digit is left unchecked.
        EXPECT_NE(infos[0].find("\r\n\r\n" + c.first_body), std::string::npos) << infos[0];
        call.now += 20;
        // The 200 to the first INFO is what lets the second one go out. Without it the next
        // sent("INFO") would come back empty.
        ASSERT_EQ(hand_in(h(), far_answer(infos[0]), "127.0.0.1:5070", call.now), 0u) << last_error();
        infos = sent("INFO");
        ASSERT_EQ(infos.size(), 1u) << "the second digit follows the first's answer";
        const std::string second = c.via == KELVOR_DTMF_INFO ? "*" : "Signal=C";
        EXPECT_NE(infos[0].find("\r\n\r\n" + second), std::string::npos) << infos[0];
        ASSERT_EQ(hand_in(h(), far_answer(infos[0]), "127.0.0.1:5070", call.now), 0u) << last_error();
        EXPECT_TRUE(sent("INFO").empty());
    }
    // Each digit answered is reported once, in order, with the far end's status.
    std::string reported;
    // The events of both ways pile up in one list, so the expected text is "5C" from the first
    // case followed by "#*" from the second. Reordering the cases changes it.
    for (const Seen& s : call.config.events.seen) {
        if (s.kind != KELVOR_EVENT_KIND_DTMF_SENT) continue;
        EXPECT_EQ(s.call, call.call);
        EXPECT_EQ(s.payload.call.status_code, 200u);
        reported.push_back(static_cast<char>(s.payload.call.digit));
    }
    EXPECT_EQ(reported, "5C#*");
}

TEST_F(InCall, HeaderFieldsSetForTheCallGoOnItsBye) {
    // Names and values come with their lengths, which must be corrected by hand when a text
    // changes: "X-Tenant" is 8 and "blue" is 4. A count of 1 passes one entry at a time, the first
    // and then, through fields + 1, the second.
    const kelvor_header_t fields[] = {
        {"X-Case", 6, "first", 5},
        {"X-Tenant", 8, "blue", 4},
    };
    ASSERT_EQ(kelvor_call_set_headers(h(), call.call, fields, 1), KELVOR_STATUS_OK) << last_error();
    // Set again: the later list replaces the earlier one.
    ASSERT_EQ(kelvor_call_set_headers(h(), call.call, fields + 1, 1), KELVOR_STATUS_OK) << last_error();
    call.now += 20;
    ASSERT_EQ(kelvor_call_hangup(h(), call.call, call.now), KELVOR_STATUS_OK) << last_error();
    const auto byes = sent("BYE");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(field_of(byes[0], "X-Tenant"), "blue");
    EXPECT_EQ(field_of(byes[0], "X-Case"), "");
}

TEST_F(InCall, FocusIsOneOrZeroAndAFarEndThatNamedNoneHasNoConference) {
    EXPECT_EQ(kelvor_call_set_focus(h(), call.call, 2), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "focus is 2, and it is one or zero");
    // This marks this end as a focus. The checks below ask about the far end, so they still answer
    // that it is none.
    EXPECT_EQ(kelvor_call_set_focus(h(), call.call, 1), KELVOR_STATUS_OK) << last_error();

    std::size_t len = 0;
    EXPECT_EQ(kelvor_call_conference_uri(h(), call.call, nullptr, 0, &len), KELVOR_STATUS_NOT_A_FOCUS);
    EXPECT_EQ(last_error(), "the far end of the call did not say it is a conference focus");
    std::uint64_t subscription = 0;
    // The null result pointer is refused ahead of the missing focus, although both apply to this
    // call. With a pointer given, the refusal becomes NOT_A_FOCUS and the subscription stays 0.
    EXPECT_EQ(kelvor_call_subscribe_conference(h(), call.call, nullptr, call.now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_subscription is null");
    EXPECT_EQ(kelvor_call_subscribe_conference(h(), call.call, &subscription, call.now), KELVOR_STATUS_NOT_A_FOCUS);
    EXPECT_EQ(subscription, 0u);
    EXPECT_TRUE(sent("SUBSCRIBE").empty());
}

// A call the application describes itself, before and after its answer.
class AppCall : public ::testing::Test {
protected:
    // Builds the stack and hands in an INVITE itself instead of calling start(), so the tests
    // begin with a call that is still unanswered and can choose how to answer it.
    void SetUp() override {
        far.stack = std::make_unique<Stack>(far.config);
        ASSERT_NE(far.stack->handle, 0u) << last_error();
        std::string invite = far.invite(AnsweredCall::offer(far.peer_media));
        const std::string contact = "Contact: <sip:peer@127.0.0.1:5070>";
        // The new text ends without a line break because the one after the old Contact stays in
        // place. The isfocus parameter makes the caller a conference focus, and the second
        // Diversion has neither display name nor reason, which the identity test relies on.
        invite.replace(invite.find(contact), contact.size(), "Contact: <sip:room7@127.0.0.1:5070>;isfocus\r\n"
                       "Diversion: \"Front Desk\" <sip:desk@example.com>;reason=no-answer\r\n"
                       "Diversion: <sip:old@example.com>\r\n"
                       "Alert-Info: <http://example.com/ring.wav>");
        ASSERT_EQ(hand_in(h(), invite, "127.0.0.1:5070", far.now), 0u) << last_error();
        poll(h(), far.now);
        for (const auto& s : far.config.events.seen) {
            if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) call = s.call;
        }
        // Zero means no incoming call was reported, and the tests would then run on a handle that
        // names nothing.
        ASSERT_NE(call, 0u);
        // Throws away what the stack sent in reply to the INVITE, so a later drain starts with the
        // test's own traffic.
        far.drain();
    }
    std::uint64_t h() const { return far.stack->handle; }

    AnsweredCall far;
    // The handle of the incoming call itself. In InCall the same name is the whole harness, whose
    // handle is call.call.
    std::uint64_t call = 0;
};

TEST_F(AppCall, MediaChangesNeedAStackDescribedCallAndHoldNeedsADescription) {
    far.now += 20;
    EXPECT_EQ(kelvor_call_hold(h(), call, far.now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "nothing has been described yet");

    const std::string answer = peer_sdp(1, "sendrecv");
    // The application supplies the whole description here, so the call is established without
    // media of the stack's own. The two refusals that follow depend on that.
    ASSERT_EQ(kelvor_call_answer(h(), call, bytes_of(answer), answer.size(), far.now), KELVOR_STATUS_OK)
        << last_error();
    EXPECT_EQ(kelvor_call_send_dtmf(h(), call, "1", 1, KELVOR_DTMF_MEDIA, 0, far.now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(),
              "this call has no media to put a digit in: it was not placed or answered with a media address of its "
              "own, or its negotiation has not settled yet");
    EXPECT_EQ(kelvor_call_change_codecs(h(), call, "PCMA,PCMU", 9, far.now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(),
              "the stack writes no description for this call: it was placed or answered without media_address, so its "
              "offers are the application's");
    // Missing codecs are reported before the state of the call is considered: the same call
    // answered WRONG_STATE when a list was given.
    EXPECT_EQ(kelvor_call_change_codecs(h(), call, nullptr, 0, far.now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "codecs is required and was not given");
    poll(h(), far.now);
    for (const Taken& t : far.drain()) EXPECT_FALSE(t.bytes.starts_with("INVITE ")) << "a refusal re-offers nothing";
}

TEST_F(AppCall, TheFarEndsConferenceUriFollowsTheCallerBufferRule) {
    const std::string uri = "sip:room7@127.0.0.1:5070";
    std::size_t len = 0;
    // A null buffer of size 0 asks for the room needed, which includes the closing zero: the URI
    // has 24 characters, so len becomes 25.
    ASSERT_EQ(kelvor_call_conference_uri(h(), call, nullptr, 0, &len), KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, uri.size() + 1);
    std::vector<char> buffer(len, '!');
    // With 24 bytes the text would fit but its closing zero would not, and that already counts as
    // too small. The '!' filling shows whether anything was written.
    EXPECT_EQ(kelvor_call_conference_uri(h(), call, buffer.data(), len - 1, &len), KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], '!') << "nothing written into too little room";
    ASSERT_EQ(kelvor_call_conference_uri(h(), call, buffer.data(), buffer.size(), &len), KELVOR_STATUS_OK)
        << last_error();
    EXPECT_EQ(std::string(buffer.data()), uri);
}

TEST_F(AppCall, IdentityTextsAreTheInvitesInOrderWithTheirRefusals) {
    struct Case {
        std::uint32_t which;
        std::vector<std::string> texts;
    };
    // The three Diversion lists run in parallel, so index 1 means the same header field in each. A
    // part that field lacks is an empty text and still counts, which keeps the indexes aligned. A
    // kind the INVITE does not carry is a count of 0 with status OK, not a refusal.
    const std::vector<Case> cases = {
        {KELVOR_IDENTITY_TEXT_DIVERSION, {"sip:desk@example.com", "sip:old@example.com"}},
        {KELVOR_IDENTITY_TEXT_DIVERSION_DISPLAY, {"Front Desk", ""}},
        {KELVOR_IDENTITY_TEXT_DIVERSION_REASON, {"no-answer", ""}},
        {KELVOR_IDENTITY_TEXT_ALERT_INFO, {"http://example.com/ring.wav"}},
        {KELVOR_IDENTITY_TEXT_ASSERTED, {}},
        {KELVOR_IDENTITY_TEXT_VERIFIED_ORIG, {}},
        {KELVOR_IDENTITY_TEXT_ISUP_CALLING, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        std::uint32_t count = 99;
        ASSERT_EQ(kelvor_call_identity_count(h(), call, c.which, &count), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(count, c.texts.size());
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            std::size_t len = 0;
            std::vector<char> buffer(256, '!');
            ASSERT_EQ(kelvor_call_identity_text(h(), call, i, c.which, buffer.data(), buffer.size(), &len),
                      KELVOR_STATUS_OK)
                << last_error();
            // The length includes the closing zero, so an empty text reports 1.
            EXPECT_EQ(len, c.texts[i].size() + 1);
            EXPECT_EQ(std::string(buffer.data()), c.texts[i]);
        }
        // The count itself is the first index out of range. For a kind with no entries this asks
        // for index 0 and expects "index 0 is past the 0 entries there are".
        EXPECT_EQ(kelvor_call_identity_text(h(), call, count, c.which, nullptr, 0, nullptr),
                  KELVOR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), "index " + std::to_string(count) + " is past the " + std::to_string(count) +
                                    " entries there are");
    }
    // Too little room: the needed length, nothing written.
    std::size_t len = 0;
    std::vector<char> buffer(64, '!');
    // "Front Desk" has 10 characters and needs 11 bytes with its closing zero, so a size of 10 is
    // one short although the buffer behind it holds 64.
    EXPECT_EQ(kelvor_call_identity_text(h(), call, 0, KELVOR_IDENTITY_TEXT_DIVERSION_DISPLAY, buffer.data(), 10, &len),
              KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 11u);
    EXPECT_EQ(buffer[0], '!');

    for (std::uint32_t which : {0u, 20u}) {
        std::uint32_t count = 0;
        EXPECT_EQ(kelvor_call_identity_count(h(), call, which, &count), KELVOR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), std::to_string(which) + " is not a KELVOR_IDENTITY_TEXT this library names");
        // With stack, call and buffer all absent, the kind is still what gets refused, so a wrong
        // kind is reported the same way whatever the other arguments are.
        EXPECT_EQ(kelvor_call_identity_text(0, 0, 0, which, nullptr, 0, nullptr), KELVOR_STATUS_INVALID_ARGUMENT)
            << "checked before the stack";
    }
    EXPECT_EQ(kelvor_call_identity_count(h(), call, 1, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_count is null");
}

}  // namespace
}  // namespace kelvor::ffi::test
