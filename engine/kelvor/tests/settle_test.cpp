// Settling a call's offer/answer exchange: which answers start media, which fail,
// which end the call for its keys; the tables settling decides by; codec changes that
// rebuild the running session; and the engine's log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "kelvor-core/diag/record.hpp"
#include "kelvor/engine/destination.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/engine/settled.hpp"
#include "kelvor/engine/state.hpp"
#include "kelvor/keying/dtls_srtp.hpp"
#include "kelvor/session/dtls_handshake.hpp"
#include "kelvor/session/media_session.hpp"
#include "scripted_ua.hpp"

namespace kelvor {
namespace {

using codec::Codec;
using codec::SrtpPolicy;
using error::MediaError;
using K = MediaError::Kind;
using sdp::Direction;

// Both ends sit on loopback, each with its own port, so the ports in the offer and answer tell
// them apart.
SocketAddr loop(std::uint16_t port) { return SocketAddr{IpAddr::v4(127, 0, 0, 1), port}; }
using test_support::seed;
using test_support::catalogue;
using test_support::at_ms;

// Stands in for signalling: it keeps each description the engine hands over instead of sending it.
// The helpers below carry that text to the other side by hand, which lets a test alter it on the
// way.
struct Ua : test_support::ScriptedUaBase {
    std::optional<std::string> offer_sent, answer_sent, reoffer_sent, reoffer_answer;
    std::vector<EndReason> hung_up;

    Ua() {
        // Handle 1 is what place returns for an outgoing call; 77 is the incoming call that
        // connect gives the callee.
        call_list = {CallHandle{1}, CallHandle{77}};
        record_address = "sip:a@127.0.0.1";
    }
    std::expected<CallHandle, UaRefusal> place(AccountId, const CallRequest& call, Instant) override {
        offer_sent = call.offer;
        return CallHandle{1};
    }
    std::expected<void, UaRefusal> answer(CallHandle, const std::optional<WipingText>& sdp, Instant) override {
        answer_sent = sdp;
        return {};
    }
    // The answer this end gives to the far end's re-offer; an offer of its own arrives through
    // change_formats and lands in reoffer_sent.
    std::expected<void, UaRefusal> accept_reoffer(CallHandle, const WipingText& sdp, Instant) override {
        reoffer_answer = sdp;
        return {};
    }
    std::expected<void, UaRefusal> change_formats(CallHandle, const WipingText& sdp, Instant) override {
        reoffer_sent = sdp;
        return {};
    }
    // Keeps every hangup, so a test can check that a call was ended once, with which reason, or
    // not at all.
    void hangup_for(CallHandle, const EndReason& reason, Instant) override { hung_up.push_back(reason); }
    std::optional<bool> signalling_on_loopback(CallHandle) const override { return true; }
};

// Every line with its level and target.
struct Log : LogSink {
    // The engine reads this through level(), so a test can raise the threshold while the engine is
    // running.
    LogLevel at = LogLevel::Trace;
    std::vector<std::string> lines;  // "level target|text"
    LogLevel level() const override { return at; }
    void admit(LogLevel level, std::string_view target, std::string_view text, Instant) override {
        // The level goes in as its number: a warning about media reads "2 media|call 6: ...".
        lines.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) + "|" + std::string(text));
    }
};

// One end of a call: an engine with its own signalling stub, log and media address. Events pile up
// in `events` until a test clears them, so a test that looks at a later step clears them first.
struct Side {
    MediaEngine engine;
    Ua ua;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    SocketAddr address;
    // Set by connect; with_session looks the session up by it.
    CallHandle call{};
    std::vector<MediaEvent> events;

    // The seed comes from `fill`. Two ends in one test take different values, so that they do not
    // draw the same keys and identifiers.
    Side(codec::CodecCatalog c, std::uint8_t fill, SocketAddr a)
        : engine(std::move(*MediaEngine::create(std::move(c), {}, WallClock{0xE8000000ull << 32, {}}, seed(fill)))),
          address(a) {
        engine.set_log(log);
    }
    // Queues one signalling event and polls until the engine has nothing more to give. Only media
    // events are kept, without their call handle, as a side has one call. The limit of 64 polls
    // keeps an engine that never runs dry from hanging the test.
    void push(UaEvent e, Instant now) {
        ua.events.push_back(std::move(e));
        for (int i = 0; i < 64; ++i) {
            auto p = engine.poll_event(ua, now);
            if (!p) return;
            if (auto* m = std::get_if<std::pair<CallHandle, MediaEvent>>(&*p)) events.push_back(m->second);
        }
    }
    // Gives the first failure since the events were last cleared, not the latest.
    std::optional<MediaError> failure() const {
        for (const auto& e : events) {
            if (const auto* f = e.get<MediaEvent::Failed>()) return f->error;
        }
        return std::nullopt;
    }
    bool started() const {
        return std::any_of(events.begin(), events.end(), [](const MediaEvent& e) { return e.get<MediaEvent::Started>(); });
    }
    // Runs `f` on the call's media session while holding the slot's mutex. The call must have a
    // session. The return type is plain auto, so the result is a copy that outlives the lock, but
    // a pointer or view returned by `f` would not be protected.
    template <class F>
    auto with_session(F&& f) {
        auto slot = engine.share(call);
        EXPECT_TRUE(slot);
        std::lock_guard lock(slot->mutex);
        return f(*slot->session->media());
    }
};

