#pragma once
// The checks a call target passes before a call is placed to it. Targets come from
// links, the dialler and directory data, so they are outside input: only sip, sips and
// tel, nothing that would smuggle header fields, another method or a different
// destination into the INVITE, and no control bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "kelvor-core/msg/uri.hpp"

namespace kelvor::ua::call {

struct TargetRefused {
    enum class Kind : std::uint8_t { ControlByte, Unreadable, Scheme, UriHeaders, Method, Maddr };
    Kind kind = Kind::Unreadable;
    std::size_t offset = 0;  // ControlByte

    std::string message() const;
    friend bool operator==(const TargetRefused&, const TargetRefused&) = default;
};

std::ostream& operator<<(std::ostream& os, const TargetRefused& e);

// The target as a URI a call may be placed to.
std::expected<Uri, TargetRefused> checked_target(std::string_view text);

}  // namespace kelvor::ua::call
