#pragma once
// Name lookups for the tests: each slot's name is classified at the time of the lookup.
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"
#include "../common/basics.hpp"

namespace kelvor::test {

using test_support::crlf;

// The whole value texts of every field of that name, in message order.
inline std::vector<std::string_view> values(const RawMessage& m, const HeaderName& name) {
    std::vector<std::string_view> out;
    for (const HeaderSlot& s : m.slots) {
        auto n = HeaderName::from_bytes(m.name(s));
        if (n && *n == name) out.push_back(m.value(s));
    }
    return out;
}

// The comma-list items of every field of that name.
inline std::vector<std::string_view> items(const RawMessage& m, const HeaderName& name) {
    std::vector<std::string_view> out;
    for (std::string_view v : values(m, name))
        for (std::string_view item : CommaList(v)) out.push_back(item);
    return out;
}

// The value of the one field of that name; empty text when absent or repeated.
inline std::string_view single(const RawMessage& m, const HeaderName& name) {
    auto v = values(m, name);
    return v.size() == 1 ? v[0] : std::string_view();
}

}  // namespace kelvor::test
