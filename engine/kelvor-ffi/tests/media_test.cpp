// Call media through media handles: the checks every media-plane function makes of
// its own arguments before it looks at the handle, and the handle refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// A handle of kind 3 that no table slot backs.
constexpr std::uint64_t unminted_media = (std::uint64_t{1} << 36) | (std::uint64_t{3} << 32) | 0x00FFFFF0;

// One call and the refusal expected of it. The call is kept as a function so that it runs inside
// the loop, right before last_error() is read, and the sentence read is the one that call left.
struct ArgumentCase {
    std::string name;
    std::function<std::uint32_t()> call;
    std::uint32_t status;
    std::string sentence;
};

// Two handles that would both be refused with status 2 make the order visible. A row that expects
// another status shows the argument check answering first; a row on handle 0 that expects status 2
// shows its arguments passing and the handle being reached.
TEST(MediaArguments, RefusedBeforeTheHandleIsLookedAt) {
    // Static, so the lambdas below use it without capturing it. The first byte 0x80 carries
    // version 2 in its top two bits, as an RTP or RTCP header does; the rest is zero.
    static const std::array<std::uint8_t, 8192> bytes = [] {
        std::array<std::uint8_t, 8192> b{};
        b[0] = 0x80;
        return b;
    }();
    // The second byte is what tells RTCP from RTP. The buffer holds 8193 bytes, the largest length
    // a row claims, so no row declares more than is really there.
    auto rtcp_like = [](std::uint8_t second) {
        auto b = std::make_shared<std::vector<std::uint8_t>>(8193, 0);
        (*b)[0] = 0x80;
        (*b)[1] = second;
        return b;
    };
    // 200 is the packet type of an RTCP sender report and 96 a dynamic RTP payload type, so the
    // same length can meet two limits: 1501 bytes pass as RTCP and are refused as RTP.
    const auto rtcp = rtcp_like(200);
    const auto rtp = rtcp_like(96);
    const std::string from = "127.0.0.1:4000";
    const std::string not_ours = "not a handle from this library";
    std::vector<std::int16_t> frame(160);
    // The lambdas capture the locals above by reference, which holds because they are called
    // before this test returns. Limits are tried on both sides where it matters: 8192 bytes of
    // RTCP pass and 8193 do not.
    std::vector<ArgumentCase> cases = {
        {"receive: data null", [&] { return kelvor_media_receive(unminted_media, nullptr, 12, from.data(), from.size(), 0, nullptr); },
         1, "data is null"},
        {"receive: no bytes", [&] { return kelvor_media_receive(unminted_media, bytes.data(), 0, from.data(), from.size(), 0, nullptr); },
         1, "data says it is 0 bytes, and a datagram is 1 to 1500"},
        {"receive: one byte passes the size check",
         [&] { return kelvor_media_receive(0, bytes.data(), 1, from.data(), from.size(), 0, nullptr); }, 2, not_ours},
        {"receive: 1501 bytes of RTCP pass",
         [&] { return kelvor_media_receive(0, rtcp->data(), 1501, from.data(), from.size(), 0, nullptr); }, 2, not_ours},
        {"receive: 8192 bytes of RTCP pass",
         [&] { return kelvor_media_receive(0, rtcp->data(), 8192, from.data(), from.size(), 0, nullptr); }, 2, not_ours},
        {"receive: 8193 bytes of RTCP",
         [&] { return kelvor_media_receive(0, rtcp->data(), 8193, from.data(), from.size(), 0, nullptr); }, 1,
         "data says it is 8193 bytes, and a datagram is 1 to 8192"},
        {"receive: 1501 bytes of RTP",
         [&] { return kelvor_media_receive(0, rtp->data(), 1501, from.data(), from.size(), 0, nullptr); }, 1,
         "data says it is 1501 bytes, and a datagram is 1 to 1500"},
        {"receive: from is a name", [&] { return kelvor_media_receive(0, bytes.data(), 12, "peer:4000", 9, 0, nullptr); }, 1,
         "from is \"peer:4000\", which is not an address and a port"},
        {"receive: from missing", [&] { return kelvor_media_receive(0, bytes.data(), 12, nullptr, 0, 0, nullptr); }, 1,
         "from is required and was not given"},
        {"poll: 1499-byte buffer",
         [&] {
             // One byte under the 1500 a packet buffer must hold; the first argument is the room
             // for the packet and the second the room for the address.
             Packet p(1499);
             return kelvor_media_poll_transmit(unminted_media, 0, &p.p);
         },
         5, "a packet buffer is at least 1500 bytes and there is room for 1499"},
        {"poll: no buffer with a capacity",
         [&] {
             Packet p;
             // A null buffer counts as room for 0, whatever capacity the record still declares.
             p.p.data = nullptr;
             return kelvor_media_poll_rtcp(unminted_media, 0, &p.p);
         },
         5, "a packet buffer is at least 1500 bytes and there is room for 0"},
        {"poll: 63-byte address buffer",
         [&] {
             Packet p(1500, 63);
             return kelvor_media_poll_transmit(unminted_media, 0, &p.p);
         },
         5, "an address buffer is at least 64 bytes and there is room for 63"},
        {"poll: no address buffer whatever its capacity",
         [&] {
             Packet p(1500, 3);
             // A null destination means the address is not wanted, so its capacity of 3 is not
             // held against the 64-byte minimum and the call gets as far as handle 0.
             p.p.destination = nullptr;
             return kelvor_media_poll_transmit(0, 0, &p.p);
         },
         2, not_ours},
        {"poll: a record declared smaller than it is",
         [&] {
             Packet p;
             // One below the 64 bytes the refusal names as the least this build needs.
             p.p.size = 63;
             return kelvor_media_poll_transmit(unminted_media, 0, &p.p);
         },
         4, "kelvor_media_packet says it is 63 bytes and this build needs at least 64"},
        {"poll: unknown bytes past the record set",
         [&] {
             // Stands for a caller built with a longer record. Its size takes in the 8 extra
             // bytes, and because they hold 1 and not 0 the call is refused and the setting is not
             // silently dropped.
             struct Longer {
                 kelvor_media_packet_t p;
                 std::uint64_t extra;
             } longer{};
             Packet p;
             // The copy takes over the buffer pointers of p, so p has to stay in scope until the
             // poll has been made.
             longer.p = p.p;
             longer.p.size = sizeof longer;
             longer.extra = 1;
             return kelvor_media_poll_transmit(unminted_media, 0, &longer.p);
         },
         11,
         "kelvor_media_packet carries 8 bytes this build does not know, and they are not zero, so something was set "
         "that nothing here reads"},
        {"recording: out_far_end null",
         [&] {
             // A packet with its default room passes its own check, which leaves the missing
             // out_far_end as the reason.
             Packet p;
             return kelvor_media_poll_recording(unminted_media, &p.p, nullptr);
         },
         1, "out_far_end is null"},
        {"capture: the packet is checked before the samples",
         [&] {
             // Both arguments are wrong here, a packet with room for 1000 and null samples;
             // getting status 5 and not 1 fixes which is looked at first.
             Packet p(1000);
             return kelvor_media_capture(unminted_media, 0, nullptr, 160, &p.p);
         },
         5, "a packet buffer is at least 1500 bytes and there is room for 1000"},
        {"capture: samples null",
         [&] {
             // Null samples are refused for capture even with a count of 0, unlike playback below,
             // where a null pointer with no room passes.
             Packet p;
             return kelvor_media_capture(unminted_media, 0, nullptr, 0, &p.p);
         },
         1, "samples is null"},
        {"playback: samples null with room",
         [&] { return kelvor_media_playback(unminted_media, nullptr, 160, nullptr, nullptr); }, 1, "samples is null"},
        {"playback: samples null without room reaches the handle",
         [&] { return kelvor_media_playback(0, nullptr, 0, nullptr, nullptr); }, 2, not_ours},
        {"attach: no callback",
         [&] { return kelvor_media_attach_processor(unminted_media, nullptr, nullptr); }, 1,
         "callback is null: there is nothing to attach"},
        {"mint: out_media null", [&] { return kelvor_call_media(0, 0, nullptr); }, 1, "out_media is null"},
        {"readdress: media address missing",
         [&] { return kelvor_call_media_readdress(0, 0, nullptr, 0, nullptr, 0, 0); }, 1, "media_address is required and was not given"},
        {"readdress: public address without a port",
         [&] { return kelvor_call_media_readdress(0, 0, "127.0.0.1:4000", 14, "10.0.0.1", 8, 0); }, 1,
         "public_address is \"10.0.0.1\", which is not an address and a port"},
    };
    // EXPECT and not ASSERT, so one failing row does not hide those after it; the trace names the
    // row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(last_error(), c.sentence);
    }
}

