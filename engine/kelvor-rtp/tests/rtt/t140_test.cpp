/*
 * Drives the T.140 text sender and receiver with clock values passed in by hand, so pacing and gap
 * waits are checked without sleeping. Text pushed into a sender leaves through poll as packets,
 * which are written to bytes, parsed again as RTP and given to a receiver, whose queued events are
 * folded into one string for comparison. Leaving packets out between the two halves simulates
 * loss. Receiver cases that need exact sequence numbers or broken payloads build their packets
 * directly instead.
 */
#include "kelvor-rtp/rtt/t140.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvor::rtp::text {
namespace {

Duration ms(std::uint64_t v) { return Duration::from_millis(v); }

TextConfig red_config() {
    TextConfig c;
    c.t140_payload_type = 100;
    c.red_payload_type = 101;
    c.cps = 30;
    return c;
}

// Everything the receiver delivers, as text; a loss mark shows as "?", a new line as "|".
std::string collect(TextReceiver& r) {
    std::string out;
    while (auto e = r.next_event()) {
        switch (e->kind) {
            // The cast keeps one byte of the code point, so inputs must stay ASCII; they must also
            // avoid the mark symbols below, or text and marks would look alike.
            case TextEvent::Kind::Char: out += static_cast<char>(e->character); break;
            case TextEvent::Kind::Lost: out += '?'; break;
            case TextEvent::Kind::NewLine: out += '|'; break;
            case TextEvent::Kind::Erase: out += '<'; break;
            case TextEvent::Kind::Bell: out += '!'; break;
        }
    }
    return out;
}

struct Wire {
    std::vector<std::uint8_t> bytes;
    wire::RtpPacket packet() const { return *wire::RtpPacket::parse(bytes); }
};

// Writes into a full-size buffer, then trims it to the length reported. The result is dereferenced
// unchecked, so the packet must fit 1500 bytes.
Wire on_wire(const TextPacket& p) {
    Wire w;
    w.bytes.resize(1500);
    w.bytes.resize(*p.to_datagram(w.bytes));
    return w;
}

TEST(TextSender, LineEndsFoldAcrossPushesAndFirstPacketCarriesMarkAndMarker) {
    TextConfig c;
    c.t140_payload_type = 98;
    auto s = TextSender::create(c, 7, 100, 5000);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->push("a\r"));
    ASSERT_TRUE(s->push("\nb"));
    // Three, not four: the carriage return and the line feed from separate pushes count as one
    // line separator (E2 80 A8 in the payload). The leading byte order mark is not counted as
    // pending.
    EXPECT_EQ(s->pending(), 3u);
    auto p = s->poll(ms(0));
    ASSERT_TRUE(p);
    const std::vector<std::uint8_t> want{0xEF, 0xBB, 0xBF, 'a', 0xE2, 0x80, 0xA8, 'b'};
    EXPECT_EQ(p->payload, want);
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->sequence, 100);
    EXPECT_EQ(p->timestamp, 5000u);
    ASSERT_TRUE(s->push("c"));
    // The last send was at 0 ms, so 299 is one millisecond short of the default buffer time.
    EXPECT_FALSE(s->poll(ms(299)));
    auto q = s->poll(ms(300));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->marker);
    ASSERT_TRUE(s->push("d"));
    auto r = s->poll(ms(900));  // 600 ms after the last send: a new burst
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->marker);
}

TEST(TextSender, CpsPacesABurstAndAFullQueueRefusesWhole) {
    TextConfig c;
    c.t140_payload_type = 98;
    c.cps = 30;
    // Without the byte order mark, and with one-byte characters, the payload size equals the
    // character count.
    c.bom_first = false;
    c.max_pending = 40;
    auto s = TextSender::create(c, 1, 0, 0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->push(std::string(40, 'x')));
    // All 40 places are taken, so one more character finds room for none.
    EXPECT_EQ(s->push("y").error(), (PushRefused{1, 0}));
    // 30 characters a second over a 300 ms interval allows 9 per packet, leaving 31 queued, then
    // 22.
    EXPECT_EQ(s->poll(ms(0))->payload.size(), 9u);
    EXPECT_EQ(s->poll(ms(300))->payload.size(), 9u);
}

TEST(TextSender, ConfigurationsRefused) {
    using K = TextConfigError::Kind;
    struct Case {
        TextConfig config;
        K kind;
    };
    // Each configuration starts from the valid one and breaks a single field, so the error kind
    // can only come from that field.
    TextConfig pt = red_config();
    pt.t140_payload_type = 128;
    TextConfig same = red_config();
    same.red_payload_type = 100;
    TextConfig short_time = red_config();
    short_time.buffer_time = ms(99);
    // 55 × 300 is 16,500, above the 16,383 that 14 bits hold; 54 generations would give 16,200.
    TextConfig old = red_config();
    old.generations = 55;  // 55 × 300 ms passes the 14-bit offset
    TextConfig zero = red_config();
    zero.cps = 0;
    for (const auto& c : {Case{pt, K::PayloadTypeOutOfRange}, Case{same, K::SamePayloadType},
                          Case{short_time, K::BufferTimeTooShort}, Case{old, K::RedundancyTooOld},
                          Case{zero, K::ZeroCps}}) {
        auto s = TextSender::create(c.config, 0, 0, 0);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, c.kind);
    }
}

