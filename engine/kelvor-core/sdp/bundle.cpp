// The BUNDLE group of a description (RFC 8843).
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-core/sdp/text.hpp"

namespace kelvor::sdp {

std::optional<std::vector<std::string_view>> SessionDescription::bundle_group() const {
    for (const auto& a : attributes) {
        if (a.name != "group" || !a.value) continue;
        std::string_view v = *a.value;
        const auto space = v.find(' ');
        if (v.substr(0, space) != "BUNDLE") continue;  // other semantics are passed over
        std::vector<std::string_view> tags;
        if (space == std::string_view::npos) return tags;
        std::string_view rest = v.substr(space + 1);
        while (!rest.empty()) {
            const auto next = rest.find(' ');
            std::string_view tag = rest.substr(0, next);
            if (!tag.empty()) {
                if (!text::is_token(tag)) return std::nullopt;
                tags.push_back(tag);
            }
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 1);
        }
        return tags;
    }
    return std::nullopt;
}

}  // namespace kelvor::sdp
