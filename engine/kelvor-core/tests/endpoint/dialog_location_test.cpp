// When dialogs ask the host to locate their next hop: on being made, by an
// answer this end sends or a response it receives, and when a target refresh in
// either direction moves the remote target. Until the host answers, the dialog's
// ACK and requests wait, and leave to where the answer says; a name with no
// address, or no answer at all, ends the dialog.
#include <gtest/gtest.h>

#include "../outbound/harness.hpp"

namespace kelvor::outbound_test {
namespace {

using V = std::vector<std::string>;

std::string what(const Event& e) {
    if (auto* r = e.get_if<Event::ResolveNeeded>()) {
        std::string out = "ResolveNeeded " + r->host.debug();
        if (r->port) out += " port " + std::to_string(*r->port);
        if (r->protocol) out += " " + std::string(r->protocol->debug_name());
        return out;
    }
    if (e.is<Event::IncomingInvite>()) return "IncomingInvite";
    if (e.is<Event::IncomingReinvite>()) return "IncomingReinvite";
    if (e.is<Event::IncomingInDialog>()) return "IncomingInDialog";
    std::string out = describe(e);
    // Dialog handles are not what these tests compare.
    if (auto at = out.find(" dialog#"); at != std::string::npos) out.erase(at);
    return out;
}

// A request the peer sends this end; `to_tag` empty for one outside a dialog.
std::string peer_request(std::string_view method, std::uint32_t cseq, std::string_view contact,
                         std::string_view to_tag, int branch) {
    std::string text = std::string(method) + " sip:alice@192.0.2.10:5060 SIP/2.0\n" +
                       "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKp" + std::to_string(branch) + ";rport\n" +
                       "From: <sip:bob@example.com>;tag=peer\n" + "To: <sip:alice@example.com>";
    if (!to_tag.empty()) text += ";tag=" + std::string(to_tag);
    text += "\nCall-ID: located-1\nCSeq: " + std::to_string(cseq) + " " + std::string(method) + "\n";
    if (!contact.empty()) text += "Contact: " + std::string(contact) + "\n";
    return text + "Max-Forwards: 70\nContent-Length: 0\n\n";
}

class DialogLocation : public ::testing::Test {
protected:
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const Event& e : h.events()) out.push_back(what(e));
        return out;
    }
    std::vector<Event> raw_events() { return h.events(); }

    // A request from the peer; `to_tag` empty for one outside a dialog.
    void from_peer(std::string_view method, std::uint32_t cseq, std::string_view contact, std::string_view to_tag) {
        peer.deliver_text(peer_request(method, cseq, contact, to_tag, ++branches_));
    }

    // The peer calls with `contact`; this end answers 200 at once.
    DialogId answered_call(std::string_view contact) {
        from_peer("INVITE", 1, contact, "");
        auto ev = raw_events();
        EXPECT_EQ(ev.size(), 1u);
        const auto* in = ev.at(0).get_if<Event::IncomingInvite>();
        OutgoingResponse ok(StatusCode(200));
        ok.tag = "mine";
        auto dialog = h.ep.respond_invite(in->transaction, ok.with_contact("<sip:alice@192.0.2.10:5060>"), at_ms(0));
        EXPECT_TRUE(dialog && *dialog);
        peer.sent();
        return dialog.value_or(std::nullopt).value_or(DialogId{});
    }

    Harness h;
    Peer peer{h};

private:
    int branches_ = 0;
};

struct AnswerCase {
    const char* name;
    const char* contact;
    V located;  // what answering raises
};

TEST_F(DialogLocation, AnsweringAnInviteLocatesTheCallersContactOnce) {
    const std::vector<AnswerCase> cases = {
        {"the address the INVITE came from", "<sip:bob@198.51.100.7:5060>", {}},
        {"that address without a port", "<sip:bob@198.51.100.7>", {}},
        {"a host name", "<sip:bob@phone.example>", {R"(ResolveNeeded Name("phone.example"))"}},
        {"another address over TCP", "<sip:bob@198.51.100.8:5070;transport=tcp>",
         {"ResolveNeeded Ip(198.51.100.8) port 5070 Tcp"}},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness call;
        Peer caller(call);
        auto raised = [&] {
            V out;
            for (const Event& e : call.events()) out.push_back(what(e));
            return out;
        };
        caller.deliver_text(peer_request("INVITE", 1, c.contact, "", 1));
        auto ev = call.events();
        ASSERT_EQ(ev.size(), 1u);
        const InviteServerId invite = ev[0].get_if<Event::IncomingInvite>()->transaction;

        // The early dialog is made here and asks; the answer finds it made and does not.
        OutgoingResponse ringing(StatusCode(180));
        ringing.tag = "mine";
        ASSERT_TRUE(call.ep.respond_invite(invite, ringing, at_ms(0)));
        EXPECT_EQ(raised(), c.located);
        ASSERT_TRUE(call.ep.respond_invite(
            invite, OutgoingResponse(StatusCode(200)).with_contact("<sip:alice@192.0.2.10:5060>"), at_ms(0)));
        EXPECT_EQ(raised(), V{});
    }
}

