// The media engine's handling of call events with a scripted user agent and real
// media sessions: the order of what a call's end queues, a transfer that moves a
// recording to the new call, the bounded copies the host drains, and the trickled
// candidates a call keeps before its agent runs.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-rtp/wire/packet.hpp"
#include "kelvor-ua/quality_report.hpp"
#include "kelvor-ua/siprec_meta.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/recording/recording_session.hpp"
#include "kelvor/session/media_session.hpp"
#include "scripted_ua.hpp"

namespace kelvor {
namespace {

using error::MediaError;
using Bytes = std::vector<std::uint8_t>;

// The two media addresses at this side that Recorded puts in its RecordRequest. Copies of the
// audio this end captures are expected to leave from kThisEnd.
const SocketAddr kThisEnd{IpAddr::v4(127, 0, 0, 1), 41000};
const SocketAddr kFarEnd{IpAddr::v4(127, 0, 0, 1), 41002};

using test_support::seed;

// Sets only kind and call and leaves the other fields at their defaults. A test that needs
// sibling, body or final_response fills them in on the returned event before delivering it.
UaEvent event(UaEvent::Kind kind, CallHandle call) {
    UaEvent e;
    e.kind = kind;
    e.call = call;
    return e;
}

// A user agent that only answers what the engine asks and hands over scripted events.
struct ScriptedUa : test_support::ScriptedUaBase {
    // The outcome send_quality_report plays back: Sent returns true, Nowhere returns false and
    // Refused returns an error. The engine has to tell the last two apart, since a refusal queues
    // a failed report event and Nowhere queues none.
    enum class Report : std::uint8_t { Sent, Nowhere, Refused };
    // Keyed by the handle's raw value. Engine::start fills it in, and a call without an entry is
    // answered with nullopt by call_parties.
    std::map<std::uint64_t, CallParties> parties;
    Report report = Report::Sent;
    std::vector<std::pair<CallHandle, ua::quality_report::CallQuality>> reports;
    std::vector<std::string> placed_metadata;
    std::vector<std::string> metadata_updates;
    std::vector<std::string> reoffers;
    std::vector<CallHandle> hung_up;

    ScriptedUa() {
        record_address = "sip:alice@pbx.example";
        registration = std::nullopt;
    }
    // Puts each call on the same account, whatever its handle.
    std::optional<AccountId> call_account(CallHandle) const override { return AccountId{1}; }
    std::optional<CallParties> call_parties(CallHandle c) const override {
        auto it = parties.find(c.value);
        if (it == parties.end()) return std::nullopt;
        return it->second;
    }
    std::optional<bool> placing_securely(AccountId, const CallRequest&) const override { return true; }
    std::expected<CallHandle, UaRefusal> place_recording(AccountId, const CallRequest&, const std::string& metadata,
                                                         const std::optional<std::string>&,
                                                         const std::optional<std::string>&, Instant) override {
        // The entry is pushed before the handle is computed, so the first recording gets handle
        // 101 and the second 102. That keeps recording calls apart from the small handles the
        // tests give their own calls.
        placed_metadata.push_back(metadata);
        return CallHandle{100 + placed_metadata.size()};
    }
    std::expected<void, UaRefusal> change_formats(CallHandle, const WipingText& sdp, Instant) override {
        // Kept so that a test can show that no new offer went out. Moving a recording to another
        // call must leave this list empty.
        reoffers.emplace_back(sdp);
        return {};
    }
    std::expected<void, UaRefusal> update_recording_metadata(CallHandle, const std::string& m, Instant) override {
        metadata_updates.push_back(m);
        return {};
    }
    // Only notes the request: no CallEnded follows from it. A test that wants the end of that call
    // has to deliver the event itself.
    void hangup(CallHandle c, Instant) override { hung_up.push_back(c); }
    std::expected<bool, UaRefusal> send_quality_report(CallHandle call, const ua::quality_report::CallQuality& q,
                                                       Instant) override {
        // The attempt is logged before the outcome is chosen, so a refused report or one with
        // nowhere to go still counts. The end-of-call test relies on this when it expects one
        // entry in each case where audio was heard.
        reports.emplace_back(call, q);
        if (report == Report::Refused) return std::unexpected(UaRefusal{"the report could not be sent"});
        return report == Report::Sent;
    }
};

// The smallest plan a plain PCMU session runs on: static payload type 0 at 8000 Hz, no keying set,
// and RTCP muxed onto the RTP port. far_host becomes the last octet of the far address, which
// gives each call a far end of its own.
sdp::plan::MediaPlan pcmu_plan(std::uint8_t far_host) {
    sdp::plan::MediaPlan p;
    p.codec.rtpmap = sdp::RtpMap{0, "PCMU", 8000, std::nullopt};
    p.local_payload_type = 0;
    p.local_address = SocketAddr{IpAddr::v4(127, 0, 0, 1), 4000};
    p.remote_address = SocketAddr{IpAddr::v4(127, 0, 0, far_host), 5000};
    p.rtcp.value = sdp::plan::RtcpPlan::Muxed{};
    return p;
}

// An engine whose calls run real sessions on PCMU, each with a far end of its own.
struct Engine {
    MediaEngine engine;
    ScriptedUa ua;
    Instant now{};

