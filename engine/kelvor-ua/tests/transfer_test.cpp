// Transfer by REFER through the agent, as the events and NOTIFYs each side sees: blind
// and attended transfers sent, REFERs received and accepted or refused, the implicit
// subscription's NOTIFYs and its refresh, and the bounds of what a peer can pile up.
#include <gtest/gtest.h>

#include "call_harness.hpp"
#include "kelvor-core/auth/credentials.hpp"
#include "kelvor-ua/screening.hpp"
#include "kelvor-ua/transfer.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// A target that does not parse is reported by its text at the call that used it, so the tests can
// pass string literals straight in without checking a result themselves.
OutgoingCall call_to(std::string_view target) {
    auto c = OutgoingCall::to(target);
    EXPECT_TRUE(c.has_value()) << target;
    return std::move(*c);
}

// A confirmed call bob placed to alice: the far end's in-dialog requests, and the far end
// of the calls alice places.
struct Talking {
    UaHarness h;
    AccountId alice{};
    // Kept after the call is up: bob's later requests are derived from it, and the Replaces tests
    // read its Call-ID to name this dialog.
    SipRequest invite;
    CallHandle call{};
    // The tag alice put in the To of her 200. Without it bob's requests would not belong to the
    // confirmed dialog.
    std::string our_tag;
    // The last number bob used in this dialog. It starts at the INVITE's own number, 1, and goes
    // up with each request built by in_dialog.
    std::uint32_t cseq = 1;

    // `credentials`: the account answers challenges; `stream`: its calls go over a flow of
    // that protocol, which is not up.
    explicit Talking(bool credentials = false, std::optional<TransportProtocol> stream = std::nullopt) {
        // Brings the call to its confirmed state by the full exchange: INVITE in, 200 out, ACK in.
        // Events and sent messages are drained between the steps, so that each step reads only
        // what it caused.
        Account a = UaHarness::account("alice", false);
        if (credentials) a = std::move(a).with_credentials(Credentials("alice", "secret"));
        a.stream_protocol = stream;
        alice = h.ua.add_account(std::move(a));
        invite.with_body("application/sdp", lf(offer_sdp()));
        EXPECT_TRUE(h.from_peer(invite).has_value());
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) call = c->call;
        // Drops what the INVITE itself drew, so that the loop below looks for the tag in the
        // responses to answer().
        h.sent();
        EXPECT_TRUE(h.ua.answer(call, our_sdp(), h.now).has_value());
        for (const auto& r : responses_in(h.sent()))
            if (r.starts_with("SIP/2.0 200")) our_tag = tag_of(field_of(r, "To").value_or(""));
        // An ACK for a 2xx carries the number of the INVITE it acknowledges, hence the explicit 1
        // rather than the next free one.
        EXPECT_TRUE(h.from_peer(in_dialog("ACK", 1)).has_value());
        // A test starts with empty queues: whatever it reads from events() or sent() comes from
        // its own steps.
        h.events();
        h.sent();
    }
    // The argument of value_or is evaluated even when a number is given, so cseq goes up on every
    // call. The constructor's ACK goes out as 1 but leaves cseq at 2, and the first request of a
    // test carries 3. After a call without a number, cseq is the number just used, which tests
    // rely on to name a REFER.
    SipRequest in_dialog(std::string method, std::optional<std::uint32_t> number = std::nullopt) {
        return in_dialog_of(invite, std::move(method), number.value_or(++cseq), our_tag);
    }
    // The additional fields go after Refer-To in the order given. The request is only built here;
    // it reaches alice when the test passes it to from_peer.
    SipRequest refer(std::string refer_to, std::vector<std::pair<std::string, std::string>> fields = {}) {
        SipRequest r = in_dialog("REFER");
        r.header("Refer-To", std::move(refer_to));
        for (auto& [n, v] : fields) r.header(n, v);
        return r;
    }
    // `event` decides which REFER the NOTIFY is about ("refer;id=3" names the one with CSeq 3),
    // `state` whether the subscription lives on, and `sipfrag` carries the status line of the
    // referred call.
    SipRequest notify(std::string event, std::string state, std::string sipfrag) {
        SipRequest n = in_dialog("NOTIFY");
        n.header("Event", std::move(event));
        n.header("Subscription-State", std::move(state));
        n.with_body("message/sipfrag;version=2.0", std::move(sipfrag));
        return n;
    }
    // The REFER bob sent is accepted; what went out, as text.
    std::vector<std::string> accept(std::optional<std::string_view> offer = our_sdp()) {
        // With the default offer the referred INVITE carries our SDP. The error's text is read
        // only when there is no value, since a successful result holds no error to ask.
        auto placed = h.ua.accept_transfer(call, offer, {}, h.now);
        EXPECT_TRUE(placed.has_value()) << (placed ? "" : placed.error().message());
        // Set only on success; a failed acceptance leaves the handle as it was.
        if (placed) referred = *placed;
        std::vector<std::string> out;
        for (const auto& t : h.sent()) out.emplace_back(t.payload.bytes());
        return out;
    }
    // The far end of the referred call answers the INVITE alice sent.
    std::vector<std::string> referred_answers(const std::string& invite_text, std::uint16_t status) {
        // The To tag is the same for any status, so a 180 and a later 200 belong to one dialog
        // instead of looking like two forked branches. Only the 200 carries SDP, as the answer to
        // the offer in the INVITE.
        EXPECT_TRUE(h.from_peer(answer_to(invite_text, status, "carol1", {}, status == 200 ? offer_sdp() : ""))
                        .has_value());
        std::vector<std::string> out;
        for (const auto& t : h.sent()) out.emplace_back(t.payload.bytes());
        return out;
    }
    // The call placed for the REFER, known once accept() has succeeded.
    CallHandle referred{};
};

// The space after the method makes it match as a whole word. Responses start with "SIP/2.0" and so
// never match a method.
std::vector<std::string> of_method(const std::vector<std::string>& sent, std::string_view method) {
    std::vector<std::string> out;
    for (const auto& s : sent)
        if (s.starts_with(std::string(method) + " ")) out.push_back(s);
    return out;
}

// "<status line>|<Subscription-State>" of each NOTIFY, in order.
std::vector<std::string> notifications(const std::vector<std::string>& sent) {
    // Comparing these strings checks status, subscription state, count and order at once, for
    // example "SIP/2.0 180 Ringing|active;expires=3589". A missing Subscription-State leaves
    // nothing after the bar, which fails the comparison instead of going unnoticed.
    std::vector<std::string> out;
    for (const auto& n : of_method(sent, "NOTIFY")) {
        std::string body = body_of(n);
        out.push_back(body.substr(0, body.find("\r\n")) + "|" + field_of(n, "Subscription-State").value_or(""));
    }
    return out;
}

// "3 REFER" gives "3". That number is what the id parameter of a NOTIFY's Event refers to, so
// tests read it from the REFER actually sent.
std::string cseq_number(std::string_view request) {
    auto c = field_of(request, "CSeq").value_or("");
    return c.substr(0, c.find(' '));
}

// ---- this end transfers ----------------------------------------------------------------

