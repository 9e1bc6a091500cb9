// Calls through the C interface: an incoming call rung, answered, refused, redirected and
// ended, what goes on the wire for each, the call config's checks, and what every call
// operation answers once the call is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace calls {

const std::string kOffer =
    "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\na=sendrecv\r\n";
const std::string kAnswer =
    "v=0\r\no=host 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// An INVITE from 127.0.0.1:5070 carrying `body`.
std::string invite_with(const std::string& call_id, const std::string& body) {
    std::string m = request("INVITE", call_id);
    const auto at = m.find("Content-Length: 0");
    m.replace(at, std::string::npos,
              (body.empty() ? std::string() : "Content-Type: application/sdp\r\n") +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return m;
}

// A stack with one incoming call from 127.0.0.1:5070, its handle taken from the
// incoming-call event, and everything sent so far taken out.
class FfiCall : public ::testing::Test {
protected:
    void SetUp() override {
        stack = std::make_unique<Stack>(config);
        ASSERT_NE(stack->handle, 0u) << last_error();
        ASSERT_EQ(poll(h(), 1), KELVOR_STATUS_OK);
        config.events.seen.clear();
    }
    std::uint64_t h() const { return stack->handle; }

    // Each call comes from an address of its own, so that the stack's INVITE rate limit,
    // which counts per source, lets every one in.
    std::uint64_t incoming(const std::string& call_id, const std::string& body = kOffer) {
        config.events.seen.clear();
        const std::string source = "127.0.1." + std::to_string(++sources) + ":5070";
        EXPECT_EQ(hand_in(h(), invite_with(call_id, body), source, now), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(poll(h(), now), KELVOR_STATUS_OK);
        std::uint64_t call = 0;
        for (const Seen& s : config.events.seen) {
            if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) call = s.call;
        }
        sent();
        return call;
    }
    // An incoming call answered with `kAnswer` and acknowledged.
    std::uint64_t confirmed(const std::string& call_id) {
        const std::uint64_t call = incoming(call_id);
        EXPECT_EQ(kelvor_call_answer(h(), call, bytes_of(kAnswer), kAnswer.size(), now), KELVOR_STATUS_OK)
            << last_error();
        const std::string ok = sent_one("SIP/2.0 200 ");
        const auto to = ok.find("\r\nTo: ");
        if (to == std::string::npos) return 0;
        std::string ack = request("ACK", call_id);
        const auto mine = ack.find("To: ");
        ack.replace(mine, ack.find("\r\n", mine) - mine, ok.substr(to + 2, ok.find("\r\n", to + 2) - to - 2));
        to_lines[call_id] = ok.substr(to + 2, ok.find("\r\n", to + 2) - to - 2);
        const std::string source = "127.0.1." + std::to_string(sources) + ":5070";
        EXPECT_EQ(hand_in(h(), ack, source, now), KELVOR_STATUS_OK) << last_error();
        sent();
        EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_CONFIRMED);
        return call;
    }
    // Everything the stack sends now, after a poll.
    std::vector<std::string> sent() {
        EXPECT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
        std::vector<std::string> out;
        for (int i = 0; i < 64; ++i) {
            Taken t = take_transmit(h());
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            out.push_back(t.bytes);
        }
        return out;
    }
    // The one message sent now whose first line starts with `start`.
    std::string sent_one(const std::string& start) {
        std::string found;
        for (const std::string& m : sent()) {
            if (m.starts_with(start)) {
                EXPECT_TRUE(found.empty()) << "two messages start with " << start;
                found = m;
            }
        }
        return found;
    }
    std::uint32_t state_of(std::uint64_t call) {
        std::uint32_t state = 99;
        const std::uint32_t status = kelvor_call_state(h(), call, &state);
        return status == KELVOR_STATUS_OK ? state : 100 + status;
    }
    const Seen* last(std::uint32_t kind) const {
        const Seen* out = nullptr;
        for (const Seen& s : config.events.seen) {
            if (s.kind == kind) out = &s;
        }
        return out;
    }

    // The account incoming calls to ffi@ belong to: a consultation or a transferred call goes
    // out from the account of the call it comes from.
    void add_account() {
        AccountRecord record;
        record.aor = "sip:ffi@127.0.0.1";
        record.contact = "sip:ffi@127.0.0.1:5060";
        record.auth_user = "ffi";
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    }

    // A request from the far end inside a call `confirmed` made, with `extra` fields.
    void in_dialog(const std::string& call_id, const std::string& method, std::uint32_t cseq,
                   const std::string& extra) {
        std::string m = request(method, call_id, cseq);
        const auto mine = m.find("To: ");
        m.replace(mine, m.find("\r\n", mine) - mine, to_lines[call_id]);
        m.insert(m.find("Content-Length: 0"), extra);
        config.events.seen.clear();
        const std::string source = "127.0.1." + std::to_string(sources) + ":5070";
        EXPECT_EQ(hand_in(h(), m, source, now), KELVOR_STATUS_OK) << last_error();
    }

    Config config;
    std::unique_ptr<Stack> stack;
    std::uint64_t now = 2;
    int sources = 0;
    std::map<std::string, std::string> to_lines;
};

std::string body_of(const std::string& message) {
    const auto at = message.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : message.substr(at + 4);
}