// The caller places, the callee answers; the answer reaches the caller as `rewrite`
// makes it.
void connect(Side& caller, Side& callee, const std::function<std::string(std::string)>& rewrite = {}) {
    // The order is fixed by the data: place fills in offer_sent, which the callee needs before it
    // can answer, and answer fills in answer_sent, which the caller needs to settle. A failed
    // ASSERT in here returns from connect only, so the tests check started() or failure()
    // afterwards.
    auto placed = caller.engine.place(caller.ua, AccountId{1}, CallRequest{"sip:b@127.0.0.1", {}, {}, false},
                                      caller.address, at_ms(0));
    ASSERT_TRUE(placed) << placed.error().message();
    caller.call = *placed;
    // Nothing returns a handle for an incoming call, so the callee's is set here and carried in
    // the event.
    callee.call = CallHandle{77};
    UaEvent incoming;
    incoming.kind = UaEvent::Kind::IncomingCall;
    incoming.call = callee.call;
    incoming.account = AccountId{1};
    // The offer passes unaltered and only the answer is rewritten. The callee therefore settles on
    // what it really sent, and a bad answer shows up at the caller.
    incoming.body = caller.ua.offer_sent;
    callee.push(incoming, at_ms(1));
    auto answered = callee.engine.answer(callee.ua, callee.call, callee.address, at_ms(2));
    ASSERT_TRUE(answered) << answered.error().message();
    UaEvent confirmed;
    confirmed.kind = UaEvent::Kind::CallConfirmed;
    confirmed.call = caller.call;
    confirmed.body = rewrite ? rewrite(*callee.ua.answer_sent) : *callee.ua.answer_sent;
    // Marks the body as the final answer, which the caller settles on.
    confirmed.final_response = true;
    caller.push(confirmed, at_ms(3));
    // The callee's confirmation has no body, since the answer was its own.
    UaEvent acked;
    acked.kind = UaEvent::Kind::CallConfirmed;
    acked.call = callee.call;
    callee.push(acked, at_ms(3));
}

// One round of re-offer and answer on a running call. The re-offer is passed in as text, so a test
// can use what change_codecs has just produced or send an earlier one again unchanged.
void renegotiate(Side& offerer, Side& answerer, const std::string& reoffer, Instant now,
                 const std::function<std::string(std::string)>& rewrite = {}) {
    UaEvent in;
    in.kind = UaEvent::Kind::Reoffer;
    in.call = answerer.call;
    in.body = reoffer;
    // Clears the answer of an earlier round, which would otherwise satisfy the check below even if
    // this re-offer went unanswered.
    answerer.ua.reoffer_answer.reset();
    answerer.push(in, now);
    ASSERT_TRUE(answerer.ua.reoffer_answer);
    UaEvent done;
    // The offerer learns the outcome from one event with both descriptions: its own re-offer as
    // the local body and the possibly rewritten answer as the remote one.
    done.kind = UaEvent::Kind::SessionChanged;
    done.call = offerer.call;
    done.local_body = reoffer;
    done.remote_body = rewrite ? rewrite(*answerer.ua.reoffer_answer) : *answerer.ua.reoffer_answer;
    offerer.push(done, now);
}

// Replaces the first match only. A missing `from` fails the test, because a rewrite that changed
// nothing would leave a case testing an ordinary answer.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace throws for a start at npos, so a missing match returns the text
    // unchanged after the failure is recorded.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Every line of `text` that starts with `prefix` removed.
std::string without(std::string text, std::string_view prefix) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find("\r\n", at);
        // The line end is counted as part of the line, so kept lines are copied with their CRLF
        // and removed ones leave no blank line. A last line without CRLF runs to the end of the
        // text.
        end = end == std::string::npos ? text.size() : end + 2;
        const std::string_view line(text.data() + at, end - at);
        if (!line.starts_with(prefix)) out.append(line);
        at = end;
    }
    return out;
}

// Takes the key of the first crypto line; the text must have one. The 7 skips "inline:", and the
// key ends at a bar, a space or the line end, so "inline:abc|2^31" gives "abc".
std::string inline_key(const std::string& sdp) {
    const auto at = sdp.find("inline:") + 7;
    return sdp.substr(at, sdp.find_first_of("|\r\n ", at) - at);
}

