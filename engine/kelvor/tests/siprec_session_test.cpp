// Recording a running call to a SIPREC server: the two-stream offer, the metadata the
// recording INVITE carries, the tap's copies (their numbering, their bound, and their
// SRTP, opened by libsrtp2 with the recording's own keys), and the session's life.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

extern "C" {
#include <srtp2/srtp.h>
}

#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-rtp/wire/packet.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/recording/recording_session.hpp"
#include "kelvor/session/media_session.hpp"
#include "scripted_ua.hpp"

namespace kelvor::siprec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using S = sdp::plan::CryptoSuite;

// The first two are the local sockets the copies leave from, one for each recorded direction. They
// share one address, so an offer built from them needs no connection line per stream, and port
// 41000 turns up again in the re-offer text checked further down. The server's port 50000 matches
// the first media line of the answers.
const SocketAddr kThisEnd{IpAddr::v4(127, 0, 0, 1), 41000};
const SocketAddr kFarEnd{IpAddr::v4(127, 0, 0, 1), 41002};
const SocketAddr kServer{IpAddr::v4(127, 0, 0, 9), 50000};

using test_support::seed;

// Binary mode keeps line endings as stored, since the caller compares byte for byte. A file that
// cannot be opened yields an empty string, so it shows up only as a mismatch at the caller.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/fixtures/siprec/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Bytes payload(std::uint8_t fill, std::size_t n = 160) { return Bytes(n, fill); }

// libsrtp2 as the recording server: opens the copies of one stream with the key this
// end offered under the tag the server took.
class Server {
public:
    Server(S suite, const keying::KeySalt& key) {
        // The function-local static runs the library's global initialisation once for the process,
        // however many servers the tests build.
        static const bool ready = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(ready);
        srtp_policy_t policy{};
        switch (suite.value) {
            case S::AesCm128HmacSha1_80: srtp_crypto_policy_set_rtp_default(&policy.rtp); break;
            case S::AeadAes256Gcm: srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp); break;
            default: ADD_FAILURE() << "suite not in this test";
        }
        policy.rtcp = policy.rtp;
        // With this wildcard the library sets up a stream for each SSRC as its first packet
        // arrives, so the key is enough and no test has to tell the server which SSRC to expect.
        policy.ssrc.type = ssrc_any_inbound;
        // The policy takes a non-const pointer to the master key followed by its salt, so the
        // bytes are copied into a member the policy can point at.
        key_.assign(key.bytes().begin(), key.bytes().end());
        policy.key = key_.data();
        // The context remembers the last 128 packet indexes and refuses one that repeats or falls
        // behind them. Tests that open several copies with one server therefore also check that
        // the numbering never goes back.
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&ctx_, &policy), srtp_err_status_ok);
    }
    ~Server() { srtp_dealloc(ctx_); }
    // Takes the packet by value because the library decrypts in place. The length comes back
    // shorter by the authentication tag, hence the resize. A failed authentication and a replayed
    // index both give nullopt.
    std::optional<Bytes> open(Bytes packet) {
        int len = static_cast<int>(packet.size());
        if (srtp_unprotect(ctx_, packet.data(), &len) != srtp_err_status_ok) return std::nullopt;
        packet.resize(static_cast<std::size_t>(len));
        return packet;
    }

private:
    srtp_t ctx_{};
    Bytes key_;
};

// The server's answer: stream "1" takes tag `tag1` on RTP/SAVP, stream "2" is answered
// as `second` gives it.
std::string answer_text(const std::vector<std::vector<keying::SuiteKey>>& keys, std::uint32_t tag1,
                        const std::string& second) {
    // Renders the crypto attribute for a key this end offered, under the tag that was taken. Tags
    // count from 1 and the vector from 0, so tag 2 of stream "1" reads keys[0][1].
    auto line = [&](std::size_t stream, std::uint32_t tag) {
        const auto& [suite, key] = keys[stream][tag - 1];
        return std::string(sdp::plan::CryptoPolicy(tag, suite, key).to_crypto().attribute().value->c_str());
    };
    // The session-level connection line gives the address for both streams. The text for the
    // second stream is appended as it stands, so it must bring its own line endings.
    return "v=0\r\no=srs 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
           "m=audio 50000 RTP/SAVP 0\r\na=recvonly\r\na=label:1\r\na=crypto:" +
           line(0, tag1) + "\r\n" + second;
}

