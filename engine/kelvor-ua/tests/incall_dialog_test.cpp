// Requests inside a call's dialog through the agent: keypad INFOs, REFERs left to the
// application, and the final answers to what no call takes.
#include <gtest/gtest.h>

#include "call_harness.hpp"
#include "kelvor-core/auth/credentials.hpp"
#include "kelvor-ua/incall/dtmf.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kGruu = "sip:alice@example.org;gr=urn:uuid:1";

// How the call's account is set up.
struct Line {
    bool gruu = false;         // an instance id, registered, taught a public GRUU
    bool credentials = false;  // digest credentials alice/secret
    bool compact = true;       // the endpoint writes compact names into a request too big for a datagram
};

// A confirmed incoming call: the far end offered, this end answered and the ACK came.
struct Confirmed {
    UaHarness h;
    SipRequest invite;
    CallHandle call{};
    std::string our_tag;
    std::uint32_t cseq = 1;

    explicit Confirmed(Fields fields = {}, bool far_offers = true, Line line = {}) : h(config_for(line)) {
        Account a = UaHarness::account("alice", line.gruu);
        if (line.credentials) a = std::move(a).with_credentials(Credentials("alice", "secret"));
        if (line.gruu) a = std::move(a).with_instance_id("<urn:uuid:1>");
        const AccountId id = h.ua.add_account(std::move(a));
        if (line.gruu) {
            EXPECT_TRUE(h.ua.register_account(id, h.now).has_value());
            auto regs = registers(h.sent());
            EXPECT_EQ(regs.size(), 1u);
            if (!regs.empty()) {
                EXPECT_TRUE(h.from_peer(answer_to(regs[0].payload.bytes(), 200, "",
                                                  {{"Contact", "<sip:alice@192.0.2.10>;+sip.instance=\"<urn:uuid:1>\";"
                                                               "expires=3600;pub-gruu=\"" + std::string(kGruu) + "\""}}))
                                .has_value());
            }
            h.events();
        }
        for (auto& [n, v] : fields) invite.header(n, v);
        if (far_offers) invite.with_body("application/sdp", lf(offer_sdp()));
        EXPECT_TRUE(h.from_peer(invite).has_value());
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) call = c->call;
        h.sent();
    }
    static EndpointConfig config_for(const Line& line) {
        EndpointConfig c = UaHarness::config();
        if (!line.compact) c.compact_forms = 0;
        return c;
    }
    void answer() {
        EXPECT_TRUE(h.ua.answer(call, our_sdp(), h.now).has_value());
        for (const auto& r : responses_in(h.sent()))
            if (r.starts_with("SIP/2.0 200")) our_tag = tag_of(field_of(r, "To").value_or(""));
    }
    void confirm() {
        answer();
        EXPECT_TRUE(h.from_peer(in_dialog("ACK", 1)).has_value());
        // As the host would: a route written as a name is the peer's.
        const std::vector<SocketAddr> at_peer{UaHarness::peer()};
        for (const auto& e : h.events())
            if (auto* r = e.get_if<event::ResolveNeeded>()) h.ua.resolved(r->dialog, at_peer, std::nullopt);
        h.sent();
    }
    SipRequest in_dialog(std::string method, std::optional<std::uint32_t> number = std::nullopt) {
        return in_dialog_of(invite, std::move(method), number.value_or(++cseq), our_tag);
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
        if (c.field) {
            EXPECT_EQ(field_of(finals[0], c.field->first), c.field->second);
        }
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

// The far end's offer in a re-INVITE: the o= version one up, lines swapped in.
std::string far_offer(std::string_view media = "m=audio 5004 RTP/AVP 0 8", std::string_view address = "198.51.100.7",
                      std::string_view extra = "") {
    return "v=0\no=- 1 2 IN IP4 198.51.100.7\ns=-\nc=IN IP4 " + std::string(address) + "\nt=0 0\n" +
           std::string(media) + "\n" + std::string(extra);
}

TEST(ReoffersThroughTheAgent, OnlyAMediaChangeWaitsForTheApplication) {
    const struct {
        const char* name;
        std::string offer;
        bool handed_over;
        std::string_view answer_has;
        Hold hold;
    } cases[] = {
        {"new address", far_offer("m=audio 5004 RTP/AVP 0 8", "198.51.100.8"), false, "c=IN IP4 192.0.2.10", Hold::None},
        {"far end holds", far_offer("m=audio 5004 RTP/AVP 0 8", "198.51.100.7", "a=sendonly\n"), false, "a=recvonly",
         Hold::Remote},
        {"codec change", far_offer("m=audio 5004 RTP/AVP 8"), true, "", Hold::None},
        {"new keys", far_offer("m=audio 5004 RTP/AVP 0 8", "198.51.100.7", "a=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n"),
         true, "", Hold::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Confirmed in;
        in.confirm();
        SipRequest re = in.in_dialog("INVITE");
        re.header("Contact", "<sip:bob@198.51.100.7:5060>");
        re.with_body("application/sdp", c.offer);
        auto finals = in.finals(re);
        auto events = in.h.events();
        if (c.handed_over) {
            EXPECT_TRUE(finals.empty());
            ASSERT_EQ(events_of<event::Reoffer>(events).size(), 1u);
            EXPECT_TRUE(events_of<event::SessionChanged>(events).empty());
            // The application's answer goes on the re-INVITE's transaction.
            ASSERT_TRUE(in.h.ua.accept_reoffer(in.call, our_sdp(), in.h.now).has_value());
            finals = responses_in(in.h.sent());
            events = in.h.events();
            // Nothing waits any more.
            EXPECT_FALSE(in.h.ua.accept_reoffer(in.call, our_sdp(), in.h.now).has_value());
        } else {
            EXPECT_TRUE(events_of<event::Reoffer>(events).empty());
        }
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_TRUE(finals[0].starts_with("SIP/2.0 200")) << finals[0];
        EXPECT_NE(body_of(finals[0]).find(c.answer_has), std::string::npos) << finals[0];
        auto changed = events_of<event::SessionChanged>(events);
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].hold, c.hold);
        EXPECT_EQ(in.h.ua.hold_state(in.call), c.hold);
    }
}

