/*
 * Checks the text-level rules that header values share: splitting at delimiters outside quotes and
 * angle brackets, trimming, unfolding, unquoting and reading bounded numbers. The later tests
 * apply these to whole values such as media types, CSeq, RAck and dates, where both the result and
 * the exact error are compared. Most inputs sit in tables, so a new case is usually one more row.
 * The delimiter scan is also compared with a plain byte loop on generated text, because its
 * block-wise skipping has edge cases that a table would miss.
 */
#include "kelvor-core/msg/grammar.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvor {
namespace {

std::vector<Param> all(Params p) { return {p.begin(), p.end()}; }
std::vector<std::string_view> items(std::string_view v) {
    CommaList l(v);
    return {l.begin(), l.end()};
}

// The first semicolon outside quotes and brackets ends the main value, so the ones in
// <sip:a@b;lr;...> do not count. The rest stays one trimmed text that is only cut up when iterated
// or searched.
TEST(ParamsTest, SplitRespectsQuotesAndAngleBrackets) {
    auto [main, params] = Params::split(" <sip:a@b;lr;x=\"y\">  ; tag = 12 ;q=\"a;b\\\";c\" ; ; flag ;e= ");
    EXPECT_EQ(main, "<sip:a@b;lr;x=\"y\">");
    EXPECT_EQ(params.text(), "tag = 12 ;q=\"a;b\\\";c\" ; ; flag ;e=");
    // Iterating drops the empty piece between two semicolons and keeps values raw, quotes and
    // backslashes included. It also tells "flag", which has no equals sign and gives nullopt, from
    // "e=", which gives an empty text.
    const std::vector<Param> want = {
        {"tag", "12"}, {"q", "\"a;b\\\";c\""}, {"flag", std::nullopt}, {"e", ""}};
    EXPECT_EQ(all(params), want);
    EXPECT_EQ(params.get("TAG"), std::optional<CowText>(CowText(std::string_view("12"))));
    // Unlike iteration, get() removes the quotes and resolves escapes. Dropping the backslash
    // changes the bytes, so this result cannot borrow from the input.
    EXPECT_EQ(params.get("q")->view(), "a;b\";c");
    EXPECT_FALSE(params.get("q")->is_borrowed());
    // Through get() a bare flag and an empty value look alike; a caller who must tell them apart
    // has to iterate.
    EXPECT_EQ(params.get("flag")->view(), "");
    EXPECT_EQ(params.get("e")->view(), "");
    EXPECT_FALSE(params.get("missing"));
    EXPECT_TRUE(params.has("Flag"));
    EXPECT_FALSE(params.has("fla"));

    auto [m2, p2] = Params::split("value-only");
    EXPECT_EQ(m2, "value-only");
    EXPECT_EQ(p2.text(), "");
    EXPECT_TRUE(all(p2).empty());
}

// Names match in any case, so "A=2" repeats "a=1" and get() gives the first. Iteration still
// yields both, which is why b is at index 2 and not 1.
TEST(ParamsTest, FirstOccurrenceWinsAndEqualsInsideQuotesStays) {
    Params p("a=1;A=2;b=\"x=y\";c=<d=e>");
    EXPECT_EQ(p.get("a")->view(), "1");
    EXPECT_EQ(all(p)[2], (Param{"b", "\"x=y\""}));
    EXPECT_EQ(all(p)[3], (Param{"c", "<d=e>"}));
}

// Empty items are reported, unlike empty parameters: "a,,b," gives four items, and empty text
// gives one empty item, not none.
TEST(CommaListTest, ItemsIncludingEmptyOnes) {
    EXPECT_EQ(items(""), std::vector<std::string_view>{""});
    EXPECT_EQ(items("a, b ,c"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_EQ(items("a,,b,"), (std::vector<std::string_view>{"a", "", "b", ""}));
    EXPECT_EQ(items("\"Doe, John\" <sip:j@x>, <sip:a,b@c>;p=\"1,2\""),
              (std::vector<std::string_view>{"\"Doe, John\" <sip:j@x>", "<sip:a,b@c>;p=\"1,2\""}));
}

// The delimiter scan byte by byte, as the grammar reads it.
std::size_t find_counted_slowly(std::string_view text, char delim, std::size_t from) {
    // Quotes outrank brackets, so a '<' inside quotes opens nothing. The angle state is a flag,
    // not a depth: in "<<>;" the first '>' closes it and the semicolon is found. The state starts
    // clear at the given offset, even if that offset lies inside a quoted part.
    bool quoted = false, escaped = false, angle = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Only the one byte after a backslash is escaped, so in "\\" the second backslash does
            // not escape the closing quote. Outside quotes a backslash is an ordinary byte.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (c == delim && !angle) {
            return i;
        }
    }
    // An unclosed quote or bracket hides every later delimiter and ends here.
    return std::string_view::npos;
}

// The scan skips plain runs many bytes at a time: quotes, escapes, brackets and
// delimiters at every offset around those blocks must still count as they do alone.
TEST(FindCountedTest, AgreesWithTheByteByByteScan) {
    // Eight of the 15 characters are plain, which makes runs long enough to be skipped, broken by
    // special bytes at changing offsets.
    constexpr std::string_view kAlphabet = "aaaaaaaa\"\\<>;,=";
    std::uint32_t seed = 12345;
    // The multiplication wraps at 32 bits by design. The upper half is returned because the low
    // bits of such a generator repeat after short periods. The fixed seed makes a failing round
    // come back on the next run.
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    std::string text;
    for (int round = 0; round < 20000; ++round) {
        text.clear();
        const std::size_t len = next() % 72;
        for (std::size_t i = 0; i < len; ++i) text += kAlphabet[next() % kAlphabet.size()];
        // The range includes len itself, so a scan that starts at the very end of the text is
        // covered too.
        const std::size_t from = len == 0 ? 0 : next() % (len + 1);
        for (char delim : {';', ',', '='})
            ASSERT_EQ(find_counted(text, delim, from), find_counted_slowly(text, delim, from))
                << "text " << text << " delim " << delim << " from " << from;
    }
}

// unfold() replaces a line break and the blanks after it with one space but leaves blanks before
// it: "a \r\n   b" becomes "a  b" with two spaces. A bare LF counts as a break. Both functions
// borrow the input unless bytes have to change.
TEST(QuotingTest, UnfoldAndUnquote) {
    const std::string_view plain = "no breaks here";
    CowText u = unfold(plain);
    EXPECT_TRUE(u.is_borrowed());
    EXPECT_EQ(u.view().data(), plain.data());
    EXPECT_EQ(unfold("a \r\n   b\n\tc").view(), "a  b c");
    EXPECT_FALSE(unfold("a\r\n   b").is_borrowed());
    EXPECT_EQ(unfold("a\r\n   b").view(), "a b");

    EXPECT_EQ(unquote("  \"say \\\"hi\\\"\" ").view(), "say \"hi\"");
    // A single quote mark cannot be both the opening and the closing one, so it is left as text.
    EXPECT_EQ(unquote("\"").view(), "\"");
    EXPECT_EQ(unquote("\"\"").view(), "");
    EXPECT_EQ(unquote(" token ").view(), "token");
    EXPECT_TRUE(unquote("\"abc\"").is_borrowed());
    EXPECT_EQ(unquote("\"ab\\\"").view(), "ab\\");  // a final lone backslash stays

    // is_quoted() is stricter than unquote() about the end: it wants the last quote to be
    // unescaped and the only closing one. A value ending in an escaped quote is therefore not
    // quoted here, although unquote() above still strips its outer marks.
    EXPECT_TRUE(is_quoted(" \"a\\\"b\" "));
    EXPECT_FALSE(is_quoted("\"a\"b\""));
    EXPECT_FALSE(is_quoted("\""));
    EXPECT_FALSE(is_quoted("\"a\\\""));
    EXPECT_FALSE(is_quoted("a"));
    EXPECT_TRUE(is_quoted("\"\""));
}

// Type and subtype keep the case they were written in; is() ignores case but compares whole names,
// so "sdpx" does not match "SDP".
TEST(MediaTypeTest, ParseAndCompare) {
    auto m = MediaTypeRef::parse(" Application / SDP ; charset=\"utf-8\"");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->type, "Application");
    EXPECT_EQ(m->subtype, "SDP");
    EXPECT_TRUE(m->is("application", "sdp"));
    EXPECT_FALSE(m->is("application", "sdpx"));
    EXPECT_EQ(m->params().get("charset")->view(), "utf-8");
    struct Bad { std::string_view v; std::string_view text; };
    // A missing slash, an empty half and inner whitespace have separate messages. In "text/ ;a=b"
    // the parameters are cut off first, which leaves the subtype empty.
    for (const auto& b : {Bad{"", "media type has no subtype"}, Bad{"text", "media type has no subtype"},
                          Bad{"/plain", "media type is type/subtype"}, Bad{"text/ ;a=b", "media type is type/subtype"},
                          Bad{"te xt/plain", "whitespace inside a media type"},
                          Bad{"text/pl\tain", "whitespace inside a media type"}}) {
        auto r = MediaTypeRef::parse(b.v);
        ASSERT_FALSE(r) << b.v;
        EXPECT_EQ(r.error(), HeaderError::malformed(b.text)) << b.v;
    }
}