TEST(SiprecTap, CopiesKeepTheSourceSpacingFromTheDrawnStartAndStayBounded) {
    // Each stream lists its destination, its source, the SSRC its copies carry, and the first
    // sequence number and timestamp. The last argument holds the call's payload types by
    // direction, 0 for the first and 8 for the second.
    Tap tap({TapStream{kServer, kThisEnd, 0xAAAA0001, 65530, 1000}, TapStream{std::nullopt, kFarEnd, 0xBBBB0002, 7, 9}},
            {0, 8});
    const Bytes p = payload(0x55);
    // Direction 1's payload type differs from what copies carry: direction 0's is written.
    tap.copy(0, TapHeader{0x1234, 100, 160000, 0, true}, p);
    tap.copy(0, TapHeader{0x1234, 101, 160160, 0, false}, p);
    // Source number 102 is left out on purpose. The gap has to survive in the copies so that the
    // server can see a packet was lost.
    tap.copy(0, TapHeader{0x1234, 103, 160480, 0, false}, p);
    tap.copy(0, TapHeader{0x1234, 104, 160640, 101, false}, p);  // a keypad event: not copied
    tap.copy(1, TapHeader{0x9999, 5, 5, 8, false}, p);           // stream "2" has no destination
    struct Want {
        std::uint16_t seq;
        std::uint32_t ts;
        bool marker;
    };
    // Each copy is the drawn start plus the distance from the first source packet. Source 103 at
    // 160480 is 3 packets and 480 ticks after 100 at 160000, so it becomes 65533 at 1480.
    for (const Want& w : {Want{65530, 1000, true}, Want{65531, 1160, false}, Want{65533, 1480, false}}) {
        auto c = tap.poll();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->stream, 0u);
        EXPECT_EQ(c->destination, kServer);
        EXPECT_EQ(c->source, kThisEnd);
        auto r = rtp::wire::RtpPacket::parse(c->bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ssrc, 0xAAAA0001u);
        EXPECT_EQ(r->sequence, w.seq);
        EXPECT_EQ(r->timestamp, w.ts);
        EXPECT_EQ(r->marker, w.marker);
        EXPECT_EQ(r->payload_type, 0);
        EXPECT_TRUE(std::ranges::equal(r->payload, p));
    }
    // An empty queue here shows that the keypad event and the packet for the stream without a
    // destination were dropped, not held for later.
    EXPECT_FALSE(tap.poll());

    // The far end's stream once the server gives it a destination: its copies carry the
    // recording's payload type, not the far end's.
    tap.direct(1, kServer);
    tap.copy(1, TapHeader{0x9999, 6, 320, 8, false}, p);
    auto c = tap.poll();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->stream, 1u);
    EXPECT_EQ(rtp::wire::RtpPacket::parse(c->bytes)->payload_type, 0);
    // The drawn start goes to the first packet really copied. Had source packet 5, dropped earlier
    // for want of a destination, fixed the offset, packet 6 would carry 8.
    EXPECT_EQ(rtp::wire::RtpPacket::parse(c->bytes)->sequence, 7);

    // A stalled server: the queue keeps the newest hundred.
    for (std::uint16_t i = 0; i < 250; ++i) tap.copy(0, TapHeader{0x1234, static_cast<std::uint16_t>(200 + i), 0, 0, false}, p);
    // The queue was drained before the loop, so of its 250 packets the first 150 were pushed out
    // and the oldest one left is source number 350.
    EXPECT_EQ(tap.queued(), Tap::kQueue);
    auto first = tap.poll();
    ASSERT_TRUE(first);
    // In numbers, 65530 - 100 + 350 is 65780, which wraps to 244 in 16 bits. Dropping queued
    // copies must not shift the offset, or the server could not tell that packets were lost.
    EXPECT_EQ(rtp::wire::RtpPacket::parse(first->bytes)->sequence,
              static_cast<std::uint16_t>(65530 - 100 + 200 + 150));  // the offset fixed by the first copy
}