TEST(ReoffersThroughTheAgent, RejectingAWaitingOfferAnswersWithTheStatus) {
    Confirmed in;
    in.confirm();
    SipRequest re = in.in_dialog("INVITE");
    re.header("Contact", "<sip:bob@198.51.100.7:5060>");
    re.with_body("application/sdp", far_offer("m=audio 5004 RTP/AVP 8"));
    EXPECT_TRUE(in.finals(re).empty());
    ASSERT_TRUE(in.h.ua.reject_reoffer(in.call, 488, in.h.now).has_value());
    EXPECT_EQ(in.h.statuses(), std::vector<std::uint16_t>{488});
    // Nothing waits any more.
    EXPECT_FALSE(in.h.ua.reject_reoffer(in.call, 488, in.h.now).has_value());
}

TEST(ReoffersThroughTheAgent, OverlappingOffersAreRefused) {
    Confirmed in;
    in.confirm();
    // This end's hold is in flight: the far end's offer meets 491.
    ASSERT_TRUE(in.h.ua.hold(in.call, in.h.now).has_value());
    auto reinvites = requests_in(in.h.sent(), "INVITE");
    ASSERT_EQ(reinvites.size(), 1u);
    SipRequest crossing = in.in_dialog("INVITE");
    crossing.header("Contact", "<sip:bob@198.51.100.7:5060>");
    crossing.with_body("application/sdp", far_offer("m=audio 5004 RTP/AVP 8"));
    auto finals = in.finals(crossing);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_TRUE(finals[0].starts_with("SIP/2.0 491")) << finals[0];
    ASSERT_TRUE(in.h.from_peer(answer_to(reinvites[0], 200, "", {},
                                         "v=0\r\no=- 1 3 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\n"
                                         "t=0 0\r\nm=audio 5004 RTP/AVP 0\r\na=recvonly\r\n"))
                    .has_value());
    in.h.sent();
    // A far-end offer waits for the application: a second one meets 500 with Retry-After.
    SipRequest first = in.in_dialog("INVITE");
    first.header("Contact", "<sip:bob@198.51.100.7:5060>");
    first.with_body("application/sdp", far_offer("m=audio 5004 RTP/AVP 8"));
    EXPECT_TRUE(in.finals(first).empty());
    SipRequest second = in.in_dialog("UPDATE");
    second.with_body("application/sdp", far_offer("m=audio 5004 RTP/AVP 0"));
    finals = in.finals(second);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_TRUE(finals[0].starts_with("SIP/2.0 500")) << finals[0];
    const auto after = field_of(finals[0], "Retry-After");
    ASSERT_TRUE(after.has_value());
    EXPECT_LE(std::stoi(*after), 10);
    // Nothing of these exchanges reaches the application unclaimed.
    for (const auto& e : in.h.events())
        if (auto* u = e.get_if<event::Unclaimed>()) ADD_FAILURE() << "unclaimed " << u->event.index();
}

TEST(ReoffersThroughTheAgent, AReinviteWithoutOfferGetsOursAndTheAckAnswers) {
    Confirmed in;
    in.confirm();
    SipRequest re = in.in_dialog("INVITE");
    re.header("Contact", "<sip:bob@198.51.100.7:5060>");
    auto finals = in.finals(re);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_TRUE(finals[0].starts_with("SIP/2.0 200"));
    EXPECT_NE(body_of(finals[0]).find("m=audio 4000"), std::string::npos) << finals[0];
    EXPECT_TRUE(events_of<event::SessionChanged>(in.h.events()).empty());
    // Until the ACK answers, a hold waits rather than cross it.
    ASSERT_TRUE(in.h.ua.hold(in.call, in.h.now).has_value());
    EXPECT_TRUE(requests_in(in.h.sent(), "INVITE").empty());
    SipRequest ack = in.in_dialog("ACK", re.cseq);
    ack.branch = "z9hG4bKreack";
    ack.with_body("application/sdp", far_offer("m=audio 5004 RTP/AVP 0", "198.51.100.7", "a=sendonly\n"));
    ASSERT_TRUE(in.h.from_peer(ack).has_value());
    auto changed = events_of<event::SessionChanged>(in.h.events());
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].hold, Hold::Remote);
    auto held = requests_in(in.h.sent(), "INVITE");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(body_of(held[0]).find("a=sendonly"), std::string::npos);
}