// Every way an answer can fail to settle, with its event and whether the caller's
// call is ended for its keys.
TEST(Settle, RefusalsReportTheirErrorAndEndTheCallOnlyForKeys) {
    // 95 characters is the length of a SHA-256 fingerprint in text: 32 hex pairs and 31 colons
    // between them.
    const std::string fingerprint = "a=fingerprint:sha-256 " + std::string(95, 'A') + "\r\n";
    struct Case {
        // The name also steers the test. A name starting with "webrtc" switches the catalogue to
        // WebRTC, and one ending in "the offer's own key" gets its rewrite inside the loop, so
        // renaming a case can change what it tests.
        const char* name;
        SrtpPolicy caller, callee;
        // When empty, the callee's answer goes through as it was written.
        std::function<std::string(std::string)> rewrite;
        std::optional<K> error;  // none: media starts
        // The text of the hangup expected with status 488; none means the call must stay up
        // although its media failed.
        std::optional<std::string> end_text;
    };
    // The error kind alone does not tell whether the call ends. UnusableKeying ends it for a wrong
    // tag or unreadable keys, but not for the crypto line with a key derivation rate. The own-key
    // answer gives UnusableKeying and a hangup under best effort, but Description and no hangup
    // when SRTP is required.
    const Case cases[] = {
        {"stream refused", SrtpPolicy::NotOffered, SrtpPolicy::NotOffered,
         [](std::string a) { return replaced(a, "m=audio 41000", "m=audio 0"); }, K::StreamRefused, {}},
        {"best effort answered under another tag", SrtpPolicy::BestEffort, SrtpPolicy::BestEffort,
         [](std::string a) { return replaced(a, "a=crypto:1 ", "a=crypto:9 "); }, K::UnusableKeying,
         "No usable SRTP key"},
        {"best effort answered with the offer's own key", SrtpPolicy::BestEffort, SrtpPolicy::BestEffort, {},
         K::UnusableKeying, "No usable SRTP key"},
        {"required answered with the offer's own key", SrtpPolicy::Required, SrtpPolicy::Required, {},
         K::Description, {}},
        {"required answered secured without keys", SrtpPolicy::Required, SrtpPolicy::Required,
         [](std::string a) { return without(a, "a=crypto"); }, K::SrtpRequired, "SRTP required"},
        {"best effort answered secured without keys", SrtpPolicy::BestEffort, SrtpPolicy::BestEffort,
         [](std::string a) { return replaced(without(a, "a=crypto"), "RTP/AVP", "RTP/SAVP"); }, K::UnusableKeying,
         "No usable SRTP key"},
        {"dtls required answered in plain RTP", SrtpPolicy::DtlsRequired, SrtpPolicy::DtlsRequired,
         [](std::string a) {
             // Fingerprint, setup and the secure profile all have to go; with any of them left,
             // the answer would not be plain RTP.
             return replaced(without(without(a, "a=fingerprint"), "a=setup"), "UDP/TLS/RTP/SAVP", "RTP/AVP");
         },
         K::SrtpRequired, "SRTP required"},
        {"required answered with DTLS", SrtpPolicy::Required, SrtpPolicy::Required,
         [&](std::string a) { return replaced(without(a, "a=crypto"), "a=rtpmap", fingerprint + "a=rtpmap"); },
         K::SrtpRequired, "SRTP required"},
        {"DTLS with RTCP on a port of its own", SrtpPolicy::DtlsRequired, SrtpPolicy::DtlsRequired,
         [](std::string a) { return without(a, "a=rtcp-mux"); }, K::DtlsNeedsRtcpMux, {}},
        {"a crypto line this end cannot be held to", SrtpPolicy::Required, SrtpPolicy::Required,
         [](std::string a) {
             // The search for the line end starts at the crypto line, so the parameter is added to
             // that line and not to the first line of the description.
             const auto end = a.find("\r\n", a.find("a=crypto:"));
             return a.insert(end, " KDR=10");  // a key derivation rate this end does not run
         },
         K::UnusableKeying, {}},
        {"best effort answered in plain RTP with unreadable keys", SrtpPolicy::BestEffort, SrtpPolicy::BestEffort,
         [](std::string a) {
             // Only the key itself is swapped for characters that are not base64. The crypto line
             // stays, which sets this case apart from the next one: a plain RTP answer without
             // keys starts media under best effort.
             const auto at = a.find("inline:") + 7;
             return a.replace(at, a.find_first_of("|\r\n", at) - at, "!!");
         },
         K::UnusableKeying, "No usable SRTP key"},
        {"best effort answered in plain RTP", SrtpPolicy::BestEffort, SrtpPolicy::NotOffered, {}, {}, {}},
        {"webrtc answered in plain RTP", SrtpPolicy::NotOffered, SrtpPolicy::NotOffered,
         [](std::string a) {
             // The WebRTC profile ends in F, so both the text to find and its replacement differ
             // from those of the DTLS case above.
             return replaced(without(without(a, "a=fingerprint"), "a=setup"), "UDP/TLS/RTP/SAVPF", "RTP/AVPF");
         },
         K::SrtpRequired, "SRTP required"},
        // No handshake yet: the media waits for keys.
        {"DTLS answered holdconn", SrtpPolicy::DtlsRequired, SrtpPolicy::DtlsRequired,
         [](std::string a) { return replaced(a, "a=setup:active", "a=setup:holdconn"); }, {}, {}},
        {"an encoding this end does not have", SrtpPolicy::NotOffered, SrtpPolicy::NotOffered,
         [](std::string a) { return replaced(a, "a=rtpmap:0 PCMU/8000", "a=rtpmap:0 XYZ/8000"); }, K::UnknownPayload,
         {}},
    };
    // Raised before each side is built, so the first case uses 41 and 42 and no two sides in the
    // table share a seed.
    std::uint8_t fill = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool webrtc = std::string_view(c.name).starts_with("webrtc");
        auto line = [&](SrtpPolicy policy) {
            auto made = catalogue(policy);
            made.webrtc = webrtc;
            return made;
        };
        Side alice(line(c.caller), ++fill, loop(40000));
        Side bob(line(c.callee), ++fill, loop(41000));
        std::function<std::string(std::string)> rewrite = c.rewrite;
        // This rewrite needs the caller's offer, which does not exist until connect has placed the
        // call. It captures alice by reference and runs after that point.
        if (std::string_view(c.name).ends_with("the offer's own key")) {
            // The far end sends back this end's key: both directions under one key.
            rewrite = [&](std::string a) {
                return replaced(a, inline_key(a), inline_key(*alice.ua.offer_sent));
            };
        }
        connect(alice, bob, rewrite);
        if (!c.error) {
            EXPECT_TRUE(alice.started()) << (alice.failure() ? alice.failure()->message() : "");
            EXPECT_FALSE(alice.failure());
            EXPECT_TRUE(alice.ua.hung_up.empty());
            // With DTLS, started does not mean that audio can flow: the session exists but waits
            // for the handshake to deliver its keys.
            if (alice.started() && c.caller == SrtpPolicy::DtlsRequired) {
                EXPECT_TRUE(alice.with_session([](MediaSession& s) { return s.security().awaiting_keys; }));
            }
            continue;
        }
        EXPECT_FALSE(alice.started());
        ASSERT_TRUE(alice.failure());
        EXPECT_EQ(alice.failure()->kind, *c.error) << alice.failure()->message();
        // A first answer that fails to settle leaves no session behind to share.
        EXPECT_FALSE(alice.engine.share(alice.call));
        if (c.end_text) {
            // Exactly one hangup: the engine must not end the same call twice.
            ASSERT_EQ(alice.ua.hung_up.size(), 1u);
            EXPECT_EQ(alice.ua.hung_up[0], (EndReason{"SIP", 488, *c.end_text}));
        } else {
            EXPECT_TRUE(alice.ua.hung_up.empty());
        }
    }
}

