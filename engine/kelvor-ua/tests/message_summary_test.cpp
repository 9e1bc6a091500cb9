// Message-summary bodies: the status line, message classes and their count pairs, the
// message account, and every limit at its boundary.
#include <gtest/gtest.h>

#include <string>

#include "kelvor-ua/documents/message_summary.hpp"

namespace kelvor::ua {
namespace message_summary_test {

// The summary in one line ("yes acct=x voice-message=2/8/0/2 ..."), or the failure.
std::string read(std::string_view body) {
    auto s = MessageSummary::parse(body);
    if (!s) return s.error().message();
    std::string out = s->waiting ? "yes" : "no";
    if (s->message_account) out += " acct=" + *s->message_account;
    // Counts print as new/old/urgent new/urgent old. A line without the bracketed pair prints
    // zeros for it, so "2/8" becomes 2/8/0/0, and an explicit "0/0 (0/0)" looks the same as "0/0".
    for (const auto& c : s->classes)
        out += " " + c.name + "=" + std::to_string(c.new_count) + "/" + std::to_string(c.old_count) + "/" +
               std::to_string(c.urgent_new) + "/" + std::to_string(c.urgent_old);
    return out;
}

// Shared by the failures about the shape of the body, so a row adds just its reason. The UTF-8 and
// size failures have wording of their own and must not use it.
const std::string kMalformed = "malformed message summary: ";

// Field names match in any case, but a class keeps the spelling it arrived with. A repeated
// Message-Account is replaced by the later one. Counts hold at 4294967295 instead of wrapping:
// eleven nines saturate and twelve digits are still read, while the thirteen digits of
// 1000000000000 are refused. A blank line ends the reading only after the status line; as the
// first line it fails for want of a colon.
TEST(MessageSummary, Reads) {
    struct Case {
        std::string body, want;
    } cases[] = {
        {"Messages-Waiting: yes", "yes"},
        {"messages-waiting:NO\r\n", "no"},
        {"  Messages-Waiting \t:  Yes  \r\n", "yes"},
        {"Messages-Waiting: yes\r\nMessage-Account: sip:vm@example.com\r\nVoice-Message: 2/8 (0/2)\r\n",
         "yes acct=sip:vm@example.com Voice-Message=2/8/0/2"},
        {"Messages-Waiting: yes\nVoice-Message: 2/8\n", "yes Voice-Message=2/8/0/0"},
        {"Messages-Waiting: yes\nVoice-Message:  2 / 8  ( 1 / 3 )  \n", "yes Voice-Message=2/8/1/3"},
        {"Messages-Waiting: yes\nfax-message: 1/0\nX-Anything: 0/0 (0/0)\n", "yes fax-message=1/0/0/0 X-Anything=0/0/0/0"},
        {"Messages-Waiting: yes\nMessage-Account: a\nMessage-Account: b\n", "yes acct=b"},
        // A blank line ends the reading, whatever follows.
        {"Messages-Waiting: yes\nVoice-Message: 1/0\n\nTo: <sip:x>\ngarbage without colon\n", "yes Voice-Message=1/0/0/0"},
        {"Messages-Waiting: yes\n \t\r\nnot read\n", "yes"},
        {"Messages-Waiting: yes\nVoice-Message: 99999999999/000000000001\n", "yes Voice-Message=4294967295/1/0/0"},
        // Unicode white space (a no-break space) is trimmed like ASCII white space.
        {"Messages-Waiting:\xC2\xA0yes\xE3\x80\x80\n", "yes"},
        {"", kMalformed + "empty body"},
        {"Messages-Waiting: maybe", kMalformed + "msg-status is neither yes nor no"},
        {"Message-Account: x\n", kMalformed + "the first line is not Messages-Waiting"},
        {"\nMessages-Waiting: yes", kMalformed + "a line with no colon"},
        {" : yes", kMalformed + "a line with no field name"},
        {"Messages-Waiting: yes\nVoice-Message 2/8\n", kMalformed + "a line with no colon"},
        {"Messages-Waiting: yes\n: 2/8\n", kMalformed + "a line with no field name"},
        {"Messages-Waiting: yes\nVoice-Message: 2/8 (0/2\n", kMalformed + "the urgent counts never close"},
        {"Messages-Waiting: yes\nVoice-Message: 2/8 (0/2) x\n", kMalformed + "the urgent counts never close"},
        {"Messages-Waiting: yes\nVoice-Message: 2\n", kMalformed + "counts need a slash"},
        {"Messages-Waiting: yes\nVoice-Message: 2/8 (0)\n", kMalformed + "counts need a slash"},
        {"Messages-Waiting: yes\nVoice-Message: 2/x\n", kMalformed + "not a message count"},
        {"Messages-Waiting: yes\nVoice-Message: /8\n", kMalformed + "not a message count"},
        {"Messages-Waiting: yes\nVoice-Message: -1/8\n", kMalformed + "not a message count"},
        {"Messages-Waiting: yes\nVoice-Message: 1000000000000/8\n", kMalformed + "not a message count"},
        {"Messages-Waiting: yes\nVoice-Message: 1/2/3\n", kMalformed + "not a message count"},
        {"Messages-Waiting: \xff", "message summary is not UTF-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.body), c.want) << c.body;
}

TEST(MessageSummary, Limits) {
    const std::string first = "Messages-Waiting: yes\n";
    // The line passed in must bring its own line feed, otherwise the copies run together into one
    // long line and the test meets a different limit.
    auto lines = [](int n, std::string_view line) {
        std::string out;
        for (int i = 0; i < n; ++i) out += line;
        return out;
    };
    // 64 further lines read; a 65th, even a blank one, fails.
    auto ok = MessageSummary::parse(first + lines(64, "Voice-Message: 1/0\n"));
    ASSERT_TRUE(ok);
    // Repeated classes are kept as separate entries, not merged, so 64 equal lines give 64
    // entries.
    EXPECT_EQ(ok->classes.size(), 64u);
    EXPECT_EQ(read(first + lines(64, "Voice-Message: 1/0\n") + "\n"), "message summary too large: lines");
    // A blank 64th line ends the reading before the limit is reached.
    EXPECT_EQ(read(first + lines(63, "V: 1/0\n") + "\nmore\n").substr(0, 3), "yes");

    // A line of 512 bytes (its line feed and carriage return aside) reads; 513 fail.
    const std::string prefix = "Messages-Waiting: yes";
    // The prefix is 21 bytes, so 491 spaces fill the line to 512. Trailing spaces count towards
    // the length even though they are trimmed from the value.
    EXPECT_EQ(read(prefix + std::string(512 - prefix.size(), ' ') + "\r\n"), "yes");
    EXPECT_EQ(read(prefix + std::string(513 - prefix.size(), ' ') + "\r\n"), "message summary too large: line");
    // The same limit holds after the status line: 6 bytes of text and 507 spaces make 513.
    EXPECT_EQ(read(first + "V: 1/0" + std::string(507, ' ') + "\n"), "message summary too large: line");

    EXPECT_EQ(read(first + "Message-Account: " + std::string(256, 'a') + "\n"), "yes acct=" + std::string(256, 'a'));
    // The line is 274 bytes, well under 512, so it is the value's own limit of 256 that fails
    // here.
    EXPECT_EQ(read(first + "Message-Account: " + std::string(257, 'a') + "\n"),
              "message summary too large: Message-Account");
    EXPECT_EQ(read(first + std::string(64, 'c') + ": 1/0\n"), "yes " + std::string(64, 'c') + "=1/0/0/0");
    // At 70 bytes the line itself is fine; the class name is one byte over its limit of 64.
    EXPECT_EQ(read(first + std::string(65, 'c') + ": 1/0\n"), "message summary too large: message-context-class");

    // The whole body: 16,384 bytes read, one more fails before anything is looked at.
    std::string body = first + "\n";
    // The blank line comes before the padding, so the 16,361 bytes of x are never read as a line.
    // Without it they would break the 512-byte line limit and hide the boundary under test.
    body += std::string(16'384 - body.size(), 'x');
    EXPECT_EQ(read(body), "yes");
    EXPECT_EQ(read(body + "x"), "message summary too large: document");
    // An empty first line would fail for its missing colon, so getting the document failure shows
    // that size is checked before lines are.
    EXPECT_EQ(read(std::string(10 * 1024 * 1024, '\n')), "message summary too large: document");
}

// The lookup ignores case and takes the last match: 3/4 (1/2) wins over the earlier 1/1, and the
// fax-message line after it changes nothing. The name comes back as spelled on the winning line.
TEST(MessageSummary, VoiceMessageIsTheLastOfItsClass) {
    auto s = MessageSummary::parse(
        "Messages-Waiting: yes\nvoice-message: 1/1\nfax-message: 9/9\nVOICE-MESSAGE: 3/4 (1/2)\nfax-message: 7/7\n");
    ASSERT_TRUE(s);
    const auto* v = s->voice_message();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, (MessageClass{"VOICE-MESSAGE", 3, 4, 1, 2}));

    auto none = MessageSummary::parse("Messages-Waiting: no\nfax-message: 1/0\n");
    ASSERT_TRUE(none);
    // A missing voice class gives a null pointer, even when other classes were read, so callers
    // must test it before use.
    EXPECT_EQ(none->voice_message(), nullptr);
}

TEST(MessageSummary, SplitCounts) {
    using Pair = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(mwi::split_counts(" 0 / 12 "), (Pair{0, 12}));
    // Both halves saturate: the first is twelve digits long, the second just one above the largest
    // 32-bit value.
    EXPECT_EQ(mwi::split_counts("999999999999/4294967296"), (Pair{0xFFFF'FFFFu, 0xFFFF'FFFFu}));
    EXPECT_EQ(mwi::split_counts("12").error().phrase, "counts need a slash");
    // White space is dropped around a number but not inside it, so "1 2" is not read as 12.
    EXPECT_EQ(mwi::split_counts("1 2/3").error().phrase, "not a message count");
    EXPECT_EQ(mwi::split_counts("+1/3").error().phrase, "not a message count");
}

}  // namespace message_summary_test
}  // namespace kelvor::ua