TEST(TransferSent, BlindTransferEndsOurLegOnTheFinalNotify) {
    // The whole course of a transfer that works: REFER, 202, two progress NOTIFYs, then a final
    // one. The leg is hung up because that last NOTIFY both reports a 2xx and terminates the
    // subscription; the next test shows that a 200 in an active subscription does not do it.
    Talking t;
    ASSERT_TRUE(t.h.ua.transfer(t.call, uri("sip:carol@example.org"), t.h.now).has_value());
    auto refers = requests_in(t.h.sent(), "REFER");
    ASSERT_EQ(refers.size(), 1u);
    EXPECT_EQ(field_of(refers[0], "Refer-To"), "<sip:carol@example.org>");
    EXPECT_EQ(field_of(refers[0], "Referred-By"), "<sip:alice@192.0.2.10>");
    // One transfer at a time.
    auto again = t.h.ua.transfer(t.call, uri("sip:dave@example.org"), t.h.now);
    ASSERT_FALSE(again.has_value());
    // The refusal names the state of the call, and a transfer under way leaves that state at
    // confirmed.
    EXPECT_EQ(again.error().message(), "the call is confirmed");

    // The 202 says only that bob will try. It must not end the transfer; the outcome comes by
    // NOTIFY.
    ASSERT_TRUE(t.h.from_peer(answer_to(refers[0], 202, "")).has_value());
    const std::string id = cseq_number(refers[0]);
    ASSERT_TRUE(t.h.from_peer(t.notify("refer;id=" + id, "active;expires=60", "SIP/2.0 100 Trying\n")).has_value());
    ASSERT_TRUE(t.h.from_peer(t.notify("refer;id=" + id, "active;expires=60", "SIP/2.0 180 Ringing\n")).has_value());
    ASSERT_TRUE(
        t.h.from_peer(t.notify("refer;id=" + id, "terminated;reason=noresource", "SIP/2.0 200 OK\n")).has_value());
    auto sent = t.h.sent();
    auto events = t.h.events();
    std::vector<std::uint16_t> progress;
    for (const auto& p : events_of<event::TransferProgress>(events)) progress.push_back(p.status.code);
    // The final 200 is missing here on purpose: a final status is told by TransferDone and not
    // also as progress.
    EXPECT_EQ(progress, (std::vector<std::uint16_t>{100, 180}));
    auto done = events_of<event::TransferDone>(events);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status.code, 200);
    // Every NOTIFY answered 200; the leg ends with our BYE.
    std::vector<std::string> oks;
    // The responses are narrowed to those for NOTIFY by their CSeq. Twelve characters cover
    // "SIP/2.0 200 ", including the space that closes the status code.
    for (const auto& r : responses_in(sent))
        if (field_of(r, "CSeq").value_or("").ends_with("NOTIFY")) oks.push_back(r.substr(0, 12));
    EXPECT_EQ(oks, std::vector<std::string>(3, "SIP/2.0 200 "));
    EXPECT_EQ(requests_in(sent, "BYE").size(), 1u);
    auto ended = events_of<event::CallEnded>(events);
    ASSERT_EQ(ended.size(), 1u);
    // The BYE is ours, so the reason is a local hangup although the application never called
    // hangup itself.
    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
}

// One NOTIFY per case, sent while a transfer is pending. An empty `progress` or `done` means that
// the event must not appear, and a row with both empty means that the NOTIFY tells the application
// nothing. No row expects a BYE: a 200 in a live subscription and a terminated one without a 2xx
// both leave the call up.
TEST(TransferSent, EachNotifyTellsWhatItCarries) {
    const struct {
        const char* name;
        // The rows set the limits of what is read: status codes 100 to 699, so 99 and 700 are
        // dropped; state names in any case; spaces and a plus sign before the code tolerated; an
        // id that differs from the REFER's CSeq ignored altogether.
        std::string event, state, sipfrag;
        std::optional<std::uint16_t> progress, done;
        bool bye;
    } cases[] = {
        {"final, still active: the call stays", "refer", "active;expires=30", "SIP/2.0 200 OK\n", {}, 200, false},
        {"refused by the target", "refer", "terminated;reason=noresource", "SIP/2.0 486 Busy Here\n", {}, 486, false},
        {"no slash after SIP", "refer", "active", "SIP 180 Ringing\n", {}, {}, false},
        {"status 99", "refer", "active", "SIP/2.0 99 Low\n", {}, {}, false},
        {"status 700", "refer", "active", "SIP/2.0 700 High\n", {}, {}, false},
        {"plus sign and spaces", "refer", "ACTIVE", "  SIP/2.0   +183 Session Progress\n", 183, {}, false},
        {"unreadable body still ends it", "refer", "Terminated", "garbage", {}, {}, false},
        {"about another REFER", "refer;id=9999", "terminated", "SIP/2.0 200 OK\n", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new call for each row, since a row that ends its transfer would change what the next
        // one starts from.
        Talking t;
        ASSERT_TRUE(t.h.ua.transfer(t.call, uri("sip:carol@example.org"), t.h.now).has_value());
        t.h.sent();
        // The REFER has had no response yet. A NOTIFY may overtake the 202, and it has to count
        // all the same.
        ASSERT_TRUE(t.h.from_peer(t.notify(c.event, c.state, c.sipfrag)).has_value());
        auto sent = t.h.sent();
        auto events = t.h.events();
        auto progress = events_of<event::TransferProgress>(events);
        auto done = events_of<event::TransferDone>(events);
        ASSERT_EQ(progress.size(), c.progress ? 1u : 0u);
        if (c.progress) {
            EXPECT_EQ(progress[0].status.code, *c.progress);
        }
        ASSERT_EQ(done.size(), c.done ? 1u : 0u);
        if (c.done) {
            EXPECT_EQ(done[0].status.code, *c.done);
        }
        EXPECT_EQ(requests_in(sent, "BYE").size(), c.bye ? 1u : 0u);
        // After a final status or a terminated subscription another transfer may start.
        const bool over = c.done || (transfer::terminated(c.state) && c.event == "refer");
        // A second transfer shows whether the first was released. "garbage" in a terminated
        // subscription brings no event but still frees the call, so it succeeds there. With
        // id=9999 the subscription ended is someone else's, so the pending transfer stays and a
        // new one is refused.
        EXPECT_EQ(t.h.ua.transfer(t.call, uri("sip:dave@example.org"), t.h.now).has_value(), over);
    }
}

// No subscription comes of a refused REFER, so no NOTIFY will ever report on it. The response
// itself has to end the transfer, or the call could not be transferred again.
TEST(TransferSent, ARefusedReferEndsTheTransferWithItsStatus) {
    Talking t;
    ASSERT_TRUE(t.h.ua.transfer(t.call, uri("sip:carol@example.org"), t.h.now).has_value());
    auto refers = requests_in(t.h.sent(), "REFER");
    ASSERT_EQ(refers.size(), 1u);
    // 603 is a final failure without a challenge, so nothing is retried and the code goes to the
    // application as it came.
    ASSERT_TRUE(t.h.from_peer(answer_to(refers[0], 603, "")).has_value());
    auto done = events_of<event::TransferDone>(t.h.events());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status.code, 603);
    // A NOTIFY about it now is not ours to take.
    EXPECT_TRUE(t.h.ua.transfer(t.call, uri("sip:carol@example.org"), t.h.now).has_value());
}

