// The XML reader hands out views: taking every token of a body and walking every start
// tag's attributes allocates nothing; resolving references allocates the one result.
#include <gtest/gtest.h>

#include "../common/alloc_counter.hpp"

#include <string>

#include "kelvor-core/xml/reader.hpp"

using kelvor::test::g_allocations;

namespace kelvor::dialoginfo {
namespace {

// Built at namespace scope, before a test takes its first count, so the string's own allocation is
// not measured.
const std::string kBody =
    "<?xml version=\"1.0\"?>\n<!-- a busy lamp -->\n"
    "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"12\" state=\"partial\" "
    "entity=\"sip:bob@example.com\">\n"
    "  <dialog id=\"a&amp;b\" call-id=\"x@y\" direction='initiator'>\n"
    "    <state event=\"remote-bye\" code=\"486\">terminated</state>\n"
    "    <local><identity display=\"Bob &lt;B&gt;\">sip:bob@example.com</identity><target uri=\"sip:b@h\"/></local>\n"
    "  </dialog>\n</dialog-info>\n";

TEST(XmlZeroCopy, TokensAndAttributeWalksAllocateNothing) {
    const long before = g_allocations.load();
    std::size_t tokens = 0;
    // The assertions run inside the measured stretch, so they too must allocate nothing while they
    // hold.
    for (int i = 0; i < 100; ++i) {
        Reader reader(kBody);
        for (;;) {
            auto t = reader.next();
            ASSERT_TRUE(t.has_value());
            if (!*t) break;
            ++tokens;
            // A name that no tag carries makes the walk go through every attribute to the end
            // instead of stopping at a match.
            auto absent = Attributes((*t)->attributes).value("absent");
            ASSERT_TRUE(absent.has_value());
            EXPECT_FALSE(absent->has_value());
        }
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
    // Thirteen per round: five opening tags, five closing tags, two texts and the empty target.
    // The declaration, the comment and the blank runs give none.
    EXPECT_EQ(tokens, 100u * 13u);
}

TEST(XmlZeroCopy, UnescapeAllocatesOnlyItsResult) {
    // The 400 plain letters are far beyond what a string holds in place, so the result must use
    // the heap, and a count of one shows that it never had to grow.
    const std::string raw = std::string(200, 'a') + "&lt;&#x1F600;&amp;" + std::string(200, 'b');
    const long before = g_allocations.load();
    auto v = unescape(raw);
    // Read before the assertions, so that nothing they allocate is counted.
    const long after = g_allocations.load();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->size(), 400u + 1u + 4u + 1u);
    EXPECT_EQ(after - before, 1);
}

}  // namespace
}  // namespace kelvor::dialoginfo
