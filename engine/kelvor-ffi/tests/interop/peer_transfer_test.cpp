// A blind transfer through kelvor.h: alice's call to bob (the baresip answerer behind
// Kamailio) is referred to user 300, a second baresip answerer this test starts from
// a copy of the answerer's configuration (plain RTP, as bob: carol insists on SDES-SRTP,
// which bob does not offer, so bob's call to her would fail with 488). bob calls 300, our
// call ends, and 300's recording carries bob's 440 Hz.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "baresip_caller.hpp"
#include "baresip_recordings.hpp"
#include "call_host.hpp"
#include "media_socket.hpp"
#include "peer_driver.hpp"

namespace kelvor::ffi::test {
namespace peer_transfer {

namespace fs = std::filesystem;
using namespace call_host;
using kelvor::interop::decoded_in;
using Answerer = kelvor::ua::interop_host::BaresipCaller;

class FfiPeerTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        run_ = run;
        if (!fs::exists(run_ / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
        if (!Answerer::installed()) GTEST_SKIP() << Answerer::kPath << " is not installed";
        // The answerer's configuration with its own ports (the caller's, which the tests that
        // start a baresip of their own take in turns), its own recordings folder and a
        // control socket, answering as 300.
        const std::string shorter = interop::short_folder(run_.string());
        recordings_ = fs::path(shorter) / "rec-transfer";
        std::error_code ec;
        fs::create_directories(recordings_, ec);
        std::ifstream in(fs::path(KELVOR_PEERS_DIR) / "baresip" / "config");
        ASSERT_TRUE(in);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto set = [&](const std::string& key, const std::string& value) {
            const std::regex line("(^|\n)" + key + "[ \t][^\n]*");
            text = std::regex_replace(text, line, "$1" + key + "\t\t" + value);
        };
        set("sip_listen", "127.0.0.1:" + std::to_string(Answerer::kSipPort));
        set("rtp_ports", "25300-25399");
        set("snd_path", recordings_.string());
        set("audio_source", "ausine,660");
        text += "\nmodule_app\t\tctrl_tcp.so\nctrl_tcp_listen\t\t127.0.0.1:" + std::to_string(Answerer::kControlPort) + "\n";
        const fs::path config = run_ / "baresip-transfer-config";
        fs::create_directories(config, ec);
        std::ofstream(config / "config") << text;
        std::ofstream(config / "accounts")
            << "<sip:300@127.0.0.1:25060;transport=udp>;auth_pass=pw300;answermode=auto;regint=600;"
               "audio_codecs=PCMU,PCMA\n";
        std::ofstream(config / "contacts") << "# none\n";
        std::string error;
        answerer_ = Answerer::start(config.string(), run_.string(), error);
        ASSERT_TRUE(answerer_) << error;
    }
    void TearDown() override { answerer_.reset(); }

    fs::path run_;
    fs::path recordings_;
    std::unique_ptr<Answerer> answerer_;
};

TEST_F(FfiPeerTransfer, BobReferredBlindlyReaches300AndOurCallEnds) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    MediaSocket socket;
    ASSERT_NE(socket.port, 0);
    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();

    const std::string media_address = "127.0.0.1:" + std::to_string(socket.port);
    const std::string target = "sip:bob@127.0.0.1:25060";
    const std::string codecs = "PCMU";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media_address.data();
    c.media_address_len = media_address.size();
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until(
        [&] { return host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) || host.last(KELVOR_EVENT_KIND_CALL_ENDED); }, 15s))
        << host.log;
    ASSERT_TRUE(host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << host.log;
    std::uint64_t media = 0;
    ASSERT_TRUE(host.run_until([&] { return kelvor_call_media(host.h(), call, &media) == KELVOR_STATUS_OK; }, 2s))
        << last_error();
    FramePump pump(host, socket, media);
    pump.run(1s);

    kelvor::interop::wait_for_a_fresh_recording_name(recordings_);
    const auto before = decoded_in(recordings_);
    const std::string to = "sip:300@127.0.0.1:25060";
    ASSERT_EQ(kelvor_call_transfer(host.h(), call, to.data(), to.size(), host.now_ms()), KELVOR_STATUS_OK)
        << last_error();
    const auto refer_at = Clock::now();
    while (!host.last(KELVOR_EVENT_KIND_TRANSFER_DONE) && !host.last(KELVOR_EVENT_KIND_CALL_ENDED) &&
           Clock::now() - refer_at < 15s) {
        pump.run(20ms);
    }
    const Seen* done = host.last(KELVOR_EVENT_KIND_TRANSFER_DONE);
    ASSERT_NE(done, nullptr) << host.log << answerer_->log_tail();
    EXPECT_EQ(done->call, call);
    EXPECT_EQ(done->payload.transfer.status_code, 200u) << host.log;
    const auto refers = host.sent_starting("REFER ");
    ASSERT_FALSE(refers.empty()) << host.log;
    EXPECT_NE(field_of(refers.back(), "Refer-To").find("sip:300@127.0.0.1:25060"), std::string::npos) << refers.back();

    // Our part is over once bob is through; the host ends it if bob has not.
    if (!host.last(KELVOR_EVENT_KIND_CALL_ENDED)) {
        const std::uint32_t hung = kelvor_call_hangup(host.h(), call, host.now_ms());
        EXPECT_TRUE(hung == KELVOR_STATUS_OK || hung == KELVOR_STATUS_STALE_HANDLE) << last_error();
    }
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 10s)) << host.log;
    EXPECT_EQ(host.config.events.count(KELVOR_EVENT_KIND_CALL_ENDED), 1u);
    EXPECT_EQ(kelvor_media_release(media), KELVOR_STATUS_OK);

    // bob and 300 talk for a while; stopping 300 ends that call and finishes its recording.
    std::this_thread::sleep_for(3s);
    answerer_.reset();
    const auto wav = fresh_recording(recordings_, before, 2);
    ASSERT_TRUE(wav) << "no recording of two seconds in " << recordings_;
    const std::span<const std::int16_t> tail(wav->mono.end() - wav->rate * 3 / 2, wav->mono.end() - wav->rate / 4);
    EXPECT_NEAR(median_frequency_of(tail, wav->rate), 440.0, 5.0) << "300 heard bob's tone";
}

}  // namespace peer_transfer
}  // namespace kelvor::ffi::test