// The sender's packets for "hi" then "there" then the RED tail, delivered to a
// receiver with some of them dropped.
TEST(TextReceiver, RedRecoveryTable) {
    struct Case {
        std::vector<int> dropped;  // indexes of packets lost on the way
        std::string at_once;       // delivered as packets arrive
        std::string after_wait;    // delivered once the gap wait ran out
    };
    // Packets 0 to 3 introduce "hi", "t", "h" and "ere"; the tail repeats them. With 1 to 3 lost,
    // packet 4 still carries copies of "h" and "ere", but "t" was last repeated in packet 3, hence
    // a single mark before "here".
    const std::vector<Case> cases{
        {{}, "hithere", ""},
        {{1}, "hithere", ""},       // one loss: redundancy fills it
        {{1, 2}, "hithere", ""},    // two losses: the second generation fills it
        {{1, 2, 3}, "hi", "?here"},  // three in a row with two generations: one mark after the wait
    };
    for (const auto& c : cases) {
        auto s = TextSender::create(red_config(), 9, 10, 0);
        ASSERT_TRUE(s);
        std::vector<TextPacket> packets;
        ASSERT_TRUE(s->push("hi"));
        Duration now{};
        // Passes run 300 ms apart, one buffer time, so each poll may send. The ones after the last
        // push let the redundant tail out.
        for (int i = 0; i < 8; ++i, now = Instant{now.seconds, now.nanos}.plus(ms(300)).since(Instant{})) {
            if (i == 1) {
                ASSERT_TRUE(s->push("t"));
            }
            if (i == 2) {
                ASSERT_TRUE(s->push("h"));
            }
            if (i == 3) {
                ASSERT_TRUE(s->push("ere"));
            }
            if (auto p = s->poll(now)) packets.push_back(*p);
        }
        TextReceiver r(100, 101);
        std::string got;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (std::find(c.dropped.begin(), c.dropped.end(), static_cast<int>(i)) != c.dropped.end()) continue;
            const Wire w = on_wire(packets[i]);
            // Everything arrives at 3000 ms whatever its send time, so any gap wait starts there
            // and ends at 4000.
            EXPECT_NE(r.receive(w.packet(), ms(3000)), TextReceived::Malformed);
        }
        got = collect(r);
        // While a gap is open poll returns a value; with nothing missing it returns none. The text
        // before the gap was collected above, so only what the wait releases remains for the
        // second check.
        EXPECT_EQ(r.poll(ms(3999)).has_value(), !c.after_wait.empty());
        r.poll(ms(4000));
        EXPECT_EQ(got, c.at_once) << "dropped " << c.dropped.size();
        EXPECT_EQ(collect(r), c.after_wait) << "dropped " << c.dropped.size();
    }
}

// A paste far larger than a packet, with a peer that allows any rate: every packet fits
// the 1500-byte datagram its redundant copies share with the new text (a packet of 1023
// new bytes and two copies of as many made 3,090 bytes, which the session could not
// write and dropped, text and all), and the receiver reads the whole paste back in order,
// also when all but one packet in `kept_one_in` are lost: each packet keeps every copy its
// generations promise.
TEST(TextSender, EveryPacketOfALongPasteFitsADatagramAndTheTextArrivesWhole) {
    // The loss cases keep one packet in generations + 1, the sparsest rate that still covers
    // everything: with 2 generations, packet 3 brings copies of 1 and 2.
    struct Case {
        const char* name;
        std::optional<std::uint32_t> cps;
        std::uint8_t generations;
        int kept_one_in;
    };
    const Case cases[] = {
        {"no rate limit, 2 generations", std::nullopt, 2, 1},
        {"a high rate limit, 2 generations", 100000, 2, 1},
        {"no rate limit, 2 generations, two packets in three lost", std::nullopt, 2, 3},
        {"no rate limit, 1 generation, every second packet lost", std::nullopt, 1, 2},
        {"no rate limit, 5 generations, five packets in six lost", std::nullopt, 5, 6},
    };
    std::string paste;
    // The running number makes each stretch of text distinct, so a missing, repeated or swapped
    // piece changes the comparison.
    for (int i = 0; paste.size() < 3900; ++i) paste += "line " + std::to_string(i) + " of a long paste ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextConfig config = red_config();
        config.cps = c.cps;
        config.generations = c.generations;
        auto s = TextSender::create(config, 9, 10, 0);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->push(paste));
        TextReceiver r(100, 101);
        std::string got;
        Duration now{};
        int sent = 0;
        // Continues after the queue empties while next_poll reports more to send, because the last
        // new text may sit in a dropped packet and survive only in the tail. The bound of 200 ends
        // the loop if the sender never finishes.
        for (int i = 0; i < 200 && (s->pending() > 0 || s->next_poll()); ++i) {
            if (auto p = s->poll(now)) {
                std::vector<std::uint8_t> datagram(max_text_datagram);
                const auto length = p->to_datagram(datagram);
                ASSERT_TRUE(length) << "packet " << sent << " of " << p->payload.size() << " payload bytes";
                datagram.resize(*length);
                if (sent % c.kept_one_in == 0) {
                    const auto packet = wire::RtpPacket::parse(datagram);
                    ASSERT_TRUE(packet);
                    EXPECT_NE(r.receive(*packet, now), TextReceived::Malformed);
                }
                ++sent;
            }
            // Drained on each pass because the receiver's event queue is bounded, and an overflow
            // would replace text with a loss mark.
            got += collect(r);
            now = Instant{now.seconds, now.nanos}.plus(ms(300)).since(Instant{});
        }
        EXPECT_EQ(s->pending(), 0u);
        EXPECT_EQ(got, paste) << sent << " packets";
    }
}

