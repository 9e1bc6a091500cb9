/*
 * Decodes a TNAuthList from DER and decides whether it vouches for a given telephone number.
 * from_der turns the elements into entries and hands them to create, which checks each entry
 * before the private constructor runs. covers relies on those checks when it reads a range start
 * without testing the result. A decoding or checking failure gives an empty optional, never a
 * partial list.
 */
#include "kelvor-stir/tnauthlist.hpp"

#include <algorithm>

#include "kelvor-stir/der.hpp"

namespace kelvor::tnauthlist {

std::optional<std::string> ia5(std::span<const std::uint8_t> bytes) {
    auto content = der::only(bytes, der::kIa5String);
    if (!content) return std::nullopt;
    // IA5 is a 7-bit alphabet, so one byte of 0x80 or above refuses the whole string. Empty
    // content passes here; create refuses it for codes and range starts.
    if (std::any_of(content->begin(), content->end(), [](std::uint8_t b) { return b >= 0x80; })) return std::nullopt;
    return std::string(content->begin(), content->end());
}

std::optional<std::uint64_t> digits(std::string_view text) {
    // Fifteen digits stay below 10^15, so the accumulation cannot overflow 64 bits.
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

std::optional<TnAuthList> TnAuthList::from_der(std::span<const std::uint8_t> value) {
    auto list = der::only(value, der::kSequence);
    if (!list) return std::nullopt;
    std::vector<TnEntry> entries;
    for (der::View rest = *list; !rest.empty();) {
        auto e = der::read(rest);
        if (!e) return std::nullopt;
        rest = e->rest;
        // The context tags wrap a complete inner element, so e->content still starts with the
        // IA5String's own tag, as ia5 expects.
        if (e->tag == 0xA0 || e->tag == 0xA2) {
            auto text = ia5(e->content);
            if (!text) return std::nullopt;
            entries.push_back({e->tag == 0xA0 ? TnEntry::Spc : TnEntry::One, std::move(*text), 0});
        } else if (e->tag == 0xA1) {
            auto range = der::only(e->content, der::kSequence);
            if (!range) return std::nullopt;
            auto start = der::read(*range);
            if (!start) return std::nullopt;
            // ia5 needs the tag and length too, hence whole and not content.
            auto start_text = ia5(start->whole);
            auto count = der::expect(start->rest, der::kInteger);
            if (!start_text || !count) return std::nullopt;
            auto n = der::unsigned_value(count->first);
            if (!n) return std::nullopt;
            // Elements after the count are dropped, but each must still decode or the list is
            // refused.
            for (der::View more = count->second; !more.empty();) {
                auto skipped = der::read(more);
                if (!skipped) return std::nullopt;
                more = skipped->rest;
            }
            entries.push_back({TnEntry::Range, std::move(*start_text), *n});
        } else {
            return std::nullopt;
        }
    }
    return create(std::move(entries));
}

std::optional<TnAuthList> TnAuthList::create(std::vector<TnEntry> entries) {
    if (entries.empty()) return std::nullopt;
    for (const auto& e : entries) {
        switch (e.kind) {
            case TnEntry::Spc:
                if (e.text.empty() || !std::all_of(e.text.begin(), e.text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
                    return std::nullopt;
                break;
            case TnEntry::One:
                if (!passport::Tn::create(e.text)) return std::nullopt;
                break;
            case TnEntry::Range: {
                auto start = digits(e.text);
                if (!start || e.count < 2) return std::nullopt;
                // limit becomes 10 to the number of digits. Start "120" with count 30 gives limit
                // 1000, and 120 is below 970, so it passes. Testing count against limit first
                // keeps the subtraction from wrapping.
                std::uint64_t limit = 1;
                for (std::size_t i = 0; i < e.text.size(); ++i) limit *= 10;
                // start + count < limit, without overflow
                if (e.count >= limit || *start >= limit - e.count) return std::nullopt;
                break;
            }
        }
    }
    return TnAuthList(std::move(entries));
}

// An exact number wins over a range, and a provider code is tried last, only when accept_codes is
// set.
std::optional<Authority> TnAuthList::covers(const passport::Tn& number, bool accept_codes) const {
    const std::string_view n = number.as_str();
    for (const auto& e : entries_) {
        if (e.kind == TnEntry::One && e.text == n) return Authority{Authority::OneNumber, {}};
    }
    if (auto value = digits(n)) {
        for (const auto& e : entries_) {
            // Lengths must agree because digits drops leading zeros: "0120" is not in a range
            // starting at "120".
            if (e.kind != TnEntry::Range || e.text.size() != n.size()) continue;
            const std::uint64_t start = *digits(e.text);
            // The first comparison guards the unsigned subtraction. With start 120 and count 30,
            // 149 is covered and 150 is not.
            if (*value >= start && *value - start < e.count) return Authority{Authority::InRange, {}};
        }
    }
    if (accept_codes) {
        for (const auto& e : entries_) {
            if (e.kind == TnEntry::Spc) return Authority{Authority::ProviderCode, e.text};
        }
    }
    return std::nullopt;
}

}  // namespace kelvor::tnauthlist
