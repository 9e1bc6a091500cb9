/*
 * Runs the SDP parser and its writer against each other: parse turns text into either a session
 * description or an SdpError, and a description is then checked field by field and printed again.
 * Round trips carry much of the weight, because a description that prints and parses back to an
 * equal value has kept what its type can hold. The published examples and the error table are
 * parameterised suites, with one test body run once per row. The remaining tests cover line
 * endings, white space, repeated lines and number spelling. Row labels end up in the registered
 * test names, so they must stay distinct after clean-up.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvor-core/sdp/parse.hpp"
#include "rfc_examples.hpp"

namespace kelvor::sdp {
namespace {

using fixtures::crlf;

// ---- Published examples -------------------------------------------------------------

class Rfc4317Examples : public ::testing::TestWithParam<fixtures::Example> {};

// Each example must go from text to description and back without a byte changing. to_string and
// to_bytes are both held to the CR LF form that crlf builds from the fixture.
TEST_P(Rfc4317Examples, ParseAndPrintBackByteForByte) {
    const std::string wire = crlf(GetParam().lines);
    auto sd = parse(wire);
    // The streamed message is evaluated just when the assertion fails, so error() is not asked of
    // a successful result. The assertion is fatal because the lines below dereference sd.
    ASSERT_TRUE(sd.has_value()) << sd.error().message();
    EXPECT_EQ(sd->session_name, " ");  // the RFC's subject line is a single space
    EXPECT_EQ(sd->to_string(), wire);
    auto bytes = sd->to_bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), wire);

    // The same text with bare LF endings reads the same and prints with CR LF.
    auto lf = parse(GetParam().lines);
    ASSERT_TRUE(lf.has_value());
    EXPECT_EQ(*lf, *sd);
}

INSTANTIATE_TEST_SUITE_P(All, Rfc4317Examples, ::testing::ValuesIn(fixtures::rfc4317),
                         [](const auto& info) {
                             std::string n;
                             // Skips the first nine characters of the example's name. A fixture
                             // name therefore needs at least ten: nine to skip and one to leave a
                             // suffix that is not empty.
                             for (const char* p = info.param.name + 9; *p; ++p) {
                                 // GoogleTest takes letters, digits and underscores in a parameter
                                 // name, so whatever is not a digit or lower-case letter becomes
                                 // '_'. The conditional binds looser than ||, so the whole
                                 // condition picks the character: "a-B" gives "a__".
                                 n += (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') ? *p : '_';
                             }
                             return n;
                         });

TEST(Rfc4566Example, ReadsEveryFieldAndPrintsBack) {
    const std::string wire = crlf(fixtures::rfc4566_section5.lines);
    auto sd = parse(wire);
    ASSERT_TRUE(sd.has_value()) << sd.error().message();
    EXPECT_EQ(sd->to_string(), wire);

    EXPECT_EQ(sd->origin.username, "jdoe");
    EXPECT_EQ(sd->origin.session_id, 2890844526u);
    EXPECT_EQ(sd->origin.session_version, 2890842807u);
    EXPECT_EQ(sd->origin.network_type, "IN");
    EXPECT_EQ(sd->origin.address_type, "IP4");
    EXPECT_EQ(sd->origin.address, "10.47.16.5");
    EXPECT_EQ(sd->session_name, "SDP Seminar");
    EXPECT_EQ(sd->info, "A Seminar on the session description protocol");
    EXPECT_EQ(sd->uri, "http://www.example.com/seminars/sdp.pdf");
    // Size checks that guard an index are fatal, so a wrong count ends the test instead of reading
    // past the vector.
    ASSERT_EQ(sd->emails.size(), 1u);
    EXPECT_EQ(sd->emails[0], "j.doe@example.com (Jane Doe)");
    EXPECT_TRUE(sd->phones.empty());
    ASSERT_TRUE(sd->connection.has_value());
    EXPECT_EQ(sd->connection->address, "224.2.17.12/127");
    ASSERT_EQ(sd->timings.size(), 1u);
    EXPECT_EQ(sd->timings[0].start, 2873397496u);
    EXPECT_EQ(sd->timings[0].stop, 2873404696u);
    EXPECT_TRUE(sd->timings[0].repeats.empty());
    ASSERT_EQ(sd->attributes.size(), 1u);
    EXPECT_EQ(sd->attributes[0], Attribute::flag("recvonly"));

    ASSERT_EQ(sd->media.size(), 2u);
    EXPECT_EQ(sd->media[0].media, "audio");
    EXPECT_EQ(sd->media[0].port, 49170);
    // A port without a slash leaves the count empty; it is not filled in as 1.
    EXPECT_FALSE(sd->media[0].port_count.has_value());
    EXPECT_EQ(sd->media[0].protocol, "RTP/AVP");
    EXPECT_EQ(sd->media[0].formats, std::vector<std::string>{"0"});
    // The a=recvonly line stands before the first m=, so it stays with the session and is not
    // copied into the sections.
    EXPECT_TRUE(sd->media[0].attributes.empty());
    EXPECT_EQ(sd->media[1].formats, std::vector<std::string>{"99"});
    ASSERT_EQ(sd->media[1].attributes.size(), 1u);
    EXPECT_EQ(sd->media[1].attributes[0], Attribute::with_value("rtpmap", "99 h263-1998/90000"));
    // A section can be printed on its own: the m= line, then what belongs to it, each line closed
    // with CR LF.
    EXPECT_EQ(sd->media[1].to_string(), "m=video 51372 RTP/AVP 99\r\na=rtpmap:99 h263-1998/90000\r\n");
}

// ---- Line handling ------------------------------------------------------------------

constexpr const char* kMinimal = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n";

// Every variant must equal the description read from kMinimal and print as exactly that text, so
// the output does not depend on how the input was laid out. Blank lines are dropped between other
// lines as well as at the ends, and the body is trimmed at both ends.
TEST(ParseLines, EndingsBlankLinesAndSurroundingWhiteSpaceReadAlike) {
    auto base = parse(kMinimal);
    ASSERT_TRUE(base.has_value()) << base.error().message();
    const char* variants[] = {
        "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\n",
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n\r\n\r\n\n",
        "  \r\n\t v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n\r\ns=-\nt=0 0   \r\n ",
        // Unicode white space (NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEXT LINE) is trimmed too.
        "\xC2\xA0\xE3\x80\x80v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\xC2\x85",
    };
    for (const char* v : variants) {
        auto sd = parse(v);
        ASSERT_TRUE(sd.has_value()) << v << ": " << sd.error().message();
        EXPECT_EQ(*sd, *base) << v;
        EXPECT_EQ(sd->to_string(), kMinimal);
    }
}

// Fixed fields split on the same white space the body is trimmed of, so a line
// that ends the body reads as it would anywhere else and every print parses back.
TEST(ParseLines, FixedFieldsSplitOnTheWhiteSpaceTheBodyIsTrimmedOf) {
    auto base = parse(kMinimal);
    ASSERT_TRUE(base.has_value());
    // The literals are broken after the hex escapes because an escape swallows every hex digit
    // that follows: \x80 directly before 0 would be read as \x800. The separators tried are a
    // vertical tab and U+3000 in the first body and U+00A0 in the second, which also ends its t=
    // line with a vertical tab.
    for (const char* v : {"v=0\r\no=-\v1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0\xE3\x80\x80" "0\r\n",
                          "v=0\r\no=- 1\xC2\xA0" "1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\v\r\n"}) {
        auto sd = parse(v);
        ASSERT_TRUE(sd.has_value()) << v << ": " << sd.error().message();
        EXPECT_EQ(*sd, *base) << v;
    }
    const std::string_view tail_of_tabs("v=0\no=u 7 7 I I h\ns=\nt=1 2\nm=d 2 /\nc=I I\t\v\t=");
    auto first = parse(tail_of_tabs);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto again = parse(first->to_string());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *first);
    // Equal prints show that the output has settled: printing a parsed print changes nothing
    // further.
    EXPECT_EQ(again->to_string(), first->to_string());
}

// Lines are cut at LF and then lose a single CR. The s= line ends in CR CR LF, so one CR stays in
// the name and the value is "a\rb\r". The writer adds CR LF after it, which restores the same
// bytes, and the second parse gives an equal description.
TEST(ParseLines, OnlyOneTrailingCrIsRemovedAndInnerCrStays) {
    auto sd = parse("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=a\rb\r\r\nt=0 0\r\n");
    ASSERT_TRUE(sd.has_value()) << sd.error().message();
    EXPECT_EQ(sd->session_name, "a\rb\r");
    auto again = parse(sd->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *sd);
}

// The lines stand in the order the writer emits, because the print is compared with the input as
// one string. i=, c=, b=, k= and a= occur both before and after an m=, which shows that the later
// ones go to the section and not to the session.
TEST(ParseLines, FullDescriptionRoundTripsThroughTheWriter) {
    const std::string wire =
        "v=0\r\n"
        "o=carol 18446744073709551615 0 IN IP6 2001:db8::1\r\n"
        "s=All lines\r\n"
        "i=session info\r\n"
        "u=https://example.com/x\r\n"
        "e=one@example.com\r\n"
        "e=two@example.com\r\n"
        "p=+1 555 0100\r\n"
        "c=IN IP4 224.2.1.1/127/3\r\n"
        "b=CT:128\r\n"
        "b=AS:64\r\n"
        "t=3034423619 3042462419\r\n"
        "r=7d 1h 0 25h\r\n"
        "r=604800 3600 0 90000\r\n"
        "t=0 0\r\n"
        "z=2882844526 -1h 2898848070 0\r\n"
        "k=prompt\r\n"
        "a=group:BUNDLE a v\r\n"
        "a=tool:\r\n"
        "a=:odd\r\n"
        "m=audio 5004/2 RTP/AVP 0 101\r\n"
        "i=voice\r\n"
        "c=IN IP4 192.0.2.10\r\n"
        "b=AS:80\r\n"
        "k=clear:secret\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:101 0-15\r\n"
        "a=sendrecv\r\n"
        "m=application 9 UDP/DTLS/SCTP\r\n";
    auto sd = parse(wire);
    ASSERT_TRUE(sd.has_value()) << sd.error().message();
    EXPECT_EQ(sd->to_string(), wire);
    // 2^64 - 1 is the largest session id that fits. One more than this is expected to fail as a
    // malformed number in the error table below.
    EXPECT_EQ(sd->origin.session_id, 18446744073709551615u);
    ASSERT_EQ(sd->timings.size(), 2u);
    // Repeat lines are kept as written. 7d is not turned into 604800, so both spellings print back
    // unchanged.
    EXPECT_EQ(sd->timings[0].repeats, (std::vector<std::string>{"7d 1h 0 25h", "604800 3600 0 90000"}));
    EXPECT_TRUE(sd->timings[1].repeats.empty());
    EXPECT_EQ(sd->zone, "2882844526 -1h 2898848070 0");
    EXPECT_EQ(sd->key, KeyLine{"prompt"});
    // A colon with nothing after it means an empty value, which is different from a flag. As a
    // flag, a=tool: would lose its colon when printed.
    EXPECT_EQ(sd->attributes[1], Attribute::with_value("tool", ""));
    // A leading colon still splits the line and leaves the name empty.
    EXPECT_EQ(sd->attributes[2], Attribute::with_value("", "odd"));
    const auto& audio = sd->media[0];
    EXPECT_EQ(audio.port, 5004);
    EXPECT_EQ(audio.port_count, 2);
    EXPECT_EQ(audio.info, "voice");
    EXPECT_EQ(audio.connection->address, "192.0.2.10");
    EXPECT_EQ(audio.bandwidths, std::vector<std::string>{"AS:80"});
    EXPECT_EQ(audio.key, KeyLine{"clear:secret"});
    EXPECT_EQ(audio.attributes[1], Attribute::with_value("fmtp", "101 0-15"));
    EXPECT_EQ(audio.attributes[2], Attribute::flag("sendrecv"));
    // Media, port and protocol are enough for an m= line; the format list may be empty.
    EXPECT_TRUE(sd->media[1].formats.empty());

    auto again = parse(sd->to_bytes());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *sd);
}

// Numbers are stored as values, not as spelled, so they print in one form: +7 and 007 both become
// 7, and +49170/+2 becomes 49170/2. Surplus words on o=, c= and t= are dropped (extra, junk,
// more), whereas further words on m= are formats and are kept.
TEST(ParseLines, FieldsAreSplitOnRunsOfAsciiWhiteSpaceAndNormalisedOnOutput) {
    auto sd = parse(
        "v=0\r\no=u  +7\t007 IN IP4 host extra\r\ns=-\r\nc=IN\tIP4   a.example\r\nc=IN IP4 b.example junk\r\n"
        "t=+0   10 more\r\nm=audio  +49170/+2  RTP/AVP   0\t8 \r\n");
    ASSERT_TRUE(sd.has_value()) << sd.error().message();
    EXPECT_EQ(sd->origin.session_id, 7u);
    EXPECT_EQ(sd->origin.session_version, 7u);
    EXPECT_EQ(sd->origin.address, "host");
    EXPECT_EQ(sd->connection->address, "b.example");  // a later c= replaces
    EXPECT_EQ(sd->timings[0].stop, 10u);
    EXPECT_EQ(sd->media[0].port, 49170);
    EXPECT_EQ(sd->media[0].port_count, 2);
    EXPECT_EQ(sd->media[0].formats, (std::vector<std::string>{"0", "8"}));
    EXPECT_EQ(sd->to_string(),
              "v=0\r\no=u 7 7 IN IP4 host\r\ns=-\r\nc=IN IP4 b.example\r\nt=0 10\r\nm=audio 49170/2 RTP/AVP 0 8\r\n");
}

// Repeating one of these lines is not an ordering error; the last one wins. The two levels stay
// apart: the session's info is still i2 after the section has read m1 and m2.
TEST(ParseLines, LaterSingleLinesReplaceEarlierOnes) {
    auto sd = parse(
        "v=0\r\no=a 1 1 IN IP4 x\r\no=b 2 2 IN IP4 y\r\ns=one\r\ns=two\r\ni=i1\r\ni=i2\r\nt=0 0\r\n"
        "m=audio 1 RTP/AVP 0\r\ni=m1\r\ni=m2\r\nk=k1\r\nk=k2\r\n");
    ASSERT_TRUE(sd.has_value()) << sd.error().message();
    EXPECT_EQ(sd->origin.username, "b");
    EXPECT_EQ(sd->session_name, "two");
    EXPECT_EQ(sd->info, "i2");
    EXPECT_EQ(sd->media[0].info, "m2");
    EXPECT_EQ(sd->media[0].key, KeyLine{"k2"});
}

// An r= line joins the nearest t= before it, so a goes to the first timing and b and c to the
// second. Its text is stored without being interpreted, which is why bare letters are accepted
// here.
TEST(ParseLines, RepeatLinesAttachToTheirTiming) {
    auto sd = parse("v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nt=1 2\r\nr=a\r\nt=3 4\r\nr=b\r\nr=c\r\n");
    ASSERT_TRUE(sd.has_value()) << sd.error().message();
    ASSERT_EQ(sd->timings.size(), 2u);
    EXPECT_EQ(sd->timings[0].repeats, std::vector<std::string>{"a"});
    EXPECT_EQ(sd->timings[1].repeats, (std::vector<std::string>{"b", "c"}));
}

TEST(ParseLines, SpanAndStringViewEntryPointsAgree) {
    std::string wire = crlf(fixtures::rfc4317[0].lines);
    // The span borrows the string's characters as unsigned bytes, so wire has to stay alive and
    // unchanged while parse reads them.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
    auto a = parse(bytes);
    auto b = parse(wire);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

// ---- Errors -------------------------------------------------------------------------

struct ErrorCase {
    // Label shown on failure and source of the test's name. Two labels that differ just in
    // punctuation or capitals would collapse into the same name, which GoogleTest rejects.
    const char* what;
    std::string body;
    SdpError error;
    // Exact wording of message(), so changing a sentence in the parser means changing its rows
    // here.
    const char* sentence;
};

std::string head() { return "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n"; }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// The variant and its text are compared separately, so a wrong line number is caught even if the
// sentence were right, and the reverse.
TEST_P(ParseErrors, FailWithTheVariantAndItsSentence) {
    const auto& c = GetParam();
    auto sd = parse(c.body);
    ASSERT_FALSE(sd.has_value()) << c.what;
    EXPECT_EQ(sd.error(), c.error) << c.what << ": " << sd.error().message();
    EXPECT_EQ(sd.error().message(), c.sentence) << c.what;
}

using E = SdpError;

// Some rows also fix which fault is reported when there are several. The broken UTF-8 in an s=
// line after t= gives NotUtf8, so encoding is judged before line order. With both o= and v=
// absent, o= is named; with v= and t= absent, v= is named. An o= line placed first is not a fault
// in itself, but a v= after it is out of order. The number rows sit just outside the limits: 70000
// exceeds a 16-bit port, and 18446744073709551616 is 2^64.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrors,
    ::testing::Values(
        ErrorCase{"invalid UTF-8", head() + "s=\xC3\x28\r\n", E::NotUtf8{}, "not UTF-8"},
        ErrorCase{"surrogate in UTF-8", head() + "a=\xED\xA0\x80\r\n", E::NotUtf8{}, "not UTF-8"},
        ErrorCase{"overlong UTF-8", head() + "a=\xC0\xAF\r\n", E::NotUtf8{}, "not UTF-8"},
        ErrorCase{"only white space", " \r\n\t\r\n\xE2\x80\xA8 ", E::Empty{}, "empty session description"},
        ErrorCase{"nothing at all", "", E::Empty{}, "empty session description"},
        ErrorCase{"letter alone", head() + "a\r\n", E::BadLine{5}, "line 5 is not type=value"},
        ErrorCase{"starts with =", head() + "=x\r\n", E::BadLine{5}, "line 5 is not type=value"},
        ErrorCase{"digit type", "v=0\r\n1=x\r\n", E::BadLine{2}, "line 2 is not type=value"},
        ErrorCase{"blank line keeps numbering", "v=0\r\n\r\n\r\n a=x\r\n", E::BadLine{4},
                  "line 4 is not type=value"},
        ErrorCase{"unknown letter x", "v=0\r\nx=1\r\n", E::UnknownType{2, 'x'}, "unknown type letter 'x' on line 2"},
        ErrorCase{"upper-case V", "V=0\r\n", E::UnknownType{1, 'V'}, "unknown type letter 'V' on line 1"},
        ErrorCase{"unknown letter in media", head() + "m=audio 1 RTP/AVP 0\r\nq=1\r\n", E::UnknownType{6, 'q'},
                  "unknown type letter 'q' on line 6"},
        ErrorCase{"s after i", "v=0\r\no=- 1 1 IN IP4 x\r\ni=info\r\ns=-\r\n", E::OutOfOrder{4, 's'},
                  "s= out of order on line 4"},
        ErrorCase{"r before t", "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nr=1d 1h 0\r\n", E::OutOfOrder{4, 'r'},
                  "r= out of order on line 4"},
        ErrorCase{"v after o", "o=- 1 1 IN IP4 x\r\nv=0\r\n", E::OutOfOrder{2, 'v'}, "v= out of order on line 2"},
        ErrorCase{"c after a in media", head() + "m=audio 1 RTP/AVP 0\r\na=x\r\nc=IN IP4 x\r\n",
                  E::OutOfOrder{7, 'c'}, "c= out of order on line 7"},
        ErrorCase{"s in media", head() + "m=audio 1 RTP/AVP 0\r\ns=-\r\n", E::OutOfOrder{6, 's'},
                  "s= out of order on line 6"},
        ErrorCase{"version 1", "v=1\r\n", E::UnsupportedVersion{}, "only SDP version 0 exists"},
        ErrorCase{"version 00", "v=00\r\n", E::UnsupportedVersion{}, "only SDP version 0 exists"},
        ErrorCase{"version with space", "v= 0\r\n", E::UnsupportedVersion{}, "only SDP version 0 exists"},
        ErrorCase{"neither o nor v", "s=-\r\nt=0 0\r\n", E::Missing{"o="}, "no o= line"},
        ErrorCase{"no s", "v=0\r\no=- 1 1 IN IP4 x\r\nt=0 0\r\n", E::Missing{"s="}, "no s= line"},
        ErrorCase{"no v", "o=- 1 1 IN IP4 x\r\ns=-\r\n", E::Missing{"v="}, "no v= line"},
        ErrorCase{"no t", "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nm=audio 1 RTP/AVP 0\r\n", E::Missing{"t="},
                  "no t= line"},
        ErrorCase{"port too large", head() + "m=audio 70000 RTP/AVP 0\r\n", E::BadNumber{5},
                  "malformed number on line 5"},
        ErrorCase{"port not a number", head() + "m=audio 5o04 RTP/AVP 0\r\n", E::BadNumber{5},
                  "malformed number on line 5"},
        ErrorCase{"lone sign port", head() + "m=audio + RTP/AVP 0\r\n", E::BadNumber{5}, "malformed number on line 5"},
        ErrorCase{"empty port count", head() + "m=audio 5004/ RTP/AVP 0\r\n", E::BadNumber{5},
                  "malformed number on line 5"},
        ErrorCase{"negative session id", "v=0\r\no=- -1 1 IN IP4 x\r\n", E::BadNumber{2}, "malformed number on line 2"},
        ErrorCase{"session version beyond 64 bits", "v=0\r\no=- 1 18446744073709551616 IN IP4 x\r\n",
                  E::BadNumber{2}, "malformed number on line 2"},
        ErrorCase{"timing not a number", "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nt=0 now\r\n", E::BadNumber{4},
                  "malformed number on line 4"},
        ErrorCase{"m with media and port only", head() + "m=audio 5004\r\n", E::Incomplete{5},
                  "line 5 is missing sub-fields"},
        ErrorCase{"m empty", head() + "m=\r\n", E::Incomplete{5}, "line 5 is missing sub-fields"},
        ErrorCase{"c with two fields", "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nc=IN IP4\r\n", E::Incomplete{4},
                  "line 4 is missing sub-fields"},
        ErrorCase{"media c with two fields", head() + "m=audio 1 RTP/AVP 0\r\nc=IN IP4\r\n", E::Incomplete{6},
                  "line 6 is missing sub-fields"},
        ErrorCase{"o with five fields", "v=0\r\no=- 1 1 IN IP4\r\n", E::Incomplete{2}, "line 2 is missing sub-fields"},
        ErrorCase{"t with one field", "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nt=0\r\n", E::Incomplete{4},
                  "line 4 is missing sub-fields"}),
    [](const auto& info) {
        std::string n;
        // Same clean-up as for the published examples, but from the first character: "c with two
        // fields" becomes "c_with_two_fields".
        for (const char* p = info.param.what; *p; ++p) n += (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ? *p : '_';
        return n;
    });

// A plain TEST does not use the parameterised fixture of the same name. It is registered under
// ParseErrors, while the rows run under Table/ParseErrors.
TEST(ParseErrors, FailureStopsAtTheFirstFaultInLineOrder) {
    // The bad number on line 2 is met before the unknown letter on line 3.
    auto sd = parse("v=0\r\no=- x 1 IN IP4 h\r\nx=1\r\n");
    ASSERT_FALSE(sd.has_value());
    EXPECT_EQ(sd.error(), SdpError(SdpError::BadNumber{2}));
}

}  // namespace
}  // namespace kelvor::sdp
