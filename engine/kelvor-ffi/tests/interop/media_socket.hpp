#pragma once
// The media side of a host in call tests through the C interface: the call's media socket
// on 127.0.0.1, owned by the host, and the 20 ms frame loop that captures a tone, plays
// what arrives and sends what the call's media has waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include "../media_harness.hpp"
#include "call_host.hpp"
#include "baresip_recordings.hpp"
#include "peer_driver.hpp"

namespace kelvor::ffi::test {

// The call's media socket, owned by the host.
struct MediaSocket {
    int fd = -1;
    std::uint16_t port = 0;
    MediaSocket() {
        const auto pair = interop::free_udp_port_pair();
        if (!pair) return;
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(*pair);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = *pair;
    }
    ~MediaSocket() {
        if (fd >= 0) ::close(fd);
    }
    void send(const Packet& p) const {
        if (p.p.len == 0) return;
        const std::string to = p.destination();
        const auto colon = to.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, to.substr(0, colon).c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1))));
        ::sendto(fd, p.data.data(), p.p.len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Hands every waiting datagram to the call's media.
    void receive_into(std::uint64_t media, std::uint64_t now_ms) const {
        std::uint8_t buffer[8192];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        for (ssize_t n; (n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
             len = sizeof from) {
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const std::string sender = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
            EXPECT_EQ(kelvor_media_receive(media, buffer, static_cast<std::size_t>(n), sender.data(), sender.size(),
                                           now_ms, nullptr),
                      KELVOR_STATUS_OK)
                << last_error();
        }
    }
};

// How many 20 ms frames are due at `now_ms`, with `next_frame` moved past them. A host the
// machine did not run for longer than a device's buffer holds loses the frames it missed, as
// a sound card's overrun does, rather than handing over seconds of frames at one instant:
// the far end's packets cover only what its jitter buffer keeps, so such a burst would play
// out as silence.
constexpr std::uint64_t frame_ms = 20;
constexpr std::uint64_t most_frames_behind = 5;
inline std::uint64_t frames_due(std::uint64_t now_ms, std::uint64_t& next_frame) {
    if (now_ms < next_frame) return 0;
    std::uint64_t due = (now_ms - next_frame) / frame_ms + 1;
    if (due > most_frames_behind) {
        next_frame += (due - most_frames_behind) * frame_ms;
        due = most_frames_behind;
    }
    next_frame += due * frame_ms;
    return due;
}

// The frames of one call, 20 ms of the host's clock apart: a tone of `hz` captured (or
// silence while `quiet`), what arrives played, and what came from packets kept.
struct FramePump {
    call_host::Host& host;
    const MediaSocket& socket;
    std::uint64_t media = 0;
    double hz = 1000;
    bool quiet = false;
    std::size_t captured = 0;
    std::uint64_t next_frame = 0;
    std::vector<std::int16_t> played;
    // Every frame played, from packets or not: silences show as they were heard.
    std::vector<std::int16_t> heard;
    // Media packets (not RTCP) sent to the far end.
    std::size_t sent = 0;

    FramePump(call_host::Host& h, const MediaSocket& s, std::uint64_t m)
        : host(h), socket(s), media(m), next_frame(h.now_ms()) {}

    // Set once the call's media has ended; the pump then does nothing more.
    bool ended = false;

    // Runs the frames for `span` of the steady clock.
    void run(std::chrono::milliseconds span) {
        const auto until = call_host::Clock::now() + span;
        while (call_host::Clock::now() < until && !ended) {
            host.turn();
            kelvor_media_info_t info{};
            info.size = sizeof info;
            if (kelvor_media_info(media, &info) == KELVOR_STATUS_WRONG_STATE) {
                ended = true;
                return;
            }
            socket.receive_into(media, host.now_ms());
            while (host.now_ms() >= next_frame) {
                next_frame += 20;
                Packet p;
                auto frame = tone(hz, 8000, 160, captured);
                if (quiet) frame.assign(160, 0);
                captured += 160;
                ASSERT_EQ(kelvor_media_capture(media, host.now_ms(), frame.data(), frame.size(), &p.p),
                          KELVOR_STATUS_OK)
                    << last_error();
                sent += p.p.len != 0 ? 1 : 0;
                socket.send(p);
                std::vector<std::int16_t> out(160);
                std::uint32_t source = 0;
                ASSERT_EQ(kelvor_media_playback(media, out.data(), out.size(), nullptr, &source), KELVOR_STATUS_OK);
                if (source == KELVOR_PLAYBACK_PACKET) played.insert(played.end(), out.begin(), out.end());
                heard.insert(heard.end(), out.begin(), out.end());
            }
            for (int i = 0; i < 8; ++i) {
                Packet p;
                ASSERT_EQ(kelvor_media_poll_transmit(media, host.now_ms(), &p.p), KELVOR_STATUS_OK);
                if (p.p.len == 0) break;
                ++sent;
                socket.send(p);
            }
            Packet report;
            ASSERT_EQ(kelvor_media_poll_rtcp(media, host.now_ms(), &report.p), KELVOR_STATUS_OK);
            socket.send(report);
        }
    }
};

// The one recording baresip made in `folder` since `before` was listed, read once it holds
// at least `seconds` of audio; none within five seconds.
inline std::optional<kelvor::interop::Wav> fresh_recording(const std::filesystem::path& folder,
                                                           const std::set<std::filesystem::path>& before,
                                                           std::size_t seconds = 3) {
    using namespace std::chrono_literals;
    std::optional<std::filesystem::path> recorded;
    const auto end = call_host::Clock::now() + 5s;
    while (!recorded && call_host::Clock::now() < end) {
        for (const auto& p : kelvor::interop::decoded_in(folder)) {
            if (!before.contains(p)) recorded = p;
        }
        if (!recorded) std::this_thread::sleep_for(50ms);
    }
    if (!recorded) return std::nullopt;
    std::optional<kelvor::interop::Wav> wav;
    for (int i = 0; i < 20; ++i) {
        wav = kelvor::interop::read_wav(*recorded);
        if (wav && wav->rate > 0 && wav->mono.size() >= seconds * wav->rate) return wav;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// Every recording baresip made in `folder` since `before` was listed, oldest first (it
// starts a new one each time a call's audio starts again), once none has grown for half a
// second or five seconds have passed.
inline std::vector<kelvor::interop::Wav> fresh_recordings(const std::filesystem::path& folder,
                                                          const std::set<std::filesystem::path>& before) {
    using namespace std::chrono_literals;
    std::vector<kelvor::interop::Wav> out;
    std::size_t last_total = 0;
    const auto end = call_host::Clock::now() + 5s;
    while (call_host::Clock::now() < end) {
        std::set<std::filesystem::path> fresh;  // names carry the second each began in
        for (const auto& p : kelvor::interop::decoded_in(folder)) {
            if (!before.contains(p)) fresh.insert(p);
        }
        out.clear();
        std::size_t total = 0;
        for (const auto& p : fresh) {
            if (auto wav = kelvor::interop::read_wav(p); wav && wav->rate > 0) {
                total += wav->mono.size();
                out.push_back(std::move(*wav));
            }
        }
        if (!out.empty() && total == last_total) return out;
        last_total = total;
        std::this_thread::sleep_for(500ms);
    }
    return out;
}

}  // namespace kelvor::ffi::test
