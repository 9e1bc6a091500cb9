// Option tags, trickle declarations and auto-answer values.

#include "kelvor-base/text.hpp"
#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-ua/answering.hpp"
#include "kelvor-ua/reliable.hpp"
#include "kelvor-ua/trickle.hpp"

namespace kelvor::ua {

namespace {

// Returns a view into v, so it lives no longer than the text behind v. For "  a b " the first kept
// index is 2 and the last 4, which gives the three characters "a b".
std::string_view trim(std::string_view v, std::string_view ws) {
    const auto b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return v.substr(b, v.find_last_not_of(ws) - b + 1);
}

// Every comma-separated piece of every field of that name.
template <class F>
void each_piece(const RawMessage& m, const HeaderName& name, F&& f) {
    // f returns true to stop, and that ends the walk over all remaining fields, not just the
    // current one.
    for (std::string_view field : header_values(m, name)) {
        std::size_t start = 0;
        // The test is <= so that an empty field, or the end after a trailing comma, still yields
        // one empty piece. For "a,b" start goes 0, 2, 4, and 4 is past the size of 3, which ends
        // the loop.
        while (start <= field.size()) {
            std::size_t comma = field.find(',', start);
            if (comma == std::string_view::npos) comma = field.size();
            if (f(field.substr(start, comma - start))) return;
            start = comma + 1;
        }
    }
}

}  // namespace

// Collects the Require tags this end can't honour, spelled as they came, in order and with
// repeats. The tags in support count as known only while their flag is set.
std::vector<std::string> reliable::unsupported(const RawMessage& request, Support support) {
    std::vector<std::string> out;
    each_piece(request, HeaderName::Known::Require, [&](std::string_view piece) {
        std::string_view tag = trim(piece, " \t\r\n");
        if (tag.empty()) return false;
        // The longest known tag, "trickle-ice", has 11 characters, so the length test turns down
        // no known tag.
        bool ok = tag.size() < 16 &&
                  (ascii_iequals(tag, "100rel") || ascii_iequals(tag, "timer") || ascii_iequals(tag, "replaces") || ascii_iequals(tag, "answermode") ||
                   ascii_iequals(tag, "norefersub") || (support.gruu && ascii_iequals(tag, "gruu")) ||
                   (support.siprec && ascii_iequals(tag, "siprec")) || (support.trickle_ice && ascii_iequals(tag, "trickle-ice")));
        if (!ok) out.emplace_back(tag);
        return false;
    });
    return out;
}

std::string reliable::listed(std::span<const std::string> tags) {
    std::string out;
    for (const auto& t : tags) {
        if (!out.empty()) out.append(", ");
        out.append(t);
    }
    return out;
}

bool reliable::lists(const RawMessage& message, const HeaderName& name) {
    bool found = false;
    each_piece(message, name, [&](std::string_view piece) {
        // Overwriting found on each piece is fine because the first match stops the walk.
        found = ascii_iequals(trim(piece, " \t\f\r\n"), "100rel");
        return found;
    });
    return found;
}

bool trickle::lists(const RawMessage& message, const HeaderName& name) {
    bool found = false;
    each_piece(message, name, [&](std::string_view piece) {
        // Parameters are cut off before the comparison, so "trickle-ice;x=1" counts as
        // "trickle-ice". Without a semicolon find gives npos and the whole piece is kept.
        piece = piece.substr(0, piece.find(';'));
        found = ascii_iequals(trim(piece, " \t\f\r\n"), "trickle-ice");
        return found;
    });
    return found;
}

// One declaration is enough, at session level or in any media section. The attribute name is
// compared without regard to case, the token exactly and whole: "ice2 trickle" matches,
// "trickle-ice" does not.
bool trickle::declares_trickle(const sdp::SessionDescription& description) {
    auto names_trickle = [](const std::vector<sdp::Attribute>& attributes) {
        for (const auto& a : attributes) {
            if (!ascii_iequals(a.name, "ice-options") || !a.value) continue;
            std::string_view v = *a.value;
            std::size_t i = 0;
            while (i < v.size()) {
                // Any Unicode white space separates tokens; the ASCII ones and the
                // two-byte NBSP and NEL cover what SDP carries.
                auto space_at = [&](std::size_t k) -> std::size_t {
                    const auto c = static_cast<unsigned char>(v[k]);
                    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
                    // Gives the width of the white space at k, 0 for none. The bound on k + 1
                    // keeps a lone 0xc2 at the end of the value from reading past it.
                    if (c == 0xc2 && k + 1 < v.size() &&
                        (static_cast<unsigned char>(v[k + 1]) == 0xa0 || static_cast<unsigned char>(v[k + 1]) == 0x85))
                        return 2;
                    return 0;
                };
                if (std::size_t s = space_at(i)) {
                    i += s;
                    continue;
                }
                // There is no space at i here, so j ends up beyond i and the outer loop moves
                // forward each time.
                std::size_t j = i;
                while (j < v.size() && space_at(j) == 0) ++j;
                if (v.substr(i, j - i) == "trickle") return true;
                i = j;
            }
        }
        return false;
    };
    if (names_trickle(description.attributes)) return true;
    return std::any_of(description.media.begin(), description.media.end(),
                       [&](const sdp::MediaDescription& m) { return names_trickle(m.attributes); });
}

// Accepts digits with at most one leading plus: "+30" gives 30, while "+", "++5" and "3s" give
// nothing.
std::optional<std::uint64_t> answering::seconds(std::string_view text) {
    text = trim(text, " \t\r\n");
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 a next digit of 5
        // just fits, giving UINT64_MAX; a 6 lowers the bound to 1844674407370955160 and the text
        // is refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Copies names and values into strings of their own, so the result does not depend on the message
// text. A parameter without a value stays distinct from one with an empty value.
std::vector<std::pair<std::string, std::optional<std::string>>> answering::owned(const Params& params) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const Param& p : params)
        out.emplace_back(std::string(p.name), p.value ? std::optional<std::string>(std::string(*p.value)) : std::nullopt);
    return out;
}

}  // namespace kelvor::ua