TEST(SiprecTap, ProtectedCopiesOpenWithTheRecordingKeysAndNeverStepBack) {
    KeySource keys(seed(3));
    // A call on AES_CM_128_HMAC_SHA1_80 under the default suites: each stream is offered
    // AEAD_AES_256_GCM (tag 1) and AES_CM_128_HMAC_SHA1_80 (tag 2).
    std::vector<std::vector<keying::SuiteKey>> offered;
    // Called once per stream so that each has its own set of keys. The outer index is the stream
    // and the inner one is the tag minus 1.
    offered.push_back(draw_recording_keys(codec::CodecCatalog{}, S::AesCm128HmacSha1_80, keys));
    offered.push_back(draw_recording_keys(codec::CodecCatalog{}, S::AesCm128HmacSha1_80, keys));
    ASSERT_EQ(offered[0].size(), 2u);
    EXPECT_EQ(offered[0][0].first, S::AeadAes256Gcm);
    EXPECT_EQ(offered[0][1].first, S::AesCm128HmacSha1_80);

    // One answer from the server: the tag it takes for stream "1", its whole section for stream
    // "2", and whether that section lets the second stream be copied.
    struct Case {
        const char* name;
        std::uint32_t tag1;
        std::string second;  // the answer's section for stream "2"
        bool second_gets_copies;
    };
    // The text is copied into a string at once because the policy and attribute it comes from are
    // temporaries, and the pointer would dangle after this statement.
    const auto gcm_line = std::string(sdp::plan::CryptoPolicy(1, offered[1][0].first, offered[1][0].second)
                                          .to_crypto().attribute().value->c_str());
    // The key is one really offered for stream "2", but under a tag that was not. The tag alone
    // must be enough to turn the answer down.
    const auto tag9 = std::string(sdp::plan::CryptoPolicy(9, offered[1][1].first, offered[1][1].second)
                                      .to_crypto().attribute().value->c_str());
    const Case cases[] = {
        {"tag 2 and GCM", 2, "m=audio 50002 RTP/SAVP 0\r\na=recvonly\r\na=label:2\r\na=crypto:" + gcm_line + "\r\n",
         true},
        {"second on RTP/AVP", 2, "m=audio 50002 RTP/AVP 0\r\na=recvonly\r\na=label:2\r\na=crypto:" + gcm_line + "\r\n",
         false},
        {"second under a tag never offered", 1,
         "m=audio 50002 RTP/SAVP 0\r\na=recvonly\r\na=label:2\r\na=crypto:" + tag9 + "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = sdp::parse_with_limits(std::string_view(answer_text(offered, c.tag1, c.second)), sdp::SdpLimits{});
        ASSERT_TRUE(answer) << answer.error().message();
        // Worked out for each stream on its own, so a second section that cannot be used leaves
        // the first stream's protection in place.
        std::array<std::optional<Protection>, 2> p{protection(*answer, offered, 0), protection(*answer, offered, 1)};
        ASSERT_TRUE(p[0]);
        EXPECT_EQ(p[0]->tag, c.tag1);
        EXPECT_EQ(p[1].has_value(), c.second_gets_copies);

        // Both streams have a destination from the start, so the second one's copies depend on its
        // protection alone.
        Tap tap({TapStream{kServer, kThisEnd, 0x0101, 40000, 0}, TapStream{kServer, kFarEnd, 0x0202, 9, 0}}, {0, 0});
        // Once protection is set, a stream whose entry is empty sends nothing. It does not fall
        // back to copies in clear, which the zero count at the end of the loop checks.
        tap.protect(p);
        // Opens with the suite and key of the tag taken: index 0 is the GCM entry and index 1 the
        // AES-CM one. It lives through the whole drain, so its replay window sees all of the
        // stream's copies in order.
        Server one(offered[0][c.tag1 - 1].first, offered[0][c.tag1 - 1].second);
        const Bytes clear = payload(0x3C);
        std::vector<std::uint16_t> seqs;
        // The source changes SSRC (a re-keyed fork) and restarts low: the copies go on.
        tap.copy(0, TapHeader{0x1111, 5000, 800, 0, false}, clear);
        tap.copy(0, TapHeader{0x1111, 5001, 960, 0, false}, clear);
        tap.copy(0, TapHeader{0x2222, 10, 50, 0, false}, clear);
        tap.copy(0, TapHeader{0x2222, 9, 40, 0, false}, clear);  // older than the last copy: dropped
        tap.copy(0, TapHeader{0x2222, 11, 210, 0, false}, clear);
        tap.copy(1, TapHeader{0x3333, 77, 0, 0, false}, clear);
        std::size_t second_copies = 0;
        while (auto copy = tap.poll()) {
            if (copy->stream == 1) {
                ++second_copies;
                // A new context per copy is enough because at most one packet is fed to this
                // stream. The answer that is accepted takes tag 1 here, the GCM key.
                Server two(offered[1][0].first, offered[1][0].second);
                ASSERT_TRUE(two.open(copy->bytes));
                continue;
            }
            // Sealed: the clear payload is not in the datagram.
            EXPECT_EQ(std::search(copy->bytes.begin(), copy->bytes.end(), clear.begin(), clear.begin() + 16),
                      copy->bytes.end());
            auto opened = one.open(copy->bytes);
            ASSERT_TRUE(opened);
            auto r = rtp::wire::RtpPacket::parse(*opened);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->ssrc, 0x0101u);
            EXPECT_TRUE(std::ranges::equal(r->payload, clear));
            seqs.push_back(r->sequence);
        }
        // Sources 5000 and 5001 become 40000 and 40001. After the SSRC change, 10 continues at
        // 40002, 9 is dropped and 11 becomes 40003. Under one key and SSRC a repeated number would
        // reuse SRTP keystream and be refused as a replay, so the count may only go up.
        EXPECT_EQ(seqs, (std::vector<std::uint16_t>{40000, 40001, 40002, 40003}));
        EXPECT_EQ(second_copies, c.second_gets_copies ? 1u : 0u);
    }
}

TEST(SiprecMetadata, PartiesWriteTheFixtureAndHoldSilencesAStream) {
    Parties p;
    p.call.session_id = "ABEiM0RVZneImaq7zN3u/w==";
    // The first party owns the stream labelled "1" and the second the one labelled "2". The
    // ampersand in the first name has to be escaped for the XML to be well formed, and the second
    // party has no name at all.
    p.call.parties = {
        {"AAAAAAAAAAAAAAAAAAAAAQ==", "sip:alice@pbx.example", "Alice & Co", {{"AAAAAAAAAAAAAAAAAAAAAw==", "1"}}},
        {"AAAAAAAAAAAAAAAAAAAAAg==", "sip:+15550100@pbx.example", std::nullopt, {{"AAAAAAAAAAAAAAAAAAAABA==", "2"}}},
    };
    auto plain = p.metadata(false, false).to_xml();
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, golden("metadata.xml"));
    // The first flag silences the second party's stream and the second flag the first party's. A
    // silenced stream must leave both the send and the receive lists, or the metadata would still
    // claim that someone hears it.
    auto held = p.metadata(true, false);
    for (const auto& a : held.participant_stream_assocs) {
        for (const auto& ids : {a.send, a.recv}) {
            EXPECT_EQ(std::ranges::find(ids, "AAAAAAAAAAAAAAAAAAAABA=="), ids.end());
        }
    }
    // The party whose stream goes on keeps it in its send list, so a hold does not empty the
    // metadata altogether.
    EXPECT_EQ(held.participant_stream_assocs[0].send, std::vector<std::string>{"AAAAAAAAAAAAAAAAAAAAAw=="});
    auto both = p.metadata(true, true);
    for (const auto& a : both.participant_stream_assocs) EXPECT_TRUE(a.send.empty() && a.recv.empty());
}

// ---- The engine's recording session ----

struct RecorderUa : test_support::ScriptedUaBase {
    // What the engine handed over for one recording INVITE, kept so that tests can read the offer
    // and the metadata apart.
    struct Placed {
        CallRequest request;
        std::string metadata;
    };
    std::vector<Placed> placed;
    std::vector<std::string> reoffers;
    std::vector<std::string> metadata_updates;
    std::vector<CallHandle> hung_up;
    bool secure = true;
    // While set, metadata updates are refused as if another change of the session were running. A
    // refused update is not noted down, so the vector holds just the accepted ones.
    bool busy = false;

    RecorderUa() {
        record_address = "sip:alice@pbx.example";
        registration = std::nullopt;
    }
    std::optional<AccountId> call_account(CallHandle c) const override {
        // Call 1 is the one call with an account. Handles of recording calls start at 101, so they
        // do not resolve here.
        return c.value == 1 ? std::optional(AccountId{1}) : std::nullopt;
    }
    std::optional<CallParties> call_parties(CallHandle c) const override {
        if (c.value != 1) return std::nullopt;
        return CallParties{"sip:alice@pbx.example", "Alice", "sip:bob@pbx.example", false};
    }
    std::optional<bool> placing_securely(AccountId, const CallRequest&) const override { return secure; }
    std::expected<CallHandle, UaRefusal> place_recording(AccountId, const CallRequest& r, const std::string& m,
                                                         const std::optional<std::string>&,
                                                         const std::optional<std::string>&, Instant) override {
        placed.push_back({r, m});
        // The entry is pushed first, so the first recording gets handle 101, which cannot be
        // mistaken for the recorded call's 1.
        return CallHandle{100 + placed.size()};
    }
    std::expected<void, UaRefusal> change_formats(CallHandle, const WipingText& sdp, Instant) override {
        reoffers.emplace_back(sdp);
        return {};
    }
    std::expected<void, UaRefusal> update_recording_metadata(CallHandle, const std::string& m, Instant) override {
        if (busy) return std::unexpected(UaRefusal{"a session change is already running"});
        metadata_updates.push_back(m);
        return {};
    }
    void hangup(CallHandle c, Instant) override { hung_up.push_back(c); }
};

// A PCMU call between two loopback addresses, keyed by SDES on request. The key is 16 bytes and
// the salt 14, the sizes AES_CM_128_HMAC_SHA1_80 takes, and both directions use the same policy.
sdp::plan::MediaPlan plan(bool sdes) {
    sdp::plan::MediaPlan p;
    p.codec.rtpmap = sdp::RtpMap{0, "PCMU", 8000, std::nullopt};
    p.local_payload_type = 0;
    p.local_address = SocketAddr{IpAddr::v4(127, 0, 0, 1), 4000};
    p.remote_address = SocketAddr{IpAddr::v4(127, 0, 0, 2), 5000};
    p.rtcp.value = sdp::plan::RtcpPlan::Muxed{};
    if (sdes) {
        std::vector<std::uint8_t> key(16, 1), salt(14, 2);
        sdp::plan::CryptoPolicy pol(1, S::AesCm128HmacSha1_80, sdp::plan::KeySalt(key, salt));
        p.keying = sdp::plan::Keying{sdp::plan::Keying::Sdes{pol, pol}};
    }
    return p;
}

// An engine with one running session for call 1 and the scripted user agent beside it, which is
// where each recording test starts.
struct Recorded {
    MediaEngine engine = std::move(*MediaEngine::create({}, {}, std::nullopt, seed(11)));
    RecorderUa ua;
    const CallHandle call{1};

    explicit Recorded(bool sdes) {
        SessionSettings s;
        s.plan = plan(sdes);
        s.seed = 3;
        s.call = call;
        s.ready = std::make_shared<share::Ready>();
        auto made = MediaSession::create(std::move(s), Instant{});
        EXPECT_TRUE(made);
        engine.start_session(call, std::move(*made), Instant{});
    }
    RecordRequest request() const { return RecordRequest{"sip:srs@127.0.0.9", std::nullopt, std::nullopt, kThisEnd, kFarEnd}; }
    // Hands the user agent's event to the engine.
    void deliver(UaEvent e) {
        // The event is queued on the user agent and the engine then polls until it has nothing
        // more to report. The bound of 16 stops a test from hanging if events keep coming.
        ua.events.push_back(std::move(e));
        for (int i = 0; i < 16 && engine.poll_event(ua, Instant{}); ++i) {
        }
    }
    template <class F>
    void with_session(F f) {
        // The slot is shared, so its mutex is held for as long as the callback uses the session.
        // The callback must not call anything that locks the same slot again.
        auto slot = engine.share(call);
        std::lock_guard lock(slot->mutex);
        f(*slot->session->media());
    }
    // Feeds one frame of 160 samples, 20 ms at 8 kHz, as captured sound and then takes out every
    // copy waiting. Copies left in the queue by earlier steps would be returned as well.
    std::vector<Bytes> captured_copies() {
        std::vector<Bytes> out;
        with_session([&](MediaSession& s) {
            std::vector<std::int16_t> tone(160, 1000);
            (void)s.capture(tone, Instant{});
            while (auto c = s.poll_recording()) out.push_back(c->bytes);
        });
        return out;
    }
    // Does the same as the function above but keeps only the number of copies.
    std::size_t capture_and_count() {
        auto slot = engine.share(call);
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session->media();
        std::vector<std::int16_t> tone(160, 1000);
        (void)s->capture(tone, Instant{});
        std::size_t n = 0;
        while (s->poll_recording()) ++n;
        return n;
    }
};

TEST(SiprecSession, PlainCallOffersTwoSendOnlyStreamsAndCopiesOnceAnswered) {
    Recorded r(false);
    auto rec = r.engine.record_to(r.ua, r.call, r.request(), Instant{});
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(r.engine.recording_of(r.call), *rec);
    // A second request for a call already being recorded is refused, and the single placed INVITE
    // checked next shows that it never reached the user agent.
    EXPECT_EQ(r.engine.record_to(r.ua, r.call, r.request(), Instant{}).error().kind,
              error::MediaError::Kind::AlreadyRecording);
    ASSERT_EQ(r.ua.placed.size(), 1u);
    const auto offer = *sdp::parse_with_limits(std::string_view(r.ua.placed[0].request.offer), sdp::SdpLimits{});
    ASSERT_EQ(offer.media.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(offer.media[i].protocol, "RTP/AVP");
        EXPECT_FALSE(offer.media[i].connection);  // both sockets share the session's address
    }
    EXPECT_NE(r.ua.placed[0].request.offer.find("a=sendonly\r\na=label:2\r\n"), std::string::npos);
    EXPECT_EQ(r.ua.placed[0].request.target, "sip:srs@127.0.0.9");
    EXPECT_NE(r.ua.placed[0].metadata.find("<nameID aor=\"sip:bob@pbx.example\">"), std::string::npos);

    EXPECT_EQ(r.capture_and_count(), 0u);  // nothing before the server answers
    const std::string answer =
        "v=0\r\no=srs 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
        "m=audio 50000 RTP/AVP 0\r\na=recvonly\r\nm=audio 50002 RTP/AVP 0\r\na=recvonly\r\n";
    // The answer is given to the engine directly here. Later tests send it through a CallConfirmed
    // event on the recording's handle.
    r.engine.server_answered(*rec, *sdp::parse_with_limits(std::string_view(answer), sdp::SdpLimits{}));
    // One copy, not two: the frame is captured at this end and nothing has been received from the
    // far end, so stream "2" has nothing to send.
    EXPECT_EQ(r.capture_and_count(), 1u);

    ASSERT_TRUE(r.engine.stop_recording_to(r.ua, r.call, Instant{}));
    EXPECT_EQ(r.ua.hung_up, std::vector<CallHandle>{*rec});
    EXPECT_EQ(r.capture_and_count(), 0u);
    // The first stop has already cleared the recording, so a second is an error and hangs nothing
    // up.
    EXPECT_EQ(r.engine.stop_recording_to(r.ua, r.call, Instant{}).error().kind, error::MediaError::Kind::NotRecording);
}

TEST(SiprecSession, EncryptedCallGetsKeysUnlessRecordingInClearAndKeysNeedTls) {
    {
        Recorded r(true);
        auto rec = r.engine.record_to(r.ua, r.call, r.request(), Instant{});
        ASSERT_TRUE(rec);
        const auto offer = *sdp::parse_with_limits(std::string_view(r.ua.placed[0].request.offer), sdp::SdpLimits{});
        EXPECT_EQ(offer.media[0].protocol, "RTP/SAVP");
        // Two crypto lines per stream: the strong default suite and the one the call itself uses.
        EXPECT_EQ(std::ranges::count_if(offer.media[1].attributes, [](const auto& a) { return a.name == "crypto"; }), 2);
    }
    {
        Recorded r(true);
        // The setting reaches the recording through the account the user agent reports for call 1,
        // so it has to be made on that account before recording starts.
        ASSERT_TRUE(r.engine.set_account_srtp(AccountId{1}, keying::AccountSrtp{.recording_in_clear = true}));
        ASSERT_TRUE(r.engine.record_to(r.ua, r.call, r.request(), Instant{}));
        EXPECT_EQ(r.ua.placed[0].request.offer.find("crypto"), std::string::npos);
    }
    {
        Recorded r(true);
        // The recording INVITE would travel without TLS while the account allows SDES keys over
        // TLS only. The refusal has to come before the INVITE is placed, because the offer itself
        // carries the keys.
        r.ua.secure = false;
        ASSERT_TRUE(r.engine.set_account_srtp(AccountId{1}, keying::AccountSrtp{.sdes_tls_only = true}));
        EXPECT_EQ(r.engine.record_to(r.ua, r.call, r.request(), Instant{}).error().kind,
                  error::MediaError::Kind::KeysWouldTravelInClear);
        EXPECT_TRUE(r.ua.placed.empty());
        EXPECT_FALSE(r.engine.recording_of(r.call));
    }
}

UaEvent event(UaEvent::Kind kind, CallHandle call) {
    UaEvent e;
    e.kind = kind;
    e.call = call;
    return e;
}

TEST(SiprecSession, AnSdesCallsCopiesOpenWithTheKeyTheServerTook) {
    Recorded r(true);
    auto rec = r.engine.record_to(r.ua, r.call, r.request(), Instant{});
    ASSERT_TRUE(rec);
    const auto offer = *sdp::parse_with_limits(std::string_view(r.ua.placed[0].request.offer), sdp::SdpLimits{});
    // The server takes tag 2 of stream "1" (AES_CM_128_HMAC_SHA1_80) and refuses stream "2".
    std::optional<sdp::plan::CryptoPolicy> taken;
    // Picks the key out of the offer as a server would, by its tag, so the test opens the copies
    // with nothing but what was sent.
    for (const auto& a : offer.media[0].attributes) {
        if (a.name != "crypto") continue;
        auto line = sdp::plan::Crypto::parse(std::string_view(a.value->data(), a.value->size()));
        if (line && line->tag == 2) taken = line->policy();
    }
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->suite, S::AesCm128HmacSha1_80);
    const std::string crypto = taken->to_crypto().attribute().value->c_str();
    UaEvent answered = event(UaEvent::Kind::CallConfirmed, *rec);
    answered.final_response = true;
    // Port 0 on the second media line refuses that stream, as SDP answers do, while the first goes
    // on.
    answered.body = "v=0\r\no=srs 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
                    "m=audio 50000 RTP/SAVP 0\r\na=recvonly\r\na=crypto:" + crypto +
                    "\r\nm=audio 0 RTP/SAVP 0\r\n";
    r.deliver(answered);
    auto copies = r.captured_copies();
    ASSERT_EQ(copies.size(), 1u);
    Server server(S::AesCm128HmacSha1_80, taken->inlines[0].key_salt);
    auto opened = server.open(copies[0]);
    ASSERT_TRUE(opened);
    auto p = rtp::wire::RtpPacket::parse(*opened);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload.size(), 160u);  // one PCMU frame, in clear again
    EXPECT_EQ(p->payload_type, 0);

    // A session rebuilt for the call (new SSRC, new numbering) keeps the sealed copies'
    // numbering going: the server's replay window takes them.
    {
        // Another seed gives the new session an SSRC and numbering of its own, which the sealed
        // copies must not show.
        SessionSettings s;
        s.plan = plan(true);
        s.seed = 77;
        s.call = r.call;
        s.ready = std::make_shared<share::Ready>();
        r.engine.start_session(r.call, std::move(*MediaSession::create(std::move(s), Instant{})), Instant{});
    }
    auto rebuilt = r.captured_copies();
    ASSERT_EQ(rebuilt.size(), 1u);
    // The same server context is used on purpose: its replay window already holds the first copy
    // and would refuse the same number again.
    auto next = server.open(rebuilt[0]);
    ASSERT_TRUE(next);
    // The cast lets the number wrap from 65535 to 0, since the start is drawn and may lie at the
    // very end of the range.
    EXPECT_EQ(rtp::wire::RtpPacket::parse(*next)->sequence, static_cast<std::uint16_t>(p->sequence + 1));
}

TEST(SiprecSession, TheRecordingFollowsTheCallsCodecAndHold) {
    Recorded r(false);
    auto rec = r.engine.record_to(r.ua, r.call, r.request(), Instant{});
    ASSERT_TRUE(rec);
    UaEvent answered = event(UaEvent::Kind::CallConfirmed, *rec);
    answered.final_response = true;
    answered.body = "v=0\r\no=srs 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
                    "m=audio 50000 RTP/AVP 0\r\nm=audio 50002 RTP/AVP 0\r\n";
    r.deliver(answered);
    EXPECT_EQ(r.captured_copies().size(), 1u);

    // Nothing changed: no re-offer, no metadata.
    r.deliver(event(UaEvent::Kind::SessionChanged, r.call));
    EXPECT_TRUE(r.ua.reoffers.empty());
    EXPECT_TRUE(r.ua.metadata_updates.empty());

    // PCMU to PCMA: one re-offer of the recording, and the copies follow the new format.
    auto pcma = plan(false);
    pcma.codec.rtpmap = sdp::RtpMap{8, "PCMA", 8000, std::nullopt};
    pcma.local_payload_type = 8;
    // An ASSERT inside the lambda leaves only the lambda. The test itself goes on, and the checks
    // below would then fail too.
    r.with_session([&](MediaSession& s) { ASSERT_TRUE(s.change_codec(pcma, codec::Codec::Pcma, 20, false, Instant{})); });
    r.deliver(event(UaEvent::Kind::SessionChanged, r.call));
    ASSERT_EQ(r.ua.reoffers.size(), 1u);
    // The new offer keeps the recording's own port and names payload type 8 alone.
    EXPECT_NE(r.ua.reoffers[0].find("m=audio 41000 RTP/AVP 8\r\n"), std::string::npos);
    EXPECT_NE(r.ua.reoffers[0].find("a=rtpmap:8 PCMA/8000"), std::string::npos);
    auto copies = r.captured_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(rtp::wire::RtpPacket::parse(copies[0])->payload_type, 8);
    r.deliver(event(UaEvent::Kind::SessionChanged, r.call));
    // The same event again brings no second re-offer: the engine compares the call's format with
    // what the recording already has instead of reacting to each event.
    EXPECT_EQ(r.ua.reoffers.size(), 1u);

    // A session rebuilt for the call keeps copying onto the same recording stream.
    const auto before = rtp::wire::RtpPacket::parse(copies[0])->ssrc;
    {
        SessionSettings s;
        s.plan = pcma;
        s.codec = codec::Codec::Pcma;
        s.seed = 9;
        s.call = r.call;
        s.ready = std::make_shared<share::Ready>();
        r.engine.start_session(r.call, std::move(*MediaSession::create(std::move(s), Instant{})), Instant{});
    }
    auto rebuilt = r.captured_copies();
    ASSERT_EQ(rebuilt.size(), 1u);
    // The SSRC is a property of the recording stream, not of the media session, so the server does
    // not see a new source when the session is replaced.
    EXPECT_EQ(rtp::wire::RtpPacket::parse(rebuilt[0])->ssrc, before);

    // This end holds: the far end's stream leaves every send and receive list.
    auto held = pcma;
    held.direction = sdp::Direction::SendOnly;
    r.with_session([&](MediaSession& s) { ASSERT_TRUE(s.adopt(held, false, Instant{})); });
    r.deliver(event(UaEvent::Kind::SessionChanged, r.call));
    // This is the first update so far, so the codec change went out as a re-offer without touching
    // the metadata.
    ASSERT_EQ(r.ua.metadata_updates.size(), 1u);
    auto sent = ua::siprec::RecordingMetadata::parse(r.ua.metadata_updates[0]);
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->streams.size(), 2u);
    // The second stream in the metadata is the far end's, the one this end no longer hears while
    // it holds.
    const std::string silent = sent->streams[1].stream_id;
    for (const auto& a : sent->participant_stream_assocs) {
        EXPECT_EQ(std::ranges::find(a.send, silent), a.send.end());
        EXPECT_EQ(std::ranges::find(a.recv, silent), a.recv.end());
    }

    // An update refused while another change runs goes out when that change ends.
    r.ua.busy = true;
    auto both = held;
    both.direction = sdp::Direction::Inactive;
    r.with_session([&](MediaSession& s) { ASSERT_TRUE(s.adopt(both, false, Instant{})); });
    r.deliver(event(UaEvent::Kind::SessionChanged, r.call));
    EXPECT_EQ(r.ua.metadata_updates.size(), 1u);
    r.ua.busy = false;
    // The event names the recording's handle, not the call's, since it is the recording session
    // that was busy.
    r.deliver(event(UaEvent::Kind::SessionChangeFailed, *rec));
    ASSERT_EQ(r.ua.metadata_updates.size(), 2u);
    r.deliver(event(UaEvent::Kind::SessionChangeFailed, *rec));
    // A second event sends nothing more, so the waiting update is cleared once it has gone out.
    EXPECT_EQ(r.ua.metadata_updates.size(), 2u);

    // The recorded call ends: the recording session is hung up and forgotten.
    r.deliver(event(UaEvent::Kind::CallEnded, r.call));
    EXPECT_EQ(r.ua.hung_up, std::vector<CallHandle>{*rec});
    EXPECT_FALSE(r.engine.recording_of(r.call));
}

TEST(SiprecSession, RefusalsLeaveNothingBehind) {
    auto engine = std::move(*MediaEngine::create({}, {}, std::nullopt, seed(12)));
    RecorderUa ua;
    const RecordRequest req{"sip:srs@127.0.0.9", std::nullopt, std::nullopt, kThisEnd, kFarEnd};
    // The user agent knows call 1 but the engine has no media session for it, so there is no
    // description to build an offer from.
    EXPECT_EQ(engine.record_to(ua, CallHandle{1}, req, Instant{}).error().kind, error::MediaError::Kind::NoDescription);
    EXPECT_TRUE(ua.placed.empty());
}

}  // namespace
}  // namespace kelvor::siprec
