// The engine core and its pump: key source, shared slots, the order events are handed
// out in, counters, decision lines, encryption report and the state text.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "kelvor-core/sdp/parse.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/engine/state.hpp"

namespace kelvor {
namespace {

using E = MediaEvent;

// Fills all 32 octets with one value. The default 9 gives a seed the engine accepts, and a fill of
// 0 gives the one it refuses as AllZero.
std::array<std::uint8_t, 32> engine_seed(std::uint8_t fill = 9) {
    std::array<std::uint8_t, 32> s{};
    s.fill(fill);
    return s;
}

// Every engine made here gets the same seed, catalogue and empty clock, so a difference between
// two of them cannot come from these arguments.
MediaEngine make() {
    auto engine = MediaEngine::create({}, {}, std::nullopt, engine_seed());
    EXPECT_TRUE(engine);
    return std::move(*engine);
}

// A scripted agent: a test fills the public fields, and the engine reads them through the port
// during `poll_event` and `state`. Events leave from the front, in the order they were pushed and
// once each.
struct FakeUa : UserAgentPort {
    std::deque<UaEvent> events;
    std::vector<AccountId> account_ids;
    std::vector<CallHandle> call_handles;
    std::map<CallHandle, CallState> states;
    std::vector<DiagnosticRecord> records;

