#pragma once
// Which header fields an application may add to what the stack builds.

#include <cstdint>
#include <expected>
#include <string_view>

#include "kelvor-core/msg/names.hpp"
#include "kelvor-ua/error.hpp"

namespace kelvor::ua {

struct HeadersFor {
    enum class Kind : std::uint8_t { Call, Register };
    Kind kind = Kind::Call;

    static constexpr HeadersFor call() { return {Kind::Call}; }
    static constexpr HeadersFor register_() { return {Kind::Register}; }

    // The parsed name (borrowing `name`), or why the field is refused.
    std::expected<HeaderName, HeaderRefused> check(std::string_view name, std::string_view value) const;
};

}  // namespace kelvor::ua
