#pragma once
// Texts and header lists lent to a C function for the duration of one call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kelvor {

// The address a text is lent at: never null, so an empty text stays apart from an absent one.
inline const char* lent(std::string_view text) noexcept { return text.data() != nullptr ? text.data() : ""; }
inline const std::uint8_t* lent(std::span<const std::uint8_t> bytes) noexcept {
    static constexpr std::uint8_t none = 0;
    return bytes.data() != nullptr ? bytes.data() : &none;
}

// A list the interface takes as one text: the parts with `separator` between them, or
// absent when there are none.
inline std::optional<std::string> joined(const std::vector<std::string>& parts, std::string_view separator) {
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace Kelvor

// One text lent to C: its address, null for an absent text, and its byte count.
struct CString {
    const char* pointer;
    std::size_t count;
};

namespace CStrings {
// Lends `strings` to `body` as (pointer, count) pairs in the same order: (null, 0) for an
// absent text, a non-null address for a present one even when it is empty. The pointers
// are valid only while `body` runs; its result or its error is the result.
template <class Body>
decltype(auto) with(std::span<const std::optional<std::string>> strings, Body&& body) {
    std::vector<CString> pairs;
    pairs.reserve(strings.size());
    for (const auto& text : strings) {
        pairs.push_back(text ? CString{Kelvor::lent(*text), text->size()} : CString{nullptr, 0});
    }
    return std::forward<Body>(body)(std::span<const CString>(pairs));
}
}  // namespace CStrings

// The interface's header element; kelvor.h gives its fields.
struct kelvor_header_t;

namespace Kelvor::detail {
// Where each header's name and value lie in one byte buffer holding them all in order.
struct HeaderPart {
    std::size_t offset;
    std::size_t length;
};
struct HeaderLayout {
    std::string bytes;
    std::vector<std::pair<HeaderPart, HeaderPart>> parts;  // name, value
};
}  // namespace Kelvor::detail

// One header field the application adds to a request or response.
struct KelvorHeader {
    std::string name;
    std::string value;

    friend bool operator==(const KelvorHeader&, const KelvorHeader&) = default;

    // Lends `headers` to `body` as kelvor_header_t elements in the same order; a part of
    // length 0 is lent as null, an empty list as a null base with count 0. Valid only
    // while `body` runs; its result or its error is the result.
    template <class Element = kelvor_header_t, class Body>
    static decltype(auto) withUnsafeArray(std::span<const KelvorHeader> headers, Body&& body) {
        const auto layout = layoutOf(headers);
        std::vector<Element> elements(layout.parts.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const auto [name, value] = layout.parts[i];
            elements[i].name = name.length != 0 ? layout.bytes.data() + name.offset : nullptr;
            elements[i].name_len = name.length;
            elements[i].value = value.length != 0 ? layout.bytes.data() + value.offset : nullptr;
            elements[i].value_len = value.length;
        }
        return std::forward<Body>(body)(std::span<const Element>(elements.empty() ? nullptr : elements.data(),
                                                                 elements.size()));
    }

private:
    // Throws std::length_error when the offsets would overflow.
    static Kelvor::detail::HeaderLayout layoutOf(std::span<const KelvorHeader> headers);
};