// A direction survives only if one end sends and the other receives. With SendRecv here and
// SendOnly there, this end can only receive, so the result is RecvOnly; SendOnly on both sides
// leaves nobody listening and gives Inactive.
TEST(Settle, TextDirectionCombinesBothSections) {
    using D = Direction;
    // Indexes both the rows and the columns of the table, so its order has to match theirs.
    const D order[] = {D::SendRecv, D::SendOnly, D::RecvOnly, D::Inactive};
    // Rows: this end's section; columns: the far end's.
    const D table[4][4] = {
        {D::SendRecv, D::RecvOnly, D::SendOnly, D::Inactive},
        {D::SendOnly, D::Inactive, D::SendOnly, D::Inactive},
        {D::RecvOnly, D::RecvOnly, D::Inactive, D::Inactive},
        {D::Inactive, D::Inactive, D::Inactive, D::Inactive},
    };
    for (int l = 0; l < 4; ++l) {
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(text_direction(order[l], order[f]), table[l][f]) << l << " " << f;
        }
    }
}

// The active end is the DTLS client, so each end's role follows from the other's value: far Active
// makes this end the server, far Passive the client. If the far end says ActPass or nothing, the
// local value decides. Two Active, two Passive or two ActPass ends are a conflict.
TEST(Settle, DtlsRoleFollowsBothSetupValues) {
    using S = dtls_srtp::Setup;
    using R = dtls_srtp::Role;
    struct Case {
        // None stands for an answer without a setup attribute. A local ActPass then becomes the
        // client, as if the far end were passive.
        std::optional<S> far;
        S local;
        // HoldConn on either side gives a successful result with no role in it, which is different
        // from a conflict.
        std::optional<R> role;  // none with no error: nothing to check
        bool conflict;
    };
    const Case cases[] = {
        {S::Active, S::Active, {}, true},         {S::Active, S::Passive, R::Server, false},
        {S::Active, S::ActPass, R::Server, false}, {S::Passive, S::Passive, {}, true},
        {S::Passive, S::Active, R::Client, false}, {S::Passive, S::ActPass, R::Client, false},
        {S::ActPass, S::Active, R::Client, false}, {S::ActPass, S::Passive, R::Server, false},
        {S::ActPass, S::ActPass, {}, true},        {std::nullopt, S::Passive, R::Server, false},
        {std::nullopt, S::Active, R::Client, false}, {std::nullopt, S::ActPass, R::Client, false},
        {S::HoldConn, S::Active, {}, false},       {S::Active, S::HoldConn, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.far ? dtls_srtp::setup_text(*c.far) : "absent") + " / " +
                     std::string(dtls_srtp::setup_text(c.local)));
        auto role = dtls_srtp::required_role(c.local, c.far);
        if (c.conflict) {
            // A conflict is an error, not an empty role, so the two outcomes are told apart before
            // the role is read.
            ASSERT_FALSE(role);
            EXPECT_EQ(role.error().kind, K::DtlsRole);
        } else {
            ASSERT_TRUE(role);
            EXPECT_EQ(*role, c.role);
        }
    }
    // Letter case is ignored, but a trailing space makes the value unreadable.
    EXPECT_EQ(dtls_srtp::read_setup("ActPass"), S::ActPass);
    EXPECT_EQ(dtls_srtp::read_setup("actpass "), std::nullopt);
}