// The re-INVITEs the agent sent, with the a= direction of their one section.
std::vector<std::string> directions_sent(UaHarness& h, std::vector<std::string>* requests = nullptr) {
    std::vector<std::string> out;
    for (auto& r : requests_in(h.sent(), "INVITE")) {
        const std::string body = body_of(r);
        for (std::string_view d : {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"})
            if (body.find(d) != std::string::npos) out.emplace_back(d);
        if (requests) requests->push_back(std::move(r));
    }
    return out;
}

TEST(HoldThroughTheAgent, ChangesAskedMeanwhileWaitAndCollapse) {
    const struct {
        const char* name;
        std::vector<bool> asked;  // after the first hold, while its re-INVITE runs
        std::vector<std::string> after_answer;
        Hold ends;
    } cases[] = {
        {"hold alone", {}, {}, Hold::Local},
        {"hold, resume", {false}, {"a=sendrecv"}, Hold::None},
        {"hold, resume, hold again", {false, true}, {}, Hold::Local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Confirmed in;
        in.confirm();
        ASSERT_TRUE(in.h.ua.hold(in.call, in.h.now).has_value());
        std::vector<std::string> reinvites;
        EXPECT_EQ(directions_sent(in.h, &reinvites), std::vector<std::string>{"a=sendonly"});
        ASSERT_EQ(reinvites.size(), 1u);
        // The o= version goes one above the one the answer used.
        EXPECT_NE(body_of(reinvites[0]).find("o=- 2 3 IN IP4"), std::string::npos) << reinvites[0];
        for (bool hold : c.asked) {
            auto r = hold ? in.h.ua.hold(in.call, in.h.now) : in.h.ua.resume(in.call, in.h.now);
            ASSERT_TRUE(r.has_value());
        }
        EXPECT_TRUE(directions_sent(in.h).empty());
        const std::string answer =
            "v=0\r\no=- 1 2 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\na=recvonly\r\n";
        ASSERT_TRUE(in.h.from_peer(answer_to(reinvites[0], 200, "", {}, answer)).has_value());
        auto sent = in.h.sent();
        EXPECT_EQ(requests_in(sent, "ACK").size(), 1u);
        std::vector<std::string> later;
        for (auto& r : requests_in(sent, "INVITE"))
            for (std::string_view d : {"a=sendrecv", "a=sendonly"})
                if (body_of(r).find(d) != std::string::npos) later.emplace_back(d);
        EXPECT_EQ(later, c.after_answer);
        auto changed = events_of<event::SessionChanged>(in.h.events());
        ASSERT_FALSE(changed.empty());
        EXPECT_EQ(changed[0].hold, Hold::Local);
    }
}

TEST(ReoffersThroughTheAgent, ReoffersOfAGruuCallCarryItsGruu) {
    enum class Step { Hold, Refresh, RefreshByUpdate, FarOfferAnswered, FarOfferAccepted };
    const struct {
        const char* name;
        Step step;
        std::string supported;  // of the message this end sent, with GRUU
    } cases[] = {
        {"our hold re-INVITE", Step::Hold, "gruu"},
        {"our refresh re-INVITE", Step::Refresh, "timer, replaces, gruu"},
        {"our refresh UPDATE", Step::RefreshByUpdate, "timer, replaces"},  // the GRUU in its Contact only
        {"the 200 to an address change", Step::FarOfferAnswered, "gruu"},
        {"the 200 the application accepts", Step::FarOfferAccepted, "gruu"},
    };
    for (const auto& c : cases) {
        for (bool gruu : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (gruu ? " with GRUU" : " without"));
            Fields fields;
            if (c.step == Step::Refresh || c.step == Step::RefreshByUpdate)
                fields = {{"Supported", "timer"}, {"Session-Expires", "90;refresher=uas"}};
            Confirmed in(fields, true, {gruu, false});
            in.confirm();
            std::optional<std::string> message;
            if (c.step == Step::Hold) {
                ASSERT_TRUE(in.h.ua.hold(in.call, in.h.now).has_value());
            } else if (c.step == Step::Refresh || c.step == Step::RefreshByUpdate) {
                if (c.step == Step::RefreshByUpdate) {
                    // The far end's own bodiless UPDATE teaches that it takes UPDATE.
                    SipRequest update = in.in_dialog("UPDATE");
                    update.header("Allow", "INVITE, ACK, BYE, UPDATE");
                    auto finals = in.finals(update);
                    ASSERT_EQ(finals.size(), 1u);
                    EXPECT_EQ(field_of(finals[0], "Contact"),
                              gruu ? "<" + std::string(kGruu) + ">" : std::string("<sip:alice@192.0.2.10>"));
                }
                in.h.run_until(in.h.now.plus(Duration{45, 0}));
            } else {
                SipRequest re = in.in_dialog("INVITE");
                re.header("Contact", "<sip:bob@198.51.100.7:5060>");
                re.with_body("application/sdp", c.step == Step::FarOfferAnswered
                                                    ? far_offer("m=audio 5004 RTP/AVP 0 8", "198.51.100.8")
                                                    : far_offer("m=audio 5004 RTP/AVP 8"));
                ASSERT_TRUE(in.h.from_peer(re).has_value());
                if (c.step == Step::FarOfferAccepted) {
                    for (const auto& r : responses_in(in.h.sent())) EXPECT_TRUE(r.starts_with("SIP/2.0 1")) << r;
                    ASSERT_TRUE(in.h.ua.accept_reoffer(in.call, our_sdp(), in.h.now).has_value());
                }
                for (auto& r : responses_in(in.h.sent()))
                    if (r.starts_with("SIP/2.0 200")) message = r;
            }
            if (!message) {
                auto requests = requests_in(in.h.sent(), c.step == Step::RefreshByUpdate ? "UPDATE" : "INVITE");
                ASSERT_EQ(requests.size(), 1u);
                message = requests[0];
            }
            ASSERT_TRUE(message.has_value());
            if (gruu) {
                EXPECT_EQ(field_of(*message, "Contact"), "<" + std::string(kGruu) + ">") << *message;
                EXPECT_EQ(field_of(*message, "Supported"), c.supported) << *message;
            } else {
                EXPECT_EQ(field_of(*message, "Contact"), "<sip:alice@192.0.2.10>") << *message;
                EXPECT_EQ(field_of(*message, "Supported").value_or("").find("gruu"), std::string::npos) << *message;
            }
        }
    }
}

TEST(ReoffersThroughTheAgent, AChallengedReofferGoesAgainWithTheAccountsCredentials) {
    const struct {
        const char* name;
        std::uint16_t status;
        std::string challenge, answer;  // header field names
        bool credentials;
    } cases[] = {
        {"401 answered", 401, "WWW-Authenticate", "Authorization", true},
        {"407 answered", 407, "Proxy-Authenticate", "Proxy-Authorization", true},
        {"401 without credentials", 401, "WWW-Authenticate", "Authorization", false},
    };
    const std::string answer =
        "v=0\r\no=- 1 2 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\n"
        "a=recvonly\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Confirmed in({}, true, {false, c.credentials});
        in.confirm();
        ASSERT_TRUE(in.h.ua.hold(in.call, in.h.now).has_value());
        auto first = requests_in(in.h.sent(), "INVITE");
        ASSERT_EQ(first.size(), 1u);
        ASSERT_TRUE(in.h.from_peer(answer_to(first[0], c.status, "",
                                             {{c.challenge, "Digest realm=\"example.org\", nonce=\"n1\", algorithm=MD5"}}))
                        .has_value());
        auto sent = in.h.sent();
        auto events = in.h.events();
        auto again = requests_in(sent, "INVITE");
        if (!c.credentials) {
            EXPECT_TRUE(again.empty());
            auto failed = events_of<event::SessionChangeFailed>(events);
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].status, std::optional<StatusCode>(StatusCode(c.status)));
            EXPECT_EQ(in.h.ua.hold_state(in.call), Hold::None);
            // Nothing is left running: the next change goes out.
            ASSERT_TRUE(in.h.ua.hold(in.call, in.h.now).has_value());
            EXPECT_EQ(requests_in(in.h.sent(), "INVITE").size(), 1u);
            continue;
        }
        EXPECT_TRUE(events_of<event::SessionChangeFailed>(events).empty());
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(field_of(again[0], c.answer).has_value()) << again[0];
        EXPECT_EQ(field_of(again[0], "CSeq"), "2 INVITE");
        EXPECT_EQ(body_of(again[0]), body_of(first[0]));
        ASSERT_TRUE(in.h.from_peer(answer_to(again[0], 200, "", {}, answer)).has_value());
        EXPECT_EQ(requests_in(in.h.sent(), "ACK").size(), 1u);
        auto changed = events_of<event::SessionChanged>(in.h.events());
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].hold, Hold::Local);
    }
}