TEST(TransferSent, AcceptanceWithoutSubscriptionEndsTheTransferAtOnce) {
    // RFC 4488: a 2xx carrying "Refer-Sub: false" says no NOTIFY will follow.
    const struct {
        const char* name;
        std::uint16_t status;
        std::vector<std::pair<std::string, std::string>> fields;
        // Whether the 2xx alone closes the transfer. Otherwise it stays open and waits for
        // NOTIFYs.
        bool over;
    } cases[] = {
        {"202 without subscription", 202, {{"Refer-Sub", "false"}}, true},
        {"200 without subscription, any case and a parameter", 200, {{"Refer-Sub", "FALSE;x=1"}}, true},
        {"202 with the subscription", 202, {{"Refer-Sub", "true"}}, false},
        {"202 plain", 202, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Talking t;
        ASSERT_TRUE(t.h.ua.transfer(t.call, uri("sip:carol@example.org"), t.h.now).has_value());
        auto refers = requests_in(t.h.sent(), "REFER");
        ASSERT_EQ(refers.size(), 1u);
        ASSERT_TRUE(t.h.from_peer(answer_to(refers[0], c.status, "", c.fields)).has_value());
        auto done = events_of<event::TransferDone>(t.h.events());
        ASSERT_EQ(done.size(), c.over ? 1u : 0u);
        if (c.over) {
            // The code is the one that accepted the REFER, 202 or 200. It says nothing about
            // whether carol answered.
            EXPECT_EQ(done[0].status.code, c.status);
        }
        // Nothing reports the referred call's outcome: our leg is left to the application.
        EXPECT_TRUE(requests_in(t.h.sent(), "BYE").empty());
        EXPECT_EQ(t.h.ua.call_state(t.call), CallState::Confirmed);
        // Where the subscription stands, the transfer is still pending after the 202 and a second
        // one is refused; where there is none, the call is free at once.
        EXPECT_EQ(t.h.ua.transfer(t.call, uri("sip:dave@example.org"), t.h.now).has_value(), c.over);
    }
}

// A NOTIFY names its REFER by CSeq number, and a retry has a new one. The transfer has to move to
// the retry's number, or the NOTIFYs for it would be taken as being about another REFER.
TEST(TransferSent, ChallengedReferIsSentAgainWithCredentials) {
    // The test looks for the presence of the credentials field and not for its digest, so realm
    // and nonce need only be readable.
    const std::string challenge = "Digest realm=\"example.org\", nonce=\"abc\", algorithm=MD5";
    // What bob does with the retry. The row without credentials never gets that far, and its value
    // is not looked at.
    enum class Then { Notified, Refused };
    const struct {
        const char* name;
        bool credentials;
        Then then;
    } cases[] = {
        {"retried: its NOTIFYs carry the new CSeq", true, Then::Notified},
        {"retried and refused", true, Then::Refused},
        {"no credentials: the challenge ends the transfer", false, Then::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Talking t(c.credentials);
        ASSERT_TRUE(t.h.ua.transfer(t.call, uri("sip:carol@example.org"), t.h.now).has_value());
        auto refers = requests_in(t.h.sent(), "REFER");
        ASSERT_EQ(refers.size(), 1u);
        // A 407 asks in Proxy-Authenticate and is answered in Proxy-Authorization, which is the
        // field looked for in the retry below.
        ASSERT_TRUE(t.h.from_peer(answer_to(refers[0], 407, "", {{"Proxy-Authenticate", challenge}})).has_value());
        auto events = t.h.events();
        auto again = requests_in(t.h.sent(), "REFER");
        if (!c.credentials) {
            EXPECT_TRUE(again.empty());
            auto done = events_of<event::TransferDone>(events);
            ASSERT_EQ(done.size(), 1u);
            // With nothing to answer the challenge with, 407 is the final word on the REFER and is
            // reported like any other refusal.
            EXPECT_EQ(done[0].status.code, 407);
            EXPECT_TRUE(t.h.ua.transfer(t.call, uri("sip:dave@example.org"), t.h.now).has_value());
            continue;
        }
        EXPECT_TRUE(events_of<event::TransferDone>(events).empty()) << "a challenge is not a failure";
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(field_of(again[0], "Proxy-Authorization").has_value());
        EXPECT_EQ(field_of(again[0], "Refer-To"), "<sip:carol@example.org>");
        // An equal number would let the steps below pass without showing that the transfer follows
        // the retry.
        ASSERT_NE(cseq_number(again[0]), cseq_number(refers[0]));
        EXPECT_FALSE(t.h.ua.transfer(t.call, uri("sip:dave@example.org"), t.h.now).has_value())
            << "the transfer goes on under the retry";
        if (c.then == Then::Refused) {
            ASSERT_TRUE(t.h.from_peer(answer_to(again[0], 403, "")).has_value());
            auto done = events_of<event::TransferDone>(t.h.events());
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].status.code, 403);
            EXPECT_TRUE(t.h.ua.transfer(t.call, uri("sip:dave@example.org"), t.h.now).has_value());
            continue;
        }
        ASSERT_TRUE(t.h.from_peer(answer_to(again[0], 202, "")).has_value());
        // The number of the second REFER. With the first one's number this NOTIFY would not match,
        // and neither TransferDone nor the BYE would follow.
        const std::string id = cseq_number(again[0]);
        ASSERT_TRUE(t.h.from_peer(t.notify("refer;id=" + id, "terminated;reason=noresource", "SIP/2.0 200 OK\n"))
                        .has_value());
        auto sent = t.h.sent();
        auto done = events_of<event::TransferDone>(t.h.events());
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status.code, 200);
        EXPECT_EQ(requests_in(sent, "BYE").size(), 1u);
    }
}

// The transfer with a consultation from start to end: alice calls carol from within her call with
// bob, then sends bob a REFER whose Refer-To names the dialog with carol, so that bob's INVITE
// takes that dialog over. Along the way it checks when consult and transfer_to are refused.
TEST(TransferSent, AttendedTransferNamesTheConsultationDialog) {
    Talking t;
    // Only a talking call consults, and only once.
    auto consult = t.h.ua.consult(t.call, call_to("sip:carol@example.org"), t.h.now);
    ASSERT_TRUE(consult.has_value()) << consult.error().message();
    // consult places a real call of its own. Its INVITE is kept, because Call-ID and From tag of
    // the dialog are read from it later.
    auto invites = requests_in(t.h.sent(), "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    auto twice = t.h.ua.consult(t.call, call_to("sip:dave@example.org"), t.h.now);
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().is<UaError::WrongState>());

    // Still ringing: no dialog to name yet.
    ASSERT_TRUE(t.h.from_peer(answer_to(invites[0], 180, "carol1")).has_value());
    auto early = t.h.ua.transfer_to(t.call, *consult, t.h.now);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message(), "the call is ringing");
    // The same tag as in the 180, so this confirms the ringing dialog and creates no second
    // branch.
    ASSERT_TRUE(t.h.from_peer(answer_to(invites[0], 200, "carol1", {}, offer_sdp())).has_value());
    t.h.sent();
    t.h.events();
    // A call that is itself a consultation cannot open another one, even when it is answered.
    auto nested = t.h.ua.consult(*consult, call_to("sip:dave@example.org"), t.h.now);
    ASSERT_FALSE(nested.has_value());
    EXPECT_TRUE(nested.error().is<UaError::WrongState>());

    ASSERT_TRUE(t.h.ua.transfer_to(t.call, *consult, t.h.now).has_value());
    auto refers = requests_in(t.h.sent(), "REFER");
    ASSERT_EQ(refers.size(), 1u);
    // Replaces is built from the three values that identify a dialog. The end that receives it
    // compares to-tag with its own tag, so carol's tag goes there and alice's goes into from-tag.
    const std::string call_id = field_of(invites[0], "Call-ID").value_or("");
    const std::string from_tag = tag_of(field_of(invites[0], "From").value_or(""));
    std::string escaped;
    // Inside a URI header "@", ";" and "=" must be escaped, or the Refer-To would be split in the
    // wrong places. The Call-ID needs it for "@" here; the separators appear as %3B and %3D in the
    // expected text.
    for (char ch : call_id) {
        if (ch == '@') escaped += "%40";
        else escaped += ch;
    }
    EXPECT_EQ(field_of(refers[0], "Refer-To"), "<sip:bob@198.51.100.7:5060?Replaces=" + escaped +
                                                   "%3Bto-tag%3Dcarol1%3Bfrom-tag%3D" + from_tag + ">");
    // What bob reads back is the consultation's dialog.
    const std::string refer_to = *field_of(refers[0], "Refer-To");
    // The field is read back with the function meant for received REFERs, inside a minimal
    // request, so that writing and reading are shown to agree on the escaping.
    Parsed p(crlf("REFER sip:x SIP/2.0\nRefer-To: " + refer_to + "\nContent-Length: 0\n\n"));
    auto read = transfer::refer_to(p.raw);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->replaces, call_id + ";to-tag=carol1;from-tag=" + from_tag);

    // Carol's end takes bob's INVITE with Replaces and ends the consultation; bob reports.
    SipRequest bye;
    bye.method = "BYE";
    bye.request_uri = "sip:alice@192.0.2.10";
    // Carol sends this one, so the roles are swapped against the INVITE: her address and tag stand
    // in From, and alice's From, tag included, becomes the To.
    bye.from = "<sip:carol@example.org>;tag=carol1";
    bye.to = *field_of(invites[0], "From");
    bye.call_id = call_id;
    // Each side of a dialog counts its own requests, so carol's first number need not follow
    // alice's.
    bye.cseq = 5;
    bye.branch = "z9hG4bKcarolbye";
    ASSERT_TRUE(t.h.from_peer(bye).has_value());
    ASSERT_TRUE(t.h.from_peer(answer_to(refers[0], 202, "")).has_value());
    ASSERT_TRUE(t.h.from_peer(t.notify("refer;id=" + cseq_number(refers[0]), "terminated;reason=noresource",
                                       "SIP/2.0 200 OK\n"))
                    .has_value());
    auto events = t.h.events();
    std::vector<CallHandle> ended;
    for (const auto& e : events_of<event::CallEnded>(events)) ended.push_back(e.call);
    // The order matters: carol's BYE ends the consultation first, and the final NOTIFY then ends
    // the leg to bob. Neither call is left afterwards.
    EXPECT_EQ(ended, (std::vector<CallHandle>{*consult, t.call}));
    ASSERT_EQ(events_of<event::TransferDone>(events).size(), 1u);
    EXPECT_TRUE(t.h.ua.calls().empty());
}

