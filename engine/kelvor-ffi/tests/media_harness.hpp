#pragma once
// A call whose media runs, for tests of the media plane through kelvor.h alone: a
// stack answers an INVITE (with the far end's offer) from a peer the test plays, with
// a media address of its own, and the test mints a media handle for it. The test then
// plays the far end's RTP itself: audio it builds goes in through kelvor_media_receive,
// audio the stack sends comes out of kelvor_media_capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"

namespace kelvor::ffi::test {

// A packet record over buffers the test owns; tests shrink one field at a time.
struct Packet {
    std::vector<std::uint8_t> data;
    std::array<char, 128> to{};
    kelvor_media_packet_t p{};
    explicit Packet(std::size_t capacity = KELVOR_MEDIA_PACKET_BYTES, std::size_t to_capacity = KELVOR_ADDRESS_BYTES)
        : data(capacity) {
        p.size = sizeof p;
        p.data = data.data();
        p.capacity = capacity;
        p.destination = to.data();
        p.destination_capacity = to_capacity;
    }
    std::string destination() const { return std::string(to.data(), p.destination_len); }
    std::span<const std::uint8_t> bytes() const { return std::span(data.data(), p.len); }
};

// ---- Audio the test makes and measures ----

inline std::vector<std::int16_t> tone(double hz, std::uint32_t rate, std::size_t samples, std::size_t from = 0,
                                      double amplitude = 8000) {
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(from + i) / rate;
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * t)));
    }
    return out;
}