TEST(HoldThroughTheAgent, GlareRetriesInTheAnsweringSidesWindow) {
    Confirmed in;
    in.confirm();
    ASSERT_TRUE(in.h.ua.hold(in.call, in.h.now).has_value());
    auto reinvites = requests_in(in.h.sent(), "INVITE");
    ASSERT_EQ(reinvites.size(), 1u);
    ASSERT_TRUE(in.h.from_peer(answer_to(reinvites[0], 491, "")).has_value());
    in.h.sent();
    auto failed = events_of<event::SessionChangeFailed>(in.h.events());
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_TRUE(failed[0].status.has_value());
    EXPECT_EQ(failed[0].status->code, 491);
    ASSERT_TRUE(failed[0].retry_in.has_value());
    // A call that came in retries within 0 to 2 s, drawn from the agent's own entropy.
    const Duration wait = *failed[0].retry_in;
    EXPECT_LE(wait, (Duration{2, 0}));
    const Instant at = in.h.now.plus(wait);
    if (const std::uint64_t ms = whole_nanos(wait) / 1'000'000; ms > 10) {
        in.h.run_until(in.h.now.plus(Duration::from_millis(ms - 10)));
        EXPECT_TRUE(requests_in(in.h.sent(), "INVITE").empty());
    }
    in.h.run_until(at);
    auto again = requests_in(in.h.sent(), "INVITE");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(body_of(again[0]).find("a=sendonly"), std::string::npos);
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

using namespace testing;

// An incoming call whose INVITE asks for reliable provisionals, rung with early SDP.
struct Reliable : Confirmed {
    std::string provisional;
    explicit Reliable(bool far_offers = true) : Confirmed(Fields{{"Supported", "100rel, timer"}}, far_offers) {
        EXPECT_TRUE(h.ua.reliably(call));
        EXPECT_TRUE(h.ua.ring(call, our_sdp(), h.now).has_value());
        auto sent = responses_in(h.sent());
        EXPECT_EQ(sent.size(), 1u);
        if (!sent.empty()) provisional = sent[0];
        our_tag = tag_of(field_of(provisional, "To").value_or(""));
    }
    SipRequest prack(std::string_view rseq) {
        SipRequest p = in_dialog("PRACK");
        p.header("RAck", std::string(rseq) + " 1 INVITE");
        return p;
    }
};

TEST(ReliableProvisionalsThroughTheAgent, TheAnswerLeavesOnlyAfterThePracksOk) {
    Reliable in;
    ASSERT_TRUE(in.provisional.starts_with("SIP/2.0 183"));
    EXPECT_EQ(field_of(in.provisional, "Require"), "100rel");
    // Once: a second Require line would ask the far end for the extension twice.
    std::size_t requires_listed = 0;
    for (auto at = in.provisional.find("\r\nRequire:"); at != std::string::npos;
         at = in.provisional.find("\r\nRequire:", at + 1))
        ++requires_listed;
    EXPECT_EQ(requires_listed, 1u);
    const auto rseq = field_of(in.provisional, "RSeq");
    ASSERT_TRUE(rseq.has_value());
    // The application is told the answer went; it waits for the PRACK.
    ASSERT_TRUE(in.h.ua.answer(in.call, our_sdp(), in.h.now).has_value());
    EXPECT_TRUE(responses_in(in.h.sent()).empty());

    ASSERT_TRUE(in.h.from_peer(in.prack(*rseq)).has_value());
    auto responses = responses_in(in.h.sent());
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_TRUE(responses[0].starts_with("SIP/2.0 200"));
    EXPECT_NE(field_of(responses[0], "CSeq").value_or("").find("PRACK"), std::string::npos);
    EXPECT_TRUE(responses[1].starts_with("SIP/2.0 200"));
    EXPECT_NE(field_of(responses[1], "CSeq").value_or("").find("INVITE"), std::string::npos);
    EXPECT_EQ(body_of(responses[1]), our_sdp());
}

TEST(ReliableProvisionalsThroughTheAgent, APrackOfferIsAnsweredAndAnUnmatchedPrackGets481) {
    Reliable in;
    const auto rseq = field_of(in.provisional, "RSeq").value_or("1");
    SipRequest stray = in.prack("77");
    auto finals = in.finals(stray);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_TRUE(finals[0].starts_with("SIP/2.0 481")) << finals[0];

    // Same media at a new address: answered in the PRACK's 200 at once.
    SipRequest offer = in.prack(rseq);
    offer.with_body("application/sdp", far_offer("m=audio 5004 RTP/AVP 0 8", "198.51.100.9"));
    finals = in.finals(offer);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_TRUE(finals[0].starts_with("SIP/2.0 200"));
    EXPECT_NE(body_of(finals[0]).find("c=IN IP4 192.0.2.10"), std::string::npos) << finals[0];
    EXPECT_EQ(events_of<event::SessionChanged>(in.h.events()).size(), 1u);
}

TEST(ReliableProvisionalsThroughTheAgent, APrackWithABodyOfAnotherKindIsRefused) {
    Reliable in;
    SipRequest p = in.prack(field_of(in.provisional, "RSeq").value_or("1"));
    p.with_body("text/plain", "hello");
    auto finals = in.finals(p);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_TRUE(finals[0].starts_with("SIP/2.0 415")) << finals[0];
}

TEST(ReliableProvisionalsThroughTheAgent, ThePrackAnswersTheOfferOfTheProvisional) {
    {
        SCOPED_TRACE("unreadable answer");
        Reliable in(false);
        SipRequest p = in.prack(field_of(in.provisional, "RSeq").value_or("1"));
        p.with_body("application/sdp", "v=0\nnonsense\n");
        auto finals = in.finals(p);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_TRUE(finals[0].starts_with("SIP/2.0 488")) << finals[0];
        EXPECT_EQ(field_of(finals[0], "Warning"), "399 kelvor \"the session description could not be read\"");
        EXPECT_TRUE(events_of<event::SessionChanged>(in.h.events()).empty());
    }
    {
        SCOPED_TRACE("answer");
        Reliable in(false);
        SipRequest p = in.prack(field_of(in.provisional, "RSeq").value_or("1"));
        p.with_body("application/sdp", far_offer("m=audio 5004 RTP/AVP 0"));
        auto finals = in.finals(p);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_TRUE(finals[0].starts_with("SIP/2.0 200"));
        EXPECT_TRUE(body_of(finals[0]).empty());
        auto changed = events_of<event::SessionChanged>(in.h.events());
        ASSERT_EQ(changed.size(), 1u);
        ASSERT_TRUE(changed[0].remote.has_value());
        EXPECT_NE((*changed[0].remote)->find("198.51.100.7"), std::string::npos);
    }
}

TEST(RequestsInDialogs, TrickleFragmentsOfATrickleCall) {
    const struct {
        const char* name;
        std::string type;
        std::size_t size;
        std::uint16_t status;
    } cases[] = {
        {"fragment", "application/trickle-ice-sdpfrag", 49'152, 200},
        {"too large", "application/trickle-ice-sdpfrag", 49'153, 413},
        {"other type", "application/sdp", 10, 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UaHarness h;
        h.ua.set_trickle_ice(true);
        const AccountId account = h.ua.add_account(UaHarness::account("alice", false));
        auto out = OutgoingCall::to("sip:bob@example.org");
        ASSERT_TRUE(out.has_value());
        const std::string offer = our_sdp() + "a=ice-options:trickle\r\n";
        auto call = h.ua.call(account, std::move(*out).with_offer(offer), h.now);
        ASSERT_TRUE(call.has_value());
        auto invites = requests_in(h.sent(), "INVITE");
        ASSERT_EQ(invites.size(), 1u);
        ASSERT_TRUE(h.from_peer(answer_to(invites[0], 200, "bob1", {},
                                          "v=0\r\no=- 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\n"
                                          "t=0 0\r\nm=audio 5004 RTP/AVP 0\r\n"))
                        .has_value());
        h.sent();
        h.events();
        SipRequest info;
        info.method = "INFO";
        info.request_uri = "sip:alice@192.0.2.10";
        info.from = "<sip:bob@example.org>;tag=bob1";
        info.to = field_of(invites[0], "From").value_or("");
        info.call_id = field_of(invites[0], "Call-ID").value_or("");
        info.cseq = 7;
        info.header("Info-Package", "trickle-ice");
        info.with_body(c.type, std::string(c.size, 'a'));
        ASSERT_TRUE(h.from_peer(info).has_value());
        auto responses = responses_in(h.sent());
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_TRUE(responses[0].starts_with("SIP/2.0 " + std::to_string(c.status))) << responses[0].substr(0, 200);
        if (c.status == 415) {
            EXPECT_EQ(field_of(responses[0], "Accept"), "application/trickle-ice-sdpfrag");
        }
        auto fragments = events_of<event::TrickleIce>(h.events());
        ASSERT_EQ(fragments.size(), c.status == 200 ? 1u : 0u);
        if (!fragments.empty()) {
            EXPECT_EQ(fragments[0].body->size(), c.size);
        }
    }
}

TEST(SessionTimersThroughTheAgent, TheRefresherRefreshesAtHalfAndASilentFarEndIsHungUp) {
    {
        SCOPED_TRACE("far end refreshes and falls silent");
        Confirmed in(Fields{{"Supported", "timer"}, {"Session-Expires", "90;refresher=uac"}});
        in.answer();
        ASSERT_TRUE(in.h.from_peer(in.in_dialog("ACK", 1)).has_value());
        in.h.events();
        const Instant start = in.h.now;
        // A refresh from the far end at 50 s puts the end off.
        in.h.run_until(start.plus(Duration{50, 0}));
        SipRequest refresh = in.in_dialog("UPDATE");
        refresh.header("Session-Expires", "90;refresher=uac");
        auto finals = in.finals(refresh);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(field_of(finals[0], "Session-Expires"), "90;refresher=uac");
        // 90 s less 30 s after that refresh.
        in.h.run_until(start.plus(Duration{109, 0}));
        EXPECT_TRUE(requests_in(in.h.sent(), "BYE").empty());
        EXPECT_TRUE(events_of<event::CallEnded>(in.h.events()).empty());
        in.h.run_until(start.plus(Duration{110, 0}));
        auto byes = requests_in(in.h.sent(), "BYE");
        ASSERT_EQ(byes.size(), 1u);
        EXPECT_FALSE(field_of(byes[0], "Reason").has_value());
        auto ended = events_of<event::CallEnded>(in.h.events());
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].reason, CallEndReason::Expired);
    }
    {
        SCOPED_TRACE("this end refreshes");
        Confirmed in(Fields{{"Supported", "timer"}, {"Session-Expires", "1800"}});
        in.answer();
        ASSERT_TRUE(in.h.from_peer(in.in_dialog("ACK", 1)).has_value());
        in.h.sent();
        const Instant start = in.h.now;
        in.h.run_until(start.plus(Duration{899, 0}));
        EXPECT_TRUE(requests_in(in.h.sent(), "INVITE").empty());
        in.h.run_until(start.plus(Duration{900, 0}));
        auto refreshes = requests_in(in.h.sent(), "INVITE");
        ASSERT_EQ(refreshes.size(), 1u);
        EXPECT_EQ(field_of(refreshes[0], "Session-Expires"), "1800;refresher=uac");
        EXPECT_EQ(body_of(refreshes[0]), our_sdp());
        ASSERT_TRUE(in.h.from_peer(answer_to(refreshes[0], 200, "", {{"Session-Expires", "1800;refresher=uac"}},
                                             "v=0\r\no=- 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\n"
                                             "t=0 0\r\nm=audio 5004 RTP/AVP 0\r\n"))
                        .has_value());
        in.h.sent();
        EXPECT_TRUE(events_of<event::SessionChangeFailed>(in.h.events()).empty());
        in.h.run_until(start.plus(Duration{1799, 0}));
        EXPECT_TRUE(requests_in(in.h.sent(), "INVITE").empty());
        in.h.run_until(start.plus(Duration{1800, 0}));
        EXPECT_EQ(requests_in(in.h.sent(), "INVITE").size(), 1u);
    }
}

TEST(SessionTimersThroughTheAgent, AReofferTheApplicationAcceptsIsARefresh) {
    // RFC 4028: the 2xx to a refresh states the interval and the refresher, however late it
    // goes; it requires the timer only of a re-INVITE that supports it (section 9).
    const struct {
        const char* name;
        Fields call_fields;
        Fields reinvite_fields;
        std::optional<std::string> expires;  // in the 200
        bool requires_timer;
    } cases[] = {
        {"far end refreshes", {{"Supported", "timer"}, {"Session-Expires", "90;refresher=uac"}},
         {{"Supported", "timer"}}, "90;refresher=uac", true},
        {"the re-INVITE names a new interval", {{"Supported", "timer"}, {"Session-Expires", "90;refresher=uac"}},
         {{"Supported", "timer"}, {"Session-Expires", "120;refresher=uac"}}, "120;refresher=uac", true},
        {"the re-INVITE does not support the timer", {{"Supported", "timer"}, {"Session-Expires", "90;refresher=uac"}},
         {{"Session-Expires", "120;refresher=uac"}}, "120;refresher=uac", false},
        {"no timer on the call", {}, {{"Supported", "timer"}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Confirmed in(c.call_fields);
        in.answer();
        ASSERT_TRUE(in.h.from_peer(in.in_dialog("ACK", 1)).has_value());
        in.h.events();
        const Instant start = in.h.now;
        in.h.run_until(start.plus(Duration{50, 0}));
        SipRequest re = in.in_dialog("INVITE");
        re.header("Contact", "<sip:bob@198.51.100.7:5060>");
        for (const auto& [n, v] : c.reinvite_fields) re.header(n, v);
        re.with_body("application/sdp", far_offer("m=audio 5004 RTP/AVP 8"));
        EXPECT_TRUE(in.finals(re).empty());
        ASSERT_EQ(events_of<event::Reoffer>(in.h.events()).size(), 1u);
        ASSERT_TRUE(in.h.ua.accept_reoffer(in.call, our_sdp(), in.h.now).has_value());
        auto finals = responses_in(in.h.sent());
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_TRUE(finals[0].starts_with("SIP/2.0 200")) << finals[0];
        EXPECT_EQ(field_of(finals[0], "Session-Expires"), c.expires);
        EXPECT_EQ(field_of(finals[0], "Require").has_value(), c.requires_timer);
        if (!c.expires) continue;
        ASSERT_TRUE(in.h.from_peer(in.in_dialog("ACK", in.cseq)).has_value());
        // The re-INVITE put the end off: 90 s less 30 s after it, not after the call's start.
        in.h.run_until(start.plus(Duration{109, 0}));
        EXPECT_TRUE(requests_in(in.h.sent(), "BYE").empty());
        EXPECT_TRUE(events_of<event::CallEnded>(in.h.events()).empty());
    }
}

TEST(SessionTimersThroughTheAgent, APlacedCallTakesItsTimerFromTheTwoHundred) {
    const struct {
        const char* name;
        std::string expires;
        std::uint64_t at;
        std::string_view sent;
    } cases[] = {
        {"this end refreshes by UPDATE", "90;refresher=uac", 45, "UPDATE"},
        {"the far end refreshes", "90;refresher=uas", 60, "BYE"},
        // Less than the floor counts as the floor: no refresh storm, no early hang-up.
        {"an interval of 0", "0;refresher=uac", 45, "UPDATE"},
        {"an interval of 1 the far end refreshes", "1;refresher=uas", 60, "BYE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UaHarness h;
        const AccountId account = h.ua.add_account(UaHarness::account("alice", false));
        auto out = OutgoingCall::to("sip:bob@example.org");
        ASSERT_TRUE(out.has_value());
        auto call = h.ua.call(account, std::move(*out).with_offer(our_sdp()), h.now);
        ASSERT_TRUE(call.has_value());
        auto invites = requests_in(h.sent(), "INVITE");
        ASSERT_EQ(invites.size(), 1u);
        ASSERT_TRUE(h.from_peer(answer_to(invites[0], 200, "bob1",
                                          {{"Session-Expires", c.expires}, {"Require", "timer"},
                                           {"Allow", "INVITE, ACK, BYE, UPDATE"}},
                                          "v=0\r\no=- 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\n"
                                          "t=0 0\r\nm=audio 5004 RTP/AVP 0\r\n"))
                        .has_value());
        h.sent();
        h.events();
        const Instant start = h.now;
        h.run_until(start.plus(Duration{c.at - 1, 0}));
        EXPECT_TRUE(requests_in(h.sent(), c.sent).empty());
        h.run_until(start.plus(Duration{c.at, 0}));
        auto sent = requests_in(h.sent(), c.sent);
        ASSERT_EQ(sent.size(), 1u);
        if (c.sent == "UPDATE") EXPECT_EQ(field_of(sent[0], "Session-Expires"), "90;refresher=uac");
        else EXPECT_EQ(events_of<event::CallEnded>(h.events()).at(0).reason, CallEndReason::Expired);
    }
}

TEST(SessionTimersThroughTheAgent, AGlaredRefreshIsRetriedOnceOnly) {
    Confirmed in(Fields{{"Supported", "timer"}, {"Session-Expires", "1800"}});
    in.confirm();
    const Instant start = in.h.now;
    in.h.run_until(start.plus(Duration{900, 0}));
    auto refreshes = requests_in(in.h.sent(), "INVITE");
    ASSERT_EQ(refreshes.size(), 1u);
    // The far end answers every refresh 491: one retry in the window, then the refresh fails.
    std::size_t sent = 0;
    std::vector<std::string> pending = refreshes;
    const Instant until = in.h.now.plus(Duration{899, 0});
    while (!pending.empty() && sent < 20) {
        ++sent;
        ASSERT_TRUE(in.h.from_peer(answer_to(pending[0], 491, "")).has_value());
        in.h.run_until(in.h.now.plus(Duration{5, 0}));
        pending = requests_in(in.h.sent(), "INVITE");
    }
    in.h.run_until(until);
    EXPECT_TRUE(requests_in(in.h.sent(), "INVITE").empty());
    EXPECT_EQ(sent, 2u);
    auto failed = events_of<event::SessionChangeFailed>(in.h.events());
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_TRUE(failed[0].retry_in.has_value());
    EXPECT_FALSE(failed[1].retry_in.has_value());
    EXPECT_EQ(failed[1].status->code, 491);
    // A failed refresh leaves the call up.
    EXPECT_EQ(in.h.ua.call_state(in.call), CallState::Confirmed);
}

TEST(ConferenceFocus, TheFarEndsIsfocusContactNamesTheConference) {
    {
        SCOPED_TRACE("a placed call answered by a focus");
        UaHarness h;
        const AccountId account = h.ua.add_account(UaHarness::account("alice", false));
        auto out = OutgoingCall::to("sip:conf@example.org");
        ASSERT_TRUE(out.has_value());
        auto call = h.ua.call(account, std::move(*out).with_offer(our_sdp()), h.now);
        ASSERT_TRUE(call.has_value());
        auto invites = requests_in(h.sent(), "INVITE");
        ASSERT_EQ(invites.size(), 1u);
        std::string ok = answer_to(invites[0], 200, "conf1", {}, offer_sdp());
        const std::string plain = "Contact: <sip:bob@198.51.100.7:5060>";
        ok.replace(ok.find(plain), plain.size(), "Contact: <sip:room7@198.51.100.7:5060>;ISFOCUS");
        ASSERT_TRUE(h.from_peer(ok).has_value());
        auto focus = h.ua.call_conference(*call);
        ASSERT_TRUE(focus.has_value());
        EXPECT_EQ(focus->text(), "sip:room7@198.51.100.7:5060");
    }
    {
        SCOPED_TRACE("a call the far end placed becomes a conference and leaves it");
        Confirmed in;
        in.confirm();
        EXPECT_FALSE(in.h.ua.call_conference(in.call).has_value());
        SipRequest join = in.in_dialog("UPDATE");
        join.header("Contact", "<sip:room7@198.51.100.7:5060>;isfocus");
        ASSERT_EQ(in.finals(join).size(), 1u);
        ASSERT_TRUE(in.h.ua.call_conference(in.call).has_value());
        EXPECT_EQ(in.h.ua.call_conference(in.call)->text(), "sip:room7@198.51.100.7:5060");
        // A request without Contact says nothing about it; one with a plain Contact ends it.
        ASSERT_EQ(in.finals(in.in_dialog("UPDATE")).size(), 1u);
        EXPECT_TRUE(in.h.ua.call_conference(in.call).has_value());
        SipRequest leave = in.in_dialog("UPDATE");
        leave.header("Contact", "<sip:bob@198.51.100.7:5060>");
        ASSERT_EQ(in.finals(leave).size(), 1u);
        EXPECT_FALSE(in.h.ua.call_conference(in.call).has_value());
    }
}

TEST(ConferenceFocus, OnlyAFocusCallIsSubscribedToItsConference) {
    UaHarness h;
    const AccountId account = h.ua.add_account(UaHarness::account("alice", false));
    auto placed = [&](std::string_view contact) {
        auto out = OutgoingCall::to("sip:conf@example.org");
        auto call = h.ua.call(account, std::move(*out).with_offer(our_sdp()), h.now);
        auto invites = requests_in(h.sent(), "INVITE");
        std::string ok = answer_to(invites.back(), 200, "conf" + std::to_string(call->value), {}, offer_sdp());
        const std::string plain = "Contact: <sip:bob@198.51.100.7:5060>";
        ok.replace(ok.find(plain), plain.size(), "Contact: " + std::string(contact));
        EXPECT_TRUE(h.from_peer(ok).has_value());
        (void)h.sent();
        return *call;
    };
    const CallHandle plain = placed("<sip:bob@198.51.100.7:5060>");
    auto refused = h.ua.subscribe_call_conference(plain, h.now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the far end of the call did not say it is a conference focus");
    EXPECT_TRUE(requests_in(h.sent(), "SUBSCRIBE").empty());
    EXPECT_TRUE(h.ua.subscribe_call_conference(CallHandle{99}, h.now).error().is<UaError::NoSuchCall>());

    const CallHandle focus = placed("<sip:room7@198.51.100.7:5060>;isfocus");
    auto subscribed = h.ua.subscribe_call_conference(focus, h.now);
    ASSERT_TRUE(subscribed.has_value());
    auto subs = requests_in(h.sent(), "SUBSCRIBE");
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(request_line(subs[0]), "SUBSCRIBE sip:room7@198.51.100.7:5060 SIP/2.0");
    EXPECT_EQ(field_of(subs[0], "Event"), "conference");
    EXPECT_EQ(h.ua.subscription_state(*subscribed), SubscriptionState::Requesting);
}

TEST(KeypadInfosThroughTheAgent, OneInFlightAndAFailureStopsTheRest) {
    Confirmed in;
    in.confirm();
    ASSERT_TRUE(in.h.ua.send_dtmf_info(in.call, "12", false, 0, in.h.now).has_value());
    ASSERT_TRUE(in.h.ua.send_dtmf_info(in.call, "3", false, 250, in.h.now).has_value());
    auto infos = requests_in(in.h.sent(), "INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(field_of(infos[0], "Content-Type"), "application/dtmf-relay");
    EXPECT_EQ(body_of(infos[0]), "Signal=1\r\nDuration=100\r\n");
    // More outstanding than the queue holds: its own error, nothing queued.
    auto refused = in.h.ua.send_dtmf_info(in.call, std::string(62, '9'), false, 0, in.h.now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), UaError(UaError::InvalidDtmf{dtmf::too_many_digits(64)}).message());
    EXPECT_EQ(in.h.ua.send_dtmf_info(in.call, "x", false, 0, in.h.now).error().message(),
              UaError(UaError::InvalidDtmf{dtmf::unknown_digit()}).message());

    ASSERT_TRUE(in.h.from_peer(answer_to(infos[0], 200, "")).has_value());
    auto sent = in.h.events();
    auto done = events_of<event::DtmfSent>(sent);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].digit, '1');
    EXPECT_EQ(done[0].status.code, 200);
    infos = requests_in(in.h.sent(), "INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(body_of(infos[0]), "Signal=2\r\nDuration=100\r\n");

    ASSERT_TRUE(in.h.from_peer(answer_to(infos[0], 481, "")).has_value());
    done = events_of<event::DtmfSent>(in.h.events());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].digit, '2');
    EXPECT_EQ(done[0].status.code, 481);
    EXPECT_TRUE(requests_in(in.h.sent(), "INFO").empty());
    // The queue is empty again: a new key goes at once.
    ASSERT_TRUE(in.h.ua.send_dtmf_info(in.call, "#", true, 0, in.h.now).has_value());
    infos = requests_in(in.h.sent(), "INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(field_of(infos[0], "Content-Type"), "application/dtmf");
    EXPECT_EQ(body_of(infos[0]), "#");
}

TEST(KeypadInfosThroughTheAgent, AnInfoWhoseTransportIsLostIsReported503) {
    Confirmed in;
    in.confirm();
    ASSERT_TRUE(in.h.ua.send_dtmf_info(in.call, "12", false, 0, in.h.now).has_value());
    ASSERT_EQ(requests_in(in.h.sent(), "INFO").size(), 1u);
    ASSERT_TRUE(
        in.h.ua.receive(NetworkInput::Lost{UaHarness::kUdp, TransportFailure::Unreachable}, in.h.now).has_value());
    auto done = events_of<event::DtmfSent>(in.h.events());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].digit, '1');
    EXPECT_EQ(done[0].status.code, 503);
    EXPECT_TRUE(requests_in(in.h.sent(), "INFO").empty());
}

// A digit behind another leaves when the first is answered 2xx; when it cannot
// leave then, the application hears of it as a 503 for that digit and the digits
// behind it are dropped. Here the call's route makes every INFO nearly as big as a
// datagram: a one-byte keypad body fits, the longer relay body does not, and no
// stream is open to take it.
TEST(KeypadInfosThroughTheAgent, AFollowOnDigitThatCannotLeaveIsReported503) {
    const std::size_t limit = UaHarness::config().unknown_mtu_datagram_bytes;
    const Line line{.compact = false};
    auto route = [](std::size_t pad) {
        return Fields{{"Record-Route", "<sip:p.example;lr;x=" + std::string(pad, 'x') + ">"}};
    };

    // The size of a keypad INFO on a call whose route is not padded.
    Confirmed probe(route(1), true, line);
    probe.confirm();
    ASSERT_TRUE(probe.h.ua.send_dtmf_info(probe.call, "1", true, 0, probe.h.now).has_value());
    const auto probed = requests_in(probe.h.sent(), "INFO");
    ASSERT_EQ(probed.size(), 1u);
    ASSERT_LT(probed[0].size(), limit);
    const std::size_t pad = 1 + limit - probed[0].size();

    Confirmed in(route(pad), true, line);
    in.confirm();
    ASSERT_TRUE(in.h.ua.send_dtmf_info(in.call, "1", true, 0, in.h.now).has_value());
    ASSERT_TRUE(in.h.ua.send_dtmf_info(in.call, "23", false, 10'000, in.h.now).has_value());
    const auto infos = requests_in(in.h.sent(), "INFO");
    ASSERT_EQ(infos.size(), 1u);
    ASSERT_EQ(infos[0].size(), limit);
    in.h.events();

    ASSERT_TRUE(in.h.from_peer(answer_to(infos[0], 200, "")).has_value());
    auto done = events_of<event::DtmfSent>(in.h.events());
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].digit, '1');
    EXPECT_EQ(done[0].status.code, 200);
    EXPECT_EQ(done[1].digit, '2');
    EXPECT_EQ(done[1].status.code, 503);
    EXPECT_TRUE(requests_in(in.h.sent(), "INFO").empty());

    // The rest went with it: a new digit leaves at once.
    ASSERT_TRUE(in.h.ua.send_dtmf_info(in.call, "4", true, 0, in.h.now).has_value());
    const auto next = requests_in(in.h.sent(), "INFO");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(body_of(next[0]), "4");
}

}  // namespace
}  // namespace kelvor::ua