// The other side of an attended transfer: alice is the target and receives an INVITE whose
// Replaces names the call she is in. The old call ends when the new one is answered, not when it
// arrives.
TEST(TransferSent, TheTransferTargetEndsTheReplacedCall) {
    Talking t;
    const CallHandle replaced = t.call;
    SipRequest replacing;
    // A Call-ID, From tag and branch of its own make this a new call. With those of the first
    // INVITE it would be a request within it or a repeat of it.
    replacing.call_id = "call-2@198.51.100.7";
    replacing.from = "<sip:bob@198.51.100.7>;tag=far2";
    replacing.branch = "z9hG4bKreplacing";
    // Seen from alice, who receives it: to-tag is her own tag in the old dialog and from-tag is
    // bob's, "far1".
    replacing.header("Replaces", t.invite.call_id + ";to-tag=" + t.our_tag + ";from-tag=far1");
    replacing.with_body("application/sdp", lf(offer_sdp()));
    ASSERT_TRUE(t.h.from_peer(replacing).has_value());
    CallHandle incoming{};
    for (const auto& e : t.h.events())
        if (auto* c = e.get_if<event::IncomingCall>()) incoming = c->call;
    ASSERT_NE(incoming, replaced);
    t.h.sent();
    ASSERT_TRUE(t.h.ua.answer(incoming, our_sdp(), t.h.now).has_value());
    auto sent = t.h.sent();
    auto events = t.h.events();
    auto replacedev = events_of<event::CallReplaced>(events);
    ASSERT_EQ(replacedev.size(), 1u);
    EXPECT_EQ(replacedev[0].call, incoming);
    EXPECT_EQ(replacedev[0].replaced, replaced);
    auto byes = requests_in(sent, "BYE");
    ASSERT_EQ(byes.size(), 1u);
    // The BYE has to go out in the old dialog; the same Call-ID as the new call's would mean that
    // the wrong one was hung up.
    EXPECT_EQ(field_of(byes[0], "Call-ID"), t.invite.call_id);
}

// As above, but the 200 is held back by an unacknowledged reliable provisional. The replacement
// has to wait with it: ending the old call when answer() is called would leave alice without
// either call if the new one failed before its 200.
TEST(TransferSent, AReplacingCallAnsweredAfterItsPrackEndsTheReplacedCall) {
    Talking t;
    const CallHandle replaced = t.call;
    SipRequest replacing;
    replacing.call_id = "call-2@198.51.100.7";
    replacing.from = "<sip:bob@198.51.100.7>;tag=far2";
    replacing.branch = "z9hG4bKreplacing";
    // With 100rel offered, alice's 183 goes out reliably, with an RSeq, and has to be acknowledged
    // by PRACK.
    replacing.header("Supported", "100rel");
    replacing.header("Replaces", t.invite.call_id + ";to-tag=" + t.our_tag + ";from-tag=far1");
    replacing.with_body("application/sdp", lf(offer_sdp()));
    ASSERT_TRUE(t.h.from_peer(replacing).has_value());
    CallHandle incoming{};
    for (const auto& e : t.h.events())
        if (auto* c = e.get_if<event::IncomingCall>()) incoming = c->call;
    ASSERT_NE(incoming, replaced);
    t.h.sent();
    // The answer in a reliable 183 waits for its PRACK, and so does the 200.
    ASSERT_TRUE(t.h.ua.ring(incoming, our_sdp(), t.h.now).has_value());
    auto provisionals = responses_in(t.h.sent());
    ASSERT_EQ(provisionals.size(), 1u);
    ASSERT_TRUE(provisionals[0].starts_with("SIP/2.0 183")) << provisionals[0];
    // answer() succeeds although nothing can be sent yet. The decision is kept and carried out
    // when the PRACK arrives.
    ASSERT_TRUE(t.h.ua.answer(incoming, our_sdp(), t.h.now).has_value());
    EXPECT_TRUE(t.h.sent().empty());
    EXPECT_TRUE(events_of<event::CallReplaced>(t.h.events()).empty());

    // Number 2 follows the INVITE's 1, and the tag is taken from the 183, which has already set up
    // the early dialog.
    SipRequest prack = in_dialog_of(replacing, "PRACK", 2, tag_of(field_of(provisionals[0], "To").value_or("")));
    // RAck repeats the RSeq of the 183 and then number and method of the request it answered, here
    // "1 INVITE". All three must match for the PRACK to acknowledge it.
    prack.header("RAck", field_of(provisionals[0], "RSeq").value_or("") + " 1 INVITE");
    ASSERT_TRUE(t.h.from_peer(prack).has_value());
    auto sent = t.h.sent();
    std::vector<std::string> finals;
    for (const auto& r : responses_in(sent)) finals.push_back(r.substr(0, r.find("\r\n")) + " " +
                                                               field_of(r, "CSeq").value_or(""));
    // The PRACK gets its own 200 first, and only then does the delayed 200 for the INVITE go out.
    // The CSeq tells the two apart.
    EXPECT_EQ(finals, (std::vector<std::string>{"SIP/2.0 200 OK 2 PRACK", "SIP/2.0 200 OK 1 INVITE"}));
    auto replacedev = events_of<event::CallReplaced>(t.h.events());
    ASSERT_EQ(replacedev.size(), 1u);
    EXPECT_EQ(replacedev[0].call, incoming);
    EXPECT_EQ(replacedev[0].replaced, replaced);
    auto byes = requests_in(sent, "BYE");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(field_of(byes[0], "Call-ID"), t.invite.call_id);
}

