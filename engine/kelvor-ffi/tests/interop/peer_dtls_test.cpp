// A call through kelvor.h to baresip as dave, signalling over a TLS connection the host
// opens to Kamailio and keying its media with DTLS-SRTP: the host's 1,000 Hz reaches dave's
// recording, dave's 440 Hz the host's playback, and the call's media says how it is
// protected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "baresip_caller.hpp"
#include "baresip_recordings.hpp"
#include "call_host.hpp"
#include "media_socket.hpp"
#include "peer_driver.hpp"
#include "tls_link.hpp"

namespace kelvor::ffi::test {
namespace peer_dtls {

namespace fs = std::filesystem;
using namespace call_host;
using kelvor::interop::decoded_in;
using kelvor::interop::wait_for_a_fresh_recording_name;
using Dave = kelvor::ua::interop_host::BaresipCaller;

// Prepares one baresip process per test: it finds the run's folder and certificate, writes dave's
// configuration from templates and starts him. The test then needs only its own end of the call.
class FfiPeerDtls : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        // This must come before the assignment to `run_`, since a path cannot be built from a null
        // pointer. Absent peers or baresip skip the test, but a missing certificate in a run that
        // is ready fails it.
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        run_ = run;
        if (!fs::exists(run_ / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
        if (!Dave::installed()) GTEST_SKIP() << Dave::kPath << " is not installed";
        certificate_ = run_ / "tls" / "server.crt";
        ASSERT_TRUE(fs::exists(certificate_)) << certificate_;
        // dave runs for this test only, from its configuration with this run's paths in.
        const fs::path config = run_ / "baresip-dave-config";
        std::error_code ec;
        // With an error code passed in, these calls do not throw, and folders left from an earlier
        // test are no error.
        fs::create_directories(config, ec);
        fs::create_directories(run_ / "baresip-dave-rec", ec);
        const std::string shorter = interop::short_folder(run_.string());
        for (const char* f : {"accounts", "config", "contacts"}) {
            std::ifstream in(fs::path(KELVOR_PEERS_DIR) / "baresip-dave" / f);
            ASSERT_TRUE(in) << f;
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // 5 is the length of "@RUN@". With /tmp/r as the run folder, "a=@RUN@/x" is found at 2
            // and becomes "a=/tmp/r/x". The search goes on from 2, over the inserted path, so it
            // ends only if that path does not hold the placeholder itself.
            for (auto at = text.find("@RUN@"); at != std::string::npos; at = text.find("@RUN@", at)) {
                text.replace(at, 5, run_.string());
            }
            for (auto at = text.find("@SOCKETS@"); at != std::string::npos; at = text.find("@SOCKETS@", at)) {
                text.replace(at, 9, shorter);
            }
            // The stream is a temporary, so the file is written out and closed at the end of this
            // statement, before dave starts and reads it.
            std::ofstream(config / f) << text;
        }
        std::string error;
        dave_ = Dave::start(config.string(), run_.string(), error);
        ASSERT_TRUE(dave_) << error;
    }
    // Stopping dave takes his binding with him.
    void TearDown() override { dave_.reset(); }

    fs::path run_;
    fs::path certificate_;
    // Owns the running baresip. It stays null when SetUp skips or fails early, and resetting it
    // then does nothing.
    std::unique_ptr<Dave> dave_;
};

TEST_F(FfiPeerDtls, DaveOverTlsKeysTheCallWithDtlsAndBothTonesCross) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    TlsLink tls;
    const std::string opened = tls.open(host, 25061, certificate_.string(), 1);
    ASSERT_EQ(opened, "");
    MediaSocket socket;
    ASSERT_NE(socket.port, 0);

    AccountRecord alice;
    alice.aor = "sip:alice@127.0.0.1:25061";
    alice.registrar = "sip:127.0.0.1:25061;transport=tls";
    // The contact names the TLS connection's own local port, and the record below takes its
    // transport handle, so the link has to be open before the account is added.
    alice.contact = "sip:alice@127.0.0.1:" + std::to_string(tls.local_port) + ";transport=tls";
    alice.registrar_address = "127.0.0.1:25061";
    alice.auth_user = "alice";
    alice.auth_password = "alicepw";
    alice.c.transport = tls.transport;
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(host.h(), alice.get(), &account), KELVOR_STATUS_OK) << last_error();

    const fs::path recordings = run_ / "baresip-dave-rec";
    wait_for_a_fresh_recording_name(recordings);
    // Taken before the call is placed, so that the recording this call makes can be told from
    // those already in the folder.
    const auto before = decoded_in(recordings);

