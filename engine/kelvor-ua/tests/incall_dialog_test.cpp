// Requests inside a call's dialog through the agent: keypad INFOs, REFERs left to the
// application, and the final answers to what no call takes.
#include <gtest/gtest.h>

#include "call_harness.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// A confirmed incoming call: the far end offered, this end answered and the ACK came.
struct Confirmed {
    UaHarness h;
    SipRequest invite;
    CallHandle call{};
    std::string our_tag;
    std::uint32_t cseq = 1;

    explicit Confirmed(std::vector<std::pair<std::string, std::string>> fields = {}) {
        h.add_account("alice", false);
        for (auto& [n, v] : fields) invite.header(n, v);
        invite.with_body("application/sdp", lf(offer_sdp()));
        EXPECT_TRUE(h.from_peer(invite).has_value());
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) call = c->call;
        h.sent();
    }
    void answer() {
        EXPECT_TRUE(h.ua.answer(call, our_sdp(), h.now).has_value());
        for (const auto& r : responses_in(h.sent()))
            if (r.starts_with("SIP/2.0 200")) our_tag = tag_of(field_of(r, "To").value_or(""));
    }
    void confirm() {
        answer();
        EXPECT_TRUE(h.from_peer(in_dialog("ACK", 1)).has_value());
        h.events();
        h.sent();
    }
    SipRequest in_dialog(std::string method, std::optional<std::uint32_t> number = std::nullopt) {
        SipRequest r = invite;
        r.method = std::move(method);
        r.cseq = number.value_or(++cseq);
        r.branch = "z9hG4bKin" + std::to_string(r.cseq) + r.method;
        r.to = "<sip:alice@192.0.2.10>;tag=" + our_tag;
        r.content_type.clear();
        r.body.clear();
        r.headers.clear();
        return r;
    }
    // The final responses the request drew.
    std::vector<std::string> finals(const SipRequest& r) {
        EXPECT_TRUE(h.from_peer(r).has_value());
        std::vector<std::string> out;
        for (auto& x : responses_in(h.sent()))
            if (!x.starts_with("SIP/2.0 1")) out.push_back(std::move(x));
        return out;
    }
};

TEST(RequestsInDialogs, EachRequestGetsItsFinalAnswer) {
    const struct {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string type, body;
        std::uint16_t status;
        std::optional<std::pair<std::string, std::string>> field;
    } cases[] = {
        {"keypad relay", "INFO", {}, "application/dtmf-relay", "Signal=5\nDuration=160\n", 200, {}},
        {"keypad relay unreadable", "INFO", {}, "application/dtmf-relay", "Signal=X\n", 400, {}},
        {"other body", "INFO", {}, "text/plain", "hello", 415,
         std::pair{"Accept", "application/dtmf-relay, application/dtmf, application/isup"}},
        {"optional body", "INFO", {{"Content-Disposition", "render;handling=optional"}}, "text/plain", "hi", 200, {}},
        {"isup body", "INFO", {}, "application/isup;version=itu-t92+", "\x01", 200, {}},
        {"info package", "INFO", {{"Info-Package", "foo"}}, "", "", 469, std::pair{"Recv-Info", ""}},
        {"empty info", "INFO", {}, "", "", 200, {}},
        {"presence subscribe", "SUBSCRIBE", {{"Event", "presence"}}, "", "", 405,
         std::pair{"Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO"}},
        {"refer to a web page", "REFER", {{"Refer-To", "<http://example.org/>"}}, "", "", 403, {}},
        {"refer without target", "REFER", {}, "", "", 400, {}},
        {"extension method", "FROB", {}, "", "", 501, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Confirmed in;
        in.confirm();
        SipRequest r = in.in_dialog(c.method);
        for (const auto& [n, v] : c.fields) r.header(n, v);
        if (!c.type.empty()) r.with_body(c.type, c.body);
        auto finals = in.finals(r);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_TRUE(finals[0].starts_with("SIP/2.0 " + std::to_string(c.status))) << finals[0];
        if (c.field) EXPECT_EQ(field_of(finals[0], c.field->first), c.field->second);
        auto dtmf = events_of<event::DtmfReceived>(in.h.events());
        if (c.status == 200 && c.type == "application/dtmf-relay") {
            ASSERT_EQ(dtmf.size(), 1u);
            EXPECT_EQ(dtmf[0].digit, '5');
            EXPECT_EQ(dtmf[0].held_ms, 160u);
        } else {
            EXPECT_TRUE(dtmf.empty());
        }
    }
}

TEST(RequestsInDialogs, RequestsOnADialogOfNoCallAreRefused) {
    Confirmed in;
    in.confirm();
    in.our_tag = "not-ours";
    SipRequest info = in.in_dialog("INFO");
    info.with_body("application/dtmf-relay", "Signal=5\nDuration=160\n");
    for (const SipRequest& r : {info, in.in_dialog("UPDATE")}) {
        SCOPED_TRACE(r.method);
        auto finals = in.finals(r);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_TRUE(finals[0].starts_with("SIP/2.0 481")) << finals[0];
    }
    EXPECT_TRUE(events_of<event::DtmfReceived>(in.h.events()).empty());
}

TEST(RequestsInDialogs, AReferWaitsForTheApplicationAndASecondOneMeanwhileGets491) {
    Confirmed in;
    in.confirm();
    SipRequest refer = in.in_dialog("REFER");
    refer.header("Refer-To", "<sip:carol@example.org>");
    EXPECT_TRUE(in.finals(refer).empty());
    auto asked = events_of<event::TransferRequested>(in.h.events());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].call, in.call);
    EXPECT_EQ(asked[0].target.text(), "sip:carol@example.org");
    EXPECT_FALSE(asked[0].attended);

    SipRequest again = in.in_dialog("REFER");
    again.header("Refer-To", "<sip:dave@example.org>");
    auto finals = in.finals(again);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_TRUE(finals[0].starts_with("SIP/2.0 491"));
    EXPECT_TRUE(events_of<event::TransferRequested>(in.h.events()).empty());
}

}  // namespace
}  // namespace kelvor::ua