// The second pass through the loop is the real check: it succeeds only if the end of the first
// consultation has released the call.
TEST(TransferSent, ACallConsultsAgainOnceItsConsultationEnded) {
    Talking t;
    for (const char* target : {"sip:carol@example.org", "sip:dave@example.org"}) {
        SCOPED_TRACE(target);
        auto consult = t.h.ua.consult(t.call, call_to(target), t.h.now);
        ASSERT_TRUE(consult.has_value()) << consult.error().message();
        auto invites = requests_in(t.h.sent(), "INVITE");
        ASSERT_EQ(invites.size(), 1u);
        ASSERT_TRUE(t.h.from_peer(answer_to(invites[0], 200, "carol1", {}, offer_sdp())).has_value());
        t.h.sent();
        t.h.events();
        // The two calls differ in state: the new one is Consulting even though it is answered,
        // while the one it was opened from remains Confirmed.
        EXPECT_EQ(t.h.ua.call_state(*consult), CallState::Consulting);
        EXPECT_EQ(t.h.ua.call_state(t.call), CallState::Confirmed);
        // The consulted party hangs up.
        SipRequest bye;
        bye.method = "BYE";
        bye.request_uri = "sip:alice@192.0.2.10";
        bye.from = "<" + std::string(target) + ">;tag=carol1";
        bye.to = *field_of(invites[0], "From");
        // The tag "carol1" is used in both passes; the Call-ID from this pass's INVITE is what
        // leads to the right dialog.
        bye.call_id = *field_of(invites[0], "Call-ID");
        bye.cseq = 5;
        // Four characters after "sip:" give "caro" and "dave", so each BYE has a branch of its own
        // and is not taken for a repeat of the previous one.
        bye.branch = "z9hG4bKbye" + std::string(target).substr(4, 4);
        ASSERT_TRUE(t.h.from_peer(bye).has_value());
        t.h.sent();
        ASSERT_EQ(events_of<event::CallEnded>(t.h.events()).size(), 1u);
        EXPECT_EQ(t.h.ua.call_state(t.call), CallState::Confirmed);
    }
}

// When an INVITE forks, the branch that answers may be another than the one whose handle consult
// returned. The role of consultation has to pass to the branch that is kept, or transfer_to would
// have nothing to name and the call could open a second consultation.
TEST(TransferSent, AForkedConsultationFollowsTheBranchKept) {
    Talking t;
    auto consult = t.h.ua.consult(t.call, call_to("sip:carol@example.org"), t.h.now);
    ASSERT_TRUE(consult.has_value());
    auto invites = requests_in(t.h.sent(), "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    ASSERT_TRUE(t.h.from_peer(answer_to(invites[0], 180, "carol1")).has_value());
    // A second To tag for the same INVITE means a second phone is ringing. It gets its own handle,
    // told in CallForked.
    ASSERT_TRUE(t.h.from_peer(answer_to(invites[0], 180, "carol2")).has_value());
    auto forked = events_of<event::CallForked>(t.h.events());
    ASSERT_EQ(forked.size(), 1u);
    const CallHandle sibling = forked[0].sibling;
    ASSERT_TRUE(t.h.from_peer(answer_to(invites[0], 200, "carol2", {}, offer_sdp())).has_value());
    t.h.sent();
    auto ended = events_of<event::CallEnded>(t.h.events());
    ASSERT_EQ(ended.size(), 1u);
    // The handle from consult belonged to "carol1" and ends as the loser of the fork. From here on
    // the application has to use the sibling.
    EXPECT_EQ(ended[0].call, *consult);
    EXPECT_EQ(ended[0].reason, CallEndReason::ForkLost);
    // The kept branch is the consultation now: it consults, and the call waits on it.
    EXPECT_EQ(t.h.ua.call_state(sibling), CallState::Consulting);
    EXPECT_FALSE(t.h.ua.consult(t.call, call_to("sip:dave@example.org"), t.h.now).has_value());
    ASSERT_TRUE(t.h.ua.transfer_to(t.call, sibling, t.h.now).has_value());
    EXPECT_EQ(requests_in(t.h.sent(), "REFER").size(), 1u);
    // The call it consulted for ends: the branch is an ordinary call from then on.
    ASSERT_TRUE(t.h.from_peer(t.in_dialog("BYE")).has_value());
    // With bob gone there is nothing left to consult for, so the branch drops from Consulting to
    // Confirmed rather than ending with the call.
    t.h.sent();
    t.h.events();
    EXPECT_EQ(t.h.ua.call_state(sibling), CallState::Confirmed);
}

// An application may never decide on a REFER. The stack then answers it once and drops it, so that
// the call does not stay blocked for later REFERs.
TEST(TransferReceived, AReferLeftUndecidedIsAnsweredByTheStackAndForgotten) {
    Talking t;
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>")).has_value());
    ASSERT_EQ(events_of<event::TransferRequested>(t.h.events()).size(), 1u);
    // Forty seconds is past the 32 (64 times T1) after which a sender with the default timers of
    // RFC 3261 gives up on a request other than INVITE.
    t.h.run_until(t.h.now.plus(Duration{40, 0}));
    const auto statuses = t.h.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 408), 1) << ::testing::PrintToString(statuses);
    t.h.events();
    // Too late to accept: nothing is answered or placed.
    auto late = t.h.ua.accept_transfer(t.call, our_sdp(), {}, t.h.now);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().is<UaError::WrongState>());
    EXPECT_TRUE(t.h.sent().empty());
    // The call takes the next REFER.
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:dave@example.org>")).has_value());
    EXPECT_EQ(events_of<event::TransferRequested>(t.h.events()).size(), 1u);
    // No response means that this REFER is waiting for the application. A leftover of the first
    // one would have drawn a 491 here.
    EXPECT_TRUE(t.h.statuses().empty());
    EXPECT_TRUE(t.h.ua.accept_transfer(t.call, our_sdp(), {}, t.h.now).has_value());
}

// ---- the far end transfers this end -----------------------------------------------------