    std::optional<UaEvent> take_event() override {
        if (events.empty()) return std::nullopt;
        // The event is copied before the pop, because `pop_front` destroys the element that
        // `front` refers to.
        UaEvent e = events.front();
        events.pop_front();
        return e;
    }
    std::vector<AccountId> accounts() const override { return account_ids; }
    void calls(std::vector<CallHandle>& out) const override { out = call_handles; }
    std::optional<std::string> address_of_record(AccountId id) const override {
        return "sip:" + std::to_string(id.value) + "@example.test";
    }
    // Odd ids are registered and even ids have no state at all, so one run of accounts yields both
    // "registered" and "unknown" rows in the state text.
    std::optional<RegistrationState> registration_state(AccountId id) const override {
        if (id.value % 2) return RegistrationState::Registered;
        return std::nullopt;
    }
    // A handle missing from `states` gives no value, which the state text writes as "unknown"; a
    // test gets that row by listing a call handle and leaving its state out.
    std::optional<CallState> call_state(CallHandle c) const override {
        auto it = states.find(c);
        if (it == states.end()) return std::nullopt;
        return it->second;
    }
    std::vector<DiagnosticRecord> diagnostics() const override { return records; }
};

// Kept apart from the session because the engine owns the session and destroys it. A test that
// copied the shared pointer can still read what happened after the engine is gone.
struct SessionLog {
    int finished_recordings = 0;
    std::optional<WallClock> clock;
};

struct FakeSession : SessionPort {
    std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
    std::optional<Instant> deadline;
    int timeouts = 0;
    SessionSecurity security_;
    std::optional<Instant> poll_timeout() const override { return deadline; }
    void handle_timeout(Instant) override { ++timeouts; }
    StreamStatistics statistics(Instant) const override {
        StreamStatistics s;
        s.codec = static_cast<std::uint32_t>(codec::Codec::Pcma);
        s.packets_sent = 10;
        s.quality.received = 9;
        s.quality.lost = 1;
        return s;
    }
    SocketAddr destination() const override { return SocketAddr{IpAddr::v4(192, 0, 2, 7), 5004}; }
    SessionSecurity security() const override { return security_; }
    void set_wall_clock(std::optional<WallClock> c) override { log->clock = c; }
    void finish_recording() override { ++log->finished_recordings; }
};

// `at` can be changed while the engine holds the sink, so one test can poll at two levels. Target
// and text are copied into strings, as the views need not outlive the call.
struct FakeLog : LogSink {
    LogLevel at = LogLevel::Debug;
    std::vector<std::pair<std::string, std::string>> lines;  // target, text
    LogLevel level() const override { return at; }
    void admit(LogLevel, std::string_view target, std::string_view text, Instant) override {
        lines.emplace_back(target, text);
    }
};

// Turns a polled item into a short string, so that a whole hand-out order can be compared as a
// list. Text and digits are spelled out; other media events show only their index in the variant.
std::string describe(const std::optional<Polled>& p) {
    if (!p) return "nothing";
    // The kind is printed as its enum number, Registering as "ua 0" and Registered as "ua 1", so
    // reordering that enum changes the strings the tests expect.
    if (const auto* ua = std::get_if<UaEvent>(&*p)) return "ua " + std::to_string(static_cast<int>(ua->kind));
    const auto& [call, event] = std::get<std::pair<CallHandle, MediaEvent>>(*p);
    std::string s = "call " + std::to_string(call.value) + " ";
    if (const auto* t = event.get<E::TextReceived>()) return s + t->text;
    if (const auto* d = event.get<E::DigitReceived>()) {
        return s + "digit " + std::to_string(d->event) + (d->source == DigitSource::Info ? " info" : "");
    }
    return s + "event " + std::to_string(event.value.index());
}

E text(std::string t) { return E{E::TextReceived{std::move(t), 0}}; }

// An end-of-call record whose jitter buffer shrank and stretched `n` times in all.
StreamStatistics adjusted(std::uint64_t n) {
    StreamStatistics s;
    // The halves always add up to `n`, also when it is odd: 7 gives 3 shrunk and 4 stretched.
    s.quality.shrunk = n / 2;
    s.quality.stretched = n - n / 2;
    return s;
}

TEST(EngineCore, ANewEngineHoldsNothing) {
    MediaEngine engine = make();
    FakeUa ua;
    EXPECT_EQ(engine.share(CallHandle{1}), nullptr);
    EXPECT_FALSE(engine.session(CallHandle{1}));
    // The agent has no events either, so an empty result here means that none of the sources had
    // anything.
    EXPECT_FALSE(engine.poll_event(ua, {}));
    EXPECT_FALSE(engine.poll_timeout());
    EXPECT_EQ(engine.counters(), engine::Counters{});
}

TEST(EngineCore, KeySourceIsFreshPerEngineAndRefusesAZeroSeed) {
    auto zero = MediaEngine::create({}, {}, std::nullopt, engine_seed(0));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, SeedRefused::Kind::AllZero);
    // The same host seed twice still gives two engines different keys.
    MediaEngine a = make();
    MediaEngine b = make();
    auto ka = a.draw_offer_keys(codec::CodecCatalog{});
    auto kb = b.draw_offer_keys(codec::CodecCatalog{});
    ASSERT_EQ(ka.size(), kb.size());
    // Both engines were built from the same seed octets, so equal keys here would mean that the
    // seed alone decides them.
    EXPECT_FALSE(ka[0].second == kb[0].second);
}

TEST(EngineCore, SessionIsRefusedInsideAMediaFrameAndReleaseClosesSlots) {
    auto session = std::make_unique<FakeSession>();
    // The log pointer has to be taken before the session is moved into the engine; afterwards
    // `session` is empty.
    auto log = session->log;
    std::shared_ptr<share::Slot> kept;
    {
        // The engine lives only in this block, so its destructor has run by the time the slot and
        // the log are checked below. `kept` holds the slot past that point.
        MediaEngine engine = make();
        kept = engine.start_session(CallHandle{3}, std::move(session), {});
        {
            // The lock is held until this inner block closes. Without the block, the `session`
            // call after it would be refused like the one inside.
            auto locked = engine.session(CallHandle{3});
            ASSERT_TRUE(locked);
            // The same thread, now inside a frame, cannot lock any call's session.
            EXPECT_FALSE(engine.session(CallHandle{3}));
        }
        EXPECT_TRUE(engine.session(CallHandle{3}));
        // The new clock reaches a session that is already running, not just those started later.
        engine.set_wall_clock(WallClock{42, {}});
        EXPECT_EQ(log->clock, (WallClock{42, {}}));
    }
    // Destroying the engine closes the slot even though someone still shares it, and ends the
    // session's recording exactly once.
    EXPECT_TRUE(kept->closed);
    EXPECT_EQ(log->finished_recordings, 1);
}

// Every way into a call's media shares one guard: a frame entered through the slot
// (the pump, a conference, an echo processor) refuses the engine's `session` for its
// own call without deadlocking, and for any other call; a locked session refuses the
// slot's guard for the same call.
TEST(EngineCore, OneFrameGuardForTheSlotAndTheEngine) {
    MediaEngine engine = make();
    auto one = engine.start_session(CallHandle{1}, std::make_unique<FakeSession>(), {});
    engine.start_session(CallHandle{2}, std::make_unique<FakeSession>(), {});
    {
        // Enters through the slot itself, without asking the engine, and stays in the frame until
        // the block ends.
        auto frame = share::SessionGuard::enter(*one);
        ASSERT_TRUE(frame);
        EXPECT_FALSE(engine.session(CallHandle{1}));
        // Call 2's slot is untouched, yet it is refused too: what counts is that this thread is
        // already inside a frame, not which call the frame belongs to.
        EXPECT_FALSE(engine.session(CallHandle{2}));
    }
    {
        auto locked = engine.session(CallHandle{1});
        ASSERT_TRUE(locked);
        // The opposite direction: the engine's lock counts as a frame, so the slot's guard comes
        // back empty instead of blocking on a mutex this thread already holds.
        EXPECT_FALSE(share::SessionGuard::enter(*one));
    }
    // Both guards were left: the thread gets in again.
    EXPECT_TRUE(engine.session(CallHandle{2}));
    // The session locked on the line before was a temporary and was released at the end of that
    // statement, so it does not stand in the way here.
    EXPECT_TRUE(share::SessionGuard::enter(*one));
}

// A session that keeps raising while its call waits with events still puts the call
// in the ready queue once.
TEST(Pump, ABusyCallWaitsInTheReadyQueueOnce) {
    MediaEngine engine = make();
    FakeUa ua;
    auto slot = engine.start_session(CallHandle{1}, std::make_unique<FakeSession>(), {});
    share::Outbox outbox;
    outbox.call = CallHandle{1};
    // An aliasing pointer with no owner: it points at the engine's own ready queue and never
    // deletes it. The engine must therefore outlive the outbox, which holds because the outbox is
    // declared later and destroyed first.
    outbox.ready = std::shared_ptr<share::Ready>(std::shared_ptr<share::Ready>{}, &engine.ready());
    {
        // `queue` is called with the slot's mutex held, and the block releases it before
        // `poll_event` has to reach the same slot.
        std::lock_guard lock(slot->mutex);
        // Twenty events against ten polls of one event each: the call still has events waiting
        // after every poll, which is when a second entry for it could slip in.
        for (int i = 0; i < 20; ++i) slot->queue(CallHandle{1}, text("q"), engine.ready());
    }
    for (int poll = 0; poll < 10; ++poll) {
        ASSERT_TRUE(engine.poll_event(ua, {}));
        // Raises from the session's side while the call is already waiting, then empties the
        // outbox so that the next round raises afresh.
        outbox.raise(text("raised"));
        (void)outbox.drain();
        EXPECT_LE(engine.ready().size(), 1u) << "after poll " << poll;
    }
}

TEST(Pump, EngineEventsFirstThenRaisedCallsTakeTurns) {
    MediaEngine engine = make();
    FakeUa ua;
    auto one = engine.start_session(CallHandle{1}, std::make_unique<FakeSession>(), {});
    auto two = engine.start_session(CallHandle{2}, std::make_unique<FakeSession>(), {});
    {
        std::lock_guard lock(one->mutex);
        // Three events for call 1 and two for call 2, so the calls run dry at different times and
        // the last turn belongs to call 1 alone.
        for (auto t : {"a1", "a2", "a3"}) one->queue(CallHandle{1}, text(t), engine.ready());
    }
    {
        std::lock_guard lock(two->mutex);
        for (auto t : {"b1", "b2"}) two->queue(CallHandle{2}, text(t), engine.ready());
    }
    EXPECT_EQ(engine.ready().size(), 2u);  // each call raised once
    // Queued after both calls' events and still expected first, which shows that the engine's own
    // queue goes ahead of the calls.
    engine.queue_event(CallHandle{9}, text("engine"));
    ua.events.push_back(UaEvent{.kind = UaEvent::Kind::Registering});
    std::vector<std::string> order;
    while (auto p = engine.poll_event(ua, {})) order.push_back(describe(p));
    // A call with more events goes to the back after each turn: a1, b1, a2, b2, and then a3
    // because call 2 has nothing left. The agent's event comes out only after the calls are
    // drained.
    EXPECT_EQ(order, (std::vector<std::string>{"call 9 engine", "call 1 a1", "call 2 b1", "call 1 a2", "call 2 b2",
                                               "call 1 a3", "ua 0"}));
    // The flag drops once the slot is empty. If it stayed set, a later event would not put the
    // call back in the ready queue.
    EXPECT_FALSE(one->raised);
    EXPECT_EQ(engine.counters()[engine::Counters::RegistrationsAttempted], 1u);
}

TEST(Pump, AnInfoDigitIsHandedOutAsADigitInTheSamePoll) {
    MediaEngine engine = make();
    FakeUa ua;
    // The agent reports the key as a character with a length in milliseconds; the engine has to
    // turn these into a telephone event number and a duration.
    ua.events.push_back(UaEvent{.kind = UaEvent::Kind::DtmfReceived, .call = CallHandle{4}, .key = U'#',
                                .duration_ms = 250});
    ua.events.push_back(UaEvent{.kind = UaEvent::Kind::Registered});
    auto p = engine.poll_event(ua, {});
    // In the telephone-event numbering 0 to 9 are the digits, 10 is the star and 11 the hash, so
    // '#' becomes 11. The suffix shows that it came by INFO and not in the media stream.
    EXPECT_EQ(describe(p), "call 4 digit 11 info");
    // The reference points into `p`, so the polled item has to stay in a named variable while
    // `digit` is used.
    const auto& digit = *std::get<std::pair<CallHandle, MediaEvent>>(*p).second.get<E::DigitReceived>();
    EXPECT_EQ(digit.held, Duration::from_millis(250));
    // The next item is already the registration, so the key press was not handed out a second time
    // as an agent event.
    EXPECT_EQ(describe(engine.poll_event(ua, {})), "ua 1");
}

TEST(Pump, CountersMoveAndSaturate) {
    MediaEngine engine = make();
    FakeUa ua;
    using K = UaEvent::Kind;
    // Three failures, of which two have a counter checked at one below: rejected and redirected.
    // The unreachable contact moves neither the unreachable nor the bad credentials counter.
    for (auto f : {RegistrationFailure::Rejected, RegistrationFailure::UnreachableContact,
                   RegistrationFailure::Redirected}) {
        ua.events.push_back(UaEvent{.kind = K::RegistrationFailed, .failure = f});
    }
    ua.events.push_back(UaEvent{.kind = K::CallEnded, .call = CallHandle{1}, .reason = CallEndReason::Expired});
    ua.events.push_back(UaEvent{.kind = K::TransportWanted});
    // These three are queued on the engine, so they are handed out in this order and before the
    // agent's events. Ended stands ahead of Started on purpose, to meet the gauge at zero.
    engine.queue_event(CallHandle{1}, E{E::Ended{adjusted(7)}});
    engine.queue_event(CallHandle{1}, E{E::Started{codec::Codec::Pcmu, sdp::Direction::SendRecv}});
    engine.queue_event(CallHandle{1}, E{E::Stalled{Duration{2, 0}}});
    // The counters are read only after every queued event has been handed out.
    while (engine.poll_event(ua, {})) {
    }
    const engine::Counters& c = engine.counters();
    EXPECT_EQ(c[engine::Counters::FailedRejected], 1u);
    EXPECT_EQ(c[engine::Counters::FailedRedirected], 1u);
    EXPECT_EQ(c[engine::Counters::FailedUnreachable] + c[engine::Counters::FailedBadCredentials], 0u);
    EXPECT_EQ(c[engine::Counters::EndedExpired], 1u);
    EXPECT_EQ(c[engine::Counters::StreamTransportWanted], 1u);
    // Ended came first, with no call active: the gauge stayed at zero, then Started raised it.
    EXPECT_EQ(c[engine::Counters::ActiveCalls], 1u);
    // Shrinking and stretching are added together: 3 + 4 from `adjusted(7)`.
    EXPECT_EQ(c[engine::Counters::JitterBufferEvents], 7u);
    // One Stalled event is one gap, however long it lasted; the two seconds do not enter the
    // count.
    EXPECT_EQ(c[engine::Counters::MediaGaps], 1u);

    engine::Counters full;
    // One below the largest value, so adding 5 would wrap round to 3 in plain unsigned arithmetic.
    // The counter stops at the largest value instead.
    full.values[engine::Counters::MediaGaps] = UINT64_MAX - 1;
    full.add(engine::Counters::MediaGaps, 5);
    EXPECT_EQ(full[engine::Counters::MediaGaps], UINT64_MAX);
}

TEST(Pump, DecisionLinesOnlyAtDebugAndEachOnce) {
    MediaEngine engine = make();
    auto log = std::make_shared<FakeLog>();
    engine.set_log(log);
    FakeUa ua;
    // The last number of a record is how many decisions came before its first line. Here c3 is at
    // position 5 and c4 at 6, while d1 and d2 are at 0 and 1.
    ua.records = {DiagnosticRecord{std::nullopt, {"d1", "d2"}, 0},
                  DiagnosticRecord{std::vector<std::uint8_t>{1}, {"c3", "c4"}, 5}};
    // A poll at Info writes nothing and must not mark the decisions as written either, since all
    // four are expected at the first Debug poll.
    log->at = LogLevel::Info;
    engine.poll_event(ua, {});
    EXPECT_TRUE(log->lines.empty());
    log->at = LogLevel::Debug;
    engine.poll_event(ua, {});
    ASSERT_EQ(log->lines.size(), 4u);
    // Records are written in order and each record's lines in order, d1, d2, c3, c4, so index 2 is
    // the first line of the second record.
    EXPECT_EQ(log->lines[2], (std::pair<std::string, std::string>{"decision", "c3"}));
    // Unchanged records add no lines, though the agent returns its full list at every poll.
    engine.poll_event(ua, {});
    EXPECT_EQ(log->lines.size(), 4u);
    // One more decision pushed the oldest out of the ring: only the new one is written.
    ua.records[1] = DiagnosticRecord{std::vector<std::uint8_t>{1}, {"c4", "c5"}, 6};
    engine.poll_event(ua, {});
    ASSERT_EQ(log->lines.size(), 5u);
    EXPECT_EQ(log->lines[4].second, "c5");
}

TEST(Pump, DeadlinesAndTimersReachSessionsAndFullAgents) {
    MediaEngine engine = make();
    // Records what the engine asks of an ICE agent; whether it is full and when it is due are set
    // by the test.
    struct Agent : IcePort {
        bool is_full;
        std::optional<Instant> at;
        int topped = 0, timeouts = 0;
        Agent(bool f, std::optional<Instant> a) : is_full(f), at(a) {}
        bool full() const override { return is_full; }
        std::optional<Instant> deadline() const override { return at; }
        void top_up_transaction_ids() override { ++topped; }
        void handle_timeout(Instant) override { ++timeouts; }
    };
    auto lite = std::make_unique<Agent>(false, Instant{1, 0});
    auto full = std::make_unique<Agent>(true, Instant{5, 0});
    // The raw pointers are taken before ownership moves to the engine, and stay usable because the
    // engine keeps both objects for the rest of the test.
    auto* full_seen = full.get();
    engine.set_ice(CallHandle{1}, std::move(lite));
    engine.set_ice(CallHandle{2}, std::move(full));
    // The lite agent is due at 1 s, yet the answer is 5 s: only a full agent's deadline counts.
    EXPECT_EQ(engine.poll_timeout(), (Instant{5, 0}));
    auto s = std::make_unique<FakeSession>();
    s->deadline = Instant{3, 0};
    auto* seen = s.get();
    engine.start_session(CallHandle{7}, std::move(s), {});
    // The session at 3 s is now earlier than the full agent at 5 s, so the smallest of the two is
    // reported.
    EXPECT_EQ(engine.poll_timeout(), (Instant{3, 0}));
    // At 5 s both the session and the full agent are due, and this single call has to reach both.
    engine.handle_timeout(Instant{5, 0});
    EXPECT_EQ(seen->timeouts, 1);
    EXPECT_EQ(full_seen->topped, 1);
    EXPECT_EQ(full_seen->timeouts, 1);
}

TEST(Pump, ASessionFloodingItsSlotIsBounded) {
    MediaEngine engine = make();
    auto slot = engine.start_session(CallHandle{1}, std::make_unique<FakeSession>(), {});
    {
        std::lock_guard lock(slot->mutex);
        for (int i = 0; i < 3000; ++i) slot->queue(CallHandle{1}, text("x"), engine.ready());
        EXPECT_EQ(slot->events.size(), share::Slot::max_events);
        // Kept and dropped events add up to the 3000 queued, so the overflow is counted and not
        // lost from sight.
        EXPECT_EQ(slot->dropped_events, 3000 - share::Slot::max_events);
    }
    // Neither the flood nor the overflow adds entries: the call is in the ready queue once.
    EXPECT_EQ(engine.ready().size(), 1u);
}

TEST(Encryption, ReportFromTheSessionWithKeysInClearMarked) {
    MediaEngine engine = make();
    auto log = std::make_shared<FakeLog>();
    engine.set_log(log);
    const CallHandle call{6};
    // A call without a session has no report at all, which differs from a report saying that it is
    // unencrypted.
    EXPECT_FALSE(engine.encryption(call));
    auto s = std::make_unique<FakeSession>();
    s->security_ = SessionSecurity{SessionSecurity::Exchange::Sdes, sdp::plan::CryptoSuite::AesCm128HmacSha1_80, 1,
                                   true, false, true};
    engine.prepare_record(call, {});
    engine.start_session(call, std::move(s), {});
    auto report = engine.encryption(call);
    ASSERT_TRUE(report && report->size() == 1);
    // Compared before the keys are marked, so `keys_in_clear` is still false here and its change
    // below can only come from the marking.
    EXPECT_EQ((*report)[0], (EncryptionEntry{"audio", SessionSecurity::Exchange::Sdes, true,
                                             sdp::plan::CryptoSuite::AesCm128HmacSha1_80, false, false, false}));
    engine.mark_keys_in_clear(call, {});
    // Marking the same call again is harmless: the flag stays set and the warning is not written a
    // second time.
    engine.mark_keys_in_clear(call, {});
    EXPECT_TRUE(engine.encryption(call)->at(0).keys_in_clear);
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0].second,
              "call 6: its SDES keys travel in signalling that is not encrypted, readable on every hop that carries it "
              "(RFC 4568 8.3)");
}

