/*
 * Cuts one tag-length-value element off the front of a byte view. The narrower readers build on
 * that step, first fixing the tag and then refusing trailing bytes. Results point into the
 * caller's bytes, which must outlive them.
 */
#include "kelvor-stir/der.hpp"

namespace kelvor::der {

std::optional<Element> read(View bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const std::uint8_t tag = bytes[0];
    if ((tag & 0x1F) == 0x1F) return std::nullopt;
    std::size_t length = bytes[1];
    std::size_t header = 2;
    if (length >= 0x80) {
        const std::size_t n = length & 0x7F;
        if (n == 1) {
            if (bytes.size() < 3) return std::nullopt;
            length = bytes[2];
            // 81 7F is refused because 127 fits the short form; 81 80 gives 128.
            if (length < 0x80) return std::nullopt;
        } else if (n == 2) {
            if (bytes.size() < 4 || bytes[2] == 0) return std::nullopt;
            length = std::size_t{bytes[2]} << 8 | bytes[3];
        } else {
            return std::nullopt;
        }
        header += n;
    }
    // The size checks above keep header within bytes.size(), so this subtraction cannot wrap.
    if (bytes.size() - header < length) return std::nullopt;
    return Element{tag, bytes.subspan(header, length), bytes.first(header + length), bytes.subspan(header + length)};
}

std::optional<std::pair<View, View>> expect(View bytes, std::uint8_t tag) {
    auto e = read(bytes);
    if (!e || e->tag != tag) return std::nullopt;
    return std::pair{e->content, e->rest};
}

std::optional<View> only(View bytes, std::uint8_t tag) {
    auto e = expect(bytes, tag);
    if (!e || !e->second.empty()) return std::nullopt;
    return e->first;
}

std::optional<std::uint64_t> unsigned_value(View content) {
    if (content.empty() || (content[0] & 0x80) != 0) return std::nullopt;
    if (content.size() >= 2 && content[0] == 0) {
        // A leading zero may stand only before a set high bit: 00 80 gives 128, 00 7F is refused.
        // Dropping it first lets nine content bytes carry a full 64-bit value.
        if ((content[1] & 0x80) == 0) return std::nullopt;
        content = content.subspan(1);
    }
    if (content.size() > 8) return std::nullopt;
    std::uint64_t v = 0;
    for (std::uint8_t b : content) v = v << 8 | b;
    return v;
}

}  // namespace kelvor::der