TEST(TransferReceived, BlindTransferReportsTheReferredCallByNotify) {
    // The far end's transfer as alice sees it: the REFER becomes an event, acceptance places the
    // call to carol, and each new status of that call goes back to bob in a NOTIFY until a final
    // one closes the subscription.
    Talking t;
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>", {{"Referred-By", "<sip:bob@example.org>"}}))
                    .has_value());
    // refer() has just raised cseq, so this is the number the REFER was sent with and the id its
    // NOTIFYs must carry.
    const std::string refer_cseq = std::to_string(t.cseq);
    auto asked = events_of<event::TransferRequested>(t.h.events());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(t.h.sent().empty());  // nothing until the application decides

    auto sent = t.accept();
    // 202 first, then the subscription's first NOTIFY, then the referred call.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].starts_with("SIP/2.0 202 ")) << sent[0];
    EXPECT_FALSE(field_of(sent[0], "Refer-Sub").has_value());
    ASSERT_TRUE(sent[1].starts_with("NOTIFY ")) << sent[1];
    EXPECT_EQ(field_of(sent[1], "Event"), "refer;id=" + refer_cseq);
    EXPECT_EQ(field_of(sent[1], "Content-Type"), "message/sipfrag;version=2.0");
    EXPECT_EQ(body_of(sent[1]), "SIP/2.0 100 Trying\r\n");
    EXPECT_EQ(field_of(sent[1], "Subscription-State"), "active;expires=3600");
    ASSERT_TRUE(sent[2].starts_with("INVITE sip:carol@example.org ")) << sent[2];
    // Carol learns who sent the call: the field is passed on from the REFER as it was received.
    EXPECT_EQ(field_of(sent[2], "Referred-By"), "<sip:bob@example.org>");
    EXPECT_FALSE(field_of(sent[2], "Replaces").has_value());

    // 3600 minus 10.4 seconds leaves 3589.6, which the next NOTIFY gives as 3589. The fraction
    // shows that the rest is rounded down.
    t.h.advance(Duration::from_millis(10'400));
    t.h.sent();  // retransmissions
    EXPECT_EQ(notifications(t.referred_answers(sent[2], 180)),
              std::vector<std::string>{"SIP/2.0 180 Ringing|active;expires=3589"});
    auto after = t.referred_answers(sent[2], 200);
    EXPECT_EQ(notifications(after), std::vector<std::string>{"SIP/2.0 200 OK|terminated;reason=noresource"});
    // The subscription is over: a refresh is refused, and bob ends our leg.
    auto refresh = t.in_dialog("SUBSCRIBE");
    refresh.header("Contact", "<sip:bob@198.51.100.7>");
    refresh.header("Event", "refer");
    ASSERT_TRUE(t.h.from_peer(refresh).has_value());
    EXPECT_EQ(t.h.statuses(), std::vector<std::uint16_t>{403});
    ASSERT_TRUE(t.h.from_peer(t.in_dialog("BYE")).has_value());
    auto ended = events_of<event::CallEnded>(t.h.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, t.call);
    // Alice does not hang up the leg to bob herself, even after a successful transfer; it lasts
    // until his BYE. The call to carol remains.
    EXPECT_EQ(t.h.ua.calls(), std::vector<CallHandle>{t.referred});
}

TEST(TransferReceived, AReferredCallEndedWithoutAStatusReports408) {
    // The account's flow is not up, which holds the new call back before any response can exist
    // for it.
    Talking t(false, TransportProtocol{TransportProtocol::Tcp});
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>")).has_value());
    t.h.events();
    // The referred call waits for the account's flow, and the application gives it up.
    EXPECT_EQ(notifications(t.accept()), std::vector<std::string>{"SIP/2.0 100 Trying|active;expires=3600"});
    // Bob still has to get a final status or his subscription would stay open. There is none to
    // pass on, so 408 stands in for it.
    ASSERT_TRUE(t.h.ua.hangup(t.referred, t.h.now).has_value());
    std::vector<std::string> sent;
    for (const auto& x : t.h.sent()) sent.emplace_back(x.payload.bytes());
    EXPECT_EQ(notifications(sent), std::vector<std::string>{"SIP/2.0 408 Request Timeout|terminated;reason=noresource"});
}

// With "Refer-Sub: false" the far end declines the subscription. The 202 repeats the field to
// confirm it, and no NOTIFY may follow, neither the first one nor one for the result.
TEST(TransferReceived, ReferSubFalseSendsNoNotifyEvenWhenTheReferredCallFails) {
    Talking t;
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>", {{"Refer-Sub", "false"}})).has_value());
    t.h.events();
    auto sent = t.accept();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].starts_with("SIP/2.0 202 "));
    EXPECT_EQ(field_of(sent[0], "Refer-Sub"), "false");
    EXPECT_TRUE(sent[1].starts_with("INVITE "));
    EXPECT_TRUE(of_method(t.referred_answers(sent[1], 486), "NOTIFY").empty());
    // 4000 seconds goes past the 3600 a subscription lasts, so one that had been opened by mistake
    // would show itself here by its closing NOTIFY.
    t.h.run_until(t.h.now.plus(Duration{4000, 0}));
    EXPECT_TRUE(of_method(requests_in(t.h.sent()), "NOTIFY").empty());
    // Nothing is left open: a new REFER is taken.
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:dave@example.org>")).has_value());
    EXPECT_EQ(events_of<event::TransferRequested>(t.h.events()).size(), 1u);
}

TEST(TransferReceived, ARefusedReferIsAnsweredAndAnotherIsTakenAfter) {
    Talking t;
    // With no REFER waiting there is nothing to refuse, and the call says so instead of sending a
    // response.
    auto nothing = t.h.ua.reject_transfer(t.call, 603, t.h.now);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_TRUE(nothing.error().is<UaError::WrongState>());
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>")).has_value());
    t.h.events();
    ASSERT_TRUE(t.h.ua.reject_transfer(t.call, 603, t.h.now).has_value());
    auto sent = t.h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(status_of(sent[0]), 603);
    // Refused means refused: it cannot be accepted after all.
    auto late = t.h.ua.accept_transfer(t.call, our_sdp(), {}, t.h.now);
    // The REFER has had its final response, so acceptance fails before it sends a 202 or places a
    // call.
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(t.h.sent().empty());
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:dave@example.org>")).has_value());
    EXPECT_EQ(events_of<event::TransferRequested>(t.h.events()).size(), 1u);
    EXPECT_TRUE(t.h.sent().empty());
    // A handle that belongs to no call gives an error as well.
    EXPECT_FALSE(t.h.ua.reject_transfer(CallHandle{999}, 603, t.h.now).has_value());
}

// The check comes before the 202, so a mistake in the options costs nothing: the REFER stays open
// and can be accepted with corrected ones. Field names compare without regard to case, as the
// lower-case row shows.
TEST(TransferReceived, FieldsTheStackWritesAreRefusedBeforeAnythingGoes) {
    for (std::string name : {"Referred-By", "Replaces", "referred-by"}) {
        SCOPED_TRACE(name);
        Talking t;
        ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>")).has_value());
        t.h.events();
        TransferOptions options;
        options.headers.push_back(Extra{name, "x"});
        auto refused = t.h.ua.accept_transfer(t.call, our_sdp(), options, t.h.now);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().is<UaError::Header>());
        EXPECT_TRUE(refused.error().message().ends_with(
            " is written by the stack itself, and a second line of it is a message the two ends read differently"))
            << refused.error().message();
        EXPECT_TRUE(t.h.sent().empty());
        // Still waiting for a decision.
        EXPECT_TRUE(t.h.ua.accept_transfer(t.call, our_sdp(), {}, t.h.now).has_value());
    }
}

// The Replaces part of the Refer-To moves into a header field of the new INVITE, unescaped:
// "c1%40x%3Bto-tag%3Dt1" becomes "c1@x;to-tag=t1". It must not remain in the request URI.
TEST(TransferReceived, AnAttendedReferPlacesTheCallWithReplaces) {
    Talking t;
    ASSERT_TRUE(
        t.h.from_peer(t.refer("<sip:carol@example.org?Replaces=c1%40x%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>")).has_value());
    auto asked = events_of<event::TransferRequested>(t.h.events());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].attended);
    auto invites = of_method(t.accept(), "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(field_of(invites[0], "Replaces"), "c1@x;to-tag=t1;from-tag=f1");
    EXPECT_TRUE(request_line(invites[0]).starts_with("INVITE sip:carol@example.org "));
}