    // The wall clock is an NTP style value with whole seconds in the upper 32 bits, so the clock
    // starts at 0xE8000000 seconds. The start time in the quality report is checked against this
    // number. The seed is fixed, which keeps runs repeatable.
    explicit Engine(codec::CodecCatalog c = {})
        : engine(std::move(*MediaEngine::create(std::move(c), {}, WallClock{0xE8000000ull << 32, {}}, seed(21)))) {}

    // Also works on a call that already has a session: the second start puts a new session in the
    // old one's place, which the replacement test uses. The ASSERT inside returns from this helper
    // only, not from the calling test.
    void start(CallHandle call) {
        SessionSettings s;
        s.plan = pcmu_plan(static_cast<std::uint8_t>(10 + call.value));
        s.seed = call.value;
        s.call = call;
        s.ready = std::make_shared<share::Ready>();
        auto made = MediaSession::create(std::move(s), now);
        ASSERT_TRUE(made);
        engine.start_session(call, std::move(*made), now);
        ua.parties[call.value] = CallParties{"sip:alice@pbx.example", "Alice",
                                             "sip:far" + std::to_string(call.value) + "@pbx.example", false};
    }
    template <class F>
    auto with_session(CallHandle call, F f) {
        // f runs while the slot's mutex is held, since the session is shared with the audio side.
        // An ASSERT inside a lambda passed here leaves only that lambda.
        auto slot = engine.share(call);
        EXPECT_TRUE(slot);
        std::lock_guard lock(slot->mutex);
        return f(*slot->session->media());
    }
    // The far end's stream reaches the call: `n` packets in sequence.
    void hear(CallHandle call, int n) {
        // Each packet is a 12 byte RTP header written by hand and 160 bytes of 0xFF, which is
        // silence in mu-law. That is 20 ms of sound at 8000 Hz.
        with_session(call, [&](MediaSession& s) {
            for (int i = 0; i < n; ++i) {
                Bytes p(12 + 160, 0xFF);
                // 0x80 is RTP version 2 with no padding, extension or contributing sources. The
                // zero in the next byte is payload type 0 with the marker bit clear.
                p[0] = 0x80;
                p[1] = 0;
                p[2] = 0;
                // Only the low byte of the sequence number is written, so n must stay at 256 or
                // below for the numbers to be in sequence.
                p[3] = static_cast<std::uint8_t>(i);
                // The timestamp advances by 160 samples a packet and is written big-endian. For i
                // = 3 it is 480, or 0x1E0, so p[6] is 0x01 and p[7] is 0xE0.
                const std::uint32_t ts = 160u * static_cast<std::uint32_t>(i);
                p[4] = static_cast<std::uint8_t>(ts >> 24);
                p[5] = static_cast<std::uint8_t>(ts >> 16);
                p[6] = static_cast<std::uint8_t>(ts >> 8);
                p[7] = static_cast<std::uint8_t>(ts);
                // The SSRC ends in the call number: call 1 hears 0xCAFE0001, the value the quality
                // report must name as the remote stream.
                p[8] = 0xCA, p[9] = 0xFE, p[10] = 0x00, p[11] = static_cast<std::uint8_t>(call.value);
                // The source is the plan's own remote address, so the packet comes from where the
                // session expects its far end. All n packets arrive at the same instant, because
                // now does not move in the loop.
                s.receive(p, s.plan().remote_address, now);
            }
        });
    }
    // Hands the events to the engine; what the pump gave out, media events only.
    std::vector<std::pair<CallHandle, MediaEvent>> deliver(std::vector<UaEvent> list) {
        // Events go to the back of the scripted queue in the order given, and the engine takes
        // them from there while it is polled.
        for (auto& e : list) ua.events.push_back(std::move(e));
        std::vector<std::pair<CallHandle, MediaEvent>> out;
        // Polling stops at the first empty answer, or after 64 rounds, so an engine that kept
        // producing events would fail the test instead of hanging it. User agent events that come
        // out are dropped here, and the media events keep their order.
        for (int i = 0; i < 64; ++i) {
            auto polled = engine.poll_event(ua, now);
            if (!polled) break;
            if (auto* m = std::get_if<std::pair<CallHandle, MediaEvent>>(&*polled)) out.push_back(std::move(*m));
        }
        return out;
    }
};

// A failure carries its message, so a test can tell which failure was queued. Kinds without a name
// here become "other" and are not skipped, so an unexpected event still breaks the comparison with
// the expected list.
std::string name_of(const MediaEvent& e) {
    if (e.get<MediaEvent::Ended>()) return "Ended";
    if (e.get<MediaEvent::Unjoined>()) return "Unjoined";
    if (const auto* f = e.get<MediaEvent::Failed>()) return "Failed " + f->error.message();
    if (const auto* q = e.get<MediaEvent::QualityReportSent>()) return q->ok ? "ReportSent" : "ReportFailed";
    return "other";
}

// A local recording whose file cannot be finished.
struct BrokenRecording : session::Recording {
    // Accepts all audio without complaint, so the trouble shows up only when the recording is
    // closed at the end of the call.
    std::expected<void, MediaError> offer(int, std::span<const std::int16_t>) override { return {}; }
    Duration written() const override { return {}; }
    std::expected<Duration, MediaError> close() override { return std::unexpected(MediaError::recording("disk full")); }
};

// Ends call 1 while it is joined to call 2 and compares the whole list of queued media events.
// Call 2 has to learn that it lost its partner, and Ended has to come last, so that a host can
// treat it as the final word on call 1.
TEST(CallEndEvents, TheEndQueuesUnjoinedThenTheRecordingFailureThenTheReportThenEnded) {
    struct Case {
        const char* name;
        ScriptedUa::Report report;
        bool broken_recording;
        bool heard;
        std::vector<std::string> expected;
    };
    // Built through MediaError itself, so the expected text follows whatever wording message()
    // gives this error.
    const std::string failed = "Failed " + MediaError::recording("disk full").message();
    const Case cases[] = {
        {"report sent, recording broken", ScriptedUa::Report::Sent, true, true,
         {"2 Unjoined", "1 " + failed, "1 ReportSent", "1 Ended"}},
        {"report refused", ScriptedUa::Report::Refused, false, true, {"2 Unjoined", "1 ReportFailed", "1 Ended"}},
        {"nowhere to send the report", ScriptedUa::Report::Nowhere, false, true, {"2 Unjoined", "1 Ended"}},
        // The far end never sent a packet: no metrics, so no report is attempted.
        {"nothing heard", ScriptedUa::Report::Sent, false, false, {"2 Unjoined", "1 Ended"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine for each case, since the calls, reports and joins of one case would
        // otherwise leak into the next.
        Engine e;
        e.ua.report = c.report;
        const CallHandle one{1}, two{2};
        e.start(one);
        e.start(two);
        ASSERT_TRUE(e.engine.join(one, two));
        // Eight packets are enough for the session to have reception metrics. Without them the
        // engine makes no report attempt, so the reports list stays empty even though the agent
        // would have said Sent.
        if (c.heard) e.hear(one, 8);
        if (c.broken_recording) {
            e.with_session(one, [](MediaSession& s) { ASSERT_TRUE(s.start_recording_with(std::make_unique<BrokenRecording>())); });
        }
        // Moves time on by three seconds before the call ends, which the stop time of the report
        // has to show.
        e.now = e.now.plus(Duration{3, 0});
        std::vector<std::string> got;
        for (const auto& [call, m] : e.deliver({event(UaEvent::Kind::CallEnded, one)})) {
            got.push_back(std::to_string(call.value) + " " + name_of(m));
        }
        EXPECT_EQ(got, c.expected);
        // Ending one side must clear the join on the surviving side too, not only on the call that
        // is gone.
        EXPECT_FALSE(e.engine.joined_with(two));
        EXPECT_EQ(e.ua.reports.size(), c.heard ? 1u : 0u);
        if (!c.heard) continue;
        const auto& q = e.ua.reports[0].second;
        EXPECT_EQ(e.ua.reports[0].first, one);
        EXPECT_EQ(q.remote_ssrc, 0xCAFE0001u);
        EXPECT_EQ(q.remote, (SocketAddr{IpAddr::v4(127, 0, 0, 11), 5000}));
        EXPECT_EQ(q.payload_description, "PCMU");
        // The report counts from the Unix epoch and the engine's clock from the NTP one,
        // 2208988800 seconds earlier. Here 0xE8000000 is 3892314112, so the start must be
        // 1683325312 and the stop 1683325315.
        EXPECT_EQ(q.start.seconds, 0xE8000000ll - 2208988800ll);
        EXPECT_EQ(q.stop.seconds, q.start.seconds + 3);
        // G.711 is scored by the E-model; this end reports no levels of its own.
        EXPECT_TRUE(q.local_metrics.mos_lq);
        EXPECT_FALSE(q.local_metrics.signal_level || q.local_metrics.ext_r_factor);
        // hear() feeds the session RTP alone, so there is nothing from the far end about its own
        // reception to put in the report.
        EXPECT_FALSE(q.remote_metrics);
    }
}

// The agents' last words: a waiting agent's first, then the session's own farewells,
// then what the session's agent gives back; what needs a TURN stream has no way out yet.
struct Parting : session::Parting {
    // Twenty copies of one mark byte. The tests recognise such a farewell by its length of 20 and
    // by its first and last bytes being equal.
    Parting(std::uint8_t mark, session::Transport via) {
        bytes = Bytes(20, mark);
        destination = SocketAddr{IpAddr::v4(192, 0, 2, 50), 3478};
        transport = via;
    }
};

struct WaitingAgent : IcePort {
    bool full() const override { return true; }
    std::optional<Instant> deadline() const override { return std::nullopt; }
    void top_up_transaction_ids() override {}
    void handle_timeout(Instant) override {}
    // One farewell goes as a plain datagram and one needs a TURN stream. Only the first, 0xA1, may
    // reach the farewell queue.
    session::Leftovers release(Instant) override {
        return {{Parting(0xA1, session::Transport::Datagram), Parting(0xA2, session::Transport::TurnStream)}, {}};
    }
};

struct RunningAgent : session::IceAgent {
    Claim handle_datagram(std::span<const std::uint8_t>, const SocketAddr&, Instant) override { return {}; }
    bool nominated() const override { return true; }
    bool has_route() const override { return true; }
    // Has a route at all times and passes the bytes on unchanged to the far address pcmu_plan
    // gives call 1.
    std::optional<session::Outgoing> send(std::span<const std::uint8_t> bytes) override {
        return session::Outgoing{bytes, SocketAddr{IpAddr::v4(127, 0, 0, 11), 5000}, session::Transport::Datagram};
    }
    std::optional<session::Outgoing> poll_transmit(Instant) override { return std::nullopt; }
    std::optional<Event> poll_event() override { return std::nullopt; }
    std::optional<Instant> deadline() const override { return std::nullopt; }
    void handle_timeout(Instant) override {}
    // The relayed farewell, 0xB1, is expected to come out while the stream one is not. Together
    // with WaitingAgent this shows that the stream transport is what holds a farewell back, not
    // relaying.
    session::Leftovers release(Instant) override {
        return {{Parting(0xB1, session::Transport::Relayed), Parting(0xB2, session::Transport::TurnStream)}, {}};
    }
};

TEST(CallEndEvents, ReleasedAgentsSayTheirLastWordsAfterTheCallsOwn) {
    Engine e;
    const CallHandle call{1};
    e.start(call);
    // The same call holds two agents here: one kept by the engine beside the session, and one
    // inside the session itself. Ending the call has to release both.
    e.engine.set_ice(call, std::make_unique<WaitingAgent>());
    e.with_session(call, [](MediaSession& s) { s.use_ice(std::make_unique<RunningAgent>()); });
    e.deliver({event(UaEvent::Kind::CallEnded, call)});
    std::vector<std::string> said;
    while (auto f = e.engine.poll_farewell()) {
        EXPECT_EQ(f->call, call);
        // Marked farewells are written as two hex digits, such as "A1". For the rest, a second
        // byte from 192 to 223 is an RTCP packet type, which is how the session's BYE is
        // recognised.
        if (f->bytes.size() == 20 && f->bytes[0] == f->bytes[19]) {
            char mark[8];
            std::snprintf(mark, sizeof mark, "%X", f->bytes[0]);
            said.emplace_back(mark);
        } else {
            said.push_back(f->bytes.size() >= 2 && f->bytes[1] >= 192 && f->bytes[1] <= 223 ? "RTCP" : "other");
        }
    }
    // 0xA2 and 0xB2 are missing because they need a TURN stream. The order matters as much as the
    // content: the waiting agent, the session's RTCP, then the running agent.
    EXPECT_EQ(said, (std::vector<std::string>{"A1", "RTCP", "B1"}));
}

TEST(CallEndEvents, ASessionReplacedUnderACallReleasesItsAgent) {
    Engine e;
    const CallHandle call{1};
    e.start(call);
    e.with_session(call, [](MediaSession& s) { s.use_ice(std::make_unique<RunningAgent>()); });
    // Starting the same call again replaces the session and its agent without any CallEnded event,
    // so the release has to come from the replacement itself.
    e.start(call);
    std::vector<std::uint8_t> marks;
    while (auto f = e.engine.poll_farewell()) {
        // Collects the agents' farewells only; other packets the old session may have queued are
        // ignored here.
        if (f->bytes.size() == 20 && f->bytes[0] == f->bytes[19]) marks.push_back(f->bytes[0]);
    }
    EXPECT_EQ(marks, (std::vector<std::uint8_t>{0xB1}));
    // The new session begins without an agent: the old one is released, not carried over.
    e.with_session(call, [](MediaSession& s) { EXPECT_FALSE(s.uses_ice()); });
}

// ---- A transfer moves the recording ----------------------------------------------

struct Recorded : Engine {
    // A call being recorded and a second running call that can take its place. The constructor
    // leaves the recording answered and attached to old_call, so a test can start with the move.
    const CallHandle old_call{1}, new_call{2};
    CallHandle recording{};

    Recorded() {
        start(old_call);
        start(new_call);
        // Replaces the far end that start() gave this call, so that carol appears in the metadata
        // only once the recording has moved.
        ua.parties[new_call.value] = CallParties{"sip:alice@pbx.example", "Alice", "sip:carol@pbx.example", false};
        auto rec = engine.record_to(ua, old_call, siprec::RecordRequest{"sip:srs@127.0.0.9", {}, {}, kThisEnd, kFarEnd}, now);
        EXPECT_TRUE(rec) << rec.error().message();
        // If placing the recording failed, the line above has already reported it. The empty
        // handle lets the constructor finish without reading a missing value.
        recording = rec.value_or(CallHandle{});
        // Plays the recording server's final answer. Its SDP has two audio lines, at ports 50000
        // and 50002; copies of what this end captures go to the first.
        UaEvent answered = event(UaEvent::Kind::CallConfirmed, recording);
        answered.final_response = true;
        answered.body = "v=0\r\no=srs 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
                        "m=audio 50000 RTP/AVP 0\r\nm=audio 50002 RTP/AVP 0\r\n";
        deliver({answered});
    }
    // One captured frame on `call`; the copies its recording queued, drained.
    std::vector<rtp::wire::RtpPacket> copies_of(CallHandle call) {
        // Captures one frame of 160 samples and drains what the tap queued for it. One packet
        // means that the call is being recorded, and an empty list means that it is not. The
        // packets are parsed after the session's lock is released.
        std::vector<Bytes> raw;
        with_session(call, [&](MediaSession& s) {
            std::vector<std::int16_t> tone(160, 1000);
            (void)s.capture(tone, now);
            while (auto c = s.poll_recording()) raw.push_back(c->bytes);
        });
        std::vector<rtp::wire::RtpPacket> out;
        for (auto& b : raw) {
            auto p = rtp::wire::RtpPacket::parse(b);
            EXPECT_TRUE(p);
            if (p) out.push_back(*p);
        }
        return out;
    }
};

// Follows one recording through a transfer: a copy before it, the metadata update, a copy after
// it, and then the end of both calls. The server has to see the same session and streams go on
// with other people in them.
TEST(CallReplacedEvents, TheRecordingMovesToTheNewCallWithFreshParticipantsOnTheSameStreams) {
    Recorded r;
    const auto before = r.copies_of(r.old_call);
    ASSERT_EQ(before.size(), 1u);
    const auto first = ua::siprec::RecordingMetadata::parse(r.ua.placed_metadata.at(0));
    ASSERT_TRUE(first.has_value());

    UaEvent replaced = event(UaEvent::Kind::CallReplaced, r.new_call);
    // The event is about the new call, and sibling names the call it replaces. The engine needs
    // both to find the recording and its new owner.
    replaced.sibling = r.old_call;
    r.deliver({replaced});
    EXPECT_EQ(r.engine.recording_of(r.new_call), r.recording);
    EXPECT_FALSE(r.engine.recording_of(r.old_call));

    // The metadata names the new far end under new participant ids; the session and
    // its streams stay what the server knows.
    ASSERT_EQ(r.ua.metadata_updates.size(), 1u);
    const auto moved = ua::siprec::RecordingMetadata::parse(r.ua.metadata_updates[0]);
    ASSERT_TRUE(moved.has_value());
    EXPECT_NE(r.ua.metadata_updates[0].find("sip:carol@pbx.example"), std::string::npos);
    EXPECT_EQ(r.ua.metadata_updates[0].find("sip:far1@pbx.example"), std::string::npos);
    ASSERT_EQ(moved->participants.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Both participants get new ids, including alice, who is on the old and the new call
        // alike, while the stream ids stay as they were.
        EXPECT_NE(moved->participants[i].participant_id, first->participants[i].participant_id);
        EXPECT_EQ(moved->streams[i].stream_id, first->streams[i].stream_id);
    }
    ASSERT_EQ(moved->sessions.size(), 1u);
    EXPECT_EQ(moved->sessions[0].session_id, first->sessions.at(0).session_id);

    // The copies come from the new call now, on the same recording stream.
    EXPECT_TRUE(r.copies_of(r.old_call).empty());
    const auto after = r.copies_of(r.new_call);
    ASSERT_EQ(after.size(), 1u);
    // An unchanged SSRC lets the server take the copies from the new call as the same RTP stream,
    // which is also why no new offer is needed.
    EXPECT_EQ(after[0].ssrc, before[0].ssrc);
    EXPECT_EQ(after[0].payload_type, 0);
    EXPECT_TRUE(r.ua.reoffers.empty());

    // The replaced call's end leaves the recording alone; the new call's ends it.
    r.deliver({event(UaEvent::Kind::CallEnded, r.old_call)});
    EXPECT_TRUE(r.ua.hung_up.empty());
    r.deliver({event(UaEvent::Kind::CallEnded, r.new_call)});
    EXPECT_EQ(r.ua.hung_up, std::vector<CallHandle>{r.recording});
    EXPECT_FALSE(r.engine.recording_of(r.new_call));
}

// Neither call 7 nor call 8 was ever started. The engine has to take such an event without
// touching the recording that runs on call 1.
TEST(CallReplacedEvents, ReplacingACallNobodyRecordsChangesNothing) {
    Recorded r;
    UaEvent replaced = event(UaEvent::Kind::CallReplaced, CallHandle{7});
    replaced.sibling = CallHandle{8};
    r.deliver({replaced});
    EXPECT_EQ(r.engine.recording_of(r.old_call), r.recording);
    EXPECT_TRUE(r.ua.metadata_updates.empty());
    EXPECT_EQ(r.copies_of(r.old_call).size(), 1u);
}

// ---- The copies the host drains ---------------------------------------------------

// The stack moves its engine into place once it is made: a recording running by then
// goes with it.
TEST(CallReplacedEvents, AMovedEngineKeepsItsRecordings) {
    Recorded r;
    ASSERT_EQ(r.engine.recording_of(r.old_call), r.recording);
    // Both the lookup and the stop go through the new engine, so the recording's state has to have
    // moved along and still be usable, not just listed.
    MediaEngine moved(std::move(r.engine));
    EXPECT_EQ(moved.recording_of(r.old_call), r.recording);
    EXPECT_TRUE(moved.stop_recording_to(r.ua, r.old_call, r.now));
}

TEST(RecordingCopies, AHostThatDoesNotDrainFindsTheNewestHundredThroughTheEngine) {
    Recorded r;
    std::vector<std::uint16_t> sent;
    r.with_session(r.old_call, [&](MediaSession& s) {
        std::vector<std::int16_t> tone(160, 1000);
        for (int i = 0; i < 1000; ++i) {
            auto out = s.capture(tone, r.now);
            // Two things are checked: that capture succeeded and that it produced a packet. The
            // sequence number read below needs both.
            ASSERT_TRUE(out && *out);
            sent.push_back(rtp::wire::RtpPacket::parse((*out)->bytes)->sequence);
        }
    });
    // The host reaches the call's session as any host does: through the engine.
    std::vector<std::uint16_t> drained;
    {
        auto session = r.engine.session(r.old_call);
        ASSERT_TRUE(session);
        MediaSession* s = (*session)->media();
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->tap(), nullptr);
        // A thousand copies were queued and none taken, so the queue has to be exactly full, not
        // larger.
        EXPECT_EQ(s->tap()->queued(), siprec::Tap::kQueue);
        while (auto c = s->poll_recording()) {
            EXPECT_EQ(c->destination, (SocketAddr{IpAddr::v4(127, 0, 0, 9), 50000}));
            EXPECT_EQ(c->source, kThisEnd);
            drained.push_back(rtp::wire::RtpPacket::parse(c->bytes)->sequence);
        }
    }
    ASSERT_EQ(drained.size(), siprec::Tap::kQueue);
    // The oldest went first: what is left are the last hundred, in order, without gaps.
    for (std::size_t i = 1; i < drained.size(); ++i) EXPECT_EQ(drained[i], static_cast<std::uint16_t>(drained[0] + i));
    // Compares distances and not the numbers themselves, as the recording stream need not share
    // the call's numbering. With a queue of 100, the last packet sent is 99 past sent[900], and
    // the drained list has to span the same 99.
    EXPECT_EQ(static_cast<std::uint16_t>(drained.back() - drained.front()),
              static_cast<std::uint16_t>(sent.back() - sent[sent.size() - siprec::Tap::kQueue]));
}

// ---- Trickled candidates ------------------------------------------------------------

std::string fragment(const std::string& ufrag, int from, int count, bool end = false) {
    // The password is derived from the ufrag, so two fragments with the same ufrag carry the same
    // credentials.
    std::string f = "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + ufrag + "-password-0123456789\r\nm=audio 9 RTP/AVP 0\r\na=mid:0\r\n";
    for (int i = from; i < from + count; ++i) {
        // The index is both the foundation and, modulo 250, the last octet, so the same index
        // gives the same line in any fragment. That is what lets a test send repeats: (0, 3) and
        // then (0, 5) share candidates 0 to 2.
        f += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 192.0.2." + std::to_string(i % 250) + " 5000 typ host\r\n";
    }
    if (end) f += "a=end-of-candidates\r\n";
    return f;
}

// Runs lists of fragments against a call that has no session yet, and looks into the engine's
// record after each one. In the repeats case the second fragment adds only 3 and 4, making 5 kept,
// and the third adds nothing because the list was already declared complete.
TEST(TrickleEvents, TrickledCandidatesAreKeptUnderTheFirstCredentialsUpToThirtyTwo) {
    struct Step {
        std::string fragment;
        // The total held after this step, not the number the step added.
        std::size_t kept;
        bool complete;
    };
    struct Case {
        const char* name;
        codec::TrickleMode mode;
        std::vector<Step> steps;
        std::optional<std::string> kept_ufrag;
    };
    const Case cases[] = {
        {"forty new candidates keep thirty-two", codec::TrickleMode::Full, {{fragment("aaaa", 0, 40), 32, false}}, "aaaa"},
        {"repeats count once, end-of-candidates stops the list",
         codec::TrickleMode::Full,
         {{fragment("aaaa", 0, 3), 3, false}, {fragment("aaaa", 0, 5, true), 5, true}, {fragment("aaaa", 5, 5), 5, true}},
         "aaaa"},
        {"other credentials than the first heard are dropped",
         codec::TrickleMode::Full,
         {{fragment("aaaa", 0, 2), 2, false}, {fragment("bbbb", 2, 2), 2, false}},
         "aaaa"},
        {"the far end's described credentials replace an older generation",
         codec::TrickleMode::Full,
         {{fragment("aaaa", 0, 2), 2, false}, {fragment("rrrr", 10, 1), 1, false}},
         "rrrr"},
        {"a fragment without credentials is dropped", codec::TrickleMode::Full,
         {{"m=audio 9 RTP/AVP 0\r\na=mid:0\r\na=candidate:1 1 UDP 1 192.0.2.1 5000 typ host\r\n", 0, false}},
         std::nullopt},
        {"a fragment that does not parse is dropped", codec::TrickleMode::Full, {{"a=ice-ufrag:aaaa\r\nnonsense\r\n", 0, false}},
         std::nullopt},
        {"a call that does not trickle takes nothing", codec::TrickleMode::Off, {{fragment("aaaa", 0, 3), 0, false}},
         std::nullopt},
    };
    // The offer describes the credentials rrrr. Fragments under aaaa are still kept at first, but
    // one under rrrr clears them and starts again, leaving 1 candidate. One under bbbb matches
    // neither and is dropped.
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n"
                              "a=ice-ufrag:rrrr\r\na=ice-pwd:rrrr-password-0123456789\r\n"
                              "m=audio 5000 RTP/AVP 0\r\na=mid:0\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codec::CodecCatalog catalogue;
        catalogue.ice_trickle = c.mode;
        Engine e(catalogue);
        const CallHandle call{5};
        UaEvent incoming = event(UaEvent::Kind::IncomingCall, call);
        incoming.body = offer;
        e.deliver({incoming});
        for (const auto& step : c.steps) {
            UaEvent t = event(UaEvent::Kind::TrickleIce, call);
            t.body = step.fragment;
            e.deliver({t});
            const Managed* r = e.engine.record(call);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->heard.candidates.size(), step.kept);
            EXPECT_EQ(r->heard.complete, step.complete);
        }
        const Managed* r = e.engine.record(call);
        // Only the ufrag is compared. Cases whose fragments were all dropped must leave no
        // credentials behind.
        EXPECT_EQ(r->heard.credentials ? std::optional(r->heard.credentials->first) : std::nullopt, c.kept_ufrag);
    }
}

// A call whose session runs an agent hands it each fragment's new candidates at once.
struct TrickledAgent : RunningAgent {
    // Points at a list the test owns, because the agent itself is moved into the session and the
    // test can't reach it afterwards.
    std::vector<std::pair<std::vector<std::string>, bool>>* heard = nullptr;
    void trickled(std::span<const std::string> candidates, const std::pair<std::string, std::string>& credentials,
                  bool complete) override {
        // Runs on each call, so a fragment under other credentials that got through to the agent
        // would fail here as well.
        EXPECT_EQ(credentials.first, "aaaa");
        heard->emplace_back(std::vector<std::string>(candidates.begin(), candidates.end()), complete);
    }
};

TEST(TrickleEvents, ARunningAgentGetsOnlyTheNewCandidates) {
    codec::CodecCatalog catalogue;
    catalogue.ice_trickle = codec::TrickleMode::Full;
    Engine e(catalogue);
    const CallHandle call{1};
    // This event has no SDP body, so no credentials are described and the first ones heard, aaaa,
    // are those that count.
    e.deliver({event(UaEvent::Kind::IncomingCall, call)});
    e.start(call);
    std::vector<std::pair<std::vector<std::string>, bool>> heard;
    auto agent = std::make_unique<TrickledAgent>();
    agent->heard = &heard;
    e.with_session(call, [&](MediaSession& s) { s.use_ice(std::move(agent)); });
    // The first fragment brings candidates 0 and 1. The second repeats 1, so only 2 is new, and it
    // also ends the list. The third has other credentials and must not reach the agent, which
    // leaves two calls in all.
    for (const auto& f : {fragment("aaaa", 0, 2), fragment("aaaa", 1, 2, true), fragment("bbbb", 7, 1)}) {
        UaEvent t = event(UaEvent::Kind::TrickleIce, call);
        t.body = f;
        e.deliver({t});
    }
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first.size(), 2u);
    EXPECT_FALSE(heard[0].second);
    ASSERT_EQ(heard[1].first.size(), 1u);
    // The agent gets the candidate's value without the "a=candidate:" in front, so the text begins
    // with the foundation, here 2.
    EXPECT_TRUE(heard[1].first[0].starts_with("2 1 UDP"));
    EXPECT_TRUE(heard[1].second);
}

}  // namespace
}  // namespace kelvor
