// The timers of one call among many that linger: a session refresh, a silent far end's
// session end, a BYE owed while the connection is down and an implicit refer subscription
// each fall due at their own instant, however many other calls wait, and a deadline moved
// earlier by the far end is kept.
#include <gtest/gtest.h>

#include <set>

#include "call_harness.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kLingering = 300;
constexpr TransportProtocol kTcpProtocol{TransportProtocol::Tcp};

// An incoming call answered and acknowledged, with the far end's requests inside it.
struct Answered {
    SipRequest invite;
    CallHandle call{};
    std::string our_tag;
    std::uint32_t cseq = 1;

    SipRequest in_dialog(std::string method) { return in_dialog_of(invite, std::move(method), ++cseq, our_tag); }
};

// One agent carrying many confirmed calls whose far ends answer every session refresh,
// so their timers keep falling due all along, before and after the cases' own.
struct Crowd {
    UaHarness h{config()};
    std::uint32_t next = 0;
    std::set<std::string> lingering;  // their Call-IDs
    std::vector<std::string> kept;    // what went out for other calls, not yet looked at

    static EndpointConfig config() {
        EndpointConfig c = UaHarness::config();
        c.max_dialogs = 2 * kLingering;
        return c;
    }
    Crowd() {
        h.ua.add_account(UaHarness::account("alice", false));
        for (std::size_t i = 0; i < kLingering; ++i) {
            // Intervals a second apart: this end refreshes each call at half of its own.
            const auto interval = std::to_string(90 + i);
            auto a = answered({{"Supported", "timer"}, {"Session-Expires", interval + ";refresher=uas"}});
            lingering.insert(a.invite.call_id);
            h.now = h.now.plus(Duration{0, 1'000'000});
        }
    }

    // Answers the lingering calls' refreshes and every NOTIFY; keeps the rest.
    void pump() {
        for (bool more = true; more;) {
            more = false;
            for (const auto& t : h.sent()) {
                std::string_view b = t.payload.bytes();
                const auto id = field_of(b, "Call-ID").value_or(field_of(b, "i").value_or(""));
                if (!lingering.contains(id)) {
                    kept.emplace_back(b);
                    if (b.starts_with("NOTIFY ")) EXPECT_TRUE(h.from_peer(answer_to(b, 200, "")).has_value());
                } else if (b.starts_with("INVITE ") || b.starts_with("UPDATE ")) {
                    auto se = field_of(b, "Session-Expires").value_or(field_of(b, "x").value_or(""));
                    EXPECT_TRUE(h.from_peer(answer_to(b, 200, "", {{"Session-Expires", se}, {"Require", "timer"}},
                                                      b.starts_with("INVITE ") ? offer_sdp() : ""))
                                    .has_value());
                    more = true;
                }
            }
        }
    }
    void run_until(Instant until) {
        for (int i = 0; i < 100'000; ++i) {
            auto next = h.ua.poll_timeout();
            if (!next || *next > until) break;
            h.now = std::max(h.now, *next);
            h.ua.handle_timeout(h.now);
            pump();
        }
        h.now = std::max(h.now, until);
    }

    Answered answered(const Fields& fields) {
        Answered a;
        const std::string n = std::to_string(++next);
        a.invite.call_id = "call-" + n + "@198.51.100.7";
        a.invite.from = "<sip:bob@198.51.100.7>;tag=far" + n;
        a.invite.branch = "z9hG4bKcrowd" + n;
        for (const auto& [k, v] : fields) a.invite.header(k, v);
        a.invite.with_body("application/sdp", lf(offer_sdp()));
        EXPECT_TRUE(h.from_peer(a.invite).has_value());
        for (const auto& e : h.events())
            if (auto* c = e.get_if<event::IncomingCall>()) a.call = c->call;
        h.sent();
        EXPECT_TRUE(h.ua.answer(a.call, our_sdp(), h.now).has_value()) << n;
        for (const auto& r : responses_in(h.sent()))
            if (r.starts_with("SIP/2.0 200")) a.our_tag = tag_of(field_of(r, "To").value_or(""));
        EXPECT_TRUE(h.from_peer(in_dialog_of(a.invite, "ACK", 1, a.our_tag)).has_value());
        h.events();
        h.sent();
        return a;
    }