TEST_F(FfiCall, RingingSends180WithoutADescriptionAnd183WithOne) {
    const std::uint64_t call = incoming("ring");
    ASSERT_NE(call, 0u);
    EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_INCOMING);

    ASSERT_EQ(kelvor_call_ring(h(), call, nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
    const std::string ringing = sent_one("SIP/2.0 180 ");
    ASSERT_FALSE(ringing.empty());
    EXPECT_EQ(body_of(ringing), "");
    EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_RINGING);

    // A pointer with a zero length is no description.
    ASSERT_EQ(kelvor_call_ring(h(), call, bytes_of(kAnswer), 0, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_FALSE(sent_one("SIP/2.0 180 ").empty());

    ASSERT_EQ(kelvor_call_ring(h(), call, bytes_of(kAnswer), kAnswer.size(), now), KELVOR_STATUS_OK) << last_error();
    const std::string progress = sent_one("SIP/2.0 183 ");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(body_of(progress), kAnswer);
}

TEST_F(FfiCall, AnsweringNeedsADescriptionAndSendsItIn200) {
    const std::uint64_t call = incoming("answer");
    ASSERT_NE(call, 0u);
    EXPECT_EQ(kelvor_call_answer(h(), call, nullptr, 0, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "answering a call needs a session description");
    EXPECT_TRUE(sent_one("SIP/2.0 200 ").empty()) << "a refused answer sends nothing";
    EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_INCOMING);

    // Before the description the call holds nobody; the refusal names why.
    EXPECT_EQ(kelvor_call_hold_state(h(), call, nullptr, nullptr), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "the call has described nothing yet, so it is held neither way");

    ASSERT_EQ(kelvor_call_answer(h(), call, bytes_of(kAnswer), kAnswer.size(), now), KELVOR_STATUS_OK) << last_error();
    const std::string ok = sent_one("SIP/2.0 200 ");
    ASSERT_FALSE(ok.empty());
    EXPECT_EQ(body_of(ok), kAnswer);

    // Once answered, a second answer, a ring or a refusal is the user agent's wrong state.
    EXPECT_EQ(kelvor_call_answer(h(), call, bytes_of(kAnswer), kAnswer.size(), now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_TRUE(last_error().starts_with("the call is ")) << last_error();
    EXPECT_EQ(kelvor_call_reject(h(), call, 486, now), KELVOR_STATUS_WRONG_STATE);

    std::uint32_t here = 7, there = 7;
    ASSERT_EQ(kelvor_call_hold_state(h(), call, &here, &there), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(here, 0u);
    EXPECT_EQ(there, 0u);
    EXPECT_EQ(kelvor_call_hold_state(h(), call, nullptr, nullptr), KELVOR_STATUS_OK);

    // An application-described call answers the far end's changes itself: the stack
    // holds no pending offer, so the user agent refuses.
    EXPECT_NE(kelvor_call_accept_session(h(), call, bytes_of(kAnswer), kAnswer.size(), now), KELVOR_STATUS_OK);
    EXPECT_EQ(kelvor_call_accept_session(h(), call, nullptr, 0, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("sdp is required: the far end's change carried an offer")) << last_error();
}

// The descriptions of an incoming call as the host sees them: the far end's offer is the
// body of "incoming call"'s message and "call confirmed" carries no description; when the
// INVITE came without an offer, the host's answer is the offer, and the far end's answer in
// the ACK comes as "session changed", with both descriptions in force.
TEST_F(FfiCall, AnIncomingCallsDescriptionsReachTheHostInTheEventsThatCarryThem) {
    const struct {
        const char* id;
        std::string invite_body, ack_body;
    } rows[] = {{"offered", kOffer, ""}, {"offerless", "", kOffer}};
    struct Descriptions {
        std::uint32_t kind = 0;
        std::optional<std::string> local, remote;  // none for a null pointer
    };
    std::vector<Descriptions> seen;
    auto text = [](const char* p, std::size_t n) {
        EXPECT_EQ(p == nullptr, n == 0);
        return p ? std::optional<std::string>(std::string(p, n)) : std::nullopt;
    };
    config.events.during = [&](const kelvor_event_t& e) {
        if (e.kind != KELVOR_EVENT_KIND_CALL_CONFIRMED && e.kind != KELVOR_EVENT_KIND_SESSION_CHANGED) return;
        const kelvor_call_event_t& c = e.payload.call;
        seen.push_back({e.kind, text(c.local_sdp, c.local_sdp_len), text(c.remote_sdp, c.remote_sdp_len)});
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        seen.clear();
        const std::uint64_t call = incoming(row.id, row.invite_body);
        ASSERT_NE(call, 0u);
        ASSERT_EQ(kelvor_call_answer(h(), call, bytes_of(kAnswer), kAnswer.size(), now), KELVOR_STATUS_OK)
            << last_error();
        const std::string ok = sent_one("SIP/2.0 200 ");
        ASSERT_EQ(body_of(ok), kAnswer);
        const auto to = ok.find("\r\nTo: ") + 2;
        std::string ack = request("ACK", row.id);
        const auto mine = ack.find("To: ");
        ack.replace(mine, ack.find("\r\n", mine) - mine, ok.substr(to, ok.find("\r\n", to) - to));
        if (!row.ack_body.empty()) {
            ack.replace(ack.find("Content-Length: 0"), std::string::npos,
                        "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(row.ack_body.size()) +
                            "\r\n\r\n" + row.ack_body);
        }
        config.events.seen.clear();
        ASSERT_EQ(hand_in(h(), ack, "127.0.1." + std::to_string(sources) + ":5070", now), KELVOR_STATUS_OK)
            << last_error();
        sent();
        ASSERT_NE(last(KELVOR_EVENT_KIND_CALL_CONFIRMED), nullptr);
        EXPECT_EQ(last(KELVOR_EVENT_KIND_CALL_CONFIRMED)->message, "") << "confirmed by an ACK, not a response";
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].kind, static_cast<std::uint32_t>(KELVOR_EVENT_KIND_CALL_CONFIRMED));
        EXPECT_FALSE(seen[0].local);
        EXPECT_FALSE(seen[0].remote);
        if (row.ack_body.empty()) {
            EXPECT_EQ(seen.size(), 1u) << "the offer and answer were known before the ACK";
            continue;
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].kind, static_cast<std::uint32_t>(KELVOR_EVENT_KIND_SESSION_CHANGED));
        EXPECT_EQ(seen[1].remote, row.ack_body);
        EXPECT_EQ(seen[1].local, kAnswer);
    }
}

struct RejectRow {
    std::uint32_t status;
    std::uint32_t outcome;
    std::string wire;  // the status line's start, or empty for nothing sent
};

TEST_F(FfiCall, RejectingTakesOnlySipStatusCodes) {
    const std::vector<RejectRow> rows{
        {99, KELVOR_STATUS_INVALID_ARGUMENT, ""},
        {700, KELVOR_STATUS_INVALID_ARGUMENT, ""},
        {70000, KELVOR_STATUS_INVALID_ARGUMENT, ""},
        {486, KELVOR_STATUS_OK, "SIP/2.0 486 "},
        {603, KELVOR_STATUS_OK, "SIP/2.0 603 "},
    };
    int n = 0;
    for (const RejectRow& row : rows) {
        SCOPED_TRACE(row.status);
        const std::uint64_t call = incoming("reject" + std::to_string(n++));
        ASSERT_NE(call, 0u);
        EXPECT_EQ(kelvor_call_reject(h(), call, row.status, now), row.outcome) << last_error();
        const std::string sentence = last_error();
        const std::vector<std::string> wire = sent();
        if (row.wire.empty()) {
            EXPECT_EQ(sentence, std::to_string(row.status) + " is not a SIP status code");
            EXPECT_TRUE(wire.empty()) << wire.front();
            EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_INCOMING) << "a refused call changes nothing";
            ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
        } else {
            ASSERT_EQ(wire.size(), 1u);
            EXPECT_TRUE(wire.front().starts_with(row.wire)) << wire.front();
            const Seen* ended = last(KELVOR_EVENT_KIND_CALL_ENDED);
            ASSERT_NE(ended, nullptr);
            EXPECT_EQ(ended->call, call);
            EXPECT_EQ(ended->payload.call.end_reason, KELVOR_CALL_END_REASON_REFUSED);
            EXPECT_EQ(ended->payload.call.status_code, row.status);
            EXPECT_EQ(state_of(call), 100u + KELVOR_STATUS_STALE_HANDLE);
        }
        config.events.seen.clear();
    }
}

struct RedirectRow {
    const char* label;
    std::uint32_t status;
    std::string targets;
    std::string reason;
    std::uint32_t outcome;
    std::string sentence;   // the refusal, when refused
    std::string contact;    // the Contact line sent, when sent
};

TEST_F(FfiCall, RedirectingChecksItsStatusAndTargetsAndSendsThemInOrder) {
    const std::vector<RedirectRow> rows{
        {"two targets, blanks and an empty piece", 302, "  sip:a@example.com , ,sip:b@example.com ", "",
         KELVOR_STATUS_OK, "", "Contact: <sip:a@example.com>, <sip:b@example.com>"},
        {"with a diversion reason", 302, "sip:desk@example.com", "no-answer", KELVOR_STATUS_OK, "",
         "Contact: <sip:desk@example.com>"},
        {"200", 200, "sip:a@example.com", "", KELVOR_STATUS_INVALID_ARGUMENT,
         "a 200 is not a redirection: those are 300 to 399", ""},
        {"70000", 70000, "sip:a@example.com", "", KELVOR_STATUS_INVALID_ARGUMENT,
         "status_code is 70000, which is not a status code", ""},
        {"not a URI", 302, "sip:a@example.com, no uri", "", KELVOR_STATUS_INVALID_ARGUMENT,
         "\"no uri\" in targets is not a URI: ", ""},
        {"no target", 302, "", "", KELVOR_STATUS_INVALID_ARGUMENT, "a 302 with no Contact to name is not a redirection",
         ""},
        {"380 needs none", 380, "", "", KELVOR_STATUS_OK, "", ""},
    };
    int n = 0;
    for (const RedirectRow& row : rows) {
        SCOPED_TRACE(row.label);
        const std::uint64_t call = incoming("redirect" + std::to_string(n++));
        ASSERT_NE(call, 0u);
        EXPECT_EQ(kelvor_call_redirect(h(), call, row.status, row.targets.data(), row.targets.size(), row.reason.data(),
                                       row.reason.size(), now),
                  row.outcome)
            << last_error();
        const std::string sentence = last_error();
        const std::vector<std::string> wire = sent();
        if (row.outcome != KELVOR_STATUS_OK) {
            EXPECT_TRUE(sentence.starts_with(row.sentence)) << sentence;
            EXPECT_TRUE(wire.empty());
            EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_INCOMING);
            ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
            sent();
            continue;
        }
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_TRUE(wire.front().starts_with("SIP/2.0 " + std::to_string(row.status) + " ")) << wire.front();
        if (!row.contact.empty()) {
            EXPECT_NE(wire.front().find(row.contact + "\r\n"), std::string::npos) << wire.front();
        }
        if (!row.reason.empty()) {
            EXPECT_NE(wire.front().find("reason=" + row.reason), std::string::npos) << wire.front();
        }
    }
}

struct HangupRow {
    const char* label;
    bool answered;
    std::uint32_t sip;
    std::uint32_t q850;
    std::string text;
    std::uint32_t outcome;
    std::vector<std::string> reasons;  // the Reason lines sent, in order
};

TEST_F(FfiCall, HangingUpWithCausesCarriesThemAsReasonFields) {
    const std::vector<HangupRow> rows{
        {"none", true, 0, 0, "", KELVOR_STATUS_OK, {}},
        {"Q.850 alone carries the text", true, 0, 16, "Normal", KELVOR_STATUS_OK,
         {"Reason: Q.850;cause=16;text=\"Normal\""}},
        {"both: the text goes with SIP", true, 480, 16, "Away", KELVOR_STATUS_OK,
         {"Reason: SIP;cause=480;text=\"Away\", Q.850;cause=16"}},
        {"unanswered: the 486 carries the Q.850 cause", false, 0, 17, "", KELVOR_STATUS_OK, {"Reason: Q.850;cause=17"}},
        {"sip_cause too large", true, 65536, 0, "", KELVOR_STATUS_INVALID_ARGUMENT, {}},
        {"q850_cause too large", true, 0, 65536, "", KELVOR_STATUS_INVALID_ARGUMENT, {}},
    };
    int n = 0;
    for (const HangupRow& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string id = "cause" + std::to_string(n++);
        const std::uint64_t call = row.answered ? confirmed(id) : incoming(id);
        ASSERT_NE(call, 0u);
        EXPECT_EQ(kelvor_call_hangup_for(h(), call, row.sip, row.q850, row.text.data(), row.text.size(), now),
                  row.outcome)
            << last_error();
        const std::string sentence = last_error();
        const std::vector<std::string> wire = sent();
        if (row.outcome != KELVOR_STATUS_OK) {
            EXPECT_TRUE(sentence.ends_with(", and a cause is a number up to 65535")) << sentence;
            EXPECT_TRUE(wire.empty());
            EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_CONFIRMED);
            ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK);
            sent();
            continue;
        }
        ASSERT_EQ(wire.size(), 1u);
        const std::string& ending = wire.front();
        EXPECT_TRUE(ending.starts_with(row.answered ? "BYE " : "SIP/2.0 486 ")) << ending;
        std::vector<std::string> seen;
        for (std::size_t at = 0; (at = ending.find("\r\nReason: ", at)) != std::string::npos;) {
            at += 2;
            seen.push_back(ending.substr(at, ending.find("\r\n", at) - at));
        }
        EXPECT_EQ(seen, row.reasons) << ending;
    }
}

// Every operation on a call, as a host may call it on a handle it kept.
struct Operation {
    const char* name;
    std::function<std::uint32_t(std::uint64_t stack, std::uint64_t call, std::uint64_t now)> run;
};

