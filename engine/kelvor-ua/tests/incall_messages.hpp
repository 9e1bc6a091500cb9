/*
 * Builds SIP messages from text and parses them, so that tests work on headers that went through
 * the real parser. The request and response helpers put a fixed start line and dialog headers
 * before the caller's fields and hand all lines to the message helper. That one adds
 * Content-Length from the body's size, so callers leave that header out, and returns an owned copy
 * that outlives the local text.
 */
#pragma once
// Messages written as text for the in-call tests.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor-core/msg/message.hpp"

namespace kelvor::ua::incall_test {

// A request or response from its header lines (each without CRLF) and body; the start
// line is the first element.
inline OwnedMessage message(std::vector<std::string> lines, std::string_view body = {}) {
    std::string text;
    for (const auto& l : lines) text.append(l).append("\r\n");
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    std::vector<HeaderSlot> slots;
    auto parsed = parse(text, slots, false);
    EXPECT_TRUE(parsed.has_value()) << text;
    // EXPECT_TRUE records the failure but does not stop the helper, so a text that fails to parse
    // yields an empty message and parsed is not dereferenced.
    if (!parsed) return {};
    return parsed->to_owned();
}

inline OwnedMessage request(std::string_view method, std::vector<std::string> fields, std::string_view body = {}) {
    std::vector<std::string> lines{std::string(method) + " sip:bob@192.0.2.20 SIP/2.0",
                                   "Via: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bK1", "From: <sip:a@x>;tag=1",
                                   "To: <sip:b@y>;tag=2", "Call-ID: c1", "CSeq: 2 " + std::string(method)};
    lines.insert(lines.end(), fields.begin(), fields.end());
    return message(std::move(lines), body);
}

inline OwnedMessage response(int status, std::vector<std::string> fields, std::string_view body = {}) {
    std::vector<std::string> lines{"SIP/2.0 " + std::to_string(status) + " X",
                                   "Via: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bK1", "From: <sip:a@x>;tag=1",
                                   "To: <sip:b@y>;tag=2", "Call-ID: c1", "CSeq: 1 INVITE"};
    lines.insert(lines.end(), fields.begin(), fields.end());
    return message(std::move(lines), body);
}

}  // namespace kelvor::ua::incall_test