// A far end that answers a re-offer so that this end would switch from DTLS server
// to client is refused, and the running session keeps its handshake.
TEST(Settle, AnAnswerSwappingTheDtlsRolesLeavesTheSessionRunning) {
    // Both ends require DTLS, and the callee's first answer says active, which makes alice the
    // server for the rest of this test.
    Side alice(catalogue(SrtpPolicy::DtlsRequired), 60, loop(42000));
    Side bob(catalogue(SrtpPolicy::DtlsRequired), 61, loop(43000));
    connect(alice, bob);
    ASSERT_TRUE(alice.started()) << (alice.failure() ? alice.failure()->message() : "");
    // Kept to compare with later, so the test can tell that a refused answer did not cost the call
    // its slot.
    const auto slot = alice.engine.share(alice.call);
    ASSERT_EQ(alice.with_session([](MediaSession& s) { return s.handshake_is_server(); }), std::optional(true));
    // The codec the call already uses: the change is only a way to have alice send a re-offer.
    const std::string_view order[] = {"PCMU"};
    struct Case {
        const char* setup;
        std::optional<K> error;
    };
    // The cases run one after another on the same call, so each refusal must also leave the
    // session fit for the next re-offer. The last one shows that a correct answer is still
    // accepted after two bad ones.
    const Case cases[] = {
        {"a=setup:passive", K::DtlsRoleChanged},  // this end would have to become the client
        {"a=setup:sideways", K::DtlsRole},
        {"a=setup:active", std::nullopt},  // the roles stand: nothing to say
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        ASSERT_TRUE(alice.engine.change_codecs(alice.ua, alice.call, order, at_ms(100)));
        // The Started event from connect, or the failure of the previous case, would otherwise be
        // taken for this round's result.
        alice.events.clear();
        renegotiate(alice, bob, *alice.ua.reoffer_sent, at_ms(110),
                    [&](std::string a) { return replaced(a, "a=setup:active", c.setup); });
        if (c.error) {
            ASSERT_TRUE(alice.failure());
            EXPECT_EQ(alice.failure()->kind, *c.error);
        } else {
            EXPECT_TRUE(alice.events.empty()) << (alice.failure() ? alice.failure()->message() : "");
        }
        // A bad answer to a re-offer is reported but does not hang up: the media agreed earlier
        // goes on.
        EXPECT_TRUE(alice.ua.hung_up.empty());
        EXPECT_EQ(alice.engine.share(alice.call), slot);
        // The slot alone would not show a rebuilt session, since a rebuild keeps the slot; the
        // handshake's role is therefore checked as well.
        EXPECT_EQ(alice.with_session([](MediaSession& s) { return s.handshake_is_server(); }), std::optional(true));
    }
}

// Moving from PCMU to Opus rebuilds the running session for the new codec; the same
// plan again only adapts it and says nothing; a new direction alone says Changed.
TEST(Settle, ACodecChangeRebuildsAndAnUnchangedPlanSaysNothing) {
    // PCMU comes first in both catalogues, so the call starts with it and Opus is left for the
    // change.
    Side alice(catalogue(SrtpPolicy::NotOffered, {Codec::Pcmu, Codec::Opus}), 62, loop(44000));
    Side bob(catalogue(SrtpPolicy::NotOffered, {Codec::Pcmu, Codec::Opus}), 63, loop(45000));
    connect(alice, bob);
    ASSERT_TRUE(alice.started());
    const auto slot = alice.engine.share(alice.call);
    ASSERT_EQ(alice.with_session([](MediaSession& s) { return s.codec(); }), Codec::Pcmu);

    const std::string_view opus_first[] = {"opus", "PCMU"};
    ASSERT_TRUE(alice.engine.change_codecs(alice.ua, alice.call, opus_first, at_ms(100)));
    alice.events.clear();
    renegotiate(alice, bob, *alice.ua.reoffer_sent, at_ms(110));
    // Exactly one event: the rebuild must not report a second Started or a failure along the way.
    ASSERT_EQ(alice.events.size(), 1u) << (alice.failure() ? alice.failure()->message() : "");
    const auto* changed = alice.events[0].get<MediaEvent::Changed>();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->codec, Codec::Opus);
    // The rebuild swaps the session inside the slot, so shares handed out before the codec change
    // still reach the call.
    EXPECT_EQ(alice.engine.share(alice.call), slot);
    EXPECT_EQ(alice.with_session([](MediaSession& s) { return s.codec(); }), Codec::Opus);
    EXPECT_EQ(alice.with_session([](MediaSession& s) { return s.codec_rate(); }), 48000u);

    // The stream sends under the SSRC the call drew with its identifiers.
    const auto sent = alice.with_session([](MediaSession& s) {
        // 960 samples are 20 ms at 48 kHz, one Opus frame at the new rate.
        auto out = s.capture(std::vector<std::int16_t>(960, 0), at_ms(120));
        // Both the outer result and the datagram inside it have to be there. If either is missing
        // the vector is empty, and the size check below fails before any header byte is read.
        return out && *out ? std::vector<std::uint8_t>((*out)->bytes.begin(), (*out)->bytes.end())
                           : std::vector<std::uint8_t>{};
    });
    // 12 bytes is the fixed RTP header, which holds the SSRC read below.
    ASSERT_GE(sent.size(), 12u);
    // The SSRC is bytes 8 to 11 of the header, most significant byte first.
    const std::uint32_t ssrc = std::uint32_t{sent[8]} << 24 | std::uint32_t{sent[9]} << 16 |
                               std::uint32_t{sent[10]} << 8 | sent[11];
    EXPECT_EQ(ssrc, alice.engine.record(alice.call)->ssrc);

    // Copied because the same text is offered twice more: once with an unaltered answer, then with
    // a changed direction.
    const std::string reoffer = *alice.ua.reoffer_sent;
    alice.events.clear();
    renegotiate(alice, bob, reoffer, at_ms(200));
    // The session already runs this plan, so repeating it must not bother the application with an
    // event.
    EXPECT_TRUE(alice.events.empty());

    alice.events.clear();
    renegotiate(alice, bob, reoffer, at_ms(300),
                [](std::string a) { return replaced(a, "a=sendrecv", "a=recvonly"); });
    ASSERT_EQ(alice.events.size(), 1u);
    // Has to be fetched again: the earlier pointer led into an event that has since been cleared.
    changed = alice.events[0].get<MediaEvent::Changed>();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->codec, Codec::Opus);
    // The far end now only receives, so this end may only send.
    EXPECT_EQ(changed->direction, Direction::SendOnly);
}

