/*
 * Turns the C array of extra header fields into owned name and value pairs, or refuses the whole
 * array at the first field that fails. The count is checked first, then the pointer, then each
 * element in order: its name and value are read as text, the caller's `kind` rules on the name,
 * and User-Agent is ruled on last. Nothing returned points into the host's memory.
 */
#include "kelvor-ffi/header.hpp"

#include "kelvor-core/msg/names.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor.h"

namespace kelvor::ffi::header {

Checked<std::vector<std::pair<std::string, std::string>>> supplied(const kelvor_header_t* headers, std::size_t count,
                                                                   ua::HeadersFor kind, bool refuse_user_agent) {
    if (count > max_fields) {
        return invalid("headers_len is " + std::to_string(count) +
                       ", and no message takes more than 64 fields of an application's");
    }
    std::vector<std::pair<std::string, std::string>> out;
    if (count == 0) return out;
    // A null array passes only with a count of zero, which has already returned an empty list
    // above.
    if (headers == nullptr) return invalid("headers is null and headers_len says " + std::to_string(count));
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const kelvor_header_t& h = headers[i];
        // Puts the element's index before the reason, so a bad third field reads "headers[2]:
        // ...".
        auto at = [i](const std::string& sentence) {
            return invalid("headers[" + std::to_string(i) + "]: " + sentence);
        };
        auto name = read_required_text("name", h.name, h.name_len);
        if (!name) return at(name.error().sentence);
        auto value = read_text("value", h.value, h.value_len);
        if (!value) return at(value.error().sentence);
        // A value that is absent counts as an empty one.
        const std::string_view v = value->value_or(std::string_view{});
        auto checked = kind.check(*name, v);
        if (!checked) {
            const ua::HeaderRefused& why = checked.error();
            if (why.kind == ua::HeaderRefused::Kind::WrittenByTheStack) {
                return at(std::string(why.name) +
                          " is written by the stack itself, and a second line of it is a message the two ends read "
                          "differently");
            }
            if (why.kind == ua::HeaderRefused::Kind::NotAName) return at("the name is not a token");
            return at(why.message());
        }
        // Asked only after `kind` has accepted the name, since whether the stack writes a
        // User-Agent depends on the caller.
        if (refuse_user_agent && checked->is_known() && checked->known() == HeaderName::Known::UserAgent) {
            return at("User-Agent is written by the stack, from kelvor_stack_config_t::user_agent, and a second line "
                      "of it is a message the two ends read differently");
        }
        out.emplace_back(std::string(checked->as_str()), std::string(v));
    }
    return out;
}

}  // namespace kelvor::ffi::header