TEST(Encryption, ReofferChangingTheKeyingAndAFreshKeyForTheRunningSuite) {
    MediaEngine engine = make();
    const CallHandle call{8};
    auto s = std::make_unique<FakeSession>();
    s->security_ = SessionSecurity{SessionSecurity::Exchange::Sdes, sdp::plan::CryptoSuite::AesCm128HmacSha1_32, 4,
                                   true, false, false};
    // Puts a fixed session part before the given media section, so the descriptions compared below
    // differ only in their media lines.
    auto parse = [](std::string_view media) {
        std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
        text += media;
        return *sdp::parse(text);
    };
    // Each key is 40 base64 characters, 30 octets, the 16-octet key and 14-octet salt that the
    // AES_CM_128 suites take. The two differ so that the offer and the answer do not share one.
    const std::string key = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    const std::string other = "inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
    auto sdes_answer = parse("m=audio 4000 RTP/SAVP 0\r\na=crypto:4 AES_CM_128_HMAC_SHA1_32 " + other + "\r\n");
    auto sdes_offer = parse("m=audio 5000 RTP/SAVP 0\r\na=crypto:4 AES_CM_128_HMAC_SHA1_32 " + key + "\r\n");
    auto plain_answer = parse("m=audio 4000 RTP/AVP 0\r\n");
    auto plain_offer = parse("m=audio 5000 RTP/AVP 0\r\n");
    EXPECT_FALSE(engine.changes_keying(call, plain_answer, plain_offer));  // no session yet
    engine.start_session(call, std::move(s), {});
    // Different key material under the same profile, tag and suite does not count as a change of
    // keying.
    EXPECT_FALSE(engine.changes_keying(call, sdes_answer, sdes_offer));
    // The running session uses SDES and these descriptions are plain RTP/AVP, so encryption would
    // go away: that is a change.
    EXPECT_TRUE(engine.changes_keying(call, plain_answer, plain_offer));

    // Works on a copy, because `fresh_key_line` rewrites the media in place and the old line is
    // needed for the comparison below.
    auto local = sdes_answer;
    ASSERT_TRUE(engine.fresh_key_line(call, local.media));
    const auto* line = local.media[0].attribute("crypto");
    ASSERT_NE(line, nullptr);
    // Tag 4 and the suite must survive, as they name what the session is running; only the part
    // after "inline:" is replaced.
    EXPECT_TRUE(line->value->starts_with("4 AES_CM_128_HMAC_SHA1_32 inline:"));
    EXPECT_NE(*line->value, *sdes_answer.media[0].attribute("crypto")->value);
    // Without a session for the call there is no running suite to make a key for, so the call
    // reports false.
    EXPECT_FALSE(engine.fresh_key_line(CallHandle{99}, local.media));
}