// A far end that never answers: the client's hello goes out again after 1, 2, 4, 8,
// 16 and 32 s, and a minute after the last try the handshake has produced no keys.
TEST(DtlsSrtpTiming, AnUnansweredHelloIsResentThenTheHandshakeFails) {
    // A fixed seed gives the key source the same bytes on every run.
    std::array<std::uint8_t, 32> s{};
    s.fill(9);
    KeySource keys(s);
    auto identity = dtls_srtp::make_identity(keys, 1'800'000'000);
    ASSERT_TRUE(identity);
    // The far end's keying, built from this end's own fingerprint. No one answers here, so it is
    // never compared with a certificate.
    const auto keying =
        std::optional(sdp::plan::Keying{sdp::plan::Keying::Dtls{{(*identity)->fingerprint_text}, "actpass"}});
    // The far end offers actpass and this end takes active, which makes it the client, the side
    // that has to send the first hello.
    auto started = dtls_srtp::start_handshake(*identity, keying, true, "active", std::vector<std::uint16_t>{1}, keys,
                                              Instant{});
    ASSERT_TRUE(started && *started);
    session::Handshake& h = **started;
    ASSERT_FALSE(h.is_server());
    std::vector<std::uint64_t> sent_at_ms;
    std::optional<std::uint64_t> failed_at_ms;
    // Time is passed in, so two minutes of waiting take no real time. Steps of 100 ms hit each
    // expected whole second exactly, and the bound of 130 s leaves room after the expected failure
    // at 123 s.
    for (std::uint64_t ms = 0; ms <= 130'000 && !failed_at_ms; ms += 100) {
        h.handle_timeout(at_ms(ms));
        // Drained fully at each step, since one flight may take several datagrams.
        while (auto d = h.poll_datagram()) {
            // Each datagram stays within 1200 bytes, so a hello does not depend on IP
            // fragmentation.
            EXPECT_LE(d->size(), 1200u);
            // Datagrams sent at the same step count as one try, so the list holds tries, not
            // packets.
            if (sent_at_ms.empty() || sent_at_ms.back() != ms) sent_at_ms.push_back(ms);
        }
        if (auto result = h.take_result()) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().kind, K::DtlsHandshake);
            failed_at_ms = ms;
        }
    }
    // The waits double from one second: 0, then 1, 1+2=3, 3+4=7, 7+8=15, 15+16=31 and 31+32=63
    // seconds.
    EXPECT_EQ(sent_at_ms, (std::vector<std::uint64_t>{0, 1000, 3000, 7000, 15000, 31000, 63000}));
    ASSERT_TRUE(failed_at_ms);
    // The last try at 63 s plus 60 s of waiting.
    EXPECT_EQ(*failed_at_ms, 123'000u);
}

// An ICE port that does nothing. The test needs a call that has one, not one that works.
struct NoIce : IcePort {
    bool full() const override { return false; }
    std::optional<Instant> deadline() const override { return std::nullopt; }
    void top_up_transaction_ids() override {}
    void handle_timeout(Instant) override {}
};

// A re-offer keeps each dynamic number's meaning from earlier in the call and takes
// new numbers only where the call never used them; a call on ICE does not re-address.
TEST(Reoffer, DynamicNumbersKeepTheirMeaningAndRunOut) {
    // Opus has no fixed payload number, so alice's offer takes 96, the first of the dynamic range,
    // and the call is bound to that meaning from then on.
    Side alice(catalogue(SrtpPolicy::NotOffered, {Codec::Opus}), 64, loop(46000));
    Side bob(catalogue(SrtpPolicy::NotOffered, {Codec::Opus, Codec::Pcmu}), 65, loop(47000));
    connect(alice, bob);
    ASSERT_TRUE(alice.started()) << (alice.failure() ? alice.failure()->message() : "");
    ASSERT_NE(alice.ua.offer_sent->find("a=rtpmap:96 opus/48000/2"), std::string::npos) << *alice.ua.offer_sent;
    const std::string_view pcmu_first[] = {"PCMU", "opus"};
    ASSERT_TRUE(alice.engine.change_codecs(alice.ua, alice.call, pcmu_first, at_ms(100)));
    const std::string& reoffer = *alice.ua.reoffer_sent;
    // PCMU moves to the front under its fixed number 0. Opus is now second but still 96, because
    // renumbering it would change what packets marked 96 mean in the middle of the call.
    EXPECT_NE(reoffer.find("m=audio 46000 RTP/AVP 0 96"), std::string::npos) << reoffer;
    EXPECT_NE(reoffer.find("a=rtpmap:96 opus/48000/2"), std::string::npos);
    // One unknown name refuses the whole change, even though PCMU beside it is known.
    const std::string_view unknown[] = {"PCMU", "nonsense"};
    EXPECT_EQ(alice.engine.change_codecs(alice.ua, alice.call, unknown, at_ms(100)).error().kind,
              K::UnsupportedCodec);

    // From here the call counts as being on ICE, which alone makes the new address below refused.
    alice.engine.set_ice(alice.call, std::make_unique<NoIce>());
    EXPECT_EQ(alice.engine.readdress(alice.ua, alice.call, loop(46100), std::nullopt, at_ms(200)).error().kind,
              K::MovesWithIce);

    // A far end that used up every dynamic number leaves none for Opus.
    Side carol(catalogue(SrtpPolicy::NotOffered, {Codec::Pcmu}), 66, loop(48000));
    Side dave(catalogue(SrtpPolicy::NotOffered, {Codec::Pcmu}), 67, loop(49000));
    connect(carol, dave, [](std::string a) {
        std::string formats, maps;
        // 96 to 127 is the whole dynamic range of 32 numbers. Those the answer already maps are
        // skipped, so that no number is given two meanings.
        for (int n = 96; n <= 127; ++n) {
            if (a.find("a=rtpmap:" + std::to_string(n) + " ") != std::string::npos) continue;
            formats += " " + std::to_string(n);
            // Made-up encodings: the far end's mapping uses a number up even if this end cannot
            // decode it.
            maps += "a=rtpmap:" + std::to_string(n) + " X" + std::to_string(n) + "/8000\r\n";
        }
        // Each number has to be listed on the media line as well as mapped, and 0 stays first so
        // that PCMU is still what the call agrees on.
        a = replaced(a, "RTP/AVP 0", "RTP/AVP 0" + formats);
        return replaced(a, "a=rtpmap:0 ", maps + "a=rtpmap:0 ");
    });
    // The unknown encodings do not stop the call, as PCMU is among the formats.
    ASSERT_TRUE(carol.started()) << (carol.failure() ? carol.failure()->message() : "");
    const std::string_view with_opus[] = {"PCMU", "opus"};
    auto refused = carol.engine.change_codecs(carol.ua, carol.call, with_opus, at_ms(100));
    ASSERT_FALSE(refused);
    // PCMU needs no dynamic number, so it is Opus that finds none free and causes the refusal.
    EXPECT_EQ(refused.error().kind, K::NoPayloadType);
    // The refusal comes before anything is sent, so the far end never sees half a change.
    EXPECT_FALSE(carol.ua.reoffer_sent);
}

