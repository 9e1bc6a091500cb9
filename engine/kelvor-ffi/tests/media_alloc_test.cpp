// The application's audio thread calls into a call's media once per frame: once the
// call's buffers have their working sizes, a frame allocates nothing, whether it is
// captured, played, handed in or polled for. This executable replaces the global
// allocator and counts what the test's own thread allocates inside the window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <functional>
#include <optional>
#include <new>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace {
thread_local bool counting = false;
std::atomic<std::uint64_t> counted{0};

void* allocate(std::size_t size) {
    if (counting) counted.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kelvor::ffi::test {
namespace {

struct Window {
    Window() {
        counted = 0;
        counting = true;
    }
    ~Window() { counting = false; }
};

TEST(MediaFrames, AFrameAllocatesNothing) {
    AnsweredCall call;
    // A destination that prints longer than a short string keeps in place.
    call.peer_media = "127.100.200.250:30000";
    ASSERT_TRUE(call.start());
    Packet out;
    Packet polled;
    std::vector<std::int16_t> played(160);
    constexpr std::size_t total = 600;
    // The call's buffers take their working sizes over its first frames: the jitter buffer
    // makes room for its 100 slots' payloads with the first packet it takes, the third
    // (the first two wait for the source to prove itself). Frames after that are counted,
    // the first lap of the slots included.
    constexpr std::size_t warm = 3;
    const auto frames = tone(1000, 8000, 160 * total);
    std::vector<std::vector<std::uint8_t>> far;
    for (std::uint16_t i = 0; i < total; ++i) {
        far.push_back(pcmu_packet(i, i * 160u, 0x11223344,
                                  std::span(frames).subspan(std::size_t{i} * 160, 160), i == 0));
    }
    // Allocations counted per function: capture, receive, playback, transmit poll, RTCP poll.
    const char* names[5] = {"capture", "receive", "playback", "transmit poll", "RTCP poll"};
    std::uint64_t seen[5] = {};
    std::size_t reports = 0;
    for (std::size_t i = 0; i < total; ++i) {
        call.now += 20;
        const bool counted_frame = i >= warm;
        std::uint32_t status[5] = {};
        std::uint32_t arrival = 0;
        const std::function<std::uint32_t()> steps[5] = {
            [&] { return kelvor_media_capture(call.media, call.now, frames.data() + i * 160, 160, &out.p); },
            [&] {
                return kelvor_media_receive(call.media, far[i].data(), far[i].size(), call.peer_media.data(),
                                            call.peer_media.size(), call.now, &arrival);
            },
            [&] { return kelvor_media_playback(call.media, played.data(), played.size(), nullptr, nullptr); },
            [&] { return kelvor_media_poll_transmit(call.media, call.now, &polled.p); },
            [&] { return kelvor_media_poll_rtcp(call.media, call.now, &polled.p); },
        };
        for (std::size_t k = 0; k < 5; ++k) {
            std::optional<Window> window;
            if (counted_frame) window.emplace();
            status[k] = steps[k]();
            if (counted_frame) seen[k] += counted.load();
        }
        for (std::uint32_t s : status) ASSERT_EQ(s, 0u) << "frame " << i << ": " << last_error();
        if (polled.p.len != 0) ++reports;
    }
    // Reports went out in the counted span too.
    EXPECT_GE(reports, 2u);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(seen[k], 0u) << names[k];
}

// A call being recorded writes each frame into the recorder's buffers, made when the
// recording starts: neither format allocates per frame, checkpoints included.
TEST(MediaFrames, AFrameBeingRecordedAllocatesNothing) {
    std::string folder_pattern = "/tmp/kelvor-alloc-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_pattern.data()), nullptr);
    const std::string folder = folder_pattern;
    const std::uint32_t formats[] = {KELVOR_RECORDING_FORMAT_WAV, KELVOR_RECORDING_FORMAT_OGG_OPUS};
    for (std::uint32_t format : formats) {
        SCOPED_TRACE(format == KELVOR_RECORDING_FORMAT_WAV ? "WAV" : "Ogg Opus");
        AnsweredCall call;
        call.peer_media = "127.100.200.250:30000";
        ASSERT_TRUE(call.start());
        const std::string path = folder + "/recorded-" + std::to_string(format);
        kelvor_recording_options_t options{};
        options.size = sizeof options;
        options.format = format;
        // A checkpoint every second, so the counted span holds several.
        options.checkpoint_ms = 1000;
        ASSERT_EQ(kelvor_media_record_start_with(call.media, path.data(), path.size(), &options), 0u) << last_error();
        Packet out;
        std::vector<std::int16_t> played(160);
        constexpr std::size_t total = 600;
        constexpr std::size_t warm = 120;
        const auto frames = tone(1000, 8000, 160 * total);
        std::vector<std::vector<std::uint8_t>> far;
        for (std::uint16_t i = 0; i < total; ++i) {
            far.push_back(pcmu_packet(i, i * 160u, 0x11223344,
                                      std::span(frames).subspan(std::size_t{i} * 160, 160), i == 0));
        }
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < total; ++i) {
            call.now += 20;
            std::optional<Window> window;
            if (i >= warm) window.emplace();
            const std::uint32_t captured =
                kelvor_media_capture(call.media, call.now, frames.data() + i * 160, 160, &out.p);
            const std::uint32_t received = kelvor_media_receive(call.media, far[i].data(), far[i].size(),
                                                                call.peer_media.data(), call.peer_media.size(),
                                                                call.now, nullptr);
            const std::uint32_t playback =
                kelvor_media_playback(call.media, played.data(), played.size(), nullptr, nullptr);
            if (i >= warm) seen += counted.load();
            window.reset();
            ASSERT_EQ(captured, 0u) << last_error();
            ASSERT_EQ(received, 0u) << last_error();
            ASSERT_EQ(playback, 0u) << last_error();
        }
        EXPECT_EQ(seen, 0u);
        ASSERT_EQ(kelvor_media_record_stop(call.media), 0u) << last_error();
        std::remove(path.c_str());
    }
    ::rmdir(folder.c_str());
}

TEST(MediaFrames, AThreeWayMixAllocatesNothing) {
    AnsweredCall a, b;
    a.peer_media = "127.100.200.250:30000";
    b.peer_media = "127.100.200.251:30002";
    b.call_id = "other-call";
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    constexpr std::size_t total = 400;
    constexpr std::size_t warm = 120;
    const auto frames = tone(400, 8000, 160 * total);
    std::vector<std::int16_t> mic(160, 0), local(160);
    Packet pa, pb;
    std::uint64_t seen = 0;
    std::size_t sent = 0;
    for (std::uint16_t i = 0; i < total; ++i) {
        a.now += 20;
        const auto packet = pcmu_packet(i, i * 160u, 0x11223344, std::span(frames).subspan(std::size_t{i} * 160, 160),
                                        i == 0);
        ASSERT_EQ(kelvor_media_receive(a.media, packet.data(), packet.size(), a.peer_media.data(), a.peer_media.size(),
                                       a.now, nullptr),
                  0u);
        std::uint32_t status = 0;
        {
            std::optional<Window> window;
            if (i >= warm) window.emplace();
            status = kelvor_media_mix(a.media, b.media, a.now, mic.data(), mic.size(), local.data(), local.size(), &pa.p,
                                      &pb.p);
            if (i >= warm) seen += counted.load();
        }
        ASSERT_EQ(status, 0u) << "frame " << i << ": " << last_error();
        if (i >= warm && pb.p.len != 0) ++sent;
    }
    EXPECT_GT(sent, 0u) << "B was sent A's voice in the counted span";
    EXPECT_EQ(seen, 0u);
}

}  // namespace
}  // namespace kelvor::ffi::test
