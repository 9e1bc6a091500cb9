/*
 * Exercises the record layer and the handling of handshake fragments below the messages. Records
 * are encoded, parsed, sealed and opened; a message is cut into fragments, gathered again in a
 * `Reassembler`, and added to a `Transcript` once whole. Tables cover the refusals, often with a
 * pair of values on either side of a limit. Within the reassembly tests each offer changes what
 * the next one meets, so their statements must stay in order. Output buffers often start with a
 * marker byte, which shows that a refused call wrote nothing.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "kelvor-dtls/record.hpp"

namespace kelvor::dtls {
namespace {

// The length is written as given and no body is added, so a test can announce more or fewer bytes
// than it supplies.
Bytes header(std::uint8_t type, std::uint16_t epoch, std::uint64_t seq, std::uint16_t length) {
    Bytes b;
    EXPECT_TRUE((RecordHeader{type, 254, 253, epoch, seq, length}.encode(b)));
    return b;
}

TEST(DtlsRecords, ParseErrorTable) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<DtlsError> error;
    };
    Bytes full = header(22, 0, 5, 3);
    full.insert(full.end(), {1, 2, 3});
    // All 18433 announced bytes are present, so the error can only come from the limit, not from
    // missing data. The next case shows that 18432, which is 16384 plus 2048, is still allowed.
    Bytes too_long = header(22, 0, 0, 18433);
    too_long.resize(too_long.size() + 18433);
    Bytes at_limit = header(23, 1, 0, 18432);
    at_limit.resize(at_limit.size() + 18432);
    Bytes short_body = header(22, 0, 0, 10);
    short_body.resize(short_body.size() + 9);
    // A record header is 13 bytes, so twelve is the longest input that cannot hold one.
    const Case cases[] = {
        {"empty", {}, DtlsError::Truncated},
        {"twelve bytes", Bytes(12, 0), DtlsError::Truncated},
        {"whole", full, std::nullopt},
        {"announces 18433", too_long, DtlsError::TooLong},
        {"announces 18432", at_limit, std::nullopt},
        {"fewer bytes than announced", short_body, DtlsError::Truncated},
    };
    for (const auto& c : cases) {
        auto r = Record::parse(c.bytes);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name;
            // The second half of the result is the rest of the datagram, empty here because each
            // accepted case is exactly one record.
            EXPECT_TRUE(r->second.empty());
        }
    }
    auto r = Record::parse(full);
    EXPECT_EQ(r->first.header.sequence_number, 5u);
    EXPECT_EQ(r->first.fragment.size(), 3u);
}

TEST(DtlsRecords, DatagramWalkStopsAtTheFirstMalformedRecord) {
    Bytes d = header(22, 0, 1, 1);
    d.push_back(9);
    Bytes second = header(21, 0, 2, 2);
    second.insert(second.end(), {1, 0});
    d.insert(d.end(), second.begin(), second.end());
    d.insert(d.end(), {22, 254, 253});  // a broken third
    Records rs(d);
    // Three bytes cannot hold a header, and where the next record would start is then unknown. The
    // walk reports that error once and ends, which also keeps this loop finite.
    int good = 0, bad = 0;
    while (auto r = rs.next()) (*r ? good : bad)++;
    EXPECT_EQ(good, 2);
    EXPECT_EQ(bad, 1);
}

TEST(DtlsRecords, EncodeRefusals) {
    Bytes out{0xAA};
    // An empty handshake record is refused, while the next line shows that empty application data
    // is allowed.
    EXPECT_EQ(encode_plaintext(22, 254, 253, 0, 0, {}, out).error(), DtlsError::BadLength);
    EXPECT_TRUE(encode_plaintext(23, 254, 253, 0, 0, {}, out));
    // One byte over the plaintext limit of 16384.
    Bytes big(16385);
    EXPECT_EQ(encode_plaintext(23, 254, 253, 0, 0, big, out).error(), DtlsError::TooLong);
    const std::array<std::uint8_t, 1> one{1};
    EXPECT_EQ(encode_plaintext(22, 254, 253, 0, kMaxSequence + 1, one, out).error(), DtlsError::SequenceExhausted);
    EXPECT_EQ(out.size(), 1u + 13u);  // only the empty application data record was added
}

TEST(DtlsGcm, SealOpenAndTheAuthenticationEdges) {
    const std::array<std::uint8_t, 16> key{1, 2, 3};
    const std::array<std::uint8_t, 4> iv{9, 8, 7, 6};
    // Writer and reader are separate objects with the same key and IV, so opening depends on
    // nothing remembered from sealing.
    GcmProtection w(key, iv), r(key, iv);
    const std::array<std::uint8_t, 5> msg{'h', 'e', 'l', 'l', 'o'};
    Bytes rec;
    ASSERT_TRUE(w.seal(22, 254, 253, 1, 77, msg, rec));
    // 13 header bytes, 5 of text and 24 of overhead: an 8-byte explicit nonce and a 16-byte tag.
    ASSERT_EQ(rec.size(), 13u + 5 + 24);
    auto parsed = Record::parse(rec);
    // Plaintext is appended after what the buffer already holds, so the comparison below skips the
    // marker byte.
    Bytes out{0x55};
    ASSERT_TRUE(r.open(parsed->first, out));
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), Bytes(msg.begin(), msg.end()));

    // The header is authenticated: another sequence number does not open.
    Bytes moved = rec;
    // The sequence number takes bytes 5 to 10 of the header, so this flips its lowest bit and
    // turns 77 into 76.
    moved[10] ^= 1;
    out.assign(1, 0x55);
    EXPECT_EQ(r.open(Record::parse(moved)->first, out).error(), DtlsError::RecordAuthentication);
    // A failed open must not leave unauthenticated plaintext in the buffer.
    EXPECT_EQ(out.size(), 1u);

    // 24 bytes: an empty plaintext; 23 bytes: refused.
    Bytes empty;
    ASSERT_TRUE(w.seal(23, 254, 253, 1, 78, {}, empty));
    out.clear();
    EXPECT_TRUE(r.open(Record::parse(empty)->first, out));
    EXPECT_TRUE(out.empty());
    Record short_rec = Record::parse(empty)->first;
    // The fragment is a view, so shortening it leaves the header and the record's bytes alone. At
    // 23 bytes it cannot hold the nonce and the tag.
    short_rec.fragment = short_rec.fragment.first(23);
    EXPECT_EQ(r.open(short_rec, out).error(), DtlsError::RecordAuthentication);
    Bytes nothing;
    // Sealing follows the same rule as plaintext records: no empty handshake record.
    EXPECT_EQ(w.seal(22, 254, 253, 1, 79, {}, nothing).error(), DtlsError::BadLength);
}

TEST(DtlsAlerts, ParseTable) {
    struct Case {
        Bytes bytes;
        std::optional<DtlsError> error;
    };
    // An alert is exactly two bytes, and its level must be 1 or 2. Levels 0 and 3 are refused,
    // while description 0 is accepted.
    const Case cases[] = {
        {{}, DtlsError::Truncated},     {{2}, DtlsError::Truncated},       {{2, 40, 0}, DtlsError::TrailingBytes},
        {{3, 40}, DtlsError::BadValue}, {{0, 0}, DtlsError::BadValue},     {{1, 0}, std::nullopt},
        {{2, 42}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = Alert::parse(c.bytes);
        if (c.error) EXPECT_EQ(a.error(), *c.error);
        else EXPECT_TRUE(a);
    }
}

Bytes fragment_bytes(std::uint8_t type, std::uint32_t length, std::uint16_t seq, std::uint32_t off,
                     std::uint32_t flen, std::size_t body) {
    // The announced fragment length and the number of body bytes are set separately, so a case can
    // claim 10 bytes and carry 9.
    Bytes b;
    FragmentHeader{type, length, seq, off, flen}.write(b);
    b.resize(b.size() + body, 0x42);
    return b;
}

TEST(DtlsFragments, ParseErrorTable) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<DtlsError> error;
    };
    // A fragment must lie inside its message: offset 5 plus 6 is 11, past a length of 10. An empty
    // fragment is accepted only where the message itself is empty, since elsewhere it would bring
    // nothing.
    const Case cases[] = {
        {"eleven bytes", Bytes(11, 0), DtlsError::Truncated},
        {"offset plus length past the message", fragment_bytes(1, 10, 0, 5, 6, 6), DtlsError::BadValue},
        {"empty fragment of a non-empty message", fragment_bytes(1, 10, 0, 0, 0, 0), DtlsError::BadValue},
        {"fewer bytes than the fragment length", fragment_bytes(1, 10, 0, 0, 10, 9), DtlsError::Truncated},
        {"empty message", fragment_bytes(14, 0, 0, 0, 0, 0), std::nullopt},
        {"middle piece", fragment_bytes(11, 10, 3, 4, 3, 3), std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = Fragment::parse(c.bytes);
        if (c.error) {
            ASSERT_FALSE(f) << c.name;
            EXPECT_EQ(f.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(f) << c.name;
        }
    }
}

TEST(DtlsFragments, EncodeErrorTable) {
    const std::array<std::uint8_t, 4> four{1, 2, 3, 4};
    struct Case {
        Fragment f;
        std::optional<DtlsError> error;
    };
    // Lengths must fit 24 bits. In the third case the offset plus 4 would wrap to 3 in 32-bit
    // arithmetic and seem to lie inside the message, so the range check must not overflow. The
    // last case ends exactly at the message's length, 2 + 4 = 6, and is valid.
    const Case cases[] = {
        {{1, 1u << 24, 0, 0, 4, four}, DtlsError::TooLong},
        {{1, 6, 0, 4, 4, four}, DtlsError::BadValue},
        {{1, 0xFFFFFF, 0, 0xFFFFFFFF, 4, four}, DtlsError::BadValue},
        {{1, 6, 0, 0, 0, {}}, DtlsError::BadValue},
        {{1, 6, 0, 0, 3, four}, DtlsError::BadLength},
        {{1, 6, 0, 2, 4, four}, std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes out;
        auto s = c.f.encode(out);
        if (c.error) {
            EXPECT_EQ(s.error(), *c.error);
            EXPECT_TRUE(out.empty());
        } else {
            EXPECT_TRUE(s);
        }
    }
}

TEST(DtlsFragments, CuttingAMessage) {
    Bytes body(3000);
    std::iota(body.begin(), body.end(), 0);
    // The size given includes the 12-byte fragment header, so each piece carries at most 1187 - 12
    // = 1175 bytes, and 3000 splits into 1175, 1175 and 650.
    auto frags = fragment_message(11, 4, body, 1187);
    ASSERT_TRUE(frags);
    ASSERT_EQ(frags->size(), 3u);
    const std::uint32_t offsets[] = {0, 1175, 2350}, lengths[] = {1175, 1175, 650};
    for (std::size_t i = 0; i < 3; ++i) {
        auto f = Fragment::parse((*frags)[i]);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->first.fragment_offset, offsets[i]);
        EXPECT_EQ(f->first.fragment_length, lengths[i]);
        EXPECT_EQ(f->first.length, 3000u);
        EXPECT_EQ(f->first.message_seq, 4);
    }
    // An empty message still needs one fragment, a bare header, or the far end would not learn of
    // it.
    auto empty = fragment_message(14, 0, {}, 100);
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ((*empty)[0].size(), 12u);
    // A size of 12 leaves no room for body bytes, so cutting could make no progress.
    EXPECT_EQ(fragment_message(14, 0, body, 12).error(), DtlsError::MtuTooSmall);
}

// The fragment borrows its bytes from `body`, which must outlive it, and takes the message length
// from the size of `body`.
Fragment piece(View body, std::uint16_t seq, std::uint32_t off, std::uint32_t n, std::uint8_t type = 11) {
    return Fragment{type, static_cast<std::uint32_t>(body.size()), seq, off, n, body.subspan(off, n)};
}

TEST(DtlsReassembly, TouchingRangesCompleteAndConflictsReplace) {
    Bytes body(200);
    std::iota(body.begin(), body.end(), 0);
    Reassembler r(ReassemblyLimits{});
    EXPECT_EQ(*r.offer(piece(body, 0, 0, 100)), Reassembler::Offer::Stored);
    EXPECT_FALSE(r.next_message());
    EXPECT_EQ(*r.offer(piece(body, 0, 100, 100)), Reassembler::Offer::Stored);
    auto m = r.next_message();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, body);
    // Message 0 has been handed out, so a late repeat of one of its pieces is recognised as old
    // and not stored again.
    EXPECT_EQ(*r.offer(piece(body, 0, 0, 10)), Reassembler::Offer::Old);

    Reassembler q(ReassemblyLimits{});
    ASSERT_TRUE(q.offer(piece(body, 0, 0, 100)));
    Bytes other = body;
    // Byte 60 lies where [0, 100) and [50, 150) overlap, so the two pieces disagree. The new one
    // replaces all that was held, so a message is not assembled from conflicting versions.
    other[60] ^= 0xFF;
    EXPECT_EQ(*q.offer(piece(other, 0, 50, 100)), Reassembler::Offer::Replaced);
    // Only [50, 150) is held now: [0, 50) and [150, 200) complete it with the new bytes.
    ASSERT_TRUE(q.offer(piece(other, 0, 0, 50)));
    ASSERT_TRUE(q.offer(piece(other, 0, 150, 50)));
    auto n = q.next_message();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->body, other);
}

TEST(DtlsReassembly, RefusalTable) {
    Bytes body(100, 7);
    ReassemblyLimits limits;
    limits.max_ranges = 2;
    // The second argument is the next message number expected, so 10 to 17 are within reach and 18
    // is too far ahead.
    Reassembler r(limits, 10);
    EXPECT_EQ(r.offer(piece(body, 18, 0, 10)).error(), DtlsError::BadValue);  // next + 8
    EXPECT_TRUE(r.offer(piece(body, 17, 0, 10)));                             // next + 7
    // The fragment claims 11 bytes but carries 10. The check matters because the range recorded
    // must match the bytes copied.
    Fragment lying = piece(body, 10, 0, 10);
    lying.fragment_length = 11;
    EXPECT_EQ(r.offer(lying).error(), DtlsError::BadValue);
    // This is about the message's total length, one over 16384; the fragment itself is only 10
    // bytes.
    Bytes huge(16385);
    EXPECT_EQ(r.offer(piece(huge, 10, 0, 10)).error(), DtlsError::TooLong);
    ASSERT_TRUE(r.offer(piece(body, 10, 0, 10)));
    // Bytes [0, 10) and [20, 30) are now held with a gap between them, which uses up the limit of
    // two ranges.
    ASSERT_TRUE(r.offer(piece(body, 10, 20, 10)));
    EXPECT_EQ(r.offer(piece(body, 10, 40, 10)).error(), DtlsError::TooLong);  // a third range
    // Filling [10, 20) is allowed at the limit because the pieces merge into one range, [0, 30).
    ASSERT_TRUE(r.offer(piece(body, 10, 10, 10)));                             // joins the two
}

TEST(DtlsReassembly, BudgetDropsTheMessagesFurthestAheadFirst) {
    ReassemblyLimits limits;  // 32768 bytes buffered
    Reassembler r(limits, 0);
    Bytes b12k(12000, 1), b10k(10000, 2), b16k(16000, 3);
    // The budget counts a message's full length as soon as its first piece arrives: 100 bytes are
    // offered here, but 12000 are charged.
    ASSERT_TRUE(r.offer(piece(b12k, 2, 0, 100)));
    ASSERT_TRUE(r.offer(piece(b10k, 3, 0, 100)));
    ASSERT_TRUE(r.offer(piece(b12k, 1, 0, 100)));
    // 12000 + 10000 + 12000 is past the budget: message 3, the furthest ahead, was dropped.
    EXPECT_EQ(r.partials(), 2u);
    EXPECT_EQ(r.buffered(), 24000u);
    // Message 0 of 16000 bytes needs room: message 2 goes, message 1 (nearer) stays.
    ASSERT_TRUE(r.offer(piece(b16k, 0, 0, 100)));
    EXPECT_EQ(r.partials(), 2u);  // 0 and 1; 2 was dropped
    EXPECT_EQ(r.buffered(), 28000u);
    // A message that could not fit even with everything ahead dropped is refused.
    Reassembler s(limits, 0);
    Bytes b16384(16384, 4);
    ASSERT_TRUE(s.offer(piece(b16384, 0, 0, 100)));
    ASSERT_TRUE(s.offer(piece(b16384, 1, 0, 100)));
    // Two messages of 16384 fill the budget exactly. Both come before message 2, so there is
    // nothing further ahead to drop, and the refusal leaves them in place.
    EXPECT_EQ(s.offer(piece(b10k, 2, 0, 100)).error(), DtlsError::TooLong);
    EXPECT_EQ(s.partials(), 2u);
}

TEST(DtlsTranscript, FragmentedMessageHashesLikeTheWholeOne) {
    Bytes body(1000);
    std::iota(body.begin(), body.end(), 3);
    Transcript whole;
    ASSERT_TRUE(whole.add(11, 2, body));
    // 12 header bytes plus 200 of body per piece cuts 1000 bytes into five.
    auto frags = fragment_message(11, 2, body, 12 + 200);
    ASSERT_EQ(frags->size(), 5u);
    Reassembler r(ReassemblyLimits{}, 2);
    // Delivered out of order, one twice.
    for (std::size_t i : {4u, 1u, 0u, 1u, 3u, 2u}) ASSERT_TRUE(r.offer(Fragment::parse((*frags)[i])->first));
    auto m = r.next_message();
    ASSERT_TRUE(m);
    Transcript pieced;
    // The transcript receives type, number and the whole body, with nothing about how the message
    // was cut, so both ends can hash alike whatever fragment sizes were used.
    ASSERT_TRUE(pieced.add(m->msg_type, m->message_seq, m->body));
    EXPECT_EQ(pieced.hash(), whole.hash());
    // Reading the hash does not end it.
    ASSERT_TRUE(whole.add(14, 3, {}));
    EXPECT_NE(pieced.hash(), whole.hash());
}

TEST(DtlsWire, HelpersLeaveTheOutputAloneOnFailure) {
    Bytes out{1};
    EXPECT_EQ(wire::put_u24(out, 1u << 24).error(), DtlsError::TooLong);
    const Bytes five(5, 0);
    // The numbers after the data are the least and greatest lengths allowed, and five bytes fall
    // short of six.
    EXPECT_EQ(wire::put_vec8(out, five, 6, 10).error(), DtlsError::BadLength);
    EXPECT_EQ(wire::put_vec16(out, five, 6).error(), DtlsError::BadLength);
    EXPECT_EQ(wire::elements(five).error(), DtlsError::BadLength);
    // All the refused writes above used the same buffer, so this one check covers them.
    EXPECT_EQ(out, Bytes{1});
    // Inputs of different length compare as unequal, even though the shorter one matches the start
    // of the longer.
    EXPECT_FALSE(ct::equal(five, Bytes(4, 0)));
}

}  // namespace
}  // namespace kelvor::dtls
