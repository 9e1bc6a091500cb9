// Two media engines in one process, each beside a scripted user agent: one places a
// call, the other answers, the test carries the descriptions between the user
// agents and the datagrams between the sessions, and audio must cross end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

#include "kelvor/tests/tone.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor/conference/local_conference.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/engine/state.hpp"
#include "kelvor/keying/dtls_srtp.hpp"
#include "kelvor/session/media_session.hpp"
#include "scripted_ua.hpp"

namespace kelvor {
namespace {

using codec::Codec;
using codec::SrtpPolicy;
using error::MediaError;

SocketAddr loop(std::uint8_t last, std::uint16_t port) { return SocketAddr{IpAddr::v4(127, 0, 0, last), port}; }

// Fills only the fields that the log line about ended media prints; the rest keep their defaults.
StreamStatistics ended_record(Codec codec, std::uint64_t sent, std::uint64_t received, std::uint64_t lost) {
    StreamStatistics s;
    s.codec = static_cast<std::uint32_t>(codec);
    s.packets_sent = sent;
    s.quality.received = received;
    s.quality.lost = lost;
    return s;
}

// Stands in for signalling: each request of the engine is stored where the test can read it and is
// reported as successful. Nothing reaches the far end until the test moves it there.
struct CallUa : test_support::ScriptedUaBase {
    std::uint64_t next_call = 1;
    std::vector<CallHandle> handles;
    // Empty until the engine first asks, which lets a test tell a request that never came from one
    // that did.
    std::optional<std::string> offer_sent;
    std::optional<std::string> answer_sent;
    std::optional<std::string> reoffer_answer;
    std::optional<std::string> reoffer_sent;
    // Refusals of calls and of re-offers land in the same list, so a test clears it before the
    // step it wants to observe.
    std::vector<std::pair<CallHandle, std::uint16_t>> rejected;
    std::vector<std::pair<CallHandle, EndReason>> hung_up;
    bool loopback = true;

    void calls(std::vector<CallHandle>& out) const override { out = handles; }

    // Handles count up from 1, which is why the first placed call shows up as "media call 1" in
    // the log.
    std::expected<CallHandle, UaRefusal> place(AccountId, const CallRequest& call, Instant) override {
        offer_sent = call.offer;
        handles.push_back(CallHandle{next_call++});
        return handles.back();
    }
    std::expected<void, UaRefusal> answer(CallHandle, const std::optional<WipingText>& sdp, Instant) override {
        answer_sent = sdp;
        return {};
    }
    std::expected<void, UaRefusal> accept_reoffer(CallHandle, const WipingText& sdp, Instant) override {
        reoffer_answer = sdp;
        return {};
    }
    std::expected<void, UaRefusal> change_formats(CallHandle, const WipingText& sdp, Instant) override {
        reoffer_sent = sdp;
        return {};
    }
    void reject(CallHandle call, std::uint16_t status, Instant) override { rejected.emplace_back(call, status); }
    void reject_reoffer(CallHandle call, std::uint16_t status, Instant) override { rejected.emplace_back(call, status); }
    void hangup_for(CallHandle call, const EndReason& reason, Instant) override { hung_up.emplace_back(call, reason); }
    // The engine uses this answer to decide whether a far end may name a loopback address for
    // media.
    std::optional<bool> signalling_on_loopback(CallHandle) const override { return loopback; }
    std::map<CallHandle, CallParties> parties;
    std::optional<CallParties> call_parties(CallHandle call) const override {
        auto it = parties.find(call);
        if (it == parties.end()) return std::nullopt;
        return it->second;
    }
};

// Every line the engine logs, at every level.
struct CapturingLog : LogSink {
    std::vector<std::string> lines;
    // Trace is the lowest threshold, so the search for leaked keys also covers the most talkative
    // lines.
    LogLevel level() const override { return LogLevel::Trace; }
    void admit(LogLevel, std::string_view target, std::string_view text, Instant) override {
        lines.push_back(std::string(target) + " " + std::string(text));
    }
};

using test_support::seed;
using test_support::catalogue;
using test_support::at_ms;

// `offset` is the position of the first sample in the whole tone. Passing i * frame for frame i
// makes the frames join without a jump in phase, which would smear the tone that goertzel looks
// for.
std::vector<std::int16_t> tone(std::size_t n, double hz, std::uint32_t rate, std::size_t offset) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * double(i + offset) / rate)));
    }
    return out;
}

using test_support::goertzel;

// One side of the call: its engine, user agent, log and media socket address.
struct Side {
    MediaEngine engine;
    CallUa ua;
    std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
    SocketAddr address;
    CallHandle call{};
    std::vector<MediaEvent> events;

    // `fill` seeds the engine's key source, so the two sides of a call are given different values
    // to avoid drawing the same keys. The wall clock is fixed too, which makes runs repeatable.
    Side(codec::CodecCatalog c, std::uint8_t fill, SocketAddr a, MediaConfig config = {})
        : engine(std::move(
              *MediaEngine::create(std::move(c), std::move(config), WallClock{0xE8000000ull << 32, {}}, seed(fill)))),
          address(a) {
        // Attached in the body because members are built in the order they are declared, and the
        // log comes after the engine.
        engine.set_log(log);
    }

    // Drains the pump; media events of the call are kept.
    void pump(Instant now) {
        // Stops at the first empty poll, and after 64 events in the worst case, so an engine that
        // keeps producing cannot hang the test.
        for (int i = 0; i < 64; ++i) {
            auto p = engine.poll_event(ua, now);
            if (!p) return;
            // The call's handle is dropped here. A side with several calls therefore collects the
            // events of all of them in one list.
            if (auto* m = std::get_if<std::pair<CallHandle, MediaEvent>>(&*p)) events.push_back(m->second);
        }
    }

    template <class F>
    auto with_session(F&& f) {
        // The slot is held before the lock is taken, so the lock is released before the reference
        // goes and the mutex outlives its guard. The callback runs with the session locked and
        // must not enter with_session for the same side again.
        auto slot = engine.share(call);
        EXPECT_TRUE(slot);
        std::lock_guard lock(slot->mutex);
        return f(*slot->session->media());
    }

    // Looks through everything collected so far, so it stays true after the call ends unless the
    // test clears events.
    bool started() const {
        return std::any_of(events.begin(), events.end(), [](const MediaEvent& e) { return e.get<MediaEvent::Started>(); });
    }
    std::optional<MediaError> failure() const {
        for (const auto& e : events) {
            if (const auto* f = e.get<MediaEvent::Failed>()) return f->error;
        }
        return std::nullopt;
    }
};

// Caller places, callee answers, both confirm; the descriptions cross as the user
// agents would carry them.
void connect(Side& caller, Side& callee, std::optional<std::string> rewrite_answer = std::nullopt,
             CallHandle callee_handle = CallHandle{77}) {
    // An ASSERT here only leaves connect, not the test that called it. That is why callers check
    // started() themselves afterwards.
    auto placed = caller.engine.place(caller.ua, AccountId{1}, CallRequest{"sip:bob@127.0.0.1", {}, {}, false},
                                      caller.address, at_ms(0));
    ASSERT_TRUE(placed) << placed.error().message();
    caller.call = *placed;
    ASSERT_TRUE(caller.ua.offer_sent);

    // Overwritten by every connect to the same callee. A test that joins several calls at one side
    // passes different handles and must set `call` again before using it.
    callee.call = callee_handle;
    callee.ua.handles.push_back(callee.call);
    UaEvent incoming;
    incoming.kind = UaEvent::Kind::IncomingCall;
    incoming.call = callee.call;
    incoming.account = AccountId{1};
    incoming.body = caller.ua.offer_sent;
    callee.ua.events.push_back(incoming);
    // The engine has to see the incoming call with its offer before it can be asked to answer it.
    callee.pump(at_ms(1));
    auto answered = callee.engine.answer(callee.ua, callee.call, callee.address, at_ms(2));
    ASSERT_TRUE(answered) << answered.error().message();
    ASSERT_TRUE(callee.ua.answer_sent);

    UaEvent confirmed;
    confirmed.kind = UaEvent::Kind::CallConfirmed;
    confirmed.call = caller.call;
    // A caller may be given another answer than the one the callee wrote; the callee is not told.
    confirmed.body = rewrite_answer ? rewrite_answer : callee.ua.answer_sent;
    confirmed.final_response = true;
    caller.ua.events.push_back(confirmed);
    caller.pump(at_ms(3));

    // No body this time: the callee already holds both the offer and its own answer, and the
    // confirmation alone lets it start.
    UaEvent acked;
    acked.kind = UaEvent::Kind::CallConfirmed;
    acked.call = callee.call;
    callee.ua.events.push_back(acked);
    callee.pump(at_ms(3));
}

// Hands every datagram each side's session has to the other, until both are keyed.
Instant shake_hands(Side& a, Side& b) {
    Instant now = at_ms(4);
    // 40 rounds of 10 ms bound the handshake at 400 ms of simulated time.
    for (int round = 0; round < 40; ++round) {
        const bool keyed = a.with_session([](MediaSession& s) { return s.keyed(); }) &&
                           b.with_session([](MediaSession& s) { return s.keyed(); });
        if (keyed) break;
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            // Datagrams are copied out first and delivered after the sender's lock is released, so
            // the two sessions are never locked together.
            std::vector<std::vector<std::uint8_t>> flight;
            from->with_session([&](MediaSession& s) {
                for (int n = 0; n < 16; ++n) {
                    auto d = s.poll_transmit(now);
                    if (!d) break;
                    EXPECT_EQ(d->destination, to->address);
                    flight.emplace_back(d->bytes.begin(), d->bytes.end());
                }
                return 0;
            });
            to->with_session([&](MediaSession& s) {
                for (auto& d : flight) s.receive(d, from->address, now);
                return 0;
            });
        }
        now = now.plus(Duration::from_millis(10));
        // Both clocks advance together, and the timeouts let a side repeat a flight that went
        // unanswered.
        a.engine.handle_timeout(now);
        b.engine.handle_timeout(now);
    }
    // Returned even if the rounds ran out without keys, so the caller has to check the security
    // state.
    return now;
}