TEST(CSeqTest, ParseTable) {
    auto ok = CSeq::parse(" 4711\tINVITE ");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (CSeq{4711, Method::Known::Invite}));
    auto ext = CSeq::parse("1 invite");
    ASSERT_TRUE(ext);
    // The lower-case name is compared with what from_bytes makes of the same bytes, since SIP
    // method names are case-sensitive.
    EXPECT_EQ(ext->method, *Method::from_bytes("invite"));
    EXPECT_EQ(CSeq::parse("4294967295 ACK")->number, 4294967295u);
    struct Bad { std::string_view v; HeaderError e; };
    // The number of parts is checked first, then the number, then the method. 4294967296 is one
    // above the 32-bit maximum; it is all digits, so it is out of range and not malformed.
    for (const auto& b : {Bad{"1 INVITE extra", HeaderError::malformed("CSeq is a number and a method")},
                          Bad{"1", HeaderError::malformed("CSeq is a number and a method")},
                          Bad{"", HeaderError::malformed("CSeq is a number and a method")},
                          Bad{"4294967296 INVITE", HeaderError::out_of_range()},
                          Bad{"-1 INVITE", HeaderError::malformed("expected digits")},
                          Bad{"x1 IN:VITE", HeaderError::malformed("expected digits")},  // the number first
                          Bad{"1 IN:VITE", HeaderError::malformed("CSeq method is not a token")}}) {
        auto r = CSeq::parse(b.v);
        ASSERT_FALSE(r) << b.v;
        EXPECT_EQ(r.error(), b.e) << b.v;
    }
}