// The frequency of a clean tone from its rising zero crossings, in hertz.
inline double frequency_of(std::span<const std::int16_t> x, std::uint32_t rate) {
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

// The median of the frequencies of `x`'s 100 ms windows, for sound that crossed a real peer:
// a peer or this host late by a frame or two on a busy machine breaks a few windows (a gap,
// a concealed frame), which do not move the median; sound that is not the tone does.
inline double median_frequency_of(std::span<const std::int16_t> x, std::uint32_t rate) {
    const std::size_t window = rate / 10;
    std::vector<double> each;
    for (std::size_t at = 0; window > 0 && at + window <= x.size(); at += window) {
        each.push_back(frequency_of(x.subspan(at, window), rate));
    }
    if (each.empty()) return frequency_of(x, rate);
    std::nth_element(each.begin(), each.begin() + static_cast<std::ptrdiff_t>(each.size() / 2), each.end());
    return each[each.size() / 2];
}

inline std::int16_t ulaw_decode(std::uint8_t u) {
    u = static_cast<std::uint8_t>(~u);
    const int sign = u & 0x80, exponent = (u >> 4) & 7, mantissa = u & 0x0F;
    const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return static_cast<std::int16_t>(sign ? -magnitude : magnitude);
}
inline std::uint8_t ulaw_encode(std::int16_t sample) {
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    if (s > 32635) s = 32635;
    s += 0x84;
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// One PCMU RTP packet of the far end.
inline std::vector<std::uint8_t> pcmu_packet(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                                             std::span<const std::int16_t> samples, bool marker = false) {
    std::vector<std::uint8_t> p = {0x80,
                                   static_cast<std::uint8_t>(marker ? 0x80 : 0x00),
                                   static_cast<std::uint8_t>(sequence >> 8),
                                   static_cast<std::uint8_t>(sequence),
                                   static_cast<std::uint8_t>(timestamp >> 24),
                                   static_cast<std::uint8_t>(timestamp >> 16),
                                   static_cast<std::uint8_t>(timestamp >> 8),
                                   static_cast<std::uint8_t>(timestamp),
                                   static_cast<std::uint8_t>(ssrc >> 24),
                                   static_cast<std::uint8_t>(ssrc >> 16),
                                   static_cast<std::uint8_t>(ssrc >> 8),
                                   static_cast<std::uint8_t>(ssrc)};
    for (std::int16_t s : samples) p.push_back(ulaw_encode(s));
    return p;
}

// ---- The call ----

struct AnsweredCall {
    Config config;
    std::unique_ptr<Stack> stack;
    std::uint64_t call = 0;
    std::uint64_t media = 0;
    std::uint64_t now = 1000;
    std::string peer_media = "127.0.0.1:30000";
    std::string our_media = "127.0.0.1:40000";
    std::string call_id = "media-call";
    // The To field of this end's 200 OK, with the tag the far end's in-dialog requests carry.
    std::string answered_to;
    // When set, the answer also offers a real-time text stream on this socket.
    std::string our_text;

    // The far end's offer: PCMU with telephone events, RTCP on the next port.
    static std::string offer(const std::string& peer_media) {
        const std::string port = peer_media.substr(peer_media.rfind(':') + 1);
        return "v=0\r\n"
               "o=peer 1 1 IN IP4 127.0.0.1\r\n"
               "s=-\r\n"
               "c=IN IP4 127.0.0.1\r\n"
               "t=0 0\r\n"
               "m=audio " + port + " RTP/AVP 0 101\r\n"
               "a=rtpmap:0 PCMU/8000\r\n"
               "a=rtpmap:101 telephone-event/8000\r\n"
               "a=fmtp:101 0-15\r\n"
               "a=sendrecv\r\n";
    }

    std::string invite(const std::string& sdp) const {
        return "INVITE sip:ffi@127.0.0.1:5060 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + call_id + "\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:peer@127.0.0.1:5070>;tag=" + call_id + "\r\n"
               "To: <sip:ffi@127.0.0.1:5060>\r\n"
               "Call-ID: " + call_id + "\r\n"
               "CSeq: 1 INVITE\r\n"
               "Contact: <sip:peer@127.0.0.1:5070>\r\n"
               "Content-Type: application/sdp\r\n"
               "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }

    // Every message the stack has waiting, in order.
    std::vector<Taken> drain() {
        std::vector<Taken> out;
        for (int i = 0; i < 64; ++i) {
            Taken t = take_transmit(stack->handle);
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            out.push_back(std::move(t));
        }
        return out;
    }

    // Makes the stack, answers the call and mints a media handle; false with a trace of
    // what went wrong.
    ::testing::AssertionResult start(const std::string& sdp = {}) {
        stack = std::make_unique<Stack>(config);
        if (stack->handle == 0) return ::testing::AssertionFailure() << "no stack: " << last_error();
        return answer(sdp);
    }

    // Answers the next INVITE (under the current `call_id`) on the stack made by `start`.
    ::testing::AssertionResult answer(const std::string& sdp = {}) {
        if (media) kelvor_media_release(media);
        media = 0;
        call = 0;
        const std::size_t seen_before = config.events.seen.size();
        if (hand_in(stack->handle, invite(sdp.empty() ? offer(peer_media) : sdp), "127.0.0.1:5070", now) != 0) {
            return ::testing::AssertionFailure() << "INVITE refused: " << last_error();
        }
        poll(stack->handle, now);
        for (std::size_t i = seen_before; i < config.events.seen.size(); ++i) {
            if (config.events.seen[i].kind == KELVOR_EVENT_KIND_INCOMING_CALL) call = config.events.seen[i].call;
        }
        if (call == 0) return ::testing::AssertionFailure() << "no incoming call";
        drain();
        now += 20;
        if (our_text.empty()) {
            if (kelvor_call_answer_media(stack->handle, call, our_media.data(), our_media.size(), now) != 0) {
                return ::testing::AssertionFailure() << "answer refused: " << last_error();
            }
        } else {
            kelvor_call_config_t with{};
            with.size = sizeof with;
            with.media_address = our_media.data();
            with.media_address_len = our_media.size();
            with.text_address = our_text.data();
            with.text_address_len = our_text.size();
            if (kelvor_call_answer_with(stack->handle, call, &with, now) != 0) {
                return ::testing::AssertionFailure() << "answer refused: " << last_error();
            }
        }
        poll(stack->handle, now);
        std::string to;
        for (const Taken& t : drain()) {
            if (t.bytes.starts_with("SIP/2.0 200")) to = field_of(t.bytes, "To");
        }
        if (to.empty()) return ::testing::AssertionFailure() << "no 200 OK";
        answered_to = to;
        const std::string ack = "ACK sip:ffi@127.0.0.1:5060 SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + call_id + "ack\r\n"
                                "Max-Forwards: 70\r\n"
                                "From: <sip:peer@127.0.0.1:5070>;tag=" + call_id + "\r\n"
                                "To: " + to + "\r\n"
                                "Call-ID: " + call_id + "\r\n"
                                "CSeq: 1 ACK\r\n"
                                "Content-Length: 0\r\n\r\n";
        now += 20;
        if (hand_in(stack->handle, ack, "127.0.0.1:5070", now) != 0) {
            return ::testing::AssertionFailure() << "ACK refused: " << last_error();
        }
        poll(stack->handle, now);
        if (kelvor_call_media(stack->handle, call, &media) != 0) {
            return ::testing::AssertionFailure() << "no media handle: " << last_error();
        }
        return ::testing::AssertionSuccess();
    }

    ~AnsweredCall() {
        if (media) kelvor_media_release(media);
    }
};

}  // namespace kelvor::ffi::test