// Where media may go, IPv6 and IPv4-mapped addresses included.
TEST(Destination, UnicastOnlyAndLoopbackOnlyForALoopbackCall) {
    struct Case {
        const char* address;
        std::uint16_t port;
        bool loopback_call;
        bool may;
    };
    const Case cases[] = {
        {"192.0.2.7", 4000, false, true},      {"192.0.2.7", 0, false, false},
        {"0.0.0.0", 4000, true, false},        {"0.1.2.3", 4000, true, false},
        {"127.0.0.1", 4000, false, false},     {"127.0.0.1", 4000, true, true},
        {"224.0.0.1", 4000, true, false},      {"239.255.255.250", 4000, true, false},
        {"255.255.255.255", 4000, true, false}, {"2001:db8::1", 4000, false, true},
        {"::", 4000, true, false},             {"::1", 4000, false, false},
        {"::1", 4000, true, true},             {"ff02::1", 4000, true, false},
        {"::ffff:224.0.0.1", 4000, true, false}, {"::ffff:127.0.0.1", 4000, false, false},
        {"::ffff:192.0.2.7", 4000, false, true},
    };
    for (const Case& c : cases) {
        const auto ip = IpAddr::parse(c.address);
        ASSERT_TRUE(ip) << c.address;
        EXPECT_EQ(destination::may_send(SocketAddr{*ip, c.port}, c.loopback_call), c.may)
            << c.address << " port " << c.port << (c.loopback_call ? " on a loopback call" : "");
    }
    // The all-zero address is its own class in both families, not merely something that may not be
    // sent to.
    EXPECT_EQ(destination::reach(*IpAddr::parse("0.0.0.0")), destination::Reach::Unspecified);
    EXPECT_EQ(destination::reach(*IpAddr::parse("::")), destination::Reach::Unspecified);
}