// `from` sends a 1 kHz tone for a second; what `to` plays must carry it.
void expect_audio(Side& from, Side& to, Instant start) {
    // Rate and frame size come from the session, so the same routine serves PCMU at 8 kHz and
    // G.722 at 16 kHz.
    const auto [rate, frame] = from.with_session([](MediaSession& s) { return std::pair(s.codec_rate(), s.frame_samples()); });
    std::vector<std::int16_t> played;
    std::vector<std::int16_t> out(frame);
    int accepted = 0;
    // 50 frames of 20 ms make the one second.
    for (std::uint32_t i = 0; i < 50; ++i) {
        const Instant now = start.plus(Duration::from_millis(i * 20));
        std::vector<std::uint8_t> packet;
        SocketAddr dest{};
        from.with_session([&](MediaSession& s) {
            auto sent = s.capture(tone(frame, 1000, rate, i * frame), now);
            EXPECT_TRUE(sent && *sent);
            // Two layers to test: the call may fail, and it may succeed with nothing to send. The
            // bytes are copied because they are used after the session is unlocked.
            if (sent && *sent) {
                packet.assign((*sent)->bytes.begin(), (*sent)->bytes.end());
                dest = (*sent)->destination;
            }
            return 0;
        });
        ASSERT_EQ(dest, to.address);
        to.with_session([&](MediaSession& s) {
            const auto r = s.receive(packet, from.address, now);
            // Probation counts as arrived: the first packets of a new source are reported that way
            // before it is accepted.
            if (r == Received::Accepted || r == Received::Probation) ++accepted;
            // Playback runs on every step, whatever became of the packet, so the jitter buffer is
            // drained at the pace it is filled.
            s.playback(out);
            return 0;
        });
        played.insert(played.end(), out.begin(), out.end());
    }
    EXPECT_GE(accepted, 48);
    // Only the second half is judged, 4000 of 8000 samples at 8 kHz, so the silence while the
    // jitter buffer fills does not dilute the tone.
    const std::span<const std::int16_t> last(played.end() - rate / 2, played.end());
    // Two conditions together: the tone must stand 100 times above a frequency nobody sent, which
    // rejects noise, and exceed 0.25 * 4000 * 4000 = 4,000,000, which rejects a clean but faint
    // trace.
    const double at_tone = goertzel(last, 1000, rate);
    EXPECT_GT(at_tone, 100 * goertzel(last, 700, rate));
    EXPECT_GT(at_tone, 0.25 * 4000.0 * 4000.0);
}

// Ends only this side. The engine learns it from the user agent's event, so the far end's session
// goes on until it gets its own.
void end_call(Side& side, Instant now) {
    UaEvent ended;
    ended.kind = UaEvent::Kind::CallEnded;
    ended.call = side.call;
    ended.reason = CallEndReason::LocalHangup;
    side.ua.events.push_back(ended);
    side.pump(now);
}

