// A call's requests that wait for a stream transport or for the account's flow: the
// challenged INVITE, in-dialog requests and re-offers, and calls placed before the flow.
#include <gtest/gtest.h>

#include "call_harness.hpp"
#include "kelvor-core/auth/credentials.hpp"
#include "kelvor-ua/parked.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// Brings a user agent to the point where a request cannot leave, because it is too large for a
// datagram or because the account's connection is not up, and then lets a stream come, the wait
// run out, the host refuse, or the call end. The far end is played by answering captured requests;
// padding, a long nonce or a long Record-Route makes requests outgrow the limit. Held requests
// make `waiting_for_a_stream` true, while parked ones show in `wants_a_stream` alone. `sent()` and
// `events()` drain the agent, so the order of reads matters.
constexpr TransportProtocol kTcpProtocol{TransportProtocol::Tcp};

// Its long nonce makes the answer to it grow a request by more than compact names win back.
const std::string kWwwChallenge =
    "Digest realm=\"example.org\", nonce=\"" + std::string(120, 'n') + "\", algorithm=MD5";

// The three crypto lines differ in number and suite, so a test can tell which of them is left once
// the agent has shrunk the offer.
std::string crypto_offer() {
    return crlf(
        "v=0\no=- 2 2 IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\nm=audio 4000 RTP/SAVP 0\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
        "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n"
        "a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\n");
}

// A call whose INVITE just fits a datagram and whose answer to a challenge does not.
struct HeldCall {
    UaHarness h;
    AccountId account{};
    CallHandle call{};
    // The INVITE that `place` sent last. `challenge` and `confirm` answer this one, so after a
    // second `place` they speak to the newer call, while `call` still names the first unless a
    // test sets it.
    std::string invite;
    std::string offer;
    // The size in bytes to pad the INVITE to. Zero means no pad, because no size is below it.
    std::size_t fill;

    // `offer`: the session offered; a pad fills the INVITE to about `fill` bytes.
    explicit HeldCall(std::string sdp = our_sdp(), std::size_t fill_to = 1290) : offer(std::move(sdp)), fill(fill_to) {
        // The account does not register, so the first thing it sends is the INVITE. Its
        // credentials let the agent answer a challenge by itself.
        Account a = UaHarness::account("alice", false).with_credentials(Credentials("alice", "secret"));
        account = h.ua.add_account(std::move(a));
        call = place();
        (void)h.events();
    }
    OutgoingCall outgoing(std::string_view target = "sip:bob@example.org") const {
        auto c = OutgoingCall::to(target);
        EXPECT_TRUE(c.has_value());
        return std::move(*c).with_offer(offer);
    }
    // Places the padded call and keeps its INVITE. A target already answered with
    // credentials would get them at once: another call to it takes another target.
    CallHandle place(std::string_view target = "sip:bob@example.org") {
        UaHarness twin;  // the INVITE's size without the pad
        // Measuring on a separate agent leaves no call, event or sent request behind in `h`.
        const AccountId id = twin.ua.add_account(UaHarness::account("alice", false));
        (void)twin.ua.call(id, outgoing(target), twin.now);
        const auto bare = requests_in(twin.sent(), "INVITE");
        const std::size_t size = bare.empty() ? 0 : bare[0].size();
        OutgoingCall out = outgoing(target);
        // The field name, colon, blank and line end take 9 bytes, so the INVITE ends one byte
        // under `fill`: a bare 900 with a `fill` of 1290 gets 380 characters and becomes 1289. The
        // check before it keeps the unsigned subtraction from wrapping and leaves at least 7
        // characters of pad.
        if (size + 16 < fill) out = std::move(out).with_header(HeaderName::extension("X-Pad"), std::string(fill - size - 10, 'p'));
        auto placed = h.ua.call(account, out, h.now);
        EXPECT_TRUE(placed.has_value()) << (placed ? "" : placed.error().message());
        // Reading the sent requests here also empties the queue, so a test that looks next sees
        // just what the agent sent after the INVITE.
        auto invites = requests_in(h.sent(), "INVITE");
        EXPECT_EQ(invites.size(), 1u);
        if (!invites.empty()) invite = invites.back();
        return placed.value_or(CallHandle{});
    }
    // The far end challenges the last INVITE; the answer grows past the datagram limit.
    void challenge() {
        // The Authorization field of the retry repeats the nonce of 120 characters. That takes a
        // padded INVITE of nearly 1290 bytes over the limit, while an unpadded request still fits
        // after the same challenge.
        EXPECT_TRUE(h.from_peer(answer_to(invite, 401, "ch1", {{"WWW-Authenticate", kWwwChallenge}})).has_value());
    }
    // The far end answers the INVITE with its session; the call is confirmed.
    void confirm() {
        // The 200 answers `invite` but the state is checked on `call`, so both must belong to the
        // same call. What the confirmation sent and raised is dropped, to keep it out of later
        // counts.
        EXPECT_TRUE(h.from_peer(answer_to(invite, 200, "bob1", {}, offer_sdp())).has_value());
        EXPECT_EQ(h.ua.call_state(call), CallState::Confirmed);
        (void)h.sent();
        (void)h.events();
    }
    // The remote address is the peer, the place the waiting requests are meant for, so that this
    // stream can carry them.
    void bind_tcp(TransportId t) {
        EXPECT_TRUE(h.ua.receive(NetworkInput::Bound{t, v4(192, 0, 2, 10, static_cast<std::uint16_t>(40000 + t.value)),
                                                     kTcpProtocol, UaHarness::peer()},
                                 h.now)
                        .has_value());
    }
};

