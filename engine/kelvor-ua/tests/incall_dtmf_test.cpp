// Keypad keys by INFO: the body reader, the key and tone checks, and the one-in-flight queue.
#include <gtest/gtest.h>

#include "kelvor-ua/incall/dtmf.hpp"

namespace kelvor::ua::dtmf {
namespace {

// Each row runs parse_info and then answer_status, so the reading and the status it leads to are
// checked together: 200 for a key, 415 for a type that is not DTMF, 400 for a DTMF type whose body
// cannot be used.
TEST(DtmfInfoBody, ReadsKeysAndRefusesWhatIsNoKey) {
    using K = InfoRead::Kind;
    struct Case {
        std::optional<std::string_view> type;
        std::string body;
        InfoRead read;
    };
    // The relay body has Signal= and Duration= lines, the plain body is the bare key. The odd case
    // and the parameter on the plain type show that neither hinders the match.
    const std::optional<std::string_view> relay = "application/dtmf-relay";
    const std::optional<std::string_view> plain = "Application/DTMF;x=1";
    // Unknown lines are skipped, but a repeated Signal or Duration spoils the body even when both
    // values agree. A Duration of 0 is read as 0 and not replaced by a default, 10000 is the
    // highest taken, and a missing one stays nullopt. On size, "Signal=5" is 8 bytes, so 248
    // spaces make 256, which is still read, and 249 make 257, which is not.
    const Case cases[] = {
        {relay, "Signal=5\r\nDuration=160\r\n", {K::Key, '5', 160}},
        {relay, "signal = b", {K::Key, 'B', std::nullopt}},
        {relay, "noise\nSignal=#\nOther=1\n", {K::Key, '#', std::nullopt}},
        {relay, "Duration=0\r\nSignal=*", {K::Key, '*', 0}},
        {relay, "Signal=9\r\nDuration=10000", {K::Key, '9', 10000}},
        {relay, "Signal=10", InfoRead::malformed()},
        {relay, "Signal=1\nSignal=1", InfoRead::malformed()},
        {relay, "Signal=1\nDuration=10001", InfoRead::malformed()},
        {relay, "Signal=1\nDuration=1\nDuration=1", InfoRead::malformed()},
        {relay, "Signal=1\nDuration=-5", InfoRead::malformed()},
        {relay, "Signal=1\nDuration=", InfoRead::malformed()},
        {relay, "Duration=100", InfoRead::malformed()},
        {relay, "Signal=E", InfoRead::malformed()},
        {relay, "Signal=", InfoRead::malformed()},
        {relay, "", InfoRead::malformed()},
        {plain, "  #\r\n", {K::Key, '#', std::nullopt}},
        {plain, "c", {K::Key, 'C', std::nullopt}},
        {plain, "12", InfoRead::malformed()},
        {plain, "", InfoRead::malformed()},
        {"text/plain", "Signal=5", InfoRead::not_dtmf()},
        {"application/dtmf-relayx", "Signal=5", InfoRead::not_dtmf()},
        {"garbage", "Signal=5", InfoRead::not_dtmf()},
        {std::nullopt, "Signal=5", InfoRead::not_dtmf()},
        {relay, "Signal=5" + std::string(249, ' '), InfoRead::malformed()},  // 257 bytes
        {relay, "Signal=5" + std::string(248, ' '), {K::Key, '5', std::nullopt}},
    };
    for (const auto& c : cases) {
        const InfoRead read = parse_info(c.type, c.body);
        EXPECT_EQ(read, c.read) << (c.type ? *c.type : "(none)") << " [" << c.body << "]";
        // The expected status comes from the row, not from the value just read, so a key misread
        // as malformed shows up as 400 against 200.
        EXPECT_EQ(answer_status(read), c.read.kind == K::Key ? 200 : c.read.kind == K::NotDtmf ? 415 : 400);
    }
}

TEST(DtmfKeys, DigitAndDurationChecks) {
    EXPECT_EQ(digit(U'a'), 'A');
    EXPECT_EQ(digit(U'#'), '#');
    EXPECT_EQ(digit(U'e').error(), unknown_digit());
    EXPECT_EQ(digit(U'\0').error(), unknown_digit());
    EXPECT_EQ(digit(U'\u00e9').error(), unknown_digit());
    // Zero asks for the default tone of 100 ms, so it escapes the 40 ms floor that refuses 39.
    EXPECT_EQ(duration(0), 100u);
    EXPECT_EQ(duration(40), 40u);
    EXPECT_EQ(duration(10000), 10000u);
    EXPECT_EQ(duration(39).error().message(), "a tone of 39 ms is shorter than the 40 ms equipment recognises");
    EXPECT_EQ(duration(10001).error().message(), "a tone of 10001 ms is longer than any key is held");
    EXPECT_EQ(unknown_digit().message(), "not one of the sixteen keys a keypad has");
    // UaError puts its own prefix before the DTMF error's text, and the 64 in it is the limit
    // given to too_many_digits.
    EXPECT_EQ(UaError(UaError::InvalidDtmf{too_many_digits(64)}).message(),
              "cannot send that digit: more than 64 digits would be waiting to be sent");
}

TEST(DtmfKeys, BodiesAreReadBackAsTheKeySent) {
    EXPECT_EQ(body_of({100, '1', false}), (InfoBody{"application/dtmf-relay", "Signal=1\r\nDuration=100\r\n"}));
    EXPECT_EQ(body_of({250, 'D', true}), (InfoBody{"application/dtmf", "D"}));
    // Every key goes through both body forms and back. The plain form has no place for a duration,
    // so the 160 ms is lost there and reads back as nullopt.
    for (char k : kKeys)
        for (bool plain : {false, true}) {
            const InfoBody b = body_of({160, k, plain});
            const InfoRead r = parse_info(b.content_type, b.body);
            EXPECT_EQ(r.key, k);
            EXPECT_EQ(r.duration_ms, plain ? std::nullopt : std::optional<std::uint32_t>(160));
        }
}

TEST(DtmfQueue, OneInFlightNextOnEach2xx) {
    DtmfQueue q;
    // send answers in two layers: an error if the text is refused, otherwise an optional that
    // holds the key to send now, or nothing while another INFO is in flight.
    auto first = q.send("123", false, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (QueuedKey{100, '1', false}));
    // The key in flight counts too: '1' on its way plus '2' and '3' waiting make 3.
    EXPECT_EQ(q.outstanding(), 3u);
    // More keys while an INFO is in flight only join the queue.
    EXPECT_EQ(q.send("ab", true, 50).value(), std::nullopt);
    struct Step {
        std::uint16_t status;
        char answered;
        std::optional<QueuedKey> next;
    };
    // Each key keeps the duration and body form of the send call that brought it, so 'A' and 'B'
    // go as 50 ms plain keys behind three 100 ms relay keys. A 202 moves the queue on just as a
    // 200 does.
    const Step steps[] = {
        {200, '1', QueuedKey{100, '2', false}},
        {202, '2', QueuedKey{100, '3', false}},
        {200, '3', QueuedKey{50, 'A', true}},
        {200, 'A', QueuedKey{50, 'B', true}},
        {200, 'B', std::nullopt},
    };
    for (const auto& s : steps) {
        // on_final names the key just answered and hands out the next one, which is in flight from
        // then on without a further call.
        auto f = q.on_final(s.status);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->digit, s.answered);
        EXPECT_EQ(f->next, s.next);
    }
    EXPECT_EQ(q.outstanding(), 0u);
    // With nothing in flight a final response belongs to no key, so there is no result to report.
    EXPECT_FALSE(q.on_final(200).has_value());
    // Idle again: the next text starts at once.
    EXPECT_EQ(*q.send("#", false, 0), (QueuedKey{100, '#', false}));
}

TEST(DtmfQueue, FailureStopsTheDigitsBehind) {
    DtmfQueue q;
    ASSERT_TRUE(q.send("123", false, 0).has_value());
    // The 481 ends '1' and also drops '2' and '3', so the count falls from 3 to 0 and a number is
    // never dialled with a gap in it.
    auto f = q.on_final(481);
    EXPECT_EQ(f->digit, '1');
    EXPECT_FALSE(f->next.has_value());
    EXPECT_EQ(q.outstanding(), 0u);

    // The first INFO could not go: nothing stays queued.
    ASSERT_TRUE(q.send("45", false, 0).has_value());
    // send_failed has to clear the key in flight as well as those behind it. If it stayed, the '6'
    // below would only join the queue and wait for a response that cannot come.
    q.send_failed();
    EXPECT_EQ(q.outstanding(), 0u);
    EXPECT_FALSE(q.in_flight().has_value());
    EXPECT_EQ(q.send("6", false, 0)->value().key, '6');
}

TEST(DtmfQueue, RefusalsQueueNothing) {
    struct Case {
        std::string text;
        std::uint32_t ms;
        DtmfError error;
    };
    // The whole text is checked before anything is queued: "1e2" starts with a good key and still
    // leaves the queue empty.
    const Case cases[] = {
        {"e", 0, unknown_digit()},
        {"1e2", 0, unknown_digit()},
        {"", 0, unknown_digit()},
        {"1\xff", 0, unknown_digit()},           // not UTF-8
        {"1\u20ac", 0, unknown_digit()},         // above U+00FF
        {"1\u00e9", 0, unknown_digit()},
        {"12", 39, tone_too_short(39)},
        {"12", 10001, tone_too_long(10001)},
        {std::string(65, '1'), 0, too_many_digits(64)},
    };
    for (const auto& c : cases) {
        DtmfQueue q;
        auto r = q.send(c.text, false, c.ms);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
        EXPECT_EQ(q.outstanding(), 0u);
    }
}

TEST(DtmfQueue, CapCountsTheDigitInFlightAndGivesItsOwnError) {
    DtmfQueue q;
    ASSERT_TRUE(q.send(std::string(60, '0'), false, 0).has_value());
    EXPECT_EQ(q.outstanding(), 60u);
    // 60 outstanding plus 5 is 65, over the cap of 64. The text is refused whole; the four free
    // places are not filled with part of it.
    EXPECT_EQ(q.send("12345", false, 0).error(), too_many_digits(64));
    // Too many digits is told as such even when they are bad keys too.
    EXPECT_EQ(q.send("eeeee", false, 0).error(), too_many_digits(64));
    EXPECT_EQ(q.outstanding(), 60u);
    // 60 plus 4 reaches 64 exactly, which is still allowed.
    EXPECT_EQ(q.send("1234", false, 0).value(), std::nullopt);
    EXPECT_EQ(q.outstanding(), 64u);
    EXPECT_EQ(q.send("1", false, 0).error(), too_many_digits(64));
    // Each answered INFO makes room for one more.
    ASSERT_TRUE(q.on_final(200).has_value());
    EXPECT_TRUE(q.send("1", false, 0).has_value());
    // Characters, not bytes, are counted: "é" is one character (and no key).
    DtmfQueue r;
    // 63 plus one character is 64 and fits, so the key check gets its turn. Counted as two bytes
    // it would be 65, and the error would be too_many_digits.
    ASSERT_TRUE(r.send(std::string(63, '0'), false, 0).has_value());
    EXPECT_EQ(r.send("\u00e9", false, 0).error(), unknown_digit());
}

}  // namespace
}  // namespace kelvor::ua::dtmf