TEST_F(DialogLocation, EachBranchAResponseMakesIsLocated) {
    ASSERT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
    const OwnedMessage invite = peer.sent().at(0);

    peer.deliver(Peer::answer(invite, 180, "x", "<sip:bob@phone.example:5080>"));
    EXPECT_EQ(events(), (V{R"(ResolveNeeded Name("phone.example") port 5080)", "Provisional 180"}));
    peer.deliver(Peer::answer(invite, 180, "y", "<sip:bob@198.51.100.7:5060>"));
    EXPECT_EQ(events(), (V{"Provisional 180"}));
    peer.deliver(Peer::answer(invite, 200, "x", "<sip:bob@phone.example:5080>"));
    EXPECT_EQ(events(), (V{"Established 200"}));
}

TEST_F(DialogLocation, ARefreshFromThePeerAsksAgainOnlyWhenTheContactChanged) {
    const DialogId dialog = answered_call("<sip:bob@198.51.100.7:5060>");
    EXPECT_EQ(events(), V{});
    peer.deliver_text("ACK sip:alice@192.0.2.10:5060 SIP/2.0\n"
                      "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKack;rport\n"
                      "From: <sip:bob@example.com>;tag=peer\nTo: <sip:alice@example.com>;tag=mine\n"
                      "Call-ID: located-1\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n");
    // The ACK, and the end of the INVITE's transaction it acknowledged.
    const auto acked = raw_events();
    ASSERT_FALSE(acked.empty());
    EXPECT_TRUE(acked[0].is<Event::IncomingAck>());

    struct Step {
        const char* method;
        const char* contact;
        V raised;
    };
    const std::vector<Step> steps = {
        // The text moved, but to where the flow already goes: nothing to look up.
        {"UPDATE", "<sip:carol@198.51.100.7>", {"IncomingInDialog"}},
        {"UPDATE", "<sip:bob@moved.example>", {R"(ResolveNeeded Name("moved.example"))", "IncomingInDialog"}},
        {"UPDATE", "<sip:bob@moved.example>", {"IncomingInDialog"}},
        // INFO refreshes no target, whatever Contact it carries.
        {"INFO", "<sip:bob@elsewhere.example>", {"IncomingInDialog"}},
        {"INVITE", "<sip:bob@198.51.100.7:5062>", {"ResolveNeeded Ip(198.51.100.7) port 5062", "IncomingReinvite"}},
    };
    std::uint32_t cseq = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.method) + " " + s.contact);
        from_peer(s.method, ++cseq, s.contact, "mine");
        peer.sent();
        auto ev = raw_events();
        std::vector<std::string> seen;
        for (const Event& e : ev)
            if (!e.is<Event::TransactionTerminated>()) seen.push_back(what(e));  // the last one's, answered
        EXPECT_EQ(seen, s.raised);
        // Answer it, so the next refresh is not refused for crossing this one.
        if (auto* in = ev.back().get_if<Event::IncomingInDialog>()) {
            ASSERT_TRUE(h.ep.respond(in->transaction,
                                     OutgoingResponse(StatusCode(200)).with_contact("<sip:alice@192.0.2.10:5060>"),
                                     at_ms(0)));
            peer.sent();
        }
    }
    EXPECT_EQ(h.ep.dialog(dialog)->remote_target.text(), "sip:bob@198.51.100.7:5062");
}