TEST(HeldCalls, ChallengedInviteWaitsForAStreamThenResumesOrGivesUpWith513) {
    enum class Then { Bind, Wait, Unavailable, HangUp };
    const struct {
        const char* what;
        Then then;
    } cases[] = {
        {"bound stream carries the retry", Then::Bind},
        {"ten seconds without one", Then::Wait},
        {"host says none will come", Then::Unavailable},
        {"hung up while waiting", Then::HangUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldCall o;
        // The clock does not move before the challenge, so this is also the moment the wait
        // begins.
        const Instant start = o.h.now;
        o.challenge();
        EXPECT_TRUE(requests_in(o.h.sent(), "INVITE").empty()) << "too large for a datagram";
        auto events = o.h.events();
        // Being too large is not yet a failure: the call lives on, and the host is asked once for
        // a stream.
        EXPECT_TRUE(events_of<event::CallEnded>(events).empty());
        ASSERT_EQ(events_of<event::TransportWanted>(events).size(), 1u);
        EXPECT_TRUE(o.h.ua.waiting_for_a_stream());
        std::vector<event::CallEnded> ended;
        // Bind and HangUp check their own outcome and go on to the next case. Wait and Unavailable
        // just collect the ended calls and fall through to the shared checks for 513 below the
        // switch.
        switch (c.then) {
            case Then::Bind: {
                o.bind_tcp(TransportId{5});
                auto sent = o.h.sent();
                // The retry leaves while the bind is being taken in, with no clock step, and
                // already carries the credentials.
                ASSERT_EQ(requests_in(sent, "INVITE").size(), 1u);
                EXPECT_EQ(sent.back().transport, TransportId{5});
                EXPECT_TRUE(field_of(requests_in(sent, "INVITE")[0], "Authorization").has_value());
                EXPECT_FALSE(o.h.ua.waiting_for_a_stream());
                // Twelve seconds is past the ten-second limit. That nothing ends shows the bind
                // cancelled the wait and did not leave it to fire later.
                o.h.run_until(start.plus(Duration{12, 0}), 50);
                EXPECT_TRUE(events_of<event::CallEnded>(o.h.events()).empty());
                EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Calling);
                continue;
            }
            case Then::Wait:
                // Nothing may happen one nanosecond before the limit; at exactly 10 s the call
                // ends.
                o.h.run_until(start.plus(Duration{9, 999'999'999}), 50);
                EXPECT_TRUE(events_of<event::CallEnded>(o.h.events()).empty());
                o.h.run_until(start.plus(Duration{10, 0}), 50);
                ended = events_of<event::CallEnded>(o.h.events());
                break;
            case Then::Unavailable:
                // The host's word replaces the rest of the wait: the call ends in the same
                // instant.
                o.h.ua.stream_unavailable(o.h.now);
                ended = events_of<event::CallEnded>(o.h.events());
                break;
            case Then::HangUp:
                // No retry has left, so there is nothing to cancel at the far end. The call ends
                // at once as a local hang-up, without the 513.
                ASSERT_TRUE(o.h.ua.hangup(o.call, o.h.now).has_value());
                ended = events_of<event::CallEnded>(o.h.events());
                ASSERT_EQ(ended.size(), 1u);
                EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
                EXPECT_FALSE(o.h.ua.waiting_for_a_stream());
                continue;
        }
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].call, o.call);
        // The agent makes this status itself. No message from the far end stands behind it, hence
        // the empty response, and the reason is given as a SIP cause of 513 with a text about the
        // request's size.
        EXPECT_EQ(ended[0].status, std::optional<StatusCode>(StatusCode(513)));
        EXPECT_FALSE(ended[0].response.has_value());
        ASSERT_EQ(ended[0].causes.size(), 1u);
        EXPECT_EQ(ended[0].causes[0].protocol, "SIP");
        EXPECT_EQ(ended[0].causes[0].cause, std::optional<std::uint16_t>(513));
        ASSERT_TRUE(ended[0].causes[0].text.has_value());
        EXPECT_TRUE(ended[0].causes[0].text->starts_with("request of ")) << *ended[0].causes[0].text;
        EXPECT_FALSE(o.h.ua.wants_a_stream());
        // Giving up must not push the oversized retry out over UDP after all.
        EXPECT_TRUE(requests_in(o.h.sent(), "INVITE").empty());
    }
}

// When the wait runs out the agent first tries to make the request smaller. Giving up with 513 is
// left for requests that stay too large.
TEST(HeldCalls, InviteWithSpareCryptoLinesGoesShrunkOverUdpInsteadOfGivingUp) {
    HeldCall o(crypto_offer());
    const Instant start = o.h.now;
    o.challenge();
    // Shrinking is not the first choice: the INVITE waits its full ten seconds for a stream that
    // could carry it whole.
    ASSERT_TRUE(o.h.ua.waiting_for_a_stream());
    (void)o.h.sent();
    o.h.run_until(start.plus(Duration{10, 0}), 50);
    EXPECT_TRUE(events_of<event::CallEnded>(o.h.events()).empty());
    auto sent = o.h.sent();
    auto invites = requests_in(sent, "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    // The shrunk INVITE leaves on the transport the original used.
    EXPECT_EQ(sent.back().transport, UaHarness::kUdp);
    // Written in compact form to fit: "Authorization:" and "l:" without blanks.
    EXPECT_NE(invites[0].find("\r\nAuthorization:"), std::string::npos) << invites[0];
    const std::string body = body_of(invites[0]);
    // Two of the three crypto lines are gone and the one numbered 2 is left, still under its own
    // number, which an answer would refer to.
    EXPECT_EQ(body.find("a=crypto:1"), std::string::npos) << body;
    EXPECT_EQ(body.find("a=crypto:3"), std::string::npos) << body;
    EXPECT_NE(body.find("a=crypto:2 AES_CM_128_HMAC_SHA1_80"), std::string::npos) << body;
    // The length has to be that of the shortened body; one kept from the full offer would make the
    // far end wait for bytes that never come or misread the message.
    EXPECT_NE(invites[0].find("\r\nl:" + std::to_string(body.size()) + "\r\n"), std::string::npos) << invites[0];
    EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Calling);
    EXPECT_FALSE(o.h.ua.waiting_for_a_stream());
}

TEST(HeldCalls, EachWaitGivesUpAtItsOwnTenSecondsInOrder) {
    // Two calls challenged 4 s apart: the first ends at t + 10 s, the deadline moves to t + 14 s.
    HeldCall o;
    const Instant t = o.h.now;
    const CallHandle first = o.call;
    o.challenge();
    o.h.advance(Duration{4, 0});
    // `place` replaces the kept INVITE, so the challenge that follows is for the second call,
    // while `o.call` still names the first.
    const CallHandle second = o.place("sip:carol@example.org");
    o.challenge();
    ASSERT_TRUE(requests_in(o.h.sent(), "INVITE").empty());
    (void)o.h.events();
    o.h.run_until(t.plus(Duration{10, 0}), 50);
    auto ended = events_of<event::CallEnded>(o.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, first);
    // The second wait began at t + 4 s, so once the first has ended the next deadline is 4 + 10 =
    // 14 s after t. Ending one wait neither ends nor restarts the other.
    EXPECT_EQ(o.h.ua.poll_timeout(), t.plus(Duration{14, 0}));
    o.h.run_until(t.plus(Duration{14, 0}), 50);
    ended = events_of<event::CallEnded>(o.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, second);

    // Two calls that began waiting together end together, in the order they were placed.
    HeldCall p;
    const Instant u = p.h.now;
    const CallHandle a = p.call;
    p.challenge();
    const CallHandle b = p.place("sip:carol@example.org");
    p.challenge();
    (void)p.h.events();
    // Both waits began at the same time, so one wake-up ends the two calls, and the order of
    // events is the order of placing.
    p.h.run_until(u.plus(Duration{10, 0}), 50);
    ended = events_of<event::CallEnded>(p.h.events());
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].call, a);
    EXPECT_EQ(ended[1].call, b);
}

