#pragma once
// A Reason header value (RFC 3326): its protocol ("SIP", "Q.850" or another token as
// received), cause and text.

#include <cstdint>
#include <optional>
#include <string>

namespace kelvor::ua {

struct Reason {
    std::string protocol;
    std::optional<std::uint16_t> cause;
    std::optional<std::string> text;
    friend bool operator==(const Reason&, const Reason&) = default;
};

}  // namespace kelvor::ua
