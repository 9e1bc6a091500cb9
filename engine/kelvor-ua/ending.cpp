/*
 * Gathers the reasons for a call's end from header values first and an embedded ISUP release
 * second. The body is looked at only when no gathered value has the protocol Q.850, so a header's
 * cause wins over the release's, and a cause found in the body comes last in the list.
 */
#include "kelvor-ua/ending.hpp"

#include <algorithm>

#include "kelvor-core/isup/body.hpp"
#include "kelvor-core/isup/isup.hpp"
#include "kelvor-ua/reason.hpp"

namespace kelvor::ua::ending {

std::optional<Reason> isup_cause(const RawMessage& message) {
    auto body = kelvor::isup::IsupBody::find(message);
    if (!body) return std::nullopt;
    const auto variant = body->variant();
    if (variant == kelvor::isup::Variant::Ansi || variant == kelvor::isup::Variant::Ttc) return std::nullopt;
    auto parsed = body->parse();
    if (!parsed || parsed->message_type != 12) return std::nullopt;
    auto cause = parsed->cause();
    if (!cause || cause->coding_standard != 0) return std::nullopt;
    Reason r{"Q.850", cause->value, std::nullopt};
    if (auto name = kelvor::isup::cause_name(cause->value)) r.text = std::string(*name);
    return r;
}

std::vector<Reason> causes(std::vector<Reason> ending_causes, const RawMessage* ending_request,
                           const RawMessage* response) {
    std::vector<Reason> out = std::move(ending_causes);
    if (out.empty() && response) out = reason::all_in(*response);
    const bool has_q850 = std::any_of(out.begin(), out.end(), [](const Reason& r) { return r.protocol == "Q.850"; });
    if (has_q850) return out;
    // One message is searched, not both: an ending request without a usable ISUP cause does not
    // lead on to the response. With both pointers null the list goes back as it came.
    const RawMessage* look = ending_request ? ending_request : response;
    if (look)
        if (auto c = isup_cause(*look)) out.push_back(std::move(*c));
    return out;
}

}  // namespace kelvor::ua::ending