// No key or secret of the call may reach a log line or the state text.
void expect_no_secrets(const Side& side, const std::vector<std::string>& secrets, const std::string& state) {
    for (const auto& line : side.log->lines) {
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    for (const auto& secret : secrets) EXPECT_EQ(state.find(secret), std::string::npos);
}

// The inline key of every crypto line in a description, as written.
std::vector<std::string> inline_keys(const std::string& sdp) {
    std::vector<std::string> out;
    // The search resumes one character after the last hit, so every crypto line is found.
    for (std::size_t at = sdp.find("inline:"); at != std::string::npos; at = sdp.find("inline:", at + 1)) {
        // "inline:" is seven characters long, so the key starts at `at` + 7. For "inline:abc|2^20"
        // the bar ends it and "abc" is returned. If no terminator follows, the count becomes huge
        // and substr stops at the end of the text.
        const std::size_t end = sdp.find_first_of("|\r\n ", at + 7);
        out.push_back(sdp.substr(at + 7, end - at - 7));
    }
    return out;
}

// Follows one call from offer to farewell, and gathers its keys on the way so that everything
// logged can be searched for them at the end.
TEST(EngineCall, SdesCallCarriesAudioBothWaysAndLogsNoKey) {
    Side alice(catalogue(SrtpPolicy::Required), 1, loop(1, 40000));
    Side bob(catalogue(SrtpPolicy::Required), 2, loop(1, 41000));
    connect(alice, bob);
    ASSERT_TRUE(alice.started()) << (alice.failure() ? alice.failure()->message() : "");
    ASSERT_TRUE(bob.started()) << (bob.failure() ? bob.failure()->message() : "");
    const auto security = alice.with_session([](MediaSession& s) { return s.security(); });
    EXPECT_EQ(security.exchange, SessionSecurity::Exchange::Sdes);
    EXPECT_TRUE(security.keys_in_place);

    expect_audio(alice, bob, at_ms(10));
    // Starts at 2000 ms, after the first direction has finished, so neither session sees time run
    // backwards.
    expect_audio(bob, alice, at_ms(2000));

    std::vector<std::string> secrets = inline_keys(*alice.ua.offer_sent);
    for (auto& k : inline_keys(*bob.ua.answer_sent)) secrets.push_back(k);
    // At least one key from each description; with an empty list the search for leaks would pass
    // without looking for anything.
    ASSERT_GE(secrets.size(), 2u);
    secrets.push_back("inline:");
    // Taken while the call still runs, because the state text can only leak keys that are in use.
    const std::string state = alice.engine.state(alice.ua, at_ms(3000)).render("", nullptr, 1 << 16);

    end_call(alice, at_ms(3100));
    end_call(bob, at_ms(3100));
    ASSERT_FALSE(alice.events.empty());
    const auto* ended = alice.events.back().get<MediaEvent::Ended>();
    ASSERT_TRUE(ended);
    // One packet for each of the 50 frames alice captured. What she received is allowed to fall
    // one short.
    EXPECT_EQ(ended->statistics.packets_sent, 50u);
    EXPECT_GE(ended->statistics.quality.received, 49u);
    // The RTCP BYE is kept for the host to send after the session is gone.
    auto farewell = alice.engine.poll_farewell();
    ASSERT_TRUE(farewell);
    EXPECT_EQ(farewell->destination, loop(1, 41001));  // RTCP on its own port
    // The ended call has no session left to share, although its last datagram was still there to
    // be polled.
    EXPECT_FALSE(alice.engine.share(alice.call));

    expect_no_secrets(alice, secrets, state);
    expect_no_secrets(bob, secrets, state);
    const auto has = [&](const Side& s, const std::string& text) {
        return std::any_of(s.log->lines.begin(), s.log->lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has(alice, "media call 1: media started"));
    EXPECT_TRUE(has(alice, "media call 1: media ended, PCMU, sent 50, received " +
                               std::to_string(ended->statistics.quality.received) + ", lost 0"));
    // CapturingLog writes the target, a space and the text, so target "call" and text "call 77:
    // ..." give the doubled word.
    EXPECT_TRUE(has(bob, "call call 77: incoming on account 1"));
}

// The CNAME a call announces in its description's a=ssrc line is the one its RTCP
// carries; each call draws its own, and neither names this end's address.
TEST(EngineCall, OneRandomCnameServesTheDescriptionAndTheRtcp) {
    // Takes what stands between " cname:" and the end of the line, or an empty string when there
    // is none, which the length check below then reports.
    const auto cname_in = [](const std::string& sdp) {
        const auto at = sdp.find(" cname:");
        if (at == std::string::npos) return std::string();
        return sdp.substr(at + 7, sdp.find('\r', at) - at - 7);
    };
    const auto contains = [](const std::vector<std::uint8_t>& bytes, std::string_view text) {
        return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
    };
    std::vector<std::string> names;
    // Both rounds use the same seeds, addresses and times. Names that differ at the end therefore
    // cannot be derived from any of these.
    for (std::uint8_t round = 0; round < 2; ++round) {
        Side alice(catalogue(SrtpPolicy::NotOffered), 41, loop(1, 40000));
        Side bob(catalogue(SrtpPolicy::NotOffered), 42, loop(1, 41000));
        auto placed = alice.engine.place(alice.ua, AccountId{1}, CallRequest{"sip:bob@127.0.0.1", {}, {}, false},
                                         alice.address, at_ms(0));
        ASSERT_TRUE(placed);
        alice.call = *placed;
        // A caller that bundles its streams gets the answer's stream attributes, a=ssrc among them.
        std::string offer = *alice.ua.offer_sent;
        // Inserted before the m= line, this belongs to the whole session. The mid goes directly
        // after the m= line, past its CRLF, and so into the audio section. The second position is
        // searched anew because the first insertion moved everything.
        offer.replace(offer.find("m=audio"), 0, "a=group:BUNDLE 0\r\n");
        offer.replace(offer.find("\r\n", offer.find("m=audio")) + 2, 0, "a=mid:0\r\n");
        bob.call = CallHandle{77};
        bob.ua.handles.push_back(bob.call);
        UaEvent incoming;
        incoming.kind = UaEvent::Kind::IncomingCall;
        incoming.call = bob.call;
        incoming.account = AccountId{1};
        incoming.body = offer;
        bob.ua.events.push_back(incoming);
        bob.pump(at_ms(1));
        ASSERT_TRUE(bob.engine.answer(bob.ua, bob.call, bob.address, at_ms(2)));
        UaEvent acked;
        acked.kind = UaEvent::Kind::CallConfirmed;
        acked.call = bob.call;
        bob.ua.events.push_back(acked);
        bob.pump(at_ms(3));
        ASSERT_TRUE(bob.started()) << (bob.failure() ? bob.failure()->message() : "") << offer << "\n"
                                   << bob.ua.answer_sent.value_or("no answer");
        const std::string announced = cname_in(*bob.ua.answer_sent);
        ASSERT_EQ(announced.size(), 16u) << *bob.ua.answer_sent;
        names.push_back(announced);

        std::vector<std::uint8_t> report;
        // Time moves in 20 ms steps until the first report appears, with 20 s as the limit,
        // because RTCP goes out at an interval the session chooses.
        for (std::uint64_t ms = 20; ms < 20000 && report.empty(); ms += 20) {
            bob.engine.handle_timeout(at_ms(ms));
            bob.with_session([&](MediaSession& s) {
                if (auto out = s.poll_rtcp(at_ms(ms))) report.assign(out->bytes.begin(), out->bytes.end());
                return 0;
            });
        }
        ASSERT_FALSE(report.empty());
        // The call has no SRTP, so the report is readable and a plain byte search can find the
        // name.
        EXPECT_TRUE(contains(report, announced));
        EXPECT_FALSE(contains(report, "127.0.0.1"));
        EXPECT_FALSE(contains(report, "kelvor@"));
        EXPECT_EQ(announced.find("127.0.0.1"), std::string::npos);
    }
    EXPECT_NE(names[0], names[1]);
}

// Both sides talk for `ms` from `start`, 20 ms a frame, and their RTCP crosses too;
// the far end's last `quiet_ms` are silent (it stops sending). The end instant.
Instant talk(Side& a, Side& b, Instant start, std::uint64_t ms, std::uint64_t quiet_ms = 0) {
    Instant now = start;
    // Simulated time, one frame per step for both directions; each direction is delivered before
    // the other is captured.
    for (std::uint64_t t = 0; t < ms; t += 20) {
        now = start.plus(Duration::from_millis(t));
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            std::vector<std::vector<std::uint8_t>> flight;
            // Only b falls silent. With 12000 ms and 3000 quiet, b's last frame goes out at t =
            // 8980, which makes 450 frames. With 0 the condition never holds, since t stays below
            // ms.
            const bool quiet = from == &b && t + quiet_ms >= ms;
            from->engine.handle_timeout(now);
            from->with_session([&](MediaSession& s) {
                if (!quiet) {
                    // The offset is the sample index at time t: t = 20 gives 160 at 8 kHz and 320
                    // at 16 kHz.
                    auto sent = s.capture(tone(s.frame_samples(), 1000, s.codec_rate(), t * s.codec_rate() / 1000), now);
                    if (sent && *sent) flight.emplace_back((*sent)->bytes.begin(), (*sent)->bytes.end());
                }
                while (auto r = s.poll_rtcp(now)) flight.emplace_back(r->bytes.begin(), r->bytes.end());
                return 0;
            });
            to->with_session([&](MediaSession& s) {
                // RTP and RTCP arrive mixed through the same entry, and the session tells them
                // apart.
                for (auto& d : flight) s.receive(d, from->address, now);
                std::vector<std::int16_t> out(s.frame_samples());
                s.playback(out);
                return 0;
            });
        }
    }
    // The instant of the last frame, `ms` - 20 after the start, and not the end of the interval.
    return now;
}

// A call's end event carries the whole record of its stream: what it sent, what its
// jitter buffer made of what came in, the round trip RTCP measured, the VoIP metrics
// (scored on G.711, unscored on G.722), how long the far end had been silent, and a
// score.
TEST(EngineCall, TheEndEventCarriesTheStreamsWholeRecord) {
    struct Case {
        const char* name;
        Codec codec;
        std::uint64_t quiet_ms;
        // G.722 samples at 16 kHz but codes at the same 64 kbit/s as G.711, so a 20 ms frame takes
        // 160 octets in either codec.
        std::uint64_t octets_per_frame;
        bool scored;
    };
    const Case cases[] = {
        {"PCMU, the far end talking to the end", Codec::Pcmu, 0, 160, true},
        {"PCMU, the far end silent for the last 3 s", Codec::Pcmu, 3000, 160, true},
        {"G.722", Codec::G722, 0, 160, false},
    };
    // Counts up for every side, so no two engines in the table share a seed.
    std::uint8_t fill = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Side alice(catalogue(SrtpPolicy::NotOffered, {c.codec}), fill++, loop(1, 40000));
        Side bob(catalogue(SrtpPolicy::NotOffered, {c.codec}), fill++, loop(1, 41000));
        connect(alice, bob);
        ASSERT_TRUE(alice.started() && bob.started());
        const Instant last = talk(alice, bob, at_ms(20), 12000, c.quiet_ms);
        const Instant end = last.plus(Duration::from_millis(20));
        // Read before the call ends, since the session is gone afterwards, and at the very instant
        // the end event will carry, so that the two records can be compared as a whole.
        const auto live = alice.with_session([&](MediaSession& s) { return s.statistics(end); });

        end_call(alice, end);
        const auto* ended = alice.events.back().get<MediaEvent::Ended>();
        ASSERT_TRUE(ended);
        const StreamStatistics& st = ended->statistics;
        // The record is the one the session gave at the same instant.
        EXPECT_EQ(st, live);
        EXPECT_EQ(st.codec, static_cast<std::uint32_t>(c.codec));
        // 12000 ms at 20 ms a frame; alice talks through to the end in every case.
        EXPECT_EQ(st.packets_sent, 600u);
        EXPECT_EQ(st.octets_sent, 600u * c.octets_per_frame);
        // 600 packets when the far end keeps talking, 450 when it stops 3 s early. The lower check
        // allows two fewer, the upper one none extra.
        const std::uint64_t heard = (12000 - c.quiet_ms) / 20;
        EXPECT_GE(st.quality.received + 2, heard);
        EXPECT_LE(st.quality.received, heard);
        EXPECT_EQ(st.quality.lost, 0u);
        if (c.quiet_ms == 0) {
            EXPECT_GT(st.quality.delay, Duration{});
        }
        ASSERT_TRUE(st.round_trip);
        EXPECT_LT(*st.round_trip, Duration::from_millis(100));
        // The far end's silence, counted from its last packet.
        EXPECT_GE(st.silent_for, Duration::from_millis(c.quiet_ms));
        // In the quiet case the last packet arrives at 9000 ms and the record is taken at 12020,
        // so the silence is 3020 ms, inside the range 3000 to 3040.
        EXPECT_LE(st.silent_for, Duration::from_millis(c.quiet_ms + 40));
        ASSERT_TRUE(st.voip_metrics);
        // 127 is the value RTCP's VoIP metrics use for "unavailable", so anything else means that
        // a score was worked out.
        EXPECT_EQ(st.voip_metrics->r_factor != 127, c.scored);
        EXPECT_EQ(st.voip_metrics->mos_lq != 127, c.scored);
        EXPECT_FALSE(st.feedback);
        EXPECT_EQ(st.feedback_counts, rtp::avpf::FeedbackCounts{});
        EXPECT_EQ(st.fec_recovered, 0u);
        EXPECT_GT(st.score(), 80.0f);
        EXPECT_LE(st.score(), 100.0f);
    }
}

