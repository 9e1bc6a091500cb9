// The event decoder over records made by hand: every kind reaches its one payload, numbers
// without a case stay raw, texts come out as UTF-8 whatever bytes went in, and no length a
// record states makes the decoder read past what is there.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "binding/events/event_decoder.hpp"
#include "binding/events/event_records.hpp"

namespace {

// A zeroed engine record that a test fills by hand and then decodes. Whatever the test leaves
// alone stays zero, so a value missing from the decoded event comes from a field that was never
// set.
struct Record {
    kelvor_event_t r{};
    explicit Record(std::uint32_t kind) {
        // The decoder reads no further than this size, so a smaller one would make the payload
        // fields a test sets read as zero.
        r.size = sizeof r;
        r.kind = kind;
        // An arbitrary stack handle. The test over all kinds expects exactly 7 back, so the two
        // change together.
        r.stack = 7;
    }
    // The event holds copies, not pointers into the record, which is what lets a test decode a
    // temporary Record and keep the result.
    KelvorEvent decode() const { return KelvorEventDecoder::decode(&r); }
    // Gives typed access to payloads described by a KelvorRecords type. The reference aliases the
    // payload bytes, so what is written through it is what decode() reads.
    template <class Arm>
    Arm& arm() {
        // An arm larger than the payload would write past the record, so such a type fails to
        // compile.
        static_assert(sizeof(Arm) <= sizeof r.payload);
        return *reinterpret_cast<Arm*>(r.payload.bytes);
    }
};

// Memory whose end is followed by a page nothing may touch: reading a byte past `size`
// bytes from `at()` ends the test with a fault.
class Guarded {
public:
    // Rounds the size up to whole pages and adds one page for the guard. With 4096-byte pages, 328
    // bytes need one page, so two are mapped and span_ is 8192.
    explicit Guarded(std::size_t size) : size_(size) {
        // Protection works on whole pages, and their size depends on the machine, so it is asked
        // for at run time.
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        span_ = ((size + page_ - 1) / page_ + 1) * page_;
        base_ = static_cast<std::uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Takes all access away from the last page alone; the pages before it stay readable and
        // writable.
        mprotect(base_ + span_ - page_, page_, PROT_NONE);
    }
    ~Guarded() { munmap(base_, span_); }
    // Places the data against the guard page, not at the start of the mapping. For 328 bytes in a
    // span of 8192 this is base_ + 3768, so the byte after the last one is at 4096, the first
    // protected one.
    std::uint8_t* at() { return base_ + span_ - page_ - size_; }

private:
    std::size_t size_;
    std::size_t page_;
    // Length of the whole mapping with the guard page counted in, as munmap needs it.
    std::size_t span_;
    std::uint8_t* base_;
};

// Which payload an event carries, by field name; "" for none, "+" joins several.
std::string payloads_of(const KelvorEvent& e) {
    std::string out;
    // Appends the name of a payload that is present. An event with two payloads would give
    // something like "call+media", which matches no row of the kinds table, so a stray second
    // payload can't go unseen.
    auto note = [&](bool present, const char* name) {
        if (!present) return;
        if (!out.empty()) out += "+";
        out += name;
    };
    // Each payload needs a line in this list. One left out would be reported as absent even when
    // the event carries it. The names must be spelled as in the kinds table.
    note(e.callData.has_value(), "call");
    note(e.mediaData.has_value(), "media");
    note(e.registrationData.has_value(), "registration");
    note(e.announceData.has_value(), "announce");
    note(e.natData.has_value(), "nat");
    note(e.relayData.has_value(), "relay");
    note(e.referralData.has_value(), "referral");
    note(e.transferData.has_value(), "transfer");
    note(e.turnStreamData.has_value(), "turnStream");
    note(e.audioData.has_value(), "audio");
    note(e.stunServerData.has_value(), "stunServer");
    note(e.verificationData.has_value(), "verification");
    note(e.progressData.has_value(), "progress");
    note(e.transportFailedData.has_value(), "transportFailed");
    note(e.transportWantedData.has_value(), "transportWanted");
    note(e.conferenceData.has_value(), "conference");
    note(e.textData.has_value(), "text");
    note(e.presenceData.has_value(), "presence");
    note(e.localConferenceData.has_value(), "localConference");
    note(e.subscriptionData.has_value(), "subscription");
    note(e.recoveryData.has_value(), "recovery");
    note(e.resolveData.has_value(), "resolve");
    note(e.locateData.has_value(), "locate");
    note(e.messageData.has_value(), "message");
    note(e.challengeData.has_value(), "challenge");
    note(e.tokenData.has_value(), "token");
    note(e.networkTestData.has_value(), "networkTest");
    return out;
}

// One expected kind: its number, the text kindName must hold, and the payload in the form
// payloads_of returns, with "" for an event that carries none.
struct KindRow {
    std::uint32_t raw;
    const char* name;
    const char* payload;
};

// The numbers run from 1 to 60 with gaps at 16 and 44. The tests for numbers without a case use
// those two gaps, so giving one of them a row here means changing those tests too.
const KindRow kinds[] = {
    {1, "started", ""},
    {2, "registration changed", "registration"},
    {3, "incoming call", "call"},
    {4, "call progress", "call"},
    {5, "call forked", "call"},
    {6, "call confirmed", "call"},
    {7, "session changed", "call"},
    {8, "session offered", "call"},
    {9, "session change failed", "call"},
    {10, "transfer requested", "transfer"},
    {11, "transfer progress", "transfer"},
    {12, "transfer done", "transfer"},
    {13, "call replaced", "call"},
    {14, "call ended", "call"},
    {15, "subscription changed", "subscription"},
    {17, "media statistics", "media"},
    {18, "transport wanted", "transportWanted"},
    {19, "media stalled", "media"},
    {20, "announced call missing", "announce"},
    {21, "media started", "media"},
    {22, "media changed", "media"},
    {23, "media resumed", "media"},
    {24, "media failed", "media"},
    {25, "recording stopped", "media"},
    {26, "digit received", "media"},
    {27, "dtmf sent", "call"},
    {28, "recovery", "recovery"},
    {29, "resolve needed", "resolve"},
    {30, "notified", "subscription"},
    {31, "call announced", "announce"},
    {32, "media secured", "media"},
    {33, "media path chosen", "media"},
    {34, "message received", "message"},
    {35, "message sent", "message"},
    {36, "messages waiting", "message"},
    {37, "quality report sent", "media"},
    {38, "media unjoined", "media"},
    {39, "nat mapping", "nat"},
    {40, "nat relay", "relay"},
    {41, "referral", "referral"},
    {42, "turn stream", "turnStream"},
    {43, "audio devices changed", "audio"},
    {45, "call address wanted", "call"},
    {46, "stun server", "stunServer"},
    {47, "caller verification", "verification"},
    {48, "in-band digit", "media"},
    {49, "progress detected", "progress"},
    {50, "conference changed", "conference"},
    {51, "text received", "text"},
    {52, "presence changed", "presence"},
    {53, "transport failed", "transportFailed"},
    {54, "local conference changed", "localConference"},
    {55, "lookup wanted", "locate"},
    {56, "located", "locate"},
    {57, "locate failed", "locate"},
    {58, "challenge declined", "challenge"},
    {59, "token required", "token"},
    {60, "network test", "networkTest"},
};

TEST(EventDecoder, EveryKindCarriesItsOnePayloadAndTheEnginesName) {
    // Sixty numbers less the two gaps make 58. Without this check a row lost from the table would
    // just make the loop test less.
    ASSERT_EQ(std::size(kinds), 58u);
    for (const KindRow& row : kinds) {
        SCOPED_TRACE(row.name);
        Record rec(row.raw);
        // The account, the call and the stack's 7 all differ, so handles mixed up with each other
        // would show.
        rec.r.account = 11;
        rec.r.call = 12;
        const KelvorEvent e = rec.decode();
        EXPECT_EQ(e.kindRaw, row.raw);
        // This has to stop the test on failure, since the next check dereferences the kind.
        ASSERT_TRUE(e.kind.has_value());
        EXPECT_EQ(static_cast<std::uint32_t>(*e.kind), row.raw);
        EXPECT_EQ(e.kindName, row.name);
        EXPECT_EQ(payloads_of(e), row.payload);
        EXPECT_EQ(e.stack, 7u);
        EXPECT_EQ(e.account, 11u);
        EXPECT_EQ(e.call, 12u);
        // The record's message pointer and length were left zero, which must read as no message
        // and not as an empty one.
        EXPECT_FALSE(e.message.has_value());
        // A reader's copy, an event assigned over one of another kind and a moved one carry
        // the same one payload (a broadcast copies an event for each of its readers).
        KelvorEvent copy = e;
        EXPECT_EQ(payloads_of(copy), row.payload);
        // The event assigned over must start as another kind, or a payload left behind would go
        // unnoticed. Row 3 starts from a registration event, and a leftover would read
        // "call+registration"; row 2 itself starts from kind 3 instead.
        KelvorEvent over = Record(row.raw == 2 ? 3 : 2).decode();
        over = e;
        EXPECT_EQ(payloads_of(over), row.payload);
        // The copy gives up its contents here and is not looked at again.
        const KelvorEvent moved = std::move(copy);
        EXPECT_EQ(payloads_of(moved), row.payload);
    }
}

// A kind this binding has no case for is not an error: it keeps its number, its handles and
// its message, and nothing is read out of a payload whose shape is unknown.
TEST(EventDecoder, AKindWithoutACaseIsAnEventWithNoPayload) {
    const std::string message = "NOTIFY sip:a@b SIP/2.0\r\n\r\n";
    // Zero lies below the first kind, 16 and 44 are the gaps, 61 is the first number past the last
    // kind, and the last value is the largest the field can hold.
    for (std::uint32_t raw : {0u, 16u, 44u, 61u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(raw);
        Record rec(raw);
        // Every payload byte set: read as any arm, the pointers would be wild.
        std::memset(rec.r.payload.bytes, 0xFF, sizeof rec.r.payload.bytes);
        rec.r.call = 3;
        // The message belongs to the record's header and not to its payload, so it must arrive
        // even when the payload can't be interpreted.
        rec.r.message = reinterpret_cast<const std::uint8_t*>(message.data());
        rec.r.message_len = message.size();
        const KelvorEvent e = rec.decode();
        EXPECT_EQ(e.kindRaw, raw);
        EXPECT_FALSE(e.kind.has_value());
        // With no case there is no name either; the number in kindRaw is what still tells such
        // events apart.
        EXPECT_EQ(e.kindName, "");
        EXPECT_EQ(payloads_of(e), "");
        EXPECT_EQ(e.call, 3u);
        ASSERT_TRUE(e.message.has_value());
        EXPECT_EQ(std::string(e.message->begin(), e.message->end()), message);
    }
    // A null record is accepted as well and gives an event of kind 0.
    EXPECT_EQ(KelvorEventDecoder::decode(nullptr).kindRaw, 0u);
}

// A SIP code, a Q.850 cause and a text are each optional. Zero or an empty text counts as not
// given, and the cause as a whole is present as soon as one of the three is.
TEST(EventDecoder, TheFarEndsReasonBecomesAnEndCauseOnlyWhenItGaveOne) {
    struct Row {
        std::uint32_t sip;
        std::uint32_t q850;
        const char* text;
        std::optional<EndCause> expected;
        // What completedElsewhere() must answer; false as well when there is no cause to ask.
        bool elsewhere;
    };
    // The two rows with 200 show that the SIP code alone marks a call completed elsewhere: 200
    // with cause 16 and no text is true, while cause 16 without the 200 is false.
    const Row rows[] = {
        {0, 0, nullptr, std::nullopt, false},
        {0, 0, "", std::nullopt, false},  // an empty text is no text
        {0, 17, nullptr, EndCause{std::nullopt, 17u, std::nullopt}, false},
        {0, 16, nullptr, EndCause{std::nullopt, 16u, std::nullopt}, false},
        {200, 0, "Call completed elsewhere", EndCause{200u, std::nullopt, "Call completed elsewhere"}, true},
        {200, 16, nullptr, EndCause{200u, 16u, std::nullopt}, true},
        {486, 0, nullptr, EndCause{486u, std::nullopt, std::nullopt}, false},
        {0, 0, "left", EndCause{std::nullopt, std::nullopt, "left"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.sip) + "/" + std::to_string(row.q850));
        Record rec(KELVOR_EVENT_KIND_CALL_ENDED);
        auto& c = rec.r.payload.call;
        c.cause_sip = row.sip;
        c.cause_q850 = row.q850;
        c.cause_text = row.text;
        // strlen must not be given a null pointer, so the rows without a text state a length of 0.
        c.cause_text_len = row.text ? std::strlen(row.text) : 0;
        const KelvorEvent e = rec.decode();
        ASSERT_TRUE(e.callData.has_value());
        EXPECT_EQ(e.callData->endCause, row.expected);
        // The presence test comes first so that an absent cause yields false and is never
        // dereferenced.
        EXPECT_EQ(e.callData->endCause.has_value() && e.callData->endCause->completedElsewhere(), row.elsewhere);
    }
}

TEST(EventDecoder, OnlyAUnicodeScalarValueIsADigit) {
    struct Row {
        std::uint32_t digit;
        std::optional<char32_t> expected;
    };
    // The rows stand on both sides of each limit: 0xD7FF is the last value before the surrogates,
    // 0xD800 and 0xDFFF are their ends, and 0x10FFFF is the highest scalar value. Zero is refused
    // too, as it stands for no digit.
    const Row rows[] = {
        {0x2A, U'*'}, {0x31, U'1'}, {0x23, U'#'}, {0x41, U'A'}, {0x10FFFF, U'\U0010FFFF'}, {0xD7FF, U'\uD7FF'},
        {0, std::nullopt}, {0xD800, std::nullopt}, {0xDFFF, std::nullopt}, {0x110000, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
    };
    // Both kinds use the media payload, so the same rule must hold for a digit from either.
    for (std::uint32_t kind : {KELVOR_EVENT_KIND_DIGIT_RECEIVED, KELVOR_EVENT_KIND_IN_BAND_DIGIT}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.digit);
            Record rec(kind);
            rec.r.payload.media.digit = row.digit;
            // Gives a code from 16 to 22, so it is never zero. For 'A', 65 % 7 is 2 and the code
            // is 18; for digit 0 it is 16, which shows that a refused digit doesn't take the code
            // with it.
            rec.r.payload.media.event_code = 16 + row.digit % 7;
            rec.r.payload.media.source = 2;
            const KelvorEvent e = rec.decode();
            ASSERT_TRUE(e.mediaData.has_value());
            EXPECT_EQ(e.mediaData->digit, row.expected);
            EXPECT_EQ(e.mediaData->eventCode, 16 + row.digit % 7) << "the event code is kept either way";
            EXPECT_EQ(e.mediaData->source, KelvorDigitSource::inBand);
        }
    }
}

// The statistics record says how long it is. The copy holds 328 bytes at most whatever it
// claims, and no byte past the claim is read.
TEST(EventDecoder, TheStatisticsRecordIsReadNoFurtherThanItsSizeNorPast328Bytes) {
    // The size the statistics state, the bytes that can really be read, and the bytes the copy
    // must share with them.
    struct Row {
        std::uint64_t claimed;
        std::size_t mapped;  // readable bytes of the engine's record
        std::size_t copied;
    };
    const Row rows[] = {
        {328, 328, 328},
        {4096, 328, 328},          // a size larger than the record is cut
        {~std::uint64_t{0}, 328, 328},
        {200, 200, 200},           // an older, shorter record: the rest stays zero
        {8, 8, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.claimed);
        // Exactly the mapped bytes are readable. In the row of 200, a decoder that copied its full
        // 328 bytes would run into the guard page.
        Guarded engine(row.mapped);
        std::uint8_t* stats = engine.at();
        // The pattern runs from 0x40 to 0x71 and has no zero in it, so a byte that was not copied
        // can't be mistaken for one that was.
        for (std::size_t i = 0; i < row.mapped; ++i) stats[i] = static_cast<std::uint8_t>(0x40 + i % 50);
        // The claimed size takes up the first eight bytes and must be written after the pattern,
        // which would otherwise overwrite it. In the row of 8 it is the whole record.
        std::memcpy(stats, &row.claimed, sizeof row.claimed);
        Record rec(KELVOR_EVENT_KIND_MEDIA_STATISTICS);
        rec.r.payload.media.statistics = reinterpret_cast<const kelvor_stream_stats_t*>(stats);
        const KelvorEvent e = rec.decode();
        ASSERT_TRUE(e.mediaData && e.mediaData->statistics);
        const StreamStatistics& s = *e.mediaData->statistics;
        // The size is handed on as claimed, not as copied: the row of 4096 reports 4096 although
        // the copy holds 328 bytes. Code that walks the bytes must go by their own count.
        EXPECT_EQ(s.size(), row.claimed) << "a record arrives with its own size";
        EXPECT_EQ(std::memcmp(s.bytes.data(), stats, row.copied), 0);
        // Bytes the engine's record did not reach must be zero, so a field of a newer layout reads
        // as 0 when the record is shorter.
        for (std::size_t i = row.copied; i < s.bytes.size(); ++i) ASSERT_EQ(s.bytes[i], 0) << i;
    }
    // With the statistics pointer left null the media payload is still there, and just its
    // statistics are absent.
    Record none(KELVOR_EVENT_KIND_MEDIA_STATISTICS);
    EXPECT_FALSE(none.decode().mediaData->statistics.has_value());
}

// The event record's own size: a shorter record is read as far as it goes and the rest as
// zero, a longer one up to this binding's layout. A pointer the record holds only part of
// is not read at all.
TEST(EventDecoder, TheEventRecordIsReadNoFurtherThanItsSize) {
    const std::size_t header = offsetof(kelvor_event_t, payload);
    // Offset of the statistics pointer from the start of the whole record, which is how the
    // record's size counts.
    const std::size_t statistics = header + offsetof(kelvor_media_event_t, statistics);
    // The pointer is followed in the rows that read it, so it must lead to a real record whose
    // first eight bytes state its size.
    std::vector<std::uint8_t> stats(328, 0);
    const std::uint64_t stats_size = 328;
    std::memcpy(stats.data(), &stats_size, sizeof stats_size);
    struct Row {
        std::size_t claimed;
        // Stands for the codec as well when the record is a media event; both fields lie ahead of
        // the point where the second row cuts.
        bool state;       // the call's state is read
        bool statistics;  // the statistics pointer is read
    };
    // The first row ends where the payload begins. The second leaves five bytes of the statistics
    // pointer, and filling the rest with zeros would make an address that leads elsewhere. The
    // third ends just after a pointer of eight bytes.
    const Row rows[] = {
        {header, false, false},
        {statistics + 5, true, false},  // cuts the statistics pointer
        {statistics + 8, true, true},
        {sizeof(kelvor_event_t), true, true},
        {4096, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.claimed);
        for (std::uint32_t kind : {KELVOR_EVENT_KIND_INCOMING_CALL, KELVOR_EVENT_KIND_MEDIA_STATISTICS}) {
            // No more than the real layout is mapped. A record that claims 4096 bytes is therefore
            // followed by the guard page, and a decoder that trusted the claim would fault.
            const std::size_t mapped = std::min(row.claimed, sizeof(kelvor_event_t));
            Guarded engine(mapped);
            // The record is built whole and cut while being copied into the guarded memory, so the
            // fields past the cut do hold values but the decoder can't reach them.
            kelvor_event_t full{};
            full.size = row.claimed;
            full.kind = kind;
            full.call = 9;
            // The arms share the payload's bytes, so just the one that belongs to the kind is
            // filled.
            if (kind == KELVOR_EVENT_KIND_INCOMING_CALL) {
                full.payload.call.state = KELVOR_CALL_STATE_INCOMING;
            } else {
                full.payload.media.codec = KELVOR_CODEC_OPUS;
                full.payload.media.statistics = reinterpret_cast<const kelvor_stream_stats_t*>(stats.data());
            }
            std::memcpy(engine.at(), &full, mapped);
            const KelvorEvent e = KelvorEventDecoder::decode(reinterpret_cast<const kelvor_event_t*>(engine.at()));
            EXPECT_EQ(e.kindRaw, kind);
            EXPECT_EQ(e.call, 9u);
            if (kind == KELVOR_EVENT_KIND_INCOMING_CALL) {
                ASSERT_TRUE(e.callData.has_value());
                // A state that was cut off reads as zero, and zero has a case of its own here:
                // unknown.
                EXPECT_EQ(e.callData->state, row.state ? KelvorCallState::incoming : KelvorCallState::unknown);
            } else {
                ASSERT_TRUE(e.mediaData.has_value());
                EXPECT_EQ(e.mediaData->codec, row.state ? static_cast<std::uint32_t>(KELVOR_CODEC_OPUS) : 0u);
                EXPECT_EQ(e.mediaData->statistics.has_value(), row.statistics);
            }
        }
    }
}

TEST(EventDecoder, ChallengedRealmsSplitAtLineFeedsWithoutEmptyOnes) {
    struct Row {
        const char* text;
        std::vector<std::string> realms;
    };
    // Empty pieces are dropped wherever they occur: "a\n\nb" gives two realms, and a feed at the
    // start or the end adds none. A comma does not separate, so "with, comma" stays one realm.
    const Row rows[] = {
        {nullptr, {}},
        {"", {}},
        {"\n\n", {}},
        {"one", {"one"}},
        {"a\n\nb", {"a", "b"}},
        {"\nsip.example.com\n", {"sip.example.com"}},
        {"with, comma\nother", {"with, comma", "other"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "(null)");
        Record rec(KELVOR_EVENT_KIND_CHALLENGE_DECLINED);
        auto& c = rec.arm<KelvorRecords::challenge_event>();
        c.refusal = 2;
        c.realms = row.text;
        // A null text goes with a length of 0, and its trace line needs a substitute for the same
        // reason.
        c.realms_len = row.text ? std::strlen(row.text) : 0;
        const KelvorEvent e = rec.decode();
        ASSERT_TRUE(e.challengeData.has_value());
        EXPECT_EQ(e.challengeData->realms, row.realms);
        EXPECT_EQ(e.challengeData->refusal, KelvorChallengeRefusal::notTheAccountsRealm);
    }
}

// Ill-formed UTF-8 from the engine is repaired, one U+FFFD for each maximal piece.
TEST(EventDecoder, TextsThatAreNotUtf8ReadWithReplacementCharacters) {
    struct Row {
        std::string in;
        std::string out;
    };
    // U+FFFD written out as its three UTF-8 bytes.
    const std::string r = "\xEF\xBF\xBD";
    // A piece is the longest start of a valid sequence. E2 82 could have gone on, so both bytes
    // give one replacement; A0 can't follow ED, so the surrogate's three bytes give three. The "("
    // after C3 is not swallowed.
    const Row rows[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
        {"\xC3(", r + "("},
        {"a\xE2\x82", "a" + r},                     // cut short at the end
        {"\xF0\x9F\x98z", r + "z"},                 // cut short in the middle
        {"\xED\xA0\x80", r + r + r},                // a surrogate
        {"\xC0\xAF", r + r},                        // an overlong slash
        {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
        {"\xFF\xFEok", r + r + "ok"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        Record rec(KELVOR_EVENT_KIND_INCOMING_CALL);
        auto& c = rec.r.payload.call;
        // Length and pointer are given separately, so the text needs no terminator and the row
        // with a zero byte inside keeps all ten of its bytes.
        c.from_display = row.in.data();
        c.from_display_len = row.in.size();
        // The same text also goes through a payload of another type, so the repair is checked for
        // more than the call's texts.
        Record nat(KELVOR_EVENT_KIND_NAT_MAPPING);
        auto& n = nat.arm<KelvorRecords::nat_event>();
        n.local = row.in.data();
        n.local_len = row.in.size();
        EXPECT_EQ(rec.decode().callData->fromDisplay, row.out);
        EXPECT_EQ(nat.decode().natData->local, row.out);
    }
}

// Numbers without a case, texts given or not, and the members whose reading is their own.
TEST(EventDecoder, FieldsReadAsTheirTypesSay) {
    // Each row fills a record of its kind and checks the event decoded from it. The loop below
    // makes sure the event has one payload before it runs the check.
    struct Row {
        const char* what;
        std::uint32_t kind;
        std::function<void(Record&)> fill;
        std::function<void(const KelvorEvent&)> check;
    };
    // Static storage lets the lambdas use these arrays without capturing them, and keeps the bytes
    // in place until the record is decoded.
    static const char sdp[] = "v=0\r\n";
    // A pointer that is not null but has no text behind it, which is a different input from a null
    // pointer.
    static const char empty[] = "";
    const Row rows[] = {
        {"a registration state without a case keeps its number", KELVOR_EVENT_KIND_REGISTRATION_CHANGED,
         [](Record& r) { r.r.payload.registration.state = 11; r.r.payload.registration.failure = 99; },
         [](const KelvorEvent& e) {
             // An unknown state is kept as a number and has no case, whereas the failure is a
             // plain number and has nothing to be looked up in.
             EXPECT_EQ(e.registrationData->stateRaw, 11u);
             EXPECT_FALSE(e.registrationData->state.has_value());
             EXPECT_EQ(e.registrationData->failure, 99u);
         }},
        {"a nat mapping of 0 is absent and a missing local is empty", KELVOR_EVENT_KIND_NAT_MAPPING,
         [](Record&) {},
         [](const KelvorEvent& e) {
             EXPECT_EQ(e.natData->mappingRaw, 0u);
             EXPECT_FALSE(e.natData->mapping.has_value());
             // The local address is a plain string, so a null text becomes "". The mapped one is
             // optional, so the same null leaves it absent.
             EXPECT_EQ(e.natData->local, "");
             EXPECT_FALSE(e.natData->mapped.has_value());
         }},
        {"a token's proxy is on only for 1", KELVOR_EVENT_KIND_TOKEN_REQUIRED,
         [](Record& r) {
             auto& t = r.arm<KelvorRecords::token_event>();
             // Neither 0 nor 1, to tell a test for exactly 1 from a test for anything but zero.
             t.proxy = 2;
             t.error = 5;
             t.error_code = empty;
             t.error_code_len = 0;
         },
         [](const KelvorEvent& e) {
             EXPECT_FALSE(e.tokenData->proxy);
             EXPECT_EQ(e.tokenData->error, KelvorTokenError::other);
             // The pointer was set, yet an optional text of length 0 counts as not given.
             EXPECT_FALSE(e.tokenData->errorCode.has_value());
             EXPECT_EQ(e.tokenData->realm, "");
         }},
        {"a token's proxy of 1", KELVOR_EVENT_KIND_TOKEN_REQUIRED,
         [](Record& r) { r.arm<KelvorRecords::token_event>().proxy = 1; },
         [](const KelvorEvent& e) { EXPECT_TRUE(e.tokenData->proxy); }},
        {"a round trip without its flag is absent", KELVOR_EVENT_KIND_NETWORK_TEST,
         [](Record& r) {
             auto& n = r.arm<KelvorRecords::network_test_event>();
             // The value is set while its flag stays 0; the flag decides, so the 40 must not come
             // through.
             n.round_trip_ms = 40;
             n.mos = 4.25f;
             n.verdict = 4;
         },
         [](const KelvorEvent& e) {
             EXPECT_FALSE(e.networkTestData->roundTripMs.has_value());
             EXPECT_EQ(e.networkTestData->mos, 4.25f);
             EXPECT_FALSE(e.networkTestData->verdict.has_value());
         }},
        {"a round trip with its flag", KELVOR_EVENT_KIND_NETWORK_TEST,
         [](Record& r) {
             auto& n = r.arm<KelvorRecords::network_test_event>();
             n.has_round_trip = 1;
             n.round_trip_ms = 40;
         },
         [](const KelvorEvent& e) { EXPECT_EQ(e.networkTestData->roundTripMs, 40u); }},
        {"a message with a pointer and no length is none", KELVOR_EVENT_KIND_CALL_CONFIRMED,
         [](Record& r) {
             r.r.message = reinterpret_cast<const std::uint8_t*>(sdp);
             // The length decides here, not the pointer, so this is no message at all.
             r.r.message_len = 0;
             r.r.payload.call.remote_sdp = sdp;
             // One less than the array's size leaves out the terminator, so the text has five
             // bytes.
             r.r.payload.call.remote_sdp_len = sizeof sdp - 1;
             r.r.payload.call.has_answer_after = 0;
             // A delay without its flag, to show that it is ignored. The next row sets the flag
             // and leaves the delay at 0.
             r.r.payload.call.answer_after_ms = 5000;
             r.r.payload.call.answer_mode = 4;
         },
         [](const KelvorEvent& e) {
             EXPECT_FALSE(e.message.has_value());
             ASSERT_TRUE(e.callData->remoteSdp.has_value());
             EXPECT_EQ(e.callData->remoteSdp->size(), sizeof sdp - 1);
             EXPECT_FALSE(e.callData->localSdp.has_value());
             EXPECT_FALSE(e.callData->answerAfterMs.has_value());
             EXPECT_FALSE(e.callData->answerMode.has_value());
         }},
        {"an answer delay with its flag, even of 0", KELVOR_EVENT_KIND_INCOMING_CALL,
         [](Record& r) {
             r.r.payload.call.has_answer_after = 1;
             r.r.payload.call.privacy = 8 | 16;
             r.r.payload.call.priv_answer_mode = 2;
         },
         [](const KelvorEvent& e) {
             // Zero is a real answer once the flag is set, so the member must be present and hold
             // 0.
             EXPECT_EQ(e.callData->answerAfterMs, 0u);
             EXPECT_TRUE(e.callData->privacy.contains(Kelvor::Privacy::id | Kelvor::Privacy::critical));
             EXPECT_FALSE(e.callData->privacy.contains(Kelvor::Privacy::user));
             EXPECT_EQ(e.callData->privAnswerMode, KelvorAnswerMode::auto_);
         }},
        {"an audio device of 0 is none", KELVOR_EVENT_KIND_AUDIO_DEVICES_CHANGED,
         [](Record& r) {
             auto& a = r.arm<KelvorRecords::audio_event>();
             a.change = 2;
             // An origin with no case: the number is kept and the case is absent. Role and device
             // are left at 0, which reads as none for both.
             a.origin = 3;
             a.direction = 2;
         },
         [](const KelvorEvent& e) {
             EXPECT_EQ(e.audioData->change, KelvorAudioChange::defaultChanged);
             EXPECT_EQ(e.audioData->originRaw, 3u);
             EXPECT_FALSE(e.audioData->origin.has_value());
             EXPECT_FALSE(e.audioData->role.has_value());
             EXPECT_EQ(e.audioData->direction, KelvorAudioDirection::output);
             EXPECT_FALSE(e.audioData->device.has_value());
         }},
        {"special information tones are always three", KELVOR_EVENT_KIND_PROGRESS_DETECTED,
         [](Record& r) {
             auto& p = r.arm<KelvorRecords::progress_event>();
             p.what = 2;
             // Gaps are left on purpose. A value not given must keep its place as 0, so that the
             // third tone stays third and the two lists match up by position.
             p.sit_hz_1 = 913;
             p.sit_hz_3 = 1776;
             p.sit_ms_2 = 274;
         },
         [](const KelvorEvent& e) {
             EXPECT_EQ(e.progressData->sitHz, (std::vector<std::uint32_t>{913, 0, 1776}));
             EXPECT_EQ(e.progressData->sitMs, (std::vector<std::uint32_t>{0, 274, 0}));
         }},
        {"a request size is a signed number", KELVOR_EVENT_KIND_TRANSPORT_WANTED,
         [](Record& r) { r.r.payload.transport_wanted.request_bytes = 70000; },
         [](const KelvorEvent& e) {
             // 70000 does not fit in sixteen bits, so a narrower member would show here.
             EXPECT_EQ(e.transportWantedData->requestBytes, 70000);
             EXPECT_EQ(e.transportWantedData->serverName, "");
         }},
        {"a suite reads as an SRTP suite", KELVOR_EVENT_KIND_MEDIA_SECURED,
         [](Record& r) {
             r.r.payload.media.suite = 6;
             r.r.payload.media.key_exchange = 2;
             // Any value but 0 turns this flag on, unlike the token's proxy, which needs exactly
             // 1.
             r.r.payload.media.encrypted = 7;
         },
         [](const KelvorEvent& e) {
             EXPECT_EQ(e.mediaData->srtpSuite(), KelvorSrtpSuite::aeadAes128Gcm);
             EXPECT_EQ(e.mediaData->keyExchange, KelvorKeyExchange::dtls);
             EXPECT_TRUE(e.mediaData->encrypted);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Record rec(row.kind);
        row.fill(rec);
        const KelvorEvent e = rec.decode();
        // A kind without a payload can't be used in this table. This check also lets the rows
        // dereference their payload without testing for it.
        ASSERT_EQ(e.payloadCount(), 1);
        row.check(e);
    }
}

// The event owns its texts: the engine's storage may change the moment the callback returns.
TEST(EventDecoder, TheEventKeepsItsOwnCopies) {
    std::string from = "sip:alice@example.com";
    std::string message = "INVITE sip:b@c SIP/2.0\r\n\r\n";
    Record rec(KELVOR_EVENT_KIND_INCOMING_CALL);
    rec.r.payload.call.from_uri = from.data();
    rec.r.payload.call.from_uri_len = from.size();
    rec.r.message = reinterpret_cast<const std::uint8_t*>(message.data());
    rec.r.message_len = message.size();
    const KelvorEvent e = rec.decode();
    // Overwrites the same storage in place. An event that had kept pointers would now read as x's
    // and y's.
    std::fill(from.begin(), from.end(), 'x');
    std::fill(message.begin(), message.end(), 'y');
    EXPECT_EQ(e.callData->fromUri, "sip:alice@example.com");
    EXPECT_EQ(std::string(e.message->begin(), e.message->end()), "INVITE sip:b@c SIP/2.0\r\n\r\n");

    // A copy of an event keeps a payload of its own too, whether the record holds the
    // payload (a call's) or holds it apart (a NAT mapping's): the first event's end or
    // change leaves the copy as it was.
    const std::string local = "192.0.2.1:5060", mapped = "198.51.100.7:40000";
    Record nat(39);
    auto& n = nat.arm<KelvorRecords::nat_event>();
    n.local = local.data();
    n.local_len = local.size();
    n.mapped = mapped.data();
    n.mapped_len = mapped.size();
    // Held in optionals so that the originals can be ended in the middle of the test while the
    // copies live on.
    std::optional<KelvorEvent> first = nat.decode();
    std::optional<KelvorEvent> second = e;
    const KelvorEvent natCopy = *first;
    const KelvorEvent callCopy = *second;
    // The originals are changed first and destroyed afterwards, so storage shared with a copy
    // shows either as the word "changed" or as a use of freed memory.
    first->natData->local = "changed";
    second->callData->fromUri = "changed";
    first.reset();
    second.reset();
    ASSERT_TRUE(natCopy.natData);
    EXPECT_EQ(natCopy.natData->local, local);
    EXPECT_EQ(natCopy.natData->mapped, mapped);
    EXPECT_EQ(callCopy.callData->fromUri, "sip:alice@example.com");
}

TEST(EventModel, DerivedMembers) {
    // Covers the order callerName() goes by: the asserted name if it is not empty, then the From's
    // name if it is not empty, and otherwise nothing.
    CallEventData c;
    EXPECT_EQ(c.callerName(), std::nullopt);
    c.fromDisplay = "From";
    c.assertedDisplay = "";
    EXPECT_EQ(c.callerName(), "From") << "an empty asserted name gives way to the From's";
    c.assertedDisplay = "Asserted";
    EXPECT_EQ(c.callerName(), "Asserted");
    c.fromDisplay = "";
    c.assertedDisplay.reset();
    EXPECT_EQ(c.callerName(), std::nullopt);

    EXPECT_EQ(HangupReason::completedElsewhere(), (HangupReason{200u, std::nullopt, "Call completed elsewhere"}));
    EXPECT_NE(HangupReason::userBusy(), HangupReason::normalClearing());
    EXPECT_EQ(HangupReason::callRejected().q850Cause, 21u);
    // Each call makes a new object, so equality here must go by the value and not by identity.
    EXPECT_EQ(SessionTimer::interval(90), SessionTimer::interval(90));
    EXPECT_NE(SessionTimer::interval(90), SessionTimer::interval(91));
    EXPECT_NE(SessionTimer::off(), SessionTimer::byDefault());

    // The lookup is called directly with the numbers the decoder leaves without a case; 61 is the
    // first one past the table.
    for (std::uint32_t raw : {0u, 16u, 44u, 61u}) EXPECT_FALSE(kelvor_event_kind(raw).has_value()) << raw;
    EXPECT_EQ(kelvor_event_kind(60), KelvorEventKind::networkTest);
    EXPECT_FALSE(kelvor_enum_case<KelvorNatMapping>(0).has_value()) << "numbered from 1";
    EXPECT_FALSE(kelvor_enum_case<KelvorVerstat>(5).has_value());
    EXPECT_EQ(kelvor_enum_case<KelvorTurnStream>(2), KelvorTurnStream::close);
}

}  // namespace
