// Reading header fields and the ISUP body out of a message, through kelvor.h.
#include <gtest/gtest.h>

#include <string>

#include "ffi_harness.hpp"
#include "kelvor.h"

namespace kelvor::ffi::test {
namespace {

// Checks the C calls that find header fields and an ISUP body inside a SIP message. Those calls
// hand back an offset and a length into the caller's own bytes, and header() turns them into a
// string, or into the error sentence on refusal. This sample spreads three Via values over two
// lines, one of them in compact form, so that counting lines and counting values give different
// answers. It has no body, which also makes it the sample for a message without ISUP.
const std::string kMessage =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/UDP b.example.com;branch=z9hG4bK2\r\n"
    "v: SIP/2.0/TCP c.example.com;branch=z9hG4bK3\r\n"
    "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>;tag=2\r\n"
    "Call-ID: h1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";

// Borrows the string's storage, so the string must outlive the call. The size is passed
// separately, since a message may contain zero bytes.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Result of one lookup: `value` is filled on success and `sentence` on failure, and the other
// stays empty.
struct Read {
    std::uint32_t status = 0;
    std::string value;
    std::string sentence;
};

// With `element` set, `index` counts single values across all lines of that name; otherwise it
// counts whole lines.
Read header(const std::string& message, const std::string& name, std::size_t index, bool element) {
    std::size_t offset = 0;
    std::size_t len = 0;
    Read r;
    r.status = element ? kelvor_message_header_element(bytes(message), message.size(), name.data(), name.size(), index,
                                                       &offset, &len)
                       : kelvor_message_header(bytes(message), message.size(), name.data(), name.size(), index,
                                               &offset, &len);
    if (r.status == KELVOR_STATUS_OK) {
        // The offset counts from the start of the message.
        r.value = message.substr(offset, len);
    } else {
        // Fetched at once, because the library keeps one last sentence per thread and another
        // failing call could replace it.
        r.sentence = last_error();
    }
    return r;
}

std::size_t count(const std::string& message, const std::string& name, bool element) {
    // A value no test expects, so a call that reports success without writing the count is
    // noticed.
    std::size_t n = 99;
    const std::uint32_t status =
        element ? kelvor_message_header_element_count(bytes(message), message.size(), name.data(), name.size(), &n)
                : kelvor_message_header_count(bytes(message), message.size(), name.data(), name.size(), &n);
    // A failure becomes 1000 or more, which cannot be mistaken for one of the small counts
    // expected here.
    return status == KELVOR_STATUS_OK ? n : 1000 + status;
}

TEST(MessageAccess, FieldsAndValuesCountCompactFormsAsTheirLongForm) {
    struct Row {
        const char* name;
        std::size_t index;
        bool element;
        const char* value;
    } rows[] = {
        {"Via", 0, false, "SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/UDP b.example.com;branch=z9hG4bK2"},
        {"via", 1, false, "SIP/2.0/TCP c.example.com;branch=z9hG4bK3"},
        {"v", 1, false, "SIP/2.0/TCP c.example.com;branch=z9hG4bK3"},
        {"Via", 1, true, "SIP/2.0/UDP b.example.com;branch=z9hG4bK2"},
        {"VIA", 2, true, "SIP/2.0/TCP c.example.com;branch=z9hG4bK3"},
        {"i", 0, false, "h1"},
    };
    // Via as lines: 0 holds the values a and b, 1 holds c. As values: 0 is a, 1 is b and 2 is c.
    // Names match in any case, and "v" finds the same lines as "Via".
    for (const Row& row : rows) {
        const Read r = header(kMessage, row.name, row.index, row.element);
        EXPECT_EQ(r.status, KELVOR_STATUS_OK) << row.name << " " << r.sentence;
        EXPECT_EQ(r.value, row.value) << row.name << " at " << row.index;
    }
    // Indexes start at 0, so 2 is the first one past two lines. The sentence says "Via" although
    // "via" was asked for.
    EXPECT_EQ(header(kMessage, "via", 2, false).sentence, "index is 2, and Via is on 2 lines");
    EXPECT_EQ(header(kMessage, "Via", 3, true).sentence, "index is 3, and Via holds 3 values");
    EXPECT_EQ(count(kMessage, "v", false), 2u);
    EXPECT_EQ(count(kMessage, "Via", true), 3u);
    // A field that is absent counts as 0 with an OK status; it is not an error.
    EXPECT_EQ(count(kMessage, "Subject", false), 0u);
    EXPECT_EQ(count(kMessage, "Subject", true), 0u);
}

TEST(MessageAccess, RefusalsComeInOrder) {
    std::size_t offset = 0;
    std::size_t len = 0;
    const std::string via = "Via";
    // Each call in this test has one thing wrong and the rest valid, so the sentence can be tied
    // to that argument.
    EXPECT_EQ(kelvor_message_header(bytes(kMessage), kMessage.size(), via.data(), via.size(), 0, nullptr, &len),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_offset and out_len are both required");
    EXPECT_EQ(kelvor_message_header_count(bytes(kMessage), kMessage.size(), via.data(), via.size(), nullptr),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_count is null");
    EXPECT_EQ(kelvor_message_header(nullptr, 0, via.data(), via.size(), 0, &offset, &len), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "message is required and was not given");
    // The name's pointer is not null here; a length of 0 is enough to count as not given.
    EXPECT_EQ(header(kMessage, "", 0, false).sentence, "name is required and was not given");
    EXPECT_EQ(header(kMessage, "Call ID", 0, false).sentence,
              "name is \"Call ID\", which is not a token and so names no header field");
    const Read garbage = header("not a message\r\n\r\n", "Via", 0, false);
    EXPECT_EQ(garbage.status, KELVOR_STATUS_INVALID_ARGUMENT);
    // rfind with position 0 tests for a prefix. The parser's own reason after the colon is left
    // open.
    EXPECT_EQ(garbage.sentence.rfind("message is not a SIP message: ", 0), 0u) << garbage.sentence;
}

TEST(MessageAccess, IsupBodyAloneOrAsAPart) {
    // Preset to 9 so that the zeros expected below must have been written by the call. A message
    // without ISUP is a success with an empty range.
    std::size_t offset = 9;
    std::size_t len = 9;
    ASSERT_EQ(kelvor_message_isup(bytes(kMessage), kMessage.size(), &offset, &len), KELVOR_STATUS_OK);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(len, 0u);
    // The explicit 32 is needed because the bytes include zeros: built from the bare literal, the
    // string would stop after its first byte.
    const std::string isup("\x01\x00\x49\x00\x00\x03\x02\x00\x07\x04\x10\x00\x33\x63\x21\x43\x00\x00\x03\x06\x0d\x03\x80\x90\xa2\x07\x03\x10\x03\x63\x53\x00", 32);
    // The ISUP part comes second, so the search has to pass the SDP part. The line break before
    // the closing boundary belongs to the boundary and must not be counted in the part.
    const std::string multipart_body =
        "--b1\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
        "--b1\r\nContent-Type: application/isup;version=itu-t92+\r\n\r\n" + isup + "\r\n--b1--\r\n";
    const std::string message = "INVITE sip:b@example.com SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n"
                                "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\n"
                                "Call-ID: h2\r\nCSeq: 1 INVITE\r\nContent-Type: multipart/mixed;boundary=b1\r\n"
                                "Content-Length: " + std::to_string(multipart_body.size()) + "\r\n\r\n" + multipart_body;
    ASSERT_EQ(kelvor_message_isup(bytes(message), message.size(), &offset, &len), KELVOR_STATUS_OK) << last_error();
    // The range must cover exactly the 32 bytes, zeros included, with an offset into the whole
    // message and not into the body.
    EXPECT_EQ(message.substr(offset, len), isup);
}

}  // namespace
}  // namespace kelvor::ffi::test