// The stack's media settings reach every call's session: the render delay (checked
// against the echo history), the stall watchdog, the RTCP bandwidth, silence
// suppression and what a held party hears.
TEST(EngineCall, TheStacksMediaSettingsReachTheSession) {
    const auto config = [](auto edit) {
        MediaConfig c;
        edit(c);
        return c;
    };
    // Signs of each setting in a running call: its start or failure, a stall by 2.1 s,
    // RTCP within 20 s, packets for 50 silent frames, and whether a held party is sent
    // the tone rather than silence.
    struct Seen {
        std::optional<std::string> failure;
        bool stalled = false;
        bool reported = false;
        int silent_packets = 0;
        bool held_hears_tone = false;
    };
    // Plays one fixed scenario and reports what could be seen of it, so runs differ only in
    // alice's settings. Bob keeps the defaults.
    const auto run = [](MediaConfig c) {
        Seen seen;
        Side alice(catalogue(SrtpPolicy::NotOffered), 71, loop(1, 40000), std::move(c));
        Side bob(catalogue(SrtpPolicy::NotOffered), 72, loop(1, 41000));
        connect(alice, bob);
        if (auto f = alice.failure()) seen.failure = f->message();
        // A call that failed to start has no session, so the remaining steps would have nothing to
        // work on.
        if (!alice.started()) return seen;
        // Nobody has sent alice a packet since the call started at 3 ms. At 2100 ms a watchdog of
        // 2 s has run out, while the default one has not.
        alice.engine.handle_timeout(at_ms(2100));
        alice.pump(at_ms(2100));
        seen.stalled = std::any_of(alice.events.begin(), alice.events.end(),
                                   [](const MediaEvent& e) { return e.get<MediaEvent::Stalled>() != nullptr; });
        alice.with_session([&](MediaSession& s) {
            const std::vector<std::int16_t> quiet(s.frame_samples(), 0);
            for (std::uint64_t i = 0; i < 50; ++i) {
                auto sent = s.capture(quiet, at_ms(2200 + 20 * i));
                if (sent && *sent) ++seen.silent_packets;
            }
            s.set_holding(true);
            auto sent = s.capture(tone(s.frame_samples(), 1000, s.codec_rate(), 0), at_ms(3300));
            if (sent && *sent) {
                // Skips the fixed RTP header of 12 bytes. What follows is PCMU, where 0xFF codes a
                // zero sample, so any other byte means that sound went out.
                const auto payload = std::span((*sent)->bytes).subspan(12);
                seen.held_hears_tone = std::any_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b != 0xFF; });
            }
            s.set_holding(false);
            // Continues after the last capture and covers 20 s in steps of 100 ms, stopping at the
            // first report.
            for (std::uint64_t ms = 3400; ms < 23400 && !seen.reported; ms += 100) {
                seen.reported = s.poll_rtcp(at_ms(ms)).has_value();
            }
            return 0;
        });
        return seen;
    };

    // The defaults come first as the baseline. Each run below then changes one setting and checks
    // the sign that belongs to it.
    const Seen plain = run({});
    EXPECT_FALSE(plain.failure);
    EXPECT_FALSE(plain.stalled);
    EXPECT_TRUE(plain.reported);
    EXPECT_EQ(plain.silent_packets, 50);
    EXPECT_FALSE(plain.held_hears_tone);

    // 500 ms and 501 ms stand on either side of the limit: a delay equal to the echo history is
    // accepted, one millisecond more fails the call.
    EXPECT_FALSE(run(config([](MediaConfig& c) { c.render_delay = Duration::from_millis(500); })).failure);
    EXPECT_EQ(run(config([](MediaConfig& c) { c.render_delay = Duration::from_millis(501); })).failure,
              "a render-to-capture delay of 501 ms; this build keeps 500 ms of history");
    EXPECT_TRUE(run(config([](MediaConfig& c) { c.stall_interval = Duration{2, 0}; })).stalled);
    // An empty interval switches the watchdog off and does not mean zero.
    EXPECT_FALSE(run(config([](MediaConfig& c) { c.stall_interval.reset(); })).stalled);
    // So little bandwidth stretches the interval between reports beyond the 20 s that are watched.
    EXPECT_FALSE(run(config([](MediaConfig& c) { c.rtcp_bandwidth = 0.1; })).reported);
    // Suppression still lets some packets through, so the check asks for fewer than half of the
    // 50.
    EXPECT_LT(run(config([](MediaConfig& c) { c.silence_suppression = true; })).silent_packets, 25);
    EXPECT_TRUE(run(config([](MediaConfig& c) { c.held_party_audio = true; })).held_hears_tone);
}

// Media starts before any key exists here: the descriptions only agree on the roles, and the
// handshake then runs over the media path.
TEST(EngineCall, DtlsSrtpCallHandshakesThenCarriesAudio) {
    Side alice(catalogue(SrtpPolicy::DtlsRequired), 3, loop(1, 42000));
    Side bob(catalogue(SrtpPolicy::DtlsRequired), 4, loop(1, 43000));
    connect(alice, bob);
    ASSERT_TRUE(alice.started()) << (alice.failure() ? alice.failure()->message() : "");
    ASSERT_TRUE(bob.started()) << (bob.failure() ? bob.failure()->message() : "");
    EXPECT_NE(alice.ua.offer_sent->find("a=setup:actpass"), std::string::npos);
    EXPECT_NE(bob.ua.answer_sent->find("a=setup:active"), std::string::npos);
    // The answerer said active, so it is the client.
    EXPECT_EQ(bob.with_session([](MediaSession& s) { return s.handshake_is_server(); }), std::optional(false));
    // The offer said actpass and left the choice to bob, so his choice of active makes alice the
    // server.
    EXPECT_EQ(alice.with_session([](MediaSession& s) { return s.handshake_is_server(); }), std::optional(true));

    const Instant keyed = shake_hands(alice, bob);
    const auto security = alice.with_session([](MediaSession& s) { return s.security(); });
    ASSERT_TRUE(security.keys_in_place);
    EXPECT_EQ(security.exchange, SessionSecurity::Exchange::DtlsSrtp);
    EXPECT_TRUE(security.peer_authenticated);
    // Keys may be in place while the event that tells of them still waits in the engine, so it is
    // pumped out first.
    alice.pump(keyed);
    EXPECT_TRUE(std::any_of(alice.events.begin(), alice.events.end(),
                            [](const MediaEvent& e) { return e.get<MediaEvent::Secured>(); }));

    expect_audio(alice, bob, keyed);
    expect_audio(bob, alice, keyed.plus(Duration{2, 0}));

    // Both calls of a stack present the one cached certificate.
    auto first = alice.engine.identity_for(true, alice.call, keyed);
    auto fresh = alice.engine.identity_for(false, CallHandle{}, keyed.plus(Duration{60, 0}));
    ASSERT_TRUE(first && fresh);
    // The pointers are compared, not the contents: the second request, a minute later, has to
    // return the very same object.
    EXPECT_EQ(first->get(), fresh->get());
    EXPECT_NE(alice.ua.offer_sent->find((*first)->fingerprint_text), std::string::npos);

    const std::string state = alice.engine.state(alice.ua, keyed).render("", nullptr, 1 << 16);
    end_call(alice, keyed.plus(Duration{5, 0}));
    // Only marker words are searched for in this case, because a DTLS call never writes its SRTP
    // keys into a description.
    expect_no_secrets(alice, {"inline:", "ice-pwd"}, state);
}

// The far end's answer names where media goes; only a unicast address this end may
// reach is used.
TEST(EngineCall, MediaGoesOnlyToAddressesItMay) {
    struct Case {
        const char* address;
        bool loopback_signalling;
        bool starts;
        // Starting and sending are separate outcomes: a call on hold starts normally and simply
        // produces no packets.
        bool sends;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true, true},    // a loopback call
        {"127.0.0.1", false, false, false},  // a far end pointing this end at its own host
        {"224.0.0.9", true, false, false},
        {"255.255.255.255", true, false, false},
        {"0.0.0.9", true, false, false},
        {"0.0.0.0", true, true, false},  // held the old way: nothing is sent
        {"rtcp 224.0.0.9", true, false, false},  // a=rtcp naming a group of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Side alice(catalogue(SrtpPolicy::NotOffered), 5, loop(1, 44000));
        Side bob(catalogue(SrtpPolicy::NotOffered), 6, loop(1, 45000));
        alice.ua.loopback = c.loopback_signalling;
        // Placing learns how the call's signalling runs; the answer is then rewritten.
        auto placed = alice.engine.place(alice.ua, AccountId{1}, CallRequest{"sip:bob@127.0.0.1", {}, {}, false},
                                         alice.address, at_ms(0));
        ASSERT_TRUE(placed);
        alice.call = *placed;
        UaEvent incoming;
        incoming.kind = UaEvent::Kind::IncomingCall;
        incoming.call = bob.call = CallHandle{77};
        incoming.body = alice.ua.offer_sent;
        bob.ua.events.push_back(incoming);
        bob.pump(at_ms(1));
        ASSERT_TRUE(bob.engine.answer(bob.ua, bob.call, bob.address, at_ms(2)));
        std::string answer = *bob.ua.answer_sent;
        const std::string_view address(c.address);
        // The prefix of five characters marks a row that leaves the connection address alone and
        // adds a separate address for RTCP.
        if (address.starts_with("rtcp ")) {
            // Placed before the rtpmap line, the attribute falls inside the audio section, where
            // it applies to that stream.
            const auto m = answer.find("a=rtpmap");
            answer.insert(m, "a=rtcp:45001 IN IP4 " + std::string(address.substr(5)) + "\r\n");
        } else {
            for (std::size_t at = answer.find("IN IP4 127.0.0.1"); at != std::string::npos;
                 at = answer.find("IN IP4 127.0.0.1", at + 1)) {
                answer.replace(at, 16, std::string("IN IP4 ") + c.address);
            }
        }
        UaEvent confirmed;
        confirmed.kind = UaEvent::Kind::CallConfirmed;
        confirmed.call = alice.call;
        confirmed.body = answer;
        confirmed.final_response = true;
        alice.ua.events.push_back(confirmed);
        alice.pump(at_ms(3));
        EXPECT_EQ(alice.started(), c.starts);
        if (!c.starts) {
            ASSERT_TRUE(alice.failure());
            EXPECT_EQ(alice.failure()->kind, MediaError::Kind::Description);
            // A refused description leaves no session behind, so the checks on sending below would
            // have nothing to ask.
            EXPECT_FALSE(alice.engine.share(alice.call));
            continue;
        }
        const bool sent = alice.with_session([&](MediaSession& s) {
            auto out = s.capture(tone(160, 1000, 8000, 0), at_ms(20));
            // True only if the capture succeeded and also produced a packet; on hold it yields
            // none.
            return out && *out;
        });
        EXPECT_EQ(sent, c.sends);
    }
}

