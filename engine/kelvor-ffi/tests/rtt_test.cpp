// Real-time text through media handles: what the host may queue and what is refused,
// datagrams from the text socket taken only from the negotiated address, and text
// typed on one of our stacks reaching another in order, a lost unit marked U+FFFD, and a
// long paste at a high agreed rate reaching it whole in datagrams that fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace realtime_text {
namespace {

// The far end's offer with a T.140 stream (no redundancy) on `text_port`.
std::string text_offer(const std::string& peer_media, std::uint16_t text_port) {
    std::string sdp = AnsweredCall::offer(peer_media);
    sdp += "m=text " + std::to_string(text_port) + " RTP/AVP 98\r\n"
           "a=rtpmap:98 t140/1000\r\n"
           "a=sendrecv\r\n";
    return sdp;
}

// One T.140 packet as a far end sends it.
std::vector<std::uint8_t> t140_packet(std::uint16_t sequence, std::uint32_t timestamp, const std::string& text) {
    std::vector<std::uint8_t> p = {0x80, 98, 0, 0, 0, 0, 0, 0, 0x55, 0x66, 0x77, 0x88};
    for (int i = 0; i < 2; ++i) p[2 + i] = static_cast<std::uint8_t>(sequence >> (8 * (1 - i)));
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(timestamp >> (8 * (3 - i)));
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

// What the far end typed, joined over every text-received event, with the lost units
// counted. The text arm points into the delivery, so it is copied while it is alive.
struct TextCollector {
    struct Heard {
        std::string text;
        std::uint32_t missing = 0;
    } got;
    void attach(Config& config) {
        config.events.during = [this](const kelvor_event_t& e) {
            if (e.kind != KELVOR_EVENT_KIND_TEXT_RECEIVED) return;
            kelvor_text_event_t t{};
            std::memcpy(&t, e.payload.bytes, sizeof t);
            if (t.text) got.text.append(t.text, t.text_len);
            got.missing += t.missing;
        };
    }
};

// What the call sends, datagram by datagram, until `ms` of its clock have passed.
std::vector<std::string> sent_text(AnsweredCall& call, std::uint64_t ms) {
    std::vector<std::string> out;
    for (std::uint64_t end = call.now + ms; call.now < end; call.now += 50) {
        for (int i = 0; i < 8; ++i) {
            Packet p;
            EXPECT_EQ(kelvor_media_poll_text(call.media, call.now, &p.p), 0u) << last_error();
            if (p.p.len == 0) break;
            out.emplace_back(reinterpret_cast<const char*>(p.data.data()) + 12, p.p.len - 12);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& s : parts) all += s;
    return all;
}

TEST(FfiText, TypedTextIsCheckedThenQueuedWhole) {
    AnsweredCall call;
    call.our_text = "127.0.0.1:40010";
    ASSERT_TRUE(call.start(text_offer(call.peer_media, 30010)));
    AnsweredCall plain;
    plain.call_id = "no-text";
    ASSERT_TRUE(plain.start());

    struct Row {
        const char* label;
        std::uint64_t media;
        const char* text;
        std::size_t len;
        std::uint32_t status;
        const char* sentence;
    };
    const char bad[] = "a\xC3";
    const Row rows[] = {
        {"null", call.media, nullptr, 3, 1, "text is empty"},
        {"empty", call.media, "x", 0, 1, "text is empty"},
        {"not UTF-8", call.media, bad, 2, 1, "text is not UTF-8"},
        // The text is judged before the call: bad text on a call without text is still bad text.
        {"not UTF-8, no stream", plain.media, bad, 2, 1, "text is not UTF-8"},
        {"no text stream", plain.media, "hi", 2, 20, "the call negotiated no real-time text stream"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(kelvor_media_send_text(r.media, r.text, r.len), r.status);
        EXPECT_EQ(last_error(), r.sentence);
    }

    // Room for 4096 unsent characters: all of them fit, one more is refused whole.
    const std::string full(4096, 'x');
    ASSERT_EQ(kelvor_media_send_text(call.media, full.data(), full.size()), 0u) << last_error();
    EXPECT_EQ(kelvor_media_send_text(call.media, "y", 1), static_cast<std::uint32_t>(KELVOR_STATUS_EXHAUSTED));
    EXPECT_EQ(last_error(), "the text does not fit: there is room for 0 more characters unsent");
    // At the default 30 characters a second, they all leave within 140 s of the call's clock.
    const std::string sent = joined(sent_text(call, 150000));
    EXPECT_EQ(sent.find('y'), std::string::npos);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 'x'), 4096);
}

TEST(FfiText, ALineEndSplitAcrossTwoSendsIsOneSeparator) {
    AnsweredCall call;
    call.our_text = "127.0.0.1:40010";
    ASSERT_TRUE(call.start(text_offer(call.peer_media, 30010)));
    ASSERT_EQ(kelvor_media_send_text(call.media, "ab\r", 3), 0u) << last_error();
    ASSERT_EQ(kelvor_media_send_text(call.media, "\nc", 2), 0u) << last_error();
    std::vector<std::string> datagrams;
    Packet p;
    for (int i = 0; i < 100 && joined(datagrams).find('c') == std::string::npos; ++i) {
        call.now += 50;
        ASSERT_EQ(kelvor_media_poll_text(call.media, call.now, &p.p), 0u) << last_error();
        if (p.p.len == 0) continue;
        // Sent to the negotiated text address.
        EXPECT_EQ(p.destination(), "127.0.0.1:30010");
        datagrams.emplace_back(reinterpret_cast<const char*>(p.data.data()) + 12, p.p.len - 12);
    }
    std::string text = joined(datagrams);
    // A byte-order mark may open the stream; it is no character.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    EXPECT_EQ(text, "ab\xE2\x80\xA8" "c");
}

TEST(FfiText, DatagramsAreTakenOnlyFromTheNegotiatedAddress) {
    AnsweredCall call;
    call.our_text = "127.0.0.1:40010";
    ASSERT_TRUE(call.start(text_offer(call.peer_media, 30010)));
    TextCollector collector;
    collector.attach(call.config);

    const std::vector<std::uint8_t> big(1501, 0x80);
    const std::string from = "127.0.0.1:30010";
    std::uint32_t accepted = 7;
    EXPECT_EQ(kelvor_media_receive_text(call.media, big.data(), big.size(), from.data(), from.size(), call.now,
                                        &accepted),
              1u);
    EXPECT_EQ(last_error(), "data says it is 1501 bytes, and a datagram is 1 to 1500");
    EXPECT_EQ(kelvor_media_receive_text(call.media, nullptr, 12, from.data(), from.size(), call.now, &accepted), 1u);
    EXPECT_EQ(last_error(), "data says it is 12 bytes, and a datagram is 1 to 1500");
    EXPECT_EQ(accepted, 7u) << "a refused call writes nothing";

    // A stranger that sends first does not take the stream over, then or later.
    const std::string stranger = "127.0.0.9:30010";
    const auto forged = t140_packet(1, 0, "evil");
    ASSERT_EQ(kelvor_media_receive_text(call.media, forged.data(), forged.size(), stranger.data(), stranger.size(),
                                        call.now, &accepted),
              0u);
    EXPECT_EQ(accepted, 0u);
    const auto real = t140_packet(100, 1000, "hello");
    ASSERT_EQ(kelvor_media_receive_text(call.media, real.data(), real.size(), from.data(), from.size(), call.now,
                                        &accepted),
              0u);
    EXPECT_EQ(accepted, 1u);
    const auto again = t140_packet(2, 300, "evil");
    ASSERT_EQ(kelvor_media_receive_text(call.media, again.data(), again.size(), stranger.data(), stranger.size(),
                                        call.now, &accepted),
              0u);
    EXPECT_EQ(accepted, 0u);
    poll(call.stack->handle, call.now);
    EXPECT_EQ(collector.got.text, "hello");
    EXPECT_EQ(collector.got.missing, 0u);
}

// Two of our stacks, each answering a call whose far end is the other's text socket:
// what one sends, the test carries to the other, leaving one datagram out.
TEST(FfiText, TwoOfOurStacksCarryTextInOrderAndMarkALostUnit) {
    AnsweredCall a;
    a.call_id = "text-a";
    a.our_text = "127.0.0.1:40010";
    AnsweredCall b;
    b.call_id = "text-b";
    b.our_text = "127.0.0.1:40020";
    ASSERT_TRUE(a.start(text_offer(a.peer_media, 40020)));
    ASSERT_TRUE(b.start(text_offer(b.peer_media, 40010)));
    TextCollector collector;
    collector.attach(b.config);

    auto carry = [&](bool drop_next) {
        for (int i = 0; i < 40; ++i) {
            a.now += 50;
            b.now = a.now;
            Packet p;
            ASSERT_EQ(kelvor_media_poll_text(a.media, a.now, &p.p), 0u) << last_error();
            if (p.p.len != 0) {
                ASSERT_EQ(p.destination(), b.our_text);
                if (drop_next) {
                    drop_next = false;
                } else {
                    std::uint32_t accepted = 0;
                    ASSERT_EQ(kelvor_media_receive_text(b.media, p.data.data(), p.p.len, a.our_text.data(),
                                                        a.our_text.size(), b.now, &accepted),
                              0u)
                        << last_error();
                    EXPECT_EQ(accepted, 1u);
                }
            }
            poll(b.stack->handle, b.now);
        }
    };
    ASSERT_EQ(kelvor_media_send_text(a.media, "one ", 4), 0u);
    carry(false);
    ASSERT_EQ(kelvor_media_send_text(a.media, "two ", 4), 0u);
    carry(true);
    ASSERT_EQ(kelvor_media_send_text(a.media, "three", 5), 0u);
    carry(false);
    // Long enough past the gap for the receiver to give up on the lost unit.
    for (int i = 0; i < 60; ++i) {
        b.now += 50;
        poll(b.stack->handle, b.now);
    }
    std::string text = collector.got.text;
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    EXPECT_EQ(text, "one \xEF\xBF\xBDthree");
    EXPECT_EQ(collector.got.missing, 1u);
}

// A paste of 3,900 characters to a far end that allows any rate, with redundancy agreed:
// every datagram the call hands out fits the 1500-byte buffer, their sequence numbers run
// on without a gap, and the other stack reads the paste whole. Packets of up to 3,090
// bytes were made before, which the session could not write and dropped, text and all.
TEST(FfiText, ALongPasteAtAHighAgreedRateLeavesInDatagramsThatFitAndArrivesWhole) {
    const auto red_offer = [](const std::string& peer_media, std::uint16_t text_port) {
        return AnsweredCall::offer(peer_media) + "m=text " + std::to_string(text_port) +
               " RTP/AVP 100 98\r\n"
               "a=rtpmap:100 red/1000\r\n"
               "a=fmtp:100 98/98/98\r\n"
               "a=rtpmap:98 t140/1000\r\n"
               "a=fmtp:98 cps=100000\r\n"
               "a=sendrecv\r\n";
    };
    AnsweredCall a;
    a.call_id = "paste-a";
    a.our_text = "127.0.0.1:40030";
    AnsweredCall b;
    b.call_id = "paste-b";
    b.our_text = "127.0.0.1:40040";
    ASSERT_TRUE(a.start(red_offer(a.peer_media, 40040)));
    ASSERT_TRUE(b.start(red_offer(b.peer_media, 40030)));
    TextCollector collector;
    collector.attach(b.config);

    std::string paste;
    for (int i = 0; paste.size() < 3900; ++i) paste += "line " + std::to_string(i) + " of a long paste ";
    paste.resize(3900);
    ASSERT_EQ(kelvor_media_send_text(a.media, paste.data(), paste.size()), 0u) << last_error();
    std::vector<std::uint16_t> sequences;
    std::size_t largest = 0;
    for (int i = 0; i < 300; ++i) {
        a.now += 50;
        b.now = a.now;
        Packet p;
        ASSERT_EQ(kelvor_media_poll_text(a.media, a.now, &p.p), 0u) << last_error();
        if (p.p.len != 0) {
            largest = std::max(largest, p.p.len);
            sequences.push_back(static_cast<std::uint16_t>((p.data[2] << 8) | p.data[3]));
            std::uint32_t accepted = 0;
            ASSERT_EQ(kelvor_media_receive_text(b.media, p.data.data(), p.p.len, a.our_text.data(),
                                                a.our_text.size(), b.now, &accepted),
                      0u)
                << last_error();
        }
        poll(b.stack->handle, b.now);
    }
    EXPECT_LE(largest, 1500u);
    ASSERT_FALSE(sequences.empty());
    for (std::size_t i = 1; i < sequences.size(); ++i) {
        EXPECT_EQ(static_cast<std::uint16_t>(sequences[i] - sequences[i - 1]), 1u) << "after packet " << i;
    }
    std::string text = collector.got.text;
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    EXPECT_EQ(text.size(), paste.size());
    EXPECT_EQ(text, paste);
    EXPECT_EQ(collector.got.missing, 0u);
}

}  // namespace
}  // namespace realtime_text
}  // namespace kelvor::ffi::test
