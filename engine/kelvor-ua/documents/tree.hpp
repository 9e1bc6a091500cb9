#pragma once
// An element tree of a small XML document, built on the pull reader under limits the
// document reader chooses (conference-info and presence). Names and attribute texts are
// views into the body; each element's own character data is unescaped and owned.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/xml/reader.hpp"

namespace kelvor::ua {

struct TreeLimits {
    std::size_t bytes = 0;   // the largest body accepted
    std::size_t depth = 0;   // elements open at once
    std::size_t tokens = 0;  // the token that reaches this count fails the read
    std::size_t text = 0;    // bytes of character data one element may hold
};

struct XmlNode {
    std::string_view name;        // the local name
    std::string_view attributes;  // the raw attribute text of the start tag
    std::string text;             // the element's own character data, unescaped, in order
    std::vector<XmlNode> children;

    // The first child named `name` (case matters), or null.
    static const XmlNode* child(const std::vector<XmlNode>& children, std::string_view name) noexcept;
    // That child's text trimmed of ASCII white space; nothing when there is no such child.
    static std::expected<std::optional<std::string>, PresenceError> child_text(const std::vector<XmlNode>& children,
                                                                             std::string_view name);
};

std::expected<XmlNode, PresenceError> read_tree(std::string_view body, const TreeLimits& limits);

// An optional "+" and one or more decimal digits, nothing else, within 32 bits.
std::optional<std::uint32_t> plus_decimal_u32(std::string_view text) noexcept;

}  // namespace kelvor::ua