// A forged packet from a new address must not move a keyed call's media (it would
// take this end's audio with it); the far end's authenticated packets from its real
// address (behind a NAT, say) do.
TEST(EngineCall, KeyedCallMovesOnlyAfterAnAuthenticatedPacket) {
    Side alice(catalogue(SrtpPolicy::Required), 7, loop(1, 46000));
    Side bob(catalogue(SrtpPolicy::Required), 8, loop(1, 47000));
    connect(alice, bob);
    ASSERT_TRUE(alice.started() && bob.started());
    const SocketAddr moved = loop(1, 47999);
    std::uint32_t i = 0;
    // Each use captures a new frame from alice, so sequence numbers and time go forward even when
    // the packet is then spoiled. A forged packet therefore fails on its tag and not as a repeat.
    auto send_from = [&](const SocketAddr& source, bool forge) {
        std::vector<std::uint8_t> packet;
        const Instant now = at_ms(100 + 20 * i);
        alice.with_session([&](MediaSession& s) {
            auto sent = s.capture(tone(160, 1000, 8000, i * 160), now);
            packet.assign((*sent)->bytes.begin(), (*sent)->bytes.end());
            return 0;
        });
        ++i;
        if (forge) packet.back() ^= 0x5A;  // the authentication tag no longer holds
        return bob.with_session([&](MediaSession& s) { return s.receive(packet, source, now); });
    };
    // Captures a frame at bob and reads its destination, which shows where his media would go at
    // that moment.
    auto bob_sends_to = [&] {
        return bob.with_session([&](MediaSession& s) {
            auto out = s.capture(tone(160, 1000, 8000, 0), at_ms(100 + 20 * i));
            return (*out)->destination;
        });
    };
    // Eight in a row, so neither the first nor repeated attempts from one address may move the
    // media.
    for (int n = 0; n < 8; ++n) EXPECT_EQ(send_from(moved, true), Received::Unprotect);
    EXPECT_EQ(bob_sends_to(), alice.address);
    // A single authenticated packet is enough to move the call, although the new source is still
    // on probation.
    EXPECT_EQ(send_from(moved, false), Received::Probation);
    EXPECT_EQ(bob_sends_to(), moved);
}

// One side re-offers, the other answers; both then settle as the user agents report
// the session changed.
void renegotiate(Side& offerer, Side& answerer, const std::string& reoffer, Instant now) {
    UaEvent in;
    in.kind = UaEvent::Kind::Reoffer;
    in.call = answerer.call;
    in.body = reoffer;
    // Forgets the answer of an earlier round, so the check below cannot be met by a stale one.
    answerer.ua.reoffer_answer.reset();
    answerer.ua.events.push_back(in);
    // During this pump the engine answers through accept_reoffer, and that fills reoffer_answer.
    answerer.pump(now);
    ASSERT_TRUE(answerer.ua.reoffer_answer);
    UaEvent done;
    done.kind = UaEvent::Kind::SessionChanged;
    done.call = offerer.call;
    // Local and remote are seen from the side that gets the event, so the same two descriptions
    // change places for the answerer further down.
    done.local_body = reoffer;
    done.remote_body = answerer.ua.reoffer_answer;
    offerer.ua.events.push_back(done);
    offerer.pump(now);
    done.call = answerer.call;
    done.local_body = answerer.ua.reoffer_answer;
    done.remote_body = reoffer;
    answerer.ua.events.push_back(done);
    answerer.pump(now);
}

TEST(EngineCall, CodecChangeRebuildsTheRunningSessionsAndAudioGoesOn) {
    Side alice(catalogue(SrtpPolicy::Required, {Codec::Pcmu, Codec::G722}), 11, loop(1, 50000));
    Side bob(catalogue(SrtpPolicy::Required, {Codec::Pcmu, Codec::G722}), 12, loop(1, 51000));
    connect(alice, bob);
    ASSERT_TRUE(alice.started() && bob.started());
    expect_audio(alice, bob, at_ms(10));
    // Kept for comparison. Whoever already shares this slot, such as an audio thread, must find
    // the new session in it after the change.
    const auto slot_before = alice.engine.share(alice.call);

    const std::string_view order[] = {"G722", "PCMU"};
    ASSERT_TRUE(alice.engine.change_codecs(alice.ua, alice.call, order, at_ms(1100)));
    ASSERT_TRUE(alice.ua.reoffer_sent);
    // 9 and 0 are the static payload types of G.722 and PCMU, so their order shows the new
    // preference. The profile stays RTP/SAVP.
    EXPECT_NE(alice.ua.reoffer_sent->find("m=audio 50000 RTP/SAVP 9 0"), std::string::npos) << *alice.ua.reoffer_sent;
    // Emptied so that the Started events of the call do not count among what the change brings.
    alice.events.clear();
    bob.events.clear();
    renegotiate(alice, bob, *alice.ua.reoffer_sent, at_ms(1110));
    ASSERT_EQ(alice.events.size(), 1u) << (alice.failure() ? alice.failure()->message() : "");
    const auto* changed = alice.events[0].get<MediaEvent::Changed>();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->codec, Codec::G722);
    EXPECT_EQ(alice.engine.share(alice.call), slot_before);  // rebuilt in place
    EXPECT_EQ(alice.engine.call_catalog(alice.call)->codecs.front(), Codec::G722);
    // The rate of the audio itself. SDP lists G.722 at 8000 for historical reasons, but the
    // samples run at 16000.
    EXPECT_EQ(alice.with_session([](MediaSession& s) { return s.codec_rate(); }), 16000u);
    expect_audio(alice, bob, at_ms(1200));
    expect_audio(bob, alice, at_ms(2300));

    // The same offer again changes nothing and says nothing.
    alice.events.clear();
    // Produces another re-offer with the same codec order; settling it must raise no event,
    // because the running session already fits.
    ASSERT_TRUE(alice.engine.change_codecs(alice.ua, alice.call, order, at_ms(3400)));
    renegotiate(alice, bob, *alice.ua.reoffer_sent, at_ms(3410));
    EXPECT_TRUE(alice.events.empty());
}

// After a network change the call moves to a new local address by re-offer: a new
// address on the wire gets new keys, and audio goes on from there.
TEST(EngineCall, ReaddressingMovesTheCallWithFreshKeys) {
    Side alice(catalogue(SrtpPolicy::Required), 32, loop(1, 65000));
    Side bob(catalogue(SrtpPolicy::Required), 33, loop(1, 65100));
    connect(alice, bob);
    expect_audio(alice, bob, at_ms(10));
    const auto old_keys = inline_keys(*alice.ua.offer_sent);

    // Only the socket behind a fixed public address changed: the keys stay.
    ASSERT_TRUE(alice.engine.readdress(alice.ua, alice.call, loop(1, 65010), alice.address, at_ms(1100)));
    // The description still shows port 65000, since the public address passed as the fourth
    // argument is unchanged and only the local socket moved.
    EXPECT_EQ(inline_keys(*alice.ua.reoffer_sent), old_keys);
    EXPECT_NE(alice.ua.reoffer_sent->find("m=audio 65000 "), std::string::npos);

    const SocketAddr moved = loop(1, 65020);
    // Without a fixed public address the new socket itself is what the description shows, so port
    // 65020 appears and the key has to change with it.
    ASSERT_TRUE(alice.engine.readdress(alice.ua, alice.call, moved, std::nullopt, at_ms(1200)));
    const std::string reoffer = *alice.ua.reoffer_sent;
    EXPECT_NE(reoffer.find("m=audio 65020 "), std::string::npos);
    ASSERT_EQ(inline_keys(reoffer).size(), 1u);
    EXPECT_NE(inline_keys(reoffer), old_keys);
    EXPECT_EQ(alice.engine.readdress(alice.ua, CallHandle{99}, moved, std::nullopt, at_ms(1200)).error().kind,
              MediaError::Kind::NoSuchCall);

    // The new keys take effect here, once both sides have settled. Until then the offer is only a
    // proposal.
    renegotiate(alice, bob, reoffer, at_ms(1300));
    EXPECT_FALSE(alice.failure());
    EXPECT_FALSE(bob.failure());
    // expect_audio compares destinations with this field and uses it as the source address, so it
    // has to follow the move first.
    alice.address = moved;
    expect_audio(alice, bob, at_ms(1400));
    expect_audio(bob, alice, at_ms(2500));
}