TEST(RAckTest, ParseTable) {
    auto ok = RAck::parse("776656 1 INVITE");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (RAck{776656, 1, Method::Known::Invite}));
    struct Bad { std::string_view v; HeaderError e; };
    // The same order holds for three parts. Quote marks are not token characters, so "INVITE" in
    // quotes is refused as a method.
    for (const auto& b : {Bad{"1 INVITE", HeaderError::malformed("RAck is two numbers and a method")},
                          Bad{"1 2 INVITE x", HeaderError::malformed("RAck is two numbers and a method")},
                          Bad{"a 2 INVITE", HeaderError::malformed("expected digits")},
                          Bad{"1 b INVITE", HeaderError::malformed("expected digits")},
                          Bad{"1 99999999999 INVITE", HeaderError::out_of_range()},
                          Bad{"1 2 \"INVITE\"", HeaderError::malformed("RAck method is not a token")}}) {
        auto r = RAck::parse(b.v);
        ASSERT_FALSE(r) << b.v;
        EXPECT_EQ(r.error(), b.e) << b.v;
    }
}

TEST(SipDateTest, ParseTable) {
    auto d = SipDate::parse("Sat, 13 Nov 2010 23:29:00 GMT");
    ASSERT_TRUE(d) << d.error();
    // The fields are year, weekday, day, month and then the time. Weekdays count from Monday as 0,
    // so Saturday is 5, while months count from 1, so November is 11.
    EXPECT_EQ(*d, (SipDate{2010, 5, 13, 11, 23, 29, 0}));
    // Second 60 is accepted for a leap second; 61 in the table below is not.
    EXPECT_EQ(SipDate::parse("Mon, 01 Jan 2024 00:00:60 GMT")->second, 60);
    EXPECT_EQ(SipDate::parse("Thu, 21 Feb 2002 13:02:03 GMT")->weekday, 3);
    struct Bad { std::string_view v; std::string_view text; };
    // Names and GMT are matched in exact case and numbers must have their full width, so "3" and
    // "210" are malformed, while "32" and "00" have the right form and fail on range.
    for (const auto& b : {
             Bad{"Sat, 13 Nov 2010 23:29:00", "Date is too short"},
             Bad{"Sat, 13 Nov 2010 23:29:00 UTC", "Date is GMT or nothing"},
             Bad{"Sat, 13 Nov 2010 23:29:00 gmt", "Date is GMT or nothing"},
             Bad{"Sat, 13 Nov 2010 23:29:00 GMT x", "Date has trailing text"},
             Bad{"Sat 13 Nov 2010 23:29:00 GMT", "Date has no comma after the day"},
             Bad{"sat, 13 Nov 2010 23:29:00 GMT", "Date has an unknown weekday"},
             Bad{"Sat, 13 nov 2010 23:29:00 GMT", "Date has an unknown month"},
             Bad{"Sat, 13 Nov 2010 23:29 GMT", "Date has no time"},
             Bad{"Sat, 13 Nov 2010 23:29:00:00 GMT", "Date has no time"},
             Bad{"Sat, 3 Nov 2010 23:29:00 GMT", "Date has a malformed number"},
             Bad{"Sat, 13 Nov 210 23:29:00 GMT", "Date has a malformed number"},
             Bad{"Sat, 13 Nov 2010 23:29:61 GMT", "Date is out of range"},
             Bad{"Sat, 32 Nov 2010 23:29:00 GMT", "Date is out of range"},
             Bad{"Sat, 00 Nov 2010 23:29:00 GMT", "Date is out of range"},
             Bad{"Sat, 13 Nov 2010 24:00:00 GMT", "Date is out of range"},
         }) {
        auto r = SipDate::parse(b.v);
        ASSERT_FALSE(r) << b.v;
        EXPECT_EQ(r.error(), HeaderError::malformed(b.text)) << b.v;
        EXPECT_EQ(r.error().message(), "malformed header field: " + std::string(b.text));
    }
}