    const std::string media_address = "127.0.0.1:" + std::to_string(socket.port);
    const std::string target = "sip:dave@127.0.0.1:25061;transport=tls";
    // PCMU runs at 8000 samples a second, which the sample counts and the frequency check on the
    // played audio below depend on.
    const std::string codecs = "PCMU";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media_address.data();
    c.media_address_len = media_address.size();
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    c.srtp = KELVOR_SRTP_DTLS_SRTP_REQUIRED;
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    // Either event ends the wait, so a refused call shows at once in the next assertion and not
    // after 15 seconds.
    ASSERT_TRUE(host.run_until(
        [&] { return host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) || host.last(KELVOR_EVENT_KIND_CALL_ENDED); }, 15s))
        << host.log << dave_->log_tail();
    ASSERT_TRUE(host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << host.log << dave_->log_tail();
    // Everything the call sent went over the TLS connection.
    const auto invites = host.sent_starting("INVITE ");
    ASSERT_FALSE(invites.empty());
    EXPECT_NE(invites.back().find("Via: SIP/2.0/TLS "), std::string::npos) << invites.back();
    EXPECT_NE(invites.back().find(" UDP/TLS/RTP/SAVP"), std::string::npos) << invites.back();
    // The offer must not carry SDES keys beside the DTLS profile.
    EXPECT_EQ(invites.back().find("a=crypto:"), std::string::npos) << invites.back();

    std::uint64_t media = 0;
    // The media handle is polled for, since the confirmed event alone is not taken to mean that it
    // can already be had.
    ASSERT_TRUE(host.run_until([&] { return kelvor_call_media(host.h(), call, &media) == KELVOR_STATUS_OK; }, 2s))
        << last_error();
    FramePump pump(host, socket, media);
    // The handshake runs over the media socket before any audio may.
    kelvor_stream_encryption_t e{};
    e.size = sizeof e;
    // Fills `e` on each call and reads its fields only if the query succeeded. The checks on key
    // exchange, suite and authentication below use what the last call left there.
    auto keyed = [&] {
        return kelvor_media_encryption_at(media, 0, &e) == KELVOR_STATUS_OK && e.encrypted == 1 && e.awaiting_keys == 0;
    };
    // Up to 50 turns of 100 ms, so 5 seconds at most, ending as soon as the stream is keyed. The
    // pump has to run meanwhile, because the handshake's packets pass through the same socket.
    for (int i = 0; i < 50 && !keyed(); ++i) pump.run(100ms);
    ASSERT_TRUE(keyed()) << "awaiting keys " << e.awaiting_keys << "\n" << dave_->log_tail();
    // Four seconds leave room for the two seconds of played audio and the three-second recording
    // asked for below.
    pump.run(4s);

    EXPECT_EQ(e.key_exchange, static_cast<std::uint32_t>(KELVOR_KEY_EXCHANGE_DTLS_SRTP));
    EXPECT_NE(e.suite, static_cast<std::uint32_t>(KELVOR_SRTP_SUITE_UNKNOWN));
    EXPECT_EQ(e.authenticated, 1u) << "dave's certificate matched the fingerprint he signalled";
    kelvor_media_info_t m{};
    m.size = sizeof m;
    ASSERT_EQ(kelvor_media_info(media, &m), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(m.secured, 1u);

    ASSERT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 10s)) << host.log;
    EXPECT_EQ(host.last(KELVOR_EVENT_KIND_CALL_ENDED)->payload.call.end_reason,
              static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_LOCAL_HANGUP));
    // The handle is released separately, and this still succeeds after the call has ended.
    EXPECT_EQ(kelvor_media_release(media), KELVOR_STATUS_OK);

    // 2 * 8000 is 16000 samples, or 100 frames of 160. This must be an ASSERT: taking the last
    // 16000 from a shorter span is undefined.
    ASSERT_GE(pump.played.size(), 2u * 8000) << "frames played from packets: " << pump.played.size() / 160;
    // Only the last two seconds are measured, which leaves out whatever was played while the call
    // was starting. The median must lie between 435 and 445 Hz.
    EXPECT_NEAR(median_frequency_of(std::span(pump.played).last(2 * 8000), 8000), 440.0, 5.0);

    const auto wav = fresh_recording(recordings, before);
    ASSERT_TRUE(wav) << "no new recording of three seconds in " << recordings;
    // From two seconds before the end to a quarter second before it, which leaves out the moment
    // of the hangup. At a rate of 8000 that is 16000 - 2000 = 14000 samples. The recording must
    // hold at least two seconds, or the start would fall before its first sample.
    const std::span<const std::int16_t> tail(wav->mono.end() - 2 * wav->rate, wav->mono.end() - wav->rate / 4);
    EXPECT_NEAR(median_frequency_of(tail, wav->rate), 1000.0, 5.0) << recordings;
}

}  // namespace peer_dtls
}  // namespace kelvor::ffi::test