TEST(EngineCall, ReoffersThatWouldWeakenOrSwapKeysAreRefused) {
    Side alice(catalogue(SrtpPolicy::DtlsRequired), 13, loop(1, 52000));
    Side bob(catalogue(SrtpPolicy::DtlsRequired), 14, loop(1, 53000));
    connect(alice, bob);
    shake_hands(alice, bob);
    ASSERT_TRUE(bob.with_session([](MediaSession& s) { return s.keyed(); }));
    const std::string offer = *alice.ua.offer_sent;
    // Clears what earlier cases left, then hands bob the body. Afterwards events, rejected and
    // reoffer_answer speak of this re-offer alone.
    auto reoffer_to_bob = [&](const std::string& body) {
        bob.events.clear();
        bob.ua.rejected.clear();
        bob.ua.reoffer_answer.reset();
        UaEvent in;
        in.kind = UaEvent::Kind::Reoffer;
        in.call = bob.call;
        in.body = body;
        bob.ua.events.push_back(in);
        bob.pump(at_ms(500));
    };
    struct Case {
        const char* name;
        std::string body;
        std::optional<MediaError::Kind> error;
    };
    std::string plain = offer;
    // "UDP/TLS/RTP/SAVP" has 16 characters; replacing it leaves an otherwise valid offer that asks
    // for media without encryption.
    plain.replace(plain.find("UDP/TLS/RTP/SAVP"), 16, "RTP/AVP");
    std::string other_cert = offer;
    // 22 is the length of "a=fingerprint:sha-256 ", so fp points at the first hex digit. Swapping
    // that digit between A and B keeps the fingerprint well formed but makes it name another
    // certificate.
    const auto fp = other_cert.find("a=fingerprint:sha-256 ") + 22;
    other_cert[fp] = other_cert[fp] == 'A' ? 'B' : 'A';
    std::string swap = offer;
    swap.replace(swap.find("a=setup:actpass"), 15, "a=setup:active");  // bob would have to serve
    std::string upper = offer;
    // A SHA-256 fingerprint takes 95 characters: 32 pairs of hex digits and 31 colons between
    // them.
    std::transform(upper.begin() + static_cast<std::ptrdiff_t>(fp), upper.begin() + static_cast<std::ptrdiff_t>(fp) + 95,
                   upper.begin() + static_cast<std::ptrdiff_t>(fp), [](char c) { return static_cast<char>(std::tolower(c)); });
    // The same call goes through every row, so a refused re-offer also has to leave it fit for the
    // next one.
    const Case cases[] = {
        {"plain RTP", plain, MediaError::Kind::SrtpRequired},
        {"another certificate", other_cert, MediaError::Kind::DtlsFingerprintChanged},
        {"the same certificate in lower case", upper, {}},
        {"unparsable", "v=0\r\nnonsense", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reoffer_to_bob(c.body);
        // A refusal on security grounds shows twice: as a failure event for the host and as status
        // 488 for the far end.
        if (c.error) {
            ASSERT_TRUE(bob.failure());
            EXPECT_EQ(bob.failure()->kind, *c.error);
            ASSERT_EQ(bob.ua.rejected.size(), 1u);
            EXPECT_EQ(bob.ua.rejected[0].second, 488);
        } else if (std::string_view(c.name) == "unparsable") {
            EXPECT_FALSE(bob.failure());
            ASSERT_EQ(bob.ua.rejected.size(), 1u);
        } else {
            EXPECT_TRUE(bob.ua.rejected.empty());
            ASSERT_TRUE(bob.ua.reoffer_answer);
            EXPECT_NE(bob.ua.reoffer_answer->find("a=setup:active"), std::string::npos);
            // Settling the accepted re-offer keeps the running handshake.
            UaEvent done;
            done.kind = UaEvent::Kind::SessionChanged;
            done.call = bob.call;
            done.local_body = bob.ua.reoffer_answer;
            done.remote_body = c.body;
            bob.ua.events.push_back(done);
            bob.pump(at_ms(510));
            EXPECT_FALSE(bob.failure()) << bob.failure()->message();
        }
        // The running keys stand whatever the re-offer said.
        EXPECT_TRUE(bob.with_session([](MediaSession& s) { return s.keyed(); }));
    }
    // An offer that says active would make bob the server, while he runs as the client since the
    // first answer. Roles cannot be exchanged under a running handshake, so this is refused.
    reoffer_to_bob(swap);
    ASSERT_TRUE(bob.failure());
    EXPECT_EQ(bob.failure()->kind, MediaError::Kind::DtlsRoleChanged);
}

// A best-effort call answered with crypto lines this end cannot use is hung up once
// confirmed; a strict one answered on plain RTP too, with a reason saying SRTP is
// required.
TEST(EngineCall, UnusableKeysEndTheCallWithTheirReason) {
    struct Case {
        SrtpPolicy policy;
        const char* text;
        const char* crypto;
    };
    const char* line = "a=crypto:9 F8_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw\r\n";
    // The two rows differ in policy and in the far end's answer, and each names the text that the
    // hangup has to carry.
    for (const Case& c : {Case{SrtpPolicy::BestEffort, "No usable SRTP key", line},
                          Case{SrtpPolicy::Required, "SRTP required", ""}}) {
        Side alice(catalogue(c.policy), 15, loop(1, 54000));
        // Bob answers on plain RTP, perhaps with a crypto line of a suite alice never offered.
        auto placed = alice.engine.place(alice.ua, AccountId{1}, CallRequest{"sip:bob@127.0.0.1", {}, {}, false},
                                         alice.address, at_ms(0));
        ASSERT_TRUE(placed);
        alice.call = *placed;
        const std::string answer =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio 55000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" +
            std::string(c.crypto);
        UaEvent confirmed;
        confirmed.kind = UaEvent::Kind::CallConfirmed;
        confirmed.call = alice.call;
        confirmed.body = answer;
        confirmed.final_response = true;
        alice.ua.events.push_back(confirmed);
        alice.pump(at_ms(3));
        EXPECT_FALSE(alice.started());
        // The engine ends the call through the user agent, so the request shows up here. There has
        // to be one, even though the failure could be noticed in several steps.
        ASSERT_EQ(alice.ua.hung_up.size(), 1u) << static_cast<int>(c.policy);
        EXPECT_EQ(alice.ua.hung_up[0].second, (EndReason{"SIP", 488, c.text}));
    }
}

TEST(EngineCall, JoinsPairCompatibleCallsAndAnEndedCallFreesItsPartner) {
    Side hub(catalogue(SrtpPolicy::NotOffered, {Codec::Pcmu, Codec::G722}), 17, loop(1, 56000));
    Side p1(catalogue(SrtpPolicy::NotOffered, {Codec::Pcmu}), 18, loop(1, 57000));
    Side p2(catalogue(SrtpPolicy::NotOffered, {Codec::Pcmu}), 19, loop(1, 57100));
    Side p3(catalogue(SrtpPolicy::NotOffered, {Codec::G722}), 20, loop(1, 57200));
    // The hub answers all three calls at one address. Distinct handles keep them apart, and
    // hub.call is left at 73.
    connect(p1, hub, std::nullopt, CallHandle{71});
    connect(p2, hub, std::nullopt, CallHandle{72});
    connect(p3, hub, std::nullopt, CallHandle{73});
    const CallHandle c1{71}, c2{72}, c3{73};
    ASSERT_EQ(std::count_if(hub.events.begin(), hub.events.end(), [](const MediaEvent& e) {
                  return e.get<MediaEvent::Started>() != nullptr;
              }),
              3);
    // A refusal is checked for its kind and must change nothing, since the valid join of c1 and c2
    // below still has to succeed.
    EXPECT_EQ(hub.engine.join(c1, c1).error().kind, MediaError::Kind::SameCall);
    EXPECT_EQ(hub.engine.join(c1, CallHandle{99}).error().kind, MediaError::Kind::NoSuchCall);
    EXPECT_EQ(hub.engine.leave(c1).error().kind, MediaError::Kind::NotJoined);
    EXPECT_EQ(hub.engine.join(c1, c3).error().kind, MediaError::Kind::JoinIncompatible);  // 8 kHz with 16 kHz
    ASSERT_TRUE(hub.engine.join(c1, c2));
    // The join is asked from the other side here, so it has to be recorded for both calls.
    EXPECT_EQ(hub.engine.joined_with(c2), c1);
    // c3 also runs at another rate than c2, yet the reported reason is the existing join, so that
    // is looked at before the rates.
    EXPECT_EQ(hub.engine.join(c3, c2).error().kind, MediaError::Kind::AlreadyJoined);

    hub.events.clear();
    // connect left this field at c3, and end_call ends whichever call it names.
    hub.call = c1;
    end_call(hub, at_ms(100));
    // Ending one call of a pair raises two events, one for each call.
    ASSERT_EQ(hub.events.size(), 2u);
    EXPECT_TRUE(hub.events[0].get<MediaEvent::Unjoined>());  // the partner hears first
    EXPECT_TRUE(hub.events[1].get<MediaEvent::Ended>());
    EXPECT_FALSE(hub.engine.joined_with(c2));
}

// Calls answered on one media socket: a datagram goes to the call whose far end sent
// it, and one from an unknown source to the first call there.
TEST(EngineCall, DatagramsOnASharedSocketReachTheirCall) {
    Side hub(catalogue(SrtpPolicy::NotOffered), 26, loop(1, 64000));
    Side p1(catalogue(SrtpPolicy::NotOffered), 27, loop(1, 64100));
    Side p2(catalogue(SrtpPolicy::NotOffered), 28, loop(1, 64200));
    connect(p1, hub, std::nullopt, CallHandle{71});
    connect(p2, hub, std::nullopt, CallHandle{72});
    // The first argument is the local socket and the second the source of the datagram; what comes
    // back is the same slot that share gives for the call.
    EXPECT_EQ(hub.engine.branch_for(hub.address, p2.address), hub.engine.share(CallHandle{72}));
    EXPECT_EQ(hub.engine.branch_for(hub.address, p1.address), hub.engine.share(CallHandle{71}));
    // Nobody at this address is known. The call with handle 71 was answered first, so it gets the
    // datagram.
    EXPECT_EQ(hub.engine.branch_for(hub.address, loop(9, 1)), hub.engine.share(CallHandle{71}));
    // A socket on which no call runs yields null, even when the source is known from another
    // socket.
    EXPECT_EQ(hub.engine.branch_for(loop(1, 1), p1.address), nullptr);

    // The last field says whether the call came in. It decides which of the two addresses is this
    // end's.
    hub.ua.parties[CallHandle{71}] = CallParties{"sip:p1@example.test", "P One", "sip:hub@example.test", true};
    hub.ua.parties[CallHandle{72}] = CallParties{"sip:hub@example.test", "Hub", "sip:p2@example.test", false};
    auto incoming = call_ends(hub.ua, CallHandle{71});
    ASSERT_TRUE(incoming);
    // `first` is this end and `second` the far one, whatever the direction. The display name
    // belongs to whoever placed the call, so on an incoming call it goes with the far end.
    EXPECT_EQ(incoming->first, (CallEnd{"sip:hub@example.test", std::nullopt}));
    EXPECT_EQ(incoming->second, (CallEnd{"sip:p1@example.test", "P One"}));
    auto placed = call_ends(hub.ua, CallHandle{72});
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->first, (CallEnd{"sip:hub@example.test", "Hub"}));
    // No parties are recorded for this handle, so there is nothing to report.
    EXPECT_FALSE(call_ends(hub.ua, CallHandle{5}));
}

