// A call recorded at a recording server through the C interface: the host places a call
// with media to one SIPp, then records it at a second SIPp playing the recording server,
// which checks the two-stream offer and the metadata of the INVITE it receives and exits 0
// only when the session was answered and ended by the host's BYE.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace sipp_siprec {

using namespace call_host;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FfiSippSiprec, ARecordedCallSendsTheServerATwoStreamInviteWithMetadataAndEndsIt) {
    if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee_port = interop::free_udp_port();
    const auto server_port = interop::free_udp_port();
    ASSERT_TRUE(callee_port && server_port);
    std::string error;
    auto callee = start_sipp({"-sf", scenario("uas_answers_media.xml")}, *callee_port, error);
    ASSERT_TRUE(callee) << error;
    // The INVITE with its offer and metadata is too large for a datagram: the server is
    // reached over TCP, on a connection the host opens.
    auto server = start_sipp({"-sf", scenario("uas_recording_server.xml"), "-t", "t1"}, *server_port, error);
    ASSERT_TRUE(server) << error;

    AccountRecord record;
    record.contact = "sip:alice@127.0.0.1:" + std::to_string(host.port);
    record.registrar_address = "127.0.0.1:" + std::to_string(*callee_port);
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(host.h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    const std::string target = "sip:bob@127.0.0.1:" + std::to_string(*callee_port);
    const std::string media = "127.0.0.1:" + std::to_string(host.port + 2);
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media.data();
    c.media_address_len = media.size();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    constexpr std::uint32_t to_server = 1;
    ASSERT_TRUE(host.connect_stream(to_server, *server_port)) << last_error();

    // Once the answer has settled the call's media, the recording starts.
    const std::string server_uri = "sip:srs@127.0.0.1:" + std::to_string(*server_port);
    const std::string destination = "127.0.0.1:" + std::to_string(*server_port);
    const std::string this_end = "127.0.0.1:" + std::to_string(host.port + 4);
    const std::string far_end = "127.0.0.1:" + std::to_string(host.port + 6);
    kelvor_record_config_t r{};
    r.size = sizeof r;
    r.server = server_uri.data();
    r.server_len = server_uri.size();
    r.destination = destination.data();
    r.destination_len = destination.size();
    r.transport = to_server;
    r.this_end = this_end.data();
    r.this_end_len = this_end.size();
    r.far_end = far_end.data();
    r.far_end_len = far_end.size();
    std::uint64_t recording = 0;
    std::uint32_t started = 0xFFFF;
    ASSERT_TRUE(host.run_until(
        [&] {
            if (host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) == nullptr) return false;
            started = kelvor_call_record_to(host.h(), call, &r, &recording, host.now_ms());
            return started != KELVOR_STATUS_WRONG_STATE;
        },
        10s))
        << host.log;
    ASSERT_EQ(started, KELVOR_STATUS_OK) << last_error();
    ASSERT_NE(recording, 0u);
    ASSERT_NE(recording, call);
    std::uint64_t again = 0;
    EXPECT_EQ(kelvor_call_record_to(host.h(), call, &r, &again, host.now_ms()), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "this call is already being recorded");

    // The recording session is a call of its own, confirmed under its own handle.
    ASSERT_TRUE(host.run_until(
        [&] {
            for (const Seen& s : host.config.events.seen) {
                if (s.kind == KELVOR_EVENT_KIND_CALL_CONFIRMED && s.call == recording) return true;
            }
            return false;
        },
        10s))
        << host.log << server->report();
    EXPECT_EQ(kelvor_call_stop_recording_to(host.h(), recording, host.now_ms()), KELVOR_STATUS_WRONG_STATE)
        << "the recording session's own handle is not the recorded call";
    EXPECT_EQ(last_error(), "nothing is being recorded on this call");
    ASSERT_EQ(kelvor_call_stop_recording_to(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    const auto server_exit = host.run(*server);
    ASSERT_TRUE(server_exit) << "the recording server did not finish\n" << host.log << server->report();
    EXPECT_EQ(*server_exit, 0) << host.log << server->report();

    // What the server received: one INVITE whose body holds both streams and the metadata.
    const std::string received = read_file(server->directory() + "/messages.log");
    const auto invite = received.find("INVITE sip:srs@");
    ASSERT_NE(invite, std::string::npos) << received;
    const std::string text = received.substr(invite);
    EXPECT_NE(text.find("a=label:1"), std::string::npos) << text;
    EXPECT_NE(text.find("a=label:2"), std::string::npos) << text;
    EXPECT_NE(text.find("<recording xmlns="), std::string::npos) << text;

    ASSERT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    const auto callee_exit = host.run(*callee);
    ASSERT_TRUE(callee_exit) << host.log << callee->report();
    EXPECT_EQ(*callee_exit, 0) << host.log << callee->report();
}

}  // namespace sipp_siprec
}  // namespace kelvor::ffi::test