std::vector<Operation> operations() {
    static const std::string media = "127.0.0.1:42000";
    static const std::string target = "sip:a@example.com";
    return {
        {"ring", [](auto s, auto c, auto n) { return kelvor_call_ring(s, c, nullptr, 0, n); }},
        {"ring_media",
         [](auto s, auto c, auto n) {
             kelvor_call_config_t config{};
             config.size = sizeof config;
             config.media_address = media.data();
             config.media_address_len = media.size();
             return kelvor_call_ring_media(s, c, &config, n);
         }},
        {"answer", [](auto s, auto c, auto n) { return kelvor_call_answer(s, c, bytes_of(kAnswer), kAnswer.size(), n); }},
        {"answer_media",
         [](auto s, auto c, auto n) { return kelvor_call_answer_media(s, c, media.data(), media.size(), n); }},
        {"answer_with",
         [](auto s, auto c, auto n) {
             kelvor_call_config_t config{};
             config.size = sizeof config;
             config.media_address = media.data();
             config.media_address_len = media.size();
             return kelvor_call_answer_with(s, c, &config, n);
         }},
        {"reject", [](auto s, auto c, auto n) { return kelvor_call_reject(s, c, 486, n); }},
        {"redirect",
         [](auto s, auto c, auto n) {
             return kelvor_call_redirect(s, c, 302, target.data(), target.size(), nullptr, 0, n);
         }},
        {"accept_session",
         [](auto s, auto c, auto n) { return kelvor_call_accept_session(s, c, bytes_of(kAnswer), kAnswer.size(), n); }},
        {"reject_session", [](auto s, auto c, auto n) { return kelvor_call_reject_session(s, c, 488, n); }},
        {"hangup", [](auto s, auto c, auto n) { return kelvor_call_hangup(s, c, n); }},
        {"hangup_for", [](auto s, auto c, auto n) { return kelvor_call_hangup_for(s, c, 200, 0, nullptr, 0, n); }},
        {"state",
         [](auto s, auto c, auto) {
             std::uint32_t state = 0;
             return kelvor_call_state(s, c, &state);
         }},
        {"hold_state", [](auto s, auto c, auto) { return kelvor_call_hold_state(s, c, nullptr, nullptr); }},
        {"hold", [](auto s, auto c, auto n) { return kelvor_call_hold(s, c, n); }},
        {"resume", [](auto s, auto c, auto n) { return kelvor_call_resume(s, c, n); }},
        {"change_codecs", [](auto s, auto c, auto n) { return kelvor_call_change_codecs(s, c, "PCMU", 4, n); }},
        {"set_headers", [](auto s, auto c, auto) { return kelvor_call_set_headers(s, c, nullptr, 0); }},
        {"send_dtmf",
         [](auto s, auto c, auto n) { return kelvor_call_send_dtmf(s, c, "1", 1, KELVOR_DTMF_INFO_RELAY, 0, n); }},
        {"set_focus", [](auto s, auto c, auto) { return kelvor_call_set_focus(s, c, 1); }},
        {"conference_uri",
         [](auto s, auto c, auto) {
             std::size_t len = 0;
             return kelvor_call_conference_uri(s, c, nullptr, 0, &len);
         }},
        {"subscribe_conference",
         [](auto s, auto c, auto n) {
             std::uint64_t subscription = 0;
             return kelvor_call_subscribe_conference(s, c, &subscription, n);
         }},
        {"stir_certificate", [](auto s, auto c, auto n) { return kelvor_call_stir_certificate(s, c, nullptr, 0, n); }},
        {"identity_count",
         [](auto s, auto c, auto) {
             std::uint32_t count = 0;
             return kelvor_call_identity_count(s, c, KELVOR_IDENTITY_TEXT_ASSERTED, &count);
         }},
    };
}

TEST_F(FfiCall, EveryOperationOnAnEndedCallAnswersStaleAndSendsNothing) {
    const std::uint64_t call = incoming("stale");
    ASSERT_NE(call, 0u);
    ASSERT_EQ(kelvor_call_reject(h(), call, 603, now), KELVOR_STATUS_OK) << last_error();
    ASSERT_FALSE(sent().empty());
    const Seen* ended = last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr);
    ASSERT_EQ(ended->call, call);
    // A live call's handle on another stack, and a handle of another kind, are told apart
    // from a stale one.
    Config other_config;
    other_config.bind = "127.0.0.1:5062";
    Stack other(other_config);
    ASSERT_NE(other.handle, 0u) << last_error();
    const std::uint64_t live = incoming("stale-live");
    ASSERT_NE(live, 0u);
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.run(h(), call, now), KELVOR_STATUS_STALE_HANDLE) << last_error();
        EXPECT_EQ(op.run(h(), h(), now), KELVOR_STATUS_INVALID_HANDLE) << "a stack handle is not a call";
        EXPECT_EQ(op.run(other.handle, live, now), KELVOR_STATUS_INVALID_HANDLE) << last_error();
        EXPECT_TRUE(sent().empty());
    }
    EXPECT_EQ(state_of(live), KELVOR_CALL_STATE_INCOMING);
    // The handle of a call that arrives next names that call, not the ended one.
    const std::uint64_t next = incoming("stale-next");
    ASSERT_NE(next, 0u);
    EXPECT_NE(next, call);
    EXPECT_EQ(state_of(call), 100u + KELVOR_STATUS_STALE_HANDLE);
    EXPECT_EQ(state_of(next), KELVOR_CALL_STATE_INCOMING);
}

TEST_F(FfiCall, OperationsTakingAClockRefuseOneThatWentBackwards) {
    const std::uint64_t call = incoming("clock");
    ASSERT_NE(call, 0u);
    now += 1000;
    ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        const std::uint32_t status = op.run(h(), call, now - 500);
        const std::string name = op.name;
        if (name == "state" || name == "hold_state" || name == "set_headers" || name == "set_focus" ||
            name == "conference_uri" || name == "identity_count") {
            EXPECT_NE(status, KELVOR_STATUS_CLOCK_BEHIND);
        } else {
            EXPECT_EQ(status, KELVOR_STATUS_CLOCK_BEHIND) << last_error();
        }
    }
    EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_INCOMING) << "no operation acted";
    EXPECT_TRUE(sent().empty());
}

TEST_F(FfiCall, HangingUpAnIncomingCallRefusesItBusyAndEndsIt) {
    const std::uint64_t call = incoming("busy");
    ASSERT_NE(call, 0u);
    ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_FALSE(sent_one("SIP/2.0 486 ").empty());
    const Seen* ended = last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->call, call);
    // The user hung up; the 486 is only how an unanswered call is let go.
    EXPECT_EQ(ended->payload.call.end_reason, KELVOR_CALL_END_REASON_LOCAL_HANGUP);
    EXPECT_EQ(state_of(call), 100u + KELVOR_STATUS_STALE_HANDLE);
}

// An offer that shares no codec with the stack can never be answered: the stack refuses it
// 488 as it arrives, the host never hears of an incoming call, and the call ends as
// refused. An offer with one codec in common, or none at all, is shown as usual.
TEST_F(FfiCall, AnOfferWithNoCommonCodecIsRefused488BeforeItIsShown) {
    const std::string ilbc =
        "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 97 101\r\na=rtpmap:97 iLBC/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
        "a=sendrecv\r\n";
    const std::string ilbc_and_pcmu =
        "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 97 0\r\na=rtpmap:97 iLBC/8000\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
    struct Row {
        const char* label;
        std::string body;
        bool refused;
    } const rows[] = {
        {"iLBC alone", ilbc, true},
        {"iLBC and PCMU", ilbc_and_pcmu, false},
        {"no offer", "", false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        config.events.seen.clear();
        const std::string source = "127.0.2." + std::to_string(++n) + ":5070";
        ASSERT_EQ(hand_in(h(), invite_with("codec" + std::to_string(n), row.body), source, now), KELVOR_STATUS_OK)
            << last_error();
        std::vector<std::string> wire = sent();
        std::vector<std::string> finals;
        for (const std::string& m : wire) {
            if (m.starts_with("SIP/2.0 ") && !m.starts_with("SIP/2.0 1")) finals.push_back(m.substr(0, 12));
        }
        const Seen* incoming_call = last(KELVOR_EVENT_KIND_INCOMING_CALL);
        const Seen* ended = last(KELVOR_EVENT_KIND_CALL_ENDED);
        if (row.refused) {
            EXPECT_EQ(finals, std::vector<std::string>{"SIP/2.0 488 "});
            EXPECT_EQ(incoming_call, nullptr) << "a call that cannot be answered is never shown";
            ASSERT_NE(ended, nullptr);
            EXPECT_EQ(ended->payload.call.end_reason, KELVOR_CALL_END_REASON_REFUSED);
            EXPECT_EQ(ended->payload.call.status_code, 488u);
            EXPECT_EQ(state_of(ended->call), 100u + KELVOR_STATUS_STALE_HANDLE);
        } else {
            EXPECT_TRUE(finals.empty()) << finals.front();
            ASSERT_NE(incoming_call, nullptr);
            EXPECT_EQ(ended, nullptr);
            EXPECT_EQ(state_of(incoming_call->call), KELVOR_CALL_STATE_INCOMING);
            ASSERT_EQ(kelvor_call_hangup(h(), incoming_call->call, now), KELVOR_STATUS_OK) << last_error();
            sent();
        }
    }
}

// An answer whose codecs share nothing with the offer cannot be written: the stack refuses
// the call 488 by itself, and the call ends as refused, not as a hang-up.
TEST_F(FfiCall, AnAnswerWithNoCommonCodecRefusesTheCall488) {
    const std::uint64_t call = incoming("no-common");
    ASSERT_NE(call, 0u);
    const std::string media = "127.0.0.1:42000";
    const std::string codecs = "PCMA";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.media_address = media.data();
    c.media_address_len = media.size();
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    EXPECT_NE(kelvor_call_answer_with(h(), call, &c, now), KELVOR_STATUS_OK);
    EXPECT_FALSE(sent_one("SIP/2.0 488 ").empty());
    const Seen* ended = last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->call, call);
    EXPECT_EQ(ended->payload.call.end_reason, KELVOR_CALL_END_REASON_REFUSED);
    EXPECT_EQ(ended->payload.call.status_code, 488u);
    EXPECT_EQ(state_of(call), 100u + KELVOR_STATUS_STALE_HANDLE);
}