TEST(HeldCalls, ChallengedRequestsInsideTheCallAreRetriedOrWaitForAStream) {
    // Our re-offer, with its origin version moving on each time.
    auto offer = [](int version) {
        // A changed session description must carry a higher origin version than the one before, so
        // the test counts up through 3, 4 and 5.
        return crlf("v=0\no=- 2 " + std::to_string(version) +
                    " IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\nm=audio 4002 RTP/AVP 0\n");
    };
    enum class Then { Fits, RefusedAgain, Bind, Wait, Unavailable };
    const struct {
        const char* what;
        Then then;
    } cases[] = {
        {"the retry fits a datagram", Then::Fits},
        {"the retry is challenged again: the change fails with it", Then::RefusedAgain},
        {"too large: a bound stream carries it", Then::Bind},
        {"too large: 513 after ten seconds", Then::Wait},
        {"too large: the host has no stream", Then::Unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first INVITE is left without a pad, since here it is the later re-INVITE whose size
        // matters.
        HeldCall o(our_sdp(), 0);
        o.confirm();
        // A first re-offer measures the re-INVITE; the next is padded to fit a datagram just.
        ASSERT_TRUE(o.h.ua.reoffer(o.call, offer(3), o.h.now).has_value());
        auto re = requests_in(o.h.sent(), "INVITE");
        ASSERT_EQ(re.size(), 1u);
        // The first change is answered before the next one starts, as a second offer may not go
        // out while one is still open.
        ASSERT_TRUE(o.h.from_peer(answer_to(re[0], 200, "", {}, offer_sdp())).has_value());
        ASSERT_EQ(events_of<event::SessionChanged>(o.h.events()).size(), 1u);
        // Both of these cases leave the re-INVITE without a pad, so its retry has room for the
        // credentials.
        const bool fits = c.then == Then::Fits || c.then == Then::RefusedAgain;
        if (!fits) {
            ASSERT_TRUE(o.h.ua.respond_with_headers(o.call, {{HeaderName::extension("X-Pad"),
                                                              std::string(1290 - re[0].size() - 10, 'p')}})
                            .has_value());
        }
        (void)o.h.sent();
        // In the padded cases this re-INVITE comes to about 1290 bytes: if the first measured 700,
        // the pad is 580 characters and its field adds 589, giving 1289. It still fits a datagram,
        // but its retry with credentials does not.
        ASSERT_TRUE(o.h.ua.reoffer(o.call, offer(4), o.h.now).has_value());
        re = requests_in(o.h.sent(), "INVITE");
        ASSERT_EQ(re.size(), 1u);
        const Instant start = o.h.now;
        // The empty tag fits a request inside the dialog, whose To field already carries the far
        // end's tag.
        ASSERT_TRUE(o.h.from_peer(answer_to(re[0], 401, "", {{"WWW-Authenticate", kWwwChallenge}})).has_value());
        auto events = o.h.events();
        EXPECT_TRUE(events_of<event::SessionChangeFailed>(events).empty()) << "a challenge is not a failure";
        auto again = requests_in(o.h.sent(), "INVITE");
        if (fits) {
            ASSERT_EQ(again.size(), 1u);
            EXPECT_TRUE(field_of(again[0], "Authorization").has_value());
            // Credentials are tried once. A second 401 is the final answer to the change: it is
            // reported with that status, and nothing more is sent.
            if (c.then == Then::RefusedAgain) {
                ASSERT_TRUE(o.h.from_peer(answer_to(again[0], 401, "", {{"WWW-Authenticate", kWwwChallenge}})).has_value());
                const auto failed = events_of<event::SessionChangeFailed>(o.h.events());
                ASSERT_EQ(failed.size(), 1u);
                EXPECT_EQ(failed[0].status, std::optional<StatusCode>(StatusCode(401)));
                EXPECT_TRUE(requests_in(o.h.sent(), "INVITE").empty());
                EXPECT_TRUE(o.h.ua.reoffer(o.call, offer(5), o.h.now).has_value()) << "the failed change is over";
                continue;
            }
            // To the application the change simply succeeded; the challenge in between raised no
            // failure.
            ASSERT_TRUE(o.h.from_peer(answer_to(again[0], 200, "", {}, offer_sdp())).has_value());
            EXPECT_EQ(events_of<event::SessionChanged>(o.h.events()).size(), 1u);
            continue;
        }
        EXPECT_TRUE(again.empty());
        EXPECT_EQ(events_of<event::TransportWanted>(events).size(), 1u);
        EXPECT_TRUE(o.h.ua.waiting_for_a_stream());
        std::vector<event::SessionChangeFailed> failed;
        if (c.then == Then::Bind) {
            o.bind_tcp(TransportId{6});
            auto sent = o.h.sent();
            again = requests_in(sent, "INVITE");
            // The held re-INVITE goes out on the bound stream with its credentials, and then
            // nothing is left waiting.
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(sent.back().transport, TransportId{6});
            EXPECT_TRUE(field_of(again[0], "Authorization").has_value());
            EXPECT_FALSE(o.h.ua.waiting_for_a_stream());
            continue;
        }
        if (c.then == Then::Wait) {
            // The same inclusive limit as for a first INVITE: no failure in the last nanosecond
            // before 10 s, one at 10 s.
            o.h.run_until(start.plus(Duration{9, 999'999'999}), 50);
            EXPECT_TRUE(events_of<event::SessionChangeFailed>(o.h.events()).empty());
            o.h.run_until(start.plus(Duration{10, 0}), 50);
        } else {
            o.h.ua.stream_unavailable(o.h.now);
        }
        failed = events_of<event::SessionChangeFailed>(o.h.events());
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].status, std::optional<StatusCode>(StatusCode(513)));
        // Here the 513 costs just the change. A first INVITE that gives up ends its call, but a
        // confirmed call still has the session agreed before.
        EXPECT_EQ(o.h.ua.call_state(o.call), CallState::Confirmed) << "a failed change leaves the call up";
        EXPECT_FALSE(o.h.ua.wants_a_stream());
    }
}

// With credentials the agent repeats the INFO and reports the final result alone. Without them the
// 401 itself is that result.
TEST(HeldCalls, ChallengedKeypadInfoIsRetriedOrFailsWithItsChallenge) {
    for (bool credentials : {true, false}) {
        SCOPED_TRACE(credentials ? "with credentials" : "without");
        HeldCall o(our_sdp(), 0);
        if (!credentials) {
            // The same call from an account without credentials.
            o.account = o.h.ua.add_account(UaHarness::account("carol", false));
            // `place` calls from the `account` field, so the field has to be changed first. It
            // also replaces the kept INVITE, which lets `confirm` answer the new call.
            o.call = o.place();
            (void)o.h.events();
        }
        o.confirm();
        ASSERT_TRUE(o.h.ua.send_dtmf_info(o.call, "5", false, 0, o.h.now).has_value());
        auto infos = requests_in(o.h.sent(), "INFO");
        ASSERT_EQ(infos.size(), 1u);
        ASSERT_TRUE(o.h.from_peer(answer_to(infos[0], 401, "", {{"WWW-Authenticate", kWwwChallenge}})).has_value());
        // These are events, in spite of the name. They and the INFO requests read next both stem
        // from the 401 just handed in.
        auto sent = o.h.events();
        infos = requests_in(o.h.sent(), "INFO");
        if (!credentials) {
            EXPECT_TRUE(infos.empty());
            auto done = events_of<event::DtmfSent>(sent);
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].status, StatusCode(401));
            continue;
        }
        // No result is reported while the retry is under way, or the application would see the key
        // fail and then succeed.
        EXPECT_TRUE(events_of<event::DtmfSent>(sent).empty());
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_TRUE(field_of(infos[0], "Authorization").has_value());
        ASSERT_TRUE(o.h.from_peer(answer_to(infos[0], 200, "")).has_value());
        auto done = events_of<event::DtmfSent>(o.h.events());
        ASSERT_EQ(done.size(), 1u);
        // The digit has to survive the challenge, since the event is built when the retry is
        // answered.
        EXPECT_EQ(done[0].digit, '5');
        EXPECT_EQ(done[0].status, StatusCode(200));
    }
}