TEST(AccountSrtp, RefusedListsKeepTheEntryAndNothingSetRemovesIt) {
    MediaEngine engine = make();
    const AccountId id{2};
    keying::AccountSrtp set;
    set.policy = codec::SrtpPolicy::Required;
    ASSERT_TRUE(engine.set_account_srtp(id, set));
    keying::AccountSrtp twice;
    // The same suite listed twice is refused with the same error kind as having no usable suite.
    twice.suites = std::vector{sdp::plan::CryptoSuite(sdp::plan::CryptoSuite::AesCm128HmacSha1_80),
                               sdp::plan::CryptoSuite(sdp::plan::CryptoSuite::AesCm128HmacSha1_80)};
    EXPECT_EQ(engine.set_account_srtp(id, twice).error().kind, error::MediaError::Kind::NoSrtpSuite);
    keying::AccountSrtp empty_list;
    // A list that is present but empty is refused, unlike an absent list, which was accepted in
    // the first settings above.
    empty_list.suites = std::vector<sdp::plan::CryptoSuite>{};
    EXPECT_FALSE(engine.set_account_srtp(id, empty_list));
    // Both refusals left the earlier entry as it was: the check comes before anything is stored.
    EXPECT_EQ(engine.account_srtp(id), set);
    EXPECT_EQ(set.applied_to({}).srtp, codec::SrtpPolicy::Required);
    // Settings with nothing set succeed and remove the entry, so the lookup afterwards is empty
    // rather than a default value.
    ASSERT_TRUE(engine.set_account_srtp(id, {}));
    EXPECT_FALSE(engine.account_srtp(id));
}