TEST_F(FfiCall, AStackDescribedAnswerWritesTheDescriptionAndKeepsTheFarEndsChanges) {
    const std::uint64_t call = incoming("media");
    ASSERT_NE(call, 0u);
    const std::string media = "127.0.0.1:42000";
    ASSERT_EQ(kelvor_call_answer_media(h(), call, media.data(), media.size(), now), KELVOR_STATUS_OK) << last_error();
    const std::string ok = sent_one("SIP/2.0 200 ");
    ASSERT_FALSE(ok.empty());
    const std::string answer = body_of(ok);
    EXPECT_NE(answer.find("m=audio 42000 RTP/AVP 0"), std::string::npos) << answer;
    EXPECT_NE(answer.find("c=IN IP4 127.0.0.1"), std::string::npos) << answer;

    EXPECT_EQ(kelvor_call_accept_session(h(), call, bytes_of(kAnswer), kAnswer.size(), now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(),
              "this stack writes the descriptions for this call and has already answered the change the far end "
              "offered");
    EXPECT_EQ(kelvor_call_reject_session(h(), call, 488, now), KELVOR_STATUS_WRONG_STATE);
}

// An incoming call with no account of its own answers under the stack's SRTP policy: a
// config asking for less is refused and nothing is sent.
TEST_F(FfiCall, AStackDescribedAnswerNeverAsksForLessSrtpThanTheStackRequires) {
    stack.reset();
    config.c.srtp = KELVOR_SRTP_REQUIRED;
    SetUp();
    static const std::string media = "127.0.0.1:42000";
    const std::string secured =
        "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzcyBpcwo=\r\n";
    const std::uint64_t call = incoming("floor", secured);
    ASSERT_NE(call, 0u);
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.media_address = media.data();
    c.media_address_len = media.size();
    c.srtp = KELVOR_SRTP_OFFERED;
    EXPECT_EQ(kelvor_call_answer_with(h(), call, &c, now), KELVOR_STATUS_SECURITY_POLICY);
    EXPECT_EQ(last_error(),
              "this call asked for Offered, and its stack requires SRTP (Required): a call may ask for more than its "
              "stack and never for less");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_INCOMING);
    c.srtp = KELVOR_SRTP_REQUIRED;
    EXPECT_EQ(kelvor_call_answer_with(h(), call, &c, now), KELVOR_STATUS_OK) << last_error();
    const std::string ok = sent_one("SIP/2.0 200 ");
    EXPECT_NE(body_of(ok).find("RTP/SAVP"), std::string::npos) << ok;
}

// A focus answers with isfocus on its Contact, and only once it asked to be one.
TEST_F(FfiCall, AFocusMarksTheContactOfWhatItSendsFromThen) {
    static const std::string media = "127.0.0.1:42000";
    const std::uint64_t call = incoming("focus");
    ASSERT_NE(call, 0u);
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.media_address = media.data();
    c.media_address_len = media.size();
    ASSERT_EQ(kelvor_call_ring_media(h(), call, &c, now), KELVOR_STATUS_OK) << last_error();
    const std::string plain = sent_one("SIP/2.0 183 ");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(field_of(plain, "Contact").find(";isfocus"), std::string::npos) << plain;
    c.focus = 1;
    ASSERT_EQ(kelvor_call_answer_with(h(), call, &c, now), KELVOR_STATUS_OK) << last_error();
    const std::string ok = sent_one("SIP/2.0 200 ");
    EXPECT_NE(field_of(ok, "Contact").find(";isfocus"), std::string::npos) << ok;
}

// The config record as `kelvor_call_answer_with` and `kelvor_call_ring_media` read it.
struct ConfigRow {
    const char* label;
    std::function<void(kelvor_call_config_t&)> change;
    std::uint32_t status;
    std::string sentence;  // its beginning
};