TEST_F(DialogLocation, AnAnswerToThisEndsReinviteAsksAgainOnlyWhenTheContactChanged) {
    ASSERT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
    peer.reply(peer.sent().at(0), 200, "b");
    auto ev = raw_events();
    ASSERT_EQ(ev.size(), 1u);
    const DialogId dialog = ev[0].get_if<Event::Established>()->dialog;
    ASSERT_TRUE(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)));
    peer.sent();

    const std::vector<std::pair<const char*, V>> answers = {
        {"<sip:bob@moved.example>", {R"(ResolveNeeded Name("moved.example"))", "ReinviteAnswered 200"}},
        {"<sip:bob@moved.example>", {"ReinviteAnswered 200"}},
    };
    for (const auto& [contact, raised] : answers) {
        SCOPED_TRACE(contact);
        auto re = h.ep.reinvite(
            dialog, OutgoingInDialogRequest(Method::Known::Invite).with_contact("<sip:alice@192.0.2.10:5060>"),
            at_ms(0));
        ASSERT_TRUE(re) << re.error().message();
        const OwnedMessage sent = peer.sent().at(0);
        peer.deliver(Peer::answer(sent, 200, "b", contact));
        EXPECT_EQ(events(), raised);
        ASSERT_TRUE(h.ep.ack_reinvite(*re, std::nullopt, at_ms(0)));
        // moved.example is where the peer was all along.
        const std::vector<SocketAddr> there{Harness::peer()};
        h.ep.resolved(dialog, there, std::nullopt);
        EXPECT_EQ(peer.sent().size(), 1u);
    }
}

// A call whose far end answers with a Contact that names a host: what the dialog sends
// before the host has located that name waits for it.
class LocatedCall : public DialogLocation {
protected:
    static constexpr const char* kNamed = "<sip:bob@phone.example:5080>";
    static SocketAddr far() { return v4(198, 51, 100, 20, 5080); }

    DialogId answered() {
        EXPECT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
        invite_ = peer.sent().at(0);
        ok_ = Peer::answer(invite_, 200, "b", kNamed);
        peer.deliver(ok_);
        auto ev = raw_events();
        EXPECT_EQ(ev.size(), 2u);
        EXPECT_TRUE(ev.at(0).is<Event::ResolveNeeded>());
        return ev.at(1).get_if<Event::Established>()->dialog;
    }
    // What left since the last look, as "METHOD destination transport".
    V left() {
        V out;
        for (const Transmit& t : h.transmits())
            out.push_back(status_or_method(reparse(t.payload.bytes())) + " " + sent_by_text(t.destination) + " " +
                          std::to_string(t.transport.value));
        return out;
    }
    std::string at(const SocketAddr& a, TransportId t = Harness::kUdp) const {
        return sent_by_text(a) + " " + std::to_string(t.value);
    }

    OwnedMessage invite_;
    OwnedMessage ok_;
};

TEST_F(LocatedCall, TheAckAndLaterRequestsWaitForTheAnswerAndLeaveWhereItSays) {
    const DialogId dialog = answered();
    ASSERT_TRUE(h.ep.locating(dialog));
    ASSERT_TRUE(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)));
    auto info = h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(Method::Known::Info), at_ms(0));
    ASSERT_TRUE(info) << info.error().message();
    // A copy of the 200 is not answered with an ACK to where the INVITE went either.
    peer.deliver(ok_);
    EXPECT_EQ(left(), V{});
    h.advance(600);  // the INFO's first retransmission is due: it has nowhere to go yet
    EXPECT_EQ(left(), V{});

    const std::vector<SocketAddr> found{far(), v4(198, 51, 100, 21, 5080)};
    h.ep.resolved(dialog, found, std::nullopt);
    EXPECT_FALSE(h.ep.locating(dialog));
    EXPECT_EQ(left(), (V{"ACK " + at(far()), "INFO " + at(far())}));
    EXPECT_EQ(std::vector<SocketAddr>(h.ep.remaining_targets(dialog).begin(), h.ep.remaining_targets(dialog).end()),
              std::vector<SocketAddr>{v4(198, 51, 100, 21, 5080)});
    // From now on the kept ACK answers copies of the 200 there, and the INFO's timers
    // run from when it really left.
    peer.deliver(ok_);
    EXPECT_EQ(left(), V{"ACK " + at(far())});
    h.advance(600 + 499);
    EXPECT_EQ(left(), V{});
    h.advance(600 + 500);
    EXPECT_EQ(left(), V{"INFO " + at(far())});
    events();
    // Its transaction is still the one the far end's answer finds.
    ASSERT_TRUE(h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(Method::Known::Info), at_ms(h.now_ms)));
    const std::vector<OwnedMessage> second = peer.sent();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(peer.last_transport, Harness::kUdp);
}