TEST(StateText, EmptyEngineRendersHeadingsCountersAndAppendix) {
    MediaEngine engine = make();
    FakeUa ua;
    // The whole text is compared, so any change of wording, order or spacing shows here. With
    // nothing to list, the headings carry only their zero and the appendix text ends the output.
    EXPECT_EQ(engine.state(ua, {}).render("stack part\n", nullptr, 16383),
              "kelvor engine state\naccounts: 0\ncalls: 0\nmedia sessions: 0\n"
              "counters: registrations attempted 0, succeeded 0, failed 0 (rejected 0, bad credentials 0, unreachable "
              "0, redirected 0); calls ended 0 (local hangup 0, remote hangup 0, refused 0, cancelled 0, unreachable 0, "
              "fork lost 0, abandoned 0, expired 0); media gaps 0; jitter buffer events 0; stream transport wanted 0; "
              "active calls 0\nstack part\n");
}

TEST(StateText, RowsBoundsUnknownStatesAndBusySessions) {
    MediaEngine engine = make();
    FakeUa ua;
    // Forty accounts against the 32 rows shown leave 8 for the closing "... and 8 more" line.
    for (std::uint64_t i = 1; i <= 40; ++i) ua.account_ids.push_back(AccountId{i});
    ua.call_handles = {CallHandle{1}, CallHandle{2}};
    ua.states[CallHandle{1}] = CallState::EarlyMedia;
    // An IPv6 socket, because its address has to be put in brackets to keep the port apart from
    // it.
    engine.prepare_record(CallHandle{1}, {}).local_socket = SocketAddr{*IpAddr::parse("2001:db8::1"), 4000};
    engine.start_session(CallHandle{1}, std::make_unique<FakeSession>(), {});
    auto busy = engine.start_session(CallHandle{2}, std::make_unique<FakeSession>(), {});

    std::mutex m;
    std::condition_variable cv;
    bool locked = false, done = false;
    std::thread holder([&] {
        // This thread keeps the slot's mutex for its whole life. The wait below releases only `m`,
        // so the slot stays locked while the state text is made.
        std::lock_guard slot_lock(busy->mutex);
        std::unique_lock l(m);
        locked = true;
        cv.notify_all();
        // The ten seconds are an upper bound, so that a state call which did wait for the slot
        // would end in a failed comparison and not in a hang.
        cv.wait_for(l, std::chrono::seconds(10), [&] { return done; });
    });
    {
        std::unique_lock l(m);
        // Rendering may start only after the holder has the slot; earlier, call 2 might still be
        // free and give an ordinary row.
        cv.wait_for(l, std::chrono::seconds(10), [&] { return locked; });
    }
    const std::string text = engine.state(ua, {}).render("", nullptr, 16383);
    {
        std::lock_guard l(m);
        // Set under `m`, so the holder cannot check the flag, miss the change and then sleep
        // through the notification.
        done = true;
    }
    cv.notify_all();
    // The holder uses `m`, `cv` and the slot by reference, so it has to finish before any of them
    // goes away.
    holder.join();

    EXPECT_NE(text.find("accounts: 40\n  account 1: registered, sip:1@example.test\n  account 2: unknown, "),
              std::string::npos);
    EXPECT_NE(text.find("  account 32: unknown, sip:32@example.test\n  ... and 8 more\ncalls: 2\n"), std::string::npos);
    EXPECT_EQ(text.find("account 33:"), std::string::npos);
    EXPECT_NE(text.find("  call 1: early media, media at [2001:db8::1]:4000\n  call 2: unknown\n"), std::string::npos);
    EXPECT_NE(text.find("media sessions: 2\n  call 1: PCMA to 192.0.2.7:5004, sent 10, received 9, lost 1\n"
                        "  call 2: busy on another thread, not waited for\n"),
              std::string::npos)
        << text;
}