// The five cases run twice each, once with a stream bound and once with the host saying that it
// has none. The agent owes these requests on its own account, so there is no caller to hand an
// error to; they are parked.
TEST(HeldCalls, RequestsTheAgentSendsByItselfAreParkedUntilAStreamCarriesThem) {
    // The far end's Record-Route makes every request inside the call too large for a datagram.
    const std::string route = "<sip:198.51.100.7;lr;x=" + std::string(1400, 'r') + ">";
    enum class Step { Prack, Ack, AckAndBye, LateAnswer, LatePrack };
    const struct {
        const char* name;
        Step step;
        std::vector<std::string> methods;  // what a bound stream carries, in order
    } cases[] = {
        {"PRACK of a reliable 183", Step::Prack, {"PRACK"}},
        {"ACK of the 200", Step::Ack, {"ACK"}},
        {"ACK and BYE of a 200 that crossed our CANCEL", Step::AckAndBye, {"ACK", "BYE"}},
        {"ACK carrying the answer to the 200's offer", Step::LateAnswer, {"ACK"}},
        {"PRACK carrying the answer to the 183's offer", Step::LatePrack, {"PRACK"}},
    };
    for (const auto& c : cases)
        for (bool bind : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (bind ? ", a stream is bound" : ", the host has no stream"));
            UaHarness h;
            const AccountId id = h.ua.add_account(UaHarness::account("alice", false));
            auto out = OutgoingCall::to("sip:bob@example.org");
            ASSERT_TRUE(out.has_value());
            // A late case sends the INVITE without an offer. The far end's 200 or 183 then brings
            // the offer, and our answer has to travel in the ACK or the PRACK.
            const bool late = c.step == Step::LateAnswer || c.step == Step::LatePrack;
            OutgoingCall placed = late ? std::move(*out) : std::move(*out).with_offer(our_sdp());
            auto call = h.ua.call(id, placed, h.now);
            ASSERT_TRUE(call.has_value());
            auto invites = requests_in(h.sent(), "INVITE");
            ASSERT_EQ(invites.size(), 1u);
            switch (c.step) {
                case Step::Prack:
                    // Require with 100rel and an RSeq make the provisional reliable, and that is
                    // what obliges the agent to send a PRACK.
                    ASSERT_TRUE(h.from_peer(answer_to(invites[0], 183, "bob1",
                                                      {{"Require", "100rel"}, {"RSeq", "1"}, {"Record-Route", route}}))
                                    .has_value());
                    break;
                case Step::Ack:
                    ASSERT_TRUE(h.from_peer(answer_to(invites[0], 200, "bob1", {{"Record-Route", route}}, offer_sdp()))
                                    .has_value());
                    break;
                case Step::AckAndBye:
                    // A CANCEL may leave only after a provisional response, so the 180 has to come
                    // before the hang-up.
                    ASSERT_TRUE(h.from_peer(answer_to(invites[0], 180, "bob1")).has_value());
                    ASSERT_TRUE(h.ua.hangup(*call, h.now).has_value());
                    ASSERT_EQ(requests_in(h.sent(), "CANCEL").size(), 1u);
                    // The 200 was on its way when the CANCEL left, so the far end believes the
                    // call is up. It must get its ACK and then a BYE.
                    ASSERT_TRUE(h.from_peer(answer_to(invites[0], 200, "bob1", {{"Record-Route", route}}, offer_sdp()))
                                    .has_value());
                    break;
                case Step::LateAnswer: {
                    ASSERT_TRUE(h.from_peer(answer_to(invites[0], 200, "bob1", {{"Record-Route", route}}, offer_sdp()))
                                    .has_value());
                    auto confirmed = events_of<event::CallConfirmed>(h.events());
                    ASSERT_EQ(confirmed.size(), 1u);
                    // Nothing is parked yet in this case: the ACK cannot be written until the
                    // application supplies the answer.
                    EXPECT_TRUE(confirmed[0].answer_wanted);
                    auto answered = h.ua.answer_late_offer(*call, our_sdp(), h.now);
                    EXPECT_TRUE(answered.has_value()) << (answered ? "" : answered.error().message());
                    break;
                }
                case Step::LatePrack: {
                    ASSERT_TRUE(h.from_peer(answer_to(invites[0], 183, "bob1",
                                                      {{"Require", "100rel"}, {"RSeq", "1"}, {"Record-Route", route}},
                                                      offer_sdp()))
                                    .has_value());
                    auto progress = events_of<event::CallProgress>(h.events());
                    ASSERT_EQ(progress.size(), 1u);
                    // As with the ACK above, the PRACK has to wait for the application's answer
                    // before it is too large for anything but a stream.
                    EXPECT_TRUE(progress[0].answer_wanted);
                    auto answered = h.ua.answer_late_offer(*call, our_sdp(), h.now);
                    EXPECT_TRUE(answered.has_value()) << (answered ? "" : answered.error().message());
                    break;
                }
            }
            for (const auto& m : c.methods) EXPECT_TRUE(requests_in(h.sent(), m).empty()) << m;
            // Parking a request must also tell the host that a stream is wanted, or nothing would
            // ever carry it.
            EXPECT_TRUE(h.ua.wants_a_stream());
            (void)h.events();
            if (bind) {
                ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{TransportId{6}, v4(192, 0, 2, 10, 40006), kTcpProtocol,
                                                             UaHarness::peer()},
                                         h.now)
                                .has_value());
                std::vector<std::string> methods;
                for (const auto& t : h.sent()) {
                    std::string_view b = t.payload.bytes();
                    // Responses are left out, as the case lists name request methods alone.
                    if (b.starts_with("SIP/2.0")) continue;
                    methods.emplace_back(b.substr(0, b.find(' ')));
                    EXPECT_EQ(t.transport, TransportId{6}) << methods.back();
                    // A piece of the long route parameter must be in the request: it has to go out
                    // whole, not shortened by dropping its route.
                    EXPECT_NE(b.find("x=rrr"), std::string_view::npos) << "routed as the far end asked";
                }
                // The lists are compared in order, so the ACK has to leave before the BYE that
                // follows it.
                EXPECT_EQ(methods, c.methods);
                if (c.step == Step::AckAndBye) {
                    auto ended = events_of<event::CallEnded>(h.events());
                    ASSERT_EQ(ended.size(), 1u);
                    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
                }
            } else {
                // With no stream to come, the parked requests are dropped and none is forced into
                // a datagram.
                h.ua.stream_unavailable(h.now);
                EXPECT_TRUE(requests_in(h.sent()).empty());
                // A hang-up that cannot go still ends the call here.
                auto ended = events_of<event::CallEnded>(h.events());
                // Just the hang-up case has a call to end. In the others the lost ACK or PRACK
                // raises no end of the call at this point.
                EXPECT_EQ(ended.size(), c.step == Step::AckAndBye ? 1u : 0u);
            }
            // Whether sent or dropped, nothing may stay parked, or the host would go on opening
            // streams for it.
            EXPECT_FALSE(h.ua.wants_a_stream());
        }
}

// A call whose 200 came with a route too long for a datagram: its ACK waits for a stream.
struct AckWaits {
    UaHarness h;
    CallHandle call{};
    std::string invite;
    const std::string route = "<sip:198.51.100.7;lr;x=" + std::string(1400, 'r') + ">";

    // False gives a confirmed call with its ACK waiting. True hangs up first, so that the 200
    // crosses the CANCEL and a BYE waits behind the ACK. Either way the constructor ends with a
    // stream wanted and the earlier events drained.
    explicit AckWaits(bool hang_up_first) {
        const AccountId id = h.ua.add_account(UaHarness::account("alice", false));
        auto out = OutgoingCall::to("sip:bob@example.org");
        EXPECT_TRUE(out.has_value());
        call = h.ua.call(id, std::move(*out).with_offer(our_sdp()), h.now).value_or(CallHandle{});
        auto invites = requests_in(h.sent(), "INVITE");
        EXPECT_EQ(invites.size(), 1u);
        if (!invites.empty()) invite = invites[0];
        if (hang_up_first) {
            EXPECT_TRUE(h.from_peer(answer_to(invite, 180, "bob1")).has_value());
            // Set before the hang-up, so that the BYE written much later can be checked for the
            // field.
            EXPECT_TRUE(h.ua.respond_with_headers(call, {{HeaderName::extension("X-Line"), "7"}}).has_value());
            EXPECT_TRUE(h.ua.hangup(call, h.now).has_value());
            EXPECT_EQ(requests_in(h.sent(), "CANCEL").size(), 1u);
        }
        // The Record-Route of more than 1400 characters becomes the route of the ACK and makes it
        // too large for a datagram.
        EXPECT_TRUE(h.from_peer(answer_to(invite, 200, "bob1", {{"Record-Route", route}}, offer_sdp())).has_value());
        EXPECT_TRUE(requests_in(h.sent(), "ACK").empty());
        EXPECT_TRUE(h.ua.wants_a_stream());
        (void)h.events();
    }
    // Reports the stream that the constructor left the agent waiting for; parked requests go out
    // on it at once.
    void bind_tcp() {
        EXPECT_TRUE(h.ua.receive(NetworkInput::Bound{TransportId{6}, v4(192, 0, 2, 10, 40006), kTcpProtocol,
                                                     UaHarness::peer()},
                                 h.now)
                        .has_value());
    }
};

// The far end ends the dialog while its ACK still waits for a stream: nothing is left
// waiting, so no stream is wanted for it and none carries it later.
TEST(HeldCalls, WhatWaitedInADialogThatEndedIsDropped) {
    AckWaits w(false);
    SipRequest bye;
    bye.method = "BYE";
    // The BYE comes from the other side, so the roles swap: From carries the tag the far end gave
    // in its 200, and To is the From of our INVITE with our own tag. Together with the Call-ID
    // this is how the agent finds the dialog.
    bye.from = "<sip:bob@example.org>;tag=bob1";
    bye.to = field_of(w.invite, "From").value_or("");
    bye.call_id = field_of(w.invite, "Call-ID").value_or("");
    // A branch of its own makes the BYE a new transaction, not a repeat of an earlier request.
    bye.branch = "z9hG4bKbye1";
    ASSERT_TRUE(w.h.from_peer(bye).has_value());
    const auto ended = events_of<event::CallEnded>(w.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::RemoteHangup);
    EXPECT_FALSE(w.h.ua.wants_a_stream());
    // The stream comes after the dialog is gone; an ACK still parked would leave here.
    w.bind_tcp();
    EXPECT_TRUE(requests_in(w.h.sent()).empty());
}

// A hang-up that waited behind its ACK goes as the call's own BYE would have gone,
// with the header fields the call was given.
TEST(HeldCalls, AHangUpThatWaitedCarriesTheCallsFields) {
    AckWaits w(true);
    w.bind_tcp();
    const auto sent = w.h.sent();
    // One bind releases both the ACK and the BYE that waited behind it.
    ASSERT_EQ(requests_in(sent, "ACK").size(), 1u);
    const auto byes = requests_in(sent, "BYE");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(field_of(byes[0], "X-Line"), "7");
    const auto ended = events_of<event::CallEnded>(w.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
}

// ---------------------------------------------------------------------------------------
// Calls placed before the account's flow is up

// A call whose connection was cut goes on; a hang-up while the connection is down keeps its
// BYE until the host has the connection back, and the call ends once it left. A connection
// that never comes back ends the call here after a transaction's time, with no BYE.
TEST(HeldCalls, AHangUpWhileTheConnectionIsDownLeavesOnceItIsBackOrEndsAfterItsWait) {
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "the connection comes back" : "it never does");
        UaHarness h;
        const TransportId tcp{9};
        // Both binds use the same id and the same local port, so to the agent the second is the
        // account's own connection coming back.
        auto bind = [&] {
            EXPECT_TRUE(
                h.ua.receive(NetworkInput::Bound{tcp, v4(192, 0, 2, 10, 40009), kTcpProtocol, UaHarness::peer()}, h.now)
                    .has_value());
        };
        bind();
        Account a = UaHarness::account("alice", false);
        a.transport = tcp;
        const AccountId id = h.ua.add_account(std::move(a));
        auto out = OutgoingCall::to("sip:bob@example.org");
        ASSERT_TRUE(out.has_value());
        const auto call = h.ua.call(id, std::move(*out).with_offer(our_sdp()), h.now);
        ASSERT_TRUE(call.has_value());
        const auto invites = requests_in(h.sent(), "INVITE");
        ASSERT_EQ(invites.size(), 1u);
        // The 200 has to come in on the stream that carried the INVITE, not as a datagram.
        ASSERT_TRUE(
            h.ua.receive(NetworkInput::Stream{tcp, answer_to(invites[0], 200, "bob1", {}, offer_sdp())}, h.now).has_value());
        ASSERT_EQ(h.ua.call_state(*call), CallState::Confirmed);
        (void)h.sent();
        (void)h.events();

        // The connection drops 80 ms later, so the loss falls at a time of its own and not in the
        // instant of the answer.
        h.now = h.now.plus(Duration{0, 80'000'000});
        ASSERT_TRUE(h.ua.receive(NetworkInput::Closed{tcp}, h.now).has_value());
        // Losing the connection does not end a confirmed call, because its media does not depend
        // on it.
        EXPECT_EQ(h.ua.call_state(*call), CallState::Confirmed);
        EXPECT_TRUE(events_of<event::CallEnded>(h.events()).empty());
        ASSERT_TRUE(h.ua.hangup(*call, h.now).has_value());
        EXPECT_TRUE(requests_in(h.sent(), "BYE").empty());
        // The hang-up is accepted, but the BYE has nowhere to go. The call stays in Terminating
        // and raises no end until the BYE has left or the wait is over.
        EXPECT_EQ(h.ua.call_state(*call), CallState::Terminating);
        EXPECT_TRUE(events_of<event::CallEnded>(h.events()).empty());

        if (back) {
            h.now = h.now.plus(Duration{1, 0});
            bind();
            const auto byes = requests_in(h.sent(), "BYE");
            ASSERT_EQ(byes.size(), 1u);
            EXPECT_TRUE(byes[0].starts_with("BYE sip:bob@198.51.100.7:5060 SIP/2.0\r\n")) << byes[0];
        } else {
            // Forty seconds is past the 32 s, 64 times 500 ms, that standard SIP timers allow a
            // transaction.
            h.run_until(h.now.plus(Duration{40, 0}));
            EXPECT_TRUE(requests_in(h.sent(), "BYE").empty());
        }
        // Both paths end the call exactly once and as a local hang-up; whether the BYE got through
        // does not change the reason.
        const auto ended = events_of<event::CallEnded>(h.events());
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
    }
}

// The link came back on another local port: the account's Contact moves, and its confirmed
// call is asked for a new offer (which carries the new Contact to the far end). The same
// Contact again asks nothing.
TEST(HeldCalls, AContactMovedByAReconnectionAsksTheAccountsCallForANewOffer) {
    UaHarness h;
    const TransportId tcp{9};
    // The port is a parameter so that the same transport id can come back from another local
    // address, 40010 in place of 40009.
    auto bind = [&](std::uint16_t port) {
        EXPECT_TRUE(
            h.ua.receive(NetworkInput::Bound{tcp, v4(192, 0, 2, 10, port), kTcpProtocol, UaHarness::peer()}, h.now)
                .has_value());
    };
    bind(40009);
    Account a = UaHarness::account("alice", false);
    a.transport = tcp;
    const AccountId id = h.ua.add_account(std::move(a));
    auto out = OutgoingCall::to("sip:bob@example.org");
    ASSERT_TRUE(out.has_value());
    const auto call = h.ua.call(id, std::move(*out).with_offer(our_sdp()), h.now);
    ASSERT_TRUE(call.has_value());
    const auto invites = requests_in(h.sent(), "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    ASSERT_TRUE(
        h.ua.receive(NetworkInput::Stream{tcp, answer_to(invites[0], 200, "bob1", {}, offer_sdp())}, h.now).has_value());
    ASSERT_EQ(h.ua.call_state(*call), CallState::Confirmed);
    (void)h.events();

    ASSERT_TRUE(h.ua.receive(NetworkInput::Closed{tcp}, h.now).has_value());
    bind(40010);
    // The bind alone gives the account no new Contact; the host hands it over with `rebind`. This
    // is the step that asks the confirmed call for an offer.
    ASSERT_TRUE(h.ua.rebind(id, tcp, UaHarness::peer(), uri("sip:alice@192.0.2.10:40010;transport=tcp"), h.now));
    const auto asked = events_of<event::CallAddressWanted>(h.events());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].call, *call);
    // Repeating the call succeeds as well but raises no event. A host may report the same Contact
    // twice without causing a second re-offer.
    ASSERT_TRUE(h.ua.rebind(id, tcp, UaHarness::peer(), uri("sip:alice@192.0.2.10:40010;transport=tcp"), h.now));
    EXPECT_TRUE(events_of<event::CallAddressWanted>(h.events()).empty());
}

// The account has a stream protocol and no registrar, so no REGISTER has opened a connection
// before. The call itself has to ask for one, and its INVITE is held meanwhile.
TEST(HeldCalls, PlacedCallWaitsForTheAccountsFlow) {
    enum class Then { Bind, Wait, Unavailable, HangUp };
    const struct {
        const char* what;
        Then then;
    } cases[] = {
        {"the flow comes", Then::Bind},
        {"ten seconds without it", Then::Wait},
        {"the host cannot open it", Then::Unavailable},
        {"hung up meanwhile", Then::HangUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UaHarness h;
        Account a = UaHarness::account("trunk", false);
        a.stream_protocol = kTcpProtocol;
        const AccountId id = h.ua.add_account(std::move(a));
        auto out = OutgoingCall::to("sip:bob@example.org");
        ASSERT_TRUE(out.has_value());
        const Instant start = h.now;
        auto call = h.ua.call(id, std::move(*out).with_offer(our_sdp()), h.now);
        ASSERT_TRUE(call.has_value());
        EXPECT_TRUE(requests_in(h.sent(), "INVITE").empty());
        auto events = h.events();
        ASSERT_EQ(events_of<event::TransportWanted>(events).size(), 1u);
        // Zero bytes tells the host that the account's flow is wanted, and not a stream for one
        // request that was measured as too large.
        EXPECT_EQ(events_of<event::TransportWanted>(events)[0].request_bytes, 0u);
        EXPECT_EQ(h.ua.call_state(*call), CallState::Calling);
        // The next thing the agent has to do is give up, ten seconds after the call was placed.
        EXPECT_EQ(h.ua.poll_timeout(), start.plus(Duration{10, 0}));
        std::vector<event::CallEnded> ended;
        switch (c.then) {
            case Then::Bind: {
                // The flow comes 3 s into the wait. Running on to 12 s then shows that the
                // deadline at 10 s was dropped with it.
                h.now = start.plus(Duration{3, 0});
                ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{TransportId{9}, v4(192, 0, 2, 10, 40009), kTcpProtocol,
                                                             UaHarness::peer()},
                                         h.now)
                                .has_value());
                auto sent = h.sent();
                ASSERT_EQ(requests_in(sent, "INVITE").size(), 1u);
                EXPECT_EQ(sent.back().transport, TransportId{9});
                h.run_until(start.plus(Duration{12, 0}), 50);
                EXPECT_TRUE(events_of<event::CallEnded>(h.events()).empty());
                continue;
            }
            case Then::Wait:
                h.run_until(start.plus(Duration{9, 999'999'999}), 50);
                EXPECT_TRUE(events_of<event::CallEnded>(h.events()).empty());
                h.run_until(start.plus(Duration{10, 0}), 50);
                ended = events_of<event::CallEnded>(h.events());
                break;
            case Then::Unavailable:
                // A missing flow is reported with `flow_unavailable`; the oversized requests above
                // use `stream_unavailable`.
                h.ua.flow_unavailable(h.now);
                ended = events_of<event::CallEnded>(h.events());
                break;
            case Then::HangUp:
                ASSERT_TRUE(h.ua.hangup(*call, h.now).has_value());
                ended = events_of<event::CallEnded>(h.events());
                ASSERT_EQ(ended.size(), 1u);
                EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
                // Other deadlines may exist after the hang-up, so the check rules out one time
                // alone: the end of the wait that was just cancelled.
                EXPECT_FALSE(h.ua.poll_timeout().has_value() && *h.ua.poll_timeout() == start.plus(Duration{10, 0}));
                continue;
        }
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].call, *call);
        // Unreachable says that the far end was never tried, and the 513 comes from the agent
        // itself. No INVITE may have left.
        EXPECT_EQ(ended[0].reason, CallEndReason::Unreachable);
        EXPECT_EQ(ended[0].status, std::optional<StatusCode>(StatusCode(513)));
        ASSERT_EQ(ended[0].causes.size(), 1u);
        EXPECT_EQ(ended[0].causes[0].cause, std::optional<std::uint16_t>(513));
        EXPECT_TRUE(requests_in(h.sent(), "INVITE").empty());
    }
}

// ---------------------------------------------------------------------------------------
// A new address for calls not yet confirmed