// Bob may refresh the subscription that his REFER opened. The time granted is what he asks for up
// to 3600 seconds, and 3600 if he names none; 0 ends it. An accepted SUBSCRIBE is followed by a
// NOTIFY with the latest status, and a refused one by nothing.
TEST(TransferReceived, ReferSubscribeRefreshesOrEndsTheSubscription) {
    const struct {
        const char* name;
        std::optional<std::string> expires;
        std::string event;
        std::uint16_t status;
        // The Expires of the answer. Empty means that the field must be absent, as in the 403.
        std::optional<std::string> granted;
        std::vector<std::string> notifies;
    } cases[] = {
        {"longer than an hour", "7200", "refer", 200, "3600", {"SIP/2.0 100 Trying|active;expires=3600"}},
        {"shorter", "60", "refer", 200, "60", {"SIP/2.0 100 Trying|active;expires=60"}},
        {"no Expires", {}, "refer", 200, "3600", {"SIP/2.0 100 Trying|active;expires=3600"}},
        {"ended", "0", "refer", 200, "0", {"SIP/2.0 100 Trying|terminated;reason=timeout"}},
        {"another REFER's id", "60", "refer;id=77", 403, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Talking t;
        // Builds a new request each time it is called. The same SUBSCRIBE is needed before and
        // after acceptance, and the second must have its own CSeq.
        auto subscribe = [&] {
            SipRequest s = t.in_dialog("SUBSCRIBE");
            s.header("Contact", "<sip:bob@198.51.100.7>");
            s.header("Event", c.event);
            if (c.expires) s.header("Expires", *c.expires);
            return s;
        };
        ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>")).has_value());
        // Not accepted yet: nothing to refresh.
        ASSERT_TRUE(t.h.from_peer(subscribe()).has_value());
        EXPECT_EQ(t.h.statuses(), std::vector<std::uint16_t>{403});
        t.accept();
        ASSERT_TRUE(t.h.from_peer(subscribe()).has_value());
        auto sent = t.h.sent();
        auto answers = responses_in(sent);
        ASSERT_EQ(answers.size(), 1u);
        // The answer to the SUBSCRIBE has to go out ahead of the NOTIFY it causes.
        EXPECT_EQ(status_of(sent[0]), c.status);
        EXPECT_EQ(field_of(answers[0], "Expires"), c.granted);
        std::vector<std::string> text;
        for (const auto& s : sent) text.emplace_back(s.payload.bytes());
        EXPECT_EQ(notifications(text), c.notifies);
    }
}

// A referred call that rings on and on does not keep the subscription alive. At the end of its
// time bob gets one last NOTIFY, with the latest status and "timeout" as the reason.
TEST(TransferReceived, AnUnendedSubscriptionTimesOutWithItsLastStatus) {
    Talking t;
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>")).has_value());
    auto first = t.accept();
    auto invites = of_method(first, "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    auto progress = t.referred_answers(invites[0], 183);
    // Bob answers each NOTIFY, so none is sent again.
    for (const auto* sent : {&first, &progress})
        for (const auto& n : of_method(*sent, "NOTIFY")) ASSERT_TRUE(t.h.from_peer(answer_to(n, 200, "")).has_value());
    // An answer that matched no NOTIFY of ours would turn up as Unclaimed.
    EXPECT_TRUE(events_of<event::Unclaimed>(t.h.events()).empty());
    // One second short of the hour nothing is sent; the next second ends it. The two steps fix the
    // moment at 3600 seconds exactly.
    t.h.advance(Duration{3599, 0});
    EXPECT_TRUE(of_method(requests_in(t.h.sent()), "NOTIFY").empty());
    t.h.advance(Duration{1, 0});
    std::vector<std::string> text;
    for (const auto& s : t.h.sent()) text.emplace_back(s.payload.bytes());
    EXPECT_EQ(notifications(text), std::vector<std::string>{"SIP/2.0 183 Session Progress|terminated;reason=timeout"});
    // The referred call goes on; its answer reports to nobody.
    EXPECT_TRUE(of_method(t.referred_answers(invites[0], 200), "NOTIFY").empty());
}

// The application may bring a call it placed itself instead of letting the stack place one. That
// call may be past its last status change, so waiting for the next one would leave bob without a
// result.
TEST(TransferReceived, AcceptedForACallTheApplicationPlacedThatIsAlreadyTalking) {
    Talking t;
    // The application placed its own call to carol, and it was answered.
    auto own = t.h.ua.call(t.alice, call_to("sip:carol@example.org").with_offer(our_sdp()), t.h.now);
    ASSERT_TRUE(own.has_value());
    auto invites = requests_in(t.h.sent(), "INVITE");
    t.referred_answers(invites[0], 200);
    t.h.events();
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>")).has_value());
    t.h.events();
    // A call cannot be the result of its own transfer. The refusal leaves the REFER waiting, as
    // the acceptance right after it shows.
    EXPECT_FALSE(t.h.ua.accept_transfer_placed(t.call, t.call, t.h.now).has_value());
    ASSERT_TRUE(t.h.ua.accept_transfer_placed(t.call, *own, t.h.now).has_value());
    std::vector<std::string> text;
    for (const auto& s : t.h.sent()) text.emplace_back(s.payload.bytes());
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text[0].starts_with("SIP/2.0 202 "));
    // Both NOTIFYs go out at once: the first opens the subscription, the second reports the 200
    // that carol had sent before the REFER came.
    EXPECT_EQ(notifications(text), (std::vector<std::string>{"SIP/2.0 100 Trying|active;expires=3600",
                                                              "SIP/2.0 200 OK|terminated;reason=noresource"}));
}

// A REFER without a call has no dialog to report in. The 202 creates one, with alice's tag and
// Contact, and the NOTIFYs run in it. The final NOTIFY ends its only use, so the handle is of no
// more use afterwards.
TEST(TransferReceived, AReferralOutsideCallsReportsInItsOwnDialogAndIsReleased) {
    UaHarness h;
    h.add_account("alice");
    // Referrals outside calls are switched on here for this account's agent before the REFER
    // arrives.
    h.ua.set_referrals(true);
    SipRequest refer;
    refer.method = "REFER";
    refer.branch = "z9hG4bKreferral";
    refer.header("Contact", "<sip:bob@198.51.100.7>");
    refer.header("Refer-To", "<sip:carol@example.org>");
    ASSERT_TRUE(h.from_peer(refer).has_value());
    auto asked = events_of<event::ReferralRequested>(h.events());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(h.sent().empty());
    auto placed = h.ua.accept_transfer(asked[0].referral, our_sdp(), {}, h.now);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    std::vector<std::string> sent;
    for (const auto& s : h.sent()) sent.emplace_back(s.payload.bytes());
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_TRUE(sent[0].starts_with("SIP/2.0 202 "));
    EXPECT_NE(field_of(sent[0], "Contact").value_or("").find("alice"), std::string::npos);
    const std::string our_tag = tag_of(field_of(sent[0], "To").value_or(""));
    ASSERT_FALSE(our_tag.empty());
    // The NOTIFY goes to the Contact of the REFER, which is why the request above has to carry
    // one.
    ASSERT_TRUE(sent[1].starts_with("NOTIFY sip:bob@198.51.100.7")) << sent[1];
    // The tag from the To of the 202 stands in From now, because alice is the sender. A different
    // tag would put the NOTIFY in another dialog.
    EXPECT_EQ(tag_of(field_of(sent[1], "From").value_or("")), our_tag);
    EXPECT_EQ(field_of(sent[1], "Call-ID"), refer.call_id);
    EXPECT_EQ(field_of(sent[1], "Event"), "refer;id=1");
    ASSERT_TRUE(sent[2].starts_with("INVITE sip:carol@example.org "));
    ASSERT_TRUE(h.from_peer(answer_to(sent[2], 200, "carol1", {}, offer_sdp())).has_value());
    std::vector<std::string> after;
    for (const auto& s : h.sent()) after.emplace_back(s.payload.bytes());
    EXPECT_EQ(notifications(after), std::vector<std::string>{"SIP/2.0 200 OK|terminated;reason=noresource"});
    // Released: nothing is left to accept or refuse.
    EXPECT_FALSE(h.ua.reject_transfer(asked[0].referral, 603, h.now).has_value());
    EXPECT_FALSE(h.ua.accept_transfer(asked[0].referral, our_sdp(), {}, h.now).has_value());
}

// ---- bounds ----------------------------------------------------------------------------

TEST(TransferBounds, AFloodOfRefersInACallHoldsOneAtATime) {
    Talking t;
    // The screening rate is raised so that the flood reaches the handling of REFERs, which is what
    // this test is about.
    t.h.ua.set_screening_rate(screening::Rate::unlimited(1000));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>")).has_value());
    EXPECT_EQ(events_of<event::TransferRequested>(t.h.events()).size(), 1u);
    // Each one is answered: 491, or 503 once the endpoint's own limit on what one peer has
    // in flight is reached.
    auto statuses = t.h.statuses();
    // 200 sent less the one that waits for the application leaves 199, so none goes without an
    // answer.
    EXPECT_EQ(statuses.size(), 199u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 491) + std::count(statuses.begin(), statuses.end(), 503),
              199);
    // At least one 491 proves that the pending REFER itself turns others away; the sum above would
    // also hold if all of them were 503.
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 491), 1);
    // A flood of NOTIFYs for a REFER this end never sent is not taken as progress.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(t.h.from_peer(t.notify("refer", "active", "SIP/2.0 180 Ringing\n")).has_value());
    EXPECT_TRUE(events_of<event::TransferProgress>(t.h.events()).empty());
}

