/*
 * Packs all names and values into one byte string and records each as offset and length, so
 * pointers are formed only once the string has stopped growing.
 */
#include "binding/c/text.hpp"

#include <limits>
#include <stdexcept>

Kelvor::detail::HeaderLayout KelvorHeader::layoutOf(std::span<const KelvorHeader> headers) {
    Kelvor::detail::HeaderLayout layout;
    layout.parts.reserve(headers.size());
    std::size_t offset = 0;
    const auto advance = [&offset](std::size_t length) {
        // Compares with the room left, because offset + length could already have wrapped around.
        if (length > std::numeric_limits<std::size_t>::max() - offset) {
            throw std::length_error("header fields too long to lend");
        }
        const Kelvor::detail::HeaderPart part{offset, length};
        offset += length;
        return part;
    };
    for (const auto& header : headers) {
        const auto name = advance(header.name.size());
        const auto value = advance(header.value.size());
        layout.parts.emplace_back(name, value);
    }
    layout.bytes.reserve(offset);
    for (const auto& header : headers) {
        layout.bytes += header.name;
        layout.bytes += header.value;
    }
    return layout;
}