TEST(HeldCalls, EarlyCallsAreAskedForANewAddressOnlyWhenTheFarEndTakesUpdate) {
    lifecycle::Network before;
    before.with_interface("eth0");
    before.link = 1;
    before.address = IpAddr::v4(192, 0, 2, 10);
    before.resolves = true;
    // The copy differs in the address alone, .10 against .77, so that this change by itself leads
    // to the rebuild.
    lifecycle::Network after = before;
    after.address = IpAddr::v4(192, 0, 2, 77);
    const struct {
        const char* what;
        std::uint16_t status;
        bool allow_update;
        // Before a call is confirmed a new offer can go just in an UPDATE, so a far end that does
        // not allow it makes asking pointless. After the 200 a re-INVITE does the job, and the
        // call is asked even without UPDATE.
        bool wanted;
    } cases[] = {
        {"ringing, UPDATE allowed", 180, true, true},
        {"ringing, no UPDATE", 180, false, false},
        {"early media, UPDATE allowed", 183, true, true},
        {"confirmed, no UPDATE", 200, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldCall o(our_sdp(), 0);
        std::vector<std::pair<std::string, std::string>> fields;
        if (c.allow_update) fields.emplace_back("Allow", "INVITE, ACK, BYE, CANCEL, UPDATE");
        // The 180 is plain ringing and brings no session; the 183 and the 200 carry one.
        const std::string sdp = c.status == 180 ? std::string{} : offer_sdp();
        // This answer must come before the second `place` below, which replaces the kept INVITE.
        ASSERT_TRUE(o.h.from_peer(answer_to(o.invite, c.status, "bob1", fields, sdp)).has_value());
        // A call with no dialog yet is never asked.
        const CallHandle bare = o.place();
        (void)o.h.events();
        EXPECT_EQ(o.h.ua.network_changed(before, after, o.h.now), lifecycle::RecoveryKind::Rebuild);
        const auto wanted = events_of<event::CallAddressWanted>(o.h.events());
        ASSERT_EQ(wanted.size(), c.wanted ? 1u : 0u);
        if (c.wanted) {
            EXPECT_EQ(wanted[0].call, o.call);
            // The new address goes in an UPDATE while the dialog is early.
            ASSERT_TRUE(o.h.ua.reoffer(o.call, our_sdp(), o.h.now).has_value());
            // The confirmed call sends its new offer as an INVITE, the early ones as an UPDATE.
            EXPECT_EQ(requests_in(o.h.sent(), c.status == 200 ? "INVITE" : "UPDATE").size(), 1u);
        }
        EXPECT_NE(o.h.ua.call_state(bare), CallState::Terminated);
        EXPECT_TRUE(events_of<event::CallEnded>(o.h.events()).empty());
    }
    // An incoming call ringing in its early dialog: the caller's INVITE told whether it takes UPDATE.
    for (bool allow_update : {true, false}) {
        SCOPED_TRACE(allow_update ? "incoming, UPDATE allowed" : "incoming, no UPDATE");
        UaHarness h;
        h.add_account("alice", false);
        SipRequest invite;
        if (allow_update) invite.header("Allow", "INVITE, ACK, BYE, CANCEL, UPDATE");
        // `SipRequest::text` turns every line feed of the body into CR LF, so the body has to go
        // in with bare line feeds. With CR LF already there, each line would end in two carriage
        // returns.
        invite.with_body("application/sdp", lf(offer_sdp()));
        ASSERT_TRUE(h.from_peer(invite).has_value());
        const auto incoming = events_of<event::IncomingCall>(h.events());
        ASSERT_EQ(incoming.size(), 1u);
        // Ringing gives the caller our tag and so creates the early dialog, without which there
        // would be nothing to send an UPDATE in.
        ASSERT_TRUE(h.ua.ring(incoming[0].call, std::nullopt, h.now).has_value());
        ASSERT_TRUE(h.ua.call_dialog(incoming[0].call).has_value());
        (void)h.events();
        h.ua.network_changed(before, after, h.now);
        EXPECT_EQ(events_of<event::CallAddressWanted>(h.events()).size(), allow_update ? 1u : 0u);
    }
}

// Adding an owner that is already parked reports success but keeps a single entry, so five adds
// leave three. A call and a subscription with the same number are different owners. The repeated
// entries keep their first places in the order.
TEST(HeldCalls, ParkedReoffersAndRefreshesAreKeptOncePerOwner) {
    ParkedList list;
    EXPECT_TRUE(list.add(Parked::Reoffer{CallHandle{1}}));
    EXPECT_TRUE(list.add(Parked::SubscriptionRefresh{SubscriptionHandle{1}}));
    EXPECT_TRUE(list.add(Parked::Reoffer{CallHandle{2}}));
    EXPECT_TRUE(list.add(Parked::Reoffer{CallHandle{1}}));
    EXPECT_TRUE(list.add(Parked::SubscriptionRefresh{SubscriptionHandle{1}}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Parked::Reoffer>(list.entries()[0].value));
    EXPECT_TRUE(std::holds_alternative<Parked::SubscriptionRefresh>(list.entries()[1].value));
    // A flood of calls' re-offers stops at the bound.
    for (std::uint32_t i = 0; i < 3 * held::kMaxParked; ++i) (void)list.add(Parked::Reoffer{CallHandle{100 + i}});
    // The numbers start at 100, clear of the handles 1 and 2, so every add in the loop names a new
    // owner. What holds the size at the limit is the bound, not the check for repeats.
    EXPECT_EQ(list.size(), held::kMaxParked);
}

// A re-offer refused with 491 is sent again by the agent after a delay. By then it may have
// outgrown a datagram, and as no caller is waiting for a result it is parked instead of refused.
TEST(HeldCalls, GlareRetryTooLargeIsParkedThenSentOnBindOrFailsWith513) {
    for (bool bind : {true, false}) {
        SCOPED_TRACE(bind ? "a stream is bound" : "the host has no stream");
        HeldCall o(our_sdp(), 0);
        o.confirm();
        ASSERT_TRUE(o.h.ua.reoffer(o.call, our_sdp(), o.h.now).has_value());
        auto re = requests_in(o.h.sent(), "INVITE");
        ASSERT_EQ(re.size(), 1u);
        ASSERT_TRUE(o.h.from_peer(answer_to(re[0], 491, "")).has_value());
        const auto glare = events_of<event::SessionChangeFailed>(o.h.events());
        ASSERT_EQ(glare.size(), 1u);
        // The delay in the event marks this failure as passing: the agent will offer again by
        // itself.
        ASSERT_TRUE(glare[0].retry_in.has_value());
        // The fields the call's requests carry grew meanwhile: the retry no longer fits a datagram.
        ASSERT_TRUE(o.h.ua.respond_with_headers(o.call, {{HeaderName::extension("X-Pad"), std::string(1400, 'p')}})
                        .has_value());
        // Moves exactly to the moment of the retry. The agent finds the request too large then,
        // and asks for a stream.
        o.h.run_until(o.h.now.plus(*glare[0].retry_in), 50);
        EXPECT_TRUE(requests_in(o.h.sent(), "INVITE").empty());
        auto events = o.h.events();
        EXPECT_TRUE(events_of<event::SessionChangeFailed>(events).empty()) << "parked, not failed";
        EXPECT_EQ(events_of<event::TransportWanted>(events).size(), 1u);
        EXPECT_TRUE(o.h.ua.wants_a_stream());
        EXPECT_FALSE(o.h.ua.waiting_for_a_stream()) << "a parked request is not a held one";
        if (bind) {
            o.bind_tcp(TransportId{7});
            auto sent = o.h.sent();
            re = requests_in(sent, "INVITE");
            ASSERT_EQ(re.size(), 1u);
            EXPECT_EQ(sent.back().transport, TransportId{7});
            EXPECT_FALSE(o.h.ua.wants_a_stream());
            // The answer comes in on the stream that carried the retry, and the change then
            // completes as an ordinary one would.
            ASSERT_TRUE(o.h.ua.receive(NetworkInput::Stream{TransportId{7}, answer_to(re[0], 200, "", {}, offer_sdp())},
                                       o.h.now)
                            .has_value());
            EXPECT_EQ(events_of<event::SessionChanged>(o.h.events()).size(), 1u);
            continue;
        }
        o.h.ua.stream_unavailable(o.h.now);
        const auto failed = events_of<event::SessionChangeFailed>(o.h.events());
        ASSERT_EQ(failed.size(), 1u);
        // The retry was the last chance for this offer, so now the change fails for good with 513,
        // and nothing stays parked.
        EXPECT_EQ(failed[0].status, std::optional<StatusCode>(StatusCode(513)));
        EXPECT_FALSE(o.h.ua.wants_a_stream());
        // The dropped offer leaves room for the next change.
        ASSERT_TRUE(o.h.ua.respond_with_headers(o.call, {}).has_value());
        EXPECT_TRUE(o.h.ua.reoffer(o.call, our_sdp(), o.h.now).has_value());
    }
}

TEST(HeldCalls, FloodOfChallengedPracksWaitingForAStreamStaysBounded) {
    // A small datagram limit: a PRACK fits, its answer to a challenge does not.
    EndpointConfig config = UaHarness::config();
    // Lowering the limit to 700 bytes leaves room for a plain PRACK. The answer to a challenge
    // with a nonce of over 400 characters does not fit.
    config.unknown_mtu_datagram_bytes = 700;
    UaHarness h(config);
    const AccountId id =
        h.ua.add_account(UaHarness::account("alice", false).with_credentials(Credentials("alice", "secret")));
    auto out = OutgoingCall::to("sip:bob@example.org");
    ASSERT_TRUE(out.has_value());
    auto call = h.ua.call(id, std::move(*out).with_offer(our_sdp()), h.now);
    ASSERT_TRUE(call.has_value());
    const auto invites = requests_in(h.sent(), "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    auto challenge = [](std::size_t i) {
        // The number in front makes each nonce a new one, so each challenge is a fresh one and not
        // a repeat of the last.
        return "Digest realm=\"example.org\", nonce=\"" + std::to_string(i) + std::string(400, 'n') + "\", algorithm=MD5";
    };
    // The far end sends reliable provisional after provisional and challenges every PRACK.
    const std::size_t flood = held::kMaxChallenged + 10;
    std::size_t challenged = 0;
    for (std::size_t i = 1; i <= flood; ++i) {
        // RSeq goes up by one each time. A reliable provisional that skipped or repeated a number
        // would not get a new PRACK.
        ASSERT_TRUE(h.from_peer(answer_to(invites[0], 180, "bob1", {{"Require", "100rel"}, {"RSeq", std::to_string(i)}}))
                        .has_value());
        for (const auto& prack : requests_in(h.sent(), "PRACK")) {
            ASSERT_TRUE(h.from_peer(answer_to(prack, 401, "", {{"WWW-Authenticate", challenge(i)}})).has_value());
            ++challenged;
        }
        EXPECT_TRUE(requests_in(h.sent(), "PRACK").empty()) << "each retry waits for a stream";
    }
    // The agent sent a PRACK for each provisional even after the bound was reached; what is
    // bounded is the number of retries it keeps.
    EXPECT_EQ(challenged, flood);
    EXPECT_TRUE(h.ua.waiting_for_a_stream());
    (void)h.events();
    // The bind sends no more than were kept, and nothing waits afterwards.
    ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{TransportId{8}, v4(192, 0, 2, 10, 40008), kTcpProtocol, UaHarness::peer()},
                             h.now)
                    .has_value());
    // The stream carries what was kept; retries beyond the bound were dropped and do not turn up
    // later.
    EXPECT_LE(requests_in(h.sent(), "PRACK").size(), held::kMaxChallenged);
    EXPECT_FALSE(h.ua.waiting_for_a_stream());
    // Losing some of the PRACK retries does not harm the call, which goes on ringing.
    EXPECT_EQ(h.ua.call_state(*call), CallState::Ringing);
}