TEST_F(FfiCall, ACallConfigForAnExistingCallTakesOnlyMediaChoices) {
    static const std::string media = "127.0.0.1:42000";
    static const std::string target = "sip:a@example.com";
    static const std::string named = "example.com:42000";
    static const std::string v6 = "[::1]:42000";
    static const std::string codecs_unknown = "PCMU,speex";
    static const std::string codecs_twice = "PCMU,pcmu";
    const std::vector<ConfigRow> rows{
        {"151 bytes", [](auto& c) { c.size = 151; }, 4, "kelvor_call_config says it is 151 bytes and this build needs at least 152"},
        {"65537 bytes", [](auto& c) { c.size = 65537; }, 4,
         "kelvor_call_config says it is 65537 bytes, which is not a size any version of it has"},
        {"target set, before media_address", [](auto& c) {
             c.target = target.data();
             c.target_len = target.size();
             c.media_address_len = 0;
         }, 1, "target is not read here: the call already exists, and only media_address, srtp, codecs, ice, "
               "text_address, feedback and focus apply to one"},
        {"headers set", [](auto& c) { c.headers_len = 1; }, 1, "headers is not read here"},
        {"transport set", [](auto& c) { c.transport = 1; }, 1, "transport is not read here"},
        {"keep_all_forks set", [](auto& c) { c.keep_all_forks = 1; }, 1, "keep_all_forks is not read here"},
        {"no media_address", [](auto& c) { c.media_address_len = 0; }, 1, "media_address is required and was not given"},
        {"a host name", [](auto& c) {
             c.media_address = named.data();
             c.media_address_len = named.size();
         }, 1, "media_address is \"example.com:42000\", which is not an address and a port"},
        {"srtp 8", [](auto& c) { c.srtp = 8; }, 1, "srtp is 8, and srtp is 0 to leave it unspecified"},
        {"ice 5", [](auto& c) { c.ice = 5; }, 1, "ice is 5, and ice is 0 to leave it unspecified"},
        {"ice_trickle 4", [](auto& c) { c.ice_trickle = 4; }, 1, "ice_trickle is 4, and ice_trickle is 0"},
        {"feedback 3", [](auto& c) { c.feedback = 3; }, 1, "feedback is 3, and a setting is 0 for the default"},
        {"unknown codec", [](auto& c) {
             c.codecs = codecs_unknown.data();
             c.codecs_len = codecs_unknown.size();
         }, 11, ""},
        {"codec twice", [](auto& c) {
             c.codecs = codecs_twice.data();
             c.codecs_len = codecs_twice.size();
         }, 1, "codecs names pcmu twice"},
        {"text_address unparsable", [](auto& c) {
             c.text_address = named.data();
             c.text_address_len = named.size();
         }, 1, "text_address is \"example.com:42000\", which is not an address and a port"},
        {"focus 2", [](auto& c) { c.focus = 2; }, 1, "focus is 2, and it is 0 or 1"},
        {"IPv6 in brackets", [](auto& c) {
             c.media_address = v6.data();
             c.media_address_len = v6.size();
         }, 0, ""},
        {"follow_redirects is not read", [](auto& c) { c.follow_redirects = 1; }, 0, ""},
        {"152 bytes", [](auto& c) { c.size = 152; c.ice_trickle = 9; }, 0, ""},
    };
    int n = 0;
    for (const ConfigRow& row : rows) {
        SCOPED_TRACE(row.label);
        const std::uint64_t call = incoming("config" + std::to_string(n++));
        ASSERT_NE(call, 0u);
        kelvor_call_config_t config{};
        config.size = sizeof config;
        config.media_address = media.data();
        config.media_address_len = media.size();
        row.change(config);
        EXPECT_EQ(kelvor_call_ring_media(h(), call, &config, now), row.status) << last_error();
        const std::string sentence = last_error();
        if (row.status != KELVOR_STATUS_OK) {
            EXPECT_TRUE(sentence.starts_with(row.sentence)) << sentence;
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_INCOMING);
        } else {
            EXPECT_FALSE(sent_one("SIP/2.0 183 ").empty());
        }
        ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
        sent();
    }

    // Bytes past the record this build knows: zero is accepted, anything else refused.
    struct Longer {
        kelvor_call_config_t config{};
        unsigned char tail[32]{};
    } longer;
    longer.config.size = sizeof longer;
    longer.config.media_address = media.data();
    longer.config.media_address_len = media.size();
    const std::uint64_t call = incoming("config-long");
    longer.tail[31] = 1;
    EXPECT_EQ(kelvor_call_answer_with(h(), call, &longer.config, now), KELVOR_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(last_error(), "kelvor_call_config carries 32 bytes this build does not know, and they are not zero, so "
                            "something was set that nothing here reads");
    longer.tail[31] = 0;
    EXPECT_EQ(kelvor_call_answer_with(h(), call, &longer.config, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_FALSE(sent_one("SIP/2.0 200 ").empty());
}


// A stack at 127.0.0.1:5060 with alice's account, whose requests go to 127.0.0.1:5070.
class FfiPlace : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void start() {
        stack = std::make_unique<Stack>(config);
        ASSERT_NE(stack->handle, 0u) << last_error();
        ASSERT_EQ(kelvor_account_add(h(), account.get(), &alice), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
        drain();
    }
    std::uint64_t h() const { return stack->handle; }
    // Everything the stack sends now, after a poll, with where each goes.
    std::vector<Taken> taken() {
        EXPECT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
        std::vector<Taken> out;
        for (int i = 0; i < 64; ++i) {
            Taken t = take_transmit(h());
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            out.push_back(std::move(t));
        }
        return out;
    }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (Taken& t : taken()) out.push_back(std::move(t.bytes));
        return out;
    }
    std::vector<std::string> invites() {
        std::vector<std::string> out;
        for (std::string& m : drain()) {
            if (m.starts_with("INVITE ")) out.push_back(std::move(m));
        }
        return out;
    }
    // A record for an application-described call to bob.
    kelvor_call_config_t record() {
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.target = target.data();
        c.target_len = target.size();
        c.sdp = bytes_of(kAnswer);
        c.sdp_len = kAnswer.size();
        return c;
    }
    std::uint32_t state_of(std::uint64_t call) {
        std::uint32_t state = 99;
        const std::uint32_t status = kelvor_call_state(h(), call, &state);
        return status == KELVOR_STATUS_OK ? state : 100 + status;
    }

    Config config;
    AccountRecord account;
    std::unique_ptr<Stack> stack;
    std::uint64_t alice = 0;
    std::uint64_t now = 1;
    std::string target = "sip:bob@127.0.0.1:5070";
};

struct PlaceRow {
    const char* label;
    std::function<void(kelvor_call_config_t&)> change;
    std::uint32_t status;
    std::string sentence;  // its beginning
};

TEST_F(FfiPlace, EachBadFieldIsRefusedWithItsSentenceAndNothingIsSent) {
    static const std::string media = "127.0.0.1:42000";
    static const std::string named = "example.com:42000";
    static const std::string v6 = "[::1]:42000";
    static const std::string not_uri = "bob at home";
    static const std::string unknown_codec = "PCMU,speex";
    static const std::string destination = "127.0.0.1:5070";
    static const std::string user_agent = "Other/1";
    static const kelvor_header_t ua_header{"User-Agent", 10, user_agent.data(), user_agent.size()};
    const std::vector<PlaceRow> rows{
        {"151 bytes", [](auto& c) { c.size = 151; }, 4,
         "kelvor_call_config says it is 151 bytes and this build needs at least 152"},
        {"sdp and media_address", [](auto& c) {
             c.media_address = media.data();
             c.media_address_len = media.size();
         }, 1, "media_address and sdp are both set, and a call has one description of its session"},
        {"neither, after the target", [](auto& c) { c.sdp_len = 0; }, 1,
         "a call placed from here carries an offer, because the answer to one that does not has to be written "
         "into the ACK."},
        {"no target", [](auto& c) { c.target_len = 0; c.sdp_len = 0; }, 1, "target is required and was not given"},
        {"target not a URI", [](auto& c) {
             c.target = not_uri.data();
             c.target_len = not_uri.size();
         }, 1, "target is \"bob at home\", which is not a URI: "},
        {"media_address a host name", [](auto& c) {
             c.sdp_len = 0;
             c.media_address = named.data();
             c.media_address_len = named.size();
         }, 1, "media_address is \"example.com:42000\", which is not an address and a port"},
        {"text_address without media_address", [](auto& c) {
             c.text_address = media.data();
             c.text_address_len = media.size();
         }, 1, "text_address is set without media_address"},
        {"unknown codec on an application-described call", [](auto& c) {
             c.codecs = unknown_codec.data();
             c.codecs_len = unknown_codec.size();
         }, 11, ""},
        {"transport without destination", [](auto& c) { c.transport = 1; }, 1,
         "transport is read together with destination"},
        {"destination a host name", [](auto& c) {
             c.destination = named.data();
             c.destination_len = named.size();
         }, 1, "destination is \"example.com:42000\", which is not an address and a port"},
        {"destination on an unbound transport", [](auto& c) {
             c.destination = destination.data();
             c.destination_len = destination.size();
             c.transport = 3;
         }, 1, "transport 3 is not one this stack has"},
        {"focus 2", [](auto& c) { c.focus = 2; }, 1, "focus is 2, and it is 0 or 1"},
        {"follow_redirects 2", [](auto& c) { c.follow_redirects = 2; }, 1, "follow_redirects is 2, and it is 0 or 1"},
        {"a second User-Agent", [](auto& c) {
             c.headers = &ua_header;
             c.headers_len = 1;
         }, 1, ""},
        {"stale account", [](auto&) {}, 3, ""},
    };
    static const std::string product = "Talvane/1";
    config.c.user_agent = product.data();
    config.c.user_agent_len = product.size();
    for (const PlaceRow& row : rows) {
        SCOPED_TRACE(row.label);
        stack.reset();
        start();
        if (std::string(row.label) == "stale account") {
            ASSERT_EQ(kelvor_account_remove(h(), alice), KELVOR_STATUS_OK) << last_error();
            drain();
        }
        kelvor_call_config_t c = record();
        row.change(c);
        std::uint64_t call = 77;
        EXPECT_EQ(kelvor_call_place(h(), alice, &c, &call, now), row.status) << last_error();
        const std::string sentence = last_error();
        EXPECT_TRUE(sentence.starts_with(row.sentence)) << sentence;
        EXPECT_EQ(call, 77u) << "nothing is written on a refusal";
        EXPECT_TRUE(invites().empty());
    }
}

TEST_F(FfiPlace, AnApplicationDescribedCallSendsItsOfferWithTheStacksUserAgentFirst) {
    static const std::string product = "Talvane/1";
    config.c.user_agent = product.data();
    config.c.user_agent_len = product.size();
    stack.reset();
    start();
    static const std::string subject = "hello";
    const kelvor_header_t fields[] = {{"Subject", 7, subject.data(), subject.size()}};
    kelvor_call_config_t c = record();
    c.headers = fields;
    c.headers_len = 1;
    c.focus = 1;
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(h(), alice, &c, &call, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_NE(call, 0u);
    EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_CALLING);
    const std::vector<std::string> sent = invites();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& invite = sent.front();
    EXPECT_TRUE(invite.starts_with("INVITE sip:bob@127.0.0.1:5070 SIP/2.0\r\n")) << invite;
    EXPECT_EQ(body_of(invite), kAnswer);
    EXPECT_EQ(field_of(invite, "User-Agent"), "Talvane/1");
    EXPECT_EQ(field_of(invite, "Subject"), "hello");
    EXPECT_LT(invite.find("\r\nUser-Agent:"), invite.find("\r\nSubject:"));
    EXPECT_NE(field_of(invite, "Contact").find(";isfocus"), std::string::npos) << invite;

    // The far end refuses: the end carries its status and the handle goes stale.
    ASSERT_EQ(hand_in(h(), answer(invite, "486 Busy Here"), "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
    config.events.seen.clear();
    drain();
    const Seen* ended = nullptr;
    for (const Seen& s : config.events.seen) {
        if (s.kind == KELVOR_EVENT_KIND_CALL_ENDED) ended = &s;
    }
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->call, call);
    EXPECT_EQ(ended->payload.call.status_code, 486u);
    EXPECT_EQ(ended->payload.call.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_REFUSED));
    EXPECT_EQ(state_of(call), 100u + KELVOR_STATUS_STALE_HANDLE);
}

struct FloorRow {
    std::uint32_t stack;
    std::uint32_t account;
    std::uint32_t call;
    std::uint32_t status;
    std::string sentence;
};

TEST_F(FfiPlace, TheSrtpFloorIsTheAccountsPolicyElseTheStacks) {
    const std::vector<FloorRow> rows{
        {0, KELVOR_SRTP_REQUIRED, KELVOR_SRTP_OFFERED, 18,
         "this call asked for Offered, and its account requires SRTP (Required): a call may ask for more than its "
         "account and never for less"},
        {0, KELVOR_SRTP_REQUIRED, KELVOR_SRTP_DTLS_SRTP_REQUIRED, 0, ""},
        {0, KELVOR_SRTP_DTLS_SRTP_REQUIRED, KELVOR_SRTP_REQUIRED, 18,
         "this call asked for Required, and its account requires SRTP (DtlsRequired)"},
        {0, KELVOR_SRTP_DTLS_SRTP_OR_SDES, KELVOR_SRTP_NOT_OFFERED, 18, "this call asked for NotOffered"},
        {0, KELVOR_SRTP_OFFERED, KELVOR_SRTP_NOT_OFFERED, 0, ""},
        {0, KELVOR_SRTP_REQUIRED, KELVOR_SRTP_UNSPECIFIED, 0, ""},
        // An account that says nothing leaves the stack's policy as the floor.
        {KELVOR_SRTP_REQUIRED, 0, KELVOR_SRTP_OFFERED, 18,
         "this call asked for Offered, and its stack requires SRTP (Required): a call may ask for more than its "
         "stack and never for less"},
        {KELVOR_SRTP_REQUIRED, 0, KELVOR_SRTP_REQUIRED, 0, ""},
    };
    static const std::string media = "127.0.0.1:42000";
    for (const FloorRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.stack) + "/" + std::to_string(row.account) + "/" + std::to_string(row.call));
        stack.reset();
        config.c.srtp = row.stack;
        account.c.srtp = row.account;
        start();
        kelvor_call_config_t c = record();
        c.sdp_len = 0;
        c.media_address = media.data();
        c.media_address_len = media.size();
        c.srtp = row.call;
        std::uint64_t call = 0;
        EXPECT_EQ(kelvor_call_place(h(), alice, &c, &call, now), row.status) << last_error();
        const std::string sentence = last_error();
        const std::vector<std::string> sent = invites();
        if (row.status != 0) {
            EXPECT_TRUE(sentence.starts_with(row.sentence)) << sentence;
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_NE(body_of(sent.front()).find("m=audio 42000 "), std::string::npos) << sent.front();
        }
    }
}