TEST(NumbersTest, DigitsSmallAndIndexOf) {
    // digits() returns the value and how many digits were written, leading zeros included: "070"
    // is 70 with 3 digits. Too large a number is not an error here but an empty value, which lets
    // a caller choose its own error.
    EXPECT_EQ(*digits(" 070 "), (Decimal{70, 3}));
    EXPECT_EQ(*digits("4294967295"), (Decimal{4294967295u, 10}));
    EXPECT_EQ(*digits("4294967296"), (Decimal{std::nullopt, 10}));
    EXPECT_EQ(*digits("123456789012345678901234567890"), (Decimal{std::nullopt, 30}));
    for (std::string_view bad : {"", " ", "1a", "+1", "1 2"})
        EXPECT_EQ(digits(bad).error(), HeaderError::malformed("expected digits")) << bad;
    EXPECT_EQ(*small("07", 1, 31), 7);
    // One digit where two are expected fails on form before the bounds 1 to 31 are looked at.
    EXPECT_EQ(small("7", 1, 31).error(), HeaderError::malformed("Date has a malformed number"));
    EXPECT_EQ(small("99", 1, 31).error(), HeaderError::malformed("Date is out of range"));
    constexpr std::string_view table[] = {"a", "b", "b"};
    // With duplicates the first index is returned, and case matters.
    EXPECT_EQ(index_of(table, "b"), 1u);
    EXPECT_FALSE(index_of(table, "B"));
}

}  // namespace
}  // namespace kelvor