    // What went out for the call with this Call-ID, as "<method or status>" each.
    std::vector<std::string> sent_for(const std::string& call_id) {
        pump();
        std::vector<std::string> out;
        std::vector<std::string> rest;
        for (auto& b : kept) {
            if (field_of(b, "Call-ID").value_or(field_of(b, "i").value_or("")) != call_id) {
                rest.push_back(std::move(b));
                continue;
            }
            std::string line = b.substr(0, b.find("\r\n"));
            if (line.starts_with("SIP/2.0 ")) out.push_back(line.substr(8, 3));
            else out.push_back(line.substr(0, line.find(' ')));
        }
        kept = std::move(rest);
        return out;
    }
    // Every lingering call is still up.
    void all_up() {
        for (std::uint32_t i = 0; i < kLingering; ++i) EXPECT_EQ(h.ua.call_state(CallHandle{i}), CallState::Confirmed) << i;
    }
    // Accepts the far end's REFER; the referred call rings and every NOTIFY is answered.
    // What went out.
    std::vector<Transmit> accept_transfer(const Answered& a) {
        EXPECT_TRUE(h.ua.accept_transfer(a.call, our_sdp(), {}, h.now).has_value());
        std::vector<Transmit> sent = h.sent();
        for (const auto& invite : requests_in(sent, "INVITE"))
            EXPECT_TRUE(h.from_peer(answer_to(invite, 183, "carol1")).has_value());
        for (auto& t : h.sent()) sent.push_back(std::move(t));
        for (const auto& n : requests_in(sent, "NOTIFY")) EXPECT_TRUE(h.from_peer(answer_to(n, 200, "")).has_value());
        h.events();
        return sent;
    }
    std::vector<event::CallEnded> ended() { return events_of<event::CallEnded>(h.events()); }
};

// A millisecond before `t`.
Instant just_before(Instant t) {
    if (t.nanos >= 1'000'000) return Instant{t.seconds, t.nanos - 1'000'000};
    return Instant{t.seconds - 1, t.nanos + 999'000'000};
}

// The NOTIFYs among what went out, as their Subscription-State.
std::vector<std::string> subscription_states(const std::vector<Transmit>& sent) {
    std::vector<std::string> out;
    for (const auto& n : requests_in(sent, "NOTIFY")) out.push_back(field_of(n, "Subscription-State").value_or(""));
    return out;
}

TEST(LingeringCalls, EachTimerOfOneCallFallsDueAtItsInstantAmongManyCalls) {
    enum class Kind { Refresh, FarEndSilent, OwedBye, ReferExpiry };
    const struct {
        const char* name;
        Kind kind;
        Duration due;  // after the subject is set up
    } cases[] = {
        {"this end refreshes at half the interval", Kind::Refresh, {45, 0}},
        {"a silent far end is hung up", Kind::FarEndSilent, {60, 0}},
        {"a BYE owed while the connection is down gives up", Kind::OwedBye, {32, 0}},
        {"an accepted REFER's subscription times out", Kind::ReferExpiry, {3600, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Crowd crowd;
        UaHarness& h = crowd.h;
        std::optional<CallHandle> subject;
        std::string call_id;
        switch (c.kind) {
            case Kind::Refresh:
            case Kind::FarEndSilent: {
                auto a = crowd.answered({{"Supported", "timer"},
                                         {"Session-Expires", c.kind == Kind::Refresh ? "90;refresher=uas"
                                                                                     : "90;refresher=uac"}});
                subject = a.call, call_id = a.invite.call_id;
                break;
            }
            case Kind::ReferExpiry: {
                auto a = crowd.answered({});
                subject = a.call, call_id = a.invite.call_id;
                SipRequest refer = a.in_dialog("REFER");
                refer.header("Refer-To", "<sip:carol@example.org>");
                ASSERT_TRUE(h.from_peer(refer).has_value());
                const auto sent = crowd.accept_transfer(a);
                EXPECT_EQ(subscription_states(sent), (std::vector<std::string>{"active;expires=3600", "active;expires=3600"}));
                break;
            }
            case Kind::OwedBye: {
                const TransportId tcp{9};
                ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{tcp, v4(192, 0, 2, 10, 40009), kTcpProtocol,
                                                             UaHarness::peer()},
                                         h.now)
                                .has_value());
                Account a = UaHarness::account("carol", false);
                a.transport = tcp;
                const AccountId id = h.ua.add_account(std::move(a));
                auto out = OutgoingCall::to("sip:bob@example.org");
                ASSERT_TRUE(out.has_value());
                auto placed = h.ua.call(id, std::move(*out).with_offer(our_sdp()), h.now);
                ASSERT_TRUE(placed.has_value());
                const auto invites = requests_in(h.sent(), "INVITE");
                ASSERT_EQ(invites.size(), 1u);
                call_id = field_of(invites[0], "Call-ID").value_or(field_of(invites[0], "i").value_or(""));
                ASSERT_TRUE(h.ua.receive(NetworkInput::Stream{tcp, answer_to(invites[0], 200, "bob1", {}, offer_sdp())},
                                         h.now)
                                .has_value());
                subject = *placed;
                h.sent();
                h.events();
                ASSERT_TRUE(h.ua.receive(NetworkInput::Closed{tcp}, h.now).has_value());
                ASSERT_TRUE(h.ua.hangup(*placed, h.now).has_value());
                EXPECT_TRUE(requests_in(h.sent(), "BYE").empty());
                break;
            }
        }
        ASSERT_TRUE(subject.has_value());
        const Instant start = h.now;
        crowd.run_until(just_before(start.plus(c.due)));
        EXPECT_TRUE(crowd.sent_for(call_id).empty());
        EXPECT_TRUE(crowd.ended().empty());
        crowd.run_until(start.plus(c.due));
        const auto sent = crowd.sent_for(call_id);
        const auto ended = crowd.ended();
        switch (c.kind) {
            case Kind::Refresh:
                EXPECT_EQ(sent, std::vector<std::string>{"INVITE"});
                EXPECT_TRUE(ended.empty());
                break;
            case Kind::FarEndSilent:
                EXPECT_EQ(sent, std::vector<std::string>{"BYE"});
                ASSERT_EQ(ended.size(), 1u);
                EXPECT_EQ(ended[0].call, *subject);
                EXPECT_EQ(ended[0].reason, CallEndReason::Expired);
                break;
            case Kind::OwedBye:
                EXPECT_TRUE(sent.empty());
                ASSERT_EQ(ended.size(), 1u);
                EXPECT_EQ(ended[0].call, *subject);
                EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
                break;
            case Kind::ReferExpiry:
                EXPECT_EQ(sent, std::vector<std::string>{"NOTIFY"});
                EXPECT_TRUE(ended.empty());
                break;
        }
        crowd.all_up();
    }
}

