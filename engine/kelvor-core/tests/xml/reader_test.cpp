// The XML pull reader: tokens, skipped items, refused constructs, the attribute walk and
// reference resolution, each at its limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvor-core/xml/reader.hpp"

namespace kelvor::dialoginfo {
namespace {

using K = XmlToken::Kind;
using EK = PresenceError::Kind;

// What a body reads as: each token written "<a" (open), "<a/" (empty), "/a" (close) or
// "t:..." (text), or the failure's message last.
std::vector<std::string> tokens(std::string_view body) {
    // Tokens read before a failure stay in the result, so a case can check both what was delivered
    // and where reading stopped.
    std::vector<std::string> out;
    Reader reader(body);
    for (;;) {
        // A call has three outcomes: a failure, success with an empty optional at the end of the
        // body, and success with a token.
        auto t = reader.next();
        if (!t) {
            out.push_back(t.error().message());
            return out;
        }
        if (!*t) return out;
        // The first star opens the expected and the second the optional. tok refers into t, so it
        // is good only for this round of the loop.
        const auto& tok = **t;
        // Every view lies in the body.
        for (auto v : {tok.name, tok.attributes, tok.text}) {
            // An empty view may have a null pointer or one from elsewhere, so only views that hold
            // bytes are checked against the body's range.
            if (!v.empty()) {
                EXPECT_TRUE(v.data() >= body.data() && v.data() + v.size() <= body.data() + body.size());
            }
        }
        // Attributes are left out of the written form: `<a b='1'/>` and `<a/>` both come out as
        // "<a/".
        switch (tok.kind) {
            case K::Open: out.push_back("<" + std::string(tok.name)); break;
            case K::Empty: out.push_back("<" + std::string(tok.name) + "/"); break;
            case K::Close: out.push_back("/" + std::string(tok.name)); break;
            case K::Text: out.push_back("t:" + std::string(tok.text)); break;
        }
    }
}

using Tokens = std::vector<std::string>;

// The reader does not match tags to each other: a lone `<a>` or a lone `</a b='>'>` is read
// without complaint, so nesting is the caller's to check. References in text come out as written,
// with `&amp;` still five bytes, because resolving them is the work of unescape.
TEST(XmlReader, TokensAndSkippedItems) {
    // Rows worth care: `<!-->` and `<?>` count as whole items, their opening characters serving as
    // the end too. A `>` inside quotes does not end a tag, in a start tag or a close tag. A close
    // tag's name is trimmed of outer blanks but not cut at the first inner one, hence "/a b='>'".
    // Text before a broken tag is delivered first, and the failure comes from the following call.
    struct Case {
        std::string body;
        Tokens want;
    } cases[] = {
        {"<a>  \r\n <b/></a>", {"<a", "<b/", "/a"}},
        {"<a>\f</a>", {"<a", "t:\f", "/a"}},  // a form feed is character data
        {"<a> x &amp; y </a>", {"<a", "t: x &amp; y ", "/a"}},
        {"<?xml version=\"1.0\"?><a><?pi stuff?></a><?tail?>", {"<a", "/a"}},
        {"<?>x", {"t:x"}},
        {"<!-->x", {"t:x"}},
        {"<!---->x<!-- a - b -- c -->", {"t:x"}},
        {"<a b=\"x>y\" c='>'>", {"<a"}},
        {"</ a >", {"/a"}},
        {"</>", {"/"}},
        {"</a b='>'>", {"/a b='>'"}},
        {"<rpid:busy/>", {"<rpid:busy/"}},
        {"<a\tb='1'/>", {"<a/"}},
        {"", {}},
        {"   \n", {}},
        {"<", {"malformed presence document: a tag that never opens"}},
        {"<a>text<", {"<a", "t:text", "malformed presence document: a tag that never opens"}},
        {"<!DOCTYPE x [<!ENTITY a 'b'>]><x/>", {"refused: a declaration or CDATA section"}},
        {"<a><![CDATA[x]]></a>", {"<a", "refused: a declaration or CDATA section"}},
        {"<!-", {"refused: a declaration or CDATA section"}},
        {"<!-- x", {"malformed presence document: a comment"}},
        {"<? x", {"malformed presence document: a processing instruction"}},
        {"<a b='>", {"malformed presence document: a tag that never ends"}},
        {"</a", {"malformed presence document: a tag that never ends"}},
        {"< a>", {"malformed presence document: a tag with no name"}},
        {"<>", {"malformed presence document: a tag with no name"}},
        {"</>", {"/"}},
        {"<a>", {"<a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.body), c.want) << c.body;

    // tokens() drops the attribute text, so this checks it directly: the view runs from the end of
    // the name to the closing bracket and keeps the blanks on both sides.
    Reader reader("<dm:person id=\"p0\" >");
    auto t = reader.next();
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->kind, K::Open);
    EXPECT_EQ((*t)->name, "dm:person");
    EXPECT_EQ((*t)->attributes, " id=\"p0\" ");
}

TEST(XmlReader, TextAndSkipLimits) {
    // The limit itself must pass and one byte more must fail. The longer run yields no token at
    // all, not a shortened one.
    const std::string exact(XmlLimits::text_run, 'x');
    EXPECT_EQ(tokens(exact), Tokens{"t:" + exact});
    EXPECT_EQ(tokens(exact + "x"), Tokens{"too large: element content"});
    // A white-space run of any length is skipped, not measured.
    EXPECT_EQ(tokens(std::string(100'000, ' ') + "<a/>"), Tokens{"<a/"});

    // 8,191 skipped items may stand between two tokens; the 8,192nd fails the call.
    std::string items;
    // 4,095 rounds of two items make 8,190. One more comment gives 8,191, which passes, and a
    // further line break gives 8,192, which fails.
    for (int i = 0; i < 4'095; ++i) items += "<!---->\n";  // a comment and a blank run each
    EXPECT_EQ(tokens("<a>" + items + "<!----></a>"), (Tokens{"<a", "/a"}));
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(tokens("<a>" + items + "<!---->\n</a>"), (Tokens{"<a", "too large: element count"}));
    // The count starts again at every call.
    EXPECT_EQ(tokens("<a>" + items + "<!----><b/>" + items + "<!----></a>"), (Tokens{"<a", "<b/", "/a"}));
}

// The value of `name` among the attributes, "-" when absent, or the failure's message.
std::string attr(std::string_view text, std::string_view name) {
    // The walk fails, finds nothing or finds a value, and the three are folded into one string so
    // that a table row can state any of them. No row may therefore expect a real value of "-".
    auto v = Attributes(text).value(name);
    if (!v) return v.error().message();
    return *v ? **v : "-";
}

// Builds " a0='0' a1='1'" and so on, each with a leading space, then appends `last` untouched, so
// `last` has to bring its own leading space.
std::string attributes_with(int count, std::string_view last) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    return out + std::string(last);
}

// A name matches without regard to letter case or prefix, and the first match wins: asking for
// "state" in " dm:state = 'x' state='y'" gives x. By the same rule "rpid" finds xmlns:rpid. The
// value comes back with its references resolved.
TEST(XmlAttributes, LookUp) {
    // A value is closed only by the kind of quote that opened it. An attribute that is passed over
    // still has its value measured, so an overlong b fails the search for a that follows it.
    struct Case {
        std::string text, name, want;
    } cases[] = {
        {" state=\"full\"", "state", "full"},
        {" STATE='partial'", "state", "partial"},
        {" dm:state = 'x' state='y'", "state", "x"},
        {" xmlns:rpid='urn:x'", "rpid", "urn:x"},
        {" a='1' b = \"2\" ", "b", "2"},
        {" a='1'", "b", "-"},
        {"", "b", "-"},
        {" a='x &lt; &#x41;'", "a", "x < A"},
        {" a='>' b='\"'", "b", "\""},
        {" ='1' a='2'", "a", "2"},
        {" a", "a", "malformed presence document: attribute without a value"},
        {" a=1", "a", "malformed presence document: attribute value is not quoted"},
        {" a= ", "a", "malformed presence document: attribute value is not quoted"},
        {" a='1", "a", "malformed presence document: attribute value never closes"},
        {" a='1\"", "a", "malformed presence document: attribute value never closes"},
        {" a='&nbsp;'", "a", "refused: an entity reference"},
        // A fault after the match is never seen.
        {" a='1' b", "a", "1"},
        {" " + std::string("a='") + std::string(XmlLimits::attribute_value, 'v') + "'", "a",
         std::string(XmlLimits::attribute_value, 'v')},
        {" a='" + std::string(XmlLimits::attribute_value + 1, 'v') + "'", "a", "too large: attribute value"},
        {" b='" + std::string(XmlLimits::attribute_value + 1, 'v') + "' a='1'", "a", "too large: attribute value"},
        // 23 others before the wanted one, or 23 in all: read to the end.
        {attributes_with(23, " want='w'"), "want", "w"},
        {attributes_with(23, ""), "want", "-"},
        // The 24th examined that is not the wanted one fails, whatever follows.
        {attributes_with(24, " want='w'"), "want", "too large: attribute count"},
        {attributes_with(24, ""), "want", "too large: attribute count"},
    };
    for (const auto& c : cases) EXPECT_EQ(attr(c.text, c.name), c.want) << c.text << " / " << c.name;

    // text() refuses a value that is not UTF-8; the lone byte 0xff can never occur in that
    // encoding.
    auto bad = Attributes(" a='\xff'").text("a");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), PresenceError::not_utf8());
    EXPECT_EQ(bad.error().message(), "not UTF-8");
    // The two bytes of the accented letter come back unchanged, and "A" finds a as it does with
    // value().
    auto good = Attributes(" a='caf\xc3\xa9'").text("A");
    ASSERT_TRUE(good && *good);
    EXPECT_EQ(**good, "caf\xc3\xa9");
}

std::string unescaped(std::string_view s) {
    auto v = unescape(s);
    return v ? *v : v.error().message();
}

// Resolution is a single pass: "a&amp;lt;b" becomes "a&lt;b" and the new "&lt;" is not read again.
// Names are case-sensitive, so &AMP; and &#X3C; are refused.
TEST(XmlUnescape, References) {
    // 4294967356 is 2^32 + 60. A 32-bit sum that wrapped would leave 60, the code of "<", so this
    // row catches a missing overflow check. The neighbouring rows refuse zero, a surrogate, U+FFFE
    // and the first number past U+10FFFF, while U+10FFFF itself passes.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
        {"a&amp;lt;b", "a&lt;b"},
        {"&#60;&#x3C;", "<<"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#xE9;&#233;", "\xC3\xA9\xC3\xA9"},
        {"&#9;&#xA;&#13;", "\t\n\r"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#X3C;", "refused: a character reference"},
        {"&#0;", "refused: a character reference"},
        {"&#xD800;", "refused: a character reference"},
        {"&#xFFFE;", "refused: a character reference"},
        {"&#x110000;", "refused: a character reference"},
        {"&#4294967356;", "refused: a character reference"},
        {"&#x;", "refused: a character reference"},
        {"&#;", "refused: a character reference"},
        {"&#6a;", "refused: a character reference"},
        {"&#-1;", "refused: a character reference"},
        {"&nbsp;", "refused: an entity reference"},
        {"&AMP;", "refused: an entity reference"},
        {"&;", "refused: an entity reference"},
        {"a&", "malformed presence document: a reference that never ends"},
        {"a&lt", "malformed presence document: a reference that never ends"},
        {"&#x000000000003C;", "<"},  // 15 name bytes
        {"&#x0000000000003C;", "malformed presence document: a reference that never ends"},  // 16
        {std::string(XmlLimits::unescape_input, 'a'), std::string(XmlLimits::unescape_input, 'a')},
        {std::string(XmlLimits::unescape_input + 1, 'a'), "too large: value"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescaped(c.in), c.want) << c.in;
}

// Billion laughs: the declarations that would multiply an entity are refused before any
// entity is looked at, and an undeclared entity is refused on its own.
TEST(XmlReader, EntityExpansionIsRefused) {
    // The leading processing instruction and line break are skipped without a token, so the
    // refusal is the only entry expected in the result.
    std::string body = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
    // The replacement texts are bare ampersands, not well-formed references. That makes no
    // difference, since reading stops where the DOCTYPE opens.
    for (int i = 1; i < 10; ++i)
        body += " <!ENTITY lol" + std::to_string(i) + " \"" + std::string(10, '&') + "\">\n";
    body += "]>\n<lolz>&lol9;</lolz>";
    EXPECT_EQ(tokens(body), Tokens{"refused: a declaration or CDATA section"});
    EXPECT_EQ(unescaped("&lol9;"), "refused: an entity reference");
}

TEST(XmlError, Messages) {
    EXPECT_EQ(PresenceError::not_presence().message(), "not a presence document");
    // The kind supplies the fixed words before the colon and the caller only the detail after it.
    // The token and attribute tables above rely on the same prefixes.
    EXPECT_EQ(PresenceError::unwritable("an empty entity").message(), "cannot be written: an empty entity");
    EXPECT_EQ(PresenceError::malformed("x").kind, EK::Malformed);
}

}  // namespace
}  // namespace kelvor::dialoginfo
