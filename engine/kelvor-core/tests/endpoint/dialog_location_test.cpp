// When dialogs ask the host to locate their next hop: on being made, by an
// answer this end sends or a response it receives, and when a target refresh in
// either direction moves the remote target.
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
    EXPECT_EQ(events(), V{"IncomingAck"});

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
        for (const Event& e : ev) seen.push_back(what(e));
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
        peer.sent();
    }
}

}  // namespace
}  // namespace kelvor::outbound_test