// The far end shortens a running timer: the call falls due at the new, earlier instant.
TEST(LingeringCalls, ADeadlineTheFarEndBringsForwardIsKept) {
    enum class Kind { SessionInterval, ReferSubscription };
    const struct {
        const char* name;
        Kind kind;
        Duration due;  // after the far end's request, sent 10 s after the subject was set up
        std::string what;
    } cases[] = {
        {"an UPDATE shortens the session interval", Kind::SessionInterval, {45, 0}, "INVITE"},
        {"a SUBSCRIBE shortens the refer subscription", Kind::ReferSubscription, {60, 0}, "NOTIFY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Crowd crowd;
        UaHarness& h = crowd.h;
        auto a = c.kind == Kind::SessionInterval
                     ? crowd.answered({{"Supported", "timer"}, {"Session-Expires", "1800;refresher=uas"}})
                     : crowd.answered({});
        if (c.kind == Kind::ReferSubscription) {
            SipRequest refer = a.in_dialog("REFER");
            refer.header("Refer-To", "<sip:carol@example.org>");
            ASSERT_TRUE(h.from_peer(refer).has_value());
            (void)crowd.accept_transfer(a);
        }
        h.events();
        crowd.run_until(h.now.plus(Duration{10, 0}));
        EXPECT_TRUE(crowd.sent_for(a.invite.call_id).empty());
        SipRequest shorten = a.in_dialog(c.kind == Kind::SessionInterval ? "UPDATE" : "SUBSCRIBE");
        if (c.kind == Kind::SessionInterval) {
            shorten.header("Supported", "timer");
            shorten.header("Session-Expires", "90;refresher=uas");
        } else {
            shorten.header("Contact", "<sip:bob@198.51.100.7>");
            shorten.header("Event", "refer");
            shorten.header("Expires", "60");
        }
        ASSERT_TRUE(h.from_peer(shorten).has_value());
        auto answers = crowd.sent_for(a.invite.call_id);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers[0], "200");
        const Instant asked = h.now;
        crowd.run_until(just_before(asked.plus(c.due)));
        EXPECT_TRUE(crowd.sent_for(a.invite.call_id).empty());
        crowd.run_until(asked.plus(c.due));
        EXPECT_EQ(crowd.sent_for(a.invite.call_id), std::vector<std::string>{c.what});
        EXPECT_TRUE(crowd.ended().empty());
        crowd.all_up();
    }
}

}  // namespace
}  // namespace kelvor::ua