// Puts each refused handle through twelve functions and expects the same status and sentence from
// all of them, so a function that skips the common handle lookup shows up.
TEST(MediaHandles, RefusedByKindAndTable) {
    Config config;
    Stack stack(config);
    // A live stack is needed for the row whose handle is real but of the wrong kind.
    ASSERT_NE(stack.handle, 0u);
    std::vector<std::int16_t> frame(160);
    struct Case {
        std::string name;
        std::uint64_t handle;
        std::uint32_t status;
        std::string sentence;
    };
    // The kind sits from bit 32 up, so 9 shifted by 32 is a handle of kind 9. A handle that
    // resolves to something else gets a sentence naming what it is; the others share one sentence.
    const std::vector<Case> cases = {
        {"none", 0, 2, "not a handle from this library"},
        {"kind 9", (std::uint64_t{1} << 36) | (std::uint64_t{9} << 32), 2, "not a handle from this library"},
        {"a stack", stack.handle, 2, "this handle names a stack, and that is not what was asked for here"},
        {"a slot never minted", unminted_media, 2, "not a handle from this library"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        // Built inside the loop because the lambdas refer to this row's c and p. Several out
        // pointers are null, and the handle refusal is still what comes back.
        std::vector<std::function<std::uint32_t()>> calls = {
            [&] { return kelvor_media_release(c.handle); },
            [&] { return kelvor_media_poll_transmit(c.handle, 0, &p.p); },
            [&] { return kelvor_media_capture(c.handle, 0, frame.data(), frame.size(), &p.p); },
            [&] { return kelvor_media_playback(c.handle, frame.data(), frame.size(), nullptr, nullptr); },
            [&] { return kelvor_media_set_app_rate(c.handle, 16000); },
            [&] { return kelvor_media_dialling(c.handle, nullptr, nullptr); },
            [&] { return kelvor_media_send_text(c.handle, "a", 1); },
            [&] {
                // Twelve bytes are the length of an RTP header without extras; the bytes not
                // listed are zero.
                const std::uint8_t datagram[12] = {0x80};
                return kelvor_media_receive_text(c.handle, datagram, sizeof datagram, "127.0.0.1:9", 11, 0, nullptr);
            },
            [&] { return kelvor_media_poll_text(c.handle, 0, &p.p); },
            [&] { return kelvor_media_record_start(c.handle, "/nonexistent/a.wav", 18); },
            [&] { return kelvor_media_record_state(c.handle, nullptr, nullptr); },
            [&] { return kelvor_media_record_stop(c.handle); },
        };
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // The trace shows the position in the list above, counted from 0: 0 is release and 11
            // is record_stop.
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i](), c.status);
            EXPECT_EQ(last_error(), c.sentence);
        }
    }
    // A call handle the stack never minted: no media can be minted for it.
    std::uint64_t media = 0;
    // The stack is real and the call handle, of kind 2, is not, so the refusal is about the call;
    // media must still read 0 afterwards.
    EXPECT_EQ(kelvor_call_media(stack.handle, (std::uint64_t{1} << 36) | (std::uint64_t{2} << 32), &media), 2u);
    EXPECT_EQ(media, 0u);
}

}  // namespace
}  // namespace kelvor::ffi::test