TEST(EngineCall, ListeningSettingsAreCheckedKeptAndReachTheSession) {
    Side alice(catalogue(SrtpPolicy::NotOffered), 23, loop(1, 62000));
    Side bob(catalogue(SrtpPolicy::NotOffered), 24, loop(1, 63000));
    // Asked before any call has been placed, so handle 1 does not exist yet.
    EXPECT_EQ(alice.engine.set_dtmf_detection(CallHandle{1}, inband::DtmfDetection::Always).error().kind,
              MediaError::Kind::NoSuchCall);
    connect(alice, bob);
    // Starts with a frequency below the lower limit of 300. The message names that field, so a
    // host can tell its user which setting to change.
    inband::ConsentTone tone{Duration::from_millis(50), Duration{600, 0}, 250, -60, false};
    auto refused = alice.engine.set_consent_tone(alice.call, tone);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "consent tone: frequency_hz is outside 300 to 3400");
    tone.frequency_hz = 1400;
    tone.level_dbm0 = -20;
    EXPECT_TRUE(alice.engine.set_consent_tone(alice.call, tone));
    // A tone as long as its interval would never pause, so equality is refused as well.
    tone.length = Duration{2, 0};
    tone.interval = Duration{2, 0};
    EXPECT_FALSE(alice.engine.set_consent_tone(alice.call, tone));
    // An empty value takes the tone away and is accepted without the checks a tone goes through.
    EXPECT_TRUE(alice.engine.set_consent_tone(alice.call, std::nullopt));
    EXPECT_TRUE(alice.engine.set_dtmf_detection(alice.call, inband::DtmfDetection::Always));
}

TEST(EngineCall, TheFarewellQueueKeepsTheNewest256) {
    auto engine = MediaEngine::create({}, {}, std::nullopt, seed(25));
    ASSERT_TRUE(engine);
    // Fills the queue exactly: 256 entries marked 0 to 255.
    for (int i = 0; i <= 255; ++i) engine->keep_farewell(Farewell{CallHandle{1}, loop(1, 9), {static_cast<std::uint8_t>(i)}});
    // The 257th entry pushes out the oldest, mark 0, which is why the first one polled carries
    // mark 1.
    engine->keep_farewell(Farewell{CallHandle{1}, loop(1, 9), {0xAA, 0xBB}});
    auto first = engine->poll_farewell();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, std::vector<std::uint8_t>{1});
    // Starts at 1 for the entry already taken above, so the total has to come to 256 again.
    std::size_t left = 1;
    while (engine->poll_farewell()) ++left;
    EXPECT_EQ(left, 256u);
}

// One datagram a call still sends: a plain farewell unless it must cross the call's
// TURN stream, which a call without a media socket does not have.
TEST(EngineCall, SayingFarewellKeepsWhatCanLeave) {
    auto engine = MediaEngine::create({}, {}, std::nullopt, seed(26));
    ASSERT_TRUE(engine);
    // `mark` is the only byte of the datagram, so the bytes polled later tell which partings were
    // kept and in what order.
    const auto parting = [](std::uint8_t mark, session::Transport via) {
        session::Parting p;
        p.bytes = {mark};
        p.destination = loop(2, 3478);
        p.transport = via;
        return p;
    };
    // With no media socket given there is no stream to cross, so this one is kept as a plain
    // farewell despite its transport.
    engine->say_farewell(CallHandle{1}, std::nullopt, parting(1, session::Transport::TurnStream));
    engine->say_farewell(CallHandle{1}, loop(1, 40000), parting(2, session::Transport::Datagram));
    engine->say_farewell(CallHandle{1}, loop(1, 40000), parting(3, session::Transport::Relayed));
    // The call has a socket this time, so this datagram belongs on its TURN stream and must not
    // appear among the plain farewells.
    engine->say_farewell(CallHandle{1}, loop(1, 40000), parting(4, session::Transport::TurnStream));
    std::vector<std::uint8_t> left;
    while (auto f = engine->poll_farewell()) {
        EXPECT_EQ(f->destination, loop(2, 3478));
        left.push_back(f->bytes.at(0));
    }
    EXPECT_EQ(left, (std::vector<std::uint8_t>{1, 2, 3}));
}

// The engine makes local conferences; the conference's own refusals come back as they are.
TEST(EngineCall, TheEngineMakesLocalConferences) {
    auto engine = MediaEngine::create({}, {}, std::nullopt, seed(27));
    ASSERT_TRUE(engine);
    auto made = engine->local_conference(4, 16000);
    ASSERT_TRUE(made) << made.error().message();
    // A change is waiting straight after creation, before anything was added by hand.
    auto change = made->poll_change();
    ASSERT_TRUE(change);
    EXPECT_TRUE(std::holds_alternative<local_conference::ConferenceChange::Joined>(change->value));
    // 320 samples are 20 ms at the 16000 Hz asked for above, one frame of the conference.
    EXPECT_TRUE(made->tick(std::vector<std::int16_t>(320), at_ms(0)));
    EXPECT_TRUE(engine->local_conference(2, std::nullopt));
    EXPECT_EQ(engine->local_conference(0, std::nullopt).error().message(),
              "the conference holds 0 members and has no place left");
}

struct LeveledLog : LogSink {
    // Can be changed while the log is attached, since level() returns whatever stands here when it
    // is asked.
    LogLevel at = LogLevel::Info;
    std::vector<std::string> lines;  // "target|text"
    LogLevel level() const override { return at; }
    // Stores every line it is given without looking at the level, so an empty list shows that the
    // engine held the line back itself.
    void admit(LogLevel, std::string_view target, std::string_view text, Instant) override {
        lines.push_back(std::string(target) + "|" + std::string(text));
    }
};

TEST(EngineLog, LinesHaveFixedTextsLevelsAndTargets) {
    auto ua_event = [](UaEvent::Kind kind) {
        UaEvent e;
        e.kind = kind;
        return e;
    };
    UaEvent failed = ua_event(UaEvent::Kind::RegistrationFailed);
    failed.account = AccountId{2};
    failed.failure = RegistrationFailure::BadCredentials;
    // Copied after the account and reason were set, so the two failures differ only in status and
    // retry time. The wording has to leave out the missing status and say "not retrying".
    UaEvent failed_retrying = failed;
    failed_retrying.status = 403;
    failed_retrying.retry_in_s = 30;
    UaEvent incoming = ua_event(UaEvent::Kind::IncomingCall);
    incoming.call = CallHandle{7};
    UaEvent registered = ua_event(UaEvent::Kind::Registered);
    registered.account = AccountId{1};
    registered.expires_s = 3600;
    registered.refresh_in_s = 3300;
    UaEvent ended = ua_event(UaEvent::Kind::CallEnded);
    ended.call = CallHandle{3};
    ended.reason = CallEndReason::RemoteHangup;
    ended.status = 200;
    UaEvent changed = ua_event(UaEvent::Kind::SessionChanged);
    changed.call = CallHandle{3};
    struct Case {
        LogLevel at;
        UaEvent event;
        std::optional<std::string> line;
    };
    // Several events appear at two levels, one that lets the line through and one just above it,
    // and together they pin the level at which the line is written.
    const Case cases[] = {
        {LogLevel::Info, changed, std::nullopt},
        {LogLevel::Debug, changed, "signalling|SessionChanged"},
        {LogLevel::Warn, incoming, std::nullopt},
        {LogLevel::Info, incoming, "call|call 7: incoming"},
        {LogLevel::Warn, failed, "registration|account 2: registration failed, BadCredentials, not retrying"},
        {LogLevel::Warn, failed_retrying,
         "registration|account 2: registration failed, BadCredentials, status 403, retrying in 30 s"},
        {LogLevel::Error, failed, std::nullopt},
        {LogLevel::Info, registered, "registration|account 1: registered for 3600 s, refreshing in 3300 s"},
        {LogLevel::Info, ended, "call|call 3: ended, RemoteHangup, status 200"},
    };
    for (const Case& c : cases) {
        // A new engine and log for each row, so a count of one line cannot include lines of an
        // earlier event.
        auto engine = MediaEngine::create({}, {}, std::nullopt, seed(30));
        auto log = std::make_shared<LeveledLog>();
        log->at = c.at;
        engine->set_log(log);
        CallUa ua;
        ua.events.push_back(c.event);
        // Drains the engine; what the events contain is of no interest here, only what was logged
        // about them.
        while (engine->poll_event(ua, Instant{})) {
        }
        if (c.line) {
            ASSERT_EQ(log->lines.size(), 1u) << *c.line;
            EXPECT_EQ(log->lines[0], *c.line);
        } else {
            EXPECT_TRUE(log->lines.empty()) << log->lines.front();
        }
    }
    auto engine = MediaEngine::create({}, {}, std::nullopt, seed(31));
    auto log = std::make_shared<LeveledLog>();
    engine->set_log(log);
    CallUa ua;
    // Sent 10, received 9 and lost 1 reappear in that order in the line checked below, so three
    // different numbers reveal any mix-up.
    engine->queue_event(CallHandle{3}, MediaEvent{MediaEvent::Ended{ended_record(Codec::Pcma, 10, 9, 1)}});
    engine->queue_event(CallHandle{3}, MediaEvent{MediaEvent::Unjoined{}});
    log->at = LogLevel::Debug;
    engine->queue_event(CallHandle{3}, MediaEvent{MediaEvent::Secured{sdp::plan::CryptoSuite::AeadAes128Gcm, {}}});
    while (engine->poll_event(ua, Instant{})) {
    }
    ASSERT_EQ(log->lines.size(), 3u);
    EXPECT_EQ(log->lines[0], "media|call 3: media ended, PCMA, sent 10, received 9, lost 1");
    EXPECT_EQ(log->lines[1], "media|call 3: Unjoined");
    EXPECT_EQ(log->lines[2], "media|call 3: Secured");
}