// A busy engine: the first rows of its calls and sessions are shown, the rest counted.
TEST(StateText, ManyCallsAndSessionsShowTheFirstRowsAndCountTheRest) {
    MediaEngine engine = make();
    FakeUa ua;
    // With 45 entries in both lists, each shows 32 rows and counts the other 13 on its own.
    for (std::uint32_t i = 1; i <= 45; ++i) {
        ua.call_handles.push_back(CallHandle{i});
        ua.states[CallHandle{i}] = CallState::Confirmed;
        engine.start_session(CallHandle{i}, std::make_unique<FakeSession>(), {});
    }
    const std::string text = engine.state(ua, {}).render("", nullptr, 16383);
    EXPECT_NE(text.find("calls: 45\n  call 1: confirmed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  call 32: confirmed\n  ... and 13 more\nmedia sessions: 45\n"
                        "  call 1: PCMA to 192.0.2.7:5004, sent 10, received 9, lost 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  call 32: PCMA to 192.0.2.7:5004, sent 10, received 9, lost 1\n  ... and 13 more\ncounters:"),
              std::string::npos)
        << text;
    // One search covers both lists, since a call row and a session row begin the same way.
    EXPECT_EQ(text.find("call 33:"), std::string::npos);
}

TEST(StateText, RedactedThenCutAtACharacterBoundary) {
    // The marker with its two newlines is 13 octets and counts towards the limit, so 100 leaves 87
    // for the text.
    EXPECT_EQ(state::truncate(std::string(500, 'x'), 100), std::string(87, 'x') + "\n[truncated]\n");
    // A limit of exactly 13 has room for the marker and nothing else; below that, not even a part
    // of the marker is written.
    EXPECT_EQ(state::truncate(std::string(500, 'x'), 13), "\n[truncated]\n");
    EXPECT_EQ(state::truncate(std::string(500, 'x'), 10), "");
    EXPECT_EQ(state::truncate("short", 100), "short");
    // "é" is two bytes: a cut inside it backs off to before it.
    const std::string whole = std::string(85, 'x') + "éé" + std::string(50, 'y');
    EXPECT_EQ(state::truncate(whole, 100), std::string(85, 'x') + "é" + "\n[truncated]\n");
    // One more "x" moves the "é" to octets 86 and 87, across the cut, so the text ends at 86.
    const std::string split = std::string(86, 'x') + "éé" + std::string(50, 'y');
    EXPECT_EQ(state::truncate(split, 100), std::string(86, 'x') + "\n[truncated]\n");
    // A four-octet character from octet 86 on: the cut after 87 falls behind its first octet, and
    // the whole character is dropped.
    const std::string wide = std::string(86, 'x') + "\xF0\x9F\x98\x80" + std::string(50, 'y');
    EXPECT_EQ(state::truncate(wide, 100), std::string(86, 'x') + "\n[truncated]\n");

    MediaEngine engine = make();
    FakeUa ua;
    ua.account_ids = {AccountId{1}};
    const auto text = engine.state(ua, {}).render("", [](std::string_view t) {
        std::string s(t);
        // The needle is 18 characters long, the length replaced below. The loop ends because
        // "peer-1" does not contain the needle again.
        for (auto at = s.find("sip:1@example.test"); at != std::string::npos; at = s.find("sip:1@example.test"))
            s.replace(at, 18, "peer-1");
        return s;
    }, 16383);
    EXPECT_NE(text.find("account 1: registered, peer-1\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvor
