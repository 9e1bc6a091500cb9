// Our media engine over the user agent, on the real clock, calling baresip through
// Kamailio on 127.0.0.1: one codec forced per call, both tones heard by the other
// side (baresip's recording of what it decoded, our own playback), SDES-SRTP whose
// packets libsrtp2 opens with our key, a strict keying policy baresip's plain RTP
// refuses, and DTLS-SRTP with a baresip signalling over TLS, as the DTLS server when
// we call it and as the client when it calls us.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "kelvor/tests/tone.hpp"
#include "baresip_caller.hpp"
#include "media_host.hpp"
#include "peer_driver.hpp"

#include "baresip_recordings.hpp"

namespace kelvor::interop_media {
namespace {

namespace fs = std::filesystem;
using codec::Codec;
using codec::SrtpPolicy;

constexpr auto kLimit = 10s;
constexpr double kOurTone = 1000;
constexpr double kTheirTone = 440;  // baresip's ausine source

using test_support::goertzel;

// How `x` carries `hz`: its power there and how far it stands above the other tone
// and an unrelated frequency.
struct Pitch {
    double power = 0;
    double over_other = 0;
    double over_700 = 0;
};
Pitch pitch(std::span<const std::int16_t> x, double hz, double other, std::uint32_t rate) {
    const double p = goertzel(x, hz, rate);
    return Pitch{p, p / std::max(goertzel(x, other, rate), 1e-9), p / std::max(goertzel(x, 700, rate), 1e-9)};
}

std::int16_t ulaw_to_linear(std::uint8_t u) {
    u = static_cast<std::uint8_t>(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<std::int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

using kelvor::interop::Wav;
using kelvor::interop::read_wav;

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else if (ch == '=') break;
        else return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// The body of the message, after its blank line.
std::string_view body_of(std::string_view message) {
    const auto at = message.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string_view{} : message.substr(at + 4);
}

// "a=crypto:" lines of an SDP body: tag, suite and the inline key text.
struct CryptoLine {
    std::string tag, suite, key;
};
std::vector<CryptoLine> crypto_lines(std::string_view sdp) {
    std::vector<CryptoLine> out;
    for (auto at = sdp.find("a=crypto:"); at != std::string_view::npos; at = sdp.find("a=crypto:", at + 1)) {
        std::string_view line = sdp.substr(at + 9, sdp.find("\r\n", at) - at - 9);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        const auto key = line.find("inline:");
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || key == std::string_view::npos) continue;
        std::string_view k = line.substr(key + 7);
        k = k.substr(0, k.find_first_of("| ;"));
        out.push_back({std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)), std::string(k)});
    }
    return out;
}

// libsrtp2's policy for a suite name of ours; false for one it is not given here.
bool srtp_suite(std::string_view suite, srtp_crypto_policy_t& p) {
    if (suite == "AES_CM_128_HMAC_SHA1_80") srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p);
    else if (suite == "AES_CM_128_HMAC_SHA1_32") srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p);
    else if (suite == "AES_256_CM_HMAC_SHA1_80") srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p);
    else if (suite == "AES_256_CM_HMAC_SHA1_32") srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&p);
    else if (suite == "AEAD_AES_128_GCM") srtp_crypto_policy_set_aes_gcm_128_16_auth(&p);
    else if (suite == "AEAD_AES_256_GCM") srtp_crypto_policy_set_aes_gcm_256_16_auth(&p);
    else return false;
    return true;
}

// Where an RTP packet's payload starts (after CSRCs and a header extension).
std::optional<std::size_t> rtp_payload_at(std::span<const std::uint8_t> p) {
    if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
    std::size_t at = 12 + 4 * std::size_t(p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (p.size() < at + 4) return std::nullopt;
        at += 4 + 4 * std::size_t(p[at + 2] << 8 | p[at + 3]);
    }
    if (at > p.size()) return std::nullopt;
    return at;
}

// baresip names a call's recordings by the second the call started, so a call of ours
// starting in the same second as the last call of an earlier test would overwrite that
// call's files and never show as a new one. Waits (a second at most) until no
// recording has the name of the current second.
void wait_for_a_fresh_recording_name(const fs::path& dir) {
    const auto end = std::chrono::steady_clock::now() + 1100ms;
    while (std::chrono::steady_clock::now() < end) {
        const std::time_t t = std::time(nullptr);
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "dump-%Y-%m-%d-%H-%M-%S-dec.wav", &local);
        if (!fs::exists(dir / name)) return;
        std::this_thread::sleep_for(20ms);
    }
}

// baresip's recordings of what it decoded, in `dir`.
std::set<fs::path> decoded_in(const fs::path& dir) {
    std::set<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().string().ends_with("-dec.wav")) out.insert(e.path());
    return out;
}

class MediaInterop : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        run_ = run;
        if (!fs::exists(run_ / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
    }
    std::unique_ptr<MediaHost> host(Codec codec, SrtpPolicy policy) {
        codec::CodecCatalog c;
        c.codecs = {codec};
        c.srtp = policy;
        std::string error;
        auto h = MediaHost::open(std::move(c), kOurTone, error);
        EXPECT_TRUE(h) << error;
        return h;
    }
    AccountId registered(MediaHost& h, bool tls = false) {
        const AccountId id = h.add_account("alice", "alicepw", tls);
        EXPECT_TRUE(h.agent().register_account(ua::AccountId{static_cast<std::uint32_t>(id.value)}, h.now()).has_value());
        EXPECT_TRUE(h.run_until([&] { return h.saw(UaEvent::Kind::Registered); }, kLimit)) << h.journal();
        return id;
    }
    // Removes the binding, so a later test's call is not forked to a socket that is gone.
    static void leave(MediaHost& h, AccountId id) {
        if (!h.agent().unregister(ua::AccountId{static_cast<std::uint32_t>(id.value)}, h.now())) return;
        h.run_until([&] { return h.saw(UaEvent::Kind::Unregistered); }, kLimit);
    }
    std::set<fs::path> recordings() const { return decoded_in(run_ / "baresip" / "rec-answerer"); }
    fs::path run_;
};

struct Row {
    const char* name;
    const char* user;
    Codec codec;
    SrtpPolicy policy;
};

class MediaCall : public MediaInterop, public ::testing::WithParamInterface<Row> {};

// What libsrtp2 makes of the RTP packets we sent on an SDES call, keyed with the
// key our offer gave for the suite the answer chose.
void expect_libsrtp2_opens_ours(MediaHost& h) {
    std::string offer, answer;
    for (const auto& m : h.sip_sent)
        if (m.starts_with("INVITE ")) offer = std::string(body_of(m));
    for (const auto& m : h.sip_received)
        if (m.starts_with("SIP/2.0 200") && m.find(" INVITE\r\n") != std::string::npos) answer = std::string(body_of(m));
    const auto chosen = crypto_lines(answer);
    ASSERT_EQ(chosen.size(), 1u) << answer;
    std::optional<CryptoLine> ours;
    for (const auto& l : crypto_lines(offer))
        if (l.tag == chosen[0].tag) ours = l;
    ASSERT_TRUE(ours) << offer;
    EXPECT_EQ(ours->suite, chosen[0].suite);
    auto key = base64(ours->key);
    ASSERT_TRUE(key);

    ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    srtp_policy_t policy{};
    ASSERT_TRUE(srtp_suite(ours->suite, policy.rtp)) << ours->suite;
    policy.rtcp = policy.rtp;
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = key->data();
    policy.window_size = 1024;
    srtp_t session = nullptr;
    ASSERT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);

    std::size_t opened = 0;
    std::vector<std::int16_t> clear, wire;
    for (const auto& p : h.rtp_sent) {
        std::vector<std::uint8_t> b(p.bytes.begin(), p.bytes.end());
        b.resize(b.size() + SRTP_MAX_TRAILER_LEN);
        int len = static_cast<int>(p.bytes.size());
        if (srtp_unprotect(session, b.data(), &len) != srtp_err_status_ok) continue;
        ++opened;
        b.resize(static_cast<std::size_t>(len));
        const auto at = rtp_payload_at(b);
        ASSERT_TRUE(at) << "a packet libsrtp2 opened is not RTP";
        EXPECT_EQ(b[1] & 0x7F, 0) << "PCMU's payload type";
        ASSERT_EQ(b.size() - *at, 160u);
        for (std::size_t i = *at; i < b.size(); ++i) {
            clear.push_back(ulaw_to_linear(b[i]));
            wire.push_back(ulaw_to_linear(p.bytes[i]));
        }
    }
    srtp_dealloc(session);
    ASSERT_GE(h.rtp_sent.size(), 50u);
    EXPECT_EQ(opened, h.rtp_sent.size()) << "every packet of ours is authentic SRTP under our key";
    const Pitch in_clear = pitch(clear, kOurTone, kTheirTone, 8000);
    EXPECT_GT(in_clear.power, 0.25 * 4000.0 * 4000.0);
    EXPECT_GT(in_clear.over_700, 100);
    // On the wire the payload is noise: none of the tone is left in it.
    EXPECT_LT(goertzel(wire, kOurTone, 8000), in_clear.power / 100);
    EXPECT_NE(clear, wire);
}

// We heard baresip's tone for the last 3 s of the call's playback, every half second
// of it, and little of it was concealment.
void expect_we_heard_their_tone(MediaHost& h, CallHandle call) {
    std::uint64_t concealed = 0;
    ASSERT_TRUE(h.with_session(call, [&](MediaSession& s) { concealed = s.concealed_frames(); }));
    const std::uint32_t rate = h.heard_rate;
    ASSERT_GT(rate, 0u);
    ASSERT_GE(h.heard.size(), 3 * rate) << "played " << h.heard.size() << " samples at " << rate;
    for (int half = 0; half < 6; ++half) {
        const std::span<const std::int16_t> part(h.heard.end() - (6 - half) * rate / 2,
                                                 h.heard.end() - (5 - half) * rate / 2);
        const Pitch p = pitch(part, kTheirTone, kOurTone, rate);
        EXPECT_GT(p.power, 0.25 * 4000.0 * 4000.0) << "half second " << half;
        EXPECT_GT(p.over_other, 100) << "half second " << half;
        EXPECT_GT(p.over_700, 100) << "half second " << half;
    }
    const std::uint64_t frames = h.heard.size() / (rate / 50);
    EXPECT_LE(concealed * 20, frames) << concealed << " of " << frames << " frames concealed";
    EXPECT_EQ(h.media_unclaimed, 0u) << "of " << h.media_received;
}

// baresip's recording in `dir` of what it decoded from us (a file not in `before`):
// written as the call ran, its header finished when baresip closes it at the call's end.
void expect_baresip_decoded_our_tone(const fs::path& dir, const std::set<fs::path>& before) {
    std::optional<fs::path> recorded;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!recorded && std::chrono::steady_clock::now() < end) {
        for (const auto& p : decoded_in(dir))
            if (!before.contains(p)) recorded = p;
        if (!recorded) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(recorded) << "baresip wrote no new *-dec.wav in " << dir;
    std::optional<Wav> wav;
    for (int i = 0; i < 20; ++i) {
        wav = read_wav(*recorded);
        if (wav && wav->rate > 0 && wav->mono.size() >= 3 * wav->rate) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(wav) << *recorded;
    ASSERT_GE(wav->mono.size(), 3 * wav->rate) << *recorded;
    // Its last 2 s carry our tone, well above baresip's own and anything else.
    const std::span<const std::int16_t> tail(wav->mono.end() - 2 * wav->rate, wav->mono.end() - wav->rate / 4);
    const Pitch p = pitch(tail, kOurTone, kTheirTone, wav->rate);
    EXPECT_GT(p.power, 0.5 * 4000.0 * 4000.0) << *recorded << ": our tone's level, within 3 dB";
    EXPECT_GT(p.over_other, 100) << *recorded;
    EXPECT_GT(p.over_700, 100) << *recorded;
}

TEST_P(MediaCall, BothTonesCrossTheCall) {
    const Row row = GetParam();
    auto h = host(row.codec, row.policy);
    ASSERT_TRUE(h);
    const AccountId id = registered(*h);
    wait_for_a_fresh_recording_name(run_ / "baresip" / "rec-answerer");
    const auto before = recordings();

    auto placed = h->engine().place(h->port(), id,
                                    CallRequest{std::string("sip:") + row.user + "@127.0.0.1:25060", {}, {}, false},
                                    h->media_local(), h->now());
    ASSERT_TRUE(placed) << placed.error().message();
    const CallHandle call = *placed;
    ASSERT_TRUE(h->run_until([&] { return h->saw(UaEvent::Kind::CallConfirmed, call) || h->saw(UaEvent::Kind::CallEnded, call); },
                             kLimit));
    ASSERT_TRUE(h->saw(UaEvent::Kind::CallConfirmed, call)) << h->journal();
    ASSERT_TRUE(h->run_until([&] { return h->started(call); }, 2s)) << h->journal();

    h->talking = true;
    h->run_for(4s);

    Codec running{};
    SessionSecurity security;
    ASSERT_TRUE(h->with_session(call, [&](MediaSession& s) {
        running = s.codec();
        security = s.security();
    }));
    EXPECT_EQ(running, row.codec);
    EXPECT_EQ(security.exchange,
              row.policy == SrtpPolicy::NotOffered ? SessionSecurity::Exchange::None : SessionSecurity::Exchange::Sdes);

    expect_we_heard_their_tone(*h, call);

    if (row.policy != SrtpPolicy::NotOffered) expect_libsrtp2_opens_ours(*h);

    ASSERT_TRUE(h->agent().hangup(ua::CallHandle{static_cast<std::uint32_t>(call.value)}, h->now()).has_value());
    ASSERT_TRUE(h->run_until([&] { return h->saw(UaEvent::Kind::CallEnded, call); }, kLimit)) << h->journal();
    leave(*h, id);

    expect_baresip_decoded_our_tone(run_ / "baresip" / "rec-answerer", before);
}

INSTANTIATE_TEST_SUITE_P(Calls, MediaCall,
                         ::testing::Values(Row{"BobPcmu", "bob", Codec::Pcmu, SrtpPolicy::NotOffered},
                                           Row{"BobPcma", "bob", Codec::Pcma, SrtpPolicy::NotOffered},
                                           Row{"BobG722", "bob", Codec::G722, SrtpPolicy::NotOffered},
                                           Row{"BobOpus", "bob", Codec::Opus, SrtpPolicy::NotOffered},
                                           Row{"CarolSdes", "carol", Codec::Pcmu, SrtpPolicy::Required}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaInterop, RequiredKeyingToPlainBobIsRefusedWith488) {
    auto h = host(Codec::Pcmu, SrtpPolicy::Required);
    ASSERT_TRUE(h);
    const AccountId id = registered(*h);
    auto placed = h->engine().place(h->port(), id, CallRequest{"sip:bob@127.0.0.1:25060", {}, {}, false},
                                    h->media_local(), h->now());
    ASSERT_TRUE(placed) << placed.error().message();
    const CallHandle call = *placed;
    ASSERT_TRUE(h->run_until([&] { return h->saw(UaEvent::Kind::CallEnded, call); }, kLimit)) << h->journal();
    const UaEvent* ended = h->find(UaEvent::Kind::CallEnded, call);
    EXPECT_EQ(ended->status, 488) << h->journal();
    EXPECT_FALSE(h->saw(UaEvent::Kind::CallConfirmed, call));
    EXPECT_FALSE(h->started(call));
    EXPECT_TRUE(h->rtp_sent.empty());
    // What baresip refused was an offer of SDES-SRTP only.
    ASSERT_FALSE(h->sip_sent.empty());
    const auto invite = std::find_if(h->sip_sent.begin(), h->sip_sent.end(),
                                     [](const std::string& m) { return m.starts_with("INVITE "); });
    ASSERT_NE(invite, h->sip_sent.end());
    EXPECT_NE(body_of(*invite).find(" RTP/SAVP "), std::string_view::npos) << *invite;
    EXPECT_FALSE(crypto_lines(body_of(*invite)).empty()) << *invite;
    leave(*h, id);
}

// ---- baresip calling us ---------------------------------------------------------------

// baresip as dave (PCMU and PCMA only, plain RTP, peers/baresip-caller) calls our account.
class BaresipCallsUs : public MediaInterop {
protected:
    void SetUp() override {
        MediaInterop::SetUp();
        if (IsSkipped()) return;
        if (!ua::interop_host::BaresipCaller::installed()) GTEST_SKIP() << "baresip is not installed";
        std::string error;
        caller_ = ua::interop_host::BaresipCaller::start(KELVOR_CALLER_DIR, run_.string(), error);
        ASSERT_TRUE(caller_) << error;
    }
    void TearDown() override { caller_.reset(); }
    std::unique_ptr<ua::interop_host::BaresipCaller> caller_;
};

TEST_F(BaresipCallsUs, AnOfferWithNoCodecInCommonIsRefusedWith488) {
    auto h = host(Codec::G722, SrtpPolicy::NotOffered);  // baresip offers neither G.711 law we would take
    ASSERT_TRUE(h);
    const AccountId id = registered(*h);
    ASSERT_TRUE(caller_->command("dial", "sip:alice@127.0.0.1:25060", 5s)) << caller_->log_tail();

    // The engine refuses the offer itself: the call is never presented to the user.
    // The refusal reaches baresip, which ends its call on it after its ACK.
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (!caller_->saw("CALL_CLOSED") && std::chrono::steady_clock::now() < until) {
        h->run_for(20ms);
        caller_->poll(0ms);
    }
    ASSERT_TRUE(caller_->saw("CALL_CLOSED")) << h->journal() << caller_->log_tail();
    const auto closed = std::find_if(caller_->messages().begin(), caller_->messages().end(),
                                     [](const std::string& m) { return m.find("CALL_CLOSED") != std::string::npos; });
    EXPECT_NE(closed->find("488"), std::string::npos) << *closed;
    EXPECT_FALSE(h->saw(UaEvent::Kind::IncomingCall)) << h->journal();
    EXPECT_EQ(std::count_if(h->sip_sent.begin(), h->sip_sent.end(),
                            [](const std::string& m) { return m.starts_with("SIP/2.0 488 "); }),
              1)
        << h->journal();
    EXPECT_TRUE(std::none_of(h->sip_sent.begin(), h->sip_sent.end(),
                             [](const std::string& m) { return m.starts_with("SIP/2.0 200 ") &&
                                                               m.find(" INVITE\r\n") != std::string::npos; }))
        << h->journal();
    EXPECT_TRUE(h->rtp_sent.empty());
    leave(*h, id);
}

// ---- DTLS-SRTP with dave, signalling over TLS -----------------------------------------

// Which end starts the DTLS handshake. Our offers say actpass: dave answers active and
// so starts it. dave's offers say actpass too, and our answer's active makes us start it.
struct DtlsRow {
    const char* name;
    bool we_call;
};

class DtlsCall : public MediaInterop, public ::testing::WithParamInterface<DtlsRow> {
protected:
    void SetUp() override {
        MediaInterop::SetUp();
        if (IsSkipped()) return;
        certificate_ = run_ / "tls" / "server.crt";
        if (!fs::exists(certificate_)) GTEST_SKIP() << "no test certificate at " << certificate_;
        if (!ua::interop_host::BaresipCaller::installed()) GTEST_SKIP() << "baresip is not installed";
        // dave is started for these calls only, its configuration naming this run's files.
        const fs::path config = run_ / "baresip-dave-config";
        std::error_code ec;
        fs::create_directories(config, ec);
        fs::create_directories(run_ / "baresip-dave-rec", ec);
        for (const char* f : {"accounts", "config", "contacts"}) {
            std::ifstream in(fs::path(KELVOR_DAVE_DIR) / f);
            ASSERT_TRUE(in) << KELVOR_DAVE_DIR << "/" << f;
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (auto at = text.find("@RUN@"); at != std::string::npos; at = text.find("@RUN@", at))
                text.replace(at, 5, run_.string());
            // Its recordings go where their names stay short (the run directory links there).
            const std::string shorter = interop::short_folder(run_.string());
            for (auto at = text.find("@SOCKETS@"); at != std::string::npos; at = text.find("@SOCKETS@", at))
                text.replace(at, 9, shorter);
            std::ofstream(config / f) << text;
        }
        std::string error;
        dave_ = ua::interop_host::BaresipCaller::start(config.string(), run_.string(), error);
        ASSERT_TRUE(dave_) << error;
    }
    // Stopping dave takes its binding away with it.
    void TearDown() override { dave_.reset(); }

    fs::path certificate_;
    std::unique_ptr<ua::interop_host::BaresipCaller> dave_;
};

// The value of the first "a=NAME:" line of an SDP body; empty without one.
std::string attribute(std::string_view sdp, std::string_view name) {
    const std::string key = "a=" + std::string(name) + ":";
    const auto at = sdp.find(key);
    if (at == std::string_view::npos) return {};
    const auto from = at + key.size();
    return std::string(sdp.substr(from, sdp.find("\r\n", from) - from));
}

// Our side of the wire on a DTLS-SRTP call: the handshake's records went out before
// any media, and every RTP packet after them is SRTP (the suite's tag on it) whose
// payload keeps nothing of our tone.
void expect_keyed_by_dtls_on_the_wire(const MediaHost& h, sdp::plan::CryptoSuite suite) {
    const std::size_t tag = suite == sdp::plan::CryptoSuite::AesCm128HmacSha1_32 ? 4
                            : suite == sdp::plan::CryptoSuite::AesCm128HmacSha1_80 ? 10
                                                                                      : 16;
    std::size_t records = 0, packets = 0;
    std::vector<std::int16_t> wire;
    for (const auto& p : h.rtp_sent) {
        ASSERT_FALSE(p.bytes.empty());
        if (p.bytes[0] >= 20 && p.bytes[0] <= 63) {
            EXPECT_EQ(packets, 0u) << "a DTLS record after media";
            ++records;
            continue;
        }
        const auto at = rtp_payload_at(p.bytes);
        ASSERT_TRUE(at) << "neither DTLS nor RTP";
        EXPECT_GT(records, 0u) << "media before the handshake";
        EXPECT_EQ(p.bytes[1] & 0x7F, 0) << "PCMU's payload type";
        ASSERT_EQ(p.bytes.size(), *at + 160 + tag) << "an SRTP packet of " << suite.name();
        for (std::size_t i = *at; i < *at + 160; ++i) wire.push_back(ulaw_to_linear(p.bytes[i]));
        ++packets;
    }
    EXPECT_GE(packets, 50u);
    // Sent in the clear, the tone would give about 16e6 here; noise gives a few thousand.
    EXPECT_LT(goertzel(wire, kOurTone, 8000), 0.25 * 4000.0 * 4000.0 / 100);
}

TEST_P(DtlsCall, BothTonesCrossTheCall) {
    const DtlsRow row = GetParam();
    codec::CodecCatalog catalogue;
    catalogue.codecs = {Codec::Pcmu};
    catalogue.srtp = SrtpPolicy::DtlsRequired;
    std::string error;
    auto h = MediaHost::open(std::move(catalogue), kOurTone, error, certificate_.string());
    ASSERT_TRUE(h) << error;
    const AccountId id = registered(*h, true);
    ASSERT_TRUE(h->saw(UaEvent::Kind::TransportWanted)) << "the registration went over TLS";
    const fs::path recorded_in = run_ / "baresip-dave-rec";
    wait_for_a_fresh_recording_name(recorded_in);
    const auto before = decoded_in(recorded_in);

    // The two descriptions, ours and dave's.
    CallHandle call{};
    std::string ours, theirs;
    auto body_sent = [&](std::string_view first) {
        for (const auto& m : h->sip_sent)
            if (m.starts_with(first) && m.find(" INVITE\r\n") != std::string::npos) return std::string(body_of(m));
        return std::string();
    };
    if (row.we_call) {
        auto placed = h->engine().place(h->port(), id, CallRequest{"sip:dave@127.0.0.1:25061;transport=tls", {}, {}, false},
                                        h->media_local(), h->now());
        ASSERT_TRUE(placed) << placed.error().message();
        call = *placed;
        ASSERT_TRUE(h->run_until(
            [&] { return h->saw(UaEvent::Kind::CallConfirmed, call) || h->saw(UaEvent::Kind::CallEnded, call); }, kLimit));
        ASSERT_TRUE(h->saw(UaEvent::Kind::CallConfirmed, call)) << h->journal() << dave_->log_tail();
        ours = body_sent("INVITE ");
        theirs = h->find(UaEvent::Kind::CallConfirmed, call)->body.value_or("");
    } else {
        ASSERT_TRUE(dave_->command("dial", "sip:alice@127.0.0.1:25061", 5s)) << dave_->log_tail();
        ASSERT_TRUE(h->run_until([&] { return h->saw(UaEvent::Kind::IncomingCall); }, kLimit))
            << h->journal() << dave_->log_tail();
        const UaEvent* incoming = h->find(UaEvent::Kind::IncomingCall);
        ASSERT_TRUE(incoming->call);
        call = *incoming->call;
        theirs = incoming->body.value_or("");
        auto answered = h->engine().answer(h->port(), call, h->media_local(), h->now());
        ASSERT_TRUE(answered) << answered.error().message();
        ASSERT_TRUE(h->run_until([&] { return h->saw(UaEvent::Kind::CallConfirmed, call); }, kLimit))
            << h->journal() << dave_->log_tail();
        ours = body_sent("SIP/2.0 200 ");
    }
    // The call's signalling went over the TLS link, which was had at the first try.
    const char* ours_in = row.we_call ? "INVITE " : "SIP/2.0 200 ";
    EXPECT_TRUE(std::any_of(h->streams.messages.begin(), h->streams.messages.end(),
                            [&](const std::string& m) { return m.starts_with(ours_in); }))
        << h->journal();
    EXPECT_TRUE(h->streams.refused.empty()) << h->journal();
    EXPECT_EQ(h->streams.connections_opened, 1u);
    ASSERT_TRUE(h->run_until([&] { return h->started(call); }, 2s)) << h->journal();
    bool keyed = false;
    ASSERT_TRUE(h->run_until(
        [&] {
            h->with_session(call, [&](MediaSession& s) { keyed = s.keyed(); });
            return keyed;
        },
        5s))
        << "the handshake gave no keys\n" << h->journal() << dave_->log_tail();

    h->talking = true;
    h->run_for(4s);

    // DTLS-SRTP both ways, no SDES key anywhere, and the roles the setup lines say.
    for (const std::string* sdp : {&ours, &theirs}) {
        EXPECT_NE(sdp->find(" UDP/TLS/RTP/SAVP"), std::string::npos) << *sdp;  // or SAVPF
        std::string fingerprint = attribute(*sdp, "fingerprint");
        for (char& c : fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(fingerprint.starts_with("sha-256 ")) << *sdp;
        EXPECT_TRUE(crypto_lines(*sdp).empty()) << *sdp;
    }
    EXPECT_EQ(attribute(row.we_call ? ours : theirs, "setup"), "actpass");
    EXPECT_EQ(attribute(row.we_call ? theirs : ours, "setup"), "active");
    SessionSecurity security;
    std::optional<bool> server;
    Codec running{};
    ASSERT_TRUE(h->with_session(call, [&](MediaSession& s) {
        security = s.security();
        server = s.handshake_is_server();
        running = s.codec();
    }));
    EXPECT_EQ(running, Codec::Pcmu);
    EXPECT_EQ(server, std::optional<bool>(row.we_call)) << "we are the DTLS server exactly when dave answered";
    EXPECT_EQ(security.exchange, SessionSecurity::Exchange::DtlsSrtp);
    EXPECT_TRUE(security.keys_in_place);
    EXPECT_TRUE(security.peer_authenticated);
    ASSERT_TRUE(security.suite);
    expect_keyed_by_dtls_on_the_wire(*h, *security.suite);

    expect_we_heard_their_tone(*h, call);

    ASSERT_TRUE(h->agent().hangup(ua::CallHandle{static_cast<std::uint32_t>(call.value)}, h->now()).has_value());
    ASSERT_TRUE(h->run_until([&] { return h->saw(UaEvent::Kind::CallEnded, call); }, kLimit)) << h->journal();
    leave(*h, id);

    expect_baresip_decoded_our_tone(recorded_in, before);
}

INSTANTIATE_TEST_SUITE_P(Dave, DtlsCall,
                         ::testing::Values(DtlsRow{"DaveDtlsWeAreServer", true}, DtlsRow{"DaveDtlsWeAreClient", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::interop_media