TEST(DtlsSrtp, ProfilesFollowTheSuiteListAndRefuseSuitesWithoutOne) {
    using S = sdp::plan::CryptoSuite;
    // Without a list of suites every supported profile is offered, and the position in the list is
    // the order of preference.
    EXPECT_EQ(dtls_srtp::profiles(std::nullopt), (std::vector<std::uint16_t>{8, 7, 1, 2}));
    // The caller's order is kept and a suite that DTLS-SRTP has no profile for is left out: three
    // suites become two profiles.
    EXPECT_EQ(dtls_srtp::profiles(std::vector<S>{S::AesCm128HmacSha1_32, S::Aes256CmHmacSha1_80, S::AeadAes128Gcm}),
              (std::vector<std::uint16_t>{2, 7}));
    // When nothing remains the result is an error and not an empty list, which would start a
    // handshake that cannot agree on a profile.
    auto none = dtls_srtp::profiles(std::vector<S>{S::Aes256CmHmacSha1_80});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, MediaError::Kind::DtlsProfile);
}

TEST(DtlsSrtp, SetupToKeepNeverSwapsTheRunningRoles) {
    using R = dtls_srtp::Role;
    using K = MediaError::Kind;
    struct Case {
        R running;
        std::optional<std::string_view> far;
        std::optional<std::string_view> answer;
        std::optional<K> error;
    };
    // The running role decides and the far end's value has to fit it. A far end that says active,
    // or nothing in its offer, wants to be the client, so a running server answers passive and a
    // running client has to refuse. With actpass either role can be kept. The letters' case is
    // ignored.
    const Case cases[] = {
        {R::Server, std::nullopt, "passive", {}},   {R::Client, std::nullopt, {}, K::DtlsRoleChanged},
        {R::Server, "ACTIVE", "passive", {}},       {R::Client, "active", {}, K::DtlsRoleChanged},
        {R::Client, "passive", "active", {}},       {R::Server, "passive", {}, K::DtlsRoleChanged},
        {R::Client, "actpass", "active", {}},       {R::Server, "actpass", "passive", {}},
        {R::Server, "holdconn", "holdconn", {}},    {R::Server, "sideways", {}, K::DtlsRole},
    };
    // A row has either an error or an answer, never both, so the answer is read only when no error
    // is expected.
    for (const Case& c : cases) {
        auto got = dtls_srtp::setup_to_keep(c.running, c.far);
        if (c.error) {
            ASSERT_FALSE(got) << c.far.value_or("none");
            EXPECT_EQ(got.error().kind, *c.error);
        } else {
            ASSERT_TRUE(got) << c.far.value_or("none");
            EXPECT_EQ(*got, *c.answer);
        }
    }
}

TEST(DtlsSrtp, FingerprintsCompareWithoutCaseOrderOrRepeats) {
    const std::vector<std::string> a{"sha-256 AB:CD", "sha-1 01:02"};
    // Three entries but only two different ones: the repeat differs in the case of its letters
    // alone, so this equals the list above as a set.
    const std::vector<std::string> b{"SHA-1 01:02", "sha-256 ab:cd", "sha-256 AB:CD"};
    const std::vector<std::string> more{"sha-256 AB:CD", "sha-1 01:02", "sha-256 EF:00"};
    EXPECT_TRUE(dtls_srtp::same_fingerprints(a, b));
    // Neither an added fingerprint nor a missing one counts as equal; the comparison has to hold
    // in both directions.
    EXPECT_FALSE(dtls_srtp::same_fingerprints(a, more));
    EXPECT_FALSE(dtls_srtp::same_fingerprints(a, std::vector<std::string>{"sha-256 AB:CD"}));
    EXPECT_TRUE(dtls_srtp::same_fingerprints(std::vector<std::string>{}, std::vector<std::string>{}));
}

TEST(DtlsSrtp, HandshakeRolesFollowTheTwoSetupValues) {
    std::array<std::uint8_t, 32> s{};
    s.fill(3);
    KeySource keys(s);
    auto identity = dtls_srtp::make_identity(keys, 1'800'000'000);
    ASSERT_TRUE(identity);
    // Builds the far end's keying from this side's own fingerprint. Only its form matters here,
    // because no handshake is carried through.
    auto keying = [&](std::optional<std::string> setup) {
        return std::optional(sdp::plan::Keying{sdp::plan::Keying::Dtls{{(*identity)->fingerprint_text}, setup}});
    };
    struct Case {
        // The same missing setup value means different things in an offer and in an answer, so the
        // function has to know which side wrote which.
        bool wrote_answer;
        const char* local;
        std::optional<std::string> far;
        std::optional<bool> server;  // none: no handshake
        std::optional<MediaError::Kind> error;
    };
    // Each row pairs what this side wrote with what the far end said. Two values that leave no
    // side to be the client, or no clear choice, are errors; holdconn is valid and merely puts the
    // handshake off.
    const Case cases[] = {
        {true, "active", "actpass", false, {}},                      // answerer active: the client
        {true, "active", std::nullopt, {}, MediaError::Kind::DtlsRole},  // offer absent counts as active
        {false, "actpass", std::nullopt, false, {}},  // answer absent counts as passive: the answerer serves
        {false, "actpass", "passive", false, {}},
        {false, "actpass", "holdconn", {}, {}},
        {false, "actpass", "actpass", {}, MediaError::Kind::DtlsRole},
        {false, "actpass", "upside", {}, MediaError::Kind::DtlsRole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " / " + c.far.value_or("none"));
        auto started = dtls_srtp::start_handshake(*identity, keying(c.far), c.wrote_answer, c.local,
                                                  std::vector<std::uint16_t>{1}, keys, Instant{});
        if (c.error) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().kind, *c.error);
            continue;
        }
        ASSERT_TRUE(started);
        // Success does not yet mean that a handshake exists: for holdconn the outer result holds
        // and the inner one is empty.
        ASSERT_EQ(static_cast<bool>(*started), c.server.has_value());
        if (c.server) {
            EXPECT_EQ((*started)->is_server(), *c.server);
        }
    }
    // The setup values fit each other in this call, so the unreadable fingerprint is the only
    // thing left to refuse.
    auto unread = dtls_srtp::start_handshake(
        *identity, std::optional(sdp::plan::Keying{sdp::plan::Keying::Dtls{{"sha-256 nonsense"}, "active"}}), true,
        "passive", std::vector<std::uint16_t>{1}, keys, Instant{});
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().kind, MediaError::Kind::DtlsFingerprint);
}

TEST(DtlsSrtp, CachedIdentityIsRenewedWithinItsLastDay) {
    // NTP seconds for a wall clock set at Unix time 1.8e9.
    const std::uint64_t ntp = (1'800'000'000ull + dtls_srtp::kNtpToUnix) << 32;
    // The wall clock gives the certificate its dates, while the Instant passed to identity_for
    // says how much time has gone by since then.
    auto engine = MediaEngine::create({}, {}, WallClock{ntp, {}}, seed(5));
    ASSERT_TRUE(engine);
    auto first = engine->identity_for(false, CallHandle{}, Instant{});
    auto minute = engine->identity_for(false, CallHandle{}, Instant{}.plus(Duration{60, 0}));
    ASSERT_TRUE(first && minute);
    EXPECT_EQ(first->get(), minute->get());
    // A certificate is valid for 30 days of 86400 s, counted from the moment it was made.
    EXPECT_EQ((*first)->not_after, 1'800'000'000ull + 30 * 86'400);
    // After 29 days and one second less than a day of validity is left, so a new certificate
    // replaces the cached one.
    auto late = engine->identity_for(false, CallHandle{}, Instant{}.plus(Duration{29 * 86'400 + 1, 0}));
    ASSERT_TRUE(late);
    EXPECT_NE(late->get(), first->get());
    // A second engine with an empty cache, so that the long gap below is measured from a
    // certificate made at time zero.
    auto other = MediaEngine::create({}, {}, WallClock{ntp, {}}, seed(6));
    ASSERT_TRUE(other);
    auto made = other->identity_for(false, CallHandle{}, Instant{});
    auto forty = other->identity_for(false, CallHandle{}, Instant{}.plus(Duration{40 * 86'400, 0}));
    ASSERT_TRUE(made && forty);
    EXPECT_NE(made->get(), forty->get());
    // 40 days have passed and the new certificate runs for 30 more. Its dates start at the time of
    // the request, not where the old one ended.
    EXPECT_EQ((*forty)->not_after, 1'800'000'000ull + 70 * 86'400);
}

}  // namespace
}  // namespace kelvor