TEST_F(FfiPlace, AMediaPortOutsideTheRtpRangeIsRefused) {
    stack.reset();
    config.c.rtp_port_min = 40000;
    config.c.rtp_port_max = 40100;
    start();
    const std::vector<std::pair<std::uint16_t, std::uint32_t>> rows{
        {40001, 1}, {40100, 1}, {39998, 1}, {40000, 0}, {40098, 0}};
    for (const auto& [port, status] : rows) {
        SCOPED_TRACE(port);
        const std::string media = "127.0.0.1:" + std::to_string(port);
        kelvor_call_config_t c = record();
        c.sdp_len = 0;
        c.media_address = media.data();
        c.media_address_len = media.size();
        std::uint64_t call = 0;
        EXPECT_EQ(kelvor_call_place(h(), alice, &c, &call, now), status) << last_error();
        if (status != 0) {
            EXPECT_EQ(last_error(), "the media address's port is " + std::to_string(port) +
                                        ", and this stack's RTP range 40000..40100 hands out only even ports with "
                                        "the odd port above them inside it; kelvor_stack_rtp_port_reserve gives one");
        }
        EXPECT_EQ(invites().size(), status == 0 ? 1u : 0u);
    }
}

TEST_F(FfiPlace, AStackAtItsCallLimitRefusesThePlacementAndSendsNoInvite) {
    stack.reset();
    config.c.max_dialogs = 1;
    start();
    kelvor_call_config_t c = record();
    std::uint64_t first = 0;
    ASSERT_EQ(kelvor_call_place(h(), alice, &c, &first, now), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(invites().size(), 1u);
    std::uint64_t second = 77;
    EXPECT_EQ(kelvor_call_place(h(), alice, &c, &second, now), KELVOR_STATUS_LIMIT_REACHED) << last_error();
    EXPECT_EQ(second, 77u);
    EXPECT_TRUE(invites().empty()) << "a refused placement leaves nothing on the wire";
    EXPECT_EQ(state_of(first), KELVOR_CALL_STATE_CALLING);
}


// The far end's 2xx to a placed call, from `from`, with its Contact, the Record-Route
// fields given and the far end's description.
std::string far_ok(const std::string& invite, const std::string& contact, const std::string& routes,
                   const std::string& sdp) {
    std::string to = field_of(invite, "To") + ";tag=far";
    return "SIP/2.0 200 OK\r\n"
           "Via: " + field_of(invite, "Via") + "\r\n"
           "From: " + field_of(invite, "From") + "\r\n"
           "To: " + to + "\r\n"
           "Call-ID: " + field_of(invite, "Call-ID") + "\r\n"
           "CSeq: " + field_of(invite, "CSeq") + "\r\n" + routes +
           "Contact: <" + contact + ">\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// A far end reached without a proxy answers from an address of its own: its ACK, every
// copy of it and the call's BYE go where its Contact says, an address as much as a name;
// a Record-Route keeps them on the route instead. A hop that asks for TCP is reached over
// a stream only, never over the UDP the INVITE took: its requests wait for the host's
// answer and the stream it opens.
TEST_F(FfiPlace, TheAckAndByeOfAnAnsweredCallGoWhereTheAnswerSends) {
    struct Row {
        const char* label;
        std::string contact;
        std::string routes;
        std::string resolves;  // what the host answers; empty: nothing is waited for
        std::string to;
        std::uint32_t stream = 0;  // the protocol of the stream the host opens as it answers; 0: none
    };
    const Row rows[] = {
        {"another port", "sip:x@127.0.0.1:34561", "", "", "127.0.0.1:34561"},
        {"another address, no port", "sip:x@127.0.0.2", "", "", "127.0.0.2:5060"},
        {"the INVITE's own hop", "sip:x@127.0.0.1:5070", "", "", "127.0.0.1:5070"},
        {"through the proxy that recorded its route", "sip:x@127.0.0.1:34561",
         "Record-Route: <sip:127.0.0.1:5070;lr>\r\n", "", "127.0.0.1:5070"},
        {"a route elsewhere", "sip:x@127.0.0.1:5070", "Record-Route: <sip:127.0.0.3:5090;lr>\r\n", "",
         "127.0.0.3:5090"},
        {"a name", "sip:x@far.example.test:34561", "", "127.0.0.1:34561", "127.0.0.1:34561"},
        {"an address over TCP", "sip:x@127.0.0.1:34561;transport=tcp", "", "127.0.0.1:34561", "127.0.0.1:34561",
         KELVOR_TRANSPORT_TCP},
        {"the INVITE's own hop over TCP", "sip:x@127.0.0.1:5070;transport=TCP", "", "127.0.0.1:5070",
         "127.0.0.1:5070", KELVOR_TRANSPORT_TCP},
        {"a name over TCP", "sip:x@far.example.test:34561;transport=tcp", "", "127.0.0.1:34561", "127.0.0.1:34561",
         KELVOR_TRANSPORT_TCP},
        {"a route over TCP", "sip:x@127.0.0.1:5070", "Record-Route: <sip:127.0.0.3:5090;lr;transport=tcp>\r\n",
         "127.0.0.3:5090", "127.0.0.3:5090", KELVOR_TRANSPORT_TCP},
    };
    std::uint64_t resolve_dialog = 0;
    config.events.during = [&](const kelvor_event_t& e) {
        if (e.kind == KELVOR_EVENT_KIND_RESOLVE_NEEDED) resolve_dialog = e.payload.resolve.dialog;
    };
    const std::uint32_t stream_id = 7;
    const std::string stream_local = "127.0.0.1:40001";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        resolve_dialog = 0;
        kelvor_call_config_t c = record();
        std::uint64_t call = 0;
        ASSERT_EQ(kelvor_call_place(h(), alice, &c, &call, now), KELVOR_STATUS_OK) << last_error();
        const std::vector<std::string> sent = invites();
        ASSERT_EQ(sent.size(), 1u);
        const std::string ok = far_ok(sent.front(), row.contact, row.routes, kOffer);
        ASSERT_EQ(hand_in(h(), ok, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        std::vector<Taken> out = taken();
        if (!row.resolves.empty()) {
            EXPECT_TRUE(out.empty()) << "sent before the hop was located: " << out.front().bytes;
            ASSERT_NE(resolve_dialog, 0u);
            ASSERT_EQ(kelvor_stack_resolved(h(), resolve_dialog, row.resolves.data(), row.resolves.size(), row.stream),
                      KELVOR_STATUS_OK)
                << last_error();
            out = taken();
        }
        if (row.stream != 0) {
            // The copy of the 2xx that comes before the stream is up is answered when it is.
            ASSERT_EQ(hand_in(h(), ok, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
            for (Taken& t : taken()) out.push_back(std::move(t));
            EXPECT_TRUE(out.empty()) << "sent before the stream was there: " << out.front().bytes;
            ASSERT_EQ(kelvor_stack_transport_bind(h(), stream_id, row.stream, stream_local.data(), stream_local.size(),
                                                  row.to.data(), row.to.size(), now, nullptr),
                      KELVOR_STATUS_OK)
                << last_error();
            out = taken();
        }
        // The 2xx again, as a far end that missed the ACK resends it: the same ACK answers it.
        ASSERT_EQ(hand_in(h(), ok, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        for (Taken& t : taken()) out.push_back(std::move(t));
        ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
        for (Taken& t : taken()) out.push_back(std::move(t));

        std::vector<std::string> acks, byes;
        for (const Taken& t : out) {
            if (t.bytes.starts_with("ACK ")) acks.push_back(t.destination);
            else if (t.bytes.starts_with("BYE ")) byes.push_back(t.destination);
            else ADD_FAILURE() << "unexpected: " << t.bytes;
            EXPECT_TRUE(t.bytes.starts_with(t.bytes.substr(0, 4) + row.contact + " SIP/2.0\r\n")) << t.bytes;
            EXPECT_EQ(t.protocol, row.stream != 0 ? row.stream : std::uint32_t{KELVOR_TRANSPORT_UDP}) << t.bytes;
            if (row.stream != 0) {
                EXPECT_EQ(t.transport, stream_id) << t.bytes;
            }
        }
        EXPECT_EQ(acks, std::vector<std::string>(2, row.to));
        EXPECT_EQ(byes, std::vector<std::string>{row.to});
        if (row.stream != 0) {
            ASSERT_EQ(kelvor_stack_stream_closed(h(), stream_id, now), KELVOR_STATUS_OK) << last_error();
            drain();
        }
    }
}

// An answer whose next hop asks for TLS, to a stack whose INVITE went over UDP: no ACK or
// BYE of the call ever leaves in clear, neither before the host answers nor after; with no
// stream verified for the hop the call ends once the wait for one is over.
TEST_F(FfiPlace, ARequestToATlsHopNeverLeavesOverUdp) {
    const std::string rows[] = {"sips:x@127.0.0.1:34561", "sip:x@127.0.0.1:34561;transport=tls",
                                "sips:x@far.example.test:34561"};
    std::uint64_t resolve_dialog = 0;
    std::uint32_t asked_protocol = 0;
    std::uint32_t end_reason = 0;
    config.events.during = [&](const kelvor_event_t& e) {
        if (e.kind == KELVOR_EVENT_KIND_RESOLVE_NEEDED) {
            resolve_dialog = e.payload.resolve.dialog;
            asked_protocol = e.payload.resolve.protocol;
        }
        if (e.kind == KELVOR_EVENT_KIND_CALL_ENDED) end_reason = e.payload.call.end_reason;
    };
    const std::string to = "127.0.0.1:34561";
    const std::string local = "127.0.0.1:40002";
    for (const std::string& contact : rows) {
        SCOPED_TRACE(contact);
        resolve_dialog = 0;
        end_reason = 0;
        kelvor_call_config_t c = record();
        std::uint64_t call = 0;
        ASSERT_EQ(kelvor_call_place(h(), alice, &c, &call, now), KELVOR_STATUS_OK) << last_error();
        const std::vector<std::string> sent = invites();
        ASSERT_EQ(sent.size(), 1u);
        const std::string ok = far_ok(sent.front(), contact, "", kOffer);
        ASSERT_EQ(hand_in(h(), ok, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        std::vector<Taken> out = taken();
        ASSERT_NE(resolve_dialog, 0u);
        EXPECT_EQ(asked_protocol, std::uint32_t{KELVOR_TRANSPORT_TLS});
        ASSERT_EQ(kelvor_stack_resolved(h(), resolve_dialog, to.data(), to.size(), KELVOR_TRANSPORT_TLS),
                  KELVOR_STATUS_OK)
            << last_error();
        for (Taken& t : taken()) out.push_back(std::move(t));
        ASSERT_EQ(kelvor_stack_transport_bind(h(), 8, KELVOR_TRANSPORT_TLS, local.data(), local.size(), to.data(),
                                              to.size(), now, nullptr),
                  KELVOR_STATUS_OK)
            << last_error();
        ASSERT_EQ(hand_in(h(), ok, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        for (Taken& t : taken()) out.push_back(std::move(t));
        (void)kelvor_call_hangup(h(), call, now);
        for (Taken& t : taken()) out.push_back(std::move(t));
        now += 33000;
        for (Taken& t : taken()) out.push_back(std::move(t));
        for (const Taken& t : out)
            EXPECT_NE(t.protocol, std::uint32_t{KELVOR_TRANSPORT_UDP}) << "in clear to " << t.destination << ": "
                                                                       << t.bytes;
        EXPECT_NE(end_reason, 0u);
        ASSERT_EQ(kelvor_stack_stream_closed(h(), 8, now), KELVOR_STATUS_OK) << last_error();
        drain();
    }
}

// An answer whose next hop is an IPv6 address, reached from this IPv4-only stack: nothing
// can carry its ACK or a BYE, so nothing is sent, least of all to the INVITE's hop, and the
// call ends as soon as the host has answered instead of waiting out the far end's resends.
TEST_F(FfiPlace, AnAnswerWhoseNextHopNoTransportReachesEndsTheCallAtOnce) {
    struct Row {
        const char* label;
        std::string contact;
        std::string routes;
        std::string resolves;  // the host's answer
    };
    const Row rows[] = {
        {"an IPv6 Contact", "sip:x@[::1]:34561", "", "[::1]:34561"},
        {"an IPv6 route", "sip:x@127.0.0.1:34561", "Record-Route: <sip:[::1]:5090;lr>\r\n", "[::1]:5090"},
    };
    std::uint64_t resolve_dialog = 0;
    std::uint32_t end_reason = 0;
    config.events.during = [&](const kelvor_event_t& e) {
        if (e.kind == KELVOR_EVENT_KIND_RESOLVE_NEEDED) resolve_dialog = e.payload.resolve.dialog;
        if (e.kind == KELVOR_EVENT_KIND_CALL_ENDED) end_reason = e.payload.call.end_reason;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        resolve_dialog = 0;
        end_reason = 0;
        kelvor_call_config_t c = record();
        std::uint64_t call = 0;
        ASSERT_EQ(kelvor_call_place(h(), alice, &c, &call, now), KELVOR_STATUS_OK) << last_error();
        const std::vector<std::string> sent = invites();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(hand_in(h(), far_ok(sent.front(), row.contact, row.routes, kOffer), "127.0.0.1:5070", now),
                  KELVOR_STATUS_OK)
            << last_error();
        std::vector<Taken> out = taken();
        ASSERT_NE(resolve_dialog, 0u);
        ASSERT_EQ(kelvor_stack_resolved(h(), resolve_dialog, row.resolves.data(), row.resolves.size(), 0),
                  KELVOR_STATUS_OK)
            << last_error();
        for (Taken& t : taken()) out.push_back(std::move(t));
        (void)kelvor_call_hangup(h(), call, now);
        for (Taken& t : taken()) out.push_back(std::move(t));
        for (const Taken& t : out) ADD_FAILURE() << "sent to " << t.destination << ": " << t.bytes;
        EXPECT_EQ(state_of(call), 100u + KELVOR_STATUS_STALE_HANDLE);
        EXPECT_EQ(end_reason, std::uint32_t{KELVOR_CALL_END_REASON_UNREACHABLE});
    }
}

// A hold and at once a hang-up: the BYE leaves while the re-INVITE waits for its answer,
// and the 2xx that answers it still gets its ACK, each copy of it, where the call went.
TEST_F(FfiPlace, TheReinvitesAnswerAfterTheHangUpIsAcknowledged) {
    kelvor_call_config_t c = record();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(h(), alice, &c, &call, now), KELVOR_STATUS_OK) << last_error();
    const std::vector<std::string> sent = invites();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(hand_in(h(), far_ok(sent.front(), "sip:x@127.0.0.1:34561", "", kOffer), "127.0.0.1:5070", now),
              KELVOR_STATUS_OK)
        << last_error();
    drain();
    ASSERT_EQ(kelvor_call_hold(h(), call, now), KELVOR_STATUS_OK) << last_error();
    const std::vector<std::string> reinvites = invites();
    ASSERT_EQ(reinvites.size(), 1u);
    ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
    std::vector<std::string> byes;
    for (const Taken& t : taken()) byes.push_back(t.bytes.substr(0, t.bytes.find(' ')));
    EXPECT_EQ(byes, std::vector<std::string>{"BYE"});

    const std::string& reinvite = reinvites.front();
    const std::string cseq = field_of(reinvite, "CSeq");
    const std::string ok = "SIP/2.0 200 OK\r\n"
                           "Via: " + field_of(reinvite, "Via") + "\r\n"
                           "From: " + field_of(reinvite, "From") + "\r\n"
                           "To: " + field_of(reinvite, "To") + "\r\n"
                           "Call-ID: " + field_of(reinvite, "Call-ID") + "\r\n"
                           "CSeq: " + cseq + "\r\n"
                           "Contact: <sip:x@127.0.0.1:34561>\r\n"
                           "Content-Type: application/sdp\r\n"
                           "Content-Length: " + std::to_string(kOffer.size()) + "\r\n\r\n" + kOffer;
    std::vector<Taken> out;
    for (int copy = 0; copy < 2; ++copy) {
        ASSERT_EQ(hand_in(h(), ok, "127.0.0.1:34561", now), KELVOR_STATUS_OK) << last_error();
        for (Taken& t : taken()) out.push_back(std::move(t));
    }
    ASSERT_EQ(out.size(), 2u);
    for (const Taken& t : out) {
        EXPECT_TRUE(t.bytes.starts_with("ACK sip:x@127.0.0.1:34561 SIP/2.0\r\n")) << t.bytes;
        EXPECT_EQ(field_of(t.bytes, "CSeq"), cseq.substr(0, cseq.find(' ')) + " ACK") << t.bytes;
        EXPECT_EQ(t.destination, "127.0.0.1:34561");
        EXPECT_EQ(t.protocol, std::uint32_t{KELVOR_TRANSPORT_UDP});
    }
}

// A request of the far end inside a call this end placed with `invite`, answered with far_ok.
std::string far_request(const std::string& invite, const std::string& method, std::uint32_t cseq,
                        const std::string& extra, const std::string& sdp) {
    const std::string contact = field_of(invite, "Contact");
    return method + " " + contact.substr(1, contact.find('>') - 1) + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + field_of(invite, "Call-ID") + method +
               std::to_string(cseq) + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: " + field_of(invite, "To") + ";tag=far\r\n"
           "To: " + field_of(invite, "From") + "\r\n"
           "Call-ID: " + field_of(invite, "Call-ID") + "\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
           "Contact: <sip:x@127.0.0.1:5070>\r\n" + extra +
           (sdp.empty() ? std::string() : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string far_sdp(int version, const std::string& formats) {
    std::string out = "v=0\r\no=far 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                      "t=0 0\r\nm=audio 30000 RTP/AVP " + formats + "\r\n";
    if (formats.find("0") != std::string::npos) out += "a=rtpmap:0 PCMU/8000\r\n";
    if (formats.find("8") != std::string::npos) out += "a=rtpmap:8 PCMA/8000\r\n";
    if (formats.find("101") != std::string::npos) out += "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
    return out + "a=sendrecv\r\n";
}

// The far end answered this end's offer with its own number for telephone events and later
// offers again, by re-INVITE or UPDATE (in early media too), with the media unchanged or
// changed: every answer keeps telephone events at the far end's number, so digits stay out
// of band. Each 2xx of a confirmed call states the session interval, and requires the timer
// only of a request that supports it.
TEST_F(FfiPlace, AnswersToTheFarEndsOffersKeepItsTelephoneEventsAndRequireOnlyASupportedTimer) {
    struct Row {
        const char* label;
        std::string method;
        std::string formats;  // of the far end's offer; empty: no offer
        std::string fields;
        bool requires_timer;
        bool early = false;  // the far end answered in a 183 and offers again before its 200
    };
    const Row rows[] = {
        {"re-INVITE, same media, timer not supported", "INVITE", "0 101", "", false},
        {"re-INVITE, same media, timer supported", "INVITE", "0 101", "Supported: timer\r\n", true},
        {"re-INVITE, other codec, no Supported timer", "INVITE", "8 101", "Supported: 100rel\r\n", false},
        {"re-INVITE, other codec, timer in upper case", "INVITE", "8 101", "Supported: replaces, TIMER\r\n", true},
        {"re-INVITE with Session-Expires but no timer supported", "INVITE", "0 101", "Session-Expires: 1800\r\n",
         false},
        {"UPDATE, same media", "UPDATE", "0 101", "", false},
        {"UPDATE, same media, timer required", "UPDATE", "0 101", "Require: timer\r\nSession-Expires: 900\r\n", true},
        {"UPDATE without an offer", "UPDATE", "", "", false},
        {"UPDATE without an offer, timer supported", "UPDATE", "", "Supported: timer\r\n", true},
        {"UPDATE in early media, same media", "UPDATE", "0 101", "Supported: timer\r\n", false, true},
        {"UPDATE in early media, other codec", "UPDATE", "8 101", "", false, true},
    };
    static const std::string media = "127.0.0.1:42000";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        kelvor_call_config_t c = record();
        c.sdp_len = 0;
        c.media_address = media.data();
        c.media_address_len = media.size();
        std::uint64_t call = 0;
        ASSERT_EQ(kelvor_call_place(h(), alice, &c, &call, now), KELVOR_STATUS_OK) << last_error();
        const std::vector<std::string> sent = invites();
        ASSERT_EQ(sent.size(), 1u);
        const std::string& invite = sent.front();
        std::string te;  // this end's own telephone-event number at 8000 Hz
        for (std::size_t at = body_of(invite).find("a=rtpmap:"); at != std::string::npos;
             at = body_of(invite).find("a=rtpmap:", at + 1)) {
            const std::string line = body_of(invite).substr(at, body_of(invite).find("\r\n", at) - at);
            if (line.ends_with(" telephone-event/8000")) te = line.substr(9, line.find(' ') - 9);
        }
        ASSERT_FALSE(te.empty()) << invite;
        ASSERT_NE(te, "101") << "the far end's number must differ from this end's";

        std::string answered = far_ok(invite, "sip:x@127.0.0.1:5070", "", far_sdp(1, "0 101"));
        if (row.early) answered.replace(0, answered.find("\r\n"), "SIP/2.0 183 Session Progress");
        ASSERT_EQ(hand_in(h(), answered, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(drain().size(), row.early ? 0u : 1u) << "the ACK, only for the 200";
        ASSERT_EQ(state_of(call), row.early ? KELVOR_CALL_STATE_EARLY_MEDIA : KELVOR_CALL_STATE_CONFIRMED);

        const std::string offer = row.formats.empty() ? std::string() : far_sdp(2, row.formats);
        ASSERT_EQ(hand_in(h(), far_request(invite, row.method, 2, row.fields, offer), "127.0.0.1:5070", now),
                  KELVOR_STATUS_OK)
            << last_error();
        std::string ok;
        for (const std::string& m : drain()) {
            if (m.starts_with("SIP/2.0 200 ")) ok = m;
        }
        ASSERT_FALSE(ok.empty());
        EXPECT_EQ(field_of(ok, "Require").find("timer") != std::string::npos, row.requires_timer) << ok;
        // A timer runs from the 200 on.
        EXPECT_EQ(field_of(ok, "Session-Expires").empty(), row.early) << ok;
        if (!offer.empty()) {
            const std::string answer = body_of(ok);
            EXPECT_NE(answer.find("m=audio 42000 RTP/AVP " + row.formats.substr(0, row.formats.find(' ')) + " 101\r\n"),
                      std::string::npos)
                << answer;
            EXPECT_NE(answer.find("a=rtpmap:101 telephone-event/8000\r\n"), std::string::npos) << answer;
        }
        ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
        drain();
    }
}

TEST_F(FfiPlace, HangingUpAnOutgoingCallCancelsItOnceItCanBeCancelled) {
    kelvor_call_config_t c = record();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(h(), alice, &c, &call, now), KELVOR_STATUS_OK) << last_error();
    const std::vector<std::string> sent = invites();
    ASSERT_EQ(sent.size(), 1u);
    // No provisional answer yet: the call starts ending, and its CANCEL waits for one.
    ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_TERMINATING);
    auto cancels = [&] {
        std::size_t n = 0;
        for (const std::string& m : drain()) n += m.starts_with("CANCEL ") ? 1 : 0;
        return n;
    };
    EXPECT_EQ(cancels(), 0u);
    EXPECT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << "ending an ending call does nothing more";

    ASSERT_EQ(hand_in(h(), answer(sent.front(), "180 Ringing"), "127.0.0.1:5070", now), KELVOR_STATUS_OK)
        << last_error();
    EXPECT_EQ(cancels(), 1u);
    EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_TERMINATING);
}

// ---- transfers

TEST_F(FfiCall, ABlindTransferRefersTheFarEndAndABadTargetIsRefusedFirst) {
    const std::uint64_t call = confirmed("blind");
    EXPECT_EQ(kelvor_call_transfer(h(), call, "carol", 5, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("target is \"carol\", which is not a URI: ")) << last_error();
    EXPECT_EQ(kelvor_call_transfer(h(), call, nullptr, 0, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "target is required and was not given");

    const std::string target = "sip:carol@127.0.0.1:5080";
    ASSERT_EQ(kelvor_call_transfer(h(), call, target.data(), target.size(), now), KELVOR_STATUS_OK) << last_error();
    const std::string refer = sent_one("REFER ");
    EXPECT_EQ(field_of(refer, "Refer-To"), "<" + target + ">") << refer;
}

TEST_F(FfiCall, AConsultationCallIsApplicationDescribedAndTiedToAConfirmedCall) {
    const std::string target = "sip:carol@127.0.0.1:5080";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    std::uint64_t consultation = 0;

    // A consultation whose media this stack would describe is not something this build does.
    const std::string media = "127.0.0.1:41000";
    c.media_address = media.data();
    c.media_address_len = media.size();
    EXPECT_EQ(kelvor_call_consult(h(), 1, &c, &consultation, now), KELVOR_STATUS_NOT_SUPPORTED);
    c.media_address = nullptr;
    c.media_address_len = 0;
    EXPECT_EQ(kelvor_call_consult(h(), 1, &c, nullptr, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_consultation is null");

    // A call still ringing cannot be consulted from.
    add_account();
    const std::uint64_t ringing = incoming("consult-ringing");
    ASSERT_EQ(kelvor_call_ring(h(), ringing, nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
    sent();
    c.sdp = bytes_of(kOffer);
    c.sdp_len = kOffer.size();
    EXPECT_EQ(kelvor_call_consult(h(), ringing, &c, &consultation, now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_NE(last_error().find("ringing"), std::string::npos) << last_error();

    const std::uint64_t call = confirmed("consult");
    c.sdp = nullptr;
    c.sdp_len = 0;
    EXPECT_EQ(kelvor_call_consult(h(), call, &c, &consultation, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("a call placed from here carries an offer")) << last_error();

    c.sdp = bytes_of(kOffer);
    c.sdp_len = kOffer.size();
    ASSERT_EQ(kelvor_call_consult(h(), call, &c, &consultation, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_NE(consultation, 0u);
    EXPECT_NE(consultation, call);
    EXPECT_FALSE(sent_one("INVITE " + target).empty());

    // An attended transfer to a consultation nobody answered yet, or to a call that is gone,
    // is refused and leaves the call as it was.
    EXPECT_EQ(kelvor_call_transfer_to(h(), call, consultation, now), KELVOR_STATUS_WRONG_STATE);
    const std::uint64_t gone = incoming("consult-gone");
    ASSERT_EQ(kelvor_call_reject(h(), gone, 486, now), KELVOR_STATUS_OK) << last_error();
    sent();
    EXPECT_EQ(kelvor_call_transfer_to(h(), call, gone, now), KELVOR_STATUS_STALE_HANDLE);
    EXPECT_EQ(state_of(call), KELVOR_CALL_STATE_CONFIRMED);
    EXPECT_TRUE(sent_one("REFER ").empty());
}

TEST_F(FfiCall, AWaitingReferIsRefusedOrAcceptedWithAnOfferOfTheApplications) {
    add_account();
    const std::string refer_to = "Refer-To: <sip:carol@127.0.0.1:5080>\r\n";
    const std::uint64_t refused = confirmed("refer-refused");
    in_dialog("refer-refused", "REFER", 2, refer_to);
    sent();
    ASSERT_NE(last(KELVOR_EVENT_KIND_TRANSFER_REQUESTED), nullptr);
    EXPECT_EQ(last(KELVOR_EVENT_KIND_TRANSFER_REQUESTED)->call, refused);

    struct Bad {
        std::uint32_t status;
        const char* sentence;
    };
    for (const Bad& bad : {Bad{202, "202 does not refuse anything: a refusal is 300 to 699"},
                           Bad{700, "700 is not a SIP status code"}}) {
        EXPECT_EQ(kelvor_call_reject_transfer(h(), refused, bad.status, now), KELVOR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), bad.sentence);
    }
    ASSERT_EQ(kelvor_call_reject_transfer(h(), refused, 603, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_FALSE(sent_one("SIP/2.0 603 ").empty());

    // Accepting: the record's own target and focus are refused before any stack is looked up.
    kelvor_call_config_t c{};
    c.size = sizeof c;
    std::uint64_t placed = 0;
    const std::string other = "sip:dave@127.0.0.1";
    c.target = other.data();
    c.target_len = other.size();
    EXPECT_EQ(kelvor_call_accept_transfer(0xDEAD, 1, &c, &placed, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("target is not read here")) << last_error();
    c.target = nullptr;
    c.target_len = 0;
    c.focus = 1;
    EXPECT_EQ(kelvor_call_accept_transfer(0xDEAD, 1, &c, &placed, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("focus is not read here")) << last_error();
    c.focus = 0;

    const std::uint64_t call = confirmed("refer-accepted");
    in_dialog("refer-accepted", "REFER", 2, refer_to);
    sent();
    EXPECT_EQ(kelvor_call_accept_transfer_placed(h(), call, call, now), KELVOR_STATUS_WRONG_STATE);
    c.sdp = bytes_of(kOffer);
    c.sdp_len = kOffer.size();
    c.follow_redirects = 1;  // not read here, and no refusal
    ASSERT_EQ(kelvor_call_accept_transfer(h(), call, &c, &placed, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_NE(placed, 0u);
    const std::vector<std::string> out = sent();
    bool accepted = false;
    bool invited = false;
    for (const std::string& m : out) {
        accepted = accepted || m.starts_with("SIP/2.0 202 ");
        invited = invited || m.starts_with("INVITE sip:carol@127.0.0.1:5080 ");
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(invited);
}

}  // namespace calls
}  // namespace kelvor::ffi::test