// A challenged REGISTER and a challenged INVITE run out of time in the same wake-up. The test
// fixes the order in which their owners hear of it.
TEST(HeldCalls, OwnersThatBeganWaitingTogetherGiveUpRegistrationFirst) {
    HeldCall o;
    // A registering account whose REGISTER just fits a datagram, measured on a twin.
    auto registering = [](std::size_t pad) {
        Account a = UaHarness::account("dana").with_credentials(Credentials("dana", "secret"));
        if (pad > 0) a = std::move(a).with_header(HeaderName::extension("X-Pad"), std::string(pad, 'p'));
        return a;
    };
    UaHarness twin;
    ASSERT_TRUE(twin.ua.register_account(twin.ua.add_account(registering(0)), twin.now).has_value());
    const auto bare = registers(twin.sent());
    ASSERT_EQ(bare.size(), 1u);
    // The same sum as for the INVITE: a bare REGISTER of 500 bytes gets a pad of 780 characters
    // and ends at 1289, so it fits until credentials are added.
    const AccountId dana = o.h.ua.add_account(registering(1290 - bare[0].payload.size() - 10));
    ASSERT_TRUE(o.h.ua.register_account(dana, o.h.now).has_value());
    const auto reg = registers(o.h.sent());
    ASSERT_EQ(reg.size(), 1u);
    const std::string reg_text(reg[0].payload.bytes());
    // The REGISTER is challenged first and the INVITE right after it with no clock step between,
    // so both waits end at the same time.
    ASSERT_TRUE(o.h.from_peer(answer_to(reg_text, 401, "r1", {{"WWW-Authenticate", kWwwChallenge}})).has_value());
    o.challenge();
    EXPECT_TRUE(registers(o.h.sent()).empty());
    (void)o.h.events();
    o.h.run_until(o.h.now.plus(Duration{10, 0}), 50);
    const auto events = o.h.events();
    // Events come out in the order they were raised, so these names record who was told first.
    std::vector<std::string> order;
    for (const auto& e : events) {
        if (e.get_if<event::RegistrationFailed>()) order.emplace_back("registration");
        if (e.get_if<event::CallEnded>()) order.emplace_back("call");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"registration", "call"}));
    const auto failed = events_of<event::RegistrationFailed>(events);
    ASSERT_EQ(failed.size(), 1u);
    // A registration that gives up for size reports the same 513 as a call does.
    EXPECT_EQ(failed[0].status, std::optional<StatusCode>(StatusCode(513)));
}

}  // namespace
}  // namespace kelvor::ua
