#pragma once
// Test helper: SIP text written with "\n" line ends, turned into CRLF and parsed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/msg/message.hpp"
#include "../common/basics.hpp"

namespace kelvor::testing {

using test_support::crlf;

// Owns the bytes and slots behind one parsed message.
class Sip {
public:
    explicit Sip(std::string_view text) : bytes_(std::make_shared<std::string>(crlf(text))) {
        auto r = parse(*bytes_, slots_, false);
        if (!r) ADD_FAILURE() << "test message does not parse: " << r.error().message() << "\n" << *bytes_;
        else raw_ = *r;
    }
    Sip(const Sip&) = delete;
    Sip& operator=(const Sip&) = delete;
    Sip(Sip&&) = default;  // the buffers move with their addresses

    const RawMessage& raw() const { return raw_; }
    operator const RawMessage&() const { return raw_; }  // NOLINT
    OwnedMessage owned() const { return raw_.to_owned(); }
    const std::string& bytes() const { return *bytes_; }

private:
    std::shared_ptr<std::string> bytes_;
    std::vector<HeaderSlot> slots_;
    RawMessage raw_;
};

}  // namespace kelvor::testing