// A status is reported when it differs from the last one reported. That bounds the NOTIFYs by the
// changes and not by the responses carol's end sends, while a return to an earlier status is still
// told.
TEST(TransferBounds, ARepeatedProvisionalOfTheReferredCallIsReportedOnce) {
    Talking t;
    ASSERT_TRUE(t.h.from_peer(t.refer("<sip:carol@example.org>")).has_value());
    auto invites = of_method(t.accept(), "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    std::vector<std::string> reported;
    // The remainder 99 comes up at 99, 199 and 299, so there are three runs of 99 times 180, each
    // closed by one 183. 300 responses make six changes. The clock stands still, hence 3600
    // throughout.
    for (int i = 0; i < 300; ++i)
        for (auto& n : notifications(t.referred_answers(invites[0], i % 100 == 99 ? 183 : 180))) reported.push_back(n);
    EXPECT_EQ(reported, (std::vector<std::string>{"SIP/2.0 180 Ringing|active;expires=3600",
                                                  "SIP/2.0 183 Session Progress|active;expires=3600",
                                                  "SIP/2.0 180 Ringing|active;expires=3600",
                                                  "SIP/2.0 183 Session Progress|active;expires=3600",
                                                  "SIP/2.0 180 Ringing|active;expires=3600",
                                                  "SIP/2.0 183 Session Progress|active;expires=3600"}));
}

// The limit counts referrals that still occupy memory, whether undecided or accepted and
// reporting. If acceptance freed a place, a peer could pile up subscriptions without end.
TEST(TransferBounds, AcceptedReferralsCountAgainstTheSixteen) {
    UaHarness h;
    h.add_account("alice");
    h.ua.set_referrals(true);
    h.ua.set_screening_rate(screening::Rate::unlimited(1000));
    // Call-ID and branch carry the number, so that each REFER is a separate referral and not a
    // repeat of one before.
    auto send = [&](int i) {
        SipRequest r;
        r.method = "REFER";
        r.call_id = "referral-" + std::to_string(i);
        r.branch = "z9hG4bKreferral" + std::to_string(i);
        r.header("Contact", "<sip:bob@198.51.100.7>");
        r.header("Refer-To", "<sip:carol@example.org>");
        EXPECT_TRUE(h.from_peer(r).has_value());
    };
    for (int i = 0; i < 16; ++i) send(i);
    auto asked = events_of<event::ReferralRequested>(h.events());
    ASSERT_EQ(asked.size(), 16u);
    // Accepted ones still report, so they still take room.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(h.ua.accept_transfer(asked[i].referral, our_sdp(), {}, h.now).has_value());
    h.sent();
    // 8 accepted and 8 undecided fill the sixteen places, so the 24 numbered 16 to 39 are refused
    // with 486 and raise no event.
    for (int i = 16; i < 40; ++i) send(i);
    EXPECT_TRUE(events_of<event::ReferralRequested>(h.events()).empty());
    EXPECT_EQ(h.statuses(), std::vector<std::uint16_t>(24, 486));
}

// The stack answers the MESSAGE with 200 itself. The event names both the call and the account, so
// the application can place the text without looking into the request.
TEST(RequestsInACall, AMessageInTheCallsDialogReachesTheApplication) {
    Talking t;
    SipRequest m = t.in_dialog("MESSAGE");
    m.with_body("text/plain", "hello");
    ASSERT_TRUE(t.h.from_peer(m).has_value());
    EXPECT_EQ(t.h.statuses(), std::vector<std::uint16_t>{200});
    auto got = events_of<event::MessageReceived>(t.h.events());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].call, t.call);
    EXPECT_EQ(got[0].account, t.alice);
    EXPECT_EQ(body_of(got[0].request.bytes()), "hello");
}

// ---- values ----------------------------------------------------------------------------

TEST(TransferValues, SipfragAndSubscriptionValues) {
    EXPECT_EQ(transfer::sipfrag(100), "SIP/2.0 100 Trying\r\n");
    // A code without a known phrase still gives a complete status line.
    EXPECT_EQ(transfer::sipfrag(599), "SIP/2.0 599 Unknown\r\n");
    EXPECT_EQ(transfer::event_value(12), "refer;id=12");
    EXPECT_EQ(transfer::event_value(std::nullopt), "refer");
    const Instant at{5000, 0};
    // 10.4 seconds left is given as 10, so the far end is never promised more time than there is.
    EXPECT_EQ(transfer::seconds_left(at, Instant{4989, 600'000'000}), 10u);
    // Half a second would round down to 0, which would say that the subscription is over. The
    // lowest value is 1, and a moment already past gives 1 too.
    EXPECT_EQ(transfer::seconds_left(at, Instant{4999, 500'000'000}), 1u);
    EXPECT_EQ(transfer::seconds_left(at, Instant{6000, 0}), 1u);
    // Without an end time the full hour is given.
    EXPECT_EQ(transfer::seconds_left(std::nullopt, at), 3600u);
    EXPECT_TRUE(transfer::terminated("Terminated;reason=noresource"));
    // Only the state before the first ";" counts; the same word in a parameter does not end the
    // subscription.
    EXPECT_FALSE(transfer::terminated("active;reason=terminated"));
    // 65536 does not fit into 16 bits and must be refused, not cut down to some other number.
    EXPECT_EQ(transfer::sipfrag_status("SIP/2.0 65536 Big\r\n"), std::nullopt);
    EXPECT_EQ(transfer::sipfrag_status("SIP/2.0 -180 x\r\n"), std::nullopt);
    EXPECT_EQ(transfer::sipfrag_status("SIP/2.0 180\r\n"), 180);
    // Leading spaces are skipped, as a case further up shows, but a line break is not: the status
    // line has to be the first line.
    EXPECT_EQ(transfer::sipfrag_status("\nSIP/2.0 180 x\r\n"), std::nullopt);
    // The bare URI gets its angle brackets here, without which the "?" part could not be kept
    // apart from the field's own parameters. The colon of the Call-ID is escaped as %3A.
    EXPECT_EQ(transfer::refer_to_uri("sip:x", transfer::replaces_value("a:b", "x", "y")),
              "<sip:x?Replaces=a%3Ab%3Bto-tag%3Dx%3Bfrom-tag%3Dy>");
}

}  // namespace
}  // namespace kelvor::ua