// Builds a plain, non-redundant packet. The caller supplies the storage so that the bytes outlast
// the returned packet; use a separate vector for each packet still in use.
wire::RtpPacket t140_packet(std::vector<std::uint8_t>& storage, std::uint16_t sequence, std::string_view text) {
    wire::PacketBuilder b;
    b.payload = {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    b.payload_type = 100;
    b.sequence = sequence;
    storage.resize(1500);
    storage.resize(*b.write(storage));
    return *wire::RtpPacket::parse(storage);
}

TEST(TextReceiver, SequenceJumpOfTwoThousandGivesOneLossMarkAndResynchronises) {
    TextReceiver r(100, std::nullopt);
    std::vector<std::uint8_t> a, b, c;
    r.receive(t140_packet(a, 500, "x"), ms(0));
    r.receive(t140_packet(b, 2500, "y"), ms(10));
    r.receive(t140_packet(c, 2501, "z"), ms(20));
    // The mark appears although poll was never called and only 20 ms passed: a jump this large is
    // not waited out, and the 1,999 missing numbers give one mark.
    EXPECT_EQ(collect(r), "x?yz");
    EXPECT_EQ(r.buffered(), 0u);
}

TEST(TextReceiver, ControlSequencesAndControlCharactersAreStripped) {
    TextReceiver r(100, std::nullopt);
    std::vector<std::uint8_t> a;
    // The escape sequences vanish whole, parameters included, as do 0x01, 0x7F and the byte order
    // mark. CR LF gives one new line, then bell and backspace become events of their own.
    const std::string text = "\x1b[31mred\x1b[0m\x01\x7f\xef\xbb\xbf\r\n\x07\x08";
    r.receive(t140_packet(a, 1, text), ms(0));
    EXPECT_EQ(collect(r), "red|!<");
}

TEST(TextReceiver, TruncatedRedHeaderIsMalformedAndChangesNothing) {
    TextReceiver r(100, 101);
    std::vector<std::uint8_t> storage(1500);
    // The high bit announces a redundant block, whose header takes four bytes, but only three are
    // present.
    const std::uint8_t payload[] = {0x80 | 100, 0x00, 0x00};
    wire::PacketBuilder b;
    b.payload = payload;
    b.payload_type = 101;
    storage.resize(*b.write(storage));
    EXPECT_EQ(r.receive(*wire::RtpPacket::parse(storage), ms(0)), TextReceived::Malformed);
    std::vector<std::uint8_t> x;
    r.receive(t140_packet(x, 7, "k"), ms(0));
    // The text comes out at once with no mark, so the refused packet left no gap behind.
    EXPECT_EQ(collect(r), "k");
}

TEST(TextReceiver, FloodOfEventsBecomesOneLossMark) {
    // The final argument caps queued events at 8: of 16 characters the first 8 are kept and the
    // rest collapse into one mark.
    TextReceiver r(100, std::nullopt, ms(1000), 64, 8);
    std::vector<std::uint8_t> a;
    r.receive(t140_packet(a, 1, "abcdefghijklmnop"), ms(0));
    EXPECT_EQ(collect(r), "abcdefgh?");
}

TEST(TextFormat, CpsAndRedParameters) {
    // The name matches in either case and with spaces around the equals sign, and the zero entry
    // does not become the result.
    EXPECT_EQ(parse_cps("cps=0; CPS = 20"), 20u);
    EXPECT_EQ(parse_cps("foo=1"), std::nullopt);
    // Three entries mean the primary plus two redundant generations. A foreign payload type or an
    // empty entry rejects the whole list.
    EXPECT_EQ(parse_red_fmtp("100/100/100", 100), 2);
    EXPECT_EQ(parse_red_fmtp("100/101", 100), std::nullopt);
    EXPECT_EQ(parse_red_fmtp("100//100", 100), std::nullopt);
}

}  // namespace
}  // namespace kelvor::rtp::text
