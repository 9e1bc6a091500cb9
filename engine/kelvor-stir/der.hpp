#pragma once
// A strict DER element reader: one tag byte (low-tag form), minimal definite
// lengths of at most two bytes, content within the input. Views only, no copies.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace kelvor::der {

using View = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kNull = 0x05,
                              kOid = 0x06, kUtf8String = 0x0C, kPrintableString = 0x13, kIa5String = 0x16,
                              kUtcTime = 0x17, kGeneralizedTime = 0x18, kSequence = 0x30, kSet = 0x31,
                              kBoolean = 0x01;

struct Element {
    std::uint8_t tag = 0;
    View content;
    View whole;  // tag, length and content
    View rest;   // the input after the element
};

std::optional<Element> read(View bytes);
// One element with exactly `tag`: its content and the rest.
std::optional<std::pair<View, View>> expect(View bytes, std::uint8_t tag);
// As `expect`, and nothing may follow.
std::optional<View> only(View bytes, std::uint8_t tag);
// A non-negative minimal INTEGER content that fits in 64 bits.
std::optional<std::uint64_t> unsigned_value(View content);

}  // namespace kelvor::der
