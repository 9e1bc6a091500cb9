// The small hand-offs through kelvor.h: even RTP port pairs from the stack's range, the
// goodbyes of ended calls, the wire recording as text, and the network layer this build
// leaves out.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace handoffs {

// The range 10000..10003 includes both ends and holds two pairs, 10000 with 10001 and 10002 with
// 10003. A reservation returns the even port of a pair, and a release must name that same port.
TEST(FfiRtpPorts, EvenPairsComeFromTheRangeUntilItIsFullAndOnlyReservedOnesGoBack) {
    Config config;
    config.c.rtp_port_min = 10000;
    config.c.rtp_port_max = 10003;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    // A set makes the check independent of the order in which the stack hands out the two pairs,
    // and a port given twice would leave it one short.
    std::set<std::uint32_t> given;
    for (int i = 0; i < 2; ++i) {
        std::uint32_t port = 0;
        ASSERT_EQ(kelvor_stack_rtp_port_reserve(stack.handle, &port), KELVOR_STATUS_OK) << last_error();
        given.insert(port);
    }
    EXPECT_EQ(given, (std::set<std::uint32_t>{10000, 10002}));
    std::uint32_t port = 0;
    // Two reservations used up the range, so the third is refused. The message counts pairs, not
    // ports: four ports make 2 pairs.
    EXPECT_EQ(kelvor_stack_rtp_port_reserve(stack.handle, &port), KELVOR_STATUS_EXHAUSTED);
    EXPECT_EQ(last_error(), "every one of the 2 RTP port pairs in 10000..10003 is in use");

    struct Row {
        std::uint32_t port;
        std::uint32_t status;
    };
    // The order of the rows matters. 10001 is the odd half of a reserved pair, 70000 does not fit
    // a 16-bit port, and 10004 lies just past the range. Then 10002 is released with success, and
    // the same release again is refused because the pair is already free.
    const Row rows[] = {{10001, 1}, {70000, 1}, {10004, 1}, {10002, 0}, {10002, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.port);
        EXPECT_EQ(kelvor_stack_rtp_port_release(stack.handle, r.port), r.status);
        if (r.status != 0) {
            EXPECT_EQ(last_error(), "port " + std::to_string(r.port) + " is not one this stack has reserved");
        }
    }
    // The released pair is handed out again.
    ASSERT_EQ(kelvor_stack_rtp_port_reserve(stack.handle, &port), KELVOR_STATUS_OK) << last_error();
    // Only 10002 was given back and 10000 is still reserved, so the exact port can be expected
    // here, unlike in the first two reservations.
    EXPECT_EQ(port, 10002u);
    // Both pairs are in use again at this point, yet the answer is about the null pointer and not
    // about the full range: the argument is checked first.
    EXPECT_EQ(kelvor_stack_rtp_port_reserve(stack.handle, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_port is null");

    // A config whose port range was not set still makes a working stack. Only the reservation is
    // refused, and as a wrong state, not as exhausted.
    Config open;
    Stack without(open);
    ASSERT_NE(without.handle, 0u) << last_error();
    EXPECT_EQ(kelvor_stack_rtp_port_reserve(without.handle, &port), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(),
              "this stack was created without rtp_port_min and rtp_port_max, so it hands out no ports: the "
              "application chooses its own");
}

// A packet record with buffers of its own.
struct Packet {
    // The record p points into these two arrays of the same object, so a copied Packet would still
    // point at the buffers of its source until get() is called on the copy.
    std::array<std::uint8_t, KELVOR_MEDIA_PACKET_BYTES> data{};
    std::array<char, KELVOR_ADDRESS_BYTES> destination{};
    kelvor_media_packet_t p{};
    // Call this anew for each poll: it wipes the results of the last one, such as len and
    // destination_len, and points the record at the buffers again. The bytes in the buffers are
    // not cleared, so only the first len of them mean anything.
    kelvor_media_packet_t* get() {
        p = {};
        // The reset above also zeroes the size, so it has to be filled in again before the record
        // is passed on.
        p.size = sizeof p;
        p.data = data.data();
        p.capacity = data.size();
        p.destination = destination.data();
        p.destination_capacity = destination.size();
        return &p;
    }
};

TEST(FfiFarewells, AnEndedCallsGoodbyeWaitsForTheHostAndIsTakenOnce) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    const std::uint64_t h = call.stack->handle;
    Packet packet;
    std::uint64_t owner = 99;
    ASSERT_EQ(kelvor_stack_poll_farewell(h, &owner, packet.get()), KELVOR_STATUS_OK) << last_error();
    // Having nothing to hand out is no error: the poll answers OK and a len of 0 is the sign of an
    // empty queue.
    EXPECT_EQ(packet.p.len, 0u) << "a goodbye before the call ended";

    call.now += 20;
    ASSERT_EQ(kelvor_call_hangup(h, call.call, call.now), KELVOR_STATUS_OK) << last_error();
    // Five turns of 20 carry the clock 100 past the hangup, with the call's output drained on each
    // turn, before the goodbye is looked for.
    for (int i = 0; i < 5; ++i) {
        call.now += 20;
        poll(h, call.now);
        call.drain();
    }
    ASSERT_EQ(kelvor_stack_poll_farewell(h, &owner, packet.get()), KELVOR_STATUS_OK) << last_error();
    // A BYE that names one source takes 8 bytes by itself, so a compound packet that carries one
    // along with a report must be longer.
    ASSERT_GT(packet.p.len, 8u) << "no goodbye waited";
    // An RTCP compound packet that carries a BYE (packet type 203), to the far end's RTCP port.
    bool bye = false;
    // Walks the packets inside the compound one by one. The bound keeps the four header bytes of
    // each within len, and the step is at least 4, so the loop ends whatever the length field
    // says.
    for (std::size_t at = 0; at + 4 <= packet.p.len;) {
        bye = bye || packet.data[at + 1] == 203;
        // The RTCP length field, big-endian in bytes 2 and 3, counts 32-bit words less one. A
        // receiver report without blocks has length 1, so the step is 4 * (1 + 1) = 8 and the next
        // packet is read at offset 8.
        at += 4 * (1 + ((std::size_t{packet.data[at + 2]} << 8) | packet.data[at + 3]));
    }
    EXPECT_TRUE(bye);
    // The text is cut by destination_len, so the comparison does not rely on a terminator in the
    // buffer.
    EXPECT_EQ(std::string(packet.destination.data(), packet.p.destination_len), "127.0.0.1:30001");
    EXPECT_EQ(packet.p.protocol, static_cast<std::uint32_t>(KELVOR_TRANSPORT_UDP));
    EXPECT_EQ(owner, call.call) << "the goodbye does not say whose call it was";
    // The first successful poll removed the goodbye from the queue, so the same poll now finds it
    // empty.
    ASSERT_EQ(kelvor_stack_poll_farewell(h, &owner, packet.get()), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(packet.p.len, 0u) << "the goodbye was handed out twice";

    EXPECT_EQ(kelvor_stack_poll_farewell(h, nullptr, packet.get()), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_call is null");
    Packet small;
    // The capacity is lowered after get() has filled the record, and the poll below takes
    // &small.p, because a second get() would put the full capacity back. The queue is empty by
    // now, so the refusal comes from the capacity alone and not from the length of a waiting
    // packet.
    small.get()->capacity = 100;
    EXPECT_EQ(kelvor_stack_poll_farewell(h, &owner, &small.p), KELVOR_STATUS_BUFFER_TOO_SMALL);
}

// A host that never takes the goodbyes finds the newest 256, oldest first, each naming
// its call, and the stack's counters say how many the queue lost.
TEST(FfiFarewells, GoodbyesNobodyTakesKeepTheNewest256AndTheCountersSayHowManyWentMissing) {
    // 300 calls against a queue of 256 lose the 44 oldest goodbyes, those of calls 0 to 43.
    constexpr int calls = 300;
    AnsweredCall call;
    std::vector<std::uint64_t> ended;
    for (int i = 0; i < calls; ++i) {
        call.call_id = "farewell-" + std::to_string(i);
        // start() is used for the first call only and answer() for the rest, so all 300 goodbyes
        // gather on one stack, whose queue and counters are checked at the end.
        ASSERT_TRUE(i == 0 ? call.start() : call.answer()) << "call " << i;
        const std::uint64_t h = call.stack->handle;
        // One peer calls again and again: its INVITEs are not a flood to screen out.
        if (i == 0) {
            // The limit is set on a stack handle, which exists only once start() has run, and it
            // has to be in place before the second INVITE arrives.
            ASSERT_EQ(kelvor_stack_invite_limit(h, 1, 1000), KELVOR_STATUS_OK) << last_error();
        }
        call.now += 20;
        ASSERT_EQ(kelvor_call_hangup(h, call.call, call.now), KELVOR_STATUS_OK) << "call " << i << ": " << last_error();
        // With the 20 before the hangup, these turns move the clock 80 further for each call, and
        // it never goes back between calls.
        for (int turn = 0; turn < 3; ++turn) {
            call.now += 20;
            poll(h, call.now);
            call.drain();
        }
        // call.call names only the latest call, so each handle is kept here, in the order of
        // ending, to be compared with the owners later.
        ended.push_back(call.call);
    }
    const std::uint64_t h = call.stack->handle;
    kelvor_counters_t counters{};
    counters.size = sizeof counters;
    ASSERT_EQ(kelvor_stack_counters(h, &counters), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(counters.farewells_dropped, static_cast<std::uint64_t>(calls - 256));

    Packet packet;
    std::uint64_t owner = 0;
    // Starts at index 44, the oldest call whose goodbye was kept, and runs to 299. Each poll must
    // name the next call in turn, which proves both the order and which end of the queue was
    // dropped.
    for (std::size_t i = calls - 256; i < ended.size(); ++i) {
        ASSERT_EQ(kelvor_stack_poll_farewell(h, &owner, packet.get()), KELVOR_STATUS_OK) << last_error();
        ASSERT_GT(packet.p.len, 8u) << "call " << i;
        EXPECT_EQ(owner, ended[i]) << "call " << i;
    }
    // This is poll number 257. An empty answer shows that nothing beyond the 256 was held back.
    ASSERT_EQ(kelvor_stack_poll_farewell(h, &owner, packet.get()), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(packet.p.len, 0u) << "more than 256 goodbyes were kept";
}

TEST(FfiWireRecording, TheRecordingStaysUntilABufferWithRoomTakesItAndHoldsNoPassword) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    std::uint64_t now = 100;
    // Room for a single byte: enough to call the stop function with a valid buffer, too little for
    // any recording.
    char none[1];
    std::size_t needed = 0;
    EXPECT_EQ(kelvor_stack_recording_stop(stack.handle, none, sizeof none, &needed), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "no recording is running on this stack");

    const std::string note = "registration under test";
    ASSERT_EQ(kelvor_stack_recording_start(stack.handle, note.data(), note.size()), KELVOR_STATUS_OK) << last_error();
    AccountRecord record;
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(stack.handle, record.get(), &account), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_account_register(stack.handle, account, now), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(stack.handle, now), KELVOR_STATUS_OK);
    Taken first = take_transmit(stack.handle);
    ASSERT_TRUE(first.bytes.starts_with("REGISTER ")) << first.bytes;
    const std::string challenge =
        answer(first.bytes, "401 Unauthorized",
               "WWW-Authenticate: Digest realm=\"test\", nonce=\"abc123\", algorithm=MD5, qop=\"auth\"\r\n");
    // The challenge is built from the REGISTER that really went out. After the next poll the stack
    // sends a second REGISTER, this time with credentials.
    ASSERT_EQ(hand_in(stack.handle, challenge, "127.0.0.1:5070", ++now), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(stack.handle, now), KELVOR_STATUS_OK);
    Taken second = take_transmit(stack.handle);
    const std::string authorization = field_of(second.bytes, "Authorization");
    const auto at = authorization.find("response=\"");
    ASSERT_NE(at, std::string::npos) << second.bytes;
    // The offset 10 is the length of the text response=" and an MD5 digest is written as 32 hex
    // digits, so this takes the bare value without its quotes.
    const std::string response = authorization.substr(at + 10, 32);

    // A call offered with an SDES key: the key is the far end's secret, kept out.
    const std::string key = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    const std::string sdp = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 30000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\r\n";
    std::string invite = request("INVITE", "sdes");
    // Everything from the Content-Length line to the end of the request is replaced, which
    // includes the blank line after the headers. The new text therefore brings its own blank line,
    // and the length is taken from the body so that the two agree.
    invite.replace(invite.find("Content-Length: 0"), std::string::npos,
                   "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    ASSERT_EQ(hand_in(stack.handle, invite, "127.0.0.1:5070", ++now), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(stack.handle, now), KELVOR_STATUS_OK);

    // A page whose words are the sender's, credentials with it: the text stays out
    // of the recording, and the digest response the stack worked out above is
    // replaced where it came back in.
    const std::string words = "Meet me at six; the door code is 4711.";
    std::string page = request("MESSAGE", "page");
    // Carries the digest value captured from the stack's own REGISTER, so the recording meets the
    // same secret once going out and once coming in.
    page.replace(page.find("Content-Length: 0"), std::string::npos,
                 "Authorization: Digest username=\"alice\", realm=\"test\", nonce=\"abc123\", "
                 "uri=\"sip:ffi@127.0.0.1:5060\", response=\"" + response + "\"\r\n"
                 "Content-Type: text/plain\r\nContent-Length: " + std::to_string(words.size()) + "\r\n\r\n" + words);
    ASSERT_EQ(hand_in(stack.handle, page, "127.0.0.1:5070", ++now), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(stack.handle, now), KELVOR_STATUS_OK);

    // A buffer that is too small loses nothing: the call reports the size it needs, and the
    // recording can still be fetched by the next call.
    EXPECT_EQ(kelvor_stack_recording_stop(stack.handle, none, sizeof none, &needed), KELVOR_STATUS_BUFFER_TOO_SMALL);
    ASSERT_GT(needed, 1u);
    std::string text(needed, '\0');
    std::size_t written = 0;
    ASSERT_EQ(kelvor_stack_recording_stop(stack.handle, text.data(), text.size(), &written), KELVOR_STATUS_OK)
        << last_error();
    EXPECT_EQ(written, needed);
    // The size reported counts the terminating null, which is dropped here so that text holds only
    // the recording.
    text.resize(written - 1);
    EXPECT_NE(text.find(note), std::string::npos);
    // What the stack was handed is recorded, the registrar's challenge with it.
    EXPECT_NE(text.find("SIP/2.0 401 Unauthorized"), std::string::npos) << text;
    // One search covers both directions, since the value went out in the second REGISTER and came
    // back in the MESSAGE.
    EXPECT_EQ(text.find(response), std::string::npos) << "the digest response is in the recording";
    EXPECT_EQ(text.find(record.auth_password), std::string::npos);
    EXPECT_NE(text.find("INVITE sip:ffi@"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << "the SDES key is in the recording";
    // The doubled backslashes match the characters backslash, r, backslash, n: the recording
    // writes a message's line ends as visible escapes. The rest of the crypto line is kept and
    // only the key is replaced.
    EXPECT_NE(text.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED\\r\\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MESSAGE sip:ffi@"), std::string::npos) << text;
    EXPECT_NE(text.find("response=\"REDACTED\""), std::string::npos) << text;
    // The body is 38 characters long, so the recording says 38 bytes withheld. The newline here is
    // a real one, which ends the line of the recording.
    EXPECT_NE(text.find("| " + std::to_string(words.size()) + " bytes withheld\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("door code"), std::string::npos) << "the page's words are in the recording";
    // The successful stop ended the recording. The buffer is too small as well, but the missing
    // recording is what gets reported.
    EXPECT_EQ(kelvor_stack_recording_stop(stack.handle, none, sizeof none, &needed), KELVOR_STATUS_WRONG_STATE);
}

TEST(FfiNetworkLayer, EveryFunctionSaysTheComponentIsMissingAfterItsOwnChecks) {
    const std::string missing =
        "this library was built without the networking component (the `network` feature of kelvor-ffi); "
        "KELVOR_FEATURE_NETWORK says so before a stack is made";
    kelvor_network_config_t config{};
    config.size = sizeof config;
    kelvor_network_config_t short_record{};
    // A size smaller than the record is refused with status 4 before the missing component is
    // mentioned, in both functions that are given this record.
    short_record.size = 100;
    const std::string address = "127.0.0.1:4000";
    char buffer[64];
    std::size_t len = 0;
    std::int16_t samples[160] = {};
    struct Row {
        const char* name;
        std::uint32_t status;
    };
    // The calls run in the order of the rows while the vector is built, and the loop below only
    // compares. Status 11 is KELVOR_STATUS_NOT_SUPPORTED, as the repeated stop below shows. A null
    // record still gets 11, while an address that cannot be read gets 1. The literal lengths match
    // their texts: sip:example.test has 16 characters and nowhere has 7.
    const std::vector<std::pair<Row, std::uint32_t>> rows = {
        {{"start", 11}, kelvor_network_start(1, &config, 0)},
        {{"start without a record", 11}, kelvor_network_start(1, nullptr, 0)},
        {{"start with a short record", 4}, kelvor_network_start(1, &short_record, 0)},
        {{"stop", 11}, kelvor_network_stop(1)},
        {{"run", 11}, kelvor_network_run(1, 0, 10)},
        {{"locate", 11}, kelvor_network_locate(&config, "sip:example.test", 16, 1, buffer, sizeof buffer, &len)},
        {{"locate with a short record", 4},
         kelvor_network_locate(&short_record, "sip:example.test", 16, 1, buffer, sizeof buffer, &len)},
        {{"media open", 11}, kelvor_network_media_open(1, buffer, sizeof buffer, &len)},
        {{"media attach", 11}, kelvor_network_media_attach(1, address.data(), address.size(), 1, 1)},
        {{"media attach, no address", 1}, kelvor_network_media_attach(1, "nowhere", 7, 1, 1)},
        {{"media capture", 11}, kelvor_network_media_capture(1, 1, 0, samples, 160)},
        {{"media close", 11}, kelvor_network_media_close(1, address.data(), address.size())},
    };
    for (const auto& [row, status] : rows) EXPECT_EQ(status, row.status) << row.name;
    // Called once more because last_error() speaks of the latest failure, and after the rows that
    // would be the one from media close.
    EXPECT_EQ(kelvor_network_stop(1), KELVOR_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(last_error(), missing);
}

}  // namespace handoffs
}  // namespace kelvor::ffi::test