// Every line the engine writes, with its level and target; at warn only the
// warnings are left.
TEST(EngineLog, EveryFixedLineWithItsLevelAndTarget) {
    // Sets only the kind and, where given, the call; cases that log more fill in the remaining
    // fields below.
    auto ua_event = [](UaEvent::Kind kind, std::optional<std::uint64_t> call = {}) {
        UaEvent e;
        e.kind = kind;
        if (call) e.call = CallHandle{*call};
        return e;
    };
    UaEvent unregistered = ua_event(UaEvent::Kind::Unregistered);
    unregistered.account = AccountId{4};
    UaEvent incoming = ua_event(UaEvent::Kind::IncomingCall, 7);
    incoming.account = AccountId{2};
    UaEvent verified = ua_event(UaEvent::Kind::CallerVerified, 8);
    verified.verification = "Valid";
    verified.attestation = 'A';
    UaEvent refused = ua_event(UaEvent::Kind::CallerVerified, 9);
    // The same kind of event as the one above, but this outcome is logged at level 2 instead of 3,
    // with the failure text and the refusal status added to the line.
    refused.verification = "Invalid";
    refused.verification_failure = "the signature does not verify";
    refused.refused_status = 438;
    UaEvent ended = ua_event(UaEvent::Kind::CallEnded, 3);
    ended.reason = CallEndReason::Cancelled;
    // Expected lines have the form Log::admit writes: level number, target, a bar, then the text.
    // An event without a line of its own, such as TrickleIce, is logged at level 4 by its name.
    const std::pair<UaEvent, std::string> ua_cases[] = {
        {unregistered, "3 registration|account 4: unregistered"},
        {incoming, "3 call|call 7: incoming on account 2"},
        {verified, "3 identity|call 8: caller Valid, attestation A"},
        {refused, "2 identity|call 9: caller Invalid, the signature does not verify, refused 438"},
        {ua_event(UaEvent::Kind::CallConfirmed, 5), "3 call|call 5: confirmed"},
        {ended, "3 call|call 3: ended, Cancelled"},
        {ua_event(UaEvent::Kind::TrickleIce, 5), "4 signalling|TrickleIce"},
    };
    // No codecs and no wall clock: the log lines checked here need neither, nor a running session.
    auto engine = MediaEngine::create({}, {}, std::nullopt, seed(70));
    auto log = std::make_shared<Log>();
    engine->set_log(log);
    Ua ua;
    for (const auto& [event, line] : ua_cases) {
        log->lines.clear();
        ua.events.push_back(event);
        // Lines are written while the engine is polled, so it is polled until empty before the log
        // is read.
        while (engine->poll_event(ua, Instant{})) {
        }
        ASSERT_EQ(log->lines.size(), 1u) << line;
        EXPECT_EQ(log->lines[0], line);
    }
    // A media failure is only a level 4 line with the event's name, so it drops out at warn, while
    // stalled audio is a warning and stays.
    const std::pair<MediaEvent, std::string> media_cases[] = {
        {MediaEvent{MediaEvent::Started{Codec::Pcmu, Direction::SendRecv}}, "3 media|call 6: media started"},
        {MediaEvent{MediaEvent::Stalled{}}, "2 media|call 6: inbound audio stopped arriving"},
        {MediaEvent{MediaEvent::Resumed{}}, "3 media|call 6: inbound audio resumed"},
        {MediaEvent{MediaEvent::Failed{MediaError::of(K::StreamRefused)}}, "4 media|call 6: Failed"},
    };
    for (const auto& [event, line] : media_cases) {
        log->lines.clear();
        // Puts the event straight into the engine's queue, so the call needs no media session to
        // have its lines tested.
        engine->queue_event(CallHandle{6}, event);
        while (engine->poll_event(ua, Instant{})) {
        }
        ASSERT_EQ(log->lines.size(), 1u) << line;
        EXPECT_EQ(log->lines[0], line);
    }

    // At warn only the warnings remain.
    log->at = LogLevel::Warn;
    log->lines.clear();
    // The same events as before go in all at once this time, and the threshold alone has to thin
    // out the lines.
    for (const auto& [event, line] : ua_cases) ua.events.push_back(event);
    while (engine->poll_event(ua, Instant{})) {
    }
    for (const auto& [event, line] : media_cases) engine->queue_event(CallHandle{6}, event);
    while (engine->poll_event(ua, Instant{})) {
    }
    // The identity warning comes first because the signalling events are polled to the end before
    // the media events are queued.
    EXPECT_EQ(log->lines, (std::vector<std::string>{
                              "2 identity|call 9: caller Invalid, the signature does not verify, refused 438",
                              "2 media|call 6: inbound audio stopped arriving"}));
}

// A decision line is put together from the parts that are set, in a fixed order: reason, call or
// endpoint, direction with message, bytes, peer, transport, then size and limit. Parts that are
// not set leave no gap or placeholder.
TEST(EngineLog, DecisionLinesNameKindRecordMessagePeerTransportAndSize) {
    using diag::Decision;
    using R = diag::Reason;
    Decision plain = Decision::plain(R::DialogCreated);
    Decision sent = Decision::plain(R::RequestSent);
    sent.message = Decision::Request{"INVITE"};
    // The printed direction comes from this flag and not from the reason: `answered` below leaves
    // it unset and prints "in", although its reason is response.sent.
    sent.out = true;
    sent.bytes = 812;
    sent.address = SocketAddr{IpAddr::v4(192, 0, 2, 1), 5060};
    sent.protocol = TransportProtocol::Udp;
    Decision answered = Decision::plain(R::ResponseSent);
    answered.message = Decision::Response{486};
    answered.bytes = 300;
    // An IPv6 peer is printed in brackets, so that its port can be told from the address:
    // [2001:db8::1]:5061.
    answered.address = SocketAddr{*IpAddr::parse("2001:db8::1"), 5061};
    answered.protocol = TransportProtocol::Tls;
    Decision promoted = Decision::plain(R::TransportPromotedSize);
    promoted.protocol = TransportProtocol::Tcp;
    // The actual size comes first and the limit second: 1400 bytes against 1300.
    promoted.size = Decision::Size{1400, 1300};
    struct Case {
        const Decision* decision;
        // With a key the line says "call-id" and the key; without one it says "endpoint".
        std::optional<std::string_view> key;
        std::string line;
    };
    // The last key is not valid UTF-8. Each bad byte becomes one replacement character: one for
    // FF, and two for E2 82, which is a sequence cut short. The literals are split because \xFF
    // followed directly by b would be read as one longer hex escape. The length of 5 counts a, FF,
    // b, E2 and 82.
    const Case cases[] = {
        {&plain, std::nullopt, "dialog.created endpoint"},
        {&sent, "abc@host", "request.sent call-id abc@host out INVITE 812 bytes 192.0.2.1:5060 UDP"},
        {&answered, "k", "response.sent call-id k in 486 300 bytes [2001:db8::1]:5061 TLS"},
        {&promoted, std::nullopt, "transport.promoted.size endpoint TCP size 1400 limit 1300"},
        {&plain, std::string_view("a\xFF" "b\xE2\x82", 5), "dialog.created call-id a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(decision_line(*c.decision, c.key), c.line);
}

}  // namespace
}  // namespace kelvor