TEST_F(LocatedCall, AnAnswerOverTcpWritesTheKeptRequestsForTheStream) {
    const DialogId dialog = answered();
    ASSERT_TRUE(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)));
    auto bye = h.ep.bye_with(dialog, OutgoingInDialogRequest(Method::Known::Bye), at_ms(0));
    ASSERT_TRUE(bye) << bye.error().message();
    // The BYE has not left, so the dialog has not ended yet.
    EXPECT_EQ(describe(h.events()), V{});
    EXPECT_EQ(left(), V{});

    const std::vector<SocketAddr> found{Harness::peer()};
    h.ep.resolved(dialog, found, TransportProtocol::Tcp);
    std::vector<Transmit> sent = h.transmits();
    ASSERT_EQ(sent.size(), 2u);
    for (const Transmit& t : sent) {
        EXPECT_EQ(t.transport, Harness::kTcp);
        EXPECT_EQ(t.destination, Harness::peer());
        EXPECT_TRUE(header(reparse(t.payload.bytes()), "Via").starts_with("SIP/2.0/TCP ")) << t.payload.bytes();
    }
    EXPECT_EQ(status_or_method(reparse(sent[1].payload.bytes())), "BYE");
    EXPECT_EQ(describe(h.events()), V{"DialogTerminated " + dialog.debug() + " LocalBye"});
    // The BYE's answer over the stream finds its transaction.
    peer.deliver(Peer::answer(reparse(sent[1].payload.bytes()), 200, "b"), Harness::kTcp, TransportProtocol::Tcp);
    EXPECT_EQ(describe(h.events()), (V{"Response 200", "TransactionTerminated NonInviteClient Completed"}));
}

TEST_F(LocatedCall, ANameWithoutAddressOrNoAnswerEndsTheDialogAndFailsWhatWaited) {
    struct Case {
        const char* name;
        bool answer;  // the host answers that the name has no address; else it never answers
    };
    for (const Case c : {Case{"no address", true}, Case{"no answer", false}}) {
        SCOPED_TRACE(c.name);
        Harness call;
        Peer far_end(call);
        ASSERT_TRUE(call.ep.send_invite(call.request(Method::Known::Invite), nullptr, at_ms(0)));
        far_end.deliver(Peer::answer(far_end.sent().at(0), 200, "b", kNamed));
        std::optional<DialogId> dialog;
        for (const Event& e : call.events())
            if (auto* p = e.get_if<Event::Established>()) dialog = p->dialog;
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(call.ep.ack_2xx(*dialog, std::nullopt, at_ms(0)));
        ASSERT_TRUE(call.ep.request_in_dialog(*dialog, OutgoingInDialogRequest(Method::Known::Info), at_ms(0)));
        if (c.answer) {
            call.ep.resolved(*dialog, {}, std::nullopt);
        } else {
            call.advance(31'999);
            EXPECT_TRUE(call.ep.locating(*dialog));
            call.advance(32'000);
        }
        V seen = describe(call.events());
        // The INVITE's own transaction ends on its timers meanwhile; that is not what waited.
        std::erase(seen, "TransactionTerminated InviteClient Completed");
        EXPECT_EQ(seen, (V{"RequestFailed", "TransactionTerminated NonInviteClient TransportFailed",
                           "DialogTerminated " + dialog->debug() + " Failed"}));
        EXPECT_TRUE(call.transmits().empty());
        EXPECT_FALSE(call.ep.dialog(*dialog));
        EXPECT_FALSE(call.ep.locating(*dialog));
    }
}

TEST_F(LocatedCall, ADialogKeepsABoundedNumberOfRequests) {
    const DialogId dialog = answered();
    for (std::size_t i = 0; i < Endpoint::kHeldPerDialog; ++i)
        ASSERT_TRUE(h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(Method::Known::Info), at_ms(0)));
    auto past = h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(Method::Known::Info), at_ms(0));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, SendError::Kind::LimitReached);
    const std::vector<SocketAddr> found{far()};
    h.ep.resolved(dialog, found, std::nullopt);
    EXPECT_EQ(left().size(), Endpoint::kHeldPerDialog);
}

}  // namespace
}  // namespace kelvor::outbound_test
